/*
 * Decides once, in Init, whether a flag is listed in DEBUG, and lets the resulting Tracer write
 * lines to the print hook or to standard output. Both hooks are shared state behind one mutex,
 * held just long enough to copy or replace a hook.
 */
#include "sylvane/sdk/kettu/debug.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace sylvane::sdk::kettu::debug {
namespace {

std::mutex& DebugHookMutex() {
  static std::mutex mu;
  return mu;
}
GetEnvHook& DebugGetEnvHook() {
  static GetEnvHook hook;
  return hook;
}
std::shared_ptr<const PrintHook>& DebugPrintHook() {
  static std::shared_ptr<const PrintHook> hook;
  return hook;
}

}  // namespace

void Tracer::Line(std::string_view line) const {
  if (!on_) return;
  std::shared_ptr<const PrintHook> hook;
  {
    std::lock_guard lock(DebugHookMutex());
    // The copied pointer keeps the hook alive if it is replaced meanwhile, and calling it after
    // the lock is gone lets a hook trace or set hooks without a deadlock.
    hook = DebugPrintHook();
  }
  if (hook && *hook) {
    (*hook)(line);
    return;
  }
  std::string out(line);
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

Tracer Init(std::string_view flag) {
  std::optional<std::string> value;
  GetEnvHook hook;
  {
    std::lock_guard lock(DebugHookMutex());
    hook = DebugGetEnvHook();
  }
  // A hook that returns nothing means the variable is unset; the real environment is not asked
  // then.
  if (hook) {
    value = hook("DEBUG");
  } else if (const char* v = std::getenv("DEBUG")) {
    value = std::string(v);
  }
  if (!value) return Tracer(false);
  std::string_view rest = *value;
  for (;;) {
    const auto comma = rest.find(',');
    // For "a,b" the first round compares "a", the second "b". Without a comma, substr takes the
    // whole rest.
    if (rest.substr(0, comma) == flag) return Tracer(true);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return Tracer(false);
}

void SetGetEnvHook(GetEnvHook hook) {
  std::lock_guard lock(DebugHookMutex());
  DebugGetEnvHook() = std::move(hook);
}

void SetPrintHook(PrintHook hook) {
  std::lock_guard lock(DebugHookMutex());
  DebugPrintHook() = hook ? std::make_shared<const PrintHook>(std::move(hook)) : nullptr;
}

}  // namespace sylvane::sdk::kettu::debug
