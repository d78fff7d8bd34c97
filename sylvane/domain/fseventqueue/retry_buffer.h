#pragma once

// The buffer of retry queues: a min-heap by next retry time in front of the
// retry store. Due events are read from the store in batches of at most 10;
// while the store holds events none of which is due it is polled again after
// 1, 2, 4 ... 64 s, without holding up pushes. Used only by its queue's pump
// (Length from any thread).

#include <atomic>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/fsevent/event.h"
#include "sylvane/domain/fseventqueue/buffer.h"
#include "sylvane/domain/fseventqueue/event_queue.h"

namespace sylvane::fseventqueue {

// Events ordered by next retry time, earliest first; equal times in no
// particular order.
class SafeEventHeap {
 public:
  std::size_t Len() const;
  fsevent::EventPtr Peek() const;
  void Push(fsevent::EventPtr evt);
  fsevent::EventPtr Pop();
  // Removes that very event; false when it is not held.
  bool Remove(const fsevent::EventPtr& evt);
  std::vector<fsevent::EventPtr> TakeAll();

 private:
  mutable std::shared_mutex heapLock_;
  std::vector<fsevent::EventPtr> heap_;
};

class RetryEvenBuffer final : public Buffer<fsevent::Event> {
 public:
  static constexpr int kBatchSize = 10;

  RetryEvenBuffer(const runtime::Context& ctx, std::shared_ptr<EventRepo> eventRepo, log::Logger logger);

  std::int64_t Length() const override { return length_.load(); }
  clienterror::Result<fsevent::EventPtr> Peek() override;
  void Pop(const fsevent::EventPtr& taken) override;
  clienterror::Error Push(fsevent::EventPtr evt) override;
  std::optional<runtime::SteadyTime> NextAttempt() const override;
  void InputEnded() override { ended_ = true; }
  void Abandon() override;

 private:
  bool due(const fsevent::Event& evt) const;
  runtime::SteadyTime dueAt(const fsevent::Event& evt) const;
  std::int64_t stored() const { return length_.load() - static_cast<std::int64_t>(eventHeap_.Len()); }
  void tryLoadFromRepo();

  runtime::Context ctx_;
  SafeEventHeap eventHeap_;
  std::shared_ptr<EventRepo> eventRepo_;
  std::atomic<std::int64_t> length_{0};
  log::Logger logger_;
  runtime::Duration wait_;
  std::optional<runtime::SteadyTime> nextQuery_;
  std::optional<runtime::SteadyTime> holdUntil_;
  bool ended_ = false;
};

}  // namespace sylvane::fseventqueue
