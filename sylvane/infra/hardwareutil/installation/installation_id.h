#pragma once

// The identity of one installation of the engine: a random id made the
// first time a data folder is used and kept in it ("installation-id"), so
// that machines cloned from one image (one host name, one machine id) are
// still told apart, and the id survives restarts and updates. Safe to call
// from several processes on one data folder at once: all read the id that
// was written first. No threads of its own.

#include <string>

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::hardwareutil::installation {

SYLVANE_ERROR_CODE(ErrInstallationIDUnreadable);

inline constexpr const char* kInstallationIDFile = "installation-id";

// The id kept in dataPath, made and stored there when there is none (or
// what is there is not an id). Fails when the folder can be neither read
// nor written.
clienterror::Result<std::string> InstallationID(const std::string& dataPath);

}  // namespace sylvane::hardwareutil::installation
