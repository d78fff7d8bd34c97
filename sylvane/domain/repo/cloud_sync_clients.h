#pragma once

// The cloud's record of a user's devices and of the sync mappings made on
// each device, as the mapping service reaches it. Implemented over the
// user's drive facade; failures carry the facade's error as their code.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/entity/device.h"
#include "sylvane/domain/entity/sync_mapping.h"

namespace sylvane::repo {

class CloudSyncDeviceClient {
 public:
  virtual ~CloudSyncDeviceClient() = default;
  // The user's bound devices and the next marker (always empty: the cloud's
  // device list passes none on).
  virtual clienterror::Result<std::pair<std::vector<entity::DeviceModel>, std::string>> ListBindDevice(
      const runtime::Context& ctx, std::int32_t limit, const std::string& marker) = 0;
  // Binds the device and writes the cloud's id into it.
  virtual clienterror::Error BindDevice(const runtime::Context& ctx, entity::DeviceModel& device) = 0;
};

class CloudSyncMappingClient {
 public:
  virtual ~CloudSyncMappingClient() = default;
  virtual clienterror::Result<std::pair<std::vector<entity::SyncMapping>, std::string>> ListSyncMapping(
      const runtime::Context& ctx, const entity::DeviceModel& device, std::int32_t limit,
      const std::string& marker) = 0;
  // Creates the mapping at the cloud and writes the cloud's root id, times
  // and file-system id copy into the record.
  virtual clienterror::Error CreateSyncMapping(const runtime::Context& ctx, entity::SyncMapping& mapping) = 0;
  virtual clienterror::Error UpdateSyncMapping(const runtime::Context& ctx, entity::SyncMapping& mapping) = 0;
  virtual clienterror::Error DeleteSyncMapping(const runtime::Context& ctx, entity::SyncMapping& mapping) = 0;
};

}  // namespace sylvane::repo
