#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sylvane/common/sqlite/database_file.h"
#include "sylvane/common/testing/wait.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/composition/repo_factory.h"
#include "sylvane/domain/fseventqueue/event_queue.h"
#include "sylvane/domain/fseventqueue/fake_event_repo_test_util.h"

namespace {

namespace fq = sylvane::fseventqueue;
namespace fsevent = sylvane::fsevent;
namespace rt = sylvane::runtime;
namespace log = sylvane::log;
using namespace std::chrono_literals;
using sylvane::queuetest::FakeEventRepo;
using sylvane::testutil::ThreadIds;
using sylvane::testutil::ThreadsStartedSince;
using sylvane::testutil::WaitUntil;

class RetryQueueTest : public ::testing::Test {
 protected:
  fsevent::EventPtr Retry(std::uint64_t num, rt::Duration dueIn) {
    auto e = std::make_shared<fsevent::Event>();
    e->ID = {2, num};
    e->Path = "/r/f" + std::to_string(num);
    e->EventType = fsevent::EventType::RetryEvent;
    e->NextRetryTime = rt::Time::FromSys(clock_->Now()).Add(dueIn);
    return e;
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
  // Seconds (since the store was made) at which the store was read.
  static std::vector<long> QuerySeconds(const FakeEventRepo& repo) {
    std::vector<long> out;
    for (const auto& q : repo.Queries()) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(q.at).count());
    return out;
  }
  // Advances to the next poll once the pump has armed its timer, and waits
  // for the read it triggers.
  void StepTo(FakeEventRepo& repo, rt::Duration by, std::size_t queries) {
    ASSERT_TRUE(clock_->WaitForPending(1));
    clock_->Advance(by);
    ASSERT_TRUE(repo.WaitForQueries(queries));
  }

  std::shared_ptr<rt::FakeClock> clock_ = std::make_shared<rt::FakeClock>();
  rt::Context ctx_ = rt::Context::Background(clock_);
  std::shared_ptr<sylvane::testutil::CaptureSink> sink_ = std::make_shared<sylvane::testutil::CaptureSink>();
};

// Three stored events due in 30 s: counted at once; the store is read at 0,
// 1, 3, 7, 15 and 31 s; the events come out after the last read, earliest
// first. A push made meanwhile is stored at once instead of waiting.
TEST_F(RetryQueueTest, PollsWithGrowingWaitsAndPushesDoNotWait) {
  auto repo = std::make_shared<FakeEventRepo>(clock_);
  repo->Seed({Retry(1, 30s + 200ms), Retry(2, 30s), Retry(3, 30s + 100ms)});
  auto q = fq::NewRetryEventQueue(ctx_, 1000, repo, Logger());
  EXPECT_EQ(q->Length(), 3);
  ASSERT_TRUE(repo->WaitForQueries(1));
  StepTo(*repo, 1s, 2);
  StepTo(*repo, 2s, 3);
  ASSERT_TRUE(clock_->WaitForPending(1));
  clock_->Advance(2s);  // second 5: between polls
  ASSERT_FALSE(q->Push(Retry(4, 100s)));
  EXPECT_EQ(repo->Stored(), 4u);
  EXPECT_EQ(q->Length(), 4);
  EXPECT_EQ(repo->Queries().size(), 3u);  // the push did not trigger a read
  StepTo(*repo, 2s, 4);
  StepTo(*repo, 8s, 5);
  StepTo(*repo, 16s, 6);
  EXPECT_EQ(QuerySeconds(*repo), (std::vector<long>{0, 1, 3, 7, 15, 31}));
  std::vector<std::uint64_t> got;
  for (int i = 0; i < 3; ++i) {
    auto e = q->GetPopChan().ReceiveUncancellable();
    ASSERT_TRUE(e);
    got.push_back((*e)->ID.Num);
  }
  EXPECT_EQ(got, (std::vector<std::uint64_t>{2, 3, 1}));
  EXPECT_TRUE(WaitUntil([&] { return q->Length() == 1; }));
}

// A push into an empty store 10 s ahead: stored, counted, read at 0, 1, 3,
// 7 and 15 s, handed out after the read at 15 s.
TEST_F(RetryQueueTest, PushedEventComesBackAfterItIsDue) {
  auto repo = std::make_shared<FakeEventRepo>(clock_);
  auto q = fq::NewRetryEventQueue(ctx_, 1000, repo, Logger());
  ASSERT_FALSE(q->Push(Retry(1, 10s)));
  EXPECT_EQ(q->Length(), 1);
  EXPECT_EQ(repo->Stored() + 0u, 1u);
  ASSERT_TRUE(repo->WaitForQueries(1));
  StepTo(*repo, 1s, 2);
  StepTo(*repo, 2s, 3);
  StepTo(*repo, 4s, 4);
  EXPECT_EQ(q->GetPopChan().TryReceive().error(), rt::ChanError::kEmpty);
  StepTo(*repo, 8s, 5);
  EXPECT_EQ(QuerySeconds(*repo), (std::vector<long>{0, 1, 3, 7, 15}));
  auto e = q->GetPopChan().ReceiveUncancellable();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->ID.Num, 1u);
}

TEST_F(RetryQueueTest, DueEventsComeOutInBatchesOfTen) {
  auto repo = std::make_shared<FakeEventRepo>(clock_);
  std::vector<fsevent::EventPtr> seed;
  for (std::uint64_t i = 1; i <= 25; ++i) seed.push_back(Retry(i, -rt::Duration(std::chrono::seconds(i))));
  repo->Seed(seed);
  auto q = fq::NewRetryEventQueue(ctx_, 1000, repo, Logger());
  std::vector<rt::Time> times;
  for (int i = 0; i < 25; ++i) {
    auto e = q->GetPopChan().ReceiveUncancellable();
    ASSERT_TRUE(e);
    times.push_back((*e)->NextRetryTime);
  }
  std::vector<std::size_t> batches;
  for (const auto& qr : repo->Queries()) {
    EXPECT_EQ(qr.limit, 10);
    batches.push_back(qr.returned);
  }
  EXPECT_EQ(batches, (std::vector<std::size_t>{10, 10, 5}));
  // Earliest first within each batch.
  for (std::size_t b = 0; b < 25; b += 10) {
    for (std::size_t i = b + 1; i < std::min<std::size_t>(b + 10, 25); ++i) EXPECT_LE(times[i - 1], times[i]);
  }
}

TEST_F(RetryQueueTest, EmptyStoreIsNeverPolled) {
  auto repo = std::make_shared<FakeEventRepo>(clock_);
  {
    auto q = fq::NewRetryEventQueue(ctx_, 1000, repo, Logger());
    EXPECT_EQ(q->Length(), 0);
    q->Close();
    EXPECT_EQ(q->GetPopChan().ReceiveUncancellable().error(), rt::ChanError::kClosed);
  }
  EXPECT_TRUE(repo->Queries().empty());
}

TEST_F(RetryQueueTest, FailingStoreIsPolledWithTheSameWaits) {
  auto repo = std::make_shared<FakeEventRepo>(clock_);
  repo->Seed({Retry(1, -1s)});
  repo->FailPop(true);
  auto q = fq::NewRetryEventQueue(ctx_, 1000, repo, Logger());
  ASSERT_TRUE(repo->WaitForQueries(1));
  StepTo(*repo, 1s, 2);
  StepTo(*repo, 2s, 3);
  EXPECT_EQ(QuerySeconds(*repo), (std::vector<long>{0, 1, 3}));
  EXPECT_TRUE(WaitUntil([&] { return Count("PopEventFailed") == 3; }));
  repo->FailPop(false);
  StepTo(*repo, 4s, 4);
  auto e = q->GetPopChan().ReceiveUncancellable();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->ID.Num, 1u);
}

// Due events already read from the store but not handed out go back to the
// store when the queue goes, and no thread is left.
TEST_F(RetryQueueTest, HeldDueEventsAreWrittenBackAtClose) {
  auto repo = std::make_shared<FakeEventRepo>(clock_);
  repo->Seed({Retry(1, -3s), Retry(2, -2s), Retry(3, -1s)});
  const auto before = ThreadIds();
  {
    auto q = fq::NewRetryEventQueue(ctx_, 1000, repo, Logger());
    ASSERT_TRUE(repo->WaitForQueries(1));
    auto e = q->GetPopChan().ReceiveUncancellable();  // one is taken, two stay in memory
    ASSERT_TRUE(e);
    EXPECT_EQ((*e)->ID.Num, 1u);
    ASSERT_TRUE(WaitUntil([&] { return q->GetPopChan().Size() == 1; }));
    EXPECT_EQ(repo->Stored(), 0u);
    q->Close();
  }
  EXPECT_EQ(ThreadsStartedSince(before), 0u);
  ASSERT_EQ(repo->Stored(), 2u);
  std::set<std::uint64_t> back;
  for (const auto& e : repo->StoredEvents()) back.insert(e->ID.Num);
  EXPECT_EQ(back, (std::set<std::uint64_t>{2, 3}));
}

// The same on the engine's cancellation of a closed queue.
TEST_F(RetryQueueTest, ClosedQueueEndsOnCancellationAndKeepsItsEvents) {
  auto repo = std::make_shared<FakeEventRepo>(clock_);
  repo->Seed({Retry(1, -2s), Retry(2, -1s)});
  auto [ctx, cancel] = rt::WithCancel(ctx_);
  auto q = fq::NewRetryEventQueue(ctx, 1000, repo, Logger());
  ASSERT_TRUE(WaitUntil([&] { return q->GetPopChan().Size() == 1; }));
  q->Close();
  cancel();
  EXPECT_TRUE(WaitUntil([&] { return q->GetPopChan().IsClosed(); }));
  EXPECT_EQ(q->GetPopChan().ReceiveUncancellable().error(), rt::ChanError::kClosed);  // the offer was taken back
  EXPECT_TRUE(repo->WaitForStored(2));
}

// A store write that fails keeps the event; it is handed out once due.
TEST_F(RetryQueueTest, FailedStoreWriteKeepsTheEventUntilDue) {
  auto repo = std::make_shared<FakeEventRepo>(clock_);
  auto q = fq::NewRetryEventQueue(ctx_, 1000, repo, Logger());
  repo->FailSave(true);
  ASSERT_FALSE(q->Push(Retry(1, 5s)));
  EXPECT_EQ(q->Length(), 1);
  ASSERT_TRUE(clock_->WaitForPending(1));
  EXPECT_EQ(q->GetPopChan().TryReceive().error(), rt::ChanError::kEmpty);
  clock_->Advance(5s);
  auto e = q->GetPopChan().ReceiveUncancellable();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->ID.Num, 1u);
}

// Without a store the earliest held event is offered at once, due or not;
// after it is taken the next waits until the taken one is due.
TEST_F(RetryQueueTest, InMemoryQueueWaitsAfterAnEarlyHandOut) {
  auto q = fq::NewRetryEventQueue(ctx_, 1000, nullptr, Logger());
  ASSERT_FALSE(q->Push(Retry(1, 20s)));
  ASSERT_FALSE(q->Push(Retry(2, 10s)));
  ASSERT_TRUE(WaitUntil([&] { return q->GetPopChan().Size() == 1; }));
  auto first = q->GetPopChan().ReceiveUncancellable();
  ASSERT_TRUE(first);
  ASSERT_TRUE(clock_->WaitForPending(1));
  EXPECT_EQ(q->GetPopChan().TryReceive().error(), rt::ChanError::kEmpty);
  clock_->Advance(20s);
  auto second = q->GetPopChan().ReceiveUncancellable();
  ASSERT_TRUE(second);
  std::set<std::uint64_t> got{(*first)->ID.Num, (*second)->ID.Num};
  EXPECT_EQ(got, (std::set<std::uint64_t>{1, 2}));
}

// After Close the store is no longer read: events not yet due stay there
// for the next start and the stream ends.
TEST_F(RetryQueueTest, CloseLeavesStoredEventsInTheStore) {
  auto repo = std::make_shared<FakeEventRepo>(clock_);
  repo->Seed({Retry(1, 30s), Retry(2, 40s)});
  auto q = fq::NewRetryEventQueue(ctx_, 1000, repo, Logger());
  ASSERT_TRUE(repo->WaitForQueries(1));
  q->Close();
  EXPECT_EQ(q->GetPopChan().ReceiveUncancellable().error(), rt::ChanError::kClosed);
  EXPECT_EQ(repo->Stored(), 2u);
  EXPECT_EQ(repo->Queries().size(), 1u);
}

// A retry time far beyond what 64-bit nanoseconds hold is waited for
// without overflow, and a closed queue with nothing left still ends.
TEST_F(RetryQueueTest, FarFutureRetryTimeAndCloseAfterTheLastEvent) {
  auto q = fq::NewRetryEventQueue(ctx_, 1000, nullptr, Logger());
  auto far = Retry(1, 0s);
  far->NextRetryTime = *rt::Time::FromCivil({.year = 5000, .month = 1, .day = 1});
  ASSERT_FALSE(q->Push(far));
  ASSERT_FALSE(q->Push(Retry(2, 0s)));
  auto first = q->GetPopChan().ReceiveUncancellable();
  ASSERT_TRUE(first);
  q->Close();
  if ((*first)->ID.Num == 1) {
    // The far one went first, offered before the second push: the next
    // waits until the far one's time (capped), then comes.
    ASSERT_TRUE(clock_->WaitForPending(1));
    clock_->Advance(std::chrono::hours(24 * 365 * 11));
  }
  auto second = q->GetPopChan().ReceiveUncancellable();
  ASSERT_TRUE(second);
  EXPECT_NE((*second)->ID.Num, (*first)->ID.Num);
  second = q->GetPopChan().ReceiveUncancellable();
  EXPECT_FALSE(second);
}

// The sqlite3 tool shows pushed retry events in table "events" of the
// "lretry" and "rretry" databases; they survive the queue.
TEST_F(RetryQueueTest, RetryStoresSeenBySqliteTool) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("rtq_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  for (const std::string name : {"lretry", "rretry"}) {
    auto file = sylvane::sqlite::OpenDatabaseFile(dir.string(), name);
    ASSERT_TRUE(file) << file.error().Verbose();
    file->DB->SetNow(
        [this] { return std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock_->Now()); });
    auto repo = sylvane::composition::NewRepoFactory()->NewRetryEventRepo(*file, Logger());
    ASSERT_TRUE(repo) << repo.error().Verbose();
    {
      auto q = fq::NewRetryEventQueue(ctx_, 1000, *repo, Logger());
      auto e = Retry(5, 30s);
      e->TotalRetryCnt = 3;
      e->BaseDuration = 30;
      e->BackoffFactor = 2;
      ASSERT_FALSE(q->Push(e));
      q->Close();
    }
    std::string cmd = "sqlite3 '" + (dir / name).string() +
                      "' \"SELECT path, event_type, total_retry_cnt, base_duration, backoff_factor, "
                      "next_retry_time > '2024-01-02' FROM events\"";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    EXPECT_EQ(out, "/r/f5|4|3|30|2|1\n") << name;
    (void)file->Close();
  }
  fs::remove_all(dir);
}

}  // namespace
