#pragma once

// Pieces every repository shares: error mapping, migration errors, timing
// for the database metrics and the context logger.

#include <chrono>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/log/logger.h"
#include "sylvane/common/logprovider/field_provider.h"
#include "sylvane/common/runtime/context.h"
#include "sylvane/common/runtime/timetext.h"
#include "sylvane/common/sqlite/database.h"
#include "sylvane/common/sqlite/database_file.h"
#include "sylvane/infra/persistence/db/sync_engine_db.h"

namespace sylvane::repoimpl {

enum class UniqueMatch { kPrefix, kContains, kNone };

// "record not found" -> notFound; a unique-constraint failure -> exists
// (when given); anything else through ParseCommonDbErr.
clienterror::Error ParseDbError(const sqlite::DbError& e, const clienterror::Error& notFound,
                                const clienterror::Error& exists, UniqueMatch match);

// The construction failure: code over ParseCommonDbErr of the failure,
// "automigrate failed:<text>", details "DbPath" and the given name key.
clienterror::Error MigrateError(const clienterror::Error& code, const sqlite::DbError& e, const std::string& dbPath,
                                std::string_view nameKey, std::string_view dbName);

// The database clock's now as an engine time.
runtime::Time DbNow(sqlite::Database& d);

// Measures one action for the database metrics.
class ActionTimer {
 public:
  ActionTimer() : start_(std::chrono::steady_clock::now()) {}
  // Records after the caller has released its lock.
  void Record(const runtime::Context& ctx, std::string_view table, std::string_view action,
              const clienterror::Error& err) const;

 private:
  std::chrono::steady_clock::time_point start_;
};

// What every SQLite repository keeps: its database, its logger and the lock
// its calls take (shared to read, exclusive to write).
class SqliteStore {
 protected:
  SqliteStore(sqlite::DatabaseFile database, log::Logger logger)
      : db_(std::move(database)), logger_(std::move(logger)) {}

  sqlite::DatabaseFile db_;
  log::Logger logger_;
  std::shared_mutex lock_;
};

// A context that carries no request values.
const runtime::Context& EmptyContext();

}  // namespace sylvane::repoimpl
