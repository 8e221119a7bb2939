#include "control/LMThread.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>

#include "config/Config.h"
#include "config/Server.h"
#include "control/AdminConsole.h"
#include "control/RouterSink.h"
#include "foundation/AsyncTasks.h"
#include "foundation/Common.h"
#include "msocket/MSocketGroup.h"
#include "platform/Clock.h"
#include "platform/Ipv4.h"
#include "platform/Thread.h"
#include "router/Router.h"
#include "udp/LSocket.h"

std::atomic<int32_t> MainThreadCounter{0};
std::atomic<int32_t> EvaluationCycles{0};

namespace {

constexpr uint32_t kDayMs = 86400000u;
constexpr uint32_t kHourMs = 3600000u;
constexpr uint32_t kStaleCallsMs = 10800000u;  // no call started for 3 hours
constexpr uint32_t kWindowMs = 600000u;
constexpr uint32_t kWindowCountLimit = 2694967295u;
constexpr uint32_t kLoopCountLimit = 3694967295u;
constexpr uint32_t kDefaultEvaluationMs = 90000u;
// Bounded waits of the teardown (real time).
constexpr uint32_t kRouterJoinMs = 10000u;
constexpr uint32_t kTaskJoinMs = 5000u;
// How long a main loop pass waits for the receive threads before it frees what a reset
// retired (it tries again at the next pass).
constexpr uint32_t kRetiredWaitMs = 20u;
// How long the teardown waits for the reachability test's thread: its waits wake at once and
// an echo is cut short by the stop, so this only bounds a thread that hangs elsewhere.
constexpr uint32_t kPingJoinMs = 3000;

// Runs one step of the teardown; an exception ends that step only.
template <class F>
void Guarded(F&& step) {
  try {
    step();
  } catch (...) {
  }
}

// The pause between teardown steps: quickstop below 1: 2 s; 1: 10 ms; 2 or more: none.
void Pause() {
  const int q = Cfg().quickstop;
  if (q < 1) {
    plat::Sleep(2000);
  } else if (q == 1) {
    plat::Sleep(10);
  }
}

void LastPause() {
  const int q = Cfg().quickstop;
  if (q < 1) {
    plat::Sleep(100);
  } else if (q == 1) {
    plat::Sleep(10);
  }
}

// Closes and frees a socket that this object owns.
void DropSocket(std::atomic<LSocket*>& slot) {
  LSocket* socket = slot.exchange(nullptr);
  if (!socket) return;
  socket->Terminate();
  socket->Close();
  delete socket;
}

// Whether ip:port (empty ip: all interfaces) can be bound for UDP now, asked with a socket of
// our own, so that an address still missing costs no log line of the main socket.
bool UdpBindable(const StringEx& ip, int port) {
  uint32_t addr = 0;
  if (!ip.IsEmpty() && !plat::ParseIpv4(ip.View(), &addr)) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // cannot tell: let the socket try
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(addr);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// "<ip>:<port>" of the main socket's address, "*" for all interfaces.
StringEx MainAddressText() {
  StringEx ip = Cfg().bindip.Get();
  if (ip.IsEmpty()) ip = "*";
  return ip + ":" + IntToStringEx(Cfg().bindport);
}

// The command line for GetParam; set by the program entry.
std::mutex g_paramsMutex;
bool g_paramsSet = false;                // guarded by g_paramsMutex
std::vector<std::string> g_params;       // guarded by g_paramsMutex

std::vector<std::string> ProcessParams() {
  std::vector<std::string> words;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string word;
  for (char c : all) {
    if (c == '\0') {
      words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  if (!words.empty()) words.erase(words.begin());  // the program path
  return words;
}

}  // namespace

LMThread::LMThread() {
  const uint32_t now = GetTick();
  DailyTick = now;
  HourlyTick = now;
  Evaluation.ResetCounters = [this] { ResetCounters(); };
  MainSocketSlot = &MainSocket;
  ReceiveSink = &RouterSink::Instance();
  CurrentMainThread = this;
}

LMThread::~LMThread() {
  if (thread_.joinable()) {
    // Only an ended body may be joined here; a running one is stopped first.
    Stop();
    if (!WaitFinished(60000) && thread_.joinable()) thread_.detach();
  }
  StopRouters(10000);
  // The sockets' receive threads hand datagrams to the routers: they end before any router
  // is freed.
  {
    std::lock_guard<std::mutex> lock(socketMutex_);
    for (LSocket* socket : {MainSocket.load(), Check.Socket.load()}) {
      if (socket) socket->Close();
    }
    for (auto& socket : retiredSockets_) {
      if (socket) socket->Close();
    }
  }
  // Nothing hands datagrams to the routers below any more (what they still hold is counted
  // as dropped), and no receive thread still holds one of them.
  Routers = nullptr;
  (void)RouterSink::Instance().WaitForReaders(2000);
  std::vector<std::shared_ptr<Router>> routers;
  {
    std::lock_guard<std::mutex> lock(ownersMutex_);
    routers.swap(routers_);
  }
  for (auto& router : routers) {
    // This object's slots go with it.
    if (router) router->Attach(nullptr, nullptr);
    if (router && !router->Finished() && !router->WaitFinished(0)) {
      // A router thread that did not end in time keeps running on its object: keep the
      // object (and so everything it uses) alive rather than free it under the thread.
      new std::shared_ptr<Router>(router);
    }
  }
  routers.clear();
  DropSocket(Check.Socket);
  DropSocket(MainSocket);
  LMThread* self = this;
  CurrentMainThread.compare_exchange_strong(self, nullptr);
  const std::atomic<LSocket*>* slot = &MainSocket;
  MainSocketSlot.compare_exchange_strong(slot, nullptr);
  Routers = nullptr;
}

StringEx LMThread::ObjInfo(int n) { return StringEx("Main_") + IntToStringEx(n); }

void LMThread::LogObj(int level, const StringEx& text, int n) {
  if (Cfg().loglevel < level) return;
  StringEx line(text);
  line += " [objinfo: ";
  line += ObjInfo(n);
  line += "]";
  Common::Log(level, line);
}

void LMThread::LogCatchObj(int catchId, int line, const std::exception* e) {
  if (Cfg().loglevel < 1) return;
  if (e) {
    Common::LogCatch(catchId, LastOp.load(std::memory_order_relaxed), e->what(), "Main", line,
                     ObjInfo(9999));
  } else {
    Common::LogExternCatch(catchId, LastOp.load(std::memory_order_relaxed), ObjInfo(9998));
  }
}

// ---------------------------------------------------------------------------------------
// Life of the thread

void LMThread::Start() {
  if (started_.exchange(true)) return;
  thread_ = std::thread([this] {
    Execute();
    {
      std::lock_guard<std::mutex> lock(finishMutex_);
      finished_ = true;
    }
    finishCv_.notify_all();
  });
}

bool LMThread::WaitFinished(uint32_t ms) {
  if (!started_.load()) return true;
  std::unique_lock<std::mutex> lock(finishMutex_);
  if (!finishCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return finished_.load(); })) {
    return false;
  }
  // The body has ended; the join only waits for the thread's last instructions.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  return true;
}

bool LMThread::StopBegun() const {
  return State.load() >= LMThreadState::Stopping || StopRequested.load();
}

void LMThread::RaiseState(LMThreadState s) {
  LMThreadState cur = State.load();
  while (cur < s && !State.compare_exchange_weak(cur, s)) {
  }
}

void LMThread::Execute() {
  owner_.Bind();
  try {
    RaiseState(LMThreadState::Initializing);
    Common::InitCom();

    // Before Common::Init and the first load: both read the forwarder number.
    const StringEx first = GetParam(1);
    if (first.UpperCase() == "FWD") ForwarderIndex = ForwarderIndexFor(first, GetParam(2));

    Common::Init();
    const int n = MainThreadCounter.fetch_add(1) + 1;
    const StringEx name = StringEx("qenmain") + IntToStringEx(n);
    Common::RegisterThread(this, name);
    plat::SetThreadName(name.c_str());
    plat::SetThreadPriority(plat::ThreadPriority::Normal);
    LogObj(1, "EVENT,initializing...", 1195);
    if (Common::IsTestBuild()) {
      // A test build must not pass for a release one: its seams would act on live traffic.
      LogObj(1,
             StringEx("WARNING,test build, not for live traffic; test seams: ") +
                 std::string_view(Common::TestSeams()),
             1195);
    }

    Cmn().StartTick = GetTick();
    Cfg().Load();

    if (!StopBegun() && StartUp()) MainLoop();

    LogObj(1, "EVENT,terminated a", 1196);
    // The loop may have ended on StopRequested alone: give Stop up to 10 s to arrive.
    for (int i = 0; i < 1000 && State.load() < LMThreadState::Stopping && !AppTerminating.load();
         ++i) {
      plat::Sleep(10);
    }
    LogObj(1, "EVENT,terminated b", 1196);
    Shutdown();
    LogObj(1, "EVENT,terminated c. done.", 1196);
  } catch (const std::exception& e) {
    LMThread::LogCatchObj(110, 291, &e);
  } catch (...) {
    LMThread::LogCatchObj(110, 291, nullptr);
  }
}

bool LMThread::StartUp() {
  AssertInMainThread("LMThread::StartUp");
  const int forwarder = ForwarderIndex.load();
  StringEx spec;
  if (forwarder < 1) {
    EvaluateServers();
    if (StopBegun()) return false;
    // The sockets and their texts are made with these addresses: a reload keeps them.
    Cfg().OwnAddressesFixed = true;
    BindMainSocket();
    if (StopBegun()) return false;
    WarnForeignLocalIp();
    CreateRouterList();
    CreateAdminConsole();
    CreateRouters(Cfg().worketthreads);
    if (StopBegun()) return false;
    if (LSocket* socket = MainSocket.load()) socket->StartReading();
    StartAdminConsole();
  } else {
    spec = GetParam(3);
    LogObj(1,
           StringEx("EVENT,running as port forwarder ") + IntToStringEx(forwarder) + " for " + spec,
           10095);
    CreateAdminConsole();
  }
  RaiseState(LMThreadState::SocketsUp);
  if (StopBegun()) return false;

  const StringEx suffix = Forwarding.SetupAll(spec);
  if (StopBegun()) return false;

  if (Cfg().deloldlogfiles > 0) AsyncTasks::Launch(1, 0);
  StartReachabilityTest();

  if (forwarder >= 1) {
    LogObj(1, StringEx("EVENT,init ready. started port forward: ") + spec, 1196);
  } else {
    LogObj(1,
           StringEx("EVENT,init ready. started with ") + IntToStringEx(RouterCount()) +
               " worker threads" + suffix,
           1196);
  }

  Common& c = Cmn();
  const uint32_t now = GetTick();
  c.StartTick = now;
  c.LastEvaluationTick = now;
  Evaluation.Weights.FailoverLogTick = 0;
  Evaluation.EvaluationCount = 0;
  RaiseState(LMThreadState::Running);
  return !StopBegun();
}

int LMThread::BindMainSocket(int maxAttempts) {
  auto socket = std::make_unique<LSocket>(LSocketType::MAIN);
  Config& cfg = Cfg();
  int bound = 0;
  int attempts = 0;
  // Always the configured address: a socket bound wider would expose the SIP port on
  // interfaces the operator did not choose (an address that is not up yet is retried later).
  for (int k = 0; k < maxAttempts; ++k) {
    if (StopBegun()) break;
    ++attempts;
    bound = socket->Listen(cfg.bindip.Get(), cfg.bindport, 1);
    if (bound > 0) break;
    plat::Sleep(static_cast<uint32_t>(k));
  }
  BindAttempts = attempts;
  const bool pending = bound <= 0 && !StopBegun();
  if (pending && !mainBindPending_.load()) {
    const uint32_t now = GetTick();
    mainRetryTick_ = now;
    mainRetryLogTick_ = now;
    mainRetries_ = 0;
    LogObj(1,
           StringEx("WARNING,cannot bind main socket on ") + MainAddressText() +
               ", trying the same address again every 5 s",
           1199);
  }
  mainBindPending_ = pending;
  {
    std::lock_guard<std::mutex> lock(socketMutex_);
    LSocket* old = MainSocket.exchange(socket.release());
    // A replaced socket may still be in a router's hands: it is kept, never freed here.
    if (old) retiredSockets_.emplace_back(old);
  }
  // The bind has filled an empty localip: the Record-Route and Via texts can name the host.
  cfg.RebuildOwnTexts();
  return bound;
}

void LMThread::RetryMainSocket() {
  AssertInMainThread("LMThread::RetryMainSocket");
  if (!mainBindPending_.load() || StopBegun()) return;
  const uint32_t now = GetTick();
  if (now - mainRetryTick_ < LMThread::kListenerRetryMs) return;
  mainRetryTick_ = now;
  ++mainRetries_;
  if (UdpBindable(Cfg().bindip.Get(), Cfg().bindport)) {
    std::lock_guard<std::recursive_mutex> control(ControlMutex);
    if (StopBegun() || !mainBindPending_.load()) return;
    if (BindMainSocket(1) > 0) {
      if (LSocket* socket = MainSocket.load()) socket->StartReading();
      LogObj(1,
             StringEx("EVENT,main socket bound on ") + MainAddressText() + " after " +
                 IntToStringEx(mainRetries_) + " retries",
             1199);
      return;
    }
  }
  if (now - mainRetryLogTick_ >= LMThread::kListenerRetryLogMs) {
    mainRetryLogTick_ = now;
    LogObj(1,
           StringEx("WARNING,cannot bind main socket on ") + MainAddressText() +
               ", trying the same address again every 5 s (" + IntToStringEx(mainRetries_) +
               " retries)",
           1199);
  }
}

void LMThread::WarnForeignLocalIp() {
  Config& cfg = Cfg();
  const StringEx text =
      Config::ForeignLocalIpText(cfg.localip.Get(), cfg.bindip.Get(), cfg.bindport);
  if (!text.IsEmpty()) LogObj(1, text, 1199);
}

// ---------------------------------------------------------------------------------------
// Main loop

void LMThread::MainLoop() {
  AssertInMainThread("LMThread::MainLoop");
  while (!StopBegun()) {
    plat::Sleep(100);
    if (StopBegun()) break;
    MainLoopPass();
  }
}

void LMThread::MainLoopPass() {
  AssertInMainThread("LMThread::MainLoopPass");
  try {
    RetryAdminListener();
    Forwarding.RetryListeners();
    RetryMainSocket();
    Forwarding.WatchEndedHelpers();
    if (Router* router = RouterToReset.load()) {
      ResetRouter(router);
      // Only the request handled here is cleared; a newer one waits for the next pass.
      RouterToReset.compare_exchange_strong(router, nullptr);
    }
    if (retiredPending_.load() > 0) {
      // Not behind a long control step (a stress test): the next pass tries again.
      std::unique_lock<std::recursive_mutex> control(ControlMutex, std::try_to_lock);
      if (control.owns_lock()) FreeRetired(kRetiredWaitMs);
    }
    if (EvaluationDue()) {
      EvaluationCycle();
      return;
    }
    Common& c = Cmn();
    if (c.BytesAllGlobal.load() > kLoopCountLimit || c.BytesLastGlobal.load() > kLoopCountLimit) {
      ResetCounters();
    }
  } catch (const std::exception& e) {
    LMThread::LogCatchObj(111, 350, &e);
  } catch (...) {
    LMThread::LogCatchObj(111, 350, nullptr);
  }
}

bool LMThread::EvaluationDue() const {
  uint32_t period = Cfg().serverstatival;
  if (period == 0) period = kDefaultEvaluationMs;
  return GetTick() - Cmn().LastEvaluationTick.load() >= period && !StopBegun() &&
         ForwarderIndex.load() < 1;
}

bool LMThread::EvaluationCycle() {
  AssertInMainThread("LMThread::EvaluationCycle");
  Common& c = Cmn();
  c.LastEvaluationTick = GetTick();
  EvaluateServers();
  // The next period counts from the end of the evaluation.
  c.LastEvaluationTick = GetTick();
  if (StopBegun()) return false;

  Forwarding.WatchHelpers();
  Check.Send();
  if (EvaluationCycles.load() < 3) {
    EvaluationCycles.fetch_add(1);
  } else {
    Check.Judge();
  }
  DailyDuty();
  HourlyDuty();
  Common::WriteServiceStatus("OK");
  return true;
}

void LMThread::DailyDuty() {
  AssertInMainThread("LMThread::DailyDuty");
  if (Cfg().deloldlogfiles <= 0) return;
  const uint32_t now = GetTick();
  if (now - DailyTick.load() <= kDayMs) return;
  DailyTick = now;
  AsyncTasks::Launch(1, 0);
}

void LMThread::HourlyDuty() {
  AssertInMainThread("LMThread::HourlyDuty");
  const uint32_t now = GetTick();
  if (now - HourlyTick.load() <= kHourMs) return;
  HourlyTick = now;
  Common& c = Cmn();
  c.CheckLogSize = true;
  Config& cfg = Cfg();
  if (!cfg.blockip.IsEmpty()) cfg.blockip = "";
  diskCheck_.Run(0);

  // Call counters left over by calls whose end was never seen.
  auto stale = [&c] {
    return (c.ActiveCalls.load() != 0 || c.ConnectedCalls.load() != 0) &&
           GetTick() - c.LastCallStartTick.load() > kStaleCallsMs;
  };
  if (stale()) {
    plat::Sleep(0);
    plat::Sleep(20);
    plat::Sleep(0);
    if (stale()) {
      c.ActiveCalls = 0;
      c.ConnectedCalls = 0;
    }
  }
}

void LMThread::EvaluateServers() {
  std::lock_guard<std::recursive_mutex> lock(ControlMutex);
  Evaluation.Run(Routers.load());
  EndFinishedDrains();
}

void LMThread::EndFinishedDrains() {
  std::lock_guard<std::recursive_mutex> lock(ControlMutex);
  Config& cfg = Cfg();
  TTListEx* routers = Routers.load();
  for (int i = 0; i < cfg.ServerList.Count(); ++i) {
    Server* server = cfg.ServerList.ItemAs<Server>(i);
    if (server == nullptr || server->Removal != ServerRemoval::Draining) continue;
    bool held = false;
    for (int k = 0; routers != nullptr && k < routers->Count() && !held; ++k) {
      if (Router* router = routers->ItemAs<Router>(k)) held = router->HoldsDialogsOf(server);
    }
    if (!held) cfg.EndDrain(server);
  }
}

void LMThread::ResetCounters() {
  Common& c = Cmn();
  const uint32_t now = GetTick();
  if (now - c.ClientPacketsLastStart.load() > kWindowMs ||
      c.ClientPacketsLastCount.load() > kWindowCountLimit) {
    c.ClientPacketsLastCount = 0;
    c.ClientPacketsLastStart = now;
  }
  if (now - c.BytesLastStart.load() > kWindowMs || c.BytesLastMain.load() > kWindowCountLimit ||
      c.BytesLastGlobal.load() > kWindowCountLimit) {
    c.BytesLastMain = 0;
    c.BytesLastGlobal = 0;
    c.BytesLastMainData = 0;
    c.BytesLastStart = now;
  }
  if (c.BytesAllGlobal.load() > kWindowCountLimit) {
    c.BytesAllMain = 0;
    c.BytesAllGlobal = 0;
    c.BytesAllStart = now;
  }
}

StringEx LMThread::FirstServerAddress() const {
  const TTListEx& list = Cfg().ServerList;
  const int count = list.Count();
  for (int i = 0; i < count; ++i) {
    Server* server = list.ItemAs<Server>(i);
    if (server && server->ServerStatus > 1 && server->DisabledPassed()) return server->Address.Get();
  }
  for (int i = 0; i < count; ++i) {
    if (Server* server = list.ItemAs<Server>(i)) return server->Address.Get();
  }
  return StringEx();
}

// ---------------------------------------------------------------------------------------
// Command line

void LMThread::SetCommandLine(std::vector<std::string> params) {
  std::lock_guard<std::mutex> lock(g_paramsMutex);
  g_params = std::move(params);
  g_paramsSet = true;
}

StringEx LMThread::GetParam(int index) {
  std::string value;
  {
    std::lock_guard<std::mutex> lock(g_paramsMutex);
    if (!g_paramsSet) {
      g_params = ProcessParams();
      g_paramsSet = true;
    }
    if (index < 1 || index > static_cast<int>(g_params.size())) return StringEx();
    value = g_params[static_cast<size_t>(index - 1)];
  }
  size_t b = 0;
  size_t e = value.size();
  while (b < e && static_cast<unsigned char>(value[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(value[e - 1]) <= 32) --e;
  value = value.substr(b, e - b);
  if (value == "x" || value == "X") return StringEx();
  return StringEx(std::string_view(value));
}

int LMThread::ForwarderIndexFor(const StringEx& p1, const StringEx& p2) {
  if (p1.UpperCase() != "FWD") return 0;
  const int n = p2.ToInt(0);
  return n < 1 ? 999 : n;
}

// ---------------------------------------------------------------------------------------
// Stop and teardown

void LMThread::Stop() {
  try {
    if (State.load() < LMThreadState::Stopping && !stopLogged_.exchange(true)) {
      LogObj(3, "EVENT,terminating...", 1197);
      RaiseState(LMThreadState::Stopping);
      StopRequested = true;
      // Idle routers would otherwise see the stop only at the end of their idle wait.
      std::lock_guard<std::mutex> lock(ownersMutex_);
      for (const auto& router : routers_) {
        if (router) router->Wake();
      }
    }
  } catch (...) {
  }
  Guarded([this] { StopAdminConsole(); });
  Guarded([this] { Forwarding.DestroySockets(); });
  Guarded([this] { Forwarding.StopHelpers(500); });
  Guarded([this] {
    std::lock_guard<std::mutex> lock(socketMutex_);
    if (LSocket* socket = MainSocket.load()) socket->Terminate();
  });
  StopTick = GetTick();
}

void LMThread::Shutdown() {
  AssertInMainThread("LMThread::Shutdown");
  if (State.load() >= LMThreadState::ShuttingDown) return;
  RaiseState(LMThreadState::ShuttingDown);
  LogObj(3, "EVENT,destroy.", 1198);

  Guarded([this] {
    const uint32_t stopTick = StopTick.load();
    if (stopTick != 0 && GetTick() - stopTick < 100) Common::SleepInterruptible(100);
  });
  Guarded([] {
    StopRequested = true;
    Pause();
  });
  Guarded([this] { StopReachabilityTest(); });
  Guarded([this] { ShutdownSocketGroups(false); });
  Guarded([this] { DeleteAdminConsole(); });

  // The routers are joined (bounded) before anything they use goes: the main socket, the
  // servers and the settings. A router that does not end keeps all of them.
  bool routersEnded = false;
  Guarded([this, &routersEnded] {
    // A reset on another thread ends first, or finds the stop begun and builds nothing.
    std::lock_guard<std::recursive_mutex> control(ControlMutex);
    routersEnded = StopRouters(kRouterJoinMs);
    Routers = nullptr;
  });
  Guarded([this] { Forwarding.StopHelpers(10); });
  Guarded([this] { Forwarding.DeleteSocketList(); });
  Guarded([] {
    const TTListEx& list = Cfg().ServerList;
    for (int i = 0; i < list.Count(); ++i) {
      if (Server* server = list.ItemAs<Server>(i)) server->Terminate();
    }
    Pause();
  });
  Guarded([this] {
    // The check socket's threads end with the main socket's.
    if (LSocket* check = Check.Socket.load()) check->Close();
    if (LSocket* socket = MainSocket.load()) socket->Close();
    Pause();
  });
  Guarded([this, routersEnded] { ReleaseSockets(routersEnded); });
  Guarded([this] { ShutdownSocketGroups(true); });
  Guarded([this] {
    LMThread* self = this;
    CurrentMainThread.compare_exchange_strong(self, nullptr);
    Pause();
  });
  Guarded([routersEnded] {
    if (routersEnded) Cfg().Clear();
  });
  Guarded([] { AsyncTasks::JoinAll(kTaskJoinMs); });
  Guarded([] {
    Common::StopLogging();
    Pause();
  });
  Guarded([] { Common::Shutdown(); });
  Guarded([] { LastPause(); });
  RaiseState(LMThreadState::Done);
}

void LMThread::ReleaseSockets(bool routersEnded) {
  std::lock_guard<std::mutex> lock(socketMutex_);
  LSocket* main = MainSocket.exchange(nullptr);
  LSocket* check = Check.TakeSocket();
  for (LSocket* socket : {main, check}) {
    if (!socket) continue;
    if (routersEnded) {
      delete socket;
    } else {
      retiredSockets_.emplace_back(socket);
    }
  }
}

// ---------------------------------------------------------------------------------------
// Steps of other subsystems: the admin console, the reachability test, the socket engine

void LMThread::CreateAdminConsole() {
  if (AdminConsole.load() == nullptr) AdminConsole = new Admin();
}

void LMThread::StartAdminConsole() {
  if (Admin* console = AdminConsole.load()) console->Start();
}

void LMThread::StopAdminConsole() {
  if (Admin* console = AdminConsole.load()) console->Stop();
}

void LMThread::DeleteAdminConsole() { RetireAdminConsole(AdminConsole.exchange(nullptr)); }

void LMThread::RetryAdminListener() {
  AssertInMainThread("LMThread::RetryAdminListener");
  // Every kListenerRetryMs while the listener could not be bound; a line every
  // kListenerRetryLogMs until it is.
  Admin* console = AdminConsole.load();
  const uint32_t now = GetTick();
  if (console == nullptr || !console->ListenerMissing() || now - adminRetryTick_ < kListenerRetryMs)
    return;
  adminRetryTick_ = now;
  ++adminRetries_;
  int port = Cfg().adminport;
  if (port < 9) port = 5555;
  if (PortForwarder::PortBindable(false, Cfg().AdminBindAddress.Get(), port)) console->Start();
  if (!console->ListenerMissing()) {
    LogObj(
        1,
        StringEx("EVENT,admin listener bound after ") + IntToStringEx(adminRetries_) + " retries",
        1797);
    adminRetries_ = 0;
  } else if (now - adminRetryLogTick_ >= kListenerRetryLogMs) {
    adminRetryLogTick_ = now;
    LogObj(1,
           StringEx("WARNING,cannot bind admin listener on port ") + IntToStringEx(port) +
               ", trying again every 5 s",
           1797);
  }
}

void LMThread::StartReachabilityTest() {
  try {
    StopReachabilityTest();  // one test per main thread
    auto test = std::make_unique<PingTest>();
    test->Start();
    pingTest_ = std::move(test);
  } catch (const std::exception& e) {
    Common::LogCatch(PingTest::kCatchId, LastOp.load(std::memory_order_relaxed), e.what(),
                     "PingTest", PingTest::kCatchLine, Common::NoInfoTag(9999));
  } catch (...) {
    Common::LogExternCatch(PingTest::kCatchId, LastOp.load(std::memory_order_relaxed),
                           Common::NoInfoTag(9998));
  }
}

void LMThread::StopReachabilityTest() {
  if (!pingTest_) return;
  if (!pingTest_->Stop(kPingJoinMs)) {
    // Its thread still runs on the object: keep it for the rest of the process.
    (void)pingTest_.release();
  }
  pingTest_.reset();
}

// First call (terminate false): every group stops, closes its sockets and wakes its workers.
// Second call (terminate true): the group threads are told to end and waited for, bounded, so
// that they have released their sockets and threads before the process's own teardown.
void LMThread::ShutdownSocketGroups(bool terminate) {
  try {
    ::ShutdownSocketGroups(terminate, terminate);
  } catch (...) {
  }
}
