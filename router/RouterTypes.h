// The two enumerations that the routing engine shares: the call state of a transaction and
// the router's classification of a message. Public: routers, records and the admin console.
// Their texts come from Common::TransactionKindText and Common::SipStateText.
#pragma once

#include <cstdint>

// Call state of an HTransaction. Values outside 0..5 print as "Unknown".
enum class TransactionState : int32_t {
  Newunknown = 0,
  Outband = 1,
  Register = 2,
  CallSetup = 3,
  CallConnected = 4,
  CallDisconnected = 5,
};

// The router's classification of one message.
enum class MessageType : int32_t {
  UNKNOWN = 0,     // not classified
  OK = 1,          // response 200-299
  AUTH = 2,        // response 401 or 407
  DISCONNECT = 3,  // any other response of 300 or more
  TRYING = 4,      // response below 200
  ANSWER = 5,      // ACK
  INVITE = 6,
  REGISTER = 7,
  BYE = 8,
  CANCEL = 9,
  REQUEST = 10,  // any other request
  MAX = 11,      // bound of the enumeration; never assigned
};

// The requests of the routing steps: REGISTER, INVITE, BYE, CANCEL, ACK (ANSWER) and any other
// request.
inline bool IsRequestType(MessageType t) {
  return t == MessageType::REGISTER || t == MessageType::INVITE || t == MessageType::REQUEST ||
         t == MessageType::BYE || t == MessageType::CANCEL || t == MessageType::ANSWER;
}
// The answers: OK, AUTH, DISCONNECT and TRYING.
inline bool IsAnswerType(MessageType t) {
  return t == MessageType::OK || t == MessageType::AUTH || t == MessageType::DISCONNECT ||
         t == MessageType::TRYING;
}
