#include "sylvane/domain/fseventqueue/event_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sylvane/common/sqlite/database_file.h"
#include "sylvane/common/testing/wait.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/composition/repo_factory.h"
#include "sylvane/domain/fseventqueue/fake_event_repo_test_util.h"

namespace {

namespace fq = sylvane::fseventqueue;
namespace fsevent = sylvane::fsevent;
namespace rt = sylvane::runtime;
namespace log = sylvane::log;
using sylvane::queuetest::Drain;
using sylvane::queuetest::Evt;
using sylvane::queuetest::FakeEventRepo;
using sylvane::queuetest::Logs;
using sylvane::testutil::ThreadIds;
using sylvane::testutil::ThreadsStartedSince;
using sylvane::testutil::WaitUntil;

TEST(EventQueueTest, NewQueueIsEmptyAndOffersNothing) {
  Logs logs;
  auto q = fq::NewEventQueue(rt::Context(), 1000, nullptr, logs.logger());
  EXPECT_EQ(q->Length(), 0);
  EXPECT_EQ(q->GetPopChan().TryReceive().error(), rt::ChanError::kEmpty);
}

TEST(EventQueueTest, CloseOnEmptyQueueEndsThePopStreamAtOnce) {
  Logs logs;
  auto q = fq::NewEventQueue(rt::Context(), 1000, nullptr, logs.logger());
  q->Close();
  EXPECT_EQ(q->GetPopChan().ReceiveUncancellable().error(), rt::ChanError::kClosed);
}

TEST(EventQueueTest, CloseHandsOutWhatIsHeldInOrderThenEnds) {
  Logs logs;
  auto q = fq::NewEventQueue(rt::Context(), 1000, nullptr, logs.logger());
  for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_FALSE(q->Push(Evt(i)));
  EXPECT_EQ(q->Length(), 3);
  q->Close();
  q->Close();  // a second close does nothing
  auto err = q->Push(Evt(9));
  EXPECT_TRUE(err.Is(fq::ErrQueueClosed));
  EXPECT_EQ(err.Text(), "QueueClosed");
  EXPECT_EQ(q->Length(), 3);
  EXPECT_EQ(Drain(*q), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_TRUE(WaitUntil([&] { return q->Length() == 0; }));
}

TEST(EventQueueTest, LengthCountsTheEventOnOfferUntilTaken) {
  Logs logs;
  auto q = fq::NewEventQueue(rt::Context(), 1000, nullptr, logs.logger());
  ASSERT_FALSE(q->Push(Evt(1)));
  ASSERT_TRUE(WaitUntil([&] { return q->GetPopChan().Size() == 1; }));
  EXPECT_EQ(q->Length(), 1);
  auto e = q->GetPopChan().ReceiveUncancellable();
  ASSERT_TRUE(e);
  EXPECT_TRUE(WaitUntil([&] { return q->Length() == 0; }));
}

TEST(EventQueueTest, CombineScanQueueKeepsOrder) {
  Logs logs;
  auto q = fq::NewCombineScanEventQueue(rt::Context(), 1000, logs.logger());
  auto a = fsevent::NewCombineScanEvent(Evt(1), nullptr);
  auto end = fsevent::NewCombineScanEndEvent();
  ASSERT_FALSE(q->Push(a));
  ASSERT_FALSE(q->Push(end));
  q->Close();
  auto first = q->GetPopChan().ReceiveUncancellable();
  auto second = q->GetPopChan().ReceiveUncancellable();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, a);
  EXPECT_TRUE((*second)->FullScanEnd);
  EXPECT_FALSE(q->GetPopChan().ReceiveUncancellable());
}

// A stored buffer of 250 events is counted at once, offered without a push,
// read back lowest id first in pages of 100, 100 and 50, each page leaving
// the store when it is read.
TEST(EventQueueTest, StoredQueuePagesLowestIdFirst) {
  Logs logs;
  auto repo = std::make_shared<FakeEventRepo>();
  std::vector<fsevent::EventPtr> seed;
  for (std::uint64_t i = 250; i >= 1; --i) seed.push_back(Evt(i));
  repo->Seed(seed);
  auto q = fq::NewEventQueue(rt::Context(), 1000, repo, logs.logger());
  EXPECT_EQ(q->Length(), 250);
  auto first = q->GetPopChan().ReceiveUncancellable();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->ID.Num, 1u);
  EXPECT_EQ(repo->Stored(), 150u);
  q->Close();
  auto rest = Drain(*q);
  ASSERT_EQ(rest.size(), 249u);
  for (std::size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i], i + 2);
  std::vector<std::size_t> pages;
  for (const auto& qr : repo->Queries()) {
    EXPECT_EQ(qr.limit, 100);
    pages.push_back(qr.returned);
  }
  EXPECT_EQ(pages, (std::vector<std::size_t>{100, 100, 50}));
  EXPECT_EQ(repo->Stored(), 0u);
}

// A count above what the store really holds does not leave the queue
// reporting events that never come.
TEST(EventQueueTest, StoreCountAboveItsRowsIsCorrected) {
  Logs logs;
  auto repo = std::make_shared<FakeEventRepo>();
  repo->Seed({Evt(1)});
  repo->SkewCount(4);
  auto q = fq::NewEventQueue(rt::Context(), 1000, repo, logs.logger());
  EXPECT_EQ(q->Length(), 5);
  auto e = q->GetPopChan().ReceiveUncancellable();
  ASSERT_TRUE(e);
  EXPECT_TRUE(WaitUntil([&] { return q->Length() == 0; }));
}

// A store write that fails keeps the event in memory: it still comes out,
// in id order with the stored ones.
TEST(EventQueueTest, FailedStoreWriteKeepsTheEvent) {
  Logs logs;
  auto repo = std::make_shared<FakeEventRepo>();
  auto q = fq::NewEventQueue(rt::Context(), 1000, repo, logs.logger());
  ASSERT_FALSE(q->Push(Evt(1)));
  repo->FailSave(true);
  ASSERT_FALSE(q->Push(Evt(2)));  // the producer is not refused
  repo->FailSave(false);
  ASSERT_FALSE(q->Push(Evt(3)));
  EXPECT_EQ(q->Length(), 3);
  EXPECT_EQ(logs.Count("SaveEventFailed"), 1);
  q->Close();
  EXPECT_EQ(Drain(*q), (std::vector<std::uint64_t>{1, 2, 3}));
}

// A closed queue whose consumer has gone: the pump ends on the engine's
// cancellation and no thread is left.
TEST(EventQueueTest, ClosedQueueWithoutConsumerEndsOnCancellation) {
  Logs logs;
  const auto before = ThreadIds();
  auto [ctx, cancel] = rt::WithCancel(rt::Context());
  {
    auto q = fq::NewEventQueue(ctx, 1000, nullptr, logs.logger());
    for (std::uint64_t i = 1; i <= 3; ++i) ASSERT_FALSE(q->Push(Evt(i)));
    q->Close();
    cancel();
    // The stream ends without anybody taking the held events.
    EXPECT_TRUE(WaitUntil([&] { return q->GetPopChan().IsClosed(); }));
  }
  EXPECT_TRUE(WaitUntil([&] { return ThreadsStartedSince(before) == 0; }));
}

// Dropping a stored queue that still holds a page writes the page back.
TEST(EventQueueTest, DestroyedStoredQueueWritesItsPageBack) {
  Logs logs;
  auto repo = std::make_shared<FakeEventRepo>();
  repo->Seed({Evt(1), Evt(2), Evt(3)});
  const auto before = ThreadIds();
  {
    auto q = fq::NewEventQueue(rt::Context(), 1000, repo, logs.logger());
    ASSERT_TRUE(repo->WaitForQueries(1));
  }
  EXPECT_EQ(ThreadsStartedSince(before), 0u);
  EXPECT_EQ(repo->Stored(), 3u);
}

TEST(EventQueueTest, ManyProducersEveryEventOnceToTwoConsumers) {
  Logs logs;
  auto q = fq::NewEventQueue(rt::Context(), 1000, nullptr, logs.logger());
  constexpr int kProducers = 6, kEach = 300;
  std::mutex mu;
  std::multiset<std::uint64_t> seen;
  std::vector<std::thread> consumers;
  for (int c = 0; c < 2; ++c) {
    consumers.emplace_back([&] {
      for (;;) {
        auto e = q->GetPopChan().ReceiveUncancellable();
        if (!e) return;
        std::lock_guard l(mu);
        seen.insert((*e)->ID.Num);
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) ASSERT_FALSE(q->Push(Evt(static_cast<std::uint64_t>(p * kEach + i))));
    });
  }
  for (auto& t : producers) t.join();
  q->Close();
  for (auto& t : consumers) t.join();
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kProducers * kEach));
  for (std::uint64_t i = 0; i < kProducers * kEach; ++i) EXPECT_EQ(seen.count(i), 1u) << i;
  EXPECT_TRUE(WaitUntil([&] { return q->Length() == 0; }));
}

// Push racing Close either hands the event over or says "QueueClosed".
TEST(EventQueueTest, PushRacingCloseNeverLosesAnAcceptedEvent) {
  Logs logs;
  for (int round = 0; round < 20; ++round) {
    auto q = fq::NewEventQueue(rt::Context(), 1000, nullptr, logs.logger());
    std::atomic<int> accepted{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < 50; ++i) {
          auto err = q->Push(Evt(static_cast<std::uint64_t>(p * 50 + i)));
          if (!err) {
            ++accepted;
          } else {
            EXPECT_TRUE(err.Is(fq::ErrQueueClosed));
          }
        }
      });
    }
    q->Close();
    for (auto& t : producers) t.join();
    EXPECT_EQ(static_cast<int>(Drain(*q).size()), accepted.load());
  }
}

// The sqlite3 tool shows the local notify queue's rows in table "events" of
// the "evt" database, and they leave it as the queue reads them back.
TEST(EventQueueTest, EventStoreSeenBySqliteTool) {
  namespace fs = std::filesystem;
  Logs logs;
  const fs::path dir = fs::temp_directory_path() / ("evq_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto file = sylvane::sqlite::OpenDatabaseFile((dir / "evt").string(), "evt");
  ASSERT_TRUE(file) << file.error().Verbose();
  auto repo = sylvane::composition::NewRepoFactory()->NewEventRepo(*file, logs.logger());
  ASSERT_TRUE(repo) << repo.error().Verbose();
  auto sqlite = [&](const std::string& sql) {
    std::string cmd = "sqlite3 '" + (dir / "evt" / "evt").string() + "' \"" + sql + "\"";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    return out;
  };
  {
    auto q = fq::NewEventQueue(rt::Context(), 1000, *repo, logs.logger());
    // The first push is read back into the page at once; the other two stay.
    ASSERT_FALSE(q->Push(Evt(7, "/r/a")));
    ASSERT_TRUE(WaitUntil([&] { return q->GetPopChan().Size() == 1; }));
    ASSERT_FALSE(q->Push(Evt(8, "/r/b")));
    ASSERT_FALSE(q->Push(Evt(9, "/r/c")));
    EXPECT_EQ(sqlite("SELECT path, event_source, event_type, hex(id) FROM events ORDER BY id"),
              "/r/b|1|0|00000000000000010000000000000008\n"
              "/r/c|1|0|00000000000000010000000000000009\n");
    EXPECT_EQ(q->Length(), 3);
    q->Close();
    EXPECT_EQ(Drain(*q), (std::vector<std::uint64_t>{7, 8, 9}));
  }
  EXPECT_EQ(sqlite("SELECT count(*) FROM events"), "0\n");
  (void)file->Close();
  fs::remove_all(dir);
}

// Queues built over stores that hold a damaged row (as after a restart):
// the notify and the retry queue hand out the sound events, their lengths
// come back to 0, and the damage is reported once.
TEST(EventQueueTest, StoredQueuesGoOnPastADamagedRow) {
  namespace fs = std::filesystem;
  for (const bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "lretry" : "evt");
    Logs logs;
    const std::string name = retry ? "lretry" : "evt";
    const fs::path dir = fs::temp_directory_path() / ("evq_bad_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    auto file = sylvane::sqlite::OpenDatabaseFile(dir.string(), name);
    ASSERT_TRUE(file) << file.error().Verbose();
    std::atomic<int> damaged{0};
    const sylvane::components::EventStoreOptions opt{true, [&] { ++damaged; }};
    const auto repos = sylvane::composition::NewRepoFactory();
    std::shared_ptr<sylvane::repo::EventRepo<fsevent::Event>> repo;
    if (retry) {
      repo = *repos->NewRetryEventRepo(*file, logs.logger(), opt);
    } else {
      repo = *repos->NewEventRepo(*file, logs.logger(), opt);
    }
    std::vector<fsevent::EventPtr> list;
    for (std::uint64_t n : {1, 2, 3, 4}) {
      auto e = Evt(n, n == 2 ? "/r/../../etc/passwd" : "/r/f" + std::to_string(n));
      e->NextRetryTime = rt::Time::Now(*rt::SystemClock()).Add(-std::chrono::hours(1));
      list.push_back(e);
    }
    ASSERT_FALSE(repo->SaveEventList(rt::Context(), list));
    std::shared_ptr<fq::EventQueue> q = retry ? fq::NewRetryEventQueue(rt::Context(), 1000, repo, logs.logger())
                                              : fq::NewEventQueue(rt::Context(), 1000, repo, logs.logger());
    // The damaged row counts until the pump has read its page, which it may
    // already have done.
    const auto startLength = q->Length();
    EXPECT_TRUE(startLength == 4 || startLength == 3) << startLength;
    std::vector<std::uint64_t> got;
    for (int i = 0; i < 3; ++i) {
      auto e = q->GetPopChan().ReceiveUncancellable();
      ASSERT_TRUE(e);
      got.push_back((*e)->ID.Num);
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 3, 4}));
    EXPECT_TRUE(WaitUntil([&] { return q->Length() == 0; }));
    EXPECT_EQ(damaged.load(), 1);
    EXPECT_EQ(logs.Count("DamagedEventDropped"), 1);
    q->Close();
    q.reset();
    repo.reset();
    (void)file->Close();
    fs::remove_all(dir);
  }
}

}  // namespace
