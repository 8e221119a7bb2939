/*
 * Checks the MD5 class against known digests: whole input in one Update, split across two or three
 * updates around block and padding edges, byte by byte, and a million bytes in 1000-byte chunks.
 * The tests also pin the object's states. HexDigest or Digest finishes the object, and repeated
 * calls return the same result. A finished object refuses Update until Reset. HexDigest and
 * HexText yield the same 32 lowercase hex digits.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/MD5.h"
#include "foundation/StringEx.h"

namespace {

// Digests the input in a single Update. A refused update fails the test, but a digest is still
// returned.
std::string Hex(const std::string& input) {
  MD5 md5;
  EXPECT_TRUE(md5.Update(input.data(), input.size()));
  return md5.HexDigest().c_str();
}

struct Vector {
  std::string input;
  const char* hex;
};

// RFC 1321 appendix A.5, then inputs around the padding boundaries (56 bytes leave no room
// for the length field in the same block) checked against an independent MD5.
std::vector<Vector> Vectors() {
  std::string binary;
  // Since 7 is odd, i*7+3 modulo 256 takes each byte value once over the first 256 bytes. For
  // example, i=219 gives 1536, which is byte 0.
  for (int i = 0; i < 300; ++i) binary += static_cast<char>((i * 7 + 3) & 0xff);
  return {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {std::string(57, 'a'), "652b906d60af96844ebd21b674f35e93"},
      {std::string(63, 'a'), "b06521f39153d618550606be297466d5"},
      {std::string(64, 'a'), "014842d480b571495a4a0363793f7367"},
      {std::string(65, 'a'), "c743a45e0d2e6a95cb859adae0248435"},
      {std::string(119, 'a'), "8a7bd0732ed6a28ce75f6dabc90e1613"},
      {std::string(120, 'a'), "5f61c0ccad4cac44c75ff505e1f1e537"},
      {std::string(127, 'a'), "020406e1d05cdc2aa287641f7ae2cc39"},
      {std::string(128, 'a'), "e510683b3f5ffe4093d021808bc6ff70"},
      {std::string(129, 'a'), "b325dc1c6f5e7a2b7cf465b9feab7948"},
      {std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"},
      {binary, "3ea74b65673e1390b90da3e462c02f9f"},  // every byte value, zero bytes included
  };
}

TEST(MD5Test, KnownDigestsInOneUpdate) {
  for (const Vector& v : Vectors()) EXPECT_EQ(Hex(v.input), v.hex) << v.input.size() << " bytes";
}

// The same digests when the input arrives in two or three updates split around the block and
// padding boundaries, and byte by byte.
TEST(MD5Test, KnownDigestsSplitAcrossUpdates) {
  // With 55 bytes, the 0x80 pad byte and the 8-byte length still fit in one block (55+1+8=64);
  // from 56 on they spill into a second block. The other values sit on either side of the 64-byte
  // block edges.
  const size_t splits[] = {1, 55, 56, 63, 64, 65, 119, 120, 127, 128};
  for (const Vector& v : Vectors()) {
    const std::string& in = v.input;
    for (size_t first : splits) {
      // Splits at or past the end are skipped, so the empty input is only exercised by the
      // byte-by-byte loop, where no Update runs at all.
      if (first >= in.size()) continue;
      MD5 two;
      ASSERT_TRUE(two.Update(in.data(), first));
      ASSERT_TRUE(two.Update(in.data() + first, in.size() - first));
      EXPECT_EQ(std::string(two.HexDigest().c_str()), v.hex) << in.size() << " split at " << first;
      for (size_t second : splits) {
        // The second split must lie strictly between the first and the end, so each of the three
        // updates gets at least one byte.
        if (second <= first || second >= in.size()) continue;
        MD5 three;
        three.Update(in.data(), first);
        three.Update(in.data() + first, second - first);
        three.Update(in.data() + second, in.size() - second);
        EXPECT_EQ(std::string(three.HexText()), v.hex) << in.size() << " split at " << first << "," << second;
      }
    }
    MD5 bytes;
    for (char c : in) ASSERT_TRUE(bytes.Update(&c, 1));
    EXPECT_EQ(std::string(bytes.HexText()), v.hex) << in.size() << " byte by byte";
  }
}

TEST(MD5Test, MillionAsInLargeUpdates) {
  const std::string chunk(1000, 'a');
  MD5 md5;
  // 1000 = 15*64+40, so each update leaves 40 bytes buffered, and later updates must join them
  // with the next chunk across a block edge.
  for (int i = 0; i < 1000; ++i) md5.Update(chunk.data(), chunk.size());
  EXPECT_EQ(std::string(md5.HexText()), "7707d6ae4e027c70eea2a935c2296f21");
}

TEST(MD5Test, FreshObjectDigestsEmptyInputOnce) {
  MD5 md5;
  EXPECT_FALSE(md5.Finished());
  // A zero-length update on an unfinished object succeeds and does not finish it.
  EXPECT_TRUE(md5.Update("ignored", 0));  // nothing happens
  EXPECT_FALSE(md5.Finished());
  const StringEx first = md5.HexDigest();
  EXPECT_EQ(first, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_TRUE(md5.Finished());
  EXPECT_EQ(md5.HexDigest(), first);  // unchanged on the second call
  EXPECT_EQ(first.Length(), 32);
}

TEST(MD5Test, FinishedRefusesUpdatesUntilReset) {
  MD5 md5;
  ASSERT_TRUE(md5.Update("abc", 3));
  EXPECT_EQ(md5.HexDigest(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_FALSE(md5.Update("more", 4));
  EXPECT_FALSE(md5.Update("", 0));  // finished comes first
  EXPECT_EQ(md5.HexDigest(), "900150983cd24fb0d6963f7d28e17f72");

  // Reset clears the finished state so a new input can be digested.
  md5.Reset();
  EXPECT_FALSE(md5.Finished());
  ASSERT_TRUE(md5.Update("a", 1));
  EXPECT_EQ(md5.HexDigest(), "0cc175b9c0f1b6a831c399e269772661");

  MD5 nullBytes;
  // A null pointer is refused when a length is given. With length zero it is accepted, and the
  // object still digests the empty input.
  EXPECT_FALSE(nullBytes.Update(nullptr, 5));
  EXPECT_TRUE(nullBytes.Update(nullptr, 0));
  EXPECT_EQ(nullBytes.HexDigest(), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(MD5Test, DigestBytesMatchLowerCaseHex) {
  MD5 md5;
  md5.Update("message digest", 14);
  const uint8_t* d = md5.Digest();
  const std::string hex = md5.HexText();
  ASSERT_EQ(hex.size(), 32u);
  char buf[3];
  for (int i = 0; i < 16; ++i) {
    // Each digest byte must match its pair of hex digits. For example, the first byte for "message
    // digest" is 0xf9, giving "f9" at positions 0 and 1.
    std::snprintf(buf, sizeof buf, "%02x", d[i]);
    EXPECT_EQ(hex.substr(static_cast<size_t>(2 * i), 2), buf);
  }
  for (char c : hex) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
  md5.Reset();
  EXPECT_EQ(md5.Digest()[0], 0xd4);  // after a Reset, Digest() finishes the empty input
  EXPECT_EQ(md5.Digest()[15], 0x7e);
}

}  // namespace
