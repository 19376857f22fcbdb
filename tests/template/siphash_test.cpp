/*
 * Checks the SipHash implementation against fixed vectors. Both the 2-4 and the 1-3 round variants
 * are run over counting messages with a counting key. The 1-3 variant is also run with its default
 * key over text, fed whole and then split into two pieces at every position. The lengths 0, 1, 7,
 * 8, 9, 15, 16 and 63 cover the empty message, partial final blocks, exact multiples of the 8-byte
 * block and one past them.
 */
#include "template/siphash.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tp {
namespace {

// Expected values come from siphash_reference.py next to this file, an
// independent implementation checked against the published SipHash-2-4
// vectors.
std::vector<std::uint8_t> counting(std::size_t n) {
  // Bytes 0, 1, 2 and so on; the cast would wrap after 255, but no length used here reaches that.
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i)
    bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

constexpr std::uint64_t kK0 = 0x0706050403020100ULL;  // key bytes 00..0f
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

struct Vector {
  std::size_t length;
  std::uint64_t sip24;
  std::uint64_t sip13;
};

TEST(SipHash, MatchesReferenceVectorsWithCountingKeyAndMessage) {
  const Vector vectors[] = {
      {0, 0x726fdb47dd0e0e31, 0xabac0158050fc4dc},  {1, 0x74f839c593dc67fd, 0xc9f49bf37d57ca93},
      {7, 0xab0200f58b01d137, 0xd3927d989bb11140},  {8, 0x93f5f5799a932462, 0x369095118d299a8e},
      {9, 0x9e0082df0ba9e4b0, 0x25a48eb36c063de4},  {15, 0xa129ca6149be45e5, 0xd320d86d2a519956},
      {16, 0x3f2acc7f57c29bdb, 0xcc4fdd1a7d908b66}, {63, 0x958a324ceb064572, 0x9d199062b7bbb3a8},
  };
  for (const auto& v : vectors) {
    auto message = counting(v.length);
    // Both variants take the same key pair and message, so each vector checks the two round counts
    // side by side.
    SipHasher<2, 4> h24(kK0, kK1);
    h24.write(message);
    EXPECT_EQ(h24.finish(), v.sip24) << "length " << v.length;
    SipHasher13 h13(kK0, kK1);
    h13.write(message);
    EXPECT_EQ(h13.finish(), v.sip13) << "length " << v.length;
  }
}

TEST(SipHash, ZeroKeysAndPiecewiseInput) {
  const std::pair<std::string, std::uint64_t> vectors[] = {
      {"", 0xd1fba762150c532c},
      {"a", 0x407448d2b89b1813},
      {"abcdefgh", 0x3f7b849c0b8e35ea},
      {"hello, world", 0xd792fbf81ec197f9},
      {"id: x\nblocks: []\n\xff", 0xaf97c1b7dde58e55},
  };
  for (const auto& [text, expected] : vectors) {
    SipHasher13 whole;
    whole.write(text);
    EXPECT_EQ(whole.finish(), expected) << text;
    // Split at every position: the result depends only on the bytes.
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
      SipHasher13 pieces;
      pieces.write(std::string_view(text).substr(0, cut));
      pieces.write(std::string_view(text).substr(cut));
      EXPECT_EQ(pieces.finish(), expected) << text << " split at " << cut;
    }
  }
}

}  // namespace
}  // namespace tp
