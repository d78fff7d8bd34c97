#pragma once

// Call stacks: raw capture of the calling thread's return addresses and their
// lazy symbolisation into "file:line function" frames. Capture is cheap and
// may run on any thread; symbolising reads debug information and is slow, so
// callers do it only when a stack is shown.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace sylvane::clienterror {

struct Frame {
  std::string function;  // demangled; empty when unknown
  std::string file;      // full source path recorded at build time; empty when unknown
  int line = 0;
};

// Raw return addresses into `out` (at most `max`), the first being the
// caller of this function when `skip` is 0. Returns how many were stored.
std::size_t RawBacktrace(void** out, std::size_t max, int skip);

// Return addresses of the calling thread, starting `skip` frames above the
// caller of this function, at most `max` of them.
std::vector<void*> CaptureReturnAddresses(int skip, std::size_t max);

// Frames of the given return addresses, innermost first; an inlined call
// becomes a frame of its own, so the list may be longer than the input.
std::vector<Frame> ResolveFrames(std::span<void* const> pcs);

// "<file>:<line> <function>".
std::string FormatFrame(const Frame& f);

// FormatFrame of each resolved frame.
std::vector<std::string> SymbolizeFrames(std::span<void* const> pcs);

}  // namespace sylvane::clienterror
