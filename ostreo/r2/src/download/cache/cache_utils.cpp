/*
 * Maps keys, URLs and agent flags to paths in the disk cache and arbitrates access to an entry
 * through a lock file holding the owner's process id. An object fixes its index directory on first
 * use, and lock, link and index paths are all built from it, so locking and unlocking agree on the
 * path. The kernel lock on the open descriptor decides who owns an entry; the number in the file
 * only explains a refusal. A process-wide table remembers which descriptor took which path, and
 * unlocking consults it before removing anything. Cache files are opened through openCacheFile,
 * which refuses links and FIFOs.
 */
#include "ostreo/r2/src/download/cache/cache_utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>

#include "ostreo/r2/src/config/player_config.h"
#include "ostreo/r2/src/utils/file_utils.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/platform_info/platform_info.h"

using turbo::PlatformFileUtils;

namespace {

// Shared by all objects, but getIdxPath reads it only until an object's directory is fixed; a
// later change does not move that object.
std::atomic<bool> sIsAllowPlayingDownload{true};

// Which descriptor of this process took which lock file. Only that descriptor
// may remove the file: a second player of this process that was refused (-7)
// must not unlink the lock its neighbour still holds.
struct CacheLockOwners {
    std::mutex lock;
    std::map<std::string, int> fdByPath;
};

CacheLockOwners& cacheLockOwners() {
    static CacheLockOwners& owners = *new CacheLockOwners();  // never destroyed: threads may use it during exit
    return owners;
}

// The descriptor still names the file at path (it was not unlinked, or
// unlinked and recreated, since it was opened).
bool cacheLockNamesPath(int fd, const std::string& path) {
    // Device and inode together identify a file, so a recreated file of the same name does not
    // match. lstat keeps a link at the path from passing as its target.
    struct stat byFd {
    }, byPath{};
    if (::fstat(fd, &byFd) != 0 || ::lstat(path.c_str(), &byPath) != 0) return false;
    return byFd.st_dev == byPath.st_dev && byFd.st_ino == byPath.st_ino;
}

// A decimal integer at the start of text (blanks and a sign allowed), as the
// lock files hold them.
bool cacheLockParsePid(const char* text, int* pid) { return std::sscanf(text, "%d", pid) == 1; }

}  // namespace

bool CacheUtils::makePrivateDirs(const std::string& path) {
    if (path.empty()) return false;
    // The search starts at 1 to skip a leading slash: "/a/b/c" creates "/a" and "/a/b" here and
    // the full path after the loop. Results of makeDir are ignored because a parent may exist
    // already; the final directory test decides.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        PlatformFileUtils::makeDir(path.substr(0, pos), 0700);
    }
    PlatformFileUtils::makeDir(path, 0700);
    return r2::FileUtils::isDirectory(path.c_str());
}

std::string CacheUtils::getIdxPath() {
    std::lock_guard guard(mIdxPathLock);
    if (mIdxPath.empty()) {
        // The download directory needs the flag off and the agent to be exactly kAgentDownload.
        // With player and download combined (3) the index stays in the default directory, whereas
        // getFileDir tests the bit alone and picks the download folder.
        if (sIsAllowPlayingDownload.load() || mAgent.load() != kAgentDownload) {
            mIdxPath = getDefaultPlayCacheIdxDir();
        } else {
            mIdxPath = PlayerConfig::getStoragePath() + "/download2" + std::string(CACHE_IDX_DIR);
        }
    }
    return mIdxPath;
}

std::string CacheUtils::getFileDir() const {
    return (mAgent.load() & kAgentDownload) != 0 ? PlayerConfig::getDownloadFileDir() : PlayerConfig::getCacheFileDir();
}

std::string CacheUtils::getIdxFullPath(const std::string& key) { return getIdxPath() + key + std::string(LinkSuffix); }

int CacheUtils::lockCacheWithIdx(const std::string& key, int* fd) {
    if (fd == nullptr) return kLockOpenFailed;
    *fd = -1;
    if (!isValidKey(key)) {
        VLOGW("refusing lock of an invalid key");
        return kLockOpenFailed;
    }
    const std::string path = getIdxPath() + key + std::string(LockSuffix);
    // The holder removes the file on release; a descriptor opened just before
    // that names a dead file, so the lock is taken again on the new one.
    constexpr int kAttempts = 8;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // No link is followed in the shared cache folder.
        int desc = openCacheFile(path, O_RDWR | O_CREAT);
        if (desc < 0) {
            VLOGW("%s, strerror: %s", path.c_str(), std::strerror(errno));
            return kLockOpenFailed;
        }
        struct stat st {};
        if (::fstat(desc, &st) != 0 || !S_ISREG(st.st_mode)) {
            VLOGW("%s, strerror: %s", path.c_str(), "not a regular file");
            ::close(desc);
            return kLockOpenFailed;
        }
        *fd = desc;
        // LOCK_NB makes a held lock fail at once instead of stalling the caller, so the code below
        // can report who holds it.
        const int flockRet = PlatformFileUtils::lockFile(desc, LOCK_EX | LOCK_NB);
        if (flockRet == 0) {
            // Example: A holds the lock, B opens the file, A unlinks it and lets go, then B locks
            // an inode that no path names. C could create and lock a new file at the same time,
            // and both would believe they own the entry.
            if (!cacheLockNamesPath(desc, path)) {
                PlatformFileUtils::lockFile(desc, LOCK_UN);
                ::close(desc);
                *fd = -1;
                continue;
            }
            const std::string pid = std::to_string(::getpid());
            // Truncating first matters when the new number is shorter: "678" written over "12345"
            // would read as 67845. A failed write is only logged, since exclusion rests on the
            // lock and not on the text.
            if (::ftruncate(desc, 0) != 0 ||
                ::pwrite(desc, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
                VLOGW("write lock pid failed: %s", std::strerror(errno));
            }
            {
                std::lock_guard guard(cacheLockOwners().lock);
                cacheLockOwners().fdByPath[path] = desc;
            }
            // Only the lock holder saves this entry's index and playlists, so
            // temporaries of a save that was killed are stale now.
            r2::FileUtils::removeStaleTemporaries(getIdxFullPath(key));
            removeStalePlaylistTemporaries(key);
            return kLockOk;
        }
        VLOGW("flock fail, fd %d, flock_ret %d, strerror %s !!!", desc, flockRet, std::strerror(errno));
        int result;
        int lastPid = -1;
        // The holder locks before it writes its number, so an empty file can simply mean that it
        // has just started.
        if (::fstat(desc, &st) != 0 || st.st_size < 1) {
            result = kLockHeldEmptyFile;
        } else {
            // Reading at most 20 of the 21 zeroed bytes leaves a terminator for the parser.
            char text[21] = {};
            ssize_t n = ::pread(desc, text, 20, 0);
            if (n <= 0 || !cacheLockParsePid(text, &lastPid)) {
                result = kLockHeldNoPid;
            } else {
                result = lastPid == ::getpid() ? kLockHeldByThisProcess : kLockHeldByOtherProcess;
            }
        }
        VLOGW("flock fail, last_pid %d, cur pid %d, tmp_ret %d !!!", lastPid, static_cast<int>(::getpid()), result);
        PlatformFileUtils::lockFile(desc, LOCK_UN);
        ::close(desc);
        *fd = -1;
        return result;
    }
    // Reached only when all eight attempts locked a file that had already been replaced or
    // removed; each of those descriptors was closed on the way.
    VLOGW("lock file keeps being replaced: %s", path.c_str());
    return kLockOpenFailed;
}

void CacheUtils::unlockCacheWithIdx(const std::string& key, int fd) {
    if (fd < 0) return;
    const std::string path = getIdxPath() + key + std::string(LockSuffix);
    bool owner = false;
    {
        std::lock_guard guard(cacheLockOwners().lock);
        auto it = cacheLockOwners().fdByPath.find(path);
        // The path must be registered to this very descriptor. The record goes before the close,
        // because the system may reuse the number at once and a stale record would then match an
        // unrelated file.
        if (it != cacheLockOwners().fdByPath.end() && it->second == fd) {
            owner = true;
            cacheLockOwners().fdByPath.erase(it);
        }
    }
    // A repeated unlock ends here too, without closing a number that may by now belong to another
    // file.
    if (!owner) {
        VLOGW("fd %d does not hold the lock %s", fd, path.c_str());
        return;
    }
    // Removed while still held, and only when the path still names this
    // file: a newer lock file at the path belongs to someone else.
    if (cacheLockNamesPath(fd, path)) ::unlink(path.c_str());
    PlatformFileUtils::lockFile(fd, LOCK_UN);
    ::close(fd);
}

int CacheUtils::initCacheDirs() {
    // Both results are computed before they are combined, so a failure in the index directory does
    // not skip the data folder.
    const bool idx = makePrivateDirs(getIdxPath());
    const bool files = makePrivateDirs(getFileDir());
    return idx && files ? 0 : -1;
}

std::string CacheUtils::getDefaultPlayCacheIdxDir() {
    return PlayerConfig::getStoragePath() + "/download" + std::string(CACHE_IDX_DIR);
}

std::string CacheUtils::getDefaultPlayCacheIdxFullPath(const std::string& hash) {
    return getDefaultPlayCacheIdxDir() + hash + std::string(LinkSuffix);
}

std::string CacheUtils::getBackupIndexPath(const std::string& path) { return path + std::string(IndexBackupSuffix); }

std::string CacheUtils::getCacheDir() { return PlayerConfig::getCacheFileDir(); }

std::string CacheUtils::hashUrl(const std::string& url) { return md5_hash(url); }

std::string CacheUtils::md5_hash(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // EVP_Digest returns 1 on success; a failure yields an empty string instead of a digest.
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // The high half goes first, so byte 0x3f becomes "3f".
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0xf]);
    }
    return hex;
}

std::string CacheUtils::resourceKey(const std::string& url, const std::string& cacheKeyOption) {
    // Once an option is given the URL plays no part: different URLs with the same option share one
    // entry.
    if (cacheKeyOption.empty()) return hashUrl(url);
    if (r2::FileUtils::isSafeNameElement(cacheKeyOption)) return cacheKeyOption;
    // Still one key per option value, but never a path.
    VLOGW("cache_key is not a plain name, using its digest");
    return md5_hash(cacheKeyOption);
}

bool CacheUtils::isValidKey(std::string_view key) {
    const size_t slash = key.find('/');
    // Splits at the first slash only, so "abc_contents/3" is checked as "abc_contents" and "3",
    // and a further slash stays in the second element.
    if (slash == std::string_view::npos) return r2::FileUtils::isSafeNameElement(key);
    return r2::FileUtils::isSafeNameElement(key.substr(0, slash)) &&
           r2::FileUtils::isSafeNameElement(key.substr(slash + 1));
}

std::string CacheUtils::getDownloadFileNameFromURL(const std::string& url) {
    std::string name;
    const size_t query = url.find('?');
    if (query != std::string::npos) {
        const size_t slash = query == 0 ? std::string::npos : url.rfind('/', query - 1);
        if (slash != std::string::npos) name = url.substr(slash + 1, query - slash - 1);
    } else {
        const size_t slash = url.rfind('/');
        if (slash != std::string::npos) name = url.substr(slash + 1);
    }
    constexpr size_t kMaxName = 8191;
    // The tail is kept, so a file extension survives the cut.
    if (name.size() > kMaxName) name = name.substr(name.size() - kMaxName);
    // "", "." and ".." (and a NUL) would name no file of its own.
    if (!r2::FileUtils::isSafeNameElement(name)) name = hashUrl(url);
    return name;
}

std::string CacheUtils::getTsUrlHashPrefix(const std::string& hash) { return hash + std::string(ContentsSuffix) + "/"; }

std::string CacheUtils::getTsUrlHashWithPrefix(const std::string& prefix, const std::string& url, int n) {
    if (isTsDownloadedCompatibleUrl(url)) {
        const std::string_view name = std::string_view(url).substr(M3u8HttpConvertPrefix.size());
        if (r2::FileUtils::isSafeNameElement(name)) return prefix + std::string(name);
        VLOGW("segment %d: stored name is not a plain file name, using its number", n);
    }
    return prefix + std::to_string(n);
}

std::string CacheUtils::getTsUrlHash(const std::string& hash, const std::string& url, int n) {
    return getTsUrlHashWithPrefix(getTsUrlHashPrefix(hash), url, n);
}

// For hash "abc" and n = 3 this is "abc_contents/3.key", beside segment "abc_contents/3" and init
// section "abc_contents/3.inis".
std::string CacheUtils::getM3u8KeyUrlHash(const std::string& hash, int n) {
    return getTsUrlHashPrefix(hash) + std::to_string(n) + ".key";
}

std::string CacheUtils::getM3u8InitSectionUrlHash(const std::string& hash, int n) {
    return getTsUrlHashPrefix(hash) + std::to_string(n) + ".inis";
}

bool CacheUtils::isM3u8KeyUrlHash(const std::string& name) { return name.ends_with(".key"); }

// Reads just the leading digits after the last slash: "abc_contents/12.key" gives 12. A name
// without leading digits gives 0, the same as segment 0; -1 means no slash or nothing after it.
int CacheUtils::getTsNoFromTsUrlHash(const std::string& name) {
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos || slash + 1 == name.size()) return -1;
    int64_t value = 0;
    for (size_t i = slash + 1; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
        value = value * 10 + (name[i] - '0');
        // Clamping inside the loop also keeps the 64-bit value from overflowing on a long run of
        // digits.
        if (value > INT_MAX) return INT_MAX;
    }
    return static_cast<int>(value);
}

// Stricter than getTsNoFromTsUrlHash: every character after the last slash must be a digit, so
// "12.key" is refused.
bool CacheUtils::isTsUrlIndex(const std::string& name) {
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos || slash + 1 == name.size()) return false;
    for (size_t i = slash + 1; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
}

std::string CacheUtils::getTsFileName(int n) { return std::to_string(n); }

bool CacheUtils::isTsDownloadedCompatibleUrl(const std::string& url) { return url.starts_with(M3u8HttpConvertPrefix); }

int CacheUtils::get_free_space_mb(const std::string& path) {
    const int64_t bytes = PlatformFileUtils::getFreeSpaceBytes(path);
    if (bytes <= 0) return static_cast<int>(bytes < INT_MIN ? INT_MIN : bytes);
    // Rounds down, so 1048575 free bytes count as 0 MiB.
    const int64_t mib = bytes / (1024 * 1024);
    return mib > INT_MAX ? INT_MAX : static_cast<int>(mib);
}

int CacheUtils::check_lock_owner(const std::string& path, int pid, int* counter) {
    int fd = openCacheFile(path, O_RDWR);
    if (fd < 0) return kLockFree;
    // The probe must take the lock itself to learn that it is free, and gives it back below; the
    // file stays in place.
    if (PlatformFileUtils::lockFile(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return kLockInUse;
    }
    char text[16] = {};
    // A failed read, an empty file and unreadable text all leave 0, which differs from any real
    // process id and so counts as a former foreign holder.
    int lastPid = 0;
    const ssize_t n = ::pread(fd, text, 15, 0);
    if (n < 0) {
        VLOGW("read lock_pid error, ret:%zd, errno:%d, error:%s.", n, errno, std::strerror(errno));
    } else if (n == 0) {
        VLOGW("read lock_pid file empty.");
    } else if (!cacheLockParsePid(text, &lastPid)) {
        lastPid = 0;
    }
    int result = kLockFreeLastOurs;
    if (lastPid != pid) {
        result = kLockFree;
        // Added to and never reset, so one counter can total several probes.
        if (counter != nullptr) ++*counter;
    }
    PlatformFileUtils::lockFile(fd, LOCK_UN);
    ::close(fd);
    return result;
}

int CacheUtils::openCacheFile(const std::string& path, int flags) {
    int fd;
    // O_NONBLOCK: a FIFO in the file's place would otherwise hold the open
    // until another process opened its other end.
    do {
        fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fd;
    struct stat st {};
    // A nonblocking open of a FIFO can succeed, so the type is checked afterwards. errno is set
    // after the close, which could overwrite it.
    if (::fstat(fd, &st) != 0 || S_ISFIFO(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    // Back to ordinary blocking reads and writes.
    if (const int status = ::fcntl(fd, F_GETFL); status >= 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

unsigned char CacheUtils::direntType(const std::string& folder, const char* name, unsigned char type) {
    if (type != DT_UNKNOWN) return type;
    struct stat st {};
    // lstat reports a link as DT_LNK rather than its target's type; an entry that has vanished
    // stays DT_UNKNOWN.
    if (::lstat((folder + name).c_str(), &st) != 0) return DT_UNKNOWN;
    if (S_ISREG(st.st_mode)) return DT_REG;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    if (S_ISLNK(st.st_mode)) return DT_LNK;
    if (S_ISFIFO(st.st_mode)) return DT_FIFO;
    if (S_ISSOCK(st.st_mode)) return DT_SOCK;
    if (S_ISCHR(st.st_mode)) return DT_CHR;
    return S_ISBLK(st.st_mode) ? DT_BLK : DT_UNKNOWN;
}

void CacheUtils::setAllowingPlayingDownload(bool allow) { sIsAllowPlayingDownload.store(allow); }

bool CacheUtils::isAllowingPlayingDownload() { return sIsAllowPlayingDownload.load(); }
