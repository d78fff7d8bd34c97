#include "sylvane/domain/watcher/local/stat_id_generator.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sylvane::watcher {
namespace {

// A file grows all the time; threads stat it. Sorted by id, the sizes they
// saw never shrink: each id was drawn in the same step as its stat.
TEST(StatIdGeneratorConcurrency, IdsFollowStatOrder) {
  char path[] = "/tmp/statgen_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  StatIDGeneratorImpl gen(std::make_shared<idgenerator::IDGeneratorImpl>("t", 3));
  std::atomic<bool> stop{false};
  std::thread grower([&] {
    for (off_t n = 1; !stop.load(); ++n) ASSERT_EQ(::ftruncate(fd, n), 0);
  });
  std::mutex mu;
  std::vector<std::pair<idgenerator::SequenceID, std::int64_t>> seen;
  std::vector<std::thread> statters;
  for (int t = 0; t < 4; ++t) {
    statters.emplace_back([&] {
      std::vector<std::pair<idgenerator::SequenceID, std::int64_t>> mine;
      for (int i = 0; i < 2000; ++i) {
        auto r = gen.StatAndGenSeqID(path);
        ASSERT_FALSE(r.err);
        mine.emplace_back(r.id, r.info->Size);
      }
      std::lock_guard l(mu);
      seen.insert(seen.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : statters) t.join();
  stop = true;
  grower.join();
  ::close(fd);
  std::remove(path);
  std::sort(seen.begin(), seen.end());
  for (std::size_t i = 1; i < seen.size(); ++i) {
    ASSERT_LE(seen[i - 1].second, seen[i].second) << "id " << seen[i].first.String();
    ASSERT_NE(seen[i - 1].first, seen[i].first);
  }
  // A failed stat still draws an id.
  auto missing = gen.StatAndGenSeqID("/tmp/statgen-missing-path");
  EXPECT_TRUE(missing.err);
  EXPECT_FALSE(missing.info);
  EXPECT_TRUE(missing.id.LargerThan(seen.back().first));
}

// Scan batches share the lock with each other, single stats do not: sorted
// by id, every single stat's size is at least every earlier size and at
// most every later one, whichever kind of stat saw them.
TEST(StatIdGeneratorConcurrency, BatchesStayOrderedAgainstSingleStats) {
  char path[] = "/tmp/statgen_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string full = path;
  const std::string name = full.substr(full.rfind('/') + 1);
  const int dirFd = ::open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  StatIDGeneratorImpl gen(std::make_shared<idgenerator::IDGeneratorImpl>("t", 3));
  std::atomic<bool> stop{false};
  std::thread grower([&] {
    for (off_t n = 1; !stop.load(); ++n) ASSERT_EQ(::ftruncate(fd, n), 0);
  });
  struct Seen {
    idgenerator::SequenceID id;
    std::int64_t size = 0;
    bool single = false;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  std::vector<std::thread> statters;
  for (int t = 0; t < 4; ++t) {
    statters.emplace_back([&, t] {
      std::vector<Seen> mine;
      const std::vector<std::string> names(16, name), paths(16, full);
      for (int i = 0; i < 200; ++i) {
        if (t % 2 == 0) {
          for (auto& r : gen.StatAllAtAndGenSeqIDs(dirFd, names, paths)) {
            ASSERT_FALSE(r.err);
            mine.push_back({r.id, r.info->Size, false});
          }
        } else {
          auto r = gen.StatAndGenSeqID(full);
          ASSERT_FALSE(r.err);
          mine.push_back({r.id, r.info->Size, true});
        }
      }
      std::lock_guard l(mu);
      seen.insert(seen.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : statters) t.join();
  stop = true;
  grower.join();
  ::close(dirFd);
  ::close(fd);
  std::remove(path);
  std::sort(seen.begin(), seen.end(), [](const Seen& a, const Seen& b) { return a.id < b.id; });
  const std::size_t n = seen.size();
  ASSERT_EQ(n, 2u * 200u * 16u + 2u * 200u);
  std::vector<std::int64_t> maxBefore(n + 1, 0), minAfter(n + 1, std::numeric_limits<std::int64_t>::max());
  for (std::size_t i = 0; i < n; ++i) maxBefore[i + 1] = std::max(maxBefore[i], seen[i].size);
  for (std::size_t i = n; i-- > 0;) minAfter[i] = std::min(minAfter[i + 1], seen[i].size);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) {
      ASSERT_NE(seen[i - 1].id, seen[i].id);
    }
    if (!seen[i].single) continue;
    ASSERT_LE(maxBefore[i], seen[i].size) << "id " << seen[i].id.String();
    ASSERT_GE(minAfter[i + 1], seen[i].size) << "id " << seen[i].id.String();
  }
}

// Two scan batches may hold the lock at once; a waiting single stat holds
// new batches back, so a busy scan never starves the watcher.
TEST(StatIdGeneratorConcurrency, WaitingWriterHoldsNewReadersBack) {
  WriterFirstLock lock;
  lock.lock_shared();
  ASSERT_TRUE(lock.try_lock_shared()) << "a second reader must get in beside the first";
  lock.unlock_shared();

  std::atomic<bool> written{false};
  std::thread writer([&] {
    std::lock_guard l(lock);
    written = true;
  });
  // Wait (with a generous hang guard) until the writer queues: from then on
  // a new reader is refused although only readers hold the lock.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < guard) {
    if (lock.try_lock_shared()) {
      lock.unlock_shared();
      std::this_thread::yield();
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(written.load());
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(written.load());
  ASSERT_TRUE(lock.try_lock_shared());
  lock.unlock_shared();
}

}  // namespace
}  // namespace sylvane::watcher
