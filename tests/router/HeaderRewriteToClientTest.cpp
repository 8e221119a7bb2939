// Header rewriting toward clients, one rule at a time on golden texts: the own Route line, the
// Record-Route exchange and insertion with their switches, the own Via values on answers
// (also inside a comma-joined Via line), the received/rport destination, and the own Via on
// top of a request a server starts (branch tail, received/rport of the server's Via).
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/Server.h"
#include "foundation/Common.h"
#include "router/BranchSeal.h"
#include "router/ClientDirectory.h"
#include "router/Router.h"
#include "support/RouterFixture.h"
#include "support/RouterTestPeer.h"
#include "udp/LSocket.h"

namespace {

using qentest::RouterFixture;

// Builds a StringEx from the string's data pointer and size, narrowing the size to int; the string
// must outlive any use of the result.
StringEx Ex(const std::string& s) { return StringEx(s.data(), static_cast<int>(s.size())); }
// Converts back through View(), giving an owned std::string for comparisons and concatenation.
std::string Str(const StringEx& s) { return std::string(s.View()); }

// Turns header lines into a complete message text: each line gets CRLF, then a zero Content-Length
// header and the empty line follow, so {"A","B"} becomes "A\r\nB\r\nContent-Length: 0\r\n\r\n".
std::string Lines(const std::vector<std::string>& lines) {
  std::string t;
  for (const std::string& l : lines) t += l + "\r\n";
  return t + "Content-Length: 0\r\n\r\n";
}

// One row of a table that Run executes; in and want hold bare lines with placeholders, which Fill
// and Lines turn into full texts.
struct Case {
  const char* name;
  MessageType type;
  // Run copies these three into Cfg().alg_kelo, alg_insertrr and alg_insertvia before each row, so
  // each row carries its own settings and none is inherited from the row before.
  int kelo;
  int insertRr;
  int insertVia;
  std::vector<std::string> in;
  std::vector<std::string> want;  // empty: unchanged
  const char* dst = "";           // expected destination afterwards ("" = unchanged)
};

class HeaderRewriteToClientTest : public RouterFixture {
 protected:
  HeaderRewriteToClientTest() { startReading = false; }

  // {own} own default address:port, {srv} own address:port toward server 0, {srvrr} and
  // {clientrr} the Record-Route URIs, {server} server 0's upstream address:port.
  std::string Fill(std::string s) {
    // Each key keeps its braces, so "{srv}" cannot match inside "{srvrr}" and "{server}" cannot
    // match inside "{serverport}"; {serverport} is the upstream port alone, without the address.
    const std::pair<std::string, std::string> subs[] = {
        {"{own}", "127.0.0.1:" + std::to_string(MainPort())},
        {"{srv}", Str(Cfg().LocalIpFor(Srv(0))) + ":" + std::to_string(Cfg().LocalPortFor(Srv(0)))},
        {"{srvrr}", Str(Srv(0)->OwnRecordRouteUri.Get())},
        {"{clientrr}", Str(Cfg().OwnRecordRouteUri.Get())},
        {"{server}", "127.0.0.1:" + std::to_string(Upstream(0).port())},
        {"{serverport}", std::to_string(Upstream(0).port())},
    };
    for (const auto& [k, v] : subs) {
      // The search resumes after the inserted value, so text just substituted is never scanned
      // again for the same key, and every occurrence in the line is replaced.
      for (size_t at = s.find(k); at != std::string::npos; at = s.find(k, at + v.size())) {
        s.replace(at, k.size(), v);
      }
    }
    return s;
  }
  // Applies the single-string Fill to each line, keeping the order.
  std::vector<std::string> Fill(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines) out.push_back(Fill(l));
    return out;
  }

  // Runs the rewriting on text as server 0's message of the given type; returns the text.
  std::string Rewrite(const std::string& text, MessageType type, const std::string& callId = "c1") {
    // The transaction lookup and the rewrite both run while the tables' recursive mutex is held.
    Router& r = R();
    std::lock_guard<std::recursive_mutex> lock(r.Tables().Mutex);
    ::Packet p;
    p.ip = Ex("127.0.0.1");
    p.port = Upstream(0).port();
    p.text = Ex(text);
    p.sideHint = 1;
    // The member context is reused so that the destination Run sets beforehand reaches the
    // rewrite, and whatever the rewrite leaves there can be read back afterwards.
    MessageContext& m = m_;
    m.Packet = &p;
    m.FromServer = true;
    m.CurServer = Srv(0);
    m.MessageType = type;
    m.CallId = Ex(callId);
    // Looked up by Call-ID, so a test that created a transaction under "c1" beforehand hands it to
    // the rewrite.
    m.CurTransaction = r.Tables().Transactions().Find(Ex(callId));
    RouterTestPeer::Server(r).RewriteToClient(m);
    // Both pointers are cleared before returning, so m_ keeps no pointer to the local packet once
    // this frame is gone.
    m.CurTransaction = nullptr;
    m.Packet = nullptr;
    // The result is read from the packet's text after RewriteToClient, which is where the
    // rewritten message ends up.
    return Str(p.text);
  }

  // For each row: apply the settings, reset the destination, build input and expected texts,
  // rewrite, then compare both the text and the destination.
  void Run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Cfg().alg_kelo = c.kelo;
      Cfg().alg_insertrr = c.insertRr;
      Cfg().alg_insertvia = c.insertVia;
      m_.OfServer.DstAddress = Ex("127.0.0.2");
      m_.OfServer.DstPort = 5062;
      const std::string in = Lines(Fill(c.in));
      // An empty want means the expected text is the filled input itself.
      const std::string want = c.want.empty() ? in : Lines(Fill(c.want));
      EXPECT_EQ(Rewrite(in, c.type), want);
      // The row's dst string is compared as "address:port" against the context after the rewrite.
      const std::string dst = *c.dst ? c.dst : "127.0.0.2:5062";
      EXPECT_EQ(Str(m_.OfServer.DstAddress) + ":" + std::to_string(m_.OfServer.DstPort), dst);
    }
  }

  MessageContext m_;  // the message in hand of Rewrite; its destination is set by Run
};

// The first row shows the whole top Route line going, its second value with it, while the own
// Route below it stays; the third shows that a foreign top Route also protects an own one below.
// Removal follows the request types BYE and REQUEST but not answers, works at insertRr -1 and
// stops at -2.
TEST_F(HeaderRewriteToClientTest, RouteNamingTheBalancerIsRemoved) {
  // A request line of a BYE; its target address plays no part in the Route matching.
  const std::string bye = "BYE sip:alice@127.0.0.2 SIP/2.0";
  Run({
      {"own default address",
       MessageType::BYE, 0, -1, 0,
       {bye, "Route: <sip:{own};lr>,<sip:10.1.1.1;lr>", "Route: <sip:{own};lr>", "Call-ID: c1"},
       {bye, "Route: <sip:{own};lr>", "Call-ID: c1"}},
      {"own address toward the server",
       MessageType::REQUEST, 0, -1, 0,
       {bye, "Route: <sip:{srv};lr>", "Call-ID: c1"},
       {bye, "Call-ID: c1"}},
      {"another host stays", MessageType::BYE, 0, -1, 0,
       {bye, "Route: <sip:10.1.1.1:5060;lr>", "Route: <sip:{own};lr>", "Call-ID: c1"}, {}},
      {"any spelling of the name", MessageType::BYE, 0, -1, 0,
       {bye, "route : <sip:{own};lr>", "Call-ID: c1"}, {bye, "Call-ID: c1"}},
      {"longer port stays", MessageType::BYE, 0, -1, 0,
       {bye, "Route: <sip:{own}0;lr>", "Call-ID: c1"}, {}},
      {"answers keep Route", MessageType::OK, 0, -1, 0,
       {"SIP/2.0 200 OK", "Route: <sip:{own};lr>", "Call-ID: c1"}, {}},
      {"off below -1", MessageType::BYE, 0, -2, 0,
       {bye, "Route: <sip:{own};lr>", "Call-ID: c1"}, {}},
      {"a bare CR inside goes with the line", MessageType::BYE, 0, -1, 0,
       {bye, "Max-Forwards: 70", "Route: <sip:{own};lr>\rjunk", "Call-ID: c1"},
       {bye, "Max-Forwards: 70", "Call-ID: c1"}},
  });
}

// Answers exchange the server-side entry for the client-side one whatever the current settings; a
// server's INVITE is touched only with insertRr 2.
TEST_F(HeaderRewriteToClientTest, RecordRouteBecomesTheClientSideEntry) {
  const std::string ok = "SIP/2.0 200 OK";
  const std::string inv = "INVITE sip:bob@127.0.0.2 SIP/2.0";
  const std::string via = "Via: SIP/2.0/UDP {server};branch=z9hG4bK-s1";
  // For a server INVITE with insertRr 2, the first Record-Route value decides: the server entry is
  // exchanged, the client entry leaves the text as it is, and a foreign entry gets the client
  // entry in a new line above it. Without any Record-Route, the new line goes above the first Via.
  Run({
      {"answer: server entry exchanged, the rest stays", MessageType::OK, 0, -1, 0,
       {ok, "Record-Route: {srvrr}, <sip:10.9.9.9;lr>", "Record-Route: <sip:10.8.8.8;lr>",
        "Call-ID: c1"},
       {ok, "Record-Route: {clientrr}, <sip:10.9.9.9;lr>", "Record-Route: <sip:10.8.8.8;lr>",
        "Call-ID: c1"}},
      {"any case", MessageType::OK, 0, 1, 0,
       {ok, "record-route: {srvrr}", "Call-ID: c1"},
       {ok, "record-route: {clientrr}", "Call-ID: c1"}},
      // An answer's entry is read from the answer: the request may have got it under other
      // settings.
      {"answer, alg_kelo undecided now: exchanged", MessageType::OK, -1, -1, 0,
       {ok, "Record-Route: {srvrr}", "Call-ID: c1"}, {ok, "Record-Route: {clientrr}", "Call-ID: c1"}},
      {"answer, alg_kelo 1 with automatic insertrr now: exchanged", MessageType::OK, 1, -1, 0,
       {ok, "Record-Route: {srvrr}", "Call-ID: c1"}, {ok, "Record-Route: {clientrr}", "Call-ID: c1"}},
      {"answer, insertrr 0 now: exchanged", MessageType::OK, 0, 0, 0,
       {ok, "Record-Route: {srvrr}", "Call-ID: c1"}, {ok, "Record-Route: {clientrr}", "Call-ID: c1"}},
      {"answer without our entry: untouched", MessageType::OK, 1, -1, 0,
       {ok, "Record-Route: <sip:10.9.9.9;lr>", "Call-ID: c1"}, {}},
      {"server INVITE with insertrr 1: untouched", MessageType::INVITE, 0, 1, 0,
       {inv, via, "Record-Route: {srvrr}", "Call-ID: c1"}, {}},
      {"server INVITE: server entry exchanged", MessageType::INVITE, 0, 2, 0,
       {inv, via, "Record-Route: {srvrr}", "Call-ID: c1"},
       {inv, via, "Record-Route: {clientrr}", "Call-ID: c1"}},
      {"server INVITE with the client entry: untouched", MessageType::INVITE, 0, 2, 0,
       {inv, via, "Record-Route: {clientrr},{srvrr}", "Call-ID: c1"}, {}},
      {"server INVITE with foreign entries: inserted before them", MessageType::INVITE, 0, 2, 0,
       {inv, via, "Record-Route: <sip:10.9.9.9;lr>", "Call-ID: c1"},
       {inv, via, "Record-Route: {clientrr}", "Record-Route: <sip:10.9.9.9;lr>", "Call-ID: c1"}},
      {"server INVITE without entries: inserted before the first Via", MessageType::INVITE, 0, 2,
       0, {inv, via, "Call-ID: c1"}, {inv, "Record-Route: {clientrr}", via, "Call-ID: c1"}},
      {"other requests: untouched", MessageType::BYE, 0, 2, 0,
       {"BYE sip:a@127.0.0.2 SIP/2.0", "Record-Route: {srvrr}", "Call-ID: c1"}, {}},
  });
}

// The Record-Route layouts a proxy or a standard server may write; {from} is the entry the
// balancer put in, {to} what the receiver must see in its place. Each layout is given before
// and after the exchange; nothing but the entry changes.
struct RrLayout {
  const char* name;
  // Lines with the {from} and {to} placeholders; FillRr turns them into Fill's own placeholders,
  // and Run's Fill turns those into the URIs.
  std::vector<std::string> before;
  std::vector<std::string> after;
  bool entryFirst;  // the entry is the first Record-Route value
};
// A new vector is built on each call; the test calls it twice, once for the names and once for the
// cases.
std::vector<RrLayout> RrLayouts() {
  // A foreign proxy's entry that stays untouched in every layout.
  const std::string px = "<sip:proxy.example.net;lr>";
  return {
      {"alone", {"Record-Route: {from}"}, {"Record-Route: {to}"}, true},
      {"first of a joined line",
       {"Record-Route: {from}, " + px},
       {"Record-Route: {to}, " + px},
       true},
      {"last of a joined line",
       {"Record-Route: " + px + ", {from}"},
       {"Record-Route: " + px + ", {to}"},
       false},
      {"joined without blanks",
       {"Record-Route: " + px + ",{from}," + px},
       {"Record-Route: " + px + ",{to}," + px},
       false},
      {"second Record-Route line",
       {"Record-Route: " + px, "Record-Route: {from}"},
       {"Record-Route: " + px, "Record-Route: {to}"},
       false},
      {"no blank after the colon", {"Record-Route:{from}"}, {"Record-Route:{to}"}, true},
      {"lower-case name, joined",
       {"record-route: " + px + ", {from}"},
       {"record-route: " + px + ", {to}"},
       false},
      {"blank before the colon", {"Record-Route : {from}"}, {"Record-Route : {to}"}, true},
  };
}

// Replaces only the first occurrence of each key in a line; every layout holds at most one {from}
// or {to} per line.
std::vector<std::string> FillRr(const std::vector<std::string>& lines, const std::string& from,
                                const std::string& to) {
  std::vector<std::string> out;
  // The line is taken by value so it can be edited before being stored.
  for (std::string l : lines) {
    for (const auto& [k, v] : {std::pair<std::string, std::string>{"{from}", from}, {"{to}", to}}) {
      const size_t at = l.find(k);
      if (at != std::string::npos) l.replace(at, k.size(), v);
    }
    out.push_back(l);
  }
  return out;
}

TEST_F(HeaderRewriteToClientTest, RecordRouteEntryIsExchangedInEveryLayout) {
  const std::string inv = "INVITE sip:bob@127.0.0.2 SIP/2.0";
  const std::string via = "Via: SIP/2.0/UDP {server};branch=z9hG4bK-s1";
  std::vector<Case> cases;
  std::vector<std::string> names;
  // The names are copied out completely before any case takes a c_str() pointer into them, so no
  // later growth of the vector can move those strings while the cases still point at them.
  for (const RrLayout& l : RrLayouts()) names.push_back(l.name);
  size_t i = 0;
  for (const RrLayout& l : RrLayouts()) {
    const auto before = FillRr(l.before, "{srvrr}", "{clientrr}");
    const auto after = FillRr(l.after, "{srvrr}", "{clientrr}");
    // Returns first, then mid, then tail as one list of lines; mid and tail are taken by value, so
    // the caller's vectors are not changed.
    auto with = [](std::string first, std::vector<std::string> mid, std::vector<std::string> tail) {
      mid.insert(mid.begin(), first);
      mid.insert(mid.end(), tail.begin(), tail.end());
      return mid;
    };
    // An answer to a client's request takes the entry wherever it stands. In a server's
    // INVITE toward a client only the first value decides: an entry further down is the one
    // of an earlier pass through the balancer, and this pass gets its own on top.
    cases.push_back({names[i].c_str(), MessageType::OK, 0, -1, 0,
                     with("SIP/2.0 200 OK", before, {"Call-ID: c1"}),
                     with("SIP/2.0 200 OK", after, {"Call-ID: c1"})});
    // When the layout's entry is not the first value, the client entry goes in as a new line above
    // the layout's unchanged lines.
    const std::vector<std::string> onTop = with("Record-Route: {clientrr}", before, {});
    // The INVITE input places the server's Via above the layout; the expected text keeps the Via
    // in place and holds either the exchanged layout or the one with the new line on top.
    cases.push_back({names[i].c_str(), MessageType::INVITE, 0, 2, 0,
                     with(inv, with(via, before, {}), {"Call-ID: c1"}),
                     with(inv, with(via, l.entryFirst ? after : onTop, {}), {"Call-ID: c1"})});
    ++i;
  }
  // An entry of any case is ours; one with a longer port is not.
  cases.push_back({"upper-case entry", MessageType::OK, 0, -1, 0,
                   {"SIP/2.0 200 OK", "Record-Route: <SIP:{srv};LR>", "Call-ID: c1"},
                   {"SIP/2.0 200 OK", "Record-Route: {clientrr}", "Call-ID: c1"}});
  // Appending a digit gives a different port, so the entry is foreign and the text stays the same.
  cases.push_back({"a longer port is not ours", MessageType::OK, 0, -1, 0,
                   {"SIP/2.0 200 OK", "Record-Route: <sip:{srv}7;lr>", "Call-ID: c1"}, {}});
  // Each layout adds one answer row and one INVITE row, then the two extra rows run in the same
  // table.
  Run(cases);
}

TEST_F(HeaderRewriteToClientTest, AnswersLoseOnlyTheOwnViaValues) {
  // The client's Via already carries received and rport, so only the removal of the own value is
  // under test.
  const std::string ok = "SIP/2.0 180 Ringing";
  const std::string client = "SIP/2.0/UDP 127.0.0.2:5062;received=127.0.0.2;rport=5062;branch=z9hG4bK-c1";
  // The own Via value as written toward server 0: its address and port, rport, and a branch
  // starting z9hG4bK-qens.
  const std::string own = "SIP/2.0/UDP {srv};rport;branch=z9hG4bK-qensc1";
  // Own values are removed from the top only, by whole line or as the first value of a joined
  // line, with the rest of the line kept under its original name spelling. Both own addresses
  // count, as the DISCONNECT row shows. Rows with insertVia 0 or -1 still remove, while the
  // request row stays unchanged.
  Run({
      {"own line",
       MessageType::TRYING,
       0,
       0,
       -1,
       {ok, "Via: " + own, "Via: " + client, "Call-ID: c1"},
       {ok, "Via: " + client, "Call-ID: c1"}},
      {"joined line",
       MessageType::TRYING,
       0,
       0,
       -1,
       {ok, "Via: " + own + "," + client, "Call-ID: c1"},
       {ok, "Via: " + client, "Call-ID: c1"}},
      {"joined line with blanks, any case",
       MessageType::OK,
       0,
       0,
       1,
       {ok, "VIA: sip/2.0/udp {srv};rport , " + client + ",SIP/2.0/UDP 10.0.0.9:5060",
        "Call-ID: c1"},
       {ok, "VIA: " + client + ",SIP/2.0/UDP 10.0.0.9:5060", "Call-ID: c1"}},
      {"compact",
       MessageType::OK,
       0,
       0,
       1,
       {ok, "v: " + own, "Via: " + client, "Call-ID: c1"},
       {ok, "Via: " + client, "Call-ID: c1"}},
      {"no blank after the colon",
       MessageType::OK,
       0,
       0,
       1,
       {ok, "Via:" + own, "Via: " + client, "Call-ID: c1"},
       {ok, "Via: " + client, "Call-ID: c1"}},
      {"blank before the colon",
       MessageType::OK,
       0,
       0,
       1,
       {ok, "Via : " + own, "Via: " + client, "Call-ID: c1"},
       {ok, "Via: " + client, "Call-ID: c1"}},
      // Only the top value is ours to take: a deeper own Via is another leg's.
      {"own value below another hop stays",
       MessageType::OK,
       0,
       0,
       1,
       {ok, "Via: " + client + ", " + own, "Call-ID: c1"},
       {}},
      {"only the top own Via goes",
       MessageType::DISCONNECT,
       0,
       0,
       1,
       {ok, "Via: SIP/2.0/UDP {own};branch=z9hG4bK-qenc1", "Via: " + own, "Via: " + client,
        "Call-ID: c1"},
       {ok, "Via: " + own, "Via: " + client, "Call-ID: c1"}},
      {"a longer port is not ours",
       MessageType::OK,
       0,
       0,
       1,
       {ok, "Via: SIP/2.0/UDP {srv}7;branch=z9hG4bK-x", "Call-ID: c1"},
       {}},
      // The balancer writes "SIP/2.0/UDP": a value of another protocol name is a hop's.
      {"another protocol name is not ours",
       MessageType::OK,
       0,
       0,
       1,
       {ok, "Via: SIR/2.0/UDP {srv};rport;branch=z9hG4bK-qensc1", "Via: " + client, "Call-ID: c1"},
       {}},
      // Our Via on top is read from the answer: its request may have got it under other
      // settings.
      {"insertvia 0 now",
       MessageType::OK,
       0,
       0,
       0,
       {ok, "Via: " + own, "Via: " + client, "Call-ID: c1"},
       {ok, "Via: " + client, "Call-ID: c1"}},
      {"automatic insertvia once alg_kelo is 1",
       MessageType::OK,
       1,
       0,
       -1,
       {ok, "Via: " + own, "Via: " + client, "Call-ID: c1"},
       {ok, "Via: " + client, "Call-ID: c1"}},
      {"requests untouched with insertvia 1",
       MessageType::BYE,
       0,
       0,
       1,
       {"BYE sip:a@127.0.0.2 SIP/2.0", "Via: SIP/2.0/UDP {server};rport;branch=z9hG4bK-b",
        "Call-ID: c1"},
       {}},
  });
}

// The received rule serves an answer that does not come back under the balancer's Via toward
// its server (here under its Via in general); under that Via the answer goes to the source
// that the branch's way back names, whatever the Via below says (the last case).
TEST_F(HeaderRewriteToClientTest, ReceivedAndRportOfTheTopViaCanGiveTheDestination) {
  // Each row removes the own Via on top; insertVia 2 lets received/rport of the Via below choose
  // the destination when that pair was entered below.
  const std::string ok = "SIP/2.0 200 OK";
  const std::string own = "Via: SIP/2.0/UDP {own};rport;branch=z9hG4bK-qencc1";
  StringEx sealed;
  BranchSeal::Append(sealed, "198.51.100.6", 5066, "c1", "c1");
  const std::string towardServer =
      "Via: SIP/2.0/UDP {srv};rport;branch=z9hG4bK-qens" + Str(sealed) + "c1";
  // Builds an answer with the own Via on top of a client's Via carrying the given parameters.
  auto via = [&](const std::string& params) {
    return std::vector<std::string>{ok, own, "Via: SIP/2.0/UDP 10.0.0.5:5060" + params,
                                    "Call-ID: c1"};
  };
  // The same answer with the own Via removed, which every row expects.
  auto without = [&](const std::string& params) {
    return std::vector<std::string>{ok, "Via: SIP/2.0/UDP 10.0.0.5:5060" + params, "Call-ID: c1"};
  };
  // Addresses that clients sent from, as the balancer wrote them into their Via: the dialog's
  // and others in the client directory.
  HTransaction* dialog = RouterTestPeer::Transactions(R()).FindOrCreate(Ex("c1"));
  dialog->TakeFirstClient("198.51.100.6", 5066);
  for (const auto& [ip, port] : {std::pair<const char*, int>{"198.51.100.7", 5062},
                                 {"198.51.100.8", 5070},
                                 {"198.51.100.7", 10}}) {
    Clients().Enter(ip, port, "", &R(), GetTick());
  }
  Run({
      {"an address no client sent from", MessageType::OK, 0, 0, 2,
       via(";received=198.51.100.9;rport=5062"), without(";received=198.51.100.9;rport=5062")},
      {"the dialog's client", MessageType::OK, 0, 0, 2, via(";received=198.51.100.6;rport=5066"),
       without(";received=198.51.100.6;rport=5066"), "198.51.100.6:5066"},
      {"public address", MessageType::OK, 0, 0, 2, via(";received=198.51.100.7;rport=5062"),
       without(";received=198.51.100.7;rport=5062"), "198.51.100.7:5062"},
      {"joined line: the first value counts", MessageType::OK, 0, 0, 2,
       {ok, own + ",SIP/2.0/UDP 10.0.0.5:5060;rport=5070;received=198.51.100.8,SIP/2.0/UDP "
                  "1.2.3.4;received=198.51.100.9;rport=5099",
        "Call-ID: c1"},
       {ok, "Via: SIP/2.0/UDP 10.0.0.5:5060;rport=5070;received=198.51.100.8,SIP/2.0/UDP "
            "1.2.3.4;received=198.51.100.9;rport=5099",
        "Call-ID: c1"},
       "198.51.100.8:5070"},
      {"private address", MessageType::OK, 0, 0, 2, via(";received=192.168.1.5;rport=5062"),
       without(";received=192.168.1.5;rport=5062")},
      {"own address", MessageType::OK, 0, 0, 2, via(";received=127.0.0.1;rport=5062"),
       without(";received=127.0.0.1;rport=5062")},
      {"rport 9", MessageType::OK, 0, 0, 2, via(";received=198.51.100.7;rport=9"),
       without(";received=198.51.100.7;rport=9")},
      {"rport 10", MessageType::OK, 0, 0, 2, via(";received=198.51.100.7;rport=10"),
       without(";received=198.51.100.7;rport=10"), "198.51.100.7:10"},
      {"rport beyond 65535", MessageType::OK, 0, 0, 2, via(";received=198.51.100.7;rport=65536"),
       without(";received=198.51.100.7;rport=65536")},
      {"rport without value", MessageType::OK, 0, 0, 2, via(";received=198.51.100.7;rport"),
       without(";received=198.51.100.7;rport")},
      {"insertvia 1 does not look", MessageType::OK, 0, 0, 1,
       via(";received=198.51.100.6;rport=5066"), without(";received=198.51.100.6;rport=5066")},
      {"the way back toward the server wins", MessageType::OK, 0, 0, 2,
       {ok, towardServer, "Via: SIP/2.0/UDP 10.0.0.5:5060;received=198.51.100.7;rport=5062",
        "Call-ID: c1"},
       without(";received=198.51.100.7;rport=5062"), "198.51.100.6:5066"},
  });
  // Leaves the client directory empty again after the table has run.
  Clients().Clear();
}

TEST_F(HeaderRewriteToClientTest, RequestsOfAServerGetTheOwnViaOnTop) {
  const std::string bye = "BYE sip:alice@127.0.0.2 SIP/2.0";
  // The own Via put on top; each row's expected line appends the server branch's tail after
  // z9hG4bK-, or the whole old-style branch.
  const std::string top = "Via: SIP/2.0/UDP {own};rport;branch=z9hG4bK-qenc";
  // A 100-byte branch tail, of which the expected own branch keeps the first 80 bytes.
  const std::string long100(100, 'x');
  Run({
      {"rport without value is completed", MessageType::BYE, 0, 0, 2,
       {bye, "Via: SIP/2.0/UDP {server};rport;branch=z9hG4bK-b1", "Call-ID: c1"},
       {bye, top + "b1",
        "Via: SIP/2.0/UDP {server};received=127.0.0.1;rport={serverport};branch=z9hG4bK-b1",
        "Call-ID: c1"}},
      {"rport at the end", MessageType::INVITE, 0, 0, 2,
       {bye, "Via: SIP/2.0/UDP {server};branch=z9hG4bK-b2;rport", "Call-ID: c1"},
       {bye, top + "b2",
        "Via: SIP/2.0/UDP {server};branch=z9hG4bK-b2;received=127.0.0.1;rport={serverport}",
        "Call-ID: c1"}},
      {"received replaced", MessageType::REQUEST, 0, 0, 2,
       {bye, "Via: SIP/2.0/UDP {server};received=10.0.0.1;rport;branch=z9hG4bK-b3", "Call-ID: c1"},
       {bye, top + "b3",
        "Via: SIP/2.0/UDP {server};received=127.0.0.1;rport={serverport};branch=z9hG4bK-b3",
        "Call-ID: c1"}},
      {"no rport: Via unchanged, old-style branch whole", MessageType::ANSWER, 0, 0, 2,
       {bye, "Via: SIP/2.0/UDP {server};branch=abc.1", "Call-ID: c1"},
       {bye, top + "abc.1", "Via: SIP/2.0/UDP {server};branch=abc.1", "Call-ID: c1"}},
      {"long branch: 80 bytes", MessageType::BYE, 0, 0, 2,
       {bye, "Via: SIP/2.0/UDP {server};branch=z9hG4bK-" + long100, "Call-ID: c1"},
       {bye, top + long100.substr(0, 80), "Via: SIP/2.0/UDP {server};branch=z9hG4bK-" + long100,
        "Call-ID: c1"}},
      {"joined Via: only the first value", MessageType::BYE, 0, 0, 2,
       {bye, "Via: SIP/2.0/UDP {server};rport;branch=z9hG4bK-b4,SIP/2.0/UDP 10.0.0.9;rport;branch=z9hG4bK-o",
        "Call-ID: c1"},
       {bye, top + "b4",
        "Via: SIP/2.0/UDP {server};received=127.0.0.1;rport={serverport};branch=z9hG4bK-b4,SIP/2.0/UDP "
        "10.0.0.9;rport;branch=z9hG4bK-o",
        "Call-ID: c1"}},
  });
}

// A request without any Via still gets the own Via on top, with a 16-byte tail after z9hG4bK-qenc
// taken from the message.
TEST_F(HeaderRewriteToClientTest, RequestWithoutBranchGetsAStableDerivedOne) {
  Cfg().alg_kelo = 0;
  Cfg().alg_insertvia = 2;
  auto bye = [&](int cseq) {
    return Fill(Lines({"BYE sip:alice@127.0.0.2 SIP/2.0", "Call-ID: c1",
                       "CSeq: " + std::to_string(cseq) + " BYE"}));
  };
  // The same text rewritten twice and a text with another CSeq number, to compare the derived
  // tails.
  const std::string a = Rewrite(bye(2), MessageType::BYE);
  const std::string b = Rewrite(bye(2), MessageType::BYE);
  const std::string c = Rewrite(bye(3), MessageType::BYE);
  const std::string prefix =
      Fill("BYE sip:alice@127.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP {own};rport;branch=z9hG4bK-qenc");
  ASSERT_EQ(a.substr(0, prefix.size()), prefix);
  // The tail runs from the end of the prefix to the end of that Via line.
  const std::string tail = a.substr(prefix.size(), a.find("\r\n", prefix.size()) - prefix.size());
  EXPECT_EQ(tail.size(), 16u);
  EXPECT_EQ(a, b);  // a retransmission keeps its branch
  // Only up to the end of the tail is compared, so the check concerns the branch alone; the full
  // texts differ in the CSeq line anyway.
  EXPECT_NE(a.substr(0, prefix.size() + 16), c.substr(0, prefix.size() + 16));
}

// What the router hands to its sockets, taken before them (nothing leaves the machine: the
// addresses below are public ones).
std::mutex g_sentMutex;
// Filled by CaptureSend and read and emptied by the test, always under g_sentMutex.
std::vector<std::pair<std::string, std::string>> g_sent;  // "ip:port", text
// Matches the hook SendCaptureForTests stores; it copies length bytes of the data, so later checks
// do not depend on the sender's buffer.
void CaptureSend(const LSocket&, const StringEx& ip, int port, const char* data, int length) {
  std::lock_guard<std::mutex> lock(g_sentMutex);
  g_sent.emplace_back(Str(ip) + ":" + std::to_string(port), std::string(data, length));
}

// A client that plants a public received/rport pair in its Via (upper case, compact header)
// does not have the server's answer sent there: the server sees the real source, and the
// answer goes back to the client alone.
TEST_F(HeaderRewriteToClientTest, PlantedReceivedNeverSteersTheAnswer) {
  // The same settings for every spelling; insertVia 2 is the value under which the received rule
  // looks at the Via.
  Cfg().alg_kelo = 0;
  Cfg().alg_insertrr = 2;
  Cfg().alg_insertvia = 2;
  SendCaptureForTests.store(&CaptureSend);
  // Its destructor removes the hook on every exit from the test body, an ASSERT's early return
  // included, so later tests send normally.
  struct Stop {
    ~Stop() { SendCaptureForTests.store(nullptr); }
  } stop;
  // The planted pair in upper-case parameters, in the compact header, and with a blank before the
  // colon plus blanks around "=" and an rport without a value.
  const char* spellings[] = {"Via: SIP/2.0/UDP 10.0.0.5:5060;RECEIVED=203.0.113.7;RPORT=40000",
                             "v: SIP/2.0/UDP 10.0.0.5:5060;received=203.0.113.7;rport=40000",
                             "Via : SIP/2.0/UDP 10.0.0.5:5060;Received = 203.0.113.7;RPort"};
  int n = 0;
  for (const char* via : spellings) {
    SCOPED_TRACE(via);
    // A fresh Call-ID and branch per spelling, so each INVITE starts its own call.
    const std::string id = "planted-" + std::to_string(++n);
    const std::string invite =
        "INVITE sip:bob@127.0.0.1 SIP/2.0\r\n" + std::string(via) + ";branch=z9hG4bK-" + id +
        "\r\nFrom: <sip:alice@127.0.0.1>;tag=a\r\nTo: <sip:bob@127.0.0.1>\r\nCall-ID: " + id +
        "\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
    Inject("127.0.0.2", 5062, invite);
    std::string forwarded;
    {
      std::lock_guard<std::mutex> lock(g_sentMutex);
      ASSERT_EQ(g_sent.size(), 1u);
      forwarded = g_sent[0].second;
      g_sent.clear();
    }
    // Neither the planted address nor its port may reach the server in any form.
    EXPECT_EQ(forwarded.find("203.0.113.7"), std::string::npos) << forwarded;
    EXPECT_EQ(forwarded.find("40000"), std::string::npos) << forwarded;
    // The server answers with the Via lines as it received them.
    std::string answer = "SIP/2.0 200 OK" + forwarded.substr(forwarded.find("\r\n"));
    answer.replace(answer.find("To: <sip:bob@127.0.0.1>"), 23, "To: <sip:bob@127.0.0.1>;tag=b");
    // The answer arrives from server 0's upstream address on server 0's socket.
    Inject("127.0.0.1", Upstream(0).port(), answer, 0, 1, Srv(0)->Socket.load());
    std::lock_guard<std::mutex> lock(g_sentMutex);
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].first, "127.0.0.2:5062");
    g_sent.clear();
  }
}

}  // namespace
