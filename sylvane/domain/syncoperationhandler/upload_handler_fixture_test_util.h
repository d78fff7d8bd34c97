/*
 * Sets up what an upload or download handler needs to run in a test: a real folder, in-memory
 * stores with a local and a cloud snapshot over them, and recording doubles for the rest. A test
 * fills the snapshots with AddLocal and AddRemote, builds a handler from Parts, runs an operation
 * made by Op or a task callback, and then reads the snapshots, the doubles or the log. The stores
 * outlive any one snapshot, so StoredLocal and StoredRemote can show what a restart would find
 * after StoreBoth.
 */
#pragma once

// A mapping folder on disk with its two snapshots (root entries only), a
// recording drive, task manager, queues and history, for the upload side.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/testing/temp_dir.h"
#include "sylvane/domain/syncoperationhandler/handler_fakes_test_util.h"
#include "sylvane/domain/syncoperationhandler/upload_operation_handler.h"
#include "sylvane/domain/treecache/fake_repo_test_util.h"

namespace sylvane::syncoperationhandler::handlertest {

class UploadFixture : public testutil::TempDirTest {
 public:
  UploadFixture() : TempDirTest("uphandler", true) {}

  void SetUp() override {
    TempDirTest::SetUp();
    root_ = (dir_ / "root").string();
    std::filesystem::create_directories(root_);
    auto lroot = std::make_shared<entity::LocalSnapshotEntry>();
    // The root carries the folder's real inode, while entries from AddLocal get a made-up "ino-"
    // ID. Code that compares an ID with the disk matches only the root.
    lroot->ID = *fs::GetInodeString(root_);
    // The root's name is its full path; entries below it have only their base name.
    lroot->Name = root_;
    lroot->Type = entity::EntryType::Dir;
    lroot->State = entity::EntryState::Synced;
    // Kept as a template and set before OpenLocal, which clones it. Changes to one snapshot's root
    // thus do not leak into the next one opened.
    localRoot_ = lroot;
    local_ = OpenLocal();
    auto rroot = std::make_shared<entity::RemoteSnapshotEntry>();
    rroot->ID = "cloud-root";
    rroot->DriveID = "drive";
    rroot->Name = root_;
    rroot->Type = entity::EntryType::Dir;
    rroot->State = entity::EntryState::Synced;
    remoteRoot_ = rroot;
    remote_ = OpenRemote();
  }

  // A snapshot over the fixture's store, as the engine builds one after a
  // start: nothing in memory but the root. With `syncedOnly_` the stores
  // keep synced entries only, as the engine's do.
  std::shared_ptr<LocalSnapshot> OpenLocal() {
    // The filter copies `syncedOnly_` at this moment, so changing the flag later has no effect on
    // a snapshot that is already open.
    return snapshot::NewSnapshot<entity::LocalSnapshotEntry>(
        localRoot_->Clone(), localRepo_, log::Logger(), [](const auto& e) { return e->Clone(); },
        [only = syncedOnly_](const auto& e) { return !only || e->State == entity::EntryState::Synced; });
  }
  std::shared_ptr<RemoteSnapshot> OpenRemote() {
    return snapshot::NewSnapshot<entity::RemoteSnapshotEntry>(
        std::make_shared<entity::RemoteSnapshotEntry>(*remoteRoot_), remoteRepo_, log::Logger(),
        [](const auto& e) { return std::make_shared<entity::RemoteSnapshotEntry>(*e); },
        [only = syncedOnly_](const auto& e) { return !only || e->State == entity::EntryState::Synced; });
  }
  // What a restart finds at `rel` in each store (null when nothing).
  std::shared_ptr<entity::LocalSnapshotEntry> StoredLocal(const std::string& rel) {
    // Opens a fresh snapshot on each call, so entries that exist only in memory in `local_` are
    // not found.
    auto got = OpenLocal()->GetFileByPath(ctx_, P(rel));
    return got ? *got : nullptr;
  }
  std::shared_ptr<entity::RemoteSnapshotEntry> StoredRemote(const std::string& rel) {
    auto got = OpenRemote()->GetFileByPath(ctx_, P(rel));
    return got ? *got : nullptr;
  }
  // The turn's store of both snapshots.
  void StoreBoth() {
    // The cloud snapshot goes first: if its store fails, the assertion leaves this helper before a
    // local entry is stored as synced without its cloud record. It leaves only the helper, not the
    // calling test.
    ASSERT_FALSE(remote_->Store(ctx_));
    ASSERT_FALSE(local_->Store(ctx_));
  }

  // Copies the pointers as they are now, so a test that swaps a snapshot has to do so before this
  // call. Handlers built from several calls share the same doubles. The gates are not set here; a
  // test that needs one adds it to the result.
  HandlerParts Parts() {
    HandlerParts p;
    // Handlers run on the fake clock, while `ctx_`, which the helpers and tests use, does not.
    p.ctx = runtime::Context::Background(clock_);
    p.rmtSnapshot = remote_;
    p.localSnapshot = local_;
    p.taskManager = tasks_;
    p.vesk = vesk_;
    p.doneQueue = done_;
    p.retryQueue = retry_;
    p.logger = log::GetDefaultLogger();
    p.rootPath = root_;
    p.deletedCloudIDs = deleted_;
    p.landing = landing_;
    return p;
  }

  std::string P(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }
  // Does not create parent folders. A stream that cannot open its file writes nothing and reports
  // nothing, so make the folder first.
  void WriteFile(const std::string& rel, const std::string& text) { std::ofstream(P(rel), std::ios::binary) << text; }

  // Adds only the snapshot entry and leaves the disk alone; a test that needs the file as well
  // calls WriteFile.
  void AddLocal(const std::string& rel, std::int64_t size = 0, entity::EntryState state = entity::EntryState::Synced,
                idgenerator::SequenceID seq = {1, 1}, bool dir = false) {
    auto e = std::make_shared<entity::LocalSnapshotEntry>();
    e->ID = "ino-" + rel;
    e->Name = runtime::BaseName(rel);
    e->Size = size;
    e->Type = dir ? entity::EntryType::Dir : entity::EntryType::File;
    e->State = state;
    e->SeqID = seq;
    ASSERT_FALSE(local_->AddFileParentPath(ctx_, runtime::DirPath(P(rel)), e)) << rel;
  }
  // Records `cloudID` as the cloud item the local entry was synced with.
  void Link(const std::string& rel, const std::string& cloudID) {
    auto got = local_->GetFileByPath(ctx_, P(rel));
    ASSERT_TRUE(got) << rel;
    // Changes a copy and writes it back through the snapshot, so the entry handed out by the
    // lookup is not altered in place.
    auto e = (*got)->Clone();
    e->RemoteFileID = cloudID;
    ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P(rel), e)) << rel;
  }
  void AddRemote(const std::string& rel, const std::string& id, bool dir = false,
                 entity::EntryState state = entity::EntryState::Synced, std::string taskID = "",
                 idgenerator::SequenceID seq = {1, 2}) {
    auto e = std::make_shared<entity::RemoteSnapshotEntry>();
    e->ID = id;
    e->Name = runtime::BaseName(rel);
    e->DriveID = "drive";
    // Derived from the ID, so a report or operation for "file-x" has to carry "rev-file-x" to
    // match.
    e->RevisionID = "rev-" + id;
    e->Type = dir ? entity::EntryType::Dir : entity::EntryType::File;
    e->State = state;
    e->TaskID = std::move(taskID);
    e->SeqID = seq;
    ASSERT_FALSE(remote_->AddFileParentPath(ctx_, runtime::DirPath(P(rel)), e)) << rel;
  }
  // A failed lookup and an absent entry both give null, so check the result before using it where
  // absence is possible.
  std::shared_ptr<entity::LocalSnapshotEntry> Local(const std::string& rel) {
    auto got = local_->GetFileByPath(ctx_, P(rel));
    return got ? *got : nullptr;
  }
  std::shared_ptr<entity::RemoteSnapshotEntry> Remote(const std::string& rel) {
    auto got = remote_->GetFileByPath(ctx_, P(rel));
    return got ? *got : nullptr;
  }

  SyncOperationPtr Op(syncoperation::OperationAction action, const std::string& rel, bool dir = false,
                      const std::string& from = "") {
    auto op = std::make_shared<syncoperation::SyncOperation>();
    // The IDs are fixed, so a test that runs two operations has to give the second one its own.
    op->ID = "op-1";
    op->EventID = "ln-1-1";
    op->Action = action;
    op->Direction = syncoperation::SyncDirection::Upload;
    op->LocalPath = P(rel);
    op->Name = runtime::BaseName(rel);
    // The check matters because P turns an empty path into the root: without it, every operation
    // would seem to be a move from the root folder.
    if (!from.empty()) op->MoveFromPath = P(from);
    op->Type = dir ? 1 : 0;
    op->SeqID = {3, 3};
    op->LocalModify = runtime::Time::FromUnix(1'700'000'000);
    return op;
  }

  int LogCount(const std::string& message) {
    int n = 0;
    // Counts exact matches of the whole message; each comparison adds 0 or 1.
    for (const auto& m : logs_.sink().Messages()) n += m == message;
    return n;
  }
  bool Logged(const std::string& message) { return LogCount(message) > 0; }

  // Declared before the doubles and snapshots, so it is destroyed after them.
  testutil::ScopedLogCapture logs_;
  runtime::Context ctx_ = runtime::Context::Background();
  std::shared_ptr<snapshot::DeletedCloudIDs> deleted_ = std::make_shared<snapshot::DeletedCloudIDs>();
  std::shared_ptr<LandingDownloads> landing_ = std::make_shared<LandingDownloads>();
  std::string root_;
  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  bool syncedOnly_ = false;  // set before SetUp
  std::shared_ptr<entity::LocalSnapshotEntry> localRoot_;
  std::shared_ptr<entity::RemoteSnapshotEntry> remoteRoot_;
  std::shared_ptr<treecache::testutil::FakeRepo<entity::LocalSnapshotEntry>> localRepo_ =
      std::make_shared<treecache::testutil::FakeRepo<entity::LocalSnapshotEntry>>();
  std::shared_ptr<treecache::testutil::FakeRepo<entity::RemoteSnapshotEntry>> remoteRepo_ =
      std::make_shared<treecache::testutil::FakeRepo<entity::RemoteSnapshotEntry>>();
  std::shared_ptr<LocalSnapshot> local_;
  std::shared_ptr<RemoteSnapshot> remote_;
  std::shared_ptr<FakeTaskManager> tasks_ = std::make_shared<FakeTaskManager>();
  std::shared_ptr<FakeVesk> vesk_ = std::make_shared<FakeVesk>();
  std::shared_ptr<RecordingQueue> done_ = std::make_shared<RecordingQueue>();
  std::shared_ptr<RecordingQueue> retry_ = std::make_shared<RecordingQueue>();
  std::shared_ptr<FakeHistoryRepo> history_ = std::make_shared<FakeHistoryRepo>();
  std::shared_ptr<FakeUserSettings> settings_ = std::make_shared<FakeUserSettings>();
};

}  // namespace sylvane::syncoperationhandler::handlertest
