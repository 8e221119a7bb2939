// HTransaction: a router's record of one transaction or call, keyed by Call-ID in the router's
// Transactions table. Public: routing steps, clean-up and the admin console's lists.
//
// Threads: belongs to its router's thread; other threads read or change it only while holding
// that router's RouterTables::Mutex. Owned by the table that holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/StringEx.h"
#include "router/RecordQuota.h"
#include "router/RouterTypes.h"

namespace siphead {
class Head;
}

class Server;

class HTransaction {
 public:
  // Start values; CreatedTick and LastUsedTick are the current tick.
  HTransaction();
  ~HTransaction();
  HTransaction(const HTransaction&) = delete;
  HTransaction& operator=(const HTransaction&) = delete;

  // One line for "transactionlist" (items separated by ", ", empty items kept).
  StringEx GetStatusText() const;
  // "Transaction <ClientIp>:<ClientPort> <code>"
  StringEx GetObjInfo(int code) const;

  StringEx ClientIp;  // IP text of the client of the dialog
  StringEx CallId;    // the Call-ID; equal to the record's key
  StringEx UserName;  // user name of the dialog
  int ClientPort = 0;
  Server* Upstream = nullptr;  // the dialog's upstream server; not owned (Config owns it)
  TransactionState State = TransactionState::Newunknown;
  uint32_t CreatedTick;          // when the record was made
  uint32_t InviteTick = 0;       // the current call's INVITE; 0 once its set-up time is measured
  uint32_t ConnectedTick = 0;    // when the call was answered
  uint32_t LastUsedTick;         // last message of the dialog
  uint32_t MessageCount = 0;     // messages routed in the dialog
  uint32_t DeleteAfterTick = 0;  // clean-up deadline; 0 none
  uint8_t ServerInitiated = 1;   // the call was started by an INVITE from a server
  // A server sent a request of this Call-ID to another client than the record's: the
  // client address no longer follows the sources of the clients' messages.
  uint8_t SharedCallId = 0;
  // Made by a client's request and not accepted by a server yet: charged to that client's
  // address (RecordQuota), given back at the acceptance or when the record goes.
  QuotaCharge Charge;
  // The dialog of the call, by its two tags (DialogKeyOf); 0 until a server's 2xx to the
  // request that makes it, a server's ACK, or a request of the dialog that made the record
  // after a reset names both. The client address moves only for a request of this dialog.
  uint64_t DialogKey = 0;

  // The second leg of a Call-ID that passes the balancer twice (a registrar that sends the
  // record's client's call on to its callee through the balancer): the callee's address, and
  // the From tag of the requests of the caller's side, which go there when their
  // request-URI names no client (a contact behind NAT). Null for a dialog of one leg.
  struct Leg {
    StringEx Ip;
    int Port = 0;
    StringEx FromTag;
    // The callee's user: the leg's requests from the caller's side follow where that user was
    // last accepted (a new NAT binding that the registrar took). Empty: Ip and Port stay.
    StringEx User;
  };
  std::unique_ptr<Leg> OtherLeg;
  // A client request of this Call-ID: where it came from, by its branch tail (the tail that
  // the balancer's own Via toward the server carries), and the user records it named. Its
  // answers go to that source whoever used the Call-ID since; a 2xx to a REGISTER or to a
  // request that makes a dialog takes the users' delivery address there. Where the balancer's
  // own Via carries the request's way back (BranchSeal), the answer's source does not depend
  // on this record; the record still names the request's users.
  struct Request {
    uint64_t TailKey = 0;  // RequestKey of its branch tail
    std::string Ip;        // an IPv4 text fits the string's own room: no allocation per call
    int Port = 0;
    bool Invite = false;
    std::string User;
    std::string User2;
  };
  // Requests kept per source, and in all.
  static constexpr size_t kRequests = 8;
  static constexpr size_t kRequestsInAll = 32;
  // What a branch tail is kept and found by: a hash seeded at random per process, so that
  // nobody outside can pick a tail that stands for another's.
  static uint64_t TailKey(std::string_view tail);
  // The key of a request by its branch tail. A CANCEL carries its INVITE's branch: its key is
  // its own, by the tail and the sent-by of its Via (cancelVia, the top Via value of the
  // CANCEL or of its answer), so that whoever sends one is answered at its own source, not at
  // the INVITE's. Null cancelVia: not a CANCEL.
  static uint64_t RequestKey(std::string_view tail, const std::string_view* cancelVia = nullptr);
  // The dialog key of a message's From and To tags, in either order (a request of either
  // end, or an answer, gives the same), hashed as TailKey is; 0 when it lacks either tag.
  // From the index of its head, or from its text.
  static uint64_t DialogKeyOf(const siphead::Head& head);
  static uint64_t DialogKeyOf(std::string_view message);
  // The request of a tail; a tail seen before keeps its first source (a retransmission comes
  // from it, and nobody else takes its answers by reusing it). Each source keeps up to
  // kRequests: a further one takes the place of its own oldest (one that is not an INVITE
  // first), so that the requests of one end never push out the other's. Beyond kRequestsInAll
  // a source that has none here is not noted: no source pushes out another's requests.
  // Null when there is none, the tail is empty or the request was not noted.
  // By the tail (FindRequest) or by RequestKey (FindRequestByKey); 0 finds none.
  const Request* FindRequest(std::string_view tail) const;
  const Request* FindRequestByKey(uint64_t key) const;
  Request* NoteRequest(uint64_t key, std::string_view ip, int port, bool invite);
  Request* NoteRequest(std::string_view tail, std::string_view ip, int port, bool invite) {
    return NoteRequest(RequestKey(tail), ip, port, invite);
  }
  std::vector<Request> Requests;
};
