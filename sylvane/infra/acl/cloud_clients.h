#pragma once

// The device and sync-mapping clients over a user's drive facade: they
// translate between the engine's records and the facade's items and keep no
// state of their own (any thread may call them).

#include <memory>
#include <optional>

#include "sylvane/common/log/logger.h"
#include "sylvane/common/vesk/facade.h"
#include "sylvane/domain/repo/cloud_sync_clients.h"

namespace sylvane::acl {

class CloudSyncDeviceClientImpl final : public repo::CloudSyncDeviceClient {
 public:
  CloudSyncDeviceClientImpl(std::shared_ptr<vesk::v2::Vesk> vesk, log::Logger logger)
      : vesk_(std::move(vesk)), logger_(std::move(logger)) {}
  clienterror::Result<std::pair<std::vector<entity::DeviceModel>, std::string>> ListBindDevice(
      const runtime::Context& ctx, std::int32_t limit, const std::string& marker) override;
  clienterror::Error BindDevice(const runtime::Context& ctx, entity::DeviceModel& device) override;

 private:
  std::shared_ptr<vesk::v2::Vesk> vesk_;
  log::Logger logger_;
};

class CloudSyncMappingClientImpl final : public repo::CloudSyncMappingClient {
 public:
  CloudSyncMappingClientImpl(std::shared_ptr<vesk::v2::Vesk> vesk, log::Logger logger)
      : vesk_(std::move(vesk)), logger_(std::move(logger)) {}
  clienterror::Result<std::pair<std::vector<entity::SyncMapping>, std::string>> ListSyncMapping(
      const runtime::Context& ctx, const entity::DeviceModel& device, std::int32_t limit,
      const std::string& marker) override;
  clienterror::Error CreateSyncMapping(const runtime::Context& ctx, entity::SyncMapping& mapping) override;
  // Does what creation does, with the same record.
  clienterror::Error UpdateSyncMapping(const runtime::Context& ctx, entity::SyncMapping& mapping) override;
  clienterror::Error DeleteSyncMapping(const runtime::Context& ctx, entity::SyncMapping& mapping) override;

 private:
  std::shared_ptr<vesk::v2::Vesk> vesk_;
  log::Logger logger_;
};

// A cloud mapping item as a mapping record: the cloud's copies of the
// file-system id and local path, drive, root, mode, times and addition data;
// the domain and user of the facade. Everything else stays empty.
entity::SyncMapping MappingItemToEntry(const vesk::v2::SyncMappingItem& item, const vesk::v2::UserInfo& user);

}  // namespace sylvane::acl
