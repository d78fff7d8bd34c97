#pragma once

// One node of the id-keyed tree and the id-to-node maps that index them.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/runtime/panic.h"
#include "sylvane/infra/treecache/entry/virtual_entry.h"
#include "sylvane/infra/treecache/treecacheerr/errors.h"

namespace sylvane::treecache::idbased {

// Lets the maps be searched with a string_view without building a string.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

template <class E>
class BaseTreeNode;

template <class E>
using NodePtr = std::shared_ptr<BaseTreeNode<E>>;

// A node's children by name. Each key is a view of the child's own name:
// a child is taken out before its name (or the object holding it) changes
// and filed again after. A node without children holds no map at all.
template <class E>
class ChildSet {
 public:
  using Map = std::unordered_map<std::string_view, NodePtr<E>, NameHash, std::equal_to<>>;
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;

  iterator begin() { return map().begin(); }
  iterator end() { return map().end(); }
  const_iterator begin() const { return cmap().begin(); }
  const_iterator end() const { return cmap().end(); }
  iterator find(std::string_view name) { return map().find(name); }
  const_iterator find(std::string_view name) const { return cmap().find(name); }
  bool contains(std::string_view name) const { return map_ && map_->contains(name); }
  bool empty() const { return !map_ || map_->empty(); }
  std::size_t size() const { return map_ ? map_->size() : 0; }
  // Files `child` under its current name, replacing what was there.
  void Put(const NodePtr<E>& child) {
    if (!map_) map_ = std::make_unique<Map>();
    const std::string_view name = child->GetName();
    if (auto [it, added] = map_->emplace(name, child); !added) {
      // The old key views the old node's name: replace key and node.
      map_->erase(it);
      map_->emplace(name, child);
    }
  }
  void erase(iterator it) {
    map_->erase(it);
    if (map_->empty()) map_.reset();
  }
  void Clear() { map_.reset(); }
  // Room for `more` children without growing the map on the way.
  void Reserve(std::size_t more) {
    if (more == 0) return;
    if (!map_) map_ = std::make_unique<Map>();
    map_->reserve(map_->size() + more);
  }
  // Copies of the children, for walks that may refile them meanwhile.
  std::vector<NodePtr<E>> List() const {
    std::vector<NodePtr<E>> out;
    out.reserve(size());
    for (const auto& [name, child] : cmap()) out.push_back(child);
    return out;
  }

 private:
  static Map& Empty() {
    static Map none;  // never changed: every change goes to an own map
    return none;
  }
  Map& map() { return map_ ? *map_ : Empty(); }
  const Map& cmap() const { return map_ ? *map_ : Empty(); }

  std::unique_ptr<Map> map_;
};

template <class E>
class BaseTreeNode {
 public:
  using EntryPtr = std::shared_ptr<E>;
  using ChildMap = ChildSet<E>;

  explicit BaseTreeNode(EntryPtr val) : val(std::move(val)) {
    if (!this->val) runtime::RaisePanic("val is nil");
  }
  // A placeholder; its parent id is its parent's.
  explicit BaseTreeNode(const entry::VirtualEntry& v) : compactID(v.GetID()), compactName(v.GetName()) {}
  // A compact node (see IsCompact) for a stored row.
  BaseTreeNode(std::string id, std::string name, bool isFile)
      : stored(true), file(isFile), compactID(std::move(id)), compactName(std::move(name)) {}

  // A placeholder: no entry, in memory or in the store.
  bool IsVirtual() const { return val == nullptr && !stored; }
  // An entry whose fields live only in its stored row; memory keeps its
  // id, name and parent id (which may differ from the row's until saved).
  bool IsCompact() const { return val == nullptr && stored; }
  const std::string& GetID() const { return val ? val->GetID() : compactID; }
  const std::string& GetName() const { return val ? val->GetName() : compactName; }
  // Without an entry (a placeholder or a compact node) the parent id is the
  // parent's id; a node cut off from its parent then has none in memory.
  const std::string& GetParentID() const {
    if (val) return val->GetParentID();
    static const std::string none;
    return parent ? parent->GetID() : none;
  }
  void SetName(std::string name) {
    if (val) {
      val->SetName(std::move(name));
    } else {
      compactName = std::move(name);
    }
  }
  void SetParentID(std::string id) {
    if (val) val->SetParentID(std::move(id));
  }

  // Replaces the entry; the children follow the (maybe new) id.
  void SetEntry(EntryPtr e) {
    if (!e) runtime::RaisePanic("val is nil");
    val = std::move(e);
    stored = false;
    std::string().swap(compactID);
    std::string().swap(compactName);
    for (auto& [name, child] : children) child->SetParentID(val->GetID());
  }

  // Files `child` under its name. A real node of that name refuses it; a
  // placeholder hands its children over first. Children taken over from a
  // placeholder are appended to `adopted` when given.
  clienterror::Error AddChild(const NodePtr<E>& child, std::vector<NodePtr<E>>* adopted = nullptr) {
    if (!child) runtime::RaisePanic("node");
    auto it = children.find(child->GetName());
    if (it != children.end()) {
      if (!it->second->IsVirtual()) return treecacheerr::ErrNodeAlreadyExists;
      NodePtr<E> placeholder = it->second;
      while (!placeholder->children.empty()) {
        NodePtr<E> grandChild = placeholder->children.begin()->second;
        placeholder->children.erase(placeholder->children.begin());
        if (auto err = child->AddChild(grandChild, adopted)) {
          placeholder->children.Put(grandChild);
          return err;
        }
        if (adopted) adopted->push_back(grandChild);
      }
    }
    child->parent = this;
    children.Put(child);
    child->SetParentID(GetID());
    return {};
  }

  // Whether the entry is known not to be a directory (entry kinds that
  // cannot tell are always taken as folders).
  bool IsFile() const {
    if constexpr (requires(const E& e) { e.IsDir(); }) {
      if (val) return !val->IsDir();
      return stored && file;
    } else {
      return false;
    }
  }

  // Gives a compact node the entry read from its row; the node stays filed
  // under its name, now held by the entry.
  void Materialize(EntryPtr e) {
    NodePtr<E> self;
    if (parent)
      if (auto it = parent->children.find(GetName()); it != parent->children.end() && it->second.get() == this) {
        self = it->second;
        parent->children.erase(it);
      }
    SetEntry(std::move(e));
    if (self) parent->children.Put(self);
  }

  // Takes out whatever is filed under the child's name.
  std::optional<NodePtr<E>> RemoveChild(const BaseTreeNode& child) {
    auto it = children.find(child.GetName());
    if (it == children.end()) return std::nullopt;
    NodePtr<E> out = std::move(it->second);
    children.erase(it);
    return out;
  }

  BaseTreeNode* parent = nullptr;  // not owning; null for the root and detached nodes
  ChildMap children;
  EntryPtr val;
  bool stored = false;  // see IsCompact
  bool file = false;    // a compact node whose row is not a directory
  // The id and name of a node without entry (placeholder or compact);
  // empty otherwise.
  std::string compactID;
  std::string compactName;
  bool dirty = false;        // to be saved by the next write-back
  bool inDirtyList = false;  // listed for the next write-back (the flag may have gone since)
};

// Nodes by id.
// Nodes by id. Each key is a view of the node's own id: a node is taken out
// before its id (or the object holding it) changes and put in again after.
template <class E>
class BaseTreeNodeCache {
 public:
  using Map = std::unordered_map<std::string_view, NodePtr<E>, NameHash, std::equal_to<>>;
  using Visitor = std::function<clienterror::Error(const runtime::Context&, const std::string&, const NodePtr<E>&)>;

  void AddNode(const NodePtr<E>& node) {
    const std::string_view id = node->GetID();
    if (auto [it, added] = cache_.emplace(id, node); !added) {
      // The old key views the old node's id: replace key and node.
      cache_.erase(it);
      cache_.emplace(id, node);
    }
  }
  // Removes the node's id only while it maps to this very node.
  void DeleteNode(const BaseTreeNode<E>& node) {
    auto it = cache_.find(node.GetID());
    if (it != cache_.end() && it->second.get() == &node) cache_.erase(it);
  }
  void DeleteID(std::string_view id) {
    if (auto it = cache_.find(id); it != cache_.end()) cache_.erase(it);
  }
  NodePtr<E> GetNode(std::string_view id) const {
    auto it = cache_.find(id);
    return it == cache_.end() ? nullptr : it->second;
  }
  bool Has(std::string_view id) const { return cache_.find(id) != cache_.end(); }
  BaseTreeNodeCache() { cache_.max_load_factor(kLoad); }
  void Clear() {
    Map().swap(cache_);
    cache_.max_load_factor(kLoad);
  }
  std::size_t Size() const { return cache_.size(); }
  clienterror::Error ForEach(const runtime::Context& ctx, const Visitor& visit) const {
    for (const auto& [id, node] : cache_)
      if (auto err = visit(ctx, std::string(id), node)) return err;
    return {};
  }
  const Map& Items() const { return cache_; }

 private:
  // Two nodes a bucket: half the bucket array of the default, for one more
  // comparison now and then.
  static constexpr float kLoad = 2.0f;
  Map cache_;
};

template <class E>
BaseTreeNodeCache<E> NewBaseTreeNodeCache() {
  return {};
}

}  // namespace sylvane::treecache::idbased
