// SipText: the byte-exact changes the routing steps make to a SIP message's head, on the one
// reading of SipHead: the balancer's own lines taken out, header lines inserted and removed,
// the top Via fixed for its real source or removed when it is the balancer's own, Record-Route
// entries, the hop count (Max-Forwards), and the balancer's stateless answers. Nothing is
// re-serialised: every change touches only the bytes it is about.
//
// Internal to router/. Pure functions of their arguments, safe on any thread; a FollowEdits
// belongs to the thread that opened it.
#pragma once

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "foundation/StringEx.h"
#include "router/SipHead.h"

namespace siptext {

// While one lives, the edits made on its thread to `text` tell `head` the byte ranges they
// replace, and at its end the head settles on the text they made: so the index of a message's
// head follows the edits without reading the head again (HeaderRewrite::Apply opens one around
// each edit). An edit that replaces no single range says so with NoteRewrite, and the head is
// read again at its next question.
class FollowEdits {
 public:
  FollowEdits(StringEx& text, siphead::Head& head);
  ~FollowEdits();
  FollowEdits(const FollowEdits&) = delete;
  FollowEdits& operator=(const FollowEdits&) = delete;

 private:
  StringEx* text_;
  siphead::Head* head_;
  StringEx* outerText_;
  siphead::Head* outerHead_;
};
// `message` was changed other than by one replaced range.
void NoteRewrite(const StringEx& message);

// The balancer's own lines: qen-src, qen-node, qen-dst, qen-pub, x-rst and x-msl (a server's
// load report), names in any case. Only the balancer and its servers write them.

// Drops what stands before a message's start line: empty lines (RFC 3261 7.5) and lines of
// the balancer's own names (any case, blanks before the colon allowed), in any mix. Every
// later step (classification, head end, the zero-byte check) then sees the start line first.
// True when bytes were dropped.
bool SkipLeadingLines(StringEx& message);

// Removes every header line of the balancer's own names from the message head, with its
// folded continuation lines. A line starts after CRLF or after a bare LF (a reader that takes a
// bare LF for a line end must not find one either); the body is left alone. Leading lines are
// SkipLeadingLines'. True when a line was removed.
bool StripOwnLines(StringEx& message);

// Removes a header line of the message (as siphead::Lines gives it, continuation lines
// included) with the CRLF in front of it; the lines around it keep theirs.
void RemoveLine(StringEx& message, const siphead::Line& line);

// Inserts `line` (a header line, with or without the CRLF in front of it) as a line of its own in front of the
// first Via line of the head, or without one in front of the first Call-ID line; nothing when
// the head has neither. True when inserted.
bool InsertAtTopVia(StringEx& message, std::string_view line);
// The same in front of the first Record-Route line, or without one as InsertAtTopVia.
bool InsertAtRecordRoute(StringEx& message, std::string_view line);

// Whether the message is a SUBSCRIBE or REFER request (method names are case-sensitive): the
// requests besides INVITE that make a dialog of their own (a subscription, RFC 6665, 3515).
bool IsSubscribeOrRefer(std::string_view message);

// The Record-Route of a request that makes a dialog, as the balancer passes it on toward one
// side (`uri`: its entry as that side sees it, `line`: a Record-Route line of `uri`;
// `otherUri`: its entry as the other side sees it). Only the first Record-Route value decides
// (an entry of ours further down belongs to an earlier pass of the request through the
// balancer): holding `uri`, nothing changes; holding `otherUri`, that becomes `uri`; else
// `line` goes in as InsertAtRecordRoute puts it.
void RecordRouteRequest(StringEx& message, std::string_view uri, std::string_view otherUri,
                        std::string_view line);
// The Route values of the head in order: every Route line, comma-joined values split (commas
// inside <> or quotes do not split), trimmed.
std::vector<std::string_view> RouteValues(std::string_view message);

// An address of the balancer as it writes it into its Via: IP text and port.
struct OwnAddress {
  std::string_view ip;
  int port = 0;
};
// The index in `own` of the address that a Via value's sent-by names: "SIP/2.0/UDP" (any case,
// blanks around the slashes) and one of `own` (no port counts as 5060); -1 for none.
int OwnViaIndex(std::string_view via, std::span<const OwnAddress> own);

// In an answer, the balancer's own Record-Route entry of the hop the answer returns through
// gets `toUri` in place of `fromUri` (any case). The balancer's entries are the values that
// hold either URI; each pass of the dialog-creating request through the balancer put its
// entry above those of the passes before and its Via (one of `own`) below the top one, so the
// entry of this hop is the one as many places up from the bottom as the answer holds such
// Vias below its top one, or the topmost when there are fewer (a pass that found its entry on
// top already added none). The other entries, and everything else, stay. True when replaced.
// topTaken: the balancer's Via that topped the answer is already off it, so every Via left
// counts as one below it.
bool SwapHopRecordRoute(StringEx& message, std::string_view fromUri, std::string_view toUri,
                        std::span<const OwnAddress> own, bool topTaken = false);
// The same with the balancer's own Vias told by isOwnVia(value), asked only of an answer that
// holds more than one entry of the balancer's.
bool SwapHopRecordRoute(StringEx& message, std::string_view fromUri, std::string_view toUri,
                        const std::function<bool(std::string_view)>& isOwnVia, bool topTaken);

// Removes the top Via value (siphead::TopVia) when it is the balancer's own: "SIP/2.0/UDP"
// (any case, blanks around the slashes) and a sent-by naming one of `own` (no port counts as
// 5060). A line that joins several values loses only that value; a line holding only it goes
// whole. Returns the index in `own` of the address it named; -1 when nothing was removed.
int RemoveTopOwnVia(StringEx& message, std::span<const OwnAddress> own);
// Removes one Via value, `value` at offset `at` of header line `line` of the message, as
// siphead::TopVia found them: the value alone from a line that joins several, else the line.
void RemoveViaValue(StringEx& message, const siphead::Line& line, std::string_view value,
                    size_t at);

// Fixes the top Via value for the source it came from, so that it names where its request
// really came from: the value of every "received" parameter (any case and spacing) becomes
// `ip`, one without a value "received=<ip>"; every "rport" gets `port` as its value; a value
// without a received parameter gets "received=<ip>" in front of its first rport, or at its
// end when it has no rport and its sent-by host is not `ip` (in front of its last parameter
// when that one has an empty value). Returns its BranchTail.
StringEx FixTopVia(StringEx& message, std::string_view ip, int port);

// The branch tail of a Via value: the token its first "branch" value begins with, without its
// "z9hG4bK-" prefix (at most 80 bytes after it), whole without that prefix; empty when there
// is none. The balancer's own Via carries it behind its own prefix.
StringEx BranchTail(std::string_view via);
// The tail of a branch of the balancer's own: the token behind ownPrefix in the Via value's
// branch; false when its branch does not begin with ownPrefix.
bool OwnBranchTail(std::string_view via, std::string_view ownPrefix, StringEx* tail);

// A branch tail for a request without one of its own: stable for a request's retransmissions,
// its CANCEL and the ACK of a failed INVITE (same Call-ID, CSeq number and sender), different
// for every other transaction.
StringEx DerivedBranchTail(const StringEx& message, const StringEx& callId, const StringEx& ip,
                           int port);

// The hop-count step of a request that the balancer forwards. A request whose first
// Max-Forwards value is 0 must not be forwarded: false, the text unchanged. Otherwise the
// value goes one down, or "Max-Forwards: 70" is added at the end of the head when the request
// has none; a value that is not a number stays as it is. True.
bool StepMaxForwards(StringEx& message);

// The balancer's stateless final answer "SIP/2.0 <code> <reason>" to a request (483, 481,
// 482): its Via, From, To (with a tag of ours when it has none), Call-ID and CSeq lines as they
// stand, no body.
StringEx Reply(std::string_view request, int code, std::string_view reason);

// Whether the message is the ACK of a final answer that the balancer gave itself (Reply: a To
// tag of its own): it ends at the balancer.
bool AcksOwnReply(std::string_view message);

// Cuts a To, From or Contact value down to the user part as the user records key it
// (siphead::UserOf), in place.
void CutUserName(StringEx& name);

}  // namespace siptext
