#include "sylvane/domain/service/sync_engine_factory.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <utility>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/log/field.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/common/utils/ctx_keys.h"
#include "sylvane/domain/service/sync_mapping_service.h"
#include "sylvane/domain/syncengine/components/errors.h"
#include "sylvane/metrics/syncenginemetrics/sync_engine_metrics.h"

namespace sylvane::service {

using clienterror::Error;
using clienterror::Result;
using syncengine::SyncEngine;
using syncengine::SyncEngineState;

namespace {

bool ChainTextContains(const Error& err, std::string_view needle) {
  for (Error e = err; e; e = e.Unwrap()) {
    if (e.Text().find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

syncengine::SyncEngineConfig GenSyncEngineConfig(const entity::SyncConfig* config) {
  syncengine::SyncEngineConfig out;
  if (config == nullptr) return out;
  out.MaxUploadSpeed = config->GetUploadSpeedLimit();
  out.MaxDownloadSpeed = config->GetDownloadSpeedLimit();
  out.MaxUploadRoutineCnt = config->GetUploadRoutineCnt();
  out.MaxDownloadRoutineCnt = config->GetDownloadRoutineCnt();
  auto toSet = [](const entity::StringSet& in) {
    ignorematcher::StringSet s;
    for (const auto& [key, unused] : in) s.insert(key);
    return s;
  };
  out.IncludeExtMap = toSet(config->IncludeFileExtMap);
  out.IncludeCategoryMap = toSet(config->IncludeFileCategoryMap);
  out.ExcludeExtMap = toSet(config->ExcludeFileExtMap);
  out.ExcludeCategoryMap = toSet(config->ExcludeFileCategoryMap);
  out.SyncFileMinSize = config->SyncFileMinSize;
  out.SyncFileMaxSize = config->SyncFileMaxSize;
  out.EnableDelete = config->EnableDelete;
  return out;
}

Error ParseEngineInitErr(const Error& err) {
  if (!err) return {};
  if (err.Is(components::ErrSyncRootPathRemoved)) return ErrCloudRootPathNotExist;
  if (err.Is(components::ErrLocalRootPathRemoved)) return ErrLocalRootPathNotExist;
  // The refusal text of the folder APIs elsewhere; here an EACCES or EPERM.
  if (ChainTextContains(err, "Access is denied") || fs::IsPermissionError(err)) return ErrLocalRootPathNoPermission;
  return err;
}

// ---- construction ----

SyncEngineFactoryImpl::SyncEngineFactoryImpl(const runtime::Context& ctx, SyncEngineFactoryOptions opt)
    : ctx_(ctx), opt_(std::move(opt)) {
  dbPath_ = (std::filesystem::path(opt_.DataPath) / opt_.DomainID / opt_.UserID).string();
  logger_ = opt_.Logger ? opt_.Logger : log::GetDefaultLogger();
}

SyncEngineFactoryImpl::~SyncEngineFactoryImpl() {
  // The engines stop first, while every member a late call could reach is
  // still whole, and outside the lock, since a stop waits for a turn loop.
  std::map<std::string, std::shared_ptr<SyncEngine>> engines;
  {
    std::unique_lock lock(lock_);
    engines.swap(engineMap_);
  }
  engines.clear();
}

Result<std::shared_ptr<SyncEngineFactoryImpl>> SyncEngineFactoryImpl::New(const runtime::Context& ctx,
                                                                          SyncEngineFactoryOptions opt) {
  std::shared_ptr<SyncEngineFactoryImpl> f(new SyncEngineFactoryImpl(ctx, std::move(opt)));
  // The generators' own logger writes nothing.
  SYLVANE_TRY(f->idManager_, idgenerator::NewIDGeneratorManager(f->dbPath_, log::Logger()));
  return f;
}

std::string SyncEngineFactoryImpl::GetSyncEngineDbPath(const std::string& id) const {
  return (std::filesystem::path(dbPath_) / id).string();
}

void SyncEngineFactoryImpl::RegisterCallbacks(EngineStateCallback onState, RootInodeCallback onRootInode) {
  std::lock_guard lock(callbackMu_);
  stateChangeCallback_ = std::move(onState);
  rootInodeChangeCallback_ = std::move(onRootInode);
}

std::mutex& SyncEngineFactoryImpl::mappingLock(const std::string& id) {
  std::lock_guard lock(mappingLocksMu_);
  auto& slot = mappingLocks_[id];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::shared_ptr<SyncEngine> SyncEngineFactoryImpl::lookUp(const std::string& id) {
  std::shared_lock lock(lock_);
  auto it = engineMap_.find(id);
  return it == engineMap_.end() ? nullptr : it->second;
}

// ---- building an engine ----

log::Logger SyncEngineFactoryImpl::getSyncEngineLogger(const entity::SyncMapping& m, const std::string& id) {
  const std::array<log::LoggerOptFunc, 2> opts{
      log::LogPath((std::filesystem::path(opt_.LogPath) / "syncengine").string()), log::LogLevel("info")};
  // The log factory keeps one logger per name: a restarted engine writes on
  // in the same file.
  log::Logger base = opt_.LogFactory ? opt_.LogFactory->GetLogger(id, opts) : log::GetLogger(id, opts);
  return base.With(log::String("DomainID", m.DomainID), log::String("UserId", m.UserID),
                   log::String("SyncMappingID", id));
}

Result<std::shared_ptr<SyncEngine>> SyncEngineFactoryImpl::newSyncEngine(entity::SyncMapping m) {
  const std::string id = m.GetID();
  runtime::Context ctx = runtime::WithValue(ctx_, utils::kSyncMappingIDCtxKey, id);
  ctx = runtime::WithValue(ctx, utils::kDomainIDCtxKey, m.DomainID);
  ctx = runtime::WithValue(ctx, utils::kUserIDCtxKey, m.UserID);
  const std::string dir = GetSyncEngineDbPath(id);

  SYLVANE_TRY(auto idGenerator, idManager_->GetIDGenerator(ctx, id));
  std::shared_ptr<repo::HistoryRepo> history;
  if (opt_.HistoryRepos) {
    auto got = opt_.HistoryRepos->GetHistoryRepo(m);
    if (!got) {
      logger_.Errorf("GetHistoryRepoErr", log::String("SyncMappingID", id), log::NamedError("error", got.error()));
      return std::unexpected(got.error());
    }
    history = *got;
  }

  syncengine::EngineRecord rec;
  rec.syncRootID = m.SyncRootID;
  rec.vesk = opt_.Vesk;
  rec.evtBus = opt_.EventBus;
  rec.idGenerator = idGenerator;
  rec.uploadHistoryRepo = history;
  rec.downloadHistoryRepo = history;
  rec.logger = getSyncEngineLogger(m, id);
  rec.domainID = opt_.DomainID;
  rec.userID = opt_.UserID;
  if (opt_.CompleteRecord) {
    if (auto err = opt_.CompleteRecord(m, rec)) return std::unexpected(err);
  }

  std::shared_ptr<SyncEngine> engine =
      m.SyncMode.Value == entity::kSyncModeBackup
          ? syncengine::NewBackupSyncEngine(ctx, dir, m.LocalPath, m.DriveID, std::move(rec))
          : syncengine::NewFullSyncEngine(ctx, dir, m.LocalPath, m.DriveID, std::move(rec));

  EngineStateCallback onState;
  {
    std::lock_guard lock(callbackMu_);
    onState = stateChangeCallback_;
  }
  // Bound now: engines made before a callback was registered never see it.
  // The closures hold copies only, so they outlive this factory safely.
  if (onState) {
    engine->Base().RegisterSyncStateChangeCallback([onState, ctx, id, domainID = m.DomainID, userID = m.UserID](
                                                       SyncEngineState from, SyncEngineState to, const Error& reason) {
      onState(id, static_cast<int>(from), static_cast<int>(to), reason ? reason.Text() : std::string());
      syncenginemetrics::SyncEngineStateCntMetrics(ctx, domainID, userID, id,
                                                   SyncEngineStateName(static_cast<int>(from)),
                                                   SyncEngineStateName(static_cast<int>(to)), reason);
    });
  }
  engine->Base().SetSyncByTurnCallback(
      [id, domainID = m.DomainID, userID = m.UserID](const runtime::Context& turnCtx, runtime::Duration d,
                                                     std::int64_t uploadCnt, std::int64_t downloadCnt, const Error&) {
        syncenginemetrics::SyncByTurnDurationMetrics(turnCtx, domainID, userID, id, d, uploadCnt, downloadCnt);
      });

  if (auto err = engine->Init()) return std::unexpected(ParseEngineInitErr(err));
  return engine;
}

namespace {

// The mapping's folder as the last start found it, kept in the engine's
// data folder: a folder made again at the path may get the freed inode
// number, but not the birth time.
constexpr const char* kRootIdentityFile = "root-identity";

std::string RootIdentityPath(SyncEngine& engine) {
  return runtime::JoinPath(engine.Base().GetOption()->dbDirPath, kRootIdentityFile);
}

}  // namespace

bool SyncEngineFactoryImpl::rootReplaced(SyncEngine& engine, const entity::SyncMapping& m, const std::string& id) {
  if (m.RootInode.empty()) return false;
  auto inode = fs::GetInodeString(m.LocalPath);
  if (!inode) return false;
  bool replaced = *inode != m.RootInode;
  if (!replaced) {
    std::ifstream in(RootIdentityPath(engine));
    std::string kept;
    if (in && std::getline(in, kept)) {
      auto now = fs::DirIdentity::Of(m.LocalPath);
      replaced = now && !now->IsText(kept);
    }
  }
  if (replaced)
    logger_.Warnf("RootReplacedWhileStopped", log::String("SyncMappingID", id),
                  log::String("OriRootInode", m.RootInode), log::String("CurRootInode", *inode));
  return replaced;
}

void SyncEngineFactoryImpl::keepRootIdentity(SyncEngine& engine, const entity::SyncMapping& m) {
  auto now = fs::DirIdentity::Of(m.LocalPath);
  if (!now) return;
  const std::string path = RootIdentityPath(engine);
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << now->Text() << "\n";
    out.flush();
    if (!out) {
      logger_.Warnf("KeepRootIdentityErr", log::String("Path", path));
      return;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) logger_.Warnf("KeepRootIdentityErr", log::String("Path", path));
}

Error SyncEngineFactoryImpl::clearDataWhenRootInodeChanged(SyncEngine& engine, const entity::SyncMapping& m,
                                                           const std::string& id) {
  auto inode = fs::GetInodeString(m.LocalPath);
  if (!inode) {
    // A folder we cannot see is no proof of a new one: keep the data.
    logger_.Warnf("GetInodeStringErr", log::NamedError("error", inode.error()), log::String("SyncMappingID", id));
    return {};
  }
  if (*inode == m.RootInode) return {};
  RootInodeCallback onRootInode;
  {
    std::lock_guard lock(callbackMu_);
    onRootInode = rootInodeChangeCallback_;
  }
  if (onRootInode) onRootInode(m, *inode);
  // Without snapshots and cursor the next start scans both sides in full.
  return engine.Base().ClearData(
      ctx_, syncengine::ClearOpt{.ClearLocalSnapshot = true, .ClearRemoteSnapshot = true, .ClearDelta = true});
}

// ---- lifecycle ----

Error SyncEngineFactoryImpl::StartSyncEngine(const runtime::Context&, const entity::SyncMapping& mapping) {
  entity::SyncMapping m = mapping;
  const std::string id = m.GetID();
  // Two starts of one mapping would otherwise both build an engine on the
  // same databases; the second one finds the first one's engine instead.
  std::lock_guard one(mappingLock(id));
  const syncengine::SyncEngineConfig config = GenSyncEngineConfig(m.SyncConfig.get());
  {
    std::shared_lock lock(lock_);
    auto it = engineMap_.find(id);
    if (it != engineMap_.end() && it->second->Base().GetState() != SyncEngineState::Abnormal) {
      it->second->ApplyConfig(&config);
      return it->second->Base().Start();
    }
  }

  SYLVANE_TRY(auto engine, newSyncEngine(m));
  engine->ApplyConfig(&config);
  // A folder replaced while no engine ran (removed and made again, restored
  // from an archive) is not the folder the snapshots describe: its items
  // would read as deleted. The mapping stops as removed, as a running
  // engine stops when it sees the same, and its data stays.
  if (rootReplaced(*engine, m, id)) {
    std::shared_ptr<SyncEngine> replaced;
    {
      std::unique_lock lock(lock_);
      replaced = std::exchange(engineMap_[id], engine);
    }
    replaced.reset();
    engine->Base().EndUnstarted(components::ErrLocalRootPathRemoved);
    // Failed, so the caller records no start over the stop's reason.
    return components::ErrLocalRootPathRemoved;
  }
  if (auto err = clearDataWhenRootInodeChanged(*engine, m, id)) {
    logger_.Errorf("ClearDataErr", log::String("SyncMappingID", id), log::NamedError("error", err));
    return err;
  }

  std::shared_ptr<SyncEngine> replaced;
  Error err;
  {
    std::unique_lock lock(lock_);
    auto& slot = engineMap_[id];
    replaced = std::exchange(slot, engine);
    // Stored whatever Start answers: a failed engine stays, Abnormal, until
    // the next start replaces it.
    err = engine->Base().Start();
  }
  if (!err) keepRootIdentity(*engine, m);
  // The replaced engine ended before it turned Abnormal; its thread is
  // joined here, outside the lock.
  replaced.reset();
  return err;
}

Error SyncEngineFactoryImpl::StopSyncEngine(const runtime::Context&, const std::string& id) {
  std::lock_guard one(mappingLock(id));
  if (!lookUp(id)) return {};
  std::unique_lock lock(lock_);
  auto it = engineMap_.find(id);
  if (it == engineMap_.end()) return {};
  it->second->Base().Stop();
  engineMap_.erase(it);
  return {};
}

Error SyncEngineFactoryImpl::AbnormalStopSyncEngine(const runtime::Context&, const std::string& id,
                                                    const Error& reason) {
  std::lock_guard one(mappingLock(id));
  if (!lookUp(id)) return {};
  std::unique_lock lock(lock_);
  auto it = engineMap_.find(id);
  if (it == engineMap_.end()) return {};
  it->second->Base().AbnormalStop(reason);
  // AbnormalStop only sets the stop going; wait for the loop as Stop does.
  it->second->Base().Stop();
  engineMap_.erase(it);
  return {};
}

Error SyncEngineFactoryImpl::PauseSyncEngine(const runtime::Context&, const std::string& id) {
  std::lock_guard one(mappingLock(id));
  std::shared_lock lock(lock_);
  if (auto it = engineMap_.find(id); it != engineMap_.end()) it->second->Base().Pause();
  return {};
}

Error SyncEngineFactoryImpl::ResumeSyncEngine(const runtime::Context&, const entity::SyncMapping& mapping) {
  entity::SyncMapping m = mapping;
  const std::string id = m.GetID();
  std::lock_guard one(mappingLock(id));
  std::shared_lock lock(lock_);
  auto it = engineMap_.find(id);
  if (it == engineMap_.end()) return {};
  SyncEngine& engine = *it->second;
  if (rootReplaced(engine, m, id)) {
    // Replaced during the pause: the same stop as a running engine's, over
    // before the caller reads the mapping again.
    engine.Base().AbnormalStop(components::ErrLocalRootPathRemoved);
    engine.Base().Stop();
    return components::ErrLocalRootPathRemoved;
  }
  if (auto err = clearDataWhenRootInodeChanged(engine, m, id)) {
    logger_.Errorf("ClearDataErr", log::String("SyncMappingID", id), log::NamedError("error", err));
    return err;
  }
  if (auto err = engine.Base().Resume()) {
    logger_.Errorf("SyncEngineResumeErr", log::NamedError("error", err), log::String("SyncMappingID", id));
    return err;
  }
  keepRootIdentity(engine, m);
  const syncengine::SyncEngineConfig config = GenSyncEngineConfig(m.SyncConfig.get());
  engine.ApplyConfig(&config);
  return {};
}

Result<int> SyncEngineFactoryImpl::GetSyncEngineState(const std::string& id) {
  auto engine = lookUp(id);
  if (!engine) return std::unexpected(Error(ErrSyncEngineStopped));
  return static_cast<int>(engine->Base().GetState());
}

Error SyncEngineFactoryImpl::ApplyConfig(const runtime::Context&, const std::string& id,
                                         const entity::SyncConfig& config) {
  std::lock_guard one(mappingLock(id));
  std::shared_lock lock(lock_);
  auto it = engineMap_.find(id);
  if (it == engineMap_.end()) return ErrSyncEngineStopped;
  const syncengine::SyncEngineConfig engineConfig = GenSyncEngineConfig(&config);
  it->second->ApplyConfig(&engineConfig);
  return {};
}

Result<std::shared_ptr<SyncEngine>> SyncEngineFactoryImpl::GetSyncEngine(const std::string& id) {
  auto engine = lookUp(id);
  if (!engine) return std::unexpected(Error(ErrSyncEngineStopped));
  return engine;
}

}  // namespace sylvane::service
