// The remote change feed against the simulator's change log, on a fake
// clock: idle waits, page cursors, the end on an unknown cursor, a cursor
// that does not advance, and stopping with a reader that stopped reading.

#include <gtest/gtest.h>

#include <thread>

#include "sylvane/common/vesk/delta_notify.h"
#include "sylvane/common/vesk/errors.h"
#include "sylvane/domain/vesk/facade_delta_notify.h"
#include "tests/vesk/sim_fixture.h"

namespace sylvane::vesk::simtest {
namespace {

using namespace std::chrono_literals;

class DeltaFeedTest : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    vesk_ = SignedIn();
    ctx_ = runtime::Context::Background(clock_);
    base_ = clock_->PendingTimers();  // the token's expiry timer
  }
  // Waits until the loop sleeps on the clock.
  bool LoopWaits() { return clock_->WaitForPending(base_ + 1); }
  std::string Cursor() { return *Control(sim_->port(), "GET", "/__info").Find("cursor")->AsString(); }
  std::string AddFile(const std::string& name) {
    return *State({{"op", Json("add_file")}, {"name", Json(name)}}).Find("file_id")->AsString();
  }
  std::size_t Count(const std::string& path) { return Requests(path).size(); }
  // Waits (real time, as a hang guard only) until `path` saw n requests.
  bool AwaitCount(const std::string& path, std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (Count(path) >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  std::unique_ptr<v2::DeltaNotifyImpl> Feed(const std::string& cursor, int limit = 100) {
    return std::make_unique<v2::DeltaNotifyImpl>(ctx_, vesk_, "1", "root", limit, cursor, log::Logger{});
  }
  v2::DeltaEventPtr Next(v2::DeltaNotifyImpl& feed) {
    auto [guard, cancel] = runtime::WithTimeout(runtime::Context::Background(), 30s);
    auto ev = feed.GetEventChan().Receive(guard);
    cancel();
    return ev ? *ev : nullptr;
  }
  std::shared_ptr<v2::Vesk> vesk_;
  runtime::Context ctx_;
  std::size_t base_ = 0;
};

constexpr const char* kPoll = "/v2/file/get_last_cursor";

TEST_F(DeltaFeedTest, IdleWaitsGrowToTenSecondsAndRestartAfterAListing) {
  auto feed = Feed(Cursor());
  ASSERT_FALSE(feed->Init());
  ASSERT_FALSE(feed->Watch());
  EXPECT_EQ(feed->Watch(), v2::ErrNotStopped);
  for (int d : {2, 3, 4, 5, 6, 7, 8, 9, 10, 10}) {
    SCOPED_TRACE(d);
    ASSERT_TRUE(LoopWaits());
    const auto polls = Count(kPoll);
    clock_->Advance(std::chrono::seconds(d) - 1ms);
    EXPECT_EQ(Count(kPoll), polls);  // not yet
    clock_->Advance(1ms);
    ASSERT_TRUE(AwaitCount(kPoll, polls + 1));
  }
  // A change: listed at the next poll, and the waits start again at 2 s.
  const std::string from = feed->CurrentCursor();
  AddFile("new.txt");
  ASSERT_TRUE(LoopWaits());
  clock_->Advance(10s);
  auto ev = Next(*feed);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Operation(), "create");
  EXPECT_EQ(ev->File().Name(), "new.txt");
  EXPECT_EQ(ev->DeltaCursor, from);
  ASSERT_TRUE(AwaitCount(kPoll, Count(kPoll)));
  ASSERT_TRUE(LoopWaits());
  const auto polls = Count(kPoll);
  clock_->Advance(2s);
  ASSERT_TRUE(AwaitCount(kPoll, polls + 1));
  ASSERT_FALSE(feed->StopWatch());
  clock_->Advance(10s);
  EXPECT_TRUE(feed->WaitStopped(30s));
}

TEST_F(DeltaFeedTest, PagesCarryTheCursorTheyWereListedFrom) {
  const std::string c0 = Cursor();
  AddFile("a");
  AddFile("b");
  AddFile("c");
  auto feed = Feed(c0, 2);
  ASSERT_FALSE(feed->Watch());
  auto a = Next(*feed);
  auto b = Next(*feed);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->DeltaCursor, c0);
  EXPECT_EQ(b->DeltaCursor, c0);
  ASSERT_TRUE(LoopWaits());  // the pause between pages
  clock_->Advance(100ms);
  auto c = Next(*feed);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->File().Name(), "c");
  EXPECT_EQ(c->DeltaCursor, std::to_string(std::stoll(c0) + 2));
  ASSERT_FALSE(feed->StopWatch());
  clock_->Advance(10s);
  EXPECT_TRUE(feed->WaitStopped(30s));
}

TEST_F(DeltaFeedTest, UnknownCursorEndsTheFeedOnce) {
  auto feed = Feed("5");
  ASSERT_FALSE(feed->Watch());
  auto [guard, cancel] = runtime::WithTimeout(runtime::Context::Background(), 30s);
  auto err = feed->GetErrorChan().Receive(guard);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, veskerror::ErrNotFoundDeltaCursor);
  auto again = feed->GetErrorChan().Receive(guard);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), runtime::ChanError::kClosed);
  cancel();
  EXPECT_TRUE(feed->WaitStopped(30s));
  EXPECT_FALSE(feed->GetEventChan().IsClosed());
}

TEST_F(DeltaFeedTest, CursorThatDoesNotAdvanceBacksOff) {
  const std::string c0 = Cursor();
  AddFile("stuck");
  State({{"op", Json("stuck_cursor")}, {"on", Json(true)}});
  auto feed = Feed(c0);
  ASSERT_FALSE(feed->Watch());
  ASSERT_TRUE(Next(*feed));
  ASSERT_TRUE(LoopWaits());
  EXPECT_EQ(Count("/v2/file/list_delta"), 1u);
  clock_->Advance(1900ms);  // the page pause would have passed long ago
  ASSERT_TRUE(LoopWaits());
  EXPECT_EQ(Count("/v2/file/list_delta"), 1u);
  EXPECT_EQ(feed->GetEventChan().Size(), 0u);  // the page's change went out once
  clock_->Advance(100ms);
  ASSERT_TRUE(AwaitCount("/v2/file/list_delta", 2));
  ASSERT_FALSE(feed->StopWatch());
  clock_->Advance(10s);
  EXPECT_TRUE(feed->WaitStopped(30s));
}

TEST_F(DeltaFeedTest, StopWatchFreesALoopBlockedOnAFullQueue) {
  const std::string c0 = Cursor();
  for (int i = 0; i < 105; ++i) AddFile("f" + std::to_string(i));
  auto feed = Feed(c0, 200);
  ASSERT_FALSE(feed->Watch());
  // Nobody reads: the loop fills the queue and waits on it.
  while (feed->GetEventChan().Size() < 100) std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(feed->WaitStopped(50ms));
  ASSERT_FALSE(feed->StopWatch());
  EXPECT_TRUE(feed->WaitStopped(30s));
  auto [guard, cancel] = runtime::WithTimeout(runtime::Context::Background(), 30s);
  EXPECT_EQ(feed->GetErrorChan().Receive(guard).error(), runtime::ChanError::kClosed);
  cancel();
}

TEST_F(DeltaFeedTest, EngineFeedOverTheFacade) {
  const std::string c0 = Cursor();
  const std::string id = AddFile("engine.txt");
  vesk::FacadeDeltaNotify feed(ctx_, vesk_, "1", "root", 100, c0, log::Logger{});
  ASSERT_FALSE(feed.Init());
  ASSERT_FALSE(feed.Watch());
  auto [guard, cancel] = runtime::WithTimeout(runtime::Context::Background(), 30s);
  auto ev = feed.GetEventChan().Receive(guard);
  ASSERT_TRUE(ev);
  EXPECT_EQ((*ev)->FileDelta.Operation, "create");
  ASSERT_TRUE((*ev)->FileDelta.File);
  EXPECT_EQ((*ev)->FileDelta.File->FileID, id);
  EXPECT_EQ((*ev)->DeltaCursor, c0);
  // Stopped: the records end, then the errors, without a value.
  ASSERT_FALSE(feed.StopWatch());
  clock_->Advance(10s);
  EXPECT_EQ(feed.GetEventChan().Receive(guard).error(), runtime::ChanError::kClosed);
  EXPECT_EQ(feed.GetErrorChan().Receive(guard).error(), runtime::ChanError::kClosed);
  cancel();
}

TEST_F(DeltaFeedTest, EngineFeedEndsOnAnUnknownCursor) {
  vesk::FacadeDeltaNotify feed(ctx_, vesk_, "1", "root", 100, "7", log::Logger{});
  ASSERT_FALSE(feed.Watch());
  auto [guard, cancel] = runtime::WithTimeout(runtime::Context::Background(), 30s);
  auto err = feed.GetErrorChan().Receive(guard);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->Is(vesk::ErrNotFoundDeltaCursor));  // the engine's value is the facade's
  EXPECT_EQ(feed.GetErrorChan().Receive(guard).error(), runtime::ChanError::kClosed);
  cancel();
}

}  // namespace
}  // namespace sylvane::vesk::simtest
