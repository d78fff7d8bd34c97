#include "sylvane/app/process/observers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace sylvane::app::process {
namespace {

double Find(const std::vector<Observation>& obs, const std::string& name) {
  for (const auto& o : obs) {
    if (o.name == name) return o.value;
  }
  return -1;
}

TEST(ObserversTest, RssAndThreadsMatchWhatPsShows) {
  // Idle threads of our own, so the count is more than the process's few;
  // one thread may start or end between the two readings (a sanitizer's
  // or a timer's), so the count may differ by one.
  std::vector<std::thread> idle;
  std::atomic<bool> stop{false};
  for (int i = 0; i < 4; ++i)
    idle.emplace_back([&] {
      while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  const auto obs = ObserveHostAndProcess();
  const std::string cmd = "ps -o rss=,nlwp= -p " + std::to_string(::getpid());
  FILE* ps = ::popen(cmd.c_str(), "r");
  ASSERT_NE(ps, nullptr);
  double rss_kb = 0, threads = 0;
  ASSERT_EQ(std::fscanf(ps, "%lf %lf", &rss_kb, &threads), 2);
  ::pclose(ps);
  stop = true;
  for (auto& t : idle) t.join();

  const double rss = Find(obs, "process.memory.usage");
  EXPECT_NEAR(rss, rss_kb * 1024, rss_kb * 1024 * 0.10);
  EXPECT_NEAR(Find(obs, "process.thread.count"), threads, std::max(1.0, threads * 0.10));
  EXPECT_GT(Find(obs, "process.open_file_descriptor.count"), 2);
  EXPECT_GE(Find(obs, "process.cpu.time"), 0);
  std::map<std::string, int> names;
  for (const auto& o : obs) ++names[o.name];
  EXPECT_EQ(names["system.cpu.time"], 4);
  EXPECT_EQ(names["system.memory.usage"], 2);
  EXPECT_EQ(names["system.filesystem.usage"], 2);
}

}  // namespace
}  // namespace sylvane::app::process
