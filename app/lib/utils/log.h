#pragma once

// The app's log: one line per message, "[<local time>][<tag>][LogLevel.<level>]: <message>",
// printed to standard output and appended to the rolling log file
// "trelvo_player_log.txt" once its folder is known (setLogDirectory). The file
// is moved aside under a dated name when it is above 5,242,880 bytes before
// a line is added. Messages must not hold tokens: callers redact
// (utils/redact.h). UI thread only.
//
//   Log::setLogDirectory(documentsDir);
//   Log::i("socket connected");
//   Log::i("ready", "Player");

#include <cstdint>
#include <functional>
#include <string>

namespace app {

enum class LogLevel { verbose = 0, debug = 1, info = 2, warning = 3, error = 4 };

const char* logLevelText(LogLevel level);

// A local time down to the microsecond.
struct LocalTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
    int micros = 0;  // 0..999999
};
LocalTime localTimeNow();

// "2024-05-06 07:08:09.123" with "456" added when the microseconds are not zero.
std::string formatLogTime(const LocalTime& time);
std::string formatLogLine(const LocalTime& time, const std::string& tag, LogLevel level, const std::string& message);
// The rotated name: path + "_" + ISO time with ":" as "-" ("..._2024-05-06T07-08-09.123").
std::string rotatedLogPath(const std::string& path, const LocalTime& time);

// Owns the log file. One size query per line; the append handle stays open
// until the file is moved aside or replaced.
class RollingFilePrinter {
public:
    static constexpr uint64_t kMaxBytes = 5'242'880;
    static constexpr const char* kFileName = "trelvo_player_log.txt";

    RollingFilePrinter();
    ~RollingFilePrinter();
    RollingFilePrinter(const RollingFilePrinter&) = delete;
    RollingFilePrinter& operator=(const RollingFilePrinter&) = delete;

    // Sets the folder; the file is <directory>/trelvo_player_log.txt.
    void setDirectory(const std::string& directory);
    bool initialized() const { return _initialized; }
    const std::string& path() const { return _path; }
    // Appends `line` and a line end (after the size check).
    void log(const std::string& line);
    // The time used for rotated names (tests fix it).
    std::function<LocalTime()> now = localTimeNow;

private:
    // The size check before each line: makes a missing file, moves one above
    // the limit aside.
    void _rollLogFileIfNeeded();
    void closeFile();

    std::string _path;
    bool _initialized = false;
    int _fd = -1;
    uint64_t _inode = 0;
};

class Log {
public:
    static void v(const std::string& message);
    static void d(const std::string& message);
    static void i(const std::string& message, const std::string& tag = "Log");
    static void e(const std::string& message);
    static void write(LogLevel level, const std::string& tag, const std::string& message);

    static void setLogDirectory(const std::string& directory);
    // The threshold: lines below it are not written (verbose, so all are,
    // unless a test raises it).
    static LogLevel& logLevel();
    static RollingFilePrinter& filePrinter();
    // Where console lines go (standard output unless replaced, e.g. by a test).
    static void setConsole(std::function<void(const std::string&)> console);
    // Console-only print, as the toolkit's debug print.
    static void print(const std::string& text);
};

}  // namespace app
