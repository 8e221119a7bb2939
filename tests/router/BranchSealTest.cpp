// The way back sealed into the branch of the balancer's own Via: the keyed hash against the
// published SipHash-2-4 vectors, what a sealed part opens to, that it stays the same for the
// same request (its retransmissions and CANCEL) and that no changed byte, other tail or other
// Call-ID opens.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/StringEx.h"
#include "router/BranchSeal.h"

namespace {

std::string Sealed(const std::string& ip, int port, const std::string& tail,
                   const std::string& callId) {
  StringEx out;
  BranchSeal::Append(out, ip, port, tail, callId);
  return std::string(out.View());
}

TEST(BranchSealTest, KeyedHashIsSipHash24) {
  // The reference key 00..0f and messages 00..(n-1), from the algorithm's paper.
  const uint64_t k0 = 0x0706050403020100ull;
  const uint64_t k1 = 0x0f0e0d0c0b0a0908ull;
  struct Vector {
    size_t length;
    uint64_t hash;
  };
  const Vector vectors[] = {{0, 0x726fdb47dd0e0e31ull},
                            {1, 0x74f839c593dc67fdull},
                            {7, 0xab0200f58b01d137ull},
                            {8, 0x93f5f5799a932462ull},
                            {15, 0xa129ca6149be45e5ull},
                            {63, 0x958a324ceb064572ull}};
  for (const Vector& v : vectors) {
    std::string message;
    for (size_t i = 0; i < v.length; ++i) message += static_cast<char>(i);
    EXPECT_EQ(v.hash, BranchSeal::SipHash(message, k0, k1)) << v.length;
  }
}

TEST(BranchSealTest, OpensToTheSourceItSealed) {
  struct Case {
    const char* ip;
    int port;
    const char* tail;
    const char* callId;
  };
  const Case cases[] = {
      {"127.0.0.2", 5062, "abc-1", "call-1@client"},
      {"0.0.0.1", 1, "", "c"},
      {"255.255.255.255", 65535, "z9hG4bK776", "a very long call id with blanks"},
      {"192.168.1.5", 40000, "0123456789abcdef0123456789abcdef", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip);
    const std::string sealed = Sealed(c.ip, c.port, c.tail, c.callId);
    ASSERT_EQ(BranchSeal::kSize, sealed.size());
    for (const char ch : sealed) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(ch))) << sealed;
    // The same request (a retransmission, its CANCEL) gets the same branch.
    EXPECT_EQ(sealed, Sealed(c.ip, c.port, c.tail, c.callId));
    std::string ip;
    int port = 0;
    std::string_view tail;
    const std::string branch = sealed + c.tail;
    ASSERT_TRUE(BranchSeal::Open(branch, c.callId, &ip, &port, &tail));
    EXPECT_EQ(c.ip, ip);
    EXPECT_EQ(c.port, port);
    EXPECT_EQ(c.tail, tail);
  }
}

TEST(BranchSealTest, NothingElseOpens) {
  const std::string tail = "abc-1";
  const std::string callId = "call-1@client";
  const std::string sealed = Sealed("127.0.0.2", 5062, tail, callId);
  std::string ip = "unchanged";
  int port = -1;
  auto opens = [&](const std::string& branch, const std::string& id) {
    return BranchSeal::Open(branch, id, &ip, &port);
  };
  EXPECT_FALSE(opens(sealed + tail, "call-2@client"));
  EXPECT_FALSE(opens(sealed + "abc-2", callId));
  EXPECT_FALSE(opens(sealed.substr(0, BranchSeal::kSize - 1), callId));
  EXPECT_FALSE(opens(tail, callId));
  for (size_t i = 0; i < sealed.size(); ++i) {
    std::string changed = sealed;
    changed[i] = changed[i] == '0' ? '1' : '0';
    EXPECT_FALSE(opens(changed + tail, callId)) << i;
    changed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(sealed[i])));
    if (changed[i] != sealed[i]) {
      EXPECT_FALSE(opens(changed + tail, callId)) << i;
    }
  }
  EXPECT_EQ("unchanged", ip);
  EXPECT_EQ(-1, port);
}

TEST(BranchSealTest, OnlyAnIpv4SourceIsSealed) {
  for (const auto& [ip, port] : std::initializer_list<std::pair<const char*, int>>{
           {"::1", 5060}, {"host.example", 5060}, {"127.0.0.1", 0}, {"127.0.0.1", 65536},
           {"", 5060}, {"1.2.3.4.5", 5060}, {"0177.0.0.1x", 5060}}) {
    EXPECT_EQ("", Sealed(ip, port, "t", "c")) << ip << ":" << port;
  }
}

}  // namespace
