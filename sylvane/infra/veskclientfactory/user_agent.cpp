/*
 * Collects the host facts, the model and the build's version and tag, and joins them into one user
 * agent text. CachedUserAgent runs BuildUserAgent under a lock and keeps the first success, while
 * FormatUserAgent only does the joining.
 */
#include "sylvane/infra/veskclientfactory/user_agent.h"

#include <fmt/format.h>

#include <mutex>

#include "sylvane/appinfo/appinfo.h"
#include "sylvane/common/host/ua/product_version.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"

namespace sylvane::veskclientfactory {

std::string FormatUserAgent(std::string_view version, std::string_view os, std::string_view platform_version,
                            std::string_view model, std::string_view host_name, std::string_view git_tag) {
  return fmt::format("sylvane/{}({} {};{})[{};{}]", version, os, platform_version, model, host_name, git_tag);
}

clienterror::Result<std::string> BuildUserAgent(const UserAgentSources& sources) {
  // An empty std::function tests false, so each source falls back on its own: a caller may replace
  // just the host and keep the real model.
  auto info = sources.host ? sources.host() : hardwareutil::host::GetLocalHostInfo(runtime::Context::Background());
  if (!info) {
    log::Errorf("GetLocalHostInfo", log::Error(info.error()));
    return std::unexpected(info.error());
  }
  auto model = sources.model ? sources.model() : host::ua::GetProductVersion();
  return FormatUserAgent(appinfo::Version(), info->OS, info->PlatformVersion, model ? *model : "Unknown",
                         info->Hostname, appinfo::GitTag());
}

clienterror::Result<std::string> CachedUserAgent() {
  static std::mutex mu;
  static std::string cached;
  std::lock_guard l(mu);
  // Empty means not built yet; a built text is never empty because the format starts with
  // "sylvane/". The lock is held through the build, so callers arriving meanwhile wait for its
  // result.
  if (cached.empty()) {
    auto ua = BuildUserAgent();
    if (!ua) return ua;
    cached = std::move(*ua);
  }
  return cached;
}

}  // namespace sylvane::veskclientfactory
