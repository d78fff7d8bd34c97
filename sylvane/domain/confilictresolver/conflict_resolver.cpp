#include "sylvane/domain/confilictresolver/conflict_resolver.h"

#include "sylvane/common/log/error_field.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/common/runtime/uuid.h"
#include "sylvane/common/fs/fs.h"
#include "sylvane/domain/logprovider/logprovider.h"

namespace sylvane::confilictresolver {

using fsevent::EventAction;
using fsevent::EventFileType;
using fsevent::EventPtr;

namespace {

int ResolverActionRank(EventAction a) {
  switch (a) {
    case EventAction::Create:
    case EventAction::Rename:
    case EventAction::Move:
    case EventAction::Modify:
      return 1;
    case EventAction::Delete:
      return 0;
    default:
      return -1;
  }
}

bool IsFolderDelete(const EventPtr& e) { return e && e->Action == EventAction::Delete && e->IsDir(); }

bool IsRealChange(const EventPtr& e) { return e && e->Action != EventAction::Delete && e->Action != EventAction::NoOp; }

bool IsCreateOrModify(const EventPtr& e) {
  return e->Action == EventAction::Create || e->Action == EventAction::Modify;
}

// The renaming copy shared by both generators.
EntryPtr ConflictRenameEntry(const EventPtr& evt, std::string newName, EventFileType type, bool asLocal) {
  auto copy = evt->Clone();
  copy->MoveFromPath = evt->Path;
  copy->Name = newName;
  copy->Path = runtime::JoinPath(runtime::DirPath(evt->Path), newName);
  copy->Action = EventAction::Rename;
  copy->Type = type;
  auto entry = std::make_shared<MergedTreeEntry>();
  entry->ID = runtime::NewUuidString();
  entry->Name = std::move(newName);
  if (asLocal) {
    entry->LocalEvent = std::move(copy);
  } else {
    entry->RemoteEvent = std::move(copy);
  }
  entry->ResolveConflict = true;
  return entry;
}

}  // namespace

EntryPtr generateRemoteEntry(const EventPtr& remoteEvent, const EventPtr& localEvent) {
  const EventFileType type = localEvent ? localEvent->Type : EventFileType::File;
  return ConflictRenameEntry(remoteEvent, fs::AutoRenameLocalFile(remoteEvent->Name), type, false);
}

EntryPtr generateLocalEntry(const EventPtr& localEvent, const EventPtr& remoteEvent) {
  const EventFileType type = remoteEvent ? remoteEvent->Type : EventFileType::File;
  return ConflictRenameEntry(localEvent, fs::AutoRenameCloudFile(localEvent->Name), type, true);
}

EntryResolution FullSyncActionConflictResolver::ResolveEntryConflict(const runtime::Context&, const std::string& path,
                                                                     const EntryPtr& entry, MergedChangeTree&) {
  logger_.Debugf("ActionResolve", log::String("Path", path));
  const int local = ResolverActionRank(entry->LocalEvent->Action);
  const int remote = ResolverActionRank(entry->RemoteEvent->Action);
  if (local == remote) return {};
  if (local < remote) {
    entry->LocalEvent = nullptr;
  } else {
    entry->RemoteEvent = nullptr;
  }
  return {true, {}};
}

EntryResolution BackupActionConflictResolver::ResolveEntryConflict(const runtime::Context&, const std::string&,
                                                                   const EntryPtr& entry, MergedChangeTree&) {
  if (IsCreateOrModify(entry->LocalEvent) && IsCreateOrModify(entry->RemoteEvent)) return {};
  entry->RemoteEvent = nullptr;
  return {true, {}};
}

EntryResolution FullSyncTypeConflictResolver::ResolveEntryConflict(const runtime::Context&, const std::string& path,
                                                                   const EntryPtr& entry, MergedChangeTree&) {
  logger_.Debugf("TypeResolve", log::String("Path", path));
  const auto& l = entry->LocalEvent;
  const auto& r = entry->RemoteEvent;
  if (l->Type == EventFileType::Dir && r->Type == EventFileType::File) {
    auto added = generateLocalEntry(l, r);
    entry->RemoteEvent = nullptr;
    return {true, {std::move(added)}};
  }
  if (l->Type == EventFileType::File && r->Type == EventFileType::Dir) {
    auto added = generateRemoteEntry(r, l);
    entry->LocalEvent = nullptr;
    return {true, {std::move(added)}};
  }
  return {};
}

EntryResolution BackupTypeConflictResolver::ResolveEntryConflict(const runtime::Context&, const std::string&,
                                                                 const EntryPtr& entry, MergedChangeTree&) {
  if (entry->LocalEvent->IsDir() == entry->RemoteEvent->IsDir()) return {};
  auto added = generateRemoteEntry(entry->RemoteEvent, entry->LocalEvent);
  entry->LocalEvent = nullptr;
  return {true, {std::move(added)}};
}

EntryResolution SaveBothConflictResolver::ResolveEntryConflict(const runtime::Context&, const std::string& path,
                                                               const EntryPtr& entry, MergedChangeTree&) {
  logger_.Debugf("SaveBothResolve", log::String("Path", path));
  auto& l = entry->LocalEvent;
  auto& r = entry->RemoteEvent;
  if (r->IsDir()) {
    l = nullptr;
    r = nullptr;
    return {true, {}};
  }
  if (l->Size == r->Size) {
    if (l->Hash.empty()) {
      std::string computed;
      auto sha = fs::GetSha1(l->Path);
      if (sha) {
        computed = *sha;
      } else {
        logger_.Debugf("SaveBothResolveGetHashFailed", log::String("Path", path), log::String("Localhash", ""),
                       log::String("RemoteHash", r->Hash), log::Error(sha.error()));
      }
      l->Hash = computed;
    }
    if (l->Hash == r->Hash) {
      l = nullptr;
      r = nullptr;
      return {true, {}};
    }
    logger_.Debugf("SaveBothResolve", log::String("Path", path), log::String("Localhash", l->Hash),
                   log::String("RemoteHash", r->Hash));
    r = nullptr;
    return {true, {}};
  }
  logger_.Debugf("SaveBothResolve", log::String("Path", path), log::Int64("LocalSize", l->Size),
                 log::Int64("RemoteSize", r->Size));
  r = nullptr;
  return {true, {}};
}

EntryResolution MoveConflictResolver::ResolveEntryConflict(const runtime::Context& ctx, const std::string& path,
                                                           const EntryPtr& entry, MergedChangeTree& tree) {
  logger_.Debugf("MoveEntryResolve", log::String("Path", path));
  if (entry->LocalEvent && entry->LocalEvent->Action == EventAction::Move) {
    auto from = tree.GetEntryByPath(ctx, entry->LocalEvent->MoveFromPath);
    if (from && *from && (*from)->RemoteEvent) {
      logger_.Infof("LocalMoveChangeToCreate", logprovider::LogFsEventDetail(entry->LocalEvent));
      entry->LocalEvent->Action = EventAction::Create;
    }
  }
  if (entry->RemoteEvent && entry->RemoteEvent->Action == EventAction::Move) {
    auto from = tree.GetEntryByPath(ctx, entry->RemoteEvent->MoveFromPath);
    if (from && *from && (*from)->LocalEvent) {
      logger_.Infof("RemoteMoveChangeToCreate", logprovider::LogFsEventDetail(entry->RemoteEvent));
      entry->RemoteEvent->Action = EventAction::Create;
    }
  }
  return {true, {}};
}

void BaseConflictResolver::ResolveConflict(const runtime::Context& ctx, MergedChangeTree& tree) {
  logger_.Debugf("BeginToResolve");
  std::vector<std::pair<std::string, EntryPtr>> added;
  std::vector<EntryPtr> moves;
  std::vector<std::pair<std::string, EntryPtr>> folderDeletes;
  const bool debug = logger_.Enabled(log::Level::kDebug);
  auto err = tree.Traversal(ctx, [&](const std::string& path, const EntryPtr& entry) {
    if (debug) logger_.Debugf("Resolve", log::String("Path", path));
    if (entry->LocalEvent) {
      if (debug && entry->LocalEvent->Path != path)
        logger_.Debugf("PathNotEqual", log::String("LocalEvent.Path", entry->LocalEvent->Path));
      entry->LocalEvent->Path = path;
    }
    if (entry->RemoteEvent) {
      if (debug && entry->RemoteEvent->Path != path)
        logger_.Debugf("PathNotEqual", log::String("RemoteEvent.Path", entry->RemoteEvent->Path));
      entry->RemoteEvent->Path = path;
    }
    if (entry->LocalEvent && entry->RemoteEvent) {
      for (const auto& resolver : entryResolverList_) {
        auto res = resolver->ResolveEntryConflict(ctx, path, entry, tree);
        if (!res.resolved) continue;
        const std::string parent = runtime::DirPath(path);
        for (auto& e : res.newEntries) added.emplace_back(parent, std::move(e));
        break;
      }
    }
    if ((entry->LocalEvent && entry->LocalEvent->Action == EventAction::Move) ||
        (entry->RemoteEvent && entry->RemoteEvent->Action == EventAction::Move))
      moves.push_back(entry);
    if (IsFolderDelete(entry->LocalEvent) != IsFolderDelete(entry->RemoteEvent))
      folderDeletes.emplace_back(path, entry);
    return false;
  });
  if (err) logger_.Errorf("ResolveFailed", log::ErrorWithStack(err));
  for (auto& [parent, entry] : added) {
    if (auto addErr = tree.AddEntryByParentPath(ctx, parent, entry))
      logger_.Errorf("AddResolvedEntryFailed", log::String("EntryPath", parent), log::Error(addErr));
  }
  for (const auto& entry : moves) (void)moveConflictResolver_->ResolveEntryConflict(ctx, "", entry, tree);
  // A folder deleted on one side while the other side changed something
  // inside it: the delete yields, or those changes would be deleted unseen.
  for (const auto& [path, entry] : folderDeletes) {
    const bool localDelete = IsFolderDelete(entry->LocalEvent);
    bool changedBelow = false;
    (void)tree.BaseTree().Traversal(ctx, path, [&](const std::string& p, const EntryPtr& e) {
      if (p == path) return false;
      if (IsRealChange(localDelete ? e->RemoteEvent : e->LocalEvent)) changedBelow = true;
      return changedBelow;
    });
    if (!changedBelow) continue;
    logger_.Infof("FolderDeleteYieldsToChangesBelow", log::String("Path", path));
    if (localDelete) {
      entry->LocalEvent = nullptr;
    } else {
      entry->RemoteEvent = nullptr;
    }
  }
}

BackupConflictResolver::BackupConflictResolver(log::Logger logger)
    : base_(logger,
            {std::make_shared<BackupActionConflictResolver>(logger),
             std::make_shared<BackupTypeConflictResolver>(logger), std::make_shared<SaveBothConflictResolver>(logger)},
            std::make_shared<MoveConflictResolver>(logger)) {}

FullSyncConflictResolver::FullSyncConflictResolver(log::Logger logger)
    : base_(
          logger,
          {std::make_shared<FullSyncActionConflictResolver>(logger),
           std::make_shared<FullSyncTypeConflictResolver>(logger), std::make_shared<SaveBothConflictResolver>(logger)},
          std::make_shared<MoveConflictResolver>(logger)) {}

ConflictResolverPtr NewBackupConflictResolver(log::Logger logger) {
  return std::make_shared<BackupConflictResolver>(std::move(logger));
}
ConflictResolverPtr NewFullSyncConflictResolver(log::Logger logger) {
  return std::make_shared<FullSyncConflictResolver>(std::move(logger));
}

}  // namespace sylvane::confilictresolver
