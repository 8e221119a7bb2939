// RouterIntake: the intake of a router. For each datagram the router takes it makes the
// MessageContext and runs the intake steps in their order (side, shape, block lists, rewrite
// rules, user agent, block_str, forged own lines, classification, hops), then hands it to the
// routing of its side (ServerRouting or ClientRouting). Public to the router only: Router owns
// one. Internal to router/ (and its tests).
//
// Works on: the router's firewall list (whether it is empty) and its client firewall (the
// lookup), the rewrite and routing parts, the router's progress marker and its log.
//
// Threads: the router thread only (asserted in test builds), with the tables' lock held.
#pragma once

#include <atomic>
#include <memory>

#include "router/RouterLog.h"

class ClientFirewall;
class ClientRouting;
class FirewallTable;
class HeaderRewrite;
class ServerRouting;
class ThreadOwner;
struct MessageContext;
class Packet;

class RouterIntake {
 public:
  // Everything given is the router's; not owned, it outlives this. step: the router's
  // progress marker (read by the blocked-router detection).
  RouterIntake(RouterLog log, const ThreadOwner& owner, std::atomic<int>& step,
               const FirewallTable& firewallList, ClientFirewall& firewall,
               HeaderRewrite& rewrite, ClientRouting& clientRouting,
               ServerRouting& serverRouting);
  ~RouterIntake();
  RouterIntake(const RouterIntake&) = delete;
  RouterIntake& operator=(const RouterIntake&) = delete;

  // Intake and routing of one datagram: makes its MessageContext and runs the intake steps
  // below, then the server-side routing (ServerRouting) or the client-side routing
  // (ClientRouting). Called with the tables' Mutex held.
  void ProcessPacket(::Packet* packet);
  // Sets m.MessageType from the datagram's start line and counts it.
  static void ClassifyMessage(MessageContext& m);

#ifdef QEN_TEST_BUILD
  // A copy of the context of the last datagram ProcessPacket took (its record pointers may
  // be stale once the tables changed).
  MessageContext& LastMessageForTests() { return *lastMessage_; }
#endif

 private:
  // --- the intake steps of ProcessPacket, in their order; false: the datagram is dropped ---

  // "EVENT, recv from ..." at level 7.
  void LogReceived(const MessageContext& m) const;
  // Sets m.FromServer (and m.OfServer.ViaServer for an answer topped by the balancer's own
  // server Via) from the side hint, the source address and the socket;
  // *requestOnServerSocket: a request that arrived on a server's socket. False: an answer with the
  // balancer's own server Via from an address that is no server's.
  bool DecideSide(MessageContext& m, bool* requestOnServerSocket);
  // The level 3 lines about a datagram on a socket of the other side.
  void LogSocketMismatch(const MessageContext& m) const;
  // Too short, a client's request on a server socket, a zero byte or (a client's) a bare CR
  // or LF in the head: dropped.
  bool PassesShape(const MessageContext& m, bool requestOnServerSocket) const;
  // A client's datagram: block_ip, then the dynamic firewall list.
  bool PassesBlockIp(const MessageContext& m);
  bool PassesFirewallList(const MessageContext& m);
  // The [stringrewrite] rules, on every datagram (HeaderRewrite::ApplyRewriteRules).
  void ApplyRewriteRules(MessageContext& m);
  // A client's datagram: a suspicious user agent (fw_enable above 1), then block_str.
  bool PassesUserAgent(const MessageContext& m);
  bool PassesBlockStr(const MessageContext& m);
  // A response whose status is not 100..699 (ClassifyMessage: UNKNOWN) is dropped.
  bool PassesStatus(const MessageContext& m) const;
  // A request without hops left is answered 483 (an ACK is not) and dropped.
  bool HasHopsLeft(MessageContext& m);
  // Counts routing results that failed in a row; warns past 3000.
  void CountRouteResult(const MessageContext& m, bool routed);
  // Sets the progress marker. Relaxed: only the blocked-router detection reads it.
  void MarkStep(int step) { step_.store(step, std::memory_order_relaxed); }

  RouterLog log_;
  const ThreadOwner& owner_;
  std::atomic<int>& step_;
  const FirewallTable& firewallList_;
  ClientFirewall& firewall_;
  HeaderRewrite& rewrite_;
  ClientRouting& clientRouting_;
  ServerRouting& serverRouting_;
#ifdef QEN_TEST_BUILD
  std::unique_ptr<MessageContext> lastMessage_;  // see LastMessageForTests
#endif
};

// Process-wide counters of the intake (atomics, relaxed).
// The first drop of each kind in the process is logged at level 1, later ones at 8.
extern std::atomic<bool> BlockIpDropSeen;
extern std::atomic<bool> FirewallDropSeen;
extern std::atomic<bool> AgentDropSeen;
// Routing results that were false in a row (reset after a success past 100).
extern std::atomic<int> RouteFailCount;
