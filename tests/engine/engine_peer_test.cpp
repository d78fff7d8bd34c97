// The sync engine for real: a full-sync and a backup engine with the real
// watcher, task manager, operation handlers and change feed, against the
// drive-service simulator with nginx as object storage. Local and cloud
// changes reach the other side until both trees hold the same paths and
// SHA-1s; what the handlers write to disk never goes back to the cloud.

#include <filesystem>
#include <string>

#include "tests/engine/engine_fixture.h"

namespace sylvane::enginepeer {
namespace {

using transferpeer::Sha1Hex;

class FullSyncPeerTest : public EngineFixture {};

// A file renamed while its upload waits for the cloud's completion goes up
// once: the cloud file is renamed with it instead of a second upload under
// the new name beside the first.
TEST_F(FullSyncPeerTest, FileRenamedWhileItsUploadCompletesGoesUpOnce) {
  StartEngine("fullsync");
  ASSERT_TRUE(BothTrees({}));
  // The held completion only opens the window for the rename to come first;
  // either order must end the same.
  Script({{"path", Json("/v2/file/complete")}, {"times", Json(1)}, {"stall_ms", Json(3000)}});
  const std::string body(1024 * 1024, 'r');
  const std::size_t mark = Requests().size();
  // Whole at once: written in place, a loaded machine can let the engine
  // read it half written, and the rest goes up as the new content of the
  // same upload, a second create request of the same file.
  const auto staged = std::filesystem::path(root_).parent_path() / "up.bin";
  Write(staged.string(), body);
  std::filesystem::rename(staged, root_ + "/up.bin");
  ASSERT_TRUE(Eventually([&] { return !Requests("/v2/file/complete").empty(); }));
  std::filesystem::rename(root_ + "/up.bin", root_ + "/up2.bin");
  ASSERT_TRUE(BothTrees({{"up2.bin", Sha1Hex(body)}}));
  int creates = 0;
  for (const auto& r : ChangingRequests(mark)) creates += r.starts_with("/v2/file/create");
  EXPECT_EQ(creates, 1) << "the renamed file went up twice";
}

// A file another device moves in the cloud while this engine's edit of it
// goes up, its report read before the upload completes: the file here
// follows the move, and the old bytes do not come down at the new place
// beside the edit (one file, not two).
TEST_F(FullSyncPeerTest, FileMovedInTheCloudWhileItsEditGoesUpFollowsTheMove) {
  const std::string d = AddCloudFolder(syncRoot_, "d");
  const std::string f = AddCloudFile(syncRoot_, "f.txt", "old");
  StartEngine("fullsync");
  ASSERT_TRUE(BothTrees({{"d", "d"}, {"f.txt", Sha1Hex("old")}}));
  // The held completion opens the window for the move to land, and its
  // report to be read (the feed is asked every second or so), between the
  // upload's create and its completion.
  const std::size_t asked = Requests("/v2/file/complete").size();
  Script({{"path", Json("/v2/file/complete")}, {"times", Json(1)}, {"stall_ms", Json(15000)}});
  Write(root_ + "/f.txt", "edited here");
  ASSERT_TRUE(Eventually([&] { return Requests("/v2/file/complete").size() > asked; }));
  State({{"op", Json("move")}, {"file_id", Json(f)}, {"parent", Json(d)}});
  ASSERT_TRUE(BothTrees({{"d", "d"}, {"d/f.txt", Sha1Hex("edited here")}}));
}

// Another device moves or renames the file between this engine's upload
// create and completion of an edit, and the change's report is read only
// after the completion: the completion dates the cloud file with the edit's
// time while the drive does not date a move, and the change must not read
// as already seen.
class LateCloudPlaceTest : public EngineFixture {
 protected:
  // `change` (a state op without its file id) is made while the completion
  // is held; `at` is where the edited file must end on both sides.
  void EditGoesUpWhileTheCloudChangesItsPlace(Json::Object change, const std::string& at) {
    const std::string d = AddCloudFolder(syncRoot_, "d");
    const std::string f = AddCloudFile(syncRoot_, "f.txt", "old");
    StartEngine("fullsync");
    ASSERT_TRUE(BothTrees({{"d", "d"}, {"f.txt", Sha1Hex("old")}}));
    // The held completion opens the window for the change; the held feed
    // read answers only after the completion has, so the report comes late.
    const std::size_t asked = Requests("/v2/file/complete").size();
    Script({{"path", Json("/v2/file/complete")}, {"times", Json(1)}, {"stall_ms", Json(3000)}});
    Write(root_ + "/f.txt", "edited here");
    ASSERT_TRUE(Eventually([&] { return Requests("/v2/file/complete").size() > asked; }));
    const std::size_t held = Requests().size();
    const std::size_t downloads = Requests("/v2/file/get_download_url").size();
    Script({{"path", Json("/v2/file/list_delta")}, {"times", Json(1)}, {"stall_ms", Json(6000)}});
    change["file_id"] = Json(f);
    if (change.contains("parent")) change["parent"] = Json(d);
    State(std::move(change));
    ASSERT_TRUE(BothTrees({{"d", "d"}, {at, Sha1Hex("edited here")}}));
    // Once the held read has answered (the feed asks for its latest cursor
    // after it), one more local change makes a turn after the feed's late
    // reports of the change and of the edit: the file stays one file at its
    // new place, never brought down again.
    ASSERT_TRUE(Eventually([&] {
      const auto all = Requests();
      bool read = false;
      for (std::size_t i = held; i < all.size(); ++i) {
        if (all[i].path == "/v2/file/list_delta") read = true;
        if (read && all[i].path == "/v2/file/get_last_cursor") return true;
      }
      return false;
    }));
    const std::size_t mark = Requests().size();
    Write(root_ + "/last.txt", "last");
    ASSERT_TRUE(BothTrees({{"d", "d"}, {at, Sha1Hex("edited here")}, {"last.txt", Sha1Hex("last")}}));
    EXPECT_EQ(Requests("/v2/file/get_download_url").size(), downloads) << "the edit came down again";
    const std::string lastID = CloudID("last.txt");
    for (const auto& r : ChangingRequests(mark))
      EXPECT_TRUE(r.find("last.txt") != std::string::npos || r.find(lastID) != std::string::npos)
          << "only the last local file is sent: " << r;
  }
};

TEST_F(LateCloudPlaceTest, EditFollowsAMoveReadAfterItsCompletion) {
  EditGoesUpWhileTheCloudChangesItsPlace({{"op", Json("move")}, {"parent", Json("")}}, "d/f.txt");
}

TEST_F(LateCloudPlaceTest, EditFollowsARenameReadAfterItsCompletion) {
  EditGoesUpWhileTheCloudChangesItsPlace({{"op", Json("rename")}, {"name", Json("g.txt")}}, "g.txt");
}

// A cloud file whose download was made just before the user renamed its
// folder here comes down into the folder's new place: the download never
// makes the old folder again (it would go up as a new folder, the file in
// the cloud twice).
TEST_F(FullSyncPeerTest, DownloadIntoAFolderRenamedHereLandsInItsNewPlace) {
  const std::string d = AddCloudFolder(syncRoot_, "d");
  AddCloudFile(d, "old.txt", "old");
  StartEngine("fullsync");
  ASSERT_TRUE(BothTrees({{"d", "d"}, {"d/old.txt", Sha1Hex("old")}}));
  // The held answer only opens the window for the rename to come first;
  // either order must end the same.
  const std::size_t asked = Requests("/v2/file/get_download_url").size();
  Script({{"path", Json("/v2/file/get_download_url")}, {"times", Json(1)}, {"stall_ms", Json(3000)}});
  AddCloudFile(d, "new.txt", "new");
  ASSERT_TRUE(Eventually([&] { return Requests("/v2/file/get_download_url").size() > asked; }));
  std::filesystem::rename(root_ + "/d", root_ + "/e");
  ASSERT_TRUE(BothTrees({{"e", "d"}, {"e/old.txt", Sha1Hex("old")}, {"e/new.txt", Sha1Hex("new")}}));
}

// A new file goes up into a folder the cloud renames meanwhile, the
// rename landing while the upload's create or its completion is held: the
// file goes up once, into the renamed folder, and both sides end alike.
TEST_F(FullSyncPeerTest, NewFileInAFolderTheCloudRenamesMeanwhileGoesUpIntoIt) {
  const std::string d = AddCloudFolder(syncRoot_, "dx0");
  StartEngine("fullsync");
  ASSERT_TRUE(BothTrees({{"dx0", "d"}}));
  Tree want;
  std::string folder = "dx0";
  int round = 0;
  for (const char* held : {"/v2/file/create", "/v2/file/complete"}) {
    SCOPED_TRACE(held);
    const std::string name = "fa" + std::to_string(round) + ".txt", to = "db" + std::to_string(round++);
    const std::size_t asked = Requests(held).size();
    Script({{"path", Json(held)}, {"times", Json(1)}, {"stall_ms", Json(3000)}});
    const auto staged = std::filesystem::path(root_).parent_path() / name;
    Write(staged.string(), "made here " + name);
    std::filesystem::rename(staged, root_ + "/" + folder + "/" + name);
    ASSERT_TRUE(Eventually([&] { return Requests(held).size() > asked; }));
    CloudOp("rename", d, "name", to);
    Tree moved = {{to, "d"}, {to + "/" + name, Sha1Hex("made here " + name)}};
    for (const auto& [path, hash] : want)
      if (path.starts_with(folder + "/")) moved[to + path.substr(folder.size())] = hash;
    want = moved;
    folder = to;
    ASSERT_TRUE(BothTrees(want));
  }
}

TEST_F(FullSyncPeerTest, LocalAndCloudChangesConverge) {
  // Before the start: a file and a folder on each side.
  Write(root_ + "/pre.txt", "local before start");
  std::filesystem::create_directories(root_ + "/predir");
  Write(root_ + "/predir/inner.txt", "inner");
  AddCloudFile(syncRoot_, "cloud0.txt", "cloud before start");
  const std::string cloudDir = AddCloudFolder(syncRoot_, "clouddir");
  AddCloudFile(cloudDir, "deep.txt", "deep cloud file");
  StartEngine("fullsync");
  ASSERT_TRUE(BothTrees({{"pre.txt", Sha1Hex("local before start")},
                         {"predir", "d"},
                         {"predir/inner.txt", Sha1Hex("inner")},
                         {"cloud0.txt", Sha1Hex("cloud before start")},
                         {"clouddir", "d"},
                         {"clouddir/deep.txt", Sha1Hex("deep cloud file")}}));

  // Local creates, an edit, a rename, a move and a delete.
  Write(root_ + "/a.txt", "new local file");
  std::filesystem::create_directories(root_ + "/d1");
  Write(root_ + "/d1/b.txt", std::string(300 * 1024, 'b'));
  Write(root_ + "/pre.txt", "local edit of pre");
  ASSERT_TRUE(BothTrees({{"pre.txt", Sha1Hex("local edit of pre")},
                         {"a.txt", Sha1Hex("new local file")},
                         {"d1", "d"},
                         {"d1/b.txt", Sha1Hex(std::string(300 * 1024, 'b'))},
                         {"predir", "d"},
                         {"predir/inner.txt", Sha1Hex("inner")},
                         {"cloud0.txt", Sha1Hex("cloud before start")},
                         {"clouddir", "d"},
                         {"clouddir/deep.txt", Sha1Hex("deep cloud file")}}));
  const std::string innerID = CloudID("predir/inner.txt");
  std::filesystem::rename(root_ + "/a.txt", root_ + "/a2.txt");
  std::filesystem::rename(root_ + "/predir/inner.txt", root_ + "/d1/inner.txt");
  std::filesystem::remove(root_ + "/cloud0.txt");
  const Tree afterLocal = {{"pre.txt", Sha1Hex("local edit of pre")},
                           {"a2.txt", Sha1Hex("new local file")},
                           {"d1", "d"},
                           {"d1/b.txt", Sha1Hex(std::string(300 * 1024, 'b'))},
                           {"d1/inner.txt", Sha1Hex("inner")},
                           {"predir", "d"},
                           {"clouddir", "d"},
                           {"clouddir/deep.txt", Sha1Hex("deep cloud file")}};
  ASSERT_TRUE(BothTrees(afterLocal));
  EXPECT_EQ(CloudID("d1/inner.txt"), innerID) << "a local move is a cloud move, not a new upload";

  // Cloud creates, a rename, a move and a trash; none of what the engine
  // then writes to disk goes back to the cloud.
  const std::size_t mark = Requests().size();
  AddCloudFile(syncRoot_, "c1.txt", "cloud one");
  const std::string cd = AddCloudFolder(syncRoot_, "cd");
  AddCloudFile(cd, "c2.txt", "cloud two");
  CloudOp("rename", CloudID("a2.txt"), "name", "a3.txt");
  CloudOp("move", CloudID("d1/b.txt"), "parent", cd);
  CloudOp("trash", CloudID("pre.txt"));
  ASSERT_TRUE(BothTrees({{"a3.txt", Sha1Hex("new local file")},
                         {"c1.txt", Sha1Hex("cloud one")},
                         {"cd", "d"},
                         {"cd/c2.txt", Sha1Hex("cloud two")},
                         {"cd/b.txt", Sha1Hex(std::string(300 * 1024, 'b'))},
                         {"d1", "d"},
                         {"d1/inner.txt", Sha1Hex("inner")},
                         {"predir", "d"},
                         {"clouddir", "d"},
                         {"clouddir/deep.txt", Sha1Hex("deep cloud file")}}));
  EXPECT_TRUE(std::filesystem::exists(Local("xdg/Trash/files/pre.txt"))) << "a cloud delete goes to the Trash";
  EXPECT_EQ(transferpeer::ReadFile(Local("xdg/Trash/files/pre.txt")), "local edit of pre");
  // A further local change makes one more turn after the downloads landed.
  Write(root_ + "/last.txt", "last");
  ASSERT_TRUE(Eventually([&] { return !CloudID("last.txt").empty(); }));
  const auto echoes = ChangingRequests(mark);
  ASSERT_FALSE(echoes.empty());
  const std::string lastID = CloudID("last.txt");
  for (const auto& r : echoes)
    EXPECT_TRUE(r.find("last.txt") != std::string::npos || r.find(lastID) != std::string::npos)
        << "only the last local file is sent: " << r;
}

class BackupPeerTest : public EngineFixture {};

TEST_F(BackupPeerTest, LocalChangesReachTheCloudOnly) {
  Write(root_ + "/pre.txt", "local before start");
  std::filesystem::create_directories(root_ + "/dir");
  Write(root_ + "/dir/x.txt", "x");
  syncengine::SyncEngineConfig cfg;
  cfg.EnableDelete = true;
  StartEngine("backup", &cfg);
  ASSERT_TRUE(BothTrees({{"pre.txt", Sha1Hex("local before start")}, {"dir", "d"}, {"dir/x.txt", Sha1Hex("x")}}));

  // Local creates, an edit, a rename, a move and a delete.
  Write(root_ + "/n.txt", "new");
  Write(root_ + "/pre.txt", "edited");
  std::filesystem::create_directories(root_ + "/dir2");
  std::filesystem::rename(root_ + "/dir/x.txt", root_ + "/dir2/x.txt");
  ASSERT_TRUE(BothTrees({{"pre.txt", Sha1Hex("edited")},
                         {"n.txt", Sha1Hex("new")},
                         {"dir", "d"},
                         {"dir2", "d"},
                         {"dir2/x.txt", Sha1Hex("x")}}));
  std::filesystem::rename(root_ + "/n.txt", root_ + "/n2.txt");
  std::filesystem::remove_all(root_ + "/dir");
  const Tree local = {
      {"pre.txt", Sha1Hex("edited")}, {"n2.txt", Sha1Hex("new")}, {"dir2", "d"}, {"dir2/x.txt", Sha1Hex("x")}};
  ASSERT_TRUE(BothTrees(local));

  // A cloud-only file never reaches the disk; a cloud delete of a backed-up
  // file makes it upload again.
  AddCloudFile(syncRoot_, "cloudonly.txt", "cloud only");
  CloudOp("trash", CloudID("n2.txt"));
  Tree cloud = local;
  cloud["cloudonly.txt"] = Sha1Hex("cloud only");
  const bool ok = Eventually([&] { return CloudTree() == cloud; });
  EXPECT_TRUE(ok) << "cloud:\n" << TreeText(CloudTree());
  Write(root_ + "/last.txt", "last");
  cloud["last.txt"] = Sha1Hex("last");
  EXPECT_TRUE(Eventually([&] { return CloudTree() == cloud; })) << TreeText(CloudTree());
  Tree wantLocal = local;
  wantLocal["last.txt"] = Sha1Hex("last");
  EXPECT_EQ(LocalTree(), wantLocal);
}

}  // namespace
}  // namespace sylvane::enginepeer
