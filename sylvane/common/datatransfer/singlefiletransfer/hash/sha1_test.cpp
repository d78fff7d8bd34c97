/*
 * Compares the hasher with fixed digests and with OpenSSL's one-shot EVP digest, which serves as
 * the independent reference. The tests cover uneven feeding across block boundaries, the byte
 * count, and reading a state in mid-stream to resume from it in a second hasher.
 */
#include "sylvane/common/datatransfer/singlefiletransfer/hash/sha1.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace sylvane::datatransfer::hash {
namespace {

std::string OpenSslSha1Hex(std::span<const std::byte> data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kDigits[md[i] >> 4]);
    out.push_back(kDigits[md[i] & 15]);
  }
  return out;
}

std::vector<std::byte> RandomData(std::size_t n, std::mt19937_64& rng) {
  std::vector<std::byte> out(n);
  for (auto& b : out) b = static_cast<std::byte>(rng());
  return out;
}

TEST(Sha1Test, KnownDigests) {
  // The digest of no input, then that of "abc".
  EXPECT_EQ(Sha1().HexUpper(), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
  Sha1 s;
  const std::string abc = "abc";
  s.Update(std::as_bytes(std::span(abc.data(), abc.size())));
  EXPECT_EQ(s.HexUpper(), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

TEST(Sha1Test, EqualsOpenSslAcrossLengthsAndFeeds) {
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // Padding needs one marker byte and an 8-byte length. 55 bytes still fit them into one 64-byte
  // block and 56 need a second; 119 and 120 are the same edge one block later.
  for (std::size_t size : {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 100000}) {
    const std::vector<std::byte> data = RandomData(size, rng);
    Sha1 s;
    // Uneven pieces cross the block boundaries at random places.
    for (std::size_t off = 0; off < size;) {
      // Pieces of 1 to 150 bytes, so that some stay within a block and others span more than one.
      const std::size_t n = std::min<std::size_t>(size - off, rng() % 150 + 1);
      s.Update(std::span(data).subspan(off, n));
      off += n;
    }
    EXPECT_EQ(s.HexUpper(), OpenSslSha1Hex(data)) << "size " << size;
    EXPECT_EQ(s.Count(), size);
  }
}

TEST(Sha1Test, StateAtBlockBoundaryResumesToTheSameDigest) {
  std::mt19937_64 rng(7);
  const std::vector<std::byte> data = RandomData(64 * 100 + 33, rng);
  Sha1 head;
  // 2560 bytes are 40 whole blocks, so nothing is buffered and the state can be read.
  head.Update(std::span(data).first(64 * 40));
  const auto state = head.State();
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->PartOffset, 64 * 40);
  ASSERT_EQ(state->H.size(), 5U);
  for (std::int64_t w : state->H) EXPECT_TRUE(w >= 0 && w <= 0xFFFFFFFFLL);

  auto resumed = Sha1::FromState(*state);
  ASSERT_TRUE(resumed.has_value());
  // The remaining 3873 bytes end in a partial block of 33, so the resumed hasher must carry the
  // right total length into its padding.
  resumed->Update(std::span(data).subspan(64 * 40));
  EXPECT_EQ(resumed->HexUpper(), OpenSslSha1Hex(data));

  // Off a block boundary there is no state to read, and none to resume from.
  head.Update(std::span(data).subspan(64 * 40, 3));
  EXPECT_FALSE(head.State().has_value());
  // Refused in turn for an offset off the block boundary, for a missing word and for a negative
  // word.
  EXPECT_FALSE(Sha1::FromState({{1, 2, 3, 4, 5}, 10}).has_value());
  EXPECT_FALSE(Sha1::FromState({{1, 2, 3, 4}, 64}).has_value());
  EXPECT_FALSE(Sha1::FromState({{1, 2, 3, 4, -5}, 64}).has_value());
}

}  // namespace
}  // namespace sylvane::datatransfer::hash
