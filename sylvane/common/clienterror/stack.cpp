#include "sylvane/common/clienterror/stack.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <unwind.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <iterator>
#include <memory>
#include <mutex>

namespace sylvane::clienterror {

namespace {

void IgnoreError(void*, const char*, int) {}

backtrace_state* State() {
  // One state per process; libbacktrace keeps its own thread-safe caches.
  static backtrace_state* state = backtrace_create_state(nullptr, 1, &IgnoreError, nullptr);
  return state;
}

std::string Demangle(const char* name) {
  if (!name) return {};
  if (name[0] == '_' && name[1] == 'Z') {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    if (status == 0 && out) return out.get();
  }
  return name;
}

struct Collect {
  std::vector<Frame>* frames;
  bool any = false;
};

// Objects compiled through a compiler cache shared between checkouts name
// their sources relative to the build directory the compiler ran in; a frame
// shows the full path.
std::string FullSourcePath(const char* file) {
  if (!file || !*file) return {};
  std::filesystem::path p(file);
  if (p.is_absolute()) return std::string(file);
#ifdef SYLVANE_BUILD_DIR
  return (std::filesystem::path(SYLVANE_BUILD_DIR) / p).lexically_normal().string();
#else
  return std::string(file);
#endif
}

int OnPcInfo(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* c = static_cast<Collect*>(data);
  if (!function && !file) return 0;
  c->any = true;
  c->frames->push_back(Frame{Demangle(function), FullSourcePath(file), line});
  return 0;
}

void OnSymInfo(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  auto* name = static_cast<std::string*>(data);
  if (symname) *name = Demangle(symname);
}

struct UnwindState {
  void** out;
  std::size_t count;
  std::size_t max;
  int skip;
};

_Unwind_Reason_Code CollectFrame(_Unwind_Context* ctx, void* arg) {
  auto* st = static_cast<UnwindState*>(arg);
  if (st->skip > 0) {
    --st->skip;
    return _URC_NO_REASON;
  }
  if (st->count >= st->max) return _URC_END_OF_STACK;
  const auto ip = _Unwind_GetIP(ctx);
  if (ip == 0) return _URC_END_OF_STACK;
  st->out[st->count++] = reinterpret_cast<void*>(ip);
  return _URC_NO_REASON;
}

using UnwBacktraceFn = int (*)(void**, int);

// The system's libunwind walks a stack several times faster than the
// compiler's unwinder thanks to its per-thread frame cache. It is loaded
// privately so that its exception-unwinding entry points never replace the
// runtime's own.
UnwBacktraceFn FastUnwinder() {
#if defined(__SANITIZE_THREAD__)
  // Its per-thread cache is freed by a thread-exit hook that ThreadSanitizer's
  // runtime does not expect: a thread that captured a stack crashes on exit.
  return nullptr;
#endif
#if defined(__SANITIZE_ADDRESS__)
  // LeakSanitizer's exit check misreads the dynamic TLS of a library loaded
  // at run time and crashes once the main thread has used it.
  return nullptr;
#endif
  static const UnwBacktraceFn fn = []() -> UnwBacktraceFn {
    void* lib = ::dlopen("libunwind.so.8", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
    return reinterpret_cast<UnwBacktraceFn>(::dlsym(lib, "unw_backtrace"));
  }();
  return fn;
}

}  // namespace

[[gnu::noinline]] std::size_t RawBacktrace(void** out, std::size_t max, int skip) {
  if (max == 0) return 0;
  // Both unwinders report this function first.
  const std::size_t drop = static_cast<std::size_t>(std::max(skip, 0)) + 1;
  if (const UnwBacktraceFn fn = FastUnwinder()) {
    const std::size_t want = drop + max;
    void* local[64];
    std::vector<void*> heap;
    void** buf = local;
    if (want > std::size(local)) {
      heap.resize(want);
      buf = heap.data();
    }
    const int got = fn(buf, static_cast<int>(want));
    if (got <= 0 || static_cast<std::size_t>(got) <= drop) return 0;
    const std::size_t n = static_cast<std::size_t>(got) - drop;
    std::copy(buf + drop, buf + drop + n, out);
    return n;
  }
  UnwindState st{out, 0, max, static_cast<int>(drop)};
  _Unwind_Backtrace(&CollectFrame, &st);
  return st.count;
}

[[gnu::noinline]] std::vector<void*> CaptureReturnAddresses(int skip, std::size_t max) {
  std::vector<void*> out(max);
  // One more to step over this function.
  out.resize(RawBacktrace(out.data(), max, skip + 1));
  return out;
}

std::vector<Frame> ResolveFrames(std::span<void* const> pcs) {
  // libbacktrace reads a module's tables on first use through atomics of
  // its own that the thread checker cannot see; symbolising is rare and slow
  // anyway, so one lookup at a time.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::vector<Frame> frames;
  frames.reserve(pcs.size());
  backtrace_state* state = State();
  for (void* pc : pcs) {
    // A return address points past the call; look up the call itself.
    const auto addr = reinterpret_cast<uintptr_t>(pc) - 1;
    const std::size_t first = frames.size();
    Collect c{&frames};
    if (state) backtrace_pcinfo(state, addr, &OnPcInfo, &IgnoreError, &c);
    if (c.any) {
      // Debug info names a function by its bare name; the symbol table has
      // the qualified one for the outermost (not inlined) function.
      std::string qualified;
      if (state) backtrace_syminfo(state, addr, &OnSymInfo, &IgnoreError, &qualified);
      if (!qualified.empty() && frames.size() > first) frames.back().function = std::move(qualified);
    } else {
      Frame f;
      if (state) backtrace_syminfo(state, addr, &OnSymInfo, &IgnoreError, &f.function);
      if (f.function.empty()) f.function = fmt::format("{}", pc);
      frames.push_back(std::move(f));
    }
  }
  return frames;
}

std::string FormatFrame(const Frame& f) {
  return fmt::format("{}:{} {}", f.file.empty() ? "?" : f.file, f.line, f.function);
}

std::vector<std::string> SymbolizeFrames(std::span<void* const> pcs) {
  std::vector<std::string> out;
  for (const Frame& f : ResolveFrames(pcs)) out.push_back(FormatFrame(f));
  return out;
}

}  // namespace sylvane::clienterror
