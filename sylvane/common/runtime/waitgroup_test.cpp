#include "sylvane/common/runtime/waitgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace sylvane::runtime {
namespace {

// Workers that outlive the group's owner: each round hands a fresh group to
// long-lived threads, waits and destroys it at once. A Done that still
// touches the group after Wait has returned shows up as a use after free.
TEST(WaitGroupLifetimeTest, GroupDestroyedRightAfterWaitIsNotTouchedAgain) {
  constexpr int kWorkers = 1;
#if defined(__SANITIZE_THREAD__)
  constexpr int kRounds = 20000;  // the thread checker is slow; races show early
#else
  constexpr int kRounds = 200000;  // the unlucky interleaving is rare
#endif
  std::atomic<WaitGroup*> current[kWorkers] = {};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&, i] {
      while (!stop.load()) {
        WaitGroup* wg = current[i].exchange(nullptr);
        if (wg != nullptr) wg->Done();
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    auto wg = std::make_unique<WaitGroup>();
    wg->Add(kWorkers);
    for (auto& slot : current) slot.store(wg.get());
    wg->Wait();
    ASSERT_EQ(wg->Count(), 0);
    wg.reset();
  }
  stop = true;
  for (auto& t : workers) t.join();
}

}  // namespace
}  // namespace sylvane::runtime
