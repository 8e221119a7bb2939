#include "router/SipHead.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

// The first value of Via line l of `message` that is not empty (empty values, an empty line or
// ",,", name no hop) and its position in the message; false when the line has none.
bool FirstViaValue(std::string_view message, const Line& l, std::string_view* value, size_t* at) {
  bool found = false;
  ForEachValue(l.value, [&](std::string_view v, size_t offset) {
    if (v.empty()) return true;
    found = true;
    if (value != nullptr) *value = v;
    if (at != nullptr) *at = static_cast<size_t>(l.value.data() - message.data()) + offset;
    return false;
  });
  return found;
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
  next_ = at;
}

namespace {

// The Field of a header name, any case, in its full or compact form.
Field FieldOf(std::string_view name) {
  auto is = [&](const Name& n) { return EqualsI(name, n.full); };
  switch (name.size()) {
    case 1:
      switch (static_cast<char>(name[0] | 0x20)) {
        case 'v': return Field::Via;
        case 'i': return Field::CallId;
        case 't': return Field::To;
        case 'f': return Field::From;
        case 'm': return Field::Contact;
        case 'l': return Field::ContentLength;
        default: return Field::Other;
      }
    case 2: return is(kTo) ? Field::To : Field::Other;
    case 3: return is(kVia) ? Field::Via : Field::Other;
    case 4: return is(kFrom) ? Field::From : is(kCSeq) ? Field::CSeq : Field::Other;
    case 5: return is(kRoute) ? Field::Route : is(kXMsl) ? Field::XMsl : Field::Other;
    case 6: return is(kServer) ? Field::Server : Field::Other;
    case 7:
      return is(kCallId)    ? Field::CallId
             : is(kContact) ? Field::Contact
             : is(kQenDst)  ? Field::QenDst
                            : Field::Other;
    case 8: return is(kQenNode) ? Field::QenNode : Field::Other;
    case 10: return is(kUserAgent) ? Field::UserAgent : Field::Other;
    case 12:
      return is(kRecordRoute) ? Field::RecordRoute
             : is(kMaxForwards) ? Field::MaxForwards
                                : Field::Other;
    case 14: return is(kContentLength) ? Field::ContentLength : Field::Other;
    default: return Field::Other;
  }
}

}  // namespace

bool Head::MakeEntry(std::string_view message, const Line& line, Entry* e) {
  if (line.name.size() > UINT16_MAX) return false;
  e->start = static_cast<uint32_t>(line.start);
  e->end = static_cast<uint32_t>(line.end);
  e->nameAt = static_cast<uint32_t>(line.name.data() - message.data());
  e->nameSize = static_cast<uint16_t>(line.name.size());
  e->valueAt = static_cast<uint32_t>(line.value.data() - message.data());
  e->valueSize = static_cast<uint32_t>(line.value.size());
  e->field = FieldOf(line.name);
  return true;
}

void Head::Build(std::string_view message) {
  text_ = message;
  expected_ = message.size();
  built_ = true;
  indexed_ = false;
  dirty_ = false;
  followed_ = false;
  count_ = 0;
  const size_t startLineEnd = FindCrlf(message, 0);
  first_ = startLineEnd == std::string_view::npos ? message.size() : startLineEnd + 2;
  if (message.size() >= UINT32_MAX) return;
  Lines::Iter it(message, first_);
  for (; it.Live(); ++it) {
    if (count_ == kMaxLines || !MakeEntry(message, *it, &lines_[count_])) return;
    ++count_;
  }
  end_ = std::min(it.Next(), message.size());
  ended_ = end_ < message.size();
  IndexFirsts();
  indexed_ = true;
}

void Head::IndexFirsts() {
  std::memset(firstValue_, kNone, sizeof firstValue_);
  std::memset(firstAny_, kNone, sizeof firstAny_);
  for (size_t i = 0; i < count_; ++i) {
    const size_t f = static_cast<size_t>(lines_[i].field);
    if (firstAny_[f] == kNone) firstAny_[f] = static_cast<uint8_t>(i);
    if (firstValue_[f] == kNone && lines_[i].valueSize != 0) firstValue_[f] = static_cast<uint8_t>(i);
  }
}

void Head::Spliced(size_t from, size_t to, size_t size) {
  if (!built_) return;
  followed_ = true;
  // In the body: the head stays as it is.
  const long delta = static_cast<long>(size) - static_cast<long>(to - from);
  if (ended_ && from >= end_ + 2 && to <= expected_) {
    expected_ = static_cast<size_t>(static_cast<long>(expected_) + delta);
    return;
  }
  // The start line, the empty line that ends the head (or the end of a head without one), and
  // every head of more lines than the index holds are read again whole.
  if (!indexed_ || from < first_ || to >= end_ || from > to) {
    built_ = false;
    return;
  }
  // The lines whose bytes, or the line break after them, the range meets (a range that starts
  // where a line starts meets that line only). They are read again at Settle, with the lines
  // touched before and every line between: one run of entries [lo, hi), bytes [byteFrom,
  // byteTo) as the text stands before this splice.
  size_t lo = count_;
  size_t hi = 0;
  size_t byteFrom = SIZE_MAX;
  size_t byteTo = 0;
  if (dirty_) {
    lo = dirtyLo_;
    hi = dirtyHi_;
    byteFrom = dirtyFrom_;
    byteTo = dirtyTo_;
  }
  bool met = dirty_ && dirtyFrom_ <= to && from < dirtyTo_;
  for (size_t i = 0; i < count_; ++i) {
    if (dirty_ && i >= dirtyLo_ && i < dirtyHi_) continue;
    const size_t start = lines_[i].start;
    const size_t next = lines_[i].end + 2;
    if (start > to || from >= next) continue;
    met = true;
    lo = std::min(lo, i);
    hi = std::max(hi, i + 1);
    byteFrom = std::min(byteFrom, start);
    byteTo = std::max(byteTo, next);
  }
  // A range in a line without a colon, or reaching past the lines it meets: read it all again.
  if (!met || byteFrom > from || byteTo < to) {
    built_ = false;
    return;
  }
  // The lines after the run move with the range.
  auto moved = [delta](size_t at) { return static_cast<size_t>(static_cast<long>(at) + delta); };
  for (size_t i = hi; i < count_; ++i) {
    Entry& e = lines_[i];
    e.start = static_cast<uint32_t>(moved(e.start));
    e.end = static_cast<uint32_t>(moved(e.end));
    e.nameAt = static_cast<uint32_t>(moved(e.nameAt));
    e.valueAt = static_cast<uint32_t>(moved(e.valueAt));
  }
  end_ = moved(end_);
  expected_ = moved(expected_);
  dirty_ = true;
  dirtyLo_ = lo;
  dirtyHi_ = hi;
  dirtyFrom_ = byteFrom;
  dirtyTo_ = moved(byteTo);
}

void Head::Settle(std::string_view message) {
  if (!built_) return;
  if (message.size() != expected_) {
    built_ = false;
    return;
  }
  text_ = message;
  if (dirty_) {
    dirty_ = false;
    if (!Reread(dirtyLo_, dirtyHi_ - dirtyLo_, dirtyFrom_, dirtyTo_)) {
      built_ = false;
      return;
    }
    IndexFirsts();
  }
}

bool Head::Reread(size_t at, size_t replaced, size_t from, size_t to) {
  // A blank at the start would fold the run into the line before it.
  if (from < text_.size() && (text_[from] == ' ' || text_[from] == '\t')) return false;
  Entry fresh[kMaxLines];
  size_t k = 0;
  size_t next = from;  // where the line after the last one read starts
  for (Lines::Iter it(text_, from); it.Live() && it->start < to; ++it) {
    if (k == kMaxLines || !MakeEntry(text_, *it, &fresh[k])) return false;
    ++k;
    next = it.Next();
  }
  // The lines read must end where the run ends: not before it (an empty line or a line
  // without a colon came in), not behind it.
  if (next != to || count_ - replaced + k > kMaxLines) return false;
  std::memmove(&lines_[at + k], &lines_[at + replaced], (count_ - at - replaced) * sizeof(Entry));
  std::memcpy(&lines_[at], fresh, k * sizeof(Entry));
  count_ = count_ - replaced + k;
  return true;
}

void Head::Check() {
#ifdef QEN_HEAD_CHECK
  // Against the line reader every search uses (the fields of the names as a fresh reading
  // gives them; SipHeadTest holds those against every name's search). Only an index that
  // followed an edit since it was last held.
  if (!built_ || !followed_) return;
  followed_ = false;
  // An index that gave up answers from the text itself: nothing to hold.
  if (!indexed_) return;
  bool same = true;
  size_t i = 0;
  for (const Line& line : Lines(text_)) {
    const Field field = FieldOf(line.name);
    const Line mine = i < count_ ? LineAt(i) : Line();
    same = same && i < count_ && mine.start == line.start && mine.end == line.end &&
           mine.name.data() == line.name.data() && mine.name.size() == line.name.size() &&
           mine.value.data() == line.value.data() && mine.value.size() == line.value.size() &&
           lines_[i].field == field;
    ++i;
  }
  const size_t headEnd = HeadEnd(text_);
  const size_t end = headEnd == text_.size() ? text_.size() : headEnd + 2;
  same = same && i == count_ && end_ == end && ended_ == (end < text_.size());
  if (!same) {
    std::fprintf(stderr, "head index differs from the head it reads:\n%.*s\n",
                 static_cast<int>(text_.size()), text_.data());
    std::abort();
  }
#endif
}

bool Head::TopVia(std::string_view* value, size_t* at, Line* line) const {
  if (!indexed_) return siphead::TopVia(text_, value, at, line);
  bool found = false;
  ForEachLine(kVia, [&](const Line& l) {
    found = FirstViaValue(text_, l, value, at);
    if (found && line != nullptr) *line = l;
    return !found;
  });
  return found;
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
    if (FirstViaValue(message, l, value, at)) {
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
