/*
 * Marks cached resources for later viewing and answers queries about them. The registry hands a
 * request to the installed handler or, without one, works directly on the index and data file. A
 * direct mark moves the file into the watch-later folder and puts a tag over its first bytes,
 * which are kept in the index; an unmark reverses both. The whole change runs under the entry
 * lock, and its order matters: move, save the index, then write the tag.
 */
#include "ostreo/r2/src/download/cache/media_watch_later.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <nlohmann/json.hpp>

#include "cache/dl_index_storage.pb.h"
#include "ostreo/r2/src/config/player_config.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/utils/file_utils.h"
#include "ostreo/turbo/log.h"

namespace {

// Also the number of original bytes kept in the index, so the saved head and the tag that covers
// it have the same length.
constexpr size_t kWatchLaterTagSize = CacheUtils::WatchLaterTag.size();
// One second more than 15 days without access or change: stale.
constexpr int64_t kWatchLaterStaleUs = int64_t{1'296'001} * 1'000'000;

// Wall-clock time is needed because the result is compared with file times from stat.
int64_t watchLaterWallNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// An empty path stays empty; adding a slash would turn it into the root directory.
std::string watchLaterWithSlash(std::string path) {
    if (!path.empty() && path.back() != '/') path.push_back('/');
    return path;
}

// Holds an entry lock until the scope ends.
class WatchLaterEntryLock {
public:
    // Callers must check ok(), since a failed lock does not throw. The CacheUtils object is held
    // by reference and must outlive the lock.
    WatchLaterEntryLock(CacheUtils& utils, const std::string& key) : mUtils(utils), mKey(key) {
        mOk = utils.lockCacheWithIdx(key, &mFd) == CacheUtils::kLockOk;
    }
    ~WatchLaterEntryLock() {
        if (mOk) mUtils.unlockCacheWithIdx(mKey, mFd);
    }
    // A copy would unlock the same entry a second time.
    WatchLaterEntryLock(const WatchLaterEntryLock&) = delete;
    WatchLaterEntryLock& operator=(const WatchLaterEntryLock&) = delete;
    bool ok() const { return mOk; }

private:
    CacheUtils& mUtils;
    std::string mKey;
    int mFd = -1;
    bool mOk = false;
};

// The first 10 bytes; bytes past the end of a shorter file count as 0.
std::string watchLaterReadHead(int fd) {
    std::string head(kWatchLaterTagSize, '\0');
    size_t got = 0;
    // pread may return fewer bytes than asked or be interrupted, hence the loop. For a file
    // holding "abcdef" it stops at the end with six bytes read, and the last four stay 0.
    while (got < head.size()) {
        const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    return head;
}

// A short write counts as a failure. Writing ten bytes to a six-byte file lengthens it to ten.
bool watchLaterWriteHead(int fd, const std::string& bytes) {
    return ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
}

int64_t watchLaterTimeUs(const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000 + t.tv_nsec / 1000;
}

}  // namespace

// Returns 0 when the change is made or not needed, -2 when the source folder is missing, the
// loader's code when the index cannot be loaded, and -1 for other failures. The lock lasts until
// return, so loading, moving and saving form one step for others who take it.
int CacheUtils::markWatchLater(const std::string& folder, const std::string& key, bool mark) {
    WatchLaterEntryLock lock(*this, key);
    if (!lock.ok()) return -1;
    renameOldVersionIdx(key);
    DLIndexStorage s;
    const int loaded = loadDLIndexWithPath(getIdxFullPath(key), s);
    if (loaded != 0) return loaded;
    if (!s.has_filename() || !s.has_downloadpath()) return -1;
    // For these entries only the mark changes; the data file is neither moved nor tagged, and no
    // folder is made.
    if (s.record_user_file_flag() != 0) {
        s.set_is_watch_later(mark ? 1 : 0);
        saveDLIndexStorageByIndexPath(getIdxFullPath(key), s);
        return 0;
    }
    // An absent field is not the same as a stored 0: such an index is refused.
    if (!s.has_is_watch_later()) {
        VLOGW("%s not has_is_watch_later ", key.c_str());
        return -1;
    }
    // Stopping here protects the saved head: a second mark would read the tag as the file's own
    // bytes and store that over the originals.
    if ((s.is_watch_later() != 0) == mark) {
        VLOGW("%s had mark, no need mark", key.c_str());
        return 0;
    }
    // The fields can be present but empty; then the configured cache folder and the key stand in
    // for them.
    const std::string fromDir =
        watchLaterWithSlash(s.downloadpath().empty() ? PlayerConfig::getCacheFileDir() : s.downloadpath());
    const std::string name = s.filename().empty() ? key : s.filename();
    VLOGW("orig_path = %s orig_name =  %s ", fromDir.c_str(), name.c_str());
    if (mark) {
        if (name.find(WatchLaterSuffix) != std::string::npos) {
            VLOGW("%s had mark, no need mark", key.c_str());
            return 0;
        }
        if (!r2::FileUtils::isDirectory(folder.c_str())) r2::FileUtils::makeDir(folder);
    } else if (fromDir.find(WatchLaterSuffix) == std::string::npos) {
        VLOGW("%s had mark, no need mark", key.c_str());
        return 0;
    }
    // The name comes from an index file shared with other processes.
    if (folder.empty() || !r2::FileUtils::isSafeNameElement(name)) return -1;
    const std::string toDir = watchLaterWithSlash(folder);
    VLOGD("orig_path %s dest_path %s", fromDir.c_str(), toDir.c_str());
    // Checked apart from the rename so that a missing folder gives -2 rather than -1.
    if (!r2::FileUtils::is_file_exists(fromDir.c_str())) return -2;
    const std::string src = fromDir + name;
    const std::string dst = toDir + name;
    // rename replaces a file already at the destination and does not work across file systems.
    const int ret = ::rename(src.c_str(), dst.c_str()) == 0 ? 0 : -1;
    VLOGD("rename ret %d, %s, %s", ret, src.c_str(), dst.c_str());
    // A move that an earlier, interrupted call already made counts as done.
    const bool moved =
        ret == 0 || (!r2::FileUtils::is_file_exists(src.c_str()) && r2::FileUtils::is_file_exists(dst.c_str()));
    // The index keeps naming the file where it is when the move failed.
    if (!moved) return -1;

    // These changes are in memory only until the save below.
    s.set_downloadpath(toDir);
    s.set_filename(name);
    s.set_is_watch_later(mark ? 1 : 0);
    const std::string indexPath = getIdxFullPath(key);
    const int fd = openCacheFile(dst, O_RDWR);
    if (fd < 0) {
        VLOGE("rwatchlater!, fd %d, file %s", fd, dst.c_str());
    } else if (mark) {
        // The original bytes go into the index now, while the file still holds them.
        const std::string head = watchLaterReadHead(fd);
        const auto* b = reinterpret_cast<const unsigned char*>(head.data());
        VLOGI("watchlater, fd %d, path %s  0x%02x, 0x%02x, 0x%02x, 0x%02x, 0x%02x, 0x%02x", fd, dst.c_str(), b[0], b[1],
              b[2], b[3], b[4], b[5]);
        s.set_watch_later_tag(head);
    } else {
        VLOGI("watchlater, fd %d, path %s  watchlater mark 0", fd, dst.c_str());
        // The head is put back only if the tag is still there. If the file was rewritten after the
        // mark, its new bytes stay.
        if (watchLaterReadHead(fd) == WatchLaterTag && !watchLaterWriteHead(fd, s.watch_later_tag())) {
            VLOGE("restore head failed: %s", std::strerror(errno));
        }
    }
    // The bytes the tag replaces are in the saved index before the head
    // changes; without that save the file goes back where it was.
    if (saveDLIndexStorageByIndexPath(indexPath, s) != kSaveOk) {
        VLOGE("save index failed, moving %s back", dst.c_str());
        if (fd >= 0) ::close(fd);
        ::rename(dst.c_str(), src.c_str());
        return -1;
    }
    if (fd >= 0) {
        if (mark) {
            if (watchLaterWriteHead(fd, std::string(WatchLaterTag))) {
                VLOGI("watchlater, fd %d, path %s  watchlater mark 1", fd, dst.c_str());
            } else {
                VLOGE("write head failed: %s", std::strerror(errno));
            }
        }
        ::close(fd);
    }
    return 0;
}

std::string CacheUtils::getWatchLaterInfo(const std::string& key) {
    return getWatchLaterInfo(key, watchLaterWallNowUs());
}

// Takes the time as an argument so that the age limit can be checked exactly. It reads without the
// entry lock. The key is validated before it is used to load an index; a bad key and an index that
// fails to load both give status 2.
std::string CacheUtils::getWatchLaterInfo(const std::string& key, int64_t nowUs) {
    VLOGD("getWatchLaterInfo, hash %s", key.c_str());
    CacheUtils utils;
    DLIndexStorage s;
    if (!isValidKey(key) || utils.loadDLIndex(key, s) != 0) return getWatchLaterJson(2, 0, 0, nullptr);
    if (!s.has_filename() || !s.has_downloadpath()) {
        VLOGD("getWatchLaterInfo, ret %d ", 0);
        return getWatchLaterJson(4, 0, 0, nullptr);
    }
    // Joined as stored, without adding a slash; markWatchLater saves the folder with its slash.
    const std::string file = s.downloadpath() + s.filename();
    VLOGD("getWatchLaterInfo, dx_storage.is_watch_later() %d file = %s", s.is_watch_later(), file.c_str());
    // These files are never reported as stale, whatever their age.
    if (s.record_user_file_flag() != 0) return getWatchLaterJson(0, s.file_size(), s.download_file_size(), &file);
    int status = 0;
    struct stat st {};
    // Both times must be old enough, so a recent read alone keeps the status at 0. With both at
    // second 1'600'000'000, second 1'601'296'000 still gives 0 and 1'601'296'001 gives 1. A file
    // that cannot be examined also stays at 0.
    if (::stat(file.c_str(), &st) == 0 && nowUs - watchLaterTimeUs(st.st_atim) >= kWatchLaterStaleUs &&
        nowUs - watchLaterTimeUs(st.st_mtim) >= kWatchLaterStaleUs) {
        status = 1;
    }
    VLOGD("getWatchLaterInfo, path %s", file.c_str());
    return getWatchLaterJson(status, s.file_size(), s.download_file_size(), &file);
}

std::string CacheUtils::getWatchLaterJson(int status, int64_t total, int64_t downloaded, const std::string* path) {
    nlohmann::json document = nlohmann::json::object();
    document["status"] = status;
    document["total"] = total;
    document["downloaded"] = downloaded;
    if (path != nullptr) document["path"] = *path;
    // The output is compact and keeps UTF-8 as it is. With the replace handler, a path with
    // invalid UTF-8 gets substitute characters; the default handler would throw.
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

MediaWatchLater* MediaWatchLater::getInstance() {
    static std::atomic<MediaWatchLater*> instance{nullptr};
    static std::mutex creation;
    // The acquire load pairs with the release store, so a thread that sees the pointer also sees a
    // fully built object. The second load can be relaxed because the mutex already orders it.
    MediaWatchLater* registry = instance.load(std::memory_order_acquire);
    if (registry == nullptr) {
        std::lock_guard guard(creation);
        registry = instance.load(std::memory_order_relaxed);
        if (registry == nullptr) {
            registry = new MediaWatchLater();
            instance.store(registry, std::memory_order_release);
        }
    }
    return registry;
}

int MediaWatchLater::add(const std::string& /*text*/, const std::string& url) { return mark(url, true); }

int MediaWatchLater::remove(const std::string& /*text*/, const std::string& url) { return mark(url, false); }

// Returns a shared copy, so the handler is called without mLock held and stays alive even if it is
// replaced during the call.
std::shared_ptr<WatchLaterResourceHandler> MediaWatchLater::handler() {
    std::lock_guard guard(mLock);
    return mHandler;
}

void MediaWatchLater::setResourceHandler(std::shared_ptr<WatchLaterResourceHandler> handler) {
    std::lock_guard guard(mLock);
    mHandler = std::move(handler);
}

int MediaWatchLater::mark(const std::string& url, bool mark) {
    // Signed queries stay out of the log.
    VLOGD("videoId=%s", url.substr(0, url.find('?')).c_str());
    if (auto h = handler()) return h->markWatchLater(url, mark);
    // With a cache directory "/c", a mark moves into "/c/.later/" and an unmark back into "/c/".
    const std::string cacheDir = watchLaterWithSlash(CacheUtils::getCacheDir());
    const std::string folder = mark ? cacheDir + std::string(CacheUtils::WatchLaterSuffix) + "/" : cacheDir;
    CacheUtils utils;
    return utils.markWatchLater(folder, CacheUtils::hashUrl(url), mark);
}

// The handler is asked by URL and the direct path by key; the key is computed in both cases for
// the log.
std::string MediaWatchLater::getOption(const std::string& url) {
    const std::string key = CacheUtils::hashUrl(url);
    std::string info;
    if (auto h = handler()) {
        info = h->getWatchLaterInfo(url);
    } else {
        info = CacheUtils::getWatchLaterInfo(key);
    }
    VLOGD("key=%s, info=%s", key.c_str(), info.c_str());
    return info;
}
