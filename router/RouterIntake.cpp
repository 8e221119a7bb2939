// Intake of one datagram on the router thread: the side (client or server), the client
// filters (block_ip, the dynamic firewall list, suspicious user agents, block_str), the
// [stringrewrite] rules, the classification and the hand-off to the routing of its side.
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "foundation/SourceLogLimiter.h"
#include "router/Router.h"
#include "router/SipHead.h"
#include "router/SipText.h"
#include "udp/LSocket.h"

std::atomic<bool> BlockIpDropSeen{false};
std::atomic<bool> FirewallDropSeen{false};
std::atomic<bool> AgentDropSeen{false};
std::atomic<int> RouteFailCount{0};

namespace {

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

// Lines about requests that ran out of hops: one per source address per minute.
SourceLogLimiter TooManyHopsLines;
// Lines about requests to a server socket from other addresses: one per source per minute.
SourceLogLimiter ForeignServerSocketLines;
// Other lines a source can repeat with every datagram: one per kind, source and minute, with
// the count of those not written.
SourceLogLimiter SourceLines;

bool LogOn(int level) { return Cfg().loglevel >= level; }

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
      branch.substr(0, 12) != "z9hG4bK-qens") {
    return nullptr;
  }
  for (int i = 0;; ++i) {
    Server* s = cfg.ServerAt(i);
    if (s == nullptr) return nullptr;
    if (cfg.LocalPortFor(s) == via.port && cfg.LocalIpFor(s) == via.host) return s;
  }
}

bool HeadHasZeroByte(const StringEx& text) {
  const std::string_view v = text.View();
  return v.substr(0, v.find("\r\n\r\n")).find('\0') != std::string_view::npos;
}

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
  for (const siphead::Line& line : siphead::Lines(v)) {
    if (!line.Is(siphead::kContentLength)) continue;
    const size_t colon = v.find(':', line.start);
    StringEx fixed = text.SubString(1, static_cast<int>(colon) + 1);
    fixed += " ";
    fixed += IntToStringEx(body);
    fixed += v.substr(line.end);
    text = std::move(fixed);
    return;
  }
}

}  // namespace

void Router::ProcessPacket(::Packet* packet) {
  int op = 0;
  // The context's packet is valid only during this call (the clean-up between batches spares
  // the context records only while a message is in hand).
  struct ClearPacket {
    Router& r;
    ~ClearPacket() { r.Packet = nullptr; }
  } clearPacket{*this};
  try {
    if (StopRequested.load()) return;
    Packet = packet;
    if (!packet) return;
    op = 1;
    Config& cfg = Cfg();
    const StringEx& ip = packet->ip;
    if (LogOn(7)) {
      StringEx line("EVENT, recv from ");
      line += ip;
      line += ":";
      line += IntToStringEx(packet->port);
      line += " (";
      line += IntToStringEx(packet->text.Length());
      line += " bytes):\r\n";
      line += packet->text;
      Log(7, line, kSiteRecv);
    }

    // Whatever stands before the start line (empty lines, own lines) goes first, for both
    // sides: the classification, the head end and every header search below start there.
    siptext::SkipLeadingLines(packet->text);

    op = 2;
    Step = 9;
    if (packet->sideHint >= 1) {
      // A server-side hint counts only for a configured server's address (any port); anything
      // else that claims to be a server is a client.
      FromServer = cfg.IsServerIp(ip) ? 1 : 0;
    } else if (packet->sideHint == 0) {
      FromServer = 0;
    } else if (cfg.checkfullserveraddr > 0) {
      Step = 10;
      StringEx& key = WorkText[0];
      key = ip;
      key += ":";
      key += IntToStringEx(packet->port);
      FromServer = Common::IsServerAddress(key) ? 1 : 0;
    } else {
      Step = 11;
      FromServer = Common::IsServerKey(ip) ? 1 : 0;
    }

    // A request on a server's socket is never sent on to a server: from a configured
    // server's IP on another port than the configured one (a separate outbound port) it is
    // that server's; from anyone else it is dropped below.
    const bool requestOnServerSocket = FromServer == 0 && packet->socket != nullptr &&
                                       packet->socket->type == LSocketType::SRV &&
                                       !IsResponseText(packet->text);
    if (requestOnServerSocket && cfg.IsServerIp(ip)) FromServer = 1;

    // A response topped by the balancer's own Via toward a server answers a request sent to
    // that server: it came from the server whatever port it left from, and goes toward the
    // client. Sent back to a server, it would only return to where it came from.
    ViaServer = nullptr;
    if (IsResponseText(packet->text) &&
        (FromServer == 0 || cfg.FindServer(ip, packet->port, true) == nullptr)) {
      std::string_view top;
      if (siphead::TopVia(packet->text.View(), &top)) ViaServer = ServerOfOwnVia(cfg, top);
      if (ViaServer != nullptr && FromServer == 0) {
        if (!cfg.IsServerIp(ip)) {
          uint32_t skipped = 0;
          if (SourceLineDue(5, kSiteOwnVia, ip, &skipped)) {
            Log(5,
                StringEx("WARNING, answer with the balancer's own server Via from ") + ip + ":" +
                    IntToStringEx(packet->port) + " dropped: not a server address" +
                    SourceLogLimiter::SkippedText(skipped),
                kSiteOwnVia);
          }
          return;
        }
        FromServer = 1;
      }
    }

    Step = 12;
    uint32_t skipped = 0;
    if (LogOn(3) && packet->socket) {
      const LSocketType type = packet->socket->type;
      if (FromServer == 1 && type != LSocketType::SRV &&
          SourceLineDue(3, kSiteNotServerSocket, ip, &skipped)) {
        StringEx line("EVENT, packet socket is not server (");
        line += IntToStringEx(static_cast<int>(type));
        line += ") but address is server address ";
        line += ip;
        line += ":";
        line += IntToStringEx(packet->port);
        line += SourceLogLimiter::SkippedText(skipped);
        Log(3, line, kSiteNotServerSocket);
      } else if (FromServer == 0 && type != LSocketType::MAIN &&
                 SourceLineDue(3, kSiteNotMainSocket, ip, &skipped)) {
        StringEx line("EVENT, packet socket is not main ");
        line += IntToStringEx(static_cast<int>(type));
        line += " but address is not server address ";
        line += ip;
        line += ":";
        line += IntToStringEx(packet->port);
        line += SourceLogLimiter::SkippedText(skipped);
        Log(3, line, kSiteNotMainSocket);
      }
    }

    op = 3;
    if (packet->text.Length() < 15) {
      if (LogOn(8)) {
        Log(8, StringEx("EVENT, short packet received ") + IntToStringEx(packet->text.Length()),
            kSiteDrop);
      }
      return;
    }
    if (requestOnServerSocket && FromServer == 0) {
      if (LogOn(3) && ForeignServerSocketLines.Allow(ip.View(), GetTick())) {
        Log(3,
            StringEx("WARNING, request from ") + ip + ":" + IntToStringEx(packet->port) +
                " to a server socket dropped: not a server address",
            kSiteForeignRequest);
      }
      return;
    }
    // A zero byte ends every header search, so the lines behind it would be neither cleaned
    // nor rewritten; a SIP head never carries one.
    if (HeadHasZeroByte(packet->text)) {
      if (LogOn(8)) {
        Log(8, StringEx("EVENT, packet with a zero byte in its head dropped from ") + packet->ip,
            kSiteDrop);
      }
      return;
    }
    // Lines end at CRLF (RFC 3261 7). A bare CR or LF in a client's head is read as a line end
    // by some servers and not by the balancer: a Via or own line hidden behind one would be
    // seen only by them (a Via above the balancer's, answered at the client's choice).
    if (FromServer == 0 && siphead::HasBareLineBreak(packet->text.View())) {
      if (LogOn(8)) {
        Log(8,
            StringEx("EVENT, packet with a bare CR or LF in its head dropped from ") + packet->ip,
            kSiteDrop);
      }
      return;
    }

    if (FromServer == 0) {
      Step = 13;
      op = 4;
      // block_ip
      Step = 14;
      FilterIndex = -1;
      if (ConfigList::Snapshot list = cfg.BlockIpList.Get(); list && !list->IsEmpty()) {
        Step = 15;
        int index = -1;
        FilterIndex = list->Find(ip, index) ? index : -1;
        Step = 16;
        if (FilterIndex >= 0) {
          Step = 17;
          Cmn().Blocks.fetch_add(1, std::memory_order_relaxed);
          const int level = FirstDropLevel(BlockIpDropSeen);
          if (LogOn(level)) {
            Log(level, StringEx("EVENT, packet blocked from ") + ip + " because block_ip config",
                level == 1 ? kSiteBlockIpFirst : kSiteBlockIp);
          }
          return;
        }
      }
      // The dynamic firewall list.
      op = 5;
      Step = 801;
      if (cfg.fw_enable > 0 && FirewallList && !FirewallList->IsEmpty()) {
        Step = 18;
        int index = -1;
        const bool blocked = FirewallBlocks(ip, &index);
        FilterIndex = index;
        Step = 19;
        if (index >= 0) Step = 20;
        if (blocked) {
          Step = 21;
          const int level = FirstDropLevel(FirewallDropSeen);
          if (LogOn(level)) {
            Log(level,
                StringEx(level == 1 ? "WARNING" : "EVENT") + ", packet blocked from " + ip +
                    " because dynamic firewall",
                level == 1 ? kSiteFirewallFirst : kSiteFirewall);
          }
          Cmn().Blocks.fetch_add(1, std::memory_order_relaxed);
          return;
        }
      }
    }

    // The rewrite rules, on every datagram.
    op = 6;
    Step = 22;
    if (ConfigList::Snapshot rules = cfg.RewriteList.Get(); rules && !rules->IsEmpty()) {
      const int bodyBefore = BodyLength(packet->text);
      bool rewritten = false;
      for (int i = 0; i < rules->Count(); ++i) {
        const StringEx& from = rules->Strings(i);
        StringEx* to = rules->ObjectAs<StringEx>(i);
        if (!to || from.IsEmpty() || packet->text.Pos(from) == 0) continue;
        RewriteTo = to;
        Step = 23;
        packet->text = Common::StrRevriteSimple(packet->text, from, *to);
        rewritten = true;
      }
      RewriteTo = nullptr;
      // A rule that changed the body's length leaves Content-Length telling the old one.
      if (rewritten && BodyLength(packet->text) != bodyBefore) FixContentLength(packet->text);
    }

    if (FromServer == 0) {
      op = 7;
      Step = 24;
      if (cfg.fw_enable > 1) {
        Step = 25;
        AgentText = siphead::Value(packet->text.View(), siphead::kUserAgent);
        if (AgentText.IsEmpty()) AgentText = siphead::Value(packet->text.View(), siphead::kServer);
        if (!AgentText.IsEmpty() && (AgentText.Pos("scan") > 0 || AgentText.Pos("stress") > 0 ||
                                     AgentText.Pos("hack") > 0)) {
          Step = 26;
          const int level = FirstDropLevel(AgentDropSeen);
          if (LogOn(level)) {
            Log(level,
                StringEx(level == 1 ? "WARNING" : "EVENT") + ", packet blocked from " + ip +
                    " because suscpicious user agent: " + AgentText,
                level == 1 ? kSiteAgentFirst : kSiteDrop);
          }
          Cmn().Blocks.fetch_add(1, std::memory_order_relaxed);
          return;
        }
      }
      op = 8;
      if (ConfigList::Snapshot words = cfg.BlockStrList.Get(); words && !words->IsEmpty()) {
        Step = 27;
        for (int i = 0; i < words->Count(); ++i) {
          const StringEx& word = words->Strings(i);
          if (word.IsEmpty() || packet->text.Pos(word) == 0) continue;
          Step = 28;
          if (LogOn(8)) {
            Log(8,
                StringEx("EVENT, packet blocked from ") + ip + " because block_str config: " + word,
                kSiteDrop);
          }
          Cmn().Blocks.fetch_add(1, std::memory_order_relaxed);
          return;
        }
      }
      // Lines of the balancer's own names that a client wrote would reach a server as if the
      // balancer had written them (a forged client address, answer target or reset code).
      siptext::StripOwnLines(packet->text);
    }

    op = 9;
    Step = 29;
    UserName.Clear();
    UserName2.Clear();
    CalledUser.Clear();
    CurServer = nullptr;
    CurIp = nullptr;
    CurUser = nullptr;
    CurUser2 = nullptr;
    CurCalledUser = nullptr;
    IpLooked = 0;
    UserLooked = 0;
    User2Looked = 0;

    Step = 30;
    ClassifyMessage();
    DstPort = 0;

    // Loop protection: every forwarded request loses one hop; one that has none left is
    // answered here (an ACK gets no answer) and goes no further.
    if (IsRequestType(MessageType) && HasRequestLine(packet->text) &&
        !siptext::StepMaxForwards(packet->text)) {
      const bool ack = MessageType == ::MessageType::ANSWER;
      if (!ack && packet->socket != nullptr) {
        packet->socket->SendTo(ip, packet->port,
                               siptext::Reply(packet->text.View(), 483, "Too Many Hops"));
      }
      if (LogOn(3) && TooManyHopsLines.Allow(ip.View(), GetTick())) {
        Log(3,
            StringEx("WARNING, request with Max-Forwards 0 from ") + ip + ":" +
                IntToStringEx(packet->port) +
                (ack ? " dropped" : " answered 483 Too Many Hops"),
            kSiteTooManyHops);
      }
      return;
    }

    op = 10;
    Step = 34;
    bool routed;
    if (FromServer == 1) {
      Step = 35;
      routed = ServerToClient();
    } else {
      Step = 36;
      routed = ClientToServer();
    }
    Step = 37;

    op = 11;
    if (LogOn(3)) {
      if (routed) {
        if (RouteFailCount.load(std::memory_order_relaxed) > 100) RouteFailCount = 0;
      } else {
        Step = 38;
        if (RouteFailCount.fetch_add(1, std::memory_order_relaxed) + 1 > 3000) {
          RouteFailCount = 0;
          Log(3, StringEx("WARNING, too many subsequent route request fails ") + ip,
              kSiteRouteFails);
        }
      }
    }
  } catch (const std::exception& e) {
    LogException(116, 899, op, &e);
  } catch (...) {
    LogException(116, 899, op, nullptr);
  }
}

void Router::ClassifyMessage() {
  MessageType = ::MessageType::UNKNOWN;
  if (!Packet) return;
  const StringEx& text = Packet->text;
  if (text.Length() < 13) return;
  const char* d = text.c_str();
  if (std::memcmp(d, "SIP/", 4) == 0 && d[7] == ' ') {
    const int status = text.SubString(9, 3).ToInt(0);
    if (status < 200) {
      MessageType = ::MessageType::TRYING;
    } else if (status <= 299) {
      MessageType = ::MessageType::OK;
    } else if (status == 401 || status == 407) {
      MessageType = ::MessageType::AUTH;
    } else {
      MessageType = ::MessageType::DISCONNECT;
    }
  } else if (std::memcmp(d, "ACK", 3) == 0) {
    MessageType = ::MessageType::ANSWER;
  } else if (std::memcmp(d, "REG", 3) == 0) {
    MessageType = ::MessageType::REGISTER;
  } else if (std::memcmp(d, "INV", 3) == 0) {
    MessageType = ::MessageType::INVITE;
  } else if (std::memcmp(d, "BYE", 3) == 0) {
    MessageType = ::MessageType::BYE;
  } else if (std::memcmp(d, "CA", 2) == 0) {
    MessageType = d[2] == 'N' ? ::MessageType::CANCEL : ::MessageType::REQUEST;
  } else {
    MessageType = ::MessageType::REQUEST;
  }
  Cmn().MessageCounts[static_cast<size_t>(MessageType)].fetch_add(1, std::memory_order_relaxed);
}
