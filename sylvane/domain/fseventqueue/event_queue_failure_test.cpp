// Failure paths of the pump. Kept out of the thread-sanitizer run: the pump
// logs its call stack on failure, and the unwinder used for that does not
// survive a worker thread's exit under that sanitizer.
#include "sylvane/domain/fseventqueue/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sylvane/common/testing/log_capture.h"
#include "sylvane/domain/fseventqueue/fake_event_repo_test_util.h"
#include "sylvane/common/testing/wait.h"

namespace {

namespace fq = sylvane::fseventqueue;
namespace fsevent = sylvane::fsevent;
namespace rt = sylvane::runtime;
namespace log = sylvane::log;
using sylvane::queuetest::Drain;
using sylvane::queuetest::Evt;
using sylvane::queuetest::FakeEventRepo;
using sylvane::queuetest::Logs;
using sylvane::testutil::WaitUntil;

// A store that cannot be read stops the pump: the pop stream ends, pushes
// fail instead of waiting, and the owner is told.
TEST(EventQueueTest, PumpFailureEndsStreamFailsPushAndReports) {
  Logs logs;
  auto repo = std::make_shared<FakeEventRepo>();
  repo->Seed({Evt(1)});
  repo->FailPop(true);
  std::atomic<int> calls{0};
  sylvane::clienterror::Error reported;
  std::mutex mu;
  auto q = fq::NewEventQueue(rt::Context(), 1000, repo, logs.logger());
  q->SetAbnormalStopCallback([&](const sylvane::clienterror::Error& e) {
    std::lock_guard l(mu);
    reported = e;
    ++calls;
  });
  // The pump may fail before the callback is set; a push after the failure
  // must still not hang, and the stream must end.
  EXPECT_EQ(q->GetPopChan().ReceiveUncancellable().error(), rt::ChanError::kClosed);
  auto err = q->Push(Evt(2));
  EXPECT_TRUE(err.Is(fq::ErrEventQueueBroken)) << err.Text();
  EXPECT_EQ(logs.Count("PopEventFailed"), 1);
  EXPECT_EQ(logs.Count("EventQueuePanic"), 1);
  if (calls.load() == 1) {
    std::lock_guard l(mu);
    EXPECT_TRUE(reported.Is(fq::ErrEventQueueBroken));
  }
}

TEST(EventQueueTest, PumpFailureIsReportedToTheCallback) {
  Logs logs;
  auto repo = std::make_shared<FakeEventRepo>();
  auto q = fq::NewEventQueue(rt::Context(), 1000, repo, logs.logger());
  std::atomic<int> calls{0};
  q->SetAbnormalStopCallback([&](const sylvane::clienterror::Error& e) {
    EXPECT_TRUE(e.Is(fq::ErrEventQueueBroken));
    ++calls;
  });
  repo->FailPop(true);
  ASSERT_FALSE(q->Push(Evt(1)));  // stored; the read back fails
  EXPECT_EQ(q->GetPopChan().ReceiveUncancellable().error(), rt::ChanError::kClosed);
  EXPECT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
}

}  // namespace
