#pragma once

// In-memory streams for the controllers' tests: the test feeds the client's
// messages and reads what the controller wrote. Thread-safe.

#include <atomic>
#include <mutex>
#include <vector>

#include "sylvane/app/gprccontroller/streams.h"
#include "sylvane/common/runtime/channel.h"

namespace sylvane::app::gprccontroller {

template <class Out>
class WrittenLog {
 public:
  bool Record(const Out& m) {
    std::lock_guard l(mu_);
    if (fail_) return false;
    out_.push_back(m);
    return true;
  }
  std::size_t Writes() const {
    std::lock_guard l(mu_);
    return out_.size();
  }
  std::vector<Out> Written() const {
    std::lock_guard l(mu_);
    return out_;
  }
  void FailWrites() {
    std::lock_guard l(mu_);
    fail_ = true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Out> out_;
  bool fail_ = false;
};

template <class In, class Out>
class FakeBidiStream final : public BidiStream<In, Out>, public WrittenLog<Out> {
 public:
  bool Read(In* msg) override {
    ++waiting_;
    auto m = in_.ReceiveUncancellable();
    --waiting_;
    ++done_;
    if (!m) return false;
    *msg = std::move(*m);
    return true;
  }
  bool Write(const Out& msg) override { return this->Record(msg); }
  bool IsCancelled() const override { return cancelled_.load(); }

  void Feed(In m) { (void)in_.SendUncancellable(std::move(m)); }
  void CloseInput() { in_.Close(); }
  void Cancel() { cancelled_.store(true); }
  int ReadsWaiting() const { return waiting_.load(); }
  int ReadsDone() const { return done_.load(); }

 private:
  runtime::Channel<In> in_{runtime::kUnbounded};
  std::atomic<int> waiting_{0}, done_{0};
  std::atomic<bool> cancelled_{false};
};

template <class Out>
class FakeServerStream final : public ServerStream<Out>, public WrittenLog<Out> {
 public:
  bool Write(const Out& msg) override { return this->Record(msg); }
  bool IsCancelled() const override { return cancelled_.load(); }
  void Cancel() { cancelled_.store(true); }

 private:
  std::atomic<bool> cancelled_{false};
};

}  // namespace sylvane::app::gprccontroller
