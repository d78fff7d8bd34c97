#include "sylvane/domain/fseventqueue/retry_buffer.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "sylvane/common/log/field.h"

namespace sylvane::fseventqueue {
namespace {

constexpr runtime::Duration kRetryFirstWait = std::chrono::seconds(1);
constexpr runtime::Duration kRetryWaitDoublingBelow = std::chrono::seconds(60);

// std heap functions build a max-heap; "later" puts the earliest on top.
bool RetryHeapLater(const fsevent::EventPtr& a, const fsevent::EventPtr& b) {
  return a->GetNextRetryTime() > b->GetNextRetryTime();
}

}  // namespace

std::size_t SafeEventHeap::Len() const {
  std::shared_lock l(heapLock_);
  return heap_.size();
}

fsevent::EventPtr SafeEventHeap::Peek() const {
  std::shared_lock l(heapLock_);
  return heap_.empty() ? nullptr : heap_.front();
}

void SafeEventHeap::Push(fsevent::EventPtr evt) {
  std::unique_lock l(heapLock_);
  heap_.push_back(std::move(evt));
  std::push_heap(heap_.begin(), heap_.end(), RetryHeapLater);
}

fsevent::EventPtr SafeEventHeap::Pop() {
  std::unique_lock l(heapLock_);
  if (heap_.empty()) return nullptr;
  std::pop_heap(heap_.begin(), heap_.end(), RetryHeapLater);
  auto top = std::move(heap_.back());
  heap_.pop_back();
  return top;
}

bool SafeEventHeap::Remove(const fsevent::EventPtr& evt) {
  std::unique_lock l(heapLock_);
  auto it = std::find(heap_.begin(), heap_.end(), evt);
  if (it == heap_.end()) return false;
  heap_.erase(it);
  std::make_heap(heap_.begin(), heap_.end(), RetryHeapLater);
  return true;
}

std::vector<fsevent::EventPtr> SafeEventHeap::TakeAll() {
  std::unique_lock l(heapLock_);
  std::vector<fsevent::EventPtr> out;
  out.swap(heap_);
  return out;
}

RetryEvenBuffer::RetryEvenBuffer(const runtime::Context& ctx, std::shared_ptr<EventRepo> eventRepo, log::Logger logger)
    : ctx_(ctx), eventRepo_(std::move(eventRepo)), logger_(std::move(logger)), wait_(kRetryFirstWait) {
  if (eventRepo_) length_.fetch_add(eventRepo_->GetEvtCount(ctx_));
}

bool RetryEvenBuffer::due(const fsevent::Event& evt) const {
  return evt.GetNextRetryTime() <= runtime::Time::FromSys(ctx_.GetClock().Now());
}

runtime::SteadyTime RetryEvenBuffer::dueAt(const fsevent::Event& evt) const {
  // In whole seconds first: a time centuries away does not fit in 64-bit
  // nanoseconds. Such a wait is capped; the event is checked again then.
  constexpr std::int64_t kLongestWaitSeconds = 10LL * 365 * 24 * 3600;
  const runtime::Clock& clock = ctx_.GetClock();
  const runtime::Time now = runtime::Time::FromSys(clock.Now());
  const runtime::Time& next = evt.GetNextRetryTime();
  const std::int64_t seconds = next.Unix() - now.Unix();
  runtime::Duration left;
  if (seconds >= kLongestWaitSeconds) {
    left = std::chrono::seconds(kLongestWaitSeconds);
  } else if (seconds < 0) {
    left = runtime::Duration::zero();
  } else {
    left = std::chrono::seconds(seconds) + std::chrono::nanoseconds(next.Nanosecond() - now.Nanosecond());
  }
  return clock.SteadyNow() + std::max(left, runtime::Duration::zero());
}

// One query of the store, when one is due: a batch of due events goes into
// the heap; nothing (or a failure) sets the next query a growing wait later.
void RetryEvenBuffer::tryLoadFromRepo() {
  if (stored() <= 0) {
    nextQuery_.reset();
    wait_ = kRetryFirstWait;
    return;
  }
  const runtime::SteadyTime now = ctx_.GetClock().SteadyNow();
  if (nextQuery_ && now < *nextQuery_) return;
  std::vector<fsevent::EventPtr> batch;
  if (auto got = eventRepo_->PopEvent(ctx_, kBatchSize); got) {
    batch = std::move(*got);
    // The store may have dropped damaged rows while reading: its own count
    // says what it still holds.
    length_.store(eventRepo_->GetEvtCount(ctx_) + static_cast<std::int64_t>(eventHeap_.Len() + batch.size()));
  } else {
    logger_.Warnf("PopEventFailed", log::Error(got.error()));
  }
  if (batch.empty()) {
    nextQuery_ = now + wait_;
    if (wait_ < kRetryWaitDoublingBelow) wait_ *= 2;
    return;
  }
  for (auto& evt : batch) {
    if (evt) eventHeap_.Push(std::move(evt));
  }
  nextQuery_.reset();
  wait_ = kRetryFirstWait;
}

clienterror::Result<fsevent::EventPtr> RetryEvenBuffer::Peek() {
  if (holdUntil_) {
    if (ctx_.GetClock().SteadyNow() < *holdUntil_) return nullptr;
    holdUntil_.reset();
  }
  fsevent::EventPtr top = eventHeap_.Peek();
  if (eventRepo_ && !ended_ && (!top || !due(*top))) {
    tryLoadFromRepo();
    top = eventHeap_.Peek();
  }
  if (!top) return nullptr;
  // A stored queue hands out only due events (the heap holds those, and
  // any whose store write failed); an in-memory one offers the earliest.
  if (eventRepo_ && !due(*top)) return nullptr;
  return top;
}

void RetryEvenBuffer::Pop(const fsevent::EventPtr& taken) {
  if (!eventHeap_.Remove(taken)) return;
  length_.fetch_sub(1);
  // In memory the earliest is offered before it is due; what follows waits
  // until then.
  if (!eventRepo_ && !due(*taken)) holdUntil_ = dueAt(*taken);
}

clienterror::Error RetryEvenBuffer::Push(fsevent::EventPtr evt) {
  if (eventRepo_) {
    auto err = eventRepo_->SaveEventList(ctx_, {evt});
    if (!err) {
      length_.fetch_add(1);
      return {};
    }
    // Kept in memory rather than lost; handed out once due.
    eventHeap_.Push(std::move(evt));
    length_.fetch_add(1);
    return err;
  }
  eventHeap_.Push(std::move(evt));
  length_.fetch_add(1);
  return {};
}

std::optional<runtime::SteadyTime> RetryEvenBuffer::NextAttempt() const {
  std::optional<runtime::SteadyTime> at;
  auto consider = [&at](runtime::SteadyTime t) {
    if (!at || t < *at) at = t;
  };
  if (holdUntil_ && eventHeap_.Len() > 0) consider(*holdUntil_);
  if (eventRepo_ && !ended_) {
    if (nextQuery_ && stored() > 0) consider(*nextQuery_);
    if (auto top = eventHeap_.Peek(); top && !due(*top)) consider(dueAt(*top));
  }
  return at;
}

void RetryEvenBuffer::Abandon() {
  if (!eventRepo_) return;
  auto left = eventHeap_.TakeAll();
  if (left.empty()) return;
  if (auto err = eventRepo_->SaveEventList(ctx_, left); err) {
    logger_.Warnf("SaveEventFailed", log::Error(err));
  }
}

}  // namespace sylvane::fseventqueue
