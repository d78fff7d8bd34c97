/*
 * Keeps one compiled RE2 expression behind a mutex and refuses paths whose extension it matches.
 * Set compiles before it takes the lock, and Check matches after releasing it, so neither holds up
 * the other for the length of a compile or a match.
 */
#include "sylvane/common/datatransfer/scanutil/category_pattern.h"

#include <re2/re2.h>

#include "sylvane/common/datatransfer/scanutil/mime_type.h"

namespace sylvane::datatransfer::scanutil {

CategoryFilter::CategoryFilter() = default;
CategoryFilter::~CategoryFilter() = default;

clienterror::Error CategoryFilter::Set(const std::string& expression) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(expression, opts);
  std::lock_guard lock(mu_);
  if (!re->ok()) {
    re_.reset();
    return clienterror::New(ErrCategoryRegexpInvalid, re->error(), "Expression", expression);
  }
  re_ = std::move(re);
  return {};
}

bool CategoryFilter::HasExpression() const {
  std::lock_guard lock(mu_);
  return re_ != nullptr;
}

clienterror::Error CategoryFilter::Check(std::string_view local_path) const {
  std::shared_ptr<const RE2> re;
  {
    std::lock_guard lock(mu_);
    // This copy keeps the expression alive if Set replaces it during the match.
    re = re_;
  }
  if (!re) return {};
  const std::string_view ext = FileExtension(local_path);
  if (RE2::PartialMatch(re2::StringPiece(ext.data(), ext.size()), *re)) return ErrFileExtNotPermitted;
  return {};
}

}  // namespace sylvane::datatransfer::scanutil
