#include "sylvane/common/runtime/panic.h"

#include <execinfo.h>

namespace sylvane::runtime {

Panic::Panic(std::string text) : text_(std::move(text)) {
  void* buf[64];
  int n = ::backtrace(buf, 64);
  // Drop this constructor's own frame.
  if (n > 1) frames_.assign(buf + 1, buf + n);
}

void RaisePanic(std::string text) { throw Panic(std::move(text)); }

}  // namespace sylvane::runtime
