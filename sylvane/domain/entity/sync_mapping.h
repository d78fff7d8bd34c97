#pragma once

// The mapping record that pairs one local folder with one cloud folder, and
// its per-mapping configuration.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/domain/entity/text_type.h"

namespace sylvane::entity {

inline constexpr std::string_view kSyncModeBackup = "backup";
inline constexpr std::string_view kSyncModeFullSync = "fullsync";

// Only the exact text "backup" means one-way backup.
struct SyncMode : TextType<SyncMode> {
  using TextType::TextType;

  // "backup" for exactly "backup", "fullsync" for anything else.
  std::string String() const;
};

// A set of texts; only the keys count (a key mapped to false is a member).
using StringSet = std::map<std::string, bool>;

// Members joined by "|"; a null or empty set gives "". The order is the set's
// iteration order and callers must not rely on it.
std::string GetMapString(const StringSet* set);
std::string GetMapString(const StringSet& set);

// Per-mapping configuration. Every scalar is optional; the getters give the
// defaults the engine runs with when a setting is absent.
struct SyncConfig {
  std::optional<std::int64_t> UploadSpeedLimit;
  std::optional<std::int64_t> DownloadSpeedLimit;
  std::optional<std::uint32_t> UploadRoutineCount;
  std::optional<std::uint32_t> DownloadRoutineCount;
  StringSet ExcludeFileExtMap;
  StringSet ExcludeFileCategoryMap;
  StringSet IncludeFileExtMap;
  StringSet IncludeFileCategoryMap;
  std::optional<std::uint64_t> SyncFileMinSize;
  std::optional<std::uint64_t> SyncFileMaxSize;
  std::optional<bool> EnableDelete;

  static constexpr std::int64_t kDefaultSpeedLimit = -1;
  static constexpr std::uint32_t kDefaultRoutineCount = 10;

  std::int64_t GetUploadSpeedLimit() const;     // -1 when unset
  std::int64_t GetDownloadSpeedLimit() const;   // -1 when unset
  std::uint32_t GetUploadRoutineCnt() const;    // 10 when unset
  std::uint32_t GetDownloadRoutineCnt() const;  // 10 when unset
  std::string GetExcludeFileExtString() const;
  std::string GetExcludeFileCategoryString() const;
  std::string GetIncludeFileExtString() const;
  std::string GetIncludeFileCategoryString() const;
  std::uint64_t GetSyncFileMinSize() const;  // 0 when unset
  std::uint64_t GetSyncFileMaxSize() const;  // 0 when unset
  bool GetEnableDelete() const;              // false when unset
};

// The worker count the engine applies: a configured 0 would stall every
// transfer, so it runs with this many instead.
inline constexpr std::uint32_t kZeroRoutineCountFallback = 5;
std::uint32_t EffectiveRoutineCount(std::uint32_t configured);

// Engine states as the mapping's `State` text.
inline constexpr std::string_view kStateInit = "Init";
inline constexpr std::string_view kStateStarting = "Starting";
inline constexpr std::string_view kStateFullScan = "FullScan";
inline constexpr std::string_view kStateSync = "Sync";
inline constexpr std::string_view kStateCompleted = "Completed";
inline constexpr std::string_view kStateStopped = "Stopped";
inline constexpr std::string_view kStatePaused = "Paused";
inline constexpr std::string_view kStateAbnormal = "Abnormal";
inline constexpr std::string_view kStateResuming = "Resuming";

// One mapping. Strings are UTF-8; empty means "not set". The record has no
// lock: its owner (the mapping service) serialises changes.
struct SyncMapping {
  std::string ID;
  std::string DeviceName;
  std::string DeviceID;
  std::string UserID;
  std::string FsID;
  std::string FsIDOnCloud;
  std::string LocalPath;
  std::string LocalPathOnCloud;
  std::string RootInode;
  std::string DomainID;
  std::string DriveID;
  std::string SyncRootID;
  ::sylvane::entity::SyncMode SyncMode;
  std::int64_t Epoc = 0;
  std::string LastRemoteCursor;
  std::string Name;
  std::string State;  // in memory only
  std::string InitialState;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::shared_ptr<::sylvane::entity::SyncConfig> SyncConfig;  // may be null
  std::string StopReason;
  std::string AdditionData;  // in memory only
  std::string LastSyncTime;

  // The mapping id: `ID` when set; otherwise, once device id, file-system id,
  // local path, mode and sync root id are all set, "se-" and the lower-case
  // hex MD5 of "<DeviceID>:<FsID>\uFF1A<LocalPath>:<SyncMode>:<SyncRootID>",
  // stored in `ID` for good. Empty (and nothing stored) while any is unset.
  const std::string& GetID();
};

// The digest behind a mapping id could not be computed (a broken crypto library).
SYLVANE_ERROR_CODE(ErrMappingIDDigest);

// The id the mapping with these five fields gets; empty when any is empty.
clienterror::Result<std::string> ComputeSyncMappingID(std::string_view deviceID, std::string_view fsID,
                                                      std::string_view localPath, std::string_view syncMode,
                                                      std::string_view syncRootID);

}  // namespace sylvane::entity
