#pragma once

// The cloud delta watcher: turns a mapping's cloud change-feed records into
// cloud notify events stamped with sequence ids, handed in feed order to the
// registered handler on its reader thread; each event carries its record's
// cursor (the watcher stores none). Init, Start and Stop come from the
// components' thread; Stop or the destructor ends the reader. Feed and
// reader failures reach the abnormal-stop callback.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/runtime/thread.h"
#include "sylvane/domain/fsevent/event.h"
#include "sylvane/domain/vesk/delta_notify.h"
#include "sylvane/domain/watcher/local/stat_id_generator.h"
#include "sylvane/domain/watcher/local/watcher.h"

namespace sylvane::watcher {

SYLVANE_ERROR_CODE(ErrCloudRootFileNotExist);
SYLVANE_ERROR_CODE(ErrCloudRootFileNoPermission);
SYLVANE_ERROR_CODE(ErrInvalidVeskDeltaOp);
SYLVANE_ERROR_CODE(ErrInvalidVeskFileType);
SYLVANE_ERROR_CODE(ErrCloudDeltaCursorInvalid);
// A cloud name that would leave its folder ("", ".", "..", "/" or NUL).
SYLVANE_ERROR_CODE(ErrUnsafeCloudName);

class VESKFileWatcher final : public Watcher {
 public:
  VESKFileWatcher(const runtime::Context& ctx, std::string id, std::shared_ptr<vesk::DeltaNotify> notify,
                  std::shared_ptr<StatIdGenerator> idGenerator, log::Logger logger);
  ~VESKFileWatcher() override;
  VESKFileWatcher(const VESKFileWatcher&) = delete;
  VESKFileWatcher& operator=(const VESKFileWatcher&) = delete;

  std::string GetID() const override { return id_; }
  // The feed's Init; a missing or trashed sync root gives
  // ErrCloudRootFileNotExist, no permission ErrCloudRootFileNoPermission.
  clienterror::Error Init() override;
  void RegisterEventHandler(EventHandleFunc handler) override;
  // Starts the feed, then the reader thread.
  clienterror::Error Start() override;
  // Stops the feed and waits for the reader to end; no callback follows.
  clienterror::Error Stop() override;
  void SetAbnormalStopCallback(AbnormalStopCallback fn);

  // One record to one event; drops (with a warning) unknown operations and
  // types, badly formed times and unsafe names. Draws an id in every case.
  clienterror::Result<fsevent::EventPtr> ProcessEvent(const vesk::DeltaEvent& record);

 private:
  void read();
  void reportAbnormal(const clienterror::Error& err);

  runtime::Context ctx_;
  std::string id_;
  std::shared_ptr<vesk::DeltaNotify> notify_;
  EventHandleFunc eventHandler_;
  std::shared_ptr<StatIdGenerator> idGenerator_;
  log::Logger logger_;
  AbnormalStopCallback abnormalStopCallback_;
  std::mutex mu_;  // guards the handler and the callback against a late registration
  std::mutex threadMu_;
  std::atomic<std::thread::id> readerID_{};
  // Last: the reader uses every member above.
  runtime::Thread reader_;
};

// "update" is a Rename only with a non-empty name.
clienterror::Result<fsevent::EventAction> VeskDeltaAction(const std::string& op, const std::string& name);
// "folder" dir, "file" file; "" file with a revision id, else dir.
clienterror::Result<fsevent::EventFileType> VeskFileType(const vesk::FileInfo& file);
// RFC 3339 with exactly three fraction digits and "Z" or a +hh:mm offset.
clienterror::Result<runtime::Time> ParseVeskUpdateTime(const std::string& text);

}  // namespace sylvane::watcher
