// The tree over the SQLite snapshot store: what a cold tree (one that holds
// only its root, as after a restart) must get right about rows it has not
// loaded, and how damaged rows and damaged files show through the tree.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sylvane/common/sqlite/database_file.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/composition/repo_factory.h"
#include "sylvane/domain/entity/snapshot_entry.h"
#include "sylvane/domain/repo/errors.h"
#include "sylvane/domain/treecache/base_tree.h"

namespace sylvane::treecache::store_test {
namespace {

using entity::LocalSnapshotEntry;
using Entry = std::shared_ptr<LocalSnapshotEntry>;
using Repo = repo::SnapshotRepo<LocalSnapshotEntry>;
namespace fs = std::filesystem;

const runtime::Context ctx;
const std::string kRoot = "/m";

// ParentID is left unset here. The tree fills it in when the entry is placed, which is why the
// tests can expect "root" on a child of /m. Entries are folders unless `dir` is false, so a test
// can hang children below one without saying so.
Entry MakeStoredEntry(std::string id, std::string name, bool dir = true) {
  auto e = std::make_shared<LocalSnapshotEntry>();
  e->ID = std::move(id);
  e->Name = std::move(name);
  e->Type = dir ? entity::EntryType::Dir : entity::EntryType::File;
  e->State = entity::EntryState::Synced;
  return e;
}

// Each test has its own database directory, named after the process id and the test, so test
// processes running side by side do not share a file. The tree works on repo and repo works on db,
// and they are released in that order.
struct StoreFixture : ::testing::Test {
  fs::path dir = fs::temp_directory_path() / ("tree-store-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Declared before db, repo and tree, so it is in place before SetUp opens the store and is
  // destroyed after them.
  sylvane::testutil::ScopedLogCapture logs;
  sqlite::DatabaseFile db;
  std::shared_ptr<Repo> repo;
  std::shared_ptr<BaseTreeImpl<LocalSnapshotEntry>> tree;

  // Clears what an earlier run with the same process id may have left. The directory is not
  // created here, so OpenDatabaseFile gets a path that does not exist yet.
  void SetUp() override {
    fs::remove_all(dir);
    Reopen();
  }
  void TearDown() override {
    tree.reset();
    repo.reset();
    (void)db.Close();
    fs::remove_all(dir);
  }
  // A new store over the same file and a cold tree over it.
  void Reopen() {
    // The tree and the store let go of the database before it is closed. Nothing held in memory
    // passes to the next tree, including a filter set with SetShouldStore.
    tree.reset();
    repo.reset();
    // On the call from SetUp, db is still default-built and has no handle to close.
    if (db.DB) (void)db.Close();
    auto opened = sqlite::OpenDatabaseFile(dir.string(), "lsnp");
    ASSERT_TRUE(opened);
    db = *opened;
    auto r = composition::NewRepoFactory()->NewLocalSnapshotRepo(db, log::GetDefaultLogger());
    ASSERT_TRUE(r);
    repo = *r;
    // The root id must be the same on every reopen: stored top-level rows name their parent as
    // "root", and under another id they would no longer be found as its children.
    tree = std::make_shared<BaseTreeImpl<LocalSnapshotEntry>>(
        MakeStoredEntry("root", kRoot), repo, [](const Entry& e) { return e->Clone(); }, log::Logger{});
  }
  // Sorted, so a test can compare with a fixed list whatever order the tree returns. A failed
  // lookup is recorded as a test failure and gives an empty list, so a later check for emptiness
  // cannot hide it.
  std::vector<std::string> ChildNames(const std::string& path) {
    std::vector<std::string> out;
    auto r = tree->GetChildrenByParentPath(ctx, path, {});
    EXPECT_TRUE(r) << path << " " << (r ? "" : r.error().ErrorChain());
    if (r)
      for (auto& e : *r) out.push_back(e->Name);
    std::sort(out.begin(), out.end());
    return out;
  }
  // /m/a/b/c and /m/a/b/d stored; the tree is cold.
  void StoreChain() {
    // Add and Store return an error object that is true on failure, so ASSERT_FALSE means they
    // worked. Lookups and DeleteEntryByPath return a result that is true on success, so
    // EXPECT_FALSE on a lookup means nothing was found.
    ASSERT_FALSE(tree->AddEntryByParentPath(ctx, kRoot, MakeStoredEntry("a", "a")));
    ASSERT_FALSE(tree->AddEntryByParentPath(ctx, "/m/a", MakeStoredEntry("b", "b")));
    ASSERT_FALSE(tree->AddEntryByParentPath(ctx, "/m/a/b", MakeStoredEntry("c", "c", false)));
    ASSERT_FALSE(tree->AddEntryByParentPath(ctx, "/m/a/b", MakeStoredEntry("d", "d", false)));
    ASSERT_FALSE(tree->Store(ctx));
    Reopen();
  }
};

// ---- a deleted folder's unloaded contents ------------------------------------------

TEST_F(StoreFixture, IdFromInsideADeletedUnloadedFolderComesBackWithoutItsOldChildren) {
  StoreChain();
  // Only a is loaded: b, c and d exist only as rows.
  ASSERT_TRUE(tree->DeleteEntryByPath(ctx, "/m/a"));
  // The stored rows c and d still name "b" as their parent, because the removal of a has not been
  // written yet. A plain lookup of stored children by parent id would hand them to this new b.
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, kRoot, MakeStoredEntry("b", "b")));
  EXPECT_TRUE(ChildNames("/m/b").empty());
  EXPECT_FALSE(tree->LoadEntryByPath(ctx, "/m/b/c", nullptr));
  EXPECT_FALSE(tree->LoadEntryByID(ctx, "c"));
  ASSERT_FALSE(tree->Store(ctx));
  // Asked again on the same tree, since the write-back may change what it remembers about the
  // removal. The reopened tree below then has only the rows to go by.
  EXPECT_TRUE(ChildNames("/m/b").empty());

  Reopen();
  EXPECT_TRUE(ChildNames("/m/b").empty());
  EXPECT_FALSE(tree->LoadEntryByID(ctx, "c"));
  // Asks the store directly, because a tree could hide a row that was left behind.
  EXPECT_FALSE(repo->GetEntryByID(ctx, "d"));
  EXPECT_FALSE(repo->GetEntryByID(ctx, "a"));
}

TEST_F(StoreFixture, IdFromDeepInsideADeletedUnloadedFolderIsCaughtToo) {
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, kRoot, MakeStoredEntry("a", "a")));
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, "/m/a", MakeStoredEntry("b", "b")));
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, "/m/a/b", MakeStoredEntry("c", "c")));
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, "/m/a/b/c", MakeStoredEntry("e", "e", false)));
  ASSERT_FALSE(tree->Store(ctx));
  Reopen();
  // Only row b names a as its parent; c names b. Finding that c belonged to the removed folder
  // takes two steps up, from c to b to a, so looking at the direct children of a is not enough.
  ASSERT_TRUE(tree->DeleteEntryByPath(ctx, "/m/a"));
  // c lived two levels below the removed folder, e below c.
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, kRoot, MakeStoredEntry("c", "c2")));
  EXPECT_TRUE(ChildNames("/m/c2").empty());
  ASSERT_FALSE(tree->Store(ctx));
  Reopen();
  // The row of c must survive the removal of its old ancestors and carry its new name and parent.
  EXPECT_EQ(ChildNames(kRoot), std::vector<std::string>{"c2"});
  EXPECT_TRUE(ChildNames("/m/c2").empty());
  for (const char* gone : {"a", "b", "e"}) EXPECT_FALSE(repo->GetEntryByID(ctx, gone)) << gone;
}

// ---- names held only by unloaded stored siblings ---------------------------------------

TEST_F(StoreFixture, ColdTreeRefusesANameHeldOnlyByAStoredSibling) {
  StoreChain();
  // The name a now exists both in the root and under x, so moving /m/x/a to the root collides
  // without any rename.
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, kRoot, MakeStoredEntry("x", "x")));
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, "/m/x", MakeStoredEntry("xa", "a")));
  ASSERT_FALSE(tree->Store(ctx));

  // Each runs on a cold tree: the root's stored child a is never loaded.
  struct Case {
    const char* what;
    std::function<clienterror::Error()> op;
  };
  // The lambdas reach `tree` through the fixture, so each one runs on the tree that Reopen has
  // just built, not on the one that existed when the list was made.
  const std::vector<Case> cases = {
      {"add", [&] { return tree->AddEntryByParentPath(ctx, kRoot, MakeStoredEntry("n", "a")); }},
      {"add by id", [&] { return tree->AddEntryByParentID(ctx, "root", MakeStoredEntry("n", "x")); }},
      {"rename", [&] { return tree->RenameEntryByPath(ctx, "/m/x", "a"); }},
      {"rename by id", [&] { return tree->Unlocked().RenameNodeByID(ctx, "x", "a"); }},
      {"move", [&] { return tree->MoveEntryByPath(ctx, "/m/x/a", kRoot); }},
      {"move by id", [&] { return tree->MoveEntryByID(ctx, "xa", "root"); }},
      {"update", [&] { return tree->UpdateEntryByPath(ctx, "/m/x", MakeStoredEntry("x", "a"), {}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reopen();
    auto err = c.op();
    EXPECT_TRUE(err.Is(treecacheerr::ErrNodeAlreadyExists)) << err.ErrorChain();
    // A refused change must leave nothing pending. If half of it had stayed in memory, this
    // write-back would put it in the store and the checks after the reopen would see it. The next
    // case also relies on finding the same rows.
    ASSERT_FALSE(tree->Store(ctx));
    Reopen();
    EXPECT_EQ(ChildNames(kRoot), (std::vector<std::string>{"a", "x"}));
    auto a = tree->LoadEntryByID(ctx, "a");
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)->Name, "a");
    EXPECT_EQ((*a)->ParentID, "root");
    auto x = tree->LoadEntryByPath(ctx, "/m/x", nullptr);
    ASSERT_TRUE(x);
    EXPECT_EQ((*x)->ID, "x");
    auto xa = tree->LoadEntryByPath(ctx, "/m/x/a", nullptr);
    ASSERT_TRUE(xa);
    EXPECT_EQ((*xa)->ID, "xa");
  }
  // Both add cases use the id n, so one check after the loop covers them.
  EXPECT_FALSE(repo->GetEntryByID(ctx, "n"));
}

// ---- one file written ahead of the store ---------------------------------------------

// A finished transfer's file is written at once, so that a restart knows it
// is synced; anything that would settle more than that file waits for the
// next Store. Each case starts from /m/a/b/{c,d} stored, on a cold tree that
// stores only synced entries.
TEST_F(StoreFixture, AFileIsWrittenAheadOnlyWhenItSettlesNothingElse) {
  const auto synced = [](const Entry& e) { return e->State == entity::EntryState::Synced; };
  const auto file = [](std::string id, std::string name) {
    return MakeStoredEntry(std::move(id), std::move(name), false);
  };
  // `change` returns void because the ASSERT macros inside the lambdas can only be used in a
  // function without a return value.
  struct Case {
    const char* what;
    std::function<void()> change;
    std::string path;
    bool written;
    // After a restart: the stored id at each path ("" for none).
    std::map<std::string, std::string> stored;
  };
  // An update under a new id, as with c2, takes over the row at its own place, so it can be
  // written ahead. A rename cannot: until the next Store the row still says c, and a restart finds
  // the file under its old name.
  const std::vector<Case> cases = {
      {"new file in a stored folder",
       [&] { ASSERT_FALSE(tree->AddEntryByParentPath(ctx, "/m/a/b", file("n", "n"))); },
       "/m/a/b/n",
       true,
       {{"/m/a/b/n", "n"}, {"/m/a/b/c", "c"}}},
      {"new file in the root",
       [&] { ASSERT_FALSE(tree->AddEntryByParentPath(ctx, kRoot, file("n", "n"))); },
       "/m/n",
       true,
       {{"/m/n", "n"}}},
      {"file replacing a removed file at its place",
       [&] { ASSERT_FALSE(tree->UpdateEntryByPath(ctx, "/m/a/b/c", file("c2", "c"), {})); },
       "/m/a/b/c",
       true,
       {{"/m/a/b/c", "c2"}, {"/m/a/b/d", "d"}}},
      {"new file in a folder not stored yet",
       [&] {
         // f exists only in memory, so a row for n would name a parent that the store does not
         // have.
         ASSERT_FALSE(tree->AddEntryByParentPath(ctx, kRoot, MakeStoredEntry("f", "f")));
         ASSERT_FALSE(tree->AddEntryByParentPath(ctx, "/m/f", file("n", "n")));
       },
       "/m/f/n",
       false,
       {{"/m/f", ""}, {"/m/f/n", ""}}},
      {"file not synced",
       [&] {
         auto e = file("n", "n");
         e->State = entity::EntryState::Uploading;
         ASSERT_FALSE(tree->AddEntryByParentPath(ctx, "/m/a/b", e));
       },
       "/m/a/b/n",
       false,
       {{"/m/a/b/n", ""}}},
      {"renamed file",
       [&] { ASSERT_FALSE(tree->RenameEntryByPath(ctx, "/m/a/b/c", "e")); },
       "/m/a/b/e",
       false,
       {{"/m/a/b/c", "c"}, {"/m/a/b/e", ""}}},
      {"new file where a moved file's row stands",
       [&] {
         // The row of c still stands under b with the name c. Writing n there would also settle
         // the move of c, so both wait, and a restart finds c at its old place.
         ASSERT_FALSE(tree->MoveEntryByPath(ctx, "/m/a/b/c", "/m/a"));
         ASSERT_FALSE(tree->AddEntryByParentPath(ctx, "/m/a/b", file("n", "c")));
       },
       "/m/a/b/c",
       false,
       {{"/m/a/b/c", "c"}, {"/m/a/c", ""}}},
      {"folder",
       [&] { ASSERT_TRUE(tree->LoadEntryByPath(ctx, "/m/a/b/c", nullptr)); },
       "/m/a/b",
       false,
       {{"/m/a/b", "b"}}},
      {"path memory lacks", [] {}, "/m/a/b/none", false, {{"/m/a/b/none", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Several cases write an entry n, so each starts from an empty store; otherwise a row from one
    // case could satisfy or break the next.
    fs::remove_all(dir);
    Reopen();
    tree->SetShouldStore(synced);
    StoreChain();
    // Set a second time because StoreChain ends with Reopen, which builds a tree without the
    // filter. The first call governs the write inside StoreChain, this one the change under test.
    tree->SetShouldStore(synced);
    c.change();
    auto wrote = tree->StoreEntryByPath(ctx, c.path);
    // Declining to write is not an error: the call succeeds and yields false, even for a path that
    // memory does not hold.
    ASSERT_TRUE(wrote) << wrote.error().ErrorChain();
    EXPECT_EQ(*wrote, c.written);
    // Killed before the next store: a new tree over what the file holds.
    Reopen();
    for (const auto& [path, id] : c.stored) {
      auto got = tree->LoadEntryByPath(ctx, path, nullptr);
      // A failed lookup reads as "", which matches the paths expected to hold nothing.
      EXPECT_EQ(got ? (*got)->ID : "", id) << path;
    }
  }
}

// ---- damaged rows and files -------------------------------------------------------------

TEST_F(StoreFixture, ARowWithoutSequenceIdIsSkippedWithAWarning) {
  StoreChain();
  // Changes the row behind the tree's back. The tree is cold after StoreChain, so it has no good
  // copy of c in memory to answer from.
  ASSERT_TRUE(db.DB->Exec("UPDATE local_snapshot_entries SET seq_id=NULL WHERE id='c'"));
  EXPECT_EQ(ChildNames("/m/a/b"), std::vector<std::string>{"d"});
  std::map<std::string, std::string> walked;
  ASSERT_FALSE(tree->Traversal(ctx, kRoot, [&](const std::string& p, const Entry& e) {
    walked[p] = e->ID;
    return false;
  }));
  // The four are /m, /m/a, /m/a/b and /m/a/b/d: the walk passes over the damaged row and still
  // reaches its sibling.
  EXPECT_EQ(walked.size(), 4u);
  EXPECT_TRUE(walked.contains("/m/a/b/d"));
  bool warned = false;
  // One matching record is enough, since both the listing and the walk above read the damaged row.
  // The empty defaults let records without these fields pass by.
  for (const auto& r : logs.sink().Records())
    if (r.value("Level", "") == "WARN" && r.value("Message", "") == "SkipUnreadableEntry" && r.value("ID", "") == "c")
      warned = true;
  EXPECT_TRUE(warned);
}

TEST_F(StoreFixture, ACorruptFileIsNotAbsence) {
  // Enough long names to make the file grow well past the two pages that are kept; the size check
  // below guards this.
  for (int i = 0; i < 400; ++i)
    ASSERT_FALSE(tree->AddEntryByParentPath(
        ctx, kRoot, MakeStoredEntry("id" + std::to_string(i), "entry-with-a-longer-name-" + std::to_string(i))));
  ASSERT_FALSE(tree->Store(ctx));
  tree.reset();
  repo.reset();
  // Closed before the file is overwritten, so that no open connection can answer from cached pages
  // or write good ones back.
  ASSERT_FALSE(db.Close());
  // Overwrite every page after the first two: the schema stays readable, the
  // table and index pages do not.
  const fs::path file = dir / "lsnp";
  const auto size = fs::file_size(file);
  ASSERT_GT(size, 4u * 4096u);
  {
    // Opening for both reading and writing keeps the contents; opening for output alone would
    // truncate the file.
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(2 * 4096);
    // The junk fills exactly the rest, so the file keeps its length. A file of 20480 bytes keeps
    // its first 8192 and has 12288 overwritten.
    const std::string junk(size - 2 * 4096, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  Reopen();
  // id7 was stored and nosuch never was, yet both must report the damage: with unreadable pages
  // the store cannot tell that an id is absent. Reporting "not found" would make a caller take a
  // stored entry for a missing one.
  for (const std::string id : {"id7", "nosuch"}) {
    auto byID = tree->LoadEntryByID(ctx, id);
    ASSERT_FALSE(byID);
    EXPECT_TRUE(byID.error().Is(sqlite::ErrDbMalformed)) << byID.error().ErrorChain();
    EXPECT_FALSE(byID.error().Is(treecacheerr::ErrNodeNotExists)) << byID.error().ErrorChain();
    EXPECT_FALSE(byID.error().Is(repo::ErrEntryNotFound)) << byID.error().ErrorChain();
  }
  // The same rule holds for a lookup by path, which has to find the entry by its name under the
  // root instead of by its id.
  auto byPath = tree->LoadEntryByPath(ctx, "/m/entry-with-a-longer-name-7", nullptr);
  ASSERT_FALSE(byPath);
  EXPECT_TRUE(byPath.error().Is(sqlite::ErrDbMalformed)) << byPath.error().ErrorChain();
  EXPECT_FALSE(byPath.error().Is(treecacheerr::ErrNodeNotExists)) << byPath.error().ErrorChain();
}

}  // namespace
}  // namespace sylvane::treecache::store_test
