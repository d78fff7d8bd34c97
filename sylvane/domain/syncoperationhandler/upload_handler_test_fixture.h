#pragma once

// The upload handler over the shared upload fixture, for the handler's test
// sources (split by topic so that each compiles in bounded memory).

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>

#include "sylvane/common/fs/fs.h"
#include "sylvane/domain/syncoperationhandler/upload_handler_fixture_test_util.h"
#include "sylvane/domain/syncoperationhandler/upload_operation_handler.h"

namespace sylvane::syncoperationhandler::handlertest {

class UploadHandlerTest : public UploadFixture {
 protected:
  void SetUp() override {
    UploadFixture::SetUp();
    handler_ = std::make_unique<UploadOperationHandler>(Parts(), settings_);
    handler_->Base().SetHistoryRepo(history_);
  }
  // Dispatches one operation as the handler thread would.
  void Run(const SyncOperationPtr& op) { handler_->HandleOperation(op); }
  // A cloud record at `rel` whose size and hash are those of `text`.
  void AddRemoteHolding(const std::string& rel, const std::string& id, entity::EntryState state,
                        const std::string& text) {
    AddRemote(rel, id, false, state);
    SetCloudBytes(rel, text);
  }
  // The cloud record at rel holds `text` (its size and hash).
  void SetCloudBytes(const std::string& rel, const std::string& text) {
    auto cloud = std::make_shared<entity::RemoteSnapshotEntry>(*Remote(rel));
    cloud->Size = static_cast<std::int64_t>(text.size());
    std::string flat = rel;
    std::replace(flat.begin(), flat.end(), '/', '_');
    const std::string ref = P("") + "/../" + flat + ".ref";
    std::ofstream(ref, std::ios::binary) << text;
    cloud->Hash = *fs::GetSha1(ref);
    ASSERT_FALSE(remote_->UpdateEntryByPath(ctx_, P(rel), cloud));
  }

  std::unique_ptr<UploadOperationHandler> handler_;
};

}  // namespace sylvane::syncoperationhandler::handlertest
