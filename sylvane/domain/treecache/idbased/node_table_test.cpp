// The open-addressed node tables: look-ups after growth, removals that
// shift later slots back (also across the end of the slots), replacement.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "sylvane/domain/entity/snapshot_entry.h"
#include "sylvane/domain/treecache/idbased/node.h"

namespace sylvane::treecache::idbased {
namespace {

using Entry = entity::LocalSnapshotEntry;
using Node = BaseTreeNode<Entry>;
using Ptr = NodePtr<Entry>;

// A tree holds a node, and a slot per node in two tables, for every entry:
// a handle stays one pointer wide and the node within 88 bytes.
static_assert(sizeof(Ptr) == sizeof(void*));
static_assert(sizeof(Node) <= 88);

Ptr Compact(const std::string& id, const std::string& name) { return MakeNode<Entry>(id, name, true); }

// Every id the model holds is found as its very node, and nothing else is.
void ExpectSame(const BaseTreeNodeCache<Entry>& cache, const std::map<std::string, Ptr>& model, int range) {
  ASSERT_EQ(cache.Size(), model.size());
  for (int i = 0; i < range; ++i) {
    const std::string id = "id" + std::to_string(i);
    auto it = model.find(id);
    EXPECT_EQ(cache.GetNode(id), it == model.end() ? nullptr : it->second) << id;
  }
  std::size_t seen = 0;
  for (const auto& n : cache.Items()) {
    ++seen;
    ASSERT_TRUE(model.contains(n->GetID())) << n->GetID();
  }
  EXPECT_EQ(seen, model.size());
}

TEST(NodeTableTest, RandomAddsAndRemovalsMatchAModel) {
  BaseTreeNodeCache<Entry> cache;
  std::map<std::string, Ptr> model;
  std::mt19937 rng(5);
  constexpr int kRange = 3000;
  for (int step = 0; step < 40000; ++step) {
    const std::string id = "id" + std::to_string(rng() % kRange);
    if (rng() % 3 == 0) {
      cache.DeleteID(id);
      model.erase(id);
    } else {
      auto n = Compact(id, "n" + id);
      cache.AddNode(n);  // a second node of an id replaces the first
      model[id] = n;
    }
    if (step % 5000 == 0) ExpectSame(cache, model, kRange);
  }
  ExpectSame(cache, model, kRange);
  // Emptied one by one, then used again.
  for (const auto& [id, n] : model) cache.DeleteNode(*n);
  model.clear();
  ExpectSame(cache, model, kRange);
  cache.AddNode(Compact("id7", "x"));
  model["id7"] = cache.GetNode("id7");
  ExpectSame(cache, model, kRange);
}

TEST(NodeTableTest, RemovalKeepsEveryOtherNodeOfAFullSmallTable) {
  // A small table filled to its limit holds long probe runs that wrap past
  // its last slot; removing any one node must leave all others reachable.
  for (int victim = 0; victim < 8; ++victim) {
    ChildSet<Entry> set;
    set.Reserve(8);
    std::vector<Ptr> kids;
    for (int i = 0; i < 8; ++i) {
      kids.push_back(Compact(std::to_string(i), "child-" + std::to_string(i)));
      set.Put(kids.back());
    }
    auto it = set.find(kids[victim]->GetName());
    ASSERT_NE(it, set.end());
    set.erase(it);
    EXPECT_EQ(set.size(), 7u);
    for (int i = 0; i < 8; ++i) {
      auto f = set.find(kids[i]->GetName());
      if (i == victim) {
        EXPECT_EQ(f, set.end());
      } else {
        ASSERT_NE(f, set.end()) << "lost child " << i << " after removing " << victim;
        EXPECT_EQ(*f, kids[i]);
      }
    }
  }
}

TEST(NodeTableTest, DeleteNodeLeavesAnotherNodeOfTheSameId) {
  BaseTreeNodeCache<Entry> cache;
  auto first = Compact("a", "one");
  auto second = Compact("a", "two");
  cache.AddNode(first);
  cache.AddNode(second);
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(cache.GetNode("a"), second);
  cache.DeleteNode(*first);  // no longer filed: nothing goes
  EXPECT_EQ(cache.GetNode("a"), second);
  cache.DeleteNode(*second);
  EXPECT_EQ(cache.GetNode("a"), nullptr);
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(NodeTableTest, ChildSetPutReplacesAndTheLastRemovalFreesTheTable) {
  ChildSet<Entry> set;
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.begin(), set.end());
  auto a = Compact("1", "same");
  auto b = Compact("2", "same");
  set.Put(a);
  set.Put(b);
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(*set.find("same"), b);
  EXPECT_TRUE(set.contains("same"));
  EXPECT_FALSE(set.contains("other"));
  set.erase(set.find("same"));
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.begin(), set.end());
  // Many children: growth keeps every one reachable, each listed once.
  std::vector<Ptr> kids;
  for (int i = 0; i < 1000; ++i) {
    kids.push_back(Compact(std::to_string(i), "name-" + std::to_string(i)));
    set.Put(kids.back());
  }
  EXPECT_EQ(set.size(), 1000u);
  EXPECT_EQ(set.List().size(), 1000u);
  for (const auto& k : kids) EXPECT_EQ(*set.find(k->GetName()), k);
}

}  // namespace
}  // namespace sylvane::treecache::idbased
