/*
 * Runs LinuxRecycleBin and MoveToTrash against a real file system. The fixture points
 * XDG_DATA_HOME at a temporary directory, so the home Trash under test is `data/Trash` while the
 * items to delete are made in `work` beside it. Tests then check both sides of a move: what is
 * left at the source, and what lies in the Trash's `files` and `info` folders. Where the layout
 * must be readable by other programs, the external `trash-list` command is asked as well. Tests
 * that need `chattr +i` or a private mount namespace skip themselves where those cannot be had.
 */
#include "sylvane/infra/recyclebin/recycle_bin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sylvane/common/testing/temp_dir.h"

namespace sylvane::recyclebin {
namespace {

namespace stdfs = std::filesystem;

// Collects the command's standard output until end of file. `*status` receives the raw wait status
// from pclose, in which 0 means a normal exit with code 0; it is written only once the pipe was
// opened.
std::string ShellOutput(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  std::array<char, 4096> chunk{};
  std::size_t n = 0;
  while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0) out.append(chunk.data(), n);
  const int st = ::pclose(pipe);
  if (status != nullptr) *status = st;
  return out;
}

// Makes one shell word of `s`. Nothing is special inside single quotes except the quote itself, so
// each one closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the next step moves it.
void WriteFile(const stdfs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A file that cannot be opened reads as an empty string, so comparisons with expected text fail
// instead of throwing.
std::string ReadFile(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class RecycleBinTest : public testutil::TempDirTest {
 protected:
  RecycleBinTest() : TempDirTest("recyclebin", true) {}

  void SetUp() override {
    TempDirTest::SetUp();
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("XDG_DATA_HOME")) oldXdg_ = old;
    data_ = dir_ / "data";
    stdfs::create_directories(data_);
    ::setenv("XDG_DATA_HOME", data_.c_str(), 1);
    work_ = dir_ / "work";
    stdfs::create_directories(work_);
  }
  void TearDown() override {
    // An empty optional means the variable was not set before, which is restored by unsetting it,
    // not by setting it to an empty value.
    if (oldXdg_) {
      ::setenv("XDG_DATA_HOME", oldXdg_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    TempDirTest::TearDown();
  }

  stdfs::path Trash() const { return data_ / "Trash"; }
  std::set<std::string> TrashedFiles() const {
    std::set<std::string> names;
    // The Trash may not exist yet, and directory_iterator would throw on a missing folder; that
    // case counts as no files.
    if (stdfs::exists(Trash() / "files"))
      for (const auto& e : stdfs::directory_iterator(Trash() / "files")) names.insert(e.path().filename());
    return names;
  }
  std::string TrashList() const { return ShellOutput("XDG_DATA_HOME=" + Quote(data_) + " trash-list 2>/dev/null"); }

  LinuxRecycleBin bin_;
  stdfs::path data_, work_;
  std::optional<std::string> oldXdg_;
};

TEST_F(RecycleBinTest, TrashListShowsEachItemWithItsOriginalPath) {
  // A file, a folder with content, two items of the same name from two
  // folders, and a name that is not UTF-8.
  stdfs::create_directories(work_ / "one");
  stdfs::create_directories(work_ / "two");
  stdfs::create_directories(work_ / "folder" / "inner");
  WriteFile(work_ / "plain.txt", "plain");
  WriteFile(work_ / "folder" / "inner" / "deep.txt", "deep");
  WriteFile(work_ / "one" / "same.txt", "first");
  WriteFile(work_ / "two" / "same.txt", "second");
  // Each of the two high bytes is followed by a character that is no hex digit, which ends the
  // escape; a letter such as `b` there would be read as part of it.
  const std::string odd = std::string("caf\xe9-\xff.bin");
  WriteFile(work_ / odd, "odd");

  // Order matters: `one/same.txt` goes first and keeps its name, so `two/same.txt` is the one
  // stored as `same_2.txt`.
  const std::vector<stdfs::path> items = {work_ / "plain.txt", work_ / "folder", work_ / "one" / "same.txt",
                                          work_ / "two" / "same.txt", work_ / odd};
  for (const auto& p : items) {
    SCOPED_TRACE(p.string());
    ASSERT_FALSE(bin_.Recycle(p.string())) << p;
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(p)));
  }

  const auto files = TrashedFiles();
  EXPECT_EQ(files.size(), items.size());
  EXPECT_TRUE(files.count("same.txt"));
  EXPECT_TRUE(files.count("same_2.txt"));
  EXPECT_EQ(ReadFile(Trash() / "files" / "folder" / "inner" / "deep.txt"), "deep");
  EXPECT_EQ(ReadFile(Trash() / "files" / "same.txt"), "first");
  EXPECT_EQ(ReadFile(Trash() / "files" / "same_2.txt"), "second");
  for (const auto& f : files) EXPECT_TRUE(stdfs::exists(Trash() / "info" / (f + ".trashinfo"))) << f;

  // A listed line ends in a space, the original path and a newline. Searching with both delimiters
  // keeps a longer path from matching by accident.
  const std::string listed = TrashList();
  for (const auto& p : {work_ / "plain.txt", work_ / "folder", work_ / "one" / "same.txt", work_ / "two" / "same.txt"})
    EXPECT_NE(listed.find(" " + p.string() + "\n"), std::string::npos) << p << "\n" << listed;
  // The odd name is listed under its folder; its bytes are kept encoded.
  EXPECT_NE(listed.find(work_.string() + "/caf"), std::string::npos) << listed;
  // The info file's own name keeps the raw bytes; only the Path value inside is percent-encoded.
  const std::string info = ReadFile(Trash() / "info" / (odd + ".trashinfo"));
  EXPECT_NE(info.find("Path=" + EncodeTrashPath(work_.string()) + "/caf%E9-%FF.bin\n"), std::string::npos) << info;
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(info.rfind("[Trash Info]\n", 0), 0u);
  EXPECT_NE(info.find("\nDeletionDate="), std::string::npos);
}

TEST_F(RecycleBinTest, VanishedItemIsNoSuchFileAndNothingIsWritten) {
  const std::string gone = (work_ / "gone.txt").string();
  auto err = bin_.Recycle(gone);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(repo::ErrRecycleBinNoSuchFile));
  EXPECT_EQ(err.Client()->Message(), "");
  EXPECT_EQ(*err.AllDetails().at("TrashPath").AsText(), gone);
  EXPECT_EQ(MoveToTrash(gone), kTrashNoSuchFile);
  EXPECT_TRUE(TrashedFiles().empty());
}

// The immutable flag stops even root from renaming an entry out of the folder, which plain mode
// bits would not. Setting it needs privilege and file system support, hence the skip.
TEST_F(RecycleBinTest, ImmutableParentRefusesAndLeavesNoInfoBehind) {
  stdfs::create_directories(work_ / "locked");
  WriteFile(work_ / "locked" / "keep.txt", "keep");
  int status = 0;
  ShellOutput("chattr +i " + Quote((work_ / "locked").string()) + " 2>/dev/null", &status);
  if (status != 0) GTEST_SKIP() << "chattr +i is not supported on this file system";
  auto err = bin_.Recycle((work_ / "locked" / "keep.txt").string());
  // Cleared before any assertion: a failing ASSERT returns at once and would leave a folder that
  // the clean-up cannot delete.
  ShellOutput("chattr -i " + Quote((work_ / "locked").string()));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(repo::ErrRecycleBinNoPermission));
  EXPECT_EQ(err.Client()->Message(), "trash failed");
  EXPECT_EQ(ReadFile(work_ / "locked" / "keep.txt"), "keep");
  EXPECT_TRUE(TrashedFiles().empty());
  // The info file is created before the rename is tried, so a refused rename has to take it away
  // again.
  EXPECT_TRUE(stdfs::is_empty(Trash() / "info"));
}

TEST_F(RecycleBinTest, SymlinkIsTrashedNotItsTarget) {
  WriteFile(work_ / "target.txt", "target");
  stdfs::create_symlink(work_ / "target.txt", work_ / "link");
  // The target does not exist, so a check for the item that followed links would report it as
  // missing.
  stdfs::create_symlink(work_ / "nowhere", work_ / "dangling");
  ASSERT_FALSE(bin_.Recycle((work_ / "link").string()));
  ASSERT_FALSE(bin_.Recycle((work_ / "dangling").string()));
  EXPECT_EQ(ReadFile(work_ / "target.txt"), "target");
  EXPECT_TRUE(stdfs::is_symlink(Trash() / "files" / "link"));
  EXPECT_TRUE(stdfs::is_symlink(Trash() / "files" / "dangling"));
}

// The 250-byte name is valid by itself, but with the 10 bytes of ".trashinfo" it would be 260,
// over the 255-byte limit for a file name. The stored name may thus have at most 245 bytes, while
// the info file must still give the full original path.
TEST_F(RecycleBinTest, LongNameIsShortenedInTheTrashOnly) {
  const std::string name(250, 'n');
  WriteFile(work_ / name, "long");
  ASSERT_FALSE(bin_.Recycle((work_ / name).string()));
  ASSERT_EQ(TrashedFiles().size(), 1u);
  const std::string stored = *TrashedFiles().begin();
  EXPECT_LE(stored.size() + 10, 255u);
  EXPECT_NE(TrashList().find(" " + (work_ / name).string() + "\n"), std::string::npos);
}

TEST_F(RecycleBinTest, UnusablePathsAreInvalidNames) {
  EXPECT_EQ(MoveToTrash(""), kTrashInvalidFileName);
  EXPECT_EQ(MoveToTrash("relative/path"), kTrashInvalidFileName);
  // The explicit length 8 keeps the NUL and the `b` after it; built from the bare literal, the
  // string would end at `/tmp/a`.
  EXPECT_EQ(MoveToTrash(std::string("/tmp/a\0b", 8)), kTrashInvalidFileName);
  auto err = bin_.Recycle(std::string("/tmp/a\0b", 8));
  EXPECT_TRUE(err.Is(repo::ErrRecycleBinInvalidFileName));
}

TEST_F(RecycleBinTest, UnimplementedOperationsSaySo) {
  WriteFile(work_ / "stay.txt", "stay");
  EXPECT_TRUE(bin_.Empty().Is(repo::ErrRecycleBinNotImplemented));
  EXPECT_TRUE(bin_.Remove((work_ / "stay.txt").string()).Is(repo::ErrRecycleBinNotImplemented));
  EXPECT_TRUE(bin_.Restore((work_ / "stay.txt").string()).Is(repo::ErrRecycleBinNotImplemented));
  EXPECT_TRUE(stdfs::exists(work_ / "stay.txt"));
  // Not even an empty Trash folder may be created by the refused operations.
  EXPECT_FALSE(stdfs::exists(Trash()));
}

TEST(RecycleBinEncodeTest, KeepsUnreservedBytesAndSlashes) {
  // `%` itself becomes `%25`, so decoding gives back the exact path.
  EXPECT_EQ(EncodeTrashPath("/a b/c%d/e-f_g.h~"), "/a%20b/c%25d/e-f_g.h~");
  EXPECT_EQ(EncodeTrashPath(std::string("/\xc3\xa9\n")), "/%C3%A9%0A");
}

// An item on another file system goes to the Trash at that file system's
// top, by rename: a tmpfs mounted in a private mount namespace.
TEST_F(RecycleBinTest, ItemOnAnotherFileSystemStaysThere) {
  // The move runs in a separate program, expected beside the test binary, because the tmpfs is
  // visible only to processes inside the new namespace.
  const stdfs::path helper = stdfs::read_symlink("/proc/self/exe").parent_path() / "recyclebin_move";
  ASSERT_TRUE(stdfs::exists(helper)) << helper;
  int status = 0;
  ShellOutput("unshare -m --propagation private true 2>/dev/null", &status);
  if (status != 0) GTEST_SKIP() << "no private mount namespace (unshare -m) here";
  const stdfs::path mnt = work_ / "mnt";
  stdfs::create_directories(mnt);
  const std::string m = Quote(mnt.string());
  // The helper's result code is the first output line. A failing `test` on the left of `&&` does
  // not trigger `set -e`; it just leaves out "gone", and the later output still helps to explain
  // the failure.
  const std::string script = "set -e; mount -t tmpfs tmpfs " + m + "; mkdir " + m + "/sub; echo hi > " + m +
                             "/sub/f.txt; " + Quote(helper.string()) + " " + m + "/sub/f.txt; " + "test ! -e " + m +
                             "/sub/f.txt && echo gone; cat " + m + "/.Trash-" + std::to_string(::getuid()) +
                             "/files/f.txt; cat " + m + "/.Trash-" + std::to_string(::getuid()) +
                             "/info/f.txt.trashinfo; trash-list 2>/dev/null";
  const std::string out = ShellOutput(
      "XDG_DATA_HOME=" + Quote(data_) + " unshare -m --propagation private sh -c " + Quote(script), &status);
  // No output means the script stopped before the helper printed its code, so the set-up failed.
  // With output, the checks below decide.
  if (status != 0 && out.empty()) GTEST_SKIP() << "cannot mount a tmpfs in a private namespace";
  EXPECT_EQ(out.substr(0, out.find('\n')), "0") << out;
  EXPECT_NE(out.find("gone\nhi\n"), std::string::npos) << out;
  // Outside the home Trash the path is stored relative to the top of the file system; `trash-list`
  // joins it with the mount point again, as the next check shows.
  EXPECT_NE(out.find("Path=sub/f.txt\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" " + (mnt / "sub" / "f.txt").string() + "\n"), std::string::npos) << out;
  // The home Trash was not used and nothing is left on this side.
  EXPECT_TRUE(TrashedFiles().empty());
  // `sub` and the Trash were made on the tmpfs, which went away with its namespace, so the mount
  // point seen from here stays empty.
  EXPECT_TRUE(stdfs::is_empty(mnt));
}

}  // namespace
}  // namespace sylvane::recyclebin
