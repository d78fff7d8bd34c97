#pragma once

// Forgiving JSON object reading for application option texts. Pure function,
// callable from any thread.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velora {

// Reads a JSON object the forgiving way the application's texts need: the
// members completed before a syntax error are kept, and a text that does not
// start with an object gives an empty object. Never throws.
nlohmann::json readJsonObjectLenient(std::string_view text);

}  // namespace velora
