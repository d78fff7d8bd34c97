#pragma once

// Builds one signed-in user's mapping service with everything it runs on:
// the cloud mapping client and root-name source over the user's drive
// facade, the history stores shared by the service and the engines, the
// user's engine factory, and publishing onto the user's event bus. Called
// once per user by the per-user service factory, under its lock; the result
// is thread-safe.
//
//   UserMappingServiceArgs a{ctx, facade, dataPath, logPath, repo, devices, logger, bus, complete};
//   SYLVANE_TRY(auto svc, NewUserMappingService(std::move(a)));

#include <memory>
#include <string>

#include "sylvane/common/eventbus/event_bus.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/vesk/facade.h"
#include "sylvane/domain/repo/sync_mapping_repo.h"
#include "sylvane/domain/service/device_service.h"
#include "sylvane/domain/service/sync_engine_factory.h"
#include "sylvane/domain/service/sync_mapping_service.h"

namespace sylvane::composition {

// What a user's service is made from: the per-user factory's fields for the
// user and the function that completes each engine's record.
struct UserMappingServiceArgs {
  runtime::Context ctx;
  std::shared_ptr<vesk::v2::Vesk> vesk;  // the user's drive facade; names the user
  std::string dbPath, logPath;           // the engine's data and log paths
  std::shared_ptr<repo::SyncMappingRepo> repo;
  std::shared_ptr<service::DeviceService> devices;
  log::Logger logger;                       // the user's logger
  std::shared_ptr<eventbus::EventBus> bus;  // the user's bus; empty: nothing is published
  service::CompleteEngineRecordFunc completeRecord;
};

// Fails when the user's "id_generator" cannot be opened or the first merge
// with the cloud's mapping list fails.
clienterror::Result<std::shared_ptr<service::SyncMappingServiceImpl>> NewUserMappingService(
    UserMappingServiceArgs args);

}  // namespace sylvane::composition
