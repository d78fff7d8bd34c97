/*
 * Runs SQL through one SQLite connection guarded by a recursive mutex. Open and OpenMemory both go
 * through OpenUri, which configures the raw handle before a Database takes ownership of it. Exec
 * and Query take the mutex, get a cached statement from Prepare, bind the arguments, step it under
 * LockedTableWait and reset it on the way out. A Transaction holds the same mutex, so its own
 * thread can re-enter Exec and Query while other threads wait. Close finalises the cache first,
 * and a null handle then marks the database as closed.
 */
#include "sylvane/common/sqlite/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

namespace sylvane::sqlite {

namespace {

constexpr int kBusyTimeoutMs = 5000;

DbError ClosedError() { return DbError{0, kDatabaseClosed}; }

// Binds args[0] to parameter 1 and so on, since SQLite counts parameters from 1. Too many
// arguments fail with SQLite's range error; parameters left without one read as NULL.
DbStatus BindAll(sqlite3_stmt* stmt, std::span<const Value> args, sqlite3* handle) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const int idx = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    const Value& v = args[i];
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(stmt, idx);
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, idx, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, idx, *d);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's arguments need not outlive
      // the call. An empty string still has a non-null data pointer and is stored as empty text,
      // not as NULL.
      rc = sqlite3_bind_text64(stmt, idx, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (const auto* b = std::get_if<Blob>(&v)) {
      rc = sqlite3_bind_blob64(stmt, idx, b->bytes.data(), b->bytes.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return std::unexpected(DbError{rc, sqlite3_errmsg(handle)});
  }
  return {};
}

// Resets a cached statement on every exit so it can be reused.
struct StmtReset {
  sqlite3_stmt* stmt;
  ~StmtReset() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

// With the shared cache, a table held by another handle of the same file in
// this process is reported as SQLITE_LOCKED at once: the busy timeout only
// covers other processes. Such a step is reset and tried again for as long as
// the busy timeout would wait. `restartable` is false once a row has been
// handed out, since a restart would hand it out again.
class LockedTableWait {
 public:
  bool Again(int rc, bool restartable) {
    // SQLITE_BUSY also ends here: the busy timeout has already done its waiting by the time that
    // code comes back.
    if (rc != SQLITE_LOCKED || !restartable) return false;
    const auto now = std::chrono::steady_clock::now();
    // The deadline starts at the first refusal, not at construction, so time spent running the
    // statement before it does not count.
    if (!give_up_) give_up_ = now + std::chrono::milliseconds(kBusyTimeoutMs);
    if (now >= *give_up_) return false;
    std::this_thread::sleep_for(pause_);
    // The sleeps grow 50, 100, 200 and so on up to 6400 microseconds; the next doubling, 12800, is
    // cut to 10000 and stays there.
    pause_ = std::min(pause_ * 2, std::chrono::microseconds(10'000));
    return true;
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> give_up_;
  std::chrono::microseconds pause_{50};
};

// The slash is kept as it is so that the directories of a path survive escaping. The parameter is
// unsigned because bytes above 127 must compare as positive numbers.
bool IsUnreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

}  // namespace

int Row::Size() const { return sqlite3_column_count(stmt_); }

// Copies what GetRef only points at. Use this when the value must outlive the current row, because
// SQLite may free or reuse that memory at the next step or reset.
Value Row::Get(int column) const {
  // An owning copy of the column as read in place.
  struct Own {
    Value operator()(std::monostate) const { return std::monostate{}; }
    Value operator()(std::int64_t v) const { return v; }
    Value operator()(double v) const { return v; }
    Value operator()(const TextRef& t) const { return std::string(t.text); }
    Value operator()(const BlobRef& b) const { return Blob{std::string(b.bytes)}; }
  };
  return std::visit(Own{}, GetRef(column));
}

// Columns count from 0. The type is read before any conversion, as SQLite leaves it undefined
// afterwards. The returned views are valid only while the statement stays on this row.
ValueRef Row::GetRef(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, column);
    case SQLITE_TEXT: {
      // The pointer first, then the length: the text conversion may move it.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
      return TextRef{p ? std::string_view(p, n) : std::string_view()};
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
      // SQLite gives a null pointer for a zero-length blob. It still comes back as an empty
      // BlobRef, distinct from the monostate of a NULL column.
      return BlobRef{p ? std::string_view(p, n) : std::string_view()};
    }
    default:
      return std::monostate{};
  }
}

namespace {
// Writes each byte that is not unreserved as a percent sign and two hex digits: "a?b" becomes
// "file:a%3Fb", as '?' is 0x3F. Unescaped, it would start the query part and cut the file name
// short.
std::string EscapeUriPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : path) {
    if (IsUnreserved(c)) {
      uri.push_back(static_cast<char>(c));
    } else {
      uri.push_back('%');
      uri.push_back(kHex[c >> 4]);
      uri.push_back(kHex[c & 0xf]);
    }
  }
  return uri;
}
}  // namespace

std::string Database::BuildUri(std::string_view path) {
  return EscapeUriPath(path) + "?cache=shared&mode=rwc&_journal_mode=WAL";
}

std::string Database::BuildMemoryUri(std::string_view name) {
  return EscapeUriPath(name) + "?cache=shared&mode=memory&_journal_mode=WAL";
}

DbResult<std::unique_ptr<Database>> Database::Open(const std::string& path) { return OpenUri(path, BuildUri(path)); }

DbResult<std::unique_ptr<Database>> Database::OpenMemory(const std::string& name) {
  return OpenUri(name, BuildMemoryUri(name));
}

DbResult<std::unique_ptr<Database>> Database::OpenUri(const std::string& path, const std::string& uri) {
  sqlite3* handle = nullptr;
  // Every use of the connection already holds mu_, so SQLite's own lock
  // per call (dozens per row read) would only repeat it. The shared cache
  // keeps its internal locks between connections.
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_SHAREDCACHE;
  int rc = sqlite3_open_v2(uri.c_str(), &handle, flags, nullptr);
  if (rc != SQLITE_OK) {
    // The message is copied before the close because it belongs to the handle. SQLite usually
    // hands out a handle even when opening fails, so it must be closed here too.
    DbError err{rc, handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc)};
    sqlite3_close_v2(handle);
    return std::unexpected(err);
  }
  // With extended codes off, a shared-cache conflict arrives as plain SQLITE_LOCKED, the value
  // LockedTableWait compares with.
  sqlite3_extended_result_codes(handle, 0);
  sqlite3_busy_timeout(handle, kBusyTimeoutMs);
  // The journal mode is not a URI parameter of SQLite itself.
  char* msg = nullptr;
  rc = sqlite3_exec(handle, "PRAGMA journal_mode=WAL", nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    DbError err{rc, msg ? msg : sqlite3_errstr(rc)};
    sqlite3_free(msg);
    sqlite3_close_v2(handle);
    return std::unexpected(err);
  }
  return std::unique_ptr<Database>(new Database(path, handle));
}

Database::Database(std::string path, sqlite3* handle)
    : path_(std::move(path)), handle_(handle), now_([] { return std::chrono::system_clock::now(); }) {}

Database::~Database() { (void)Close(); }

bool Database::IsClosed() const {
  std::lock_guard lock(mu_);
  return handle_ == nullptr;
}

// Waits while another thread runs a statement or holds a Transaction, since both keep mu_.
DbStatus Database::Close() {
  std::lock_guard lock(mu_);
  if (!handle_) return std::unexpected(ClosedError());
  // The statements must go first: sqlite3_close refuses with SQLITE_BUSY while one is left. After
  // such a refusal handle_ stays set, so the database still counts as open.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  const int rc = sqlite3_close(handle_);
  if (rc != SQLITE_OK) return std::unexpected(DbError{rc, sqlite3_errmsg(handle_)});
  handle_ = nullptr;
  return {};
}

DbError Database::LastError(int rc) const { return DbError{rc, sqlite3_errmsg(handle_)}; }

// The caller must hold mu_. The cache owns the returned statement, which stays valid until Close.
// No tail pointer is passed, so only the first statement of the text is compiled; ExecScript
// handles several.
DbResult<sqlite3_stmt*> Database::Prepare(std::string_view sql) {
  if (!handle_) return std::unexpected(ClosedError());
  // The key is the exact text and entries stay until Close, so varying values belong in the
  // arguments; built into the text, they would add an entry each time.
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  LockedTableWait wait;
  int rc;
  do {
    rc = sqlite3_prepare_v3(handle_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                            nullptr);
  } while (wait.Again(rc, true));
  if (rc != SQLITE_OK) return std::unexpected(LastError(rc));
  cache_.emplace(std::string(sql), stmt);
  return stmt;
}

DbResult<ExecResult> Database::Exec(std::string_view sql, std::span<const Value> args) {
  std::lock_guard lock(mu_);
  auto stmt = Prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  // Declared before binding so that a half-bound statement is cleaned up too, and after the lock
  // so that the reset runs while mu_ is still held.
  StmtReset reset{*stmt};
  if (auto b = BindAll(*stmt, args, handle_); !b) return std::unexpected(b.error());
  // A failed statement has no effect, so it may always run again.
  LockedTableWait wait;
  int rc;
  do {
    // Rows are discarded, but the statement must be stepped to SQLITE_DONE to complete.
    while ((rc = sqlite3_step(*stmt)) == SQLITE_ROW) {
    }
    // A reset keeps the bindings, so the retry runs with the same arguments.
    if (rc == SQLITE_LOCKED) sqlite3_reset(*stmt);
  } while (wait.Again(rc, true));
  if (rc != SQLITE_DONE) return std::unexpected(LastError(rc));
  // Read under the lock, before another thread's statement can change them. Both are connection
  // counters, so after a statement such as BEGIN they still show the last insert, update or
  // delete.
  return ExecResult{sqlite3_changes64(handle_), sqlite3_last_insert_rowid(handle_)};
}

// The callback runs with mu_ held: it may use this database on the same thread, but other threads
// wait until it returns. It must not run the same SQL text, which would fetch the very statement
// being stepped.
DbStatus Database::Query(std::string_view sql, std::span<const Value> args,
                         const std::function<bool(const Row&)>& onRow) {
  std::lock_guard lock(mu_);
  auto stmt = Prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  StmtReset reset{*stmt};
  if (auto b = BindAll(*stmt, args, handle_); !b) return std::unexpected(b.error());
  int rc;
  Row row(*stmt);
  LockedTableWait wait;
  bool delivered = false;
  for (;;) {
    rc = sqlite3_step(*stmt);
    if (rc == SQLITE_ROW) {
      delivered = true;
      // Stopping early is a success; StmtReset ends the unfinished read.
      if (!onRow(row)) return {};
      continue;
    }
    if (rc == SQLITE_LOCKED && !delivered) sqlite3_reset(*stmt);
    if (!wait.Again(rc, !delivered)) break;
  }
  if (rc != SQLITE_DONE) return std::unexpected(LastError(rc));
  return {};
}

DbStatus Database::ExecScript(std::string_view sql) {
  std::lock_guard lock(mu_);
  if (!handle_) return std::unexpected(ClosedError());
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  std::string text(sql);
  char* msg = nullptr;
  const int rc = sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    DbError err{rc, msg ? msg : sqlite3_errstr(rc)};
    sqlite3_free(msg);
    return std::unexpected(err);
  }
  return {};
}

DbResult<std::unique_ptr<Transaction>> Database::Begin() {
  // Taking the lock before BEGIN keeps other threads' statements out of the new transaction. A
  // second Begin on the same thread gets past the recursive lock, but SQLite refuses the nested
  // BEGIN.
  std::unique_ptr<Transaction> tx(new Transaction(*this));
  if (auto r = Exec("BEGIN"); !r) {
    // Nothing was begun, so the destructor must not send a ROLLBACK; it would undo an outer
    // transaction of this thread.
    tx->open_ = false;
    return std::unexpected(r.error());
  }
  return tx;
}

void Database::SetNow(NowFunc now) {
  std::lock_guard lock(mu_);
  now_ = std::move(now);
}

std::chrono::system_clock::time_point Database::Now() const {
  std::lock_guard lock(mu_);
  return now_();
}

// The lock lasts as long as this object, not just until Commit or Rollback, so drop the object to
// let other threads in. It must be destroyed on the thread that created it and before the
// Database.
Transaction::Transaction(Database& db) : db_(db), lock_(db.mu_) {}

Transaction::~Transaction() {
  if (open_) (void)Rollback();
}

DbStatus Transaction::Commit() {
  if (!open_) return std::unexpected(DbError{0, "sql: transaction has already been committed or rolled back"});
  auto r = db_.Exec("COMMIT");
  if (!r) {
    // A failed commit leaves the transaction open in SQLite; undo it.
    (void)db_.Exec("ROLLBACK");
    open_ = false;
    return std::unexpected(r.error());
  }
  open_ = false;
  return {};
}

DbStatus Transaction::Rollback() {
  if (!open_) return std::unexpected(DbError{0, "sql: transaction has already been committed or rolled back"});
  // Cleared before the statement runs, so a failed ROLLBACK is not sent again by the destructor.
  open_ = false;
  auto r = db_.Exec("ROLLBACK");
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace sylvane::sqlite
