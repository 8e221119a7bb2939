// SeededHash64: XXH64 of a text with a seed drawn once per process, so that nobody outside can
// pick texts that fall together (share a shard or a bucket, or stand for one another's key).
// Internal to router/ (and its tests).
//
// Threads: any.
#pragma once

#include <cstdint>
#include <string_view>

uint64_t SeededHash64(std::string_view text);
