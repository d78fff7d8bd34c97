// Latency from a file write to its entry in the pass's local change tree:
// the write, the inotify stream and the local watcher (stat and sequence id),
// the local notify queue (in memory, or stored in SQLite as the engine does),
// the local processor's pass and the local event handler over a snapshot.
// The time is taken when the processor reports the file's event handled,
// right after the handler folded it into the tree. Reports p50 and p99.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "sylvane/common/sqlite/database_file.h"
#include "sylvane/domain/fseventprocessor/event_processor.h"
#include "sylvane/domain/fseventprocessor/eventhandler/local_event_handler.h"
#include "sylvane/domain/fseventqueue/event_queue.h"
#include "sylvane/domain/ignorematcher/filter.h"
#include "sylvane/domain/watcher/local/local_file_watcher.h"
#include "sylvane/common/fs/fs.h"
#include "sylvane/infra/persistence/repoimpl/event_repo.h"
#include "sylvane/domain/treecache/fake_repo_test_util.h"

namespace {

namespace stdfs = std::filesystem;
namespace sv = sylvane;
using Clock = std::chrono::steady_clock;

// Writes one file at a time and waits until its event is handled before writing the next, so each
// sample is the delay of a single write and not of a backlog. An event goes from the watcher's
// callback into notifyQ, is taken up by the processor on the passes thread, and ends in the
// callback that reports to the LatencyBoard. The board is the meeting point of the threads: the
// benchmark thread records start times and waits there, and the processor's callback records the
// ends. The whole set-up is built and torn down for each storage mode.
constexpr int kWrites = 300;

// Write times by path, and the first time each path's event was handled.
class LatencyBoard {
 public:
  // Must run before the file is created. Handled drops a path it doesn't know, so an event that
  // came first would be lost and the wait could time out.
  void Written(const std::string& path, Clock::time_point t) {
    std::lock_guard l(mu_);
    written_[path] = t;
  }
  void Handled(const std::string& path) {
    // The time is read before taking the lock, so waiting for the mutex isn't counted as latency.
    const auto now = Clock::now();
    std::lock_guard l(mu_);
    auto it = written_.find(path);
    // One file can raise several events, such as create and close. Only the first handled one
    // counts, and paths never registered are ignored.
    if (it == written_.end() || handled_.contains(path)) return;
    handled_[path] = now - it->second;
    cv_.notify_all();
  }
  // Returns at once if the path was handled before the call, and false after 20 seconds without
  // it.
  bool WaitHandled(const std::string& path) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(20), [&] { return handled_.contains(path); });
  }
  std::vector<double> MicrosSorted() {
    std::lock_guard l(mu_);
    std::vector<double> out;
    for (const auto& [p, d] : handled_) out.push_back(std::chrono::duration<double, std::micro>(d).count());
    // The map is ordered by path, not by duration, so the percentiles need this sort.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Clock::time_point> written_;
  std::map<std::string, Clock::duration> handled_;
};

void BM_WriteToChangeTree(benchmark::State& state) {
  const bool stored = state.range(0) != 0;
  // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char tmpl[] = "/tmp/evt_latency_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  const std::string base = tmpl;
  const std::string root = base + "/root";
  stdfs::create_directories(root);
  stdfs::create_directories(base + "/db");
  auto ctx = sv::runtime::Context::Background();
  auto logger = sv::log::Logger();

  // Local snapshot in memory, rooted at the folder's inode.
  auto rootEntry = std::make_shared<sv::entity::LocalSnapshotEntry>();
  rootEntry->ID = *sv::fs::GetInodeString(root);
  rootEntry->Name = root;
  rootEntry->Type = sv::entity::EntryType::Dir;
  rootEntry->State = sv::entity::EntryState::Synced;
  auto snap = sv::snapshot::NewSnapshot<sv::entity::LocalSnapshotEntry>(
      rootEntry, std::make_shared<sv::treecache::testutil::FakeRepo<sv::entity::LocalSnapshotEntry>>(), logger,
      [](const auto& e) { return e->Clone(); },
      [](const auto& e) { return e->State == sv::entity::EntryState::Synced; });

  // Stays null in memory mode, just as the other three queues are given no repository in either
  // mode.
  std::shared_ptr<sv::fseventqueue::EventRepo> repo;
  if (stored) {
    auto db = sv::sqlite::OpenDatabaseFile(base + "/db", "evt");
    if (!db) std::abort();
    auto r = sv::repoimpl::NewEventRepo(*db, logger);
    if (!r) std::abort();
    repo = *r;
  }
  auto notifyQ = sv::fseventqueue::NewEventQueue(ctx, 1000, repo, logger);
  auto fullScanQ = sv::fseventqueue::NewEventQueue(ctx, 1000, nullptr, logger);
  auto doneQ = sv::fseventqueue::NewEventQueue(ctx, 1000, nullptr, logger);
  auto retryQ = sv::fseventqueue::NewRetryEventQueue(ctx, 1000, nullptr, logger);

  auto gen = std::make_shared<sv::watcher::StatIDGeneratorImpl>(
      std::make_shared<sv::idgenerator::IDGeneratorImpl>("bench", 1));
  auto handler = sv::eventhandler::NewLocalEventHandler(root, snap, logger, nullptr, gen);
  // Declared before the processor, whose callback keeps a reference to it.
  LatencyBoard board;
  auto processor = sv::fseventprocessor::NewLocalEventProcessor(
      100, root, rootEntry->ID, notifyQ, fullScanQ, doneQ, retryQ, handler, std::chrono::seconds(1), logger,
      [&board](const sv::fsevent::EventPtr& e) { board.Handled(e->Path); });

  auto filter = sv::ignorematcher::NewFilterMatcherImpl(sv::ignorematcher::NewFilterPolicy("d", "u"));
  sv::watcher::LocalFileWatcher watcher(
      ctx, "bench", root, filter,
      [&](const sv::runtime::Context&, const sv::fsevent::EventPtr& e) { (void)notifyQ->Push(e); }, gen, logger);
  // Start runs only if Init reported no error. Both come before the first write, so the new files
  // are created under a running watcher.
  if (watcher.Init() || watcher.Start()) std::abort();

  // The turn loop's passes, as the engine runs them.
  std::atomic<bool> running{true};
  std::thread passes([&] {
    while (running) {
      auto ctrl = sv::fseventprocessor::NewProcessCtrl(ctx, std::chrono::seconds(1), std::chrono::seconds(5), 100);
      processor->Process(ctrl);
      if (!processor->WaitChangeTree()) break;
    }
  });

  // Counts on across iterations so that no path repeats. The board ignores a second event for a
  // known path, so a reused name would give no new sample.
  int n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kWrites; ++i) {
      const std::string path = root + "/f" + std::to_string(n++) + ".dat";
      board.Written(path, Clock::now());
      const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, "payload", 7) != 7) std::abort();
      ::close(fd);
      if (!board.WaitHandled(path)) {
        // The break leaves only the inner loop. The error mark then ends the outer one, and the
        // teardown below still runs.
        state.SkipWithError("a write never reached the change tree");
        break;
      }
    }
  }

  // The flag is cleared and the processor stopped before the join, which waits for the passes loop
  // to end. The queues are closed only after that, when no pass can still be using them.
  running = false;
  (void)watcher.Stop();
  processor->Stop();
  passes.join();
  for (auto& q : {notifyQ, fullScanQ, doneQ, retryQ}) q->Close();
  auto us = board.MicrosSorted();
  if (!us.empty()) {
    // With 300 samples, p50 is the value at index 150 and p99 the one at index 297, while the
    // maximum is at index 299.
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["max_us"] = us.back();
    state.counters["writes"] = static_cast<double>(us.size());
  }
  stdfs::remove_all(base);
}

// A single iteration already holds 300 writes, so the time reported is for all of them together;
// the latency of one write is in the counters.
BENCHMARK(BM_WriteToChangeTree)
    ->ArgName("stored")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
