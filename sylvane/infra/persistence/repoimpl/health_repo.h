/*
 * Gives the health monitor two repositories, one for its tasks and one for its schedule, each
 * behind a domain interface. Both inherit SqliteStore privately, which keeps the database handle,
 * the logger and the lock out of their users' reach. Obtain them from the factories at the end,
 * since these migrate the table that the methods work on.
 */
#pragma once

// SQLite stores of the health monitor (file "health_monitor"): check tasks
// and check summaries. Thread-safe: calls take the repository lock.

#include <memory>
#include <shared_mutex>

#include "sylvane/domain/repo/health_repo.h"
#include "sylvane/infra/persistence/repoimpl/common.h"

namespace sylvane::repoimpl {

// The health monitor's check tasks in table "check_tasks".
class CheckTaskRepoImpl final : public repo::CheckTaskRepo, private SqliteStore {
 public:
  // Just stores its arguments and does not touch the table; NewCheckTaskRepo migrates it first.
  CheckTaskRepoImpl(sqlite::DatabaseFile database, log::Logger logger);

  // `task` is also an output: its times are set here, and its ID is filled in by a successful
  // insert.
  clienterror::Error InsertCheckTask(const runtime::Context& ctx, entity::CheckTask& task) override;
  clienterror::Result<std::vector<entity::CheckTask>> ListCheckTask(const runtime::Context& ctx,
                                                                    const repo::ListTaskOpt& opt) override;
  // An empty `opt` renews the update time; an unknown `taskID` gives ErrCheckTaskNotFound.
  clienterror::Error UpdateCheckTask(const runtime::Context& ctx, std::uint32_t taskID,
                                     const repo::UpdateTaskOpt& opt) override;

 private:
  clienterror::Error parseError(const sqlite::DbError& e) const;

  std::string tableName_ = "check_tasks";
};

// The health monitor's schedule rows in table "health_check_infos".
class HealthCheckInfoRepoImpl final : public repo::HealthCheckInfoRepo, private SqliteStore {
 public:
  HealthCheckInfoRepoImpl(sqlite::DatabaseFile database, log::Logger logger);

  // Returns the row updated last, or ErrHealthCheckInfoNotFound when there is none.
  clienterror::Result<entity::HealthCheckInfo> GetLatestHealthCheckInfo(const runtime::Context& ctx) override;
  clienterror::Error InsertHealthCheckInfo(const runtime::Context& ctx, entity::HealthCheckInfo& info) override;
  clienterror::Error UpdateHealthCheckInfo(const runtime::Context& ctx, std::uint32_t id,
                                           const repo::UpdateHealthCheckInfoOpt& opt) override;

 private:
  clienterror::Error parseError(const sqlite::DbError& e) const;

  std::string tableName_ = "health_check_infos";
};

clienterror::Result<std::shared_ptr<CheckTaskRepoImpl>> NewCheckTaskRepo(const sqlite::DatabaseFile& database,
                                                                         log::Logger logger);
clienterror::Result<std::shared_ptr<HealthCheckInfoRepoImpl>> NewHealthCheckInfoRepo(
    const sqlite::DatabaseFile& database, log::Logger logger);

}  // namespace sylvane::repoimpl
