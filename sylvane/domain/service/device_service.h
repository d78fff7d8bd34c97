#pragma once

// A user's view of devices: the process's device watcher for what is
// mounted here, and the user's cloud device client for the devices bound
// at the cloud.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sylvane/domain/repo/cloud_sync_clients.h"
#include "sylvane/domain/service/local_device_watcher.h"

namespace sylvane::service {

SYLVANE_ERROR_CODE(ErrUnbindDeviceNotSupported);

class DeviceService {
 public:
  virtual ~DeviceService() = default;
  // The device as the machine has it now: a disk mounted a moment ago is
  // its own, not the file system below it.
  virtual clienterror::Result<entity::DeviceModel> GetDeviceByPath(const runtime::Context& ctx,
                                                                   const std::string& path) = 0;
  virtual clienterror::Result<entity::DeviceModel> GetDeviceByName(const runtime::Context& ctx,
                                                                   const std::string& name) = 0;
  virtual clienterror::Result<entity::Partition> GetPartitionByPath(const runtime::Context& ctx,
                                                                    const entity::DeviceModel& device,
                                                                    const std::string& path) = 0;
  virtual clienterror::Result<std::string> GetFSIDByPath(const runtime::Context& ctx, const entity::DeviceModel& device,
                                                         const std::string& path) = 0;
  virtual clienterror::Result<std::string> GetMountPointByFsID(const runtime::Context& ctx,
                                                               const std::string& deviceName,
                                                               const std::string& fsID) = 0;
  virtual bool IsLocalDevice(const runtime::Context& ctx, const entity::DeviceModel& device) = 0;
  // One page of 100 of the user's bound devices.
  virtual clienterror::Result<std::vector<entity::DeviceModel>> ListBindDevice(const runtime::Context& ctx) = 0;
  // Writes the cloud's id into the device. One id per device name: a device
  // bound before, by this service or at the cloud, keeps its id.
  virtual clienterror::Error BindDevice(const runtime::Context& ctx, entity::DeviceModel& device) = 0;
  // Not offered: nothing unbinds a device.
  virtual clienterror::Error UnbindDevice(const runtime::Context& ctx, const entity::DeviceModel& device) = 0;
};

class DeviceServiceImpl final : public DeviceService {
 public:
  DeviceServiceImpl(std::shared_ptr<LocalDeviceWatcher> ldw, std::shared_ptr<repo::CloudSyncDeviceClient> cloud)
      : ldw_(std::move(ldw)), cloudDeviceClient_(std::move(cloud)) {}

  clienterror::Result<entity::DeviceModel> GetDeviceByPath(const runtime::Context& ctx,
                                                           const std::string& path) override;
  clienterror::Result<entity::DeviceModel> GetDeviceByName(const runtime::Context& ctx,
                                                           const std::string& name) override;
  clienterror::Result<entity::Partition> GetPartitionByPath(const runtime::Context& ctx,
                                                            const entity::DeviceModel& device,
                                                            const std::string& path) override;
  clienterror::Result<std::string> GetFSIDByPath(const runtime::Context& ctx, const entity::DeviceModel& device,
                                                 const std::string& path) override;
  clienterror::Result<std::string> GetMountPointByFsID(const runtime::Context& ctx, const std::string& deviceName,
                                                       const std::string& fsID) override;
  bool IsLocalDevice(const runtime::Context& ctx, const entity::DeviceModel& device) override;
  clienterror::Result<std::vector<entity::DeviceModel>> ListBindDevice(const runtime::Context& ctx) override;
  clienterror::Error BindDevice(const runtime::Context& ctx, entity::DeviceModel& device) override;
  clienterror::Error UnbindDevice(const runtime::Context& ctx, const entity::DeviceModel& device) override;

 private:
  std::shared_ptr<LocalDeviceWatcher> ldw_;
  std::shared_ptr<repo::CloudSyncDeviceClient> cloudDeviceClient_;
  std::mutex bindMu_;                         // held through a whole bind
  std::map<std::string, std::string> bound_;  // device name to its cloud id
};

}  // namespace sylvane::service
