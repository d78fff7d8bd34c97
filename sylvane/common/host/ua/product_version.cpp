#include "sylvane/common/host/ua/product_version.h"

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "sylvane/common/log/logger.h"

namespace sylvane::host::ua {
namespace {
using nlohmann::json;

// One hardware record of the profile, under the profile's JSON keys; every
// field may be missing. Only MachineModel is used.
struct SPHardwareDataType {
  std::optional<std::string> Name;                  // "_name"
  std::optional<std::string> ActivationLockStatus;  // "activation_lock_status"
  std::optional<std::string> BootRomVersion;        // "boot_rom_version"
  std::optional<std::string> ChipType;              // "chip_type"
  std::optional<std::string> CPUType;               // "cpu_type"
  std::optional<std::string> CPUSpeed;              // "current_processor_speed"
  std::optional<std::int64_t> CPUNumber;            // "packages"
  std::optional<std::string> L2CacheCore;           // "l2_cache_core"
  std::optional<std::string> L3Cache;               // "l3_cache"
  std::optional<std::string> MachineModel;          // "machine_model"
  std::optional<std::string> MachineName;           // "machine_name"
  std::optional<std::string> PhysicalMemory;        // "physical_memory"
  std::optional<std::string> PlatformUUID;          // "platform_UUID"
  std::optional<std::string> Serial;                // "serial_number"
};

// The parsed hardware profile: the records under "SPHardwareDataType".
struct SystemProfileInfo {
  std::vector<SPHardwareDataType> HardwareInfo;
};

// Reads one firmware attribute; nullopt when the file is absent or unreadable.
std::optional<std::string> ReadAttr(const std::filesystem::path& dir, const char* name) {
  std::ifstream in(dir / name);
  if (!in) return std::nullopt;
  std::string value;
  std::getline(in, value);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
  return value;
}

// The hardware profile of this machine in the profiler's JSON shape, built
// from the firmware tables; the product name is the model.
clienterror::Result<std::string> ProfileFromDmi(const std::filesystem::path& dir) {
  auto product = ReadAttr(dir, "product_name");
  if (!product) {
    return std::unexpected(
        clienterror::New(ExecCmdFailed, "hardware profile not readable", "Path", (dir / "product_name").string()));
  }
  json record = json::object();
  record["machine_model"] = *product;
  if (auto v = ReadAttr(dir, "sys_vendor")) record["machine_name"] = *v;
  if (auto v = ReadAttr(dir, "bios_version")) record["boot_rom_version"] = *v;
  if (auto v = ReadAttr(dir, "product_uuid")) record["platform_UUID"] = *v;
  json doc = json::object();
  doc["SPHardwareDataType"] = json::array({record});
  // Firmware texts need not be UTF-8; a stray byte must not abort the
  // encoding.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A field of the wrong type reads as missing, as a missing key does.
std::optional<std::string> TextField(const json& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::int64_t> IntField(const json& rec, const char* key) {
  auto it = rec.find(key);
  if (it == rec.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

SPHardwareDataType HardwareRecord(const json& rec) {
  SPHardwareDataType r;
  if (!rec.is_object()) return r;
  r.Name = TextField(rec, "_name");
  r.ActivationLockStatus = TextField(rec, "activation_lock_status");
  r.BootRomVersion = TextField(rec, "boot_rom_version");
  r.ChipType = TextField(rec, "chip_type");
  r.CPUType = TextField(rec, "cpu_type");
  r.CPUSpeed = TextField(rec, "current_processor_speed");
  r.CPUNumber = IntField(rec, "packages");
  r.L2CacheCore = TextField(rec, "l2_cache_core");
  r.L3Cache = TextField(rec, "l3_cache");
  r.MachineModel = TextField(rec, "machine_model");
  r.MachineName = TextField(rec, "machine_name");
  r.PhysicalMemory = TextField(rec, "physical_memory");
  r.PlatformUUID = TextField(rec, "platform_UUID");
  r.Serial = TextField(rec, "serial_number");
  return r;
}

}  // namespace

clienterror::Result<std::string> ParseHardwareProfile(std::string_view json_text) {
  json doc = json::parse(json_text, nullptr, false);
  const bool shaped = !doc.is_discarded() && doc.is_object() &&
                      (!doc.contains("SPHardwareDataType") || doc["SPHardwareDataType"].is_array() ||
                       doc["SPHardwareDataType"].is_null());
  if (!shaped) {
    clienterror::Error err =
        clienterror::New(UnmarshalFailed, "hardware profile is not valid JSON of the expected shape");
    log::Errorf("UnmarshalFailed", log::Error(err), log::String("Output", std::string(json_text)));
    return std::unexpected(err);
  }
  SystemProfileInfo info;
  const json list = doc.value("SPHardwareDataType", json::array());
  if (list.is_array()) {
    for (const json& rec : list) info.HardwareInfo.push_back(HardwareRecord(rec));
  }
  if (info.HardwareInfo.size() == 1) {
    const std::string model = info.HardwareInfo[0].MachineModel.value_or("");
    log::Infof("ProductVersion", log::String("Product", model));
    return model;
  }
  log::Errorf("UnmarshalHardwareInfoFailed", log::Reflect("SystemProfile", doc));
  return std::unexpected(clienterror::Error(UnmarshalHardwareInfoFailed));
}

clienterror::Result<std::string> GetProductVersionFrom(const std::filesystem::path& dmi_dir) {
  auto profile = ProfileFromDmi(dmi_dir);
  if (!profile) {
    log::Errorf("ExecCmdFailed", log::Error(profile.error()));
    return std::unexpected(profile.error());
  }
  return ParseHardwareProfile(*profile);
}

clienterror::Result<std::string> GetProductVersion() { return GetProductVersionFrom("/sys/class/dmi/id"); }

}  // namespace sylvane::host::ua
