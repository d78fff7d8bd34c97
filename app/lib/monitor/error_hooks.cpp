#include "app/lib/monitor/error_hooks.h"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "app/lib/core/uncaught_error.h"
#include "app/lib/monitor/log.h"
#include "app/lib/monitor/performance.h"

namespace app::high_available {

namespace {

struct Hooks {
    FrameworkErrorHandler handler = [](const ErrorDetails& details) {
        std::fprintf(stderr, "ui error: %s\n", details.exception.c_str());
    };
    ErrorWidgetBuilder builder = [](const ErrorDetails&) { return std::any(); };
    std::vector<UncaughtErrorListener> listeners;
};

Hooks& hooks() {
    static Hooks h;
    return h;
}

bool isRecoverable() {
    try {
        throw;
    } catch (const std::logic_error&) {
        return false;
    } catch (const std::bad_cast&) {
        return false;
    } catch (const std::exception&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

ErrorDetails ErrorDetails::current() {
    ErrorDetails details;
    details.exception = currentExceptionText();
    details.stack = stackText();
    details.recoverable = isRecoverable();
    return details;
}

FrameworkErrorHandler frameworkErrorHandler() { return hooks().handler; }
void setFrameworkErrorHandler(FrameworkErrorHandler handler) { hooks().handler = std::move(handler); }
ErrorWidgetBuilder errorWidgetBuilder() { return hooks().builder; }
void setErrorWidgetBuilder(ErrorWidgetBuilder builder) { hooks().builder = std::move(builder); }
void addUncaughtErrorListener(UncaughtErrorListener listener) {
    // From the first listener on, what escapes a future's continuation
    // reaches the listeners too.
    setUncaughtErrorSink([] {
        const auto details = ErrorDetails::current();
        reportUncaughtError({details.exception, details.stack.value_or("")});
    });
    hooks().listeners.push_back(std::move(listener));
}

void reportUiError(const ErrorDetails& details) noexcept {
    try {
        if (auto handler = hooks().handler) handler(details);
    } catch (...) {
        monitorLog("the error handler failed, dropped: " + currentExceptionText());
    }
}

std::any buildErrorWidget(const ErrorDetails& details) {
    try {
        if (auto builder = hooks().builder) return builder(details);
    } catch (...) {
        monitorLog("the error placeholder failed, dropped: " + currentExceptionText());
    }
    return {};
}

void reportUncaughtError(const std::vector<std::string>& message) noexcept {
    try {
        const auto listeners = hooks().listeners;
        for (const auto& listener : listeners) listener(message);
    } catch (...) {
        monitorLog("an uncaught-error listener failed, dropped: " + currentExceptionText());
    }
}

}  // namespace app::high_available
