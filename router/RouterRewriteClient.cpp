// Header rewriting of a server's message toward its client: the balancer's own Route entry
// goes, its server-side Record-Route entry becomes the client-side one, its own Via values
// leave answers, and a request that a server starts gets the balancer's own Via on top.
// Router thread only, a step of ServerToClient.
#include <cstdint>
#include <string>
#include <string_view>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "foundation/LoggedText.h"
#include "foundation/SourceLogLimiter.h"
#include "router/ClientDirectory.h"
#include "router/Router.h"
#include "router/SipHead.h"
#include "router/SipText.h"

namespace {

constexpr int kSiteOther = 2001;
constexpr int kSiteNoViaLeft = 2002;

// Lines about answers left without a Via: one per source address per minute.
SourceLogLimiter NoViaLines;
// Lines about answers sent to their request's source instead of where its Via points: a
// client repeats them with every request, so one per client address per minute.
SourceLogLimiter AnswerSourceLines;

constexpr int kMaxPort = 65535;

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

// Whether an answer's CSeq names a request whose acceptance places its user: a REGISTER, or a
// request that makes a dialog (INVITE, SUBSCRIBE, REFER).
bool AcceptsUser(std::string_view answer) {
  std::string_view cseq = siphead::Value(answer, siphead::kCSeq);
  size_t p = 0;
  while (p < cseq.size() && (IsDigit(cseq[p]) || cseq[p] == ' ' || cseq[p] == '\t')) ++p;
  cseq.remove_prefix(p);
  for (const std::string_view method : {"REGISTER", "INVITE", "SUBSCRIBE", "REFER"}) {
    if (cseq.substr(0, method.size()) == method &&
        (cseq.size() == method.size() || cseq[method.size()] == ' ')) {
      return true;
    }
  }
  return false;
}

// The client request (HTransaction::NoteRequest) that a server's answer answers: by the branch
// tail of the balancer's own Via toward the server on top (towardServer), else of the client's
// Via on top. Null when the transaction has none of that tail.
const HTransaction::Request* RequestAnswered(const MessageContext& m,
                                             const siptext::OwnAddress& towardServer) {
  const HTransaction* t = m.CurTransaction;
  if (t == nullptr || t->Requests.empty()) return nullptr;
  std::string_view top;
  if (!siphead::TopVia(m.Packet->text.View(), &top)) return nullptr;
  StringEx tail;
  const siptext::OwnAddress own[] = {towardServer};
  if (siptext::OwnViaIndex(top, own) == 0) {
    if (!siptext::OwnBranchTail(top, kOwnServerBranch, &tail)) return nullptr;
  } else {
    tail = siptext::BranchTail(top);
  }
  return t->FindRequest(tail);
}

}  // namespace

void Router::LogNoViaLeft(MessageContext& m) {
  if (m.Packet == nullptr) return;
  Cmn().Errors.fetch_add(1, std::memory_order_relaxed);
  if (Cfg().loglevel >= 3 && NoViaLines.Allow(m.Packet->ip.View(), GetTick())) {
    log_.Line(3, kSiteNoViaLeft, "WARNING, answer from ", m.Packet->ip, ":", m.Packet->port,
              " dropped: no Via left after the balancer's own");
  }
}

bool Router::RewriteToClient(MessageContext& m) {
  Server* server = m.CurServer;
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
  const StringEx ownToServer = serverIp + ":" + IntToStringEx(serverPort);
  const StringEx ownDefault = defaultIp + ":" + IntToStringEx(defaultPort);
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

  // Record-Route: the server-side entry becomes the client-side one. Never while alg_kelo is
  // undecided; nothing without both texts.
  const StringEx serverRrUri = server->OwnRecordRouteUri.Get();
  const StringEx clientRrUri = cfg.OwnRecordRouteUri.Get();
  if ((insertRr > 0 || (insertRr < 0 && kelo == 0)) && !serverRrUri.IsEmpty() &&
      !clientRrUri.IsEmpty()) {
    const StringEx clientRrLine = cfg.OwnRecordRouteLine.Get();
    if (insertRr > 1 &&
        (type == ::MessageType::INVITE ||
         (type == ::MessageType::REQUEST && siptext::IsSubscribeOrRefer(text.View())))) {
      // A request that makes a dialog.
      siptext::RecordRouteRequest(text, clientRrUri.View(), serverRrUri.View(),
                                  clientRrLine.View());
    } else if (answer) {
      // Only our entry of the hop this answer returns through; the passes before this one
      // put theirs below it, and each of them left its Via below ours.
      siptext::SwapHopRecordRoute(text, serverRrUri.View(), clientRrUri.View(), own);
    }
  }

  // Via.
  const StringEx ownViaCrlf = server->OwnViaLineCrlf.Get();
  const bool viaRule = (insertVia > 0 || (insertVia < 0 && kelo < 1)) && !ownViaCrlf.IsEmpty();

  if (answer) {
    // The client request this answers, read before the balancer's own Via goes.
    const HTransaction::Request* asked = RequestAnswered(m, own[0]);
    if (viaRule) {
      // Only the top Via is ours to take: in a dialog that passed the balancer twice, a
      // deeper one belongs to the other leg.
      const int removed = siptext::RemoveTopOwnVia(text, own);
      // Our Via was the only one: the answer has nowhere to go.
      if (removed >= 0 && !siphead::TopVia(text.View(), nullptr)) {
        LogNoViaLeft(m);
        return false;
      }
      if (asked == nullptr) {
        // No record of the request (a reset, a clean-up): the Via below ours toward the
        // server is the one of the client that sent it, with the source the balancer wrote.
        if (removed == 0) TargetAnswerByVia(m, 0);
        if (insertVia > 1) TargetAnswerByReceived(m);
      }
    }
    if (asked != nullptr) TargetAnswerByRequest(m, *asked);
    return true;
  }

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

void Router::TargetAnswerByRequest(MessageContext& m, const HTransaction::Request& r) {
  // A server's 2xx accepts the user records that the request named at its source.
  if (m.MessageType == ::MessageType::OK && AcceptsUser(m.Packet->text.View())) {
    ConfirmUsers(m, r);
  }
  // qen-dst keeps winning: a server that names the client has the request's source.
  if (siphead::Has(m.Packet->text.View(), siphead::kQenDst)) return;
  if (r.Ip == m.DstAddress && r.Port == m.DstPort) return;
  uint32_t skipped = 0;
  if (Cfg().loglevel >= 5 && AnswerSourceLines.Allow(r.Ip.View(), GetTick(), &skipped)) {
    log_.Line(5, kSiteOther, "EVENT, answer with callid ", LoggedStr(m.CallId.View()),
              " goes to the source of its request ", r.Ip, ":", r.Port, ", not to ",
              LoggedStr(m.DstAddress.View()), ":", m.DstPort,
              SourceLogLimiter::SkippedText(skipped));
  }
  m.DstAddress = r.Ip;
  m.DstPort = r.Port;
}

void Router::TargetAnswerByReceived(MessageContext& m) {
  // The client's public address as the balancer wrote it into the client's Via.
  std::string_view top;
  if (!siphead::TopVia(m.Packet->text.View(), &top)) return;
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
      Common::IsPrivateIp(received) || !Common::IsAllowedClientIp(received) ||
      rportNumber <= 9 || rportNumber > kMaxPort) {
    return;
  }
  // Only an address the balancer wrote: the source of a client's request. Whatever else a
  // Via names (a hop's text that passed a server unchanged) does not steer the answer.
  const HTransaction* t = m.CurTransaction;
  const bool dialogClient =
      t != nullptr && t->ClientIp == received && t->ClientPort == rportNumber;
  if (!dialogClient && !Clients().FindAddress(receivedText, rportNumber)) return;
  log_.Line(5, kSiteOther, "EVENT, send target after via received");
  m.DstAddress = received;
  m.DstPort = rportNumber;
}
