// Many small downloads through the engine's download operation handler and
// the task manager the composition root gives it (create operations in,
// files on disk and snapshots written out), against the drive-service
// simulator with nginx as storage, next to five curl GETs at a time of the
// same objects. Wall time and files per second of each.
//
//   engine_download_bench [files]     (default 1000, 4 KiB each)

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/composition/engine_task_manager.h"
#include "sylvane/composition/recycle_bin_factory.h"
#include "sylvane/domain/syncengine/components/event_queue_set.h"
#include "sylvane/domain/syncoperationhandler/download_operation_handler.h"
#include "sylvane/domain/treecache/fake_repo_test_util.h"
#include "sylvane/domain/vesk/facade_vesk.h"
#include "tests/transfer/drive_storage_fixture.h"

namespace {

namespace sv = sylvane;
namespace soh = sylvane::syncoperationhandler;
using sv::entity::EntryState;
using sv::entity::EntryType;
using sv::entity::LocalSnapshotEntry;
using sv::entity::RemoteSnapshotEntry;
using SteadyClock = std::chrono::steady_clock;

// Compares two ways of fetching the same small files, and both read the same nginx objects. The
// paged drive listing feeds the whole engine side: it gives the ids, revisions, sizes and hashes
// for the remote snapshot entries and for the operations pushed later. Results come back through
// the transfer callback, which raises an atomic counter that the test thread polls until it
// reaches g_files. The order matters: snapshots are filled first, then the callback is set, the
// task manager and handler are started, and only then are operations pushed. At the end the
// handler stops before the task manager is destroyed.
int g_files = 1000;
constexpr std::size_t kFileSize = 4 * 1024;

class EngineDownloadBench : public transferpeer::DriveStorageFixture {};

TEST_F(EngineDownloadBench, HandlerAndTaskManagerNextToCurl) {
  namespace fs = std::filesystem;
  using sylvane::sdk::kettu::Json;
  const std::string folder = *State({{"op", Json("add_folder")}, {"parent", Json("root")}, {"name", Json("bench")}})
                                  .Find("file_id")
                                  ->AsString();
  std::string ids;
  for (int i = 0; i < g_files; ++i) {
    const std::string id = *State({{"op", Json("add_file")},
                                   {"parent", Json(folder)},
                                   {"name", Json("f" + std::to_string(i))},
                                   {"content", Json(transferpeer::RandomText(kFileSize, i))}})
                                .Find("file_id")
                                ->AsString();
    // The object's key on nginx is the drive's file id, and the text is made from the same size
    // and seed as the add_file call above, so the bytes served agree with what the simulator was
    // told.
    nginx_->put(id, transferpeer::RandomText(kFileSize, i));
    ids += id + "\n";
  }
  std::vector<sv::vesk::FileInfo> files;
  sv::vesk::FacadeVesk drive(vesk_);
  std::string marker;
  // The listing returns at most 100 entries a page and an empty marker ends it, so the default
  // 1000 files take at least ten rounds. The count check after the loop stops the test if the
  // pages don't add up to g_files.
  do {
    auto page = drive.ListFileMeta(sv::runtime::Context::Background(), "1", "", folder, marker, 100);
    ASSERT_TRUE(page.has_value());
    files.insert(files.end(), page->Items.begin(), page->Items.end());
    marker = page->NextMarker;
  } while (!marker.empty());
  ASSERT_EQ(files.size(), static_cast<std::size_t>(g_files));

  // The tool: five GETs at a time straight from nginx.
  const fs::path curlDir = fs::path(local_.path()) / "curl";
  fs::create_directories(curlDir);
  transferpeer::WriteFile(local_.File("ids"), ids);
  // Each id is put in twice, as the output name and as the end of the URL, so files land in
  // curlDir under their ids. One curl process is started per file, and that start-up cost is part
  // of the tool's time.
  const std::string cmd =
      "cd " + curlDir.string() + " && xargs -P5 -I{} curl -s -o {} " + nginx_->url("/") + "{} < " + local_.File("ids");
  const auto c0 = SteadyClock::now();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const double curlWall = std::chrono::duration<double>(SteadyClock::now() - c0).count();

  // The engine's way: the download handler over snapshots that know the
  // cloud files, the task manager with five download workers.
  const std::string root = local_.File("root");
  fs::create_directories(root);
  auto lroot = std::make_shared<LocalSnapshotEntry>();
  // The local root is identified by its inode, so the folder has to exist before this call.
  lroot->ID = *sv::fs::GetInodeString(root);
  lroot->Name = root;
  lroot->Type = EntryType::Dir;
  lroot->State = EntryState::Synced;
  auto rroot = std::make_shared<RemoteSnapshotEntry>();
  rroot->ID = folder;
  rroot->DriveID = "1";
  // The remote root carries the local path as its name, the same string that AddFileParentPath
  // gets below as the parent path of each file.
  rroot->Name = root;
  rroot->Type = EntryType::Dir;
  rroot->State = EntryState::Synced;
  const auto ctx = sv::runtime::Context::Background();
  soh::HandlerParts parts;
  parts.ctx = ctx;
  parts.rootPath = root;
  parts.vesk = soh::NewFacadeOperationVesk(vesk_);
  parts.localSnapshot = sv::snapshot::NewSnapshot<LocalSnapshotEntry>(
      lroot, std::make_shared<sv::treecache::testutil::FakeRepo<LocalSnapshotEntry>>(), sv::log::Logger(),
      [](const auto& e) { return e->Clone(); }, [](const auto&) { return true; });
  parts.rmtSnapshot = sv::snapshot::NewSnapshot<RemoteSnapshotEntry>(
      rroot, std::make_shared<sv::treecache::testutil::FakeRepo<RemoteSnapshotEntry>>(), sv::log::Logger(),
      [](const auto& e) { return std::make_shared<RemoteSnapshotEntry>(*e); }, [](const auto&) { return true; });
  for (const auto& f : files) {
    auto e = std::make_shared<RemoteSnapshotEntry>();
    e->ID = f.FileID;
    e->ParentID = folder;
    e->Name = f.Name;
    e->DisplayName = f.Name;
    e->DriveID = "1";
    e->RevisionID = f.RevisionID;
    e->Size = f.Size;
    e->Crc64 = f.Crc64Hash;
    // Entries start as Downloading, while the callback counts only Synced ones, so an entry's
    // starting state can't be taken for a finished download.
    e->State = EntryState::Downloading;
    ASSERT_FALSE(parts.rmtSnapshot->AddFileParentPath(ctx, root, e));
  }
  auto queues = sv::components::NewMemoryEventQueueSet(ctx, sv::log::Logger());
  parts.doneQueue = queues->DownloadDoneEvtQueue;
  parts.retryQueue = queues->remoteRetryQueue;
  sv::datatransfer::taskmanager::TaskManagerOption o;
  o.DomainID = "dom";
  o.UserID = "user-1";
  o.DbDir = local_.File("db");
  o.Vesk = vesk_;
  o.Conn = conn_;
  o.HistoryEnable = false;
  o.DisableAlreadyDownloadCheck = true;
  auto tm = sv::composition::EngineTaskManager::New(std::move(o));
  ASSERT_TRUE(tm.has_value());
  parts.taskManager = *tm;
  // Declared before the handler, so it is destroyed after it and the callback's reference stays
  // valid for the handler's whole life.
  std::atomic<int> synced{0};
  soh::DownloadOperationHandler h(parts, sv::composition::NewRecycleBin());
  // Counts calls, not distinct names: each call with a non-null entry in state Synced adds one. A
  // null entry or another state leaves the counter alone, and the wait below goes on.
  h.Base().SetTransferCallback([&](const std::string&, const std::shared_ptr<sv::entity::SnapshotEntry>& e, bool) {
    if (e && e->GetState() == EntryState::Synced) synced.fetch_add(1);
  });
  (*tm)->StartProcessTask();
  ASSERT_FALSE(h.Start());

  // Starting the workers is left out of the time, but building and pushing the operations is in
  // it.
  const auto m0 = SteadyClock::now();
  for (const auto& f : files) {
    auto op = std::make_shared<sv::syncoperation::SyncOperation>();
    op->ID = "op-" + f.Name;
    op->Action = sv::syncoperation::OperationAction::Create;
    op->Direction = sv::syncoperation::SyncDirection::Download;
    op->Type = 0;
    op->Name = f.Name;
    op->LocalPath = root + "/" + f.Name;
    op->DriveID = "1";
    op->FileID = f.FileID;
    op->RevisionID = f.RevisionID;
    op->Size = f.Size;
    h.Push(std::move(op));
  }
  // The end operation goes in after the last create. Its notice alone isn't taken as the end of
  // the transfers: the loop below still waits for the callback's count.
  h.Push(sv::syncoperation::NewEndSyncOperation());
  h.WaitEndOperationNotify();
  // The 5 ms sleep can add about that much to the measured time. The ten minutes run from m0, so
  // they include the pushing.
  while (synced.load() < g_files) {
    ASSERT_LT(SteadyClock::now() - m0, std::chrono::minutes(10)) << "downloads did not finish: " << synced.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling a benchmark, not a test
  }
  const double handlerWall = std::chrono::duration<double>(SteadyClock::now() - m0).count();
  h.Stop();
  (*tm)->Destroy();
  // Only the first and last file are compared with their expected text. For a run of one file,
  // both indexes are 0.
  for (int i : {0, g_files - 1}) {
    EXPECT_EQ(transferpeer::ReadFile(root + "/f" + std::to_string(i)), transferpeer::RandomText(kFileSize, i));
  }

  std::fprintf(stderr, "%d files of %zu KiB\n", g_files, kFileSize / 1024);
  std::fprintf(stderr, "%-44s %7.2f s %8.1f files/s\n", "xargs -P5 curl -o", curlWall, g_files / curlWall);
  // The last figure is curl's time divided by the handler's, so above 1 the handler was faster: 4
  // s against 2 s prints 2.00x.
  std::fprintf(stderr, "%-44s %7.2f s %8.1f files/s   %.2fx of the tool\n",
               "download handler + task manager (5 workers)", handlerWall, g_files / handlerWall,
               curlWall / handlerWall);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  sylvane::log::SetDefaultLogger(sylvane::log::GetLogger("bench", {sylvane::log::LogLevel("warn")}));
  // InitGoogleTest has already taken its own flags out of argv, so the first argument left is the
  // file count. It must be set before the tests run, since the test body reads g_files.
  if (argc > 1) g_files = std::atoi(argv[1]);
  return RUN_ALL_TESTS();
}
