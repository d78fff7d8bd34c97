/*
 * Lends a fixed set of buffers to callers, at once or after a wait, and takes them back for reuse.
 * A buffer moves between available_ and in_use_ under mu_. Requests that cannot be met are queued,
 * and each return tries to serve that queue.
 */
#include "sylvane/common/datatransfer/singlefiletransfer/memorypool/memory_pool.h"

#include <algorithm>
#include <condition_variable>
#include <tuple>

namespace sylvane::datatransfer::memorypool {

void MemBuffer::Reset() {
  length_ = 0;
  last_read_ = 0;
}

// Appends after the bytes already held until the buffer is full or the reader reports an error,
// end of input included; total counts this call's bytes only.
model::IoResult MemBuffer::ReadFrom(model::Reader& r) {
  last_read_ = 0;
  std::size_t total = 0;
  while (length_ < buf_.size()) {
    const model::IoResult got = r.Read(std::span(buf_).subspan(length_));
    // Checked before length_ grows, so it never passes the capacity: with 4 of 10 bytes used, a
    // count of 7 is refused.
    if (got.n > buf_.size() - length_) {
      return {total, clienterror::New(errNegativeRead, "reader returned an impossible count")};
    }
    length_ += got.n;
    total += got.n;
    if (got.err) return {total, got.err};
  }
  return {total, {}};
}

struct MemoryPool::Waiter {
  int priority = 0;
  int apply_count = 0;
  runtime::SteadyTime start_time{};
  std::uint64_t seq = 0;  // breaks ties of equal start times in arrival order
  bool served = false;
  std::vector<MemBufferPtr> bufs;
  std::condition_variable cv;

  // Strict weak order: priority, then smaller requests, then earlier waits.
  bool Before(const Waiter& o) const {
    return std::tie(priority, apply_count, start_time, seq) < std::tie(o.priority, o.apply_count, o.start_time, o.seq);
  }
};

MemoryPool::MemoryPool(std::size_t buffer_size, int resident, int max_temp, std::shared_ptr<runtime::Clock> clock)
    : buffer_size_(buffer_size), resident_(resident), max_temp_(max_temp), clock_(std::move(clock)) {
  for (int i = 0; i < resident_; ++i) available_.push_back(std::make_shared<MemBuffer>(i, buffer_size_));
}

MemoryPool::~MemoryPool() = default;

// Needs mu_ held. May give fewer than n; callers that need all of them check the stock first.
std::vector<MemBufferPtr> MemoryPool::TakeLocked(int n) {
  std::vector<MemBufferPtr> out;
  const runtime::SysTime now = clock_->Now();
  while (n-- > 0 && !available_.empty()) {
    MemBufferPtr b = std::move(available_.front());
    available_.pop_front();
    b->applied_at_ = now;
    in_use_[b->id_] = b;
    out.push_back(std::move(b));
  }
  return out;
}

// Never waits: the answer may be short or empty.
std::vector<MemBufferPtr> MemoryPool::ApplyBuffer(int n) {
  std::lock_guard lock(mu_);
  return TakeLocked(n);
}

std::vector<MemBufferPtr> MemoryPool::WaiteBuffer(int n, int priority) {
  std::unique_lock lock(mu_);
  // More than resident_ buffers can never be free together, so such a request would wait forever.
  if (n <= 0 || n > resident_) return {};
  if (waiters_.empty() && static_cast<int>(available_.size()) >= n) return TakeLocked(n);
  Waiter w;
  w.priority = priority;
  w.apply_count = n;
  w.start_time = clock_->SteadyNow();
  w.seq = next_seq_++;
  // The queue points at this stack object; ServeLocked takes it out before setting served, so no
  // pointer outlives the call.
  waiters_.push_back(&w);
  ServeLocked();
  w.cv.wait(lock, [&] { return w.served; });
  return std::move(w.bufs);
}

void MemoryPool::ServeLocked() {
  std::sort(waiters_.begin(), waiters_.end(), [](const Waiter* a, const Waiter* b) { return a->Before(*b); });
  std::vector<Waiter*> kept;
  for (Waiter* w : waiters_) {
    // A request that does not fit holds up no one behind it: with 2 free, one for 3 stays queued
    // and a later one for 2 is served.
    if (w->apply_count > static_cast<int>(available_.size())) {
      kept.push_back(w);
      continue;
    }
    w->bufs = TakeLocked(w->apply_count);
    w->served = true;
    // Notified under the lock, since the waiter and its condition variable are gone once the woken
    // thread returns.
    w->cv.notify_one();
  }
  waiters_ = std::move(kept);
}

clienterror::Error MemoryPool::ReturnBuffer(const std::vector<MemBufferPtr>& bufs) {
  std::lock_guard lock(mu_);
  const runtime::SysTime now = clock_->Now();
  for (const MemBufferPtr& b : bufs) {
    if (!b || in_use_.erase(b->id_) == 0) continue;  // not ours, or returned twice
    b->Reset();
    b->freed_at_ = now;
    available_.push_back(b);
  }
  // Runs after all buffers are back, so one return can satisfy a request for several.
  ServeLocked();
  return {};
}

std::size_t MemoryPool::WaiterCount() {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

clienterror::Error MemoryPool::Release() {
  std::lock_guard lock(mu_);
  return {};
}

}  // namespace sylvane::datatransfer::memorypool
