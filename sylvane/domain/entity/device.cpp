#include "sylvane/domain/entity/device.h"

#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace sylvane::entity {

std::string Partition::ToJSON() const {
  // ordered_json keeps the record's field order in the text.
  nlohmann::ordered_json j;
  j["device_name"] = DeviceName;
  j["device_type"] = DeviceType.Value;
  j["mountpoint"] = Mountpoint;
  j["fstype"] = Fstype;
  j["drive_type"] = DriveType;
  j["volume_sn"] = VolumeSN ? nlohmann::ordered_json(*VolumeSN) : nlohmann::ordered_json(nullptr);
  j["opts"] = Opts.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(Opts);
  // Labels come from the system and need not be UTF-8.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string FsIDText(std::uint64_t volumeSN) {
  char buf[17];
  std::snprintf(buf, sizeof(buf), "%" PRIx64, volumeSN);
  return buf;
}

}  // namespace sylvane::entity
