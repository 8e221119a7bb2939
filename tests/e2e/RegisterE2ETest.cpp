// Process test of the whole road with standard SIP peers: SIPp clients register through
// QENSrv at a SIPp registrar (alg_kelo=0) and get every 200 back with their own Via only.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/TestEnv.h"

using namespace qentest;
using namespace std::chrono_literals;

TEST(RegisterE2ETest, RegistrationsPassBothWays) {
  QEN_SKIP_WITHOUT_SIPP();
  constexpr int kRegistrations = 5;
  TempDir dir;
  const uint16_t registrar = FreePort();
  IniSpec spec;
  spec.Server(0, "127.0.0.1", registrar);
  auto cfg = WriteQenIni(dir.path(), spec);
  auto lb = StartQenSrv(dir.path());
  ASSERT_TRUE(WaitForLog(dir.path(), std::regex(R"(EVENT,init ready\. )"))) << lb->Output();

  std::string why;
  auto uas = StartSippServer({"-sf", SippScenario("uas_register.xml"), "-m",
                              std::to_string(kRegistrations), "-nostdin", "-trace_err"},
                             registrar, dir.path(), &why);
  ASSERT_TRUE(uas) << why;
  const int rc = RunSipp({"127.0.0.1:" + cfg.at("bindport"), "-sf", SippScenario("uac_register.xml"),
                          "-i", "127.0.0.2", "-p", std::to_string(FreePort()), "-m",
                          std::to_string(kRegistrations), "-r", "10", "-timeout", "30s",
                          "-timeout_error", "-nostdin", "-trace_err"},
                         dir.path(), 60s);
  EXPECT_EQ(0, rc) << SippErrors(dir.path());
  // The registrar ends by itself after its last REGISTER.
  auto uasStatus = uas->Wait(10s);
  EXPECT_TRUE(uasStatus && *uasStatus == 0) << SippErrors(dir.path());
  EXPECT_EQ(0, lb->Stop(20s));
}
