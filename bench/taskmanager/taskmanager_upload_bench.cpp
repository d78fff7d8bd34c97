// Many small uploads through the whole upload task manager against the
// drive-service simulator with nginx as storage, next to five curl PUTs at
// a time of the same files into nginx. Wall time and files per second of
// each, and the manager's share of the tool's rate.
//
//   taskmanager_upload_bench [files]     (default 1000, 64 KiB each)

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "sylvane/common/datatransfer/policy/policy.h"
#include "sylvane/common/datatransfer/singlefiletransfer/memorypool/memory_pool.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/upload/uploader_factory.h"
#include "sylvane/common/datatransfer/taskmanager/direction/direction_manager.h"
#include "sylvane/common/datatransfer/taskmanager/worker/file_worker.h"
#include "sylvane/common/log/logger.h"
#include "tests/transfer/drive_storage_fixture.h"

namespace {

namespace dt = sylvane::datatransfer;
using SteadyClock = std::chrono::steady_clock;

// main may overwrite this from the command line before the tests run; the curl run and the manager
// run then share the same count and the same files.
int g_files = 1000;
constexpr std::size_t kFileSize = 64 * 1024;

class UploadManagerBench : public transferpeer::DriveStorageFixture {};

// Both wall times come from the same files under src, curl first and the manager second. Writing
// the files and building the manager stay outside both timings.
TEST_F(UploadManagerBench, ManagerNextToCurl) {
  namespace fs = std::filesystem;
  const fs::path src = fs::path(local_.path()) / "src";
  fs::create_directories(src);
  for (int i = 0; i < g_files; ++i) {
    transferpeer::WriteFile((src / ("f" + std::to_string(i))).string(), transferpeer::RandomText(kFileSize, i));
  }

  // The tool: five PUTs at a time straight into nginx.
  const std::string put = nginx_->url("/curl/");
  // ls prints one name per line and xargs starts one curl for each, at most five at once. Both {}
  // take the name, so f7 is read from src and put to /curl/f7. The status that system() returns is
  // that of xargs, which is not zero if a curl failed.
  const std::string cmd = "cd " + src.string() + " && ls | xargs -P5 -I{} curl -s -o /dev/null -T {} " + put + "{}";
  const auto c0 = SteadyClock::now();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const double curlWall = std::chrono::duration<double>(SteadyClock::now() - c0).count();

  // The manager: five file workers, each file created, sent and completed.
  dt::taskmanager::DirectionOptions o;
  o.Base.DomainID = "dom";
  o.Base.UserID = "user-1";
  o.TransferDir = (fs::path(local_.path()) / "db").string();
  o.Action = dt::model::TransferAction::kUpload;
  o.FileWorkers = 5;
  auto basePolicy = std::make_shared<dt::policy::BasePolicy>();
  o.UploadPolicy =
      std::make_shared<dt::policy::FileUploadPolicy>(basePolicy, dt::policy::NewVeskUploadPartSource(vesk_));
  // An empty holder breaks a circle: the worker function has to be in the options before New, but
  // the uploader factory needs the callback of the manager that New returns. It is filled after
  // New and before StartProcessTask, so no worker looks into it while it is null.
  auto factory = std::make_shared<std::unique_ptr<dt::upload::UploaderFactory>>();
  // A copy of the shared pointer for the lambda, since o itself is moved into New.
  auto up = o.UploadPolicy;
  o.NewFileWorker = [factory, up](const sylvane::runtime::Context& poolCtx, dt::worker::HandOffQueuePtr queue,
                                  dt::taskmanager::DirectionTaskManager& tm) -> dt::worker::WorkerPtr {
    dt::taskmanager::FileWorkerDeps deps;
    // A plain pointer to an object reached through the manager, so the worker relies on the
    // manager outliving it.
    deps.TaskDao = &tm.Base().TaskDao();
    return dt::taskmanager::NewFileUploadWorker(
        poolCtx, std::move(queue), deps, up,
        [factory](const sylvane::runtime::Context& ctx, const dt::model::TransferTask& t) -> dt::upload::FileUploader& {
          // The holder is read when an uploader is asked for, not when the worker is built.
          return (*factory)->GetUploader(ctx, t);
        });
  };
  auto tm = dt::taskmanager::DirectionTaskManager::New(std::move(o));
  ASSERT_TRUE(tm.has_value());
  *factory = std::make_unique<dt::upload::UploaderFactory>(
      std::make_shared<dt::memorypool::MemoryPool>(0, 0, 0, sylvane::runtime::SystemClock()), conn_, vesk_,
      (*tm)->GetCallback(), sylvane::log::Logger());
  (*tm)->StartProcessTask();
  const auto ctx = sylvane::runtime::Context::Background();
  // The clock starts before the first insert, so creating the tasks counts towards the manager's
  // time.
  const auto m0 = SteadyClock::now();
  for (int i = 0; i < g_files; ++i) {
    auto t = UploadTask((src / ("f" + std::to_string(i))).string(), 64 * 1024);
    // The id and the part plan are wiped, so the manager receives a task with neither.
    t->TaskID.clear();
    t->PartSize = 0;
    t->ToDoPartList.clear();
    t->PartCount = 0;
    t->CloudFileName = "m" + std::to_string(i);
    // The same domain and user as in o.Base above.
    t->DomainID = "dom";
    t->UserID = "user-1";
    ASSERT_FALSE((*tm)->CreateTransferTask(ctx, t));
  }
  // The cast keeps the product in 64 bits: 1000 files give 65,536,000 bytes, and 32,768 files
  // would already pass the range of a 32-bit int.
  const std::int64_t total = static_cast<std::int64_t>(kFileSize) * g_files;
  // The end is recognised by bytes, not by finished tasks. If a file's bytes never arrive, the sum
  // stays below total and the ten-minute limit ends the test.
  while ((*tm)->Base().GetTransferredSize().FromStart < total) {
    ASSERT_LT(SteadyClock::now() - m0, std::chrono::minutes(10)) << "manager did not finish";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // polling a benchmark, not a test
  }
  const double managerWall = std::chrono::duration<double>(SteadyClock::now() - m0).count();
  // EXPECT rather than ASSERT, so the figures are still printed when a task failed.
  EXPECT_EQ((*tm)->Base().GetStatistics().FailedTaskCount, 0);

  std::fprintf(stderr, "%d files of %zu KiB\n", g_files, kFileSize / 1024);
  std::fprintf(stderr, "%-36s %7.2f s %8.1f files/s\n", "xargs -P5 curl -T", curlWall, g_files / curlWall);
  // Curl's time over the manager's: 2 s against 4 s prints 0.50x, and a value above 1 means the
  // manager was faster.
  std::fprintf(stderr, "%-36s %7.2f s %8.1f files/s   %.2fx of the tool\n", "upload task manager (5 workers)",
               managerWall, g_files / managerWall, curlWall / managerWall);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  sylvane::log::SetDefaultLogger(sylvane::log::GetLogger("bench", {sylvane::log::LogLevel("warn")}));
  // InitGoogleTest has already taken its own flags out of argv, so the first argument left is the
  // file count.
  if (argc > 1) g_files = std::atoi(argv[1]);
  return RUN_ALL_TESTS();
}
