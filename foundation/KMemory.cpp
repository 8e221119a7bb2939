#include "foundation/KMemory.h"

#include <atomic>
#include <bit>
#include <climits>
#include <cstdlib>
#include <new>

#include "foundation/StringEx.h"
#include "platform/Clock.h"

namespace {

constexpr int kMaxHeapBlock = 100000000;
constexpr int kMaxTrimBlocks = 9999999;

// Tick of the last trim of any thread; 0 = never. Relaxed: at worst two threads trim at
// about the same time.
std::atomic<uint32_t> g_lastTrimTick{0};
// Live block records; relaxed, read by tests only.
std::atomic<int64_t> g_liveBlocks{0};

// The calling thread's pool; null until its first request.
thread_local KMemoryManager* t_manager = nullptr;
// Set once the thread's pool has been torn down (thread exit). Later requests of that thread
// (destructors of other thread-local objects) take and free blocks on the heap directly.
thread_local bool t_poolGone = false;

void FreeList(KMemory*& head, int max) {
  int n = 0;
  while (head != nullptr && n < max) {
    KMemory* b = head;
    head = b->next;
    delete b;
    ++n;
  }
}

// Frees the calling thread's pool when the thread ends.
struct PoolOwner {
  ~PoolOwner() {
    KMemoryManager* m = t_manager;
    t_manager = nullptr;
    t_poolGone = true;
    if (m == nullptr) return;
    for (KMemory*& head : m->heads) FreeList(head, INT_MAX);
    delete m;
  }
};

KMemoryManager* ThreadManager() {
  if (t_manager == nullptr && !t_poolGone) {
    // Constructing the owner registers its destructor for this thread's exit.
    static thread_local PoolOwner owner;
    (void)owner;
    t_manager = new (std::nothrow) KMemoryManager();
  }
  return t_manager;
}

KMemory* NewBlock(int size) { return new (std::nothrow) KMemory(size); }

bool Usable(const KMemory* b) {
  return b != nullptr && b->tag == 'm' && b->data != nullptr && b->size >= 16;
}

}  // namespace

KMemory::KMemory(int n) : size(0), next(nullptr), data(nullptr), tag('f') {
  g_liveBlocks.fetch_add(1, std::memory_order_relaxed);
  if (n <= 0) return;
  size = n;
  tag = 'm';
  if (n < kMaxHeapBlock) data = static_cast<char*>(std::malloc(static_cast<size_t>(n)));
}

KMemory::~KMemory() {
  if (tag == 'm' && data != nullptr) {
    tag = 's';
    std::free(data);
    data = nullptr;
  }
  g_liveBlocks.fetch_sub(1, std::memory_order_relaxed);
}

int64_t KMemory::LiveCount() { return g_liveBlocks.load(std::memory_order_relaxed); }

KMemory* KMemoryManager::Get(int size) {
  KMemoryManager* m = ThreadManager();
  if (size <= 0) return nullptr;
  KMemory* b = nullptr;
  if (size < 2048 && m != nullptr) {
    int i = std::bit_width(static_cast<unsigned>(size)) - 4;
    if (i < 0) i = 0;
    if (m->heads[i] == nullptr) {
      KMemory* fresh = NewBlock(kClassSizes[i]);
      if (fresh == nullptr) return nullptr;
      m->heads[i] = fresh;
    }
    b = m->heads[i];
    m->heads[i] = b->next;
    b->next = nullptr;
    // A thread that only takes blocks counts down without end: stop at the floor instead
    // of overflowing.
    if (m->counters[i] > INT32_MIN) --m->counters[i];
  } else if (size < 2048) {
    // The thread's pool is gone (thread teardown): a class block straight from the heap.
    int i = std::bit_width(static_cast<unsigned>(size)) - 4;
    if (i < 0) i = 0;
    b = NewBlock(kClassSizes[i]);
  } else {
    b = NewBlock(size);
  }
  if (Usable(b)) return b;
  delete b;  // the heap failed: do not strand the record
  return nullptr;
}

void KMemoryManager::Release(StringEx* string, KMemory* block) {
  if (block == nullptr) return;
  if (string != nullptr && string->block == block) string->block = nullptr;
  // A thread that never asked for a block still gets a pool here, so that blocks made on
  // other threads are not stranded.
  KMemoryManager* m = ThreadManager();
  if (block->size < 16 || block->data == nullptr || block->tag != 'm') return;
  int i = ClassIndex(block->size);
  if (i >= 0 && m != nullptr) {
    block->next = m->heads[i];
    m->heads[i] = block;
    if (m->counters[i] < INT32_MAX) ++m->counters[i];
    if (m->counters[i] > kTrimLimits[i]) Trim(kClassSizes[i]);
    return;
  }
  if (i >= 0 || block->size >= 2048) {
    // An exact block, or any block once the thread's pool is gone.
    delete block;
  }
  // Any other size below 2048 does not belong to the pool: left alone.
}

void KMemoryManager::Trim(int classSize) {
  uint32_t now = plat::Tick();
  uint32_t last = g_lastTrimTick.load(std::memory_order_relaxed);
  if (last != 0 && now - last <= kTrimIntervalMs) return;
  g_lastTrimTick.store(now, std::memory_order_relaxed);
  int i = ClassIndex(classSize);
  KMemoryManager* m = t_manager;
  if (i < 0 || m == nullptr) return;
  m->counters[i] = 0;
  FreeList(m->heads[i], kMaxTrimBlocks);
}

void KMemoryManager::ReleaseAll() {
  KMemoryManager* m = t_manager;
  if (m == nullptr) return;
  for (int i = 0; i < kClasses; ++i) {
    m->counters[i] = 0;
    FreeList(m->heads[i], INT_MAX);
  }
}

bool KMemoryManager::ReleaseSome(int maxBlocks) {
  KMemoryManager* m = t_manager;
  if (m == nullptr) return true;
  for (int i = 0; i < kClasses; ++i) {
    if (m->heads[i] == nullptr) continue;
    int freed = 0;
    while (m->heads[i] != nullptr && freed < maxBlocks) {
      KMemory* b = m->heads[i];
      m->heads[i] = b->next;
      delete b;
      ++freed;
    }
    maxBlocks -= freed;
    m->counters[i] = m->heads[i] == nullptr ? 0 : m->counters[i] - freed;
    if (maxBlocks <= 0) {
      for (int j = i; j < kClasses; ++j) {
        if (m->heads[j] != nullptr) return false;
      }
      return true;
    }
  }
  return true;
}

int KMemoryManager::PooledBlocks() {
  const KMemoryManager* m = t_manager;
  if (m == nullptr) return 0;
  int blocks = 0;
  for (int i = 0; i < kClasses; ++i) blocks += m->ListLength(i);
  return blocks;
}

KMemoryManager* KMemoryManager::Current() { return t_manager; }

int KMemoryManager::ClassIndex(int classSize) {
  for (int i = 0; i < kClasses; ++i) {
    if (kClassSizes[i] == classSize) return i;
  }
  return -1;
}

int KMemoryManager::ListLength(int i) const {
  if (i < 0 || i >= kClasses) return 0;
  int n = 0;
  for (const KMemory* b = heads[i]; b != nullptr; b = b->next) ++n;
  return n;
}

void KMemoryManager::ResetTrimGate() { g_lastTrimTick.store(0, std::memory_order_relaxed); }
