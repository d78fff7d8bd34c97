// Fuzz loops over the runtime's parsers of outside text: whatever the input,
// no crash or undefined behaviour, and what is accepted reads back the same.

#include <gtest/gtest.h>

#include <cctype>

#include "sylvane/common/runtime/path.h"
#include "sylvane/common/runtime/timetext.h"
#include "sylvane/common/runtime/uuid.h"
#include "tests/support/fuzz_input.h"

namespace sylvane::runtime {
namespace {

// Rejected input passes, so the test binds only what a parser accepts. The seeds sit at edges: the
// years 1 and 9999, a leap day, a fraction before 1970 with a large offset, and 30 February, which
// is no date.
TEST(TextFuzzTest, TimeTextsParseBackToTheSameInstant) {
  const std::vector<std::string> seeds = {"2024-03-05 07:08:09.000000001-05:30",
                                          "0001-01-01 00:00:00+00:00",
                                          "9999-12-31T23:59:59.999999999Z",
                                          "2000-02-29t00:00:00z",
                                          "1969-12-31 23:59:59.5+23:59",
                                          "2024-02-30 00:00:00+00:00",
                                          ""};
  testsupport::fuzzinput::ForEachInput(seeds, [](const std::string& in) {
    if (auto t = ParseDbTime(in)) {
      auto back = ParseDbTime(FormatDbTime(*t));
      ASSERT_TRUE(back) << in;
      EXPECT_EQ(*back, *t) << in;
    }
    if (auto t = ParseRFC3339(in)) {
      // The nano form is needed here: FormatRFC3339 leaves the fraction out and could not give the
      // same time back.
      auto back = ParseRFC3339(FormatRFC3339Nano(*t));
      ASSERT_TRUE(back) << in;
      EXPECT_EQ(*back, *t) << in;
      EXPECT_FALSE(FormatRFC3339Milli(t->Local()).empty());
    }
  });
}

// Checks rules that tie the helpers to each other instead of fixed results, so no expected text is
// needed for an arbitrary input.
TEST(TextFuzzTest, PathHelpersKeepTheirLaws) {
  const std::vector<std::string> seeds = {"a/b/../c", "/x/./y//z/", "../../a",      "/", ".", "..",
                                          "a/..",     "//..//a/b",  "dir/name.ext", ""};
  testsupport::fuzzinput::ForEachInput(seeds, [&](const std::string& in) {
    const std::string clean = CleanPath(in);
    EXPECT_EQ(CleanPath(clean), clean) << in;
    EXPECT_FALSE(clean.empty());
    (void)DirPath(in);
    (void)BaseName(in);
    const auto names = SplitNames(in);
    EXPECT_FALSE(names.empty());
    if (IsSafeName(in)) {
      // An accepted name must come through the join unchanged; a trailing slash or a .. would be
      // cleaned away and show up here.
      EXPECT_EQ(JoinPath("root", in), "root/" + in) << in;
    }
    // Splits of one input serve as base and target of the other.
    const std::size_t half = in.size() / 2;
    // The seed a/b/../c has 8 characters, so it gives the base a/b/ and the target ../c. Pairs
    // without an answer, such as a rooted base and a relative target, are skipped.
    const std::string base = in.substr(0, half);
    const std::string target = in.substr(half);
    if (auto rel = RelPath(base, target)) {
      EXPECT_EQ(JoinPath(base, *rel), CleanPath(target)) << "base=" << base << " target=" << target;
    }
  });
}

TEST(TextFuzzTest, UuidTextRoundTrips) {
  const std::vector<std::string> seeds = {"123e4567-e89b-12d3-a456-426614174000",
                                          "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF",
                                          "00000000-0000-0000-0000-000000000000"};
  testsupport::fuzzinput::ForEachInput(seeds, [](const std::string& in) {
    // The whole input must come back in lower case, so a parser that ignored extra characters or
    // took a shortened form would fail here.
    if (auto u = Uuid::Parse(in)) {
      std::string lower = in;
      // The cast matters because tolower is undefined for negative values, which a plain char
      // above 0x7F can have.
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_EQ(u->ToString(), lower);
    }
  });
}

}  // namespace
}  // namespace sylvane::runtime
