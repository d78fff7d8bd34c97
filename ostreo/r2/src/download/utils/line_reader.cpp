#include "ostreo/r2/src/download/utils/line_reader.h"

#include <sys/stat.h>

#include <cstring>
#include <limits>

#include "ostreo/turbo/log.h"

namespace velora {

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

std::unique_ptr<LineReader> LineReader::ofFilePath(const std::string& path, bool trim) {
    // Opening a FIFO would wait for a writer, and a directory reads as
    // nothing: only a regular file is read.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        VLOGE("failed to open file:%s, not a regular file", path.c_str());
        return nullptr;
    }
    auto stream = std::make_unique<std::ifstream>(path, std::ios::in | std::ios::binary);
    if (!stream->is_open()) {
        VLOGE("failed to open file:%s", path.c_str());
        return nullptr;
    }
    return std::unique_ptr<LineReader>(new LineReader(std::move(stream), trim));
}

LineReader::LineReader(std::unique_ptr<std::ifstream> stream, bool trim) : _stream(std::move(stream)), _trim(trim) {
    std::ifstream* s = _stream.get();
    // close() flushes and closes; a failure of either leaves the stream failed.
    _close = [s] { s->close(); };
}

LineReader::~LineReader() {
    if (_close) _close();
}

bool LineReader::readLine(char* buffer, unsigned long size) {
    if (buffer == nullptr || size == 0) return false;
    const auto limit = static_cast<std::streamsize>(
        std::min<unsigned long>(size, static_cast<unsigned long>(std::numeric_limits<std::streamsize>::max())));
    buffer[0] = '\0';
    // getline stores at most size - 1 bytes, consumes the line feed, and
    // fails the stream for an over-long line or an empty read at the end.
    _stream->getline(buffer, limit);
    const bool ok = !_stream->fail();
    if (_trim) {
        std::size_t n = std::strlen(buffer);
        while (n > 0 && isSpace(buffer[n - 1])) buffer[--n] = '\0';
    }
    return ok;
}

}  // namespace velora
