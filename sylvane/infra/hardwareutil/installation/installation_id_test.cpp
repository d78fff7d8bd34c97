/*
 * Checks InstallationID against real folders: a fresh one, one with a damaged id file, one used by
 * eight threads at once, one that cannot be made and one that cannot be written. Stored reads the
 * id file independently, so that returned ids are compared with what is on disk. The unwritable
 * case needs a detour for root: a forked child mounts the folder read-only and reports its outcome
 * as an exit code, which the parent turns back into a ReadOnlyRun.
 */
#include "sylvane/infra/hardwareutil/installation/installation_id.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <thread>
#include <vector>

#include "sylvane/common/testing/temp_dir.h"

namespace sylvane::hardwareutil::installation {
namespace {

class InstallationIDTest : public testutil::TempDirTest {
 protected:
  InstallationIDTest() : TempDirTest("installation", true) {}

  // Gives the first line without its newline, or an empty string when the file is missing, which
  // then matches no real id.
  std::string Stored() {
    std::ifstream in(dir_ / kInstallationIDFile);
    std::string line;
    std::getline(in, line);
    return line;
  }
};

TEST_F(InstallationIDTest, MadeOnceAndKeptInTheDataFolder) {
  auto first = InstallationID(dir_.string());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->size(), 36u);
  EXPECT_EQ(Stored(), *first);
  auto again = InstallationID(dir_.string());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  // Another data folder is another installation.
  auto other = InstallationID((dir_ / "other").string());
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
  // Nothing left beside the id.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{kInstallationIDFile, "other"}));
}

TEST_F(InstallationIDTest, ADamagedFileIsReplacedByAnId) {
  // The last text has 36 characters, as many as a real id, so a check of the length alone would
  // let it pass.
  for (const char* text : {"", "not an id\n", "0123456789ABCDEF0123456789ABCDEF0123\n"}) {
    std::ofstream(dir_ / kInstallationIDFile, std::ios::trunc) << text;
    auto got = InstallationID(dir_.string());
    ASSERT_TRUE(got) << text;
    EXPECT_NE(*got, text);
    EXPECT_EQ(Stored(), *got);
    EXPECT_EQ(*InstallationID(dir_.string()), *got);
  }
}

TEST_F(InstallationIDTest, FirstStartsAtOnceAgreeOnOneId) {
  // Sized before the threads start: each thread writes only its own element, and the vector never
  // reallocates under them.
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = InstallationID(dir_.string()).value_or("failed"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 1u);
  // If all eight calls failed, the set would still hold one value, "failed"; the comparison with
  // the file catches that.
  EXPECT_EQ(got[0], Stored());
}

// A data folder that cannot be made (a file holds its parent's place).
TEST_F(InstallationIDTest, AFolderThatCannotBeMadeFails) {
  std::ofstream(dir_ / "file") << "not a folder\n";
  auto got = InstallationID((dir_ / "file" / "data").string());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrInstallationIDUnreadable));
}

// How InstallationID ended on a read-only folder, also as a child process's
// exit code (clear of the sanitizers' own codes).
enum class ReadOnlyRun { kFailedAsItShould = 40, kSucceeded, kFailedOtherwise, kNotReadOnly, kChildDied };

void PrintTo(ReadOnlyRun run, std::ostream* os) {
  // The names follow the enum's order and are indexed from its first value: kNotReadOnly is 43,
  // and 43 - 40 = 3 picks "no read-only folder".
  constexpr const char* kNames[] = {"failed as it should", "succeeded", "failed with another error",
                                    "no read-only folder", "the child process died"};
  *os << kNames[static_cast<int>(run) - static_cast<int>(ReadOnlyRun::kFailedAsItShould)];
}

ReadOnlyRun ReadOnlyRunOf(const clienterror::Result<std::string>& got) {
  if (got) return ReadOnlyRun::kSucceeded;
  return got.error().Is(ErrInstallationIDUnreadable) ? ReadOnlyRun::kFailedAsItShould : ReadOnlyRun::kFailedOtherwise;
}

// InstallationID on `folder` mounted read-only in a mount namespace of a
// child process of its own (root writes through any mode bits), so the
// machine's mount table is untouched.
ReadOnlyRun InstallationIDOnAReadOnlyMount(const std::filesystem::path& folder) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const char* f = folder.c_str();
    // The order matters. The new namespace is made private first, so that later mounts do not
    // spread back to the parent's; the folder is then bound onto itself, because only a mount
    // point can be remounted read-only. The final access call confirms that writing is really
    // refused. Leaving through _exit skips the exit handlers and stream buffers inherited from the
    // test process.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(f, f, nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, f, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0 || ::access(f, W_OK) == 0)
      ::_exit(static_cast<int>(ReadOnlyRun::kNotReadOnly));
    ::_exit(static_cast<int>(ReadOnlyRunOf(InstallationID(folder.string()))));
  }
  int status = 0;
  // Must come before waitpid: a pid of -1 would there mean any child.
  if (pid < 0) return ReadOnlyRun::kNotReadOnly;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return ReadOnlyRun::kChildDied;
  const int code = WEXITSTATUS(status);
  // Only 40 to 43 are codes the child sends on purpose; an exit code of 1, for example, counts as
  // kChildDied.
  const bool ours =
      code >= static_cast<int>(ReadOnlyRun::kFailedAsItShould) && code <= static_cast<int>(ReadOnlyRun::kNotReadOnly);
  return ours ? static_cast<ReadOnlyRun>(code) : ReadOnlyRun::kChildDied;
}

TEST_F(InstallationIDTest, AFolderThatCannotBeWrittenFails) {
  const auto locked = dir_ / "locked";
  std::filesystem::create_directories(locked);
  ReadOnlyRun run = ReadOnlyRun::kNotReadOnly;
  if (::geteuid() == 0) {
    run = InstallationIDOnAReadOnlyMount(locked);
    if (run == ReadOnlyRun::kNotReadOnly) GTEST_SKIP() << "root, and no read-only bind mount in a mount namespace here";
  } else {
    ::chmod(locked.c_str(), 0500);
    run = ReadOnlyRunOf(InstallationID(locked.string()));
    ::chmod(locked.c_str(), 0700);
  }
  EXPECT_EQ(run, ReadOnlyRun::kFailedAsItShould);
  // The failed attempt must not leave a partial file behind either.
  EXPECT_TRUE(std::filesystem::is_empty(locked));
}

}  // namespace
}  // namespace sylvane::hardwareutil::installation
