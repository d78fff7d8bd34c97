// The refusal gate under many callers: holds made from several threads at
// once keep the latest time, callers waiting on the gate's clock are let
// through together once it opens and not before (a hold made while they
// wait sends them back to wait), and a caller whose context ends leaves
// with the refusal while the others keep waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/vesk/refusal_gate.h"

namespace sylvane::vesk {
namespace {

using namespace std::chrono_literals;

TEST(RefusalGateRace, CallersLeaveTogetherAtTheLatestHoldAndNotBefore) {
  auto clock = std::make_shared<runtime::FakeClock>();
  const auto ctx = runtime::Context::Background(clock);
  RefusalGate gate(clock);
  const auto start = clock->SteadyNow();
  const auto refusal = clienterror::Plain("ServiceUnavailable");

  // Holds from several threads at once: the latest time stands.
  {
    std::vector<std::thread> holders;
    for (auto wait : {20s, 30s, 5s, 10s}) holders.emplace_back([&, wait] { gate.Hold(wait, refusal); });
    for (auto& t : holders) t.join();
  }
  ASSERT_EQ(gate.Remaining(), 30s);

  constexpr int kCallers = 8;
  std::mutex mu;
  std::vector<runtime::SteadyTime> left;  // under mu: when each caller went through
  std::atomic<int> through{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      const auto refused = gate.Await(ctx);
      EXPECT_FALSE(refused);
      std::lock_guard l(mu);
      left.push_back(clock->SteadyNow());
      ++through;
    });
  }
  // One more, whose context ends while it waits.
  auto [cancelled, cancel] = runtime::WithCancel(ctx);
  std::optional<clienterror::Error> gaveUp;
  std::thread quitter([&, c = cancelled] { gaveUp = gate.Await(c); });
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading) EXPECT_LE(gate.Remaining(), 60s);
  });

  ASSERT_TRUE(clock->WaitForPending(kCallers + 1, 120s));
  cancel();
  quitter.join();
  ASSERT_TRUE(gaveUp && *gaveUp);
  EXPECT_EQ(gaveUp->Text(), "ServiceUnavailable");

  clock->Advance(20s);
  gate.Hold(25s, refusal);  // now until start + 45 s, while they wait
  clock->Advance(10s);      // their first wait is over; they wait again
  ASSERT_TRUE(clock->WaitForPending(kCallers, 120s));
  EXPECT_EQ(through.load(), 0);
  clock->Advance(15s);
  for (auto& t : callers) t.join();
  reading = false;
  reader.join();
  ASSERT_EQ(left.size(), static_cast<std::size_t>(kCallers));
  for (const auto& at : left) EXPECT_EQ(at - start, 45s);
  EXPECT_EQ(gate.Remaining(), runtime::Duration::zero());
  EXPECT_FALSE(gate.Await(ctx));
}

}  // namespace
}  // namespace sylvane::vesk
