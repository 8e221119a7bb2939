// Header rewriting toward an upstream server (router thread): the own qen-src and qen-node
// lines, the removal of the Route that names the balancer, the balancer's Record-Route toward
// the server, and the top Via (received/rport of the client's Via, the own Via with the
// client's branch tail).
#include <cstdint>
#include <string>
#include <string_view>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "router/Router.h"
#include "router/SipHead.h"
#include "router/SipText.h"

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

}  // namespace

bool Router::RewriteToServer(MessageContext& m) {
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
    node += IntToStringEx(Number.load(std::memory_order_relaxed));
    siptext::InsertAtTopVia(text, node.View());
  }

  // 2. The Route that names the balancer.
  if (insertRr >= -1 && request) {
    RemoveOwnRoute(text, cfg, server);
  }

  // 3. Record-Route.
  const StringEx serverUri = server->OwnRecordRouteUri.Get();
  if ((insertRr > 0 || (insertRr < 0 && kelo == 0)) && !serverUri.IsEmpty()) {
    const StringEx serverLine = server->OwnRecordRouteLine.Get();
    const StringEx ownUri = cfg.OwnRecordRouteUri.Get();
    const bool dialogRequest =
        m.MessageType == ::MessageType::INVITE ||
        (m.MessageType == ::MessageType::REQUEST && siptext::IsSubscribeOrRefer(text.View()));
    if (dialogRequest) {
      siptext::RecordRouteRequest(text, serverUri.View(), ownUri.View(), serverLine.View());
    } else if (response && !ownUri.IsEmpty()) {
      // Only our entry of the hop this answer returns through; the passes before this one
      // put theirs below it, and each of them left its Via below ours.
      siptext::SwapHopRecordRoute(text, ownUri.View(), serverUri.View(), own);
    }
  }

  // 4. Via.
  const StringEx ownVia = server->OwnViaHeader.Get();
  if ((insertVia > 0 || (insertVia < 0 && kelo < 1)) && !ownVia.IsEmpty()) {
    if (request) {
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
    } else if (insertVia > 1) {
      // Only the top Via is ours to take: in a dialog that passed the balancer twice, a
      // deeper one belongs to the other leg.
      if (siptext::RemoveTopOwnVia(text, own) >= 0 && response &&
          !siphead::TopVia(text.View(), nullptr)) {
        // Our Via was the only one: the answer has nowhere to go.
        LogNoViaLeft(m);
        return false;
      }
    }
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
