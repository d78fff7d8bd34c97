// The parallel downloader against the drive-service simulator with nginx as
// object storage (and the storage stub for a cut or stalled answer): the
// target equals the cloud file and its combined CRC-64 the simulator's,
// resume fetches only missing parts, a corrupted object and changed cloud
// copies are refused, names are found for auto-rename, and no partial file
// ever stands under the target name.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "sylvane/common/datatransfer/singlefiletransfer/hash/crc64.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/download/downloader.h"
#include "sylvane/common/datatransfer/singlefiletransfer/vesk/parttransfer/errors.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/runtime/timetext.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/testing/wait.h"
#include "tests/transfer/drive_storage_fixture.h"

namespace sylvane::datatransfer::download {
namespace {

using namespace std::chrono_literals;
using runtime::Context;
using sdk::kettu::Json;
using transferpeer::RandomText;
using transferpeer::ReadFile;
using transferpeer::WriteFile;

std::uint64_t Crc(std::string_view s) { return hash::Crc64Update(0, std::as_bytes(std::span(s.data(), s.size()))); }

class DownloadPeerTest : public transferpeer::DriveStorageFixture {
 protected:
  void SetUp() override {
    DriveStorageFixture::SetUp();
    dl_ = std::make_shared<FileParallelDownloader>(vesk_, conn_, log::Logger(), callback_, false);
  }

  // A cloud file and a task for it, with the cloud CRC-64 the manager
  // stores.
  std::shared_ptr<model::TransferTask> Prepared(const std::string& name, const std::string& content,
                                                std::int64_t part_size, int workers) {
    const std::string id = CloudFile(name, content);
    auto t = DownloadTask(id, Local(name), static_cast<std::int64_t>(content.size()), part_size, workers);
    t->CloudCrc64 = CloudInfo(id).Crc64Hash();
    t->CloudSha1 = CloudInfo(id).ContentHash();
    return t;
  }

  // Files of the local folder whose names end in ".download".
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(local_.path())) {
      const std::string n = e.path().filename().string();
      if (n.size() > 9 && n.substr(n.size() - 9) == ".download") out.push_back(n);
    }
    return out;
  }

  // Moves parts 1 to `upTo` to the fetched list with the CRC-64 of their
  // bytes in `content`, as an earlier run recorded them.
  static void RecordFetched(model::TransferTask& task, const std::string& content, int upTo) {
    std::vector<model::TransferPartPtr> todo;
    for (const auto& p : task.ToDoPartList) {
      if (p->PartNumber > upTo) {
        todo.push_back(p);
        continue;
      }
      p->Crc64 = std::to_string(Crc(
          std::string_view(content).substr(static_cast<std::size_t>(p->Offset), static_cast<std::size_t>(p->Size))));
      p->Completed = true;
      task.CompletedPartList.push_back(p);
    }
    task.ToDoPartList = todo;
  }

  // Ranged GETs nginx answered for a file id.
  std::vector<std::string> Gets(const std::string& id) const {
    std::vector<std::string> out;
    for (const auto& l : StorageRequests("GET")) {
      if (l.find("/" + id + "?") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  // Makes the simulator hand out this download answer for every file.
  void ScriptDownloadInfo(const std::string& url, std::int64_t size, const std::string& hash, const std::string& crc) {
    const std::string exp = runtime::FormatRFC3339Milli(runtime::Time::FromSys(runtime::SystemClock()->Now() + 1h));
    Json::Object body{{"url", Json(url)},        {"size", Json(size)},        {"content_hash", Json(hash)},
                      {"crc64_hash", Json(crc)}, {"revision_id", Json("r1")}, {"expiration", Json(exp)}};
    Script({{"path", Json("/v2/file/get_download_url")},
            {"times", Json(0)},
            {"status", Json(200)},
            {"body", Json(Write(Json(std::move(body))))}});
  }

  std::shared_ptr<FileParallelDownloader> dl_;
  Context ctx_ = Context::Background();
};

TEST_F(DownloadPeerTest, PartsFetchedInParallelLandWholeUnderTheTarget) {
  struct Case {
    const char* name;
    std::size_t size;
    std::int64_t part_size;
    int workers;
  };
  const std::vector<Case> cases = {
      {"empty", 0, 64 * 1024, 1},
      {"one-byte", 1, 64 * 1024, 1},
      {"w1", 1536 * 1024 + 3, 128 * 1024, 1},
      {"w3", 1536 * 1024 + 3, 128 * 1024, 3},
      {"w10", 1536 * 1024 + 3, 128 * 1024, 10},
  };
  unsigned seed = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    callback_->Clear();
    const std::string content = RandomText(c.size, seed++);
    auto task = Prepared(c.name, content, c.part_size, c.workers);
    const clienterror::Error err = dl_->Download(ctx_, *task);
    ASSERT_FALSE(err) << err.Verbose();
    EXPECT_EQ(ReadFile(Local(c.name)), content);
    EXPECT_TRUE(TempFiles().empty());
    if (c.size > 0) {
      EXPECT_EQ(task->LocalCrc64, task->CloudCrc64);
      EXPECT_EQ(task->LocalCrc64, std::to_string(Crc(content)));
    }
    EXPECT_EQ(task->CompletedPartList.size(), task->ToDoPartList.size());
    EXPECT_EQ(task->TransferredSize.load(), static_cast<std::int64_t>(c.size));
    struct stat st {};
    ASSERT_EQ(stat(Local(c.name).c_str(), &st), 0);
    EXPECT_EQ(task->Ino, st.st_ino);
    EXPECT_EQ(task->LocalModifyAt, localfile::ModTime(st));
    EXPECT_FALSE(task->IsOverwritten);
    EXPECT_EQ(callback_->Outline(), (std::vector<std::string>{"begin", "created", "complete"}));
    EXPECT_EQ(callback_->Parts().size(), task->ToDoPartList.size());
    EXPECT_TRUE(task->ProcessingPartMap.empty());
  }
}

TEST_F(DownloadPeerTest, ResumeFetchesOnlyTheMissingParts) {
  const std::int64_t part = 64 * 1024;
  const std::string content = RandomText(6 * part + 10, 7);
  auto task = Prepared("resume.bin", content, part, 3);
  // An earlier run stored parts 1 to 3 in the temporary file.
  const std::string temp = DownloadTempPath(*task);
  WriteFile(temp, content.substr(0, 3 * part));
  RecordFetched(*task, content, 3);
  ASSERT_FALSE(dl_->Download(ctx_, *task));
  EXPECT_EQ(ReadFile(Local("resume.bin")), content);
  EXPECT_EQ(task->LocalCrc64, task->CloudCrc64);
  const auto gets = Gets(task->CloudFileID);
  EXPECT_EQ(gets.size(), 4u);
  for (const auto& l : gets) {
    for (int n = 0; n < 3; ++n) EXPECT_EQ(l.find("bytes=" + std::to_string(n * part) + "-"), std::string::npos) << l;
  }
}

// A power loss keeps a part's record but not always its bytes: parts
// recorded as fetched whose bytes in the temporary file do not give the
// recorded CRC-64 are fetched again, the sound ones are not.
TEST_F(DownloadPeerTest, RecordedPartsWhoseBytesDifferAreFetchedAgain) {
  const std::int64_t part = 64 * 1024;
  const std::string content = RandomText(4 * part + 10, 19);
  struct Case {
    const char* what;
    void (*damage)(std::string& temp, std::int64_t part);
    int refetched;  // part number fetched again besides 4 and 5
  };
  const Case cases[] = {
      {"4 KiB zeroed inside part 2", [](std::string& t, std::int64_t p) { t.replace(p + 100, 4096, 4096, '\0'); }, 2},
      {"part 3 zeroed whole", [](std::string& t, std::int64_t p) { t.replace(2 * p, p, p, '\0'); }, 3},
      {"one byte of part 1 flipped", [](std::string& t, std::int64_t) { t[7] = static_cast<char>(t[7] ^ 1); }, 1},
      {"nothing damaged", [](std::string&, std::int64_t) {}, 0},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "recorded" + std::to_string(round++) + ".bin";
    auto task = Prepared(name, content, part, 3);
    std::string temp = content.substr(0, 3 * part);
    c.damage(temp, part);
    WriteFile(DownloadTempPath(*task), temp);
    RecordFetched(*task, content, 3);
    const clienterror::Error err = dl_->Download(ctx_, *task);
    ASSERT_FALSE(err) << err.Verbose();
    EXPECT_TRUE(ReadFile(Local(name)) == content);
    std::set<std::int64_t> fetched;
    for (const auto& l : Gets(task->CloudFileID)) {
      for (int n = 0; n < 5; ++n) {
        if (l.find("bytes=" + std::to_string(n * part) + "-") != std::string::npos) fetched.insert(n + 1);
      }
    }
    std::set<std::int64_t> want{4, 5};
    if (c.refetched) want.insert(c.refetched);
    EXPECT_EQ(fetched, want);
  }
}

// A run killed after it renamed the temporary file into place but before
// the task was recorded as done: the next run finds every part recorded as
// fetched and no temporary file. It fetches every part again instead of
// renaming a new empty file over the target.
TEST_F(DownloadPeerTest, RecordedPartsWithoutTheirTemporaryFileAreFetchedAgain) {
  const std::int64_t part = 64 * 1024;
  const std::string content = RandomText(3 * part + 10, 12);
  auto task = Prepared("gone.bin", content, part, 2);
  for (const auto& p : task->ToDoPartList) {
    p->Crc64 = std::to_string(
        Crc(std::string_view(content).substr(static_cast<std::size_t>(p->Offset), static_cast<std::size_t>(p->Size))));
    p->Completed = true;
    task->CompletedPartList.push_back(p);
  }
  const std::size_t parts = task->ToDoPartList.size();
  task->ToDoPartList.clear();
  WriteFile(Local("gone.bin"), "what the earlier run renamed into place");
  ASSERT_FALSE(std::filesystem::exists(DownloadTempPath(*task)));

  const clienterror::Error err = dl_->Download(ctx_, *task);
  ASSERT_FALSE(err) << err.Verbose();
  const std::string got = ReadFile(Local("gone.bin"));
  EXPECT_EQ(got.size(), content.size());
  EXPECT_TRUE(got == content);
  EXPECT_EQ(Gets(task->CloudFileID).size(), parts);
  EXPECT_EQ(task->LocalCrc64, task->CloudCrc64);
  EXPECT_TRUE(TempFiles().empty());
}

// Part records that do not cover the file (and no CRC-64 to tell): the
// short temporary file never goes under the final name.
TEST_F(DownloadPeerTest, ShortTemporaryFileIsNeverRenamedIntoPlace) {
  const std::int64_t part = 64 * 1024;
  const std::string content = RandomText(3 * part + 10, 13);
  auto task = Prepared("short.bin", content, part, 2);
  // No CRC anywhere, so only the size guard stands before the rename.
  task->CloudCrc64.clear();
  ScriptDownloadInfo(nginx_->url("/" + task->CloudFileID + "?x-pelk-expires=4000000000"), task->Size, "", "");
  WriteFile(DownloadTempPath(*task), content.substr(0, part));
  auto first = task->ToDoPartList.front();
  first->Completed = true;
  task->CompletedPartList.push_back(first);
  task->ToDoPartList.clear();
  WriteFile(Local("short.bin"), "the user's file");

  EXPECT_TRUE(dl_->Download(ctx_, *task).Is(ErrTempFileIncomplete));
  EXPECT_EQ(ReadFile(Local("short.bin")), "the user's file");
  EXPECT_EQ(callback_->Outline(), (std::vector<std::string>{"begin", "created", "canceled"}));
}

TEST_F(DownloadPeerTest, CorruptedObjectFailsTheCrcCheckAndLeavesTheTargetAlone) {
  const std::string content = RandomText(300 * 1024, 8);
  auto task = Prepared("bad.bin", content, 64 * 1024, 3);
  std::string corrupt = content;
  corrupt[1234] ^= 1;
  nginx_->put(task->CloudFileID, corrupt);
  EXPECT_TRUE(dl_->Download(ctx_, *task).Is(ErrCRCNotMatch));
  EXPECT_TRUE(task->Error.Is(ErrCRCNotMatch));
  EXPECT_NE(task->LocalCrc64, task->CloudCrc64);
  EXPECT_FALSE(std::filesystem::exists(Local("bad.bin")));
  EXPECT_EQ(TempFiles().size(), 1u);  // kept for the manager's next run
  EXPECT_EQ(callback_->Outline(), (std::vector<std::string>{"begin", "created", "canceled"}));
}

// A task made without a CRC of its own, as the sync engine makes them, while
// the storage already holds other bytes for the file than the revision the
// task asks for (the object was rewritten before the cloud's record of it):
// the bytes are checked against the CRC the cloud gives for that revision
// and never renamed into place.
TEST_F(DownloadPeerTest, WithoutItsOwnCrcATaskIsCheckedAgainstTheRevisions) {
  const std::int64_t part = 64 * 1024;
  const std::string revision = RandomText(3 * part + 100, 40);
  const std::string newer = RandomText(5 * part, 41);
  struct Case {
    const char* name;
    std::string stored;  // what the storage serves for the file
    bool kept;           // the revision's own bytes come down
  };
  const std::vector<Case> cases = {
      {"same.bin", revision, true},
      {"prefix.bin", newer.substr(0, revision.size()), false},  // a longer new content cut at the old size
      {"mixed.bin", revision.substr(0, 2 * part) + newer.substr(2 * part, revision.size() - 2 * part), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    callback_->Clear();
    const std::string id = CloudFile(c.name, revision);
    nginx_->put(id, c.stored);
    WriteFile(Local(c.name), "the last synced copy");
    auto task = DownloadTask(id, Local(c.name), static_cast<std::int64_t>(revision.size()), part, 3);
    ASSERT_TRUE(task->CloudCrc64.empty());

    const clienterror::Error err = dl_->Download(ctx_, *task);
    EXPECT_EQ(task->CloudCrc64, std::to_string(Crc(revision)));
    EXPECT_EQ(task->LocalCrc64, std::to_string(Crc(c.stored)));
    if (c.kept) {
      ASSERT_FALSE(err) << err.Verbose();
      EXPECT_TRUE(ReadFile(Local(c.name)) == revision);
      EXPECT_EQ(callback_->Outline(), (std::vector<std::string>{"begin", "created", "complete"}));
    } else {
      EXPECT_TRUE(err.Is(ErrCRCNotMatch)) << err.Verbose();
      EXPECT_TRUE(ReadFile(Local(c.name)) == "the last synced copy");
      EXPECT_EQ(callback_->Outline(), (std::vector<std::string>{"begin", "created", "canceled"}));
    }
  }
}

// The owner is asked before the whole temporary file replaces the target;
// a refusal leaves the target as it is and ends the attempt.
class BeforeRenameHook final : public callback::TransferCallback {
 public:
  void OnFileCreated(model::TransferTask&) override {}
  void OnPartCompleted(const Context&, model::TransferTask&, model::TransferPart&) override {}
  void OnTaskBegin(model::TransferTask&) override {}
  void OnTaskCanceled(model::TransferTask&) override { ++canceled; }
  void OnTaskComplete(model::TransferTask&) override { ++completed; }
  clienterror::Error OnBeforeRename(model::TransferTask& t) override {
    tempSize = static_cast<std::int64_t>(std::filesystem::file_size(t.GetDownloadTempPath()));
    return refuse ? clienterror::Plain("target changed") : clienterror::Error();
  }
  clienterror::Error OnBeforeMakeFolder(model::TransferTask& t) override {
    foldersAsked.push_back(t.LocalPath);
    return refuseFolder ? clienterror::Plain("folder renamed meanwhile") : clienterror::Error();
  }
  bool refuse = false, refuseFolder = false;
  std::int64_t tempSize = -1;
  int canceled = 0, completed = 0;
  std::vector<std::string> foldersAsked;
};

TEST_F(DownloadPeerTest, OwnerIsAskedBeforeTheTargetIsReplaced) {
  auto hook = std::make_shared<BeforeRenameHook>();
  auto dl = std::make_shared<FileParallelDownloader>(vesk_, conn_, log::Logger(), hook, true);
  const std::string content = RandomText(200 * 1024, 21);
  auto task = Prepared("asked.bin", content, 64 * 1024, 2);
  WriteFile(Local("asked.bin"), "the user's own");
  hook->refuse = true;
  EXPECT_TRUE(dl->Download(ctx_, *task));
  EXPECT_EQ(hook->tempSize, static_cast<std::int64_t>(content.size())) << "asked once the file is whole";
  EXPECT_EQ(ReadFile(Local("asked.bin")), "the user's own");
  EXPECT_EQ(hook->canceled, 1);
  hook->refuse = false;
  auto again = Prepared("asked2.bin", content, 64 * 1024, 2);
  ASSERT_FALSE(dl->Download(ctx_, *again));
  EXPECT_EQ(ReadFile(Local("asked2.bin")), content);
  EXPECT_EQ(hook->completed, 1);
}

// A target whose folder is missing: the owner is asked before the folder is
// made. A refusal makes nothing and fails the attempt with the value the
// failure tables know; otherwise the folder is made and the file lands. A
// folder that is there is never asked about.
TEST_F(DownloadPeerTest, OwnerIsAskedBeforeAMissingFolderIsMade) {
  auto hook = std::make_shared<BeforeRenameHook>();
  auto dl = std::make_shared<FileParallelDownloader>(vesk_, conn_, log::Logger(), hook, true);
  const std::string content = RandomText(100 * 1024, 22);
  const std::string id = CloudFile("moved.bin", content);
  auto task = DownloadTask(id, Local("old/sub/moved.bin"), static_cast<std::int64_t>(content.size()), 64 * 1024, 2);
  hook->refuseFolder = true;
  const clienterror::Error err = dl->Download(ctx_, *task);
  EXPECT_EQ(err, ErrLocalFolderRefused) << err.Verbose();
  EXPECT_EQ(task->Error, ErrLocalFolderRefused);
  EXPECT_FALSE(std::filesystem::exists(Local("old"))) << "a folder renamed meanwhile came back";
  EXPECT_EQ(hook->foldersAsked, std::vector<std::string>{Local("old/sub/moved.bin")});
  EXPECT_EQ(hook->canceled, 1);
  EXPECT_EQ(hook->completed, 0);

  hook->refuseFolder = false;
  auto again = DownloadTask(id, Local("new/sub/moved.bin"), static_cast<std::int64_t>(content.size()), 64 * 1024, 2);
  ASSERT_FALSE(dl->Download(ctx_, *again));
  EXPECT_EQ(ReadFile(Local("new/sub/moved.bin")), content);
  EXPECT_EQ(hook->foldersAsked.size(), 2u);
  auto there = DownloadTask(id, Local("new/sub/again.bin"), static_cast<std::int64_t>(content.size()), 64 * 1024, 2);
  ASSERT_FALSE(dl->Download(ctx_, *there));
  EXPECT_EQ(hook->foldersAsked.size(), 2u);
  EXPECT_EQ(hook->completed, 2);
}

TEST_F(DownloadPeerTest, StaleLongerTemporaryFileIsCutToTheSize) {
  const std::string content = RandomText(200 * 1024, 9);
  auto task = Prepared("shrunk.bin", content, 64 * 1024, 2);
  WriteFile(DownloadTempPath(*task), std::string(content.size() + 5000, 'x'));
  ASSERT_FALSE(dl_->Download(ctx_, *task));
  EXPECT_EQ(ReadFile(Local("shrunk.bin")), content);
}

TEST_F(DownloadPeerTest, IdenticalTargetCountsAsAlreadyDownloadedUnlessTheCheckIsOff) {
  const std::string content = RandomText(100 * 1024, 10);
  auto task = Prepared("same.bin", content, 64 * 1024, 2);
  WriteFile(Local("same.bin"), content);
  ASSERT_FALSE(dl_->Download(ctx_, *task));
  EXPECT_TRUE(task->SkipRenameTempFile);
  EXPECT_EQ(task->LocalSha1, task->CloudSha1);
  struct stat st {};
  ASSERT_EQ(stat(Local("same.bin").c_str(), &st), 0);
  EXPECT_EQ(task->Ino, st.st_ino);
  EXPECT_TRUE(Gets(task->CloudFileID).empty());
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_EQ(callback_->Outline(), (std::vector<std::string>{"begin", "complete"}));

  auto again = DownloadTask(task->CloudFileID, Local("same.bin"), task->Size, 64 * 1024, 2);
  dl_->SetDisableAlreadyDownloadCheck(true);
  ASSERT_FALSE(dl_->Download(ctx_, *again));
  EXPECT_EQ(nginx_->accessLogOf(2).size(), 2u);
  EXPECT_TRUE(again->IsOverwritten);
  EXPECT_EQ(ReadFile(Local("same.bin")), content);
}

TEST_F(DownloadPeerTest, WithoutACloudHashAnUnreadableTargetIsNotAlreadyThere) {
  // A folder stands at the target: its size can match, its bytes cannot be
  // read, and the cloud gives no hash to compare with.
  ASSERT_TRUE(std::filesystem::create_directory(Local("folder")));
  struct stat st {};
  ASSERT_EQ(stat(Local("folder").c_str(), &st), 0);
  const std::string content = RandomText(static_cast<std::size_t>(st.st_size), 11);
  nginx_->put("blob", content);
  ScriptDownloadInfo(nginx_->url("/blob?x-pelk-expires=4000000000"), st.st_size, "", "");
  auto task = DownloadTask("any", Local("folder"), st.st_size, 64 * 1024, 1);
  const clienterror::Error err = dl_->Download(ctx_, *task);
  EXPECT_TRUE(err);  // the rename onto a folder fails; it is never "already downloaded"
  EXPECT_FALSE(task->SkipRenameTempFile);
  EXPECT_EQ(callback_->Outline().back(), "canceled");
}

TEST_F(DownloadPeerTest, AutoRenameFindsAFreeNameAndOtherwiseTheTargetIsReplaced) {
  const std::string content = RandomText(1000, 12);
  auto task = Prepared("x.txt", content, 64 * 1024, 1);
  WriteFile(Local("x.txt"), "old");
  WriteFile(Local("x(1).txt"), "older");
  task->CheckNameMode = "auto_rename";
  ASSERT_FALSE(dl_->Download(ctx_, *task));
  EXPECT_EQ(task->LocalPath, Local("x(2).txt"));
  EXPECT_EQ(ReadFile(Local("x(2).txt")), content);
  EXPECT_EQ(ReadFile(Local("x.txt")), "old");
  EXPECT_FALSE(task->IsOverwritten);

  auto replace = DownloadTask(task->CloudFileID, Local("x.txt"), task->Size, 64 * 1024, 1);
  ASSERT_FALSE(dl_->Download(ctx_, *replace));
  EXPECT_TRUE(replace->IsOverwritten);
  EXPECT_EQ(ReadFile(Local("x.txt")), content);

  struct Case {
    const char* path;
    std::vector<const char*> taken;
    const char* want;
  };
  const std::vector<Case> names = {
      {"report.pdf", {"report.pdf"}, "report(1).pdf"}, {"report.pdf", {"report.pdf", "report(1).pdf"}, "report(2).pdf"},
      {"a.tar.gz", {"a.tar.gz"}, "a.tar(1).gz"},       {"README", {"README"}, "README(1)"},
      {".profile", {".profile"}, "(1).profile"},       {"free.txt", {}, "free.txt"},
  };
  for (const auto& c : names) {
    transferpeer::TempDir d;
    for (const char* t : c.taken) d.Write(t, "");
    EXPECT_EQ(AutoRenamePath(d.File(c.path)), d.File(c.want)) << c.path;
  }
}

TEST_F(DownloadPeerTest, RenameRefusedForPermissionIsTriedFourTimes) {
  // The folder turns immutable once the temporary file is open in it, so
  // the parts land but the rename onto the target is refused (root too).
  ASSERT_TRUE(std::filesystem::create_directory(Local("locked")));
  const std::string content = RandomText(100 * 1024, 15);
  const std::string id = CloudFile("f.bin", content);
  auto task = DownloadTask(id, Local("locked/f.bin"), static_cast<std::int64_t>(content.size()), 64 * 1024, 2);
  auto clock = std::make_shared<runtime::FakeClock>(runtime::SystemClock()->Now());
  testutil::ScopedLogCapture logs;
  FileParallelDownloader dl(vesk_, conn_, log::Logger(), callback_, false, DownloaderEnv{clock, nullptr});
  const std::string folder = Local("locked");
  // Immutable folders need the capability and a file system that has them.
  if (std::system(("chattr +i " + folder + " 2>/dev/null && chattr -i " + folder).c_str()) != 0) {
    GTEST_SKIP() << "chattr +i is not available here";
  }
  struct Unlock {
    std::string dir;
    ~Unlock() { (void)std::system(("chattr -i " + dir).c_str()); }
  } unlock{folder};
  callback_->on_part = [&, locked = false](model::TransferTask&, model::TransferPart&) mutable {
    if (!locked) locked = std::system(("chattr +i " + folder).c_str()) == 0;
  };
  auto fut = std::async(std::launch::async, [&] { return dl.Download(ctx_, *task); });
  int waits = 0;
  while (fut.wait_for(0ms) != std::future_status::ready) {
    if (clock->WaitForPending(1, 20ms)) {
      ++waits;
      clock->Advance(61s);
    }
  }
  const clienterror::Error err = fut.get();
  callback_->on_part = nullptr;
  EXPECT_EQ(localfile::ErrnoOf(err), EPERM) << err.Verbose();
  // Four attempts, the waits between them on the injected clock (one
  // advance may cover two waits, so only their presence is counted).
  std::vector<std::int64_t> attempts;
  for (const auto& r : logs.sink().Records()) {
    if (r.value("Message", "") == "RenameFileFailed") attempts.push_back(r.value("Retry", -1));
  }
  EXPECT_EQ(attempts, (std::vector<std::int64_t>{0, 1, 2, 3}));
  EXPECT_GE(waits, 1);
  EXPECT_FALSE(std::filesystem::exists(task->LocalPath));
  EXPECT_TRUE(std::filesystem::exists(DownloadTempPath(*task)));
  EXPECT_EQ(callback_->Outline().back(), "canceled");
}

TEST_F(DownloadPeerTest, CanceledTaskRemovesItsTemporaryFileAPausedOneKeepsIt) {
  const std::string content = RandomText(8 * 64 * 1024, 13);
  for (bool canceled : {true, false}) {
    SCOPED_TRACE(canceled ? "canceled" : "stopped");
    auto task = Prepared(canceled ? "c.bin" : "p.bin", content, 64 * 1024, 1);
    auto cc = runtime::WithCancel(ctx_);
    callback_->on_part = [&](model::TransferTask& t, model::TransferPart&) {
      if (canceled) t.State = model::TaskState::kCanceled;
      cc.cancel();
    };
    EXPECT_TRUE(dl_->Download(cc.ctx, *task).Is(ErrDownloadStop));
    callback_->on_part = nullptr;
    EXPECT_TRUE(task->Error.Is(ErrDownloadStop));
    EXPECT_FALSE(std::filesystem::exists(task->LocalPath));
    EXPECT_EQ(std::filesystem::exists(DownloadTempPath(*task)), !canceled);
    // Every worker has ended: the record can go at once.
    task.reset();
  }
}

// A folder renamed while a download into it runs takes the working file
// along: the task looks for it only under its own path, so wherever it went
// it is removed, whether the run ends on the missing file or on a stop.
TEST_F(DownloadPeerTest, WorkingFileTakenAlongByARenamedFolderIsRemoved) {
  const std::string content = RandomText(8 * 64 * 1024, 14);
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped" : "running on");
    const std::string from = stopped ? "a1" : "a2", to = stopped ? "b1" : "b2";
    std::filesystem::create_directories(Local(from));
    const std::string id = CloudFile(from + ".bin", content);
    auto task = DownloadTask(id, Local(from + "/f.bin"), static_cast<std::int64_t>(content.size()), 64 * 1024, 1);
    const std::string working = std::filesystem::path(DownloadTempPath(*task)).filename().string();
    auto cc = runtime::WithCancel(ctx_);
    bool renamed = false;
    callback_->on_part = [&](model::TransferTask&, model::TransferPart&) {
      if (renamed) return;
      renamed = true;
      std::filesystem::rename(Local(from), Local(to));
      ASSERT_TRUE(std::filesystem::exists(Local(to + "/" + working)));
      if (stopped) cc.cancel();
    };
    const clienterror::Error err = dl_->Download(cc.ctx, *task);
    callback_->on_part = nullptr;
    ASSERT_TRUE(renamed);
    EXPECT_TRUE(err) << "a file that left its path never counts as downloaded";
    if (stopped) {
      EXPECT_TRUE(err.Is(ErrDownloadStop)) << err.Verbose();
    }
    EXPECT_FALSE(std::filesystem::exists(Local(to + "/" + working)));
    EXPECT_TRUE(std::filesystem::is_empty(Local(to)));
    EXPECT_FALSE(std::filesystem::exists(Local(from)));
  }
}

// An earlier run's working file, taken along by a folder renamed before the
// task runs again: the new run fetches every part into a new working file,
// and first tells the owner that the earlier one (by its number) is no
// longer at its path. A working file still in place is not reported.
TEST_F(DownloadPeerTest, ResumedRunReportsAnEarlierWorkingFileThatLeftItsPath) {
  const std::int64_t part = 64 * 1024;
  const std::string content = RandomText(4 * part + 10, 15);
  for (bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved" : "in place");
    auto task = Prepared(moved ? "moved.bin" : "kept.bin", content, part, 2);
    const std::string temp = DownloadTempPath(*task);
    WriteFile(temp, content.substr(0, 2 * part));
    RecordFetched(*task, content, 2);
    struct stat st {};
    ASSERT_EQ(::stat(temp.c_str(), &st), 0);
    task->Ino = static_cast<std::uint64_t>(st.st_ino);
    const std::uint64_t earlier = task->Ino;
    if (moved) {
      std::filesystem::create_directories(Local("renamed"));
      std::filesystem::rename(temp, Local("renamed/aside"));
    }
    callback_->Clear();
    callback_->missing_ino = 0;
    const clienterror::Error err = dl_->Download(ctx_, *task);
    ASSERT_FALSE(err) << err.Verbose();
    EXPECT_EQ(ReadFile(task->LocalPath), content);
    const auto outline = callback_->Outline();
    EXPECT_EQ(std::count(outline.begin(), outline.end(), "missing"), moved ? 1 : 0);
    if (moved) {
      const auto at = [&](const char* e) { return std::find(outline.begin(), outline.end(), e) - outline.begin(); };
      EXPECT_LT(at("missing"), at("created")) << "before the new working file is made";
      EXPECT_EQ(callback_->missing_ino, earlier);
    }
  }
}

TEST_F(DownloadPeerTest, CutOrStalledStorageEndsWithAnErrorNotAHang) {
  auto stub = transferpeer::StartStorageStub();
  const std::string base = "http://127.0.0.1:" + std::to_string(stub->port());
  const std::int64_t size = 1 << 20;
  ScriptDownloadInfo(base + "/data/short/f?x-pelk-expires=4000000000", size, "", "");
  auto cut = DownloadTask("any", Local("cut.bin"), size, 256 * 1024, 2);
  EXPECT_TRUE(dl_->Download(ctx_, *cut));
  EXPECT_FALSE(std::filesystem::exists(Local("cut.bin")));

  Script({{"path", Json("/v2/file/get_download_url")}, {"clear", Json(true)}});
  ScriptDownloadInfo(base + "/data/stall/f?x-pelk-expires=4000000000", size, "", "");
  auto stalled = DownloadTask("any", Local("stall.bin"), size, 256 * 1024, 1);
  auto cc = runtime::WithCancel(ctx_);
  std::thread stopper([&] {
    // The stub sends 10 bytes and then nothing: stop once they are in.
    EXPECT_TRUE(testutil::WaitUntil([&] { return stalled->TransferredSize.load() > 0; }, 60s));
    cc.cancel();
  });
  EXPECT_TRUE(dl_->Download(cc.ctx, *stalled).Is(ErrDownloadStop));
  stopper.join();
  EXPECT_FALSE(std::filesystem::exists(Local("stall.bin")));
}

TEST_F(DownloadPeerTest, NetworkFailuresAreRetriedByThePartsBudgetThenEndTheDownload) {
  // Nothing listens on the discard port: every attempt fails on the network.
  ScriptDownloadInfo("http://127.0.0.1:9/x?x-pelk-expires=4000000000", 300 * 1024, "", "");
  // The cloud still holds the file as it was: the failures are the network's alone.
  Script({{"path", Json("/v2/file/get")},
          {"times", Json(0)},
          {"status", Json(200)},
          {"body", Json(Write(Json(Json::Object{
                       {"file_id", Json("any")}, {"type", Json("file")}, {"revision_id", Json("r1")}})))}});
  auto task = DownloadTask("any", Local("net.bin"), 300 * 1024, 64 * 1024, 3);
  for (const auto& p : task->ToDoPartList) p->RetryCount = 2;
  const clienterror::Error err = dl_->Download(ctx_, *task);
  EXPECT_TRUE(err.Is(parttransfer::ErrNetworkFailed)) << err.Verbose();
  for (const auto& p : task->ToDoPartList) EXPECT_EQ(p->RetryCount, 0);
  EXPECT_TRUE(task->CompletedPartList.empty());
  EXPECT_EQ(task->TransferredSize.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(Local("net.bin")));
}

TEST_F(DownloadPeerTest, CloudChangesAreReportedAndCopiedIntoTheTask) {
  const std::string content = RandomText(5000, 14);
  const std::string id = CloudFile("a.txt", content);
  struct Case {
    const char* target;
    std::int64_t size;
    const char* sha;
    clienterror::Error want;
  };
  const std::vector<Case> cases = {
      {"b.txt", 1, "", ErrCloudFileNameChanged},  // the name wins over the size
      {"a.txt", 4999, "", ErrCloudFileSizeChanged},
      {"a.txt", 5000, "0000000000000000000000000000000000000000", ErrCloudFileSHA1Changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = DownloadTask(id, Local(c.target), c.size, 64 * 1024, 1);
    t->AlwaysGetLatest = true;
    t->CloudSha1 = c.sha;
    EXPECT_TRUE(dl_->Download(ctx_, *t).Is(c.want));
    EXPECT_EQ(t->Size, 5000);
    EXPECT_EQ(t->CloudSha1, CloudInfo(id).ContentHash());
  }
  // Without AlwaysGetLatest nothing is compared.
  auto t = DownloadTask(id, Local("b.txt"), 5000, 64 * 1024, 1);
  EXPECT_FALSE(dl_->Download(ctx_, *t));
}

TEST_F(DownloadPeerTest, PausedCompletedAndHostingTasks) {
  model::TransferTask paused;
  paused.Paused = 1;
  EXPECT_TRUE(dl_->Download(ctx_, paused).Is(ErrDownloadStop));
  EXPECT_TRUE(paused.Error.Is(ErrDownloadStop));
  model::TransferTask done;
  done.State = model::TaskState::kCompleted;
  EXPECT_FALSE(dl_->Download(ctx_, done));
  model::TransferTask hosting;
  hosting.DomainMode = 1;
  hosting.LocalPath = Local("h");
  const clienterror::Error err = dl_->Download(ctx_, hosting);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "not support hosting");
  EXPECT_EQ(callback_->Events(), (std::vector<std::string>{"canceled", "complete", "begin", "canceled"}));
  EXPECT_TRUE(Requests("/v2/file/get_download_url").empty());
}

}  // namespace
}  // namespace sylvane::datatransfer::download
