// Randomized identity model through the whole engine: the real watcher,
// turn, resolvers, operation handlers and task manager against the
// drive-service simulator with nginx. Each seed owns one folder of the
// mapping, starts from a random tree and, round after round, changes both
// sides at random (creates, edits, renames, moves and deletes of files and
// folders; within a round an item changes once per side, as in the planner
// model). Many seeds share one engine, each in its own folder, so one
// engine's turns carry many seeds' changes at once. After each round the
// mapping must go quiet within a bounded number of turns, and for every seed:
//   - both sides hold the same paths, kinds and SHA-1s;
//   - every version written in the round survives in the trees, and every
//     other version present on a side survives in the trees or a trash
//     (conflict copies allowed);
//   - an item moved or renamed on one side keeps its identity on the other
//     (cloud file id, local inode), with everything inside it, when the
//     other side left its places alone; an item nobody touched keeps both.
// SYLVANE_MODEL_SEEDS=<n> seeds from SYLVANE_MODEL_SEED=<s> on (200 from 1);
// SYLVANE_MODEL_BATCH seeds share an engine (20); SYLVANE_MODEL_ROUNDS rounds
// per seed (3); SYLVANE_MODEL_PAUSED=1 makes the changes while the engine is
// paused instead of while it runs; SYLVANE_MODEL_ALL=1 adds the cloud changes
// left out below (those overlapping the round's local ones). A failing seed prints its class and the command that runs
// it alone (its changes are the seed's; the engine's timing is not).

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/engine_fixture.h"

namespace sylvane::enginepeer {
namespace {

namespace stdfs = std::filesystem;
using transferpeer::Sha1Hex;

struct ModelItem {
  bool dir = false;
  std::string hash;  // files only
  std::string id;    // the side's identity: an inode number or a cloud file id
};
// Path relative to the seed's folder -> item.
using ModelTree = std::map<std::string, ModelItem>;

std::string ModelParentOf(const std::string& p) {
  const auto i = p.rfind('/');
  return i == std::string::npos ? "" : p.substr(0, i);
}
std::string ModelNameOf(const std::string& p) {
  const auto i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}
bool ModelBelow(const std::string& p, const std::string& dir) {
  return p.size() > dir.size() && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/';
}
// One is the other or holds it.
bool ModelOverlap(const std::string& a, const std::string& b) { return a == b || ModelBelow(a, b) || ModelBelow(b, a); }
std::string ModelJoin(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

std::string ModelTreeText(const ModelTree& t) {
  std::string out;
  for (const auto& [p, i] : t) out += "  " + p + (i.dir ? "/" : " " + i.hash) + "  [" + i.id + "]\n";
  return out;
}

bool SameContent(const ModelTree& a, const ModelTree& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
    if (i->first != j->first || i->second.dir != j->second.dir || i->second.hash != j->second.hash) return false;
  return true;
}

// A move or rename one side made, in the coordinates of the round's start.
struct ModelMove {
  std::string from, to;
};

// One seed: its folder on both sides, its random source and what its
// rounds must keep.
struct ModelSeed {
  std::uint64_t seed = 0;
  std::string folder;  // "s<seed>", directly below the mapping's root
  std::string cloudFolderID;
  std::mt19937_64 rng;
  std::string failure;  // "" while the seed passes
  int versions = 0;

  // The round's work, reset at its start.
  ModelTree localStart, cloudStart;
  std::vector<ModelMove> localMoves, cloudMoves;
  std::vector<std::string> localTouched, cloudTouched;  // every path an op named
  std::set<std::string> written;                        // versions the round wrote and kept on the writer's side
  std::set<std::string> present;                        // every version on a side after the changes
  std::set<std::string> superseded;                     // versions an edit of the round replaced

  std::uint64_t Pick(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); }
  bool Chance(int oneIn) { return Pick(static_cast<std::uint64_t>(oneIn)) == 0; }
  std::string NewContent() {
    return "seed " + std::to_string(seed) + " version " + std::to_string(++versions) + " " +
           transferpeer::RandomText(1 + Pick(64), static_cast<unsigned>(rng()));
  }
  std::string RandomName() {
    static const char* names[] = {"a", "b", "c", "d.txt", "e.txt", "f"};
    return names[Pick(6)];
  }
};

class EngineModelTest : public EngineFixture {
 protected:
  static std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
  }

  // The seed's local folder by lstat; an inode number is the identity.
  ModelTree LocalSide(const ModelSeed& s) const {
    ModelTree t;
    const std::string dir = root_ + "/" + s.folder;
    std::error_code ec;
    for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string path = it->path().string();
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      ModelItem item;
      item.dir = S_ISDIR(st.st_mode);
      item.id = std::to_string(st.st_ino);
      if (!item.dir) item.hash = Sha1Hex(transferpeer::ReadFile(path));
      t[path.substr(dir.size() + 1)] = item;
    }
    return t;
  }

  // Every seed's cloud folder from one look at the simulator's tree.
  std::map<std::string, ModelTree> CloudSides() {
    std::map<std::string, ModelTree> out;
    const Json got = Control(sim_->port(), "GET", "/__tree?root=" + syncRoot_);
    const auto* items = got.AsObject();
    if (items == nullptr) return out;
    for (const auto& [path, v] : *items) {
      const auto slash = path.find('/');
      if (slash == std::string::npos) continue;
      ModelItem item;
      const Json* type = v.Find("type");
      item.dir = type != nullptr && type->AsString() != nullptr && *type->AsString() == "folder";
      if (const Json* h = v.Find("content_hash"); h != nullptr && h->AsString() != nullptr && !item.dir)
        item.hash = *h->AsString();
      if (const Json* id = v.Find("file_id"); id != nullptr && id->AsString() != nullptr) item.id = *id->AsString();
      out[path.substr(0, slash)][path.substr(slash + 1)] = item;
    }
    return out;
  }

  // What the mapping holds on each side, whole, for the quiet check.
  bool MappingAgrees() {
    const auto clouds = CloudSides();
    for (const auto& s : seeds_) {
      const auto found = clouds.find(s.folder);
      if (!SameContent(LocalSide(s), found == clouds.end() ? ModelTree{} : found->second)) return false;
    }
    // Nothing beside the seeds' folders on either side.
    std::set<std::string> localTop, cloudTop, want;
    for (const auto& s : seeds_) want.insert(s.folder);
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(root_, ec)) localTop.insert(e.path().filename().string());
    for (const auto& [name, id] : CloudTop()) cloudTop.insert(name);
    return localTop == want && cloudTop == want;
  }

  // The names and ids directly below the mapping's cloud folder.
  std::map<std::string, std::string> CloudTop() {
    std::map<std::string, std::string> out;
    for (const auto& f : List(syncRoot_)) out[f.Name] = f.FileID;
    return out;
  }

  // Waits until the engine has settled: it says Completed and runs no turn
  // while both sides agree on a few polls in a row. At the hang guard a
  // "Completed" engine whose sides differ counts as settled (the seeds'
  // checks tell the divergence). False past the turn bound, on an abnormal
  // stop or at the guard otherwise.
  bool WaitSettled(std::int64_t turnsBefore, std::string& why) {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(EnvNumber("SYLVANE_MODEL_GUARD", 120));
    auto& base = engine_->Base();
    std::int64_t lastTurns = -1;
    int still = 0;
    while (std::chrono::steady_clock::now() < guard) {
      if (base.GetState() == syncengine::SyncEngineState::Abnormal) {
        why = "engine stopped: " + base.GetStopReason().Text();
        return false;
      }
      const std::int64_t turns = base.SyncByTurnCount();
      if (turns - turnsBefore > kMaxTurns) {
        why = "more than " + std::to_string(kMaxTurns) + " turns";
        return false;
      }
      const bool completed = base.GetState() == syncengine::SyncEngineState::Completed;
      still = completed && turns == lastTurns ? still + 1 : 0;
      lastTurns = turns;
      if (completed && still >= 3 && MappingAgrees()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Only the hang guard tells a divergence: a busy machine may leave the
    // engine idle for a while before its next turn.
    if (base.GetState() == syncengine::SyncEngineState::Completed) {
      why = "Completed while the sides differ";
      return true;
    }
    why = "not settled at the hang guard";
    return false;
  }

  // The seed's starting tree, on disk before the engine starts.
  void StartTree(ModelSeed& s) {
    const std::string dir = root_ + "/" + s.folder;
    stdfs::create_directories(dir);
    std::set<std::string> dirs = {""};
    const int n = 3 + static_cast<int>(s.Pick(8));
    for (int i = 0; i < n; ++i) {
      std::vector<std::string> shallow;
      for (const auto& d : dirs)
        if (d.empty() || std::count(d.begin(), d.end(), '/') < 1) shallow.push_back(d);
      const std::string p = ModelJoin(shallow[s.Pick(shallow.size())], s.RandomName());
      if (stdfs::exists(dir + "/" + p)) continue;
      if (s.Chance(3)) {
        stdfs::create_directory(dir + "/" + p);
        dirs.insert(p);
      } else {
        Write(dir + "/" + p, s.NewContent());
      }
    }
  }

  // One side's random changes of a round, made at once; `view` is the
  // side's tree and follows each change.
  void RandomChanges(ModelSeed& s, bool local, ModelTree view) {
    auto& moves = local ? s.localMoves : s.cloudMoves;
    auto& touched = local ? s.localTouched : s.cloudTouched;
    std::set<std::string> marked;  // paths of the view at or below a changed item
    // Left out unless asked for: cloud changes at, inside or above a place
    // the local side changed in the same round (name clashes of creates and
    // renames, type clashes, moves on both sides, moves into folders the
    // other side deleted): the classes the clash, crossed-move and
    // two-device work under way is mending.
    const std::vector<std::string> apart = !local && !allMixes_ ? s.localTouched : std::vector<std::string>{};
    auto isFree = [&](const std::string& p) {
      for (const auto& m : marked)
        if (ModelOverlap(p, m)) return false;
      for (const auto& m : apart)
        if (ModelOverlap(p, m)) return false;
      return true;
    };
    auto folders = [&] {
      std::vector<std::string> out = {""};
      for (const auto& [p, i] : view)
        if (i.dir && std::count(p.begin(), p.end(), '/') < 2) out.push_back(p);
      return out;
    };
    auto item = [&]() -> std::string {
      if (view.empty()) return "";
      auto it = view.begin();
      std::advance(it, static_cast<long>(s.Pick(view.size())));
      return it->first;
    };
    auto cloudParent = [&](const std::string& p) {
      const std::string parent = ModelParentOf(p);
      return parent.empty() ? s.cloudFolderID : view.at(parent).id;
    };
    const std::string dir = root_ + "/" + s.folder + "/";
    const int n = 1 + static_cast<int>(s.Pick(4));
    for (int k = 0; k < n; ++k) {
      const int kind = static_cast<int>(s.Pick(7));
      if (kind <= 1) {
        const auto dirs = folders();
        const std::string p = ModelJoin(dirs[s.Pick(dirs.size())], s.RandomName());
        if (view.count(p) || !isFree(p)) continue;
        ModelItem made;
        made.dir = kind == 1;
        if (made.dir) {
          if (local) {
            stdfs::create_directory(dir + p);
          } else {
            made.id = AddCloudFolder(cloudParent(p), ModelNameOf(p));
          }
        } else {
          const std::string c = s.NewContent();
          made.hash = Sha1Hex(c);
          if (local) {
            Write(dir + p, c);
          } else {
            made.id = AddCloudFile(cloudParent(p), ModelNameOf(p), c);
          }
        }
        view[p] = made;
        marked.insert(p);
        touched.push_back(p);
      } else if (kind == 2) {
        const std::string p = item();
        if (p.empty() || view[p].dir || !isFree(p)) continue;
        const std::string c = s.NewContent();
        s.superseded.insert(view[p].hash);
        if (local) {
          Write(dir + p, c);  // in place: the inode stays
        } else {
          nginx_->put(view[p].id, c);
          State({{"op", Json("edit")}, {"file_id", Json(view[p].id)}, {"content", Json(c)}});
        }
        view[p].hash = Sha1Hex(c);
        marked.insert(p);
        touched.push_back(p);
      } else if (kind == 3) {
        const std::string p = item();
        if (p.empty() || !isFree(p)) continue;
        if (local) {
          std::error_code ec;
          stdfs::remove_all(dir + p, ec);
        } else {
          CloudOp("trash", view[p].id);
        }
        for (auto it = view.begin(); it != view.end();) {
          it = it->first == p || ModelBelow(it->first, p) ? view.erase(it) : std::next(it);
        }
        marked.insert(p);
        touched.push_back(p);
      } else {
        // A rename in place (kind 4) or a move keeping the name.
        const std::string from = item();
        if (from.empty() || !isFree(from)) continue;
        std::string to;
        if (kind == 4) {
          to = ModelJoin(ModelParentOf(from), s.RandomName());
        } else {
          const auto dirs = folders();
          to = ModelJoin(dirs[s.Pick(dirs.size())], ModelNameOf(from));
        }
        if (to == from || view.count(to) || ModelBelow(to, from) || !isFree(to)) continue;
        if (!ModelParentOf(to).empty() && !view.count(ModelParentOf(to))) continue;
        if (local) {
          std::error_code ec;
          stdfs::rename(dir + from, dir + to, ec);
          if (ec) continue;
        } else if (kind == 4) {
          CloudOp("rename", view[from].id, "name", ModelNameOf(to));
        } else {
          CloudOp("move", view[from].id, "parent", cloudParent(to));
        }
        ModelTree moved;
        for (auto it = view.begin(); it != view.end();) {
          if (it->first == from || ModelBelow(it->first, from)) {
            moved[to + it->first.substr(from.size())] = it->second;
            it = view.erase(it);
          } else {
            ++it;
          }
        }
        view.insert(moved.begin(), moved.end());
        marked.insert(from);
        marked.insert(to);
        touched.push_back(from);
        touched.push_back(to);
        moves.push_back({from, to});
      }
    }
    for (const auto& [p, i] : view) {
      if (i.dir) continue;
      s.present.insert(i.hash);
      for (const auto& t : touched)
        if (ModelOverlap(p, t)) s.written.insert(i.hash);
    }
  }

  // The written set holds versions of items a change of the round named;
  // only those the round made are bound to stay in the trees.
  static void KeepOnlyNew(ModelSeed& s) {
    std::set<std::string> old;
    for (const auto* t : {&s.localStart, &s.cloudStart})
      for (const auto& [p, i] : *t)
        if (!i.dir) old.insert(i.hash);
    for (auto it = s.written.begin(); it != s.written.end();) it = old.count(*it) ? s.written.erase(it) : std::next(it);
  }

  // The checks of one seed after a quiet mapping; "" when they hold.
  std::string Check(ModelSeed& s, const ModelTree& local, const ModelTree& cloud,
                    const std::set<std::string>& trashed) {
    if (!SameContent(local, cloud)) return "diverged";
    std::set<std::string> inTrees;
    for (const auto& [p, i] : local)
      if (!i.dir) inTrees.insert(i.hash);
    for (const auto& v : s.written)
      if (!inTrees.count(v)) return "lost-new-version " + v;
    for (const auto& v : s.present)
      if (!inTrees.count(v) && !trashed.count(v) && !s.superseded.count(v)) return "lost-version " + v;
    // Identities: a move on one side keeps the other side's item when the
    // other side named none of its places.
    auto quiet = [](const std::vector<std::string>& touched, const ModelMove& m) {
      for (const auto& t : touched)
        if (ModelOverlap(t, m.from) || ModelOverlap(t, m.to)) return false;
      return true;
    };
    auto keeps = [&](const ModelTree& start, const ModelTree& now, const ModelMove& m) -> std::string {
      for (const auto& [p, i] : start) {
        if (p != m.from && !ModelBelow(p, m.from)) continue;
        const auto at = now.find(m.to + p.substr(m.from.size()));
        if (at == now.end() || at->second.id != i.id) return p + " -> " + m.to + p.substr(m.from.size());
      }
      return "";
    };
    for (const auto& m : s.localMoves)
      if (quiet(s.cloudTouched, m))
        if (const auto bad = keeps(s.cloudStart, cloud, m); !bad.empty()) return "cloud-id-lost " + bad;
    for (const auto& m : s.cloudMoves)
      if (quiet(s.localTouched, m))
        if (const auto bad = keeps(s.localStart, local, m); !bad.empty()) return "local-inode-lost " + bad;
    for (const auto* side : {&s.localStart, &s.cloudStart}) {
      const ModelTree& now = side == &s.localStart ? local : cloud;
      for (const auto& [p, i] : *side) {
        bool untouched = true;
        for (const auto* touched : {&s.localTouched, &s.cloudTouched})
          for (const auto& t : *touched) untouched = untouched && !ModelOverlap(p, t);
        if (!untouched) continue;
        const auto at = now.find(p);
        if (at == now.end() || at->second.id != i.id)
          return std::string(side == &s.localStart ? "local" : "cloud") + "-id-of-untouched-lost " + p;
      }
    }
    return "";
  }

  std::set<std::string> Trashed() {
    std::set<std::string> out;
    const Json got = Control(sim_->port(), "GET", "/__trashed");
    if (const Json* h = got.Find("hashes"); h != nullptr && h->AsArray() != nullptr)
      for (const auto& v : *h->AsArray())
        if (v.AsString() != nullptr) out.insert(*v.AsString());
    for (const auto& [k, v] : RawTree(Local("xdg") + "/Trash/files"))
      if (v != "d") out.insert(v);
    return out;
  }

  void Fail(ModelSeed& s, const std::string& why, const ModelTree& local, const ModelTree& cloud, int round) {
    s.failure = why;
    std::string moves;
    for (const auto& m : s.localMoves) moves += "  local " + m.from + " -> " + m.to + "\n";
    for (const auto& m : s.cloudMoves) moves += "  cloud " + m.from + " -> " + m.to + "\n";
    std::string named;
    for (const auto& t : s.localTouched) named += " local:" + t;
    for (const auto& t : s.cloudTouched) named += " cloud:" + t;
    details_ += "seed " + std::to_string(s.seed) + " round " + std::to_string(round) + ": " + why + "\nnamed:" + named +
                "\nmoves:\n" + moves + "start local:\n" + ModelTreeText(s.localStart) + "start cloud:\n" +
                ModelTreeText(s.cloudStart) + "now local:\n" + ModelTreeText(local) + "now cloud:\n" +
                ModelTreeText(cloud) + "\n";
  }

  // One engine over the seeds of a batch, round after round.
  void RunBatch(std::uint64_t first, std::uint64_t count, int rounds, bool live) {
    seeds_.clear();
    seeds_.resize(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      auto& s = seeds_[i];
      s.seed = first + i;
      s.folder = "s" + std::to_string(s.seed);
      s.rng.seed(s.seed);
      StartTree(s);
    }
    StartEngine("fullsync");
    std::string why;
    if (!WaitSettled(0, why) || !why.empty()) {
      for (auto& s : seeds_) s.failure = "first-sync: " + why;
      details_ += "batch from seed " + std::to_string(first) + ": first sync: " + why + "\n";
      StopEngine();
      return;
    }
    for (int round = 0; round < rounds; ++round) {
      const auto clouds = CloudSides();
      const auto top = CloudTop();
      for (auto& s : seeds_) {
        if (!s.failure.empty()) continue;
        s.cloudFolderID = top.count(s.folder) ? top.at(s.folder) : "";
        s.localStart = LocalSide(s);
        const auto c = clouds.find(s.folder);
        s.cloudStart = c == clouds.end() ? ModelTree{} : c->second;
        s.localMoves.clear();
        s.cloudMoves.clear();
        s.localTouched.clear();
        s.cloudTouched.clear();
        s.written.clear();
        s.present.clear();
        s.superseded.clear();
      }
      const std::int64_t turns = engine_->Base().SyncByTurnCount();
      if (!live) engine_->Base().Pause();
      for (auto& s : seeds_) {
        if (!s.failure.empty()) continue;
        RandomChanges(s, true, s.localStart);
        RandomChanges(s, false, s.cloudStart);
        KeepOnlyNew(s);
      }
      if (!live) {
        ASSERT_FALSE(engine_->Base().Resume());
      }
      why.clear();
      const bool quiet = WaitSettled(turns, why);
      const auto after = CloudSides();
      const auto trashed = Trashed();
      for (auto& s : seeds_) {
        if (!s.failure.empty()) continue;
        const ModelTree local = LocalSide(s);
        const auto c = after.find(s.folder);
        const ModelTree cloud = c == after.end() ? ModelTree{} : c->second;
        std::string bad = Check(s, local, cloud, trashed);
        // A seed whose sides agree passes although another seed's keep
        // the engine busy.
        if (!why.empty() && bad == "diverged") bad = "diverged (" + why + ")";
        if (!bad.empty()) Fail(s, bad, local, cloud, round);
      }
      if (!quiet) {
        for (auto& s : seeds_)
          if (s.failure.empty()) s.failure = "cut short: " + why;
        break;
      }
    }
    StopEngine();
  }

  bool allMixes_ = EnvNumber("SYLVANE_MODEL_ALL", 0) != 0;
  static constexpr std::int64_t kMaxTurns = 60;
  std::vector<ModelSeed> seeds_;
  std::string details_;
};

TEST_F(EngineModelTest, SeededChangesOnBothSidesSettleThroughTheHandlers) {
  const std::uint64_t first = EnvNumber("SYLVANE_MODEL_SEED", 1);
  const std::uint64_t count = EnvNumber("SYLVANE_MODEL_SEEDS", 200);
  const std::uint64_t batch = std::max<std::uint64_t>(1, EnvNumber("SYLVANE_MODEL_BATCH", 20));
  const int rounds = static_cast<int>(EnvNumber("SYLVANE_MODEL_ROUNDS", 3));
  const bool live = EnvNumber("SYLVANE_MODEL_PAUSED", 0) == 0;
  std::vector<std::pair<std::uint64_t, std::string>> failed;
  for (std::uint64_t from = first; from < first + count; from += batch) {
    // A fresh mapping per batch: its own folders on both sides.
    StopEngine();
    const std::string tag = std::to_string(from);
    root_ = Local("root" + tag);
    data_ = Local("data" + tag);
    stdfs::create_directories(root_);
    syncRoot_ = AddCloudFolder("root", "sync" + tag);
    RunBatch(from, std::min(batch, first + count - from), rounds, live);
    for (const auto& s : seeds_)
      if (!s.failure.empty()) failed.emplace_back(s.seed, s.failure);
    if (failed.empty()) {
      std::error_code ec;
      stdfs::remove_all(root_, ec);
      stdfs::remove_all(data_, ec);
    }
  }
  std::printf("engine model: %zu of %llu seeds passed (%s)\n", static_cast<std::size_t>(count) - failed.size(),
              static_cast<unsigned long long>(count), live ? "changes while running" : "changes while paused");
  for (const auto& [seed, why] : failed)
    std::printf(
        "engine model seed %llu FAIL %s\n  replay: SYLVANE_MODEL_SEED=%llu SYLVANE_MODEL_SEEDS=1%s "
        "tests_engine_test --gtest_filter=EngineModelTest.*\n",
        static_cast<unsigned long long>(seed), why.c_str(), static_cast<unsigned long long>(seed),
        (std::string(live ? "" : " SYLVANE_MODEL_PAUSED=1") + (allMixes_ ? " SYLVANE_MODEL_ALL=1" : "")).c_str());
  std::fflush(stdout);
  EXPECT_TRUE(failed.empty()) << failed.size() << " seeds failed\n" << details_.substr(0, 60000);
}

}  // namespace
}  // namespace sylvane::enginepeer
