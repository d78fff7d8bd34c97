// Runs one whole file check (split, side-by-side scan, verify with a SHA-1
// of every local file) over a mirrored tree of many small files, and the
// same hashing by the sha1sum tool, side by side on a warm page cache.
//
//   file_checker_bench [--files 100000] [--size 4096] [--dir /tmp]

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/idgenerator/id_generator.h"
#include "sylvane/domain/healthchecker/file_checker/file_checker.h"
#include "sylvane/domain/scanner/combined/combine_file_scanner.h"
#include "sylvane/domain/testdoubles/vesk_test_util.h"

namespace {

using namespace sylvane;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

class NullSink final : public log::Sink {
 public:
  void Write(std::string_view, log::Level) override {}
  clienterror::Error Flush() override { return {}; }
};

// Answers every folder as small: the root is checked as one sub-tree.
class SmallDrive final : public filechecker::CheckDrive {
 public:
  clienterror::Result<filechecker::DirSize> GetDirSizeInfo(const runtime::Context&, const std::string&,
                                                           const std::string&) override {
    return filechecker::DirSize{};
  }
  clienterror::Result<std::vector<filechecker::Revision>> ListRevisions(const runtime::Context&, const std::string&,
                                                                        const std::string&, std::int64_t) override {
    return std::vector<filechecker::Revision>{};
  }
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  long files = 100000;
  long size = 4096;
  std::string base = "/tmp";
  // Arguments are read as name and value pairs. An unknown name is skipped with its value, and a
  // last name without a value is ignored: "--size 8192 --files" sets only the size.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--files") files = std::atol(argv[i + 1]);
    if (a == "--size") size = std::atol(argv[i + 1]);
    if (a == "--dir") base = argv[i + 1];
  }
  const long perDir = 1000;
  // The process id keeps runs at the same time in separate folders; the removal below clears what
  // an earlier process with the same id may have left.
  const std::string root = base + "/fcheck_bench_" + std::to_string(::getpid());
  stdfs::remove_all(root);
  stdfs::create_directories(root);

  // The tree, and its cloud mirror with the real content hashes.
  auto cloud = std::make_shared<testdoubles::FakeVesk>();
  std::string content(static_cast<std::size_t>(size), 'x');
  for (long i = 0; i < files; ++i) {
    const std::string dir = "d" + std::to_string(i / perDir);
    // The first file of each thousand creates the folder, so it exists before any file is opened
    // in it. File 2500 goes into d2, which was made at 2000.
    if (i % perDir == 0) {
      stdfs::create_directories(root + "/" + dir);
      vesk::FileInfo f;
      f.DriveID = "drv";
      // The folder's id is its bare name, the same string used as the parent key when its files
      // are added below.
      f.FileID = dir;
      f.Name = dir;
      f.Type = "folder";
      f.UpdatedAt = "2024-01-02T03:04:05.678Z";
      cloud->AddChild("root", f);
    }
    const std::string name = "f" + std::to_string(i);
    const std::string path = root + "/" + dir + "/" + name;
    // Overwrites the start of the buffer with the number and a zero byte and leaves the rest as x.
    // Numbers only grow, so no digits of an earlier file remain.
    std::snprintf(content.data(), content.size(), "%ld", i);  // distinct contents
    // The temporary stream closes the file at the end of this statement, so the hash below is
    // taken from the complete content.
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    vesk::FileInfo f;
    f.DriveID = "drv";
    f.FileID = dir + "/" + name;
    f.Name = name;
    f.Size = size;
    // Hashing the file from disk gives the mirror the value the check should arrive at, and it
    // also reads each file once before any timing starts.
    f.ContentHash = fs::GetSha1(path).value();
    f.Type = "file";
    f.RevisionID = "r";
    f.UpdatedAt = "2024-01-02T03:04:05.678Z";
    cloud->AddChild(dir, f);
  }

  log::CoreOptions opts;
  opts.sink = std::make_shared<NullSink>();
  opts.level = log::Level::kInfo;
  log::Logger quiet(opts);

  auto scanner = std::make_shared<scanner::CombineFileScanner>(
      runtime::Context::Background(), nullptr, nullptr, cloud, 3, nullptr,
      std::make_shared<watcher::StatIDGeneratorImpl>(std::make_shared<idgenerator::IDGeneratorImpl>("bench", 1)),
      quiet);
  filechecker::FileCheckerDeps deps;
  deps.drive = std::make_shared<SmallDrive>();
  deps.scanner = scanner;
  deps.logger = quiet;
  entity::CheckTask task;
  task.ID = 1;
  // The "root" here is the parent key under which the top folders were added to the drive double.
  task.Param = filechecker::FileCheckerParam{filechecker::kCheckModeSame, "drv", "root", root}.String();
  auto checker = filechecker::NewFileChecker(runtime::Context::Background(), deps, task).value();

  const auto t0 = Clock::now();
  (void)checker->Start();
  const bool finished = checker->Wait();
  const double checkSec = Seconds(Clock::now() - t0);
  const auto r = checker->Result();
  // Local and remote counts are added, so a file present on both sides counts as two items.
  const double items = static_cast<double>(r.GetTotalLocalFileCnt() + r.GetTotalRemoteFileCnt());
  // Megabytes of a million bytes: 100000 files of 4096 bytes make 409.6.
  const double mb = static_cast<double>(r.LocalTotalSize.load()) / 1e6;

  // The side-by-side scan alone (no verification), for the scanner's share.
  double scanSec = 0;
  {
    // A fresh scanner with its own id generator, but with the same drive double and settings as
    // the one in the check.
    auto bare = std::make_shared<scanner::CombineFileScanner>(
        runtime::Context::Background(), nullptr, nullptr, cloud, 3, nullptr,
        std::make_shared<watcher::StatIDGeneratorImpl>(std::make_shared<idgenerator::IDGeneratorImpl>("bare", 1)),
        quiet);
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    scanner::ScanDirInfo<fsevent::CombineScanEventPtr> req;
    req.rootPath = root;
    req.rootFileID = "root";
    req.driveID = "drv";
    // The event handler does nothing, so the time covers the scan and its delivery of events only.
    req.SetEventHandleFunc([](const runtime::Context&, const fsevent::CombineScanEventPtr&) {})
        .SetScanCompleteCallback([&](const runtime::Context&, const scanner::ScanJobResult&) {
          std::lock_guard l(mu);
          done = true;
          cv.notify_all();
        });
    const auto ts = Clock::now();
    (void)bare->ScanAsync(std::move(req));
    std::unique_lock l(mu);
    // The flag is set under the same mutex, so a scan that completes before this wait isn't
    // missed. Waiting also keeps the captured locals alive until the callback has set it.
    cv.wait(l, [&] { return done; });
    scanSec = Seconds(Clock::now() - ts);
  }

  // Names are separated by zero bytes, and xargs passes many files to each sha1sum, running one
  // process at a time.
  const std::string cmd = "find '" + root + "' -type f -print0 | xargs -0 sha1sum > /dev/null";
  const auto t1 = Clock::now();
  // The code is that of xargs, the last command in the pipe. It is printed but doesn't change the
  // exit status.
  const int rc = std::system(cmd.c_str());
  const double toolSec = Seconds(Clock::now() - t1);

  std::printf("files %ld of %ld bytes, finished %d, mismatches %lld\n", files, size, finished ? 1 : 0,
              static_cast<long long>(r.NotMatchCnt.load()));
  std::printf("file check: %.2f s, %.0f items/s, SHA-1 %.1f MB/s\n", checkSec, items / checkSec, mb / checkSec);
  // Uses the check's item count, so the two rates differ only by their times.
  std::printf("side-by-side scan alone: %.2f s, %.0f items/s\n", scanSec, items / scanSec);
  std::printf("find | xargs sha1sum: %.2f s (rc %d), %.1f MB/s, %.0f files/s\n", toolSec, rc, mb / toolSec,
              static_cast<double>(files) / toolSec);
  // Above 1 the check was faster than the tool: 1.0 s against 0.5 s prints 2.00x.
  std::printf("ratio (tool time / check time): %.2fx\n", toolSec / checkSec);
  checker.reset();
  scanner.reset();
  stdfs::remove_all(root);
  return finished ? 0 : 1;
}
