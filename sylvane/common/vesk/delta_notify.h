#pragma once

// The remote change feed of one drive and sync root: a watch-loop thread
// polls the latest cursor (idle waits of 2, 3, ... 10 s on the context's
// clock) and, when it moved, pages the change listing from the feed's
// cursor into the event queue (room for 100), each event carrying the
// cursor its page was listed from. "NotFound.Cursor" ends the feed with
// ErrNotFoundDeltaCursor on the error queue. A page that says more follow
// but does not advance the cursor counts as a failed page. Every send and
// every wait also ends with StopWatch, so a consumer that stopped reading
// never keeps the thread. Init, Watch and StopWatch belong to the creator's
// thread; the queues may be read from any thread.
//
//   auto feed = std::make_shared<DeltaNotifyImpl>(ctx, facade, drive, root, 100, saved_cursor, logger);
//   if (auto err = feed->Init()) ...;
//   feed->Watch();  ...  feed->StopWatch();

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/channel.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/runtime/thread.h"
#include "sylvane/common/vesk/facade.h"

namespace sylvane::vesk::v2 {

inline const clienterror::Code ErrNotStopped{"NotStopped"};
inline const clienterror::Code ErrSyncRootIsNotFolder{"SyncRootIsNotFolder"};
inline const clienterror::Code ErrCursorNotAdvancing{"ListDeltaCursorNotAdvancing"};

struct DeltaEvent {
  FileDelta Delta;
  std::string DeltaCursor;  // the cursor the page was listed from
  std::string Operation() const { return Delta.Operation(); }
  FileInfo File() const { return Delta.File(); }
  vesk::v2::ExtInfo ExtInfo() const { return Delta.ExtInfo(); }
};
using DeltaEventPtr = std::shared_ptr<DeltaEvent>;

class DeltaNotify {
 public:
  virtual ~DeltaNotify() = default;
  virtual runtime::Channel<clienterror::Error> GetErrorChan() = 0;
  virtual runtime::Channel<DeltaEventPtr> GetEventChan() = 0;
  virtual clienterror::Error Init() = 0;
  virtual clienterror::Error StopWatch() = 0;
  virtual clienterror::Error Watch() = 0;
};

class DeltaNotifyImpl final : public DeltaNotify {
 public:
  static constexpr runtime::Duration kFirstIdle = std::chrono::seconds(2);
  static constexpr runtime::Duration kMaxIdle = std::chrono::seconds(10);
  static constexpr runtime::Duration kPagePause = std::chrono::milliseconds(100);
  static constexpr runtime::Duration kRetryWait = std::chrono::seconds(2);

  DeltaNotifyImpl(const runtime::Context& ctx, std::shared_ptr<Vesk> vesk, std::string drive_id,
                  std::string sync_root_id, int limit, std::string cursor, log::Logger logger);
  ~DeltaNotifyImpl() override;  // stops and joins the loop

  runtime::Channel<clienterror::Error> GetErrorChan() override { return err_chan_; }
  runtime::Channel<DeltaEventPtr> GetEventChan() override { return events_; }
  clienterror::Error Init() override;
  clienterror::Error StopWatch() override;
  clienterror::Error Watch() override;

  // True once the loop thread has left (false when `guard` ran out first).
  bool WaitStopped(std::chrono::milliseconds guard) const;
  const std::string& CurrentCursor() const { return cursor_; }

 private:
  void Loop();
  clienterror::Error ListDeltaLoop();
  // Sleeps on the context's clock; false when the feed was stopped.
  bool Sleep(runtime::Duration d);

  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  std::shared_ptr<Vesk> vesk_;
  const std::string drive_id_;
  const std::string sync_root_id_;
  std::string cursor_;  // the loop's own once Watch has started it
  runtime::Channel<DeltaEventPtr> events_{100};
  runtime::Channel<clienterror::Error> err_chan_{0};
  runtime::Channel<int> list_sig_{1};
  const int limit_;
  std::atomic<int> state_{0};  // 0 idle, 1 starting, 2 watching
  log::Logger log_;
  runtime::Duration interval_ = kFirstIdle;
  mutable std::mutex mu_;
  mutable std::condition_variable stopped_cv_;
  bool stopped_ = false;
  runtime::Thread thread_;  // last: the loop uses every member above
};

}  // namespace sylvane::vesk::v2
