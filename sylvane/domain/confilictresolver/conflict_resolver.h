#pragma once

// Conflict resolution of one turn's merged change tree: entries where both
// sides changed lose one side's event, both, or gain a new entry that
// renames the conflicting item under a conflict name; a move whose source
// was changed on the other side becomes a create. One resolver per engine,
// called on the turn thread once per turn; resolvers keep no state beyond
// their logger. Package name spelt as the engine has always spelt it.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/changedtree/merged_change_tree.h"

namespace sylvane::confilictresolver {

using changedtree::MergedChangeTree;
using changedtree::MergedTreeEntry;
using EntryPtr = std::shared_ptr<MergedTreeEntry>;

// What one side holds at and below a path as its snapshot knows it after
// the pass: one Create event per item, the folder at the path first and
// parents before children; empty when the side holds nothing there. The
// resolver asks for it to bring a whole folder to the other side.
using SubtreeLister = std::function<std::vector<fsevent::EventPtr>(const runtime::Context&, const std::string& path)>;
struct SubtreeListers {
  SubtreeLister local;
  SubtreeLister remote;
};

class ConflictResolver {
 public:
  virtual ~ConflictResolver() = default;
  // Settles the tree in place; failures are logged, never returned.
  virtual void ResolveConflict(const runtime::Context& ctx, MergedChangeTree& tree) = 0;
};
using ConflictResolverPtr = std::shared_ptr<ConflictResolver>;

// Resolved ends the chain for the entry; the new entries go beside it.
struct EntryResolution {
  bool resolved = false;
  std::vector<EntryPtr> newEntries;
};

// Called inside the tree's walk, under the tree's lock: must not call the
// tree (the argument is there for resolvers that run after the walk).
class EntryConflictResolver {
 public:
  virtual ~EntryConflictResolver() = default;
  virtual EntryResolution ResolveEntryConflict(const runtime::Context& ctx, const std::string& path,
                                               const EntryPtr& entry, MergedChangeTree& tree) = 0;
};
using EntryConflictResolverPtr = std::shared_ptr<EntryConflictResolver>;

class FullSyncActionConflictResolver final : public EntryConflictResolver {
 public:
  explicit FullSyncActionConflictResolver(log::Logger logger) : logger_(std::move(logger)) {}
  EntryResolution ResolveEntryConflict(const runtime::Context&, const std::string& path, const EntryPtr& entry,
                                       MergedChangeTree&) override;

 private:
  log::Logger logger_;
};

class BackupActionConflictResolver final : public EntryConflictResolver {
 public:
  explicit BackupActionConflictResolver(log::Logger logger) : logger_(std::move(logger)) {}
  EntryResolution ResolveEntryConflict(const runtime::Context&, const std::string& path, const EntryPtr& entry,
                                       MergedChangeTree&) override;

 private:
  log::Logger logger_;
};

class FullSyncTypeConflictResolver final : public EntryConflictResolver {
 public:
  explicit FullSyncTypeConflictResolver(log::Logger logger) : logger_(std::move(logger)) {}
  EntryResolution ResolveEntryConflict(const runtime::Context&, const std::string& path, const EntryPtr& entry,
                                       MergedChangeTree&) override;

 private:
  log::Logger logger_;
};

class BackupTypeConflictResolver final : public EntryConflictResolver {
 public:
  explicit BackupTypeConflictResolver(log::Logger logger) : logger_(std::move(logger)) {}
  EntryResolution ResolveEntryConflict(const runtime::Context&, const std::string& path, const EntryPtr& entry,
                                       MergedChangeTree&) override;

 private:
  log::Logger logger_;
};

// Last of each chain: always resolved. Equal content drops both events;
// otherwise both versions are kept: the local file is renamed out of the
// way and the cloud's version comes down.
class SaveBothConflictResolver final : public EntryConflictResolver {
 public:
  explicit SaveBothConflictResolver(log::Logger logger) : logger_(std::move(logger)) {}
  EntryResolution ResolveEntryConflict(const runtime::Context&, const std::string& path, const EntryPtr& entry,
                                       MergedChangeTree&) override;

 private:
  log::Logger logger_;
};

// Runs after the walk on each entry still holding a move: a move whose
// source the other side changed (other than what the resolver already
// carried over to the item's new place) becomes a create.
class MoveConflictResolver final : public EntryConflictResolver {
 public:
  explicit MoveConflictResolver(log::Logger logger) : logger_(std::move(logger)) {}
  EntryResolution ResolveEntryConflict(const runtime::Context& ctx, const std::string& path, const EntryPtr& entry,
                                       MergedChangeTree& tree) override;

 private:
  log::Logger logger_;
};

// What differs between the modes beyond their entry rules.
struct ModeRules {
  // An item moved into a name the other side filled: both stay (full sync);
  // a backup leaves it to its chain, where the local side wins.
  bool keepBothOnNameClash = true;
  // A local folder delete gives way to cloud changes inside it (full sync).
  // A backup never writes cloud changes to disk, so there the delete stands
  // and the cloud changes inside give way instead.
  bool localFolderDeleteYields = true;
};

class BaseConflictResolver final : public ConflictResolver {
 public:
  BaseConflictResolver(log::Logger logger, std::vector<EntryConflictResolverPtr> entryResolverList,
                       std::shared_ptr<MoveConflictResolver> moveConflictResolver, SubtreeListers listers = {},
                       ModeRules rules = {})
      : logger_(std::move(logger)),
        entryResolverList_(std::move(entryResolverList)),
        moveConflictResolver_(std::move(moveConflictResolver)),
        listers_(std::move(listers)),
        rules_(rules) {}
  void ResolveConflict(const runtime::Context& ctx, MergedChangeTree& tree) override;

 private:
  struct Walked;
  void followMoves(const runtime::Context& ctx, MergedChangeTree& tree, Walked& walked);
  // Crossed folder moves (each side moved a folder into the other's): the
  // cloud's stands, and the local one goes back.
  void undoCrossedMoves(const runtime::Context& ctx, MergedChangeTree& tree, Walked& walked);
  void settleFolderDeletes(const runtime::Context& ctx, MergedChangeTree& tree, Walked& walked);
  void settleFoldersMadeAgain(const runtime::Context& ctx, MergedChangeTree& tree, Walked& walked);
  // A local folder moved onto the name of an item deleted in the same pass
  // (the change tree made it a create that keeps its source) goes up as the
  // move it is when the cloud left both places alone: the cloud folder keeps
  // its id, and what the cloud holds at the name goes to the recycle bin.
  void moveFoldersOntoDeletedNames(const runtime::Context& ctx, Walked& walked);
  // After a folder of one side moved onto the name of one it deleted: the
  // other side's items left of the deleted folder go there too.
  void deleteWhatIsLeftOfTheOld(const runtime::Context& ctx, MergedChangeTree& tree, Walked& walked,
                                const std::string& path, bool fromLocal);
  // Gives the other side everything one side holds at and below `path`.
  // `listedAt` is where the giving side holds the folder, when it differs.
  // With `walked`, a stored entry gets the event itself, not a clone, so
  // that the rules still to run over the walk see it, and the walk lists
  // the event as placed. Items listed at `leftBehind` stay where they
  // are. Returns the events placed.
  std::vector<fsevent::EventPtr> bringSubtreeOver(const runtime::Context& ctx, MergedChangeTree& tree,
                                                  const std::string& path, bool fromLocal,
                                                  const std::string& listedAt = {}, Walked* walked = nullptr,
                                                  const std::set<std::string>& leftBehind = {});
  // The local records still hold the item a cloud move names at that
  // move's source, synced with it: the source is not gone here.
  bool HeldHereAtItsSource(const runtime::Context& ctx, const fsevent::EventPtr& cloudMove) const;

  log::Logger logger_;
  std::vector<EntryConflictResolverPtr> entryResolverList_;
  std::shared_ptr<MoveConflictResolver> moveConflictResolver_;
  SubtreeListers listers_;
  ModeRules rules_;
};

// The mode resolvers: action, type and save-both rules, then the move rule.
class BackupConflictResolver final : public ConflictResolver {
 public:
  explicit BackupConflictResolver(log::Logger logger, SubtreeListers listers = {});
  void ResolveConflict(const runtime::Context& ctx, MergedChangeTree& tree) override {
    base_.ResolveConflict(ctx, tree);
  }

 private:
  BaseConflictResolver base_;
};

class FullSyncConflictResolver final : public ConflictResolver {
 public:
  explicit FullSyncConflictResolver(log::Logger logger, SubtreeListers listers = {});
  void ResolveConflict(const runtime::Context& ctx, MergedChangeTree& tree) override {
    base_.ResolveConflict(ctx, tree);
  }

 private:
  BaseConflictResolver base_;
};

ConflictResolverPtr NewBackupConflictResolver(log::Logger logger, SubtreeListers listers = {});
ConflictResolverPtr NewFullSyncConflictResolver(log::Logger logger, SubtreeListers listers = {});

// A new entry that renames the local item standing in the way, through a
// download-side conflict rename; its type is that local item's type.
EntryPtr generateRemoteEntry(const fsevent::EventPtr& remoteEvent, const fsevent::EventPtr& localEvent);
// A new entry that renames the cloud item standing in the way, through an
// upload-side conflict rename; its type is that cloud item's type.
EntryPtr generateLocalEntry(const fsevent::EventPtr& localEvent, const fsevent::EventPtr& remoteEvent);

}  // namespace sylvane::confilictresolver
