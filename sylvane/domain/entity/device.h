#pragma once

// Devices and their volumes as the device service sees them (not stored).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sylvane/domain/entity/text_type.h"

namespace sylvane::entity {

// The kind of device, as text.
struct DeviceType : TextType<DeviceType> {
  using TextType::TextType;
  const std::string& String() const { return Value; }
};

inline constexpr std::string_view kDeviceTypeMac = "mac";
inline constexpr std::string_view kDeviceTypeUsb = "usb";
inline constexpr std::string_view kDeviceTypeWin = "win";

inline constexpr std::string_view kDriveTypeFixed = "DRIVE_FIXED";
inline constexpr std::string_view kDriveTypeRemovable = "DRIVE_REMOVABLE";

// One volume of a device.
struct Partition {
  std::string DeviceName;
  ::sylvane::entity::DeviceType DeviceType;
  std::string Mountpoint;
  std::string Fstype;
  std::string DriveType;
  std::optional<std::uint64_t> VolumeSN;
  std::vector<std::string> Opts;

  // JSON object with the keys "device_name", "device_type", "mountpoint",
  // "fstype", "drive_type", "volume_sn" (null when unset) and "opts" (null
  // when empty), in that order.
  std::string ToJSON() const;

  friend bool operator==(const Partition&, const Partition&) = default;
};

// A mounted file system as the machine lists it, before it is grouped into
// devices.
struct DiskPartition {
  std::string Device;
  std::string Mountpoint;
  std::string Fstype;
  std::string DriveType;
  std::optional<std::uint64_t> VolumeSN;
  std::vector<std::string> Opts;
  std::string Label;

  friend bool operator==(const DiskPartition&, const DiskPartition&) = default;
};

// The file-system id as text: lower-case hexadecimal without leading zeros.
std::string FsIDText(std::uint64_t volumeSN);

struct DeviceModel {
  std::string DeviceID;  // empty until bound at the drive service
  std::string DeviceName;
  ::sylvane::entity::DeviceType DeviceType;
  std::map<std::string, Partition> PartitionMap;  // by mount point
  std::string DeviceInfo;
  std::string Manufacturer;

  bool IsBind() const { return !DeviceID.empty(); }

  friend bool operator==(const DeviceModel&, const DeviceModel&) = default;
};

}  // namespace sylvane::entity
