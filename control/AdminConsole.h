// Admin: the admin console of the process: a TCP listener of the socket engine, the
// challenge-response login of each connection, the assembly of received bytes into command
// lines, and the command processor (ProcessCommand) with its replies and reports.
// Public: the main thread creates, starts, stops and deletes the console; the desktop window
// runs lines of its command box through Admin::ProcessCommand with no connection.
//
// Threads: the socket callback runs on the socket engine's threads; commands run on the
// thread that delivers the line (an engine worker, or the desktop's window thread) at the same
// time as the routers and the main loop. The command processor keeps no state between lines.
// The router tables are walked under each router's RouterTables::Mutex, never with the router's own
// table cursor.
//
// Secrets: the admin key, the hello token, the pepper and the login exchange never reach the
// log; the "admin req" line of a logged-in connection shows the command word only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/StringEx.h"

class MData;
class MSocket;
class MSocketData;
class Router;
class TTListEx;

// Login state of one console connection (stored in its record's State).
enum AdminSessionState : int32_t {
  AdminNew = 0,            // waiting for the hello token
  AdminNonceSent = 1,      // nonce sent, waiting for the "csalt" line
  AdminAuthenticated = 2,  // logged in: every complete line is a command
  AdminRejected = 3,       // login refused or impossible: all further data is ignored
};

class Admin {
 public:
  // No listening socket yet.
  Admin();
  // Frees the object only; Stop releases the listener.
  ~Admin();
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  // Makes the listening socket ("adminsocket") on adminport (below 9: 5555) and the admin
  // bind address, in the group "other_tcp_server", with this object as owner and
  // SocketCallback as callback. Does not learn whether the bind worked. Main thread.
  void Start();
  // Releases the listening socket (Destroy, reason 14101, callback dropped first) when there is
  // one. Safe without Start and on a second call. Any thread.
  void Stop();
  // Started and not stopped, but the last Start could not bind its listener: the main loop
  // calls Start again (every 5 s).
  bool ListenerMissing() const { return wanted_.load() && !listening_.load(); }

  // The callback of the listener and of every accepted connection. Null owner: nothing.
  // Never throws.
  static void SocketCallback(void* owner, int event, MSocketData* block);
  // Connection handling: record freed on an event of 17 or higher, received data (event 10
  // with a block of length 1 or more) to the login or the command lines.
  static void OnSocketEvent(Admin* console, int event, MSocketData* block);

  // Runs one command line and delivers its reply:
  //  - block with a socket (a console connection): the reply is sent on that socket and the
  //    result is "ERROR: command processing error";
  //  - block null, or without a socket (the desktop window): the reply is the result;
  //  - a command with no reply ("close"): "ERROR: command processing error";
  //  - an empty line: "ERROR: no command".
  // The desktop window calls it on the running main thread's console
  // (CurrentMainThread->AdminConsole) with block null; any thread, never throws.
  static StringEx ProcessCommand(MSocketData* block, const StringEx& line);

  // --- the socket-free core (each also used by the connection handling) ---

  // One command line parsed: Command lower-cased and trimmed; P1..P3 trimmed, case kept.
  struct CommandLine {
    StringEx Command;
    StringEx P1;
    StringEx P2;
    StringEx P3;
    // How many comma-separated fields the line holds, the command word included.
    int Fields = 0;
    // The text after the comma that ends P2, trimmed, commas included (cfgset's value).
    StringEx AfterP2;
  };
  static CommandLine ParseLine(const StringEx& line);

  // The reply text of one command line, without delivery. connection: the console
  // connection the line came from (for "close"), or null. An empty line gives "ERROR: no
  // command". May throw; ProcessCommand catches.
  static std::string BuildReply(const StringEx& line, MSocket* connection);

  // What the receive handling of one connection needs besides its record.
  struct Link {
    // Sends one text on the connection.
    std::function<void(const StringEx& text)> Send;
    // Runs one command line of a logged-in connection (on a connection: ProcessCommand).
    std::function<void(const StringEx& line)> Run;
    // The sender's address, for the failed-login warning and the login guard.
    StringEx SenderIp;
    // Sends one text after delayMs (a challenge held back by the login guard); unset: the
    // text goes at once.
    std::function<void(const StringEx& text, uint32_t delayMs)> SendAfter;
    // Told once the login succeeded (the connection no longer counts as waiting for one).
    std::function<void()> LoggedIn;
  };
  // Receive handling of one received block (length bytes, 1 or more) on a connection record:
  // rejected records ignore it; before the login the text ends at a zero byte and the buffer
  // holds at most 2,000 bytes; the login step; up to 100 command lines (more while many wait),
  // where a line over the line limit (4,096 bytes) or holding a zero byte is not run but
  // answered with one error.
  static void HandleReceived(MData& record, const char* data, int length, const Link& link);
  // One login step on a record whose Buffer holds a "\r\n".
  static void LoginStep(MData& record, const Link& link);
  // Appends received bytes to a logged-in connection's Buffer: a line still open keeps at
  // most one byte over the line limit (LineTooLong set), and the rest of such a line is dropped
  // up to its CR LF, so that it ends as one line over the limit.
  static void AppendCommandBytes(MData& record, std::string_view text);
  // The login guard against guessing: every failed answer from a source address makes the
  // next challenge to that address wait (1 s after the first failure, doubling up to 30 s,
  // counted from the failure); a good login from it clears its count. Other addresses are
  // not slowed. Process-wide; any thread.
  // How long the next challenge to ip still has to wait (ms); 0: none.
  static uint32_t ChallengeDelay(const StringEx& ip);
  static void NoteLoginResult(const StringEx& ip, bool ok);
#ifdef QEN_TEST_BUILD
  static void ResetLoginGuardForTests();
#endif

  // A new login nonce: four decimal numbers without separators (random, tick, random,
  // random); the random numbers come from getrandom().
  static StringEx MakeNonce();
  // The key a client must send: lower-case hex MD5 of salt-challenge-adminkey+pepper.
  static StringEx LoginKey(const StringEx& salt, const StringEx& challenge);
  // What the "admin req" log line shows of a received text: the login lines are masked; a
  // logged-in connection shows its first command word, control bytes escaped, capped.
  static StringEx LoggedRequest(std::string_view text, int32_t state);

  // A reply: a std::string that stops growing before kLimit bytes and always keeps room for
  // the final "OK\r\n".
  class Reply {
   public:
    static constexpr size_t kLimit = 89990;
    // Room kept before the final "OK\r\n" for one closing line (AddClosing).
    static constexpr size_t kClosingRoom = 100;
    // Appends the text unless that would pass kLimit - 4 - kClosingRoom; once refused, every
    // later Add is refused too (a long list is cut at a whole line).
    void Add(std::string_view text);
    // Appends one line into the room kept for it (cut to kClosingRoom bytes); once.
    void AddClosing(std::string_view text);
    void Add(const StringEx& text) { Add(text.View()); }
    void Add(const char* text) { Add(std::string_view(text)); }
    void Add(const std::string& text) { Add(std::string_view(text)); }
    void Add(int64_t number);
    // Appends "OK\r\n".
    void Ok();
    bool Full() const { return full_; }
    bool Empty() const { return text_.empty(); }
    const std::string& Text() const { return text_; }
    std::string Take() { return std::move(text_); }

   private:
    std::string text_;
    bool full_ = false;
    bool closed_ = false;
  };

  // The listening socket; null before Start and after Stop (or once the engine reported it
  // gone). The socket engine frees it; the console holds a reference until Stop.
  std::atomic<MSocket*> Listener{nullptr};

  // Connection records (MData) this process has made and not yet freed (tests).
  static int LiveRecords();
  // Frees a connection's record (on ssWillDestroy, or from the socket's destructor when a
  // stop ended delivery first).
  static void FreeRecord(MData* record);

 private:
  // --- commands (AdminCommands.cpp); each appends its reply to r ---
  static void CmdClose(Reply& r, MSocket* connection);
  static void CmdRestart(Reply& r);
  static void CmdReset(Reply& r);
  static void CmdStressTest(Reply& r);
  static void CmdCfgSet(Reply& r, const CommandLine& c);
  static void CmdCfgGet(Reply& r, const CommandLine& c);
  static void CmdConfigList(Reply& r);
  static void CmdLogs(Reply& r);
  static void CmdLogRename(Reply& r);
  static void CmdReload(Reply& r);
  static void CmdFwAllow(Reply& r, const CommandLine& c);
  static void CmdFwBlock(Reply& r, const CommandLine& c);
  static void CmdDisableServer(Reply& r, const CommandLine& c);
  static void CmdEnableServer(Reply& r, const CommandLine& c);
  static void CmdRebalance(Reply& r, const CommandLine& c);

  // --- reports (AdminReports.cpp) ---
  static void CmdInfo(Reply& r, const CommandLine& c);
  static void CmdThreads(Reply& r);
  static void CmdRouters(Reply& r);
  static void CmdServers(Reply& r);
  enum class Table { Ips, Users, Transactions };
  static void CmdTableList(Reply& r, const CommandLine& c, Table table);
  static void CmdFwList(Reply& r);

  // The running main thread's routers in list order, each kept alive by the copy (a reset
  // may retire them meanwhile); empty without a main thread or a list.
  static std::vector<std::shared_ptr<Router>> Routers();

  // --- the connection side (AdminConsole.cpp) ---
  static void SendOn(MSocket* connection, const std::string& text);
  static void CloseConnection(MSocket* connection);
  static MSocket* ConnectionOf(MSocketData* block);
  // Forgets the listener when it is `socket` (the engine reported it going away).
  void ForgetListener(MSocket* socket);

  std::mutex listenerLock_;
  std::shared_ptr<MSocket> listener_;  // guarded by listenerLock_
  std::atomic<bool> wanted_{false};     // between Start and Stop
  std::atomic<bool> listening_{false};  // the last Start bound its listener

  // Challenges held back by the login guard, sent by a thread of the console's own (started
  // on first use, ended by Stop).
  struct Deferred {
    std::weak_ptr<MSocket> connection;
    std::chrono::steady_clock::time_point due;
    StringEx text;
  };
  void SendLater(MSocket* connection, const StringEx& text, uint32_t delayMs);
  void RunDeferred();
  // Drops what is held back and joins the thread.
  void StopDeferred();
  std::mutex deferLock_;
  std::condition_variable deferCv_;
  std::vector<Deferred> deferred_;  // guarded by deferLock_
  bool deferStop_ = false;          // guarded by deferLock_
  std::thread deferThread_;         // guarded by deferLock_ (start); joined by Stop
};

// The main thread's delete of a console: the object stays allocated until the process ends,
// because accepted connections keep it as their callback owner and may still report their
// end. Takes ownership; null does nothing.
void RetireAdminConsole(Admin* console);
