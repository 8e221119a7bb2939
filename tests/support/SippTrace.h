// Reading SIPp message traces (-trace_msg) in process tests: what a SIPp peer received, in
// order, with the time stamps SIPp writes. Test support only.
#pragma once

#include <time.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "support/TestEnv.h"

namespace qentest {

// The local time as SIPp stamps its trace blocks ("2026-12-13 11:53:59.971068"); such texts
// sort by time.
inline std::string SippNowStamp() {
  const auto now = std::chrono::system_clock::now();
  const time_t secs = std::chrono::system_clock::to_time_t(now);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
      1000000;
  tm local{};
  localtime_r(&secs, &local);
  char text[96];  // room for any int the compiler may assume
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%06lld", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<long long>(micros));
  return text;
}

// One message a SIPp peer received: when, its text and its Call-ID.
struct SippReceived {
  std::string stamp;
  std::string text;
  std::string callId;
  // The first word: a request's method, or "SIP/2.0" for an answer.
  std::string Method() const { return text.substr(0, text.find(' ')); }
};

// The messages a SIPp message trace shows as received, in order.
inline std::vector<SippReceived> SippReceivedMessages(const std::string& path) {
  static const std::string kMark = "----------------------------------------------- ";
  static const std::regex callId(R"(\r?\n(Call-ID|i) *: *([^\r\n]+))", std::regex::icase);
  const std::string log = ReadFile(path);
  std::vector<SippReceived> out;
  for (size_t at = log.find(kMark); at != std::string::npos;) {
    const size_t next = log.find(kMark, at + kMark.size());
    const std::string block =
        log.substr(at + kMark.size(),
                   next == std::string::npos ? std::string::npos : next - at - kMark.size());
    at = next;
    // "<stamp>\nUDP message received [<n>] bytes :\n\n<message>"
    const size_t eol = block.find('\n');
    if (eol == std::string::npos) continue;
    const size_t eol2 = block.find('\n', eol + 1);
    if (block.substr(eol + 1, eol2 - eol - 1).find("message received") == std::string::npos) {
      continue;
    }
    const size_t body = block.find("\n\n", eol + 1);
    if (body == std::string::npos) continue;
    SippReceived r{block.substr(0, eol), block.substr(body + 2), ""};
    std::smatch m;
    if (std::regex_search(r.text, m, callId)) r.callId = m[2].str();
    out.push_back(r);
  }
  return out;
}

}  // namespace qentest
