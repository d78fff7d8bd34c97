#pragma once

// Build information of the engine, fixed when the executable is built
// (none of it is read from the configuration). The OAuth client id and
// secret here are only defaults: the configuration may replace them (see
// app/config). The secret is never to be logged or printed. Any thread.

#include <string_view>

namespace sylvane::appinfo {

std::string_view Version();
std::string_view OS();
std::string_view Arch();
// The source revision the executable was built from.
std::string_view GitTag();
std::string_view ClientID();
std::string_view ClientSecret();
std::string_view ClientRedirectUrl();

}  // namespace sylvane::appinfo
