/*
 * Checks the filter rules mostly through ShouldIgnore, with invented paths and hand-made file
 * information, and uses real files only for the link tests. The fixture gives each of its tests a
 * default policy and a matcher sharing it, so a setter call shows in the next decision. The rule
 * table builds its own policy for each case. The category lookup is checked twice, by chosen
 * examples and against regular expressions.
 */
#include "sylvane/domain/ignorematcher/filter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace sylvane::ignorematcher {
namespace {

namespace stdfs = std::filesystem;

fs::FileInfo FileOf(std::string name, std::int64_t size = 10) {
  fs::FileInfo fi;
  fi.Name = std::move(name);
  fi.Size = size;
  return fi;
}

// Directories skip the extension, category and size rules but still meet the depth, name and
// hidden rules.
fs::FileInfo DirOf(std::string name) {
  fs::FileInfo fi;
  fi.Name = std::move(name);
  fi.IsDir = true;
  return fi;
}

// Numbering starts at 0, so DeepPath(2) is /d0/d1 and the last part of DeepPath(51) is d50.
std::string DeepPath(int depth) {
  std::string p;
  for (int i = 0; i < depth; ++i) p += "/d" + std::to_string(i);
  return p;
}

class FilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/filter_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    policy_ = NewFilterPolicy("d", "u");
    matcher_ = NewFilterMatcherImpl(policy_);
  }
  void TearDown() override { stdfs::remove_all(root_); }
  bool Ignore(const std::string& path, const fs::FileInfo& info) const { return matcher_->ShouldIgnore(path, &info); }

  std::string root_;
  std::shared_ptr<FilterPolicy> policy_;
  std::shared_ptr<FilterMatcherImpl> matcher_;
};

TEST_F(FilterTest, DefaultPolicy) {
  EXPECT_EQ(policy_->MaxPathDepth(), 50);
  EXPECT_TRUE(policy_->Symlink() && policy_->Hardlink() && policy_->Hidden() && policy_->TempFile());
  struct Case {
    std::string path;
    fs::FileInfo info;
    bool ignored;
  };
  // The depth cases stand on both sides of the limit of 50: 51 parts are ignored, 50 are kept. The
  // file .git/config is ignored for its parent directory, not for its own name.
  const Case cases[] = {
      {"/Users/ann/Sync/a.txt", FileOf("a.txt"), false},
      {"/Users/ann/Sync/~$a.docx", FileOf("~$a.docx"), true},
      {"/Users/ann/Sync/a.tmp", FileOf("a.tmp"), true},
      {"/Users/ann/Sync/.git/config", FileOf("config"), true},
      {DeepPath(51), DirOf("d50"), true},
      {DeepPath(50), DirOf("d49"), false},
      // A name the cloud cannot hold as it stands is left out, never sent changed.
      {"/Users/ann/Sync/bad\xff.txt", FileOf("bad\xff.txt"), true},
      {"/Users/ann/Sync/caf\xc3\xa9.txt", FileOf("caf\xc3\xa9.txt"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Ignore(c.path, c.info), c.ignored) << c.path;
}

// Passing null makes ShouldIgnore stat each path itself, so the verdicts come from the disk.
TEST_F(FilterTest, LinksOnDisk) {
  const std::string f = root_ + "/f.txt";
  std::ofstream(f) << "x";
  EXPECT_FALSE(matcher_->ShouldIgnore(f, nullptr));
  const std::string link = root_ + "/link.txt";
  ASSERT_EQ(::symlink(f.c_str(), link.c_str()), 0);
  EXPECT_TRUE(matcher_->ShouldIgnore(link, nullptr));
  // A hard link raises the count of the shared inode to 2, so the original f.txt, kept a moment
  // ago, is now ignored as well.
  ASSERT_EQ(::link(f.c_str(), (root_ + "/hard.txt").c_str()), 0);
  EXPECT_TRUE(matcher_->ShouldIgnore(f, nullptr)) << "two links";
  // Both switches go off before the same two paths are asked again, which shows that the links
  // alone caused the earlier verdicts.
  policy_->SetSymlink(false);
  policy_->SetHardlink(false);
  EXPECT_FALSE(matcher_->ShouldIgnore(link, nullptr));
  EXPECT_FALSE(matcher_->ShouldIgnore(f, nullptr));
  EXPECT_FALSE(matcher_->ShouldIgnore(root_ + "/missing.txt", nullptr)) << "a failed stat passes";
}

// One set of rules with the items judged under it: path, file information, and whether the item
// should be ignored.
struct RuleCase {
  const char* name;
  std::function<void(FilterPolicy&)> setup;
  std::vector<std::tuple<std::string, fs::FileInfo, bool>> items;
};

TEST_F(FilterTest, RuleTable) {
  const RuleCase cases[] = {
      {"include ext and category",
       [](FilterPolicy& p) {
         // The two include rules are alternatives: b.mp4 passes by category alone, a.jpg by
         // extension alone, and c.txt meets neither.
         p.SetIncludeExtMap({".jpg"});
         p.SetIncludeCategoryMap({"video"});
       },
       {{"/r/b.mp4", FileOf("b.mp4"), false},
        {"/r/a.jpg", FileOf("a.jpg"), false},
        {"/r/c.txt", FileOf("c.txt"), true},
        {"/r/dir", DirOf("dir"), false}}},
      {"size range 1..100",
       [](FilterPolicy& p) { ASSERT_FALSE(p.SetSizeRange(1, 100)); },
       {{"/r/zero", FileOf("zero", 0), true},
        {"/r/hundred", FileOf("hundred", 100), false},
        {"/r/more", FileOf("more", 101), true},
        {"/r/dir", DirOf("dir"), false}}},
      {"exclusions first",
       [](FilterPolicy& p) {
         // x.png is of the included category image, yet the exclusion is asked first and wins.
         // X.PNG shows that the path's extension is lowered before the lookup.
         p.SetExcludeExtMap({".png"});
         p.SetIncludeCategoryMap({"image"});
       },
       {{"/r/x.png", FileOf("x.png"), true},
        {"/r/x.jpg", FileOf("x.jpg"), false},
        {"/r/X.PNG", FileOf("X.PNG"), true}}},
      {"exclude others",
       [](FilterPolicy& p) { p.SetExcludeCategoryMap({"others"}); },
       {{"/r/Makefile", FileOf("Makefile"), true},
        {"/r/notes.xyz", FileOf("notes.xyz"), true},
        {"/r/a.PDF", FileOf("a.PDF"), false},
        {"/r/Makefile.d", DirOf("Makefile.d"), false}}},
      {"include app only",
       [](FilterPolicy& p) { p.SetIncludeCategoryMap({"app"}); },
       {{"/r/a.exe", FileOf("a.exe"), true}, {"/r/b.pdf", FileOf("b.pdf"), true}, {"/r/dir", DirOf("dir"), false}}},
      {"exclude app",
       [](FilterPolicy& p) { p.SetExcludeCategoryMap({"app"}); },
       {{"/r/a.exe", FileOf("a.exe"), false}, {"/r/a.dmg", FileOf("a.dmg"), false}}},
      {"ext entry in another form never matches",
       [](FilterPolicy& p) {
         // The path yields .png, which equals neither entry: one lacks the dot, the other is in
         // upper case.
         p.SetExcludeExtMap({"png", ".PNG"});
       },
       {{"/r/x.png", FileOf("x.png"), false}}},
      {"depth off", [](FilterPolicy& p) { p.SetMaxPathDepth(0); }, {{DeepPath(80), FileOf("d79"), false}}},
      {"hidden off",
       [](FilterPolicy& p) { p.SetHidden(false); },
       {{"/r/.git/config", FileOf("config"), false}, {"/r/.x.tmp", FileOf(".x.tmp"), true}}},
      // Two carried values that no filter reads: temporary files stay out
      // with the switch off, and path prefixes select nothing.
      {"temp switch off",
       [](FilterPolicy& p) { p.SetTempFile(false); },
       {{"/r/movie.mkv.part", FileOf("movie.mkv.part"), true}, {"/r/a.txt", FileOf("a.txt"), false}}},
      {"pre-path list",
       [](FilterPolicy& p) {
         p.SetPrePathList({"/r/keep", "/r/other"});
       },
       {{"/r/keep/a.txt", FileOf("a.txt"), false},
        {"/r/elsewhere/b.txt", FileOf("b.txt"), false},
        {"/r/keep/x.tmp", FileOf("x.tmp"), true}}},
  };
  for (const auto& c : cases) {
    // A new policy per case keeps one case's rules from leaking into the next.
    auto policy = NewFilterPolicy("d", "u");
    c.setup(*policy);
    auto m = NewFilterMatcherImpl(policy);
    for (const auto& [path, info, want] : c.items) {
      EXPECT_EQ(m->ShouldIgnore(path, &info), want) << c.name << ": " << path;
    }
  }
}

// Each setter copies the whole snapshot and changes one field, so values set earlier and untouched
// defaults must survive later calls.
TEST_F(FilterTest, CarriedValuesReadBackAndLeaveTheRestAlone) {
  policy_->SetExcludeExtMap({".png"});
  policy_->SetTempFile(false);
  policy_->SetPrePathList({"/r/a", "/r/b"});
  EXPECT_FALSE(policy_->TempFile());
  EXPECT_EQ(policy_->PrePathList(), (std::vector<std::string>{"/r/a", "/r/b"}));
  EXPECT_EQ(policy_->ExcludeExtMap(), (StringSet{".png"}));
  EXPECT_TRUE(policy_->Hidden());
  policy_->SetPrePathList({});
  EXPECT_TRUE(policy_->PrePathList().empty());
  EXPECT_FALSE(policy_->TempFile());
}

TEST_F(FilterTest, SizeRangeRules) {
  // A minimum equal to the maximum is the narrowest valid range.
  ASSERT_FALSE(policy_->SetSizeRange(5, 5));
  EXPECT_EQ(policy_->MinSize(), 5u);
  // The refused call must leave both bounds at 5, not just one of them.
  EXPECT_EQ(policy_->SetSizeRange(10, 5), ErrInvalidFileSizeRange);
  EXPECT_EQ(policy_->MinSize(), 5u);
  EXPECT_EQ(policy_->MaxSize(), 5u);
  // Built directly on the shared policy; its Enabled without arguments loads the current snapshot,
  // so it follows the range changes below.
  IncludeSizeFilter size(policy_);
  EXPECT_TRUE(size.Enabled());
  ASSERT_FALSE(policy_->SetSizeRange(0, 0));
  EXPECT_FALSE(size.Enabled());
  // A maximum alone is enough to switch the filter on. The largest signed size, INT64_MAX, still
  // lies below UINT64_MAX and is kept.
  ASSERT_FALSE(policy_->SetSizeRange(0, UINT64_MAX));
  auto huge = FileOf("huge", INT64_MAX);
  EXPECT_FALSE(Ignore("/r/huge", huge));
}

TEST_F(FilterTest, DepthSettingRead) {
  auto reader = [](std::string_view d, std::string_view u) -> std::int32_t {
    return d == "dom" && u == "usr" ? 7 : -3;
  };
  EXPECT_EQ(NewFilterPolicy("dom", "usr", reader)->MaxPathDepth(), 7);
  EXPECT_EQ(NewFilterPolicy("dom", "other", reader)->MaxPathDepth(), 50);
}

TEST(FilterCategories, Table) {
  // .ASF is video because that table is searched before audio. The whole text after one dot must
  // match, so .docx.bak is not a doc.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {".ASF", "video"},  {".ts", "video"},   {".Pages", "doc"},       {".page", "doc"},   {"", "others"},
      {".", "others"},    {"pdf", "doc"},     {"..pdf", "others"},     {".wpt", "doc"},    {".tgz", "zip"},
      {".flac", "audio"}, {".heic", "image"}, {".docx.bak", "others"}, {".exe", "others"},
  };
  for (auto [ext, want] : cases) EXPECT_EQ(GetFileCategoryByFileExtension(ext), want) << ext;
  EXPECT_EQ(GetCategory("movie.MKV"), "video");
  EXPECT_EQ(GetCategory("Makefile"), "others");
  // The dot belongs to the directory part, so the name file has no extension.
  EXPECT_EQ(GetCategory("a.d/file"), "others");
  EXPECT_EQ(FileCategoryMap().size(), 7u);
  EXPECT_TRUE(FileCategoryMap().contains("app"));
}

// The lookup tables against the category patterns themselves.
TEST(FilterCategories, AgreesWithPatterns) {
  // Brackets and question marks shorten the list: wp[st] stands for wps and wpt, and pages? for
  // page and pages.
  const std::string doc =
      "doc|docx|dot|dotx|ppt|pptx|pps|ppsx|pot|potx|xls|xlsx|xlt|xltx|csv|vsd|xlsb|xlsm|xltm|docm|dotm|pptm|potm|ppsm|"
      "wp[st]|dps|et|ett|dpt|pages?|key|numbers?|pdf|mobi|epub|azw3|txt|md|rtf|html|htm|xhtml|xtl|"
      "xmind|mmap|xmmap|mmat|xmmat";
  const std::pair<std::string, std::string> patterns[] = {
      {"doc", doc},
      {"image", "png|jpeg|jpg|gif|bmp|cur|svg|svgz|tif|tiff|ico|jpe|webp|heic|heif|livp|cr2|cr3|nef|crw|arw|raf|dng"},
      {"video",
       "flv|mpeg4|3gp|rm|mov|rmvb|mkv|wmv|avi|f4v|mp4|asf|mpeg|ts|m4v|webm|swf|dat|wm|mpg|mpga|mts|vob|divx|"
       "xvid|qt|navi|avs|ogm|tp|nsv"},
      {"audio",
       "aac|mp3|wma|mid|amr|asf|asx|ra|midi|mp2|ogg|aif|m4a|3gpp|ram|ac3|wav|flac|ape|m4r|pcm|tta|au|mpc|mka|"
       "wv|pac|mv|cmf|cda|aiff|mpa|dts"},
      {"zip", "zip|rar|7z|gz|tgz|tar"},
  };
  std::vector<std::pair<std::string, std::regex>> compiled;
  // Near misses around the shortened alternatives, such as wpx, pag and pagess, which the loop
  // below does not produce.
  std::vector<std::string> probes = {"", ".", "..", "wpx", "pag", "pagess", "number", "numberss", "x"};
  for (const auto& [name, alts] : patterns) {
    compiled.emplace_back(name, std::regex("^\\.?(" + alts + ")$"));
    std::string word;
    // The added bar closes the last alternative, which would otherwise never be turned into
    // probes.
    for (char c : alts + "|") {
      if (c == '|') {
        // For pdf this gives pdf, .pdf, ..pdf, pdfx and .df. A changed word may itself be valid,
        // as doc becomes docx, which does no harm because the expected category comes from the
        // patterns. substr(1) requires a non-empty word, so no pattern may hold an empty
        // alternative.
        for (const std::string& w : {word, "." + word, ".." + word, word + "x", "." + word.substr(1)})
          probes.push_back(w);
        word.clear();
      } else if (c != '[' && c != ']' && c != '?') {
        // Dropping the pattern signs turns wp[st] into wpst, which no pattern accepts, and pages?
        // into pages.
        word.push_back(c);
      }
    }
  }
  for (const auto& probe : probes) {
    std::string want = "others";
    for (const auto& [name, re] : compiled) {
      if (!probe.empty() && std::regex_match(probe, re)) {
        // The first matching pattern wins. The patterns stand in the same order as the lookup
        // tables, so asf is expected as video on both sides.
        want = name;
        break;
      }
    }
    EXPECT_EQ(GetFileCategoryByFileExtension(probe), want) << probe;
  }
}

}  // namespace
}  // namespace sylvane::ignorematcher
