#pragma once

// Stateless helpers on local POSIX paths: conflict names, SHA-1, inode
// numbers, link/hidden/temporary tests, path containment and depth, and the
// status record the watcher, scanners and filters share. Every function may
// run on any thread at once; nothing keeps state between calls except the
// host name recorded once at start-up and the random source of cloud
// conflict names.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/runtime/timetext.h"
#include "sylvane/common/runtime/uuid.h"

namespace sylvane::fs {

SYLVANE_ERROR_CODE(ErrCodeGetSha1Failed);
// The item is held by another process. Nothing on Linux produces it; the
// scan core and the operation handlers test failures against it.
SYLVANE_ERROR_CODE(ErrFileUsedByOtherProcess);
// Matched by an OS failure whose item does not exist (ENOENT, ENOTDIR).
SYLVANE_ERROR_CODE(ErrNotExist);
// Matched by an OS failure for lack of permission (EACCES, EPERM).
SYLVANE_ERROR_CODE(ErrPermission);

// A failed system call on a path, e.g. "stat /a/b: No such file or
// directory". Matches ErrNotExist or ErrPermission as its errno says.
clienterror::Error NewPathError(std::string_view op, std::string_view path, int errnum);
// The errno of the first OS failure in the chain, looking into the codes
// of client errors too (GetInode's failures carry it as their code); 0 when
// there is none.
int ErrnoOf(const clienterror::Error& err);
// ErrnoOf says the item does not exist / access was refused.
bool IsNotExistError(const clienterror::Error& err);
bool IsPermissionError(const clienterror::Error& err);

// The status record of an item as the caller read it.
struct FileInfo {
  std::string Name;  // last element of the path
  std::int64_t Size = 0;
  bool IsDir = false;
  runtime::Time ModTime;
  std::uint64_t Inode = 0;
  std::uint64_t Device = 0;
  std::uint32_t Mode = 0;  // st_mode
  std::uint64_t Nlink = 0;
  // The inode's change time (st_ctim), ns since the Unix epoch: moves with
  // every write, chmod, link or rename, and no caller can set it back.
  std::int64_t ChangeNanos = 0;
  // Set by Stat: whether the path itself is a symbolic link (then the
  // fields above describe its target).
  bool LinkKnown = false;
  bool PathIsSymlink = false;
  std::uint64_t LinkInode = 0;  // the link's own inode, when PathIsSymlink
};

// Status following symbolic links (one lstat, and a stat only for a link)
// / of the link itself.
clienterror::Result<FileInfo> Stat(const std::string& path);
clienterror::Result<FileInfo> Lstat(const std::string& path);
// When the item at `path` (a link itself, not its target) was made, where
// the file system keeps that; nothing when it does not or cannot be read.
std::optional<runtime::Time> BirthTime(const std::string& path);
// Stat of `name` inside the open folder `dirFd` (no length limit on the
// folder's own path); `path` only names the item in the record and errors.
clienterror::Result<FileInfo> StatAt(int dirFd, const std::string& name, const std::string& path);

// The path with every link resolved; empty when it cannot be resolved.
std::string RealPath(const std::string& path);
// Whether the item at `path`, links resolved, lies at or below the
// already resolved `rootRealPath` (false when either cannot be resolved).
bool ResolvesInside(const std::string& path, const std::string& rootRealPath);

// Test hook of this layer: the errno with which an operation ("stat",
// "open", "readdir") on a path is to fail, 0 to let it run. Tests set it
// before the code under test runs and clear it (nullptr) after.
using FaultHook = std::function<int(std::string_view op, std::string_view path)>;
void SetFaultHookForTest(FaultHook hook);
// What the hook asks for; 0 without a hook (one relaxed load).
int InjectedFault(std::string_view op, std::string_view path);

// Extension rule: from the last "." of the last element to the end, dot
// included; "" when the last element has no dot. The base is the rest.
std::string_view PathExt(std::string_view path);
std::string_view PathBase(std::string_view path);

// The host name of the process host information, recorded once during
// start-up (nullopt: the host query failed). Only read afterwards.
void RecordHostname(std::optional<std::string> hostname);
std::optional<std::string> RecordedHostname();

// "base(host)ext"; an empty pair of parentheses without host information.
std::string AutoRenameLocalFile(std::string_view name);
// The conflict name of a name that may already be this host's conflict
// copy ("base(host)ext", or "base(host)-n ext" numbered): such a name met
// a copy of the same name made by a machine of the same host name (a
// clone), and takes the next number, "base(host)-2ext", never a second
// mark (a copy of a copy). Any other name: AutoRenameLocalFile.
std::string NextLocalConflictName(std::string_view name);
// "base(cloud-xxxxxxxx)ext" with 8 fresh random lower-case hex digits.
std::string AutoRenameCloudFile(std::string_view name);
// "<name>.~cycle-<id>": the working name an item takes while it steps aside
// in a cycle of renames (a swap, a rotation) until its own report brings it
// to its new place. Never a name for either tree to keep.
std::string CycleSpareName(std::string_view name, std::string_view id);
// The name an item had before it stepped aside under a cycle spare name;
// none for any other name.
std::optional<std::string> CycleSpareOwnName(std::string_view name);
// The source of those digits; null restores the system's. A run that must
// replay exactly (a seeded model of the engine) gives its own seeded one:
// the names decide the order in which a pass walks its items.
void SetCloudConflictNameRandom(std::shared_ptr<runtime::RandomSource> source);

// Upper-case hex SHA-1 of the file's content, streamed through 512 KiB. An
// open failure comes back as the OS failure itself; a read failure as
// ErrCodeGetSha1Failed with the detail "LocalPath".
// Which folder a path named when the identity was taken: its device, inode
// number and birth time, so that a folder made again at the path is told
// apart even on a file system that hands a freed inode number out at once.
// Nothing is held open: a folder held open is reported removed to a watch
// on it only once it is closed. Immutable; any thread.
class DirIdentity {
 public:
  static clienterror::Result<DirIdentity> Of(const std::string& path);
  // Whether `path` still names this folder: not removed, moved or replaced.
  bool StillAt(const std::string& path) const;
  // A text to keep the identity in ("<dev> <ino> <birth s> <birth ns>", or
  // "<dev> <ino> -" without a birth time), and whether a kept one is this
  // folder (a text that does not parse is not; with both birth times known
  // the device number is not compared: a disk mounted again may get another).
  std::string Text() const;
  bool IsText(std::string_view text) const;

 private:
  DirIdentity() = default;
  std::uint64_t dev_ = 0, ino_ = 0;
  bool birthKnown_ = false;
  std::int64_t birthSec_ = 0;
  std::uint32_t birthNsec_ = 0;
};

clienterror::Result<std::string> GetSha1(const std::string& path);

// Inode number (links followed); failures carry "GetInode" and "Path".
clienterror::Result<std::uint64_t> GetInode(const std::string& path);
// The inode number in decimal: the engine's local file id.
clienterror::Result<std::string> GetInodeString(const std::string& path);

clienterror::Result<bool> IsSymlink(const std::string& path);
// A regular file with more than one link.
clienterror::Result<bool> IsHardlink(const std::string& path);

// Some non-empty element begins with ".".
bool IsUnderHiddenPath(std::string_view path);
// "~$" prefixes and the tmp/crdownload/download/part/swp extension suffixes.
bool IsTempFilePath(std::string_view path);
// Whether the last element of the path is valid UTF-8 (no overlong forms,
// surrogates or code points past U+10FFFF). The cloud holds names as
// UTF-8 only: another name could only reach it changed, never to match.
bool IsUtf8Name(std::string_view path);
// Case-insensitive: `path` lies strictly below the cleaned `parent`.
bool IsUnderPath(std::string_view parent, std::string_view path);
// Number of elements of the cleaned path ("/" and "." count 1).
int CalPathDepth(std::string_view path);

}  // namespace sylvane::fs
