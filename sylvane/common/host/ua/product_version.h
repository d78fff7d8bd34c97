#pragma once

// The machine's model name for the user agent, read from the hardware
// profile. Failures come back as errors (and are logged); nothing is cached.
// Free functions without shared state: any thread may call them.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::host::ua {

SYLVANE_ERROR_CODE(ExecCmdFailed);
SYLVANE_ERROR_CODE(UnmarshalFailed);
SYLVANE_ERROR_CODE(UnmarshalHardwareInfoFailed);

// The model name from the hardware profile; an error when the profile
// cannot be read or does not hold exactly one hardware record.
clienterror::Result<std::string> GetProductVersion();

// Reads the profile from the firmware tables under `dmi_dir` (normally
// /sys/class/dmi/id) instead of the default place.
clienterror::Result<std::string> GetProductVersionFrom(const std::filesystem::path& dmi_dir);

// Parses a hardware profile document ({"SPHardwareDataType": [...]}) and
// picks the model of its only record.
clienterror::Result<std::string> ParseHardwareProfile(std::string_view json_text);

}  // namespace sylvane::host::ua
