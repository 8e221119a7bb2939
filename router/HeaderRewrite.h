// Header rewriting of the messages a router passes on. Toward a server: the own qen-src and
// qen-node lines, the removal of the Route that names the balancer, the balancer's
// Record-Route toward the server, and the top Via (received/rport of the client's Via, the
// own Via with the client's branch tail). Toward a client: the balancer's own Route entry
// goes, its server-side Record-Route entry becomes the client-side one, its own Via values
// leave answers, and a request that a server starts gets the balancer's own Via on top.
// Internal to router/ (and its tests).
//
// Threads: the router thread only, a step of the routing in both directions.
#pragma once

#include <atomic>
#include <span>

#include "router/HTransaction.h"
#include "router/RouterLog.h"
#include "router/SipText.h"

struct MessageContext;

class HeaderRewrite {
 public:
  // number: the router's live position in the router list (the qen-node value); not owned.
  HeaderRewrite(RouterLog log, const std::atomic<int>& number) : log_(log), number_(number) {}
  HeaderRewrite(const HeaderRewrite&) = delete;
  HeaderRewrite& operator=(const HeaderRewrite&) = delete;

  // The header rewriting toward m.CurServer: qen-src and qen-node, the Route naming the
  // balancer, Record-Route, Via. Needs Packet and CurServer.
  // False when the message must not be sent: an answer whose only Via was the balancer's.
  bool RewriteToServer(MessageContext& m);

  // How the destination of a server's answer is to be decided after its rewriting, in this
  // order: by the Via below the balancer's (byVia), by the received address the balancer
  // wrote (byReceived), by the source of the client request it answers (request, when the
  // transaction holds one; read before the balancer's Via went).
  struct AnswerTargets {
    bool byVia = false;
    bool byReceived = false;
    const HTransaction::Request* request = nullptr;
  };
  // Rewrites Route, Record-Route and Via of a server's message for its client; *targets says
  // how its destination is to be decided. Needs CurServer. False when the message must not be
  // sent: an answer whose only Via was the balancer's.
  bool RewriteToClient(MessageContext& m, AnswerTargets* targets);
  // What of the balancer's own a server's answer carries when a quick path sends it on with
  // qen-dst alone: its server-side Record-Route entry of this hop becomes the client-side
  // one, and its Via on top goes, read from the answer whatever the settings say now. Other
  // messages are left alone. Needs CurServer. False when the message must not be sent: an
  // answer whose only Via was the balancer's.
  bool RewriteQuickToClient(MessageContext& m);

 private:
  // An answer's Via toward the client: its request found by the top Via, the balancer's own
  // Via taken (whatever the settings say now), and how its destination is to be decided
  // when no request is on record.
  bool AnswerVia(MessageContext& m, std::span<const siptext::OwnAddress> own, int insertVia,
                 AnswerTargets* targets);
  // Logs (level 3, at most once per source address and minute) that the current answer had
  // no Via left once the balancer's own was removed, and counts it in Errors.
  void LogNoViaLeft(MessageContext& m);

  RouterLog log_;
  const std::atomic<int>& number_;
};
