// Process test of the whole road with standard SIP peers: SIPp clients register through
// QENSrv at a SIPp registrar (alg_kelo=0) and get every 200 back with their own Via only.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/TestEnv.h"

using namespace qentest;
using namespace std::chrono_literals;

namespace {

// Text of the non-empty SIPp error logs of a folder.
std::string SippErrorLogs(const std::string& dir) {
  std::string out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find("_errors.log") == std::string::npos) continue;
    out += "--- " + name + "\n" + ReadFile(e.path().string()).substr(0, 4000) + "\n";
  }
  return out;
}

}  // namespace

TEST(RegisterE2E, RegistrationsPassBothWays) {
  if (!HaveSipp()) GTEST_SKIP() << "sipp (sip-tester) is not installed";
  constexpr int kRegistrations = 5;
  TempDir dir;
  const uint16_t registrar = FreePort();
  IniSpec spec;
  spec.Server(0, "127.0.0.1", registrar);
  auto cfg = WriteQenIni(dir.path(), spec);
  auto lb = StartQenSrv(dir.path());
  ASSERT_TRUE(WaitForLog(dir.path(), std::regex(R"(EVENT,init ready\. )"))) << lb->Output();

  auto uas = StartSipp({"-sf", SippScenario("uas_register.xml"), "-i", "127.0.0.1", "-p",
                        std::to_string(registrar), "-m", std::to_string(kRegistrations),
                        "-nostdin", "-trace_err"},
                       dir.path());
  const int rc = RunSipp({"127.0.0.1:" + cfg.at("bindport"), "-sf", SippScenario("uac_register.xml"),
                          "-i", "127.0.0.2", "-p", std::to_string(FreePort()), "-m",
                          std::to_string(kRegistrations), "-r", "10", "-timeout", "30s",
                          "-timeout_error", "-nostdin", "-trace_err"},
                         dir.path(), 60s);
  EXPECT_EQ(0, rc) << SippErrorLogs(dir.path());
  // The registrar ends by itself after its last REGISTER.
  auto uasStatus = uas->Wait(10s);
  EXPECT_TRUE(uasStatus && *uasStatus == 0) << SippErrorLogs(dir.path());
  EXPECT_EQ(0, lb->Stop(20s));
}
