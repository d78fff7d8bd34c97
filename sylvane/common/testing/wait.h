#pragma once

// Test helpers: wait for a condition that another thread makes true (never a
// fixed sleep), and count the threads of this process.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <thread>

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

// Entries of /proc/self/task. A sanitizer starts a helper thread of its own
// with the first thread; one throwaway thread first keeps that out of the
// difference between two counts. A joined thread can stay listed for a
// moment under load: compare counts through WaitUntil.
inline std::size_t CountThreads() {
  static const bool helperStarted = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)helperStarted;
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace sylvane::testutil
