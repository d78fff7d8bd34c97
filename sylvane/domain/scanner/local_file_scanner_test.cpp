#include "sylvane/domain/scanner/local_file_scanner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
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
  EXPECT_EQ(durations.size(), 4u) << "one task per item: the root, sub, sub/deeper and sub/c.txt";
  EXPECT_EQ(counts.size(), 4u);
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

TEST_F(LocalScanTest, RootMissingIsOneDelete) {
  ScanSink sink;
  ASSERT_FALSE(Scanner().ScanAsync(sink.Request(P("nope"))));
  EXPECT_EQ(sink.Wait().fileCnt, 1);
  auto events = sink.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->Action, EventAction::Delete);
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

  // Hidden, temporary and link items pruned as the default filter does.
  const std::string cmd = "find '" + root_ + "' \\( -name '.*' -o -name '*.tmp' -o -name '~$*' -o -type l \\) -prune " +
                          "-o -printf '%i %s %T@ %p\\n' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::map<std::string, std::string> want;
  char line[4096];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::istringstream in(line);
    std::string ino, size, mtime, path;
    in >> ino >> size >> mtime;
    std::getline(in >> std::ws, path);
    // Seconds and the first nine fraction digits.
    const auto dot = mtime.find('.');
    std::string frac = dot == std::string::npos ? "" : mtime.substr(dot + 1);
    frac.resize(9, '0');
    want[path] = ino + " " + size + " " + mtime.substr(0, dot) + "." + frac;
  }
  ::pclose(p);
  std::map<std::string, std::string> got;
  for (auto& e : sink.Events()) {
    if (e->IsDir() && e->Path != root_) {
      // find's %s of a folder is its own size; ours is the stat's too.
    }
    char mt[64];
    const std::int64_t ns = e->LocalModifyTime.UnixNano();
    std::snprintf(mt, sizeof mt, "%lld.%09lld", static_cast<long long>(ns / 1000000000),
                  static_cast<long long>(ns % 1000000000));
    got[e->Path] = e->FileID + " " + std::to_string(e->Size) + " " + mt;
  }
  if (!root) {
    EXPECT_FALSE(got.contains(P("locked/inner.txt")));
    want.erase(P("locked/inner.txt"));
  }
  EXPECT_EQ(got, want);
  EXPECT_GE(got.size(), 7u);
}

}  // namespace
}  // namespace sylvane::scanner
