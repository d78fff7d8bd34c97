/*
 * Sends transfer events through the manager's callback while a progress subscriber hangs on a
 * gate, and checks that they still finish and are counted. A second test checks that destroying a
 * manager ends the threads its progress loop started.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "sylvane/common/datatransfer/taskmanager/base/base_test_util.h"
#include "sylvane/common/datatransfer/taskmanager/base/manager_callback.h"
#include "sylvane/common/testing/wait.h"

namespace sylvane::datatransfer::taskmanager {
namespace {

using model::TaskState;
using namespace std::chrono_literals;
using basetest::BaseTaskManagerTest;

TEST_F(BaseTaskManagerTest, BlockedSubscriberNeverStallsTransfers) {
  auto tm = Make();
  auto& loop = tm->Progress();
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> calls{0};
  loop.Subscribe(1s, [&](const model::Progress&) {
    ++calls;
    gate.wait();
  });
  loop.Start();
  ManagerTransferCallback cb(*tm, [](model::TransferTask& t) { t.State = TaskState::kRetry; });
  // Every event that publishes, many times over, while the subscriber hangs.
  auto worker = std::async(std::launch::async, [&] {
    for (int i = 0; i < 200; ++i) {
      auto t = Stored(*tm, "f" + std::to_string(i), 1);
      cb.OnTaskBegin(*t);
      if (i % 2) {
        cb.OnTaskComplete(*t);
      } else {
        cb.OnTaskCanceled(*t);
      }
    }
  });
  ASSERT_EQ(worker.wait_for(60s), std::future_status::ready);  // hang guard only
  EXPECT_GE(calls.load(), 1);
  // Odd i completes and even i cancels, so 100 of the 200 tasks complete, each stored with 1; a
  // canceled task adds nothing.
  EXPECT_EQ(tm->GetTransferredSize().FromStart, 100);
  // The gate opens before the reset because stopping the loop joins the delivery thread, which
  // would otherwise wait in the subscriber forever.
  release.set_value();
  tm.reset();  // the loop stops with the subscriber released
}

TEST_F(BaseTaskManagerTest, NoThreadLeftAfterDestruction) {
  const auto before = testutil::ThreadIds();
  {
    auto tm = Make();
    tm->Progress().Subscribe(1s, [](const model::Progress&) {});
    tm->Progress().Start();
    // Two threads are the loop thread and the delivery thread of the one subscriber.
    ASSERT_TRUE(testutil::WaitUntil([&] { return testutil::ThreadsStartedSince(before) >= 2; }));
  }
  EXPECT_TRUE(testutil::WaitUntil([&] { return testutil::ThreadsStartedSince(before) == 0; }));
}

}  // namespace
}  // namespace sylvane::datatransfer::taskmanager
