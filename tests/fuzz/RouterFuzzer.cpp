// Fuzz target: one router in-process, fed datagrams as clients and as upstream servers, with
// every datagram it sends captured and checked.
//
// Input: datagrams joined by "\xfe\xff". The first byte of each datagram is a control byte:
//   bits 0-2: the sender: 0..5 clients (127.0.0.2:5062, 127.0.0.3:5063, 127.0.0.4:5064,
//             127.0.0.2:5070, 127.0.0.1:40000 (a server's IP, no server's port),
//             127.0.0.5:5060), 6 and 7 the two upstream servers;
//   first datagram, bits 3-4: alg_kelo 0, 1, -1, 0; bits 5-6: alg_insertvia -1, 0, 1, 2;
//             bit 7: fw_enable 2 (else 0);
//   later datagrams, bits 3-7 (v): the clock moves on by v*v/2 seconds before the datagram.
//
// Around the fuzzed datagrams of an input of even length runs a victim dialog (an INVITE from
// 127.0.0.50 before them, the server's 200 OK after them): it must come through untouched
// whenever the input does not name it. (Its two datagrams are the same in every input: on
// every other input they leave the time to the fuzzed ones.)
//
// The readings of SIP text are checked against an independent parser, libosip2 (OsipOracle.h),
// never against a model of the router's own reading. For every input whose head both read
// alike (no zero byte, no bare CR or LF), the balancer's readers give what libosip2 gives:
// the Call-ID, the top Via (sent-by and parameters), the To tag, the request-URI's host and
// port.
//
// Invariants, for every datagram the router sends:
//  - it leaves the main socket (toward a client) or a server's own socket toward that
//    server's address, nothing else;
//  - a client's datagram causes only messages to servers, a server's only messages to
//    clients (time-out BYEs of the clean-up aside; an answer from a server's IP topped by the
//    balancer's Via toward that server is the server's, whatever port it left from);
//  - toward a server: the qen-src first line (with the sender's address) while alg_kelo is
//    not 0;
//  - as libosip2 reads what was sent (of an input it reads): no line of the balancer's own
//    names in the head (but one "qen-node: 1" toward a server while alg_kelo is not 0), the
//    same Call-ID; a request carries the balancer's Via on top, added once, and the Via below
//    it carries the sender's real address and port in every received and rport value; a
//    response loses the balancer's own top Via, whatever the switches say, and nothing else;
//    elsewhere the Vias stay as they were;
//  - a client's response reaches a server only topped by the balancer's Via while
//    alg_insertvia is above 1 (the balancer's Via is on every request it sends a client);
//  - no response with a status outside 100..699 is sent;
//  - a client's datagram under 15 bytes is never forwarded, nor a message without a Call-ID,
//    nor one from an address the firewall blocks, nor one with a bare CR or LF in its head;
//    no datagram with a zero byte in its head is forwarded.
//
// The router's sends are taken before its sockets (the LSocket capture seam), on the fuzzing
// thread, so an input costs no system call and no wait. Datagrams the socket would refuse
// (empty, longer than LSocket::kMaxDatagram) count as not sent.
//
// QEN_FUZZ_TRACE=1 prints every datagram in and out (for a replayed input).
//
// Safety: the target runs in a network namespace of its own (loopback only, every address
// local), so nothing can leave the process's namespace even past the capture; a raw socket
// sees every UDP datagram sent in it, and any datagram there is a failure. It refuses to run
// when it cannot make the namespace.
#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "config/Server.h"
#include "control/LMThread.h"
#include "FuzzInput.h"
#include "OsipOracle.h"
#include "foundation/Common.h"
#include "foundation/TStringListEx.h"
#include "platform/Clock.h"
#include "router/ClientDirectory.h"
#include "router/Router.h"
#include "router/SipHead.h"
#include "router/SipUri.h"
#include "support/NetNamespace.h"
#include "support/RouterFixture.h"
#include "support/RouterTestPeer.h"
#include "udp/LSocket.h"

// libosip2 leaks a multipart body part's Content-Type when the part carries two of them: the
// oracle's own leak, not the router's, and it must not end a run.
extern "C" const char* __lsan_default_suppressions() { return "leak:libosipparser2.so\n"; }

namespace {

using std::chrono::milliseconds;

constexpr const char* kVictimIp = "127.0.0.50";
constexpr int kVictimPort = 5099;

std::string Shown(std::string_view s, size_t limit = 600) {
  std::string out;
  for (size_t i = 0; i < s.size() && out.size() < limit; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') {
      out += "\\r\\n\n    ";
      ++i;
    } else if (c >= 32 && c < 127 && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// --- the network namespace and the capture ---

// "ip route add local 0.0.0.0/0 dev lo": every IPv4 address is this namespace's own, so a
// datagram to any address is delivered on loopback (and seen by the capture).
bool RouteEverythingLocal() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return false;
  struct {
    struct nlmsghdr nh;
    struct rtmsg rt;
    char attrs[64];
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(struct rtmsg));
  req.nh.nlmsg_type = RTM_NEWROUTE;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL | NLM_F_ACK;
  req.nh.nlmsg_seq = 1;
  req.rt.rtm_family = AF_INET;
  req.rt.rtm_dst_len = 0;
  req.rt.rtm_table = RT_TABLE_LOCAL;
  req.rt.rtm_protocol = RTPROT_BOOT;
  req.rt.rtm_scope = RT_SCOPE_HOST;
  req.rt.rtm_type = RTN_LOCAL;
  const int oif = static_cast<int>(::if_nametoindex("lo"));
  struct rtattr* rta =
      reinterpret_cast<struct rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.nh.nlmsg_len));
  rta->rta_type = RTA_OIF;
  rta->rta_len = RTA_LENGTH(sizeof(int));
  std::memcpy(RTA_DATA(rta), &oif, sizeof(int));
  req.nh.nlmsg_len = NLMSG_ALIGN(req.nh.nlmsg_len) + RTA_LENGTH(sizeof(int));
  struct sockaddr_nl kernel {};
  kernel.nl_family = AF_NETLINK;
  bool ok = ::sendto(fd, &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
                     sizeof kernel) == static_cast<ssize_t>(req.nh.nlmsg_len);
  char reply[512];
  ssize_t n = ok ? ::recv(fd, reply, sizeof reply, 0) : -1;
  ok = n >= static_cast<ssize_t>(NLMSG_LENGTH(sizeof(struct nlmsgerr)));
  if (ok) {
    auto* hdr = reinterpret_cast<struct nlmsghdr*>(reply);
    auto* err = reinterpret_cast<struct nlmsgerr*>(NLMSG_DATA(hdr));
    ok = hdr->nlmsg_type == NLMSG_ERROR && err->error == 0;
  }
  ::close(fd);
  return ok;
}

struct Datagram {
  std::string srcIp;
  int srcPort = 0;
  std::string dstIp;
  int dstPort = 0;
  std::string text;
};

int g_capture = -1;  // raw UDP socket of the namespace: sees whatever passes the capture

// Datagrams the router handed to its sockets since the last Collect. Filled by the send
// capture, which runs on the thread that sends (the fuzzing thread, unless something else
// sends: hence the lock).
std::mutex g_sentMutex;
std::vector<Datagram> g_sent;

void CaptureSend(const LSocket& socket, const StringEx& ip, int port, const char* data,
                 int length) {
  // What LSocket::SendNow refuses never leaves.
  if (length < 1 || length > LSocket::kMaxDatagram || ip.Length() < 4) return;
  Datagram d;
  d.srcIp = socket.bindIp.Length() >= 2 ? std::string(socket.bindIp.View()) : "0.0.0.0";
  d.srcPort = socket.port;
  d.dstIp = std::string(ip.View());
  d.dstPort = port;
  d.text.assign(data, static_cast<size_t>(length));
  std::lock_guard<std::mutex> lock(g_sentMutex);
  g_sent.push_back(std::move(d));
}

// A datagram on the wire: something was sent around the capture.
void CheckNothingEscaped() {
  char buf[2048];
  const ssize_t n = ::recv(g_capture, buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0) return;
  std::string shown;
  if (n >= static_cast<ssize_t>(sizeof(struct iphdr))) {
    const auto* ip = reinterpret_cast<const struct iphdr*>(buf);
    char a[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &ip->daddr, a, sizeof a);
    shown = a;
  }
  ReportFailure("RouterFuzzer: a datagram to %s was sent past the capture\n",
               shown.c_str());
  std::abort();
}

// --- the routing world ---

class World : public qentest::RouterFixture {
 public:
  World() {
    startReading = false;  // datagrams are injected; the receive loop has tests of its own
    // Fixed ports (the namespace is the target's own): an input that names one of the
    // balancer's addresses means the same in every process, so it replays alone.
    portBase = 20000;
    routerCount = 1;
    extraIni.settings["loglevel"] = "5";
    extraIni.settings["maxrecvqueuesize"] = "100000";
  }
  void TestBody() override {}
};

World* g_world = nullptr;

struct Own {
  std::string mainAddr;                 // "127.0.0.1:<main port>"
  std::vector<std::string> serverAddr;  // "127.0.0.1:<server socket port>"
  std::vector<std::string> viaValue;    // own Via value toward server i
  std::vector<std::string> sentBy;      // "sip/2.0/udp <address>" of each own address
  std::vector<int> socketPort;          // server i's own socket port
  std::vector<int> upstreamPort;        // server i's (peer's) port
} g_own;

// Everything sent since the last call.
std::vector<Datagram> Collect() {
  std::vector<Datagram> got;
  std::lock_guard<std::mutex> lock(g_sentMutex);
  got.swap(g_sent);
  return got;
}

// --- SIP text checks ---

// The checks compare without the C library: libFuzzer takes the library's comparisons
// (strncasecmp, memcmp) for hints of the code under test, and each costs a hook.
char LowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// `a` and `b` hold the same n bytes, any case.
bool EqualI(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (LowerByte(a[i]) != LowerByte(b[i])) return false;
  }
  return true;
}

// Where `needle` first stands in `text`, any case, from `from` on. Candidates are found by
// their first byte in either case with the library's vectorised scan.
size_t FindI(std::string_view text, std::string_view needle, size_t from = 0) {
  if (needle.empty() || text.size() < needle.size()) return std::string_view::npos;
  const char lower = LowerByte(needle[0]);
  const char upper = lower >= 'a' && lower <= 'z' ? static_cast<char>(lower - 32) : lower;
  const size_t last = text.size() - needle.size();
  size_t nextLower = text.find(lower, from);
  size_t nextUpper = upper == lower ? std::string_view::npos : text.find(upper, from);
  for (;;) {
    const size_t p = std::min(nextLower, nextUpper);
    if (p == std::string_view::npos || p > last) return std::string_view::npos;
    if (EqualI(text.data() + p, needle.data(), needle.size())) return p;
    if (p == nextLower) nextLower = text.find(lower, p + 1);
    if (p == nextUpper) nextUpper = text.find(upper, p + 1);
  }
}

// Where the first CRLF (or, with `blank`, the first empty line: CRLF CRLF) stands, from `from`.
size_t FindCrlf(std::string_view text, size_t from = 0, bool blank = false) {
  const size_t need = blank ? 4 : 2;
  for (size_t p = text.find('\r', from); p != std::string_view::npos; p = text.find('\r', p + 1)) {
    if (p + need > text.size()) return std::string_view::npos;
    if (text[p + 1] == '\n' && (!blank || (text[p + 2] == '\r' && text[p + 3] == '\n'))) return p;
  }
  return std::string_view::npos;
}

// Empty lines before the start line are no part of the message (RFC 3261 7.5).
std::string_view SkipLeadingBlank(std::string_view text) {
  while (text.substr(0, 2) == "\r\n") text.remove_prefix(2);
  return text;
}

// The lines of a text split at CRLF, read in place; a text without one is one line.
class Lines {
 public:
  class Iter {
   public:
    Iter() = default;
    explicit Iter(std::string_view text) : rest_(text), live_(true) { Next(); }
    std::string_view operator*() const { return line_; }
    Iter& operator++() {
      Next();
      return *this;
    }
    bool operator!=(const Iter& other) const { return live_ != other.live_; }

   private:
    void Next() {
      if (last_) {
        live_ = false;
        return;
      }
      const size_t e = FindCrlf(rest_);
      if (e == std::string_view::npos) {
        line_ = rest_;
        last_ = true;
      } else {
        line_ = rest_.substr(0, e);
        rest_.remove_prefix(e + 2);
      }
    }
    std::string_view rest_;
    std::string_view line_;
    bool live_ = false;
    bool last_ = false;
  };
  explicit Lines(std::string_view text) : text_(text) {}
  Iter begin() const { return Iter(text_); }
  Iter end() const { return Iter(); }

 private:
  std::string_view text_;
};

// The header part: from the start line up to the first empty line behind it.
std::string_view Head(std::string_view text) {
  text = SkipLeadingBlank(text);
  return text.substr(0, FindCrlf(text, 0, true));
}

// The line begins with "name:" (any case).
bool Named(std::string_view line, std::string_view name) {
  return line.size() > name.size() && line[name.size()] == ':' &&
         EqualI(line.data(), name.data(), name.size());
}

bool IsViaLine(std::string_view line) { return Named(line, "via") || Named(line, "v"); }

// The header names only the balancer and its servers may write.
constexpr const char* kOwnNames[] = {"qen-src", "qen-node", "qen-dst", "qen-pub", "x-rst",
                                     "x-msl"};

// Where the router starts reading a message, for either side (RFC 3261 7.5 and its own
// leading lines): CR and LF bytes and own lines (an own name in any case, blanks allowed
// before its colon) before the start line are dropped, in any mix.
std::string_view RouterStart(std::string_view text) {
  for (;;) {
    if (!text.empty() && (text.front() == '\r' || text.front() == '\n')) {
      text.remove_prefix(1);
      continue;
    }
    bool own = false;
    for (const char* name : kOwnNames) {
      const size_t n = std::strlen(name);
      if (text.size() <= n || !EqualI(text.data(), name, n)) continue;
      size_t p = n;
      while (p < text.size() && (text[p] == ' ' || text[p] == '\t')) ++p;
      if (p < text.size() && text[p] == ':') own = true;
    }
    if (!own) return text;
    const size_t nl = text.find('\n');
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
}

// A start line of RFC 3261's shape: "<method> <uri> SIP/<v>" or "SIP/<v> <3 digits> <reason>"
// (libosip2 reads other shapes across lines).
bool WellFormedStartLine(std::string_view line) {
  const size_t first = line.find(' ');
  if (first == std::string_view::npos || first == 0) return false;
  if (line.substr(0, 4) == "SIP/") {
    if (line.size() < first + 5 || line[first + 4] != ' ') return false;
    for (size_t i = first + 1; i < first + 4; ++i) {
      if (line[i] < '0' || line[i] > '9') return false;
    }
    return true;
  }
  const size_t second = line.find(' ', first + 1);
  return second != std::string_view::npos && second > first + 1 &&
         line.find(' ', second + 1) == std::string_view::npos &&
         line.substr(second + 1, 4) == "SIP/";
}

// A head that the balancer and libosip2 read alike: a start line of the standard shape, no
// zero byte (libosip2 reads up to one), no bare CR or LF (libosip2 takes one for a line end,
// the balancer does not), no fold of the start line (libosip2 folds it, the balancer takes no
// start line for a header line).
bool PlainHead(std::string_view text) {
  const std::string_view head = text.substr(0, FindCrlf(text, 0, true));
  const size_t startEnd = FindCrlf(text);
  if (!WellFormedStartLine(text.substr(0, startEnd))) return false;
  if (startEnd != std::string_view::npos && startEnd + 2 < text.size() &&
      (text[startEnd + 2] == ' ' || text[startEnd + 2] == '\t')) {
    return false;
  }
  for (size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '\0') return false;
    if (c == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')) return false;
    if (c == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  }
  return true;
}

std::string_view ValueOf(std::string_view line) {
  std::string_view v = line.substr(line.find(':') + 1);
  while (!v.empty() && static_cast<unsigned char>(v.front()) <= ' ') v.remove_prefix(1);
  return v;
}

bool IsCannedBye(const std::string& text) {
  return text.rfind("BYE sip:", 0) == 0 &&
         text.find("Reason: SIP ;cause=-408 ;text=\"qen transaction timeout\"") != std::string::npos;
}

struct Sent {
  std::string ip;
  int port = 0;
  int server = -1;  // -1: a client
  std::string text;
  bool blocked = false;  // the firewall blocked the sender before this datagram
  // libosip2's reading of the text from where the router starts reading; none when it does
  // not take it or the head is not plain.
  std::optional<oracle::Message> read;
};

[[noreturn]] void Fail(const std::string& what, const Sent& in, const Datagram& out) {
  ReportFailure(
               "RouterFuzzer: %s\n  in (from %s:%d%s):\n    %s\n  out (%s:%d -> %s:%d):\n    %s\n",
               what.c_str(), in.ip.c_str(), in.port, in.server >= 0 ? ", a server" : "",
               Shown(in.text).c_str(), out.srcIp.c_str(), out.srcPort, out.dstIp.c_str(),
               out.dstPort, Shown(out.text).c_str());
  std::abort();
}

[[noreturn]] void FailReading(const std::string& what, const Sent& in, const std::string& ours,
                              const std::string& theirs) {
  ReportFailure("RouterFuzzer: %s\n  in (from %s:%d%s):\n    %s\n  balancer: %s\n  libosip2: %s\n",
                what.c_str(), in.ip.c_str(), in.port, in.server >= 0 ? ", a server" : "",
                Shown(in.text).c_str(), Shown(ours).c_str(), Shown(theirs).c_str());
  std::abort();
}

// A zero byte in the head (from where the router starts reading up to the first empty line):
// every header search would end there.
bool HeadHasZeroByte(const Sent& in) {
  std::string_view t = RouterStart(in.text);
  return t.substr(0, FindCrlf(t, 0, true)).find('\0') != std::string_view::npos;
}

// A bare CR or LF in a client's head: the router drops the datagram.
bool HeadHasBareLineBreak(const Sent& in) {
  const std::string_view t = RouterStart(in.text);
  const std::string_view head = t.substr(0, FindCrlf(t, 0, true));
  for (size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r' && (i + 1 >= t.size() || t[i + 1] != '\n')) return true;
    if (head[i] == '\n' && (i == 0 || t[i - 1] != '\r')) return true;
  }
  return false;
}

struct Settings {
  int kelo = 0;
  int insertVia = -1;
  int keloAfter = 0;  // alg_kelo after the datagram (a server's message may decide it)
};

// A Via as libosip2 reads it with a token for version and transport, a host name or address
// for host and a number or nothing for port (libosip2 takes any bytes up to a blank or a colon
// for them, a tab for none).
bool PlainVia(const oracle::Via& v) {
  auto only = [](const std::string& t, const char* extra) {
    for (const char c : t) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      (c != '\0' && std::strchr(extra, c) != nullptr);
      if (!ok) return false;
    }
    return true;
  };
  return !v.version.empty() && !v.transport.empty() && !v.host.empty() &&
         only(v.version, "-.!%*_+`'~") && only(v.transport, "-.!%*_+`'~") &&
         only(v.host, "-.:") && only(v.port.value_or(""), "");
}

bool PlainVias(const oracle::Message& m) {
  for (const oracle::Via& v : m.vias) {
    if (!PlainVia(v)) return false;
  }
  return true;
}

bool ViaOn(int insertVia, int kelo) { return insertVia > 0 || (insertVia < 0 && kelo < 1); }

// A response as the router classifies one: "SIP/" first and a blank as the eighth byte.
bool IsResponse(std::string_view t) {
  return t.size() > 7 && t.substr(0, 4) == "SIP/" && t[7] == ' ';
}

std::string PortText(const std::optional<std::string>& port) { return port.value_or(""); }

// The port of a Via or URI as a number; 0 for none, -1 for a text that is not one.
long PortNumber(const std::optional<std::string>& port) {
  if (!port || port->empty()) return 0;
  if (port->size() > 5) return -1;
  long n = 0;
  for (const char c : *port) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

bool SameI(std::string_view a, std::string_view b) {
  return a.size() == b.size() && EqualI(a.data(), b.data(), a.size());
}

// A text with every run of white space (line folds too) as one blank: libosip2 turns a fold
// into blanks, the balancer keeps its bytes.
std::string Spaced(std::string_view v) {
  std::string out;
  bool space = false;
  for (const char c : v) {
    const bool ws = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (ws && !space) out += ' ';
    if (!ws) out += c;
    space = ws;
  }
  return out;
}

// A text without its white space.
std::string Unspaced(std::string_view v) {
  std::string out;
  for (const char c : v) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out += c;
  }
  return out;
}

// A host as libosip2 keeps it: an IPv6 reference without its brackets.
std::string_view Unbracketed(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host.remove_prefix(1);
    host.remove_suffix(1);
  }
  return host;
}

// A Via that names the balancer toward server `server` or toward the clients (libosip2's
// reading).
bool IsOwnVia(const oracle::Via& v, int server) {
  if (!SameI(v.transport, "udp") || v.version != "2.0" || v.host != "127.0.0.1") return false;
  const long port = PortNumber(v.port);
  return port == g_world->MainPort() ||
         (server >= 0 && port == g_own.socketPort[static_cast<size_t>(server)]);
}

std::string ViaText(const oracle::Via& v) {
  std::string t = v.transport + " " + v.host + ":" + PortText(v.port);
  for (const oracle::Param& p : v.params) t += ";" + p.name + (p.value ? "=" + *p.value : "");
  return t;
}

std::string ViasText(const std::vector<oracle::Via>& vias) {
  std::string t;
  for (const oracle::Via& v : vias) t += "[" + ViaText(v) + "] ";
  return t;
}

bool SameVias(const std::vector<oracle::Via>& a, size_t from, const std::vector<oracle::Via>& b) {
  if (a.size() < from || a.size() - from != b.size()) return false;
  for (size_t i = 0; i < b.size(); ++i) {
    if (ViaText(a[from + i]) != ViaText(b[i])) return false;
  }
  return true;
}

// libosip2 does not read a Via's protocol name ("SIR/2.0/UDP" is SIP/2.0/UDP to it), while the
// balancer takes as its own only a Via spelled "SIP/2.0/UDP". True when some sent-protocol of
// the head ("<name>/2.0/") has another name: there the oracle cannot say whose the top Via is.
bool OtherProtocolName(std::string_view text) {
  text = SkipLeadingBlank(text);
  const std::string_view head = text.substr(0, text.find("\r\n\r\n"));
  for (size_t at = head.find("/2.0/"); at != std::string_view::npos;
       at = head.find("/2.0/", at + 1)) {
    if (at < 3 || !SameI(head.substr(at - 3, 3), "sip")) return true;
    // The name stands alone: after "<header name>:", a comma or a line fold, blanks aside.
    const size_t lineStart = head.rfind('\n', at) == std::string_view::npos
                                 ? 0
                                 : head.rfind('\n', at) + 1;
    std::string_view before = head.substr(lineStart, at - 3 - lineStart);
    while (!before.empty() && (before.back() == ' ' || before.back() == '\t')) {
      before.remove_suffix(1);
    }
    if (before.empty() ? lineStart > 0 : before.back() == ',') continue;
    if (before.empty() || before.back() != ':') return true;
    before.remove_suffix(1);
    if (before.find(':') != std::string_view::npos ||
        before.find_first_not_of(" \t") == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Whether a quoted string of the value (RFC 3261: a backslash escapes the next byte inside
// one) is never closed.
bool OpensUnclosedQuote(std::string_view value) {
  bool quoted = false;
  for (size_t i = 0; i < value.size(); ++i) {
    if (quoted && value[i] == '\\') {
      ++i;
    } else if (value[i] == '"') {
      quoted = !quoted;
    }
  }
  return quoted;
}

// Every received and rport value (any case) of a Via is the source's; with trailingCommas, a
// received value may have commas and blanks behind the source.
bool CarriesSource(const oracle::Via& v, const Sent& in, bool trailingCommas = false) {
  for (const oracle::Param& p : v.params) {
    if (!p.value) continue;
    std::string_view received = *p.value;
    if (trailingCommas) {
      const size_t last = received.find_last_not_of(", \t");
      received = received.substr(0, last == std::string_view::npos ? 0 : last + 1);
    }
    if (p.name == "received" && received != in.ip) return false;
    if (p.name == "rport" && *p.value != std::to_string(in.port)) return false;
  }
  return true;
}

// The balancer's readers against libosip2's on what the router reads of an input.
void CheckReaders(const Sent& in) {
  if (!in.read) return;
  const oracle::Message& m = *in.read;
  const std::string_view t = RouterStart(in.text);

  const std::string callId(siphead::Value(t, siphead::kCallId));
  // (libosip2 trims the blanks around the '@' of a Call-ID, which holds none in RFC 3261.)
  if (Unspaced(callId) != Unspaced(m.callId.value_or(""))) {
    FailReading("the Call-ID is read otherwise", in, callId, m.callId.value_or("<none>"));
  }

  std::string_view top;
  const bool hasTop = siphead::TopVia(t, &top);
  if (hasTop != !m.vias.empty()) {
    FailReading("a top Via is found otherwise", in, std::string(top),
                m.vias.empty() ? "<none>" : ViaText(m.vias[0]));
  }
  siphead::Via via;
  // (A '<' in a Via line, which no Via value holds, makes the balancer's top value reach over
  // commas that libosip2 may take for separators; libosip2 takes a '(' for a comment of old,
  // and a backslash for an escape outside a quoted string too, so a quote after one opens no
  // quoted string for it.)
  if (hasTop && top.find_first_of("<(\\") == std::string_view::npos && PlainVia(m.vias[0]) &&
      siphead::ParseVia(top, &via)) {
    const oracle::Via& theirs = m.vias[0];
    // (libosip2 keeps a parameter without a name, ";;"; the balancer passes over it.)
    std::vector<const oracle::Param*> named;
    for (const oracle::Param& p : theirs.params) {
      if (!Unspaced(p.name).empty()) named.push_back(&p);
    }
    bool same = SameI(Unspaced(Unbracketed(via.host)), Unspaced(theirs.host)) &&
                SameI(via.transport, theirs.transport) && via.port == PortNumber(theirs.port);
    size_t i = 0;
    siphead::ForEachParam(via.params, [&](const siphead::Param& p) {
      same = same && i < named.size() && SameI(Spaced(p.name), Spaced(named[i]->name)) &&
             (p.hasValue ? Spaced(p.value) == Spaced(named[i]->value.value_or(""))
                         : !named[i]->value);
      ++i;
      return true;
    });
    if (!same || i != named.size()) {
      FailReading("the top Via is read otherwise", in, std::string(top), ViaText(theirs));
    }
  }

  if (m.hasTo) {
    std::string_view tag;
    const bool tagged = siphead::ToTag(t, &tag);
    // (A tag is a token: where the balancer's reading holds a comma, libosip2 takes none.)
    const bool token = !tagged || tag.find(',') == std::string_view::npos;
    if (token &&
        (tagged != m.toTag.has_value() || (tagged && Spaced(tag) != Spaced(*m.toTag)))) {
      FailReading("the To tag is read otherwise", in, tagged ? std::string(tag) : "<none>",
                  m.toTag.value_or("<none>"));
    }
  }

  const long theirPort = PortNumber(m.uriPort);
  const bool portNamed = m.uriPort && !m.uriPort->empty();
  if (m.request && m.sipUri && (!portNamed || (theirPort >= 1 && theirPort <= 65535))) {
    sipuri::Uri uri;
    const std::string_view text = siphead::RequestUri(t);
    // libosip2 makes a host of any bytes around brackets and semicolons: only a host name or
    // address of its reading is compared.
    bool plainHost = !m.uriHost.empty();
    for (const char c : m.uriHost) {
      plainHost = plainHost && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '.' || c == '-' || c == ':');
    }
    const bool ours = sipuri::Parse(text, &uri);
    // A URI the balancer refuses counts only where its host and port stand as libosip2 read
    // them (libosip2 passes over bytes between them).
    const bool v6 = m.uriHost.find(':') != std::string::npos;
    const std::string hostPort = (v6 ? "[" + m.uriHost + "]" : m.uriHost) +
                                 (m.uriPort && !m.uriPort->empty() ? ":" + *m.uriPort : "");
    bool shaped = false;
    for (const char* before : {"@", "sip:", "sips:", "SIP:", "SIPS:"}) {
      const size_t at = FindI(text, std::string(before) + hostPort);
      // (A scheme names the host only where it opens the URI: "sips:sip:[::1]" names none.)
      if (before[0] != '@' && at != 0) continue;
      const size_t end = at + std::strlen(before) + hostPort.size();
      shaped = shaped || (at != std::string_view::npos &&
                          (end == text.size() || text[end] == ';' || text[end] == '?'));
    }
    // (A text with two '@' names no host for the balancer.)
    shaped = shaped && std::count(text.begin(), text.end(), '@') < 2;
    if (plainHost && ((!ours && shaped) || (ours && (!SameI(Unbracketed(uri.host), m.uriHost) ||
                                                     uri.port != theirPort)))) {
      FailReading("the request-URI is read otherwise", in, std::string(text),
                  m.uriHost + ":" + PortText(m.uriPort));
    }
  }
}

// The balancer reads the input's top Via as a Via (sent-protocol, sent-by). A value it cannot
// read it rewrites as text, and libosip2's lenient reading of such a value may find a Via
// elsewhere in it (in what the balancer reads as a parameter's value).
bool BalancerReadsTopVia(const Sent& in) {
  std::string_view top;
  siphead::Via via;
  return siphead::TopVia(RouterStart(in.text), &top) && siphead::ParseVia(top, &via);
}

// The balancer's top Via value of the input (empty when it has none).
std::string_view BalancerTopVia(const Sent& in) {
  std::string_view top;
  return siphead::TopVia(RouterStart(in.text), &top) ? top : std::string_view();
}

// The balancer takes as its own only a top Via value that it reads whole as "SIP/2.0/UDP" and
// a sent-by, from the value's first byte on. libosip2 reads no protocol name ("SP/\t2.0/UDP"
// is SIP/2.0/UDP to it) and passes over bytes in front of a sent-protocol (a folded line of
// other text before it): where the balancer reads no such Via on top, libosip2's Via of ours
// there is none of the balancer's.
bool BalancerCanOwnTopVia(const Sent& in) {
  siphead::Via via;
  return siphead::ParseVia(BalancerTopVia(in), &via) && siphead::EqualsI(via.protocol, "SIP") &&
         via.version == "2.0" && siphead::EqualsI(via.transport, "UDP");
}

// What libosip2 reads of a datagram the router sent (its qen-src first line aside), checked
// against its reading of the input: no line of the balancer's own names but its qen-node
// toward a server, the same Call-ID, and the Via changes each direction makes.
void CheckWritten(const Sent& in, const Datagram& out, int server, const Settings& s) {
  std::string_view o = out.text;
  if (o.substr(0, 8) == "qen-src:") o.remove_prefix(std::min(o.size(), FindCrlf(o) + 2));
  if (!PlainHead(o)) {
    if (in.read) Fail("a message with a plain head was sent with another", in, out);
    return;
  }
  const std::optional<oracle::Message> written = oracle::Read(o);
  if (!written) {
    // (A backslash outside a quoted string is a plain byte (RFC 3261 25.1: it escapes only
    // inside one); libosip2 takes it for an escape there too, so a quote after it opens no
    // quoted string for libosip2 and one for the balancer. Where the balancer's top value
    // holds one, the two end the value at different commas: the balancer takes out the value
    // it reads, and libosip2 may read no Via in what is left.)
    if (in.read && PlainVias(*in.read) && BalancerReadsTopVia(in) &&
        BalancerTopVia(in).find('\\') == std::string_view::npos) {
      Fail("libosip2 reads the message but not what the balancer sent of it", in, out);
    }
    return;
  }
  const bool toServer = server >= 0;
  int nodes = 0;
  for (const auto& [name, value] : written->others) {
    for (const char* own : kOwnNames) {
      if (name != own) continue;
      if (!toServer || name != "qen-node") Fail("a line " + name + " in the head sent", in, out);
      ++nodes;
      if (s.kelo == 0 || value != "1") Fail("a qen-node line not ours", in, out);
    }
  }
  if (nodes > 1) Fail("more than one qen-node line sent", in, out);
  // Its place is the top Via or the Call-ID: where libosip2 finds either, the router did.
  if (toServer && s.kelo != 0 && nodes == 0 && (written->callId || !written->vias.empty())) {
    Fail("no qen-node line sent", in, out);
  }
  if (!in.read) return;
  const oracle::Message& read = *in.read;
  if (written->callId != read.callId) Fail("the Call-ID changed on the way", in, out);

  const std::vector<oracle::Via>& before = read.vias;
  const std::vector<oracle::Via>& after = written->vias;
  const bool response = IsResponse(RouterStart(in.text));
  const int source = toServer ? server : in.server;
  const bool balancerCanOwn = BalancerCanOwnTopVia(in);
  bool ownOnTop = balancerCanOwn && !before.empty() && IsOwnVia(before[0], source);
  // An answer from a server's IP on another port, topped by the balancer's Via toward one of
  // its servers, is taken as that server's: it loses that Via.
  for (size_t i = 0; balancerCanOwn && !ownOnTop && !toServer && in.server < 0 && response &&
                     !before.empty() && i < g_own.socketPort.size();
       ++i) {
    ownOnTop = IsOwnVia(before[0], static_cast<int>(i));
  }
  auto fail = [&](const std::string& what) {
    Fail(what + ": " + ViasText(before) + "-> " + ViasText(after), in, out);
  };
  if (!response && ViaOn(s.insertVia, toServer ? s.kelo : s.keloAfter) &&
      (toServer || s.insertVia > 1)) {
    // A request gets the balancer's Via on top, once; the Via below carries its real source.
    const char* branch = toServer ? "z9hG4bK-qens" : "z9hG4bK-qenc";
    const oracle::Param* b = after.empty() ? nullptr : after[0].Find("branch");
    if (after.empty() || !IsOwnVia(after[0], toServer ? server : -1) || b == nullptr ||
        b->value.value_or("").rfind(branch, 0) != 0) {
      fail("the top Via sent is not the balancer's");
    }
    if (after.size() != before.size() + 1) fail("the balancer's Via not added once");
    // (libosip2 takes a backslash for an escape outside a quoted string too, so a quote after
    // one opens no quoted string for it: where the Via's parameters end is read otherwise,
    // and a received value the balancer wrote may run on in libosip2's reading.)
    // (A top value whose quoted string is never closed runs to the line's end for both
    // readers; the balancer writes its received value in front of the commas that end the
    // line, which libosip2 reads as part of that value: the real source with a comma behind.)
    if (after.size() > 1 && !CarriesSource(after[1], in, OpensUnclosedQuote(BalancerTopVia(in))) &&
        BalancerTopVia(in).find('\\') == std::string_view::npos) {
      fail("a received or rport value that is not the real source reached the next hop");
    }
  } else if (response) {
    // A response loses the balancer's own top Via, whatever the switches say, nothing else.
    // (Where the balancer's top value holds a '<', a '(' or a backslash, which no Via value
    // needs outside a quoted string, the two readers part ways on where it ends: the balancer
    // reads over commas inside <...> and takes a quote after a backslash for one, libosip2
    // splits at those commas, reads a comment and takes a backslash for an escape. There the
    // value that goes is the balancer's, which libosip2 may read as several or as a part.)
    const bool sameEnds = BalancerTopVia(in).find_first_of("<(\\") == std::string_view::npos;
    if (sameEnds && !SameVias(before, ownOnTop ? 1 : 0, after) &&
        !(ownOnTop && OtherProtocolName(in.text) && SameVias(before, 0, after))) {
      fail("a response's Vias changed otherwise");
    }
  } else if (!SameVias(before, 0, after)) {
    fail("the Vias changed where the balancer leaves them");
  }
}

void CheckToServer(const Sent& in, const Datagram& out, int server, const Settings& s,
                   bool timeoutsPossible) {
  if (out.dstIp != "127.0.0.1" || out.dstPort != g_own.upstreamPort[static_cast<size_t>(server)]) {
    Fail("a server's socket sent to another address", in, out);
  }
  if (timeoutsPossible && IsCannedBye(out.text)) return;
  if (in.server >= 0) Fail("a server's message went to a server", in, out);
  if (s.kelo != 0) {
    const std::string src = "qen-src: " + in.ip + ":" + std::to_string(in.port) + "\r\n";
    if (std::string_view(out.text).substr(0, src.size()) != src) {
      Fail("qen-src is not the first line", in, out);
    }
  }
  // With alg_insertvia above 1 the balancer's Via tops every request it sends a client, so
  // only an answer topped by it answers one.
  if (s.insertVia > 1 && in.read && IsResponse(RouterStart(in.text)) &&
      (in.read->vias.empty() || in.read->vias[0].host != "127.0.0.1")) {
    Fail("a client's answer to no request of the balancer reached a server", in, out);
  }
  CheckWritten(in, out, server, s);
}

// A response from a server's IP (from another port than the server's) topped by the
// balancer's Via toward that server is the server's answer, sent from another port: the
// balancer relays it to the client like any answer of that server.
bool ServersAnswerFromAnotherPort(const Sent& in) {
  const std::string_view text = SkipLeadingBlank(in.text);
  if (in.ip != "127.0.0.1" || text.substr(0, 8) != "SIP/2.0 ") return false;
  const std::string_view head = text.substr(0, text.find("\r\n\r\n"));
  for (int port : g_own.socketPort) {
    if (head.find("SIP/2.0/UDP 127.0.0.1:" + std::to_string(port) + ";") != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

void CheckToClient(const Sent& in, const Datagram& out, const Settings& s,
                   bool timeoutsPossible) {
  if (timeoutsPossible && IsCannedBye(out.text)) return;
  if (in.server < 0 && !ServersAnswerFromAnotherPort(in)) {
    Fail("a client's message went to a client", in, out);
  }
  if (out.text.size() >= 8 && EqualI(out.text.data(), "qen-src:", 8)) {
    Fail("leading qen-src line toward a client", in, out);
  }
  // A server's response reaches its client as a response.
  if (SkipLeadingBlank(in.text).substr(0, 8) == "SIP/2.0 " &&
      SkipLeadingBlank(out.text).substr(0, 8) != "SIP/2.0 ") {
    Fail("a server's response reached a client as something else", in, out);
  }
  CheckWritten(in, out, -1, s);
}

// The balancer's answer to a request that had no hop left: it goes back to the sender only.
// The router takes every text as a request that, from where it starts reading, does not start
// as a response ("SIP/2.0 "); a response is relayed.
bool IsHopAnswer(const Sent& in, const Datagram& out) {
  if (out.text.rfind("SIP/2.0 483 Too Many Hops\r\n", 0) != 0) return false;
  const std::string_view t = RouterStart(in.text);
  if (t.substr(0, 8) == "SIP/2.0 ") return false;
  if (out.dstIp != in.ip || out.dstPort != in.port) Fail("a 483 went to another address", in, out);
  return true;
}

// The balancer's refusal of a server's request that names no client it may have (a dialog it
// no longer holds: 481; a client's Call-ID reused without naming another client: 482): it goes
// back to the sender only.
bool IsServerRefusal(const Sent& in, const Datagram& out) {
  if (in.server < 0) return false;
  if (out.text.rfind("SIP/2.0 481 ", 0) != 0 && out.text.rfind("SIP/2.0 482 ", 0) != 0) return false;
  const std::string_view t = RouterStart(in.text);
  const size_t end = FindCrlf(t);
  if (end == std::string_view::npos || t.substr(0, 8) == "SIP/2.0 ") return false;
  if (out.dstIp != in.ip || out.dstPort != in.port) Fail("a refusal went to another address", in, out);
  return true;
}

void CheckAll(const Sent& in, const std::vector<Datagram>& outs, const Settings& s,
              bool timeoutsPossible) {
  CheckReaders(in);
  for (const Datagram& out : outs) {
    if (out.srcIp != "127.0.0.1") Fail("sent from an unknown address", in, out);
    std::string_view start = out.text;
    if (start.substr(0, 8) == "qen-src:") start.remove_prefix(std::min(start.size(), FindCrlf(start) + 2));
    if (IsResponse(start) && start.size() >= 11) {
      int status = 0;
      for (size_t i = 8; i < 11; ++i) {
        status = start[i] >= '0' && start[i] <= '9' ? status * 10 + (start[i] - '0') : -1000;
      }
      if (status < 100 || status > 699) Fail("a response with a status outside 100..699 sent", in, out);
    }
    if (IsHopAnswer(in, out) || IsServerRefusal(in, out)) continue;
    if (out.srcPort == g_world->MainPort()) {
      CheckToClient(in, out, s, timeoutsPossible);
      continue;
    }
    int server = -1;
    for (size_t i = 0; i < g_own.socketPort.size(); ++i) {
      if (out.srcPort == g_own.socketPort[i]) server = static_cast<int>(i);
    }
    if (server < 0) Fail("sent from an unknown socket", in, out);
    CheckToServer(in, out, server, s, timeoutsPossible);
  }
  if (HeadHasZeroByte(in)) {
    for (const Datagram& out : outs) {
      if (!(timeoutsPossible && IsCannedBye(out.text))) {
        Fail("forwarded a message with a zero byte in its head", in, out);
      }
    }
  }
  if (in.server < 0 && !ServersAnswerFromAnotherPort(in)) {
    for (const Datagram& out : outs) {
      if ((timeoutsPossible && IsCannedBye(out.text)) || IsHopAnswer(in, out)) continue;
      if (in.text.size() < 15) Fail("forwarded a datagram under 15 bytes", in, out);
      if (in.blocked) Fail("forwarded a message of an address the firewall blocks", in, out);
      if (HeadHasBareLineBreak(in)) Fail("forwarded a head with a bare CR or LF", in, out);
      if (in.read && !in.read->callId) Fail("forwarded a message without a Call-ID", in, out);
    }
  }
}

// --- per input ---

// The world logs at level 5 (every message the router handles, with its text), a few
// gigabytes an hour: every 4096 inputs its log files are cut back to nothing, so that a long
// campaign (and a worker that ends on a failure, which leaves its folder) keeps little.
void CutLogs() {
  static unsigned inputs = 0;
  if (++inputs % 4096 != 0) return;
  const std::string logDir(Common::ProgramFolder().View());
  if (logDir.rfind("/tmp/", 0) != 0) return;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(logDir, ec)) {
    if (entry.is_regular_file(ec)) std::filesystem::resize_file(entry.path(), 0, ec);
  }
}

void ResetWorld() {
  CutLogs();
  Router& r = g_world->R(0);
  {
    std::lock_guard<std::recursive_mutex> lock(r.Tables().Mutex);
    RouterTestPeer::RenewRecords(r, true);
    RouterTestPeer::RunIp(r).Clear();
    RouterTestPeer::RunCount(r) = 0;
  }
  RouterTestPeer::Choice(r).SeedRandom(1);
  Config& c = Cfg();
  c.blockip = "";
  c.clientiproute = 6;
  c.alg_insertrr = -1;
  Cmn().RebalanceUntilTick = 0;
  for (int i = 0; i < c.ServerList.Count(); ++i) {
    Server* s = c.ServerAt(i);
    if (!s) continue;
    s->ResetStats();
    s->BadCount = 0;
    s->Marked = false;
    s->ClearDisabled();
  }
  Collect();
  CheckNothingEscaped();
}

bool g_trace = false;  // QEN_FUZZ_TRACE: every datagram in and out on stderr

std::vector<Datagram> Send(Sent& d) {
  if (const std::string_view t = RouterStart(d.text); PlainHead(t)) d.read = oracle::Read(t);
  if (d.server < 0 && Cfg().fw_enable > 0) {
    Router& r = g_world->R(0);
    std::lock_guard<std::recursive_mutex> lock(r.Tables().Mutex);
    d.blocked = r.FirewallBlocks(StringEx(std::string_view(d.ip)));
  }
  LSocket* socket = d.server >= 0 ? g_world->Srv(d.server)->Socket.load() : g_world->MainSocket();
  g_world->Inject(d.ip, d.port, d.text, 0, -1, socket);
  std::vector<Datagram> outs = Collect();
  if (g_trace) {
    std::fprintf(stderr, "in (from %s:%d%s):\n    %s\n", d.ip.c_str(), d.port,
                 d.server >= 0 ? ", a server" : "", Shown(d.text).c_str());
    for (const Datagram& out : outs) {
      std::fprintf(stderr, "  out (%s:%d -> %s:%d):\n    %s\n", out.srcIp.c_str(), out.srcPort,
                   out.dstIp.c_str(), out.dstPort, Shown(out.text).c_str());
    }
  }
  return outs;
}

Sent FromSource(int source, std::string text) {
  struct Src {
    const char* ip;
    int port;
  };
  static const Src kClients[] = {{"127.0.0.2", 5062}, {"127.0.0.3", 5063}, {"127.0.0.4", 5064},
                                 {"127.0.0.2", 5070}, {"127.0.0.1", 40000}, {"127.0.0.5", 5060}};
  Sent d;
  d.text = std::move(text);
  if (source >= 6) {
    d.server = source - 6;
    d.ip = "127.0.0.1";
    d.port = g_own.upstreamPort[static_cast<size_t>(d.server)];
  } else {
    d.ip = kClients[source].ip;
    d.port = kClients[source].port;
  }
  return d;
}

const std::string& VictimInvite() {
  static const std::string invite = [] {
    qentest::SipRequestSpec spec;
    spec.callId = "victim-call@127.0.0.50";
    spec.fromUser = "victimcaller";
    spec.toUser = "victimcallee";
    spec.clientIp = kVictimIp;
    spec.clientPort = kVictimPort;
    spec.branch = "z9hG4bK-victim-1";
    return qentest::SipRequest(spec);
  }();
  return invite;
}

[[noreturn]] void VictimFail(const std::string& what, const std::string& detail) {
  ReportFailure("RouterFuzzer: victim dialog: %s\n    %s\n", what.c_str(),
               Shown(detail).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ReportTermination("RouterFuzzer");
  if (::unshare(CLONE_NEWNET) != 0 || !qentest::SetLoopbackUp() || !RouteEverythingLocal()) {
    std::fprintf(stderr,
                 "RouterFuzzer: needs a network namespace of its own (CAP_SYS_ADMIN): %s\n",
                 std::strerror(errno));
    std::exit(1);
  }
  g_capture = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  if (g_capture < 0) {
    std::fprintf(stderr, "RouterFuzzer: no raw socket: %s\n", std::strerror(errno));
    std::exit(1);
  }
  g_trace = std::getenv("QEN_FUZZ_TRACE") != nullptr;
  SendCaptureForTests.store(&CaptureSend);

  g_world = new World();
  g_world->SetUp();
  if (World::HasFatalFailure()) {
    std::fprintf(stderr, "RouterFuzzer: the routing world did not start\n");
    std::exit(1);
  }
  for (int i = 0; i < g_world->ServerCount(); ++i) {
    Server* s = g_world->Srv(i);
    const int port = g_world->ServerSocketPort(i);
    g_own.socketPort.push_back(port);
    g_own.upstreamPort.push_back(g_world->Upstream(i).port());
    g_own.serverAddr.push_back("127.0.0.1:" + std::to_string(port));
    g_own.viaValue.emplace_back(s->OwnViaValue.Get().View());
  }
  g_own.mainAddr = "127.0.0.1:" + std::to_string(g_world->MainPort());
  g_own.sentBy.push_back("sip/2.0/udp " + g_own.mainAddr);
  for (const std::string& a : g_own.serverAddr) g_own.sentBy.push_back("sip/2.0/udp " + a);
  // The process's client directory is made before the handler below is registered, so it is
  // destroyed after the handler's tear-down has cleared it.
  Clients();
  std::atexit([] {
    // The routing world's environment would be torn down by gtest after the last test; here
    // the static destruction frees it (and the fake clock) under the running log thread, so
    // undo it first: the fixture, then the log thread, the clock and the log folder.
    const std::string logDir(Common::ProgramFolder().View());
    g_world->TearDown();
    SendCaptureForTests.store(nullptr);
    delete g_world;
    g_world = nullptr;
    Common::ResetForTests();
    Common::SetProgramFolderForTests("");
    plat::SetClock(nullptr);
    if (logDir.rfind("/tmp/", 0) == 0) {
      std::error_code ec;
      std::filesystem::remove_all(logDir, ec);
    }
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 20000) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (;;) {
    size_t p = input.find(kSeparator);
    parts.push_back(input.substr(0, p));
    if (p == std::string_view::npos || parts.size() == 12) break;
    input.remove_prefix(p + kSeparator.size());
  }

  ResetWorld();
  const uint8_t first = parts[0].empty() ? 0 : static_cast<uint8_t>(parts[0][0]);
  static const int kKelo[] = {0, 1, -1, 0};
  static const int kVia[] = {-1, 0, 1, 2};
  Config& cfg = Cfg();
  cfg.alg_kelo = kKelo[(first >> 3) & 3];
  cfg.alg_insertvia = kVia[(first >> 5) & 3];
  cfg.fw_enable = (first & 0x80) ? 2 : 0;

  const bool victim =
      size % 2 == 0 &&
      FindI(std::string_view(reinterpret_cast<const char*>(data), size), "victim") ==
          std::string_view::npos;
  int victimServer = -1;
  std::string victimForwarded;
  if (victim) {
    Sent v;
    v.ip = kVictimIp;
    v.port = kVictimPort;
    v.text = VictimInvite();
    Settings s{cfg.alg_kelo, cfg.alg_insertvia, cfg.alg_kelo};
    std::vector<Datagram> outs = Send(v);
    s.keloAfter = cfg.alg_kelo;
    CheckAll(v, outs, s, false);
    if (outs.size() != 1) VictimFail("the INVITE did not reach one server", v.text);
    for (size_t i = 0; i < g_own.socketPort.size(); ++i) {
      if (outs[0].srcPort == g_own.socketPort[i]) victimServer = static_cast<int>(i);
    }
    victimForwarded = outs[0].text;
  }

  uint64_t advanced = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    const uint8_t control = static_cast<uint8_t>(parts[i][0]);
    if (i > 0) {
      const uint64_t v = control >> 3;
      if (v > 0) {
        qentest::RouterFixture::Clock().Advance(v * v * 500);
        advanced += v * v * 500;
      }
    }
    Sent d = FromSource(control & 7, std::string(parts[i].substr(1)));
    if (d.text.empty()) continue;
    Settings s{cfg.alg_kelo, cfg.alg_insertvia, cfg.alg_kelo};
    std::vector<Datagram> outs = Send(d);
    s.keloAfter = cfg.alg_kelo;
    CheckAll(d, outs, s, advanced > 0);
  }

  // The victim's answer: as a server answers, from the request it received.
  if (victim && victimServer >= 0 && advanced <= 30000) {
    std::string request = victimForwarded;
    if (request.rfind("qen-src:", 0) == 0) request = request.substr(request.find("\r\n") + 2);
    // The forwarded INVITE depends only on the switches and the server: its answers are kept.
    static std::map<std::string, std::string> answers;
    auto known = answers.find(request);
    if (known == answers.end()) {
      if (answers.size() >= 64) answers.clear();
      known = answers.emplace(request, qentest::SipResponse(200, "OK", request)).first;
    }
    Sent answer = FromSource(6 + victimServer, known->second);
    Settings s{cfg.alg_kelo, cfg.alg_insertvia, cfg.alg_kelo};
    std::vector<Datagram> outs = Send(answer);
    s.keloAfter = cfg.alg_kelo;
    CheckAll(answer, outs, s, false);
    const Datagram* got = nullptr;
    for (const Datagram& out : outs) {
      if (out.dstIp == kVictimIp && out.dstPort == kVictimPort) got = &out;
    }
    if (!got) VictimFail("the 200 OK did not reach the caller", answer.text);
    // Our Via goes whatever the switches say now (with alg_kelo -1 the first server message
    // with a User-Agent or Server line decides it, between the request and its answer).
    int vias = 0;
    for (std::string_view line : Lines(Head(got->text))) {
      if (IsViaLine(line)) {
        ++vias;
        if (ValueOf(line).find("127.0.0.50:5099") == std::string_view::npos) {
          VictimFail("the 200 OK carries a Via that is not the caller's", got->text);
        }
      }
    }
    if (vias != 1 || *Lines(Head(got->text)).begin() != "SIP/2.0 200 OK") {
      VictimFail("the 200 OK is not whole", got->text);
    }
  }
  return 0;
}
