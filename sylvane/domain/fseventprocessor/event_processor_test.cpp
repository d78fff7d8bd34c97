#include "sylvane/domain/fseventprocessor/event_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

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

fsevent::EventPtr Evt(EventType type, EventAction action, std::string path, std::string fileID = "") {
  static std::atomic<std::uint64_t> next{1};
  auto e = std::make_shared<fsevent::Event>();
  e->ID = {1, next++};
  e->EventType = type;
  e->Action = action;
  e->Path = std::move(path);
  e->FileID = std::move(fileID);
  e->EventSource = fsevent::EventSource::Local;
  return e;
}

class EventProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    threadsBefore_ = ThreadIds();
    for (auto* q : {&notify_, &fullScan_, &opDone_, &retry_})
      *q = fq::NewEventQueue(rt::Context(), 1000, nullptr, Logger());
  }
  void TearDown() override {
    processor_.reset();
    for (auto* q : {&notify_, &fullScan_, &opDone_, &retry_}) q->reset();
    EXPECT_TRUE(WaitUntil([&] { return ThreadsStartedSince(threadsBefore_) == 0; })) << "threads left";
  }
  log::Logger Logger() {
    log::CoreOptions o;
    o.sink = sink_;
    return log::Logger(o);
  }
  int Count(const std::string& msg) const {
    int n = 0;
    for (const auto& m : sink_->Messages()) n += m == msg;
    return n;
  }
  void Build() {
    processor_ = fp::NewLocalEventProcessor(500, "/r", "1", notify_, fullScan_, opDone_, retry_, handler_, 0s, Logger(),
                                            [this](const fsevent::EventPtr& e) {
                                              std::lock_guard l(mu_);
                                              callbacks_.push_back(e->Path);
                                            });
  }
  // A pass that the n-th event ends (feeds above n-1 cancel it).
  std::shared_ptr<sylvane::changedtree::LocalChangeTree> PassOf(int n) {
    auto ctrl = fp::NewProcessCtrl(rt::Context::Background(clock_), 1s, 5s, n - 1);
    processor_->Process(ctrl);
    return processor_->WaitChangeTree();
  }
  std::vector<std::string> Callbacks() {
    std::lock_guard l(mu_);
    return callbacks_;
  }

  std::set<long> threadsBefore_;
  std::shared_ptr<rt::FakeClock> clock_ = std::make_shared<rt::FakeClock>();
  std::shared_ptr<sylvane::testutil::CaptureSink> sink_ = std::make_shared<sylvane::testutil::CaptureSink>();
  std::shared_ptr<fq::EventQueue> notify_, fullScan_, opDone_, retry_;
  std::shared_ptr<FakeEventHandler> handler_ = std::make_shared<FakeEventHandler>();
  std::unique_ptr<fp::LocalEventProcessor> processor_;
  std::mutex mu_;
  std::vector<std::string> callbacks_;
};

// With one event of each kind waiting: retry first, then full scan, then
// notify; the operation-done event only when the others are empty.
TEST_F(EventProcessorTest, MergerPriorityRetryFullScanNotifyThenOpDone) {
  ASSERT_FALSE(opDone_->Push(Evt(EventType::OpDoneEvent, EventAction::Create, "/r/o")));
  ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Create, "/r/n")));
  ASSERT_FALSE(fullScan_->Push(Evt(EventType::FullScanEvent, EventAction::Create, "/r/f")));
  ASSERT_FALSE(retry_->Push(Evt(EventType::RetryEvent, EventAction::Create, "/r/r")));
  for (auto* q : {&notify_, &fullScan_, &opDone_, &retry_}) {
    ASSERT_TRUE(WaitUntil([&] { return (*q)->GetPopChan().Size() == 1; }));
  }
  Build();
  auto tree = PassOf(4);
  ASSERT_TRUE(tree);
  EXPECT_EQ(Callbacks(), (std::vector<std::string>{"/r/r", "/r/f", "/r/n", "/r/o"}));
  EXPECT_EQ(handler_->Trace(), (std::vector<std::string>{"Create:/r/r", "Create:/r/f", "Create:/r/n"}));
  for (const auto& c : handler_->Calls()) EXPECT_EQ(c.tree, tree.get());
}

// The same inode again: the next event goes first (a move takes the record
// along, leaving the delete nothing to do); the delete is still handled, as
// the inode may belong to a new item.
TEST_F(EventProcessorTest, HeldDeleteGoesAfterTheNextEventOfTheSameFile) {
  Build();
  ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Delete, "/r/a", "7")));
  ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Create, "/r/b", "7")));
  ASSERT_TRUE(PassOf(2));
  EXPECT_EQ(handler_->Trace(), (std::vector<std::string>{"Pre:/r/a", "Create:/r/b", "Delete:/r/a"}));
  EXPECT_EQ(Callbacks(), (std::vector<std::string>{"/r/b"}));
}

TEST_F(EventProcessorTest, HeldDeleteFollowedByADeleteOfTheSameFileIsHandledFirst) {
  Build();
  ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Delete, "/r/a", "7")));
  ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Delete, "/r/b", "7")));
  ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Create, "/r/c", "8")));
  ASSERT_TRUE(PassOf(3));
  EXPECT_EQ(handler_->Trace(),
            (std::vector<std::string>{"Pre:/r/a", "Delete:/r/a", "Pre:/r/b", "Delete:/r/b", "Create:/r/c"}));
}

// Folders renamed round a cycle (a to t, b to a, t to b) come as deletes of
// a and t, then the creates: the delete of the inode a held waits in the
// run, not as the held one, and still goes after its create; the others
// go first, in order.
TEST_F(EventProcessorTest, DeleteWaitingInARunGoesAfterTheNextEventOfTheSameFile) {
  Build();
  ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Delete, "/r/a", "7")));
  ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Delete, "/r/c", "9")));
  ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Delete, "/r/t")));
  ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Create, "/r/b", "7")));
  ASSERT_TRUE(PassOf(4));
  EXPECT_EQ(handler_->Trace(), (std::vector<std::string>{"Pre:/r/a", "Pre:/r/c", "Pre:/r/t", "Delete:/r/c",
                                                         "Delete:/r/t", "Create:/r/b", "Delete:/r/a"}));
}

// A rotation read while under way: the delete of a (inode 7) and of t come
// first, then other folders' steps round the cycle, then a's new name. The
// deletes the handler lets wait stay past those steps, held or in a run, and
// go after their own inode's event; the others go first, as before.
TEST_F(EventProcessorTest, DeleteTheHandlerLetsWaitGoesAfterItsOwnInodeLaterInTheBurst) {
  handler_->OnWaitsPast([](const fsevent::Event& next, const fsevent::Event& waiting) {
    return waiting.FileID == "7" && next.FileID != "8";
  });
  Build();
  ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Delete, "/r/a", "7")));
  ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Delete, "/r/t")));
  ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Create, "/r/c", "9")));
  ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Create, "/r/a", "5")));
  ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Create, "/r/b", "7")));
  ASSERT_TRUE(PassOf(5));
  EXPECT_EQ(handler_->Trace(), (std::vector<std::string>{"Pre:/r/a", "Pre:/r/t", "Delete:/r/t", "Create:/r/c",
                                                         "Create:/r/a", "Create:/r/b", "Delete:/r/a"}));

  // Held alone, and the next event not one it may wait past: it goes first.
  ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Delete, "/r/d", "7")));
  ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Create, "/r/e", "8")));
  ASSERT_TRUE(PassOf(2));
  const auto trace = handler_->Trace();
  EXPECT_EQ(std::vector<std::string>(trace.end() - 3, trace.end()),
            (std::vector<std::string>{"Pre:/r/d", "Delete:/r/d", "Create:/r/e"}));
}

// Nothing pairs with the delete that waited: it is still handled once the
// pass goes quiet.
TEST_F(EventProcessorTest, DeleteThatWaitedPastACycleStepIsHandledAtTheQuietEnd) {
  handler_->OnWaitsPast([](const fsevent::Event&, const fsevent::Event& waiting) { return waiting.FileID == "7"; });
  Build();
  ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Delete, "/r/a", "7")));
  ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Create, "/r/c", "9")));
  std::thread pass([&] {
    auto ctrl = fp::NewProcessCtrl(rt::Context::Background(clock_), 1s, 5s, 100);
    processor_->Process(ctrl);
  });
  ASSERT_TRUE(WaitUntil([&] { return handler_->Calls().size() == 2; }));
  EXPECT_EQ(handler_->Trace(), (std::vector<std::string>{"Pre:/r/a", "Create:/r/c"}));
  ASSERT_TRUE(clock_->WaitForPending(2));
  clock_->Advance(1s);
  EXPECT_TRUE(processor_->WaitChangeTree());
  pass.join();
  EXPECT_EQ(handler_->Trace(), (std::vector<std::string>{"Pre:/r/a", "Create:/r/c", "Delete:/r/a"}));
}

// A folder's child renamed, then the folder (a/b to a/b2, a to a2), read
// late: the child's rename comes as two deletes, the folder's new name
// last. Another item's scan or retry event coming between them leaves the
// child's delete waiting past the folder's rename; one about the child's
// own place takes it first.
TEST_F(EventProcessorTest, ScanOrRetryEventBetweenAMovesHalvesTakesOnlyTheDeletesItTouches) {
  struct Case {
    const char* name;
    EventType type;
    const char* path;
    std::vector<std::string> trace;
  };
  const std::vector<std::string> pre{"Pre:/r/a/b", "Pre:/r/a/b2", "Pre:/r/a"};
  auto with = [&](std::vector<std::string> rest) {
    auto all = pre;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  const std::vector<Case> cases{
      {"another item's retry", EventType::RetryEvent, "/r/x",
       with({"Create:/r/x", "Delete:/r/a/b2", "Create:/r/a2", "Delete:/r/a", "Delete:/r/a/b"})},
      {"another item's scan", EventType::FullScanEvent, "/r/ab",
       with({"Create:/r/ab", "Delete:/r/a/b2", "Create:/r/a2", "Delete:/r/a", "Delete:/r/a/b"})},
      {"a scan in the child's place", EventType::FullScanEvent, "/r/a/b/f",
       with({"Delete:/r/a/b", "Create:/r/a/b/f", "Delete:/r/a/b2", "Create:/r/a2", "Delete:/r/a"})},
      {"a scan of the folder", EventType::FullScanEvent, "/r/a",
       with({"Delete:/r/a/b", "Delete:/r/a/b2", "Create:/r/a", "Create:/r/a2", "Delete:/r/a"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    handler_ = std::make_shared<FakeEventHandler>();
    // As the local handler has it: a recorded item's delete waits past the
    // rename of the folder it was in.
    handler_->OnWaitsPast([](const fsevent::Event& next, const fsevent::Event& waiting) {
      return next.FileID == "5" && !waiting.FileID.empty() && waiting.Path.starts_with("/r/a/");
    });
    // Each next event only once the one before is in: the order the
    // watcher, the scanner and the retry queue gave them.
    handler_->OnPre([&, pushed = std::make_shared<bool>(false)] {
      if (handler_->Trace().back() == "Pre:/r/a" && !std::exchange(*pushed, true)) {
        auto& q = c.type == EventType::RetryEvent ? retry_ : fullScan_;
        ASSERT_FALSE(q->Push(Evt(c.type, EventAction::Create, c.path, "9")));
      }
    });
    handler_->On(EventAction::Create, [&](const fsevent::EventPtr& e) -> fp::HandleResult {
      if (e->Path == c.path) {
        EXPECT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Create, "/r/a2", "5")));
      }
      return fsevent::EventPtr();
    });
    Build();
    ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Delete, "/r/a/b", "7")));
    ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Delete, "/r/a/b2")));
    ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Delete, "/r/a", "5")));
    ASSERT_TRUE(PassOf(5));
    EXPECT_EQ(handler_->Trace(), c.trace);
  }
}

TEST_F(EventProcessorTest, HeldDeleteHandledBeforeAnotherFile) {
  Build();
  ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Delete, "/r/a", "7")));
  ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Create, "/r/b", "8")));
  ASSERT_TRUE(PassOf(2));
  EXPECT_EQ(handler_->Trace(), (std::vector<std::string>{"Pre:/r/a", "Delete:/r/a", "Create:/r/b"}));
  EXPECT_EQ(Callbacks(), (std::vector<std::string>{"/r/b"}));
}

// A pass cut at its count right after a delete: the move's other half comes
// in the next pass, and the delete waits for it there.
TEST_F(EventProcessorTest, HeldDeleteAtTheCountWaitsForTheNextPass) {
  Build();
  ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Create, "/r/x", "8")));
  ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Delete, "/r/a", "7")));
  ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Create, "/r/b", "7")));
  auto first = PassOf(2);
  ASSERT_TRUE(first);
  EXPECT_EQ(handler_->Trace(), (std::vector<std::string>{"Create:/r/x", "Pre:/r/a"}));
  auto second = PassOf(2);  // the carried delete counts as the first
  ASSERT_TRUE(second);
  EXPECT_EQ(handler_->Trace(), (std::vector<std::string>{"Create:/r/x", "Pre:/r/a", "Create:/r/b", "Delete:/r/a"}));
  for (const auto& c : handler_->Calls()) {
    if (c.op == "Pre") continue;
    EXPECT_EQ(c.tree, c.evt->Path == "/r/x" ? first.get() : second.get()) << c.evt->Path;
  }
}

// Local deletes still coming when a pass is cut by its bounds (a removal
// under way, the mapping's folder perhaps next) all wait for the next pass,
// in order; the first other event there takes them along.
TEST_F(EventProcessorTest, LocalDeletesStillComingAtACutWaitTogetherForTheNextPass) {
  Build();
  for (const char* p : {"/r/a", "/r/b", "/r/c"})
    ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Delete, p, std::string(p).substr(3))));
  auto first = PassOf(3);
  ASSERT_TRUE(first);
  EXPECT_EQ(handler_->Trace(), (std::vector<std::string>{"Pre:/r/a", "Pre:/r/b", "Pre:/r/c"}));
  EXPECT_EQ(Count("DeletesStillComingWaitForTheNextPass"), 1);
  ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Create, "/r/x", "x")));
  auto second = PassOf(2);  // the carried deletes count as the first
  ASSERT_TRUE(second);
  EXPECT_EQ(handler_->Trace(), (std::vector<std::string>{"Pre:/r/a", "Pre:/r/b", "Pre:/r/c", "Delete:/r/a",
                                                         "Delete:/r/b", "Delete:/r/c", "Create:/r/x"}));
  for (const auto& c : handler_->Calls()) {
    if (c.op == "Pre") continue;
    EXPECT_EQ(c.tree, second.get()) << c.evt->Path;
  }
}

// The same deletes in a pass that ends quiet after them are handled there.
TEST_F(EventProcessorTest, LocalDeletesAtAQuietEndAreHandledInThatPass) {
  Build();
  for (const char* p : {"/r/a", "/r/b"})
    ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Delete, p, std::string(p).substr(3))));
  std::thread pass([&] {
    auto ctrl = fp::NewProcessCtrl(rt::Context::Background(clock_), 1s, 5s, 100);
    processor_->Process(ctrl);
  });
  ASSERT_TRUE(WaitUntil([&] { return handler_->Calls().size() == 2; }));  // both held, pre-handled
  ASSERT_TRUE(clock_->WaitForPending(2));
  clock_->Advance(1s);
  auto tree = processor_->WaitChangeTree();
  pass.join();
  ASSERT_TRUE(tree);
  EXPECT_EQ(handler_->Trace(), (std::vector<std::string>{"Pre:/r/a", "Pre:/r/b", "Delete:/r/a", "Delete:/r/b"}));
  EXPECT_EQ(Count("DeletesStillComingWaitForTheNextPass"), 0);
}

// A pass's watchdog whose every feed is followed by a moment on the clock:
// the pass thread put aside by the system right after a feed.
class SlowAfterFeedCtrl final : public fp::ProcessCtrl {
 public:
  SlowAfterFeedCtrl(std::shared_ptr<rt::FakeClock> clock, fp::ProcessCtrlPtr ctrl)
      : clock_(std::move(clock)), ctrl_(std::move(ctrl)) {}
  bool FeedDog() override {
    const bool fed = ctrl_->FeedDog();
    clock_->Advance(10ms);
    return fed;
  }
  rt::DoneSignal Done() const override { return ctrl_->Done(); }
  const rt::Context& Context() const override { return ctrl_->Context(); }
  void Stop() override { ctrl_->Stop(); }

 private:
  std::shared_ptr<rt::FakeClock> clock_;
  fp::ProcessCtrlPtr ctrl_;
};

// The same when the pass thread is slow between a feed and what follows it:
// the quiet time still ran out after the last delete, so the pass ended
// quiet, and the deletes are handled there rather than carried.
TEST_F(EventProcessorTest, LocalDeletesAtAQuietEndAfterASlowFeedAreHandledInThatPass) {
  Build();
  for (const char* p : {"/r/a", "/r/b"})
    ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Delete, p, std::string(p).substr(3))));
  std::thread pass([&] {
    auto ctrl =
        std::make_shared<SlowAfterFeedCtrl>(clock_, fp::NewProcessCtrl(rt::Context::Background(clock_), 1s, 5s, 100));
    processor_->Process(ctrl);
  });
  ASSERT_TRUE(WaitUntil([&] { return handler_->Calls().size() == 2; }));  // both held, pre-handled
  ASSERT_TRUE(clock_->WaitForPending(2));
  clock_->Advance(990ms);  // one quiet second after the last feed
  auto tree = processor_->WaitChangeTree();
  pass.join();
  ASSERT_TRUE(tree);
  EXPECT_EQ(handler_->Trace(), (std::vector<std::string>{"Pre:/r/a", "Pre:/r/b", "Delete:/r/a", "Delete:/r/b"}));
  EXPECT_EQ(Count("DeletesStillComingWaitForTheNextPass"), 0);
}

// A delete that is the pass's last event is handled when the pass ends; its
// failure is a warning.
TEST_F(EventProcessorTest, HeldDeleteHandledAtTheEndOfThePass) {
  Build();
  handler_->On(EventAction::Delete, [](const fsevent::EventPtr&) -> fp::HandleResult {
    return std::unexpected(sylvane::clienterror::Plain("boom"));
  });
  ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Delete, "/r/a", "7")));
  std::thread pass([&] {
    auto ctrl = fp::NewProcessCtrl(rt::Context::Background(clock_), 1s, 5s, 100);
    processor_->Process(ctrl);
  });
  ASSERT_TRUE(WaitUntil([&] { return handler_->Calls().size() == 1; }));  // held, pre-handled
  ASSERT_TRUE(clock_->WaitForPending(2));
  clock_->Advance(1s);
  EXPECT_TRUE(processor_->WaitChangeTree());
  pass.join();
  EXPECT_EQ(handler_->Trace(), (std::vector<std::string>{"Pre:/r/a", "Delete:/r/a"}));
  EXPECT_EQ(Count("ProcessEventFailed"), 1);
  EXPECT_EQ(Count("HandleEventErr"), 1);
  EXPECT_TRUE(Callbacks().empty());
}

// The pass's quiet time running out while its last delete is being held
// (the timers fire on their own thread at any moment): that end is no cut
// at the delete's count, so the delete is handled in this pass.
TEST_F(EventProcessorTest, HeldDeleteWhoseHoldingMeetsTheQuietEndIsHandledInThePass) {
  Build();
  std::atomic<bool> advanced{false};
  handler_->OnPre([&] {
    if (!advanced.exchange(true)) clock_->Advance(1s);  // the quiet timer fires now
  });
  ASSERT_FALSE(notify_->Push(Evt(EventType::NotifyEvent, EventAction::Delete, "/r/a", "7")));
  auto tree = PassOf(100);
  ASSERT_TRUE(tree);
  EXPECT_EQ(handler_->Trace(), (std::vector<std::string>{"Pre:/r/a", "Delete:/r/a"}));
  for (const auto& c : handler_->Calls()) {
    if (c.op == "Delete") {
      EXPECT_EQ(c.tree, tree.get());
    }
  }
}

TEST_F(EventProcessorTest, ChainBackToASeenEventIsACircle) {
  Build();
  handler_->On(EventAction::Rename, [](const fsevent::EventPtr& e) -> fp::HandleResult {
    auto next = e->Clone();
    next->Action = EventAction::Move;
    return next;
  });
  handler_->On(EventAction::Move, [](const fsevent::EventPtr& e) -> fp::HandleResult {
    auto next = e->Clone();
    next->Action = EventAction::Rename;
    return next;
  });
  ASSERT_FALSE(fullScan_->Push(Evt(EventType::FullScanEvent, EventAction::Rename, "/r/x")));
  ASSERT_TRUE(PassOf(1));
  EXPECT_EQ(handler_->Trace(), (std::vector<std::string>{"Rename:/r/x", "Move:/r/x"}));
  EXPECT_EQ(Count("ProcessCircle"), 1);
  EXPECT_EQ(Count("processEventFailed"), 1);
  EXPECT_EQ(Callbacks(), (std::vector<std::string>{"/r/x"}));
  EXPECT_EQ(fp::EventCircleKey(*Evt(EventType::NotifyEvent, EventAction::Move, "/a", "")), "NotifyEventMove/a");
}

// NoOp needs nothing; operation-done events only reach the callback; a
// full-scan end is only a feed.
TEST_F(EventProcessorTest, NoOpOpDoneAndScanEnd) {
  Build();
  ASSERT_FALSE(fullScan_->Push(Evt(EventType::FullScanEvent, EventAction::NoOp, "/r/noop")));
  ASSERT_TRUE(WaitUntil([&] { return fullScan_->Length() == 0; }));
  ASSERT_FALSE(fullScan_->Push(Evt(EventType::FullScanEndEvent, EventAction::NoOp, "/r/end")));
  ASSERT_TRUE(WaitUntil([&] { return fullScan_->GetPopChan().Size() == 1 || fullScan_->Length() == 0; }));
  ASSERT_FALSE(opDone_->Push(Evt(EventType::OpDoneEvent, EventAction::Create, "/r/done")));
  ASSERT_TRUE(PassOf(3));
  EXPECT_TRUE(handler_->Calls().empty());
  EXPECT_EQ(Callbacks(), (std::vector<std::string>{"/r/noop", "/r/done"}));
  EXPECT_EQ(Count("HandleEvent"), 1);
}

TEST_F(EventProcessorTest, StopWhileWaitingForTheFirstEvent) {
  Build();
  std::atomic<bool> ended{false};
  std::thread pass([&] {
    auto ctrl = fp::NewProcessCtrl(rt::Context::Background(clock_), 1s, 5s, 100);
    processor_->Process(ctrl);
    ended = true;
  });
  processor_->Stop();
  pass.join();
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(processor_->WaitChangeTree(), nullptr);
  processor_->Stop();  // a second stop does nothing
  // A pass after Stop ends at once without a tree.
  auto ctrl = fp::NewProcessCtrl(rt::Context::Background(clock_), 1s, 5s, 100);
  processor_->Process(ctrl);
  EXPECT_EQ(processor_->WaitChangeTree(), nullptr);
  EXPECT_EQ(Count("Stop"), 1);
}

// Closed and drained queues leave the merge: no flood of empty items, and
// once all have ended the pass ends with "CompositeEventQueueClosed".
TEST_F(EventProcessorTest, EndedQueuesLeaveTheMerge) {
  Build();
  notify_->Close();
  retry_->Close();
  ASSERT_FALSE(fullScan_->Push(Evt(EventType::FullScanEvent, EventAction::Create, "/r/a")));
  ASSERT_TRUE(PassOf(1));
  EXPECT_EQ(Count("NilEvt"), 0);
  fullScan_->Close();
  opDone_->Close();
  auto ctrl = fp::NewProcessCtrl(rt::Context::Background(clock_), 1s, 5s, 100);
  processor_->Process(ctrl);
  EXPECT_TRUE(processor_->WaitChangeTree());
  EXPECT_EQ(Count("CompositeEventQueueClosed"), 1);
  EXPECT_EQ(Count("NilEvt"), 0);
}

}  // namespace
