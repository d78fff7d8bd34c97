#pragma once

// The side-by-side scan: walks a cloud folder tree and the matching local
// tree together, one task per folder, pairs each cloud child with the local
// entry of exactly the same name and hands one CombineScanEvent per item
// (local half, cloud half or both) to the request's handler; Synced
// snapshot children that neither listing shows come as deletions.
// A cloud folder that cannot be listed, or a local folder that cannot be
// read for a reason other than absence or permission, makes the job's
// result an error (ErrScanIncomplete): the caller must not count that scan
// as complete. ScanAsync and Stop may be called from any thread; handlers
// and callbacks run on the pool's workers, several at once.
//
//   CombineFileScanner s(ctx, localSnap, remoteSnap, vesk, 10, matcher, statGen, logger);
//   ScanDirInfo<fsevent::CombineScanEventPtr> req{.rootPath = "/home/ann/Sync", .rootFileID = "root",
//                                                 .driveID = "d1"};
//   req.SetScanCompleteCallback([](auto&, const ScanJobResult& r) { ... r.err ... });
//   s.ScanAsync(req);

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "sylvane/domain/ignorematcher/filter.h"
#include "sylvane/domain/scanner/scan_helpers.h"
#include "sylvane/domain/vesk/vesk.h"

namespace sylvane::scanner {

using CombineEvent = fsevent::CombineScanEventPtr;

// The event of one side's record, as the half of a pair.
class CombineEventFactory final : public EventFactory<CombineEvent> {
 public:
  explicit CombineEventFactory(std::shared_ptr<runtime::Clock> clock = nullptr);
  CombineEvent NewEvt(const ScanFileInfo& info, fsevent::EventAction action) const override;

 private:
  std::shared_ptr<runtime::Clock> clock_;
};

// `n` in base 32 with the digits 0-9 then a-v.
std::string FormatBase32(std::uint64_t n);

class CombineScanWorker final : public BaseScanWorker<CombineEvent> {
 public:
  CombineScanWorker(const runtime::Context& poolCtx, std::shared_ptr<LocalSnapshot> localSnapshot,
                    std::shared_ptr<RemoteSnapshot> remoteSnapshot, std::shared_ptr<vesk::Vesk> vesk,
                    SkipScanFilter skip, std::shared_ptr<watcher::StatIdGenerator> idGenerator, AtomicCounter atomicID,
                    log::Logger logger);

  BaseRemoteScanHelper<CombineEvent>& RemoteHelper() { return remoteScanHelper_; }

 private:
  void Process(const ScanWorkerTaskPtr<CombineEvent>& task);
  // Queues the folder of the pair, if either side is one, one level down;
  // `dir` is the task's open local folder, if any. `localGoneSinceListed`:
  // the local item was listed and then found gone (see the task's field).
  void queueSubTask(const ScanWorkerTask<CombineEvent>& task, const ScanFileInfo* cloud, const LocalItem* local,
                    const std::shared_ptr<const LocalDirFd>& dir, bool localGoneSinceListed = false);
  // The local folder's entries by name, and the folder kept open in `dir`.
  // Absence and refusal give none. No map when the folder cannot be seen:
  // a path too long to open by name, a folder the parent's listing held
  // that has left its path since, or a failed read, which is reported to
  // the task's scan error callback.
  std::optional<std::map<std::string, LocalDirEntry>> readLocalEntries(const ScanWorkerTask<CombineEvent>& task,
                                                                       std::shared_ptr<const LocalDirFd>& dir);
  // A local folder gone from the task's path that the engine moved on
  // meanwhile is listed again, at its new place, as a folder of this side;
  // true when it was.
  bool followMovedFolder(const ScanWorkerTask<CombineEvent>& task);

  log::Logger logger_;
  std::shared_ptr<runtime::Clock> clock_;
  BaseLocalScanHelper<CombineEvent> localScanHelper_;
  BaseRemoteScanHelper<CombineEvent> remoteScanHelper_;
};

class CombineFileScanner final : public Scanner<CombineEvent> {
 public:
  // Either snapshot may be null (that side then yields no deletions).
  CombineFileScanner(const runtime::Context& ctx, std::shared_ptr<LocalSnapshot> localSnapshot,
                     std::shared_ptr<RemoteSnapshot> remoteSnapshot, std::shared_ptr<vesk::Vesk> vesk,
                     std::int32_t workerCount, std::shared_ptr<const ignorematcher::FilterMatcher> filter,
                     std::shared_ptr<watcher::StatIdGenerator> idGenerator, log::Logger logger);
  ~CombineFileScanner() override;

  // Always no error; the scan runs on the pool.
  clienterror::Error ScanAsync(ScanDirInfo<CombineEvent> dirInfo) override;
  void SetDefaultEvtHandleFunc(EventHandleFunc<CombineEvent> f) override {
    base_.SetDefaultEvtHandleFunc(std::move(f));
  }
  clienterror::Error Stop() override { return base_.Stop(); }

  // The random part of the waits between throttled tries, for workers made
  // from now on (tests pin it).
  void SetJitter(JitterFunc f);
  BaseScanner<CombineEvent>& Base() { return base_; }

 private:
  std::shared_ptr<const ignorematcher::FilterMatcher> filter_;
  std::mutex jitterMu_;
  JitterFunc jitter_;
  BaseScanner<CombineEvent> base_;  // last: its pool's workers call into the members above
};

// A combined sub-task under `parent`: the given cloud file id (maybe empty),
// revision and path, `id` in base 32 as its task id.
ScanWorkerTaskPtr<CombineEvent> NewCombineScanWorkerTaskByParent(const ScanWorkerTask<CombineEvent>& parent,
                                                                 std::string fileID, std::string revisionID,
                                                                 std::string path, std::uint64_t id);

}  // namespace sylvane::scanner
