#include "sylvane/domain/syncoperationhandler/base_operation_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/vesk/errors.h"
#include "sylvane/domain/syncoperationhandler/base_handler_fixture_test_util.h"
#include "sylvane/domain/syncoperationhandler/operationerrors/operation_errors.h"

namespace sylvane::syncoperationhandler {
namespace {

namespace oe = operationerrors;
using handlertest::BaseHandlerTest;
using handlertest::Op;
using syncoperation::NewEndSyncOperation;
using syncoperation::OperationAction;
using syncoperation::SyncDirection;

TEST_F(BaseHandlerTest, SixThousandOperationsRunInOrderBeforeTheMarker) {
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<int> counted{0};
  BaseOperationHandler h(Parts(), [&](const SyncOperationPtr& op) {
    std::lock_guard l(mu);
    seen.push_back(op->ID);
  });
  h.SetOperationCallback([&](const SyncOperationPtr&) { counted.fetch_add(1); });
  ASSERT_FALSE(h.Start());
  EXPECT_EQ(h.State(), 2);
  constexpr int kOps = 6000;  // more than the queue holds: Push waits for the thread
  for (int i = 0; i < kOps; ++i) h.Push(Op(std::to_string(i)));
  h.Push(NewEndSyncOperation());
  h.WaitEndOperationNotify();
  {
    std::lock_guard l(mu);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kOps));
    for (int i = 0; i < kOps; ++i) ASSERT_EQ(seen[i], std::to_string(i));
  }
  EXPECT_EQ(counted.load(), kOps);  // the marker never reaches the callbacks
  // A second turn works the same way.
  h.Push(Op("late"));
  h.Push(NewEndSyncOperation());
  h.WaitEndOperationNotify();
  {
    std::lock_guard l(mu);
    EXPECT_EQ(seen.back(), "late");
  }
  h.Stop();
  EXPECT_EQ(h.State(), 0);
}

TEST_F(BaseHandlerTest, NotRunningDropsPushesAndDoesNotWait) {
  std::atomic<int> handled{0};
  BaseOperationHandler h(Parts(), [&](const SyncOperationPtr&) { handled.fetch_add(1); });
  h.Push(Op("early"));
  h.WaitEndOperationNotify();  // returns at once
  ASSERT_FALSE(h.Start());
  h.Push(NewEndSyncOperation());
  h.WaitEndOperationNotify();
  EXPECT_EQ(handled.load(), 0);
  h.Stop();
  h.Push(Op("after stop"));
  h.WaitEndOperationNotify();
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(BaseHandlerTest, ThrowingDispatchCrashesOnceAndReleasesTheWaiter) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> handled{0};
  BaseOperationHandler h(Parts(), [&](const SyncOperationPtr& op) {
    if (op->ID == "boom") {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return open; });
      throw std::runtime_error("dispatch broke");
    }
    handled.fetch_add(1);
  });
  std::vector<clienterror::Error> abnormal;
  h.SetAbnormalStopCallback([&](const clienterror::Error& e) { abnormal.push_back(e); });
  ASSERT_FALSE(h.Start());
  h.Push(Op("boom"));
  h.Push(Op("never"));
  h.Push(NewEndSyncOperation());
  auto waiter = std::async(std::launch::async, [&] { h.WaitEndOperationNotify(); });
  {
    std::lock_guard l(mu);
    open = true;
  }
  cv.notify_all();
  // Hang guard only: the waiter is released by the crash.
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  h.Stop();
  ASSERT_EQ(abnormal.size(), 1u);
  EXPECT_TRUE(abnormal[0].Is(oe::ErrOperationHandlerCrashed));
  EXPECT_EQ(handled.load(), 0);
  int crashLines = 0;
  for (const auto& r : logs_.sink().Records())
    if (r.value("Message", "") == "BaseOperationHandler") {
      ++crashLines;
      EXPECT_EQ(r.value("Error", ""), "dispatch broke");
      EXPECT_TRUE(r.contains("StackTrace") || r.contains("ctx.StackTrace")) << r.dump();
    }
  EXPECT_EQ(crashLines, 1);
  EXPECT_EQ(h.State(), 0);
  h.Push(Op("dropped"));
  h.WaitEndOperationNotify();
  EXPECT_EQ(handled.load(), 0);
}

}  // namespace
}  // namespace sylvane::syncoperationhandler
