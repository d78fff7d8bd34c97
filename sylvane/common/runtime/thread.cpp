/*
 * Runs named workers so that no exception leaves their top level, where it would end the process.
 * Both joinable and detached threads start in the same wrapper, which names the thread and then
 * calls the work under a catch-all guard. What the guard catches becomes a Failure and goes to one
 * process-wide handler, or to stderr when there is none or it throws.
 */
#include "sylvane/common/runtime/thread.h"

#include <pthread.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "sylvane/common/runtime/panic.h"

namespace sylvane::runtime {

namespace {

// A function-local static is built on first use, so a handler can be set even while other globals
// are still being initialised.
std::mutex& HandlerMu() {
  static std::mutex mu;
  return mu;
}

FailureHandler& Handler() {
  static FailureHandler h;
  return h;
}

void DefaultReport(const Failure& f) {
  std::fprintf(stderr, "worker %s failed: %s%s\n", f.thread_name.c_str(), f.is_panic ? "panic: " : "", f.text.c_str());
}

// The handler is copied under the lock and called outside it, so it may itself call
// SetFailureHandler without deadlock, and slow handlers do not block each other.
void Report(const Failure& f) {
  FailureHandler h;
  {
    std::lock_guard l(HandlerMu());
    h = Handler();
  }
  if (h) {
    try {
      h(f);
      return;
    } catch (...) {
      // A failing handler must not take the worker's thread down with it.
    }
  }
  DefaultReport(f);
}

thread_local std::string t_name;

}  // namespace

void SetFailureHandler(FailureHandler handler) {
  std::lock_guard l(HandlerMu());
  Handler() = std::move(handler);
}

bool RunGuarded(std::string_view name, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const Panic& p) {
    // Panic is caught ahead of the broader cases because only this branch passes on the frames.
    Report(Failure{std::string(name), p.text(), true, p.frames(), std::current_exception()});
  } catch (const std::exception& e) {
    Report(Failure{std::string(name), e.what(), false, {}, std::current_exception()});
  } catch (...) {
    Report(Failure{std::string(name), "unknown exception", false, {}, std::current_exception()});
  }
  return false;
}

void SetCurrentThreadName(std::string name) {
  // The kernel keeps at most 15 bytes; cut on a UTF-8 boundary.
  std::size_t n = std::min<std::size_t>(name.size(), 15);
  while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  // The cut comes first because pthread_setname_np refuses a longer name instead of shortening it.
  // If a two-byte character fills bytes 14 and 15, counted from 0, n steps back from 15 to 14 and
  // the character is left out whole.
  pthread_setname_np(pthread_self(), name.substr(0, n).c_str());
  t_name = std::move(name);
}

const std::string& CurrentThreadName() { return t_name; }

struct Thread::Impl {
  std::thread t;
};

namespace {
std::function<void()> Body(std::string name, std::function<void()> fn) {
  return [name = std::move(name), fn = std::move(fn)] {
    SetCurrentThreadName(name);
    RunGuarded(name, fn);
  };
}
}  // namespace

Thread::Thread() = default;

Thread::Thread(std::string name, std::function<void()> fn) : name_(name), impl_(std::make_unique<Impl>()) {
  impl_->t = std::thread(Body(std::move(name), std::move(fn)));
}

Thread::Thread(Thread&&) noexcept = default;

// Joins the current worker first, since destroying a std::thread that is still joinable ends the
// process.
Thread& Thread::operator=(Thread&& o) noexcept {
  if (this != &o) {
    Join();
    name_ = std::move(o.name_);
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Thread::~Thread() { Join(); }

void Thread::Join() {
  // impl_ is null in a default-made or moved-from Thread, and a second Join finds nothing
  // joinable, so both return at once.
  if (impl_ && impl_->t.joinable()) impl_->t.join();
}

bool Thread::Joinable() const { return impl_ && impl_->t.joinable(); }

void SpawnDetached(std::string name, std::function<void()> fn) {
  std::thread(Body(std::move(name), std::move(fn))).detach();
}

}  // namespace sylvane::runtime
