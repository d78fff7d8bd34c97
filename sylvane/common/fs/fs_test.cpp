/*
 * Checks the path-name rules with literal tables and the disk-reading helpers against a real
 * temporary folder. Where a table can't supply the answer, an independent source does: the sha1sum
 * and stat tools, or a small counting model run over random paths. Conflict names depend on
 * process-wide state, namely the recorded host name and the random source for cloud names. A test
 * that sets either one has to clear it again, or later tests in the same process would see it.
 */
#include "sylvane/common/fs/fs.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <memory>
#include <set>
#include <span>
#include <string>

#include <vector>

#include <gtest/gtest.h>

#include "sylvane/common/runtime/path.h"
#include "sylvane/common/runtime/uuid.h"

namespace sylvane::fs {
namespace {

namespace stdfs = std::filesystem;

// Runs a shell command and returns its standard output without trailing newlines and spaces, so it
// compares directly with a bare value. The exit status is ignored: a shell that can't start or a
// command that prints nothing both give an empty string, which then fails the caller's comparison.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// Gives each test a folder of its own, so fixed names such as "f" or "link" can't collide between
// tests.
class FsTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/fs_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { stdfs::remove_all(root_); }
  // The temporary stream is destroyed at the end of its statement, so the content is flushed and
  // closed before the path is returned. Binary mode keeps the bytes exact. The parent folder of a
  // nested name must already exist.
  std::string Write(const std::string& name, const std::string& content) {
    const std::string p = root_ + "/" + name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  std::string root_;
};

// Clears the recorded host name on scope exit, however the test leaves. It does not bring back an
// earlier name.
struct HostRestore {
  ~HostRestore() { RecordHostname(std::nullopt); }
};

TEST(FsNames, ExtensionRule) {
  struct Case {
    std::string_view path, ext, base;
  };
  // The last dot of the last path element starts the extension, even when that dot is the first or
  // last character. In every row base plus extension gives back the input, which lets a mark be
  // inserted between the two.
  const Case cases[] = {
      {"archive.tar.gz", ".gz", "archive.tar"},
      {".profile", ".profile", ""},
      {"name.", ".", "name"},
      {"a.d/file", "", "a.d/file"},
      {"Makefile", "", "Makefile"},
      {"a/b.txt", ".txt", "a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathExt(c.path), c.ext) << c.path;
    EXPECT_EQ(PathBase(c.path), c.base) << c.path;
  }
}

TEST(FsNames, LocalConflictName) {
  HostRestore restore;
  RecordHostname("studio-mac");
  // The mark goes between base and extension, so the file keeps its type. ".profile" has an empty
  // base, which puts the mark in front.
  const std::pair<std::string, std::string> cases[] = {
      {"archive.tar.gz", "archive.tar(studio-mac).gz"},
      {"Makefile", "Makefile(studio-mac)"},
      {".profile", "(studio-mac).profile"},
      {"name.", "name(studio-mac)."},
      {"report.docx", "report(studio-mac).docx"},
      {"a/b.txt", "a/b(studio-mac).txt"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(AutoRenameLocalFile(in), want) << in;
  // Without a recorded host the parentheses stay, with nothing between them.
  RecordHostname(std::nullopt);
  EXPECT_EQ(AutoRenameLocalFile("report.docx"), "report().docx");
}

TEST(FsNames, ACopyOfThisHostsCopyTakesTheNextNumber) {
  RecordHostname("vm");
  // An unnumbered mark counts as the first copy, so the next is 2, and numbers grow by value: 9
  // becomes 10. The suffixes 0, 1 and 02 are not ones this scheme produces, so such names count as
  // ordinary and get a new mark. So does "(vm).txt", which has no name before its mark.
  const std::pair<const char*, const char*> cases[] = {
      {"e(vm).txt", "e(vm)-2.txt"},
      {"e(vm)-2.txt", "e(vm)-3.txt"},
      {"e(vm)-9", "e(vm)-10"},
      {"a/e.tar(vm).gz", "a/e.tar(vm)-2.gz"},
      // Not this host's copy: a mark of its own.
      {"e.txt", "e(vm).txt"},
      {"e(other).txt", "e(other)(vm).txt"},
      {"e(vm)-0.txt", "e(vm)-0(vm).txt"},
      {"e(vm)-1.txt", "e(vm)-1(vm).txt"},
      {"e(vm)-02.txt", "e(vm)-02(vm).txt"},
      {"(vm).txt", "(vm)(vm).txt"},
      {"e(cloud-1a2b3c4d).txt", "e(cloud-1a2b3c4d)(vm).txt"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NextLocalConflictName(in), want) << in;
  RecordHostname(std::nullopt);
}

TEST(FsNames, CloudConflictNameIsFreshEachCall) {
  const std::regex shape(R"(a\(cloud-[0-9a-f]{8}\)\.txt)");
  const std::string a = AutoRenameCloudFile("a.txt");
  const std::string b = AutoRenameCloudFile("a.txt");
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  EXPECT_TRUE(std::regex_match(b, shape)) << b;
  // Eight hex digits are 32 random bits, so two honest draws match about once in four billion
  // runs.
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(AutoRenameCloudFile("x"), std::regex(R"(x\(cloud-[0-9a-f]{8}\))")));
}

// A given source replays its names; taking it away brings fresh ones back.
TEST(FsNames, CloudConflictNameFollowsTheGivenSource) {
  // Every Fill starts again at 0xa0, so the first four bytes are a0 a1 a2 a3 and the name carries
  // "a0a1a2a3" on each call.
  struct Fixed final : runtime::RandomSource {
    void Fill(std::span<std::uint8_t> out) override {
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(0xa0 + i);
    }
  };
  SetCloudConflictNameRandom(std::make_shared<Fixed>());
  const std::string a = AutoRenameCloudFile("a.txt");
  const std::string b = AutoRenameCloudFile("a.txt");
  // The source is process-wide, so it is taken away before the checks; the last check below then
  // needs fresh names.
  SetCloudConflictNameRandom(nullptr);
  EXPECT_EQ(a, "a(cloud-a0a1a2a3).txt");
  EXPECT_EQ(b, a);
  EXPECT_NE(AutoRenameCloudFile("a.txt"), AutoRenameCloudFile("a.txt"));
}

TEST(FsNames, HiddenTempUnderDepthTables) {
  // One element starting with a dot is enough, and "." and ".." count as such elements too.
  const std::pair<std::string_view, bool> hidden[] = {
      {"/Users/ann/.config/x", true},
      {"/Users/ann/Sync/a", false},
      {"./a", true},
      {"a/../b", true},
      {"//a//b", false},
      {"", false},
  };
  for (auto [p, want] : hidden) EXPECT_EQ(IsUnderHiddenPath(p), want) << p;

  // The last element alone decides, and case matters: "a.tmp/b" and "file.TMP" are not temporary.
  // The marker must also end the name, which rules out "file.tmp.txt".
  const std::pair<std::string_view, bool> temp[] = {
      {"~$Budget.xlsx", true},   {"a/~$Budget.xlsx", true}, {"movie.mkv.part", true},
      {"x.crdownload", true},    {".notes.swp", true},      {"file.tmp", true},
      {"file.TMP", false},       {"file.tmp.txt", false},   {"tmp", false},
      {"partial", false},        {"/x/build.tmp", true},    {"a.xtmp", true},
      {"f.1234.download", true}, {"a.tmp/b", false},
  };
  for (auto [p, want] : temp) EXPECT_EQ(IsTempFilePath(p), want) << p;

  struct Under {
    std::string_view parent, path;
    bool want;
  };
  // The comparison ignores case and repeated slashes but works on whole elements, so "Sync2" is
  // not under "Sync". A folder is not under itself, and "/" as parent matches nothing here.
  const Under under[] = {
      {"/Users/Ann/Sync", "/users/ann/sync/a.txt", true},
      {"/Users/Ann/Sync", "/Users/Ann/Sync", false},
      {"/Users/Ann/Sync/", "/Users/Ann/Sync2/a", false},
      {"/", "/a", false},
      {"/a//b/", "/A/B/c", true},
  };
  for (const auto& u : under) EXPECT_EQ(IsUnderPath(u.parent, u.path), u.want) << u.parent << " " << u.path;

  // Depth counts the elements left after cleaning: "/a//b/./c/.." becomes "/a/b", which is 2. The
  // root and the empty path both count as 1.
  const std::pair<std::string_view, int> depth[] = {
      {"/", 1}, {"/a", 1}, {"/Users/ann/Sync/x.txt", 4}, {"a/b", 2}, {"", 1}, {"/a//b/./c/..", 2}, {"/../a", 1},
  };
  for (auto [p, want] : depth) EXPECT_EQ(CalPathDepth(p), want) << p;
}

// Random paths over "a", "/" and ".": the depth agrees with counting the
// parts of the lexically cleaned path.
TEST(FsNames, DepthAgainstCleanedPathModel) {
  // Each run explores new paths; the seed is printed on failure so that the run can be repeated.
  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  std::mt19937 rng(seed);
  const char alphabet[] = {'a', '/', '.', 'b'};
  for (int i = 0; i < 20000; ++i) {
    std::string p;
    const int len = static_cast<int>(rng() % 12);
    for (int k = 0; k < len; ++k) p.push_back(alphabet[rng() % 4]);
    const std::string clean = runtime::CleanPath(p);
    // Parts are slashes plus one, less one for a leading slash: "/a/b" gives 1 + 2 - 1 = 2, and
    // "/" gives 1. Calling front() needs CleanPath to return some text even for an empty path.
    int want = 1;
    for (char c : clean) want += c == '/';
    if (clean.front() == '/') --want;
    ASSERT_EQ(CalPathDepth(p), want) << "path '" << p << "' seed " << seed;
  }
}

TEST_F(FsTreeTest, Sha1MatchesSha1sum) {
  const std::string empty = Write("empty", "");
  EXPECT_EQ(GetSha1(empty).value(), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
  std::string big(1300 * 1024, '\0');
  // The multiplier is odd, so the pattern runs through all 256 byte values, zero included, before
  // it repeats.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) & 0xFF);
  const std::string p = Write("big", big);
  std::string want = RunCommand("sha1sum '" + p + "' | cut -d' ' -f1");
  // sha1sum prints lower-case digits while GetSha1 returns upper case. The unsigned cast matters
  // because toupper is undefined for negative values.
  for (auto& c : want) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(GetSha1(p).value(), want);
}

TEST_F(FsTreeTest, Sha1Failures) {
  auto missing = GetSha1(root_ + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Client(), nullptr) << "the open failure itself";
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  // A folder opens but cannot be read.
  auto unreadable = GetSha1(root_);
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().Is(ErrCodeGetSha1Failed));
  EXPECT_EQ(unreadable.error().AllDetails().at("LocalPath").Text(), root_);
  // A named pipe without a writer neither blocks nor hashes.
  const std::string fifo = root_ + "/pipe";
  // Opening a pipe for reading normally waits for a writer, so a plain blocking open in GetSha1
  // would hang the test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto pipe = GetSha1(fifo);
  ASSERT_FALSE(pipe);
  EXPECT_TRUE(pipe.error().Is(ErrCodeGetSha1Failed));
}

TEST_F(FsTreeTest, InodesAndLinks) {
  const std::string f = Write("f", "x");
  EXPECT_EQ(GetInodeString(f).value(), RunCommand("stat -c %i '" + f + "'"));
  const std::string link = root_ + "/link";
  ASSERT_EQ(::symlink(f.c_str(), link.c_str()), 0);
  EXPECT_EQ(GetInode(link).value(), GetInode(f).value()) << "links are followed";
  EXPECT_TRUE(IsSymlink(link).value());
  EXPECT_FALSE(IsSymlink(f).value());
  auto viaLink = Stat(link);
  ASSERT_TRUE(viaLink);
  // Size and inode style facts may come from the target, but the name and the link flag describe
  // the path that was asked about.
  EXPECT_TRUE(viaLink->LinkKnown && viaLink->PathIsSymlink);
  EXPECT_EQ(viaLink->Inode, GetInode(f).value());
  EXPECT_EQ(viaLink->Name, "link");
  EXPECT_FALSE(Stat(f)->PathIsSymlink);

  const std::string dangling = root_ + "/dangling";
  ASSERT_EQ(::symlink((root_ + "/nowhere").c_str(), dangling.c_str()), 0);
  auto ino = GetInodeString(dangling);
  ASSERT_FALSE(ino);
  EXPECT_TRUE(IsNotExistError(ino.error()));
  EXPECT_EQ(ino.error().AllDetails().at("Path").Text(), dangling);
  EXPECT_EQ(ino.error().Client()->Message(), "GetInode");
  EXPECT_EQ(ino.error().Client()->Code().Client()->Message(), "GetInode") << "two GetInode levels";
  // The question concerns the link itself, so a missing target is no error here, unlike for
  // GetInode.
  EXPECT_TRUE(IsSymlink(dangling).value());

  EXPECT_FALSE(IsHardlink(f).value());
  // The second name raises the link count of the file from 1 to 2, and both names then share one
  // inode.
  ASSERT_EQ(::link(f.c_str(), (root_ + "/hard").c_str()), 0);
  EXPECT_TRUE(IsHardlink(f).value());
  // Folders commonly have a link count above one because of their "." entry, so the count alone
  // can't decide. The link checked next points to a file that now has two names, so following it
  // would wrongly give true.
  EXPECT_FALSE(IsHardlink(root_).value()) << "a folder is never a hard link";
  EXPECT_FALSE(IsHardlink(link).value()) << "nor a symbolic link";
  auto gone = IsHardlink(root_ + "/missing");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Client()->Message(), "IsHardlink");
  // The system error number must stay reachable through the wrapping error.
  EXPECT_EQ(ErrnoOf(gone.error()), ENOENT);
}

TEST_F(FsTreeTest, StatRecord) {
  const std::string f = Write("data.bin", "12345");
  auto st = Stat(f);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Name, "data.bin");
  EXPECT_EQ(st->Size, 5);
  EXPECT_FALSE(st->IsDir);
  EXPECT_TRUE(Stat(root_)->IsDir);
  auto missing = Stat(root_ + "/none/deeper");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
  EXPECT_FALSE(missing.error().Is(ErrPermission));
  // A path through a regular file does not exist either.
  EXPECT_TRUE(Stat(f + "/below").error().Is(ErrNotExist));
}

// A folder's identity tells it apart from one made again at its path,
// removed, or moved away, whatever inode number the new one gets.
TEST_F(FsTreeTest, DirIdentityTellsAReplacedFolder) {
  const std::string dir = root_ + "/held";
  stdfs::create_directories(dir);
  auto held = DirIdentity::Of(dir);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->StillAt(dir));
  stdfs::remove_all(dir);
  EXPECT_FALSE(held->StillAt(dir)) << "removed";
  // The file system may hand the freed inode number to the new folder, so a comparison of numbers
  // alone could take it for the old one.
  stdfs::create_directories(dir);
  EXPECT_FALSE(held->StillAt(dir)) << "made again";

  auto again = DirIdentity::Of(dir);
  ASSERT_TRUE(again);
  stdfs::rename(dir, root_ + "/moved");
  stdfs::create_directories(dir);
  EXPECT_FALSE(again->StillAt(dir)) << "moved away";
  // The identity belongs to the folder and not to its path, so it still matches after the rename.
  EXPECT_TRUE(again->StillAt(root_ + "/moved"));
  EXPECT_FALSE(DirIdentity::Of(root_ + "/none"));
  Write("file", "x");
  EXPECT_FALSE(DirIdentity::Of(root_ + "/file")) << "a file is no folder";
}

// Taking a folder's identity leaves its removal to be reported to a watch
// on it at once: an open folder would be reported only once closed, and the
// engine would never hear that its root went away.
TEST_F(FsTreeTest, DirIdentityLeavesTheRemovalReportToAWatch) {
  const std::string dir = root_ + "/watched";
  stdfs::create_directories(dir + "/sub");
  Write("watched/sub/f", "x");
  // Non-blocking, so that a missing report makes the read fail at once instead of hanging the
  // test.
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_GE(::inotify_add_watch(fd, dir.c_str(), IN_DELETE_SELF), 0);
  auto id = DirIdentity::Of(dir);
  ASSERT_TRUE(id);
  stdfs::remove_all(dir);
  // The kernel queues the report within the removal itself.
  alignas(inotify_event) char buf[4096];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  bool deleteSelf = false;
  // A failed read gives -1, so the loop is skipped and the flag stays false. Records vary in
  // length: each header is followed by len bytes of name, and the offset must step over both.
  for (ssize_t off = 0; off < n;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
    deleteSelf = deleteSelf || (ev->mask & IN_DELETE_SELF) != 0;
    off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
  }
  EXPECT_TRUE(deleteSelf);
  EXPECT_FALSE(id->StillAt(dir));
}

TEST(FsNames, Utf8NamesOnly) {
  struct Case {
    std::string path;
    bool want;
  };
  // The bad rows cover a byte that UTF-8 has no use for, a sequence cut short, an overlong form, a
  // surrogate (U+D800) and a value past U+10FFFF (U+110000). Both composed and combining accents
  // pass. The last row shows that a bad parent folder does not count against the name.
  const std::vector<Case> cases = {
      {"/r/plain.txt", true},
      {"/r/caf\xc3\xa9", true},
      {"/r/cafe\xcc\x81", true},
      {"/r/\xf0\x9f\x93\x81 box", true},
      {"/r/bad\xff.txt", false},
      {"/r/cut\xc3", false},
      {"/r/overlong\xc0\xaf", false},
      {"/r/surrogate\xed\xa0\x80", false},
      {"/r/past\xf4\x90\x80\x80", false},
      {"/bad\xff/good", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUtf8Name(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace sylvane::fs
