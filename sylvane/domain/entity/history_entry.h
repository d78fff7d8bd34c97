#pragma once

// One line of a mapping's synchronisation history (not the transfer
// manager's record of the same name).

#include <cstdint>
#include <string>
#include <string_view>

#include "sylvane/common/runtime/timetext.h"

namespace sylvane::entity {

inline constexpr std::string_view kHistoryDirectionUpload = "upload";
inline constexpr std::string_view kHistoryDirectionDownload = "download";
inline constexpr std::string_view kHistoryFileTypeFile = "file";
inline constexpr std::string_view kHistoryFileTypeDir = "dir";

struct HistoryEntry {
  std::uint32_t ID = 0;  // assigned on insert
  std::string LocalPath;
  std::string FileName;
  std::string Action;     // operation action text
  std::string Direction;  // "upload" or "download"
  std::string FileType;   // "file" or "dir"
  std::string DomainID;
  std::string DriveID;
  std::string CloudParentFileID;
  std::string CloudFileID;
  std::string ShareID;
  std::string ShareLinkID;
  bool IsRapidUpload = false;
  ::sylvane::runtime::Time StartTime;
  ::sylvane::runtime::Time EndTime;
  std::int64_t FileSize = 0;
  std::int64_t transmittedSize = 0;  // in memory only, not stored
  std::int64_t TransSpeed = 0;
  std::int32_t State = 0;
  std::string Error;
  std::string CustomInfo;

  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

}  // namespace sylvane::entity
