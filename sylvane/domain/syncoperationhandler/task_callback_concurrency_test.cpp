#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "sylvane/domain/syncoperationhandler/upload_handler_fixture_test_util.h"
#include "sylvane/domain/syncoperationhandler/upload_task_callback.h"

namespace sylvane::syncoperationhandler {
namespace {

// Many transfers end at once on their own worker threads, with their parts
// reported from several threads each: every file's outcome lands once.
class TaskCallbackConcurrencyTest : public handlertest::UploadFixture {};

TEST_F(TaskCallbackConcurrencyTest, UploadsEndingTogether) {
  constexpr int kThreads = 6;
  constexpr int kPerThread = 40;
  UploadOperationHandler handler(Parts(), settings_);
  handler.Base().SetHistoryRepo(history_);
  std::atomic<std::int64_t> parts{0};
  handler.Base().SetTransferPartCompleteCallback([&](const std::string&, std::int64_t n) { parts += n; });
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i)
      AddLocal("f" + std::to_string(t) + "-" + std::to_string(i) + ".txt", 4, entity::EntryState::WaitToUpload);
  auto cb = handler.Callback();
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        TransferReport task;
        const std::string name = "f" + std::to_string(t) + "-" + std::to_string(i) + ".txt";
        task.TaskID = "u-" + name;
        task.Action = 1;
        task.State = kTaskCompleted;
        task.LocalPath = P(name);
        task.CloudFileName = name;
        task.CloudFileID = "id-" + name;
        task.CloudRevisionID = "rev";
        task.CloudModifyAt = runtime::Time::FromUnix(1'700'000'000);
        task.Size = 4;
        task.SeqID = {1, 1};
        task.RapidUpload = (i % 2) == 0;
        cb->OnTaskBegin(task);
        if (!task.RapidUpload) cb->OnFileCreated(task);
        std::thread p1([&] { cb->OnPartCompleted(ctx_, task, 1); });
        std::thread p2([&] { cb->OnPartCompleted(ctx_, task, 1); });
        p1.join();
        p2.join();
        cb->OnTaskComplete(task);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(done_->Events().size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(history_->Rows().size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(parts.load(), 2 * kThreads * kPerThread);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i) {
      const std::string name = "f" + std::to_string(t) + "-" + std::to_string(i) + ".txt";
      auto r = Remote(name);
      ASSERT_NE(r, nullptr) << name;
      EXPECT_EQ(r->State, entity::EntryState::Synced) << name;
      EXPECT_EQ(Local(name)->RemoteFileID, "id-" + name);
    }
}

}  // namespace
}  // namespace sylvane::syncoperationhandler
