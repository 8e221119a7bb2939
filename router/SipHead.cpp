#include "router/SipHead.h"

#include <cstring>

namespace siphead {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool StartsWithI(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsI(text.substr(0, prefix.size()), prefix);
}

// Skips blanks (and line folds) from p on.
size_t SkipSpace(std::string_view v, size_t p) {
  while (p < v.size() && IsSpace(v[p])) ++p;
  return p;
}

// A token: up to white space or one of the stop bytes.
size_t TokenEnd(std::string_view v, size_t p, std::string_view stops) {
  for (; p < v.size(); ++p) {
    const char c = v[p];
    if (IsSpace(c)) break;
    bool stop = false;
    for (const char s : stops) stop = stop || c == s;
    if (stop) break;
  }
  return p;
}

// The end of a quoted string that starts at `open` (its '"'): the byte after the closing
// quote, or the text's end when it is not closed.
size_t QuotedEnd(std::string_view v, size_t open) {
  size_t p = open + 1;
  while (p < v.size() && v[p] != '"') p += v[p] == '\\' ? 2 : 1;
  return p < v.size() ? p + 1 : v.size();
}

// Whether a name that begins with c may be one of n's.
bool MayBeNamed(char c, Name n) {
  if (n.full.empty()) return true;  // the empty name: no first byte to test
  const std::string_view first(&c, 1);
  return EqualsI(first, n.full.substr(0, 1)) ||
         (!n.compact.empty() && EqualsI(first, n.compact.substr(0, 1)));
}

// The first CRLF at or after `from` (as find("\r\n", from), one memchr per CR).
size_t FindCrlf(std::string_view m, size_t from) {
  const char* const text = m.data();
  const size_t n = m.size();
  while (from + 1 < n) {
    const void* cr = std::memchr(text + from, '\r', n - from - 1);
    if (cr == nullptr) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(cr) - text);
    if (text[at + 1] == '\n') return at;
    from = at + 1;
  }
  return std::string_view::npos;
}

}  // namespace

int PortNumber(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return -1;
  int port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return -1;
    port = port * 10 + (c - '0');
  }
  return port >= 1 && port <= 65535 ? port : -1;
}

size_t HeadEnd(std::string_view message) {
  // As find("\r\n\r\n"): from CRLF to CRLF, one memchr each.
  const size_t n = message.size();
  for (size_t at = FindCrlf(message, 0); at != std::string_view::npos && at + 3 < n;
       at = FindCrlf(message, at + 2)) {
    if (message[at + 2] == '\r' && message[at + 3] == '\n') return at;
  }
  return n;
}

bool HasBareLineBreak(std::string_view message) {
  // One pass from LF to LF: the head ends at the first CRLF that another CRLF follows.
  const char* const text = message.data();
  const size_t n = message.size();
  size_t p = 0;
  while (p < n) {
    const void* lf = std::memchr(text + p, '\n', n - p);
    const size_t lfAt = lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - text) : n;
    const void* cr = std::memchr(text + p, '\r', lfAt - p);
    // An LF without a CR right before it, a CR without an LF right after it.
    if (lf == nullptr) return cr != nullptr;
    if (cr == nullptr || static_cast<const char*>(cr) != text + lfAt - 1) return true;
    if (lfAt + 2 < n && text[lfAt + 1] == '\r' && text[lfAt + 2] == '\n') return false;
    p = lfAt + 1;
  }
  return false;
}

// The head ends at the first empty line, so the lines are read up to there without looking
// for the head's end first: a search that finds its line early reads no further.
Lines::Lines(std::string_view message) : message_(message) {
  const size_t startLineEnd = FindCrlf(message, 0);
  first_ = startLineEnd == std::string_view::npos ? message.size() : startLineEnd + 2;
}

void Lines::Iter::Seek(size_t at) {
  live_ = false;
  // `at` follows a CRLF: a CRLF there is the empty line that ends the head.
  while (at < m_.size() && !(m_[at] == '\r' && at + 1 < m_.size() && m_[at + 1] == '\n')) {
    // The line runs to the first CRLF that no blank follows (a folded line goes on).
    size_t end = FindCrlf(m_, at);
    while (end != std::string_view::npos && end + 2 < m_.size() && IsBlank(m_[end + 2])) {
      end = FindCrlf(m_, end + 2);
    }
    if (end == std::string_view::npos) end = m_.size();
    const size_t start = at;
    at = end + 2;
    // A name that starts at the line's first byte starts with that byte.
    if (named_ && !IsSpace(m_[start]) && !MayBeNamed(m_[start], name_)) continue;
    const std::string_view text = m_.substr(start, end - start);
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    line_.start = start;
    line_.end = end;
    line_.name = Trim(text.substr(0, colon));
    if (named_ && !line_.Is(name_)) continue;
    line_.value = Trim(text.substr(colon + 1));
    next_ = at;
    live_ = true;
    return;
  }
}

bool Find(std::string_view message, Name n, Line* out) {
  for (const Line& line : Lines(message, n)) {
    if (!line.value.empty()) {
      if (out != nullptr) *out = line;
      return true;
    }
  }
  return false;
}

std::string_view Value(std::string_view message, Name n) {
  Line line;
  return Find(message, n, &line) ? line.value : std::string_view();
}

bool Has(std::string_view message, Name n) {
  const Lines lines(message, n);
  return lines.begin() != lines.end();
}

bool ParamValue(std::string_view params, std::string_view name, std::string_view* value) {
  bool found = false;
  ForEachParam(params, [&](const Param& p) {
    if (!EqualsI(p.name, name)) return true;
    found = true;
    if (value != nullptr) *value = p.value;
    return false;
  });
  return found;
}

bool ParseVia(std::string_view value, Via* out) {
  const std::string_view v = value;
  size_t p = SkipSpace(v, 0);
  // sent-protocol: name SLASH version SLASH transport, blanks allowed around the slashes.
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      p = SkipSpace(v, p);
      if (p >= v.size() || v[p] != '/') return false;
      p = SkipSpace(v, p + 1);
    }
    const size_t end = TokenEnd(v, p, "/;:,");
    if (end == p) return false;
    parts[i] = v.substr(p, end - p);
    p = end;
  }
  // LWS, then sent-by: host [ ':' port ].
  if (p >= v.size() || !IsSpace(v[p])) return false;
  p = SkipSpace(v, p);
  size_t hostEnd;
  if (p < v.size() && v[p] == '[') {
    hostEnd = v.find(']', p);
    if (hostEnd == std::string_view::npos) return false;
    ++hostEnd;
  } else {
    hostEnd = TokenEnd(v, p, ":;,");
  }
  if (hostEnd == p) return false;
  Via via;
  via.protocol = parts[0];
  via.version = parts[1];
  via.transport = parts[2];
  via.host = v.substr(p, hostEnd - p);
  p = SkipSpace(v, hostEnd);
  if (p < v.size() && v[p] == ':') {
    p = SkipSpace(v, p + 1);
    const size_t end = TokenEnd(v, p, ";,");
    via.port = PortNumber(v.substr(p, end - p));
    if (via.port < 0) return false;
    p = SkipSpace(v, end);
  }
  if (p < v.size() && v[p] != ';' && v[p] != ',') return false;
  via.params = p < v.size() && v[p] == ';' ? v.substr(p) : std::string_view();
  if (out != nullptr) *out = via;
  return true;
}

bool AnswerAddress(std::string_view value, std::string_view* host, int* port) {
  Via via;
  if (!ParseVia(value, &via) || !EqualsI(via.transport, "UDP")) return false;
  *host = via.host;
  *port = via.port > 0 ? via.port : 5060;
  std::string_view param;
  if (ParamValue(via.params, "received", &param) && !param.empty()) *host = param;
  if (ParamValue(via.params, "rport", &param) && !param.empty()) *port = PortNumber(param);
  return !host->empty() && *port > 0;
}

bool TopVia(std::string_view message, std::string_view* value, size_t* at, Line* line) {
  for (const Line& l : Lines(message, kVia)) {
    bool found = false;
    // Empty values (an empty line, ",,") name no hop.
    ForEachValue(l.value, [&](std::string_view v, size_t offset) {
      if (v.empty()) return true;
      found = true;
      if (value != nullptr) *value = v;
      if (at != nullptr) *at = static_cast<size_t>(l.value.data() - message.data()) + offset;
      return false;
    });
    if (found) {
      if (line != nullptr) *line = l;
      return true;
    }
  }
  return false;
}

void SplitAddress(std::string_view value, std::string_view* uri, std::string_view* params) {
  const std::string_view v = value;
  size_t p = SkipSpace(v, 0);
  size_t open = std::string_view::npos;
  if (p < v.size() && v[p] == '"') {
    p = SkipSpace(v, QuotedEnd(v, p));
    if (p < v.size() && v[p] == '<') open = p;
  } else {
    // A display name of tokens and blanks ends at '<'; any other byte makes it an addr-spec.
    for (size_t q = p; q < v.size(); ++q) {
      const char c = v[q];
      if (c == '<') {
        open = q;
        break;
      }
      const bool tokenByte = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') ||
                             std::string_view("-.!%*_+`'~").find(c) != std::string_view::npos ||
                             IsSpace(c);
      if (!tokenByte) break;
    }
  }
  if (open != std::string_view::npos) {
    const size_t close = v.find('>', open);
    const size_t uriEnd = close == std::string_view::npos ? v.size() : close;
    *uri = Trim(v.substr(open + 1, uriEnd - open - 1));
    const std::string_view rest = close == std::string_view::npos ? std::string_view()
                                                                   : v.substr(close + 1);
    const size_t semi = rest.find(';');
    *params = semi == std::string_view::npos ? std::string_view() : rest.substr(semi);
    return;
  }
  const size_t semi = v.find(';', p);
  *uri = Trim(v.substr(p, semi == std::string_view::npos ? std::string_view::npos : semi - p));
  *params = semi == std::string_view::npos ? std::string_view() : v.substr(semi);
}

bool ToTag(std::string_view message, std::string_view* tag) {
  return AddressTag(Value(message, kTo), tag);
}

bool AddressTag(std::string_view address, std::string_view* tag) {
  std::string_view uri;
  std::string_view params;
  SplitAddress(address, &uri, &params);
  std::string_view value;
  if (!ParamValue(params, "tag", &value) || value.empty()) return false;
  if (tag != nullptr) *tag = value;
  return true;
}

std::string_view RequestUri(std::string_view message) {
  const std::string_view line = message.substr(0, FindCrlf(message, 0));
  if (StartsWithI(line, "SIP/")) return {};
  const size_t first = line.find(' ');
  if (first == std::string_view::npos) return {};
  const size_t last = line.rfind(' ');
  if (last <= first + 1 || !StartsWithI(line.substr(last + 1), "SIP/")) return {};
  return Trim(line.substr(first + 1, last - first - 1));
}

std::string_view SpaceSipUser(std::string_view message) {
  const std::string_view head = message.substr(0, HeadEnd(message));
  for (size_t i = 0; i + 5 <= head.size(); ++i) {
    if (head[i] != ' ' || !EqualsI(head.substr(i + 1, 4), "sip:")) continue;
    const size_t at = head.find('@', i + 5);
    if (at == std::string_view::npos) return {};
    return Trim(head.substr(i + 5, at - i - 5));
  }
  return {};
}

std::string_view UserOf(std::string_view value) {
  if (const size_t lt = value.find('<'); lt != std::string_view::npos) {
    value.remove_prefix(lt + 1);
  }
  value = value.substr(0, value.find('>'));
  for (size_t i = 0; i + 4 <= value.size(); ++i) {
    if (EqualsI(value.substr(i, 4), "sip:")) {
      value.remove_prefix(i + 4);
      break;
    }
  }
  value = value.substr(0, value.find('@'));
  return value.substr(0, value.find(':'));
}

}  // namespace siphead
