/*
 * Checks the order a listing asks for against fixed column lists, and turns a time into an update
 * condition. ParseOrderBy builds terms from text, while CheckOrderBy tests terms a caller has
 * already built. Both decide through OrderAllowed and fail through OrderRefused, so a bad column
 * gives the same error code either way.
 */
#include "sylvane/common/datatransfer/dao/options.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "sylvane/common/datatransfer/dao/codecs.h"
#include "sylvane/common/datatransfer/dao/transfer_db.h"

namespace sylvane::datatransfer::dao {

namespace {

constexpr std::array<std::string_view, 14> kTaskOrder = {
    "create_id",  "create_time", "task_id", "priority",      "next_retry_time", "state",           "paused",
    "start_time", "end_time",    "size",    "retried_count", "local_path",      "cloud_file_name", "task_type"};
constexpr std::array<std::string_view, 8> kHistoryOrder = {"id",        "end_time",   "start_time", "file_size",
                                                           "file_name", "local_path", "state",      "action"};
constexpr std::array<std::string_view, 6> kScanOrder = {"create_time",     "task_id", "priority",
                                                        "next_retry_time", "state",   "local_path"};

// The result is a view into the caller's text. The casts matter because isspace is undefined for
// negative char values, which non-ASCII bytes can be.
std::string_view OrderTrim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Exact, case-sensitive match: "size" passes, "Size" does not.
bool OrderAllowed(std::string_view column, std::span<const std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), column) != allowed.end();
}

clienterror::Error OrderRefused(std::string_view term) {
  return clienterror::New(ErrInvalidListOption, "order term refused", "OrderBy", std::string(term));
}

}  // namespace

std::span<const std::string_view> TaskOrderColumns() { return kTaskOrder; }
std::span<const std::string_view> HistoryOrderColumns() { return kHistoryOrder; }
std::span<const std::string_view> ScanTaskOrderColumns() { return kScanOrder; }

// For "create_id DESC, size" the first pass cuts at the comma and yields create_id descending; the
// second trims " size" and, with no direction given, yields size ascending. The first bad term
// ends the parse and no partial list is returned.
clienterror::Result<std::vector<OrderTerm>> ParseOrderBy(std::string_view text,
                                                         std::span<const std::string_view> allowed) {
  std::vector<OrderTerm> out;
  std::string_view rest = text;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view term = OrderTrim(rest.substr(0, comma));
    const auto space = term.find_first_of(" \t");
    const std::string_view column = term.substr(0, space);
    std::string dir;
    if (space != std::string_view::npos)
      for (char c : OrderTrim(term.substr(space)))
        dir.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // An empty column catches empty text, a doubled comma and a trailing one. Text after the
    // direction stays in dir, so "size desc x" is refused too.
    if (column.empty() || !OrderAllowed(column, allowed) || (!dir.empty() && dir != "asc" && dir != "desc"))
      return std::unexpected(OrderRefused(term));
    out.push_back(OrderTerm{std::string(column), dir == "desc" ? SortDirection::kDesc : SortDirection::kAsc});
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return out;
}

clienterror::Error CheckOrderBy(const std::vector<OrderTerm>& order, std::span<const std::string_view> allowed) {
  for (const auto& t : order)
    if (!OrderAllowed(t.Column, allowed)) return OrderRefused(t.Column);
  return {};
}

// Conditions is keyed by column, so a second call for the same column replaces the first.
UpdateTaskOption& UpdateTaskOption::AddCondition(std::string column, runtime::SysTime t) {
  Conditions[std::move(column)] = sqlite::Value{TimeText(t)};
  return *this;
}

}  // namespace sylvane::datatransfer::dao
