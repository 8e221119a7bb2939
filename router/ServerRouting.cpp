// Server-to-client routing: finds the client of a message that an upstream server sent (the
// qen-dst header, the transaction, the user records), measures the server's set-up time,
// follows its x-msl load report, creates the records of a dialog that a server starts,
// rewrites the headers for the client and sends the message from the main socket.
// Router thread only, inside ProcessPacket (the tables' lock held).
#include "router/ServerRouting.h"

#include <cstdint>
#include <exception>
#include <string>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "foundation/LoggedText.h"
#include "foundation/SourceLogLimiter.h"
#include "foundation/ThreadOwner.h"
#include "router/CallState.h"
#include "router/ClientDirectory.h"
#include "router/ClientIpTable.h"
#include "router/ForgottenCalls.h"
#include "router/HeaderRewrite.h"
#include "router/MessageContext.h"
#include "router/RouterDirectory.h"
#include "router/ServerRequests.h"
#include "router/SipHead.h"
#include "router/SipText.h"
#include "router/TransactionTable.h"
#include "router/UserTable.h"
#include "udp/LSocket.h"
#include "udp/Packet.h"

namespace {

// Catch sites of this file's exception lines (RouterLog::Exception).
constexpr CatchSite kCatchServerToClient{1161, 1717};

// Object-part codes of the log sites of this file.
constexpr int kSiteProcessing = 14551;
constexpr int kSiteBadTarget = 1797;
constexpr int kSiteSetup = 2301;
constexpr int kSiteNoCallId = 1393;
constexpr int kSiteNoUserEmpty = 1395;       // the "k" and "d" lines
constexpr int kSiteNoUserNormalised = 1394;  // the "j" and "c" lines
constexpr int kSiteNoClient = 1396;          // no client, no server, server changed
constexpr int kSiteOther = 2001;

constexpr uint32_t kLoadStepMs = 30000;
constexpr uint32_t kSetupWindowMs = 4000;
// Set-up times of this many seconds or more are not taken into the statistics.
constexpr uint32_t kSetupLimitSeconds = 80;
constexpr int kMaxPort = 65535;

// Lines about a server's message that the server (or a forged source) can repeat with every
// datagram: one per kind, address and minute, with the count of those not written.
SourceLogLimiter MessageLines;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether an answer's CSeq names `method`.
bool CSeqNames(const siphead::Head& answer, std::string_view method) {
  std::string_view cseq = answer.Value(siphead::kCSeq);
  size_t p = 0;
  while (p < cseq.size() && (IsDigit(cseq[p]) || cseq[p] == ' ' || cseq[p] == '\t')) ++p;
  cseq.remove_prefix(p);
  return cseq.substr(0, method.size()) == method &&
         (cseq.size() == method.size() || cseq[method.size()] == ' ');
}

// Whether an answer's CSeq names a request whose acceptance places its user: a REGISTER, or a
// request that makes a dialog (INVITE, SUBSCRIBE, REFER).
bool AcceptsUser(const siphead::Head& answer) {
  for (const std::string_view method : {"REGISTER", "INVITE", "SUBSCRIBE", "REFER"}) {
    if (CSeqNames(answer, method)) return true;
  }
  return false;
}

// Lines about answers sent to their request's source instead of where its Via points: a
// client repeats them with every request, so one per client address per minute.
SourceLogLimiter AnswerSourceLines;

// Lines about answers whose request the balancer cannot find: one per source and minute.
SourceLogLimiter UnknownRequestLines;

constexpr int kSiteUnknownRequest = 2005;

}  // namespace

const HTransaction::Request* ServerRouting::RequestAnswered(const MessageContext& m,
                                                            const HeaderRewrite::TopVia& top,
                                                            HTransaction::Request* sealed) const {
  if (top.value.empty()) return nullptr;
  const HTransaction* t = m.CurTransaction;
  const bool cancel = CSeqNames(m.Head(), "CANCEL");
  if (!top.ownTowardServer) {
    if (t == nullptr) return nullptr;
    const StringEx tail = siptext::BranchTail(top.value);
    return t->FindRequestByKey(cancel ? HTransaction::RequestKey(tail.View(), &top.value)
                                      : HTransaction::RequestKey(tail.View()));
  }
  HeaderRewrite::OwnBranch own;
  if (!HeaderRewrite::ReadOwnBranch(top.value, m.CallId.View(), &own)) return nullptr;
  // A CANCEL's record is kept by its client's Via, which is not on top here; it names no
  // users, and only the way back leads its answer.
  const HTransaction::Request* r =
      t != nullptr && !cancel ? t->FindRequest(own.tail.View()) : nullptr;
  if (!own.sealed) return r;
  // The way back names the source; the record of its tail only adds the users it named, and
  // only when it is of that source.
  if (r != nullptr && r->Port == own.port && r->Ip == own.ip) return r;
  sealed->Ip = std::move(own.ip);
  sealed->Port = static_cast<uint16_t>(own.port);
  // Not among the record's requests: sent on before the record was made (before a reset), or
  // pushed out by its own source's later ones; its acceptance does not move a leg that a
  // request the record noted placed. A full record notes no new source: then its order is
  // unknown.
  sealed->SetSerial(t != nullptr && t->Requests.size() >= HTransaction::kRequestsInAll ? 0 : 1);
  return sealed;
}

namespace {

// Order B (request URI and Contact values): after "sip:", before '@', before ':', after '<',
// before '>'.
void NormaliseNameB(StringEx& name) {
  name.DropThrough("sip:");
  name.TruncateAtChar('@');
  name.TruncateAtChar(':');
  name.DropThroughChar('<');
  name.TruncateAtChar('>');
}

StringEx ServerAddress(const Server* server) { return server ? server->Address.Get() : StringEx(); }

StringEx TypeText(::MessageType type) { return Common::SipStateText(static_cast<int>(type)); }

}  // namespace

void ServerRouting::MeasureSetupTime(MessageContext& m, char tag) {
  HTransaction* t = m.CurTransaction;
  if (t == nullptr || t->Upstream == nullptr || t->State != TransactionState::CallSetup ||
      t->InviteTick == 0 || m.Packet == nullptr) {
    return;
  }
  // A provisional answer that the server marks as "pre" is not the call's first answer.
  const std::string_view text = m.Packet->text.View();
  if (text.substr(0, m.Head().End() + 2).find("\r\nX-TType: pre\r\n") !=
      std::string_view::npos) {
    return;
  }
  const uint32_t seconds = (GetTick() - t->InviteTick) / 1000;
  if (seconds < kSetupLimitSeconds) {
    const int maxSetup = Cfg().maxsetuptime;
    if ((maxSetup > 0 && seconds > static_cast<uint32_t>(maxSetup)) ||
        (maxSetup <= 0 && seconds > 8)) {
      log_.Line(4, kSiteSetup, "EVENT, WARN call setup time (first answer ", tag, ") is ", seconds,
                " sec");
    }
    t->Upstream->SetupSecondsSum += seconds;
    t->Upstream->SetupCount++;
  }
  t->InviteTick = 0;
}

bool ServerRouting::ServerToClient(MessageContext& m) {
  int step = 0;
  try {
    Config& cfg = Cfg();
    if (m.Packet == nullptr) return false;
    const StringEx& text = m.Packet->text;
    const ::MessageType type = m.MessageType;

    step = 1;
    log_.Line(7, kSiteProcessing, "EVENT, processing server to client ", text.Length());
    Server* source = SourceServer(m);
    if (source == nullptr) return false;
    // The main socket of the running main thread; without one the socket that received it.
    LSocket* sendSocket = m.Packet->socket;
    if (LSocket* s = directory_.RunningMainSocket()) sendSocket = s;

    step = 2;
    ReadQenDst(m);
    // Quick path for provisional answers: qen-dst goes, and what the answer carries of the
    // balancer's own.
    if (m.OfServer.DstPort > 0 && type == ::MessageType::TRYING && cfg.alg_insertvia < 1) {
      step = 3;
      return SendProvisionalQuickly(m, *source, sendSocket);
    }

    step = 4;
    if (!ReadServerCallId(m)) return false;
    step = 5;
    LearnKelo(m);

    step = 6;
    m.CurTransaction = transactions_.Find(m.CallId);
    HTransaction* t = m.CurTransaction;
    // Another port of the IP of the call's own server: that server, not the first one
    // configured at that IP.
    if (t != nullptr && !m.OfServer.ExactServer && m.OfServer.ViaServer == nullptr &&
        t->Upstream != nullptr && t->Upstream != source &&
        t->Upstream->Address.Get() == m.Packet->ip) {
      source = t->Upstream;
    }
    if (t != nullptr) {
      step = 7;
      if (LogOn(7)) {
        log_.Line(7, kSiteOther, "EVENT, client found after transaction lookup ",
                  LoggedStr(m.CallId.View()));
      }
      // Quick path after a call: qen-dst goes, and what an answer carries of the balancer's
      // own.
      if (m.OfServer.DstPort > 0 && t->State == TransactionState::CallDisconnected &&
          cfg.alg_insertvia < 1 && cfg.alg_insertrr < 1) {
        return SendAfterCallQuickly(m, *source, sendSocket);
      }
      step = 8;
      if (!TargetByTransaction(m, *t, *source)) return false;
    }

    // A server's request without a dialog goes to the client its request-URI names; the
    // user records decide only when it names none.
    if (t == nullptr && m.OfServer.DstPort < 1 &&
        !requests_.RouteServerRequest(m, nullptr, *source))
      return false;
    if (m.OfServer.DstPort < 1 && IsAnswerType(type) && !TargetAnswerByOwnVia(m, *source)) {
      return false;
    }

    if (!FindClientByUsers(m, t, *source, step)) return false;

    // The server is the message's source; a record that names another server is moved to it.
    step = 14;
    m.CurServer = source;
    if (m.OfServer.LookupServer != nullptr && m.OfServer.LookupServer != m.CurServer) {
      Cmn().Errors++;
      log_.Line(5, kSiteNoClient, "WARNING,server changed from ",
                ServerAddress(m.OfServer.LookupServer), " to ", ServerAddress(m.CurServer), " on ",
                TypeText(type));
    }
    step = 15;
    FollowLoadReport(m);

    // A dialog that the server starts toward a client.
    step = 16;
    if (t == nullptr && (type == ::MessageType::INVITE || type == ::MessageType::REGISTER ||
                         type == ::MessageType::REQUEST)) {
      t = MakeServerDialog(m, step);
    }
    step = 19;
    if (t != nullptr) UpdateServerTransaction(m, *t);
    step = 20;
    if (m.OfServer.CurClientUser != nullptr) UpdateServerUserRecord(m, *m.OfServer.CurClientUser);

    step = 21;
    if (!RewriteToClient(m)) return false;

    step = 22;
    rewrite_.RemoveOwnLinesToClient(m);
    return callState_.SendAndUpdateCallState(m, sendSocket, m.OfServer.DstAddress,
                                             m.OfServer.DstPort);
  } catch (const std::exception& e) {
    log_.Exception(kCatchServerToClient, step, &e);
  } catch (...) {
    log_.Exception(kCatchServerToClient, step, nullptr);
  }
  return false;
}

bool ServerRouting::FindClientByUsers(MessageContext& m, const HTransaction* t,
                                      const Server& source, int& step) {
  // The user lookups, each only while no destination is found.
  const StringEx& text = m.Packet->text;
  // An answer that no record knows goes only where its request came from: a user it names
  // is taken only where the client's Via names it (the callee, the answer's To, is known too).
  StringEx viaIp;
  int viaPort = 0;
  const bool unknownAnswer = m.OfServer.DstPort < 1 && t == nullptr && IsAnswerType(m.MessageType);
  if (unknownAnswer && !ClientViaAddress(m, source, &viaIp, &viaPort)) viaPort = 0;
  Server* const lookupServer = m.OfServer.LookupServer;
  const auto onlyAtVia = [&] {
    if (!unknownAnswer || m.OfServer.DstPort < 1 ||
        (m.OfServer.DstPort == viaPort && m.OfServer.DstAddress == viaIp)) {
      return;
    }
    m.OfServer.DstAddress.Clear();
    m.OfServer.DstPort = 0;
    m.OfServer.CurClientUser = nullptr;
    m.OfServer.LookupServer = lookupServer;
  };
  step = 9;
  if (m.OfServer.DstPort < 1) LookUpClientByTo(m, t);
  onlyAtVia();
  step = 10;
  if (m.OfServer.DstPort < 1) {
    m.OfServer.ClientUserLooked = true;
    m.OfServer.OtherUser = siphead::SpaceSipUser(text.View());
    NormaliseNameB(m.OfServer.OtherUser);
    LookUpClientByName2(m);
    onlyAtVia();
  }
  if (m.OfServer.DstPort < 1 && t == nullptr && IsRequestType(m.MessageType))
    LookUpClientInDirectory(m);
  step = 11;
  if (m.OfServer.DstPort < 1) {
    m.OfServer.ClientUserLooked = true;
    m.OfServer.OtherUser = m.Head().Value(siphead::kContact);
    NormaliseNameB(m.OfServer.OtherUser);
    LookUpClientByName2(m);
    onlyAtVia();
  }
  step = 12;
  if (m.OfServer.DstPort < 1) LookUpClientByFrom(m);
  onlyAtVia();
  step = 13;
  if (m.OfServer.DstPort < 1 && t != nullptr && t->ClientPort() > 6 && t->ClientIp().Length() > 3) {
    m.OfServer.DstAddress = t->ClientIp();
    m.OfServer.DstPort = t->ClientPort();
  }
  // An answer whose request is on record goes to that request's source (RewriteToClient),
  // also in a record that has no owner yet.
  if (m.OfServer.DstPort < 1 && t != nullptr && IsAnswerType(m.MessageType)) {
    HTransaction::Request sealed;
    if (const HTransaction::Request* r =
            RequestAnswered(m, HeaderRewrite::ReadTopVia(m.Head(), &source), &sealed)) {
      m.OfServer.DstAddress = std::string_view(r->Ip);
      m.OfServer.DstPort = r->Port;
    }
  }
  if (m.OfServer.DstPort >= 1) return true;
  LogNoClient(m);
  return false;
}

template <class Tail>
void ServerRouting::LogServerLine(const MessageContext& m, const char* head, int site,
                                  Tail tail) const {
  // head + the source (+ what tail() gives), once per kind, source and minute.
  uint32_t skipped = 0;
  if (LogOn(5) && MessageLines.Allow(std::string(head) + std::string(m.Packet->ip.View()),
                                     GetTick(), &skipped)) {
    log_.Line(5, site, head, m.Packet->ip, tail(), SourceLogLimiter::SkippedText(skipped));
  }
}

Server* ServerRouting::SourceServer(MessageContext& m) const {
  // Only a configured server may reach the clients: a message whose source is not one is
  // dropped before it can decide anything (alg_kelo, records, destination). An answer that
  // left a server from another port is known by the balancer's Via on top of it.
  const Config& cfg = Cfg();
  const ::Packet& packet = *m.Packet;
  Server* source = cfg.FindServer(packet.ip, packet.port, true);
  m.OfServer.ExactServer = source != nullptr;
  if (source == nullptr) source = m.OfServer.ViaServer;
  if (source == nullptr) source = cfg.FindServer(packet.ip, packet.port, false);
  if (source == nullptr) {
    LogServerLine(m, "ERROR,no server found from client for ", kSiteNoClient,
                  [] { return StringEx(); });
  }
  return source;
}

void ServerRouting::ReadQenDst(MessageContext& m) const {
  // qen-dst: the client address the server names.
  m.OfServer.DstPort = 0;
  m.OfServer.DstAddress.Clear();
  m.OfServer.QenDstLine = false;
  // One reading for the value (the first line that has one) and for whether there is a line.
  m.Head().ForEachLine(siphead::kQenDst, [&](const siphead::Line& line) {
    m.OfServer.QenDstLine = true;
    if (line.value.empty()) return true;
    m.OfServer.DstAddress = line.value;
    return false;
  });
  if (m.OfServer.DstAddress.IsEmpty()) return;
  const int colon = m.OfServer.DstAddress.PosChar(':');
  if (colon < 1) {
    m.OfServer.DstPort = 5060;
  } else {
    StringEx portText;
    m.OfServer.DstAddress.SubStringTo(portText, colon + 1, 9);
    m.OfServer.DstPort = portText.ToInt(5060);
    m.OfServer.DstAddress.KeepSub(1, colon - 1);
    m.OfServer.DstAddress.Trim();
  }
  if (m.OfServer.DstPort >= 1 && m.OfServer.DstPort <= kMaxPort &&
      Common::IsAllowedClientIp(m.OfServer.DstAddress))
    return;
  // A server can name a bad target in every message: one line per source and minute.
  uint32_t skipped = 0;
  if (LogOn(5) &&
      MessageLines.Allow("qen-target " + std::string(m.Packet->ip.View()), GetTick(), &skipped)) {
    log_.Line(5, kSiteBadTarget,
              "EVENT,qen-target address is not valid: ", LoggedStr(m.OfServer.DstAddress.View()),
              m.OfServer.DstPort < 1 || m.OfServer.DstPort > kMaxPort
                  ? LogText(":", m.OfServer.DstPort)
                  : StringEx(),
              SourceLogLimiter::SkippedText(skipped));
  }
  m.OfServer.DstPort = 0;
}

bool ServerRouting::SendProvisionalQuickly(MessageContext& m, Server& source, LSocket* sendSocket) {
  if (LogOn(7)) {
    log_.Line(7, kSiteOther, "EVENT, client found after quick signaling qen-target ",
              LoggedStr(m.OfServer.DstAddress.View()), ":", m.OfServer.DstPort);
  }
  m.CurServer = &source;
  rewrite_.RemoveOwnLinesToClient(m);
  if (!rewrite_.RewriteQuickToClient(m)) return false;
  m.CurTransaction = nullptr;
  if (Cfg().strictsetuptime > 0) {
    m.CallId = m.Head().Value(siphead::kCallId);
    if (!m.CallId.IsEmpty()) {
      m.CurTransaction = transactions_.Find(m.CallId);
      MeasureSetupTime(m, 'a');
    }
  }
  callState_.SendAndUpdateCallState(m, sendSocket, m.OfServer.DstAddress, m.OfServer.DstPort);
  return true;
}

bool ServerRouting::SendAfterCallQuickly(MessageContext& m, Server& source, LSocket* sendSocket) {
  if (LogOn(7)) {
    log_.Line(7, kSiteOther, "EVENT, quick forward post disconnect message to ",
              LoggedStr(m.OfServer.DstAddress.View()), ":", m.OfServer.DstPort);
  }
  m.CurServer = &source;
  rewrite_.RemoveOwnLinesToClient(m);
  if (!rewrite_.RewriteQuickToClient(m)) return false;
  callState_.SendAndUpdateCallState(m, sendSocket, m.OfServer.DstAddress, m.OfServer.DstPort);
  return true;
}

bool ServerRouting::ReadServerCallId(MessageContext& m) const {
  m.CallId = m.Head().Value(siphead::kCallId);
  if (!m.CallId.IsEmpty()) return true;
  Cmn().Errors++;
  LogServerLine(m, "WARNING,no callid from server ", kSiteNoCallId,
                [&] { return LogText(": ", LoggedStr(m.Packet->text.View(), kLoggedMessageCap)); });
  return false;
}

void ServerRouting::LearnKelo(const MessageContext& m) const {
  // The first server message with a User-Agent or Server header decides alg_kelo for the
  // whole process.
  Config& cfg = Cfg();
  if (cfg.alg_kelo >= 0) return;
  StringEx agent(m.Head().Value(siphead::kUserAgent));
  if (agent.IsEmpty()) agent = m.Head().Value(siphead::kServer);
  if (!agent.IsEmpty()) cfg.alg_kelo = agent.Pos("Kelo") > 0 ? 1 : 0;
}

bool ServerRouting::RewriteToClient(MessageContext& m) {
  if (!IsAnswerType(m.MessageType) || m.CurServer == nullptr || m.Packet == nullptr) {
    rewrite_.RewriteToClient(m);
    return true;
  }
  const int insertVia = Cfg().alg_insertvia;
  // The answer's top Via, read once before the rewriting takes the balancer's own off: it
  // names the client request the answer answers.
  const HeaderRewrite::TopVia top = HeaderRewrite::ReadTopVia(m.Head(), m.CurServer);
  HTransaction::Request sealed;
  const HTransaction::Request* asked = RequestAnswered(m, top, &sealed);
  if (!rewrite_.RewriteAnswerToClient(m, top)) return false;
  if (asked != nullptr) {
    TargetAnswerByRequest(m, *asked);
    return true;
  }
  if (top.ownTowardServer && !m.OfServer.QenDstLine) {
    // A request the balancer sent on with its own Via: the answer goes to that request's
    // source or nowhere, never to whoever else used the Call-ID.
    return TargetForgottenSource(m, top.value);
  }
  if (insertVia > 1) TargetAnswerByReceived(m);
  return true;
}

bool ServerRouting::TargetForgottenSource(MessageContext& m, std::string_view ownVia) const {
  // A CANCEL's record is kept by its client's Via: not found this way.
  HeaderRewrite::OwnBranch own;
  std::string ip;
  int port = 0;
  if (CSeqNames(m.Head(), "CANCEL") ||
      !HeaderRewrite::ReadOwnBranch(ownVia, m.CallId.View(), &own) ||
      !Forgotten().RequestSource(m.CallId.View(), HTransaction::RequestKey(own.tail.View()),
                                 GetTick(), &ip, &port)) {
    LogUnknownRequest(m);
    return false;
  }
  m.OfServer.DstAddress = std::string_view(ip);
  m.OfServer.DstPort = port;
  return true;
}

void ServerRouting::LogUnknownRequest(const MessageContext& m) const {
  Cmn().Errors.fetch_add(1, std::memory_order_relaxed);
  uint32_t skipped = 0;
  if (LogOn(3) && UnknownRequestLines.Allow(m.Packet->ip.View(), GetTick(), &skipped)) {
    log_.Line(3, kSiteUnknownRequest, "WARNING, answer with callid ", LoggedStr(m.CallId.View()),
              " from ", m.Packet->ip, ":", m.Packet->port,
              " dropped: the request it answers is not known", SourceLogLimiter::SkippedText(skipped));
  }
}

bool ServerRouting::TargetByTransaction(MessageContext& m, HTransaction& t, const Server& source) {
  const Config& cfg = Cfg();
  const int strict = cfg.strictclientaddress;
  if (LogOn(5) && m.OfServer.DstPort > 0 && t.State < TransactionState::CallDisconnected &&
      (m.OfServer.DstPort != t.ClientPort() || m.OfServer.DstAddress != t.ClientIp())) {
    log_.Line(5, kSiteOther, "EVENT, qen-target (", LoggedStr(m.OfServer.DstAddress.View()), ":",
              m.OfServer.DstPort, ") doesnt match with existing transaction (", t.ClientIp(), ":",
              t.ClientPort(), ") ", LoggedStr(m.CallId.View()),
              strict > 0    ? ". chaning target address to transaction addr."
              : strict == 0 ? ". chaning transaction address to requested addr."
                            : ". no change.");
  }

  // Set-up time: with strictsetuptime a final answer counts only inside a window after the
  // INVITE (4 s; with maxsetuptime twice that many seconds, at least 4 s).
  bool measure = true;
  if (cfg.strictsetuptime >= 1 && m.MessageType != ::MessageType::TRYING && t.InviteTick != 0) {
    uint32_t window = kSetupWindowMs;
    const int maxSetup = cfg.maxsetuptime;
    if (maxSetup > 0) {
      const uint32_t doubled = static_cast<uint32_t>(maxSetup) * 2000u;
      window = doubled > kSetupLimitSeconds * 1000u ? kSetupLimitSeconds * 1000u : doubled;
      if (window < kSetupWindowMs) window = kSetupWindowMs;
    }
    measure = GetTick() - t.InviteTick < window;
  }
  if (measure) MeasureSetupTime(m, 'b');

  if (m.OfServer.LookupServer == nullptr) m.OfServer.LookupServer = t.Upstream;

  if (strict > 0) {
    if (t.ClientPort() > 6 && t.ClientIp().Length() > 3) {
      m.OfServer.DstAddress = t.ClientIp();
      m.OfServer.DstPort = t.ClientPort();
    }
  } else if (strict == 0) {
    if (m.OfServer.DstPort > 6 && m.OfServer.DstAddress.Length() > 3) {
      HTransaction::ClientMove why;
      why.by = HTransaction::ClientMove::By::ServerNamed;
      why.ip = m.OfServer.DstAddress.View();
      why.port = m.OfServer.DstPort;
      t.MoveClient(why);
    }
  }
  // A request that names another client than the dialog's goes there, one that the dialog
  // does not own goes nowhere. In a record of one leg that has no owner yet (made after a
  // reset, no request of the dialog accepted since) a request of the dialog routes as with
  // no record; one that begins something (a second leg) routes by the record.
  const bool owned = t.ClientPort() > 0 || t.OtherLeg() != nullptr || !m.Head().ToTag();
  if (m.OfServer.DstPort < 1 && !requests_.RouteServerRequest(m, owned ? &t : nullptr, source)) {
    return false;
  }
  // A message of a known dialog goes to the dialog's client whatever the setting: the user
  // records, which clients sharing a user name keep overwriting, choose the client only for
  // a dialog that a server starts.
  if (m.OfServer.DstPort < 1 && t.ClientPort() > 6 && t.ClientIp().Length() > 3) {
    m.OfServer.DstAddress = t.ClientIp();
    m.OfServer.DstPort = t.ClientPort();
  }
  return true;
}

bool ServerRouting::TargetAnswerByOwnVia(MessageContext& m, const Server& source) {
  // An answer topped by the balancer's own Via toward its server goes to the source of its
  // request, with or without a record of its transaction (after a reset or a clean-up): the
  // way back its branch carries, else a stopped router's records, else nowhere.
  std::string_view top;
  if (m.OfServer.QenDstLine || !HeaderRewrite::OwnViaOnTop(m, &source, &top)) return true;
  HeaderRewrite::OwnBranch own;
  if (!HeaderRewrite::ReadOwnBranch(top, m.CallId.View(), &own)) return true;
  if (own.sealed) {
    m.OfServer.DstAddress = std::string_view(own.ip);
    m.OfServer.DstPort = own.port;
    return true;
  }
  return TargetForgottenSource(m, top);
}

bool ServerRouting::ClientViaAddress(const MessageContext& m, const Server& source, StringEx* ip,
                                     int* port) const {
  // The client's Via: the one below the balancer's own toward the server, else the top one.
  std::string_view client;
  bool first = true;
  m.Head().ForEachHeaderValue(siphead::kVia, [&](std::string_view v) {
    if (v.empty()) return true;
    const bool ours = first && HeaderRewrite::OwnVia(v, &source);
    first = false;
    if (ours) return true;
    client = v;
    return false;
  });
  std::string_view host;
  if (client.empty() || !siphead::AnswerAddress(client, &host, port)) return false;
  *ip = StringEx(host);
  return true;
}

void ServerRouting::TakeUserClient(MessageContext& m, HUser* user) const {
  m.OfServer.CurClientUser = user;
  m.OfServer.DstAddress = user->ClientIp();
  m.OfServer.DstPort = user->ClientPort();
  if (m.OfServer.LookupServer == nullptr) m.OfServer.LookupServer = user->Upstream;
}

bool ServerRouting::ReadUserOf(const MessageContext& m, StringEx& name, const siphead::Name& header,
                               const char* noneLine, const char* cutLine) const {
  const StringEx& text = m.Packet->text;
  auto withText = [&] { return LogText(":\r\n ", text); };
  name = m.Head().Value(header);
  if (name.IsEmpty()) {
    LogServerLine(m, noneLine, kSiteNoUserEmpty, withText);
    return false;
  }
  siptext::CutUserName(name);
  if (name.IsEmpty()) {
    LogServerLine(m, cutLine, kSiteNoUserNormalised, withText);
    return false;
  }
  return true;
}

void ServerRouting::LookUpClientByTo(MessageContext& m, const HTransaction* t) const {
  m.OfServer.ClientUserLooked = true;
  if (!ReadUserOf(m, m.OfServer.ClientUser, siphead::kTo, "WARNING,no username k from ",
                  "WARNING,no username j from ")) {
    return;
  }
  if (t != nullptr && m.OfServer.ClientUser != t->UserName) {
    // An answer's To is the callee; the dialog may be known by its caller.
    StringEx caller(m.Head().Value(siphead::kFrom));
    siptext::CutUserName(caller);
    if (!caller.IsEmpty() && caller == t->UserName) m.OfServer.ClientUser = caller;
  }
  HUser* user = users_.FindDeliverable(m.OfServer.ClientUser);
  if (user != nullptr) {
    if (LogOn(6)) {
      log_.Line(6, kSiteOther, "EVENT, client found after username lookup ",
                LoggedStr(m.OfServer.ClientUser.View()));
    }
    TakeUserClient(m, user);
  } else if (LogOn(6)) {
    log_.Line(6, kSiteOther, "EVENT, no client found after username lookup ",
              LoggedStr(m.OfServer.ClientUser.View()));
  }
}

void ServerRouting::LookUpClientByName2(MessageContext& m) const {
  if (m.OfServer.OtherUser.IsEmpty() || m.OfServer.OtherUser == m.OfServer.ClientUser) return;
  HUser* user = users_.FindDeliverable(m.OfServer.OtherUser);
  if (user == nullptr) return;
  log_.Line(6, kSiteOther, "EVENT, client found after username2 lookup ",
            LoggedStr(m.OfServer.OtherUser.View()), " from ", m.Packet->ip);
  TakeUserClient(m, user);
}

void ServerRouting::LookUpClientInDirectory(MessageContext& m) const {
  // The router's own records went with a reset or a router replaced; where the server
  // accepted the called user stays in the process's directory.
  for (const StringEx* name : {&m.OfServer.ClientUser, &m.OfServer.OtherUser}) {
    StringEx ip;
    int port = 0;
    if (name->IsEmpty() || !directory_.UserAddress(name->View(), &ip, &port)) continue;
    if (LogOn(6)) {
      log_.Line(6, kSiteOther, "EVENT, client found after username directory lookup ",
                LoggedStr(name->View()));
    }
    m.OfServer.DstAddress = ip;
    m.OfServer.DstPort = port;
    return;
  }
}

void ServerRouting::LookUpClientByFrom(MessageContext& m) const {
  m.OfServer.ClientUserLooked = true;
  if (!ReadUserOf(m, m.OfServer.OtherUser, siphead::kFrom, "WARNING,no username_inv d from ",
                  "WARNING,no username_inv c from ")) {
    return;
  }
  HUser* user = users_.FindDeliverable(m.OfServer.OtherUser);
  if (user != nullptr) {
    if (LogOn(6)) {
      log_.Line(6, kSiteOther, "EVENT, client found after username_inv a lookup ",
                LoggedStr(m.OfServer.OtherUser.View()));
    }
    TakeUserClient(m, user);
  } else if (LogOn(6)) {
    log_.Line(6, kSiteOther, "EVENT, no client found after username_inv b lookup ",
              LoggedStr(m.OfServer.OtherUser.View()));
  }
}

void ServerRouting::LogNoClient(const MessageContext& m) const {
  Common& cmn = Cmn();
  cmn.Errors++;
  if (GetTick() - cmn.StartTick.load() <= 5000) return;
  LogServerLine(m, "WARNING,no client found from ", kSiteNoClient, [&] {
    return LogText(":", m.Packet->port, " (", LoggedStr(m.OfServer.ClientUser.View()), "/",
                   LoggedStr(m.OfServer.OtherUser.View()),
                   "): ", LoggedStr(m.Packet->text.View(), kLoggedMessageCap));
  });
}

void ServerRouting::FollowLoadReport(const MessageContext& m) const {
  // Load report, at most one step per 30 s.
  const uint32_t now = GetTick();
  Server* server = m.CurServer;
  if (now - server->LoadStepTick.load() <= kLoadStepMs) return;
  const int load = StringEx(m.Head().Value(siphead::kXMsl)).ToInt(-1);
  if (load < 0) return;
  server->LoadStepTick = now;
  server->StepLoad(load);
}

HTransaction* ServerRouting::MakeServerDialog(MessageContext& m, int& step) {
  Common& cmn = Cmn();
  if (LogOn(6)) {
    log_.Line(6, kSiteOther, "EVENT, create new transaction to client ",
              LoggedStr(m.OfServer.DstAddress.View()), ":", m.OfServer.DstPort, " with callid ",
              LoggedStr(m.CallId.View()), " from server ", ServerAddress(m.CurServer), ":",
              static_cast<int>(m.CurServer->Port), " (", transactions_.Count(), " ",
              cmn.TransactionsMade.load(), ")");
  }
  cmn.TransactionsMade++;
  bool made = false;
  // A request of a dialog toward the client names that leg's own tag in its To.
  std::string_view clientTag;
  m.Head().ToTag(&clientTag);
  HTransaction* t = transactions_.FindOrMake(m.CallId, m.CurServer, m.OfServer.DstAddress,
                                             m.OfServer.DstPort, directory_, nullptr, &made,
                                             clientTag);
  // A request of a dialog that no record holds (after a reset) names the dialog's tags. The
  // leg it places follows any REGISTER of its user that the server accepts from now on
  // (order 1 comes before every client request's).
  if (made) {
    t->LearnDialog(HTransaction::DialogKeyOf(m.Head()));
    t->NoteRequestAt(m.OfServer.DstAddress.View(), m.OfServer.DstPort, 1);
  }
  m.CurTransaction = t;

  step = 17;
  m.CurIp = clientIps_.Find(m.OfServer.DstAddress);
  if (m.CurIp == nullptr) {
    log_.Line(6, kSiteOther, "EVENT, create new ip to client ", m.Packet->ip);
    m.CurIp = clientIps_.FindOrMake(m.OfServer.DstAddress, m.CurServer);
  } else {
    log_.Line(9, kSiteOther, "EVENT, hip found x ", m.Packet->ip);
  }

  step = 18;
  MakeServerDialogUser(m, *t);
  t->UserName = m.OfServer.ClientUser;
  return t;
}

void ServerRouting::MakeServerDialogUser(MessageContext& m, const HTransaction& t) {
  if (m.OfServer.CurClientUser == nullptr && !m.OfServer.ClientUserLooked) {
    if (!m.OfServer.ClientUser.IsEmpty()) {
      m.OfServer.CurClientUser = users_.Find(m.OfServer.ClientUser);
    } else if (!m.OfServer.OtherUser.IsEmpty()) {
      m.OfServer.CurClientUser = users_.Find(m.OfServer.OtherUser);
    }
  }
  if (m.OfServer.CurClientUser != nullptr) return;
  if (!m.OfServer.OtherUser.IsEmpty() &&
      (m.OfServer.ClientUser.IsEmpty() ||
       (Common::IsValidIp(m.OfServer.ClientUser) && !Common::IsValidIp(m.OfServer.OtherUser)))) {
    m.OfServer.ClientUser = m.OfServer.OtherUser;
  }
  if (m.OfServer.ClientUser.IsEmpty()) {
    m.OfServer.ClientUser = m.Head().Value(siphead::kTo);
    siptext::CutUserName(m.OfServer.ClientUser);
    if (!m.OfServer.ClientUser.IsEmpty() && m.OfServer.ClientUser != t.UserName) {
      StringEx caller(m.Head().Value(siphead::kFrom));
      siptext::CutUserName(caller);
      if (!caller.IsEmpty() && caller == t.UserName) m.OfServer.ClientUser = caller;
    }
  }
  if (m.OfServer.ClientUser.IsEmpty()) return;
  // A user that a server's request names is delivered where the request goes.
  bool userMade = false;
  m.OfServer.CurClientUser =
      users_.FindOrMake(m.OfServer.ClientUser, m.CurServer, m.OfServer.DstAddress.View(),
                        m.OfServer.DstPort, &userMade);
  if (!userMade) return;
  log_.Line(6, kSiteOther, "EVENT, toclient create new user ",
            LoggedStr(m.OfServer.ClientUser.View()));
}

bool ServerRouting::AnswersAnotherSource(const MessageContext& m, const HTransaction& t) const {
  if (!IsAnswerType(m.MessageType) || t.ClientPort() == 0) return false;
  HTransaction::Request sealed;
  const HTransaction::Request* r =
      RequestAnswered(m, HeaderRewrite::ReadTopVia(m.Head(), m.CurServer), &sealed);
  if (r == nullptr || (r->Port == t.ClientPort() && t.ClientIp() == r->Ip)) return false;
  const HTransaction::Leg* other = t.OtherLeg();
  return other == nullptr || r->Port != other->Port || other->Ip != r->Ip;
}

void ServerRouting::UpdateServerTransaction(const MessageContext& m, HTransaction& t) const {
  const ::MessageType type = m.MessageType;
  t.LastUsedTick = GetTick();
  if (t.State >= TransactionState::CallDisconnected) return;
  if (t.Upstream != m.CurServer && m.OfServer.ExactServer && !AnswersAnotherSource(m, t)) {
    if (LogOn(5)) {
      if (t.Upstream == nullptr) {
        log_.Line(5, kSiteOther, "EVENT, toclient transaction server changed to ",
                  ServerAddress(m.CurServer), " on ", TypeText(type));
      } else {
        const bool inCall =
            t.State == TransactionState::CallSetup || t.State == TransactionState::CallConnected;
        log_.Line(inCall ? 3 : 5, kSiteOther, inCall ? "WARNING" : "EVENT",
                  ", toclient transaction server changed from ", ServerAddress(t.Upstream), " to ",
                  ServerAddress(m.CurServer), " on ", TypeText(type));
      }
    }
    t.Upstream = m.CurServer;
  }
  // A request for another client than the dialog's leaves the dialog's client alone; a
  // destination the server named (qen-dst) becomes the dialog's client. A record without an
  // owner gets one only by an accepted request of the dialog.
  if (m.OfServer.UriTarget || t.ClientPort() == 0) return;
  HTransaction::ClientMove why;
  why.by = HTransaction::ClientMove::By::ServerNamed;
  why.ip = m.OfServer.DstAddress.View();
  why.port = m.OfServer.DstPort;
  StringEx oldIp;
  int oldPort = 0;
  if (t.MoveClient(why, &oldIp, &oldPort) == HTransaction::Moved::None) return;
  // A client that changes its port with every request moves it with every answer: one line
  // per client address and minute.
  uint32_t skipped = 0;
  if (LogOn(5) && MessageLines.Allow(
                      "toclient transaction address " + std::string(m.OfServer.DstAddress.View()),
                      GetTick(), &skipped)) {
    log_.Line(5, kSiteOther, "WARNING, toclient transaction address changed ", oldIp, ":", oldPort,
              " to ", LoggedStr(m.OfServer.DstAddress.View()), ":", m.OfServer.DstPort, " on ",
              TypeText(type), SourceLogLimiter::SkippedText(skipped));
  }
}

void ServerRouting::UpdateServerUserRecord(const MessageContext& m, HUser& user) const {
  user.LastUsedTick = GetTick();
  // A server's request for the user: the user is the server's, not a client's pending name.
  user.Charge.Settle();
  if (user.Upstream != m.CurServer && m.OfServer.ExactServer) {
    log_.Line(5, kSiteOther, "WARNING, toclient huser server changed");
    user.Upstream = m.CurServer;
  }
  // A request sent to the address its request-URI names does not move the user's record.
  if (m.OfServer.UriTarget) return;
  StringEx oldIp;
  int oldPort = 0;
  if (!user.MoveDelivery({HUser::DeliveryMove::By::ServerRequest, m.OfServer.DstAddress.View(),
                          m.OfServer.DstPort},
                         &oldIp, &oldPort)) {
    return;
  }
  const bool addressChanged = oldIp != m.OfServer.DstAddress;
  // Clients that share a user name move its record with every message, and a client can
  // name a new user in each: one line per client address and minute.
  uint32_t skipped = 0;
  if (LogOn(5) &&
      MessageLines.Allow("toclient huser address " + std::string(m.OfServer.DstAddress.View()),
                         GetTick(), &skipped)) {
    log_.Line(5, kSiteOther,
              addressChanged ? "EVENT, WARN toclient huser " : "EVENT, toclient huser ",
              LoggedStr(m.OfServer.ClientUser.View()), " address changed from ", oldIp, ":",
              oldPort, " to ", LoggedStr(m.OfServer.DstAddress.View()), ":", m.OfServer.DstPort,
              " on ", TypeText(m.MessageType), SourceLogLimiter::SkippedText(skipped));
  }
}

void ServerRouting::TargetAnswerByRequest(MessageContext& m, const HTransaction::Request& r) {
  // A server's 2xx accepts the user records that the request named at its source, and the
  // dialog's record (neither counts as the client's pending any more: RecordQuota), and the
  // dialog's client at that source.
  // Only the server's own address accepts for a leg: a datagram from another port of its IP
  // moves none.
  if (m.MessageType == ::MessageType::OK) {
    if (m.CurTransaction != nullptr && m.OfServer.ExactServer) {
      LearnOwnDialog(m, *m.CurTransaction, r);
    }
    if (AcceptsUser(m.Head()) && m.OfServer.ExactServer) {
      if (m.CurTransaction != nullptr) m.CurTransaction->Charge.Settle();
      directory_.ConfirmUsers(m, r);
    }
    if (m.OfServer.ExactServer) FollowAcceptedRequest(m, r);
  }
  // qen-dst keeps winning: a server that names the client has the request's source.
  if (m.OfServer.QenDstLine) return;
  if (m.OfServer.DstAddress == r.Ip && r.Port == m.OfServer.DstPort) return;
  uint32_t skipped = 0;
  if (Cfg().loglevel >= 6 && AnswerSourceLines.Allow(r.Ip, GetTick(), &skipped)) {
    log_.Line(6, kSiteOther, "EVENT, answer with callid ", LoggedStr(m.CallId.View()),
              " goes to the source of its request ", r.Ip, ":", static_cast<int>(r.Port), ", not to ",
              LoggedStr(m.OfServer.DstAddress.View()), ":", m.OfServer.DstPort,
              SourceLogLimiter::SkippedText(skipped));
  }
  m.OfServer.DstAddress = std::string_view(r.Ip);
  m.OfServer.DstPort = r.Port;
}

void ServerRouting::LearnOwnDialog(const MessageContext& m, HTransaction& t,
                                   const HTransaction::Request& r) const {
  // Only the 2xx to the leg's own request (from its client) that makes a dialog names the
  // leg's tags: a stranger's request with the Call-ID, answered first, names nothing. The
  // leg's own request carries its own From tag also from a new binding (a NAT that moved
  // between a refused INVITE and its retry).
  if (t.DialogKey() != 0) return;
  const siphead::Head& head = m.Head();
  // A record that a server's request made after a reset (its client is the callee, whose own
  // tag its 2xx showed): the server's 2xx to the caller's INVITE with that tag names the
  // dialog.
  std::string_view toTag;
  const bool calleesDialog = t.ServerInitiated != 0 && !t.ClientTag().IsEmpty() &&
                             head.ToTag(&toTag) && toTag == t.ClientTag().View();
  if (!calleesDialog && (r.Port != t.ClientPort() || t.ClientIp() != r.Ip)) {
    std::string_view tag;
    if (t.ClientTag().IsEmpty() || !head.FromTag(&tag) || tag != t.ClientTag().View()) {
      return;
    }
  }
  if (!CSeqNames(head, "INVITE") && !CSeqNames(head, "SUBSCRIBE") && !CSeqNames(head, "REFER")) {
    return;
  }
  t.LearnDialog(HTransaction::DialogKeyOf(head));
}

void ServerRouting::FollowAcceptedRequest(const MessageContext& m, const HTransaction::Request& r) {
  // Either part of a leg's client address may change (a new port after a NAT rebinding, a
  // new address of a mobile client), but only as the server accepts a request of that leg
  // from there (HTransaction::MoveClient): a stranger who knows the Call-ID takes nothing by
  // sending, and a request the server refuses changes nothing.
  HTransaction* t = m.CurTransaction;
  if (t == nullptr || t->State >= TransactionState::CallDisconnected || r.Port <= 7) return;
  const HTransaction::Leg* other = t->OtherLeg();
  if ((r.Port == t->ClientPort() && t->ClientIp() == r.Ip) ||
      (other != nullptr && r.Port == other->Port && other->Ip == r.Ip)) {
    // Accepted where the leg is: what the client sent before it does not take the leg back.
    t->NoteRequestAt(r.Ip, r.Port, r.Serial());
    return;
  }
  const siphead::Head& head = m.Head();
  // A CANCEL carries its INVITE's tags whoever sends it, and a server answers an OPTIONS
  // whatever its tags (also outside any dialog): their acceptance names no leg.
  if (CSeqNames(head, "CANCEL") || CSeqNames(head, "OPTIONS")) return;
  HTransaction::ClientMove why;
  why.by = HTransaction::ClientMove::By::AcceptedRequest;
  why.ip = r.Ip;
  why.port = r.Port;
  why.serial = r.Serial();
  StringEx registered;
  if (CSeqNames(head, "REGISTER")) {
    registered = head.Value(siphead::kTo);
    siptext::CutUserName(registered);
    if (registered.IsEmpty()) return;
    why.registerUser = registered.View();
  } else {
    why.dialogKey = HTransaction::DialogKeyOf(head);
    head.FromTag(&why.fromTag);
  }
  StringEx oldIp;
  int oldPort = 0;
  const HTransaction::Moved moved = t->MoveClient(why, &oldIp, &oldPort);
  if (moved == HTransaction::Moved::None) return;
  // A client that changes its port with every request moves it with every acceptance: one
  // line per client address and minute.
  uint32_t skipped = 0;
  if (LogOn(5) && MessageLines.Allow("transaction address " + r.Ip, GetTick(), &skipped)) {
    log_.Line(5, kSiteOther, "EVENT, WARN transaction address changed from ", oldIp, ":", oldPort,
              " to ", r.Ip, ":", static_cast<int>(r.Port), " on ", TypeText(m.MessageType),
              SourceLogLimiter::SkippedText(skipped));
  }
}

void ServerRouting::TargetAnswerByReceived(MessageContext& m) {
  // The client's public address as the balancer wrote it into the client's Via.
  std::string_view top;
  if (!m.Head().TopVia(&top)) return;
  const size_t paramsAt = top.find(';');
  if (paramsAt == std::string_view::npos) return;
  std::string_view receivedText;
  std::string_view rportText;
  if (!siphead::ParamValue(top.substr(paramsAt), "received", &receivedText) ||
      !siphead::ParamValue(top.substr(paramsAt), "rport", &rportText)) {
    return;
  }
  const StringEx received(receivedText);
  const StringEx rport(rportText);
  const int rportNumber = rport.ToInt(0);
  if (rport.Length() < 2 || received.Length() <= 4 || Common::IsOwnAddress(received) ||
      Common::IsPrivateIp(received) || !Common::IsAllowedClientIp(received) || rportNumber <= 9 ||
      rportNumber > kMaxPort) {
    return;
  }
  // Only an address the balancer wrote: the source of a client's request. Whatever else a
  // Via names (a hop's text that passed a server unchanged) does not steer the answer.
  const HTransaction* t = m.CurTransaction;
  const bool dialogClient = t != nullptr && t->ClientIp() == received && t->ClientPort() == rportNumber;
  if (!dialogClient && !Clients().FindAddress(receivedText, rportNumber)) return;
  log_.Line(5, kSiteOther, "EVENT, send target after via received");
  m.OfServer.DstAddress = received;
  m.OfServer.DstPort = rportNumber;
}
