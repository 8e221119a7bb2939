// PortForwarder, the port forwarding of the main thread: the line syntax, the choice between
// an in-process listener and helper processes by portforwardprocess, the helpers' names,
// copies and command lines, the kill-before-start rule, the watchdog and the stop, and the
// in-process listeners.
//
// Helper processes are real: the program image is a stand-in forwarder (FakeForwarder.cpp),
// placed in each test's program folder as the desktop program, which, started with "FWD" as
// its first parameter, only writes its parameters to "<working folder>/<own file name>.args" and
// waits until it is stopped or this test program ends. The one test without a desktop program
// has its helpers copied from this test program, which acts the same way when so started.
// Every child a test starts is stopped by the code under test (by pid) or by the test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "control/LMThread.h"
#include "foundation/Common.h"
#include "foundation/MProcess.h"
#include "msocket/MSocketGroup.h"
#include "platform/Process.h"
#include "FakeForwarder.h"
#include "support/LoopbackTcp.h"
#include "support/SocketTestKit.h"
#include "support/TestEnv.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<std::string> OwnCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  size_t pos = 0;
  while (pos < all.size()) {
    const size_t end = all.find('\0', pos);
    words.push_back(all.substr(pos, end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return words;
}

// When the code under test copies this program as a helper image, the copy runs as the
// stand-in forwarder, before the test framework.
const bool kRunAsHelper = [] {
  if (qentest::RunFakeForwarder(OwnCommandLine())) ::_exit(0);
  return false;
}();

std::string SelfPath() { return plat::CanonicalPath("/proc/self/exe"); }

// The stand-in forwarder, a small program: the code under test copies its image per helper.
const std::string kFakeForwarder = QEN_FAKE_FORWARDER;

// The log file's text from `offset` on, after the log thread has written what is queued.
std::string LogFrom(size_t offset) {
  Common::FlushLogForTests();
  const std::string all = qentest::ReadFile(std::string(Common::GetLogFilePath().View()));
  return offset < all.size() ? all.substr(offset) : std::string();
}

size_t LogSize() {
  Common::FlushLogForTests();
  return qentest::ReadFile(std::string(Common::GetLogFilePath().View())).size();
}

bool Alive(pid_t pid) {
  if (pid <= 0) return false;
  const std::string stat = qentest::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z' &&
         stat[paren + 2] != 'X';
}

bool WaitDead(pid_t pid, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (Alive(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// What a fake helper wrote: its pid and its parameters.
struct HelperRun {
  pid_t pid = 0;
  std::vector<std::string> args;
};

// Waits until <dir>/<name>.args names a process other than `notPid`.
HelperRun WaitRun(const std::string& dir, const std::string& name, pid_t notPid = 0,
                  std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream in(dir + "/" + name + ".args");
    HelperRun run;
    std::string line;
    if (std::getline(in, line)) {
      run.pid = static_cast<pid_t>(std::stol(line));
      while (std::getline(in, line)) run.args.push_back(line);
      if (run.pid != notPid) return run;
    }
    if (std::chrono::steady_clock::now() > end) return HelperRun{};
    std::this_thread::sleep_for(10ms);
  }
}

using Tcp = qentest::LoopbackTcp;

void CopyFile(const std::string& from, const std::string& to) {
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all);
}

const auto& kEnv = qentest::AddEngineEnv({.loglevel = 5,
                                          .configure = [] { Cfg().quickstop = 2; },
                                          .stop = qentest::EngineEnvSetup::Stop::Threads});

// A main-thread object that is never started, a fresh program folder (the helpers' folder)
// and settings for driving the port-forward set-up by hand.
class PortForwarderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(kRunAsHelper);
    dir_ = std::make_unique<qentest::TempDir>();
    Cfg().SetSettingsPathForTests(dir_->File("qen.ini"));
    Cfg().portforwardprocess = 2;
    Cfg().bindip = "";
    Cfg().certpwd = "";
    Cfg().alg_kelo = -1;
    Cfg().loglevel = 5;
    ForwarderIndex = 0;
    main_ = std::make_unique<LMThread>();
    CopyFile(kFakeForwarder, File("QENApp"));
    logStart_ = LogSize();
  }
  void TearDown() override {
    if (main_) main_->Forwarding.StopHelpers(10);
    main_.reset();
    ForwarderIndex = 0;
    StopRequested = false;
  }

  std::string Dir() const { return dir_->path(); }
  std::string File(const std::string& name) const { return dir_->File(name); }
  std::string NewLog() const { return LogFrom(logStart_); }

  std::unique_ptr<qentest::TempDir> dir_;
  std::unique_ptr<LMThread> main_;
  size_t logStart_ = 0;
};

// --- the line syntax ---

struct ParseCase {
  const char* line;
  bool ok;
  // The parse fields, checked when ok.
  int protocol = 0;
  int listenPort = 0;
  const char* host = "";
  int targetPort = 0;
  const char* lastField = "";
};

TEST_F(PortForwarderTest, ParsesLinesWithTheirDefaults) {
  const ParseCase cases[] = {
      // a port first: TCP, no protocol field
      {"5061,10.0.0.5", true, 1, 5061, "10.0.0.5", 5061, "10.0.0.5"},
      {"5061", true, 1, 5061, "127.0.0.1", 5061, "5061"},
      {"5061,10.0.0.5,abc", true, 1, 5061, "10.0.0.5", 5061, "abc"},
      // the host field never sets the target port; a missing target port is the listen port
      {"TCP,5061,10.0.0.5", true, 1, 5061, "10.0.0.5", 5061, "10.0.0.5"},
      {"udp,5070,10.0.0.5", true, 0, 5070, "10.0.0.5", 5070, "10.0.0.5"},
      {"TLS,443,10.0.0.5,5061", true, 2, 443, "10.0.0.5", 5061, "5061"},
      // a target port below 9 (or above 65,535) is the listen port
      {"TCP,5061,10.0.0.5,3", true, 1, 5061, "10.0.0.5", 5061, "3"},
      {"tcp,5061,10.0.0.5,70000", true, 1, 5061, "10.0.0.5", 5061, "70000"},
      // fields trimmed and lower-cased; fields past the fourth ignored; any other word is TCP
      {" Tls , 443 , Host.Example , 8443 , more", true, 2, 443, "host.example", 8443, "8443"},
      {"foo,5060,,5070", true, 1, 5060, "127.0.0.1", 5070, "5070"},
      {"tls,443,,", true, 2, 443, "127.0.0.1", 443, ""},
      {"tcp", true, 1, 80, "127.0.0.1", 80, "tcp"},
      // nothing to set up
      {"udp,8", false},
      {"8", false},
      {"tcp,abc", false},
      {"70000", false},
      {"", false},
      {"   ", false},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(std::string("line \"") + c.line + "\"");
    EXPECT_EQ(main_->Forwarding.Parse(c.line), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(main_->Forwarding.Protocol, c.protocol);
    EXPECT_EQ(main_->Forwarding.ListenPort, c.listenPort);
    EXPECT_EQ(std::string(main_->Forwarding.TargetHost.View()), c.host);
    EXPECT_EQ(main_->Forwarding.TargetPort, c.targetPort);
    EXPECT_EQ(std::string(main_->Forwarding.LineField.View()), c.lastField);
  }
}

TEST_F(PortForwarderTest, LineThatDoesNotParseStartsNothingAndIsNotCounted) {
  for (int processes : {0, 2}) {
    Cfg().portforwardprocess = processes;
    for (const char* line : {"", "8", "udp,8", "tcp,abc"}) {
      EXPECT_FALSE(main_->Forwarding.Setup(line)) << line;
    }
  }
  EXPECT_EQ(main_->Forwarding.ForwardCount.load(), 0);
  EXPECT_EQ(main_->Forwarding.HelperCount(), 0);
  EXPECT_EQ(main_->Forwarding.SocketCount(), 0);
}

// --- helper processes ---

TEST_F(PortForwarderTest, OneHelperPerProtocolServesItsLines) {
  fs::remove(File("QENApp"));
  Cfg().portforwardprocess = 2;
  const int before = HelperCounter.load();
  EXPECT_FALSE(main_->Forwarding.Setup("udp,5070"));
  EXPECT_FALSE(main_->Forwarding.Setup("TCP,5061"));
  EXPECT_FALSE(main_->Forwarding.Setup("5062"));
  EXPECT_EQ(main_->Forwarding.ForwardCount.load(), 3);
  EXPECT_EQ(main_->Forwarding.HelperCount(), 2);
  EXPECT_EQ(HelperCounter.load(), before + 2);
  EXPECT_TRUE(main_->Forwarding.UdpHelperStarted);
  EXPECT_TRUE(main_->Forwarding.TcpHelperStarted);

  const HelperRun udp = WaitRun(Dir(), "qen_fwd_udp.exe");
  const HelperRun tcp = WaitRun(Dir(), "qen_fwd_tcp.exe");
  EXPECT_EQ(udp.args, (std::vector<std::string>{"FWD", std::to_string(before + 1), "UDP"}));
  EXPECT_EQ(tcp.args, (std::vector<std::string>{"FWD", std::to_string(before + 2), "TCP"}));
  EXPECT_EQ(plat::ProcessExePath(tcp.pid), File("qen_fwd_tcp.exe"));
  // No QENApp in the folder: the running program was copied, with a warning per start.
  EXPECT_EQ(fs::file_size(File("qen_fwd_tcp.exe")), fs::file_size(SelfPath()));
  const std::string log = NewLog();
  const std::string warning = "WARNING,app not found " + File("QENApp") + " [objinfo: Main_12295]";
  size_t count = 0;
  for (size_t p = log.find(warning); p != std::string::npos; p = log.find(warning, p + 1)) ++count;
  EXPECT_EQ(count, 2u);

  main_->Forwarding.StopHelpers(1000);
  EXPECT_TRUE(WaitDead(udp.pid));
  EXPECT_TRUE(WaitDead(tcp.pid));
  EXPECT_EQ(main_->Forwarding.HelperCount(), 0);
}

TEST_F(PortForwarderTest, OneHelperForAllButTlsGoesToTheTlsProxy) {
  Cfg().portforwardprocess = 1;
  Cfg().certpwd = "s3cret pass";
  Cfg().alg_kelo = 0;
  CopyFile(kFakeForwarder, File("qen_tls"));  // the TLS proxy program
  const int before = HelperCounter.load();
  EXPECT_FALSE(main_->Forwarding.Setup("5061,127.0.0.1"));
  EXPECT_FALSE(main_->Forwarding.Setup("tcp,5062"));
  EXPECT_FALSE(main_->Forwarding.Setup("TLS,443,10.0.0.5,5061"));
  EXPECT_EQ(main_->Forwarding.ForwardCount.load(), 3);
  EXPECT_EQ(main_->Forwarding.HelperCount(), 2);
  EXPECT_EQ(HelperCounter.load(), before + 2);  // the TLS start counts too

  EXPECT_EQ(WaitRun(Dir(), "qen_fwd.exe").args,
            (std::vector<std::string>{"FWD", std::to_string(before + 1), "ALL"}));
  const HelperRun tls = WaitRun(Dir(), "qen_fwd_5061_443.exe");
  EXPECT_EQ(tls.args, (std::vector<std::string>{"FWD", "10.0.0.5", "5061", "x", "443", "hide",
                                                "s3cret pass", "x", "x"}));
  // The TLS child is a copy of the proxy program, not of the image.
  EXPECT_EQ(fs::file_size(File("qen_fwd_5061_443.exe")), fs::file_size(File("qen_tls")));
  // The password never reaches the log.
  const std::string log = NewLog();
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  EXPECT_NE(log.find("hide ***"), std::string::npos) << log;
}

TEST_F(PortForwarderTest, TlsProxyCommandLineTakesBindAndLogSettings) {
  Cfg().portforwardprocess = 2;
  Cfg().bindip = "127.0.0.1";
  Cfg().loglevel = 6;
  Cfg().alg_kelo = 1;
  CopyFile(kFakeForwarder, File("TLSGate"));
  EXPECT_FALSE(main_->Forwarding.Setup("tls,8443"));
  EXPECT_EQ(WaitRun(Dir(), "qen_fwd_8443_8443.exe").args,
            (std::vector<std::string>{"FWD", "127.0.0.1", "8443", "127.0.0.1", "8443", "hide", "x",
                                      "log", "insertheader"}));
}

TEST_F(PortForwarderTest, MissingTlsProxyIsAFailedStartNotOurProgram) {
  // Without a TLS proxy program nothing runs in its place (our own program would take the
  // proxy's parameters for a forwarder specification and forward the wrong port).
  Cfg().portforwardprocess = 2;
  const int before = HelperCounter.load();
  EXPECT_FALSE(main_->Forwarding.Setup("TLS,443,10.0.0.5,5061"));
  EXPECT_EQ(main_->Forwarding.ForwardCount.load(), 1);
  EXPECT_EQ(HelperCounter.load(), before + 1);
  EXPECT_FALSE(fs::exists(File("qen_fwd_5061_443.exe")));
  MProcess* proxy = main_->Forwarding.HelperForTests("TLSGate");
  ASSERT_NE(proxy, nullptr);
  EXPECT_EQ(proxy->ProcessInfo.ProcessId.load(), 0);
  EXPECT_NE(NewLog().find("ERROR, cannot start the forwarder: "), std::string::npos);
}

struct PerLineCase {
  const char* line;
  const char* exe;
};

TEST_F(PortForwarderTest, OneHelperPerLineIsNamedAfterTheLine) {
  Cfg().portforwardprocess = 3;
  const PerLineCase cases[] = {
      {"tcp,5061,10.0.0.5", "qen_fwd_10.0.0.5_5061.exe"},
      // "TLS" inside a TCP line does not make it a TLS start
      {"TCP,5063,TLSHOST", "qen_fwd_tlshost_5063.exe"},
      // the field keeps only name characters: no path leaves the program folder
      {"tcp,5064,10.0.0.5,../../x", "qen_fwd_....x_5064.exe"},
      // blanks stay inside the one specification parameter
      {"tcp, 5065 ,127.0.0.1", "qen_fwd_127.0.0.1_5065.exe"},
  };
  int expectedCount = 0;
  for (const PerLineCase& c : cases) {
    SCOPED_TRACE(c.line);
    const int number = HelperCounter.load() + 1;
    EXPECT_FALSE(main_->Forwarding.Setup(c.line));
    EXPECT_EQ(main_->Forwarding.ForwardCount.load(), ++expectedCount);
    EXPECT_EQ(WaitRun(Dir(), c.exe).args,
              (std::vector<std::string>{"FWD", std::to_string(number), c.line}));
    EXPECT_NE(main_->Forwarding.HelperForTests(c.exe), nullptr);
  }
  for (const auto& entry : fs::directory_iterator(Dir())) {
    EXPECT_EQ(entry.path().parent_path(), fs::path(Dir()));
  }
}

TEST_F(PortForwarderTest, ImageIsTheDesktopProgramWhenPresent) {
  CopyFile("/bin/true", File("QENApp"));
  EXPECT_TRUE(main_->Forwarding.StartHelper("qen_fwd_tcp.exe", "TCP"));
  EXPECT_EQ(fs::file_size(File("qen_fwd_tcp.exe")), fs::file_size("/bin/true"));
  EXPECT_TRUE(fs::status(File("qen_fwd_tcp.exe")).permissions() == fs::perms::owner_all);
  EXPECT_EQ(NewLog().find("WARNING,app not found"), std::string::npos);
}

TEST_F(PortForwarderTest, ExistingHelperFileIsStartedUnchanged) {
  CopyFile(kFakeForwarder, File("qen_fwd_tcp.exe"));
  const auto before = fs::last_write_time(File("qen_fwd_tcp.exe"));
  CopyFile("/bin/true", File("QENApp"));
  EXPECT_TRUE(main_->Forwarding.StartHelper("qen_fwd_tcp.exe", "TCP"));
  EXPECT_EQ(fs::last_write_time(File("qen_fwd_tcp.exe")), before);
  EXPECT_EQ(WaitRun(Dir(), "qen_fwd_tcp.exe").args.at(2), "TCP");
}

TEST_F(PortForwarderTest, StaleHelperOfAnEarlierRunIsStoppedBeforeTheStart) {
  CopyFile(kFakeForwarder, File("qen_fwd_tcp.exe"));
  // A helper left running by an earlier run of the program.
  pid_t stale = 0;
  {
    std::vector<std::string> words = {File("qen_fwd_tcp.exe"), "FWD", "7", "TCP"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, Dir().c_str());
    const int rc = ::posix_spawn(&stale, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0);
  }
  ASSERT_EQ(WaitRun(Dir(), "qen_fwd_tcp.exe").pid, stale);
  EXPECT_TRUE(main_->Forwarding.StartHelper("qen_fwd_tcp.exe", "TCP"));
  int status = 0;
  EXPECT_EQ(::waitpid(stale, &status, 0), stale);
  EXPECT_TRUE(WIFSIGNALED(status));
  const HelperRun fresh = WaitRun(Dir(), "qen_fwd_tcp.exe", stale);
  EXPECT_TRUE(Alive(fresh.pid));
}

TEST_F(PortForwarderTest, SecondStartOfANameKeepsItsSupervisorAndKillsNothing) {
  EXPECT_TRUE(main_->Forwarding.StartHelper("qen_fwd_tcp.exe", "TCP"));
  MProcess* first = main_->Forwarding.HelperForTests("qen_fwd_tcp.exe");
  const HelperRun one = WaitRun(Dir(), "qen_fwd_tcp.exe");
  EXPECT_TRUE(main_->Forwarding.StartHelper("qen_fwd_tcp.exe", "TCP"));
  EXPECT_EQ(main_->Forwarding.HelperForTests("qen_fwd_tcp.exe"), first);
  EXPECT_EQ(main_->Forwarding.HelperCount(), 1);
  const HelperRun two = WaitRun(Dir(), "qen_fwd_tcp.exe", one.pid);
  EXPECT_NE(two.pid, one.pid);
  EXPECT_TRUE(Alive(one.pid));
  EXPECT_TRUE(Alive(two.pid));
  // The stop takes both children.
  main_->Forwarding.StopHelpers(1000);
  EXPECT_TRUE(WaitDead(one.pid));
  EXPECT_TRUE(WaitDead(two.pid));
}

TEST_F(PortForwarderTest, WatchdogRestartsAHelperThatIsGone) {
  main_->Forwarding.WatchHelpers();  // no list yet: nothing
  EXPECT_TRUE(main_->Forwarding.StartHelper("qen_fwd_tcp.exe", "TCP"));
  const HelperRun one = WaitRun(Dir(), "qen_fwd_tcp.exe");
  main_->Forwarding.WatchHelpers();  // running: left alone
  EXPECT_TRUE(Alive(one.pid));
  EXPECT_EQ(main_->Forwarding.HelperForTests("qen_fwd_tcp.exe")->ProcessInfo.ProcessId.load(),
            one.pid);

  ::kill(one.pid, SIGKILL);
  ASSERT_TRUE(WaitDead(one.pid));
  main_->Forwarding.WatchHelpers();
  const HelperRun two = WaitRun(Dir(), "qen_fwd_tcp.exe", one.pid);
  EXPECT_TRUE(Alive(two.pid));
  EXPECT_EQ(two.args, one.args);  // restarted with the same parameters
  EXPECT_NE(NewLog().find("WARNING,process qen_fwd_tcp.exe not found. rst."), std::string::npos);
}

TEST_F(PortForwarderTest, StopReleasesHelpersAndNothingStartsAfterIt) {
  EXPECT_FALSE(main_->Forwarding.Setup("tcp,5061"));
  const HelperRun run = WaitRun(Dir(), "qen_fwd_tcp.exe");
  main_->Stop();
  EXPECT_TRUE(WaitDead(run.pid));
  EXPECT_EQ(main_->Forwarding.HelperCount(), 0);
  EXPECT_EQ(main_->Forwarding.HelperForTests("qen_fwd_tcp.exe"), nullptr);
  // A start that comes after the stop began starts nothing.
  EXPECT_FALSE(main_->Forwarding.StartHelper("qen_fwd_udp.exe", "UDP"));
  EXPECT_EQ(main_->Forwarding.HelperCount(), 0);
  main_->Stop();  // a second stop finds nothing to release
  // The stop has ended logging: a fresh start for the next tests.
  main_.reset();
  Common::ResetForTests();
  Common::Init();
}

TEST_F(PortForwarderTest, StopOnAnotherThreadLeavesNoChildBehind) {
  // The main thread keeps starting children while the service host stops it.
  std::atomic<int> started{0};
  std::thread starter([&] {
    for (int i = 0; i < 40; ++i) {
      if (main_->Forwarding.StartHelper("qen_fwd_tcp.exe", "TCP")) started.fetch_add(1);
    }
  });
  while (started.load() < 3) std::this_thread::sleep_for(1ms);
  main_->Stop();
  starter.join();
  std::vector<pid_t> left;
  ASSERT_TRUE(plat::FindProcessesByExe(File("qen_fwd_tcp.exe"), 100000, left));
  EXPECT_TRUE(left.empty()) << left.size() << " children left running";
  for (pid_t pid : left) plat::StopChild(pid, 10);
  main_.reset();
  Common::ResetForTests();
  Common::Init();
}

TEST_F(PortForwarderTest, HelpersDoNotOutliveTheMainThreadObject) {
  EXPECT_TRUE(main_->Forwarding.StartHelper("qen_fwd_tcp.exe", "TCP"));
  const HelperRun run = WaitRun(Dir(), "qen_fwd_tcp.exe");
  main_.reset();
  EXPECT_TRUE(WaitDead(run.pid));
}

// --- in-process listeners ---

TEST_F(PortForwarderTest, InProcessListenerForwardsEachConnection) {
  // A TLS line served in process is a plain TCP forward; a target name is resolved at set-up.
  Cfg().portforwardprocess = 0;
  Tcp destination = Tcp::Listen(qentest::FreePort());
  ASSERT_TRUE(destination.ok());
  const uint16_t port = qentest::FreePort();
  const std::string line =
      "TLS," + std::to_string(port) + ",localhost," + std::to_string(destination.LocalPort());
  EXPECT_TRUE(main_->Forwarding.Setup(StringEx(std::string_view(line))));
  EXPECT_EQ(main_->Forwarding.ForwardCount.load(), 1);
  EXPECT_EQ(main_->Forwarding.SocketCount(), 1);
  EXPECT_EQ(main_->Forwarding.HelperCount(), 0);
  EXPECT_NE(NewLog().find("EVENT,set port forward for TCP from " + std::to_string(port) +
                          " localhost:" + std::to_string(destination.LocalPort()) +
                          " [objinfo: Main_1796]"),
            std::string::npos);

  Tcp client = Tcp::Connect(port);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE(client.Send("ping\r\n"));
  Tcp served = destination.Accept(5s);
  ASSERT_TRUE(served.ok());
  const std::string expected =
      "qen-src: 127.0.0.1:" + std::to_string(client.LocalPort()) + "\r\nping\r\n";
  EXPECT_EQ(served.Read(expected.size(), 5s), expected);
  ASSERT_TRUE(served.Send("pong\r\n"));
  EXPECT_EQ(client.Read(6, 5s), "pong\r\n");

  // The stop's release: the port no longer takes connections; the list keeps its entry.
  main_->Forwarding.DestroySockets();
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    refused = !Tcp::Connect(port, 200ms).ok();
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(main_->Forwarding.SocketCount(), 1);
  main_->Forwarding.DestroySockets();  // released once only
}

TEST_F(PortForwarderTest, UdpLineGetsAListenerThatForwardsNothing) {
  Cfg().portforwardprocess = 0;
  const uint16_t port = qentest::FreePort();
  EXPECT_TRUE(main_->Forwarding.Setup(
      StringEx(std::string_view("udp," + std::to_string(port) + ",127.0.0.1"))));
  EXPECT_EQ(main_->Forwarding.SocketCount(), 1);
  const std::string log = NewLog();
  EXPECT_NE(log.find("EVENT,set port forward for UDP from " + std::to_string(port) +
                     " 127.0.0.1:" + std::to_string(port)),
            std::string::npos);
  EXPECT_NE(log.find("WARNING,port forward for UDP from " + std::to_string(port)),
            std::string::npos);
  main_->Forwarding.DestroySockets();
}

TEST_F(PortForwarderTest, ListenerThatCannotStartIsNeitherListedNorCounted) {
  Cfg().portforwardprocess = 0;
  Tcp holder = Tcp::Listen(qentest::FreePort());
  ASSERT_TRUE(holder.ok());
  EXPECT_FALSE(main_->Forwarding.Setup(
      StringEx(std::string_view("tcp," + std::to_string(holder.LocalPort()) + ",127.0.0.1,5061"))));
  EXPECT_EQ(main_->Forwarding.ForwardCount.load(), 0);
  EXPECT_EQ(main_->Forwarding.SocketCount(), 0);
}

TEST_F(PortForwarderTest, ForwarderProcessServesLinesItself) {
  // In a forwarder (and with portforwardprocess 0) no helper is started; the line becomes a
  // listener of this process.
  ForwarderIndex = 3;
  Cfg().portforwardprocess = 2;
  const int before = HelperCounter.load();
  const uint16_t port = qentest::FreePort();
  EXPECT_TRUE(main_->Forwarding.Setup(
      StringEx(std::string_view("tcp," + std::to_string(port) + ",127.0.0.1"))));
  EXPECT_EQ(HelperCounter.load(), before);
  EXPECT_EQ(main_->Forwarding.HelperCount(), 0);
  EXPECT_EQ(main_->Forwarding.SocketCount(), 1);
  EXPECT_EQ(main_->Forwarding.ForwardCount.load(), 1);
  main_->Forwarding.DestroySockets();
}

}  // namespace
