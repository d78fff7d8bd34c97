/*
 * Reads and writes the health monitor's check tasks and check summaries through the generic record
 * helpers of the sqlite layer. The two factories migrate their table before they build a
 * repository, so a repository they return has its columns in place. Inserts and updates take the
 * lock exclusively, listings share it, and times come from the database's own clock. A failed
 * query or write goes through the class's parseError, which picks a domain error, and is then
 * wrapped in the code of the operation, so callers can test for either one.
 */
#include "sylvane/infra/persistence/repoimpl/health_repo.h"

#include <mutex>

#include "sylvane/domain/repo/errors.h"
#include "sylvane/common/sqlite/records.h"
#include "sylvane/infra/persistence/dto/models.h"
#include "sylvane/infra/persistence/repoimpl/errors.h"

namespace sylvane::repoimpl {

namespace {
// Builds the text up front and keeps it in an object of its own, so the error holding it does not
// depend on the task's lifetime. A task with ID 0, mapping "se-1" and type value "file" reads
// "{ID:0 SyncMappingID:se-1 Type:file}".
std::shared_ptr<const clienterror::DetailObject> TaskDetail(const entity::CheckTask& t) {
  struct Detail final : clienterror::DetailObject {
    std::string text;
    std::string Text() const override { return text; }
    // The JSON form is the same text as one quoted string, not an object with fields.
    std::optional<std::string> Json() const override {
      std::string out;
      clienterror::AppendJsonString(out, text, true);
      return out;
    }
  };
  auto d = std::make_shared<Detail>();
  d->text = "{ID:" + std::to_string(t.ID) + " SyncMappingID:" + t.SyncMappingID + " Type:" + t.Type.Value + "}";
  return d;
}
}  // namespace

// ---- CheckTaskRepoImpl ----

clienterror::Result<std::shared_ptr<CheckTaskRepoImpl>> NewCheckTaskRepo(const sqlite::DatabaseFile& database,
                                                                         log::Logger logger) {
  // Runs before construction: if the table cannot be brought up to date, the caller gets the error
  // with the database path and no repository.
  if (auto r = sqlite::AutoMigrate(*database.DB, dto::CheckTaskTable().Info()); !r)
    return std::unexpected(
        MigrateError(ErrNewCheckTaskFailed, r.error(), database.DBPath, "DBName", sqlite::Database::kDialect));
  return std::make_shared<CheckTaskRepoImpl>(database, std::move(logger));
}

CheckTaskRepoImpl::CheckTaskRepoImpl(sqlite::DatabaseFile database, log::Logger logger)
    : SqliteStore(std::move(database), std::move(logger)) {}

// A second task for the same mapping and type violates the table's unique index and becomes
// ErrCheckTaskAlreadyExist here.
clienterror::Error CheckTaskRepoImpl::parseError(const sqlite::DbError& e) const {
  return ParseDbError(e, repo::ErrCheckTaskNotFound, repo::ErrCheckTaskAlreadyExist, UniqueMatch::kPrefix);
}

// Changes the caller's task: both times are overwritten before the write, and stay so when the
// insert fails.
clienterror::Error CheckTaskRepoImpl::InsertCheckTask(const runtime::Context&, entity::CheckTask& task) {
  std::unique_lock lock(lock_);
  // One reading serves both fields, so a fresh row has equal creation and update times.
  const auto now = DbNow(*db_.DB);
  task.CreatedAt = now;
  task.UpdatedAt = now;
  if (auto r = sqlite::Insert(*db_.DB, dto::CheckTaskTable(), task); !r)
    return clienterror::Wrap(ErrInsertCheckTaskFailed, parseError(r.error()), "FailToInsertCheckTask", "Task",
                             TaskDetail(task));
  return {};
}

// Each filter set in `opt` adds one bound condition, and the conditions must hold together. An
// unset filter leaves its column unrestricted.
clienterror::Result<std::vector<entity::CheckTask>> CheckTaskRepoImpl::ListCheckTask(const runtime::Context&,
                                                                                     const repo::ListTaskOpt& opt) {
  std::shared_lock lock(lock_);
  const auto& info = dto::CheckTaskTable().Info();
  sqlite::QueryOptions q;
  if (opt.SyncMappingID) q.where.And("sync_mapping_id= ?", {*opt.SyncMappingID});
  if (opt.Type) q.where.And("type= ?", {opt.Type->Value});
  // Called on the two failure paths alone, so a listing that succeeds does not pay for building
  // this text.
  auto optText = [&opt] {
    return "{SyncMappingID:" + opt.SyncMappingID.value_or("") +
           " Type:" + (opt.Type ? opt.Type->Value : std::string()) + " OrderBy:" + opt.OrderBy.value_or("") + "}";
  };
  // One column and a direction; anything else is refused, never run.
  if (opt.OrderBy) {
    // An order that is set but empty lands here too and is refused; leaving it unset is the way to
    // ask for no order.
    auto order = info.ParseOrderTerm(*opt.OrderBy);
    if (!order)
      return std::unexpected(clienterror::Wrap(
          ErrListCheckTaskFailed, clienterror::New(ErrInvalidOrderBy, "InvalidOrderBy", "OrderBy", *opt.OrderBy),
          "FailToListCheckTask", "Opt", optText()));
    q.order.push_back(std::move(*order));
  }
  q.limit = opt.Limit;
  q.offset = opt.Offset;
  auto rows = sqlite::Find(*db_.DB, dto::CheckTaskTable(), q);
  if (!rows)
    return std::unexpected(
        clienterror::Wrap(ErrListCheckTaskFailed, parseError(rows.error()), "FailToListCheckTask", "Opt", optText()));
  return std::move(*rows);
}

// Writes the columns set in `opt` and leaves the rest as stored. Because updated_at is in the list
// whatever `opt` holds, an empty `opt` is still a valid statement and just renews the time.
clienterror::Error CheckTaskRepoImpl::UpdateCheckTask(const runtime::Context&, std::uint32_t taskID,
                                                      const repo::UpdateTaskOpt& opt) {
  std::unique_lock lock(lock_);
  sqlite::Assignments set;
  if (opt.State) set.emplace_back("state", static_cast<std::int64_t>(*opt.State));
  if (opt.Progress) set.emplace_back("progress", *opt.Progress);
  if (opt.Result) set.emplace_back("result", *opt.Result);
  if (opt.LastResult) set.emplace_back("last_result", *opt.LastResult);
  set.emplace_back("updated_at", dto::TimeArg(DbNow(*db_.DB)));
  sqlite::Where where;
  where.And("id = ?", {static_cast<std::int64_t>(taskID)});
  auto r = sqlite::UpdateColumns(*db_.DB, dto::CheckTaskTable().Info(), where, set);
  if (!r)
    return clienterror::Wrap(ErrUpdateCheckTaskFailed, parseError(r.error()), "FailToUpdateCheckTask", "TaskID",
                             taskID);
  // SQLite counts a matched row even when its values stay the same, so zero means that no task has
  // this id. The domain error is returned unwrapped.
  if (*r == 0) return repo::ErrCheckTaskNotFound;
  return {};
}

// ---- HealthCheckInfoRepoImpl ----

clienterror::Result<std::shared_ptr<HealthCheckInfoRepoImpl>> NewHealthCheckInfoRepo(
    const sqlite::DatabaseFile& database, log::Logger logger) {
  if (auto r = sqlite::AutoMigrate(*database.DB, dto::HealthCheckInfoTable().Info()); !r) {
    logger.Errorf("FailToAutoMigrate", log::Error(sqlite::ToError(r.error())));
    return std::unexpected(
        MigrateError(ErrNewHealthCheckInfoRepoFailed, r.error(), database.DBPath, "DbName", "health_check_infos"));
  }
  return std::make_shared<HealthCheckInfoRepoImpl>(database, std::move(logger));
}

HealthCheckInfoRepoImpl::HealthCheckInfoRepoImpl(sqlite::DatabaseFile database, log::Logger logger)
    : SqliteStore(std::move(database), std::move(logger)) {}

// Duplicates get no domain error of their own here, unlike in the check task store.
clienterror::Error HealthCheckInfoRepoImpl::parseError(const sqlite::DbError& e) const {
  return ParseDbError(e, repo::ErrHealthCheckInfoNotFound, {}, UniqueMatch::kNone);
}

// "Latest" goes by update time, not by id: if row 1 is updated after row 2 was inserted, row 1 is
// returned.
clienterror::Result<entity::HealthCheckInfo> HealthCheckInfoRepoImpl::GetLatestHealthCheckInfo(
    const runtime::Context&) {
  std::shared_lock lock(lock_);
  sqlite::QueryOptions q;
  q.order.push_back({"updated_at", true});
  q.limit = 1;
  auto rows = sqlite::Find(*db_.DB, dto::HealthCheckInfoTable(), q);
  if (!rows)
    return std::unexpected(
        clienterror::Wrap(ErrGetLatestHealthInfoFailed, parseError(rows.error()), "FailToGetLatestHealthInfo"));
  // An empty table is not a database failure, so the domain error goes out without an operation
  // code and can be compared directly.
  if (rows->empty()) return std::unexpected(repo::ErrHealthCheckInfoNotFound);
  return std::move(rows->front());
}

clienterror::Error HealthCheckInfoRepoImpl::InsertHealthCheckInfo(const runtime::Context&,
                                                                  entity::HealthCheckInfo& info) {
  std::unique_lock lock(lock_);
  const auto now = DbNow(*db_.DB);
  info.CreatedAt = now;
  info.UpdatedAt = now;
  if (auto r = sqlite::Insert(*db_.DB, dto::HealthCheckInfoTable(), info); !r)
    return clienterror::Wrap(ErrInsertHealthCheckInfoFailed, parseError(r.error()), "FailToInsertHealthCheckInfo");
  return {};
}

// The two mapping columns take text that `opt` has already encoded; nothing is parsed or merged
// here, so a set field replaces the stored value whole.
clienterror::Error HealthCheckInfoRepoImpl::UpdateHealthCheckInfo(const runtime::Context&, std::uint32_t id,
                                                                  const repo::UpdateHealthCheckInfoOpt& opt) {
  std::unique_lock lock(lock_);
  sqlite::Assignments set;
  if (opt.SyncMappingsChecked) set.emplace_back("sync_mappings_checked", *opt.SyncMappingsChecked);
  if (opt.UnhealthyMappings) set.emplace_back("unhealthy_mappings", *opt.UnhealthyMappings);
  if (opt.LastCheckTime) set.emplace_back("last_check_time", dto::TimeArg(*opt.LastCheckTime));
  if (opt.NextCheckTime) set.emplace_back("next_check_time", dto::TimeArg(*opt.NextCheckTime));
  // Also decides which row GetLatestHealthCheckInfo returns: updating a row moves it ahead of
  // those stamped earlier.
  set.emplace_back("updated_at", dto::TimeArg(DbNow(*db_.DB)));
  sqlite::Where where;
  where.And("id = ?", {static_cast<std::int64_t>(id)});
  auto r = sqlite::UpdateColumns(*db_.DB, dto::HealthCheckInfoTable().Info(), where, set);
  if (!r)
    return clienterror::Wrap(ErrUpdateHealthCheckInfoFailed, parseError(r.error()), "FailToUpdateHealthCheckInfo");
  // Wrapped, unlike the missing row in UpdateCheckTask, so the error answers to both the
  // operation's code and the domain error.
  if (*r == 0)
    return clienterror::Wrap(ErrHealthCheckInfoNotFound, repo::ErrHealthCheckInfoNotFound,
                             "FailToUpdateHealthCheckInfo");
  return {};
}

}  // namespace sylvane::repoimpl
