/*
 * Builds, sends and checks SIP messages for a test phone. Free helpers parse header lines, with
 * names lower-cased and compact forms optional. SipPhone composes REGISTER, new and in-dialog
 * requests, CANCEL, failure ACKs and answers. Each request it sends is noted by its top Via branch
 * and its method, so that OwnAnswer can later recognise answers to the phone's own transactions.
 * Every datagram read through Await passes Check, which records faults in faults_ instead of
 * failing at once. Dialog values from AsCaller or AsCallee feed InDialog, which advances their
 * CSeq.
 */
#include "support/SipPhone.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace qentest {
namespace {

std::string Lower(std::string s) {
  // The unsigned char cast keeps tolower defined for bytes above 127.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  // Only blanks and tabs are trimmed; a value made only of them gives an empty string.
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// The lines of a message's head as they stand (start line excluded), up to the empty line.
std::vector<std::string> HeadLines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = text.find("\r\n");
  while (pos != std::string::npos) {
    const size_t start = pos + 2;
    const size_t end = text.find("\r\n", start);
    // The empty line ends the head. A last line without CRLF is dropped, and a text with no CRLF
    // at all gives no lines.
    if (end == std::string::npos || end == start) break;
    out.push_back(text.substr(start, end - start));
    pos = end;
  }
  return out;
}

// The header lines of a message: names in lower case, values trimmed.
std::vector<std::pair<std::string, std::string>> Headers(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const std::string& line : HeadLines(text)) {
    const size_t colon = line.find(':');
    // Lines without a colon are skipped, not joined to the header before them.
    if (colon != std::string::npos) {
      out.emplace_back(Lower(Trim(line.substr(0, colon))), Trim(line.substr(colon + 1)));
    }
  }
  return out;
}

bool NameIs(const std::string& name, const std::string& longName, const std::string& compact) {
  // An empty compact form turns off the second match, so with "v" and "Via" both "v" and "via"
  // match, but with an empty compact only "via" does.
  return name == Lower(longName) || (!compact.empty() && name == Lower(compact));
}

// The comma-separated values of a header value (commas inside <> or quotes do not split).
std::vector<std::string> SplitValues(const std::string& v) {
  std::vector<std::string> out;
  int angle = 0;
  bool quoted = false;
  size_t start = 0;
  // The loop runs one step past the end with a virtual comma, so the last value is always flushed;
  // "<sip:a,b>, <sip:c>" gives two values.
  for (size_t i = 0; i <= v.size(); ++i) {
    const char c = i < v.size() ? v[i] : ',';
    // Quotes toggle only on real characters; inside quotes, '<', '>' and ',' are all ignored.
    if (c == '"' && i < v.size()) quoted = !quoted;
    if (quoted && i < v.size()) continue;
    if (c == '<') ++angle;
    if (c == '>' && angle > 0) --angle;
    // At the end the flush happens even when brackets are unbalanced, so no trailing text is lost.
    if (c == ',' && (angle == 0 || i == v.size())) {
      const std::string part = Trim(v.substr(start, i - start));
      if (!part.empty()) out.push_back(part);
      start = i + 1;
    }
  }
  return out;
}

// The URI of a name-addr or addr-spec value: between <> when there are brackets, else up to
// the first ';'.
std::string UriOf(const std::string& value) {
  const size_t lt = value.find('<');
  if (lt != std::string::npos) {
    // A '<' without a closing '>' takes the rest of the value, untrimmed.
    const size_t gt = value.find('>', lt);
    return value.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
  }
  return Trim(value.substr(0, value.find(';')));
}

// host:port of a SIP URI (5060 when it names no port).
std::string HostPortOf(const std::string& uri) {
  std::string rest = uri;
  if (Lower(rest.substr(0, 4)) == "sip:") rest = rest.substr(4);
  rest = rest.substr(0, rest.find_first_of(";?>"));
  const size_t at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  if (rest.find(':') == std::string::npos) rest += ":5060";
  return rest;
}

// The branch of a Via value.
std::string BranchOf(const std::string& via) {
  const std::string lower = Lower(via);
  // The search runs on a lower-cased copy of equal length, so the position also holds in via and
  // the branch keeps its case.
  const size_t p = lower.find(";branch=");
  if (p == std::string::npos) return "";
  const size_t from = p + 8;
  // The branch ends at the next ';', blank, tab or comma, or else at the end of the value.
  const size_t end = via.find_first_of("; \t,", from);
  return via.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

std::string FirstLine(const std::string& text) { return text.substr(0, text.find("\r\n")); }

// A request of an INVITE's transaction that goes hop by hop (CANCEL, the ACK of a failure
// answer): the INVITE's request-URI, Via, From, Call-ID and CSeq number, `to` as its To.
std::string OfInviteTransaction(const std::string& method, const std::string& invite,
                                const std::string& to) {
  std::string line = FirstLine(invite);
  // The request-URI lies between the first and last blanks of the start line: "INVITE sip:bob@d
  // SIP/2.0" gives "sip:bob@d".
  line = line.substr(line.find(' ') + 1);
  std::string t = method + " " + line.substr(0, line.rfind(' ')) + " SIP/2.0\r\n";
  // The INVITE's first Via line is copied whole, so the new request carries the same branch and
  // belongs to the INVITE's transaction.
  t += "Via: " + SipValue(invite, "via") + "\r\n";
  t += "Max-Forwards: 70\r\n";
  t += "From: " + SipValue(invite, "from") + "\r\n";
  t += "To: " + to + "\r\n";
  t += "Call-ID: " + SipValue(invite, "call-id") + "\r\n";
  const std::string cseq = SipValue(invite, "cseq");
  // The INVITE's CSeq number is kept and only the method changes: "5 INVITE" becomes "5 CANCEL".
  t += "CSeq: " + cseq.substr(0, cseq.find(' ')) + " " + method + "\r\n";
  return t + "Content-Length: 0\r\n\r\n";
}

bool DialogCreating(const std::string& method) {
  // These are the methods for which Answer echoes Record-Route and adds a Contact, and for which
  // InDialog adds a Contact.
  return method == "INVITE" || method == "SUBSCRIBE" || method == "REFER";
}

}  // namespace

std::string SipValue(const std::string& text, const std::string& name, const std::string& compact) {
  // Returns the whole value of the first matching line, commas included. A missing header gives
  // "", the same as an empty one.
  for (const auto& [n, v] : Headers(text)) {
    if (NameIs(n, name, compact)) return v;
  }
  return "";
}

std::vector<std::string> SipValues(const std::string& text, const std::string& name,
                                   const std::string& compact) {
  std::vector<std::string> out;
  // Every matching line is taken in order and split at top-level commas, so two Record-Route lines
  // give the same list as one line with both entries.
  for (const auto& [n, v] : Headers(text)) {
    if (!NameIs(n, name, compact)) continue;
    for (std::string& part : SplitValues(v)) out.push_back(std::move(part));
  }
  return out;
}

std::string SipTag(const std::string& value) {
  // Parameters are searched only after the '>', so a ";tag=" inside the URI is never taken;
  // without brackets the whole value is searched.
  const size_t gt = value.find('>');
  const std::string params = Lower(gt == std::string::npos ? value : value.substr(gt));
  const size_t p = params.find(";tag=");
  if (p == std::string::npos) return "";
  const size_t from = p + 5;
  const size_t end = params.find_first_of("; \t,", from);
  const size_t offset = gt == std::string::npos ? 0 : gt;
  // The tag is cut from the original value at the lower-cased copy's offset, so
  // "<sip:a@d>;Tag=Ab1" gives "Ab1".
  return value.substr(offset + from, end == std::string::npos ? std::string::npos : end - from);
}

std::string SipCSeqMethod(const std::string& text) {
  const std::string cseq = SipValue(text, "cseq");
  const size_t blank = cseq.find(' ');
  // "7 INVITE" gives "INVITE"; a CSeq with no blank gives "".
  return blank == std::string::npos ? "" : Trim(cseq.substr(blank + 1));
}

int SipStatus(const std::string& text) {
  // Requests and texts too short to hold a three-digit status give 0, which Check treats as a
  // request.
  if (text.rfind("SIP/2.0 ", 0) != 0 || text.size() < 11) return 0;
  return std::atoi(text.substr(8, 3).c_str());
}

std::string SipMethod(const std::string& text) {
  // Responses give ""; for a request, the text up to the first blank, or the whole text if there
  // is none.
  if (text.rfind("SIP/2.0 ", 0) == 0) return "";
  return text.substr(0, text.find(' '));
}

SipPhone::SipPhone(const std::string& ip, const std::string& user, const std::string& proxy,
                   const std::string& domain)
    : ip_(ip), user_(user), proxy_(proxy), domain_(domain), udp_(ip, 0) {}

std::string SipPhone::ContactUri() const {
  // contactHost_, when set, replaces the phone's own address in the Contact.
  return "sip:" + user_ + "@" + (contactHost_.empty() ? Address() : contactHost_);
}

std::string SipPhone::NewBranch() {
  // The z9hG4bK prefix is followed by ip, port and a serial shared with NewTag, so no two branches
  // of one phone repeat, and phones on different addresses never collide.
  return "z9hG4bK-" + ip_ + "-" + std::to_string(udp_.port()) + "-" + std::to_string(++serial_);
}

std::string SipPhone::NewVia() {
  return "Via: SIP/2.0/UDP " + SentBy() + (viaRport_ ? ";rport" : "") + ";branch=" + NewBranch();
}

void SipPhone::NoteSent(const std::string& request) {
  const std::vector<std::string> vias = SipValues(request, "via", "v");
  // Only the top Via counts. Its branch is paired with the request's method, which OwnAnswer
  // compares with an answer's CSeq method. A request without a Via is not noted.
  if (!vias.empty()) sent_.emplace(BranchOf(vias[0]), SipMethod(request));
}

bool SipPhone::OwnAnswer(const std::string& text) const {
  // A client transaction is known by its branch and method (RFC 3261 17.1.3), whatever
  // sent-by a test wrote into the Via.
  const std::vector<std::string> vias = SipValues(text, "via", "v");
  // An answer with more than one Via still carries a proxy's hop and is refused. So is one whose
  // branch and CSeq method pair was never sent, whatever sent-by it names.
  return vias.size() == 1 && sent_.count({BranchOf(vias[0]), SipCSeqMethod(text)}) == 1;
}

std::string SipPhone::NewTag() {
  // Uses the same serial_ as NewBranch, so tags and branches never repeat within one phone.
  return "t" + std::to_string(udp_.port()) + "x" + std::to_string(++serial_);
}

std::string SipPhone::Register(std::chrono::milliseconds limit) {
  Send(RegisterRequest());
  // Returns "" on success and a fault text otherwise. A 200 counts only when it carries the
  // phone's own Via alone.
  if (!AwaitAnswer(registerCallId_, 200, "REGISTER", limit)) {
    return Address() + " (" + user_ + ") got no 200 to its REGISTER";
  }
  return "";
}

std::string SipPhone::RegisterRequest() {
  // The Call-ID is fixed on first use and CSeq grows by one per call, so repeated REGISTERs form
  // one series.
  if (registerCallId_.empty()) registerCallId_ = "reg-" + user_ + "-" + Address();
  const std::string aor = "<sip:" + user_ + "@" + domain_ + ">";
  std::string t = "REGISTER sip:" + domain_ + " SIP/2.0\r\n";
  t += NewVia() + "\r\n";
  t += "Max-Forwards: 70\r\n";
  t += "From: " + aor + ";tag=" + NewTag() + "\r\n";
  t += "To: " + aor + "\r\n";
  t += "Call-ID: " + registerCallId_ + "\r\n";
  t += "CSeq: " + std::to_string(++registerCSeq_) + " REGISTER\r\n";
  t += "Contact: <" + ContactUri() + ">\r\n";
  t += "Expires: 3600\r\n";
  t += "Content-Length: 0\r\n\r\n";
  return t;
}

std::string SipPhone::NewRequest(const std::string& method, const std::string& user,
                                 const std::string& callId, const std::vector<std::string>& extra,
                                 const std::string& body) {
  std::string t = method + " sip:" + user + "@" + domain_ + " SIP/2.0\r\n";
  t += NewVia() + "\r\n";
  t += "Max-Forwards: 70\r\n";
  t += "From: <sip:" + user_ + "@" + domain_ + ">;tag=" + NewTag() + "\r\n";
  t += "To: <sip:" + user + "@" + domain_ + ">\r\n";
  t += "Call-ID: " + callId + "\r\n";
  // Each new request has CSeq 1 and a fresh From tag, so calling twice with one callId gives two
  // different From tags.
  t += "CSeq: 1 " + method + "\r\n";
  // MESSAGE alone gets no Contact line.
  if (method != "MESSAGE") t += "Contact: <" + ContactUri() + ">\r\n";
  for (const std::string& line : extra) t += line + "\r\n";
  t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  t += body;
  return t;
}

std::string SipPhone::InDialog(Dialog& d, const std::string& method,
                               const std::vector<std::string>& extra, const std::string& body,
                               int cseq) {
  // cseq 0 takes the next local number and advances the dialog; a given cseq, such as an ACK's
  // reused INVITE number, leaves localCSeq as it is.
  if (cseq == 0) cseq = ++d.localCSeq;
  std::string t = method + " " + d.remoteTarget + " SIP/2.0\r\n";
  t += NewVia() + "\r\n";
  t += "Max-Forwards: 70\r\n";
  if (!d.routeSet.empty()) {
    std::string route;
    // The whole route set goes into one Route line, comma-joined in stored order, so its front
    // entry is the first hop SendInDialog picks.
    for (const std::string& r : d.routeSet) route += (route.empty() ? "" : ",") + r;
    t += "Route: " + route + "\r\n";
  }
  t += "From: <" + d.localUri + ">;tag=" + d.localTag + "\r\n";
  t += "To: <" + d.remoteUri + ">;tag=" + d.remoteTag + "\r\n";
  t += "Call-ID: " + d.callId + "\r\n";
  t += "CSeq: " + std::to_string(cseq) + " " + method + "\r\n";
  if (DialogCreating(method) || method == "NOTIFY") t += "Contact: <" + ContactUri() + ">\r\n";
  for (const std::string& line : extra) t += line + "\r\n";
  t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  t += body;
  return t;
}

std::string SipPhone::CancelOf(const std::string& invite) const {
  // CANCEL repeats the INVITE's To unchanged, without the callee's tag.
  return OfInviteTransaction("CANCEL", invite, SipValue(invite, "to"));
}

std::string SipPhone::AckOfFailure(const std::string& invite, const std::string& answer) const {
  // A failure ACK takes the To of the answer, so it carries the tag the callee chose.
  return OfInviteTransaction("ACK", invite, SipValue(answer, "to"));
}

std::string SipPhone::Answer(const std::string& request, int status, const std::string& reason,
                             const std::string& toTag, const std::vector<std::string>& extra,
                             const std::string& body) const {
  const std::string method = SipMethod(request);
  // Only 101–299 answers to INVITE, SUBSCRIBE or REFER set up a dialog; only those echo
  // Record-Route and get a Contact.
  const bool dialog = DialogCreating(method) && status > 100 && status < 300;
  std::string t = "SIP/2.0 " + std::to_string(status) + " " + reason + "\r\n";
  for (const std::string& line : HeadLines(request)) {
    const std::string name = Lower(Trim(line.substr(0, line.find(':'))));
    if (name == "via" || name == "v" || name == "from" || name == "f" || name == "call-id" ||
        name == "i" || name == "cseq" || (dialog && name == "record-route")) {
      t += line + "\r\n";
    } else if (name == "to" || name == "t") {
      t += line;
      // A 100 gets no To tag. Any other status adds toTag when the request's To has none.
      if (status > 100 && SipTag(line.substr(line.find(':') + 1)).empty()) t += ";tag=" + toTag;
      t += "\r\n";
    }
  }
  if (dialog) t += "Contact: <" + ContactUri() + ">\r\n";
  for (const std::string& line : extra) t += line + "\r\n";
  t += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  t += body;
  return t;
}

void SipPhone::SendTo(const std::string& hostPort, const std::string& text) {
  const size_t colon = hostPort.rfind(':');
  udp_.SendTo(hostPort.substr(0, colon),
              static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))), text);
}

void SipPhone::Send(const std::string& request) {
  // The request is noted before it leaves, so OwnAnswer already knows its transaction when its
  // answers are awaited.
  NoteSent(request);
  SendTo(proxy_, request);
}

void SipPhone::SendInDialog(const std::string& request) {
  const std::vector<std::string> routes = SipValues(request, "route");
  std::string uri = FirstLine(request).substr(FirstLine(request).find(' ') + 1);
  uri = uri.substr(0, uri.find(' '));
  // The next hop is the first Route entry's URI when there is one, else the request-URI, turned
  // into host:port by HostPortOf.
  std::string hop = routes.empty() ? HostPortOf(uri) : HostPortOf(UriOf(routes.front()));
  const std::string proxyPort = proxy_.substr(proxy_.rfind(':'));
  if (!proxyName_.empty() && hop == proxyName_ + proxyPort) hop = proxy_;
  // A hop elsewhere is only recorded as a fault, and the request still goes there.
  if (hop != proxy_) {
    faults_.push_back(Address() + " sends " + SipMethod(request) + " of " +
                      SipValue(request, "call-id", "i") + " to " + hop + ", not to the proxy");
  }
  NoteSent(request);
  SendTo(hop, request);
}

void SipPhone::SendAnswer(const std::string& answer, const Received& request) {
  SendTo(request.from, answer);
}

SipPhone::Dialog SipPhone::AsCaller(const std::string& request, const std::string& answer) const {
  Dialog d;
  d.callId = SipValue(request, "call-id", "i");
  d.localTag = SipTag(SipValue(request, "from", "f"));
  d.remoteTag = SipTag(SipValue(answer, "to", "t"));
  d.localUri = UriOf(SipValue(request, "from", "f"));
  d.remoteUri = UriOf(SipValue(request, "to", "t"));
  d.remoteTarget = UriOf(SipValue(answer, "contact", "m"));
  std::vector<std::string> rr = SipValues(answer, "record-route");
  // The caller reverses the answer's Record-Route entries so its route set starts with the nearest
  // proxy; AsCallee keeps them in request order.
  std::reverse(rr.begin(), rr.end());
  d.routeSet = rr;
  const std::string cseq = SipValue(request, "cseq");
  // atoi reads the leading number of CSeq, so "1 INVITE" gives 1 and the next InDialog request
  // uses 2.
  d.localCSeq = std::atoi(cseq.c_str());
  return d;
}

SipPhone::Dialog SipPhone::AsCallee(const std::string& request, const std::string& localTag) const {
  Dialog d;
  d.callId = SipValue(request, "call-id", "i");
  d.localTag = localTag;
  d.remoteTag = SipTag(SipValue(request, "from", "f"));
  d.localUri = UriOf(SipValue(request, "to", "t"));
  d.remoteUri = UriOf(SipValue(request, "from", "f"));
  d.remoteTarget = UriOf(SipValue(request, "contact", "m"));
  d.routeSet = SipValues(request, "record-route");
  // The callee's own CSeq numbering starts at 100, apart from the caller's.
  d.localCSeq = 100;
  return d;
}

void SipPhone::Check(const Received& r) {
  const std::string what = FirstLine(r.text) + " (" + SipValue(r.text, "call-id", "i") + ")";
  // The source must equal proxy_ as host:port text exactly; any other sender is a fault.
  if (r.from != proxy_) faults_.push_back(Address() + " got " + what + " from " + r.from);
  const std::string lower = Lower(r.text.substr(0, r.text.find("\r\n\r\n")));
  // The head is lower-cased and searched for a line starting with "qen-", either at the very start
  // or after a line break.
  if (lower.rfind("qen-", 0) == 0 || lower.find("\nqen-") != std::string::npos) {
    faults_.push_back(Address() + " got " + what + " with a line of the balancer's own");
  }
  // Requests stop here; only answers are checked against the phone's own transactions.
  if (SipStatus(r.text) == 0) return;
  if (!OwnAnswer(r.text)) {
    const std::vector<std::string> vias = SipValues(r.text, "via", "v");
    std::string list;
    for (const std::string& v : vias) list += " [" + v + "]";
    faults_.push_back(Address() + " got " + what + " with the Vias" + list);
  }
}

std::optional<SipPhone::Received> SipPhone::Await(
    const std::function<bool(const std::string&)>& want, std::chrono::milliseconds limit) {
  // What arrived before and was not taken yet counts first: answers may overtake each other
  // on the way through two proxies.
  return received_.Await(udp_, want, limit, [this](Received& r) { Check(r); });
}

std::optional<SipPhone::Received> SipPhone::AwaitRequest(const std::string& method,
                                                         const std::string& callId,
                                                         std::chrono::milliseconds limit) {
  return Await(
      [&](const std::string& t) {
        return SipMethod(t) == method && SipValue(t, "call-id", "i") == callId;
      },
      limit);
}

std::optional<SipPhone::Received> SipPhone::AwaitAnswer(const std::string& callId, int status,
                                                        const std::string& cseqMethod,
                                                        std::chrono::milliseconds limit) {
  return Await(
      [&](const std::string& t) {
        if (SipStatus(t) != status || SipCSeqMethod(t) != cseqMethod ||
            SipValue(t, "call-id", "i") != callId) {
          return false;
        }
        // A phone takes only an answer that carries its own Via alone (RFC 3261 8.1.3.3).
        return OwnAnswer(t);
      },
      limit);
}

void SipPhone::Drain(std::chrono::milliseconds limit) {
  // The predicate never holds, so everything arriving within the limit is read and checked, then
  // left untaken in the log.
  Await([](const std::string&) { return false; }, limit);
}

std::vector<std::string> SipPhone::Duplicates(const std::string& callId) const {
  std::map<std::string, int> seen;
  std::vector<std::string> out;
  for (const Received& r : received_.All()) {
    if (SipValue(r.text, "call-id", "i") != callId) continue;
    const std::vector<std::string> vias = SipValues(r.text, "via", "v");
    // The key combines start line, CSeq, top Via branch and To tag. A second datagram with the
    // same key is reported once, for example a retransmitted 200; a third adds nothing.
    const std::string key = FirstLine(r.text) + " | " + SipValue(r.text, "cseq") + " | " +
                            (vias.empty() ? "" : BranchOf(vias[0])) + " | " +
                            SipTag(SipValue(r.text, "to", "t"));
    if (++seen[key] == 2) out.push_back(Address() + ": " + key);
  }
  return out;
}

int SipPhone::Count(const std::string& callId,
                    const std::function<bool(const std::string&)>& match) const {
  int n = 0;
  for (const Received& r : received_.All()) {
    // Counts every received datagram of callId that match accepts, including those already taken
    // by Await.
    if (SipValue(r.text, "call-id", "i") == callId && match(r.text)) ++n;
  }
  return n;
}

}  // namespace qentest
