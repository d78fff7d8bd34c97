// The whole-file transfers' threads under the thread sanitizer: a parallel
// upload whose hashing runs beside its part workers and a download by ten
// workers, against the simulator with nginx as its storage. (Stopped
// transfers stay in the AddressSanitizer run: their workers log errors with
// stacks at once, and the stack symboliser's own lazy set-up is invisible to
// this sanitizer.)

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

TEST_F(TransferThreadsTest, ParallelUploadHashesBesideItsWorkers) {
  upload::UploaderFactory factory(std::make_shared<memorypool::MemoryPool>(0, 0, 0, runtime::SystemClock()), conn_,
                                  vesk_, callback_, log::Logger());
  const std::string data = RandomText(512 * 1024 + 7, 1);
  WriteFile(Local("up"), data);
  auto task = UploadTask(Local("up"), 8 * 1024, 10, "part");
  ASSERT_FALSE(factory.Parallel().Upload(Context::Background(), *task));
  EXPECT_EQ(CloudInfo(task->CloudFileID).Size(), static_cast<std::int64_t>(data.size()));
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
