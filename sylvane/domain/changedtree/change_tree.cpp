#include "sylvane/domain/changedtree/change_tree.h"

#include <optional>
#include <string>
#include <vector>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/log/error_field.h"
#include "sylvane/common/runtime/uuid.h"
#include "sylvane/domain/logprovider/logprovider.h"
#include "sylvane/domain/treecache/base_tree.h"
#include "sylvane/common/runtime/path.h"

SYLVANE_TREECACHE_INSTANTIATE(sylvane::changedtree::LocalChangeEntry)
SYLVANE_TREECACHE_INSTANTIATE(sylvane::changedtree::RemoteChangeEntry)

namespace sylvane::changedtree {

using fsevent::EventAction;
using runtime::BaseName;
using runtime::DirPath;
using runtime::JoinPath;

std::shared_ptr<LocalChangeEntry> NewLocalChangeEntry(EventPtr event) {
  auto e = std::make_shared<LocalChangeEntry>();
  e->ID = runtime::NewUuidString();
  e->Name = event ? event->Name : "";
  e->Event = std::move(event);
  return e;
}

std::shared_ptr<RemoteChangeEntry> NewRemoteChangeEntry(EventPtr event) {
  auto e = std::make_shared<RemoteChangeEntry>();
  e->ID = runtime::NewUuidString();
  e->Name = event ? event->Name : "";
  e->Event = std::move(event);
  return e;
}

namespace {

std::string ActionText(EventAction a) { return std::string(fsevent::String(a)); }

// `name` is the working name the item of `id` takes while parked round a
// cycle of names; its own name then. A name of the user's that only looks
// like one carries no item's id.
std::optional<std::string> ParkedOwnName(const std::string& name, const std::string& id) {
  if (id.empty() || !name.ends_with(fs::CycleSpareName("", id))) return std::nullopt;
  return fs::CycleSpareOwnName(name);
}

// The folding rules of both sides; kRemote selects the cloud side's
// differences.
template <class Entry, bool kRemote>
class Rules {
 public:
  using EntryPtr = std::shared_ptr<Entry>;
  struct Outcome {
    EventPtr follow;
    clienterror::Error err;
  };

  Rules(treecache::TreeCache<Entry>& tree, const log::Logger& logger, const runtime::Context& ctx)
      : tree_(tree), logger_(logger), ctx_(ctx) {}

  void AddNodeByEvent(EventPtr evt) {
    logger_.Infof("AddNodeByEvent", logprovider::LogFsEventDetail(evt));
    while (evt) {
      const EventAction action = evt->Action;
      Outcome out;
      switch (action) {
        case EventAction::Create:
          if constexpr (kRemote) {
            out = baseAddChangeNode(evt);
          } else {
            eventLogger(evt).Debugf("CreateChangeNode");
            out = baseAddChangeNode(evt);
          }
          break;
        case EventAction::Delete:
          out = addDeleteNodeEvent(evt);
          break;
        case EventAction::Rename:
        case EventAction::Move: {
          // A move inside a folder that moved earlier in the pass names its
          // source by the folder's new place; the entry keeps the place from
          // before the pass, as for every other move.
          const std::string midPass = evt->MoveFromPath;
          const std::string beforePass = placeBeforePass(midPass);
          out = action == EventAction::Rename ? addRenameNodeEvent(evt) : addMoveNodeEvent(evt);
          if (!out.err && evt->MoveFromPath == midPass &&
              (evt->Action == EventAction::Rename || evt->Action == EventAction::Move))
            evt->MoveFromPath = beforePass;
          break;
        }
        case EventAction::Modify:
          out = addModifyNodeEvent(evt);
          break;
        default:
          return;
      }
      if (out.err) {
        eventLogger(evt).Errorf("AddNodeByEventErr",
                                log::ErrorWithStack(out.err, {log::WithErrorChain(), log::WithDetail()}));
        return;
      }
      if (!out.follow) return;
      logger_.With(logprovider::LogFsEventDetail(out.follow))
          .Infof(kRemote ? "RemoteEventChange" : "LocalEventChange", log::String("FromAction", ActionText(action)),
                 log::String("ToAction", ActionText(out.follow->Action)));
      evt = out.follow;
    }
  }

 private:
  static EntryPtr NewEntry(EventPtr e) {
    if constexpr (kRemote) {
      return NewRemoteChangeEntry(std::move(e));
    } else {
      return NewLocalChangeEntry(std::move(e));
    }
  }
  log::Logger eventLogger(const EventPtr& e) const { return logger_.With(logprovider::LogFsEventDetail(e)); }

  clienterror::Result<EntryPtr> load(const std::string& path) { return tree_.LoadEntryByPath(ctx_, path, nullptr); }
  clienterror::Error add(const std::string& parentPath, EntryPtr e) {
    return tree_.AddEntryByParentPath(ctx_, parentPath, std::move(e));
  }
  clienterror::Error update(const std::string& path, EntryPtr e) {
    return tree_.UpdateEntryByPath(ctx_, path, std::move(e), {});
  }
  void logExisting(const log::Logger& lg, const EntryPtr& x) {
    lg.Infof("ChangeNodeAlreadyExisted", log::String("PreEvtAction", ActionText(x->Event->Action)),
             log::String("PreEvtID", x->Event->GetEventID()));
  }

  // Where the item at `path` was before the pass, by the moves its folders
  // made in the pass.
  std::string placeBeforePass(const std::string& path) {
    for (std::string dir = DirPath(path); !dir.empty() && dir != "/" && dir != "."; dir = DirPath(dir)) {
      auto found = load(dir);
      if (!found) continue;
      const auto& ev = (*found)->Event;
      if (ev && (ev->Action == EventAction::Rename || ev->Action == EventAction::Move) && !ev->MoveFromPath.empty())
        return ev->MoveFromPath + path.substr(dir.size());
    }
    return path;
  }

  // Where the item that stood at `beforePass` when the pass began stands
  // now: below the new place of a folder above it that moved in the pass.
  // Looked for only when the tree holds nothing at all (not even a bare
  // node) at its old folder's place, as after that folder moved away; a
  // place the pass filled again keeps the old one.
  std::string placeNow(const std::string& beforePass) {
    const std::string dir = DirPath(beforePass);
    if (dir.empty() || dir == "/" || dir == ".") return beforePass;
    std::string absent;
    if (tree_.LoadEntryByPath(ctx_, dir, &absent) || absent.empty()) return beforePass;
    std::string root;
    for (std::string up = DirPath(dir); !up.empty() && up != "/" && up != "."; up = DirPath(up)) {
      auto found = load(up);
      if (found && *found && (*found)->Name == up) {
        root = up;
        break;
      }
    }
    if (root.empty()) return beforePass;
    std::string movedFrom, movedTo;
    (void)tree_.Traversal(ctx_, root, [&](const std::string& path, const EntryPtr& entry) {
      const EventPtr ev = entry ? entry->Event : nullptr;
      if (!ev || !ev->IsDir() || (ev->Action != EventAction::Rename && ev->Action != EventAction::Move)) return false;
      const std::string& from = ev->MoveFromPath;
      if (from.size() > movedFrom.size() && beforePass.size() > from.size() && beforePass.starts_with(from) &&
          beforePass[from.size()] == '/') {
        movedFrom = from;
        movedTo = path;
      }
      return false;
    });
    if (movedFrom.empty()) return beforePass;
    const std::string now = movedTo + beforePass.substr(movedFrom.size());
    return load(now) ? beforePass : now;
  }

  // Moves the entry at `from` into `dir` under `name`. A folder that only
  // holds other entries' places may stand at the old name in `dir`: the
  // entry passes it under a spare name, or it would adopt that folder's
  // children and carry them on to the new name.
  clienterror::Error relocate(const std::string& from, const std::string& dir, const std::string& name) {
    if (BaseName(from) == name) return tree_.MoveEntryByPath(ctx_, from, dir);
    if (DirPath(from) == dir) return tree_.RenameEntryByPath(ctx_, from, name);
    const std::string spare = ".~moving-" + runtime::NewUuidString();
    if (auto err = tree_.RenameEntryByPath(ctx_, from, spare)) return err;
    if (auto err = tree_.MoveEntryByPath(ctx_, JoinPath(DirPath(from), spare), dir)) {
      (void)tree_.RenameEntryByPath(ctx_, JoinPath(DirPath(from), spare), BaseName(from));
      return err;
    }
    if (auto err = tree_.RenameEntryByPath(ctx_, JoinPath(dir, spare), name)) {
      (void)tree_.MoveEntryByPath(ctx_, JoinPath(dir, spare), DirPath(from));
      (void)tree_.RenameEntryByPath(ctx_, JoinPath(DirPath(from), spare), BaseName(from));
      return err;
    }
    return {};
  }

  // The entry at `at` stands for an item parked under its spare name on
  // its way round a cycle of names (a local folder, or any cloud item a
  // scan listed elsewhere): the step aside is all the pass holds of it.
  // The cloud side's parked items found gone are settled at its scan's
  // end; only their landing on a deleted name folds by this.
  static bool isParked(const EntryPtr& x, const std::string& at) {
    if (!x || !x->Event || (x->Event->Action != EventAction::Rename && x->Event->Action != EventAction::Move))
      return false;
    return !x->Event->MoveFromPath.empty() && ParkedOwnName(BaseName(at), x->Event->FileID).has_value();
  }

  // Moves what hangs below `from` to below `to`; a name `to` holds already
  // stays behind (and goes with `from`).
  void moveChildren(const std::string& from, const std::string& to) {
    // A bare node at `from` (no entry, only a place for others) is no walk's
    // start: the walk starts at the nearest entry above and goes down
    // towards it.
    std::string start = from;
    while (!load(start) && DirPath(start) != start) start = DirPath(start);
    std::vector<std::string> children;
    (void)tree_.Traversal(ctx_, start, [&](const std::string& path, const EntryPtr&) {
      if (path == from) return false;
      if (DirPath(path) == from) {
        children.push_back(path);
        return true;
      }
      return !from.starts_with(path + "/");
    });
    for (const auto& child : children)
      if (auto err = tree_.MoveEntryByPath(ctx_, child, to))
        logger_.Warnf("MoveChildEntryErr", log::String("Path", child), log::String("To", to), log::Error(err));
  }

  // The item that stood at `place` when the pass began is gone from it
  // (deleted, or landed elsewhere as made anew). What the pass moved into
  // the place since lands there as made anew, and its own old place is
  // emptied in turn: the fold the changes get when that delete is reported
  // first. `del` is the delete of the item gone.
  clienterror::Error itemLeftPlace(const std::string& place, const EventPtr& del, int depth = 0) {
    // A chain longer than any tree of moves would be a loop.
    constexpr int kMaxChain = 256;
    if (depth > kMaxChain) return {};
    auto found = load(place);
    if (!found) {
      if (!found.error().Is(treecache::treecacheerr::ErrNodeNotExists)) return found.error();
      if (auto err = tryToAddParentEntry(DirPath(place))) return err;
      return add(DirPath(place), NewEntry(del));
    }
    EntryPtr x = *found;
    const EventPtr now = x->Event;
    switch (now->Action) {
      case EventAction::NoOp:
        if (x->Name == place) return {};
        x->Event = del;
        return update(place, x);
      case EventAction::Rename:
      case EventAction::Move: {
        const std::string from = now->MoveFromPath;
        if (from.empty() || from == place) return {};
        auto made = now->Clone();
        made->Action = EventAction::Create;
        // A folder keeps its source: the resolver brings its content over.
        if (!made->IsDir()) made->MoveFromPath.clear();
        x->Event = made;
        if (auto err = update(place, x)) return err;
        auto gone = now->Clone();
        gone->Action = EventAction::Delete;
        gone->Path = from;
        gone->Name = BaseName(from);
        gone->MoveFromPath.clear();
        gone->ID = del->ID;
        return itemLeftPlace(from, gone, depth + 1);
      }
      default:
        // Deleted already, or a change of an item made there since.
        return {};
    }
  }

  // A parked item's spare-name entry goes: the tree never keeps a spare
  // name. What hangs below it goes to `to`.
  void dropParked(const std::string& spare, const std::string& to) {
    moveChildren(spare, to);
    if (auto gone = tree_.DeleteEntryByPath(ctx_, spare); !gone)
      logger_.Warnf("DeleteParkedEntryErr", log::String("Path", spare), log::Error(gone.error()));
  }

  EventPtr parentEvent(const std::string& dir) {
    if constexpr (kRemote) {
      return fsevent::NewNoOpCloudNotifyEvent(dir, true);
    } else {
      return fsevent::NewLocalNotifyEvent(dir, "", EventAction::NoOp, true);
    }
  }

  clienterror::Error tryToAddParentEntry(const std::string& dir) {
    auto found = load(dir);
    if (found) return {};
    if (!found.error().Is(treecache::treecacheerr::ErrNodeNotExists)) return found.error();
    return add(DirPath(dir), NewEntry(parentEvent(dir)));
  }

  // A folder that moves with no entry at its old place first gets one
  // there, so that what hangs below travels with it.
  void tryToAddMoveFromEntry(const EventPtr& e) {
    const std::string& from = e->MoveFromPath;
    auto found = load(from);
    if (found) {
      logExisting(eventLogger(e), *found);
      return;
    }
    if (found.error().Is(treecache::treecacheerr::ErrNodeNotExists)) {
      auto n = NewEntry(e);
      // Named after the old place for a move too, so the rule finds it there.
      n->Name = BaseName(from);
      if (auto err = add(DirPath(from), n))
        logger_.With(logprovider::LogFsEventDetail(e)).Errorf("AddEntryByParentPathErr", log::Error(err));
      return;
    }
    logger_.With(logprovider::LogFsEventDetail(e)).Errorf("LoadEntryByPathErr", log::Error(found.error()));
  }

  Outcome baseAddChangeNode(const EventPtr& e) {
    const std::string& p = e->Path;
    auto n = NewEntry(e);
    auto found = load(p);
    if (!found) {
      if (found.error().Is(treecache::treecacheerr::ErrNodeNotExists)) return {nullptr, add(DirPath(p), n)};
      return {nullptr, found.error()};
    }
    EntryPtr x = *found;
    const log::Logger lg = eventLogger(e);
    if constexpr (kRemote) {
      logExisting(lg, x);
      // A file renamed or moved and then changed in the cloud: its new
      // content comes down at the new place and the old place is emptied,
      // as on the local side. Taking only the change (or dropping it) would
      // leave the local file at its old name, still linked to the cloud file.
      if (e->Action == EventAction::Modify && !e->IsDir() &&
          (x->Event->Action == EventAction::Rename || x->Event->Action == EventAction::Move) &&
          !x->Event->MoveFromPath.empty() && x->Event->MoveFromPath != p) {
        const EventPtr prev = x->Event;
        x->Event = e;
        if (auto err = update(p, x)) return {nullptr, err};
        // The old place as it stands now, as for a delete after a move.
        const std::string old = placeNow(prev->MoveFromPath);
        // Something the pass put at the old place already stands for it.
        if (load(old)) return {};
        auto follow = prev->Clone();
        follow->Action = EventAction::Delete;
        follow->Path = old;
        follow->Name = BaseName(old);
        follow->MoveFromPath.clear();
        follow->ID = e->ID;
        return {follow, {}};
      }
      // A new item at the name of one deleted earlier in the pass: what the
      // delete covered is told by the create, as the delete itself goes.
      if (x->Event->Action == EventAction::Delete && e->Action == EventAction::Create && !x->Event->FileID.empty() &&
          x->Event->FileID != e->FileID) {
        e->ReplacedFileID = x->Event->FileID;
        e->ReplacedDeletedAt = x->Event->CloudModifyTime;
      }
      switch (x->Event->Action) {
        case EventAction::Create:
        case EventAction::Delete:
        case EventAction::Rename:
        case EventAction::Modify:
        case EventAction::NoOp:
          x->Event = e;
          return {nullptr, update(p, x)};
        default:
          return {};
      }
    } else {
      switch (x->Event->Action) {
        case EventAction::Delete:
          if (e->Action == EventAction::Create && !e->IsDir() && !x->Event->IsDir()) {
            const auto& gone = *x->Event;
            // A synced file's name taken over by a rename: its report, read
            // after the folder moved on, could only say the file was gone.
            // What a scan finds there now is that file written anew, as
            // when the report is read in time; a new file would go up beside
            // the cloud's.
            if (!gone.Removal && !gone.SyncFromFileID.empty()) {
              auto edit = e->Clone();
              edit->Action = EventAction::Modify;
              edit->SyncFromFileID = gone.SyncFromFileID;
              x->Event = edit;
              return {nullptr, update(p, x)};
            }
            // A file made where a synced file was removed replaces it: it
            // keeps that file's cloud link, or its upload would meet the
            // cloud file it replaces as another device's and keep both.
            if (e->SyncFromFileID.empty()) {
              e->SyncFromFileID = gone.SyncFromFileID;
              e->RevisionID = gone.RevisionID;
            }
          }
          [[fallthrough]];
        case EventAction::Create:
        case EventAction::Modify:
        case EventAction::NoOp:
          x->Event = e;
          if (auto err = update(p, x)) {
            lg.Warnf("UpdateEntryByPathErr", log::Error(err));
            return {nullptr, err};
          }
          return {};
        case EventAction::Rename:
        case EventAction::Move: {
          // A folder has no content: its modify (a scan's look at a folder
          // that moved this pass) leaves the move as it is. Taken as a
          // change, it would split the move into a delete and a new folder.
          if (e->Action == EventAction::Modify && e->IsDir() && x->Event->IsDir()) return {};
          // Nor is a file's: a second scan of the folder it was renamed in
          // finds it as it was at the rename, on the same number.
          if (e->Action == EventAction::Modify && sameFileAsMoved(*e, *x->Event)) return {};
          if (auto err = update(p, n)) {
            lg.Warnf("UpdateEntryByPathErr", log::Error(err));
            return {nullptr, err};
          }
          const auto& prev = *x->Event;
          if (prev.Path == prev.MoveFromPath) return {};
          // The old place as it stands now, as for a delete after a move.
          auto follow =
              fsevent::NewLocalNotifyEvent(placeNow(prev.MoveFromPath), "", EventAction::Delete, prev.IsDir());
          follow->ID = e->ID;
          follow->SyncFromFileID = prev.SyncFromFileID;
          follow->RevisionID = prev.RevisionID;
          return {follow, {}};
        }
        default:
          return {};
      }
    }
  }

  Outcome addModifyNodeEvent(const EventPtr& e) {
    eventLogger(e).Debugf("ModifyChangeNode");
    const std::string& p = e->Path;
    auto found = load(p);
    if (!found) {
      if (found.error().Is(treecache::treecacheerr::ErrNodeNotExists)) return {nullptr, add(DirPath(p), NewEntry(e))};
      return {nullptr, found.error()};
    }
    if ((*found)->Event->Action == EventAction::Create) {
      auto copy = e->Clone();
      copy->Action = EventAction::Create;
      return {nullptr, update(p, NewEntry(copy))};
    }
    return baseAddChangeNode(e);
  }

  // Whether `e` reports the file `moved` moved, untouched since: the same
  // number, size, modification and change time (a write or a chmod moves the
  // change time; a report without one proves nothing).
  static bool sameFileAsMoved(const fsevent::Event& e, const fsevent::Event& moved) {
    if (e.IsDir() || moved.IsDir() || e.FileID.empty() || e.FileID != moved.FileID) return false;
    if (e.Size != moved.Size || e.LocalModifyTime != moved.LocalModifyTime) return false;
    return e.ChangeNanos != 0 && e.ChangeNanos == moved.ChangeNanos;
  }

  static void takeFrom(fsevent::Event& e, const fsevent::Event& y) {
    e.Type = y.Type;
    e.Size = y.Size;
    e.LocalModifyTime = y.LocalModifyTime;
    e.FileID = y.FileID;
  }

  Outcome addDeleteNodeEvent(const EventPtr& e) {
    const log::Logger lg = eventLogger(e);
    if constexpr (!kRemote) lg.Debugf("DeleteChangeNode");
    const std::string& p = e->Path;
    auto n = NewEntry(e);
    auto found = load(p);
    if (!found) {
      if (found.error().Is(treecache::treecacheerr::ErrNodeNotExists)) {
        // A working name the tree holds no entry for (parked in an earlier
        // pass, or dropped already): the delete is the item's at its own
        // name.
        if (auto own = kRemote ? std::nullopt : ParkedOwnName(BaseName(p), e->FileID)) {
          const std::string spare = p;  // p names e's path, which moves below
          const std::string place = JoinPath(DirPath(spare), *own);
          e->Path = place;
          e->Name = *own;
          if (auto err = itemLeftPlace(place, e)) return {nullptr, err};
          // The deletes of its items, folded before it under the working
          // name (a bare node there holds them), go with it.
          std::string absent;
          if (!tree_.LoadEntryByPath(ctx_, spare, &absent) && absent.empty()) {
            moveChildren(spare, place);
            (void)tree_.DeleteEntryByPath(ctx_, spare);
          }
          return {};
        }
        auto err = add(DirPath(p), n);
        if (kRemote && err) lg.Warnf("AddEntryByParentPathErr", log::Error(err));
        return {nullptr, err};
      }
      if (kRemote) lg.Warnf("LoadEntryByPathErr", log::Error(found.error()));
      return {nullptr, found.error()};
    }
    EntryPtr x = *found;
    if constexpr (kRemote) {
      logExisting(logger_.With(logprovider::LogFsEventSummery(e)), x);
    } else {
      logExisting(lg, x);
    }
    if (!kRemote && isParked(x, p)) {
      // The parked item is gone: its delete is that of the item at its own
      // name, which another item may have taken since in the pass.
      const std::string own = x->Event->MoveFromPath;
      const std::string spare = p;  // p names e's path, which moves below
      lg.Infof("ParkedItemGone", log::String("OwnPath", own));
      if (auto err = tryToAddParentEntry(DirPath(own))) return {nullptr, err};
      takeFrom(*e, *x->Event);
      e->Path = own;
      e->Name = BaseName(own);
      if (auto at = load(own); at && *at) {
        dropParked(spare, own);
      } else {
        // Nothing stands at the own name: the entry goes back there whole.
        if (auto err = relocate(spare, DirPath(own), BaseName(own))) return {nullptr, err};
        auto back = load(own);
        if (!back) return {nullptr, back.error()};
        (*back)->Event = e;
        return {nullptr, update(own, *back)};
      }
      return {nullptr, itemLeftPlace(own, e)};
    }
    switch (x->Event->Action) {
      case EventAction::Create:
        if (kRemote) logger_.With(logprovider::LogFsEventDetail(x->Event)).Warnf("DeleteOldEntry");
        (void)tree_.DeleteEntryByPath(ctx_, p);
        return {};
      case EventAction::Modify:
        // A cloud file of another id reported at the path (it took the
        // place) and then the delete of the one that stood there: the new
        // file stays, as the place's create, or it would never come down.
        if (kRemote && !x->Event->FileID.empty() && !e->FileID.empty() && x->Event->FileID != e->FileID) {
          lg.Infof("DeleteOfTheItemAnotherReplaced", log::String("ReplacedBy", x->Event->FileID));
          x->Event->Action = EventAction::Create;
          return {nullptr, update(p, x)};
        }
        x->Event = e;
        return {nullptr, update(p, x)};
      case EventAction::Delete:
        x->Event = e;
        return {nullptr, update(p, x)};
      case EventAction::NoOp:
        // A placeholder stands for a folder that is there; its delete is
        // the folder's. The root's removal is told apart elsewhere, never
        // by a delete entry; the root alone is named by its whole path (a
        // parent with no entry of its own does not make a folder the root).
        if (x->Name == p) return {};
        x->Event = e;
        return {nullptr, update(p, x)};
      case EventAction::Rename: {
        // The entry goes back to its old name in the folder it stands in
        // now: a folder above it may have moved later in the pass, and its
        // rename's paths still name the places from before that move.
        const std::string from = x->Event->MoveFromPath;
        const std::string back = JoinPath(DirPath(p), BaseName(from));
        if (auto err = tryToAddParentEntry(DirPath(p))) return {nullptr, err};
        if (auto err = tree_.RenameEntryByPath(ctx_, p, BaseName(from))) {
          if (err.Is(treecache::treecacheerr::ErrNodeAlreadyExists)) return {};
          return {nullptr, err};
        }
        auto y = load(back);
        if (!y) return {nullptr, y.error()};
        e->Path = back;
        e->Name = BaseName(from);
        takeFrom(*e, *(*y)->Event);
        (*y)->Event = e;
        if (auto err = update(back, *y); err && !err.Is(treecache::treecacheerr::ErrNodeAlreadyExists))
          return {nullptr, err};
        if (kRemote) logger_.With(logprovider::LogFsEventSummery(e)).Infof("RenameEventChangeToDelete");
        return {};
      }
      case EventAction::Move: {
        // Back to the old place as it stands now: the folder the entry left
        // may have moved in the pass, before the entry's move or after it.
        const std::string from = placeNow(x->Event->MoveFromPath);
        // Where the entry stands now, as for a rename.
        const std::string at = p;
        if (auto err = tryToAddParentEntry(DirPath(from))) return {nullptr, err};
        if (auto err = relocate(at, DirPath(from), BaseName(from))) {
          if (err.Is(treecache::treecacheerr::ErrNodeAlreadyExists)) return {};
          return {nullptr, err};
        }
        auto y = load(from);
        if (!y) return {nullptr, y.error()};
        e->Path = from;
        // As for a rename: the event names the place it is filed at.
        e->Name = BaseName(from);
        takeFrom(*e, *(*y)->Event);
        (*y)->Event = e;
        if (auto err = update(from, *y); err && !err.Is(treecache::treecacheerr::ErrNodeAlreadyExists))
          return {nullptr, err};
        return {};
      }
      default:
        return {};
    }
  }

  // How an incoming move or rename inherits from the entry it lands on.
  static EventPtr adjust(fsevent::Event& e, const fsevent::Event& prev, bool isRename) {
    switch (prev.Action) {
      case EventAction::Move:
        if (isRename) e.Action = EventAction::Move;
        e.MoveFromPath = prev.MoveFromPath;
        return nullptr;
      case EventAction::Rename:
        e.MoveFromPath = prev.MoveFromPath;
        return nullptr;
      case EventAction::Modify: {
        // The old place is where the entry stood: the edit's own path still
        // names a folder that moved later in the pass.
        auto follow = prev.Clone();
        follow->Action = EventAction::Delete;
        follow->Path = e.MoveFromPath;
        follow->Name = BaseName(e.MoveFromPath);
        e.Action = EventAction::Modify;
        e.MoveFromPath.clear();
        return follow;
      }
      case EventAction::Create:
        e.Action = EventAction::Create;
        e.MoveFromPath.clear();
        return nullptr;
      default:
        return nullptr;
    }
  }

  Outcome takeAtDestination(const EventPtr& e, EventPtr follow) {
    auto y = load(e->Path);
    if (!y) return {nullptr, y.error()};
    (*y)->Event = e;
    if (auto err = update(e->Path, *y)) return {nullptr, err};
    return {std::move(follow), {}};
  }

  // A file going back, in the same pass, to the place it was edited at
  // before a move took it away (the edit folded into that move, leaving a
  // delete at the place): the delete goes, and the file stands there
  // edited; the place in between is deleted, as the edit's fold deletes
  // the place a file leaves (what stood there before may have gone with
  // the move). The cloud reports so two devices' moves of one file, the
  // later one answered last. Filed as it came, the move met its own delete
  // and was dropped: the edit came down at the place in between and the
  // file was deleted where the cloud held it.
  std::optional<Outcome> backToItsEditedPlace(const EventPtr& e) {
    if (e->IsDir() || e->FileID.empty()) return std::nullopt;
    auto at = load(e->Path);
    if (!at || !*at || !(*at)->Event) return std::nullopt;
    const auto& left = *(*at)->Event;
    if (left.Action != EventAction::Delete || left.IsDir() || left.FileID != e->FileID) return std::nullopt;
    auto x = load(e->MoveFromPath);
    if (!x || !*x || !(*x)->Event) return std::nullopt;
    const auto& edited = *(*x)->Event;
    if (edited.Action != EventAction::Modify || edited.IsDir() || edited.FileID != e->FileID) return std::nullopt;
    if (auto gone = tree_.DeleteEntryByPath(ctx_, e->Path); !gone) return Outcome{nullptr, gone.error()};
    if (auto err = relocate(e->MoveFromPath, DirPath(e->Path), e->Name)) return Outcome{nullptr, err};
    eventLogger(e).Infof("BackToItsEditedPlace", log::String("From", e->MoveFromPath));
    auto follow = adjust(*e, *(*x)->Event, false);
    return takeAtDestination(e, std::move(follow));
  }

  // A file moved into a name whose old item went earlier in the pass: the
  // entry there already holds that delete, so the file lands as new there
  // and its old place is deleted, the old item overwritten by the new one.
  std::optional<Outcome> landOnDeleted(const EventPtr& e) {
    if (e->IsDir()) return std::nullopt;
    auto at = load(e->Path);
    if (!at || !(*at)->Event || (*at)->Event->Action != EventAction::Delete) return std::nullopt;
    auto made = e->Clone();
    made->Action = EventAction::Create;
    made->MoveFromPath.clear();
    (*at)->Event = made;
    if (auto err = update(e->Path, *at)) return Outcome{nullptr, err};
    auto gone = e->Clone();
    gone->Action = EventAction::Delete;
    gone->Path = e->MoveFromPath;
    gone->Name = BaseName(gone->Path);
    gone->MoveFromPath.clear();
    return Outcome{gone, {}};
  }

  // A folder moved into a name whose old item went earlier in the pass: the
  // other side still holds that item there, so a move would find the name
  // taken. The folder lands there as made anew, its old place deleted; the
  // create keeps the source in MoveFromPath, which tells the resolver to
  // bring the folder's whole content over. A parked file lands so too
  // (without a source: its content comes whole), as it does when the
  // delete is folded before its step aside.
  std::optional<Outcome> landOnDeletedFromOwnPlace(const EventPtr& e) {
    auto at = load(e->Path);
    if (!at || !(*at)->Event || (*at)->Event->Action != EventAction::Delete) return std::nullopt;
    const std::string from = e->MoveFromPath;
    auto x = load(from);
    if (!x || !(*x)->Event) return std::nullopt;
    // Only a folder that had no change of its own before the move: one
    // made, moved or deleted earlier in the pass folds as before. An item
    // parked on its way round a cycle of names had none but its step
    // aside: it lands from its own place, whatever took that since.
    const bool parked = isParked(*x, from);
    if (!e->IsDir() && !parked) return std::nullopt;
    if (!parked && (*x)->Event != e && (*x)->Event->Action != EventAction::NoOp) return std::nullopt;
    const std::string source = parked ? (*x)->Event->MoveFromPath : from;
    auto made = e->Clone();
    made->Action = EventAction::Create;
    made->MoveFromPath = e->IsDir() ? source : "";
    (*at)->Event = made;
    if (auto err = update(e->Path, *at)) return Outcome{nullptr, err};
    auto gone = e->Clone();
    gone->Action = EventAction::Delete;
    gone->Path = source;
    gone->Name = BaseName(source);
    gone->MoveFromPath.clear();
    if (parked) {
      dropParked(from, e->Path);
      return Outcome{nullptr, itemLeftPlace(source, gone)};
    }
    (*x)->Event = gone;
    if (auto err = update(from, *x)) return Outcome{nullptr, err};
    return Outcome{};
  }

  // A cloud file that moves away from a place another cloud file took in
  // the pass (reported there as an edit of another id): the entry there is
  // the newcomer's and stays, as the place's create; the move starts from
  // a place with no entry of its own. Taken as the mover's, the newcomer's
  // report would turn into the delete of its own place and never come down.
  std::optional<Outcome> leaveTheNewcomer(const EventPtr& e, const EntryPtr& x) {
    if constexpr (!kRemote) return std::nullopt;
    const EventPtr& there = x->Event;
    if (e->IsDir() || !there || there->IsDir() || there->Action != EventAction::Modify || e->FileID.empty() ||
        there->FileID.empty() || there->FileID == e->FileID)
      return std::nullopt;
    eventLogger(e).Infof("MoveLeavesTheNewcomer", log::String("NewcomerID", there->FileID));
    there->Action = EventAction::Create;
    if (auto err = update(e->MoveFromPath, x)) return Outcome{nullptr, err};
    if (auto landed = landOnDeleted(e)) return *landed;
    return Outcome{nullptr, add(DirPath(e->Path), NewEntry(e))};
  }

  Outcome addMoveNodeEvent(const EventPtr& e) {
    if constexpr (!kRemote) logger_.With(logprovider::LogFsEventSummery(e)).Debugf("MoveChangeNode");
    if (e->IsDir()) tryToAddMoveFromEntry(e);
    if (auto landed = landOnDeletedFromOwnPlace(e)) return *landed;
    if (auto back = backToItsEditedPlace(e)) return *back;
    const std::string from = e->MoveFromPath;
    const std::string p = e->Path;
    auto found = load(from);
    if (!found) {
      if (found.error().Is(treecache::treecacheerr::ErrNodeNotExists)) {
        if (auto landed = landOnDeleted(e)) return *landed;
        return {nullptr, add(DirPath(p), NewEntry(e))};
      }
      return {nullptr, found.error()};
    }
    EntryPtr x = *found;
    if (auto left = leaveTheNewcomer(e, x)) return *left;
    if constexpr (!kRemote) eventLogger(e).Debugf("Move");
    if (auto err = tryToAddParentEntry(DirPath(p))) return {nullptr, err};
    if (auto err = relocate(from, DirPath(p), e->Name)) return {nullptr, err};
    auto follow = adjust(*e, *x->Event, false);
    return takeAtDestination(e, std::move(follow));
  }

  Outcome addRenameNodeEvent(const EventPtr& e) {
    if (e->IsDir()) tryToAddMoveFromEntry(e);
    if (auto landed = landOnDeletedFromOwnPlace(e)) return *landed;
    if (auto back = backToItsEditedPlace(e)) return *back;
    const log::Logger lg = eventLogger(e);
    lg.Debugf("RenameChangeNode");
    const std::string from = e->MoveFromPath;
    const std::string p = e->Path;
    auto found = load(from);
    if (!found) {
      if (found.error().Is(treecache::treecacheerr::ErrNodeNotExists)) {
        if (auto landed = landOnDeleted(e)) return *landed;
        auto err = add(DirPath(p), NewEntry(e));
        if (!kRemote && err) lg.Warnf("AddEntryByParentPathErr", log::Error(err));
        return {nullptr, err};
      }
      lg.Warnf("LoadEntryByPathErr", log::Error(found.error()));
      return {nullptr, found.error()};
    }
    EntryPtr x = *found;
    if (auto left = leaveTheNewcomer(e, x)) return *left;
    if (auto err = tree_.RenameEntryByPath(ctx_, from, e->Name);
        err && !err.Is(treecache::treecacheerr::ErrNodeAlreadyExists)) {
      if (!kRemote) lg.Warnf("RenameEntryByPathErr", log::Error(err));
      return {nullptr, err};
    }
    auto follow = adjust(*e, *x->Event, true);
    return takeAtDestination(e, std::move(follow));
  }

  treecache::TreeCache<Entry>& tree_;
  const log::Logger& logger_;
  const runtime::Context& ctx_;
};

}  // namespace

namespace {

bool IsFileMove(const EventPtr& ev) {
  return ev && !ev->IsDir() && !ev->FileID.empty() && !ev->MoveFromPath.empty() &&
         (ev->Action == EventAction::Rename || ev->Action == EventAction::Move);
}

}  // namespace

void LocalChangeTree::AddNodeByEvent(const runtime::Context& ctx, const EventPtr& event) {
  if (!event) return;
  Rules<LocalChangeEntry, false>(*baseTree_, logger_, ctx).AddNodeByEvent(event);
  if (!IsFileMove(event)) return;
  // The event is filed at its path unless it folded into another change.
  auto got = baseTree_->LoadEntryByPath(ctx, event->Path, nullptr);
  if (got && *got && (*got)->Event == event) movedFiles_[event->FileID] = (*got)->ID;
}

std::string LocalChangeTree::MovedFileAt(const runtime::Context& ctx, const std::string& fileID) const {
  auto it = movedFiles_.find(fileID);
  if (it == movedFiles_.end()) return {};
  auto path = baseTree_->GetPathByID(ctx, it->second);
  if (!path) return {};
  auto got = baseTree_->LoadEntryByPath(ctx, *path, nullptr);
  if (!got || !*got || !IsFileMove((*got)->Event) || (*got)->Event->FileID != fileID) return {};
  return *path;
}

EventPtr LocalChangeTree::EventAt(const runtime::Context& ctx, const std::string& path) const {
  auto got = baseTree_->LoadEntryByPath(ctx, path, nullptr);
  return got && *got ? (*got)->Event : nullptr;
}

std::vector<std::string> LocalChangeTree::ParkedPaths(const runtime::Context& ctx) const {
  std::vector<std::string> parked;
  if (rootPath_.empty()) return parked;
  (void)baseTree_->Traversal(ctx, rootPath_, [&](const std::string& path, const auto& e) {
    const EventPtr ev = e ? e->Event : nullptr;
    if (ev && (ev->Action == EventAction::Rename || ev->Action == EventAction::Move) &&
        ParkedOwnName(BaseName(path), ev->FileID))
      parked.push_back(path);
    return false;
  });
  return parked;
}

EventPtr RemoteChangeTree::EventAt(const runtime::Context& ctx, const std::string& path) const {
  auto got = baseTree_->LoadEntryByPath(ctx, path, nullptr);
  return got && *got ? (*got)->Event : nullptr;
}

clienterror::Error LocalChangeTree::UpdateEntryPath(const runtime::Context& ctx, const std::string& path,
                                                    std::shared_ptr<LocalChangeEntry> entry) {
  return baseTree_->UpdateEntryByPath(ctx, path, std::move(entry), {});
}

void RemoteChangeTree::AddNodeByEvent(const runtime::Context& ctx, const EventPtr& event) {
  if (!event) return;
  Rules<RemoteChangeEntry, true>(*baseTree_, logger_, ctx).AddNodeByEvent(event);
}

clienterror::Error RemoteChangeTree::UpdateEntryByPath(const runtime::Context& ctx, const std::string& path,
                                                       std::shared_ptr<RemoteChangeEntry> entry) {
  return baseTree_->UpdateEntryByPath(ctx, path, std::move(entry), {});
}

std::shared_ptr<LocalChangeTree> NewLocalChangeTree(const std::string& rootPath, const std::string& rootID,
                                                    log::Logger logger) {
  auto evt = fsevent::NewLocalNotifyEvent(rootPath, "", EventAction::NoOp, true);
  evt->FileID = rootID;
  auto root = NewLocalChangeEntry(evt);
  root->Name = rootPath;
  logger.Debugf("NewLocalChangeTree", log::String("rootID", rootID), log::String("ID", root->ID));
  auto tree = treecache::NewBaseTree<LocalChangeEntry>(
      root, nullptr, [](const std::shared_ptr<LocalChangeEntry>& e) { return std::make_shared<LocalChangeEntry>(*e); },
      logger);
  return std::make_shared<LocalChangeTree>(std::move(tree), std::move(logger), rootPath);
}

std::shared_ptr<RemoteChangeTree> NewRemoteChangeTree(const std::string& rootPath, const std::string& rootFileID,
                                                      log::Logger logger) {
  auto evt = std::make_shared<fsevent::Event>();
  evt->Name = rootPath;
  evt->FileID = rootFileID;
  evt->Action = EventAction::NoOp;
  evt->EventSource = fsevent::EventSource::Cloud;
  evt->EventType = fsevent::EventType::NotifyEvent;
  evt->Type = fsevent::EventFileType::Dir;
  auto root = NewRemoteChangeEntry(evt);
  root->Name = rootPath;
  auto tree = treecache::NewBaseTree<RemoteChangeEntry>(
      root, nullptr,
      [](const std::shared_ptr<RemoteChangeEntry>& e) { return std::make_shared<RemoteChangeEntry>(*e); }, logger);
  return std::make_shared<RemoteChangeTree>(std::move(tree), std::move(logger));
}

}  // namespace sylvane::changedtree
