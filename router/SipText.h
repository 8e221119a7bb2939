// SIP text helpers shared by the routing steps: Via and branch texts, the hop count
// (Max-Forwards) and the balancer's own stateless answer. Internal to router/. Pure functions
// of their arguments, safe on any thread.
#pragma once

#include <string_view>

#include "foundation/StringEx.h"

namespace siptext {

// The first value of the first Via header line ("via" or "v", any case, blanks before the
// colon allowed) of the message head, trimmed, up to the first comma; empty when there is
// none.
std::string_view TopViaValue(std::string_view message);

// Whether the message head holds any Via header line.
bool HasVia(std::string_view message);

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
