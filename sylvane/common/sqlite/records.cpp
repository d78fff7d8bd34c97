/*
 * Turns a table description and bound values into SQL text and runs it through the database, for
 * migration, counting, deleting, updating and reading. AutoMigrate compares the stored table with
 * the description and hands over to CreateTable when there is none. Table and column names enter
 * the text through QuoteIdent, while values travel as arguments whose order must match the
 * placeholders. Database errors are passed up unchanged, and refusals made here carry code 0.
 */
#include "sylvane/common/sqlite/records.h"

#include <fmt/format.h>

#include <algorithm>

namespace sylvane::sqlite {

Where& Where::And(std::string cond, std::vector<Value> values) {
  // Conditions are joined as given, without parentheses, so one containing OR has to bring its
  // own: "a=? OR b=?" followed by "c=?" reads as a=? OR (b=? AND c=?).
  if (!sql.empty()) sql += " AND ";
  sql += cond;
  for (auto& v : values) args.push_back(std::move(v));
  return *this;
}

DbResult<bool> HasTable(Database& db, std::string_view table) {
  bool found = false;
  const Value arg = std::string(table);
  // The count yields one row even when nothing matches, so the callback stops after it. Only
  // entries of type 'table' count, so a view of the same name gives false.
  auto r = db.Query("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?", {&arg, 1}, [&](const Row& row) {
    auto v = row.Get(0);
    found = std::get_if<std::int64_t>(&v) && std::get<std::int64_t>(v) > 0;
    return false;
  });
  if (!r) return std::unexpected(r.error());
  return found;
}

DbResult<std::vector<std::string>> TableColumns(Database& db, std::string_view table) {
  std::vector<std::string> cols;
  const Value arg = std::string(table);
  auto r = db.Query("SELECT name FROM pragma_table_info(?)", {&arg, 1}, [&](const Row& row) {
    auto v = row.Get(0);
    if (auto* s = std::get_if<std::string>(&v)) cols.push_back(*s);
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return cols;
}

DbStatus CreateTable(Database& db, const TableInfo& info) {
  if (auto r = db.ExecScript(info.CreateTableSql()); !r) return r;
  // Indexes come after the table they refer to. When one fails, the table already exists, and a
  // later AutoMigrate run creates the indexes still absent.
  for (const auto& idx : info.Indexes())
    if (auto r = db.ExecScript(info.CreateIndexSql(idx)); !r) return r;
  return {};
}

// Only adds: columns already stored keep their type and constraints even if the description
// differs, and stored columns the description lacks stay in place.
DbStatus AutoMigrate(Database& db, const TableInfo& info) {
  auto has = HasTable(db, info.Table());
  if (!has) return std::unexpected(has.error());
  if (!*has) return CreateTable(db, info);
  auto existing = TableColumns(db, info.Table());
  if (!existing) return std::unexpected(existing.error());
  for (const auto& c : info.Columns()) {
    if (std::find(existing->begin(), existing->end(), c.name) != existing->end()) continue;
    // A column added to rows that exist cannot be NOT NULL without a default.
    ColumnInfo added = c;
    added.notNull = false;
    const auto sql =
        fmt::format("ALTER TABLE {} ADD COLUMN {}", QuoteIdent(info.Table()), info.ColumnDefinition(added));
    if (auto r = db.ExecScript(sql); !r) return r;
  }
  // Runs after the column loop because an index may name a column that was just added. Indexes
  // whose name exists are left alone by IF NOT EXISTS.
  for (const auto& idx : info.Indexes())
    if (auto r = db.ExecScript(info.CreateIndexSql(idx)); !r) return r;
  return {};
}

DbResult<std::int64_t> Count(Database& db, const TableInfo& info, const Where& where) {
  std::string sql = fmt::format("SELECT count(*) FROM {}", QuoteIdent(info.Table()));
  if (!where.sql.empty()) sql += " WHERE " + where.sql;
  std::int64_t n = 0;
  auto r = db.Query(sql, where.args, [&](const Row& row) {
    auto v = row.Get(0);
    if (auto* p = std::get_if<std::int64_t>(&v)) n = *p;
    return false;
  });
  if (!r) return std::unexpected(r.error());
  return n;
}

DbResult<std::int64_t> Delete(Database& db, const TableInfo& info, const Where& where) {
  // Checked before any text is built, because an empty condition would otherwise mean every row.
  if (where.sql.empty()) return std::unexpected(DbError{0, kMissingWhere});
  const std::string sql = fmt::format("DELETE FROM {} WHERE {}", QuoteIdent(info.Table()), where.sql);
  auto r = db.Exec(sql, where.args);
  if (!r) return std::unexpected(r.error());
  return r->rowsAffected;
}

DbResult<std::int64_t> UpdateColumns(Database& db, const TableInfo& info, const Where& where, const Assignments& set) {
  // This test comes first, so an empty set reports 0 rows even when the condition is empty too.
  if (set.empty()) return 0;
  if (where.sql.empty()) return std::unexpected(DbError{0, kMissingWhere});
  std::string sql = fmt::format("UPDATE {} SET ", QuoteIdent(info.Table()));
  std::vector<Value> args;
  args.reserve(set.size() + where.args.size());
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (info.Find(set[i].first) < 0)
      return std::unexpected(DbError{0, fmt::format("no such column: {}", set[i].first)});
    if (i) sql += ",";
    sql += QuoteIdent(set[i].first) + "=?";
    args.push_back(set[i].second);
  }
  sql += " WHERE " + where.sql;
  // The SET placeholders stand before those of WHERE, so the condition's arguments must follow the
  // assigned values. Setting two columns where id=? binds value, value, id.
  args.insert(args.end(), where.args.begin(), where.args.end());
  auto r = db.Exec(sql, args);
  if (!r) return std::unexpected(r.error());
  return r->rowsAffected;
}

namespace {

// The WHERE, ORDER BY and LIMIT parts of a select, its arguments appended.
void AppendQueryTail(std::string& sql, const QueryOptions& q, std::vector<Value>& args) {
  if (!q.where.sql.empty()) {
    sql += " WHERE " + q.where.sql;
    args.insert(args.end(), q.where.args.begin(), q.where.args.end());
  }
  if (!q.order.empty()) {
    sql += " ORDER BY ";
    for (std::size_t i = 0; i < q.order.size(); ++i) {
      if (i) sql += ",";
      sql += QuoteIdent(q.order[i].column);
      if (q.order[i].desc) sql += " DESC";
    }
  }
  const bool hasOffset = q.offset && *q.offset > 0;
  if (q.limit || hasOffset) {
    sql += " LIMIT ?";
    // SQLite accepts OFFSET only after LIMIT, and a negative limit means no bound. No limit with
    // offset 20 therefore binds -1 and 20, a limit of -5 becomes -1, and a limit of 0 stays 0.
    // Binding the numbers keeps the text the same from page to page.
    const std::int64_t limit = q.limit ? std::max<std::int64_t>(*q.limit, -1) : -1;
    args.emplace_back(std::in_place_type<std::int64_t>, limit);
    if (hasOffset) {
      sql += " OFFSET ?";
      args.emplace_back(std::in_place_type<std::int64_t>, *q.offset);
    }
  }
}

}  // namespace

DbStatus SelectEach(Database& db, const TableInfo& info, const std::vector<std::string>& columns, const QueryOptions& q,
                    const std::function<bool(const Row&)>& onRow) {
  if (columns.empty()) return std::unexpected(DbError{0, "no columns to select"});
  std::string sql = "SELECT ";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    // One unknown name refuses the whole call before the database is touched.
    if (info.Find(columns[i]) < 0) return std::unexpected(DbError{0, fmt::format("no such column: {}", columns[i])});
    if (i) sql += ",";
    sql += QuoteIdent(columns[i]);
  }
  sql += " FROM " + QuoteIdent(info.Table());
  std::vector<Value> args;
  AppendQueryTail(sql, q, args);
  return db.Query(sql, args, onRow);
}

namespace detail {

std::string SelectSql(const TableInfo& info, const QueryOptions& q, std::vector<Value>& args) {
  // Starts from the prebuilt text, which lists the columns in declaration order, so position i in
  // a result row is column i of the description.
  std::string sql = info.SelectSql();
  AppendQueryTail(sql, q, args);
  return sql;
}

// The column is a zero-based position in info.Columns() and must be in range, as it is used as an
// index unchecked.
DbError ScanError(const TableInfo& info, std::size_t column) {
  return DbError{0, fmt::format("sql: Scan error on column index {}, name \"{}\": unsupported stored value", column,
                                info.Columns()[column].name)};
}

DbStatus InsertRows(Database& db, const TableInfo& info, bool withAutoKey, std::size_t rows,
                    const std::vector<Value>& args, std::int64_t* lastId) {
  // A single row reuses the prebuilt text, while other counts build theirs per call. The arguments
  // must hold the rows one after another, each in column order, without the auto-increment key
  // when withAutoKey is false. The row count must be at least 1, since zero would leave VALUES
  // with no group.
  auto r = rows == 1 ? db.Exec(info.InsertOneSql(withAutoKey), args) : db.Exec(info.InsertSql(withAutoKey, rows), args);
  if (!r) return std::unexpected(r.error());
  if (lastId) *lastId = r->lastInsertId;
  return {};
}

}  // namespace detail

}  // namespace sylvane::sqlite
