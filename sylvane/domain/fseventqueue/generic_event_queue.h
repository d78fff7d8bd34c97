#pragma once

// The queue implementation shared by every element kind: a pump thread
// between a rendezvous input and a one-slot output. Included only by
// event_queue.cpp, which instantiates it.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "sylvane/common/log/field.h"
#include "sylvane/common/runtime/panic.h"
#include "sylvane/common/runtime/thread.h"
#include "sylvane/common/runtime/wait.h"
#include "sylvane/domain/fseventqueue/buffer.h"
#include "sylvane/domain/fseventqueue/event_queue.h"

namespace sylvane::fseventqueue {

// Wakes a pump from outside its channels: a timer firing, the owner leaving.
class PumpWakeSource final : public runtime::WaitSource {
 public:
  void Poke() { NotifyWaiters(); }
};

// Tells a producer that the pump has stored its event, so Push returns only
// once the event is counted (and, for a stored queue, written).
class PushAck {
 public:
  void Done() {
    {
      std::lock_guard l(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock l(mu_);
    cv_.wait(l, [this] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// Acknowledges on every way out, a failing buffer write included.
class PushAckGuard {
 public:
  explicit PushAckGuard(std::shared_ptr<PushAck> ack) : ack_(std::move(ack)) {}
  ~PushAckGuard() {
    if (ack_) ack_->Done();
  }
  PushAckGuard(const PushAckGuard&) = delete;
  PushAckGuard& operator=(const PushAckGuard&) = delete;

 private:
  std::shared_ptr<PushAck> ack_;
};

template <class T>
class GenericEventQueueImpl final : public GenericEventQueue<T> {
 public:
  using Ptr = std::shared_ptr<T>;

  GenericEventQueueImpl(const runtime::Context& ctx, std::int64_t cacheLimit, std::unique_ptr<Buffer<T>> buffer,
                        log::Logger logger, std::string threadName)
      : ctx_(ctx), cacheLimit_(cacheLimit), buffer_(std::move(buffer)), logger_(std::move(logger)) {
    thread_ = runtime::Thread(std::move(threadName), [this] { pump(); });
  }

  ~GenericEventQueueImpl() override {
    Close();
    abandon_.store(true);
    wake_->Poke();
    thread_.Join();
  }

  void Close() override {
    bool expected = false;
    if (closed_.compare_exchange_strong(expected, true)) input_.Close();
  }

  runtime::Channel<Ptr> GetPopChan() override { return output_; }
  std::int64_t Length() const override { return buffer_->Length(); }

  clienterror::Error Push(Ptr event) override {
    if (broken_.load()) return ErrEventQueueBroken;
    if (closed_.load()) return ErrQueueClosed;
    auto ack = std::make_shared<PushAck>();
    if (input_.SendUncancellable(PushItem{std::move(event), ack})) {
      ack->Wait();
      return {};
    }
    return broken_.load() ? clienterror::Error(ErrEventQueueBroken) : clienterror::Error(ErrQueueClosed);
  }

  void SetAbnormalStopCallback(AbnormalStopFunc fn) override {
    std::lock_guard l(cbMu_);
    abnormal_ = std::move(fn);
  }

 private:
  struct PushItem {
    Ptr evt;
    std::shared_ptr<PushAck> ack;
  };

  void pump();
  void fail(const clienterror::Error& err);

  runtime::Context ctx_;
  std::int64_t cacheLimit_;  // kept, never enforced: producers are never refused
  runtime::Channel<PushItem> input_{0};
  runtime::Channel<Ptr> output_{1};
  std::unique_ptr<Buffer<T>> buffer_;
  log::Logger logger_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> broken_{false};
  std::atomic<bool> abandon_{false};
  std::shared_ptr<PumpWakeSource> wake_ = std::make_shared<PumpWakeSource>();
  std::mutex cbMu_;
  AbnormalStopFunc abnormal_;
  // Last: the pump uses every member above.
  runtime::Thread thread_;
};

template <class T>
void GenericEventQueueImpl<T>::pump() {
  runtime::Waiter waiter;
  runtime::ScopedAttach onInput(input_.Source(), &waiter);
  runtime::ScopedAttach onOutput(output_.Source(), &waiter);
  runtime::ScopedAttach onCtx(ctx_.Done().Source(), &waiter);
  runtime::ScopedAttach onWake(wake_.get(), &waiter);
  const std::shared_ptr<runtime::Clock> clock = ctx_.ClockPtr();
  runtime::TimerId timer = 0;
  std::optional<runtime::SteadyTime> timerAt;
  auto cancelTimer = [&] {
    if (timer != 0) clock->Cancel(timer);
    timer = 0;
    timerAt.reset();
  };

  bool listening = true;
  Ptr offered;
  try {
    for (;;) {
      // Only the pump sends on the output, so an empty slot means taken.
      if (offered && output_.Size() == 0) {
        buffer_->Pop(offered);
        offered = nullptr;
      }
      while (listening) {
        auto in = input_.TryReceive();
        if (in) {
          PushAckGuard acked(in->ack);
          (void)buffer_->Push(std::move(in->evt));
          continue;
        }
        if (in.error() == runtime::ChanError::kClosed) {
          listening = false;
          buffer_->InputEnded();
        }
        break;
      }
      if (!offered && buffer_->Length() > 0) {
        auto next = buffer_->Peek();
        if (!next) {
          fail(next.error());
          break;
        }
        if (*next && output_.TrySend(*next)) offered = *next;
      }
      std::optional<runtime::SteadyTime> attempt;
      if (!offered) attempt = buffer_->NextAttempt();
      if (!listening && !offered && !attempt) break;
      // Closed with nobody left to take what is held: the engine is gone.
      if (!listening && (ctx_.IsDone() || abandon_.load())) {
        if (offered && !output_.TryReceive()) buffer_->Pop(offered);
        offered = nullptr;
        break;
      }
      if (attempt != timerAt) {
        cancelTimer();
        if (attempt) {
          timer = clock->ScheduleAt(*attempt, [wake = wake_] { wake->Poke(); });
          timerAt = attempt;
        }
      }
      waiter.Wait();
    }
  } catch (const std::exception& e) {
    fail(clienterror::Plain(e.what()));
  } catch (...) {
    fail(clienterror::Plain("unknown exception"));
  }
  cancelTimer();
  try {
    buffer_->Abandon();
  } catch (const std::exception& e) {
    logger_.Errorf("EventQueuePanic", log::StackSkip("StackTrace", 1), log::Error(clienterror::Plain(e.what())));
  }
  output_.Close();
}

template <class T>
void GenericEventQueueImpl<T>::fail(const clienterror::Error& err) {
  logger_.Errorf("EventQueuePanic", log::StackSkip("StackTrace", 1), log::Error(err));
  broken_.store(true);
  input_.Close();
  output_.Close();
  AbnormalStopFunc fn;
  {
    std::lock_guard l(cbMu_);
    fn = abnormal_;
  }
  if (fn) fn(ErrEventQueueBroken);  // the cause is in the record above
}

// The buffer of plain queues: a list in memory, or, with a repository, a
// page of up to 100 events read back from the store. Events whose store
// write failed stay in memory and are handed out in id order with the page.
template <class T>
class EvenBuffer final : public Buffer<T> {
 public:
  using Ptr = std::shared_ptr<T>;
  static constexpr int kPageSize = 100;

  EvenBuffer(const runtime::Context& ctx, std::shared_ptr<repo::EventRepo<T>> eventRepo, log::Logger logger)
      : ctx_(ctx), eventRepo_(std::move(eventRepo)), logger_(std::move(logger)) {
    if (eventRepo_) length_.store(eventRepo_->GetEvtCount(ctx_));
  }

  std::int64_t Length() const override { return length_.load(); }

  clienterror::Result<Ptr> Peek() override {
    if (eventRepo_ && buffer_.empty() && stored() > 0) {
      auto page = eventRepo_->PopEvent(ctx_, kPageSize);
      if (!page) {
        logger_.Warnf("PopEventFailed", log::Error(page.error()));
        return std::unexpected(page.error());
      }
      buffer_.assign(page->begin(), page->end());
      // The store has nothing left whatever its count said: what is held is
      // only what is in memory.
      if (buffer_.empty()) {
        length_.fetch_sub(stored());
      } else {
        // The store may have dropped damaged rows while reading: its own
        // count says what it still holds.
        length_.store(eventRepo_->GetEvtCount(ctx_) + static_cast<std::int64_t>(buffer_.size() + unsaved_.size()));
      }
    }
    return front();
  }

  void Pop(const Ptr& taken) override {
    if (eraseFrom(buffer_, taken) || eraseFrom(unsaved_, taken)) length_.fetch_sub(1);
  }

  clienterror::Error Push(Ptr evt) override {
    if (!eventRepo_) {
      buffer_.push_back(std::move(evt));
      length_.fetch_add(1);
      return {};
    }
    if (auto err = eventRepo_->SaveEventList(ctx_, {evt}); err) {
      logger_.Warnf("SaveEventFailed", log::Error(err));
      unsaved_.push_back(std::move(evt));
      length_.fetch_add(1);
      return err;
    }
    length_.fetch_add(1);
    return {};
  }

  void Abandon() override {
    if (!eventRepo_) return;
    std::vector<Ptr> keep(buffer_.begin(), buffer_.end());
    keep.insert(keep.end(), unsaved_.begin(), unsaved_.end());
    if (keep.empty()) return;
    if (auto err = eventRepo_->SaveEventList(ctx_, keep); err) logger_.Warnf("SaveEventFailed", log::Error(err));
    buffer_.clear();
    unsaved_.clear();
  }

 private:
  std::int64_t stored() const { return length_.load() - static_cast<std::int64_t>(buffer_.size() + unsaved_.size()); }
  Ptr front() const {
    if (unsaved_.empty()) return buffer_.empty() ? nullptr : buffer_.front();
    if (buffer_.empty()) return unsaved_.front();
    return IdBefore(*unsaved_.front(), *buffer_.front()) ? unsaved_.front() : buffer_.front();
  }
  static bool eraseFrom(std::deque<Ptr>& list, const Ptr& taken) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (*it == taken) {
        list.erase(it);
        if (list.empty()) std::deque<Ptr>().swap(list);
        return true;
      }
    }
    return false;
  }
  static bool IdBefore(const fsevent::Event& a, const fsevent::Event& b) { return a.ID.LessThan(b.ID); }
  static bool IdBefore(const fsevent::CombineScanEvent&, const fsevent::CombineScanEvent&) { return false; }

  runtime::Context ctx_;
  std::deque<Ptr> buffer_;
  std::shared_ptr<repo::EventRepo<T>> eventRepo_;
  std::atomic<std::int64_t> length_{0};
  log::Logger logger_;
  std::deque<Ptr> unsaved_;
};

}  // namespace sylvane::fseventqueue
