#include "sylvane/common/vesk/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace sylvane::vesk {
namespace {

Event Auth(std::string user, AuthStatus s) { return Event{EventType::kAuth, AuthStatusEventData{"d", user, s}}; }

TEST(VeskEventBus, SyncOnceAsyncAndUnsubscribe) {
  EventBus bus;
  std::mutex mu;
  std::vector<std::string> seen;
  auto record = [&](std::string tag) {
    return MakeHandler([&, tag](const Event& e) {
      std::lock_guard l(mu);
      seen.push_back(tag + ":" + std::get<AuthStatusEventData>(e.EventData).UserID);
    });
  };
  auto sync = record("sync");
  auto once = record("once");
  auto async = record("async");
  ASSERT_FALSE(bus.Subscribe("auth", sync));
  ASSERT_FALSE(bus.SubscribeOnce("auth", once));
  ASSERT_FALSE(bus.SubscribeAsync("auth", async, true));
  EXPECT_EQ(bus.Subscribe("auth", nullptr), ErrHandlerNotCallable);
  EXPECT_TRUE(bus.HasCallback("auth"));
  EXPECT_FALSE(bus.HasCallback("refresh_auth"));

  bus.Publish("auth", Auth("u1", AuthStatus::kExpired));
  bus.Publish("auth", Auth("u2", AuthStatus::kUserRoleChanged));
  bus.WaitAsync();
  {
    std::lock_guard l(mu);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"async:u1", "async:u2", "once:u1", "sync:u1", "sync:u2"}));
    seen.clear();
  }
  ASSERT_FALSE(bus.Unsubscribe("auth", sync));
  ASSERT_FALSE(bus.Unsubscribe("auth", async));
  EXPECT_EQ(bus.Unsubscribe("nothing", sync), ErrTopicWithoutHandlers);
  bus.Publish("auth", Auth("u3", AuthStatus::kNormal));
  bus.WaitAsync();
  std::lock_guard l(mu);
  EXPECT_TRUE(seen.empty());
}

TEST(VeskEventBus, TransactionalHandlerRunsOneAtATime) {
  EventBus bus;
  std::atomic<int> inside{0}, most{0}, runs{0};
  auto h = MakeHandler([&](const Event&) {
    const int n = inside.fetch_add(1) + 1;
    int m = most.load();
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
    for (int i = 0; i < 1000; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
    inside.fetch_sub(1);
    runs.fetch_add(1);
  });
  ASSERT_FALSE(bus.SubscribeAsync("refresh_auth", h, true));
  for (int i = 0; i < 20; ++i)
    bus.Publish("refresh_auth", Event{EventType::kRefreshAuth, AuthRefreshEventData{"d", "u"}});
  bus.WaitAsync();
  EXPECT_EQ(runs.load(), 20);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(EventTypeName(static_cast<EventType>(7)), "");
  EXPECT_EQ(AuthStatusName(AuthStatus::kUserRoleChanged), "user_role_changed");
}

}  // namespace
}  // namespace sylvane::vesk
