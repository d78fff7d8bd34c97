#include "sylvane/domain/watcher/local/stat_id_generator.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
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

}  // namespace
}  // namespace sylvane::watcher
