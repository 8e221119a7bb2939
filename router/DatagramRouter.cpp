#include "router/DatagramRouter.h"

#include <xxhash.h>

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

// The router among the listed ones that holds the dialog of the datagram's Call-ID.
DatagramChoice RouterOfCallId(std::string_view text, TTListEx& routers, int count) {
  DatagramChoice choice;
  // Read in place: most client datagrams begin a dialog that no router holds yet.
  const std::string_view callId = siphead::Value(text, siphead::kCallId);
  if (callId.empty()) return choice;
  choice.router = Listed(Calls().Find(callId), routers, count);
  if (choice.router != nullptr) {
    choice.rule = RouteRule::CallId;
    choice.callId = callId;
  }
  return choice;
}

// The Call-ID's router, else, for a request, the router of the client it names.
DatagramChoice RouterOfDirectories(std::string_view text, TTListEx& routers, int count) {
  DatagramChoice choice = RouterOfCallId(text, routers, count);
  // Answers belong to requests, which the Call-ID or the Via route.
  if (choice.router != nullptr || text.substr(0, 8) == "SIP/2.0 ") return choice;
  sipuri::Uri uri;
  const bool haveUri = sipuri::Parse(siphead::RequestUri(text), &uri);
  const Router* held = nullptr;
  if (haveUri &&
      Clients().FindAddress(uri.host, uri.port > 0 ? uri.port : sipuri::kDefaultPort, &held)) {
    if ((choice.router = Listed(held, routers, count)) != nullptr) {
      choice.rule = RouteRule::RequestUri;
      choice.by = "request-URI";
      return choice;
    }
  }
  const std::string_view toUser = siphead::UserOf(siphead::Value(text, siphead::kTo));
  if ((choice.router = Listed(Clients().FindUser(toUser), routers, count)) != nullptr) {
    choice.rule = RouteRule::ToUser;
    choice.by = "to user";
    return choice;
  }
  if (haveUri &&
      (choice.router = Listed(Clients().FindUser(uri.user), routers, count)) != nullptr) {
    choice.rule = RouteRule::RequestUriUser;
    choice.by = "request-URI user";
  }
  return choice;
}

// The key a client's datagram is hashed by (nodehash), in scratch.key.
void BuildNodeKey(std::string_view text, const StringEx& ip, int port, int mode,
                  DatagramSink::Scratch& scratch) {
  StringEx& key = scratch.key;
  if (mode == 2 || mode == 3) {
    StringEx& user = scratch.fromUser;
    user = siphead::UserOf(siphead::Value(text, siphead::kFrom));
    key = user;
    if (mode == 3) {
      key += ":";
      key += ip;
      key += ":";
      key += IntToStringEx(port);
    }
  } else if (mode == 1) {
    key = ip;
    key += ":";
    key += IntToStringEx(port);
  } else {
    key = ip;
  }
}

}  // namespace

DatagramChoice RouterForServerDatagram(std::string_view text, TTListEx& routers, int count,
                                       DatagramSink::Scratch& scratch) {
  // A server's answer names its router; only a configured server is trusted with that.
  scratch.nodeValue = siphead::Value(text, siphead::kQenNode);
  const int k = scratch.nodeValue.IsEmpty() ? -1 : scratch.nodeValue.ToInt(0) - 1;
  if (k >= 0 && k < count) {
    if (Router* router = routers.ItemAs<Router>(k)) {
      DatagramChoice choice;
      choice.router = router;
      choice.rule = RouteRule::Node;
      choice.node = k;
      return choice;
    }
  }
  // No usable qen-node (a standard server echoes none): the router that holds the dialog of
  // the Call-ID, else the one that holds the client the request names.
  DatagramChoice choice = RouterOfDirectories(text, routers, count);
  choice.node = k;
  return choice;
}

DatagramChoice RouterForClientDatagram(std::string_view text, const StringEx& ip, int port,
                                       int nodehash, TTListEx& routers, int count,
                                       DatagramSink::Scratch& scratch) {
  // A client's answer or in-dialog request goes to the router that holds the record of its
  // Call-ID, wherever its key hashes: a dialog that a server started (or that passes the
  // balancer twice) has its record on the router that the server's request reached.
  DatagramChoice choice = RouterOfCallId(text, routers, count);
  if (choice.router != nullptr) return choice;
  // A new dialog: its key spreads the dialogs over the routers.
  BuildNodeKey(text, ip, port, nodehash, scratch);
  choice.rule = RouteRule::Hash;
  choice.hash = XXH32(scratch.key.c_str(), static_cast<size_t>(scratch.key.Length()), 0);
  choice.router =
      routers.ItemAs<Router>(static_cast<int>(choice.hash % static_cast<uint32_t>(count)));
  return choice;
}
