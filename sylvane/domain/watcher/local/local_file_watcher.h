#pragma once

// The local file watcher of one engine: turns the inotify stream's records
// under the mapping's root into local notify events (existing item: Create
// with size, time and inode; missing: Delete; stat refused: retry event),
// handed to the one handler on the watcher's reader thread in delivery
// order. Construction, Init, Start and Stop run on the engine's component
// thread; Stop joins the reader (unless called on it).
//
// Lost events (kernel queue overflow) call the rescan callback; a failure of
// the reader thread or an exhausted watch limit the abnormal-stop callback.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/ignorematcher/filter.h"
#include "sylvane/domain/watcher/local/inotify_stream.h"
#include "sylvane/domain/watcher/local/stat_id_generator.h"
#include "sylvane/domain/watcher/local/watcher.h"

namespace sylvane::watcher {

// Asked to rescan the root: events may have been lost.
using RescanFunc = std::function<void(const runtime::Context&, const std::string& rootPath)>;

class LocalFileWatcher final : public Watcher {
 public:
  LocalFileWatcher(runtime::Context ctx, std::string id, std::string rootPath,
                   std::shared_ptr<const ignorematcher::FilterMatcher> filterMatcher, EventHandleFunc handler,
                   std::shared_ptr<StatIdGenerator> idGenerator, log::Logger logger);
  ~LocalFileWatcher() override;

  std::string GetID() const override { return id_; }
  // Checks the root (ErrLocalRootPathNotExist, ErrRootPathIsNotDir).
  clienterror::Error Init() override;
  void RegisterEventHandler(EventHandleFunc handler) override;
  // Registers the recursive watch and starts the reader thread.
  clienterror::Error Start() override;
  // Removes the watch; the reader drains what was delivered and ends.
  clienterror::Error Stop() override;
  void SetAbnormalStopCallback(AbnormalStopCallback cb);
  void SetRescanCallback(RescanFunc cb);
  // The stream's system calls (tests only; before Start).
  void SetInotifyOps(InotifyOps ops);

  static bool IsDir(const FsEventRecord& record) { return (record.Flags & kFsEventItemIsDir) != 0; }
  bool ShouldIgnore(const std::string& path, const fs::FileInfo* info) const;
  // One record to one event; ErrSkipEvent for an ignored item.
  clienterror::Result<fsevent::EventPtr> ProcessEvent(const FsEventRecord& record);

 private:
  void ReadLoop(runtime::Channel<FsEventRecord> records);
  void HandleRecord(const FsEventRecord& record);

  runtime::Context ctx_;
  std::string id_;
  std::string rootPath_;
  std::shared_ptr<const ignorematcher::FilterMatcher> filterMatcher_;
  std::shared_ptr<StatIdGenerator> idGenerator_;
  log::Logger logger_;
  mutable std::mutex mu_;
  EventHandleFunc eventHandleFunc_;
  AbnormalStopCallback abnormalStopCallback_;
  RescanFunc rescanCallback_;
  InotifyOps ops_ = InotifyOps::System();
  bool inited_ = false;
  std::atomic<bool> stopping_{false};  // records still queued at Stop are dropped
  std::unique_ptr<InotifyStream> stream_;
  std::thread reader_;  // last: runs ReadLoop over the members above
};

}  // namespace sylvane::watcher
