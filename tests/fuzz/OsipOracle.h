// An independent reading of SIP messages for the fuzz targets: libosip2's parser (Debian
// libosip2-dev), linked into the fuzz targets only, never into the programs. What the router
// reads and writes is checked against it, not against a model of the router's own reading.
//
// libosip2 takes a bare CR or LF for a line end and reads messages only up to a zero byte;
// callers compare only heads that hold neither. Fuzz targets only; one thread.
#pragma once

#include <osipparser2/osip_parser.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace oracle {

struct Param {
  std::string name;   // lower case
  std::optional<std::string> value;
};

struct Via {
  std::string version;
  std::string transport;
  std::string host;
  std::optional<std::string> port;
  std::vector<Param> params;
  // The value of the first parameter named `name` (lower case).
  const Param* Find(std::string_view name) const {
    for (const Param& p : params) {
      if (p.name == name) return &p;
    }
    return nullptr;
  }
};

struct Message {
  bool request = false;
  std::optional<std::string> callId;  // number, "@host" behind it when it has one
  std::vector<Via> vias;
  bool hasTo = false;
  std::optional<std::string> toTag;  // a tag with a value
  // The request-URI, when libosip2 read it as a sip or sips URI.
  bool sipUri = false;
  std::string uriHost;
  std::optional<std::string> uriPort;
  // Headers libosip2 does not know: name (lower case) and value.
  std::vector<std::pair<std::string, std::string>> others;
};

inline std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

inline std::string Text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

inline std::vector<Param> Params(const osip_list_t* list) {
  std::vector<Param> out;
  for (int i = 0; i < osip_list_size(list); ++i) {
    const auto* p = static_cast<const osip_generic_param_t*>(osip_list_get(list, i));
    Param param;
    param.name = Lower(Text(p->gname));
    if (p->gvalue != nullptr) param.value = p->gvalue;
    out.push_back(std::move(param));
  }
  return out;
}

// libosip2's reading of a message; nullopt when it does not take the message.
inline std::optional<Message> Read(std::string_view text) {
  static const bool ready = [] {
    parser_init();
    // Its error traces would fill the fuzzer's output (and cost most of its time).
    for (int level = 0; level < END_TRACE_LEVEL; ++level) {
      osip_trace_disable_level(static_cast<osip_trace_level_t>(level));
    }
    return true;
  }();
  (void)ready;
  osip_message_t* sip = nullptr;
  if (osip_message_init(&sip) != 0) return std::nullopt;
  struct Free {
    osip_message_t* m;
    ~Free() { osip_message_free(m); }
  } release{sip};
  if (osip_message_parse(sip, text.data(), text.size()) != 0) return std::nullopt;
  Message m;
  m.request = sip->status_code == 0;
  if (sip->call_id != nullptr && sip->call_id->number != nullptr) {
    m.callId = Text(sip->call_id->number);
    if (sip->call_id->host != nullptr) *m.callId += "@" + Text(sip->call_id->host);
  }
  for (int i = 0; i < osip_list_size(&sip->vias); ++i) {
    const auto* v = static_cast<const osip_via_t*>(osip_list_get(&sip->vias, i));
    Via via;
    via.version = Text(v->version);
    via.transport = Text(v->protocol);
    via.host = Text(v->host);
    if (v->port != nullptr) via.port = v->port;
    via.params = Params(&v->via_params);
    m.vias.push_back(std::move(via));
  }
  if (sip->to != nullptr) {
    m.hasTo = true;
    for (const Param& p : Params(&sip->to->gen_params)) {
      if (p.name == "tag") {
        if (p.value && !p.value->empty()) m.toTag = p.value;
        break;
      }
    }
  }
  if (m.request && sip->req_uri != nullptr && sip->req_uri->host != nullptr) {
    const std::string scheme = Lower(Text(sip->req_uri->scheme));
    m.sipUri = scheme == "sip" || scheme == "sips";
    m.uriHost = Text(sip->req_uri->host);
    if (sip->req_uri->port != nullptr) m.uriPort = sip->req_uri->port;
  }
  for (int i = 0; i < osip_list_size(&sip->headers); ++i) {
    const auto* h = static_cast<const osip_header_t*>(osip_list_get(&sip->headers, i));
    m.others.emplace_back(Lower(Text(h->hname)), Text(h->hvalue));
  }
  return m;
}

}  // namespace oracle
