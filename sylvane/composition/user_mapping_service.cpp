/*
 * Wires one user's mapping service from the inside out: the identity from the facade, the history
 * stores, the engine factory that uses them, then the service options that take both. A failure at
 * any fallible step returns at once, before the service exists.
 */
#include "sylvane/composition/user_mapping_service.h"

#include <any>
#include <utility>

#include "sylvane/composition/mapping_stores.h"
#include "sylvane/composition/sync_root_names.h"
#include "sylvane/domain/vesk/facade_vesk.h"
#include "sylvane/infra/acl/cloud_clients.h"
#include "sylvane/infra/hardwareutil/installation/installation_id.h"

namespace sylvane::composition {

clienterror::Result<std::shared_ptr<service::SyncMappingServiceImpl>> NewUserMappingService(
    UserMappingServiceArgs args) {
  const vesk::v2::UserInfo user = args.vesk->GetUserInfo();
  // Used twice: by the shared store factory and directly by the service.
  const service::HistoryRepoOpener opener = HistoryRepoOpenerFor(args.logger);
  // One store per mapping, open once for the engine and the history calls.
  auto history = std::make_shared<service::SyncHistoryRepoFactoryImpl>(args.ctx, args.dbPath, opener, args.logger);

  service::SyncEngineFactoryOptions eo;
  eo.DomainID = user.DomainID;
  eo.UserID = user.UserID;
  eo.DataPath = args.dbPath;
  eo.LogPath = args.logPath;
  eo.Vesk = std::make_shared<vesk::FacadeVesk>(args.vesk);
  // The mapping service's engines run without a bus.
  eo.HistoryRepos = history;
  // Only fields not read again are moved out of args; the context, facade, paths and logger are
  // still needed below.
  eo.CompleteRecord = std::move(args.completeRecord);
  SYLVANE_TRY(auto engines, service::SyncEngineFactoryImpl::New(args.ctx, std::move(eo)));

  service::SyncMappingServiceOptions o;
  o.DomainID = user.DomainID;
  o.UserID = user.UserID;
  o.DataPath = args.dbPath;
  SYLVANE_TRY(o.InstallationID, hardwareutil::installation::InstallationID(args.dbPath));
  o.MappingRepo = std::move(args.repo);
  o.Devices = std::move(args.devices);
  o.CloudMappings = std::make_shared<acl::CloudSyncMappingClientImpl>(args.vesk, args.logger);
  o.RootNames = NewSyncRootNames(args.vesk);
  o.Engines = engines;
  o.OpenHistoryRepo = opener;
  o.HistoryRepos = history;
  if (args.bus) {
    // The lambda holds its own shared pointer, so the bus outlives args. The mapping is copied
    // into the std::any, and a receiver must cast it back to exactly entity::SyncMapping.
    o.Publish = [bus = args.bus](std::string_view topic, const entity::SyncMapping& m) {
      bus->Publish(topic, std::any(m));
    };
  }
  o.Logger = args.logger;
  return service::SyncMappingServiceImpl::New(args.ctx, std::move(o));
}

}  // namespace sylvane::composition
