/*
 * Computes an MD5 digest incrementally. Update starts a context through Begin on first use and
 * hands bytes to Absorb, which fills a 64-byte buffer and passes each full block to Transform to
 * fold into the four-word state. Finish pads the message, appends its bit length and writes the
 * 16-byte digest and its 32-digit lowercase hex text. The result accessors call Finish themselves,
 * so reading any result ends the hashing.
 */
#include "foundation/MD5.h"

#include <cstring>

namespace {

// T[i] = floor(2^32 * |sin(i + 1)|), RFC 1321 section 3.4.
constexpr uint32_t kT[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left-rotation amounts per round (S11..S44).
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

inline uint32_t RotateLeft(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t LoadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void StoreLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

}  // namespace

MD5::MD5() = default;

MD5::~MD5() { Reset(); }

void MD5::Reset() {
  context_.reset();
  std::memset(hex_, 0, sizeof hex_);
  std::memset(digest_, 0, sizeof digest_);
}

void MD5::Begin() {
  // Only the first call builds a context; later calls keep the running state, which lets Update
  // and Finish both call it.
  if (context_) return;
  Reset();
  context_ = std::make_unique<Context>();
  context_->state[0] = 0x67452301;
  context_->state[1] = 0xefcdab89;
  context_->state[2] = 0x98badcfe;
  context_->state[3] = 0x10325476;
  context_->bits = 0;
  std::memset(context_->buffer, 0, sizeof context_->buffer);
}

void MD5::Transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLe32(block + 4 * i);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    const int round = i / 16;
    uint32_t f;
    int g;
    // The round picks both the mixing function and the order of message words: at step 17, case 1
    // reads word (5*17+1) mod 16 = 6.
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        g = i;
        break;
      case 1:
        f = (b & d) | (c & ~d);
        g = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
        break;
    }
    const uint32_t sum = a + f + kT[i] + x[g];
    // The registers move one place, and only b takes the newly mixed value.
    a = d;
    d = c;
    c = b;
    b = b + RotateLeft(sum, kShift[round][i % 4]);
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void MD5::Absorb(const uint8_t* bytes, size_t length) {
  Context& ctx = *context_;
  // The count of bytes already buffered follows from the running bit count: after 100 bytes, bits
  // is 800 and used is 100 mod 64 = 36.
  size_t used = static_cast<size_t>((ctx.bits >> 3) & 63);
  ctx.bits += static_cast<uint64_t>(length) << 3;
  size_t i = 0;
  // With used 36 and length 100, 28 bytes complete the buffer, bytes 28 to 91 are hashed straight
  // from the input, and the last 8 stay buffered.
  if (used + length >= 64) {
    const size_t fill = 64 - used;
    std::memcpy(ctx.buffer + used, bytes, fill);
    Transform(ctx.state, ctx.buffer);
    for (i = fill; i + 63 < length; i += 64) Transform(ctx.state, bytes + i);
    used = 0;
  }
  std::memcpy(ctx.buffer + used, bytes + i, length - i);
}

bool MD5::Update(const void* bytes, size_t length) {
  if (Finished()) return false;
  // Empty input succeeds without starting a context; a null pointer with a nonzero length fails.
  if (length == 0) return true;
  if (bytes == nullptr) return false;
  Begin();
  Absorb(static_cast<const uint8_t*>(bytes), length);
  return true;
}

void MD5::Finish() {
  if (Finished()) return;
  Begin();
  Context& ctx = *context_;
  uint8_t length[8];
  // The length is taken before padding because Absorb adds every padded byte to bits.
  StoreLe32(length, static_cast<uint32_t>(ctx.bits));
  StoreLe32(length + 4, static_cast<uint32_t>(ctx.bits >> 32));
  // Pad with 0x80 and zeros to 56 bytes modulo 64, then the bit length before padding.
  static const uint8_t kPadding[64] = {0x80};
  const size_t used = static_cast<size_t>((ctx.bits >> 3) & 63);
  // With used 60, 60 pad bytes reach 120, which is 56 mod 64, leaving room for the 8 length bytes.
  const size_t pad = used < 56 ? 56 - used : 120 - used;
  Absorb(kPadding, pad);
  Absorb(length, 8);
  for (int i = 0; i < 4; ++i) StoreLe32(digest_ + 4 * i, ctx.state[i]);
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    hex_[2 * i] = kDigits[digest_[i] >> 4];
    hex_[2 * i + 1] = kDigits[digest_[i] & 15];
  }
  hex_[32] = '\0';
}

const char* MD5::HexText() {
  Finish();
  return hex_;
}

const uint8_t* MD5::Digest() {
  Finish();
  return digest_;
}

StringEx MD5::HexDigest() {
  Finish();
  return StringEx(hex_);
}
