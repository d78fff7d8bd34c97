#pragma once

// Serves the mapping service of the local RPC interface: create (at most 10
// mappings per user, configuration checks, start, and removal again of a
// mapping this call made when its start fails), delete, get, list, pause,
// resume, configuration update, and a progress stream of all the user's
// mappings. Stateless: every call asks the per-user factory for the user's
// mapping service. Any number of handler threads and streams at once.

#include <cstdint>
#include <memory>

#include "sylvane/app/gprccontroller/streams.h"
#include "sylvane/app/grpcmiddleware/validate.h"
#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/entity/sync_mapping.h"
#include "sylvane/domain/service/opt/sync_mapping_update_opt.h"

namespace proto {
class CreateSyncMappingRequest;
class CreateSyncMappingResponse;
class DeleteSyncMappingRequest;
class DeleteSyncMappingResponse;
class GetSyncMappingRequest;
class GetSyncMappingResponse;
class ListSyncMappingRequest;
class ListSyncMappingResponse;
class PauseSyncMappingRequest;
class PauseSyncMappingResponse;
class ResumeSyncMappingRequest;
class ResumeSyncMappingResponse;
class UpdateSyncMappingConfigRequest;
class UpdateSyncMappingConfigResponse;
class SyncMappingProgressRequest;
class SyncMappingProgressResponse;
class SyncMappingInfo;
class SyncConfig;
class ProgressInfo;
}  // namespace proto

namespace sylvane::app::factory {
class SyncMappingServiceFactory;
class SyncMappingService;
}  // namespace sylvane::app::factory

namespace sylvane::app::gprccontroller {

using SyncMappingProgressStream = ServerStream<proto::SyncMappingProgressResponse>;

inline constexpr std::size_t kSyncMappingQuota = 10;

struct SyncMappingControllerOptions {
  factory::SyncMappingServiceFactory* services = nullptr;  // required
  grpcmiddleware::HasClientFunc hasClient;                 // empty: the client registry
  std::shared_ptr<runtime::Clock> clock;                   // progress ticks; empty: the system's
  // How often a progress stream looks whether its call ended between ticks.
  runtime::Duration cancelPoll = std::chrono::seconds(1);
};

class SyncMappingController {
 public:
  explicit SyncMappingController(SyncMappingControllerOptions options);

  clienterror::Error CreateSyncMapping(const runtime::Context& ctx, const proto::CreateSyncMappingRequest& req,
                                       proto::CreateSyncMappingResponse* resp) const;
  clienterror::Error DeleteSyncMapping(const runtime::Context& ctx, const proto::DeleteSyncMappingRequest& req,
                                       proto::DeleteSyncMappingResponse* resp) const;
  clienterror::Error GetSyncMapping(const runtime::Context& ctx, const proto::GetSyncMappingRequest& req,
                                    proto::GetSyncMappingResponse* resp) const;
  clienterror::Error ListSyncMapping(const runtime::Context& ctx, const proto::ListSyncMappingRequest& req,
                                     proto::ListSyncMappingResponse* resp) const;
  clienterror::Error PauseSyncMapping(const runtime::Context& ctx, const proto::PauseSyncMappingRequest& req,
                                      proto::PauseSyncMappingResponse* resp) const;
  clienterror::Error ResumeSyncMapping(const runtime::Context& ctx, const proto::ResumeSyncMappingRequest& req,
                                       proto::ResumeSyncMappingResponse* resp) const;
  clienterror::Error UpdateSyncMappingConfig(const runtime::Context& ctx,
                                             const proto::UpdateSyncMappingConfigRequest& req,
                                             proto::UpdateSyncMappingConfigResponse* resp) const;
  // Sends one message per period until the call ends; ends with the error
  // of the sign-in check, of the service look-up or of a listing.
  clienterror::Error SyncMappingProgress(const proto::SyncMappingProgressRequest& req,
                                         SyncMappingProgressStream& stream) const;

 private:
  SyncMappingControllerOptions o_;
};

// The conversions and checks of the controller, apart for tests.
clienterror::Error ValidateSyncConfig(std::string_view syncMode, const proto::UpdateSyncMappingConfigRequest* config);
entity::SyncMapping CreateRequestToSyncMapping(const proto::CreateSyncMappingRequest& req, std::string_view syncMode);
void SyncMappingToProto(entity::SyncMapping m, proto::SyncMappingInfo* out);
std::vector<service::opt::UpdateOptFunc> GenUpdateOptFuncList(const proto::UpdateSyncMappingConfigRequest& req);
// 500..60000 ms as asked, else 2000 ms.
runtime::Duration ProgressPeriod(std::int64_t intervalMs);
// Fails when the mapping is left out of the message.
clienterror::Error SyncMappingProgressToProto(const runtime::Context& ctx, factory::SyncMappingService& svc,
                                              entity::SyncMapping m, proto::ProgressInfo* out);

}  // namespace sylvane::app::gprccontroller
