/*
 * Checks the observer against independent views of the same process: ps, /proc/self/task and
 * /proc/self/stat. Figures that move while the test runs are bracketed, with one reading before
 * the observer and one after, and the observed value has to lie between them. Find and FindWith
 * pick a value out of the snapshot and give -1 when it is absent, which no real figure can be
 * because the observer drops negatives.
 */
#include "sylvane/app/process/observers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sylvane::app::process {
namespace {

// Returns the first match only. For a name with several points, such as process.cpu.time, that is
// whichever state was added first.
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
  // The idle threads have to live through both counts and the observer's reading, so this is set
  // only after ps has answered.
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
  // The "=" after rss suppresses the header, leaving a bare number in kB for fscanf.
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
  // ps runs a moment after the observer, and resident memory may shift in between, hence the 10 %
  // margin.
  EXPECT_NEAR(rss, rss_kb * 1024, rss_kb * 1024 * 0.10);
  EXPECT_GT(Find(obs, "process.open_file_descriptor.count"), 2);
  EXPECT_GE(Find(obs, "process.cpu.time"), 0);
  std::map<std::string, int> names;
  for (const auto& o : obs) ++names[o.name];
  // One point per state: user, system, idle and wait. A state that went missing or came twice
  // would show here.
  EXPECT_EQ(names["system.cpu.time"], 4);
  EXPECT_EQ(names["system.memory.usage"], 2);
  EXPECT_EQ(names["system.filesystem.usage"], 2);
}

double FindWith(const std::vector<Observation>& obs, const std::string& name, const std::string& type) {
  for (const auto& o : obs) {
    // Looks at the first attribute only, which is enough for the runtime figures, as they carry
    // just "type".
    if (o.name == name && !o.attributes.empty() && o.attributes[0] == runtime::StringAttr("type", type)) {
      return o.value;
    }
  }
  return -1;
}

// The process's minor faults as /proc/self/stat counts them (field 10).
double MinorFaults() {
  FILE* f = std::fopen("/proc/self/stat", "r");
  if (f == nullptr) return -1;
  char text[4096] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  const std::string line(text, n);
  // Starts at field 3, behind the bracketed command name, as the observer does.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 10 && rest >> field; ++i) {
    if (i == 10) return std::stod(field);
  }
  return -1;
}

TEST(ObserversTest, RuntimeFiguresMatchWhatTheKernelShows) {
  // The process's age in whole seconds as ps counts it, read around the
  // observer: the reading falls between the two, however slow the machine.
  auto elapsed = [] {
    const std::string cmd = "ps -o etimes= -p " + std::to_string(::getpid());
    FILE* ps = ::popen(cmd.c_str(), "r");
    double seconds = -1;
    if (ps != nullptr) {
      if (std::fscanf(ps, "%lf", &seconds) != 1) seconds = -1;
      ::pclose(ps);
    }
    return seconds;
  };
  // The ps runs are the outer pair and the fault counts the inner one, so the faults that starting
  // ps causes here stay out of the narrow bracket around the observer.
  const double elapsed_before = elapsed();
  const double faults_before = MinorFaults();
  const auto obs = ObserveHostAndProcess();
  const double faults_after = MinorFaults();
  const double elapsed_after = elapsed();
  ASSERT_GE(elapsed_before, 0);
  ASSERT_GE(elapsed_after, 0);

  const double uptime = Find(obs, "process.uptime");
  EXPECT_GE(uptime, 0);
  // ps truncates to whole seconds.
  EXPECT_GE(uptime, elapsed_before);
  // At an age of 12.8 s ps says 12, so the upper bound is 12 + 1, not 12.
  EXPECT_LT(uptime, elapsed_after + 1);
  const double minor = FindWith(obs, "process.paging.faults", "minor");
  EXPECT_GE(minor, faults_before);
  EXPECT_LE(minor, faults_after);
  EXPECT_GE(FindWith(obs, "process.paging.faults", "major"), 0);
  EXPECT_GT(
      FindWith(obs, "process.context_switches", "voluntary") + FindWith(obs, "process.context_switches", "involuntary"),
      0);
  for (const auto& o : obs) {
    if (o.name == "process.uptime" || o.name == "process.paging.faults" || o.name == "process.context_switches") {
      EXPECT_EQ(o.scope, "runtime") << o.name;
    }
  }
}

}  // namespace
}  // namespace sylvane::app::process
