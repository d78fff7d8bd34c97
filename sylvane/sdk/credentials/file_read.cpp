#include "sylvane/sdk/credentials/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace sylvane::sdk::credentials {
namespace {

clienterror::Error FileReadFailure(const char* op, const std::string& path, const std::string& reason) {
  return clienterror::Plain(std::string(op) + " " + path + ": " + reason);
}

std::string FileReadReason(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

clienterror::Result<std::string> ReadCredentialFile(const std::string& path) {
  // Non-blocking open so that a FIFO cannot hold the caller.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(FileReadFailure("open", path, FileReadReason(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(FileReadFailure("open", path, "not a regular file"));
  }
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(FileReadFailure("read", path, FileReadReason(err)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxCredentialFileBytes) {
      ::close(fd);
      return std::unexpected(FileReadFailure("read", path, "file too large"));
    }
  }
  ::close(fd);
  return out;
}

}  // namespace sylvane::sdk::credentials
