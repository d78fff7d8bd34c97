/*
 * Judges one scanned pair at a time and returns either an empty error or the mismatch. Validate
 * drops pairs it has no verdict for and picks the rule by mode; isSubOfCloud runs isSame first and
 * then tries to excuse a content difference. Contents are compared by a SHA-1 that is stored in
 * the local event, so WarmHash can fill it earlier and later steps reuse it. That stored hash is
 * the state the steps share, which is why the local event is passed as mutable.
 */
#include "sylvane/domain/healthchecker/file_checker/validator.h"

#include <utility>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/runtime/panic.h"
#include "sylvane/domain/healthchecker/file_checker/event_fields.h"

namespace sylvane::filechecker {

using fsevent::EventAction;
using fsevent::EventSource;

Validator::Validator(std::shared_ptr<CheckDrive> drive, std::shared_ptr<const ignorematcher::FilterMatcher> filter,
                     LocalSnapshotPtr lsnp, RemoteSnapshotPtr rsnp, log::Logger logger)
    : drive_(std::move(drive)),
      filter_(std::move(filter)),
      lsnp_(std::move(lsnp)),
      rsnp_(std::move(rsnp)),
      logger_(std::move(logger)) {}

clienterror::Error Validator::Validate(const runtime::Context& ctx, const ScanResult* scan,
                                       const std::string& checkMode) {
  // A missing scan or pair is logged and counts as agreement, so it never shows up as a mismatch.
  if (scan == nullptr || !scan->CombineScanEvent) {
    logger_.Warnf("InvalidScanInfo", log::String("ScanInfo", scan == nullptr ? "null" : "no pair"));
    return {};
  }
  const auto& local = scan->CombineScanEvent->LocalEvent();
  const auto& cloud = scan->CombineScanEvent->RemoteEvent();
  // A null side passes this test and is handled by the mode's rule; a present side must be a
  // Create. These checks come before the mode is looked at, so an ignored pair returns no error
  // even under an unknown mode.
  if (local && local->Action != EventAction::Create) {
    logger_.Warnf("IgnoreLocalEvt", EventField("Event", local.get()));
    return {};
  }
  if (cloud && cloud->Action != EventAction::Create) {
    logger_.Warnf("IgnoreRemoteEvt", EventField("Event", cloud.get()));
    return {};
  }
  if (checkMode == kCheckModeSame) return isSame(ctx, *scan);
  if (checkMode == kCheckModeSubOfCloud) return isSubOfCloud(ctx, *scan);
  if (checkMode == kCheckModeSubOfLocal) runtime::RaisePanic("implement me");
  return clienterror::New(ErrInvalidCheckMode, "validate", "CheckMode", checkMode);
}

// Compares presence, then name, then type, then content, and returns the first difference. Files
// are therefore hashed only when the cheaper checks agree.
clienterror::Error Validator::isSame(const runtime::Context& ctx, const ScanResult& scan) {
  const auto& local = scan.CombineScanEvent->LocalEvent();
  const auto& cloud = scan.CombineScanEvent->RemoteEvent();
  if (!local) {
    if (!cloud) return {};
    // The matcher looks at what lies at the path; nothing there is kept.
    if (filter_ && filter_->ShouldIgnore(cloud->Path, nullptr)) {
      logger_.Infof("IgnoreCloudFile", log::String("FileID", cloud->FileID), log::String("Path", cloud->Path));
      return {};
    }
    return ErrLocalFileNotExist;
  }
  if (!cloud) {
    // The remote snapshot can vouch for a local item that has no cloud event; without a snapshot
    // the item is missing on the cloud.
    if (checkFileInRemoteSnapshot(ctx, *local)) return {};
    return ErrCloudFileNotExist;
  }
  // The comparison is exact, so a.txt and A.txt differ.
  if (local->Name != cloud->Name) return ErrFileNameNotMatch;
  if (local->IsDir() != cloud->IsDir()) return ErrFileTypeNotMatch;
  if (local->IsDir()) return {};
  return checkContent(*local, *cloud);
}

clienterror::Error Validator::checkContent(fsevent::Event& local, const fsevent::Event& cloud) {
  // Different sizes settle the question without reading the file.
  if (local.Size != cloud.Size) return ErrFileSizeNotMatch;
  auto hash = calLocalEvtHash(&local);
  if (!hash) return hash.error();
  // Compared as plain strings: the local hash is upper-case, so a cloud hash of the same digits in
  // lower case does not match.
  if (*hash == cloud.Hash) return {};
  return ErrFileHashNotMatch;
}

clienterror::Error Validator::isSubOfCloud(const runtime::Context& ctx, const ScanResult& scan) {
  const auto& local = scan.CombineScanEvent->LocalEvent();
  const auto& cloud = scan.CombineScanEvent->RemoteEvent();
  if (!local) return {};
  clienterror::Error diff = isSame(ctx, scan);
  if (!diff) return {};
  // Only a size or hash difference can be excused. Both come from checkContent, so from here on
  // local and cloud are both non-null and both are files.
  if (!diff.Is(ErrFileSizeNotMatch) && !diff.Is(ErrFileHashNotMatch)) return diff;

  auto revisions = drive_->ListRevisions(ctx, cloud->DriveID, cloud->FileID, kRevisionPageLimit);
  if (!revisions) return revisions.error();
  // After a size difference this is the first hashing of the file; after a hash difference the
  // stored value is returned.
  auto hash = calLocalEvtHash(local.get());
  if (!hash) return hash.error();
  for (const auto& r : *revisions) {
    // Name, size and hash must all match. For a local a.txt of 5 bytes, a revision a.txt of 4
    // bytes with the same hash is passed over.
    if (r.RevisionName == local->Name && r.Size == local->Size && r.ContentHash == *hash) return {};
  }
  if (!lsnp_) return diff;
  auto entry = lsnp_->GetFileByPath(ctx, local->Path);
  // A failed lookup, a null entry or a state other than Synced leaves the original size or hash
  // difference as the result.
  if (!entry || !*entry || (*entry)->State != entity::EntryState::Synced) return diff;
  logger_.Infof("CloudRevisionDeleted", log::String("Path", local->Path),
                log::String("CloudFileID", (*entry)->RemoteFileID),
                log::String("CloudRevisionID", (*entry)->RemoteRevisionID), EventField("LocalEvt", local.get()),
                EventField("CloudEvt", cloud.get()));
  return {};
}

// Returns true only for a Synced entry of the same type and, for files, the same size and hash.
// Lookup and hashing failures are logged and give false, so the caller reports the item as missing
// on the cloud.
bool Validator::checkFileInRemoteSnapshot(const runtime::Context& ctx, fsevent::Event& local) {
  if (!rsnp_) return false;
  logger_.Debugf("CheckFileInRemoteSnapshot", log::String("Path", local.Path));
  auto got = rsnp_->GetFileByPath(ctx, local.Path);
  if (!got) {
    // Not finding the path is an ordinary outcome and stays out of the warnings.
    if (!got.error().Is(snapshot::ErrorEntryNotFound)) {
      logger_.Warnf("GetFileByPathFailed", log::String("Path", local.Path), log::Error(got.error()));
    }
    return false;
  }
  const auto& entry = *got;
  if (!entry) return false;
  const bool entryIsDir = entry->Type == entity::EntryType::Dir;
  if (entry->State == entity::EntryState::Synced && entryIsDir == local.IsDir()) {
    if (entryIsDir) return true;
    if (entry->Size != local.Size) {
      logger_.Infof("LocalFileNotMatchRemoteSnapshot", log::String("Path", local.Path), log::Int64("Size", local.Size),
                    log::Int64("SizeInSnapshot", entry->Size));
      return false;
    }
    auto hash = calLocalEvtHash(&local);
    if (!hash) {
      logger_.Warnf("GetHashFailed", log::String("Path", local.Path), log::Error(hash.error()));
      return false;
    }
    if (*hash == entry->Hash) {
      logger_.Infof("LocalFileMatchRemoteSnapshot", EventField("LocalEvt", &local));
      return true;
    }
    logger_.Infof("LocalFileNotMatchRemoteSnapshot", log::String("Path", local.Path), log::String("LocalHash", *hash),
                  log::String("RemoteSnapshotHash", entry->Hash));
    return false;
  }
  const auto state = entry->State;
  // States outside 0 to 6 are logged with an empty name instead of being passed to entity::String.
  const bool named = static_cast<std::int32_t>(state) >= 0 && static_cast<std::int32_t>(state) <= 6;
  logger_.Infof("LocalFileNotMatchRemoteSnapshot", log::String("Path", local.Path), log::Bool("IsDir", entryIsDir),
                log::Int64("Size", entry->Size), log::String("State", named ? std::string(entity::String(state)) : ""));
  return false;
}

// Repeats the conditions under which Validate would reach checkContent's hash comparison, so no
// file is read for a pair that is decided earlier. The two sets of conditions need to change
// together.
void Validator::WarmHash(fsevent::CombineScanEvent& pair, const std::string& checkMode) {
  if (checkMode != kCheckModeSame && checkMode != kCheckModeSubOfCloud) return;
  fsevent::Event* local = pair.LocalEvent().get();
  const fsevent::Event* cloud = pair.RemoteEvent().get();
  if (local == nullptr || cloud == nullptr) return;
  if (local->Action != EventAction::Create || cloud->Action != EventAction::Create) return;
  if (local->EventSource != EventSource::Local || local->IsDir() || cloud->IsDir()) return;
  // The limit is inclusive: a file of exactly 1 << 20 bytes (1048576) is hashed here, one byte
  // more is left for Validate.
  if (local->Name != cloud->Name || local->Size != cloud->Size || local->Size > kWarmHashMaxSize) return;
  if (!local->Hash.empty()) return;
  if (auto sha = fs::GetSha1(local->Path); sha) local->Hash = std::move(*sha);
}

// Refuses null, non-local and folder events, then hashes the file at most once per event. An empty
// Hash means not yet computed, and a failed read leaves it empty, so the next call tries again.
clienterror::Result<std::string> Validator::calLocalEvtHash(fsevent::Event* evt) {
  if (evt == nullptr || evt->EventSource != EventSource::Local || evt->IsDir()) {
    return std::unexpected(clienterror::Error(ErrInvalidEvent));
  }
  if (evt->Hash.empty()) {
    auto sha = fs::GetSha1(evt->Path);
    if (!sha) return std::unexpected(sha.error());
    evt->Hash = *sha;
  }
  return evt->Hash;
}

}  // namespace sylvane::filechecker
