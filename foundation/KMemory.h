// KMemory, KMemoryManager: the per-thread block pool behind StringEx.
// Internal to the foundation: only StringEx (and its tests) include this header.
//
// Each thread has its own manager with eight free lists (16 to 2048 bytes), so taking and
// returning string storage never takes a lock. A block goes back to the pool of the thread
// that releases it. Each class has a net counter; above its limit the releasing thread frees
// its whole list of that class, at most once every 10,000 ms for the whole process.
// A thread's pool (and every block on its lists) is freed when the thread ends.
#pragma once

#include <cstdint>

class StringEx;

// One block record. Owns its bytes when tag is 'm'.
class KMemory {
 public:
  // n <= 0: a block without bytes (tag 'f'); otherwise n bytes from the heap when
  // n < 100,000,000 (data stays null when the heap fails or n is too large).
  explicit KMemory(int n);
  ~KMemory();
  KMemory(const KMemory&) = delete;
  KMemory& operator=(const KMemory&) = delete;

  // Records alive in the process (every thread); for leak tests.
  static int64_t LiveCount();

  int32_t size;   // bytes of the block: a class size or the exact size of a large block
  KMemory* next;  // next block on a free list; null when not listed
  char* data;     // the bytes; null when the block has none
  char tag;       // 'm' owns bytes, 'f' has no bytes, 's' bytes being freed
};

// One per thread, reached only through the static operations (calling thread's pool).
class KMemoryManager {
 public:
  static constexpr int kClasses = 8;
  static constexpr int kClassSizes[kClasses] = {16, 32, 64, 128, 256, 512, 1024, 2048};
  static constexpr int32_t kTrimLimits[kClasses] = {400000, 260000, 12800, 64000,
                                                    32000,  24000,  16000, 8000};
  static constexpr uint32_t kTrimIntervalMs = 10000;

  // A block of more than size bytes below 2048 (a class block), or exactly size bytes from
  // 2048 on; null for size <= 0 or when the heap fails. Creates the calling thread's pool.
  static KMemory* Get(int size);
  // Gives block back: to the calling thread's list for a class size, to the heap for an exact
  // block. Clears string->block when it points to block (string may be null).
  static void Release(StringEx* string, KMemory* block);
  // Frees the calling thread's list of classSize, unless any thread trimmed within the last
  // 10,000 ms.
  static void Trim(int classSize);

  // Frees every list of the calling thread's pool and zeroes its counters, at once (no gate).
  static void ReleaseAll();
  // Frees at most maxBlocks blocks of the calling thread's pool lists (no gate); true when
  // the lists are empty afterwards.
  static bool ReleaseSome(int maxBlocks);
  // Blocks on the calling thread's pool lists (0 without a pool).
  static int PooledBlocks();

  // Calling thread's pool; null before its first request (and after the thread's teardown).
  static KMemoryManager* Current();
  // Index 0..7 of a class size, -1 for any other size.
  static int ClassIndex(int classSize);
  // Blocks on list i of this pool.
  int ListLength(int i) const;
  // Test seam: forget the last trim so that the next trim runs at once.
  static void ResetTrimGate();

  KMemory* heads[kClasses] = {};    // free list heads, class order
  int32_t counters[kClasses] = {};  // net released-minus-handed-out count per class
};
