/*
 * Sets the manager, on real stores in a temporary folder, against other threads. One test holds a
 * transfer thread inside a handler's callback and checks that unregistering sleeps until it is let
 * go. The other keeps readers listing through Stored() while the manager is destroyed and a second
 * one opens the same folder. Both let go of the managers before they delete the folder.
 */
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sylvane/common/datatransfer/taskmanager/direction/direction_manager.h"
#include "sylvane/common/runtime/uuid.h"
#include "sylvane/common/testing/wait.h"
#include "sylvane/common/vesk/facade.h"
#include "sylvane/composition/engine_task_manager.h"

namespace sylvane::composition {
namespace {

namespace dt = datatransfer;
namespace soh = syncoperationhandler;

// Blocks in OnTaskBegin until released; counts the calls that got in.
class BlockingCallback final : public soh::OperationTransferCallback {
 public:
  void OnFileCreated(const soh::TransferReport&) override {}
  void OnPartCompleted(const runtime::Context&, const soh::TransferReport&, std::int64_t) override {}
  // Good for one call per object: a promise can be set and its future taken just once, so a second
  // call that got in would throw.
  void OnTaskBegin(const soh::TransferReport&) override {
    calls.fetch_add(1);
    entered.set_value();
    release.get_future().wait();
  }
  void OnTaskCanceled(const soh::TransferReport&) override {}
  void OnTaskComplete(const soh::TransferReport&) override {}

  std::atomic<int> calls{0};
  std::promise<void> entered;
  std::promise<void> release;
};

// A handler stops (and may go away) once its callback is unregistered: the
// unregistration waits for the call under way on a transfer thread.
TEST(EngineTaskManagerConcurrency, UnregisterWaitsForTheCallUnderWay) {
  const auto dir = std::filesystem::temp_directory_path() / ("engine-tm-c-" + runtime::NewUuidString());
  dt::taskmanager::TaskManagerOption o;
  o.DomainID = "dom";
  o.UserID = "user";
  o.DbDir = dir.string();
  o.Vesk = vesk::v2::NewVesk("dom", "user");
  auto tm = EngineTaskManager::New(std::move(o));
  ASSERT_TRUE(tm.has_value());
  auto cb = std::make_shared<BlockingCallback>();
  (*tm)->RegisterUploadCallback(cb);
  // Lets the test raise events itself, as a transfer would, without a real upload.
  auto inner = (*tm)->Inner();

  std::thread transfer([&] {
    dt::model::TransferTask t;
    t.TaskID = "u-1";
    t.Action = dt::model::TransferAction::kUpload;
    inner->Upload().GetCallback()->OnTaskBegin(t);
  });
  // The callback must be inside before the other thread unregisters, or there would be no call to
  // wait for.
  cb->entered.get_future().wait();
  std::atomic<bool> unregistered{false};
  std::atomic<long> tid{0};
  std::thread stopper([&] {
    // The kernel's thread id, by which the main thread can look up whether this one sleeps; 0
    // means it has not started yet.
    tid.store(static_cast<long>(::syscall(SYS_gettid)));
    (*tm)->UnRegisterUploadCallback(cb);
    unregistered.store(true);
  });
  // Without this wait, the check below could pass merely because the stopper had not reached the
  // unregistration.
  ASSERT_TRUE(testutil::WaitUntil([&] { return tid.load() != 0 && testutil::ThreadAsleep(tid.load()); }));
  EXPECT_FALSE(unregistered.load()) << "returned while the handler's callback still runs";
  cb->release.set_value();
  stopper.join();
  transfer.join();
  EXPECT_TRUE(unregistered.load());

  dt::model::TransferTask t;
  t.TaskID = "u-2";
  t.Action = dt::model::TransferAction::kUpload;
  inner->Upload().GetCallback()->OnTaskBegin(t);
  EXPECT_EQ(cb->calls.load(), 1);
  (*tm)->Destroy();
  // A reference of its own to the manager, which would keep the stores open while the folder is
  // deleted.
  inner.reset();
  tm->reset();
  std::filesystem::remove_all(dir);
}

// The host lists a stopped engine's tasks while the engine stops and the
// next start takes the stores over: every listing either reads the stores
// or finds none, and the stores pass from one manager to the next.
TEST(EngineTaskManagerConcurrency, ListingsMeetTheStopAndTheTakeOver) {
  const auto dir = std::filesystem::temp_directory_path() / ("engine-tm-k-" + runtime::NewUuidString());
  auto options = [&] {
    dt::taskmanager::TaskManagerOption o;
    o.DomainID = "dom";
    o.UserID = "user";
    o.DbDir = dir.string();
    o.Vesk = vesk::v2::NewVesk("dom", "user");
    return o;
  };
  auto first = EngineTaskManager::New(options());
  ASSERT_TRUE(first.has_value());
  std::atomic<bool> done{false};
  std::atomic<int> listed{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    // Each reader owns a copy of the pointer, so the first manager object outlives its Destroy for
    // as long as they call it.
    readers.emplace_back([&, tm = *first] {
      while (!done.load()) {
        if (auto stored = tm->Stored()) {
          if (stored->ListTransferTask(runtime::Context::Background(), 1, {})) listed.fetch_add(1);
        }
      }
    });
  }
  // Makes sure that listings are really running before the stop.
  ASSERT_TRUE(testutil::WaitUntil([&] { return listed.load() > 0; }));
  (*first)->Destroy();
  auto next = EngineTaskManager::New(options());
  ASSERT_TRUE(next.has_value());
  done.store(true);
  for (auto& t : readers) t.join();
  // The first object still exists, but the second New emptied its Kept.
  EXPECT_EQ((*first)->Stored(), nullptr);
  EXPECT_NE((*next)->Stored(), nullptr);
  next->reset();
  first->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace sylvane::composition
