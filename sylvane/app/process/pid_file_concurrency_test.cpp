#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "sylvane/app/process/pid_file.h"
#include "sylvane/common/testing/temp_dir.h"

namespace sylvane::app::process {
namespace {

// Ids from 1000 are live processes of "engine", the executable of this one.
ProcessFacts EngineFacts() {
  ProcessFacts f;
  f.exists = [](pid_t pid) -> clienterror::Result<bool> { return pid >= 1000; };
  f.start_time_ms = [](pid_t) -> clienterror::Result<std::int64_t> { return 0; };
  f.exe_path = [](pid_t) -> clienterror::Result<std::string> { return std::string("engine"); };
  f.self_exe_path = []() -> clienterror::Result<std::string> { return std::string("engine"); };
  return f;
}

class PidFileRace : public testutil::TempDirTest {
 protected:
  PidFileRace() : TempDirTest("sylvane_pid_race", true) {}
};

// Each start holds the lock from its check to its write, so however the
// threads interleave only one sees the file free.
TEST_F(PidFileRace, ConcurrentStartsLetExactlyOneWin) {
  const std::string path = (dir_ / "sylvane.pid").string();
  for (int round = 0; round < 20; ++round) {
    std::filesystem::remove(path);
    std::atomic<int> wins{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        if (NewPIDFile(path, 1000 + i, EngineFacts())) ++wins;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1) << "round " << round;
  }
}

// A stop that removes a stale file while starts run never lets two of them
// through: a start that locked the removed file notices and tries again.
TEST_F(PidFileRace, RemovalDuringStartsStillLetsOneWin) {
  const std::string path = (dir_ / "sylvane.pid").string();
  for (int round = 0; round < 20; ++round) {
    {
      std::ofstream(path) << "5";  // a gone process: stale
    }
    std::atomic<int> wins{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        if (NewPIDFile(path, 1000 + i, EngineFacts())) ++wins;
      });
    }
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      (void)OpenPIDFile(path, EngineFacts());
    });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1) << "round " << round;
  }
}

}  // namespace
}  // namespace sylvane::app::process
