/*
 * Seals and opens the way back carried in a branch. Append turns an IPv4 address and port into 12
 * hexadecimal digits and adds 16 more from SealOf, a SipHash-2-4 under a key drawn once per
 * process. Open reads the same 28 digits back, recomputes the seal over the text behind them and
 * the Call-ID, and gives out the address only when both agree. SipHasher takes its input in
 * pieces, so SealOf feeds the six head bytes, the tail, a newline and the Call-ID without joining
 * them into one buffer.
 */
#include "router/BranchSeal.h"

#include <arpa/inet.h>
#include <endian.h>

#include <cstdint>
#include <cstring>

#include "foundation/CommonText.h"
#include "foundation/StringEx.h"

namespace {

struct Key {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// Drawn at the first call; a function-local static is initialised once even when threads race to
// it, so every seal and every check in the process use one key.
const Key& ProcessKey() {
  // Four draws of 31 bits each: 124 key bits from the kernel's source.
  static const Key key = [] {
    auto draw = [] { return static_cast<uint64_t>(CommonText::RandomNumber()); };
    Key k;
    k.k0 = (draw() << 33) ^ draw();
    k.k1 = (draw() << 33) ^ draw();
    return k;
  }();
  return key;
}

constexpr uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// SipHash-2-4, fed in pieces: no buffer for the text it seals.
class SipHasher {
 public:
  explicit SipHasher(const Key& key)
      : v0_(key.k0 ^ 0x736f6d6570736575ull),
        v1_(key.k1 ^ 0x646f72616e646f6dull),
        v2_(key.k0 ^ 0x6c7967656e657261ull),
        v3_(key.k1 ^ 0x7465646279746573ull) {}
  // Bytes are taken little-endian and in order, so feeding "ab" then "cd" gives the hash of
  // "abcd"; the first loop closes the word a previous piece left open, so the word loop always
  // starts on an 8-byte boundary.
  void Add(std::string_view text) {
    const char* p = text.data();
    size_t n = text.size();
    // The word begun by the last piece first, then whole words, then the rest.
    while (n > 0 && size_ % 8 != 0) {
      AddByte(*p++);
      --n;
    }
    for (; n >= 8; n -= 8, p += 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      Take(le64toh(word));
      size_ += 8;
    }
    while (n-- > 0) AddByte(*p++);
  }
  uint64_t Finish() {
    // The last word holds the 0 to 7 leftover bytes and, in its top byte, the total length mod
    // 256: 13 bytes leave 5 in word_ and put 13 in bits 56 to 63.
    Take(word_ | (static_cast<uint64_t>(size_ & 0xFF) << 56));
    v2_ ^= 0xFF;
    for (int i = 0; i < 4; ++i) Round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void Round() {
    v0_ += v1_;
    v1_ = Rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = Rotl(v0_, 32);
    v2_ += v3_;
    v3_ = Rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = Rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = Rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = Rotl(v2_, 32);
  }
  void AddByte(char c) {
    // Byte k of a word goes to bits 8k to 8k+7; the word is mixed in only once all 8 are filled.
    word_ |= static_cast<uint64_t>(static_cast<unsigned char>(c)) << (8 * (size_ % 8));
    if (++size_ % 8 == 0) {
      Take(word_);
      word_ = 0;
    }
  }
  void Take(uint64_t m) {
    v3_ ^= m;
    Round();
    Round();
    v0_ ^= m;
  }

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t word_ = 0;
  size_t size_ = 0;
};

constexpr char kHex[] = "0123456789abcdef";

// Only lowercase digits, the ones PutHex writes, so a branch with uppercase hexadecimal does not
// open.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The digits of value, most significant first, count of them.
void PutHex(char* out, uint64_t value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    out[i] = kHex[value & 0xF];
    value >>= 4;
  }
}

bool GetHex(std::string_view text, uint64_t* value) {
  uint64_t v = 0;
  for (const char c : text) {
    const int d = HexValue(c);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  *value = v;
  return true;
}

// The seal of a way back: address (network order), port, tail, a separator that a tail's
// token bytes never hold, Call-ID.
uint64_t SealOf(uint32_t address, int port, std::string_view tail, std::string_view callId) {
  const char head[] = {static_cast<char>(address >> 24), static_cast<char>(address >> 16),
                       static_cast<char>(address >> 8),  static_cast<char>(address),
                       static_cast<char>(port >> 8),     static_cast<char>(port)};
  SipHasher h(ProcessKey());
  h.Add(std::string_view(head, sizeof head));
  h.Add(tail);
  h.Add("\n");
  h.Add(callId);
  return h.Finish();
}

}  // namespace

uint64_t BranchSeal::SipHash(std::string_view text, uint64_t k0, uint64_t k1) {
  SipHasher h(Key{k0, k1});
  h.Add(text);
  return h.Finish();
}

void BranchSeal::Append(StringEx& out, std::string_view ip, int port, std::string_view tail,
                        std::string_view callId) {
  if (port < 1 || port > 65535 || ip.size() > 15) return;
  char ipText[16];
  std::memcpy(ipText, ip.data(), ip.size());
  ipText[ip.size()] = '\0';
  in_addr parsed{};
  if (inet_pton(AF_INET, ipText, &parsed) != 1) return;
  // Host order, so PutHex writes the first octet first and the head SealOf hashes matches what
  // Open rebuilds from the digits.
  const uint32_t address = ntohl(parsed.s_addr);
  char sealed[kSize];
  PutHex(sealed, address, 8);
  PutHex(sealed + 8, static_cast<uint64_t>(port), 4);
  PutHex(sealed + 12, SealOf(address, port, tail, callId), 16);
  out += std::string_view(sealed, kSize);
}

bool BranchSeal::Open(std::string_view afterPrefix, std::string_view callId, std::string* ip,
                      int* port, std::string_view* tail) {
  if (afterPrefix.size() < kSize) return false;
  uint64_t address = 0;
  uint64_t portValue = 0;
  uint64_t seal = 0;
  // Each field must be lowercase hexadecimal only; port 0 is refused, and four digits cannot
  // exceed 65535.
  if (!GetHex(afterPrefix.substr(0, 8), &address) || !GetHex(afterPrefix.substr(8, 4), &portValue) ||
      !GetHex(afterPrefix.substr(12, 16), &seal) || portValue < 1) {
    return false;
  }
  const std::string_view rest = afterPrefix.substr(kSize);
  // The seal covers the tail after the 28 digits, so a changed tail, Call-ID, address or port
  // fails here, before any output is written.
  if (SealOf(static_cast<uint32_t>(address), static_cast<int>(portValue), rest, callId) != seal) {
    return false;
  }
  in_addr a{};
  a.s_addr = htonl(static_cast<uint32_t>(address));
  char text[INET_ADDRSTRLEN];
  if (inet_ntop(AF_INET, &a, text, sizeof text) == nullptr) return false;
  *ip = text;
  *port = static_cast<int>(portValue);
  if (tail != nullptr) *tail = rest;
  return true;
}
