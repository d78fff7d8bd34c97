/*
 * Runs the repositories against real SQLite files in a temporary directory. Results are checked
 * through the repositories' own calls and, where the stored form matters, through the sqlite3
 * command-line tool, which must be installed and opens the file on its own, so it sees what was
 * committed. The fixture gives each database it opens a clock that reads `now_`; a test moves time
 * by adding to that field. Small builders such as Hist, Evt and Local fill just the fields a test
 * cares about and leave the others at their defaults.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sylvane/common/testing/log_capture.h"
#include "sylvane/domain/repo/errors.h"
#include "sylvane/common/sqlite/records.h"
#include "sylvane/common/testing/temp_dir.h"
#include "sylvane/infra/persistence/dto/models.h"
#include "sylvane/infra/persistence/repoimpl/delta_cursor_repo.h"
#include "sylvane/infra/persistence/repoimpl/errors.h"
#include "sylvane/infra/persistence/repoimpl/event_repo.h"
#include "sylvane/infra/persistence/repoimpl/health_repo.h"
#include "sylvane/infra/persistence/repoimpl/history_repo.h"
#include "sylvane/infra/persistence/repoimpl/snapshot_repo.h"
#include "sylvane/infra/persistence/repoimpl/sync_mapping_repo.h"

namespace sqlite = sylvane::sqlite;
namespace ri = sylvane::repoimpl;
namespace repo = sylvane::repo;
namespace db = sylvane::persistence::db;
namespace entity = sylvane::entity;
namespace fsevent = sylvane::fsevent;
namespace rt = sylvane::runtime;
namespace fs = std::filesystem;
using sylvane::idgenerator::SequenceID;

namespace {

// Returns the tool's standard output, with a newline after each row and "|" between columns. The
// statement stands inside double quotes on a shell command line, so SQL passed here must keep to
// single quotes. Error messages are not captured: a statement that fails shows up as missing
// output.
std::string Sqlite(const std::string& file, const std::string& sql) {
  const std::string cmd = "sqlite3 '" + file + "' \"" + sql + "\"";
  std::string out;
  // If the tool cannot be started the result is empty, so a caller's comparison fails instead of
  // the test crashing.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    // Output longer than the buffer comes in pieces, which the appends join again.
    char buf[1024];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

rt::Time At(std::int64_t unix) { return rt::Time::FromUnix(unix); }

// Each test gets its own directory, context and clock, so file names can repeat between tests.
class RepoTest : public sylvane::testutil::TempDirTest {
 protected:
  RepoTest() : TempDirTest("repo") {}
  sqlite::DatabaseFile Open(const std::string& name) {
    auto d = sqlite::OpenDatabaseFile(dir_.string(), name);
    EXPECT_TRUE(d) << d.error().Verbose();
    // The clock is read through `this` at each use, so a later change of `now_` also reaches
    // repositories that are already open. The fixture must outlive the database for the same
    // reason.
    d->DB->SetNow([this] { return now_; });
    return *d;
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  rt::Context ctx_;
  // Fixed at 2023-11-14 22:13:20 UTC, so stamped times can be compared with exact values.
  sqlite::TimePoint now_ = sqlite::TimePoint(std::chrono::seconds(1700000000));
};

// Columns and indexes that the sqlite3 tool reports for every engine table.
TEST_F(RepoTest, TablesColumnsAndIndexesAsStored) {
  auto sm = Open("sync_mapping");
  // Shared by both health repositories, so the object list of this file holds two tables.
  auto hm = Open("health_monitor");
  auto hst = Open("hst");
  auto cur = Open("cursor");
  auto evt = Open("evt");
  auto lsnp = Open("lsnp");
  auto rsnp = Open("rsnp");
  // The repositories are dropped at once; only the tables they leave in the files are of interest
  // here.
  ASSERT_TRUE(ri::NewSyncMappingRepo(sm, {}));
  ASSERT_TRUE(ri::NewCheckTaskRepo(hm, {}));
  ASSERT_TRUE(ri::NewHealthCheckInfoRepo(hm, {}));
  ASSERT_TRUE(ri::NewHistoryRepo(hst, {}));
  ASSERT_TRUE(ri::NewRemoteDeltaCursorImpl(cur, {}));
  ASSERT_TRUE(ri::NewEventRepo(evt, {}));
  ASSERT_TRUE(ri::NewSnapshotRepo<entity::LocalSnapshotEntry>(lsnp, {}, nullptr));
  ASSERT_TRUE(ri::NewSnapshotRepo<entity::RemoteSnapshotEntry>(rsnp, {}, nullptr));

  // The names come out in the table's own column order, so moving a column fails the comparison as
  // well as adding or removing one.
  auto columns = [&](const std::string& file, const std::string& table) {
    return Sqlite(Path(file), "SELECT group_concat(name, ',') FROM pragma_table_info('" + table + "')");
  };
  // Leaves out names starting with "sqlite_", which SQLite reserves for objects it makes itself,
  // such as the indexes behind primary keys.
  auto objects = [&](const std::string& file) {
    return Sqlite(Path(file),
                  "SELECT group_concat(type || ':' || name, ',') FROM (SELECT type, name FROM sqlite_master "
                  "WHERE name NOT LIKE 'sqlite_%' ORDER BY name)");
  };
  // An empty `objects` skips that check; the second health table uses it because its file was
  // already compared in the row before.
  struct Case {
    std::string file, table, columns, objects;
  } cases[] = {
      {"sync_mapping", "sync_mapping",
       "id,device_name,device_id,user_id,fs_id,fs_id_on_cloud,local_path,local_path_on_cloud,root_inode,domain_id,"
       "drive_id,sync_root_id,sync_mode,epoc,last_remote_cursor,name,created_at,updated_at,upload_speed_limit,"
       "download_speed_limit,upload_routine_count,download_routine_count,include_file_ext_list,"
       "include_file_category_list,exclude_file_ext_list,exclude_file_category_list,sync_file_min_size,"
       "sync_file_max_size,enable_delete,initial_state,stop_reason,last_sync_time",
       "table:sync_mapping"},
      {"health_monitor", "check_tasks",
       "id,sync_mapping_id,type,state,param,progress,result,last_result,created_at,updated_at",
       "table:check_tasks,table:health_check_infos,index:sid_type"},
      {"health_monitor", "health_check_infos",
       "id,sync_mappings_checked,unhealthy_mappings,next_check_time,last_check_time,created_at,updated_at", ""},
      {"hst", "history_entries",
       "id,local_path,file_name,action,direction,file_type,domain_id,drive_id,cloud_parent_file_id,cloud_file_id,"
       "share_id,share_link_id,is_rapid_upload,start_time,end_time,file_size,trans_speed,state,error,custom_info",
       "table:history_entries"},
      {"cursor", "remote_delta_cursors", "id,delta_cursor,modify_time", "table:remote_delta_cursors"},
      {"evt", "events",
       "id,drive_id,file_id,sync_from_file_id,name,parent_file_id,path,revision_id,move_from_path,"
       "move_from_parent_id,type,action,size,hash,crc64,event_source,event_type,local_modify_time,"
       "cloud_modify_time,delta_cursor,total_retry_cnt,base_duration,backoff_factor,retried_cnt,next_retry_time",
       "table:events"},
      {"lsnp", "local_snapshot_entries",
       "id,parent_id,name,size,hash,local_modify,crc64,remote_file_id,remote_revision_id,remote_modify_at,"
       "created_at,updated_at,state,type,task_id,source,seq_id,change_nanos",
       "table:local_snapshot_entries,index:path"},
      {"rsnp", "remote_snapshot_entries",
       "id,parent_id,name,drive_id,display_name,revision_id,size,type,hash,remote_modify,local_modify,created_at,"
       "updated_at,crc64,state,source,task_id,seq_id",
       "table:remote_snapshot_entries,index:path"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(columns(c.file, c.table), c.columns + "\n") << c.table;
    if (!c.objects.empty()) {
      auto got = objects(c.file);
      std::string want = c.objects;
      std::vector<std::string> w, g;
      // Drops the tool's final newline, cuts at the commas and sorts the pieces. Both sides go
      // through it, so the comparison does not depend on the order in which the objects were
      // concatenated.
      auto split = [](std::string s, std::vector<std::string>& out) {
        if (!s.empty() && s.back() == '\n') s.pop_back();
        std::size_t start = 0;
        while (true) {
          // For the last piece `comma` is npos; the count is then huge and substr stops at the end
          // of the text.
          auto comma = s.find(',', start);
          out.push_back(s.substr(start, comma - start));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
        std::sort(out.begin(), out.end());
      };
      split(want, w);
      split(got, g);
      EXPECT_EQ(g, w) << c.file;
    }
  }
  // The column order matters: with parent_id first, the index also serves listings that know just
  // the parent.
  EXPECT_EQ(Sqlite(Path("lsnp"), "SELECT sql FROM sqlite_master WHERE name='path'"),
            "CREATE INDEX `path` ON `local_snapshot_entries`(`parent_id`,`name`)\n");
  // The unique index is what makes a second task of the same type for one mapping fail.
  EXPECT_EQ(Sqlite(Path("health_monitor"), "SELECT sql FROM sqlite_master WHERE name='sid_type'"),
            "CREATE UNIQUE INDEX `sid_type` ON `check_tasks`(`sync_mapping_id`,`type`)\n");
  // Write-ahead logging is recorded in the database file, so a separate connection reports it too.
  EXPECT_EQ(Sqlite(Path("evt"), "PRAGMA journal_mode"), "wal\n");
}

TEST_F(RepoTest, SyncMappingErrorsAndColumnUpdates) {
  auto r = *ri::NewSyncMappingRepo(Open("sync_mapping"), {});
  auto missing = r->GetSyncMapping(ctx_, "se-none");
  ASSERT_FALSE(missing);
  // A lookup that fails carries both the operation's code and the domain reason.
  EXPECT_TRUE(missing.error().Is(ri::ErrGetSyncMappingFailed));
  EXPECT_TRUE(missing.error().Is(repo::ErrSyncMappingNotFound));

  entity::SyncMapping m;
  m.ID = "se-1";
  m.Name = "a";
  // Set by hand: the check after the update below shows that the repository leaves this time to
  // its callers.
  m.UpdatedAt = "2024-01-01T00:00:00.000Z";
  ASSERT_FALSE(r->InsertSyncMapping(ctx_, m));
  // Same id with another name, so the conflict is on the id alone.
  m.Name = "other";
  auto dup = r->InsertSyncMapping(ctx_, m);
  EXPECT_TRUE(dup.Is(ri::ErrInsertSyncMappingFailed));
  EXPECT_TRUE(dup.Is(repo::ErrSyncMappingAlreadyExists));

  ASSERT_FALSE(r->UpdateSyncMapping(ctx_, "se-1", {[](repo::UpdateOpt& o) { o["name"] = std::string("b"); }}));
  auto got = r->GetSyncMapping(ctx_, "se-1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "b");
  EXPECT_EQ(got->UpdatedAt, "2024-01-01T00:00:00.000Z");
  // Updating a mapping that does not exist is not an error, unlike for check tasks. The next call
  // shows that a key which is no column name is refused.
  EXPECT_FALSE(r->UpdateSyncMapping(ctx_, "se-none", {[](repo::UpdateOpt& o) { o["name"] = std::string("x"); }}));
  EXPECT_TRUE(r->UpdateSyncMapping(ctx_, "se-1", {[](repo::UpdateOpt& o) { o["name; drop"] = std::string("x"); }})
                  .Is(ri::ErrUpdateSyncMappingFailed));
  entity::SyncMapping none;
  none.ID = "se-none";
  // Deleting an unknown id succeeds, while an entry without an id is refused.
  EXPECT_FALSE(r->DeleteSyncMapping(ctx_, none));
  EXPECT_TRUE(r->DeleteSyncMapping(ctx_, entity::SyncMapping{}).Is(ri::ErrDeleteSyncMappingFailed));
  // An option that sets nothing lists everything. The single row confirms that neither the
  // duplicate insert nor the update of an unknown id added one.
  auto all = r->ListSyncMapping(ctx_, {[](repo::ListOption&) {}});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

entity::HistoryEntry Hist(std::string action, std::string direction, std::int64_t end) {
  entity::HistoryEntry h;
  h.Action = std::move(action);
  h.Direction = std::move(direction);
  h.EndTime = At(end);
  return h;
}

TEST_F(RepoTest, HistoryFiltersAndCount) {
  auto r = *ri::NewHistoryRepo(Open("hst"), {});
  // The entries get ids 1 to 4 in this order, which the checks below rely on.
  for (auto h : {Hist("Create", "upload", 100), Hist("Delete", "upload", 200), Hist("Create", "download", 300),
                 Hist("Create", "upload", 400)})
    ASSERT_TRUE(r->InsertHistory(ctx_, h));
  EXPECT_EQ(r->GetHistoryCount(ctx_), 4);

  // Ends at 200 and 300 fall in the range; 400 is its excluded end. Ids 3 and 2 are thus expected,
  // in descending order.
  repo::ListHistoryOption range;
  range.FromTime = At(200);
  range.ToTime = At(400);
  range.SetOrderBy("id desc");
  auto rows = r->ListHistory(ctx_, range);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].ID, 3u);
  EXPECT_EQ((*rows)[1].ID, 2u);
  // An order that is not one column and a direction is refused, never run.
  for (const char* bad :
       {"id; DROP TABLE history_entries", "id desc, nosuch", "end_time asc, id desc", "nosuch", "id sideways"}) {
    // The cases cover a second statement, two order terms, an unknown column and an unknown
    // direction.
    range.SetOrderBy(bad);
    auto refused = r->ListHistory(ctx_, range);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().Is(ri::ErrInvalidOrderBy)) << bad;
  }
  // The direction is accepted in capitals too.
  range.SetOrderBy("id ASC");
  auto ascending = r->ListHistory(ctx_, range);
  ASSERT_TRUE(ascending);
  ASSERT_EQ(ascending->size(), 2u);
  EXPECT_EQ((*ascending)[0].ID, 2u);

  // Takes rows 1 and 3. Row 2 has another action and row 4 ends exactly at the excluded limit, so
  // two remain.
  repo::ClearOption clear;
  clear.SetAction("Create");
  clear.SetFromTime(At(100));
  clear.SetToTime(At(400));
  ASSERT_FALSE(r->ClearHistory(ctx_, clear));
  EXPECT_EQ(r->GetHistoryCount(ctx_), 2);
  // Deleting an id that is not there succeeds and must not lower the count.
  EXPECT_FALSE(r->DeleteHistory(ctx_, 999));
  EXPECT_EQ(r->GetHistoryCount(ctx_), 2);
  // Without filters the rest goes as well.
  ASSERT_FALSE(r->ClearHistory(ctx_, repo::ClearOption{}));
  EXPECT_EQ(r->GetHistoryCount(ctx_), 0);
}

TEST_F(RepoTest, HistoryTimesAreStoredInUtc) {
  auto r = *ri::NewHistoryRepo(Open("hst"), {});
  auto h = Hist("Create", "upload", 0);
  h.EndTime = At(1700000000).In(9 * 3600);  // written with a +09:00 offset
  ASSERT_TRUE(r->InsertHistory(ctx_, h));
  // 1700000000 is 22:13:20 UTC; the +09:00 offset must be gone from the text. Stored times are
  // text, so they compare correctly in a range filter when they share one offset.
  EXPECT_EQ(Sqlite(Path("hst"), "SELECT end_time FROM history_entries"), "2023-11-14 22:13:20+00:00\n");
  repo::ListHistoryOption opt;
  // One second before the stored time, given in a third offset: the row must still be found.
  opt.FromTime = At(1700000000 - 1).In(-5 * 3600);
  auto rows = r->ListHistory(ctx_, opt);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 1u);
}

// Seeds `rows` history rows with ids first..first+rows-1 in one transaction.
void SeedHistory(sqlite::Database& d, std::int64_t first, std::int64_t rows) {
  // One transaction for the lot avoids a commit per row, which matters at 100000 rows.
  auto tx = d.Begin();
  ASSERT_TRUE(tx);
  const std::string sql = "INSERT INTO history_entries (id, action) VALUES (?, 'Create')";
  for (std::int64_t i = 0; i < rows; ++i) {
    const sqlite::Value v = first + i;
    // A failed assertion leaves this helper alone; the calling test goes on and fails at its own
    // checks.
    ASSERT_TRUE(d.Exec(sql, {&v, 1}));
  }
  // Without the commit the rows would not be there when the file is opened again.
  ASSERT_TRUE((*tx)->Commit());
}

TEST_F(RepoTest, HistoryTrimAtOpen) {
  {
    auto d = Open("hst");
    // Opened once on the empty file just to create the table. The seeding then bypasses this
    // repository, and the count is taken afresh at the next opening.
    ASSERT_TRUE(ri::NewHistoryRepo(d, {}));
    // Exactly kTrimThreshold rows, the smallest number that triggers the trim. The ids start at
    // 50001 so that the cut must follow the highest id and not the row count.
    SeedHistory(*d.DB, 50001, 100000);  // highest id 150000
  }
  auto r = ri::NewHistoryRepo(Open("hst"), {});
  ASSERT_TRUE(r);
  // 150000 - 10000 = 140000 is the last id deleted, which leaves 140001 to 150000.
  EXPECT_EQ((*r)->GetHistoryCount(ctx_), 10000);
  EXPECT_EQ(Sqlite(Path("hst"), "SELECT min(id), max(id), count(*) FROM history_entries"), "140001|150000|10000\n");
}

TEST_F(RepoTest, HistoryBelowThresholdIsKept) {
  {
    auto d = Open("hst");
    ASSERT_TRUE(ri::NewHistoryRepo(d, {}));
    // One row short of the threshold, so the opening must leave the table alone.
    SeedHistory(*d.DB, 1, 99999);
  }
  auto r = ri::NewHistoryRepo(Open("hst"), {});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->GetHistoryCount(ctx_), 99999);
}

TEST_F(RepoTest, DeltaCursorUpsertAndNotFound) {
  auto r = *ri::NewRemoteDeltaCursorImpl(Open("cursor"), {});
  auto missing = r->GetDeltaCursor(ctx_, "root");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ri::ErrGetDeltaCursorFailed));
  EXPECT_TRUE(missing.error().Is(repo::ErrDeltaCursorNotFound));
  ASSERT_FALSE(r->SaveDeltaCursor(ctx_, {"root", "c1", At(10)}));
  // Saving under an id that exists replaces its row instead of failing; the row count of 1 below
  // confirms it.
  ASSERT_FALSE(r->SaveDeltaCursor(ctx_, {"root", "c2", At(20)}));
  auto got = r->GetDeltaCursor(ctx_, "root");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->DeltaCursor, "c2");
  EXPECT_TRUE(got->ModifyTime.Equal(At(20)));
  EXPECT_EQ(Sqlite(Path("cursor"), "SELECT count(*) FROM remote_delta_cursors"), "1\n");
  ASSERT_FALSE(r->Clear(ctx_));
  // After a clear, a lookup fails just as it does before the first save.
  EXPECT_TRUE(r->GetDeltaCursor(ctx_, "root").error().Is(repo::ErrDeltaCursorNotFound));
}

// The default `next` is the zero time, which lies in the past, so such an event is due at once in
// a retry store.
fsevent::EventPtr Evt(std::uint64_t epoch, std::uint64_t num, rt::Time next = {}) {
  auto e = std::make_shared<fsevent::Event>();
  e->ID = SequenceID{epoch, num};
  e->Name = "n" + std::to_string(num);
  e->NextRetryTime = next;
  return e;
}

TEST_F(RepoTest, EventPopOldestFirstAndDuplicates) {
  auto r = *ri::NewEventRepo(Open("evt"), {});
  auto empty = r->PopEvent(ctx_, 100);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ri::EventList list;
  // Saved in descending order, with epoch 0 for numbers 1 to 125 and epoch 1 from 126 on. Getting
  // 0/1 to 0/100 back shows that the id decides the order, not the time of saving.
  for (std::uint64_t i = 250; i >= 1; --i) list.push_back(Evt(i > 125 ? 1 : 0, i));
  ASSERT_FALSE(r->SaveEventList(ctx_, list));
  EXPECT_EQ(r->GetEvtCount(ctx_), 250);
  auto popped = r->PopEvent(ctx_, 100);
  ASSERT_TRUE(popped);
  ASSERT_EQ(popped->size(), 100u);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ((*popped)[i]->ID, (SequenceID{0, i + 1}));
  EXPECT_EQ(r->GetEvtCount(ctx_), 150);
  // Popped rows are gone from the file too, not just from the count in memory.
  EXPECT_EQ(Sqlite(Path("evt"), "SELECT count(*) FROM events"), "150\n");

  // Event 1/200 is still stored. The list is saved one by one up to it, so 9/1 is added, giving
  // 150 + 1, and 9/2 is not reached.
  auto err = r->SaveEventList(ctx_, {Evt(9, 1), Evt(1, 200), Evt(9, 2)});
  EXPECT_TRUE(err.Is(ri::ErrSaveEventFailed));
  EXPECT_TRUE(err.Is(repo::ErrEventAlreadyExists));
  EXPECT_EQ(r->GetEvtCount(ctx_), 151);  // the one before the duplicate stays
  ASSERT_FALSE(r->Clear(ctx_));
  EXPECT_EQ(r->GetEvtCount(ctx_), 0);
}

TEST_F(RepoTest, RetryPopsOnlyDueRows) {
  auto d = Open("rretry");
  auto r = *ri::NewRetryEventRepo(d, {});
  // The same instant that the store's clock reports, so the limits below are exact to the
  // nanosecond.
  const auto now = rt::Time::FromSys(std::chrono::time_point_cast<std::chrono::nanoseconds>(now_));
  // One event just past, one due exactly now and one 30 seconds ahead.
  ASSERT_FALSE(r->SaveEventList(ctx_, {Evt(0, 1, now.Add(std::chrono::nanoseconds(-1))), Evt(0, 2, now),
                                       Evt(0, 3, now.Add(std::chrono::seconds(30)))}));
  EXPECT_EQ(r->GetEvtCount(ctx_), 3);
  auto due = r->PopEvent(ctx_, 10);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);  // equal to now is not due yet
  EXPECT_EQ((*due)[0]->ID, (SequenceID{0, 1}));
  EXPECT_EQ(r->GetEvtCount(ctx_), 2);
  auto none = r->PopEvent(ctx_, 10);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Past both remaining times: the event that was equal to now and the one at 30 seconds.
  now_ += std::chrono::seconds(31);
  auto later = r->PopEvent(ctx_, 10);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->size(), 2u);
  EXPECT_EQ(r->GetEvtCount(ctx_), 0);

  EXPECT_TRUE(r->SaveEventList(ctx_, {}));  // the layer refuses an empty list
  // A duplicate within the list undoes the whole save here, whereas the event store keeps the
  // events before the duplicate.
  auto dup = r->SaveEventList(ctx_, {Evt(5, 1), Evt(5, 1)});
  EXPECT_TRUE(dup);
  EXPECT_EQ(Sqlite(Path("rretry"), "SELECT count(*) FROM events"), "0\n");
}

TEST_F(RepoTest, RetryTableIsOnlyCreatedWhenMissing) {
  auto d = Open("lretry");
  // A table with two of the columns stands for one that exists already. The retry store must leave
  // it at 2 columns; the event store below must bring the same table to 25.
  ASSERT_TRUE(d.DB->ExecScript("CREATE TABLE events (id blob, name text, PRIMARY KEY(id))"));
  ASSERT_TRUE(ri::NewRetryEventRepo(d, {}));
  EXPECT_EQ(Sqlite(Path("lretry"), "SELECT count(*) FROM pragma_table_info('events')"), "2\n");
  auto e = Open("evt");
  ASSERT_TRUE(e.DB->ExecScript("CREATE TABLE events (id blob, name text, PRIMARY KEY(id))"));
  ASSERT_TRUE(ri::NewEventRepo(e, {}));
  EXPECT_EQ(Sqlite(Path("evt"), "SELECT count(*) FROM pragma_table_info('events')"), "25\n");
}

TEST_F(RepoTest, CheckTasksAndHealthInfo) {
  auto hm = Open("health_monitor");
  auto tasks = *ri::NewCheckTaskRepo(hm, {});
  auto infos = *ri::NewHealthCheckInfoRepo(hm, {});
  entity::CheckTask t;
  t.SyncMappingID = "se-1";
  t.Type = entity::TaskType("file");
  ASSERT_FALSE(tasks->InsertCheckTask(ctx_, t));
  // The insert writes the new row's id back into the caller's object.
  EXPECT_EQ(t.ID, 1u);
  entity::CheckTask again = t;
  // With the id reset, the primary key cannot be the cause: the conflict must come from the unique
  // index on mapping and type.
  again.ID = 0;
  auto dup = tasks->InsertCheckTask(ctx_, again);
  EXPECT_TRUE(dup.Is(ri::ErrInsertCheckTaskFailed));
  EXPECT_TRUE(dup.Is(repo::ErrCheckTaskAlreadyExist));
  // Equality, not Is, because a missing task is reported by the bare domain error.
  EXPECT_EQ(tasks->UpdateCheckTask(ctx_, 42, {}), repo::ErrCheckTaskNotFound);
  // The update that follows names no field, yet must still renew updated_at, to 1700000005.
  now_ += std::chrono::seconds(5);
  ASSERT_FALSE(tasks->UpdateCheckTask(ctx_, t.ID, {}));
  repo::ListTaskOpt opt;
  opt.SetSyncMappingID("se-1");
  opt.SetTaskType(entity::TaskType("file"));
  opt.SetLimit(1);
  opt.SetOrderBy("updated_at desc");
  auto listed = tasks->ListCheckTask(ctx_, opt);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().UpdatedAt.Unix(), 1700000005);
  // The empty text counts as an order that was given and is refused like the others.
  for (const char* bad : {"updated_at desc, id", "updated_at desc; DROP TABLE check_tasks", "nosuch desc", ""}) {
    opt.SetOrderBy(bad);
    auto refused = tasks->ListCheckTask(ctx_, opt);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().Is(ri::ErrListCheckTaskFailed)) << bad;
    EXPECT_TRUE(refused.error().Is(ri::ErrInvalidOrderBy)) << bad;
  }

  auto latest = infos->GetLatestHealthCheckInfo(ctx_);
  ASSERT_FALSE(latest);
  // An empty table gives the bare domain error, with no operation code around it.
  EXPECT_EQ(latest.error(), repo::ErrHealthCheckInfoNotFound);
  // `a` is inserted first, `b` a second later, and then `a` is updated. By insertion `b` would be
  // the latest; by update time it is `a`.
  entity::HealthCheckInfo a, b;
  ASSERT_FALSE(infos->InsertHealthCheckInfo(ctx_, a));
  now_ += std::chrono::seconds(1);
  ASSERT_FALSE(infos->InsertHealthCheckInfo(ctx_, b));
  now_ += std::chrono::seconds(1);
  repo::UpdateHealthCheckInfoOpt up;
  up.NextCheckTime = At(99);
  // The map sorts its keys, so the stored JSON has "se-a" first although "se-b" is given first
  // here.
  up.SetUnhealthyMappings(std::map<std::string, std::uint8_t>{{"se-b", 2}, {"se-a", 1}});
  ASSERT_FALSE(infos->UpdateHealthCheckInfo(ctx_, a.ID, up));
  latest = infos->GetLatestHealthCheckInfo(ctx_);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->ID, a.ID);
  EXPECT_EQ(latest->UnhealthyMappings, R"({"se-a":1,"se-b":2})");
  auto missing = infos->UpdateHealthCheckInfo(ctx_, 77, up);
  // Here the missing row is wrapped, so both codes must match.
  EXPECT_TRUE(missing.Is(ri::ErrHealthCheckInfoNotFound));
  EXPECT_TRUE(missing.Is(repo::ErrHealthCheckInfoNotFound));
}

entity::LocalSnapshotEntry Local(std::string id, std::string parent, std::string name) {
  entity::LocalSnapshotEntry e;
  e.ID = std::move(id);
  e.ParentID = std::move(parent);
  e.Name = std::move(name);
  e.State = entity::EntryState::Synced;
  return e;
}

TEST_F(RepoTest, SnapshotTransactionsAndLookups) {
  // The last argument makes the records that rows are read into; other tests pass nullptr instead.
  auto r = *ri::NewSnapshotRepo<entity::LocalSnapshotEntry>(
      Open("lsnp"), {}, [] { return std::make_shared<entity::LocalSnapshotEntry>(); });
  auto missing = r->GetEntryByID(ctx_, "1");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ri::ErrEntryNotFound));
  EXPECT_TRUE(missing.error().Is(repo::ErrEntryNotFound));

  // The first step writes a row, the second fails: the row must be undone and the third step not
  // called.
  bool thirdCalled = false;
  auto failed = sylvane::clienterror::Plain("step failed");
  auto err = r->Transaction(ctx_, {[&](const rt::Context& c, const std::string& tx) {
                                     auto e = Local("1", "0", "a");
                                     return r->SaveWithTransaction(c, tx, e);
                                   },
                                   [&](const rt::Context&, const std::string&) { return failed; },
                                   [&](const rt::Context&, const std::string&) {
                                     thirdCalled = true;
                                     return sylvane::clienterror::Error();
                                   }});
  // The step's own error comes back as it is, without a transaction code around it.
  EXPECT_EQ(err, failed);
  EXPECT_FALSE(thirdCalled);
  EXPECT_EQ(Sqlite(Path("lsnp"), "SELECT count(*) FROM local_snapshot_entries"), "0\n");
  // No steps at all is a success.
  EXPECT_FALSE(r->Transaction(ctx_, {}));

  ASSERT_FALSE(r->Transaction(ctx_, {[&](const rt::Context& c, const std::string& tx) {
                                // An entry without an id is passed over without an error, so the
                                // steps after it still run.
                                auto skipped = Local("", "0", "skip");
                                if (auto e = r->SaveWithTransaction(c, tx, skipped)) return e;
                                // Two entries may share parent and name. "b2" is saved first, but
                                // the lookup below must return "a1", the lower id.
                                auto b = Local("b2", "p", "same");
                                if (auto e = r->SaveWithTransaction(c, tx, b)) return e;
                                auto a = Local("a1", "p", "same");
                                return r->SaveWithTransaction(c, tx, a);
                              }}));
  auto found = r->GetEntryByPatentIDAndName(ctx_, "p", "same");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->ID, "a1");
  EXPECT_EQ((*found)->UpdatedAt, 1700000000);
  auto kids = r->ListEntryByParentID(ctx_, "p");
  ASSERT_TRUE(kids);
  EXPECT_EQ(kids->size(), 2u);
  // A parent without children gives an empty list, not an error.
  auto none = r->ListEntryByParentID(ctx_, "nobody");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto badOrder = r->ListEntryByParentID(ctx_, "p", {[](repo::BaseListOption& o) { o.SetOrderBy("name; DROP"); }});
  ASSERT_FALSE(badOrder);
  EXPECT_TRUE(badOrder.error().Is(ri::ErrListEntryFailed));
  // Options are applied in the order given, so the later limit of 1 replaces 5. With descending
  // ids the one row left is "b2".
  auto ordered = r->ListEntryByParentID(
      ctx_, "p",
      {[](repo::BaseListOption& o) { o.SetOrderBy("id desc"); }, [](repo::BaseListOption& o) { o.SetLimit(5); },
       [](repo::BaseListOption& o) { o.SetLimit(1); }});
  ASSERT_TRUE(ordered);
  ASSERT_EQ(ordered->size(), 1u);
  EXPECT_EQ(ordered->front()->ID, "b2");

  // Parent and name differ from the stored entry, so the conflict is on the id.
  auto dupEntry = Local("a1", "x", "y");
  auto dup = r->InsertEntry(ctx_, dupEntry);
  EXPECT_TRUE(dup.Is(ri::ErrInsertEntryFailed));
  EXPECT_TRUE(dup.Is(repo::ErrEntryAlreadyExists));

  now_ += std::chrono::seconds(7);
  auto overwrite = Local("a1", "p", "same");
  overwrite.Size = 0;
  ASSERT_FALSE(r->UpdateEntry(ctx_, overwrite));
  // An update renews UpdatedAt from the clock: 1700000000 + 7.
  EXPECT_EQ((*r->GetEntryByID(ctx_, "a1"))->UpdatedAt, 1700000007);
  // Deleting an unknown id succeeds, and so does clearing a table that is already empty.
  ASSERT_FALSE(r->DeleteEntryByID(ctx_, "12345"));
  ASSERT_FALSE(r->DeleteEntryByID(ctx_, "a1"));
  EXPECT_EQ(Sqlite(Path("lsnp"), "SELECT id FROM local_snapshot_entries"), "b2\n");
  ASSERT_FALSE(r->Clear(ctx_));
  ASSERT_FALSE(r->Clear(ctx_));
}

// A step that throws must not leave its transaction open: its writes are
// undone and the connection is free for the next store.
// A local snapshot written before records kept a file's inode change time:
// opened now, the table gains the column, its rows read 0 (never recorded)
// and keep everything else, and a time written since reads back.
TEST_F(RepoTest, LocalSnapshotOfAnOlderDatabaseGainsTheChangeTimeColumn) {
  {
    auto old = Open("lsnp");
    // Creates the table without change_nanos and puts one row in it, before any repository has
    // seen the file.
    ASSERT_TRUE(old.DB->ExecScript(
        "CREATE TABLE local_snapshot_entries (id text, parent_id text, name text, size integer, hash text, "
        "local_modify integer, crc64 text, remote_file_id text, remote_revision_id text, remote_modify_at integer, "
        "created_at integer, updated_at integer, state integer, type integer, task_id text, source integer, "
        "seq_id blob, PRIMARY KEY(id));"
        "INSERT INTO local_snapshot_entries (id, parent_id, name, size, hash, local_modify, state, type, seq_id) "
        "VALUES ('7', '1', 'kept', 3, 'ABC', 42, 4, 0, X'00000000000000010000000000000002');"));
  }
  auto r = *ri::NewSnapshotRepo<entity::LocalSnapshotEntry>(
      Open("lsnp"), {}, [] { return std::make_shared<entity::LocalSnapshotEntry>(); });
  auto kept = r->GetEntryByID(ctx_, "7");
  ASSERT_TRUE(kept) << kept.error().Verbose();
  EXPECT_EQ((*kept)->Name, "kept");
  EXPECT_EQ((*kept)->Hash, "ABC");
  EXPECT_EQ((*kept)->LocalModify, 42);
  EXPECT_EQ((*kept)->ChangeNanos, 0);
  ASSERT_FALSE(r->Transaction(ctx_, {[&](const rt::Context& c, const std::string& tx) {
                                auto e = Local("8", "1", "new");
                                // Needs the full 64-bit integer: a double is exact only up to
                                // 2^53, about 9.0e15, and would lose the last digits.
                                e.ChangeNanos = 1'700'000'000'123'456'789;
                                return r->SaveWithTransaction(c, tx, e);
                              }}));
  auto fresh = r->GetEntryByID(ctx_, "8");
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->ChangeNanos, 1'700'000'000'123'456'789);
}

TEST_F(RepoTest, SnapshotTransactionStepThatThrowsRollsBack) {
  auto r = *ri::NewSnapshotRepo<entity::LocalSnapshotEntry>(Open("lsnp"), {}, nullptr);
  // Transaction lets the exception through to its caller after undoing the step's write, instead
  // of turning it into an error value.
  EXPECT_THROW((void)r->Transaction(ctx_, {[&](const rt::Context& c, const std::string& tx) {
                                      auto e = Local("1", "0", "a");
                                      if (auto err = r->SaveWithTransaction(c, tx, e)) return err;
                                      throw std::runtime_error("node");
                                    }}),
               std::runtime_error);
  EXPECT_FALSE(r->GetEntryByID(ctx_, "1"));
  // Works only if the earlier transaction has ended; the final check then finds entry "2" without
  // "1".
  EXPECT_FALSE(r->Transaction(ctx_, {[&](const rt::Context& c, const std::string& tx) {
                                auto e = Local("2", "0", "b");
                                return r->SaveWithTransaction(c, tx, e);
                              }}));
  EXPECT_EQ(Sqlite(Path("lsnp"), "SELECT group_concat(id) FROM local_snapshot_entries"), "2\n");
}

// Listings read into records an earlier listing handed out once nobody
// holds them any more; a record still held keeps its row, and what a
// reused record held before never shows through.
TEST_F(RepoTest, SnapshotListingsReuseOnlyRecordsNobodyHolds) {
  auto r = *ri::NewSnapshotRepo<entity::LocalSnapshotEntry>(Open("lsnp"), {}, nullptr);
  for (const char* id : {"a1", "a2", "a3"}) {
    // Strings too long for the small-string buffer have storage of their own, so leftovers or
    // shared storage in a reused record would show.
    auto e = Local(id, "A", std::string("name of ") + id + " long enough to live on the heap");
    e.Hash = std::string("hash of ") + id + " long enough to live on the heap";
    e.Size = 10;
    e.TaskID = "task";
    e.SeqID = SequenceID{1, 2};
    ASSERT_FALSE(r->InsertEntry(ctx_, e));
  }
  for (const char* id : {"b1", "b2", "b3"}) {
    // Leaves hash, size, task and sequence id at their defaults; a value left over from an "A"
    // record would appear in exactly these fields.
    auto e = Local(id, "B", id);
    ASSERT_FALSE(r->InsertEntry(ctx_, e));
  }
  const entity::LocalSnapshotEntry fresh;
  auto expectB = [&](const entity::LocalSnapshotEntry& e) {
    EXPECT_EQ(e.ParentID, "B");
    EXPECT_EQ(e.Name, e.ID);
    EXPECT_EQ(e.Hash, "");
    EXPECT_EQ(e.Size, 0);
    EXPECT_EQ(e.TaskID, "");
    EXPECT_EQ(e.SeqID, fresh.SeqID);
  };

  // Kept as plain addresses, to be compared and not dereferenced, because holding the shared
  // pointers would prevent the reuse.
  std::vector<const entity::LocalSnapshotEntry*> handedOut;
  {
    auto a = r->ListEntryByParentID(ctx_, "A");
    ASSERT_TRUE(a);
    ASSERT_EQ(a->size(), 3u);
    for (const auto& e : *a) handedOut.push_back(e.get());
  }
  // An empty folder in between leaves them on offer.
  auto none = r->ListEntryByParentID(ctx_, "E");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto b = r->ListEntryByParentID(ctx_, "B");
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), 3u);
  for (const auto& e : *b) {
    expectB(*e);
    // The three "B" rows must have been read into the records that held the "A" rows, which nobody
    // has held since the block above ended.
    EXPECT_NE(std::find(handedOut.begin(), handedOut.end(), e.get()), handedOut.end()) << e->ID;
  }

  // Held records are never read into, whoever else lists.
  auto again = r->ListEntryByParentID(ctx_, "A");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->size(), 3u);
  // One record stays held while clear() lets go of the other two, so a later listing has free and
  // held records side by side.
  std::shared_ptr<entity::LocalSnapshotEntry> held = again->front();
  again->clear();
  // Lists B, A and B again. Neither `held` nor the three records in `b` may be handed out or
  // overwritten, although the same rows are being read.
  for (int i = 0; i < 3; ++i) {
    auto other = r->ListEntryByParentID(ctx_, i % 2 ? "A" : "B");
    ASSERT_TRUE(other);
    for (const auto& e : *other) {
      EXPECT_NE(e.get(), held.get());
      for (const auto& kept : *b) EXPECT_NE(e.get(), kept.get());
    }
  }
  EXPECT_EQ(held->ParentID, "A");
  EXPECT_EQ(held->Hash, "hash of " + held->ID + " long enough to live on the heap");
  EXPECT_EQ(held->Size, 10);
  for (const auto& e : *b) expectB(*e);
}

// A listing that names the rows it wants reads those whole and leaves the
// rest out; asked of a folder whose rows it wants none of, it gives none,
// having offered it every row's id and name.
TEST_F(RepoTest, SnapshotListingReadsOnlyWantedRowsWhole) {
  auto r = *ri::NewSnapshotRepo<entity::LocalSnapshotEntry>(Open("lsnp"), {}, nullptr);
  for (const char* id : {"a1", "a2", "a3"}) {
    auto e = Local(id, "A", std::string("n") + id);
    e.Hash = std::string("h") + id;
    e.Size = 7;
    ASSERT_FALSE(r->InsertEntry(ctx_, e));
  }
  auto other = Local("b1", "B", "nb1");
  ASSERT_FALSE(r->InsertEntry(ctx_, other));

  // Collects each "id:name" pair offered, to tell a row that was offered and declined from one
  // that was passed over.
  std::vector<std::string> asked;
  auto some = r->ListWantedEntryByParentID(ctx_, "A", [&](std::string_view id, std::string_view name) {
    asked.push_back(std::string(id) + ":" + std::string(name));
    return id != "a2";
  });
  ASSERT_TRUE(some) << some.error().Verbose();
  std::vector<std::string> got;
  for (const auto& e : *some) {
    got.push_back(e->ID);
    EXPECT_EQ(e->Hash, "h" + e->ID);
    EXPECT_EQ(e->Size, 7);
    EXPECT_EQ(e->ParentID, "A");
  }
  // The order of the rows is not part of what is checked, so they are sorted first.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"a1", "a3"}));
  // "a2" was offered although it is missing from the result.
  EXPECT_NE(std::find(asked.begin(), asked.end(), "a2:na2"), asked.end());

  asked.clear();
  auto none = r->ListWantedEntryByParentID(ctx_, "A", [&](std::string_view id, std::string_view name) {
    asked.push_back(std::string(id) + ":" + std::string(name));
    return false;
  });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"a1:na1", "a2:na2", "a3:na3"}));

  // A row written past the repository, and one it cannot read: the wanted
  // one comes, the unreadable one is left out either way.
  Sqlite(Path("lsnp"),
         "INSERT INTO local_snapshot_entries (id, parent_id, name, size, hash, local_modify, state, type, seq_id) "
         "VALUES ('a4', 'A', 'na4', 3, 'h', 0, 4, 0, X'00000000000000010000000000000002'), "
         "('a5', 'A', 'na5', 'not a size', 'h', 0, 4, 0, X'00000000000000010000000000000002')");
  // Row "a5" has text in its size column. Declined or wanted, it must be absent, without turning
  // the listing into an error.
  for (const bool wantBad : {false, true}) {
    SCOPED_TRACE(wantBad);
    auto fresh = r->ListWantedEntryByParentID(
        ctx_, "A", [&](std::string_view id, std::string_view) { return id == "a4" || (wantBad && id == "a5"); });
    ASSERT_TRUE(fresh) << fresh.error().Verbose();
    ASSERT_EQ(fresh->size(), 1u);
    EXPECT_EQ(fresh->front()->ID, "a4");
    EXPECT_EQ(fresh->front()->Size, 3);
  }
  // An order that is refused fails the call even though the filter would accept every row.
  auto badOrder = r->ListWantedEntryByParentID(ctx_, "A", [](std::string_view, std::string_view) { return true; },
                                               {[](repo::BaseListOption& o) { o.SetOrderBy("name; DROP"); }});
  ASSERT_FALSE(badOrder);
  EXPECT_TRUE(badOrder.error().Is(ri::ErrListEntryFailed));
}

TEST_F(RepoTest, ClosedDatabaseIsReportedAsClosed) {
  auto d = Open("rsnp");
  auto r = *ri::NewSnapshotRepo<entity::RemoteSnapshotEntry>(d, {}, nullptr);
  // `d` and the repository's copy share one database, so closing it here closes it for the
  // repository as well.
  ASSERT_FALSE(d.Close());
  auto got = r->GetEntryByID(ctx_, "x");
  ASSERT_FALSE(got);
  // This code marks any failed lookup by id. The domain's ErrEntryNotFound is kept for a row that
  // is really absent, so a closed database must not match it.
  EXPECT_TRUE(got.error().Is(ri::ErrEntryNotFound));
  EXPECT_TRUE(got.error().Is(sqlite::ErrDbClosed));
  EXPECT_FALSE(got.error().Is(repo::ErrEntryNotFound));
}

// A transaction that cannot begin writes nothing: the first write of a step
// fails with the database's error, and a transaction without writes fails
// with the transaction code.
TEST_F(RepoTest, SnapshotTransactionThatCannotBegin) {
  auto d = Open("lsnp");
  auto r = *ri::NewSnapshotRepo<entity::LocalSnapshotEntry>(d, {}, nullptr);
  ASSERT_FALSE(d.Close());
  bool secondCalled = false;
  auto err = r->Transaction(ctx_, {[&](const rt::Context& c, const std::string& tx) {
                                     // Has no id and is passed over before any write, so it
                                     // succeeds even on the closed database; the failure must come
                                     // from the entry after it.
                                     auto skipped = Local("", "0", "skip");
                                     if (auto e = r->SaveWithTransaction(c, tx, skipped)) return e;
                                     auto e = Local("1", "0", "a");
                                     return r->SaveWithTransaction(c, tx, e);
                                   },
                                   [&](const rt::Context&, const std::string&) {
                                     secondCalled = true;
                                     return sylvane::clienterror::Error();
                                   }});
  ASSERT_TRUE(err);
  // The step reports the failed write itself, so its error comes back without the transaction
  // code.
  EXPECT_FALSE(err.Is(ri::ErrTransactionFailed));
  EXPECT_NE(err.Text().find("database is closed"), std::string::npos) << err.Text();
  EXPECT_FALSE(secondCalled);
  // No write runs into the closed database here, so the transaction reports the failure under its
  // own code.
  auto noWrites =
      r->Transaction(ctx_, {[](const rt::Context&, const std::string&) { return sylvane::clienterror::Error(); }});
  EXPECT_TRUE(noWrites.Is(ri::ErrTransactionFailed));
}

// Mapping ids come from the cloud too; a stray byte must not break the
// JSON texts of the schedule.
TEST(HealthOptionsTest, InvalidUtf8IdsStillEncode) {
  repo::UpdateHealthCheckInfoOpt up;
  // The byte 0xFF cannot occur in valid UTF-8, so a strict JSON encoder would throw on it.
  const std::string bad = "se-\xff";
  EXPECT_NO_THROW(up.SetSyncMappingsChecked(std::vector<std::string>{bad}));
  EXPECT_NO_THROW(up.SetUnhealthyMappings(std::map<std::string, std::uint8_t>{{bad, 1}}));
  ASSERT_TRUE(up.SyncMappingsChecked);
  entity::HealthCheckInfo info;
  info.SyncMappingsChecked = *up.SyncMappingsChecked;
  // The encoded text must also read back as a list of one id.
  EXPECT_EQ(info.GetSyncMappingsChecked().size(), 1u);
  // An absent list still sets the field, to the JSON text "null", so an update writes the column
  // instead of leaving the old value.
  up.SetSyncMappingsChecked(std::nullopt);
  EXPECT_EQ(*up.SyncMappingsChecked, "null");
}

// A damaged row (it does not decode, has no id, or its local path cannot be
// handed out) is dropped with one log record and a rescan request; the
// store goes on with the rows around it, also when reopened after the
// damage was written.
TEST_F(RepoTest, DamagedEventRowsAreDroppedAndTheRestDelivered) {
  // `value` is SQL source pasted into the UPDATE below, which is why texts carry their own single
  // quotes.
  struct Case {
    const char* name;
    const char* column;
    const char* value;
  };
  const Case cases[] = {
      {"text in a number", "size", "'abc'"},
      {"blob in a number", "size", "x'0102'"},
      {"number out of range", "size", "1e300"},
      {"no id", "id", "NULL"},
      {"bad time text", "local_modify_time", "'yesterday'"},
      {"no path", "path", "NULL"},
      {"empty path", "path", "''"},
      {"relative path", "path", "'r/f'"},
      {"NUL in path", "path", "CAST(x'2f722f610062' AS TEXT)"},
      {"climbing path", "path", "'/r/../../etc/x'"},
      {"climbing move source", "move_from_path", "'/r/..'"},
  };
  const auto now = rt::Time::FromSys(std::chrono::time_point_cast<std::chrono::nanoseconds>(now_));
  for (const bool retry : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(retry ? "lretry: " : "evt: ") + c.name);
      // The distance from the start of the array is the case's index, which gives each case a file
      // of its own.
      const std::string file = std::string(retry ? "lretry_" : "evt_") + std::to_string(&c - cases);
      auto make = [&](sqlite::DatabaseFile d, std::function<void()> onDamaged, const sylvane::log::Logger& logger) {
        // `true` turns on the path checks for local stores, which the path cases depend on.
        ri::EventRepoOptions o{true, std::move(onDamaged)};
        std::shared_ptr<repo::EventRepo<fsevent::Event>> r;
        if (retry)
          r = *ri::NewRetryEventRepo(d, logger, o);
        else
          r = *ri::NewEventRepo(d, logger, o);
        return r;
      };
      {
        auto r = make(Open(file), {}, {});
        ri::EventList list;
        // Number 3 is left free for the damaged row, so it sits between sound rows on both sides.
        for (std::uint64_t i : {1, 2, 4, 5}) {
          // Due one second ago, so the retry store hands the events out as the plain store does.
          auto e = Evt(1, i, now.Add(std::chrono::seconds(-1)));
          e->Path = "/r/f" + std::to_string(i);
          // Event 2 is the one that gets copied, so the damaged row starts out with a valid move
          // source as well as a valid path.
          e->MoveFromPath = i == 2 ? "/r/old" : "";
          list.push_back(e);
        }
        ASSERT_FALSE(r->SaveEventList(ctx_, list));
      }
      // The damaged row is a copy of event 2 (id 3) with one column spoiled.
      const std::string cols =
          Sqlite(Path(file), "SELECT group_concat(name, ',') FROM pragma_table_info('events') WHERE name <> 'id'");
      const std::string colList = cols.substr(0, cols.find('\n'));
      // A blob id is 16 bytes, epoch first and then number, each as 8 bytes with the highest byte
      // first: this one is epoch 1, number 3.
      Sqlite(Path(file), "INSERT INTO events (id," + colList + ") SELECT x'00000000000000010000000000000003'," +
                             colList + " FROM events WHERE id = x'00000000000000010000000000000002'");
      // The "no id" case works because SQLite allows NULL in a primary key that is not an integer
      // row id.
      Sqlite(Path(file), std::string("UPDATE events SET ") + c.column + "=" + c.value +
                             " WHERE id = x'00000000000000010000000000000003' OR id IS NULL");
      ASSERT_EQ(Sqlite(Path(file), "SELECT count(*) FROM events"), "5\n");

      auto logs = std::make_shared<sylvane::testutil::CaptureSink>();
      sylvane::log::CoreOptions lo;
      lo.sink = logs;
      int damaged = 0;
      auto r = make(
          Open(file), [&] { ++damaged; }, sylvane::log::Logger(lo));
      // The damaged row still counts here; it is found and removed when it is read.
      EXPECT_EQ(r->GetEvtCount(ctx_), 5);
      auto got = r->PopEvent(ctx_, 100);
      ASSERT_TRUE(got) << got.error().Text();
      std::vector<std::uint64_t> ids;
      for (const auto& e : *got) ids.push_back(e->ID.Num);
      EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 4, 5}));
      EXPECT_EQ(damaged, 1);
      int dropped = 0;
      // Adds 1 for each message that matches, as the comparison yields a bool.
      for (const auto& m : logs->Messages()) dropped += m == "DamagedEventDropped";
      EXPECT_EQ(dropped, 1);
      EXPECT_EQ(r->GetEvtCount(ctx_), 0);
      EXPECT_EQ(Sqlite(Path(file), "SELECT count(*) FROM events"), "0\n");
      // The damaged row was removed by the first read, so a second one finds nothing and does not
      // report it again.
      auto again = r->PopEvent(ctx_, 100);
      ASSERT_TRUE(again);
      EXPECT_TRUE(again->empty());
      EXPECT_EQ(damaged, 1);
    }
  }
}

// A page's worth of damaged rows does not end the read: the sound rows
// behind them still come out in the same call.
TEST_F(RepoTest, DamagedRowsFillingAPageDoNotHideTheRest) {
  auto d = Open("evt");
  // Path checks are on but there is no callback, so the drops must also work without anyone to
  // tell.
  auto r = *ri::NewEventRepo(d, {}, {true, {}});
  ri::EventList list;
  for (std::uint64_t i = 1; i <= 30; ++i) {
    auto e = Evt(1, i);
    // Saving does not check the path: 25 rows with an empty one are stored, more than two batches
    // of 10, ahead of 5 sound rows.
    e->Path = i <= 25 ? "" : "/r/f" + std::to_string(i);
    list.push_back(e);
  }
  ASSERT_FALSE(r->SaveEventList(ctx_, list));
  auto got = r->PopEvent(ctx_, 10);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 5u);
  EXPECT_EQ((*got)[0]->ID.Num, 26u);
  // The dropped rows leave the count too: 30 saved, 25 dropped, 5 handed out.
  EXPECT_EQ(r->GetEvtCount(ctx_), 0);
}

}  // namespace
