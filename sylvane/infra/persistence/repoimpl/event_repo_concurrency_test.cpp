// Event queues' stores under producers and several takers at once: every
// event is taken exactly once and the count ends where the table does.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "sylvane/common/sqlite/database_file.h"
#include "sylvane/common/testing/temp_dir.h"
#include "sylvane/infra/persistence/repoimpl/event_repo.h"

namespace {

namespace ri = sylvane::repoimpl;
using sylvane::idgenerator::SequenceID;

class EventRepoConcurrencyTest : public sylvane::testutil::TempDirTest {
 protected:
  EventRepoConcurrencyTest() : TempDirTest("evtconc") {}

  sylvane::sqlite::DatabaseFile Open(const std::string& name) {
    auto d = sylvane::sqlite::OpenDatabaseFile(dir_.string(), name);
    EXPECT_TRUE(d) << d.error().Verbose();
    return *d;
  }

  // Two producers save kPerProducer events each while three takers pop
  // batches; returns every id taken, in the order taken per taker.
  template <class Repo>
  std::vector<SequenceID> Run(Repo& repo) {
    constexpr std::uint64_t kPerProducer = 300;
    std::atomic<int> producing{2};
    std::mutex mu;
    std::vector<SequenceID> taken;
    std::vector<std::thread> threads;
    for (std::uint64_t p = 0; p < 2; ++p) {
      threads.emplace_back([&, p] {
        for (std::uint64_t i = 1; i <= kPerProducer; i += 10) {
          ri::EventList list;
          for (std::uint64_t k = i; k < i + 10; ++k) {
            auto e = std::make_shared<sylvane::fsevent::Event>();
            e->ID = SequenceID{p, k};
            list.push_back(std::move(e));
          }
          EXPECT_FALSE(repo.SaveEventList(ctx_, list));
        }
        --producing;
      });
    }
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&] {
        for (;;) {
          const bool last = producing.load() == 0;
          auto batch = repo.PopEvent(ctx_, 7);
          ASSERT_TRUE(batch);
          std::lock_guard l(mu);
          for (const auto& e : *batch) taken.push_back(e->ID);
          if (last && batch->empty()) return;
        }
      });
    }
    for (auto& t : threads) t.join();
    return taken;
  }

  sylvane::runtime::Context ctx_;
};

TEST_F(EventRepoConcurrencyTest, EveryEventIsTakenOnce) {
  auto repo = *ri::NewEventRepo(Open("evt"), {});
  const auto taken = Run(*repo);
  const std::set<SequenceID> unique(taken.begin(), taken.end());
  EXPECT_EQ(unique.size(), taken.size()) << "an event was taken twice";
  EXPECT_EQ(taken.size(), 600u);
  EXPECT_EQ(repo->GetEvtCount(ctx_), 0);
}

// Due retry events (the zero next-retry time lies in the past).
TEST_F(EventRepoConcurrencyTest, EveryRetryEventIsTakenOnce) {
  auto repo = *ri::NewRetryEventRepo(Open("retry"), {});
  const auto taken = Run(*repo);
  const std::set<SequenceID> unique(taken.begin(), taken.end());
  EXPECT_EQ(unique.size(), taken.size()) << "an event was taken twice";
  EXPECT_EQ(taken.size(), 600u);
  EXPECT_EQ(repo->GetEvtCount(ctx_), 0);
}

}  // namespace
