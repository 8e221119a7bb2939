// SendBatch: the datagrams that one thread sends while a batch is open leave together when
// it closes, each socket's run of them in one system call where the socket's send queue is
// idle. Public: the router opens one around each batch of received datagrams it processes;
// LSocket::SendTo and SendBuffer (through SockSendThread::AddData) hand it their datagrams.
//
// A held datagram keeps its place among the same socket's datagrams of this thread (they
// leave in the order given) and goes the way AddData sends one: to a socket whose queue is
// empty and whose send thread is idle, at once from this thread (LSocket::SendRunNow; what
// finds the send buffer full joins the queue); otherwise behind what waits in the queue, its
// thread woken as AddData wakes it (an open SockSendThread::WakeBatch defers that). What a
// batch changes: a datagram leaves when the thread's outermost batch closes (or when kMaxHeld
// are held), not at once, and the true of SendTo means "taken", as it does for a queued one.
//
// Threads: a batch belongs to the thread that opens it; batches nest and the outermost one
// sends. The sockets and send threads of held datagrams must outlive the batch (a router's
// do: sockets are freed only after the routers that may hold them have ended).
#pragma once

#include "foundation/StringEx.h"

class LSocket;
class SockSendThread;

class SendBatch {
 public:
  // Most datagrams a thread holds; one more sends the held ones first.
  static constexpr int kMaxHeld = 64;

  SendBatch();
  // The outermost batch of the thread sends what it holds.
  ~SendBatch();
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  // With a batch open on the calling thread: keeps a copy of the datagram (1 to
  // PacketB::kMaxLength bytes, checked by the caller) for `sender`, the send thread of
  // `socket`, and returns true. Without one: false, and the caller sends it its own way.
  static bool Hold(SockSendThread* sender, LSocket* socket, const StringEx& ip, int port,
                   int length, const void* data);
  // Datagrams the calling thread holds now.
  static int Held();

 private:
  // Hands every held datagram on, socket by socket, each socket's in the order given.
  static void SendHeld();
};
