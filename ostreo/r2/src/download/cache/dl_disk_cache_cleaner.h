#pragma once

// Keeps the shared media cache within its limits: deletes entries not played
// for long, trims entries to their reserve regions (restored on the next load),
// frees space and sweeps files no index describes. One per process; cleans run
// on its queue on "velora_Writer". Keys-in-use calls and statistics getters are
// thread-safe; the static trim/restore helpers may be called from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ostreo/r2/src/download/cache/media_cache_settings.h"
#include "ostreo/turbo/task_queue.h"

class DLIndexStorage;

using CleanParam = velora::CleanParam;

// The cache cleaner. Entries a writer of this process uses (keys in use),
// entries another process has locked and files of the user are never touched.
//
//   auto& cleaner = DLDiskCacheCleaner::getInstance();
//   cleaner.updateDefaultCleanParam(DLDiskCacheCleaner::buildCleanParam(lookup));
//   cleaner.cleanAsync(10'000'000, param, false);
class DLDiskCacheCleaner {
public:
    // Wall-clock microseconds since the epoch.
    using WallClock = std::function<int64_t()>;
    // An option's value by key; empty when unset.
    using OptionLookup = std::function<std::string(const std::string& key)>;

    // One candidate entry of a clean run.
    struct CacheFile {
        CacheFile();
        CacheFile(CacheFile&&) noexcept;
        CacheFile& operator=(CacheFile&&) noexcept;
        ~CacheFile();

        std::string indexHash;
        std::unique_ptr<DLIndexStorage> index;
        int64_t playTime = -1;
        int64_t modifyTime = -1;
        int64_t size = 0;
        bool isWatchLater = false;
        float timeScale = 0.0f;
        bool needProtect = false;
        int32_t score = -1;

        // playTime when set, else the index file's modification time.
        int64_t lastUsedTime() const { return playTime >= 1 ? playTime : modifyTime; }
    };

    static DLDiskCacheCleaner& getInstance();
    // Withdraws the cleans scheduled on getInstance() and waits for a running
    // one to end; makes no cleaner. Used between tests: a clean works on the
    // cache folder of the moment it runs, by then another test's.
    static void dropScheduledCleans();

    // A cleaner on the given (not yet started) queue and wall clock; starts
    // the queue. The process uses getInstance().
    DLDiskCacheCleaner(turbo::TaskQueue queue, WallClock wallClock);
    ~DLDiskCacheCleaner();
    DLDiskCacheCleaner(const DLDiskCacheCleaner&) = delete;
    DLDiskCacheCleaner& operator=(const DLDiskCacheCleaner&) = delete;

    // The downloader's parameters from its options ("vl_*" before
    // "rw.global.*"); unset options keep the defaults.
    static std::shared_ptr<CleanParam> buildCleanParam(const OptionLookup& option);

    // Scheduling; an unforced request is dropped while a clean is pending or
    // running.
    void cleanAsyncWithDefaultParam(int64_t delayUs);
    void cleanAsync(int64_t delayUs, std::shared_ptr<CleanParam> param, bool force);
    // One clean run on the calling thread (the cleaner's loop, or a writer on
    // the same loop).
    void cleanSync(const CleanParam& param);
    void updateDefaultCleanParam(std::shared_ptr<CleanParam> param);

    // A writer starts on `key`: waits while that entry is being removed or
    // trimmed, then keeps the cleaner away from it until released.
    void notifyCacheUsingWithBlock(const std::string& key);
    void notifyCacheReleased(const std::string& key);

    // Adds the cache folder's occupancy to the four counters.
    void getCacheOccupySize(int64_t& all, int64_t& userFiles, int64_t& others, int64_t& outOfControl);
    std::string getAndClearCleanedOutOfControlFileStatStr();

    // Steps of a clean run (the run calls them in this order).
    std::vector<CacheFile> collectCleanableCacheFiles();
    void markNeedProtectCacheFile(std::vector<CacheFile>& files, const CleanParam& param);
    void cleanCacheFiles(std::vector<CacheFile>& files, const CleanParam& param);
    void cleanUntilMeetingSpaceRequirement(std::vector<CacheFile>& files, const CleanParam& param);
    // Deletes (trim false) or trims one candidate while holding its entry
    // lock; false when the entry is in use, locked, or the trim failed.
    bool cleanCacheFile(CacheFile& file, bool trim);

    // Percent of the (scaled) delete time an entry of this age has passed;
    // 100 when it is due at once.
    static int32_t scoreOf(int64_t ageUs, float timeScale, int64_t fullDeleteTime);
    static bool isSpaceRequirementMet(const CleanParam& param, int64_t occupied, int64_t reserved);

    // Name helpers.
    static std::string getIndexHashFromIndexFileName(const std::string& name);
    static std::string getIndexHashFromCacheFileName(const std::string& name);
    static bool isIndexFileExist(const std::string& dir, const std::string& key);
    static int64_t getCacheSizeByIndexHash(const std::string& key);

    // Trimming and restoring. The trim changes the candidate's index in place
    // and saves it; true when the entry is marked trimmed.
    static bool cleanCacheFileToReserve(CacheFile& file);
    // Copies the verified partial stretches of `key` back into its data file
    // and adds their segments to `index`; removes the partial folder. True
    // when the partial folder was processed. Any thread; no lock taken.
    static bool restorePartialFileIfNeeded(const std::string& key, const std::string& dataFilePath,
                                           DLIndexStorage& index);
    // Merges (start, end) pairs given by start and writes "s_e|s_e...".
    static void convertCleanReserveRegionVectorToStr(const std::vector<std::pair<int64_t, int64_t>>& regions,
                                                     std::ostringstream& out);
    static void appendCleanReserveRegionVectorStr(std::ostringstream& out, int64_t start, int64_t end);

private:
    void runCleanWithDefaultParam();
    void cleanOutOfControlCacheFileIfNeeded(const CleanParam& param);
    bool fullDeleteCacheFile(CacheFile& file);
    bool isCacheFileLocked(const std::string& key);
    bool isKeyInUse(const std::string& key);
    // Sets the cleaning key unless the key is in use.
    bool beginCleaning(const std::string& key);
    void endCleaning();
    bool hasPendingClean() const;
    void appendCleanedOutOfControlFileStatStrIfNeeded(const std::string& name);
    int64_t nowUs() const { return mWallClock(); }

    WallClock mWallClock;
    std::mutex mStateLock;
    std::condition_variable mStateCondition;
    std::string mCleaningKey;              // guarded by mStateLock
    std::set<std::string> mKeysInUse;      // guarded by mStateLock
    std::shared_ptr<CleanParam> mDefault;  // cleaner loop only
    std::mutex mStatLock;
    std::string mCleanedOutOfControl;  // guarded by mStatLock
    static std::atomic<bool> sInstanceMade;
    // Last member: its tasks capture this.
    turbo::TaskQueue mTaskQueue;
};
