#pragma once

// The locked front over the id-keyed tree. Only the files that instantiate
// the tree for an entry type (and tests) include this.

#include <mutex>

#include "sylvane/domain/treecache/idbased/tree_cache_impl.h"
#include "sylvane/domain/treecache/idbased/tree_cache_impl_inl.h"
#include "sylvane/domain/treecache/tree_cache.h"

namespace sylvane::treecache {

template <class E>
class BaseTreeImpl final : public TreeCache<E> {
 public:
  using typename TreeCache<E>::EntryPtr;
  using typename TreeCache<E>::Visitor;
  using typename TreeCache<E>::Condition;
  using typename TreeCache<E>::Predicate;
  using Engine = idbased::IDBasedTreeCacheImpl<E>;

  BaseTreeImpl(std::shared_ptr<E> root, std::shared_ptr<entry::TreeEntryRepo<E>> store, CloneFunc<E> cloneFunc,
               log::Logger logger)
      : idTreeCache_(std::move(root), std::move(store), std::move(logger)), cloneFunc_(std::move(cloneFunc)) {}

  clienterror::Error AddEntryByParentID(const runtime::Context& ctx, const std::string& parentID,
                                        EntryPtr entry) override {
    std::lock_guard lock(lock_);
    return idTreeCache_.AddEntryByParentID(ctx, parentID, std::move(entry));
  }
  clienterror::Error AddEntryByParentPath(const runtime::Context& ctx, const std::string& parentPath,
                                          EntryPtr entry) override {
    std::lock_guard lock(lock_);
    return idTreeCache_.AddEntryByParentPath(ctx, parentPath, std::move(entry));
  }
  clienterror::Error Clear(const runtime::Context& ctx) override {
    std::lock_guard lock(lock_);
    return idTreeCache_.Clear(ctx);
  }
  clienterror::Result<EntryPtr> DeleteEntryByID(const runtime::Context& ctx, const std::string& id) override {
    std::lock_guard lock(lock_);
    auto r = idTreeCache_.DeleteEntryByID(ctx, id);
    if (!r) return r;
    return clone(*r);
  }
  clienterror::Result<EntryPtr> DeleteEntryByPath(const runtime::Context& ctx, const std::string& path) override {
    std::lock_guard lock(lock_);
    auto r = idTreeCache_.DeleteEntryByPath(ctx, path);
    if (!r) {
      log::GetDefaultLogger().Warnf("DeleteNodeByPath", log::String("path", path), log::Error(r.error()));
      return r;
    }
    return clone(*r);
  }
  clienterror::Result<std::vector<EntryPtr>> GetChildrenByParentPath(const runtime::Context& ctx,
                                                                     const std::string& parentPath,
                                                                     const std::vector<repo::OpFunc>& opts) override {
    std::lock_guard lock(lock_);
    auto r = idTreeCache_.GetChildrenByParentPath(ctx, parentPath, opts);
    if (!r) return r;
    for (auto& e : *r) e = clone(e);
    return r;
  }
  clienterror::Result<std::string> GetPathByID(const runtime::Context& ctx, const std::string& id) override {
    std::lock_guard lock(lock_);
    return idTreeCache_.GetPathByID(ctx, id);
  }
  clienterror::Result<EntryPtr> LoadEntryByID(const runtime::Context& ctx, const std::string& id) override {
    std::lock_guard lock(lock_);
    auto r = idTreeCache_.LoadEntryByID(ctx, id);
    if (!r) return std::unexpected(r.error());
    return clone(r->entry);
  }
  clienterror::Result<EntryPtr> LoadEntryByPath(const runtime::Context& ctx, const std::string& path,
                                                std::string* absentPath) override {
    std::lock_guard lock(lock_);
    if (absentPath) absentPath->clear();
    auto r = idTreeCache_.LoadEntryByPath(ctx, path, absentPath);
    if (!r) return r;
    return clone(*r);
  }
  clienterror::Error MoveEntryByID(const runtime::Context& ctx, const std::string& id,
                                   const std::string& newParentID) override {
    std::lock_guard lock(lock_);
    auto r = idTreeCache_.MoveEntryByID(ctx, id, newParentID);
    return r ? clienterror::Error{} : r.error();
  }
  clienterror::Error MoveEntryByPath(const runtime::Context& ctx, const std::string& path,
                                     const std::string& newParentPath) override {
    std::lock_guard lock(lock_);
    return idTreeCache_.MoveEntryByPath(ctx, path, newParentPath);
  }
  clienterror::Error RenameEntryByPath(const runtime::Context& ctx, const std::string& path,
                                       const std::string& newName) override {
    std::lock_guard lock(lock_);
    return idTreeCache_.RenameEntryByPath(ctx, path, newName);
  }
  // Called once at construction, before the tree is shared: no lock.
  void SetShouldStore(Predicate predicate) override { idTreeCache_.SetShouldStoreEntry(std::move(predicate)); }
  clienterror::Error Store(const runtime::Context& ctx) override {
    std::lock_guard lock(lock_);
    return idTreeCache_.Store(ctx);
  }
  clienterror::Result<bool> StoreEntryByPath(const runtime::Context& ctx, const std::string& path) override {
    std::lock_guard lock(lock_);
    return idTreeCache_.StoreEntryByPath(ctx, path);
  }
  clienterror::Error Traversal(const runtime::Context& ctx, const std::string& path, const Visitor& visitor) override {
    std::lock_guard lock(lock_);
    return idTreeCache_.TraversalByPath(ctx, path, visitor);
  }
  clienterror::Error UpdateEntryByPath(const runtime::Context& ctx, const std::string& path, EntryPtr entry,
                                       const std::vector<Condition>& conditions) override {
    std::lock_guard lock(lock_);
    return idTreeCache_.UpdateEntryByPath(ctx, path, std::move(entry), conditions);
  }

  // The engine, for tests and benchmarks that look behind the lock.
  Engine& Unlocked() { return idTreeCache_; }

 private:
  EntryPtr clone(const EntryPtr& e) const { return (e && cloneFunc_) ? cloneFunc_(e) : e; }

  std::mutex lock_;  // exclusive for reads too; not re-entrant
  Engine idTreeCache_;
  CloneFunc<E> cloneFunc_;
};

template <class E>
std::shared_ptr<TreeCache<E>> NewBaseTree(std::shared_ptr<E> root, std::shared_ptr<entry::TreeEntryRepo<E>> store,
                                          CloneFunc<E> cloneFunc, log::Logger logger) {
  return std::make_shared<BaseTreeImpl<E>>(std::move(root), std::move(store), std::move(cloneFunc), std::move(logger));
}

}  // namespace sylvane::treecache

// Declares (in a header) or defines (in one .cpp) the tree for entry type E.
#define SYLVANE_TREECACHE_EXTERN(E)                                             \
  extern template class ::sylvane::treecache::idbased::IDBasedTreeCacheImpl<E>; \
  extern template class ::sylvane::treecache::BaseTreeImpl<E>;
#define SYLVANE_TREECACHE_INSTANTIATE(E)                                                           \
  template class ::sylvane::treecache::idbased::IDBasedTreeCacheImpl<E>;                           \
  template class ::sylvane::treecache::BaseTreeImpl<E>;                                            \
  template std::shared_ptr<::sylvane::treecache::TreeCache<E>> sylvane::treecache::NewBaseTree<E>( \
      std::shared_ptr<E>, std::shared_ptr<::sylvane::treecache::entry::TreeEntryRepo<E>>,          \
      ::sylvane::treecache::CloneFunc<E>, ::sylvane::log::Logger);
