#pragma once

// Reads a small credential file (key file, OIDC token, profile) whole. Only
// regular files are read (a FIFO or device would block or never end) and at
// most 1 MiB; errors read like the platform's: "open <path>: <reason>".
// Any thread.

#include <string>

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::sdk::credentials {

inline constexpr std::size_t kMaxCredentialFileBytes = 1 << 20;

clienterror::Result<std::string> ReadCredentialFile(const std::string& path);

}  // namespace sylvane::sdk::credentials
