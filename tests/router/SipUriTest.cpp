// The one SIP URI reader: a user part may carry ';' and more, the userinfo ends at the '@'
// before the host; host, port, parameters and headers; name-addr values.
#include "router/SipUri.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The user part keeps ';' and '?' up to the '@' before the host, and a password after ':' is
// dropped. Scheme case does not matter, and IPv6 keeps its brackets. An absent port is 0, and
// params keep their leading ';' and end at '?'.
TEST(SipUriTest, Parts) {
  struct Case {
    const char* text;
    bool ok;
    const char* user;
    const char* host;
    int port;
    const char* params;
  } cases[] = {
      {"sip:+15551234;npdi@10.0.0.5:5070;user=phone", true, "+15551234;npdi", "10.0.0.5", 5070,
       ";user=phone"},
      {"sip:alice@127.0.0.2", true, "alice", "127.0.0.2", 0, ""},
      {"SIP:alice:secret@127.0.0.3:5072;line=1?x=y", true, "alice", "127.0.0.3", 5072, ";line=1"},
      {"sips:bob@host.example", true, "bob", "host.example", 0, ""},
      {"sip:127.0.0.2:5071;transport=udp", true, "", "127.0.0.2", 5071, ";transport=udp"},
      {"sip:a?b/c;d=e@127.0.0.4", true, "a?b/c;d=e", "127.0.0.4", 0, ""},
      {"sip:[::1]:5080", true, "", "[::1]", 5080, ""},
      {"sip:bob@host:99999", false, "", "", 0, ""},
      {"sip:bob@host:0", false, "", "", 0, ""},
      {"sip:bob@host:5x", false, "", "", 0, ""},
      {"sip:bob@", false, "", "", 0, ""},
      {"sip:bob@host junk", false, "", "", 0, ""},
      {"sip:a@6.6.6.6@127.0.0.3:5062", false, "", "", 0, ""},
      {"tel:+4930123", false, "", "", 0, ""},
      {"", false, "", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    sipuri::Uri uri;
    // These inputs fail: a port out of range, port 0, a non-digit port, an empty host, trailing
    // text, a second '@', a tel URI and empty text. Their fields are not checked.
    ASSERT_EQ(sipuri::Parse(c.text, &uri), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(uri.user, c.user);
    EXPECT_EQ(uri.host, c.host);
    EXPECT_EQ(uri.port, c.port);
    EXPECT_EQ(uri.params, c.params);
  }
}

// HostPort accepts a bare URI or a name-addr and gives 5060 when no port is written. A URI inside
// a quoted display name is skipped, and parameters after the '>' are ignored.
TEST(SipUriTest, HostAndPortOfBareUrisAndValues) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"sip:bob@127.0.0.1:5070;transport=udp", true, "127.0.0.1", 5070},
      {"<sip:127.0.0.1;lr>", true, "127.0.0.1", 5060},
      {"\"Bob, B\" <SIPS:bob@host.example:5061>;tag=1", true, "host.example", 5061},
      {"\"<sip:evil@6.6.6.6>\" <sip:bob@127.0.0.2>", true, "127.0.0.2", 5060},
      {"<sip:+15551234;npdi@10.0.0.5:5070;user=phone>", true, "10.0.0.5", 5070},
      {"sip:alice:secret@10.0.0.1", true, "10.0.0.1", 5060},
      {"tel:+4930123", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string_view host;
    int port = 0;
    ASSERT_EQ(sipuri::HostPort(c.text, &host, &port), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
  }
}

}  // namespace
