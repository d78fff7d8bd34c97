/*
 * Keeps transfer tasks and their parts as rows of two SQLite tables, and holds in memory what goes
 * with them: cached counters, run-time handles, the ids of finished tasks. Opening reads the
 * highest create id and then retires the rows noted in a journal file, before the store is handed
 * out. Public task calls take lock_ themselves, while the private helpers that load, count and
 * bulk-update take none and rely on the caller's lock. Writes adjust the cached task count and
 * total size along with the rows; the failed count is marked stale through an atomic flag and
 * recounted by a later statistics call.
 */
#include "sylvane/common/datatransfer/dao/task_dao.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <optional>
#include <utility>
#include <variant>

#include "sylvane/common/datatransfer/dao/codecs.h"
#include "sylvane/common/datatransfer/dao/models.h"
#include "sylvane/common/sqlite/records.h"
#include "sylvane/common/utils/utils.h"

namespace sylvane::datatransfer::dao {

namespace {

using model::TaskState;
using model::TransferPart;
using model::TransferPartPtr;
using model::TransferTask;
using model::TransferTaskPtr;

constexpr const char* kCountFailedSql = "select count(*) as task_count from task where task.state=?";
constexpr const char* kCountTasksSql = "select count(*) as task_count, sum(task.size) as total_size from task";
// Adds up the parts of tasks in the two states bound to it. With a processing task holding parts
// of 5 and 5, a retrying one holding 5 and a waiting one holding 5, those two states give 15. With
// no matching part, SQLite's sum is NULL, not 0.
constexpr const char* kSumTransferredSql =
    "select sum(part.size) as transferred_size from (select * from task where task.state in (?,?)) as sub "
    "inner join part on sub.action_id=part.action_id";

// Ends the operation's span on every way out.
struct TaskSpan {
  // Methods create this before they take lock_, so the span includes the wait for the lock and,
  // since locals are destroyed in reverse order, ends after the lock is released.
  TaskSpan(const runtime::Context& ctx, const char* name) : span(utils::Start(ctx, name).second) {}
  ~TaskSpan() { span.End(); }
  trace::Span span;
};

// The enum's number is the stored form of a state, so renumbering TaskState would change the
// meaning of rows already on disk.
sqlite::Value StateArg(TaskState s) { return static_cast<std::int64_t>(s); }

// Reads a number whatever type SQLite chose for it. A double loses its fraction (2.9 gives 2), and
// NULL or text gives 0, which is what max() and sum() over an empty table rely on.
std::int64_t IntOf(const sqlite::Value& v) {
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  return 0;
}

// "col in (?,?,..)" for a list of states.
std::string StateListSql(const std::string& column, const std::vector<TaskState>& states,
                         std::vector<sqlite::Value>& args) {
  // Three states give `state` IN (?,?,?) and append three values to args in the same order. An
  // empty list gives IN (), which SQLite accepts and which matches no row, unlike
  // AddStateCondition, where an empty list means no filter.
  std::string sql = sqlite::QuoteIdent(column) + " IN (";
  for (std::size_t i = 0; i < states.size(); ++i) {
    sql += i ? ",?" : "?";
    args.push_back(StateArg(states[i]));
  }
  return sql + ")";
}

void AddStateCondition(sqlite::Where& where, const std::vector<TaskState>& states) {
  // No states asked for means tasks in every state, so nothing is added.
  if (states.empty()) return;
  if (states.size() == 1) {
    where.And("`state`=?", {StateArg(states.front())});
    return;
  }
  std::vector<sqlite::Value> args;
  const std::string sql = StateListSql("state", states, args);
  where.And(sql, std::move(args));
}

std::vector<sqlite::OrderTerm> ToOrder(const std::vector<OrderTerm>& order) {
  std::vector<sqlite::OrderTerm> out;
  for (const auto& t : order) out.push_back(sqlite::OrderTerm{t.Column, t.Direction == SortDirection::kDesc});
  return out;
}

// The assignments an update option makes, in column order of the table.
sqlite::Assignments TaskAssignments(const UpdateTaskOption& o) {
  sqlite::Assignments set;
  // Only options that hold a value reach this, so a column that was not set keeps what the row
  // has. Flags, counts and enums are widened to 64-bit integers and times become text, the forms
  // the conditions in this file compare with.
  auto put = [&](const char* column, sqlite::Value v) { set.emplace_back(column, std::move(v)); };
  if (o.State) put("state", StateArg(*o.State));
  if (o.IsPaused) put("paused", std::int64_t{*o.IsPaused});
  if (o.FileID) put("cloud_file_id", *o.FileID);
  if (o.ActionID) put("action_id", *o.ActionID);
  if (o.NextRetryTime) put("next_retry_time", TimeText(*o.NextRetryTime));
  if (o.RetriedCount) put("retried_count", std::int64_t{*o.RetriedCount});
  if (o.RetryReason) put("retry_reason", *o.RetryReason);
  if (o.TaskType) put("task_type", static_cast<std::int64_t>(*o.TaskType));
  if (o.FailReason) put("fail_reason", *o.FailReason);
  if (o.LocalSha1) put("local_sha1", *o.LocalSha1);
  if (o.Priority) put("priority", std::int64_t{*o.Priority});
  if (o.LocalModifyAt) put("local_modify_at", TimeText(*o.LocalModifyAt));
  if (o.Size) put("size", *o.Size);
  if (o.CloudCrc64) put("cloud_crc64", *o.CloudCrc64);
  if (o.CloudSha1) put("cloud_sha1", *o.CloudSha1);
  return set;
}

// Lists the column names alone for the log, without their values: resolving a failed task shows as
// {state,retried_count}.
std::string UpdateMapText(const sqlite::Assignments& set) {
  std::string out = "{";
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (i) out += ",";
    out += set[i].first;
  }
  return out + "}";
}

// The part rows of one action id, in no fixed order.
clienterror::Error ReadPartRows(sqlite::Database& db, const std::string& actionId, std::vector<TransferPartPtr>& out) {
  const auto& m = PartModel();
  // Rows are appended to out, so what it held stays, and after an error it may hold the parts read
  // before the bad one.
  sqlite::QueryOptions q;
  q.where.And("`action_id`=?", {actionId});
  std::vector<sqlite::Value> args;
  const std::string sql = sqlite::detail::SelectSql(m.Info(), q, args);
  // Stopping the row callback ends the query without making it fail, so a value that does not fit
  // its field is carried out here and checked after the query's own error.
  std::optional<sqlite::DbError> scanErr;
  auto r = db.Query(sql, args, [&](const sqlite::Row& row) {
    auto part = std::make_shared<TransferPart>();
    for (std::size_t i = 0; i < m.Size(); ++i)
      if (!m.Set(*part, i, row.Get(static_cast<int>(i)))) {
        scanErr = sqlite::detail::ScanError(m.Info(), i);
        return false;
      }
    out.push_back(std::move(part));
    return true;
  });
  if (!r) return sqlite::ToError(r.error());
  if (scanErr) return sqlite::ToError(*scanErr);
  return {};
}

// Beside the store, so that it can be written while another program holds
// the store itself.
constexpr const char* kFinishedJournal = "task.finished";

// One line per noted row: its task id and create time's text, tab-separated.
// Empty lines carry nothing.
clienterror::Error AppendDurably(const std::string& path, const std::string& line) {
  // O_APPEND puts each write at the end of the file, so earlier notes are kept. The file is
  // readable and writable by its owner only, and O_CLOEXEC keeps the descriptor out of programs
  // started later.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return clienterror::New(ErrFinishedTaskNote, "cannot open", "Path", path, "Errno", errno);
  const char* p = line.data();
  std::size_t left = line.size();
  int fail = 0;
  while (left > 0 && fail == 0) {
    // write may take only part of the line: of 60 bytes it may accept 20, and the loop then goes
    // on from byte 20 with 40 left. A signal before any byte was written is simply tried again.
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes need not set errno, so EIO stands in; otherwise fail would stay 0 and
      // the note would pass as written. The code is kept in fail because close may change errno
      // before the error is built.
      fail = errno != 0 ? errno : EIO;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The note is what keeps the task from running again after a power loss.
  if (fail == 0 && ::fsync(fd) != 0) fail = errno;
  ::close(fd);
  if (fail != 0) return clienterror::New(ErrFinishedTaskNote, "cannot write", "Path", path, "Errno", fail);
  return {};
}

}  // namespace

clienterror::Result<std::unique_ptr<FileTransferTaskDao>> FileTransferTaskDao::New(
    const std::string& folder, log::Logger logger, bool inMemory, std::shared_ptr<runtime::Clock> clock) {
  auto db = NewTransferDB(folder, "task", inMemory, {&PartModel().Info(), &TaskModel().Info()});
  if (!db) return std::unexpected(db.error());
  // Create ids go on from the highest one stored: a maximum of 41 makes the next task 42. An empty
  // table gives NULL, read as 0, so the first task gets 1.
  std::int64_t last = 0;
  auto r = db->DB->Query("select max(create_id) from task", {}, [&](const sqlite::Row& row) {
    last = IntOf(row.Get(0));
    return false;
  });
  if (!r) {
    (void)db->Close();
    return std::unexpected(sqlite::ToError(r.error()));
  }
  // An empty path is how the in-memory store switches the journal off; RecordFinished and
  // ApplyFinishedJournal both return at once on it.
  std::string journal = inMemory ? std::string() : folder + "/" + kFinishedJournal;
  auto dao = std::unique_ptr<FileTransferTaskDao>(
      new FileTransferTaskDao(std::move(*db), std::move(logger), inMemory, std::move(clock), last, std::move(journal)));
  // Runs on the finished object because it goes through the public get and delete calls, and
  // before the object is returned, so no caller can list or claim a noted row first.
  dao->ApplyFinishedJournal();
  return dao;
}

FileTransferTaskDao::FileTransferTaskDao(TransferDB db, log::Logger logger, bool inMemory,
                                         std::shared_ptr<runtime::Clock> clock, std::int64_t lastCreateId,
                                         std::string journal)
    : db_(std::move(db)),
      logger_(std::move(logger)),
      useMemoryDao_(inMemory),
      clock_(std::move(clock)),
      lastCreateId_(lastCreateId),
      journal_(std::move(journal)) {}

clienterror::Error FileTransferTaskDao::RecordFinished(const TransferTask& task) {
  std::unique_lock lock(lock_);
  if (journal_.empty()) return {};
  const std::string created = TimeText(task.CreateTime);
  // The same task noted twice writes one line. A different create time under the same id is
  // another incarnation and gets its own line, which replaces the older entry in the map.
  if (auto it = recorded_.find(task.TaskID); it != recorded_.end() && it->second == created) return {};
  // Led by a line break of its own: a line cut short by a crash before it
  // must not run into this one.
  if (auto err = AppendDurably(journal_, "\n" + task.TaskID + "\t" + created + "\n")) {
    logger_.Errorf("RecordFinishedTaskFailed", log::String("TaskID", task.TaskID), log::Error(err));
    return err;
  }
  // Remembered only once the line is on disk, so a failed write is tried again by the next call
  // instead of being taken for done.
  recorded_[task.TaskID] = created;
  return {};
}

bool FileTransferTaskDao::IsRecordedFinished(const TransferTask& task) {
  std::shared_lock lock(lock_);
  auto it = recorded_.find(task.TaskID);
  // The id alone is not enough: a task replaced under the same id has a new create time and must
  // still be allowed to run.
  return it != recorded_.end() && it->second == TimeText(task.CreateTime);
}

void FileTransferTaskDao::ApplyFinishedJournal() {
  if (journal_.empty()) return;
  std::ifstream in(journal_);
  if (!in) return;
  std::vector<std::pair<std::string, std::string>> noted;
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    // A line cut short by a crash names no row.
    if (tab == std::string::npos || tab == 0 || tab + 1 == line.size()) continue;
    // A line cut inside its time still gets here, as it has an id and some text. The shortened
    // text cannot equal the full create time of the row it was meant for, so the comparison below
    // leaves that row alone.
    noted.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  in.close();
  const auto ctx = runtime::Context::Background(clock_);
  // Set when at least one noted row could not be read or removed. The whole file is then kept for
  // the next open, where the lines already dealt with find no row and are passed over.
  bool left = false;
  for (const auto& [id, created] : noted) {
    // lock_ must not be held here: GetTransferTask and DeleteTransferTask take it themselves, and
    // a shared_mutex cannot be locked twice by one thread.
    auto row = GetTransferTask(ctx, id);
    if (!row) {
      if (row.error().Is(ErrorTaskNotFound)) continue;
      left = true;
    } else if (TimeText((*row)->CreateTime) != created) {
      continue;  // made again since: not the noted row
    } else if (auto err = DeleteTransferTask(ctx, **row)) {
      left = true;
    } else {
      logger_.Infof("FinishedTaskRowRemoved", log::String("TaskID", id));
      continue;
    }
    // Reached only for a row that may still be stored. Putting it in the map lets
    // IsRecordedFinished report it during this run, although the note was written by an earlier
    // one.
    std::unique_lock lock(lock_);
    recorded_[id] = created;
  }
  if (!left && std::remove(journal_.c_str()) != 0 && errno != ENOENT)
    logger_.Warnf("RemoveFinishedNoteFailed", log::String("Path", journal_), log::Int64("Errno", errno));
}

FileTransferTaskDao::~FileTransferTaskDao() = default;

clienterror::Error FileTransferTaskDao::InsertTransferTask(const runtime::Context& ctx, TransferTask& task) {
  TaskSpan span(ctx, "InsertTransferTask");
  std::unique_lock lock(lock_);
  // The id, create time and create id are written into the caller's task before the insert,
  // because the row is built from that object. They stay changed even when the insert fails.
  task.GetTaskID();
  task.CreateTime = clock_->Now();
  task.CreateID = lastCreateId_ + 1;
  if (auto r = sqlite::Insert(*db_.DB, TaskModel(), task); !r) {
    auto err = sqlite::ToError(r.error());
    logger_.Errorf("FailToInsertTransferTask", log::String("TaskID", task.TaskID), log::Error(err));
    return ParseError(err);
  }
  // Moves on only after the row is stored, so a failed insert uses up no number. The exclusive
  // lock keeps two inserts from taking the same one.
  lastCreateId_ = task.CreateID;
  if (useMemoryDao_ && (task.Reader || task.Writer || task.Callback))
    taskMemInfo_[task.TaskID] = TaskMemInfo{task.Reader, task.Writer, task.Callback};
  // Without cached counters there is nothing to adjust: the first GetStatistics counts the rows,
  // this one included.
  if (statics_) {
    statics_->TaskCount += 1;
    statics_->TotalSize += task.Size;
  }
  return {};
}

clienterror::Error FileTransferTaskDao::ReplaceTransferTask(const runtime::Context& ctx, TransferTask& task) {
  TaskSpan span(ctx, "ReplaceTransferTask");
  std::unique_lock lock(lock_);
  auto& db = *db_.DB;
  task.GetTaskID();
  task.CreateTime = clock_->Now();
  task.CreateID = lastCreateId_ + 1;
  std::optional<std::int64_t> oldSize;
  clienterror::Error failure;
  {
    auto tx = db.Begin();
    if (!tx) {
      failure = sqlite::ToError(tx.error());
    } else {
      // The old row is read before it is deleted for two reasons: its action id is the only link
      // to its part rows, and its size is needed to correct the total afterwards.
      const sqlite::Value id{task.TaskID};
      std::string oldAction;
      auto r =
          db.Query("SELECT `action_id`, `size` FROM `task` WHERE `task_id`=?", {&id, 1}, [&](const sqlite::Row& row) {
            const sqlite::Value action = row.Get(0);
            if (const auto* a = std::get_if<std::string>(&action)) oldAction = *a;
            oldSize = IntOf(row.Get(1));
            return false;
          });
      if (!r) failure = sqlite::ToError(r.error());
      // Each step runs only if those before it succeeded, and Commit comes last, so a failure on
      // the way never commits a deleted row without its replacement.
      if (!failure && !oldAction.empty()) {
        sqlite::Where parts;
        parts.And("`action_id`=?", {oldAction});
        if (auto p = sqlite::Delete(db, PartModel().Info(), parts); !p) failure = sqlite::ToError(p.error());
      }
      if (!failure) {
        sqlite::Where row;
        row.And("`task_id`=?", {task.TaskID});
        if (auto n = sqlite::Delete(db, TaskModel().Info(), row); !n) failure = sqlite::ToError(n.error());
      }
      if (!failure) {
        if (auto in = sqlite::Insert(db, TaskModel(), task); !in) failure = sqlite::ToError(in.error());
      }
      if (!failure) {
        if (auto c = (*tx)->Commit(); !c) failure = sqlite::ToError(c.error());
      }
    }
  }
  // The caches below change only after the commit. On failure the old row still stands, and its
  // handles, finished mark and counters must stay with it.
  if (failure) {
    logger_.Errorf("FailToReplaceTransferTask", log::String("TaskID", task.TaskID), log::Error(failure));
    return ParseError(failure);
  }
  lastCreateId_ = task.CreateID;
  // Cleared first because the new task may bring no handles, and those of the task it replaces
  // must not be attached to it. The finished mark goes too, as the new incarnation has yet to run.
  taskMemInfo_.erase(task.TaskID);
  finished_.erase(task.TaskID);
  if (useMemoryDao_ && (task.Reader || task.Writer || task.Callback))
    taskMemInfo_[task.TaskID] = TaskMemInfo{task.Reader, task.Writer, task.Callback};
  if (statics_) {
    // oldSize is empty only when no row had this id. Replacing a task of 100 by one of 250 leaves
    // the count as it is and adds 150 to the total; with no old row, the count rises by 1 and the
    // total by 250.
    if (!oldSize) statics_->TaskCount += 1;
    statics_->TotalSize += task.Size - oldSize.value_or(0);
  }
  return {};
}

clienterror::Error FileTransferTaskDao::DeleteTransferTask(const runtime::Context& ctx, const TransferTask& task) {
  TaskSpan span(ctx, "DeleteTransferTask");
  std::unique_lock lock(lock_);
  auto& db = *db_.DB;
  sqlite::Where where;
  where.And("`task_id`=?", {task.TaskID});
  // A set create time limits the delete to that incarnation, so a late delete of an old task
  // cannot remove a newer row with the same id. A default time leaves the id as the only
  // condition.
  if (task.CreateTime != runtime::SysTime{}) where.And("`create_time`=?", {TimeText(task.CreateTime)});
  std::int64_t deleted = 0;
  clienterror::Error failure;
  {
    auto tx = db.Begin();
    if (!tx) {
      failure = sqlite::ToError(tx.error());
    } else {
      auto n = sqlite::Delete(db, TaskModel().Info(), where);
      if (!n) {
        failure = sqlite::ToError(n.error());
      } else {
        deleted = *n;
        // Parts belong to the row only when it was this task's row.
        if (deleted > 0 && !task.ActionID.empty()) {
          sqlite::Where parts;
          parts.And("`action_id`=?", {task.ActionID});
          if (auto p = sqlite::Delete(db, PartModel().Info(), parts); !p) failure = sqlite::ToError(p.error());
        }
      }
      if (!failure) {
        if (auto c = (*tx)->Commit(); !c) failure = sqlite::ToError(c.error());
      }
    }
  }
  if (failure) {
    auto err = ParseError(failure);
    // A not-found error counts as success, since the row is gone either way. deleted is then set
    // to 0 so that the counters are not lowered for a row this call did not remove.
    if (err != ErrorTaskNotFound) {
      logger_.Errorf("FailToDeleteTransferTask", log::String("TaskID", task.TaskID), log::Error(err));
      return err;
    }
    deleted = 0;
  }
  taskMemInfo_.erase(task.TaskID);
  finished_.erase(task.TaskID);
  if (deleted > 0 && statics_) {
    statics_->TaskCount -= 1;
    statics_->TotalSize -= task.Size;
  }
  if (task.State == TaskState::kFail) refreshFailedCntFlag_.store(true);
  return {};
}

// Relies on the select listing its columns in the model's order, as column i fills field i. The
// first value that does not fit ends the load with an error, so no half-filled task is returned.
clienterror::Result<TransferTaskPtr> FileTransferTaskDao::LoadTask(const sqlite::Row& row) {
  const auto& m = TaskModel();
  auto task = std::make_shared<TransferTask>();
  for (std::size_t i = 0; i < m.Size(); ++i)
    if (!m.Set(*task, i, row.Get(static_cast<int>(i))))
      return std::unexpected(sqlite::ToError(sqlite::detail::ScanError(m.Info(), i)));
  return task;
}

clienterror::Error FileTransferTaskDao::LoadParts(TransferTask& task) {
  // A task with no action id has no parts to look up, and querying for an empty id is skipped.
  if (task.ActionID.empty()) return {};
  return ReadPartRows(*db_.DB, task.ActionID, task.CompletedPartList);
}

// Handles are live objects kept by task id, in the in-memory store only, so a task read back from
// a store on disk gets none here. The caller must hold lock_, shared or exclusive.
void FileTransferTaskDao::AttachMemInfo(TransferTask& task) const {
  if (!useMemoryDao_) return;
  auto it = taskMemInfo_.find(task.TaskID);
  if (it == taskMemInfo_.end()) return;
  task.Reader = it->second.Reader;
  task.Writer = it->second.Writer;
  task.Callback = it->second.Callback;
}

void FileTransferTaskDao::MarkFinished(const TransferTask& task) {
  std::unique_lock lock(lock_);
  // Marking the same id again changes nothing, so a completion reported twice counts once.
  if (finished_.contains(task.TaskID)) return;
  // Only a row that is still this task's: one cancelled meanwhile left the
  // counters already.
  sqlite::Where where;
  where.And("`task_id`=?", {task.TaskID});
  if (task.CreateTime != runtime::SysTime{}) where.And("`create_time`=?", {TimeText(task.CreateTime)});
  const std::string sql = "select count(*) from task where " + where.sql;
  std::int64_t rows = 0;
  auto r = db_.DB->Query(sql, where.args, [&](const sqlite::Row& row) {
    rows = IntOf(row.Get(0));
    return false;
  });
  if (r && rows > 0) finished_.insert(task.TaskID);
}

clienterror::Result<TransferTaskPtr> FileTransferTaskDao::GetTransferTask(const runtime::Context& ctx,
                                                                          const std::string& id) {
  TaskSpan span(ctx, "GetTransferTask");
  std::shared_lock lock(lock_);
  sqlite::QueryOptions q;
  q.where.And("`task_id`=?", {id});
  q.limit = 1;
  std::vector<sqlite::Value> args;
  const std::string sql = sqlite::detail::SelectSql(TaskModel().Info(), q, args);
  // Starts as not found and is replaced by the row callback, so a query that succeeds without a
  // row needs no separate check.
  clienterror::Result<TransferTaskPtr> found = std::unexpected(ErrorTaskNotFound);
  auto r = db_.DB->Query(sql, args, [&](const sqlite::Row& row) {
    found = LoadTask(row);
    return false;
  });
  clienterror::Error err;
  if (!r)
    err = sqlite::ToError(r.error());
  else if (!found)
    err = found.error();
  else
    err = LoadParts(**found);
  if (err) {
    err = ParseError(err);
    logger_.Errorf("FailToGetTransferTask", log::String("TaskID", id), log::Error(err));
    return std::unexpected(err);
  }
  AttachMemInfo(**found);
  // Only the shared lock is held here, so several readers may do this at once; that is why the
  // flag is atomic. The cost is one recount of failed tasks at the next GetStatistics.
  if ((*found)->State == TaskState::kFail) refreshFailedCntFlag_.store(true);
  return found;
}

clienterror::Result<std::vector<TransferTaskPtr>> FileTransferTaskDao::ListTransferTask(const runtime::Context& ctx,
                                                                                        const ListTaskOption& opt) {
  TaskSpan span(ctx, "ListTransferTask");
  // Column names go into the SQL text and cannot be bound as values, so the order is checked
  // against the permitted columns before the statement is built.
  if (auto err = CheckOrderBy(opt.Base.OrderBy, TaskOrderColumns())) {
    logger_.Errorf("FailToListTransferTask", log::Error(err));
    return std::unexpected(err);
  }
  sqlite::QueryOptions q;
  if (opt.Base.Limit > 0) q.limit = opt.Base.Limit;
  if (opt.Base.Offset > 0) q.offset = opt.Base.Offset;
  q.order = ToOrder(opt.Base.OrderBy);
  AddStateCondition(q.where, opt.States);
  if (opt.Action) q.where.And("`action`=?", {static_cast<std::int64_t>(*opt.Action)});
  if (opt.Paused) q.where.And("`paused`=?", {std::int64_t{*opt.Paused}});
  // The comparison is between texts and is strict: it gives the right order only as long as
  // TimeText's format sorts like time, and a task due exactly at the given time is left out.
  if (opt.NextRetryTime) q.where.And("`next_retry_time`<?", {TimeText(*opt.NextRetryTime)});
  if (opt.DomainID) q.where.And("`domain_id`=?", {*opt.DomainID});
  if (opt.ShareID) q.where.And("`cloud_share_id`=?", {*opt.ShareID});
  if (opt.UserID) q.where.And("`user_id`=?", {*opt.UserID});

  std::shared_lock lock(lock_);
  std::vector<sqlite::Value> args;
  const std::string sql = sqlite::detail::SelectSql(TaskModel().Info(), q, args);
  std::vector<TransferTaskPtr> out;
  clienterror::Error err;
  auto r = db_.DB->Query(sql, args, [&](const sqlite::Row& row) {
    auto task = LoadTask(row);
    if (!task) {
      err = task.error();
      return false;
    }
    out.push_back(std::move(*task));
    return true;
  });
  if (!r) err = sqlite::ToError(r.error());
  // Parts are loaded after the task query has ended, one query per task that has an action id, all
  // under the same shared lock, so store writers cannot change the tasks in between. The first
  // error drops the whole list.
  for (std::size_t i = 0; !err && i < out.size(); ++i) {
    err = LoadParts(*out[i]);
    AttachMemInfo(*out[i]);
  }
  if (err) {
    logger_.Errorf("FailToListTransferTask", log::Error(err));
    return std::unexpected(err);
  }
  return out;
}

clienterror::Error FileTransferTaskDao::UpdateTask(const runtime::Context& ctx, const std::string& id,
                                                   const UpdateTaskOption& opt) {
  TaskSpan span(ctx, "UpdateTask");
  const auto set = TaskAssignments(opt);
  const auto& info = TaskModel().Info();
  sqlite::Where where;
  for (const auto& [column, cond] : opt.Conditions) {
    // The name becomes part of the SQL text, so one that is not a column of the table is refused
    // before lock_ is taken and before anything is written.
    if (info.Find(column) < 0) {
      auto err = clienterror::New(ErrInvalidListOption, "update condition on an unknown column", "Column", column);
      logger_.Errorf("FailToUpdateTask", log::String("TaskID", id), log::Error(err),
                     log::String("UpdateMap", UpdateMapText(set)));
      return err;
    }
    if (const auto* states = std::get_if<std::vector<TaskState>>(&cond)) {
      std::vector<sqlite::Value> args;
      const std::string sql = StateListSql(column, *states, args);
      where.And(sql, std::move(args));
    } else {
      where.And(sqlite::QuoteIdent(column) + "=?", {std::get<sqlite::Value>(cond)});
    }
  }
  where.And("`task_id`=?", {id});

  std::unique_lock lock(lock_);
  auto n = sqlite::UpdateColumns(*db_.DB, info, where, set);
  if (!n) {
    auto err = sqlite::ToError(n.error());
    logger_.Errorf("FailToUpdateTask", log::String("TaskID", id), log::Error(err),
                   log::String("UpdateMap", UpdateMapText(set)));
    return err;
  }
  // A missing id and an unmet condition look the same here. That is how a worker learns it lost a
  // claim: the winner has already moved the state on, so the second update matches no row.
  if (*n == 0) {
    logger_.Errorf("FailToUpdateTask", log::String("TaskID", id), log::Error(ErrorTaskNotFound),
                   log::String("UpdateMap", UpdateMapText(set)));
    return ErrorTaskNotFound;
  }
  if (opt.State && *opt.State == TaskState::kFail) refreshFailedCntFlag_.store(true);
  return {};
}

// Takes no lock, as UpdateTask does. Only the row changes: the task object passed in keeps its
// fields.
clienterror::Error FileTransferTaskDao::PauseTask(const runtime::Context& ctx, const TransferTask& task) {
  TaskSpan span(ctx, "PauseTask");
  return UpdateTask(ctx, task.TaskID, UpdateTaskOption{}.SetIsPaused(true));
}

// Resuming also puts the state back to waiting, whatever it was before the pause, and leaves the
// retry count alone.
clienterror::Error FileTransferTaskDao::ResumeTask(const runtime::Context& ctx, const TransferTask& task) {
  TaskSpan span(ctx, "ResumeTask");
  return UpdateTask(ctx, task.TaskID, UpdateTaskOption{}.SetIsPaused(false).SetState(TaskState::kWaiting));
}

clienterror::Error FileTransferTaskDao::ResolveFailedTask(const runtime::Context& ctx, TransferTask& task) {
  TaskSpan span(ctx, "ResolveFailedTask");
  task.State = TaskState::kWaiting;
  return UpdateTask(ctx, task.TaskID, UpdateTaskOption{}.SetState(TaskState::kWaiting).SetRetriedCount(0));
}

// The caller must hold lock_ exclusively. Unlike UpdateTask, changing no row is no error, since
// pausing or resuming everything may find nothing to do.
clienterror::Error FileTransferTaskDao::BulkUpdate(const char* event, const std::string& whereSql,
                                                   std::vector<sqlite::Value> args, const sqlite::Assignments& set) {
  sqlite::Where where;
  where.And(whereSql, std::move(args));
  auto n = sqlite::UpdateColumns(*db_.DB, TaskModel().Info(), where, set);
  if (!n) {
    auto err = sqlite::ToError(n.error());
    logger_.Errorf(event, log::Error(err));
    return err;
  }
  return {};
}

clienterror::Error FileTransferTaskDao::ResolveAllFailedTask(const runtime::Context& ctx) {
  TaskSpan span(ctx, "ResolveAll");
  std::unique_lock lock(lock_);
  auto err = BulkUpdate("FailToUpdateTask", "`state`=?", {StateArg(TaskState::kFail)},
                        {{"state", StateArg(TaskState::kWaiting)}, {"retried_count", std::int64_t{0}}});
  // The failed tasks have just become waiting, so the cached failed count is out of date.
  if (!err) refreshFailedCntFlag_.store(true);
  return err;
}

clienterror::Error FileTransferTaskDao::PauseAll(const runtime::Context& ctx,
                                                 std::optional<model::TransferAction> action) {
  TaskSpan span(ctx, "PauseAll");
  std::unique_lock lock(lock_);
  // Only rows not yet paused are touched, and their state is kept. No state changes, so the failed
  // count stays valid and no recount is asked for.
  if (action)
    return BulkUpdate("FailToUpdateTask", "`paused`=? AND `action`=?",
                      {std::int64_t{0}, static_cast<std::int64_t>(*action)}, {{"paused", std::int64_t{1}}});
  return BulkUpdate("FailToUpdateTask", "`paused`=?", {std::int64_t{0}}, {{"paused", std::int64_t{1}}});
}

clienterror::Error FileTransferTaskDao::ResumeAll(const runtime::Context& ctx,
                                                  std::optional<model::TransferAction> action) {
  TaskSpan span(ctx, "ResumeAll");
  std::unique_lock lock(lock_);
  const sqlite::Assignments set{{"paused", std::int64_t{0}}, {"state", StateArg(TaskState::kWaiting)}};
  clienterror::Error err;
  if (action)
    err = BulkUpdate("FailToUpdateTask", "`paused`=? AND `action`=?",
                     {std::int64_t{1}, static_cast<std::int64_t>(*action)}, set);
  else
    err = BulkUpdate("FailToUpdateTask", "`paused`=?", {std::int64_t{1}}, set);
  // Failed tasks may have been resumed to Waiting.
  if (!err) refreshFailedCntFlag_.store(true);
  return err;
}

clienterror::Error FileTransferTaskDao::DeleteAll(const runtime::Context& ctx) {
  TaskSpan span(ctx, "DeleteAll");
  std::unique_lock lock(lock_);
  auto& db = *db_.DB;
  clienterror::Error err;
  {
    auto tx = db.Begin();
    if (!tx) {
      err = sqlite::ToError(tx.error());
    } else {
      sqlite::Where all;
      // A condition that holds for every row, shared by both deletes.
      all.And("1=1");
      if (auto n = sqlite::Delete(db, TaskModel().Info(), all); !n) err = sqlite::ToError(n.error());
      // Part rows of deleted tasks would never be read again.
      if (!err)
        if (auto n = sqlite::Delete(db, PartModel().Info(), all); !n) err = sqlite::ToError(n.error());
      if (!err)
        if (auto c = (*tx)->Commit(); !c) err = sqlite::ToError(c.error());
    }
  }
  if (err) {
    logger_.Errorf("FailedToDeleteAllTask", log::Error(err));
    return err;
  }
  refreshFailedCntFlag_.store(true);
  taskMemInfo_.clear();
  finished_.clear();
  // Dropped before the recount: if that fails, no old numbers remain and the next GetStatistics
  // computes them anew. The rows are already gone by then, so an error from here on does not mean
  // the delete failed.
  statics_.reset();
  auto stats = ComputeStatistics();
  if (!stats) {
    logger_.Errorf("FailedToGetStatistics", log::Error(stats.error()));
    return stats.error();
  }
  statics_ = *stats;
  refreshFailedCntFlag_.store(false);
  return {};
}

// Takes no lock: GetStatistics and DeleteAll call it, directly or through ComputeStatistics, while
// holding lock_ exclusively.
clienterror::Result<std::int64_t> FileTransferTaskDao::CountFailed() {
  const sqlite::Value arg = StateArg(TaskState::kFail);
  std::int64_t n = 0;
  auto r = db_.DB->Query(kCountFailedSql, {&arg, 1}, [&](const sqlite::Row& row) {
    n = IntOf(row.Get(0));
    return false;
  });
  if (!r) {
    auto err = sqlite::ToError(r.error());
    logger_.Errorf("CountFailedTaskErr", log::Error(err));
    return std::unexpected(err);
  }
  return n;
}

// Counts everything from the rows. The transferred size is set only here, so a cached result keeps
// the value of this moment, while the task count and total size are adjusted by later writes.
clienterror::Result<StatisticInfo> FileTransferTaskDao::ComputeStatistics() {
  StatisticInfo s;
  auto& db = *db_.DB;
  // Tasks of 100 and 250 give a count of 2 and a total of 350. An empty table gives 0 and NULL,
  // and NULL is read as 0.
  auto r = db.Query(kCountTasksSql, {}, [&](const sqlite::Row& row) {
    s.TaskCount = IntOf(row.Get(0));
    s.TotalSize = IntOf(row.Get(1));
    return false;
  });
  if (!r) {
    auto err = sqlite::ToError(r.error());
    logger_.Errorf("CountTaskOrTotalSizeErr", log::Error(err));
    return std::unexpected(err);
  }
  const std::vector<sqlite::Value> states{StateArg(TaskState::kProcessing), StateArg(TaskState::kRetry)};
  r = db.Query(kSumTransferredSql, states, [&](const sqlite::Row& row) {
    const auto v = row.Get(0);
    // NULL is accepted because it is the sum when no processing or retrying task has parts. Any
    // other type is logged and leaves the size at 0 instead of failing the whole count.
    if (std::holds_alternative<std::int64_t>(v) || std::holds_alternative<std::monostate>(v)) {
      s.TransferredSize += IntOf(v);
    } else {
      logger_.Errorf("ScanErr", log::Error(clienterror::Plain("transferred_size is not a number")));
    }
    return true;
  });
  if (!r) {
    auto err = sqlite::ToError(r.error());
    logger_.Errorf("SumTransferredErr", log::Error(err));
    return std::unexpected(err);
  }
  // Counted from the start: a restart must not report 0 failed tasks.
  auto failed = CountFailed();
  if (!failed) return std::unexpected(failed.error());
  s.FailedTaskCount = *failed;
  return s;
}

clienterror::Result<StatisticInfo> FileTransferTaskDao::GetStatistics(const runtime::Context& ctx) {
  TaskSpan span(ctx, "GetStatistics");
  // Needs lock_ held and statics_ filled. The finished count is taken from the set at each call
  // and put into the copy only, so marking or deleting a finished task never has to touch the
  // cache.
  const auto withFinished = [&] {
    StatisticInfo s = *statics_;
    s.FinishedTaskCount = static_cast<std::int64_t>(finished_.size());
    return s;
  };
  {
    // The usual path: with valid counters, readers share the lock and run no query.
    std::shared_lock lock(lock_);
    if (statics_ && !refreshFailedCntFlag_.load()) return withFinished();
  }
  std::unique_lock lock(lock_);
  // Looked at again because a shared_mutex cannot be upgraded: between the two locks, another
  // thread may already have filled the counters.
  if (!statics_) {
    auto s = ComputeStatistics();
    if (!s) return std::unexpected(s.error());
    statics_ = *s;
    refreshFailedCntFlag_.store(false);
    return withFinished();
  }
  if (refreshFailedCntFlag_.exchange(false)) {
    auto failed = CountFailed();
    if (!failed) return std::unexpected(failed.error());
    statics_->FailedTaskCount = *failed;
  }
  return withFinished();
}

clienterror::Error PartDao::InsertPart(const runtime::Context&, TransferPart& part) {
  auto& db = *db_.DB;
  const auto& m = PartModel();
  auto r = sqlite::Insert(db, m, part);
  if (r) return {};
  // SQLite reports a duplicate key only through this message text among the things checked here,
  // so the test depends on its wording. Other errors are logged and returned.
  if (r.error().message.find("UNIQUE constraint failed") == std::string::npos) {
    auto err = sqlite::ToError(r.error());
    logger_.Errorf("FailToInsertPart", log::Error(err), log::Int32("PartNumber", part.PartNumber),
                   log::String("actionID", part.ActionID));
    return err;
  }
  sqlite::Assignments set;
  const auto& cols = m.Info().Columns();
  // The two key columns find the row and are left out of the assignments; every other column takes
  // the new part's value. Storing part 3 of an action a second time thus overwrites the first
  // one's data and adds no row.
  for (std::size_t i = 0; i < cols.size(); ++i)
    if (cols[i].name != "action_id" && cols[i].name != "part_number") set.emplace_back(cols[i].name, m.Get(part, i));
  sqlite::Where where;
  where.And("`action_id`=? AND `part_number`=?", {part.ActionID, std::int64_t{part.PartNumber}});
  auto n = sqlite::UpdateColumns(db, m.Info(), where, set);
  if (!n) {
    auto err = sqlite::ToError(n.error());
    logger_.Errorf("FailToInsertPart", log::Error(err), log::Int32("PartNumber", part.PartNumber),
                   log::String("actionID", part.ActionID));
    return err;
  }
  return {};
}

// One statement with both key columns, so the action's other parts stay. Matching no row is a
// success in SQLite and gives no error.
clienterror::Error PartDao::DeletePart(const runtime::Context&, const TransferPart& part) {
  const std::vector<sqlite::Value> args{part.ActionID, std::int64_t{part.PartNumber}};
  if (auto r = db_.DB->Exec("delete from part where action_id=? and part_number=?", args); !r) {
    auto err = sqlite::ToError(r.error());
    logger_.Errorf("FailToDeletePart", log::Error(err));
    return err;
  }
  return {};
}

clienterror::Error PartDao::DeletePartByActionID(const runtime::Context&, const std::string& actionId) {
  const sqlite::Value arg = actionId;
  if (auto r = db_.DB->Exec("delete from part where action_id=?", {&arg, 1}); !r) {
    auto err = sqlite::ToError(r.error());
    logger_.Errorf("FailToDeletePart", log::Error(err), log::String("ActionID", actionId));
    return err;
  }
  return {};
}

clienterror::Result<std::vector<TransferPartPtr>> PartDao::ListPart(const runtime::Context&,
                                                                    const std::string& actionId) {
  // An action without parts gives an empty list, not an error. The rows come in no fixed order, so
  // a caller that needs them by part number must sort them.
  std::vector<TransferPartPtr> out;
  auto err = ReadPartRows(*db_.DB, actionId, out);
  if (err) {
    logger_.Errorf("FailTListPart", log::Error(err));
    return std::unexpected(err);
  }
  return out;
}

}  // namespace sylvane::datatransfer::dao
