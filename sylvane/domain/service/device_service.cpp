#include "sylvane/domain/service/device_service.h"

namespace sylvane::service {

clienterror::Result<entity::DeviceModel> DeviceServiceImpl::GetDeviceByPath(const runtime::Context& ctx,
                                                                            const std::string& path) {
  // A disk mounted since the last periodic scan would otherwise read as a
  // folder of the file system below it: its id and its device type wrong
  // for good in the mapping made on it.
  (void)ldw_->Rescan();
  return ldw_->GetDeviceByPath(ctx, path);
}

clienterror::Result<entity::DeviceModel> DeviceServiceImpl::GetDeviceByName(const runtime::Context& ctx,
                                                                            const std::string& name) {
  auto d = ldw_->GetDeviceByName(ctx, name);
  if (!d) return std::unexpected(ErrDeviceNotFound);
  return *d;
}

clienterror::Result<entity::Partition> DeviceServiceImpl::GetPartitionByPath(const runtime::Context& ctx,
                                                                             const entity::DeviceModel& device,
                                                                             const std::string& path) {
  return ldw_->GetPartitionByPath(ctx, device, path);
}

clienterror::Result<std::string> DeviceServiceImpl::GetFSIDByPath(const runtime::Context& ctx,
                                                                  const entity::DeviceModel& device,
                                                                  const std::string& path) {
  auto part = ldw_->GetPartitionByPath(ctx, device, path);
  if (!part) return std::unexpected(part.error());
  const std::string fsID = part->VolumeSN ? entity::FsIDText(*part->VolumeSN) : "";
  log::Infof("GetPartitionByPath", log::String("Path", path), log::String("MountPoint", part->Mountpoint),
             log::String("FSID", fsID));
  return fsID;
}

clienterror::Result<std::string> DeviceServiceImpl::GetMountPointByFsID(const runtime::Context& ctx,
                                                                        const std::string& deviceName,
                                                                        const std::string& fsID) {
  return ldw_->GetMountPointByFsID(ctx, deviceName, fsID);
}

bool DeviceServiceImpl::IsLocalDevice(const runtime::Context& /*ctx*/, const entity::DeviceModel& device) {
  return ldw_->IsLocalDevice(device.DeviceName);
}

clienterror::Result<std::vector<entity::DeviceModel>> DeviceServiceImpl::ListBindDevice(const runtime::Context& ctx) {
  auto page = cloudDeviceClient_->ListBindDevice(ctx, 100, "");
  if (!page) return std::unexpected(page.error());
  return std::move(page->first);
}

clienterror::Error DeviceServiceImpl::BindDevice(const runtime::Context& ctx, entity::DeviceModel& device) {
  // The cloud lists mappings by device name: a second id for one machine
  // would split its mappings between two devices.
  std::lock_guard l(bindMu_);
  if (auto it = bound_.find(device.DeviceName); it != bound_.end()) {
    device.DeviceID = it->second;
    return {};
  }
  auto listed = ListBindDevice(ctx);
  if (!listed) return listed.error();
  for (const auto& d : *listed) {
    if (d.DeviceName == device.DeviceName && !d.DeviceID.empty()) {
      device.DeviceID = d.DeviceID;
      bound_[device.DeviceName] = d.DeviceID;
      return {};
    }
  }
  if (auto err = cloudDeviceClient_->BindDevice(ctx, device)) return err;
  if (!device.DeviceID.empty()) bound_[device.DeviceName] = device.DeviceID;
  return {};
}

clienterror::Error DeviceServiceImpl::UnbindDevice(const runtime::Context& /*ctx*/,
                                                   const entity::DeviceModel& /*device*/) {
  return ErrUnbindDeviceNotSupported;
}

}  // namespace sylvane::service
