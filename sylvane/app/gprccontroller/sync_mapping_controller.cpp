#include "sylvane/app/gprccontroller/sync_mapping_controller.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <utility>

#include "sylvane/app/factory/service/service_factory.h"
#include "sylvane/app/grpcerror/grpc_error.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/channel.h"
#include "sylvane/common/runtime/select.h"
#include "sylvane/common/runtime/timer.h"
#include "sylvane/common/utils/utils.h"
#include "sylvane/domain/ignorematcher/filter.h"
#include "sylvane/domain/service/sync_engine_starter.h"
#include "sylvane/proto/syncmapping.pb.h"

namespace sylvane::app::gprccontroller {

namespace {

constexpr std::uint32_t kMaxUpdateRoutineCount = 10;
constexpr std::int64_t kMinProgressMs = 500;
constexpr std::int64_t kMaxProgressMs = 60000;
constexpr runtime::Duration kDefaultProgressPeriod = std::chrono::milliseconds(2000);
constexpr int kEngineStateCompleted = 5;

// Ends the span on every way out.
struct SpanGuard {
  trace::Span& span;
  ~SpanGuard() { span.End(); }
};

std::string ToLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The last element of a path, trailing "/" ignored; "." for an empty path.
std::string MappingBaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

template <class List>
bool AllExtensions(const List& list) {
  return std::all_of(list.begin(), list.end(), [](const std::string& e) { return !e.empty() && e.front() == '.'; });
}

template <class List>
bool AllCategories(const List& list) {
  const auto& known = ignorematcher::FileCategoryMap();
  return std::all_of(list.begin(), list.end(), [&](const std::string& c) { return known.contains(c); });
}

template <class List>
std::vector<std::string> ToVector(const List& list) {
  return {list.begin(), list.end()};
}

void SetToList(const entity::StringSet& set, google::protobuf::RepeatedPtrField<std::string>* out) {
  for (const auto& [member, _] : set) out->Add(std::string(member));
}

void SyncConfigToProto(const std::shared_ptr<entity::SyncConfig>& c, proto::SyncMappingInfo* info) {
  if (!c) return;
  auto* out = info->mutable_config();
  out->set_uploadspeedlimit(static_cast<std::int32_t>(c->GetUploadSpeedLimit()));
  out->set_downloadspeedlimit(static_cast<std::int32_t>(c->GetDownloadSpeedLimit()));
  out->set_uploadroutinecount(c->GetUploadRoutineCnt());
  out->set_downloadroutinecount(c->GetDownloadRoutineCnt());
  out->set_syncfileminsize(c->GetSyncFileMinSize());
  out->set_syncfilemaxsize(c->GetSyncFileMaxSize());
  out->set_enabledelete(c->GetEnableDelete());
  SetToList(c->IncludeFileExtMap, out->mutable_includefileextlist());
  SetToList(c->IncludeFileCategoryMap, out->mutable_includefilecategorylist());
  SetToList(c->ExcludeFileExtMap, out->mutable_excludefileextlist());
  SetToList(c->ExcludeFileCategoryMap, out->mutable_excludefilecategorylist());
}

void FillDirection(const progress::Progress& p, bool upload, proto::SyncProgressInfo* out) {
  out->set_watchereventcount(p.GetWatcherEventCount());
  out->set_scaneventcount(p.GetScanEventCount());
  out->set_processedeventcount(p.GetProcessedEventCount());
  // The two directions count differently: uploads also wait on processed events.
  std::int64_t toHandle = p.GetOperationToHandle() + p.GetQueueLength();
  if (upload) toHandle += p.GetProcessedEventCount();
  out->set_operationtohandle(toHandle);
  out->set_operationhandled(p.GetOperationHandled());
  out->set_transferringcnt(p.GetTransferringCnt());
  out->set_transferredcnt(p.GetTransferredCnt());
  out->set_totalsize(p.GetTotalSize());
  out->set_transferredsize(p.GetTransferredSize());
  out->set_transferspeed(p.GetTransferredSpeed());
  out->set_transfertaskcnt(p.GetTaskCnt() - p.GetFailedTaskCnt());
  out->set_failedtransfertaskcnt(p.GetFailedTaskCnt());
}

std::int64_t CalSummaryProgress(const progress::Progress& download, const progress::Progress& upload) {
  if (download.GetSummaryProgress() == 100 && upload.GetSummaryProgress() == 100) return 100;
  const auto d = download.GetSummaryProgressInfo();
  const auto u = upload.GetSummaryProgressInfo();
  const std::int64_t total = d.Total + u.Total;
  if (total == 0) return 100;
  return (d.Current + u.Current) * 100 / total;
}

}  // namespace

clienterror::Error ValidateSyncConfig(std::string_view syncMode, const proto::UpdateSyncMappingConfigRequest* c) {
  if (c == nullptr) return {};
  if (syncMode == entity::kSyncModeFullSync && c->has_enabledelete() && c->enabledelete()) {
    return grpcerror::ErrUnsupportedSyncConfig;
  }
  if (c->syncfilemaxsize() < c->syncfileminsize()) return grpcerror::ErrInvalidSyncFileSize;
  if (c->setincludefileextlist() && !AllExtensions(c->includefileextlist())) return grpcerror::ErrInvalidSyncFileExt;
  if (c->setexcludefileextlist() && !AllExtensions(c->excludefileextlist())) return grpcerror::ErrInvalidSyncFileExt;
  if (c->setexcludefilecategorylist() && !AllCategories(c->excludefilecategorylist())) {
    return grpcerror::ErrInvalidSyncFileCategory;
  }
  if (c->setincludefilecategorylist() && !AllCategories(c->includefilecategorylist())) {
    return grpcerror::ErrInvalidSyncFileCategory;
  }
  return {};
}

entity::SyncMapping CreateRequestToSyncMapping(const proto::CreateSyncMappingRequest& req, std::string_view syncMode) {
  entity::SyncMapping m;
  m.DomainID = req.domainid();
  m.UserID = req.userid();
  m.DriveID = req.driveid();
  m.DeviceName = req.devicename();
  m.LocalPath = req.localpath();
  m.SyncRootID = req.syncrootfileid();
  m.SyncMode = entity::SyncMode(std::string(syncMode));
  m.FsID = req.fsid();
  m.Name = MappingBaseName(req.localpath());
  auto config = std::make_shared<entity::SyncConfig>();
  if (req.has_config()) {
    const auto& c = req.config();
    if (c.has_uploadspeedlimit()) config->UploadSpeedLimit = static_cast<std::int64_t>(c.uploadspeedlimit());
    if (c.has_downloadspeedlimit()) config->DownloadSpeedLimit = static_cast<std::int64_t>(c.downloadspeedlimit());
    if (c.has_uploadroutinecount()) config->UploadRoutineCount = c.uploadroutinecount();
    if (c.has_downloadroutinecount()) config->DownloadRoutineCount = c.downloadroutinecount();
    if (c.setexcludefilecategorylist()) {
      for (const auto& v : c.excludefilecategorylist()) config->ExcludeFileCategoryMap[v] = true;
    }
    if (c.setincludefilecategorylist()) {
      for (const auto& v : c.includefilecategorylist()) config->IncludeFileCategoryMap[v] = true;
    }
    if (c.setexcludefileextlist()) {
      for (const auto& v : c.excludefileextlist()) config->ExcludeFileExtMap[ToLower(v)] = true;
    }
    if (c.setincludefileextlist()) {
      for (const auto& v : c.includefileextlist()) config->IncludeFileExtMap[ToLower(v)] = true;
    }
    if (c.has_syncfileminsize()) config->SyncFileMinSize = c.syncfileminsize();
    if (c.has_syncfilemaxsize()) config->SyncFileMaxSize = c.syncfilemaxsize();
    if (c.has_enabledelete()) config->EnableDelete = c.enabledelete();
  }
  m.SyncConfig = std::move(config);
  return m;
}

void SyncMappingToProto(entity::SyncMapping m, proto::SyncMappingInfo* out) {
  out->set_domainid(m.DomainID);
  out->set_userid(m.UserID);
  out->set_devicename(m.DeviceName);
  out->set_localpath(m.LocalPath);
  out->set_fsid(m.FsID);
  out->set_driveid(m.DriveID);
  out->set_syncrootfileid(m.SyncRootID);
  out->set_syncmode(m.SyncMode.Value);
  out->set_syncstate(m.State);
  out->set_createdat(m.CreatedAt);
  out->set_updatedat(m.UpdatedAt);
  out->set_name(m.Name);
  out->set_stopreason(m.StopReason);
  out->set_lastsynctime(m.LastSyncTime);
  // The mapping's id as the service knows it; computed from the fields when
  // the record has none yet.
  out->set_syncmappingid(m.GetID());
  SyncConfigToProto(m.SyncConfig, out);
}

std::vector<service::opt::UpdateOptFunc> GenUpdateOptFuncList(const proto::UpdateSyncMappingConfigRequest& r) {
  using Opt = service::opt::SyncMappingUpdateOpt;
  std::vector<service::opt::UpdateOptFunc> out;
  if (r.has_uploadspeedlimit()) {
    out.push_back([v = static_cast<std::int64_t>(r.uploadspeedlimit())](Opt& o) { o.UploadSpeedLimit = v; });
  }
  if (r.has_downloadspeedlimit()) {
    out.push_back([v = static_cast<std::int64_t>(r.downloadspeedlimit())](Opt& o) { o.DownloadSpeedLimit = v; });
  }
  if (r.has_uploadroutinecount()) {
    out.push_back([v = std::min(r.uploadroutinecount(), kMaxUpdateRoutineCount)](Opt& o) { o.UploadRoutineCount = v; });
  }
  if (r.has_downloadroutinecount()) {
    out.push_back(
        [v = std::min(r.downloadroutinecount(), kMaxUpdateRoutineCount)](Opt& o) { o.DownloadRoutineCount = v; });
  }
  if (r.has_syncfilemaxsize()) out.push_back([v = r.syncfilemaxsize()](Opt& o) { o.SyncFileMaxSize = v; });
  if (r.has_syncfileminsize()) out.push_back([v = r.syncfileminsize()](Opt& o) { o.SyncFileMinSize = v; });
  if (r.setincludefileextlist()) {
    out.push_back([v = ToVector(r.includefileextlist())](Opt& o) { o.IncludeFileExtList = v; });
  }
  if (r.setincludefilecategorylist()) {
    out.push_back([v = ToVector(r.includefilecategorylist())](Opt& o) { o.IncludeFileCategoryList = v; });
  }
  if (r.setexcludefileextlist()) {
    out.push_back([v = ToVector(r.excludefileextlist())](Opt& o) { o.ExcludeFileExtList = v; });
  }
  if (r.setexcludefilecategorylist()) {
    out.push_back([v = ToVector(r.excludefilecategorylist())](Opt& o) { o.ExcludeFileCategoryList = v; });
  }
  if (r.has_enabledelete()) out.push_back([v = r.enabledelete()](Opt& o) { o.EnableDelete = v; });
  return out;
}

runtime::Duration ProgressPeriod(std::int64_t intervalMs) {
  if (intervalMs < kMinProgressMs || intervalMs > kMaxProgressMs) return kDefaultProgressPeriod;
  return std::chrono::milliseconds(intervalMs);
}

clienterror::Error SyncMappingProgressToProto(const runtime::Context& ctx, factory::SyncMappingService& svc,
                                              entity::SyncMapping m, proto::ProgressInfo* out) {
  out->set_syncmappingid(m.GetID());
  if (m.State == "Stopped" || m.State == "Abnormal") {
    out->set_syncstate(m.State);
    out->set_name(m.Name);
    out->set_stopreason(m.StopReason);
    return {};
  }
  auto engine = svc.GetSyncEngine(ctx, m.GetID());
  if (!engine) {
    if (!engine.error().Is(service::ErrSyncEngineStopped)) {
      log::Warnf("GetSyncEngineErr", log::Error(engine.error()), log::String("SyncMappingID", m.GetID()));
    }
    return engine.error();
  }
  auto& e = **engine;
  out->set_syncstate(service::SyncEngineStateName(e.GetState()));
  if (e.GetState() != kEngineStateCompleted) out->set_stopreason(e.PendingReason());
  auto download = e.Progress("download");
  auto upload = e.Progress("upload");
  FillDirection(*upload, true, out->mutable_localtoremoteprogress());
  FillDirection(*download, false, out->mutable_remotetolocalprogress());
  out->set_summaryprogress(e.GetState() == kEngineStateCompleted ? 100 : CalSummaryProgress(*download, *upload));
  out->set_failedtaskcnt(download->GetFailedTaskCnt() + upload->GetFailedTaskCnt());
  out->set_name(m.Name);
  out->set_lastsynctime(m.LastSyncTime);
  return {};
}

SyncMappingController::SyncMappingController(SyncMappingControllerOptions options) : o_(std::move(options)) {
  if (!o_.clock) o_.clock = runtime::SystemClock();
  if (!o_.hasClient) o_.hasClient = grpcmiddleware::HasRegisteredClient;
}

clienterror::Error SyncMappingController::CreateSyncMapping(const runtime::Context& ctx,
                                                            const proto::CreateSyncMappingRequest& req,
                                                            proto::CreateSyncMappingResponse* resp) const {
  auto [sctx, span] = utils::Start(ctx, "SyncMappingController.CreateSyncMapping");
  SpanGuard end{span};
  auto logger = log::WithContext(sctx).With(
      log::String("DomainID", req.domainid()), log::String("UserID", req.userid()),
      log::String("DriveID", req.driveid()), log::String("LocalPath", req.localpath()),
      log::String("SyncRootFileID", req.syncrootfileid()), log::String("SyncMode", req.syncmode()));
  logger.Infof("TryToCreateSyncMapping", log::String("LocalPath", req.localpath()));
  auto svc = o_.services->GetSyncMappingService(req.domainid(), req.userid());
  if (!svc) {
    logger.Errorf("GetSyncMappingServiceFailed", log::Error(svc.error()));
    return svc.error();
  }
  auto list = (*svc)->ListSyncMapping(sctx);
  if (!list) {
    logger.Errorf("ListSyncMappingFailed", log::Error(list.error()));
    return list.error();
  }
  if (list->size() >= kSyncMappingQuota) {
    logger.Warnf("SyncMappingExceedQuota", log::Int64("Quota", kSyncMappingQuota),
                 log::Int64("CurNum", static_cast<std::int64_t>(list->size())));
    return grpcerror::ErrSyncMappingExceedQuota;
  }
  const std::string mode = req.syncmode().empty() ? std::string(entity::kSyncModeFullSync) : req.syncmode();
  if (auto err = ValidateSyncConfig(mode, req.has_config() ? &req.config() : nullptr)) return err;
  auto created = (*svc)->CreateSyncMapping(sctx, CreateRequestToSyncMapping(req, mode));
  if (!created) {
    logger.Warnf("CreateSyncMappingFailed", log::Error(created.error()));
    return created.error();
  }
  const std::string id = created->Mapping.GetID();
  logger.Infof("CreateSyncMappingSuccess", log::String("SyncMapping", id));
  auto started = (*svc)->StartSyncMapping(sctx, id);
  if (!started) {
    // Only a mapping this call made goes again; one the user already had
    // keeps its cloud record, row and engine data.
    std::string delErr;
    if (created->Created) {
      if (auto del = (*svc)->DeleteSyncMapping(sctx, id); !del) delErr = del.error().Text();
    }
    logger.Errorf("StartSyncMappingFailed", log::Error(started.error()), log::String("DelErr", delErr),
                  log::Bool("Created", created->Created));
    return started.error();
  }
  logger.Infof("StartSyncMappingSuccess", log::String("SyncMappingID", id));
  SyncMappingToProto(std::move(*started), resp->mutable_syncmapping());
  return {};
}

namespace {

// What one of the single-mapping calls logs; an empty name logs nothing.
struct MappingCallNames {
  std::string_view span, tryEvent, failEvent, okEvent;
  bool failIsWarn = false;
};

using MappingOp = clienterror::Result<entity::SyncMapping> (factory::SyncMappingService::*)(const runtime::Context&,
                                                                                            const std::string&);

// The common frame of delete, pause, resume and get: the user's service,
// one call with the mapping id, the mapping as the call returned it.
template <class Req>
clienterror::Error OneMappingCall(factory::SyncMappingServiceFactory& services, const runtime::Context& ctx,
                                  const Req& req, const MappingCallNames& n, MappingOp op,
                                  proto::SyncMappingInfo* out) {
  auto [sctx, span] = utils::Start(ctx, std::string(n.span));
  SpanGuard end{span};
  span.SetAttribute(runtime::StringAttr("SyncMappingID", req.syncmappingid()));
  auto logger =
      log::WithContext(sctx).With(log::String("DomainID", req.domainid()), log::String("UserID", req.userid()),
                                  log::String("SyncMappingID", req.syncmappingid()));
  auto svc = services.GetSyncMappingService(req.domainid(), req.userid());
  if (!svc) {
    logger.Errorf("GetSyncMappingServiceFailed", log::Error(svc.error()));
    return svc.error();
  }
  if (!n.tryEvent.empty()) logger.Infof(n.tryEvent);
  auto got = ((**svc).*op)(sctx, req.syncmappingid());
  if (!got) {
    if (n.failIsWarn) {
      logger.Warnf(n.failEvent, log::Error(got.error()));
    } else if (!n.failEvent.empty()) {
      logger.Errorf(n.failEvent, log::Error(got.error()));
    }
    return got.error();
  }
  if (!n.okEvent.empty()) logger.Infof(n.okEvent, log::String("State", got->State));
  SyncMappingToProto(std::move(*got), out);
  return {};
}

}  // namespace

clienterror::Error SyncMappingController::DeleteSyncMapping(const runtime::Context& ctx,
                                                            const proto::DeleteSyncMappingRequest& req,
                                                            proto::DeleteSyncMappingResponse* resp) const {
  static constexpr MappingCallNames kNames{"SyncMappingController.DeleteSyncMapping", "TryToDeleteSyncMapping",
                                           "DeleteSyncMappingFailed", "DeleteSyncMappingSuccess"};
  return OneMappingCall(*o_.services, ctx, req, kNames, &factory::SyncMappingService::DeleteSyncMapping,
                        resp->mutable_syncmapping());
}

clienterror::Error SyncMappingController::PauseSyncMapping(const runtime::Context& ctx,
                                                           const proto::PauseSyncMappingRequest& req,
                                                           proto::PauseSyncMappingResponse* resp) const {
  static constexpr MappingCallNames kNames{"SyncMappingController.PauseSyncMapping", "TryToStopSyncMapping",
                                           "StopSyncMappingFailed", "PauseSyncMappingSuccess"};
  return OneMappingCall(*o_.services, ctx, req, kNames, &factory::SyncMappingService::PauseSyncMapping,
                        resp->mutable_syncmapping());
}

clienterror::Error SyncMappingController::ResumeSyncMapping(const runtime::Context& ctx,
                                                            const proto::ResumeSyncMappingRequest& req,
                                                            proto::ResumeSyncMappingResponse* resp) const {
  static constexpr MappingCallNames kNames{"SyncMappingController.ResumeSyncMapping", "TryToStartSyncMapping",
                                           "ResumeSyncMappingFailed", "StartSyncMappingSuccess", true};
  return OneMappingCall(*o_.services, ctx, req, kNames, &factory::SyncMappingService::ResumeSyncMapping,
                        resp->mutable_syncmapping());
}

clienterror::Error SyncMappingController::GetSyncMapping(const runtime::Context& ctx,
                                                         const proto::GetSyncMappingRequest& req,
                                                         proto::GetSyncMappingResponse* resp) const {
  // A failed read is answered without a record of its own.
  static constexpr MappingCallNames kNames{"SyncMappingController.GetSyncMapping", "", "", ""};
  return OneMappingCall(*o_.services, ctx, req, kNames, &factory::SyncMappingService::GetSyncMapping,
                        resp->mutable_syncmapping());
}

clienterror::Error SyncMappingController::ListSyncMapping(const runtime::Context& ctx,
                                                          const proto::ListSyncMappingRequest& req,
                                                          proto::ListSyncMappingResponse* resp) const {
  auto [sctx, span] = utils::Start(ctx, "SyncMappingController.ListSyncMapping");
  SpanGuard end{span};
  auto logger =
      log::WithContext(sctx).With(log::String("DomainID", req.domainid()), log::String("UserID", req.userid()));
  auto svc = o_.services->GetSyncMappingService(req.domainid(), req.userid());
  if (!svc) {
    logger.Errorf("GetSyncMappingServiceFailed", log::Error(svc.error()));
    return svc.error();
  }
  auto list = (*svc)->ListSyncMapping(sctx);
  if (!list) {
    logger.Errorf("ListSyncMappingFailed", log::Error(list.error()));
    return list.error();
  }
  resp->set_domainid(req.domainid());
  resp->set_userid(req.userid());
  for (auto& m : *list) SyncMappingToProto(std::move(m), resp->add_syncmappinglist());
  return {};
}

clienterror::Error SyncMappingController::UpdateSyncMappingConfig(const runtime::Context& ctx,
                                                                  const proto::UpdateSyncMappingConfigRequest& req,
                                                                  proto::UpdateSyncMappingConfigResponse* resp) const {
  auto [sctx, span] = utils::Start(ctx, "SyncMappingController.UpdateSyncMappingConfig");
  SpanGuard end{span};
  span.SetAttribute(runtime::StringAttr("SyncMappingID", req.syncmappingid()));
  auto logger =
      log::WithContext(sctx).With(log::String("DomainID", req.domainid()), log::String("UserID", req.userid()),
                                  log::String("Request", req.ShortDebugString()));
  auto svc = o_.services->GetSyncMappingService(req.domainid(), req.userid());
  if (!svc) {
    logger.Errorf("GetSyncMappingFailed", log::Error(svc.error()));
    return svc.error();
  }
  auto stored = (*svc)->GetSyncMapping(sctx, req.syncmappingid());
  if (!stored) {
    logger.Errorf("GetSyncMappingFailed", log::Error(stored.error()));
    return stored.error();
  }
  if (auto err = ValidateSyncConfig(stored->SyncMode.Value, &req)) return err;
  auto updated = (*svc)->UpdateSyncMapping(sctx, req.syncmappingid(), GenUpdateOptFuncList(req));
  if (!updated) {
    logger.Errorf("GetSyncMappingFailed", log::Error(updated.error()));
    return updated.error();
  }
  proto::SyncMappingInfo info;
  SyncMappingToProto(std::move(*updated), &info);
  logger.Infof("UpdateSyncMappingConfig", log::String("Config", info.config().ShortDebugString()));
  *resp->mutable_syncmapping() = std::move(info);
  return {};
}

clienterror::Error SyncMappingController::SyncMappingProgress(const proto::SyncMappingProgressRequest& req,
                                                              SyncMappingProgressStream& stream) const {
  auto [sctx, span] = utils::Start(runtime::Context::Background(o_.clock), "SyncMappingController.SyncMappingProgress");
  SpanGuard end{span};
  if (!o_.hasClient(req.domainid(), req.userid())) return grpcerror::NoCredential;
  auto logger =
      log::WithContext(sctx).With(log::String("DomainID", req.domainid()), log::String("UserID", req.userid()),
                                  log::Int64("Interval", req.interval()));
  logger.Infof("SyncMappingProgressStreamCreate");
  auto svc = o_.services->GetSyncMappingService(req.domainid(), req.userid());
  if (!svc) {
    logger.Errorf("GetSyncMappingServiceFailed", log::Error(svc.error()));
    return svc.error();
  }
  const runtime::Duration period = ProgressPeriod(req.interval());
  runtime::Ticker ticker(o_.clock, period);
  // The stream's end shows only as a flag; look at it between ticks too.
  runtime::Ticker poll(o_.clock, std::min(period, o_.cancelPoll));
  struct StopTickers {
    runtime::Ticker& a;
    runtime::Ticker& b;
    ~StopTickers() {
      a.Stop();
      b.Stop();
    }
  } stop{ticker, poll};
  for (;;) {
    bool tick = false;
    runtime::Select sel;
    sel.Receive(ticker.C(), [&](std::expected<runtime::SysTime, runtime::ChanError>) { tick = true; })
        .Receive(poll.C(), nullptr);
    sel.Wait();
    if (stream.IsCancelled()) break;
    if (!tick) continue;
    auto list = (*svc)->ListSyncMapping(sctx);
    if (!list) {
      logger.Errorf("ListSyncMappingFailed", log::Error(list.error()));
      return list.error();
    }
    proto::SyncMappingProgressResponse msg;
    msg.set_domainid(req.domainid());
    msg.set_userid(req.userid());
    for (auto& m : *list) {
      proto::ProgressInfo info;
      if (!SyncMappingProgressToProto(sctx, **svc, std::move(m), &info)) *msg.add_progressinfolist() = std::move(info);
    }
    if (!stream.Write(msg)) {
      logger.Errorf("SendProgressInfoErr", log::Error(clienterror::Plain("the progress stream is gone")));
    }
  }
  logger.Infof("SyncMappingProgressStreamExit");
  return {};
}

}  // namespace sylvane::app::gprccontroller
