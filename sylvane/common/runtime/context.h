#pragma once

// Cancellation, deadlines and request-scoped values for the engine's
// workers. A Context is a cheap, copyable, thread-safe handle; derived
// contexts form a tree in which cancelling a node cancels its whole subtree.
//
//   auto [ctx, cancel] = WithTimeout(parent, std::chrono::seconds(30));
//   ... ch.Receive(ctx) ... ; cancel();

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sylvane/common/runtime/clock.h"

namespace sylvane::runtime {

class WaitSource;

enum class ContextError {
  kNone = 0,
  kCanceled,
  kDeadlineExceeded,
};

// "context canceled", "context deadline exceeded", "" for kNone.
std::string_view ContextErrorText(ContextError e);

// A value key that only its owner can name: compared by identity, so two
// keys with the same name never collide. Define one per use as a static (or
// an inline variable of the header that shares it).
class ContextKey {
 public:
  explicit ContextKey(std::string name) : name_(std::move(name)) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

namespace detail {
class CancelState;
struct ContextNode;
}  // namespace detail

// The "done" side of a context: latched once the context is cancelled or
// its deadline passes.
class DoneSignal {
 public:
  bool IsDone() const;
  // Blocks until done. Blocks forever on a context that can never end.
  void Wait() const;
  // The wake-up source that blocking waits (channels, WaitGroup, Select)
  // attach to; null when the context can never end.
  WaitSource* Source() const;

 private:
  friend class Context;
  explicit DoneSignal(std::shared_ptr<detail::CancelState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::CancelState> s_;
};

class Context {
 public:
  // The background context on the system clock: never done, no values.
  Context();
  static Context Background();
  // A background context whose deadlines and timers follow `clock`.
  static Context Background(std::shared_ptr<Clock> clock);

  ContextError Err() const;
  bool IsDone() const { return Err() != ContextError::kNone; }
  DoneSignal Done() const;
  // The earliest deadline on the path to the root, if any.
  std::optional<SysTime> Deadline() const;

  Clock& GetClock() const;
  const std::shared_ptr<Clock>& ClockPtr() const;

  // The nearest value under the key, or null.
  const std::any* Value(const ContextKey& key) const;

  // The nearest value under the key if it holds a T, else null. A value of
  // another type under the key shadows outer ones (as a plain lookup would).
  template <class T>
  const T* ValueAs(const ContextKey& key) const {
    const std::any* a = Value(key);
    return a == nullptr ? nullptr : std::any_cast<T>(a);
  }

 private:
  friend struct ContextAccess;
  explicit Context(std::shared_ptr<const detail::ContextNode> n) : node_(std::move(n)) {}
  std::shared_ptr<const detail::ContextNode> node_;
};

// Cancels the context it came with (and its subtree). Idempotent, callable
// from any thread; always call it once the context is no longer needed so
// the parent can forget the child and a pending deadline timer is dropped.
using CancelFunc = std::function<void()>;

struct CancelableContext {
  Context ctx;
  CancelFunc cancel;
};

CancelableContext WithCancel(const Context& parent);
// Done at `deadline` on the context's clock, or earlier with the parent. A
// parent deadline that is sooner stays the effective one.
CancelableContext WithDeadline(const Context& parent, SysTime deadline);
CancelableContext WithTimeout(const Context& parent, Duration timeout);

// Values live under key objects only: a key is named by whoever can see the
// object, so unrelated packages never collide.
Context WithValue(const Context& parent, const ContextKey& key, std::any value);

}  // namespace sylvane::runtime
