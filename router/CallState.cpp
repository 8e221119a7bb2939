// The last step of both routing directions: the call state of the current transaction, the
// call and answer statistics of the server, the process and the client address, and the
// hand-over of the message to a socket's send queue.
#include "router/CallState.h"

#include <cstdint>
#include <exception>
#include <string_view>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "foundation/LoggedText.h"
#include "foundation/SourceLogLimiter.h"
#include "foundation/ThreadOwner.h"
#include "router/ClientIpTable.h"
#include "router/ForgottenCalls.h"
#include "router/MessageContext.h"
#include "router/RouterDirectory.h"
#include "router/SipHead.h"
#include "udp/LSocket.h"
#include "udp/Packet.h"

namespace {

// Catch sites of this file's exception lines (RouterLog::Exception).
constexpr CatchSite kCatchSend{117, 3963};

// Object-part codes of the log sites of this file.
constexpr int kSiteCallState = 8795;
constexpr int kSiteHipFound = 2001;
constexpr int kSiteInviteOnDisconnected = 3301;
constexpr int kSiteWrongBlock = 3301;
constexpr int kSiteWrongStats = 3302;
constexpr int kSiteNoServerObj = 14301;
constexpr int kSiteInvalidState = 14001;
constexpr int kSiteNoSocket = 13931;

constexpr int kSiteOversize = 14302;

constexpr uint32_t kMaxCallSeconds = 360000;

bool InCall(const HTransaction& t) {
  return t.State == TransactionState::CallSetup || t.State == TransactionState::CallConnected;
}

// Lines about messages grown too long to send: one per source address per minute.
SourceLogLimiter OversizeLines;

// The method the message's CSeq names; empty when it has none. Only the answers to an INVITE
// move a call between set-up, connected and disconnected: a 200 to a PRACK or an UPDATE during
// set-up does not connect it, a 4xx to one does not end it.
std::string_view CSeqMethod(const siphead::Head& head) {
  const std::string_view value = head.Value(siphead::kCSeq);
  const size_t blank = value.find_first_of(" \t");
  return blank != std::string_view::npos ? siphead::Trim(value.substr(blank)) : std::string_view();
}

// The status code of an answer's status line ("SIP/2.0 487 ..."), 0 when it has none.
int StatusOf(const StringEx& answer) {
  const std::string_view v = answer.View();
  if (v.size() < 12 || v.substr(0, 8) != "SIP/2.0 ") return 0;
  int status = 0;
  for (size_t i = 8; i < 11; ++i) {
    if (v[i] < '0' || v[i] > '9') return 0;
    status = status * 10 + (v[i] - '0');
  }
  return status;
}

}  // namespace

bool CallState::SendAndUpdateCallState(MessageContext& m, LSocket* socket, const StringEx& ip,
                                       int port) {
  try {
    if (GrewTooLong(m)) return false;
    if (HTransaction* t = m.CurTransaction) {
      UpdateCallState(m, *t, ip);
    } else if (m.MessageType == ::MessageType::BYE) {
      EndForgottenCall(m, nullptr);
    }
    LSocket* sock = socket;
    if (sock == nullptr && m.Packet != nullptr) sock = m.Packet->socket;
    if (sock == nullptr) sock = directory_.RunningMainSocket();
    if (sock == nullptr) {
      Cmn().Errors.fetch_add(1, std::memory_order_relaxed);
      log_.Line(5, kSiteNoSocket, "WARNING,msgerr 3 no sendsock");
      return false;
    }
    if (m.Packet == nullptr) return false;
    return sock->SendTo(ip, port, m.Packet->text);
  } catch (const std::exception& e) {
    log_.Exception(kCatchSend, LastOp.load(std::memory_order_relaxed), &e);
  } catch (...) {
    log_.Exception(kCatchSend, LastOp.load(std::memory_order_relaxed), nullptr);
  }
  return false;
}

bool CallState::GrewTooLong(const MessageContext& m) const {
  // The balancer's own lines may have grown a message past what one datagram carries: it is
  // not sent, and its call state does not move.
  const ::Packet* packet = m.Packet;
  if (packet == nullptr || packet->text.Length() <= LSocket::kMaxDatagram) return false;
  OversizeDrops.fetch_add(1, std::memory_order_relaxed);
  uint32_t skipped = 0;
  if (LogOn(3) && OversizeLines.Allow(packet->ip.View(), GetTick(), &skipped)) {
    log_.Line(3, kSiteOversize, "WARNING, message from ", packet->ip, ":", packet->port,
              " grew to ", packet->text.Length(), " bytes, longer than ", LSocket::kMaxDatagram,
              ": not sent", SourceLogLimiter::SkippedText(skipped));
  }
  return true;
}

bool CallState::CountedInQuality(const MessageContext& m) const {
  // A client whose short calls reached the statistics limit leaves the quality figures (ASR,
  // ACD) while the firewall is on. Its requests still count toward the server's requests,
  // unanswered requests and load: they decide whether the server answers at all, whatever
  // the calls' lengths.
  const Config& cfg = Cfg();
  const uint32_t statsLimit = static_cast<uint32_t>(static_cast<int>(cfg.fw_maxsubswroncallstats));
  return m.CurIp == nullptr || m.CurIp->WrongCalls < statsLimit || cfg.fw_enable < 1;
}

void CallState::UpdateCallState(MessageContext& m, HTransaction& t, const StringEx& ip) {
  const uint32_t now = GetTick();
  const ::MessageType type = m.MessageType;
  const bool isResponse = type == ::MessageType::OK || type == ::MessageType::AUTH ||
                          type == ::MessageType::DISCONNECT || type == ::MessageType::TRYING;
  const std::string_view method =
      isResponse && m.Packet != nullptr ? CSeqMethod(m.Head()) : std::string_view();
  const bool inviteAnswer = method == "INVITE";
  LearnDialog(m, t, method);
  if (inviteAnswer && type == ::MessageType::OK && !m.FromServer && m.Packet != nullptr) {
    // A leg that a server's INVITE made shows its own tag in its 2xx's To; its 2xx from
    // where the leg is names the dialog (before the server's ACK does).
    std::string_view tag;
    if (m.Head().ToTag(&tag)) t.LearnClientTag(tag);
    if (t.ServerInitiated != 0 && m.Packet->port == t.ClientPort() && m.Packet->ip == t.ClientIp()) {
      t.LearnDialog(HTransaction::DialogKeyOf(m.Head()));
    }
  }
  switch (type) {
    case ::MessageType::REGISTER:
      OnRegister(m, t);
      break;
    case ::MessageType::INVITE:
      // A call whose records went with a stopped router starts again on this record and is
      // counted here.
      if (!InCall(t)) Forgotten().TakeCall(m.CallId.View());
      OnInvite(m, t, now);
      break;
    case ::MessageType::OK:
      OnSuccess(m, t, ip, now, inviteAnswer);
      if (EndsByAnswer(m, t, method)) {
        OnCallEnd(m, t, ip, now);
      } else if (m.FromServer && method == "BYE" && !InCall(t)) {
        EndForgottenCall(m, &t);
      }
      break;
    case ::MessageType::DISCONNECT:
      if (EndsCall(m, t, inviteAnswer) || EndsByAnswer(m, t, method)) OnCallEnd(m, t, ip, now);
      break;
    case ::MessageType::BYE:
    case ::MessageType::CANCEL:
      // Whoever knows a Call-ID can send a BYE or CANCEL with it: as it passes, one ends the
      // call only when it is the server's own or comes from the call's client (its address,
      // and its dialog's tags once known); anyone else's (also as a server relays it) ends the
      // call with the server's answer to it (EndsByAnswer).
      if (m.FromServer ? m.OfServer.Relayed : !FromCallsClient(m, t)) break;
      if (EndsCall(m, t, inviteAnswer)) {
        OnCallEnd(m, t, ip, now);
      } else if (type == ::MessageType::BYE && !InCall(t)) {
        EndForgottenCall(m, &t);
      }
      break;
    case ::MessageType::REQUEST:
      if (t.State == TransactionState::Newunknown) t.State = TransactionState::Outband;
      break;
    case ::MessageType::TRYING:
      // The other end rings: a provisional answer above 100 (a 100 is the next hop's alone).
      if (inviteAnswer && t.State == TransactionState::CallSetup &&
          m.FromServer == (t.ServerInitiated == 0) && m.Packet != nullptr &&
          StatusOf(m.Packet->text) > 100) {
        t.RingingTick = now;
      }
      break;
    default:
      break;
  }
  NoteServerAnswer(m, t, now);
  if (t.State == TransactionState::Newunknown) {
    log_.Line(6, kSiteInvalidState, "EVENT,WARN invalid transaction state ",
              static_cast<int>(t.State), " for callid ", m.CallId);
  }
  t.MessageCount++;
}

void CallState::LearnDialog(const MessageContext& m, HTransaction& t,
                            std::string_view method) const {
  // The server's ACK names the dialog of a call that a server started. A client's call is
  // named by the server's 2xx to its own request (ServerRouting), never by another 2xx with
  // the Call-ID.
  (void)method;
  if (t.DialogKey() != 0 || !m.FromServer || m.Packet == nullptr) return;
  if (m.MessageType == ::MessageType::ANSWER) t.LearnDialog(HTransaction::DialogKeyOf(m.Head()));
}

bool CallState::FromCallsClient(const MessageContext& m, const HTransaction& t) const {
  const ::Packet* packet = m.Packet;
  return packet != nullptr && packet->port == t.ClientPort() && packet->ip == t.ClientIp() &&
         (t.DialogKey() == 0 || HTransaction::DialogKeyOf(m.Head()) == t.DialogKey());
}

bool CallState::EndsByAnswer(const MessageContext& m, const HTransaction& t,
                             std::string_view method) const {
  // The server's answer to a client's BYE or CANCEL: a 2xx ends the call (a CANCEL's only
  // during set-up), when the call's client did not end it already; so do 481 and 408 to a BYE
  // of the call's own dialog (RFC 3261 12.2.1.2). A stranger's request that the server
  // refuses ends nothing.
  if (!m.FromServer || m.Packet == nullptr) return false;
  if (method == "CANCEL") {
    return m.MessageType == ::MessageType::OK && t.State == TransactionState::CallSetup;
  }
  if (method != "BYE" ||
      (t.State != TransactionState::CallSetup && t.State != TransactionState::CallConnected)) {
    return false;
  }
  const uint64_t key = HTransaction::DialogKeyOf(m.Head());
  if (m.MessageType == ::MessageType::OK) {
    if (t.DialogKey() != 0) return key == t.DialogKey();
    // The dialog is not named yet (the call rings): a BYE of the call carries the leg's own
    // tag, a stranger's with made-up tags does not.
    if (t.ClientTag().IsEmpty()) return true;
    std::string_view from;
    std::string_view to;
    m.Head().FromTag(&from);
    m.Head().ToTag(&to);
    return from == t.ClientTag().View() || to == t.ClientTag().View();
  }
  const int status = StatusOf(m.Packet->text);
  return (status == 481 || status == 408) && t.DialogKey() != 0 && key == t.DialogKey();
}

void CallState::OnRegister(const MessageContext& m, HTransaction& t) const {
  Common& cmn = Cmn();
  // A REGISTER with the Call-ID of a call in progress leaves the call as it is.
  if (t.State != TransactionState::CallSetup && t.State != TransactionState::CallConnected) {
    t.State = TransactionState::Register;
  }
  log_.Line(9, kSiteCallState, "EVENT,call state register ", LoggedStr(t.CallId.View()));
  if (m.CurServer != nullptr && !m.FromServer) {
    m.CurServer->NoAnswerCount++;
    m.CurServer->NoGoodAnswerCount++;
    m.CurServer->PeriodRequests++;
  }
  Common::CountAllTime(cmn.RegsAllStart, cmn.RegsAllCount);
  Common::CountTenMinutes(cmn.RegsLastStart, cmn.RegsLastCount);
}

void CallState::OnInvite(const MessageContext& m, HTransaction& t, uint32_t now) const {
  Common& cmn = Cmn();
  const TransactionState state = t.State;
  if (state == TransactionState::CallSetup || state == TransactionState::CallConnected) {
    return;  // a re-INVITE inside the call
  }
  if (state == TransactionState::CallDisconnected && LogOn(5)) {
    // Shown from level 5 on, queued with the room of a level-3 line.
    log_.Line(3, kSiteInviteOnDisconnected, "EVENT, invite recv on call disconnect state");
  } else {
    log_.Line(9, kSiteCallState, "EVENT,call state setup ", LoggedStr(t.CallId.View()));
  }
  t.State = TransactionState::CallSetup;
  t.ServerInitiated = m.FromServer ? 1 : 0;
  cmn.LastCallStartTick.store(now, std::memory_order_relaxed);
  cmn.ActiveCalls.fetch_add(1, std::memory_order_relaxed);
  t.InviteTick = now;
  t.RingingTick = 0;
  // A new call in the same transaction was not answered yet: the previous call's answer must
  // not give it a duration.
  t.ConnectedTick = 0;
  Server* server = m.CurServer;
  if (server != nullptr) server->CurrentCalls++;
  if (!m.FromServer && server != nullptr) {
    server->StartedCalls++;
    server->NoAnswerCount++;
    server->NoGoodAnswerCount++;
    server->PeriodRequests++;
    server->PeriodCalls++;
    if (CountedInQuality(m)) server->WindowCalls++;
  }
  Common::CountAllTime(cmn.CallsAllStart, cmn.CallsAllCount);
  Common::CountTenMinutes(cmn.CallsLastStart, cmn.CallsLastCount);
}

void CallState::OnSuccess(MessageContext& m, HTransaction& t, const StringEx& ip, uint32_t now,
                          bool inviteAnswer) {
  if (t.State == TransactionState::CallSetup && inviteAnswer) {
    Cmn().ConnectedCalls.fetch_add(1, std::memory_order_relaxed);
    t.State = TransactionState::CallConnected;
    t.ConnectedTick = now;
    // Answered by the other end than the INVITE's: the call is no client's pending record
    // any more (a client's answer to its own INVITE confirms nothing).
    if (m.FromServer == (t.ServerInitiated == 0)) t.Charge.Settle();
    log_.Line(9, kSiteCallState, "EVENT,call state connected ", LoggedStr(t.CallId.View()));
    if (t.ServerInitiated == 0 && m.CurServer != nullptr && CountedInQuality(m)) {
      m.CurServer->AnsweredCalls++;
    }
  }
  if (!m.FromServer || Cfg().fw_enable <= 0) return;
  HIP* rec = m.CurIp;
  if (rec == nullptr) {
    rec = clientIps_.Find(ip);
    if (rec != nullptr) m.CurIp = rec;
  }
  if (rec == nullptr) return;
  log_.Line(9, kSiteHipFound, "EVENT, hip found f ", ip);
  rec->NoGoodAnswer = 0;
  rec->LastOkTick = now;
  rec->LastUsedTick = now;
}

bool CallState::EndsCall(const MessageContext& m, const HTransaction& t, bool inviteAnswer) const {
  const ::MessageType type = m.MessageType;
  const TransactionState state = t.State;
  bool ends = state == TransactionState::CallSetup || state == TransactionState::CallConnected;
  // A failure answer ends the call only when it answers the INVITE; a CANCEL only while the
  // call is being set up (it cancels nothing once answered).
  if (type == ::MessageType::DISCONNECT && !inviteAnswer) ends = false;
  // Once the call is answered, a failure answer to an INVITE is another fork's (a registrar
  // that forked the call cancels the others) or a re-INVITE's, which leaves the call as it
  // was; only 408 and 481 end the dialog (RFC 3261 12.2.1.2).
  if (type == ::MessageType::DISCONNECT && state == TransactionState::CallConnected) {
    const int status = m.Packet != nullptr ? StatusOf(m.Packet->text) : 0;
    if (status != 408 && status != 481) ends = false;
  }
  if (type == ::MessageType::CANCEL && state != TransactionState::CallSetup) ends = false;
  // The server's failure answer to another side's INVITE with the Call-ID (a stranger's own,
  // refused) leaves the leg's call as it was.
  if (type == ::MessageType::DISCONNECT && inviteAnswer && m.FromServer &&
      !t.ClientTag().IsEmpty()) {
    std::string_view tag;
    if (!m.Head().FromTag(&tag) || tag != t.ClientTag().View()) {
      ends = false;
    }
  }
  return ends;
}

void CallState::OnCallEnd(const MessageContext& m, HTransaction& t, const StringEx& ip,
                          uint32_t now) {
  Common& cmn = Cmn();
  const Config& cfg = Cfg();
  Server* server = m.CurServer;
  const TransactionState state = t.State;
  cmn.CallsFinished.fetch_add(1, std::memory_order_relaxed);
  Common::DecrementNotBelowZero(cmn.ActiveCalls);
  if (server != nullptr) server->CallEnded();
  if (state == TransactionState::CallConnected) Common::DecrementNotBelowZero(cmn.ConnectedCalls);
  t.State = TransactionState::CallDisconnected;
  log_.Line(9, kSiteCallState, "EVENT,call state disconnected ", LoggedStr(t.CallId.View()));
  if (t.ServerInitiated != 0 || server == nullptr || !CountedInQuality(m)) return;

  server->EndedCalls++;
  server->FinishedCalls++;
  uint32_t seconds = 0;
  if (t.ConnectedTick != 0) seconds = (now - t.ConnectedTick + 500u) / 1000u;
  if (seconds > kMaxCallSeconds) seconds = 0;
  cmn.TotalCallSeconds.fetch_add(seconds, std::memory_order_relaxed);
  if (seconds > static_cast<uint32_t>(static_cast<int>(cfg.mincallduration))) {
    server->DurationSeconds += seconds;
    server->DurationCalls++;
  }
  if (m.CurIp != nullptr) CountWrongCall(m, *m.CurIp, ip, seconds);
}

void CallState::EndForgottenCall(const MessageContext& m, HTransaction* t) const {
  // The call left the calls in progress when a stopped router let its records go; its end
  // is counted once, here.
  if (!Forgotten().TakeCall(m.CallId.View())) return;
  Cmn().CallsFinished.fetch_add(1, std::memory_order_relaxed);
  if (t != nullptr) t->State = TransactionState::CallDisconnected;
  log_.Line(9, kSiteCallState, "EVENT,call state disconnected ", LoggedStr(m.CallId.View()));
}

void CallState::CountWrongCall(const MessageContext& m, HIP& rec, const StringEx& ip,
                               uint32_t seconds) const {
  const Config& cfg = Cfg();
  const uint32_t statsLimit = static_cast<uint32_t>(static_cast<int>(cfg.fw_maxsubswroncallstats));
  const bool wrong = seconds <= static_cast<uint32_t>(static_cast<int>(cfg.fw_mincallduration)) &&
                     cfg.fw_enable > 0;
  if (!wrong) {
    if (rec.WrongCalls > 5) {
      if (rec.WrongCalls > statsLimit) {
        rec.WrongCalls = statsLimit;
      } else {
        rec.WrongCalls /= 2;
      }
    }
    return;
  }
  // A router that knows a single client cannot tell a bad client from a bad day.
  if (clientIps_.Count() <= 1) return;
  rec.WrongCalls++;
  const StringEx& client = m.FromServer || m.Packet == nullptr ? ip : m.Packet->ip;
  if (rec.WrongCalls == static_cast<uint32_t>(static_cast<int>(cfg.fw_maxsubswroncallblock))) {
    log_.Line(1, kSiteWrongBlock, "WARNING, will blocking ip ", client,
              " because too many subsequent wrong calls: ", rec.WrongCalls);
  } else if (rec.WrongCalls == statsLimit) {
    log_.Line(2, kSiteWrongStats, "WARNING, will not check stats for ip ", client,
              " because too many subsequent wrong calls: ", rec.WrongCalls);
  }
}

void CallState::NoteServerAnswer(const MessageContext& m, const HTransaction& t,
                                 uint32_t now) const {
  // Answers of a server, with the state as the call-state step left it.
  if (!m.FromServer) return;
  Server* server = m.CurServer;
  if (server == nullptr) {
    log_.Line(7, kSiteNoServerObj, "WARNING,no server obj for isfromserver");
    return;
  }
  const ::MessageType type = m.MessageType;
  const bool answer = type == ::MessageType::ANSWER || type == ::MessageType::AUTH ||
                      type == ::MessageType::DISCONNECT || type == ::MessageType::OK;
  if (!answer) return;
  Common& cmn = Cmn();
  server->NoAnswerCount = 0;
  server->AnswerTick = now;
  cmn.LastAnswerTick.store(now, std::memory_order_relaxed);
  if (type == ::MessageType::OK && t.State != TransactionState::CallDisconnected) {
    server->NoGoodAnswerCount = 0;
    server->GoodAnswerTick = now;
    cmn.LastGoodAnswerTick.store(now, std::memory_order_relaxed);
  }
}
