/*
 * Hashes a text with XXH64 under a seed drawn once per process.
 */
#include "router/SeededHash.h"

#include <xxhash.h>

#include "foundation/CommonText.h"

uint64_t SeededHash64(std::string_view text) {
  // A function-local static: both draws happen once, on the first call, and every later call
  // reuses this seed.
  static const uint64_t seed = (static_cast<uint64_t>(CommonText::RandomNumber()) << 32) ^
                               static_cast<uint64_t>(CommonText::RandomNumber());
  return XXH64(text.data(), text.size(), seed);
}
