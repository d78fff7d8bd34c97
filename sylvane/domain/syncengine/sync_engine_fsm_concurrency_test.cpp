#include "sylvane/domain/syncengine/sync_engine_fsm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sylvane::syncengine {
namespace {

using S = SyncEngineState;

// Asynchronous callbacks run off the firing thread, in order, with the
// states as they stand when they run. One that throws ends its own round
// only: the next change calls them all again.
TEST(SyncEngineFSMConcurrencyTest, AsyncCallbacksRunInOrderOffTheFiringThread) {
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> calls;  // guarded by mu
    void Add(std::string call) {
      std::lock_guard l(mu);
      calls.push_back(std::move(call));
      cv.notify_all();
    }
    // Hang guard only: every wait ends on a call.
    bool WaitFor(std::size_t n) {
      std::unique_lock l(mu);
      return cv.wait_for(l, std::chrono::seconds(60), [&] { return calls.size() >= n; });
    }
  };
  auto seen = std::make_shared<Seen>();
  const std::thread::id firing = std::this_thread::get_id();
  SyncEngineFSM fsm(runtime::Context::Background());
  fsm.RegisterAsyncCallback([seen, firing](const runtime::Context&, S pre, S cur) {
    seen->Add(std::string(std::this_thread::get_id() == firing ? "firing " : "own ") +
              std::to_string(static_cast<int>(pre)) + ">" + std::to_string(static_cast<int>(cur)));
  });
  fsm.RegisterAsyncCallback([seen](const runtime::Context&, S, S) {
    seen->Add("thrower");
    throw std::runtime_error("callback failed");
  });
  fsm.RegisterAsyncCallback([seen](const runtime::Context&, S, S) { seen->Add("after the thrower"); });
  ASSERT_FALSE(fsm.Event(kFsmStartEvt));
  ASSERT_TRUE(seen->WaitFor(2));
  ASSERT_FALSE(fsm.Event(kFsmSyncBeginEvt));
  ASSERT_TRUE(seen->WaitFor(4));
  const auto state = [](S st) { return std::to_string(static_cast<int>(st)); };
  std::lock_guard l(seen->mu);
  EXPECT_EQ(seen->calls, (std::vector<std::string>{"own " + state(S::Stopped) + ">" + state(S::Starting), "thrower",
                                                   "own " + state(S::Starting) + ">" + state(S::Sync), "thrower"}));
  EXPECT_EQ(fsm.GetState(), S::Sync);
}

}  // namespace
}  // namespace sylvane::syncengine
