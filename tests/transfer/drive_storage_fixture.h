#pragma once

// The drive-service simulator over nginx as its object storage: part URLs
// and download URLs point at nginx, and the simulator assembles an upload
// from the parts nginx stored (checking each part's SHA-1 state). Also the
// transfer task manager's share as test doubles: the connection pool with
// its options, the preparation of upload and download tasks, and a
// callback that records what it is told. Test-thread only, except the
// recorder, which is thread-safe.

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "sylvane/common/datatransfer/model/transfer_task.h"
#include "sylvane/common/datatransfer/singlefiletransfer/callback/transfer_callback.h"
#include "sylvane/common/datatransfer/singlefiletransfer/connpool/http_conn.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/localfile/local_file.h"
#include "tests/transfer/transfer_peers.h"
#include "tests/vesk/sim_fixture.h"
#include "sylvane/common/datatransfer/singlefiletransfer/hash/sha1.h"

namespace transferpeer {

namespace model = sylvane::datatransfer::model;
using sylvane::sdk::kettu::Json;

// Events in arrival order: "begin", "missing", "created", "part:<n>",
// "canceled", "complete".
class RecordingCallback final : public sylvane::datatransfer::callback::TransferCallback {
 public:
  void OnFileCreated(model::TransferTask&) override { Add("created"); }
  void OnPartCompleted(const sylvane::runtime::Context&, model::TransferTask& task,
                       model::TransferPart& part) override {
    Add("part:" + std::to_string(part.PartNumber));
    if (on_part) on_part(task, part);
  }
  void OnTaskBegin(model::TransferTask&) override { Add("begin"); }
  void OnTaskCanceled(model::TransferTask&) override { Add("canceled"); }
  void OnTaskComplete(model::TransferTask&) override { Add("complete"); }
  void OnWorkingFileMissing(model::TransferTask& task) override {
    Add("missing");
    missing_ino = task.Ino;
  }

  std::vector<std::string> Events() const {
    std::lock_guard l(mu_);
    return events_;
  }
  // The events without the part completions, and those alone.
  std::vector<std::string> Outline() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      if (e.rfind("part:", 0) != 0) out.push_back(e);
    }
    return out;
  }
  std::vector<int> Parts() const {
    std::vector<int> out;
    for (const auto& e : Events()) {
      if (e.rfind("part:", 0) == 0) out.push_back(std::stoi(e.substr(5)));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  void Clear() {
    std::lock_guard l(mu_);
    events_.clear();
  }
  // Runs on the part worker after the event is recorded (set before use).
  std::function<void(model::TransferTask&, model::TransferPart&)> on_part;
  std::uint64_t missing_ino = 0;  // the task's at its last "missing"

 private:
  void Add(std::string e) {
    std::lock_guard l(mu_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// Pseudo-random printable bytes (the simulator takes file content as JSON
// text), fixed by the seed.
inline std::string RandomText(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>('!' + rng() % 90);
  return out;
}

// Upper-case hexadecimal SHA-1, as the drive reports content hashes.
inline std::string Sha1Hex(const std::string& data) {
  sylvane::datatransfer::hash::Sha1 s;
  s.Update(std::as_bytes(std::span(data.data(), data.size())));
  return s.HexUpper();
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

inline sylvane::datatransfer::connpool::ConnConfig ManagerConnConfig() {
  using namespace std::chrono_literals;
  sylvane::datatransfer::connpool::ConnConfig c;
  c.HttpVersion = 1;
  c.MaxIdleConnsPerHost = 100;
  c.MaxIdleConns = 100;
  c.MaxConnsPerHost = 200;
  c.TCPReceiveBufferSize = 262144;
  c.TCPSendBufferSize = 262144;
  c.ConnectTimeout = 30s;
  c.ReadWriteTimeout = 60s;
  c.HeaderTimeout = 60s;
  c.IdleConnTimeout = 50s;
  return c;
}

// Parts numbered from 1 covering size bytes (one empty part for 0 bytes).
inline std::vector<model::TransferPartPtr> MakeParts(std::int64_t size, std::int64_t part_size) {
  std::vector<model::TransferPartPtr> parts;
  const std::int64_t count = size == 0 ? 1 : (size + part_size - 1) / part_size;
  for (std::int64_t i = 0; i < count; ++i) {
    auto p = std::make_shared<model::TransferPart>();
    p->PartNumber = static_cast<int>(i + 1);
    p->Offset = i * part_size;
    p->Size = std::min(part_size, size - i * part_size);
    p->RetryCount = 5;
    parts.push_back(std::move(p));
  }
  return parts;
}

class DriveStorageFixture : public sylvane::vesk::simtest::SimFixture {
 protected:
  void SetUp() override {
    nginx_ = std::make_unique<StorageNginx>();
    SimFixture::SetUp();
    State({{"op", Json("storage")}, {"base", Json(nginx_->url(""))}});
    // The transfers run on real time (URL expiry, part workers): so does
    // their facade, with room enough in its request-rate buckets.
    const auto expire = sylvane::runtime::Time::Now(*clock_).Add(std::chrono::hours(2));
    EXPECT_FALSE(registry_->AddToken("dom", "user-1", api_, auth_, "tok-initial", "", "", expire));
    vesk_ = sylvane::vesk::v2::NewVesk(
        "dom", "user-1", {}, sylvane::vesk::v2::FacadeEnv{registry_.get(), sylvane::runtime::SystemClock(), nullptr});
    using sylvane::vesk::VESKAction;
    for (VESKAction a : {VESKAction::kCreateFile, VESKAction::kCompleteFile, VESKAction::kGetUploadUrl,
                         VESKAction::kGetDownloadUrl, VESKAction::kGetFile, VESKAction::kDeleteFile}) {
      vesk_->SetRateLimiter(a, 100000);
    }
    auto conn = sylvane::datatransfer::connpool::HttpConn::New(ManagerConnConfig(), sylvane::runtime::SystemClock());
    ASSERT_TRUE(conn.has_value());
    conn_ = *conn;
    callback_ = std::make_shared<RecordingCallback>();
  }
  std::vector<std::string> ExtraSimArgs() const override { return {"--storage-dir", nginx_->wwwFile("")}; }

  std::string Local(const std::string& name) const { return local_.File(name); }

  // An upload task as the task manager prepares it for a local file.
  std::shared_ptr<model::TransferTask> UploadTask(const std::string& path, std::int64_t part_size, int workers = 1,
                                                  const std::string& policy = "part") {
    auto st = sylvane::datatransfer::localfile::StatPath(path);  // none: a missing file
    auto t = std::make_shared<model::TransferTask>();
    t->TaskID = "u-" + std::to_string(++task_seq_);
    t->LocalPath = path;
    t->Size = st ? st->st_size : 0;
    t->LocalModifyAt = st ? sylvane::datatransfer::localfile::ModTime(*st) : sylvane::runtime::SysTime{};
    t->CloudDriveID = "1";
    t->CloudParentFileID = "root";
    t->CheckNameMode = "refuse";
    t->PartSize = part_size;
    t->ToDoPartList = MakeParts(t->Size, part_size);
    t->PartCount = static_cast<int>(t->ToDoPartList.size());
    t->RoutineCount = workers;
    t->CalSHA1Policy = policy;
    return t;
  }

  // A cloud file with this content, stored in nginx under its id.
  std::string CloudFile(const std::string& name, const std::string& content) {
    const std::string id = *State({{"op", Json("add_file")}, {"name", Json(name)}, {"content", Json(content)}})
                                .Find("file_id")
                                ->AsString();
    nginx_->put(id, content);
    return id;
  }

  // A download task as the download policy prepares it.
  std::shared_ptr<model::TransferTask> DownloadTask(const std::string& file_id, const std::string& path,
                                                    std::int64_t size, std::int64_t part_size, int workers) {
    auto t = std::make_shared<model::TransferTask>();
    t->LocalPath = path;
    t->CloudDriveID = "1";
    t->CloudFileID = file_id;
    t->Size = size;
    t->PartSize = part_size;
    t->RoutineCount = std::max(1, workers);
    t->ToDoPartList = size == 0 ? std::vector<model::TransferPartPtr>{} : MakeParts(size, part_size);
    t->PartCount = static_cast<int>(t->ToDoPartList.size());
    t->Type = model::TaskType::kMultipartDownload;
    return t;
  }

  // The simulator's record of a file.
  sylvane::vesk::v2::FileInfo CloudInfo(const std::string& file_id) {
    auto f = vesk_->GetFile(sylvane::runtime::Context::Background(), "1", "", file_id, "");
    EXPECT_TRUE(f.has_value());
    return f ? *f : sylvane::vesk::v2::FileInfo();
  }

  // nginx's access log lines for a method.
  std::vector<std::string> StorageRequests(const std::string& method) const {
    std::vector<std::string> out;
    for (const auto& l : nginx_->accessLog()) {
      if (l.find(" " + method + " ") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  std::unique_ptr<StorageNginx> nginx_;
  TempDir local_;
  std::shared_ptr<sylvane::vesk::v2::Vesk> vesk_;
  std::shared_ptr<sylvane::datatransfer::connpool::HttpConn> conn_;
  std::shared_ptr<RecordingCallback> callback_;
  int task_seq_ = 0;
};

}  // namespace transferpeer
