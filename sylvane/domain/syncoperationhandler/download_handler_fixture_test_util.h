#pragma once

// The download side's test fixture: a mapping folder on disk (with a folder
// outside it) and its two snapshots (root entries only), the recording fakes
// the handler reports to, and a DownloadOperationHandler over them. Its
// set-up and helpers are compiled once, in the matching .cpp, for every
// source of the download handler's tests. Test-thread only.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/testing/temp_dir.h"
#include "sylvane/domain/entity/snapshot_entry.h"
#include "sylvane/domain/snapshot/deleted_ids.h"
#include "sylvane/domain/syncoperation/sync_operation.h"
#include "sylvane/domain/syncoperationhandler/download_operation_handler.h"
#include "sylvane/domain/syncoperationhandler/handler_fakes_test_util.h"

namespace sylvane::syncoperationhandler::handlertest {

inline void WriteFile(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
inline std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DownloadHandlerTest : public testutil::TempDirTest {
 protected:
  // Out of line, as every member is: each test source then instantiates
  // none of the fakes' or snapshots' code.
  DownloadHandlerTest();
  ~DownloadHandlerTest() override;

  void SetUp() override;

  HandlerParts Parts();

  std::string P(const std::string& rel) const { return root_ + "/" + rel; }

  // A local entry for what is on disk at rel (its real time and inode).
  void AddLocal(const std::string& rel, entity::EntryState state = entity::EntryState::Synced, std::string taskID = "");
  // Links the local entry at rel to the cloud file `cloudID` (AddLocal
  // links it to the cloud file of its own name).
  void LinkLocal(const std::string& rel, const std::string& cloudID);
  void AddRemote(const std::string& rel, const std::string& id, bool dir = false,
                 entity::EntryState state = entity::EntryState::WaitToDownload, const std::string& parentID = "");
  std::shared_ptr<entity::LocalSnapshotEntry> Local(const std::string& rel);
  std::shared_ptr<entity::RemoteSnapshotEntry> Remote(const std::string& rel);

  SyncOperationPtr Op(syncoperation::OperationAction action, const std::string& rel, bool dir = false,
                      const std::string& from = "");
  // The queue the handler files the local changes it makes itself on (an
  // item kept from a cloud delete goes up again through it).
  std::shared_ptr<RecordingQueue> NotifyLocalChanges();
  // The local record at rel as this engine's upload the cloud dated at
  // `cloudNanos`.
  void SentUpAt(const std::string& rel, std::int64_t cloudNanos);

  bool Logged(const std::string& message) const;
  std::vector<std::string> HistoryErrors() const;

  mutable testutil::ScopedLogCapture logs_;
  runtime::Context ctx_;
  std::shared_ptr<runtime::FakeClock> clock_;
  std::string root_, outside_;
  std::shared_ptr<LocalSnapshot> local_;
  std::shared_ptr<RemoteSnapshot> remote_;
  std::shared_ptr<FakeTaskManager> tasks_;
  std::shared_ptr<FakeVesk> vesk_;
  std::shared_ptr<RecordingQueue> done_;
  std::shared_ptr<RecordingQueue> retry_;
  std::shared_ptr<FakeHistoryRepo> history_;
  std::shared_ptr<FolderRecycleBin> bin_;  // made in SetUp, inside the test's folder
  std::shared_ptr<snapshot::DeletedCloudIDs> deleted_;
  std::unique_ptr<DownloadOperationHandler> handler_;
};

}  // namespace sylvane::syncoperationhandler::handlertest
