// MD5: the MD5 message digest of RFC 1321 over bytes given in one or more updates, handed out
// as 16 bytes or 32 lower-case hex digits. Public to every subsystem (the admin login uses it
// through Common::Md5Hex). One object belongs to one thread.
//
// Life: fresh (no context) -> digesting (first non-empty Update, or Finish) -> finished (hex
// text set). A finished object refuses Update until Reset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/StringEx.h"

class MD5 {
 public:
  MD5();
  ~MD5();
  MD5(const MD5&) = delete;
  MD5& operator=(const MD5&) = delete;

  // Frees the context, clears the hex text and zeroes the digest.
  void Reset();
  // Makes the context with the initial state when there is none (after a Reset).
  void Begin();
  // Digests length bytes. False once finished and for null bytes with a non-zero length;
  // true for length 0 (nothing happens, no context is made).
  bool Update(const void* bytes, size_t length);
  // Ends the digest (an object that got no bytes digests the empty input); nothing when
  // already finished.
  void Finish();
  // Finish, then the 32 lower-case hex digits.
  StringEx HexDigest();
  // The same text without a StringEx: 32 digits and a terminating zero, valid while the
  // object lives and is not Reset.
  const char* HexText();
  // Finish, then the 16 digest bytes.
  const uint8_t* Digest();

  bool Finished() const { return hex_[0] != '\0'; }

 private:
  struct Context {
    uint32_t state[4];
    uint64_t bits;           // message length in bits, modulo 2^64
    uint8_t buffer[64];      // bytes of the block not yet transformed
  };

  static void Transform(uint32_t state[4], const uint8_t block[64]);
  void Absorb(const uint8_t* bytes, size_t length);

  std::unique_ptr<Context> context_;  // null while fresh
  char hex_[33] = {};
  uint8_t digest_[16] = {};
};
