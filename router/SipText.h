// SIP text helpers shared by the routing steps: Via and branch texts, Record-Route entries,
// the balancer's own header lines, the hop count (Max-Forwards) and the balancer's own
// stateless answer. Internal to router/. Pure functions
// of their arguments, safe on any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/StringEx.h"

namespace siptext {

// The first value of the first Via header line ("via" or "v", any case, blanks before the
// colon allowed) of the message head, trimmed, up to the first comma; empty when there is
// none.
std::string_view TopViaValue(std::string_view message);

// Whether the message head holds any Via header line.
bool HasVia(std::string_view message);

// Drops what stands before a message's start line: empty lines (RFC 3261 7.5) and lines of
// the balancer's own names (qen-src, qen-node, qen-dst, qen-pub, x-rst, any case, blanks
// before the colon allowed), in any mix. Every later step (classification, head end, the
// zero-byte check) then sees the start line first. True when bytes were dropped.
bool SkipLeadingLines(StringEx& message);

// Removes every header line of the balancer's own names from the message head (a line starts
// after CRLF or a bare LF; the body is left alone). Leading lines are SkipLeadingLines'. True
// when a line was removed.
bool StripOwnLines(StringEx& message);

// Where `needle` first stands in `hay` (any case), from 0-based `from` on; npos when absent.
size_t FindI(std::string_view hay, std::string_view needle, size_t from = 0);

// Removes the header line whose leading "\r\n" stands at 1-based `at`, up to the CRLF that
// ends it (a bare CR inside stays part of it, as the header reading takes the line), so that
// the lines around it keep their CRLF; with no CRLF behind it, everything from `at` on.
void RemoveLineAt(StringEx& message, int at);

// Whether any Record-Route value of the head (every Record-Route line, any case, joined
// values too) contains `uri`, exact case.
bool RecordRouteHolds(std::string_view message, std::string_view uri);

// Replaces the first `fromUri` (any case) that stands in a Record-Route value of the head by
// `toUri`, wherever the entry stands: alone, first or last of a comma-joined line, in a later
// Record-Route line, with or without a blank after the colon, in a header name of any case.
// Nothing else changes. True when replaced.
bool SwapRecordRoute(StringEx& message, std::string_view fromUri, std::string_view toUri);

// The request-URI of a request's start line ("<method> <uri> SIP/2.0"); empty for a response
// or a start line of another shape.
std::string_view RequestUri(std::string_view message);

// The Route values of the head in order: every Route line, comma-joined values split (commas
// inside <> or quotes do not split), trimmed.
std::vector<std::string_view> RouteValues(std::string_view message);

// Host and port of the SIP URI in `text` (a bare URI or a name-addr: "sip:" or "sips:", any
// case; the user part skipped; port 5060 when none is given). False when there is no such URI
// or its port is not 1..65535.
bool UriHostPort(std::string_view text, std::string& host, int& port);

// Whether the request's To header carries a tag (the request belongs to a dialog).
bool HasToTag(std::string_view message);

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

// "SIP/2.0 483 Too Many Hops" for a request: its Via, From, To (with a tag of ours when it has
// none), Call-ID and CSeq lines, no body.
StringEx TooManyHopsReply(const StringEx& request);

}  // namespace siptext
