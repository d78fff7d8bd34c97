/*
 * Derives the values the engine reads from a mapping record: its stable id, its mode text, and its
 * settings with defaults filled in. GetID is the caching front of ComputeSyncMappingID, which
 * checks and joins five fields and hands the text to MappingMd5Hex. The filter getters share
 * GetMapString, and the numeric getters fall back only when a setting is absent. A stored zero
 * therefore passes through them, and EffectiveRoutineCount deals with it for worker counts.
 */
#include "sylvane/domain/entity/sync_mapping.h"

#include <openssl/evp.h>

#include <array>

namespace sylvane::entity {

namespace {

// The full-width colon (U+FF1A) that separates file-system id and path.
constexpr std::string_view kFullWidthColon = "\xEF\xBC\x9A";

clienterror::Result<std::string> MappingMd5Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_md5(), nullptr) != 1) {
    // Only a broken crypto library gets here; an id made of anything else
    // would silently collide, so the mapping gets no id.
    return std::unexpected(clienterror::New(ErrMappingIDDigest, "md5 digest failed"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, so the byte 0xa7 becomes "a7"; the 16 bytes of an MD5 give 32 digits.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace

std::string SyncMode::String() const {
  return Value == kSyncModeBackup ? std::string(kSyncModeBackup) : std::string(kSyncModeFullSync);
}

std::string GetMapString(const StringSet* set) {
  if (set == nullptr) return {};
  return GetMapString(*set);
}

std::string GetMapString(const StringSet& set) {
  std::string out;
  bool first = true;
  for (const auto& [key, member] : set) {
    (void)member;  // only the keys count
    // A flag rather than a test for empty output: an empty key adds no text, yet the key after it
    // still needs its bar, so the keys "" and "a" give "|a".
    if (!first) out.push_back('|');
    out += key;
    first = false;
  }
  return out;
}

std::int64_t SyncConfig::GetUploadSpeedLimit() const { return UploadSpeedLimit.value_or(kDefaultSpeedLimit); }
std::int64_t SyncConfig::GetDownloadSpeedLimit() const { return DownloadSpeedLimit.value_or(kDefaultSpeedLimit); }
std::uint32_t SyncConfig::GetUploadRoutineCnt() const { return UploadRoutineCount.value_or(kDefaultRoutineCount); }
std::uint32_t SyncConfig::GetDownloadRoutineCnt() const { return DownloadRoutineCount.value_or(kDefaultRoutineCount); }
std::string SyncConfig::GetExcludeFileExtString() const { return GetMapString(ExcludeFileExtMap); }
std::string SyncConfig::GetExcludeFileCategoryString() const { return GetMapString(ExcludeFileCategoryMap); }
std::string SyncConfig::GetIncludeFileExtString() const { return GetMapString(IncludeFileExtMap); }
std::string SyncConfig::GetIncludeFileCategoryString() const { return GetMapString(IncludeFileCategoryMap); }
std::uint64_t SyncConfig::GetSyncFileMinSize() const { return SyncFileMinSize.value_or(0); }
std::uint64_t SyncConfig::GetSyncFileMaxSize() const { return SyncFileMaxSize.value_or(0); }
bool SyncConfig::GetEnableDelete() const { return EnableDelete.value_or(false); }

// Only an explicit 0 is replaced here. An unset count has already become 10 in the getter, so
// unset runs with 10 workers and 0 with 5.
std::uint32_t EffectiveRoutineCount(std::uint32_t configured) {
  return configured == 0 ? kZeroRoutineCountFallback : configured;
}

clienterror::Result<std::string> ComputeSyncMappingID(std::string_view deviceID, std::string_view fsID,
                                                      std::string_view localPath, std::string_view syncMode,
                                                      std::string_view syncRootID) {
  // An incomplete mapping is a normal state: the result is a success holding "", distinct from the
  // error of a failed digest.
  if (deviceID.empty() || fsID.empty() || localPath.empty() || syncMode.empty() || syncRootID.empty()) {
    return std::string();
  }
  std::string joined;
  // The 6 covers the separators in bytes: three plain colons and the full-width colon, which takes
  // three in UTF-8.
  joined.reserve(deviceID.size() + fsID.size() + localPath.size() + syncMode.size() + syncRootID.size() + 6);
  joined.append(deviceID).append(":").append(fsID).append(kFullWidthColon);
  joined.append(localPath).append(":").append(syncMode).append(":").append(syncRootID);
  SYLVANE_TRY(std::string digest, MappingMd5Hex(joined));
  return "se-" + digest;
}

// The mode enters the hash as its raw text, not through String(), so "Backup" and "fullsync" give
// different ids although both read as full sync. An id already present is returned without
// comparing it to the fields. The reference points into this record and follows later changes to
// ID.
const std::string& SyncMapping::GetID() {
  if (!ID.empty()) return ID;
  // The id is fixed once computed: later edits of the five fields keep it.
  // A digest failure leaves the id empty, as for a mapping not yet complete.
  ID = ComputeSyncMappingID(DeviceID, FsID, LocalPath, SyncMode.Value, SyncRootID).value_or(std::string());
  return ID;
}

}  // namespace sylvane::entity
