#pragma once

// The base handler tests' fixture: a fake clock behind the handler's
// context, a recording retry queue and history, and a download operation
// with every field the history and retry events copy.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sylvane/common/testing/log_capture.h"
#include "sylvane/domain/syncoperationhandler/base_operation_handler.h"
#include "sylvane/domain/syncoperationhandler/handler_fakes_test_util.h"

namespace sylvane::syncoperationhandler::handlertest {

using syncoperation::OperationAction;
using syncoperation::SyncDirection;
using syncoperation::SyncOperation;

inline SyncOperationPtr Op(std::string id, OperationAction action = OperationAction::Create,
                           SyncDirection dir = SyncDirection::Download) {
  auto op = std::make_shared<SyncOperation>();
  op->ID = std::move(id);
  op->Action = action;
  op->Direction = dir;
  op->LocalPath = "/m/a/b/c.txt";
  op->Name = "c.txt";
  op->FileID = "f1";
  op->ParentID = "p1";
  op->RemoteFileID = "rf1";
  op->RemoteParentFileID = "rp1";
  op->DriveID = "d1";
  op->Size = 12;
  op->SeqID = {7, 42};
  return op;
}

class BaseHandlerTest : public ::testing::Test {
 protected:
  HandlerParts Parts() {
    HandlerParts p;
    p.ctx = runtime::Context::Background(clock_);
    p.retryQueue = retry_;
    p.logger = log::GetDefaultLogger();
    return p;
  }

  testutil::ScopedLogCapture logs_;
  std::shared_ptr<runtime::FakeClock> clock_ = std::make_shared<runtime::FakeClock>();
  std::shared_ptr<RecordingQueue> retry_ = std::make_shared<RecordingQueue>();
  std::shared_ptr<FakeHistoryRepo> history_ = std::make_shared<FakeHistoryRepo>();
};

}  // namespace sylvane::syncoperationhandler::handlertest
