#include "sylvane/infra/hardwareutil/host/host_info.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sylvane/common/fs/fs.h"

namespace sylvane::hardwareutil::host {

std::string HostInfo::ToJSON() const {
  nlohmann::ordered_json j;
  j["hostname"] = Hostname;
  j["uptime"] = Uptime;
  j["bootTime"] = BootTime;
  j["procs"] = Procs;
  j["os"] = OS;
  j["platform"] = Platform;
  j["platformFamily"] = PlatformFamily;
  j["platformVersion"] = PlatformVersion;
  j["kernelVersion"] = KernelVersion;
  j["kernelArch"] = KernelArch;
  j["hostId"] = HostID;
  return j.dump();
}

namespace {

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  if (in) std::getline(in, line);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

// VERSION_ID from an os-release file, quotes removed.
std::string ReleaseVersion(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (in && std::getline(in, line)) {
    if (line.rfind("VERSION_ID=", 0) != 0) continue;
    std::string v = line.substr(11);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return v;
  }
  return {};
}

std::mutex g_mu;
std::optional<HostInfo> g_copy;

}  // namespace

clienterror::Result<HostInfo> GetLocalHostInfo(const runtime::Context& /*ctx*/, const HostSources& from) {
  HostInfo h;
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0) {
    const int e = errno;
    return std::unexpected(
        clienterror::Wrap(ErrHostInfoUnreadable, fs::NewPathError("gethostname", "", e), "HostInfo"));
  }
  h.Hostname = name;
  h.OS = "linux";
  h.HostID = FirstLine(from.machineIDFile);
  h.PlatformVersion = ReleaseVersion(from.osReleaseFile);
  if (h.PlatformVersion.empty()) h.PlatformVersion = ReleaseVersion(from.fallbackOsReleaseFile);
  return h;
}

void ReadAtStart(const runtime::Context& ctx) {
  auto got = GetLocalHostInfo(ctx);
  std::lock_guard l(g_mu);
  if (got)
    g_copy = std::move(*got);
  else
    g_copy.reset();
}

std::optional<HostInfo> StartCopy() {
  std::lock_guard l(g_mu);
  return g_copy;
}

}  // namespace sylvane::hardwareutil::host
