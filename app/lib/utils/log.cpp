#include "app/lib/utils/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace app {

const char* logLevelText(LogLevel level) {
    switch (level) {
        case LogLevel::verbose:
            return "LogLevel.verbose";
        case LogLevel::debug:
            return "LogLevel.debug";
        case LogLevel::info:
            return "LogLevel.info";
        case LogLevel::warning:
            return "LogLevel.warning";
        case LogLevel::error:
            return "LogLevel.error";
    }
    return "LogLevel.info";
}

LocalTime localTimeNow() {
    const auto now = std::chrono::system_clock::now();
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(us / 1'000'000);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    return {tm.tm_year + 1900,
            tm.tm_mon + 1,
            tm.tm_mday,
            tm.tm_hour,
            tm.tm_min,
            tm.tm_sec,
            static_cast<int>(us % 1'000'000)};
}

namespace {

std::string fraction(int micros) {
    const int ms = micros / 1000;
    const int rest = micros % 1000;
    return rest == 0 ? fmt::format("{:03d}", ms) : fmt::format("{:03d}{:03d}", ms, rest);
}

}  // namespace

std::string formatLogTime(const LocalTime& t) {
    return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{}", t.year, t.month, t.day, t.hour, t.minute,
                       t.second, fraction(t.micros));
}

std::string formatLogLine(const LocalTime& time, const std::string& tag, LogLevel level, const std::string& message) {
    std::string line;
    line.reserve(48 + tag.size() + message.size());
    line += '[';
    line += formatLogTime(time);
    line += "][";
    line += tag;
    line += "][";
    line += logLevelText(level);
    line += "]: ";
    line += message;
    return line;
}

std::string rotatedLogPath(const std::string& path, const LocalTime& t) {
    return fmt::format("{}_{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}.{}", path, t.year, t.month, t.day, t.hour,
                       t.minute, t.second, fraction(t.micros));
}

RollingFilePrinter::RollingFilePrinter() = default;
RollingFilePrinter::~RollingFilePrinter() { closeFile(); }

void RollingFilePrinter::setDirectory(const std::string& directory) {
    closeFile();
    _path = (std::filesystem::path(directory) / kFileName).string();
    _initialized = true;
    Log::print("log file path: " + _path);
    _rollLogFileIfNeeded();
}

void RollingFilePrinter::closeFile() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
    _inode = 0;
}

void RollingFilePrinter::_rollLogFileIfNeeded() {
    struct stat st {};
    if (::stat(_path.c_str(), &st) != 0) {
        closeFile();
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(_path).parent_path(), ec);
        const int fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0) {
            Log::print(std::string("Failed to create log file: ") + std::strerror(errno));
            return;
        }
        ::close(fd);
        return;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxBytes) {
        closeFile();
        if (::rename(_path.c_str(), rotatedLogPath(_path, now()).c_str()) != 0) {
            Log::print(std::string("Failed to create log file: ") + std::strerror(errno));
        }
        return;
    }
    // Another writer may have replaced the file: follow the path.
    if (_fd >= 0 && static_cast<uint64_t>(st.st_ino) != _inode) closeFile();
}

void RollingFilePrinter::log(const std::string& line) {
    if (!_initialized) {
        Log::print("Logger not initialized.");
        return;
    }
    _rollLogFileIfNeeded();
    if (_fd < 0) {
        _fd = ::open(_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (_fd < 0) return;
        struct stat st {};
        if (::fstat(_fd, &st) == 0) _inode = static_cast<uint64_t>(st.st_ino);
    }
    std::string whole = line;
    whole += '\n';
    // One write per line keeps lines whole; a failed append is not reported.
    [[maybe_unused]] const ssize_t written = ::write(_fd, whole.data(), whole.size());
}

namespace {

std::function<void(const std::string&)>& consoleSink() {
    static std::function<void(const std::string&)> sink;
    return sink;
}

}  // namespace

void Log::print(const std::string& text) {
    if (consoleSink()) {
        consoleSink()(text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void Log::setConsole(std::function<void(const std::string&)> console) { consoleSink() = std::move(console); }

RollingFilePrinter& Log::filePrinter() {
    static RollingFilePrinter printer;
    return printer;
}

void Log::setLogDirectory(const std::string& directory) { filePrinter().setDirectory(directory); }

LogLevel& Log::logLevel() {
    static LogLevel threshold = LogLevel::verbose;
    return threshold;
}

void Log::write(LogLevel level, const std::string& tag, const std::string& message) {
    if (static_cast<int>(logLevel()) > static_cast<int>(level)) return;
    const std::string line = formatLogLine(localTimeNow(), tag, level, message);
    print(line);
    filePrinter().log(line);
}

void Log::v(const std::string& message) { write(LogLevel::verbose, "Log", message); }
void Log::d(const std::string& message) { write(LogLevel::debug, "Log", message); }
void Log::i(const std::string& message, const std::string& tag) { write(LogLevel::info, tag, message); }
void Log::e(const std::string& message) { write(LogLevel::error, "Log", message); }

}  // namespace app
