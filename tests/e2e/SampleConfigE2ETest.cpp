// Process test of the shipped sample qen.ini: QENSrv runs on a copy of it in which only the
// addresses and ports (free ones), pingip and the settings that keep a test run harmless are
// changed, in front of SIPp's built-in server (-sn uas); SIPp's built-in client (-sn uac)
// completes its calls through it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "support/MachineSafeSettings.h"
#include "support/TestEnv.h"

using namespace qentest;
using namespace std::chrono_literals;

namespace {

// The sample with `settings` replacing the values of those [settings] keys and `server0`
// replacing those of [server0]. Every key named must exist in the sample: the test changes
// values, never adds keys.
std::string EditSample(const std::string& sample, const std::map<std::string, std::string>& settings,
                       const std::map<std::string, std::string>& server0,
                       std::set<std::string>* replaced) {
  std::istringstream in(sample);
  std::ostringstream out;
  std::string section;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == '[') section = line.substr(1, line.find(']') - 1);
    const size_t eq = line.find('=');
    if (!line.empty() && line[0] != ';' && eq != std::string::npos) {
      const std::string key = line.substr(0, eq);
      const auto& table = section == "settings" ? settings : server0;
      if (section == "settings" || section == "server0") {
        if (auto it = table.find(key); it != table.end()) {
          line = key + "=" + it->second;
          replaced->insert(section + "." + key);
        }
      }
    }
    out << line << "\r\n";
  }
  return out.str();
}

TEST(SampleConfigE2ETest, SampleQenIniCarriesCallsToAStandardServer) {
  if (!HaveSipp()) GTEST_SKIP() << "sipp (sip-tester) is not installed";
  const std::string sample = ReadFile(std::string(QEN_SOURCE_DIR) + "/qen.ini");
  ASSERT_FALSE(sample.empty());

  TempDir dir;
  const uint16_t bindport = FreePort();
  const uint16_t uas = FreePort();
  // Addresses, ports and the settings that keep a test run harmless; nothing else.
  std::map<std::string, std::string> settings = MachineSafeSettings();
  settings["bindport"] = std::to_string(bindport);
  settings["adminport"] = std::to_string(FreePort());
  settings["upper_bindportbase"] = std::to_string(FreePort(8));
  std::set<std::string> replaced;
  const std::string ini = EditSample(sample, settings,
                                     {{"ip", "127.0.0.1"}, {"port", std::to_string(uas)}},
                                     &replaced);
  ASSERT_EQ(replaced.size(), settings.size() + 2) << "a key the test changes is not in the sample";
  WriteFile(dir.File("qen.ini"), ini);

  auto balancer = StartQenSrv(dir.path());
  ASSERT_TRUE(WaitForLog(dir.path(), std::regex(R"(EVENT,init ready\. )"), 20s))
      << balancer->Output();
  // The sample's addresses agree: no warning about them.
  EXPECT_EQ(0, CountLog(dir.path(), std::regex("WARNING,localip ")));
  EXPECT_EQ(0, CountLog(dir.path(), std::regex("WARNING,server section ")));
  auto server = StartSipp({"-sn", "uas", "-i", "127.0.0.1", "-p", std::to_string(uas), "-nostdin",
                           "-trace_err"},
                          dir.path());
  ASSERT_TRUE(WaitBound(uas, 15s)) << server->Output();

  const int rc = RunSipp({"127.0.0.1:" + std::to_string(bindport), "-sn", "uac", "-i", "127.0.0.1",
                          "-p", std::to_string(FreePort()), "-m", "20", "-r", "20", "-nostdin",
                          "-trace_err", "-timeout", "30s", "-timeout_error"},
                         dir.path(), 60s);
  EXPECT_EQ(rc, 0) << SippErrors(dir.path());
  server->Stop(2s);
  EXPECT_EQ(balancer->Stop(), 0);
}

}  // namespace
