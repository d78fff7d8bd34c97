#pragma once

// The merge of one pass's local and remote change trees into one tree of
// entries placed by path, each carrying the local and/or the remote event.

#include <memory>
#include <string>

#include "sylvane/domain/changedtree/change_tree.h"

namespace sylvane::changedtree {

struct MergedTreeEntry {
  std::string ID;
  std::string ParentD;
  std::string Name;
  EventPtr LocalEvent;
  EventPtr RemoteEvent;
  bool ResolveConflict = false;

  const std::string& GetID() const { return ID; }
  const std::string& GetName() const { return Name; }
  void SetName(std::string name) { Name = std::move(name); }
  const std::string& GetParentID() const { return ParentD; }
  void SetParentID(std::string id) { ParentD = std::move(id); }
};

class MergedChangeTree {
 public:
  using EntryPtr = std::shared_ptr<MergedTreeEntry>;
  using Visitor = treecache::TreeCache<MergedTreeEntry>::Visitor;

  MergedChangeTree(std::string rootPath, std::shared_ptr<treecache::TreeCache<MergedTreeEntry>> baseTree,
                   log::Logger logger)
      : rootPath_(std::move(rootPath)), baseTree_(std::move(baseTree)), logger_(std::move(logger)) {}

  // Fails only when both trees are missing, or, with one tree, when its walk
  // cannot start.
  clienterror::Error Merge(const runtime::Context& ctx, const std::string& path,
                           const std::shared_ptr<LocalChangeTree>& local,
                           const std::shared_ptr<RemoteChangeTree>& remote);
  clienterror::Error Traversal(const runtime::Context& ctx, const Visitor& visitor);
  clienterror::Error AddEntryByParentPath(const runtime::Context& ctx, const std::string& parentPath, EntryPtr entry);
  // A clone of the entry at the path; null and the tree's error when none.
  clienterror::Result<EntryPtr> GetEntryByPath(const runtime::Context& ctx, const std::string& path);

  const std::string& RootPath() const { return rootPath_; }
  treecache::TreeCache<MergedTreeEntry>& BaseTree() const { return *baseTree_; }

 private:
  void mergeOneSided(const runtime::Context& ctx, const std::string& path, const EventPtr& event,
                     const std::string& name, bool local);

  std::string rootPath_;
  std::shared_ptr<treecache::TreeCache<MergedTreeEntry>> baseTree_;
  log::Logger logger_;
};

std::shared_ptr<MergedChangeTree> NewMergeChangeTree(const std::string& rootPath, log::Logger logger);

// The plain (non-client) error of a merge with neither tree.
extern const clienterror::Error ErrBothLocalAndRemoteAreNil;

}  // namespace sylvane::changedtree
