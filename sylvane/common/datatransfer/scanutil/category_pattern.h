#pragma once

// The upload policy's file-category filter: an RE2 expression matched
// against the extension of a task's local path (dot included). A path whose
// extension the expression matches, anywhere in the text, is refused with
// ErrFileExtNotPermitted. Thread-safe: Set may run while Check runs; a check
// sees the old or the new expression whole.
//
//   CategoryFilter f;
//   if (auto err = f.Set(R"(^\.(exe|bat)$)"); err) ...;   // syntax error
//   f.Check("/tmp/setup.exe");                           // ErrFileExtNotPermitted

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "sylvane/common/clienterror/client_error.h"

namespace re2 {
class RE2;
}

namespace sylvane::datatransfer::scanutil {

inline const clienterror::Code ErrFileExtNotPermitted{"ErrFileExtNotPermitted"};
SYLVANE_ERROR_CODE(ErrCategoryRegexpInvalid);

class CategoryFilter {
 public:
  CategoryFilter();
  ~CategoryFilter();

  // Compiles `expression` (RE2 syntax) and uses it from now on. On a syntax
  // error the filter has no expression and the error (with RE2's text) is
  // returned. An empty text compiles like any other: it matches every
  // extension, the empty one included.
  clienterror::Error Set(const std::string& expression);
  // No expression: every path passes.
  clienterror::Error Check(std::string_view local_path) const;
  bool HasExpression() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const re2::RE2> re_;
};

}  // namespace sylvane::datatransfer::scanutil
