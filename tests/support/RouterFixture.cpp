#include "support/RouterFixture.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "config/Config.h"
#include "config/Server.h"
#include "control/LMThread.h"
#include "foundation/Common.h"
#include "foundation/TStringListEx.h"
#include "platform/Profile.h"
#include "router/ClientDirectory.h"
#include "router/Router.h"
#include "udp/LSocket.h"

namespace qentest {

namespace {

using std::chrono::milliseconds;

StringEx Ex(const std::string& s) { return StringEx(s.data(), static_cast<int>(s.size())); }

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Trim(const std::string& s) {
  size_t a = 0;
  size_t b = s.size();
  while (a < b && static_cast<unsigned char>(s[a]) <= ' ') ++a;
  while (b > a && static_cast<unsigned char>(s[b - 1]) <= ' ') --b;
  return s.substr(a, b - a);
}

// Once per process: the log folder, Common with its log thread, the fake clock. Undone by the
// environment's TearDown after the last test.
class RoutingWorld : public ::testing::Environment {
 public:
  static RoutingWorld& Get() {
    static RoutingWorld* world = [] {
      auto* w = new RoutingWorld;
      ::testing::AddGlobalTestEnvironment(w);  // gtest owns it from here on
      return w;
    }();
    return *world;
  }

  void Start() {
    if (started_) return;
    started_ = true;
    logDir_ = std::make_unique<TempDir>();
    // Start from the real tick so that ticks stamped before the clock was installed (Common's
    // start values) do not lie in the future.
    clock_.Set(plat::Tick64() + 100000);
    plat::SetClock(&clock_);
    Common::SetProgramFolderForTests(logDir_->path());
    Common::Init();
  }

  void TearDown() override {
    if (!started_) return;
    Common::ResetForTests();
    Common::SetProgramFolderForTests("");
    plat::SetClock(nullptr);
    logDir_.reset();
    started_ = false;
  }

  FakeClock& Clock() { return clock_; }

 private:
  bool started_ = false;
  std::unique_ptr<TempDir> logDir_;
  FakeClock clock_;
};

// Registered before the tests run, so that its TearDown follows the last test.
const bool kWorldRegistered = (RoutingWorld::Get(), true);

std::vector<std::string> ReadLogLines() {
  Common::FlushLogForTests(5000);
  StringEx path = Common::GetLogFilePath();
  std::vector<std::string> out;
  if (path.IsEmpty()) return out;
  const std::string text = ReadFile(std::string(path.View()));
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

}  // namespace

// ------------------------------------------------------------------------------------------
// SIP texts

std::string SipRequest(const SipRequestSpec& s) {
  const std::string client = s.clientIp + ":" + std::to_string(s.clientPort);
  std::string t = s.method + " sip:" + s.toUser + "@127.0.0.1 SIP/2.0\r\n";
  t += "Via: SIP/2.0/UDP " + client + ";rport;branch=" + s.branch + "\r\n";
  t += "Max-Forwards: 70\r\n";
  t += "From: \"" + s.fromUser + "\" <sip:" + s.fromUser + "@" + s.clientIp + ">;tag=ft-" +
       s.fromUser + "\r\n";
  t += "To: <sip:" + s.toUser + "@127.0.0.1>\r\n";
  t += "Call-ID: " + s.callId + "\r\n";
  t += "CSeq: " + std::to_string(s.cseq) + " " + s.method + "\r\n";
  t += "Contact: <sip:" + s.fromUser + "@" + client + ">\r\n";
  if (!s.userAgent.empty()) t += "User-Agent: " + s.userAgent + "\r\n";
  for (const std::string& h : s.extraHeaders) t += h + "\r\n";
  t += "Content-Length: " + std::to_string(s.body.size()) + "\r\n\r\n";
  t += s.body;
  return t;
}

std::string SipResponse(int status, const std::string& reason, const std::string& request,
                        const std::vector<std::string>& extraHeaders) {
  std::string t = "SIP/2.0 " + std::to_string(status) + " " + reason + "\r\n";
  for (const std::string& line : SipLines(request)) {
    const std::string name = Lower(line.substr(0, line.find(':')));
    if (name == "via" || name == "from" || name == "to" || name == "call-id" || name == "cseq" ||
        name == "record-route") {
      t += line + "\r\n";
    }
  }
  for (const std::string& h : extraHeaders) t += h + "\r\n";
  t += "Content-Length: 0\r\n\r\n";
  return t;
}

std::vector<std::string> SipLines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\r\n", pos);
    if (end == std::string::npos) end = text.size();
    if (end == pos) break;  // the empty line before the body
    out.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return out;
}

std::optional<std::string> SipHeader(const std::string& text, const std::string& name) {
  const std::string want = Lower(name);
  const std::vector<std::string> lines = SipLines(text);
  for (size_t i = 1; i < lines.size(); ++i) {
    const size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    if (Lower(Trim(lines[i].substr(0, colon))) == want) return Trim(lines[i].substr(colon + 1));
  }
  return std::nullopt;
}

// ------------------------------------------------------------------------------------------
// RouterFixture

FakeClock& RouterFixture::Clock() {
  RoutingWorld::Get().Start();
  return RoutingWorld::Get().Clock();
}

RouterFixture::RouterFixture() = default;

RouterFixture::~RouterFixture() = default;

void RouterFixture::WriteIni(const IniSpec& more) {
  IniSpec spec;
  spec.settings = {
      {"bindport", std::to_string(mainPort_)},
      {"loglevel", "9"},
      {"fw_enable", "0"},
      {"alg_kelo", "0"},
      {"alg_insertrr", "-1"},
      {"alg_insertvia", "-1"},
      {"checkfullserveraddr", "1"},
      {"clientiproute", "6"},
      {"getusernamefrom", "4"},
      {"checkcalledusername", "10"},
      {"agressivelb", "0"},
      {"ccallsperservertreshold", "400"},
      {"ccallsperservertresholdmax", "1000"},
      {"strictclientaddress", "0"},
      {"denyclientip", "0"},
      {"maxrecvqueuesize", "1000"},
      {"fw_noblockiplist", "NULL"},
      {"localdomain", "NULL"},
  };
  for (auto& [k, v] : extraIni.settings) spec.settings[k] = v;
  for (auto& [k, v] : more.settings) spec.settings[k] = v;
  // Fewer specs than upstreams (a test dropped some before Reload): those sections are gone.
  for (size_t i = 0; i < upstreams_.size() && i < serverSpecs.size(); ++i) {
    const RouterServerSpec& s = serverSpecs[i];
    spec.Server(static_cast<int>(i), "127.0.0.1", upstreams_[i]->port(), s.priority, s.weight,
                s.extra);
  }
  for (auto& sec : extraIni.sections) spec.sections.push_back(sec);
  for (auto& sec : more.sections) spec.sections.push_back(sec);
  WriteQenIni(dir_.path(), spec);
  plat::Profile::ForgetCache();
}

void RouterFixture::ResetRuntimeFields() {
  Config& c = Cfg();
  c.blockip = "";
  Cmn().RebalanceUntilTick = 0;
  RouterToReset = nullptr;
  for (int i = 0; i < c.ServerList.Count(); ++i) {
    Server* s = c.ServerAt(i);
    if (!s) continue;
    s->ResetStats();
    s->BadCount = 0;
    s->Marked = false;
    s->ClearDisabled();
  }
}

void RouterFixture::SetUp() {
  RoutingWorld::Get().Start();
  logStart_ = ReadLogLines().size();
  Config& c = Cfg();
  c.ApplyProcessPriority = [](int) {};
  c.SetSettingsPathForTests(dir_.File("qen.ini"));
  for (size_t i = 0; i < serverSpecs.size(); ++i) {
    const int port = portBase > 0 ? portBase + 100 + static_cast<int>(i) : 0;
    upstreams_.push_back(std::make_unique<UdpPeer>("127.0.0.1", static_cast<uint16_t>(port)));
  }
  mainPort_ = portBase > 0 ? portBase : FreePort();
  NextUpperPort = portBase > 0 ? portBase + 1 : FreePort(static_cast<int>(serverSpecs.size()) + 1);
  WriteIni(IniSpec());
  c.Load();
  // The own texts need the main port as bindport and a known own host.
  c.RebuildOwnTexts();
  ResetRuntimeFields();

  main_ = std::make_unique<LMThread>();
  auto* socket = new LSocket(LSocketType::MAIN);
  const int bound = socket->Listen(StringEx("127.0.0.1"), mainPort_, 1);
  main_->MainSocket = socket;
  ASSERT_EQ(bound, mainPort_) << "main socket did not bind";
  if (startReading) {
    socket->StartReading();
    // The receive loop is up before the test begins (a reset keeps a main socket that
    // receives); on a busy machine its thread may take a while to start.
    for (int i = 0; i < 5000 && !socket->Receiving(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(socket->Receiving()) << "main socket's receive loop did not start";
  }
  main_->CreateRouterList();
  for (int i = 0; i < std::max(1, routerCount); ++i) {
    auto r = std::make_shared<Router>();
    r->Init(false);
    main_->AddRouter(std::move(r));
  }
}

void RouterFixture::TearDown() {
  main_.reset();
  // The process's client directory keeps what the released routers entered: the next test
  // starts without it.
  Clients().Clear();
  Config& c = Cfg();
  c.Clear();
  c.blockip = "";
  c.SetSettingsPathForTests(std::string(Common::ProgramFolder().View()) + "qen.ini");
  clients_.clear();
  upstreams_.clear();
}

void RouterFixture::Reload(const IniSpec& more) {
  WriteIni(more);
  Cfg().Load();
  Cfg().RebuildOwnTexts();
  ResetRuntimeFields();
}

LMThread& RouterFixture::Main() { return *main_; }

LSocket* RouterFixture::MainSocket() { return main_->MainSocket.load(); }

Router& RouterFixture::R(int index) { return *main_->RouterAt(index); }

int RouterFixture::RouterCount() const { return main_->RouterCount(); }

Server* RouterFixture::Srv(int index) { return Cfg().ServerAt(index); }

UdpPeer& RouterFixture::Upstream(int index) { return *upstreams_.at(static_cast<size_t>(index)); }

int RouterFixture::ServerSocketPort(int index) {
  Server* s = Srv(index);
  LSocket* sock = s ? s->Socket.load() : nullptr;
  return sock ? sock->port : 0;
}

UdpPeer& RouterFixture::Client(int n) {
  auto& slot = clients_[n];
  if (!slot) slot = std::make_unique<UdpPeer>(ClientIp(n), 0);
  return *slot;
}

int RouterFixture::Inject(const std::string& fromIp, int fromPort, const std::string& text,
                          int router, int sideHint, LSocket* socket) {
  ::Packet p;
  p.ip = Ex(fromIp);
  p.port = fromPort;
  p.text = Ex(text);
  p.sideHint = sideHint;
  p.socket = socket ? socket : MainSocket();
  Router& r = R(router);
  if (!r.AddPacket(p)) return 0;
  return r.ProcessOneBatch();
}

int RouterFixture::Pump() {
  int total = 0;
  for (;;) {
    int round = 0;
    for (int i = 0; i < RouterCount(); ++i) {
      Router& r = R(i);
      if (r.RecvUsed.load() > 0 || r.ProcUsed.load() > 0) round += r.ProcessOneBatch();
    }
    if (round == 0) return total;
    total += round;
  }
}

int RouterFixture::WaitAndPump(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (int i = 0; i < RouterCount(); ++i) {
      if (R(i).RecvUsed.load() > 0) return Pump();
    }
    if (std::chrono::steady_clock::now() >= end) return 0;
    std::this_thread::sleep_for(milliseconds(1));
  }
}

int RouterFixture::ClientSends(UdpPeer& client, const std::string& text) {
  client.SendTo("127.0.0.1", static_cast<uint16_t>(mainPort_), text);
  return WaitAndPump();
}

std::optional<std::string> RouterFixture::ServerReceives(int index, std::chrono::milliseconds limit,
                                                         std::string* from) {
  return Upstream(index).Receive(limit, from);
}

bool RouterFixture::ServerHearsNothing(int index, std::chrono::milliseconds limit) {
  return !Upstream(index).Receive(limit).has_value();
}

int RouterFixture::WhichServerReceives(std::string* text, std::chrono::milliseconds limit) {
  int found = -1;
  const auto end = std::chrono::steady_clock::now() + limit;
  // Poll every upstream until one has something, then give the others a short moment.
  while (found < 0 && std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < ServerCount() && found < 0; ++i) {
      if (auto got = Upstream(i).Receive(milliseconds(0))) {
        found = i;
        if (text) *text = *got;
      }
    }
    if (found < 0) std::this_thread::sleep_for(milliseconds(1));
  }
  if (found < 0) return -1;
  for (int i = 0; i < ServerCount(); ++i) {
    if (i != found && Upstream(i).Receive(milliseconds(20))) return -1;
  }
  return found;
}

void RouterFixture::DrainPeers() {
  for (auto& u : upstreams_) {
    while (u->Receive(milliseconds(20))) {
    }
  }
  for (auto& [n, c] : clients_) {
    while (c->Receive(milliseconds(20))) {
    }
  }
}

void RouterFixture::SetList(ConfigList& list, const std::vector<std::string>& entries,
                            const std::vector<intptr_t>& objects) {
  auto l = std::make_shared<TStringListEx>(true);
  for (size_t i = 0; i < entries.size(); ++i) {
    const int at = l->Add(Ex(entries[i]));
    if (i < objects.size()) l->SetIntObject(at, objects[i]);
  }
  list.Set(l);
}

void RouterFixture::SetRewrites(const std::vector<std::pair<std::string, std::string>>& rules) {
  auto l = std::shared_ptr<TStringListEx>(new TStringListEx(true), [](TStringListEx* list) {
    for (int i = 0; i < list->Count(); ++i) delete list->ObjectAs<StringEx>(i);
    delete list;
  });
  for (const auto& [from, to] : rules) {
    auto replacement = std::make_unique<StringEx>(Ex(to));
    l->Add(Ex(from), replacement.release());
  }
  Cfg().RewriteList.Set(l);
}

std::vector<std::string> RouterFixture::LogLines() {
  std::vector<std::string> all = ReadLogLines();
  if (all.size() <= logStart_) return {};
  return std::vector<std::string>(all.begin() + static_cast<long>(logStart_), all.end());
}

int RouterFixture::CountLog(const std::string& needle) {
  const std::vector<std::string> lines = LogLines();
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(needle) != std::string::npos;
  }));
}

}  // namespace qentest
