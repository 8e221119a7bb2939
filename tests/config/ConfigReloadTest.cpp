// Config: reloads while other threads read texts, lists, numbers and servers, and while
// run-time writers change their fields. Meant for the ThreadSanitizer build as well.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "support/TestEnv.h"

namespace {

std::string Variant(int v) {
  const std::string n = std::to_string(v);
  return "[settings]\n"
         "alg_kelo=0\nquickstop=2\nprocesspriority=0\nsocktimeout=100\ncheckfullserveraddr=1\n"
         "upper_bindip=127.0.0.1\nbindip=127.0.0.1\n"
         "localdomain=host" +
         n +
         ".example\n"
         "serverstatival=" +
         std::to_string(10 + v) +
         "\n"
         "loglevel=" +
         std::to_string(5 + v) +
         "\n"
         "fw_noblockiplist=127.0.0." +
         n +
         "\n"
         "[block_ip]\nip_0=10.0." +
         n + ".1\nip_1=10.0." + n +
         ".2\n"
         "[block_user]\nuser_0=user" +
         n +
         "\n"
         "[stringrewrite]\nstr_from_0=from" +
         n + "\nstr_to_0=to" + n +
         "\n"
         "[server0]\nip=127.0.0." +
         std::to_string(1 + v) +
         "\nport=6000\n"
         "fixroute_caller_ip_0=10.1." +
         n +
         ".1\n"
         "[server1]\nip=127.0.0.5\nport=600" +
         n +
         "\n"
         "fixroute_called_prefix_0=00" +
         n + "\n";
}

// Runs on the process-wide Cfg() rather than a Config of its own, which is why the last lines put
// its settings path, loglevel and contents back for the tests that follow.
TEST(ConfigReloadTest, ReadersAndRunTimeWritersDuringReloads) {
  qentest::TempDir tmp;
  const std::string path = tmp.File("qen.ini");
  Config& cfg = Cfg();
  cfg.SetSettingsPathForTests(path);
  // A no-op setter keeps every Load in this test from changing the nice value of the test process.
  cfg.ApplyProcessPriority = [](int) {};
  // NextUpperPort is set from qentest::FreePort(2) before the first load creates server records.
  NextUpperPort = qentest::FreePort(2);
  qentest::WriteFile(path, Variant(0));
  cfg.Load();
  // Variant 0 names [server0] and [server1], one record each.
  ASSERT_EQ(cfg.ServerList.Count(), 2);

  std::atomic<bool> stop{false};
  std::atomic<long> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    // t is captured by value so each reader knows its own number; only reader 0 also reads a key
    // straight from the file, which the main thread keeps rewriting.
    readers.emplace_back([&, t] {
      long sum = 0;
      while (!stop.load()) {
        // Texts.
        sum += cfg.bindip.Get().Length() + cfg.localdomain.Get().Length();
        sum += cfg.OwnRecordRouteLine.Str().size() + cfg.fw_noblockiplist.Length();
        sum += cfg.blockip.Equals(StringEx("10.0.1.1")) ? 1 : 0;
        sum += cfg.AdminBindAddress.IsEmpty() ? 1 : 0;
        // Lists: the snapshot and what its entries point to.
        if (auto list = cfg.BlockIpList.Get()) {
          for (int i = 0; i < list->Count(); ++i) sum += list->Strings(i).Length();
        }
        if (auto rewrite = cfg.RewriteList.Get()) {
          for (int i = 0; i < rewrite->Count(); ++i)
            sum += rewrite->ObjectAs<StringEx>(i)->Length();
        }
        void* object = nullptr;
        sum += cfg.FixRouteCallerIpList.Find(StringEx("10.1.1.1"), &object) ? 1 : 0;
        sum += cfg.BlockUserList.Contains(StringEx("user0")) ? 1 : 0;
        sum += Common::IsServerAddressPort(6000, StringEx("127.0.0.1")) ? 1 : 0;
        sum += cfg.IsServerIp(StringEx("127.0.0.5")) ? 1 : 0;
        // Numbers.
        sum += cfg.loglevel + static_cast<long>(cfg.serverstatival) + cfg.maxrecvqueuesize;
        sum += cfg.WeightScale + cfg.completitionthreadcountsig;
        // Servers.
        for (int i = 0; i < cfg.ServerList.Count(); ++i) {
          if (Server* s = cfg.ServerAt(i)) {
            sum += s->Address.Get().Length() + s->Port + s->Idx + s->Priority;
            sum += cfg.LocalIpFor(s).Length() + cfg.LocalHostFor(s).Length() + cfg.LocalPortFor(s);
          }
        }
        sum += cfg.FindServer(StringEx("127.0.0.5"), -9, false) != nullptr ? 1 : 0;
        sum += cfg.FindServerByIndex(1) != nullptr ? 1 : 0;
        // A single key read from the file, as "cfgget" does.
        if (t == 0) sum += cfg.ReadString("settings", "localdomain", "").Length();
        reads.fetch_add(1);
      }
      // The text lengths read above are not zero in any variant, so a reader that ran at least
      // once ends with a positive sum.
      EXPECT_GT(sum, 0);
    });
  }
  // The run-time writer toggles fields on every pass and rebuilds the Record-Route, the same calls
  // that follow a bind that fills localip, so these writes race with Load and with the readers.
  std::thread runtime([&] {
    int i = 0;
    while (!stop.load()) {
      cfg.blockip = (i % 2) ? "10.9.9.9" : "";
      cfg.alg_kelo = i % 2;
      cfg.clientiproute = (i % 2) ? 1 : 7;
      cfg.localip.SetIfEmpty("127.0.0.1");
      cfg.BuildRecordRoute();
      ++i;
      std::this_thread::yield();
    }
  });

  // Forty loads cycle through variants 1, 2, 0 and so on; i = 40 gives 40 % 3 = 1, so variant 1 is
  // the file of the last load.
  for (int i = 1; i <= 40; ++i) {
    qentest::WriteFile(path, Variant(i % 3));
    cfg.Load();
  }
  // The threads stop only after the last load and are joined before any check, so the checks below
  // read a config no other thread touches.
  stop = true;
  for (auto& r : readers) r.join();
  runtime.join();

  EXPECT_GT(reads.load(), 0);
  // The last load (variant 1) is what stands.
  EXPECT_EQ(cfg.localdomain.Str(), "host1.example");
  // serverstatival is 10 + 1 = 11 in variant 1, held in milliseconds as 11000.
  EXPECT_EQ(cfg.serverstatival, 11000u);
  std::vector<std::string> blocked;
  for (int i = 0; i < cfg.BlockIpList.Get()->Count(); ++i) {
    blocked.emplace_back(cfg.BlockIpList.Get()->Strings(i).View());
  }
  EXPECT_EQ(blocked, (std::vector<std::string>{"10.0.1.1", "10.0.1.2"}));
  // server0 changed its address and server1 its port with every load: one record for each
  // address and port they named (a record that finishes its dialogs is listed again).
  EXPECT_EQ(cfg.ServerList.Count(), 6);
  // Puts the shared config back for later tests: cleared, loglevel 1 and the settings file in the
  // program folder.
  cfg.Clear();
  cfg.loglevel = 1;
  cfg.SetSettingsPathForTests(std::string(Common::ProgramFolder().View()) + "qen.ini");
}

}  // namespace
