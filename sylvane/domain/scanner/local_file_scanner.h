#pragma once

// The local full scan: walks a local folder tree and hands one full-scan
// Event per item (the root included, each folder before its contents) to
// the request's handler, and a delete event per Synced local snapshot child
// no longer on disk. Every item is a task of its own on the scanner's pool.
// A folder reached again through symbolic links is not entered twice. A
// folder that cannot be read (other than for permission) makes the job's
// result an error. ScanAsync and Stop may be called from any thread.
//
//   LocalFileScanner s(ctx, snap, 50, matcher, statGen, logger);
//   ScanDirInfo<fsevent::EventPtr> req{.rootPath = "/home/ann/Sync"};
//   req.SetScanCompleteCallback([](auto&, const ScanJobResult& r) { ... });
//   s.ScanAsync(req);

#include <memory>
#include <string>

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

  BaseLocalScanHelper<LocalEvent> helper_;
};

class LocalFileScanner final : public Scanner<LocalEvent> {
 public:
  LocalFileScanner(const runtime::Context& ctx, std::shared_ptr<LocalSnapshot> localSnapshot,
                   std::int32_t workerCount, std::shared_ptr<const ignorematcher::FilterMatcher> filter,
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
