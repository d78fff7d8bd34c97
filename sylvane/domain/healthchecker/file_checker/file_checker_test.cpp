/*
 * Runs complete checks of a temporary folder against a fake cloud and compares the counters, the
 * folders whose size was asked and the task writes with what the tree should give. Tests lay out
 * items with Both, Local and CloudItem, then Make builds a checker and Run starts it and waits for
 * the end. The update callback, called on the checker's threads, collects every write in writes_,
 * from which the sub-tree lists are read back. Make takes drive_, cloud_ and clock_ as they are at
 * that moment, so they have to be replaced before it. Progress and result texts fed back through
 * Task make a checker resume.
 */
#include "sylvane/domain/healthchecker/file_checker/file_checker.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/idgenerator/id_generator.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/common/testing/temp_dir.h"
#include "sylvane/common/testing/wait.h"
#include "sylvane/domain/healthchecker/file_checker/file_checker_test_util.h"
#include "sylvane/domain/scanner/combined/combine_file_scanner.h"
#include "sylvane/domain/testdoubles/vesk_test_util.h"

namespace sylvane::filechecker {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::seconds;

// RecentMismatchesDoNotMakeTheMappingUnhealthy repeats this moment as Unix second 1704164645 plus
// 678 ms, so the two have to change together.
constexpr char kCloudTime[] = "2024-01-02T03:04:05.678Z";
constexpr std::uint32_t kTaskID = 7;

// One write of the check task, as the columns it set.
struct TaskWrite {
  // An absent value means the write left the column alone; a present but empty one means it
  // cleared the column.
  std::optional<std::string> progress, result;
};

class FileCheckerTest : public testutil::TempDirTest {
 protected:
  FileCheckerTest() : TempDirTest("filechecker", true) {}

  void SetUp() override {
    TempDirTest::SetUp();
    stdfs::create_directories(dir_ / "root");
    root_ = (dir_ / "root").string();
  }

  // Both sides hold the item; a file's content is its own path.
  void Both(const std::string& rel, bool dir = false) {
    // The local file comes first because its hash is read back from disk for the cloud item. The
    // cloud size is the length of the path, 7 for "d/b.txt". Files do not create their folder, so
    // a parent has to be added before its content.
    Local(rel, dir);
    CloudItem(rel, dir, dir ? 0 : static_cast<std::int64_t>(rel.size()),
              dir ? "" : fs::GetSha1(root_ + "/" + rel).value());
  }
  void Local(const std::string& rel, bool dir = false) {
    if (dir) {
      stdfs::create_directories(root_ + "/" + rel);
    } else {
      std::ofstream(root_ + "/" + rel, std::ios::binary) << rel;
    }
  }
  // Cloud ids are the relative paths; the root's is "root".
  void CloudItem(const std::string& rel, bool dir, std::int64_t size = 1, const std::string& hash = "H") {
    // "a/b/c" becomes an item named "c" under the parent id "a/b"; a path without a slash goes
    // under "root".
    const auto slash = rel.rfind('/');
    vesk::FileInfo f;
    f.DriveID = "drv";
    f.FileID = rel;
    f.Name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    f.RevisionID = dir ? "" : "rev-" + rel;
    f.Size = size;
    f.ContentHash = hash;
    f.Type = dir ? "folder" : "file";
    f.UpdatedAt = kCloudTime;
    cloud_->AddChild(slash == std::string::npos ? "root" : rel.substr(0, slash), f);
  }

  // An empty progress gives a fresh check that starts with the split; a non-empty one gives a
  // resumed check that goes straight to the listed sub-trees.
  entity::CheckTask Task(const std::string& progress = "", const std::string& result = "",
                         const std::string& mode = kCheckModeSame) {
    entity::CheckTask t;
    t.ID = kTaskID;
    t.Param = FileCheckerParam{mode, "drv", "root", root_}.String();
    t.Progress = progress;
    t.Result = result;
    return t;
  }

  std::shared_ptr<FileChecker> Make(const entity::CheckTask& task) {
    scanner_ = std::make_shared<scanner::CombineFileScanner>(
        runtime::Context::Background(), nullptr, nullptr, cloud_, 3, nullptr,
        std::make_shared<watcher::StatIDGeneratorImpl>(std::make_shared<idgenerator::IDGeneratorImpl>("chk", 1)),
        log::GetDefaultLogger());
    scanner_->SetJitter([] { return 0; });
    FileCheckerDeps deps;
    deps.drive = drive_;
    deps.scanner = scanner_;
    deps.logger = log::GetDefaultLogger();
    deps.clock = clock_;
    // Called on the checker's threads at every size test, hence the lock.
    deps.limits = [this] {
      std::lock_guard l(mu_);
      return limits_;
    };
    auto c = NewFileChecker(runtime::Context::Background(), std::move(deps), task);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
    if (!c) return nullptr;
    (*c)->SetUpdateTaskCallback([this](std::uint32_t id, const std::vector<repo::UpdateTaskOptFunc>& opts) {
      EXPECT_EQ(id, kTaskID);
      // Each option fills in one part of the update, so applying them all to an empty one shows
      // which columns this write set.
      repo::UpdateTaskOpt o;
      for (const auto& f : opts) f(o);
      std::lock_guard l(mu_);
      writes_.push_back(TaskWrite{o.Progress, o.Result});
    });
    return *c;
  }

  // Starts the check and waits for it (a hang guard far above its run time).
  bool Run(const std::shared_ptr<FileChecker>& c) {
    EXPECT_FALSE(c->Start());
    auto done = std::async(std::launch::async, [c] { return c->Wait(); });
    // After a timeout Stop makes Wait return, so that get() below yields a result and the test
    // fails instead of hanging.
    if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
      ADD_FAILURE() << "the check never ended";
      (void)c->Stop();
    }
    return done.get();
  }

  std::vector<TaskWrite> Writes() {
    std::lock_guard l(mu_);
    return writes_;
  }
  // The file ids of the sub-trees of a progress text.
  static std::vector<std::string> TreeIDs(const std::string& progress) {
    std::vector<std::string> out;
    const auto decoded = DecodeFileCheckerProgress(progress).value();
    for (const auto& t : decoded.SubFileTreesToCheck) out.push_back(t.FileID);
    return out;
  }
  // The sub-trees of the first progress written (the split's outcome).
  std::vector<std::string> SplitTrees() {
    for (const auto& w : Writes()) {
      if (w.progress) return TreeIDs(*w.progress);
    }
    return {"<none>"};
  }
  std::size_t Count(const std::string& message) {
    auto m = logs_.sink().Messages();
    return static_cast<std::size_t>(std::count(m.begin(), m.end(), message));
  }
  void SetLimits(SplitLimits l) {
    std::lock_guard l2(mu_);
    limits_ = l;
  }

  testutil::ScopedLogCapture logs_;
  std::string root_;
  std::shared_ptr<testdoubles::RecordingCheckDrive> drive_ = std::make_shared<testdoubles::RecordingCheckDrive>();
  std::shared_ptr<sylvane::testdoubles::FakeVesk> cloud_ = std::make_shared<sylvane::testdoubles::FakeVesk>();
  // Local files are written now: after the cloud's times, before this clock.
  std::shared_ptr<runtime::FakeClock> clock_ =
      std::make_shared<runtime::FakeClock>(std::chrono::system_clock::now() + std::chrono::hours(1));
  std::shared_ptr<scanner::CombineFileScanner> scanner_;
  // Guards limits_ and writes_, which the checker's threads use too. Tests clear writes_ without
  // it, but only while no checker runs.
  std::mutex mu_;
  SplitLimits limits_;
  std::vector<TaskWrite> writes_;
};

TEST_F(FileCheckerTest, RootWithinLimitsIsOneSubTree) {
  Both("a.txt");
  Both("d", true);
  Both("d/b.txt");
  Both("d/e", true);
  // Exactly at both limits: 4000 folders are not above 4000, and 4000 + 6000 children are not
  // above 10000. The drive's figures need not match the few items really there.
  drive_->SetDirSize("root", 4000, 6000);
  auto c = Make(Task());
  ASSERT_TRUE(Run(c));
  EXPECT_EQ(drive_->SizeCallIDs(), std::vector<std::string>{"root"});
  EXPECT_EQ(Count("ReceivedNextLevelFolders"), 1u);  // the root alone, no level scanned

  // The root itself is not counted: the folders are d and d/e, the files a.txt and d/b.txt.
  auto r = c->Result();
  EXPECT_EQ(r.LocalFileCnt.load(), 2);
  EXPECT_EQ(r.LocalDirCnt.load(), 2);
  EXPECT_EQ(r.RemoteFileCnt.load(), 2);
  EXPECT_EQ(r.RemoteDirCnt.load(), 2);
  EXPECT_EQ(r.LocalTotalSize.load(), r.RemoteTotalSize.load());
  EXPECT_EQ(r.NotMatchCnt.load(), 0);
  EXPECT_EQ(r.SuccessSubTreeCnt.load(), 1);
  EXPECT_FALSE(c->Unhealthy());

  // Result cleared; the split's list; the scan's start; the verified end.
  auto w = Writes();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(w[0].result, "");
  EXPECT_FALSE(w[0].progress);
  EXPECT_EQ(TreeIDs(*w[1].progress), std::vector<std::string>{"root"});
  EXPECT_FALSE(w[1].result);
  auto started = DecodeFileCheckerProgress(*w[2].progress).value();
  ASSERT_EQ(started.SubFileTreesToCheck.size(), 1u);
  // The start is stored, already counted, before the scan is verified. A run that dies in between
  // has therefore used up one of the sub-tree's three starts.
  EXPECT_EQ(started.SubFileTreesToCheck[0].ScanCnt, 1);
  EXPECT_EQ(started.SubFileTreesToCheck[0].LocalPath, root_);
  // The shortened list and the new counters arrive in the same write, so a resumed check neither
  // counts the sub-tree twice nor loses its counters.
  EXPECT_EQ(*w[3].progress, R"({"SubFileTreesToCheck":[]})");
  EXPECT_EQ(*w[3].result, r.String());
}

TEST_F(FileCheckerTest, SizeLimitsDecideTheSplit) {
  struct Case {
    std::int64_t dirs, files;
    bool split;
  };
  // Folders alone, or folders and files together, can force the split: 4001 is above 4000, and
  // 3000 + 7001 = 10001 is above 10000. The first two cases sit exactly on the limit of 10000
  // children and stay whole.
  const Case cases[] = {{4000, 6000, false}, {0, 10000, false}, {4001, 0, true}, {3000, 7001, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.dirs) + " folders, " + std::to_string(k.files) + " files");
    // Every case starts from empty folders, a new cloud and a new drive, as recorded calls and
    // items would otherwise carry over into the next one.
    stdfs::remove_all(root_);
    stdfs::create_directories(root_);
    cloud_ = std::make_shared<sylvane::testdoubles::FakeVesk>();
    drive_ = std::make_shared<testdoubles::RecordingCheckDrive>();
    writes_.clear();
    Both("r.txt");
    Both("x", true);
    Both("x/1.txt");
    Both("y", true);
    Both("y/2.txt");
    drive_->SetDirSize("root", k.dirs, k.files);
    auto c = Make(Task());
    ASSERT_TRUE(Run(c));
    auto r = c->Result();
    if (k.split) {
      // The level scan of the root verifies r.txt, x and y. Then x and y are asked about in turn,
      // both fit, and each becomes a sub-tree.
      EXPECT_EQ(drive_->SizeCallIDs(), (std::vector<std::string>{"root", "x", "y"}));
      EXPECT_EQ(SplitTrees(), (std::vector<std::string>{"x", "y"}));
      EXPECT_EQ(r.SuccessSubTreeCnt.load(), 2);
    } else {
      EXPECT_EQ(drive_->SizeCallIDs(), std::vector<std::string>{"root"});
      EXPECT_EQ(SplitTrees(), std::vector<std::string>{"root"});
      EXPECT_EQ(r.SuccessSubTreeCnt.load(), 1);
    }
    // Each item once, whether found by a level scan or a sub-tree scan.
    EXPECT_EQ(r.LocalFileCnt.load(), 3);
    EXPECT_EQ(r.LocalDirCnt.load(), 2);
    EXPECT_EQ(r.RemoteFileCnt.load(), 3);
    EXPECT_EQ(r.NotMatchCnt.load(), 0);
  }
}

TEST_F(FileCheckerTest, OneBigFolderSplitsItsWholeLevel) {
  Both("x", true);
  Both("x/x1", true);
  Both("x/x1/f.txt");
  Both("y", true);
  Both("y/y1", true);
  // The root and x are too big for the folder limit while y would fit. Since a level is split as a
  // whole, y is opened as well and y/y1 becomes a sub-tree instead of y.
  drive_->SetDirSize("root", 5000, 0);
  drive_->SetDirSize("x", 4001, 0);
  drive_->SetDirSize("y", 0, 0);
  auto c = Make(Task());
  ASSERT_TRUE(Run(c));
  // y is not asked about once x is too big; the next level is.
  EXPECT_EQ(drive_->SizeCallIDs(), (std::vector<std::string>{"root", "x", "x/x1", "y/y1"}));
  EXPECT_EQ(SplitTrees(), (std::vector<std::string>{"x/x1", "y/y1"}));
  auto r = c->Result();
  // The two level scans find x and y, then x/x1 and y/y1. The sub-tree scans add only f.txt, as a
  // sub-tree's own folder is not counted again.
  EXPECT_EQ(r.LocalDirCnt.load(), 4);
  EXPECT_EQ(r.LocalFileCnt.load(), 1);
  EXPECT_EQ(r.SuccessSubTreeCnt.load(), 2);
}

TEST_F(FileCheckerTest, LevelLimitBoundsTheSplit) {
  Both("a", true);
  Both("a/b", true);
  Both("a/b/c", true);
  Both("a/b/c/d", true);
  Both("a/b/c/d/f.txt");
  for (const char* id : {"root", "a", "a/b", "a/b/c", "a/b/c/d"}) drive_->SetDirSize(id, 9999, 9999);
  struct Case {
    std::int64_t level;
    std::vector<std::string> asked, trees;
  };
  // 0 and -2 both fall back to the default of 3 levels: root, a and a/b are asked about, then
  // a/b/c is taken as it is, without a question. With limit 1 only the root is asked about and a
  // is taken.
  const Case cases[] = {
      {0, {"root", "a", "a/b"}, {"a/b/c"}},
      {-2, {"root", "a", "a/b"}, {"a/b/c"}},
      {1, {"root"}, {"a"}},
      {4, {"root", "a", "a/b", "a/b/c"}, {"a/b/c/d"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE("level limit " + std::to_string(k.level));
    auto fresh = std::make_shared<testdoubles::RecordingCheckDrive>();
    // Every folder claims to be too big, so nothing but the level limit can end the descent.
    for (const char* id : {"root", "a", "a/b", "a/b/c", "a/b/c/d"}) fresh->SetDirSize(id, 9999, 9999);
    drive_ = fresh;
    writes_.clear();
    SetLimits({k.level, 0, 0});
    auto c = Make(Task());
    ASSERT_TRUE(Run(c));
    EXPECT_EQ(drive_->SizeCallIDs(), k.asked);
    EXPECT_EQ(SplitTrees(), k.trees);
    // The totals are the same wherever the split ended: each of the four folders is counted once,
    // by a level scan or by a sub-tree scan.
    EXPECT_EQ(c->Result().LocalDirCnt.load(), 4);
    EXPECT_EQ(c->Result().LocalFileCnt.load(), 1);
  }
}

TEST_F(FileCheckerTest, NoFolderOnBothSidesEndsWithTheRoot) {
  Local("lonly", true);
  Local("lonly/inner.txt");
  CloudItem("conly", true);
  CloudItem("conly/inner.txt", false);
  // Forces the root to be split, yet its next level holds no folder that exists on both sides, so
  // there is nothing to hand on as a sub-tree.
  drive_->SetDirSize("root", 4001, 0);
  auto c = Make(Task());
  ASSERT_TRUE(Run(c));
  EXPECT_EQ(SplitTrees(), std::vector<std::string>{});
  EXPECT_EQ(Count("ScanTreeFinishWhenSplit"), 1u);
  auto r = c->Result();
  // The root counts as the one verified sub-tree, although no sub-tree scan ran.
  EXPECT_EQ(r.SuccessSubTreeCnt.load(), 1);
  EXPECT_EQ(r.NotMatchCnt.load(), 2);  // the two folders; their content is not looked at
  EXPECT_EQ(r.LocalFileCnt.load(), 0);
  EXPECT_TRUE(c->Unhealthy());  // the cloud folder's time is old
}

TEST_F(FileCheckerTest, ResumeGivesUpSubTreesAndCarriesTheResultOn) {
  Both("x", true);
  Both("x/1.txt");
  Both("y", true);
  Both("y/2.txt");
  FileCheckerProgress p;
  // x has used its three starts and is given up on the fourth, gone has no local folder, and y has
  // one start behind it and gets its second.
  p.SetSubFileTreesToCheck({{"drv", "x", root_ + "/x", 3, false},
                            {"drv", "gone", root_ + "/gone", 0, false},
                            {"drv", "y", root_ + "/y", 1, false}});
  FileCheckerResult stored;
  stored.SuccessSubTreeCnt = 4;
  stored.LocalFileCnt = 10;
  auto c = Make(Task(p.String(), stored.String()));
  ASSERT_TRUE(Run(c));
  EXPECT_TRUE(drive_->SizeCallIDs().empty());  // no split when resuming
  EXPECT_EQ(Count("SkipSubTree"), 1u);
  EXPECT_EQ(Count("LocalSubTreeNotExist"), 1u);
  auto r = c->Result();
  // The failures are x and gone. The stored counters go on from there: 4 + 1 sub-trees verified
  // and 10 + 1 local files, the new one being y/2.txt, as x is never scanned.
  EXPECT_EQ(r.FailedSubTreeCnt.load(), 2);
  EXPECT_EQ(r.SuccessSubTreeCnt.load(), 5);
  EXPECT_EQ(r.LocalFileCnt.load(), 11);
  // y's scan start is stored with its new count before it runs.
  bool sawY2 = false;
  for (const auto& w : Writes()) {
    if (!w.progress) continue;
    auto trees = DecodeFileCheckerProgress(*w.progress).value().SubFileTreesToCheck;
    if (!trees.empty() && trees[0].FileID == "y" && trees[0].ScanCnt == 2) sawY2 = true;
  }
  EXPECT_TRUE(sawY2);
}

TEST_F(FileCheckerTest, StoppedCheckResumesFromWhatItStored) {
  Both("x", true);
  Both("x/1.txt");
  Both("y", true);
  Both("y/2.txt");
  Local("y/extra.txt");
  drive_->SetDirSize("root", 4001, 0);
  // Stop once the first sub-tree is verified and stored.
  std::shared_ptr<FileChecker> first = Make(Task());
  // The callback is kept inside the checker, so capturing a shared pointer would make the checker
  // own itself and never be destroyed.
  std::weak_ptr<FileChecker> weak = first;
  first->SetUpdateTaskCallback([&, weak](std::uint32_t, const std::vector<repo::UpdateTaskOptFunc>& opts) {
    repo::UpdateTaskOpt o;
    for (const auto& f : opts) f(o);
    {
      // The lock is dropped before Stop is called below, so that no thread needing mu_ can be held
      // up by the stop.
      std::lock_guard l(mu_);
      writes_.push_back(TaskWrite{o.Progress, o.Result});
    }
    // Only the write that ends x matches: the clearing write has an empty result, and the split's
    // write and y's start carry no result at all.
    if (o.Result && !o.Result->empty() && o.Progress && TreeIDs(*o.Progress) == std::vector<std::string>{"y"}) {
      if (auto c = weak.lock()) (void)c->Stop();
    }
  });
  EXPECT_FALSE(Run(first));
  std::string progress, result;
  // Keeps the last value of each column, as the stored task would after a series of partial
  // writes.
  for (const auto& w : Writes()) {
    if (w.progress) progress = *w.progress;
    if (w.result) result = *w.result;
  }
  ASSERT_EQ(TreeIDs(progress), std::vector<std::string>{"y"});
  EXPECT_EQ(DecodeFileCheckerResult(result).value().SuccessSubTreeCnt.load(), 1);
  EXPECT_EQ(first->Result().NotMatchCnt.load(), 0);  // y's extra file was not reached

  // Both checkers share drive_, so an unchanged number of size questions shows that the second one
  // did not split again.
  const auto asked = drive_->SizeCallIDs().size();
  first.reset();
  auto second = Make(Task(progress, result));
  ASSERT_TRUE(Run(second));
  EXPECT_EQ(drive_->SizeCallIDs().size(), asked);  // no second split
  auto r = second->Result();
  // One sub-tree comes from the stored result and one from this run. The three files are x/1.txt,
  // carried over, and y/2.txt and y/extra.txt, found now; the extra one is the only mismatch.
  EXPECT_EQ(r.SuccessSubTreeCnt.load(), 2);
  EXPECT_EQ(r.NotMatchCnt.load(), 1);
  EXPECT_EQ(r.LocalFileCnt.load(), 3);
  EXPECT_EQ(TreeIDs(*Writes().back().progress), std::vector<std::string>{});
}

TEST_F(FileCheckerTest, EverySubTreeGivenUpStillEndsWithTheRoot) {
  FileCheckerProgress p;
  // Neither folder exists locally, so both fail whatever their start count is. The check must
  // still finish, with the root counted as its one success.
  p.SetSubFileTreesToCheck({{"drv", "g1", root_ + "/g1", 0, false}, {"drv", "g2", root_ + "/g2", 2, false}});
  auto c = Make(Task(p.String()));
  ASSERT_TRUE(Run(c));
  EXPECT_EQ(Count("ScanTreeFinishWhenSplit"), 1u);
  EXPECT_EQ(c->Result().FailedSubTreeCnt.load(), 2);
  EXPECT_EQ(c->Result().SuccessSubTreeCnt.load(), 1);
}

TEST_F(FileCheckerTest, DecodingOfTheStoredTexts) {
  FileCheckerProgress p;
  p.SetSubFileTreesToCheck({{"drv", "root", root_, 0, false}});
  // An undecodable stored result while resuming: zero counters.
  auto c = Make(Task(p.String(), "{broken"));
  ASSERT_TRUE(c);
  EXPECT_EQ(Count("ResultUnmarshalErr"), 1u);
  EXPECT_EQ(c->Result().String(), FileCheckerResult().String());
  // A stored result of a finished check is not carried into a fresh one.
  FileCheckerResult old;
  // This counter alone decides Unhealthy, so a fresh check that took the old result over would
  // report true at once.
  old.NotMatchCntNotRecent = 3;
  auto fresh = Make(Task("", old.String()));
  EXPECT_FALSE(fresh->Unhealthy());

  // No scanner is set, which is enough here because none of the checkers built from these deps is
  // started.
  FileCheckerDeps deps;
  deps.drive = drive_;
  deps.logger = log::GetDefaultLogger();
  auto bad = Task();
  bad.Param = "[]";
  EXPECT_FALSE(NewFileChecker(runtime::Context::Background(), deps, bad).has_value());
  // Task() builds a good Param again, so the progress, a number where a list belongs, is the only
  // thing wrong.
  bad = Task("{\"SubFileTreesToCheck\":7}");
  EXPECT_FALSE(NewFileChecker(runtime::Context::Background(), deps, bad).has_value());
  // Wait before Start answers at once.
  auto idle = NewFileChecker(runtime::Context::Background(), deps, Task()).value();
  EXPECT_FALSE(idle->Wait());
  EXPECT_EQ(idle->GetID(), "7");
}

TEST_F(FileCheckerTest, RecentMismatchesDoNotMakeTheMappingUnhealthy) {
  // Its time lies far ahead of the clock set below, and the test expects such a time to count as
  // recent too.
  Local("new.txt");               // written now
  CloudItem("cloud.txt", false);  // 2024
  // The clock just after the cloud item's time: both mismatches are recent.
  clock_ = std::make_shared<runtime::FakeClock>(runtime::Time::FromUnix(1704164645).ToSys() +
                                                std::chrono::milliseconds(678) + seconds(60));
  auto c = Make(Task());
  ASSERT_TRUE(Run(c));
  // Recent mismatches still show in the full count; only the older ones make the mapping
  // unhealthy.
  EXPECT_EQ(c->Result().NotMatchCnt.load(), 2);
  EXPECT_EQ(c->Result().NotMatchCntNotRecent.load(), 0);
  EXPECT_FALSE(c->Unhealthy());
}

TEST_F(FileCheckerTest, TenThousandMismatchesDoNotStall) {
  // A first sub-tree whose every item is a mismatch, then a second one: the
  // end marker of the first must get through while results pile up.
  Both("x", true);
  Both("y", true);
  Both("y/ok.txt");
  // Ten times what the result queue holds. If the coordinator only waited to hand over the end
  // marker, the verify worker would be stuck on a full result queue and neither could go on.
  for (int i = 0; i < 10000; ++i) Local("x/m" + std::to_string(i));
  // Splits the root so that x and y are separate sub-trees. No size is set for x, so its many
  // files do not split it further.
  drive_->SetDirSize("root", 4001, 0);
  auto c = Make(Task());
  ASSERT_TRUE(Run(c));
  auto r = c->Result();
  EXPECT_EQ(r.NotMatchCnt.load(), 10000);
  EXPECT_EQ(r.NotMatchCntNotRecent.load(), 10000);  // written an hour before the clock
  EXPECT_EQ(r.SuccessSubTreeCnt.load(), 2);
  // The 10000 files in x plus y/ok.txt, which shows that the second sub-tree was still scanned
  // after the flood.
  EXPECT_EQ(r.LocalFileCnt.load(), 10001);
}

}  // namespace
}  // namespace sylvane::filechecker
