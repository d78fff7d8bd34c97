#pragma once

// The player library's log lines (VLOG* macros, levels, tag, sinks).
// Callable from any thread; one write per line.

#include <atomic>
#include <cstdint>

#include "ostreo/turbo/version.h"

// The player library's log output. Every component logs through the VLOG*
// macros; a line is formatted only when the run-time level admits it.
namespace turbo {

enum LogLevel : int32_t {
    kLogDebug = 3,
    kLogInfo = 4,
    kLogWarn = 5,
    kLogError = 6,
};

// Tag written at the start of every line.
inline constexpr const char kLogTag[] = "[velora " VELORA_VERSION_TEXT "]";
// Size of the line buffer; a line holds at most kLogLineMax - 1 characters.
inline constexpr int kLogLineMax = 1024;

// The process-wide run-time level: a line of level L is written when this is
// at most L (3 writes everything, 7 nothing). Starts at 3.
extern std::atomic<int32_t> gRuntimeLogLevel;

// Set by the global settings when "rw.global.runtime_loglevel" is written.
void setRuntimeLogLevel(int32_t level);
int32_t runtimeLogLevel();

inline bool logLevelAdmits(int32_t level) { return gRuntimeLogLevel.load(std::memory_order_relaxed) <= level; }

// Receives every written line (the finished system line, without newline)
// while installed. The log listener installs one when it is switched on and
// removes it (nullptr) when switched off; it is called on the logging thread
// after the system sink, with no lock of the log output held.
using LogListenerHook = void (*)(int32_t level, const char* line);
void setLogListenerHook(LogListenerHook hook);

// Replaces the system sink (nullptr restores it). For tests that capture the
// output.
using LogSink = void (*)(const char* line);
void setLogSink(LogSink sink);

// Formats one line "%s [%s] [%s:%d] %s - " + format and writes it. Callers go
// through the macros, which check the level first.
void logLine(int32_t level, const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Letter of a level: D, I, W or E ("?" for anything else).
const char* logLevelLetter(int32_t level);

constexpr const char* fileBaseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') base = p + 1;
    }
    return base;
}

}  // namespace turbo

#if defined(__FILE_NAME__)
#define TURBO_FILE_NAME __FILE_NAME__
#else
#define TURBO_FILE_NAME (::turbo::fileBaseName(__FILE__))
#endif

// Posting site of a task: file name and line of the caller.
#define TURBO_HERE TURBO_FILE_NAME, __LINE__

#define VLOG_AT(level, format, ...)                                                                            \
    do {                                                                                                       \
        if (::turbo::logLevelAdmits(level))                                                                    \
            ::turbo::logLine((level), TURBO_FILE_NAME, __LINE__, __func__, format __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

#define VLOGD(format, ...) VLOG_AT(::turbo::kLogDebug, format __VA_OPT__(, ) __VA_ARGS__)
#define VLOGI(format, ...) VLOG_AT(::turbo::kLogInfo, format __VA_OPT__(, ) __VA_ARGS__)
#define VLOGW(format, ...) VLOG_AT(::turbo::kLogWarn, format __VA_OPT__(, ) __VA_ARGS__)
#define VLOGE(format, ...) VLOG_AT(::turbo::kLogError, format __VA_OPT__(, ) __VA_ARGS__)
