// Intake of one datagram on the router thread: the side (client or server), the client
// filters (block_ip, the dynamic firewall list, suspicious user agents, block_str), the
// [stringrewrite] rules, the classification and the hand-off to the routing of its side.
#include "router/RouterIntake.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "foundation/LoggedText.h"
#include "foundation/SourceLogLimiter.h"
#include "foundation/ThreadOwner.h"
#include "router/ClientFirewall.h"
#include "router/ClientRouting.h"
#include "router/FirewallTable.h"
#include "router/HeaderRewrite.h"
#include "router/MessageContext.h"
#include "router/RouterSteps.h"
#include "router/ServerRouting.h"
#include "router/SipHead.h"
#include "router/SipText.h"
#include "udp/LSocket.h"
#include "udp/Packet.h"

std::atomic<bool> BlockIpDropSeen{false};
std::atomic<bool> FirewallDropSeen{false};
std::atomic<bool> AgentDropSeen{false};
std::atomic<int> RouteFailCount{0};

namespace {

// Catch sites of this file's exception lines (RouterLog::Exception).
constexpr CatchSite kCatchIntake{116, 899};

// Object-part codes of the log sites of this file.
constexpr int kSiteRecv = 14555;
constexpr int kSiteNotServerSocket = 7401;
constexpr int kSiteNotMainSocket = 7402;
constexpr int kSiteDrop = 17000;
constexpr int kSiteBlockIpFirst = 17303;
constexpr int kSiteBlockIp = 17003;
constexpr int kSiteFirewallFirst = 17202;
constexpr int kSiteFirewall = 17002;
constexpr int kSiteAgentFirst = 17101;
constexpr int kSiteRouteFails = 54551;
constexpr int kSiteOwnVia = 17404;
constexpr int kSiteTooManyHops = 17483;
constexpr int kSiteForeignRequest = 17405;
constexpr int kSiteNoStatus = 17406;

// Lines about requests that ran out of hops: one per source address per minute.
SourceLogLimiter TooManyHopsLines;
// Lines about requests to a server socket from other addresses: one per source per minute.
SourceLogLimiter ForeignServerSocketLines;
// Other lines a source can repeat with every datagram: one per kind, source and minute, with
// the count of those not written.
SourceLogLimiter SourceLines;

// Whether the line `kind` about ip is due; *skipped: the lines held back since the last one.
bool SourceLineDue(int level, int kind, const StringEx& ip, uint32_t* skipped) {
  return LogOn(level) &&
         SourceLines.Allow(std::to_string(kind) + " " + std::string(ip.View()), GetTick(), skipped);
}

// The first drop of a kind in the process is logged at level 1, every later one at level 8.
// Returns the level to log this drop at.
int FirstDropLevel(std::atomic<bool>& seen) { return seen.exchange(true) ? 8 : 1; }

bool IsResponseText(const StringEx& text) {
  return text.Length() >= 8 && std::memcmp(text.c_str(), "SIP/2.0 ", 8) == 0;
}

// The start line is a SIP request line ("<method> <uri> SIP/2.0").
bool HasRequestLine(const StringEx& text) {
  const std::string_view v = text.View();
  const size_t end = v.find("\r\n");
  if (end == std::string_view::npos) return false;
  const std::string_view line = v.substr(0, end);
  return line.size() > 8 && line.substr(line.size() - 8) == " SIP/2.0";
}

// The server toward which the balancer wrote the Via value `top` ("SIP/2.0/UDP <ip>:<port>"
// with a branch of the balancer's server side); null when the value is not such a Via.
Server* ServerOfOwnVia(const Config& cfg, std::string_view top) {
  siphead::Via via;
  std::string_view branch;
  if (!siphead::ParseVia(top, &via) || via.port < 1 || !siphead::EqualsI(via.protocol, "SIP") ||
      via.version != "2.0" || !siphead::EqualsI(via.transport, "UDP") ||
      !siphead::ParamValue(via.params, "branch", &branch) ||
      !branch.starts_with(HeaderRewrite::kOwnServerBranch)) {
    return nullptr;
  }
  for (int i = 0;; ++i) {
    Server* s = cfg.ServerAt(i);
    if (s == nullptr) return nullptr;
    if (cfg.LocalPortFor(s) == via.port && cfg.LocalIpFor(s) == via.host) return s;
  }
}

bool HeadHasZeroByte(const StringEx& text) {
  // The first zero byte, if any, is in the head when no CRLF CRLF stands before it: most
  // datagrams have none, and the head end is looked for only when one has.
  const std::string_view v = text.View();
  const size_t zero = v.find('\0');
  return zero != std::string_view::npos &&
         v.substr(0, zero).find("\r\n\r\n") == std::string_view::npos;
}

}  // namespace

RouterIntake::RouterIntake(RouterLog log, const ThreadOwner& owner, std::atomic<int>& step,
                           const FirewallTable& firewallList, ClientFirewall& firewall,
                           HeaderRewrite& rewrite, ClientRouting& clientRouting,
                           ServerRouting& serverRouting)
    : log_(log),
      owner_(owner),
      step_(step),
      firewallList_(firewallList),
      firewall_(firewall),
      rewrite_(rewrite),
      clientRouting_(clientRouting),
      serverRouting_(serverRouting) {
#ifdef QEN_TEST_BUILD
  lastMessage_ = std::make_unique<MessageContext>();
#endif
}

RouterIntake::~RouterIntake() = default;

void RouterIntake::ProcessPacket(::Packet* packet) {
  owner_.AssertOwned("Router::ProcessPacket");
  int op = 0;
  try {
    if (StopRequested.load() || packet == nullptr) return;
    MessageContext m(*packet);
#ifdef QEN_TEST_BUILD
    struct KeepLast {
      RouterIntake& r;
      const MessageContext& m;
      ~KeepLast() { *r.lastMessage_ = m; }
    } keepLast{*this, m};
#endif
    op = 1;
    LogReceived(m);
    // Whatever stands before the start line (empty lines, own lines) goes first, for both
    // sides: the classification, the head end and every header search below start there.
    rewrite_.DropLeadingLines(m);

    op = 2;
    bool requestOnServerSocket = false;
    if (!DecideSide(m, &requestOnServerSocket)) return;
    op = 3;
    if (!PassesShape(m, requestOnServerSocket)) return;
    if (!m.FromServer) {
      routerstep::MarkBoth(step_, op, routerstep::kIntakeClientFilters);
      if (!PassesBlockIp(m)) return;
      op = 5;
      if (!PassesFirewallList(m)) return;
    }
    op = 6;
    ApplyRewriteRules(m);
    if (!m.FromServer) {
      op = 7;
      if (!PassesUserAgent(m)) return;
      op = 8;
      if (!PassesBlockStr(m)) return;
      rewrite_.StripForgedOwnLines(m);
    }

    routerstep::MarkBoth(step_, op, routerstep::kIntakeClassify);
    ClassifyMessage(m);
    if (!PassesStatus(m)) return;
    if (!HasHopsLeft(m)) return;

    routerstep::MarkBoth(step_, op, routerstep::kIntakeRoute);
    bool routed;
    if (m.FromServer) {
      MarkStep(routerstep::kRouteServerSide);
      routed = serverRouting_.ServerToClient(m);
    } else {
      MarkStep(routerstep::kRouteClientSide);
      routed = clientRouting_.ClientToServer(m);
    }
    routerstep::MarkBoth(step_, op, routerstep::kIntakeRouted);
    CountRouteResult(m, routed);
  } catch (const std::exception& e) {
    log_.Exception(kCatchIntake, op, &e);
  } catch (...) {
    log_.Exception(kCatchIntake, op, nullptr);
  }
}

void RouterIntake::LogReceived(const MessageContext& m) const {
  const ::Packet& packet = *m.Packet;
  log_.Line(7, kSiteRecv, "EVENT, recv from ", packet.ip, ":", packet.port, " (",
            packet.text.Length(), " bytes):\r\n", packet.text);
}

bool RouterIntake::DecideSide(MessageContext& m, bool* requestOnServerSocket) {
  Config& cfg = Cfg();
  const ::Packet& packet = *m.Packet;
  const StringEx& ip = packet.ip;
  MarkStep(routerstep::kSide);
  if (packet.sideHint >= 1) {
    // A server-side hint counts only for a configured server's address (any port); anything
    // else that claims to be a server is a client.
    m.FromServer = cfg.IsServerIp(ip);
  } else if (packet.sideHint == 0) {
    m.FromServer = false;
  } else if (cfg.checkfullserveraddr > 0) {
    MarkStep(routerstep::kSideByAddress);
    m.FromServer = Common::IsServerAddress(LogText(ip, ":", packet.port));
  } else {
    MarkStep(routerstep::kSideByKey);
    m.FromServer = Common::IsServerKey(ip);
  }

  // A request on a server's socket is never sent on to a server: from a configured
  // server's IP on another port than the configured one (a separate outbound port) it is
  // that server's; from anyone else it is dropped (PassesShape).
  *requestOnServerSocket = !m.FromServer && packet.socket != nullptr &&
                           packet.socket->type == LSocketType::SRV && !IsResponseText(packet.text);
  if (*requestOnServerSocket && cfg.IsServerIp(ip)) m.FromServer = true;

  // A response topped by the balancer's own Via toward a server answers a request sent to
  // that server: it came from the server whatever port it left from, and goes toward the
  // client. Sent back to a server, it would only return to where it came from.
  m.OfServer.ViaServer = nullptr;
  if (IsResponseText(packet.text) &&
      (!m.FromServer || cfg.FindServer(ip, packet.port, true) == nullptr)) {
    std::string_view top;
    if (m.Head().TopVia(&top)) m.OfServer.ViaServer = ServerOfOwnVia(cfg, top);
    if (m.OfServer.ViaServer != nullptr && !m.FromServer) {
      if (!cfg.IsServerIp(ip)) {
        uint32_t skipped = 0;
        if (SourceLineDue(5, kSiteOwnVia, ip, &skipped)) {
          log_.Line(5, kSiteOwnVia, "WARNING, answer with the balancer's own server Via from ",
                    ip, ":", packet.port, " dropped: not a server address",
                    SourceLogLimiter::SkippedText(skipped));
        }
        return false;
      }
      m.FromServer = true;
    }
  }
  MarkStep(routerstep::kSideDecided);
  LogSocketMismatch(m);
  return true;
}

void RouterIntake::LogSocketMismatch(const MessageContext& m) const {
  const ::Packet& packet = *m.Packet;
  if (!LogOn(3) || packet.socket == nullptr) return;
  const StringEx& ip = packet.ip;
  const LSocketType type = packet.socket->type;
  uint32_t skipped = 0;
  if (m.FromServer && type != LSocketType::SRV &&
      SourceLineDue(3, kSiteNotServerSocket, ip, &skipped)) {
    log_.Line(3, kSiteNotServerSocket, "EVENT, packet socket is not server (",
              static_cast<int>(type), ") but address is server address ", ip, ":", packet.port,
              SourceLogLimiter::SkippedText(skipped));
  } else if (!m.FromServer && type != LSocketType::MAIN &&
             SourceLineDue(3, kSiteNotMainSocket, ip, &skipped)) {
    log_.Line(3, kSiteNotMainSocket, "EVENT, packet socket is not main ",
              static_cast<int>(type), " but address is not server address ", ip, ":",
              packet.port, SourceLogLimiter::SkippedText(skipped));
  }
}

bool RouterIntake::PassesShape(const MessageContext& m, bool requestOnServerSocket) const {
  const ::Packet& packet = *m.Packet;
  const StringEx& ip = packet.ip;
  if (packet.text.Length() < 15) {
    log_.Line(8, kSiteDrop, "EVENT, short packet received ", packet.text.Length());
    return false;
  }
  if (requestOnServerSocket && !m.FromServer) {
    if (LogOn(3) && ForeignServerSocketLines.Allow(ip.View(), GetTick())) {
      log_.Line(3, kSiteForeignRequest, "WARNING, request from ", ip, ":", packet.port,
                " to a server socket dropped: not a server address");
    }
    return false;
  }
  // A zero byte ends every header search, so the lines behind it would be neither cleaned
  // nor rewritten; a SIP head never carries one.
  if (HeadHasZeroByte(packet.text)) {
    log_.Line(8, kSiteDrop, "EVENT, packet with a zero byte in its head dropped from ", ip);
    return false;
  }
  // A start line has no continuation (RFC 3261 7.1, 7.2): a line right behind it that begins
  // with a blank would be read as a header line here and as a fold of the start line by other
  // readers, each seeing another head.
  const std::string_view text = packet.text.View();
  const size_t startLineEnd = text.find("\r\n");
  if (startLineEnd != std::string_view::npos && startLineEnd + 2 < text.size() &&
      (text[startLineEnd + 2] == ' ' || text[startLineEnd + 2] == '\t')) {
    log_.Line(8, kSiteDrop, "EVENT, packet with a folded start line dropped from ", ip);
    return false;
  }
  // Lines end at CRLF (RFC 3261 7). A bare CR or LF in a client's head is read as a line end
  // by some servers and not by the balancer: a Via or own line hidden behind one would be
  // seen only by them (a Via above the balancer's, answered at the client's choice).
  if (!m.FromServer && siphead::HasBareLineBreak(packet.text.View())) {
    log_.Line(8, kSiteDrop, "EVENT, packet with a bare CR or LF in its head dropped from ", ip);
    return false;
  }
  return true;
}

bool RouterIntake::PassesBlockIp(const MessageContext& m) {
  const StringEx& ip = m.Packet->ip;
  MarkStep(routerstep::kBlockIp);
  if (ConfigList::Snapshot list = Cfg().BlockIpList.Get(); list && !list->IsEmpty()) {
    MarkStep(routerstep::kBlockIpList);
    int index = -1;
    const bool listed = list->Find(ip, index);
    MarkStep(routerstep::kBlockIpLooked);
    if (listed) {
      MarkStep(routerstep::kBlockIpListed);
      Cmn().Blocks.fetch_add(1, std::memory_order_relaxed);
      const int level = FirstDropLevel(BlockIpDropSeen);
      log_.Line(level, level == 1 ? kSiteBlockIpFirst : kSiteBlockIp,
                "EVENT, packet blocked from ", ip, " because block_ip config");
      return false;
    }
  }
  return true;
}

bool RouterIntake::PassesFirewallList(const MessageContext& m) {
  const StringEx& ip = m.Packet->ip;
  MarkStep(routerstep::kFirewallList);
  if (Cfg().fw_enable > 0 && !firewallList_.IsEmpty()) {
    MarkStep(routerstep::kFirewallLookup);
    int index = -1;
    const bool blocked = firewall_.Blocks(ip, &index);
    MarkStep(routerstep::kFirewallLooked);
    if (index >= 0) MarkStep(routerstep::kFirewallFound);
    if (blocked) {
      MarkStep(routerstep::kFirewallBlocked);
      const int level = FirstDropLevel(FirewallDropSeen);
      log_.Line(level, level == 1 ? kSiteFirewallFirst : kSiteFirewall,
                level == 1 ? "WARNING" : "EVENT", ", packet blocked from ", ip,
                " because dynamic firewall");
      Cmn().Blocks.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  }
  return true;
}

void RouterIntake::ApplyRewriteRules(MessageContext& m) {
  MarkStep(routerstep::kRewriteRules);
  rewrite_.ApplyRewriteRules(m, step_, routerstep::kRewriteRule);
}

bool RouterIntake::PassesUserAgent(const MessageContext& m) {
  const StringEx& ip = m.Packet->ip;
  MarkStep(routerstep::kUserAgent);
  if (Cfg().fw_enable > 1) {
    MarkStep(routerstep::kUserAgentRead);
    StringEx agent(m.Head().Value(siphead::kUserAgent));
    if (agent.IsEmpty()) agent = m.Head().Value(siphead::kServer);
    if (!agent.IsEmpty() &&
        (agent.Pos("scan") > 0 || agent.Pos("stress") > 0 || agent.Pos("hack") > 0)) {
      MarkStep(routerstep::kUserAgentBlocked);
      const int level = FirstDropLevel(AgentDropSeen);
      log_.Line(level, level == 1 ? kSiteAgentFirst : kSiteDrop,
                level == 1 ? "WARNING" : "EVENT", ", packet blocked from ", ip,
                " because suscpicious user agent: ", LoggedStr(agent.View()));
      Cmn().Blocks.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  }
  return true;
}

bool RouterIntake::PassesBlockStr(const MessageContext& m) {
  const StringEx& text = m.Packet->text;
  const StringEx& ip = m.Packet->ip;
  if (ConfigList::Snapshot words = Cfg().BlockStrList.Get(); words && !words->IsEmpty()) {
    MarkStep(routerstep::kBlockStr);
    for (int i = 0; i < words->Count(); ++i) {
      const StringEx& word = words->Strings(i);
      if (word.IsEmpty() || text.Pos(word) == 0) continue;
      MarkStep(routerstep::kBlockStrFound);
      log_.Line(8, kSiteDrop, "EVENT, packet blocked from ", ip, " because block_str config: ",
                word);
      Cmn().Blocks.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  }
  return true;
}

bool RouterIntake::PassesStatus(const MessageContext& m) const {
  // A response whose status is not three digits 100..699 answers nothing: no peer may take
  // it for an answer.
  const ::Packet& packet = *m.Packet;
  const std::string_view text = packet.text.View();
  if (m.MessageType != ::MessageType::UNKNOWN || text.size() < 13 || text.substr(0, 4) != "SIP/" ||
      text[7] != ' ') {
    return true;
  }
  uint32_t skipped = 0;
  if (SourceLineDue(3, kSiteNoStatus, packet.ip, &skipped)) {
    log_.Line(3, kSiteNoStatus, "WARNING, response with status ",
              LoggedStr(text.substr(8, 3)), " from ", packet.ip, ":", packet.port,
              " dropped: not an answer", SourceLogLimiter::SkippedText(skipped));
  }
  return false;
}

bool RouterIntake::HasHopsLeft(MessageContext& m) {
  // Loop protection: every forwarded request loses one hop; one that has none left is
  // answered here (an ACK gets no answer) and goes no further.
  ::Packet& packet = *m.Packet;
  if (!IsRequestType(m.MessageType) || !HasRequestLine(packet.text) || rewrite_.StepHopCount(m)) {
    return true;
  }
  const bool ack = m.MessageType == ::MessageType::ANSWER;
  if (!ack && packet.socket != nullptr) {
    packet.socket->SendTo(packet.ip, packet.port,
                          siptext::Reply(packet.text.View(), 483, "Too Many Hops"));
  }
  if (LogOn(3) && TooManyHopsLines.Allow(packet.ip.View(), GetTick())) {
    log_.Line(3, kSiteTooManyHops, "WARNING, request with Max-Forwards 0 from ", packet.ip, ":",
              packet.port, ack ? " dropped" : " answered 483 Too Many Hops");
  }
  return false;
}

void RouterIntake::CountRouteResult(const MessageContext& m, bool routed) {
  if (!LogOn(3)) return;
  if (routed) {
    if (RouteFailCount.load(std::memory_order_relaxed) > 100) RouteFailCount = 0;
    return;
  }
  MarkStep(routerstep::kRouteFailed);
  if (RouteFailCount.fetch_add(1, std::memory_order_relaxed) + 1 > 3000) {
    RouteFailCount = 0;
    log_.Line(3, kSiteRouteFails, "WARNING, too many subsequent route request fails ",
              m.Packet->ip);
  }
}

void RouterIntake::ClassifyMessage(MessageContext& m) {
  m.MessageType = ::MessageType::UNKNOWN;
  if (!m.Packet) return;
  const StringEx& text = m.Packet->text;
  if (text.Length() < 13) return;
  const char* d = text.c_str();
  if (std::memcmp(d, "SIP/", 4) == 0 && d[7] == ' ') {
    // Three digits 100..699 (RFC 3261 7.2, 21); anything else makes no answer (PassesStatus).
    int status = 0;
    for (int i = 8; i < 11; ++i) {
      status = d[i] >= '0' && d[i] <= '9' ? status * 10 + (d[i] - '0') : -1000;
    }
    if (status < 100 || status > 699) {
      m.MessageType = ::MessageType::UNKNOWN;
    } else if (status < 200) {
      m.MessageType = ::MessageType::TRYING;
    } else if (status <= 299) {
      m.MessageType = ::MessageType::OK;
    } else if (status == 401 || status == 407) {
      m.MessageType = ::MessageType::AUTH;
    } else {
      m.MessageType = ::MessageType::DISCONNECT;
    }
  } else if (std::memcmp(d, "ACK", 3) == 0) {
    m.MessageType = ::MessageType::ANSWER;
  } else if (std::memcmp(d, "REG", 3) == 0) {
    m.MessageType = ::MessageType::REGISTER;
  } else if (std::memcmp(d, "INV", 3) == 0) {
    m.MessageType = ::MessageType::INVITE;
  } else if (std::memcmp(d, "BYE", 3) == 0) {
    m.MessageType = ::MessageType::BYE;
  } else if (std::memcmp(d, "CA", 2) == 0) {
    m.MessageType = d[2] == 'N' ? ::MessageType::CANCEL : ::MessageType::REQUEST;
  } else {
    m.MessageType = ::MessageType::REQUEST;
  }
  Cmn().MessageCounts[static_cast<size_t>(m.MessageType)].fetch_add(1, std::memory_order_relaxed);
}
