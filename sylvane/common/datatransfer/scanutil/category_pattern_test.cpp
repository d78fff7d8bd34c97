/*
 * Checks the filter through its public calls: setting an expression, then checking paths against
 * it, including how an invalid or an empty expression changes what passes.
 */
#include "sylvane/common/datatransfer/scanutil/category_pattern.h"

#include <gtest/gtest.h>

namespace sylvane::datatransfer::scanutil {
namespace {

TEST(CategoryFilterTest, MatchingExtensionsAreRefused) {
  CategoryFilter f;
  EXPECT_FALSE(f.Check("/any/thing.exe"));  // no expression: all pass
  ASSERT_FALSE(f.Set(R"((?i)^\.(exe|bat)$)"));
  struct Case {
    const char* path;
    bool refused;
  };
  // Only the last extension of the last path element counts: "a.exe.txt" is judged by ".txt", and
  // "/d.exe/readme" has none.
  const Case cases[] = {
      {"/d/setup.exe", true}, {"/d/SETUP.EXE", true},   {"/d/run.bat", true},      {"/d/a.exe.txt", false},
      {"/d/exe", false},      {"/d.exe/readme", false}, {"/d/archive.tar", false}, {"relative.bat", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto err = f.Check(c.path);
    EXPECT_EQ(static_cast<bool>(err), c.refused);
    if (err) {
      EXPECT_EQ(err, ErrFileExtNotPermitted);
    }
  }
}

TEST(CategoryFilterTest, MatchAnywhereInTheExtension) {
  CategoryFilter f;
  // Without anchors the text may sit anywhere: ".mp4" has it at the front, ".bmp" at the end.
  ASSERT_FALSE(f.Set("mp"));
  EXPECT_TRUE(f.Check("/v/clip.mp4"));
  EXPECT_TRUE(f.Check("/v/pic.bmp"));
  EXPECT_FALSE(f.Check("/v/doc.txt"));
}

TEST(CategoryFilterTest, SyntaxErrorClearsTheExpression) {
  CategoryFilter f;
  // A valid expression goes in first, so the later checks show that a failed Set removes it
  // instead of keeping it.
  ASSERT_FALSE(f.Set(R"(\.exe$)"));
  EXPECT_TRUE(f.HasExpression());
  auto err = f.Set("(unclosed");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrCategoryRegexpInvalid));
  EXPECT_FALSE(f.HasExpression());
  EXPECT_FALSE(f.Check("/d/setup.exe"));
  // Perl's back-references are not RE2 syntax.
  EXPECT_TRUE(f.Set(R"((a)\1)").Is(ErrCategoryRegexpInvalid));
}

TEST(CategoryFilterTest, EmptyExpressionMatchesEverything) {
  CategoryFilter f;
  ASSERT_FALSE(f.Set(""));
  EXPECT_EQ(f.Check("/d/readme"), ErrFileExtNotPermitted);
  EXPECT_EQ(f.Check("/d/a.txt"), ErrFileExtNotPermitted);
}

}  // namespace
}  // namespace sylvane::datatransfer::scanutil
