/*
 * Holds the path helpers to tables of fixed inputs and results, worked out on the text alone with
 * no folders set up on disk.
 */
#include "sylvane/common/runtime/path.h"

#include <gtest/gtest.h>

namespace sylvane::runtime {
namespace {

// A rooted path cannot climb above the root, so /.. gives /. A relative one keeps the climbs it
// cannot cancel: in a/../.. the first .. removes a and the second stays.
TEST(PathTest, CleanCollapsesAndClimbs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "."},    {"/", "/"},        {"/r//a/", "/r/a"},     {"/r/./a", "/r/a"},     {"/r/a/../b", "/r/b"},
      {"/..", "/"}, {"a/../..", ".."}, {"../../x", "../../x"}, {"a/b/./../c/", "a/c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

// From /r/x to /r/y/z the answer climbs out of x, then goes down y/z. There is no answer from a
// rooted base to a relative target, nor from .., since the name of the folder it left is unknown.
TEST(PathTest, RelativeToRoot) {
  struct Case {
    std::string base, target, want;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"/r", "/r", ".", true},
      {"/r", "/r/", ".", true},
      {"/r", "/r/a/b", "a/b", true},
      {"/r", "/r//a/./b/", "a/b", true},
      {"/r/x", "/r/y/z", "../y/z", true},
      {"/r", "/", "..", true},
      {"/r", "/other", "../other", true},
      {"/r", "a", "", false},
      {"/r", "", "", false},
      {"..", "a", "", false},
  };
  for (const auto& c : cases) {
    auto r = RelPath(c.base, c.target);
    ASSERT_EQ(r.has_value(), c.ok) << c.base << " " << c.target;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.base << " " << c.target;
    }
  }
}

TEST(PathTest, DirBaseJoinAndSplit) {
  EXPECT_EQ(DirPath("/r/a/b"), "/r/a");
  EXPECT_EQ(DirPath("/r"), "/");
  EXPECT_EQ(DirPath("/"), "/");
  EXPECT_EQ(DirPath("a"), ".");
  EXPECT_EQ(BaseName("/r/a/b"), "b");
  EXPECT_EQ(BaseName("/r/a/"), "a");
  EXPECT_EQ(JoinPath("/r", "a"), "/r/a");
  EXPECT_EQ(JoinPath("/r/", "../x"), "/x");
  EXPECT_EQ(SplitNames("a/b/c"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(SplitNames("."), (std::vector<std::string>{"."}));
}

TEST(PathTest, SafeNamesStayInTheirFolder) {
  // The length 3 keeps the NUL inside the string; without it the literal would end at a, which is
  // a good name.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "/", std::string("a\0b", 3)})
    EXPECT_FALSE(IsSafeName(bad)) << bad;
  for (std::string good : {"a", "...", ".hidden", "a b", "a\\b"}) EXPECT_TRUE(IsSafeName(good)) << good;
}

}  // namespace
}  // namespace sylvane::runtime
