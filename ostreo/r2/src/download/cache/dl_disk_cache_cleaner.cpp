#include "ostreo/r2/src/download/cache/dl_disk_cache_cleaner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cache/dl_index_storage.pb.h"
#include "ostreo/r2/src/config/player_config.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/dump/dump_raw_network_data_helper.h"
#include "ostreo/r2/src/utils/file_utils.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/platform_info/platform_info.h"
#include "ostreo/turbo/task_queue_helper.h"

using turbo::PlatformFileUtils;

namespace {

const int32_t TASK_TAG_DISK_CLEAN_ASYNC = turbo::TaskQueue::generateTaskId();

constexpr const char kCleanerLooperName[] = "velora_Writer";
// A clean of a large cache folder takes seconds; a stuck one is not waited on forever.
constexpr int64_t kDropWaitUs = 60'000'000;
constexpr int64_t kCleanerUsPerSecond = 1'000'000;
constexpr int64_t kCleanerMiB = 1'048'576;

// Names in the cache folder the out-of-control sweep never removes: the
// transcoded playlists and the watch-later folder (its files are described by
// the indexes of their entries, not by their own names).
bool cleanerIsIgnoredCacheName(const std::string& name) {
    return name == PlayerConfig::BASE_TRANSCODED_M3U8_DIR || name == CacheUtils::WatchLaterSuffix;
}

int64_t cleanerSystemWallNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string cleanerWithSlash(std::string path) {
    if (!path.empty() && path.back() != '/') path.push_back('/');
    return path;
}

enum class CleanerEntryKind { kOther, kFile, kFolder };

// Regular files and links count as files; a file system that leaves the type
// unknown is asked through lstat.
CleanerEntryKind cleanerEntryKind(const std::string& folder, const dirent* entry) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) return CleanerEntryKind::kOther;
    const unsigned char type = CacheUtils::direntType(folder, entry->d_name, entry->d_type);
    if (type == DT_REG || type == DT_LNK) return CleanerEntryKind::kFile;
    if (type == DT_DIR) return CleanerEntryKind::kFolder;
    return CleanerEntryKind::kOther;
}

struct CleanerDirEntry {
    std::string name;
    CleanerEntryKind kind;
};

// Files and folders of `folder` (ending with '/'); false when it cannot be opened.
bool cleanerListFolder(const std::string& folder, std::vector<CleanerDirEntry>& out) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return false;
    while (const dirent* entry = ::readdir(dir)) {
        const CleanerEntryKind kind = cleanerEntryKind(folder, entry);
        if (kind != CleanerEntryKind::kOther) out.push_back({entry->d_name, kind});
    }
    ::closedir(dir);
    return true;
}

bool cleanerFdNamesPath(int fd, const std::string& path) {
    struct stat byFd {
    }, byPath{};
    if (::fstat(fd, &byFd) != 0 || ::lstat(path.c_str(), &byPath) != 0) return false;
    return byFd.st_dev == byPath.st_dev && byFd.st_ino == byPath.st_ino;
}

// Takes an entry's lock file for the cleaner and keeps it, so that no player
// process can start on the entry while it is deleted or trimmed. -1 when the
// lock is held elsewhere, or the file names this process (a writer of ours
// used it last), or it cannot be opened.
int cleanerHoldEntryLock(const std::string& path, int pid) {
    constexpr int kAttempts = 8;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const int fd = CacheUtils::openCacheFile(path, O_RDWR | O_CREAT);
        if (fd < 0) return -1;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || PlatformFileUtils::lockFile(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            return -1;
        }
        // Its holder removed the file meanwhile: lock the current one.
        if (!cleanerFdNamesPath(fd, path)) {
            PlatformFileUtils::lockFile(fd, LOCK_UN);
            ::close(fd);
            continue;
        }
        char text[16] = {};
        int lastPid = 0;
        if (::pread(fd, text, 15, 0) > 0 && std::sscanf(text, "%d", &lastPid) == 1 && lastPid == pid) {
            PlatformFileUtils::lockFile(fd, LOCK_UN);
            ::close(fd);
            return -1;
        }
        return fd;
    }
    return -1;
}

// Releases a lock from cleanerHoldEntryLock the way a writer does: the file
// goes while still held, unless it was replaced meanwhile.
void cleanerReleaseEntryLock(const std::string& path, int fd) {
    if (fd < 0) return;
    if (cleanerFdNamesPath(fd, path)) ::unlink(path.c_str());
    PlatformFileUtils::lockFile(fd, LOCK_UN);
    ::close(fd);
}

int64_t cleanerPathSize(const std::string& path, bool folder) {
    return folder ? r2::FileUtils::getDirectorySize(path) : r2::FileUtils::getFileSize(path);
}

bool cleanerIsTrimmed(const DLIndexStorage& index) { return index.has_clean_status() && index.clean_status() == 1; }

// The cache folder is one of the player's own (never a folder it was pointed
// at by mistake).
bool cleanerCacheDirUsable(const std::string& cacheDir) {
    if (cacheDir.empty()) return false;
    const std::string_view name = PlayerConfig::VELORA_CACHE_DIR_NAME;
    return name.empty() || cacheDir.find(name) != std::string::npos;
}

int64_t cleanerOption(const DLDiskCacheCleaner::OptionLookup& option, const std::string& a, const std::string& b,
                      int64_t fallback, bool* present) {
    std::string value = option(a);
    if (value.empty() && !b.empty()) value = option(b);
    *present = !value.empty();
    return value.empty() ? fallback : std::atoll(value.c_str());
}

}  // namespace

DLDiskCacheCleaner::CacheFile::CacheFile() : index(std::make_unique<DLIndexStorage>()) {}
DLDiskCacheCleaner::CacheFile::CacheFile(CacheFile&&) noexcept = default;
DLDiskCacheCleaner::CacheFile& DLDiskCacheCleaner::CacheFile::operator=(CacheFile&&) noexcept = default;
DLDiskCacheCleaner::CacheFile::~CacheFile() = default;

std::atomic<bool> DLDiskCacheCleaner::sInstanceMade{false};

DLDiskCacheCleaner& DLDiskCacheCleaner::getInstance() {
    static DLDiskCacheCleaner& instance = []() -> DLDiskCacheCleaner& {
        // Never destroyed: downloads closing during exit still report to it.
        auto* made = new DLDiskCacheCleaner(
            turbo::TaskQueueHelper::getInstance().createTaskQueue(kCleanerLooperName, true, true),
            cleanerSystemWallNowUs);
        sInstanceMade.store(true);
        return *made;
    }();
    return instance;
}

void DLDiskCacheCleaner::dropScheduledCleans() {
    if (!sInstanceMade.load()) return;
    DLDiskCacheCleaner& cleaner = getInstance();
    cleaner.mTaskQueue.removePendingTasks(TASK_TAG_DISK_CLEAN_ASYNC);
    // Queued behind a running clean: returns once that clean has ended.
    cleaner.mTaskQueue.postAndWait(TURBO_HERE, kDropWaitUs, [] {});
}

DLDiskCacheCleaner::DLDiskCacheCleaner(turbo::TaskQueue queue, WallClock wallClock)
    : mWallClock(wallClock ? std::move(wallClock) : WallClock(cleanerSystemWallNowUs)), mTaskQueue(std::move(queue)) {
    mTaskQueue.start();
}

DLDiskCacheCleaner::~DLDiskCacheCleaner() { mTaskQueue.detachFromLooper(TURBO_HERE); }

std::shared_ptr<CleanParam> DLDiskCacheCleaner::buildCleanParam(const OptionLookup& option) {
    auto p = std::make_shared<CleanParam>();
    if (!option) return p;
    bool present = false;
    p->minFreeMb =
        static_cast<int32_t>(cleanerOption(option, "vl_cache_min_free", "rw.global.cache_min_free", 200, &present));
    p->protectNum = static_cast<int32_t>(cleanerOption(option, "vl_cc_pn", "rw.global.cc_pn", 2, &present));
    p->defaultProtectTime = cleanerOption(option, "vl_cc_pt", "rw.global.cc_pt", 300, &present) * kCleanerUsPerSecond;
    p->fullDeleteTime =
        cleanerOption(option, "vl_cache_delete_time", "rw.global.cache_delete_time_s", 86'400, &present) *
        kCleanerUsPerSecond;
    p->watchLaterProtectTime =
        cleanerOption(option, "vl_watch_later_delete_time", "", 1'296'000, &present) * kCleanerUsPerSecond;
    const int64_t reservedMb = cleanerOption(option, "vl_cc_rcmo", "rw.global.cc_rcmo", 0, &present);
    if (reservedMb > 0) p->maxReservedOccupied = reservedMb * kCleanerMiB;
    const int64_t cacheMb = cleanerOption(option, "vl_cc_cmo", "rw.global.cc_cmo", 0, &present);
    if (cacheMb > 0) p->maxCacheOccupiedBytes = cacheMb * kCleanerMiB;
    std::string ooc = option("vl_cc_ooc");
    if (ooc.empty()) ooc = option("rw.global.cc_ooc");
    p->cleanOutOfControl = ooc.empty() || ooc == "1";
    return p;
}

bool DLDiskCacheCleaner::hasPendingClean() const { return mTaskQueue.hasTask(TASK_TAG_DISK_CLEAN_ASYNC); }

void DLDiskCacheCleaner::cleanAsyncWithDefaultParam(int64_t delayUs) {
    if (hasPendingClean()) return;
    mTaskQueue.postRepeatedInternal(TURBO_HERE, TASK_TAG_DISK_CLEAN_ASYNC, std::max<int64_t>(delayUs, 0), 0,
                                    [this] { runCleanWithDefaultParam(); });
}

void DLDiskCacheCleaner::runCleanWithDefaultParam() {
    TURBO_ASSERT_ON_LOOP(mTaskQueue);
    if (!mDefault) {
        VLOGD("no clean param");
        return;
    }
    cleanSync(*mDefault);
}

void DLDiskCacheCleaner::cleanAsync(int64_t delayUs, std::shared_ptr<CleanParam> param, bool force) {
    if (!param) return;
    if (!force && hasPendingClean()) return;
    mTaskQueue.postRepeatedInternal(TURBO_HERE, TASK_TAG_DISK_CLEAN_ASYNC, std::max<int64_t>(delayUs, 0), 0,
                                    [this, param] { cleanSync(*param); });
}

void DLDiskCacheCleaner::updateDefaultCleanParam(std::shared_ptr<CleanParam> param) {
    mTaskQueue.post(TURBO_HERE, [this, param = std::move(param)]() mutable { mDefault = std::move(param); });
}

void DLDiskCacheCleaner::cleanSync(const CleanParam& param) {
    VLOGI(
        "clean start protectNum:%d, defaultProtectTime:%lld, watchLaterProtectTime:%lld, fullDeleteTime:%lld, "
        "maxReservedOccupied:%lld, maxCacheOccupiedBytes:%lld, minFreeMb:%d, cleanOutOfControl:%d",
        param.protectNum, static_cast<long long>(param.defaultProtectTime / kCleanerUsPerSecond),
        static_cast<long long>(param.watchLaterProtectTime / kCleanerUsPerSecond),
        static_cast<long long>(param.fullDeleteTime / kCleanerUsPerSecond),
        static_cast<long long>(param.maxReservedOccupied), static_cast<long long>(param.maxCacheOccupiedBytes),
        param.minFreeMb, param.cleanOutOfControl ? 1 : 0);
    cleanOutOfControlCacheFileIfNeeded(param);
    dl::DumpRawNetworkDataHelper::deleteDumpFiles(dl::DumpRawNetworkDataHelper::kDeleteExpired, -1);
    std::vector<CacheFile> files = collectCleanableCacheFiles();
    markNeedProtectCacheFile(files, param);
    cleanCacheFiles(files, param);
    cleanUntilMeetingSpaceRequirement(files, param);
    VLOGI("clean end");
}

bool DLDiskCacheCleaner::isKeyInUse(const std::string& key) {
    std::lock_guard guard(mStateLock);
    return mKeysInUse.contains(key);
}

bool DLDiskCacheCleaner::beginCleaning(const std::string& key) {
    std::lock_guard guard(mStateLock);
    if (mKeysInUse.contains(key)) return false;
    mCleaningKey = key;
    return true;
}

void DLDiskCacheCleaner::endCleaning() {
    {
        std::lock_guard guard(mStateLock);
        mCleaningKey.clear();
    }
    mStateCondition.notify_all();
}

void DLDiskCacheCleaner::notifyCacheUsingWithBlock(const std::string& key) {
    if (key.empty()) return;
    std::unique_lock guard(mStateLock);
    mStateCondition.wait(guard, [&] { return mCleaningKey != key; });
    mKeysInUse.insert(key);
}

void DLDiskCacheCleaner::notifyCacheReleased(const std::string& key) {
    if (key.empty()) return;
    std::lock_guard guard(mStateLock);
    mKeysInUse.erase(key);
}

void DLDiskCacheCleaner::cleanOutOfControlCacheFileIfNeeded(const CleanParam& param) {
    if (!param.cleanOutOfControl) return;
    const std::string cacheDir = cleanerWithSlash(CacheUtils::getCacheDir());
    if (!cleanerCacheDirUsable(cacheDir)) return;
    std::vector<CleanerDirEntry> entries;
    if (!cleanerListFolder(cacheDir, entries)) {
        VLOGD("failed to cacheDir %s", cacheDir.c_str());
        return;
    }
    const std::string idxDir = CacheUtils::getDefaultPlayCacheIdxDir();
    for (const CleanerDirEntry& entry : entries) {
        if (cleanerIsIgnoredCacheName(entry.name)) {
            VLOGD("ignore file:%s", entry.name.c_str());
            continue;
        }
        const std::string key = getIndexHashFromCacheFileName(entry.name);
        if (isIndexFileExist(idxDir, key)) continue;
        if (!beginCleaning(key)) {
            VLOGD("using indexHash:%s", key.c_str());
            continue;
        }
        const std::string path = cacheDir + entry.name;
        if (entry.kind == CleanerEntryKind::kFolder) {
            r2::FileUtils::removeDirectory(path.c_str());
        } else {
            ::unlink(path.c_str());
        }
        endCleaning();
        appendCleanedOutOfControlFileStatStrIfNeeded(entry.name);
        VLOGD("clean:%s", path.c_str());
    }
}

std::vector<DLDiskCacheCleaner::CacheFile> DLDiskCacheCleaner::collectCleanableCacheFiles() {
    std::vector<CacheFile> files;
    const std::string idxDir = CacheUtils::getDefaultPlayCacheIdxDir();
    std::vector<CleanerDirEntry> entries;
    if (!cleanerListFolder(idxDir, entries)) {
        VLOGW("failed to opendir %s", idxDir.c_str());
        return files;
    }
    // An index and its backup name one entry: it is loaded once, through its
    // index path (which takes an intact backup), so a backup renamed by the
    // first load never turns into an empty index that bypasses the checks.
    std::set<std::string> seen;
    for (const CleanerDirEntry& entry : entries) {
        if (entry.kind != CleanerEntryKind::kFile) continue;
        if (entry.name.find(CacheUtils::LockSuffix) != std::string::npos ||
            entry.name.find(CacheUtils::ContentsSuffix) != std::string::npos) {
            continue;
        }
        const std::string key = getIndexHashFromIndexFileName(entry.name);
        if (!CacheUtils::isValidKey(key) || !seen.insert(key).second) continue;
        if (isKeyInUse(key)) {
            VLOGD("using indexHash:%s", key.c_str());
            continue;
        }
        if (isCacheFileLocked(key)) {
            VLOGD("fileLocked:%s", key.c_str());
            continue;
        }
        CacheFile file;
        file.indexHash = key;
        const std::string indexPath = idxDir + key + std::string(CacheUtils::LinkSuffix);
        const std::string loadPath = isIndexFileExist(idxDir, key) ? indexPath : idxDir + entry.name;
        CacheUtils::loadDLIndexWithPath(loadPath, *file.index);
        if (file.index->record_user_file_flag() != 0) continue;
        file.playTime = file.index->has_last_play_time_us() ? file.index->last_play_time_us() : -1;
        struct stat st {};
        if (::stat(loadPath.c_str(), &st) == 0)
            file.modifyTime = static_cast<int64_t>(st.st_mtime) * kCleanerUsPerSecond;
        file.isWatchLater = file.index->is_watch_later() != 0;
        file.timeScale = file.index->has_clean_time_scale() ? file.index->clean_time_scale() : 0.0f;
        files.push_back(std::move(file));
    }
    return files;
}

void DLDiskCacheCleaner::markNeedProtectCacheFile(std::vector<CacheFile>& files, const CleanParam& param) {
    std::stable_sort(files.begin(), files.end(),
                     [](const CacheFile& a, const CacheFile& b) { return a.playTime > b.playTime; });
    const int64_t now = nowUs();
    for (size_t i = 0; i < files.size(); ++i) {
        CacheFile& file = files[i];
        int64_t age = now - file.lastUsedTime();
        if (age < 0) {
            // The clock was set back: the entry was used just now, not long ago.
            VLOGD("intervalTimeUs error");
            age = 0;
        }
        if (static_cast<int64_t>(i) < param.protectNum) {
            file.needProtect = true;
        } else if (file.isWatchLater) {
            file.needProtect = age < param.watchLaterProtectTime;
        } else {
            file.needProtect = age < param.defaultProtectTime;
        }
    }
}

int32_t DLDiskCacheCleaner::scoreOf(int64_t ageUs, float timeScale, int64_t fullDeleteTime) {
    const float scale = timeScale >= 0.0f ? timeScale : 1.0f;
    // The scale comes from the entry's index, which may hold any float: a due
    // time beyond the int64 range (or infinite) never comes, and converting
    // it would be undefined.
    const float scaled = static_cast<float>(fullDeleteTime) * scale;
    if (scaled >= 9223372036854775808.0f) return 0;
    const int64_t due = static_cast<int64_t>(scaled);
    if (due <= 0) return 100;
    if (ageUs < 0) ageUs = 0;
    // Far past its time: saturate rather than wrap into a small score.
    if (ageUs > INT64_MAX / 100) return INT32_MAX;
    const int64_t percent = ageUs * 100 / due;
    return percent > INT32_MAX ? INT32_MAX : static_cast<int32_t>(percent);
}

void DLDiskCacheCleaner::cleanCacheFiles(std::vector<CacheFile>& files, const CleanParam& param) {
    const int64_t now = nowUs();
    for (CacheFile& file : files) {
        file.score = file.needProtect ? 0 : scoreOf(now - file.lastUsedTime(), file.timeScale, param.fullDeleteTime);
    }
    std::stable_sort(files.begin(), files.end(),
                     [](const CacheFile& a, const CacheFile& b) { return a.score < b.score; });
    std::vector<CacheFile> kept;
    for (CacheFile& file : files) {
        if (file.needProtect) {
            kept.push_back(std::move(file));
        } else if (file.score >= 100) {
            cleanCacheFile(file, false);
        } else if (!file.index->clean_reserve_region().empty()) {
            cleanCacheFile(file, true);
            kept.push_back(std::move(file));
        } else {
            cleanCacheFile(file, false);
        }
    }
    files = std::move(kept);
}

bool DLDiskCacheCleaner::isSpaceRequirementMet(const CleanParam& param, int64_t occupied, int64_t reserved) {
    if (param.maxCacheOccupiedBytes >= 0 && occupied > param.maxCacheOccupiedBytes) return false;
    if (param.maxReservedOccupied >= 0 && reserved > param.maxReservedOccupied) return false;
    if (param.minFreeMb <= 0) return true;
    return CacheUtils::get_free_space_mb(CacheUtils::getCacheDir()) >= param.minFreeMb;
}

void DLDiskCacheCleaner::cleanUntilMeetingSpaceRequirement(std::vector<CacheFile>& files, const CleanParam& param) {
    if (param.minFreeMb < 0 && param.maxReservedOccupied < 0 && param.maxCacheOccupiedBytes < 0) return;
    int64_t occupied = 0;
    int64_t reserved = 0;
    for (CacheFile& file : files) {
        file.size = getCacheSizeByIndexHash(file.indexHash);
        occupied += file.size;
        if (cleanerIsTrimmed(*file.index)) reserved += file.size;
    }

    // Stage A: every unprotected candidate, lowest score first.
    if (isSpaceRequirementMet(param, occupied, reserved)) return;
    VLOGD("occupiedSpace:%lld, reservedCacheOccupiedSize:%lld", static_cast<long long>(occupied),
          static_cast<long long>(reserved));
    for (auto it = files.begin(); it != files.end();) {
        if (it->needProtect) {
            ++it;
            continue;
        }
        if (cleanCacheFile(*it, false)) {
            occupied -= it->size;
            if (cleanerIsTrimmed(*it->index)) reserved -= it->size;
        }
        it = files.erase(it);
        if (isSpaceRequirementMet(param, occupied, reserved)) return;
    }

    // Stage B: trim the protected ones, most recently played first.
    if (isSpaceRequirementMet(param, occupied, reserved)) return;
    VLOGD("cleanToReserve:%d, occupiedSpace:%lld, reservedCacheOccupiedSize:%lld", 1, static_cast<long long>(occupied),
          static_cast<long long>(reserved));
    for (CacheFile& file : files) {
        if (cleanCacheFile(file, true)) {
            const int64_t now = getCacheSizeByIndexHash(file.indexHash);
            reserved += now;
            occupied += now - file.size;
            file.size = now;
        }
        if (isSpaceRequirementMet(param, occupied, reserved)) return;
    }

    // Stage C: delete them in the same order.
    if (isSpaceRequirementMet(param, occupied, reserved)) return;
    VLOGD("cleanToReserve:%d, occupiedSpace:%lld, reservedCacheOccupiedSize:%lld", 0, static_cast<long long>(occupied),
          static_cast<long long>(reserved));
    for (auto it = files.begin(); it != files.end();) {
        if (cleanCacheFile(*it, false)) {
            occupied -= it->size;
            if (cleanerIsTrimmed(*it->index)) reserved -= it->size;
        }
        it = files.erase(it);
        if (isSpaceRequirementMet(param, occupied, reserved)) return;
    }
}

bool DLDiskCacheCleaner::cleanCacheFile(CacheFile& file, bool trim) {
    const std::string& key = file.indexHash;
    if (!beginCleaning(key)) return false;
    bool result = false;
    // The lock is held from the check to the end of the change, so no player
    // process starts on the entry in between.
    const std::string lockPath = CacheUtils::getDefaultPlayCacheIdxDir() + key + std::string(CacheUtils::LockSuffix);
    const int lockFd = cleanerHoldEntryLock(lockPath, static_cast<int>(::getpid()));
    if (lockFd < 0) {
        VLOGD("fileLocked:%s", key.c_str());
    } else {
        result = trim ? cleanCacheFileToReserve(file) : fullDeleteCacheFile(file);
        cleanerReleaseEntryLock(lockPath, lockFd);
    }
    endCleaning();
    return result;
}

bool DLDiskCacheCleaner::fullDeleteCacheFile(CacheFile& file) {
    VLOGI("indexHash:%s", file.indexHash.c_str());
    CacheUtils::deleteCache(file.indexHash);
    // A marked entry's data file lives in the watch-later folder, where no
    // name-based removal finds it.
    const std::string laterDir =
        cleanerWithSlash(CacheUtils::getCacheDir()) + std::string(CacheUtils::WatchLaterSuffix) + "/";
    if (!CacheUtils::getCacheDir().empty() && file.index->downloadpath() == laterDir &&
        r2::FileUtils::isSafeNameElement(file.index->filename())) {
        ::unlink((laterDir + file.index->filename()).c_str());
    }
    return true;
}

bool DLDiskCacheCleaner::isCacheFileLocked(const std::string& key) {
    const std::string path = CacheUtils::getDefaultPlayCacheIdxDir() + key + std::string(CacheUtils::LockSuffix);
    return CacheUtils::check_lock_owner(path, static_cast<int>(::getpid())) != CacheUtils::kLockFree;
}

std::string DLDiskCacheCleaner::getIndexHashFromIndexFileName(const std::string& name) {
    const size_t dot = name.find('.');
    if (dot == std::string::npos) return {};
    return name.substr(0, dot);
}

std::string DLDiskCacheCleaner::getIndexHashFromCacheFileName(const std::string& name) {
    std::string key = name.substr(0, name.find(CacheUtils::ContentsSuffix));
    return key.substr(0, key.find(CacheUtils::PartialFileDirSuffix));
}

bool DLDiskCacheCleaner::isIndexFileExist(const std::string& dir, const std::string& key) {
    const std::string path = dir + key + std::string(CacheUtils::LinkSuffix);
    return r2::FileUtils::is_file_exists((path + std::string(CacheUtils::IndexBackupSuffix)).c_str()) ||
           r2::FileUtils::is_file_exists(path.c_str());
}

int64_t DLDiskCacheCleaner::getCacheSizeByIndexHash(const std::string& key) {
    const std::string base = cleanerWithSlash(CacheUtils::getCacheDir()) + key;
    int64_t size = 0;
    const std::string contents = base + std::string(CacheUtils::ContentsSuffix);
    if (r2::FileUtils::isDirectory(contents.c_str())) {
        size = r2::FileUtils::getDirectorySize(contents);
    } else if (r2::FileUtils::is_file_exists(base.c_str())) {
        size = std::max<int64_t>(0, r2::FileUtils::getFileSize(base));
    }
    const std::string partial = base + std::string(CacheUtils::PartialFileDirSuffix);
    if (r2::FileUtils::isDirectory(partial.c_str())) size += r2::FileUtils::getDirectorySize(partial);
    return size;
}

void DLDiskCacheCleaner::getCacheOccupySize(int64_t& all, int64_t& userFiles, int64_t& others, int64_t& outOfControl) {
    const std::string cacheDir = cleanerWithSlash(CacheUtils::getCacheDir());
    if (!cleanerCacheDirUsable(cacheDir)) return;
    std::vector<CleanerDirEntry> entries;
    if (!cleanerListFolder(cacheDir, entries)) {
        VLOGD("failed to cacheDir %s", cacheDir.c_str());
        return;
    }
    const std::string idxDir = CacheUtils::getDefaultPlayCacheIdxDir();
    for (const CleanerDirEntry& entry : entries) {
        const int64_t size = cleanerPathSize(cacheDir + entry.name, entry.kind == CleanerEntryKind::kFolder);
        if (size < 0) continue;
        all += size;
        const std::string key = getIndexHashFromCacheFileName(entry.name);
        if (isIndexFileExist(idxDir, key)) {
            DLIndexStorage index;
            CacheUtils::loadDefaultPlayCacheDLIndex(key, index);
            (index.record_user_file_flag() != 0 ? userFiles : others) += size;
        } else {
            outOfControl += size;
            others += size;
        }
    }
}

void DLDiskCacheCleaner::appendCleanedOutOfControlFileStatStrIfNeeded(const std::string& name) {
    std::lock_guard guard(mStatLock);
    if (mCleanedOutOfControl.size() > 100) return;
    if (!mCleanedOutOfControl.empty()) mCleanedOutOfControl += "|";
    mCleanedOutOfControl += name;
}

std::string DLDiskCacheCleaner::getAndClearCleanedOutOfControlFileStatStr() {
    std::lock_guard guard(mStatLock);
    return std::exchange(mCleanedOutOfControl, {});
}
