/*
 * Converts between engine records and the items of the drive facade, and makes the facade calls
 * that list, bind, create and delete them. Listing turns optional item fields into plain text
 * through Or, and MappingItemToEntry builds a mapping that ListSyncMapping then completes with the
 * device it asked about. Create and delete work on the caller's record in place: creation stores
 * what the cloud now holds, and deletion later names the mapping by those copies. Facade errors
 * come back wrapped, with no error code added by this layer.
 */
#include "sylvane/infra/acl/cloud_clients.h"

#include <nlohmann/json.hpp>

#include "sylvane/common/trace/tracer.h"

namespace sylvane::acl {

namespace {

std::string Or(const std::optional<std::string>& v) { return v.value_or(""); }

// Built for the debug log: an absent field prints as null and an empty one as "", a difference
// that is gone once Or has run.
nlohmann::json ItemsJSON(const std::vector<vesk::v2::SyncMappingItem>& items) {
  auto field = [](const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
  nlohmann::json out = nlohmann::json::array();
  for (const auto& i : items)
    out.push_back({{"created_at", field(i.CreatedAt)},
                   {"device_name", field(i.DeviceName)},
                   {"drive_id", field(i.DriveId)},
                   {"file_id", field(i.FileId)},
                   {"fs_id", field(i.FsId)},
                   {"local_path", field(i.LocalPath)},
                   {"sync_mode", field(i.SyncMode)},
                   {"updated_at", field(i.UpdatedAt)},
                   {"addition_data", field(i.AdditionData)}});
  return out;
}

// The library makes an object of this list only because each inner pair starts with a string; any
// other entry would turn the whole into an array.
nlohmann::json MappingJSON(const entity::SyncMapping& m) {
  return {{"ID", m.ID},
          {"DeviceName", m.DeviceName},
          {"DeviceID", m.DeviceID},
          {"DomainID", m.DomainID},
          {"UserID", m.UserID},
          {"DriveID", m.DriveID},
          {"SyncRootID", m.SyncRootID},
          {"SyncMode", m.SyncMode.Value},
          {"Name", m.Name},
          {"FsID", m.FsID},
          {"FsIDOnCloud", m.FsIDOnCloud},
          {"LocalPath", m.LocalPath},
          {"LocalPathOnCloud", m.LocalPathOnCloud}};
}

// A function-local static is built on the first call, once even if several threads arrive
// together, so no tracer is fetched at program load.
trace::Tracer& ClientTracer() {
  static trace::Tracer t = trace::GetTracer("sylvane");
  return t;
}

}  // namespace

entity::SyncMapping MappingItemToEntry(const vesk::v2::SyncMappingItem& item, const vesk::v2::UserInfo& user) {
  entity::SyncMapping m;
  m.DomainID = user.DomainID;
  m.UserID = user.UserID;
  m.DeviceName = Or(item.DeviceName);
  m.FsIDOnCloud = Or(item.FsId);
  m.LocalPathOnCloud = Or(item.LocalPath);
  m.DriveID = Or(item.DriveId);
  m.SyncRootID = Or(item.FileId);
  m.SyncMode = entity::SyncMode(Or(item.SyncMode));
  m.CreatedAt = Or(item.CreatedAt);
  m.UpdatedAt = Or(item.UpdatedAt);
  m.AdditionData = Or(item.AdditionData);
  return m;
}

clienterror::Result<std::pair<std::vector<entity::DeviceModel>, std::string>> CloudSyncDeviceClientImpl::ListBindDevice(
    const runtime::Context& ctx, std::int32_t limit, const std::string& marker) {
  auto items = vesk_->ListBindDevice(ctx, limit, marker);
  if (!items)
    return std::unexpected(
        clienterror::Wrap(items.error(), items.error(), "EvtListBindDeviceFailed", "Limit", limit, "Marker", marker));
  std::vector<entity::DeviceModel> out;
  out.reserve(items->size());
  for (const auto& i : *items) {
    entity::DeviceModel d;
    d.DeviceID = Or(i.DeviceId);
    d.DeviceInfo = Or(i.DeviceInfo);
    d.DeviceName = Or(i.DeviceName);
    d.DeviceType = entity::DeviceType(Or(i.DeviceType));
    out.push_back(std::move(d));
  }
  // The facade's answer is used as a bare list without a marker, so the second value is empty on
  // each success, even when the list is as long as `limit`.
  return std::pair{std::move(out), std::string()};
}

clienterror::Error CloudSyncDeviceClientImpl::BindDevice(const runtime::Context& ctx, entity::DeviceModel& device) {
  auto got =
      vesk_->BindDevice(ctx, device.DeviceName, device.DeviceType.Value, "", device.DeviceInfo, device.Manufacturer);
  if (!got)
    return clienterror::Wrap(got.error(), got.error(), "EvtBindDeviceFailed", "DeviceName", device.DeviceName,
                             "DeviceType", device.DeviceType.Value);
  // Reached only on success, so a failed bind leaves the record as it was. An answer without an id
  // leaves DeviceID empty.
  device.DeviceID = Or(got->DeviceId);
  return {};
}

clienterror::Result<std::pair<std::vector<entity::SyncMapping>, std::string>>
CloudSyncMappingClientImpl::ListSyncMapping(const runtime::Context& ctx, const entity::DeviceModel& device,
                                            std::int32_t limit, const std::string& marker) {
  auto page = vesk_->ListSyncMapping(ctx, "", device.DeviceName, limit, marker);
  if (!page) {
    logger_.Debugf("ListSyncMapping", log::String("DeviceName", device.DeviceName), log::Error(page.error()));
    return std::unexpected(clienterror::Wrap(page.error(), page.error(), "ListSyncMapping", "DeviceName",
                                             device.DeviceName, "Limit", limit, "Marker", marker));
  }
  logger_.Debugf("ListSyncMapping", log::String("DeviceName", device.DeviceName),
                 log::Reflect("SyncMappings", ItemsJSON(page->Items)));
  const auto user = vesk_->GetUserInfo();
  std::vector<entity::SyncMapping> out;
  out.reserve(page->Items.size());
  for (const auto& item : page->Items) {
    auto m = MappingItemToEntry(item, user);
    // The device that was asked about wins over the name in the item, and supplies the id, which
    // MappingItemToEntry leaves empty.
    m.DeviceID = device.DeviceID;
    m.DeviceName = device.DeviceName;
    // One config per mapping, so the pointer is set and a change to one mapping's settings does
    // not reach another.
    m.SyncConfig = std::make_shared<entity::SyncConfig>();
    out.push_back(std::move(m));
  }
  return std::pair{std::move(out), page->NextMarker};
}

clienterror::Error CloudSyncMappingClientImpl::CreateSyncMapping(const runtime::Context& parent,
                                                                 entity::SyncMapping& mapping) {
  auto [ctx, span] = ClientTracer().Start(parent, "CloudSyncMappingClientImpl.CreateSyncMapping");
  std::vector<vesk::v2::CreateSyncMappingOptionFunc> opts;
  // Empty addition data sends no option at all, rather than an option with empty text.
  if (!mapping.AdditionData.empty()) opts.push_back(vesk::v2::CreateSyncMappingWithAdditionData(mapping.AdditionData));
  logger_.Debugf("CreateSyncMapping", log::Reflect("SyncMapping", MappingJSON(mapping)));
  // The call sends the machine's FsID but LocalPathOnCloud, not LocalPath, so the caller must have
  // filled LocalPathOnCloud.
  auto got = vesk_->CreateSyncMapping(ctx, mapping.DriveID, mapping.SyncRootID, mapping.SyncMode.Value, mapping.Name,
                                      mapping.FsID, mapping.LocalPathOnCloud, mapping.DeviceName, std::move(opts));
  if (!got) {
    span.RecordError(got.error().Text());
    span.End();
    return clienterror::Wrap(got.error(), got.error(), "CreateSyncMapping");
  }
  // An answer without a file id keeps the root that was sent: the mapping's
  // root is known, and an empty one would lose it.
  if (got->FileId && !got->FileId->empty()) mapping.SyncRootID = *got->FileId;
  mapping.CreatedAt = Or(got->CreatedAt);
  mapping.UpdatedAt = Or(got->UpdatedAt);
  // The id just sent is now the cloud's copy; DeleteSyncMapping names the mapping by it, even if
  // FsID changes later.
  mapping.FsIDOnCloud = mapping.FsID;
  span.End();
  return {};
}

clienterror::Error CloudSyncMappingClientImpl::UpdateSyncMapping(const runtime::Context& ctx,
                                                                 entity::SyncMapping& mapping) {
  // So an update also resets the times and FsIDOnCloud, may replace SyncRootID, and its span and
  // errors say CreateSyncMapping.
  return CreateSyncMapping(ctx, mapping);
}

clienterror::Error CloudSyncMappingClientImpl::DeleteSyncMapping(const runtime::Context& parent,
                                                                 entity::SyncMapping& mapping) {
  auto [ctx, span] = ClientTracer().Start(parent, "CloudSyncMappingClientImpl.DeleteSyncMapping");
  span.SetAttribute(runtime::StringAttr("SyncMappingID", mapping.ID));
  if (mapping.LocalPathOnCloud.empty()) {
    // Logged before the fallback is filled in, so the log still shows the empty value. The filled
    // value stays in the caller's record even if the deletion then fails.
    logger_.Warnf("EmptyLocalPathOnCloud", log::Reflect("SyncMapping", MappingJSON(mapping)));
    mapping.LocalPathOnCloud = mapping.LocalPath;
  }
  if (mapping.FsIDOnCloud.empty()) {
    logger_.Warnf("EmptyFsIDOnCloud", log::Reflect("SyncMapping", MappingJSON(mapping)));
    mapping.FsIDOnCloud = mapping.FsID;
  }
  auto err = vesk_->DeleteSyncMapping(ctx, mapping.SyncMode.Value, mapping.DeviceName, mapping.DriveID,
                                      mapping.FsIDOnCloud, mapping.LocalPathOnCloud, mapping.SyncRootID);
  // Ended before the error check so that both outcomes close the span.
  span.End();
  if (err) return clienterror::Wrap(err, err, "DeleteSyncMapping");
  logger_.Debugf("DeleteSyncMapping");
  return {};
}

}  // namespace sylvane::acl
