// IPv4 address texts: our own parser with the classic dotted-address rules, the number-to-text
// form, and the machine's own IPv4 addresses. Public to every subsystem; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Parses an IPv4 text by the classic rules: 1 to 4 parts separated by '.', each part decimal,
// octal (leading 0) or hexadecimal (leading 0x/0X); "a" is 32 bits, "a.b" is 8.24, "a.b.c"
// is 8.8.16, "a.b.c.d" is 8.8.8.8. Nothing may follow the last part (no blanks, no bytes of any
// kind), no part may be empty, and every part must fit its width. On success stores the address
// in host byte order (first octet in the high byte) and returns true; *out is untouched otherwise.
bool ParseIpv4(std::string_view text, uint32_t* out);

// Same for a zero-terminated text (nullptr: false).
bool ParseIpv4(const char* text, uint32_t* out);

// The dotted-decimal text of an address in host byte order ("10.0.0.1").
std::string Ipv4ToText(uint32_t hostOrder);

// The machine's own IPv4 addresses as texts: "127.0.0.1" first, then the addresses of the
// interfaces that are up and not loopback, in the order the kernel lists them, without
// duplicates. Never queries DNS. On failure of the interface query only "127.0.0.1".
std::vector<std::string> OwnIpv4Addresses();

}  // namespace plat
