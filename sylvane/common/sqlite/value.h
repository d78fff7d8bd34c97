#pragma once

// SQLite values, the record layer's error value (result code and text) and
// the texts callers match on. Plain values; any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

namespace sylvane::sqlite {

// Bytes stored as a SQLite blob (text and blob bind differently).
struct Blob {
  std::string bytes;
  friend bool operator==(const Blob&, const Blob&) = default;
};

// One SQLite value: NULL, integer, real, text or blob.
using Value = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

// A failure of the record layer: the SQLite result code (0 for the layer's
// own refusals) and the text callers match on.
struct DbError {
  int code = 0;
  std::string message;
};

// Text of the layer's error for a query that matched no row.
inline constexpr const char* kRecordNotFound = "record not found";
// Text of the refusal of a delete or update without any condition.
inline constexpr const char* kMissingWhere = "WHERE conditions required";
// Text of the refusal of a multi-row insert of nothing.
inline constexpr const char* kEmptySlice = "empty slice found";
// Text of any use of a closed database.
inline constexpr const char* kDatabaseClosed = "sql: database is closed";

inline bool IsRecordNotFound(const DbError& e) { return e.code == 0 && e.message == kRecordNotFound; }

template <class T>
using DbResult = std::expected<T, DbError>;
using DbStatus = std::expected<void, DbError>;

}  // namespace sylvane::sqlite
