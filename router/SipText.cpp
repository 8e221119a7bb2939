#include "router/SipText.h"

#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string>

namespace siptext {
namespace {

using siphead::EqualsI;
using siphead::IsSpace;

constexpr int kDefaultMaxForwards = 70;
constexpr size_t kMaxBranchTail = 80;
constexpr std::string_view kBranchMagic = "z9hG4bK-";

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A byte of an RFC 3261 token.
bool IsTokenByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-.!%*_+`'~").find(c) != std::string_view::npos;
}

// The names of the balancer's own lines.
constexpr std::string_view kOwnLineNames[] = {"qen-src", "qen-node", "qen-dst",
                                              "qen-pub", "x-rst",    "x-msl"};

// The line at 0-based `at` is one of the balancer's own: its name (any case), blanks (a line
// fold too: some readers take one before the colon), ':'.
bool IsOwnLineAt(std::string_view text, size_t at) {
  for (const std::string_view name : kOwnLineNames) {
    if (at + name.size() > text.size() || !EqualsI(text.substr(at, name.size()), name)) continue;
    size_t p = at + name.size();
    for (;;) {
      if (p < text.size() && IsBlank(text[p])) {
        ++p;
      } else if (p + 2 < text.size() && text[p] == '\r' && text[p + 1] == '\n' &&
                 IsBlank(text[p + 2])) {
        p += 3;
      } else if (p + 1 < text.size() && text[p] == '\n' && IsBlank(text[p + 1])) {
        p += 2;
      } else {
        break;
      }
    }
    if (p < text.size() && text[p] == ':') return true;
  }
  return false;
}

// Where `needle` first stands in `hay` (any case), from 0-based `from` on; npos when absent.
size_t FindI(std::string_view hay, std::string_view needle, size_t from = 0) {
  if (needle.empty() || needle.size() > hay.size()) return std::string_view::npos;
  const char first = Lower(needle[0]);
  for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
    if (Lower(hay[i]) == first && EqualsI(hay.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

// The text whose edits are followed on this thread, and the head that follows them.
thread_local StringEx* tFollowedText = nullptr;
thread_local siphead::Head* tFollowingHead = nullptr;

// [from, to) of `message` as it stands is about to be replaced by `size` bytes.
void NoteSplice(const StringEx& message, size_t from, size_t to, size_t size) {
  if (tFollowedText == &message) tFollowingHead->Spliced(from, to, size);
}

// The head of a message that an edit reads: the index that follows the message's edits
// (FollowEdits), read now when it does not read the message as it stands; else one of its own.
class HeadOf {
 public:
  explicit HeadOf(const StringEx& message) {
    if (tFollowedText == &message) {
      if (!tFollowingHead->Reads(message.View())) tFollowingHead->Build(message.View());
      head_ = tFollowingHead;
    } else {
      own_.Build(message.View());
      head_ = &own_;
    }
  }
  HeadOf(const HeadOf&) = delete;
  HeadOf& operator=(const HeadOf&) = delete;
  const siphead::Head* operator->() const { return head_; }

 private:
  siphead::Head own_;
  const siphead::Head* head_;
};

// The replacements noted are made: the head reads the lines they touched, so that the next
// step of the same edit may ask it (held against a fresh reading in test builds).
void NoteSpliced(const StringEx& message) {
  if (tFollowedText != &message) return;
  tFollowingHead->Settle(message.View());
  tFollowingHead->Check();
}

// The message with the bytes [from, to) replaced by the pieces of `with`. The work text comes
// from the thread's string pool; the message keeps its own block (a datagram's text goes back
// to its receive thread's pool).
void Splice(StringEx& message, size_t from, size_t to,
            std::initializer_list<std::string_view> with) {
  const std::string_view text = message.View();
  size_t inserted = 0;
  for (const std::string_view w : with) inserted += w.size();
  NoteSplice(message, from, to, inserted);
  StringEx out(static_cast<int>(text.size() - (to - from) + inserted), true);
  out += text.substr(0, from);
  for (const std::string_view w : with) out += w;
  out += text.substr(to);
  message = out.View();
  NoteSpliced(message);
}

// Inserts `line` (a leading CRLF of its own dropped) + CRLF at the start of a header line
// (0-based `at`).
void InsertLineAt(StringEx& message, size_t at, std::string_view line) {
  if (line.substr(0, 2) == "\r\n") line.remove_prefix(2);
  Splice(message, at, at, {line, "\r\n"});
}

}  // namespace

FollowEdits::FollowEdits(StringEx& text, siphead::Head& head)
    : text_(&text), head_(&head), outerText_(tFollowedText), outerHead_(tFollowingHead) {
  tFollowedText = &text;
  tFollowingHead = &head;
}

FollowEdits::~FollowEdits() {
  tFollowedText = outerText_;
  tFollowingHead = outerHead_;
  head_->Settle(text_->View());
  head_->Check();
}

void NoteRewrite(const StringEx& message) {
  if (tFollowedText == &message) tFollowingHead->Drop();
}

bool SkipLeadingLines(StringEx& message) {
  const std::string_view v = message.View();
  size_t at = 0;
  while (at < v.size()) {
    if (v[at] == '\r' || v[at] == '\n') {
      ++at;
    } else if (IsOwnLineAt(v, at)) {
      const size_t nl = v.find('\n', at);
      at = nl == std::string_view::npos ? v.size() : nl + 1;
    } else {
      break;
    }
  }
  if (at == 0) return false;
  NoteRewrite(message);
  message.KeepSub(static_cast<int>(at) + 1, static_cast<int>(v.size() - at));
  return true;
}

bool StripOwnLines(StringEx& message) {
  const std::string_view v = message.View();
  const size_t headEnd = HeadOf(message)->End();
  std::string out;
  size_t kept = 0;  // v[kept, ...) not yet copied
  for (size_t nl = v.find('\n'); nl != std::string_view::npos && nl < headEnd;
       nl = v.find('\n', nl + 1)) {
    const size_t start = nl + 1;
    // Every own name begins with 'q' or 'x': most lines are passed on their first byte.
    const char first = start < v.size() ? Lower(v[start]) : '\0';
    if ((first != 'q' && first != 'x') || !IsOwnLineAt(v, start)) continue;
    // The line goes with the line break in front of it; the one behind it stays. Its folded
    // continuation lines go with it.
    const size_t cutFrom = nl > 0 && v[nl - 1] == '\r' ? nl - 1 : nl;
    size_t next = v.find('\n', start);
    while (next != std::string_view::npos && next < headEnd && next + 1 < v.size() &&
           IsBlank(v[next + 1])) {
      next = v.find('\n', next + 1);
    }
    if (next == std::string_view::npos || next > headEnd) next = headEnd;
    const size_t cutTo = next > start && next != headEnd && v[next - 1] == '\r' ? next - 1 : next;
    if (out.empty()) out.reserve(v.size());
    out.append(v.substr(kept, cutFrom - kept));
    kept = cutTo;
    nl = cutTo > start ? cutTo - 1 : start - 1;
  }
  if (kept == 0) return false;
  out.append(v.substr(kept));
  NoteRewrite(message);
  // Assigned, not swapped: the text keeps its own block.
  message = std::string_view(out);
  return true;
}

void RemoveLine(StringEx& message, const siphead::Line& line) {
  if (line.start < 2 || line.end > message.View().size()) return;
  Splice(message, line.start - 2, line.end, {});
}

bool InsertAtTopVia(StringEx& message, std::string_view line) {
  const HeadOf head(message);
  siphead::Line at;
  if (!head->First(siphead::kVia, &at) && !head->First(siphead::kCallId, &at)) return false;
  InsertLineAt(message, at.start, line);
  return true;
}

bool InsertAtRecordRoute(StringEx& message, std::string_view line) {
  siphead::Line at;
  if (HeadOf(message)->First(siphead::kRecordRoute, &at)) {
    InsertLineAt(message, at.start, line);
    return true;
  }
  return InsertAtTopVia(message, line);
}

bool IsSubscribeOrRefer(std::string_view message) {
  return message.substr(0, 10) == "SUBSCRIBE " || message.substr(0, 6) == "REFER ";
}

void RecordRouteRequest(StringEx& message, std::string_view uri, std::string_view otherUri,
                        std::string_view line) {
  const std::string_view text = message.View();
  std::string_view first;
  HeadOf(message)->ForEachHeaderValue(siphead::kRecordRoute, [&](std::string_view v) {
    first = v;
    return false;
  });
  if (!uri.empty() && first.find(uri) != std::string_view::npos) return;
  if (const size_t p = otherUri.empty() ? std::string_view::npos : FindI(first, otherUri);
      p != std::string_view::npos) {
    const size_t at = static_cast<size_t>(first.data() - text.data()) + p;
    Splice(message, at, at + otherUri.size(), {uri});
    return;
  }
  InsertAtRecordRoute(message, line);
}

std::vector<std::string_view> RouteValues(std::string_view message) {
  std::vector<std::string_view> values;
  siphead::ForEachHeaderValue(message, siphead::kRoute, [&](std::string_view value) {
    values.push_back(value);
    return true;
  });
  return values;
}

int OwnViaIndex(std::string_view value, std::span<const OwnAddress> own) {
  siphead::Via via;
  if (!siphead::ParseVia(value, &via) || !EqualsI(via.protocol, "SIP") || via.version != "2.0" ||
      !EqualsI(via.transport, "UDP")) {
    return -1;
  }
  const int port = via.port > 0 ? via.port : 5060;
  for (size_t i = 0; i < own.size(); ++i) {
    if (!own[i].ip.empty() && own[i].port == port && EqualsI(via.host, own[i].ip)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool SwapHopRecordRoute(StringEx& message, std::string_view fromUri, std::string_view toUri,
                        std::span<const OwnAddress> own, bool topTaken) {
  return SwapHopRecordRoute(
      message, fromUri, toUri, [own](std::string_view v) { return OwnViaIndex(v, own) >= 0; },
      topTaken);
}

bool SwapHopRecordRoute(StringEx& message, std::string_view fromUri, std::string_view toUri,
                        const std::function<bool(std::string_view)>& isOwnVia, bool topTaken) {
  if (fromUri.empty()) return false;
  const std::string_view text = message.View();
  auto isOurs = [&](std::string_view v) {
    return FindI(v, fromUri) != std::string_view::npos ||
           (!toUri.empty() && FindI(v, toUri) != std::string_view::npos);
  };
  size_t count = 0;
  std::string_view entry;
  const HeadOf head(message);
  head->ForEachHeaderValue(siphead::kRecordRoute, [&](std::string_view v) {
    if (isOurs(v)) {
      ++count;
      entry = v;
    }
    return true;
  });
  if (count == 0) return false;
  if (count > 1) {
    // Several passes through the balancer: each hop below this one left its Via under ours,
    // and its entry in front of ours.
    size_t hopsBelow = 0;
    bool top = !topTaken;
    head->ForEachHeaderValue(siphead::kVia, [&](std::string_view v) {
      if (!top && isOwnVia(v)) ++hopsBelow;
      top = false;
      return true;
    });
    const size_t wanted = count - 1 - std::min(hopsBelow, count - 1);
    size_t i = 0;
    head->ForEachHeaderValue(siphead::kRecordRoute, [&](std::string_view v) {
      if (!isOurs(v)) return true;
      if (i++ < wanted) return true;
      entry = v;
      return false;
    });
  }
  const size_t p = FindI(entry, fromUri);
  if (p == std::string_view::npos) return false;
  const size_t at = static_cast<size_t>(entry.data() - text.data()) + p;
  Splice(message, at, at + fromUri.size(), {toUri});
  return true;
}

int RemoveTopOwnVia(StringEx& message, std::span<const OwnAddress> own) {
  std::string_view top;
  size_t at = 0;
  siphead::Line line;
  if (!HeadOf(message)->TopVia(&top, &at, &line)) return -1;
  const int index = OwnViaIndex(top, own);
  if (index < 0) return -1;
  RemoveViaValue(message, line, top, at);
  return index;
}

void RemoveViaValue(StringEx& message, const siphead::Line& l, std::string_view value,
                    size_t at) {
  const std::string_view text = message.View();
  const size_t valuesFrom = static_cast<size_t>(l.value.data() - text.data());
  const size_t valueEnd = at + value.size();
  // What follows the value: blanks, then a comma and the next values, or the line's end.
  size_t p = valueEnd;
  while (p < l.end && text[p] != ',') ++p;
  // Only empty values and blanks before it: it opens the line.
  bool first = true;
  for (size_t q = valuesFrom; q < at; ++q) first = first && (text[q] == ',' || IsSpace(text[q]));
  if (p >= l.end && first) {
    RemoveLine(message, l);  // the only value: the whole line goes
  } else if (p < l.end) {
    // Not the last value: it goes with its comma and the blanks behind it.
    size_t next = p + 1;
    while (next < l.end && IsSpace(text[next])) ++next;
    Splice(message, at, next, {});
  } else {
    // The last of several values: it goes with the comma (and blanks) in front of it.
    size_t from = at;
    while (from > valuesFrom && text[from - 1] != ',') --from;
    if (from > valuesFrom) --from;
    while (from > valuesFrom && IsSpace(text[from - 1])) --from;
    Splice(message, from, valueEnd, {});
  }
}

namespace {

// The tail of a branch value: the token it begins with (a quote, comma or line fold would
// open another value in the balancer's Via line), without `prefix` (at most 80 bytes after
// it), whole when it lacks that prefix.
StringEx TailOf(std::string_view branch, std::string_view prefix) {
  size_t token = 0;
  while (token < branch.size() && IsTokenByte(branch[token])) ++token;
  branch = branch.substr(0, token);
  if (branch.substr(0, prefix.size()) != prefix) return StringEx(branch);
  return StringEx(branch.substr(prefix.size(), kMaxBranchTail));
}

// The first "branch" value of a Via value's parameters; false when it has none.
bool BranchOf(std::string_view via, std::string_view* branch) {
  const size_t paramsAt = via.find(';');
  if (paramsAt == std::string_view::npos) return false;
  return siphead::ParamValue(via.substr(paramsAt), "branch", branch);
}

}  // namespace

StringEx BranchTail(std::string_view via) {
  std::string_view branch;
  return BranchOf(via, &branch) ? TailOf(branch, kBranchMagic) : StringEx();
}

bool OwnBranchTail(std::string_view via, std::string_view ownPrefix, StringEx* tail) {
  std::string_view branch;
  if (!BranchOf(via, &branch) || branch.substr(0, ownPrefix.size()) != ownPrefix) return false;
  branch.remove_prefix(ownPrefix.size());
  size_t token = 0;
  while (token < branch.size() && IsTokenByte(branch[token])) ++token;
  *tail = StringEx(branch.substr(0, token));
  return true;
}

StringEx FixTopVia(StringEx& message, std::string_view ip, int port) {
  const std::string_view text = message.View();
  std::string_view top;
  size_t at = 0;
  if (!HeadOf(message)->TopVia(&top, &at)) return StringEx();
  // A sent-by that names another host than the source must not steer the answers there.
  siphead::Via via;
  const bool otherHost = !siphead::ParseVia(top, &via) || !EqualsI(via.host, ip);
  const size_t paramsAt = std::min(top.find(';'), top.size());
  const std::string_view params = top.substr(paramsAt);
  const size_t base = at + paramsAt;  // params' offset in the message

  bool received = false;
  bool rport = false;
  size_t lastNameAt = 0;   // the last parameter's name, in params
  bool lastEmpty = false;  // the last parameter has an empty value ("branch=")
  siphead::ForEachParam(params, [&](const siphead::Param& p) {
    received = received || EqualsI(p.name, "received");
    rport = rport || EqualsI(p.name, "rport");
    lastNameAt = p.nameAt;
    lastEmpty = p.hasValue && p.value.empty();
    return true;
  });
  // With rport the source IP goes in too, as the client asked; without, only when the
  // sent-by names another host.
  const bool addReceived = !received && (rport || otherHost);
  StringEx tail = BranchTail(top);

  const std::string portText = std::to_string(port);
  StringEx out;       // from the thread's string pool, once a part is replaced
  size_t copied = 0;  // offset in the message up to which out holds the text
  bool receivedAdded = false;
  long shift = 0;     // how far the replacements so far moved what follows them
  auto replace = [&](size_t from, size_t to, std::initializer_list<std::string_view> with) {
    if (copied == 0) out.Init(static_cast<int>(text.size()) + 66);
    out += text.substr(copied, from - copied);
    size_t size = 0;
    for (const std::string_view w : with) {
      out += w;
      size += w.size();
    }
    copied = to;
    NoteSplice(message, static_cast<size_t>(static_cast<long>(from) + shift),
               static_cast<size_t>(static_cast<long>(to) + shift), size);
    shift += static_cast<long>(size) - static_cast<long>(to - from);
  };
  siphead::ForEachParam(params, [&](const siphead::Param& p) {
    if (EqualsI(p.name, "received")) {
      if (p.hasValue) {
        replace(base + p.valueAt, base + p.end, {ip});
      } else {
        replace(base + p.nameAt, base + p.end, {"received=", ip});
      }
    } else if (EqualsI(p.name, "rport")) {
      if (addReceived && !receivedAdded) {
        receivedAdded = true;
        replace(base + p.nameAt, base + p.end, {"received=", ip, ";rport=", portText});
      } else if (p.hasValue) {
        replace(base + p.valueAt, base + p.end, {portText});
      } else {
        replace(base + p.nameAt, base + p.end, {"rport=", portText});
      }
    }
    return true;
  });
  if (addReceived && !receivedAdded) {
    // A value that already ends in its separator ("...;") takes the parameter without a second
    // one: ";;" is an empty parameter that strict readers refuse. One that ends in a parameter
    // with an empty value ("...;branch=") takes it in front of that parameter: strict readers
    // refuse an empty value that another parameter follows.
    // A value read over a comma (it holds a '<') may end in that separator, which ends the
    // value for other readers: the parameter goes in front of it.
    const size_t last = top.find_last_not_of(" \t\r\n,");
    const bool endsInSeparator = last != std::string_view::npos && top[last] == ';';
    const bool endsInEmptyValue = last != std::string_view::npos && top[last] == '=' && lastEmpty;
    if (endsInEmptyValue) {
      replace(base + lastNameAt, base + lastNameAt, {"received=", ip, ";"});
    } else {
      const size_t end = at + (last == std::string_view::npos ? top.size() : last + 1);
      replace(end, end, {endsInSeparator ? "received=" : ";received=", ip});
    }
  }
  if (copied != 0) {
    out += text.substr(copied);
    message = out.View();
    NoteSpliced(message);
  }
  return tail;
}

StringEx DerivedBranchTail(const StringEx& message, const StringEx& callId, const StringEx& ip,
                           int port) {
  const StringEx cseq(siphead::Value(message.View(), siphead::kCSeq));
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
  siphead::Line line;
  if (!HeadOf(message)->First(siphead::kMaxForwards, &line)) {
    const size_t headEnd = text.find("\r\n\r\n");
    if (headEnd == std::string_view::npos) return true;  // no head end: nothing to add to
    NoteRewrite(message);
    message.Insert(StringEx("\r\nMax-Forwards: ") + IntToStringEx(kDefaultMaxForwards),
                   static_cast<int>(headEnd) + 1);
    return true;
  }
  const size_t digitsFrom = static_cast<size_t>(line.value.data() - text.data());
  size_t digitsTo = digitsFrom;
  while (digitsTo < line.end && text[digitsTo] >= '0' && text[digitsTo] <= '9') ++digitsTo;
  if (digitsTo == digitsFrom) return true;  // not a number: left as it is
  // Values beyond 255 are not meaningful; the digits are read saturated.
  long value = 0;
  for (size_t i = digitsFrom; i < digitsTo && value < 100000; ++i) {
    value = value * 10 + (text[i] - '0');
  }
  if (value == 0) return false;
  Splice(message, digitsFrom, digitsTo, {std::to_string(value - 1)});
  return true;
}

namespace {

// The To tag of the balancer's own final answer `code` to a request of callId.
std::string OwnReplyTag(std::string_view callId, int code) {
  char tag[16];
  std::snprintf(
      tag, sizeof tag, "qen%08x",
      static_cast<unsigned>(XXH32(callId.data(), callId.size(), static_cast<uint32_t>(code))));
  return tag;
}

}  // namespace

StringEx Reply(std::string_view request, int code, std::string_view reason) {
  std::string reply = "SIP/2.0 " + std::to_string(code) + " ";
  reply.append(reason);
  reply += "\r\n";
  const std::string_view callId = siphead::Value(request, siphead::kCallId);
  const bool tagged = siphead::ToTag(request);
  for (const siphead::Line& l : siphead::Lines(request)) {
    const bool to = l.Is(siphead::kTo);
    if (!(to || l.Is(siphead::kVia) || l.Is(siphead::kFrom) || l.Is(siphead::kCallId) ||
          l.Is(siphead::kCSeq))) {
      continue;
    }
    reply.append(request.substr(l.start, l.end - l.start));
    if (to && !tagged) {
      // A final answer carries the answering side's tag.
      reply += ";tag=";
      reply += OwnReplyTag(callId, code);
    }
    reply += "\r\n";
  }
  reply += "Content-Length: 0\r\n\r\n";
  return StringEx(std::string_view(reply));
}

bool AcksOwnReply(std::string_view message) {
  if (message.substr(0, 4) != "ACK ") return false;
  std::string_view tag;
  if (!siphead::ToTag(message, &tag) || tag.size() != 11 || tag.substr(0, 3) != "qen") {
    return false;
  }
  const std::string_view callId = siphead::Value(message, siphead::kCallId);
  for (const int code : {481, 482, 483}) {
    if (tag == OwnReplyTag(callId, code)) return true;
  }
  return false;
}

void CutUserName(StringEx& name) {
  const std::string_view v = name.View();
  const std::string_view user = siphead::UserOf(v);
  if (user.size() == v.size()) return;
  if (user.empty()) {
    name.Clear();
    return;
  }
  name.KeepSub(static_cast<int>(user.data() - v.data()) + 1, static_cast<int>(user.size()));
}

}  // namespace siptext
