#include "sylvane/common/runtime/vformat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace sylvane::runtime {
namespace {

TEST(FormatVTest, Scalars) {
  EXPECT_EQ(FormatV("text"), "text");
  EXPECT_EQ(FormatV(std::string("a b")), "a b");
  EXPECT_EQ(FormatV(true), "true");
  EXPECT_EQ(FormatV(-42), "-42");
  EXPECT_EQ(FormatV(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(FormatV(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(FormatV(nullptr), "<nil>");
}

TEST(FormatVTest, Floats) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"},         {1.5, "1.5"},       {100000.0, "100000"}, {1e6, "1e+06"}, {1234567.0, "1.234567e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-2.25, "-2.25"},     {0.1, "0.1"},   {1e100, "1e+100"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatV(v), want) << want;
  EXPECT_EQ(FormatV(std::nan("")), "NaN");
  EXPECT_EQ(FormatV(-std::numeric_limits<double>::infinity()), "-Inf");
}

TEST(FormatVTest, ListsAndMaps) {
  EXPECT_EQ(FormatV(std::vector<std::string>{"a", "b", "c"}), "[a b c]");
  EXPECT_EQ(FormatV(std::vector<std::string>{}), "[]");
  EXPECT_EQ(FormatV(std::vector<std::int64_t>{3, -1}), "[3 -1]");
  EXPECT_EQ(FormatV(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}, {"Z", "0"}}), "map[Z:0 a:1 b:2]");
  EXPECT_EQ(FormatV(std::map<std::string, std::int64_t>{}), "map[]");
  EXPECT_EQ(FormatMap({{"Path", "/x"}, {"Code", FormatV(7)}, {"List", FormatList(std::vector<std::string>{"p", "q"})}}),
            "map[Code:7 List:[p q] Path:/x]");
}

}  // namespace
}  // namespace sylvane::runtime
