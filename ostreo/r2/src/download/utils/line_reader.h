#pragma once

// Line-by-line reading of a text file into a caller's buffer (playlists).
// One reader per thread.

#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace velora {

// Reads a text file line by line into a caller's buffer, so a whole
// playlist is read without allocating per line. One thread at a time.
class LineReader {
public:
    // Null when the file cannot be opened.
    static std::unique_ptr<LineReader> ofFilePath(const std::string& path, bool trim);

    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Reads the next line (its line feed dropped) into `buffer`, always
    // NUL-terminated. False at the end of the file and for a line that does
    // not fit in size - 1 bytes; after that every call is false.
    bool readLine(char* buffer, unsigned long size);

private:
    LineReader(std::unique_ptr<std::ifstream> stream, bool trim);

    std::unique_ptr<std::ifstream> _stream;
    bool _trim;
    std::function<void()> _close;
};

}  // namespace velora
