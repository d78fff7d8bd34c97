// Tree cache figures in one run, over realistic stored entries (names of
// 10-40 bytes, every stored field filled):
//  - resident memory per node after a new tree loads 100,000 and 1,000,000
//    stored entries, and the time and allocations of that load (a full
//    walk);
//  - the rows a Store writes after that read-only walk;
//  - a Store of 100,000 changed entries against the sqlite3 command-line
//    tool inserting the same rows in one transaction;
//  - a warm path look-up against a plain hash map of the same paths
//    (anchor) and against nested hash maps of the same folders walked by
//    name, alone and with what every look-up of the tree must also do:
//    take the tree's lock and hand out the entry found, a shared entry
//    allocated on its own (floor).
// Set TREECACHE_BENCH_SIZES (comma-separated counts) to change the sizes,
// TREECACHE_BENCH_LOAD_ONLY to stop after each load (for profiling).

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "sylvane/common/sqlite/records.h"
#include "sylvane/domain/entity/snapshot_entry.h"
#include "sylvane/domain/treecache/base_tree.h"
#include "sylvane/infra/persistence/db/sync_engine_db.h"
#include "sylvane/infra/persistence/dto/models.h"
#include "sylvane/infra/persistence/repoimpl/snapshot_repo.h"

// Every allocation through operator new, counted, so that a load's count
// is exact whatever else the process allocates before and after.
namespace {
std::atomic<std::uint64_t> gAllocations{0};
}  // namespace

// Kept out of line: inlined, the compiler would see memory from new going
// to free.
[[gnu::noinline]] void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
using sylvane::entity::LocalSnapshotEntry;
using Entry = std::shared_ptr<LocalSnapshotEntry>;
using Tree = sylvane::treecache::BaseTreeImpl<LocalSnapshotEntry>;
using Repo = sylvane::repo::SnapshotRepo<LocalSnapshotEntry>;
const sylvane::runtime::Context ctx;
const std::string kRoot = "/bench/root";
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// CPU time of the process: less disturbed than wall time on a busy machine.
double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::size_t RssBytes() {
  std::ifstream in("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Forwards to the real store and counts the rows each transaction writes.
class CountingRepo final : public Repo {
 public:
  explicit CountingRepo(std::shared_ptr<Repo> inner) : inner_(std::move(inner)) {}
  std::size_t saves = 0, deletes = 0;

  sylvane::clienterror::Error Clear(const sylvane::runtime::Context& c) override { return inner_->Clear(c); }
  sylvane::clienterror::Error DeleteEntryByID(const sylvane::runtime::Context& c, const std::string& id) override {
    return inner_->DeleteEntryByID(c, id);
  }
  sylvane::clienterror::Error DeleteWithTransaction(const sylvane::runtime::Context& c, const std::string& tx,
                                                    const LocalSnapshotEntry& e) override {
    ++deletes;
    return inner_->DeleteWithTransaction(c, tx, e);
  }
  sylvane::clienterror::Result<EntryPtr> GetEntryByID(const sylvane::runtime::Context& c,
                                                      const std::string& id) override {
    return inner_->GetEntryByID(c, id);
  }
  sylvane::clienterror::Result<EntryPtr> GetEntryByPatentIDAndName(const sylvane::runtime::Context& c,
                                                                   const std::string& p,
                                                                   const std::string& n) override {
    return inner_->GetEntryByPatentIDAndName(c, p, n);
  }
  sylvane::clienterror::Error InsertEntry(const sylvane::runtime::Context& c, LocalSnapshotEntry& e) override {
    return inner_->InsertEntry(c, e);
  }
  sylvane::clienterror::Result<std::vector<EntryPtr>> ListEntryByParentID(
      const sylvane::runtime::Context& c, const std::string& p, const std::vector<sylvane::repo::OpFunc>& o) override {
    return inner_->ListEntryByParentID(c, p, o);
  }
  sylvane::clienterror::Error SaveWithTransaction(const sylvane::runtime::Context& c, const std::string& tx,
                                                  LocalSnapshotEntry& e) override {
    ++saves;
    return inner_->SaveWithTransaction(c, tx, e);
  }
  sylvane::clienterror::Error Transaction(const sylvane::runtime::Context& c,
                                          const std::vector<sylvane::repo::TransactionFunc>& f) override {
    return inner_->Transaction(c, f);
  }
  sylvane::clienterror::Error UpdateEntry(const sylvane::runtime::Context& c, LocalSnapshotEntry& e) override {
    return inner_->UpdateEntry(c, e);
  }

 private:
  std::shared_ptr<Repo> inner_;
};

// A deterministic set of entries: folders of up to 100 children, the first
// three or four of each folder being folders (a mean depth of about 7.5
// levels at a million entries), names of 24 to 40 bytes.
struct Shape {
  std::vector<LocalSnapshotEntry> rows;  // parents before children
  std::vector<std::string> paths;        // full paths, same order
};

std::string HexText(std::mt19937_64& rng, std::size_t n) {
  static const char* kHex = "0123456789abcdef";
  std::string s(n, '0');
  for (auto& c : s) c = kHex[rng() & 15];
  return s;
}

Shape MakeShape(int n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  Shape s;
  s.rows.reserve(n);
  s.paths.reserve(n);
  struct Dir {
    std::string id, path;
  };
  std::vector<Dir> dirs = {{"root", kRoot}};
  static const char* kStems[] = {"report",         "holiday-photo",      "invoice", "draft", "notes", "IMG",
                                 "backup-archive", "presentation-final", "budget",  "readme"};
  static const char* kExts[] = {".txt", ".jpg", ".pdf", ".docx", ".png", ".tar.gz", ".md", ""};
  int made = 0;
  for (std::size_t d = 0; made < n; ++d) {
    const Dir parent = dirs[d];
    for (int i = 0; i < 100 && made < n; ++i, ++made) {
      const bool dir = i < (d % 4 == 0 ? 3 : 4);
      LocalSnapshotEntry e;
      e.ID = std::to_string(1000000 + made);  // inode numbers
      e.ParentID = parent.id;
      const std::size_t want = 24 + rng() % 17;
      const std::string ext = dir ? "" : kExts[rng() % 8];
      std::string name = std::string(kStems[rng() % 10]) + "-" + std::to_string(i) + "-";
      if (name.size() + ext.size() < want) name += HexText(rng, want - name.size() - ext.size());
      e.Name = name.substr(0, 40 - ext.size()) + ext;
      e.Type = dir ? sylvane::entity::EntryType::Dir : sylvane::entity::EntryType::File;
      e.Size = dir ? 0 : static_cast<std::int64_t>(rng() % 100000000);
      e.Hash = dir ? "" : HexText(rng, 40);
      e.LocalModify = 1700000000000000000LL + static_cast<std::int64_t>(rng() % 1000000000000LL);
      e.Crc64 = dir ? "" : std::to_string(rng());
      e.RemoteFileID = HexText(rng, 40);
      e.RemoteRevisionID = HexText(rng, 24);
      e.RemoteModifyAt = e.LocalModify;
      e.CreatedAt = 1700000000;
      e.UpdatedAt = 1700000000;
      e.State = sylvane::entity::EntryState::Synced;
      e.Source = sylvane::entity::EntrySource::FromEvent;
      e.SeqID = sylvane::idgenerator::SequenceID{1, static_cast<std::uint64_t>(made + 1)};
      s.paths.push_back(parent.path + "/" + e.Name);
      if (dir) dirs.push_back({e.ID, s.paths.back()});
      s.rows.push_back(std::move(e));
    }
  }
  return s;
}

struct Store {
  fs::path dir;
  sylvane::sqlite::DatabaseFile db;
  std::shared_ptr<Repo> repo;
};

Store OpenStore(const fs::path& dir, const std::string& name) {
  fs::create_directories(dir);
  auto db = sylvane::sqlite::OpenDatabaseFile(dir.string(), name);
  if (!db) {
    std::fprintf(stderr, "open %s failed\n", name.c_str());
    std::exit(1);
  }
  auto repo = sylvane::repoimpl::NewSnapshotRepo<LocalSnapshotEntry>(*db, {}, nullptr);
  if (!repo) {
    std::fprintf(stderr, "repo failed: %s\n", repo.error().Text().c_str());
    std::exit(1);
  }
  return {dir, *db, *repo};
}

// Writes the rows straight through the record layer, one transaction.
void Seed(Store& st, std::vector<LocalSnapshotEntry>& rows) {
  auto tx = st.db.DB->Begin();
  for (auto& r : rows)
    if (auto w = sylvane::sqlite::Insert(*st.db.DB, sylvane::dto::SnapshotEntryTable<LocalSnapshotEntry>(), r); !w) {
      std::fprintf(stderr, "seed failed: %s\n", w.error().message.c_str());
      std::exit(1);
    }
  (void)(*tx)->Commit();
}

std::unique_ptr<Tree> NewTree(std::shared_ptr<Repo> repo) {
  LocalSnapshotEntry root;
  root.ID = "root";
  root.Name = kRoot;
  root.Type = sylvane::entity::EntryType::Dir;
  return std::make_unique<Tree>(std::make_shared<LocalSnapshotEntry>(root), std::move(repo), nullptr,
                                sylvane::log::Logger{});
}

void LoadFigures(int n, const fs::path& base) {
  Store st = OpenStore(base / ("load" + std::to_string(n)), "lsnp");
  {
    // Nothing of the seeding stays allocated: freed memory that a tree
    // could reuse would hide part of its size.
    Shape shape = MakeShape(n, 7);
    Seed(st, shape.rows);
  }
  auto counting = std::make_shared<CountingRepo>(st.repo);

  malloc_trim(0);
  const std::size_t before = RssBytes();
  const std::size_t heapBefore = mallinfo2().uordblks;
  const auto t0 = Clock::now();
  const double cpu0 = CpuSeconds();
  const std::uint64_t allocs0 = gAllocations.load();
  auto tree = NewTree(counting);
  std::size_t visited = 0;
  auto err = tree->Traversal(ctx, kRoot, [&](const std::string&, const Entry&) {
    ++visited;
    return false;
  });
  const double loadS = Seconds(t0);
  const double loadCpuS = CpuSeconds() - cpu0;
  const std::uint64_t loadAllocs = gAllocations.load() - allocs0;
  const std::size_t after = RssBytes();
  const std::size_t heapAfter = mallinfo2().uordblks;
  if (err) std::fprintf(stderr, "walk failed: %s\n", err.ErrorChain().c_str());
  std::printf("%-44s %12d\n", "entries stored", n);
  std::printf("%-44s %12zu\n", "entries walked", visited - 1);
  std::printf("%-44s %12zu\n", "nodes held by the tree", tree->Unlocked().NodeCount() - 1);
  std::printf("%-44s %12.1f\n", "RSS per node after load (bytes)", static_cast<double>(after - before) / n);
  std::printf("%-44s %12.1f\n", "  heap in use per node (bytes)",
              (static_cast<double>(heapAfter) - static_cast<double>(heapBefore)) / n);
  std::printf("%-44s %12.2f\n", "load (full walk of a new tree) (s)", loadS);
  std::printf("%-44s %12.2f\n", "  CPU time of the load (s)", loadCpuS);
  std::printf("%-44s %12.2f\n", "  allocations per entry during the load",
              static_cast<double>(loadAllocs) / static_cast<double>(n));
  if (std::getenv("TREECACHE_BENCH_LOAD_ONLY")) return;  // for profiling the load alone

  // Warm look-ups: every path of the whole tree, in a shuffled order, so
  // neither side gets a cache-friendly subset.
  const Shape probed = MakeShape(n, 7);
  const std::vector<std::string>& paths = probed.paths;
  std::vector<std::size_t> order(paths.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937_64(3));
  const std::size_t probes = paths.size();
  {
    const auto rootSlashes = std::count(kRoot.begin(), kRoot.end(), '/');
    double levels = 0, bytes = 0;
    for (const auto& p : paths) {
      levels += static_cast<double>(std::count(p.begin(), p.end(), '/') - rootSlashes);
      bytes += static_cast<double>(p.size() - p.rfind('/') - 1);
    }
    std::printf("%-44s %12.2f\n", "mean levels below the root", levels / static_cast<double>(paths.size()));
    std::printf("%-44s %12.1f\n", "mean name length (bytes)", bytes / static_cast<double>(paths.size()));
  }
  // A first pass brings each probed entry into memory; the timed pass is warm.
  for (std::size_t i = 0; i < probes; ++i) (void)tree->LoadEntryByPath(ctx, paths[order[i]], nullptr);
  // Rounds of both, back to back; the fastest of each is kept, as a busy
  // machine only ever adds time.
  std::unordered_map<std::string, std::string> map;
  map.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) map.emplace(paths[i], std::to_string(1000000 + i));
  double treeNs = 1e300, mapNs = 1e300;
  for (int round = 0; round < 3; ++round) {
    auto t1 = Clock::now();
    for (std::size_t i = 0; i < probes; ++i) {
      auto e = tree->LoadEntryByPath(ctx, paths[order[i]], nullptr);
      benchmark::DoNotOptimize(e);
    }
    treeNs = std::min(treeNs, Seconds(t1) * 1e9 / static_cast<double>(probes));
    auto t2 = Clock::now();
    for (std::size_t i = 0; i < probes; ++i) {
      auto it = map.find(paths[order[i]]);
      benchmark::DoNotOptimize(it);
    }
    mapNs = std::min(mapNs, Seconds(t2) * 1e9 / static_cast<double>(probes));
  }
  std::unordered_map<std::string, std::string>().swap(map);
  // The floor of any tree found by names: the same folders as nested plain
  // hash maps of name to child, walked one path element at a time.
  double nestedNs = 1e300, floorNs = 1e300;
  {
    struct NameHash {
      using is_transparent = void;
      std::size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
    };
    struct Folder {
      std::unordered_map<std::string, std::unique_ptr<Folder>, NameHash, std::equal_to<>> children;
      Entry entry;
    };
    Folder top;
    auto walk = [&](std::string_view path, bool make) -> Folder* {
      Folder* cur = &top;
      std::string_view rest = path.substr(kRoot.size() + 1);
      while (cur != nullptr) {
        const std::size_t slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        auto it = cur->children.find(name);
        if (it == cur->children.end()) {
          if (!make) return nullptr;
          it = cur->children.emplace(std::string(name), std::make_unique<Folder>()).first;
        }
        cur = it->second.get();
        if (slash == std::string_view::npos) return cur;
        rest.remove_prefix(slash + 1);
      }
      return nullptr;
    };
    for (std::size_t i = 0; i < paths.size(); ++i)
      walk(paths[i], true)->entry = std::make_shared<LocalSnapshotEntry>(probed.rows[i]);
    std::mutex lock;
    for (int round = 0; round < 3; ++round) {
      auto t = Clock::now();
      for (std::size_t i = 0; i < probes; ++i) benchmark::DoNotOptimize(walk(paths[order[i]], false));
      nestedNs = std::min(nestedNs, Seconds(t) * 1e9 / static_cast<double>(probes));
      auto t2 = Clock::now();
      for (std::size_t i = 0; i < probes; ++i) {
        Entry e;
        {
          std::lock_guard held(lock);
          if (Folder* f = walk(paths[order[i]], false)) e = f->entry;
        }
        benchmark::DoNotOptimize(e);
      }
      floorNs = std::min(floorNs, Seconds(t2) * 1e9 / static_cast<double>(probes));
    }
  }
  std::printf("%-44s %12.0f\n", "warm path look-up, tree (project) (ns)", treeNs);
  std::printf("%-44s %12.0f\n", "warm path look-up, unordered_map (anchor) (ns)", mapNs);
  std::printf("%-44s %12.0f\n", "  nested unordered_maps by name, walk (ns)", nestedNs);
  std::printf("%-44s %12.0f\n", "  the walk + lock + entry handed out (floor)", floorNs);
  std::printf("%-44s %12.2f\n", "  ratio tree / map", treeNs / mapNs);
  std::printf("%-44s %12.2f\n", "  ratio walk / map", nestedNs / mapNs);
  std::printf("%-44s %12.2f\n", "  ratio floor / map", floorNs / mapNs);
  std::printf("%-44s %12.2f\n", "  ratio tree / floor", treeNs / floorNs);

  const auto t3 = Clock::now();
  err = tree->Store(ctx);
  const double storeS = Seconds(t3);
  if (err) std::fprintf(stderr, "store failed: %s\n", err.ErrorChain().c_str());
  std::printf("%-44s %12zu\n", "Store after read-only walk: rows written", counting->saves + counting->deletes);
  std::printf("%-44s %12.2f\n", "Store after read-only walk (s)", storeS);
  tree.reset();
  fs::remove_all(st.dir);
}

int RunCli(const std::string& cmd) { return std::system(cmd.c_str()); }

void StoreFigures(int n, const fs::path& base) {
  Shape shape = MakeShape(n, 11);
  Store st = OpenStore(base / "store", "lsnp");
  auto tree = NewTree(st.repo);
  for (std::size_t i = 0; i < shape.rows.size(); ++i) {
    auto e = std::make_shared<LocalSnapshotEntry>(shape.rows[i]);
    const std::string parent = shape.paths[i].substr(0, shape.paths[i].rfind('/'));
    if (auto err = tree->AddEntryByParentPath(ctx, parent, e)) {
      std::fprintf(stderr, "add failed: %s\n", err.ErrorChain().c_str());
      std::exit(1);
    }
  }
  const auto t0 = Clock::now();
  auto err = tree->Store(ctx);
  const double treeS = Seconds(t0);
  if (err) std::fprintf(stderr, "store failed: %s\n", err.ErrorChain().c_str());
  tree.reset();

  // The same rows as SQL text, inserted by the command-line tool into a new
  // database with the same table and index, in one transaction.
  const fs::path dbFile = st.dir / "lsnp";
  const fs::path cliDir = base / "cli";
  fs::create_directories(cliDir);
  const fs::path schema = cliDir / "schema.sql", inserts = cliDir / "inserts.sql", cliDb = cliDir / "cli.db";
  double cliS = -1;
  if (fs::exists(dbFile) && RunCli("sqlite3 '" + dbFile.string() + "' .schema > '" + schema.string() + "'") == 0 &&
      RunCli("(echo 'BEGIN;'; sqlite3 '" + dbFile.string() + "' .dump | grep '^INSERT INTO'; echo 'COMMIT;') > '" +
             inserts.string() + "'") == 0 &&
      RunCli("(echo 'PRAGMA journal_mode=WAL;'; cat '" + schema.string() + "') | sqlite3 '" + cliDb.string() +
             "' > /dev/null") == 0) {
    const auto t1 = Clock::now();
    if (RunCli("sqlite3 '" + cliDb.string() + "' < '" + inserts.string() + "'") == 0) cliS = Seconds(t1);
  } else {
    std::fprintf(stderr, "sqlite3 command-line tool not usable; no comparison\n");
  }
  std::printf("%-44s %12d\n", "changed entries stored", n);
  std::printf("%-44s %12.2f\n", "Store of changed entries (s)", treeS);
  std::printf("%-44s %12.2f\n", "sqlite3 CLI, same rows, one transaction (s)", cliS);
  if (cliS > 0) std::printf("%-44s %12.2f\n", "  ratio Store / CLI", treeS / cliS);
  fs::remove_all(st.dir);
  fs::remove_all(cliDir);
}

}  // namespace

int main() {
  std::vector<int> sizes = {100000, 1000000};
  if (const char* env = std::getenv("TREECACHE_BENCH_SIZES")) {
    sizes.clear();
    std::stringstream in(env);
    for (std::string part; std::getline(in, part, ',');)
      if (!part.empty()) sizes.push_back(std::stoi(part));
  }
  const fs::path base = fs::temp_directory_path() / ("treecache-bench-" + std::to_string(::getpid()));
  fs::remove_all(base);
  for (int n : sizes) {
    std::printf("-- load of %d stored entries\n", n);
    LoadFigures(n, base);
    std::fflush(stdout);
  }
  if (!std::getenv("TREECACHE_BENCH_LOAD_ONLY")) {
    std::printf("-- write-back\n");
    StoreFigures(100000, base);
  }
  fs::remove_all(base);
  return 0;
}
