// LoggedText: how text that came from the network is shown in a log line. Control bytes
// (below 0x20, and 0x7f) are written as "\xNN", so that a sender can neither end the line
// nor start one of its own; the text is cut after its first `cap` bytes, marked by "...".
// Public to every subsystem.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "foundation/StringEx.h"

// What a log line shows of a received message at most: enough for its start line and the
// first headers.
inline constexpr size_t kLoggedMessageCap = 300;
// What a log line shows of a single received value (a Call-ID, a user name, an address).
inline constexpr size_t kLoggedValueCap = 120;

// The first `cap` bytes of `text`, control bytes escaped, "..." when text was longer.
std::string LoggedText(std::string_view text, size_t cap);
// The same as a StringEx, for the log lines built from StringEx.
StringEx LoggedStr(std::string_view text, size_t cap = kLoggedValueCap);
