#include "router/HeaderRewrite.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "foundation/LoggedText.h"
#include "foundation/SourceLogLimiter.h"
#include "router/ClientDirectory.h"
#include "router/MessageContext.h"
#include "router/SipHead.h"
#include "router/SipText.h"
#include "udp/Packet.h"

namespace {
// "<ip>:<port>" of the balancer toward a server (null: in general); empty when no own address
// is known (a bare ":5060" would match any text).
StringEx OwnAddress(const Config& cfg, const Server* server) {
  StringEx ip = cfg.LocalIpFor(server);
  if (ip.IsEmpty()) return StringEx();
  ip += ":";
  ip += IntToStringEx(cfg.LocalPortFor(server));
  return ip;
}

// Removes the first Route value when it names the balancer (RFC 3261 16.4): the whole first
// Route line when that value is its only one, else the value alone. An entry of ours further
// down the route set belongs to another pass through the balancer and stays.
void RemoveOwnRoute(StringEx& text, const Config& cfg, const Server* server) {
  siphead::Line line;
  if (!siphead::Find(text.View(), siphead::kRoute, &line)) return;
  // The own addresses are built only for a request that has a Route.
  const StringEx own1 = OwnAddress(cfg, nullptr);
  const StringEx own2 = OwnAddress(cfg, server);
  auto namesUs = [&](std::string_view v) {
    return (!own1.IsEmpty() && v.find(own1.View()) != std::string_view::npos) ||
           (!own2.IsEmpty() && v.find(own2.View()) != std::string_view::npos);
  };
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
  text = std::move(kept);
}

constexpr int kSiteNoViaLeft = 2002;

// Lines about answers left without a Via: one per source address per minute.
SourceLogLimiter NoViaLines;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `address` ("ip:port") occurs in text as a whole address: the byte before it is not
// part of an IP and the byte after it is not a digit ("127.0.0.1:506" is not in
// "127.0.0.1:5060"). Exact case.
bool ContainsAddress(std::string_view text, std::string_view address) {
  if (address.empty()) return false;
  for (size_t at = text.find(address); at != std::string_view::npos;
       at = text.find(address, at + 1)) {
    const bool headOk = at == 0 || !(IsDigit(text[at - 1]) || text[at - 1] == '.');
    const size_t end = at + address.size();
    const bool tailOk = end >= text.size() || !IsDigit(text[end]);
    if (headOk && tailOk) return true;
  }
  return false;
}

// The branch prefix of the balancer's own Via toward a server; the client's branch tail
// follows it.
constexpr std::string_view kOwnServerBranch = "z9hG4bK-qens";

// The client request (HTransaction::NoteRequest) that a server's answer answers: by the branch
// tail of the balancer's own Via toward the server on top (topIsOwnTowardServer), else of the
// client's Via on top. Null when the transaction has none of that tail.
const HTransaction::Request* RequestAnswered(const MessageContext& m, std::string_view top,
                                             bool topIsOwnTowardServer) {
  const HTransaction* t = m.CurTransaction;
  if (t == nullptr || t->Requests.empty() || top.empty()) return nullptr;
  StringEx tail;
  if (topIsOwnTowardServer) {
    if (!siptext::OwnBranchTail(top, kOwnServerBranch, &tail)) return nullptr;
  } else {
    tail = siptext::BranchTail(top);
  }
  return t->FindRequest(tail.View());
}

}  // namespace

bool HeaderRewrite::RewriteToServer(MessageContext& m) {
  ::Packet* packet = m.Packet;
  Server* server = m.CurServer;
  if (!packet || !server) return true;
  Config& cfg = Cfg();
  StringEx& text = packet->text;
  const int kelo = cfg.alg_kelo;
  const int insertRr = cfg.alg_insertrr;
  const int insertVia = cfg.alg_insertvia;
  const bool request = IsRequestType(m.MessageType);
  const bool response = IsAnswerType(m.MessageType);

  // The balancer's own Via addresses: in general and toward this server. Only the steps of
  // a message that is not a request read them.
  StringEx general;
  StringEx toward;
  if (!request) {
    general = cfg.LocalIpFor(nullptr);
    toward = cfg.LocalIpFor(server);
  }
  const siptext::OwnAddress own[] = {{general.View(), cfg.LocalPortFor(nullptr)},
                                     {toward.View(), cfg.LocalPortFor(server)}};

  // 1. qen-node at the top Via (qen-src goes in front of the message last).
  if (kelo != 0) {
    StringEx node("qen-node: ");
    node += IntToStringEx(number_.load(std::memory_order_relaxed));
    siptext::InsertAtTopVia(text, node.View());
  }

  // 2. The Route that names the balancer.
  if (insertRr >= -1 && request) {
    RemoveOwnRoute(text, cfg, server);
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
      siptext::SwapHopRecordRoute(text, ownUri.View(), serverUri.View(), own);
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
      StringEx line(ownVia);
      line += tail;
      siptext::InsertAtTopVia(text, line.View());
    }
  } else if (siptext::RemoveTopOwnVia(text, own) >= 0 && response &&
             !siphead::TopVia(text.View(), nullptr)) {
    // Our Via on top goes whatever the settings say now (they may have changed since the
    // request went out with it); only the top one is ours to take: in a dialog that passed
    // the balancer twice, a deeper one belongs to the other leg. It was the only one: the
    // answer has nowhere to go.
    LogNoViaLeft(m);
    return false;
  }

  if (kelo != 0) {
    StringEx src("qen-src: ");
    src += packet->ip;
    src += ":";
    src += IntToStringEx(packet->port);
    src += "\r\n";
    text.Insert(src, 0);
  }
  return true;
}

bool HeaderRewrite::AnswerVia(MessageContext& m, std::span<const siptext::OwnAddress> own,
                              int insertVia, AnswerTargets* targets) {
  StringEx& text = m.Packet->text;
  // The top Via, and whether it is the balancer's own (toward the server: index 0).
  std::string_view top;
  size_t topAt = 0;
  siphead::Line topLine;
  const int topOwn =
      siphead::TopVia(text.View(), &top, &topAt, &topLine) ? siptext::OwnViaIndex(top, own) : -1;
  // The client request this answers, read before the balancer's own Via goes.
  const HTransaction::Request* asked = RequestAnswered(m, top, topOwn == 0);
  // Our Via on top goes whatever the settings say now: they may have changed since the
  // request went out with it. Only the top Via is ours to take: in a dialog that passed the
  // balancer twice, a deeper one belongs to the other leg.
  if (topOwn >= 0) siptext::RemoveViaValue(text, topLine, top, topAt);
  // Our Via was the only one: the answer has nowhere to go.
  if (topOwn >= 0 && !siphead::TopVia(text.View(), nullptr)) {
    LogNoViaLeft(m);
    return false;
  }
  if (asked == nullptr) {
    // No record of the request (a reset, a clean-up): the Via below ours toward the server
    // is the one of the client that sent it, with the source the balancer wrote.
    targets->byVia = topOwn == 0;
    targets->byReceived = insertVia > 1;
  }
  targets->request = asked;
  return true;
}

bool HeaderRewrite::RewriteQuickToClient(MessageContext& m) {
  Server* server = m.CurServer;
  if (server == nullptr || m.Packet == nullptr || !IsAnswerType(m.MessageType)) return true;
  const Config& cfg = Cfg();
  StringEx& text = m.Packet->text;
  const StringEx serverIp = cfg.LocalIpFor(server);
  const StringEx defaultIp = cfg.LocalIpFor(nullptr);
  const siptext::OwnAddress own[] = {{serverIp.View(), cfg.LocalPortFor(server)},
                                     {defaultIp.View(), cfg.LocalPortFor(nullptr)}};
  const StringEx serverRrUri = server->OwnRecordRouteUri.Get();
  const StringEx clientRrUri = cfg.OwnRecordRouteUri.Get();
  if (!serverRrUri.IsEmpty() && !clientRrUri.IsEmpty()) {
    siptext::SwapHopRecordRoute(text, serverRrUri.View(), clientRrUri.View(), own);
  }
  if (siptext::RemoveTopOwnVia(text, own) >= 0 && !siphead::TopVia(text.View(), nullptr)) {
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

bool HeaderRewrite::RewriteToClient(MessageContext& m, AnswerTargets* targets) {
  Server* server = m.CurServer;
  *targets = AnswerTargets{};
  if (server == nullptr || m.Packet == nullptr) return true;
  Config& cfg = Cfg();
  StringEx& text = m.Packet->text;
  const ::MessageType type = m.MessageType;
  const bool request = IsRequestType(type);
  const bool answer = IsAnswerType(type);
  const int insertRr = cfg.alg_insertrr;
  const int insertVia = cfg.alg_insertvia;
  const int kelo = cfg.alg_kelo;

  const StringEx serverIp = cfg.LocalIpFor(server);
  const int serverPort = cfg.LocalPortFor(server);
  const StringEx defaultIp = cfg.LocalIpFor(nullptr);
  const int defaultPort = cfg.LocalPortFor(nullptr);
  // "<ip>:<port>" of the balancer toward the server and in general: only a request reads
  // them (the Route that names the balancer, the own Via on top of a server's request).
  StringEx ownToServer;
  StringEx ownDefault;
  if (request) {
    ownToServer = serverIp + ":" + IntToStringEx(serverPort);
    ownDefault = defaultIp + ":" + IntToStringEx(defaultPort);
  }
  // The balancer's own Via addresses: toward the server (index 0) and in general.
  const siptext::OwnAddress own[] = {{serverIp.View(), serverPort},
                                     {defaultIp.View(), defaultPort}};

  // Route: the first Route line goes when it names the balancer.
  siphead::Line route;
  if (insertRr >= -1 && request && siphead::Find(text.View(), siphead::kRoute, &route) &&
      (ContainsAddress(route.value, ownToServer.View()) ||
       ContainsAddress(route.value, ownDefault.View()))) {
    siptext::RemoveLine(text, route);
  }

  // Record-Route: the server-side entry becomes the client-side one; nothing without both
  // texts. A server's request that makes a dialog gets ours with alg_insertrr above 1; an
  // answer's entry is read from the answer: the settings may have changed since its request
  // went out with it.
  const StringEx serverRrUri = server->OwnRecordRouteUri.Get();
  const StringEx clientRrUri = cfg.OwnRecordRouteUri.Get();
  if (!serverRrUri.IsEmpty() && !clientRrUri.IsEmpty()) {
    if (answer) {
      // Only our entry of the hop this answer returns through; the passes before this one
      // put theirs below it, and each of them left its Via below ours.
      siptext::SwapHopRecordRoute(text, serverRrUri.View(), clientRrUri.View(), own);
    } else if (insertRr > 1 &&
               (type == ::MessageType::INVITE ||
                (type == ::MessageType::REQUEST && siptext::IsSubscribeOrRefer(text.View())))) {
      // A request that makes a dialog.
      const StringEx clientRrLine = cfg.OwnRecordRouteLine.Get();
      siptext::RecordRouteRequest(text, clientRrUri.View(), serverRrUri.View(),
                                  clientRrLine.View());
    }
  }

  // Via. An answer loses our Via on top whatever the settings say now (AnswerVia).
  if (answer) return AnswerVia(m, own, insertVia, targets);

  const StringEx ownViaCrlf = server->OwnViaLineCrlf.Get();
  const bool viaRule = (insertVia > 0 || (insertVia < 0 && kelo < 1)) && !ownViaCrlf.IsEmpty();
  if (!viaRule) return true;
  if (!request || insertVia <= 1) return true;

  // A request that the server starts: fix the server's Via and put the balancer's on top.
  StringEx tail = siptext::FixTopVia(text, m.Packet->ip.View(), m.Packet->port);
  if (tail.IsEmpty())
    tail = siptext::DerivedBranchTail(text, m.CallId, m.Packet->ip, m.Packet->port);
  StringEx line("Via: SIP/2.0/UDP ");
  line += ownDefault;
  line += ";rport;branch=z9hG4bK-qenc";
  line += tail;
  siptext::InsertAtTopVia(text, line.View());
  return true;
}
