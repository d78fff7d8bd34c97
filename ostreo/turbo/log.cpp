#include "ostreo/turbo/log.h"

#include <cstdarg>
#include <cstdio>

#include "ostreo/turbo/platform/platform.h"

namespace turbo {

std::atomic<int32_t> gRuntimeLogLevel{kLogDebug};

namespace {
std::atomic<LogListenerHook> gListenerHook{nullptr};
std::atomic<LogSink> gSink{nullptr};
}  // namespace

void setRuntimeLogLevel(int32_t level) { gRuntimeLogLevel.store(level, std::memory_order_relaxed); }

int32_t runtimeLogLevel() { return gRuntimeLogLevel.load(std::memory_order_relaxed); }

void setLogListenerHook(LogListenerHook hook) { gListenerHook.store(hook, std::memory_order_release); }

void setLogSink(LogSink sink) { gSink.store(sink, std::memory_order_release); }

const char* logLevelLetter(int32_t level) {
    switch (level) {
        case kLogDebug:
            return "D";
        case kLogInfo:
            return "I";
        case kLogWarn:
            return "W";
        case kLogError:
            return "E";
        default:
            return "?";
    }
}

void logLine(int32_t level, const char* file, int line, const char* function, const char* format, ...) {
    if (!logLevelAdmits(level)) return;
    char buffer[kLogLineMax + 1] = {};
    int used = std::snprintf(buffer, kLogLineMax, "%s [%s] [%s:%d] %s - ", kLogTag, logLevelLetter(level),
                             file != nullptr ? file : "", line, function != nullptr ? function : "");
    if (used < 0) used = 0;
    if (used < kLogLineMax - 1 && format != nullptr) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(buffer + used, static_cast<size_t>(kLogLineMax - used), format, args);
        va_end(args);
    }

    LogSink sink = gSink.load(std::memory_order_acquire);
    if (sink != nullptr) {
        sink(buffer);
    } else {
        logImpl(buffer);
    }
    LogListenerHook hook = gListenerHook.load(std::memory_order_acquire);
    if (hook != nullptr) hook(level, buffer);
}

}  // namespace turbo
