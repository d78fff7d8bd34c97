#pragma once

// One node of the id-keyed tree and the id-to-node maps that index them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <new>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/runtime/panic.h"
#include "sylvane/domain/treecache/entry/virtual_entry.h"
#include "sylvane/domain/treecache/treecacheerr/errors.h"

namespace sylvane::treecache::idbased {

template <class E>
class BaseTreeNode;

// A counted reference to a node, the count inside the node: one pointer
// wide where a shared_ptr is two, and no control block beside each of a
// million nodes. The count is not atomic: nodes are touched only under the
// tree's lock (the tree is not safe for concurrent use).
template <class T>
class NodeHandle {
 public:
  NodeHandle() = default;
  NodeHandle(std::nullptr_t) {}  // NOLINT: implicit, as a null shared_ptr
  NodeHandle(const NodeHandle& o) : p_(o.p_) { Acquire(); }
  NodeHandle(NodeHandle&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  NodeHandle& operator=(const NodeHandle& o) {
    NodeHandle(o).swap(*this);
    return *this;
  }
  NodeHandle& operator=(NodeHandle&& o) noexcept {
    NodeHandle(std::move(o)).swap(*this);
    return *this;
  }
  ~NodeHandle() { Release(); }

  // One more reference to the node: one just made, or one that handles
  // elsewhere keep alive.
  static NodeHandle Of(T* p) {
    NodeHandle h;
    h.p_ = p;
    h.Acquire();
    return h;
  }

  T* get() const { return p_; }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() { NodeHandle().swap(*this); }
  void swap(NodeHandle& o) noexcept { std::swap(p_, o.p_); }
  friend bool operator==(const NodeHandle& a, const NodeHandle& b) { return a.p_ == b.p_; }
  friend bool operator==(const NodeHandle& a, std::nullptr_t) { return a.p_ == nullptr; }

 private:
  void Acquire() {
    if (p_) ++p_->refs_;
  }
  void Release() {
    if (p_ && --p_->refs_ == 0) delete p_;
    p_ = nullptr;
  }

  T* p_ = nullptr;
};

template <class E>
using NodePtr = NodeHandle<BaseTreeNode<E>>;

// A new node, as make_shared would make it.
template <class E, class... A>
NodePtr<E> MakeNode(A&&... args) {
  return NodePtr<E>::Of(new BaseTreeNode<E>(std::forward<A>(args)...));
}

struct ByName {
  template <class N>
  static std::string_view Of(const N& n) {
    return n.GetName();
  }
};
struct ByID {
  template <class N>
  static std::string_view Of(const N& n) {
    return n.GetID();
  }
};

// Nodes filed by one of their own strings (the name, or the id), searched
// with a string_view: an open-addressed table behind one pointer, each slot
// keeping the node's hash. A probe mostly reads one slot; the node itself
// is read only when the hashes agree. Empty, it holds no memory at all.
template <class E, class Key>
class NodeTable {
  struct Slot {
    NodePtr<E> node;  // empty slot when null
    std::size_t hash = 0;
  };
  // The slots follow their count of nodes; the slot count stays with the
  // owner, which a probe reads anyway.
  struct Block {
    std::size_t size;
    Slot* Slots() { return reinterpret_cast<Slot*>(this + 1); }
  };

 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = NodePtr<E>;
    using difference_type = std::ptrdiff_t;
    using pointer = const NodePtr<E>*;
    using reference = const NodePtr<E>&;

    iterator() = default;
    reference operator*() const { return p_->node; }
    pointer operator->() const { return &p_->node; }
    iterator& operator++() {
      ++p_;
      skip();
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return p_ == o.p_; }

   private:
    friend class NodeTable;
    iterator(Slot* p, Slot* end) : p_(p), end_(end) { skip(); }
    void skip() {
      while (p_ != end_ && !p_->node) ++p_;
    }
    Slot* p_ = nullptr;
    Slot* end_ = nullptr;
  };
  using const_iterator = iterator;

  NodeTable() = default;
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;
  NodeTable(NodeTable&& o) noexcept : b_(std::exchange(o.b_, nullptr)), cap_(std::exchange(o.cap_, 0)) {}
  NodeTable& operator=(NodeTable&& o) noexcept {
    if (this != &o) {
      Release();
      b_ = std::exchange(o.b_, nullptr);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  ~NodeTable() { Release(); }

  iterator begin() const { return b_ ? iterator(b_->Slots(), b_->Slots() + cap_) : iterator(); }
  iterator end() const { return b_ ? iterator(b_->Slots() + cap_, b_->Slots() + cap_) : iterator(); }
  std::size_t size() const { return b_ ? b_->size : 0; }
  bool empty() const { return size() == 0; }

  // A key's hash, for callers that probe and then file under one key.
  static std::size_t Hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

  iterator find(std::string_view key) const { return find(key, Hash(key)); }
  iterator find(std::string_view key, std::size_t h) const {
    if (!b_) return end();
    Slot* slots = b_->Slots();
    for (std::size_t i = Home(h, cap_);;) {
      Slot& s = slots[i];
      if (!s.node) return end();
      if (s.hash == h && Key::Of(*s.node) == key) return iterator(&s, slots + cap_);
      if (++i == cap_) i = 0;
    }
  }
  bool contains(std::string_view key) const { return find(key) != end(); }

  // Files `node` unless its key is taken; the iterator points at the holder.
  std::pair<iterator, bool> insert(const NodePtr<E>& node) {
    const std::string_view key = Key::Of(*node);
    const std::size_t h = Hash(key);
    if (!b_ || (b_->size + 1) * kDen > cap_ * kNum) Grow(size() + 1);
    Slot* slots = b_->Slots();
    for (std::size_t i = Home(h, cap_);;) {
      Slot& s = slots[i];
      if (!s.node) {
        s.node = node;
        s.hash = h;
        ++b_->size;
        return {iterator(&s, slots + cap_), true};
      }
      if (s.hash == h && Key::Of(*s.node) == key) return {iterator(&s, slots + cap_), false};
      if (++i == cap_) i = 0;
    }
  }

  // Files `node` under hash `h` of its key, which the caller has just found
  // absent: no key is compared on the way.
  void insertAbsent(const NodePtr<E>& node, std::size_t h) {
    if (!b_ || (b_->size + 1) * kDen > cap_ * kNum) Grow(size() + 1);
    Slot* slots = b_->Slots();
    std::size_t i = Home(h, cap_);
    while (slots[i].node)
      if (++i == cap_) i = 0;
    slots[i].node = node;
    slots[i].hash = h;
    ++b_->size;
  }

  // Other iterators may then point elsewhere: later slots shift back to
  // keep every probe run unbroken.
  void erase(iterator it) {
    Slot* slots = b_->Slots();
    const std::size_t cap = cap_;
    std::size_t hole = static_cast<std::size_t>(it.p_ - slots);
    slots[hole].node.reset();
    --b_->size;
    for (std::size_t j = hole;;) {
      if (++j == cap) j = 0;
      Slot& s = slots[j];
      if (!s.node) return;
      const std::size_t home = Home(s.hash, cap);
      // The slot may move back when its home lies cyclically outside (hole, j].
      const bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
      if (movable) {
        slots[hole].node = std::move(s.node);
        slots[hole].hash = s.hash;
        hole = j;
      }
    }
  }

  void reserve(std::size_t n) {
    if (n == 0) return;
    if (!b_ || n * kDen > cap_ * kNum) Grow(n);
  }
  void clear() { Release(); }

 private:
  // At most four in five slots taken.
  static constexpr std::size_t kNum = 4, kDen = 5;

  static std::size_t Home(std::size_t h, std::size_t cap) {
    return static_cast<std::size_t>((static_cast<unsigned __int128>(h) * cap) >> 64);
  }

  // Room for `need` nodes; a growing table doubles.
  void Grow(std::size_t need) {
    std::size_t cap = (need * kDen + kNum - 1) / kNum;
    if (b_) cap = std::max<std::size_t>(cap, std::size_t{cap_} * 2);
    cap = std::max<std::size_t>(cap, 4);
    if (cap > UINT32_MAX) runtime::RaisePanic("node table too large");
    void* raw = ::operator new(sizeof(Block) + cap * sizeof(Slot));
    Block* nb = ::new (raw) Block{0};
    Slot* ns = nb->Slots();
    for (std::size_t i = 0; i < cap; ++i) ::new (ns + i) Slot();
    if (b_) {
      Slot* os = b_->Slots();
      for (std::size_t k = 0; k < cap_; ++k) {
        if (!os[k].node) continue;
        std::size_t i = Home(os[k].hash, cap);
        while (ns[i].node)
          if (++i == cap) i = 0;
        ns[i].node = std::move(os[k].node);
        ns[i].hash = os[k].hash;
      }
      nb->size = b_->size;
      Release();
    }
    b_ = nb;
    cap_ = static_cast<std::uint32_t>(cap);
  }
  void Release() {
    if (!b_) return;
    Slot* slots = b_->Slots();
    for (std::size_t i = 0; i < cap_; ++i) slots[i].~Slot();
    b_->~Block();
    ::operator delete(static_cast<void*>(b_));
    b_ = nullptr;
    cap_ = 0;
  }

  Block* b_ = nullptr;
  std::uint32_t cap_ = 0;
};

// A node's children by name. A child is taken out before its name (or the
// object holding it) changes and filed again after. A node without children
// holds no set at all.
template <class E>
class ChildSet {
 public:
  using Map = NodeTable<E, ByName>;
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;

  iterator begin() const { return map_.begin(); }
  iterator end() const { return map_.end(); }
  iterator find(std::string_view name) const { return map_.find(name); }
  iterator find(std::string_view name, std::size_t hash) const { return map_.find(name, hash); }
  // Files a child whose name `find` has just missed under `hash`.
  void PutAbsent(const NodePtr<E>& child, std::size_t hash) { map_.insertAbsent(child, hash); }
  bool contains(std::string_view name) const { return map_.contains(name); }
  bool empty() const { return map_.empty(); }
  std::size_t size() const { return map_.size(); }
  // Files `child` under its current name, replacing what was there.
  void Put(const NodePtr<E>& child) {
    if (auto [it, added] = map_.insert(child); !added) {
      map_.erase(it);
      map_.insert(child);
    }
  }
  void erase(iterator it) {
    map_.erase(it);
    if (map_.empty()) map_.clear();
  }
  void Clear() { map_.clear(); }
  // Room for `more` children without growing the table on the way.
  void Reserve(std::size_t more) { map_.reserve(map_.size() + more); }
  // Copies of the children, for walks that may refile them meanwhile.
  std::vector<NodePtr<E>> List() const {
    std::vector<NodePtr<E>> out;
    out.reserve(size());
    for (const auto& child : map_) out.push_back(child);
    return out;
  }

 private:
  // Its tail is left to the node's flags.
  [[no_unique_address]] Map map_;
};

template <class E>
class BaseTreeNode {
 public:
  using EntryPtr = std::shared_ptr<E>;
  using ChildMap = ChildSet<E>;

  explicit BaseTreeNode(EntryPtr val) : hasVal_(true) {
    if (!val) runtime::RaisePanic("val is nil");
    ::new (&held_.val) EntryPtr(std::move(val));
  }
  // A placeholder; its parent id is its parent's.
  explicit BaseTreeNode(const entry::VirtualEntry& v) { ::new (&held_.compact) Compact{v.GetID(), v.GetName()}; }
  // A compact node (see IsCompact) for a stored row.
  BaseTreeNode(std::string id, std::string name, bool isFile) : stored(true), file(isFile) {
    ::new (&held_.compact) Compact{std::move(id), std::move(name)};
  }
  BaseTreeNode(const BaseTreeNode&) = delete;
  BaseTreeNode& operator=(const BaseTreeNode&) = delete;
  ~BaseTreeNode() { destroyHeld(); }

  // The node's entry; null for a placeholder or a compact node.
  const EntryPtr& Val() const {
    static const EntryPtr none;
    return hasVal_ ? held_.val : none;
  }
  // A placeholder: no entry, in memory or in the store.
  bool IsVirtual() const { return !hasVal_ && !stored; }
  // An entry whose fields live only in its stored row; memory keeps its
  // id, name and parent id (which may differ from the row's until saved).
  bool IsCompact() const { return !hasVal_ && stored; }
  const std::string& GetID() const { return hasVal_ ? held_.val->GetID() : held_.compact.id; }
  const std::string& GetName() const { return hasVal_ ? held_.val->GetName() : held_.compact.name; }
  // Without an entry (a placeholder or a compact node) the parent id is the
  // parent's id; a node cut off from its parent then has none in memory.
  const std::string& GetParentID() const {
    if (hasVal_) return held_.val->GetParentID();
    static const std::string none;
    return parent ? parent->GetID() : none;
  }
  void SetName(std::string name) {
    if (hasVal_) {
      held_.val->SetName(std::move(name));
    } else {
      held_.compact.name = std::move(name);
    }
  }
  void SetParentID(std::string id) {
    if (hasVal_) held_.val->SetParentID(std::move(id));
  }

  // Replaces the entry; the children follow the (maybe new) id.
  void SetEntry(EntryPtr e) {
    if (!e) runtime::RaisePanic("val is nil");
    if (hasVal_) {
      held_.val = std::move(e);
    } else {
      destroyHeld();
      ::new (&held_.val) EntryPtr(std::move(e));
      hasVal_ = true;
    }
    stored = false;
    for (const auto& child : children) child->SetParentID(held_.val->GetID());
  }
  // Drops the entry: the node keeps only `id` and `name` (its flags stay),
  // and the children follow the id.
  void ClearEntry(std::string id, std::string name) {
    destroyHeld();
    ::new (&held_.compact) Compact{std::move(id), std::move(name)};
    hasVal_ = false;
    for (const auto& child : children) child->SetParentID(held_.compact.id);
  }

  // Files `child` under its name. A real node of that name refuses it; a
  // placeholder hands its children over first. Children taken over from a
  // placeholder are appended to `adopted` when given.
  clienterror::Error AddChild(const NodePtr<E>& child, std::vector<NodePtr<E>>* adopted = nullptr) {
    if (!child) runtime::RaisePanic("node");
    auto it = children.find(child->GetName());
    if (it != children.end()) {
      if (!(*it)->IsVirtual()) return treecacheerr::ErrNodeAlreadyExists;
      NodePtr<E> placeholder = *it;
      while (!placeholder->children.empty()) {
        NodePtr<E> grandChild = *placeholder->children.begin();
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
      if (hasVal_) return !held_.val->IsDir();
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
      if (auto it = parent->children.find(GetName()); it != parent->children.end() && it->get() == this) {
        self = *it;
        parent->children.erase(it);
      }
    SetEntry(std::move(e));
    if (self) parent->children.Put(self);
  }

  // Takes out whatever is filed under the child's name.
  std::optional<NodePtr<E>> RemoveChild(const BaseTreeNode& child) {
    auto it = children.find(child.GetName());
    if (it == children.end()) return std::nullopt;
    NodePtr<E> out = *it;
    children.erase(it);
    return out;
  }

  BaseTreeNode* parent = nullptr;  // not owning; null for the root and detached nodes
  // The count and the flags fill the room the children leave at their end:
  // a node is allocated a million times.
  [[no_unique_address]] ChildMap children;

 private:
  friend class NodeHandle<BaseTreeNode>;
  std::uint32_t refs_ : 27 = 0;  // NodeHandles to this node

 public:
  bool stored : 1 = false;       // see IsCompact
  bool file : 1 = false;         // a compact node whose row is not a directory
  bool dirty : 1 = false;        // to be saved by the next write-back
  bool inDirtyList : 1 = false;  // listed for the next write-back (the flag may have gone since)

 private:
  // The id and name of a node without entry (placeholder or compact).
  struct Compact {
    std::string id;
    std::string name;
  };
  void destroyHeld() {
    if (hasVal_) {
      held_.val.~EntryPtr();
    } else {
      held_.compact.~Compact();
    }
  }

  bool hasVal_ : 1 = false;  // which of held_ is alive
  // The entry, or the id and name of a node without one: never both, so
  // they share their room.
  union Held {
    Held() {}
    ~Held() {}
    EntryPtr val;
    Compact compact;
  } held_;
};

// Nodes by id. A node is taken out before its id (or the object holding it)
// changes and put in again after.
template <class E>
class BaseTreeNodeCache {
 public:
  using Map = NodeTable<E, ByID>;
  using Visitor = std::function<clienterror::Error(const runtime::Context&, const std::string&, const NodePtr<E>&)>;

  void AddNode(const NodePtr<E>& node) {
    if (auto [it, added] = cache_.insert(node); !added) {
      cache_.erase(it);
      cache_.insert(node);
    }
  }
  // Removes the node's id only while it maps to this very node.
  void DeleteNode(const BaseTreeNode<E>& node) {
    auto it = cache_.find(std::string_view(node.GetID()));
    if (it != cache_.end() && it->get() == &node) cache_.erase(it);
  }
  void DeleteID(std::string_view id) {
    if (auto it = cache_.find(id); it != cache_.end()) cache_.erase(it);
  }
  NodePtr<E> GetNode(std::string_view id) const {
    auto it = cache_.find(id);
    return it == cache_.end() ? nullptr : *it;
  }
  // The node itself, without touching its reference count.
  BaseTreeNode<E>* Find(std::string_view id) const { return Find(id, Map::Hash(id)); }
  BaseTreeNode<E>* Find(std::string_view id, std::size_t hash) const {
    auto it = cache_.find(id, hash);
    return it == cache_.end() ? nullptr : it->get();
  }
  // Adds a node whose id `Find` has just missed under `hash`.
  void AddAbsent(const NodePtr<E>& node, std::size_t hash) { cache_.insertAbsent(node, hash); }
  void Reserve(std::size_t n) { cache_.reserve(n); }
  bool Has(std::string_view id) const { return cache_.find(id) != cache_.end(); }
  void Clear() { cache_.clear(); }
  std::size_t Size() const { return cache_.size(); }
  clienterror::Error ForEach(const runtime::Context& ctx, const Visitor& visit) const {
    for (const auto& node : cache_)
      if (auto err = visit(ctx, node->GetID(), node)) return err;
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
