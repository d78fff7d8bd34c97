#pragma once

// Paging and order options shared by the repositories' listings. Plain
// values; the order text is checked by the repository against its columns,
// never pasted into a statement.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace sylvane::repo {

// Paging and order of a listing; an absent field is "not given".
struct BaseListOption {
  std::optional<std::int64_t> Offset;
  std::optional<std::int64_t> Limit;
  // One or more "column [asc|desc]" terms; never used as statement text.
  std::optional<std::string> OrderBy;

  void SetOrderBy(std::string order) { OrderBy = std::move(order); }
  void SetLimit(std::int64_t limit) { Limit = limit; }
  void SetOffset(std::int64_t offset) { Offset = offset; }
};

// Sets some fields of a BaseListOption; applied in order, later ones win.
using OpFunc = std::function<void(BaseListOption&)>;

}  // namespace sylvane::repo
