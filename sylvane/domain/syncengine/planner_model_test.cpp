// Randomized model of the planning part of a turn: correlated local and
// cloud trees change at random; each turn folds the changes into change
// trees, merges, resolves and plans, and every planned operation is applied
// to a model of both sides as if it succeeded (in shuffled order among
// operations that do not depend on each other). Invariants: the sides
// settle within 200 turns, end equal, and lose no file content except
// where the save-both rule lets the local version win.
// SYNC_PLANNER_SEEDS=<n> runs n seeds more than the fixed set.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <ostream>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/domain/changedtree/change_tree.h"
#include "sylvane/domain/changedtree/merged_change_tree.h"
#include "sylvane/domain/confilictresolver/conflict_resolver.h"
#include "sylvane/domain/syncengine/sync_engine.h"

namespace sylvane::syncengine {
namespace {

using fsevent::EventAction;
using fsevent::EventFileType;
using fsevent::EventPtr;
using syncoperation::OperationAction;
using syncoperation::SyncOperationPtr;

const std::string kPlanRoot = "/model-root";

struct ModelNode {
  bool dir = false;
  std::string content;
  friend bool operator==(const ModelNode&, const ModelNode&) = default;
  friend void PrintTo(const ModelNode& n, std::ostream* os) { *os << (n.dir ? "dir" : n.content); }
};

bool PlannerTrace() { return std::getenv("SYNC_PLANNER_TRACE") != nullptr; }
using ModelSide = std::map<std::string, ModelNode>;  // relative path -> node

std::string ModelParent(const std::string& p) {
  auto i = p.rfind('/');
  return i == std::string::npos ? "" : p.substr(0, i);
}
bool ModelUnder(const std::string& p, const std::string& dir) {
  return p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/';
}
int ModelDepth(const std::string& p) { return static_cast<int>(std::count(p.begin(), p.end(), '/')); }

void ModelErase(ModelSide& s, const std::string& p) {
  for (auto it = s.begin(); it != s.end();) {
    if (it->first == p || ModelUnder(it->first, p)) {
      it = s.erase(it);
    } else {
      ++it;
    }
  }
}

// Parents become folders; a file standing in the way is replaced (and its
// content counts as lost if nothing else holds it).
void ModelEnsureParents(ModelSide& s, const std::string& p) {
  for (std::string parent = ModelParent(p); !parent.empty(); parent = ModelParent(parent)) {
    auto it = s.find(parent);
    if (it == s.end() || !it->second.dir) s[parent] = ModelNode{true, ""};
  }
}

void ModelMove(ModelSide& s, const std::string& from, const std::string& to) {
  if (!s.count(from)) return;
  ModelSide moved;
  for (auto it = s.begin(); it != s.end();) {
    if (it->first == from || ModelUnder(it->first, from)) {
      moved[to + it->first.substr(from.size())] = it->second;
      it = s.erase(it);
    } else {
      ++it;
    }
  }
  ModelEnsureParents(s, to);
  for (auto& [p, n] : moved) s[p] = n;
}

struct ModelWorld {
  ModelSide local, cloud, snapL, snapR;
};

class PlannerModel {
 public:
  explicit PlannerModel(std::uint64_t seed) : rng_(seed) { fs::RecordHostname("host"); }

  std::string RandomPath(const ModelSide& side) {
    static const char* names[] = {"a", "b", "c", "d.txt"};
    std::vector<std::string> dirs = {""};
    for (const auto& [p, n] : side)
      if (n.dir) dirs.push_back(p);
    const std::string& parent = dirs[Pick(dirs.size())];
    if (ModelDepth(parent) >= 3) return "";
    const std::string name = names[Pick(4)];
    return parent.empty() ? name : parent + "/" + name;
  }

  void RandomTree(ModelSide& side, int n) {
    for (int i = 0; i < n; ++i) {
      auto p = RandomPath(side);
      if (p.empty() || side.count(p)) continue;
      side[p] = Chance(3) ? ModelNode{true, ""} : ModelNode{false, NewContent()};
    }
  }

  // One user's changes on one side; each path at most once per round.
  void RandomChanges(ModelSide& side, int n) {
    std::set<std::string> touched;
    auto free = [&](const std::string& p) {
      for (const auto& t : touched)
        if (t == p || ModelUnder(p, t) || ModelUnder(t, p)) return false;
      return true;
    };
    for (int i = 0; i < n; ++i) {
      const int kind = static_cast<int>(Pick(4));
      if (kind <= 1) {
        auto p = RandomPath(side);
        if (p.empty() || side.count(p) || !free(p) || !free(ModelParent(p))) continue;
        side[p] = kind == 0 ? ModelNode{false, NewContent()} : ModelNode{true, ""};
        touched.insert(p);
        continue;
      }
      if (side.empty()) continue;
      auto it = side.begin();
      std::advance(it, static_cast<long>(Pick(side.size())));
      const std::string p = it->first;
      if (!free(p)) continue;
      if (kind == 2 && !it->second.dir) {
        it->second.content = NewContent();
      } else if (kind == 3) {
        ModelErase(side, p);
      } else {
        continue;
      }
      touched.insert(p);
    }
  }

  std::vector<EventPtr> Diff(const ModelSide& now, const ModelSide& snap, bool local) {
    std::vector<EventPtr> out;
    for (const auto& [p, n] : now) {
      auto it = snap.find(p);
      if (it == snap.end()) {
        out.push_back(Event(p, n, EventAction::Create, local));
      } else if (it->second.dir != n.dir) {
        out.push_back(Event(p, it->second, EventAction::Delete, local));
        out.push_back(Event(p, n, EventAction::Create, local));
      } else if (!n.dir && it->second.content != n.content) {
        out.push_back(Event(p, n, EventAction::Modify, local));
      }
    }
    std::vector<std::string> gone;
    for (const auto& [p, n] : snap)
      if (!now.count(p)) gone.push_back(p);
    std::sort(gone.begin(), gone.end(), [](auto& a, auto& b) { return ModelDepth(a) > ModelDepth(b); });
    for (const auto& p : gone) out.push_back(Event(p, snap.at(p), EventAction::Delete, local));
    return out;
  }

  // One turn; false when there was nothing to do.
  bool Turn(ModelWorld& w, const confilictresolver::ConflictResolverPtr& resolver, std::int64_t turn) {
    const auto ctx = runtime::Context::Background();
    auto le = Diff(w.local, w.snapL, true);
    auto re = Diff(w.cloud, w.snapR, false);
    if (le.empty() && re.empty()) return false;
    auto lt = changedtree::NewLocalChangeTree(kPlanRoot, "lroot", log::Logger());
    auto rt = changedtree::NewRemoteChangeTree(kPlanRoot, "rroot", log::Logger());
    for (auto& e : le) lt->AddNodeByEvent(ctx, e);
    for (auto& e : re) rt->AddNodeByEvent(ctx, e);
    // The events are processed: each snapshot now follows its side.
    w.snapL = w.local;
    w.snapR = w.cloud;
    auto merged = changedtree::NewMergeChangeTree(kPlanRoot, log::Logger());
    EXPECT_FALSE(merged->Merge(ctx, kPlanRoot, lt, rt));
    auto dumpMerged = [&](const char* when) {
      if (!PlannerTrace()) return;
      fprintf(stderr, "   merged %s:\n", when);
      auto werr =
          merged->Traversal(ctx, [&](const std::string& p, const std::shared_ptr<changedtree::MergedTreeEntry>& e) {
            auto ev = [](const EventPtr& x) {
              return x ? std::string(fsevent::String(x->Action)) + (x->IsDir() ? "/d" : "/f") : std::string("-");
            };
            fprintf(stderr, "     %s L=%s R=%s\n", p.c_str(), ev(e->LocalEvent).c_str(), ev(e->RemoteEvent).c_str());
            return false;
          });
      if (werr) fprintf(stderr, "     walk error: %s\n", werr.Verbose().c_str());
    };
    dumpMerged("before");
    resolver->ResolveConflict(ctx, *merged);
    dumpMerged("after");
    std::vector<SyncOperationPtr> ops;
    auto plan = PlanOperations(ctx, *merged, kPlanRoot, turn, log::Logger(),
                               [&](const SyncOperationPtr& op, bool) { ops.push_back(op); });
    EXPECT_FALSE(plan.err);
    for (auto& d : plan.uploadDeletes) ops.push_back(d);
    for (auto& d : plan.downloadDeletes) ops.push_back(d);
    // The content each transfer carries is read before anything is applied.
    std::map<const syncoperation::SyncOperation*, std::string> carried;
    for (const auto& op : ops) {
      if (op->Action == OperationAction::NoOp) continue;
      const ModelSide& src = op->Direction == syncoperation::SyncDirection::Upload ? w.local : w.cloud;
      auto it = src.find(Rel(op->LocalPath));
      if (it != src.end()) carried[op.get()] = it->second.content;
    }
    // Rank: conflict renames, then creates and changes parents first, then
    // deletes deepest first; order is shuffled inside a rank.
    auto rank = [](const SyncOperationPtr& op) {
      const int depth = ModelDepth(op->LocalPath);
      if (op->Action == OperationAction::RenameToResolve) return 0;
      if (op->Action == OperationAction::Delete) return 1000 - depth;
      return 1 + depth;
    };
    std::shuffle(ops.begin(), ops.end(), rng_);
    std::stable_sort(ops.begin(), ops.end(), [&](auto& a, auto& b) { return rank(a) < rank(b); });
    if (PlannerTrace()) {
      for (auto& e : le)
        fprintf(stderr, "  L %s %s %s\n", std::string(fsevent::String(e->Action)).c_str(), e->Path.c_str(),
                e->Hash.c_str());
      for (auto& e : re)
        fprintf(stderr, "  R %s %s %s\n", std::string(fsevent::String(e->Action)).c_str(), e->Path.c_str(),
                e->Hash.c_str());
      for (auto& op : ops)
        fprintf(stderr, "    op %s %s %s from=%s type=%d\n",
                op->Direction == syncoperation::SyncDirection::Upload ? "up" : "down",
                std::string(syncoperation::String(op->Action)).c_str(), op->LocalPath.c_str(), op->MoveFromPath.c_str(),
                op->Type);
    }
    for (const auto& op : ops) Apply(w, op, carried[op.get()]);
    return true;
  }

  std::uint64_t Pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  bool Chance(int oneIn) { return Pick(static_cast<std::uint64_t>(oneIn)) == 0; }

 private:
  std::string NewContent() { return "content-" + std::to_string(++contents_); }
  static std::string Rel(const std::string& abs) {
    return abs.size() > kPlanRoot.size() ? abs.substr(kPlanRoot.size() + 1) : "";
  }

  EventPtr Event(const std::string& p, const ModelNode& n, EventAction a, bool local) {
    auto e = std::make_shared<fsevent::Event>();
    e->ID = idgenerator::SequenceID{1, ++seq_};
    e->Path = kPlanRoot + "/" + p;
    e->Name = runtime::BaseName(e->Path);
    e->Action = a;
    e->Type = n.dir ? EventFileType::Dir : EventFileType::File;
    e->Size = static_cast<std::int64_t>(n.content.size());
    e->Hash = n.content;
    e->EventSource = local ? fsevent::EventSource::Local : fsevent::EventSource::Cloud;
    e->FileID = (local ? "L:" : "R:") + p;
    const std::string parent = ModelParent(p);
    e->ParentFileID = parent.empty() ? (local ? "lroot" : "rroot") : (local ? "L:" : "R:") + parent;
    return e;
  }

  void Apply(ModelWorld& w, const SyncOperationPtr& op, const std::string& content) {
    if (op->Action == OperationAction::NoOp) return;
    const bool upload = op->Direction == syncoperation::SyncDirection::Upload;
    ModelSide& side = upload ? w.cloud : w.local;
    ModelSide& snap = upload ? w.snapR : w.snapL;
    const std::string p = Rel(op->LocalPath);
    if (p.empty()) return;
    auto onBoth = [&](auto&& fn) {
      fn(side);
      fn(snap);
    };
    switch (op->Action) {
      case OperationAction::Create:
      case OperationAction::Modify:
        onBoth([&](ModelSide& s) {
          ModelEnsureParents(s, p);
          if (op->Type == 1) {
            if (!s.count(p) || !s[p].dir) {
              ModelErase(s, p);
              s[p] = ModelNode{true, ""};
            }
          } else {
            ModelErase(s, p);
            s[p] = ModelNode{false, content};
          }
        });
        break;
      case OperationAction::Delete:
        onBoth([&](ModelSide& s) { ModelErase(s, p); });
        break;
      case OperationAction::Rename:
      case OperationAction::Move:
        onBoth([&](ModelSide& s) { ModelMove(s, Rel(op->MoveFromPath), p); });
        break;
      case OperationAction::RenameToResolve:
        // The side's watcher reports it, so its snapshot is left behind.
        ModelMove(side, Rel(op->MoveFromPath), p);
        break;
      default:
        break;
    }
  }

  std::mt19937_64 rng_;
  std::uint64_t contents_ = 0;
  std::uint64_t seq_ = 0;
};

std::set<std::string> ModelContents(const ModelSide& s) {
  std::set<std::string> out;
  for (const auto& [p, n] : s)
    if (!n.dir) out.insert(n.content);
  return out;
}

std::string ModelDump(const ModelSide& s) {
  std::string out;
  for (const auto& [p, n] : s) out += "  " + p + (n.dir ? "/" : " = " + n.content) + "\n";
  return out;
}

void RunPlannerSeed(std::uint64_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  PlannerModel m(seed);
  ModelWorld w;
  m.RandomTree(w.local, 12);
  w.cloud = w.snapL = w.snapR = w.local;
  auto resolver = confilictresolver::NewFullSyncConflictResolver(log::Logger());
  std::int64_t turn = 0;
  for (int round = 0; round < 6; ++round) {
    const ModelSide baseL = w.local, baseR = w.cloud;
    m.RandomChanges(w.local, 4);
    m.RandomChanges(w.cloud, 4);
    if (PlannerTrace())
      fprintf(stderr, "round %d\nlocal:\n%scloud:\n%s", round, ModelDump(w.local).c_str(), ModelDump(w.cloud).c_str());
    // Contents the rules may drop: a cloud change on a path whose local file
    // also changed (save-both keeps the local one).
    std::set<std::string> mayLose;
    for (const auto& [p, n] : w.cloud) {
      if (n.dir) continue;
      auto l = w.local.find(p);
      const bool cloudChanged = !baseR.count(p) || baseR.at(p) != n;
      const bool localChanged = l != w.local.end() && (!baseL.count(p) || baseL.at(p) != l->second);
      if (cloudChanged && localChanged) mayLose.insert(n.content);
    }
    // Contents the users wrote this round; older ones may be overwritten or
    // deleted by the other side's user.
    std::set<std::string> old = ModelContents(baseL), before;
    for (const auto& c : ModelContents(baseR)) old.insert(c);
    for (const auto& side : {&w.local, &w.cloud})
      for (const auto& c : ModelContents(*side))
        if (!old.count(c)) before.insert(c);
    int turns = 0;
    while (m.Turn(w, resolver, turn++)) {
      ASSERT_LT(++turns, 200) << "did not settle\nlocal:\n" << ModelDump(w.local) << "cloud:\n" << ModelDump(w.cloud);
    }
    ASSERT_EQ(w.local, w.cloud) << "round " << round << "\nlocal:\n"
                                << ModelDump(w.local) << "cloud:\n"
                                << ModelDump(w.cloud);
    const auto after = ModelContents(w.local);
    for (const auto& c : before)
      if (!after.count(c) && !mayLose.count(c)) ADD_FAILURE() << "content lost: " << c << " round " << round;
  }
}

// The fixed seeds every run checks.
const std::uint64_t kPlannerSeeds[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                       21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40,
                                       41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59, 60};

void RunPlannerSeeds(const std::uint64_t* seeds, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    RunPlannerSeed(seeds[i]);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "failing seed: " << seeds[i];
      return;
    }
  }
}

TEST(PlannerModelTest, FixedSeedsSettleEqualWithoutLoss) {
  if (const char* one = std::getenv("SYNC_PLANNER_SEED")) {
    const std::uint64_t seed = std::strtoull(one, nullptr, 10);
    RunPlannerSeeds(&seed, 1);
    return;
  }
  RunPlannerSeeds(kPlannerSeeds, std::size(kPlannerSeeds));
}

TEST(PlannerModelTest, MoreSeedsFromTheEnvironment) {
  const char* env = std::getenv("SYNC_PLANNER_SEEDS");
  if (env == nullptr) GTEST_SKIP() << "set SYNC_PLANNER_SEEDS=<n> for a longer run";
  const std::uint64_t n = std::strtoull(env, nullptr, 10);
  std::random_device rd;
  const std::uint64_t first = (static_cast<std::uint64_t>(rd()) << 16) + 1000;
  for (std::uint64_t seed = first; seed < first + n; ++seed) {
    RunPlannerSeed(seed);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "failing seed: " << seed;
      return;
    }
  }
}

}  // namespace
}  // namespace sylvane::syncengine
