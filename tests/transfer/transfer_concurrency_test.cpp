// The whole-file transfers' threads under the thread sanitizer: a parallel
// upload whose hashing runs beside its part workers, one stopped while its
// workers run, and a download by ten workers, all against the simulator
// with nginx as its storage.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "sylvane/common/datatransfer/singlefiletransfer/memorypool/memory_pool.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/download/downloader.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/upload/uploader_factory.h"
#include "sylvane/common/runtime/context.h"
#include "tests/transfer/drive_storage_fixture.h"

namespace sylvane::datatransfer {
namespace {

using runtime::Context;
using transferpeer::RandomText;
using transferpeer::WriteFile;

class TransferThreadsTest : public transferpeer::DriveStorageFixture {};

TEST_F(TransferThreadsTest, ParallelUploadHashesBesideItsWorkersAndStopsCleanly) {
  upload::UploaderFactory factory(std::make_shared<memorypool::MemoryPool>(0, 0, 0, runtime::SystemClock()), conn_,
                                  vesk_, callback_, log::Logger());
  const std::string data = RandomText(512 * 1024 + 7, 1);
  WriteFile(Local("up"), data);
  auto task = UploadTask(Local("up"), 8 * 1024, 10, "part");
  ASSERT_FALSE(factory.Parallel().Upload(Context::Background(), *task));
  EXPECT_EQ(CloudInfo(task->CloudFileID).Size(), static_cast<std::int64_t>(data.size()));

  auto stopped = UploadTask(Local("up"), 8 * 1024, 10, "part");
  stopped->CloudFileName = "stopped";
  auto cc = runtime::WithCancel(Context::Background());
  callback_->on_part = [&](model::TransferTask&, model::TransferPart& p) {
    if (p.PartNumber >= 5) cc.cancel();
  };
  EXPECT_TRUE(factory.Parallel().Upload(cc.ctx, *stopped).Is(upload::ErrUploadStop));
  callback_->on_part = nullptr;
  stopped.reset();
}

TEST_F(TransferThreadsTest, TenWorkersDownloadOneFile) {
  const std::string content = RandomText(640 * 1024 + 3, 2);
  const std::string id = CloudFile("f.bin", content);
  auto task = DownloadTask(id, Local("f.bin"), static_cast<std::int64_t>(content.size()), 16 * 1024, 10);
  task->CloudCrc64 = CloudInfo(id).Crc64Hash();
  download::FileParallelDownloader dl(vesk_, conn_, log::Logger(), callback_, false);
  ASSERT_FALSE(dl.Download(Context::Background(), *task));
  EXPECT_EQ(transferpeer::ReadFile(Local("f.bin")), content);
}

}  // namespace
}  // namespace sylvane::datatransfer
