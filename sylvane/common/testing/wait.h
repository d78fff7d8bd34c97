#pragma once

// Test helpers: wait for a condition that another thread makes true (never a
// fixed sleep), and count the threads of this process.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sylvane::testutil {

// Polls `cond` until it holds; false after `guard` of real time.
inline bool WaitUntil(const std::function<bool()>& cond,
                      std::chrono::milliseconds guard = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + guard;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// A sanitizer starts a helper thread of its own with the first thread; one
// throwaway thread first keeps that out of a count or a set of ids taken
// before a test and compared after it.
inline void StartSanitizerHelperThread() {
  static const bool started = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)started;
}

// Entries of /proc/self/task. A joined thread can stay listed for a moment
// under load: compare counts through WaitUntil.
inline std::size_t CountThreads() {
  StartSanitizerHelperThread();
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Kernel ids of this process's threads.
inline std::set<long> ThreadIds() {
  StartSanitizerHelperThread();
  std::set<long> ids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(std::stol(e.path().filename().string()));
  return ids;
}

// Threads running now that were not in `before`. Unlike two counts, this is
// not thrown off by a thread of an earlier test (a detached handler, say)
// that ends in between: only threads started since are looked at.
inline std::size_t ThreadsStartedSince(const std::set<long>& before) {
  std::size_t n = 0;
  for (long id : ThreadIds()) n += before.count(id) == 0 ? 1 : 0;
  return n;
}

// The thread `tid` of this process is blocked in an interruptible wait (a
// futex, a condition variable) as the kernel reports it; false once it has
// ended. Lets a test go on once a worker waits, instead of sleeping.
inline bool ThreadAsleep(long tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // "tid (name) S ...": the name may hold spaces and parentheses.
  const auto end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

// Ids of this process's threads whose kernel name (15 bytes at most) is `name`.
inline std::vector<long> ThreadsNamed(std::string_view name) {
  std::vector<long> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) out.push_back(std::stol(e.path().filename().string()));
  }
  return out;
}

}  // namespace sylvane::testutil
