#pragma once

// A closeable FIFO channel shared by handle (copies refer to the same
// channel). Bounded, unbounded, or capacity 0 where a send (Try or blocking)
// succeeds only once a receiver has taken the item. Every blocking call is
// ended by a Context, or says in its name that nothing can end it. After
// Close, receivers drain what is left and then see kClosed; senders see
// kClosed at once. Thread-safe: any thread may use any handle.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "sylvane/common/runtime/context.h"
#include "sylvane/common/runtime/wait.h"

namespace sylvane::runtime {

class Select;

enum class ChanError {
  kClosed,    // closed (and, for receives, drained)
  kCanceled,  // the context ended first
  kEmpty,     // TryReceive: nothing ready
  kFull,      // TrySend: no room (or no receiver waiting, capacity 0)
};

inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : s_(std::make_shared<State>(capacity)) {}

  // Blocks until the item is queued (for capacity 0: taken by a receiver).
  // On failure the item is dropped.
  std::expected<void, ChanError> Send(const Context& ctx, T v);
  // Send with no way to end the wait but a receiver or Close.
  std::expected<void, ChanError> SendUncancellable(T v) { return Send(Context::Background(), std::move(v)); }
  // Never waits for room. For capacity 0 it offers the item to the receivers
  // blocked at that moment and succeeds only if one of them took it (it waits
  // for their answer, not for new receivers); kFull otherwise.
  std::expected<void, ChanError> TrySend(T v);

  // Blocks until an item is ready, the channel is closed and drained, or the
  // context ends. A ready item wins over a context that has ended.
  std::expected<T, ChanError> Receive(const Context& ctx);
  // Receive with no way to end the wait but an item or Close.
  std::expected<T, ChanError> ReceiveUncancellable() { return Receive(Context::Background()); }
  std::expected<T, ChanError> TryReceive();

  // True for the one call that closed the channel.
  bool Close();
  bool IsClosed() const {
    std::lock_guard l(s_->mu);
    return s_->closed;
  }
  std::size_t Size() const {
    std::lock_guard l(s_->mu);
    return s_->q.size();
  }

  friend bool operator==(const Channel& a, const Channel& b) { return a.s_ == b.s_; }

  // The channel's wake-up source, for code that waits on several sources at
  // once with a Waiter and then tries each (Select, the event queues' pumps).
  // It wakes on every change; the waiter re-checks with TrySend/TryReceive.
  WaitSource* Source() const { return s_.get(); }

 private:
  friend class Select;

  // For Select: the count of receivers blocked on the channel (lets a
  // capacity-0 TrySend meet a waiting receiver). A receiver that stops
  // waiting wakes the senders, so a TrySend whose item nobody is left to take
  // gives up.
  void AddWaitingReceiver(int delta) const {
    {
      std::lock_guard l(s_->mu);
      s_->receivers_waiting += delta;
    }
    if (delta < 0) s_->Notify();
  }

  struct Item {
    T value;
    std::uint64_t id;
  };
  struct State : WaitSource {
    explicit State(std::size_t c) : cap(c) {}
    void Notify() { NotifyWaiters(); }
    mutable std::mutex mu;
    std::deque<Item> q;
    const std::size_t cap;
    bool closed = false;
    std::uint64_t next_id = 1;
    std::ptrdiff_t receivers_waiting = 0;
  };

  // Capacity 0: an item stays queued until taken; FIFO order means it has
  // been taken exactly when the front is newer than it.
  static bool Taken(const State& s, std::uint64_t id) { return s.q.empty() || s.q.front().id > id; }
  // Items queued ahead of `id`, that one included.
  static std::ptrdiff_t QueuedUpTo(const State& s, std::uint64_t id) {
    std::ptrdiff_t n = 0;
    for (const auto& it : s.q) {
      ++n;
      if (it.id == id) break;
    }
    return n;
  }
  static void Withdraw(State& s, std::uint64_t id) {
    for (auto it = s.q.begin(); it != s.q.end(); ++it) {
      if (it->id == id) {
        s.q.erase(it);
        return;
      }
    }
  }

  std::shared_ptr<State> s_;
};

template <class T>
std::expected<void, ChanError> Channel<T>::Send(const Context& ctx, T v) {
  State& s = *s_;
  Waiter w;
  ScopedAttach on_chan(&s, &w);
  ScopedAttach on_ctx(ctx.Done().Source(), &w);
  std::uint64_t id = 0;
  for (;;) {
    {
      std::unique_lock l(s.mu);
      if (s.closed) return std::unexpected(ChanError::kClosed);
      if (s.cap == 0 || s.q.size() < s.cap) {
        id = s.next_id++;
        s.q.push_back(Item{std::move(v), id});
        break;
      }
    }
    if (ctx.IsDone()) return std::unexpected(ChanError::kCanceled);
    w.Wait();
  }
  s.Notify();
  if (s.cap != 0) return {};
  for (;;) {
    {
      std::unique_lock l(s.mu);
      if (Taken(s, id)) return {};
      if (s.closed) {
        Withdraw(s, id);
        return std::unexpected(ChanError::kClosed);
      }
      if (ctx.IsDone()) {
        Withdraw(s, id);
        return std::unexpected(ChanError::kCanceled);
      }
    }
    w.Wait();
  }
}

template <class T>
std::expected<void, ChanError> Channel<T>::TrySend(T v) {
  State& s = *s_;
  if (s.cap != 0) {
    {
      std::lock_guard l(s.mu);
      if (s.closed) return std::unexpected(ChanError::kClosed);
      if (s.q.size() >= s.cap) return std::unexpected(ChanError::kFull);
      s.q.push_back(Item{std::move(v), s.next_id++});
    }
    s.Notify();
    return {};
  }
  // Capacity 0: offer the item to the receivers blocked now. A Select counts
  // as one on every channel it watches but may take another case, so wait
  // until the item is taken or too few of them are left to reach it, and
  // then withdraw it.
  Waiter w;
  ScopedAttach on_chan(&s, &w);
  std::uint64_t id = 0;
  {
    std::lock_guard l(s.mu);
    if (s.closed) return std::unexpected(ChanError::kClosed);
    if (s.receivers_waiting <= static_cast<std::ptrdiff_t>(s.q.size())) return std::unexpected(ChanError::kFull);
    id = s.next_id++;
    s.q.push_back(Item{std::move(v), id});
  }
  s.Notify();
  for (;;) {
    {
      std::lock_guard l(s.mu);
      if (Taken(s, id)) return {};
      if (s.closed) {
        Withdraw(s, id);
        return std::unexpected(ChanError::kClosed);
      }
      if (s.receivers_waiting < QueuedUpTo(s, id)) {
        Withdraw(s, id);
        return std::unexpected(ChanError::kFull);
      }
    }
    w.Wait();
  }
}

template <class T>
std::expected<T, ChanError> Channel<T>::Receive(const Context& ctx) {
  State& s = *s_;
  Waiter w;
  ScopedAttach on_chan(&s, &w);
  ScopedAttach on_ctx(ctx.Done().Source(), &w);
  bool counted = false;
  for (;;) {
    {
      std::unique_lock l(s.mu);
      if (!s.q.empty()) {
        T v = std::move(s.q.front().value);
        s.q.pop_front();
        if (counted) --s.receivers_waiting;
        l.unlock();
        s.Notify();
        return v;
      }
      if (s.closed || ctx.IsDone()) {
        const ChanError e = s.closed ? ChanError::kClosed : ChanError::kCanceled;
        if (counted) {
          --s.receivers_waiting;
          l.unlock();
          s.Notify();  // a capacity-0 TrySend may be counting on this receiver
        }
        return std::unexpected(e);
      }
      if (!counted) {
        ++s.receivers_waiting;
        counted = true;
      }
    }
    w.Wait();
  }
}

template <class T>
std::expected<T, ChanError> Channel<T>::TryReceive() {
  State& s = *s_;
  std::unique_lock l(s.mu);
  if (s.q.empty()) return std::unexpected(s.closed ? ChanError::kClosed : ChanError::kEmpty);
  T v = std::move(s.q.front().value);
  s.q.pop_front();
  l.unlock();
  s.Notify();
  return v;
}

template <class T>
bool Channel<T>::Close() {
  {
    std::lock_guard l(s_->mu);
    if (s_->closed) return false;
    s_->closed = true;
  }
  s_->Notify();
  return true;
}

}  // namespace sylvane::runtime
