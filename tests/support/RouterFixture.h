// Shared set-up of the routing tests (tests only): per test a Config loaded from a temp qen.ini
// whose upstream servers live on 127.0.0.1 (each answered by a real loopback UdpPeer standing
// for the server), a minimal main thread (LMThread) with a bound main socket and a router list
// of routers set up without their threads, and a process-wide FakeClock. Tests drive the
// routers through the batch seam (Inject / Pump), so every datagram a router sends leaves on a
// real socket and is read back at the peer.
//
// Options: set the option fields in the derived fixture's constructor (they are read by SetUp).
// Everything else is public so that table cases (lambdas taking the fixture) may use it. The
// process-wide Config is cleared after every test, so each test starts with fresh servers, fresh
// lists and the base settings below.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/FakeClock.h"
#include "support/TestEnv.h"

class ConfigList;
class LMThread;
class LSocket;
class Router;
class Server;

namespace qentest {

// One [server<n>] section of the test's qen.ini; the port is the upstream peer's.
struct RouterServerSpec {
  int priority = 1;
  int weight = 1;
  std::vector<std::string> extra;  // further "key=value" lines of the section
};

// A SIP request as a client sends it. Lines end with CRLF; Content-Length is the body's.
struct SipRequestSpec {
  std::string method = "INVITE";
  std::string callId = "call-1@client";
  std::string fromUser = "alice";
  std::string toUser = "bob";
  std::string clientIp = "127.0.0.2";
  int clientPort = 5062;
  int cseq = 1;
  std::string branch = "z9hG4bK-test-1";
  std::string userAgent;                  // "User-Agent: " line when not empty
  std::vector<std::string> extraHeaders;  // full lines without CRLF, put before Content-Length
  std::string body;
};
std::string SipRequest(const SipRequestSpec& spec);

// A response to a request (status line, the request's Via/From/To/Call-ID/CSeq).
std::string SipResponse(int status, const std::string& reason, const std::string& request,
                        const std::vector<std::string>& extraHeaders = {});

// The header lines of a SIP text (start line first, body dropped), split at CRLF.
std::vector<std::string> SipLines(const std::string& text);
// The value of the first header line `name` (any case, no compact forms), trimmed; nullopt
// when absent.
std::optional<std::string> SipHeader(const std::string& text, const std::string& name);

class RouterFixture : public ::testing::Test {
 public:
  // The clock every routing test runs on: installed once per process, never removed.
  static FakeClock& Clock();

  RouterFixture();
  ~RouterFixture() override;

  void SetUp() override;
  void TearDown() override;

  // --- options (set in the derived fixture's constructor) ---
  std::vector<RouterServerSpec> serverSpecs{RouterServerSpec{}, RouterServerSpec{}};
  int routerCount = 1;
  // Keys of [settings] on top of the base test settings (routing keys at their defaults,
  // alg_kelo 0, fw_enable 0, loglevel 9) and extra sections ("block_ip", "stringrewrite", ...).
  IniSpec extraIni;
  // Start the main socket's receive thread (client datagrams sent to MainPort() queue on the
  // routers by themselves).
  bool startReading = true;
  // Nonzero: the ports are fixed instead of free ones chosen at random, for a world in a
  // network namespace of its own: the main socket on portBase, the servers' sockets from
  // portBase + 1, the upstream peers from portBase + 100.
  int portBase = 0;

  // --- the world ---
  LMThread& Main();
  LSocket* MainSocket();
  int MainPort() const { return mainPort_; }
  Router& R(int index = 0);
  int RouterCount() const;
  Server* Srv(int index);
  int ServerCount() const { return static_cast<int>(upstreams_.size()); }
  // The peer that stands for upstream server `index` (the server's configured address).
  UdpPeer& Upstream(int index);
  // The port of server `index`'s own socket on 127.0.0.1 (what the upstream hears from).
  int ServerSocketPort(int index);
  // A client peer bound on 127.0.0.(2 + n), made on first use.
  UdpPeer& Client(int n = 0);
  static std::string ClientIp(int n = 0) { return "127.0.0." + std::to_string(2 + n); }

  // Rewrites qen.ini (base + extraIni + `more`) and loads it again: lists are rebuilt, the
  // servers are kept and updated. Runtime fields the tests touch are reset as in SetUp.
  // Sections are written for the first serverSpecs.size() upstreams: drop specs from the end
  // to remove those servers' sections.
  void Reload(const IniSpec& more = IniSpec());

  // --- driving the routers ---
  // Queues one datagram on router `router` as a receive loop would (socket: the main socket
  // unless given) and processes the router's queue. Returns what ProcessOneBatch returned.
  int Inject(const std::string& fromIp, int fromPort, const std::string& text, int router = 0,
             int sideHint = -1, LSocket* socket = nullptr);
  // Processes every router's queue until all are empty; the number of datagrams processed.
  int Pump();
  // Waits (real time, bounded) until some router has a queued datagram, then Pump()s.
  int WaitAndPump(std::chrono::milliseconds limit = std::chrono::milliseconds(2000));
  // The client peer sends to the main port; the datagram is waited for and routed.
  int ClientSends(UdpPeer& client, const std::string& text);

  // --- what the upstream servers receive ---
  std::optional<std::string> ServerReceives(
      int index, std::chrono::milliseconds limit = std::chrono::milliseconds(1000),
      std::string* from = nullptr);
  // True when nothing arrives at upstream `index` within the (short) limit.
  bool ServerHearsNothing(int index,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(150));
  // The one upstream that received a datagram within the limit: its index, or -1 when none
  // or more than one did; the datagram in *text.
  int WhichServerReceives(std::string* text,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(1000));
  // Reads and drops what the upstreams and clients have received.
  void DrainPeers();

  // --- settings lists (published as new snapshots; the objects as given) ---
  static void SetList(ConfigList& list, const std::vector<std::string>& entries,
                      const std::vector<intptr_t>& objects = {});
  // [stringrewrite] rules: from-text -> replacement.
  static void SetRewrites(const std::vector<std::pair<std::string, std::string>>& rules);

  // --- the log file (lines written since this test's SetUp) ---
  std::vector<std::string> LogLines();
  int CountLog(const std::string& needle);
  bool HasLog(const std::string& needle) { return CountLog(needle) > 0; }

 private:
  void WriteIni(const IniSpec& more);
  void ResetRuntimeFields();

  TempDir dir_;
  std::vector<std::unique_ptr<UdpPeer>> upstreams_;
  std::map<int, std::unique_ptr<UdpPeer>> clients_;
  std::unique_ptr<LMThread> main_;
  int mainPort_ = 0;
  size_t logStart_ = 0;
};

}  // namespace qentest
