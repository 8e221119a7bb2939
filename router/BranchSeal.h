// BranchSeal: the way back of a client's request, carried in the branch of the balancer's own
// Via toward a server (RFC 3261 16.11 lets a proxy keep its state there): the request's source
// IPv4 address and port, sealed with a key drawn once per process, so that an answer goes to
// its own request's source whatever others sent with its Call-ID, and nobody outside can
// write a way back that the balancer takes.
//
// The sealed part is kSize hexadecimal digits: 8 of the source address, 4 of its port and 16 of
// a SipHash-2-4 of the address, the port, the client's branch tail and the Call-ID. It stands
// right behind the balancer's own branch prefix, in front of the client's tail, so that a
// request's retransmissions, its CANCEL and the ACK of a failed INVITE (same source, tail and
// Call-ID) carry the same branch as the request. A key of the process is no secret from a
// keyed hash that can be run backwards (a seeded XXH64 gives up its seed to one known input
// and output); SipHash is made for this.
// Internal to router/ (and its tests).
//
// Threads: any; the key is drawn at the first use and never changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class StringEx;

class BranchSeal {
 public:
  static constexpr size_t kSize = 28;

  // Appends the sealed way back of a request from ip:port with the client's branch tail and
  // the Call-ID to out. Nothing when ip is no IPv4 address or the port is outside 1..65535.
  static void Append(StringEx& out, std::string_view ip, int port, std::string_view tail,
                     std::string_view callId);
  // Reads what follows the balancer's own branch prefix: true when it begins with a way back
  // whose seal checks for the tail behind it and callId; *ip and *port then name the source and
  // *tail (when given) is the client's tail. False leaves them as they were.
  static bool Open(std::string_view afterPrefix, std::string_view callId, std::string* ip,
                   int* port, std::string_view* tail = nullptr);

  // SipHash-2-4 of text under the key k0, k1 (what seals a way back, under the process's key).
  static uint64_t SipHash(std::string_view text, uint64_t k0, uint64_t k1);
};
