// Process tests of the server health evaluation through QENSrv: SIPp clients on 127.0.0.2 and
// 127.0.0.3 place calls through the balancer to SIPp servers (UAS) and to silent servers (a
// bound UDP socket that never answers) on 127.0.0.1, with a one-second evaluation cycle.
// A server that stops answering while others still answer is marked bad and new calls leave
// it; a pool in which nobody answers blames nobody; when the only server of the preferred
// priority fails, the balancer fails over to the next priority, says so once, and new calls
// go there. Every call has its own user names (clientiproute=1), so each new call is chosen
// anew, and a Call-ID that names its phase, so the tests count the calls of each phase.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/TestEnv.h"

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
// INVITEs it gets.
class SilentServer {
 public:
  explicit SilentServer(uint16_t port) : peer_("127.0.0.1", port), reader_([this] { Run(); }) {}
  ~SilentServer() {
    stop_ = true;
    reader_.join();
  }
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
  void Run() {
    while (!stop_) {
      auto got = peer_.Receive(100ms);
      if (!got || got->compare(0, 7, "INVITE ") != 0) continue;
      const size_t at = got->find("\r\nCall-ID:");
      if (at == std::string::npos) continue;
      size_t from = at + 10;
      while (from < got->size() && (*got)[from] == ' ') ++from;
      std::lock_guard<std::mutex> lock(mutex_);
      callIds_.insert(got->substr(from, got->find("\r\n", from) - from));
    }
  }

  UdpPeer peer_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::set<std::string> callIds_;
  std::thread reader_;  // last: starts after the members it uses
};

// One QENSrv in its own folder.
struct Balancer {
  TempDir dir;
  std::map<std::string, std::string> cfg;
  std::unique_ptr<Process> proc;

  void Start(IniSpec spec) {
    cfg = WriteQenIni(dir.path(), std::move(spec));
    proc = StartQenSrv(dir.path());
  }
  bool WaitReady() {
    return WaitForLog(dir.path(), std::regex(R"(EVENT,init ready\. )"), 20s).has_value();
  }
  int Count(const std::string& regex) const { return CountLog(dir.path(), std::regex(regex)); }
  std::string Health() const { return HealthLines(dir.path()); }
  ~Balancer() {
    if (proc) proc->Stop();
  }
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

// A SIPp server that answers every call (standard SIP).
std::unique_ptr<Process> StartAnsweringServer(uint16_t port, const std::string& dir) {
  return StartSipp({"-sf", SippScenario("calls_uas.xml"), "-i", "127.0.0.1", "-p",
                    std::to_string(port), "-nostdin", "-trace_err"},
                   dir);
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

TEST(HealthE2E, SilentServerIsMarkedBadAndNewCallsLeaveIt) {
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

TEST(HealthE2E, FailedPreferredServerFailsOverToTheLowerPriority) {
  if (!HaveSipp()) GTEST_SKIP() << "sipp (sip-tester) is not installed";
  Balancer lb;
  const uint16_t high = FreePort();
  const uint16_t low = FreePort();
  IniSpec spec = HealthSpec();
  spec.Server(0, "127.0.0.1", high, 2);  // the larger priority number is preferred
  // Calls from 127.0.0.3 always go to the lower server: its answers tell the evaluation that
  // the network still works while the preferred server is silent.
  spec.Server(1, "127.0.0.1", low, 1, 1, {"fixroute_caller_ip_0=127.0.0.3"});
  lb.Start(spec);
  ASSERT_TRUE(lb.WaitReady()) << lb.proc->Output();

  auto highServer = StartAnsweringServer(high, lb.dir.path());
  auto lowServer = StartAnsweringServer(low, lb.dir.path());
  ASSERT_TRUE(WaitBound(high, 15s));
  ASSERT_TRUE(WaitBound(low, 15s));

  // Both answer: every call goes to the preferred server.
  EXPECT_EQ(RunSipp(ClientArgs(lb, "a", "127.0.0.2", 20, 20), lb.dir.path(), 60s), 0)
      << SippErrors(lb.dir.path());
  EXPECT_EQ(WaitCount(lb.dir.path(), std::regex(CallsTo("a", high)), 20, 10s), 20);
  EXPECT_EQ(lb.Count(CallsTo("a", low)), 0);

  // The preferred server stops answering (its port stays bound, nothing comes back).
  highServer->Stop(2s);
  SilentServer silent(high);
  auto load = StartSipp(ClientArgs(lb, "b", "127.0.0.2", 1000, 10), lb.dir.path());

  // While no server answers at all, nobody is blamed: the fault may be ours. Three cycles
  // that saw more than three unanswered requests leave it OK and the priority unchanged.
  const std::regex unanswered("EVENT,src stat calc: .*notanswered: ([4-9]|[1-9][0-9]+)/.* Server " +
                              Escaped(high) + " 300 ");
  EXPECT_GE(WaitCount(lb.dir.path(), unanswered, 3, 20s), 3) << lb.Health();
  EXPECT_EQ(lb.Count("mark server |failover"), 0) << lb.Health();
  ExpectAlwaysOk(lb, high);

  // Another server answers again: the silent one is blamed and the balancer fails over.
  auto pinned = StartSipp(ClientArgs(lb, "p", "127.0.0.3", 1000, 10), lb.dir.path());
  const std::regex failover("WARNING,server failover on priority 1 \\[objinfo: Main_14051\\]");
  ASSERT_TRUE(WaitForLog(lb.dir.path(), failover, 30s).has_value()) << lb.Health();
  ASSERT_TRUE(WaitForLog(lb.dir.path(), MarkedBad(high), 20s).has_value()) << lb.Health();
  EXPECT_GE(WaitCount(lb.dir.path(), StillBad(high), 2, 20s), 2) << lb.Health();
  load->Stop(5s);
  pinned->Stop(5s);
  EXPECT_GT(silent.Calls("b"), 3);
  EXPECT_GT(lb.Count(CallsTo("p", low)), 0);
  EXPECT_EQ(lb.Count(CallsTo("p", high)), 0);

  // New calls now go to the lower priority, and every one is answered.
  const int calls = 30;
  EXPECT_EQ(RunSipp(ClientArgs(lb, "c", "127.0.0.2", calls, 20), lb.dir.path(), 60s), 0)
      << SippErrors(lb.dir.path()) << lb.Health();
  EXPECT_EQ(WaitCount(lb.dir.path(), std::regex(CallsTo("c", low)), calls, 10s), calls);
  EXPECT_EQ(lb.Count(CallsTo("c", high)), 0);
  EXPECT_EQ(silent.Calls("c"), 0);

  // The failover stays in force in every later cycle, and is told once.
  EXPECT_GE(WaitCount(lb.dir.path(), StillBad(high), 4, 20s), 4) << lb.Health();
  EXPECT_EQ(lb.Count("failover"), 1) << lb.Health();
  EXPECT_GE(ExpectAlwaysOk(lb, low), 4);

  lowServer->Stop(2s);
  EXPECT_EQ(lb.proc->Stop(20s), 0);
}

}  // namespace
