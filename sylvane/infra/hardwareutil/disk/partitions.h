#pragma once

// The machine's mounted file systems as partitions: physical file systems
// only, each with its drive type and a 64-bit file-system id. Read from
// /proc/self/mountinfo; the pieces that read the system are injectable so
// the listing rules can be checked on any text.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/domain/entity/device.h"

namespace sylvane::hardwareutil::disk {

SYLVANE_ERROR_CODE(ErrGetFsIDFailed);
SYLVANE_ERROR_CODE(ErrMountTableUnreadable);

inline constexpr std::string_view kDriveFixed = "DRIVE_FIXED";
inline constexpr std::string_view kDriveRemovable = "DRIVE_REMOVABLE";

using Partition = entity::DiskPartition;

// Keys "devicemock", "mountpoint", "fstype", "drive_type", "volume_sn",
// "opts", "label" (the log form of the record).
std::string PartitionJSON(const Partition& p);

// One line of the mount table.
struct MountEntry {
  std::uint32_t Major = 0;
  std::uint32_t Minor = 0;
  std::string Mountpoint;
  std::string Fstype;
  std::string Source;
  std::vector<std::string> Opts;
};

// The mount table's fields escape blanks, tabs, new lines and backslashes as
// three octal digits ("\040"); anything else stays as it is.
std::string DecodeMountField(std::string_view field);
// Lines that do not have the table's shape are skipped.
std::vector<MountEntry> ParseMountInfo(std::string_view text);
// The file-system types /proc/filesystems marks "nodev" (no backing device).
std::set<std::string, std::less<>> NodevTypes(std::string_view procFilesystems);
// A file system backed by a device: not "nodev", and none of the automount,
// compressed image, overlay or user-space types.
bool IsPhysical(const MountEntry& m, const std::set<std::string, std::less<>>& nodev);

// The id from the statistics' two signed words: the first, sign-extended,
// in the upper half; the second, sign-extended, or-ed over the whole (so a
// negative second word fills the upper half).
std::uint64_t CombineFsIDWords(std::int32_t first, std::int32_t second);
clienterror::Result<std::uint64_t> GetFsID(const std::string& mountPoint);

// Mount points of the host's own system layout that are rewritten, and the
// drive type they take. Kept as a table so it can be extended per system.
struct MountRewrite {
  std::string_view prefix;       // matched at the start of the mount point
  bool exact = false;            // the whole mount point must equal prefix
  std::string_view replacement;  // joined as a path with what follows prefix
  bool removable = false;
};
extern const std::vector<MountRewrite> kMountRewrites;

// What the listing reads from the system; the defaults read this machine.
struct SystemView {
  std::function<clienterror::Result<std::string>()> mountInfo;
  std::function<std::string()> fileSystems;
  std::function<bool(const MountEntry&)> removable;
  std::function<std::string(const MountEntry&)> label;
  std::function<clienterror::Result<std::uint64_t>(const std::string&)> fsID;
};
// Where the machine's view reads; the defaults are this machine's files.
struct SystemPaths {
  std::string mountInfo = "/proc/self/mountinfo";
  std::string fileSystems = "/proc/filesystems";
  std::string sysRoot = "/sys";
  std::string byLabelDir = "/dev/disk/by-label";
};
// A view serves one listing: it reads the label links once, on first use.
SystemView MachineView(const SystemPaths& paths = {});

// Removable per the block layer's flag of the backing disk, or mounted
// under a media folder; the volume label from the by-label links.
bool IsRemovableMount(const MountEntry& m, const std::string& sysRoot = "/sys");
std::string VolumeLabel(const MountEntry& m, const std::string& byLabelDir = "/dev/disk/by-label");

// Partitions in table order. A file system whose id cannot be read is left
// out with an error record; a table that cannot be read is the error.
clienterror::Result<std::vector<Partition>> GetPartitions(const SystemView& view);
clienterror::Result<std::vector<Partition>> GetPartitions();

}  // namespace sylvane::hardwareutil::disk
