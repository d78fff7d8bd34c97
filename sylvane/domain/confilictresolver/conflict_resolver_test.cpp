#include "sylvane/domain/confilictresolver/conflict_resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <tuple>

#include "sylvane/common/runtime/path.h"
#include "sylvane/common/runtime/uuid.h"
#include "sylvane/common/fs/fs.h"

namespace sylvane::confilictresolver {
namespace {

using fsevent::Event;
using fsevent::EventAction;
using fsevent::EventFileType;
using fsevent::EventPtr;
using fsevent::EventSource;

const std::string kRoot = "/sync";

EventPtr Evt(EventSource src, EventAction action, EventFileType type, const std::string& path, std::int64_t size = 0,
             std::string hash = "", std::string moveFrom = "") {
  auto e = std::make_shared<Event>();
  e->EventSource = src;
  e->Action = action;
  e->Type = type;
  e->Path = path;
  e->Name = runtime::BaseName(path);
  e->Size = size;
  e->Hash = std::move(hash);
  e->MoveFromPath = std::move(moveFrom);
  e->FileID = src == EventSource::Local ? "ino-" + path : "cid-" + path;
  return e;
}
EventPtr L(EventAction a, EventFileType t, const std::string& p, std::int64_t size = 0, std::string hash = "",
           std::string from = "") {
  return Evt(EventSource::Local, a, t, p, size, std::move(hash), std::move(from));
}
EventPtr R(EventAction a, EventFileType t, const std::string& p, std::int64_t size = 0, std::string hash = "",
           std::string from = "") {
  return Evt(EventSource::Cloud, a, t, p, size, std::move(hash), std::move(from));
}

constexpr auto F = EventFileType::File;
constexpr auto D = EventFileType::Dir;

// A merged tree with entries placed at their paths; missing parents become
// entries without events.
class TreeBuilder {
 public:
  TreeBuilder() : tree_(changedtree::NewMergeChangeTree(kRoot, log::Logger())) {
    // The root's placeholder events play no part in these cases.
    (void)tree_->Traversal(ctx_, [](const std::string&, const EntryPtr& e) {
      e->LocalEvent = nullptr;
      e->RemoteEvent = nullptr;
      return true;
    });
  }
  TreeBuilder& Put(const std::string& path, EventPtr local, EventPtr remote) {
    Ensure(runtime::DirPath(path));
    auto e = std::make_shared<MergedTreeEntry>();
    e->ID = runtime::NewUuidString();
    e->Name = runtime::BaseName(path);
    e->LocalEvent = std::move(local);
    e->RemoteEvent = std::move(remote);
    EXPECT_FALSE(tree_->AddEntryByParentPath(ctx_, runtime::DirPath(path), e));
    return *this;
  }
  EntryPtr At(const std::string& path) {
    auto r = tree_->GetEntryByPath(ctx_, path);
    return r ? *r : nullptr;
  }
  // Every path of the tree with its events' actions, for whole-tree checks.
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    (void)tree_->Traversal(ctx_, [&](const std::string& p, const EntryPtr&) {
      out.push_back(p);
      return false;
    });
    return out;
  }
  MergedChangeTree& tree() { return *tree_; }
  runtime::Context ctx_ = runtime::Context::Background();

 private:
  void Ensure(const std::string& dir) {
    if (dir == kRoot || At(dir)) return;
    Ensure(runtime::DirPath(dir));
    auto e = std::make_shared<MergedTreeEntry>();
    e->ID = runtime::NewUuidString();
    e->Name = runtime::BaseName(dir);
    EXPECT_FALSE(tree_->AddEntryByParentPath(ctx_, runtime::DirPath(dir), e));
  }
  std::shared_ptr<MergedChangeTree> tree_;
};

enum class Mode { kFull, kBackup };
enum class Left { kNone, kLocal, kRemote, kBoth };

struct ActionCase {
  const char* name;
  Mode mode;
  EventPtr local, remote;
  Left left;
  std::size_t conflictCopies = 0;
};

Left Remaining(const EntryPtr& e) {
  if (e->LocalEvent && e->RemoteEvent) return Left::kBoth;
  if (e->LocalEvent) return Left::kLocal;
  if (e->RemoteEvent) return Left::kRemote;
  return Left::kNone;
}

TEST(ConflictResolverTest, WhichSideSurvives) {
  const std::string p = kRoot + "/a/f.txt";
  const ActionCase cases[] = {
      {"full: local modify beats remote delete", Mode::kFull, L(EventAction::Modify, F, p, 5, "H1"),
       R(EventAction::Delete, F, p), Left::kLocal},
      {"full: remote create beats local delete", Mode::kFull, L(EventAction::Delete, F, p),
       R(EventAction::Create, F, p, 5, "H1"), Left::kRemote},
      {"full: delete beats noop", Mode::kFull, L(EventAction::NoOp, F, p), R(EventAction::Delete, F, p), Left::kRemote},
      {"full: same content drops both", Mode::kFull, L(EventAction::Modify, F, p, 5, "H1"),
       R(EventAction::Modify, F, p, 5, "H1"), Left::kNone},
      {"full: different sizes keep both", Mode::kFull, L(EventAction::Modify, F, p, 5, "H1"),
       R(EventAction::Modify, F, p, 6, "H2"), Left::kRemote, 1},
      {"full: same size other hash keeps both", Mode::kFull, L(EventAction::Modify, F, p, 5, "H1"),
       R(EventAction::Create, F, p, 5, "H2"), Left::kRemote, 1},
      {"full: both deleted drops both (save-both on files of size 0)", Mode::kFull, L(EventAction::Delete, F, p),
       R(EventAction::Delete, F, p), Left::kNone},
      {"full: both created a folder", Mode::kFull, L(EventAction::Create, D, p), R(EventAction::Create, D, p),
       Left::kNone},
      {"backup: local delete beats remote modify", Mode::kBackup, L(EventAction::Delete, F, p),
       R(EventAction::Modify, F, p, 5, "H"), Left::kLocal},
      {"backup: local rename beats remote create", Mode::kBackup, L(EventAction::Rename, F, p, 0, "", kRoot + "/a/old"),
       R(EventAction::Create, F, p), Left::kLocal},
      {"backup: both modify, different content keeps both", Mode::kBackup, L(EventAction::Modify, F, p, 1, "A"),
       R(EventAction::Modify, F, p, 2, "B"), Left::kRemote, 1},
      {"backup: both created a folder", Mode::kBackup, L(EventAction::Create, D, p), R(EventAction::Create, D, p),
       Left::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeBuilder b;
    b.Put(p, c.local, c.remote);
    auto resolver = c.mode == Mode::kFull ? NewFullSyncConflictResolver({}) : NewBackupConflictResolver({});
    resolver->ResolveConflict(b.ctx_, b.tree());
    auto e = b.At(p);
    ASSERT_TRUE(e);
    EXPECT_EQ(Remaining(e), c.left);
    EXPECT_EQ(b.Paths().size(), 3u + c.conflictCopies);
  }
}

// Clones of one machine (one host name) that lose one clash each make a
// copy under one name; when two such new copies meet, the local one takes
// the next number, never a second mark. A settled copy edited on both
// sides is a clash of its own, and its copy is marked again.
TEST(ConflictResolverTest, NewCopiesOfOneHostNameMeetingTakeTheNextNumber) {
  struct Case {
    const char* name;
    EventAction local, remote;
    std::string at;
    std::vector<std::string> taken;  // items already there
    std::string copy;
  };
  const Case cases[] = {
      {"a clone's copy meets ours", EventAction::Create, EventAction::Create, "e(vm).txt", {}, "e(vm)-2.txt"},
      {"and its number is taken",
       EventAction::Create,
       EventAction::Create,
       "e(vm).txt",
       {"e(vm)-2.txt"},
       "e(vm)-3.txt"},
      {"a numbered copy meets one", EventAction::Create, EventAction::Create, "e(vm)-2.txt", {}, "e(vm)-3.txt"},
      {"a new name", EventAction::Create, EventAction::Create, "e.txt", {}, "e(vm).txt"},
      // A clone's copy renamed onto ours in the cloud right after a cloud
      // edit of it: one pass folds the two into an edit at the new name.
      {"a clone's copy edited and renamed onto ours",
       EventAction::Create,
       EventAction::Modify,
       "e(vm).txt",
       {},
       "e(vm)-2.txt"},
      {"a settled copy edited on both sides",
       EventAction::Modify,
       EventAction::Modify,
       "e(vm).txt",
       {},
       "e(vm)(vm).txt"},
  };
  fs::RecordHostname("vm");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeBuilder b;
    const std::string p = kRoot + "/a/" + c.at;
    b.Put(p, L(c.local, F, p, 5, "H1"), R(c.remote, F, p, 6, "H2"));
    for (const auto& t : c.taken)
      b.Put(kRoot + "/a/" + t, L(EventAction::Create, F, kRoot + "/a/" + t, 1, "T"), nullptr);
    NewFullSyncConflictResolver({})->ResolveConflict(b.ctx_, b.tree());
    auto copy = b.At(kRoot + "/a/" + c.copy);
    ASSERT_TRUE(copy) << ::testing::PrintToString(b.Paths());
    ASSERT_TRUE(copy->RemoteEvent);
    EXPECT_EQ(copy->RemoteEvent->Action, EventAction::Rename);
    EXPECT_EQ(copy->RemoteEvent->MoveFromPath, p);
    EXPECT_EQ(copy->RemoteEvent->Path, kRoot + "/a/" + c.copy);
    EXPECT_EQ(b.Paths().size(), 4u + c.taken.size());
  }
  fs::RecordHostname(std::nullopt);
}

// A clone lost a clash and renamed its file to its copy's name in the
// cloud, while this engine's own new copy of that clash took the same name
// here: ours takes the next number and the clone's comes down under its
// name, where a second mark would make a copy of a copy. A name that is no
// copy of this host's still sets the moved item aside.
TEST(ConflictResolverTest, AClonesCopyRenamedOntoOurNewCopyTakesNoSecondMark) {
  struct Case {
    const char* name;
    std::string at;
    std::string copy;  // where our new copy goes; empty: it stays
  };
  const Case cases[] = {
      {"our copy's name", "e(vm).txt", "e(vm)-2.txt"},
      {"our numbered copy's name", "e(vm)-2.txt", "e(vm)-3.txt"},
      {"a name of no copy", "e.txt", ""},
  };
  fs::RecordHostname("vm");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeBuilder b;
    const std::string p = kRoot + "/a/" + c.at, from = kRoot + "/a/x.txt";
    b.Put(p, L(EventAction::Create, F, p, 5, "H1"), R(EventAction::Rename, F, p, 6, "H2", from));
    NewFullSyncConflictResolver({})->ResolveConflict(b.ctx_, b.tree());
    const auto paths = b.Paths();
    auto e = b.At(p);
    ASSERT_TRUE(e) << ::testing::PrintToString(paths);
    if (c.copy.empty()) {
      ASSERT_TRUE(e->LocalEvent) << ::testing::PrintToString(paths);
      EXPECT_EQ(e->LocalEvent->Action, EventAction::Create);
      continue;
    }
    EXPECT_FALSE(e->LocalEvent);
    ASSERT_TRUE(e->RemoteEvent);
    EXPECT_EQ(e->RemoteEvent->MoveFromPath, from);
    auto copy = b.At(kRoot + "/a/" + c.copy);
    ASSERT_TRUE(copy && copy->RemoteEvent) << ::testing::PrintToString(paths);
    EXPECT_EQ(copy->RemoteEvent->Action, EventAction::Rename);
    EXPECT_EQ(copy->RemoteEvent->MoveFromPath, p);
    EXPECT_TRUE(std::none_of(paths.begin(), paths.end(), [](const std::string& q) {
      return q.find("(cloud-") != std::string::npos;
    })) << ::testing::PrintToString(paths);
  }
  fs::RecordHostname(std::nullopt);
}

TEST(ConflictResolverTest, SaveBothHashesTheLocalFileWhenItHasNoHash) {
  const auto dir = std::filesystem::temp_directory_path() / ("resolver-" + runtime::NewUuidString());
  std::filesystem::create_directories(dir);
  const std::string root = dir.string();
  const std::string file = root + "/f.bin";
  { std::ofstream(file) << "same bytes"; }
  auto sha = fs::GetSha1(file);
  ASSERT_TRUE(sha);
  for (bool equal : {true, false}) {
    auto tree = changedtree::NewMergeChangeTree(root, log::Logger());
    auto e = std::make_shared<MergedTreeEntry>();
    e->ID = "x";
    e->Name = "f.bin";
    auto local = L(EventAction::Modify, F, file, 10, "");
    e->LocalEvent = local;
    e->RemoteEvent = R(EventAction::Modify, F, file, 10, equal ? *sha : std::string("OTHER"));
    ASSERT_FALSE(tree->AddEntryByParentPath(runtime::Context::Background(), root, e));
    NewFullSyncConflictResolver({})->ResolveConflict(runtime::Context::Background(), *tree);
    auto got = *tree->GetEntryByPath(runtime::Context::Background(), file);
    EXPECT_FALSE(got->LocalEvent);
    EXPECT_EQ(got->RemoteEvent == nullptr, equal);
    EXPECT_EQ(local->Hash, *sha);
  }
  std::filesystem::remove_all(dir);
}

TEST(ConflictResolverTest, FullSyncLocalFolderAgainstCloudFileRenamesTheCloudFile) {
  TreeBuilder b;
  const std::string p = kRoot + "/a/x";
  b.Put(p, L(EventAction::Create, D, p), R(EventAction::Create, F, p, 3, "H"));
  NewFullSyncConflictResolver({})->ResolveConflict(b.ctx_, b.tree());
  auto kept = b.At(p);
  ASSERT_TRUE(kept->LocalEvent);
  EXPECT_FALSE(kept->RemoteEvent);
  EXPECT_EQ(kept->LocalEvent->Type, D);
  std::string added;
  for (const auto& path : b.Paths())
    if (std::regex_match(path, std::regex(kRoot + "/a/x\\(cloud-[0-9a-f]{8}\\)"))) added = path;
  ASSERT_FALSE(added.empty());
  auto e = b.At(added);
  ASSERT_TRUE(e->LocalEvent);
  EXPECT_FALSE(e->RemoteEvent);
  EXPECT_TRUE(e->ResolveConflict);
  EXPECT_EQ(e->LocalEvent->Action, EventAction::Rename);
  EXPECT_EQ(e->LocalEvent->Type, F);
  EXPECT_EQ(e->LocalEvent->MoveFromPath, p);
  EXPECT_EQ(e->LocalEvent->Path, added);
  EXPECT_EQ(e->ID.size(), 36u);
}

TEST(ConflictResolverTest, LocalFileAgainstCloudFolderRenamesTheLocalFile) {
  fs::RecordHostname("studio");
  for (Mode mode : {Mode::kFull, Mode::kBackup}) {
    TreeBuilder b;
    const std::string p = kRoot + "/a/r.txt";
    b.Put(p, L(EventAction::Create, F, p, 3, "H"), R(EventAction::Create, D, p));
    auto resolver = mode == Mode::kFull ? NewFullSyncConflictResolver({}) : NewBackupConflictResolver({});
    resolver->ResolveConflict(b.ctx_, b.tree());
    auto kept = b.At(p);
    EXPECT_FALSE(kept->LocalEvent);
    ASSERT_TRUE(kept->RemoteEvent);
    auto e = b.At(kRoot + "/a/r(studio).txt");
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->RemoteEvent);
    EXPECT_FALSE(e->LocalEvent);
    EXPECT_TRUE(e->ResolveConflict);
    EXPECT_EQ(e->RemoteEvent->Action, EventAction::Rename);
    EXPECT_EQ(e->RemoteEvent->MoveFromPath, p);
    EXPECT_EQ(e->RemoteEvent->Type, F);
  }
}

// The local item renamed out of the way is a folder: the rename must say so,
// or the download side would treat the folder as a file.
TEST(ConflictResolverTest, BackupLocalFolderAgainstCloudFileKeepsTheFolderType) {
  fs::RecordHostname("studio");
  TreeBuilder b;
  const std::string p = kRoot + "/docs";
  b.Put(p, L(EventAction::Create, D, p), R(EventAction::Create, F, p, 4, "H"));
  NewBackupConflictResolver({})->ResolveConflict(b.ctx_, b.tree());
  auto e = b.At(kRoot + "/docs(studio)");
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->RemoteEvent);
  EXPECT_EQ(e->RemoteEvent->Type, D);
  EXPECT_EQ(e->RemoteEvent->Action, EventAction::Rename);
  auto kept = b.At(p);
  EXPECT_FALSE(kept->LocalEvent);
  EXPECT_TRUE(kept->RemoteEvent);
}

// The other side's change at a moved item's old place: an edit follows the
// item to its new place (the move stays), a delete yields and the move
// becomes a create, since the source is gone over there.
TEST(ConflictResolverTest, MoveMeetsAnEditOrADeleteAtItsSource) {
  for (bool localMove : {true, false}) {
    for (EventAction other : {EventAction::NoOp, EventAction::Modify, EventAction::Delete}) {
      SCOPED_TRACE(std::string("local move ") + (localMove ? "yes" : "no") + " other " +
                   std::string(fsevent::String(other)));
      TreeBuilder b;
      const std::string from = kRoot + "/a/x", to = kRoot + "/b/x";
      auto otherEvent = other == EventAction::NoOp ? nullptr
                        : localMove                ? R(other, F, from, 2, "H2")
                                                   : L(other, F, from, 2, "H2");
      if (localMove) {
        b.Put(to, L(EventAction::Move, F, to, 1, "H", from), nullptr);
        b.Put(from, nullptr, otherEvent);
      } else {
        b.Put(to, nullptr, R(EventAction::Move, F, to, 1, "H", from));
        b.Put(from, otherEvent, nullptr);
      }
      NewFullSyncConflictResolver({})->ResolveConflict(b.ctx_, b.tree());
      auto e = b.At(to);
      const auto& evt = localMove ? e->LocalEvent : e->RemoteEvent;
      ASSERT_TRUE(evt);
      EXPECT_EQ(evt->Action, other == EventAction::Delete ? EventAction::Create : EventAction::Move);
      auto src = b.At(from);
      const auto& left = localMove ? src->RemoteEvent : src->LocalEvent;
      if (other == EventAction::Modify) {
        ASSERT_TRUE(left);
        EXPECT_EQ(left->Path, to) << "the edit follows the item";
      } else {
        EXPECT_FALSE(left);
      }
    }
  }
}

// The cloud removes a folder and makes it again while the local side
// renames the folder above it: what the local side still holds in the old
// folder is listed where the rename took it and goes up there; a file the
// cloud deleted explicitly comes back with it.
TEST(ConflictResolverTest, FolderMadeAgainUnderAFolderTheOtherSideRenamed) {
  for (const bool explicitDelete : {false, true}) {
    SCOPED_TRACE(explicitDelete ? "delete reported" : "delete folded");
    TreeBuilder b;
    const std::string a = kRoot + "/a", z = kRoot + "/z";
    b.Put(z, L(EventAction::Rename, D, z, 0, "", a), nullptr);
    b.Put(a + "/b", nullptr, R(EventAction::Create, D, a + "/b"));
    if (explicitDelete) b.Put(a + "/b/f", nullptr, R(EventAction::Delete, F, a + "/b/f"));
    std::vector<std::string> asked;
    SubtreeListers listers;
    listers.local = [&](const runtime::Context&, const std::string& p) {
      asked.push_back(p);
      if (p != z + "/b") return std::vector<EventPtr>{};
      return std::vector<EventPtr>{L(EventAction::Create, D, z + "/b"), L(EventAction::Create, F, z + "/b/f", 1, "H")};
    };
    NewFullSyncConflictResolver({}, listers)->ResolveConflict(b.ctx_, b.tree());
    EXPECT_NE(std::find(asked.begin(), asked.end(), z + "/b"), asked.end());
    auto f = b.At(z + "/b/f");
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->LocalEvent);
    EXPECT_EQ(f->LocalEvent->Action, EventAction::Create);
    EXPECT_EQ(f->LocalEvent->Path, z + "/b/f");
    if (explicitDelete) {
      auto gone = b.At(a + "/b/f");
      ASSERT_TRUE(gone);
      EXPECT_FALSE(gone->RemoteEvent) << "the delete yields to the item coming back";
    }
  }
}

// The local side moves a folder into a name where the cloud made a new
// folder, and deletes a subfolder the cloud renamed inside it: the
// renamed subfolder comes down whole, and with the moved folder taking
// its conflict name, everything that came with it goes there too.
TEST(ConflictResolverTest, ItemsBroughtWithAFolderFollowItToItsConflictName) {
  TreeBuilder b;
  const std::string x = kRoot + "/x", n = kRoot + "/b";
  b.Put(n, L(EventAction::Rename, D, n, 0, "", x), R(EventAction::Create, D, n));
  b.Put(x + "/t", nullptr, R(EventAction::Rename, D, x + "/t", 0, "", x + "/s"));
  b.Put(n + "/s", L(EventAction::Delete, D, n + "/s"), nullptr);
  SubtreeListers listers;
  listers.remote = [&](const runtime::Context&, const std::string& p) {
    if (p != x + "/t") return std::vector<EventPtr>{};
    return std::vector<EventPtr>{R(EventAction::Create, D, x + "/t"), R(EventAction::Create, F, x + "/t/f", 1, "H")};
  };
  NewFullSyncConflictResolver({}, listers)->ResolveConflict(b.ctx_, b.tree());
  const std::string aside = kRoot + "/" + fs::AutoRenameLocalFile("b");
  auto moved = b.At(n);
  ASSERT_TRUE(moved && moved->LocalEvent);
  EXPECT_EQ(moved->LocalEvent->Path, aside);
  auto renamed = b.At(x + "/t");
  ASSERT_TRUE(renamed && renamed->RemoteEvent);
  EXPECT_EQ(renamed->RemoteEvent->Action, EventAction::Create);
  EXPECT_EQ(renamed->RemoteEvent->Path, aside + "/t");
  auto inner = b.At(n + "/t/f");
  ASSERT_TRUE(inner && inner->RemoteEvent);
  EXPECT_EQ(inner->RemoteEvent->Path, aside + "/t/f");
}

// A folder moved onto a name where the other side just made a new folder:
// the moved one takes its conflict name, and what the other side made inside
// its new folder stays there. Only the other side's changes that followed
// the move (an edit inside the moved folder) go with it.
TEST(ConflictResolverTest, ItemsMadeInTheNewFolderStayWhenTheMovedOneStepsAside) {
  for (const bool localMoved : {true, false}) {
    SCOPED_TRACE(localMoved ? "moved here" : "moved in the cloud");
    TreeBuilder b;
    const std::string x = kRoot + "/x", n = kRoot + "/n";
    const auto moving = localMoved ? EventSource::Local : EventSource::Cloud;
    const auto other = localMoved ? EventSource::Cloud : EventSource::Local;
    auto move = Evt(moving, EventAction::Rename, D, n, 0, "", x);
    auto made = Evt(other, EventAction::Create, D, n);
    auto inNew = Evt(other, EventAction::Create, F, n + "/y", 1, "Y");
    auto edit = Evt(other, EventAction::Modify, F, x + "/f", 1, "F");
    b.Put(n, localMoved ? move : made, localMoved ? made : move);
    b.Put(n + "/y", localMoved ? nullptr : inNew, localMoved ? inNew : nullptr);
    b.Put(x + "/f", localMoved ? nullptr : edit, localMoved ? edit : nullptr);
    NewFullSyncConflictResolver({}, {})->ResolveConflict(b.ctx_, b.tree());
    // A cloud conflict name carries a random part.
    const std::string aside = localMoved ? kRoot + "/" + fs::AutoRenameLocalFile("n") : move->Path;
    EXPECT_EQ(move->Path, aside);
    EXPECT_TRUE(std::regex_match(aside, std::regex(kRoot + R"(/n\([^()/]*\))"))) << aside;
    EXPECT_EQ(made->Path, n);
    EXPECT_EQ(inNew->Path, n + "/y");
    EXPECT_EQ(edit->Path, aside + "/f");
  }
}

// The cloud renames d to n while a new local folder n went up in an earlier
// turn and stepped aside (the name was the moved folder's); the scan's echo
// of n, a folder modify, meets the cloud's rename here. The local records
// still hold d, synced with the moved folder: n is another folder, and the
// rename comes down. Merged, the new folder took the moved one's cloud id,
// its step aside then renamed that cloud folder, and d stayed behind here.
TEST(ConflictResolverTest, CloudFolderMovedOntoTheNameOfAnotherLocalFolderComesDown) {
  struct Case {
    const char* name;
    Mode mode;
    std::string heldAtSource;  // the cloud id the local record at d is synced with
    Left left;
  };
  const Case cases[] = {
      {"local records hold the moved folder at its source", Mode::kFull, "cid-d", Left::kRemote},
      {"the local folder at the source is another item", Mode::kFull, "cid-other", Left::kNone},
      {"a backup keeps the local side", Mode::kBackup, "cid-d", Left::kLocal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeBuilder b;
    const std::string d = kRoot + "/d", n = kRoot + "/n";
    auto rename = R(EventAction::Rename, D, n, 0, "", d);
    rename->FileID = "cid-d";
    b.Put(n, L(EventAction::Modify, D, n), rename);
    SubtreeListers listers;
    listers.local = [&](const runtime::Context&, const std::string& p) {
      if (p != d) return std::vector<EventPtr>{};
      auto held = L(EventAction::Create, D, d);
      held->SyncFromFileID = c.heldAtSource;
      return std::vector<EventPtr>{held, L(EventAction::Create, F, d + "/x", 1, "X")};
    };
    auto resolver =
        c.mode == Mode::kFull ? NewFullSyncConflictResolver({}, listers) : NewBackupConflictResolver({}, listers);
    resolver->ResolveConflict(b.ctx_, b.tree());
    auto e = b.At(n);
    ASSERT_TRUE(e);
    ASSERT_EQ(Remaining(e), c.left);
    if (c.left == Left::kRemote) {
      EXPECT_EQ(e->RemoteEvent->Action, EventAction::Rename);
      EXPECT_EQ(e->RemoteEvent->Path, n);
      EXPECT_EQ(e->RemoteEvent->MoveFromPath, d);
    }
    EXPECT_EQ(b.Paths().size(), 2u) << "no conflict copy";
  }
}

// A folder deleted on one side while the other side created something in
// it: the delete yields; deletes alone below it do not stop it.
TEST(ConflictResolverTest, FolderDeleteYieldsOnlyToRealChangesBelow) {
  for (bool createdBelow : {true, false}) {
    for (bool cloudDeletes : {true, false}) {
      TreeBuilder b;
      const std::string dir = kRoot + "/d", sub = kRoot + "/d/s", leaf = kRoot + "/d/s/new";
      if (cloudDeletes) {
        b.Put(dir, L(EventAction::NoOp, D, dir), R(EventAction::Delete, D, dir));
        b.Put(sub, nullptr, nullptr);
        b.Put(leaf, createdBelow ? L(EventAction::Create, F, leaf, 1, "H") : L(EventAction::Delete, F, leaf), nullptr);
      } else {
        b.Put(dir, L(EventAction::Delete, D, dir), nullptr);
        b.Put(sub, nullptr, nullptr);
        b.Put(leaf, nullptr, createdBelow ? R(EventAction::Create, F, leaf, 1, "H") : R(EventAction::Delete, F, leaf));
      }
      NewFullSyncConflictResolver({})->ResolveConflict(b.ctx_, b.tree());
      auto e = b.At(dir);
      const auto& del = cloudDeletes ? e->RemoteEvent : e->LocalEvent;
      EXPECT_EQ(del == nullptr, createdBelow) << "created below " << createdBelow << " cloud " << cloudDeletes;
    }
  }
}

// The cloud deleted a folder in which the local side made a new file: the
// delete yields, and the folder comes back with what changed. A file left
// here as it was synced, whose cloud file the delete took after that
// version, holds nothing the cloud did not have: its delete stands. A
// version that reached the cloud file only after the delete comes back.
TEST(ConflictResolverTest, FolderDeleteYieldsButACopyItCoveredGoes) {
  struct Case {
    const char* name;
    Mode mode;
    std::int64_t versionAt;  // the version's cloud date (Unix seconds); 0 undated
    Left left;
  };
  const Case cases[] = {
      {"sent up before the delete", Mode::kFull, 1'700'000'000, Left::kRemote},
      {"came down, undated", Mode::kFull, 0, Left::kRemote},
      {"sent up after the delete", Mode::kFull, 1'700'000'200, Left::kLocal},
      // A backup's local side is its source: the folder goes up whole.
      {"backup: came down, undated", Mode::kBackup, 0, Left::kLocal},
  };
  const std::string d = kRoot + "/d", f = d + "/f.txt", n = d + "/n.txt";
  const auto deleted = runtime::Time::FromUnix(1'700'000'100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeBuilder b;
    auto folderGone = R(EventAction::Delete, D, d);
    folderGone->CloudModifyTime = deleted;
    b.Put(d, nullptr, folderGone);
    auto fileGone = R(EventAction::Delete, F, f, 16);
    fileGone->FileID = "cid-old";
    fileGone->CloudModifyTime = deleted;
    b.Put(f, nullptr, fileGone);
    b.Put(n, L(EventAction::Create, F, n, 5, "NEW"), nullptr);
    auto held = [&](const runtime::Context&, const std::string& p) {
      if (p != d) return std::vector<EventPtr>{};
      auto copy = L(EventAction::Create, F, f, 16, "OLD-BYTES");
      copy->SyncFromFileID = "cid-old";
      if (c.versionAt != 0) copy->CloudModifyTime = runtime::Time::FromUnix(c.versionAt);
      return std::vector<EventPtr>{L(EventAction::Create, D, d), copy, L(EventAction::Create, F, n, 5, "NEW")};
    };
    SubtreeListers listers;
    listers.local = held;
    listers.remote = [](const runtime::Context&, const std::string&) { return std::vector<EventPtr>{}; };
    auto resolver =
        c.mode == Mode::kFull ? NewFullSyncConflictResolver({}, listers) : NewBackupConflictResolver({}, listers);
    resolver->ResolveConflict(b.ctx_, b.tree());
    EXPECT_FALSE(b.At(d)->RemoteEvent) << "the folder delete yields";
    auto e = b.At(f);
    ASSERT_TRUE(e);
    EXPECT_EQ(Remaining(e), c.left);
    if (e->RemoteEvent) {
      EXPECT_EQ(e->RemoteEvent->Action, EventAction::Delete);
    }
    EXPECT_EQ(Remaining(b.At(n)), Left::kLocal);
  }
}

// The same yield for folders inside: a synced folder the delete took with
// nothing left in it that the delete did not cover goes with it (brought
// over, it would come back empty), a folder holding only such folders too;
// a folder holding a new file, or one with a copy the delete did not cover,
// comes back.
TEST(ConflictResolverTest, FolderDeleteYieldsButAFolderItCoveredWhollyGoes) {
  const std::string d = kRoot + "/d", n = d + "/n.txt";
  const std::string gone = d + "/gone", goneFile = gone + "/f.txt";  // a covered copy only
  const std::string empty = d + "/empty";                            // synced, nothing in it
  const std::string outer = d + "/outer", inner = outer + "/inner", innerFile = inner + "/g.txt";
  const std::string kept = d + "/kept", keptNew = kept + "/new.txt";     // a new file inside
  const std::string newer = d + "/newer", newerFile = newer + "/h.txt";  // sent up after the delete
  const std::string other = d + "/other";                                // the cloud's delete there names another item
  const auto deleted = runtime::Time::FromUnix(1'700'000'100);
  const auto before = runtime::Time::FromUnix(1'700'000'000), after = runtime::Time::FromUnix(1'700'000'200);
  TreeBuilder b;
  auto cloudGone = [&](const std::string& p, bool dir, const std::string& id) {
    auto r = R(EventAction::Delete, dir ? D : F, p, dir ? 0 : 16);
    r->FileID = id;
    r->CloudModifyTime = deleted;
    b.Put(p, nullptr, r);
  };
  cloudGone(d, true, "cid-d");
  for (const auto& [p, dir, id] :
       std::vector<std::tuple<std::string, bool, std::string>>{{gone, true, "cid-gone"},
                                                               {goneFile, false, "cid-gone-f"},
                                                               {empty, true, "cid-empty"},
                                                               {outer, true, "cid-outer"},
                                                               {inner, true, "cid-inner"},
                                                               {innerFile, false, "cid-inner-g"},
                                                               {kept, true, "cid-kept"},
                                                               {newer, true, "cid-newer"},
                                                               {newerFile, false, "cid-newer-h"},
                                                               {other, true, "cid-other"}})
    cloudGone(p, dir, id);
  b.Put(n, L(EventAction::Create, F, n, 5, "NEW"), nullptr);
  b.Put(keptNew, L(EventAction::Create, F, keptNew, 3, "KEPT"), nullptr);
  auto synced = [](EventPtr e, const std::string& id, runtime::Time at = {}) {
    e->SyncFromFileID = id;
    e->CloudModifyTime = at;
    return e;
  };
  SubtreeListers listers;
  listers.local = [&](const runtime::Context&, const std::string& p) {
    if (p != d) return std::vector<EventPtr>{};
    return std::vector<EventPtr>{
        synced(L(EventAction::Create, D, d), "cid-d"),
        synced(L(EventAction::Create, D, gone), "cid-gone"),
        synced(L(EventAction::Create, F, goneFile, 16, "OLD"), "cid-gone-f", before),
        synced(L(EventAction::Create, D, empty), "cid-empty"),
        synced(L(EventAction::Create, D, outer), "cid-outer"),
        synced(L(EventAction::Create, D, inner), "cid-inner"),
        synced(L(EventAction::Create, F, innerFile, 16, "OLD"), "cid-inner-g"),
        synced(L(EventAction::Create, D, kept), "cid-kept"),
        L(EventAction::Create, F, keptNew, 3, "KEPT"),
        synced(L(EventAction::Create, D, newer), "cid-newer"),
        synced(L(EventAction::Create, F, newerFile, 16, "OLD"), "cid-newer-h", after),
        synced(L(EventAction::Create, D, other), "cid-was-here"),
        L(EventAction::Create, F, n, 5, "NEW"),
    };
  };
  listers.remote = [](const runtime::Context&, const std::string&) { return std::vector<EventPtr>{}; };
  NewFullSyncConflictResolver({}, listers)->ResolveConflict(b.ctx_, b.tree());
  EXPECT_FALSE(b.At(d)->RemoteEvent) << "the folder delete yields";
  const struct {
    std::string path;
    Left left;
  } want[] = {
      {gone, Left::kRemote},  {goneFile, Left::kRemote},  {empty, Left::kRemote}, {outer, Left::kRemote},
      {inner, Left::kRemote}, {innerFile, Left::kRemote}, {kept, Left::kLocal},   {keptNew, Left::kLocal},
      {newer, Left::kLocal},  {newerFile, Left::kLocal},  {other, Left::kLocal},  {n, Left::kLocal},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.path);
    auto e = b.At(w.path);
    ASSERT_TRUE(e);
    EXPECT_EQ(Remaining(e), w.left);
    if (w.left == Left::kRemote && e->RemoteEvent) {
      EXPECT_EQ(e->RemoteEvent->Action, EventAction::Delete);
      EXPECT_TRUE(e->RemoteEvent->InFolderThatStays) << "the folder itself stays";
    }
  }
}

// A backup never writes cloud changes to disk: a local folder delete with
// a cloud change inside stands, and the cloud change gives way (yielding
// would spend the delete and leave the folder in the cloud for good). An
// item the cloud moved in from elsewhere keeps the folder, as in full sync.
TEST(ConflictResolverTest, BackupLocalFolderDeleteStandsOverCloudChangesBelow) {
  struct Case {
    const char* name;
    Mode mode;
    EventAction cloud;
    std::string movedFrom;  // of a cloud move into the folder
    bool deleteStands;
  };
  const std::string dir = kRoot + "/d", leaf = kRoot + "/d/x";
  const Case cases[] = {
      {"backup: created below", Mode::kBackup, EventAction::Create, "", true},
      {"backup: modified below", Mode::kBackup, EventAction::Modify, "", true},
      {"backup: renamed inside", Mode::kBackup, EventAction::Rename, kRoot + "/d/old", true},
      {"backup: moved in from outside", Mode::kBackup, EventAction::Move, kRoot + "/elsewhere/x", false},
      {"full sync: created below", Mode::kFull, EventAction::Create, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeBuilder b;
    b.Put(dir, L(EventAction::Delete, D, dir), nullptr);
    b.Put(leaf, nullptr, R(c.cloud, F, leaf, 1, "H", c.movedFrom));
    auto resolver = c.mode == Mode::kFull ? NewFullSyncConflictResolver({}) : NewBackupConflictResolver({});
    resolver->ResolveConflict(b.ctx_, b.tree());
    EXPECT_EQ(b.At(dir)->LocalEvent != nullptr, c.deleteStands);
    EXPECT_EQ(b.At(leaf)->RemoteEvent == nullptr, c.deleteStands);
  }
}

// A conflict copy's name that an item on either side already holds (a
// copy from an earlier turn) is passed over for a numbered one: the rename
// would meet that item and fail.
TEST(ConflictResolverTest, ConflictNameHeldOnASideGetsANumber) {
  const std::string a = kRoot + "/a", b = kRoot + "/b";
  const std::string first = fs::AutoRenameLocalFile("b");
  const std::string numbered = std::string(fs::PathBase(first)) + "-2" + std::string(fs::PathExt(first));
  struct Case {
    const char* name;
    bool heldLocally, heldInTheCloud;
    std::string want;
  };
  for (const auto& c : {Case{"free", false, false, first}, Case{"held locally", true, false, numbered},
                        Case{"held in the cloud", false, true, numbered}}) {
    SCOPED_TRACE(c.name);
    TreeBuilder b0;
    b0.Put(b, L(EventAction::Rename, F, b, 1, "H", a), R(EventAction::Create, D, b));
    auto held = [&](bool on) {
      return [on, &first](const runtime::Context&, const std::string& p) {
        if (!on || p != kRoot + "/" + first) return std::vector<EventPtr>{};
        return std::vector<EventPtr>{L(EventAction::Create, F, p, 3, "old-copy")};
      };
    };
    SubtreeListers listers{held(c.heldLocally), held(c.heldInTheCloud)};
    NewFullSyncConflictResolver({}, listers)->ResolveConflict(b0.ctx_, b0.tree());
    auto moved = b0.At(b);
    ASSERT_TRUE(moved && moved->LocalEvent);
    EXPECT_EQ(moved->LocalEvent->Path, kRoot + "/" + c.want);
    auto aside = b0.At(kRoot + "/" + c.want);
    ASSERT_TRUE(aside && aside->RemoteEvent);
    EXPECT_EQ(aside->RemoteEvent->Action, EventAction::Rename);
    EXPECT_EQ(aside->RemoteEvent->MoveFromPath, b);
  }
}

// The cloud replaced a folder with a file while the local side, which
// keeps the folder, moved a file out of it: the cloud no longer holds the
// move's source, so the file goes up as new.
TEST(ConflictResolverTest, MoveOutOfAFolderTheOtherSideReplacedWithAFileIsACreate) {
  const std::string dir = kRoot + "/c/d.txt", out = kRoot + "/c/a";
  TreeBuilder b;
  b.Put(out, L(EventAction::Move, F, out, 1, "H", dir + "/d.txt"), nullptr);
  b.Put(dir, nullptr, R(EventAction::Create, F, dir, 2, "H2"));
  SubtreeListers listers;
  listers.local = [&](const runtime::Context&, const std::string& p) {
    if (p != dir) return std::vector<EventPtr>{};
    return std::vector<EventPtr>{L(EventAction::Create, D, dir), L(EventAction::Create, F, dir + "/a", 3, "H3")};
  };
  NewFullSyncConflictResolver({}, listers)->ResolveConflict(b.ctx_, b.tree());
  auto moved = b.At(out);
  ASSERT_TRUE(moved && moved->LocalEvent);
  EXPECT_EQ(moved->LocalEvent->Action, EventAction::Create);
  EXPECT_TRUE(moved->LocalEvent->MoveFromPath.empty());
  auto kept = b.At(dir + "/a");
  ASSERT_TRUE(kept && kept->LocalEvent);
  EXPECT_EQ(kept->LocalEvent->Action, EventAction::Create);
}

// The cloud replaced a synced folder with a file of its name: a local folder
// left as it was synced gives the name up (the file's create stands, its
// items' deletes empty the folder); one holding a change of its own stays,
// and the cloud's file steps aside under its conflict name.
TEST(ConflictResolverTest, FileMadeWhereAFolderStandsStepsAsideOnlyForLocalChanges) {
  for (const bool editedHere : {false, true}) {
    SCOPED_TRACE(editedHere ? "a local edit inside" : "as synced");
    const std::string d = kRoot + "/d", x = d + "/x";
    TreeBuilder b;
    b.Put(d, nullptr, R(EventAction::Create, F, d, 3, "C"));
    b.Put(x, editedHere ? L(EventAction::Modify, F, x, 2, "L") : nullptr, R(EventAction::Delete, F, x));
    SubtreeListers listers;
    listers.local = [&](const runtime::Context&, const std::string& p) {
      if (p != d) return std::vector<EventPtr>{};
      return std::vector<EventPtr>{L(EventAction::Create, D, d), L(EventAction::Create, F, x, 2, "L")};
    };
    NewFullSyncConflictResolver({}, listers)->ResolveConflict(b.ctx_, b.tree());
    std::string aside;
    for (const auto& path : b.Paths())
      if (std::regex_match(path, std::regex(kRoot + "/d\\(cloud-[0-9a-f]{8}\\)"))) aside = path;
    auto at = b.At(d);
    ASSERT_TRUE(at);
    if (editedHere) {
      EXPECT_FALSE(at->RemoteEvent && at->RemoteEvent->Action == EventAction::Create);
      EXPECT_FALSE(aside.empty()) << "the cloud's file steps aside";
    } else {
      ASSERT_TRUE(at->RemoteEvent);
      EXPECT_EQ(at->RemoteEvent->Action, EventAction::Create);
      EXPECT_EQ(at->RemoteEvent->Type, F);
      EXPECT_TRUE(aside.empty()) << aside;
    }
  }
}

// The cloud deletes a folder that the local side moved a folder into, and
// deletes a file inside that moved folder. The folder delete yields to the
// move; the file's delete follows the move and still stands, while a
// delete of the deleted folder's own items yields with it.
TEST(ConflictResolverTest, DeleteInsideAFolderMovedIntoADeletedOneStands) {
  const std::string a = kRoot + "/a", from = kRoot + "/b/m", to = a + "/m";
  TreeBuilder b;
  b.Put(a, L(EventAction::NoOp, D, a), R(EventAction::Delete, D, a));
  b.Put(to, L(EventAction::Move, D, to, 0, "", from), nullptr);
  b.Put(from + "/x", nullptr, R(EventAction::Delete, F, from + "/x"));
  b.Put(a + "/own", nullptr, R(EventAction::Delete, F, a + "/own"));
  SubtreeListers listers;
  listers.local = [&](const runtime::Context&, const std::string& p) {
    if (p != a) return std::vector<EventPtr>{};
    return std::vector<EventPtr>{L(EventAction::Create, D, a), L(EventAction::Create, F, a + "/own", 1, "H"),
                                 L(EventAction::Create, D, to), L(EventAction::Create, F, to + "/x", 1, "H")};
  };
  NewFullSyncConflictResolver({}, listers)->ResolveConflict(b.ctx_, b.tree());
  EXPECT_FALSE(b.At(a)->RemoteEvent) << "the folder delete yields";
  auto gone = b.At(from + "/x");
  ASSERT_TRUE(gone && gone->RemoteEvent);
  EXPECT_EQ(gone->RemoteEvent->Action, EventAction::Delete);
  EXPECT_EQ(gone->RemoteEvent->Path, to + "/x");
  auto own = b.At(a + "/own");
  ASSERT_TRUE(own);
  EXPECT_FALSE(own->RemoteEvent && own->RemoteEvent->Action == EventAction::Delete);
}

// The cloud deletes a folder, reported alone, and moves another onto its
// name. In a full sync what the local side still holds of the old folder
// gets the cloud's delete; a backup never deletes on disk for the cloud.
TEST(ConflictResolverTest, FolderDeleteReportedAloneUnderAMovedFolder) {
  const std::string a = kRoot + "/a", old = a + "/f";
  for (Mode mode : {Mode::kFull, Mode::kBackup}) {
    SCOPED_TRACE(mode == Mode::kFull ? "full sync" : "backup");
    TreeBuilder b;
    b.Put(a, nullptr, R(EventAction::Create, D, a, 0, "", kRoot + "/b"));
    SubtreeListers listers;
    listers.local = [&](const runtime::Context&, const std::string& p) {
      if (p != a) return std::vector<EventPtr>{};
      return std::vector<EventPtr>{L(EventAction::Create, D, a), L(EventAction::Create, F, old, 1, "H")};
    };
    listers.remote = [&](const runtime::Context&, const std::string& p) {
      if (p != a) return std::vector<EventPtr>{};
      return std::vector<EventPtr>{R(EventAction::Create, D, a), R(EventAction::Create, F, a + "/x", 1, "X")};
    };
    auto resolver =
        mode == Mode::kFull ? NewFullSyncConflictResolver({}, listers) : NewBackupConflictResolver({}, listers);
    resolver->ResolveConflict(b.ctx_, b.tree());
    auto at = b.At(old);
    EXPECT_EQ(at && at->RemoteEvent && at->RemoteEvent->Action == EventAction::Delete, mode == Mode::kFull);
  }
}

// The local side renames a folder and deletes a subfolder inside it; the
// cloud replaced that subfolder with a new item. Once the cloud's item
// follows the rename the two meet at one place in two entries: the new
// item wins, as it does within one entry, and the delete is dropped.
TEST(ConflictResolverTest, DeleteMeetingANewItemAfterAMoveYields) {
  for (const auto type : {F, D}) {
    SCOPED_TRACE(type == F ? "new file" : "new folder");
    const std::string a = kRoot + "/a", z = kRoot + "/z";
    TreeBuilder b;
    b.Put(z, L(EventAction::Rename, D, z, 0, "", a), nullptr);
    b.Put(z + "/x", L(EventAction::Delete, D, z + "/x"), nullptr);
    b.Put(a + "/x", nullptr, R(EventAction::Create, type, a + "/x", 1, "H"));
    NewFullSyncConflictResolver({})->ResolveConflict(b.ctx_, b.tree());
    auto made = b.At(a + "/x");
    ASSERT_TRUE(made && made->RemoteEvent);
    EXPECT_EQ(made->RemoteEvent->Path, z + "/x");
    EXPECT_FALSE(b.At(z + "/x")->LocalEvent) << "the delete would take the new item";
  }
}

// Both sides move an item of their own onto one name: the local file
// steps aside under its conflict name, and the cloud's delete inside the
// folder it moved there stays with that folder.
TEST(ConflictResolverTest, CloudChangesInsideAFolderItMovedOntoATakenNameStayThere) {
  const std::string a = kRoot + "/a";
  TreeBuilder b;
  b.Put(a, L(EventAction::Move, F, a, 1, "H", kRoot + "/x/f"), R(EventAction::Rename, D, a, 0, "", kRoot + "/d"));
  b.Put(a + "/c", nullptr, R(EventAction::Delete, F, a + "/c"));
  NewFullSyncConflictResolver({})->ResolveConflict(b.ctx_, b.tree());
  const std::string aside = kRoot + "/" + fs::AutoRenameLocalFile("a");
  auto moved = b.At(a);
  ASSERT_TRUE(moved && moved->LocalEvent && moved->RemoteEvent);
  EXPECT_EQ(moved->LocalEvent->Path, aside);
  EXPECT_EQ(moved->RemoteEvent->Path, a);
  auto gone = b.At(a + "/c");
  ASSERT_TRUE(gone && gone->RemoteEvent);
  EXPECT_EQ(gone->RemoteEvent->Path, a + "/c");
}

// The cloud's file of a name was renamed aside for a local folder of that
// name: what the folder holds is no part of the file and stays in it.
TEST(ConflictResolverTest, ItemsOfAFolderStayWhenTheCloudFileOfItsNameIsRenamedAside) {
  for (const auto rename : {EventAction::Rename, EventAction::Move}) {
    SCOPED_TRACE(rename == EventAction::Rename ? "rename" : "move");
    const std::string x = kRoot + "/x",
                      aside = rename == EventAction::Rename ? kRoot + "/x(cloud-1a2b3c4d)" : kRoot + "/elsewhere/x";
    TreeBuilder b;
    b.Put(x, L(EventAction::Create, D, x), nullptr);
    b.Put(x + "/in", L(EventAction::Create, F, x + "/in", 1, "L"), nullptr);
    b.Put(x + "/sub", L(EventAction::Create, D, x + "/sub"), nullptr);
    b.Put(aside, nullptr, R(rename, F, aside, 1, "C", x));
    NewFullSyncConflictResolver({})->ResolveConflict(b.ctx_, b.tree());
    for (const std::string& p : {x, x + "/in", x + "/sub"}) {
      auto e = b.At(p);
      ASSERT_TRUE(e && e->LocalEvent) << p;
      EXPECT_EQ(e->LocalEvent->Path, p);
      EXPECT_EQ(e->LocalEvent->Action, EventAction::Create) << p;
    }
    auto file = b.At(aside);
    ASSERT_TRUE(file && file->RemoteEvent);
    EXPECT_EQ(file->RemoteEvent->Path, aside);
  }
}

// A folder made where a synced file was stepped aside from the name the
// cloud's file still holds, and the cloud's edit of that file came after:
// the edit is the file's, not the folder's, and stays at the file's name
// (followed onto the folder's new name it would take the file out of its
// name too). An item's own move still carries an edit of it along.
TEST(ConflictResolverTest, EditStaysWhenAnItemOfTheOtherKindMovedFromItsName) {
  struct Case {
    const char* name;
    bool localMove;
    EventFileType moved, edited;
    bool follows;
  };
  const Case cases[] = {
      {"local folder moved, cloud file edited", true, D, F, false},
      {"cloud folder moved, local file edited", false, D, F, false},
      {"local file moved, cloud folder changed", true, F, D, false},
      {"local file moved, cloud file edited", true, F, F, true},
      {"cloud file moved, local file edited", false, F, F, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string t = kRoot + "/t", aside = kRoot + "/t(vm)";
    TreeBuilder b;
    if (c.localMove) {
      b.Put(aside, L(EventAction::Rename, c.moved, aside, 0, "", t), nullptr);
      b.Put(t, nullptr, R(EventAction::Modify, c.edited, t, 2, "C"));
    } else {
      b.Put(aside, nullptr, R(EventAction::Rename, c.moved, aside, 0, "", t));
      b.Put(t, L(EventAction::Modify, c.edited, t, 2, "L"), nullptr);
    }
    NewFullSyncConflictResolver({})->ResolveConflict(b.ctx_, b.tree());
    auto moved = b.At(aside);
    ASSERT_TRUE(moved);
    const auto& move = c.localMove ? moved->LocalEvent : moved->RemoteEvent;
    ASSERT_TRUE(move) << "the move stands";
    EXPECT_EQ(move->Path, aside);
    auto src = b.At(t);
    ASSERT_TRUE(src);
    const auto& edit = c.localMove ? src->RemoteEvent : src->LocalEvent;
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->Path, c.follows ? aside : t);
  }
}

// One side removed a folder and made it again, with a file of the name of
// one the other side still holds there: the other side's items meet the
// new ones entry by entry. Other bytes keep both (the local file steps
// aside under its conflict name), the same bytes are one file, and an item
// only the keeping side holds goes over as new. No entry is left with an
// event of each side, which would plan only the cloud's and lose the other.
void CheckFolderMadeAgainMeetsTheOtherSidesItems(bool cloudMadeAgain) {
  const std::string d = kRoot + "/d", other = d + "/f.txt", same = d + "/g.txt", own = d + "/h.txt";
  const std::string aside = runtime::JoinPath(d, fs::AutoRenameLocalFile("f.txt"));
  const auto maker = cloudMadeAgain ? EventSource::Cloud : EventSource::Local;
  const auto keeper = cloudMadeAgain ? EventSource::Local : EventSource::Cloud;
  TreeBuilder b;
  auto made = [&](EventFileType t, const std::string& p, std::int64_t size, const std::string& hash) {
    return Evt(maker, EventAction::Create, t, p, size, hash);
  };
  auto put = [&](const std::string& p, EventPtr ev) {
    if (cloudMadeAgain) {
      b.Put(p, nullptr, std::move(ev));
    } else {
      b.Put(p, std::move(ev), nullptr);
    }
  };
  put(d, made(D, d, 0, ""));
  put(other, made(F, other, 26, "NEW-BYTES"));
  put(same, made(F, same, 16, "SAME-BYTES"));
  auto held = [&](const runtime::Context&, const std::string& p) {
    if (p != d) return std::vector<EventPtr>{};
    return std::vector<EventPtr>{Evt(keeper, EventAction::Create, D, d),
                                 Evt(keeper, EventAction::Create, F, other, 26, "KEPT-BYTES"),
                                 Evt(keeper, EventAction::Create, F, same, 16, "SAME-BYTES"),
                                 Evt(keeper, EventAction::Create, F, own, 5, "OWN")};
  };
  SubtreeListers listers;
  (cloudMadeAgain ? listers.local : listers.remote) = held;
  NewFullSyncConflictResolver({}, listers)->ResolveConflict(b.ctx_, b.tree());
  for (const auto& p : b.Paths()) {
    auto e = b.At(p);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->LocalEvent && e->RemoteEvent && e->LocalEvent->Path == e->RemoteEvent->Path)
        << "both sides' events left at " << p;
  }
  // Other bytes: the local file steps aside, the cloud's comes down.
  auto f = b.At(other);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->LocalEvent);
  ASSERT_TRUE(f->RemoteEvent);
  EXPECT_EQ(f->RemoteEvent->Action, EventAction::Create);
  auto copy = b.At(aside);
  ASSERT_TRUE(copy && copy->RemoteEvent) << "the local version is kept under " << aside;
  EXPECT_TRUE(copy->ResolveConflict);
  EXPECT_EQ(copy->RemoteEvent->Action, EventAction::Rename);
  EXPECT_EQ(copy->RemoteEvent->MoveFromPath, other);
  // Same bytes: nothing to move either way.
  auto g = b.At(same);
  ASSERT_TRUE(g);
  EXPECT_EQ(Remaining(g), Left::kNone);
  // Only the keeping side's: it goes over as new.
  auto h = b.At(own);
  ASSERT_TRUE(h);
  EXPECT_EQ(Remaining(h), cloudMadeAgain ? Left::kLocal : Left::kRemote);
}

TEST(ConflictResolverTest, FolderMadeAgainMeetsTheOtherSidesItemsByName) {
  for (const bool cloudMadeAgain : {true, false}) {
    SCOPED_TRACE(cloudMadeAgain ? "made again in the cloud" : "made again here");
    CheckFolderMadeAgainMeetsTheOtherSidesItems(cloudMadeAgain);
  }
}

// The cloud removed a folder and made it again while the local side still
// holds a file of it as it was synced. The cloud's delete of that file
// covers the version held here when it came after it: the delete stands
// (and a new cloud file at the name, folded over it, replaces the copy),
// with no conflict copy. A version that reached the cloud file only after
// its delete, or one edited here, is more than the delete saw, and comes
// over; one no report names still comes over too.
TEST(ConflictResolverTest, FolderMadeAgainInTheCloudTakesACopyItsDeleteCovered) {
  enum class AtName { kNothing, kDelete, kNewFile };
  struct Case {
    const char* name;
    AtName cloud;
    std::int64_t versionAt;  // the version's cloud date (Unix seconds); 0 undated
    bool editedHere;
    Left left;
    EventAction remote;  // what the cloud's event at the name is left as
    bool copy;
  };
  constexpr std::int64_t kBefore = 1'700'000'000, kAfter = 1'700'000'200;
  const Case cases[] = {
      {"a new file folded over the delete", AtName::kNewFile, kBefore, false, Left::kRemote, EventAction::Create,
       false},
      {"its delete alone", AtName::kDelete, kBefore, false, Left::kRemote, EventAction::Delete, false},
      {"a version that came down, undated", AtName::kNewFile, 0, false, Left::kRemote, EventAction::Create, false},
      {"a version newer than the delete", AtName::kNewFile, kAfter, false, Left::kRemote, EventAction::Create, true},
      {"edited here", AtName::kNewFile, kBefore, true, Left::kRemote, EventAction::Create, true},
      {"nothing reported at its name", AtName::kNothing, kBefore, false, Left::kLocal, EventAction::Create, false},
  };
  const std::string d = kRoot + "/d", f = d + "/f.txt";
  const std::string aside = runtime::JoinPath(d, fs::AutoRenameLocalFile("f.txt"));
  const auto deleted = runtime::Time::FromUnix(1'700'000'100);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TreeBuilder b;
    b.Put(d, nullptr, R(EventAction::Create, D, d));
    EventPtr cloud;
    if (c.cloud == AtName::kNewFile) {
      cloud = R(EventAction::Create, F, f, 28, "NEW-BYTES");
      cloud->ReplacedFileID = "cid-old";
      cloud->ReplacedDeletedAt = deleted;
    } else if (c.cloud == AtName::kDelete) {
      cloud = R(EventAction::Delete, F, f, 16);
      cloud->FileID = "cid-old";
      cloud->CloudModifyTime = deleted;
    }
    if (cloud || c.editedHere) b.Put(f, c.editedHere ? L(EventAction::Modify, F, f, 30, "EDIT") : nullptr, cloud);
    auto held = [&](const runtime::Context&, const std::string& p) {
      if (p != d) return std::vector<EventPtr>{};
      auto copy = L(EventAction::Create, F, f, 16, "OLD-BYTES");
      copy->SyncFromFileID = "cid-old";
      if (c.versionAt != 0) copy->CloudModifyTime = runtime::Time::FromUnix(c.versionAt);
      return std::vector<EventPtr>{L(EventAction::Create, D, d), copy};
    };
    SubtreeListers listers;
    listers.local = held;
    NewFullSyncConflictResolver({}, listers)->ResolveConflict(b.ctx_, b.tree());
    auto e = b.At(f);
    ASSERT_TRUE(e);
    EXPECT_EQ(Remaining(e), c.left);
    if (e->RemoteEvent) {
      EXPECT_EQ(e->RemoteEvent->Action, c.remote);
    }
    EXPECT_EQ(b.At(aside) != nullptr, c.copy);
  }
}

// The cloud removed a folder and made it again: a synced folder inside
// that held only copies the delete covered goes with the old folder, as
// those copies do; one holding a file edited here comes over.
TEST(ConflictResolverTest, FolderMadeAgainInTheCloudTakesAFolderItsDeleteCoveredWholly) {
  const std::string d = kRoot + "/d", sub = d + "/sub", f = sub + "/f.txt";
  const std::string edited = d + "/edited", g = edited + "/g.txt";
  const auto deleted = runtime::Time::FromUnix(1'700'000'100);
  const auto before = runtime::Time::FromUnix(1'700'000'000);
  TreeBuilder b;
  b.Put(d, nullptr, R(EventAction::Create, D, d));
  auto cloudGone = [&](const std::string& p, bool dir, const std::string& id) {
    auto r = R(EventAction::Delete, dir ? D : F, p, dir ? 0 : 16);
    r->FileID = id;
    r->CloudModifyTime = deleted;
    return r;
  };
  b.Put(sub, nullptr, cloudGone(sub, true, "cid-sub"));
  b.Put(f, nullptr, cloudGone(f, false, "cid-f"));
  b.Put(edited, nullptr, cloudGone(edited, true, "cid-edited"));
  b.Put(g, L(EventAction::Modify, F, g, 4, "EDIT"), cloudGone(g, false, "cid-g"));
  auto synced = [&](EventPtr e, const std::string& id) {
    e->SyncFromFileID = id;
    if (!e->IsDir()) e->CloudModifyTime = before;
    return e;
  };
  SubtreeListers listers;
  listers.local = [&](const runtime::Context&, const std::string& p) {
    if (p != d) return std::vector<EventPtr>{};
    return std::vector<EventPtr>{synced(L(EventAction::Create, D, d), "cid-old-d"),
                                 synced(L(EventAction::Create, D, sub), "cid-sub"),
                                 synced(L(EventAction::Create, F, f, 16, "OLD"), "cid-f"),
                                 synced(L(EventAction::Create, D, edited), "cid-edited"),
                                 synced(L(EventAction::Create, F, g, 4, "EDIT"), "cid-g")};
  };
  NewFullSyncConflictResolver({}, listers)->ResolveConflict(b.ctx_, b.tree());
  for (const auto& p : {sub, f}) {
    SCOPED_TRACE(p);
    auto e = b.At(p);
    ASSERT_TRUE(e);
    EXPECT_EQ(Remaining(e), Left::kRemote);
    if (e->RemoteEvent) {
      EXPECT_EQ(e->RemoteEvent->Action, EventAction::Delete);
    }
  }
  for (const auto& p : {edited, g}) {
    SCOPED_TRACE(p);
    auto e = b.At(p);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->LocalEvent) << "comes over";
  }
}

// The cloud moved a folder out of one it then removed and made again, and
// the local side still holds the old one: what comes over from it stood
// there before the pass, so the cloud's move still finds its source here
// and stays a move, rather than bringing the folder down as new beside
// the local copy.
TEST(ConflictResolverTest, MoveOutOfAFolderMadeAgainStaysAMove) {
  TreeBuilder b;
  const std::string a = kRoot + "/a", from = a + "/c", to = kRoot + "/x/b";
  b.Put(a, nullptr, R(EventAction::Create, D, a));
  b.Put(to, nullptr, R(EventAction::Move, D, to, 0, "", from));
  b.Put(a + "/d.txt", nullptr, R(EventAction::Delete, F, a + "/d.txt"));
  SubtreeListers listers;
  listers.local = [&](const runtime::Context&, const std::string& p) {
    if (p != a) return std::vector<EventPtr>{};
    return std::vector<EventPtr>{L(EventAction::Create, D, a), L(EventAction::Create, D, from),
                                 L(EventAction::Create, F, from + "/f", 1, "H"),
                                 L(EventAction::Create, F, a + "/d.txt", 2, "D")};
  };
  listers.remote = [&](const runtime::Context&, const std::string& p) {
    if (p == a) return std::vector<EventPtr>{R(EventAction::Create, D, a)};
    if (p != to) return std::vector<EventPtr>{};
    return std::vector<EventPtr>{R(EventAction::Create, D, to), R(EventAction::Create, F, to + "/f", 1, "H")};
  };
  NewFullSyncConflictResolver({}, listers)->ResolveConflict(b.ctx_, b.tree());
  auto moved = b.At(to);
  ASSERT_TRUE(moved && moved->RemoteEvent);
  EXPECT_EQ(moved->RemoteEvent->Action, EventAction::Move);
  EXPECT_EQ(moved->RemoteEvent->MoveFromPath, from);
  EXPECT_FALSE(b.At(to + "/f")) << "nothing inside comes down as new";
  // The file the cloud removed with the old folder goes up again with it.
  auto kept = b.At(a + "/d.txt");
  ASSERT_TRUE(kept);
  EXPECT_EQ(Remaining(kept), Left::kLocal);
}

// The local side made a folder again (a cloud change came down into one it
// had removed) and holds in it the very item the cloud renamed there: the
// rename finds its source here and stays a rename. Taken over as a new
// item, it would come down beside the old name, which nothing would then
// remove. An item held here under that name but synced with another cloud
// item still makes the cloud's come over as new.
TEST(ConflictResolverTest, RenameInAFolderMadeAgainHereFindsItsSourceHere) {
  for (const bool sameItem : {true, false}) {
    SCOPED_TRACE(sameItem ? "the renamed item is held here" : "another item holds the old name here");
    TreeBuilder b;
    const std::string d = kRoot + "/d", from = d + "/a.txt", to = d + "/b.txt";
    b.Put(d, L(EventAction::Create, D, d), nullptr);
    auto rename = R(EventAction::Rename, F, to, 5, "H", from);
    rename->FileID = "cid-a";
    b.Put(to, nullptr, rename);
    SubtreeListers listers;
    // What the local records hold at and below a path.
    listers.local = [&](const runtime::Context&, const std::string& p) {
      auto held = L(EventAction::Create, F, from, 5, "H");
      held->SyncFromFileID = sameItem ? "cid-a" : "cid-other";
      if (p == from) return std::vector<EventPtr>{held};
      if (p != d) return std::vector<EventPtr>{};
      return std::vector<EventPtr>{L(EventAction::Create, D, d), held};
    };
    listers.remote = [&](const runtime::Context&, const std::string& p) {
      if (p != d) return std::vector<EventPtr>{};
      auto listed = R(EventAction::Create, F, to, 5, "H");
      listed->FileID = "cid-a";
      return std::vector<EventPtr>{R(EventAction::Create, D, d), listed};
    };
    NewFullSyncConflictResolver({}, listers)->ResolveConflict(b.ctx_, b.tree());
    auto e = b.At(to);
    ASSERT_TRUE(e && e->RemoteEvent);
    if (sameItem) {
      EXPECT_EQ(e->RemoteEvent->Action, EventAction::Rename);
      EXPECT_EQ(e->RemoteEvent->MoveFromPath, from);
    } else {
      EXPECT_EQ(e->RemoteEvent->Action, EventAction::Create);
    }
  }
}

// Folders renamed down a chain onto a name deleted here (rm -r c; mv e c;
// mv d e; mkdir d): the change tree gives creates that keep their sources.
// With the cloud leaving the places alone they go up as the renames they
// are, each replacing what the cloud holds at its name; nothing is copied
// over, and nothing of the moved folders comes back into the new one. A
// cloud edit inside a source keeps the copy, which meets the edit.
TEST(ConflictResolverTest, FoldersRenamedOntoADeletedNameGoUpAsRenames) {
  struct Case {
    const char* name;
    bool cloudEditInD;
  };
  for (const Case& c : {Case{"the cloud left them alone", false}, Case{"the cloud edited inside d", true}}) {
    SCOPED_TRACE(c.name);
    const std::string fc = kRoot + "/c", fd = kRoot + "/d", fe = kRoot + "/e";
    auto landed = [](const std::string& at, const std::string& from) {
      auto e = L(EventAction::Create, D, at, 0, "", from);
      e->SyncFromFileID = "cid-" + from;
      return e;
    };
    auto deleted = [](const std::string& at, const std::string& syncedAt, EventFileType type) {
      auto e = L(EventAction::Delete, type, at);
      e->SyncFromFileID = "cid-" + syncedAt;
      return e;
    };
    TreeBuilder b;
    b.Put(fc, landed(fc, fe), nullptr);
    // What the deleted c held; and an item of e's deleted before its rename.
    b.Put(fc + "/x", deleted(fc + "/x", fc + "/x", F), nullptr);
    b.Put(fd, L(EventAction::Create, D, fd), nullptr);
    b.Put(fe, landed(fe, fd), nullptr);
    b.Put(fe + "/gone", deleted(fe + "/gone", fe + "/gone", F), nullptr);
    if (c.cloudEditInD) b.Put(fd + "/y", nullptr, R(EventAction::Modify, F, fd + "/y", 2, "Y2"));
    SubtreeListers listers;
    listers.local = [&](const runtime::Context&, const std::string& p) {
      if (p == fc) return std::vector<EventPtr>{L(EventAction::Create, D, fc), L(EventAction::Create, F, fc + "/z")};
      if (p == fe) return std::vector<EventPtr>{L(EventAction::Create, D, fe), L(EventAction::Create, F, fe + "/y")};
      if (p == fd) return std::vector<EventPtr>{L(EventAction::Create, D, fd)};
      return std::vector<EventPtr>{};
    };
    listers.remote = [&](const runtime::Context&, const std::string& p) {
      if (p == fc) return std::vector<EventPtr>{R(EventAction::Create, D, fc), R(EventAction::Create, F, fc + "/x")};
      if (p == fd) return std::vector<EventPtr>{R(EventAction::Create, D, fd), R(EventAction::Create, F, fd + "/y")};
      if (p == fe)
        return std::vector<EventPtr>{R(EventAction::Create, D, fe), R(EventAction::Create, F, fe + "/z"),
                                     R(EventAction::Create, F, fe + "/gone")};
      return std::vector<EventPtr>{};
    };
    NewFullSyncConflictResolver({}, listers)->ResolveConflict(b.ctx_, b.tree());
    const EventPtr toC = b.At(fc)->LocalEvent;
    ASSERT_TRUE(toC);
    EXPECT_EQ(toC->Action, EventAction::Rename);
    EXPECT_EQ(toC->MoveFromPath, fe);
    EXPECT_TRUE(toC->ReplacesDeleted);
    EXPECT_FALSE(b.At(fc + "/z")) << "e's file moves with it, never goes up anew";
    EXPECT_FALSE(b.At(fc + "/x")->LocalEvent) << "the old c's file goes with the old c";
    const EventPtr goneInE = b.At(fe + "/gone")->LocalEvent;
    ASSERT_TRUE(goneInE);
    EXPECT_EQ(goneInE->Path, fc + "/gone") << "the delete follows the folder it was made in";
    const EventPtr toE = b.At(fe)->LocalEvent;
    ASSERT_TRUE(toE);
    auto fromD = b.At(fd + "/y");
    if (c.cloudEditInD) {
      EXPECT_EQ(toE->Action, EventAction::Create) << "the copy meets the cloud's edit";
      EXPECT_FALSE(toE->ReplacesDeleted);
    } else {
      EXPECT_EQ(toE->Action, EventAction::Rename);
      EXPECT_EQ(toE->MoveFromPath, fd);
      EXPECT_FALSE(fromD && fromD->RemoteEvent) << "d's old file does not come down into the new d";
      EXPECT_FALSE(b.At(fe + "/y")) << "d's file moves with it";
    }
  }
}

TEST(ConflictResolverTest, EventPathIsCorrectedToItsPlaceFirst) {
  TreeBuilder b;
  const std::string p = kRoot + "/a/f";
  b.Put(p, L(EventAction::Modify, F, "/elsewhere/f", 5, "H"), R(EventAction::Delete, F, "/old/f"));
  auto local = b.At(p)->LocalEvent;  // the event objects are shared with the tree
  NewFullSyncConflictResolver({})->ResolveConflict(b.ctx_, b.tree());
  EXPECT_EQ(local->Path, p);
  EXPECT_FALSE(b.At(p)->RemoteEvent);
}

TEST(ConflictResolverTest, ConflictNameOfRemoteEntryHasParentAndExtension) {
  fs::RecordHostname("studio");
  auto remote = R(EventAction::Create, D, kRoot + "/a/r.tar.gz");
  auto e = generateRemoteEntry(remote, L(EventAction::Create, F, kRoot + "/a/r.tar.gz"));
  EXPECT_EQ(e->RemoteEvent->Path, runtime::JoinPath(kRoot + "/a", e->Name));
  EXPECT_EQ(remote->Action, EventAction::Create) << "the original event is left alone";
}

}  // namespace
}  // namespace sylvane::confilictresolver
