#pragma once

// Test double of the cloud change feed: records are fed by the test, a
// feed error (an unknown cursor, say) can be raised once, Init answers
// with a chosen error, and StopWatch closes the record queue and then the
// error queue as the real feed's thread does. Thread-safe.

#include <mutex>
#include <string>

#include "sylvane/domain/vesk/delta_notify.h"

namespace sylvane::testdoubles {

class FakeDeltaNotify final : public vesk::DeltaNotify {
 public:
  clienterror::Error Init() override {
    std::lock_guard l(mu_);
    ++inits_;
    return initErr_;
  }
  clienterror::Error Watch() override {
    std::lock_guard l(mu_);
    if (watching_) return clienterror::Plain("NotStopped");
    watching_ = true;
    return {};
  }
  clienterror::Error StopWatch() override {
    events_.Close();
    errors_.Close();
    return {};
  }
  runtime::Channel<vesk::DeltaEventPtr> GetEventChan() override { return events_; }
  runtime::Channel<clienterror::Error> GetErrorChan() override { return errors_; }

  void SetInitError(clienterror::Error err) {
    std::lock_guard l(mu_);
    initErr_ = std::move(err);
  }
  // Queues one record (blocks while 100 are waiting).
  void Feed(vesk::DeltaEventPtr record) { (void)events_.SendUncancellable(std::move(record)); }
  // Ends the feed with an error, as a failed listing does: the error, then
  // the error queue closed; the record queue stays open.
  void Fail(clienterror::Error err) {
    (void)errors_.SendUncancellable(std::move(err));
    errors_.Close();
  }

 private:
  std::mutex mu_;
  clienterror::Error initErr_;
  bool watching_ = false;
  int inits_ = 0;
  runtime::Channel<vesk::DeltaEventPtr> events_{100};
  runtime::Channel<clienterror::Error> errors_{1};
};

// A record of one item.
inline vesk::DeltaEventPtr DeltaRecord(std::string op, vesk::FileInfo file, std::string cursor) {
  auto r = std::make_shared<vesk::DeltaEvent>();
  r->FileDelta.Operation = std::move(op);
  r->FileDelta.File = std::move(file);
  r->DeltaCursor = std::move(cursor);
  return r;
}

}  // namespace sylvane::testdoubles
