#pragma once

// Definitions of IDBasedTreeCacheImpl. Included only by the files that
// instantiate the tree for an entry type.

#include <algorithm>
#include <deque>
#include <string_view>

#include "sylvane/common/log/error_field.h"
#include "sylvane/common/logprovider/field_provider.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/domain/repo/errors.h"
#include "sylvane/domain/treecache/idbased/tree_cache_impl.h"

namespace sylvane::treecache::idbased {

using ::sylvane::runtime::CleanPath;
using ::sylvane::runtime::DirPath;
using ::sylvane::runtime::IsSafeName;
using ::sylvane::runtime::JoinPath;
using ::sylvane::runtime::RelPath;
using ::sylvane::runtime::SplitNames;

template <class E>
IDBasedTreeCacheImpl<E>::IDBasedTreeCacheImpl(EntryPtr root, RepoPtr store, log::Logger logger)
    : root_(MakeNode<E>(std::move(root))), store_(std::move(store)), logger_(std::move(logger)) {
  nodeCache_.AddNode(root_);
}

template <class E>
template <class F>
void IDBasedTreeCacheImpl<E>::traversalNodeWithoutRepo(const NodeRef& start, F&& visit) {
  std::vector<NodeRef> queue{start};
  for (std::size_t i = 0; i < queue.size(); ++i) {
    NodeRef node = queue[i];
    if (visit(node)) continue;
    for (const auto& child : node->children) queue.push_back(child);
  }
}

// ---- lookups ------------------------------------------------------------------

template <class E>
clienterror::Error IDBasedTreeCacheImpl<E>::getChildNameList(const std::string& path,
                                                             std::vector<std::string>& names) const {
  auto rel = RelPath(GetRootPath(), path);
  if (!rel)
    return clienterror::Wrap(treecacheerr::ErrPathInvalid, clienterror::Plain(rel.error()), "RelErr", "RootPath",
                             GetRootPath(), "Path", path);
  names = SplitNames(*rel);
  return {};
}

template <class E>
auto IDBasedTreeCacheImpl<E>::loadNodeByParentNodeAndName(const runtime::Context& ctx, const NodeRef& parent,
                                                          const std::string& name) -> clienterror::Result<Found> {
  if (!parent) runtime::RaisePanic("node");
  if (auto it = parent->children.find(name); it != parent->children.end()) return Found{*it, true};
  // The stored rows below a folder that came back after a removal belong to
  // its old life until the removal is written.
  if (!store_ || storedChildrenStale(parent->GetID()))
    return std::unexpected(clienterror::New(treecacheerr::ErrNodeNotExists, "NodeNotExists"));

  auto row = store_->GetEntryByPatentIDAndName(ctx, parent->GetID(), name);
  if (!row) {
    if (row.error().Is(repo::ErrEntryNotFound))
      return std::unexpected(
          clienterror::Wrap(treecacheerr::ErrNodeNotExists, row.error(), "NodeNotExists", "id", "", "NodeName", ""));
    // The store's failure stays in the chain: a damaged file is not absence.
    return std::unexpected(
        clienterror::Wrap(row.error(), row.error(), "GetEntryByPatentIDAndNameErr", "id", "", "NodeName", ""));
  }
  EntryPtr e = *row;
  if (!e) runtime::RaisePanic("val is nil");
  if (isDeleted(e->GetID()))
    return std::unexpected(clienterror::New(treecacheerr::ErrNodeNotExists, "NodeInDeleteCache", "id", e->GetID(),
                                            "NodeName", e->GetName()));
  auto node = MakeNode<E>(e);
  if (auto cached = nodeCache_.GetNode(e->GetID());
      cached && (cached->GetName() != e->GetName() || cached->GetParentID() != e->GetParentID())) {
    // The row describes a place the node has left in memory.
    return std::unexpected(
        clienterror::New(treecacheerr::ErrNodeNotExists, "NodeNotExists", "id", e->GetID(), "NodeName", e->GetName()));
  }
  if (auto err = addChildNode(ctx, parent, node, true)) {
    if (err.Is(treecacheerr::ErrNodeAlreadyExists)) {
      if (auto it = parent->children.find(name); it != parent->children.end()) return Found{*it, true};
      // Memory disagrees with itself: the id is held elsewhere under the
      // same name and parent id. Report the row as absent.
      return std::unexpected(clienterror::New(treecacheerr::ErrNodeNotExists, "NodeNotExists", "id", e->GetID(),
                                              "NodeName", e->GetName()));
    }
    return std::unexpected(clienterror::New(err, "AddChildNodeErr", "id", e->GetID(), "NodeName", e->GetName()));
  }
  return Found{node, false};
}

// Whether `path` is absolute and already clean: no empty, "." or ".."
// component and no trailing separator.
inline bool TreeCachePathIsClean(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  std::size_t start = 1;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

template <class E>
auto IDBasedTreeCacheImpl<E>::findInMemory(std::string_view path) const -> NodeRef {
  const std::string& root = GetRootPath();
  if (!path.starts_with(root) || !TreeCachePathIsClean(path)) return nullptr;
  std::string_view rest = path.substr(root.size());
  if (root != "/") {
    if (rest.empty() || rest.front() != '/') return nullptr;
    rest.remove_prefix(1);
  }
  if (rest.empty() || !TreeCachePathIsClean(root)) return nullptr;
  const Node* cur = root_.get();
  while (true) {
    const std::size_t slash = rest.find('/');
    auto it = cur->children.find(rest.substr(0, slash));
    if (it == cur->children.end()) return nullptr;
    if (slash == std::string_view::npos) return *it;
    cur = it->get();
    rest.remove_prefix(slash + 1);
  }
}

template <class E>
auto IDBasedTreeCacheImpl<E>::loadNodeByPath(const runtime::Context& ctx, const std::string& path,
                                             std::string* absentPath) -> clienterror::Result<NodeRef> {
  if (IsRootPath(path)) return root_;
  // Most look-ups name a clean path that memory holds all the way down.
  if (NodeRef held = findInMemory(path)) return held;
  std::vector<std::string> names;
  if (auto err = getChildNameList(path, names)) return std::unexpected(err);
  NodeRef cur = root_;
  std::string curPath = GetRootPath();
  for (const auto& name : names) {
    curPath = JoinPath(curPath, name);
    auto step = loadNodeByParentNodeAndName(ctx, cur, name);
    if (!step) {
      if (!step.error().Is(treecacheerr::ErrNodeNotExists))
        return std::unexpected(clienterror::Wrap(step.error(), step.error(), "loadNodeByParentNodeAndNameErr",
                                                 "ParentNodeID", cur->GetID(), "ChildName", name));
      if (absentPath) *absentPath = curPath;
      // The step's failure stays in the chain: it tells a stale row from a
      // plain absence.
      return std::unexpected(clienterror::Wrap(treecacheerr::ErrNodeNotExists, step.error(), "NodeNotExists",
                                               "ChildName", name, "ParentNodeID", cur->GetID(), "AbsentFromPath",
                                               curPath, "ParentNodeName", cur->GetName()));
    }
    cur = step->node;
  }
  return cur;
}

template <class E>
auto IDBasedTreeCacheImpl<E>::loadNodeByID(const runtime::Context& ctx, const std::string& id, Visited& visited)
    -> clienterror::Result<Found> {
  if (id.empty()) return std::unexpected(treecacheerr::ErrIDInvalid);
  if (auto node = nodeCache_.GetNode(id)) {
    if (isDeleted(id))
      return std::unexpected(clienterror::New(treecacheerr::ErrNodeNotExists, "NodeInDeleteCache", "id", id));
    return Found{node, true};
  }
  if (!store_) return std::unexpected(clienterror::New(treecacheerr::ErrNodeNotExists, "NodeNotExists", "id", id));

  auto row = store_->GetEntryByID(ctx, id);
  if (!row) {
    if (row.error().Is(repo::ErrEntryNotFound))
      return std::unexpected(clienterror::Wrap(treecacheerr::ErrNodeNotExists, row.error(), "NodeNotExists", "id", id));
    return std::unexpected(clienterror::Wrap(row.error(), row.error(), "GetEntryByIDErr", "id", id));
  }
  EntryPtr e = *row;
  if (!e) runtime::RaisePanic("val is nil");
  if (isDeleted(id))
    return std::unexpected(
        clienterror::New(treecacheerr::ErrNodeNotExists, "NodeInDeleteCache", "id", id, "NodeName", e->GetName()));
  const std::string parentID = e->GetParentID();
  if (parentID.empty()) runtime::RaisePanic("InvalidNodeEntry");
  if (storedChildrenStale(parentID))
    return std::unexpected(
        clienterror::New(treecacheerr::ErrNodeNotExists, "NodeInDeleteCache", "id", id, "NodeName", e->GetName()));
  auto node = MakeNode<E>(e);
  if (visited.contains(parentID)) {
    std::vector<std::string> seen(visited.begin(), visited.end());
    logger_.Errorf("IDCircled", log::Strings("map", seen), log::String("ParentNodeID", parentID));
    runtime::RaisePanic("IDCircled");
  }
  visited.insert(id);

  NodeRef parent;
  if (parentID == GetRootID()) {
    parent = root_;
  } else {
    auto p = loadNodeByID(ctx, parentID, visited);
    if (!p) return std::unexpected(p.error());
    parent = p->node;
  }
  if (auto err = addChildNode(ctx, parent, node, true)) {
    if (!err.Is(treecacheerr::ErrNodeAlreadyExists)) return std::unexpected(err);
    if (auto it = parent->children.find(node->GetName()); it != parent->children.end()) return Found{*it, true};
    return std::unexpected(clienterror::New(treecacheerr::ErrNodeNotExists, "NodeNotExists", "id", id));
  }
  return Found{node, false};
}

template <class E>
void IDBasedTreeCacheImpl<E>::materialize(Node& node, EntryPtr row) {
  // The id maps hold views of the node's id, which moves into the entry.
  NodeRef held = nodeCache_.GetNode(node.GetID());
  if (held.get() != &node) held.reset();
  NodeRef removed = deletedNodeCache_.GetNode(node.GetID());
  if (removed.get() != &node) removed.reset();
  if (held) nodeCache_.DeleteNode(node);
  if (removed) deletedNodeCache_.DeleteNode(node);
  node.Materialize(std::move(row));
  if (held) nodeCache_.AddNode(held);
  if (removed) deletedNodeCache_.AddNode(removed);
}

template <class E>
auto IDBasedTreeCacheImpl<E>::entryOf(const runtime::Context& ctx, Node& node) -> clienterror::Result<EntryPtr> {
  if (!node.IsCompact()) return node.Val();
  auto row = store_->GetEntryByID(ctx, node.GetID());
  if (!row) {
    if (row.error().Is(repo::ErrEntryNotFound))
      return std::unexpected(
          clienterror::Wrap(treecacheerr::ErrNodeNotExists, row.error(), "NodeNotExists", "id", node.GetID()));
    return std::unexpected(clienterror::Wrap(row.error(), row.error(), "GetEntryByIDErr", "id", node.GetID()));
  }
  if (!*row) runtime::RaisePanic("val is nil");
  // Memory's name and place win over the row's until the next write-back.
  (*row)->SetName(node.GetName());
  if (node.parent) (*row)->SetParentID(node.GetParentID());
  materialize(node, *row);
  return node.Val();
}

// ---- reads --------------------------------------------------------------------------

template <class E>
auto IDBasedTreeCacheImpl<E>::loadEntryNodeByPath(const runtime::Context& ctx, const std::string& path,
                                                  std::string* absentPath) -> clienterror::Result<NodeRef> {
  auto node = loadNodeByPath(ctx, path, absentPath);
  if (!node) return std::unexpected(node.error());
  const auto& n = *node;
  if (n->IsVirtual())
    return std::unexpected(clienterror::New(treecacheerr::ErrNodeNotExists, "NodeIsVirtual", "ID", n->GetID()));
  if (isDeleted(n->GetID()))
    return std::unexpected(clienterror::New(treecacheerr::ErrNodeNotExists, "NodeIsInDeletedCache", "ID", n->GetID()));
  return n;
}

template <class E>
auto IDBasedTreeCacheImpl<E>::LoadEntryByPath(const runtime::Context& ctx, const std::string& path,
                                              std::string* absentPath) -> clienterror::Result<EntryPtr> {
  auto node = loadEntryNodeByPath(ctx, path, absentPath);
  if (!node) return std::unexpected(node.error());
  return entryOf(ctx, **node);
}

template <class E>
auto IDBasedTreeCacheImpl<E>::LoadEntryByID(const runtime::Context& ctx, const std::string& id)
    -> clienterror::Result<Loaded> {
  auto f = loadNodeByID(ctx, id);
  if (!f) return std::unexpected(f.error());
  if (f->node->IsVirtual())
    return std::unexpected(clienterror::New(treecacheerr::ErrNodeNotExists, "NodeIsVirtual", "NodeID", id));
  auto e = entryOf(ctx, *f->node);
  if (!e) return std::unexpected(e.error());
  return Loaded{*e, f->inMemory};
}

template <class E>
auto IDBasedTreeCacheImpl<E>::LoadEntryByParenIDAndName(const runtime::Context& ctx, const std::string& parentID,
                                                        const std::string& name) -> clienterror::Result<Loaded> {
  auto p = loadNodeByID(ctx, parentID);
  if (!p) return std::unexpected(p.error());
  auto c = loadNodeByParentNodeAndName(ctx, p->node, name);
  if (!c) return std::unexpected(c.error());
  if (c->node->IsVirtual())
    return std::unexpected(clienterror::New(treecacheerr::ErrNodeNotExists, "NodeIsVirtual", "ParentID", parentID,
                                            "name", name, "NodeID", c->node->GetID()));
  auto e = entryOf(ctx, *c->node);
  if (!e) return std::unexpected(e.error());
  return Loaded{*e, c->inMemory};
}

template <class E>
clienterror::Result<std::string> IDBasedTreeCacheImpl<E>::GetPathByID(const runtime::Context& ctx,
                                                                      const std::string& id) {
  if (id == GetRootID()) return GetRootPath();
  auto f = loadNodeByID(ctx, id);
  if (!f) return std::unexpected(f.error());
  std::vector<const Node*> chain;
  for (const Node* n = f->node.get(); n != nullptr; n = n->parent) chain.push_back(n);
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!path.empty()) path.push_back('/');
    path += (*it)->GetName();
  }
  return CleanPath(path);
}

template <class E>
clienterror::Error IDBasedTreeCacheImpl<E>::mergeStoredChildren(const runtime::Context& ctx, const NodeRef& parent,
                                                                const std::vector<repo::OpFunc>& opts,
                                                                StoredRows* walkRows) {
  if (!store_ || storedChildrenStale(parent->GetID())) return {};
  // Only rows the loop below would act on are read whole: a row of a child
  // memory holds in full at the same place, or of a removed id, changes
  // nothing. The store is still asked every time, for rows memory lacks.
  const std::string& parentID = parent->GetID();
  const auto wanted = [this, &parent, &parentID](std::string_view id, std::string_view name) {
    if (isDeleted(id)) return false;
    const Node* cached = nodeCache_.Find(id);
    // A compact node takes its row, a placeholder gives way to it.
    if (!cached || !cached->Val() || cached->GetParentID() != parentID || cached->GetName() != name) return true;
    const auto it = parent->children.find(name);
    return it == parent->children.end() || it->get() != cached;
  };
  auto rows = store_->ListWantedEntryByParentID(ctx, parentID, wanted, opts);
  if (!rows) {
    logger_.Warnf("ListEntryByParentIDInStoreErr", log::Error(rows.error()));
    return rows.error();
  }
  if (walkRows) {
    walkRows->reserve(rows->size());
    if (parent->children.empty()) parent->children.Reserve(rows->size());
    nodeCache_.Reserve(nodeCache_.Size() + rows->size());
  }
  for (const auto& row : *rows) {
    if (!row) continue;
    const std::string& rowID = row->GetID();
    if (isDeleted(rowID)) continue;
    const std::size_t idHash = BaseTreeNodeCache<E>::Map::Hash(rowID);
    const Node* cached = nodeCache_.Find(rowID, idHash);
    if (cached && (cached->GetParentID() != row->GetParentID() || cached->GetName() != row->GetName())) {
      // Memory wins over a row it has moved away from.
      logger_.Warnf("ChildNodeNotMatch", log::String("StoreName", row->GetName()),
                    log::String("StoreParentID", row->GetParentID()), log::String("CacheName", cached->GetName()),
                    log::String("CacheParentID", cached->GetParentID()));
      continue;
    }
    const std::size_t nameHash = ChildSet<E>::Map::Hash(row->GetName());
    auto it = parent->children.find(row->GetName(), nameHash);
    if (it != parent->children.end() && !(*it)->IsVirtual()) {
      Node& held = **it;
      if (held.IsCompact() && held.GetID() == rowID) {
        // The row is the held node's own: hand it to the walk, or let the
        // node keep it now that it is at hand.
        if (walkRows)
          walkRows->emplace_back(&held, row);
        else
          materialize(held, row);
      }
      continue;
    }
    // A walk keeps only the place of what it loads; the fields stay in the
    // row until an entry is asked for.
    bool isFile = false;
    if constexpr (requires(const E& e) { e.IsDir(); }) isFile = !row->IsDir();
    NodeRef child = walkRows ? MakeNode<E>(rowID, row->GetName(), isFile) : MakeNode<E>(row);
    if (walkRows) walkRows->emplace_back(child.get(), row);
    // The common case of a walk: an id memory has never seen, a free name
    // and nothing removed. Both maps were just probed with these very keys,
    // so the node is filed without probing them again (what addChildNode
    // would do, minus its look-ups).
    if (!cached && it == parent->children.end() && !rowID.empty() && deletedNodeCache_.Size() == 0 &&
        IsSafeName(row->GetName())) {
      child->parent = parent.get();
      parent->children.PutAbsent(child, nameHash);
      if (!child->IsCompact()) child->SetParentID(parent->GetID());
      nodeCache_.AddAbsent(child, idHash);
      continue;
    }
    if (auto err = addChildNode(ctx, parent, child, true))
      logger_.Warnf("addChildNodeErr", log::Error(err), log::String("ChildNodeID", rowID),
                    log::String("ChildNodeName", row->GetName()));
  }
  return {};
}

template <class E>
auto IDBasedTreeCacheImpl<E>::GetChildrenByParentID(const runtime::Context& ctx, const std::string& parentID,
                                                    const std::vector<repo::OpFunc>& opts)
    -> clienterror::Result<std::vector<EntryPtr>> {
  auto p = loadNodeByID(ctx, parentID);
  if (!p) return std::unexpected(p.error());
  if (auto err = mergeStoredChildren(ctx, p->node, opts)) return std::unexpected(err);
  std::vector<EntryPtr> out;
  out.reserve(p->node->children.size());
  for (const auto& child : p->node->children.List()) {
    if (child->IsVirtual()) continue;
    auto e = entryOf(ctx, *child);
    if (!e) return std::unexpected(e.error());
    out.push_back(*e);
  }
  return out;
}

template <class E>
auto IDBasedTreeCacheImpl<E>::GetChildrenByParentPath(const runtime::Context& ctx, const std::string& path,
                                                      const std::vector<repo::OpFunc>& opts)
    -> clienterror::Result<std::vector<EntryPtr>> {
  auto n = loadNodeByPath(ctx, path, nullptr);
  if (!n) return std::unexpected(n.error());
  return GetChildrenByParentID(ctx, (*n)->GetID(), opts);
}

// ---- attaching and detaching ---------------------------------------------------

template <class E>
clienterror::Error IDBasedTreeCacheImpl<E>::addChildNode(const runtime::Context&, const NodeRef& parent,
                                                         const NodeRef& child, bool loaded) {
  if (!parent || !child) runtime::RaisePanic("node");
  const std::string id = child->GetID();
  if (id.empty()) return treecacheerr::ErrIDInvalid;
  // A name that could climb out of, or reach across, the mapped folder.
  if (!IsSafeName(child->GetName()))
    return clienterror::New(treecacheerr::ErrPathInvalid, "InvalidNodeName", "ChildNodeID", id, "ChildNodeName",
                            child->GetName());
  if (nodeCache_.Has(id)) return treecacheerr::ErrNodeAlreadyExists;
  if (auto err = parent->AddChild(child))
    return clienterror::New(err, "AddChildErr", "ParentNodeID", parent->GetID(), "ChildNodeID", id, "ChildNodeName",
                            child->GetName(), "ParentNodeName", parent->GetName());
  if (auto old = deletedNodeCache_.Size() ? deletedNodeCache_.GetNode(id) : nullptr) {
    // The item comes back before its removal was written: the item is saved
    // again, what hung below it is still deleted.
    deletedNodeCache_.DeleteNode(*old);
    for (const auto& c : old->children) {
      c->parent = nullptr;
      addRemovedTop(c);
    }
    if (store_) purgeStoredChildren_.insert(id);
  }
  // A node read from the store matches its row: only what it took over from
  // a placeholder has changed.
  if (child->children.empty()) {
    if (!loaded) setDirty(child);
    nodeCache_.AddNode(child);
    revive(child->GetID());
    return {};
  }
  traversalNodeWithoutRepo(child, [this, &child, loaded](const NodeRef& n) {
    if (!loaded || n != child) setDirty(n);
    nodeCache_.AddNode(n);
    // An id removed anywhere in a subtree comes back without its old rows.
    revive(n->GetID());
    return false;
  });
  return {};
}

template <class E>
auto IDBasedTreeCacheImpl<E>::addVirtualChildEntry(const runtime::Context& ctx, const NodeRef& parent,
                                                   const std::string& name) -> clienterror::Result<NodeRef> {
  auto node = MakeNode<E>(entry::NewVirtualEntry(parent->GetID(), name));
  if (auto err = addChildNode(ctx, parent, node)) return std::unexpected(err);
  return node;
}

template <class E>
clienterror::Error IDBasedTreeCacheImpl<E>::loadStoredSibling(const runtime::Context& ctx, const NodeRef& parent,
                                                              const std::string& name) {
  if (!store_ || parent->IsVirtual() || parent->children.contains(name)) return {};
  auto held = loadNodeByParentNodeAndName(ctx, parent, name);
  if (!held && !held.error().Is(treecacheerr::ErrNodeNotExists)) return held.error();
  return {};
}

template <class E>
clienterror::Result<bool> IDBasedTreeCacheImpl<E>::storedUnderRemoval(const runtime::Context& ctx,
                                                                      const std::string& id) {
  if (!store_ || removedAncestry_.empty()) return false;
  std::unordered_set<std::string> seen{id};
  std::string cur = id;
  while (true) {
    auto row = store_->GetEntryByID(ctx, cur);
    if (!row) {
      if (row.error().Is(repo::ErrEntryNotFound)) return false;
      return std::unexpected(clienterror::Wrap(row.error(), row.error(), "GetEntryByIDErr", "id", cur));
    }
    const std::string parentID = (*row)->GetParentID();
    // A removed folder whose id came back still ends its old stored life.
    if (isDeleted(parentID) || removedAncestry_.contains(parentID)) return true;
    // Memory's word on where a folder lives wins over its row.
    if (parentID.empty() || parentID == GetRootID() || nodeCache_.Has(parentID)) return false;
    if (!seen.insert(parentID).second) return false;
    cur = parentID;
  }
}

template <class E>
clienterror::Error IDBasedTreeCacheImpl<E>::reviveAdded(const runtime::Context& ctx, const std::string& id) {
  if (isDeleted(id)) return {};  // revive() sees to it
  auto inside = storedUnderRemoval(ctx, id);
  if (!inside) return inside.error();
  // The id lived inside a removed folder that memory never loaded: what is
  // stored below it goes with that folder.
  if (*inside) {
    purgeStoredChildren_.insert(id);
    removedAncestry_.insert(id);
  }
  return {};
}

template <class E>
void IDBasedTreeCacheImpl<E>::removeChildNode(const runtime::Context&, Node* parent, const NodeRef& node) {
  traversalNodeWithoutRepo(node, [this](const NodeRef& n) {
    nodeCache_.DeleteNode(*n);
    clearDirty(*n);
    return false;
  });
  traversalNodeWithoutRepo(node, [this](const NodeRef& n) {
    if (!n->IsVirtual()) {
      deletedIDs_.insert(n->GetID());
      if (store_) removedAncestry_.insert(n->GetID());
    }
    return false;
  });
  addRemovedTop(node);
  clearDirty(*node);
  if (parent) (void)parent->RemoveChild(*node);
  node->parent = nullptr;
}

template <class E>
void IDBasedTreeCacheImpl<E>::markDirty(const std::vector<NodeRef>& nodes) {
  for (const auto& n : nodes) setDirty(n);
}

// A node that got a new name or parent: its row and those of any children
// it took over from a placeholder are written again.
template <class E>
void IDBasedTreeCacheImpl<E>::markPlaced(const NodeRef& node, const std::vector<NodeRef>& adopted) {
  markDirty(adopted);
  setDirty(node);
  unmarkRemovedTop(*node);
  deletedIDs_.erase(node->GetID());
}

// A removed top whose id is placed again: the id is no longer a removal to
// write, but what the removed folder held still is.
template <class E>
void IDBasedTreeCacheImpl<E>::unmarkRemovedTop(const Node& placed) {
  NodeRef old = deletedNodeCache_.GetNode(placed.GetID());
  if (!old) return;
  deletedNodeCache_.DeleteID(placed.GetID());
  if (old.get() == &placed) return;
  for (const auto& child : old->children)
    if (!nodeCache_.Has(child->GetID()) || nodeCache_.GetNode(child->GetID()) != child) addRemovedTop(child);
}

// ---- adds ------------------------------------------------------------------------

template <class E>
clienterror::Error IDBasedTreeCacheImpl<E>::AddEntryByParentPath(const runtime::Context& ctx,
                                                                 const std::string& parentPath, EntryPtr entry) {
  if (!entry) runtime::RaisePanic("val is nil");
  if (IsRootPath(parentPath)) return addNewChildNode(ctx, root_, MakeNode<E>(std::move(entry)));

  std::string absent;
  auto found = loadNodeByPath(ctx, parentPath, &absent);
  NodeRef parent;
  if (found) {
    parent = *found;
  } else {
    if (!found.error().Is(treecacheerr::ErrNodeNotExists)) return found.error();
    const std::string dir = DirPath(absent);
    auto d = loadNodeByPath(ctx, dir, nullptr);
    if (!d) return d.error();
    auto rel = RelPath(dir, parentPath);
    if (!rel)
      return clienterror::Wrap(treecacheerr::ErrPathInvalid, clienterror::Plain(rel.error()), "RelErr", "RootPath", dir,
                               "Path", parentPath);
    parent = *d;
    for (const auto& name : SplitNames(*rel)) {
      auto v = addVirtualChildEntry(ctx, parent, name);
      if (v) {
        parent = *v;
        continue;
      }
      if (v.error().Is(treecacheerr::ErrNodeAlreadyExists)) {
        auto held = loadNodeByParentNodeAndName(ctx, parent, name);
        if (!held) return held.error();
        parent = held->node;
        continue;
      }
      return clienterror::Wrap(treecacheerr::ErrAddVirtualChildEntryFailed, v.error(), "AddVirtualChildEntryErr",
                               "ParentNodeID", parent->GetID(), "ChildName", name);
    }
  }
  return addNewChildNode(ctx, parent, MakeNode<E>(std::move(entry)));
}

template <class E>
clienterror::Error IDBasedTreeCacheImpl<E>::AddEntryByParentID(const runtime::Context& ctx, const std::string& parentID,
                                                               EntryPtr entry) {
  if (!entry) runtime::RaisePanic("val is nil");
  auto p = loadNodeByID(ctx, parentID);
  if (!p) return p.error();
  return addNewChildNode(ctx, p->node, MakeNode<E>(std::move(entry)));
}

template <class E>
clienterror::Error IDBasedTreeCacheImpl<E>::addNewChildNode(const runtime::Context& ctx, const NodeRef& parent,
                                                            const NodeRef& child) {
  if (auto err = loadStoredSibling(ctx, parent, child->GetName())) return err;
  if (!child->GetID().empty() && !nodeCache_.Has(child->GetID()))
    if (auto err = reviveAdded(ctx, child->GetID())) return err;
  return addChildNode(ctx, parent, child);
}

// ---- deletes -------------------------------------------------------------------

template <class E>
auto IDBasedTreeCacheImpl<E>::DeleteEntryByPath(const runtime::Context& ctx, const std::string& path)
    -> clienterror::Result<EntryPtr> {
  if (IsRootPath(path)) return std::unexpected(treecacheerr::ErrDeleteRootNode);
  std::string absent;
  auto n = loadNodeByPath(ctx, path, &absent);
  if (!n)
    return std::unexpected(clienterror::Wrap(treecacheerr::ErrDeleteEntryByPath, n.error(), "DeleteEntryByPathErr",
                                             "Path", path, "AbsentFromPath", absent));
  NodeRef node = *n;
  auto e = entryOf(ctx, *node);
  if (!e)
    return std::unexpected(clienterror::Wrap(treecacheerr::ErrDeleteEntryByPath, e.error(), "DeleteEntryByPathErr",
                                             "Path", path, "AbsentFromPath", absent));
  removeChildNode(ctx, node->parent, node);
  return *e;
}

template <class E>
auto IDBasedTreeCacheImpl<E>::DeleteEntryByID(const runtime::Context& ctx, const std::string& id)
    -> clienterror::Result<EntryPtr> {
  auto n = loadNodeByID(ctx, id);
  if (!n) return std::unexpected(n.error());
  auto p = loadNodeByID(ctx, n->node->GetParentID());
  if (!p) return std::unexpected(p.error());
  NodeRef node = n->node;
  auto e = entryOf(ctx, *node);
  if (!e) return std::unexpected(e.error());
  removeChildNode(ctx, p->node.get(), node);
  return *e;
}

// ---- renames and moves -----------------------------------------------------------

template <class E>
clienterror::Error IDBasedTreeCacheImpl<E>::renameNode(const runtime::Context& ctx, const NodeRef& node,
                                                       const std::string& newName) {
  if (node->GetID().empty()) runtime::RaisePanic("EmptyNodeID");
  const std::string id = node->GetID();
  Node* parent = node->parent;
  if (parent == nullptr)
    return clienterror::New(treecacheerr::ErrRenameRootNode, "RenameNodeErr", "id", id, "NodeName", node->GetName(),
                            "NewName", newName);
  if (!IsSafeName(newName))
    return clienterror::New(treecacheerr::ErrPathInvalid, "RenameNodeErr", "id", id, "NodeName", node->GetName(),
                            "NewName", newName);
  if (newName != node->GetName())
    // The parent is only borrowed for the look-up.
    if (auto err = loadStoredSibling(ctx, NodeRef::Of(parent), newName))
      return clienterror::New(err, "RenameNodeErr", "id", id, "NodeName", node->GetName(), "NewName", newName);
  const std::string oldName = node->GetName();
  if (!parent->RemoveChild(*node))
    return clienterror::New(treecacheerr::ErrNodeNotExists, "RenameNodeErr", "id", id, "NodeName", oldName, "NewName",
                            newName);
  node->SetName(newName);
  std::vector<NodeRef> adopted;
  if (auto err = parent->AddChild(node, &adopted)) {
    node->SetName(oldName);
    (void)parent->AddChild(node);
    return clienterror::New(err, "RenameNodeErr", "id", id, "NodeName", node->GetName(), "NewName", newName);
  }
  markPlaced(node, adopted);
  return {};
}

template <class E>
clienterror::Error IDBasedTreeCacheImpl<E>::RenameEntryByPath(const runtime::Context& ctx, const std::string& path,
                                                              const std::string& newName) {
  if (IsRootPath(path)) return treecacheerr::ErrRenameRootNode;
  auto n = loadNodeByPath(ctx, path, nullptr);
  if (!n) return n.error();
  return renameNode(ctx, *n, newName);
}

template <class E>
clienterror::Error IDBasedTreeCacheImpl<E>::RenameNodeByID(const runtime::Context& ctx, const std::string& id,
                                                           const std::string& newName) {
  auto n = loadNodeByID(ctx, id);
  if (!n) return n.error();
  if (n->node == root_) return treecacheerr::ErrRenameRootNode;
  return renameNode(ctx, n->node, newName);
}

template <class E>
clienterror::Error IDBasedTreeCacheImpl<E>::moveNode(const runtime::Context& ctx, const NodeRef& node,
                                                     const NodeRef& newParent) {
  const std::string id = node->GetID();
  for (const Node* p = newParent.get(); p != nullptr; p = p->parent)
    if (p == node.get())
      return clienterror::New(treecacheerr::ErrMoveIntoOwnSubtree, "MoveNodeErr", "id", id, "NodeName",
                              node->GetName());
  Node* oldParent = node->parent;
  if (oldParent == nullptr)
    return clienterror::New(treecacheerr::ErrMoveRootNode, "MoveNodeErr", "id", id, "NodeName", node->GetName());
  if (newParent.get() != oldParent)
    if (auto err = loadStoredSibling(ctx, newParent, node->GetName()))
      return clienterror::New(err, "MoveNodeErr", "id", id, "NodeName", node->GetName());
  if (!oldParent->RemoveChild(*node))
    return clienterror::New(treecacheerr::ErrNodeNotExists, "MoveNodeErr", "id", id, "NodeName", node->GetName());
  std::vector<NodeRef> adopted;
  if (auto err = newParent->AddChild(node, &adopted)) {
    (void)oldParent->AddChild(node);
    return clienterror::New(err, "MoveNodeErr", "id", id, "NodeName", node->GetName());
  }
  markPlaced(node, adopted);
  return {};
}

template <class E>
clienterror::Error IDBasedTreeCacheImpl<E>::MoveEntryByPath(const runtime::Context& ctx, const std::string& path,
                                                            const std::string& newParentPath) {
  if (IsRootPath(path)) return treecacheerr::ErrMoveRootNode;
  std::string absent;
  auto n = loadNodeByPath(ctx, path, &absent);
  if (!n) {
    if (!n.error().Is(treecacheerr::ErrNodeNotExists)) return n.error();
    return clienterror::Wrap(treecacheerr::ErrSrcNodeNotExist, n.error(), "SrcNodeNotExist", "Path", path,
                             "AbsentFromPath", absent);
  }
  std::string parentAbsent;
  auto p = loadNodeByPath(ctx, newParentPath, &parentAbsent);
  if (!p)
    return clienterror::Wrap(treecacheerr::ErrTgtParentNodeNotExist, p.error(), "TgtParentNodeNotExist",
                             "NewParentPath", newParentPath, "AbsentFromPath", parentAbsent);
  return moveNode(ctx, *n, *p);
}

template <class E>
auto IDBasedTreeCacheImpl<E>::MoveEntryByID(const runtime::Context& ctx, const std::string& id,
                                            const std::string& newParentID) -> clienterror::Result<EntryPtr> {
  auto n = loadNodeByID(ctx, id);
  if (!n) return std::unexpected(n.error());
  if (auto cur = loadNodeByID(ctx, n->node->GetParentID()); !cur) return std::unexpected(cur.error());
  auto p = loadNodeByID(ctx, newParentID);
  if (!p) return std::unexpected(p.error());
  auto e = entryOf(ctx, *n->node);
  if (!e) return std::unexpected(e.error());
  if (auto err = moveNode(ctx, n->node, p->node)) return std::unexpected(err);
  return n->node->Val();
}

// ---- updates ---------------------------------------------------------------------

template <class E>
clienterror::Error IDBasedTreeCacheImpl<E>::updateNode(const runtime::Context& ctx, const NodeRef& node,
                                                       EntryPtr entry) {
  if (node->GetID().empty()) runtime::RaisePanic("EmptyNodeID");
  const std::string oldID = node->GetID();
  const std::string& newID = entry->GetID();
  Node* parent = node->parent;
  if (parent == nullptr)
    return clienterror::New(treecacheerr::ErrNodeNotExists, "UpdateNodeErr", "id", oldID, "NodeName", node->GetName());
  if (newID.empty())
    return clienterror::New(treecacheerr::ErrIDInvalid, "UpdateNodeErr", "id", oldID, "NodeName", entry->GetName());
  if (!IsSafeName(entry->GetName()))
    return clienterror::New(treecacheerr::ErrPathInvalid, "UpdateNodeErr", "id", oldID, "NodeName", entry->GetName());
  // Two nodes under one id would leave one of them unreachable by id.
  if (newID != oldID && nodeCache_.Has(newID))
    return clienterror::New(treecacheerr::ErrNodeAlreadyExists, "UpdateNodeErr", "id", oldID, "NodeName",
                            entry->GetName());
  if (entry->GetName() != node->GetName())
    // The parent is only borrowed for the look-up.
    if (auto err = loadStoredSibling(ctx, NodeRef::Of(parent), entry->GetName()))
      return clienterror::New(err, "UpdateNodeErr", "id", oldID, "NodeName", entry->GetName());
  if (newID != oldID)
    if (auto err = reviveAdded(ctx, newID))
      return clienterror::New(err, "UpdateNodeErr", "id", oldID, "NodeName", entry->GetName());
  // The old entry is needed whole: a new id deletes its row by it.
  if (auto old = entryOf(ctx, *node); !old)
    return clienterror::New(old.error(), "UpdateNodeErr", "id", oldID, "NodeName", node->GetName());
  // Stored children are filed under the old id; bring them into memory first
  // so that they follow the node to its new id at once.
  if (newID != oldID && !node->IsVirtual())
    if (auto err = mergeStoredChildren(ctx, node, {}))
      return clienterror::New(err, "UpdateNodeErr", "id", oldID, "NodeName", node->GetName());
  // A node known only by its id and name still has a row under the old id,
  // which must go: read it, so that the removal below has it to delete.
  if (newID != oldID && node->IsCompact()) {
    auto row = entryOf(ctx, *node);
    if (!row && !row.error().Is(treecacheerr::ErrNodeNotExists))
      return clienterror::New(row.error(), "UpdateNodeErr", "id", oldID, "NodeName", node->GetName());
  }
  if (!parent->RemoveChild(*node))
    return clienterror::New(treecacheerr::ErrNodeNotExists, "UpdateNodeErr", "id", oldID, "NodeName", node->GetName());

  EntryPtr oldEntry = node->Val();
  // Without an entry, the node's own id and name.
  std::string oldVirtualID = oldEntry ? std::string() : node->GetID();
  std::string oldVirtualName = oldEntry ? std::string() : node->GetName();
  // Out of both maps under the old id; it comes back under the new one.
  const bool wasDirty = node->dirty;
  nodeCache_.DeleteNode(*node);
  clearDirty(*node);
  node->SetEntry(entry);
  std::vector<NodeRef> adopted;
  if (auto err = parent->AddChild(node, &adopted)) {
    // Put the node back as it was, like a refused rename or move.
    if (oldEntry) {
      node->SetEntry(oldEntry);
    } else {
      node->ClearEntry(std::move(oldVirtualID), std::move(oldVirtualName));
    }
    (void)parent->AddChild(node);
    nodeCache_.AddNode(node);
    if (wasDirty) setDirty(node);
    return clienterror::New(err, "UpdateNodeErr", "id", oldID, "NodeName", entry->GetName());
  }
  nodeCache_.AddNode(node);
  setDirty(node);
  unmarkRemovedTop(*node);
  revive(newID);
  markDirty(adopted);
  if (oldID != newID) {
    if (oldEntry) {
      addRemovedTop(MakeNode<E>(oldEntry));
      deletedIDs_.insert(oldID);
    }
    // The children now name the new id; their rows must follow, loaded or
    // not, or the subtree is lost after a restart.
    for (const auto& child : node->children) setDirty(child);
    if (store_) rekeyed_.insert_or_assign(oldID, node);
  }
  return {};
}

template <class E>
clienterror::Error IDBasedTreeCacheImpl<E>::UpdateEntryByID(const runtime::Context& ctx, const std::string& id,
                                                            EntryPtr entry) {
  if (!entry) runtime::RaisePanic("val is nil");
  auto f = loadNodeByID(ctx, id);
  if (!f) return f.error();
  NodeRef node = f->node;
  if (!entry->GetParentID().empty() && entry->GetParentID() != node->GetParentID())
    return clienterror::New(treecacheerr::ErrParentIDNotMatch, "ErrParentIDNotMatch", "CurParentID",
                            node->GetParentID(), "ExpParentID", entry->GetParentID());
  if (entry->GetParentID().empty()) entry->SetParentID(node->GetParentID());
  if (node == root_) {
    // The root's entry is never stored; only its id in memory changes.
    nodeCache_.DeleteNode(*root_);
    root_->SetEntry(std::move(entry));
    nodeCache_.AddNode(root_);
    return {};
  }
  return updateNode(ctx, node, std::move(entry));
}

template <class E>
clienterror::Error IDBasedTreeCacheImpl<E>::UpdateEntryByPath(const runtime::Context& ctx, const std::string& path,
                                                              EntryPtr entry,
                                                              const std::vector<Condition>& conditions) {
  if (IsRootPath(path)) return UpdateEntryByID(ctx, GetRootID(), std::move(entry));
  auto cur = LoadEntryByPath(ctx, path, nullptr);
  if (!cur) return cur.error();
  for (const auto& cond : conditions)
    if (cond && !cond(*cur)) return clienterror::New(treecacheerr::ErrUpdateConflict, "ErrUpdateConflict");
  const std::string id = (*cur)->GetID();
  return UpdateEntryByID(ctx, id, std::move(entry));
}

// ---- write-back -------------------------------------------------------------------

template <class E>
clienterror::Result<bool> IDBasedTreeCacheImpl<E>::admitted(const runtime::Context& ctx, Node& node) {
  if (node.IsVirtual()) return false;
  auto e = entryOf(ctx, node);
  if (!e) return std::unexpected(e.error());
  return !shouldStoreEntry_ || shouldStoreEntry_(*e);
}

template <class E>
clienterror::Error IDBasedTreeCacheImpl<E>::planStore(const runtime::Context& ctx,
                                                      std::vector<entry::TransactionFunc>& ops) {
  // The operations run inside Store, while the tree holds its store.
  Repo* s = store_.get();
  auto deleteOp = [&ops, s](EntryPtr e) {
    ops.push_back(
        [s, e](const runtime::Context& c, const std::string& tx) { return s->DeleteWithTransaction(c, tx, *e); });
  };
  auto saveOp = [&ops, s](EntryPtr e) {
    ops.push_back(
        [s, e](const runtime::Context& c, const std::string& tx) { return s->SaveWithTransaction(c, tx, *e); });
  };
  auto alive = [this](std::string_view id) { return nodeCache_.Has(id) && !isDeleted(id); };

  // Rows still filed under an id that its node has since given up.
  std::unordered_set<std::string> reparented;
  std::vector<EntryPtr> reparentSaves;
  std::vector<std::string> expand;
  for (const auto& [oldID, node] : rekeyed_) {
    if (!nodeCache_.Has(node->GetID()) || nodeCache_.GetNode(node->GetID()) != node || isDeleted(node->GetID())) {
      expand.push_back(oldID);  // the node went later: its old rows go too
      continue;
    }
    auto rows = store_->ListEntryByParentID(ctx, oldID, {});
    if (!rows) return rows.error();
    const bool stale = storedChildrenStale(oldID);
    for (const auto& row : *rows) {
      if (!row || isDeleted(row->GetID())) continue;
      NodeRef held = nodeCache_.GetNode(row->GetID());
      if (stale && !held) continue;  // an old life's row: the purge deletes it
      if (held && held->dirty) {
        auto saved = admitted(ctx, *held);
        if (!saved) return saved.error();
        if (*saved) continue;  // saved anyway
      }
      row->SetParentID(held ? held->GetParentID() : node->GetID());
      reparented.insert(row->GetID());
      reparentSaves.push_back(row);
    }
  }

  // Deletions: every real node of each removed subtree in memory, then the
  // stored rows below them that memory never loaded.
  std::unordered_set<std::string> scheduled;
  clienterror::Error readErr;
  // Reading a compact node's row refiles it in the map: walk a copy.
  std::vector<NodeRef> tops;
  tops.reserve(deletedNodeCache_.Size() + displacedRemovals_.size());
  for (const auto& top : deletedNodeCache_.Items()) tops.push_back(top);
  tops.insert(tops.end(), displacedRemovals_.begin(), displacedRemovals_.end());
  for (const auto& top : tops) {
    traversalNodeWithoutRepo(top, [&](const NodeRef& n) {
      if (n->IsVirtual()) return false;
      if (scheduled.insert(n->GetID()).second) {
        auto e = entryOf(ctx, *n);
        if (e) {
          deleteOp(*e);
        } else if (!e.error().Is(treecacheerr::ErrNodeNotExists) && !readErr) {
          readErr = e.error();
        }
      }
      const bool rekeyedAway = rekeyed_.contains(n->GetID()) && n->children.empty() &&
                               std::find(expand.begin(), expand.end(), n->GetID()) == expand.end();
      if (!rekeyedAway) expand.push_back(n->GetID());
      return false;
    });
  }
  if (readErr) return readErr;
  for (const auto& id : purgeStoredChildren_) expand.push_back(id);
  for (std::size_t i = 0; i < expand.size(); ++i) {
    auto rows = store_->ListEntryByParentID(ctx, expand[i], {});
    if (!rows) return rows.error();
    for (const auto& row : *rows) {
      if (!row) continue;
      const std::string& rowID = row->GetID();
      if (alive(rowID) || reparented.contains(rowID) || !scheduled.insert(rowID).second) continue;
      deleteOp(row);
      expand.push_back(rowID);
    }
  }

  for (const auto& row : reparentSaves) saveOp(row);
  for (const auto& node : dirtyList_) {
    if (!node->dirty) continue;
    auto saved = admitted(ctx, *node);
    if (!saved) return saved.error();
    if (*saved) saveOp(node->Val());
  }
  return {};
}

template <class E>
void IDBasedTreeCacheImpl<E>::forgetMarks() {
  deletedNodeCache_.Clear();
  displacedRemovals_.clear();
  deletedIDs_.clear();
  forgetDirty();
  rekeyed_.clear();
  purgeStoredChildren_.clear();
  removedAncestry_.clear();
}

template <class E>
clienterror::Error IDBasedTreeCacheImpl<E>::Store(const runtime::Context& ctx) {
  const log::Logger lg = logprovider::WithContext(ctx, logger_).WithContext(ctx);
  if (!store_) {
    lg.Debugf("ClearDeletedNodeCache");
    deletedNodeCache_.Clear();
    displacedRemovals_.clear();
    deletedIDs_.clear();
    lg.Debugf("ClearDirtyNodeCache");
    forgetDirty();
    rekeyed_.clear();
    purgeStoredChildren_.clear();
    return {};
  }
  std::vector<entry::TransactionFunc> ops;
  if (auto err = planStore(ctx, ops))
    return clienterror::Wrap(treecacheerr::ErrStoreTransactionFailed, err, "StoreTransactionErr");
  if (auto err = store_->Transaction(ctx, ops))
    return clienterror::Wrap(treecacheerr::ErrStoreTransactionFailed, err, "StoreTransactionErr");
  forgetMarks();
  return {};
}

template <class E>
clienterror::Result<bool> IDBasedTreeCacheImpl<E>::StoreEntryByPath(const runtime::Context& ctx,
                                                                    const std::string& path) {
  if (!store_ || IsRootPath(path)) return false;
  NodeRef node = findInMemory(path);
  if (!node || node->IsVirtual()) return false;
  SYLVANE_TRY(EntryPtr e, entryOf(ctx, *node));
  if (!e || isDirEntry(e)) return false;
  SYLVANE_TRY(const bool take, admitted(ctx, *node));
  if (!take) return false;
  auto absent = [](const clienterror::Error& err) { return err.Is(repo::ErrEntryNotFound); };
  const std::string parentID = node->GetParentID();
  // A row under a parent the store lacks would be found by no look-up.
  if (parentID != GetRootID()) {
    auto parent = store_->GetEntryByID(ctx, parentID);
    if (!parent) {
      if (absent(parent.error())) return false;
      return std::unexpected(parent.error());
    }
  }
  // Its row elsewhere: memory moved it, and the move is not settled.
  if (auto own = store_->GetEntryByID(ctx, e->GetID()); own) {
    if ((*own)->GetParentID() != parentID || (*own)->GetName() != e->GetName()) return false;
  } else if (!absent(own.error())) {
    return std::unexpected(own.error());
  }
  std::vector<entry::TransactionFunc> ops;
  Repo* s = store_.get();
  if (auto other = store_->GetEntryByPatentIDAndName(ctx, parentID, e->GetName()); other) {
    const EntryPtr row = *other;
    if (row && row->GetID() != e->GetID()) {
      // Only a file that memory replaced gives way; a live item keeps its row.
      if (isDirEntry(row) || !isDeleted(row->GetID())) return false;
      ops.push_back(
          [s, row](const runtime::Context& c, const std::string& tx) { return s->DeleteWithTransaction(c, tx, *row); });
    }
  } else if (!absent(other.error())) {
    return std::unexpected(other.error());
  }
  ops.push_back([s, e](const runtime::Context& c, const std::string& tx) { return s->SaveWithTransaction(c, tx, *e); });
  if (auto err = store_->Transaction(ctx, ops))
    return std::unexpected(clienterror::Wrap(treecacheerr::ErrStoreTransactionFailed, err, "StoreEntryErr"));
  return true;
}

template <class E>
clienterror::Error IDBasedTreeCacheImpl<E>::Clear(const runtime::Context& ctx) {
  root_->children.Clear();
  nodeCache_.Clear();
  nodeCache_.AddNode(root_);
  forgetMarks();
  if (store_)
    if (auto err = store_->Clear(ctx))
      return clienterror::Wrap(treecacheerr::ErrStoreClearFailed, err, "StoreClearErr");
  return {};
}

// ---- walks ------------------------------------------------------------------------------

template <class E>
clienterror::Error IDBasedTreeCacheImpl<E>::TraversalByID(const runtime::Context& ctx, const std::string& id,
                                                          const Visitor& visitor) {
  auto start = loadNodeByID(ctx, id);
  if (!start) return start.error();
  // Each node is visited when it is queued, which keeps the visiting order
  // of a breadth-first walk and lets a node read by the walk be handed over
  // straight from its folder's listing.
  if (!start->node->IsVirtual()) {
    auto e = entryOf(ctx, *start->node);
    if (!e) return clienterror::Wrap(treecacheerr::ErrTraversalByPath, e.error(), "ListChildrenErr", "ID", id);
    if (visitor(start->node->GetName(), *e)) return {};
  }
  std::deque<std::pair<NodeRef, std::string>> queue;
  queue.emplace_back(start->node, start->node->GetName());
  StoredRows rows;
  // Below a clean start every path stays clean (names are single safe
  // components), so joining needs no cleaning.
  const bool cleanPaths = TreeCachePathIsClean(start->node->GetName());
  // One buffer for every child's path: only the folders queued keep a copy.
  std::string childPath;
  auto join = [cleanPaths, &childPath](const std::string& dir, const std::string& name) {
    if (!cleanPaths) {
      childPath = JoinPath(dir, name);
      return;
    }
    childPath.assign(dir);
    if (dir.size() != 1) childPath.push_back('/');
    childPath.append(name);
  };
  while (!queue.empty()) {
    auto [node, path] = std::move(queue.front());
    queue.pop_front();
    rows.clear();
    // A file has no stored children: only folders are listed.
    if (!node->IsFile())
      if (auto err = mergeStoredChildren(ctx, node, {}, &rows))
        return clienterror::Wrap(treecacheerr::ErrTraversalByPath, err, "ListChildrenErr", "ID", node->GetID());
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return std::less<const Node*>()(a.first, b.first); });
    for (const auto& child : node->children.List()) {
      join(path, child->GetName());
      if (!child->IsVirtual()) {
        EntryPtr e = child->Val();
        if (!e) {
          auto it = std::lower_bound(rows.begin(), rows.end(), child.get(),
                                     [](const auto& r, const Node* n) { return std::less<const Node*>()(r.first, n); });
          if (it != rows.end() && it->first == child.get()) {
            e = it->second;
          } else {
            auto read = entryOf(ctx, *child);
            if (!read)
              return clienterror::Wrap(treecacheerr::ErrTraversalByPath, read.error(), "ListChildrenErr", "ID",
                                       child->GetID());
            e = *read;
          }
        }
        if (visitor(childPath, e)) continue;
      }
      // A file without children in memory has nothing below it to walk.
      if (child->IsFile() && child->children.empty()) continue;
      queue.emplace_back(child, childPath);
    }
  }
  return {};
}

template <class E>
clienterror::Error IDBasedTreeCacheImpl<E>::TraversalByPath(const runtime::Context& ctx, const std::string& path,
                                                            const Visitor& visitor) {
  auto start = loadEntryNodeByPath(ctx, path, nullptr);
  if (!start) return start.error();
  const std::string id = (*start)->GetID();
  if (id.empty()) runtime::RaisePanic(path);
  const bool fromRoot = (*start)->GetName() == GetRootPath();
  const std::string dir = DirPath(path);
  auto err = TraversalByID(
      ctx, id, [&](const std::string& p, const EntryPtr& e) { return visitor(fromRoot ? p : JoinPath(dir, p), e); });
  if (err) return clienterror::Wrap(treecacheerr::ErrTraversalByPath, err, "TraversalErr", "Path", path);
  return {};
}

}  // namespace sylvane::treecache::idbased
