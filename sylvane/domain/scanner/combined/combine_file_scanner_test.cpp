#include "sylvane/common/testing/wait.h"
#include "sylvane/domain/scanner/combined/combine_file_scanner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/common/runtime/timetext.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/domain/testdoubles/snapshot_test_util.h"
#include "sylvane/domain/testdoubles/vesk_test_util.h"

namespace sylvane::scanner {
namespace {

namespace stdfs = std::filesystem;
using fsevent::EventAction;
using fsevent::EventPtr;

constexpr char kUpdated[] = "2024-01-02T03:04:05.678Z";

std::string CombineTestSide(const EventPtr& e) {
  if (!e) return "-";
  return e->Action == EventAction::Delete ? "del" : "new";
}

// Events and the completion of one scan, as "relative path" -> "local/cloud".
class PairSink {
 public:
  explicit PairSink(std::string root) : root_(std::move(root)) {}

  ScanDirInfo<CombineEvent> Request(std::string rootFileID, std::uint16_t level = 0) {
    ScanDirInfo<CombineEvent> req;
    req.rootPath = root_;
    req.rootFileID = std::move(rootFileID);
    req.driveID = "drv";
    req.maxScanLevel = level;
    req.SetEventHandleFunc([this](const runtime::Context&, const CombineEvent& e) {
         std::lock_guard l(mu_);
         events_.push_back(e);
       })
        .SetScanErrorCallback([this](const runtime::Context&, const clienterror::Error& e) {
          std::lock_guard l(mu_);
          errors_.push_back(e);
        })
        .SetScanCompleteCallback([this](const runtime::Context&, const ScanJobResult& r) {
          // Notified under the lock: the test may destroy the sink as soon
          // as Wait returns.
          std::lock_guard l(mu_);
          results_.push_back(r);
          cv_.notify_all();
        });
    return req;
  }
  ScanJobResult Wait() {
    std::unique_lock l(mu_);
    EXPECT_TRUE(cv_.wait_for(l, std::chrono::seconds(60), [&] { return !results_.empty(); })) << "scan never completed";
    return results_.empty() ? ScanJobResult{} : results_.front();
  }
  std::map<std::string, std::string> Pairs() {
    std::lock_guard l(mu_);
    std::map<std::string, std::string> out;
    for (const auto& e : events_) {
      const EventPtr& any = e->LocalEvent() ? e->LocalEvent() : e->RemoteEvent();
      std::string rel = any->Path.substr(std::min(any->Path.size(), root_.size() + 1));
      std::string v = CombineTestSide(e->LocalEvent()) + "/" + CombineTestSide(e->RemoteEvent());
      EXPECT_TRUE(out.emplace(rel, v).second) << "twice: " << rel;
    }
    return out;
  }
  std::vector<CombineEvent> Events() {
    std::lock_guard l(mu_);
    return events_;
  }
  std::vector<clienterror::Error> Errors() {
    std::lock_guard l(mu_);
    return errors_;
  }

 private:
  std::string root_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<CombineEvent> events_;
  std::vector<clienterror::Error> errors_;
  std::vector<ScanJobResult> results_;
};

class CombineScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/combine_scan_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    vesk_ = std::make_shared<testdoubles::FakeVesk>();
    localSnap_ = std::make_shared<testdoubles::ChildrenSnapshot<entity::LocalSnapshotEntry>>();
    remoteSnap_ = std::make_shared<testdoubles::ChildrenSnapshot<entity::RemoteSnapshotEntry>>();
    stat_ = std::make_shared<watcher::StatIDGeneratorImpl>(std::make_shared<idgenerator::IDGeneratorImpl>("scan", 3));
    policy_ = ignorematcher::NewFilterPolicy("d", "u");
  }
  void TearDown() override {
    scanner_.reset();
    fs::SetFaultHookForTest(nullptr);
    // std::filesystem cannot remove past PATH_MAX; rm walks by descriptors.
    std::error_code ec;
    stdfs::remove_all(root_, ec);
    if (ec) {
      EXPECT_EQ(std::system(("rm -rf '" + root_ + "'").c_str()), 0);
    }
  }
  CombineFileScanner& Scanner(int workers = 10) {
    if (!scanner_) {
      scanner_ = std::make_unique<CombineFileScanner>(runtime::Context::Background(), localSnap_, remoteSnap_, vesk_,
                                                      workers, ignorematcher::NewFilterMatcherImpl(policy_), stat_,
                                                      log::GetDefaultLogger());
      scanner_->SetJitter([] { return 0; });
    }
    return *scanner_;
  }
  void Mkdir(const std::string& rel) { stdfs::create_directories(root_ + "/" + rel); }
  void Write(const std::string& rel) { std::ofstream(root_ + "/" + rel) << "x"; }
  void Cloud(const std::string& parent, const std::string& id, const std::string& name, bool dir = false) {
    vesk::FileInfo f;
    f.DriveID = "drv";
    f.FileID = id;
    f.Name = name;
    f.RevisionID = dir ? "" : "rev-" + id;
    f.Size = dir ? 0 : 5;
    f.Type = dir ? "folder" : "file";
    f.UpdatedAt = kUpdated;
    vesk_->AddChild(parent, f);
  }
  template <class E>
  static std::shared_ptr<E> SnapEntry(std::string id, std::string name, std::string parent, bool dir = false,
                                      entity::EntryState state = entity::EntryState::Synced) {
    auto e = std::make_shared<E>();
    e->ID = std::move(id);
    e->Name = std::move(name);
    e->ParentID = std::move(parent);
    e->State = state;
    e->Type = dir ? entity::EntryType::Dir : entity::EntryType::File;
    return e;
  }

  // The fixture tree of the pairing table (both sides and both snapshots).
  void BuildPairingTree() {
    Write("both.txt");
    Cloud("R", "B", "both.txt");
    Cloud("R", "CD", "cdir", true);
    Cloud("CD", "C1", "c1");
    Mkdir("ldir");
    Write("ldir/l1");
    Cloud("R", "MX", "mix", true);
    Cloud("MX", "M1", "m1");
    Write("mix");
    Mkdir("lmix");
    Write("lmix/k1");
    Cloud("R", "LM", "lmix");
    Cloud("R", "CS", "Case.txt");
    Write("case.txt");
    Cloud("R", "CL", "cl-only");
    Cloud("R", "UN", "..");
    Cloud("R", "SL", "a/b");
    auto goneCloud = SnapEntry<entity::RemoteSnapshotEntry>("GC", "gone-cloud", "R");
    goneCloud->RemoteModify = 1'700'000'000'000'000'000LL;
    goneCloud->RevisionID = "rv-gc";
    remoteSnap_->AddChild(root_, goneCloud);
    remoteSnap_->AddChild(
        root_, SnapEntry<entity::RemoteSnapshotEntry>("UP", "uploading", "R", false, entity::EntryState::Uploading));
    localSnap_->AddChild(root_, SnapEntry<entity::LocalSnapshotEntry>("91", "gone-local", "1"));
    localSnap_->AddChild(root_, SnapEntry<entity::LocalSnapshotEntry>("92", "cl-only", "1"));
  }

  // A chain of `levels` folders, each holding a file "f", built through
  // descriptors (its deep end lies past PATH_MAX), with a Synced local
  // snapshot entry for every file; `cloud` mirrors it in the cloud under
  // "R". Answers the chain's folder paths, relative to the root.
  std::vector<std::string> BuildDeepChain(int levels, bool cloud) {
    std::vector<std::string> dirs;
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_GE(fd, 0);
    std::string rel, parentID = "R";
    for (int i = 0; i < levels && fd >= 0; ++i) {
      const std::string name = std::string(28, 'd') + std::to_string(1000 + i);
      EXPECT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << i;
      const int f = ::openat(fd, "f", O_WRONLY | O_CREAT, 0644);
      EXPECT_GE(f, 0);
      if (f >= 0) ::close(f);
      localSnap_->AddChild(rel.empty() ? root_ : root_ + "/" + rel,
                           SnapEntry<entity::LocalSnapshotEntry>("s" + std::to_string(i), "f", "p"));
      if (cloud) {
        Cloud(parentID, "F" + std::to_string(i), "f");
        Cloud(parentID, "D" + std::to_string(i), name, true);
        parentID = "D" + std::to_string(i);
      }
      const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
      ::close(fd);
      fd = next;
      rel += (rel.empty() ? "" : "/") + name;
      dirs.push_back(rel);
    }
    if (fd >= 0) ::close(fd);
    return dirs;
  }

  std::string root_;
  std::shared_ptr<testdoubles::FakeVesk> vesk_;
  std::shared_ptr<testdoubles::ChildrenSnapshot<entity::LocalSnapshotEntry>> localSnap_;
  std::shared_ptr<testdoubles::ChildrenSnapshot<entity::RemoteSnapshotEntry>> remoteSnap_;
  std::shared_ptr<watcher::StatIDGeneratorImpl> stat_;
  std::shared_ptr<ignorematcher::FilterPolicy> policy_;
  std::unique_ptr<CombineFileScanner> scanner_;
};

const std::map<std::string, std::string> kPairingWant = {
    {"both.txt", "new/new"}, {"cdir", "-/new"},       {"cdir/c1", "-/new"},  {"ldir", "new/-"},
    {"ldir/l1", "new/-"},    {"mix", "new/new"},      {"mix/m1", "-/new"},   {"lmix", "new/new"},
    {"lmix/k1", "new/-"},    {"Case.txt", "-/new"},   {"case.txt", "new/-"}, {"cl-only", "del/new"},
    {"gone-cloud", "-/del"}, {"gone-local", "del/-"},
};

TEST_F(CombineScanTest, PairingTable) {
  BuildPairingTree();
  PairSink sink(root_);
  sylvane::testutil::ScopedLogCapture logs;
  const auto scanFrom = runtime::Time::Now(*runtime::SystemClock());
  ASSERT_FALSE(Scanner().ScanAsync(sink.Request("R")));
  auto result = sink.Wait();
  const auto scanTo = runtime::Time::Now(*runtime::SystemClock());
  EXPECT_FALSE(result.err) << result.err.Text();
  EXPECT_EQ(sink.Pairs(), kPairingWant);
  EXPECT_EQ(result.fileCnt, static_cast<std::int64_t>(kPairingWant.size()));
  EXPECT_TRUE(sink.Errors().empty());
  // Deletes of either side come after everything else the scan found: an
  // item gone from one place may be the one found at another.
  const auto events = sink.Events();
  bool deletesBegun = false;
  for (const auto& e : events) {
    const bool localDelete = e->LocalEvent() && e->LocalEvent()->Action == EventAction::Delete;
    const bool cloudDelete = !e->LocalEvent() && e->RemoteEvent() && e->RemoteEvent()->Action == EventAction::Delete;
    if (localDelete || cloudDelete) deletesBegun = true;
    EXPECT_TRUE(localDelete || cloudDelete || !deletesBegun)
        << "after a delete: " << (e->LocalEvent() ? e->LocalEvent()->Path : e->RemoteEvent()->Path);
  }
  EXPECT_TRUE(deletesBegun);

  for (const auto& e : sink.Events()) {
    if (const auto& r = e->RemoteEvent(); r && r->Name == "gone-cloud") {
      EXPECT_EQ(r->FileID, "GC");
      EXPECT_EQ(r->ParentFileID, "R");
      EXPECT_EQ(r->RevisionID, "rv-gc");
      // Gone from the listing: dated by the listing, not by the record's
      // last change (1'700'000'000'000'000'000).
      EXPECT_GE(r->CloudModifyTime, scanFrom);
      EXPECT_LE(r->CloudModifyTime, scanTo);
      EXPECT_EQ(r->EventSource, fsevent::EventSource::Cloud);
      EXPECT_EQ(r->EventType, fsevent::EventType::FullScanEvent);
    }
    if (const auto& r = e->RemoteEvent(); r && r->Name == "both.txt") {
      EXPECT_EQ(r->FileID, "B");
      EXPECT_EQ(r->RevisionID, "rev-B");
      EXPECT_EQ(r->ParentFileID, "R");
      ASSERT_NE(e->LocalEvent(), nullptr);
      EXPECT_EQ(e->LocalEvent()->FileID, std::to_string(*fs::GetInode(root_ + "/both.txt")));
      EXPECT_EQ(e->LocalEvent()->EventSource, fsevent::EventSource::Local);
    }
    // A local item names the inode of the folder it was listed in: the
    // engine may move that folder on before the item's report is handled.
    if (const auto& l = e->LocalEvent(); l && l->Action == EventAction::Create) {
      EXPECT_EQ(l->ParentFileID, std::to_string(*fs::GetInode(runtime::DirPath(l->Path)))) << l->Path;
    }
    EXPECT_FALSE(e->FullScanEnd);
  }
  // Folders with no cloud folder behind them ("ldir", and "lmix", a file in
  // the cloud) say so once each.
  std::vector<std::string> fileIDEmpty;
  for (const auto& r : logs.sink().Records())
    if (r.value("Message", "") == "FileIDEmpty") fileIDEmpty.push_back(r.value("FullPath", ""));
  std::sort(fileIDEmpty.begin(), fileIDEmpty.end());
  EXPECT_EQ(fileIDEmpty, (std::vector<std::string>{root_ + "/ldir", root_ + "/lmix"}));
}

// Whether the record of a listed item stood under its name in the listed
// folder: a handler told so knows a listing older than a move it made since.
TEST_F(CombineScanTest, ListingsTellWhetherTheRecordStoodThere) {
  Cloud("R", "H", "here");
  Cloud("R", "S2", "swapped");  // the record under this name is another id
  Cloud("R", "N", "new");
  remoteSnap_->AddChild(root_, SnapEntry<entity::RemoteSnapshotEntry>("H", "here", "R"));
  remoteSnap_->AddChild(root_, SnapEntry<entity::RemoteSnapshotEntry>("S1", "swapped", "R"));
  PairSink sink(root_);
  ASSERT_FALSE(Scanner().ScanAsync(sink.Request("R")));
  auto result = sink.Wait();
  ASSERT_FALSE(result.err) << result.err.Text();
  std::map<std::string, bool> listed;
  for (const auto& e : sink.Events())
    if (const auto& r = e->RemoteEvent(); r && r->Action == EventAction::Create)
      listed[r->Name] = r->ListedWhereRecorded;
  EXPECT_EQ(listed, (std::map<std::string, bool>{{"here", true}, {"swapped", false}, {"new", false}}));
}

TEST_F(CombineScanTest, PagingThrottlingAndLatencyGiveTheSameEvents) {
  BuildPairingTree();
  for (int i = 0; i < 450; ++i) Cloud("CD", "P" + std::to_string(i), "p" + std::to_string(1000 + i));
  auto want = kPairingWant;
  for (int i = 0; i < 450; ++i) want["cdir/p" + std::to_string(1000 + i)] = "-/new";

  vesk_->SetPageSize(70);
  std::mutex mu;
  std::map<std::string, int> throttled;  // folder -> failures handed out
  vesk_->SetFailHook([&](const testdoubles::FakeVesk::Call& c, int) -> clienterror::Error {
    std::lock_guard l(mu);
    // Every folder's first page is refused twice, the big folder's third page once.
    int& n = throttled[c.parentFileID + "@" + c.marker];
    const int limit = c.marker.empty() ? 2 : (c.marker == "140" ? 1 : 0);
    if (n < limit) {
      ++n;
      return clienterror::New(n % 2 ? vesk::ErrTooManyRequests : vesk::ErrCloudFlowControl, "slow down");
    }
    return {};
  });
  vesk_->SetCallHook(
      [](const testdoubles::FakeVesk::Call&) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); });
  PairSink sink(root_);
  ASSERT_FALSE(Scanner(3).ScanAsync(sink.Request("R")));
  auto result = sink.Wait();
  EXPECT_FALSE(result.err);
  EXPECT_EQ(sink.Pairs(), want);

  // One listing call gathers pages until it holds exactly the limit or the
  // last page; a throttled page repeats that call from its first marker.
  std::vector<std::string> markers;
  for (const auto& c : vesk_->Calls()) {
    EXPECT_EQ(c.limit, 200);
    EXPECT_EQ(c.driveID, "drv");
    if (c.parentFileID == "CD") markers.push_back(c.marker);
  }
  EXPECT_EQ(markers, (std::vector<std::string>{"", "", "", "70", "140", "", "70", "140", "210", "280", "350", "420"}));
}

TEST_F(CombineScanTest, ThrottledPageWaitsGrowByTenMilliseconds) {
  Cloud("R", "F", "f");
  std::vector<std::chrono::steady_clock::time_point> at;
  vesk_->SetFailHook([&](const testdoubles::FakeVesk::Call&, int index) -> clienterror::Error {
    at.push_back(std::chrono::steady_clock::now());
    return index < 3 ? clienterror::Error(vesk::ErrTooManyRequests) : clienterror::Error{};
  });
  PairSink sink(root_);
  ASSERT_FALSE(Scanner(1).ScanAsync(sink.Request("R")));
  EXPECT_FALSE(sink.Wait().err);
  ASSERT_EQ(at.size(), 4u);
  for (int i = 1; i < 4; ++i) EXPECT_GE(at[i] - at[i - 1], std::chrono::milliseconds(10 * i)) << i;
  EXPECT_EQ(sink.Pairs(), (std::map<std::string, std::string>{{"f", "-/new"}}));
}

TEST_F(CombineScanTest, AFolderThatCannotBeListedMakesTheScanIncomplete) {
  BuildPairingTree();
  Mkdir("cdir");
  Write("cdir/local-only-in-failed");
  const auto failure = clienterror::New(clienterror::Code("ListBroken"), "boom");
  vesk_->SetFailHook([&](const testdoubles::FakeVesk::Call& c, int) -> clienterror::Error {
    return c.parentFileID == "CD" ? failure : clienterror::Error{};
  });
  PairSink sink(root_);
  ASSERT_FALSE(Scanner().ScanAsync(sink.Request("R")));
  auto result = sink.Wait();
  ASSERT_TRUE(result.err);
  EXPECT_TRUE(result.err.Is(ErrScanIncomplete));
  EXPECT_TRUE(result.err.Is(failure));
  EXPECT_EQ(result.failedCnt, 1);
  ASSERT_EQ(sink.Errors().size(), 1u);
  EXPECT_TRUE(sink.Errors()[0].Is(failure));
  auto want = kPairingWant;
  want.erase("cdir/c1");
  want["cdir"] = "new/new";
  EXPECT_EQ(sink.Pairs(), want);  // nothing of the failed folder's own contents
}

// A cloud folder whose name no local file system takes cannot be opened
// locally: it is missing on disk, not a failed read that would keep every
// later scan incomplete.
TEST_F(CombineScanTest, ACloudFolderNameTooLongForDiskIsCloudOnly) {
  const std::string longName(NAME_MAX + 5, 'D');
  Cloud("R", "LD", longName, true);
  Cloud("LD", "L1", "inner");
  Write("both.txt");
  Cloud("R", "B", "both.txt");
  PairSink sink(root_);
  ASSERT_FALSE(Scanner().ScanAsync(sink.Request("R")));
  auto result = sink.Wait();
  EXPECT_FALSE(result.err) << result.err.Text();
  EXPECT_TRUE(sink.Errors().empty());
  EXPECT_EQ(sink.Pairs(), (std::map<std::string, std::string>{
                              {"both.txt", "new/new"}, {longName, "-/new"}, {longName + "/inner", "-/new"}}));
}

// A cloud lister whose next-page marker does not advance: the listing ends
// as a failed page and the scan is incomplete, after a bounded number of
// calls.
TEST_F(CombineScanTest, RepeatingNextMarkerEndsTheScanIncomplete) {
  for (int i = 0; i < 5; ++i) Cloud("R", "F" + std::to_string(i), "f" + std::to_string(i));
  vesk_->SetPageSize(2);
  vesk_->SetAnswerHook([](const testdoubles::FakeVesk::Call& call, vesk::ListFileMetaResult& out) {
    if (!call.marker.empty()) out.NextMarker = call.marker;  // stuck on the second page
  });
  PairSink sink(root_);
  ASSERT_FALSE(Scanner().ScanAsync(sink.Request("R")));
  auto r = sink.Wait();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Is(ErrScanIncomplete));
  EXPECT_TRUE(r.err.Is(ErrRepeatedNextMarker));
  EXPECT_LE(vesk_->Calls().size(), 3u);
}

// Stopped while its third page is being listed: the scan does not pass for
// whole (its completion, if any, carries an error).
TEST_F(CombineScanTest, StoppedOnItsThirdPageIsIncomplete) {
  for (int i = 0; i < 10; ++i) Cloud("R", "F" + std::to_string(i), "f" + std::to_string(i));
  vesk_->SetPageSize(2);
  std::mutex mu;
  std::condition_variable cv;
  bool atThird = false, release = false;
  vesk_->SetCallHook([&](const testdoubles::FakeVesk::Call& call) {
    if (call.marker != "4") return;
    std::unique_lock l(mu);
    atThird = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  });
  auto life = runtime::WithCancel(runtime::Context::Background());
  CombineFileScanner scanner(life.ctx, localSnap_, remoteSnap_, vesk_, 10,
                             ignorematcher::NewFilterMatcherImpl(ignorematcher::NewFilterPolicy("d", "u")), stat_,
                             log::GetDefaultLogger());
  PairSink sink(root_);
  ASSERT_FALSE(scanner.ScanAsync(sink.Request("R")));
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return atThird; });
  }
  life.cancel();  // the engine stops or pauses the scanner
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  auto r = sink.Wait();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Is(ErrScanIncomplete));
  EXPECT_LT(sink.Events().size(), 10u);
}

// A chain deeper than PATH_MAX is walked through the parents' descriptors:
// every item is seen on the local side (paired with the cloud's when the
// cloud has it) and no delete is made up for any of it.
TEST_F(CombineScanTest, ChainPastPathMaxIsCombinedWhole) {
  constexpr int kLevels = 150;
  struct Case {
    const char* name;
    bool cloud;
    const char* want;
  };
  for (const Case c : {Case{"paired", true, "new/new"}, Case{"local only", false, "new/-"}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    policy_->SetMaxPathDepth(1000);  // the depth filter is not under test here
    const auto dirs = BuildDeepChain(kLevels, c.cloud);
    ASSERT_EQ(dirs.size(), static_cast<std::size_t>(kLevels));
    ASSERT_GT(root_.size() + 1 + dirs.back().size(), static_cast<std::size_t>(PATH_MAX));
    std::map<std::string, std::string> want;
    want["f"] = c.want;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      want[dirs[i]] = c.want;
      if (i + 1 < dirs.size()) want[dirs[i] + "/f"] = c.want;
    }
    ASSERT_EQ(want.size(), static_cast<std::size_t>(2 * kLevels));
    PairSink sink(root_);
    ASSERT_FALSE(Scanner().ScanAsync(sink.Request("R")));
    auto r = sink.Wait();
    EXPECT_FALSE(r.err) << r.err.Text();
    EXPECT_TRUE(sink.Errors().empty());
    EXPECT_EQ(r.fileCnt, 2 * kLevels);
    EXPECT_EQ(sink.Pairs(), want);
    for (const auto& e : sink.Events()) {
      ASSERT_NE(e->LocalEvent(), nullptr);
      EXPECT_FALSE(e->LocalEvent()->FileID.empty()) << e->LocalEvent()->Path;
    }
  }
}

// A deep folder that cannot be read for another reason than permission (EIO
// through the file-system layer's hook) still makes the scan incomplete,
// and nothing of what it holds locally is passed off as deleted.
TEST_F(CombineScanTest, UnreadableFolderPastPathMaxMakesTheScanIncomplete) {
  constexpr int kLevels = 150;
  constexpr int kBad = 140;
  for (const char* op : {"open", "readdir", "stat"}) {
    SCOPED_TRACE(op);
    TearDown();
    SetUp();
    policy_->SetMaxPathDepth(1000);
    const auto dirs = BuildDeepChain(kLevels, true);
    ASSERT_EQ(dirs.size(), static_cast<std::size_t>(kLevels));
    const std::string bad = root_ + "/" + dirs[kBad];
    ASSERT_GT(bad.size(), static_cast<std::size_t>(PATH_MAX));
    const std::string o = op;
    fs::SetFaultHookForTest(
        [bad, o](std::string_view got, std::string_view path) { return got == o && path == bad ? EIO : 0; });
    PairSink sink(root_);
    ASSERT_FALSE(Scanner().ScanAsync(sink.Request("R")));
    auto r = sink.Wait();
    fs::SetFaultHookForTest(nullptr);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.Is(ErrScanIncomplete));
    EXPECT_EQ(fs::ErrnoOf(r.err), EIO);
    EXPECT_EQ(r.failedCnt, 1);
    auto pairs = sink.Pairs();
    for (int i = 0; i < kBad; ++i) EXPECT_EQ(pairs[dirs[i] + "/f"], "new/new") << i;
    for (const auto& [rel, sides] : pairs) EXPECT_EQ(sides.find("del"), std::string::npos) << rel;
  }
}

TEST_F(CombineScanTest, SingleFileOnBothSidesIsOneEventAndTheRootNone) {
  Write("one");
  Cloud("R", "O", "one");
  PairSink sink(root_);
  ASSERT_FALSE(Scanner().ScanAsync(sink.Request("R")));
  auto result = sink.Wait();
  EXPECT_EQ(result.fileCnt, 1);
  EXPECT_EQ(sink.Pairs(), (std::map<std::string, std::string>{{"one", "new/new"}}));
}

// The root's listing held the folder as "d"; the engine's own rename of it
// to "e", applied while the scan ran, moved its records to "e", which the
// scan then meets as a local folder with no cloud folder listed behind it.
// Those records are still in the cloud: no delete may come of them, or the
// local files go to the Trash while the cloud keeps them.
// The engine moves a local folder on (a cloud rename it applies) between
// the listing of its parent and its own: what was made in it meanwhile
// (no record holds it) is found at its new place, in a folder below too,
// not lost with the old path. What a record holds is left to its record.
TEST_F(CombineScanTest, AFolderTheEngineMovedBeforeItsListingIsListedAtItsNewPlace) {
  Mkdir("d/sub");
  Write("d/n");
  Write("d/x");
  Write("d/sub/m");
  struct stat x {};
  ASSERT_EQ(::stat((root_ + "/d/x").c_str(), &x), 0);
  localSnap_->AddChild(root_ + "/e", SnapEntry<entity::LocalSnapshotEntry>(std::to_string(x.st_ino), "x", "9"));
  const std::string from = root_ + "/d", to = root_ + "/e";
  std::atomic<bool> moved{false};
  fs::SetFaultHookForTest([&](std::string_view op, std::string_view path) {
    if (op == "open" && path == from && !moved.exchange(true)) {
      stdfs::rename(from, to);
      localSnap_->NoteMove(from, to);
    }
    return 0;
  });
  PairSink sink(root_);
  ASSERT_FALSE(Scanner().ScanAsync(sink.Request("R")));
  EXPECT_FALSE(sink.Wait().err);
  fs::SetFaultHookForTest(nullptr);
  ASSERT_TRUE(moved.load());
  const auto pairs = sink.Pairs();
  EXPECT_EQ(pairs.count("e/n"), 1U) << "the new file was lost with the old path";
  EXPECT_EQ(pairs.count("e/sub/m"), 1U);
  EXPECT_EQ(pairs.count("e/x"), 0U) << "a recorded item reported again";
  EXPECT_EQ(pairs.count("d/n"), 0U);
}

// The user renames a folder while the scan runs, between the listing of
// the folder and that of a folder inside it (the cloud may list the inner
// folder under its old name or under another, renamed there meanwhile).
// The inner folder is gone from its path by its own listing: its records
// say nothing of what it holds now, and no delete comes of them; derived,
// they trashed its files in the cloud while they stood at the new name.
TEST_F(CombineScanTest, AFolderMovedAwayBeforeItsListingDeletesNothing) {
  for (const char* cloudName : {"b", "b2"}) {
    SCOPED_TRACE(cloudName);
    TearDown();
    SetUp();
    Mkdir("a/b");
    Write("a/b/f");
    Cloud("R", "A", "a", true);
    Cloud("A", "B", cloudName, true);
    Cloud("B", "F", "f");
    auto ino = [&](const std::string& rel) {
      struct stat st {};
      EXPECT_EQ(::stat((root_ + "/" + rel).c_str(), &st), 0);
      return std::to_string(st.st_ino);
    };
    localSnap_->AddChild(root_, SnapEntry<entity::LocalSnapshotEntry>(ino("a"), "a", "1", true));
    localSnap_->AddChild(root_ + "/a", SnapEntry<entity::LocalSnapshotEntry>(ino("a/b"), "b", ino("a"), true));
    localSnap_->AddChild(root_ + "/a/b", SnapEntry<entity::LocalSnapshotEntry>(ino("a/b/f"), "f", ino("a/b")));
    remoteSnap_->AddChild(root_, SnapEntry<entity::RemoteSnapshotEntry>("A", "a", "R", true));
    remoteSnap_->AddChild(root_ + "/a", SnapEntry<entity::RemoteSnapshotEntry>("B", cloudName, "A", true));
    remoteSnap_->AddChild(root_ + "/a/" + cloudName, SnapEntry<entity::RemoteSnapshotEntry>("F", "f", "B"));
    const std::string inner = root_ + "/a/b";
    std::atomic<bool> renamed{false};
    fs::SetFaultHookForTest([&](std::string_view op, std::string_view path) {
      if (op == "open" && path == inner && !renamed.exchange(true)) stdfs::rename(root_ + "/a", root_ + "/a2");
      return 0;
    });
    PairSink sink(root_);
    ASSERT_FALSE(Scanner().ScanAsync(sink.Request("R")));
    EXPECT_FALSE(sink.Wait().err);
    fs::SetFaultHookForTest(nullptr);
    ASSERT_TRUE(renamed.load());
    for (const auto& e : sink.Events()) {
      if (const auto& l = e->LocalEvent()) {
        EXPECT_NE(l->Action, EventAction::Delete) << "a local delete of " << l->Path;
      }
    }
  }
}

// A recorded item renamed between its folder's listing and its own stat:
// the listing named it, the stat finds it gone. It went while the scan ran,
// so the watcher reports the rename; a delete from the scan would come
// first and split the rename into a delete and a new item.
struct RenamedMidScan {
  const char* name;
  bool dir;
  std::map<std::string, std::string> want;
  // The cloud's listing names it; when not (the cloud moved it away in the
  // meantime), the local listing alone named it.
  bool cloudLists = true;
};
void PrintTo(const RenamedMidScan& c, std::ostream* os) { *os << c.name; }

class CombineScanRenamedMidScanTest : public CombineScanTest, public ::testing::WithParamInterface<RenamedMidScan> {};

TEST_P(CombineScanRenamedMidScanTest, NoLocalDeleteComesOfIt) {
  const RenamedMidScan& c = GetParam();
  if (c.dir) {
    Mkdir("d");
    Write("d/x");
    if (c.cloudLists) {
      Cloud("R", "D", "d", true);
      Cloud("D", "X", "x");
    }
  } else {
    Write("d");
    if (c.cloudLists) Cloud("R", "D", "d");
  }
  Write("k");
  Cloud("R", "K", "k");
  struct stat d {};
  ASSERT_EQ(::stat((root_ + "/d").c_str(), &d), 0);
  localSnap_->AddChild(root_, SnapEntry<entity::LocalSnapshotEntry>(std::to_string(d.st_ino), "d", "1", c.dir));
  if (c.dir) localSnap_->AddChild(root_ + "/d", SnapEntry<entity::LocalSnapshotEntry>("77", "x", "D"));
  const std::string from = root_ + "/d", to = root_ + "/D";
  std::atomic<bool> moved{false};
  fs::SetFaultHookForTest([&](std::string_view op, std::string_view path) {
    if (op == "stat" && path == from && !moved.exchange(true)) stdfs::rename(from, to);
    return 0;
  });
  PairSink sink(root_);
  ASSERT_FALSE(Scanner().ScanAsync(sink.Request("R")));
  EXPECT_FALSE(sink.Wait().err);
  fs::SetFaultHookForTest(nullptr);
  ASSERT_TRUE(moved.load());
  EXPECT_EQ(sink.Pairs(), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CombineScanRenamedMidScanTest,
    ::testing::Values(RenamedMidScan{"File", false, {{"d", "-/new"}, {"k", "new/new"}}},
                      // Nor of what the folder holds: its records move with it.
                      RenamedMidScan{"Folder", true, {{"d", "-/new"}, {"d/x", "-/new"}, {"k", "new/new"}}},
                      RenamedMidScan{"FileTheCloudNoLongerLists", false, {{"k", "new/new"}}, false},
                      RenamedMidScan{"FolderTheCloudNoLongerLists", true, {{"k", "new/new"}}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CombineScanTest, RecordsWhereNoListingLookedAreNotDeleted) {
  Cloud("R", "D", "d", true);
  Cloud("D", "F", "f");
  Mkdir("e");
  Write("e/f");
  remoteSnap_->AddChild(root_, SnapEntry<entity::RemoteSnapshotEntry>("D", "d", "R", true));
  auto moved = SnapEntry<entity::RemoteSnapshotEntry>("F", "f", "D");
  moved->RevisionID = "rev-F";
  remoteSnap_->AddChild(root_ + "/e", moved);
  PairSink sink(root_);
  ASSERT_FALSE(Scanner().ScanAsync(sink.Request("R")));
  EXPECT_FALSE(sink.Wait().err);
  for (const auto& e : sink.Events()) {
    if (const auto& r = e->RemoteEvent()) {
      EXPECT_NE(r->Action, EventAction::Delete) << "a cloud delete of " << r->Path;
    }
  }
  EXPECT_EQ(sink.Pairs(),
            (std::map<std::string, std::string>{{"d", "-/new"}, {"d/f", "-/new"}, {"e", "new/-"}, {"e/f", "new/-"}}));
}

// Two folders swapped their names in the cloud: each name now lists the
// other's id. The records under those names are reported gone, after the
// listing, so that each folder is first taken for the move it is; what
// each folder holds is compared with that folder's own records.
TEST_F(CombineScanTest, NamesSwappedInTheCloudReportTheOldRecordsAfterTheListing) {
  Cloud("R", "B", "a", true);
  Cloud("R", "A", "b", true);
  Cloud("A", "XA", "x");
  Cloud("B", "YB", "y");
  remoteSnap_->AddChild(root_, SnapEntry<entity::RemoteSnapshotEntry>("A", "a", "R", true));
  remoteSnap_->AddChild(root_, SnapEntry<entity::RemoteSnapshotEntry>("B", "b", "R", true));
  remoteSnap_->AddChild(root_ + "/a", SnapEntry<entity::RemoteSnapshotEntry>("XA", "x", "A"));
  remoteSnap_->AddChild(root_ + "/b", SnapEntry<entity::RemoteSnapshotEntry>("YB", "y", "B"));
  PairSink sink(root_);
  ASSERT_FALSE(Scanner().ScanAsync(sink.Request("R")));
  EXPECT_FALSE(sink.Wait().err);
  std::vector<std::string> seen;
  for (const auto& e : sink.Events())
    if (const auto& r = e->RemoteEvent())
      seen.push_back(std::string(fsevent::String(r->Action)) + " " + r->Name + " " + r->FileID);
  ASSERT_EQ(seen.size(), 6U);
  std::sort(seen.begin(), seen.begin() + 4);
  std::sort(seen.begin() + 4, seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"Create a B", "Create b A", "Create x XA", "Create y YB", "Delete a A",
                                            "Delete b B"}));
}

// Records the scan finds no item at, while it lists their ids at another
// place (moved into a folder, renamed in its own): their deletes say so,
// and the handler keeps the item, whatever became of the move. A record
// listed nowhere is plainly gone.
TEST_F(CombineScanTest, DeletesOfItemsListedElsewhereAreMarked) {
  Cloud("R", "D", "d", true);
  Cloud("D", "A", "a", true);
  Cloud("A", "X", "x");
  Cloud("R", "C", "c");
  remoteSnap_->AddChild(root_, SnapEntry<entity::RemoteSnapshotEntry>("D", "d", "R", true));
  remoteSnap_->AddChild(root_, SnapEntry<entity::RemoteSnapshotEntry>("A", "a", "R", true));
  remoteSnap_->AddChild(root_ + "/a", SnapEntry<entity::RemoteSnapshotEntry>("X", "x", "A"));
  remoteSnap_->AddChild(root_, SnapEntry<entity::RemoteSnapshotEntry>("C", "b", "R"));
  remoteSnap_->AddChild(root_, SnapEntry<entity::RemoteSnapshotEntry>("G", "g", "R"));
  PairSink sink(root_);
  ASSERT_FALSE(Scanner().ScanAsync(sink.Request("R")));
  EXPECT_FALSE(sink.Wait().err);
  std::map<std::string, bool> deletes;
  for (const auto& e : sink.Events()) {
    if (const auto& r = e->RemoteEvent(); r && r->Action == EventAction::Delete) {
      EXPECT_TRUE(deletes.emplace(r->Name, r->ListedElsewhere).second) << "twice: " << r->Name;
    }
  }
  EXPECT_EQ(deletes, (std::map<std::string, bool>{{"a", true}, {"b", true}, {"g", false}}));
}

// A folder renamed between its listing and the read of its items, another
// folder made at its name (mv d c; mkdir d): the read finds the new folder,
// and the records below the name are the renamed folder's. None of them is
// a delete; a new folder of another name, recorded, still is read as its own.
TEST_F(CombineScanTest, ARecordedFolderStandingBesideKeepsItsItemsRecords) {
  Mkdir("c");
  Write("c/fd");
  Mkdir("d");
  Mkdir("k");
  const std::string moved = std::to_string(fs::Lstat(root_ + "/c")->Inode);
  const std::string kept = std::to_string(fs::Lstat(root_ + "/k")->Inode);
  localSnap_->PutAtPath(root_ + "/d", SnapEntry<entity::LocalSnapshotEntry>(moved, "d", "1", true));
  localSnap_->AddChild(root_ + "/d", SnapEntry<entity::LocalSnapshotEntry>("fd-ino", "fd", moved));
  localSnap_->PutAtPath(root_ + "/k", SnapEntry<entity::LocalSnapshotEntry>(kept, "k", "1", true));
  localSnap_->AddChild(root_ + "/k", SnapEntry<entity::LocalSnapshotEntry>("gone-ino", "gone", kept));
  PairSink sink(root_);
  ASSERT_FALSE(Scanner().ScanAsync(sink.Request("R")));
  EXPECT_FALSE(sink.Wait().err);
  const auto pairs = sink.Pairs();
  EXPECT_FALSE(pairs.contains("d/fd")) << testing::PrintToString(pairs);
  ASSERT_TRUE(pairs.contains("k/gone")) << testing::PrintToString(pairs);
  EXPECT_EQ(pairs.at("k/gone"), "del/-");
}

// Folder c deleted here and e renamed onto its name, before either went up:
// the cloud still lists c with its file, and e's records stand at c. The
// listing of c, read against those records, misses e's file, which the
// listing of e shows: that delete is marked, or the file would go here
// while the cloud keeps it. c's own file, recorded nowhere, is only new.
TEST_F(CombineScanTest, DeleteReadAgainstAnotherFoldersRecordsIsMarkedWhenListed) {
  Cloud("R", "C", "c", true);
  Cloud("C", "FC", "fc");
  Cloud("R", "E", "e", true);
  Cloud("E", "FE", "fe");
  remoteSnap_->AddChild(root_, SnapEntry<entity::RemoteSnapshotEntry>("E", "c", "R", true));
  remoteSnap_->AddChild(root_ + "/c", SnapEntry<entity::RemoteSnapshotEntry>("FE", "fe", "E"));
  PairSink sink(root_);
  ASSERT_FALSE(Scanner().ScanAsync(sink.Request("R")));
  EXPECT_FALSE(sink.Wait().err);
  std::map<std::string, bool> deletes;
  for (const auto& e : sink.Events()) {
    if (const auto& r = e->RemoteEvent(); r && r->Action == EventAction::Delete) {
      EXPECT_TRUE(deletes.emplace(r->Name, r->ListedElsewhere).second) << "twice: " << r->Name;
    }
  }
  for (const auto& [name, marked] : deletes) EXPECT_TRUE(marked) << name;
  EXPECT_TRUE(deletes.contains("fe"));
}

TEST_F(CombineScanTest, LevelOneListsTheRootChildrenOnly) {
  BuildPairingTree();
  PairSink sink(root_);
  ASSERT_FALSE(Scanner().ScanAsync(sink.Request("R", 1)));
  EXPECT_FALSE(sink.Wait().err);
  auto want = kPairingWant;
  for (auto k : {"cdir/c1", "ldir/l1", "mix/m1", "lmix/k1"}) want.erase(k);
  EXPECT_EQ(sink.Pairs(), want);
  for (const auto& c : vesk_->Calls()) EXPECT_EQ(c.parentFileID, "R");
}

TEST_F(CombineScanTest, ALocalSymlinkLoopIsEnteredOnce) {
  Mkdir("loop");
  ASSERT_EQ(::symlink(root_.c_str(), (root_ + "/loop/back").c_str()), 0);
  // Without a filter, links are followed.
  scanner_ = std::make_unique<CombineFileScanner>(runtime::Context::Background(), nullptr, nullptr, vesk_, 4, nullptr,
                                                  stat_, log::Logger());
  PairSink sink(root_);
  ASSERT_FALSE(scanner_->ScanAsync(sink.Request("")));
  EXPECT_FALSE(sink.Wait().err);
  auto pairs = sink.Pairs();
  EXPECT_TRUE(pairs.contains("loop"));
  EXPECT_TRUE(pairs.contains("loop/back"));
  EXPECT_LT(pairs.size(), 8u);
}

TEST(CombineScanIds, SubTaskIdsAreBase32AndFollowTheParent) {
  struct Case {
    std::uint64_t n;
    const char* want;
  };
  for (const auto& c : std::vector<Case>{{0, "0"},
                                         {9, "9"},
                                         {10, "a"},
                                         {31, "v"},
                                         {32, "10"},
                                         {1023, "vv"},
                                         {1024, "100"},
                                         {~0ull, "fvvvvvvvvvvvv"}}) {
    EXPECT_EQ(FormatBase32(c.n), c.want) << c.n;
  }
  ScanWorkerTask<CombineEvent> parent;
  parent.taskID = "c-root-1";
  parent.scanJobID = "7";
  parent.driveID = "drv";
  parent.shareID = "sh";
  parent.maxScanLevel = 3;
  parent.curScanLevel = 1;
  parent.scanType = ScanType::Combined;
  auto sub = NewCombineScanWorkerTaskByParent(parent, "F", "rv", "/r/x", 33);
  EXPECT_EQ(sub->taskID, "11");
  EXPECT_EQ(sub->parentTaskID, "c-root-1");
  EXPECT_EQ(sub->scanJobID, "7");
  EXPECT_EQ(sub->driveID, "drv");
  EXPECT_EQ(sub->shareID, "sh");
  EXPECT_EQ(sub->fileID, "F");
  EXPECT_EQ(sub->revisionID, "rv");
  EXPECT_EQ(sub->fullPath, "/r/x");
  EXPECT_EQ(sub->curScanLevel, 2);
  EXPECT_EQ(sub->maxScanLevel, 3);
  EXPECT_EQ(sub->scanType, ScanType::Combined);
}

TEST_F(CombineScanTest, NoThreadIsLeftAfterStop) {
  BuildPairingTree();
  const auto before = ::sylvane::testutil::ThreadIds();
  {
    PairSink sink(root_);
    ASSERT_FALSE(Scanner().ScanAsync(sink.Request("R")));
    sink.Wait();
    EXPECT_FALSE(Scanner().Stop());
    scanner_.reset();
  }
  EXPECT_TRUE(::sylvane::testutil::WaitUntil([&] { return ::sylvane::testutil::ThreadsStartedSince(before) == 0; }));
}

}  // namespace
}  // namespace sylvane::scanner
