/*
 * Turns an attribute value of any held type into text through FormatV.
 */
#include "sylvane/common/runtime/attribute.h"

#include "sylvane/common/runtime/vformat.h"

namespace sylvane::runtime {

std::string AttrValueText(const AttrValue& v) {
  return std::visit([](const auto& x) { return FormatV(x); }, v);
}

}  // namespace sylvane::runtime
