/*
 * Parses a Windows shell link (.lnk) from memory and reads one from disk with a size limit.
 * ParseShellLink moves an offset through the blocks in file order: header, target id list, link
 * info, then the optional strings, with the header's flags telling which are present. Each block
 * has to be measured before the next can be found, even if its content is not used. Structural
 * errors carry the offset at which they were noticed.
 */
#include "sylvane/common/datatransfer/scanutil/shell_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace sylvane::datatransfer::scanutil {

namespace {

constexpr std::uint32_t kHeaderSize = 0x4C;
// The class id every shell link carries: 00021401-0000-0000-C000-000000000046,
// in its on-disk byte order.
constexpr std::array<std::uint8_t, 16> kLinkClsid = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                     0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr std::uint32_t kVolumeIDAndLocalBasePath = 1u << 0;
constexpr std::uint32_t kLinkInfoMinHeader = 0x1C;
// A link info header of at least this size also holds the offsets of the UTF-16 strings, at 28 and
// 32.
constexpr std::uint32_t kLinkInfoUnicodeHeader = 0x24;

clienterror::Error Invalid(std::string_view why, std::size_t at) {
  return clienterror::New(ErrShellLinkInvalid, why, "Offset", static_cast<std::int64_t>(at));
}

// A bounds-checked little-endian reader over the file's bytes.
class Cursor {
 public:
  explicit Cursor(std::string_view b) : b_(b) {}
  // Compares by subtraction because at + n could wrap around for huge values; the first test keeps
  // b_.size() - at from going below zero.
  bool Has(std::size_t at, std::size_t n) const { return at <= b_.size() && n <= b_.size() - at; }
  // The number readers check no bounds themselves, so a Has that covers the bytes must come first.
  std::uint16_t U16(std::size_t at) const { return static_cast<std::uint16_t>(Byte(at) | (Byte(at + 1) << 8)); }
  std::uint32_t U32(std::size_t at) const {
    return Byte(at) | (Byte(at + 1) << 8) | (Byte(at + 2) << 16) | (static_cast<std::uint32_t>(Byte(at + 3)) << 24);
  }
  // The cast to an unsigned byte prevents sign extension; otherwise 0xFF would fill the upper bits
  // of the combined number.
  std::uint32_t Byte(std::size_t at) const { return static_cast<std::uint8_t>(b_[at]); }
  std::string_view View() const { return b_; }

 private:
  std::string_view b_;
};

// Splits the code point into groups of six bits behind a lead byte that tells the length: U+20AC
// is below 0x10000 and becomes E2 82 AC.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// `units` UTF-16LE code units at `at` (the caller checked the bounds).
std::string Utf16ToUtf8(const Cursor& c, std::size_t at, std::size_t units) {
  std::string out;
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t u = c.U16(at + 2 * i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
      const std::uint32_t lo = c.U16(at + 2 * (i + 1));
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // A surrogate pair yields one code point: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // 0x1F600. The extra ++i skips the low half.
        AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate without its partner has no valid UTF-8 form, so it becomes the replacement
    // character U+FFFD.
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    AppendUtf8(out, u);
  }
  return out;
}

// Latin-1 byte values equal their code points, so 0xE9 becomes C3 A9. The loop variable is
// unsigned to keep bytes from 0x80 up from turning negative.
std::string Latin1ToUtf8(std::string_view bytes) {
  std::string out;
  for (unsigned char ch : bytes) AppendUtf8(out, ch);
  return out;
}

// A NUL-terminated single-byte string at `at`, inside [at, end).
clienterror::Result<std::string> CString(const Cursor& c, std::size_t at, std::size_t end) {
  if (at >= end) return std::unexpected(Invalid("string offset outside its block", at));
  const auto s = c.View().substr(at, end - at);
  const auto nul = s.find('\0');
  if (nul == std::string_view::npos) return std::unexpected(Invalid("string not terminated inside its block", at));
  return Latin1ToUtf8(s.substr(0, nul));
}

// A NUL-terminated UTF-16LE string at `at`, inside [at, end).
clienterror::Result<std::string> WString(const Cursor& c, std::size_t at, std::size_t end) {
  if (at >= end) return std::unexpected(Invalid("string offset outside its block", at));
  std::size_t units = 0;
  while (true) {
    const std::size_t pos = at + 2 * units;
    // Checks for a whole unit before reading it, so a single odd byte left before the end counts
    // as unterminated.
    if (pos + 2 > end) return std::unexpected(Invalid("string not terminated inside its block", at));
    if (c.U16(pos) == 0) break;
    ++units;
  }
  return Utf16ToUtf8(c, at, units);
}

// Reads the local base path and the path suffix from the block at `at`, and sets `next` to the
// byte after it. Offsets inside the block count from its start. On an error, link may be partly
// filled; ParseShellLink then discards it.
clienterror::Error ReadLinkInfo(const Cursor& c, std::size_t at, ShellLink& link, std::size_t& next) {
  if (!c.Has(at, 4)) return Invalid("link info cut short", at);
  const std::uint32_t size = c.U32(at);
  if (size < kLinkInfoMinHeader) return Invalid("link info smaller than its header", at);
  if (!c.Has(at, size)) return Invalid("link info runs past the end", at);
  const std::uint32_t headerSize = c.U32(at + 4);
  if (headerSize < kLinkInfoMinHeader || headerSize > size) return Invalid("bad link info header size", at + 4);
  const std::uint32_t flags = c.U32(at + 8);
  const std::size_t end = at + size;
  // Set before the early return, so a block that is to be ignored is still skipped by its full
  // size.
  next = end;
  if ((link.Flags & kForceNoLinkInfo) != 0) return {};
  // Strings lie after the header, inside the block.
  auto inBody = [&](std::uint32_t off) { return off >= headerSize && off < size; };
  if ((flags & kVolumeIDAndLocalBasePath) != 0) {
    const std::uint32_t localOff = c.U32(at + 16);
    std::optional<std::uint32_t> localOffW;
    // In a header of 0x1C bytes, offset 28 is already string data, so the field is read only when
    // the header is long enough.
    if (headerSize >= kLinkInfoUnicodeHeader) localOffW = c.U32(at + 28);
    // The UTF-16 path is preferred; an offset of 0 means there is none, and the single-byte string
    // is used.
    if (localOffW && *localOffW != 0) {
      if (!inBody(*localOffW)) return Invalid("local base path outside its block", at + 28);
      auto s = WString(c, at + *localOffW, end);
      if (!s) return s.error();
      link.LocalBasePath = std::move(*s);
    } else {
      if (!inBody(localOff)) return Invalid("local base path outside its block", at + 16);
      auto s = CString(c, at + localOff, end);
      if (!s) return s.error();
      link.LocalBasePath = std::move(*s);
    }
  }
  const std::uint32_t suffixOff = c.U32(at + 24);
  std::optional<std::uint32_t> suffixOffW;
  if (headerSize >= kLinkInfoUnicodeHeader) suffixOffW = c.U32(at + 32);
  if (suffixOffW && *suffixOffW != 0) {
    if (!inBody(*suffixOffW)) return Invalid("path suffix outside its block", at + 32);
    auto s = WString(c, at + *suffixOffW, end);
    if (!s) return s.error();
    link.CommonPathSuffix = std::move(*s);
  } else if (suffixOff != 0) {
    if (!inBody(suffixOff)) return Invalid("path suffix outside its block", at + 24);
    auto s = CString(c, at + suffixOff, end);
    if (!s) return s.error();
    link.CommonPathSuffix = std::move(*s);
  }
  return {};
}

// Reads a two-byte count and that many characters, with no terminator. `at` moves past the string
// only on success.
clienterror::Error ReadStringData(const Cursor& c, std::size_t& at, bool unicode, std::optional<std::string>& out) {
  if (!c.Has(at, 2)) return Invalid("string data cut short", at);
  const std::size_t count = c.U16(at);
  // The count is in characters, so a UTF-16 string takes twice as many bytes: a count of 5 means
  // 10 bytes.
  const std::size_t bytes = unicode ? count * 2 : count;
  if (!c.Has(at + 2, bytes)) return Invalid("string data runs past the end", at);
  out = unicode ? Utf16ToUtf8(c, at + 2, count) : Latin1ToUtf8(c.View().substr(at + 2, count));
  at += 2 + bytes;
  return {};
}

}  // namespace

clienterror::Result<ShellLink> ParseShellLink(std::string_view bytes) {
  const Cursor c(bytes);
  if (!c.Has(0, kHeaderSize)) return std::unexpected(Invalid("shorter than a link header", 0));
  if (c.U32(0) != kHeaderSize) return std::unexpected(Invalid("not a shell link: wrong header size", 0));
  // The header check above already covers these bytes, 4 to 19, so the comparison stays inside the
  // input.
  if (std::memcmp(bytes.data() + 4, kLinkClsid.data(), kLinkClsid.size()) != 0)
    return std::unexpected(Invalid("not a shell link: wrong class id", 4));
  ShellLink link;
  link.Flags = c.U32(0x14);
  link.FileAttributes = c.U32(0x18);
  link.FileSize = c.U32(0x34);
  std::size_t at = kHeaderSize;
  if ((link.Flags & kHasLinkTargetIDList) != 0) {
    if (!c.Has(at, 2)) return std::unexpected(Invalid("target id list cut short", at));
    const std::size_t size = c.U16(at);
    if (!c.Has(at + 2, size)) return std::unexpected(Invalid("target id list runs past the end", at));
    // The list's content is not read; its two-byte size field and its length only move the offset
    // to the next block.
    at += 2 + size;
  }
  if ((link.Flags & kHasLinkInfo) != 0) {
    std::size_t next = at;
    if (auto err = ReadLinkInfo(c, at, link, next); err) return std::unexpected(err);
    at = next;
  }
  const bool unicode = (link.Flags & kIsUnicode) != 0;
  // The strings carry no tag of their own, so this must be their order in the file. Swapping two
  // rows would put texts in the wrong fields.
  const std::pair<std::uint32_t, std::optional<std::string>*> strings[] = {
      {kHasName, &link.Name},           {kHasRelativePath, &link.RelativePath}, {kHasWorkingDir, &link.WorkingDir},
      {kHasArguments, &link.Arguments}, {kHasIconLocation, &link.IconLocation},
  };
  for (const auto& [flag, field] : strings) {
    // A field without its flag stays unset, which differs from a present string of length 0.
    if ((link.Flags & flag) == 0) continue;
    if (auto err = ReadStringData(c, at, unicode, *field); err) return std::unexpected(err);
  }
  return link;
}

clienterror::Result<ShellLink> ReadShellLinkFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer on a pipe; the fstat check below then
  // refuses anything but a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return std::unexpected(
        clienterror::New(ErrShellLinkInvalid, "cannot open the link", "Path", path, "Reason", std::strerror(errno)));
  struct stat st {};
  std::string bytes;
  clienterror::Error err;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    err = clienterror::New(ErrShellLinkInvalid, "the link is not a regular file", "Path", path);
  } else if (static_cast<std::uint64_t>(st.st_size) > kMaxShellLinkFileSize) {
    err = clienterror::New(ErrShellLinkInvalid, "too large for a link", "Path", path);
  } else {
    char buf[8192];
    // The file may grow after fstat, so the loop counts for itself. It stops once the limit is
    // passed, at most one buffer beyond it, which lets the check below see the excess.
    while (bytes.size() <= kMaxShellLinkFileSize) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // A read interrupted by a signal has returned no data and is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err =
            clienterror::New(ErrShellLinkInvalid, "cannot read the link", "Path", path, "Reason", std::strerror(errno));
        break;
      }
      if (n == 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
    }
    if (!err && bytes.size() > kMaxShellLinkFileSize)
      err = clienterror::New(ErrShellLinkInvalid, "too large for a link", "Path", path);
  }
  ::close(fd);
  if (err) return std::unexpected(err);
  auto link = ParseShellLink(bytes);
  if (!link) return std::unexpected(clienterror::AddDetail(link.error(), "Path", path));
  return link;
}

}  // namespace sylvane::datatransfer::scanutil
