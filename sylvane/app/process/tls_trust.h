#pragma once

// Which roots the engine's HTTPS requests trust: the system store, or the
// OpenSSL convention's SSL_CERT_FILE (a PEM bundle) and SSL_CERT_DIR (a
// folder of PEM files) when set, so a private deployment or a test can
// trust its own CA. Verification is never turned off. Read once at
// start-up on the main thread; the result may be read from any thread.

#include <functional>
#include <optional>
#include <string>

#include "sylvane/common/clienterror/client_error.h"

namespace sylvane::app::process {

using EnvFunc = std::function<std::optional<std::string>(const char* name)>;

// The PEM roots named by the environment; empty when neither variable is
// set (the system store). A named file or folder that yields no
// certificate is an error.
clienterror::Result<std::string> LoadTlsTrust(const EnvFunc& env);

// Loads the roots from the process environment, hands them to the token
// requests and the cloud clients.
clienterror::Error InstallTlsTrust();

}  // namespace sylvane::app::process
