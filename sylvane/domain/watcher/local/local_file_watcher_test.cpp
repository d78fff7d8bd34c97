/*
 * Checks LocalFileWatcher and the InotifyStream beneath it on real temporary directories. In the
 * watcher tests shell commands change the tree, the reader thread hands events to a handler that
 * appends them to a shared log, and the test thread waits on that log before it asserts. The
 * rescan and abnormal-stop callbacks fill two more lists under the log's mutex, so the same wait
 * serves all three. The stream tests at the end leave the watcher out and read the record channel
 * directly. Some tests replace a system call through InotifyOps to force a rare case, which has to
 * happen before Start.
 */
#include "sylvane/common/testing/wait.h"
#include "sylvane/domain/watcher/local/local_file_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sylvane/common/testing/log_capture.h"

namespace sylvane::watcher {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using fsevent::EventAction;
using fsevent::EventPtr;

// A fatal assertion leaves only this function, so the calling test goes on after a failed command.
// The shell has finished when it returns: the changes are made, though their events may still be
// on the way.
void Sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// Hands events from the reader thread to the test thread. The mutex guards events_ and, through
// Mu(), the fixture's rescan and abnormal lists. Predicates run with it held, so they must not
// call Events() or Add(), which would lock the same non-recursive mutex again.
class EventLog {
 public:
  void Add(const EventPtr& e) {
    {
      std::lock_guard l(mu_);
      events_.push_back(e);
    }
    cv_.notify_all();
  }
  // For state that lives outside this class: the caller changes it under Mu() and then signals,
  // and a waiter checks its predicate again.
  void Signal() { cv_.notify_all(); }
  // Waits (on the watcher's deliveries, with a guard) until `pred` holds.
  bool WaitFor(const std::function<bool(const std::vector<EventPtr>&)>& pred, std::chrono::seconds guard = 10s) {
    std::unique_lock l(mu_);
    // The predicate is tried before the first wait and sees the whole history, so an event that
    // came before the call counts. To wait for something new, a test has to use a path not seen
    // before.
    return cv_.wait_for(l, guard, [&] { return pred(events_); });
  }
  // For conditions outside the watcher (another process's output): looks
  // again every few milliseconds until it holds or the guard ends.
  bool PollFor(const std::function<bool()>& pred, std::chrono::seconds guard = 10s) {
    const auto end = std::chrono::steady_clock::now() + guard;
    std::unique_lock l(mu_);
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      // Serves as a sleep that gives up the mutex, so the reader thread can go on adding events
      // between two looks.
      cv_.wait_for(l, 2ms);
    }
    return true;
  }
  // Returns a copy, so indexes into it stay valid while the reader thread appends to the original.
  std::vector<EventPtr> Events() {
    std::lock_guard l(mu_);
    return events_;
  }
  std::mutex& Mu() { return mu_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<EventPtr> events_;
};

bool HasEvent(const std::vector<EventPtr>& ev, const std::string& path, EventAction action) {
  return std::any_of(ev.begin(), ev.end(), [&](const EventPtr& e) { return e->Path == path && e->Action == action; });
}

// Finds the first match, which matters when a path is reported more than once. It gives -1 when
// there is none, so use the result as an index only after a wait has proved that the event is
// there.
std::ptrdiff_t IndexOf(const std::vector<EventPtr>& ev, const std::string& path, EventAction action) {
  auto it =
      std::find_if(ev.begin(), ev.end(), [&](const EventPtr& e) { return e->Path == path && e->Action == action; });
  return it == ev.end() ? -1 : it - ev.begin();
}

// Gives each test its own base directory with the watched root one level below it. Tests can so
// move items out of the tree and back, or remove the root itself, and TearDown still clears
// everything.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/watch_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/root";
    stdfs::create_directories(root_);
    policy_ = ignorematcher::NewFilterPolicy("d", "u");
    sink_ = std::make_shared<sylvane::testutil::CaptureSink>();
    log::CoreOptions opts;
    opts.sink = sink_;
    logger_ = log::Logger(opts);
    gen_ = std::make_shared<StatIDGeneratorImpl>(std::make_shared<idgenerator::IDGeneratorImpl>("w", 2));
  }
  void TearDown() override {
    // The callbacks use log_, rescans_ and abnormal_, which are declared after watcher_ and would
    // be destroyed before it. Ending the watcher first keeps its reader thread from touching them,
    // and from reporting the removal of the tree below.
    watcher_.reset();
    ::chmod((root_ + "/locked").c_str(), 0755);
    // One test leaves "locked" at mode 000, which an ordinary user could not list or empty. The
    // chmod above restores access first; where the folder does not exist its failure is ignored.
    stdfs::remove_all(base_);
  }
  // Builds a watcher over the current value of root_, so a test can change root_ between calls.
  // The new watcher replaces the old one, and a reference from an earlier call must not be used
  // afterwards. Without a handler, an empty function is passed.
  LocalFileWatcher& Make(bool withHandler = true) {
    EventHandleFunc h;
    if (withHandler) h = [this](const runtime::Context&, const EventPtr& e) { log_.Add(e); };
    watcher_ = std::make_unique<LocalFileWatcher>(runtime::Context::Background(), "", root_,
                                                  ignorematcher::NewFilterMatcherImpl(policy_), h, gen_, logger_);
    watcher_->SetRescanCallback([this](const runtime::Context&, const std::string& root) {
      std::lock_guard l(log_.Mu());
      rescans_.push_back(root);
      log_.Signal();
    });
    watcher_->SetAbnormalStopCallback([this](const clienterror::Error& err) {
      std::lock_guard l(log_.Mu());
      abnormal_.push_back(err);
      log_.Signal();
    });
    return *watcher_;
  }
  void StartWatcher() {
    auto& w = Make();
    // An Error tests true when it holds a failure, so ASSERT_FALSE around a call means that the
    // call succeeded.
    ASSERT_FALSE(w.Init());
    ASSERT_FALSE(w.Start());
  }
  std::string P(const std::string& rel) const { return root_ + "/" + rel; }
  // The temporary stream is closed at the end of the statement, so the content is on the file
  // before the next step. An existing file is truncated.
  void Write(const std::string& rel, const std::string& content = "x") { std::ofstream(P(rel)) << content; }

  std::string base_, root_;
  std::shared_ptr<ignorematcher::FilterPolicy> policy_;
  std::shared_ptr<sylvane::testutil::CaptureSink> sink_;
  log::Logger logger_;
  std::shared_ptr<StatIDGeneratorImpl> gen_;
  std::unique_ptr<LocalFileWatcher> watcher_;
  EventLog log_;
  std::vector<std::string> rescans_;
  std::vector<clienterror::Error> abnormal_;
};

TEST_F(WatcherTest, InitChecksTheRoot) {
  ASSERT_FALSE(Make().Init());
  root_ = base_ + "/missing";
  EXPECT_EQ(Make().Init(), ErrLocalRootPathNotExist);
  root_ = base_ + "/file";
  std::ofstream(root_) << "x";
  EXPECT_EQ(Make().Init(), ErrRootPathIsNotDir);
}

TEST_F(WatcherTest, RenameWithinTreeIsDeleteThenCreate) {
  Write("a.txt", "abc");
  StartWatcher();
  Sh("mv '" + P("a.txt") + "' '" + P("b.txt") + "'");
  ASSERT_TRUE(log_.WaitFor([&](auto& ev) { return HasEvent(ev, P("b.txt"), EventAction::Create); }));
  auto ev = log_.Events();
  const auto del = IndexOf(ev, P("a.txt"), EventAction::Delete);
  const auto cre = IndexOf(ev, P("b.txt"), EventAction::Create);
  // Needed before the comparison and the indexing below: a missing delete gives -1, which would
  // pass as "less than cre". The create was already proved by the wait.
  ASSERT_GE(del, 0);
  EXPECT_LT(del, cre) << "in the order the paths were reported";
  // Nothing exists at the old path any more, so there is no inode to report; the event still gets
  // an ID of its own.
  EXPECT_TRUE(ev[del]->FileID.empty());
  EXPECT_NE(ev[del]->ID.Num, 0u);
  struct stat st {};
  ASSERT_EQ(::stat(P("b.txt").c_str(), &st), 0);
  // A rename keeps the inode and the content, so the create carries the decimal st_ino and the
  // three bytes of "abc".
  EXPECT_EQ(ev[cre]->FileID, std::to_string(st.st_ino));
  EXPECT_EQ(ev[cre]->Size, 3);
  EXPECT_EQ(ev[cre]->EventType, fsevent::EventType::NotifyEvent);
  EXPECT_EQ(ev[cre]->EventSource, fsevent::EventSource::Local);
  EXPECT_TRUE(ev[del]->ID.LessThan(ev[cre]->ID));
}

TEST_F(WatcherTest, WriteInPlaceAndTouch) {
  Write("w.txt", "1");
  StartWatcher();
  Sh("printf 'hello world' >> '" + P("w.txt") + "'");
  // Size 12 is the one byte written before Start plus the eleven of "hello world". Waiting on the
  // size makes sure that the event was stat'ed after the append.
  ASSERT_TRUE(log_.WaitFor([&](auto& ev) {
    return std::any_of(ev.begin(), ev.end(), [&](auto& e) { return e->Path == P("w.txt") && e->Size == 12; });
  }));
  Sh("touch '" + P("t.txt") + "'");
  ASSERT_TRUE(log_.WaitFor([&](auto& ev) { return HasEvent(ev, P("t.txt"), EventAction::Create); }));
  auto ev = log_.Events();
  EXPECT_EQ(ev[IndexOf(ev, P("w.txt"), EventAction::Create)]->Action, EventAction::Create);
  EXPECT_FALSE(ev.back()->LocalModifyTime.IsZero());
}

TEST_F(WatcherTest, NewFolderContentsAreReported) {
  StartWatcher();
  // Made faster than a watch can be added below the new folder.
  Sh("mkdir -p '" + P("n/x/y") + "' && echo hi > '" + P("n/x/y/f.txt") + "'");
  // An inotify watch covers one directory, not the tree below it. A file written before n/x/y has
  // its watch raises no kernel event, so its create then has to come from listing the new folder.
  ASSERT_TRUE(log_.WaitFor([&](auto& ev) { return HasEvent(ev, P("n/x/y/f.txt"), EventAction::Create); }));
  auto ev = log_.Events();
  auto n = ev[IndexOf(ev, P("n"), EventAction::Create)];
  EXPECT_EQ(n->Type, fsevent::EventFileType::Dir);
  // The new folders are watched now.
  Sh("touch '" + P("n/x/y/later") + "'");
  ASSERT_TRUE(log_.WaitFor([&](auto& ev) { return HasEvent(ev, P("n/x/y/later"), EventAction::Create); }));
}

TEST_F(WatcherTest, MoveOutAndInAndRemoveTree) {
  Write("out.txt");
  // Kept under base_, next to the root, so that mv is a plain rename and not a copy followed by a
  // delete.
  stdfs::create_directories(base_ + "/outside/sub");
  std::ofstream(base_ + "/outside/sub/inner.txt") << "i";
  stdfs::create_directories(P("tree/deep"));
  Write("tree/deep/f");
  StartWatcher();
  Sh("mv '" + P("out.txt") + "' '" + base_ + "/out.txt'");
  ASSERT_TRUE(log_.WaitFor([&](auto& ev) { return HasEvent(ev, P("out.txt"), EventAction::Delete); }));
  Sh("mv '" + base_ + "/outside' '" + P("in") + "'");
  ASSERT_TRUE(log_.WaitFor([&](auto& ev) {
    return HasEvent(ev, P("in"), EventAction::Create) && HasEvent(ev, P("in/sub/inner.txt"), EventAction::Create);
  }));
  Sh("touch '" + P("in/sub/new.txt") + "'");
  ASSERT_TRUE(log_.WaitFor([&](auto& ev) { return HasEvent(ev, P("in/sub/new.txt"), EventAction::Create); }))
      << "a moved-in folder is watched";
  Sh("rm -r '" + P("tree") + "'");
  ASSERT_TRUE(log_.WaitFor([&](auto& ev) {
    return HasEvent(ev, P("tree"), EventAction::Delete) && HasEvent(ev, P("tree/deep/f"), EventAction::Delete);
  }));
  // A folder renamed inside the tree keeps its watches under the new path.
  Sh("mv '" + P("in") + "' '" + P("renamed") + "'");
  ASSERT_TRUE(log_.WaitFor([&](auto& ev) { return HasEvent(ev, P("renamed"), EventAction::Create); }));
  // The kernel's watch follows the inode, and its events carry only a name within the watched
  // folder. If the stored path were not changed with the rename, this file would be reported as
  // in/sub/after.txt.
  Sh("touch '" + P("renamed/sub/after.txt") + "'");
  ASSERT_TRUE(log_.WaitFor([&](auto& ev) { return HasEvent(ev, P("renamed/sub/after.txt"), EventAction::Create); }));
}

// A delete says whether the item was removed (unlinked, or moved out of
// the tree) or left its path by a rename inside the tree: only the latter
// may be the first half of a move.
TEST_F(WatcherTest, DeletesTellARemovalFromARename) {
  struct Case {
    const char* name;
    std::string change;
    std::string gone;  // the path whose delete is looked at
    bool removal;
  };
  stdfs::create_directories(P("d/in"));
  Write("d/in/f");
  Write("f");
  stdfs::create_directories(P("r"));
  Write("o");
  stdfs::create_directories(P("e"));
  Write("g");
  // The rows run in order against one watcher and one log. "content of a removed folder" changes
  // nothing itself: it looks for the delete of d/in/f caused by the row before. Since the first
  // delete of a path is the one examined, a path may be deleted by one row only.
  const std::vector<Case> cases = {
      {"folder renamed", "mv '" + P("r") + "' '" + P("r2") + "'", P("r"), false},
      {"file renamed into a folder", "mv '" + P("g") + "' '" + P("e/g") + "'", P("g"), false},
      {"file removed", "rm '" + P("f") + "'", P("f"), true},
      {"folder removed with its content", "rm -r '" + P("d") + "'", P("d"), true},
      {"content of a removed folder", "true", P("d/in/f"), true},
      {"file moved out of the tree", "mv '" + P("o") + "' '" + base_ + "/o'", P("o"), true},
  };
  StartWatcher();
  for (const auto& c : cases) {
    Sh(c.change);
    ASSERT_TRUE(log_.WaitFor([&](auto& ev) { return HasEvent(ev, c.gone, EventAction::Delete); })) << c.name;
    auto ev = log_.Events();
    EXPECT_EQ(ev[IndexOf(ev, c.gone, EventAction::Delete)]->Removal, c.removal) << c.name;
  }
}

TEST_F(WatcherTest, RootRemovedIsDeleteOfTheRoot) {
  Write("x");
  StartWatcher();
  Sh("rm -r '" + root_ + "'");
  ASSERT_TRUE(log_.WaitFor([&](auto& ev) { return HasEvent(ev, root_, EventAction::Delete); }));
  auto ev = log_.Events();
  // The root can no longer be stat'ed, so its type has to come from what the record carries.
  EXPECT_EQ(ev[IndexOf(ev, root_, EventAction::Delete)]->Type, fsevent::EventFileType::Dir);
}

// The root removed and made again at once (a restore, a tool that rewrites
// the folder): the new folder may even get the old inode number, and the
// root's own record must still say the mapping's root went away.
TEST_F(WatcherTest, RootRemovedAndMadeAgainIsDeleteOfTheRoot) {
  Write("x");
  StartWatcher();
  // One shell command, so the path may exist again before the record is handled. A bare stat would
  // then find a folder and turn the loss of the root into a Create, which the last check rules
  // out.
  Sh("rm -r '" + root_ + "' && mkdir '" + root_ + "' && touch '" + root_ + "/x'");
  ASSERT_TRUE(log_.WaitFor([&](auto& ev) { return HasEvent(ev, root_, EventAction::Delete); }));
  EXPECT_FALSE(HasEvent(log_.Events(), root_, EventAction::Create));
}

TEST_F(WatcherTest, RootMovedIsDeleteOfTheRoot) {
  StartWatcher();
  Sh("mv '" + root_ + "' '" + base_ + "/moved'");
  ASSERT_TRUE(log_.WaitFor([&](auto& ev) { return HasEvent(ev, root_, EventAction::Delete); }));
  // Nothing is reported under the old path afterwards.
  Sh("touch '" + base_ + "/moved/late'");
  Sh("mkdir '" + root_ + "' && touch '" + root_ + "/sentinel'");
  // The wait must run out for the test to pass, so it costs a full second. A watch still tied to
  // the old path would report moved/late as "late" under the root.
  EXPECT_FALSE(log_.WaitFor([&](auto& ev) { return HasEvent(ev, P("late"), EventAction::Create); }, 1s));
}

TEST_F(WatcherTest, StatRefusedGivesRetryEvent) {
  StartWatcher();
  // A cycle of links cannot be stat'ed (ELOOP), whoever runs the test.
  Sh("ln -s loop2 '" + P("loop1") + "' && ln -s loop1 '" + P("loop2") + "'");
  ASSERT_TRUE(log_.WaitFor(
      [&](auto& ev) { return std::any_of(ev.begin(), ev.end(), [&](auto& e) { return e->Path == P("loop2"); }); }));
  auto ev = log_.Events();
  auto it = std::find_if(ev.begin(), ev.end(), [&](auto& e) { return e->Path == P("loop2"); });
  const EventPtr& r = *it;
  EXPECT_EQ(r->EventType, fsevent::EventType::RetryEvent);
  EXPECT_EQ(r->Action, EventAction::Create);
  EXPECT_EQ(r->TotalRetryCnt, 3);
  EXPECT_EQ(r->RetriedCnt, 0);
  EXPECT_EQ(r->BaseDuration, 30);
  EXPECT_EQ(r->BackoffFactor, 2);
  EXPECT_TRUE(r->FileID.empty());
  EXPECT_NE(r->ID.Num, 0u);
  const auto ahead = r->NextRetryTime.Sub(runtime::Time::Now(*runtime::SystemClock()));
  // The first retry is due one BaseDuration, 30 seconds, after the event was built. A check made 2
  // seconds later sees 28 left; the lower bound allows for a delay of almost 5 seconds.
  EXPECT_GT(ahead, 25s);
  EXPECT_LE(ahead, 30s);
}

TEST_F(WatcherTest, ParentWithoutPermissionGivesRetryEvent) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: chmod 000 does not deny a stat";
  // Made before Start so that the folder already has its watch: adding one needs read permission,
  // which the chmod takes away.
  stdfs::create_directories(P("locked"));
  StartWatcher();
  // Hold the reader on the first event so the next one is stat'ed after
  // the parent has lost its permissions.
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  // The handler runs on the reader thread, in delivery order, so blocking it on "first" also holds
  // back the stat of "second". Sh returns after the chmod, and only then is the gate opened.
  watcher_->RegisterEventHandler([&](const runtime::Context&, const EventPtr& e) {
    if (e->Path == P("locked/first")) {
      std::unique_lock l(gateMu);
      gateCv.wait(l, [&] { return open; });
    }
    log_.Add(e);
  });
  Sh("touch '" + P("locked/first") + "' '" + P("locked/second") + "' && chmod 000 '" + P("locked") + "'");
  {
    std::lock_guard l(gateMu);
    open = true;
  }
  gateCv.notify_all();
  ASSERT_TRUE(log_.WaitFor([&](auto& ev) {
    return std::any_of(ev.begin(), ev.end(), [&](auto& e) { return e->Path == P("locked/second"); });
  }));
  for (auto& e : log_.Events()) {
    if (e->Path == P("locked/second")) {
      EXPECT_EQ(e->EventType, fsevent::EventType::RetryEvent);
    }
  }
}

TEST_F(WatcherTest, IgnoredItemIsLoggedOnly) {
  StartWatcher();
  // seen.txt is touched last. Events come in order, so once its create has arrived the two ignored
  // items have been decided as well.
  Sh("touch '" + P(".hidden") + "' '" + P("draft.tmp") + "' '" + P("seen.txt") + "'");
  ASSERT_TRUE(log_.WaitFor([&](auto& ev) { return HasEvent(ev, P("seen.txt"), EventAction::Create); }));
  for (auto& e : log_.Events()) EXPECT_TRUE(e->Path != P(".hidden") && e->Path != P("draft.tmp")) << e->Path;
  int ignored = 0;
  for (auto& r : sink_->Records()) {
    if (r.value("Message", "") == "IgnoreEvent") ++ignored;
  }
  // A lower bound, because one touch can give several records for the same path, each logged when
  // it is ignored.
  EXPECT_GE(ignored, 2);
}

// With link filtering off, a link leading out of the root is not reported;
// one leading inside is reported with its own inode, never the target's.
TEST_F(WatcherTest, LinksWithFilteringOff) {
  policy_->SetSymlink(false);
  Write("target");
  StartWatcher();
  const std::string outside = base_ + "/outside.txt";
  std::ofstream(outside) << "o";
  ASSERT_EQ(::symlink(outside.c_str(), P("out").c_str()), 0);
  ASSERT_EQ(::symlink("target", P("in").c_str()), 0);
  // Made after both links, so its create shows that their records have been dealt with.
  Write("last.txt");
  ASSERT_TRUE(log_.WaitFor([&](auto& ev) { return HasEvent(ev, P("last.txt"), EventAction::Create); }));
  struct stat link {
  }, target{};
  // lstat describes the link itself and stat follows it; the two inodes differ, which lets the
  // loop tell which of them was reported.
  ASSERT_EQ(::lstat(P("in").c_str(), &link), 0);
  ASSERT_EQ(::stat(P("target").c_str(), &target), 0);
  bool sawIn = false;
  for (auto& e : log_.Events()) {
    EXPECT_NE(e->Path, P("out"));
    if (e->Path == P("in")) {
      sawIn = true;
      EXPECT_EQ(e->FileID, std::to_string(link.st_ino));
      EXPECT_NE(e->FileID, std::to_string(target.st_ino));
    }
  }
  // Without this flag the loop would also pass if no event for the inner link had come at all.
  EXPECT_TRUE(sawIn);
}

TEST_F(WatcherTest, NoHandlerDrainsSilently) {
  auto& w = Make(false);
  ASSERT_FALSE(w.Init());
  ASSERT_FALSE(w.Start());
  Sh("touch '" + P("a") + "'");
  // Stop joins the reader, so the log is complete when it is searched on the next line.
  ASSERT_FALSE(w.Stop());
  for (auto& m : sink_->Messages()) EXPECT_NE(m, "OriginEvent");
}

TEST_F(WatcherTest, HandlerFailureStopsAbnormally) {
  StartWatcher();
  // The exception is thrown on the reader thread. If it left the thread's function the process
  // would be terminated, so the watcher has to catch it there and turn it into the abnormal-stop
  // callback.
  watcher_->RegisterEventHandler([](const runtime::Context&, const EventPtr&) { throw std::runtime_error("bad"); });
  Sh("touch '" + P("a") + "'");
  ASSERT_TRUE(log_.WaitFor([&](auto&) { return !abnormal_.empty(); }));
  EXPECT_EQ(abnormal_[0], ErrWatcherCrash);
  bool logged = false;
  for (auto& m : sink_->Messages()) logged = logged || m == "LocalFileWatcherPanic";
  EXPECT_TRUE(logged);
}

TEST_F(WatcherTest, NoThreadLeftAfterStop) {
  std::thread([] {}).join();  // a sanitizer's own helper thread starts with the first thread
  const auto before = ::sylvane::testutil::ThreadIds();
  StartWatcher();
  Sh("touch '" + P("a") + "'");
  ASSERT_TRUE(log_.WaitFor([&](auto& ev) { return HasEvent(ev, P("a"), EventAction::Create); }));
  // Proves that the count can see the watcher's thread; otherwise the zero after Stop would mean
  // nothing.
  EXPECT_GT(::sylvane::testutil::ThreadsStartedSince(before), 0u);
  ASSERT_FALSE(watcher_->Stop());
  EXPECT_TRUE(::sylvane::testutil::WaitUntil([&] { return ::sylvane::testutil::ThreadsStartedSince(before) == 0; }));
}

TEST_F(WatcherTest, WatchLimitIsAClearError) {
  stdfs::create_directories(P("a/b/c"));
  auto& w = Make();
  ASSERT_FALSE(w.Init());
  auto ops = InotifyOps::System();
  int calls = 0;
  // real is copied before the assignment replaces ops.addWatch, so it calls the system's function
  // and not this lambda. The root, a, a/b and a/b/c need four watches; the third call fails with
  // ENOSPC, the code inotify_add_watch gives when the user's limit is reached.
  ops.addWatch = [&calls, real = ops.addWatch](int fd, const char* path, std::uint32_t mask) {
    if (++calls > 2) {
      errno = ENOSPC;
      return -1;
    }
    return real(fd, path, mask);
  };
  w.SetInotifyOps(ops);
  auto err = w.Start();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(ErrWatchLimitReached));
  EXPECT_NE(err.Verbose().find("fs.inotify.max_user_watches"), std::string::npos) << err.Verbose();

  // Reached later, for a new folder: the engine is told.
  calls = -1000;
  auto& w2 = Make();
  ASSERT_FALSE(w2.Init());
  // Exactly enough for the root, a, a/b and a/b/c, so Start succeeds and leaves nothing. The first
  // of the two new folders takes the budget to -1 and fails.
  int budget = 4;
  auto ops2 = InotifyOps::System();
  ops2.addWatch = [&budget, real = ops2.addWatch](int fd, const char* path, std::uint32_t mask) {
    if (--budget < 0) {
      errno = ENOSPC;
      return -1;
    }
    return real(fd, path, mask);
  };
  w2.SetInotifyOps(ops2);
  ASSERT_FALSE(w2.Start());
  Sh("mkdir '" + P("n1") + "' '" + P("n2") + "'");
  ASSERT_TRUE(log_.WaitFor([&](auto&) { return !abnormal_.empty(); }));
  EXPECT_TRUE(abnormal_[0].Is(ErrWatchLimitReached));
}

// More events than the kernel queue holds, while the stream is not
// reading: the overflow becomes one rescan request for the root.
TEST_F(WatcherTest, OverflowAsksForRescan) {
  // Stays in force if the file cannot be opened, since the extraction then leaves the variable
  // alone.
  int maxQueued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> maxQueued;
  if (maxQueued > 200000) GTEST_SKIP() << "kernel queue too large to flood here: " << maxQueued;
  auto& w = Make();
  ASSERT_FALSE(w.Init());
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  auto ops = InotifyOps::System();
  // Keeps the stream from emptying the kernel queue until the gate opens. Start must still return
  // meanwhile, so it cannot depend on a read.
  ops.read = [&, real = ops.read](int fd, void* buf, std::size_t len) {
    {
      std::unique_lock l(gateMu);
      gateCv.wait(l, [&] { return open; });
    }
    return real(fd, buf, len);
  };
  w.SetInotifyOps(ops);
  ASSERT_FALSE(w.Start());
  // Writes that alternate between files: the kernel merges only a repeat
  // of the event at the queue's tail.
  std::vector<int> fds;
  for (int i = 0; i < 64; ++i) {
    fds.push_back(::open(P("f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    ASSERT_GE(fds.back(), 0);
  }
  // With a queue of 16384 this makes 16484 writes, more than it holds even before the other events
  // are counted. Neighbouring writes go to different files, so none merges with the one before.
  for (int i = 0; i < maxQueued + 100; ++i) ASSERT_EQ(::write(fds[i % 64], "x", 1), 1);
  for (int fd : fds) ::close(fd);
  // Made once the queue is full: its creation is lost with the rest.
  stdfs::create_directories(P("during"));
  {
    std::lock_guard l(gateMu);
    open = true;
  }
  gateCv.notify_all();
  ASSERT_TRUE(log_.WaitFor([&](auto&) { return !rescans_.empty(); }));
  EXPECT_EQ(rescans_[0], root_);
  // The folder lost in the overflow is watched all the same.
  Sh("touch '" + P("during/after") + "'");
  ASSERT_TRUE(log_.WaitFor([&](auto& ev) { return HasEvent(ev, P("during/after"), EventAction::Create); }));
}

// The same script under inotifywait -m -r: every path it reports is one
// of ours, and ours add no other path but the contents of new folders.
TEST_F(WatcherTest, AgreesWithInotifywait) {
  if (std::system("command -v inotifywait >/dev/null 2>&1") != 0) GTEST_SKIP() << "inotifywait missing";
  Write("keep.txt");
  stdfs::create_directories(P("old"));
  const std::string trace = base_ + "/trace.txt";
  const std::string errs = base_ + "/trace.err";
  // The shell puts inotifywait in the background and prints its process id, which is read from the
  // pipe. Both output streams go to files, so the background process does not hold the pipe open.
  const std::string cmd =
      "inotifywait -m -r -e create,delete,moved_from,moved_to,close_write,modify,delete_self,"
      "move_self --format '%w%f' '" +
      root_ + "' >'" + trace + "' 2>'" + errs + "' & echo $!";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  int pid = 0;
  ASSERT_EQ(std::fscanf(p, "%d", &pid), 1);
  ::pclose(p);
  auto fileHas = [](const std::string& path, const std::string& text) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str().find(text) != std::string::npos;
  };
  // inotifywait prints this once its watches are in place; changes made earlier would be missing
  // from its trace.
  ASSERT_TRUE(log_.PollFor([&] { return fileHas(errs, "Watches established"); }));
  StartWatcher();
  Sh("cd '" + root_ +
     "' && mv keep.txt kept.txt && mkdir newdir && echo a > newdir/a.txt && "
     "echo more >> kept.txt && mv old renamed && rm -r renamed && touch sentinel");
  ASSERT_TRUE(log_.WaitFor([&](auto& ev) { return HasEvent(ev, P("sentinel"), EventAction::Create); }));
  ASSERT_TRUE(log_.PollFor([&] { return fileHas(trace, P("sentinel")); }));
  ::kill(pid, SIGTERM);
  std::set<std::string> theirs, ours;
  std::ifstream in(trace);
  // For an event on a watched folder itself, %w ends in a slash and %f is empty. Cutting the slash
  // makes the path comparable with the watcher's, which has none.
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == '/') line.pop_back();
    theirs.insert(line);
  }
  for (auto& e : log_.Events()) ours.insert(e->Path);
  for (auto& path : theirs) EXPECT_TRUE(ours.contains(path)) << "missing " << path;
  // The comparison is looser this way round: newdir/a.txt may be written before inotifywait has a
  // watch on newdir, while the watcher reports it from the folder's listing.
  for (auto& path : ours) {
    EXPECT_TRUE(theirs.contains(path) || path.starts_with(P("newdir/"))) << "extra " << path;
  }
}

}  // namespace
}  // namespace sylvane::watcher

namespace sylvane::watcher {
namespace {

// The stream's records and flags for one script, in order.
TEST(InotifyStreamTest, FlagsOfEachKindOfChange) {
  char tmpl[] = "/tmp/inotify_stream_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string base = tmpl;
  const std::string root = base + "/root";
  stdfs::create_directories(root + "/dir");
  std::ofstream(root + "/a") << "a";
  std::ofstream(root + "/dir/moved-out") << "m";
  runtime::Channel<FsEventRecord> out(1024);
  InotifyStream::Options opt;
  opt.rootPath = root;
  // The options and the test hold the same channel: the stream sends into it and the loops below
  // receive. Its 1024 places are ample for this script.
  opt.out = out;
  auto stream = InotifyStream::Start(std::move(opt));
  ASSERT_TRUE(stream);
  // One watch each for the root and dir; plain files get none.
  EXPECT_EQ((*stream)->WatchCount(), 2u);
  Sh("cd '" + root + "' && mv a b && mkdir new && mv dir/moved-out '" + base + "/' && mv '" + base +
     "/moved-out' back && echo x >> b && rm b && rmdir new && touch sentinel");
  std::vector<FsEventRecord> recs;
  for (;;) {
    auto r = out.ReceiveUncancellable();
    ASSERT_TRUE(r);
    recs.push_back(*r);
    if (r->Path == root + "/sentinel") break;
  }
  // A rename inside the tree marks both paths Renamed. When only one half lies under the root, it
  // becomes Removed on the way out and Created on the way in. Items made before Start, such as
  // dir, give no record.
  const std::vector<std::pair<std::string, std::uint32_t>> want = {
      {root + "/a", kFsEventItemRenamed},
      {root + "/b", kFsEventItemRenamed},
      {root + "/new", kFsEventItemCreated | kFsEventItemIsDir},
      {root + "/dir/moved-out", kFsEventItemRemoved},
      {root + "/back", kFsEventItemCreated},
      {root + "/b", kFsEventItemModified},
      {root + "/b", kFsEventItemRemoved},
      {root + "/new", kFsEventItemRemoved | kFsEventItemIsDir},
      {root + "/sentinel", kFsEventItemCreated},
  };
  // In this order, with coalesced modifications and nothing else between.
  std::vector<std::pair<std::string, std::uint32_t>> got;
  for (auto& r : recs) {
    // Only neighbours that are equal in path and flags are folded, as when one append to b gives
    // two Modified records. A repeat with something else between would still show up and fail the
    // comparison.
    if (got.empty() || got.back() != std::make_pair(r.Path, r.Flags)) got.emplace_back(r.Path, r.Flags);
  }
  EXPECT_EQ(got, want);
  // Checked on the unfolded list, so repeated modifications need rising IDs too.
  for (std::size_t i = 1; i < recs.size(); ++i) EXPECT_LT(recs[i - 1].EventID, recs[i].EventID);
  EXPECT_EQ(FsEventFlagsText(kFsEventItemCreated | kFsEventItemIsDir), "Created|IsDir");

  Sh("rm -r '" + root + "'");
  for (;;) {
    auto r = out.ReceiveUncancellable();
    ASSERT_TRUE(r);
    if (r->Path == root) {
      EXPECT_EQ(r->Flags, kFsEventItemRemoved | kFsEventRootChanged | kFsEventItemIsDir);
      break;
    }
  }
  (*stream)->Stop();
  EXPECT_FALSE(out.ReceiveUncancellable()) << "Stop closes the channel";
  stdfs::remove_all(base);
}

// The kernel orders no events between processes: another one's change may
// be queued between a rename's halves. The rename is one rename all the
// same, and the change is reported too.
TEST(InotifyStreamTest, AChangeBetweenARenamesHalvesLeavesItOneRename) {
  char tmpl[] = "/tmp/inotify_between_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  stdfs::create_directories(root + "/sub");
  std::ofstream(root + "/a") << "a";
  std::ofstream(root + "/other") << "o";
  // Puts a write of `other` (in the root, as the first half is) between
  // the halves of the first rename read whole.
  auto inserted = std::make_shared<std::atomic<bool>>(false);
  auto ops = InotifyOps::System();
  ops.read = [inserted, real = ops.read](int fd, void* buf, std::size_t len) -> ssize_t {
    alignas(inotify_event) char got[16 * 1024];
    // Reads at most half of what the caller allows, to leave room for the inserted event. That
    // takes 32 bytes: a 16-byte header and a 16-byte name field.
    const ssize_t n = real(fd, got, std::min(len / 2, sizeof got));
    if (n <= 0 || inserted->load()) {
      if (n > 0) std::memcpy(buf, got, static_cast<std::size_t>(n));
      return n;
    }
    char* out = static_cast<char*>(buf);
    ssize_t w = 0;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(got + off);
      // Events vary in length: the header is followed by len bytes of padded name, so the next one
      // is found only by adding both.
      const ssize_t size = static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      std::memcpy(out + w, got + off, static_cast<std::size_t>(size));
      w += size;
      off += size;
      // off already points past the event just copied while ev still points at it, so this looks
      // at a neighbouring pair. The bound is tested before the next header is read, and exchange
      // comes last so that the flag is set only when such a pair is found.
      if ((ev->mask & IN_MOVED_FROM) && off < n &&
          (reinterpret_cast<const inotify_event*>(got + off)->mask & IN_MOVED_TO) && !inserted->exchange(true)) {
        // The rest of the array is zero, which gives the padding the kernel uses, and its 16 bytes
        // keep the following header aligned.
        const char name[16] = "other";
        inotify_event between{};
        // The watch of the rename's first half is the root's, so the name resolves to "other"
        // directly in the root.
        between.wd = ev->wd;
        between.mask = IN_CLOSE_WRITE;
        between.len = sizeof name;
        std::memcpy(out + w, &between, sizeof between);
        std::memcpy(out + w + sizeof between, name, sizeof name);
        w += static_cast<ssize_t>(sizeof between + sizeof name);
      }
    }
    return w;
  };
  runtime::Channel<FsEventRecord> out(1024);
  InotifyStream::Options opt;
  opt.rootPath = root;
  opt.out = out;
  opt.ops = ops;
  auto stream = InotifyStream::Start(std::move(opt));
  ASSERT_TRUE(stream);
  stdfs::rename(root + "/a", root + "/sub/b");
  std::ofstream(root + "/sentinel").close();
  std::vector<std::pair<std::string, std::uint32_t>> got;
  for (;;) {
    auto r = out.ReceiveUncancellable();
    ASSERT_TRUE(r);
    if (r->Path == root + "/sentinel") break;
    got.emplace_back(r->Path, r->Flags);
  }
  ASSERT_TRUE(inserted->load()) << "the rename's halves were never read together";
  // The foreign change comes first: the stream has to hold back the first half until it knows
  // whether a second follows. Reporting it at once would make it look like a move out of the tree.
  const std::vector<std::pair<std::string, std::uint32_t>> want = {
      {root + "/other", kFsEventItemModified},
      {root + "/a", kFsEventItemRenamed},
      {root + "/sub/b", kFsEventItemRenamed},
  };
  EXPECT_EQ(got, want);
  (*stream)->Stop();
  stdfs::remove_all(root);
}

// Records that find the channel full are dropped, and a rescan request
// follows as soon as there is room, even when nothing else happens.
TEST(InotifyStreamTest, FullChannelOwesARescan) {
  char tmpl[] = "/tmp/inotify_full_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  // Six touches give at least six records for two places, so with nobody receiving at least four
  // are dropped.
  runtime::Channel<FsEventRecord> out(2);
  InotifyStream::Options opt;
  opt.rootPath = root;
  opt.out = out;
  auto stream = InotifyStream::Start(std::move(opt));
  ASSERT_TRUE(stream);
  Sh("cd '" + root + "' && touch f1 f2 f3 f4 f5 f6");
  // Nothing is read until the stream has dropped something.
  const auto guard = std::chrono::steady_clock::now() + 10s;
  while ((*stream)->Dropped() == 0 && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
  ASSERT_GT((*stream)->Dropped(), 0u);
  // Bounds the receives below, so a rescan request that never comes fails the test instead of
  // blocking it.
  auto deadline = runtime::WithTimeout(runtime::Context::Background(), 10s);
  bool rescan = false;
  while (!rescan) {
    auto r = out.Receive(deadline.ctx);
    ASSERT_TRUE(r) << "no rescan request";
    // The records that did fit are received first and passed over; the loop ends at the request
    // for the root.
    rescan = r->Flags == kFsEventMustScanSubDirs && r->Path == root;
  }
  deadline.cancel();
  (*stream)->Stop();
  stdfs::remove_all(root);
}

}  // namespace
}  // namespace sylvane::watcher
