/*
 * Exercises the tree cache through BaseTreeImpl over a fake store: lazy reads, placeholders,
 * removals held back until Store, moves, changes of id, write-back and walks. A fixture gives a
 * test its own store, log capture and tree rooted at "/r"; rows put straight into the store stand
 * for data the tree has not loaded. Results are checked from three sides: what the tree hands out,
 * the store's counters and last written batch, and the rows left behind. An Error is false on
 * success and a Result is true on success, so ASSERT_FALSE around an add or a Store means that it
 * worked. A second tree built over the same store shows what the written rows alone can restore.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sylvane/common/runtime/panic.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/domain/entity/snapshot_entry.h"
#include "sylvane/domain/treecache/base_tree.h"
#include "sylvane/domain/treecache/fake_repo_test_util.h"

namespace sylvane::treecache {
namespace {

using entity::EntryState;
using entity::LocalSnapshotEntry;
using Entry = std::shared_ptr<LocalSnapshotEntry>;
using Repo = testutil::FakeRepo<LocalSnapshotEntry>;

const runtime::Context ctx;
// The root entry carries this whole path as its Name, so "/r/a" is the root's child a, and paths
// handed out begin with "/r".
const std::string kRoot = "/r";

// Builds a row by value, in the order id, parent, name. It is a folder unless dir is false, which
// matters to walks because they list folders and not files.
LocalSnapshotEntry Row(std::string id, std::string parent, std::string name, bool dir = true) {
  LocalSnapshotEntry e;
  e.ID = std::move(id);
  e.ParentID = std::move(parent);
  e.Name = std::move(name);
  e.State = EntryState::Synced;
  e.Type = dir ? entity::EntryType::Dir : entity::EntryType::File;
  return e;
}
// Takes id and name first and the parent last, unlike Row. The parent is normally left empty
// because the tree fills it in on an add; UpdateEntryByPath compares a parent that is set with the
// current one.
Entry Make(std::string id, std::string name, std::string parent = "") {
  return std::make_shared<LocalSnapshotEntry>(Row(std::move(id), std::move(parent), std::move(name)));
}
Entry CloneEntry(const Entry& e) { return e->Clone(); }

// Members are initialised in the order they are declared, so repo has to stand before tree, whose
// initialiser passes it on, and logs is in place before NewTree asks for the default logger.
struct TreeFixture : ::testing::Test {
  std::shared_ptr<Repo> repo = std::make_shared<Repo>();
  sylvane::testutil::ScopedLogCapture logs;
  std::shared_ptr<BaseTreeImpl<LocalSnapshotEntry>> tree = NewTree(repo);

  // Called again over the same store it acts like a restart: the new tree knows its root and has
  // to read the rest.
  std::shared_ptr<BaseTreeImpl<LocalSnapshotEntry>> NewTree(std::shared_ptr<Repo> store) {
    return std::make_shared<BaseTreeImpl<LocalSnapshotEntry>>(Make("root", kRoot), store, CloneEntry,
                                                              log::GetDefaultLogger());
  }
  // Reaches the layer below the locked tree for what TreeCache does not offer, such as dirty
  // marks, counts and UpdateEntryByID.
  idbased::IDBasedTreeCacheImpl<LocalSnapshotEntry>& engine() { return tree->Unlocked(); }
  // Turns any error into null, so an absent path, a placeholder and a failed read look alike.
  // Tests that must tell them apart call LoadEntryByPath themselves.
  Entry Load(const std::string& path) {
    auto r = tree->LoadEntryByPath(ctx, path, nullptr);
    return r ? *r : nullptr;
  }
  // A failed listing yields an empty list, the same as an empty folder. Names are sorted so that
  // comparisons do not depend on the order of the listing.
  std::vector<std::string> ChildNames(const std::string& path) {
    std::vector<std::string> out;
    auto r = tree->GetChildrenByParentPath(ctx, path, {});
    if (r)
      for (auto& e : *r) out.push_back(e->Name);
    std::sort(out.begin(), out.end());
    return out;
  }
  // r/a/b/c stored, nothing loaded.
  void StoreChain() {
    // The rows go past the tree and so leave no dirty marks in it; a later Store has nothing to
    // write for them unless a test changes something.
    repo->Put(Row("a", "root", "a"));
    repo->Put(Row("b", "a", "b"));
    repo->Put(Row("c", "b", "c", false));
  }
};

// ---- paths and reads ----------------------------------------------------------

TEST_F(TreeFixture, RootIsMatchedExactly) {
  StoreChain();
  auto root = tree->LoadEntryByPath(ctx, kRoot, nullptr);
  ASSERT_TRUE(root);
  EXPECT_EQ((*root)->ID, "root");
  // The root lives in memory from construction on, so finding it needs no read.
  EXPECT_EQ(repo->reads, 0);

  std::string absent;
  // With a trailing slash the part below the root comes out as ".", which is looked up as a
  // child's name and not found. The root itself has to be given exactly.
  auto slash = tree->LoadEntryByPath(ctx, kRoot + "/", &absent);
  ASSERT_FALSE(slash);
  EXPECT_TRUE(slash.error().Is(treecacheerr::ErrNodeNotExists));
  EXPECT_EQ(slash.error().AllDetails().at("ChildName").Text(), ".");

  // Below the root the path is normalised first: "/r//a/./b" leads to a and then b, and a trailing
  // slash is dropped.
  auto plain = Load("/r/a/b");
  auto trailing = Load("/r/a/b/");
  auto messy = Load("/r//a/./b");
  ASSERT_TRUE(plain && trailing && messy);
  EXPECT_EQ(trailing->ID, "b");
  EXPECT_EQ(messy->ID, "b");
  EXPECT_FALSE(Load("/other"));
}

TEST_F(TreeFixture, RelativeOrEmptyPathIsInvalid) {
  // None of these begins with a slash, so no part below "/r" can be worked out, not even for "r".
  // That is reported as an invalid path rather than as a missing node.
  for (std::string p : {"", "a/b", "r"}) {
    auto r = tree->LoadEntryByPath(ctx, p, nullptr);
    ASSERT_FALSE(r) << p;
    EXPECT_TRUE(r.error().Is(treecacheerr::ErrPathInvalid)) << p;
    EXPECT_NE(r.error().ErrorChain().find("RelErr"), std::string::npos);
  }
}

TEST_F(TreeFixture, LazyLoadsReadOncePerMissingLevel) {
  StoreChain();
  ASSERT_TRUE(Load("/r/a/b/c"));
  // One read for each of a, b and c. The second load finds all three in memory, so the count stays
  // at 3.
  EXPECT_EQ(repo->reads, 3);
  ASSERT_TRUE(Load("/r/a/b/c"));
  EXPECT_EQ(repo->reads, 3);

  auto fresh = NewTree(repo);
  // The counter belongs to the store, which both trees share, so it starts again for the new one.
  repo->reads = 0;
  auto byID = fresh->LoadEntryByID(ctx, "c");
  ASSERT_TRUE(byID);
  EXPECT_EQ(repo->reads, 3);  // c, b, a; a hangs under the root
  // Loading c by id also linked its parents b and a into the tree, so its path is put together
  // without another read.
  EXPECT_EQ(*fresh->GetPathByID(ctx, "c"), "/r/a/b/c");
  EXPECT_EQ(*fresh->GetPathByID(ctx, "root"), kRoot);
  EXPECT_EQ(repo->reads, 3);
  auto rootByID = fresh->LoadEntryByID(ctx, "root");
  ASSERT_TRUE(rootByID);
  EXPECT_EQ(repo->reads, 3);
}

TEST_F(TreeFixture, MissingComponentStopsTheWalk) {
  StoreChain();
  std::string absent;
  auto r = tree->LoadEntryByPath(ctx, "/r/a/x/y", &absent);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(treecacheerr::ErrNodeNotExists));
  EXPECT_EQ(absent, "/r/a/x");
  EXPECT_EQ(repo->reads, 2);  // a and x; y is never asked for
  // A successful load empties the string, which still held "/r/a/x" from the failed call above.
  auto ok = tree->LoadEntryByPath(ctx, "/r/a", &absent);
  ASSERT_TRUE(ok);
  EXPECT_EQ(absent, "");
}

TEST_F(TreeFixture, StoreFailureOnReadIsNotAbsence) {
  StoreChain();
  const auto boom = clienterror::Plain("disk gone");
  // From here on the store's reads fail. The error has to reach the caller as it is: taken for
  // absence, a row that is still stored would look like a free name.
  repo->failReads = boom;
  auto r = tree->LoadEntryByPath(ctx, "/r/a", nullptr);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(treecacheerr::ErrNodeNotExists));
  EXPECT_EQ(r.error().Text(), "disk gone");
  // Nothing is in memory yet, so the way by id has to read as well and meets the same error.
  auto byID = tree->LoadEntryByID(ctx, "b");
  ASSERT_FALSE(byID);
  EXPECT_FALSE(byID.error().Is(treecacheerr::ErrNodeNotExists));
  EXPECT_EQ(byID.error().Text(), "disk gone");
}

TEST_F(TreeFixture, StaleRowLosesToMemory) {
  StoreChain();
  ASSERT_TRUE(Load("/r/a"));
  // The rename happens in memory; until a Store the row of id a still says "a".
  ASSERT_FALSE(tree->RenameEntryByPath(ctx, "/r/a", "z"));
  // Memory has no child "a", so the store is asked and returns the old row. Its id is already held
  // under the name "z", and memory wins.
  auto old = tree->LoadEntryByPath(ctx, "/r/a", nullptr);
  ASSERT_FALSE(old);
  EXPECT_TRUE(old.error().Is(treecacheerr::ErrNodeNotExists));
  EXPECT_EQ(ChildNames(kRoot), std::vector<std::string>{"z"});
  bool mismatch = false;
  // Each matching record overwrites the flag, so the last ChildNodeNotMatch logged decides.
  for (const auto& rec : logs.sink().Records())
    if (rec["Message"] == "ChildNodeNotMatch") mismatch = rec["StoreName"] == "a" && rec["CacheName"] == "z";
  EXPECT_TRUE(mismatch);
}

TEST_F(TreeFixture, DeletedRowsStayHiddenUntilStore) {
  StoreChain();
  // The row of b stays in the store until the next Store. Both lookups below have to notice the
  // pending removal instead of loading the row again.
  ASSERT_TRUE(tree->DeleteEntryByPath(ctx, "/r/a/b"));
  auto byPath = tree->LoadEntryByPath(ctx, "/r/a/b", nullptr);
  ASSERT_FALSE(byPath);
  EXPECT_NE(byPath.error().ErrorChain().find("NodeInDeleteCache"), std::string::npos);
  auto byID = tree->LoadEntryByID(ctx, "b");
  ASSERT_FALSE(byID);
  EXPECT_NE(byID.error().ErrorChain().find("NodeInDeleteCache"), std::string::npos);
  EXPECT_TRUE(ChildNames("/r/a").empty());
}

TEST_F(TreeFixture, ParentCycleInStoreAborts) {
  // Going up from x leads to y and back to x, so the root is never reached. The loader has to spot
  // the repeated id or it would climb for ever.
  repo->Put(Row("x", "y", "x"));
  repo->Put(Row("y", "x", "y"));
  try {
    (void)tree->LoadEntryByID(ctx, "x");
    FAIL() << "no abort";
  } catch (const runtime::Panic& p) {
    EXPECT_EQ(p.text(), "IDCircled");
  }
  EXPECT_EQ(logs.sink().Messages().back(), "IDCircled");
  // The lock was released on the way out.
  EXPECT_TRUE(tree->LoadEntryByPath(ctx, kRoot, nullptr));
}

TEST_F(TreeFixture, RowWithoutParentIsInvalid) {
  repo->Put(Row("x", "", "x"));
  // With no parent id there is no way up to the root. This aborts like a cycle, whereas an id that
  // simply does not exist gives an ordinary error.
  EXPECT_THROW((void)tree->LoadEntryByID(ctx, "x"), runtime::Panic);
}

TEST_F(TreeFixture, HandedOutEntriesAreClones) {
  StoreChain();
  auto kids = tree->GetChildrenByParentPath(ctx, kRoot, {});
  ASSERT_TRUE(kids);
  ASSERT_EQ(kids->size(), 1u);
  (*kids)[0]->Name = "changed";
  // The size is set on a temporary clone. The next Load returns another clone of the tree's own
  // entry, which still has size 0.
  Load("/r/a")->Size = 99;
  EXPECT_EQ(Load("/r/a")->Name, "a");
  EXPECT_EQ(Load("/r/a")->Size, 0);
}

TEST_F(TreeFixture, ChildrenMergeStoreAndMemory) {
  StoreChain();
  repo->Put(Row("a2", "root", "a2"));
  // m exists in memory and has no row, while a and a2 are rows not yet loaded. The listing has to
  // join both sides.
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, kRoot, Make("m", "mem")));
  EXPECT_EQ(ChildNames(kRoot), (std::vector<std::string>{"a", "a2", "mem"}));
  // Now a and a2 are in memory as well as in the store, and they must still appear once.
  EXPECT_EQ(ChildNames(kRoot), (std::vector<std::string>{"a", "a2", "mem"}));
  EXPECT_EQ(repo->lists, 2);  // every listing asks the store again
}

// A listing still asks the store every time, but reads whole only the rows
// memory lacks or holds compact: not a child it holds in full, nor one it
// removed and has not yet written.
TEST_F(TreeFixture, ListingReadsWholeOnlyRowsMemoryLacks) {
  StoreChain();
  repo->Put(Row("a2", "root", "a2"));
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, kRoot, Make("m", "mem")));
  // Hands over the ids read whole since the last call and empties the record, so a check covers
  // just what happened after the one before it.
  const auto readWhole = [&] {
    auto ids = std::exchange(repo->readWhole, {});
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(ChildNames(kRoot), (std::vector<std::string>{"a", "a2", "mem"}));
  EXPECT_EQ(readWhole(), (std::vector<std::string>{"a", "a2"}));
  EXPECT_EQ(ChildNames(kRoot), (std::vector<std::string>{"a", "a2", "mem"}));
  EXPECT_TRUE(readWhole().empty());

  // A row that turns up in the store later is noticed because the store is asked again, and it is
  // the single one read whole.
  repo->Put(Row("a3", "root", "a3"));
  EXPECT_EQ(ChildNames(kRoot), (std::vector<std::string>{"a", "a2", "a3", "mem"}));
  EXPECT_EQ(readWhole(), std::vector<std::string>{"a3"});

  // a2 is gone from memory while its row is still stored. The next listing meets that row and has
  // to leave it out without reading it whole.
  auto gone = tree->DeleteEntryByPath(ctx, "/r/a2");
  ASSERT_TRUE(gone && *gone);
  EXPECT_EQ(ChildNames(kRoot), (std::vector<std::string>{"a", "a3", "mem"}));
  EXPECT_TRUE(readWhole().empty());

  // A walk leaves a's children compact: the next listing reads them whole,
  // and keeps them.
  ASSERT_FALSE(tree->Traversal(ctx, kRoot, [](const std::string&, const Entry&) { return false; }));
  // Throws away what the walk itself read, so the check below sees the listing alone.
  readWhole();
  EXPECT_EQ(ChildNames("/r/a/b"), std::vector<std::string>{"c"});
  EXPECT_EQ(readWhole(), std::vector<std::string>{"c"});
  EXPECT_EQ(ChildNames("/r/a/b"), std::vector<std::string>{"c"});
  EXPECT_TRUE(readWhole().empty());
  EXPECT_EQ(Load("/r/a/b/c")->ID, "c");
}

// ---- adds and placeholders ----------------------------------------------------------

TEST_F(TreeFixture, AddBelowMissingFoldersMakesPlaceholders) {
  // Neither a nor b exists. Both are made up as placeholders, so that f has a place in the tree
  // before its folders are known.
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, "/r/a/b", Make("f", "f")));
  auto f = Load("/r/a/b/f");
  ASSERT_TRUE(f);
  // The parent id is one the tree made for the placeholder b, 36 characters long, since no real id
  // is known.
  EXPECT_EQ(f->ParentID.size(), 36u);
  for (std::string p : {"/r/a", "/r/a/b"}) {
    auto r = tree->LoadEntryByPath(ctx, p, nullptr);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().ErrorChain().find("NodeIsVirtual"), std::string::npos);
  }
  // Placeholders hold their place but are hidden: loading one fails, and a listing leaves it out.
  EXPECT_TRUE(ChildNames(kRoot).empty());
  ASSERT_FALSE(tree->Store(ctx));
  // Placeholders are not written. The row of f therefore names a parent id that has no row of its
  // own.
  EXPECT_EQ(repo->lastWrites, std::vector<std::string>{"save:f"});
  EXPECT_EQ(repo->rows.at("f").ParentID, f->ParentID);

  // The real folders arrive and take over the placeholders' children.
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, kRoot, Make("A", "a")));
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, "/r/a", Make("B", "b")));
  // B took the place of the placeholder b, and f was given the new parent id. That change marks f
  // again, so the next Store rewrites its row.
  EXPECT_EQ(Load("/r/a/b/f")->ParentID, "B");
  ASSERT_FALSE(tree->Store(ctx));
  EXPECT_EQ(repo->rows.at("f").ParentID, "B");
  EXPECT_EQ(repo->rows.at("B").ParentID, "A");
}

TEST_F(TreeFixture, AddFailures) {
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, kRoot, Make("a", "a")));
  // Leaves placeholders p and q in the tree, with x as the real entry below them.
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, "/r/p/q", Make("q1", "x")));
  struct Case {
    const char* name;
    std::string parent;
    Entry e;
    // An empty Error means that the add should succeed.
    clienterror::Error want;
  };
  // "name held" uses the unused id a9, so the clash comes from the name alone; "id in memory" is
  // the reverse, a free name with a used id.
  const std::vector<Case> cases = {
      {"empty id", kRoot, Make("", "n"), treecacheerr::ErrIDInvalid},
      {"id in memory", kRoot, Make("a", "other"), treecacheerr::ErrNodeAlreadyExists},
      {"name held", kRoot, Make("a9", "a"), treecacheerr::ErrNodeAlreadyExists},
      {"missing parent id", kRoot, Make("z", "z"), {}},
  };
  for (const auto& c : cases) {
    auto err = tree->AddEntryByParentPath(ctx, c.parent, c.e);
    if (c.want) {
      EXPECT_TRUE(err.Is(c.want)) << c.name << ": " << err.Text();
    } else {
      EXPECT_FALSE(err) << c.name;
    }
  }
  // A placeholder's name is free for a real entry.
  EXPECT_FALSE(tree->AddEntryByParentPath(ctx, kRoot, Make("p", "p")));
  // The real p took over the placeholder's child q, itself still a placeholder, so x is reachable
  // through it.
  EXPECT_EQ(Load("/r/p/q/x")->ID, "q1");
  // By id there is no path to build placeholders from, so an unknown parent is an error. By path
  // the missing folders would have been made.
  EXPECT_TRUE(tree->AddEntryByParentID(ctx, "nope", Make("k", "k")).Is(treecacheerr::ErrNodeNotExists));
  EXPECT_FALSE(tree->AddEntryByParentID(ctx, "a", Make("k", "k")));
  EXPECT_EQ(Load("/r/a/k")->ParentID, "a");
  EXPECT_THROW((void)tree->AddEntryByParentPath(ctx, kRoot, nullptr), runtime::Panic);
}

TEST_F(TreeFixture, NamesThatLeaveTheFolderAreRefused) {
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, kRoot, Make("a", "a")));
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, "/r/a", Make("f", "f")));
  // The length is given for the last name because a plain literal would end at the zero byte and
  // come out as the harmless "x".
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "x/y", std::string("x\0y", 3)}) {
    // The "n" in front keeps the id from being empty, so the bad name is what gets refused and not
    // the id.
    EXPECT_TRUE(tree->AddEntryByParentPath(ctx, kRoot, Make("n" + bad, bad)).Is(treecacheerr::ErrPathInvalid)) << bad;
    EXPECT_TRUE(tree->RenameEntryByPath(ctx, "/r/a/f", bad).Is(treecacheerr::ErrPathInvalid)) << bad;
    EXPECT_TRUE(tree->UpdateEntryByPath(ctx, "/r/a/f", Make("f", bad), {}).Is(treecacheerr::ErrPathInvalid)) << bad;
    EXPECT_TRUE(Load("/r/a/f")) << bad;
  }
  // Rows of the store with such names are left out of listings.
  repo->Put(Row("evil", "root", ".."));
  EXPECT_EQ(ChildNames(kRoot), std::vector<std::string>{"a"});
  // Asking by id does not get round the name check either: no path with ".." in it is handed out.
  auto path = tree->GetPathByID(ctx, "evil");
  EXPECT_FALSE(path);
}

// ---- deletes -----------------------------------------------------------------------------

TEST_F(TreeFixture, DeleteThenReAddSameIDDeletesOldSubtreeFirst) {
  StoreChain();
  ASSERT_TRUE(Load("/r/a/b/c"));
  // Loading changed nothing, so this Store has nothing to write and the batch checked further down
  // comes from the delete and the add.
  ASSERT_FALSE(tree->Store(ctx));
  auto removed = tree->DeleteEntryByPath(ctx, "/r/a");
  ASSERT_TRUE(removed && *removed);
  EXPECT_EQ((*removed)->ID, "a");
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, kRoot, Make("a", "a")));
  ASSERT_FALSE(tree->Store(ctx));
  // Deletes come before the save, and a itself is not deleted: its row is simply overwritten. In
  // the other order, clearing what lay below the old a could hit what belongs to the new one.
  ASSERT_EQ(repo->lastWrites.size(), 3u);
  EXPECT_EQ(repo->lastWrites[0], "delete:b");
  EXPECT_EQ(repo->lastWrites[1], "delete:c");
  EXPECT_EQ(repo->lastWrites[2], "save:a");
  EXPECT_EQ(repo->rows.size(), 1u);
  EXPECT_TRUE(ChildNames("/r/a").empty());
}

TEST_F(TreeFixture, DeleteRemovesStoredDescendantsNeverLoaded) {
  StoreChain();
  repo->Put(Row("c2", "b", "c2", false));
  repo->Put(Row("other", "root", "other"));
  // Just a is in memory; b, c and c2 are known to the store alone. Store has to find them through
  // their parent ids or they would be left behind as orphans.
  ASSERT_TRUE(Load("/r/a"));
  ASSERT_TRUE(tree->DeleteEntryByPath(ctx, "/r/a"));
  ASSERT_FALSE(tree->Store(ctx));
  EXPECT_EQ(repo->rows.size(), 1u);
  EXPECT_TRUE(repo->rows.contains("other"));
  // Nothing comes back as a stale entry when the ids reappear.
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, kRoot, Make("b", "b")));
  EXPECT_TRUE(ChildNames("/r/b").empty());
}

TEST_F(TreeFixture, ReAddedFolderDoesNotPickUpItsOldUnloadedRows) {
  StoreChain();
  // b and c are not in memory, so the delete cannot mark them one by one. Their rows still lead to
  // the id a, which the new folder uses again.
  ASSERT_TRUE(Load("/r/a"));
  ASSERT_TRUE(tree->DeleteEntryByPath(ctx, "/r/a"));
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, kRoot, Make("a", "a")));
  // Before the write-back the old rows below a are still stored; none of
  // them may come back under the new a, by path, by id or in a listing.
  EXPECT_FALSE(Load("/r/a/b"));
  EXPECT_FALSE(Load("/r/a/b/c"));
  EXPECT_FALSE(tree->LoadEntryByID(ctx, "b"));
  EXPECT_FALSE(tree->LoadEntryByID(ctx, "c"));
  EXPECT_TRUE(ChildNames("/r/a").empty());
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, "/r/a", Make("n", "n")));
  EXPECT_EQ(ChildNames("/r/a"), std::vector<std::string>{"n"});
  ASSERT_FALSE(tree->Store(ctx));
  EXPECT_EQ(repo->rows.size(), 2u);
  EXPECT_TRUE(repo->rows.contains("a") && repo->rows.contains("n"));
  // After the write-back the folder's own listing asks the store again.
  repo->Put(Row("later", "a", "later"));
  EXPECT_EQ(ChildNames("/r/a"), (std::vector<std::string>{"later", "n"}));
}

TEST_F(TreeFixture, ReAddedDescendantDoesNotPickUpItsOldUnloadedRows) {
  StoreChain();
  ASSERT_TRUE(Load("/r/a/b"));
  ASSERT_TRUE(tree->DeleteEntryByPath(ctx, "/r/a"));
  // b was removed with a; it comes back elsewhere, c (never loaded) does not.
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, kRoot, Make("b", "b")));
  // The row of c still names b as its parent, and b is live again at the root. c belongs to the b
  // that was removed, so it stays hidden.
  EXPECT_FALSE(Load("/r/b/c"));
  EXPECT_FALSE(tree->LoadEntryByID(ctx, "c"));
  EXPECT_TRUE(ChildNames("/r/b").empty());
  ASSERT_FALSE(tree->Store(ctx));
  EXPECT_EQ(repo->rows.size(), 1u);
  ASSERT_TRUE(repo->rows.contains("b"));
  // The stored row of b named a as its parent, so the return to the root has to be written.
  EXPECT_EQ(repo->rows.at("b").ParentID, "root");
}

TEST_F(TreeFixture, ReKeyedFolderKeepsUnloadedChildrenReachable) {
  StoreChain();
  repo->Put(Row("c2", "b", "c2", false));
  ASSERT_TRUE(Load("/r/a/b"));
  // The stored rows of c and c2 still name b. Until they are rewritten, the folder has to look for
  // its children under its old id too.
  ASSERT_FALSE(tree->UpdateEntryByPath(ctx, "/r/a/b", Make("b2", "b"), {}));
  // Not yet written back, the children are still found below the new id.
  EXPECT_EQ(ChildNames("/r/a/b"), (std::vector<std::string>{"c", "c2"}));
  auto c = Load("/r/a/b/c");
  ASSERT_TRUE(c);
  // The row says b, but the entry handed out already carries the new parent id.
  EXPECT_EQ(c->ParentID, "b2");
  EXPECT_EQ(*tree->GetPathByID(ctx, "c2"), "/r/a/b/c2");
  ASSERT_FALSE(tree->Store(ctx));
  EXPECT_EQ(repo->rows.at("c").ParentID, "b2");
  EXPECT_EQ(repo->rows.at("c2").ParentID, "b2");
}

TEST_F(TreeFixture, DeleteKeepsStoredChildMovedAwayInMemory) {
  StoreChain();
  ASSERT_TRUE(Load("/r/a/b"));
  // Now memory has b at the root while its stored row still names a.
  ASSERT_FALSE(tree->MoveEntryByPath(ctx, "/r/a/b", kRoot));
  ASSERT_TRUE(tree->DeleteEntryByPath(ctx, "/r/a"));
  // Looking for rows below a finds b, which is alive elsewhere. It must be spared, and so must c,
  // which hangs below it.
  ASSERT_FALSE(tree->Store(ctx));
  EXPECT_FALSE(repo->rows.contains("a"));
  ASSERT_TRUE(repo->rows.contains("b"));
  EXPECT_EQ(repo->rows.at("b").ParentID, "root");
  EXPECT_TRUE(repo->rows.contains("c"));
}

TEST_F(TreeFixture, DescendantsOfADeletedFolderDoNotResurface) {
  repo->Put(Row("a", "root", "a"));
  repo->Put(Row("c", "root", "c"));
  ASSERT_TRUE(Load("/r/a") && Load("/r/c"));
  ASSERT_FALSE(tree->Store(ctx));
  ASSERT_FALSE(tree->MoveEntryByPath(ctx, "/r/c", "/r/a"));
  // c goes with a, since it was moved there in memory. Its removal has to be remembered for c
  // itself, because no stored row links c to a.
  ASSERT_TRUE(tree->DeleteEntryByPath(ctx, "/r/a"));
  // The stored row of c still names the root until the next Store.
  EXPECT_TRUE(ChildNames(kRoot).empty());
  EXPECT_FALSE(Load("/r/c"));
  EXPECT_FALSE(tree->LoadEntryByID(ctx, "c"));
  ASSERT_FALSE(tree->Store(ctx));
  // c is deleted as well, although the store alone would not show it below a.
  EXPECT_TRUE(repo->rows.empty());
}

// Two removals of one id before a write-back: a folder comes back by its
// id, its removed parent comes back too (which files the old folder as a
// removal of its own), then the folder goes again. The old folder's
// removal still takes the stored row of what it held.
TEST_F(TreeFixture, SecondRemovalOfAnIDKeepsTheFirstOnesRows) {
  for (const char* id : {"p", "q", "s"}) repo->Put(Row(id, "root", id));
  ASSERT_TRUE(Load("/r/p") && Load("/r/q") && Load("/r/s"));
  // The two moves nest the folders as p/q/s in memory, while all three rows still name the root as
  // parent.
  ASSERT_FALSE(tree->MoveEntryByPath(ctx, "/r/s", "/r/q"));
  ASSERT_FALSE(tree->MoveEntryByPath(ctx, "/r/q", "/r/p"));
  ASSERT_TRUE(tree->DeleteEntryByPath(ctx, "/r/p"));
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, kRoot, Make("q", "q")));
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, kRoot, Make("p", "p")));
  // The q removed here is the new, empty one. Its removal must not replace the record of the first
  // q.
  ASSERT_TRUE(tree->DeleteEntryByPath(ctx, "/r/q"));
  ASSERT_FALSE(tree->Store(ctx));
  // The first removal of q is what knows that s lay below it; the row of s names the root and
  // gives no hint.
  EXPECT_FALSE(repo->rows.contains("s"));
  EXPECT_FALSE(repo->rows.contains("q"));
  tree = NewTree(repo);
  EXPECT_EQ(ChildNames(kRoot), std::vector<std::string>{"p"});
}

TEST_F(TreeFixture, DeleteByIDAndRootRules) {
  StoreChain();
  // b has not been loaded, so deleting it by id brings it in first and can still return the
  // removed entry.
  auto r = tree->DeleteEntryByID(ctx, "b");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->ID, "b");
  EXPECT_FALSE(Load("/r/a/b"));
  EXPECT_TRUE(tree->DeleteEntryByID(ctx, "root").error().Is(treecacheerr::ErrIDInvalid));
  // Both counters start at 0, so the sum below shows that the root is refused before the store is
  // asked, even for the move with its target "/r/a".
  repo->reads = repo->lists = 0;
  EXPECT_EQ(tree->DeleteEntryByPath(ctx, kRoot).error(), treecacheerr::ErrDeleteRootNode);
  EXPECT_EQ(tree->RenameEntryByPath(ctx, kRoot, "x"), treecacheerr::ErrRenameRootNode);
  EXPECT_EQ(tree->MoveEntryByPath(ctx, kRoot, "/r/a"), treecacheerr::ErrMoveRootNode);
  EXPECT_EQ(repo->reads + repo->lists, 0);
  auto missing = tree->DeleteEntryByPath(ctx, "/r/nope");
  ASSERT_FALSE(missing);
  // The error answers to both kinds: the operation that failed and the reason beneath it.
  EXPECT_TRUE(missing.error().Is(treecacheerr::ErrDeleteEntryByPath));
  EXPECT_TRUE(missing.error().Is(treecacheerr::ErrNodeNotExists));
  EXPECT_EQ(logs.sink().Messages().back(), "DeleteNodeByPath");
}

// ---- renames and moves --------------------------------------------------------------------

TEST_F(TreeFixture, RenameOrMoveOntoTakenNameRestores) {
  for (auto name : {"a", "b"}) ASSERT_FALSE(tree->AddEntryByParentPath(ctx, kRoot, Make(name, name)));
  // A second entry named "a", inside b, makes the move further down clash just as the rename does.
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, "/r/b", Make("a2", "a")));
  ASSERT_FALSE(tree->Store(ctx));

  auto err = tree->RenameEntryByPath(ctx, "/r/a", "b");
  EXPECT_TRUE(err.Is(treecacheerr::ErrNodeAlreadyExists));
  EXPECT_NE(err.ErrorChain().find("RenameNodeErr"), std::string::npos);
  EXPECT_EQ(Load("/r/a")->ID, "a");
  // A refused change is undone completely. A dirty mark left behind would make the next Store
  // write a row that did not change.
  EXPECT_FALSE(engine().IsDirty("a"));

  err = tree->MoveEntryByPath(ctx, "/r/a", "/r/b");
  EXPECT_TRUE(err.Is(treecacheerr::ErrNodeAlreadyExists));
  EXPECT_NE(err.ErrorChain().find("MoveNodeErr"), std::string::npos);
  EXPECT_EQ(Load("/r/a")->ID, "a");
  EXPECT_EQ(Load("/r/b/a")->ID, "a2");
  EXPECT_FALSE(engine().IsDirty("a"));
}

TEST_F(TreeFixture, MoveIntoOwnSubtreeIsRefused) {
  StoreChain();
  ASSERT_TRUE(Load("/r/a/b/c"));
  // The targets are the folder itself, its child and its grandchild. All of them would cut the
  // subtree off from the root.
  for (std::string target : {"/r/a", "/r/a/b", "/r/a/b/c"}) {
    auto err = tree->MoveEntryByPath(ctx, "/r/a", target);
    EXPECT_TRUE(err.Is(treecacheerr::ErrMoveIntoOwnSubtree)) << target;
  }
  EXPECT_TRUE(tree->MoveEntryByID(ctx, "a", "c").Is(treecacheerr::ErrMoveIntoOwnSubtree));
  EXPECT_EQ(*tree->GetPathByID(ctx, "c"), "/r/a/b/c");
}

TEST_F(TreeFixture, MoveAndRenameWriteOneRow) {
  StoreChain();
  repo->Put(Row("d", "root", "d"));
  ASSERT_TRUE(Load("/r/a/b/c"));
  ASSERT_TRUE(Load("/r/d"));
  ASSERT_FALSE(tree->Store(ctx));
  ASSERT_FALSE(tree->MoveEntryByPath(ctx, "/r/a/b", "/r/d"));
  ASSERT_FALSE(tree->Store(ctx));
  // c is not written: its row names the parent by id, and b kept its id. A move or rename costs
  // one row, however much lies below.
  EXPECT_EQ(repo->lastWrites, std::vector<std::string>{"save:b"});
  ASSERT_FALSE(tree->RenameEntryByPath(ctx, "/r/d/b", "bb"));
  ASSERT_FALSE(tree->Store(ctx));
  EXPECT_EQ(repo->lastWrites, std::vector<std::string>{"save:b"});
  auto fresh = NewTree(repo);
  EXPECT_EQ(*fresh->GetPathByID(ctx, "c"), "/r/d/bb/c");
  auto missing = tree->MoveEntryByPath(ctx, "/r/x", "/r/d");
  EXPECT_TRUE(missing.Is(treecacheerr::ErrSrcNodeNotExist));
  // The target's parent has to exist, unlike in an add by path, which makes placeholders for
  // missing folders.
  auto noTarget = tree->MoveEntryByPath(ctx, "/r/d", "/r/x/y");
  EXPECT_TRUE(noTarget.Is(treecacheerr::ErrTgtParentNodeNotExist));
  EXPECT_TRUE(noTarget.Is(treecacheerr::ErrNodeNotExists));
}

// ---- updates ------------------------------------------------------------------------------

TEST_F(TreeFixture, UpdateKeepsParentAndReKeys) {
  StoreChain();
  ASSERT_TRUE(Load("/r/a/b/c"));
  ASSERT_FALSE(tree->Store(ctx));

  // No parent is given, so the entry keeps the current one, a.
  auto same = Make("b", "b");
  same->Size = 7;
  ASSERT_FALSE(tree->UpdateEntryByPath(ctx, "/r/a/b", same, {}));
  EXPECT_EQ(Load("/r/a/b")->ParentID, "a");
  EXPECT_EQ(Load("/r/a/b")->Size, 7);

  // A parent that is given has to match the current one: "root" is not a, so the update is
  // refused. Changing the parent is left to the move calls.
  auto err = tree->UpdateEntryByPath(ctx, "/r/a/b", Make("b", "b", "root"), {});
  EXPECT_TRUE(err.Is(treecacheerr::ErrParentIDNotMatch));
  EXPECT_EQ(Load("/r/a/b")->Size, 7);

  // With a new id the node is a different row: b is deleted, b2 saved, and c rewritten because its
  // parent id follows.
  ASSERT_FALSE(tree->UpdateEntryByPath(ctx, "/r/a/b", Make("b2", "b"), {}));
  EXPECT_EQ(Load("/r/a/b/c")->ParentID, "b2");
  ASSERT_FALSE(tree->Store(ctx));
  EXPECT_FALSE(repo->rows.contains("b"));
  EXPECT_EQ(repo->rows.at("b2").ParentID, "a");
  EXPECT_EQ(repo->rows.at("c").ParentID, "b2");
}

TEST_F(TreeFixture, ReKeyReParentsStoredChildrenNeverLoaded) {
  StoreChain();
  repo->Put(Row("c2", "b", "c2", false));
  ASSERT_TRUE(Load("/r/a/b"));
  ASSERT_FALSE(tree->UpdateEntryByPath(ctx, "/r/a/b", Make("b2", "b"), {}));
  // The second change comes before any Store, so the rows of c and c2 still name b while the
  // folder is now b3. Both steps have to be followed; b2 never gets a row.
  ASSERT_FALSE(tree->UpdateEntryByPath(ctx, "/r/a/b", Make("b3", "b"), {}));
  ASSERT_FALSE(tree->Store(ctx));
  auto fresh = NewTree(repo);
  EXPECT_EQ(*fresh->GetPathByID(ctx, "c"), "/r/a/b/c");
  EXPECT_EQ(*fresh->GetPathByID(ctx, "c2"), "/r/a/b/c2");
  EXPECT_EQ(repo->rows.at("c").ParentID, "b3");
  EXPECT_FALSE(repo->rows.contains("b"));
  EXPECT_FALSE(repo->rows.contains("b2"));
}

TEST_F(TreeFixture, FailedUpdateRestoresTheEntry) {
  for (auto name : {"a", "b"}) ASSERT_FALSE(tree->AddEntryByParentPath(ctx, kRoot, Make(name, name)));
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, "/r/a", Make("f", "f")));
  // The update changes both id and name, and the name is taken by b. Undoing it has to bring back
  // the id, the name and the parent id of f.
  auto err = tree->UpdateEntryByPath(ctx, "/r/a", Make("a9", "b"), {});
  EXPECT_TRUE(err.Is(treecacheerr::ErrNodeAlreadyExists));
  EXPECT_NE(err.ErrorChain().find("UpdateNodeErr"), std::string::npos);
  ASSERT_TRUE(Load("/r/a"));
  EXPECT_EQ(Load("/r/a")->ID, "a");
  EXPECT_EQ(*tree->GetPathByID(ctx, "f"), "/r/a/f");
  EXPECT_EQ(Load("/r/a/f")->ParentID, "a");
  EXPECT_FALSE(tree->LoadEntryByID(ctx, "a9"));
}

TEST_F(TreeFixture, UpdateConditionsAndRoot) {
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, kRoot, Make("a", "a")));
  ASSERT_FALSE(tree->Store(ctx));
  int calls = 0;
  // Refuses and counts, so the test can see whether it was asked at all.
  auto never = [&](const Entry&) {
    ++calls;
    return false;
  };
  auto err = tree->UpdateEntryByPath(ctx, "/r/a", Make("a", "renamed"), {never});
  EXPECT_TRUE(err.Is(treecacheerr::ErrUpdateConflict));
  EXPECT_EQ(Load("/r/a")->ID, "a");

  auto newRoot = Make("root2", kRoot);
  // Updating the root asks no conditions, so the count stays at 1.
  ASSERT_FALSE(tree->UpdateEntryByPath(ctx, kRoot, newRoot, {never}));
  EXPECT_EQ(calls, 1);
  // The root is not written back, and giving its children the new parent id in memory leaves no
  // dirty marks either.
  EXPECT_EQ(engine().DirtyCount(), 0u);
  EXPECT_EQ(Load("/r/a")->ParentID, "root2");
  EXPECT_TRUE(tree->LoadEntryByID(ctx, "root2"));
  ASSERT_FALSE(tree->Store(ctx));
  EXPECT_FALSE(repo->rows.contains("root2"));
}

// ---- write-back -------------------------------------------------------------------------

TEST_F(TreeFixture, StoreWithoutRepoOnlyForgets) {
  // Without a store nothing can be written, and without a clone function the entries are handed
  // out as they are.
  auto mem = std::make_shared<BaseTreeImpl<LocalSnapshotEntry>>(Make("root", kRoot), nullptr, nullptr,
                                                                log::GetDefaultLogger());
  ASSERT_FALSE(mem->AddEntryByParentPath(ctx, kRoot, Make("a", "a")));
  ASSERT_TRUE(mem->DeleteEntryByPath(ctx, "/r/a"));
  ASSERT_FALSE(mem->AddEntryByParentPath(ctx, kRoot, Make("b", "b")));
  ASSERT_FALSE(mem->Store(ctx));
  EXPECT_EQ(mem->Unlocked().DirtyCount(), 0u);
  EXPECT_EQ(mem->Unlocked().DeletedCount(), 0u);
  auto msgs = logs.sink().Messages();
  // The last two messages show the order: the marks of removed nodes are dropped first, then those
  // of changed ones.
  EXPECT_EQ(std::vector<std::string>(msgs.end() - 2, msgs.end()),
            (std::vector<std::string>{"ClearDeletedNodeCache", "ClearDirtyNodeCache"}));
  EXPECT_EQ(logs.sink().Records().back()["Level"], "DEBUG");
  // Without a clone function the tree hands out its own objects.
  auto a = mem->LoadEntryByPath(ctx, "/r/b", nullptr);
  EXPECT_EQ(a->get(), mem->LoadEntryByPath(ctx, "/r/b", nullptr)->get());
}

TEST_F(TreeFixture, ReadOnlyUseWritesNothing) {
  StoreChain();
  repo->Put(Row("d", "root", "d", false));
  ASSERT_FALSE(tree->Traversal(ctx, kRoot, [](const std::string&, const Entry&) { return false; }));
  ASSERT_TRUE(Load("/r/a/b/c"));
  ASSERT_TRUE(tree->LoadEntryByID(ctx, "d"));
  EXPECT_EQ(ChildNames("/r/a"), std::vector<std::string>{"b"});
  EXPECT_EQ(engine().DirtyCount(), 0u);
  // A marker, so that the empty list below must come from this Store and not from an earlier
  // state.
  repo->lastWrites = {"none"};
  ASSERT_FALSE(tree->Store(ctx));
  EXPECT_TRUE(repo->lastWrites.empty());

  // A stored folder that replaces a placeholder writes what it took over,
  // not itself.
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, "/r/p", Make("n", "n")));
  // The row of p shows up after the tree made a placeholder of that name. The listing loads it,
  // and it takes over n.
  repo->Put(Row("p", "root", "p"));
  EXPECT_EQ(ChildNames(kRoot), (std::vector<std::string>{"a", "d", "p"}));
  ASSERT_FALSE(tree->Store(ctx));
  EXPECT_EQ(repo->lastWrites, std::vector<std::string>{"save:n"});
  EXPECT_EQ(repo->rows.at("n").ParentID, "p");
}

TEST_F(TreeFixture, EntriesLoadedByAWalkKeepEveryStoredField) {
  StoreChain();
  auto c = Row("c", "b", "c", false);
  // Size and hash are set so that a field lost between the walk and the write-back would show.
  c.Size = 5;
  c.Hash = "h";
  repo->Put(c);
  repo->Put(Row("d", "root", "d"));
  std::map<std::string, std::int64_t> sizes;
  ASSERT_FALSE(tree->Traversal(ctx, kRoot, [&](const std::string& p, const Entry& e) {
    sizes[p] = e->Size;
    return false;
  }));
  EXPECT_EQ(sizes.at("/r/a/b/c"), 5);
  // c is in memory from the walk alone and may be held compact. Changing and saving it must not
  // write a row cut down to what the walk kept.
  ASSERT_FALSE(tree->RenameEntryByPath(ctx, "/r/a/b/c", "c2"));
  ASSERT_FALSE(tree->MoveEntryByPath(ctx, "/r/a/b/c2", "/r/d"));
  auto moved = Load("/r/d/c2");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Size, 5);
  EXPECT_EQ(moved->ParentID, "d");
  auto gone = tree->DeleteEntryByPath(ctx, "/r/a");
  ASSERT_TRUE(gone && *gone);
  EXPECT_EQ((*gone)->ID, "a");
  ASSERT_FALSE(tree->Store(ctx));
  auto w = repo->lastWrites;
  std::sort(w.begin(), w.end());
  // c is saved once for both changes, and it is not deleted with a because it had moved to d
  // before.
  EXPECT_EQ(w, (std::vector<std::string>{"delete:a", "delete:b", "save:c"}));
  EXPECT_EQ(repo->rows.at("c").Size, 5);
  EXPECT_EQ(repo->rows.at("c").Hash, "h");
  EXPECT_EQ(repo->rows.at("c").Name, "c2");
  EXPECT_EQ(repo->rows.at("c").ParentID, "d");
}

TEST_F(TreeFixture, AWalkListsFoldersOnly) {
  StoreChain();
  repo->Put(Row("f", "root", "f", false));
  repo->lists = 0;
  std::vector<std::string> seen;
  ASSERT_FALSE(tree->Traversal(ctx, kRoot, [&](const std::string& p, const Entry&) {
    seen.push_back(p);
    return false;
  }));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"/r", "/r/a", "/r/a/b", "/r/a/b/c", "/r/f"}));
  EXPECT_EQ(repo->lists, 3);  // the root, a and b; not the files c and f
}

TEST_F(TreeFixture, FailedStoreKeepsEveryMark) {
  StoreChain();
  ASSERT_TRUE(Load("/r/a/b/c"));
  ASSERT_FALSE(tree->Store(ctx));
  // Leaves marks of both kinds: removals for b and c, and a change for n.
  ASSERT_TRUE(tree->DeleteEntryByPath(ctx, "/r/a/b"));
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, "/r/a", Make("n", "n")));
  repo->failTransaction = clienterror::Plain("locked");
  auto err = tree->Store(ctx);
  EXPECT_TRUE(err.Is(treecacheerr::ErrStoreTransactionFailed));
  // The store's own error stays reachable beneath the general one.
  EXPECT_TRUE(err.Is(repo->failTransaction));
  EXPECT_EQ(repo->rows.size(), 3u);
  repo->failTransaction = {};
  // The same batch goes out on the second try, which works because the failed Store kept its
  // marks.
  ASSERT_FALSE(tree->Store(ctx));
  auto w = repo->lastWrites;
  std::sort(w.begin(), w.end());
  EXPECT_EQ(w, (std::vector<std::string>{"delete:b", "delete:c", "save:n"}));
}

TEST_F(TreeFixture, FilterRefusedEntriesAreNotKeptForLater) {
  tree->SetShouldStore([](const Entry& e) { return e->State == EntryState::Synced; });
  auto pending = Make("p", "p");
  pending->State = EntryState::Uploading;
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, kRoot, pending));
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, kRoot, Make("s", "s")));
  ASSERT_FALSE(tree->Store(ctx));
  // p was refused and its dirty mark dropped at the same time, so a later Store does not come back
  // to it by itself.
  EXPECT_EQ(repo->lastWrites, std::vector<std::string>{"save:s"});
  // Becoming Synced without a change is not enough; a change is.
  auto synced = Make("p", "p");
  ASSERT_FALSE(tree->Store(ctx));
  EXPECT_FALSE(repo->rows.contains("p"));
  // This hands the Synced entry to the tree and marks p as changed again, so the next Store asks
  // the filter anew.
  ASSERT_FALSE(tree->UpdateEntryByPath(ctx, "/r/p", synced, {}));
  ASSERT_FALSE(tree->Store(ctx));
  EXPECT_TRUE(repo->rows.contains("p"));
}

TEST_F(TreeFixture, ClearKeepsTheRoot) {
  StoreChain();
  ASSERT_TRUE(Load("/r/a/b"));
  ASSERT_FALSE(tree->Clear(ctx));
  EXPECT_TRUE(repo->rows.empty());
  EXPECT_TRUE(tree->LoadEntryByID(ctx, "root"));
  EXPECT_TRUE(Load(kRoot));
  EXPECT_TRUE(ChildNames(kRoot).empty());
  EXPECT_FALSE(tree->AddEntryByParentID(ctx, "root", Make("x", "x")));

  repo->failClear = clienterror::Plain("busy");
  // The store refuses, yet memory is emptied all the same: x was not written and is gone
  // afterwards.
  auto err = tree->Clear(ctx);
  EXPECT_TRUE(err.Is(treecacheerr::ErrStoreClearFailed));
  EXPECT_FALSE(Load("/r/x"));
}

// ---- walks -------------------------------------------------------------------------------

TEST_F(TreeFixture, TraversalGivesFullPathsAndPrunes) {
  StoreChain();
  repo->Put(Row("d", "root", "d"));
  std::vector<std::string> seen;
  ASSERT_FALSE(tree->Traversal(ctx, kRoot, [&](const std::string& p, const Entry&) {
    seen.push_back(p);
    return false;
  }));
  // The starting node comes first. The order among siblings is not relied on, hence the sort.
  EXPECT_EQ(seen.front(), kRoot);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"/r", "/r/a", "/r/a/b", "/r/a/b/c", "/r/d"}));

  seen.clear();
  ASSERT_FALSE(tree->Traversal(ctx, "/r/a/b", [&](const std::string& p, const Entry&) {
    seen.push_back(p);
    return false;
  }));
  // Compared without sorting, as a parent is visited before its child.
  EXPECT_EQ(seen, (std::vector<std::string>{"/r/a/b", "/r/a/b/c"}));

  repo->lists = 0;
  seen.clear();
  ASSERT_FALSE(tree->Traversal(ctx, "/r/a", [&](const std::string& p, const Entry&) {
    seen.push_back(p);
    // Returning true skips what lies below a, and the store is not even asked for its children.
    return true;
  }));
  EXPECT_EQ(seen, std::vector<std::string>{"/r/a"});
  EXPECT_EQ(repo->lists, 0);

  // "/r/a" is already in memory from the walks above, so the failure comes from listing its
  // children and not from finding it.
  repo->failReads = clienterror::Plain("io");
  auto err = tree->Traversal(ctx, "/r/a", [](const std::string&, const Entry&) { return false; });
  EXPECT_TRUE(err.Is(treecacheerr::ErrTraversalByPath));
  EXPECT_TRUE(err.Is(repo->failReads));
}

TEST_F(TreeFixture, TraversalWalksThroughPlaceholders) {
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, "/r/v", Make("f", "f")));
  std::vector<std::string> seen;
  ASSERT_FALSE(tree->Traversal(ctx, kRoot, [&](const std::string& p, const Entry&) {
    seen.push_back(p);
    return false;
  }));
  // The visitor does not get the placeholder v, but the walk goes on below it and gives f its full
  // path.
  EXPECT_EQ(seen, (std::vector<std::string>{"/r", "/r/v/f"}));
  EXPECT_FALSE(tree->Traversal(ctx, "/r/v", [](const std::string&, const Entry&) { return false; })
                   .Is(treecacheerr::ErrTraversalByPath));
}

// A placeholder refused a new entry (its name is taken) stays the
// placeholder it was: its id, its name and its children.
TEST_F(TreeFixture, FailedUpdateOfAPlaceholderRestoresIt) {
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, "/r/a/b", Make("f", "f")));
  ASSERT_FALSE(tree->AddEntryByParentPath(ctx, "/r/a", Make("x", "x")));
  // Loading a placeholder fails, so its id has to be read from its child f.
  const std::string placeholder = Load("/r/a/b/f")->ParentID;
  ASSERT_EQ(placeholder.size(), 36u);
  // The name "x" is already held in the same folder. The call goes through the engine because
  // TreeCache has no update by id.
  EXPECT_TRUE(engine().UpdateEntryByID(ctx, placeholder, Make("z", "x")).Is(treecacheerr::ErrNodeAlreadyExists));
  auto b = tree->LoadEntryByPath(ctx, "/r/a/b", nullptr);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().ErrorChain().find("NodeIsVirtual"), std::string::npos);
  ASSERT_TRUE(Load("/r/a/b/f"));
  EXPECT_EQ(Load("/r/a/b/f")->ParentID, placeholder);
  EXPECT_EQ(*tree->GetPathByID(ctx, "f"), "/r/a/b/f");
  EXPECT_EQ(Load("/r/a/x")->ID, "x");
  EXPECT_FALSE(tree->LoadEntryByID(ctx, "z"));
}

// A stored tree whose folders hold from none to a few hundred children (their
// tables grow past several sizes): after a walk every row is at its path,
// found by path and by id, and the walk saw each once.
TEST_F(TreeFixture, AWalkOfAStoredTreeHoldsEveryRowAtItsPath) {
  std::map<std::string, std::string> want;  // path -> id
  // The list is also the work queue: the loop goes through it while new folders are added at the
  // end.
  std::vector<std::pair<std::string, std::string>> dirs = {{"root", kRoot}};
  int made = 0;
  for (std::size_t d = 0; d < dirs.size() && made < 1500; ++d) {
    // Copies the pair on purpose. The push_back below may move the vector's contents, and
    // references into it would then dangle.
    const auto [parentID, parentPath] = dirs[d];
    // The counts run 120, 157, 194, 231, 268, then (5 * 37 + 120) % 300 = 5, and so on. The
    // eleventh folder reaches the limit of 1500, and the folders still queued stay empty.
    const int children = static_cast<int>((d * 37 + 120) % 300);
    for (int i = 0; i < children && made < 1500; ++i, ++made) {
      const std::string id = "n" + std::to_string(made);
      const std::string name = "item-" + std::to_string(i) + "-with-a-name-past-the-inline-size";
      // Children 0, 9, 18 and so on are folders, so any folder that gets children has at least one
      // to carry on with.
      const bool dir = i % 9 == 0;
      repo->Put(Row(id, parentID, name, dir));
      want[parentPath + "/" + name] = id;
      if (dir) dirs.push_back({id, parentPath + "/" + name});
    }
  }
  // Guards the setup: had the queue run out of folders early, the tree would be smaller than
  // intended.
  ASSERT_EQ(made, 1500);
  std::map<std::string, std::string> seen;
  ASSERT_FALSE(tree->Traversal(ctx, kRoot, [&](const std::string& p, const Entry& e) {
    if (p != kRoot) {
      // emplace reports false for a path already seen, so a node visited twice fails here.
      EXPECT_TRUE(seen.emplace(p, e->ID).second) << p;
    }
    return false;
  }));
  EXPECT_EQ(seen, want);
  // One more than the rows, for the root, which has none. A higher count would mean nodes held
  // twice.
  EXPECT_EQ(engine().NodeCount(), want.size() + 1);
  for (const auto& [path, id] : want) {
    auto e = Load(path);
    ASSERT_TRUE(e) << path;
    EXPECT_EQ(e->ID, id);
    EXPECT_EQ(*tree->GetPathByID(ctx, id), path);
  }
}

}  // namespace
}  // namespace sylvane::treecache
