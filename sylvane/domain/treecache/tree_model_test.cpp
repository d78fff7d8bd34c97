// Random sequences of changes against a plain path-to-id model: after every
// step the tree must agree with the model, and after every write-back a tree
// reloaded from the store must agree too.

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "sylvane/common/sqlite/database_file.h"
#include "sylvane/composition/repo_factory.h"
#include "sylvane/domain/entity/snapshot_entry.h"
#include "sylvane/domain/treecache/base_tree.h"
#include "sylvane/domain/treecache/fake_repo_test_util.h"

namespace sylvane::treecache::model_test {
namespace {

using entity::LocalSnapshotEntry;
using Entry = std::shared_ptr<LocalSnapshotEntry>;
using Repo = repo::SnapshotRepo<LocalSnapshotEntry>;
using runtime::BaseName;
using runtime::DirPath;

const runtime::Context ctx;
const std::string kRoot = "/m";
const std::vector<std::string> kNames = {"a", "b", "c", "d"};

Entry Make(std::string id, std::string name) {
  auto e = std::make_shared<LocalSnapshotEntry>();
  e->ID = std::move(id);
  e->Name = std::move(name);
  e->Type = entity::EntryType::Dir;
  e->State = entity::EntryState::Synced;
  return e;
}

std::shared_ptr<TreeCache<LocalSnapshotEntry>> NewTree(const std::shared_ptr<Repo>& repo) {
  auto t = NewBaseTree<LocalSnapshotEntry>(Make("root", kRoot), repo, [](const Entry& e) { return e->Clone(); }, {});
  t->SetShouldStore([](const Entry& e) { return e->State == entity::EntryState::Synced; });
  return t;
}

class Model {
 public:
  std::map<std::string, std::string> byPath;  // path below the root -> id

  bool Has(const std::string& p) const { return p == kRoot || byPath.contains(p); }
  std::string IdOf(const std::string& p) const { return p == kRoot ? "root" : byPath.at(p); }
  std::vector<std::string> Subtree(const std::string& p) const {
    std::vector<std::string> out;
    for (auto it = byPath.lower_bound(p); it != byPath.end(); ++it) {
      if (it->first != p && it->first.rfind(p + "/", 0) != 0) break;
      out.push_back(it->first);
    }
    return out;
  }
  std::vector<std::string> Children(const std::string& dir) const {
    std::vector<std::string> out;
    for (const auto& [p, id] : byPath)
      if (DirPath(p) == dir) out.push_back(BaseName(p));
    return out;
  }
  // Moves the subtree at `from` to `to`.
  void Relocate(const std::string& from, const std::string& to) {
    std::map<std::string, std::string> moved;
    for (const auto& p : Subtree(from)) {
      moved[to + p.substr(from.size())] = byPath.at(p);
      byPath.erase(p);
    }
    byPath.insert(moved.begin(), moved.end());
  }
};

struct Runner {
  std::mt19937 rng;
  std::shared_ptr<Repo> repo;
  std::shared_ptr<TreeCache<LocalSnapshotEntry>> tree;
  Model model;
  int nextID = 0;
  bool cold = false;  // the tree was just rebuilt from the store and holds only its root
  // A new store over the same data, as after a restart.
  std::function<std::shared_ptr<Repo>()> reopen;
  // Ids removed since the last write-back; they may come back.
  std::vector<std::string> removed;
  // The last removed subtree since the last write-back, top first, as
  // (path it had, id).
  std::vector<std::pair<std::string, std::string>> lastRemoval;

  // The engine looks a target up before it changes a snapshot; on a cold
  // tree that brings a stored entry of the same name into memory. Half of
  // the time the change comes without that look, so the tree alone must
  // notice the stored entries it has not loaded.
  void LookFirst(const std::string& path) {
    if (rng() % 2 == 0) (void)tree->LoadEntryByPath(ctx, path, nullptr);
  }
  // A fresh id, or now and then one removed since the last write-back.
  std::string NextID() {
    if (!removed.empty() && rng() % 3 == 0) {
      const std::size_t i = rng() % removed.size();
      std::string id = removed[i];
      removed.erase(removed.begin() + static_cast<std::ptrdiff_t>(i));
      std::erase_if(lastRemoval, [&](const auto& r) { return r.second == id; });
      return id;
    }
    return "id" + std::to_string(++nextID);
  }

  std::string Pick(bool withRoot) {
    std::vector<std::string> all;
    if (withRoot || model.byPath.empty()) all.push_back(kRoot);
    for (const auto& [p, id] : model.byPath) all.push_back(p);
    return all[rng() % all.size()];
  }
  std::string Name() { return kNames[rng() % kNames.size()]; }

  void Check(const std::shared_ptr<TreeCache<LocalSnapshotEntry>>& t, const std::string& when) {
    SCOPED_TRACE(when);
    for (const auto& [p, id] : model.byPath) {
      auto e = t->LoadEntryByPath(ctx, p, nullptr);
      ASSERT_TRUE(e) << p << " " << e.error().ErrorChain();
      EXPECT_EQ((*e)->ID, id) << p;
      EXPECT_EQ((*e)->ParentID, model.IdOf(DirPath(p))) << p;
      EXPECT_EQ((*e)->Name, BaseName(p));
      auto back = t->GetPathByID(ctx, id);
      ASSERT_TRUE(back) << id;
      EXPECT_EQ(*back, p);
    }
    std::map<std::string, std::string> walked;
    ASSERT_FALSE(t->Traversal(ctx, kRoot, [&](const std::string& p, const Entry& e) {
      if (p != kRoot) walked[p] = e->ID;
      return false;
    }));
    EXPECT_EQ(walked, model.byPath);
    for (const auto& dir : {kRoot, Pick(true)}) {
      auto kids = t->GetChildrenByParentPath(ctx, dir, {});
      ASSERT_TRUE(kids) << dir;
      std::vector<std::string> names;
      for (const auto& k : *kids) names.push_back(k->Name);
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, model.Children(dir)) << dir;
    }
  }

  // After a write-back the store holds exactly the model's entries: no row
  // of a removed or re-keyed entry stays behind.
  void CheckStore() {
    std::map<std::string, std::string> live;  // id -> path
    for (const auto& [p, id] : model.byPath) live[id] = p;
    for (int i = 1; i <= nextID; ++i) {
      const std::string id = "id" + std::to_string(i);
      auto row = repo->GetEntryByID(ctx, id);
      auto it = live.find(id);
      if (it == live.end()) {
        EXPECT_FALSE(row) << "stale row " << id;
        continue;
      }
      ASSERT_TRUE(row) << "missing row " << id;
      EXPECT_EQ((*row)->Name, BaseName(it->second)) << id;
      EXPECT_EQ((*row)->ParentID, model.IdOf(DirPath(it->second))) << id;
    }
  }

  // Adds `id` as `name` under `parent`, as the model expects.
  void AddWithID(const std::string& parent, const std::string& name, const std::string& id) {
    const std::string path = parent + "/" + name;
    LookFirst(path);
    auto err = tree->AddEntryByParentPath(ctx, parent, Make(id, name));
    if (model.Has(path)) {
      EXPECT_TRUE(err.Is(treecacheerr::ErrNodeAlreadyExists)) << err.Text();
      return;
    }
    EXPECT_FALSE(err) << err.ErrorChain();
    model.byPath[path] = id;
    std::erase(removed, id);
  }

  std::string Step() {
    cold = false;
    const int op = static_cast<int>(rng() % 100);
    const bool big = model.byPath.size() > 40;
    if (op < 10 && lastRemoval.size() >= 2) {
      // A removed folder, or one from inside it, comes back by its id, then
      // one from deeper inside: neither may bring back what it held.
      const std::size_t first = rng() % (lastRemoval.size() - 1);
      std::vector<std::size_t> deeper;
      for (std::size_t k = first + 1; k < lastRemoval.size(); ++k)
        if (lastRemoval[k].first.rfind(lastRemoval[first].first + "/", 0) == 0) deeper.push_back(k);
      if (deeper.empty()) deeper.push_back(first + 1);
      const auto a = lastRemoval[first];
      const auto b = lastRemoval[deeper[rng() % deeper.size()]];
      std::erase(lastRemoval, a);
      std::erase(lastRemoval, b);
      const std::string parentA = Pick(true);
      AddWithID(parentA, Name(), a.second);
      AddWithID(rng() % 2 == 0 ? Pick(true) : parentA, Name(), b.second);
      return "re-add " + a.second + " (was " + a.first + "), then " + b.second + " (was " + b.first + ")";
    }
    if (op < (big ? 15 : 35)) {  // add
      const std::string parent = Pick(true);
      const std::string name = Name();
      const std::string id = NextID();
      const std::string path = parent + "/" + name;
      LookFirst(path);
      auto err = tree->AddEntryByParentPath(ctx, parent, Make(id, name));
      if (model.Has(path)) {
        EXPECT_TRUE(err.Is(treecacheerr::ErrNodeAlreadyExists)) << err.Text();
      } else {
        EXPECT_FALSE(err) << err.ErrorChain();
        model.byPath[path] = id;
      }
      return "add " + path + " " + id;
    }
    if (model.byPath.empty()) return "none";
    const std::string path = Pick(false);
    if (op < (big ? 40 : 50)) {  // delete
      auto r = tree->DeleteEntryByPath(ctx, path);
      EXPECT_TRUE(r) << path;
      lastRemoval.clear();
      for (const auto& p : model.Subtree(path)) {
        removed.push_back(model.byPath.at(p));
        lastRemoval.emplace_back(p, model.byPath.at(p));
        model.byPath.erase(p);
      }
      return "delete " + path;
    }
    if (op < 62) {  // rename
      const std::string name = Name();
      const std::string to = DirPath(path) + "/" + name;
      LookFirst(to);
      auto err = tree->RenameEntryByPath(ctx, path, name);
      if (to != path && model.Has(to)) {
        EXPECT_TRUE(err.Is(treecacheerr::ErrNodeAlreadyExists)) << err.Text();
      } else {
        EXPECT_FALSE(err) << err.ErrorChain();
        model.Relocate(path, to);
      }
      return "rename " + path + " " + name;
    }
    if (op < 76) {  // move
      const std::string parent = Pick(true);
      const std::string to = parent + "/" + BaseName(path);
      LookFirst(to);
      auto err = tree->MoveEntryByPath(ctx, path, parent);
      if (parent == path || parent.rfind(path + "/", 0) == 0) {
        EXPECT_TRUE(err.Is(treecacheerr::ErrMoveIntoOwnSubtree)) << err.Text();
      } else if (to != path && model.Has(to)) {
        EXPECT_TRUE(err.Is(treecacheerr::ErrNodeAlreadyExists)) << err.Text();
      } else {
        EXPECT_FALSE(err) << err.ErrorChain();
        model.Relocate(path, to);
      }
      return "move " + path + " " + parent;
    }
    if (op < 90) {  // update, sometimes with a new id or a new name
      const bool rekey = rng() % 2 == 0;
      const std::string name = rng() % 3 == 0 ? Name() : BaseName(path);
      const std::string id = rekey ? NextID() : model.IdOf(path);
      const std::string to = DirPath(path) + "/" + name;
      LookFirst(to);
      auto err = tree->UpdateEntryByPath(ctx, path, Make(id, name), {});
      if (to != path && model.Has(to)) {
        EXPECT_TRUE(err.Is(treecacheerr::ErrNodeAlreadyExists)) << err.Text();
      } else {
        EXPECT_FALSE(err) << err.ErrorChain();
        model.byPath[path] = id;
        model.Relocate(path, to);
      }
      return "update " + path + " -> " + id + " " + name;
    }
    // Write back, and now and then carry on with a cold tree, so that the
    // next change meets stored rows that were never loaded.
    EXPECT_FALSE(tree->Store(ctx));
    removed.clear();
    lastRemoval.clear();
    CheckStore();
    Check(NewTree(repo), "reloaded");
    if (op < 93) {
      tree = NewTree(repo);
      cold = true;
      return "store, continue cold";
    }
    if (op < 97) {
      // A restart: a new store over the same data and a cold tree over it.
      tree.reset();
      repo = reopen();
      tree = NewTree(repo);
      cold = true;
      return "store, reopen the store, continue cold";
    }
    return "store";
  }
};

// Seeds every run goes through. TREE_MODEL_SEED=<n> runs only seed n;
// TREE_MODEL_EXTRA_SEEDS=<count> adds that many random seeds (printed);
// TREE_MODEL_STEPS=<n> changes the length of each sequence.
std::vector<std::uint32_t> ModelSeeds() {
  if (const char* one = std::getenv("TREE_MODEL_SEED")) return {static_cast<std::uint32_t>(std::stoul(one))};
  std::vector<std::uint32_t> seeds = {1, 2, 3, 5, 7, 11, 13, 42, 64, 100, 777, 1234, 4242, 31337, 99991, 123456,
                                      // Once failed: a removal displaced by a second removal of one id.
                                      1226454433, 2185370487};
  if (const char* extra = std::getenv("TREE_MODEL_EXTRA_SEEDS")) {
    std::random_device rd;
    for (unsigned long i = 0, n = std::stoul(extra); i < n; ++i) seeds.push_back(rd());
  }
  return seeds;
}

int ModelSteps() {
  const char* steps = std::getenv("TREE_MODEL_STEPS");
  return steps ? std::stoi(steps) : 150;
}

// `makeRepo` gives the store of a seed; `reopenRepo` a new store over the
// same data.
void RunSeeds(const std::function<std::shared_ptr<Repo>(std::uint32_t)>& makeRepo,
              const std::function<std::shared_ptr<Repo>(std::uint32_t, const std::shared_ptr<Repo>&)>& reopenRepo) {
  const int steps = ModelSteps();
  for (std::uint32_t seed : ModelSeeds()) {
    Runner r{std::mt19937(seed), makeRepo(seed), nullptr, {}, 0, false, {}, {}, {}};
    r.reopen = [&r, &reopenRepo, seed] { return reopenRepo(seed, r.repo); };
    r.tree = NewTree(r.repo);
    std::vector<std::string> history;
    for (int step = 0; step < steps; ++step) {
      const std::string what = r.Step();
      history.push_back(what);
      if (!r.cold) r.Check(r.tree, "seed=" + std::to_string(seed) + " step=" + std::to_string(step) + " " + what);
      if (::testing::Test::HasFailure()) {
        std::string lines;
        for (const auto& h : history) lines += "\n  " + h;
        ADD_FAILURE() << "model test failed with seed " << seed << " at step " << step
                      << " (rerun with TREE_MODEL_SEED=" << seed << "); steps:" << lines;
        return;
      }
    }
    ASSERT_FALSE(r.tree->Store(ctx)) << "seed " << seed;
    r.Check(NewTree(r.repo), "final reload, seed=" + std::to_string(seed));
    if (::testing::Test::HasFailure()) {
      std::string lines;
      for (const auto& h : history) lines += "\n  " + h;
      ADD_FAILURE() << "model test failed with seed " << seed
                    << " at the final reload (rerun with TREE_MODEL_SEED=" << seed << "); steps:" << lines;
      return;
    }
  }
}

TEST(TreeModel, RandomChangesAgainstSqliteStore) {
  const auto dir = std::filesystem::temp_directory_path() / ("tree-model-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::vector<sqlite::DatabaseFile> open;
  auto openRepo = [&](std::uint32_t seed) -> std::shared_ptr<Repo> {
    auto db = sqlite::OpenDatabaseFile(dir.string(), "lsnp" + std::to_string(seed));
    EXPECT_TRUE(db);
    auto repo = composition::NewRepoFactory()->NewLocalSnapshotRepo(*db, {});
    EXPECT_TRUE(repo);
    open.push_back(*db);
    return *repo;
  };
  RunSeeds(openRepo, [&](std::uint32_t seed, const std::shared_ptr<Repo>&) {
    // Close every handle of the file first, as a stopped process would.
    for (auto& db : open) (void)db.Close();
    open.clear();
    return openRepo(seed);
  });
  for (auto& db : open) (void)db.Close();
  std::filesystem::remove_all(dir);
}

TEST(TreeModel, RandomChangesAgainstMemoryStore) {
  RunSeeds([](std::uint32_t) { return std::make_shared<testutil::FakeRepo<LocalSnapshotEntry>>(); },
           [](std::uint32_t, const std::shared_ptr<Repo>& same) { return same; });
}

}  // namespace
}  // namespace sylvane::treecache::model_test
