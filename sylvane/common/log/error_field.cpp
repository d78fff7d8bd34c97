/*
 * Turns an error into log fields in two stages: option functions fill an ErrorLogOption, then the
 * span overload of ErrorWithOption reads it to choose the fields. The other entry points end in
 * that overload, ErrorWithStack after reducing its options to the frame settings. An option left
 * unset counts as off.
 */
#include "sylvane/common/log/error_field.h"

#include <algorithm>

namespace sylvane::log {

ErrorLogOptionFunc WithErrorChain() {
  return [](ErrorLogOption& o) { o.withErrorChain = true; };
}
ErrorLogOptionFunc WithDetail() {
  return [](ErrorLogOption& o) { o.withDetail = true; };
}
ErrorLogOptionFunc WithStack() {
  return [](ErrorLogOption& o) { o.withStack = true; };
}
ErrorLogOptionFunc WithStackFrameCnt(std::uint8_t count, bool from_top) {
  return [count, from_top](ErrorLogOption& o) {
    o.withStackFrameCnt = count;
    o.fromTopFrame = from_top;
  };
}

std::vector<Field> ErrorWithOption(const clienterror::Error& err, std::initializer_list<ErrorLogOptionFunc> opts) {
  return ErrorWithOption(err, std::span<const ErrorLogOptionFunc>(opts.begin(), opts.size()));
}

std::vector<Field> ErrorWithOption(const clienterror::Error& err, std::span<const ErrorLogOptionFunc> opts) {
  const clienterror::ErrorImpl* c = clienterror::TryAsError(err);
  if (!c) return {Error(err)};
  ErrorLogOption o;
  // Options run in order, so a later one overrides an earlier one; empty functions are skipped.
  for (const auto& fn : opts) {
    if (fn) fn(o);
  }
  std::vector<Field> fields;
  fields.push_back(String("Error", c->Text()));
  if (o.withErrorChain.value_or(false)) fields.push_back(String("ErrChain", c->ErrorChain()));
  if (o.withDetail.value_or(false)) {
    // If the details can't be rendered, the field is still written, with an empty text.
    fields.push_back(String("ErrDetail", clienterror::DetailsJson(c->AllDetails()).value_or("")));
  }
  if (o.withStack.value_or(false)) {
    const auto stack = c->Stack();
    const auto n = static_cast<std::ptrdiff_t>(stack.size());
    std::ptrdiff_t start = 0;
    std::ptrdiff_t end = n;
    // With 10 frames and a count of 3, from_top keeps indexes 7 to 9, otherwise 0 to 2. A count of
    // 20 gives start -10 or end 20, which the clamps below bring back to the whole stack. A count
    // of 0 leaves the text empty.
    if (o.withStackFrameCnt) {
      const std::ptrdiff_t cnt = *o.withStackFrameCnt;
      if (o.fromTopFrame.value_or(false)) {
        start = n - cnt;
      } else {
        end = cnt;
      }
    }
    start = std::max<std::ptrdiff_t>(start, 0);
    end = std::min(end, n);
    std::string text;
    for (std::ptrdiff_t i = start; i < end; ++i) {
      text += stack[static_cast<std::size_t>(i)];
      text += '\n';
    }
    fields.push_back(String("ErrStack", std::move(text)));
  }
  return fields;
}

std::vector<Field> ErrorWithStack(const clienterror::Error& err, std::initializer_list<ErrorLogOptionFunc> opts) {
  ErrorLogOption o;
  for (const auto& fn : opts) {
    if (fn) fn(o);
  }
  if (o.withStackFrameCnt) {
    // A direction that was never set becomes false, which keeps the innermost frames.
    return ErrorWithOption(err, {WithErrorChain(), WithDetail(), WithStack(),
                                 WithStackFrameCnt(*o.withStackFrameCnt, o.fromTopFrame.value_or(false))});
  }
  return ErrorWithOption(err, {WithErrorChain(), WithDetail(), WithStack()});
}

}  // namespace sylvane::log
