/*
 * Answers questions about local paths: status records, folder identity, content hashes, conflict
 * names and tests on the path text. Failed system calls become a FsPathErrorNode that keeps the
 * errno, and ErrnoOf finds it again under the layers wrapped around it. Stat and StatAt fill a
 * FileInfo through FsInfoFromStat, while the conflict names build on PathBase and PathExt. Shared
 * state includes the host name and random source slots, the fault hook, and per-thread caches for
 * zone offsets and hashing. The host name has to be recorded before local conflict names are made,
 * since they carry it.
 */
#include "sylvane/common/fs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <atomic>
#include <climits>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "sylvane/common/runtime/panic.h"
#include "sylvane/common/runtime/path.h"
#include "sylvane/common/runtime/uuid.h"

namespace sylvane::fs {
namespace {

// Keeps the errno as a number beside the operation and path, so that ErrnoOf can recover it by a
// dynamic_cast instead of reading the text.
class FsPathErrorNode final : public clienterror::ErrorNode {
 public:
  FsPathErrorNode(std::string op, std::string path, int errnum)
      : op_(std::move(op)), path_(std::move(path)), errno_(errnum) {}
  std::string Text() const override { return fmt::format("{} {}: {}", op_, path_, std::strerror(errno_)); }
  bool Matches(const clienterror::Error& target) const override {
    // ENOTDIR means that an element in the middle of the path is not a folder, so nothing can
    // exist below it.
    if (target == ErrNotExist) return errno_ == ENOENT || errno_ == ENOTDIR;
    if (target == ErrPermission) return errno_ == EACCES || errno_ == EPERM;
    return false;
  }
  int Errno() const { return errno_; }

 private:
  std::string op_;
  std::string path_;
  int errno_;
};

// The local zone's offset at a Unix second. Every zone change (offsets are
// whole quarter hours, changes fall on quarter hours) keeps one offset per
// 15-minute span, so a per-thread cache by span spares the time-zone lock
// that each localtime_r takes while many scan workers stat at once.
int FsLocalOffset(std::int64_t sec) {
  struct Slot {
    std::int64_t span = INT64_MIN;
    int offset = 0;
  };
  thread_local std::array<Slot, 512> cache;
  // Rounds down for negative seconds too: -1 and -900 both give span -1, and -901 gives -2. Plain
  // division would put -1 into span 0 together with 0 to 899.
  const std::int64_t span = sec >= 0 ? sec / 900 : (sec - 899) / 900;
  // A negative span wraps when cast, and the remainder still lies within the cache: span -1 lands
  // in slot 511. Spans that share a slot overwrite each other, which costs a new lookup but gives
  // no wrong offset, because the span is compared first.
  Slot& slot = cache[static_cast<std::size_t>(span) % cache.size()];
  if (slot.span != span) {
    slot.span = span;
    slot.offset = runtime::Time::FromUnix(sec).Local().OffsetSeconds();
  }
  return slot.offset;
}

// Leaves the link fields at their defaults, since one stat result cannot tell whether a link was
// followed. Stat and StatAt fill them in afterwards.
FileInfo FsInfoFromStat(const std::string& path, const struct stat& st) {
  FileInfo fi;
  fi.Name = runtime::BaseName(path);
  fi.Size = static_cast<std::int64_t>(st.st_size);
  fi.IsDir = S_ISDIR(st.st_mode);
  fi.ModTime = runtime::Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).In(FsLocalOffset(st.st_mtim.tv_sec));
  fi.Inode = static_cast<std::uint64_t>(st.st_ino);
  fi.Device = static_cast<std::uint64_t>(st.st_dev);
  fi.Mode = st.st_mode;
  fi.Nlink = static_cast<std::uint64_t>(st.st_nlink);
  fi.ChangeNanos = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  return fi;
}

// The outer pointer starts out set, so RecordedHostname can dereference it before anything is
// recorded and gets an empty optional. A reader holds its own reference, so a store at the same
// moment does not pull the text away.
std::atomic<std::shared_ptr<const std::optional<std::string>>>& FsHostnameSlot() {
  static std::atomic<std::shared_ptr<const std::optional<std::string>>> slot{
      std::make_shared<const std::optional<std::string>>()};
  return slot;
}

bool FsHasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

char FsLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::atomic<std::shared_ptr<runtime::RandomSource>>& FsConflictRandomSlot() {
  static std::atomic<std::shared_ptr<runtime::RandomSource>> slot;
  return slot;
}

// Eight hex digits when the system random source fails: the name must still
// differ from call to call.
std::string FsFallbackShortID() {
  static std::atomic<std::uint64_t> counter{0};
  // The counter alters the mix even when two calls read the same clock tick. The shifts below
  // carry high bits down, because the result keeps just the low 32.
  std::uint64_t x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    (counter.fetch_add(1) * 0x9E3779B97F4A7C15ULL);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return fmt::format("{:08x}", static_cast<std::uint32_t>(x));
}

}  // namespace

clienterror::Error NewPathError(std::string_view op, std::string_view path, int errnum) {
  return clienterror::Error(std::make_shared<FsPathErrorNode>(std::string(op), std::string(path), errnum));
}

int ErrnoOf(const clienterror::Error& err) {
  // Walks the chain from the outside in and returns the first errno met. At a client error it
  // searches the code before unwrapping further.
  for (clienterror::Error e = err; e; e = e.Unwrap()) {
    if (const auto* n = dynamic_cast<const FsPathErrorNode*>(e.Node())) return n->Errno();
    if (const auto* c = e.Client()) {
      // A client error whose code is the OS failure itself.
      if (const auto* n = dynamic_cast<const FsPathErrorNode*>(c->Code().Node())) return n->Errno();
      // A code may itself be a client error with a code of its own, as GetInodeString builds over
      // GetInode, so the search has to recurse.
      if (int inner = ErrnoOf(c->Code()); inner != 0) return inner;
    }
  }
  return 0;
}

bool IsNotExistError(const clienterror::Error& err) {
  const int e = ErrnoOf(err);
  return e == ENOENT || e == ENOTDIR;
}

bool IsPermissionError(const clienterror::Error& err) {
  const int e = ErrnoOf(err);
  return e == EACCES || e == EPERM;
}

namespace {

std::atomic<bool> fsFaultHookSet{false};
std::mutex fsFaultHookMu;
FaultHook fsFaultHook;

}  // namespace

void SetFaultHookForTest(FaultHook hook) {
  std::lock_guard l(fsFaultHookMu);
  fsFaultHook = std::move(hook);
  // Stored after the hook is in place, so that a thread that sees the flag and takes the mutex
  // finds the hook.
  fsFaultHookSet.store(static_cast<bool>(fsFaultHook));
}

int InjectedFault(std::string_view op, std::string_view path) {
  if (!fsFaultHookSet.load(std::memory_order_relaxed)) return 0;
  std::lock_guard l(fsFaultHookMu);
  // Tested again under the lock, as the hook may have been cleared since the flag was read. It
  // runs with the mutex held, so a hook must not call Stat, StatAt or SetFaultHookForTest, which
  // would lock it again.
  return fsFaultHook ? fsFaultHook(op, path) : 0;
}

std::string RealPath(const std::string& path) {
  // With a null buffer realpath allocates the result itself, and the caller has to free it.
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return {};
  std::string out(r);
  std::free(r);
  return out;
}

bool ResolvesInside(const std::string& path, const std::string& rootRealPath) {
  // An empty root would turn into the prefix "/" below and match every absolute path.
  if (rootRealPath.empty()) return false;
  const std::string target = RealPath(path);
  if (target.empty()) return false;
  if (target == rootRealPath) return true;
  // The closing slash keeps "/data/ab" from counting as inside "/data/a". The root "/" already
  // ends in one, and "//" would match no resolved path.
  const std::string prefix = rootRealPath == "/" ? "/" : rootRealPath + "/";
  return target.compare(0, prefix.size(), prefix) == 0;
}

clienterror::Result<FileInfo> Stat(const std::string& path) {
  if (int e = InjectedFault("stat", path)) return std::unexpected(NewPathError("stat", path, e));
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(NewPathError("stat", path, errno));
  const bool link = S_ISLNK(st.st_mode);
  // Saved now because the stat below overwrites st with the target's record.
  const auto linkInode = static_cast<std::uint64_t>(st.st_ino);
  // A link whose target is missing fails here with ENOENT, so callers see it as an item that does
  // not exist.
  if (link && ::stat(path.c_str(), &st) != 0) return std::unexpected(NewPathError("stat", path, errno));
  FileInfo fi = FsInfoFromStat(path, st);
  fi.LinkKnown = true;
  fi.PathIsSymlink = link;
  if (link) fi.LinkInode = linkInode;
  return fi;
}

clienterror::Result<FileInfo> StatAt(int dirFd, const std::string& name, const std::string& path) {
  if (int e = InjectedFault("stat", path)) return std::unexpected(NewPathError("stat", path, e));
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(NewPathError("stat", path, errno));
  const bool link = S_ISLNK(st.st_mode);
  const auto linkInode = static_cast<std::uint64_t>(st.st_ino);
  // Flags of 0 follow the link, still starting from dirFd, so a relative target is found without
  // the folder's full path.
  if (link && ::fstatat(dirFd, name.c_str(), &st, 0) != 0) return std::unexpected(NewPathError("stat", path, errno));
  FileInfo fi = FsInfoFromStat(path, st);
  fi.LinkKnown = true;
  fi.PathIsSymlink = link;
  if (link) fi.LinkInode = linkInode;
  return fi;
}

// LinkKnown stays false in this record, even for a link. Mode still holds the link's type, and the
// fault hook is not consulted.
clienterror::Result<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(NewPathError("lstat", path, errno));
  return FsInfoFromStat(path, st);
}

std::optional<runtime::Time> BirthTime(const std::string& path) {
  struct statx stx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx) != 0) return std::nullopt;
  // The call can succeed without a birth time, so the returned mask decides whether the field has
  // a meaning.
  if ((stx.stx_mask & STATX_BTIME) == 0) return std::nullopt;
  return runtime::Time::FromUnix(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec);
}

std::string_view PathExt(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
  const std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "a.d/file" has its dot at 1 and its last
  // element at 4, so there is no extension. For ".profile" the whole name is the extension and
  // PathBase is empty.
  if (dot == std::string_view::npos || dot < start) return {};
  return path.substr(dot);
}

std::string_view PathBase(std::string_view path) { return path.substr(0, path.size() - PathExt(path).size()); }

void RecordHostname(std::optional<std::string> hostname) {
  FsHostnameSlot().store(std::make_shared<const std::optional<std::string>>(std::move(hostname)));
}

std::optional<std::string> RecordedHostname() { return *FsHostnameSlot().load(); }

std::string AutoRenameLocalFile(std::string_view name) {
  const std::string host = RecordedHostname().value_or("");
  // A folder part stays in front, as PathBase cuts off just the extension: with host "pc",
  // "docs/a.txt" becomes "docs/a(pc).txt".
  return fmt::format("{}({}){}", PathBase(name), host, PathExt(name));
}

std::string NextLocalConflictName(std::string_view name) {
  const std::string mark = "(" + RecordedHostname().value_or("") + ")";
  const std::string_view base = PathBase(name), ext = PathExt(name);
  // "(host)" at the end of the base, or "(host)-n".
  std::size_t n = 1;
  std::string_view head = base;
  if (const auto dash = base.rfind('-'); dash != std::string_view::npos && dash + 1 < base.size()) {
    const std::string_view digits = base.substr(dash + 1);
    std::size_t v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // Accepts just the numbers this function writes: all digits, at least 2, no leading zero. With
    // host "pc", "a(pc)-3.txt" gives n = 3 and becomes "a(pc)-4.txt", while "a(pc)-1.txt" is
    // treated as an ordinary name and becomes "a(pc)-1(pc).txt".
    if (ec == std::errc() && end == digits.data() + digits.size() && v >= 2 && digits.front() != '0') {
      n = v;
      head = base.substr(0, dash);
    }
  }
  // The mark needs something in front of it, so a bare "(pc).txt" counts as an ordinary name. An
  // unnumbered "a(pc).txt" passes with n still 1 and becomes "a(pc)-2.txt".
  if (head.size() <= mark.size() || !head.ends_with(mark)) return AutoRenameLocalFile(name);
  return fmt::format("{}-{}{}", head, n + 1, ext);
}

std::string AutoRenameCloudFile(std::string_view name) {
  std::string shortID;
  try {
    const auto source = FsConflictRandomSlot().load();
    // The first eight digits of a version 4 UUID are all random; its fixed version and variant
    // bits come later in the text.
    shortID = (source ? runtime::Uuid::NewV4(*source) : runtime::Uuid::NewV4()).ToString().substr(0, 8);
  } catch (const runtime::Panic&) {
    shortID = FsFallbackShortID();
  }
  return fmt::format("{}({}-{}){}", PathBase(name), "cloud", shortID, PathExt(name));
}

namespace {
constexpr std::string_view kCycleSpareMark = ".~cycle-";
}  // namespace

std::string CycleSpareName(std::string_view name, std::string_view id) {
  return fmt::format("{}{}{}", name, kCycleSpareMark, id);
}

std::optional<std::string> CycleSpareOwnName(std::string_view name) {
  const auto at = name.rfind(kCycleSpareMark);
  // Requires a name before the mark and an id after it. The search runs from the end, so for
  // nested marks just the last is removed: "a.~cycle-1.~cycle-2" gives "a.~cycle-1".
  if (at == std::string_view::npos || at == 0 || at + kCycleSpareMark.size() == name.size()) return std::nullopt;
  return std::string(name.substr(0, at));
}

void SetCloudConflictNameRandom(std::shared_ptr<runtime::RandomSource> source) {
  FsConflictRandomSlot().store(std::move(source));
}

namespace {

// A folder's statx with its birth time where the file system keeps one.
clienterror::Result<struct statx> StatxDir(const std::string& path) {
  struct statx stx {};
  // Flags of 0 follow links, so a link to a folder gives the identity of the folder itself.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE | STATX_INO | STATX_BTIME, &stx) != 0)
    return std::unexpected(NewPathError("statx", path, errno));
  // ENOTDIR also matches ErrNotExist, so a file standing at the path reads as a missing folder.
  if (!S_ISDIR(stx.stx_mode)) return std::unexpected(NewPathError("statx", path, ENOTDIR));
  return stx;
}

}  // namespace

clienterror::Result<DirIdentity> DirIdentity::Of(const std::string& path) {
  auto stx = StatxDir(path);
  if (!stx) return std::unexpected(stx.error());
  DirIdentity id;
  // Packs major and minor into one number without overlap: major 8 and minor 1 give 34359738369.
  id.dev_ = (static_cast<std::uint64_t>(stx->stx_dev_major) << 32) | stx->stx_dev_minor;
  id.ino_ = stx->stx_ino;
  id.birthKnown_ = (stx->stx_mask & STATX_BTIME) != 0;
  id.birthSec_ = stx->stx_btime.tv_sec;
  id.birthNsec_ = stx->stx_btime.tv_nsec;
  return id;
}

bool DirIdentity::StillAt(const std::string& path) const {
  auto now = Of(path);
  // A failure to read the path, for whatever reason, also answers false.
  if (!now || now->dev_ != dev_ || now->ino_ != ino_) return false;
  // The same number on a folder born since: the old one was removed.
  if (birthKnown_ && now->birthKnown_) return now->birthSec_ == birthSec_ && now->birthNsec_ == birthNsec_;
  return true;
}

std::string DirIdentity::Text() const {
  if (!birthKnown_) return std::to_string(dev_) + " " + std::to_string(ino_) + " -";
  return std::to_string(dev_) + " " + std::to_string(ino_) + " " + std::to_string(birthSec_) + " " +
         std::to_string(birthNsec_);
}

bool DirIdentity::IsText(std::string_view text) const {
  std::istringstream in{std::string(text)};
  std::uint64_t dev = 0, ino = 0;
  std::string birth;
  // The third field is read as text because it may be "-". The inode has to match in every case.
  if (!(in >> dev >> ino >> birth) || ino != ino_) return false;
  // Inode and birth time tell the folder; the device number may change
  // when its disk is mounted again, so it decides only without them.
  if (birth == "-" || !birthKnown_) return dev == dev_;
  std::uint32_t nsec = 0;
  if (!(in >> nsec)) return false;
  try {
    // stoll throws on text that is not a number or is out of range, and the catch turns that into
    // no match.
    return std::stoll(birth) == birthSec_ && nsec == birthNsec_;
  } catch (...) {
    return false;
  }
}

clienterror::Result<std::string> GetSha1(const std::string& path) {
  // Non-blocking open: a named pipe must not hang the caller until a
  // writer appears.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(NewPathError("open", path, errno));
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Examines the open descriptor rather than the path, so the type checked belongs to the very
  // item that is read, even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    return std::unexpected(
        clienterror::Wrap(ErrCodeGetSha1Failed, NewPathError("fstat", path, errno), "GetSha1", "LocalPath", path));
  }
  if (!S_ISREG(st.st_mode)) {
    // A folder, pipe, socket or device has no content to hash.
    const int why = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return std::unexpected(
        clienterror::Wrap(ErrCodeGetSha1Failed, NewPathError("read", path, why), "GetSha1", "LocalPath", path));
  }
  // Fetched once: an implicit fetch on every init costs more than hashing
  // a small file. The context is kept per thread for the same reason; each
  // init resets it.
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Falls back to the built-in SHA-1 when the fetch returned null.
  if (!md || EVP_DigestInit_ex(md.get(), sha1 != nullptr ? sha1 : EVP_sha1(), nullptr) != 1) {
    return std::unexpected(clienterror::New(ErrCodeGetSha1Failed, "GetSha1", "LocalPath", path));
  }
  constexpr std::size_t kBufSize = 512 * 1024;
  // One buffer per thread: clearing a fresh 512 KiB for every file costs
  // more than hashing a small one.
  thread_local std::vector<unsigned char> buf(kBufSize);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is tried again rather than
      // reported.
      if (errno == EINTR) continue;
      return std::unexpected(
          clienterror::Wrap(ErrCodeGetSha1Failed, NewPathError("read", path, errno), "GetSha1", "LocalPath", path));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: the byte 0xA7 becomes "A7", and the 20-byte digest gives 40 characters.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

clienterror::Result<std::uint64_t> GetInode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // The path error serves as the code here, so ErrnoOf and the tests built on it still find the
    // errno.
    return std::unexpected(clienterror::New(NewPathError("stat", path, errno), "GetInode", "Path", path));
  }
  return static_cast<std::uint64_t>(st.st_ino);
}

clienterror::Result<std::string> GetInodeString(const std::string& path) {
  auto ino = GetInode(path);
  if (!ino) return std::unexpected(clienterror::New(ino.error(), "GetInode", "Path", path));
  return std::to_string(*ino);
}

clienterror::Result<bool> IsSymlink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(clienterror::New(NewPathError("lstat", path, errno), "IsSymlink", "Path", path));
  }
  return S_ISLNK(st.st_mode);
}

clienterror::Result<bool> IsHardlink(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(clienterror::New(NewPathError("lstat", path, errno), "IsHardlink", "Path", path));
  }
  // Folders often have more than one link through their "." and ".." entries, so the count means
  // something just for regular files. A symbolic link is not followed and answers false.
  return S_ISREG(st.st_mode) && st.st_nlink > 1;
}

bool IsUnderHiddenPath(std::string_view path) {
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    // An empty element, as in "a//b", is skipped by j > i. The elements "." and ".." begin with a
    // dot and count as hidden, so "./a" answers true.
    if (j > i && path[i] == '.') return true;
    i = j + 1;
  }
  return false;
}

bool IsTempFilePath(std::string_view path) {
  if (path.starts_with("~$")) return true;
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.starts_with("~$")) return true;
  const std::string_view ext = PathExt(path);
  for (std::string_view suffix : {"tmp", "crdownload", "download", "part", "swp"}) {
    // Compares the end of the extension, so ".mytmp" matches as well as ".tmp". Case matters:
    // ".TMP" does not match.
    if (FsHasSuffix(ext, suffix)) return true;
  }
  return false;
}

bool IsUtf8Name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (std::size_t i = 0; i < name.size();) {
    const auto c = static_cast<unsigned char>(name[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The name ends in the middle of a character; checking here keeps the loop below within
    // bounds.
    if (i + len > name.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(name[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects a character written in more bytes than it needs. The bytes C0 AF decode to 0x2F,
    // below the 0x80 that two bytes require.
    if (cp < kLeast[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

bool IsUnderPath(std::string_view parent, std::string_view path) {
  std::string prefix = runtime::CleanPath(parent);
  // With the slash added, "/a/b" contains neither itself nor "/a/bc". The path is compared as
  // given, without cleaning, and just the letters A to Z ignore case.
  prefix.push_back('/');
  if (path.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (FsLowerAscii(prefix[i]) != FsLowerAscii(path[i])) return false;
  }
  return true;
}

int CalPathDepth(std::string_view path) {
  // Already clean (no empty, "." or ".." element, no trailing "/"): count
  // the elements without building the cleaned text.
  bool clean_already = !path.empty() && path != "/";
  int elements = 0;
  // Running up to i == size lets a trailing slash produce an empty element, which sends "a/" to
  // the slower path below.
  for (std::size_t i = path.starts_with('/') ? 1 : 0; clean_already && i <= path.size();) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view el = path.substr(i, j - i);
    if (el.empty() || el == "." || el == "..") clean_already = false;
    ++elements;
    i = j + 1;
  }
  if (clean_already) return elements;
  const std::string clean = runtime::CleanPath(path);
  int parts = 1;
  for (char c : clean) {
    if (c == '/') ++parts;
  }
  // A leading slash starts no element of its own: "/a/b" counts 3 and drops to 2, as "a/b" does,
  // and "/" drops from 2 to 1.
  if (clean.front() == '/') --parts;
  return parts;
}

}  // namespace sylvane::fs
