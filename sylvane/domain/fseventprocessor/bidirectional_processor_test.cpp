/*
 * Runs common and combined passes of a CompositeEventProcessor on real queues and mergers, with
 * fake handlers that record their calls. A test pushes events, runs Process with a control from
 * Ctrl, then compares handler traces, returned trees and captured log messages. A pass ends by its
 * feed count, by the clock or by what the combined queue delivers; where the clock must end it,
 * Process runs on a second thread so the test thread can advance time. Build must come before
 * processor_ or combineRaw_ is used.
 */
#include "sylvane/domain/fseventprocessor/bidirectional_processor.h"

#include <gtest/gtest.h>

#include <thread>
#include <set>

#include "sylvane/common/testing/log_capture.h"
#include "sylvane/domain/fseventprocessor/fake_event_handler_test_util.h"
#include "sylvane/common/testing/wait.h"

namespace {

namespace fp = sylvane::fseventprocessor;
namespace fq = sylvane::fseventqueue;
namespace fsevent = sylvane::fsevent;
namespace rt = sylvane::runtime;
namespace log = sylvane::log;
using namespace std::chrono_literals;
using fsevent::EventAction;
using fsevent::EventType;
using sylvane::processortest::FakeEventHandler;
using sylvane::testutil::ThreadIds;
using sylvane::testutil::ThreadsStartedSince;
using sylvane::testutil::WaitUntil;

// Every event is a Create, so a fake handler's trace reads "Create:" plus the path. The static
// counter gives each event its own sequence number across the whole run.
fsevent::EventPtr Evt(fsevent::EventSource src, EventType type, std::string path) {
  static std::atomic<std::uint64_t> next{1};
  auto e = std::make_shared<fsevent::Event>();
  e->ID = {1, next++};
  e->EventType = type;
  e->Action = EventAction::Create;
  e->Path = std::move(path);
  e->EventSource = src;
  return e;
}

// Counts the feeds of a real watchdog, so a test can wait for one.
class CountingCtrl final : public fp::ProcessCtrl {
 public:
  explicit CountingCtrl(fp::ProcessCtrlPtr inner) : inner_(std::move(inner)) {}
  bool FeedDog() override {
    // The count goes up only after the inner feed has returned, so a test that sees feeds reach 2
    // knows the second feed has taken effect and may move the clock.
    bool r = inner_->FeedDog();
    ++feeds;
    return r;
  }
  rt::DoneSignal Done() const override { return inner_->Done(); }
  const rt::Context& Context() const override { return inner_->Context(); }
  void Stop() override { inner_->Stop(); }
  std::atomic<int> feeds{0};

 private:
  fp::ProcessCtrlPtr inner_;
};

class BidirectionalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    threadsBefore_ = ThreadIds();
    for (auto* q : {&ln_, &lfs_, &dd_, &lr_, &rn_, &rfs_, &ud_, &rr_})
      *q = fq::NewEventQueue(rt::Context(), 1000, nullptr, Logger());
    combine_ = fq::NewCombineScanEventQueue(rt::Context(), 1000, Logger());
  }
  void TearDown() override {
    // The processor goes first, as its mergers read from the queues. The thread count is then
    // polled, since an ended thread may take a moment to vanish from the list.
    processor_.reset();
    for (auto* q : {&ln_, &lfs_, &dd_, &lr_, &rn_, &rfs_, &ud_, &rr_}) q->reset();
    combine_.reset();
    EXPECT_TRUE(WaitUntil([&] { return ThreadsStartedSince(threadsBefore_) == 0; })) << "threads left";
  }
  log::Logger Logger() {
    log::CoreOptions o;
    o.sink = sink_;
    return log::Logger(o);
  }
  int Count(const std::string& msg) const {
    int n = 0;
    // Matches whole messages; a longer message that contains msg does not count.
    for (const auto& m : sink_->Messages()) n += m == msg;
    return n;
  }
  // Making the two sides starts their merger threads at once, so the queues must already be there.
  // The cloud side's merger and the combined processor share ud_, and either may take an event
  // pushed to it.
  void Build(bool needCombineScan) {
    auto local = fp::NewLocalEventProcessor(500, "/r", "1", ln_, lfs_, dd_, lr_, localHandler_, 1s, Logger(), nullptr);
    auto cloud =
        fp::NewCloudEventProcessor(500, "/r", "root", rn_, rfs_, ud_, rr_, cloudHandler_, 1s, Logger(), nullptr);
    auto common = std::make_unique<fp::CommonEventProcessor>(std::move(local), std::move(cloud));
    auto combine = std::make_unique<fp::CombineEventProcessor>("/r", "root", 200, combine_, ud_, Logger(), 0s,
                                                               localHandler_, cloudHandler_, nullptr);
    // Borrowed: saved before the unique_ptr is moved away, and valid only until processor_ is
    // reset.
    combineRaw_ = combine.get();
    processor_ = std::make_unique<fp::CompositeEventProcessor>(needCombineScan, std::move(common), std::move(combine));
  }
  // The pass ends with the feed that exceeds maxFeed: 0 ends it at the first feed, 1 at the
  // second, 100 at the 101st. Time comes from clock_, so the quiet second passes only when a test
  // advances it.
  fp::ProcessCtrlPtr Ctrl(std::int64_t maxFeed = 100) {
    return fp::NewProcessCtrl(rt::Context::Background(clock_), 1s, 5s, maxFeed);
  }

  std::set<long> threadsBefore_;
  std::shared_ptr<rt::FakeClock> clock_ = std::make_shared<rt::FakeClock>();
  std::shared_ptr<sylvane::testutil::CaptureSink> sink_ = std::make_shared<sylvane::testutil::CaptureSink>();
  std::shared_ptr<fq::EventQueue> ln_, lfs_, dd_, lr_, rn_, rfs_, ud_, rr_;
  std::shared_ptr<fq::CombineScanEventQueue> combine_;
  std::shared_ptr<FakeEventHandler> localHandler_ = std::make_shared<FakeEventHandler>();
  std::shared_ptr<FakeEventHandler> cloudHandler_ = std::make_shared<FakeEventHandler>();
  fp::CombineEventProcessor* combineRaw_ = nullptr;
  std::unique_ptr<fp::CompositeEventProcessor> processor_;
};

// One event per side and one control for both: with a limit of 1 the first feed leaves the pass
// open and the second ends it, so neither side is cut before both events are taken.
TEST_F(BidirectionalTest, CommonPassRunsBothSides) {
  Build(false);
  ASSERT_FALSE(ln_->Push(Evt(fsevent::EventSource::Local, EventType::NotifyEvent, "/r/l")));
  ASSERT_FALSE(rn_->Push(Evt(fsevent::EventSource::Cloud, EventType::NotifyEvent, "/r/c")));
  fp::ChangeTrees trees;
  std::thread turn([&] { trees = processor_->Process(Ctrl(1)); });  // the second feed ends the pass
  turn.join();
  ASSERT_TRUE(trees.local && trees.remote);
  ASSERT_EQ(localHandler_->Trace(), (std::vector<std::string>{"Create:/r/l"}));
  ASSERT_EQ(cloudHandler_->Trace(), (std::vector<std::string>{"Create:/r/c"}));
  EXPECT_EQ(localHandler_->Calls()[0].tree, trees.local.get());
  EXPECT_EQ(cloudHandler_->Calls()[0].tree, trees.remote.get());
  processor_->Stop();
  auto after = processor_->Process(Ctrl());
  EXPECT_FALSE(after.local);
  EXPECT_FALSE(after.remote);
}

// 150 events ready on the two sides together: the 101st feed ends the pass
// and is still handled (a side may take one more before it sees the end);
// the rest wait for the next pass.
TEST_F(BidirectionalTest, HundredAndFirstEventEndsTheCommonPass) {
  Build(false);
  for (int i = 0; i < 75; ++i) {
    ASSERT_FALSE(ln_->Push(Evt(fsevent::EventSource::Local, EventType::NotifyEvent, "/r/l" + std::to_string(i))));
    ASSERT_FALSE(rn_->Push(Evt(fsevent::EventSource::Cloud, EventType::NotifyEvent, "/r/c" + std::to_string(i))));
  }
  auto handled = [&] { return localHandler_->Calls().size() + cloudHandler_->Calls().size(); };
  auto first = processor_->Process(Ctrl());
  ASSERT_TRUE(first.local && first.remote);
  const std::size_t inFirst = handled();
  // A side feeds before it handles, so the event whose feed ends the pass is still applied; hence
  // at least 101.
  EXPECT_GE(inFirst, 101u);
  EXPECT_LE(inFirst, 102u);  // the other side may be handling one
  fp::ChangeTrees second;
  // 48 or 49 events are left, too few to reach the count, so the quiet time has to end this pass;
  // it runs on its own thread while this one advances the clock.
  std::thread turn([&] { second = processor_->Process(Ctrl()); });
  ASSERT_TRUE(WaitUntil([&] { return handled() == 150; }));
  // The timers must be pending on the fake clock before it moves; one set after the advance would
  // not see that second.
  ASSERT_TRUE(clock_->WaitForPending(2));
  clock_->Advance(1s);
  turn.join();
  EXPECT_TRUE(second.local && second.remote);
  EXPECT_EQ(handled(), 150u);
  processor_->Stop();
}

// Three pairs then a quiet second: one pass holding them; the side queues
// keep their events meanwhile.
TEST_F(BidirectionalTest, CombinedPassAppliesPairsToBothTrees) {
  Build(true);
  ASSERT_FALSE(ln_->Push(Evt(fsevent::EventSource::Local, EventType::NotifyEvent, "/r/waiting")));
  ASSERT_FALSE(
      combine_->Push(fsevent::NewCombineScanEvent(Evt(fsevent::EventSource::Local, EventType::FullScanEvent, "/r/a"),
                                                  Evt(fsevent::EventSource::Cloud, EventType::FullScanEvent, "/r/a"))));
  ASSERT_FALSE(combine_->Push(fsevent::NewCombineScanEvent(
      nullptr, Evt(fsevent::EventSource::Cloud, EventType::FullScanEvent, "/r/only-cloud"))));
  ASSERT_FALSE(combine_->Push(fsevent::NewCombineScanEvent(
      Evt(fsevent::EventSource::Local, EventType::FullScanEvent, "/r/only-local"), nullptr)));
  fp::ChangeTrees trees;
  std::thread turn([&] { trees = processor_->Process(Ctrl()); });
  ASSERT_TRUE(WaitUntil([&] { return cloudHandler_->Calls().size() == 2 && localHandler_->Calls().size() == 2; }));
  ASSERT_TRUE(clock_->WaitForPending(2));
  clock_->Advance(1s);
  turn.join();
  ASSERT_TRUE(trees.local && trees.remote);
  EXPECT_EQ(localHandler_->Trace(), (std::vector<std::string>{"Create:/r/a", "Create:/r/only-local"}));
  EXPECT_EQ(cloudHandler_->Trace(), (std::vector<std::string>{"Create:/r/a", "Create:/r/only-cloud"}));
  for (const auto& c : localHandler_->Calls()) EXPECT_EQ(c.tree, trees.local.get());
  for (const auto& c : cloudHandler_->Calls()) EXPECT_EQ(c.tree, trees.remote.get());
  EXPECT_FALSE(combineRaw_->CombineScanEnd());
}

// The end marker ends the pass at once; the next pass is a common one.
TEST_F(BidirectionalTest, EndMarkerSwitchesToCommonPasses) {
  Build(true);
  ASSERT_FALSE(combine_->Push(fsevent::NewCombineScanEndEvent()));
  // Called directly on the test thread: the clock does not move and the feed limit is far off, so
  // a return shows that the marker ended the pass.
  auto trees = processor_->Process(Ctrl());
  EXPECT_TRUE(trees.local && trees.remote);
  EXPECT_TRUE(combineRaw_->CombineScanEnd());
  EXPECT_EQ(Count("FullScanEndEvent"), 1);
  ASSERT_FALSE(ln_->Push(Evt(fsevent::EventSource::Local, EventType::NotifyEvent, "/r/l")));
  trees = processor_->Process(Ctrl(0));
  EXPECT_EQ(localHandler_->Trace(), (std::vector<std::string>{"Create:/r/l"}));
  processor_->Stop();
}

// The two halves of a pair fail apart: the local error is logged and the cloud event still goes to
// its handler. Both trees come back, as a failed event does not fail the pass.
TEST_F(BidirectionalTest, FailingLocalHalfStillAppliesTheRemoteHalf) {
  Build(true);
  localHandler_->On(EventAction::Create, [](const fsevent::EventPtr&) -> fp::HandleResult {
    return std::unexpected(sylvane::clienterror::Plain("nope"));
  });
  ASSERT_FALSE(
      combine_->Push(fsevent::NewCombineScanEvent(Evt(fsevent::EventSource::Local, EventType::FullScanEvent, "/r/a"),
                                                  Evt(fsevent::EventSource::Cloud, EventType::FullScanEvent, "/r/a"))));
  auto trees = processor_->Process(Ctrl(0));
  EXPECT_TRUE(trees.local && trees.remote);
  EXPECT_EQ(Count("processLocalEventFailed"), 1);
  EXPECT_EQ(Count("HandleEventErr"), 1);
  EXPECT_EQ(cloudHandler_->Trace(), (std::vector<std::string>{"Create:/r/a"}));
}

// A handler that keeps rewriting back and forth does not hold the pass.
TEST_F(BidirectionalTest, RewriteLoopInACombinedPassEnds) {
  Build(true);
  auto flip = [](EventAction to) {
    return [to](const fsevent::EventPtr& e) -> fp::HandleResult {
      auto next = e->Clone();
      next->Action = to;
      return next;
    };
  };
  localHandler_->On(EventAction::Create, flip(EventAction::Modify));
  localHandler_->On(EventAction::Modify, flip(EventAction::Create));
  ASSERT_FALSE(combine_->Push(
      fsevent::NewCombineScanEvent(Evt(fsevent::EventSource::Local, EventType::FullScanEvent, "/r/a"), nullptr)));
  auto trees = processor_->Process(Ctrl(0));
  EXPECT_TRUE(trees.local && trees.remote);
  // Create is rewritten to Modify, and Modify back to Create. That step was already seen, so the
  // event ends with an error before a third handler call: two trace entries, one ProcessCircle.
  EXPECT_EQ(localHandler_->Trace(), (std::vector<std::string>{"Create:/r/a", "Modify:/r/a"}));
  EXPECT_EQ(Count("ProcessCircle"), 1);
  EXPECT_EQ(Count("processLocalEventFailed"), 1);
}

// An upload-done event during a combined pass restarts the quiet time-out
// and is otherwise dropped.
TEST_F(BidirectionalTest, OpDoneFeedsTheCombinedPass) {
  Build(true);
  // Keep the cloud merger from taking the upload-done event: stop the sides.
  processor_->Stop();
  ASSERT_FALSE(combine_->Push(
      fsevent::NewCombineScanEvent(nullptr, Evt(fsevent::EventSource::Cloud, EventType::FullScanEvent, "/r/a"))));
  auto ctrl = std::make_shared<CountingCtrl>(Ctrl());
  fp::ChangeTrees trees;
  std::thread turn([&] { trees = processor_->Process(ctrl); });
  ASSERT_TRUE(WaitUntil([&] { return cloudHandler_->Calls().size() == 1; }));
  ASSERT_TRUE(clock_->WaitForPending(2));
  // Timeline: the pair feeds at 0s, the upload-done event at 0.9s. At 1.8s only 0.9s have passed
  // since the last feed, so the pass is still open; at 1.9s the full second is up. Without the
  // restart it would have ended at 1.0s.
  clock_->Advance(900ms);
  ASSERT_FALSE(ud_->Push(Evt(fsevent::EventSource::Cloud, EventType::OpDoneEvent, "/r/done")));
  // The clock waits for the second feed: moved sooner, it would reach 1.8s with the quiet time
  // still counted from 0s.
  ASSERT_TRUE(WaitUntil([&] { return ctrl->feeds.load() == 2; }));
  clock_->Advance(900ms);
  EXPECT_FALSE(ctrl->Done().IsDone());
  clock_->Advance(100ms);
  turn.join();
  EXPECT_TRUE(trees.local && trees.remote);
  EXPECT_EQ(cloudHandler_->Trace(), (std::vector<std::string>{"Create:/r/a"}));
}

// A closed combined queue ends the pass with no advance of the clock and, unlike an end marker,
// yields no trees.
TEST_F(BidirectionalTest, EndedCombineQueueGivesNoTrees) {
  Build(true);
  combine_->Close();
  auto trees = processor_->Process(Ctrl());
  EXPECT_FALSE(trees.local);
  EXPECT_FALSE(trees.remote);
  EXPECT_EQ(Count("CombineEventQueueClosed"), 1);
}

}  // namespace
