/*
 * Checks that a queue set built over a cloud retry database hands out the rows with sound paths
 * and drops the rest. Rows are first saved through a repository without path checks, then the set
 * is built over the same database and its remote retry queue is drained. The log, the rescan
 * callback and a final row count show what became of the others.
 */
#include "sylvane/domain/syncengine/components/event_queue_set.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sylvane/common/sqlite/database_file.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/testing/wait.h"
#include "sylvane/composition/repo_factory.h"

namespace sylvane::components {
namespace {

namespace fs = std::filesystem;

struct Stores {
  fs::path dir;
  QueueDatabases dbs;

  // The process id in the name keeps test processes running at the same time apart; a directory
  // left under that name is removed first, so the databases start empty.
  explicit Stores(const std::string& tag) : dir(fs::temp_directory_path() / (tag + std::to_string(::getpid()))) {
    fs::remove_all(dir);
    dbs.EventDB = Open("evt");
    dbs.LocalRetryDB = Open("lretry");
    dbs.RemoteRetryDB = Open("rretry");
  }
  ~Stores() {
    // The databases are closed before their directory is deleted.
    for (auto* db : {&dbs.EventDB, &dbs.LocalRetryDB, &dbs.RemoteRetryDB}) (void)db->Close();
    fs::remove_all(dir);
  }
  sqlite::DatabaseFile Open(const std::string& name) {
    auto f = sqlite::OpenDatabaseFile((dir / name).string(), name);
    EXPECT_TRUE(f) << f.error().Verbose();
    return *f;
  }
};

fsevent::EventPtr CloudRetry(std::uint64_t num, std::string path, std::string moveFrom = "") {
  auto e = std::make_shared<fsevent::Event>();
  e->ID = {1, num};
  e->EventType = fsevent::EventType::RetryEvent;
  e->EventSource = fsevent::EventSource::Cloud;
  e->FileID = "file" + std::to_string(num);
  e->Path = std::move(path);
  e->MoveFromPath = std::move(moveFrom);
  // An hour in the past makes the event due at once, so the test need not wait for a retry time.
  e->NextRetryTime = runtime::Time::Now(*runtime::SystemClock()).Add(-std::chrono::hours(1));
  return e;
}

// The cloud retry store names local places too: rows whose path (or
// move-from path) is empty, relative, holds NUL or climbs out with ".." are
// dropped with a log record and a rescan, the sound ones are handed out.
TEST(EventQueueSetTest, CloudRetryStoreDropsUnsoundPaths) {
  Stores stores("evqset_rretry_");
  const auto repos = composition::NewRepoFactory();
  {
    // Written as an older run left them.
    auto plain = repos->NewRetryEventRepo(stores.dbs.RemoteRetryDB, log::Logger());
    ASSERT_TRUE(plain) << plain.error().Verbose();
    // Rows 1 and 7 are sound. Row 4 gives its length, 7, so that the text does not end at the NUL;
    // row 6 has a sound path and fails by its move-from path alone.
    std::vector<fsevent::EventPtr> rows = {
        CloudRetry(1, "/r/a"),
        CloudRetry(2, ""),
        CloudRetry(3, "r/relative"),
        CloudRetry(4, std::string("/r/n\0ul", 7)),
        CloudRetry(5, "/r/../../etc/passwd"),
        CloudRetry(6, "/r/b", "/r/x/../../../etc"),
        CloudRetry(7, "/r/c/d", "/r/old"),
    };
    ASSERT_FALSE((*plain)->SaveEventList(runtime::Context(), rows));
  }

  auto sink = std::make_shared<testutil::CaptureSink>();
  log::CoreOptions o;
  o.sink = sink;
  // Atomic because the callback runs on a queue's pump while the test thread reads the count.
  std::atomic<int> rescans{0};
  auto set = NewEventQueueSet(runtime::Context(), 1000, 1000, *repos, stores.dbs, log::Logger(o), [&] { ++rescans; });
  ASSERT_TRUE(set) << set.error().Verbose();
  auto& q = *(*set)->remoteRetryQueue;

  std::vector<std::uint64_t> got;
  // Exactly two receives, one for each sound row; a third would block.
  for (int i = 0; i < 2; ++i) {
    auto e = q.GetPopChan().ReceiveUncancellable();
    ASSERT_TRUE(e);
    got.push_back((*e)->ID.Num);
  }
  // Sorted because the order of delivery is not part of what is tested.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::uint64_t>{1, 7}));
  EXPECT_TRUE(testutil::WaitUntil([&] { return q.Length() == 0; }));
  EXPECT_TRUE(testutil::WaitUntil([&] { return rescans.load() >= 1; }));
  const auto messages = sink->Messages();
  // Seven rows saved less two delivered leaves five, with one record for each.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "DamagedEventDropped"), 5);
  (*set)->Close();
  set->reset();

  // Nothing of them is left for the next start.
  auto again = repos->NewRetryEventRepo(stores.dbs.RemoteRetryDB, log::Logger());
  ASSERT_TRUE(again);
  // Zero also covers rows 1 and 7: once handed out, they are gone from the store too.
  EXPECT_EQ((*again)->GetEvtCount(runtime::Context()), 0);
}

}  // namespace
}  // namespace sylvane::components
