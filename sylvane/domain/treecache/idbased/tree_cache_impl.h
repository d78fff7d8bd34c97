#pragma once

// The unlocked id-keyed tree beneath the snapshots and change trees. Nodes
// are found by path and by id, read from the backing store on first use,
// changed in memory and written back by Store in one transaction; only what
// changed is written (one file may go ahead, StoreEntryByPath). Nodes a walk
// reads keep just their id and name until
// their entry is asked for. Not safe for concurrent use: the locked front
// serialises every call.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/domain/repo/list_option.h"
#include "sylvane/domain/treecache/entry/tree_entry_repo.h"
#include "sylvane/domain/treecache/idbased/node.h"

namespace sylvane::treecache::idbased {

template <class E>
class IDBasedTreeCacheImpl {
 public:
  using EntryPtr = std::shared_ptr<E>;
  using Node = BaseTreeNode<E>;
  using NodeRef = NodePtr<E>;
  using Repo = entry::TreeEntryRepo<E>;
  using RepoPtr = std::shared_ptr<Repo>;
  // Gets the full path and the tree's own entry; true skips the subtree.
  using Visitor = std::function<bool(const std::string& path, const EntryPtr& entry)>;
  using Condition = std::function<bool(const EntryPtr& current)>;
  using Predicate = std::function<bool(const EntryPtr& entry)>;

  struct Loaded {
    EntryPtr entry;
    bool inMemory = false;
  };

  // `store` may be null: the tree then lives in memory only.
  IDBasedTreeCacheImpl(EntryPtr root, RepoPtr store, log::Logger logger);

  const std::string& GetRootPath() const { return root_->GetName(); }
  bool IsRootPath(std::string_view path) const { return path == GetRootPath(); }
  const std::string& GetRootID() const { return root_->GetID(); }
  EntryPtr Root() const { return root_->Val(); }
  void SetShouldStoreEntry(Predicate p) { shouldStoreEntry_ = std::move(p); }

  // Reads.
  clienterror::Result<EntryPtr> LoadEntryByPath(const runtime::Context& ctx, const std::string& path,
                                                std::string* absentPath);
  clienterror::Result<Loaded> LoadEntryByID(const runtime::Context& ctx, const std::string& id);
  clienterror::Result<Loaded> LoadEntryByParenIDAndName(const runtime::Context& ctx, const std::string& parentID,
                                                        const std::string& name);
  clienterror::Result<std::string> GetPathByID(const runtime::Context& ctx, const std::string& id);
  clienterror::Result<std::vector<EntryPtr>> GetChildrenByParentID(const runtime::Context& ctx,
                                                                   const std::string& parentID,
                                                                   const std::vector<repo::OpFunc>& opts);
  clienterror::Result<std::vector<EntryPtr>> GetChildrenByParentPath(const runtime::Context& ctx,
                                                                     const std::string& path,
                                                                     const std::vector<repo::OpFunc>& opts);

  // Changes.
  clienterror::Error AddEntryByParentPath(const runtime::Context& ctx, const std::string& parentPath, EntryPtr entry);
  clienterror::Error AddEntryByParentID(const runtime::Context& ctx, const std::string& parentID, EntryPtr entry);
  clienterror::Result<EntryPtr> DeleteEntryByPath(const runtime::Context& ctx, const std::string& path);
  clienterror::Result<EntryPtr> DeleteEntryByID(const runtime::Context& ctx, const std::string& id);
  clienterror::Error RenameEntryByPath(const runtime::Context& ctx, const std::string& path,
                                       const std::string& newName);
  clienterror::Error RenameNodeByID(const runtime::Context& ctx, const std::string& id, const std::string& newName);
  clienterror::Error MoveEntryByPath(const runtime::Context& ctx, const std::string& path,
                                     const std::string& newParentPath);
  clienterror::Result<EntryPtr> MoveEntryByID(const runtime::Context& ctx, const std::string& id,
                                              const std::string& newParentID);
  clienterror::Error UpdateEntryByPath(const runtime::Context& ctx, const std::string& path, EntryPtr entry,
                                       const std::vector<Condition>& conditions);
  clienterror::Error UpdateEntryByID(const runtime::Context& ctx, const std::string& id, EntryPtr entry);

  // Write-back, reset, walks.
  clienterror::Error Store(const runtime::Context& ctx);
  // Writes the file entry at `path` ahead of the next Store, when the row
  // settles nothing else: the predicate accepts the entry, its parent is
  // the root or stored, its own row is absent or at the same place, and a
  // row of another id at that place is a file memory has removed (that row
  // goes). True when written; the node stays marked for the next Store.
  clienterror::Result<bool> StoreEntryByPath(const runtime::Context& ctx, const std::string& path);
  clienterror::Error Clear(const runtime::Context& ctx);
  clienterror::Error TraversalByID(const runtime::Context& ctx, const std::string& id, const Visitor& visitor);
  clienterror::Error TraversalByPath(const runtime::Context& ctx, const std::string& path, const Visitor& visitor);

  // Inspection for tests and benchmarks.
  std::size_t NodeCount() const { return nodeCache_.Size(); }
  std::size_t DirtyCount() const { return dirtyCount_; }
  std::size_t DeletedCount() const { return deletedNodeCache_.Size(); }
  bool IsDirty(std::string_view id) const {
    auto n = nodeCache_.GetNode(id);
    return n && n->dirty;
  }

 private:
  struct Found {
    NodeRef node;
    bool inMemory = false;
  };
  using Visited = std::unordered_set<std::string>;

  clienterror::Error getChildNameList(const std::string& path, std::vector<std::string>& names) const;
  // The node at a clean path when memory holds every step of it; null
  // otherwise (the full look-up then decides).
  NodeRef findInMemory(std::string_view path) const;
  clienterror::Result<NodeRef> loadNodeByPath(const runtime::Context& ctx, const std::string& path,
                                              std::string* absentPath);
  clienterror::Result<Found> loadNodeByParentNodeAndName(const runtime::Context& ctx, const NodeRef& parent,
                                                         const std::string& name);
  clienterror::Result<Found> loadNodeByID(const runtime::Context& ctx, const std::string& id, Visited& visited);
  clienterror::Result<Found> loadNodeByID(const runtime::Context& ctx, const std::string& id) {
    Visited visited;
    return loadNodeByID(ctx, id, visited);
  }
  // Rows of one folder with the node each belongs to, as a walk reads them.
  using StoredRows = std::vector<std::pair<const Node*, EntryPtr>>;
  // Attaches the stored children of `parent` that memory lacks. A walk
  // passes `walkRows`: what it attaches then keeps only its place, and the
  // rows of compact children come back there for the visitor.
  clienterror::Error mergeStoredChildren(const runtime::Context& ctx, const NodeRef& parent,
                                         const std::vector<repo::OpFunc>& opts, StoredRows* walkRows = nullptr);
  // Gives a compact node its row's entry, keeping the id maps in step.
  void materialize(Node& node, EntryPtr row);
  // The node's entry; a compact node reads its row and keeps it from then on.
  clienterror::Result<EntryPtr> entryOf(const runtime::Context& ctx, Node& node);
  // LoadEntryByPath without reading a compact node's row.
  clienterror::Result<NodeRef> loadEntryNodeByPath(const runtime::Context& ctx, const std::string& path,
                                                   std::string* absentPath);
  // `loaded`: the node was just read from the store, so its own row needs
  // no write.
  clienterror::Error addChildNode(const runtime::Context& ctx, const NodeRef& parent, const NodeRef& child,
                                  bool loaded = false);
  // Attaches a node the caller brought (not one read from the store): a
  // name held by a stored sibling that memory has not loaded is taken too.
  clienterror::Error addNewChildNode(const runtime::Context& ctx, const NodeRef& parent, const NodeRef& child);
  // Brings the stored child of `parent` called `name` into memory when
  // there is one, so that attaching under that name meets it.
  clienterror::Error loadStoredSibling(const runtime::Context& ctx, const NodeRef& parent, const std::string& name);
  // Whether the stored row of `id` lies below a removal not yet written,
  // climbing stored parents up to the first one memory holds.
  clienterror::Result<bool> storedUnderRemoval(const runtime::Context& ctx, const std::string& id);
  // An id given to a node: when it lived inside a removed folder that was
  // never loaded, its stored children are dropped with that folder.
  clienterror::Error reviveAdded(const runtime::Context& ctx, const std::string& id);
  clienterror::Result<NodeRef> addVirtualChildEntry(const runtime::Context& ctx, const NodeRef& parent,
                                                    const std::string& name);
  void removeChildNode(const runtime::Context& ctx, Node* parent, const NodeRef& node);
  clienterror::Error renameNode(const runtime::Context& ctx, const NodeRef& node, const std::string& newName);
  clienterror::Error moveNode(const runtime::Context& ctx, const NodeRef& node, const NodeRef& newParent);
  clienterror::Error updateNode(const runtime::Context& ctx, const NodeRef& node, EntryPtr entry);
  void markDirty(const std::vector<NodeRef>& nodes);
  void setDirty(const NodeRef& n) {
    if (n->dirty) return;
    n->dirty = true;
    ++dirtyCount_;
    if (!n->inDirtyList) {
      n->inDirtyList = true;
      dirtyList_.push_back(n);
    }
  }
  void clearDirty(Node& n) {
    if (!n.dirty) return;
    n.dirty = false;
    --dirtyCount_;
  }
  void forgetDirty() {
    for (const auto& n : dirtyList_) n->dirty = n->inDirtyList = false;
    std::vector<NodeRef>().swap(dirtyList_);
    dirtyCount_ = 0;
  }
  // Files a removed subtree; one that another removal of the same id (an id
  // removed, added again and removed again) would displace is kept aside,
  // since its rows must go too.
  void addRemovedTop(const NodeRef& node) {
    if (NodeRef held = deletedNodeCache_.GetNode(node->GetID()); held && held != node)
      displacedRemovals_.push_back(std::move(held));
    deletedNodeCache_.AddNode(node);
  }
  void markPlaced(const NodeRef& node, const std::vector<NodeRef>& adopted);
  void unmarkRemovedTop(const Node& placed);
  // Entries of the change trees have no kind: none counts as a folder.
  static bool isDirEntry(const EntryPtr& e) {
    if constexpr (requires { e->IsDir(); }) {
      return e->IsDir();
    } else {
      return false;
    }
  }
  // Whether a dirty node is written: it holds an entry that the predicate accepts.
  clienterror::Result<bool> admitted(const runtime::Context& ctx, Node& node);
  clienterror::Error planStore(const runtime::Context& ctx, std::vector<entry::TransactionFunc>& ops);
  void forgetMarks();
  // Both are asked for every row read, and are empty between removals.
  bool isDeleted(std::string_view id) const {
    return !deletedIDs_.empty() && deletedIDs_.find(std::string(id)) != deletedIDs_.end();
  }
  bool storedChildrenStale(const std::string& id) const {
    return !purgeStoredChildren_.empty() && purgeStoredChildren_.contains(id);
  }
  // An id attached again after its removal: the stored rows below it belong
  // to its old life until the removal is written.
  void revive(const std::string& id) {
    if (!isDeleted(id)) return;
    if (store_) purgeStoredChildren_.insert(id);
    deletedIDs_.erase(id);
  }

  template <class F>
  static void traversalNodeWithoutRepo(const NodeRef& start, F&& visit);

  NodeRef root_;
  BaseTreeNodeCache<E> nodeCache_;
  // Nodes to save: a flag on the node, and every node flagged since the last
  // write-back in the order flagged (a node whose flag went is skipped).
  std::vector<NodeRef> dirtyList_;
  std::size_t dirtyCount_ = 0;
  BaseTreeNodeCache<E> deletedNodeCache_;
  // Removed subtrees whose top's id a later removal took in the map above.
  std::vector<NodeRef> displacedRemovals_;
  RepoPtr store_;
  log::Logger logger_;
  Predicate shouldStoreEntry_;
  // Old id -> the node that took a new id; the rows stored under the old id
  // are re-parented by the next Store.
  std::unordered_map<std::string, NodeRef> rekeyed_;
  // Ids whose stored children, where memory no longer holds them, go with
  // the next Store (an item deleted and then added again).
  std::unordered_set<std::string> purgeStoredChildren_;
  // Every real id inside the removed subtrees, not just their tops: a row of
  // any of them is stale until the removal is written.
  std::unordered_set<std::string> deletedIDs_;
  // The same ids, plus those found to have lived inside a removed folder
  // that memory never loaded, kept when an id comes back: a stored row whose
  // stored parents lead to one of them belongs to an old life, whatever
  // came back since, until the removal is written.
  std::unordered_set<std::string> removedAncestry_;
};

}  // namespace sylvane::treecache::idbased
