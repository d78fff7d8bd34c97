#include "sylvane/domain/confilictresolver/conflict_resolver.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "sylvane/common/log/error_field.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/common/runtime/timetext.h"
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

// An event still at `path`: not carried to where the other side moved it.
bool StaysAt(const EventPtr& e, const std::string& path) { return e && e->Path == path; }

bool IsMove(const EventPtr& e) { return e && (e->Action == EventAction::Move || e->Action == EventAction::Rename); }

// The tree's own entry at `path`, not a clone (null when none): what is
// written to it is what the rules still to run over the walk see.
EntryPtr TreeOwnEntryAt(const runtime::Context& ctx, MergedChangeTree& tree, const std::string& path) {
  EntryPtr found;
  (void)tree.BaseTree().Traversal(ctx, path, [&](const std::string&, const EntryPtr& e) {
    found = e;
    return true;
  });
  return found;
}

// `p` relative to `dir` when it is `dir` or below it: "" or "/rest".
std::optional<std::string> Below(const std::string& p, const std::string& dir) {
  if (p == dir) return std::string();
  if (p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/') return p.substr(dir.size());
  return std::nullopt;
}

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

// A conflict copy goes under a name no other entry of the turn holds there
// (an item renamed into it, another copy) and no item on either side holds
// (a copy from an earlier turn): with the name taken, the entry could not
// join the tree, or the copy's rename would meet an item and fail, and the
// content would be lost. A taken name gets a number before its extension.
void TakeFreeConflictName(const runtime::Context& ctx, MergedChangeTree& tree, const std::string& parent,
                          const EntryPtr& entry, const SubtreeListers& listers) {
  if (!entry->ResolveConflict) return;
  auto& ev = entry->LocalEvent ? entry->LocalEvent : entry->RemoteEvent;
  if (!ev) return;
  const std::string first = entry->Name;
  auto taken = [&](const std::string& name) {
    const std::string at = runtime::JoinPath(parent, name);
    auto found = tree.GetEntryByPath(ctx, at);
    if (found && *found) return true;
    for (const auto* lister : {&listers.local, &listers.remote})
      if (*lister && !(*lister)(ctx, at).empty()) return true;
    return false;
  };
  // This host's copy counts on from its own number ("e(host)-2.txt" taken:
  // "e(host)-3.txt"), any other from the name.
  const bool own = fs::NextLocalConflictName(first) != fs::AutoRenameLocalFile(first);
  std::string name = first;
  for (int n = 2; taken(name) && n < 1000; ++n)
    name = own ? fs::NextLocalConflictName(name)
               : std::string(fs::PathBase(first)) + "-" + std::to_string(n) + std::string(fs::PathExt(first));
  if (name == first) return;
  entry->Name = name;
  ev->Name = name;
  ev->Path = runtime::JoinPath(parent, name);
}

// `held` is a local file left as it was synced (no local change at its
// place in the pass) whose cloud file the pass reports deleted: by a delete
// at its place, or one that a new cloud file at its name was folded over.
// The delete covers the version held here unless that version reached the
// cloud file after the delete (this engine's upload landing in a folder
// removed meanwhile), which its date tells; an undated version came down
// from the cloud file, so it was there before.
bool CoveredByTheCloudsDelete(const EventPtr& held, const EntryPtr& at) {
  if (!held || held->IsDir() || held->SyncFromFileID.empty() || !at) return false;
  if (at->LocalEvent && at->LocalEvent->Action != EventAction::NoOp) return false;
  const auto& r = at->RemoteEvent;
  if (!r || r->Path != held->Path || r->IsDir()) return false;
  runtime::Time deletedAt;
  if (r->Action == EventAction::Delete && r->FileID == held->SyncFromFileID) {
    deletedAt = r->CloudModifyTime;
  } else if (r->Action == EventAction::Create && r->ReplacedFileID == held->SyncFromFileID) {
    deletedAt = r->ReplacedDeletedAt;
  } else {
    return false;
  }
  if (held->CloudModifyTime.IsZero()) return true;
  return !deletedAt.IsZero() && held->CloudModifyTime < deletedAt;
}

// Adds to `covered` the synced folders among `held` (a listing of the local
// side below `at`) that the cloud's delete took with nothing of theirs left
// uncovered: the delete stands for them too, or such a folder would come
// back empty once the files it held stayed behind. Deepest first, so a
// folder holding only such folders goes as well. Returns those it added.
std::vector<std::string> AddFoldersTheDeleteCovered(const runtime::Context& ctx, MergedChangeTree& tree,
                                                    const std::vector<EventPtr>& held, const std::string& at,
                                                    std::set<std::string>& covered) {
  std::vector<std::string> added;
  std::vector<EventPtr> dirs;
  for (const auto& h : held)
    if (h && h->IsDir() && h->Path != at && !h->SyncFromFileID.empty()) dirs.push_back(h);
  std::sort(dirs.begin(), dirs.end(),
            [](const EventPtr& a, const EventPtr& b) { return a->Path.size() > b->Path.size(); });
  for (const auto& dir : dirs) {
    auto entry = TreeOwnEntryAt(ctx, tree, dir->Path);
    if (!entry || (entry->LocalEvent && entry->LocalEvent->Action != EventAction::NoOp)) continue;
    const auto& r = entry->RemoteEvent;
    if (!r || r->Path != dir->Path || !r->IsDir()) continue;
    const bool taken = (r->Action == EventAction::Delete && r->FileID == dir->SyncFromFileID) ||
                       (r->Action == EventAction::Create && r->ReplacedFileID == dir->SyncFromFileID);
    if (!taken) continue;
    const bool allCovered = std::all_of(held.begin(), held.end(), [&](const EventPtr& h) {
      auto rest = h ? Below(h->Path, dir->Path) : std::nullopt;
      return !rest || rest->empty() || covered.contains(h->Path);
    });
    if (!allCovered) continue;
    covered.insert(dir->Path);
    added.push_back(dir->Path);
  }
  return added;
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
  } else {
    logger_.Debugf("SaveBothResolve", log::String("Path", path), log::Int64("LocalSize", l->Size),
                   log::Int64("RemoteSize", r->Size));
  }
  // Both versions are kept: the local file steps aside under its conflict
  // name (and goes up from there as a new file), the cloud's comes down.
  auto added = generateRemoteEntry(r, l);
  // Two new files under a name of this host's conflict copies: a clone of
  // this machine made its copy of the same clash under the same name. Ours
  // takes the next number; a second mark would be a copy of a copy. A
  // cloud edit meeting a new file here is a new item at this name too: the
  // clone's copy renamed there, folded with an edit made just before.
  if (l->Action == EventAction::Create && (r->Action == EventAction::Create || r->Action == EventAction::Modify)) {
    const std::string next = fs::NextLocalConflictName(r->Name);
    added->Name = next;
    added->RemoteEvent->Name = next;
    added->RemoteEvent->Path = runtime::JoinPath(runtime::DirPath(r->Path), next);
  }
  l = nullptr;
  return {true, {std::move(added)}};
}

EntryResolution MoveConflictResolver::ResolveEntryConflict(const runtime::Context& ctx, const std::string& path,
                                                           const EntryPtr& entry, MergedChangeTree& tree) {
  logger_.Debugf("MoveEntryResolve", log::String("Path", path));
  // The other side changed the source where it stands: the move finds no
  // source over there. A NoOp only marks a folder above another change (a
  // move into the source folder, say), and the source is still there.
  auto changedAt = [](const EventPtr& e, const std::string& p) {
    return StaysAt(e, p) && e->Action != EventAction::NoOp;
  };
  if (entry->LocalEvent && entry->LocalEvent->Action == EventAction::Move) {
    auto from = tree.GetEntryByPath(ctx, entry->LocalEvent->MoveFromPath);
    if (from && *from && changedAt((*from)->RemoteEvent, entry->LocalEvent->MoveFromPath)) {
      logger_.Infof("LocalMoveChangeToCreate", logprovider::LogFsEventDetail(entry->LocalEvent));
      entry->LocalEvent->Action = EventAction::Create;
    }
  }
  if (entry->RemoteEvent && entry->RemoteEvent->Action == EventAction::Move) {
    auto from = tree.GetEntryByPath(ctx, entry->RemoteEvent->MoveFromPath);
    if (from && *from && changedAt((*from)->LocalEvent, entry->RemoteEvent->MoveFromPath)) {
      logger_.Infof("RemoteMoveChangeToCreate", logprovider::LogFsEventDetail(entry->RemoteEvent));
      entry->RemoteEvent->Action = EventAction::Create;
    }
  }
  return {true, {}};
}

struct BaseConflictResolver::Walked {
  std::vector<std::pair<std::string, EntryPtr>> entries;  // place in the tree, entry
  // A folder's move that became a create, and the events of what came over
  // with it: they go where the folder goes.
  std::vector<std::pair<EventPtr, std::vector<EventPtr>>> brought;
  // Events that followed the other side's moves and none of their own
  // side's: they name places as the other side holds them.
  std::vector<EventPtr> atTheirPlace;
  // Every event whose place followed a move, of either side.
  std::set<EventPtr> movedOn;
  // Folders the other side replaced with a file while this side keeps them
  // ([0] kept locally, [1] in the cloud): a move of this side out of one
  // finds no source over there.
  std::vector<std::string> keptAgainstAFile[2];
  // Events a folder moved onto a deleted one's name put into entries of the
  // walk: they name where their side holds the items now, not the items
  // that stood there before, so the other side's moves do not take them.
  // So do those of a side keeping a folder the other made again. Each with
  // the event of its side it took the place of.
  std::map<EventPtr, EventPtr> placedOverADeletedOne;
  // What a side still holds of a folder the other side made again comes
  // over in entries the walk does not hold; each event with its side (true
  // for local). It stands where that side's folders above it go.
  std::vector<std::pair<EventPtr, bool>> keptInAFolderMadeAgain;
};

void BaseConflictResolver::ResolveConflict(const runtime::Context& ctx, MergedChangeTree& tree) {
  logger_.Debugf("BeginToResolve");
  std::vector<std::pair<std::string, EntryPtr>> added;
  Walked walked;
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
    walked.entries.emplace_back(path, entry);
    return false;
  });
  if (err) logger_.Errorf("ResolveFailed", log::ErrorWithStack(err));
  // Entries pair events by place; where one side moved items, the other
  // side's events follow them first, so that the chain below sees only
  // events about one item.
  moveFoldersOntoDeletedNames(ctx, walked);
  settleFoldersMadeAgain(ctx, tree, walked);
  // A folder moved onto the name of an item deleted in the same pass comes
  // as a create (the change trees made it so, keeping its source): the
  // other side gets its whole content at the new place.
  std::vector<std::pair<std::string, std::size_t>> movedOver;  // where, and its place in walked.brought
  for (const auto& [path, entry] : walked.entries) {
    for (const bool local : {true, false}) {
      const auto& made = local ? entry->LocalEvent : entry->RemoteEvent;
      if (!made || made->Action != EventAction::Create || !made->IsDir() || made->MoveFromPath.empty()) continue;
      const std::string source = made->MoveFromPath;
      made->MoveFromPath.clear();
      logger_.Infof("FolderMovedOverADeletedOne", log::String("Path", path));
      walked.brought.emplace_back(made, bringSubtreeOver(ctx, tree, path, local, {}, &walked));
      movedOver.emplace_back(path, walked.brought.size() - 1);
      // What the other side deleted inside the folder follows it here, and
      // does not come back with it.
      for (const auto& [p, e] : walked.entries) {
        auto& gone = local ? e->RemoteEvent : e->LocalEvent;
        if (!gone || gone->Action != EventAction::Delete) continue;
        auto rest = Below(gone->Path, source);
        if (!rest || rest->empty()) continue;
        // An item the moving side deleted too is gone on both: here the
        // delete would meet what comes over by that name instead.
        if (const auto& mine = local ? e->LocalEvent : e->RemoteEvent;
            mine && mine->Action == EventAction::Delete && mine->Path == gone->Path)
          continue;
        // An item the moving side moved out of the folder first, itself or
        // with a folder above it, goes with that move, and so does its delete.
        const bool movedOutFirst = std::any_of(walked.entries.begin(), walked.entries.end(), [&](const auto& pe) {
          const auto& mv = local ? pe.second->LocalEvent : pe.second->RemoteEvent;
          if (!IsMove(mv)) return false;
          auto inside = Below(mv->MoveFromPath, source);
          return inside && !inside->empty() && Below(gone->Path, mv->MoveFromPath);
        });
        if (movedOutFirst) continue;
        gone->Path = path + *rest;
        gone->Name = runtime::BaseName(gone->Path);
        // A delete of the item the deleted folder held there still stands.
        (void)tree.Traversal(ctx, [&](const std::string& q, const EntryPtr& brought) {
          auto& own = local ? brought->LocalEvent : brought->RemoteEvent;
          if (!own || own->Action != EventAction::Create || !Below(q, gone->Path)) return false;
          auto took = walked.placedOverADeletedOne.find(own);
          const bool wasDelete =
              took != walked.placedOverADeletedOne.end() && took->second && took->second->Action == EventAction::Delete;
          own = wasDelete ? took->second : nullptr;
          return false;
        });
      }
      deleteWhatIsLeftOfTheOld(ctx, tree, walked, path, local);
    }
  }
  followMoves(ctx, tree, walked);
  // The folder may have followed the other side's move of a folder above
  // it; what came over with it goes along.
  for (const auto& [at, k] : movedOver) {
    const auto& [folder, items] = walked.brought[k];
    if (folder->Path == at) continue;
    for (const auto& item : items)
      if (auto rest = Below(item->Path, at); rest && !rest->empty()) item->Path = folder->Path + *rest;
  }
  // A delete and an edit of one file that only met by following a move sit
  // in two entries: the edit wins, as it does within one entry. So does a
  // new item the other side made in place of the deleted one: the old item
  // is gone there already, and the delete would take the new one.
  for (const auto& [path, entry] : walked.entries) {
    for (const bool localDelete : {true, false}) {
      auto& gone = localDelete ? entry->LocalEvent : entry->RemoteEvent;
      if (!gone || gone->Action != EventAction::Delete) continue;
      const bool edited = std::any_of(walked.entries.begin(), walked.entries.end(), [&](const auto& pe) {
        const auto& other = localDelete ? pe.second->RemoteEvent : pe.second->LocalEvent;
        if (pe.second == entry || !other || other->Path != gone->Path) return false;
        return (other->Action == EventAction::Modify && !gone->IsDir()) || other->Action == EventAction::Create;
      });
      if (!edited) continue;
      logger_.Infof("DeleteYieldsToEditElsewhere", log::String("Path", gone->Path));
      gone = nullptr;
    }
  }
  for (const auto& [path, entry] : walked.entries) {
    auto& l = entry->LocalEvent;
    auto& r = entry->RemoteEvent;
    if (!l || !r || l->Path != path || r->Path != path) continue;
    // A clone of this machine set its copy of a clash aside under the name
    // this engine's own new copy of that clash took here: ours takes the
    // next number, as when two new copies meet. Marked again, the clone's
    // copy would be a copy of a copy.
    if (rules_.keepBothOnNameClash && IsMove(r) && l->Action == EventAction::Create && !l->IsDir() && !r->IsDir() &&
        fs::NextLocalConflictName(r->Name) != fs::AutoRenameLocalFile(r->Name)) {
      auto aside = generateRemoteEntry(r, l);
      const std::string next = fs::NextLocalConflictName(r->Name);
      aside->Name = next;
      aside->RemoteEvent->Name = next;
      aside->RemoteEvent->Path = runtime::JoinPath(runtime::DirPath(path), next);
      logger_.Infof("ACloneCopyMovedOntoOurs", log::String("Path", path),
                    log::String("NewPath", aside->RemoteEvent->Path));
      l = nullptr;
      added.emplace_back(runtime::DirPath(path), std::move(aside));
      continue;
    }
    // A cloud folder moved onto the name of a local folder that is another
    // item (the local records still hold the moved one at its source), the
    // local side reporting only a modify: a scan's echo of a folder whose
    // create was handed over before. That create settles the clash (the
    // folder steps aside when the cloud holds the name), and the echo brings
    // nothing a folder carries. Merged here, the local folder would be linked
    // with the moved one, and the move would never come down.
    if (rules_.keepBothOnNameClash && IsMove(r) && r->IsDir() && l->IsDir() && l->Action == EventAction::Modify &&
        HeldHereAtItsSource(ctx, r)) {
      logger_.Infof("CloudFolderMovedOntoAnotherLocalOne", log::String("Path", path),
                    log::String("MoveFromPath", r->MoveFromPath));
      l = nullptr;
      continue;
    }
    // An item moved into a name where the other side made a new item: two
    // items, one name. The moved one takes its conflict name on both sides.
    // (Moves of one item on both sides were paired above, so two moves here
    // are two items.)
    if (rules_.keepBothOnNameClash && ((IsMove(l) && (r->Action == EventAction::Create || IsMove(r))) ||
                                       (IsMove(r) && l->Action == EventAction::Create))) {
      const bool localMoved = IsMove(l);
      auto aside = localMoved ? generateRemoteEntry(r, l) : generateLocalEntry(l, r);
      TakeFreeConflictName(ctx, tree, runtime::DirPath(path), aside, listers_);
      auto& moved = localMoved ? l : r;
      const auto& renamed = localMoved ? aside->RemoteEvent : aside->LocalEvent;
      logger_.Infof("MovedIntoANewName", log::String("Path", path), log::String("NewPath", renamed->Path));
      // What the other side did to the moved item followed it here: it
      // follows it on to its conflict name.
      std::vector<EventPtr> carried = {moved};
      // A file holds nothing: events below its name are about the item of
      // the other side's there (a delete inside a folder moved there, say).
      const bool holds = moved->IsDir();
      // The other side's events below the name are about the item it made
      // or moved here, and stand where they are; those that followed this
      // side's moves there are about the moved one. Where the other side
      // moved an item of its own here, only those that followed none of its
      // own moves are (the item's own contents followed it).
      const bool otherMovedHere = IsMove(localMoved ? r : l);
      auto followedHere = [&](const EventPtr& ev) {
        if (!otherMovedHere) return walked.movedOn.count(ev) > 0;
        return std::find(walked.atTheirPlace.begin(), walked.atTheirPlace.end(), ev) != walked.atTheirPlace.end();
      };
      for (const auto& [place, e] : walked.entries) {
        const auto& ev = localMoved ? e->RemoteEvent : e->LocalEvent;
        if (!ev || place == path) continue;
        if (!followedHere(ev)) continue;
        // What came over with a folder of this side's moved onto a deleted
        // one's name stands in that folder, not in the moved item.
        if (walked.placedOverADeletedOne.count(ev)) continue;
        if (auto rest = Below(ev->Path, path); rest && (holds || rest->empty())) {
          ev->Path = renamed->Path + *rest;
          carried.push_back(ev);
        }
      }
      // What the moved item's own side did inside it goes there too, and
      // what that side kept of a folder the other side made again in it.
      std::vector<EventPtr> ownInside;
      for (const auto& [place, e] : walked.entries) {
        const auto& ev = localMoved ? e->LocalEvent : e->RemoteEvent;
        if (ev && place != path) ownInside.push_back(ev);
      }
      for (const auto& [ev, local] : walked.keptInAFolderMadeAgain)
        if (local == localMoved) ownInside.push_back(ev);
      for (const auto& ev : ownInside) {
        if (!holds || ev == moved || ev->Action == EventAction::NoOp) continue;
        if (std::find(walked.atTheirPlace.begin(), walked.atTheirPlace.end(), ev) != walked.atTheirPlace.end())
          continue;
        if (auto rest = Below(ev->Path, path); rest && !rest->empty()) {
          ev->Path = renamed->Path + *rest;
          carried.push_back(ev);
        }
      }
      // So does what came over with a folder among them.
      for (const auto& [folder, items] : walked.brought) {
        if (std::find(carried.begin(), carried.end(), folder) == carried.end()) continue;
        for (const auto& item : items)
          if (auto rest = Below(item->Path, path); rest && item != folder) item->Path = renamed->Path + *rest;
      }
      moved->Path = renamed->Path;
      moved->Name = renamed->Name;
      added.emplace_back(runtime::DirPath(path), std::move(aside));
      continue;
    }
    for (const auto& resolver : entryResolverList_) {
      auto res = resolver->ResolveEntryConflict(ctx, path, entry, tree);
      if (!res.resolved) continue;
      const std::string parent = runtime::DirPath(path);
      for (auto& e : res.newEntries) added.emplace_back(parent, std::move(e));
      break;
    }
  }
  for (auto& [parent, entry] : added) {
    TakeFreeConflictName(ctx, tree, parent, entry, listers_);
    if (auto addErr = tree.AddEntryByParentPath(ctx, parent, entry))
      logger_.Errorf("AddResolvedEntryFailed", log::String("EntryPath", parent), log::Error(addErr));
  }
  for (const auto& [path, entry] : walked.entries)
    if (IsMove(entry->LocalEvent) || IsMove(entry->RemoteEvent))
      (void)moveConflictResolver_->ResolveEntryConflict(ctx, "", entry, tree);
  settleFolderDeletes(ctx, tree, walked);
}

// The other side's changes are addressed by the places items had before
// the pass; where this side moved an item, they follow it to its place now.
// A delete of an item this side moved away yields, and the move, whose
// source is gone over there, brings the whole item over as new.
void BaseConflictResolver::followMoves(const runtime::Context& ctx, MergedChangeTree& tree, Walked& walked) {
  struct MoveRec {
    std::string from, to;
    EntryPtr entry;
    bool sourceDeleted = false;
    bool pairedWith = false;  // a local move of the same item was given up for it
    std::string pairedAt;     // where that local move put the item
    // Only a folder's move carries what stands below its places: a file
    // moved away from a name holds nothing of what is made there later.
    bool dir = true;
  };
  std::vector<MoveRec> moves[2];  // [0] local, [1] remote
  auto moveOf = [](const EventPtr& e, const EntryPtr& entry) {
    MoveRec m;
    m.from = e->MoveFromPath;
    m.to = e->Path;
    m.entry = entry;
    m.dir = e->IsDir();
    return m;
  };
  undoCrossedMoves(ctx, tree, walked);
  for (const auto& [path, entry] : walked.entries) {
    if (entry->ResolveConflict) continue;
    if (IsMove(entry->LocalEvent)) moves[0].push_back(moveOf(entry->LocalEvent, entry));
    if (IsMove(entry->RemoteEvent)) moves[1].push_back(moveOf(entry->RemoteEvent, entry));
  }
  if (moves[0].empty() && moves[1].empty()) return;
  // A side's own events stand where its moves put things; before following
  // the other side's moves they go back to the places from before the pass.
  const std::vector<MoveRec> own[2] = {moves[0], moves[1]};
  auto beforePass = [&own](int side, const std::string& p) {
    const MoveRec* best = nullptr;
    for (const auto& m : own[side]) {
      auto rest = Below(p, m.to);
      if (rest && !rest->empty() && m.dir && (!best || m.to.size() > best->to.size())) best = &m;
    }
    return best ? best->from + *Below(p, best->to) : p;
  };
  auto eventOf = [](const EntryPtr& e, int side) -> EventPtr& { return side == 0 ? e->LocalEvent : e->RemoteEvent; };
  // One item moved on both sides: the cloud's place wins, from where the
  // item stands locally.
  for (auto& l : moves[0]) {
    for (auto& r : moves[1]) {
      if (r.pairedWith || l.from != r.from || !l.entry->LocalEvent) continue;
      logger_.Infof("MovedOnBothSides", log::String("Path", l.to), log::String("CloudPath", r.to));
      l.entry->LocalEvent = nullptr;
      r.pairedWith = true;
      r.pairedAt = l.to;
      r.entry->RemoteEvent->MoveFromPath = l.to;
      break;
    }
  }
  // A side moved `item`, or a folder above it up to `at`, away from `at`:
  // what it made there since is new, and the item stands where it went.
  auto movedAwayBefore = [&moves](int side, const std::string& at, const std::string& item) {
    return std::any_of(moves[side].begin(), moves[side].end(),
                       [&](const MoveRec& o) { return Below(o.from, at) && Below(item, o.from); });
  };
  // The other side's events name places from before the pass: each paired
  // move keeps its old source for following them, and the local one given
  // up still tells where the cloud's events below the item reach it here.
  // Sources the other side deleted, at or above the moved item.
  // What a side kept of a folder the other side made again stood there
  // before the pass: it is no new item in a moved one's place.
  auto keptOfAFolderMadeAgain = [&walked](const EventPtr& ev) {
    return std::any_of(walked.keptInAFolderMadeAgain.begin(), walked.keptInAFolderMadeAgain.end(),
                       [&](const auto& kept) { return kept.first == ev; });
  };
  for (int side = 0; side < 2; ++side) {
    for (auto& m : moves[side]) {
      for (const auto& [path, entry] : walked.entries) {
        const auto& other = eventOf(entry, 1 - side);
        if (!other || keptOfAFolderMadeAgain(other)) continue;
        // Compared at the places from before the pass: the other side may
        // have moved a folder above its delete. A move paired with a local
        // one takes the item from where that move put it, so what the local
        // side did at the old place (a new item made there) is no loss.
        const bool paired = !m.pairedAt.empty();
        const std::string otherAt = paired ? other->Path : beforePass(1 - side, other->Path);
        const std::string& source = paired ? m.pairedAt : m.from;
        // A delete of a folder the item stood in takes it only where that
        // side did not move it (or a folder above it) out first.
        if (other->Action == EventAction::Delete && Below(source, otherAt) &&
            !movedAwayBefore(1 - side, otherAt, source))
          m.sourceDeleted = true;
        // A new item where the moved one or a folder above it stood: the
        // old one is gone there, unless that side moved it away first, or
        // a folder made again here still holds the item itself.
        if (other->Action == EventAction::Create && Below(source, otherAt) &&
            !movedAwayBefore(1 - side, otherAt, source) &&
            !(side == 1 && other->Path != source && HeldHereAtItsSource(ctx, eventOf(m.entry, side))))
          m.sourceDeleted = true;
      }
      // A move paired with a local one takes the item from where that move
      // put it, which may be out of the folder.
      for (const auto& kept : walked.keptAgainstAFile[side])
        if (auto rest = Below(m.pairedAt.empty() ? m.from : m.pairedAt, kept); rest && !rest->empty())
          m.sourceDeleted = true;
    }
  }
  // The deepest move of `side` whose source holds `p` (itself when `exact`).
  auto findMove = [&](int side, const std::string& p, bool exact) -> const MoveRec* {
    const MoveRec* best = nullptr;
    for (const auto& m : moves[side]) {
      auto rest = Below(p, m.from);
      if (!rest || (rest->empty() && !exact) || (!rest->empty() && !m.dir)) continue;
      if (!best || m.from.size() > best->from.size()) best = &m;
    }
    return best;
  };
  auto follow = [](const MoveRec& m, const std::string& p) { return m.to + *Below(p, m.from); };
  // Worked out for both sides before anything changes.
  struct Change {
    EventPtr event;
    bool drop = false, followed = false;
    std::string path, moveFrom;
    EntryPtr entry;
    int side;
    bool ownMoved = false;   // went on through its own side's moves
    bool inOwnMove = false;  // only inside a folder its own side moved
  };
  std::vector<Change> changes;
  for (int side = 0; side < 2; ++side) {
    const int mover = 1 - side;
    for (const auto& [place, entry] : walked.entries) {
      if (entry->ResolveConflict) continue;
      const EventPtr ev = eventOf(entry, side);
      if (!ev || ev->Action == EventAction::NoOp || walked.placedOverADeletedOne.count(ev)) continue;
      Change c{ev, false, false, ev->Path, ev->MoveFromPath, entry, side};
      const std::string at = beforePass(side, ev->Path);
      switch (ev->Action) {
        case EventAction::Delete:
          if (const auto* m = findMove(mover, at, true)) {
            // This side moved the item's folder out of the one the other
            // side moved: the item does not come back with that one, and
            // the delete goes on through this side's move.
            const bool leftFirst = std::any_of(own[side].begin(), own[side].end(), [&](const MoveRec& o) {
              auto inside = Below(o.from, m->from);
              return Below(ev->Path, o.to) && inside && !inside->empty() && !Below(o.to, m->from);
            });
            if (!leftFirst && (m->from == at || m->sourceDeleted)) {
              c.drop = true;
            } else {
              c.path = follow(*m, at);
              c.followed = true;
            }
          }
          break;
        case EventAction::Modify: {
          const auto* m = findMove(mover, at, true);
          // An item of the other kind moved from this very name is not the
          // edited one (a folder made where the file was, stepping aside
          // from the file's name): the edit stays with its name, and only a
          // move of a folder above carries it.
          if (m && m->from == at && m->dir != ev->IsDir()) m = findMove(mover, at, false);
          if (m) {
            c.path = follow(*m, at);
            c.followed = true;
          }
          break;
        }
        case EventAction::Create:
          if (const auto* m = findMove(mover, at, false)) {
            c.path = follow(*m, at);
            c.followed = true;
          }
          break;
        case EventAction::Rename:
        case EventAction::Move: {
          // A move paired with this side's move of the same item already
          // names the item's place there; its destination still follows
          // the folders this side moved.
          const bool paired = side == 1 && std::any_of(moves[1].begin(), moves[1].end(), [&](const MoveRec& r) {
                                return r.pairedWith && r.entry == entry;
                              });
          if (!paired)
            if (const auto* m = findMove(mover, ev->MoveFromPath, true)) c.moveFrom = follow(*m, ev->MoveFromPath);
          if (const auto* m = findMove(mover, at, false)) {
            c.path = follow(*m, at);
            c.followed = true;
          }
          break;
        }
        default:
          break;
      }
      // Inside a folder this side moved, and not in one the other side
      // moved: where that move followed the other side's moves, the item
      // goes along, so it starts from its place before the pass.
      if (!c.drop && !c.followed && !IsMove(ev) && at != ev->Path) {
        c.path = at;
        c.followed = c.inOwnMove = true;
      }
      if (c.drop || c.path != ev->Path || c.moveFrom != ev->MoveFromPath) changes.push_back(std::move(c));
    }
  }
  // An event that followed the other side's move names the place over
  // there before this side's own moves run there; deletes run after them,
  // and a create or an edit there waits for them, so each goes on with its
  // item through this side's moves. A move waits for none: the plan hands
  // a side's moves over in the walk's order, so it goes on only through
  // those before it, and those after it carry it on over there.
  std::map<const MergedTreeEntry*, std::size_t> walkOrder;
  for (std::size_t i = 0; i < walked.entries.size(); ++i) walkOrder.emplace(walked.entries[i].second.get(), i);
  for (auto& c : changes) {
    if (c.drop || !c.followed) continue;
    const MoveRec* best = nullptr;
    std::string bestFrom, bestTo;
    for (const auto& m : moves[c.side]) {
      const auto& ev = eventOf(m.entry, c.side);
      if (!ev || ev == c.event || !m.dir) continue;
      if (IsMove(c.event) && walkOrder[m.entry.get()] >= walkOrder[c.entry.get()]) continue;
      std::string from = ev->MoveFromPath, to = ev->Path;
      for (const auto& o : changes)
        if (o.event == ev) from = o.moveFrom, to = o.path;
      auto rest = Below(c.path, from);
      if (!rest || rest->empty() || (best && from.size() <= bestFrom.size())) continue;
      best = &m;
      bestFrom = from;
      bestTo = to;
    }
    if (best) {
      c.path = bestTo + *Below(c.path, bestFrom);
      c.ownMoved = true;
    }
  }
  for (auto& c : changes) {
    if (c.drop) {
      logger_.Infof("DeleteYieldsToMove", log::String("Path", c.event->Path));
      eventOf(c.entry, c.side) = nullptr;
      continue;
    }
    if (c.inOwnMove && !c.ownMoved) continue;
    if (c.path != c.event->Path && !c.ownMoved) walked.atTheirPlace.push_back(c.event);
    if (c.path != c.event->Path) walked.movedOn.insert(c.event);
    logger_.Debugf("FollowMove", log::String("Path", c.event->Path), log::String("NewPath", c.path));
    c.event->Path = c.path;
    c.event->Name = runtime::BaseName(c.path);
    c.event->MoveFromPath = c.moveFrom;
  }
  for (int side = 0; side < 2; ++side) {
    for (auto& m : moves[side]) {
      auto& ev = eventOf(m.entry, side);
      if (!m.sourceDeleted || !ev) continue;
      logger_.Infof(side == 0 ? "LocalMoveChangeToCreate" : "RemoteMoveChangeToCreate",
                    logprovider::LogFsEventDetail(ev));
      ev->Action = EventAction::Create;
      ev->MoveFromPath.clear();
      // The folder's items are listed where its own side holds them, which
      // is not where it arrives when it followed the other side's moves.
      if (ev->IsDir())
        walked.brought.emplace_back(ev, bringSubtreeOver(ctx, tree, ev->Path, side == 0, ev->Path != m.to ? m.to : ""));
    }
  }
}

// The local side moved a folder into one that the cloud moved into the
// first: each move names a place inside the item it moves, and neither can
// run. The cloud's move wins, as where both sides moved one item: the
// cloud's folder, which stayed where it was, gets a move of its own to
// that place, which pairs with the local move and so brings the folder
// back there locally, ahead of the cloud's move into it.
void BaseConflictResolver::undoCrossedMoves(const runtime::Context& ctx, MergedChangeTree& tree, Walked& walked) {
  // A backup never writes cloud changes to disk.
  if (!rules_.localFolderDeleteYields || !listers_.remote) return;
  for (std::size_t li = 0; li < walked.entries.size(); ++li) {
    const auto& lEntry = walked.entries[li].second;
    const EventPtr l = lEntry->LocalEvent;
    if (lEntry->ResolveConflict || !IsMove(l) || !l->IsDir()) continue;
    for (std::size_t ri = 0; ri < walked.entries.size(); ++ri) {
      const auto& rEntry = walked.entries[ri].second;
      const EventPtr& r = rEntry->RemoteEvent;
      if (rEntry->ResolveConflict || !IsMove(r) || !r->IsDir()) continue;
      auto inCloudsMoved = Below(l->Path, r->MoveFromPath);
      auto inLocalsMoved = Below(r->Path, l->MoveFromPath);
      if (!inCloudsMoved || inCloudsMoved->empty() || !inLocalsMoved || inLocalsMoved->empty()) continue;
      // The cloud's own entry for the folder, walked before its move into
      // it, so that the plan hands the folder's return over first. With
      // none, one is made: the walk goes by depth, and the folder stands
      // above the cloud's move.
      auto at = std::find_if(walked.entries.begin(), walked.entries.end(),
                             [&](const auto& pe) { return pe.first == l->MoveFromPath; });
      if (at != walked.entries.end() && static_cast<std::size_t>(at - walked.entries.begin()) >= ri) continue;
      if (at != walked.entries.end() && at->second->RemoteEvent && at->second->RemoteEvent->Action != EventAction::NoOp)
        continue;
      const auto held = listers_.remote(ctx, l->MoveFromPath);
      if (held.empty() || held.front()->Path != l->MoveFromPath || !held.front()->IsDir()) continue;
      auto back = held.front()->Clone();
      back->Action = EventAction::Move;
      back->EventSource = fsevent::EventSource::Cloud;
      back->MoveFromPath = l->MoveFromPath;
      // Logged first: a new entry in the walk moves the ones after it.
      logger_.Infof("CrossedMovesCloudWins", log::String("Path", l->Path), log::String("CloudPath", r->Path));
      if (at == walked.entries.end()) {
        auto made = std::make_shared<MergedTreeEntry>();
        made->ID = runtime::NewUuidString();
        made->Name = runtime::BaseName(l->MoveFromPath);
        made->RemoteEvent = back;
        if (tree.AddEntryByParentPath(ctx, runtime::DirPath(l->MoveFromPath), made)) continue;
        // In the walk's order: after the entries no deeper than it.
        auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
        const auto place = std::find_if(walked.entries.begin(), walked.entries.end(),
                                        [&](const auto& pe) { return depth(pe.first) > depth(l->MoveFromPath); });
        if (static_cast<std::size_t>(place - walked.entries.begin()) <= li) ++li;
        walked.entries.insert(place, {l->MoveFromPath, made});
      } else {
        at->second->RemoteEvent = back;
      }
      break;
    }
  }
}

// A folder one side made new where the other side already had one: the
// old folder went on that side (removed, then made again), and what the
// other side still holds in it comes over. Runs before moves turn into
// creates, so that only a side's own creates count.
void BaseConflictResolver::moveFoldersOntoDeletedNames(const runtime::Context& ctx, Walked& walked) {
  if (!listers_.remote) return;
  // A local folder that landed on a name deleted in the pass (a create that
  // keeps its source) and whose cloud folder is still where it was synced.
  struct Landing {
    EventPtr made;
    std::string source;
    std::map<std::string, std::string> moving;  // cloud id -> place, of the folder and what it holds
    std::set<std::string> replaced;             // cloud ids of the item at the name and what it holds
  };
  std::vector<Landing> landings;
  for (const auto& [path, entry] : walked.entries) {
    const auto& made = entry->LocalEvent;
    if (!made || made->Action != EventAction::Create || !made->IsDir() || made->MoveFromPath.empty() ||
        made->Path != path)
      continue;
    const std::string source = made->MoveFromPath;
    // A cloud change at, below or above either place is met by the copy:
    // the cloud's items there are not the ones synced, or not there.
    auto related = [](const std::string& a, const std::string& b) { return Below(a, b) || Below(b, a); };
    const bool cloudChanged = std::any_of(walked.entries.begin(), walked.entries.end(), [&](const auto& pe) {
      const auto& r = pe.second->RemoteEvent;
      if (!r || r->Action == EventAction::NoOp) return false;
      const bool movesOrGoes = IsMove(r) || r->Action == EventAction::Delete;
      for (const std::string* at : {&path, &source}) {
        if (Below(r->Path, *at) || (movesOrGoes && related(r->Path, *at))) return true;
        if (IsMove(r) && related(r->MoveFromPath, *at)) return true;
      }
      return false;
    });
    if (cloudChanged) continue;
    const auto held = listers_.remote(ctx, source);
    if (held.empty() || held.front()->Path != source || !held.front()->IsDir()) continue;
    if (!made->SyncFromFileID.empty() && held.front()->FileID != made->SyncFromFileID) continue;
    Landing l{made, source, {}, {}};
    for (const auto& item : held) l.moving.emplace(item->FileID, item->Path);
    for (const auto& item : listers_.remote(ctx, path)) l.replaced.insert(item->FileID);
    landings.push_back(std::move(l));
  }
  if (landings.empty()) return;
  // The pass's local deletes name places from before these moves. One of an
  // item the moved folder held goes where the folder goes; one of the
  // folder itself is the move; one of what the replaced item held goes with
  // it to the recycle bin.
  for (const auto& [p, e] : walked.entries) {
    auto& gone = e->LocalEvent;
    if (!gone || gone->Action != EventAction::Delete) continue;
    const Landing* with = nullptr;
    std::string rest;
    for (const auto& l : landings) {
      std::optional<std::string> below;
      if (!gone->SyncFromFileID.empty()) {
        if (auto it = l.moving.find(gone->SyncFromFileID); it != l.moving.end()) below = Below(it->second, l.source);
      } else {
        below = Below(gone->Path, l.source);
      }
      if (below && (!with || l.source.size() > with->source.size())) {
        with = &l;
        rest = *below;
      }
    }
    if (with && rest.empty()) {
      gone = nullptr;
      continue;
    }
    if (with) {
      gone->Path = with->made->Path + rest;
      gone->Name = runtime::BaseName(gone->Path);
      continue;
    }
    if (std::any_of(landings.begin(), landings.end(),
                    [&](const Landing& l) { return l.replaced.contains(gone->SyncFromFileID); }))
      gone = nullptr;
  }
  for (const auto& l : landings) {
    const std::string& to = l.made->Path;
    logger_.Infof("FolderMovesOntoADeletedName", log::String("Path", to), log::String("From", l.source));
    l.made->Action = runtime::DirPath(to) == runtime::DirPath(l.source) ? EventAction::Rename : EventAction::Move;
    l.made->ReplacesDeleted = !l.replaced.empty();
  }
}

void BaseConflictResolver::settleFoldersMadeAgain(const runtime::Context& ctx, MergedChangeTree& tree, Walked& walked) {
  // What a side holds at `path` came from elsewhere in this pass when one of
  // its moves put it (or a folder above it) there: it is not the item that
  // stood at `path` before, and a change the other side made at `path`
  // follows that side's moves instead.
  auto movedIn = [&walked](bool local, const std::string& path) {
    return std::any_of(walked.entries.begin(), walked.entries.end(), [&](const auto& pe) {
      const auto& own = local ? pe.second->LocalEvent : pe.second->RemoteEvent;
      return IsMove(own) && Below(path, own->Path);
    });
  };
  // A side moved the item that stood at `path` (or a folder above it)
  // away: a file it made there replaces nothing.
  auto movedAwayFrom = [&walked](bool local, const std::string& path) {
    return std::any_of(walked.entries.begin(), walked.entries.end(), [&](const auto& pe) {
      const auto& own = local ? pe.second->LocalEvent : pe.second->RemoteEvent;
      return IsMove(own) && Below(path, own->MoveFromPath);
    });
  };
  for (const auto& [path, entry] : walked.entries) {
    for (const bool localNew : {true, false}) {
      const auto& made = localNew ? entry->LocalEvent : entry->RemoteEvent;
      const auto& other = localNew ? entry->RemoteEvent : entry->LocalEvent;
      if (!made || made->Action != EventAction::Create || !made->IsDir() || made->Path != path) continue;
      if (!made->MoveFromPath.empty()) continue;  // a moved folder that replaced a deleted one
      if (other && other->Action != EventAction::NoOp) continue;
      // The old folder moved away on this side, not removed: the other side
      // keeps it for that move, and the new one is only new.
      const bool movedAway = std::any_of(walked.entries.begin(), walked.entries.end(), [&](const auto& pe) {
        const auto& own = localNew ? pe.second->LocalEvent : pe.second->RemoteEvent;
        return IsMove(own) && own->MoveFromPath == path;
      });
      if (movedAway) continue;
      // The other side may have moved the old folder (or one above it)
      // elsewhere: it holds it there, and the folder made again arrives
      // there by that move.
      std::string heldAt = path;
      std::size_t deepest = 0;
      for (const auto& [p, e] : walked.entries) {
        const auto& theirs = localNew ? e->RemoteEvent : e->LocalEvent;
        if (!IsMove(theirs) || theirs->MoveFromPath.size() <= deepest) continue;
        if (auto rest = Below(path, theirs->MoveFromPath)) {
          heldAt = theirs->Path + *rest;
          deepest = theirs->MoveFromPath.size();
        }
      }
      if (heldAt == path && movedIn(!localNew, path)) continue;
      const auto& lister = localNew ? listers_.remote : listers_.local;
      if (!lister || lister(ctx, heldAt).size() < 2) continue;
      logger_.Infof("FolderMadeAgainKeepsTheOtherSide", log::String("Path", path), log::String("HeldAt", heldAt));
      // A local file left as it was synced, whose cloud file went with the
      // old folder after the version held here: the cloud's delete stands
      // for it, and a new cloud file at its name replaces it. Brought over,
      // the copy would go up again, or meet the new file as a clash of its
      // own and stay beside it.
      std::set<std::string> replaced;
      if (!localNew && heldAt == path && rules_.localFolderDeleteYields) {
        const auto held = lister(ctx, path);
        for (const auto& h : held) {
          if (!CoveredByTheCloudsDelete(h, TreeOwnEntryAt(ctx, tree, h->Path))) continue;
          logger_.Infof("SyncedCopyGoesWithTheOldFolder", log::String("Path", h->Path));
          replaced.insert(h->Path);
        }
        for (const auto& dir : AddFoldersTheDeleteCovered(ctx, tree, held, path, replaced))
          logger_.Infof("SyncedFolderGoesWithTheOldFolder", log::String("Path", dir));
      }
      // Into the walk's own entries: an item of the name of one the folder
      // made again holds meets it in the rules below (the same bytes are
      // one file, other bytes keep both). Written into a copy, the entry
      // would keep both events unresolved, and only the cloud's would run.
      const auto placed = bringSubtreeOver(ctx, tree, heldAt, !localNew, {}, &walked, replaced);
      for (const auto& ev : placed) walked.keptInAFolderMadeAgain.emplace_back(ev, !localNew);
      if (heldAt == path) continue;
      // What the making side deleted inside the old folder comes back with
      // it, as it does where the folder did not move.
      for (const auto& [p, e] : walked.entries) {
        auto& gone = localNew ? e->LocalEvent : e->RemoteEvent;
        if (!gone || gone->Action != EventAction::Delete) continue;
        auto rest = Below(gone->Path, path);
        if (!rest || rest->empty()) continue;
        const std::string there = heldAt + *rest;
        if (std::any_of(placed.begin(), placed.end(), [&](const EventPtr& b) { return b->Path == there; }))
          gone = nullptr;
      }
    }
    if (!rules_.keepBothOnNameClash) continue;
    // A local file made where the cloud still holds the folder it replaced
    // and changed something inside it: the folder delete yields as any
    // folder delete does, and the file steps aside under its conflict name.
    if (auto& mine = entry->LocalEvent; mine && mine->Action == EventAction::Create && !mine->IsDir() &&
                                        mine->Path == path && listers_.remote && !movedIn(false, path) &&
                                        !movedAwayFrom(true, path) &&
                                        (!entry->RemoteEvent || entry->RemoteEvent->Action == EventAction::NoOp)) {
      bool changedBelow = false;
      for (const auto& [p, e] : walked.entries)
        if (IsRealChange(e->RemoteEvent) && Below(e->RemoteEvent->Path, path) && e->RemoteEvent->Path != path)
          changedBelow = true;
      const auto held = changedBelow ? listers_.remote(ctx, path) : std::vector<EventPtr>{};
      if (!held.empty() && held.front()->IsDir()) {
        auto aside = generateRemoteEntry(mine, mine);
        logger_.Infof("FileMadeWhereAChangedFolderStays", log::String("Path", path),
                      log::String("NewPath", aside->RemoteEvent->Path));
        mine = nullptr;
        walked.keptAgainstAFile[1].push_back(path);
        for (const auto& [p, e] : walked.entries)
          if (e->LocalEvent && e->LocalEvent->Action == EventAction::Delete && Below(e->LocalEvent->Path, path))
            e->LocalEvent = nullptr;
        TakeFreeConflictName(ctx, tree, runtime::DirPath(path), aside, listers_);
        if (auto err = tree.AddEntryByParentPath(ctx, runtime::DirPath(path), aside))
          logger_.Errorf("AddResolvedEntryFailed", log::String("EntryPath", path), log::Error(err));
        bringSubtreeOver(ctx, tree, path, false);
        continue;
      }
    }
    // A file made where the other side still holds a folder with contents
    // it changed (the folder went on this side and a file took its name):
    // the file steps aside under its conflict name over there, the folder
    // stays. A folder left as it was synced goes, as the cloud's delete of
    // it says: its items' deletes empty it, and the file takes the name.
    auto& made = entry->RemoteEvent;
    if (!made || made->Action != EventAction::Create || made->IsDir() || made->Path != path) continue;
    if (entry->LocalEvent && entry->LocalEvent->Action != EventAction::NoOp) continue;
    if (!listers_.local || movedIn(true, path) || movedAwayFrom(false, path)) continue;
    const auto held = listers_.local(ctx, path);
    if (held.size() < 2 || !held.front()->IsDir()) continue;
    bool keeps = false;
    std::set<std::string> deletedThere;
    for (const auto& [p, e] : walked.entries) {
      if (IsRealChange(e->LocalEvent) && Below(e->LocalEvent->Path, path) && e->LocalEvent->Path != path) keeps = true;
      if (e->RemoteEvent && e->RemoteEvent->Action == EventAction::Delete && Below(p, path)) deletedThere.insert(p);
    }
    // An item the cloud's delete did not reach (none of its reports names
    // it) is more than the folder as it was synced.
    for (std::size_t i = 1; i < held.size() && !keeps; ++i) keeps = !deletedThere.contains(held[i]->Path);
    if (!keeps) continue;
    auto aside = generateLocalEntry(made, made);
    logger_.Infof("FileMadeWhereAFolderStays", log::String("Path", path),
                  log::String("NewPath", aside->LocalEvent->Path));
    made = nullptr;
    walked.keptAgainstAFile[0].push_back(path);
    TakeFreeConflictName(ctx, tree, runtime::DirPath(path), aside, listers_);
    if (auto err = tree.AddEntryByParentPath(ctx, runtime::DirPath(path), aside))
      logger_.Errorf("AddResolvedEntryFailed", log::String("EntryPath", path), log::Error(err));
    bringSubtreeOver(ctx, tree, path, true);
  }
}

// A folder deleted on one side while the other side changed something
// inside it: the delete yields, or those changes would be deleted unseen,
// and the other side brings the whole folder back.
void BaseConflictResolver::settleFolderDeletes(const runtime::Context& ctx, MergedChangeTree& tree, Walked& walked) {
  for (const auto& [path, entry] : walked.entries) {
    const bool localDelete = IsFolderDelete(entry->LocalEvent);
    if (localDelete == IsFolderDelete(entry->RemoteEvent)) continue;
    const std::string at = (localDelete ? entry->LocalEvent : entry->RemoteEvent)->Path;
    bool changedBelow = false;
    for (const auto& [p, e] : walked.entries) {
      const auto& other = localDelete ? e->RemoteEvent : e->LocalEvent;
      if (IsRealChange(other) && Below(other->Path, at) && other->Path != at) changedBelow = true;
    }
    if (!changedBelow) continue;
    if (localDelete && !rules_.localFolderDeleteYields) {
      // Yielding would lose the delete: nothing brings the cloud folder
      // back to disk, and the local delete is spent. An item the cloud moved
      // in from elsewhere still has its local copy there, so it keeps the
      // folder.
      bool movedIn = false;
      for (const auto& [p, e] : walked.entries) {
        const auto& r = e->RemoteEvent;
        if (IsMove(r) && Below(r->Path, at) && !Below(r->MoveFromPath, at)) movedIn = true;
      }
      if (!movedIn) {
        logger_.Infof("FolderDeleteStandsOverCloudChangesBelow", log::String("Path", at));
        for (const auto& [p, e] : walked.entries)
          if (IsRealChange(e->RemoteEvent) && Below(e->RemoteEvent->Path, at) && e->RemoteEvent->Path != at)
            e->RemoteEvent = nullptr;
        continue;
      }
    }
    logger_.Infof("FolderDeleteYieldsToChangesBelow", log::String("Path", at));
    if (localDelete) {
      entry->LocalEvent = nullptr;
    } else {
      entry->RemoteEvent = nullptr;
    }
    // The deleting side may have moved a folder above it since: the other
    // side holds the folder at the place from before that move.
    std::string listedAt = at;
    std::size_t best = 0;
    for (const auto& [p, e] : walked.entries) {
      const auto& own = localDelete ? e->LocalEvent : e->RemoteEvent;
      if (!IsMove(own) || own->MoveFromPath.empty() || own->Path.size() <= best) continue;
      if (auto rest = Below(at, own->Path); rest && !rest->empty()) {
        listedAt = own->MoveFromPath + *rest;
        best = own->Path.size();
      }
    }
    // A local file left as it was synced, whose cloud file the delete took
    // after the version held here, holds nothing the cloud did not have:
    // its delete stands, and only what changed comes back with the folder.
    // Sent up again, the copy would meet a newer file at its name (another
    // device's edit that brought the folder back) as a clash of its own.
    // A backup sends the folder up whole: the local side is its source.
    std::set<std::string> covered;
    if (!localDelete && rules_.localFolderDeleteYields && listedAt == at && listers_.local) {
      const auto held = listers_.local(ctx, at);
      for (const auto& h : held)
        if (CoveredByTheCloudsDelete(h, TreeOwnEntryAt(ctx, tree, h->Path))) {
          logger_.Infof("SyncedCopyGoesWithTheFolder", log::String("Path", h->Path));
          covered.insert(h->Path);
        }
      for (const auto& dir : AddFoldersTheDeleteCovered(ctx, tree, held, at, covered))
        logger_.Infof("SyncedFolderGoesWithTheFolder", log::String("Path", dir));
    }
    // The deleting side's own deletes inside yield as well, except those
    // that followed an item the other side moved in from outside: the
    // folder comes back without that item's contents, which arrive by the
    // move, so the delete is about the moved item and still stands.
    std::vector<std::string> movedInFromOutside;
    for (const auto& [p, e] : walked.entries) {
      const auto& theirs = localDelete ? e->RemoteEvent : e->LocalEvent;
      if (IsMove(theirs) && Below(theirs->Path, at) && !Below(theirs->MoveFromPath, at))
        movedInFromOutside.push_back(theirs->Path);
    }
    for (const auto& [p, e] : walked.entries) {
      auto& own = localDelete ? e->LocalEvent : e->RemoteEvent;
      if (!own || own->Action != EventAction::Delete || !Below(own->Path, at)) continue;
      if (covered.contains(own->Path)) {
        own = own->Clone();
        own->InFolderThatStays = true;
        continue;
      }
      if (std::any_of(movedInFromOutside.begin(), movedInFromOutside.end(), [&](const std::string& m) {
            auto rest = Below(own->Path, m);
            return rest && !rest->empty();
          }))
        continue;
      own = nullptr;
    }
    bringSubtreeOver(ctx, tree, at, !localDelete, listedAt, nullptr, covered);
  }
}

// The folder deleted under a moved one's name may have been reported alone
// (a cloud feed does): the other side still holds what it held, and no
// delete of the deleting side's reaches those items. Each that the other
// side left as it was, and that the moved folder holds nothing of, gets
// that delete; one the other side changed stays, and a folder it changed
// something in comes back whole, as where a folder delete yields.
void BaseConflictResolver::deleteWhatIsLeftOfTheOld(const runtime::Context& ctx, MergedChangeTree& tree, Walked& walked,
                                                    const std::string& path, bool fromLocal) {
  // A backup never writes cloud changes to disk, nor brings cloud items
  // back; the local watcher reports each item of a folder it deletes.
  if (!rules_.localFolderDeleteYields) return;
  const auto& receiving = fromLocal ? listers_.remote : listers_.local;
  if (!receiving) return;
  auto theirs = [&](const EntryPtr& e) -> const EventPtr& { return fromLocal ? e->RemoteEvent : e->LocalEvent; };
  // The other side's changes in the folder. With a move of its own at or
  // above the folder, what it lists there is not plainly the old folder.
  std::vector<EventPtr> inside;
  for (const auto& [p, e] : walked.entries) {
    const auto& ev = theirs(e);
    if (IsMove(ev) && (Below(path, ev->Path) || Below(path, ev->MoveFromPath))) return;
    if (IsRealChange(ev) && Below(ev->Path, path)) inside.push_back(ev);
  }
  std::vector<std::string> settled;  // deleted, or come back whole
  for (const auto& held : receiving(ctx, path)) {
    if (held->Path == path) continue;
    if (std::any_of(settled.begin(), settled.end(), [&](const std::string& d) { return Below(held->Path, d); }))
      continue;
    // Changed, holding a change, or come in with a folder moved in.
    bool changed = false, holdsChange = false;
    for (const auto& ev : inside) {
      if (ev->Path == held->Path || (IsMove(ev) && Below(held->Path, ev->Path))) changed = true;
      if (auto rest = Below(ev->Path, held->Path); rest && !rest->empty()) holdsChange = true;
    }
    const EntryPtr stored = TreeOwnEntryAt(ctx, tree, held->Path);
    const bool arrives = stored && (fromLocal ? stored->LocalEvent : stored->RemoteEvent);
    if (changed || arrives) continue;
    if (holdsChange) {
      logger_.Infof("OldFolderUnderAMovedFolderStays", log::String("Path", held->Path));
      bringSubtreeOver(ctx, tree, held->Path, !fromLocal);
      settled.push_back(held->Path);
      continue;
    }
    auto gone = held->Clone();
    gone->Action = EventAction::Delete;
    gone->EventSource = fromLocal ? fsevent::EventSource::Local : fsevent::EventSource::Cloud;
    gone->FileID.clear();
    logger_.Infof("OldItemUnderAMovedFolderGoes", log::String("Path", held->Path));
    settled.push_back(held->Path);
    if (stored) {
      (fromLocal ? stored->LocalEvent : stored->RemoteEvent) = gone;
      continue;
    }
    auto entry = std::make_shared<MergedTreeEntry>();
    entry->ID = runtime::NewUuidString();
    entry->Name = gone->Name;
    (fromLocal ? entry->LocalEvent : entry->RemoteEvent) = gone;
    if (auto err = tree.AddEntryByParentPath(ctx, runtime::DirPath(gone->Path), entry))
      logger_.Errorf("AddResolvedEntryFailed", log::String("EntryPath", gone->Path), log::Error(err));
  }
}

bool BaseConflictResolver::HeldHereAtItsSource(const runtime::Context& ctx, const EventPtr& cloudMove) const {
  if (!listers_.local || !IsMove(cloudMove) || cloudMove->FileID.empty()) return false;
  const auto held = listers_.local(ctx, cloudMove->MoveFromPath);
  return !held.empty() && held.front()->Path == cloudMove->MoveFromPath &&
         held.front()->IsDir() == cloudMove->IsDir() && held.front()->SyncFromFileID == cloudMove->FileID;
}

std::vector<EventPtr> BaseConflictResolver::bringSubtreeOver(const runtime::Context& ctx, MergedChangeTree& tree,
                                                             const std::string& path, bool fromLocal,
                                                             const std::string& listedAt, Walked* walked,
                                                             const std::set<std::string>& leftBehind) {
  std::vector<EventPtr> placed;
  const auto& lister = fromLocal ? listers_.local : listers_.remote;
  if (!lister) return placed;
  const std::string from = listedAt.empty() ? path : listedAt;
  // Items the receiving side moved out of the folder in this pass leave the
  // giving side too, by that move: they do not come back at the old place.
  std::vector<std::string> movedOut;
  (void)tree.Traversal(ctx, [&](const std::string&, const EntryPtr& e) {
    const auto& theirs = fromLocal ? e->RemoteEvent : e->LocalEvent;
    if (!IsMove(theirs) || Below(theirs->Path, path)) return false;
    if (auto rest = Below(theirs->MoveFromPath, from); rest && !rest->empty()) movedOut.push_back(theirs->MoveFromPath);
    return false;
  });
  // A folder the giving side moved in from outside goes over by that move,
  // with what it holds: its items do not come over again as new ones.
  std::vector<std::string> movedIn;
  (void)tree.Traversal(ctx, [&](const std::string&, const EntryPtr& e) {
    const auto& own = fromLocal ? e->LocalEvent : e->RemoteEvent;
    if (!IsMove(own) || !own->IsDir() || Below(own->MoveFromPath, path)) return false;
    if (auto rest = Below(own->Path, path); rest && !rest->empty()) movedIn.push_back(own->Path);
    return false;
  });
  // Whether an event of the giving side stands at `p` now.
  auto heldByItsSide = [&](const std::string& p) {
    bool held = false;
    (void)tree.Traversal(ctx, [&](const std::string&, const EntryPtr& e) {
      const auto& own = fromLocal ? e->LocalEvent : e->RemoteEvent;
      held = held || (own && own->Path == p && own->Action != EventAction::Delete && own->Action != EventAction::NoOp);
      return held;
    });
    return held;
  };
  // Whether a move of the giving side puts the listed item itself here.
  auto movedHere = [&](const EventPtr& listed) {
    if (listed->FileID.empty()) return false;
    bool moved = false;
    (void)tree.Traversal(ctx, [&](const std::string&, const EntryPtr& e) {
      const auto& own = fromLocal ? e->LocalEvent : e->RemoteEvent;
      moved = moved || (IsMove(own) && own->Path == listed->Path && own->FileID == listed->FileID);
      return moved;
    });
    return moved;
  };
  for (EventPtr ev : lister(ctx, from)) {
    if (leftBehind.contains(ev->Path)) continue;
    if (std::any_of(movedOut.begin(), movedOut.end(), [&](const std::string& m) { return Below(ev->Path, m); }))
      continue;
    // What comes over goes up as new: no link to the cloud item it was
    // synced with rides along.
    if (!ev->SyncFromFileID.empty()) {
      ev = ev->Clone();
      ev->SyncFromFileID.clear();
    }
    if (std::any_of(movedIn.begin(), movedIn.end(), [&](const std::string& m) {
          auto rest = Below(ev->Path, m);
          return rest && !rest->empty();
        }))
      continue;
    if (from != path) {
      auto rest = Below(ev->Path, from);
      if (!rest) continue;
      ev = ev->Clone();
      ev->Path = path + *rest;
      ev->Name = runtime::BaseName(ev->Path);
    }
    auto found = tree.GetEntryByPath(ctx, ev->Path);
    if (found && *found) {
      // Clones share their events with the stored entry, not the event slots.
      auto entry = *found;
      // The rules still to run over the walk's entries must meet what comes
      // over (an edit of the other side's at that name, say), so the entry
      // the walk holds is written itself.
      bool inPlace = false;
      if (walked) {
        if (auto stored = TreeOwnEntryAt(ctx, tree, ev->Path)) entry = stored;
        inPlace = entry != *found;
      }
      auto& own = fromLocal ? entry->LocalEvent : entry->RemoteEvent;
      // A move inside the folder names a source the other side no longer
      // holds: the item comes over as new. Unless that side moved the
      // source out itself: it holds the item there, and the moves meet.
      // Nor when it still holds that very item at the source (a folder it
      // made again with the giving side's items in it): the move runs.
      const bool movedInside = IsMove(own) && Below(own->MoveFromPath, path) &&
                               std::none_of(movedOut.begin(), movedOut.end(),
                                            [&](const std::string& m) { return Below(own->MoveFromPath, m); }) &&
                               !(!fromLocal && HeldHereAtItsSource(ctx, own));
      // The entry holds a move or a new item of another that followed the
      // other side's moves elsewhere: the place is free over there, and the
      // item comes over in an entry beside it, or what it holds would arrive
      // without it.
      if ((IsMove(own) || (own && own->Action == EventAction::Create)) && own->Path != ev->Path && !movedInside &&
          !walked && !heldByItsSide(ev->Path)) {
        auto beside = std::make_shared<MergedTreeEntry>();
        beside->ID = runtime::NewUuidString();
        beside->Name = ev->Name + ".~" + beside->ID.substr(0, 8);
        (fromLocal ? beside->LocalEvent : beside->RemoteEvent) = ev;
        placed.push_back(ev);
        if (auto err = tree.AddEntryByParentPath(ctx, runtime::DirPath(ev->Path), beside))
          logger_.Errorf("AddResolvedEntryFailed", log::String("EntryPath", ev->Path), log::Error(err));
        continue;
      }
      if (own && own->Action != EventAction::Delete && own->Action != EventAction::NoOp && !movedInside) continue;
      auto& other = fromLocal ? entry->RemoteEvent : entry->LocalEvent;
      // A delete that followed its item elsewhere is about that item, not
      // about the one coming over here.
      if (other && other->Action == EventAction::Delete && other->Path == ev->Path) other = nullptr;
      // Nor does a mark of a folder above the other side's changes: that
      // folder is another, or the entry's two events would plan nothing.
      if (other && other->Action == EventAction::NoOp) other = nullptr;
      if (inPlace) walked->placedOverADeletedOne.emplace(ev, own);
      own = ev;
      placed.push_back(ev);
      if (inPlace) continue;
      if (auto err = tree.BaseTree().UpdateEntryByPath(ctx, ev->Path, entry, {}))
        logger_.Errorf("AddResolvedEntryFailed", log::String("EntryPath", ev->Path), log::Error(err));
      continue;
    }
    // The item's own move, which followed the other side's moves here from
    // another entry, brings it already.
    if (movedHere(ev)) continue;
    auto entry = std::make_shared<MergedTreeEntry>();
    entry->ID = runtime::NewUuidString();
    entry->Name = ev->Name;
    (fromLocal ? entry->LocalEvent : entry->RemoteEvent) = ev;
    placed.push_back(ev);
    if (auto err = tree.AddEntryByParentPath(ctx, runtime::DirPath(ev->Path), entry))
      logger_.Errorf("AddResolvedEntryFailed", log::String("EntryPath", ev->Path), log::Error(err));
  }
  return placed;
}

BackupConflictResolver::BackupConflictResolver(log::Logger logger, SubtreeListers listers)
    : base_(logger,
            {std::make_shared<BackupActionConflictResolver>(logger),
             std::make_shared<BackupTypeConflictResolver>(logger), std::make_shared<SaveBothConflictResolver>(logger)},
            std::make_shared<MoveConflictResolver>(logger), std::move(listers),
            ModeRules{.keepBothOnNameClash = false, .localFolderDeleteYields = false}) {}

FullSyncConflictResolver::FullSyncConflictResolver(log::Logger logger, SubtreeListers listers)
    : base_(
          logger,
          {std::make_shared<FullSyncActionConflictResolver>(logger),
           std::make_shared<FullSyncTypeConflictResolver>(logger), std::make_shared<SaveBothConflictResolver>(logger)},
          std::make_shared<MoveConflictResolver>(logger), std::move(listers)) {}

ConflictResolverPtr NewBackupConflictResolver(log::Logger logger, SubtreeListers listers) {
  return std::make_shared<BackupConflictResolver>(std::move(logger), std::move(listers));
}
ConflictResolverPtr NewFullSyncConflictResolver(log::Logger logger, SubtreeListers listers) {
  return std::make_shared<FullSyncConflictResolver>(std::move(logger), std::move(listers));
}

}  // namespace sylvane::confilictresolver
