#include "sylvane/app/process/observers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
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
  // Threads of earlier tests may still be ending: the count is read from
  // /proc around the observer's reading, which must fall between the two.
  std::vector<std::thread> idle;
  std::atomic<bool> stop{false};
  for (int i = 0; i < 4; ++i)
    idle.emplace_back([&] {
      while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
  auto tasks = [] {
    double n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  const double before = tasks();
  const auto obs = ObserveHostAndProcess();
  const double after = tasks();
  const std::string cmd = "ps -o rss= -p " + std::to_string(::getpid());
  FILE* ps = ::popen(cmd.c_str(), "r");
  ASSERT_NE(ps, nullptr);
  double rss_kb = 0;
  ASSERT_EQ(std::fscanf(ps, "%lf", &rss_kb), 1);
  ::pclose(ps);
  stop = true;
  for (auto& t : idle) t.join();

  const double threads = Find(obs, "process.thread.count");
  EXPECT_GE(threads, std::min(before, after) - 1);
  EXPECT_LE(threads, std::max(before, after) + 1);
  EXPECT_GE(threads, 5);  // the four idle ones and this one
  const double rss = Find(obs, "process.memory.usage");
  EXPECT_NEAR(rss, rss_kb * 1024, rss_kb * 1024 * 0.10);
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
