#include "sylvane/common/datatransfer/taskmanager/worker/scan_worker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sylvane/common/datatransfer/dao/dao_test_util.h"
#include "sylvane/common/datatransfer/dao/transfer_db.h"
#include "sylvane/common/datatransfer/scanutil/mime_type.h"
#include "sylvane/common/datatransfer/taskmanager/worker/scan_vesk_test_util.h"
#include "sylvane/common/fs/fs.h"

namespace sylvane::datatransfer::taskmanager {
namespace {

namespace fsys = std::filesystem;
namespace vv = ::sylvane::vesk::v2;
namespace scanutil = ::sylvane::datatransfer::scanutil;
using model::TaskState;
using scantest::RecordingScanVesk;
using scantest::ScanListCall;

void Put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// A shell link whose link-info block names `target` as its local base path.
std::string ShellLinkTo(const std::string& target) {
  std::string out;
  Put32(out, 0x4C);
  out += std::string("\x01\x14\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16);
  Put32(out, 0x2);  // has link info
  Put32(out, 0x20);
  out += std::string(24, '\x01');
  Put32(out, 0);
  Put32(out, 0);
  Put32(out, 1);
  Put16(out, 0);
  out += std::string(10, '\0');
  std::string volume;
  Put32(volume, 0x11);
  Put32(volume, 3);
  Put32(volume, 0x1234abcd);
  Put32(volume, 0x10);
  volume.push_back('\0');
  const std::uint32_t header = 0x1C;
  const std::uint32_t baseOff = header + static_cast<std::uint32_t>(volume.size());
  const std::uint32_t suffixOff = baseOff + static_cast<std::uint32_t>(target.size()) + 1;
  const std::string body = volume + target + '\0' + '\0';
  Put32(out, header + static_cast<std::uint32_t>(body.size()));
  Put32(out, header);
  Put32(out, 1);  // volume id and local base path
  Put32(out, header);
  Put32(out, baseOff);
  Put32(out, 0);
  Put32(out, suffixOff);
  return out + body;
}

void Write(const fsys::path& p, const std::string& data) {
  fsys::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

vv::FileInfo CloudEntry(const std::string& name, const std::string& type, const std::string& id,
                        std::int64_t size = 0) {
  auto f = std::make_shared<vv::api::File>();
  f->Name = name;
  f->Type = type;
  f->FileId = id;
  f->DriveId = "drv-" + id;
  if (type == "file") {
    f->Size = size;
    f->ContentHash = "SHA-" + id;
    f->Crc64Hash = "123" + std::to_string(size);
  }
  return vv::FileInfo(std::move(f));
}

vv::Page<vv::FileInfo> PageOf(std::vector<vv::FileInfo> items, std::string next = "") {
  vv::Page<vv::FileInfo> p;
  p.Items = std::move(items);
  p.NextMarker = std::move(next);
  return p;
}

class ScanWorkerTest : public daotest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    const std::string db = (dir_ / "db").string();
    auto tasks = dao::FileTransferTaskDao::New(db, logger_, false, clock_);
    auto ups = dao::NewUploadScanTaskDao(db, logger_, false, clock_);
    auto downs = dao::NewDownloadScanTaskDao(db, logger_, false, clock_);
    ASSERT_TRUE(tasks && ups && downs);
    taskDao_ = std::move(*tasks);
    upScans_ = std::move(*ups);
    downScans_ = std::move(*downs);
    auto base = std::make_shared<policy::BasePolicy>(clock_);
    up_.Vesk = down_.Vesk = vesk_;
    up_.TaskDao = down_.TaskDao = taskDao_.get();
    up_.ScanDao = upScans_.get();
    down_.ScanDao = downScans_.get();
    up_.Policy = std::make_shared<policy::FileUploadPolicy>(base, policy::NewVeskUploadPartSource(vesk_));
    down_.Policy = std::make_shared<policy::FileDownloadPolicy>(base);
    up_.Logger = down_.Logger = logger_;
    down_.AddClient = [this](const model::DownloadScanTask&) {
      ++addClientCalls_;
      return addClientErr_;
    };
  }
  void TearDown() override {
    fs::SetFaultHookForTest(nullptr);
    StoreTest::TearDown();
  }

  SubTaskFunc Push() {
    return [this](const worker::TaskPtr& t) {
      pushed_.push_back(t);
      if (onPush_) onPush_();
    };
  }
  ScanErrorReport Report() {
    return [this](const clienterror::Error& e) { reported_.push_back(e); };
  }

  std::shared_ptr<model::UploadScanTask> StoredUploadScan(const std::string& localPath) {
    auto s = std::make_shared<model::UploadScanTask>();
    s->LocalPath = localPath;
    s->CloudDriveID = "drv";
    s->CloudParentFileID = "cloud-parent";
    s->CheckNameMode = "refuse";
    s->MaxSpeed = 4096;
    s->CustomInfo = "ci";
    EXPECT_FALSE(upScans_->InsertScanTask(ctx_, *s));
    return s;
  }
  std::shared_ptr<model::DownloadScanTask> StoredDownloadScan(const std::string& localPath,
                                                              const std::string& cloudID = "cf-root") {
    auto s = std::make_shared<model::DownloadScanTask>();
    s->LocalPath = localPath;
    s->CloudDriveID = "drv";
    s->CloudFileID = cloudID;
    s->DomainID = "dom";
    s->UserID = "user";
    s->MaxSpeed = 2048;
    s->CustomInfo = "ci";
    EXPECT_FALSE(downScans_->InsertScanTask(ctx_, *s));
    return s;
  }

  std::vector<model::UploadScanTask> UploadScans() {
    auto rows = upScans_->ListScanTask(ctx_, {});
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<model::UploadScanTask>{};
  }
  std::vector<model::DownloadScanTask> DownloadScans() {
    auto rows = downScans_->ListScanTask(ctx_, {});
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<model::DownloadScanTask>{};
  }
  // The stored file tasks by local path.
  std::map<std::string, model::TransferTaskPtr> Files() {
    auto rows = taskDao_->ListTransferTask(ctx_, {});
    EXPECT_TRUE(rows.has_value());
    std::map<std::string, model::TransferTaskPtr> out;
    if (rows) {
      for (auto& t : *rows) out[t->LocalPath] = t;
    }
    return out;
  }
  std::vector<nlohmann::json> Records(const std::string& message) const {
    std::vector<nlohmann::json> out;
    for (auto& r : sink_->Records()) {
      if (r.value("Message", "") == message) out.push_back(r);
    }
    return out;
  }

  std::shared_ptr<RecordingScanVesk> vesk_ = std::make_shared<RecordingScanVesk>();
  std::unique_ptr<dao::FileTransferTaskDao> taskDao_;
  std::unique_ptr<dao::UploadScanTaskDao> upScans_;
  std::unique_ptr<dao::DownloadScanTaskDao> downScans_;
  UploadScanDeps up_;
  DownloadScanDeps down_;
  std::vector<worker::TaskPtr> pushed_;
  std::vector<clienterror::Error> reported_;
  std::function<void()> onPush_;
  int addClientCalls_ = 0;
  clienterror::Error addClientErr_;
};

// ---- upload ----

TEST_F(ScanWorkerTest, UploadScanStoresFilesAndSubFoldersAndSkipsWhatMustNotGo) {
  const fsys::path root = dir_ / "src" / "root";
  Write(root / "a.txt", "hello");
  Write(root / "archive.tar.gz", "gz");
  Write(root / "b.JPG", "jpg");
  Write(root / "notes.TMP", "case matters");
  Write(root / "README", "plain words\n");
  Write(root / "sub" / "c.bin", "c");
  Write(dir_ / "outside" / "target.txt", "linked content");
  Write(root / "shortcut.lnk", ShellLinkTo((dir_ / "outside" / "target.txt").string()));
  Write(root / "broken.lnk", ShellLinkTo("C:\\Users\\ann\\gone.txt"));
  Write(root / "garbage.lnk", "not a link");
  for (const char* skipped : {".hidden", "~$lock.docx", "x.tmp", "movie.mp4.part", "y.swp", "page.download",
                              "x.crdownload", ".hiddendir/inner.txt"}) {
    Write(root / skipped, "skip");
  }
  fsys::create_symlink(root / "a.txt", root / "link");
  fsys::create_symlink(root / "sub", root / "dirlink");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0644), 0);
  // No size limit applies to a scan: a large (sparse) file is a child too.
  { std::ofstream(root / "big.iso"); }
  fsys::resize_file(root / "big.iso", std::int64_t{6} << 30);

  // Nor does the upload policy's size limit or category pattern: the
  // service enforces those on the transfers.
  up_.Policy->SetMaxFileSize(1);
  ASSERT_FALSE(up_.Policy->SetAllowUploadFileCategoryRegexp(".*"));
  auto scan = StoredUploadScan(root.string());
  scan->CloudFileName = "Photos";
  ProcessUploadScan(ctx_, up_, *scan, Push(), Report());

  ASSERT_EQ(vesk_->MkdirCalls().size(), 1u);
  const auto mk = vesk_->MkdirCalls()[0];
  EXPECT_EQ(mk.driveID, "drv");
  EXPECT_EQ(mk.parentID, "cloud-parent");
  EXPECT_EQ(mk.name, "Photos");
  EXPECT_EQ(mk.checkNameMode, "refuse");
  EXPECT_FALSE(mk.hosting);

  const auto files = Files();
  std::set<std::string> paths;
  for (const auto& [p, t] : files) paths.insert(p);
  const std::string target = (dir_ / "outside" / "target.txt").string();
  const std::set<std::string> want = {(root / "a.txt").string(),
                                      (root / "archive.tar.gz").string(),
                                      (root / "b.JPG").string(),
                                      (root / "big.iso").string(),
                                      (root / "notes.TMP").string(),
                                      (root / "README").string(),
                                      target};
  EXPECT_EQ(paths, want);
  for (const auto& [p, t] : files) {
    EXPECT_EQ(t->Action, model::TransferAction::kUpload) << p;
    EXPECT_EQ(t->ParentTaskID, scan->TaskID) << p;
    EXPECT_EQ(t->CloudParentFileID, "dir-1") << p;
    EXPECT_EQ(t->CloudDriveID, "drv") << p;
    EXPECT_EQ(t->MaxSpeed, 4096) << p;
    EXPECT_EQ(t->CustomInfo, "ci") << p;
    EXPECT_EQ(t->State, TaskState::kWaiting) << p;
  }
  EXPECT_EQ(files.at((root / "a.txt").string())->Size, 5);
  EXPECT_EQ(files.at((root / "big.iso").string())->Size, std::int64_t{6} << 30);
  EXPECT_EQ(files.at((root / "b.JPG").string())->CloudContentType, "JPG");
  EXPECT_EQ(files.at((root / "archive.tar.gz").string())->CloudContentType, "gz");
  EXPECT_EQ(files.at((root / "README").string())->CloudContentType, "text/plain");
  EXPECT_EQ(files.at(target)->Size, 14);
  EXPECT_EQ(files.at(target)->GetFileName(), "target.txt");

  // The sub-folder waits as its own scan; the level's own row is gone.
  const auto scans = UploadScans();
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0].LocalPath, (root / "sub").string());
  EXPECT_EQ(scans[0].CloudParentFileID, "dir-1");
  EXPECT_EQ(scans[0].ParentTaskID, scan->TaskID);
  EXPECT_EQ(scans[0].State, TaskState::kWaiting);
  EXPECT_EQ(pushed_.size(), 8u);
  ASSERT_EQ(Records("ScanTaskFinish").size(), 1u);
  EXPECT_EQ(Records("ScanTaskFinish")[0].value("TaskNum", -1), 8);
  EXPECT_EQ(Records("ScanTaskFinish")[0].value("RepeatTaskNum", -1), 0);
  // Two unreadable links, no other complaint.
  EXPECT_EQ(Records("ReadDirError").size(), 2u);
  EXPECT_TRUE(reported_.empty());

  // The next level: its cloud folder under the first, its files carry the root's id.
  auto sub = std::make_shared<model::UploadScanTask>(scans[0]);
  ProcessUploadScan(ctx_, up_, *sub, Push(), Report());
  ASSERT_EQ(vesk_->MkdirCalls().size(), 2u);
  EXPECT_EQ(vesk_->MkdirCalls()[1].parentID, "dir-1");
  EXPECT_EQ(vesk_->MkdirCalls()[1].name, "sub");
  const auto c = Files().at((root / "sub" / "c.bin").string());
  EXPECT_EQ(c->ParentTaskID, scan->TaskID);
  EXPECT_EQ(c->CloudParentFileID, "dir-2");
  EXPECT_TRUE(UploadScans().empty());
}

TEST_F(ScanWorkerTest, ShellLinkToAFolderIsListedWhereItLiesUnlessItHoldsTheScan) {
  const fsys::path root = dir_ / "src" / "r";
  Write(dir_ / "elsewhere" / "inside.txt", "i");
  Write(root / "away.lnk", ShellLinkTo((dir_ / "elsewhere").string()));
  Write(root / "self.lnk", ShellLinkTo(root.string()));
  Write(root / "up.lnk", ShellLinkTo((dir_ / "src").string()));
  auto scan = StoredUploadScan(root.string());
  ProcessUploadScan(ctx_, up_, *scan, Push(), Report());
  const auto scans = UploadScans();
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0].LocalPath, (dir_ / "elsewhere").string());
  EXPECT_EQ(scans[0].GetFileName(), "elsewhere");
  // The two that would expand into themselves are refused.
  EXPECT_EQ(Records("ReadDirError").size(), 2u);
}

// Runs every stored upload scan level by level until none is left; the
// levels run, or `cap` when the expansion would not end.
int ExpandAllUploads(const std::function<std::vector<model::UploadScanTask>()>& stored,
                     const std::function<void(model::UploadScanTask&)>& run, int cap) {
  int levels = 0;
  for (auto scans = stored(); !scans.empty(); scans = stored()) {
    for (auto& s : scans) {
      if (++levels > cap) return cap;
      run(s);
    }
  }
  return levels;
}

TEST_F(ScanWorkerTest, FolderLinksPointingAtEachOtherExpandOnceAndStop) {
  Write(dir_ / "a" / "x.txt", "x");
  Write(dir_ / "b" / "y.txt", "y");
  Write(dir_ / "a" / "to-b.lnk", ShellLinkTo((dir_ / "b").string()));
  Write(dir_ / "b" / "to-a.lnk", ShellLinkTo((dir_ / "a").string()));
  StoredUploadScan((dir_ / "a").string());
  const int levels =
      ExpandAllUploads([&] { return UploadScans(); },
                       [&](model::UploadScanTask& s) { ProcessUploadScan(ctx_, up_, s, Push(), Report()); }, 50);
  EXPECT_EQ(levels, 2);  // a, then b through its link; b's link back to a is refused
  const auto files = Files();
  EXPECT_EQ(files.size(), 2u);
  EXPECT_TRUE(files.count((dir_ / "a" / "x.txt").string()));
  EXPECT_TRUE(files.count((dir_ / "b" / "y.txt").string()));
  const auto loops = Records("ShellLinkLoop");
  ASSERT_EQ(loops.size(), 1u);
  EXPECT_EQ(loops[0].value("file_path", ""), (dir_ / "b" / "to-a.lnk").string());
  EXPECT_NE(loops[0].dump().find("already holds"), std::string::npos) << loops[0].dump();
}

TEST_F(ScanWorkerTest, LongChainOfFolderLinksIsFollowedToItsBound) {
  constexpr int kFolders = static_cast<int>(LinkedFolders::kMaxPerUpload) + 6;
  for (int i = 0; i < kFolders; ++i) {
    const fsys::path here = dir_ / ("c" + std::to_string(i));
    Write(here / "f.txt", std::to_string(i));
    if (i + 1 < kFolders) Write(here / "next.lnk", ShellLinkTo((dir_ / ("c" + std::to_string(i + 1))).string()));
  }
  StoredUploadScan((dir_ / "c0").string());
  const int levels = ExpandAllUploads(
      [&] { return UploadScans(); },
      [&](model::UploadScanTask& s) { ProcessUploadScan(ctx_, up_, s, Push(), Report()); }, 4 * kFolders);
  EXPECT_EQ(levels, static_cast<int>(LinkedFolders::kMaxPerUpload));
  EXPECT_EQ(Files().size(), LinkedFolders::kMaxPerUpload);
  const auto loops = Records("ShellLinkLoop");
  ASSERT_EQ(loops.size(), 1u);
  EXPECT_NE(loops[0].dump().find("longer than"), std::string::npos) << loops[0].dump();
}

TEST_F(ScanWorkerTest, LinksToLinkFilesAreFilesAndNeverResolvedAgain) {
  const fsys::path root = dir_ / "src" / "r";
  // Each names the other, and one names itself: read once each, as files.
  Write(root / "one.lnk", ShellLinkTo((root / "two.lnk").string()));
  Write(root / "two.lnk", ShellLinkTo((root / "one.lnk").string()));
  Write(root / "self.lnk", ShellLinkTo((root / "self.lnk").string()));
  auto scan = StoredUploadScan(root.string());
  ProcessUploadScan(ctx_, up_, *scan, Push(), Report());
  EXPECT_TRUE(UploadScans().empty());
  const auto files = Files();
  ASSERT_EQ(files.size(), 3u);
  for (const char* name : {"one.lnk", "two.lnk", "self.lnk"}) {
    const auto it = files.find((root / name).string());
    ASSERT_NE(it, files.end()) << name;
    EXPECT_EQ(it->second->Size, static_cast<std::int64_t>(fsys::file_size(root / name))) << name;
  }
}

TEST(LinkedFoldersTest, EachUploadEntersAFolderOnceWithinItsAllowance) {
  LinkedFolders links;
  links.EnterRoot("up-1", "/data/root");
  EXPECT_TRUE(links.Enter("up-1", "/data/root").Is(ErrShellLinkLoop));
  EXPECT_FALSE(links.Enter("up-1", "/data/other"));
  EXPECT_TRUE(links.Enter("up-1", "/data/other").Is(ErrShellLinkLoop));
  EXPECT_FALSE(links.Enter("up-2", "/data/other"));           // another upload has its own
  EXPECT_TRUE(links.Enter("up-2", "").Is(ErrShellLinkLoop));  // a target whose real path is unknown
}

TEST_F(ScanWorkerTest, UploadScanFallsBackToTheDetectorAndKeepsTheChildWhenItFails) {
  const fsys::path root = dir_ / "src" / "r";
  Write(root / "NOEXT", "x");
  Write(root / "dotless.", "y");  // the extension "." leaves nothing either
  up_.DetectMime = [](const std::string& path) -> clienterror::Result<std::string> {
    if (path.ends_with("NOEXT")) return std::unexpected(scanutil::ErrDetectMimeFailed);
    return std::string("application/x-test");
  };
  auto scan = StoredUploadScan(root.string());
  ProcessUploadScan(ctx_, up_, *scan, Push(), Report());
  const auto files = Files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.at((root / "NOEXT").string())->CloudContentType, "");
  EXPECT_EQ(files.at((root / "dotless.").string())->CloudContentType, "application/x-test");
  EXPECT_EQ(Records("DetectFileFailed").size(), 1u);
}

TEST_F(ScanWorkerTest, InterruptedUploadScanResumesFromItsStoredRow) {
  const fsys::path root = dir_ / "src" / "r";
  for (const char* n : {"f1", "f2", "f3"}) Write(root / n, n);
  auto scan = StoredUploadScan(root.string());
  auto [ctx, cancel] = runtime::WithCancel(ctx_);
  onPush_ = [&cancel = cancel] { cancel(); };
  ProcessUploadScan(ctx, up_, *scan, Push(), Report());
  onPush_ = nullptr;
  // Stopped after the first new child: the row stays, in Processing.
  EXPECT_EQ(pushed_.size(), 1u);
  EXPECT_EQ(Files().size(), 1u);
  auto rows = UploadScans();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].State, TaskState::kProcessing);
  EXPECT_TRUE(Records("ScanTaskFinish").empty());

  // The next run starts from the stored row, makes the folder again and
  // stores only what is missing.
  auto again = std::make_shared<model::UploadScanTask>(rows[0]);
  ProcessUploadScan(ctx_, up_, *again, Push(), Report());
  ASSERT_EQ(vesk_->MkdirCalls().size(), 2u);
  EXPECT_EQ(vesk_->MkdirCalls()[1].name, vesk_->MkdirCalls()[0].name);
  EXPECT_EQ(Files().size(), 3u);
  EXPECT_EQ(pushed_.size(), 3u);
  ASSERT_EQ(Records("ScanTaskFinish").size(), 1u);
  EXPECT_EQ(Records("ScanTaskFinish")[0].value("TaskNum", -1), 2);
  EXPECT_EQ(Records("ScanTaskFinish")[0].value("RepeatTaskNum", -1), 1);
  EXPECT_TRUE(UploadScans().empty());

  // A level whose children all exist stores and hands over nothing.
  auto third = StoredUploadScan(root.string());
  ProcessUploadScan(ctx_, up_, *third, Push(), Report());
  EXPECT_EQ(pushed_.size(), 3u);
  EXPECT_EQ(Records("ScanTaskFinish")[1].value("RepeatTaskNum", -1), 3);
  EXPECT_TRUE(UploadScans().empty());
}

TEST_F(ScanWorkerTest, UploadScanStoppedBeforeTheWorkTouchesNothing) {
  const fsys::path root = dir_ / "src" / "r";
  Write(root / "f1", "1");
  auto scan = StoredUploadScan(root.string());
  auto [ctx, cancel] = runtime::WithCancel(ctx_);
  cancel();
  ProcessUploadScan(ctx, up_, *scan, Push(), Report());
  EXPECT_TRUE(vesk_->MkdirCalls().empty());
  ASSERT_EQ(UploadScans().size(), 1u);
  EXPECT_EQ(UploadScans()[0].State, TaskState::kWaiting);
}

TEST_F(ScanWorkerTest, FailedCloudFolderLeavesTheRowWithItsError) {
  const fsys::path root = dir_ / "src" / "r";
  Write(root / "f1", "1");
  const clienterror::Code quota{"ErrTestQuota"};
  vesk_->onMkdir = [&](const scantest::MkdirCall&) -> vv::Result<std::string> { return std::unexpected(quota); };
  auto scan = StoredUploadScan(root.string());
  ProcessUploadScan(ctx_, up_, *scan, Push(), Report());
  auto rows = UploadScans();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].State, TaskState::kWaiting);
  EXPECT_EQ(rows[0].Error, "ErrTestQuota");
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_TRUE(reported_[0].Is(quota));
  EXPECT_EQ(Records("MkdirFailed").size(), 1u);
  EXPECT_TRUE(Files().empty());
}

TEST_F(ScanWorkerTest, UnreadableFolderStillGetsItsCloudFolderAndNoChildren) {
  const fsys::path root = dir_ / "src" / "locked";
  Write(root / "f1", "1");
  fs::SetFaultHookForTest(
      [](std::string_view op, std::string_view path) { return op == "open" && path.ends_with("locked") ? EACCES : 0; });
  auto scan = StoredUploadScan(root.string());
  ProcessUploadScan(ctx_, up_, *scan, Push(), Report());
  EXPECT_EQ(vesk_->MkdirCalls().size(), 1u);
  EXPECT_EQ(Records("ReadDirError").size(), 1u);
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_TRUE(fs::IsPermissionError(reported_[0]));
  EXPECT_TRUE(Files().empty());
  EXPECT_TRUE(UploadScans().empty());
}

TEST_F(ScanWorkerTest, EntryWhoseStatusFailsIsSkippedAlone) {
  const fsys::path root = dir_ / "src" / "r";
  Write(root / "bad", "1");
  Write(root / "good", "2");
  fs::SetFaultHookForTest(
      [](std::string_view op, std::string_view path) { return op == "stat" && path.ends_with("/bad") ? EIO : 0; });
  auto scan = StoredUploadScan(root.string());
  ProcessUploadScan(ctx_, up_, *scan, Push(), Report());
  const auto files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files.contains((root / "good").string()));
  const auto errs = Records("ReadDirError");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].value("file_name", ""), "bad");
}

TEST_F(ScanWorkerTest, FolderUnderAHiddenFolderMakesTheCloudFolderAndSkipsEverything) {
  const fsys::path root = dir_ / ".cache" / "r";
  Write(root / "f1", "1");
  Write(root / "d" / "f2", "2");
  auto scan = StoredUploadScan(root.string());
  ProcessUploadScan(ctx_, up_, *scan, Push(), Report());
  EXPECT_EQ(vesk_->MkdirCalls().size(), 1u);
  EXPECT_TRUE(Files().empty());
  EXPECT_TRUE(UploadScans().empty());
  EXPECT_TRUE(pushed_.empty());
}

TEST_F(ScanWorkerTest, HostingUploadMakesItsFolderThroughTheHostingCall) {
  const fsys::path root = dir_ / "src" / "r";
  Write(root / "f1", "1");
  auto scan = StoredUploadScan(root.string());
  scan->DomainMode = 1;
  ProcessUploadScan(ctx_, up_, *scan, Push(), Report());
  ASSERT_EQ(vesk_->MkdirCalls().size(), 1u);
  EXPECT_TRUE(vesk_->MkdirCalls()[0].hosting);
  EXPECT_EQ(Files().size(), 1u);
}

// ---- download ----

TEST_F(ScanWorkerTest, DownloadScanFollowsEveryPageAndNestsFolders) {
  vesk_->onList = [](const ScanListCall& c) -> vv::Result<vv::Page<vv::FileInfo>> {
    if (c.parentID == "cf-root" && c.marker.empty()) {
      return PageOf({CloudEntry("a.bin", "file", "fa", 10), CloudEntry("sub", "folder", "cf-sub")}, "m1");
    }
    if (c.parentID == "cf-root" && c.marker == "m1") return PageOf({}, "m2");  // empty, still followed
    if (c.parentID == "cf-root" && c.marker == "m2") return PageOf({CloudEntry("b.bin", "file", "fb", 20)});
    if (c.parentID == "cf-sub") return PageOf({CloudEntry("c.bin", "file", "fc", 30)});
    return PageOf({});
  };
  const fsys::path root = dir_ / "dl" / "root";
  auto scan = StoredDownloadScan(root.string());
  ProcessDownloadScan(ctx_, down_, *scan, Push(), Report());

  EXPECT_TRUE(fsys::is_directory(root));
  const auto calls = vesk_->ListCalls();
  ASSERT_EQ(calls.size(), 3u);
  const std::vector<std::string> markers = {"", "m1", "m2"};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].marker, markers[i]);
    EXPECT_EQ(calls[i].limit, 100);
    EXPECT_EQ(calls[i].fields, "head_revision_id");
    EXPECT_EQ(calls[i].domainID, "dom");
    EXPECT_EQ(calls[i].driveID, "drv");
    EXPECT_FALSE(calls[i].hosting);
  }
  auto files = Files();
  ASSERT_EQ(files.size(), 2u);
  const auto a = files.at((root / "a.bin").string());
  EXPECT_EQ(a->Action, model::TransferAction::kDownload);
  EXPECT_EQ(a->CloudFileID, "fa");
  EXPECT_EQ(a->CloudDriveID, "drv-fa");
  EXPECT_EQ(a->Size, 10);
  EXPECT_EQ(a->CloudFileSize, 10);
  EXPECT_EQ(a->LocalSha1, "SHA-fa");
  EXPECT_EQ(a->CloudSha1, "SHA-fa");
  EXPECT_EQ(a->CloudCrc64, "12310");
  EXPECT_TRUE(a->AlwaysGetLatest);
  EXPECT_EQ(a->DomainID, "dom");
  EXPECT_EQ(a->UserID, "user");
  EXPECT_EQ(a->MaxSpeed, 2048);
  EXPECT_EQ(a->ParentTaskID, scan->TaskID);
  auto scans = DownloadScans();
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0].LocalPath, (root / "sub").string());
  EXPECT_EQ(scans[0].CloudFileID, "cf-sub");
  EXPECT_EQ(scans[0].CloudDriveID, "drv-cf-sub");
  EXPECT_EQ(scans[0].ParentTaskID, scan->TaskID);
  EXPECT_EQ(scans[0].CustomInfo, "ci");
  ASSERT_EQ(Records("ScanTaskFinished").size(), 1u);
  EXPECT_EQ(Records("ScanTaskFinished")[0].value("TaskNum", -1), 3);
  EXPECT_EQ(pushed_.size(), 3u);

  auto sub = std::make_shared<model::DownloadScanTask>(scans[0]);
  ProcessDownloadScan(ctx_, down_, *sub, Push(), Report());
  EXPECT_TRUE(fsys::is_directory(root / "sub"));
  const auto c = Files().at((root / "sub" / "c.bin").string());
  EXPECT_EQ(c->ParentTaskID, scan->TaskID);
  EXPECT_TRUE(DownloadScans().empty());
}

TEST_F(ScanWorkerTest, HostileCloudNamesNeverLeaveTheScannedFolder) {
  vesk_->onList = [](const ScanListCall&) -> vv::Result<vv::Page<vv::FileInfo>> {
    return PageOf({CloudEntry("", "file", "f0"), CloudEntry(".", "folder", "f1"), CloudEntry("..", "folder", "f2"),
                   CloudEntry("..", "file", "f3"), CloudEntry("a/b", "file", "f4"),
                   CloudEntry("../evil", "folder", "f5"), CloudEntry(std::string("x\0y", 3), "file", "f6"),
                   CloudEntry("/", "file", "f7"), CloudEntry("/etc", "folder", "f8"),
                   CloudEntry("ok.txt", "file", "f9"), CloudEntry("..hidden", "file", "f10")});
  };
  const fsys::path root = dir_ / "dl" / "root";
  auto scan = StoredDownloadScan(root.string());
  ProcessDownloadScan(ctx_, down_, *scan, Push(), Report());
  std::set<std::string> paths;
  for (const auto& [p, t] : Files()) paths.insert(p);
  EXPECT_EQ(paths, (std::set<std::string>{(root / "ok.txt").string(), (root / "..hidden").string()}));
  EXPECT_TRUE(DownloadScans().empty());
  EXPECT_EQ(Records("SkipUnsafeCloudName").size(), 9u);
  EXPECT_FALSE(fsys::exists(dir_ / "dl" / "evil"));
  EXPECT_EQ(Records("ScanTaskFinished")[0].value("TaskNum", -1), 2);
}

TEST(LocalChildPathTest, JoinsOnlyNamesThatStayBelowTheFolder) {
  struct Case {
    std::string folder, name, want;  // want empty: refused
  };
  const Case cases[] = {
      {"/data/dl", "a.txt", "/data/dl/a.txt"},
      {"/data/dl/", "a.txt", "/data/dl/a.txt"},
      {"/", "a", "/a"},
      {"/data/./dl", "b", "/data/dl/b"},
      {"rel", "b", "rel/b"},
      {"/data/dl", "...", "/data/dl/..."},
      {"/data/dl", "", ""},
      {"/data/dl", ".", ""},
      {"/data/dl", "..", ""},
      {"/data/dl", "../x", ""},
      {"/data/dl", "x/..", ""},
      {"/data/dl", "/abs", ""},
      {"/data/dl", std::string("n\0ul", 4), ""},
  };
  for (const auto& c : cases) {
    auto got = LocalChildPath(c.folder, c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.folder << " + " << c.name;
      EXPECT_TRUE(got.error().Is(ErrUnsafeCloudName));
    } else {
      ASSERT_TRUE(got.has_value()) << c.folder << " + " << c.name;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST_F(ScanWorkerTest, FailedListingLeavesTheRowInProcessing) {
  const clienterror::Code down{"ErrTestNetwork"};
  vesk_->onList = [&](const ScanListCall&) -> vv::Result<vv::Page<vv::FileInfo>> { return std::unexpected(down); };
  const fsys::path root = dir_ / "dl" / "root";
  auto scan = StoredDownloadScan(root.string());
  ProcessDownloadScan(ctx_, down_, *scan, Push(), Report());
  EXPECT_TRUE(fsys::is_directory(root));  // made before the listing
  auto rows = DownloadScans();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].State, TaskState::kProcessing);
  ASSERT_EQ(reported_.size(), 1u);
  EXPECT_TRUE(reported_[0].Is(down));
  EXPECT_EQ(Records("ListFileMetaFailed").size(), 1u);
}

TEST_F(ScanWorkerTest, LocalFolderThatCannotBeMadeStopsBeforeTheListing) {
  Write(dir_ / "dl" / "plainfile", "x");
  auto scan = StoredDownloadScan((dir_ / "dl" / "plainfile" / "root").string());
  ProcessDownloadScan(ctx_, down_, *scan, Push(), Report());
  EXPECT_TRUE(vesk_->ListCalls().empty());
  EXPECT_EQ(Records("MKLocalDirFailed").size(), 1u);
  EXPECT_EQ(reported_.size(), 1u);
  ASSERT_EQ(DownloadScans().size(), 1u);
  EXPECT_EQ(DownloadScans()[0].State, TaskState::kProcessing);
}

TEST_F(ScanWorkerTest, ChildThatCannotBeStoredIsLostAndTheScanGoesOn) {
  vesk_->onList = [](const ScanListCall&) -> vv::Result<vv::Page<vv::FileInfo>> {
    return PageOf({CloudEntry("a", "file", "fa"), CloudEntry("d", "folder", "fd"), CloudEntry("b", "file", "fb")});
  };
  const fsys::path src = dir_ / "src" / "r";
  Write(src / "f1", "1");
  Write(src / "f2", "2");
  ASSERT_FALSE(taskDao_->Close());  // every file child now fails to store
  auto down = StoredDownloadScan((dir_ / "dl" / "root").string());
  ProcessDownloadScan(ctx_, down_, *down, Push(), Report());
  const auto lost = Records("ProcessScanTaskFailed");
  ASSERT_EQ(lost.size(), 2u);
  EXPECT_FALSE(lost[0].value("error", "").empty());
  EXPECT_EQ(Records("ScanTaskFinished")[0].value("TaskNum", -1), 1);  // the folder
  EXPECT_EQ(pushed_.size(), 1u);

  auto up = StoredUploadScan(src.string());
  ProcessUploadScan(ctx_, up_, *up, Push(), Report());
  EXPECT_EQ(Records("InsertDaoFailed").size(), 2u);
  EXPECT_EQ(Records("ScanTaskFinish")[0].value("TaskNum", -1), 0);
  EXPECT_TRUE(UploadScans().empty());
}

TEST_F(ScanWorkerTest, SecondDownloadRunCountsRepeatsAndStoresNothing) {
  vesk_->onList = [](const ScanListCall&) -> vv::Result<vv::Page<vv::FileInfo>> {
    return PageOf({CloudEntry("a", "file", "fa"), CloudEntry("d", "folder", "fd")});
  };
  const fsys::path root = dir_ / "dl" / "root";
  auto first = StoredDownloadScan(root.string());
  ProcessDownloadScan(ctx_, down_, *first, Push(), Report());
  ASSERT_EQ(pushed_.size(), 2u);
  auto second = StoredDownloadScan(root.string());
  ProcessDownloadScan(ctx_, down_, *second, Push(), Report());
  EXPECT_EQ(pushed_.size(), 2u);
  const auto done = Records("ScanTaskFinished");
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[1].value("TaskNum", -1), 0);
  EXPECT_EQ(done[1].value("RepeatTaskNum", -1), 2);
  // The sub-scan of the first run is all that is left.
  ASSERT_EQ(DownloadScans().size(), 1u);
  EXPECT_EQ(DownloadScans()[0].CloudFileID, "fd");
}

TEST_F(ScanWorkerTest, DownloadScanStoppedAfterAChildKeepsItsRow) {
  vesk_->onList = [](const ScanListCall&) -> vv::Result<vv::Page<vv::FileInfo>> {
    return PageOf({CloudEntry("a", "file", "fa"), CloudEntry("b", "file", "fb")});
  };
  auto scan = StoredDownloadScan((dir_ / "dl" / "root").string());
  auto [ctx, cancel] = runtime::WithCancel(ctx_);
  onPush_ = [&cancel = cancel] { cancel(); };
  ProcessDownloadScan(ctx, down_, *scan, Push(), Report());
  EXPECT_EQ(pushed_.size(), 1u);
  EXPECT_EQ(Files().size(), 1u);
  ASSERT_EQ(DownloadScans().size(), 1u);
  EXPECT_EQ(DownloadScans()[0].State, TaskState::kProcessing);
}

TEST_F(ScanWorkerTest, AnonymousDownloadRegistersItsClientFirst) {
  auto scan = StoredDownloadScan((dir_ / "dl" / "root").string());
  scan->UserID = "anonymous";
  addClientErr_ = clienterror::Plain("no client");
  ProcessDownloadScan(ctx_, down_, *scan, Push(), Report());
  EXPECT_EQ(addClientCalls_, 1);
  EXPECT_EQ(Records("AddClientFailed").size(), 1u);
  EXPECT_TRUE(vesk_->ListCalls().empty());
  EXPECT_EQ(DownloadScans()[0].State, TaskState::kWaiting);

  addClientErr_ = nullptr;
  ProcessDownloadScan(ctx_, down_, *scan, Push(), Report());
  EXPECT_EQ(addClientCalls_, 2);
  EXPECT_EQ(vesk_->ListCalls().size(), 1u);
  EXPECT_TRUE(DownloadScans().empty());
}

TEST_F(ScanWorkerTest, HostingDownloadHandsOverRepeatsAndLeavesStandardFieldsUnset) {
  vesk_->onList = [](const ScanListCall&) -> vv::Result<vv::Page<vv::FileInfo>> {
    return PageOf({CloudEntry("a", "file", "fa", 3)});
  };
  const fsys::path root = dir_ / "dl" / "root";
  for (int run = 0; run < 2; ++run) {
    auto scan = StoredDownloadScan(root.string());
    scan->DomainMode = 1;
    ProcessDownloadScan(ctx_, down_, *scan, Push(), Report());
  }
  ASSERT_EQ(vesk_->ListCalls().size(), 2u);
  EXPECT_TRUE(vesk_->ListCalls()[0].hosting);
  EXPECT_EQ(pushed_.size(), 2u);  // the repeat is handed over too
  const auto a = Files().at((root / "a").string());
  EXPECT_EQ(a->CloudSha1, "");
  EXPECT_FALSE(a->AlwaysGetLatest);
  EXPECT_EQ(a->LocalSha1, "SHA-fa");
  EXPECT_TRUE(DownloadScans().empty());
  EXPECT_TRUE(Records("ScanTaskFinished").empty());
}

}  // namespace
}  // namespace sylvane::datatransfer::taskmanager
