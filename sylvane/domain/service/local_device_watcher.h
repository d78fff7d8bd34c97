#pragma once

// The machine's devices: the mounted file systems grouped by device (all
// fixed ones form the machine's own device, each removable one a device of
// its own), rescanned on a period, with lookups by path, name and
// file-system id. One per process; devices that disappear are reported to
// every registered user.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/runtime/thread.h"
#include "sylvane/common/runtime/timer.h"
#include "sylvane/domain/entity/device.h"

namespace sylvane::service {

SYLVANE_ERROR_CODE(ErrLocalDeviceNotFound);
SYLVANE_ERROR_CODE(ErrDeviceNotFound);
SYLVANE_ERROR_CODE(ErrFSIDNotFound);
SYLVANE_ERROR_CODE(ErrInvalidFsID);

inline constexpr runtime::Duration kDeviceScanPeriod = std::chrono::seconds(5);

// Another source of partitions; when set it replaces the machine's list.
class StoragePartitionManager {
 public:
  virtual ~StoragePartitionManager() = default;
  virtual clienterror::Result<std::vector<entity::DiskPartition>> GetPartitionList() = 0;
};

class LocalDeviceWatcher {
 public:
  using PartitionSource = std::function<clienterror::Result<std::vector<entity::DiskPartition>>()>;
  // The machine's host name, read once when the watcher is made.
  using HostNameSource = std::function<clienterror::Result<std::string>()>;
  using DevicesCallback = std::function<void(const std::vector<entity::DeviceModel>&)>;

  // Fails with the host source's error. Does not scan; the period's ticker
  // runs from here, on the context's clock. `devName`, when not empty,
  // names the machine's own device.
  static clienterror::Result<std::shared_ptr<LocalDeviceWatcher>> New(const runtime::Context& ctx,
                                                                      runtime::Duration period,
                                                                      const HostNameSource& hostName,
                                                                      PartitionSource machinePartitions,
                                                                      std::string devName, log::Logger logger);
  ~LocalDeviceWatcher();
  LocalDeviceWatcher(const LocalDeviceWatcher&) = delete;
  LocalDeviceWatcher& operator=(const LocalDeviceWatcher&) = delete;

  // Scans once on the caller's thread (its failure is returned and no
  // thread starts), then rescans on every tick. A second Start only logs.
  clienterror::Error Start();
  // Ends the scan thread for good. A second Stop only logs.
  void Stop();
  // Scans now on the caller's thread, as a tick does; a started watcher
  // only. A lookup that must see a disk mounted since the last tick (a
  // mapping made on it) calls it first. Its failure is logged and the
  // devices from before stay.
  clienterror::Error Rescan();

  void SetPartitionManager(std::shared_ptr<StoragePartitionManager> manager);
  // Each key (one per user) keeps its own callback; every one is told of
  // devices that disappeared, on the scan thread, under the map's lock (a
  // callback must not look up this watcher). An empty callback removes it.
  void RegisterOnDeviceRemoveCallback(const std::string& key, DevicesCallback fn);

  clienterror::Result<entity::DeviceModel> GetDeviceByPath(const runtime::Context& ctx, const std::string& path) const;
  std::optional<entity::DeviceModel> GetDeviceByName(const runtime::Context& ctx, const std::string& name) const;
  clienterror::Result<entity::Partition> GetPartitionByPath(const runtime::Context& ctx,
                                                            const entity::DeviceModel& device,
                                                            const std::string& path) const;
  clienterror::Result<std::string> GetMountPointByFsID(const runtime::Context& ctx, const std::string& deviceName,
                                                       const std::string& fsID) const;
  bool IsLocalDevice(const std::string& deviceName) const;

  // Groups partitions into devices as a scan does.
  static std::map<std::string, entity::DeviceModel> GroupDevices(const std::vector<entity::DiskPartition>& parts,
                                                                 const std::string& hostName,
                                                                 const std::string& devName);

 private:
  LocalDeviceWatcher(runtime::CancelableContext ctx, runtime::Duration period, std::string hostName,
                     PartitionSource machinePartitions, std::string devName, log::Logger logger);
  clienterror::Result<std::map<std::string, entity::DeviceModel>> scanDevice();
  clienterror::Error doScan();
  void loop();

  runtime::CancelableContext ctx_;
  std::string hostName_;
  PartitionSource machinePartitions_;
  std::string devName_;
  log::Logger logger_;
  runtime::Ticker ticker_;

  std::mutex scanMu_;               // one scan at a time: the ticker's or a caller's
  mutable std::shared_mutex lock_;  // guards deviceMap_ and onDeviceRemove_
  std::map<std::string, entity::DeviceModel> deviceMap_;
  std::map<std::string, DevicesCallback> onDeviceRemove_;

  std::mutex managerMu_;
  std::shared_ptr<StoragePartitionManager> partitionManager_;

  std::atomic<std::int64_t> state_{0};
  std::mutex threadMu_;
  runtime::Thread thread_;
  std::atomic<std::thread::id> scanThreadID_{};
};

}  // namespace sylvane::service
