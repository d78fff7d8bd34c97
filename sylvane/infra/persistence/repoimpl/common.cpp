/*
 * Turns SQLite failures into client errors and supplies the clock, timing and empty context that
 * repositories share. ParseDbError serves single operations, MigrateError serves construction, and
 * both fall back on the same common mapping.
 */
#include "sylvane/infra/persistence/repoimpl/common.h"

#include <fmt/format.h>

#include "sylvane/metrics/databasemetrics/database_metrics.h"

namespace sylvane::repoimpl {

clienterror::Error ParseDbError(const sqlite::DbError& e, const clienterror::Error& notFound,
                                const clienterror::Error& exists, UniqueMatch match) {
  if (sqlite::IsRecordNotFound(e)) return notFound;
  constexpr std::string_view kUnique = "UNIQUE constraint failed";
  // For "insert: UNIQUE constraint failed: t.id", kContains matches but kPrefix does not. With
  // kNone, or an empty exists, a duplicate takes the common mapping below.
  if (exists && ((match == UniqueMatch::kPrefix && e.message.starts_with(kUnique)) ||
                 (match == UniqueMatch::kContains && e.message.find(kUnique) != std::string::npos)))
    return exists;
  return sqlite::ParseCommonDbErr(sqlite::ToError(e));
}

clienterror::Error MigrateError(const clienterror::Error& code, const sqlite::DbError& e, const std::string& dbPath,
                                std::string_view nameKey, std::string_view dbName) {
  return clienterror::Wrap(code, sqlite::ParseCommonDbErr(sqlite::ToError(e)),
                           fmt::format("automigrate failed:{}", e.message), "DbPath", dbPath, nameKey, dbName);
}

runtime::Time DbNow(sqlite::Database& d) {
  return runtime::Time::FromSys(std::chrono::time_point_cast<std::chrono::nanoseconds>(d.Now()));
}

void ActionTimer::Record(const runtime::Context& ctx, std::string_view table, std::string_view action,
                         const clienterror::Error& err) const {
  // The steady clock keeps durations right when the system time is changed.
  databasemetrics::DatabaseActionMetrics(ctx, table, action, std::chrono::steady_clock::now() - start_, err);
}

const runtime::Context& EmptyContext() {
  // Built once on first use, even under concurrent calls, so the returned reference stays usable
  // afterwards.
  static const runtime::Context ctx = runtime::Context::Background();
  return ctx;
}

}  // namespace sylvane::repoimpl
