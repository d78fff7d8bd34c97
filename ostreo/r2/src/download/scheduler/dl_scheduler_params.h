#pragma once

// Reading of the schedulers' parameter texts, "key=value&key=value...". The
// strategies of both sub-schedulers read their option text with it once, when
// they are made. Stateless; callable from any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace velora {

// Calls back, in text order, with each item's key and its value read as atoi
// reads it (0 without digits). Empty items, items without "=" and items whose
// "=" is the first or last character are skipped; a later item of the same key
// simply comes later.
void forEachSchedulerParam(const std::string& text, const std::function<void(std::string_view, int32_t)>& onItem);

}  // namespace velora
