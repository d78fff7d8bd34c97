// The scan-task stores: computed ids, duplicates, listing by state and
// page, the three written columns.

#include "sylvane/common/datatransfer/dao/scan_task_dao.h"

#include <gtest/gtest.h>

#include <string>

#include "sylvane/common/datatransfer/dao/dao_test_util.h"

namespace sylvane::datatransfer::dao {
namespace {

using model::DownloadScanTask;
using model::TaskState;
using model::UploadScanTask;

// Runs both stores side by side, each in its own directory and on the fixture's clock, so that
// stamped times can be compared exactly. An Error converts to true when it holds a failure, hence
// EXPECT_FALSE for calls that should succeed.
class ScanTaskDaoTest : public daotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    auto up = NewUploadScanTaskDao((dir_ / "upload").string(), logger_, false, clock_);
    auto down = NewDownloadScanTaskDao((dir_ / "download").string(), logger_, false, clock_);
    ASSERT_TRUE(up && down);
    up_ = std::move(*up);
    down_ = std::move(*down);
  }
  static UploadScanTask Up(const std::string& path, const std::string& name) {
    UploadScanTask t;
    t.LocalPath = path;
    t.CloudDriveID = "drive1";
    t.CloudParentFileID = "parent1";
    t.CloudFileName = name;
    return t;
  }
  static DownloadScanTask Down(const std::string& path, const std::string& parent) {
    DownloadScanTask t;
    t.LocalPath = path;
    t.CloudDriveID = "drive1";
    t.CloudFileID = "file1";
    t.CloudParentFileID = parent;
    return t;
  }
  std::unique_ptr<UploadScanTaskDao> up_;
  std::unique_ptr<DownloadScanTaskDao> down_;
};

// Shows which fields make up the id by changing one at a time: path and name count for uploads,
// while CustomInfo does not, nor does the parent for downloads.
TEST_F(ScanTaskDaoTest, IdsAreComputedAndDuplicatesRefused) {
  UploadScanTask a = Up("/home/a", "a");
  a.TaskID = "set by the caller";
  a.CustomInfo = "first";
  ASSERT_FALSE(up_->InsertScanTask(ctx_, a));
  // The literal pins the id computation: a change to it would give the same folder a new id and
  // let it be stored twice.
  EXPECT_EQ(a.TaskID, "e399efeaec06b133d8db1781aae10b82");
  EXPECT_EQ(a.CreateTime, clock_->Now());
  UploadScanTask again = Up("/home/a", "a");
  again.CustomInfo = "second";
  EXPECT_EQ(up_->InsertScanTask(ctx_, again), ErrorTaskAlreadyExisted);
  // The refused insert must leave the stored row as it was, not overwrite it.
  EXPECT_EQ(up_->GetScanTask(ctx_, a.TaskID)->CustomInfo, "first");
  UploadScanTask otherName = Up("/home/a", "b");
  EXPECT_FALSE(up_->InsertScanTask(ctx_, otherName));

  DownloadScanTask d1 = Down("/home/a", "p1");
  DownloadScanTask d2 = Down("/home/a", "p2");  // differs only in the parent
  ASSERT_FALSE(down_->InsertScanTask(ctx_, d1));
  EXPECT_EQ(d1.TaskID, "0f018aa1cbbd11d44fdfaa988a584f47");
  EXPECT_EQ(down_->InsertScanTask(ctx_, d2), ErrorTaskAlreadyExisted);
  EXPECT_TRUE(Logged("FailToInsertTransferTask"));
}

TEST_F(ScanTaskDaoTest, ListAppliesStatesAndPagesOnly) {
  for (int i = 0; i < 120; ++i) {
    DownloadScanTask t = Down("/d" + std::to_string(i), "p");
    // Remainders 0, 1 and 2 give waiting, retry and fail, 40 rows each. The distinct paths keep
    // the ids apart, so all 120 inserts succeed.
    t.State = i % 3 == 2 ? TaskState::kFail : (i % 3 ? TaskState::kRetry : TaskState::kWaiting);
    t.IsPaused = i % 5 == 0;
    t.NextRetryTime = clock_->Now() + std::chrono::hours(1);
    ASSERT_FALSE(down_->InsertScanTask(ctx_, t));
  }
  ListTaskOption opt;
  // The paused and retry-time filters are set on purpose: were they applied, no row would match,
  // as every retry time lies an hour ahead.
  opt.SetState({TaskState::kWaiting, TaskState::kRetry}).SetPaused(false).SetNextRetryTime(clock_->Now());
  opt.Base.Limit = 50;
  opt.Base.Offset = 50;
  opt.Base.OrderBy = {{"local_path", SortDirection::kAsc}};
  auto page = down_->ListScanTask(ctx_, opt);
  ASSERT_TRUE(page);
  // Waiting and retry make 80 rows; skipping 50 leaves 30, fewer than the limit of 50.
  EXPECT_EQ(page->size(), 30u);  // 80 matching rows, paused and future ones included
  ListTaskOption one;
  one.SetState({TaskState::kFail});
  // No limit is set here, so all 40 failed rows come back at once.
  EXPECT_EQ(down_->ListScanTask(ctx_, one)->size(), 40u);
  // The 120 download rows must not show up in the upload store.
  EXPECT_TRUE(up_->ListScanTask(ctx_, ListTaskOption{})->empty());
}

TEST_F(ScanTaskDaoTest, UpdateWritesStateErrorAndPausedOnly) {
  UploadScanTask t = Up("/home/a", "a");
  ASSERT_FALSE(up_->InsertScanTask(ctx_, t));
  // FileID is set only to prove that it is dropped; the checks below expect CloudFileID still
  // empty and the state unchanged.
  ASSERT_FALSE(up_->UpdateTask(ctx_, t.TaskID, UpdateTaskOption{}.SetError("boom").SetFileID("ignored")));
  auto g = up_->GetScanTask(ctx_, t.TaskID);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Error, "boom");
  EXPECT_EQ(g->State, TaskState::kWaiting);
  EXPECT_EQ(g->CloudFileID, "");
  ASSERT_FALSE(up_->UpdateTask(ctx_, t.TaskID, UpdateTaskOption{}.SetState(TaskState::kFail).SetIsPaused(true)));
  g = up_->GetScanTask(ctx_, t.TaskID);
  EXPECT_EQ(g->State, TaskState::kFail);
  EXPECT_EQ(g->IsPaused, 1);
  ASSERT_FALSE(up_->ResumeAll(ctx_));
  EXPECT_EQ(up_->GetScanTask(ctx_, t.TaskID)->IsPaused, 0);
  // No row matches this id, and that still counts as success.
  EXPECT_FALSE(up_->UpdateTask(ctx_, "missing", UpdateTaskOption{}.SetError("x")));
}

TEST_F(ScanTaskDaoTest, DeleteGetAndDeleteAll) {
  // Clearing a store that is already empty succeeds.
  EXPECT_FALSE(down_->DeleteAll(ctx_));
  EXPECT_EQ(up_->GetScanTask(ctx_, "missing").error(), ErrorTaskNotFound);
  UploadScanTask t = Up("/home/a", "a");
  ASSERT_FALSE(up_->InsertScanTask(ctx_, t));
  ASSERT_FALSE(up_->DeleteScanTask(ctx_, t));
  // The second delete finds no row and must succeed as well.
  ASSERT_FALSE(up_->DeleteScanTask(ctx_, t));
  EXPECT_EQ(up_->GetScanTask(ctx_, t.TaskID).error(), ErrorTaskNotFound);
  // The same record goes in again under the same id, which shows that the delete left nothing
  // behind to count as a duplicate.
  ASSERT_FALSE(up_->InsertScanTask(ctx_, t));
  ASSERT_FALSE(up_->DeleteAll(ctx_));
  EXPECT_TRUE(up_->ListScanTask(ctx_, ListTaskOption{})->empty());
}

}  // namespace
}  // namespace sylvane::datatransfer::dao
