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

template <class E>
class BaseTreeNode {
 public:
  using EntryPtr = std::shared_ptr<E>;
  using ChildMap = std::unordered_map<std::string, NodePtr<E>, NameHash, std::equal_to<>>;

  explicit BaseTreeNode(EntryPtr val) : val(std::move(val)) {
    if (!this->val) runtime::RaisePanic("val is nil");
  }
  explicit BaseTreeNode(entry::VirtualEntry v, bool inStore = false)
      : virtualEntry(std::make_unique<entry::VirtualEntry>(std::move(v))), stored(inStore) {}

  // A placeholder: no entry, in memory or in the store.
  bool IsVirtual() const { return val == nullptr && !stored; }
  // An entry whose fields live only in its stored row; memory keeps its
  // id, name and parent id (which may differ from the row's until saved).
  bool IsCompact() const { return val == nullptr && stored; }
  const std::string& GetID() const { return val ? val->GetID() : virtualEntry->GetID(); }
  const std::string& GetName() const { return val ? val->GetName() : virtualEntry->GetName(); }
  const std::string& GetParentID() const { return val ? val->GetParentID() : virtualEntry->GetParentID(); }
  void SetName(std::string name) {
    if (val) {
      val->SetName(std::move(name));
    } else {
      virtualEntry->SetName(std::move(name));
    }
  }
  void SetParentID(std::string id) {
    if (val) {
      val->SetParentID(std::move(id));
    } else {
      virtualEntry->SetParentID(std::move(id));
    }
  }

  // Replaces the entry; the children follow the (maybe new) id.
  void SetEntry(EntryPtr e) {
    if (!e) runtime::RaisePanic("val is nil");
    val = std::move(e);
    virtualEntry.reset();
    stored = false;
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
          placeholder->children.emplace(grandChild->GetName(), grandChild);
          return err;
        }
        if (adopted) adopted->push_back(grandChild);
      }
    }
    child->parent = this;
    children.insert_or_assign(child->GetName(), child);
    child->SetParentID(GetID());
    return {};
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
  std::unique_ptr<entry::VirtualEntry> virtualEntry;
  bool stored = false;       // see IsCompact
  bool dirty = false;        // to be saved by the next write-back
  bool inDirtyList = false;  // listed for the next write-back (the flag may have gone since)
};

// Nodes by id.
template <class E>
class BaseTreeNodeCache {
 public:
  using Map = std::unordered_map<std::string, NodePtr<E>, NameHash, std::equal_to<>>;
  using Visitor = std::function<clienterror::Error(const runtime::Context&, const std::string&, const NodePtr<E>&)>;

  void AddNode(const NodePtr<E>& node) { cache_.insert_or_assign(node->GetID(), node); }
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
  void Clear() { Map().swap(cache_); }
  std::size_t Size() const { return cache_.size(); }
  clienterror::Error ForEach(const runtime::Context& ctx, const Visitor& visit) const {
    for (const auto& [id, node] : cache_)
      if (auto err = visit(ctx, id, node)) return err;
    return {};
  }
  const Map& Items() const { return cache_; }

 private:
  Map cache_;
};

template <class E>
BaseTreeNodeCache<E> NewBaseTreeNodeCache() {
  return {};
}

}  // namespace sylvane::treecache::idbased
