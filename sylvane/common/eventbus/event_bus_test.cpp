/*
 * Checks the bus through its public calls, first with handlers on the publishing thread and then
 * with asynchronous ones held at a gate.
 */
#include "sylvane/common/eventbus/event_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>

namespace sylvane::eventbus {
namespace {

TEST(EventBusTest, SyncAndOnceHandlersSeeThePayload) {
  EventBus bus;
  std::string seen;
  int once = 0;
  auto h = MakeHandler([&](const std::any& a) { seen += std::any_cast<std::string>(a); });
  ASSERT_FALSE(bus.Subscribe("t", h));
  ASSERT_FALSE(bus.SubscribeOnce("t", MakeHandler([&](const std::any&) { ++once; })));
  bus.Publish("t", std::string("a"));
  // The once-handler left the list at the first publication, so this one reaches h alone and seen
  // grows from "a" to "ab".
  bus.Publish("t", std::string("b"));
  bus.Publish("other", std::string("x"));
  EXPECT_EQ(seen, "ab");
  EXPECT_EQ(once, 1);
  ASSERT_FALSE(bus.Unsubscribe("t", h));
  EXPECT_FALSE(bus.HasCallback("t"));
  bus.Publish("t", std::string("c"));
  EXPECT_EQ(seen, "ab");
  // Unsubscribe keeps the topic with an empty list, which a second call reports as an error.
  EXPECT_TRUE(bus.Unsubscribe("t", h));  // the topic is gone
  EXPECT_TRUE(bus.Subscribe("t", MakeHandler(nullptr)));
}

TEST(EventBusTest, AsyncHandlerNeverHoldsUpThePublisher) {
  EventBus bus;
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::atomic<int> ran{0};
  ASSERT_FALSE(bus.SubscribeAsync("t", MakeHandler([&, gate](const std::any&) {
                                    gate.wait();
                                    ran.fetch_add(1);
                                  }),
                                  false));
  // Both publications return while the handler is still blocked.
  bus.Publish("t", 1);
  bus.Publish("t", 2);
  // Certain whatever the thread timing, because no handler can pass the gate before set_value.
  EXPECT_EQ(ran.load(), 0);
  release.set_value();
  // Without this wait the count could be read before both workers have added to it.
  bus.WaitAsync();
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace sylvane::eventbus
