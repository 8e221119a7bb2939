// Client-to-server routing on the router thread: the Call-ID and the self-check, the eight
// lookups that find an existing binding, keep-or-choose, the records that bind the dialog,
// the client address and the users to the server, the firewall step, the record updates,
// the header rewriting and the hand-off to the send step.
#include "router/ClientRouting.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "foundation/LoggedText.h"
#include "foundation/SourceLogLimiter.h"
#include "foundation/ThreadOwner.h"
#include "router/CallState.h"
#include "router/ClientFirewall.h"
#include "router/ForgottenCalls.h"
#include "router/HeaderRewrite.h"
#include "router/MessageContext.h"
#include "router/ClientIpTable.h"
#include "router/RecordQuota.h"
#include "router/RouterDirectory.h"
#include "router/ServerChoice.h"
#include "router/TransactionTable.h"
#include "router/UserTable.h"
#include "router/SipHead.h"
#include "router/SipText.h"
#include "router/SipUri.h"
#include "udp/Packet.h"

namespace {

// Catch sites of this file's exception lines (RouterLog::Exception).
constexpr CatchSite kCatchClientToServer{1162, 3016};

// Object-part codes of the log sites of this file.
constexpr int kSiteProcessing = 14552;
constexpr int kSiteNoCallIdWarn = 13393;
constexpr int kSiteNoCallId = 1393;
constexpr int kSiteSelfCheck = 133393;
constexpr int kSiteIpRouteOff = 20550;
constexpr int kSiteIpRouteOn = 20551;
constexpr int kSiteDrop = 17000;
constexpr int kSiteNoNameAfterCut = 1394;
constexpr int kSiteNoName = 1395;
constexpr int kSiteKeepChoose = 1396;
constexpr int kSiteRecords = 2001;
constexpr int kSiteQuota = 2011;
// Tag of the server object texts in the "changed" lines.
constexpr int kServerTag = 2001;

// The fixed Call-ID of the main thread's self-check REGISTER.
constexpr const char* kSelfCheckCallId = "D14C6A696415AA8FF088D11111111";

// Lines about a client's message that the client can repeat with every datagram: one per
// kind, address and minute, with the count of those not written.
SourceLogLimiter MessageLines;
// Records refused to an address at its bound: one line per kind, address and minute.
SourceLogLimiter QuotaLines;

// The bound of pending records per client address; 0: none.
uint32_t QuotaLimit() {
  const int limit = Cfg().maxrecordsperip;
  return limit > 0 ? static_cast<uint32_t>(limit) : 0;
}

bool IsRequestForSticky(MessageType t) {
  return t == MessageType::INVITE || t == MessageType::REGISTER || t == MessageType::REQUEST;
}

// A dialog-starting request: INVITE, REGISTER, BYE, CANCEL or another request (not ACK).
bool IsNamedRequest(MessageType t) {
  return t == MessageType::INVITE || t == MessageType::REGISTER || t == MessageType::BYE ||
         t == MessageType::CANCEL || t == MessageType::REQUEST;
}

bool InCall(const HTransaction* t) {
  return t && static_cast<int>(t->State) >= static_cast<int>(TransactionState::CallSetup);
}

bool StickyBy(const Server* s) { return s && s->CanKeepTransaction > 0; }

void ReadFrom(StringEx& out, const MessageContext& m) { out = m.Head().Value(siphead::kFrom); }

void ReadContact(StringEx& out, const MessageContext& m) {
  out = m.Head().Value(siphead::kContact);
}

void ReadTo(StringEx& out, const MessageContext& m) { out = m.Head().Value(siphead::kTo); }

// "<ip>:<port> <status> <keep>" of a server, for the "server found" lines.
StringEx ServerFoundText(const Server& s) {
  return LogText(s.Address.Get(), ":", static_cast<int>(s.Port), " ",
                 Common::ServerStatusText(s.ServerStatus), " ",
                 Common::KeepTransText(s.CanKeepTransaction));
}

StringEx ServerText(const Server* s) { return s ? s->ObjInfo(kServerTag) : StringEx("NULL"); }

// "<head><ip>: <message>": the lines that show the message, on one line, escaped and cut
// after its head (the sender's line ends must not start lines of the log).
StringEx FromMessageText(const char* head, const MessageContext& m) {
  return LogText(head, m.Packet->ip, ": ", LoggedStr(m.Packet->text.View(), kLoggedMessageCap));
}

bool BlockedUser(const StringEx& user) {
  ConfigList::Snapshot list = Cfg().BlockUserList.Get();
  if (!list || list->IsEmpty()) return false;
  int index = 0;
  return list->Find(user, index);
}

// The entry of a fixed-route list that names `key`: its position, or -1.
int FindFixed(const ConfigList::Snapshot& list, const StringEx& key) {
  if (!list || key.IsEmpty()) return -1;
  int index = 0;
  return list->Find(key, index) ? index : -1;
}

// The longest entry of the prefix list that `called` begins with (case-sensitive): its
// position, or -1.
int FindLongestPrefix(const ConfigList::Snapshot& list, const StringEx& called) {
  if (!list) return -1;
  int best = -1;
  int bestLength = 0;
  for (int i = 0; i < list->Count(); ++i) {
    const StringEx& prefix = list->Strings(i);
    const int n = prefix.Length();
    if (n == 0 || n > called.Length() || n <= bestLength) continue;
    if (called.View().substr(0, static_cast<size_t>(n)) == prefix.View()) {
      best = i;
      bestLength = n;
    }
  }
  return best;
}

// Whether host:port is the balancer itself: its address toward the clients or toward a server.
bool NamesBalancer(const Config& cfg, std::string_view host, int port) {
  const StringEx h(host);
  for (int i = -1;; ++i) {
    const Server* s = i < 0 ? nullptr : cfg.ServerAt(i);
    if (i >= 0 && s == nullptr) return false;
    if (cfg.LocalPortFor(s) != port) continue;
    if (h == cfg.LocalIpFor(s) || h == cfg.LocalHostFor(s) || Common::IsOwnAddress(h)) return true;
  }
}

// The configured server that a request of a dialog names as its next hop: the first Route
// entry that is not the balancer's own, else the request-URI. Null when neither names a
// configured server (address and port).
Server* DialogTargetServer(const Config& cfg, const StringEx& text) {
  std::string_view host;
  int port = 0;
  for (const std::string_view route : siptext::RouteValues(text.View())) {
    if (!sipuri::HostPort(route, &host, &port)) break;
    if (NamesBalancer(cfg, host, port)) continue;
    if (Server* s = cfg.FindServer(StringEx(host), port, true)) return s;
    break;
  }
  if (!sipuri::HostPort(siphead::RequestUri(text.View()), &host, &port)) return nullptr;
  return cfg.FindServer(StringEx(host), port, true);
}

// The configured server whose request a client's answer returns to: the one that the Via
// right under the balancer's own top Via names (by the address its answers go to). Null when
// the top Via is not the balancer's or the next one names no server.
Server* AnsweredServer(const Config& cfg, const siphead::Head& head) {
  int seen = 0;
  std::string_view host;
  int port = 0;
  bool named = false;
  head.ForEachHeaderValue(siphead::kVia, [&](std::string_view v) {
    if (v.empty()) return true;
    if (seen++ == 0) return HeaderRewrite::OwnVia(v, nullptr);
    named = siphead::AnswerAddress(v, &host, &port);
    return false;
  });
  if (!named) return nullptr;
  Server* s = cfg.FindServer(StringEx(host), port, true);
  if (s == nullptr || s->Removal == ServerRemoval::Gone) return nullptr;
  return s;
}

// The server of the call of callId whose records a stopped router let go (ForgottenCalls),
// while its record is still configured; null when none.
Server* ForgottenCallServer(const Config& cfg, const StringEx& callId) {
  ForgottenCalls::ServerAt at;
  if (!Forgotten().CallServer(callId.View(), GetTick(), &at)) return nullptr;
  Server* s = cfg.FindServerByIndexAddress(StringEx(at.address), at.port, true, at.idx);
  if (s == nullptr || s->Removal == ServerRemoval::Gone) return nullptr;
  return s;
}

}  // namespace

bool ClientRouting::ClientToServer(MessageContext& m) {
  int op = 0;
  try {
    if (!m.Packet) return false;
    const int length = m.Packet->text.Length();
    if (length < 10) return false;
    log_.Line(7, kSiteProcessing, "EVENT, processing client to server ", length);
    op = 1;
    if (!AnswersOwnRequest(m)) return false;
    if (!ReadClientCallId(m)) return false;
    if (IsSelfCheck(m)) return true;

    // The lookups, in their order; a sticky find ends them.
    op = 2;
    LookUpTransaction(m);
    const bool knownDialog = m.CurTransaction != nullptr;
    if (!knownDialog && !RoomForNewDialog(m)) return false;
    op = 3;
    if (!m.OfClient.Sticky && Cfg().clientiproute >= 6) LookUpClientIp(m);
    op = 4;
    if (!m.OfClient.Sticky && !LookUpUserName(m)) return false;
    op = 5;
    if (!m.OfClient.Sticky && !LookUpUserName2(m)) return false;
    op = 6;
    if (!m.OfClient.Sticky) LookUpFixedCaller(m);
    op = 7;
    if (!m.OfClient.Sticky) LookUpCalledUser(m);
    op = 8;
    if (!m.OfClient.Sticky) LookUpFixedCalled(m);
    op = 9;
    if (!m.OfClient.Sticky && Cfg().clientiproute > 1 && Cfg().clientiproute < 6)
      LookUpClientIpLow(m);
    LeaveRemovedServer(m);

    op = 10;
    if (!KeepOrChooseServer(m)) return false;

    op = 11;
    const uint32_t now = GetTick();
    if (!m.CurTransaction) {
      if (!MakeRecords(m, op)) return false;
    } else if (m.MessageType == ::MessageType::REGISTER) {
      directory_.NoteClient(m);
    }

    // The client firewall; a block does not stop this message.
    op = 15;
    firewall_.Check(m);

    op = 16;
    const StringEx typeText = Common::SipStateText(static_cast<int>(m.MessageType));
    UpdateTransaction(m, now, typeText);
    op = 17;
    UpdateClientIpRecord(m, now, knownDialog, typeText);
    op = 18;
    UpdateUserRecords(m, now);
    NoteRequestSource(m);

    // Rewriting toward the server, then the send step.
    op = 19;
    if (!rewrite_.RewriteToServer(m)) return false;
    op = 20;
    return callState_.SendAndUpdateCallState(m, m.CurServer->Socket.load(std::memory_order_acquire),
                                             m.CurServer->Address.Get(), m.CurServer->Port);
  } catch (const std::exception& e) {
    log_.Exception(kCatchClientToServer, op, &e);
  } catch (...) {
    log_.Exception(kCatchClientToServer, op, nullptr);
  }
  return false;
}

void ClientRouting::LogFromMessage(const MessageContext& m, int level, const char* head,
                                   int site) const {
  const StringEx& ip = m.Packet->ip;
  uint32_t skipped = 0;
  if (!LogOn(level) ||
      !MessageLines.Allow(std::string(head) + std::string(ip.View()), GetTick(), &skipped)) {
    return;
  }
  log_.Line(level, site, FromMessageText(head, m), SourceLogLimiter::SkippedText(skipped));
}

bool ClientRouting::AnswersOwnRequest(const MessageContext& m) const {
  // With alg_insertvia above 1 every request the balancer sends a client carries its Via on
  // top, so a client's answer tops it with ours (RFC 3261 18.1.2 discards any other): one
  // that does not answers nothing the balancer sent, and a server must not take it for an
  // answer of its own.
  if (!IsAnswerType(m.MessageType) || Cfg().alg_insertvia <= 1) return true;
  if (HeaderRewrite::OwnViaOnTop(m, nullptr)) return true;
  Cmn().Errors.fetch_add(1, std::memory_order_relaxed);
  const ::Packet& packet = *m.Packet;
  uint32_t skipped = 0;
  if (LogOn(3) && MessageLines.Allow("answer via " + std::string(packet.ip.View()), GetTick(),
                                     &skipped)) {
    log_.Line(3, kSiteDrop, "WARNING, answer from ", packet.ip, ":", packet.port,
              " dropped: its top Via is not the balancer's", SourceLogLimiter::SkippedText(skipped));
  }
  return false;
}

bool ClientRouting::ReadClientCallId(MessageContext& m) const {
  Common& cmn = Cmn();
  const StringEx& text = m.Packet->text;
  const int length = text.Length();
  m.OfClient.FoundBy = FoundBy::None;
  m.CallId = m.Head().Value(siphead::kCallId);
  if (!m.CallId.IsEmpty()) return true;
  if (length > 40) cmn.Errors.fetch_add(1, std::memory_order_relaxed);
  const bool warn = length >= 40;
  const int level = warn ? 3 : 5;
  const char* head =
      warn ? "EVENT,WARN no callid to server from " : "EVENT,no callid to server from ";
  uint32_t skipped = 0;
  if (LogOn(level) && MessageLines.Allow(std::string(head) + std::string(m.Packet->ip.View()),
                                         GetTick(), &skipped)) {
    log_.Line(level, warn ? kSiteNoCallIdWarn : kSiteNoCallId, head, m.Packet->ip, " (", length,
              "): ", LoggedStr(text.View(), kLoggedMessageCap),
              SourceLogLimiter::SkippedText(skipped));
  }
  return false;
}

bool ClientRouting::IsSelfCheck(const MessageContext& m) const {
  // The self-check REGISTER of the main thread: noted, never routed. Only our own addresses
  // may send it, or any client could fake the health of the balancer.
  if (m.CallId != kSelfCheckCallId || !Common::IsOwnAddress(m.Packet->ip)) return false;
  Cmn().SelfCheckSeenTick = GetTick();
  log_.Line(7, kSiteSelfCheck, "EVENT,qencheck selftest ping processed");
  return true;
}

void ClientRouting::NoteFound(MessageContext& m, Server* server, ::FoundBy by, bool sticky,
                              const char* what, const StringEx& key) const {
  // A new dialog is not kept by a client-address or user record on a server below the
  // usable priority, nor below a server that has to show whether it answers: the record's
  // server is replaced by a fresh choice. The dialog's own transaction (lookup 1) keeps it.
  if (by != FoundBy::Transaction && IsRequestForSticky(m.MessageType) &&
      !InCall(m.CurTransaction) &&
      (server->Priority < choice_.UsableMinPriority() ||
       server->Priority < choice_.TrialPriority())) {
    if (LogOn(6)) {
      log_.Line(6, kSiteRecords, "EVENT, server of ", what, " record ", LoggedStr(key.View()),
                " is below the usable priority, choosing anew: ", ServerFoundText(*server));
    }
    return;
  }
  m.CurServer = server;
  m.OfClient.FoundBy = by;
  m.OfClient.Sticky = sticky;
  if (LogOn(6)) {
    log_.Line(6, kSiteRecords, "EVENT, server found after ", what, " lookup ",
              LoggedStr(key.View()), " as ", ServerFoundText(*server));
  }
}

void ClientRouting::LookUpTransaction(MessageContext& m) {
  const StringEx& text = m.Packet->text;
  const StringEx key = LogText(m.CallId, " from ", m.Packet->ip);
  // 1: the transaction of the Call-ID.
  m.CurTransaction = transactions_.Find(m.CallId);
  if (m.CurTransaction && m.CurTransaction->Upstream) {
    Server* s = m.CurTransaction->Upstream;
    const bool sticky =
        InCall(m.CurTransaction) || !IsRequestForSticky(m.MessageType) || StickyBy(s);
    NoteFound(m, s, FoundBy::Transaction, sticky, "transaction", key);
  }
  // A client's answer goes back to the server whose request it answers, whether or not a
  // record of the dialog is left (after a reset, the records would name the user's server).
  if (IsAnswerType(m.MessageType)) {
    if (Server* s = AnsweredServer(Cfg(), m.Head())) {
      NoteFound(m, s, FoundBy::Transaction, true, "answer via", key);
    }
  }
  // A request of a dialog (its To carries a tag) that this router holds no record of, as
  // after a reset or a clean-up: the dialog's server is the one the request names as its
  // next hop. A fresh choice would hand a call in progress to a server that never saw it.
  if (!m.CurTransaction && IsRequestType(m.MessageType) && m.Head().ToTag()) {
    if (Server* s = DialogTargetServer(Cfg(), text)) {
      NoteFound(m, s, FoundBy::Transaction, true, "dialog target", key);
    }
  }
  // A request of a call whose records went with a stopped router (a reset, a stuck router's
  // replacement) while its transactions may still run: its server has the call. A fresh
  // choice would give an INVITE's retransmission to a second server, which answers it too.
  if (!m.CurTransaction && m.CurServer == nullptr && IsRequestType(m.MessageType) &&
      m.MessageType != ::MessageType::REGISTER) {
    if (Server* s = ForgottenCallServer(Cfg(), m.CallId)) {
      NoteFound(m, s, FoundBy::Transaction, true, "forgotten call", key);
    }
  }
}

void ClientRouting::LookUpClientIp(MessageContext& m) {
  // 2: the client address, with the switch of routing by address.
  Config& cfg = Cfg();
  const StringEx& ip = m.Packet->ip;
  m.CurIp = clientIps_.Find(ip);
  m.OfClient.IpLooked = true;
  if (!m.CurIp) return;
  log_.Line(9, kSiteRecords, "EVENT, hip found a ", ip);
  Server* s = m.CurIp->Upstream;
  if (!s) return;
  NoteFound(m, s, FoundBy::ClientIp, StickyBy(s), "client ip", ip);
  if (cfg.clientiproute != 6) return;
  if (ip == RunIp) {
    if (++RunCount > 1000) {
      cfg.clientiproute = 1;
      log_.Line(2, kSiteIpRouteOff, "EVENT, turn off routing by ip because all calls from ip ", ip);
    }
    return;
  }
  if (!RunIp.IsEmpty()) {
    cfg.clientiproute = 7;
    log_.Line(2, kSiteIpRouteOn, "EVENT, turn on routing by ip because second ip ", ip);
  }
  RunIp = ip;
  RunCount = 0;
}

bool ClientRouting::PassesBlockUser(const MessageContext& m, const StringEx& user,
                                    const char* setting) const {
  if (!BlockedUser(user)) return true;
  Cmn().Blocks.fetch_add(1, std::memory_order_relaxed);
  if (LogOn(8)) {
    log_.Line(8, kSiteDrop, "EVENT, packet blocked from ", m.Packet->ip, " because ", setting,
              " config: ", LoggedStr(user.View()));
  }
  return false;
}

bool ClientRouting::LookUpUserName(MessageContext& m) {
  // 3: the user name.
  const int g = Cfg().getusernamefrom;
  if (g <= 0) return true;
  // Derivation: From (g 1 or 4+) or Contact (g 2, 3); an unreal From gives way to a real
  // Contact (lookup 4 routes by it); ACK and responses fall back to To.
  if (g == 1 || g >= 4) {
    ReadFrom(m.OfClient.FromUser, m);
  } else {
    ReadContact(m.OfClient.FromUser, m);
  }
  if (m.OfClient.FromUser.IsEmpty() ||
      (g >= 4 && !Common::IsRealUserName(m.OfClient.FromUser, 2))) {
    if (g == 1 || g >= 4) {
      StringEx contact;
      ReadContact(contact, m);
      if (Common::IsRealUserName(contact, 3)) m.OfClient.FromUser.Clear();
    }
  }
  if (m.OfClient.FromUser.IsEmpty() && !IsNamedRequest(m.MessageType))
    ReadTo(m.OfClient.FromUser, m);
  if (m.OfClient.FromUser.IsEmpty()) {
    LogFromMessage(m, 5, "WARNING,no username b from ", kSiteNoName);
    return true;
  }
  siptext::CutUserName(m.OfClient.FromUser);
  if (m.OfClient.FromUser.IsEmpty()) {
    LogFromMessage(m, 5, "WARNING,no username a from ", kSiteNoNameAfterCut);
    return true;
  }
  if (!PassesBlockUser(m, m.OfClient.FromUser, "block_user")) return false;
  m.OfClient.CurFromUser = FindUser(m, m.OfClient.FromUser, FoundBy::UserName, "username");
  m.OfClient.FromUserLooked = true;
  return true;
}

bool ClientRouting::LookUpUserName2(MessageContext& m) {
  // 4: the second user name, from Contact.
  if (Cfg().getusernamefrom < 4) return true;
  ReadContact(m.OfClient.ContactUser, m);
  if (m.OfClient.ContactUser.IsEmpty()) {
    if (m.MessageType == ::MessageType::INVITE || m.MessageType == ::MessageType::REGISTER) {
      LogFromMessage(m, 5, "WARNING,no username2 e from ", kSiteNoName);
    }
    return true;
  }
  siptext::CutUserName(m.OfClient.ContactUser);
  if (m.OfClient.ContactUser.IsEmpty()) {
    LogFromMessage(m, 5, "WARNING,no username2 w from ", kSiteNoNameAfterCut);
    return true;
  }
  if (!PassesBlockUser(m, m.OfClient.ContactUser, "block_user2")) return false;
  m.OfClient.CurContactUser =
      FindUser(m, m.OfClient.ContactUser, FoundBy::UserName2, "username2");
  m.OfClient.ContactUserLooked = true;
  return true;
}

HUser* ClientRouting::FindUser(MessageContext& m, const StringEx& name, ::FoundBy by,
                               const char* what) {
  HUser* user = users_.Find(name);
  if (user && user->Upstream) NoteFound(m, user->Upstream, by, StickyBy(user->Upstream), what, name);
  return user;
}

void ClientRouting::LookUpFixedCaller(MessageContext& m) {
  // 5: the fixed caller route.
  Config& cfg = Cfg();
  ConfigList::Snapshot hit;
  int p = -1;
  if (ConfigList::Snapshot ips = cfg.FixRouteCallerIpList.Get()) {
    p = FindFixed(ips, m.Packet->ip);
    if (p >= 0) hit = ips;
  }
  if (p < 0) {
    if (ConfigList::Snapshot users = cfg.FixRouteCallerUserList.Get()) {
      if (m.OfClient.FromUser.IsEmpty()) siptext::CutUserName(m.OfClient.ContactUser);
      if (!m.OfClient.FromUser.IsEmpty()) p = FindFixed(users, m.OfClient.FromUser);
      if (p < 0 && !m.OfClient.ContactUser.IsEmpty()) p = FindFixed(users, m.OfClient.ContactUser);
      if (p >= 0) hit = users;
    }
  }
  if (p < 0) return;
  Server* s = cfg.FindServerByIndex(static_cast<int>(hit->IntObject(p)));
  if (!s) return;
  m.CurServer = s;
  m.OfClient.Sticky = true;
  m.OfClient.FoundBy = FoundBy::FixedCaller;
  log_.Line(6, kSiteRecords, "EVENT, server found after fix idx lookup ", p);
}

void ClientRouting::LookUpCalledUser(MessageContext& m) {
  // 6: the called user (the user of the request line).
  if (Cfg().checkcalledusername <= 5 ||
      (m.MessageType != ::MessageType::INVITE && m.MessageType != ::MessageType::BYE &&
       m.MessageType != ::MessageType::CANCEL && m.MessageType != ::MessageType::REQUEST)) {
    return;
  }
  m.OfClient.CalledUser = siphead::SpaceSipUser(m.Packet->text.View());
  if (m.OfClient.CalledUser.IsEmpty()) {
    if (m.MessageType == ::MessageType::INVITE && LogOn(7)) {
      log_.Line(7, kSiteNoName, FromMessageText("EVENT,no username3 h from ", m));
    }
    return;
  }
  siptext::CutUserName(m.OfClient.CalledUser);
  if (m.OfClient.CalledUser.IsEmpty()) {
    if (LogOn(7)) {
      log_.Line(7, kSiteNoNameAfterCut, FromMessageText("EVENT,no username3 g from ", m));
    }
    return;
  }
  m.OfClient.CurCalledUser = users_.Find(m.OfClient.CalledUser);
  if (m.OfClient.CurCalledUser && m.OfClient.CurCalledUser->Upstream) {
    NoteFound(m, m.OfClient.CurCalledUser->Upstream, FoundBy::CalledUser,
              StickyBy(m.OfClient.CurCalledUser->Upstream), "username3", m.OfClient.CalledUser);
  }
}

void ClientRouting::LookUpFixedCalled(MessageContext& m) {
  // 7: the fixed called route (user list, then the longest matching prefix).
  Config& cfg = Cfg();
  ConfigList::Snapshot users = cfg.FixRouteCalledUserList.Get();
  ConfigList::Snapshot prefixes = cfg.FixRouteCalledPrefixList.Get();
  if (!users && !prefixes) return;
  if (m.OfClient.CalledUser.IsEmpty()) {
    ReadTo(m.OfClient.CalledUser, m);
    siptext::CutUserName(m.OfClient.CalledUser);
  }
  if (m.OfClient.CalledUser.IsEmpty()) return;
  ConfigList::Snapshot hit;
  int p = FindFixed(users, m.OfClient.CalledUser);
  if (p >= 0) {
    hit = users;
  } else if (prefixes) {
    p = FindLongestPrefix(prefixes, m.OfClient.CalledUser);
    if (p >= 0) hit = prefixes;
  }
  if (p < 0) return;
  Server* s = cfg.FindServerByIndex(static_cast<int>(hit->IntObject(p)));
  if (!s) return;
  m.CurServer = s;
  m.OfClient.Sticky = true;
  m.OfClient.FoundBy = FoundBy::FixedCalled;
  if (LogOn(6)) {
    log_.Line(6, kSiteRecords, "EVENT, server found after fix idx 2 lookup ", p, " as ",
              ServerFoundText(*s));
  }
}

void ClientRouting::LookUpClientIpLow(MessageContext& m) {
  // 8: the client address, for the lower clientiproute values.
  const StringEx& ip = m.Packet->ip;
  m.CurIp = clientIps_.Find(ip);
  m.OfClient.IpLooked = true;
  if (!m.CurIp) return;
  log_.Line(9, kSiteRecords, "EVENT, hip found b ", ip);
  if (m.CurIp->Upstream) {
    NoteFound(m, m.CurIp->Upstream, FoundBy::ClientIpLow, StickyBy(m.CurIp->Upstream), "client ip2",
              ip);
  }
}

void ClientRouting::LeaveRemovedServer(MessageContext& m) {
  // A server removed from the settings only finishes what it has: a message of one of its
  // dialogs stays with it, a new call or registration (whatever record named the server)
  // goes to a listed server.
  if (!m.CurServer || m.CurServer->Removal == ServerRemoval::Listed) return;
  // Found without a record (an answer by its Via, a dialog's request by its next hop): the
  // message belongs to a dialog the server already has.
  const bool running =
      m.OfClient.FoundBy == FoundBy::Transaction &&
      (!m.CurTransaction || m.CurTransaction->State == TransactionState::CallSetup ||
       m.CurTransaction->State == TransactionState::CallConnected ||
       (m.MessageType != ::MessageType::INVITE && m.MessageType != ::MessageType::REGISTER));
  if (running) return;
  m.CurServer = nullptr;
  m.OfClient.Sticky = false;
  m.OfClient.FoundBy = FoundBy::None;
}

bool ClientRouting::ChoosesAgainForNewCall(const Server& s) const {
  const Config& cfg = Cfg();
  const int status = s.WeighedStatus();
  const uint64_t a = s.CurrentCalls;
  const uint64_t t = static_cast<uint32_t>(static_cast<int32_t>(cfg.ccallsperservertreshold));
  const int l = choice_.UsableLevel();
  const int lb = cfg.agressivelb;
  const uint32_t rebalance = Cmn().RebalanceUntilTick.load(std::memory_order_relaxed);
  return (rebalance != 0 && !Common::TickPassed(rebalance)) ||
         (status <= ServerStatus::Bad && l >= 2) || (status == ServerStatus::Lowest && l >= 4) ||
         (((status == ServerStatus::Lower && l >= 4) ||
           (status == ServerStatus::Lowest && l >= 3)) &&
          (lb > 0 || 2 * a > t)) ||
         lb > 1 || a > t || (lb > 0 && 4 * a > t) || ServerChoice::ServerFull(s);
}

bool ClientRouting::KeepOrChooseServer(MessageContext& m) {
  const bool invite = m.MessageType == ::MessageType::INVITE;
  if (m.CurServer && !IsRequestForSticky(m.MessageType)) {
    log_.Line(9, kSiteKeepChoose, "EVENT, using the selected server on nonrequest");
  }
  auto keep = [&] {
    if (invite && !InCall(m.CurTransaction)) {
      Cmn().SrvChooseKept.fetch_add(1, std::memory_order_relaxed);
    }
    log_.Line(9, kSiteKeepChoose, "EVENT, using the selected server");
  };
  if (m.CurServer && InCall(m.CurTransaction)) {
    log_.Line(9, kSiteKeepChoose, "EVENT, using the selected server within cal transaction");
  } else if (m.CurServer && m.OfClient.Sticky && m.OfClient.FoundBy != FoundBy::Transaction &&
             invite) {
    // A new call on a server that a lookup made sticky: is it still a good home for it?
    if (ChoosesAgainForNewCall(*m.CurServer)) {
      log_.Line(7, kSiteKeepChoose, "EVENT, checking new best server on new call");
      ChooseServer(m, true);
    } else {
      keep();
    }
  } else if (m.CurServer && m.OfClient.Sticky) {
    keep();
  } else {
    log_.Line(9, kSiteKeepChoose, "EVENT, checking best server");
    ChooseServer(m, false);
  }
  if (m.CurServer) return true;
  Cmn().Errors.fetch_add(1, std::memory_order_relaxed);
  LogFromMessage(m, 5, "ERROR,no server found from ", kSiteKeepChoose);
  return false;
}

bool ClientRouting::MakeRecords(MessageContext& m, int& op) {
  MakeTransaction(m);
  op = 12;
  MakeClientIpRecord(m);
  op = 13;
  const int g = Cfg().getusernamefrom;
  if (!m.OfClient.CurFromUser && g > 0 && !MakeUserRecord(m)) return false;
  op = 14;
  if (!m.OfClient.CurContactUser && g >= 4 && !MakeUser2Record(m)) return false;
  m.CurTransaction->UserName = m.OfClient.FromUser;
  directory_.NoteClient(m);
  return true;
}

bool ClientRouting::RoomForNewDialog(const MessageContext& m) const {
  const uint32_t limit = QuotaLimit();
  if (limit == 0) return true;
  const uint32_t held = quota_.Held(m.Packet->ip.View(), RecordQuota::kTransaction);
  if (held < limit) return true;
  Cmn().Blocks.fetch_add(1, std::memory_order_relaxed);
  uint32_t skipped = 0;
  if (LogOn(3) && QuotaLines.Allow(m.Packet->ip.View(), GetTick(), &skipped)) {
    log_.Line(3, kSiteQuota, "WARNING, new dialog from ", m.Packet->ip, ":", m.Packet->port,
              " dropped: the address has ", held,
              " transactions that no server accepted (maxrecordsperip)",
              SourceLogLimiter::SkippedText(skipped));
  }
  return false;
}

void ClientRouting::MakeTransaction(MessageContext& m) {
  Common& cmn = Cmn();
  if (LogOn(6)) {
    log_.Line(6, kSiteRecords, "EVENT, create new transaction ", LoggedStr(m.CallId.View()),
              " to server ", m.CurServer->Address.Get(), ":", static_cast<int>(m.CurServer->Port),
              " (", transactions_.Count(), " ",
              cmn.TransactionsMade.load(std::memory_order_relaxed), ")");
  }
  cmn.TransactionsMade.fetch_add(1, std::memory_order_relaxed);
  // Charged to the client's address until a server accepts it (RoomForNewDialog has let it
  // in).
  // A message of a dialog that no record holds (after a reset, a router's replacement)
  // makes the record but not its owner: anyone can send one. The leg's client and tags come
  // with the server's acceptance of a request of the dialog (HTransaction::MoveClient).
  // A CANCEL only follows its INVITE: it makes no owner either.
  const int port =
      m.Head().ToTag() || m.MessageType == ::MessageType::CANCEL ? 0 : m.Packet->port;
  std::string_view fromTag;
  if (port != 0) m.Head().FromTag(&fromTag);
  m.CurTransaction =
      transactions_.FindOrMake(m.CallId, m.CurServer, m.Packet->ip, port, directory_, &quota_,
                               nullptr, fromTag, m.MessageType == ::MessageType::REGISTER);
}

void ClientRouting::MakeClientIpRecord(MessageContext& m) {
  if (m.CurIp) return;
  const StringEx& ip = m.Packet->ip;
  if (!m.OfClient.IpLooked) {
    m.CurIp = clientIps_.Find(ip);
    m.OfClient.IpLooked = true;
    if (m.CurIp) log_.Line(9, kSiteRecords, "EVENT, hip found c ", ip);
  }
  if (m.CurIp) return;
  log_.Line(6, kSiteRecords, "EVENT, create new ip to server a from ", ip);
  m.CurIp = clientIps_.FindOrMake(ip, m.CurServer);
}

HUser* ClientRouting::MakeUser(const MessageContext& m, const StringEx& name) {
  // No delivery address yet: only the server's acceptance gives one (ConfirmUsers). Until
  // then charged to the client's address; past its bound the name is not recorded (the
  // message still goes on, only without this record).
  uint32_t held = 0;
  HUser* record = users_.MakeCharged(name, m.CurServer, quota_, m.Packet->ip.View(), QuotaLimit(),
                                     &held);
  if (record == nullptr) {
    uint32_t skipped = 0;
    if (LogOn(5) && QuotaLines.Allow("users " + std::string(m.Packet->ip.View()), GetTick(),
                                     &skipped)) {
      log_.Line(5, kSiteQuota, "EVENT, new user names from ", m.Packet->ip,
                " not recorded: the address has ", held,
                " user records that no server accepted (maxrecordsperip)",
                SourceLogLimiter::SkippedText(skipped));
    }
  }
  return record;
}

bool ClientRouting::MakeUserRecord(MessageContext& m) {
  const int g = Cfg().getusernamefrom;
  if (m.OfClient.FromUser.IsEmpty()) {
    if (g == 1 || g >= 4) {
      ReadFrom(m.OfClient.FromUser, m);
    } else {
      ReadContact(m.OfClient.FromUser, m);
    }
    siptext::CutUserName(m.OfClient.FromUser);
  }
  if (m.OfClient.FromUser.IsEmpty()) return true;
  if (!PassesBlockUser(m, m.OfClient.FromUser, "block_userb")) return false;
  if (!m.OfClient.FromUserLooked) {
    m.OfClient.CurFromUser = users_.Find(m.OfClient.FromUser);
    m.OfClient.FromUserLooked = true;
  }
  if (!m.OfClient.CurFromUser) {
    if (LogOn(6)) {
      log_.Line(6, kSiteRecords, "EVENT, create new user to server ",
                LoggedStr(m.OfClient.FromUser.View()));
    }
    m.OfClient.CurFromUser = MakeUser(m, m.OfClient.FromUser);
  }
  return true;
}

bool ClientRouting::MakeUser2Record(MessageContext& m) {
  if (m.OfClient.ContactUser.IsEmpty() && !m.OfClient.CalledUser.IsEmpty()) {
    m.OfClient.ContactUser = m.OfClient.CalledUser;
    m.OfClient.ContactUserLooked = false;
  }
  if (m.OfClient.ContactUser.IsEmpty()) {
    ReadContact(m.OfClient.ContactUser, m);
    siptext::CutUserName(m.OfClient.ContactUser);
  }
  if (m.OfClient.ContactUser.IsEmpty() || m.OfClient.ContactUser == m.OfClient.FromUser ||
      (m.OfClient.CurFromUser && Common::IsValidIp(m.OfClient.ContactUser))) {
    return true;
  }
  if (!PassesBlockUser(m, m.OfClient.ContactUser, "block_userb2")) return false;
  if (!m.OfClient.ContactUserLooked) {
    m.OfClient.CurContactUser = users_.Find(m.OfClient.ContactUser);
    m.OfClient.ContactUserLooked = true;
  }
  if (!m.OfClient.CurContactUser) {
    if (LogOn(6)) {
      log_.Line(6, kSiteRecords, "EVENT, create new user2 to server ",
                LoggedStr(m.OfClient.ContactUser.View()));
    }
    m.OfClient.CurContactUser = MakeUser(m, m.OfClient.ContactUser);
  }
  return true;
}

void ClientRouting::UpdateTransaction(MessageContext& m, uint32_t now, const StringEx& typeText) {
  HTransaction* t = m.CurTransaction;
  if (!t) return;
  t->LastUsedTick = now;
  if (static_cast<int>(t->State) >= static_cast<int>(TransactionState::CallDisconnected)) return;
  if (m.CurServer != t->Upstream) {
    if (LogOn(5)) {
      log_.Line(t->Upstream && InCall(t) ? 3 : 5, kSiteRecords,
                !t->Upstream || InCall(t) ? "WARNING" : "EVENT",
                ", transaction server changed from ", ServerText(t->Upstream), " to ",
                ServerText(m.CurServer), " on ", typeText);
    }
    t->Upstream = m.CurServer;
  }
  // The client address does not move as a message passes: whoever knows the Call-ID can send
  // one. It moves when the server accepts (2xx) a request of the leg, or a REGISTER of the
  // leg's user, from another address (HTransaction::MoveClient).
}

void ClientRouting::UpdateClientIpRecord(MessageContext& m, uint32_t now, bool knownDialog,
                                         const StringEx& typeText) {
  HIP* hip = m.CurIp;
  if (!hip) return;
  hip->LastUsedTick = now;
  // The address's next dialogs follow its record, so only a new dialog moves it, and never
  // to a server that may be dead (silent, on trial) or has no room (full); the message itself
  // still goes where it was routed. A message of a dialog in progress (a retransmitted INVITE
  // or an ACK of a call on another server) leaves it alone.
  if (m.CurServer == hip->Upstream || knownDialog ||
      (hip->Upstream != nullptr && ServerChoice::ShunnedForRecords(*m.CurServer))) {
    return;
  }
  // With routing by client address off every new call may move it: above the lowest level.
  if (LogOn(6)) {
    log_.Line(6, kSiteRecords, "EVENT, hip server changed from ", ServerText(hip->Upstream), " to ",
              ServerText(m.CurServer), " on ", typeText);
  }
  hip->Upstream = m.CurServer;
}

void ClientRouting::UpdateUserRecord(const MessageContext& m, HUser* user, uint32_t now,
                                     const char* kind, bool logServer) const {
  user->LastUsedTick = now;
  if (user->Upstream != m.CurServer) {
    if (logServer && LogOn(5)) {
      log_.Line(5, kSiteRecords, "EVENT, ", kind, " server changed from ",
                ServerText(user->Upstream), " to ", ServerText(m.CurServer));
    }
    user->Upstream = m.CurServer;
  }
  // Where the user's calls are delivered moves only when the server accepts the user's
  // REGISTER or dialog from an address (ConfirmUsers): a request that merely names the user
  // must not take its calls.
}

void ClientRouting::NoteRequestSource(MessageContext& m) {
  HTransaction* t = m.CurTransaction;
  const ::MessageType type = m.MessageType;
  // An ACK has no answer; a client's answer is no request.
  if (t == nullptr || !IsRequestType(type) || type == ::MessageType::ANSWER) return;
  const ::Packet& packet = *m.Packet;
  std::string_view top;
  StringEx tail;
  if (m.Head().TopVia(&top)) tail = siptext::BranchTail(top);
  if (tail.IsEmpty()) {
    tail = siptext::DerivedBranchTail(packet.text, m.CallId, packet.ip, packet.port);
  }
  const uint64_t key = type == ::MessageType::CANCEL ? HTransaction::RequestKey(tail.View(), &top)
                                                    : HTransaction::RequestKey(tail.View());
  HTransaction::Request* r =
      t->NoteRequest(key, packet.ip.View(), packet.port, type == ::MessageType::INVITE);
  // The users go with the source that made the entry (a retransmission names the same).
  if (r == nullptr || r->Ip != packet.ip.View() || r->Port != packet.port) return;
  // A leg whose client sent it is there as of this request.
  t->NoteRequestAt(packet.ip.View(), packet.port, r->Serial());
  if (r->User.empty()) {
    if (type == ::MessageType::REGISTER) {
      // A REGISTER places its To user (the address of record it binds) and nobody else,
      // whichever record its Call-ID names.
      StringEx registered(m.Head().Value(siphead::kTo));
      siptext::CutUserName(registered);
      r->User = registered.View();
      r->Register = true;
    } else if (m.OfClient.CurFromUser) {
      r->User = m.OfClient.FromUser.View();
    } else if (!m.Head().ToTag()) {
      // The leg's own request made anew (an INVITE retried after a challenge, perhaps from a
      // new NAT binding) finds its record and looks up no user: it names the leg's user, as
      // the first one did, so that its acceptance takes the user where it came from. So does
      // a request that makes a dialog in a record that no dialog owns yet (made after a reset
      // by whoever sent the Call-ID first, or by a REGISTER): its acceptance names the owner.
      std::string_view tag;
      m.Head().FromTag(&tag);
      if (!t->UserName.IsEmpty() && !t->ClientTag().IsEmpty() && tag == t->ClientTag().View()) {
        r->User = t->UserName.View();
      } else if (t->AwaitsDialogOwner() && !tag.empty()) {
        StringEx from(m.Head().Value(siphead::kFrom));
        siptext::CutUserName(from);
        r->User = from.View();
      }
    }
  }
  if (m.OfClient.CurContactUser && r->User2.empty()) r->User2 = m.OfClient.ContactUser.View();
}

void ClientRouting::UpdateUserRecords(MessageContext& m, uint32_t now) {
  const Config& cfg = Cfg();
  if (m.OfClient.CurFromUser) {
    UpdateUserRecord(m, m.OfClient.CurFromUser, now, "huser",
                     cfg.checkcalledusername > 0 && cfg.clientiproute < 1 && cfg.agressivelb < 1);
  }
  if (m.OfClient.CurContactUser)
    UpdateUserRecord(m, m.OfClient.CurContactUser, now, "huser2", true);
}

void ClientRouting::ChooseServer(MessageContext& m, bool force) { choice_.Choose(m, force); }
