#pragma once

// Named worker threads whose top level catches and reports every failure,
// so one broken worker is logged instead of ending the process. The failure
// handler is process-wide and may be set from any thread; a Thread object
// belongs to the thread that made it (join or destroy it there).

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace sylvane::runtime {

struct Failure {
  std::string thread_name;    // full name of the worker
  std::string text;           // what() of the exception, or "unknown exception"
  bool is_panic = false;      // thrown as runtime::Panic
  std::vector<void*> frames;  // throw site of a Panic; empty otherwise
  std::exception_ptr error;   // the exception itself
};

using FailureHandler = std::function<void(const Failure&)>;

// Process-wide: the logging package installs its handler here at start-up.
// An empty handler restores the default, which writes one line to stderr.
void SetFailureHandler(FailureHandler handler);

// Runs fn and reports whatever it throws to the failure handler under
// `name`. True when fn returned normally.
bool RunGuarded(std::string_view name, const std::function<void()>& fn);

// Names the calling thread: the OS name gets the first 15 bytes (its
// limit), CurrentThreadName() keeps the whole text.
void SetCurrentThreadName(std::string name);
const std::string& CurrentThreadName();

// A joinable named thread; fn runs under RunGuarded. Joined on destruction.
class Thread {
 public:
  Thread();
  Thread(std::string name, std::function<void()> fn);
  Thread(Thread&&) noexcept;
  Thread& operator=(Thread&&) noexcept;
  ~Thread();

  void Join();
  bool Joinable() const;
  const std::string& Name() const { return name_; }

 private:
  struct Impl;
  std::string name_;
  std::unique_ptr<Impl> impl_;
};

// Starts a named detached worker (the fire-and-forget kind); fn runs under
// RunGuarded.
void SpawnDetached(std::string name, std::function<void()> fn);

}  // namespace sylvane::runtime
