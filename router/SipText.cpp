#include "router/SipText.h"

#include <xxhash.h>

#include <cstdio>
#include <string>

#include "foundation/Common.h"

namespace siptext {
namespace {

constexpr int kDefaultMaxForwards = 70;

char Lower(char c) { return static_cast<char>(LowerCaseByte(static_cast<unsigned char>(c))); }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool EqualsI(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view v) {
  while (!v.empty() && static_cast<unsigned char>(v.front()) <= ' ') v.remove_prefix(1);
  while (!v.empty() && static_cast<unsigned char>(v.back()) <= ' ') v.remove_suffix(1);
  return v;
}

// One header line of a message head: its name (trimmed) and its value (after the colon).
// `start` and `end` bound the line's bytes (without its CRLF) in the message.
struct HeaderLine {
  std::string_view name;
  std::string_view value;
  size_t start = 0;
  size_t end = 0;
};

// Calls f(line) for each header line of the head (the start line is skipped); f returns false
// to stop.
template <class F>
void ForEachHeader(std::string_view message, F f) {
  size_t headEnd = message.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) headEnd = message.size();
  size_t at = message.find("\r\n");
  while (at != std::string_view::npos && at < headEnd) {
    const size_t start = at + 2;
    size_t end = message.find("\r\n", start);
    if (end == std::string_view::npos || end > headEnd) end = headEnd;
    const std::string_view line = message.substr(start, end - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      HeaderLine h{Trim(line.substr(0, colon)), line.substr(colon + 1), start, end};
      if (!f(h)) return;
    }
    at = end < headEnd ? end : std::string_view::npos;
  }
}

bool IsVia(std::string_view name) { return EqualsI(name, "via") || EqualsI(name, "v"); }

}  // namespace

std::string_view TopViaValue(std::string_view message) {
  std::string_view top;
  ForEachHeader(message, [&](const HeaderLine& h) {
    if (!IsVia(h.name)) return true;
    std::string_view v = h.value;
    const size_t comma = v.find(',');
    if (comma != std::string_view::npos) v = v.substr(0, comma);
    top = Trim(v);
    return false;
  });
  return top;
}

bool HasVia(std::string_view message) {
  bool found = false;
  ForEachHeader(message, [&](const HeaderLine& h) {
    found = IsVia(h.name);
    return !found;
  });
  return found;
}

StringEx DerivedBranchTail(const StringEx& message, const StringEx& callId, const StringEx& ip,
                           int port) {
  StringEx cseq;
  Common::GetHeaderValue(cseq, message, StringEx("\r\ncseq:"));
  std::string key(callId.View());
  key += '|';
  key += std::to_string(cseq.ToInt(0));
  key += '|';
  key += ip.View();
  key += ':';
  key += std::to_string(port);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(XXH64(key.data(), key.size(), 0)));
  return StringEx(hex);
}

bool StepMaxForwards(StringEx& message) {
  const std::string_view text = message.View();
  bool found = false;
  size_t digitsFrom = 0;
  size_t digitsTo = 0;
  ForEachHeader(text, [&](const HeaderLine& h) {
    if (!EqualsI(h.name, "max-forwards")) return true;
    found = true;
    size_t p = static_cast<size_t>(h.value.data() - text.data());
    while (p < h.end && IsBlank(text[p])) ++p;
    digitsFrom = p;
    while (p < h.end && text[p] >= '0' && text[p] <= '9') ++p;
    digitsTo = p;
    return false;
  });

  if (!found) {
    const size_t headEnd = text.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return true;  // no head end: nothing to add to
    message.Insert(StringEx("\r\nMax-Forwards: ") + IntToStringEx(kDefaultMaxForwards),
                   static_cast<int>(headEnd) + 1);
    return true;
  }
  if (digitsTo == digitsFrom) return true;  // not a number: left as it is
  // Values beyond 255 are not meaningful; the digits are read saturated.
  long value = 0;
  for (size_t i = digitsFrom; i < digitsTo && value < 100000; ++i) {
    value = value * 10 + (text[i] - '0');
  }
  if (value == 0) return false;
  const std::string lowered = std::to_string(value - 1);
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, digitsFrom));
  out.append(lowered);
  out.append(text.substr(digitsTo));
  message = std::string_view(out);
  return true;
}

StringEx TooManyHopsReply(const StringEx& request) {
  const std::string_view text = request.View();
  std::string reply = "SIP/2.0 483 Too Many Hops\r\n";
  std::string_view callId;
  ForEachHeader(text, [&](const HeaderLine& h) {
    if (EqualsI(h.name, "call-id") || EqualsI(h.name, "i")) callId = Trim(h.value);
    return true;
  });
  ForEachHeader(text, [&](const HeaderLine& h) {
    const std::string_view name = h.name;
    const bool to = EqualsI(name, "to") || EqualsI(name, "t");
    if (!(IsVia(name) || to || EqualsI(name, "from") || EqualsI(name, "f") ||
          EqualsI(name, "call-id") || EqualsI(name, "i") || EqualsI(name, "cseq"))) {
      return true;
    }
    reply.append(text.substr(h.start, h.end - h.start));
    if (to && StringEx(h.value).PosI(";tag=") == 0) {
      // A final answer carries the answering side's tag.
      char tag[24];
      std::snprintf(tag, sizeof tag, ";tag=qen%08x",
                    static_cast<unsigned>(XXH32(callId.data(), callId.size(), 483)));
      reply += tag;
    }
    reply += "\r\n";
    return true;
  });
  reply += "Content-Length: 0\r\n\r\n";
  return StringEx(std::string_view(reply));
}

}  // namespace siptext
