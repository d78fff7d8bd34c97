#pragma once

// The debug trace switch: the environment variable "DEBUG" holds
// comma-separated flag names; a flag is on when one part equals its name
// exactly (case-sensitive, blanks not trimmed). A Tracer made by Init writes
// lines to standard output while its flag is on and does nothing otherwise.
// The hooks let tests read the variable and catch the lines; set them before
// tracing starts. Tracers are thread-safe.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace sylvane::sdk::kettu::debug {

class Tracer {
 public:
  Tracer() = default;
  explicit Tracer(bool on) : on_(on) {}
  bool On() const noexcept { return on_; }
  // Writes one line (the line break is added) when the flag is on.
  void Line(std::string_view line) const;
  template <class... Args>
  void operator()(fmt::format_string<Args...> format, Args&&... args) const {
    if (on_) Line(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  bool on_ = false;
};

// Reads "DEBUG" (through the get-env hook) once and returns the tracer of
// the flag name.
Tracer Init(std::string_view flag);

using GetEnvHook = std::function<std::optional<std::string>(const std::string& name)>;
using PrintHook = std::function<void(std::string_view line)>;
// Empty hooks restore the environment and standard output.
void SetGetEnvHook(GetEnvHook hook);
void SetPrintHook(PrintHook hook);

}  // namespace sylvane::sdk::kettu::debug
