/*
 * Exercises channels, Select and WaitGroup, mostly with real threads racing each other and checks
 * that hold whichever side gets there first. Plain results written by a thread are read after it
 * is joined; what is looked at earlier is atomic or under a mutex. Where a test needs a certain
 * interleaving it spins on a visible sign of it, such as Size or a flag, instead of sleeping. The
 * load tests use distinct numbers or compare counts, so a lost or doubled item shows in the
 * totals.
 */
#include "sylvane/common/runtime/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "sylvane/common/runtime/panic.h"
#include "sylvane/common/runtime/select.h"
#include "sylvane/common/runtime/waitgroup.h"

namespace sylvane::runtime {
namespace {

using namespace std::chrono_literals;

// Capacity 3 leaves a slot free after two sends, so the third item is refused because of Close and
// not for lack of room. Both receive forms must still hand out what was queued before they report
// kClosed.
TEST(ChannelTest, CloseThenDrainThenClosed) {
  Channel<int> ch(3);
  ASSERT_TRUE(ch.SendUncancellable(1));
  ASSERT_TRUE(ch.SendUncancellable(2));
  EXPECT_TRUE(ch.Close());
  EXPECT_FALSE(ch.Close());
  EXPECT_EQ(ch.SendUncancellable(3).error(), ChanError::kClosed);
  EXPECT_EQ(ch.TrySend(3).error(), ChanError::kClosed);
  EXPECT_EQ(ch.ReceiveUncancellable().value(), 1);
  EXPECT_EQ(ch.TryReceive().value(), 2);
  EXPECT_EQ(ch.ReceiveUncancellable().error(), ChanError::kClosed);
  EXPECT_EQ(ch.TryReceive().error(), ChanError::kClosed);
}

// One slot reaches both limits: the refused "b" is dropped, so the last receive still yields "a".
TEST(ChannelTest, TryOperationsOnBoundedChannel) {
  Channel<std::string> ch(1);
  EXPECT_EQ(ch.TryReceive().error(), ChanError::kEmpty);
  EXPECT_TRUE(ch.TrySend("a"));
  EXPECT_EQ(ch.TrySend("b").error(), ChanError::kFull);
  EXPECT_EQ(ch.Size(), 1u);
  EXPECT_EQ(ch.TryReceive().value(), "a");
}

// No receiver runs during the first loop, so a send that needed room would fail with kFull. The
// second loop checks FIFO order.
TEST(ChannelTest, UnboundedNeverBlocksSender) {
  Channel<int> ch(kUnbounded);
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(ch.TrySend(i));
  for (int i = 0; i < 10000; ++i) ASSERT_EQ(ch.ReceiveUncancellable().value(), i);
}

TEST(ChannelTest, CancelEndsBlockedReceivePromptly) {
  Channel<int> ch(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<bool> started{false};
  std::expected<int, ChanError> got = 0;
  std::thread t([&, c = ctx] {
    started = true;
    got = ch.Receive(c);
  });
  while (!started) std::this_thread::yield();
  // The flag is set just before Receive, so the cancel may land before or during the wait. Receive
  // checks the context before each wait with its Waiter already attached, so both orders end in
  // kCanceled.
  cancel();
  t.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ChanError::kCanceled);
  // Nothing was taken: a later item is still delivered.
  ASSERT_TRUE(ch.SendUncancellable(7));
  EXPECT_EQ(ch.ReceiveUncancellable().value(), 7);
}

TEST(ChannelTest, DeadlineOnFakeClockEndsBlockedReceive) {
  auto clock = std::make_shared<FakeClock>();
  Channel<int> ch(0);
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), 30s);
  std::expected<int, ChanError> got = 0;
  std::thread t([&, c = ctx] { got = ch.Receive(c); });
  // May run before the thread reaches Receive, which then finds the context already ended and does
  // not wait.
  clock->Advance(30s);
  t.join();
  EXPECT_EQ(got.error(), ChanError::kCanceled);
  // Receive gives kCanceled for any ended context. The cause is read from the context, before
  // cancel is called, to show that the deadline ended it.
  EXPECT_EQ(ctx.Err(), ContextError::kDeadlineExceeded);
  cancel();
}

TEST(ChannelTest, CloseWakesBlockedReceiversAndSenders) {
  Channel<int> full(1);
  // Filled first so that the second send finds no room. Whether Close comes before or after that
  // thread blocks, the send ends in kClosed.
  ASSERT_TRUE(full.SendUncancellable(1));
  Channel<int> empty(1);
  std::expected<void, ChanError> sent;
  std::expected<int, ChanError> got = 0;
  std::thread s([&] { sent = full.SendUncancellable(2); });
  std::thread r([&] { got = empty.ReceiveUncancellable(); });
  full.Close();
  empty.Close();
  s.join();
  r.join();
  EXPECT_EQ(sent.error(), ChanError::kClosed);
  EXPECT_EQ(got.error(), ChanError::kClosed);
  EXPECT_EQ(full.ReceiveUncancellable().value(), 1);  // what was queued stays drainable
}

TEST(ChannelTest, RendezvousSendWaitsForReceiver) {
  Channel<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread s([&] {
    ASSERT_TRUE(ch.SendUncancellable(5));
    sent = true;
  });
  EXPECT_EQ(ch.ReceiveUncancellable().value(), 5);
  s.join();
  EXPECT_TRUE(sent.load());
  // No receiver waiting: a try-send has nobody to meet.
  EXPECT_EQ(ch.TrySend(1).error(), ChanError::kFull);
}

TEST(ChannelTest, CancelledRendezvousSendWithdrawsItsItem) {
  Channel<int> ch(0);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::expected<void, ChanError> sent;
  std::thread s([&, c = ctx] { sent = ch.Send(c, 9); });
  while (ch.Size() == 0) std::this_thread::yield();
  // A non-empty queue shows that 9 is on offer, so the cancel meets Send waiting for a taker. Send
  // must withdraw the item before it returns, or a later receiver would get one whose sender
  // reported failure.
  cancel();
  s.join();
  EXPECT_EQ(sent.error(), ChanError::kCanceled);
  EXPECT_EQ(ch.TryReceive().error(), ChanError::kEmpty);
}

TEST(ChannelTest, ManyProducersManyConsumersDeliverEachItemOnce) {
  Channel<int> ch(4);
  constexpr int kProducers = 4;
  constexpr int kPer = 500;
  std::vector<std::thread> ts;
  std::mutex mu;
  std::multiset<int> seen;
  for (int p = 0; p < kProducers; ++p) {
    ts.emplace_back([&, p] {
      // Values are unique across producers: with kPer at 500, producer 2 sends 1000 to 1499, and
      // the four together cover 0 to 1999 once.
      for (int i = 0; i < kPer; ++i) ASSERT_TRUE(ch.SendUncancellable(p * kPer + i));
    });
  }
  std::vector<std::thread> cs;
  for (int c = 0; c < 3; ++c) {
    cs.emplace_back([&] {
      for (;;) {
        auto v = ch.ReceiveUncancellable();
        if (!v) return;
        std::lock_guard l(mu);
        seen.insert(*v);
      }
    });
  }
  for (auto& t : ts) t.join();
  // Must follow the producers' joins, since closing earlier would make a running send fail. It is
  // also what lets the consumers leave their loops once the queue is drained.
  ch.Close();
  for (auto& t : cs) t.join();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kProducers * kPer));
  for (int i = 0; i < kProducers * kPer; ++i) EXPECT_EQ(seen.count(i), 1u) << i;
}

TEST(SelectTest, TakesExactlyOneReadyCase) {
  Channel<int> a(2);
  Channel<std::string> b(2);
  ASSERT_TRUE(a.SendUncancellable(1));
  ASSERT_TRUE(b.SendUncancellable("x"));
  int got_a = 0;
  std::string got_b;
  Select sel;
  sel.Receive<int>(a, [&](auto v) { got_a = v.value(); }).Receive<std::string>(b, [&](auto v) { got_b = v.value(); });
  // One Wait runs one case. Each channel holds a single item, so after the first Wait just the
  // other case is ready, whichever was picked first.
  const std::size_t first = sel.Wait();
  const std::size_t second = sel.Wait();
  EXPECT_NE(first, second);
  EXPECT_EQ(got_a, 1);
  EXPECT_EQ(got_b, "x");
  EXPECT_FALSE(sel.Poll().has_value());
}

// Closing makes a receive case ready: the handler gets an error instead of a value, and Wait
// returns the case's position, 0.
TEST(SelectTest, ClosedChannelIsReadyWithClosed) {
  Channel<int> a(1);
  a.Close();
  std::optional<ChanError> err;
  Select sel;
  sel.Receive<int>(a, [&](auto v) { err = v.error(); });
  EXPECT_EQ(sel.Wait(), 0u);
  EXPECT_EQ(err, ChanError::kClosed);
}

TEST(SelectTest, DoneCaseEndsWait) {
  Channel<int> a(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool done = false;
  std::thread t([&, c = cancel] { c(); });
  Select sel;
  sel.Receive<int>(a, nullptr).Done(ctx, [&] { done = true; });
  EXPECT_EQ(sel.Wait(), 1u);
  t.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(a.Size(), 0u);
}

TEST(SelectTest, WakesRendezvousSenderAndTrySendMeetsIt) {
  Channel<int> a(0);
  std::atomic<int> got{0};
  std::thread t([&] {
    Select sel;
    sel.Receive<int>(a, [&](auto v) { got = v.value(); });
    sel.Wait();
  });
  // A selecting receiver counts as waiting, so a try-send can meet it.
  while (!a.TrySend(3)) std::this_thread::yield();
  t.join();
  EXPECT_EQ(got.load(), 3);
}

// A Select counts as a receiver on every channel it watches but takes one
// case: a capacity-0 try-send made while it runs another case's handler
// must not report success for an item nobody takes.
TEST(SelectTest, TrySendDoesNotSucceedForAnItemTheSelectLeaves) {
  Channel<int> rendezvous(0);
  Channel<int> other(1);
  std::atomic<bool> in_handler{false};
  std::atomic<bool> release{false};
  std::optional<int> from_rendezvous;
  std::thread t([&] {
    Select sel;
    sel.Receive(rendezvous, [&](auto v) { from_rendezvous = v.value(); })
        .Receive(other, [&](std::expected<int, ChanError>) {
          // From here the selector has settled on the other channel and is held in its handler, so
          // it can take nothing from rendezvous.
          in_handler = true;
          while (!release) std::this_thread::yield();
        });
    sel.Wait();
  });
  ASSERT_TRUE(other.TrySend(1));
  while (!in_handler) std::this_thread::yield();
  const auto sent = rendezvous.TrySend(7);
  // Set after TrySend has returned, so a TrySend that waited for the handler to finish would hang
  // the test.
  release = true;
  t.join();
  EXPECT_FALSE(from_rendezvous.has_value());
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), ChanError::kFull);
  EXPECT_EQ(rendezvous.TryReceive().error(), ChanError::kEmpty);  // no stale item
}

// Try-senders race selectors whose other case (a cancelled round context)
// keeps firing: every reported success is an item some selector took, and
// nothing is left queued.
TEST(SelectTest, TrySendSuccessesMatchItemsTakenUnderConcurrency) {
  Channel<int> ch(0);
  auto [stop_ctx, stop] = WithCancel(Context::Background());
  std::atomic<int> taken{0};
  std::vector<std::thread> selectors;
  for (int k = 0; k < 3; ++k) {
    selectors.emplace_back([&, c = stop_ctx, k] {
      for (int round = 0; !c.IsDone(); ++round) {
        auto [round_ctx, end_round] = WithCancel(c);
        // Every other round the context case is ready as well.
        if ((round + k) % 2 == 0) end_round();
        Select sel;
        sel.Receive(ch,
                    [&](auto v) {
                      if (v) ++taken;
                    })
            .Done(round_ctx, nullptr);
        sel.Wait();
        end_round();
      }
    });
  }
  std::atomic<int> sent{0};
  std::vector<std::thread> senders;
  for (int k = 0; k < 2; ++k) {
    // A try-send succeeds only while a selector waits; on a loaded machine
    // the first attempts may all come before any does, so go on until some
    // items went across.
    senders.emplace_back([&] {
      // The 20 counts both senders' successes together, so each may go past 3000 attempts until
      // that shared total is reached.
      for (int i = 0; i < 3000 || sent.load() < 20; ++i) {
        if (ch.TrySend(i)) ++sent;
      }
    });
  }
  // Senders are joined before stop because they need running selectors to reach 20; stopping first
  // could leave them looping forever.
  for (auto& t : senders) t.join();
  stop();
  // Also waits for handlers in progress: a TrySend can return before the selector that took its
  // item has added to the count.
  for (auto& t : selectors) t.join();
  EXPECT_GT(sent.load(), 0);
  EXPECT_EQ(taken.load(), sent.load());
  EXPECT_EQ(ch.Size(), 0u);
}

// The handler's element type is deduced from the channel.
TEST(SelectTest, HandlerTypeIsDeduced) {
  Channel<std::string> names(1);
  Channel<int> numbers(1);
  ASSERT_TRUE(names.TrySend("n"));
  ASSERT_TRUE(numbers.TrySend(4));
  std::string name;
  int number = 0;
  Select sel;
  sel.Receive(names, [&](auto e) { name = e.value(); }).Receive(numbers, [&](std::expected<int, ChanError> e) {
    number = e.value();
  });
  // Two calls, as one Wait runs a single case; both channels are ready, so the order does not
  // matter.
  sel.Wait();
  sel.Wait();
  EXPECT_EQ(name, "n");
  EXPECT_EQ(number, 4);
}

// Several selectors share two channels under load: every item sent is
// taken by exactly one of them.
TEST(SelectTest, NeverLosesAnItemUnderConcurrency) {
  Channel<int> a(8);
  Channel<int> b(0);
  constexpr int kEach = 1000;
  std::mutex mu;
  std::multiset<int> seen;
  std::atomic<int> open{2};
  auto [ctx, stop] = WithCancel(Context::Background());
  WaitGroup wg;
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c) {
    // Counted before the thread starts, so that the later wg.Wait cannot see zero while a consumer
    // has yet to run.
    wg.Add();
    consumers.emplace_back([&, c2 = ctx] {
      bool a_open = true;
      bool b_open = true;
      while (!c2.IsDone()) {
        Select sel;
        auto take = [&](std::expected<int, ChanError> v, bool& still_open) {
          if (!v) {
            // A closed and drained channel stays ready, so its case is left out of the next
            // Select. Otherwise the loop could keep picking it and spin.
            still_open = false;
            return;
          }
          std::lock_guard l(mu);
          seen.insert(*v);
        };
        if (a_open) sel.Receive<int>(a, [&](auto v) { take(v, a_open); });
        if (b_open) sel.Receive<int>(b, [&](auto v) { take(v, b_open); });
        // Once both channels are closed this is the one case left, and it blocks until stop is
        // called.
        sel.Done(c2, nullptr);
        sel.Wait();
      }
      wg.Done();
    });
  }
  std::thread pa([&] {
    for (int i = 0; i < kEach; ++i) ASSERT_TRUE(a.SendUncancellable(i));
    a.Close();
    --open;
  });
  std::thread pb([&] {
    // Starts where the other producer ends: 0 to 999 go through a and 1000 to 1999 through b, so
    // one multiset can check both.
    for (int i = kEach; i < 2 * kEach; ++i) ASSERT_TRUE(b.SendUncancellable(i));
    b.Close();
    --open;
  });
  pa.join();
  pb.join();
  // Rendezvous sends returned, so every b item was taken; wait for a's.
  while (true) {
    {
      std::lock_guard l(mu);
      // The stop below has to wait for this, since consumers leave once the context is done and
      // could abandon items still queued in a.
      if (seen.size() >= 2u * kEach) break;
    }
    std::this_thread::yield();
  }
  stop();
  wg.Wait();
  for (auto& t : consumers) t.join();
  ASSERT_EQ(seen.size(), 2u * kEach);
  for (int i = 0; i < 2 * kEach; ++i) ASSERT_EQ(seen.count(i), 1u) << i;
}

TEST(WaitGroupTest, WaitReturnsWhenAllDone) {
  WaitGroup wg;
  std::atomic<int> n{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 5; ++i) {
    wg.Add();
    ts.emplace_back([&] {
      // Comes before Done, so that a returned Wait implies all five increments.
      ++n;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(n.load(), 5);
  for (auto& t : ts) t.join();
}

TEST(WaitGroupTest, WaitWithContextGivesUpAndNegativeCountPanics) {
  WaitGroup wg;
  wg.Add(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(wg.Wait(ctx));
  wg.Done();
  // The same context is still cancelled, yet Wait succeeds: a count of zero wins over an ended
  // context.
  EXPECT_TRUE(wg.Wait(ctx));
  // The count is already zero, so one more Done would make it negative.
  EXPECT_THROW(wg.Done(), Panic);
}

}  // namespace
}  // namespace sylvane::runtime
