#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "sylvane/sdk/kettu-utils/utils.h"

namespace sylvane::sdk::kettu_utils {
namespace {

TEST(KettuUtilsNonce, DistinctLowerHexEvenWithinOneMillisecond) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string n = GetNonce();
    EXPECT_TRUE(std::regex_match(n, std::regex("^[0-9a-f]{32}$"))) << n;
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(KettuUtilsDate, HttpDateForm) {
  runtime::FakeClock clock(runtime::SysTime(std::chrono::seconds(1797370446)));
  EXPECT_EQ(GetDateUTCString(clock), "Tue, 15 Dec 2026 21:34:06 GMT");
}

}  // namespace
}  // namespace sylvane::sdk::kettu_utils
