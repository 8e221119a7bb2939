// The admin console's transport: the listening socket, the connection records, the assembly of
// received bytes into lines and the challenge-response login.
#include "control/AdminConsole.h"

#include <cstring>
#include <exception>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "config/Config.h"
#include "control/PortForwarder.h"
#include "foundation/Common.h"
#include "foundation/LoggedText.h"
#include "foundation/SourceLogLimiter.h"
#include "msocket/ListenerAdmission.h"
#include "msocket/MSocket.h"
#include "msocket/PendingConnections.h"

namespace {

// Before the login, a connection's Buffer is emptied (and the connection refused) when it holds
// more than this before new data is appended.
constexpr int kBufferLimit = 2000;
// After the login, the longest command line run (without its CR LF): room for a cfgset of the
// longest value the settings reader takes (2,047 bytes) with its section and key. A longer line
// is refused whole: it gets one ERROR and nothing of it runs.
constexpr size_t kLineLimit = 4096;
// Complete lines waiting beyond the lines run per block: above this many bytes they run on
// without waiting for the next block, so the buffer stays bounded.
constexpr size_t kWaitingLinesLimit = 4 * kLineLimit;
// Connections not yet logged in: at most this many from one address (more are refused at
// once), and this many in all (the oldest is closed for a new one). Idle strangers cannot
// take the descriptors an operator's login needs.
constexpr int kWaitingPerAddress = 4;
constexpr int kWaitingInAll = 128;
// New connections from one address that has not logged in before: at most this many per
// window (the rest are refused at once).
constexpr uint32_t kNewWindowMs = 10000;
constexpr int kNewPerWindow = 20;
// Command lines run per received block; the rest waits for the next block.
constexpr int kLinesPerBlock = 100;
// What the "admin req" line shows of a command word at most.
constexpr size_t kLoggedWordLimit = 40;
// The reply to a command line that holds a zero byte (the line is not run).
constexpr const char* kZeroByteRefusal = "ERROR: zero byte in command line\r\n";
// The reply to a command line longer than kLineLimit (nothing of it runs).
constexpr const char* kLongLineRefusal = "ERROR: command line too long\r\n";

std::atomic<int> LiveRecordCount{0};

// "<text> [objinfo: noinfo_<tag>]" at level, when loglevel reaches threshold.
void LogTagged(int level, int threshold, const StringEx& text, int tag) {
  if (Cfg().loglevel < threshold) return;
  Common::Log(level, text + " [objinfo: " + NoInfoTag(tag) + "]");
}

// The lines about a connection that has not logged in: anyone who reaches the port can
// repeat them with every connection, so each is written once a minute per address.
SourceLogLimiter StrangerLines;

// "<text>[ (<n> more like it not logged)]" as LogTagged, for a connection not logged in from
// `ip`: once a minute per line and address.
void LogStranger(int level, int threshold, const StringEx& text, int tag, const StringEx& ip) {
  uint32_t skipped = 0;
  if (Cfg().loglevel < threshold ||
      !StrangerLines.Allow(std::to_string(tag) + " " + std::string(ip.View()), GetTick(),
                           &skipped)) {
    return;
  }
  LogTagged(level, threshold, text + SourceLogLimiter::SkippedText(skipped), tag);
}

// Byte comparison whose time does not depend on where the texts differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

// The login guard: failed answers per source address.
constexpr uint32_t kFirstDelayMs = 1000;
constexpr uint32_t kMaxDelayMs = 30000;
// Above this many addresses, those whose last failure is older than kForgetMs are dropped.
constexpr size_t kGuardEntries = 1024;
constexpr uint32_t kForgetMs = 3600000;

struct Failures {
  uint32_t count = 0;
  uint32_t lastTick = 0;  // tick of the last failed answer
};
std::mutex GuardLock;
std::map<std::string, Failures>* Guard = nullptr;  // guarded by GuardLock; never freed

uint32_t DelayAfter(uint32_t failures) {
  if (failures == 0) return 0;
  if (failures > 6) return kMaxDelayMs;
  const uint32_t d = kFirstDelayMs << (failures - 1);
  return d < kMaxDelayMs ? d : kMaxDelayMs;
}

// Consoles deleted by their main thread; kept, never freed (see RetireAdminConsole).
std::mutex RetiredLock;
std::vector<Admin*>* Retired = nullptr;  // guarded by RetiredLock; never freed

}  // namespace

Admin::Admin() = default;
Admin::~Admin() { StopDeferred(); }

int Admin::LiveRecords() { return LiveRecordCount.load(); }

void Admin::FreeRecord(MData* record) {
  delete record;
  LiveRecordCount.fetch_sub(1);
}

void RetireAdminConsole(Admin* console) {
  if (console == nullptr) return;
  std::lock_guard<std::mutex> lock(RetiredLock);
  if (Retired == nullptr) Retired = new std::vector<Admin*>();
  Retired->push_back(console);
}

// --- listener ---

void Admin::Start() {
  {
    std::lock_guard<std::mutex> lock(deferLock_);
    deferStop_ = false;
  }
  if (Cfg().loglevel >= 4) Common::Log(4, StringEx("EVENT,admin msock init"));
  auto socket = std::make_shared<MSocket>(static_cast<int>(esg_def_unknown), nullptr, nullptr,
                                          StringEx("adminsocket"));
  {
    std::lock_guard<std::mutex> lock(listenerLock_);
    listener_ = socket;
  }
  Listener = socket.get();
  socket->SetCallback(this, &Admin::SocketCallback);
  // The forward listeners share the socket group, whose limits strangers can fill: the console
  // admits on its own. An address that logged in before, or that fw_noblockiplist names, is
  // taken also while strangers are refused.
  auto admission = std::make_shared<ListenerAdmission>(kNewWindowMs, kNewPerWindow);
  admission->SetAllowedList([](std::string_view ip) {
    const StringEx list = Cfg().fw_noblockiplist.Get();
    const std::string needle = "," + std::string(ip) + ",";
    return list.Length() >= 3 && list.View().find(needle) != std::string_view::npos;
  });
  socket->Admission = std::move(admission);
  socket->Pending = std::make_shared<PendingConnections>(kWaitingPerAddress, kWaitingInAll);
  int port = Cfg().adminport;
  if (port < 9) port = 5555;
  // A failed bind is the engine's to log; the main loop tries again later.
  wanted_ = true;
  listening_ = socket->Init(port, esg_other_tcp_server, Cfg().AdminBindAddress.Get(), 0, 1) >= 0;
}

void Admin::StopDeferred() {
  std::unique_lock<std::mutex> lock(deferLock_);
  deferStop_ = true;
  deferred_.clear();
  deferCv_.notify_all();
  if (deferThread_.joinable()) {
    std::thread t = std::move(deferThread_);
    lock.unlock();
    t.join();
  }
}

void Admin::Stop() {
  wanted_ = false;
  listening_ = false;
  StopDeferred();
  std::shared_ptr<MSocket> socket;
  {
    std::lock_guard<std::mutex> lock(listenerLock_);
    socket = std::move(listener_);
  }
  Listener = nullptr;
  // The callback goes first, so no later event of the listener reaches the console.
  if (socket) socket->Destroy(14101, true);
}

void Admin::ForgetListener(MSocket* socket) {
  std::shared_ptr<MSocket> old;
  std::lock_guard<std::mutex> lock(listenerLock_);
  if (Listener.load() != socket) return;
  Listener = nullptr;
  old = std::move(listener_);  // the engine frees the socket; this drops our reference
}

// --- callback and events ---

void Admin::SocketCallback(void* owner, int event, MSocketData* block) {
  if (owner == nullptr) return;
  try {
    OnSocketEvent(static_cast<Admin*>(owner), event, block);
  } catch (const std::exception& e) {
    Common::LogCatch(6544, LastOp.load(std::memory_order_relaxed), e.what(), "Admin.cpp", 53,
                     NoInfoTag(9999));
  } catch (...) {
    Common::LogExternCatch(6544, LastOp.load(std::memory_order_relaxed), NoInfoTag(9998));
  }
}

void Admin::OnSocketEvent(Admin* console, int event, MSocketData* block) {
  int step = 0;
  try {
    MSocket* connection = block != nullptr ? block->Socket : nullptr;
    if (event >= ssWillDestroy) {
      // The socket is going away. The engine delivers this only after any callback of the
      // same socket has returned, so no block of it is being handled now.
      step = 1;
      if (connection != nullptr && connection->OwnerData != nullptr) {
        MData* record = connection->OwnerData;
        connection->OwnerData = nullptr;
        FreeRecord(record);
      }
      step = 2;
      if (console != nullptr && connection != nullptr) console->ForgetListener(connection);
      return;
    }
    if (event != ssRecv || connection == nullptr || block->Length.load() < 1) return;

    step = 3;
    MData* record = connection->OwnerData;
    if (record == nullptr) {
      record = new MData();
      record->CreatedTick = GetTick();
      record->State = AdminNew;
      connection->OwnerData = record;
      connection->OwnerDataDeleter = &FreeRecord;
      LiveRecordCount.fetch_add(1);
    }
    step = 4;
    Link link;
    link.Send = [connection](const StringEx& text) { connection->Send(text); };
    link.Run = [block](const StringEx& line) { ProcessCommand(block, line); };
    link.SenderIp = MSocketData::GetSourceIP(block);
    link.LoggedIn = [connection] {
      connection->LeavePending();
      connection->VouchForPeer();
    };
    if (console != nullptr) {
      link.SendAfter = [console, connection](const StringEx& text, uint32_t delayMs) {
        console->SendLater(connection, text, delayMs);
      };
    }
    step = 5;
    int length = block->Length.load();
    if (length > MSocketData::kBufferSize - 1) length = MSocketData::kBufferSize - 1;
    block->Data[length] = 0;
    HandleReceived(*record, block->Data, length, link);
  } catch (const std::exception& e) {
    Common::LogCatch(76644, step, e.what(), "Admin.cpp", 220, NoInfoTag(9999));
  } catch (...) {
    Common::LogExternCatch(76644, step, NoInfoTag(9998));
  }
}

// --- receive handling and login ---

StringEx Admin::LoggedRequest(std::string_view text, int32_t state) {
  // The login lines carry the hello token and the key digest: never logged.
  if (state < AdminAuthenticated) return StringEx("***");
  size_t start = 0;
  while (start < text.size() && (text[start] == '\r' || text[start] == '\n' || text[start] == ' '))
    ++start;
  size_t end = start;
  while (end < text.size() && text[end] != ',' && text[end] != '\r' && text[end] != '\n') ++end;
  return LoggedStr(text.substr(start, end - start), kLoggedWordLimit);
}

void Admin::HandleReceived(MData& record, const char* data, int length, const Link& link) {
  if (record.State == AdminRejected) return;
  record.LastTick = GetTick();
  // Before the login the text ends at the first zero byte. A logged-in connection keeps the
  // whole block: a zero byte must not cut its line short and join the rest of it to the next
  // line; such a line is refused on its own.
  const size_t whole = static_cast<size_t>(length);
  const std::string_view text(
      data, record.State == AdminAuthenticated ? whole : strnlen(data, whole));

  // A logged-in operator's lines are all written; a stranger's once a minute per address.
  const bool operatorLine = record.State >= AdminAuthenticated;
  auto log = [&](int level, const StringEx& line, int tag) {
    if (operatorLine) {
      LogTagged(level, level, line, tag);
    } else {
      LogStranger(level, level, line, tag, link.SenderIp);
    }
  };
  log(4,
      StringEx("EVENT,admin req (") + IntToStringEx(length) +
          "): " + LoggedRequest(text, record.State),
      54666);

  if (record.State < AdminAuthenticated) {
    if (record.Buffer.Length() > kBufferLimit) {
      record.State = AdminRejected;
      LogStranger(3, 3, StringEx("EVENT,failed to auth."), 57466, link.SenderIp);
      record.Buffer.Clear();
    }
    record.Buffer += text;
  } else {
    AppendCommandBytes(record, text);
  }

  // Searched as bytes: the buffer of a logged-in connection may hold zero bytes.
  if (record.Buffer.View().find("\r\n") == std::string_view::npos) {
    log(4, StringEx("EVENT,waiting for more data"), 54626);
    return;
  }
  if (record.State < AdminAuthenticated) LoginStep(record, link);
  if (record.State != AdminAuthenticated) {
    LogStranger(4, 4, StringEx("EVENT,waiting for auth (") + IntToStringEx(record.State) + ")",
                57416, link.SenderIp);
    return;
  }

  for (int i = 0;
       i < kLinesPerBlock || record.Buffer.Length() > static_cast<int>(kWaitingLinesLimit); ++i) {
    const std::string_view buffer = record.Buffer.View();
    const size_t end = buffer.find("\r\n");
    if (end == std::string_view::npos) break;
    const std::string_view line = buffer.substr(0, end);
    if (line.size() > kLineLimit) {
      link.Send(StringEx(kLongLineRefusal));
    } else if (line.find('\0') != std::string_view::npos) {
      link.Send(StringEx(kZeroByteRefusal));
    } else if (!line.empty()) {
      link.Run(StringEx(line));
    }
    record.Buffer = StringEx(buffer.substr(end + 2));
  }
}

void Admin::AppendCommandBytes(MData& record, std::string_view text) {
  if (record.LineTooLong) {
    // The rest of a line already too long is dropped up to its end, which completes the kept
    // head as one line over the limit (refused in its turn among the lines). The head's last
    // byte stands for the last byte dropped, so that a CR LF split between blocks is found.
    const std::string_view head = record.Buffer.View();
    const bool crKept = !head.empty() && head.back() == '\r';
    if (!(crKept && !text.empty() && text.front() == '\n')) {
      const size_t end = text.find("\r\n");
      if (end == std::string_view::npos) {
        if (!text.empty() && (text.back() == '\r') != crKept) {
          std::string kept(head.substr(0, head.size() - 1));
          kept += text.back() == '\r' ? '\r' : '.';
          record.Buffer = StringEx(std::string_view(kept));
        }
        return;
      }
      text.remove_prefix(end);
    }
    record.LineTooLong = false;
  }
  record.Buffer += text;
  // The line still open at the buffer's end (a CR at its end may begin its CR LF) keeps at
  // most one byte over the limit, and a last byte that stands for the bytes dropped.
  const std::string_view buffer = record.Buffer.View();
  const size_t lastEnd = buffer.rfind("\r\n");
  const size_t open = lastEnd == std::string_view::npos ? 0 : lastEnd + 2;
  size_t openLength = buffer.size() - open;
  if (openLength > 0 && buffer.back() == '\r') --openLength;
  if (openLength > kLineLimit) {
    std::string kept(buffer.substr(0, open + kLineLimit + 1));
    kept += buffer.back() == '\r' ? '\r' : '.';
    record.Buffer = StringEx(std::string_view(kept));
    record.LineTooLong = true;
  }
}

void Admin::LoginStep(MData& record, const Link& link) {
  Config& cfg = Cfg();
  if (cfg.adminkey.IsEmpty()) {
    // Without a key nobody can log in.
    record.Buffer.Clear();
    record.State = AdminRejected;
    return;
  }
  if (record.State == AdminNew) {
    const StringEx hello = StringEx("\r\n") + cfg.adminhello.Get() + "\r\n";
    if (record.Buffer.Pos(hello) == 0) return;  // keeps growing until the limit rejects it
    record.State = AdminNonceSent;
    if (record.Challenge.IsEmpty()) record.Challenge = MakeNonce();
    record.Buffer.Clear();
    const StringEx challenge = StringEx("\r\nsnonce:") + record.Challenge + "\r\n";
    const uint32_t delay = ChallengeDelay(link.SenderIp);
    if (delay > 0 && link.SendAfter) {
      LogStranger(2, 3,
                  StringEx("WARNING,admin login challenge for ") + link.SenderIp + " delayed " +
                      IntToStringEx(static_cast<int>(delay)) + " ms after failed logins",
                  75517, link.SenderIp);
      link.SendAfter(challenge, delay);
    } else {
      link.Send(challenge);
    }
    return;
  }
  if (record.State != AdminNonceSent) return;

  StringEx csalt;
  Common::ExtractValue(csalt, record.Buffer, StringEx("\r\ncsalt:"), StringEx("\r\n"));
  if (csalt.IsEmpty()) return;
  const int mark = csalt.PosI(",key:");
  const StringEx salt = mark > 0 ? csalt.SubString(1, mark - 1) : StringEx();
  const StringEx key = mark > 0 ? csalt.SubString(mark + 5, csalt.Length()) : StringEx();
  const StringEx expected = LoginKey(salt, record.Challenge);
  record.Buffer.Clear();
  if (!key.IsEmpty() && ConstantTimeEquals(key.View(), expected.View())) {
    record.State = AdminAuthenticated;
    NoteLoginResult(link.SenderIp, true);
    if (link.LoggedIn) link.LoggedIn();
    link.Send(StringEx("\r\nLOGINOK\r\n"));
    return;
  }
  record.State = AdminRejected;
  NoteLoginResult(link.SenderIp, false);
  LogStranger(2, 3, StringEx("WARNING,admin auth failed from ") + link.SenderIp, 75516,
              link.SenderIp);
  link.Send(StringEx("\r\nLOGINERROR\r\n"));
}

// --- login guard ---

uint32_t Admin::ChallengeDelay(const StringEx& ip) {
  std::lock_guard<std::mutex> lock(GuardLock);
  if (Guard == nullptr) return 0;
  auto it = Guard->find(std::string(ip.View()));
  if (it == Guard->end()) return 0;
  const uint32_t delay = DelayAfter(it->second.count);
  const uint32_t age = GetTick() - it->second.lastTick;
  return age >= delay ? 0 : delay - age;
}

void Admin::NoteLoginResult(const StringEx& ip, bool ok) {
  std::lock_guard<std::mutex> lock(GuardLock);
  const std::string key(ip.View());
  if (ok) {
    if (Guard != nullptr) Guard->erase(key);
    return;
  }
  if (Guard == nullptr) Guard = new std::map<std::string, Failures>();
  const uint32_t now = GetTick();
  if (Guard->size() >= kGuardEntries && Guard->find(key) == Guard->end()) {
    for (auto it = Guard->begin(); it != Guard->end();) {
      it = now - it->second.lastTick > kForgetMs ? Guard->erase(it) : std::next(it);
    }
  }
  Failures& f = (*Guard)[key];
  if (f.count < 1000) ++f.count;
  f.lastTick = now;
}

#ifdef QEN_TEST_BUILD
void Admin::ResetLoginGuardForTests() {
  std::lock_guard<std::mutex> lock(GuardLock);
  if (Guard != nullptr) Guard->clear();
}
#endif

void Admin::SendLater(MSocket* connection, const StringEx& text, uint32_t delayMs) {
  if (connection == nullptr) return;
  std::lock_guard<std::mutex> lock(deferLock_);
  if (deferStop_) return;
  deferred_.push_back(Deferred{connection->weak_from_this(),
                               std::chrono::steady_clock::now() + std::chrono::milliseconds(delayMs),
                               text});
  if (!deferThread_.joinable()) {
    try {
      deferThread_ = std::thread([this] { RunDeferred(); });
    } catch (const std::system_error&) {
      // No thread: the challenge goes now rather than never.
      std::shared_ptr<MSocket> socket = deferred_.back().connection.lock();
      deferred_.pop_back();
      if (socket) socket->Send(text);
      return;
    }
  }
  deferCv_.notify_all();
}

void Admin::RunDeferred() {
  std::unique_lock<std::mutex> lock(deferLock_);
  while (!deferStop_) {
    if (deferred_.empty()) {
      deferCv_.wait(lock);
      continue;
    }
    auto first = deferred_.begin();
    for (auto it = deferred_.begin(); it != deferred_.end(); ++it) {
      if (it->due < first->due) first = it;
    }
    // A copy: the wait releases the lock, and a SendLater meanwhile may move the vector.
    const std::chrono::steady_clock::time_point due = first->due;
    if (std::chrono::steady_clock::now() < due) {
      deferCv_.wait_until(lock, due);
      continue;
    }
    Deferred d = std::move(*first);
    deferred_.erase(first);
    lock.unlock();
    // A connection that went away meanwhile gets nothing.
    if (std::shared_ptr<MSocket> socket = d.connection.lock()) {
      if (socket->State.load() < ssClose) socket->Send(d.text);
    }
    lock.lock();
  }
}

StringEx Admin::MakeNonce() {
  std::string nonce = std::to_string(Common::RandomNumber());
  nonce += std::to_string(GetTick());
  nonce += std::to_string(Common::RandomNumber());
  nonce += std::to_string(Common::RandomNumber());
  return StringEx(std::string_view(nonce));
}

StringEx Admin::LoginKey(const StringEx& salt, const StringEx& challenge) {
  Config& cfg = Cfg();
  return Common::Md5Hex(salt + "-" + challenge + "-" + cfg.adminkey.Get() +
                        cfg.adminpepper.Get());
}

// --- the connection side of the command processor ---

MSocket* Admin::ConnectionOf(MSocketData* block) {
  return block != nullptr ? block->Socket : nullptr;
}

void Admin::SendOn(MSocket* connection, const std::string& text) {
  if (connection == nullptr || text.empty()) return;
  connection->Send(text.data(), static_cast<int>(text.size()));
}

void Admin::CloseConnection(MSocket* connection) {
  if (connection != nullptr) connection->Close(-1);
}
