// The download fixture's set-up and helpers, compiled once: the snapshots'
// templates over the fake repository are instantiated here only.

#include "sylvane/domain/syncoperationhandler/download_handler_fixture_test_util.h"

#include <algorithm>
#include <filesystem>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/idgenerator/id_generator.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/domain/snapshot/snapshot.h"
#include "sylvane/domain/treecache/fake_repo_test_util.h"
#include "sylvane/domain/watcher/local/stat_id_generator.h"

namespace sylvane::syncoperationhandler::handlertest {

using entity::EntryState;
using entity::EntryType;
using entity::LocalSnapshotEntry;
using entity::RemoteSnapshotEntry;
using syncoperation::OperationAction;
using syncoperation::SyncDirection;
using syncoperation::SyncOperation;

// Runs a download handler against a real folder on disk and two snapshots backed by fake
// repositories. A test writes its files first, records them with AddLocal and AddRemote, then
// builds an operation with Op for the handler. Parts gives the handler the same snapshots, queues
// and fakes the fixture holds, so Local, Remote, Logged and HistoryErrors show what it did. The
// fakes exist from construction, but the paths, snapshots and handler only from SetUp, so the
// helpers that take a path need it to have run.
DownloadHandlerTest::DownloadHandlerTest()
    : TempDirTest("dlhandler", true),
      clock_(std::make_shared<runtime::FakeClock>()),
      tasks_(std::make_shared<FakeTaskManager>()),
      vesk_(std::make_shared<FakeVesk>()),
      done_(std::make_shared<RecordingQueue>()),
      retry_(std::make_shared<RecordingQueue>()),
      history_(std::make_shared<FakeHistoryRepo>()),
      deleted_(std::make_shared<snapshot::DeletedCloudIDs>()) {}

// handler_ is declared last and so destroyed first: its Stop unregisters the callback while the
// fixture still holds the task manager.
DownloadHandlerTest::~DownloadHandlerTest() = default;

void DownloadHandlerTest::SetUp() {
  TempDirTest::SetUp();
  root_ = (dir_ / "root").string();
  outside_ = (dir_ / "outside").string();
  // Both folders must exist before the handler works: the root's inode is read just below, and the
  // path guard refuses every path when the root does not resolve.
  std::filesystem::create_directories(root_);
  std::filesystem::create_directories(outside_);
  // The bin sits beside the root, not in it, so a recycled item really leaves the mapping.
  bin_ = std::make_shared<FolderRecycleBin>((dir_ / "trash").string());
  auto lroot = std::make_shared<LocalSnapshotEntry>();
  lroot->ID = *fs::GetInodeString(root_);
  lroot->Name = root_;
  lroot->Type = EntryType::Dir;
  lroot->State = EntryState::Synced;
  local_ = snapshot::NewSnapshot<LocalSnapshotEntry>(
      lroot, std::make_shared<treecache::testutil::FakeRepo<LocalSnapshotEntry>>(), log::Logger(),
      [](const auto& e) { return e->Clone(); }, [](const auto&) { return true; });
  auto rroot = std::make_shared<RemoteSnapshotEntry>();
  rroot->ID = "cloud-root";
  rroot->Name = root_;
  rroot->Type = EntryType::Dir;
  rroot->State = EntryState::Synced;
  remote_ = snapshot::NewSnapshot<RemoteSnapshotEntry>(
      rroot, std::make_shared<treecache::testutil::FakeRepo<RemoteSnapshotEntry>>(), log::Logger(),
      [](const auto& e) { return std::make_shared<RemoteSnapshotEntry>(*e); }, [](const auto&) { return true; });
  // Comes last: Parts copies the pointers as they are now, so a snapshot replaced later would not
  // reach this handler.
  handler_ = std::make_unique<DownloadOperationHandler>(Parts(), bin_);
  handler_->Base().SetHistoryRepo(history_);
}

HandlerParts DownloadHandlerTest::Parts() {
  HandlerParts p;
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
  return p;
}

void DownloadHandlerTest::AddLocal(const std::string& rel, EntryState state, std::string taskID) {
  // The item must be on disk already. A link is recorded as itself, not as its target.
  auto info = fs::Lstat(P(rel));
  ASSERT_TRUE(info) << rel;
  auto e = std::make_shared<LocalSnapshotEntry>();
  // The handler compares this number with the file's inode to tell whether the record still
  // describes that file.
  e->ID = std::to_string(info->Inode);
  e->Name = runtime::BaseName(rel);
  // Equal to the disk's time, this reads as unedited; a test makes a local edit by changing the
  // file's time after this call.
  e->LocalModify = info->ModTime.UnixNano();
  e->Size = info->IsDir ? 0 : info->Size;
  e->Type = info->IsDir ? EntryType::Dir : EntryType::File;
  e->State = state;
  e->TaskID = std::move(taskID);
  // Op derives the same id: "a/b.txt" gives "f-b.txt" in both, so record and operation are linked
  // by default.
  e->RemoteFileID = "f-" + e->Name;
  e->SeqID = {1, 1};
  ASSERT_FALSE(local_->AddFileParentPath(ctx_, runtime::DirPath(P(rel)), e)) << rel;
}

void DownloadHandlerTest::LinkLocal(const std::string& rel, const std::string& cloudID) {
  auto e = Local(rel);
  ASSERT_NE(e, nullptr) << rel;
  e->RemoteFileID = cloudID;
  ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P(rel), e)) << rel;
}

std::shared_ptr<RecordingQueue> DownloadHandlerTest::NotifyLocalChanges() {
  auto notify = std::make_shared<RecordingQueue>();
  // Until this is called the handler has no queue, and only logs a warning where it would report a
  // kept item or a carried edit.
  handler_->SetLocalNotifyQueue(
      notify, std::make_shared<watcher::StatIDGeneratorImpl>(std::make_shared<idgenerator::IDGeneratorImpl>("k", 7)));
  return notify;
}

void DownloadHandlerTest::SentUpAt(const std::string& rel, std::int64_t cloudNanos) {
  auto e = Local(rel);
  ASSERT_NE(e, nullptr) << rel;
  // A delete dated 100 keeps a file sent up at 150, but not one at 100: the handler asks for
  // strictly later. Op sets no RemoteModify, so the test must date the delete itself.
  e->RemoteModifyAt = cloudNanos;
  ASSERT_FALSE(local_->UpdateEntryByPath(ctx_, P(rel), e)) << rel;
}

void DownloadHandlerTest::AddRemote(const std::string& rel, const std::string& id, bool dir, EntryState state,
                                    const std::string& parentID) {
  auto e = std::make_shared<RemoteSnapshotEntry>();
  e->ID = id;
  e->ParentID = parentID;
  e->Name = runtime::BaseName(rel);
  e->DriveID = "drive";
  // With the id "f-" plus the name, this equals the revision Op gives.
  e->RevisionID = "rev-" + id;
  e->Crc64 = "123";
  e->Type = dir ? EntryType::Dir : EntryType::File;
  e->State = state;
  e->SeqID = {1, 2};
  ASSERT_FALSE(remote_->AddFileParentPath(ctx_, runtime::DirPath(P(rel)), e)) << rel;
}

std::shared_ptr<LocalSnapshotEntry> DownloadHandlerTest::Local(const std::string& rel) {
  auto got = local_->GetFileByPath(ctx_, P(rel));
  // A failed lookup of any kind also ends as null here.
  return got ? *got : nullptr;
}

std::shared_ptr<RemoteSnapshotEntry> DownloadHandlerTest::Remote(const std::string& rel) {
  auto got = remote_->GetFileByPath(ctx_, P(rel));
  return got ? *got : nullptr;
}

SyncOperationPtr DownloadHandlerTest::Op(OperationAction action, const std::string& rel, bool dir,
                                         const std::string& from) {
  auto op = std::make_shared<SyncOperation>();
  op->ID = "op-1";
  op->EventID = "cn-1-1";
  op->Action = action;
  op->Direction = SyncDirection::Download;
  op->LocalPath = P(rel);
  op->Name = runtime::BaseName(rel);
  if (!from.empty()) op->MoveFromPath = P(from);
  op->Type = dir ? 1 : 0;
  op->FileID = "f-" + op->Name;
  // A cloud rename or move names the file its report left at the new place.
  if (auto cloud = Remote(rel); cloud != nullptr && !from.empty()) op->FileID = cloud->ID;
  op->DriveID = "drive";
  // Set after the id is final, so that the revision follows a replaced id.
  op->RevisionID = "rev-" + op->FileID;
  op->Size = 5;
  op->SeqID = {3, 4};
  return op;
}

bool DownloadHandlerTest::Logged(const std::string& message) const {
  const auto msgs = logs_.sink().Messages();
  // The whole message must match; a part of it is not found.
  return std::find(msgs.begin(), msgs.end(), message) != msgs.end();
}

std::vector<std::string> DownloadHandlerTest::HistoryErrors() const {
  std::vector<std::string> out;
  // Rows without an error add an empty string, so the size is the number of rows.
  for (const auto& r : history_->Rows()) out.push_back(r.Error);
  return out;
}

}  // namespace sylvane::syncoperationhandler::handlertest
