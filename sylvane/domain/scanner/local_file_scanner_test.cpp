#include "sylvane/domain/scanner/local_file_scanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "sylvane/common/metric/meter.h"
#include "sylvane/domain/testdoubles/snapshot_test_util.h"

namespace sylvane::scanner {
namespace {

namespace stdfs = std::filesystem;
using fsevent::EventAction;
using fsevent::EventPtr;

// Events and the completion of one scan.
class ScanSink {
 public:
  void OnEvent(const EventPtr& e) {
    std::lock_guard l(mu_);
    events_.push_back(e);
  }
  void OnError(const clienterror::Error& err) {
    std::lock_guard l(mu_);
    errors_.push_back(err);
  }
  void OnComplete(const ScanJobResult& r) {
    {
      std::lock_guard l(mu_);
      results_.push_back(r);
    }
    cv_.notify_all();
  }
  ScanJobResult Wait() {
    std::unique_lock l(mu_);
    EXPECT_TRUE(cv_.wait_for(l, std::chrono::seconds(30), [&] { return !results_.empty(); })) << "scan never completed";
    return results_.empty() ? ScanJobResult{} : results_.front();
  }
  std::vector<EventPtr> Events() {
    std::lock_guard l(mu_);
    return events_;
  }
  std::vector<clienterror::Error> Errors() {
    std::lock_guard l(mu_);
    return errors_;
  }
  std::map<std::string, EventPtr> ByPath() {
    std::map<std::string, EventPtr> out;
    for (auto& e : Events()) out[e->Path] = e;
    return out;
  }

  ScanDirInfo<EventPtr> Request(const std::string& root) {
    ScanDirInfo<EventPtr> req;
    req.rootPath = root;
    req.SetEventHandleFunc([this](const runtime::Context&, const EventPtr& e) { OnEvent(e); })
        .SetScanErrorCallback([this](const runtime::Context&, const clienterror::Error& e) { OnError(e); })
        .SetScanCompleteCallback([this](const runtime::Context&, const ScanJobResult& r) { OnComplete(r); });
    return req;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<EventPtr> events_;
  std::vector<clienterror::Error> errors_;
  std::vector<ScanJobResult> results_;
};

class LocalScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/local_scan_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    policy_ = ignorematcher::NewFilterPolicy("d", "u");
    snap_ = std::make_shared<testdoubles::ChildrenSnapshot<entity::LocalSnapshotEntry>>();
    auto gen = std::make_shared<idgenerator::IDGeneratorImpl>("scan", 7);
    stat_ = std::make_shared<watcher::StatIDGeneratorImpl>(gen);
  }
  void TearDown() override {
    scanner_.reset();
    ::chmod((root_ + "/locked").c_str(), 0755);
    stdfs::remove_all(root_);
  }
  LocalFileScanner& Scanner(int workers = 4) {
    if (!scanner_) {
      scanner_ = std::make_unique<LocalFileScanner>(runtime::Context::Background(), snap_, workers,
                                                    ignorematcher::NewFilterMatcherImpl(policy_), stat_, log::Logger());
    }
    return *scanner_;
  }
  void Mkdir(const std::string& rel) { stdfs::create_directories(root_ + "/" + rel); }
  void Write(const std::string& rel, const std::string& content = "x") {
    std::ofstream(root_ + "/" + rel, std::ios::binary) << content;
  }
  std::string P(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

  std::string root_;
  std::shared_ptr<ignorematcher::FilterPolicy> policy_;
  std::shared_ptr<testdoubles::ChildrenSnapshot<entity::LocalSnapshotEntry>> snap_;
  std::shared_ptr<watcher::StatIDGeneratorImpl> stat_;
  std::unique_ptr<LocalFileScanner> scanner_;
};

TEST_F(LocalScanTest, EmptyFolderIsOneEvent) {
  ScanSink sink;
  ASSERT_FALSE(Scanner().ScanAsync(sink.Request(root_)));
  auto r = sink.Wait();
  EXPECT_EQ(r.fileCnt, 1);
  EXPECT_FALSE(r.err);
  auto events = sink.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->Path, root_);
  EXPECT_TRUE(events[0]->IsDir());
  EXPECT_EQ(events[0]->EventType, fsevent::EventType::FullScanEvent);
  EXPECT_EQ(events[0]->EventSource, fsevent::EventSource::Local);
  struct stat st {};
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  EXPECT_EQ(events[0]->FileID, std::to_string(st.st_ino));
}

TEST_F(LocalScanTest, TreeOrderAndCount) {
  Write("a.txt", "hello");
  Write("b.txt");
  Mkdir("sub");
  Write("sub/c.txt");
  ScanSink sink;
  ASSERT_FALSE(Scanner().ScanAsync(sink.Request(root_)));
  auto r = sink.Wait();
  EXPECT_EQ(r.fileCnt, 5);
  auto events = sink.Events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0]->Path, root_) << "the root first";
  auto pos = [&](const std::string& p) {
    return std::find_if(events.begin(), events.end(), [&](auto& e) { return e->Path == p; }) - events.begin();
  };
  EXPECT_LT(pos(P("sub")), pos(P("sub/c.txt"))) << "a folder before its contents";
  EXPECT_EQ(sink.ByPath()[P("a.txt")]->Size, 5);
  // Ids follow the stats: all distinct.
  std::set<std::uint64_t> nums;
  for (auto& e : events) nums.insert(e->ID.Num);
  EXPECT_EQ(nums.size(), 5u);
}

TEST_F(LocalScanTest, EveryTaskRecordsItsScanMetrics) {
  auto previous = metric::GetMeterProvider();
  auto provider = std::make_shared<metric::MeterProvider>();
  auto reader = std::make_shared<metric::RecordingReader>();
  provider->AddReader(reader);
  metric::SetMeterProvider(provider);
  Mkdir("sub/deeper");
  Write("sub/c.txt");
  ScanSink sink;
  ASSERT_FALSE(Scanner().ScanAsync(sink.Request(root_)));
  sink.Wait();
  scanner_.reset();  // the workers record after the task's completion
  metric::SetMeterProvider(previous);
  auto durations = reader->Points("sub_scan_duration");
  auto counts = reader->Points("sub_scan_item_cnt");
  EXPECT_EQ(durations.size(), 3u) << "one task per folder: the root, sub and sub/deeper";
  EXPECT_EQ(counts.size(), 3u);
  for (const auto& p : durations)
    EXPECT_EQ(p.attributes, (runtime::Attributes{runtime::StringAttr("scan_type", "local")}));
  for (const auto& p : counts) EXPECT_EQ(std::get<std::int64_t>(p.value), 0);
}

TEST_F(LocalScanTest, VanishedSyncedChildBecomesDelete) {
  auto synced = std::make_shared<entity::LocalSnapshotEntry>();
  synced->Name = "gone.txt";
  synced->ID = "42";
  synced->State = entity::EntryState::Synced;
  auto uploading = std::make_shared<entity::LocalSnapshotEntry>();
  uploading->Name = "pending.txt";
  uploading->State = entity::EntryState::Uploading;
  snap_->AddChild(root_, synced);
  snap_->AddChild(root_, uploading);
  Write("kept.txt");
  ScanSink sink;
  ASSERT_FALSE(Scanner().ScanAsync(sink.Request(root_)));
  EXPECT_EQ(sink.Wait().fileCnt, 3);
  auto by = sink.ByPath();
  ASSERT_TRUE(by.contains(P("gone.txt")));
  EXPECT_EQ(by[P("gone.txt")]->Action, EventAction::Delete);
  EXPECT_TRUE(by[P("gone.txt")]->FileID.empty());
  EXPECT_FALSE(by.contains(P("pending.txt")));
}

// A recorded file and a recorded folder renamed between their folder's
// listing and their stats went while the scan ran: the watcher reports the
// renames, which deletes from the scan (read first, as scan events are)
// would split.
TEST_F(LocalScanTest, ItemsGoneBetweenListingAndStatAreNoDeletes) {
  Write("f");
  Mkdir("g");
  Write("g/x");
  Write("k");
  const std::map<std::string, std::string> renames = {{P("f"), P("F")}, {P("g"), P("G")}};
  for (const auto& [name, dir] : {std::pair{"f", false}, std::pair{"g", true}}) {
    struct stat st {};
    ASSERT_EQ(::stat(P(name).c_str(), &st), 0);
    auto synced = std::make_shared<entity::LocalSnapshotEntry>();
    synced->Name = name;
    synced->ID = std::to_string(st.st_ino);
    synced->Type = dir ? entity::EntryType::Dir : entity::EntryType::File;
    synced->State = entity::EntryState::Synced;
    snap_->AddChild(root_, synced);
  }
  std::mutex mu;
  std::set<std::string> moved;
  fs::SetFaultHookForTest([&](std::string_view op, std::string_view path) {
    std::lock_guard l(mu);
    if (auto to = renames.find(std::string(path));
        op == "stat" && to != renames.end() && moved.insert(to->first).second)
      stdfs::rename(to->first, to->second);
    return 0;
  });
  ScanSink sink;
  ASSERT_FALSE(Scanner().ScanAsync(sink.Request(root_)));
  EXPECT_FALSE(sink.Wait().err);
  fs::SetFaultHookForTest(nullptr);
  ASSERT_EQ(moved.size(), 2U);
  auto by = sink.ByPath();
  EXPECT_TRUE(by.contains(P("k")));
  for (const auto& e : sink.Events()) {
    EXPECT_NE(e->Action, EventAction::Delete) << e->Path;
    EXPECT_FALSE(e->Path.starts_with(P("f")) || e->Path.starts_with(P("g"))) << e->Path;
  }
}

// A folder renamed while nothing watched: its new place is reported before
// its old place reads as deleted, so the handlers take it for the move it
// is, not for a delete and a new folder.
TEST_F(LocalScanTest, DeletesComeAfterEverythingTheScanFound) {
  auto moved = std::make_shared<entity::LocalSnapshotEntry>();
  moved->Name = "old";
  moved->ID = "7";
  moved->Type = entity::EntryType::Dir;
  moved->State = entity::EntryState::Synced;
  snap_->AddChild(root_, moved);
  Mkdir("new/deep/deeper");
  for (int i = 0; i < 20; ++i) Write("new/deep/f" + std::to_string(i));
  ScanSink sink;
  ASSERT_FALSE(Scanner().ScanAsync(sink.Request(root_)));
  sink.Wait();
  auto events = sink.Events();
  ASSERT_EQ(events.size(), 25u);
  EXPECT_EQ(events.back()->Path, P("old"));
  EXPECT_EQ(events.back()->Action, EventAction::Delete);
}

TEST_F(LocalScanTest, LevelLimitAndFilter) {
  Mkdir("d1/d2");
  Write("d1/f.txt");
  Write("d1/d2/g.txt");
  Write("skip.tmp");
  Mkdir(".hidden");
  Write(".hidden/inner.txt");
  ScanSink sink;
  ASSERT_FALSE(Scanner().ScanAsync(sink.Request(root_).SetScanLevel(1)));
  sink.Wait();
  std::set<std::string> paths;
  for (auto& e : sink.Events()) paths.insert(e->Path);
  EXPECT_EQ(paths, (std::set<std::string>{root_, P("d1")})) << "direct entries only; filtered items neither "
                                                               "reported nor entered";
}

// A scan's own folder gone before it began (a new folder moved on with its
// parent, or the mapping's root removed) reports nothing: a delete would
// undo the move the watcher reports, and the folder's content would never
// go up. The watch on its parent tells how it went.
TEST_F(LocalScanTest, RootMissingReportsNoDelete) {
  ScanSink sink;
  ASSERT_FALSE(Scanner().ScanAsync(sink.Request(P("nope"))));
  EXPECT_EQ(sink.Wait().fileCnt, 0);
  EXPECT_TRUE(sink.Events().empty());
  EXPECT_TRUE(sink.Errors().empty());
}

// The engine moves a folder on while it is scanned (a new folder set aside
// of a cloud name), before the scan's root or a folder below is opened:
// what the folder holds is reported at its new place, not lost with the
// old path, and the scan counts as whole.
TEST_F(LocalScanTest, AFolderTheEngineMovedOnIsScannedAtItsNewPlace) {
  for (bool root : {true, false}) {
    SCOPED_TRACE(root ? "the scan's own folder" : "a folder below it");
    const std::string top = root ? "n" : "t", dir = root ? "n" : "t/n", moved = root ? "n(vm)" : "t/n(vm)";
    Mkdir(dir);
    Write(dir + "/y");
    std::atomic<bool> done{false};
    // The root is looked at first, a folder below is opened after its listing.
    const std::string when = root ? "stat" : "open";
    fs::SetFaultHookForTest([&, from = P(dir), to = P(moved)](std::string_view op, std::string_view path) {
      if (op == when && path == from && !done.exchange(true)) {
        stdfs::rename(from, to);
        snap_->NoteMove(from, to);
      }
      return 0;
    });
    ScanSink sink;
    ASSERT_FALSE(Scanner().ScanAsync(sink.Request(P(top))));
    const auto r = sink.Wait();
    fs::SetFaultHookForTest(nullptr);
    ASSERT_TRUE(done.load());
    EXPECT_FALSE(r.err);
    std::vector<std::string> paths;
    for (const auto& e : sink.Events()) paths.push_back(e->Path);
    EXPECT_NE(std::find(paths.begin(), paths.end(), P(moved + "/y")), paths.end());
    EXPECT_EQ(std::find(paths.begin(), paths.end(), P(dir + "/y")), paths.end());
  }
}

TEST_F(LocalScanTest, EmptyRootReportsNothing) {
  ScanSink sink;
  ASSERT_FALSE(Scanner().ScanAsync(sink.Request("")));
  EXPECT_EQ(sink.Wait().fileCnt, 0);
  EXPECT_TRUE(sink.Events().empty());
}

TEST_F(LocalScanTest, PermissionDeniedFolderIsEmptyWithoutError) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: chmod 000 does not deny a read";
  Mkdir("locked");
  Write("locked/secret.txt");
  ASSERT_EQ(::chmod(P("locked").c_str(), 0), 0);
  ScanSink sink;
  ASSERT_FALSE(Scanner().ScanAsync(sink.Request(root_)));
  auto r = sink.Wait();
  EXPECT_FALSE(r.err);
  auto by = sink.ByPath();
  EXPECT_TRUE(by.contains(P("locked")));
  EXPECT_FALSE(by.contains(P("locked/secret.txt")));
  EXPECT_TRUE(sink.Errors().empty());
}

// A folder that cannot be read is a failure the completion carries: the
// scan is not whole and must not count as complete.
TEST_F(LocalScanTest, UnreadableFolderFailsTheScan) {
  Mkdir("vanish");
  Write("vanish/a.txt");
  Write("other.txt");
  ScanSink sink;
  auto req = sink.Request(root_);
  const std::string vanish = P("vanish");
  // The folder's own event comes before its entries are read: remove it
  // then, so the read fails.
  req.SetEventHandleFunc([&](const runtime::Context&, const EventPtr& e) {
    if (e->Path == vanish) stdfs::remove_all(vanish);
    sink.OnEvent(e);
  });
  ASSERT_FALSE(Scanner().ScanAsync(req));
  auto r = sink.Wait();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Is(ErrScanIncomplete));
  EXPECT_EQ(r.failedCnt, 1);
  EXPECT_TRUE(fs::IsNotExistError(r.err));
  EXPECT_EQ(sink.Errors().size(), 1u);
  EXPECT_TRUE(sink.ByPath().contains(P("other.txt"))) << "the scan goes on elsewhere";
}

TEST_F(LocalScanTest, HandlerFailureIsScanPanic) {
  Write("boom.txt");
  Write("fine.txt");
  ScanSink sink;
  auto req = sink.Request(root_);
  req.SetEventHandleFunc([&](const runtime::Context&, const EventPtr& e) {
    if (e->Name == "boom.txt") throw std::runtime_error("handler broke");
    sink.OnEvent(e);
  });
  ASSERT_FALSE(Scanner().ScanAsync(req));
  auto r = sink.Wait();
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.Is(ErrScanPanic));
  EXPECT_TRUE(sink.ByPath().contains(P("fine.txt")));
}

TEST_F(LocalScanTest, SymlinkCycleEndsWithLinksFollowed) {
  policy_->SetSymlink(false);
  Mkdir("a/b");
  Write("a/b/f.txt");
  ASSERT_EQ(::symlink(root_.c_str(), P("a/b/up").c_str()), 0);
  ASSERT_EQ(::symlink(P("a").c_str(), P("a/b/side").c_str()), 0);
  ScanSink sink;
  ASSERT_FALSE(Scanner().ScanAsync(sink.Request(root_)));
  auto r = sink.Wait();
  EXPECT_FALSE(r.err);
  std::set<std::string> paths;
  for (auto& e : sink.Events()) paths.insert(e->Path);
  // The links themselves are reported (as the folders they lead to), but
  // nothing is walked twice.
  EXPECT_EQ(paths, (std::set<std::string>{root_, P("a"), P("a/b"), P("a/b/f.txt"), P("a/b/up"), P("a/b/side")}));
}

TEST_F(LocalScanTest, ManyJobsAtOnceEachCompleteOnce) {
  for (int i = 0; i < 20; ++i) {
    Mkdir("t" + std::to_string(i));
    for (int k = 0; k < 10; ++k) Write("t" + std::to_string(i) + "/f" + std::to_string(k));
  }
  std::vector<std::unique_ptr<ScanSink>> sinks;
  for (int i = 0; i < 20; ++i) {
    sinks.push_back(std::make_unique<ScanSink>());
    ASSERT_FALSE(Scanner(8).ScanAsync(sinks.back()->Request(P("t" + std::to_string(i)))));
  }
  for (auto& s : sinks) EXPECT_EQ(s->Wait().fileCnt, 11);
  // A job leaves the books just after its completion callback returns.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Scanner().Base().RunningJobCount() != 0 && std::chrono::steady_clock::now() < guard) {
    std::this_thread::yield();
  }
  EXPECT_EQ(Scanner().Base().RunningJobCount(), 0u);
}

// A chain of folders whose paths pass PATH_MAX is walked through the
// parents' descriptors: every level is seen and the scan is whole.
TEST_F(LocalScanTest, ChainPastPathMaxIsScannedWhole) {
  constexpr int kLevels = 150;
  policy_->SetMaxPathDepth(1000);  // the depth filter is not under test here
  const std::string name(28, 'd');
  int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string deepest = root_;
  for (int i = 0; i < kLevels; ++i) {
    const std::string dir = name + std::to_string(1000 + i);
    ASSERT_EQ(::mkdirat(fd, dir.c_str(), 0755), 0) << i;
    const int f = ::openat(fd, "f", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(f, 0);
    ::close(f);
    const int next = ::openat(fd, dir.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    deepest += "/" + dir;
  }
  ::close(fd);
  ASSERT_GT(deepest.size(), static_cast<std::size_t>(PATH_MAX));
  ScanSink sink;
  ASSERT_FALSE(Scanner().ScanAsync(sink.Request(root_)));
  auto r = sink.Wait();
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.fileCnt, 1 + 2 * kLevels);
  auto by = sink.ByPath();
  ASSERT_TRUE(by.contains(deepest));
  EXPECT_EQ(by[deepest]->Action, EventAction::Create);
  EXPECT_FALSE(by[deepest]->FileID.empty());
  // std::filesystem cannot remove past PATH_MAX; rm walks by descriptors.
  ASSERT_EQ(std::system(("rm -rf '" + root_ + "'/d*").c_str()), 0);
}

// A folder that cannot be read for another reason than permission (EIO
// through the file-system layer's hook) makes the scan incomplete, and no
// delete is made up for what it held.
TEST_F(LocalScanTest, FolderFailingWithEioMakesTheScanIncomplete) {
  struct Case {
    const char* name;
    const char* op;
  };
  for (const Case c : {Case{"open", "open"}, Case{"readdir", "readdir"}, Case{"stat", "stat"}}) {
    SCOPED_TRACE(c.name);
    scanner_.reset();
    stdfs::remove_all(root_ + "/bad");
    Mkdir("bad");
    Write("bad/kept.txt");
    Write("fine.txt");
    snap_ = std::make_shared<testdoubles::ChildrenSnapshot<entity::LocalSnapshotEntry>>();
    auto synced = std::make_shared<entity::LocalSnapshotEntry>();
    synced->ID = "77";
    synced->Name = "kept.txt";
    synced->State = entity::EntryState::Synced;
    snap_->AddChild(P("bad"), synced);
    const std::string bad = P("bad");
    const std::string op = c.op;
    fs::SetFaultHookForTest(
        [bad, op](std::string_view o, std::string_view path) { return o == op && path == bad ? EIO : 0; });
    ScanSink sink;
    ASSERT_FALSE(Scanner().ScanAsync(sink.Request(root_)));
    auto r = sink.Wait();
    fs::SetFaultHookForTest(nullptr);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err.Is(ErrScanIncomplete));
    EXPECT_EQ(fs::ErrnoOf(r.err), EIO);
    EXPECT_EQ(r.failedCnt, 1);
    auto by = sink.ByPath();
    EXPECT_TRUE(by.contains(P("fine.txt"))) << "the scan goes on elsewhere";
    EXPECT_FALSE(by.contains(P("bad/kept.txt"))) << "no event, above all no delete, for the unread folder";
  }
}

// Links with link filtering off: a link is followed only inside the sync
// root, and an item reached through a link never stands for the item at
// its real path (its own inode, never walked into).
TEST_F(LocalScanTest, LinkTableWithFilteringOff) {
  policy_->SetSymlink(false);
  policy_->SetHardlink(false);
  char outTmpl[] = "/tmp/local_scan_out_XXXXXX";
  ASSERT_NE(::mkdtemp(outTmpl), nullptr);
  const std::string outside = outTmpl;
  std::ofstream(outside + "/secret") << "s";
  Write("target");
  Mkdir("tdir");
  Write("tdir/in");
  Write("hard");
  ASSERT_EQ(::link(P("hard").c_str(), P("hard2").c_str()), 0);
  ASSERT_EQ(::symlink("target", P("link").c_str()), 0);
  ASSERT_EQ(::symlink("tdir", P("ldir").c_str()), 0);
  ASSERT_EQ(::symlink("hard", P("lhard").c_str()), 0);
  ASSERT_EQ(::symlink("..", P("loop").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), P("out").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/secret").c_str(), P("outfile").c_str()), 0);
  ASSERT_EQ(::symlink("missing", P("dangling").c_str()), 0);

  ScanSink sink;
  ASSERT_FALSE(Scanner().ScanAsync(sink.Request(root_)));
  auto r = sink.Wait();
  EXPECT_FALSE(r.err) << r.err.Text();
  std::map<std::string, std::string> got;
  for (const auto& e : sink.Events()) got[e->Path.substr(std::min(e->Path.size(), root_.size()))] = e->FileID;
  auto inode = [&](const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::lstat(P(rel).c_str(), &st), 0) << rel;
    return std::to_string(st.st_ino);
  };
  struct Row {
    const char* path;
    bool reported;
  };
  const Row rows[] = {
      {"/target", true}, {"/tdir", true},        {"/tdir/in", true},  {"/hard", true},         {"/hard2", true},
      {"/link", true},   {"/ldir", true},        {"/lhard", true},    {"/ldir/in", false},     {"/loop", false},
      {"/out", false},   {"/out/secret", false}, {"/outfile", false}, {"/loop/target", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(got.contains(row.path), row.reported);
    if (row.reported && got.contains(row.path)) {
      EXPECT_EQ(got[row.path], inode(std::string(row.path).substr(1)));
    }
  }
  // No item reached through a link carries the id of a real item.
  for (const char* link : {"/link", "/ldir", "/lhard"})
    for (const char* real : {"/target", "/tdir", "/hard"}) EXPECT_NE(got[link], got[real]) << link << " " << real;
  stdfs::remove_all(outside);
}

// Path to "inode size mtime" as find prints them for the items the default
// filter keeps (hidden, temporary and link items pruned), mtime with nine
// fraction digits.
std::map<std::string, std::string> FindListing(const std::string& root) {
  const std::string cmd = "find '" + root + "' \\( -name '.*' -o -name '*.tmp' -o -name '~$*' -o -type l \\) -prune " +
                          "-o -printf '%i %s %T@ %p\\n' 2>/dev/null";
  std::map<std::string, std::string> want;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return want;
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::istringstream in(line);
    std::string ino, size, mtime, path;
    in >> ino >> size >> mtime;
    std::getline(in >> std::ws, path);
    const auto dot = mtime.find('.');
    std::string frac = dot == std::string::npos ? "" : mtime.substr(dot + 1);
    frac.resize(9, '0');
    want[path] = ino + " " + size + " " + mtime.substr(0, dot) + "." + frac;
  }
  ::pclose(p);
  return want;
}

// The same of a scan's events; a path reported twice is marked.
std::map<std::string, std::string> ScanListing(const std::vector<EventPtr>& events) {
  std::map<std::string, std::string> got;
  for (auto& e : events) {
    char mt[64];
    const std::int64_t ns = e->LocalModifyTime.UnixNano();
    std::snprintf(mt, sizeof mt, "%lld.%09lld", static_cast<long long>(ns / 1000000000),
                  static_cast<long long>(ns % 1000000000));
    // find's %s of a folder is its own size; ours is the stat's too.
    const std::string row = e->FileID + " " + std::to_string(e->Size) + " " + mt;
    auto [it, added] = got.emplace(e->Path, row);
    if (!added) it->second += " (twice)";
  }
  return got;
}

// Item by item against find: inode, size, modification time and path.
TEST_F(LocalScanTest, MatchesFind) {
  Mkdir("docs/deep/deeper");
  Write("docs/a.txt", "aaaa");
  Write("docs/deep/b.bin", std::string(10000, 'b'));
  Write("docs/deep/deeper/c", "");
  Write(".dotfile");
  Mkdir(".git/objects");
  Write(".git/objects/x");
  Write("draft.tmp");
  Write("~$lock.docx");
  Mkdir("loop");
  ASSERT_EQ(::symlink("..", P("loop/back").c_str()), 0);
  Mkdir("locked");
  Write("locked/inner.txt");
  const bool root = ::geteuid() == 0;
  ASSERT_EQ(::chmod(P("locked").c_str(), 0), 0);
  if (root) std::printf("running as root: the permission-denied folder is readable, its case is not checked\n");

  ScanSink sink;
  ASSERT_FALSE(Scanner(10).ScanAsync(sink.Request(root_)));
  ASSERT_FALSE(sink.Wait().err);

  std::map<std::string, std::string> want = FindListing(root_), got = ScanListing(sink.Events());
  if (!root) {
    EXPECT_FALSE(got.contains(P("locked/inner.txt")));
    want.erase(P("locked/inner.txt"));
  }
  EXPECT_EQ(got, want);
  EXPECT_GE(got.size(), 7u);
}

// Folders of more entries than one status batch, folders among the files
// on both sides of the batch edges, and links and hidden items the filter
// drops: the same items as find, each once, every folder before its
// contents, and the vanished record's delete after everything found.
TEST_F(LocalScanTest, FolderOfManyEntriesMatchesFindWithAnyWorkerCount) {
  for (int i = 0; i < 700; ++i) {
    const std::string name = "f" + std::to_string(1000 + i);
    if (i % 255 == 0) {
      Mkdir(name);
      Write(name + "/inner.txt", "in");
    } else {
      Write(name + (i % 97 == 0 ? ".tmp" : ".dat"), std::string(static_cast<std::size_t>(i % 5), 'x'));
    }
  }
  Write(".hidden");
  ASSERT_EQ(::symlink("f1001.dat", P("f1500-link").c_str()), 0);
  auto gone = std::make_shared<entity::LocalSnapshotEntry>();
  gone->Name = "f9999.dat";
  gone->ID = "77";
  gone->State = entity::EntryState::Synced;
  snap_->AddChild(root_, gone);
  const auto want = FindListing(root_);
  ASSERT_GT(want.size(), 690u);
  for (int workers : {1, 10}) {
    SCOPED_TRACE(workers);
    scanner_.reset();
    ScanSink sink;
    ASSERT_FALSE(Scanner(workers).ScanAsync(sink.Request(root_)));
    const auto r = sink.Wait();
    EXPECT_FALSE(r.err);
    const auto events = sink.Events();
    EXPECT_EQ(r.fileCnt, static_cast<std::int64_t>(events.size()));
    auto got = ScanListing(events);
    EXPECT_EQ(got.erase(P("f9999.dat")), 1u);
    EXPECT_EQ(got, want);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()->Path, P("f9999.dat"));
    EXPECT_EQ(events.back()->Action, EventAction::Delete);
    std::map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < events.size(); ++i) at.emplace(events[i]->Path, i);
    for (const char* dir : {"f1000", "f1255", "f1510"}) {
      ASSERT_TRUE(at.contains(P(dir))) << dir;
      EXPECT_LT(at[root_], at[P(dir)]);
      EXPECT_LT(at[P(dir)], at[P(std::string(dir) + "/inner.txt")]) << dir;
    }
  }
}

}  // namespace
}  // namespace sylvane::scanner
