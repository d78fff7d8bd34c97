#pragma once

// Test fixture for the transfer task manager facade against the
// drive-service simulator (nginx as its object storage): the facade's
// options over the fixture's facade and pool, and upload and download task
// records as a host hands them in (ids, parts and part size left to the
// manager). Tests only; the test's thread.

#include <cstdint>
#include <filesystem>
#include <string>

#include "sylvane/common/datatransfer/taskmanager/task_manager.h"
#include "tests/transfer/drive_storage_fixture.h"

namespace sylvane::datatransfer::taskmanager {

class FacadeFixture : public transferpeer::DriveStorageFixture {
 protected:
  // The stores go under the test's folder, "data".
  TaskManagerOption FacadeOption(std::int32_t workers) const {
    TaskManagerOption o;
    o.DomainID = "dom";
    o.UserID = "user-1";
    o.DbDir = (std::filesystem::path(local_.path()) / "data").string();
    o.Vesk = vesk_;
    o.Conn = conn_;
    o.UploadWorkers = workers;
    o.DownloadWorkers = workers;
    return o;
  }

  // An upload of the local file `name` under the same name in the cloud.
  model::TransferTaskPtr FacadeUpload(const std::string& name) {
    auto t = UploadTask(Local(name), 64 * 1024);
    t->TaskID.clear();
    t->PartSize = 0;
    t->ToDoPartList.clear();
    t->PartCount = 0;
    t->CloudFileName = name;
    t->DomainID = "dom";
    t->UserID = "user-1";
    return t;
  }

  // A download of the cloud file `id` to the local file `name`.
  model::TransferTaskPtr FacadeDownload(const std::string& id, const std::string& name, std::size_t size) {
    auto t = DownloadTask(id, Local(name), static_cast<std::int64_t>(size), 64 * 1024, 1);
    t->PartSize = 0;
    t->ToDoPartList.clear();
    t->PartCount = 0;
    t->CloudCrc64 = CloudInfo(id).Crc64Hash();
    t->DomainID = "dom";
    t->UserID = "user-1";
    return t;
  }
};

}  // namespace sylvane::datatransfer::taskmanager
