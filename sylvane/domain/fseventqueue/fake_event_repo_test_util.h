#pragma once

// Test double of an event store for queue tests: events kept in memory,
// taken back lowest id first (or, as a retry store, those due by the given
// clock), failures on demand, and a record of every read with the time it
// came at so tests can check a polling schedule. Thread-safe.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/timetext.h"
#include "sylvane/domain/fsevent/event.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/domain/fseventqueue/event_queue.h"
#include "sylvane/domain/repo/event_repo.h"

namespace sylvane::queuetest {

SYLVANE_ERROR_CODE(ErrFakeStoreDown);

class FakeEventRepo final : public repo::EventRepo<fsevent::Event> {
 public:
  struct Query {
    runtime::Duration at;  // steady time since the store was made
    int limit;
    std::size_t returned;
  };

  // With a clock, PopEvent gives only events due by it (a retry store).
  explicit FakeEventRepo(std::shared_ptr<runtime::Clock> retryClock = nullptr)
      : clock_(retryClock ? retryClock : runtime::SystemClock()),
        retry_(retryClock != nullptr),
        origin_(clock_->SteadyNow()) {}

  clienterror::Error Clear(const runtime::Context&) override {
    std::lock_guard l(mu_);
    events_.clear();
    return {};
  }
  std::int64_t GetEvtCount(const runtime::Context&) override {
    std::lock_guard l(mu_);
    return static_cast<std::int64_t>(events_.size()) + countSkew_;
  }
  clienterror::Result<std::vector<fsevent::EventPtr>> PopEvent(const runtime::Context&, int n) override {
    std::lock_guard l(mu_);
    std::vector<fsevent::EventPtr> out;
    if (failPop_) {
      queries_.push_back({clock_->SteadyNow() - origin_, n, 0});
      cv_.notify_all();
      return std::unexpected(popErr_);
    }
    if (!retry_) {
      std::stable_sort(events_.begin(), events_.end(),
                       [](const auto& a, const auto& b) { return a->ID.LessThan(b->ID); });
    }
    const auto now = runtime::Time::FromSys(clock_->Now());
    for (auto it = events_.begin(); it != events_.end() && static_cast<int>(out.size()) < n;) {
      if (retry_ && !((*it)->NextRetryTime < now)) {
        ++it;
        continue;
      }
      out.push_back(*it);
      it = events_.erase(it);
    }
    queries_.push_back({clock_->SteadyNow() - origin_, n, out.size()});
    cv_.notify_all();
    return out;
  }
  clienterror::Error SaveEventList(const runtime::Context&, const std::vector<fsevent::EventPtr>& events) override {
    std::lock_guard l(mu_);
    if (failSave_) return saveErr_;
    for (const auto& e : events) events_.push_back(e->Clone());
    cv_.notify_all();
    return {};
  }

  void Seed(const std::vector<fsevent::EventPtr>& events) {
    std::lock_guard l(mu_);
    for (const auto& e : events) events_.push_back(e);
  }
  // Makes the count disagree with the rows, as after a lost delete.
  void SkewCount(std::int64_t by) {
    std::lock_guard l(mu_);
    countSkew_ = by;
  }
  void FailPop(bool on) {
    std::lock_guard l(mu_);
    failPop_ = on;
  }
  void FailSave(bool on) {
    std::lock_guard l(mu_);
    failSave_ = on;
  }
  std::size_t Stored() const {
    std::lock_guard l(mu_);
    return events_.size();
  }
  std::vector<fsevent::EventPtr> StoredEvents() const {
    std::lock_guard l(mu_);
    return events_;
  }
  std::vector<Query> Queries() const {
    std::lock_guard l(mu_);
    return queries_;
  }
  // Blocks until at least n reads happened; false after 10 s of real time.
  bool WaitForQueries(std::size_t n) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return queries_.size() >= n; });
  }
  // Blocks until at least n events are stored; false after 10 s.
  bool WaitForStored(std::size_t n) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return events_.size() >= n; });
  }

 private:
  // Made here, on the test's thread: a stack captured on a worker thread
  // trips the thread sanitizer's unwinder at that thread's exit.
  clienterror::Error popErr_ = clienterror::New(ErrFakeStoreDown, "FailToPopEvent");
  clienterror::Error saveErr_ = clienterror::New(ErrFakeStoreDown, "FailToSaveEvent");
  std::shared_ptr<runtime::Clock> clock_;
  bool retry_;
  runtime::SteadyTime origin_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<fsevent::EventPtr> events_;
  std::vector<Query> queries_;
  bool failPop_ = false;
  bool failSave_ = false;
  std::int64_t countSkew_ = 0;
};

// A local event numbered `num` (path /r/f<num> unless given).
inline fsevent::EventPtr Evt(std::uint64_t num, std::string path = "") {
  auto e = std::make_shared<fsevent::Event>();
  e->ID = {1, num};
  e->Path = path.empty() ? "/r/f" + std::to_string(num) : std::move(path);
  e->EventSource = fsevent::EventSource::Local;
  return e;
}

// A logger whose messages the test can count.
struct Logs {
  std::shared_ptr<testutil::CaptureSink> sink = std::make_shared<testutil::CaptureSink>();
  log::Logger logger() const {
    log::CoreOptions o;
    o.sink = sink;
    return log::Logger(o);
  }
  int Count(const std::string& msg) const {
    int n = 0;
    for (const auto& m : sink->Messages()) n += m == msg;
    return n;
  }
};

// Every event id left in the queue, in order, until it ends.
inline std::vector<std::uint64_t> Drain(fseventqueue::EventQueue& q) {
  std::vector<std::uint64_t> got;
  for (;;) {
    auto e = q.GetPopChan().ReceiveUncancellable();
    if (!e) break;
    got.push_back((*e)->ID.Num);
  }
  return got;
}

}  // namespace sylvane::queuetest
