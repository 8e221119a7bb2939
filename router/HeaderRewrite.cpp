#include "router/HeaderRewrite.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "foundation/LoggedText.h"
#include "foundation/SourceLogLimiter.h"
#include "router/BranchSeal.h"
#include "router/ClientDirectory.h"
#include "router/MessageContext.h"
#include "router/SipHead.h"
#include "router/SipText.h"
#include "router/SipUri.h"
#include "udp/Packet.h"

namespace {
// Whether a Route value names the balancer as its Record-Route entries do: its URI's host is
// the balancer's address or the name (localdomain) it writes toward the clients or toward
// `server`, with that side's port (none: 5060). A whole host, not a part of the text.
bool NamesOwnEntry(std::string_view value, const Config& cfg, const Server* server) {
  std::string_view host;
  int port = 0;
  if (!sipuri::HostPort(value, &host, &port)) return false;
  for (const Server* side : {static_cast<const Server*>(nullptr), server}) {
    if (cfg.LocalPortFor(side) != port) continue;
    const StringEx ip = cfg.LocalIpFor(side);
    const StringEx name = cfg.LocalHostFor(side);
    if ((!ip.IsEmpty() && siphead::EqualsI(host, ip.View())) ||
        (!name.IsEmpty() && siphead::EqualsI(host, name.View()))) {
      return true;
    }
  }
  return false;
}

// Removes the first Route value when it names the balancer (RFC 3261 16.4): the whole first
// Route line when that value is its only one, else the value alone. An entry of ours further
// down the route set belongs to another pass through the balancer and stays.
void RemoveOwnRoute(const MessageContext& m, StringEx& text, const Config& cfg,
                    const Server* server) {
  siphead::Line line;
  if (!m.Head().Find(siphead::kRoute, &line)) return;
  auto namesUs = [&](std::string_view v) { return NamesOwnEntry(v, cfg, server); };
  int values = 0;
  bool ours = false;
  std::string rest;
  siphead::ForEachValue(line.value, [&](std::string_view part, size_t) {
    if (values++ == 0) {
      ours = namesUs(part);
      return ours;
    }
    if (part.empty()) return true;
    if (!rest.empty()) rest += ", ";
    rest += part;
    return true;
  });
  if (!ours) return;
  if (rest.empty()) {
    siptext::RemoveLine(text, line);
    return;
  }
  // The line keeps its name and the blanks behind the colon; its values are the others.
  const std::string_view v = text.View();
  const size_t valueFrom = static_cast<size_t>(line.value.data() - v.data());
  StringEx kept = text.SubString(1, static_cast<int>(valueFrom));
  kept += std::string_view(rest);
  kept += v.substr(line.end);
  siptext::NoteRewrite(text);
  text = std::move(kept);
}

constexpr int kSiteNoViaLeft = 2002;

// Lines about answers left without a Via: one per source address per minute.
SourceLogLimiter NoViaLines;

// Length of the body (after the first empty line); -1 when the text has no head end.
int BodyLength(const StringEx& text) {
  const int p = text.Pos("\r\n\r\n");
  if (p == 0) return -1;
  return text.Length() - (p + 3);
}

// Sets the Content-Length (or compact "l") value to the body's length, when the head has one.
void FixContentLength(StringEx& text) {
  const int body = BodyLength(text);
  if (body < 0) return;
  const std::string_view v = text.View();
  for (const siphead::Line& line : siphead::Lines(v, siphead::kContentLength)) {
    const size_t colon = v.find(':', line.start);
    StringEx fixed = text.SubString(1, static_cast<int>(colon) + 1);
    fixed += " ";
    fixed += IntToStringEx(body);
    fixed += v.substr(line.end);
    siptext::NoteRewrite(text);
    text = std::move(fixed);
    return;
  }
}

}  // namespace

template <class Edit>
auto HeaderRewrite::Apply(MessageContext& m, Edit edit) {
  const siptext::FollowEdits follow(m.Packet->text, m.HeadForEdits());
  return edit(m.Packet->text);
}

void HeaderRewrite::DropLeadingLines(MessageContext& m) {
  Apply(m, [](StringEx& text) { return siptext::SkipLeadingLines(text); });
}

void HeaderRewrite::ApplyRewriteRules(MessageContext& m, std::atomic<int>& step, int ruleStep) {
  ConfigList::Snapshot rules = Cfg().RewriteList.Get();
  if (!rules || rules->IsEmpty()) return;
  Apply(m, [&](StringEx& text) {
    const int bodyBefore = BodyLength(text);
    bool rewritten = false;
    for (int i = 0; i < rules->Count(); ++i) {
      const StringEx& from = rules->Strings(i);
      const StringEx* to = rules->ObjectAs<StringEx>(i);
      if (!to || from.IsEmpty() || text.Pos(from) == 0) continue;
      step.store(ruleStep, std::memory_order_relaxed);
      siptext::NoteRewrite(text);
      text = Common::StrRevriteSimple(text, from, *to);
      rewritten = true;
    }
    // A rule that changed the body's length leaves Content-Length telling the old one.
    if (rewritten && BodyLength(text) != bodyBefore) FixContentLength(text);
    return rewritten;
  });
}

void HeaderRewrite::StripForgedOwnLines(MessageContext& m) {
  Apply(m, [](StringEx& text) { return siptext::StripOwnLines(text); });
}

bool HeaderRewrite::StepHopCount(MessageContext& m) {
  return Apply(m, [](StringEx& text) { return siptext::StepMaxForwards(text); });
}

void HeaderRewrite::RemoveOwnLinesToClient(MessageContext& m) {
  Apply(m, [](StringEx& text) {
    siptext::SkipLeadingLines(text);
    return siptext::StripOwnLines(text);
  });
}

bool HeaderRewrite::OwnVia(std::string_view via, const Server* server) {
  const Config& cfg = Cfg();
  const StringEx ip = cfg.LocalIpFor(server);
  const siptext::OwnAddress own[] = {{ip.View(), cfg.LocalPortFor(server)}};
  return siptext::OwnViaIndex(via, own) >= 0;
}

bool HeaderRewrite::ReadOwnBranch(std::string_view via, std::string_view callId,
                                  OwnBranch* out) {
  StringEx rest;
  if (!siptext::OwnBranchTail(via, kOwnServerBranch, &rest)) return false;
  std::string_view tail;
  out->sealed = BranchSeal::Open(rest.View(), callId, &out->ip, &out->port, &tail);
  out->tail = out->sealed ? StringEx(tail) : std::move(rest);
  return true;
}

bool HeaderRewrite::OwnViaAny(std::string_view via, const Server* server) {
  return OwnVia(via, server) || OwnVia(via, nullptr);
}

bool HeaderRewrite::OwnViaOnTop(const MessageContext& m, const Server* server,
                                std::string_view* top) {
  std::string_view value;
  if (m.Packet == nullptr || !m.Head().TopVia(&value)) return false;
  if (top != nullptr) *top = value;
  return OwnVia(value, server);
}

HeaderRewrite::TopVia HeaderRewrite::ReadTopVia(const siphead::Head& head,
                                                const Server* server) {
  TopVia top;
  if (!head.TopVia(&top.value, &top.at, &top.line)) return top;
  top.ownTowardServer = OwnVia(top.value, server);
  top.ownGeneral = !top.ownTowardServer && server != nullptr && OwnVia(top.value, nullptr);
  return top;
}

bool HeaderRewrite::RemoveOwnTopVia(const MessageContext& m, StringEx& text, const TopVia& top) {
  // Our Via on top goes whatever the settings say now (they may have changed since the
  // request went out with it); only the top one is ours to take: in a dialog that passed the
  // balancer twice, a deeper one belongs to the other leg.
  if (!top.Own()) return true;
  siptext::RemoveViaValue(text, top.line, top.value, top.at);
  return m.Head().TopVia(nullptr);
}

bool HeaderRewrite::RewriteToServer(MessageContext& m) {
  if (!m.Packet || !m.CurServer) return true;
  return Apply(m, [&](StringEx& text) { return EditToServer(m, text); });
}

bool HeaderRewrite::EditToServer(MessageContext& m, StringEx& text) {
  ::Packet* packet = m.Packet;
  Server* server = m.CurServer;
  Config& cfg = Cfg();
  const int kelo = cfg.alg_kelo;
  const int insertRr = cfg.alg_insertrr;
  const int insertVia = cfg.alg_insertvia;
  const bool request = IsRequestType(m.MessageType);
  const bool response = IsAnswerType(m.MessageType);
  // The balancer's own Vias: toward this server and in general.
  const auto isOwnVia = [server](std::string_view v) { return OwnViaAny(v, server); };

  // 1. qen-node at the top Via (qen-src goes in front of the message last).
  if (kelo != 0) {
    StringEx node("qen-node: ");
    node += IntToStringEx(number_.load(std::memory_order_relaxed));
    siptext::InsertAtTopVia(text, node.View());
  }

  // 2. The Route that names the balancer.
  if (insertRr >= -1 && request) {
    RemoveOwnRoute(m, text, cfg, server);
  }

  // 3. Record-Route.
  const StringEx serverUri = server->OwnRecordRouteUri.Get();
  if (!serverUri.IsEmpty()) {
    const StringEx ownUri = cfg.OwnRecordRouteUri.Get();
    const bool dialogRequest =
        m.MessageType == ::MessageType::INVITE ||
        (m.MessageType == ::MessageType::REQUEST && siptext::IsSubscribeOrRefer(text.View()));
    if (dialogRequest && (insertRr > 0 || (insertRr < 0 && kelo == 0))) {
      const StringEx serverLine = server->OwnRecordRouteLine.Get();
      siptext::RecordRouteRequest(text, serverUri.View(), ownUri.View(), serverLine.View());
    } else if (response && !ownUri.IsEmpty()) {
      // Only our entry of the hop this answer returns through; the passes before this one
      // put theirs below it, and each of them left its Via below ours. Whether its request
      // got our entry is read from the answer: the settings may have changed since.
      siptext::SwapHopRecordRoute(text, ownUri.View(), serverUri.View(), isOwnVia, false);
    }
  }

  // 4. Via.
  const StringEx ownVia = server->OwnViaHeader.Get();
  if (request) {
    if ((insertVia > 0 || (insertVia < 0 && kelo < 1)) && !ownVia.IsEmpty()) {
      // received and rport values the client wrote itself would steer the answers (sent
      // there with alg_insertvia > 1) to any address: the client's top Via carries the real
      // source in every one, whatever their spelling.
      StringEx tail = siptext::FixTopVia(text, packet->ip.View(), packet->port);
      // Without a tail every request would carry the same branch, and a standard server
      // takes each later one for a retransmission of the first.
      if (tail.IsEmpty()) {
        tail = siptext::DerivedBranchTail(text, m.CallId, packet->ip, packet->port);
      }
      // The way back goes in front of the tail: a retransmission, the CANCEL and the ACK of a
      // failed INVITE come from the same source with the same tail and Call-ID, and carry the
      // request's branch.
      StringEx line(ownVia);
      BranchSeal::Append(line, packet->ip.View(), packet->port, tail.View(), m.CallId.View());
      line += tail;
      siptext::InsertAtTopVia(text, line.View());
    }
  } else if (!RemoveOwnTopVia(m, text, ReadTopVia(m.Head(), server)) && response) {
    // Our Via was the only one: the answer has nowhere to go.
    LogNoViaLeft(m);
    return false;
  }

  if (kelo != 0) {
    StringEx src("qen-src: ");
    src += packet->ip;
    src += ":";
    src += IntToStringEx(packet->port);
    src += "\r\n";
    siptext::NoteRewrite(text);
    text.Insert(src, 0);
  }
  return true;
}

bool HeaderRewrite::RewriteQuickToClient(MessageContext& m) {
  if (m.CurServer == nullptr || m.Packet == nullptr || !IsAnswerType(m.MessageType)) return true;
  return Apply(m, [&](StringEx& text) { return EditQuickToClient(m, text); });
}

bool HeaderRewrite::EditQuickToClient(MessageContext& m, StringEx& text) {
  Server* server = m.CurServer;
  const Config& cfg = Cfg();
  const StringEx serverRrUri = server->OwnRecordRouteUri.Get();
  const StringEx clientRrUri = cfg.OwnRecordRouteUri.Get();
  if (!serverRrUri.IsEmpty() && !clientRrUri.IsEmpty()) {
    siptext::SwapHopRecordRoute(
        text, serverRrUri.View(), clientRrUri.View(),
        [server](std::string_view v) { return OwnViaAny(v, server); }, false);
  }
  if (!RemoveOwnTopVia(m, text, ReadTopVia(m.Head(), server))) {
    LogNoViaLeft(m);
    return false;
  }
  return true;
}

void HeaderRewrite::LogNoViaLeft(MessageContext& m) {
  if (m.Packet == nullptr) return;
  Cmn().Errors.fetch_add(1, std::memory_order_relaxed);
  if (Cfg().loglevel >= 3 && NoViaLines.Allow(m.Packet->ip.View(), GetTick())) {
    log_.Line(3, kSiteNoViaLeft, "WARNING, answer from ", m.Packet->ip, ":", m.Packet->port,
              " dropped: no Via left after the balancer's own");
  }
}

bool HeaderRewrite::RewriteAnswerToClient(MessageContext& m, const TopVia& top) {
  if (m.CurServer == nullptr || m.Packet == nullptr) return true;
  return Apply(m, [&](StringEx& text) { return EditAnswerToClient(m, text, top); });
}

bool HeaderRewrite::EditAnswerToClient(MessageContext& m, StringEx& text, const TopVia& top) {
  Server* server = m.CurServer;
  const Config& cfg = Cfg();
  // Via first, where the reading found it: our Via on top goes whatever the settings say
  // now.
  const bool viaLeft = RemoveOwnTopVia(m, text, top);
  // Record-Route: the server-side entry becomes the client-side one; nothing without both
  // texts. Only our entry of the hop this answer returns through; the passes before this one
  // put theirs below it, and each of them left its Via below ours. It is read from the answer:
  // the settings may have changed since its request went out with it.
  const StringEx serverRrUri = server->OwnRecordRouteUri.Get();
  const StringEx clientRrUri = cfg.OwnRecordRouteUri.Get();
  if (!serverRrUri.IsEmpty() && !clientRrUri.IsEmpty()) {
    siptext::SwapHopRecordRoute(
        text, serverRrUri.View(), clientRrUri.View(),
        [server](std::string_view v) { return OwnViaAny(v, server); },
        top.Own());
  }
  if (viaLeft) return true;
  // Our Via was the only one: the answer has nowhere to go.
  LogNoViaLeft(m);
  return false;
}

void HeaderRewrite::RewriteToClient(MessageContext& m) {
  if (m.CurServer == nullptr || m.Packet == nullptr) return;
  Apply(m, [&](StringEx& text) {
    EditToClient(m, text);
    return true;
  });
}

void HeaderRewrite::EditToClient(MessageContext& m, StringEx& text) {
  Server* server = m.CurServer;
  Config& cfg = Cfg();
  const ::MessageType type = m.MessageType;
  const bool request = IsRequestType(type);
  const int insertRr = cfg.alg_insertrr;
  const int insertVia = cfg.alg_insertvia;
  const int kelo = cfg.alg_kelo;

  // Route: the first Route line goes when it names the balancer.
  siphead::Line route;
  if (insertRr >= -1 && request && m.Head().Find(siphead::kRoute, &route)) {
    bool ours = false;
    siphead::ForEachValue(route.value, [&](std::string_view part, size_t) {
      ours = NamesOwnEntry(part, cfg, server);
      return !ours;
    });
    if (ours) siptext::RemoveLine(text, route);
  }

  // Record-Route: a server's request that makes a dialog gets ours with alg_insertrr above
  // 1, the client-side entry in place of the server-side one; nothing without both texts.
  const StringEx serverRrUri = server->OwnRecordRouteUri.Get();
  const StringEx clientRrUri = cfg.OwnRecordRouteUri.Get();
  if (!serverRrUri.IsEmpty() && !clientRrUri.IsEmpty() && insertRr > 1 &&
      (type == ::MessageType::INVITE ||
       (type == ::MessageType::REQUEST && siptext::IsSubscribeOrRefer(text.View())))) {
    const StringEx clientRrLine = cfg.OwnRecordRouteLine.Get();
    siptext::RecordRouteRequest(text, clientRrUri.View(), serverRrUri.View(), clientRrLine.View());
  }

  // Via.
  const StringEx ownViaCrlf = server->OwnViaLineCrlf.Get();
  const bool viaRule = (insertVia > 0 || (insertVia < 0 && kelo < 1)) && !ownViaCrlf.IsEmpty();
  if (!viaRule) return;
  if (!request || insertVia <= 1) return;

  // A request that the server starts: fix the server's Via and put the balancer's on top.
  StringEx tail = siptext::FixTopVia(text, m.Packet->ip.View(), m.Packet->port);
  if (tail.IsEmpty())
    tail = siptext::DerivedBranchTail(text, m.CallId, m.Packet->ip, m.Packet->port);
  StringEx line("Via: SIP/2.0/UDP ");
  line += cfg.LocalIpFor(nullptr);
  line += ":";
  line += IntToStringEx(cfg.LocalPortFor(nullptr));
  line += ";rport;branch=z9hG4bK-qenc";
  line += tail;
  siptext::InsertAtTopVia(text, line.View());
}
