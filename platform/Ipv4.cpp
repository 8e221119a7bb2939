#include "platform/Ipv4.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

namespace plat {
namespace {

// Reads one numeric part starting at text[i]; advances i past it. The part must start with a
// digit; "0x" needs at least one hex digit; octal parts refuse 8 and 9. Values above 32 bits fail.
bool ReadPart(std::string_view text, size_t& i, uint64_t& value) {
  const size_t n = text.size();
  if (i >= n || text[i] < '0' || text[i] > '9') return false;
  unsigned base = 10;
  if (text[i] == '0') {
    base = 8;
    ++i;
    if (i < n && (text[i] == 'x' || text[i] == 'X')) {
      base = 16;
      ++i;
      if (i >= n || !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
  }
  value = 0;
  while (i < n) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      break;
    }
    if (digit >= base) return false;  // 8 or 9 in an octal part
    value = value * base + digit;
    if (value > 0xFFFFFFFFull) return false;
    ++i;
  }
  return true;
}

}  // namespace

bool ParseIpv4(std::string_view text, uint32_t* out) {
  uint64_t parts[4] = {0, 0, 0, 0};
  size_t count = 0;
  size_t i = 0;
  for (;;) {
    if (count == 4) return false;
    if (!ReadPart(text, i, parts[count])) return false;
    ++count;
    if (i == text.size()) break;
    if (text[i] != '.') return false;  // anything else trailing
    ++i;                               // a dot must be followed by another part
  }
  uint64_t value = 0;
  switch (count) {
    case 1:
      value = parts[0];
      break;
    case 2:
      if (parts[0] > 0xFF || parts[1] > 0xFFFFFF) return false;
      value = (parts[0] << 24) | parts[1];
      break;
    case 3:
      if (parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFFFF) return false;
      value = (parts[0] << 24) | (parts[1] << 16) | parts[2];
      break;
    default:
      if (parts[0] > 0xFF || parts[1] > 0xFF || parts[2] > 0xFF || parts[3] > 0xFF) return false;
      value = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
      break;
  }
  if (out) *out = static_cast<uint32_t>(value);
  return true;
}

bool ParseIpv4(const char* text, uint32_t* out) {
  if (!text) return false;
  return ParseIpv4(std::string_view(text), out);
}

std::string Ipv4ToText(uint32_t hostOrder) {
  // Written by hand: every received datagram's source goes through here, and the C library's
  // formatting costs more than the rest of the receive thread's work on a datagram.
  char buf[16];
  char* p = buf;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const unsigned octet = (hostOrder >> shift) & 0xFFu;
    if (octet >= 100) *p++ = static_cast<char>('0' + octet / 100);
    if (octet >= 10) *p++ = static_cast<char>('0' + octet / 10 % 10);
    *p++ = static_cast<char>('0' + octet % 10);
    if (shift > 0) *p++ = '.';
  }
  return std::string(buf, static_cast<size_t>(p - buf));
}

std::vector<std::string> OwnIpv4Addresses() {
  std::vector<std::string> list;
  list.emplace_back("127.0.0.1");
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return list;
  for (ifaddrs* ifa = head; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
    if (!(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
    std::string text = Ipv4ToText(ntohl(sin->sin_addr.s_addr));
    if (text.empty()) continue;
    if (std::find(list.begin(), list.end(), text) == list.end()) list.push_back(std::move(text));
  }
  freeifaddrs(head);
  return list;
}

}  // namespace plat
