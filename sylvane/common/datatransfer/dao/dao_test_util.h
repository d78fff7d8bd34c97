#pragma once

// Shared by the transfer store tests only: a folder per test, a fake clock
// the stores stamp with, a logger whose records the test can read, and a
// task maker.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "sylvane/common/datatransfer/model/transfer_task.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/testing/temp_dir.h"

namespace sylvane::datatransfer::daotest {

class StoreTest : public testutil::TempDirTest {
 public:
  static model::TransferTaskPtr Upload(const std::string& path, std::int64_t size = 100) {
    auto t = std::make_shared<model::TransferTask>();
    t->Action = model::TransferAction::kUpload;
    t->LocalPath = path;
    t->CloudDriveID = "drive1";
    t->CloudParentFileID = "root";
    t->CloudFileName = path.substr(path.rfind('/') + 1);
    t->Size = size;
    t->DomainID = "dom";
    t->UserID = "user";
    return t;
  }

 protected:
  StoreTest()
      : TempDirTest("taskstore"),
        clock_(std::make_shared<runtime::FakeClock>(runtime::SysTime{std::chrono::seconds(1700000000)} +
                                                    std::chrono::nanoseconds(123456789))),
        sink_(std::make_shared<testutil::CaptureSink>()),
        ctx_(runtime::Context::Background()) {
    log::CoreOptions opts;
    opts.sink = sink_;
    logger_ = log::Logger(opts);
  }

  // Messages of the records logged so far.
  bool Logged(const std::string& message) const {
    for (const auto& m : sink_->Messages())
      if (m == message) return true;
    return false;
  }

  std::shared_ptr<runtime::FakeClock> clock_;
  std::shared_ptr<testutil::CaptureSink> sink_;
  log::Logger logger_;
  runtime::Context ctx_;
};

}  // namespace sylvane::datatransfer::daotest
