#include "sylvane/common/host/ua/product_version.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "sylvane/common/log/logger.h"

namespace sylvane::host::ua {
namespace {
using nlohmann::json;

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
  const json list = doc.value("SPHardwareDataType", json::array());
  if (list.is_array() && list.size() == 1) {
    const json& rec = list[0];
    std::string model;
    if (rec.is_object() && rec.contains("machine_model") && rec["machine_model"].is_string()) {
      model = rec["machine_model"].get<std::string>();
    }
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
