/*
 * Tests DataFolderLock against real files in a temporary folder. Contention is made in two ways: a
 * second Acquire in the same process, and a forked child that is killed while it holds the lock.
 * The tests also compare the file's exact content after each take, because the refusal's text
 * quotes the id stored there.
 */
#include "sylvane/app/process/data_folder_lock.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "sylvane/common/testing/temp_dir.h"

namespace sylvane::app::process {
namespace {

class DataFolderLockTest : public testutil::TempDirTest {
 protected:
  DataFolderLockTest() : TempDirTest("sylvane_data_lock", true) {}
  std::string Content() const {
    // Reads through a descriptor of its own. flock is advisory, so this works while the lock is
    // held.
    std::ifstream f(dir_ / kDataLockFileName);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

// flock belongs to the open file, so a second open in this process meets
// the first one's lock as another engine's would.
TEST_F(DataFolderLockTest, SecondTakerIsRefusedNamingTheHolderUntilTheFirstLetsGo) {
  auto first = DataFolderLock::Acquire(dir_.string(), 4242);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(first->Held());
  EXPECT_EQ(Content(), "4242\n");

  auto second = DataFolderLock::Acquire(dir_.string(), 5151);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrDataPathInUse));
  EXPECT_EQ(second.error().Text(),
            "ErrDataPathInUse: the data folder " + dir_.string() + " is used by another engine (process 4242)");
  // The refused start leaves the holder's record alone.
  EXPECT_EQ(Content(), "4242\n");

  // Moved: still one holder.
  DataFolderLock moved = std::move(*first);
  EXPECT_TRUE(moved.Held());
  // A move that dropped the lock would let this attempt through.
  EXPECT_FALSE(DataFolderLock::Acquire(dir_.string(), 5151));

  // Assigning an empty lock over a held one must release it, or the third Acquire would be
  // refused.
  moved = DataFolderLock();
  auto third = DataFolderLock::Acquire(dir_.string(), 5151);
  ASSERT_TRUE(third) << third.error().Text();
  EXPECT_EQ(Content(), "5151\n");
}

TEST_F(DataFolderLockTest, FileLeftByAnEngineThatDiedDoesNotBlock) {
  {
    std::ofstream f(dir_ / kDataLockFileName);
    // Longer than the new record on purpose: without truncation the file would read "7" followed
    // by the old tail.
    f << "99999999\nleft over";
  }
  auto lock = DataFolderLock::Acquire(dir_.string(), 7);
  ASSERT_TRUE(lock) << lock.error().Text();
  EXPECT_EQ(Content(), "7\n");
}

TEST_F(DataFolderLockTest, LockEndsWithTheProcessThatHeldIt) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = DataFolderLock::Acquire(dir_.string(), ::getpid());
    // The byte tells the parent that the attempt is over, so it never races the child for the
    // lock.
    char c = held ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  auto refused = DataFolderLock::Acquire(dir_.string(), 1);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("(process " + std::to_string(child) + ")"), std::string::npos)
      << refused.error().Text();

  ::kill(child, SIGKILL);
  int status = 0;
  // kill only sends the signal. Once the child is reaped its descriptors are closed and the lock
  // is gone.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(DataFolderLock::Acquire(dir_.string(), 1));
}

TEST_F(DataFolderLockTest, FolderThatCannotHoldTheFileIsAnErrorOfItsOwn) {
  auto lock = DataFolderLock::Acquire((dir_ / "missing").string(), 1);
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().Is(ErrDataPathInUse));
  EXPECT_NE(lock.error().Text().find("sylvane.lock"), std::string::npos) << lock.error().Text();
}

}  // namespace
}  // namespace sylvane::app::process
