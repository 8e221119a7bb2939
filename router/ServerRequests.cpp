#include "router/ServerRequests.h"

#include <memory>
#include <string>
#include <string_view>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "foundation/LoggedText.h"
#include "foundation/SourceLogLimiter.h"
#include "router/ClientDirectory.h"
#include "router/HeaderRewrite.h"
#include "router/MessageContext.h"
#include "router/RouterDirectory.h"
#include "router/SipHead.h"
#include "router/SipText.h"
#include "router/SipUri.h"
#include "udp/LSocket.h"
#include "udp/Packet.h"

namespace {

constexpr int kSiteServerRequest = 2003;

// Warnings about a server's request that the source can repeat with every datagram (a stray
// retransmission, a forged source): one per kind, source and minute, with the count of those
// not written.
SourceLogLimiter RequestLines;

// The line `kind` of `level` about a request from `ip` is to be written; *skipped as
// SourceLogLimiter.
bool LineDue(int level, const char* kind, const StringEx& ip, uint32_t* skipped) {
  return LogOn(level) &&
         RequestLines.Allow(std::string(kind) + std::string(ip.View()), GetTick(), skipped);
}

// The warning `kind` about a request from `ip` is to be written.
bool RequestLineDue(const char* kind, const StringEx& ip, uint32_t* skipped) {
  return LineDue(3, kind, ip, skipped);
}

// Where a server's request goes when not to its dialog's client: the routine of every call
// through a registrar, so written only from loglevel 6 on, once a minute per kind and source.
constexpr int kWhereLevel = 6;
bool WhereLineDue(const char* kind, const StringEx& ip, uint32_t* skipped) {
  return LineDue(kWhereLevel, kind, ip, skipped);
}

}  // namespace

void ServerRequests::AnswerServerRequest(MessageContext& m, int code, const char* reason) {
  ::Packet* packet = m.Packet;
  if (packet == nullptr || packet->socket == nullptr) return;
  packet->socket->SendTo(packet->ip, packet->port,
                         siptext::Reply(packet->text.View(), code, reason));
}

bool ServerRequests::CameThroughBalancer(const MessageContext& m, const Server& source) const {
  const Config& cfg = Cfg();
  const StringEx ip = cfg.LocalIpFor(&source);
  const siptext::OwnAddress own[] = {{ip.View(), cfg.LocalPortFor(&source)}};
  bool found = false;
  m.Head().ForEachHeaderValue(siphead::kVia, [&](std::string_view v) {
    found = siptext::OwnViaIndex(v, own) >= 0;
    return !found;
  });
  const StringEx rr = source.OwnRecordRouteUri.Get();
  if (found || rr.IsEmpty()) return found;
  m.Head().ForEachHeaderValue(siphead::kRecordRoute, [&](std::string_view v) {
    found = v.find(rr.View()) != std::string_view::npos;
    return !found;
  });
  return found;
}

bool ServerRequests::RelayedFrom(const MessageContext& m, const HTransaction* t,
                                 const Server& source, StringEx* ip, int* port) const {
  const Config& cfg = Cfg();
  const StringEx ownIp = cfg.LocalIpFor(&source);
  const siptext::OwnAddress own[] = {{ownIp.View(), cfg.LocalPortFor(&source)}};
  bool ours = false;
  bool named = false;
  HeaderRewrite::OwnBranch branch;
  std::string_view host;
  int p = 0;
  m.Head().ForEachHeaderValue(siphead::kVia, [&](std::string_view v) {
    if (v.empty()) return true;
    if (!ours) {
      ours = siptext::OwnViaIndex(v, own) >= 0;
      if (ours) HeaderRewrite::ReadOwnBranch(v, m.CallId.View(), &branch);
      return true;
    }
    named = siphead::AnswerAddress(v, &host, &p);
    return false;
  });
  if (!ours) return false;
  // The way back that the balancer sealed into its branch names the source exactly; else the
  // request it noted under the branch tail, else the Via below ours, with the source the
  // balancer wrote into it.
  if (branch.sealed) {
    *ip = StringEx(std::string_view(branch.ip));
    *port = branch.port;
  } else if (const HTransaction::Request* r =
                 t != nullptr ? t->FindRequest(branch.tail.View()) : nullptr) {
    *ip = StringEx(std::string_view(r->Ip));
    *port = r->Port;
  } else if (named) {
    *ip = StringEx(host);
    *port = p;
  }
  return true;
}

bool ServerRequests::ToUriUser(MessageContext& m, HTransaction* t, const StringEx& sender,
                               const StringEx& fromIp, int fromPort) {
  sipuri::Uri uri;
  if (!sipuri::Parse(siphead::RequestUri(m.Packet->text.View()), &uri) || uri.user.empty()) {
    return false;
  }
  StringEx ip;
  int port = 0;
  if (!directory_.UserAddress(uri.user, &ip, &port) || (ip == fromIp && port == fromPort)) {
    return false;
  }
  uint32_t skipped = 0;
  if (WhereLineDue("to uri user ", m.Packet->ip, &skipped)) {
    log_.Line(kWhereLevel, kSiteServerRequest, "EVENT, server request with callid ",
              LoggedStr(m.CallId.View()), " from ", sender,
              " goes to the client of its request-URI user ", LoggedStr(uri.user), " ",
              AddressText(ip, port), SourceLogLimiter::SkippedText(skipped));
  }
  m.OfServer.DstAddress = ip;
  m.OfServer.DstPort = port;
  m.OfServer.UriTarget = true;
  // The later requests of that side of the dialog follow the user there.
  if (t != nullptr) NoteLeg(m, *t, uri.user);
  return true;
}

void ServerRequests::RefuseRequest(MessageContext& m, const char* kind, const char* head,
                                   const StringEx& sender, const char* why) {
  Cmn().Errors.fetch_add(1, std::memory_order_relaxed);
  uint32_t skipped = 0;
  if (RequestLineDue(kind, m.Packet->ip, &skipped)) {
    log_.Line(3, kSiteServerRequest, head, LoggedStr(m.CallId.View()), " from ", sender, why,
              SourceLogLimiter::SkippedText(skipped));
  }
  if (m.MessageType != ::MessageType::ANSWER) {
    AnswerServerRequest(m, 481, "Call/Transaction Does Not Exist");
  }
}

bool ServerRequests::LegOfUser(const MessageContext& m, const HTransaction& t, StringEx* ip,
                               int* port, std::string_view* user) {
  const std::string_view text = m.Packet->text.View();
  sipuri::Uri uri;
  const std::string_view uriUser =
      sipuri::Parse(siphead::RequestUri(text), &uri) ? uri.user : std::string_view();
  for (const std::string_view name :
       {siphead::UserOf(m.Head().Value(siphead::kTo)), uriUser}) {
    if (name.empty()) continue;
    StringEx candidate;
    int p = 0;
    if (!directory_.UserAddress(name, &candidate, &p)) continue;
    // Never back to the first leg's client: it is the caller.
    if (candidate == t.ClientIp() && p == t.ClientPort()) continue;
    *ip = candidate;
    *port = p;
    *user = name;
    return true;
  }
  return false;
}

bool ServerRequests::ToLegOfUser(MessageContext& m, HTransaction& t, const StringEx& sender,
                                 bool opensLeg) {
  StringEx ip;
  int port = 0;
  std::string_view user;
  if (!LegOfUser(m, t, &ip, &port, &user)) return false;
  uint32_t skipped = 0;
  if (WhereLineDue("to user ", m.Packet->ip, &skipped)) {
    log_.Line(kWhereLevel, kSiteServerRequest, "EVENT, server request with callid ",
              LoggedStr(m.CallId.View()), " from ", sender, " goes to the client of its user ",
              LoggedStr(user), " ", AddressText(ip, port), ", not to the dialog's ",
              AddressText(t.ClientIp(), t.ClientPort()), SourceLogLimiter::SkippedText(skipped));
  }
  m.OfServer.DstAddress = ip;
  m.OfServer.DstPort = port;
  m.OfServer.UriTarget = true;
  if (opensLeg) NoteLeg(m, t, user);
  return true;
}

void ServerRequests::NoteLeg(MessageContext& m, HTransaction& t, std::string_view user) {
  std::string_view tag;
  m.Head().FromTag(&tag);
  t.BeginOtherLeg(m.OfServer.DstAddress.View(), m.OfServer.DstPort, tag, user);
  t.SharedCallId = 1;
  m.OfServer.UriTarget = true;
}

bool ServerRequests::RouteServerRequest(MessageContext& m, HTransaction* t, const Server& source) {
  ::Packet* packet = m.Packet;
  if (packet == nullptr || !IsRequestType(m.MessageType)) return true;
  const std::string_view text = packet->text.View();
  const StringEx sender = AddressText(packet->ip, packet->port);
  // The ACK of a final answer that the balancer gave itself: the transaction ends here.
  if (m.MessageType == ::MessageType::ANSWER && siptext::AcksOwnReply(text)) {
    if (LogOn(8)) {
      log_.Line(8, kSiteServerRequest, "EVENT, ack of the balancer's own answer with callid ",
                LoggedStr(m.CallId.View()), " from ", sender);
    }
    return false;
  }
  std::string_view host;
  int port = 0;
  StringEx named;
  if (sipuri::HostPort(siphead::RequestUri(text), &host, &port) &&
      Clients().FindAddress(host, port)) {
    named = StringEx(host);
    if (!Common::IsAllowedClientIp(named)) named.Clear();
  }
  const bool known = !named.IsEmpty();
  // A client's request that the server relays: the client it came from.
  StringEx fromIp;
  int fromPort = 0;
  m.OfServer.Relayed = RelayedFrom(m, t, source, &fromIp, &fromPort);

  if (t != nullptr) {
    return RouteDialogRequest(m, *t, source, sender, named, port, fromIp, fromPort);
  }

  if (known) {
    if (LogOn(6)) {
      log_.Line(6, kSiteServerRequest, "EVENT, client found after request-URI ",
                AddressText(named, port));
    }
    m.OfServer.DstAddress = named;
    m.OfServer.DstPort = port;
    m.OfServer.UriTarget = true;
    return true;
  }
  if (m.Head().ToTag()) {
    // A request of a dialog that no record holds (a reset, a clean-up): the client its
    // request-URI names is no client of the balancer; it goes where the server last accepted
    // the request-URI's user, else nowhere.
    if (ToUriUser(m, nullptr, sender, fromIp, fromPort)) return true;
    RefuseRequest(m, "unknown dialog ", "WARNING, server request of unknown dialog ", sender,
                  " not delivered: its request-URI names no client or user of the balancer");
    return false;
  }
  return true;
}

bool ServerRequests::RouteDialogRequest(MessageContext& m, HTransaction& t, const Server& source,
                                        const StringEx& sender, const StringEx& named, int port,
                                        const StringEx& fromIp, int fromPort) {
  const bool known = !named.IsEmpty();
  const bool dialogClient = known && port == t.ClientPort() && named == t.ClientIp();
  // A request that begins something (no To tag; an ACK or a CANCEL follows its INVITE).
  const bool begins = m.MessageType != ::MessageType::ANSWER &&
                      m.MessageType != ::MessageType::CANCEL && !m.Head().ToTag();
  if (known && !dialogClient) {
    // Another client than the dialog's: a second leg of the Call-ID (a registrar that sends a
    // caller's call on to its callee through the balancer) or a Call-ID that two clients
    // share. The dialog's record keeps its own client.
    uint32_t skipped = 0;
    if (WhereLineDue("to uri client ", m.Packet->ip, &skipped)) {
      log_.Line(kWhereLevel, kSiteServerRequest, "EVENT, server request with callid ",
                LoggedStr(m.CallId.View()), " from ", sender,
                " goes to the client its request-URI names ", AddressText(named, port),
                ", not to the dialog's ", AddressText(t.ClientIp(), t.ClientPort()),
                SourceLogLimiter::SkippedText(skipped));
    }
    t.SharedCallId = 1;
    m.OfServer.DstAddress = named;
    m.OfServer.DstPort = port;
    m.OfServer.UriTarget = true;
    if (begins) NoteLeg(m, t, std::string_view());
    return true;
  }
  // The ACK of an INVITE that failed (the call was never connected, and a proxy builds it
  // with its own Via alone); a 2xx's ACK belongs to the dialog, also when a BYE passed before
  // it, and comes through the balancer from the caller.
  const bool hopByHop =
      m.MessageType == ::MessageType::CANCEL ||
      (m.MessageType == ::MessageType::ANSWER && t.State != TransactionState::CallConnected &&
       t.ConnectedTick == 0 && !CameThroughBalancer(m, source));
  if (!known && begins) {
    // A request that came through the balancer before (its Via or Record-Route holds our
    // entry toward this server) is a second leg: the registrar sends the dialog's client's
    // own call on to its callee, here to a contact that names no client of ours (a phone
    // behind NAT). It goes to the client of its user, never back to the caller; so does a
    // new INVITE of the Call-ID that names a user we know.
    const bool secondLeg = CameThroughBalancer(m, source);
    if (secondLeg || m.MessageType == ::MessageType::INVITE) {
      if (ToLegOfUser(m, t, sender, true)) return true;
      if (secondLeg) {
        Cmn().Errors.fetch_add(1, std::memory_order_relaxed);
        uint32_t skipped = 0;
        if (RequestLineDue("second leg ", m.Packet->ip, &skipped)) {
          log_.Line(3, kSiteServerRequest, "WARNING, server request with callid ",
                    LoggedStr(m.CallId.View()), " from ", sender,
                    " not delivered: a second leg through the balancer that names no client of "
                    "the balancer",
                    SourceLogLimiter::SkippedText(skipped));
        }
        return false;
      }
    }
  } else if (!known && t.OtherLeg()) {
    // A request of the second leg's dialog from the caller's side (its From tag) goes to
    // the callee, whose contact names no client of ours. A CANCEL, and the ACK of a failed
    // INVITE, go where their INVITE went: they do not follow the user elsewhere.
    std::string_view tag;
    if (m.Head().FromTag(&tag) && tag == t.OtherLeg()->FromTag.View()) {
      if (!hopByHop) FollowUser(m, t, sender, false);
      m.OfServer.DstAddress = t.OtherLeg()->Ip;
      m.OfServer.DstPort = t.OtherLeg()->Port;
      m.OfServer.UriTarget = true;
      return true;
    }
  }
  const bool ringsDialogClient =
      t.ServerInitiated != 0 && t.State == TransactionState::CallSetup;
  if (!known && hopByHop && !ringsDialogClient) {
    // A CANCEL, and the ACK of a failed INVITE, go where their INVITE went. A proxy builds
    // them with its own Via alone (RFC 3261 16.10, 17.1.1.3), so they never show that they
    // came through the balancer; once a reset took the leg, the INVITE went to the client of
    // its user (LegOfUser), not back to the record's client, which sent the INVITE. A call
    // that the server rings at the record's client is cancelled there.
    if (ToLegOfUser(m, t, sender, false)) return true;
  }
  if (!dialogClient && m.MessageType == ::MessageType::INVITE && t.ServerInitiated == 0 &&
      !m.Head().ToTag()) {
    // A new call with the Call-ID of a client's call, toward a client that cannot be told:
    // it must not ring the caller.
    Cmn().Errors.fetch_add(1, std::memory_order_relaxed);
    uint32_t skipped = 0;
    if (RequestLineDue("client's callid ", m.Packet->ip, &skipped)) {
      log_.Line(3, kSiteServerRequest, "WARNING, server INVITE with the callid of a client's call ",
                LoggedStr(m.CallId.View()), " from ", sender,
                " refused: its request-URI names no client of the balancer",
                SourceLogLimiter::SkippedText(skipped));
    }
    AnswerServerRequest(m, 482, "Loop Detected");
    return false;
  }
  // A request of the dialog toward the other side than the first leg's (its To tag is not
  // the first leg's own tag: after a reset the leg that the record names may be the caller
  // or a stranger) goes where its request-URI's user was last accepted, else nowhere.
  std::string_view toTag;
  if (!known && siphead::AddressTag(m.Head().Value(siphead::kTo), &toTag) &&
      !t.IsFirstLegSide(toTag)) {
    if (ToUriUser(m, nullptr, sender, fromIp, fromPort)) return true;
    RefuseRequest(m, "other side ", "WARNING, server request with callid ", sender,
                  " not delivered: it is not for the dialog's client, and its request-URI "
                  "names no user of the balancer");
    return false;
  }
  // What is left goes to the dialog's client, but never back to the client it came from: a
  // reset took the record of the leg, and the server sends the caller's own request on toward
  // a callee whose contact names no client of ours (behind NAT, or beyond the ports kept of
  // its IP). It goes where the request-URI's user was last accepted, else nowhere.
  if (m.OfServer.Relayed && fromPort == t.ClientPort() && fromIp == t.ClientIp()) {
    if (ToUriUser(m, &t, sender, fromIp, fromPort)) return true;
    RefuseRequest(m, "back to its client ", "WARNING, server request with callid ", sender,
                  " not delivered: it would go back to the client it came from, and its "
                  "request-URI names no user of the balancer");
    return false;
  }
  // To the dialog's client, whose contact names no client of ours (behind NAT): its user may
  // have registered from a new binding since (after the NAT moved).
  if (!known && !hopByHop) {
    FollowUser(m, t, sender, true);
  }
  return true;
}

void ServerRequests::FollowUser(const MessageContext& m, HTransaction& t,
                                const StringEx& sender, bool first) {
  // The leg's phone behind NAT may have registered again from a new binding since the leg
  // was placed. Only the user's REGISTER says where the leg's device is: a dialog of the
  // user's may come from another device that shares the user.
  const StringEx& user = first ? t.UserName : t.OtherLeg()->User;
  StringEx ip;
  int port = 0;
  uint64_t serial = 0;
  if (user.IsEmpty() || !directory_.UserAddress(user.View(), &ip, &port, &serial) ||
      serial == 0) {
    return;
  }
  HTransaction::ClientMove why;
  why.by = first ? HTransaction::ClientMove::By::FirstUserAccepted
                 : HTransaction::ClientMove::By::UserAccepted;
  why.ip = ip.View();
  why.port = port;
  why.serial = serial;
  why.registerUser = user.View();
  StringEx oldIp;
  int oldPort = 0;
  if (t.MoveClient(why, &oldIp, &oldPort) == HTransaction::Moved::None) return;
  uint32_t skipped = 0;
  if (WhereLineDue("follows user ", m.Packet->ip, &skipped)) {
    log_.Line(kWhereLevel, kSiteServerRequest, "EVENT, server request with callid ",
              LoggedStr(m.CallId.View()), " from ", sender, " follows the client of its user ",
              LoggedStr(user.View()), " to ", AddressText(ip, port), ", not to ",
              AddressText(oldIp, oldPort), SourceLogLimiter::SkippedText(skipped));
  }
}
