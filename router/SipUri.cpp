/*
 * Splits a sip: or sips: URI into views of its parts (scheme, userinfo, host, port, parameters,
 * headers) without copying, failing at the first part that breaks its rule. HostPort first unwraps
 * a name-addr when the text does not start with a scheme, then reads the result through Parse and
 * fills in the default port.
 */
#include "router/SipUri.h"

#include "router/SipHead.h"

namespace sipuri {
namespace {

constexpr int kDefaultPort = 5060;

}  // namespace

bool Parse(std::string_view text, Uri* out) {
  text = siphead::Trim(text);
  Uri uri;
  // The scheme match ignores case, so "SIP:alice@host" is read as well.
  if (text.size() >= 4 && siphead::EqualsI(text.substr(0, 4), "sip:")) {
    text.remove_prefix(4);
  } else if (text.size() >= 5 && siphead::EqualsI(text.substr(0, 5), "sips:")) {
    uri.secure = true;
    text.remove_prefix(5);
  } else {
    return false;
  }
  // The userinfo ends at the '@' before the host: no other part of a SIP URI holds one, and a
  // text with two names no host for sure.
  if (const size_t at = text.find('@'); at != std::string_view::npos) {
    // A second '@' fails the URI: "sip:a@b@c" gives false.
    if (text.find('@', at + 1) != std::string_view::npos) return false;
    const std::string_view userinfo = text.substr(0, at);
    const size_t colon = userinfo.find(':');
    // With no ':' the colon is npos, so the user takes the whole userinfo and the password stays
    // empty.
    uri.user = userinfo.substr(0, colon);
    if (colon != std::string_view::npos) uri.password = userinfo.substr(colon + 1);
    text.remove_prefix(at + 1);
  }
  size_t hostEnd;
  if (!text.empty() && text.front() == '[') {
    hostEnd = text.find(']');
    if (hostEnd == std::string_view::npos) return false;
    // The end moves past ']', so "[::1]:5070" keeps the host "[::1]" with its brackets.
    ++hostEnd;
  } else {
    hostEnd = text.find_first_of(":;? \t\r\n");
    if (hostEnd == std::string_view::npos) hostEnd = text.size();
  }
  uri.host = text.substr(0, hostEnd);
  if (uri.host.empty()) return false;
  text.remove_prefix(hostEnd);
  if (!text.empty() && text.front() == ':') {
    const size_t end = text.find_first_of(";?");
    // The length is end - 1 because the view starts after the ':': in ":5070;lr" end is 5, which
    // takes the 4 characters "5070".
    uri.port = siphead::PortNumber(text.substr(1, end == std::string_view::npos ? std::string_view::npos
                                                                   : end - 1));
    if (uri.port < 0) return false;
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  // After the host and port, only ';' or '?' may follow; "sip:a b" leaves " b" and fails.
  if (!text.empty() && text.front() != ';' && text.front() != '?') return false;
  const size_t question = text.find('?');
  // The parameters keep their leading ';': ";lr?x=1" gives the params ";lr" and the headers "x=1".
  uri.params = text.substr(0, question);
  if (question != std::string_view::npos) uri.headers = text.substr(question + 1);
  // The result is written only on success; a null out just checks the text.
  if (out != nullptr) *out = uri;
  return true;
}

bool HostPort(std::string_view text, std::string_view* host, int* port) {
  text = siphead::Trim(text);
  const bool bare = (text.size() >= 4 && siphead::EqualsI(text.substr(0, 4), "sip:")) ||
                    (text.size() >= 5 && siphead::EqualsI(text.substr(0, 5), "sips:"));
  if (!bare) {
    std::string_view params;
    // A name-addr or addr-spec gives up its URI here; its parameters are dropped.
    siphead::SplitAddress(text, &text, &params);
  }
  Uri uri;
  if (!Parse(text, &uri)) return false;
  *host = uri.host;
  *port = uri.port > 0 ? uri.port : kDefaultPort;
  return true;
}

}  // namespace sipuri
