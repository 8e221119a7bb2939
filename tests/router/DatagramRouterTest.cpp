// The choice of router for a datagram among several: a table of (datagram, whose it is,
// directory contents, nodehash, router count) against the router chosen and the rule that
// chose it. Routers are identities only here: the choice compares them, never calls them.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/StringEx.h"
#include "foundation/TTListEx.h"
#include "router/CallDirectory.h"
#include "router/ClientDirectory.h"
#include "router/DatagramRouter.h"

namespace {

// Listed routers by position, and one that no list holds (a router a reset took away).
Router* const kRouter[] = {reinterpret_cast<Router*>(0x1000), reinterpret_cast<Router*>(0x2000),
                           reinterpret_cast<Router*>(0x3000), reinterpret_cast<Router*>(0x4000)};
// An Entry's router value that Fill turns into kGoneRouter, so a directory lookup can succeed yet
// name a router that is absent from every row's list.
constexpr int kGone = -1;
Router* const kGoneRouter = reinterpret_cast<Router*>(0x9000);
// An empty slot of the list.
constexpr int kEmpty = -2;

// Maps each RouteRule to text, so a failed EXPECT_STREQ prints rule names rather than enum values;
// "?" covers any value outside the listed cases.
const char* RuleName(RouteRule r) {
  switch (r) {
    case RouteRule::None:
      return "none";
    case RouteRule::Node:
      return "node";
    case RouteRule::CallId:
      return "call-id";
    case RouteRule::RequestUri:
      return "request-URI";
    case RouteRule::ToUser:
      return "to user";
    case RouteRule::RequestUriUser:
      return "request-URI user";
    case RouteRule::Hash:
      return "hash";
  }
  return "?";
}

// One directory entry: a Call-ID's dialog (port 0) or a client at ip:port as user.
struct Entry {
  std::string callIdOrIp;
  // Fill decides by this field alone: 0 puts the entry in Calls() keyed by Call-ID, any other
  // value puts it in Clients() keyed by ip, port and user.
  int port;
  std::string user;
  int router;  // position, or kGone
};

// Builds a minimal SIP request: the start line gains " SIP/2.0", then a fixed Via, the caller's
// headers, CSeq and an empty body. Each header passed in must end in CRLF, because it is joined
// straight onto the CSeq line.
std::string Request(const std::string& start, const std::string& headers) {
  return start + " SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1\r\n" + headers +
         "CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
}

// Builds a 200 OK response with the same framing as Request; rows use it for server datagrams that
// are answers, where only qen-node and the Call-ID can pick a router.
std::string Answer(const std::string& headers) {
  return "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK1\r\n" + headers +
         "CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
}

constexpr const char* kClientIp = "127.0.0.2";
constexpr int kClientPort = 5062;
// 99 differs from every kRouter position (0 to 3) and from -1, so the check loop can tell the
// three kinds of expected router apart.
constexpr int kByHash = 99;  // the expected router is the key's hash over the routers

struct Row {
  const char* name;
  bool fromServer;
  std::string text;
  std::vector<Entry> directory;
  // Passed only on the client path; server rows still fill it, but RouterForServerDatagram never
  // receives it.
  int nodehash;
  std::vector<int> list;  // the router list: positions into kRouter, or kEmpty
  int router;             // expected: a position, -1 for none, or kByHash
  RouteRule rule;
  std::string why;  // CallId: the Call-ID; directory rules: the `by` text; Hash: the key
  // For example, "qen-node: 2" expects 1. The default -1 covers rows without the header, and rows
  // whose qen-node is 0 or not a number also expect -1.
  int node = -1;    // a server's datagram: qen-node less one
};

class DatagramRouterTest : public ::testing::Test {
 protected:
  // Clears the directories after the test, so entries entered through Calls() and Clients() do not
  // carry over into later tests.
  void TearDown() override { Forget(); }
  // Call entries are removed router by router, kGoneRouter included, because RemoveAll takes a
  // router. The client directory is cleared whole.
  static void Forget() {
    for (Router* r : kRouter) Calls().RemoveAll(r);
    Calls().RemoveAll(kGoneRouter);
    Clients().Clear();
  }
  static void Fill(const std::vector<Entry>& entries) {
    for (const Entry& e : entries) {
      // kGone maps to kGoneRouter. Any other value indexes kRouter directly, so it must lie
      // between 0 and 3.
      const Router* r = e.router == kGone ? kGoneRouter : kRouter[e.router];
      if (e.port == 0) {
        Calls().Enter(e.callIdOrIp, r);
      } else {
        Clients().Enter(e.callIdOrIp, e.port, e.user, r, 1000);
      }
    }
  }
};

// Every row runs inside this one test. Each row gets fresh directories and a fresh list, then
// checks the chosen rule, router, hash and key, the Call-ID or `by` label, and for server rows the
// node.
TEST_F(DatagramRouterTest, ChoosesByTheFirstRuleThatNamesAListedRouter) {
  const std::string cid = "Call-ID: c-held\r\n";
  const std::string from = "From: \"Al\" <sip:alice@10.0.0.1:5070>;tag=1\r\n";
  // The list length matters for hashed rows, because the expected router is the hash modulo the
  // count.
  const std::vector<int> three = {0, 1, 2};
  const std::vector<int> two = {0, 1};
  const Row rows[] = {
      // --- a configured server's datagram ---
      {"server: qen-node names the router",
       true,
       Answer("qen-node: 2\r\n" + cid),
       {{"c-held", 0, "", 2}},
       0,
       three,
       1,
       RouteRule::Node,
       "",
       1},
      {"server: qen-node 1 is the first router",
       true,
       Answer("qen-node: 1\r\n"),
       {},
       0,
       three,
       0,
       RouteRule::Node,
       "",
       0},
      {"server: qen-node beyond the list, then the Call-ID",
       true,
       Answer("qen-node: 3\r\n" + cid),
       {{"c-held", 0, "", 0}},
       0,
       two,
       0,
       RouteRule::CallId,
       "c-held",
       2},
      {"server: qen-node 0 reads as none",
       true,
       Answer("qen-node: 0\r\n" + cid),
       {},
       0,
       three,
       -1,
       RouteRule::None,
       "",
       -1},
      {"server: qen-node not a number",
       true,
       Answer("qen-node: abc\r\n"),
       {},
       0,
       three,
       -1,
       RouteRule::None,
       "",
       -1},
      {"server: qen-node names an empty slot, then the Call-ID",
       true,
       Answer("qen-node: 2\r\n" + cid),
       {{"c-held", 0, "", 2}},
       0,
       {0, kEmpty, 2},
       2,
       RouteRule::CallId,
       "c-held",
       1},
      {"server: Call-ID in its compact form",
       true,
       Answer("i: c-held\r\n"),
       {{"c-held", 0, "", 2}},
       0,
       three,
       2,
       RouteRule::CallId,
       "c-held"},
      {"server: Call-ID of a router no longer listed, then the request-URI",
       true,
       Request("BYE sip:bob@127.0.0.3:5064", cid),
       {{"c-held", 0, "", kGone}, {"127.0.0.3", 5064, "bob", 1}},
       0,
       three,
       1,
       RouteRule::RequestUri,
       "request-URI"},
      {"server: request-URI without a port is port 5060",
       true,
       Request("INVITE sip:bob@127.0.0.3", "Call-ID: new\r\n"),
       {{"127.0.0.3", 5060, "", 2}},
       0,
       three,
       2,
       RouteRule::RequestUri,
       "request-URI"},
      {"server: request-URI's client held by a gone router, then the To user",
       true,
       Request("INVITE sip:bob@127.0.0.3:5064", "To: <sip:carol@example.com>\r\nCall-ID: new\r\n"),
       {{"127.0.0.3", 5064, "", kGone}, {"127.0.0.4", 5062, "carol", 0}},
       0,
       three,
       0,
       RouteRule::ToUser,
       "to user"},
      {"server: the To user in its compact form",
       true,
       Request("INVITE sip:x@example.com", "t: sip:carol@example.com;tag=7\r\nCall-ID: new\r\n"),
       {{"127.0.0.4", 5062, "carol", 2}},
       0,
       three,
       2,
       RouteRule::ToUser,
       "to user"},
      {"server: the request-URI's user last",
       true,
       Request("INVITE sip:dave@example.com", "To: <sip:erin@example.com>\r\nCall-ID: new\r\n"),
       {{"127.0.0.5", 5062, "dave", 1}},
       0,
       three,
       1,
       RouteRule::RequestUriUser,
       "request-URI user"},
      {"server: an answer goes by its Call-ID only",
       true,
       Answer("To: <sip:carol@example.com>\r\nCall-ID: new\r\n"),
       {{"127.0.0.4", 5062, "carol", 1}},
       0,
       three,
       -1,
       RouteRule::None,
       ""},
      {"server: nothing known, never hashed",
       true,
       Request("INVITE sip:frank@127.0.0.8", "To: <sip:frank@h>\r\n" + from + "Call-ID: new\r\n"),
       {},
       2,
       three,
       -1,
       RouteRule::None,
       ""},

      // --- a client's datagram ---
      {"client: its Call-ID's router, wherever the key hashes",
       false,
       Request("BYE sip:x@example.com", from + cid),
       {{"c-held", 0, "", 2}},
       2,
       three,
       2,
       RouteRule::CallId,
       "c-held"},
      {"client: Call-ID of a router no longer listed: hashed",
       false,
       Request("BYE sip:x@example.com", from + cid),
       {{"c-held", 0, "", kGone}},
       0,
       three,
       kByHash,
       RouteRule::Hash,
       kClientIp},
      {"client: its qen-node is not honoured",
       false,
       Request("INVITE sip:x@example.com", "qen-node: 2\r\n" + from + "Call-ID: new\r\n"),
       {},
       2,
       three,
       kByHash,
       RouteRule::Hash,
       "alice"},
      {"client: the client directory does not route a client",
       false,
       Request("INVITE sip:bob@127.0.0.3:5064", "To: <sip:bob@h>\r\n" + from + "Call-ID: new\r\n"),
       {{"127.0.0.3", 5064, "bob", 2}, {"127.0.0.9", 5062, "alice", 2}},
       0,
       three,
       kByHash,
       RouteRule::Hash,
       kClientIp},
      {"client: nodehash 0 hashes the source IP",
       false,
       Request("INVITE sip:x@example.com", from + "Call-ID: new\r\n"),
       {},
       0,
       three,
       kByHash,
       RouteRule::Hash,
       kClientIp},
      {"client: nodehash 1 hashes ip:port",
       false,
       Request("INVITE sip:x@example.com", from + "Call-ID: new\r\n"),
       {},
       1,
       three,
       kByHash,
       RouteRule::Hash,
       "127.0.0.2:5062"},
      {"client: nodehash 2 hashes the From user",
       false,
       Request("INVITE sip:x@example.com", from + "Call-ID: new\r\n"),
       {},
       2,
       three,
       kByHash,
       RouteRule::Hash,
       "alice"},
      {"client: nodehash 2 with the compact From and a password",
       false,
       Request("INVITE sip:x@example.com", "f: <sip:dave:secret@host>\r\nCall-ID: new\r\n"),
       {},
       2,
       {0, 1, 2, 3},
       kByHash,
       RouteRule::Hash,
       "dave"},
      {"client: nodehash 2 without a From hashes an empty key",
       false,
       Request("INVITE sip:x@example.com", "Call-ID: new\r\n"),
       {},
       2,
       three,
       kByHash,
       RouteRule::Hash,
       ""},
      {"client: nodehash 3 hashes user:ip:port",
       false,
       Request("INVITE sip:x@example.com", from + "Call-ID: new\r\n"),
       {},
       3,
       two,
       kByHash,
       RouteRule::Hash,
       "alice:127.0.0.2:5062"},
      {"client: another nodehash hashes the source IP",
       false,
       Request("INVITE sip:x@example.com", from + "Call-ID: new\r\n"),
       {},
       4,
       three,
       kByHash,
       RouteRule::Hash,
       kClientIp},
      {"client: no Call-ID at all",
       false,
       Request("INVITE sip:x@example.com", from),
       {},
       1,
       two,
       kByHash,
       RouteRule::Hash,
       "127.0.0.2:5062"},
  };

  for (const Row& row : rows) {
    // All rows share one test body, so this labels each failure with its row's name.
    SCOPED_TRACE(row.name);
    // Without this, entries from an earlier row could answer this row's lookup and pick a router
    // the row does not expect.
    Forget();
    Fill(row.directory);
    TTListEx list;
    // kEmpty adds a null slot so later positions keep their index. A qen-node that names that slot
    // then falls through to the Call-ID, as the "empty slot" row expects.
    for (int position : row.list) list.Add(position == kEmpty ? nullptr : kRouter[position]);
    // Null slots count too: {0, kEmpty, 2} gives 3.
    const int count = list.Count();
    // The client path leaves its hash key here, and the kByHash branch reads it back.
    DatagramSink::Scratch scratch;
    const DatagramChoice choice =
        row.fromServer ? RouterForServerDatagram(row.text, list, count, scratch)
                       : RouterForClientDatagram(row.text, StringEx(kClientIp), kClientPort,
                                                 row.nodehash, list, count, scratch);

    EXPECT_STREQ(RuleName(choice.rule), RuleName(row.rule));
    Router* expected = nullptr;
    if (row.router == kByHash) {
      const uint32_t hash = XXH32(row.why.data(), row.why.size(), 0);
      EXPECT_EQ(std::string(scratch.key.View()), row.why);
      EXPECT_EQ(choice.hash, hash);
      // The index goes through the same list, so a null slot the hash lands on would be expected
      // as null.
      expected = list.ItemAs<Router>(static_cast<int>(hash % static_cast<uint32_t>(count)));
    } else if (row.router >= 0) {
      expected = kRouter[row.router];
    }
    EXPECT_EQ(choice.router, expected);
    // Only the rule that decided may leave evidence. CallId rows carry the Call-ID, the three
    // directory rules carry their `by` text, and None, Node and Hash must leave both empty.
    switch (row.rule) {
      case RouteRule::CallId:
        EXPECT_EQ(std::string(choice.callId), row.why);
        break;
      case RouteRule::RequestUri:
      case RouteRule::ToUser:
      case RouteRule::RequestUriUser:
        // An ASSERT failure returns from the whole test body, so the remaining rows are not
        // checked in that run.
        ASSERT_NE(choice.by, nullptr);
        EXPECT_STREQ(choice.by, row.why.c_str());
        break;
      default:
        EXPECT_TRUE(choice.callId.empty());
        EXPECT_EQ(choice.by, nullptr);
        break;
    }
    // Only server rows check node. Client rows ignore qen-node, as the "not honoured" row shows,
    // and keep the default.
    if (row.fromServer) {
      EXPECT_EQ(choice.node, row.node);
    }
  }
}

}  // namespace
