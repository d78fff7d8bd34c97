#include "sylvane/domain/syncengine/agreement_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sylvane/common/fs/fs.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/common/runtime/uuid.h"
#include "sylvane/composition/repo_factory.h"
#include "sylvane/domain/syncengine/components/components.h"
#include "sylvane/domain/testdoubles/vesk_test_util.h"

namespace sylvane::syncengine {
namespace {

namespace stdfs = std::filesystem;

// A mapping whose three sides (disk, both snapshots, the cloud's listing)
// are written by the test; Synced writes one item to all of them alike.
class AgreementFixture : public ::testing::Test {
 public:
  void SetUp() override {
    base_ = stdfs::temp_directory_path() / ("agree-" + runtime::NewUuidString());
    root_ = (base_ / "root").string();
    stdfs::create_directories(root_);
    stdfs::create_directories(base_ / "data");
    auto l = sqlite::OpenDatabaseFile((base_ / "data").string(), "lsnp");
    auto r = sqlite::OpenDatabaseFile((base_ / "data").string(), "rsnp");
    ASSERT_TRUE(l && r);
    lsnpDB_ = *l;
    rsnpDB_ = *r;
    auto repos = composition::NewRepoFactory();
    auto set = components::NewSnapshotSet(*repos, root_, "drive", "cloud-root", "local-root", lsnpDB_, rsnpDB_, {});
    ASSERT_TRUE(set) << set.error().Text();
    set_ = *set;
  }
  void TearDown() override {
    check_.reset();
    set_ = {};
    (void)lsnpDB_.Close();
    (void)rsnpDB_.Close();
    stdfs::remove_all(base_);
  }

  AgreementCheck& Check(std::size_t rolling = kAgreementRollingItems) {
    if (!check_) {
      AgreementSides s;
      s.rootPath = root_;
      s.driveID = "drive";
      s.syncRootID = "cloud-root";
      s.localSnapshot = set_.LocalSnapshot;
      s.remoteSnapshot = set_.RemoteSnapshot;
      s.vesk = vesk_;
      s.filter = ignorematcher::NewFilterMatcherImpl(ignorematcher::NewFilterPolicy("d", "u", nullptr));
      s.workWaiting = [this] { return waiting_; };
      check_ = std::make_unique<AgreementCheck>(std::move(s), rolling);
    }
    return *check_;
  }

  std::string Full(const std::string& rel) const { return runtime::JoinPath(root_, rel); }
  static std::string CloudID(const std::string& rel) { return "cid-" + rel; }
  static std::string ParentRel(const std::string& rel) {
    const auto slash = rel.rfind('/');
    return slash == std::string::npos ? "" : rel.substr(0, slash);
  }
  std::string ParentCloudID(const std::string& rel) const {
    const auto p = ParentRel(rel);
    return p.empty() ? "cloud-root" : CloudID(p);
  }

  void WriteDisk(const std::string& rel, const std::string& bytes) {
    std::ofstream(Full(rel), std::ios::binary | std::ios::trunc) << bytes;
  }
  // The item as each side records it; `content` empty for a folder.
  void Synced(const std::string& rel, bool dir, const std::string& content = "") {
    const auto ctx = runtime::Context::Background();
    const std::string path = Full(rel);
    if (dir) {
      stdfs::create_directories(path);
    } else {
      WriteDisk(rel, content);
    }
    auto info = fs::Lstat(path);
    ASSERT_TRUE(info);
    std::string hash;
    if (!dir) {
      auto sha = fs::GetSha1(path);
      ASSERT_TRUE(sha);
      hash = *sha;
    }
    auto le = std::make_shared<entity::LocalSnapshotEntry>();
    le->ID = std::to_string(info->Inode);
    le->Name = runtime::BaseName(path);
    le->Type = dir ? entity::EntryType::Dir : entity::EntryType::File;
    le->Size = dir ? 0 : info->Size;
    le->Hash = hash;
    le->LocalModify = info->ModTime.UnixNano();
    le->RemoteFileID = CloudID(rel);
    le->State = entity::EntryState::Synced;
    ASSERT_FALSE(set_.LocalSnapshot->AddFileParentPath(ctx, runtime::DirPath(path), le));
    auto re = std::make_shared<entity::RemoteSnapshotEntry>();
    re->ID = CloudID(rel);
    re->Name = le->Name;
    re->DriveID = "drive";
    re->Type = le->Type;
    re->Size = le->Size;
    re->Hash = hash;
    re->State = entity::EntryState::Synced;
    ASSERT_FALSE(set_.RemoteSnapshot->AddFileParentPath(ctx, runtime::DirPath(path), re));
    AddCloud(rel, dir, content, hash);
  }
  void AddCloud(const std::string& rel, bool dir, const std::string& content, const std::string& hash) {
    vesk::FileInfo f;
    f.DriveID = "drive";
    f.FileID = CloudID(rel);
    f.Name = runtime::BaseName(rel);
    f.Type = dir ? "folder" : "file";
    f.Size = dir ? 0 : static_cast<std::int64_t>(content.size());
    f.ContentHash = hash;
    vesk_->AddChild(ParentCloudID(rel), f);
  }
  std::vector<std::string> DiffPaths(const std::vector<Disagreement>& diffs) const {
    std::vector<std::string> out;
    for (const auto& d : diffs) out.push_back(d.path.substr(root_.size()) + " " + d.what);
    return out;
  }

  stdfs::path base_;
  std::string root_;
  sqlite::DatabaseFile lsnpDB_, rsnpDB_;
  components::SnapshotSet set_;
  std::shared_ptr<testdoubles::FakeVesk> vesk_ = std::make_shared<testdoubles::FakeVesk>();
  std::unique_ptr<AgreementCheck> check_;
  bool waiting_ = false;  // what the check's workWaiting answers
};

TEST_F(AgreementFixture, EqualSidesAgreeWithoutReadingFiles) {
  Synced("A", true);
  Synced("A/a1", false, "one");
  Synced("b.txt", false, "bee");
  Check().Touch(Full("A/a1"));
  Check().Touch(Full("b.txt"));
  EXPECT_TRUE(Check().Check(runtime::Context::Background()).empty());
  EXPECT_EQ(Check().TouchedCount(), 0u) << "agreeing folders are done with";
  // The cloud's listing is asked for the touched folders only.
  std::set<std::string> listed;
  for (const auto& c : vesk_->Calls()) listed.insert(c.parentFileID);
  EXPECT_EQ(listed, (std::set<std::string>{"cloud-root", CloudID("A")}));
}

// One difference per row, each made after the sides agreed; the touched
// folder is checked with the cloud's listing.
struct DiffCase {
  const char* name;
  std::function<void(AgreementFixture&)> change;
  std::string touch;
  std::vector<std::string> want;
};

class AgreementDiffs : public AgreementFixture, public ::testing::WithParamInterface<int> {};

const std::vector<DiffCase>& DiffCases() {
  static const std::vector<DiffCase> cases = {
      {"EditOnDiskNotRecorded",
       [](AgreementFixture& f) { f.WriteDisk("A/a1", "longer bytes"); },
       "A/a1",
       {"/A/a1 ErrFileSizeNotMatch"}},
      {"FileOnDiskUnknownToTheEngine",
       [](AgreementFixture& f) { f.WriteDisk("A/stray", "x"); },
       "A",
       {"/A/stray LocalEntryMissing"}},
      {"RecordedFileGoneFromDisk",
       [](AgreementFixture& f) { stdfs::remove(f.Full("A/a1")); },
       "A/a1",
       {"/A/a1 LocalFileGone"}},
      {"FolderReplacedByAFileOnDisk",
       [](AgreementFixture& f) {
         stdfs::remove_all(f.Full("A"));
         f.WriteDisk("A", "now a file");
       },
       "A",
       {"/A LocalEntryTypeNotMatch", "/A/a1 LocalFileGone"}},
      // The snapshots believe the file went up; the cloud never got it.
      {"CloudLacksAFileBothSnapshotsHold",
       [](AgreementFixture& f) {
         f.Synced("A/a2", false, "edit");
         f.vesk_ = std::make_shared<testdoubles::FakeVesk>();
         f.AddCloud("A", true, "", "");
         auto sha = fs::GetSha1(f.Full("A/a1"));
         f.AddCloud("A/a1", false, "one", *sha);
       },
       "A/a2",
       {"/A/a2 CloudErrCloudFileNotExist"}},
      // A move the cloud answered under another name whose records took
      // that name while the file here kept its own: each side agrees with
      // its own record, the records hold the file under two names.
      {"RecordsOfOneFileUnderTwoNames",
       [](AgreementFixture& f) {
         ASSERT_FALSE(
             f.set_.RemoteSnapshot->RenameFileByPath(runtime::Context::Background(), f.Full("A/a1"), "a1 (1)"));
       },
       "A/a1",
       {"/A/a1 ErrCloudFileNotExist", "/A/a1 (1) ErrLocalFileNotExist"}},
      {"CloudHoldsAFileNoSideKnows",
       [](AgreementFixture& f) { f.AddCloud("A/new", false, "n", "ABCD"); },
       "A",
       {"/A/new CloudErrLocalFileNotExist"}},
  };
  return cases;
}

TEST_P(AgreementDiffs, DifferenceIsFoundByPath) {
  const auto& c = DiffCases()[GetParam()];
  SCOPED_TRACE(c.name);
  Synced("A", true);
  Synced("A/a1", false, "one");
  c.change(*this);
  Check().Touch(Full(c.touch));
  EXPECT_EQ(DiffPaths(Check().Check(runtime::Context::Background())), c.want);
  EXPECT_GT(Check().TouchedCount(), 0u) << "a folder that differs is checked again";
}

INSTANTIATE_TEST_SUITE_P(Rows, AgreementDiffs, ::testing::Range(0, 7),
                         [](const auto& info) { return std::string(DiffCases()[info.param].name); });

// Where the disk and both records agree and only the cloud's listing
// differs, the difference says so and carries what the listing holds there
// (nothing where it lacks the recorded item): what the cloud side reads
// again. A difference of the records themselves carries neither.
TEST_F(AgreementFixture, CloudOnlyDifferencesCarryTheListedItem) {
  Synced("A", true);
  Synced("A/kept", false, "kept");
  Synced("A/lost", false, "lost");
  // The cloud: a file no side knows, and the listing without "lost".
  vesk_ = std::make_shared<testdoubles::FakeVesk>();
  AddCloud("A", true, "", "");
  AddCloud("A/kept", false, "kept", *fs::GetSha1(Full("A/kept")));
  AddCloud("A/new", false, "n", "ABCD");
  // On disk only: the records' own difference.
  WriteDisk("A/stray", "x");
  Check().Touch(Full("A"));
  const auto diffs = Check().Check(runtime::Context::Background());
  ASSERT_EQ(DiffPaths(diffs),
            (std::vector<std::string>{"/A/lost CloudErrCloudFileNotExist", "/A/new CloudErrLocalFileNotExist",
                                      "/A/stray LocalEntryMissing"}));
  EXPECT_TRUE(diffs[0].cloudOnly);
  EXPECT_FALSE(diffs[0].listed) << "the listing lacks the recorded file";
  EXPECT_TRUE(diffs[1].cloudOnly);
  ASSERT_TRUE(diffs[1].listed);
  EXPECT_EQ(diffs[1].listed->FileID, CloudID("A/new"));
  EXPECT_EQ(diffs[1].listed->ParentFileID, CloudID("A"));
  EXPECT_FALSE(diffs[2].cloudOnly);
  EXPECT_FALSE(diffs[2].listed);
}

// A record gone from disk whose cloud record went too is marked so (no
// report will ever settle it), a folder's as well; one whose cloud record
// stays is a delete still to go up, and a failed file is left to its own
// ways.
TEST_F(AgreementFixture, RecordGoneFromDiskAndCloudRecordIsMarkedLeftBehind) {
  Synced("A", true);
  for (const char* rel : {"A/left", "A/paired", "A/failed", "A/sub"}) Synced(rel, std::string(rel) == "A/sub", "x");
  const auto ctx = runtime::Context::Background();
  auto failed =
      std::make_shared<entity::LocalSnapshotEntry>(**set_.LocalSnapshot->GetFileByPath(ctx, Full("A/failed")));
  failed->State = entity::EntryState::Failed;
  ASSERT_FALSE(set_.LocalSnapshot->UpdateEntryByPath(ctx, Full("A/failed"), failed));
  for (const char* rel : {"A/left", "A/failed", "A/sub"}) {
    ASSERT_TRUE(set_.RemoteSnapshot->DeleteFileByPath(ctx, Full(rel)));
    stdfs::remove(Full(rel));
  }
  stdfs::remove(Full("A/paired"));
  Check().Touch(Full("A"));
  const auto diffs = Check().Check(ctx);
  std::map<std::string, bool> marked;
  for (const auto& d : diffs)
    if (d.what == "LocalFileGone") marked[d.path.substr(root_.size())] = d.cloudRecordGone;
  EXPECT_EQ(marked, (std::map<std::string, bool>{
                        {"/A/failed", false}, {"/A/left", true}, {"/A/paired", false}, {"/A/sub", true}}));
}

// A settled cloud record of a file with neither the file nor a local record
// here is marked so (its record says it came down, so nothing reports it
// again), as is one still marked to come down (the check runs with no work
// in flight: no download is coming); one on its way up, a folder, or one
// whose local record stays (a delete still to go up) is not.
TEST_F(AgreementFixture, CloudRecordWithNothingHereIsMarkedToComeDown) {
  Synced("A", true);
  for (const char* rel : {"A/lost", "A/coming", "A/going", "A/sub", "A/deleted"})
    Synced(rel, std::string(rel) == "A/sub", "x");
  const auto ctx = runtime::Context::Background();
  for (const auto& [rel, state] :
       {std::pair{"A/coming", entity::EntryState::Downloading}, std::pair{"A/going", entity::EntryState::Uploading}}) {
    auto rec = std::make_shared<entity::RemoteSnapshotEntry>(**set_.RemoteSnapshot->GetFileByPath(ctx, Full(rel)));
    rec->State = state;
    ASSERT_FALSE(set_.RemoteSnapshot->UpdateEntryByPath(ctx, Full(rel), rec));
  }
  for (const char* rel : {"A/lost", "A/coming", "A/going", "A/sub"}) {
    ASSERT_TRUE(set_.LocalSnapshot->DeleteFileByPath(ctx, Full(rel)));
    stdfs::remove(Full(rel));
  }
  stdfs::remove(Full("A/deleted"));
  Check().Touch(Full("A"));
  const auto diffs = Check().Check(ctx);
  std::map<std::string, bool> marked;
  for (const auto& d : diffs) marked[d.path.substr(root_.size()) + " " + d.what] = d.localGone;
  EXPECT_EQ(marked, (std::map<std::string, bool>{{"/A/coming ErrLocalFileNotExist", true},
                                                 {"/A/deleted LocalFileGone", false},
                                                 {"/A/going ErrLocalFileNotExist", false},
                                                 {"/A/lost ErrLocalFileNotExist", true},
                                                 {"/A/sub ErrLocalFileNotExist", false}}));
}

// A newer cloud revision recorded as on its way down over a file here that
// is unchanged since it was synced with an older one is marked lost (the
// check runs with no work in flight); a settled newer record, a file
// changed since, or a record linked to another cloud file is not.
TEST_F(AgreementFixture, CloudEditThatNeverCameDownIsMarkedLost) {
  Synced("A", true);
  const char* const names[] = {"A/lost", "A/settled", "A/edited", "A/other"};
  for (const char* rel : names) Synced(rel, false, "old bytes");
  const auto ctx = runtime::Context::Background();
  for (const char* rel : names) {
    const std::string name = rel;
    auto le = std::make_shared<entity::LocalSnapshotEntry>(**set_.LocalSnapshot->GetFileByPath(ctx, Full(rel)));
    le->RemoteRevisionID = "rev-1";
    if (name == "A/other") le->RemoteFileID = "cid-elsewhere";
    ASSERT_FALSE(set_.LocalSnapshot->UpdateEntryByPath(ctx, Full(rel), le));
    auto re = std::make_shared<entity::RemoteSnapshotEntry>(**set_.RemoteSnapshot->GetFileByPath(ctx, Full(rel)));
    re->RevisionID = "rev-2";
    re->Size = 40;
    re->Hash = "NEWER";
    re->State = name == "A/settled" ? entity::EntryState::Synced : entity::EntryState::Downloading;
    ASSERT_FALSE(set_.RemoteSnapshot->UpdateEntryByPath(ctx, Full(rel), re));
  }
  WriteDisk("A/edited", "bytes written here since");
  Check().Touch(Full("A"));
  const auto diffs = Check().Check(ctx);
  std::map<std::string, bool> marked;
  for (const auto& d : diffs) marked[d.path.substr(root_.size())] = d.editLost;
  EXPECT_EQ(marked, (std::map<std::string, bool>{
                        {"/A/edited", false}, {"/A/lost", true}, {"/A/other", false}, {"/A/settled", false}}));
}

TEST_F(AgreementFixture, UntouchedDifferenceIsFoundByTheRollingSlice) {
  for (int d = 0; d < 8; ++d) {
    Synced("d" + std::to_string(d), true);
    for (int f = 0; f < 4; ++f) Synced("d" + std::to_string(d) + "/f" + std::to_string(f), false, "c");
  }
  WriteDisk("d6/f2", "changed behind the watcher's back");
  // Five items a check: the slice reaches d6 after a few quiet checks.
  std::vector<std::string> found;
  int checks = 0;
  for (; checks < 20 && found.empty(); ++checks) found = DiffPaths(Check(5).Check(runtime::Context::Background()));
  EXPECT_EQ(found, (std::vector<std::string>{"/d6/f2 ErrFileSizeNotMatch"}));
  EXPECT_GT(checks, 1) << "one check looks at a slice only";
  // Once found it is looked at whole every time until it goes away.
  EXPECT_EQ(DiffPaths(Check(5).Check(runtime::Context::Background())), found);
}

// The slice spends only what quiet turns earned; touched folders are
// checked whatever the account holds.
TEST_F(AgreementFixture, RollingSliceSpendsOnlyWhatTheTurnsEarned) {
  WriteDisk("stray", "x");
  const auto ctx = runtime::Context::Background();
  EXPECT_TRUE(Check().Check(ctx, std::chrono::nanoseconds::zero()).empty()) << "nothing earned, nothing looked at";
  EXPECT_EQ(DiffPaths(Check().Check(ctx, std::chrono::seconds(1))),
            (std::vector<std::string>{"/stray LocalEntryMissing"}));
  // Found, the folder is touched: checked again with nothing earned.
  EXPECT_EQ(DiffPaths(Check().Check(ctx, std::chrono::nanoseconds::zero())),
            (std::vector<std::string>{"/stray LocalEntryMissing"}));
}

// A folder touched under an untidy spelling still names its items by
// their clean paths (nothing earned: the touched folders alone).
TEST_F(AgreementFixture, UntidyTouchedFolderReportsCleanPaths) {
  Synced("A", true);
  Synced("A/sub", true);
  WriteDisk("A/stray", "x");
  Check().Touch(root_ + "/A/sub/..");
  EXPECT_EQ(DiffPaths(Check().Check(runtime::Context::Background(), std::chrono::nanoseconds::zero())),
            (std::vector<std::string>{"/A/stray LocalEntryMissing"}));
}

TEST_F(AgreementFixture, WhatTheScannerLeavesOutIsNoDifference) {
  Synced("A", true);
  WriteDisk("A/report.tmp", "a working file");
  WriteDisk("A/~$draft.doc", "an office lock");
  Check().Touch(Full("A"));
  EXPECT_TRUE(Check().Check(runtime::Context::Background()).empty());
}

// A second link of a recorded file is left local by the scanner: no
// difference. A record in progress is judged by what it holds.
TEST_F(AgreementFixture, SecondLinkAndUnsettledRecordsAreNoDifference) {
  Synced("A", true);
  Synced("A/a1", false, "one");
  stdfs::create_hard_link(Full("A/a1"), Full("A/b"));
  auto e = set_.RemoteSnapshot->GetFileByPath(runtime::Context::Background(), Full("A/a1"));
  ASSERT_TRUE(e && *e);
  (*e)->State = entity::EntryState::WaitToDownload;
  ASSERT_FALSE(set_.RemoteSnapshot->UpdateEntryByPath(runtime::Context::Background(), Full("A/a1"), *e));
  Check().Touch(Full("A"));
  EXPECT_EQ(DiffPaths(Check().Check(runtime::Context::Background())), std::vector<std::string>{});
}

TEST_F(AgreementFixture, FailedCloudListingIsADifferenceOfItsFolder) {
  Synced("A", true);
  vesk_->SetFailHook([](const testdoubles::FakeVesk::Call&, int) { return clienterror::Plain("listing refused"); });
  Check().Touch(Full("A/x"));
  const auto diffs = Check().Check(runtime::Context::Background());
  ASSERT_FALSE(diffs.empty());
  EXPECT_EQ(diffs[0].what.rfind("ListFileMetaFailed", 0), 0u) << diffs[0].what;
}

// A folder of five files whose cloud listing comes in three pages, the
// last file's cloud copy different; work arrives while the first page is
// read.
class GivingWayFixture : public AgreementFixture {
 public:
  void SetUp() override {
    AgreementFixture::SetUp();
    Synced("A", true);
    for (int i = 0; i < 4; ++i) Synced("A/f" + std::to_string(i), false, "x" + std::to_string(i));
    Synced("A/f4", false, "x4");
    vesk_ = std::make_shared<testdoubles::FakeVesk>();
    AddCloud("A", true, "", "");
    for (int i = 0; i < 5; ++i) {
      const std::string rel = "A/f" + std::to_string(i);
      auto sha = fs::GetSha1(Full(rel));
      ASSERT_TRUE(sha);
      AddCloud(rel, false, "x" + std::to_string(i), i == 4 ? "0BAD" : *sha);
    }
    vesk_->SetPageSize(2);
    vesk_->SetCallHook([this](const testdoubles::FakeVesk::Call& c) {
      if (c.parentFileID != CloudID("A")) return;
      pagesOfA_.push_back(c.marker);
      if (pagesOfA_.size() == 1) waiting_ = true;
    });
  }
  std::vector<std::string> pagesOfA_;  // the markers A's listing was asked with
};

// A change waiting for its turn is not held behind a long listing: the
// check gives way between pages with no claim of agreement, and the next
// check goes on from the page it stopped at, still finding the difference
// the last page holds.
TEST_F(GivingWayFixture, LongListingGivesWayAndGoesOnWhereItStopped) {
  const auto ctx = runtime::Context::Background();
  Check().Touch(Full("A/f0"), false);
  EXPECT_EQ(Check().TouchedCount(), 1u) << "a file's folder, not the file";
  EXPECT_TRUE(Check().Check(ctx).empty());
  EXPECT_TRUE(Check().GaveWay()) << "an empty answer that gave way is no agreement";
  EXPECT_EQ(pagesOfA_, std::vector<std::string>{""});
  EXPECT_EQ(Check().TouchedCount(), 1u);

  waiting_ = false;  // the turn took the work
  EXPECT_EQ(DiffPaths(Check().Check(ctx)), std::vector<std::string>{"/A/f4 CloudErrFileHashNotMatch"});
  EXPECT_FALSE(Check().GaveWay());
  EXPECT_EQ(pagesOfA_, (std::vector<std::string>{"", "2", "4"})) << "the first page is not asked for again";
}

// What the turn between changed decides whether the kept pages still hold.
TEST_F(GivingWayFixture, TurnTouchingTheFolderStartsItsListingAgain) {
  struct Row {
    const char* touched;
    bool mayBeFolder;
    std::vector<std::string> pages;
  };
  const std::vector<Row> rows = {
      {"B/elsewhere", false, {"", "2", "4"}},
      {"A/f1", false, {"", "", "2", "4"}},  // an item of the folder
      {"A", true, {"", "", "2", "4"}},      // the folder itself
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.touched);
    check_.reset();
    pagesOfA_.clear();
    waiting_ = false;
    const auto ctx = runtime::Context::Background();
    Check().Touch(Full("A/f0"), false);
    (void)Check().Check(ctx);
    ASSERT_TRUE(Check().GaveWay());
    waiting_ = false;
    Check().Touch(Full(row.touched), row.mayBeFolder);
    EXPECT_EQ(DiffPaths(Check().Check(ctx)), std::vector<std::string>{"/A/f4 CloudErrFileHashNotMatch"});
    EXPECT_EQ(pagesOfA_, row.pages);
  }
}

TEST(DisagreementTextTest, NamesPathsRelativeToTheRootAndCountsTheRest) {
  std::vector<Disagreement> diffs;
  for (int i = 0; i < 12; ++i) diffs.push_back({"/r/f" + std::to_string(i), "Why"});
  const auto text = DisagreementText("/r", diffs);
  EXPECT_EQ(text.rfind("12 differ: /f0 (Why), /f1 (Why)", 0), 0u) << text;
  EXPECT_NE(text.find("/f9 (Why) and 2 more"), std::string::npos) << text;
}

}  // namespace
}  // namespace sylvane::syncengine
