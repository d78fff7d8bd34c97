// The task store's hot paths on a table of 100,000 tasks: claims per second
// (one conditional update each) and the latency of one 50-row page of the
// schedulers' listing (index "spn", order by create_id), each beside the
// sqlite3 tool running the same statements on the same file. The tool's
// figures include starting one process per batch of statements.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sylvane/common/datatransfer/dao/codecs.h"
#include "sylvane/common/datatransfer/dao/task_dao.h"

namespace dao = sylvane::datatransfer::dao;
namespace model = sylvane::datatransfer::model;
namespace fs = std::filesystem;
using model::TaskState;

namespace {

// Builds a temporary SQLite task table once and times two operations on it, a conditional claim
// and a sorted page, through the DAO and through the command-line tool. The four benchmarks share
// that database, so they set the rows back to waiting before their timed loops. The tool runs take
// their time from RunCli, which leaves out composing the SQL text; the DAO runs are timed around
// the whole loop body. main deletes the directory at the end.
constexpr int kRows = 100000;
constexpr int kCliBatch = 1000;

struct Store {
  fs::path dir;
  std::unique_ptr<dao::FileTransferTaskDao> dao;
  // Parallel to created: position i in both belongs to the same row.
  std::vector<std::string> ids;
  std::vector<std::string> created;  // stored create_time texts
  sylvane::runtime::SysTime createdAt;
};

Store& TheStore() {
  // Built on first use and never destroyed, so the reference handed out stays valid until the
  // process ends.
  static Store* s = [] {
    auto* st = new Store;
    st->dir = fs::temp_directory_path() / ("transfer_store_bench_" + std::to_string(::getpid()));
    fs::remove_all(st->dir);
    auto opened = dao::FileTransferTaskDao::New(st->dir.string(), sylvane::log::Logger(), false);
    if (!opened) std::abort();
    st->dao = std::move(*opened);
    const auto ctx = sylvane::runtime::Context::Background();
    // One transaction around all the inserts spares a commit per row.
    auto tx = st->dao->Db().DB->Begin();
    for (int i = 0; i < kRows; ++i) {
      model::TransferTask t;
      t.Action = model::TransferAction::kDownload;
      t.LocalPath = "/bench/dir" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".dat";
      t.CloudDriveID = "drive";
      t.CloudFileID = "file-" + std::to_string(i);
      t.CloudRevisionID = "rev";
      t.Size = 1 << 20;
      t.DomainID = "dom";
      t.UserID = "user";
      if (st->dao->InsertTransferTask(ctx, t)) std::abort();
      st->ids.push_back(t.TaskID);
      st->created.push_back(dao::TimeText(t.CreateTime));
    }
    if (!(*tx)->Commit()) std::abort();
    return st;
  }();
  return *s;
}

void ResetAllWaiting(Store& s) {
  // Claims leave rows in processing, where the claim's state condition no longer matches, so a
  // benchmark that follows another needs this first.
  if (!s.dao->Db().DB->Exec("UPDATE task SET state=0")) std::abort();
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

double RunCli(const Store& s, const std::string& script) {
  const auto file = s.dir / "script.sql";
  // The temporary stream closes at the end of this statement, so the script is written out before
  // the tool reads it and before the clock starts.
  std::ofstream(file) << script;
  const std::string cmd = "sqlite3 '" + (s.dir / "task").string() + "' < '" + file.string() + "' > /dev/null";
  const auto start = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ClaimStore(benchmark::State& state) {
  Store& s = TheStore();
  ResetAllWaiting(s);
  const auto ctx = sylvane::runtime::Context::Background();
  std::size_t next = 0;
  for (auto _ : state) {
    // 20,000 iterations over 100,000 rows claim each row at most once. Past 100,000 the index
    // wraps to rows already in processing, and their claims would be refused.
    const std::size_t i = next++ % s.ids.size();
    sylvane::runtime::SysTime created;
    dao::ParseTimeText(s.created[i], created);
    auto claim = dao::UpdateTaskOption{}
                     .SetState(TaskState::kProcessing)
                     .AddCondition("create_time", created)
                     .AddCondition("paused", std::int64_t{0})
                     .AddCondition("state", std::vector<TaskState>{TaskState::kWaiting, TaskState::kRetry});
    if (s.dao->UpdateTask(ctx, s.ids[i], claim)) state.SkipWithError("claim refused");
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall time, as the tool is timed: a claim waits on its commit, not the CPU.
BENCHMARK(BM_ClaimStore)->UseRealTime()->Iterations(20000);

void BM_ClaimCli(benchmark::State& state) {
  Store& s = TheStore();
  ResetAllWaiting(s);
  std::size_t next = 0;
  for (auto _ : state) {
    // The script has no BEGIN, so SQLite commits each UPDATE by itself. The state numbers below
    // repeat the conditions of the DAO claim and have to change together with them.
    std::string script = "PRAGMA journal_mode=WAL;\n";
    for (int k = 0; k < kCliBatch; ++k, ++next) {
      const std::size_t i = next % s.ids.size();
      script += "UPDATE `task` SET `state`=2 WHERE `create_time`=" + Quote(s.created[i]) +
                " AND `paused`=0 AND `state` IN (0,5) AND `task_id`=" + Quote(s.ids[i]) + ";\n";
    }
    state.SetIterationTime(RunCli(s, script));
  }
  // 20 batches of 1000 make 20,000 claims, as many as the DAO run.
  state.SetItemsProcessed(state.iterations() * kCliBatch);
}
BENCHMARK(BM_ClaimCli)->UseManualTime()->Iterations(20);

// Pages at offsets spread over the table.
std::int64_t PageOffset(std::size_t n) { return static_cast<std::int64_t>((n * 7919) % (kRows / 50)) * 50; }

void BM_Page50Store(benchmark::State& state) {
  Store& s = TheStore();
  ResetAllWaiting(s);
  const auto ctx = sylvane::runtime::Context::Background();
  const auto now = std::chrono::system_clock::now();
  std::size_t n = 0;
  for (auto _ : state) {
    dao::ListTaskOption opt;
    opt.SetState({TaskState::kWaiting})
        .SetPaused(false)
        .SetNextRetryTime(now)
        .SetAction(model::TransferAction::kDownload);
    opt.Base.Limit = 50;
    // The offsets jump about: call 0 gives 0, call 1 gives 7919 % 2000 = 1919, times 50 = 95950.
    // The largest possible is 1999 * 50 = 99950, which still leaves 50 rows, so a page is full as
    // long as all rows match.
    opt.Base.Offset = PageOffset(n++);
    opt.Base.OrderBy = {{"create_id", dao::SortDirection::kAsc}};
    auto page = s.dao->ListTransferTask(ctx, opt);
    if (!page || page->size() != 50) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_Page50Store)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_Page50Cli(benchmark::State& state) {
  Store& s = TheStore();
  ResetAllWaiting(s);
  const std::string now = dao::TimeText(std::chrono::system_clock::now());
  constexpr int kPages = 40;
  std::size_t n = 0;
  for (auto _ : state) {
    std::string script;
    for (int k = 0; k < kPages; ++k)
      script += "SELECT * FROM `task` WHERE `state`=0 AND `action`=2 AND `paused`=0 AND `next_retry_time`<" +
                Quote(now) + " ORDER BY `create_id` LIMIT 50 OFFSET " + std::to_string(PageOffset(n++)) + ";\n";
    // One process serves 40 pages, so the division gives the time per page, with a fortieth of the
    // start-up cost in it.
    state.SetIterationTime(RunCli(s, script) / kPages);
  }
}
BENCHMARK(BM_Page50Cli)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Leaves before a benchmark has called TheStore, so there is no directory to remove yet.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // Rebuilds the path TheStore made from the process id. With ec given, a file system error is not
  // thrown, and a directory that was never made is no error.
  fs::remove_all(fs::temp_directory_path() / ("transfer_store_bench_" + std::to_string(::getpid())), ec);
  return 0;
}
