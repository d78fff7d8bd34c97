#include "sylvane/common/runtime/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace sylvane::runtime {
namespace {

class FixedRandom final : public RandomSource {
 public:
  explicit FixedRandom(std::uint8_t v) : v_(v) {}
  void Fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = v_;
  }

 private:
  std::uint8_t v_;
};

TEST(UuidTest, VersionAndVariantBitsOverRandomBytes) {
  FixedRandom ones(0xFF);
  EXPECT_EQ(Uuid::NewV4(ones).ToString(), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  FixedRandom zeros(0x00);
  EXPECT_EQ(Uuid::NewV4(zeros).ToString(), "00000000-0000-4000-8000-000000000000");
}

// 8-4-4-4-12 lower hex, version nibble 4, variant nibble 8..b.
bool WellFormed(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

TEST(UuidTest, SystemUuidsHaveTheTextFormAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string s = NewUuidString();
    ASSERT_TRUE(WellFormed(s)) << s;
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(UuidTest, ParseRoundTripAndRejects) {
  const Uuid u = Uuid::NewV4();
  EXPECT_EQ(Uuid::Parse(u.ToString()), u);
  auto upper = Uuid::Parse("FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->Version(), 4);
  for (const char* bad : {"", "ffffffff-ffff-4fff-bfff-fffffffffff", "ffffffffxffff-4fff-bfff-ffffffffffff",
                          "gfffffff-ffff-4fff-bfff-ffffffffffff"}) {
    EXPECT_FALSE(Uuid::Parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace sylvane::runtime
