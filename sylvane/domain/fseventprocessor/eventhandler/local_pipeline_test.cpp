// The local handler behind the real watcher and processor, on a temporary
// tree: what a shell change becomes in the snapshot and the change tree.

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "sylvane/common/idgenerator/id_generator.h"
#include "sylvane/common/runtime/clock.h"
#include "sylvane/common/runtime/timer.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/domain/changedtree/change_tree_test_util.h"
#include "sylvane/domain/fseventprocessor/event_processor.h"
#include "sylvane/domain/fseventprocessor/eventhandler/local_event_handler.h"
#include "sylvane/domain/fseventqueue/event_queue.h"
#include "sylvane/domain/treecache/fake_repo_test_util.h"
#include "sylvane/domain/watcher/local/local_file_watcher.h"

namespace sylvane::eventhandler {
namespace {

namespace stdfs = std::filesystem;
using entity::EntryState;
using entity::LocalSnapshotEntry;

std::shared_ptr<LocalSnapshotEntry> PipelineEntry(const std::string& path, const std::string& name) {
  auto info = fs::Stat(path);
  auto e = std::make_shared<LocalSnapshotEntry>();
  e->ID = std::to_string(info->Inode);
  e->Name = name;
  e->Size = info->Size;
  e->LocalModify = entity::TimeToUnixNano(info->ModTime);
  e->Type = info->IsDir ? entity::EntryType::Dir : entity::EntryType::File;
  e->State = EntryState::Synced;
  e->RemoteFileID = "cloud-" + name;
  return e;
}

// A queue that counts the events pushed through it, counted before they can
// reach the processor.
class CountingQueue final : public fseventqueue::EventQueue {
 public:
  CountingQueue(std::shared_ptr<fseventqueue::EventQueue> queue, std::function<void(int)> count)
      : queue_(std::move(queue)), count_(std::move(count)) {}
  void Close() override { queue_->Close(); }
  runtime::Channel<Ptr> GetPopChan() override { return queue_->GetPopChan(); }
  std::int64_t Length() const override { return queue_->Length(); }
  clienterror::Error Push(Ptr event) override {
    count_(1);
    auto err = queue_->Push(std::move(event));
    if (err) count_(-1);
    return err;
  }
  void SetAbnormalStopCallback(fseventqueue::AbnormalStopFunc fn) override {
    queue_->SetAbnormalStopCallback(std::move(fn));
  }

 private:
  std::shared_ptr<fseventqueue::EventQueue> queue_;
  std::function<void(int)> count_;
};

// The handler, telling of each delete the processor holds back: with the
// processor's callback, of every event a pass has dealt with. `seen`, when
// set, hears of each delete held and each create handled, before either.
class HoldCountingHandler final : public fseventprocessor::EventHandler {
 public:
  using SeenFunc = std::function<void(const fsevent::Event&)>;
  HoldCountingHandler(fseventprocessor::EventHandlerPtr handler, std::function<void()> held, SeenFunc seen = {})
      : handler_(std::move(handler)), held_(std::move(held)), seen_(std::move(seen)) {}
  void PreHandlerEvent(const runtime::Context& ctx, const fsevent::EventPtr& evt) override {
    if (seen_) seen_(*evt);
    handler_->PreHandlerEvent(ctx, evt);
    held_();
  }
  fseventprocessor::HandleResult HandleCreateEvent(const runtime::Context& ctx, const fsevent::EventPtr& evt,
                                                   changedtree::ChangeTree& tree) override {
    if (seen_) seen_(*evt);
    return handler_->HandleCreateEvent(ctx, evt, tree);
  }
  fseventprocessor::HandleResult HandleDeleteEvent(const runtime::Context& ctx, const fsevent::EventPtr& evt,
                                                   changedtree::ChangeTree& tree) override {
    return handler_->HandleDeleteEvent(ctx, evt, tree);
  }
  fseventprocessor::HandleResult HandleRenameEvent(const runtime::Context& ctx, const fsevent::EventPtr& evt,
                                                   changedtree::ChangeTree& tree) override {
    return handler_->HandleRenameEvent(ctx, evt, tree);
  }
  fseventprocessor::HandleResult HandleMoveEvent(const runtime::Context& ctx, const fsevent::EventPtr& evt,
                                                 changedtree::ChangeTree& tree) override {
    return handler_->HandleMoveEvent(ctx, evt, tree);
  }
  fseventprocessor::HandleResult HandleModifyEvent(const runtime::Context& ctx, const fsevent::EventPtr& evt,
                                                   changedtree::ChangeTree& tree) override {
    return handler_->HandleModifyEvent(ctx, evt, tree);
  }
  bool DeleteWaitsPast(const runtime::Context& ctx, const fsevent::Event& next,
                       const fsevent::Event& waiting) override {
    return handler_->DeleteWaitsPast(ctx, next, waiting);
  }
  std::vector<fsevent::EventPtr> EventsAtPassEnd(const runtime::Context& ctx, changedtree::ChangeTree& tree) override {
    return handler_->EventsAtPassEnd(ctx, tree);
  }
  void PassCutMidBurst(const runtime::Context& ctx, changedtree::ChangeTree& tree) override {
    handler_->PassCutMidBurst(ctx, tree);
  }

 private:
  fseventprocessor::EventHandlerPtr handler_;
  std::function<void()> held_;
  SeenFunc seen_;
};

// The quiet time that ends a pass, and the real-time guard of each wait.
constexpr runtime::Duration kQuiet = std::chrono::seconds(1);
constexpr auto kHangGuard = std::chrono::seconds(10);

class LocalPipelineTest : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/evh-pipeline-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::ofstream(root_ + "/a.txt") << "hello";
    stdfs::create_directories(root_ + "/sub");
    auto rootEntry = PipelineEntry(root_, root_);
    rootID_ = rootEntry->ID;
    snap_ = snapshot::NewSnapshot<LocalSnapshotEntry>(
        rootEntry, std::make_shared<treecache::testutil::FakeRepo<LocalSnapshotEntry>>(), log::Logger(),
        [](const auto& e) { return e->Clone(); }, [](const auto& e) { return e->State == EntryState::Synced; });
    ASSERT_FALSE(snap_->AddFileParentPath(ctx_, root_, PipelineEntry(root_ + "/a.txt", "a.txt")));
    ASSERT_FALSE(snap_->AddFileParentPath(ctx_, root_, PipelineEntry(root_ + "/sub", "sub")));
    auto count = [this](int n) {
      std::lock_guard l(mu_);
      pushed_ += n;
      cv_.notify_all();
    };
    for (auto* q : {&notify_, &fullScan_, &done_})
      *q = std::make_shared<CountingQueue>(fseventqueue::NewEventQueue(ctx_, 1000, nullptr, log::Logger()), count);
    retry_ =
        std::make_shared<CountingQueue>(fseventqueue::NewRetryEventQueue(ctx_, 1000, nullptr, log::Logger()), count);
    auto gen = std::make_shared<watcher::StatIDGeneratorImpl>(std::make_shared<idgenerator::IDGeneratorImpl>("p", 1));
    gen_ = gen;
    handler_ = NewLocalEventHandler(root_, snap_, log::Logger(), Scan(), StatWithGenerator(gen));
    processor_ =
        fseventprocessor::NewLocalEventProcessor(100, root_, rootID_, notify_, fullScan_, done_, retry_,
                                                 std::make_shared<HoldCountingHandler>(
                                                     handler_, [this] { Dealt(); },
                                                     [this](const fsevent::Event& e) {
                                                       if (seen_) seen_(e);
                                                     }),
                                                 kQuiet, log::Logger(), [this](const fsevent::EventPtr&) { Dealt(); });
    StartWatcher();
  }
  void StartWatcher() {
    // Never pushed: only tells how far the watcher has reported.
    const std::string markPrefix = root_ + "/" + kMark;
    watcher_ = std::make_unique<watcher::LocalFileWatcher>(
        ctx_, "w", root_, nullptr,
        [this, markPrefix](const runtime::Context&, const fsevent::EventPtr& e) {
          if (e->Path.starts_with(markPrefix)) {
            std::lock_guard l(mu_);
            marksSeen_ = std::max(marksSeen_, std::stoi(e->Path.substr(markPrefix.size())));
            cv_.notify_all();
            return;
          }
          (void)notify_->Push(e);
        },
        gen_, log::Logger());
    ASSERT_FALSE(watcher_->Init());
    if (inotifyOps_) watcher_->SetInotifyOps(*inotifyOps_);
    ASSERT_FALSE(watcher_->Start());
    watching_ = true;
  }
  void StopWatcher() {
    watching_ = false;
    ASSERT_FALSE(watcher_->Stop());
  }
  void TearDown() override {
    if (watcher_) (void)watcher_->Stop();
    processor_->Stop();
    for (auto& q : {notify_, fullScan_, done_, retry_}) q->Close();
    stdfs::remove_all(root_);
  }
  // How a folder event is followed up: by default not at all.
  virtual DirScanFunc Scan() { return ScanWithScanner(nullptr); }

  // Waits until the watcher has reported all that was done on disk so far.
  // It reads one inotify queue in order, so a mark file made and removed
  // now is reported after everything before it.
  void Settle() {
    const std::string mark = root_ + "/" + kMark + std::to_string(++marksMade_);
    std::ofstream(mark).close();
    ASSERT_TRUE(stdfs::remove(mark));
    std::unique_lock l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, kHangGuard, [&] { return marksSeen_ >= marksMade_; }))
        << "the watcher never reported " << mark;
  }
  // One pass over everything reported and pushed so far. It ends as a pass
  // ends once its changes have settled: the quiet time passes on the pass's
  // own clock, but only after the pass has dealt with every event pushed,
  // so a slow machine cannot end it early. A pass with nothing to deal with
  // ends at once. Real time only guards against a hang.
  // `count`: the events a pass takes before it is cut.
  std::shared_ptr<changedtree::LocalChangeTree> Pass(std::int64_t count = 100) {
    if (watching_) {
      Settle();
      if (::testing::Test::HasFatalFailure()) return nullptr;
    }
    auto clock = std::make_shared<runtime::FakeClock>();
    auto pass = runtime::WithCancel(runtime::Context::Background(clock));
    auto ctrl = fseventprocessor::NewProcessCtrl(pass.ctx, kQuiet, std::chrono::seconds(5), count);
    {
      std::lock_guard l(mu_);
      if (dealt_ == pushed_) {
        ctrl->Stop();
      } else {
        passClock_ = clock;
      }
    }
    auto hung = std::make_shared<std::atomic<bool>>(false);
    auto guard = runtime::Timer::Once(runtime::SystemClock(), kHangGuard, [hung, cancel = pass.cancel] {
      *hung = true;
      cancel();
    });
    processor_->Process(ctrl);
    guard.Stop();
    pass.cancel();
    {
      std::lock_guard l(mu_);
      passClock_ = nullptr;
      EXPECT_FALSE(*hung) << "the pass dealt with " << dealt_ << " of " << pushed_ << " events";
    }
    return processor_->WaitChangeTree();
  }
  // On the pass thread, once an event is dealt with (handled, or held back
  // as a delete): the last one lets the quiet time pass.
  void Dealt() {
    std::shared_ptr<runtime::FakeClock> clock;
    {
      std::lock_guard l(mu_);
      ++dealt_;
      if (dealt_ == pushed_) clock = std::exchange(passClock_, nullptr);
    }
    if (clock) clock->Advance(kQuiet);
  }

  // The watcher's creates of both links of a new file on inode number `id`.
  template <class Info>
  void PushLinkCreates(const std::string& id, const Info& info) {
    for (const char* name : {"n1", "n2"}) {
      auto made = fsevent::NewLocalNotifyEvent(root_ + "/" + name, "", fsevent::EventAction::Create, false);
      made->FileID = id;
      made->Size = info.Size;
      made->LocalModifyTime = info.ModTime;
      made->ID = gen_->GenSequenceID();
      ASSERT_FALSE(notify_->Push(made));
    }
  }
  // A case's own tree at root_ (a folder below `base`), recorded as
  // synced: a.txt, sub/x and other. Gives the inode numbers of the three.
  std::map<std::string, std::string> CaseTree(const std::string& base) {
    stdfs::create_directories(root_ + "/sub");
    stdfs::create_directories(root_ + "/other");
    std::ofstream(root_ + "/a.txt") << "hello";
    std::ofstream(root_ + "/sub/x") << "x";
    EXPECT_FALSE(snap_->AddFileParentPath(ctx_, base, PipelineEntry(root_, runtime::BaseName(root_))));
    for (const char* rel : {"a.txt", "sub", "other"})
      EXPECT_FALSE(snap_->AddFileParentPath(ctx_, root_, PipelineEntry(root_ + "/" + rel, rel)));
    EXPECT_FALSE(snap_->AddFileParentPath(ctx_, root_ + "/sub", PipelineEntry(root_ + "/sub/x", "x")));
    std::map<std::string, std::string> numbers;
    for (const char* rel : {"a.txt", "sub", "other"}) numbers[rel] = std::to_string(fs::Stat(root_ + "/" + rel)->Inode);
    return numbers;
  }
  // Drops the records of a case's tree (root_) once the case is checked. A
  // case takes the kernel to hand a freed number to the item made next, but
  // another process on the file system may take it first: the case's record
  // then holds a number free on disk, which a later case's item may get.
  void ForgetCaseTree() { ASSERT_TRUE(snap_->DeleteFileByPath(ctx_, root_)); }
  // The changes below root_ (a folder below `base`), with paths relative to it.
  std::vector<std::string> FlatBelow(changedtree::LocalChangeTree& tree, const std::string& base) {
    const std::string prefix = runtime::BaseName(root_) + "/";
    std::vector<std::string> flat;
    for (auto f : changedtree::testutil::Flat(tree, base)) {
      if (!f.starts_with(prefix)) continue;
      f.erase(0, prefix.size());
      if (auto at = f.find("<" + root_ + "/"); at != std::string::npos) f.erase(at + 1, root_.size() + 1);
      flat.push_back(f);
    }
    return flat;
  }

  runtime::Context ctx_;
  std::shared_ptr<watcher::StatIDGeneratorImpl> gen_;
  std::string root_;
  std::string rootID_;
  std::shared_ptr<snapshot::Snapshot<LocalSnapshotEntry>> snap_;
  std::shared_ptr<fseventqueue::EventQueue> notify_, fullScan_, done_, retry_;
  std::shared_ptr<LocalEventHandler> handler_;
  std::unique_ptr<fseventprocessor::LocalEventProcessor> processor_;
  std::unique_ptr<watcher::LocalFileWatcher> watcher_;
  std::optional<watcher::InotifyOps> inotifyOps_;  // the next watcher's, when set
  bool watching_ = false;
  static constexpr const char* kMark = ".settled-";
  std::mutex mu_;
  std::condition_variable cv_;
  int marksMade_ = 0;
  int marksSeen_ = 0;
  int pushed_ = 0;  // into the processor's queues
  int dealt_ = 0;   // by its passes
  // The running pass's clock, until its quiet time is let pass.
  std::shared_ptr<runtime::FakeClock> passClock_;
  // A case's look at each delete held and each create handled, on the pass
  // thread (set while no pass runs).
  std::function<void(const fsevent::Event&)> seen_;
};

TEST_F(LocalPipelineTest, AMoveWithinTheTreeBecomesOneMoveKeepingTheCloudLink) {
  stdfs::rename(root_ + "/a.txt", root_ + "/sub/b.txt");
  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(changedtree::testutil::Flat(*tree, root_),
            (std::vector<std::string>{"sub/b.txt:Move<" + root_ + "/a.txt"}));
  auto moved = snap_->GetFileByPath(ctx_, root_ + "/sub/b.txt");
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)->RemoteFileID, "cloud-a.txt");
  EXPECT_EQ((*moved)->State, EntryState::Uploading);
  EXPECT_FALSE(snap_->GetFileByPath(ctx_, root_ + "/a.txt"));
}

// A move under a new name that a sibling holds in the old folder (sub to
// into/c beside the file c): one move, not a record left behind and the
// moved item never synced.
TEST_F(LocalPipelineTest, AMoveOntoANameItsOldFolderHoldsIsOneMove) {
  stdfs::create_directories(root_ + "/into");
  std::ofstream(root_ + "/c") << "c";
  ASSERT_NE(Pass(), nullptr);
  const auto inode = std::to_string(fs::Stat(root_ + "/sub")->Inode);
  stdfs::rename(root_ + "/sub", root_ + "/into/c");
  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  std::vector<std::string> changes;
  for (const auto& c : changedtree::testutil::Flat(*tree, root_))
    if (!c.ends_with(":NoOp")) changes.push_back(c);
  EXPECT_EQ(changes, (std::vector<std::string>{"into/c:Move<" + root_ + "/sub"}));
  auto moved = snap_->GetFileByPath(ctx_, root_ + "/into/c");
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)->ID, inode);
  EXPECT_FALSE(snap_->GetFileByPath(ctx_, root_ + "/sub"));
  auto file = snap_->GetFileByPath(ctx_, root_ + "/c");
  ASSERT_TRUE(file);
  EXPECT_FALSE((*file)->IsDir());
}

TEST_F(LocalPipelineTest, AWriteInPlaceBecomesAModifyAndANewFileACreate) {
  std::ofstream(root_ + "/a.txt", std::ios::app) << " world";
  std::ofstream(root_ + "/n.txt") << "new";
  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(changedtree::testutil::Flat(*tree, root_), (std::vector<std::string>{"a.txt:Modify", "n.txt:Create"}));
  auto a = snap_->GetFileByPath(ctx_, root_ + "/a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->Size, 11);
  EXPECT_EQ((*a)->RemoteFileID, "cloud-a.txt");
}

// A file deleted and its inode number handed straight to a new item: the
// watcher reports the delete and then a create carrying the same inode. The
// new item is no move of the old file, and the delete still stands.
void ExpectDeleteStandsBesideNewItemOnFreedInode(LocalPipelineTest& t, const std::string& created, bool dir,
                                                 std::int64_t size) {
  ASSERT_NO_FATAL_FAILURE(t.StopWatcher());
  auto old = t.snap_->GetFileByPath(t.ctx_, t.root_ + "/a.txt");
  ASSERT_TRUE(old);
  ASSERT_TRUE(stdfs::remove(t.root_ + "/a.txt"));  // its inode number is free
  auto del = fsevent::NewLocalNotifyEvent(t.root_ + "/a.txt", "", fsevent::EventAction::Delete, false);
  del->ID = t.gen_->GenSequenceID();
  ASSERT_FALSE(t.notify_->Push(del));
  auto made = fsevent::NewLocalNotifyEvent(t.root_ + "/" + created, "", fsevent::EventAction::Create, dir);
  made->FileID = (*old)->ID;
  made->Size = size;
  made->LocalModifyTime = runtime::Time::FromUnix(1'700'000'000);
  made->ID = t.gen_->GenSequenceID();
  ASSERT_FALSE(t.notify_->Push(made));
  auto tree = t.Pass();
  ASSERT_NE(tree, nullptr);
  auto flat = changedtree::testutil::Flat(*tree, t.root_);
  std::sort(flat.begin(), flat.end());
  EXPECT_EQ(flat, (std::vector<std::string>{"a.txt:Delete", created + ":Create"}));
  EXPECT_FALSE(t.snap_->GetFileByPath(t.ctx_, t.root_ + "/a.txt"));
}

TEST_F(LocalPipelineTest, ADeleteStandsWhenANewFolderTakesTheFreedInode) {
  ExpectDeleteStandsBesideNewItemOnFreedInode(*this, "nd", true, 0);
}

TEST_F(LocalPipelineTest, ADeleteStandsWhenANewFileTakesTheFreedInode) {
  ExpectDeleteStandsBesideNewItemOnFreedInode(*this, "b.txt", false, 99);
}

// A delete then a create on the inode number the delete names, as the
// watcher reports them, on the disk state they describe. Whether the
// delete was a removal or a rename's first half decides what the create
// is: a removed item's number handed to a new item is no move of it.
TEST_F(LocalPipelineTest, ADeleteThenACreateOnItsNumberByHowTheItemWent) {
  struct Step {
    std::string path;
    fsevent::EventAction action;
    bool dir = false;
    bool removal = false;
    std::string numberOf = "";  // a create carries the recorded number of this path
    bool renameEnd = false;     // a create seen as a rename's end, its first half gone out as a removal
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& root)> change;
    std::vector<Step> steps;
    std::vector<std::string> want;      // the change tree, sorted
    std::vector<std::string> recorded;  // paths with a record afterwards
    std::vector<std::string> unrecorded;
  };
  using fsevent::EventAction;
  const std::vector<Case> cases = {
      {"a folder removed and a new folder on its number",
       [](const std::string& r) {
         stdfs::remove_all(r + "/sub");
         stdfs::create_directories(r + "/nd");
       },
       {{"sub", EventAction::Delete, true, true}, {"nd", EventAction::Create, true, false, "sub"}},
       {"nd:Create", "sub/x:Delete", "sub:Delete"},
       {"nd", "other"},
       {"sub"}},
      {"a folder renamed",
       [](const std::string& r) { stdfs::rename(r + "/sub", r + "/nd"); },
       {{"sub", EventAction::Delete, true}, {"nd", EventAction::Create, true, false, "sub"}},
       {"nd:Rename<sub"},
       {"nd", "nd/x"},
       {"sub"}},
      {"a folder renamed, then another removed",
       [](const std::string& r) {
         stdfs::rename(r + "/sub", r + "/nd");
         stdfs::remove_all(r + "/other");
       },
       {{"sub", EventAction::Delete, true},
        {"nd", EventAction::Create, true, false, "sub"},
        {"other", EventAction::Delete, true, true}},
       {"nd:Rename<sub", "other:Delete"},
       {"nd", "nd/x"},
       {"sub", "other"}},
      {"a folder removed, then another renamed onto the freed number's path",
       [](const std::string& r) {
         stdfs::remove_all(r + "/other");
         stdfs::rename(r + "/sub", r + "/nd");
       },
       {{"other", EventAction::Delete, true, true},
        {"sub", EventAction::Delete, true},
        {"nd", EventAction::Create, true, false, "sub"}},
       {"nd:Rename<sub", "other:Delete"},
       {"nd", "nd/x"},
       {"sub", "other"}},
      {"a folder removed and made again at its path on its number",
       [](const std::string& r) {
         stdfs::remove_all(r + "/sub");
         stdfs::create_directories(r + "/sub");
       },
       {{"sub", EventAction::Delete, true, true}, {"sub", EventAction::Create, true, false, "sub"}},
       {"sub/x:Delete", "sub:Create"},
       {"sub"},
       {"sub/x"}},
      {"a file removed and a new file of its size and time on its number",
       [](const std::string& r) {
         const auto t = stdfs::last_write_time(r + "/a.txt");
         stdfs::remove(r + "/a.txt");
         std::ofstream(r + "/b.txt") << "hallo";
         stdfs::last_write_time(r + "/b.txt", t);
       },
       {{"a.txt", EventAction::Delete, false, true}, {"b.txt", EventAction::Create, false, false, "a.txt"}},
       {"a.txt:Delete", "b.txt:Create"},
       {"b.txt"},
       {"a.txt"}},
      {"a file renamed",
       [](const std::string& r) { stdfs::rename(r + "/a.txt", r + "/b.txt"); },
       {{"a.txt", EventAction::Delete}, {"b.txt", EventAction::Create, false, false, "a.txt"}},
       {"b.txt:Rename<a.txt"},
       {"b.txt"},
       {"a.txt"}},
      {"a folder renamed, its halves reported apart",
       [](const std::string& r) { stdfs::rename(r + "/sub", r + "/nd"); },
       {{"sub", EventAction::Delete, true, true}, {"nd", EventAction::Create, true, false, "sub", true}},
       {"nd:Rename<sub"},
       {"nd", "nd/x"},
       {"sub"}},
      {"a file moved, its halves reported apart",
       [](const std::string& r) { stdfs::rename(r + "/a.txt", r + "/other/b.txt"); },
       {{"a.txt", EventAction::Delete, false, true}, {"other/b.txt", EventAction::Create, false, false, "a.txt", true}},
       {"other/b.txt:Move<a.txt"},
       {"other/b.txt"},
       {"a.txt"}},
      {"a file removed and written anew at its path on its number",
       [](const std::string& r) {
         stdfs::remove(r + "/a.txt");
         std::ofstream(r + "/a.txt") << "written anew";
       },
       {{"a.txt", EventAction::Delete, false, true}, {"a.txt", EventAction::Create, false, false, "a.txt"}},
       {"a.txt:Modify"},
       {"a.txt"},
       {}},
  };
  ASSERT_NO_FATAL_FAILURE(StopWatcher());
  const std::string base = root_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_ = base + "/" + std::to_string(&c - cases.data());
    const auto numbers = CaseTree(base);
    c.change(root_);
    for (const auto& st : c.steps) {
      auto e = fsevent::NewLocalNotifyEvent(root_ + "/" + st.path, "", st.action, st.dir);
      e->Removal = st.removal;
      e->RenameEndAfterRemoval = st.renameEnd;
      if (st.action == EventAction::Create) {
        auto info = fs::Stat(root_ + "/" + st.path);
        ASSERT_TRUE(info);
        e->FileID = numbers.at(st.numberOf);
        e->Size = info->Size;
        e->LocalModifyTime = info->ModTime;
      }
      e->ID = gen_->GenSequenceID();
      ASSERT_FALSE(notify_->Push(e));
    }
    auto tree = Pass();
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(FlatBelow(*tree, base), c.want);
    for (const auto& rel : c.recorded) EXPECT_TRUE(snap_->GetFileByPath(ctx_, root_ + "/" + rel)) << rel;
    for (const auto& rel : c.unrecorded) EXPECT_FALSE(snap_->GetFileByPath(ctx_, root_ + "/" + rel)) << rel;
    ASSERT_NO_FATAL_FAILURE(ForgetCaseTree());
  }
  root_ = base;
}

// The same met by a scan (the engine paused or stopped while it happened),
// or by the watcher reporting the new folder before how the old one went
// (two folders' reports, one of another seed's or row's, out of order): a
// folder born after its record's time is a new folder on the freed number;
// one renamed keeps its record.
TEST_F(LocalPipelineTest, AScanTellsAFolderOnAFreedNumberFromARenamedOne) {
  struct Case {
    const char* name;
    bool removed;  // else renamed
    std::vector<std::string> want;
    std::vector<std::string> recorded;
  };
  const std::vector<Case> cases = {
      {"removed, and a new folder made on its number", true, {"nd:Create", "sub/x:Delete", "sub:Delete"}, {"nd"}},
      {"renamed", false, {"nd:Rename<sub"}, {"nd", "nd/x"}},
  };
  ASSERT_NO_FATAL_FAILURE(StopWatcher());
  const std::string base = root_;
  int n = 0;
  for (const bool scan : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (scan ? ", met by a scan" : ", reported by the watcher"));
      root_ = base + "/" + std::to_string(n++);
      const auto numbers = CaseTree(base);
      if (c.removed) {
        // Recorded a while before the folder went (the clock's step may
        // not have moved on since the record was made here).
        auto rec = snap_->GetFileByPath(ctx_, root_ + "/sub");
        ASSERT_TRUE(rec);
        (*rec)->LocalModify -= 1'000'000'000;
        ASSERT_FALSE(snap_->UpdateEntryByPath(ctx_, root_ + "/sub", *rec));
        stdfs::remove_all(root_ + "/sub");
        stdfs::create_directories(root_ + "/nd");
      } else {
        stdfs::rename(root_ + "/sub", root_ + "/nd");
      }
      // The new place is reported before the gone one.
      auto info = fs::Stat(root_ + "/nd");
      ASSERT_TRUE(info);
      auto made = fsevent::NewLocalNotifyEvent(root_ + "/nd", "", fsevent::EventAction::Create, true);
      if (scan) made->EventType = fsevent::EventType::FullScanEvent;
      made->FileID = numbers.at("sub");
      made->LocalModifyTime = info->ModTime;
      made->ID = gen_->GenSequenceID();
      ASSERT_FALSE((scan ? fullScan_ : notify_)->Push(made));
      auto gone = fsevent::NewLocalNotifyEvent(root_ + "/sub", "", fsevent::EventAction::Delete, true);
      if (scan) gone->EventType = fsevent::EventType::FullScanEvent;
      gone->Removal = !scan && c.removed;
      gone->ID = gen_->GenSequenceID();
      ASSERT_FALSE((scan ? fullScan_ : notify_)->Push(gone));
      auto tree = Pass();
      ASSERT_NE(tree, nullptr);
      EXPECT_EQ(FlatBelow(*tree, base), c.want);
      for (const auto& rel : c.recorded) EXPECT_TRUE(snap_->GetFileByPath(ctx_, root_ + "/" + rel)) << rel;
      EXPECT_FALSE(snap_->GetFileByPath(ctx_, root_ + "/sub"));
      ASSERT_NO_FATAL_FAILURE(ForgetCaseTree());
    }
  }
  root_ = base;
}

// A new file with two links on the inode number of a removed file, reported
// before that file's delete (as a scan lists them): the new file takes the
// number's record, the removed one is deleted, and the second link stays
// out rather than going up as a file of its own.
TEST_F(LocalPipelineTest, ANewLinkedFileOnAFreedInodeBeforeItsDeleteSyncsOnce) {
  ASSERT_NO_FATAL_FAILURE(StopWatcher());
  auto old = snap_->GetFileByPath(ctx_, root_ + "/a.txt");
  ASSERT_TRUE(old);
  // The new file gets the removed file's inode number (and other bytes).
  ASSERT_EQ(::link((root_ + "/a.txt").c_str(), (root_ + "/n1").c_str()), 0);
  ASSERT_TRUE(stdfs::remove(root_ + "/a.txt"));
  std::ofstream(root_ + "/n1", std::ios::app) << " and more";
  ASSERT_EQ(::link((root_ + "/n1").c_str(), (root_ + "/n2").c_str()), 0);
  auto info = fs::Stat(root_ + "/n1");
  ASSERT_TRUE(info);
  ASSERT_EQ(std::to_string(info->Inode), (*old)->ID);
  ASSERT_NO_FATAL_FAILURE(PushLinkCreates((*old)->ID, *info));
  auto del = fsevent::NewLocalNotifyEvent(root_ + "/a.txt", "", fsevent::EventAction::Delete, false);
  del->ID = gen_->GenSequenceID();
  ASSERT_FALSE(notify_->Push(del));
  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  auto flat = changedtree::testutil::Flat(*tree, root_);
  std::sort(flat.begin(), flat.end());
  EXPECT_EQ(flat, (std::vector<std::string>{"a.txt:Delete", "n1:Create"}));
  EXPECT_FALSE(snap_->GetFileByPath(ctx_, root_ + "/a.txt"));
  auto n1 = snap_->GetFileByPath(ctx_, root_ + "/n1");
  ASSERT_TRUE(n1) << "the new file has no record";
  EXPECT_EQ((*n1)->ID, (*old)->ID);
  EXPECT_FALSE(snap_->GetFileByPath(ctx_, root_ + "/n2"));
}

// The same while the removed folder's path was made again (a folder with
// another number stands there): the folder's record takes that number, the
// new file takes the freed one, and the second link still stays out.
TEST_F(LocalPipelineTest, ANewLinkedFileOnTheNumberOfAFolderMadeAgainSyncsOnce) {
  ASSERT_NO_FATAL_FAILURE(StopWatcher());
  stdfs::create_directories(root_ + "/old");
  std::ofstream(root_ + "/n1") << "new bytes";
  ASSERT_EQ(::link((root_ + "/n1").c_str(), (root_ + "/n2").c_str()), 0);
  auto file = fs::Stat(root_ + "/n1");
  auto folder = fs::Stat(root_ + "/old");
  ASSERT_TRUE(file && folder);
  // The folder's record still carries the number it had before it was
  // removed, which the new file has now.
  auto rec = PipelineEntry(root_ + "/old", "old");
  rec->ID = std::to_string(file->Inode);
  ASSERT_FALSE(snap_->AddFileParentPath(ctx_, root_, rec));
  ASSERT_NO_FATAL_FAILURE(PushLinkCreates(rec->ID, *file));
  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(changedtree::testutil::Flat(*tree, root_), (std::vector<std::string>{"n1:Create"}));
  auto old = snap_->GetFileByPath(ctx_, root_ + "/old");
  ASSERT_TRUE(old) << "the folder made again lost its record";
  EXPECT_EQ((*old)->ID, std::to_string(folder->Inode));
  EXPECT_EQ((*old)->RemoteFileID, "cloud-old");
  auto n1 = snap_->GetFileByPath(ctx_, root_ + "/n1");
  ASSERT_TRUE(n1) << "the new file has no record";
  EXPECT_EQ((*n1)->ID, rec->ID);
  EXPECT_FALSE(snap_->GetFileByPath(ctx_, root_ + "/n2"));
}

// The same for a file written anew at its path (a new number there) whose
// new number still belongs to a third record, gone from its own path with
// its delete still to come (a resume's scan meets freed numbers in any
// order): the replaced file's record sets its number aside, the new file
// takes the freed one, and the second link still stays out.
TEST_F(LocalPipelineTest, ANewLinkedFileOnTheNumberOfAFileWrittenAnewSyncsOnce) {
  ASSERT_NO_FATAL_FAILURE(StopWatcher());
  std::ofstream(root_ + "/old") << "written anew";
  std::ofstream(root_ + "/n1") << "new bytes";
  ASSERT_EQ(::link((root_ + "/n1").c_str(), (root_ + "/n2").c_str()), 0);
  auto file = fs::Stat(root_ + "/n1");
  auto atOld = fs::Stat(root_ + "/old");
  ASSERT_TRUE(file && atOld);
  auto rec = PipelineEntry(root_ + "/old", "old");
  rec->ID = std::to_string(file->Inode);
  rec->Size = 3;  // what it held before
  ASSERT_FALSE(snap_->AddFileParentPath(ctx_, root_, rec));
  auto stale = PipelineEntry(root_ + "/old", "stale");
  // A file of its own, written at another time (the same time and size
  // would make the file at old that file, renamed there).
  stale->LocalModify -= 1'000'000'000;
  ASSERT_FALSE(snap_->AddFileParentPath(ctx_, root_, stale));  // holds the number now at old
  ASSERT_NO_FATAL_FAILURE(PushLinkCreates(rec->ID, *file));
  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(changedtree::testutil::Flat(*tree, root_), (std::vector<std::string>{"n1:Create"}));
  auto n1 = snap_->GetFileByPath(ctx_, root_ + "/n1");
  ASSERT_TRUE(n1) << "the new file has no record";
  EXPECT_EQ((*n1)->ID, rec->ID);
  EXPECT_FALSE(snap_->GetFileByPath(ctx_, root_ + "/n2"));
  auto old = snap_->GetFileByPath(ctx_, root_ + "/old");
  ASSERT_TRUE(old) << "the file written anew lost its record";
  EXPECT_EQ((*old)->RemoteFileID, "cloud-old");
  EXPECT_NE((*old)->ID, rec->ID);
  EXPECT_NE((*old)->ID, std::to_string(atOld->Inode));

  // Its own report then gives it the number at its path, as for any file
  // replaced in place (the stale record goes with it).
  auto again = fsevent::NewLocalNotifyEvent(root_ + "/old", "", fsevent::EventAction::Create, false);
  again->FileID = std::to_string(atOld->Inode);
  again->Size = atOld->Size;
  again->LocalModifyTime = atOld->ModTime;
  again->ID = gen_->GenSequenceID();
  ASSERT_FALSE(notify_->Push(again));
  (void)Pass();
  old = snap_->GetFileByPath(ctx_, root_ + "/old");
  ASSERT_TRUE(old);
  EXPECT_EQ((*old)->ID, std::to_string(atOld->Inode));
  EXPECT_EQ((*old)->RemoteFileID, "cloud-old");
}

// Two recorded files written anew one after the other (a resume's scan
// finds both): the second got the number the first one freed, and its report
// comes first. The first file's record is not deleted for the number: it
// takes the number at its path and keeps its cloud link, and the second is
// an edit of its own record.
TEST_F(LocalPipelineTest, AFileWrittenAnewOnTheNumberAnotherFreedLeavesThatOneItsRecord) {
  ASSERT_NO_FATAL_FAILURE(StopWatcher());
  std::ofstream(root_ + "/b.txt") << "b written anew";
  auto a = fs::Stat(root_ + "/a.txt");
  auto b = fs::Stat(root_ + "/b.txt");
  ASSERT_TRUE(a && b);
  // a.txt's record holds the number it had before its rewrite, now b.txt's.
  auto aRec = snap_->GetFileByPath(ctx_, root_ + "/a.txt");
  ASSERT_TRUE(aRec);
  (*aRec)->ID = std::to_string(b->Inode);
  ASSERT_FALSE(snap_->UpdateEntryByPath(ctx_, root_ + "/a.txt", *aRec));
  auto bRec = PipelineEntry(root_ + "/b.txt", "b.txt");
  bRec->ID = "999999999";  // b.txt's number before its rewrite, free now
  bRec->Size = 1;
  ASSERT_FALSE(snap_->AddFileParentPath(ctx_, root_, bRec));
  auto found = fsevent::NewLocalNotifyEvent(root_ + "/b.txt", "", fsevent::EventAction::Create, false);
  found->EventType = fsevent::EventType::FullScanEvent;
  found->FileID = std::to_string(b->Inode);
  found->Size = b->Size;
  found->LocalModifyTime = b->ModTime;
  found->ID = gen_->GenSequenceID();
  ASSERT_FALSE(fullScan_->Push(found));
  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(changedtree::testutil::Flat(*tree, root_), (std::vector<std::string>{"b.txt:Modify"}));
  auto kept = snap_->GetFileByPath(ctx_, root_ + "/a.txt");
  ASSERT_TRUE(kept) << "a.txt lost its record";
  EXPECT_EQ((*kept)->RemoteFileID, "cloud-a.txt");
  EXPECT_EQ((*kept)->ID, std::to_string(a->Inode));
  auto edited = snap_->GetFileByPath(ctx_, root_ + "/b.txt");
  ASSERT_TRUE(edited);
  EXPECT_EQ((*edited)->ID, std::to_string(b->Inode));
  EXPECT_EQ((*edited)->RemoteFileID, "cloud-b.txt");
}

// A recorded file replaced by a folder of its name while a new linked file
// took the file's inode number, the new file reported first (as a scan at a
// resume lists them): the new file takes the number's record, the replaced
// file's delete and the folder's create stand, and the second link stays out
// rather than going up as a file of its own.
TEST_F(LocalPipelineTest, ANewLinkedFileOnTheNumberOfAFileReplacedByAFolderSyncsOnce) {
  ASSERT_NO_FATAL_FAILURE(StopWatcher());
  auto old = snap_->GetFileByPath(ctx_, root_ + "/a.txt");
  ASSERT_TRUE(old);
  ASSERT_EQ(::link((root_ + "/a.txt").c_str(), (root_ + "/n1").c_str()), 0);
  ASSERT_TRUE(stdfs::remove(root_ + "/a.txt"));
  stdfs::create_directories(root_ + "/a.txt");
  std::ofstream(root_ + "/n1", std::ios::app) << " and more";
  ASSERT_EQ(::link((root_ + "/n1").c_str(), (root_ + "/n2").c_str()), 0);
  auto file = fs::Stat(root_ + "/n1");
  auto folder = fs::Stat(root_ + "/a.txt");
  ASSERT_TRUE(file && folder);
  ASSERT_EQ(std::to_string(file->Inode), (*old)->ID);
  ASSERT_NO_FATAL_FAILURE(PushLinkCreates((*old)->ID, *file));
  auto dir = fsevent::NewLocalNotifyEvent(root_ + "/a.txt", "", fsevent::EventAction::Create, true);
  dir->FileID = std::to_string(folder->Inode);
  dir->LocalModifyTime = folder->ModTime;
  dir->ID = gen_->GenSequenceID();
  ASSERT_FALSE(notify_->Push(dir));
  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  auto flat = changedtree::testutil::Flat(*tree, root_);
  EXPECT_EQ(std::count(flat.begin(), flat.end(), "n1:Create"), 1) << testing::PrintToString(flat);
  EXPECT_EQ(std::count(flat.begin(), flat.end(), "n2:Create"), 0) << testing::PrintToString(flat);
  auto n1 = snap_->GetFileByPath(ctx_, root_ + "/n1");
  ASSERT_TRUE(n1) << "the new file has no record";
  EXPECT_EQ((*n1)->ID, (*old)->ID);
  EXPECT_FALSE(snap_->GetFileByPath(ctx_, root_ + "/n2"));
  auto made = snap_->GetFileByPath(ctx_, root_ + "/a.txt");
  ASSERT_TRUE(made) << "the folder has no record";
  EXPECT_TRUE((*made)->IsDir());
  EXPECT_EQ((*made)->ID, std::to_string(folder->Inode));
}

// A second hard link shares the recorded file's inode, size and time. It is
// no move of the recorded file: the record keeps its path and cloud link,
// and the pair stays apart through later changes of either path.
TEST_F(LocalPipelineTest, AHardLinkNeverDisplacesTheRecordedFile) {
  ASSERT_EQ(::link((root_ + "/a.txt").c_str(), (root_ + "/sub/h.txt").c_str()), 0);
  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(changedtree::testutil::Flat(*tree, root_), std::vector<std::string>{});
  auto a = snap_->GetFileByPath(ctx_, root_ + "/a.txt");
  ASSERT_TRUE(a) << "the linked file lost its record";
  EXPECT_EQ((*a)->RemoteFileID, "cloud-a.txt");
  EXPECT_EQ((*a)->State, EntryState::Synced);

  // The link goes: nothing happens to the file it shared.
  ASSERT_TRUE(stdfs::remove(root_ + "/sub/h.txt"));
  tree = Pass();
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(changedtree::testutil::Flat(*tree, root_), std::vector<std::string>{});
  a = snap_->GetFileByPath(ctx_, root_ + "/a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->RemoteFileID, "cloud-a.txt");
}

// Bytes written through the second name are a change of the recorded one.
TEST_F(LocalPipelineTest, AWriteThroughASecondLinkChangesTheRecordedFile) {
  ASSERT_EQ(::link((root_ + "/a.txt").c_str(), (root_ + "/h.txt").c_str()), 0);
  ASSERT_NE(Pass(), nullptr);
  std::ofstream(root_ + "/h.txt", std::ios::app) << " through the link";
  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(changedtree::testutil::Flat(*tree, root_), (std::vector<std::string>{"a.txt:Modify"}));
  EXPECT_FALSE(snap_->GetFileByPath(ctx_, root_ + "/h.txt"));
}

// A folder renamed is one rename of the folder: what it holds keeps its
// records (and cloud links) below the new name, with no change of its own.
TEST_F(LocalPipelineTest, AFolderRenameIsOneRenameKeepingWhatItHolds) {
  ASSERT_NO_FATAL_FAILURE(StopWatcher());  // the files below are recorded, not reported
  for (int i = 0; i < 50; ++i) {
    const std::string p = root_ + "/sub/f" + std::to_string(i);
    std::ofstream(p) << i;
    ASSERT_FALSE(snap_->AddFileParentPath(ctx_, root_ + "/sub", PipelineEntry(p, "f" + std::to_string(i))));
  }
  StartWatcher();
  stdfs::rename(root_ + "/sub", root_ + "/renamed");
  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(changedtree::testutil::Flat(*tree, root_), (std::vector<std::string>{"renamed:Rename<" + root_ + "/sub"}));
  auto f = snap_->GetFileByPath(ctx_, root_ + "/renamed/f7");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->RemoteFileID, "cloud-f7");
  EXPECT_EQ((*f)->State, EntryState::Synced);
  EXPECT_FALSE(snap_->GetFileByPath(ctx_, root_ + "/sub"));
}

// A download lands (its working file renamed to the file's name, and the
// file recorded) and its folder is renamed before the watcher reads the
// landing: the watcher finds the file gone and reports a delete that is no
// removal. The folder's rename carries the file's record; nothing is
// deleted, so the cloud copy keeps its id.
TEST_F(LocalPipelineTest, AFileLandedJustBeforeItsFolderIsRenamedStaysInIt) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool shut = false;
  };
  auto gate = std::make_shared<Gate>();
  auto ops = watcher::InotifyOps::System();
  ops.read = [gate, real = ops.read](int fd, void* buf, std::size_t len) -> ssize_t {
    {
      std::unique_lock l(gate->mu);
      gate->cv.wait_for(l, kHangGuard, [&] { return !gate->shut; });
    }
    return real(fd, buf, len);
  };
  ASSERT_NO_FATAL_FAILURE(StopWatcher());
  const std::string working = root_ + "/sub/f.txt.d-0123456789abcdef0123456789abcdef.download";
  std::ofstream(working) << "landed";
  inotifyOps_ = ops;
  ASSERT_NO_FATAL_FAILURE(StartWatcher());
  {
    std::lock_guard l(gate->mu);
    gate->shut = true;
  }
  stdfs::rename(working, root_ + "/sub/f.txt");
  ASSERT_FALSE(snap_->AddFileParentPath(ctx_, root_ + "/sub", PipelineEntry(root_ + "/sub/f.txt", "f.txt")));
  stdfs::rename(root_ + "/sub", root_ + "/renamed");
  {
    std::lock_guard l(gate->mu);
    gate->shut = false;
  }
  gate->cv.notify_all();

  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(changedtree::testutil::Flat(*tree, root_), (std::vector<std::string>{"renamed:Rename<" + root_ + "/sub"}));
  auto f = snap_->GetFileByPath(ctx_, root_ + "/renamed/f.txt");
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->RemoteFileID, "cloud-f.txt");
  EXPECT_EQ((*f)->State, EntryState::Synced);
}

// The kernel queues a rename's halves one at a time, and under load the
// watcher may read the first alone, wait for the second in vain and report
// the item removed. The second half, read later, still makes it one move
// (not a removal and a new item, which would lose the cloud item).
TEST_F(LocalPipelineTest, ARenameWhoseHalvesCameApartIsStillAMove) {
  struct Case {
    const char* name;
    std::string from, to;
    std::string want;   // the item's one change
    std::string keeps;  // a path whose record keeps its cloud link
    std::string cloud;
  };
  const std::vector<Case> cases = {
      {"a file moved into a folder", "a.txt", "sub/b.txt", "sub/b.txt:Move<" + root_ + "/a.txt", "sub/b.txt",
       "cloud-a.txt"},
      {"a folder renamed", "sub", "renamed", "renamed:Rename<" + root_ + "/sub", "renamed/b.txt", "cloud-a.txt"},
  };
  // A read that holds back what follows the first half of the next rename
  // until the watcher's next read, which comes once the tree changes again.
  struct Split {
    std::mutex mu;
    bool armed = false;
    std::vector<char> rest;
  };
  auto split = std::make_shared<Split>();
  auto ops = watcher::InotifyOps::System();
  ops.read = [split, real = ops.read](int fd, void* buf, std::size_t len) -> ssize_t {
    std::lock_guard l(split->mu);
    if (!split->rest.empty()) {
      const std::size_t n = std::min(len, split->rest.size());
      std::memcpy(buf, split->rest.data(), n);
      split->rest.erase(split->rest.begin(), split->rest.begin() + static_cast<std::ptrdiff_t>(n));
      return static_cast<ssize_t>(n);
    }
    const ssize_t n = real(fd, buf, len);
    if (n <= 0 || !split->armed) return n;
    const char* bytes = static_cast<const char*>(buf);
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(bytes + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if ((ev->mask & IN_MOVED_FROM) && off < n) {
        split->armed = false;
        split->rest.assign(bytes + off, bytes + n);
        return off;
      }
    }
    return n;
  };
  ASSERT_NO_FATAL_FAILURE(StopWatcher());
  inotifyOps_ = ops;
  ASSERT_NO_FATAL_FAILURE(StartWatcher());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int before = 0;
    {
      std::lock_guard l(mu_);
      before = pushed_;
      std::lock_guard s(split->mu);
      split->armed = true;
    }
    stdfs::rename(root_ + "/" + c.from, root_ + "/" + c.to);
    {
      // The first half goes out alone, before the rest is read.
      std::unique_lock l(mu_);
      ASSERT_TRUE(cv_.wait_for(l, kHangGuard, [&] { return pushed_ > before; }));
    }
    {
      std::lock_guard s(split->mu);
      ASSERT_FALSE(split->armed) << "the rename was read whole";
    }
    auto tree = Pass();
    ASSERT_NE(tree, nullptr);
    // The moved folder's content is reported again at its new place: looked
    // at there, but neither deleted nor new.
    const auto changes = changedtree::testutil::Flat(*tree, root_);
    EXPECT_TRUE(std::ranges::find(changes, c.want) != changes.end()) << ::testing::PrintToString(changes);
    for (const auto& change : changes) {
      EXPECT_FALSE(change.ends_with(":Delete")) << change;
      EXPECT_FALSE(change.ends_with(":Create")) << change;
    }
    auto kept = snap_->GetFileByPath(ctx_, root_ + "/" + c.keeps);
    ASSERT_TRUE(kept) << c.keeps;
    EXPECT_EQ((*kept)->RemoteFileID, c.cloud);
    EXPECT_FALSE(snap_->GetFileByPath(ctx_, root_ + "/" + c.from));
  }
}

// With a second link in place, the recorded path moved away is still a move.
TEST_F(LocalPipelineTest, ALinkedFileMovedAwayIsStillAMove) {
  ASSERT_EQ(::link((root_ + "/a.txt").c_str(), (root_ + "/h.txt").c_str()), 0);
  ASSERT_NE(Pass(), nullptr);
  stdfs::rename(root_ + "/a.txt", root_ + "/sub/b.txt");
  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(changedtree::testutil::Flat(*tree, root_),
            (std::vector<std::string>{"sub/b.txt:Move<" + root_ + "/a.txt"}));
  auto moved = snap_->GetFileByPath(ctx_, root_ + "/sub/b.txt");
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)->RemoteFileID, "cloud-a.txt");
  EXPECT_FALSE(snap_->GetFileByPath(ctx_, root_ + "/a.txt"));
}

// A recorded file replaced by a hard link to another recorded file: the
// other file's record must not go (that would delete it in the cloud).
TEST_F(LocalPipelineTest, AFileReplacedByALinkDeletesNeitherRecord) {
  std::ofstream(root_ + "/sub/x.txt") << "x";
  ASSERT_NE(Pass(), nullptr);
  ASSERT_TRUE(snap_->GetFileByPath(ctx_, root_ + "/sub/x.txt"));
  ASSERT_EQ(::link((root_ + "/a.txt").c_str(), (root_ + "/sub/x.tmp").c_str()), 0);
  stdfs::rename(root_ + "/sub/x.tmp", root_ + "/sub/x.txt");
  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  for (const auto& change : changedtree::testutil::Flat(*tree, root_))
    EXPECT_EQ(change.find("Delete"), std::string::npos) << change;
  auto a = snap_->GetFileByPath(ctx_, root_ + "/a.txt");
  ASSERT_TRUE(a) << "the linked file lost its record";
  EXPECT_EQ((*a)->RemoteFileID, "cloud-a.txt");
  EXPECT_TRUE(snap_->GetFileByPath(ctx_, root_ + "/sub/x.txt"));
}

TEST_F(LocalPipelineTest, ARemovedFolderDeletesItsSnapshotSubtree) {
  std::ofstream(root_ + "/sub/x") << "x";
  (void)Pass();  // the new file under sub
  stdfs::remove_all(root_ + "/sub");
  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(changedtree::testutil::Flat(*tree, root_), (std::vector<std::string>{"sub/x:Delete", "sub:Delete"}));
  EXPECT_FALSE(snap_->GetFileByPath(ctx_, root_ + "/sub"));
  EXPECT_FALSE(snap_->GetFileByPath(ctx_, root_ + "/sub/x"));
}

// Rename cycles and moves in and out, each checked by comparing the snapshot
// with the disk after the pass: every item at its path with its inode. A
// folder event is followed by a scan of the folder, as the engine's scanner
// does: every item found is reported as a full-scan create.
class LocalPipelineCycleTest : public LocalPipelineTest {
 protected:
  DirScanFunc Scan() override {
    return [this](const runtime::Context&, const std::string& dir) -> clienterror::Error {
      std::vector<std::string> paths{dir};
      std::error_code ec;
      for (auto it = stdfs::recursive_directory_iterator(dir, ec); !ec && it != stdfs::recursive_directory_iterator();
           it.increment(ec))
        paths.push_back(it->path().string());
      for (const auto& p : paths) {
        auto st = gen_->StatAndGenSeqID(p);
        if (st.err) continue;
        auto e = fsevent::NewLocalNotifyEvent(p, "", fsevent::EventAction::Create, st.info->IsDir);
        e->EventType = fsevent::EventType::FullScanEvent;
        e->FileID = std::to_string(st.info->Inode);
        e->Size = st.info->Size;
        e->LocalModifyTime = st.info->ModTime;
        e->ChangeNanos = st.info->ChangeNanos;
        e->ID = st.id;
        (void)fullScan_->Push(e);
      }
      return {};
    };
  }
  void SetUp() override {
    LocalPipelineTest::SetUp();
    for (const char* d : {"A", "B", "C"}) {
      stdfs::create_directories(root_ + "/" + d);
      std::ofstream(root_ + "/" + d + "/f" + d) << d;
    }
    (void)Pass();  // the new folders reach the snapshot
    outside_ = root_ + "-outside";
    stdfs::create_directories(outside_);
  }
  void TearDown() override {
    LocalPipelineTest::TearDown();
    stdfs::remove_all(outside_);
  }
  // Each entry on disk, by path below the root, with its inode.
  std::map<std::string, std::string> Disk() {
    std::map<std::string, std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(root_)) {
      auto info = fs::Stat(e.path().string());
      out[e.path().string().substr(root_.size() + 1)] = std::to_string(info->Inode);
    }
    return out;
  }
  std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> out;
    EXPECT_FALSE(snap_->WalkPath(ctx_, root_, [&](const std::string& p, const auto& e) {
      if (p != root_) out[p.substr(root_.size() + 1)] = e->ID;
      return false;
    }));
    return out;
  }
  // Passes until the snapshot matches the disk (a watcher may split a burst
  // over two passes); three passes at most.
  void ExpectSnapshotMatchesDisk() {
    (void)Pass();
    for (int i = 0; i < 2 && Snapshot() != Disk(); ++i) (void)Pass();
    EXPECT_EQ(Snapshot(), Disk());
  }
  void Mv(const std::string& from, const std::string& to) { stdfs::rename(root_ + "/" + from, root_ + "/" + to); }
  // The file's record linked to its cloud copy, as a synced one is.
  void LinkToCloud(const std::string& rel, const std::string& cloudID) {
    auto f = snap_->GetFileByPath(ctx_, root_ + "/" + rel);
    ASSERT_TRUE(f && *f);
    auto linked = (*f)->Clone();
    linked->RemoteFileID = cloudID;
    ASSERT_FALSE(snap_->UpdateEntryByPath(ctx_, root_ + "/" + rel, linked));
  }
  // rm -r A; C to A; B to C; a new B.
  void ChainOntoDeletedA() {
    stdfs::remove_all(root_ + "/A");
    Mv("C", "A");
    Mv("B", "C");
    stdfs::create_directories(root_ + "/B");
  }
  // The new B made again until it stands on a number no record has.
  void NewBOnAnUnrecordedNumber() {
    std::set<std::string> recorded;
    for (const auto& [path, id] : Snapshot()) recorded.insert(id);
    for (int i = 0; i < 16 && recorded.contains(Disk().at("B")); ++i) {
      stdfs::rename(root_ + "/B", outside_ + "/B" + std::to_string(i));
      stdfs::create_directories(root_ + "/B");
    }
    ASSERT_FALSE(recorded.contains(Disk().at("B")));
  }
  // rm -r A; C to A; B to C; a new B, the pass ending before B's report at
  // C comes (and C's at A, unless `cReported`).
  void ChainParkedFolderAtPassEnd(bool cReported);
  std::string outside_;
};

// A file made in a folder the engine renames right after (a cloud rename
// coming down), before the file's report is handled: the watcher read it
// at the old place or found it gone there, and the engine's own rename is
// recorded as it makes it. The file still reaches the records at the new
// place.
TEST_F(LocalPipelineCycleTest, AFileMadeInAFolderTheEngineRenamesAtOnceIsFound) {
  for (bool reported : {true, false}) {
    SCOPED_TRACE(reported ? "reported at the old place" : "gone before its report");
    const std::string from = reported ? "A" : "B", to = from + "2";
    std::ofstream(root_ + "/" + from + "/new.txt") << "made here";
    if (reported) Settle();
    Mv(from, to);
    ASSERT_FALSE(snap_->RenameFileByPath(ctx_, root_ + "/" + from, to));
    ExpectSnapshotMatchesDisk();
    EXPECT_TRUE(snap_->GetFileByPath(ctx_, root_ + "/" + to + "/new.txt"));
  }
}

TEST_F(LocalPipelineCycleTest, TwoFoldersSwapTheirNames) {
  Mv("A", "T");
  Mv("B", "A");
  Mv("T", "B");
  ExpectSnapshotMatchesDisk();
  EXPECT_TRUE(snap_->GetFileByPath(ctx_, root_ + "/A/fB"));
  EXPECT_TRUE(snap_->GetFileByPath(ctx_, root_ + "/B/fA"));
}

// The engine's own steps on disk, recorded as it makes them: a folder
// parked under a spare name on its way round a cycle of names, then moved
// on. The watcher's late report of the spare name finds the folder back at
// its recorded place: nothing moved.
TEST_F(LocalPipelineCycleTest, AFolderTheEngineParkedAndMovedOnStaysWhereItIsRecorded) {
  Mv("A", "A.~1a2b3c4d");
  ASSERT_FALSE(snap_->RenameFileByPath(ctx_, root_ + "/A", "A.~1a2b3c4d"));
  Mv("A.~1a2b3c4d", "D");
  ASSERT_FALSE(snap_->RenameFileByPath(ctx_, root_ + "/A.~1a2b3c4d", "D"));
  ExpectSnapshotMatchesDisk();
  EXPECT_TRUE(snap_->GetFileByPath(ctx_, root_ + "/D/fA"));
}

TEST_F(LocalPipelineCycleTest, ThreeFoldersRotateTheirNames) {
  Mv("A", "T");
  Mv("C", "A");
  Mv("B", "C");
  Mv("T", "B");
  ExpectSnapshotMatchesDisk();
  EXPECT_TRUE(snap_->GetFileByPath(ctx_, root_ + "/A/fC"));
  EXPECT_TRUE(snap_->GetFileByPath(ctx_, root_ + "/B/fA"));
  EXPECT_TRUE(snap_->GetFileByPath(ctx_, root_ + "/C/fB"));
}

// A watcher on a loaded machine reports a rotation only after all its
// renames were made: each event carries the inode that stands at its path
// by then, so the folder that steps aside first is itself in the way of a
// later one. Replayed here without the watcher, in the order it reports.
TEST_F(LocalPipelineCycleTest, ARotationReportedAfterAllItsRenames) {
  ASSERT_NO_FATAL_FAILURE(StopWatcher());
  const auto before = Disk();
  Mv("A", "T");
  Mv("C", "A");
  Mv("B", "C");
  Mv("T", "B");
  auto push = [&](const std::string& name, fsevent::EventAction action, const std::string& inode) {
    auto e = fsevent::NewLocalNotifyEvent(root_ + "/" + name, "", action, true);
    e->FileID = inode;
    e->ID = gen_->GenSequenceID();
    ASSERT_FALSE(notify_->Push(e));
  };
  using fsevent::EventAction;
  push("A", EventAction::Delete, "");
  push("T", EventAction::Create, before.at("A"));
  push("C", EventAction::Create, before.at("B"));  // C's old name, stat'd after B took it
  push("A", EventAction::Create, before.at("C"));
  push("B", EventAction::Create, before.at("A"));
  push("C", EventAction::Create, before.at("B"));
  push("T", EventAction::Delete, "");
  push("B", EventAction::Create, before.at("A"));
  ExpectSnapshotMatchesDisk();
  EXPECT_TRUE(snap_->GetFileByPath(ctx_, root_ + "/A/fC"));
  EXPECT_TRUE(snap_->GetFileByPath(ctx_, root_ + "/B/fA"));
  EXPECT_TRUE(snap_->GetFileByPath(ctx_, root_ + "/C/fB"));
}

// On a loaded machine the watcher may read its first report while the
// rotation is under way: the first name is gone (a delete), the spare one
// already moved on (another), and the rest carry the inodes standing there
// after the last rename. The folder the first delete names comes back
// under its new name later in the burst: every folder keeps its record, and
// nothing is deleted or made anew.
TEST_F(LocalPipelineCycleTest, ARotationWhoseFirstReportCameMidwayKeepsEveryFolder) {
  ASSERT_NO_FATAL_FAILURE(StopWatcher());
  const auto before = Disk();
  Mv("A", "T");
  Mv("C", "A");
  Mv("B", "C");
  Mv("T", "B");
  auto push = [&](const std::string& name, fsevent::EventAction action, const std::string& inode) {
    auto e = fsevent::NewLocalNotifyEvent(root_ + "/" + name, "", action, true);
    e->FileID = inode;
    e->ID = gen_->GenSequenceID();
    ASSERT_FALSE(notify_->Push(e));
  };
  using fsevent::EventAction;
  push("A", EventAction::Delete, "");  // read right after A went to T
  push("T", EventAction::Delete, "");  // read after T went on to B
  push("C", EventAction::Create, before.at("B"));
  push("A", EventAction::Create, before.at("C"));
  push("B", EventAction::Create, before.at("A"));
  push("C", EventAction::Create, before.at("B"));
  push("T", EventAction::Delete, "");
  push("B", EventAction::Create, before.at("A"));
  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  for (const auto& change : changedtree::testutil::Flat(*tree, root_)) {
    EXPECT_EQ(change.find("Delete"), std::string::npos) << change;
    EXPECT_EQ(change.find("Create"), std::string::npos) << change;
  }
  ExpectSnapshotMatchesDisk();
  EXPECT_TRUE(snap_->GetFileByPath(ctx_, root_ + "/A/fC"));
  EXPECT_TRUE(snap_->GetFileByPath(ctx_, root_ + "/B/fA"));
  EXPECT_TRUE(snap_->GetFileByPath(ctx_, root_ + "/C/fB"));
}

// A folder moved out of the tree and another into its name, reported as
// the same loaded watcher reads it: the first delete is no step round a
// cycle, so it goes first and frees the name for the folder moving in.
TEST_F(LocalPipelineCycleTest, AFolderMovedOutAndAnotherIntoItsNameReportedMidway) {
  ASSERT_NO_FATAL_FAILURE(StopWatcher());
  const auto before = Disk();
  stdfs::rename(root_ + "/A", outside_ + "/A");
  Mv("B", "A");
  auto push = [&](const std::string& name, fsevent::EventAction action, const std::string& inode) {
    auto e = fsevent::NewLocalNotifyEvent(root_ + "/" + name, "", action, true);
    e->FileID = inode;
    e->ID = gen_->GenSequenceID();
    ASSERT_FALSE(notify_->Push(e));
  };
  using fsevent::EventAction;
  push("A", EventAction::Delete, "");
  push("B", EventAction::Delete, "");
  push("A", EventAction::Create, before.at("B"));
  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  const auto flat = changedtree::testutil::Flat(*tree, root_);
  EXPECT_NE(std::find(flat.begin(), flat.end(), "A/fA:Delete"), flat.end()) << testing::PrintToString(flat);
  ExpectSnapshotMatchesDisk();
  EXPECT_TRUE(snap_->GetFileByPath(ctx_, root_ + "/A/fB"));
  EXPECT_FALSE(snap_->GetFileByPath(ctx_, root_ + "/A/fA"));
}

// The engine's own rotation of three folders, recorded as it makes each
// step (a cloud rotation brought down). The watcher's reports come late and
// split: the first halves of the renames as deletes of names the engine has
// filled again since. None of them deletes the folder now standing there;
// the watcher's removal of a folder at a name held again still does.
TEST_F(LocalPipelineCycleTest, ALateDeleteOfANameTheEngineFilledAgainDeletesNothing) {
  ASSERT_NO_FATAL_FAILURE(StopWatcher());
  const auto before = Disk();
  auto step = [&](const std::string& from, const std::string& to) {
    Mv(from, to);
    ASSERT_FALSE(snap_->RenameFileByPath(ctx_, root_ + "/" + from, to));
  };
  step("A", "A.~cycle-1");
  step("C", "A");
  step("B", "C");
  step("A.~cycle-1", "B");
  const auto after = Disk();
  auto push = [&](const std::string& name, bool removal) {
    auto e = fsevent::NewLocalNotifyEvent(root_ + "/" + name, "", fsevent::EventAction::Delete, true);
    e->ID = gen_->GenSequenceID();
    e->Removal = removal;
    ASSERT_FALSE(notify_->Push(e));
  };
  for (const char* name : {"A", "C", "B"}) push(name, false);
  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  for (const auto& change : changedtree::testutil::Flat(*tree, root_))
    EXPECT_EQ(change.find("Delete"), std::string::npos) << change;
  EXPECT_EQ(Snapshot(), after);
  EXPECT_EQ(after.at("A"), before.at("C"));

  // As `rm -r C; mkdir C` reports it when the new folder gets the freed
  // number: a removal, the folder standing there another one.
  push("C", true);
  tree = Pass();
  ASSERT_NE(tree, nullptr);
  const auto flat = changedtree::testutil::Flat(*tree, root_);
  EXPECT_NE(std::find(flat.begin(), flat.end(), "C:Delete"), flat.end()) << testing::PrintToString(flat);
}

// An item renamed in a folder that is renamed right after, read by a busy
// watcher once both renames were made: the item's new name is gone by then,
// so its rename comes as two deletes, and only the folder's own rename
// carries an inode. The item keeps its record: one rename of the folder and
// one of the item, nothing deleted or made anew.
TEST_F(LocalPipelineCycleTest, AnItemRenamedInAFolderRenamedRightAfterKeepsItsRecord) {
  struct Case {
    const char* name;
    bool dir;
  };
  for (const Case& c : {Case{"a folder", true}, Case{"a file", false}}) {
    SCOPED_TRACE(c.name);
    const std::string from = c.dir ? "A" : "B";
    if (c.dir) {
      stdfs::create_directories(root_ + "/A/in");
      std::ofstream(root_ + "/A/in/g") << "g";
    } else {
      std::ofstream(root_ + "/B/in") << "in";
    }
    ASSERT_NO_FATAL_FAILURE(ExpectSnapshotMatchesDisk());
    ASSERT_NO_FATAL_FAILURE(StopWatcher());
    const auto before = Disk();
    Mv(from + "/in", from + "/in2");
    Mv(from, from + "2");
    auto push = [&](const std::string& rel, fsevent::EventAction action, bool dir, const std::string& inode) {
      auto e = fsevent::NewLocalNotifyEvent(root_ + "/" + rel, "", action, dir);
      e->FileID = inode;
      e->ID = gen_->GenSequenceID();
      ASSERT_FALSE(notify_->Push(e));
    };
    using fsevent::EventAction;
    push(from + "/in", EventAction::Delete, c.dir, "");
    push(from + "/in2", EventAction::Delete, c.dir, "");
    push(from, EventAction::Delete, true, "");
    push(from + "2", EventAction::Create, true, before.at(from));
    auto tree = Pass();
    ASSERT_NE(tree, nullptr);
    const auto flat = changedtree::testutil::Flat(*tree, root_);
    for (const auto& change : flat) {
      EXPECT_EQ(change.find("Delete"), std::string::npos) << change;
      EXPECT_EQ(change.find("Create"), std::string::npos) << change;
    }
    EXPECT_NE(std::ranges::find(flat, from + "2/in2:Rename<" + root_ + "/" + from + "/in"), flat.end())
        << testing::PrintToString(flat);
    ExpectSnapshotMatchesDisk();
    ASSERT_NO_FATAL_FAILURE(StartWatcher());
  }
}

// The same, with another item's retry coming between the folder's delete
// and its new name (a busy machine: a retry is due any time). The item's
// delete still waits past the folder's rename, and keeps its record.
TEST_F(LocalPipelineCycleTest, AnItemRenamedInAFolderRenamedRightAfterKeepsItsRecordPastARetry) {
  stdfs::create_directories(root_ + "/A/in");
  std::ofstream(root_ + "/A/in/g") << "g";
  ASSERT_NO_FATAL_FAILURE(ExpectSnapshotMatchesDisk());
  ASSERT_NO_FATAL_FAILURE(StopWatcher());
  const auto before = Disk();
  Mv("A/in", "A/in2");
  Mv("A", "A2");
  auto push = [&](const std::string& rel, fsevent::EventAction action, bool dir, const std::string& inode) {
    auto e = fsevent::NewLocalNotifyEvent(root_ + "/" + rel, "", action, dir);
    e->FileID = inode;
    e->ID = gen_->GenSequenceID();
    EXPECT_FALSE(notify_->Push(e));
  };
  using fsevent::EventAction;
  // Each next event only once the one before is in, so that none overtakes
  // another in the processor's merge of its queues.
  const std::string retried = root_ + "/C/fC";
  bool retryPushed = false, renamePushed = false;
  seen_ = [&](const fsevent::Event& e) {
    if (e.Path == root_ + "/A" && e.Action == EventAction::Delete && !std::exchange(retryPushed, true)) {
      auto retry = fsevent::NewLocalNotifyEvent(retried, "", EventAction::Create, false);
      retry->EventType = fsevent::EventType::RetryEvent;
      retry->FileID = before.at("C/fC");
      retry->ID = gen_->GenSequenceID();
      EXPECT_FALSE(retry_->Push(retry));
    } else if (e.Path == retried && !std::exchange(renamePushed, true)) {
      push("A2", EventAction::Create, true, before.at("A"));
    }
  };
  push("A/in", EventAction::Delete, true, "");
  push("A/in2", EventAction::Delete, true, "");
  push("A", EventAction::Delete, true, "");
  auto tree = Pass();
  seen_ = nullptr;
  ASSERT_NE(tree, nullptr);
  EXPECT_TRUE(renamePushed);
  const auto flat = changedtree::testutil::Flat(*tree, root_);
  for (const auto& change : flat) {
    EXPECT_EQ(change.find("Delete"), std::string::npos) << change;
    EXPECT_EQ(change.find("Create"), std::string::npos) << change;
  }
  EXPECT_NE(std::ranges::find(flat, "A2/in2:Rename<" + root_ + "/A/in"), flat.end()) << testing::PrintToString(flat);
  ExpectSnapshotMatchesDisk();
  EXPECT_EQ(Snapshot().at("A2/in2"), before.at("A/in"));
  ASSERT_NO_FATAL_FAILURE(StartWatcher());
}

// Folders renamed round a cycle that ends on a name just deleted (rm -r A;
// B to A; C to B; a new C), reported by a loaded watcher after all of it:
// B steps aside for C, then lands on the deleted name. A's delete and its
// file's stand, B lands there as a folder made anew from its own place,
// and no spare name stays in the tree or the records.
TEST_F(LocalPipelineCycleTest, AParkedFolderLandingOnADeletedNameKeepsTheDelete) {
  ASSERT_NO_FATAL_FAILURE(StopWatcher());
  const auto before = Disk();
  stdfs::remove_all(root_ + "/A");
  Mv("B", "A");
  Mv("C", "B");
  stdfs::create_directories(root_ + "/C");
  auto push = [&](const std::string& name, fsevent::EventAction action, bool dir, const std::string& inode) {
    auto e = fsevent::NewLocalNotifyEvent(root_ + "/" + name, "", action, dir);
    e->FileID = inode;
    e->Removal = action == fsevent::EventAction::Delete;
    e->ID = gen_->GenSequenceID();
    ASSERT_FALSE(notify_->Push(e));
  };
  using fsevent::EventAction;
  push("A/fA", EventAction::Delete, false, "");
  push("A", EventAction::Delete, true, "");
  push("B", EventAction::Create, true, before.at("C"));
  push("A", EventAction::Create, true, before.at("B"));
  push("C", EventAction::Create, true, std::to_string(fs::Stat(root_ + "/C")->Inode));
  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  const auto flat = changedtree::testutil::Flat(*tree, root_);
  for (const auto& change : flat) EXPECT_EQ(change.find(".~cycle-"), std::string::npos) << change;
  EXPECT_NE(std::find(flat.begin(), flat.end(), "A/fA:Delete"), flat.end()) << testing::PrintToString(flat);
  EXPECT_NE(std::find(flat.begin(), flat.end(), "A:Create<" + root_ + "/B"), flat.end())
      << testing::PrintToString(flat);
  ExpectSnapshotMatchesDisk();
  EXPECT_TRUE(snap_->GetFileByPath(ctx_, root_ + "/A/fB"));
  EXPECT_TRUE(snap_->GetFileByPath(ctx_, root_ + "/B/fC"));
}

// A folder moved out of the tree while the others are renamed round into
// its name (mv A out; C to A; B to C; a new B), reported late: A steps
// aside for C, and its own report never comes (the first half of its move,
// given up late, names a place another folder holds by then). Once the pass
// has dealt with all it was given, A is taken as the disk shows it: gone.
// Its delete stands, and no spare name stays in the tree or the records.
TEST_F(LocalPipelineCycleTest, AParkedFolderWhoseReportNeverComesIsTakenAsTheDiskShows) {
  ASSERT_NO_FATAL_FAILURE(StopWatcher());
  const auto before = Disk();
  stdfs::rename(root_ + "/A", outside_ + "/A");
  Mv("C", "A");
  Mv("B", "C");
  stdfs::create_directories(root_ + "/B");
  auto push = [&](const std::string& name, fsevent::EventAction action, const std::string& inode) {
    auto e = fsevent::NewLocalNotifyEvent(root_ + "/" + name, "", action, true);
    e->FileID = inode;
    e->ID = gen_->GenSequenceID();
    ASSERT_FALSE(notify_->Push(e));
  };
  using fsevent::EventAction;
  push("A", EventAction::Create, before.at("C"));
  push("C", EventAction::Create, before.at("B"));
  push("B", EventAction::Create, std::to_string(fs::Stat(root_ + "/B")->Inode));
  push("A", EventAction::Delete, "");  // the unpaired first half, given up late
  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  const auto flat = changedtree::testutil::Flat(*tree, root_);
  for (const auto& change : flat) EXPECT_EQ(change.find(".~cycle-"), std::string::npos) << change;
  EXPECT_NE(std::find(flat.begin(), flat.end(), "A/fA:Delete"), flat.end()) << testing::PrintToString(flat);
  ExpectSnapshotMatchesDisk();
  EXPECT_TRUE(snap_->GetFileByPath(ctx_, root_ + "/A/fC"));
  EXPECT_TRUE(snap_->GetFileByPath(ctx_, root_ + "/C/fB"));
}

// The chain onto a deleted name (rm -r A; C to A; B to C; a new B) with
// the pass ending before B's report at C comes: B stepped aside for the new
// B, and at the pass's end it stands beside on its own number. It is taken
// as listed there, its file's record with it; taken as gone, its cloud copy
// would go and it would go up anew. With C's report at A missing too, C's
// record stands in B's way at C: it steps aside in turn, and the pass's end
// finds it beside at A.
void LocalPipelineCycleTest::ChainParkedFolderAtPassEnd(bool cReported) {
  ASSERT_NO_FATAL_FAILURE(StopWatcher());
  ASSERT_NO_FATAL_FAILURE(LinkToCloud("B/fB", "cloud-fB"));
  const auto before = Disk();
  ChainOntoDeletedA();
  using fsevent::EventAction;
  auto push = [&](const std::string& name, EventAction action, bool dir, const std::string& inode) {
    auto e = fsevent::NewLocalNotifyEvent(root_ + "/" + name, "", action, dir);
    e->FileID = inode;
    e->Removal = action == EventAction::Delete;
    e->ID = gen_->GenSequenceID();
    ASSERT_FALSE(notify_->Push(e));
  };
  push("A/fA", EventAction::Delete, false, "");
  push("A", EventAction::Delete, true, "");
  if (cReported) push("A", EventAction::Create, true, before.at("C"));
  push("B", EventAction::Create, true, std::to_string(fs::Stat(root_ + "/B")->Inode));
  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  const auto flat = changedtree::testutil::Flat(*tree, root_);
  for (const auto& change : flat) {
    EXPECT_EQ(change.find(".~cycle-"), std::string::npos) << change;
    EXPECT_FALSE(change.starts_with("B/fB") || change == "C/fB:Create") << testing::PrintToString(flat);
  }
  EXPECT_EQ(Snapshot(), Disk());
  auto moved = snap_->GetFileByPath(ctx_, root_ + "/C/fB");
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ((*moved)->RemoteFileID, "cloud-fB");
}

TEST_F(LocalPipelineCycleTest, AParkedFolderStandingBesideAtPassEndIsTakenWhereItStands) {
  ChainParkedFolderAtPassEnd(true);
}

TEST_F(LocalPipelineCycleTest, AFolderInTheWayOfOneFoundBesideAtPassEndIsFoundInTurn) {
  ChainParkedFolderAtPassEnd(false);
}

// As above, with no late delete, and the pass cut by its count while the
// reports still come (two files made after the rotation): the rest of the
// burst might still bring the parked folder on, so the pass leaves it
// parked. The next pass, ending quiet, finds it and takes it as the disk
// shows it: gone. Its delete stands, and no spare name stays in the
// records.
TEST_F(LocalPipelineCycleTest, AFolderParkedInAPassCutMidBurstIsFoundByTheNext) {
  ASSERT_NO_FATAL_FAILURE(StopWatcher());
  const auto before = Disk();
  stdfs::rename(root_ + "/A", outside_ + "/A");
  Mv("C", "A");
  Mv("B", "C");
  stdfs::create_directories(root_ + "/B");
  std::ofstream(root_ + "/z1") << "1";
  std::ofstream(root_ + "/z2") << "2";
  auto push = [&](const std::string& name, bool dir) {
    auto e = fsevent::NewLocalNotifyEvent(root_ + "/" + name, "", fsevent::EventAction::Create, dir);
    e->FileID = std::to_string(fs::Stat(root_ + "/" + name)->Inode);
    e->ID = gen_->GenSequenceID();
    ASSERT_FALSE(notify_->Push(e));
  };
  for (const char* dir : {"A", "C", "B"}) push(dir, true);
  for (const char* file : {"z1", "z2"}) push(file, false);
  ASSERT_EQ(Disk().at("A"), before.at("C"));
  // Cut at the fourth report, the fifth still to come.
  auto cut = Pass(3);
  ASSERT_NE(cut, nullptr);
  ASSERT_FALSE(cut->ParkedPaths(ctx_).empty()) << testing::PrintToString(changedtree::testutil::Flat(*cut, root_));
  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  const auto flat = changedtree::testutil::Flat(*tree, root_);
  for (const auto& change : flat) EXPECT_EQ(change.find(".~cycle-"), std::string::npos) << change;
  for (const char* gone : {"A/fA:Delete", "A:Delete"})
    EXPECT_NE(std::find(flat.begin(), flat.end(), gone), flat.end()) << testing::PrintToString(flat);
  EXPECT_EQ(Snapshot(), Disk());
  EXPECT_TRUE(snap_->GetFileByPath(ctx_, root_ + "/A/fC"));
  EXPECT_TRUE(snap_->GetFileByPath(ctx_, root_ + "/C/fB"));
}

// Folders renamed down a chain onto a name just deleted, a new folder made
// at the chain's last old name (rm -r A; C to A; B to C; a new B), found by
// a resume's scan in name order: the new B is listed before B's own folder
// at C. B steps aside for it, and its listing at C still moves its record
// there, its file's with it; A's delete stands, and no spare name stays.
TEST_F(LocalPipelineCycleTest, ANewFolderAtAChainFoldersOldNameKeepsThatFoldersRecords) {
  ASSERT_NO_FATAL_FAILURE(StopWatcher());
  // B's file linked to its cloud copy, as a synced one is.
  ASSERT_NO_FATAL_FAILURE(LinkToCloud("B/fB", "cloud-fB"));
  ChainOntoDeletedA();
  // On a number no record has (the kernel may hand A's freed one to it,
  // which makes another case).
  ASSERT_NO_FATAL_FAILURE(NewBOnAnUnrecordedNumber());
  std::vector<std::string> listed;
  for (const auto& e : stdfs::recursive_directory_iterator(root_)) listed.push_back(e.path().string());
  std::sort(listed.begin(), listed.end());
  for (const auto& p : listed) {
    auto st = gen_->StatAndGenSeqID(p);
    ASSERT_FALSE(st.err) << p;
    auto e = fsevent::NewLocalNotifyEvent(p, "", fsevent::EventAction::Create, st.info->IsDir);
    e->EventType = fsevent::EventType::FullScanEvent;
    e->FileID = std::to_string(st.info->Inode);
    e->Size = st.info->Size;
    e->LocalModifyTime = st.info->ModTime;
    e->ChangeNanos = st.info->ChangeNanos;
    e->ID = st.id;
    ASSERT_FALSE(fullScan_->Push(e));
  }
  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  const auto flat = changedtree::testutil::Flat(*tree, root_);
  for (const auto& change : flat) EXPECT_EQ(change.find(".~cycle-"), std::string::npos) << change;
  for (const auto& want : {std::string("A/fA:Delete"), "C:Create<" + root_ + "/B"})
    EXPECT_NE(std::find(flat.begin(), flat.end(), want), flat.end()) << testing::PrintToString(flat);
  // B's file went with it: neither deleted nor made anew (the scan's look
  // at it in its new place may stand).
  for (const auto& change : flat)
    EXPECT_TRUE(!change.starts_with("B/fB") && (!change.starts_with("C/fB") || change == "C/fB:Modify"))
        << testing::PrintToString(flat);
  EXPECT_EQ(Snapshot(), Disk());
  ASSERT_TRUE(snap_->GetFileByPath(ctx_, root_ + "/C/fB"));
  EXPECT_EQ((*snap_->GetFileByPath(ctx_, root_ + "/C/fB"))->RemoteFileID, "cloud-fB");
}

// The same chain with the new B on the number of A's deleted file (the
// kernel hands freed numbers on): that file's record still holds the
// number, at a place gone from disk. The number names nothing there, and B
// steps aside for the new folder as above; taken as B's own, B's record
// would go to the new folder and its listing at C would find none.
TEST_F(LocalPipelineCycleTest, ANewFolderOnTheNumberOfADeletedFileKeepsTheChainFoldersRecords) {
  ASSERT_NO_FATAL_FAILURE(StopWatcher());
  ChainOntoDeletedA();
  ASSERT_NO_FATAL_FAILURE(NewBOnAnUnrecordedNumber());
  // A's file's record takes the new B's number, as the kernel may give it.
  auto fA = snap_->GetFileByPath(ctx_, root_ + "/A/fA");
  ASSERT_TRUE(fA && *fA);
  auto renumbered = (*fA)->Clone();
  renumbered->ID = Disk().at("B");
  ASSERT_TRUE(snap_->DeleteFileByPath(ctx_, root_ + "/A/fA"));
  auto added = snap_->AddFileParentPath(ctx_, root_ + "/A", renumbered);
  ASSERT_FALSE(added) << added.Text();
  std::vector<std::string> listed;
  for (const auto& e : stdfs::recursive_directory_iterator(root_)) listed.push_back(e.path().string());
  std::sort(listed.begin(), listed.end());
  for (const auto& p : listed) {
    auto st = gen_->StatAndGenSeqID(p);
    ASSERT_FALSE(st.err) << p;
    auto e = fsevent::NewLocalNotifyEvent(p, "", fsevent::EventAction::Create, st.info->IsDir);
    e->EventType = fsevent::EventType::FullScanEvent;
    e->FileID = std::to_string(st.info->Inode);
    e->Size = st.info->Size;
    e->LocalModifyTime = st.info->ModTime;
    e->ChangeNanos = st.info->ChangeNanos;
    e->ID = st.id;
    ASSERT_FALSE(fullScan_->Push(e));
  }
  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  const auto flat = changedtree::testutil::Flat(*tree, root_);
  for (const auto& change : flat) EXPECT_EQ(change.find(".~cycle-"), std::string::npos) << change;
  EXPECT_NE(std::find(flat.begin(), flat.end(), "C:Create<" + root_ + "/B"), flat.end())
      << testing::PrintToString(flat);
  for (const auto& change : flat)
    EXPECT_TRUE(!change.starts_with("B/fB") && (!change.starts_with("C/fB") || change == "C/fB:Modify"))
        << testing::PrintToString(flat);
  EXPECT_EQ(Snapshot(), Disk());
}

// The same chain met by a scan that listed A before the rm and read A's
// items after C came there: C's file is listed at A/fC while C's record
// still stands aside for B (whose folder the scan listed at C). The file
// stayed in its own folder, so it stays with C's record, and C's move at
// the pass's end brings it to A. Moved into A's record instead, it would be
// deleted with A and go up anew under a new cloud id.
TEST_F(LocalPipelineCycleTest, AFileListedInItsFolderMovedOnStaysWithThatFolder) {
  ASSERT_NO_FATAL_FAILURE(StopWatcher());
  ASSERT_NO_FATAL_FAILURE(LinkToCloud("C/fC", "cloud-fC"));
  ChainOntoDeletedA();
  // On a number no record has (A's freed one makes another case).
  ASSERT_NO_FATAL_FAILURE(NewBOnAnUnrecordedNumber());
  auto list = [&](const std::string& rel) {
    auto st = gen_->StatAndGenSeqID(root_ + "/" + rel);
    ASSERT_FALSE(st.err) << rel;
    auto e = fsevent::NewLocalNotifyEvent(root_ + "/" + rel, "", fsevent::EventAction::Create, st.info->IsDir);
    e->EventType = fsevent::EventType::FullScanEvent;
    e->FileID = std::to_string(st.info->Inode);
    e->Size = st.info->Size;
    e->LocalModifyTime = st.info->ModTime;
    e->ChangeNanos = st.info->ChangeNanos;
    e->ID = st.id;
    ASSERT_FALSE(fullScan_->Push(e));
  };
  for (const char* rel : {"C", "A/fC", "C/fB", "B"}) ASSERT_NO_FATAL_FAILURE(list(rel));
  auto gone = fsevent::NewLocalNotifyEvent(root_ + "/A/fA", "", fsevent::EventAction::Delete, false);
  gone->Removal = true;
  gone->ID = gen_->GenSequenceID();
  ASSERT_FALSE(notify_->Push(gone));
  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  const auto flat = changedtree::testutil::Flat(*tree, root_);
  for (const auto& change : flat) EXPECT_EQ(change.find(".~cycle-"), std::string::npos) << change;
  EXPECT_NE(std::find(flat.begin(), flat.end(), "A/fA:Delete"), flat.end()) << testing::PrintToString(flat);
  for (const auto& change : flat)
    EXPECT_TRUE(!change.starts_with("C/fC") && (!change.starts_with("A/fC") || change == "A/fC:Modify"))
        << testing::PrintToString(flat);
  EXPECT_EQ(Snapshot(), Disk());
  auto moved = snap_->GetFileByPath(ctx_, root_ + "/A/fC");
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ((*moved)->RemoteFileID, "cloud-fC");
}

// A file and a folder trade names (mv g t; mv A g; mv t A), found by a
// resume's scan in name order: the folder is listed at g first, where the
// file's record stands. The file steps aside for it, and its listing at A
// still moves its record there; both keep their records, nothing is
// deleted or made anew.
TEST_F(LocalPipelineCycleTest, AFileAndAFolderTradingNamesKeepTheirRecords) {
  std::ofstream(root_ + "/g") << "g";
  ExpectSnapshotMatchesDisk();
  ASSERT_NO_FATAL_FAILURE(StopWatcher());
  for (const char* rel : {"g", "A"}) {
    auto got = snap_->GetFileByPath(ctx_, root_ + "/" + rel);
    ASSERT_TRUE(got && *got) << rel;
    auto linked = (*got)->Clone();
    linked->RemoteFileID = std::string("cloud-") + rel;
    ASSERT_FALSE(snap_->UpdateEntryByPath(ctx_, root_ + "/" + rel, linked));
  }
  Mv("g", "t");
  Mv("A", "g");
  Mv("t", "A");
  std::vector<std::string> listed;
  for (const auto& e : stdfs::recursive_directory_iterator(root_)) listed.push_back(e.path().string());
  std::sort(listed.begin(), listed.end());
  for (const auto& p : listed) {
    auto st = gen_->StatAndGenSeqID(p);
    ASSERT_FALSE(st.err) << p;
    auto e = fsevent::NewLocalNotifyEvent(p, "", fsevent::EventAction::Create, st.info->IsDir);
    e->EventType = fsevent::EventType::FullScanEvent;
    e->FileID = std::to_string(st.info->Inode);
    e->Size = st.info->Size;
    e->LocalModifyTime = st.info->ModTime;
    e->ChangeNanos = st.info->ChangeNanos;
    e->ID = st.id;
    ASSERT_FALSE(fullScan_->Push(e));
  }
  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  const auto flat = changedtree::testutil::Flat(*tree, root_);
  for (const auto& change : flat) {
    EXPECT_EQ(change.find(".~cycle-"), std::string::npos) << change;
    EXPECT_EQ(change.find(":Delete"), std::string::npos) << testing::PrintToString(flat);
    EXPECT_EQ(change.find(":Create"), std::string::npos) << testing::PrintToString(flat);
  }
  EXPECT_EQ(Snapshot(), Disk());
  auto file = snap_->GetFileByPath(ctx_, root_ + "/A");
  auto folder = snap_->GetFileByPath(ctx_, root_ + "/g");
  ASSERT_TRUE(file && *file && folder && *folder);
  EXPECT_EQ((*file)->RemoteFileID, "cloud-g");
  EXPECT_EQ((*folder)->RemoteFileID, "cloud-A");
  EXPECT_TRUE(snap_->GetFileByPath(ctx_, root_ + "/g/fA"));
}

// Files reported as a slow watcher reads them after a burst of renames:
// each name's report carries what stands there by then (a create of that
// number), or a delete where nothing does. As the engine's stored event
// queue gives them back: with no change time.
class LocalPipelineFileCycleTest : public LocalPipelineCycleTest {
 protected:
  void SetUp() override {
    LocalPipelineCycleTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(StopWatcher());
  }
  // A synced file in A, recorded with the cloud link "cloud-<name>".
  void Synced(const std::string& name, const std::string& bytes) {
    const std::string path = root_ + "/A/" + name;
    std::ofstream(path) << bytes;
    ASSERT_FALSE(snap_->AddFileParentPath(ctx_, root_ + "/A", PipelineEntry(path, name)));
  }
  // `removal`: the watcher saw the name unlinked, not renamed away.
  void Report(const std::string& name, bool removal = false) {
    const std::string path = root_ + "/" + name;
    auto st = gen_->StatAndGenSeqID(path);
    const bool there = !st.err && st.info;
    auto e = fsevent::NewLocalNotifyEvent(path, "", there ? fsevent::EventAction::Create : fsevent::EventAction::Delete,
                                          false);
    if (there) {
      e->FileID = std::to_string(st.info->Inode);
      e->Size = st.info->Size;
      e->LocalModifyTime = st.info->ModTime;
      e->ID = st.id;
    } else {
      e->ID = gen_->GenSequenceID();
      e->Removal = removal;
    }
    ASSERT_FALSE(notify_->Push(e));
  }
  // Whether the pass holds the item at A/`name` as come from A/`from` by a
  // rename or a move (a step through a spare name folds into a move).
  bool CameFrom(const std::vector<std::string>& flat, const std::string& name, const std::string& from) const {
    const std::string src = "<" + root_ + "/A/" + from;
    return std::any_of(flat.begin(), flat.end(), [&](const std::string& c) {
      return c == "A/" + name + ":Rename" + src || c == "A/" + name + ":Move" + src;
    });
  }
  std::string CloudLink(const std::string& name) {
    auto got = snap_->GetFileByPath(ctx_, root_ + "/A/" + name);
    return got && *got ? (*got)->RemoteFileID : "<no record>";
  }
};

// Two files trade names through a third: both reports read as the other
// file's edit, yet each record, and its cloud link, follows its file. The
// pass holds the two renames, nothing made, edited or deleted.
TEST_F(LocalPipelineFileCycleTest, TwoFilesSwapTheirNamesReportedAfterAllRenames) {
  ASSERT_NO_FATAL_FAILURE(Synced("x", "x"));
  ASSERT_NO_FATAL_FAILURE(Synced("y", "yy"));
  Mv("A/x", "A/t");
  Mv("A/y", "A/x");
  Mv("A/t", "A/y");
  for (const char* name : {"A/x", "A/t", "A/y", "A/x", "A/t", "A/y"}) ASSERT_NO_FATAL_FAILURE(Report(name));
  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  const auto flat = changedtree::testutil::Flat(*tree, root_);
  EXPECT_TRUE(CameFrom(flat, "x", "y")) << testing::PrintToString(flat);
  EXPECT_TRUE(CameFrom(flat, "y", "x")) << testing::PrintToString(flat);
  for (const auto& change : flat)
    for (const char* action : {"Create", "Modify", "Delete"})
      EXPECT_EQ(change.find(action), std::string::npos) << change;
  EXPECT_EQ(CloudLink("x"), "cloud-y");
  EXPECT_EQ(CloudLink("y"), "cloud-x");
  ExpectSnapshotMatchesDisk();
}

// A file renamed, then a new one written (and renamed into place) at the
// name it left, the first report reading the new file there: the renamed
// file keeps its record and cloud link at its new name, and the new one is
// made anew, not taken for an edit of the renamed one.
TEST_F(LocalPipelineFileCycleTest, ANewFileAtTheNameARenamedFileLeftIsNew) {
  ASSERT_NO_FATAL_FAILURE(Synced("f", "base"));
  Mv("A/f", "A/g");
  std::ofstream(root_ + "/A/f.writing") << "new bytes";
  Mv("A/f.writing", "A/f");
  for (const char* name : {"A/f", "A/g", "A/f.writing", "A/f"}) ASSERT_NO_FATAL_FAILURE(Report(name));
  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  const auto flat = changedtree::testutil::Flat(*tree, root_);
  EXPECT_TRUE(CameFrom(flat, "g", "f")) << testing::PrintToString(flat);
  EXPECT_NE(std::find(flat.begin(), flat.end(), "A/f:Create"), flat.end()) << testing::PrintToString(flat);
  EXPECT_EQ(CloudLink("g"), "cloud-f");
  EXPECT_EQ(CloudLink("f"), "");
  ExpectSnapshotMatchesDisk();
}

// The same two bursts with only the first report in the pass (the scan
// listed the folder before the rename, or the watcher's rest comes in the
// next pass): the file that stepped aside is found beside at the pass end,
// not taken as gone.
TEST_F(LocalPipelineFileCycleTest, AFileSteppedAsideWhoseReportMissesThePassIsFoundBeside) {
  struct Case {
    const char* name;
    std::function<void()> burst;
    std::string report;
    std::map<std::string, std::string> links;                // name -> cloud link after the pass
    std::vector<std::pair<std::string, std::string>> moved;  // name, from
  };
  const std::vector<Case> cases = {
      {"swap",
       [this] {
         Mv("A/x", "A/t");
         Mv("A/y", "A/x");
         Mv("A/t", "A/y");
       },
       "A/x",
       {{"x", "cloud-y"}, {"y", "cloud-x"}},
       {{"x", "y"}, {"y", "x"}}},
      {"new file at the old name",
       [this] {
         Mv("A/f", "A/g");
         std::ofstream(root_ + "/A/f") << "new bytes";
       },
       "A/f",
       {{"g", "cloud-f"}, {"f", ""}},
       {{"g", "f"}}},
  };
  ASSERT_NO_FATAL_FAILURE(Synced("x", "x"));
  ASSERT_NO_FATAL_FAILURE(Synced("y", "yy"));
  ASSERT_NO_FATAL_FAILURE(Synced("f", "base"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.burst();
    ASSERT_NO_FATAL_FAILURE(Report(c.report));
    auto tree = Pass();
    ASSERT_NE(tree, nullptr);
    const auto flat = changedtree::testutil::Flat(*tree, root_);
    for (const auto& [name, from] : c.moved) EXPECT_TRUE(CameFrom(flat, name, from)) << testing::PrintToString(flat);
    for (const auto& change : flat) EXPECT_EQ(change.find("Delete"), std::string::npos) << change;
    for (const auto& [name, link] : c.links) EXPECT_EQ(CloudLink(name), link) << name;
  }
  ExpectSnapshotMatchesDisk();
}

// A file renamed while the only report of it in the pass is of its old
// name found gone (a scan that listed the folder before the rename, or the
// first half of the rename read after the file left): its number stands
// beside, so the delete is its rename and its cloud link goes along. A
// removal the watcher saw, or a name beside that is recorded already,
// leaves the delete as it is.
TEST_F(LocalPipelineFileCycleTest, AFileFoundGoneWhileItStandsBesideIsItsRename) {
  struct Case {
    const char* name;
    bool removal;
    bool besideRecorded;
    bool renamed;
  };
  const std::vector<Case> cases = {
      {"found gone", false, false, true},
      {"a removal seen", true, false, false},
      {"the name beside recorded", false, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = "f" + std::to_string(++n), g = "g" + std::to_string(n);
    ASSERT_NO_FATAL_FAILURE(Synced(f, "bytes of " + f));
    if (c.besideRecorded) {
      auto other = PipelineEntry(root_ + "/A/" + f, g);
      other->ID = "999999990" + std::to_string(n);
      ASSERT_FALSE(snap_->AddFileParentPath(ctx_, root_ + "/A", other));
    }
    Mv("A/" + f, "A/" + g);
    ASSERT_NO_FATAL_FAILURE(Report("A/" + f, c.removal));
    auto tree = Pass();
    ASSERT_NE(tree, nullptr);
    const auto flat = changedtree::testutil::Flat(*tree, root_);
    const bool deleted = std::find(flat.begin(), flat.end(), "A/" + f + ":Delete") != flat.end();
    EXPECT_EQ(CameFrom(flat, g, f), c.renamed) << testing::PrintToString(flat);
    EXPECT_EQ(deleted, !c.renamed) << testing::PrintToString(flat);
    if (c.renamed) {
      EXPECT_EQ(CloudLink(g), "cloud-" + f);
    }
  }
}

TEST_F(LocalPipelineCycleTest, ARenameOverAnExistingName) {
  std::ofstream(root_ + "/A/x") << "old";
  std::ofstream(root_ + "/A/y") << "newer";
  ExpectSnapshotMatchesDisk();
  Mv("A/y", "A/x");
  ExpectSnapshotMatchesDisk();
  EXPECT_FALSE(snap_->GetFileByPath(ctx_, root_ + "/A/y"));
}

TEST_F(LocalPipelineCycleTest, AFolderMovedInAndBackOut) {
  stdfs::create_directories(outside_ + "/in/deep");
  std::ofstream(outside_ + "/in/deep/g") << "g";
  stdfs::rename(outside_ + "/in", root_ + "/A/in");
  ExpectSnapshotMatchesDisk();
  EXPECT_TRUE(snap_->GetFileByPath(ctx_, root_ + "/A/in/deep/g"));
  stdfs::rename(root_ + "/A/in", outside_ + "/in");
  ExpectSnapshotMatchesDisk();
  EXPECT_FALSE(snap_->GetFileByPath(ctx_, root_ + "/A/in"));
}

}  // namespace
}  // namespace sylvane::eventhandler
