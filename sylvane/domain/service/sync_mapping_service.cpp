/*
 * Creates, starts, stops, lists and deletes folder mappings, keeping the local table, the cloud
 * list and the engines in step. Requests take a shared record from the cache, copy it under
 * FieldsLock, call the engine with that lock released, and store the wanted state in the table as
 * InitialState. Engines report back through OnEngineStateChange, which updates the shared record
 * and may hand a failure to the retry thread. A second thread removes the folders of deleted
 * mappings. Where FieldsLock and the retry lock are held together, FieldsLock is taken first.
 */
#include "sylvane/domain/service/sync_mapping_service.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/log/field.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/common/runtime/thread.h"
#include "sylvane/common/runtime/timetext.h"
#include "sylvane/domain/syncengine/components/errors.h"
#include "sylvane/domain/syncengine/components/transient_stop.h"
#include "sylvane/domain/syncengine/sync_engine.h"

namespace sylvane::service {
namespace {

namespace stdfs = std::filesystem;
using clienterror::Error;
using clienterror::Result;

constexpr std::int32_t kCloudPageSize = 100;
// Age below which CompareMappingMap leaves a local mapping alone although the cloud list lacks it;
// exactly 60 s already counts as old.
constexpr auto kMergeGrace = std::chrono::seconds(60);
// Time between the rename of a deleted mapping's folder and the moment reapLoop may remove it.
constexpr auto kTombstoneDelay = std::chrono::seconds(1);

std::string Lower(std::string s) {
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF, which bytes above 0x7F would be where char is signed.
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string NowText(const runtime::Clock& clock) {
  return runtime::FormatRFC3339Milli(runtime::Time::FromSys(clock.Now()).UTC());
}

// Compares whole components, so "/a/../b" is found while "/a..b" is not. Running while i <= size
// lets an empty last component, as after a trailing slash, end the loop normally.
bool HasDotDot(std::string_view path) {
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    if (path.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

// Decodes one UTF-8 sequence; a broken byte stands for itself.
char32_t NextCodePoint(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xC3 is 110xxxxx, so two bytes. A lone continuation byte such
  // as 0xA9 matches no pattern, gives 0 and is treated as broken.
  int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    // Lies past the last Unicode code point, 0x10FFFF: a stray byte 0xE9 gives 0x1100E9 and so
    // does not equal the letter U+00E9. Only one byte is consumed, so decoding picks up again at
    // the next.
    return 0x110000 + b;
  }
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c >> 6) != 0x2) {
      ++i;
      return 0x110000 + b;
    }
    // Each continuation byte adds six bits: for 0xC3 0xA9, cp starts as 0x03 and becomes (0x03 <<
    // 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

// Simple case folding over Latin, Greek and Cyrillic letters.
char32_t Fold(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  // 0xD7 is the multiplication sign, which sits among the capitals without a lower case. U+00C9
  // gives 0xE9.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
    // Pairs: even upper, odd lower, except the run 0x139..0x148 and 0x179..0x17E.
    const bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // U+0100 is even and gives 0x101; U+0139 lies in an odd-upper run and gives 0x13A; the small
    // letter 0x101 comes back unchanged.
    if (oddUpper ? (c % 2 == 1) : (c % 2 == 0)) return c + 1;
    return c;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 0x20;
  // Final sigma counts as the ordinary small sigma, which the capital 0x3A3 also reaches by the +
  // 0x20 above.
  if (c == 0x3C2) return 0x3C3;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  // These capitals have their small letters 0x50 further on, not 0x20: U+0401 gives 0x451.
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

}  // namespace

std::string SyncEngineStateName(int state) {
  // Indexed by the engine's state number, so the order must not change. OnEngineStateChange tests
  // 5 (Completed) and 8 (Abnormal) as bare numbers, and the names are compared with the entity
  // state constants.
  static const char* const kNames[] = {"",          "Init",    "Starting", "FullScan", "Sync",
                                       "Completed", "Stopped", "Paused",   "Abnormal", "Resuming"};
  if (state < 1 || state > 9) return "";
  return kNames[state];
}

// Walks both texts by code point with an index each, since folded letters need not have the same
// byte length. Both must end together: "ab" against "abc" leaves j short of the end and gives
// false.
bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (Fold(NextCodePoint(a, i)) != Fold(NextCodePoint(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

// Equality ignores case, so "/data/Docs" and "/data/docs" conflict even on a file system that
// keeps both. The containment test runs both ways because either folder may be the outer one.
bool IsPathConflict(std::string_view a, std::string_view b) {
  return EqualFold(a, b) || fs::IsUnderPath(a, b) || fs::IsUnderPath(b, a);
}

// Splits the difference into mappings only the cloud has and local ones the cloud has dropped.
// Take a local mapping missing from the cloud list: created 30 s ago it is kept; created 90 s ago
// it is gone if its device was listed in full, and kept if not. A creation time that cannot be
// parsed counts as old. `cloud` is taken by value because matches are erased from it.
std::pair<std::vector<entity::SyncMapping>, std::vector<entity::SyncMapping>> CompareMappingMap(
    const std::map<std::string, entity::SyncMapping>& local, std::map<std::string, entity::SyncMapping> cloud,
    runtime::SysTime now, const std::set<std::string>& completedDevices) {
  std::vector<entity::SyncMapping> gone;
  for (const auto& [id, rec] : local) {
    auto created = runtime::ParseRFC3339(rec.CreatedAt);
    const bool old = !created || now - created->ToSys() >= kMergeGrace;
    if (!old) continue;  // the cloud may not list a fresh mapping yet
    if (cloud.erase(id) > 0) continue;
    // Absent from a list we did not see in full proves nothing.
    if (!completedDevices.contains(rec.DeviceName)) continue;
    gone.push_back(rec);
  }
  std::vector<entity::SyncMapping> cloudOnly;
  for (auto& [id, rec] : cloud) {
    // Fresh local mappings were skipped above before they could be erased from `cloud`. Without
    // this test they would be returned as cloud-only and inserted a second time.
    if (!local.contains(id)) cloudOnly.push_back(rec);
  }
  return {std::move(cloudOnly), std::move(gone)};
}

std::string GetMappingListStr(const std::vector<entity::SyncMapping>& records) {
  std::string out = "[";
  // Iterates over copies, so calling GetID leaves the caller's records untouched.
  for (auto rec : records) {
    out += rec.GetID() + "#" + rec.DeviceID + "#" + rec.FsID + "#" + rec.SyncMode.String() + "#" + rec.LocalPath + "#" +
           rec.SyncRootID + "  ";
  }
  return out + "]";
}

std::string ParseMountPointFromAdditionData(std::string_view data) {
  if (data.empty()) return "";
  // The last argument turns parse exceptions off: broken JSON comes back as a discarded value and
  // gives an empty text, just as a missing or non-string key does.
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "";
  auto it = j.find("mount_point");
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string ParseInstallationFromAdditionData(std::string_view data) {
  if (data.empty()) return "";
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "";
  auto it = j.find("installation");
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

Result<std::pair<std::string, std::string>> GetFullPathAndHexFsID(const std::string& cloudPath,
                                                                  const std::string& decimalID,
                                                                  const entity::DeviceModel& device) {
  // The volume number is matched as decimal text: VolumeSN 255 answers to "255", not to "ff". With
  // mount point "/mnt/d" and cloud path "/docs" the result is "/mnt/d/docs". Partitions without a
  // number cannot match, and the first match in map order wins.
  for (const auto& [mount, part] : device.PartitionMap) {
    if (!part.VolumeSN) continue;
    if (std::to_string(*part.VolumeSN) == decimalID) {
      return std::pair{part.Mountpoint + cloudPath, entity::FsIDText(*part.VolumeSN)};
    }
  }
  return std::unexpected(Error(ErrInvalidFsID));
}

// ---- construction ----

SyncMappingServiceImpl::SyncMappingServiceImpl(const runtime::Context& ctx, SyncMappingServiceOptions opt)
    : ctx_(ctx), opt_(std::move(opt)) {
  logger_ = opt_.Logger.With(log::String("DomainID", opt_.DomainID), log::String("UserId", opt_.UserID));
  cache_ = std::make_shared<SyncMappingCacheImpl>(opt_.MappingRepo, opt_.Logger);
  // A factory passed in can be shared with the engines, so both use one open store per mapping;
  // otherwise the service builds its own over the same data path that engineDbPath uses.
  history_ = opt_.HistoryRepos
                 ? opt_.HistoryRepos
                 : std::make_shared<SyncHistoryRepoFactoryImpl>(ctx_, opt_.DataPath, opt_.OpenHistoryRepo, opt_.Logger);
  // Started only once cache_ and history_ are set, because the retry thread reaches the cache
  // through retryDue.
  retrier_ = std::thread([this] {
    runtime::SetCurrentThreadName("mapping-retry");
    runtime::RunGuarded("mapping-retry", [this] { retryLoop(); });
  });
  reaper_ = std::thread([this] {
    runtime::SetCurrentThreadName("mapping-reaper");
    runtime::RunGuarded("mapping-reaper", [this] { reapLoop(); });
  });
}

// Each stop flag is set under the mutex its thread waits on, so a thread cannot test the flag,
// miss the notify and sleep on. The joins wait for work in hand, a folder removal or a retried
// start, before the members those threads use are destroyed.
SyncMappingServiceImpl::~SyncMappingServiceImpl() {
  {
    std::lock_guard lock(reap_->mu);
    reapStop_ = true;
    for (auto& t : tombstones_) {
      if (t->timer) ctx_.GetClock().Cancel(t->timer);
    }
  }
  reap_->cv.notify_all();
  if (reaper_.joinable()) reaper_.join();
  {
    std::lock_guard lock(retrySignal_->mu);
    retryStop_ = true;
    for (auto& [_, r] : retries_) {
      if (r.timer) ctx_.GetClock().Cancel(r.timer);
    }
  }
  retrySignal_->cv.notify_all();
  if (retrier_.joinable()) retrier_.join();
}

// The engines get weak pointers, so the registered callbacks neither keep the service alive nor
// reach it once it is gone. They are registered before the merge, and a failed merge fails the
// whole construction.
Result<std::shared_ptr<SyncMappingServiceImpl>> SyncMappingServiceImpl::New(const runtime::Context& ctx,
                                                                            SyncMappingServiceOptions opt) {
  std::shared_ptr<SyncMappingServiceImpl> svc(new SyncMappingServiceImpl(ctx, std::move(opt)));
  std::weak_ptr<SyncMappingServiceImpl> weak = svc;
  if (svc->opt_.Engines) {
    svc->opt_.Engines->RegisterCallbacks(
        [weak](const std::string& id, int from, int to, const std::string& reason) {
          if (auto s = weak.lock()) s->OnEngineStateChange(id, from, to, reason);
        },
        [weak](const entity::SyncMapping& m, const std::string& inode) {
          if (auto s = weak.lock()) s->OnRootInodeChanged(m, inode);
        });
  }
  if (auto err = svc->MergeMappingList(runtime::Context::Background(ctx.ClockPtr()))) return std::unexpected(err);
  return svc;
}

std::string SyncMappingServiceImpl::engineDbPath(const std::string& id) const {
  return SyncEngineDbPath(opt_.DataPath, opt_.DomainID, opt_.UserID, id);
}

// ---- creation ----

namespace {

// The statfs type numbers of the allowed file-system types.
const std::map<std::string, std::int64_t, std::less<>> kFsTypeMagic = {
    {"ext2", 0xEF53},    {"ext3", 0xEF53},      {"ext4", 0xEF53},
    {"xfs", 0x58465342}, {"btrfs", 0x9123683E}, {"f2fs", 0xF2F52010},
};

Result<std::int64_t> StatfsType(const std::string& path) {
  struct statfs st {};
  // A failure keeps errno in the error; checkOwnFsType passes it on rather than taking the type as
  // unsupported.
  if (::statfs(path.c_str(), &st) != 0) return std::unexpected(fs::NewPathError("statfs", path, errno));
  return static_cast<std::int64_t>(st.f_type);
}

// Only clean absolute paths name a folder unambiguously.
bool IsCleanAbsolutePath(const std::string& path) {
  // The path must already be in its cleaned form, and it is refused rather than repaired, so one
  // folder is not stored under two spellings. IsPathConflict compares these texts and relies on
  // that.
  return !path.empty() && path.front() == '/' && !HasDotDot(path) && runtime::CleanPath(path) == path;
}

}  // namespace

// Checks that a folder can be the root of a mapping: spelling first, then the file system, then
// the other mappings. A caller checking an existing mapping passes its id as `selfID`, so that the
// mapping does not conflict with its own row; an empty id compares against every row that can run.
Error SyncMappingServiceImpl::validateLocalRootPath(const runtime::Context& ctx, const std::string& path,
                                                    const std::string& driveType, const std::string& selfID) {
  if (!IsCleanAbsolutePath(path)) return ErrInvalidLocalPath;
  // The root folder is accepted only on a removable drive; elsewhere it would contain every other
  // mapping's folder.
  if (driveType != entity::kDriveTypeRemovable && path == "/") return ErrInvalidLocalPath;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return ErrLocalRootPathNotExist;
    if (e == EACCES || e == EPERM) return ErrLocalRootPathNoPermission;
    return fs::NewPathError("lstat", path, e);
  }
  // lstat reports a link in the last component as itself, so it is refused here; the stat below
  // would follow it and show the target. Links higher up in the path are followed by both calls.
  if (S_ISLNK(st.st_mode)) return ErrInvalidLocalPath;
  if (::stat(path.c_str(), &st) != 0) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return ErrLocalRootPathNotExist;
    if (e == EACCES || e == EPERM) return ErrLocalRootPathNoPermission;
    return ErrStatLocalRootPathFailed;
  }
  if (!S_ISDIR(st.st_mode)) return ErrLocalRootPathIsNotDir;
  // Read from the table on each call, so a record that MergeMappingList inserted a moment ago
  // already counts for the next one it checks.
  auto rows = opt_.MappingRepo->ListSyncMapping(ctx);
  if (!rows) return rows.error();
  for (auto& row : *rows) {
    if (!selfID.empty() && row.GetID() == selfID) continue;
    // A record stored "Abnormal" never runs, so it holds no folder.
    if (row.InitialState == entity::kStateAbnormal) continue;
    if (IsPathConflict(row.LocalPath, path)) return ErrSyncPathConflict;
  }
  return {};
}

// Compares the type the partition claims with what the folder itself reports. A folder on tmpfs
// under an ext4 mount reports 0x01021994 instead of 0xEF53 and is refused. ext2, ext3 and ext4
// share one number, so they pass for each other. A type missing from the table is refused even if
// AllowedFsTypes lists it.
Error SyncMappingServiceImpl::checkOwnFsType(const std::string& path, const entity::Partition& part) const {
  auto magic = kFsTypeMagic.find(Lower(part.Fstype));
  if (magic == kFsTypeMagic.end()) return ErrUnsupportedFsType;
  auto own = opt_.PathFsType ? opt_.PathFsType(path) : StatfsType(path);
  if (!own) return own.error();
  if (*own != magic->second) return ErrUnsupportedFsType;
  return {};
}

// For a USB device the path is stored relative to its mount point, so that it still holds when the
// disk is mounted elsewhere: "/mnt/usb/docs" under mount "/mnt/usb" becomes "/docs". Other device
// types keep the full path.
Result<std::string> SyncMappingServiceImpl::convertToLocalPathOnCloud(const runtime::Context& ctx,
                                                                      const std::string& path, const std::string& fsID,
                                                                      const entity::DeviceModel& device) {
  if (device.DeviceType.Value != entity::kDeviceTypeUsb) return path;
  SYLVANE_TRY(auto mount, opt_.Devices->GetMountPointByFsID(ctx, device.DeviceName, fsID));
  if (path.size() < mount.size() || path.compare(0, mount.size(), mount) != 0) {
    return std::unexpected(Error(ErrInvalidLocalPath));
  }
  return path.substr(mount.size());
}

// Checks the folder, fills in device, file system and inode, creates the cloud record, and only
// then inserts the local row. The mapping is not started here; that takes a StartSyncMapping call.
// Each failing step ends the request with its error, except the mount point look-up, which is only
// logged.
Result<entity::SyncMapping> SyncMappingServiceImpl::CreateSyncMapping(const runtime::Context& ctx,
                                                                      entity::SyncMapping m) {
  // Before the device look-up, which would answer a relative path with a
  // device it cannot hold.
  if (!IsCleanAbsolutePath(m.LocalPath)) {
    logger_.Warnf("ValidateLocalRootPathErr", log::NamedError("error", Error(ErrInvalidLocalPath)),
                  log::String("LocalPath", m.LocalPath));
    return std::unexpected(Error(ErrInvalidLocalPath));
  }
  auto dev = opt_.Devices->GetDeviceByPath(ctx, m.LocalPath);
  if (!dev) {
    logger_.Errorf("GetDeviceByPathErr", log::NamedError("error", dev.error()), log::String("LocalPath", m.LocalPath));
    return std::unexpected(dev.error());
  }
  auto part = opt_.Devices->GetPartitionByPath(ctx, *dev, m.LocalPath);
  if (!part) {
    logger_.Errorf("GetPartitionByPathErr", log::NamedError("error", part.error()),
                   log::String("DevicerName", dev->DeviceName),  // keep this spelling
                   log::String("LocalPath", m.LocalPath));
    return std::unexpected(part.error());
  }
  if (part->DriveType != entity::kDriveTypeFixed) {
    logger_.Warnf("DriveTypeUnsupported", log::String("DriveType", part->DriveType),
                  log::String("LocalPath", m.LocalPath), log::String("SyncMode", m.SyncMode.String()));
    return std::unexpected(Error(ErrUnsupportedDriveType));
  }
  if (!opt_.AllowedFsTypes.contains(Lower(part->Fstype))) {
    logger_.Warnf("FsTypeUnsupported", log::String("FsType", part->Fstype), log::String("LocalPath", m.LocalPath));
    return std::unexpected(Error(ErrUnsupportedFsType));
  }
  // A repeated request for a known mapping overlaps that mapping's own
  // folder; the conflict counts only once it is known not to be the same one.
  Error pendingConflict;
  if (auto err = validateLocalRootPath(ctx, m.LocalPath, part->DriveType, "")) {
    // Without a SyncRootID the request cannot be matched to a known mapping, so its conflict is
    // final at once. Other errors are final in either case.
    if (!err.Is(ErrSyncPathConflict) || m.SyncRootID.empty()) {
      logger_.Warnf("ValidateLocalRootPathErr", log::NamedError("error", err), log::String("LocalPath", m.LocalPath));
      return std::unexpected(err);
    }
    pendingConflict = err;
  }
  // The partition is the nearest listed mount above the folder; a folder on
  // a file system of its own that the list leaves out (tmpfs, proc) must
  // not pass for it.
  if (auto err = checkOwnFsType(m.LocalPath, *part)) {
    logger_.Warnf("FsTypeUnsupported", log::String("FsType", part->Fstype), log::String("LocalPath", m.LocalPath),
                  log::NamedError("error", err));
    return std::unexpected(Error(ErrUnsupportedFsType));
  }
  auto inode = fs::GetInodeString(m.LocalPath);
  if (!inode) {
    logger_.Errorf("GetInodeStringErr", log::NamedError("error", inode.error()), log::String("LocalPath", m.LocalPath));
    return std::unexpected(inode.error());
  }
  // Kept so that rootIsBack can later tell this folder from another one at the same path.
  m.RootInode = *inode;
  if (!dev->IsBind()) {
    if (auto err = opt_.Devices->BindDevice(ctx, *dev)) {
      logger_.Errorf("BindDeviceErr", log::NamedError("error", err), log::String("DeviceName", dev->DeviceName));
      return std::unexpected(err);
    }
  }
  m.DeviceName = dev->DeviceName;
  m.DeviceID = dev->DeviceID;
  auto fsID = opt_.Devices->GetFSIDByPath(ctx, *dev, m.LocalPath);
  if (!fsID) {
    logger_.Errorf("GetFSIDByPathErr", log::NamedError("error", fsID.error()), log::String("LocalPath", m.LocalPath));
    return std::unexpected(fsID.error());
  }
  logger_.Debugf("GetFSIDByPath", log::String("FsID", *fsID), log::String("LocalPath", m.LocalPath));
  // A file-system id sent by the caller must agree with the one found for the folder; an empty one
  // is simply filled in.
  if (!m.FsID.empty() && m.FsID != *fsID) {
    logger_.Warnf("InvalidFsID", log::String("LocalPath", m.LocalPath), log::String("RealFsID", *fsID),
                  log::String("FsID", m.FsID));
    return std::unexpected(Error(ErrInvalidFsID));
  }
  m.FsID = *fsID;
  if (!m.SyncRootID.empty()) {
    // Looked up only now that device and file system are filled in. A repeated request gets the
    // existing mapping as a success, and no second cloud record or row is made; the held-back
    // conflict is dropped.
    if (auto known = cache_->GetSyncMapping(ctx, m.GetID())) {
      logger_.Errorf("GetSyncMappingErr");
      return snapshot(known);
    }
  }
  if (pendingConflict) {
    logger_.Warnf("ValidateLocalRootPathErr", log::NamedError("error", pendingConflict),
                  log::String("LocalPath", m.LocalPath));
    return std::unexpected(pendingConflict);
  }
  auto onCloud = convertToLocalPathOnCloud(ctx, m.LocalPath, m.FsID, *dev);
  if (!onCloud) {
    logger_.Errorf("ConvertLocalPathErr", log::NamedError("error", onCloud.error()),
                   log::String("LocalPath", m.LocalPath));
    return std::unexpected(onCloud.error());
  }
  m.LocalPathOnCloud = *onCloud;
  nlohmann::json addition = nlohmann::json::object();
  // These keys are read back from the cloud record: getLocalPathAndFsID takes the presence of
  // "mount_point" as a sign that the file-system id is hexadecimal, and MergeMappingList compares
  // "installation" with its own.
  if (auto mount = opt_.Devices->GetMountPointByFsID(ctx, m.DeviceName, m.FsID)) {
    addition["mount_point"] = *mount;
  } else {
    logger_.Warnf("GetMountPointByFsIDErr", log::NamedError("error", mount.error()),
                  log::String("DeviceName", m.DeviceName), log::String("FsID", m.FsID));
  }
  if (!opt_.InstallationID.empty()) addition["installation"] = opt_.InstallationID;
  if (!addition.empty()) m.AdditionData = addition.dump();
  if (auto err = opt_.CloudMappings->CreateSyncMapping(ctx, m)) {
    logger_.Errorf("CreateSyncMappingErr", log::NamedError("error", err));
    return std::unexpected(err);
  }
  auto name = opt_.RootNames->GetFileName(ctx, m.DriveID, m.SyncRootID);
  if (!name) {
    logger_.Errorf("GetSyncRootFileErr", log::NamedError("error", name.error()));
    return std::unexpected(name.error());
  }
  m.Name = *name;
  m.DomainID = m.DomainID.empty() ? opt_.DomainID : m.DomainID;
  m.UserID = m.UserID.empty() ? opt_.UserID : m.UserID;
  const std::string id = m.GetID();
  if (auto err = opt_.MappingRepo->InsertSyncMapping(ctx, m)) {
    logger_.Errorf("InsertSyncMappingErr", log::NamedError("error", err));
    return std::unexpected(err);
  }
  // Old databases of a mapping with this id must never be reused.
  const std::string dbPath = engineDbPath(id);
  std::error_code ec;
  // A missing folder is no error for remove_all, so a first creation passes. A folder that cannot
  // be removed fails the request.
  stdfs::remove_all(dbPath, ec);
  if (ec) {
    auto err = fs::NewPathError("remove", dbPath, ec.value());
    logger_.Errorf("RemoveOldDbPathErr", log::NamedError("error", err), log::String("DBPath", dbPath));
    return std::unexpected(err);
  }
  logger_.Infof("RemoveOldDbPathSuccess", log::String("DBPath", dbPath));
  return m;
}

// ---- state ----

entity::SyncMapping SyncMappingServiceImpl::snapshot(const SyncMappingPtr& m) {
  // Copies the record under the lock, so callers can read State and StopReason freely, but the
  // copy does not follow later changes. The configuration is shared by pointer, not copied, which
  // is why updateSyncMapping replaces that object instead of editing it.
  std::lock_guard lock(cache_->FieldsLock());
  return *m;
}

// Derives State once, when it is still empty. A known engine gives its state name. With no engine,
// a stored Stopped, Paused or Abnormal is shown as it is, and any other InitialState shows as
// Stopped. If the engine query fails for another reason and none of those three is stored, State
// stays empty and the next call tries again.
void SyncMappingServiceImpl::fillSyncMappingState(const SyncMappingPtr& m) {
  {
    std::lock_guard lock(cache_->FieldsLock());
    if (!m->State.empty()) return;
  }
  std::string derived;
  // Asked with FieldsLock released, because engine callbacks take that lock themselves. State must
  // therefore be tested again afterwards, or a newer value from a callback would be overwritten.
  auto st = opt_.Engines->GetSyncEngineState(m->GetID());
  std::lock_guard lock(cache_->FieldsLock());
  if (!m->State.empty()) return;  // the engine callback got there first
  if (st) {
    derived = SyncEngineStateName(*st);
  } else {
    if (st.error().Is(ErrSyncEngineStopped)) derived = std::string(entity::kStateStopped);
    if (m->InitialState == entity::kStateStopped || m->InitialState == entity::kStatePaused ||
        m->InitialState == entity::kStateAbnormal) {
      derived = m->InitialState;
    }
  }
  m->State = derived;
  // No engine runs while the mapping waits for a passing cause: show it.
  if (derived == entity::kStateStopped || derived == entity::kStateAbnormal) {
    // Takes the retry lock while FieldsLock is held. Code that holds the retry lock must therefore
    // never ask for FieldsLock, or the two could block each other.
    if (auto reason = waitingReason(m->GetID()); !reason.empty()) {
      m->State = std::string(entity::kStateAbnormal);
      m->StopReason = reason;
    }
  }
}

// Works on a copy, so the pending reason reaches the caller without being written into the shared
// record. States other than Sync and Starting keep the reason they have.
entity::SyncMapping SyncMappingServiceImpl::withPendingReason(entity::SyncMapping rec) {
  // A running engine that is not done says why: the paths on which the
  // sides still differ.
  if (rec.State != "Sync" && rec.State != "Starting") return rec;
  auto engine = opt_.Engines->GetSyncEngine(rec.GetID());
  if (!engine || !*engine) return rec;
  if (auto reason = (*engine)->Base().PendingReason(); !reason.empty()) rec.StopReason = std::move(reason);
  return rec;
}

Result<entity::SyncMapping> SyncMappingServiceImpl::GetSyncMapping(const runtime::Context& ctx, const std::string& id) {
  auto m = cache_->GetSyncMapping(ctx, id);
  if (!m) return std::unexpected(Error(ErrSyncMappingNotFound));
  fillSyncMappingState(m);
  return withPendingReason(snapshot(m));
}

void SyncMappingServiceImpl::SetSyncStateChangeCallback(EngineStateCallback fn) {
  std::lock_guard lock(callbackMu_);
  syncStateChangeCallback_ = std::move(fn);
}

// Runs on whichever thread the engine reports from. It tells the listener first, then updates the
// shared record, and does the publishing, retry and table work after FieldsLock is released.
void SyncMappingServiceImpl::OnEngineStateChange(const std::string& id, int from, int to,
                                                 const std::string& stopReason) {
  logger_.Infof("SyncMappingStateChanged", log::String("SyncMappingID", id),
                log::String("FromState", SyncEngineStateName(from)), log::String("ToState", SyncEngineStateName(to)),
                log::String("StopReason", stopReason));
  EngineStateCallback cb;
  {
    std::lock_guard lock(callbackMu_);
    // Copied under its lock and called outside it, so a listener may itself call
    // SetSyncStateChangeCallback without blocking.
    cb = syncStateChangeCallback_;
  }
  if (cb) cb(id, from, to, stopReason);
  auto m = cache_->GetSyncMapping(ctx_, id);
  if (!m) {
    logger_.Errorf("GetSyncMappingFailed", log::String("SyncMappingID", id));
    return;
  }
  std::optional<entity::SyncMapping> abnormal;
  std::string lastSync;
  {
    std::lock_guard lock(cache_->FieldsLock());
    m->State = SyncEngineStateName(to);
    if (to == 8) {
      m->StopReason = stopReason;
      // Copied while locked, so the published record holds the state and reason of this very
      // change.
      abnormal = *m;
    } else {
      m->StopReason.clear();
    }
    if (to == 5) {
      m->LastSyncTime = NowText(ctx_.GetClock());
      lastSync = m->LastSyncTime;
    }
  }
  if (abnormal && opt_.Publish) opt_.Publish(kTopicEngineAbnormalStop, *abnormal);
  // Only causes that can pass by themselves are queued: a transient one such as a full disk, or a
  // root folder that went away. Other abnormal stops stay until someone acts.
  if (to == 8 && (components::IsTransientStopReason(stopReason) || WaitsForItsRoot(stopReason))) {
    waitForTransientCause(id, stopReason);
  }
  if (to == 5) {
    // A completed sync: the next passing cause waits the shortest time again.
    std::lock_guard lock(retrySignal_->mu);
    // An entry with a start still pending is kept, because erasing it would cancel that start. An
    // idle entry holds only the grown wait, which a completed sync makes obsolete.
    if (auto it = retries_.find(id); it != retries_.end() && !it->second.timer && !it->second.due) retries_.erase(it);
  }
  if (!lastSync.empty()) {
    // LastSyncTime is also written to the table. This goes through the public update, which
    // fetches the record by id and drops it from the cache afterwards.
    if (auto r = UpdateSyncMapping(ctx_, id, {opt::WithLastSyncTime(lastSync)}); !r) {
      logger_.Warnf("UpdateSyncMappingErr", log::String("SyncMappingID", id), log::NamedError("error", r.error()));
    }
  }
}

void SyncMappingServiceImpl::OnRootInodeChanged(const entity::SyncMapping& m, const std::string& curInode) {
  entity::SyncMapping rec = m;
  const std::string id = rec.GetID();
  logger_.Infof("RootInodeChanged", log::String("SyncMappingID", id), log::String("OriRootInode", rec.RootInode),
                log::String("CurRootInode", curInode));
  auto cached = cache_->GetSyncMapping(ctx_, id);
  // A mapping that can no longer be looked up is updated through a temporary object. The private
  // update is used because it takes the object directly and skips the state look-up.
  if (!cached) cached = std::make_shared<entity::SyncMapping>(rec);
  if (auto r = updateSyncMapping(ctx_, cached, {opt::WithRootInode(curInode)}); !r) {
    log::Errorf("UpdateSyncMappingErr", log::String("SyncMappingID", id), log::NamedError("error", r.error()));
  }
}

// ---- lifecycle ----

Error SyncMappingServiceImpl::startSyncMapping(const runtime::Context& ctx, const SyncMappingPtr& m) {
  entity::SyncMapping rec = snapshot(m);
  // A mapping stored "Abnormal" (a cloud record that failed its checks) is
  // never started, whether or not its state was derived yet.
  if (rec.State == entity::kStateAbnormal || (rec.State.empty() && rec.InitialState == entity::kStateAbnormal)) {
    // The stored reason becomes the error text, so the caller learns why the mapping stopped;
    // "Abnormal" stands in when there is none.
    return clienterror::Plain(rec.StopReason.empty() ? std::string(entity::kStateAbnormal) : rec.StopReason);
  }
  auto err = opt_.Engines->StartSyncEngine(ctx, rec);
  if (err && !err.Is(components::ErrSyncEngineAlreadyStarted)) {
    logger_.Errorf("StartSyncEngineErr", log::NamedError("error", err), log::String("SyncMappingID", rec.ID));
    // A full disk or a locked database at start: shown and tried again,
    // not a start that failed for good.
    if (auto transient = components::TransientStopReason(err)) {
      std::optional<entity::SyncMapping> shown;
      {
        std::lock_guard lock(cache_->FieldsLock());
        // If the engine has already reported this state and reason through OnEngineStateChange,
        // the event went out there and is not published again.
        if (m->State != entity::kStateAbnormal || m->StopReason != transient.Text()) {
          m->State = std::string(entity::kStateAbnormal);
          m->StopReason = transient.Text();
          shown = *m;
        }
      }
      if (shown && opt_.Publish) opt_.Publish(kTopicEngineAbnormalStop, *shown);
      waitForTransientCause(rec.GetID(), transient.Text());
      return {};
    }
    return err;
  }
  return {};
}

// Arms one delayed start for the mapping, or just refreshes the reason when one is already
// pending. The wait doubles from call to call up to a cap: with a first wait of 10 s and a cap of
// 60 s, say, it would go 10, 20, 40, 60, 60. Once the service is stopping, nothing is armed.
void SyncMappingServiceImpl::waitForTransientCause(const std::string& id, const std::string& reason) {
  std::lock_guard lock(retrySignal_->mu);
  if (retryStop_) return;
  auto& r = retries_[id];
  r.reason = reason;
  if (r.timer || r.due) return;  // one start pending at a time
  // `next` is zero in a new entry, which selects the first wait. It outlives a successful start,
  // so an engine that soon fails again waits longer; only erasing the entry resets it.
  const auto wait = r.next > runtime::Duration::zero() ? r.next : kTransientRetryFirst;
  // Looking for a folder costs a stat: a disk plugged in again is found soon.
  r.next = std::min<runtime::Duration>(wait * 2, WaitsForItsRoot(reason) ? kRootRetryMax : kTransientRetryMax);
  logger_.Warnf("WaitForTransientCause", log::String("SyncMappingID", id), log::String("StopReason", reason),
                log::Int64("WaitSeconds", std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
  std::weak_ptr<ReapSignal> weakSignal = retrySignal_;
  // The timer only marks the entry as due and wakes retryLoop, so a slow engine start does not run
  // on the clock's thread. The signal is held weakly: when the service has gone, the lock fails
  // and `this` is not touched.
  r.timer = ctx_.GetClock().ScheduleAfter(wait, [this, weakSignal, id] {
    auto sig = weakSignal.lock();
    if (!sig) return;
    std::lock_guard l(sig->mu);
    if (retryStop_) return;
    if (auto it = retries_.find(id); it != retries_.end()) {
      it->second.timer = 0;
      it->second.due = true;
    }
    sig->cv.notify_all();
  });
}

std::string SyncMappingServiceImpl::waitingReason(const std::string& id) {
  std::lock_guard lock(retrySignal_->mu);
  auto it = retries_.find(id);
  // An entry can exist with an empty reason, after a retried start succeeded; callers then treat
  // the mapping as not waiting.
  return it == retries_.end() ? std::string() : it->second.reason;
}

// Runs on the retry thread with the retry lock released. It ends in one of three ways: the wait is
// dropped, the start succeeds, or waitForTransientCause arms the next try.
void SyncMappingServiceImpl::retryDue(const std::string& id) {
  auto m = cache_->GetSyncMapping(ctx_, id);
  // A deleted mapping gives a null record, so its entry is erased below without a start.
  bool again = static_cast<bool>(m);
  entity::SyncMapping rec;
  if (m) {
    rec = snapshot(m);
    // Stopped or paused by the user, deleted, or running again meanwhile.
    auto running = opt_.Engines->GetSyncEngineState(id);
    // State 8 is an engine that is still known but stopped abnormally, which is exactly what
    // should be started again. In any other state the engine needs no help.
    again = rec.InitialState != entity::kStateStopped && rec.InitialState != entity::kStatePaused &&
            (!running || *running == 8);
  }
  if (!again) {
    std::lock_guard lock(retrySignal_->mu);
    retries_.erase(id);
    return;
  }
  const std::string reason = waitingReason(id);
  if (WaitsForItsRoot(reason) && !rootIsBack(rec)) {
    // Unmounted, or something else mounted or made in its place: look again
    // later, never start on it.
    waitForTransientCause(id, reason);
    return;
  }
  logger_.Infof("RetryStartSyncEngine", log::String("SyncMappingID", id), log::String("StopReason", reason));
  // Calls the engine directly, because startSyncMapping refuses a record whose State is Abnormal,
  // which is what a waiting mapping shows.
  auto err = opt_.Engines->StartSyncEngine(ctx_, rec);
  if (!err || err.Is(components::ErrSyncEngineAlreadyStarted)) {
    std::lock_guard lock(retrySignal_->mu);
    // Only the reason is cleared. The entry and its grown wait stay until OnEngineStateChange sees
    // a completed sync.
    if (auto it = retries_.find(id); it != retries_.end()) it->second.reason.clear();
    return;
  }
  logger_.Warnf("RetryStartSyncEngineErr", log::String("SyncMappingID", id), log::NamedError("error", err));
  if (auto transient = components::TransientStopReason(err)) {
    waitForTransientCause(id, transient.Text());
    return;
  }
  // The folder may vanish again between rootIsBack and the start, or the engine may refuse it as
  // another folder. Both mean the root is still away, so the old reason is kept.
  if (WaitsForItsRoot(reason) && (err.Is(ErrLocalRootPathNotExist) || err.Is(components::ErrLocalRootPathRemoved))) {
    waitForTransientCause(id, reason);
    return;
  }
  // Another failure ends the waiting; it is the mapping's reason now.
  {
    // Released before the retry lock below is taken, which keeps to the lock order of
    // fillSyncMappingState.
    std::lock_guard lock(cache_->FieldsLock());
    m->State = std::string(entity::kStateAbnormal);
    m->StopReason = err.Text();
  }
  std::lock_guard lock(retrySignal_->mu);
  retries_.erase(id);
}

// Compared by text because the reason comes from the engine callback as a string, not as an error.
// Changing the wording of one of these errors changes nothing here, as both sides use Text().
bool WaitsForItsRoot(std::string_view reason) {
  return reason == components::ErrLocalRootPathRemoved.Text() || reason == ErrDeviceRemoved.Text() ||
         reason == ErrLocalRootPathNotExist.Text();
}

bool SyncMappingServiceImpl::rootIsBack(const entity::SyncMapping& rec) {
  auto st = fs::Lstat(rec.LocalPath);
  if (!st || !st->IsDir || st->PathIsSymlink) return false;
  // The folder the mapping was made on: the same folder of the same file
  // system, not one of that name.
  auto inode = fs::GetInodeString(rec.LocalPath);
  // A mount point left empty after an unmount is still a directory but has its own inode: stored
  // "2", found "131073", so the wait goes on. A record without a stored inode cannot be recognised
  // and never counts as back.
  if (!inode || rec.RootInode.empty() || *inode != rec.RootInode) return false;
  // The inode alone repeats across fresh disks: the start compares the
  // folder's birth time as last started too, and refuses another folder as
  // removed, which keeps the mapping waiting. (The partition's id is no
  // help: it may change when the disk comes back under another device.)
  logger_.Infof("SyncRootBack", log::String("SyncMappingID", rec.ID), log::String("LocalPath", rec.LocalPath));
  return true;
}

void SyncMappingServiceImpl::retryLoop() {
  std::unique_lock lock(retrySignal_->mu);
  while (true) {
    retrySignal_->cv.wait(lock, [this] {
      return retryStop_ || std::ranges::any_of(retries_, [](const auto& kv) { return kv.second.due; });
    });
    if (retryStop_) return;
    auto it = std::ranges::find_if(retries_, [](const auto& kv) { return kv.second.due; });
    // Cleared before retryDue runs, because waitForTransientCause arms no timer while an entry is
    // still due.
    it->second.due = false;
    const std::string id = it->first;
    // retryDue takes this same mutex, which is not recursive, and an engine start can be slow. The
    // id was copied because the entry may be erased meanwhile and the iterator must not be used
    // again.
    lock.unlock();
    retryDue(id);
    lock.lock();
  }
}

Result<entity::SyncMapping> SyncMappingServiceImpl::StartSyncMapping(const runtime::Context& ctx,
                                                                     const std::string& id) {
  auto m = cache_->GetSyncMapping(ctx, id);
  if (!m) return std::unexpected(Error(ErrSyncMappingNotFound));
  if (auto err = startSyncMapping(ctx, m)) {
    logger_.Errorf("StartSyncMappingErr", log::NamedError("error", err), log::String("MappingID", id));
    return std::unexpected(err);
  }
  // Stored even when startSyncMapping merely queued a retry: retryDue gives up on mappings stored
  // as Stopped or Paused, so the wish to run has to be in the table.
  return UpdateSyncMapping(ctx, id, {opt::WithInitialState(std::string(entity::kStateStarting))});
}

Error SyncMappingServiceImpl::stopSyncMapping(const runtime::Context& ctx, const SyncMappingPtr& m) {
  entity::SyncMapping rec = snapshot(m);
  // Success without touching the engine, as none is running. StopSyncMapping can then still store
  // the user's wish.
  if (rec.State == entity::kStateAbnormal || rec.State == entity::kStateStopped) {
    logger_.Warnf("SyncMappingHasStopped", log::String("SyncMappingID", rec.ID), log::String("CurState", rec.State),
                  log::String("StopReason", rec.StopReason));
    return {};
  }
  if (auto err = opt_.Engines->StopSyncEngine(ctx, rec.ID)) {
    logger_.Errorf("StopSyncEngineErr", log::NamedError("error", err), log::String("SyncMappingID", rec.ID));
    return err;
  }
  return {};
}

Result<entity::SyncMapping> SyncMappingServiceImpl::StopSyncMapping(const runtime::Context& ctx,
                                                                    const std::string& id) {
  auto m = cache_->GetSyncMapping(ctx, id);
  if (!m) return std::unexpected(Error(ErrSyncMappingNotFound));
  fillSyncMappingState(m);
  if (auto err = stopSyncMapping(ctx, m)) {
    logger_.Errorf("StopSyncMappingErr", log::NamedError("error", err), log::String("SyncMappingID", id));
    return std::unexpected(err);
  }
  // Written also when the engine had already stopped by itself, so a retry that is still pending
  // finds Stopped and ends the wait.
  auto r = updateSyncMapping(ctx, m, {opt::WithInitialState(std::string(entity::kStateStopped))});
  if (!r) {
    logger_.Errorf("updateSyncMappingErr", log::NamedError("error", r.error()), log::String("SyncMappingID", id));
    return r;
  }
  logger_.Infof("StopEngineSuccess", log::String("SyncMappingID", id));
  return r;
}

Result<entity::SyncMapping> SyncMappingServiceImpl::PauseSyncMapping(const runtime::Context& ctx,
                                                                     const std::string& id) {
  auto m = cache_->GetSyncMapping(ctx, id);
  if (!m) return std::unexpected(Error(ErrSyncMappingNotFound));
  fillSyncMappingState(m);
  entity::SyncMapping rec = snapshot(m);
  if (rec.State == entity::kStateAbnormal || rec.State == entity::kStateStopped) {
    logger_.Warnf("SyncMappingHasStopped", log::String("SyncMappingID", id), log::String("CurState", rec.State),
                  log::String("StopReason", rec.StopReason));
    // Unlike StopSyncMapping, nothing is stored here: a stopped or abnormal mapping keeps its
    // InitialState, and the caller gets the record as it is, not an error.
    return rec;
  }
  if (auto err = opt_.Engines->PauseSyncEngine(ctx, id)) {
    logger_.Errorf("StopSyncEngineErr", log::NamedError("error", err), log::String("SyncMappingID", id));
    return std::unexpected(err);
  }
  auto r = updateSyncMapping(ctx, m, {opt::WithInitialState(std::string(entity::kStatePaused))});
  if (!r) {
    logger_.Errorf("updateSyncMappingErr", log::NamedError("error", r.error()), log::String("SyncMappingID", id));
    return r;
  }
  logger_.Infof("StopEngineSuccess", log::String("SyncMappingID", id));
  return r;
}

Result<entity::SyncMapping> SyncMappingServiceImpl::ResumeSyncMapping(const runtime::Context& ctx,
                                                                      const std::string& id) {
  auto m = cache_->GetSyncMapping(ctx, id);
  if (!m) return std::unexpected(Error(ErrSyncMappingNotFound));
  entity::SyncMapping rec = snapshot(m);
  // An abnormal mapping cannot be resumed, and its reason is returned as the error. The test is
  // repeated below because the state may only be derived, or may change, in between.
  if (rec.State == entity::kStateAbnormal) return std::unexpected(clienterror::Plain(rec.StopReason));
  fillSyncMappingState(m);
  rec = snapshot(m);
  auto running = opt_.Engines->GetSyncEngineState(id);
  if (rec.State == entity::kStateAbnormal) return std::unexpected(clienterror::Plain(rec.StopReason));
  // No engine, or one that is stopped, needs a full start; otherwise the engine is resumed. A
  // mapping paused before a restart shows this: its State is derived as Paused from the table, yet
  // no engine exists, so it is started.
  if (!running || rec.State == entity::kStateStopped) {
    if (running || running.error().Is(ErrSyncEngineStopped)) {
      if (auto err = startSyncMapping(ctx, m)) {
        logger_.Errorf("StartSyncEngineErr", log::NamedError("error", err), log::String("SyncMappingID", id));
        return std::unexpected(err);
      }
    } else {
      return std::unexpected(running.error());
    }
  } else if (auto err = opt_.Engines->ResumeSyncEngine(ctx, rec)) {
    logger_.Errorf("ResumeSyncEngineErr", log::NamedError("error", err), log::String("SyncMappingID", id));
    return std::unexpected(err);
  }
  return UpdateSyncMapping(ctx, id, {opt::WithInitialState(std::string(entity::kStateStarting))});
}

// The order matters. The engine is stopped and the history store closed before the folder that
// holds it is renamed. The cloud record goes before the local row, since a record left only in the
// cloud would come back with the next merge. Failures to stop or to close do not end the deletion,
// but a failed cloud deletion does, and the local row then stays.
Result<entity::SyncMapping> SyncMappingServiceImpl::DeleteSyncMapping(const runtime::Context& ctx,
                                                                      const std::string& id) {
  auto m = cache_->GetSyncMapping(ctx, id);
  if (!m) return std::unexpected(Error(ErrSyncMappingNotFound));
  fillSyncMappingState(m);
  (void)stopSyncMapping(ctx, m);
  entity::SyncMapping rec = snapshot(m);
  if (auto err = history_->CloseHistoryRepo(rec)) {
    logger_.Errorf("CloseHistoryRepoErr", log::NamedError("error", err), log::String("SyncMappingID", id));
  }
  if (auto err = opt_.CloudMappings->DeleteSyncMapping(ctx, rec)) {
    logger_.Errorf("DeleteSyncMappingErr", log::NamedError("error", err), log::String("SyncMappingID", id));
    return std::unexpected(err);
  }
  (void)cache_->RemoveSyncMapping(ctx, id);
  if (auto err = opt_.MappingRepo->DeleteSyncMapping(ctx, rec)) {
    logger_.Errorf("DeleteSyncMappingErr", log::NamedError("error", err), log::String("SyncMappingID", id));
    return std::unexpected(err);
  }
  buryEngineFolder(id);
  return rec;
}

Result<entity::SyncMapping> SyncMappingServiceImpl::UpdateSyncMapping(const runtime::Context& ctx,
                                                                      const std::string& id,
                                                                      const std::vector<opt::UpdateOptFunc>& opts) {
  auto m = cache_->GetSyncMapping(ctx, id);
  if (!m) return std::unexpected(Error(ErrSyncMappingNotFound));
  fillSyncMappingState(m);
  return updateSyncMapping(ctx, m, opts);
}

// Writes the table first, so a failed write leaves the shared record and the engine as they were.
// Only then is the configuration changed in memory and passed to a running engine.
Result<entity::SyncMapping> SyncMappingServiceImpl::updateSyncMapping(const runtime::Context& ctx,
                                                                      const SyncMappingPtr& m,
                                                                      const std::vector<opt::UpdateOptFunc>& opts) {
  opt::SyncMappingUpdateOpt o;
  for (const auto& f : opts) f(o);
  const std::string id = m->GetID();
  if (auto err = opt_.MappingRepo->UpdateSyncMapping(ctx, id, o.ConvertToRepoUpdateOptFuncList())) {
    logger_.Errorf("UpdateSyncMappingErr", log::NamedError("error", err), log::String("SyncMappingID", id));
    return std::unexpected(err);
  }
  bool given = false;
  std::shared_ptr<entity::SyncConfig> config;
  std::string state;
  {
    std::lock_guard lock(cache_->FieldsLock());
    // A fresh object: readers holding the old configuration keep a whole one.
    config =
        m->SyncConfig ? std::make_shared<entity::SyncConfig>(*m->SyncConfig) : std::make_shared<entity::SyncConfig>();
    given = o.UpdateSyncMappingConfig(config.get());
    if (given) m->SyncConfig = config;
    // Read under the same lock as the change, so the engine call can be decided and made after the
    // lock is released.
    state = m->State;
  }
  if (given && state != entity::kStateStopped && state != entity::kStateAbnormal) {
    auto err = opt_.Engines->ApplyConfig(ctx, id, *config);
    // The table already holds the new configuration, so an engine that refuses it causes a log
    // entry and not a failed update.
    if (err && !err.Is(ErrSyncEngineStopped)) {
      logger_.Warnf("NilConfigOrEngine", log::NamedError("error", err), log::String("SyncMappingID", id));
    }
  }
  (void)cache_->RemoveSyncMapping(ctx, id);
  // The cache has just dropped the record, but `m` keeps the object alive. The next look-up reads
  // the row again and hands out a new object.
  return snapshot(m);
}

// ---- engine folders of deleted mappings ----

void SyncMappingServiceImpl::buryEngineFolder(const std::string& id) {
  // Shared by all services of the process: two deletions at the same clock tick still get
  // different names, such as ".deleted-m1-5000-0" and ".deleted-m1-5000-1".
  static std::atomic<std::uint64_t> seq{0};
  const std::string dir = engineDbPath(id);
  // Renamed now, so that a mapping created again with this id keeps its own
  // new folder when the removal runs.
  const std::string tomb = (stdfs::path(dir).parent_path() /
                            (".deleted-" + id + "-" + std::to_string(ctx_.GetClock().Now().time_since_epoch().count()) +
                             "-" + std::to_string(seq.fetch_add(1))))
                               .string();
  std::error_code ec;
  // The new name is in the same parent folder, so this is a plain rename within it and no data is
  // copied.
  stdfs::rename(dir, tomb, ec);
  if (ec) {
    // A mapping whose engine never created a folder has nothing to remove, so this case passes
    // without a log entry.
    if (ec != std::errc::no_such_file_or_directory) {
      logger_.Errorf("DeleteSyncEngineDbPathErr", log::NamedError("error", fs::NewPathError("rename", dir, ec.value())),
                     log::String("Path", dir));
    }
    return;
  }
  auto t = std::make_shared<Tombstone>();
  t->path = tomb;
  std::lock_guard lock(reap_->mu);
  if (reapStop_) return;
  tombstones_.push_back(t);
  std::weak_ptr<Tombstone> weak = t;
  // Captures the signal and a weak tombstone but not `this`, so a timer that fires after the
  // service has ended touches only memory it still holds. The lock held here keeps the callback
  // from running its body before `timer` is set.
  t->timer = ctx_.GetClock().ScheduleAfter(kTombstoneDelay, [sig = reap_, weak] {
    std::lock_guard l(sig->mu);
    if (auto s = weak.lock()) s->due = true;
    sig->cv.notify_all();
  });
}

std::size_t SyncMappingServiceImpl::PendingTombstones() {
  std::lock_guard lock(reap_->mu);
  return tombstones_.size();
}

void SyncMappingServiceImpl::reapLoop() {
  std::unique_lock lock(reap_->mu);
  while (true) {
    reap_->cv.wait(
        lock, [this] { return reapStop_ || std::ranges::any_of(tombstones_, [](const auto& t) { return t->due; }); });
    if (reapStop_) return;
    auto it = std::ranges::find_if(tombstones_, [](const auto& t) { return t->due; });
    auto t = *it;
    // Removing a large folder takes time, and buryEngineFolder needs this lock. The shared pointer
    // `t` stays valid while the list changes, which the iterator would not.
    lock.unlock();
    std::error_code ec;
    stdfs::remove_all(t->path, ec);
    if (ec) {
      logger_.Errorf("DeleteSyncEngineDbPathErr",
                     log::NamedError("error", fs::NewPathError("remove", t->path, ec.value())),
                     log::String("Path", t->path));
    } else {
      logger_.Infof("DeleteSyncEngineDbPath", log::String("Path", t->path));
    }
    lock.lock();
    // Erased by pointer after the removal, so PendingTombstones still counts a folder being
    // removed. A failed removal is erased too and is not tried again.
    std::erase(tombstones_, t);
  }
}

// ---- listing and merge ----

Result<std::vector<entity::SyncMapping>> SyncMappingServiceImpl::ListSyncMapping(const runtime::Context& ctx) {
  auto list = cache_->ListSyncMapping(ctx);
  if (!list) {
    logger_.Errorf("ListSyncMappingErr", log::NamedError("error", list.error()));
    return std::unexpected(list.error());
  }
  std::vector<entity::SyncMapping> out;
  out.reserve(list->size());
  for (auto& m : *list) {
    // For a row that is not cached, the state is written to a temporary object, so each listing
    // derives it anew.
    fillSyncMappingState(m);
    out.push_back(withPendingReason(snapshot(m)));
  }
  return out;
}

// Turns the path and file-system id of a cloud record into local ones. Modes other than backup use
// the cloud values unchanged. For backups the device type decides: an absolute path on a desktop
// device is taken as it is, while other paths are joined to the mount point of the partition with
// the matching volume number.
Result<std::pair<std::string, std::string>> SyncMappingServiceImpl::getLocalPathAndFsID(const runtime::Context& ctx,
                                                                                        const std::string& deviceName,
                                                                                        const entity::SyncMapping& m) {
  auto dev = opt_.Devices->GetDeviceByName(ctx, deviceName);
  if (!dev) {
    logger_.Errorf("GetDeviceByNameErr", log::String("DeviceName", deviceName), log::NamedError("error", dev.error()));
    return std::unexpected(dev.error());
  }
  if (m.SyncMode.Value != entity::kSyncModeBackup) return std::pair{m.LocalPathOnCloud, m.FsIDOnCloud};
  Result<std::pair<std::string, std::string>> conv = std::unexpected(Error(ErrDeviceNotFound));
  const auto& type = dev->DeviceType.Value;
  if (type == entity::kDeviceTypeWin || type == entity::kDeviceTypeMac) {
    if (!m.LocalPathOnCloud.empty() && m.LocalPathOnCloud.front() == '/') {
      conv = std::pair{m.LocalPathOnCloud, m.FsIDOnCloud};
    } else {
      conv = GetFullPathAndHexFsID(m.LocalPathOnCloud, m.FsIDOnCloud, *dev);
    }
  } else if (type == entity::kDeviceTypeUsb) {
    std::string id = m.FsIDOnCloud;
    if (!ParseMountPointFromAdditionData(m.AdditionData).empty()) {
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), v, 16);
      // The whole text must be hexadecimal: "ff" becomes 255 and then "255", the decimal form
      // GetFullPathAndHexFsID compares. For "1g" from_chars stops at the g, so p is not at the end
      // and the id is refused.
      if (ec != std::errc() || p != id.data() + id.size()) return std::unexpected(Error(ErrInvalidFsID));
      id = std::to_string(v);
    }
    conv = GetFullPathAndHexFsID(m.LocalPathOnCloud, id, *dev);
  } else {
    return std::unexpected(Error(ErrDeviceNotFound));
  }
  if (!conv) {
    nlohmann::json parts = nlohmann::json::array();
    // Parsed without exceptions, so a partition text that is not valid JSON cannot turn this log
    // entry into a failure.
    for (const auto& [mp, p] : dev->PartitionMap) parts.push_back(nlohmann::json::parse(p.ToJSON(), nullptr, false));
    logger_.Errorf("InvalidFsID", log::String("DeviceName", deviceName), log::String("FsIDOnCloud", m.FsIDOnCloud),
                   log::String("LocalPathOnCloud", m.LocalPathOnCloud), log::String("AdditionData", m.AdditionData),
                   log::String("Partitions", parts.dump()));
    return std::unexpected(Error(ErrInvalidFsID));
  }
  logger_.Debugf("GetLocalPathAndFsIDSuccess", log::String("FsID", conv->second),
                 log::String("LocalPath", conv->first));
  return conv;
}

// Reads one device's cloud mappings page by page until an empty marker comes back. An error on any
// page discards the whole list, so a result is always complete, which CompareMappingMap needs
// before it may call a mapping gone.
Result<std::vector<entity::SyncMapping>> SyncMappingServiceImpl::listDeviceMapping(const runtime::Context& ctx,
                                                                                   const entity::DeviceModel& device) {
  std::vector<entity::SyncMapping> out;
  std::string marker;
  std::set<std::string> seen;
  while (true) {
    auto page = opt_.CloudMappings->ListSyncMapping(ctx, device, kCloudPageSize, marker);
    if (!page) {
      logger_.Errorf("ListSyncMappingFromCloudErr", log::String("DeviceName", device.DeviceName),
                     log::NamedError("error", page.error()));
      return std::unexpected(page.error());
    }
    for (auto& m : page->first) {
      auto conv = getLocalPathAndFsID(ctx, device.DeviceName, m);
      if (!conv) {
        // A record that cannot be placed on this machine is kept and marked Abnormal instead of
        // being left out. It stays visible with its reason, startSyncMapping refuses it, and it
        // blocks no folder in validateLocalRootPath.
        m.State = std::string(entity::kStateAbnormal);
        m.InitialState = std::string(entity::kStateAbnormal);
        m.StopReason = conv.error().Text();
        m.LocalPath = m.LocalPathOnCloud;
        m.FsID = m.FsIDOnCloud;
        logger_.Errorf("ConvertFromCloudLocalPathErr", log::String("DeviceName", device.DeviceName),
                       log::String("LocalPathOnCloud", m.LocalPathOnCloud), log::String("SyncMappingID", m.GetID()),
                       log::String("FsID", m.FsID), log::NamedError("error", conv.error()));
      } else {
        m.LocalPath = conv->first;
        m.FsID = conv->second;
        // A missing folder is only logged here; for a mapping new to this machine,
        // checkMergedMapping finds it again and marks the record.
        if (auto inode = fs::GetInodeString(m.LocalPath)) {
          m.RootInode = *inode;
        } else {
          logger_.Warnf("GetInodeString", log::String("LocalPath", m.LocalPath),
                        log::NamedError("error", inode.error()));
        }
      }
      m.LastSyncTime = m.UpdatedAt;
      m.GetID();
      out.push_back(std::move(m));
    }
    if (page->second.empty()) break;
    // A marker coming round again would page forever.
    if (!seen.insert(page->second).second) {
      Error err = clienterror::Plain("ListSyncMappingMarkerRepeated");
      logger_.Errorf("ListSyncMappingFromCloudErr", log::String("DeviceName", device.DeviceName),
                     log::NamedError("error", err));
      return std::unexpected(err);
    }
    marker = page->second;
  }
  return out;
}

Result<CloudMappingListing> SyncMappingServiceImpl::ListCloudSyncMapping(const runtime::Context& ctx) {
  auto bound = opt_.Devices->ListBindDevice(ctx);
  if (!bound) return std::unexpected(bound.error());
  std::map<std::string, entity::DeviceModel> devices;
  for (auto& d : *bound) {
    // Only accepted local devices are in the map, so a foreign device with the same name that
    // comes first does not hide the local one.
    if (devices.contains(d.DeviceName)) {
      logger_.Warnf("DeviceDuplicated", log::String("DeviceName", d.DeviceName));
      continue;
    }
    if (!opt_.Devices->IsLocalDevice(ctx, d)) continue;
    devices.emplace(d.DeviceName, d);
  }
  CloudMappingListing out;
  for (const auto& [name, d] : devices) {
    SYLVANE_TRY(auto list, listDeviceMapping(ctx, d));
    for (auto& m : list) out.Mappings.push_back(std::move(m));
    // Reached only after the device's list was read in full. Mappings of devices not in this set
    // are not deleted by the merge.
    out.CompletedDevices.insert(name);
  }
  return out;
}

void SyncMappingServiceImpl::fillCloudName(const runtime::Context& ctx, std::vector<entity::SyncMapping>& records) {
  // Names are an extra: a missing resolver, a failed request or an unknown id leaves the records
  // without a new name and does not stop the merge.
  if (records.empty() || !opt_.RootNames) return;
  auto names = opt_.RootNames->BatchGetFileName(ctx, records);
  if (!names) {
    log::Warnf("FillCloudNameErr", log::NamedError("error", names.error()));
    return;
  }
  for (auto& m : records) {
    if (auto it = names->find(m.GetID()); it != names->end()) {
      m.Name = it->second;
    } else {
      log::Warnf("GetCloudNameFailed", log::String("SyncMappingID", m.GetID()),
                 log::String("SyncRootID", m.SyncRootID));
    }
  }
}

// Puts a cloud record through checks like those of a local creation before it may run here. The
// first failure is returned, and the caller stores its text as the stop reason.
Error SyncMappingServiceImpl::checkMergedMapping(const runtime::Context& ctx, entity::SyncMapping& m) {
  auto dev = opt_.Devices->GetDeviceByPath(ctx, m.LocalPath);
  if (!dev) return dev.error();
  // The path exists on this machine but may now lie on another device than the one the record was
  // made for.
  if (dev->DeviceName != m.DeviceName) return ErrInvalidLocalPath;
  auto part = opt_.Devices->GetPartitionByPath(ctx, *dev, m.LocalPath);
  if (!part) return part.error();
  if (auto err = validateLocalRootPath(ctx, m.LocalPath, part->DriveType, m.GetID())) return err;
  // The folder must lie on the file system the cloud record names.
  auto fsID = opt_.Devices->GetFSIDByPath(ctx, *dev, m.LocalPath);
  if (!fsID) return fsID.error();
  if (*fsID != m.FsID) return ErrInvalidFsID;
  return {};
}

// Brings the local table in line with the cloud: cloud-only mappings are checked and inserted, and
// those gone from the cloud are deleted. The table and the cloud list must both be read before
// anything is written, so a failed read changes nothing.
Error SyncMappingServiceImpl::MergeMappingList(const runtime::Context& ctx) {
  auto rows = opt_.MappingRepo->ListSyncMapping(ctx);
  if (!rows) return rows.error();
  SYLVANE_TRY(auto cloud, ListCloudSyncMapping(ctx));
  std::map<std::string, entity::SyncMapping> localMap, cloudMap;
  for (auto& r : *rows) localMap[r.GetID()] = r;
  for (auto& r : cloud.Mappings) cloudMap[r.GetID()] = r;
  auto [cloudOnly, gone] =
      CompareMappingMap(localMap, std::move(cloudMap), ctx.GetClock().Now(), cloud.CompletedDevices);
  // A mapping another installation made under this device name (a clone
  // of this machine) is that installation's: taken here, two engines
  // would sync one folder.
  std::erase_if(cloudOnly, [&](entity::SyncMapping& m) {
    const std::string owner = ParseInstallationFromAdditionData(m.AdditionData);
    // Dropped only when both sides are known and differ: with own id "A", a record of "B" is left
    // out, while a record without an owner is taken.
    if (owner.empty() || opt_.InstallationID.empty() || owner == opt_.InstallationID) return false;
    logger_.Infof("CloudSyncMappingOfAnotherInstallation", log::String("SyncMappingID", m.GetID()),
                  log::String("LocalPath", m.LocalPath), log::String("Installation", owner));
    return true;
  });
  fillCloudName(ctx, cloudOnly);
  for (auto& m : cloudOnly) {
    // Records already marked by listDeviceMapping keep their first reason. Each record is inserted
    // before the next is checked, so of two cloud mappings on overlapping folders the first can
    // run and the second is stored as Abnormal with the conflict as its reason.
    if (m.InitialState != entity::kStateAbnormal) {
      if (auto err = checkMergedMapping(ctx, m)) {
        logger_.Warnf("CloudSyncMappingCheckFailed", log::String("SyncMappingID", m.GetID()),
                      log::String("LocalPath", m.LocalPath), log::NamedError("error", err));
        m.State = std::string(entity::kStateAbnormal);
        m.InitialState = std::string(entity::kStateAbnormal);
        m.StopReason = err.Text();
      }
    }
    (void)opt_.MappingRepo->InsertSyncMapping(ctx, m);
  }
  for (auto& m : gone) (void)opt_.MappingRepo->DeleteSyncMapping(ctx, m);
  return {};
}

Error SyncMappingServiceImpl::RemoveSyncMappingByDevice(const runtime::Context& ctx, const std::string& deviceName) {
  SYLVANE_TRY(auto list, ListSyncMapping(ctx));
  for (auto& m : list) {
    if (m.DeviceName != deviceName) continue;
    // The text of ErrDeviceRemoved is one that WaitsForItsRoot accepts, so a stop reported with it
    // makes the mapping wait for its disk. The first failure ends the loop, and later mappings of
    // the device are then not stopped.
    if (auto err = opt_.Engines->AbnormalStopSyncEngine(ctx, m.GetID(), ErrDeviceRemoved)) {
      logger_.Errorf("AbnormalStopSyncEngineErr", log::NamedError("error", err), log::String("SyncMappingID", m.ID));
      return err;
    }
  }
  return {};
}

// ---- history ----

Result<std::vector<entity::HistoryEntry>> SyncMappingServiceImpl::ListSyncHistory(const runtime::Context& ctx,
                                                                                  const std::string& id,
                                                                                  const repo::ListHistoryOption& o) {
  auto m = cache_->GetSyncMapping(ctx, id);
  if (!m) return std::unexpected(Error(ErrSyncMappingNotFound));
  // Opens the store when no one has yet, so history can be read while the engine is stopped. The
  // snapshot avoids reading the shared record without its lock.
  auto repo = history_->GetHistoryRepo(snapshot(m));
  if (!repo) {
    logger_.Errorf("GetHistoryRepoErr", log::NamedError("error", repo.error()), log::String("SyncMappingID", id));
    return std::unexpected(repo.error());
  }
  return (*repo)->ListHistory(ctx, o);
}

Error SyncMappingServiceImpl::ClearSyncHistory(const runtime::Context& ctx, const std::string& id,
                                               const repo::ClearOption& o) {
  auto m = cache_->GetSyncMapping(ctx, id);
  if (!m) return ErrSyncMappingNotFound;
  auto repo = history_->GetHistoryRepo(snapshot(m));
  if (!repo) {
    logger_.Errorf("GetHistoryRepoErr", log::NamedError("error", repo.error()), log::String("SyncMappingID", id));
    return repo.error();
  }
  return (*repo)->ClearHistory(ctx, o);
}

Error SyncMappingServiceImpl::DeleteSyncHistory(const runtime::Context& ctx, const std::string& id,
                                                std::uint32_t entryID) {
  auto m = cache_->GetSyncMapping(ctx, id);
  if (!m) return ErrSyncMappingNotFound;
  auto repo = history_->GetHistoryRepo(snapshot(m));
  if (!repo) {
    logger_.Errorf("GetHistoryRepoErr", log::NamedError("error", repo.error()), log::String("SyncMappingID", id));
    return repo.error();
  }
  return (*repo)->DeleteHistory(ctx, entryID);
}

std::pair<std::int64_t, Error> SyncMappingServiceImpl::GetSyncHistoryCount(const runtime::Context& ctx,
                                                                           const std::string& id) {
  auto m = cache_->GetSyncMapping(ctx, id);
  // -1 marks a failed look-up, so that a mapping without history entries can be told from one that
  // could not be read.
  if (!m) return {-1, ErrSyncMappingNotFound};
  auto repo = history_->GetHistoryRepo(snapshot(m));
  if (!repo) {
    log::Errorf("GetHistoryRepoErr", log::NamedError("error", repo.error()));
    return {-1, repo.error()};
  }
  return {(*repo)->GetHistoryCount(ctx), {}};
}

}  // namespace sylvane::service
