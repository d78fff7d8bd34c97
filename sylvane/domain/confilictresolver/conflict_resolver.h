#pragma once

// Conflict resolution of one turn's merged change tree: entries where both
// sides changed lose one side's event, both, or gain a new entry that
// renames the conflicting item under a conflict name; a move whose source
// was changed on the other side becomes a create. One resolver per engine,
// called on the turn thread once per turn; resolvers keep no state beyond
// their logger. Package name spelt as the engine has always spelt it.

#include <memory>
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
// otherwise the local version wins.
class SaveBothConflictResolver final : public EntryConflictResolver {
 public:
  explicit SaveBothConflictResolver(log::Logger logger) : logger_(std::move(logger)) {}
  EntryResolution ResolveEntryConflict(const runtime::Context&, const std::string& path, const EntryPtr& entry,
                                       MergedChangeTree&) override;

 private:
  log::Logger logger_;
};

// Runs after the walk on each entry holding a move: reads the tree.
class MoveConflictResolver final : public EntryConflictResolver {
 public:
  explicit MoveConflictResolver(log::Logger logger) : logger_(std::move(logger)) {}
  EntryResolution ResolveEntryConflict(const runtime::Context& ctx, const std::string& path, const EntryPtr& entry,
                                       MergedChangeTree& tree) override;

 private:
  log::Logger logger_;
};

class BaseConflictResolver final : public ConflictResolver {
 public:
  BaseConflictResolver(log::Logger logger, std::vector<EntryConflictResolverPtr> entryResolverList,
                       std::shared_ptr<MoveConflictResolver> moveConflictResolver)
      : logger_(std::move(logger)),
        entryResolverList_(std::move(entryResolverList)),
        moveConflictResolver_(std::move(moveConflictResolver)) {}
  void ResolveConflict(const runtime::Context& ctx, MergedChangeTree& tree) override;

 private:
  log::Logger logger_;
  std::vector<EntryConflictResolverPtr> entryResolverList_;
  std::shared_ptr<MoveConflictResolver> moveConflictResolver_;
};

// The mode resolvers: action, type and save-both rules, then the move rule.
class BackupConflictResolver final : public ConflictResolver {
 public:
  explicit BackupConflictResolver(log::Logger logger);
  void ResolveConflict(const runtime::Context& ctx, MergedChangeTree& tree) override {
    base_.ResolveConflict(ctx, tree);
  }

 private:
  BaseConflictResolver base_;
};

class FullSyncConflictResolver final : public ConflictResolver {
 public:
  explicit FullSyncConflictResolver(log::Logger logger);
  void ResolveConflict(const runtime::Context& ctx, MergedChangeTree& tree) override {
    base_.ResolveConflict(ctx, tree);
  }

 private:
  BaseConflictResolver base_;
};

ConflictResolverPtr NewBackupConflictResolver(log::Logger logger);
ConflictResolverPtr NewFullSyncConflictResolver(log::Logger logger);

// A new entry that renames the local item standing in the way, through a
// download-side conflict rename; its type is that local item's type.
EntryPtr generateRemoteEntry(const fsevent::EventPtr& remoteEvent, const fsevent::EventPtr& localEvent);
// A new entry that renames the cloud item standing in the way, through an
// upload-side conflict rename; its type is that cloud item's type.
EntryPtr generateLocalEntry(const fsevent::EventPtr& localEvent, const fsevent::EventPtr& remoteEvent);

}  // namespace sylvane::confilictresolver
