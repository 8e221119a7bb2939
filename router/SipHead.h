// SipHead: the one reading of a SIP message's head, shared by every routing step and by the
// choice of router for a datagram (DatagramRouter): header lines (names in any case and in their compact
// form, blanks before the colon, folded lines), header values and their parameters, Via
// values, name-addr values and the To tag, the request-URI. Only the head is read: from the
// start line up to the first empty line; nothing in a body is ever taken for a header.
//
// Internal to router/ (and its tests). Views into the message; nothing is allocated.
// Pure functions of their arguments, safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace siphead {

// The header names the routing asks about, each a place in a head's index (Head); Other for
// every other name.
enum class Field : uint8_t {
  Other,
  Via,
  CallId,
  To,
  From,
  Contact,
  CSeq,
  Route,
  RecordRoute,
  MaxForwards,
  ContentLength,
  UserAgent,
  Server,
  QenDst,
  QenNode,
  XMsl,
  Count
};

// A header name and its compact form ("" when it has none), compared in any case; field: its
// place in a head's index.
struct Name {
  std::string_view full;
  std::string_view compact;
  Field field = Field::Other;
};
inline constexpr Name kVia{"via", "v", Field::Via};
inline constexpr Name kCallId{"call-id", "i", Field::CallId};
inline constexpr Name kTo{"to", "t", Field::To};
inline constexpr Name kFrom{"from", "f", Field::From};
inline constexpr Name kContact{"contact", "m", Field::Contact};
inline constexpr Name kCSeq{"cseq", "", Field::CSeq};
inline constexpr Name kRoute{"route", "", Field::Route};
inline constexpr Name kRecordRoute{"record-route", "", Field::RecordRoute};
inline constexpr Name kMaxForwards{"max-forwards", "", Field::MaxForwards};
inline constexpr Name kContentLength{"content-length", "l", Field::ContentLength};
inline constexpr Name kUserAgent{"user-agent", "", Field::UserAgent};
inline constexpr Name kServer{"server", "", Field::Server};
inline constexpr Name kQenDst{"qen-dst", "", Field::QenDst};
inline constexpr Name kQenNode{"qen-node", "", Field::QenNode};
inline constexpr Name kXMsl{"x-msl", "", Field::XMsl};

// White space inside a head: blanks, tabs and the line breaks of folded lines.
inline bool IsSpace(char c) {
  // One compare passes every byte above ' ': most bytes of a head.
  return static_cast<unsigned char>(c) <= ' ' &&
         (c == ' ' || c == '\t' || c == '\r' || c == '\n');
}
// Whether text equals name, ASCII letters in any case.
inline bool EqualsI(std::string_view text, std::string_view name) {
  if (text.size() != name.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char a = text[i];
    const char b = name[i];
    if (a == b) continue;
    // Equal in any case: the same letter, one of them upper case.
    const char lower = static_cast<char>(a | 0x20);
    if (lower != static_cast<char>(b | 0x20) || lower < 'a' || lower > 'z') return false;
  }
  return true;
}
inline std::string_view Trim(std::string_view v) {
  while (!v.empty() && IsSpace(v.front())) v.remove_prefix(1);
  while (!v.empty() && IsSpace(v.back())) v.remove_suffix(1);
  return v;
}
// A port text of 1..5 digits naming 1..65535: its number; -1 for anything else.
int PortNumber(std::string_view digits);

// One header line of the head. [start, end) are its bytes in the message from the name on,
// its folded continuation lines included, without the CRLF that ends it. name: the field name
// without the blanks before the colon; value: what follows the colon, trimmed (line folds
// inside stay as they are).
struct Line {
  size_t start = 0;
  size_t end = 0;
  std::string_view name;
  std::string_view value;
  bool Is(Name n) const {
    return EqualsI(name, n.full) || (!n.compact.empty() && EqualsI(name, n.compact));
  }
};

// Where the head ends: the position of the CRLF CRLF that closes it (the last header line's
// CRLF), or the message's size when it has none.
size_t HeadEnd(std::string_view message);

// Whether the head holds a CR that no LF follows or an LF that no CR precedes.
bool HasBareLineBreak(std::string_view message);

// The header lines of the head, in order; the start line is not one of them, nor a line
// without a colon. Lines(message, n): only the lines named n (a line whose first byte no name
// of n begins with is passed without reading its name and value).
class Lines {
 public:
  class Iter {
   public:
    Iter() = default;
    Iter(std::string_view message, size_t at) : m_(message) { Seek(at); }
    Iter(std::string_view message, size_t at, Name n) : m_(message), name_(n), named_(true) {
      Seek(at);
    }
    const Line& operator*() const { return line_; }
    const Line* operator->() const { return &line_; }
    Iter& operator++() {
      Seek(next_);
      return *this;
    }
    bool operator!=(const Iter& other) const { return live_ != other.live_; }
    bool Live() const { return live_; }
    // Where the line after this one starts; past the last line, where the reading stopped:
    // the empty line that ends the head, or the text's end (or beyond it).
    size_t Next() const { return next_; }

   private:
    void Seek(size_t at);
    std::string_view m_;
    size_t next_ = 0;
    bool live_ = false;
    Line line_;
    Name name_;
    bool named_ = false;
  };
  explicit Lines(std::string_view message);
  Lines(std::string_view message, Name n) : Lines(message) {
    name_ = n;
    named_ = true;
  }
  Iter begin() const { return named_ ? Iter(message_, first_, name_) : Iter(message_, first_); }
  Iter end() const { return Iter(); }

 private:
  std::string_view message_;
  size_t first_ = 0;  // the first line after the start line; the message's size when none
  Name name_;
  bool named_ = false;
};

// The first line named n whose value is not empty; false when there is none.
bool Find(std::string_view message, Name n, Line* out);
// The value of that line; empty when there is none.
std::string_view Value(std::string_view message, Name n);
// Whether any line is named n.
bool Has(std::string_view message, Name n);

// Calls f(value, offset) for each comma-separated value of a header value list, trimmed, with
// its offset in `list`. Commas inside quoted strings and inside <...> do not separate (a Via
// value holds neither; where one does, its value reaches as far as any reader may take it).
// f returns false to stop.
template <class F>
void ForEachValue(std::string_view list, F f);

// Calls f(value) for each value of every line named n, in order: comma-joined values split as
// ForEachValue, empty ones left out. f returns false to stop.
template <class F>
void ForEachHeaderValue(std::string_view message, Name n, F f);

// One parameter (";name" or ";name=value") of a text; the positions are offsets in it.
struct Param {
  std::string_view name;
  std::string_view value;  // a quoted value with its quotes
  bool hasValue = false;
  size_t nameAt = 0;
  size_t valueAt = 0;  // where the value starts (the name's end without one)
  size_t end = 0;      // the param's last byte + 1 (the value's end, or the name's)
};
// Calls f(param) for each parameter of `text`, the parameters of one header value from their
// first ';' on: a name runs up to '=' or the next ';' (names compare in any case), a value from
// '=' to the next ';' (a quoted string that opens it whole), blanks and line folds around ';' and '=' and at
// either end left out. f returns false to stop.
template <class F>
void ForEachParam(std::string_view text, F f);
// The value of the first parameter named `name`, any case; false when absent.
bool ParamValue(std::string_view params, std::string_view name, std::string_view* value);

// A Via value: "SIP/2.0/<transport> <host>[:<port>]" with blanks allowed around the slashes
// and the colon; port 0 when it has none. params: from its first ';' on (may be empty).
struct Via {
  std::string_view protocol;
  std::string_view version;
  std::string_view transport;
  std::string_view host;
  int port = 0;
  std::string_view params;
};
// False when the value has no such form (or a port outside 1..65535).
bool ParseVia(std::string_view value, Via* out);
// The address a Via value names for its answers: its received and rport values when it has
// them, else its sent-by host and port (5060 without one). False for a value that names none
// (not UDP, no host, a port outside 1..65535).
bool AnswerAddress(std::string_view via, std::string_view* host, int* port);
// The top Via value (the first value that is not empty of the Via lines in order) and its
// position in the message; false when the head has none.
bool TopVia(std::string_view message, std::string_view* value, size_t* at = nullptr,
            Line* line = nullptr);

// A name-addr or addr-spec value (To, From, Contact, Route, Record-Route): the URI (inside
// <...>, or up to the first ';' of an addr-spec) and its header parameters (from their first
// ';' on; empty when none). A quoted display name is skipped whole.
void SplitAddress(std::string_view value, std::string_view* uri, std::string_view* params);

// The tag of a name-addr value (its "tag" header parameter, any case); false when it has none
// or an empty one. A tag inside the display name or the URI is none.
bool AddressTag(std::string_view value, std::string_view* tag = nullptr);
// The To header's tag (AddressTag of the To value).
bool ToTag(std::string_view message, std::string_view* tag = nullptr);

// The request-URI of a request's start line ("<method> <uri> SIP/2.0"); empty for a response
// or a start line of another shape.
std::string_view RequestUri(std::string_view message);

// The text between the first " sip:" (any case) of the head and the next '@' of the head,
// trimmed; empty when either is missing: the user of the first URI that follows a blank (the
// request-URI's, in a request).
std::string_view SpaceSipUser(std::string_view message);

// The user of a To or From value, as the user records key it: after the first '<', before
// '>', after "sip:" (any case), before '@', before ':' (each step only where its mark
// occurs).
std::string_view UserOf(std::string_view value);

// The head of one message read once: its header lines in order, each with the Field of its
// name. Its questions answer as the functions of the same name above do on the text it was
// built from. A head of more than kMaxLines lines is not indexed: its questions, and those
// about a name of Field::Other, read the text.
//
// It follows the edits of its text without reading the head again: Spliced for each byte range
// an edit replaces, then Settle with the text they made, which reads again only the lines the
// edits touched. An edit of another kind, or one it cannot follow, leaves it unbuilt (Reads
// false) until the next Build.
class Head {
 public:
  static constexpr size_t kMaxLines = 64;

  Head() = default;
  // A copy reads nothing: its views would point into the other's text.
  Head(const Head&) {}
  Head& operator=(const Head&) {
    built_ = false;
    return *this;
  }

  void Build(std::string_view message);
  // Whether it reads `message` as it stands: built from these bytes at this place, every edit
  // since followed.
  bool Reads(std::string_view message) const {
    return built_ && !dirty_ && message.data() == text_.data() && message.size() == text_.size();
  }
  void Drop() { built_ = false; }

  // The bytes [from, to) of the text as the edits before left it were replaced by `size` bytes.
  void Spliced(size_t from, size_t to, size_t size);
  // The edits are done; `message` is the text they made.
  void Settle(std::string_view message);
  // With QEN_HEAD_CHECK (test builds): stops the process when an index that followed an edit
  // since the last call differs from a fresh reading of its text. Nothing otherwise. Called
  // after every edit step that it followed (Settle), so that no step's reading goes unheld.
  void Check();

  // Where the head ends, as HeadEnd of the text.
  size_t End() const {
    if (!indexed_) return HeadEnd(text_);
    return ended_ ? end_ - 2 : text_.size();
  }
  bool Find(Name n, Line* out) const {
    if (!indexed_ || n.field == Field::Other) return siphead::Find(text_, n, out);
    const uint8_t i = firstValue_[static_cast<size_t>(n.field)];
    if (i == kNone) return false;
    if (out != nullptr) *out = LineAt(i);
    return true;
  }
  std::string_view Value(Name n) const {
    Line line;
    return Find(n, &line) ? line.value : std::string_view();
  }
  bool Has(Name n) const {
    if (!indexed_ || n.field == Field::Other) return siphead::Has(text_, n);
    return firstAny_[static_cast<size_t>(n.field)] != kNone;
  }
  bool TopVia(std::string_view* value, size_t* at = nullptr, Line* line = nullptr) const;
  bool ToTag(std::string_view* tag = nullptr) const { return AddressTag(Value(kTo), tag); }
  bool FromTag(std::string_view* tag = nullptr) const { return AddressTag(Value(kFrom), tag); }
  template <class F>
  void ForEachHeaderValue(Name n, F f) const;
  // The first line named n, whatever its value; false when there is none.
  bool First(Name n, Line* out) const {
    bool found = false;
    ForEachLine(n, [&](const Line& line) {
      *out = line;
      found = true;
      return false;
    });
    return found;
  }
  // Calls f(line) for each line named n, in order (an empty value too); f returns false to
  // stop.
  template <class F>
  void ForEachLine(Name n, F f) const;

 private:
  static constexpr uint8_t kNone = 0xff;
  // A line as offsets into the text.
  struct Entry {
    uint32_t start;
    uint32_t end;
    uint32_t nameAt;
    uint32_t valueAt;
    uint32_t valueSize;
    uint16_t nameSize;
    Field field;
  };
  Line LineAt(size_t i) const {
    const Entry& e = lines_[i];
    Line line;
    line.start = e.start;
    line.end = e.end;
    line.name = text_.substr(e.nameAt, e.nameSize);
    line.value = text_.substr(e.valueAt, e.valueSize);
    return line;
  }
  static bool MakeEntry(std::string_view message, const Line& line, Entry* e);
  // Reads [from, ...) up to `to` into lines_[at, ...) in place of the `replaced` entries there.
  bool Reread(size_t at, size_t replaced, size_t from, size_t to);
  void IndexFirsts();

  std::string_view text_;
  bool built_ = false;
  bool indexed_ = false;
  size_t count_ = 0;
  size_t first_ = 0;     // where the line after the start line starts
  size_t end_ = 0;       // where the empty line that ends the head starts (the text's size: none)
  bool ended_ = false;   // the head has that empty line
  bool followed_ = false;  // Spliced since the last Check
  // While edits are followed: the size the text should have, and the lines they touched:
  // entries [dirtyLo_, dirtyHi_) and the bytes [dirtyFrom_, dirtyTo_) that hold them now.
  size_t expected_ = 0;
  bool dirty_ = false;
  size_t dirtyLo_ = 0;
  size_t dirtyHi_ = 0;
  size_t dirtyFrom_ = 0;
  size_t dirtyTo_ = 0;
  uint8_t firstValue_[static_cast<size_t>(Field::Count)] = {};
  uint8_t firstAny_[static_cast<size_t>(Field::Count)] = {};
  Entry lines_[kMaxLines];  // the first count_ are set
};

// --- templates ---

// list[start, end) without its white space, and where it starts in list (*offset).
inline std::string_view TrimmedPart(std::string_view list, size_t start, size_t end,
                                    size_t* offset) {
  std::string_view part = list.substr(start, end - start);
  *offset = start;
  while (!part.empty() && IsSpace(part.front())) {
    part.remove_prefix(1);
    ++*offset;
  }
  while (!part.empty() && IsSpace(part.back())) part.remove_suffix(1);
  return part;
}

// The bytes that open or close a part of a value list: a quote, '<', '>' and ','.
inline bool IsValueMark(char c) {
  return static_cast<unsigned char>(c) <= '>' && (c == '"' || c == ',' || c == '<' || c == '>');
}

template <class F>
void ForEachValue(std::string_view list, F f) {
  size_t offset = 0;
  // Without a comma the list is one value, whatever quotes and brackets it holds.
  if (list.find(',') == std::string_view::npos) {
    const std::string_view part = TrimmedPart(list, 0, list.size(), &offset);
    f(part, offset);
    return;
  }
  size_t start = 0;
  int angle = 0;
  bool quoted = false;
  for (size_t i = 0; i <= list.size(); ++i) {
    // Outside a quoted string only a quote, a bracket or a comma changes anything.
    while (!quoted && i < list.size() && !IsValueMark(list[i])) ++i;
    if (i < list.size()) {
      const char c = list[i];
      if (quoted) {
        if (c == '\\' && i + 1 < list.size()) {
          ++i;
        } else if (c == '"') {
          quoted = false;
        }
        continue;
      }
      if (c == '"') {
        quoted = true;
        continue;
      }
      if (c == '<') ++angle;
      if (c == '>' && angle > 0) --angle;
      if (c != ',' || angle > 0) continue;
    }
    const std::string_view part =
        TrimmedPart(list, start, i < list.size() ? i : list.size(), &offset);
    if (!f(part, offset)) return;
    start = i + 1;
  }
}

// Calls f(value) for each value of a line that is not empty; false once f returned false.
template <class F>
bool ForEachValueOfLine(const Line& line, F& f) {
  bool more = true;
  ForEachValue(line.value, [&](std::string_view v, size_t) {
    if (!v.empty()) more = f(v);
    return more;
  });
  return more;
}

template <class F>
void ForEachHeaderValue(std::string_view message, Name n, F f) {
  for (const Line& line : Lines(message, n)) {
    if (!ForEachValueOfLine(line, f)) return;
  }
}

template <class F>
void Head::ForEachLine(Name n, F f) const {
  if (!indexed_ || n.field == Field::Other) {
    for (const Line& line : Lines(text_, n)) {
      if (!f(line)) return;
    }
    return;
  }
  const uint8_t first = firstAny_[static_cast<size_t>(n.field)];
  if (first == kNone) return;
  for (size_t i = first; i < count_; ++i) {
    if (lines_[i].field == n.field && !f(LineAt(i))) return;
  }
}

template <class F>
void Head::ForEachHeaderValue(Name n, F f) const {
  ForEachLine(n, [&](const Line& line) { return ForEachValueOfLine(line, f); });
}

template <class F>
void ForEachParam(std::string_view text, F f) {
  size_t p = 0;
  const size_t n = text.size();
  auto trimmedEnd = [&](size_t from, size_t to) {
    while (to > from && IsSpace(text[to - 1])) --to;
    return to;
  };
  // The next ';' from `from` on; n when none.
  auto nextSemicolon = [&](size_t from) {
    const void* semi = from < n ? std::memchr(text.data() + from, ';', n - from) : nullptr;
    return semi != nullptr ? static_cast<size_t>(static_cast<const char*>(semi) - text.data())
                           : n;
  };
  while (p < n) {
    // Up to the next ';' (or the end of this value).
    p = nextSemicolon(p);
    if (p >= n) return;
    ++p;
    while (p < n && IsSpace(text[p])) ++p;
    Param param;
    param.nameAt = p;
    while (p < n && text[p] != '=' && text[p] != ';') ++p;
    param.valueAt = param.end = trimmedEnd(param.nameAt, p);
    param.name = text.substr(param.nameAt, param.end - param.nameAt);
    if (p < n && text[p] == '=') {
      ++p;
      while (p < n && IsSpace(text[p])) ++p;
      param.hasValue = true;
      param.valueAt = p;
      // A value runs to the next ';'; one that opens with a quote holds a quoted string
      // whole, whatever stands in it.
      if (p < n && text[p] == '"') {
        ++p;
        while (p < n && text[p] != '"') p += text[p] == '\\' ? 2 : 1;
        if (p < n) ++p;
        if (p > n) p = n;
      }
      p = nextSemicolon(p);
      param.end = trimmedEnd(param.valueAt, p);
      param.value = text.substr(param.valueAt, param.end - param.valueAt);
    }
    if (!param.name.empty() && !f(param)) return;
  }
}

}  // namespace siphead
