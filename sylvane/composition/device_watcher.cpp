/*
 * Supplies a LocalDeviceWatcher with this machine's real sources: the partition list, the host
 * name and the shared scan period.
 */
#include "sylvane/composition/device_watcher.h"

#include "sylvane/infra/hardwareutil/disk/partitions.h"
#include "sylvane/infra/hardwareutil/host/host_info.h"

namespace sylvane::composition {

clienterror::Result<std::shared_ptr<service::LocalDeviceWatcher>> NewMachineDeviceWatcher(const runtime::Context& ctx,
                                                                                          const std::string& devName,
                                                                                          log::Logger logger) {
  // The context is captured by value, so the function can still be called once this one has
  // returned. A failed host lookup is handed on as its error.
  auto hostName = [ctx]() -> clienterror::Result<std::string> {
    auto info = hardwareutil::host::GetLocalHostInfo(ctx);
    if (!info) return std::unexpected(info.error());
    return info->Hostname;
  };
  return service::LocalDeviceWatcher::New(
      ctx, service::kDeviceScanPeriod, hostName, [] { return hardwareutil::disk::GetPartitions(); }, devName,
      std::move(logger));
}

}  // namespace sylvane::composition
