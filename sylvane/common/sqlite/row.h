#pragma once

// One result row of a running statement, and columns read in place from it.
// A Row and every view it hands out are valid only inside the row callback.

#include <cstdint>
#include <string_view>
#include <variant>

#include "sylvane/common/sqlite/value.h"

struct sqlite3_stmt;

namespace sylvane::sqlite {

// Text and blob bytes that still belong to the statement: they change or go
// when it steps on, so a decoder copies what it keeps.
struct TextRef {
  std::string_view text;
};
struct BlobRef {
  std::string_view bytes;
};
// A column as stored, without copying its bytes.
using ValueRef = std::variant<std::monostate, std::int64_t, double, TextRef, BlobRef>;

class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int Size() const;
  // A copy of the column.
  Value Get(int column) const;
  // The column in place, for decoders that copy only what they keep.
  ValueRef GetRef(int column) const;

 private:
  sqlite3_stmt* stmt_;
};

}  // namespace sylvane::sqlite
