// Thin POSIX socket wrappers for IPv4 and the calling thread's last socket error.
// Public to every subsystem. Every wrapper records its outcome in the thread-local last
// socket error: 0 on success, else the errno mapped to the Windows Sockets code where the
// system compares codes (receive time-out 10060, would-block 10035, datagram too big 10040,
// ...); errno values without a mapping are kept as they are. Common::LastErrorText(99999)
// reads that error through LastSocketError() and SocketErrorText().
#pragma once

#include <cstdint>
#include <string>

namespace plat {

using SocketHandle = int;
inline constexpr SocketHandle kInvalidSocket = -1;

// Codes the system compares by number.
inline constexpr int kErrWaitTimeout = 258;         // a wait timed out
inline constexpr int kErrOperationAborted = 995;    // I/O aborted by a close
inline constexpr int kErrIoPending = 997;           // I/O still pending
inline constexpr int kErrInterrupted = 10004;       // EINTR
inline constexpr int kErrWouldBlock = 10035;        // EAGAIN/EWOULDBLOCK on a non-blocking call
inline constexpr int kErrMessageSize = 10040;       // datagram larger than the buffer
inline constexpr int kErrAddressInUse = 10048;      // EADDRINUSE
inline constexpr int kErrConnectionReset = 10054;   // ECONNRESET
inline constexpr int kErrTimedOut = 10060;          // receive/send time-out (SO_RCVTIMEO/SO_SNDTIMEO)
inline constexpr int kErrConnectionRefused = 10061; // ECONNREFUSED

// The calling thread's last socket error (0 = none).
int LastSocketError();
void SetLastSocketError(int code);

// Maps an errno value to the code kept as last socket error. timeoutArmed: the call ran
// under SO_RCVTIMEO/SO_SNDTIMEO, so EAGAIN means the time-out (10060), not would-block.
int MapErrno(int err, bool timeoutArmed);

// The operating system's message for a code kept by the wrappers (mapped or raw errno),
// or an empty text when there is none.
std::string SocketErrorText(int code);

// A blocking IPv4 datagram socket (close-on-exec); kInvalidSocket on failure.
SocketHandle OpenUdpSocket();
// A blocking IPv4 TCP socket (close-on-exec); kInvalidSocket on failure.
SocketHandle OpenTcpSocket();
// Makes s non-blocking; false (and the last socket error) on failure.
bool SetNonBlocking(SocketHandle s);

// setsockopt with an int value.
bool SetOptionInt(SocketHandle s, int level, int name, int value);
// Asks for a socket buffer of `bytes` (name: SO_RCVBUF or SO_SNDBUF), through the privileged
// option (SO_RCVBUFFORCE, SO_SNDBUFFORCE) where the process may pass the system's cap
// (net.core.rmem_max, wmem_max), which Linux applies to the plain option without an error.
// Returns the size granted, read back, in the units asked (Linux reports twice the size, the
// half it keeps for its bookkeeping included); -1 when the option could not be set or read
// (the last socket error says why).
int SetBufferSize(SocketHandle s, int name, int bytes);
// SO_RCVTIMEO / SO_SNDTIMEO in milliseconds (0 = no time-out).
bool SetReceiveTimeout(SocketHandle s, int ms);
bool SetSendTimeout(SocketHandle s, int ms);

// bind to addr:port (port in host order).
bool BindIpv4(SocketHandle s, uint32_t addr, uint16_t port);
// The bound port in host order, 0 when unknown.
uint16_t LocalPort(SocketHandle s);

struct IcmpErrorsMet;
// One datagram to addr:port (port in host order), never raising SIGPIPE. The byte count
// sent, or -1 with the last socket error set. dontWait: never waits for room in the send
// buffer (a full one fails at once with would-block, 10035), whatever the socket's mode.
// A send that meets an earlier datagram's ICMP error (EnableIcmpErrors) empties the error
// queue and sends again; what it emptied is added to *met (when not null).
int SendDatagram(SocketHandle s, const void* data, int length, uint32_t addr, uint16_t port,
                 bool dontWait = false, IcmpErrorsMet* met = nullptr);

// One datagram of a batch for SendDatagrams.
struct OutDatagram {
  const void* data = nullptr;
  int length = 0;
  uint32_t addr = 0;  // network byte order
  uint16_t port = 0;  // host order
};
// The datagrams in order, with as few system calls as the kernel allows (sendmmsg), never
// raising SIGPIPE. Returns how many from the first on were sent; when that is below count,
// items[result] failed and the last socket error says why (0 is returned when the first one
// failed). count above 0. ICMP errors met on the way: as SendDatagram. dontWait: as
// SendDatagram (a full send buffer stops the batch with would-block, 10035).
int SendDatagrams(SocketHandle s, const OutDatagram* items, int count,
                  IcmpErrorsMet* met = nullptr, bool dontWait = false);
// One datagram into buf. The datagram's length, 0 after a shutdown, or -1 with the last
// socket error set (10060 when the receive time-out ran out). A datagram longer than
// capacity is discarded and reported as -1 with 10040. addr/port (host order) may be null.
int ReceiveDatagram(SocketHandle s, void* buf, int capacity, uint32_t* addr, uint16_t* port);

// Up to count datagrams (recvmmsg): blocks like ReceiveDatagram for the first one, then takes
// without waiting what is already queued. bufs[i] has room for capacity bytes; lengths[i]
// gets the datagram's real length (above capacity: it did not fit and was discarded; 0: a
// zero-length datagram or the end after a shutdown), addrs[i] (network order) and ports[i]
// (host order) its sender. Returns how many were taken (at least 1), 0 after a shutdown, or
// -1 with the last socket error set (10060 when the receive time-out ran out).
int ReceiveDatagrams(SocketHandle s, char* const* bufs, int capacity, int count, int* lengths,
                     uint32_t* addrs, uint16_t* ports);
// shutdown(SHUT_RDWR): wakes a thread blocked in ReceiveDatagram, which then returns 0.
// Unconnected datagram sockets report ENOTCONN but are woken all the same; that is no error.
// An ICMP error that the kernel reported for a datagram this socket sent.
struct IcmpError {
  uint8_t type = 0;       // ICMP type (3: destination unreachable)
  uint8_t code = 0;       // ICMP code (3: port unreachable)
  uint32_t dest = 0;      // destination of the datagram, network byte order
  uint16_t destPort = 0;  // its port
};
// Asks the kernel to report ICMP errors of an unconnected UDP socket (IP_RECVERR): a receive
// (or send) then fails once per error and the error waits in the socket's error queue,
// which must be emptied with DrainIcmpErrors. True when set.
bool EnableIcmpErrors(SocketHandle s);
// Empties the error queue without blocking; returns how many errors it held and stores the
// last one in *last (when not null and there was one).
int DrainIcmpErrors(SocketHandle s, IcmpError* last);
// Whether a socket error code (LastSocketError) is one that an ICMP error gives.
bool IsIcmpErrorCode(int code);
// The ICMP errors that sends took off a socket's error queue: how many, and the last.
struct IcmpErrorsMet {
  int count = 0;
  IcmpError last;
};

void ShutdownBoth(SocketHandle s);
// close(); the handle must no longer be used by any thread.
void CloseSocket(SocketHandle s);

}  // namespace plat
