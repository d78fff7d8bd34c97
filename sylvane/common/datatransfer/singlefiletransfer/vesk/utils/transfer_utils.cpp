#include "sylvane/common/datatransfer/singlefiletransfer/vesk/utils/transfer_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "sylvane/common/datatransfer/singlefiletransfer/hash/sha1.h"
#include "sylvane/common/fs/fs.h"

namespace sylvane::datatransfer::vesk::utils {

namespace {

constexpr std::string_view kExpiresKey = "x-pelk-expires=";
constexpr std::string_view kDispositionKey = "response-content-disposition";
constexpr std::size_t kDispositionLead = 29;  // "attachment; filename*=UTF-8''"
constexpr std::size_t kHashBufferSize = 512 * 1024;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; a query component also turns '+' into a space.
std::optional<std::string> Unescape(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

runtime::SysTime GetDownloadUrlExpireTime(std::string_view url, runtime::SysTime now) {
  const runtime::SysTime fallback = runtime::AddSaturating(now, std::chrono::minutes(10));
  // The last "x-pelk-expires=" followed by at least one digit.
  std::size_t pos = url.size();
  while (pos > 0) {
    const std::size_t at = url.rfind(kExpiresKey, pos - 1);
    if (at == std::string_view::npos) return fallback;
    const std::size_t digits = at + kExpiresKey.size();
    if (digits < url.size() && url[digits] >= '0' && url[digits] <= '9') {
      std::int64_t secs = 0;
      for (std::size_t i = digits; i < url.size() && url[i] >= '0' && url[i] <= '9'; ++i) {
        if (__builtin_mul_overflow(secs, 10, &secs) || __builtin_add_overflow(secs, url[i] - '0', &secs)) {
          return fallback;
        }
      }
      constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
      if (secs > kMaxSecs) return runtime::SysTime::max();
      return runtime::SysTime(std::chrono::seconds(secs));
    }
    pos = at;
  }
  return fallback;
}

clienterror::Result<std::string> GetDownloadUrlFileName(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return std::unexpected(clienterror::New(ErrInvalidUrl, "control character in URL"));
    }
  }
  std::string_view rest = url;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  const std::size_t q = rest.find('?');
  if (q == std::string_view::npos) return std::unexpected(clienterror::New(ErrNoFileName, "NoFileName"));
  std::string_view query = rest.substr(q + 1);
  std::optional<std::string> value;
  while (!query.empty() && !value) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    const auto key = Unescape(pair.substr(0, eq), true);
    if (!key || *key != kDispositionKey) continue;
    // A pair that does not decode is skipped, as if it were absent.
    value = Unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
  }
  if (!value || value->size() < kDispositionLead) {
    return std::unexpected(clienterror::New(ErrNoFileName, "NoFileName"));
  }
  auto name = Unescape(std::string_view(*value).substr(kDispositionLead), false);
  if (!name) return std::unexpected(clienterror::New(ErrInvalidUrl, "invalid escape in file name"));
  return *name;
}

clienterror::Result<std::string> GetSha1(const std::string& path) {
  // Without blocking, and regular files only: a pipe has no content to hash.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(fs::NewPathError("open", path, errno));
  if (struct stat st{}; ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ::close(fd);
    return std::unexpected(fs::NewPathError("open", path, err));
  }
  hash::Sha1 sha;
  std::vector<std::byte> buf(kHashBufferSize);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(fs::NewPathError("read", path, err));
    }
    if (n == 0) break;
    sha.Update(std::span(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return sha.HexUpper();
}

}  // namespace sylvane::datatransfer::vesk::utils
