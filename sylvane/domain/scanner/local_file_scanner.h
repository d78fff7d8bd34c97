#pragma once

// The local full scan: one full-scan Event per item of a local tree (the
// root included, each folder before its contents) and a delete per Synced
// snapshot child gone from disk. Each folder is a task on the scanner's
// pool; the task hands on its other entries itself, a batch at a time, so a
// scan holds the tasks of folders, never one per file. A folder met again
// through links is not re-entered; an unreadable folder (other than for
// permission) makes the job's result an error. ScanAsync and Stop may be
// called from any thread; handlers run on worker threads.
//
//   LocalFileScanner s(ctx, snap, 50, matcher, statGen, logger);
//   ScanDirInfo<fsevent::EventPtr> req{.rootPath = "/home/ann/Sync"};
//   req.SetScanCompleteCallback([](auto&, const ScanJobResult& r) { ... });
//   s.ScanAsync(req);

#include <memory>
#include <string>

#include "sylvane/common/fs/fs.h"
#include "sylvane/domain/ignorematcher/filter.h"
#include "sylvane/domain/scanner/scan_helpers.h"

namespace sylvane::scanner {

using LocalEvent = fsevent::EventPtr;

class LocalScanWorker final : public BaseScanWorker<LocalEvent> {
 public:
  LocalScanWorker(const runtime::Context& poolCtx, std::shared_ptr<watcher::StatIdGenerator> idGenerator,
                  std::shared_ptr<LocalSnapshot> localSnapshot, SkipScanFilter skip, AtomicCounter atomicID,
                  log::Logger logger);
  void SetSkipScanFilter(SkipScanFilter f) { helper_.SetSkipScanFilter(std::move(f)); }

 private:
  void Process(const ScanWorkerTaskPtr<LocalEvent>& task);
  // True when the folder gone from the task's path was moved on by the
  // engine (its record with it) and is scanned again at its new place;
  // `entered`: the folder's status, when the scan entered it already.
  bool followMovedFolder(const ScanWorkerTask<LocalEvent>& task, const fs::FileInfo* entered = nullptr);

  BaseLocalScanHelper<LocalEvent> helper_;
};

class LocalFileScanner final : public Scanner<LocalEvent> {
 public:
  LocalFileScanner(const runtime::Context& ctx, std::shared_ptr<LocalSnapshot> localSnapshot, std::int32_t workerCount,
                   std::shared_ptr<const ignorematcher::FilterMatcher> filter,
                   std::shared_ptr<watcher::StatIdGenerator> idGenerator, log::Logger logger);
  ~LocalFileScanner() override;

  // Always no error; the scan runs on the pool.
  clienterror::Error ScanAsync(ScanDirInfo<LocalEvent> dirInfo) override;
  void SetDefaultEvtHandleFunc(EventHandleFunc<LocalEvent> f) override { base_.SetDefaultEvtHandleFunc(std::move(f)); }
  clienterror::Error Stop() override { return base_.Stop(); }

  BaseScanner<LocalEvent>& Base() { return base_; }

 private:
  std::shared_ptr<const ignorematcher::FilterMatcher> filter_;
  BaseScanner<LocalEvent> base_;  // last: its pool's workers call into the members above
};

// A local sub-task: `path` under the parent, the next counter value as id.
ScanWorkerTaskPtr<LocalEvent> NewLocalScanWorkerTaskByParent(const ScanWorkerTask<LocalEvent>& parent,
                                                             const std::string& path, std::uint64_t id);

}  // namespace sylvane::scanner
