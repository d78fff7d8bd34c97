// Claims racing for the same tasks: exactly one worker wins each.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "sylvane/common/datatransfer/dao/dao_test_util.h"
#include "sylvane/common/datatransfer/dao/task_dao.h"

namespace sylvane::datatransfer::dao {
namespace {

using model::TaskState;

// Eight threads claim the same forty waiting tasks through one shared store, and per-task counters
// record who got through. Each claim is a conditional update, so a task already moved to
// Processing no longer matches and the loser gets ErrorTaskNotFound. The threads must be joined
// before the counters and the final list are read.
class TaskClaimRaceTest : public daotest::StoreTest {};

TEST_F(TaskClaimRaceTest, ExactlyOneOfManyWorkersClaimsEachTask) {
  auto dao = FileTransferTaskDao::New(dir_.string(), logger_, false, clock_);
  ASSERT_TRUE(dao) << dao.error().Verbose();
  constexpr int kTasks = 40;
  constexpr int kWorkers = 8;
  std::vector<model::TransferTaskPtr> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(Upload("/race/" + std::to_string(i)));
    ASSERT_FALSE((*dao)->InsertTransferTask(ctx_, *tasks.back()));
  }
  std::vector<std::atomic<int>> wins(kTasks);
  std::atomic<int> otherErrors{0};
  // Holds each thread until all eight have arrived, so that early starters don't finish their
  // claims before the others run.
  std::latch start(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      start.arrive_and_wait();
      for (int k = 0; k < kTasks; ++k) {
        // Worker w starts at index w * 5, so worker 7 goes 35 to 39, then 0 to 34; each still
        // tries all forty tasks.
        const auto& t = *tasks[static_cast<std::size_t>((k + w * 5) % kTasks)];
        auto claim = UpdateTaskOption{}
                         .SetState(TaskState::kProcessing)
                         .AddCondition("create_time", t.CreateTime)
                         .AddCondition("paused", std::int64_t{0})
                         .AddCondition("state", std::vector<TaskState>{TaskState::kWaiting, TaskState::kRetry});
        auto err = (*dao)->UpdateTask(ctx_, t.TaskID, claim);
        if (!err) {
          wins[static_cast<std::size_t>((k + w * 5) % kTasks)]++;
        } else if (err != ErrorTaskNotFound) {
          otherErrors++;
        }
        // Readers run beside the claims.
        if (k % 8 == 0) (void)(*dao)->GetStatistics(ctx_);
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(otherErrors.load(), 0);
  for (int i = 0; i < kTasks; ++i) EXPECT_EQ(wins[static_cast<std::size_t>(i)].load(), 1) << "task " << i;
  ListTaskOption processing;
  processing.SetState({TaskState::kProcessing});
  EXPECT_EQ((*dao)->ListTransferTask(ctx_, processing)->size(), static_cast<std::size_t>(kTasks));
}

}  // namespace
}  // namespace sylvane::datatransfer::dao
