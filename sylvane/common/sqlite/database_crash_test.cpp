// The record layer against a writer killed mid-transaction and against odd
// files in the database's place.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "sylvane/common/sqlite/database.h"
#include "sylvane/common/testing/temp_dir.h"

namespace fs = std::filesystem;
namespace sqlite = sylvane::sqlite;

namespace {

class DatabaseCrashTest : public sylvane::testutil::TempDirTest {
 protected:
  DatabaseCrashTest() : TempDirTest("dbcrash", true) {}

  std::int64_t Count(sqlite::Database& db, const std::string& sql) {
    std::int64_t n = -1;
    EXPECT_TRUE(db.Query(sql, {}, [&](const sqlite::Row& r) {
      n = std::get<std::int64_t>(r.Get(0));
      return false;
    }));
    return n;
  }
};

// Runs in the forked child: transactions of one batch row and its items,
// each reported on `progress` once committed, until killed.
[[noreturn]] void WriteBatchesUntilKilled(const std::string& path, int progress) {
  auto db = sqlite::Database::Open(path);
  if (!db) ::_exit(2);
  for (std::int64_t batch = 1;; ++batch) {
    auto tx = (*db)->Begin();
    if (!tx) ::_exit(3);
    const std::int64_t items = 1 + batch % 200;
    if (!(*db)->Exec("INSERT INTO batches(id, n) VALUES(?, ?)", std::vector<sqlite::Value>{batch, items})) ::_exit(4);
    for (std::int64_t i = 0; i < items; ++i) {
      std::vector<sqlite::Value> args{batch, i, std::string(100 + static_cast<std::size_t>(i % 400), 'x')};
      if (!(*db)->Exec("INSERT INTO items(batch, idx, body) VALUES(?, ?, ?)", args)) ::_exit(5);
    }
    if (!(*tx)->Commit()) ::_exit(6);
    if (::write(progress, "c", 1) != 1) ::_exit(7);
  }
}

// A writer killed at any point leaves a database that opens, passes the
// integrity check, holds every transaction it reported committed, and no
// part of one that was not.
TEST_F(DatabaseCrashTest, KilledWriterLeavesWholeTransactions) {
  const std::string path = (dir_ / "crash.db").string();
  {
    auto db = sqlite::Database::Open(path);
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(
        (*db)->ExecScript("CREATE TABLE batches(id INTEGER PRIMARY KEY, n INTEGER NOT NULL);"
                          "CREATE TABLE items(batch INTEGER NOT NULL, idx INTEGER NOT NULL, body TEXT)"));
  }
  std::int64_t reported = 0;
  for (int round = 0; round < 6; ++round) {
    int progress[2];
    ASSERT_EQ(::pipe(progress), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(progress[0]);
      WriteBatchesUntilKilled(path, progress[1]);
    }
    ::close(progress[1]);
    // A different number of commits each round, so the kill lands at
    // different points of the next transaction and of checkpoints.
    char mark;
    for (int commits = 0; commits < 3 + round * 7; ++commits) {
      ASSERT_EQ(::read(progress[0], &mark, 1), 1) << "the writer failed in round " << round;
      ++reported;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    while (::read(progress[0], &mark, 1) == 1) ++reported;
    ::close(progress[0]);

    auto db = sqlite::Database::Open(path);
    ASSERT_TRUE(db) << "round " << round << ": " << db.error().message;
    std::string integrity;
    ASSERT_TRUE((*db)->Query("PRAGMA integrity_check", {}, [&](const sqlite::Row& r) {
      integrity = std::get<std::string>(r.Get(0));
      return false;
    }));
    EXPECT_EQ(integrity, "ok") << "round " << round;
    EXPECT_GE(Count(**db, "SELECT count(*) FROM batches"), reported) << "round " << round;
    EXPECT_EQ(Count(**db,
                    "SELECT count(*) FROM batches b WHERE b.n != "
                    "(SELECT count(*) FROM items i WHERE i.batch = b.id)"),
              0)
        << "round " << round;
    EXPECT_EQ(Count(**db, "SELECT count(*) FROM items WHERE batch NOT IN (SELECT id FROM batches)"), 0);
    // The next writer starts after the last batch that survived.
    ASSERT_TRUE((*db)->ExecScript("DELETE FROM items; DELETE FROM batches"));
    reported = 0;
  }
}

// Odd files where the database should be: an error at once, never a wait
// or a crash.
TEST_F(DatabaseCrashTest, OddFilesInPlaceOfTheDatabase) {
  const std::string fifo = (dir_ / "fifo.db").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = (dir_ / "dir.db").string();
  fs::create_directory(directory);
  const std::string garbage = (dir_ / "garbage.db").string();
  std::ofstream(garbage) << std::string(5000, 'G');
  const std::string loop = (dir_ / "loop.db").string();
  fs::create_symlink(loop, loop);

  for (const std::string& path : {fifo, directory, garbage, loop}) {
    auto opened = std::async(std::launch::async, [&] {
      auto db = sqlite::Database::Open(path);
      if (!db) return false;
      return static_cast<bool>((*db)->ExecScript("CREATE TABLE t(x); INSERT INTO t VALUES(1)"));
    });
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      const int other = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // frees a reader stuck on the FIFO
      opened.wait();
      if (other >= 0) ::close(other);
      FAIL() << path << ": the open waited";
    }
    EXPECT_FALSE(opened.get()) << path;
  }
}

}  // namespace
