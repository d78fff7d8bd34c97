// Two handles of one database file written from several threads at once:
// writers wait for each other instead of failing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "sylvane/common/sqlite/database.h"

namespace fs = std::filesystem;
namespace sqlite = sylvane::sqlite;

namespace {

// Two threads share each handle, so the run covers both kinds of waiting: on the mutex within a
// handle and on table locks between the handles.
TEST(DatabaseConcurrencyTest, TwoHandlesOfOneFileWriteWithoutLockErrors) {
  // The process id keeps runs in parallel processes out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("dbconc_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "shared.db").string();
  auto a = sqlite::Database::Open(path);
  auto b = sqlite::Database::Open(path);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->ExecScript("CREATE TABLE t(k INTEGER, v TEXT)"));
  constexpr int kThreads = 4;
  constexpr int kRows = 200;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element without moving the others;
  // the main thread reads them after the joins.
  std::vector<std::string> failures(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    sqlite::Database& db = t % 2 ? **a : **b;
    threads.emplace_back([&db, &failures, t] {
      for (int i = 0; i < kRows && failures[t].empty(); ++i) {
        auto tx = db.Begin();
        if (!tx) {
          failures[t] = "begin: " + tx.error().message;
          break;
        }
        auto r = db.Exec("INSERT INTO t(k, v) VALUES(?, ?)", std::vector<sqlite::Value>{std::int64_t{t}, "x"});
        if (!r) failures[t] = "insert: " + r.error().message;
        // Stopping at the first row leaves the cleanup to Query, and the commit that follows
        // relies on the read being over.
        auto q = db.Query("SELECT count(*) FROM t", {}, [](const sqlite::Row&) { return false; });
        if (!q) failures[t] = "select: " + q.error().message;
        if (auto c = (*tx)->Commit(); !c && failures[t].empty()) failures[t] = "commit: " + c.error().message;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  std::int64_t n = 0;
  ASSERT_TRUE((*a)->Query("SELECT count(*) FROM t", {}, [&](const sqlite::Row& r) {
    n = std::get<std::int64_t>(r.Get(0));
    return false;
  }));
  // Four threads of 200 rows make 800; a lost or repeated insert would change the count.
  EXPECT_EQ(n, kThreads * kRows);
  // Both handles are closed before their files are removed.
  a->reset();
  b->reset();
  fs::remove_all(dir);
}

}  // namespace
