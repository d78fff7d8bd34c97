#pragma once

// The process-wide error hooks of the UI: the framework error handler that
// our UI code reports caught errors to (reportUiError), the builder of the
// placeholder shown where a part of the UI failed to build, and the
// listeners of uncaught errors of the UI task (each message the error text
// and the stack text). The exception recorder replaces the handler and the
// builder and keeps the previous ones. A hook's own failure is logged and
// dropped here, so no reporter ever sees it. UI thread only.
//
//   try { buildPage(); } catch (...) { reportUiError(ErrorDetails::current()); }

#include <any>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace app::high_available {

struct ErrorDetails {
    std::string exception;             // the thrown value's text form
    std::optional<std::string> stack;  // absent when none was taken
    // A recoverable exception, as opposed to a programming error (logic
    // errors, bad casts) or a thrown value of another kind.
    bool recoverable = false;
    // The details of what is being thrown (call inside a catch block).
    static ErrorDetails current();
};

using FrameworkErrorHandler = std::function<void(const ErrorDetails&)>;
// Answers the placeholder (the toolkit's item) for a part that failed.
using ErrorWidgetBuilder = std::function<std::any(const ErrorDetails&)>;
using UncaughtErrorListener = std::function<void(const std::vector<std::string>&)>;

FrameworkErrorHandler frameworkErrorHandler();
void setFrameworkErrorHandler(FrameworkErrorHandler handler);
ErrorWidgetBuilder errorWidgetBuilder();
void setErrorWidgetBuilder(ErrorWidgetBuilder builder);
void addUncaughtErrorListener(UncaughtErrorListener listener);

// The entry points for the UI code.
void reportUiError(const ErrorDetails& details) noexcept;
std::any buildErrorWidget(const ErrorDetails& details);
void reportUncaughtError(const std::vector<std::string>& message) noexcept;

}  // namespace app::high_available
