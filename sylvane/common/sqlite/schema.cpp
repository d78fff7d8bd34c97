/*
 * Derives the SQL texts for one table from its columns, keys and indexes, and checks outside order
 * texts against those columns. AddColumn rebuilds the cached insert, select, upsert and update
 * texts each time, so the getters merely return strings. The order of columns_ fixes the order of
 * placeholders and result positions, and callers bind and read by it. CREATE texts are built on
 * request, as are inserts of several rows.
 */
#include "sylvane/common/sqlite/schema.h"

#include <fmt/format.h>

#include <cctype>

namespace sylvane::sqlite {

namespace {
const char* TypeName(ColumnType t) {
  switch (t) {
    case ColumnType::kText:
      return "text";
    case ColumnType::kInteger:
      return "integer";
    case ColumnType::kReal:
      return "real";
    case ColumnType::kBlob:
      return "blob";
  }
  // Reached only by a value outside the enumerators.
  return "text";
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values
  // other than EOF, which a plain char may hold.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}
}  // namespace

std::string QuoteIdent(std::string_view ident) {
  std::string out = "`";
  for (char c : ident) {
    // A backtick inside the name is doubled, so it cannot end the quoted identifier early.
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  out.push_back('`');
  return out;
}

void TableInfo::AddColumn(ColumnInfo c) {
  // The size before the push is the position the new column will get, so this must come before
  // push_back.
  if (c.primaryKey) pk_ = static_cast<int>(columns_.size());
  columns_.push_back(std::move(c));
  Rebuild();
}

void TableInfo::AddIndex(IndexInfo i) { indexes_.push_back(std::move(i)); }

int TableInfo::Find(std::string_view column) const {
  for (std::size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i].name == column) return static_cast<int>(i);
  return -1;
}

std::string TableInfo::ColumnDefinition(const ColumnInfo& c) const {
  // A non-empty declType replaces the type's own name. Keys are not written here but as a table
  // constraint in CreateTableSql.
  std::string def =
      fmt::format("{} {}", QuoteIdent(c.name), c.declType.empty() ? std::string(TypeName(c.type)) : c.declType);
  if (c.notNull) def += " NOT NULL";
  return def;
}

std::string TableInfo::CreateTableSql() const {
  std::string sql = fmt::format("CREATE TABLE {} (", QuoteIdent(table_));
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i) sql += ",";
    sql += ColumnDefinition(columns_[i]);
  }
  // For a single key declared exactly as integer, SQLite makes this column an alias of the rowid,
  // which is why an insert that leaves it out gets a number assigned.
  if (pk_ >= 0) sql += fmt::format(",PRIMARY KEY ({})", QuoteIdent(columns_[static_cast<std::size_t>(pk_)].name));
  // The composite key is used only when no column is marked as the primary key, as a table can
  // have just one PRIMARY KEY clause.
  if (pk_ < 0 && !compositeKey_.empty()) {
    std::string keys;
    for (const auto& k : compositeKey_) {
      if (!keys.empty()) keys += ",";
      keys += QuoteIdent(k);
    }
    sql += fmt::format(",PRIMARY KEY ({})", keys);
  }
  sql += ")";
  return sql;
}

std::string TableInfo::CreateIndexSql(const IndexInfo& i) const {
  std::string cols;
  for (std::size_t k = 0; k < i.columns.size(); ++k) {
    if (k) cols += ",";
    cols += QuoteIdent(i.columns[k]);
  }
  // IF NOT EXISTS looks at the index name alone, so changing the columns under an old name leaves
  // the stored index as it was.
  return fmt::format("CREATE {}INDEX IF NOT EXISTS {} ON {}({})", i.unique ? "UNIQUE " : "", QuoteIdent(i.name),
                     QuoteIdent(table_), cols);
}

std::string TableInfo::InsertSql(bool withAutoKey, std::size_t rows) const {
  std::string cols, group;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    const auto& c = columns_[i];
    if (c.autoIncrement && !withAutoKey) continue;
    // Tests the text and not the position, since a skipped key in first place would otherwise
    // leave a leading comma.
    if (!cols.empty()) {
      cols += ",";
      group += ",";
    }
    cols += QuoteIdent(c.name);
    group += "?";
  }
  std::string sql = fmt::format("INSERT INTO {} ({}) VALUES ", QuoteIdent(table_), cols);
  for (std::size_t r = 0; r < rows; ++r) {
    if (r) sql += ",";
    sql += "(" + group + ")";
  }
  return sql;
}

void TableInfo::Rebuild() {
  insertAll_ = InsertSql(true, 1);
  insertNoKey_ = InsertSql(false, 1);
  std::string cols;
  for (std::size_t i = 0; i < columns_.size(); ++i) {
    if (i) cols += ",";
    cols += QuoteIdent(columns_[i].name);
  }
  select_ = fmt::format("SELECT {} FROM {}", cols, QuoteIdent(table_));
  upsert_ = insertAll_;
  updateAll_.clear();
  // Without a single-column key, the upsert stays a plain insert and the update text stays empty.
  if (pk_ < 0) return;
  const std::string key = QuoteIdent(columns_[static_cast<std::size_t>(pk_)].name);
  upsert_ += fmt::format(" ON CONFLICT ({}) DO UPDATE SET ", key);
  updateAll_ = fmt::format("UPDATE {} SET ", QuoteIdent(table_));
  bool first = true;
  for (const auto& c : columns_) {
    if (c.primaryKey) continue;
    if (!first) {
      upsert_ += ",";
      updateAll_ += ",";
    }
    first = false;
    // The name excluded stands for the row the insert tried to add, so the update needs no further
    // arguments and binds exactly like the full insert.
    upsert_ += fmt::format("{0}=excluded.{0}", QuoteIdent(c.name));
    updateAll_ += QuoteIdent(c.name) + "=?";
  }
  // The key is bound last. With columns id, name and size the text sets name and size where id
  // matches, so the arguments are name, size, id.
  updateAll_ += fmt::format(" WHERE {}=?", key);
}

std::optional<std::vector<OrderTerm>> TableInfo::ParseOrder(std::string_view text) const {
  std::vector<OrderTerm> terms;
  std::string_view rest = text;
  while (true) {
    const auto comma = rest.find(',');
    std::string_view term = Trim(rest.substr(0, comma));
    // Refuses empty text as well as a leading, doubled or trailing comma.
    if (term.empty()) return std::nullopt;
    const auto space = term.find_first_of(" \t");
    std::string_view column = term.substr(0, space);
    std::string dir;
    // Everything after the column counts as the direction, so "name desc x" gives "desc x" and is
    // refused below. For "name DESC, size" the first term gives "desc" and the second an empty
    // direction, which means ascending.
    if (space != std::string_view::npos) dir = Lower(Trim(term.substr(space)));
    if (Find(column) < 0) return std::nullopt;
    if (!dir.empty() && dir != "asc" && dir != "desc") return std::nullopt;
    terms.push_back(OrderTerm{std::string(column), dir == "desc"});
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return terms;
}

std::optional<OrderTerm> TableInfo::ParseOrderTerm(std::string_view text) const {
  // Checked up front so that a list is refused without being parsed.
  if (text.find(',') != std::string_view::npos) return std::nullopt;
  auto terms = ParseOrder(text);
  if (!terms || terms->size() != 1) return std::nullopt;
  return std::move(terms->front());
}

}  // namespace sylvane::sqlite
