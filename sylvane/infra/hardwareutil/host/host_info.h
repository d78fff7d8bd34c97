#pragma once

// Facts about this machine: its id, name, operating system and version. The
// process reads them once at start-up; later readers take that copy.

#include <cstdint>
#include <optional>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/context.h"

namespace sylvane::hardwareutil::host {

SYLVANE_ERROR_CODE(ErrHostInfoUnreadable);

struct HostInfo {
  std::string Hostname;
  std::uint64_t Uptime = 0;
  std::uint64_t BootTime = 0;
  std::uint64_t Procs = 0;
  std::string OS;
  std::string Platform;
  std::string PlatformFamily;
  std::string PlatformVersion;
  std::string KernelVersion;
  std::string KernelArch;
  std::string HostID;

  // Keys "hostname", "uptime", "bootTime", "procs", "os", "platform",
  // "platformFamily", "platformVersion", "kernelVersion", "kernelArch",
  // "hostId".
  std::string ToJSON() const;
};

// Where the facts are read from; tests point it at their own files.
struct HostSources {
  std::string machineIDFile = "/etc/machine-id";
  std::string osReleaseFile = "/etc/os-release";
  std::string fallbackOsReleaseFile = "/usr/lib/os-release";
};

// Fills HostID, Hostname, OS and PlatformVersion; the rest stay zero. A
// missing host name is the error; a missing machine id or release file
// leaves that field empty.
clienterror::Result<HostInfo> GetLocalHostInfo(const runtime::Context& ctx, const HostSources& from = {});

// The copy read at process start (ReadAtStart); absent when that read failed
// or has not happened.
void ReadAtStart(const runtime::Context& ctx);
std::optional<HostInfo> StartCopy();

}  // namespace sylvane::hardwareutil::host
