// Every change that a router makes to a message's text, each a named edit applied through one
// function (Apply). At intake: what stands before the start line, the [stringrewrite] rules
// with the Content-Length they move, the balancer's own lines a client wrote, the hop count.
// Toward a server: the own qen-src and qen-node lines, the removal of the Route that names the
// balancer, the balancer's Record-Route toward the server, and the top Via (received/rport of
// the client's Via, the own Via whose branch carries the request's sealed way back and the
// client's branch tail). Toward a client: the balancer's own lines go, its own Route entry
// goes, its server-side Record-Route entry becomes the client-side one, its own Via values
// leave answers, and a request that a server starts gets the balancer's own Via on top. Whether the balancer put a Via there is answered
// here too (OwnVia). Where a message goes is decided by the routing of its side, never here.
// Internal to router/ (and its tests).
//
// Threads: the router thread only, a step of the routing in both directions.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "foundation/StringEx.h"

#include "router/RouterLog.h"
#include "router/SipHead.h"

class Server;
struct MessageContext;

class HeaderRewrite {
 public:
  // number: the router's live position in the router list (the qen-node value); not owned.
  HeaderRewrite(RouterLog log, const std::atomic<int>& number) : log_(log), number_(number) {}
  HeaderRewrite(const HeaderRewrite&) = delete;
  HeaderRewrite& operator=(const HeaderRewrite&) = delete;

  // Drops what stands before the start line (siptext::SkipLeadingLines), for both sides.
  void DropLeadingLines(MessageContext& m);
  // The [stringrewrite] rules, in their order; a rule that changes the body's length moves
  // Content-Length with it. step gets ruleStep before each rule that applies.
  void ApplyRewriteRules(MessageContext& m, std::atomic<int>& step, int ruleStep);
  // A client's message loses the lines of the balancer's own names that it wrote: they would
  // reach a server as if the balancer had written them (a forged client address, answer
  // target or reset code).
  void StripForgedOwnLines(MessageContext& m);
  // The hop count of a request (siptext::StepMaxForwards): false, the text unchanged, when it
  // has none left.
  bool StepHopCount(MessageContext& m);
  // A server's message loses the lines of the balancer's own names (qen-dst, qen-src,
  // qen-node, qen-pub, x-rst, x-msl) before it goes to a client: they name addresses,
  // routers, codes and loads of the balancer's side. What stands before the start line goes
  // too.
  void RemoveOwnLinesToClient(MessageContext& m);

  // The header rewriting toward m.CurServer: qen-src and qen-node, the Route naming the
  // balancer, Record-Route, Via. Needs Packet and CurServer.
  // False when the message must not be sent: an answer whose only Via was the balancer's.
  bool RewriteToServer(MessageContext& m);

  // The top Via of a message (siphead::TopVia), where it stands, and whether the balancer put
  // it there: toward `server` (OwnVia), else in general (asked only when not toward it).
  struct TopVia {
    std::string_view value;  // empty: the head has none
    size_t at = 0;
    siphead::Line line;
    bool ownTowardServer = false;
    bool ownGeneral = false;
    bool Own() const { return ownTowardServer || ownGeneral; }
  };
  static TopVia ReadTopVia(const siphead::Head& head, const Server* server);

  // Rewrites Route, Record-Route and Via of a server's message that is not an answer for its
  // client (answers: RewriteAnswerToClient). Needs Packet and CurServer.
  void RewriteToClient(MessageContext& m);
  // Rewrites Record-Route and Via of a server's answer for its client: the balancer's
  // server-side Record-Route entry of this hop becomes the client-side one, and its Via on top
  // goes, whatever the settings say now. top: ReadTopVia(text, m.CurServer) of the answer as
  // it stands (no edit since). Needs Packet and CurServer. False when the message must not be
  // sent: its only Via was the balancer's.
  bool RewriteAnswerToClient(MessageContext& m, const TopVia& top);
  // What of the balancer's own a server's answer carries when a quick path sends it on with
  // qen-dst alone: its server-side Record-Route entry of this hop becomes the client-side
  // one, and its Via on top goes, read from the answer whatever the settings say now. Other
  // messages are left alone. Needs CurServer. False when the message must not be sent: an
  // answer whose only Via was the balancer's.
  bool RewriteQuickToClient(MessageContext& m);

  // The branch prefix of the balancer's own Via toward a server; the request's sealed way back
  // (BranchSeal) and the client's branch tail follow it.
  static constexpr std::string_view kOwnServerBranch = "z9hG4bK-qens";

  // What the branch of a Via value of the balancer's own toward a server says of the client
  // request it went with: its source, when the way back checks for callId (sealed), and the
  // client's branch tail (all behind the prefix when it is not sealed).
  struct OwnBranch {
    bool sealed = false;
    std::string ip;
    int port = 0;
    StringEx tail;
  };
  // False when the value's branch does not begin with kOwnServerBranch.
  static bool ReadOwnBranch(std::string_view via, std::string_view callId, OwnBranch* out);

  // Whether the balancer put a Via value there, read from the value whatever the settings say
  // now: "SIP/2.0/UDP" (any case) and a sent-by (no port: 5060) naming the balancer's address
  // toward `server` (Config::LocalIpFor, LocalPortFor), or with server null its address in
  // general. False while that address is unknown.
  static bool OwnVia(std::string_view via, const Server* server);
  // Whether it is the balancer's toward `server` or in general.
  static bool OwnViaAny(std::string_view via, const Server* server);
  // The same as OwnVia of m's top Via; *top (when given) gets its value.
  static bool OwnViaOnTop(const MessageContext& m, const Server* server,
                          std::string_view* top = nullptr);

 private:
  // The one function that changes a message's text: edit(text) makes the change; Apply
  // returns what the edit returns.
  template <class Edit>
  static auto Apply(MessageContext& m, Edit edit);
  // The rewriting of the text for the public steps of the same name.
  bool EditToServer(MessageContext& m, StringEx& text);
  void EditToClient(MessageContext& m, StringEx& text);
  bool EditAnswerToClient(MessageContext& m, StringEx& text, const TopVia& top);
  bool EditQuickToClient(MessageContext& m, StringEx& text);
  // Takes the balancer's own Via off the top of the text (top: ReadTopVia of it); false when
  // it was the only one: the answer has nowhere to go.
  static bool RemoveOwnTopVia(const MessageContext& m, StringEx& text, const TopVia& top);
  // Logs (level 3, at most once per source address and minute) that the current answer had
  // no Via left once the balancer's own was removed, and counts it in Errors.
  void LogNoViaLeft(MessageContext& m);

  RouterLog log_;
  const std::atomic<int>& number_;
};
