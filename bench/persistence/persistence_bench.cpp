// Snapshot store throughput against the sqlite3 tool inserting the same rows,
// and single event inserts per second in WAL mode.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sylvane/infra/persistence/db/sync_engine_db.h"
#include "sylvane/infra/persistence/repoimpl/event_repo.h"
#include "sylvane/infra/persistence/repoimpl/snapshot_repo.h"

namespace sqlite = sylvane::sqlite;
namespace ri = sylvane::repoimpl;
namespace db = sylvane::persistence::db;
namespace entity = sylvane::entity;
namespace fs = std::filesystem;

namespace {

// Sets the stores against the sqlite3 tool twice: bulk snapshot rows in one transaction, and event
// rows inserted one by one. Each tool benchmark first opens the project's own store so that the
// table exists, writes a SQL script once, and then times the tool reading that script. Entry feeds
// both snapshot benchmarks, which keeps their generated values alike. Each benchmark works in its
// own folder from BenchDir and removes it at the end.
constexpr int kRows = 100000;

// The tag and process id keep benchmarks and parallel runs apart. Removing the path first clears
// what an earlier process with the same id may have left, so the database starts empty.
fs::path BenchDir(const char* tag) {
  auto p = fs::temp_directory_path() / (std::string("persist_bench_") + tag + "_" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

// The row depends on i alone, so repeated calls give the same data. For i = 250 the parent is
// dir-2, the size 250000 and the second part of SeqID 251; a hundred neighbouring rows share a
// parent.
entity::RemoteSnapshotEntry Entry(int i) {
  entity::RemoteSnapshotEntry e;
  e.ID = "file-" + std::to_string(i);
  e.ParentID = "dir-" + std::to_string(i / 100);
  e.Name = "name-" + std::to_string(i) + ".dat";
  e.DriveID = "drive";
  e.DisplayName = e.Name;
  e.RevisionID = "rev-" + std::to_string(i);
  e.Size = i * 1000;
  e.Hash = "0123456789abcdef0123456789abcdef01234567";
  e.RemoteModify = 1700000000000000000 + i;
  e.State = entity::EntryState::Synced;
  e.SeqID = {1, static_cast<std::uint64_t>(i + 1)};
  return e;
}

void BM_SnapshotStore(benchmark::State& state) {
  for (auto _ : state) {
    // Opening the database and building the rows stay outside the clock, which leaves the
    // transaction as the timed part.
    state.PauseTiming();
    const auto dir = BenchDir("snap");
    auto d = sqlite::OpenDatabaseFile(dir.string(), "rsnp");
    auto repo = *ri::NewSnapshotRepo<entity::RemoteSnapshotEntry>(*d, {}, nullptr);
    std::vector<entity::RemoteSnapshotEntry> entries;
    entries.reserve(kRows);
    for (int i = 0; i < kRows; ++i) entries.push_back(Entry(i));
    sylvane::runtime::Context ctx;
    state.ResumeTiming();
    // Each save is given the same transaction id. The first error ends the loop and is returned
    // from the callback; a default Error tests false and means success.
    auto err = repo->Transaction(ctx, {[&](const sylvane::runtime::Context& c, const std::string& tx) {
                                   for (auto& e : entries)
                                     if (auto err = repo->SaveWithTransaction(c, tx, e)) return err;
                                   return sylvane::clienterror::Error();
                                 }});
    state.PauseTiming();
    if (err) state.SkipWithError(err.Text().c_str());
    // The repository was built on the database, so it is released before Close, and the folder is
    // deleted after that.
    repo.reset();
    if (auto err = d->Close()) state.SkipWithError(err.Text().c_str());
    fs::remove_all(dir);
    // The timer has to be running again when the iteration ends, because the next one begins by
    // pausing it.
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_SnapshotStore)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same rows through the sqlite3 tool: one transaction of INSERTs.
void BM_SqliteCliInsert(benchmark::State& state) {
  const auto dir = BenchDir("cli");
  {
    // The script has no CREATE TABLE and relies on the store to set up the schema. The inner block
    // ends the life of both objects before the tool opens the file.
    auto d = sqlite::OpenDatabaseFile(dir.string(), "rsnp");
    auto repo = *ri::NewSnapshotRepo<entity::RemoteSnapshotEntry>(*d, {}, nullptr);
  }
  const auto sqlFile = dir / "rows.sql";
  {
    std::ofstream out(sqlFile);
    out << "BEGIN;\n";
    for (int i = 0; i < kRows; ++i) {
      const auto e = Entry(i);
      const auto blob = e.SeqID.Value();
      std::string hex;
      // Writes two hex digits per byte, high half first, for SQLite's X'..' blob literal: byte 47
      // becomes 2F. Reading the bytes as unsigned keeps the index within 0 to 15 for values above
      // 127.
      for (unsigned char c : blob) {
        static const char* k = "0123456789ABCDEF";
        hex += k[c >> 4];
        hex += k[c & 15];
      }
      // Values are pasted in without escaping, which works because Entry produces no quote
      // characters. A change to Entry that adds one would break the script.
      out << "INSERT INTO remote_snapshot_entries (id,parent_id,name,drive_id,display_name,revision_id,size,type,hash,"
             "remote_modify,local_modify,created_at,updated_at,crc64,state,source,task_id,seq_id) VALUES ('"
          << e.ID << "','" << e.ParentID << "','" << e.Name << "','" << e.DriveID << "','" << e.DisplayName << "','"
          << e.RevisionID << "'," << e.Size << ",0,'" << e.Hash << "'," << e.RemoteModify
          << ",0,1700000000,1700000000,'',4,0,'',X'" << hex << "');\n";
    }
    out << "COMMIT;\n";
  }
  for (auto _ : state) {
    state.PauseTiming();
    const auto file = dir / "rsnp";
    // The script inserts the same ids each time, so the table is emptied first, outside the clock.
    std::system(("sqlite3 '" + file.string() + "' 'DELETE FROM remote_snapshot_entries'").c_str());
    state.ResumeTiming();
    // The timed part includes starting a shell and the tool and parsing the SQL text, costs the
    // repository benchmark does not have.
    const int rc = std::system(("sqlite3 '" + file.string() + "' < '" + sqlFile.string() + "'").c_str());
    if (rc != 0) state.SkipWithError("sqlite3 failed");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
  fs::remove_all(dir);
}
// The work happens in a child process, so wall time is used; this process's CPU time would miss
// it.
BENCHMARK(BM_SqliteCliInsert)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// One event per SaveEventList, each its own statement, as the notify buffer does.
void BM_EventInsert(benchmark::State& state) {
  const auto dir = BenchDir("evt");
  auto d = sqlite::OpenDatabaseFile(dir.string(), "evt");
  auto repo = *ri::NewEventRepo(*d, {});
  sylvane::runtime::Context ctx;
  std::uint64_t n = 0;
  for (auto _ : state) {
    auto e = std::make_shared<sylvane::fsevent::Event>();
    // n rises before it is used, so the id and the path carry the same number, from 1 on. It is
    // not reset between iterations: the ids stay distinct and the table grows during the run.
    e->ID = {0, ++n};
    e->Path = "/root/some/path/file-" + std::to_string(n);
    e->Name = "file";
    if (auto err = repo->SaveEventList(ctx, {e})) state.SkipWithError(err.Text().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  repo.reset();
  if (auto err = d->Close()) state.SkipWithError(err.Text().c_str());
  fs::remove_all(dir);
}
BENCHMARK(BM_EventInsert)->MinTime(2.0)->UseRealTime();

// The reference for the above: the sqlite3 tool inserting event rows one
// autocommit statement each into a WAL-mode events table.
void BM_SqliteCliEventInsert(benchmark::State& state) {
  constexpr int kEvents = 2000;
  const auto dir = BenchDir("evtcli");
  {
    // WAL mode is stored in a database file, so the tool's later connection keeps the mode the
    // file already has.
    auto d = sqlite::OpenDatabaseFile(dir.string(), "evt");
    auto repo = *ri::NewEventRepo(*d, {});
  }
  const auto sqlFile = dir / "events.sql";
  {
    std::ofstream out(sqlFile);
    for (int i = 1; i <= kEvents; ++i) {
      // Two halves of 16 hex digits and the closing zero: i = 10 gives 31 zeros and an A, a
      // 16-byte blob once SQLite reads it.
      char id[33];
      std::snprintf(id, sizeof id, "%016X%016X", 0u, static_cast<unsigned>(i));
      out << "INSERT INTO events (id,drive_id,file_id,sync_from_file_id,name,parent_file_id,path,revision_id,"
             "move_from_path,move_from_parent_id,type,action,size,hash,crc64,event_source,event_type,"
             "local_modify_time,cloud_modify_time,delta_cursor,total_retry_cnt,base_duration,backoff_factor,"
             "retried_cnt,next_retry_time) VALUES (X'"
          << id << "','','','','file','','/root/some/path/file-" << i
          << "','','','',0,0,0,'','',0,0,'0001-01-01 00:00:00+00:00','0001-01-01 00:00:00+00:00','',0,0,0,0,"
             "'0001-01-01 00:00:00+00:00');\n";
    }
  }
  const auto file = dir / "evt";
  for (auto _ : state) {
    state.PauseTiming();
    // Ids 1 to 2000 come back in each iteration, so the earlier rows have to go first.
    std::system(("sqlite3 '" + file.string() + "' 'DELETE FROM events'").c_str());
    state.ResumeTiming();
    const int rc = std::system(("sqlite3 '" + file.string() + "' < '" + sqlFile.string() + "'").c_str());
    if (rc != 0) state.SkipWithError("sqlite3 failed");
  }
  // One iteration here is 2000 events, against one in BM_EventInsert, so compare items per second
  // and not time per iteration. The tool's start is spread over those 2000.
  state.SetItemsProcessed(state.iterations() * kEvents);
  fs::remove_all(dir);
}
BENCHMARK(BM_SqliteCliEventInsert)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
