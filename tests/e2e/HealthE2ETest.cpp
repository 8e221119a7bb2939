// Process tests of the server health evaluation through QENSrv: SIPp clients on 127.0.0.2 and
// 127.0.0.3 place calls through the balancer to SIPp servers (UAS) and to silent servers (a
// bound UDP socket that never answers) on 127.0.0.1, with a one-second evaluation cycle.
// A server that stops answering while others still answer is marked bad and new calls leave
// it; a pool in which nobody answers blames nobody; when the only server of the preferred
// priority fails, the balancer fails over to the next priority, says so once, and new calls
// go there. Every call has its own user names (clientiproute=1), so each new call is chosen
// anew, and a Call-ID that names its phase, so the tests count the calls of each phase.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/TestEnv.h"
#include "support/UdpResponder.h"

using namespace qentest;
using namespace std::chrono_literals;

namespace {

std::string Replace(std::string text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// Polls the log until at least `atLeast` lines match; returns the last count seen.
int WaitCount(const std::string& dir, const std::regex& re, int atLeast,
              std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const int n = CountLog(dir, re);
    if (n >= atLeast || std::chrono::steady_clock::now() >= end) return n;
    std::this_thread::sleep_for(100ms);
  }
}

// The log lines that tell how the evaluation saw the servers (the last traces), for failure
// messages.
std::string HealthLines(const std::string& dir) {
  static const std::regex re(
      "mark server|failover|set server status|decrease server status|no any answer|ERROR|"
      "recover server|src stat calc");
  std::vector<std::string> hits;
  for (const std::string& l : LogLines(dir)) {
    if (std::regex_search(l, re)) hits.push_back(l);
  }
  std::string out;
  const size_t from = hits.size() > 40 ? hits.size() - 40 : 0;
  for (size_t i = from; i < hits.size(); ++i) out += hits[i] + "\n";
  return out;
}

// An upstream server that never answers: a bound UDP socket that records the Call-IDs of the
// INVITEs it gets. It also stands in for a stopped server: it keeps the port, so that no other
// process on the machine binds it (and perhaps answers) while the server is down.
class SilentServer {
 public:
  explicit SilentServer(uint16_t port)
      : peer_([this](const std::string& got) { return Keep(got); }, port) {}
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  // New calls (distinct Call-IDs) of the phase `prefix`.
  int Calls(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const std::string& id : callIds_) {
      if (id.compare(0, prefix.size() + 1, prefix + "-") == 0) ++n;
    }
    return n;
  }

 private:
  // On the responder's thread; answers nothing.
  std::vector<std::string> Keep(const std::string& got) {
    if (got.compare(0, 7, "INVITE ") != 0) return {};
    const size_t at = got.find("\r\nCall-ID:");
    if (at == std::string::npos) return {};
    size_t from = at + 10;
    while (from < got.size() && got[from] == ' ') ++from;
    std::lock_guard<std::mutex> lock(mutex_);
    callIds_.insert(got.substr(from, got.find("\r\n", from) - from));
    return {};
  }

  mutable std::mutex mutex_;
  std::set<std::string> callIds_;
  UdpResponder peer_;  // last: starts after the members it uses
};

// One QENSrv in its own folder.
struct Balancer : QenSrv {
  std::string Health() const { return HealthLines(dir.path()); }
};

std::string Escaped(uint16_t port) { return "127\\.0\\.0\\.1:" + std::to_string(port); }

// New calls of the phase `prefix` that the balancer sent to the server on 127.0.0.1:port.
std::string CallsTo(const std::string& prefix, uint16_t port) {
  return "EVENT, create new transaction " + prefix + "-[^ ]* to server " + Escaped(port) + " ";
}

// The evaluation traces of the server on 127.0.0.1:port.
std::string TraceOf(uint16_t port) {
  return "EVENT,src stat calc: .* Server " + Escaped(port) + " 300 ";
}

// The evaluation traces that find the server on 127.0.0.1:port silent.
std::regex SilentTrace(uint16_t port) {
  return std::regex("EVENT,src stat calc: .*,silent,.* Server " + Escaped(port) + " 300 ");
}

// The first bad mark of the server on 127.0.0.1:port, for no answers.
std::regex MarkedBad(uint16_t port) {
  return std::regex(
      "IMPORTANT,WARNING,mark server 127\\.0\\.0\\.1 as bad\\. set to lowest weight for 8 "
      "minutes because no answer [0-9]+ [0-9]+ \\[objinfo: Server " +
      Escaped(port) + " 445\\]");
}

// Cycles in which the server on 127.0.0.1:port was still inside its bad period.
std::regex StillBad(uint16_t port) {
  return std::regex("EVENT,src stat calc: .*,isdisabled,.* Server " + Escaped(port) + " 300 ");
}

// The settings of these tests: a one-second cycle; a server that left more than three new
// requests unanswered for a second, while another server answers, is marked bad.
IniSpec HealthSpec() {
  IniSpec spec;
  spec.settings["serverstatival"] = "1";
  spec.settings["maxnoanswercount"] = "3";
  spec.settings["minnoanswerival"] = "1";
  spec.settings["clientiproute"] = "1";
  spec.settings["worketthreads"] = "1";
  spec.settings["loglevel"] = "6";
  return spec;
}

// SIPp's socket buffers (64 KB by default) hold a few hundred datagrams: a SIPp starved for
// half a second on a busy machine would drop what the balancer sent it meanwhile.
const char* const kSippBuffer = "4194304";

// A SIPp server on 127.0.0.1:port that runs the scenario file `scenario`.
std::unique_ptr<Process> StartScenarioServer(uint16_t port, const std::string& dir,
                                             const std::string& scenario) {
  return StartSipp({"-sf", SippScenario(scenario), "-i", "127.0.0.1", "-p",
                    std::to_string(port), "-buff_size", kSippBuffer, "-nostdin", "-trace_err"},
                   dir);
}

// A SIPp server that answers every call (standard SIP), a retransmitted INVITE too.
std::unique_ptr<Process> StartAnsweringServer(uint16_t port, const std::string& dir) {
  return StartScenarioServer(port, dir, "calls_uas_retrans.xml");
}

// Answering servers on `ports`, once each of them listens; empty when one does not come up.
std::vector<std::unique_ptr<Process>> StartAnsweringServers(const std::vector<uint16_t>& ports,
                                                            const std::string& dir) {
  std::vector<std::unique_ptr<Process>> servers;
  for (uint16_t port : ports) servers.push_back(StartAnsweringServer(port, dir));
  for (uint16_t port : ports) {
    if (!WaitBound(port, 30s)) return {};
  }
  return servers;
}

// SIPp client arguments: `calls` calls at `rate` per second from ip, in the phase `prefix`.
std::vector<std::string> ClientArgs(const Balancer& lb, const std::string& prefix,
                                    const std::string& ip, int calls, int rate) {
  const std::string file = lb.dir.File("uac_" + prefix + ".xml");
  WriteFile(file, Replace(ReadFile(SippScenario("health_uac.xml")), "@USER@", prefix));
  return {"127.0.0.1:" + lb.cfg.at("bindport"),
          "-sf",
          file,
          "-i",
          ip,
          "-p",
          std::to_string(FreePort()),
          "-m",
          std::to_string(calls),
          "-r",
          std::to_string(rate),
          "-cid_str",
          prefix + "-%u-%p@%s",
          "-nd",
          "-max_invite_retrans",
          "1",
          "-buff_size",
          kSippBuffer,
          "-nostdin",
          "-trace_err",
          "-timeout",
          "60s",
          "-timeout_error"};
}

// Every evaluation trace that weighed the server (a server below the failover priority is
// not weighed) shows it OK and allowed to keep its transactions; returns their number.
int ExpectAlwaysOk(const Balancer& lb, uint16_t port) {
  const std::regex trace(TraceOf(port));
  int n = 0;
  for (const std::string& l : LogLines(lb.dir.path())) {
    if (!std::regex_search(l, trace) || l.find(",status: ") == std::string::npos) continue;
    ++n;
    EXPECT_NE(l.find(",status: OK,"), std::string::npos) << l;
    EXPECT_NE(l.find(",go: Yes "), std::string::npos) << l;
  }
  return n;
}

// --- an operator's set-up: default settings but a ten-second cycle ---

// Default settings except a ten-second cycle (and the test environment's safety keys); log
// level 6 shows where each new dialog goes.
IniSpec StandardSpec() {
  IniSpec spec;
  spec.settings["serverstatival"] = "10";
  spec.settings["loglevel"] = "6";
  return spec;
}

// A SIPp registrar that answers every REGISTER with 200 (standard SIP).
std::unique_ptr<Process> StartRegistrar(uint16_t port, const std::string& dir) {
  return StartScenarioServer(port, dir, "uas_register.xml");
}

// SIPp client arguments: `count` registrations at `rate` per second from 127.0.0.2, each a new
// dialog of its own user, with Call-IDs that start with the phase `prefix`. Like a population
// of phones, the client keeps its rate while registrations go unanswered: SIPp's own limit of
// open calls (three seconds' worth) would hold new ones back until the unanswered ones time
// out after 32 s.
std::vector<std::string> RegisterArgs(const Balancer& lb, const std::string& prefix, int count,
                                      int rate) {
  return {"127.0.0.1:" + lb.cfg.at("bindport"),
          "-l",
          "100000",
          "-sf",
          SippScenario("uac_register.xml"),
          "-i",
          "127.0.0.2",
          "-p",
          std::to_string(FreePort()),
          "-m",
          std::to_string(count),
          "-r",
          std::to_string(rate),
          "-cid_str",
          prefix + "-%u-%p@%s",
          "-buff_size",
          kSippBuffer,
          "-nostdin",
          "-trace_err",
          "-timeout",
          "120s"};
}

// New dialogs of the phase `prefix` sent to the servers on 127.0.0.1:a and :b.
struct Split {
  int a = 0;
  int b = 0;
};
Split SplitOf(const Balancer& lb, const std::string& prefix, uint16_t a, uint16_t b) {
  const std::regex ra(CallsTo(prefix, a));
  const std::regex rb(CallsTo(prefix, b));
  Split out;
  for (const std::string& l : LogLines(lb.dir.path())) {
    if (std::regex_search(l, ra)) ++out.a;
    if (std::regex_search(l, rb)) ++out.b;
  }
  return out;
}

// Waits until `n` new dialogs of the phase went to the server on 127.0.0.1:port; the time it
// took, or nullopt after `limit`.
std::optional<std::chrono::milliseconds> WaitMoved(const Balancer& lb, const std::string& prefix,
                                                   uint16_t port, int n,
                                                   std::chrono::milliseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  if (WaitCount(lb.dir.path(), std::regex(CallsTo(prefix, port)), n, limit) < n) {
    return std::nullopt;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start);
}

// The index in the log of the first evaluation trace of the server on 127.0.0.1:port from line
// `from` on that does not find it silent; waits up to `limit`. nullopt: none.
std::optional<size_t> WaitAnswering(const Balancer& lb, uint16_t port, size_t from,
                                    std::chrono::milliseconds limit) {
  const std::regex trace(TraceOf(port));
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::vector<std::string> lines = LogLines(lb.dir.path());
    for (size_t i = from; i < lines.size(); ++i) {
      if (std::regex_search(lines[i], trace) && lines[i].find(",silent") == std::string::npos) {
        return i;
      }
    }
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(200ms);
  }
}

// The split of the phase's new dialogs over the next `window`.
Split SplitOver(const Balancer& lb, const std::string& prefix, uint16_t a, uint16_t b,
                std::chrono::milliseconds window) {
  const Split before = SplitOf(lb, prefix, a, b);
  std::this_thread::sleep_for(window);
  const Split after = SplitOf(lb, prefix, a, b);
  return {after.a - before.a, after.b - before.b};
}

// A balancer in front of a preferred server (priority 2) and a standby (priority 1) on fresh
// ports, with `spec`'s settings; `highExtra`: more lines of the preferred server's section.
struct Pool {
  Balancer lb;
  const uint16_t high = FreePort();
  const uint16_t low = FreePort();

  std::unique_ptr<Process> highServer;
  std::unique_ptr<Process> lowServer;

  void Start(IniSpec spec, const std::vector<std::string>& highExtra = {}) {
    spec.Server(0, "127.0.0.1", high, 2, 1, highExtra);
    spec.Server(1, "127.0.0.1", low, 1);
    lb.Start(std::move(spec));
  }
  // Starts the balancer and a server on each port (start(port, folder)); false when one of
  // them does not come up.
  bool StartWithServers(IniSpec spec,
                        std::unique_ptr<Process> (*start)(uint16_t, const std::string&)) {
    Start(std::move(spec));
    if (!lb.WaitReady()) return false;
    highServer = start(high, lb.dir.path());
    lowServer = start(low, lb.dir.path());
    return WaitBound(high, 30s) && WaitBound(low, 30s);
  }
};

// Stops the balancer of a long run under load. Its exit status is reported, not judged here:
// these tests are about where the traffic goes (the orderly stop has tests of its own).
void StopBalancer(Balancer& lb) {
  const int rc = lb.proc->Stop(20s);
  if (rc != 0) std::cout << "QENSrv exit status " << rc << ":\n" << lb.proc->Output() << "\n";
}

// This machine's monotonic milliseconds: the balancer's tick.
uint32_t MonotonicTick() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                               static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

// SIPp client arguments for calls of two seconds (see ClientArgs) that write their counts to
// `stats` once a second (read them with CallCountsOf).
std::vector<std::string> TwoSecondCallArgs(const Balancer& lb, const std::string& prefix,
                                           const std::string& ip, int rate,
                                           const std::string& stats) {
  std::vector<std::string> args = ClientArgs(lb, prefix, ip, 100000, rate);
  const std::string file = lb.dir.File("uac_" + prefix + "_long.xml");
  WriteFile(file, Replace(ReadFile(args[2]), "<pause milliseconds=\"100\"/>",
                          "<pause milliseconds=\"2000\"/>"));
  args[2] = file;
  // Calls to a stopped server stay open a while.
  args.insert(args.end(), {"-l", "2000", "-trace_stat", "-stf", stats, "-fd", "1"});
  return args;
}

// Calls a SIPp client has ended so far, by outcome.
struct CallCounts {
  long succeeded = 0;
  long failed = 0;
};
CallCounts operator-(const CallCounts& a, const CallCounts& b) {
  return {a.succeeded - b.succeeded, a.failed - b.failed};
}
CallCounts operator+(const CallCounts& a, const CallCounts& b) {
  return {a.succeeded + b.succeeded, a.failed + b.failed};
}

// The counts of the last complete line of a SIPp statistics file (-trace_stat).
CallCounts CallCountsOf(const std::string& stats) {
  std::vector<std::vector<std::string>> rows;
  std::string text = ReadFile(stats);
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line still being written
    std::vector<std::string> fields;
    const std::string line = text.substr(at, end - at);
    for (size_t from = 0;;) {
      const size_t semi = line.find(';', from);
      fields.push_back(line.substr(from, semi - from));
      if (semi == std::string::npos) break;
      from = semi + 1;
    }
    rows.push_back(std::move(fields));
    at = end + 1;
  }
  CallCounts out;
  if (rows.size() < 2) return out;
  const std::vector<std::string>& head = rows.front();
  const std::vector<std::string>& last = rows.back();
  for (size_t i = 0; i < head.size() && i < last.size(); ++i) {
    if (head[i] == "SuccessfulCall(C)") out.succeeded = std::stol(last[i]);
    if (head[i] == "FailedCall(C)") out.failed = std::stol(last[i]);
  }
  return out;
}

// --- many records, then a bad mark ---

// A registrar for one client address: answers every REGISTER with 200 while `answering` is
// set (copying Via, From, To, Call-ID and CSeq), and counts the requests it got.
class QuickRegistrar {
 public:
  explicit QuickRegistrar(uint16_t port)
      : peer_([this](const std::string& got) { return Answer(got); }, port) {}
  QuickRegistrar(const QuickRegistrar&) = delete;
  QuickRegistrar& operator=(const QuickRegistrar&) = delete;

  std::atomic<bool> answering{true};
  std::atomic<int> requests{0};

 private:
  // On the responder's thread.
  std::vector<std::string> Answer(const std::string& got) {
    static const char* kCopied[] = {"via:", "from:", "to:", "call-id:", "cseq:"};
    if (got.compare(0, 9, "REGISTER ") != 0) return {};
    ++requests;
    if (!answering) return {};
    std::string reply = "SIP/2.0 200 OK\r\n";
    size_t at = got.find("\r\n");
    while (at != std::string::npos && at + 2 < got.size()) {
      const size_t end = got.find("\r\n", at + 2);
      if (end == std::string::npos || end == at + 2) break;
      const std::string line = got.substr(at + 2, end - at - 2);
      std::string lower = line;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (const char* name : kCopied) {
        if (lower.compare(0, std::strlen(name), name) == 0) {
          reply += line + "\r\n";
          break;
        }
      }
      at = end;
    }
    reply += "Content-Length: 0\r\n\r\n";
    return {reply};
  }

  UdpResponder peer_;  // last: starts after the members it uses
};

// Registers `count` new users (a new From and Contact user and Call-ID each) from `ip`
// through the balancer, keeping at most `window` unanswered; returns how many were answered.
int RegisterMany(const Balancer& lb, const std::string& ip, int count, int window) {
  UdpPeer client(ip);
  const uint16_t lbPort = static_cast<uint16_t>(std::stoi(lb.cfg.at("bindport")));
  const std::string tail = "@" + ip + ":" + std::to_string(client.port());
  int sent = 0;
  int answered = 0;
  int done = 0;  // answered, or given up after a quiet while
  while (done < count) {
    while (sent < count && sent - done < window) {
      const std::string n = std::to_string(sent++);
      client.SendTo("127.0.0.1", lbPort,
                    "REGISTER sip:127.0.0.1:" + std::to_string(lbPort) +
                        " SIP/2.0\r\nVia: SIP/2.0/UDP " + ip + ":" +
                        std::to_string(client.port()) + ";branch=z9hG4bK-many" + n +
                        "\r\nFrom: <sip:rf" + n + tail + ">;tag=f" + n + "\r\nTo: <sip:rf" + n +
                        tail + ">\r\nCall-ID: many-" + n + tail + "\r\nCSeq: 1 REGISTER\r\n" +
                        "Contact: <sip:rc" + n + tail + ">\r\nMax-Forwards: 70\r\n" +
                        "Expires: 3600\r\nContent-Length: 0\r\n\r\n");
    }
    if (client.Receive(1s)) {
      ++answered;
      ++done;
    } else {
      done = sent;  // a second without answers: what is out is lost
    }
  }
  return answered;
}

// The router (of `routers`) that the balancer's default node hash gives a client address.
uint32_t RouterOf(const std::string& ip, uint32_t routers) {
  return XXH32(ip.data(), ip.size(), 0) % routers;
}

// "deleted <n>/<left> old ip and <u>/<left> old user in <ms> msec": the erased users.
int ErasedUsers(const Balancer& lb) {
  static const std::regex re("old ip and ([0-9]+)/[0-9]+ old user in");
  int most = 0;
  for (const std::string& l : LogLines(lb.dir.path())) {
    std::smatch m;
    if (std::regex_search(l, m, re)) most = std::max(most, std::stoi(m[1]));
  }
  return most;
}


TEST(HealthE2ETest, SilentServerIsMarkedBadAndNewCallsLeaveIt) {
  if (!HaveSipp()) GTEST_SKIP() << "sipp (sip-tester) is not installed";
  Balancer lb;
  const uint16_t good = FreePort();
  const uint16_t mute = FreePort();
  IniSpec spec = HealthSpec();
  spec.Server(0, "127.0.0.1", good);
  spec.Server(1, "127.0.0.1", mute);
  lb.Start(spec);
  ASSERT_TRUE(lb.WaitReady()) << lb.proc->Output();

  auto answering = StartAnsweringServer(good, lb.dir.path());
  ASSERT_TRUE(WaitBound(good, 15s));
  SilentServer silent(mute);

  // Calls at 20 a second; the silent server takes its share and answers none of them.
  auto load = StartSipp(ClientArgs(lb, "a", "127.0.0.2", 1000, 20), lb.dir.path());
  ASSERT_TRUE(WaitForLog(lb.dir.path(), MarkedBad(mute), 30s).has_value()) << lb.Health();
  // Two more cycles with traffic: the mark holds and the router has taken the new weights.
  EXPECT_GE(WaitCount(lb.dir.path(), StillBad(mute), 2, 20s), 2) << lb.Health();
  load->Stop(5s);
  EXPECT_GT(silent.Calls("a"), 3);
  EXPECT_GT(lb.Count(CallsTo("a", mute)), 3);

  // New calls after the mark: every one is answered, none reaches the silent server.
  const int calls = 40;
  const int rc = RunSipp(ClientArgs(lb, "b", "127.0.0.2", calls, 20), lb.dir.path(), 60s);
  EXPECT_EQ(rc, 0) << SippErrors(lb.dir.path()) << lb.Health();
  EXPECT_EQ(WaitCount(lb.dir.path(), std::regex(CallsTo("b", good)), calls, 10s), calls);
  EXPECT_EQ(lb.Count(CallsTo("b", mute)), 0);
  EXPECT_EQ(silent.Calls("b"), 0);

  // Only the silent server was marked; the answering one kept OK in every cycle.
  EXPECT_EQ(lb.Count("mark server "), 1) << lb.Health();
  EXPECT_GE(ExpectAlwaysOk(lb, good), 4);

  answering->Stop(2s);
  EXPECT_EQ(lb.proc->Stop(20s), 0);
}

TEST(HealthE2ETest, SilentPreferredServerFailsOverUnblamed) {
  if (!HaveSipp()) GTEST_SKIP() << "sipp (sip-tester) is not installed";
  Balancer lb;
  const uint16_t high = FreePort();
  const uint16_t low = FreePort();
  IniSpec spec = HealthSpec();
  spec.Server(0, "127.0.0.1", high, 2);  // the larger priority number is preferred
  spec.Server(1, "127.0.0.1", low, 1);
  lb.Start(spec);
  ASSERT_TRUE(lb.WaitReady()) << lb.proc->Output();

  auto highServer = StartAnsweringServer(high, lb.dir.path());
  ASSERT_TRUE(WaitBound(high, 15s));
  auto lowSilent = std::make_unique<SilentServer>(low);

  // The preferred server answers: every call goes to it.
  EXPECT_EQ(RunSipp(ClientArgs(lb, "a", "127.0.0.2", 20, 20), lb.dir.path(), 60s), 0)
      << SippErrors(lb.dir.path());
  EXPECT_EQ(WaitCount(lb.dir.path(), std::regex(CallsTo("a", high)), 20, 10s), 20);
  EXPECT_EQ(lb.Count(CallsTo("a", low)), 0);

  // The preferred server stops answering (its port stays bound, nothing comes back) and the
  // lower one answers nothing either. Nobody is blamed, the fault may be ours; but the silent
  // preferred server does not keep the traffic: the calls move on to the lower priority, and
  // then both are silent.
  highServer->Stop(2s);
  auto highSilent = std::make_unique<SilentServer>(high);
  auto load = StartSipp(ClientArgs(lb, "b", "127.0.0.2", 1000, 10), lb.dir.path());
  EXPECT_GE(WaitCount(lb.dir.path(), SilentTrace(low), 3, 30s), 3) << lb.Health();
  EXPECT_GT(lowSilent->Calls("b"), 0);
  EXPECT_GT(lb.Count(CallsTo("b", low)), 0);
  EXPECT_EQ(lb.Count("mark server "), 0) << lb.Health();
  EXPECT_EQ(lb.Count("WARNING,server failover on priority 1 \\[objinfo: Main_14051\\]"), 1)
      << lb.Health();
  for (const std::string& l : LogLines(lb.dir.path())) {
    if (std::regex_search(l, std::regex(TraceOf(high))) && l.find(",status: ") != std::string::npos) {
      EXPECT_NE(l.find(",status: OK,"), std::string::npos) << "its status is left alone: " << l;
    }
  }

  // The lower server answers again: the silent one is blamed, and new calls go to the lower
  // priority and are answered.
  lowSilent.reset();
  auto lowServer = StartAnsweringServer(low, lb.dir.path());
  ASSERT_TRUE(WaitBound(low, 15s));
  ASSERT_TRUE(WaitForLog(lb.dir.path(), MarkedBad(high), 30s).has_value()) << lb.Health();
  EXPECT_GE(WaitCount(lb.dir.path(), StillBad(high), 2, 20s), 2) << lb.Health();
  load->Stop(5s);

  const int calls = 30;
  EXPECT_EQ(RunSipp(ClientArgs(lb, "c", "127.0.0.2", calls, 20), lb.dir.path(), 60s), 0)
      << SippErrors(lb.dir.path()) << lb.Health();
  EXPECT_EQ(WaitCount(lb.dir.path(), std::regex(CallsTo("c", low)), calls, 10s), calls);
  EXPECT_EQ(lb.Count(CallsTo("c", high)), 0);
  EXPECT_EQ(highSilent->Calls("c"), 0);

  // The failover stays in force in every later cycle, and was told once.
  EXPECT_GE(WaitCount(lb.dir.path(), StillBad(high), 4, 20s), 4) << lb.Health();
  EXPECT_EQ(lb.Count("failover"), 1) << lb.Health();
  EXPECT_EQ(lb.Count("mark server "), 1) << "only the silent one: " << lb.Health();

  lowServer->Stop(2s);
  EXPECT_EQ(lb.proc->Stop(20s), 0);
}

// REGISTER-only traffic, default settings: when the preferred server and the standby both
// stop, the preferred one is left within a minute although nobody may be blamed, and neither
// is marked bad. When the preferred server answers again, the registrations come back to it
// with the cycle that finds it answering.
TEST(HealthE2ETest, RegistrationsLeaveADeadPreferredServerAndComeBack) {
  if (!HaveSipp()) GTEST_SKIP() << "sipp (sip-tester) is not installed";
  Pool pool;
  Balancer& lb = pool.lb;
  const uint16_t high = pool.high;
  const uint16_t low = pool.low;
  ASSERT_TRUE(pool.StartWithServers(StandardSpec(), StartRegistrar)) << lb.proc->Output();
  auto& highServer = pool.highServer;
  auto& lowServer = pool.lowServer;

  // Both answer: the registrations go to the preferred server.
  EXPECT_EQ(RunSipp(RegisterArgs(lb, "a", 200, 200), lb.dir.path(), 60s), 0)
      << SippErrors(lb.dir.path());
  EXPECT_EQ(WaitCount(lb.dir.path(), std::regex(CallsTo("a", high)), 200, 10s), 200);
  EXPECT_EQ(lb.Count(CallsTo("a", low)), 0);

  // Both stop. Within a minute new registrations go to the standby.
  highServer->Stop(2s);
  lowServer->Stop(2s);
  auto highDown = std::make_unique<SilentServer>(high);
  SilentServer lowDown(low);
  auto load = StartSipp(RegisterArgs(lb, "b", 100000, 40), lb.dir.path());
  const auto moved = WaitMoved(lb, "b", low, 20, 60s);
  ASSERT_TRUE(moved.has_value()) << lb.Health();
  std::cout << "registrations moved to the standby " << moved->count() << " ms after the stop\n";
  const Split next = SplitOver(lb, "b", high, low, 4s);
  EXPECT_GE(next.b, 9 * next.a) << lb.Health();

  // A cycle later the standby is found silent as well; nobody answers, so neither is marked
  // bad.
  EXPECT_GE(WaitCount(lb.dir.path(), SilentTrace(low), 1, 15s), 1) << lb.Health();
  EXPECT_EQ(lb.Count("mark server "), 0) << lb.Health();

  // The preferred server answers again: from the cycle that finds it answering on, the new
  // registrations go to it.
  const size_t restart = LogLines(lb.dir.path()).size();
  highDown.reset();
  highServer = StartRegistrar(high, lb.dir.path());
  ASSERT_TRUE(WaitBound(high, 15s));
  ASSERT_TRUE(WaitAnswering(lb, high, restart, 30s).has_value()) << lb.Health();
  load->Stop(1s);
  RunSipp(RegisterArgs(lb, "c", 50, 25), lb.dir.path(), 60s);
  const Split back = SplitOf(lb, "c", high, low);
  EXPECT_EQ(back.a + back.b, 50);
  EXPECT_GE(back.a, 45) << lb.Health();

  highServer->Stop(2s);
  StopBalancer(lb);
}

// Calls at 30 a second, default settings: the preferred server stops; within a minute new
// calls go to the standby and are answered.
TEST(HealthE2ETest, CallsLeaveADeadPreferredServerWithinAMinute) {
  if (!HaveSipp()) GTEST_SKIP() << "sipp (sip-tester) is not installed";
  Pool pool;
  Balancer& lb = pool.lb;
  const uint16_t high = pool.high;
  const uint16_t low = pool.low;
  ASSERT_TRUE(pool.StartWithServers(StandardSpec(), StartAnsweringServer)) << lb.proc->Output();
  auto& highServer = pool.highServer;
  auto& lowServer = pool.lowServer;

  // Traffic the preferred server has carried so far. At a ten-second cycle the derived
  // no-answer limit equals the server's request count between 361 and 1,800 requests (it can
  // never be passed there); a balancer that has carried more is what an operator runs.
  EXPECT_EQ(RunSipp(ClientArgs(lb, "a", "127.0.0.2", 1200, 200), lb.dir.path(), 60s), 0)
      << SippErrors(lb.dir.path());
  EXPECT_EQ(WaitCount(lb.dir.path(), std::regex(CallsTo("a", high)), 1200, 10s), 1200);

  highServer->Stop(2s);
  SilentServer highDown(high);
  auto load = StartSipp(ClientArgs(lb, "b", "127.0.0.2", 100000, 30), lb.dir.path());
  const auto moved = WaitMoved(lb, "b", low, 30, 60s);
  ASSERT_TRUE(moved.has_value()) << lb.Health();
  std::cout << "calls moved to the standby " << moved->count() << " ms after the stop\n";
  const Split next = SplitOver(lb, "b", high, low, 6s);
  load->Stop(1s);
  EXPECT_GE(next.b, 9 * next.a) << lb.Health();
  EXPECT_GE(next.b, 100);

  lowServer->Stop(2s);
  StopBalancer(lb);
}

// A preferred server whose bad period ends while it is still dead is tried at Lowest weight:
// it gets a few calls, fails its trial and is marked bad again, and then gets none.
TEST(HealthE2ETest, DeadServerAtTheEndOfItsBadPeriodGetsAFewCalls) {
  if (!HaveSipp()) GTEST_SKIP() << "sipp (sip-tester) is not installed";
  Pool pool;
  Balancer& lb = pool.lb;
  const uint16_t high = pool.high;
  const uint16_t low = pool.low;
  SilentServer dead(high);
  IniSpec spec = StandardSpec();
  spec.settings["savebadserverstate"] = "1";
  // A bad mark kept from an earlier run that ends 8 s from now.
  pool.Start(spec, {"isbad=" + std::to_string(MonotonicTick() + 8000)});
  ASSERT_TRUE(lb.WaitReady()) << lb.proc->Output();
  auto lowServer = StartAnsweringServer(low, lb.dir.path());
  ASSERT_TRUE(WaitBound(low, 15s));

  auto load = StartSipp(ClientArgs(lb, "a", "127.0.0.2", 100000, 10), lb.dir.path());
  const std::regex remarked(
      "WARNING,re-mark server 127\\.0\\.0\\.1 as bad\\. set to lowest weight for 30 minutes "
      "because no answer after recovery [0-9]+ [0-9]+ \\[objinfo: Server " +
      Escaped(high) + " 444\\]");
  ASSERT_TRUE(WaitForLog(lb.dir.path(), remarked, 60s).has_value()) << lb.Health();
  EXPECT_GE(lb.Count(",recovered1"), 1) << lb.Health();
  const int tried = dead.Calls("a");
  const Split split = SplitOf(lb, "a", high, low);
  std::cout << "calls to the dead server after its bad period: " << tried << " of "
            << split.a + split.b << "\n";
  EXPECT_GT(tried, 0) << "it was tried";
  EXPECT_LE(tried, 30) << lb.Health();

  // Marked again: the routers take the weights of that cycle, then it gets nothing.
  std::this_thread::sleep_for(1s);
  const int marked = dead.Calls("a");
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(dead.Calls("a"), marked);
  load->Stop(1s);

  lowServer->Stop(2s);
  StopBalancer(lb);
}

// Many records (a new user per dialog, as a client population makes them), then a server is
// marked bad and the full clean-up erases them: the calls in progress on the same router
// meanwhile all succeed. A router busy with a long clean-up left its queue waiting until the
// clients retransmitted their INVITEs, and both copies reached the server back to back: a
// standard server then drops the call it has just answered.
TEST(HealthE2ETest, BadMarkAndFullCleanupLoseNoCallInProgress) {
  if (!HaveSipp()) GTEST_SKIP() << "sipp (sip-tester) is not installed";
  // The caller and the registering clients on one router of four.
  const std::string caller = "127.0.0.2";
  std::string many;
  for (int i = 3; i <= 9 && many.empty(); ++i) {
    const std::string ip = "127.0.0." + std::to_string(i);
    if (RouterOf(ip, 4) == RouterOf(caller, 4)) many = ip;
  }
  ASSERT_FALSE(many.empty());

  Balancer lb;
  const uint16_t calls = FreePort();
  const uint16_t registrar = FreePort();
  IniSpec spec = HealthSpec();
  spec.settings["worketthreads"] = "4";
  spec.settings["serverstatival"] = "2";
  spec.settings["loglevel"] = "5";
  // Records idle for 5 s go at a full clean-up.
  spec.settings["keeptransaction"] = "5";
  spec.Server(0, "127.0.0.1", calls, 2);
  spec.Server(1, "127.0.0.1", registrar, 1, 1, {"fixroute_caller_ip_0=" + many});
  lb.Start(spec);
  ASSERT_TRUE(lb.WaitReady()) << lb.proc->Output();
  // The witness of a stall: a call whose INVITE reaches the server again after its 200 fails.
  auto answering = StartScenarioServer(calls, lb.dir.path(), "calls_uas.xml");
  ASSERT_TRUE(WaitBound(calls, 15s));
  QuickRegistrar users(registrar);

  // The records: 150,000 registrations of new users, answered.
  const int count = 150000;
  const int registered = RegisterMany(lb, many, count, 400);
  EXPECT_GE(registered, count * 9 / 10);

  // Calls from here until the clean-up is over, 60 a second; they are also the answers that
  // let the silent registrar be blamed. (Beside the registrations' flood, a busy machine would
  // hold their INVITEs back by itself.) The callers retransmit an unanswered INVITE after the
  // standard 500 ms: a clean-up that holds the router's queue that long loses calls (a shorter
  // timer would also count the pauses of a busy machine).
  std::vector<std::string> args = ClientArgs(lb, "a", caller, 10000000, 60);
  // The run's time limit: a busy machine may take minutes.
  *(std::find(args.begin(), args.end(), "-timeout") + 1) = "900s";
  auto load = StartSipp(args, lb.dir.path());

  // The registrar falls silent while the call server answers: it is marked bad, and the next
  // refresh of each router runs the full clean-up over the records, now idle.
  std::this_thread::sleep_for(1s);
  users.answering = false;
  RegisterMany(lb, many, 10, 10);
  ASSERT_TRUE(WaitForLog(lb.dir.path(), MarkedBad(registrar), 120s).has_value()) << lb.Health();
  const auto erased = [&] { return ErasedUsers(lb) >= registered; };
  for (auto end = std::chrono::steady_clock::now() + 120s;
       !erased() && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(erased()) << ErasedUsers(lb) << " users erased";

  // Calls that were in progress during the clean-up end; then no new ones (SIGUSR1: SIPp ends
  // once its calls have), and every call of the run succeeded.
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(load->Signal(SIGUSR1));
  const std::optional<int> rc = load->Wait(120s);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ(*rc, 0) << "calls failed: " << SippErrors(lb.dir.path()) << load->Output();
  for (const std::string& l : LogLines(lb.dir.path())) {
    if (l.find(" msec [objinfo: Router") != std::string::npos &&
        l.find("EVENT,deleted ") != std::string::npos && l.find(" 0 msec") == std::string::npos) {
      std::cout << l << "\n";
    }
  }

  answering->Stop(2s);
  StopBalancer(lb);
}

// Short calls (every call shorter than fw_mincallduration, so both client addresses soon pass
// fw_maxsubswroncallstats and leave the quality figures) do not hide a dead server: one of two
// equal servers stops for a minute; within the failover time its share of the new calls goes
// to the other, it never holds more calls than its full-server limit, and the client-address
// records never move to it once it is found silent.
TEST(HealthE2ETest, ShortCallsDoNotHideADeadServer) {
  if (!HaveSipp()) GTEST_SKIP() << "sipp (sip-tester) is not installed";
  Balancer lb;
  uint16_t a = FreePort();
  uint16_t b = FreePort();
  IniSpec spec = StandardSpec();
  spec.settings["fw_enable"] = "2";  // the default: the wrong-call rules apply
  spec.settings["fw_maxsubswroncallstats"] = "300";
  spec.settings["worketthreads"] = "1";
  spec.Server(0, "127.0.0.1", a);
  spec.Server(1, "127.0.0.1", b);
  lb.Start(spec);
  ASSERT_TRUE(lb.WaitReady()) << lb.proc->Output();
  auto serverA = StartAnsweringServer(a, lb.dir.path());
  auto serverB = StartAnsweringServer(b, lb.dir.path());
  ASSERT_TRUE(WaitBound(a, 30s) && WaitBound(b, 30s));

  // Traffic so far: both addresses pass the statistics limit (every call is a wrong one), and
  // the servers have carried enough for the derived no-answer limit to be passed.
  {
    auto first = StartSipp(ClientArgs(lb, "a", "127.0.0.2", 1900, 200), lb.dir.path());
    auto second = StartSipp(ClientArgs(lb, "a", "127.0.0.3", 1900, 200), lb.dir.path());
    EXPECT_EQ(first->Wait(60s), std::optional<int>(0)) << SippErrors(lb.dir.path());
    EXPECT_EQ(second->Wait(60s), std::optional<int>(0)) << SippErrors(lb.dir.path());
  }
  EXPECT_EQ(lb.Count("WARNING, will not check stats for ip 127\\.0\\.0\\.[23] because too many "
                     "subsequent wrong calls: 300"),
            2)
      << lb.Health();

  // Two-second calls from both addresses, 50 a second each; server A stops (its port stays
  // bound, nothing comes back).
  auto twoSeconds = [&](const std::string& ip) {
    std::vector<std::string> args = ClientArgs(lb, "b", ip, 100000, 50);
    const std::string file = lb.dir.File("uac_b_long.xml");
    WriteFile(file, Replace(ReadFile(lb.dir.File("uac_b.xml")), "<pause milliseconds=\"100\"/>",
                            "<pause milliseconds=\"2000\"/>"));
    args[2] = file;
    args.insert(args.end(), {"-l", "2000"});  // calls to the dead server stay open a while
    return StartSipp(args, lb.dir.path());
  };
  auto first = twoSeconds("127.0.0.2");
  auto second = twoSeconds("127.0.0.3");
  std::this_thread::sleep_for(3s);
  // The server that carries (most of) the calls stops: from here on it is A.
  const Split before = SplitOf(lb, "b", a, b);
  if (before.b > before.a) {
    std::swap(a, b);
    std::swap(serverA, serverB);
  }
  serverA->Stop(2s);
  const size_t stopLine = LogLines(lb.dir.path()).size();
  SilentServer downA(a);
  const auto moved = std::chrono::steady_clock::now();

  // Within the failover time the new calls go to B.
  std::optional<std::chrono::milliseconds> took;
  while (!took && std::chrono::steady_clock::now() - moved < 60s) {
    const Split next = SplitOver(lb, "b", a, b, 4s);
    if (next.b >= 100 && next.b >= 9 * next.a) {
      took = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - moved);
    }
  }
  ASSERT_TRUE(took.has_value()) << lb.Health();
  std::cout << "short calls moved to the other server " << took->count()
            << " ms after the stop (4-s windows)\n";
  EXPECT_LE(*took, 50s) << lb.Health();

  // The rest of the minute: A gets nothing more, and never held more than its full-server
  // limit of new calls.
  while (std::chrono::steady_clock::now() - moved < 60s) std::this_thread::sleep_for(500ms);
  first->Stop(1s);
  second->Stop(1s);
  std::cout << "calls to the stopped server: " << downA.Calls("b") << "\n";
  EXPECT_LE(downA.Calls("b"), 1000) << lb.Health();

  // Once it was found silent, no client-address record moved to it.
  const std::vector<std::string> lines = LogLines(lb.dir.path());
  const std::regex silent(SilentTrace(a));
  const std::regex toA("EVENT, hip server changed from .* to Server " + Escaped(a) +
                       " 2001 on INVITE");
  size_t found = lines.size();
  for (size_t i = stopLine; i < lines.size() && found == lines.size(); ++i) {
    if (std::regex_search(lines[i], silent)) found = i;
  }
  EXPECT_LT(found, lines.size()) << "found silent: " << lb.Health();
  for (size_t i = found; i < lines.size(); ++i) {
    EXPECT_FALSE(std::regex_search(lines[i], toA)) << lines[i];
  }

  serverB->Stop(2s);
  StopBalancer(lb);
}

// Two equal servers and calls of two seconds from two client addresses (fw_mincallduration 5,
// fw_maxsubswroncallstats 300): the server that carries them is marked bad for their ACD
// before the clients pass the wrong-call limit, and the calls move to the other one. That one
// then stops (SIGSTOP: its port stays bound, nothing comes back) and is found silent while
// nobody else is asked anything. The server that answers, though marked bad, takes the new
// calls: a silent server never wins over one that answers, and the client addresses' records
// do not hold their callers on it.
TEST(HealthE2ETest, ASilentServerNeverWinsOverOneThatAnswers) {
  if (!HaveSipp()) GTEST_SKIP() << "sipp (sip-tester) is not installed";
  Balancer lb;
  const std::vector<uint16_t> ports = {FreePort(), FreePort()};
  IniSpec spec = StandardSpec();
  spec.settings["serverstatival"] = "1";
  spec.settings["fw_enable"] = "2";  // the default: the wrong-call rules apply
  spec.settings["fw_maxsubswroncallstats"] = "300";
  spec.settings["worketthreads"] = "1";
  // A window of 400 calls: the carrying server's ACD closes it (twice: Lower, then the bad
  // mark) before the clients pass the wrong-call limit, and the other server's share of the
  // 600 counted calls never does.
  spec.settings["callcountforstat"] = "400";
  // Silent after 50 unanswered requests and two seconds (a 90-s cycle derives 30 s).
  spec.settings["maxnoanswercount"] = "50";
  spec.settings["minnoanswerival"] = "2";
  spec.Server(0, "127.0.0.1", ports[0]);
  spec.Server(1, "127.0.0.1", ports[1]);
  lb.Start(spec);
  ASSERT_TRUE(lb.WaitReady()) << lb.proc->Output();
  std::vector<std::unique_ptr<Process>> servers = StartAnsweringServers(ports, lb.dir.path());
  ASSERT_EQ(servers.size(), 2u);

  const std::string stats[2] = {lb.dir.File("calls_2.csv"), lb.dir.File("calls_3.csv")};
  auto first = StartSipp(TwoSecondCallArgs(lb, "b", "127.0.0.2", 50, stats[0]), lb.dir.path());
  auto second = StartSipp(TwoSecondCallArgs(lb, "b", "127.0.0.3", 50, stats[1]), lb.dir.path());
  auto counts = [&] { return CallCountsOf(stats[0]) + CallCountsOf(stats[1]); };

  // The carrying server is marked bad for its ACD; the calls go to the other one.
  const std::regex acdMark(
      "IMPORTANT,WARNING,mark server 127\\.0\\.0\\.1 as bad\\. set to lowest weight for 8 "
      "minutes because ACD is [0-9] \\[objinfo: Server 127\\.0\\.0\\.1:([0-9]+) 445\\]");
  const std::optional<std::string> mark = WaitForLog(lb.dir.path(), acdMark, 60s);
  ASSERT_TRUE(mark.has_value()) << lb.Health();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*mark, m, acdMark));
  const int bad = std::stoi(m[1]) == ports[0] ? 0 : 1;
  const int other = 1 - bad;
  const Split moved = SplitOver(lb, "b", ports[bad], ports[other], 3s);
  ASSERT_GE(moved.b, 9 * moved.a) << lb.Health();
  ASSERT_GE(moved.b, 100) << lb.Health();
  ASSERT_EQ(lb.Count("because ACD is"), 1) << "only the first one: " << lb.Health();

  // The other server stops. Its silence is found within seconds (a 90-s cycle takes up to two
  // minutes); the last eight seconds of a 20-s stop stand for the last 20 s of a 70-s one.
  ASSERT_TRUE(servers[other]->Signal(SIGSTOP));
  const auto stopped = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(stopped + 12s);
  const Split before = SplitOf(lb, "b", ports[bad], ports[other]);
  std::this_thread::sleep_until(stopped + 14s);  // calls end about two seconds after they start
  const CallCounts from = counts();
  std::this_thread::sleep_until(stopped + 20s);
  const Split after = SplitOf(lb, "b", ports[bad], ports[other]);
  std::this_thread::sleep_until(stopped + 22s);
  const CallCounts last = counts() - from;
  servers[other]->Signal(SIGCONT);
  first->Stop(1s);
  second->Stop(1s);

  const Split split{after.a - before.a, after.b - before.b};
  std::cout << "last 8 s of the stop: " << last.succeeded << " calls succeeded, " << last.failed
            << " failed; new calls to the answering server " << split.a << ", to the stopped one "
            << split.b << "\n";
  EXPECT_GE(last.succeeded, 100) << lb.Health();
  EXPECT_GE(last.succeeded, 4 * last.failed) << lb.Health();  // at least 80 % succeed
  EXPECT_GE(split.a, 4 * split.b) << lb.Health();
  EXPECT_GE(WaitCount(lb.dir.path(), SilentTrace(ports[other]), 1, 1s), 1)
      << "found silent: " << lb.Health();

  for (auto& server : servers) server->Stop(2s);
  StopBalancer(lb);
}

// The status line that the admin command "servers" prints for the server on 127.0.0.1:port.
std::string StatusLineOf(const std::string& servers, uint16_t port) {
  const size_t at = servers.find("address: 127.0.0.1:" + std::to_string(port) + ",");
  if (at == std::string::npos) return "";
  const size_t start = servers.rfind("\r\n", at);
  const size_t from = start == std::string::npos ? 0 : start + 2;
  return servers.substr(from, servers.find("\r\n", at) - from);
}

// A reload keeps what the balancer knows of a server whose section keeps its address and port.
// A server stops, and reloads come every three seconds, each sooner than its silence (four
// seconds without an answer) could be found were its unanswered run to start again: it is
// found silent, marked bad and left. Later reloads, each after more than that time, leave it
// at Bad for its first period, never re-marked for a longer one. A reload that gives its
// section another port starts the server there fresh, and new calls go to it.
TEST(HealthE2ETest, AReloadKeepsWhatItKnowsOfAServer) {
  if (!HaveSipp()) GTEST_SKIP() << "sipp (sip-tester) is not installed";
  if (Python().empty()) GTEST_SKIP() << "python3 is not installed";
  Balancer lb;
  const uint16_t good = FreePort();
  const uint16_t stopped = FreePort();
  const std::string key = "E2eHealthKey43";
  IniSpec spec = HealthSpec();
  spec.settings["maxnoanswercount"] = "20";
  spec.settings["minnoanswerival"] = "4";
  spec.settings["adminkey"] = key;
  spec.Server(0, "127.0.0.1", good);
  spec.Server(1, "127.0.0.1", stopped);
  lb.Start(spec);
  ASSERT_TRUE(lb.WaitReady()) << lb.proc->Output();
  std::vector<std::unique_ptr<Process>> servers = StartAnsweringServers({good, stopped},
                                                                       lb.dir.path());
  ASSERT_EQ(servers.size(), 2u);
  std::unique_ptr<Process>& stoppedServer = servers[1];
  auto admin = [&](const std::vector<std::string>& commands) {
    return AdminReplies(lb.cfg.at("adminport"), key, commands, lb.dir.path());
  };

  auto load = StartSipp(ClientArgs(lb, "a", "127.0.0.2", 100000, 20), lb.dir.path());
  ASSERT_TRUE(WaitMoved(lb, "a", stopped, 10, 30s).has_value()) << lb.Health();

  // The server stops (its port stays bound); reloads every three seconds.
  ASSERT_TRUE(stoppedServer->Signal(SIGSTOP));
  const auto stop = std::chrono::steady_clock::now();
  const std::regex marked = MarkedBad(stopped);
  int reloads = 0;
  while (CountLog(lb.dir.path(), marked) == 0 && std::chrono::steady_clock::now() - stop < 40s) {
    std::this_thread::sleep_for(3s);
    ASSERT_EQ(admin({"reload"}), std::vector<std::string>{"OK\r\n"});
    ++reloads;
  }
  ASSERT_EQ(CountLog(lb.dir.path(), marked), 1) << reloads << " reloads: " << lb.Health();
  std::cout << "marked bad "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - stop)
                   .count()
            << " ms after the stop, " << reloads << " reloads in between\n";
  std::this_thread::sleep_for(2s);  // the routers take the weights of that cycle
  const Split left = SplitOver(lb, "a", good, stopped, 4s);
  EXPECT_GE(left.a, 40) << lb.Health();
  EXPECT_GE(left.a, 9 * left.b) << lb.Health();

  // Later reloads leave it at Bad for its first period: never re-marked for a longer one.
  for (int i = 0; i < 3; ++i) {
    const std::vector<std::string> replies = admin({"reload", "servers"});
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], "OK\r\n");
    const std::string line = StatusLineOf(replies[1], stopped);
    EXPECT_NE(line.find(", status: Bad because [no answer "), std::string::npos) << line;
    EXPECT_NE(line.find(" count: 1 srvreset: "), std::string::npos) << line;
    std::this_thread::sleep_for(6s);
  }
  EXPECT_EQ(lb.Count("mark server "), 1) << lb.Health();

  // Its section names another port, where a server answers: a fresh server, new calls go to it.
  stoppedServer->Signal(SIGCONT);
  stoppedServer->Stop(2s);
  const uint16_t moved = FreePort();
  std::vector<std::unique_ptr<Process>> movedServers = StartAnsweringServers({moved}, lb.dir.path());
  ASSERT_EQ(movedServers.size(), 1u);
  std::unique_ptr<Process>& movedServer = movedServers[0];
  IniSpec next;
  next.settings = lb.cfg;
  next.Server(0, "127.0.0.1", good);
  next.Server(1, "127.0.0.1", moved);
  WriteQenIni(lb.dir.path(), next);
  const std::vector<std::string> replies = admin({"reload", "servers"});
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_NE(StatusLineOf(replies[1], moved).find(", status: OK, "), std::string::npos)
      << replies[1];
  EXPECT_TRUE(WaitMoved(lb, "a", moved, 20, 15s).has_value()) << lb.Health();
  load->Stop(1s);

  servers[0]->Stop(2s);
  movedServer->Stop(2s);
  StopBalancer(lb);
}

}  // namespace
