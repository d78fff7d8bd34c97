#pragma once

// The shape of one table (columns, keys, indexes, stamps) and the statement
// texts derived from it once and reused. Built before use, then only read:
// any thread.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sylvane::sqlite {

enum class ColumnType { kText, kInteger, kReal, kBlob };

// How the layer fills a column on writes.
enum class Stamp { kNone, kCreatedAt, kUpdatedAt };

struct ColumnInfo {
  std::string field;  // the record's field name, e.g. "FsIDOnCloud"
  std::string name;   // the column name, e.g. "fs_id_on_cloud"
  ColumnType type = ColumnType::kText;
  bool primaryKey = false;
  bool autoIncrement = false;  // integer key assigned by the database
  bool notNull = false;
  Stamp stamp = Stamp::kNone;
  std::string declType;  // overrides the type's name in CREATE when set
};

struct IndexInfo {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

struct OrderTerm {
  std::string column;
  bool desc = false;
};

// The shape of one table, from which every generic statement is derived.
// Statement texts are built once and reused, so the prepared-statement
// cache hits on every call.
class TableInfo {
 public:
  TableInfo() = default;
  explicit TableInfo(std::string table) : table_(std::move(table)) {}

  const std::string& Table() const { return table_; }
  void SetTable(std::string table) {
    table_ = std::move(table);
    Rebuild();
  }
  const std::vector<ColumnInfo>& Columns() const { return columns_; }
  const std::vector<IndexInfo>& Indexes() const { return indexes_; }
  void AddColumn(ColumnInfo c);
  void AddIndex(IndexInfo i);
  void SetCompositeKey(std::vector<std::string> columns) { compositeKey_ = std::move(columns); }
  const std::vector<std::string>& CompositeKey() const { return compositeKey_; }
  // Index of the primary key column, or -1.
  int PrimaryKey() const { return pk_; }
  // Column position by column name, or -1.
  int Find(std::string_view column) const;

  std::string ColumnDefinition(const ColumnInfo& c) const;
  std::string CreateTableSql() const;
  std::string CreateIndexSql(const IndexInfo& i) const;
  // INSERT of every column (or every column but an auto-increment key),
  // `rows` value groups.
  std::string InsertSql(bool withAutoKey, std::size_t rows) const;
  // The one-row forms of the above, built once.
  const std::string& InsertOneSql(bool withAutoKey) const { return withAutoKey ? insertAll_ : insertNoKey_; }
  // INSERT that turns into an update of every column when the key exists.
  const std::string& UpsertSql() const { return upsert_; }
  // UPDATE of every column but the key, by key.
  const std::string& UpdateAllByKeySql() const { return updateAll_; }
  // "SELECT <cols> FROM <table>"
  const std::string& SelectSql() const { return select_; }

  // Parses an order text of one or more comma-separated terms, each a
  // column of this table and an optional "asc"/"desc". Anything else gives
  // nothing, so no outside text ever reaches a statement.
  std::optional<std::vector<OrderTerm>> ParseOrder(std::string_view text) const;
  // The same for exactly one term: one column and an optional direction.
  std::optional<OrderTerm> ParseOrderTerm(std::string_view text) const;

 private:
  std::string table_;
  std::vector<ColumnInfo> columns_;
  std::vector<IndexInfo> indexes_;
  std::vector<std::string> compositeKey_;
  int pk_ = -1;
  // Built eagerly on every change so that shared models are read-only.
  void Rebuild();
  std::string insertAll_, insertNoKey_, upsert_, updateAll_, select_;
};

// Quotes an identifier for a statement.
std::string QuoteIdent(std::string_view ident);

}  // namespace sylvane::sqlite
