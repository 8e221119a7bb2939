// The client directory: which texts make an address key, how entries outlive or follow their
// router and age out.
#include <gtest/gtest.h>

#include <xxhash.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "router/ClientDirectory.h"

namespace {

// Entries are identities only: any distinct addresses do.
const Router* const kA = reinterpret_cast<const Router*>(0x1000);
const Router* const kB = reinterpret_cast<const Router*>(0x2000);

TEST(ClientDirectoryTest, AddressKeysTakeDottedIpv4AndARealPortOnly) {
  struct Case {
    const char* ip;
    int port;
    bool ok;
  } cases[] = {
      {"127.0.0.2", 5060, true},   {"10.1.2.3", 1, true},        {"255.255.255.255", 65535, true},
      {"127.0.0.2", 0, false},     {"127.0.0.2", 65536, false},  {"127.0.0", 5060, false},
      {"127.0.0.2.1", 5060, false}, {"127.0.0.256", 5060, false}, {"127.0.0.x", 5060, false},
      {"host.example", 5060, false}, {"", 5060, false},          {"127.0.0.2 ", 5060, false},
      {"1234.0.0.1", 5060, false},
  };
  for (const Case& c : cases) {
    uint64_t key = 0;
    EXPECT_EQ(c.ok, ClientDirectory::AddressKey(c.ip, c.port, &key)) << c.ip << ":" << c.port;
  }
  uint64_t a = 0;
  uint64_t b = 0;
  ASSERT_TRUE(ClientDirectory::AddressKey("127.0.0.2", 5062, &a));
  ASSERT_TRUE(ClientDirectory::AddressKey("127.0.0.2", 5064, &b));
  EXPECT_NE(a, b);
}

// A reset or a router's replacement releases the router: what its clients' addresses and
// users were entered with stays known, without a router.
TEST(ClientDirectoryTest, AddressesAndUsersOutliveTheirRouter) {
  ClientDirectory d;
  d.Enter("127.0.0.2", 5062, "alice", kA, 1000);
  d.Enter("127.0.0.3", 5062, "bob", kB, 1000);
  const Router* held = nullptr;
  EXPECT_TRUE(d.FindAddress("127.0.0.2", 5062, &held));
  EXPECT_EQ(kA, held);
  EXPECT_FALSE(d.FindAddress("127.0.0.2", 5063));
  EXPECT_EQ(kA, d.FindUser("alice"));
  EXPECT_EQ(nullptr, d.FindUser("Alice"));  // byte-exact

  d.Enter("127.0.0.4", 5062, "alice", kB, 1000);  // alice again, at another router
  EXPECT_EQ(kB, d.FindUser("alice"));

  d.Release(kB);
  EXPECT_TRUE(d.FindAddress("127.0.0.3", 5062, &held));  // still a client's address
  EXPECT_EQ(nullptr, held);
  EXPECT_EQ(nullptr, d.FindUser("bob"));
  EXPECT_EQ(nullptr, d.FindUser("alice"));
  EXPECT_EQ(3, d.AddressCount());
  EXPECT_EQ(2, d.UserCount());
  std::string ip;
  int port = 0;
  ASSERT_TRUE(d.FindUserAddress("alice", &ip, &port));  // where alice was entered last
  EXPECT_EQ("127.0.0.4:5062", ip + ":" + std::to_string(port));
  ASSERT_TRUE(d.FindUserAddress("bob", &ip, &port));
  EXPECT_EQ("127.0.0.3:5062", ip + ":" + std::to_string(port));
}

TEST(ClientDirectoryTest, AUserIsFoundAtTheAddressItWasLastEnteredWith) {
  ClientDirectory d;
  d.Enter("127.0.0.4", 5062, "bob", kA, 1000);
  std::string ip;
  int port = 0;
  ASSERT_TRUE(d.FindUserAddress("bob", &ip, &port));
  EXPECT_EQ("127.0.0.4", ip);
  EXPECT_EQ(5062, port);
  d.Enter("10.200.3.255", 65535, "bob", kB, 1000);
  ASSERT_TRUE(d.FindUserAddress("bob", &ip, &port));
  EXPECT_EQ("10.200.3.255", ip);
  EXPECT_EQ(65535, port);
  EXPECT_FALSE(d.FindUserAddress("carol", &ip, &port));
  d.Enter("host.example", 5062, "carol", kA, 1000);  // no address key: the user only
  EXPECT_FALSE(d.FindUserAddress("carol", &ip, &port));
  EXPECT_EQ(kA, d.FindUser("carol"));
}

// A user goes where the request it sent last placed it, however late the server accepts an
// earlier one; only a REGISTER tells where its phone is.
TEST(ClientDirectoryTest, AUserStaysWhereItsLastRequestPlacedIt) {
  ClientDirectory d;
  std::string ip;
  int port = 0;
  uint64_t registered = 0;
  d.Enter("127.0.0.4", 34001, "bob", kA, 1000, 7, true);  // REGISTER #7 from the new binding
  d.Enter("127.0.0.4", 31000, "bob", kA, 1001, 5, true);  // #5, from the old one, accepted late
  ASSERT_TRUE(d.FindUserAddress("bob", &ip, &port, &registered));
  EXPECT_EQ("127.0.0.4:34001", ip + ":" + std::to_string(port));
  EXPECT_EQ(7u, registered);
  d.Enter("127.0.0.5", 5062, "bob", kA, 1002, 9, false);  // a call of another phone of bob's
  ASSERT_TRUE(d.FindUserAddress("bob", &ip, &port, &registered));
  EXPECT_EQ("127.0.0.5:5062", ip + ":" + std::to_string(port));
  EXPECT_EQ(0u, registered) << "a dialog says nothing of where the registered phone is";
  d.Enter("127.0.0.6", 5062, "bob", kA, 1003);  // order unknown: the entry takes it
  ASSERT_TRUE(d.FindUserAddress("bob", &ip, &port));
  EXPECT_EQ("127.0.0.6:5062", ip + ":" + std::to_string(port));
}

TEST(ClientDirectoryTest, EntriesAgeOutFromTheirLastEntryAcrossTheTickWrap) {
  ClientDirectory d;
  const uint32_t start = 0xFFFFFF00u;
  d.Enter("127.0.0.2", 5062, "alice", kA, start);
  d.Enter("127.0.0.3", 5062, "bob", kA, start);
  d.Enter("127.0.0.3", 5062, "bob", kA, start + 5000);  // entered again later
  d.Expire(start + 6000, 3000, 3000);
  EXPECT_FALSE(d.FindAddress("127.0.0.2", 5062));
  EXPECT_EQ(nullptr, d.FindUser("alice"));
  EXPECT_TRUE(d.FindAddress("127.0.0.3", 5062));
  EXPECT_EQ(kA, d.FindUser("bob"));
  d.Expire(start + 9000, 3000, 3000);
  EXPECT_EQ(0, d.AddressCount());
  EXPECT_EQ(0, d.UserCount());
}

// XXH64 (seed 0) of a 16-byte text is two invertible steps, one per 8-byte lane: for any first
// lane a second lane gives the same hash as a given name. Returns such a name of letters and
// digits, "" when none was found.
std::string NameWithTheSameSeedZeroHash(const std::string& name) {
  constexpr uint64_t kP1 = 0x9E3779B185EBCA87ull;
  constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;
  constexpr uint64_t kP4 = 0x85EBCA77C2B2AE63ull;
  constexpr uint64_t kP5 = 0x27D4EB2F165667C5ull;
  auto rotl = [](uint64_t x, int r) { return (x << r) | (x >> (64 - r)); };
  auto inverse = [](uint64_t a) {  // of an odd number, modulo 2^64 (Newton)
    uint64_t x = a;
    for (int i = 0; i < 6; ++i) x *= 2 - a * x;
    return x;
  };
  auto round = [&](uint64_t lane) { return rotl(lane * kP2, 31) * kP1; };
  auto unround = [&](uint64_t k) { return rotl(k * inverse(kP1), 33) * inverse(kP2); };
  auto lane = [](const std::string& text, size_t at) {
    uint64_t v = 0;
    std::memcpy(&v, text.data() + at, 8);
    return v;
  };
  auto afterFirst = [&](uint64_t first) {
    return rotl((kP5 + 16) ^ round(first), 27) * kP1 + kP4;
  };
  const uint64_t target = afterFirst(lane(name, 0)) ^ round(lane(name, 8));
  for (uint32_t n = 0; n < 10000000; ++n) {
    char head[9];
    std::snprintf(head, sizeof head, "u%07u", n);
    const std::string first(head, 8);
    const uint64_t second = unround(target ^ afterFirst(lane(first, 0)));
    std::string tail(8, '\0');
    std::memcpy(tail.data(), &second, 8);
    bool plain = true;
    for (char c : tail) plain = plain && std::isalnum(static_cast<unsigned char>(c));
    if (plain) return first + tail;
  }
  return std::string();
}

// A user entry names its own user only: a name chosen to share a hash with another user's does
// not find that user's router (the balancer would hand it that user's requests).
TEST(ClientDirectoryTest, AChosenNameDoesNotFindAnotherUsersRouter) {
  const std::string alice = "alice.smith-1234";
  const std::string twin = NameWithTheSameSeedZeroHash(alice);
  ASSERT_EQ(16u, twin.size());
  ASSERT_NE(alice, twin);
  ASSERT_EQ(XXH64(alice.data(), alice.size(), 0), XXH64(twin.data(), twin.size(), 0));
  ClientDirectory d;
  d.Enter("127.0.0.2", 5062, alice, kA, 1000);
  EXPECT_EQ(kA, d.FindUser(alice));
  EXPECT_EQ(nullptr, d.FindUser(twin));
  d.Enter("127.0.0.3", 5062, twin, kB, 1000);
  EXPECT_EQ(kA, d.FindUser(alice));
  EXPECT_EQ(kB, d.FindUser(twin));
  EXPECT_EQ(2, d.UserCount());
}

}  // namespace
