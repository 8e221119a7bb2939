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
#include <optional>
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
  QEN_SKIP_WITHOUT_SIPP();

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

  std::vector<std::unique_ptr<Process>> servers;
  for (const uint16_t port : {uas0, uas1}) {
    std::string why;
    auto server = StartSippServer({"-sf", SippScenario(c.uas), "-nostdin", "-trace_err"}, port,
                                  dir.path(), &why);
    ASSERT_TRUE(server) << why;
    servers.push_back(std::move(server));
  }

  const std::string scenario = ReplaceAll(ReadFile(SippScenario(c.uac)), "@BINDPORT@", bindport);
  ASSERT_FALSE(scenario.empty());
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

// Eight clients on 127.0.0.2..127.0.0.9 share one From user and call through four routers to
// standard servers (no qen-node, no qen-dst), which end every call with their own BYE. Every
// answer and every BYE must reach the client of its call: another client's message would
// carry a Call-ID its SIPp does not know, which -trace_err reports, and the call it belongs
// to would time out.
TEST(SharedUserCallsE2ETest, EveryClientGetsOnlyItsOwnCallsThroughFourRouters) {
  if (!HaveSipp()) GTEST_SKIP() << "sipp (sip-tester) is not installed";
  constexpr int kClients = 8;
  constexpr int kCalls = 20;

  TempDir dir;
  const uint16_t uas0 = FreePort();
  const uint16_t uas1 = FreePort();
  IniSpec spec;
  spec.settings = {{"alg_kelo", "0"}, {"alg_insertvia", "2"}, {"worketthreads", "4"}};
  spec.Server(0, "127.0.0.1", uas0);
  spec.Server(1, "127.0.0.1", uas1);
  const auto cfg = WriteQenIni(dir.path(), spec);
  const std::string bindport = cfg.at("bindport");

  auto balancer = StartQenSrv(dir.path());
  ASSERT_TRUE(WaitForLog(dir.path(), std::regex(R"(EVENT,init ready\. )"), 20s))
      << balancer->Output();

  std::vector<std::unique_ptr<Process>> servers;
  for (const uint16_t port : {uas0, uas1}) {
    servers.push_back(StartSipp({"-sf", SippScenario("calls_uas_server_bye.xml"), "-i",
                                 "127.0.0.1", "-p", std::to_string(port), "-nostdin",
                                 "-trace_err"},
                                dir.path()));
    ASSERT_TRUE(WaitBound(port, 15s))
        << "server scenario did not start on " << port << ": " << servers.back()->Output();
  }

  // Each client in its own folder: its output and error log stay apart.
  std::vector<std::string> folders;
  std::vector<std::unique_ptr<Process>> clients;
  for (int i = 0; i < kClients; ++i) {
    const std::string address = "127.0.0." + std::to_string(2 + i);
    folders.push_back(dir.File("client" + std::to_string(2 + i)));
    std::filesystem::create_directory(folders.back());
    clients.push_back(StartSipp({"127.0.0.1:" + bindport, "-sf", SippScenario("shared_user_uac.xml"),
                                 "-i", address, "-p", std::to_string(FreePort()), "-m",
                                 std::to_string(kCalls), "-r", "20", "-nostdin", "-trace_err",
                                 "-timeout", "30s", "-timeout_error"},
                                folders.back()));
  }
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE("client 127.0.0." + std::to_string(2 + i));
    const std::optional<int> rc = clients[i]->Wait(60s);
    EXPECT_EQ(rc, std::optional<int>(0)) << SippErrors(folders[i]) << clients[i]->Output();
    const std::string errors = SippErrors(folders[i]);
    EXPECT_EQ(errors.find("can't be mapped"), std::string::npos) << errors;
  }

  for (auto& s : servers) s->Stop(2s);
  balancer->Stop();
}

INSTANTIATE_TEST_SUITE_P(Calls, CallsE2ETest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CallsCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
