#pragma once

// The engine's user agent, sent with every drive call and with the sign-in
// exchange: "sylvane/<version>(<os> <platform version>;<model>)[<host>;<git
// tag>]". Built once per process by its first user and kept; callers on any
// thread get the one cached text.

#include <functional>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/infra/hardwareutil/host/host_info.h"

namespace sylvane::veskclientfactory {

struct UserAgentSources {
  std::function<clienterror::Result<hardwareutil::host::HostInfo>()> host;  // empty: this machine
  std::function<clienterror::Result<std::string>()> model;                  // empty: the hardware profile
};

// Every part is placed as it is: nothing escaped or shortened.
std::string FormatUserAgent(std::string_view version, std::string_view os, std::string_view platform_version,
                            std::string_view model, std::string_view host_name, std::string_view git_tag);

// Builds the text from the sources; a failed model lookup gives "Unknown",
// unreadable host facts fail (logged "GetLocalHostInfo").
clienterror::Result<std::string> BuildUserAgent(const UserAgentSources& sources = {});

// The process's cached user agent, built on first need with the machine's
// sources; a failure caches nothing, so the next caller tries again.
clienterror::Result<std::string> CachedUserAgent();

}  // namespace sylvane::veskclientfactory
