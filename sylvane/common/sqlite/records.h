#pragma once

// Generic record operations derived from a model's declaration: migrate,
// insert, query, update and delete. Conditions are fixed statement texts with
// "?" placeholders; every value is bound, and a delete or update without a
// condition is refused. Callable from any thread (the Database serialises).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sylvane/common/sqlite/database.h"
#include "sylvane/common/sqlite/model.h"

namespace sylvane::sqlite {

struct Where {
  std::string sql;  // e.g. "parent_id=? and name=?"; empty: no condition
  std::vector<Value> args;

  // Appends "cond" joined by AND.
  Where& And(std::string cond, std::vector<Value> values = {});
};

struct QueryOptions {
  Where where;
  std::vector<OrderTerm> order;
  // Zero gives no rows, a negative limit none at all.
  std::optional<std::int64_t> limit;
  // Applied only when above zero.
  std::optional<std::int64_t> offset;
};

using Assignments = std::vector<std::pair<std::string, Value>>;

// Creates a missing table and adds missing columns and indexes.
DbStatus AutoMigrate(Database& db, const TableInfo& info);
// Creates the table and its indexes; fails when the table exists.
DbStatus CreateTable(Database& db, const TableInfo& info);
DbResult<bool> HasTable(Database& db, std::string_view table);
// Column names of an existing table, in order.
DbResult<std::vector<std::string>> TableColumns(Database& db, std::string_view table);

DbResult<std::int64_t> Count(Database& db, const TableInfo& info, const Where& where = {});
// Deletes the matching rows; a delete without any condition is refused.
DbResult<std::int64_t> Delete(Database& db, const TableInfo& info, const Where& where);
// Sets exactly the given columns on the matching rows; unknown column names
// are refused, as is an update without any condition. Nothing to set
// writes nothing.
DbResult<std::int64_t> UpdateColumns(Database& db, const TableInfo& info, const Where& where, const Assignments& set);

// Reads only `columns` (stored names) of the matching rows: `onRow` sees
// them at positions 0, 1, ... in that order, and returns false to stop.
// Unknown column names are refused.
DbStatus SelectEach(Database& db, const TableInfo& info, const std::vector<std::string>& columns, const QueryOptions& q,
                    const std::function<bool(const Row&)>& onRow);

namespace detail {
std::string SelectSql(const TableInfo& info, const QueryOptions& q, std::vector<Value>& args);
DbError ScanError(const TableInfo& info, std::size_t column);
DbStatus InsertRows(Database& db, const TableInfo& info, bool withAutoKey, std::size_t rows,
                    const std::vector<Value>& args, std::int64_t* lastId);
}  // namespace detail

// Stamps CreatedAt (when zero) and UpdatedAt, inserts the record and writes
// a database-assigned integer key back.
template <class T>
DbStatus Insert(Database& db, const Model<T>& m, T& rec) {
  const auto& cols = m.Info().Columns();
  const auto now = db.Now();
  bool autoKey = false;
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].stamp == Stamp::kCreatedAt && m.IsZero(rec, i)) m.SetNow(rec, i, now);
    if (cols[i].stamp == Stamp::kUpdatedAt) m.SetNow(rec, i, now);
    if (cols[i].autoIncrement && m.IsZero(rec, i)) autoKey = true;
  }
  std::vector<Value> args;
  args.reserve(cols.size());
  for (std::size_t i = 0; i < cols.size(); ++i) {
    if (cols[i].autoIncrement && autoKey) continue;
    args.push_back(m.Get(rec, i));
  }
  std::int64_t lastId = 0;
  if (auto r = detail::InsertRows(db, m.Info(), !autoKey, 1, args, &lastId); !r) return r;
  if (autoKey) m.SetKey(rec, lastId);
  return {};
}

// Inserts all records with one multi-row statement: all rows or none.
// An empty list is refused.
template <class T>
DbStatus InsertMany(Database& db, const Model<T>& m, std::vector<T>& recs) {
  if (recs.empty()) return std::unexpected(DbError{0, kEmptySlice});
  const auto& cols = m.Info().Columns();
  const auto now = db.Now();
  std::vector<Value> args;
  args.reserve(recs.size() * cols.size());
  for (auto& rec : recs) {
    for (std::size_t i = 0; i < cols.size(); ++i) {
      if (cols[i].stamp == Stamp::kCreatedAt && m.IsZero(rec, i)) m.SetNow(rec, i, now);
      if (cols[i].stamp == Stamp::kUpdatedAt) m.SetNow(rec, i, now);
      args.push_back(m.Get(rec, i));
    }
  }
  return detail::InsertRows(db, m.Info(), true, recs.size(), args, nullptr);
}

// Writes every column of the record under its key (zero values included),
// stamping UpdatedAt; inserts the record when no row has the key, and
// should one appear meanwhile the insert updates it instead.
template <class T>
DbStatus Save(Database& db, const Model<T>& m, T& rec) {
  const auto& info = m.Info();
  const auto& cols = info.Columns();
  const auto now = db.Now();
  for (std::size_t i = 0; i < cols.size(); ++i)
    if (cols[i].stamp == Stamp::kUpdatedAt) m.SetNow(rec, i, now);
  std::vector<Value> args;
  args.reserve(cols.size());
  for (std::size_t i = 0; i < cols.size(); ++i)
    if (!cols[i].primaryKey) args.push_back(m.Get(rec, i));
  args.push_back(m.Key(rec));
  auto upd = db.Exec(info.UpdateAllByKeySql(), args);
  if (!upd) return std::unexpected(upd.error());
  if (upd->rowsAffected > 0) return {};
  for (std::size_t i = 0; i < cols.size(); ++i)
    if (cols[i].stamp == Stamp::kCreatedAt && m.IsZero(rec, i)) m.SetNow(rec, i, now);
  args.clear();
  for (std::size_t i = 0; i < cols.size(); ++i) args.push_back(m.Get(rec, i));
  auto ins = db.Exec(info.UpsertSql(), args);
  if (!ins) return std::unexpected(ins.error());
  return {};
}

// A row that cannot be read into a record: the row itself (valid only
// during the call) and the failure.
using BadRowFunc = std::function<void(const Row& row, const DbError& err)>;

// Reads the matching rows into new records made by `make` (default
// construction when absent) and hands each to `take` as it is read. A row
// that cannot be read fails the whole query, unless `onBadRow` is given: it
// is then told and the row skipped.
template <class T, class Take>
DbStatus FindEach(Database& db, const Model<T>& m, const QueryOptions& q, const std::function<T()>& make, Take&& take,
                  const BadRowFunc& onBadRow = {}) {
  std::vector<Value> args;
  const std::string sql = detail::SelectSql(m.Info(), q, args);
  std::optional<DbError> scanErr;
  auto r = db.Query(sql, args, [&](const Row& row) {
    T rec = make ? make() : T{};
    for (std::size_t i = 0; i < m.Size(); ++i) {
      if (!m.Read(rec, i, row)) {
        if (onBadRow) {
          onBadRow(row, detail::ScanError(m.Info(), i));
          return true;
        }
        scanErr = detail::ScanError(m.Info(), i);
        return false;
      }
    }
    take(std::move(rec));
    return true;
  });
  if (!r) return std::unexpected(r.error());
  if (scanErr) return std::unexpected(*scanErr);
  return {};
}

// FindEachInto's choice of rows, made on the row before it is read.
using RowFilter = std::function<bool(const Row& row)>;

// FindEach into records the caller keeps: `slot()` hands out the record
// the next row is read into, in its fresh state, and `take()` is told once
// that record holds a whole row. After a row that cannot be read (and
// `onBadRow` was told), the next `slot()` may hand out the same record.
// Given `admit`, a row it refuses is passed over unread.
template <class T, class Slot, class Take>
DbStatus FindEachInto(Database& db, const Model<T>& m, const QueryOptions& q, Slot&& slot, Take&& take,
                      const BadRowFunc& onBadRow = {}, const RowFilter& admit = {}) {
  std::vector<Value> args;
  const std::string sql = detail::SelectSql(m.Info(), q, args);
  std::optional<DbError> scanErr;
  auto r = db.Query(sql, args, [&](const Row& row) {
    if (admit && !admit(row)) return true;
    T& rec = slot();
    for (std::size_t i = 0; i < m.Size(); ++i) {
      if (!m.Read(rec, i, row)) {
        if (onBadRow) {
          onBadRow(row, detail::ScanError(m.Info(), i));
          return true;
        }
        scanErr = detail::ScanError(m.Info(), i);
        return false;
      }
    }
    take();
    return true;
  });
  if (!r) return std::unexpected(r.error());
  if (scanErr) return std::unexpected(*scanErr);
  return {};
}

// FindEach, collecting the records.
template <class T>
DbResult<std::vector<T>> Find(Database& db, const Model<T>& m, const QueryOptions& q,
                              const std::function<T()>& make = {}, const BadRowFunc& onBadRow = {}) {
  std::vector<T> out;
  auto r = FindEach(
      db, m, q, make, [&out](T&& rec) { out.push_back(std::move(rec)); }, onBadRow);
  if (!r) return std::unexpected(r.error());
  return out;
}

// The first matching row, in the query's order; "record not found" when no
// row matches.
template <class T>
DbResult<T> First(Database& db, const Model<T>& m, QueryOptions q, const std::function<T()>& make = {}) {
  q.limit = 1;
  auto rows = Find(db, m, q, make);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(DbError{0, kRecordNotFound});
  return std::move(rows->front());
}

}  // namespace sylvane::sqlite
