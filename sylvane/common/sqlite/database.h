#pragma once

// One open SQLite file: a single connection serialised by a recursive lock,
// prepared statements cached by text, transactions that keep the connection
// for their thread until they end. Failures come back as DbError values.
// Thread-safe: any thread may run statements; a transaction is used only by
// the thread that began it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sylvane/common/sqlite/row.h"
#include "sylvane/common/sqlite/value.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sylvane::sqlite {

struct ExecResult {
  std::int64_t rowsAffected = 0;
  std::int64_t lastInsertId = 0;
};

class Transaction;

using NowFunc = std::function<std::chrono::system_clock::time_point()>;

// One open SQLite file: a single connection, serialised by a recursive lock
// so a transaction keeps the connection for its thread until it ends, and a
// cache of prepared statements keyed by statement text.
class Database {
 public:
  // Opens (creating when missing) the file at `path` through the URI
  // "file:<escaped path>?cache=shared&mode=rwc&_journal_mode=WAL" and turns
  // on write-ahead logging. A lock held by another process, or a table held
  // by another handle of the same file in this process, is waited for up to
  // a busy timeout of five seconds.
  static DbResult<std::unique_ptr<Database>> Open(const std::string& path);
  // Opens the shared in-memory database named `name` through
  // "file:<escaped name>?cache=shared&mode=memory&_journal_mode=WAL": every
  // handle of this process opened under the name sees the same content,
  // which ends with the last handle.
  static DbResult<std::unique_ptr<Database>> OpenMemory(const std::string& name);

  // The URI for `path`; characters with a meaning in a URI are escaped.
  static std::string BuildUri(std::string_view path);
  static std::string BuildMemoryUri(std::string_view name);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Finalises the cached statements and closes the connection. A second
  // close reports the database as closed.
  DbStatus Close();
  bool IsClosed() const;

  const std::string& Path() const { return path_; }
  // Name of the database engine, as repositories label their metrics.
  static constexpr const char* kDialect = "sqlite";

  // Runs one statement with bound arguments.
  DbResult<ExecResult> Exec(std::string_view sql, std::span<const Value> args = {});
  // Runs a query; `onRow` is called for each row, a false return stops.
  DbStatus Query(std::string_view sql, std::span<const Value> args, const std::function<bool(const Row&)>& onRow);
  // Runs statement text without arguments and without caching (schema work).
  DbStatus ExecScript(std::string_view sql);

  // Begins a transaction that holds the connection for the calling thread
  // until it is committed or rolled back.
  DbResult<std::unique_ptr<Transaction>> Begin();

  // The clock used to stamp CreatedAt/UpdatedAt; tests inject one.
  void SetNow(NowFunc now);
  std::chrono::system_clock::time_point Now() const;

 private:
  friend class Transaction;
  Database(std::string path, sqlite3* handle);
  DbResult<sqlite3_stmt*> Prepare(std::string_view sql);
  DbError LastError(int rc) const;
  static DbResult<std::unique_ptr<Database>> OpenUri(const std::string& path, const std::string& uri);

  std::string path_;
  sqlite3* handle_;
  mutable std::recursive_mutex mu_;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  NowFunc now_;
};

// An open transaction; rolls back when dropped without a commit.
class Transaction {
 public:
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  DbStatus Commit();
  DbStatus Rollback();
  Database& Db() { return db_; }

 private:
  friend class Database;
  explicit Transaction(Database& db);
  Database& db_;
  std::unique_lock<std::recursive_mutex> lock_;
  bool open_ = true;
};

}  // namespace sylvane::sqlite
