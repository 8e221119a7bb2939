#include "router/DatagramRouter.h"

#include "foundation/TTListEx.h"
#include "router/CallDirectory.h"
#include "router/ClientDirectory.h"
#include "router/Router.h"
#include "router/SipHead.h"
#include "router/SipUri.h"

namespace {

// `held` when it is one of the listed routers (only a router of the running list is handed a
// datagram), else null.
Router* Listed(const Router* held, TTListEx& routers, int count) {
  if (held == nullptr) return nullptr;
  for (int i = 0; i < count; ++i) {
    Router* r = routers.ItemAs<Router>(i);
    if (r == held) return r;
  }
  return nullptr;
}

}  // namespace

DirectoryHit RouterOfCallId(std::string_view text, TTListEx& routers, int count) {
  DirectoryHit hit;
  // Read in place: most client datagrams begin a dialog that no router holds yet.
  const std::string_view callId = siphead::Value(text, siphead::kCallId);
  if (callId.empty()) return hit;
  hit.router = Listed(Calls().Find(callId), routers, count);
  if (hit.router != nullptr) hit.callId = callId;
  return hit;
}

DirectoryHit RouterForServerDatagram(std::string_view text, TTListEx& routers, int count) {
  DirectoryHit hit = RouterOfCallId(text, routers, count);
  // Answers belong to requests, which the Call-ID or the Via route.
  if (hit.router != nullptr || text.substr(0, 8) == "SIP/2.0 ") return hit;
  sipuri::Uri uri;
  const bool haveUri = sipuri::Parse(siphead::RequestUri(text), &uri);
  const Router* held = nullptr;
  if (haveUri &&
      Clients().FindAddress(uri.host, uri.port > 0 ? uri.port : sipuri::kDefaultPort, &held)) {
    if ((hit.router = Listed(held, routers, count)) != nullptr) {
      hit.by = "request-URI";
      return hit;
    }
  }
  const std::string_view toUser = siphead::UserOf(siphead::Value(text, siphead::kTo));
  if ((hit.router = Listed(Clients().FindUser(toUser), routers, count)) != nullptr) {
    hit.by = "to user";
    return hit;
  }
  if (haveUri && (hit.router = Listed(Clients().FindUser(uri.user), routers, count)) != nullptr) {
    hit.by = "request-URI user";
  }
  return hit;
}
