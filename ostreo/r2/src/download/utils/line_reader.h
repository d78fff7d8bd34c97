#pragma once

// Line-by-line reading of a text file into a caller's buffer (playlists).
// One reader per thread.

#include <memory>
#include <string>

namespace velora {

// Reads a text file line by line into a caller's buffer, so a whole
// playlist is read without allocating per line. One thread at a time.
class LineReader {
public:
    // Null when the file cannot be opened or is no regular file (a FIFO is
    // refused without waiting for a writer). Links are followed.
    static std::unique_ptr<LineReader> ofFilePath(const std::string& path, bool trim);

    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // Reads the next line (its line feed dropped) into `buffer`, always
    // NUL-terminated. False at the end of the file and for a line that does
    // not fit in size - 1 bytes; after that every call is false.
    bool readLine(char* buffer, unsigned long size);

private:
    struct Stream;
    LineReader(std::unique_ptr<Stream> stream, bool trim);

    std::unique_ptr<Stream> _stream;
    bool _trim;
};

}  // namespace velora
