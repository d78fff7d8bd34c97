#pragma once

// Log fields that render an error, especially a client error (text, verbose
// form with details and stack, cause chain). Pure field builders: they read the
// error and return fields; any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/log/field.h"

namespace sylvane::log {

struct ErrorLogOption {
  std::optional<bool> withErrorChain;
  std::optional<bool> withDetail;
  std::optional<bool> withStack;
  std::optional<std::uint8_t> withStackFrameCnt;
  std::optional<bool> fromTopFrame;
};
using ErrorLogOptionFunc = std::function<void(ErrorLogOption&)>;

ErrorLogOptionFunc WithErrorChain();
ErrorLogOptionFunc WithDetail();
ErrorLogOptionFunc WithStack();
// Keeps `count` frames: the outermost ones when `from_top`, else the innermost.
ErrorLogOptionFunc WithStackFrameCnt(std::uint8_t count, bool from_top);

// "Error" (and, as the options ask, "ErrChain", "ErrDetail", "ErrStack") for
// a chain holding a client error; otherwise the one field Error(err).
std::vector<Field> ErrorWithOption(const clienterror::Error& err, std::initializer_list<ErrorLogOptionFunc> opts = {});
std::vector<Field> ErrorWithOption(const clienterror::Error& err, std::span<const ErrorLogOptionFunc> opts);
// As ErrorWithOption with chain, details and stack always on; only a frame
// count among the options matters.
std::vector<Field> ErrorWithStack(const clienterror::Error& err, std::initializer_list<ErrorLogOptionFunc> opts = {});

}  // namespace sylvane::log
