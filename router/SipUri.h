// SipUri: the one reader of SIP URIs (RFC 3261 25.1) for every routing step and the choice
// of router for a datagram: "sip:" or "sips:" (any case), userinfo up to the '@' before the
// host (a user part may carry ';', '?', '/' and more), host (an IPv6 reference in brackets),
// port, parameters and headers. Internal to router/ (and its tests). Views into the text;
// nothing is allocated. Pure functions, safe on any thread.
#pragma once

#include <string_view>

namespace sipuri {

// The port of a SIP URI that names none (RFC 3261 19.1.2).
constexpr int kDefaultPort = 5060;

struct Uri {
  bool secure = false;      // sips:
  std::string_view user;    // empty when the URI has no userinfo
  std::string_view password;
  std::string_view host;    // an IPv6 reference with its brackets
  int port = 0;             // 0: none given
  std::string_view params;  // from the first ';' after the host on, up to '?'; may be empty
  std::string_view headers;  // after '?'; may be empty
};

// Reads a URI that stands alone (a request-URI, the inside of <...>). False when it is no
// sip/sips URI, holds more than one '@', has no host or a port outside 1..65535.
bool Parse(std::string_view text, Uri* out);

// Host and port of the SIP URI of a bare URI or a name-addr / addr-spec value ("sip:" or
// "sips:" in any case; port 5060 when none is given). False as Parse.
bool HostPort(std::string_view text, std::string_view* host, int* port);

}  // namespace sipuri
