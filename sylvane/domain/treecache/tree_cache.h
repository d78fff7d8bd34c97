#pragma once

// The tree cache as the snapshots and change trees see it: every operation
// runs under one exclusive lock and entries handed out are clones.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/repo/list_option.h"
#include "sylvane/domain/treecache/entry/tree_entry_repo.h"

namespace sylvane::treecache {

template <class E>
class TreeCache {
 public:
  using EntryPtr = std::shared_ptr<E>;
  // Full path and the tree's own entry (not to be changed); true skips the
  // subtree. Runs under the tree's lock: it must not call the same tree.
  using Visitor = std::function<bool(const std::string& path, const EntryPtr& entry)>;
  // Sees the tree's own current entry under the lock, like a visitor.
  using Condition = std::function<bool(const EntryPtr& current)>;
  using Predicate = std::function<bool(const EntryPtr& entry)>;

  virtual ~TreeCache() = default;

  // The entry is handed over: the tree owns it from then on.
  virtual clienterror::Error AddEntryByParentID(const runtime::Context& ctx, const std::string& parentID,
                                                EntryPtr entry) = 0;
  virtual clienterror::Error AddEntryByParentPath(const runtime::Context& ctx, const std::string& parentPath,
                                                  EntryPtr entry) = 0;
  virtual clienterror::Error Clear(const runtime::Context& ctx) = 0;
  // The removed entry, null when the node was a placeholder.
  virtual clienterror::Result<EntryPtr> DeleteEntryByID(const runtime::Context& ctx, const std::string& id) = 0;
  virtual clienterror::Result<EntryPtr> DeleteEntryByPath(const runtime::Context& ctx, const std::string& path) = 0;
  virtual clienterror::Result<std::vector<EntryPtr>> GetChildrenByParentPath(const runtime::Context& ctx,
                                                                             const std::string& parentPath,
                                                                             const std::vector<repo::OpFunc>& opts) = 0;
  virtual clienterror::Result<std::string> GetPathByID(const runtime::Context& ctx, const std::string& id) = 0;
  virtual clienterror::Result<EntryPtr> LoadEntryByID(const runtime::Context& ctx, const std::string& id) = 0;
  // On failure `absentPath` (when given) receives the first missing path.
  virtual clienterror::Result<EntryPtr> LoadEntryByPath(const runtime::Context& ctx, const std::string& path,
                                                        std::string* absentPath) = 0;
  virtual clienterror::Error MoveEntryByID(const runtime::Context& ctx, const std::string& id,
                                           const std::string& newParentID) = 0;
  virtual clienterror::Error MoveEntryByPath(const runtime::Context& ctx, const std::string& path,
                                             const std::string& newParentPath) = 0;
  virtual clienterror::Error RenameEntryByPath(const runtime::Context& ctx, const std::string& path,
                                               const std::string& newName) = 0;
  virtual void SetShouldStore(Predicate predicate) = 0;
  virtual clienterror::Error Store(const runtime::Context& ctx) = 0;
  // One file entry written ahead of Store, when that settles nothing else;
  // true when written (see IDBasedTreeCacheImpl::StoreEntryByPath).
  virtual clienterror::Result<bool> StoreEntryByPath(const runtime::Context& ctx, const std::string& path) = 0;
  virtual clienterror::Error Traversal(const runtime::Context& ctx, const std::string& path,
                                       const Visitor& visitor) = 0;
  virtual clienterror::Error UpdateEntryByPath(const runtime::Context& ctx, const std::string& path, EntryPtr entry,
                                               const std::vector<Condition>& conditions) = 0;
};

template <class E>
using CloneFunc = std::function<std::shared_ptr<E>(const std::shared_ptr<E>&)>;

// A tree over `root` (never null); `store` may be null for a tree kept in
// memory only; a null clone function hands out the tree's own entries.
template <class E>
std::shared_ptr<TreeCache<E>> NewBaseTree(std::shared_ptr<E> root, std::shared_ptr<entry::TreeEntryRepo<E>> store,
                                          CloneFunc<E> cloneFunc, log::Logger logger);

}  // namespace sylvane::treecache
