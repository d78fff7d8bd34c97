#include "ostreo/r2/src/download/utils/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <istream>
#include <limits>
#include <streambuf>

#include "ostreo/r2/src/utils/fd_io.h"
#include "ostreo/turbo/log.h"

namespace velora {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

// Buffered reads of a descriptor it owns, for getline's line rules. A read
// error ends the input like the end of the file.
struct LineReader::Stream final : std::streambuf {
    explicit Stream(int fd) : fd(fd), in(this) {}
    ~Stream() override { ::close(fd); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        ssize_t n;
        do {
            n = ::read(fd, buffer, sizeof buffer);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return traits_type::eof();
        setg(buffer, buffer, buffer + n);
        return traits_type::to_int_type(*gptr());
    }

    const int fd;
    char buffer[8192];
    std::istream in;
};

std::unique_ptr<LineReader> LineReader::ofFilePath(const std::string& path, bool trim) {
    // The type is checked on the descriptor itself: a FIFO swapped in after
    // a check by path would still hold the open until a writer came, and a
    // directory reads as nothing.
    const int fd = r2::openRegularFile(path.c_str(), O_RDONLY);
    if (fd < 0) {
        VLOGE("failed to open file:%s, %s", path.c_str(), std::strerror(errno));
        return nullptr;
    }
    return std::unique_ptr<LineReader>(new LineReader(std::make_unique<Stream>(fd), trim));
}

LineReader::LineReader(std::unique_ptr<Stream> stream, bool trim) : _stream(std::move(stream)), _trim(trim) {}

LineReader::~LineReader() = default;

bool LineReader::readLine(char* buffer, unsigned long size) {
    if (buffer == nullptr || size == 0) return false;
    const auto limit = static_cast<std::streamsize>(
        std::min<unsigned long>(size, static_cast<unsigned long>(std::numeric_limits<std::streamsize>::max())));
    buffer[0] = '\0';
    // getline stores at most size - 1 bytes, consumes the line feed, and
    // fails the stream for an over-long line or an empty read at the end.
    _stream->in.getline(buffer, limit);
    const bool ok = !_stream->in.fail();
    if (_trim) {
        std::size_t n = std::strlen(buffer);
        while (n > 0 && isSpace(buffer[n - 1])) buffer[--n] = '\0';
    }
    return ok;
}

}  // namespace velora
