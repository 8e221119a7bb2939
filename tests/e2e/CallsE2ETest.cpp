// Process tests of whole calls through QENSrv: a SIPp client (UAC) on 127.0.0.2 places 100
// calls (INVITE, 100, 180, 200, ACK, pause, BYE, 200) through the balancer to two SIPp
// servers (UAS) on 127.0.0.1. The client's scenario checks every response it receives:
// exactly one Via (its own), no qen-src/qen-dst, and on the answers to the INVITE the
// balancer's client-side Record-Route; SIPp exits 0 only when every call passed.
// The servers echo the request's Via lines with SIPp's comma-joined [last_Via:] line.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/TestEnv.h"

using namespace qentest;
using namespace std::chrono_literals;

namespace {

struct CallsCase {
  const char* name;
  const char* uas;  // server scenario
  const char* uac;  // client scenario
  std::map<std::string, std::string> settings;
  int routers;
};

void PrintTo(const CallsCase& c, std::ostream* os) { *os << c.name; }

class CallsE2ETest : public ::testing::TestWithParam<CallsCase> {};

TEST_P(CallsE2ETest, HundredCallsComplete) {
  const CallsCase& c = GetParam();
  if (!HaveSipp()) GTEST_SKIP() << "sipp (sip-tester) is not installed";

  TempDir dir;
  const uint16_t uas0 = FreePort();
  const uint16_t uas1 = FreePort();
  const uint16_t uac = FreePort();
  IniSpec spec;
  spec.settings = c.settings;
  spec.settings["worketthreads"] = std::to_string(c.routers);
  spec.Server(0, "127.0.0.1", uas0);
  spec.Server(1, "127.0.0.1", uas1);
  const auto cfg = WriteQenIni(dir.path(), spec);
  const std::string bindport = cfg.at("bindport");

  // The balancer first: a probe it sends at start must not reach a server scenario.
  auto balancer = StartQenSrv(dir.path());
  ASSERT_TRUE(WaitForLog(dir.path(), std::regex(R"(EVENT,init ready\. )"), 20s))
      << balancer->Output();

  const std::vector<std::string> uasArgs = {"-sf", SippScenario(c.uas), "-i", "127.0.0.1",
                                            "-nostdin", "-trace_err"};
  std::vector<std::unique_ptr<Process>> servers;
  for (const uint16_t port : {uas0, uas1}) {
    std::vector<std::string> args = uasArgs;
    args.insert(args.end(), {"-p", std::to_string(port)});
    servers.push_back(StartSipp(args, dir.path()));
    ASSERT_TRUE(WaitBound(port, 15s))
        << "server scenario did not start on " << port << ": " << servers.back()->Output();
  }

  std::string scenario = ReadFile(SippScenario(c.uac));
  ASSERT_FALSE(scenario.empty());
  for (size_t at = scenario.find("@BINDPORT@"); at != std::string::npos;
       at = scenario.find("@BINDPORT@", at)) {
    scenario.replace(at, 10, bindport);
  }
  WriteFile(dir.File("uac.xml"), scenario);

  const int rc = RunSipp({"127.0.0.1:" + bindport, "-sf", dir.File("uac.xml"), "-i", "127.0.0.2",
                          "-p", std::to_string(uac), "-m", "100", "-r", "50", "-nostdin",
                          "-trace_err", "-timeout", "60s", "-timeout_error"},
                         dir.path(), 120s);
  EXPECT_EQ(rc, 0) << SippErrors(dir.path());

  if (c.routers > 1) {
    // The answers came back to the router named in their qen-node line, on both routers.
    EXPECT_GT(CountLog(dir.path(), std::regex(R"(router 1 selected b after node 0)")), 0);
    EXPECT_GT(CountLog(dir.path(), std::regex(R"(router 2 selected b after node 1)")), 0);
  }

  for (auto& s : servers) s->Stop(2s);
  balancer->Stop();
}

const CallsCase kCases[] = {
    {"OneRouter", "calls_uas.xml", "calls_uac.xml", {{"alg_kelo", "0"}}, 1},
    {"TwoRoutersWithQenNode",
     "calls_uas_kelo.xml",
     "calls_uac.xml",
     {{"alg_kelo", "1"},
      {"alg_insertrr", "1"},
      {"alg_insertvia", "1"},
      {"nodehash", "2"},
      {"loglevel", "8"}},
     2},
    {"ServerEndsTheCall",
     "calls_uas_server_bye.xml",
     "calls_uac_server_bye.xml",
     {{"alg_kelo", "0"}, {"alg_insertvia", "2"}},
     1},
};

INSTANTIATE_TEST_SUITE_P(Calls, CallsE2ETest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CallsCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
