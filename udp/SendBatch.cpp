/*
 * Keeps each thread's open batches in thread-local storage. Constructing a SendBatch raises the
 * depth, and Hold copies a datagram into a PacketB that is reused on later batches. The destructor
 * that brings the depth back to zero calls SendHeld, which groups the held entries by send thread
 * and hands each group to SockSendThread::AddRun in the order given.
 */
#include "udp/SendBatch.h"

#include <cstring>
#include <memory>
#include <vector>

#include "udp/PacketB.h"
#include "udp/SockSendThread.h"

namespace {

// The calling thread's open batches and what they hold.
struct HeldDatagrams {
  int depth = 0;  // open batches
  int count = 0;  // entries[0, count) are held
  // Made as needed and kept for the thread's later batches.
  std::vector<std::unique_ptr<PacketB>> entries;
  // senders[i] is the send thread for entries[i].
  SockSendThread* senders[SendBatch::kMaxHeld] = {};
};

thread_local HeldDatagrams t_held;

}  // namespace

SendBatch::SendBatch() { ++t_held.depth; }

SendBatch::~SendBatch() {
  HeldDatagrams& held = t_held;
  if (--held.depth > 0) return;
  SendHeld();
}

int SendBatch::Held() { return t_held.count; }

bool SendBatch::Hold(SockSendThread* sender, LSocket* socket, const StringEx& ip, int port,
                     int length, const void* data) {
  HeldDatagrams& held = t_held;
  if (held.depth < 1) return false;
  // A 65th datagram first sends the 64 already held, so count never goes past kMaxHeld.
  if (held.count == kMaxHeld) SendHeld();
  if (held.count == static_cast<int>(held.entries.size())) {
    held.entries.push_back(std::make_unique<PacketB>());
  }
  PacketB& entry = *held.entries[static_cast<size_t>(held.count)];
  entry.socket = socket;
  entry.port = port;
  entry.ip = ip;
  std::memcpy(entry.data, data, static_cast<size_t>(length));
  entry.length = length;
  held.senders[held.count++] = sender;
  return true;
}

void SendBatch::SendHeld() {
  HeldDatagrams& held = t_held;
  const int count = held.count;
  // The count is cleared before anything is handed on, but the entries stay readable until a later
  // Hold reuses them.
  held.count = 0;
  bool taken[kMaxHeld] = {};
  PacketB* run[kMaxHeld];
  for (int i = 0; i < count; ++i) {
    if (taken[i]) continue;
    SockSendThread* sender = held.senders[i];
    int n = 0;
    // With senders A, B, A: i=0 gathers entries 0 and 2 for A, and i=1 gathers entry 1 for B.
    for (int j = i; j < count; ++j) {
      if (!taken[j] && held.senders[j] == sender) {
        taken[j] = true;
        run[n++] = held.entries[static_cast<size_t>(j)].get();
      }
    }
    sender->AddRun(run, n);
  }
}
