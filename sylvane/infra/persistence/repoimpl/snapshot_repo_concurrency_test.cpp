// Snapshot listings on several threads at once, each holding some of what
// it listed for a while and dropping the rest: records are read again only
// once nobody holds them, so every entry a thread holds keeps its own row.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sylvane/common/sqlite/database_file.h"
#include "sylvane/common/testing/temp_dir.h"
#include "sylvane/infra/persistence/repoimpl/snapshot_repo.h"

namespace {

namespace ri = sylvane::repoimpl;
using Entry = sylvane::entity::LocalSnapshotEntry;

class SnapshotRepoConcurrencyTest : public sylvane::testutil::TempDirTest {
 protected:
  SnapshotRepoConcurrencyTest() : TempDirTest("snpconc") {}
  sylvane::runtime::Context ctx_;
};

std::string HashOf(const std::string& id) { return "hash of " + id + ", long enough to live on the heap"; }

// The fields each stored row was given, told apart by its id.
void ExpectOwnRow(const Entry& e, const std::string& folder) {
  EXPECT_EQ(e.ParentID, folder) << e.ID;
  EXPECT_EQ(e.Name, "name of " + e.ID) << e.ID;
  EXPECT_EQ(e.Hash, HashOf(e.ID)) << e.ID;
  EXPECT_EQ(e.TaskID, folder == "F0" ? "" : "task of " + e.ID) << e.ID;
}

TEST_F(SnapshotRepoConcurrencyTest, HeldEntriesKeepTheirRowsWhileOthersList) {
  auto d = sylvane::sqlite::OpenDatabaseFile(dir_.string(), "lsnp");
  ASSERT_TRUE(d) << d.error().Verbose();
  auto repo = ri::NewSnapshotRepo<Entry>(*d, {}, nullptr);
  ASSERT_TRUE(repo);
  constexpr int kFolders = 4, kPerFolder = 40;
  for (int f = 0; f < kFolders; ++f)
    for (int i = 0; i < kPerFolder; ++i) {
      Entry e;
      e.ID = "F" + std::to_string(f) + "-" + std::to_string(i);
      e.ParentID = "F" + std::to_string(f);
      e.Name = "name of " + e.ID;
      e.Hash = HashOf(e.ID);
      if (f != 0) e.TaskID = "task of " + e.ID;
      ASSERT_FALSE((*repo)->InsertEntry(ctx_, e));
    }

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      std::vector<std::shared_ptr<Entry>> held;
      std::string heldFolder;
      for (int round = 0; round < 60; ++round) {
        const std::string folder = "F" + std::to_string((t + round) % kFolders);
        auto rows = (*repo)->ListEntryByParentID(ctx_, folder);
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows->size(), static_cast<std::size_t>(kPerFolder));
        for (const auto& e : *rows) ExpectOwnRow(*e, folder);
        // What was held since the last round still holds its row.
        for (const auto& e : held) ExpectOwnRow(*e, heldFolder);
        held.assign(rows->begin(), rows->begin() + round % 5);
        heldFolder = folder;
      }
    });
  for (auto& th : threads) th.join();
}

}  // namespace
