// Sending and call state: the transitions of a transaction (answers move a call only when they
// answer its INVITE; CANCEL ends a call only while it is being set up; a BYE or CANCEL from
// another client than the call's only with the server's answer to it), the server, process and
// client-address statistics of a call with the "counted" rule, wrong calls, durations, answer
// ticks, and the choice of the socket a message leaves from.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "config/Config.h"
#include "config/Server.h"
#include "control/LMThread.h"
#include "foundation/Common.h"
#include "router/Router.h"
#include "support/RouterFixture.h"
#include "support/RouterTestPeer.h"
#include "udp/LSocket.h"

namespace {

using qentest::RouterFixture;
using qentest::SipRequest;
using qentest::SipRequestSpec;
using qentest::SipResponse;
using std::chrono::milliseconds;

StringEx Ex(const std::string& s) { return StringEx(s.data(), static_cast<int>(s.size())); }

const char* const kCallId = "call-1@client";

class CallStateTest : public RouterFixture {
 protected:
  void SetUp() override {
    RouterFixture::SetUp();
    Router& r = R();
    t_ = RouterTestPeer::Transactions(r).FindOrCreate(kCallId);
    t_->CallId = kCallId;
    t_->TakeFirstClient(ClientIp(0), kClientPort);
    ip_ = RouterTestPeer::ClientIps(r).FindOrCreate(Ex(ClientIp(0)));
    // A second client address: a router that knows a single one counts no wrong calls.
    SecondAddress(true);
    m_.CallId = kCallId;
  }

  // The message text: a request with the method, or a response whose CSeq names `method`
  // (a failure answer with `failure` as its status).
  static std::string Text(::MessageType type, const std::string& method, int failure = 486) {
    SipRequestSpec spec;
    spec.method = method;
    switch (type) {
      case ::MessageType::OK:
        return SipResponse(200, "OK", SipRequest(spec));
      case ::MessageType::AUTH:
        return SipResponse(407, "Proxy Authentication Required", SipRequest(spec));
      case ::MessageType::DISCONNECT:
        return SipResponse(failure, "Failed", SipRequest(spec));
      case ::MessageType::TRYING:
        return SipResponse(180, "Ringing", SipRequest(spec));
      default:
        return SipRequest(spec);
    }
  }

  // Routes one message of the call through the send step: a client's message goes to server 0
  // from its own socket, a server's to client 0 from the main socket.
  bool Route(::MessageType type, const std::string& method, bool fromServer, bool withIp = true,
             int failure = 486) {
    Router& r = R();
    std::string text = Text(type, method, failure);
    if (!toTag_.empty()) {
      const std::string to = "To: <sip:bob@127.0.0.1>";
      text.insert(text.find(to) + to.size(), ";tag=" + toTag_);
    }
    packet_.text = Ex(text);
    packet_.ip = Ex(fromServer ? "127.0.0.1" : ClientIp(0));
    packet_.port = fromServer ? Upstream(0).port() : clientPort_;
    packet_.socket = MainSocket();
    m_.Packet = &packet_;
    m_.MessageType = type;
    m_.FromServer = fromServer;
    m_.OfServer.Relayed = relayed_;
    m_.CurTransaction = t_;
    m_.CurServer = Srv(0);
    m_.CurIp = withIp ? ip_ : nullptr;
    if (fromServer) {
      return RouterTestPeer::Calls(r).SendAndUpdateCallState(m_, MainSocket(), Ex(ClientIp(0)), Client(0).port());
    }
    return RouterTestPeer::Calls(r).SendAndUpdateCallState(m_, Srv(0)->Socket.load(), StringEx("127.0.0.1"),
                                    Upstream(0).port());
  }

  // A client's call: INVITE, answered after `answerMs` (never when negative), ended by the
  // client's BYE (or CANCEL when never answered) `talkMs` later. In the same transaction as
  // the calls before it.
  void ClientCall(int answerMs, uint32_t talkMs) {
    Route(::MessageType::INVITE, "INVITE", false);
    if (answerMs >= 0) {
      Clock().Advance(static_cast<uint64_t>(answerMs));
      Route(::MessageType::OK, "INVITE", true);
      Clock().Advance(talkMs);
      Route(::MessageType::BYE, "BYE", false);
    } else {
      Clock().Advance(talkMs);
      Route(::MessageType::CANCEL, "CANCEL", false);
    }
  }

  // Whether the router knows a second client address besides client 0.
  void SecondAddress(bool present) {
    MSL<HIP*>& ips = RouterTestPeer::ClientIps(R());
    if (present) {
      ips.FindOrCreate(kSecondAddress);
      return;
    }
    for (ips.First(); !ips.CurrentKey().IsEmpty();) {
      if (ips.CurrentKey() == kSecondAddress) {
        ips.EraseCurrent();
      } else {
        ips.Next();
      }
    }
  }

  static constexpr const char* kSecondAddress = "127.0.0.9";
  static constexpr int kClientPort = 5062;  // the call's client's port
  HTransaction* t_ = nullptr;
  HIP* ip_ = nullptr;
  bool relayed_ = false;  // a server's request is a client's that the server relays
  int clientPort_ = kClientPort;  // the port a client's message comes from
  std::string toTag_;     // the To tag of the messages routed (none when empty)
  ::Packet packet_;
  MessageContext m_;  // the message in hand: set by Route, read by the cases
};

// --- transitions ---

struct TransitionCase {
  const char* name;
  TransactionState from;
  ::MessageType type;
  const char* method;  // the request's method, or the method a response's CSeq names
  bool fromServer;
  TransactionState to;
  int failure = 486;     // status of a DISCONNECT
  bool relayed = false;  // a server's request that a client sent through the balancer
  bool stranger = false;  // a client's message from another port than the call's client's
};

TEST_F(CallStateTest, TransitionTable) {
  using TS = TransactionState;
  using MT = ::MessageType;
  const TransitionCase cases[] = {
      {"register", TS::Newunknown, MT::REGISTER, "REGISTER", false, TS::Register},
      {"register after the call", TS::CallDisconnected, MT::REGISTER, "REGISTER", false,
       TS::Register},
      // Whoever knows a Call-ID can send a REGISTER with it: the call stays.
      {"register in a call", TS::CallConnected, MT::REGISTER, "REGISTER", false,
       TS::CallConnected},
      {"invite", TS::Newunknown, MT::INVITE, "INVITE", false, TS::CallSetup},
      {"invite after options", TS::Outband, MT::INVITE, "INVITE", false, TS::CallSetup},
      {"invite after register", TS::Register, MT::INVITE, "INVITE", true, TS::CallSetup},
      {"invite after the end", TS::CallDisconnected, MT::INVITE, "INVITE", false, TS::CallSetup},
      {"invite retransmitted", TS::CallSetup, MT::INVITE, "INVITE", false, TS::CallSetup},
      {"re-invite", TS::CallConnected, MT::INVITE, "INVITE", true, TS::CallConnected},
      {"200 to the invite", TS::CallSetup, MT::OK, "INVITE", true, TS::CallConnected},
      {"200 to a prack", TS::CallSetup, MT::OK, "PRACK", true, TS::CallSetup},
      {"200 to an update", TS::CallSetup, MT::OK, "UPDATE", false, TS::CallSetup},
      {"200 to a re-invite", TS::CallConnected, MT::OK, "INVITE", true, TS::CallConnected},
      {"200 to a register", TS::Register, MT::OK, "REGISTER", true, TS::Register},
      {"486 to the invite", TS::CallSetup, MT::DISCONNECT, "INVITE", true, TS::CallDisconnected},
      // Once answered, a failure answer to an INVITE is a re-INVITE's or another fork's;
      // only 408 and 481 end the dialog.
      {"491 to a re-invite", TS::CallConnected, MT::DISCONNECT, "INVITE", true, TS::CallConnected,
       491},
      {"487 of another fork", TS::CallConnected, MT::DISCONNECT, "INVITE", false, TS::CallConnected,
       487},
      {"481 to a re-invite", TS::CallConnected, MT::DISCONNECT, "INVITE", true,
       TS::CallDisconnected, 481},
      {"408 to a re-invite", TS::CallConnected, MT::DISCONNECT, "INVITE", true,
       TS::CallDisconnected, 408},
      {"4xx to an update", TS::CallSetup, MT::DISCONNECT, "UPDATE", true, TS::CallSetup},
      {"4xx to a bye", TS::CallConnected, MT::DISCONNECT, "BYE", true, TS::CallConnected},
      // Of a dialog not known by its tags yet (OnlyAByeOfTheCallsDialogOrItsAnswerEndIt).
      {"481 to a bye", TS::CallConnected, MT::DISCONNECT, "BYE", true, TS::CallConnected, 481},
      {"4xx to a register", TS::Register, MT::DISCONNECT, "INVITE", true, TS::Register},
      // A BYE or CANCEL ends the call as it passes when it is the server's own or comes from
      // the call's client; anyone else's (also as a server relays it) with the server's answer
      // to it: whoever knows a Call-ID can send one.
      {"bye in set-up", TS::CallSetup, MT::BYE, "BYE", false, TS::CallDisconnected},
      {"bye", TS::CallConnected, MT::BYE, "BYE", false, TS::CallDisconnected},
      {"server's bye", TS::CallConnected, MT::BYE, "BYE", true, TS::CallDisconnected},
      {"another client's bye", TS::CallConnected, MT::BYE, "BYE", false, TS::CallConnected, 486,
       false, true},
      {"200 to it", TS::CallConnected, MT::OK, "BYE", true, TS::CallDisconnected},
      {"200 to another client's bye in set-up", TS::CallSetup, MT::OK, "BYE", true,
       TS::CallDisconnected},
      {"a client's 200 to a bye", TS::CallConnected, MT::OK, "BYE", false, TS::CallConnected},
      {"a client's bye the server relays", TS::CallConnected, MT::BYE, "BYE", true,
       TS::CallConnected, 486, true},
      {"bye outside a call", TS::Outband, MT::BYE, "BYE", false, TS::Outband},
      {"200 to a bye outside a call", TS::Outband, MT::OK, "BYE", true, TS::Outband},
      {"cancel in set-up", TS::CallSetup, MT::CANCEL, "CANCEL", false, TS::CallDisconnected},
      {"another client's cancel in set-up", TS::CallSetup, MT::CANCEL, "CANCEL", false,
       TS::CallSetup, 486, false, true},
      {"200 to it in set-up", TS::CallSetup, MT::OK, "CANCEL", true, TS::CallDisconnected},
      {"481 to it", TS::CallSetup, MT::DISCONNECT, "CANCEL", true, TS::CallSetup, 481},
      {"server's cancel in set-up", TS::CallSetup, MT::CANCEL, "CANCEL", true,
       TS::CallDisconnected},
      {"cancel after the answer", TS::CallConnected, MT::CANCEL, "CANCEL", false,
       TS::CallConnected},
      {"200 to a cancel after the answer", TS::CallConnected, MT::OK, "CANCEL", true,
       TS::CallConnected},
      {"options", TS::Newunknown, MT::REQUEST, "OPTIONS", false, TS::Outband},
      {"message on a registration", TS::Register, MT::REQUEST, "MESSAGE", false, TS::Register},
      {"ringing", TS::CallSetup, MT::TRYING, "INVITE", true, TS::CallSetup},
      {"407", TS::CallSetup, MT::AUTH, "INVITE", true, TS::CallSetup},
      {"ack", TS::CallConnected, MT::ANSWER, "ACK", false, TS::CallConnected},
  };
  for (const TransitionCase& c : cases) {
    SCOPED_TRACE(c.name);
    t_->State = c.from;
    relayed_ = c.relayed;
    clientPort_ = c.stranger ? 7000 : kClientPort;
    const uint32_t count = t_->MessageCount;
    EXPECT_TRUE(Route(c.type, c.method, c.fromServer, true, c.failure));
    EXPECT_EQ(t_->State, c.to);
    EXPECT_EQ(t_->MessageCount, count + 1);
  }
}

// The server names the call's dialog by its tags (its 2xx to the INVITE, not a client's);
// from then on a BYE from the call's client ends the call only with those tags, and an answer
// to a BYE only for that dialog: a 2xx, or a 481 or 408 (the server has lost the dialog). A
// stranger's BYE, with tags of its own, ends nothing whatever the server answers.
TEST_F(CallStateTest, OnlyAByeOfTheCallsDialogOrItsAnswerEndIt) {
  using MT = ::MessageType;
  toTag_ = "tt-bob";
  t_->State = TransactionState::CallSetup;
  t_->ServerInitiated = 0;  // the client's call
  Route(MT::OK, "INVITE", false);  // a client's 200 names nothing
  EXPECT_EQ(t_->DialogKey(), 0u);
  Route(MT::OK, "INVITE", true);
  const uint64_t key = HTransaction::DialogKeyOf(packet_.text.View());
  ASSERT_NE(key, 0u);
  // The server's 2xx to the call's own INVITE names it (the server-side routing, which knows
  // the request a 2xx answers); the send step learns nothing from a 2xx.
  EXPECT_EQ(t_->DialogKey(), 0u);
  EXPECT_TRUE(t_->LearnDialog(key));
  toTag_ = "other";
  Route(MT::OK, "INVITE", true);  // another fork's 200 changes nothing
  EXPECT_EQ(t_->DialogKey(), key);

  struct Case {
    const char* name;
    MT type;
    int status;
    const char* toTag;
    bool ends;
  };
  const Case cases[] = {
      {"the client's bye, the call's tags", MT::BYE, 0, "tt-bob", true},
      {"the client's bye, other tags", MT::BYE, 0, "made-up", false},
      {"200, the call's tags", MT::OK, 200, "tt-bob", true},
      {"200, other tags", MT::OK, 200, "made-up", false},
      {"481, the call's tags", MT::DISCONNECT, 481, "tt-bob", true},
      {"408, the call's tags", MT::DISCONNECT, 408, "tt-bob", true},
      {"481, other tags", MT::DISCONNECT, 481, "made-up", false},
      {"486, the call's tags", MT::DISCONNECT, 486, "tt-bob", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    t_->State = TransactionState::CallConnected;
    toTag_ = c.toTag;
    Route(c.type, "BYE", c.type != MT::BYE, true, c.status);
    EXPECT_EQ(t_->State, c.ends ? TransactionState::CallDisconnected
                                : TransactionState::CallConnected);
  }
}

// --- one call and its counters ---

TEST_F(CallStateTest, ClientCallCountsOnServerProcessAndAddress) {
  Cfg().fw_enable = 1;
  Common& cmn = Cmn();
  Server& s = *Srv(0);
  cmn.CallsLastStart = GetTick();
  const uint32_t calls = cmn.CallsAllCount, callsLast = cmn.CallsLastCount;
  const uint32_t active = cmn.ActiveCalls, connected = cmn.ConnectedCalls;
  const uint32_t finished = cmn.CallsFinished, seconds = cmn.TotalCallSeconds;

  const uint32_t start = GetTick();
  ASSERT_TRUE(Route(::MessageType::INVITE, "INVITE", false));
  EXPECT_EQ(t_->State, TransactionState::CallSetup);
  EXPECT_EQ(t_->ServerInitiated, 0);
  EXPECT_EQ(t_->InviteTick, start);
  EXPECT_EQ(cmn.LastCallStartTick.load(), start);
  EXPECT_EQ(cmn.CallsAllCount.load(), calls + 1);
  EXPECT_EQ(cmn.CallsLastCount.load(), callsLast + 1);
  EXPECT_EQ(cmn.ActiveCalls.load(), active + 1);
  EXPECT_EQ(s.CurrentCalls, 1u);
  EXPECT_EQ(s.StartedCalls, 1u);
  EXPECT_EQ(s.PeriodCalls, 1u);
  EXPECT_EQ(s.WindowCalls, 1u);
  EXPECT_EQ(s.PeriodRequests, 1u);
  EXPECT_EQ(s.NoAnswerCount, 1u);
  EXPECT_EQ(s.NoGoodAnswerCount, 1u);
  // The INVITE reached the server's peer from the server's own socket.
  std::string from;
  auto got = ServerReceives(0, milliseconds(1000), &from);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, Text(::MessageType::INVITE, "INVITE"));
  EXPECT_EQ(from, "127.0.0.1:" + std::to_string(ServerSocketPort(0)));

  // Ringing is no answer.
  Clock().Advance(1000);
  const uint32_t answerTick = s.AnswerTick;
  Route(::MessageType::TRYING, "INVITE", true);
  EXPECT_EQ(s.AnswerTick, answerTick);
  EXPECT_EQ(s.NoAnswerCount, 1u);

  Clock().Advance(1000);
  const uint32_t answered = GetTick();
  Route(::MessageType::OK, "INVITE", true);
  EXPECT_EQ(t_->State, TransactionState::CallConnected);
  EXPECT_EQ(t_->ConnectedTick, answered);
  EXPECT_EQ(cmn.ConnectedCalls.load(), connected + 1);
  EXPECT_EQ(s.AnsweredCalls, 1u);
  EXPECT_EQ(s.NoAnswerCount, 0u);
  EXPECT_EQ(s.NoGoodAnswerCount, 0u);
  EXPECT_EQ(s.AnswerTick, answered);
  EXPECT_EQ(s.GoodAnswerTick, answered);
  EXPECT_EQ(cmn.LastAnswerTick.load(), answered);
  EXPECT_EQ(cmn.LastGoodAnswerTick.load(), answered);
  EXPECT_EQ(ip_->LastOkTick, answered);
  EXPECT_EQ(ip_->LastUsedTick, answered);

  Clock().Advance(65499);
  Route(::MessageType::BYE, "BYE", false);
  EXPECT_EQ(t_->State, TransactionState::CallDisconnected);
  EXPECT_EQ(cmn.CallsFinished.load(), finished + 1);
  EXPECT_EQ(cmn.ActiveCalls.load(), active);
  EXPECT_EQ(cmn.ConnectedCalls.load(), connected);
  EXPECT_EQ(cmn.TotalCallSeconds.load(), seconds + 65);
  EXPECT_EQ(s.CurrentCalls, 0u);
  EXPECT_EQ(s.EndedCalls, 1u);
  EXPECT_EQ(s.FinishedCalls, 1u);
  EXPECT_EQ(s.DurationCalls, 1u);
  EXPECT_EQ(s.DurationSeconds, 65u);
  EXPECT_EQ(ip_->WrongCalls, 0u);

  // The 200 to the BYE is an answer, not a good one.
  Clock().Advance(10);
  Route(::MessageType::OK, "BYE", true);
  EXPECT_EQ(t_->State, TransactionState::CallDisconnected);
  EXPECT_EQ(s.AnswerTick, GetTick());
  EXPECT_EQ(s.GoodAnswerTick, answered);
  EXPECT_EQ(cmn.LastGoodAnswerTick.load(), answered);
  EXPECT_EQ(t_->MessageCount, 5u);

  EXPECT_EQ(CountLog(std::string("EVENT,call state setup ") + kCallId), 1);
  EXPECT_EQ(CountLog(std::string("EVENT,call state connected ") + kCallId), 1);
  EXPECT_EQ(CountLog(std::string("EVENT,call state disconnected ") + kCallId +
                     " [objinfo: Router 1 8795]"),
            1);
}

TEST_F(CallStateTest, ServerInitiatedCallKeepsNoClientStatistics) {
  Server& s = *Srv(0);
  Route(::MessageType::INVITE, "INVITE", true);
  EXPECT_EQ(t_->ServerInitiated, 1);
  EXPECT_EQ(s.CurrentCalls, 1u);
  EXPECT_EQ(s.StartedCalls, 0u);
  EXPECT_EQ(s.PeriodCalls, 0u);
  EXPECT_EQ(s.PeriodRequests, 0u);
  Route(::MessageType::OK, "INVITE", false);
  EXPECT_EQ(t_->State, TransactionState::CallConnected);
  EXPECT_EQ(s.AnsweredCalls, 0u);
  Clock().Advance(20000);
  Route(::MessageType::BYE, "BYE", true);
  EXPECT_EQ(t_->State, TransactionState::CallDisconnected);
  EXPECT_EQ(s.CurrentCalls, 0u);
  EXPECT_EQ(s.EndedCalls, 0u);
  EXPECT_EQ(s.DurationCalls, 0u);
}

TEST_F(CallStateTest, CallEndedByTheServerCountsNoWrongCall) {
  Cfg().fw_enable = 1;
  Server& s = *Srv(0);
  Route(::MessageType::INVITE, "INVITE", false);
  // Server-to-client routing has no client record for a known transaction.
  Route(::MessageType::DISCONNECT, "INVITE", true, false);
  EXPECT_EQ(t_->State, TransactionState::CallDisconnected);
  EXPECT_EQ(s.EndedCalls, 1u);
  EXPECT_EQ(s.NoAnswerCount, 0u);
  EXPECT_EQ(s.NoGoodAnswerCount, 1u);
  EXPECT_EQ(ip_->WrongCalls, 0u);
}

TEST_F(CallStateTest, RegistrationCounters) {
  Common& cmn = Cmn();
  Server& s = *Srv(0);
  cmn.RegsLastStart = GetTick();
  const uint32_t all = cmn.RegsAllCount, last = cmn.RegsLastCount;
  Route(::MessageType::REGISTER, "REGISTER", false);
  EXPECT_EQ(cmn.RegsAllCount.load(), all + 1);
  EXPECT_EQ(cmn.RegsLastCount.load(), last + 1);
  EXPECT_EQ(s.PeriodRequests, 1u);
  EXPECT_EQ(s.NoAnswerCount, 1u);
  EXPECT_EQ(s.NoGoodAnswerCount, 1u);
  EXPECT_EQ(s.PeriodCalls, 0u);
  // The register's answer from the server.
  Route(::MessageType::OK, "REGISTER", true);
  EXPECT_EQ(s.NoAnswerCount, 0u);
  EXPECT_EQ(s.NoGoodAnswerCount, 0u);
  // A message that opens a new ten-minute window is not counted in it.
  Clock().Advance(600001);
  Route(::MessageType::REGISTER, "REGISTER", false);
  EXPECT_EQ(cmn.RegsAllCount.load(), all + 2);
  EXPECT_EQ(cmn.RegsLastCount.load(), 0u);
  EXPECT_EQ(cmn.RegsLastStart.load(), GetTick());
  EXPECT_EQ(CountLog(std::string("EVENT,call state register ") + kCallId), 2);
}

// --- wrong calls and durations ---

struct WrongCase {
  const char* name;
  int fwEnable;
  bool singleAddress;
  uint32_t before;
  int answerMs;     // -1: cancelled unanswered
  uint32_t talkMs;  // after the answer
  uint32_t after;
};

TEST_F(CallStateTest, WrongCallTable) {
  // fw_mincallduration 5 s, fw_maxsubswroncallstats 4000.
  const WrongCase cases[] = {
      {"unanswered", 1, false, 0, -1, 3000, 1},
      {"unanswered, single address", 1, true, 0, -1, 3000, 0},
      {"short", 1, false, 2, 500, 5499, 3},
      {"firewall off", 0, false, 2, -1, 0, 2},
      {"good call keeps five", 1, false, 5, 500, 5500, 5},
      {"good call halves six", 1, false, 6, 500, 60000, 3},
      {"good call halves seven", 1, false, 7, 500, 60000, 3},
      {"firewall off caps at the stats limit", 0, false, 4500, -1, 0, 4000},
      {"firewall off halves", 0, false, 100, 500, 1000, 50},
  };
  Router& r = R();
  for (const WrongCase& c : cases) {
    SCOPED_TRACE(c.name);
    Cfg().fw_enable = c.fwEnable;
    Cfg().fw_mincallduration = 5;
    Cfg().fw_maxsubswroncallstats = 4000;
    SecondAddress(!c.singleAddress);
    ip_->WrongCalls = c.before;
    ClientCall(c.answerMs, c.talkMs);
    EXPECT_EQ(t_->State, TransactionState::CallDisconnected);
    EXPECT_EQ(ip_->WrongCalls, c.after);
  }
  EXPECT_EQ(r.Tables().ClientIps().Count(), 2);
}

TEST_F(CallStateTest, WrongCallLimitsLogAndLeaveTheStatistics) {
  Cfg().fw_enable = 1;
  Cfg().fw_maxsubswroncallblock = 2;
  Cfg().fw_maxsubswroncallstats = 3;
  Server& s = *Srv(0);
  for (int i = 0; i < 3; ++i) ClientCall(-1, 1000);
  EXPECT_EQ(ip_->WrongCalls, 3u);
  EXPECT_EQ(s.PeriodCalls, 3u);
  EXPECT_EQ(s.EndedCalls, 3u);
  const std::string tail = " because too many subsequent wrong calls: ";
  EXPECT_EQ(CountLog("WARNING, will blocking ip " + ClientIp(0) + tail + "2 [objinfo: Router 1 3301]"),
            1);
  EXPECT_EQ(
      CountLog("WARNING, will not check stats for ip " + ClientIp(0) + tail + "3 [objinfo: Router 1 3302]"),
      1);

  // From now on the address's calls leave the quality figures and its count stays; its
  // requests still count toward the server's load and unanswered requests.
  const uint32_t requests = s.PeriodRequests;
  ClientCall(500, 100000);
  EXPECT_EQ(ip_->WrongCalls, 3u);
  EXPECT_EQ(s.StartedCalls, 4u);
  EXPECT_EQ(s.PeriodCalls, 4u);
  EXPECT_EQ(s.PeriodRequests, requests + 1);
  EXPECT_EQ(s.WindowCalls, 3u);
  EXPECT_EQ(s.AnsweredCalls, 0u);
  EXPECT_EQ(s.EndedCalls, 3u);
  EXPECT_EQ(s.FinishedCalls, 3u);
  EXPECT_EQ(s.DurationCalls, 0u);
  EXPECT_EQ(s.CurrentCalls, 0u);

  // A dead server is seen whatever the client: its INVITEs and REGISTERs stay unanswered.
  s.NoAnswerCount = 0;
  s.NoGoodAnswerCount = 0;
  Route(::MessageType::INVITE, "INVITE", false);
  Route(::MessageType::REGISTER, "REGISTER", false);
  EXPECT_EQ(s.NoAnswerCount, 2u);
  EXPECT_EQ(s.NoGoodAnswerCount, 2u);
  EXPECT_EQ(s.PeriodRequests, requests + 3);
  EXPECT_EQ(s.WindowCalls, 3u);
}

struct DurationCase {
  const char* name;
  int minCallDuration;
  uint32_t talkMs;
  uint32_t seconds;  // added to TotalCallSeconds
  bool counted;      // in DurationCalls
};

TEST_F(CallStateTest, DurationTable) {
  const DurationCase cases[] = {
      {"rounded down", 30, 30499, 30, false},
      {"rounded up", 30, 30500, 31, true},
      {"longest", 0, 360000499u, 360000, true},
      {"too long counts nothing", 0, 360000500u, 0, false},
  };
  Server& s = *Srv(0);
  for (const DurationCase& c : cases) {
    SCOPED_TRACE(c.name);
    Cfg().mincallduration = c.minCallDuration;
    const uint32_t total = Cmn().TotalCallSeconds, calls = s.DurationCalls,
                   sum = s.DurationSeconds;
    ClientCall(100, c.talkMs);
    EXPECT_EQ(Cmn().TotalCallSeconds.load(), total + c.seconds);
    EXPECT_EQ(s.DurationCalls, calls + (c.counted ? 1 : 0));
    EXPECT_EQ(s.DurationSeconds, sum + (c.counted ? c.seconds : 0));
  }
}

TEST_F(CallStateTest, NewCallInTheSameTransactionStartsUnanswered) {
  // A call that was answered and ended, then a new INVITE on the same Call-ID that is
  // cancelled: the new call never connected, so it lasts 0 s and is a wrong call.
  Cfg().fw_enable = 1;
  ClientCall(100, 60000);
  const uint32_t total = Cmn().TotalCallSeconds;
  ClientCall(-1, 20000);
  EXPECT_EQ(Cmn().TotalCallSeconds.load(), total);
  EXPECT_EQ(ip_->WrongCalls, 1u);
  EXPECT_EQ(CountLog("EVENT, invite recv on call disconnect state [objinfo: Router 1 3301]"), 1);
}

TEST_F(CallStateTest, EndingACallNeverDropsCountersBelowZero) {
  Common& cmn = Cmn();
  t_->State = TransactionState::CallConnected;
  cmn.ActiveCalls = 0;
  cmn.ConnectedCalls = 0;
  Srv(0)->CurrentCalls = 0;
  const uint32_t finished = cmn.CallsFinished;
  Route(::MessageType::BYE, "BYE", false);
  EXPECT_EQ(cmn.ActiveCalls.load(), 0u);
  EXPECT_EQ(cmn.ConnectedCalls.load(), 0u);
  EXPECT_EQ(Srv(0)->CurrentCalls, 0u);
  EXPECT_EQ(cmn.CallsFinished.load(), finished + 1);
}

// --- answers and the client record ---

TEST_F(CallStateTest, ServerAnswerFindsTheClientRecordByAddress) {
  Cfg().fw_enable = 1;
  t_->State = TransactionState::Outband;
  ip_->NoGoodAnswer = 7;
  Route(::MessageType::OK, "OPTIONS", true, false);
  EXPECT_EQ(m_.CurIp, ip_);
  EXPECT_EQ(ip_->NoGoodAnswer, 0u);
  EXPECT_EQ(ip_->LastOkTick, GetTick());
  EXPECT_EQ(Srv(0)->GoodAnswerTick, GetTick());
  EXPECT_EQ(CountLog("EVENT, hip found f " + ClientIp(0) + " [objinfo: Router 1 2001]"), 1);

  // With the firewall off the record is left alone.
  Cfg().fw_enable = 0;
  ip_->NoGoodAnswer = 7;
  Route(::MessageType::OK, "OPTIONS", true, false);
  EXPECT_EQ(m_.CurIp, nullptr);
  EXPECT_EQ(ip_->NoGoodAnswer, 7u);
}

TEST_F(CallStateTest, AnswerKindsAndWarnings) {
  Server& s = *Srv(0);
  t_->State = TransactionState::CallSetup;
  s.NoAnswerCount = 4;
  s.NoGoodAnswerCount = 4;
  Clock().Advance(10);
  Route(::MessageType::AUTH, "INVITE", true);
  EXPECT_EQ(s.NoAnswerCount, 0u);
  EXPECT_EQ(s.NoGoodAnswerCount, 4u);
  EXPECT_EQ(s.AnswerTick, GetTick());
  EXPECT_NE(s.GoodAnswerTick, GetTick());

  // A server's message without a server record.
  m_.CurServer = nullptr;
  packet_.text = Ex(Text(::MessageType::TRYING, "INVITE"));
  m_.Packet = &packet_;
  m_.CurTransaction = t_;
  m_.MessageType = ::MessageType::TRYING;
  m_.FromServer = true;
  EXPECT_TRUE(RouterTestPeer::Calls(R()).SendAndUpdateCallState(m_, MainSocket(), Ex(ClientIp(0)), Client(0).port()));
  EXPECT_EQ(CountLog("WARNING,no server obj for isfromserver [objinfo: Router 1 14301]"), 1);

  // A transaction still new after its message.
  t_->State = TransactionState::Newunknown;
  Route(::MessageType::TRYING, "INVITE", true);
  EXPECT_EQ(CountLog(std::string("EVENT,WARN invalid transaction state 0 for callid ") + kCallId +
                     " [objinfo: Router 1 14001]"),
            1);
}

// --- the socket ---

TEST_F(CallStateTest, SocketChoice) {
  Router& r = R();
  packet_.text = Ex("MESSAGE sip:x SIP/2.0\r\nCall-ID: no-transaction\r\n\r\n");
  packet_.socket = Srv(1)->Socket.load();
  m_.Packet = &packet_;
  m_.CurTransaction = nullptr;
  m_.MessageType = ::MessageType::REQUEST;
  const StringEx server("127.0.0.1");
  const int port = Upstream(0).port();
  std::string from;

  // The given socket.
  ASSERT_TRUE(RouterTestPeer::Calls(r).SendAndUpdateCallState(m_, Srv(0)->Socket.load(), server, port));
  auto got = ServerReceives(0, milliseconds(1000), &from);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "MESSAGE sip:x SIP/2.0\r\nCall-ID: no-transaction\r\n\r\n");
  EXPECT_EQ(from, "127.0.0.1:" + std::to_string(ServerSocketPort(0)));

  // None given: the socket that received the message.
  ASSERT_TRUE(RouterTestPeer::Calls(r).SendAndUpdateCallState(m_, nullptr, server, port));
  ASSERT_TRUE(ServerReceives(0, milliseconds(1000), &from).has_value());
  EXPECT_EQ(from, "127.0.0.1:" + std::to_string(ServerSocketPort(1)));

  // Neither: the main socket.
  packet_.socket = nullptr;
  ASSERT_TRUE(RouterTestPeer::Calls(r).SendAndUpdateCallState(m_, nullptr, server, port));
  ASSERT_TRUE(ServerReceives(0, milliseconds(1000), &from).has_value());
  EXPECT_EQ(from, "127.0.0.1:" + std::to_string(MainPort()));

  // No running main thread either.
  const uint32_t errors = Cmn().Errors;
  LMThread* main = CurrentMainThread.exchange(nullptr);
  const bool sent = RouterTestPeer::Calls(r).SendAndUpdateCallState(m_, nullptr, server, port);
  CurrentMainThread = main;
  EXPECT_FALSE(sent);
  EXPECT_EQ(Cmn().Errors.load(), errors + 1);
  EXPECT_EQ(CountLog("WARNING,msgerr 3 no sendsock [objinfo: Router 1 13931]"), 1);
  EXPECT_TRUE(ServerHearsNothing(0));
}

}  // namespace
