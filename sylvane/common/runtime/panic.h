#pragma once

// The engine's "abort this operation" failure: thrown where an invariant
// breaks, caught and logged at the top of the worker (RunGuarded / Thread).
// It never crosses a package boundary as a return path. Any thread may raise
// one; only a worker's top level catches it.

#include <exception>
#include <string>
#include <vector>

namespace sylvane::runtime {

class Panic : public std::exception {
 public:
  // Captures the raw return addresses of the throw site, so the worker's
  // top-level handler can log where the failure happened.
  explicit Panic(std::string text);
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }
  const std::vector<void*>& frames() const { return frames_; }

 private:
  std::string text_;
  std::vector<void*> frames_;
};

[[noreturn]] void RaisePanic(std::string text);

}  // namespace sylvane::runtime
