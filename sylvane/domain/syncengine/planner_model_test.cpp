// Randomized model of the planning part of a turn. Two sides, each item
// with an identity of its own side (an inode, a cloud file id), change at
// random: creates, edits, deletes, renames and moves of files and folders,
// renames into a name just freed, rename cycles. Each side reports its
// changes as its watcher does, in order, with the item's identity; each turn
// folds them into change trees, merges, resolves and plans, and the planned
// operations are applied to the other side in each handler's order (the two
// handlers interleaved at random), a transfer reading its source by
// identity. Invariants after every round: the sides settle within a bounded
// number of turns, hold the same tree, and every content a user wrote,
// moved or renamed in the round survives somewhere.
// FUZZ_ITERATIONS=<n> runs n fresh seeds of each flavour (none by default;
// the seeds that once failed always run), SYNC_PLANNER_SEED=<s> runs one
// seed, SYNC_PLANNER_TRACE=1 prints the turns, SYNC_PLANNER_TALLY=1 counts
// the failing seeds instead of stopping at the first.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <ostream>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/common/runtime/uuid.h"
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

bool PlannerTrace() { return std::getenv("SYNC_PLANNER_TRACE") != nullptr; }

struct ModelNode {
  bool dir = false;
  std::string content;
  std::string id;  // the side's own identity: kept by edits, renames and moves
};

using ModelSide = std::map<std::string, ModelNode>;  // relative path -> node

std::string ModelParent(const std::string& p) {
  auto i = p.rfind('/');
  return i == std::string::npos ? "" : p.substr(0, i);
}
std::string ModelBase(const std::string& p) {
  auto i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}
bool ModelUnder(const std::string& p, const std::string& dir) {
  return p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/';
}
int ModelDepth(const std::string& p) { return static_cast<int>(std::count(p.begin(), p.end(), '/')); }

// What the sides must agree on: paths, kinds and contents, not identities.
std::map<std::string, std::string> ModelView(const ModelSide& s) {
  std::map<std::string, std::string> out;
  for (const auto& [p, n] : s) out[p] = n.dir ? "/" : n.content;
  return out;
}

std::string ModelDump(const ModelSide& s) {
  std::string out;
  for (const auto& [p, n] : s) out += "  " + p + (n.dir ? "/" : " = " + n.content) + "  [" + n.id + "]\n";
  return out;
}

std::set<std::string> ModelContents(const ModelSide& s) {
  std::set<std::string> out;
  for (const auto& [p, n] : s)
    if (!n.dir) out.insert(n.content);
  return out;
}

void ModelErase(ModelSide& s, const std::string& p) {
  for (auto it = s.begin(); it != s.end();) {
    if (it->first == p || ModelUnder(it->first, p)) {
      it = s.erase(it);
    } else {
      ++it;
    }
  }
}

// Every item at or below `p`, parents first.
std::vector<std::string> ModelSubtree(const ModelSide& s, const std::string& p) {
  std::vector<std::string> out;
  for (const auto& [q, n] : s)
    if (q == p || ModelUnder(q, p)) out.push_back(q);
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return ModelDepth(a) < ModelDepth(b); });
  return out;
}

// One side: what it holds, what its snapshot holds, and what its watcher
// has reported since the last pass.
struct ModelSideState {
  bool local = true;
  ModelSide now, snap;
  std::vector<EventPtr> pending;
};

struct ModelWorld {
  ModelSideState local, cloud;
};

class PlannerModel {
 public:
  PlannerModel(std::uint64_t seed, bool movesOnBothSides) : rng_(seed), movesOnBothSides_(movesOnBothSides) {
    fs::RecordHostname("host");
  }

  std::uint64_t Pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_); }
  bool Chance(int oneIn) { return Pick(static_cast<std::uint64_t>(oneIn)) == 0; }

  std::string RandomFolder(const ModelSide& side) {
    std::vector<std::string> dirs = {""};
    for (const auto& [p, n] : side)
      if (n.dir && ModelDepth(p) < 2) dirs.push_back(p);
    return dirs[Pick(dirs.size())];
  }
  std::string RandomName() {
    static const char* names[] = {"a", "b", "c", "d.txt"};
    return names[Pick(4)];
  }
  std::string Join(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }
  std::string RandomItem(const ModelSide& side) {
    if (side.empty()) return "";
    auto it = side.begin();
    std::advance(it, static_cast<long>(Pick(side.size())));
    return it->first;
  }

  // The starting tree, the same on both sides (each with its own ids).
  void RandomTree(ModelWorld& w, int n) {
    for (int i = 0; i < n; ++i) {
      const std::string p = Join(RandomFolder(w.local.now), RandomName());
      if (w.local.now.count(p)) continue;
      const bool dir = Chance(3);
      const std::string content = dir ? "" : NewContent();
      w.local.now[p] = ModelNode{dir, content, NewID(true)};
      w.cloud.now[p] = ModelNode{dir, content, NewID(false)};
    }
    w.local.snap = w.local.now;
    w.cloud.snap = w.cloud.now;
  }

  // One user's changes on one side, reported as they happen. Within one
  // round an item is changed once: no change touches an item, a folder
  // above it or an item below it that an earlier change of the round
  // touched (a rename cycle counts as one change).
  void RandomChanges(ModelSideState& side, int n, bool moves) {
    std::set<std::string> touched;  // identities
    auto free = [&](const std::string& p) {
      for (const auto& [q, nd] : side.now)
        if ((q == p || ModelUnder(q, p) || ModelUnder(p, q)) && touched.count(nd.id)) return false;
      return true;
    };
    auto mark = [&](const std::string& p) {
      for (const auto& [q, nd] : side.now)
        if (q == p || ModelUnder(q, p)) touched.insert(nd.id);
    };
    for (int i = 0; i < n; ++i) {
      const int kind = static_cast<int>(Pick(moves ? 8 : 4));
      if (kind <= 1) {
        const std::string p = Join(RandomFolder(side.now), RandomName());
        if (side.now.count(p) || !free(ModelParent(p))) continue;
        side.now[p] =
            kind == 0 ? ModelNode{false, NewContent(), NewID(side.local)} : ModelNode{true, "", NewID(side.local)};
        Report(side, p, EventAction::Create);
        mark(p);
      } else if (kind == 2) {
        const std::string p = RandomItem(side.now);
        if (p.empty() || side.now[p].dir || !free(p)) continue;
        side.now[p].content = NewContent();
        Report(side, p, EventAction::Modify);
        mark(p);
      } else if (kind == 3) {
        const std::string p = RandomItem(side.now);
        if (p.empty() || !free(p)) continue;
        mark(p);
        UserDelete(side, p);
      } else if (kind <= 5) {
        // A rename in place or a move elsewhere, maybe into a name that an
        // earlier change of this round just freed.
        const std::string from = RandomItem(side.now);
        if (from.empty()) continue;
        const std::string dir = kind == 4 ? ModelParent(from) : RandomFolder(side.now);
        const std::string to = Join(dir, Chance(2) ? ModelBase(from) : RandomName());
        if (!free(from) || !free(dir)) continue;
        if (UserMove(side, from, to)) mark(to);
      } else {
        // A cycle through a spare name: two (swap) or three (rotation)
        // siblings exchange their names.
        const std::string first = RandomItem(side.now);
        if (first.empty()) continue;
        const std::string dir = ModelParent(first);
        std::vector<std::string> ring = {first};
        for (const auto& [p, nd] : side.now)
          if (p != first && ModelParent(p) == dir && ring.size() < (kind == 6 ? 2u : 3u)) ring.push_back(p);
        if (ring.size() < 2) continue;
        const std::string spare = Join(dir, "t");
        if (side.now.count(spare) || !std::all_of(ring.begin(), ring.end(), free)) continue;
        UserMove(side, ring[0], spare);
        for (std::size_t k = 1; k < ring.size(); ++k) UserMove(side, ring[k], ring[k - 1]);
        UserMove(side, spare, ring.back());
        for (const auto& r : ring) mark(r);
      }
    }
  }

  // One turn; false when there was nothing to do.
  bool Turn(ModelWorld& w, const confilictresolver::ConflictResolverPtr& resolver, std::int64_t turn) {
    const auto ctx = runtime::Context::Background();
    if (w.local.pending.empty() && w.cloud.pending.empty()) return false;
    auto lt = changedtree::NewLocalChangeTree(kPlanRoot, "lroot", log::Logger());
    auto rt = changedtree::NewRemoteChangeTree(kPlanRoot, "rroot", log::Logger());
    for (auto& e : w.local.pending) lt->AddNodeByEvent(ctx, e);
    for (auto& e : w.cloud.pending) rt->AddNodeByEvent(ctx, e);
    if (PlannerTrace()) {
      for (auto* s : {&w.local, &w.cloud})
        for (auto& e : s->pending)
          fprintf(stderr, "  %s %s %s from=%s %s\n", s->local ? "L" : "R",
                  std::string(fsevent::String(e->Action)).c_str(), e->Path.c_str(), e->MoveFromPath.c_str(),
                  e->Hash.c_str());
    }
    w.local.pending.clear();
    w.cloud.pending.clear();
    // The events are processed: each snapshot now follows its side.
    w.local.snap = w.local.now;
    w.cloud.snap = w.cloud.now;
    auto merged = changedtree::NewMergeChangeTree(kPlanRoot, log::Logger());
    EXPECT_FALSE(merged->Merge(ctx, kPlanRoot, lt, rt));
    auto dumpMerged = [&](const char* what) {
      if (!PlannerTrace()) return;
      fprintf(stderr, "  %s:\n", what);
      (void)merged->Traversal(ctx, [](const std::string& path, const std::shared_ptr<changedtree::MergedTreeEntry>& e) {
        auto one = [](const EventPtr& ev) {
          if (!ev) return std::string("-");
          return std::string(fsevent::String(ev->Action)) + " " + ev->Path +
                 (ev->MoveFromPath.empty() ? "" : " from=" + ev->MoveFromPath);
        };
        fprintf(stderr, "    %s  L[%s]  R[%s]\n", path.c_str(), one(e->LocalEvent).c_str(),
                one(e->RemoteEvent).c_str());
        return false;
      });
    };
    dumpMerged("merged");
    resolver->ResolveConflict(ctx, *merged);
    dumpMerged("resolved");
    std::vector<SyncOperationPtr> up, down;
    auto plan = PlanOperations(ctx, *merged, kPlanRoot, turn, log::Logger(),
                               [&](const SyncOperationPtr& op, bool upload) { (upload ? up : down).push_back(op); });
    EXPECT_FALSE(plan.err);
    for (auto& d : plan.uploadDeletes) up.push_back(d);
    for (auto& d : plan.downloadDeletes) down.push_back(d);
    for (auto& d : plan.uploadAfterDeletes) up.push_back(d);
    for (auto& d : plan.downloadAfterDeletes) down.push_back(d);
    // A transfer reads its source by identity, before anything is applied.
    std::map<const syncoperation::SyncOperation*, std::string> carried;
    for (const auto* q : {&up, &down})
      for (const auto& op : *q) {
        const ModelSide& src = q == &up ? w.local.now : w.cloud.now;
        for (const auto& [p, n] : src)
          if (n.id == op->FileID) carried[op.get()] = n.content;
      }
    if (PlannerTrace()) {
      for (const auto* q : {&up, &down})
        for (auto& op : *q)
          fprintf(stderr, "    op %s %s %s from=%s type=%d id=%s\n", q == &up ? "up" : "down",
                  std::string(syncoperation::String(op->Action)).c_str(), op->LocalPath.c_str(),
                  op->MoveFromPath.c_str(), op->Type, op->FileID.c_str());
    }
    // Each handler keeps its own order; the two interleave at random.
    std::size_t iu = 0, id = 0;
    while (iu < up.size() || id < down.size()) {
      const bool takeUp = id == down.size() || (iu < up.size() && Chance(2));
      const auto& op = takeUp ? up[iu++] : down[id++];
      Apply(takeUp ? w.cloud : w.local, op, carried[op.get()]);
    }
    return true;
  }

  static EventPtr Listed(const ModelSideState& side, const std::string& p) {
    const ModelNode& n = side.snap.at(p);
    auto e = std::make_shared<fsevent::Event>();
    e->Path = kPlanRoot + "/" + p;
    e->Name = runtime::BaseName(e->Path);
    e->Action = EventAction::Create;
    e->Type = n.dir ? EventFileType::Dir : EventFileType::File;
    e->Size = static_cast<std::int64_t>(n.content.size());
    e->Hash = n.content;
    e->EventSource = side.local ? fsevent::EventSource::Local : fsevent::EventSource::Cloud;
    e->FileID = n.id;
    return e;
  }

 private:
  std::string NewContent() { return "content-" + std::to_string(++contents_); }
  std::string NewID(bool local) { return (local ? "L" : "R") + std::to_string(++ids_); }
  static std::string Rel(const std::string& abs) {
    return abs.size() > kPlanRoot.size() ? abs.substr(kPlanRoot.size() + 1) : "";
  }

  EventPtr NewEvent(const ModelSideState& side, const std::string& p, const ModelNode& n, EventAction a) {
    auto e = std::make_shared<fsevent::Event>();
    e->ID = idgenerator::SequenceID{1, ++seq_};
    e->Path = kPlanRoot + "/" + p;
    e->Name = runtime::BaseName(e->Path);
    e->Action = a;
    e->Type = n.dir ? EventFileType::Dir : EventFileType::File;
    e->Size = static_cast<std::int64_t>(n.content.size());
    e->Hash = n.content;
    e->EventSource = side.local ? fsevent::EventSource::Local : fsevent::EventSource::Cloud;
    e->FileID = n.id;
    const std::string parent = ModelParent(p);
    auto pit = side.now.find(parent);
    e->ParentFileID = parent.empty() || pit == side.now.end() ? (side.local ? "lroot" : "rroot") : pit->second.id;
    return e;
  }

 public:
  // Scripted changes for the named cases.
  void Put(ModelWorld& w, const std::string& p, const std::string& content) {
    const bool dir = content == "/";
    w.local.now[p] = w.local.snap[p] = ModelNode{dir, dir ? "" : content, NewID(true)};
    w.cloud.now[p] = w.cloud.snap[p] = ModelNode{dir, dir ? "" : content, NewID(false)};
  }
  void Edit(ModelSideState& side, const std::string& p, const std::string& content) {
    side.now.at(p).content = content;
    Report(side, p, EventAction::Modify);
  }
  void Report(ModelSideState& side, const std::string& p, EventAction a) {
    side.pending.push_back(NewEvent(side, p, side.now.at(p), a));
  }

  // A removal: the local watcher reports every item, deepest first; the
  // cloud's feed may report the top folder alone.
  void UserDelete(ModelSideState& side, const std::string& p) {
    auto items = ModelSubtree(side.now, p);
    const bool all = side.local || Chance(2);
    for (auto it = items.rbegin(); it != items.rend(); ++it)
      if (all || *it == p) side.pending.push_back(NewEvent(side, *it, side.now.at(*it), EventAction::Delete));
    ModelErase(side.now, p);
  }

  bool UserMove(ModelSideState& side, const std::string& from, const std::string& to) {
    if (from == to || side.now.count(to) || ModelUnder(to, from)) return false;
    const std::string dir = ModelParent(to);
    if (!dir.empty() && (!side.now.count(dir) || !side.now.at(dir).dir)) return false;
    MoveIn(side.now, from, to);
    auto e = NewEvent(side, to, side.now.at(to), ModelParent(from) == dir ? EventAction::Rename : EventAction::Move);
    e->MoveFromPath = kPlanRoot + "/" + from;
    side.pending.push_back(e);
    return true;
  }

 private:
  static void MoveIn(ModelSide& s, const std::string& from, const std::string& to) {
    ModelSide moved;
    for (auto it = s.begin(); it != s.end();) {
      if (it->first == from || ModelUnder(it->first, from)) {
        moved[to + it->first.substr(from.size())] = it->second;
        it = s.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [p, n] : moved) s[p] = n;
  }

  // A handler's change on its target side; the snapshot follows, so the
  // side's watcher reports nothing for it. A change that the target cannot
  // take (a source gone, a name taken, a parent missing) fails and changes
  // nothing.
  void Apply(ModelSideState& side, const SyncOperationPtr& op, const std::string& content) {
    const std::string p = Rel(op->LocalPath);
    if (op->Action == OperationAction::NoOp || p.empty()) return;
    const std::string parent = ModelParent(p);
    const bool parentOK = parent.empty() || (side.now.count(parent) && side.now.at(parent).dir);
    auto onBoth = [&](auto&& fn) {
      fn(side.now);
      fn(side.snap);
    };
    switch (op->Action) {
      case OperationAction::Create:
      case OperationAction::Modify: {
        if (!parentOK) return;
        const bool dir = op->Type == static_cast<int>(EventFileType::Dir);
        auto it = side.now.find(p);
        if (dir) {
          if (it != side.now.end() && it->second.dir) return;
          const std::string id = NewID(side.local);
          onBoth([&](ModelSide& s) {
            ModelErase(s, p);
            s[p] = ModelNode{true, "", id};
          });
        } else {
          if (!carriedKnown(op, content)) return;
          const std::string id = it != side.now.end() && !it->second.dir ? it->second.id : NewID(side.local);
          onBoth([&](ModelSide& s) {
            ModelErase(s, p);
            s[p] = ModelNode{false, content, id};
          });
        }
        break;
      }
      case OperationAction::Delete:
        onBoth([&](ModelSide& s) { ModelErase(s, p); });
        // Nor does it report a new item that is gone again.
        std::erase_if(side.pending, [&](const EventPtr& e) {
          const std::string q = Rel(e->Path);
          return q == p || ModelUnder(q, p);
        });
        break;
      case OperationAction::Rename:
      case OperationAction::Move: {
        const std::string from = Rel(op->MoveFromPath);
        // A move onto the name of an item deleted on the other side first
        // trashes what the target's records hold there.
        if (op->ReplacesDeleted && from != p && side.snap.count(p) && side.now.count(from))
          onBoth([&](ModelSide& s) { ModelErase(s, p); });
        if (!side.now.count(from) || side.now.count(p) || !parentOK || ModelUnder(p, from)) return;
        onBoth([&](ModelSide& s) { MoveIn(s, from, p); });
        // Items the side reports as new (a conflict copy's) are reported
        // where they stand once the handler is done.
        for (auto& e : side.pending) {
          const std::string q = Rel(e->Path);
          if (q != from && !ModelUnder(q, from)) continue;
          e->Path = kPlanRoot + "/" + p + q.substr(from.size());
          e->Name = runtime::BaseName(e->Path);
        }
        break;
      }
      case OperationAction::RenameToResolve: {
        // The item standing in the way leaves for its conflict name; it is
        // new to the snapshot there, so the side reports it as created.
        // A handler never overwrites: a taken conflict name gets a number.
        const std::string from = Rel(op->MoveFromPath);
        std::string to = p;
        for (int n = 2; side.now.count(to); ++n) to = p + "~" + std::to_string(n);
        if (!side.now.count(from) || !parentOK) return;
        MoveIn(side.now, from, to);
        ModelErase(side.snap, from);
        for (const auto& q : ModelSubtree(side.now, to)) Report(side, q, EventAction::Create);
        break;
      }
      default:
        break;
    }
  }
  static bool carriedKnown(const SyncOperationPtr& op, const std::string& content) {
    return !content.empty() || op->Size == 0;
  }

  std::mt19937_64 rng_;
  bool movesOnBothSides_;
  std::uint64_t contents_ = 0;
  std::uint64_t ids_ = 0;
  std::uint64_t seq_ = 0;

 public:
  bool MovesOnBothSides() const { return movesOnBothSides_; }
};

// Round-start place of every item of a side, by identity.
std::map<std::string, std::string> PlacesByID(const ModelSide& s) {
  std::map<std::string, std::string> out;
  for (const auto& [p, n] : s) out[n.id] = p;
  return out;
}

// Each side's snapshot after the pass tells what a folder holds.
confilictresolver::ConflictResolverPtr ModelResolver(const ModelWorld& w) {
  auto lister = [](const ModelSideState& side) {
    return [&side](const runtime::Context&, const std::string& abs) {
      std::vector<EventPtr> out;
      const std::string p = abs.size() > kPlanRoot.size() ? abs.substr(kPlanRoot.size() + 1) : "";
      for (const auto& q : ModelSubtree(side.snap, p)) out.push_back(PlannerModel::Listed(side, q));
      return out;
    };
  };
  return confilictresolver::NewFullSyncConflictResolver(
      log::Logger(), confilictresolver::SubtreeListers{lister(w.local), lister(w.cloud)});
}

// Cloud conflict names from a seeded source: the names decide the order in
// which a pass walks the merged tree, and so the order of the operations;
// with the system's source one seed took a different course each run.
class SeededConflictNames final : public runtime::RandomSource {
 public:
  explicit SeededConflictNames(std::uint64_t seed) : rng_(seed ^ 0x5eedc0ffeeULL) {}
  void Fill(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
  }

 private:
  std::mt19937_64 rng_;
};

struct ConflictNamesFromSeed {
  explicit ConflictNamesFromSeed(std::uint64_t seed) {
    fs::SetCloudConflictNameRandom(std::make_shared<SeededConflictNames>(seed));
  }
  ~ConflictNamesFromSeed() { fs::SetCloudConflictNameRandom(nullptr); }
  ConflictNamesFromSeed(const ConflictNamesFromSeed&) = delete;
  ConflictNamesFromSeed& operator=(const ConflictNamesFromSeed&) = delete;
};

void RunPlannerSeed(std::uint64_t seed, bool movesOnBothSides) {
  SCOPED_TRACE("seed " + std::to_string(seed) + (movesOnBothSides ? " (moves on both sides)" : " (local moves)"));
  const ConflictNamesFromSeed names(seed);
  PlannerModel m(seed, movesOnBothSides);
  ModelWorld w;
  w.local.local = true;
  w.cloud.local = false;
  m.RandomTree(w, 12);
  auto resolver = ModelResolver(w);
  std::int64_t turn = 0;
  for (int round = 0; round < 6; ++round) {
    const ModelSide baseL = w.local.now, baseR = w.cloud.now;
    m.RandomChanges(w.local, 4, true);
    m.RandomChanges(w.cloud, 4, movesOnBothSides);
    if (PlannerTrace())
      fprintf(stderr, "round %d\nlocal:\n%scloud:\n%s", round, ModelDump(w.local.now).c_str(),
              ModelDump(w.cloud.now).c_str());
    // What must survive, file by file (the two sides' items at one place at
    // the round's start are one file): every content a user wrote; a file
    // no one wrote to keeps its content where a user moved it and it still
    // stands; every new file.
    std::set<std::string> mustSurvive;
    const auto nowL = PlacesByID(w.local.now), nowR = PlacesByID(w.cloud.now);
    auto state = [](const ModelSide& now, const ModelSide& base, const std::map<std::string, std::string>& at,
                    const ModelNode& was, const std::string& p) {
      struct {
        bool exists = false, written = false, moved = false;
        std::string content;
      } out;
      auto it = at.find(was.id);
      if (it == at.end()) return out;
      out.exists = true;
      out.content = now.at(it->second).content;
      out.written = out.content != was.content;
      // Moved itself: a new name or a new folder, not a folder above it.
      const std::string parentWas = ModelParent(p), parentNow = ModelParent(it->second);
      const std::string pidWas = parentWas.empty() ? "" : base.at(parentWas).id;
      const std::string pidNow = parentNow.empty() ? "" : now.at(parentNow).id;
      out.moved = ModelBase(it->second) != ModelBase(p) || pidWas != pidNow;
      return out;
    };
    for (const auto& [p, was] : baseL) {
      if (was.dir || !baseR.count(p)) continue;
      const auto l = state(w.local.now, baseL, nowL, was, p);
      const auto r = state(w.cloud.now, baseR, nowR, baseR.at(p), p);
      if (l.written) mustSurvive.insert(l.content);
      if (r.written) mustSurvive.insert(r.content);
      if (!l.written && !r.written && ((l.moved && l.exists) || (r.moved && r.exists))) mustSurvive.insert(was.content);
    }
    for (const auto* side : {&w.local, &w.cloud}) {
      const auto place = PlacesByID(side == &w.local ? baseL : baseR);
      for (const auto& [p, n] : side->now)
        if (!n.dir && !place.count(n.id)) mustSurvive.insert(n.content);
    }
    int turns = 0;
    while (m.Turn(w, resolver, turn++)) {
      ASSERT_LT(++turns, 50) << "did not settle\nlocal:\n"
                             << ModelDump(w.local.now) << "cloud:\n"
                             << ModelDump(w.cloud.now);
    }
    ASSERT_EQ(ModelView(w.local.now), ModelView(w.cloud.now)) << "round " << round << "\nlocal:\n"
                                                              << ModelDump(w.local.now) << "cloud:\n"
                                                              << ModelDump(w.cloud.now);
    const auto after = ModelContents(w.local.now);
    for (const auto& c : mustSurvive)
      if (!after.count(c)) ADD_FAILURE() << "content lost: " << c << " round " << round;
  }
}

std::uint64_t FuzzIterations() {
  const char* v = std::getenv("FUZZ_ITERATIONS");
  return v != nullptr ? std::strtoull(v, nullptr, 10) : 0;
}

// Runs the seeds and names the first that fails.
void RunPlannerSeeds(const std::vector<std::uint64_t>& seeds, bool movesOnBothSides) {
  // SYNC_PLANNER_TALLY=1 goes on past failures and counts them.
  if (std::getenv("SYNC_PLANNER_TALLY") != nullptr) {
    std::vector<std::uint64_t> failed;
    for (const auto seed : seeds) {
      const int before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
      RunPlannerSeed(seed, movesOnBothSides);
      if (::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() != before)
        failed.push_back(seed);
    }
    std::string list;
    for (std::size_t i = 0; i < failed.size(); ++i) list += " " + std::to_string(failed[i]);
    fprintf(stderr, "planner tally: %zu of %zu seeds failed:%s\n", failed.size(), seeds.size(), list.c_str());
    return;
  }
  for (const auto seed : seeds) {
    RunPlannerSeed(seed, movesOnBothSides);
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "failing seed: " << seed << (movesOnBothSides ? " (moves on both sides)" : " (local moves)")
                    << "; repeat with SYNC_PLANNER_SEED=" << seed;
      return;
    }
  }
}

std::vector<std::uint64_t> RandomSeeds(std::uint64_t first) {
  if (const char* one = std::getenv("SYNC_PLANNER_SEED")) return {std::strtoull(one, nullptr, 10)};
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 0; i < FuzzIterations(); ++i) out.push_back(first + i);
  return out;
}

// The named cases: one start tree on both sides, scripted changes, then
// turns until the sides settle; they must end equal.
class PlannerCaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    w.local.local = true;
    w.cloud.local = false;
  }
  ModelSide Settle() {
    auto resolver = ModelResolver(w);
    for (std::int64_t turn = 0; m.Turn(w, resolver, turn);) {
      if (++turn == 50) {
        ADD_FAILURE() << "did not settle";
        break;
      }
    }
    EXPECT_EQ(ModelView(w.local.now), ModelView(w.cloud.now)) << "local:\n"
                                                              << ModelDump(w.local.now) << "cloud:\n"
                                                              << ModelDump(w.cloud.now);
    return w.local.now;
  }
  PlannerModel m{7, true};
  ModelWorld w;
};

// A rename on one side and an edit on the other: the edit reaches the new
// name, and no copy of the old content stays behind.
TEST_F(PlannerCaseTest, LocalRenameAndCloudEditEndAsTheEditUnderTheNewName) {
  m.Put(w, "a", "old");
  m.UserMove(w.local, "a", "c");
  m.Edit(w.cloud, "a", "new");
  const auto end = Settle();
  EXPECT_EQ(ModelView(end), (std::map<std::string, std::string>{{"c", "new"}}));
}

// A folder moved on one side while the other deletes items inside it: the
// deletes reach the items at their new place.
TEST_F(PlannerCaseTest, CloudDeletesInsideAFolderTheLocalSideMoved) {
  for (const char* p : {"a", "a/a", "b"}) m.Put(w, p, "/");
  m.Put(w, "a/a/a", "x");
  m.Put(w, "a/f", "kept");
  m.UserMove(w.local, "a", "b/d.txt");
  m.UserDelete(w.cloud, "a/a/a");
  m.UserDelete(w.cloud, "a/a");
  const auto end = Settle();
  EXPECT_EQ(ModelView(end), (std::map<std::string, std::string>{{"b", "/"}, {"b/d.txt", "/"}, {"b/d.txt/f", "kept"}}));
}

// A folder moved out of a folder that the other side deletes: the folder
// comes over whole, not as an empty folder.
TEST_F(PlannerCaseTest, FolderMovedOutOfAFolderTheCloudDeletesArrivesWhole) {
  for (const char* p : {"a", "d.txt", "d.txt/a", "d.txt/a/a", "d.txt/a/b", "d.txt/a/b/c", "d.txt/a/c"})
    m.Put(w, p, "/");
  m.Put(w, "d.txt/a/c/f", "deep");
  m.UserMove(w.local, "d.txt/a", "a/d.txt");
  m.UserDelete(w.cloud, "d.txt");
  const auto end = Settle();
  EXPECT_EQ(ModelView(end), (std::map<std::string, std::string>{{"a", "/"},
                                                                {"a/d.txt", "/"},
                                                                {"a/d.txt/a", "/"},
                                                                {"a/d.txt/b", "/"},
                                                                {"a/d.txt/b/c", "/"},
                                                                {"a/d.txt/c", "/"},
                                                                {"a/d.txt/c/f", "deep"}}));
}

// A move into a folder that the other side deletes: the folder stays, with
// all it held, on both sides.
TEST_F(PlannerCaseTest, MoveIntoAFolderTheCloudDeletesKeepsTheFolder) {
  m.Put(w, "f", "/");
  m.Put(w, "f/old", "o");
  m.Put(w, "x", "moved");
  m.UserMove(w.local, "x", "f/x");
  m.UserDelete(w.cloud, "f");
  const auto end = Settle();
  EXPECT_EQ(ModelView(end), (std::map<std::string, std::string>{{"f", "/"}, {"f/old", "o"}, {"f/x", "moved"}}));
}

// Two folders swap their names on one side while the other edits inside
// both: the edits follow the folders.
TEST_F(PlannerCaseTest, FolderSwapWithEditsInsideOnTheOtherSide) {
  for (const char* p : {"A", "B"}) m.Put(w, p, "/");
  m.Put(w, "A/fa", "a1");
  m.Put(w, "B/fb", "b1");
  m.UserMove(w.local, "A", "T");
  m.UserMove(w.local, "B", "A");
  m.UserMove(w.local, "T", "B");
  m.Edit(w.cloud, "A/fa", "a2");
  m.Edit(w.cloud, "B/fb", "b2");
  const auto end = Settle();
  EXPECT_EQ(ModelView(end),
            (std::map<std::string, std::string>{{"A", "/"}, {"A/fb", "b2"}, {"B", "/"}, {"B/fa", "a2"}}));
}

// The cloud replaces a folder by a file while the local side swaps two
// files inside it: the folder comes over whole, swapped, and the cloud's
// file steps aside.
TEST_F(PlannerCaseTest, SwapInsideAFolderTheCloudReplacedByAFileArrivesWhole) {
  m.Put(w, "b", "/");
  m.Put(w, "b/b", "x");
  m.Put(w, "b/c", "y");
  m.UserMove(w.local, "b/b", "b/t");
  m.UserMove(w.local, "b/c", "b/b");
  m.UserMove(w.local, "b/t", "b/c");
  m.UserDelete(w.cloud, "b");
  w.cloud.now["b"] = ModelNode{false, "file", "R-new"};
  m.Report(w.cloud, "b", EventAction::Create);
  auto end = ModelView(Settle());
  std::string aside;
  for (const auto& [p, c] : end)
    if (c == "file") aside = p;
  EXPECT_NE(aside, "b");
  EXPECT_TRUE(aside.starts_with("b(")) << aside;
  end.erase(aside);
  EXPECT_EQ(end, (std::map<std::string, std::string>{{"b", "/"}, {"b/b", "y"}, {"b/c", "x"}}));
}

// The local side replaces a folder by a file while the cloud adds inside
// it: the folder stays whole on both sides, the file under its conflict
// name.
TEST_F(PlannerCaseTest, FileReplacingAFolderTheCloudAddsInsideStepsAside) {
  for (const char* p : {"a", "a/c"}) m.Put(w, p, "/");
  m.Put(w, "a/d.txt", "old");
  m.UserDelete(w.local, "a");
  w.local.now["a"] = ModelNode{false, "mine", "L-new"};
  m.Report(w.local, "a", EventAction::Create);
  w.cloud.now["a/c/c"] = ModelNode{false, "theirs", "R-new"};
  m.Report(w.cloud, "a/c/c", EventAction::Create);
  const auto end = Settle();
  EXPECT_EQ(ModelView(end),
            (std::map<std::string, std::string>{
                {"a", "/"}, {"a/c", "/"}, {"a/c/c", "theirs"}, {"a/d.txt", "old"}, {"a(host)", "mine"}}));
}

// The cloud deletes a folder and then swaps the folder above it with
// another, while the local side adds inside the deleted one: the delete
// yields and the folder comes over whole at its new place.
TEST_F(PlannerCaseTest, AddInsideAFolderTheCloudDeletedAndMovedWithASwap) {
  for (const char* p : {"a", "a/b", "a/b/k", "c"}) m.Put(w, p, "/");
  m.Put(w, "c/f", "cf");
  m.UserDelete(w.cloud, "a/b");
  m.UserMove(w.cloud, "c", "t");
  m.UserMove(w.cloud, "a", "c");
  m.UserMove(w.cloud, "t", "a");
  w.local.now["a/b/new"] = ModelNode{false, "added", "L-new"};
  m.Report(w.local, "a/b/new", EventAction::Create);
  const auto end = Settle();
  EXPECT_EQ(ModelView(end),
            (std::map<std::string, std::string>{
                {"a", "/"}, {"a/f", "cf"}, {"c", "/"}, {"c/b", "/"}, {"c/b/k", "/"}, {"c/b/new", "added"}}));
}

// The cloud deletes a file and swaps the folder holding it with another,
// while the local side renames that file: the delete yields to the rename,
// which comes over as the whole file at the folder's new place.
TEST_F(PlannerCaseTest, RenameOfAFileTheCloudDeletedInsideASwappedFolder) {
  for (const char* p : {"A", "B"}) m.Put(w, p, "/");
  m.Put(w, "A/x", "kept");
  m.UserDelete(w.cloud, "A/x");
  m.UserMove(w.cloud, "A", "t");
  m.UserMove(w.cloud, "B", "A");
  m.UserMove(w.cloud, "t", "B");
  m.UserMove(w.local, "A/x", "A/y");
  const auto end = Settle();
  EXPECT_EQ(ModelView(end), (std::map<std::string, std::string>{{"A", "/"}, {"B", "/"}, {"B/y", "kept"}}));
}

// A file deleted and another renamed into its name, while the cloud edits
// the renamed one or leaves it: the sides end the same, nothing lost.
TEST_F(PlannerCaseTest, RenameIntoTheNameOfADeletedFileSettles) {
  for (const bool cloudEdits : {false, true}) {
    SCOPED_TRACE(cloudEdits ? "cloud edits" : "cloud idle");
    w = ModelWorld{};
    SetUp();
    m.Put(w, "d", "/");
    m.Put(w, "d/b", "gone");
    m.Put(w, "d/d", "moved");
    m.UserDelete(w.local, "d/b");
    m.UserMove(w.local, "d/d", "d/b");
    if (cloudEdits) m.Edit(w.cloud, "d/d", "edited");
    const auto end = ModelView(Settle());
    EXPECT_EQ(end.count("d/b") ? end.at("d/b") : "", "moved");
    EXPECT_FALSE(std::any_of(end.begin(), end.end(), [](const auto& kv) { return kv.second == "gone"; }));
    if (cloudEdits) {
      EXPECT_TRUE(std::any_of(end.begin(), end.end(), [](const auto& kv) { return kv.second == "edited"; }));
    }
  }
}

// The local file that steps aside for the cloud's folder finds its
// conflict name taken by a file renamed into it in the same turn: it takes
// a numbered name instead of being lost.
TEST_F(PlannerCaseTest, ConflictCopyWhoseNameARenameTookTakesANumber) {
  m.Put(w, "x", "renamed");
  m.UserMove(w.local, "x", "c(host)");
  w.local.now["c"] = ModelNode{false, "mine", "L-new"};
  m.Report(w.local, "c", EventAction::Create);
  w.cloud.now["c"] = ModelNode{true, "", "R-new"};
  m.Report(w.cloud, "c", EventAction::Create);
  const auto end = Settle();
  EXPECT_EQ(ModelView(end),
            (std::map<std::string, std::string>{{"c", "/"}, {"c(host)", "renamed"}, {"c(host)-2", "mine"}}));
}

// Two folders swap their names on one side; the other deletes one of them
// and a file inside the other. The deleted folder comes over whole at its
// new name, and the file's delete still follows the file, though a folder
// of its name now comes over where it stood.
TEST_F(PlannerCaseTest, FolderSwapWhileTheCloudDeletesOneAndAFileInTheOther) {
  for (const char* p : {"b", "b/b", "b/c", "b/c/a"}) m.Put(w, p, "/");
  m.Put(w, "b/b/a", "x");
  m.UserMove(w.local, "b/b", "b/t");
  m.UserMove(w.local, "b/c", "b/b");
  m.UserMove(w.local, "b/t", "b/c");
  m.UserDelete(w.cloud, "b/b/a");
  m.UserDelete(w.cloud, "b/c");
  const auto end = Settle();
  EXPECT_EQ(ModelView(end),
            (std::map<std::string, std::string>{{"b", "/"}, {"b/b", "/"}, {"b/b/a", "/"}, {"b/c", "/"}}));
}

// A folder deleted and another renamed into its name in the same pass:
// the other side still holds the deleted one there, so the renamed folder
// arrives whole over it; what the other side added to the deleted folder
// meanwhile stays, what it deleted in the renamed one stays deleted.
TEST_F(PlannerCaseTest, FolderRenamedOntoAFolderDeletedInTheSamePass) {
  for (const bool cloudChanges : {false, true}) {
    SCOPED_TRACE(cloudChanges ? "cloud changes" : "cloud idle");
    w = ModelWorld{};
    SetUp();
    for (const char* p : {"b", "b/b", "b/b/c", "b/c"}) m.Put(w, p, "/");
    m.Put(w, "b/b/f", "moved");
    m.Put(w, "b/c/g", "old");
    m.UserDelete(w.local, "b/c");
    m.UserMove(w.local, "b/b", "b/c");
    std::map<std::string, std::string> want = {{"b", "/"}, {"b/c", "/"}, {"b/c/c", "/"}, {"b/c/f", "moved"}};
    if (cloudChanges) {
      w.cloud.now["b/c/d.txt"] = ModelNode{false, "added", "R-new"};
      m.Report(w.cloud, "b/c/d.txt", EventAction::Create);
      m.UserDelete(w.cloud, "b/b/c");
      want.erase("b/c/c");
      want["b/c/d.txt"] = "added";
    }
    EXPECT_EQ(ModelView(Settle()), want);
  }
}

// One side deletes a file and then swaps its folder with a sibling; the
// other edits the file. The delete and the edit meet only at the folder's
// new place: the edit wins there, on both sides.
TEST_F(PlannerCaseTest, EditOfAFileDeletedInsideASwappedFolderWins) {
  m.Put(w, "b", "/");
  m.Put(w, "b/b", "old");
  m.Put(w, "c", "cf");
  m.UserDelete(w.local, "b/b");
  m.UserMove(w.local, "b", "t");
  m.UserMove(w.local, "c", "b");
  m.UserMove(w.local, "t", "c");
  m.Edit(w.cloud, "b/b", "new");
  EXPECT_EQ(ModelView(Settle()), (std::map<std::string, std::string>{{"b", "cf"}, {"c", "/"}, {"c/b", "new"}}));
}

// One side moves a folder away and makes a new one of the same name; the
// other adds inside the old one. The addition follows the moved folder,
// and the new folder stays empty on both sides.
TEST_F(PlannerCaseTest, FolderMovedAwayAndMadeAgainWhileTheCloudAddsInside) {
  for (const char* p : {"a", "a/k", "c"}) m.Put(w, p, "/");
  m.Put(w, "a/f", "old");
  m.UserMove(w.local, "a", "c/x");
  w.local.now["a"] = ModelNode{true, "", "L-new"};
  m.Report(w.local, "a", EventAction::Create);
  w.cloud.now["a/k/n"] = ModelNode{false, "added", "R-new"};
  m.Report(w.cloud, "a/k/n", EventAction::Create);
  EXPECT_EQ(ModelView(Settle()),
            (std::map<std::string, std::string>{
                {"a", "/"}, {"c", "/"}, {"c/x", "/"}, {"c/x/f", "old"}, {"c/x/k", "/"}, {"c/x/k/n", "added"}}));
}

// One side moves a file out of a folder and deletes the folder; the other
// adds inside it. The folder comes back with the addition, but without the
// file that moved out: that one stands only at its new place.
TEST_F(PlannerCaseTest, FolderDeleteYieldsButAFileMovedOutStaysOut) {
  m.Put(w, "a", "/");
  m.Put(w, "a/a", "x");
  m.Put(w, "a/b", "moved");
  m.UserMove(w.local, "a/b", "b");
  m.UserDelete(w.local, "a");
  w.cloud.now["a/c"] = ModelNode{true, "", "R-new"};
  m.Report(w.cloud, "a/c", EventAction::Create);
  EXPECT_EQ(ModelView(Settle()),
            (std::map<std::string, std::string>{{"a", "/"}, {"a/a", "x"}, {"a/c", "/"}, {"b", "moved"}}));
}

// Both sides move one file; the cloud's place wins, inside a folder that
// the local side swapped with a file: the file lands in that folder at its
// new name.
TEST_F(PlannerCaseTest, FileMovedOnBothSidesIntoAFolderTheLocalSideSwapped) {
  m.Put(w, "a", "/");
  m.Put(w, "b", "bf");
  m.Put(w, "c", "moved");
  m.UserMove(w.local, "a", "t");
  m.UserMove(w.local, "b", "a");
  m.UserMove(w.local, "t", "b");
  m.UserMove(w.local, "c", "d.txt");
  m.UserMove(w.cloud, "c", "a/d.txt");
  EXPECT_EQ(ModelView(Settle()), (std::map<std::string, std::string>{{"a", "bf"}, {"b", "/"}, {"b/d.txt", "moved"}}));
}

// Both users edit one file: both versions stay, the local one under its
// conflict name.
TEST_F(PlannerCaseTest, BothSidesEditOneFileAndBothVersionsStay) {
  m.Put(w, "n.txt", "old");
  m.Edit(w.local, "n.txt", "mine");
  m.Edit(w.cloud, "n.txt", "theirs!");
  const auto end = Settle();
  EXPECT_EQ(ModelView(end), (std::map<std::string, std::string>{{"n.txt", "theirs!"}, {"n(host).txt", "mine"}}));
}

// The local side renames a folder and makes a file under its old name; the
// cloud adds inside the folder. The file is only new: the folder, with the
// addition, stands at its new name on both sides.
TEST_F(PlannerCaseTest, FileMadeWhereTheLocalSideRenamedAFolderAwayIsOnlyNew) {
  m.Put(w, "d", "/");
  m.UserMove(w.local, "d", "c");
  w.local.now["d"] = ModelNode{false, "made", "L-new"};
  m.Report(w.local, "d", EventAction::Create);
  w.cloud.now["d/n"] = ModelNode{false, "added", "R-new"};
  m.Report(w.cloud, "d/n", EventAction::Create);
  EXPECT_EQ(ModelView(Settle()), (std::map<std::string, std::string>{{"c", "/"}, {"c/n", "added"}, {"d", "made"}}));
}

// The local side swaps two folders; the cloud adds a file into one of them
// under a name the other folder holds a subfolder by. The file follows its
// folder to the new name and meets nothing there.
TEST_F(PlannerCaseTest, FileAddedIntoAFolderTheLocalSideSwappedFollowsIt) {
  for (const char* p : {"a", "b", "b/x"}) m.Put(w, p, "/");
  m.Put(w, "b/x/f", "inner");
  m.UserMove(w.local, "a", "t");
  m.UserMove(w.local, "b", "a");
  m.UserMove(w.local, "t", "b");
  w.cloud.now["a/x"] = ModelNode{false, "added", "R-new"};
  m.Report(w.cloud, "a/x", EventAction::Create);
  EXPECT_EQ(ModelView(Settle()), (std::map<std::string, std::string>{
                                     {"a", "/"}, {"a/x", "/"}, {"a/x/f", "inner"}, {"b", "/"}, {"b/x", "added"}}));
}

// The local side moves a folder into one the cloud deletes; the cloud edits
// a file inside the moved folder. The deleted folder comes back holding the
// moved one, and the edit is what stands on both sides.
TEST_F(PlannerCaseTest, FolderMovedIntoOneTheCloudDeletesKeepsTheCloudsEdit) {
  for (const char* p : {"a", "d"}) m.Put(w, p, "/");
  m.Put(w, "d/c", "old");
  m.UserMove(w.local, "d", "a/d");
  m.Edit(w.cloud, "d/c", "edited");
  m.UserDelete(w.cloud, "a");
  EXPECT_EQ(ModelView(Settle()), (std::map<std::string, std::string>{{"a", "/"}, {"a/d", "/"}, {"a/d/c", "edited"}}));
}

// The local side moves a folder into one the cloud renames (alone or in a
// swap); the cloud adds inside the moved folder. The addition follows both
// moves.
TEST_F(PlannerCaseTest, AddInsideAFolderMovedIntoOneTheCloudRenames) {
  for (const bool swap : {false, true}) {
    SCOPED_TRACE(swap ? "swap" : "rename");
    w = ModelWorld{};
    SetUp();
    for (const char* p : {"a", "a/b", "f"}) m.Put(w, p, "/");
    if (swap) m.Put(w, "g", "file");
    m.UserMove(w.local, "a", "f/a");
    if (swap) {
      m.UserMove(w.cloud, "f", "t");
      m.UserMove(w.cloud, "g", "f");
      m.UserMove(w.cloud, "t", "g");
    } else {
      m.UserMove(w.cloud, "f", "g");
    }
    w.cloud.now["a/b/n"] = ModelNode{false, "added", "R-new"};
    m.Report(w.cloud, "a/b/n", EventAction::Create);
    auto want = std::map<std::string, std::string>{{"g", "/"}, {"g/a", "/"}, {"g/a/b", "/"}, {"g/a/b/n", "added"}};
    if (swap) want["f"] = "file";
    EXPECT_EQ(ModelView(Settle()), want);
  }
}

// The cloud removes a folder and makes one of its name again, inside a
// folder that the local side swaps with a file. The folder made again
// keeps what the local side still holds in the old one, at the place the
// swap took it.
TEST_F(PlannerCaseTest, FolderMadeAgainInsideAFolderTheLocalSideSwapped) {
  for (const char* p : {"a", "a/b"}) m.Put(w, p, "/");
  m.Put(w, "a/b/f", "kept");
  m.Put(w, "c", "file");
  m.UserMove(w.local, "a", "t");
  m.UserMove(w.local, "c", "a");
  m.UserMove(w.local, "t", "c");
  m.UserDelete(w.cloud, "a/b");
  w.cloud.now["a/b"] = ModelNode{true, "", "R-new"};
  m.Report(w.cloud, "a/b", EventAction::Create);
  EXPECT_EQ(ModelView(Settle()),
            (std::map<std::string, std::string>{{"a", "file"}, {"c", "/"}, {"c/b", "/"}, {"c/b/f", "kept"}}));
}

// The local side swaps two files; the cloud deletes one of them and makes
// a folder of its name. The file moved onto the folder's name steps aside
// under its conflict name, which a copy from an earlier turn already holds
// on both sides: it takes the next free one, and nothing is left behind.
TEST_F(PlannerCaseTest, FileSwappedOntoANewFolderPassesOverAConflictNameInUse) {
  const std::string copy = fs::AutoRenameLocalFile("b");
  const std::string next = std::string(fs::PathBase(copy)) + "-2" + std::string(fs::PathExt(copy));
  m.Put(w, "a", "A");
  m.Put(w, "b", "B");
  m.Put(w, copy, "old copy");
  m.UserMove(w.local, "a", "t");
  m.UserMove(w.local, "b", "a");
  m.UserMove(w.local, "t", "b");
  m.UserDelete(w.cloud, "b");
  w.cloud.now["b"] = ModelNode{true, "", "R-new"};
  m.Report(w.cloud, "b", EventAction::Create);
  EXPECT_EQ(ModelView(Settle()),
            (std::map<std::string, std::string>{{"a", "B"}, {"b", "/"}, {copy, "old copy"}, {next, "A"}}));
}

// The cloud deletes a folder and renames another onto its name; the local
// side edits a file of the deleted folder. The edit survives: under its own
// name where the arriving folder holds nothing of it, under its conflict
// name where the arriving folder holds a folder or a file of that name.
TEST_F(PlannerCaseTest, EditInAFolderTheCloudReplacedByRenamingAnotherOntoIt) {
  struct Case {
    const char* what;
    const char* held;  // what the renamed folder holds under the edited file's name
    std::map<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {"name free", nullptr, {{"a", "/"}, {"a/c", "edited"}, {"a/x", "inner"}}},
      {"folder of that name", "/", {{"a", "/"}, {"a/c", "/"}, {"a/c(host)", "edited"}, {"a/x", "inner"}}},
      {"file of that name", "theirs", {{"a", "/"}, {"a/c", "theirs"}, {"a/c(host)", "edited"}, {"a/x", "inner"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    w = ModelWorld{};
    SetUp();
    for (const char* p : {"a", "b"}) m.Put(w, p, "/");
    m.Put(w, "a/c", "old");
    m.Put(w, "b/x", "inner");
    if (c.held) m.Put(w, "b/c", c.held);
    m.UserDelete(w.cloud, "a");
    m.UserMove(w.cloud, "b", "a");
    m.Edit(w.local, "a/c", "edited");
    EXPECT_EQ(ModelView(Settle()), c.want);
  }
}

// The cloud deletes a folder, item by item, and renames another onto its
// name; the local side moves the deleted folder elsewhere. What the renamed
// folder holds stays in it: it does not follow the local move of the old
// folder, whose own items stand where that move took them.
TEST_F(PlannerCaseTest, FolderRenamedOntoADeletedOneKeepsItsItemsWhereTheOldOneMoved) {
  for (const char* p : {"a", "a/d.txt", "c"}) m.Put(w, p, "/");
  m.Put(w, "a/c", "renamed");
  m.Put(w, "c/d.txt", "moved");
  for (const char* p : {"c/d.txt", "c"}) m.Report(w.cloud, p, EventAction::Delete);
  ModelErase(w.cloud.now, "c");
  m.UserMove(w.cloud, "a", "c");
  m.UserMove(w.local, "c", "a/a");
  const auto end = ModelView(Settle());
  for (const auto& [p, want] : std::map<std::string, std::string>{
           {"c", "/"}, {"c/c", "renamed"}, {"c/d.txt", "/"}, {"a/a", "/"}, {"a/a/d.txt", "moved"}}) {
    EXPECT_EQ(end.count(p) ? end.at(p) : "(none)", want) << p;
  }
}

// The local side swaps a folder with a file and renames a file inside
// another folder, which the cloud moves into the swapped one. The rename
// follows the cloud's move and then the swap, which runs before it over
// there: it meets the file at the folder's new name.
TEST_F(PlannerCaseTest, RenameInAFolderTheCloudMovesIntoOneTheLocalSideSwapped) {
  for (const char* p : {"a", "d", "d/k"}) m.Put(w, p, "/");
  m.Put(w, "b", "file");
  m.Put(w, "d/c", "renamed");
  m.UserMove(w.local, "a", "t");
  m.UserMove(w.local, "b", "a");
  m.UserMove(w.local, "t", "b");
  m.UserMove(w.local, "d/c", "d/e");
  m.UserMove(w.cloud, "d", "a/d");
  EXPECT_EQ(ModelView(Settle()), (std::map<std::string, std::string>{
                                     {"a", "file"}, {"b", "/"}, {"b/d", "/"}, {"b/d/e", "renamed"}, {"b/d/k", "/"}}));
}

// The local side swaps two folders inside one folder, which the cloud moves
// into a third, and swaps that third one with its sibling. The first swap
// runs over there before the second: it follows the cloud's move only, and
// the second swap carries it on.
TEST_F(PlannerCaseTest, SwapInAFolderTheCloudMovesIntoOneTheLocalSideSwapsAfterIt) {
  for (const char* p : {"a", "a/x", "a/y", "c", "c/p", "c/q"}) m.Put(w, p, "/");
  m.Put(w, "a/x/f", "fx");
  m.Put(w, "c/p/g", "gp");
  for (const auto& dir : {std::string("a"), std::string("c")}) {
    const std::string one = dir == "a" ? "a/x" : "c/p", two = dir == "a" ? "a/y" : "c/q";
    m.UserMove(w.local, one, dir + "/t");
    m.UserMove(w.local, two, one);
    m.UserMove(w.local, dir + "/t", two);
  }
  m.UserMove(w.cloud, "a", "c/p/a");
  EXPECT_EQ(ModelView(Settle()), (std::map<std::string, std::string>{{"c", "/"},
                                                                     {"c/p", "/"},
                                                                     {"c/q", "/"},
                                                                     {"c/q/g", "gp"},
                                                                     {"c/q/a", "/"},
                                                                     {"c/q/a/x", "/"},
                                                                     {"c/q/a/y", "/"},
                                                                     {"c/q/a/y/f", "fx"}}));
}

// The cloud deletes a folder, item by item, and renames another onto its
// name; the local side deletes a file of the renamed folder whose name a
// folder of the deleted one holds. The file's delete follows the rename,
// and the deleted folder's item of that name still goes on both sides.
TEST_F(PlannerCaseTest, DeleteInAFolderRenamedOntoADeletedOneLeavesNothingOfTheOld) {
  for (const char* p : {"b", "d", "d/c"}) m.Put(w, p, "/");
  m.Put(w, "b/c", "gone");
  m.Put(w, "b/k", "kept");
  m.Put(w, "d/c/a", "old");
  for (const char* p : {"d/c/a", "d/c", "d"}) m.Report(w.cloud, p, EventAction::Delete);
  ModelErase(w.cloud.now, "d");
  m.UserMove(w.cloud, "b", "d");
  m.UserDelete(w.local, "b/c");
  EXPECT_EQ(ModelView(Settle()), (std::map<std::string, std::string>{{"d", "/"}, {"d/k", "kept"}}));
}

// The cloud deletes a folder, reported alone as its feed may, and renames
// another onto its name. What the local side still holds of the deleted
// folder goes too, but for what the local side changed meanwhile: an edit,
// or a folder it added into.
TEST_F(PlannerCaseTest, FolderDeleteReportedAloneUnderARenamedFolderTakesTheRest) {
  struct Case {
    const char* what;
    std::function<void()> local;
    std::map<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {"local idle", [] {}, {{"a", "/"}, {"a/x", "inner"}}},
      {"local edits", [&] { m.Edit(w.local, "a/f", "edited"); }, {{"a", "/"}, {"a/f", "edited"}, {"a/x", "inner"}}},
      {"local adds",
       [&] {
         w.local.now["a/k/n"] = ModelNode{false, "added", "L-new"};
         m.Report(w.local, "a/k/n", EventAction::Create);
       },
       {{"a", "/"}, {"a/k", "/"}, {"a/k/n", "added"}, {"a/x", "inner"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    w = ModelWorld{};
    SetUp();
    for (const char* p : {"a", "a/k", "b"}) m.Put(w, p, "/");
    m.Put(w, "a/f", "old");
    m.Put(w, "b/x", "inner");
    m.Report(w.cloud, "a", EventAction::Delete);
    ModelErase(w.cloud.now, "a");
    m.UserMove(w.cloud, "b", "a");
    c.local();
    EXPECT_EQ(ModelView(Settle()), c.want);
  }
}

// The local side deletes a folder and renames another onto its name; the
// cloud moves the deleted folder away and renames a third onto the name.
// The cloud's folder steps aside under its conflict name without taking
// along what the local folder brought there.
TEST_F(PlannerCaseTest, FolderRenamedOntoADeletedOneMeetsTheCloudsOwnThere) {
  for (const char* p : {"a", "c", "c/b", "d"}) m.Put(w, p, "/");
  m.Put(w, "d/b", "old");
  m.UserDelete(w.local, "d");
  m.UserMove(w.local, "c", "d");
  m.UserMove(w.cloud, "d", "e");
  m.UserMove(w.cloud, "a", "d");
  const auto end = ModelView(Settle());
  EXPECT_EQ(end.count("d/b") ? end.at("d/b") : "(none)", "/");
  for (const auto& [p, what] : end)
    EXPECT_FALSE(p.rfind("d(", 0) == 0 && p.find('/') != std::string::npos) << p << " went into the conflict copy";
}

// The local side renames a folder onto a name where the cloud makes a new
// folder; the cloud removes a folder inside the renamed one and makes it
// again. The renamed folder steps aside under its conflict name, and what
// it still holds of the folder made again goes there with it, not into the
// cloud's new folder.
TEST_F(PlannerCaseTest, FolderMadeAgainInsideAFolderRenamedOntoANewOne) {
  const std::string copy = fs::AutoRenameLocalFile("b");
  for (const char* p : {"a", "a/b"}) m.Put(w, p, "/");
  m.Put(w, "a/b/f", "kept");
  m.UserMove(w.local, "a", "b");
  for (const char* p : {"a/b/f", "a/b"}) m.Report(w.cloud, p, EventAction::Delete);
  ModelErase(w.cloud.now, "a/b");
  w.cloud.now["a/b"] = ModelNode{true, "", "R-new"};
  m.Report(w.cloud, "a/b", EventAction::Create);
  w.cloud.now["b"] = ModelNode{true, "", "R-new-2"};
  m.Report(w.cloud, "b", EventAction::Create);
  EXPECT_EQ(ModelView(Settle()),
            (std::map<std::string, std::string>{{"b", "/"}, {copy, "/"}, {copy + "/b", "/"}, {copy + "/b/f", "kept"}}));
}

// The local side deletes a folder and a file of another, then renames the
// other onto the deleted one's name; the cloud deletes that file too and
// adds into a subfolder of the deleted folder named as the file. The
// subfolder comes back whole, and the file's delete, done on both sides,
// does not follow the rename and take it.
TEST_F(PlannerCaseTest, FileDeletedOnBothSidesStaysOutOfAFolderRenamedOverADeletedOne) {
  for (const char* p : {"b", "b/b", "d"}) m.Put(w, p, "/");
  m.Put(w, "b/b/f", "old");
  m.Put(w, "d/b", "gone");
  m.Put(w, "d/k", "kept");
  m.UserDelete(w.local, "b");
  m.UserDelete(w.local, "d/b");
  m.UserMove(w.local, "d", "b");
  m.Report(w.cloud, "d/b", EventAction::Delete);
  ModelErase(w.cloud.now, "d/b");
  w.cloud.now["b/b/n"] = ModelNode{false, "added", "R-new"};
  m.Report(w.cloud, "b/b/n", EventAction::Create);
  EXPECT_EQ(ModelView(Settle()), (std::map<std::string, std::string>{
                                     {"b", "/"}, {"b/b", "/"}, {"b/b/f", "old"}, {"b/b/n", "added"}, {"b/k", "kept"}}));
}

// One side moves a folder elsewhere while the other moves an item into it.
// The folder moves whole, with what it held and the item moved in: an item
// moved in changes nothing of the folder where it stood.
TEST_F(PlannerCaseTest, FolderMovedWhileTheOtherSideMovesAnItemIntoIt) {
  for (const bool cloudMovesFolder : {true, false}) {
    SCOPED_TRACE(cloudMovesFolder ? "cloud moves the folder" : "local side moves the folder");
    w = ModelWorld{};
    SetUp();
    for (const char* p : {"a", "a/x", "c", "c/c"}) m.Put(w, p, "/");
    m.Put(w, "c/c/f", "inner");
    m.UserMove(cloudMovesFolder ? w.local : w.cloud, "a/x", "c/c/x");
    m.UserMove(cloudMovesFolder ? w.cloud : w.local, "c/c", "d");
    EXPECT_EQ(ModelView(Settle()),
              (std::map<std::string, std::string>{{"a", "/"}, {"c", "/"}, {"d", "/"}, {"d/f", "inner"}, {"d/x", "/"}}));
  }
}

// The local side deletes a folder and renames a sibling onto its name;
// the cloud renames the folder above both. What the renamed folder holds
// goes up with it, at the place the cloud's rename took them.
TEST_F(PlannerCaseTest, FolderRenamedOverADeletedOneInAFolderTheCloudRenames) {
  for (const char* p : {"c", "c/b", "c/d"}) m.Put(w, p, "/");
  m.Put(w, "c/d/a", "inner");
  m.UserDelete(w.local, "c/b");
  m.UserMove(w.local, "c/d", "c/b");
  m.UserMove(w.cloud, "c", "e");
  EXPECT_EQ(ModelView(Settle()), (std::map<std::string, std::string>{{"e", "/"}, {"e/b", "/"}, {"e/b/a", "inner"}}));
}

// The local side renames a folder; the cloud empties it, moves a subfolder
// out of it and deletes it. The renamed folder comes back, but for the
// subfolder, which goes by the cloud's move; the delete of the file the
// subfolder held goes with it, and nothing of it is left on one side.
TEST_F(PlannerCaseTest, DeleteInAFolderMovedOutOfOneTheOtherSideRenamed) {
  for (const char* p : {"d", "d/c"}) m.Put(w, p, "/");
  m.Put(w, "d/b", "kept");
  m.Put(w, "d/c/f", "gone");
  m.UserMove(w.local, "d", "a");
  for (const char* p : {"d/c/f", "d/b"}) m.Report(w.cloud, p, EventAction::Delete);
  for (const char* p : {"d/c/f", "d/b"}) ModelErase(w.cloud.now, p);
  m.UserMove(w.cloud, "d/c", "c");
  m.Report(w.cloud, "d", EventAction::Delete);
  ModelErase(w.cloud.now, "d");
  EXPECT_EQ(ModelView(Settle()), (std::map<std::string, std::string>{{"a", "/"}, {"a/b", "kept"}, {"c", "/"}}));
}

// The local side edits a file in a folder and renames another folder onto
// that folder's name as the cloud will hold it; the cloud deletes the
// folder and swaps the two folders above. The edit brings the deleted
// folder back where the cloud's swap put it, though the rename, which
// follows the swap elsewhere, named that place first.
TEST_F(PlannerCaseTest, FolderBroughtBackWhereARenameThatFollowedASwapNamedIt) {
  for (const char* p : {"c", "c/b", "d.txt", "d.txt/d.txt"}) m.Put(w, p, "/");
  m.Put(w, "d.txt/d.txt/f", "old");
  m.Edit(w.local, "d.txt/d.txt/f", "edit");
  m.UserMove(w.local, "c/b", "c/d.txt");
  for (const char* p : {"d.txt/d.txt/f", "d.txt/d.txt"}) m.Report(w.cloud, p, EventAction::Delete);
  ModelErase(w.cloud.now, "d.txt/d.txt");
  m.UserMove(w.cloud, "d.txt", "t");
  m.UserMove(w.cloud, "c", "d.txt");
  m.UserMove(w.cloud, "t", "c");
  EXPECT_EQ(ModelView(Settle()),
            (std::map<std::string, std::string>{
                {"c", "/"}, {"c/d.txt", "/"}, {"c/d.txt/f", "edit"}, {"d.txt", "/"}, {"d.txt/d.txt", "/"}}));
}

// One side moves a folder away and makes a new one of its name; the other
// moves a file out of the old folder. The file's move finds it where the
// folder went: the new folder is no delete of it.
TEST_F(PlannerCaseTest, FileMovedOutOfAFolderTheOtherSideMovedAndMadeAgain) {
  for (const bool localMovesFolder : {true, false}) {
    SCOPED_TRACE(localMovesFolder ? "local side moves the folder" : "cloud moves the folder");
    w = ModelWorld{};
    SetUp();
    for (const char* p : {"a", "a/c"}) m.Put(w, p, "/");
    m.Put(w, "a/c/f", "moved");
    auto& folderSide = localMovesFolder ? w.local : w.cloud;
    m.UserMove(folderSide, "a/c", "c");
    folderSide.now["a/c"] = ModelNode{true, "", localMovesFolder ? "L-new" : "R-new"};
    m.Report(folderSide, "a/c", EventAction::Create);
    m.UserMove(localMovesFolder ? w.cloud : w.local, "a/c/f", "a/f");
    EXPECT_EQ(ModelView(Settle()),
              (std::map<std::string, std::string>{{"a", "/"}, {"a/c", "/"}, {"a/f", "moved"}, {"c", "/"}}));
  }
}

// Crossed moves: the local side moves a folder into a second one, the
// cloud moves the second into the first. Neither move can run where the
// other did; the cloud's stands, the first folder goes back locally, and
// what each side changed inside reaches the other where the folders end.
TEST_F(PlannerCaseTest, CrossedFolderMovesEndAsTheCloudsMove) {
  for (const char* p : {"a", "d.txt"}) m.Put(w, p, "/");
  m.Put(w, "a/f", "f");
  m.Put(w, "d.txt/g", "g");
  m.UserMove(w.local, "a", "d.txt/a");
  m.Edit(w.local, "d.txt/a/f", "local edit");
  m.UserMove(w.cloud, "d.txt", "a/d.txt");
  m.Edit(w.cloud, "a/d.txt/g", "cloud edit");
  EXPECT_EQ(ModelView(Settle()),
            (std::map<std::string, std::string>{
                {"a", "/"}, {"a/d.txt", "/"}, {"a/d.txt/g", "cloud edit"}, {"a/f", "local edit"}}));
}

// One side moves a folder out of another and deletes that one; the other
// renames an item in the folder moved out, and may add to the one deleted.
// The rename's source went out with the move, not with the delete: it
// goes on as a rename, with what the item holds.
TEST_F(PlannerCaseTest, RenameInAFolderMovedOutOfOneTheOtherSideDeletes) {
  for (const bool cloudDeletes : {true, false}) {
    for (const bool adds : {false, true}) {
      SCOPED_TRACE(std::string(cloudDeletes ? "cloud" : "local side") + " deletes; " +
                   (adds ? "the other side adds to the deleted folder" : "nothing added"));
      w = ModelWorld{};
      SetUp();
      auto& deleting = cloudDeletes ? w.cloud : w.local;
      auto& renaming = cloudDeletes ? w.local : w.cloud;
      for (const char* p : {"x", "x/d", "x/d/a", "x/d/b"}) m.Put(w, p, "/");
      m.Put(w, "x/d/a/f", "f");
      if (adds) {
        renaming.now["x/n"] = ModelNode{true, "", "new"};
        m.Report(renaming, "x/n", EventAction::Create);
      }
      m.UserMove(renaming, "x/d/a", "x/d/c");
      m.UserMove(deleting, "x/d", "d");
      m.UserDelete(deleting, "x");
      std::map<std::string, std::string> want = {{"d", "/"}, {"d/b", "/"}, {"d/c", "/"}, {"d/c/f", "f"}};
      if (adds) want.insert({{"x", "/"}, {"x/n", "/"}});
      EXPECT_EQ(ModelView(Settle()), want);
    }
  }
}

// The local side deletes a folder and renames the one above it; the cloud
// moves a file into the deleted folder, which so comes back. The file
// arrives by its move, which followed the rename: it is not brought over
// a second time as a new file, nor left at its old place.
TEST_F(PlannerCaseTest, FileMovedIntoAFolderDeletedUnderARenamedOneArrivesOnce) {
  for (const bool localRenamesFile : {false, true}) {
    SCOPED_TRACE(localRenamesFile ? "local side renames the file too" : "file moved in the cloud only");
    w = ModelWorld{};
    SetUp();
    for (const char* p : {"a", "a/a", "a/a/b"}) m.Put(w, p, "/");
    m.Put(w, "b", "moved");
    m.UserDelete(w.local, "a/a");
    m.UserMove(w.local, "a", "e");
    if (localRenamesFile) m.UserMove(w.local, "b", "x");
    m.UserMove(w.cloud, "b", "a/a/c");
    EXPECT_EQ(ModelView(Settle()),
              (std::map<std::string, std::string>{{"e", "/"}, {"e/a", "/"}, {"e/a/b", "/"}, {"e/a/c", "moved"}}));
  }
}

// The local side deletes a folder and swaps the folder above it with a
// second one; the cloud adds a file in the deleted folder and a file of
// the same name in the second folder. The new file follows the swap
// away; the deleted folder comes back where the swap put it, itself and
// not only what it holds.
TEST_F(PlannerCaseTest, FolderBroughtBackWhereANewFileThatFollowedASwapWasMade) {
  for (const char* p : {"a", "a/b", "a/b/a", "d"}) m.Put(w, p, "/");
  m.UserDelete(w.local, "a/b");
  m.UserMove(w.local, "a", "t");
  m.UserMove(w.local, "d", "a");
  m.UserMove(w.local, "t", "d");
  for (const auto& [p, content] : {std::pair{"a/b/c", "new"}, std::pair{"d/b", "file"}}) {
    w.cloud.now[p] = ModelNode{false, content, std::string("R-") + p};
    m.Report(w.cloud, p, EventAction::Create);
  }
  EXPECT_EQ(ModelView(Settle()),
            (std::map<std::string, std::string>{
                {"a", "/"}, {"a/b", "file"}, {"d", "/"}, {"d/b", "/"}, {"d/b/a", "/"}, {"d/b/c", "new"}}));
}

// The local side deletes a folder and swaps two files; the cloud deletes
// one of them and moves the folder onto its name. The file renamed there
// locally steps aside under its conflict name; the local delete inside
// the folder stays with the folder, which holds it, not with the file.
TEST_F(PlannerCaseTest, DeleteInAFolderMovedOntoARenamedFileStaysWithTheFolder) {
  for (const char* p : {"a", "c"}) m.Put(w, p, "/");
  m.Put(w, "a/a", "inner");
  m.Put(w, "c/a", "x");
  m.Put(w, "c/b", "y");
  m.UserDelete(w.local, "a");
  m.UserMove(w.local, "c/a", "c/t");
  m.UserMove(w.local, "c/b", "c/a");
  m.UserMove(w.local, "c/t", "c/b");
  m.UserDelete(w.cloud, "c/a");
  m.UserMove(w.cloud, "a", "c/a");
  EXPECT_EQ(ModelView(Settle()),
            (std::map<std::string, std::string>{{"c", "/"}, {"c/a", "/"}, {"c/a(host)", "y"}, {"c/b", "x"}}));
}

// The cloud deletes a folder inside another and moves that other into a
// folder the local side renames. The delete goes with the cloud's move,
// and on with the local rename the move followed: it reaches the folder
// where it ends, and nothing of it is left locally.
TEST_F(PlannerCaseTest, DeleteInAFolderTheCloudMovesIntoOneTheLocalSideRenamed) {
  for (const char* p : {"a", "a/a", "b", "b/b", "b/b/x"}) m.Put(w, p, "/");
  m.Put(w, "b/f", "kept");
  m.UserMove(w.local, "a", "e");
  for (const char* p : {"b/b/x", "b/b"}) m.Report(w.cloud, p, EventAction::Delete);
  ModelErase(w.cloud.now, "b/b");
  m.UserMove(w.cloud, "b", "a/a/b");
  EXPECT_EQ(ModelView(Settle()),
            (std::map<std::string, std::string>{{"e", "/"}, {"e/a", "/"}, {"e/a/b", "/"}, {"e/a/b/f", "kept"}}));
}

// The local side moves a folder out of another, deletes that one and makes
// a file of its name; the cloud renames the moved folder inside the old
// one. The old folder stays for the cloud's change, the file steps aside,
// and the moved folder goes to the cloud's name by a move: no copy of it
// is left where the local move put it.
TEST_F(PlannerCaseTest, FolderMovedOutOfOneReplacedByAFileFollowsTheCloudsRename) {
  for (const char* p : {"a", "a/b", "a/b/c", "c"}) m.Put(w, p, "/");
  m.Put(w, "a/d", "x");
  m.UserMove(w.local, "a/b", "c/d");
  m.UserDelete(w.local, "a");
  w.local.now["a"] = ModelNode{false, "new file", "L-new"};
  m.Report(w.local, "a", EventAction::Create);
  m.UserMove(w.cloud, "a/b", "a/e");
  EXPECT_EQ(ModelView(Settle()),
            (std::map<std::string, std::string>{
                {"a", "/"}, {"a(host)", "new file"}, {"a/d", "x"}, {"a/e", "/"}, {"a/e/c", "/"}, {"c", "/"}}));
}

// The local side moves a folder out of another, then moves that other onto
// the name of a folder it deleted; the cloud deletes an item in the folder
// moved out. The delete goes with the move out, not with the folder moved
// onto the deleted one's name.
TEST_F(PlannerCaseTest, DeleteInAFolderMovedOutOfOneMovedOverADeletedOne) {
  for (const char* p : {"b", "b/a", "b/a/c", "c", "c/b"}) m.Put(w, p, "/");
  m.Put(w, "b/f", "kept");
  m.Put(w, "c/b/x", "old");
  m.UserDelete(w.local, "c/b");
  m.UserMove(w.local, "b/a", "a");
  m.UserMove(w.local, "b", "c/b");
  m.UserDelete(w.cloud, "b/a/c");
  EXPECT_EQ(ModelView(Settle()),
            (std::map<std::string, std::string>{{"a", "/"}, {"c", "/"}, {"c/b", "/"}, {"c/b/f", "kept"}}));
}

// Crossed moves where the cloud moves the first folder into a folder
// inside the second: the cloud changed nothing at the second folder
// itself, and its move still wins.
TEST_F(PlannerCaseTest, CrossedFolderMovesIntoASubfolderEndAsTheCloudsMove) {
  for (const char* p : {"a", "b", "b/c"}) m.Put(w, p, "/");
  m.Put(w, "a/f", "f");
  m.Put(w, "b/g", "g");
  m.UserMove(w.local, "b", "a/b");
  m.UserMove(w.cloud, "a", "b/c/a");
  EXPECT_EQ(ModelView(Settle()), (std::map<std::string, std::string>{
                                     {"b", "/"}, {"b/c", "/"}, {"b/c/a", "/"}, {"b/c/a/f", "f"}, {"b/g", "g"}}));
}

// The local side renames a folder away and a second folder into its name;
// the cloud deletes the second and moves an item into a subfolder of the
// first. The second comes back whole under its new name, its subfolder of
// the same name as the cloud's marked one included.
TEST_F(PlannerCaseTest, FolderBroughtBackOverTheOtherSidesMarkOfAnotherFolder) {
  for (const char* p : {"d", "d/a", "e", "e/a", "e/b"}) m.Put(w, p, "/");
  m.Put(w, "d/f", "x");
  m.Put(w, "e/b/g", "g");
  m.UserMove(w.local, "e", "b");
  m.UserMove(w.local, "d", "e");
  m.Report(w.cloud, "d", EventAction::Delete);
  ModelErase(w.cloud.now, "d");
  m.UserMove(w.cloud, "e/b", "e/a/b");
  EXPECT_EQ(ModelView(Settle()),
            (std::map<std::string, std::string>{
                {"b", "/"}, {"b/a", "/"}, {"b/a/b", "/"}, {"b/a/b/g", "g"}, {"e", "/"}, {"e/a", "/"}, {"e/f", "x"}}));
}

// The local side moves a folder out of another, deletes that one and makes
// a file of its name. The file waits for the move: made first over there,
// it would take the folder moved out along with the one it replaces.
TEST_F(PlannerCaseTest, FileMadeInPlaceOfAFolderWaitsForTheMoveOutOfIt) {
  for (const char* p : {"a", "a/b", "c", "c/c", "c/c/c"}) m.Put(w, p, "/");
  m.Put(w, "c/c/c/f", "moved");
  m.Put(w, "c/c/d", "gone");
  m.UserMove(w.local, "c/c/c", "a/b/c");
  m.UserDelete(w.local, "c/c");
  w.local.now["c/c"] = ModelNode{false, "new", "L-new"};
  m.Report(w.local, "c/c", EventAction::Create);
  EXPECT_EQ(ModelView(Settle()),
            (std::map<std::string, std::string>{
                {"a", "/"}, {"a/b", "/"}, {"a/b/c", "/"}, {"a/b/c/f", "moved"}, {"c", "/"}, {"c/c", "new"}}));
}

// Seeds that once failed, kept as fixed cases.
const std::vector<std::uint64_t> kOnceFailedLocalMoves = {
    1,    2,    3,    5,    6,    7,    8,    10,   11,   12,   13,   15,   16,    17,    19,    20,   21,   24,   26,
    28,   30,   31,   37,   38,   40,   90,   99,   122,  125,  149,  180,  194,   197,   235,   237,  244,  256,  261,
    264,  281,  290,  312,  321,  332,  366,  375,  393,  415,  483,  491,  493,   582,   963,   622,  1518, 1685, 2668,
    2810, 3815, 4743, 1067, 1072, 1111, 1156, 1158, 1204, 1338, 1419, 1662, 1938,  1946,  2503,  2603, 3174, 3372, 3503,
    3841, 3987, 4029, 4057, 4268, 4370, 4485, 4894, 4990, 3573, 3020, 4341, 15858, 17026, 12870, 13239};
const std::vector<std::uint64_t> kOnceFailedBothSides = {
    1000001, 1000002, 1000003, 1000004, 1000005, 1000007, 1000008, 1000010, 1000011, 1000012, 1000013, 1000014, 1000015,
    1000017, 1000019, 1000020, 1000021, 1000022, 1000023, 1000024, 1000025, 1000029, 1000040, 1000044, 1000036, 1000046,
    1000049, 1000050, 1000052, 1000053, 1000068, 1000072, 1000075, 1000077, 1000080, 1000081, 1000089, 1000111, 1000123,
    1000125, 1000126, 1000132, 1000145, 1000154, 1000290, 1000458, 1000723, 1000911, 1002109, 1000067, 1000138, 1000315,
    1001061, 1002117, 1003443, 1003471, 1004135, 1000463, 1001348, 1001454, 1001570, 1001887, 1001909, 1002017, 1002078,
    1002342, 1002436, 1002451, 1002582, 1002949, 1002997, 1003115, 1003150, 1003296, 1003345, 1003415, 1003657, 1003812,
    1003931, 1004072, 1004402, 1004731, 1000223, 1000277, 1000338, 1000450, 1000498, 1000763, 1001553, 1002224, 1002924,
    1003039, 1003986, 1004045, 1004289, 1004359, 1004635, 1004846, 1004887, 1002648, 1000149, 1000596, 1003774, 1004871,
    1001178, 1000700, 1003304, 1003675, 1004399, 1004914, 1013364, 1008679, 1011617, 1011990, 1012064, 1012112, 1012872,
    1013169, 1013354, 1013407, 1013553, 1014285, 1014814, 1015254, 1015304, 1015753, 1017364, 1017547, 1017590, 1018332,
    1018459, 1018609, 1019054, 1019124, 1019213, 1019769, 1000041, 1000840, 1001535, 1001681, 1001947, 1002410, 1002524,
    1003414, 1003822, 1004841, 1001201, 1001368, 1001254, 1005021, 1006208, 1006880, 1007424, 1008147, 1008403, 1008692,
    1009121, 1009973, 1010366, 1010531, 1010935, 1011777, 1011932, 1012573, 1012609, 1013361, 1013414, 1014020, 1015013,
    1015219, 1015480, 1015802, 1016863, 1017751, 1018354, 1019174, 1000569, 1006467, 1000461, 1004421, 1005472, 1006429,
    1007383, 1008209, 1008314, 1009174, 1010103, 1013338, 1016052, 1016220, 1018824, 1018858, 1018942, 1003152, 1005326,
    1005532, 1005947, 1006944, 1009158, 1010891, 1011782, 1013337, 1017042, 1003271, 1005419, 1011109, 1012353, 1004517,
    1008151, 1011948, 1013706, 1014845, 1014913, 1015056, 1015252, 1016852, 1018698, 1006325, 1009030, 1007020, 1008146,
    1009828, 1012198, 1014468, 1018964, 1018320, 1017708, 1011108};

// A local folder replaced by a file of its name: the file's create is
// handed over after the deletes of the folder's items, so it finds the
// cloud folder emptied; a file made where no item went stays in the walk's
// order.
TEST(PlanOperationsTest, FileMadeWhereAFolderWasGoesAfterTheFoldersItems) {
  const auto ctx = runtime::Context::Background();
  auto lt = changedtree::NewLocalChangeTree(kPlanRoot, "lroot", log::Logger());
  auto rt = changedtree::NewRemoteChangeTree(kPlanRoot, "rroot", log::Logger());
  std::uint64_t seq = 0;
  auto report = [&](const std::string& rel, EventAction a, bool dir) {
    auto e = fsevent::NewLocalNotifyEvent(kPlanRoot + "/" + rel, "", a, dir);
    e->ID = idgenerator::SequenceID{1, ++seq};
    e->FileID = "ino-" + rel + "-" + std::to_string(seq);
    lt->AddNodeByEvent(ctx, e);
  };
  report("d/x", EventAction::Delete, false);
  report("d", EventAction::Delete, true);
  report("d", EventAction::Create, false);
  report("n", EventAction::Create, false);
  auto merged = changedtree::NewMergeChangeTree(kPlanRoot, log::Logger());
  ASSERT_FALSE(merged->Merge(ctx, kPlanRoot, lt, rt));
  std::vector<std::string> handed;
  auto plan = PlanOperations(ctx, *merged, kPlanRoot, 1, log::Logger(),
                             [&](const SyncOperationPtr& op, bool) { handed.push_back(op->LocalPath); });
  ASSERT_FALSE(plan.err);
  EXPECT_EQ(handed, std::vector<std::string>{kPlanRoot + "/n"});
  ASSERT_EQ(plan.uploadDeletes.size(), 1u);
  EXPECT_EQ(plan.uploadDeletes[0]->LocalPath, kPlanRoot + "/d/x");
  ASSERT_EQ(plan.uploadAfterDeletes.size(), 1u);
  EXPECT_EQ(plan.uploadAfterDeletes[0]->LocalPath, kPlanRoot + "/d");
  EXPECT_EQ(plan.uploadAfterDeletes[0]->Action, OperationAction::Create);
}

// Two files swap their names: the plan parks one under a spare name first,
// and says so on the op, so that a handler finding nothing to park makes
// nothing under that name.
TEST(PlanOperationsTest, ASwapMarksTheParkingOfOneItem) {
  const auto ctx = runtime::Context::Background();
  auto lt = changedtree::NewLocalChangeTree(kPlanRoot, "lroot", log::Logger());
  auto rt = changedtree::NewRemoteChangeTree(kPlanRoot, "rroot", log::Logger());
  std::uint64_t seq = 0;
  auto rename = [&](const std::string& from, const std::string& to, const std::string& ino) {
    auto e = fsevent::NewLocalNotifyEvent(kPlanRoot + "/" + to, "", EventAction::Rename, false);
    e->MoveFromPath = kPlanRoot + "/" + from;
    e->ID = idgenerator::SequenceID{1, ++seq};
    e->FileID = ino;
    lt->AddNodeByEvent(ctx, e);
  };
  rename("a", "t", "ino-a");
  rename("b", "a", "ino-b");
  rename("t", "b", "ino-a");
  auto merged = changedtree::NewMergeChangeTree(kPlanRoot, log::Logger());
  ASSERT_FALSE(merged->Merge(ctx, kPlanRoot, lt, rt));
  std::vector<SyncOperationPtr> handed;
  auto plan = PlanOperations(ctx, *merged, kPlanRoot, 1, log::Logger(),
                             [&](const SyncOperationPtr& op, bool) { handed.push_back(op); });
  ASSERT_FALSE(plan.err);
  ASSERT_EQ(handed.size(), 3u);
  int parks = 0;
  for (const auto& op : handed) {
    SCOPED_TRACE(op->LocalPath);
    EXPECT_EQ(op->Parks, op->Name.find(".~") != std::string::npos);
    parks += op->Parks;
  }
  EXPECT_EQ(parks, 1);
}

TEST(PlannerModelTest, OnceFailedSeedsSettleEqualWithoutLoss) {
  RunPlannerSeeds(kOnceFailedLocalMoves, false);
  RunPlannerSeeds(kOnceFailedBothSides, true);
}

// Fresh seeds run only when FUZZ_ITERATIONS asks for them (the ctest entry
// labelled "model" sets it; the test run leaves these two out): the model
// still finds failing seeds (mostly with moves on both sides), and each one
// that is mended joins the fixed cases above.
TEST(PlannerModelTest, MovesOnTheLocalSideSettleEqualWithoutLoss) {
  if (FuzzIterations() == 0 && std::getenv("SYNC_PLANNER_SEED") == nullptr)
    GTEST_SKIP() << "set FUZZ_ITERATIONS=<n> for n fresh seeds";
  RunPlannerSeeds(RandomSeeds(1), false);
}

TEST(PlannerModelTest, MovesOnBothSidesSettleEqualWithoutLoss) {
  if (FuzzIterations() == 0 && std::getenv("SYNC_PLANNER_SEED") == nullptr)
    GTEST_SKIP() << "set FUZZ_ITERATIONS=<n> for n fresh seeds";
  RunPlannerSeeds(RandomSeeds(1000001), true);
}

}  // namespace
}  // namespace sylvane::syncengine
