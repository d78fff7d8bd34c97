// Crash trials: a two-way engine in a process of its own (engine_peer_runner)
// over a fresh mapping per trial. After the first sync, random changes on
// both sides (creates, edits, renames, moves, deletes; on disk and through
// the simulator), a SIGKILL at a random moment while the engine carries
// them, a restart, and once both sides agree again:
//   - both trees hold the same paths and SHA-1s;
//   - every file version present at the kill is still on a side, in the
//     local Trash, in the cloud recycle bin or under a conflict name;
//   - no file holds content that was never written whole (a partial file);
//   - every SQLite database passes PRAGMA integrity_check, right after the
//     kill and at the end.
// Runs only with ENGINE_CRASH_TRIALS set (the number of trials); seeds run
// from ENGINE_CRASH_SEED (default: the time) on, and every trial prints its
// seed and outcome, so one trial can be run again alone. A trial's engine log
// is kept in ENGINE_CRASH_LOGS when set; ENGINE_CRASH_GUARD sets the hang
// guard of each wait in seconds (300).

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/engine_fixture.h"
#include "tests/support/peer_process.h"

namespace sylvane::enginepeer {
namespace {

namespace stdfs = std::filesystem;
using transferpeer::Sha1Hex;

// PRAGMA integrity_check of every SQLite database below `dir`, each checked
// on a copy (with its journal files) so that the check itself recovers
// nothing the next engine start should find. "" when all pass.
std::string IntegrityProblems(const std::string& dir, const std::string& scratch) {
  std::string problems;
  std::error_code ec;
  stdfs::create_directories(scratch, ec);
  int n = 0;
  for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string path = it->path().string();
    char head[16] = {};
    std::ifstream(path, std::ios::binary).read(head, sizeof head);
    if (std::string(head, sizeof head) != std::string("SQLite format 3\0", 16)) continue;
    const std::string copy = scratch + "/db" + std::to_string(n++);
    stdfs::copy_file(path, copy, stdfs::copy_options::overwrite_existing);
    for (const char* suffix : {"-wal", "-journal"}) {
      std::error_code none;
      stdfs::remove(copy + suffix, none);
      if (stdfs::exists(path + suffix))
        stdfs::copy_file(path + suffix, copy + suffix, stdfs::copy_options::overwrite_existing, none);
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      problems += path + ": cannot open\n";
      sqlite3_close(db);
      continue;
    }
    std::string rows;
    char* err = nullptr;
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* out, int cols, char** vals, char**) {
          for (int i = 0; i < cols; ++i) *static_cast<std::string*>(out) += std::string(vals[i] ? vals[i] : "") + ";";
          return 0;
        },
        &rows, &err);
    if (err != nullptr) {
      rows += err;
      sqlite3_free(err);
    }
    sqlite3_close(db);
    if (rows != "ok;") problems += path + ": " + rows + "\n";
  }
  if (n == 0) problems += "no database found below " + dir + "\n";
  return problems;
}

// The file SHA-1s of a tree (folders left out).
std::set<std::string> Versions(const Tree& t) {
  std::set<std::string> out;
  for (const auto& [k, v] : t)
    if (v != "d") out.insert(v);
  return out;
}

class EngineCrashTrialTest : public EngineFixture {
 protected:
  struct Outcome {
    std::string cls;  // "" when the trial passed
    std::string detail;
  };
  // How the last trial went, printed with its outcome.
  std::string summary_;

  std::unique_ptr<sdk::peertest::PeerProcess> Run() {
    return std::make_unique<sdk::peertest::PeerProcess>(
        std::vector<std::string>{RunnerPath(), api_, auth_, tls_->File("ca.pem"), root_, data_, syncRoot_, logPath_},
        true);
  }

  std::int64_t Cursor() {
    const Json info = Control(sim_->port(), "GET", "/__info");
    const Json* c = info.Find("cursor");
    if (c == nullptr) return 0;
    if (const auto* s = c->AsString()) return std::stoll(*s);
    return c->Int64().value_or(0);
  }

  std::set<std::string> CloudTrash() {
    std::set<std::string> out;
    const Json got = Control(sim_->port(), "GET", "/__trashed");
    if (const Json* h = got.Find("hashes"))
      for (const auto& v : *h->AsArray()) out.insert(*v.AsString());
    return out;
  }

  // Content nobody wrote before, remembered as a whole version.
  std::string NewContent() {
    const unsigned pick = rng_() % 100;
    const std::size_t size = pick < 70   ? 1 + rng_() % (16 * 1024)
                             : pick < 95 ? 16 * 1024 + rng_() % (512 * 1024)
                                         : 1024 * 1024 + rng_() % (2 * 1024 * 1024);
    std::string c = transferpeer::RandomText(size, static_cast<unsigned>(rng_()));
    known_.insert(Sha1Hex(c));
    return c;
  }

  // Writes whole content into place by a rename, as editors save, so the
  // engine never meets a half-written version the test made.
  void PutLocal(const std::string& rel, const std::string& content) {
    const std::string stage = Local("stage-" + std::to_string(++seq_));
    Write(stage, content);
    std::error_code ec;
    stdfs::rename(stage, root_ + "/" + rel, ec);
  }

  template <class T>
  const T& Pick(const std::vector<T>& from) {
    return from[rng_() % from.size()];
  }

  std::string Name(const char* prefix) { return prefix + std::to_string(++seq_) + ".txt"; }

  static std::string Parent(const std::string& rel) {
    const auto slash = rel.rfind('/');
    return slash == std::string::npos ? "" : rel.substr(0, slash);
  }
  static std::string Join(const std::string& dir, const std::string& name) {
    return dir.empty() ? name : dir + "/" + name;
  }

  // One random change, on disk or in the cloud.
  void RandomChange() {
    const Tree local = RawTree(root_);
    std::vector<std::string> lfiles, ldirs = {""};
    for (const auto& [k, v] : local) {
      // A download's working file is the engine's, not the user's: moving
      // it away makes a copy nothing owns. One the engine leaves behind
      // still fails the final comparison.
      if (v != "d" && k.ends_with(".download")) continue;
      (v == "d" ? ldirs : lfiles).push_back(k);
    }
    const unsigned op = rng_() % 13;
    std::error_code ec;
    if (op <= 5 && (op == 0 || op == 5 || !lfiles.empty())) {
      switch (op) {
        case 0:
          PutLocal(Join(Pick(ldirs), Name("l")), NewContent());
          return;
        case 1: {
          const std::string f = Pick(lfiles);
          superseded_.insert(local.at(f));
          PutLocal(f, NewContent());
          return;
        }
        case 2: {
          const std::string f = Pick(lfiles);
          stdfs::rename(root_ + "/" + f, root_ + "/" + Join(Parent(f), Name("r")), ec);
          return;
        }
        case 3: {
          const std::string f = Pick(lfiles);
          const std::string to = Pick(ldirs);
          stdfs::rename(root_ + "/" + f, root_ + "/" + Join(to, stdfs::path(f).filename().string()), ec);
          return;
        }
        case 4: {
          // Deleted while no engine runs, a version only the disk held is
          // gone by the user's hand; the engine must keep the rest.
          const std::string f = Pick(lfiles);
          if (engineDown_) superseded_.insert(local.at(f));
          stdfs::remove(root_ + "/" + f, ec);
          return;
        }
        case 5: {
          const std::string d = Join(Pick(ldirs), "ld" + std::to_string(++seq_));
          stdfs::create_directory(root_ + "/" + d, ec);
          PutLocal(Join(d, Name("i")), NewContent());
          return;
        }
      }
    }
    const Tree cloud = CloudTree();
    std::vector<std::string> cfiles, cdirs = {""};
    for (const auto& [k, v] : cloud) (v == "d" ? cdirs : cfiles).push_back(k);
    const auto id = [&](const std::string& rel) { return rel.empty() ? syncRoot_ : CloudID(rel); };
    const unsigned cop = cfiles.empty() ? 0 : rng_() % 6;
    switch (cop) {
      case 0:
        AddCloudFile(id(Pick(cdirs)), Name("c"), NewContent());
        return;
      case 1: {
        const std::string f = Pick(cfiles);
        const std::string fid = id(f);
        if (fid.empty()) return;
        const std::string c = NewContent();
        superseded_.insert(cloud.at(f));
        nginx_->put(fid, c);
        State({{"op", Json("edit")}, {"file_id", Json(fid)}, {"content", Json(c)}});
        return;
      }
      case 2: {
        const std::string fid = id(Pick(cfiles));
        if (!fid.empty()) CloudOp("rename", fid, "name", Name("cr"));
        return;
      }
      case 3: {
        const std::string fid = id(Pick(cfiles));
        const std::string to = id(Pick(cdirs));
        if (!fid.empty() && !to.empty()) CloudOp("move", fid, "parent", to);
        return;
      }
      case 4: {
        const std::string fid = id(Pick(cfiles));
        if (!fid.empty()) CloudOp("trash", fid);
        return;
      }
      default: {
        const std::string d = AddCloudFolder(id(Pick(cdirs)), "cd" + std::to_string(++seq_));
        AddCloudFile(d, Name("ci"), NewContent());
        return;
      }
    }
  }

  // "no-convergence", told apart when conflict copies stand on a side.
  std::string Diverged() {
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    const std::string mark = "(" + std::string(host) + ")";
    const Tree local = RawTree(root_), cloud = CloudTree();
    for (const Tree* t : {&local, &cloud})
      for (const auto& [k, v] : *t)
        if (v == Sha1Hex("") && !EmptyFileBesideCopy(*t, k).empty()) return "empty-file-with-conflict-copy";
    for (const Tree* t : {&local, &cloud})
      for (const auto& [k, v] : *t)
        if (k.find(mark) != std::string::npos) return "no-convergence-with-conflict-copies";
    return "no-convergence";
  }

  // Both sides agree (paths, kinds, SHA-1s).
  bool Agree() { return RawTree(root_) == CloudTree(); }

  // The conflict copy "<stem>(<host>)<ext>" beside `rel` holding a whole
  // version, "" when there is none.
  std::string EmptyFileBesideCopy(const Tree& side, const std::string& rel) {
    const stdfs::path p(rel);
    const std::string stem = p.stem().string(), ext = p.extension().string();
    for (const auto& [other, ov] : side)
      if (other.rfind(Join(Parent(rel), stem + "("), 0) == 0 && other.ends_with(")" + ext) && known_.count(ov))
        return other;
    return "";
  }

  // Paths whose entries differ between the sides.
  static std::string Difference(const Tree& local, const Tree& cloud) {
    std::string out;
    for (const auto& [k, v] : local)
      if (!cloud.count(k) || cloud.at(k) != v) out += "  local " + k + " " + v + "\n";
    for (const auto& [k, v] : cloud)
      if (!local.count(k) || local.at(k) != v) out += "  cloud " + k + " " + v + "\n";
    return out;
  }

  // A file whose content was never written whole; an empty cloud file that
  // took a name while the content waits beside it as a conflict copy is told
  // apart, as it has its own cause.
  Outcome ContentCheck(const Tree& local, const Tree& cloud) {
    const std::string empty = Sha1Hex("");
    for (const Tree* side : {&local, &cloud}) {
      for (const auto& [rel, v] : *side) {
        if (v == "d" || known_.count(v)) continue;
        if (v == empty)
          if (const std::string copy = EmptyFileBesideCopy(*side, rel); !copy.empty())
            return {"empty-file-with-conflict-copy", rel + " beside " + copy};
        return {"partial-or-unknown-content", (side == &local ? "local " : "cloud ") + rel + " " + v};
      }
    }
    return {};
  }

  Outcome Trial(int index, unsigned seed) {
    rng_.seed(seed);
    const std::string tag = std::to_string(index);
    root_ = Local("root" + tag);
    data_ = Local("data" + tag);
    const std::string xdg = Local("xdg" + tag);
    stdfs::create_directories(root_);
    stdfs::create_directories(xdg);
    ::setenv("XDG_DATA_HOME", xdg.c_str(), 1);
    const char* logs = std::getenv("ENGINE_CRASH_LOGS");
    logPath_ = logs != nullptr ? std::string(logs) + "/trial-" + std::to_string(seed) + ".log" : Local("log" + tag);
    syncRoot_ = AddCloudFolder("root", "sync" + tag);
    known_.clear();
    superseded_.clear();
    engineDown_ = false;

    // A first tree on both sides, synced before anything else happens.
    Tree want;
    for (const char* d : {"L0", "L1"}) {
      stdfs::create_directories(root_ + "/" + d);
      want[d] = "d";
    }
    for (int i = 0; i < 6; ++i) {
      const std::string rel = Join(i % 3 == 0 ? "" : (i % 3 == 1 ? "L0" : "L1"), Name("l"));
      const std::string c = NewContent();
      PutLocal(rel, c);
      want[rel] = Sha1Hex(c);
    }
    const std::string c0 = AddCloudFolder(syncRoot_, "C0");
    want["C0"] = "d";
    for (int i = 0; i < 4; ++i) {
      const std::string name = Name("c");
      const std::string c = NewContent();
      AddCloudFile(i % 2 == 0 ? syncRoot_ : c0, name, c);
      want[Join(i % 2 == 0 ? "" : "C0", name)] = Sha1Hex(c);
    }
    auto engine = Run();
    if (!Eventually([&] { return RawTree(root_) == want && CloudTree() == want; }, guard_))
      return {"first-sync", "local:\n" + TreeText(RawTree(root_)) + "cloud:\n" + TreeText(CloudTree())};

    // Changes, and the kill: after the last change, after a few of the
    // engine's own cloud changes, or in the middle of the changes.
    const int changes = 6 + static_cast<int>(rng_() % 9);
    const unsigned mode = rng_() % 3;
    const int killAfter = mode == 2 ? static_cast<int>(rng_() % changes) : changes;
    int made = 0;
    // The pauses place the kill at a random point of the engine's work.
    for (; made < killAfter; ++made) {
      RandomChange();
      std::this_thread::sleep_for(std::chrono::milliseconds(rng_() % 200));
    }
    if (mode == 0) std::this_thread::sleep_for(std::chrono::milliseconds(rng_() % 2500));
    if (mode == 1) {
      const std::int64_t until = Cursor() + 1 + static_cast<std::int64_t>(rng_() % 4);
      Eventually([&] { return Cursor() >= until; }, std::chrono::seconds(30));
      std::this_thread::sleep_for(std::chrono::milliseconds(rng_() % 300));
    }
    engine->Stop();

    const Tree localAtKill = RawTree(root_);
    const Tree cloudAtKill = CloudTree();
    if (const std::string bad = IntegrityProblems(data_, Local("check" + tag)); !bad.empty())
      return {"database-after-kill", bad};
    summary_ = "kill " +
               std::string(mode == 0   ? "after a pause"
                           : mode == 1 ? "after cloud writes"
                                       : "mid-changes") +
               ", " + std::to_string(changes) + " changes, sides " + (localAtKill == cloudAtKill ? "equal" : "apart") +
               " at the kill";
    std::set<std::string> mustKeep;
    for (const auto& v : Versions(localAtKill))
      if (known_.count(v) && !superseded_.count(v)) mustKeep.insert(v);
    for (const auto& v : Versions(cloudAtKill))
      if (known_.count(v) && !superseded_.count(v)) mustKeep.insert(v);
    // The rest of the changes while no engine runs.
    engineDown_ = true;
    for (; made < changes; ++made) RandomChange();
    engineDown_ = false;

    engine = Run();
    // Agreement, then one more change through a whole turn, then agreement
    // again: the engine has settled.
    if (!Eventually([&] { return Agree(); }, guard_))
      return {Diverged(), "differences:\n" + Difference(RawTree(root_), CloudTree())};
    const std::string marker = Name("m");
    const std::string markerContent = NewContent();
    PutLocal(marker, markerContent);
    if (!Eventually([&] { return CloudTree().count(marker) && Agree(); }, guard_))
      return {Diverged(), "after the marker, differences:\n" + Difference(RawTree(root_), CloudTree())};
    engine->Stop();

    const Tree local = RawTree(root_);
    const Tree cloud = CloudTree();
    if (Outcome o = ContentCheck(local, cloud); !o.cls.empty()) return o;
    std::set<std::string> kept = Versions(local);
    for (const auto& v : Versions(cloud)) kept.insert(v);
    for (const auto& v : Versions(RawTree(xdg + "/Trash/files"))) kept.insert(v);
    for (const auto& v : CloudTrash()) kept.insert(v);
    // Versions the test itself edited away after the kill are gone rightly.
    std::string lost;
    for (const auto& v : mustKeep)
      if (!kept.count(v) && !superseded_.count(v)) lost += v + " ";
    if (!lost.empty())
      return {"lost-version", lost + "\nat the kill, local:\n" + TreeText(localAtKill) + "cloud:\n" +
                                  TreeText(cloudAtKill) + "now:\n" + TreeText(local)};
    if (const std::string bad = IntegrityProblems(data_, Local("check" + tag)); !bad.empty())
      return {"database-at-end", bad};
    // A passed trial's folders are not needed again.
    for (const std::string& dir : {root_, data_, xdg, Local("check" + tag)}) stdfs::remove_all(dir, ec_);
    return {};
  }

  std::error_code ec_;
  std::chrono::seconds guard_{300};
  std::mt19937_64 rng_;
  int seq_ = 0;
  std::set<std::string> known_;       // every whole version the test wrote
  std::set<std::string> superseded_;  // versions the test itself edited away
  bool engineDown_ = false;           // between the kill and the restart
};

TEST_F(EngineCrashTrialTest, KilledAtRandomConverges) {
  const char* trials = std::getenv("ENGINE_CRASH_TRIALS");
  if (trials == nullptr) GTEST_SKIP() << "set ENGINE_CRASH_TRIALS to run the crash trials";
  const int n = std::atoi(trials);
  const char* seedText = std::getenv("ENGINE_CRASH_SEED");
  const unsigned first =
      seedText != nullptr
          ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10))
          : static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count() % 1000000);
  if (const char* g = std::getenv("ENGINE_CRASH_GUARD")) guard_ = std::chrono::seconds(std::atoi(g));
  int failed = 0;
  for (int i = 0; i < n; ++i) {
    const unsigned seed = first + static_cast<unsigned>(i);
    summary_.clear();
    const Outcome o = Trial(i, seed);
    std::printf("crash trial %d seed %u: %s (%s)\n", i, seed, o.cls.empty() ? "PASS" : ("FAIL " + o.cls).c_str(),
                summary_.c_str());
    std::fflush(stdout);
    if (!o.cls.empty()) {
      ++failed;
      ADD_FAILURE() << "trial " << i << " seed " << seed << ": " << o.cls << "\n" << o.detail << "\nlog: " << logPath_;
    }
  }
  std::printf("crash trials: %d of %d passed\n", n - failed, n);
}

}  // namespace
}  // namespace sylvane::enginepeer
