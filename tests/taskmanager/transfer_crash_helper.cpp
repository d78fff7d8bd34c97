// Runs the transfer task manager of one user against the drive-service
// simulator until every stored task is done, so that the crash tests can
// kill it at any moment and start it again on the same folder. Lines on
// the report descriptor, each written whole:
//   "created <index> <task id>"   a manifest task the manager accepted
//   "part <task id>"              a part stored or fetched
//   "complete <task id> <file id>"
//   "done <failed tasks>"         nothing left to run; exits 0
// The manifest has one task a line, fields separated by tabs:
//   up <local path> <cloud name>
//   down <file id> <local path> <size> <crc64> <sha1>
//
//   transfer_crash_helper create|resume <api> <auth> <ca.pem> <db dir> <manifest> <report fd>
//
// SYLVANE_CRASH_MAX_SPEED (bytes a second, both ways) slows the transfers
// down, so that a kill lands between parts of one file.

#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sylvane/common/datatransfer/singlefiletransfer/callback/transfer_callback.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/localfile/local_file.h"
#include "sylvane/common/datatransfer/taskmanager/task_manager.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/vesk/facade.h"
#include "sylvane/common/vesk/registry.h"

namespace {

namespace dt = sylvane::datatransfer;

int g_report = -1;

// One write per line, so a kill never leaves half a line behind.
void Report(const std::string& line) {
  const std::string out = line + "\n";
  if (::write(g_report, out.data(), out.size()) != static_cast<ssize_t>(out.size())) std::_Exit(9);
}

class Reporter final : public dt::callback::TransferCallback {
 public:
  void OnFileCreated(dt::model::TransferTask&) override {}
  void OnPartCompleted(const sylvane::runtime::Context&, dt::model::TransferTask& t,
                       dt::model::TransferPart&) override {
    Report("part " + t.TaskID);
  }
  void OnTaskBegin(dt::model::TransferTask&) override {}
  // Why an attempt ended, for whoever reads the run's error output.
  void OnTaskCanceled(dt::model::TransferTask& t) override {
    std::string why = t.Error.Verbose();
    why = why.substr(0, why.find("\nStack:"));
    std::replace(why.begin(), why.end(), '\n', ' ');
    std::fprintf(stderr, "canceled %s: %s\n", t.TaskID.c_str(), why.c_str());
  }
  void OnTaskComplete(dt::model::TransferTask& t) override {
    Report("complete " + t.TaskID + " " + (t.CloudFileID.empty() ? "-" : t.CloudFileID));
  }
};

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string f; std::getline(in, f, '\t');) out.push_back(f);
  return out;
}

dt::model::TransferTaskPtr TaskOf(const std::vector<std::string>& f) {
  auto t = std::make_shared<dt::model::TransferTask>();
  t->DomainID = "dom";
  t->UserID = "user-1";
  t->CloudDriveID = "1";
  if (f.size() == 3 && f[0] == "up") {
    // The host states the file's size and time, as it saw them.
    auto st = dt::localfile::StatPath(f[1]);
    if (!st) return nullptr;
    t->LocalPath = f[1];
    t->Size = st->st_size;
    t->LocalModifyAt = dt::localfile::ModTime(*st);
    t->CloudFileName = f[2];
    t->CloudParentFileID = "root";
    // A second file under the same name would show as a renamed copy.
    t->CheckNameMode = "auto_rename";
    return t;
  }
  if (f.size() == 6 && f[0] == "down") {
    t->CloudFileID = f[1];
    t->LocalPath = f[2];
    t->Size = std::stoll(f[3]);
    t->CloudCrc64 = f[4];
    t->CloudSha1 = f[5];
    return t;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sylvane;
  if (argc != 8) return 2;
  const std::string mode = argv[1];
  g_report = std::atoi(argv[7]);

  std::ifstream caFile(argv[4]);
  vesk::veskclient::RegistrySettings s;
  s.api_protocol = "http";
  s.token_protocol = "https";
  s.ca_pem = std::string(std::istreambuf_iterator<char>(caFile), std::istreambuf_iterator<char>());
  vesk::veskclient::ClientRegistry registry(s);
  const auto expire = runtime::Time::Now(*runtime::SystemClock()).Add(std::chrono::hours(2));
  if (registry.AddToken("dom", "user-1", argv[2], argv[3], "tok-initial", "", "", expire)) return 3;
  auto facade = vesk::v2::NewVesk("dom", "user-1", {}, vesk::v2::FacadeEnv{&registry, runtime::SystemClock(), nullptr});
  for (vesk::VESKAction a :
       {vesk::VESKAction::kCreateFile, vesk::VESKAction::kCompleteFile, vesk::VESKAction::kGetUploadUrl,
        vesk::VESKAction::kGetDownloadUrl, vesk::VESKAction::kGetFile, vesk::VESKAction::kListUploadPart}) {
    facade->SetRateLimiter(a, 100000);
  }

  dt::taskmanager::TaskManagerOption o;
  o.DomainID = "dom";
  o.UserID = "user-1";
  o.DbDir = argv[5];
  o.Vesk = facade;
  o.UploadWorkers = 3;
  o.DownloadWorkers = 3;
  // Files of a few hundred KiB already travel in several parts.
  o.SmallFileSize = 256 * 1024;
  if (const char* speed = std::getenv("SYLVANE_CRASH_MAX_SPEED"); speed && *speed) {
    o.UploadMaxSpeed = o.DownloadMaxSpeed = std::atoll(speed);
  }
  auto made = dt::taskmanager::TaskManager::New(std::move(o));
  if (!made) {
    std::fprintf(stderr, "manager: %s\n", made.error().Text().c_str());
    return 4;
  }
  auto& tm = **made;
  auto reporter = std::make_shared<Reporter>();
  tm.RegisterUploadCallback(reporter);
  tm.RegisterDownloadCallback(reporter);
  tm.StartProcessTask();

  const auto ctx = runtime::Context::Background();
  if (mode == "create") {
    std::ifstream manifest(argv[6]);
    int index = 0;
    for (std::string line; std::getline(manifest, line); ++index) {
      auto t = TaskOf(Fields(line));
      if (!t) return 5;
      const bool up = Fields(line)[0] == "up";
      auto err = up ? tm.CreateUploadTransferTask(ctx, t) : tm.CreateDownloadTransferTask(ctx, t);
      if (err) {
        std::fprintf(stderr, "create %d: %s\n", index, err.Text().c_str());
        return 6;
      }
      Report("created " + std::to_string(index) + " " + t->TaskID);
    }
  } else if (mode != "resume") {
    return 2;
  }

  // Done when every row left is a failed one (a hang guard bounds it).
  auto settled = [&] {
    for (int d : {1, 2}) {
      const auto st = tm.GetStatistics(d);
      if (st.TaskCount != st.FailedTaskCount || !tm.GetProcessingTaskList(d).empty()) return false;
    }
    return true;
  };
  const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (!settled()) {
    if (std::chrono::steady_clock::now() > guard) return 7;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a poll, the workers do not wait on it
  }
  const auto failed = tm.GetStatistics(1).FailedTaskCount + tm.GetStatistics(2).FailedTaskCount;
  tm.StopProcessTask();
  made->reset();
  Report("done " + std::to_string(failed));
  return 0;
}
