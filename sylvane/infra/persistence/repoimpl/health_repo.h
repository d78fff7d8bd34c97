#pragma once

#include <memory>
#include <shared_mutex>

#include "sylvane/domain/repo/health_repo.h"
#include "sylvane/infra/persistence/repoimpl/common.h"

namespace sylvane::repoimpl {

// The health monitor's check tasks in table "check_tasks".
class CheckTaskRepoImpl final : public repo::CheckTaskRepo {
 public:
  CheckTaskRepoImpl(db::SyncEngineDB database, log::Logger logger);

  clienterror::Error InsertCheckTask(const runtime::Context& ctx, entity::CheckTask& task) override;
  std::expected<std::vector<entity::CheckTask>, clienterror::Error> ListCheckTask(
      const runtime::Context& ctx, const repo::ListTaskOpt& opt) override;
  clienterror::Error UpdateCheckTask(const runtime::Context& ctx, std::uint32_t taskID,
                                     const repo::UpdateTaskOpt& opt) override;

 private:
  clienterror::Error parseError(const db::DbError& e) const;

  db::SyncEngineDB db_;
  log::Logger logger_;
  std::shared_mutex lock_;
  std::string tableName_ = "check_tasks";
};

// The health monitor's schedule rows in table "health_check_infos".
class HealthCheckInfoRepoImpl final : public repo::HealthCheckInfoRepo {
 public:
  HealthCheckInfoRepoImpl(db::SyncEngineDB database, log::Logger logger);

  std::expected<entity::HealthCheckInfo, clienterror::Error> GetLatestHealthCheckInfo(
      const runtime::Context& ctx) override;
  clienterror::Error InsertHealthCheckInfo(const runtime::Context& ctx, entity::HealthCheckInfo& info) override;
  clienterror::Error UpdateHealthCheckInfo(const runtime::Context& ctx, std::uint32_t id,
                                           const repo::UpdateHealthCheckInfoOpt& opt) override;

 private:
  clienterror::Error parseError(const db::DbError& e) const;

  db::SyncEngineDB db_;
  log::Logger logger_;
  std::shared_mutex lock_;
  std::string tableName_ = "health_check_infos";
};

std::expected<std::shared_ptr<CheckTaskRepoImpl>, clienterror::Error> NewCheckTaskRepo(
    const db::SyncEngineDB& database, log::Logger logger);
std::expected<std::shared_ptr<HealthCheckInfoRepoImpl>, clienterror::Error> NewHealthCheckInfoRepo(
    const db::SyncEngineDB& database, log::Logger logger);

}  // namespace sylvane::repoimpl
