#pragma once

// Decides whether the local and the cloud item of one scanned pair agree,
// by the check mode: "same" (both sides hold the item with the same name,
// type and content) or "subOfCloud" (every local item is on the cloud;
// cloud-only items and contents that an older revision or the local
// snapshot accounts for pass). A local-only item passes when the remote
// snapshot holds it as Synced with the same content. Called by the file
// checker's verify worker only, one pair at a time; the snapshots are the
// running engine's and are only read. WarmHash alone may run on any thread,
// on a pair no other thread touches yet.
//
//   Validator v(drive, filter, lsnp, rsnp, logger);
//   if (auto err = v.Validate(ctx, scanResult, "same")) { /* mismatch */ }

#include <memory>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/entity/snapshot_entry.h"
#include "sylvane/domain/healthchecker/file_checker/check_drive.h"
#include "sylvane/domain/healthchecker/file_checker/check_records.h"
#include "sylvane/domain/ignorematcher/filter.h"
#include "sylvane/domain/snapshot/snapshot.h"

namespace sylvane::filechecker {

SYLVANE_ERROR_CODE(ErrFileNameNotMatch);
SYLVANE_ERROR_CODE(ErrFileTypeNotMatch);
SYLVANE_ERROR_CODE(ErrFileSizeNotMatch);
SYLVANE_ERROR_CODE(ErrFileHashNotMatch);
SYLVANE_ERROR_CODE(ErrCloudFileNotExist);
SYLVANE_ERROR_CODE(ErrLocalFileNotExist);
SYLVANE_ERROR_CODE(ErrInvalidCheckMode);
SYLVANE_ERROR_CODE(ErrInvalidEvent);

using LocalSnapshotPtr = std::shared_ptr<snapshot::Snapshot<entity::LocalSnapshotEntry>>;
using RemoteSnapshotPtr = std::shared_ptr<snapshot::Snapshot<entity::RemoteSnapshotEntry>>;

// Revisions listed for a content difference: one page of this many.
inline constexpr std::int64_t kRevisionPageLimit = 100;
// Files up to this size may be hashed ahead on a scanner's thread; bigger
// ones wait for the verify worker, so a scanner stop never waits on them.
inline constexpr std::int64_t kWarmHashMaxSize = 1 << 20;

class Validator {
 public:
  // `filter`, `lsnp` and `rsnp` may be null.
  Validator(std::shared_ptr<CheckDrive> drive, std::shared_ptr<const ignorematcher::FilterMatcher> filter,
            LocalSnapshotPtr lsnp, RemoteSnapshotPtr rsnp, log::Logger logger);

  // No error when the pair agrees or is ignored; the mismatch otherwise.
  // The mode "subOfLocal" has no rule: it raises runtime::Panic.
  clienterror::Error Validate(const runtime::Context& ctx, const ScanResult* scan, const std::string& checkMode);

  // Fills the local event's Hash ahead when Validate would compare contents
  // (two files of one name and size, both created) and the file is small;
  // a failed read leaves it empty for Validate to report. The single verify
  // worker would otherwise open and hash every file in turn.
  static void WarmHash(fsevent::CombineScanEvent& pair, const std::string& checkMode);

 private:
  clienterror::Error isSame(const runtime::Context& ctx, const ScanResult& scan);
  clienterror::Error isSubOfCloud(const runtime::Context& ctx, const ScanResult& scan);
  clienterror::Error checkContent(fsevent::Event& local, const fsevent::Event& cloud);
  bool checkFileInRemoteSnapshot(const runtime::Context& ctx, fsevent::Event& local);
  // Fills the local event's Hash once (upper-case SHA-1 of its file).
  clienterror::Result<std::string> calLocalEvtHash(fsevent::Event* evt);

  std::shared_ptr<CheckDrive> drive_;
  std::shared_ptr<const ignorematcher::FilterMatcher> filter_;
  LocalSnapshotPtr lsnp_;
  RemoteSnapshotPtr rsnp_;
  log::Logger logger_;
};

}  // namespace sylvane::filechecker
