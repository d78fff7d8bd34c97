#pragma once

// Where every piece of the on-disk media cache lives and what it is called:
// keys, index/lock/entry names, the cross-process entry lock, index files and
// their migration. One object per download manager, shared with its writer and
// cache operations; object methods may be called from any thread (the index
// directory is fixed under a guard), static helpers touch only the file system.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

class DLIndex;
class DLIndexStorage;

// Path rules and file helpers of the media cache. Several player processes
// share one cache tree; the lock file of an entry is their only coordination.
//
//   CacheUtils utils;
//   int fd = -1;
//   if (utils.lockCacheWithIdx(key, &fd) == CacheUtils::kLockOk) {
//       ...write the entry...
//       utils.unlockCacheWithIdx(key, fd);
//   }
class CacheUtils {
public:
    static constexpr std::string_view IndexSuffix = ".idx";
    static constexpr std::string_view LinkSuffix = ".link";
    static constexpr std::string_view IndexBackupSuffix = ".bak";
    static constexpr std::string_view LockSuffix = ".lock";
    static constexpr std::string_view ContentsSuffix = "_contents";
    static constexpr std::string_view M3U8LocalizationIndexSuffix = "_m3u8l";
    static constexpr std::string_view PartialFileDirSuffix = "_partial";
    static constexpr std::string_view WatchLaterSuffix = ".later";
    static constexpr std::string_view WatchLaterTag = "watchlater";
    static constexpr std::string_view M3u8HttpConvertPrefix = "http://velorahash=";
    static constexpr std::string_view CACHE_IDX_DIR = "/cache_idx/";
    // Older places of index files below the storage path, in the order tried.
    static constexpr std::string_view OLD_VERSION_LINK_IDX_DIR[] = {"/cache/cache_idx/", "/cache_idx/"};
    static constexpr std::string_view OLD_VERSION_INDEX_IDX_DIR[] = {"/download/cache_idx/", "/cache/cache_idx/",
                                                                     "/cache_idx/"};

    // Agent values: who uses a download manager (OR-ed into the agent flags).
    static constexpr uint32_t kAgentPlayer = 1;
    static constexpr uint32_t kAgentDownload = 2;
    static constexpr uint32_t kAgentPreloader = 4;

    // Results of lockCacheWithIdx.
    static constexpr int kLockOk = 0;
    static constexpr int kLockOpenFailed = -1;
    static constexpr int kLockHeldEmptyFile = -2;
    static constexpr int kLockHeldNoPid = -3;
    static constexpr int kLockHeldByOtherProcess = -4;
    static constexpr int kLockHeldByThisProcess = -7;

    // Results of check_lock_owner.
    static constexpr int kLockFree = 0;
    static constexpr int kLockInUse = 1;
    static constexpr int kLockFreeLastOurs = 2;

    // Results of saveDLIndexStorageByIndexPath and saveDLIndex.
    static constexpr int kSaveOk = 0;
    static constexpr int kSaveFailed = 1;
    // The encoded index would exceed what a load accepts; nothing is written.
    static constexpr int kSaveTooLarge = 2;
    // loadDLIndexWithPath: the file was read but does not parse. Read failures
    // pass the scrambled store's own codes through.
    static constexpr int kLoadParseFailed = 2;
    // Largest index file (header included) that a load reads.
    static constexpr int kMaxIndexFileSize = 262144;

    CacheUtils() = default;
    CacheUtils(const CacheUtils&) = delete;
    CacheUtils& operator=(const CacheUtils&) = delete;

    // The index directory, decided by the first call from the agent flags and
    // the play-while-downloading flag, then fixed for the object's life.
    std::string getIdxPath();
    // The data folder for the agent flags of the moment.
    std::string getFileDir() const;
    std::string getIdxFullPath(const std::string& key);
    void setAgent(uint32_t agent) { mAgent.store(agent); }
    uint32_t getAgent() const { return mAgent.load(); }

    // Takes the entry's lock file exclusively without waiting. On kLockOk
    // *fd holds the lock until unlockCacheWithIdx; on any other result *fd
    // is -1. Keys that are not cache keys are refused with kLockOpenFailed.
    // Only the holder saves the entry's index and playlists, so on kLockOk the
    // temporaries a killed save left beside them are removed.
    int lockCacheWithIdx(const std::string& key, int* fd);
    // Releases a descriptor from lockCacheWithIdx. Only the descriptor that
    // took the lock removes the lock file; -1 (no descriptor) does nothing.
    void unlockCacheWithIdx(const std::string& key, int fd);
    // Creates the index directory and getFileDir() with their parents
    // (mode 0700); 0 when both exist afterwards.
    int initCacheDirs();
    // Creates every missing folder of path with mode 0700: the cache is
    // shared by the user's players only.
    static bool makePrivateDirs(const std::string& path);

    static std::string getDefaultPlayCacheIdxDir();
    static std::string getDefaultPlayCacheIdxFullPath(const std::string& hash);
    static std::string getBackupIndexPath(const std::string& path);
    static std::string getCacheDir();

    // 32 lower-case hex digits of the MD5 of the bytes.
    static std::string hashUrl(const std::string& url);
    static std::string md5_hash(const std::string& text);
    // The key of a resource: the caller's cache key when it is a plain file
    // name, else (also when it is empty) the MD5 of the URL.
    static std::string resourceKey(const std::string& url, const std::string& cacheKeyOption);
    // A resource key, an entry key (resource key + "_contents/" + name) or a
    // localization key; every element a plain file name.
    static bool isValidKey(std::string_view key);
    // The name under which a download of `url` is saved; never a path.
    static std::string getDownloadFileNameFromURL(const std::string& url);

    // Names of the entries of a playlist.
    static std::string getTsUrlHashPrefix(const std::string& hash);
    // prefix + the name after "http://velorahash=" when url has that form and
    // the name is a plain file name, else prefix + n.
    static std::string getTsUrlHashWithPrefix(const std::string& prefix, const std::string& url, int n);
    static std::string getTsUrlHash(const std::string& hash, const std::string& url, int n);
    static std::string getM3u8KeyUrlHash(const std::string& hash, int n);
    static std::string getM3u8InitSectionUrlHash(const std::string& hash, int n);
    static bool isM3u8KeyUrlHash(const std::string& name);
    static int getTsNoFromTsUrlHash(const std::string& name);
    static bool isTsUrlIndex(const std::string& name);
    static std::string getTsFileName(int n);
    static bool isTsDownloadedCompatibleUrl(const std::string& url);

    // Free MiB of the volume holding path; the platform's failure value (0 or
    // below) unchanged.
    static int get_free_space_mb(const std::string& path);
    // Probes a lock file: kLockFree (free, last holder gone; *counter is
    // increased), kLockInUse, or kLockFreeLastOurs (free, last held by pid).
    // A missing or unopenable file is kLockFree without counting.
    static int check_lock_owner(const std::string& path, int pid, int* counter = nullptr);
    // Opens a file of the shared cache tree (flags as for open(2), created
    // with mode 0600). A symbolic link in its place is refused (ELOOP), so a
    // link planted in the shared folder cannot redirect writes, and a FIFO
    // (EINVAL) is refused instead of waited on. The descriptor, or -1 with
    // errno set.
    static int openCacheFile(const std::string& path, int flags);
    // The type of a folder entry (DT_REG, DT_DIR, DT_LNK, ...) as readdir gave
    // it; when the file system left it DT_UNKNOWN, as lstat sees the entry.
    // `folder` ends with '/'.
    static unsigned char direntType(const std::string& folder, const char* name, unsigned char type);
    static void setAllowingPlayingDownload(bool allow);
    static bool isAllowingPlayingDownload();

    // Index files (the entry's DLIndexStorage, scrambled on disk).
    // 0 when the index was saved already or is saved now; else the save's code.
    int saveDLIndex(const std::string& key, DLIndex& index);
    // Moves an index of an older layout first, then loads this object's one.
    int loadDLIndex(const std::string& key, DLIndexStorage& message);
    void deleteIdxFileByHash(const std::string& key);
    void renameOldVersionIdx(const std::string& key);
    bool renameOldVersionIdxToNewIdx(const std::string& storagePath, std::string_view oldDir,
                                     const std::string& oldIndexPath, const std::string& key);
    // Removes an entry found through its index; the load's code when the
    // index cannot be read (nothing is removed then).
    int deleteIdxAndContent(const std::string& key);
    bool isM3u8LocalizationIndexExist(const std::string& key);
    int deleteM3u8LocalizationIndexAndFile(const std::string& key);

    // Writes through a temporary file that is synced and renamed; the old
    // file stays as path + ".bak" until the new one is in place, and a failed
    // write leaves it there (it wins the next load).
    static int saveDLIndexStorageByIndexPath(const std::string& path, const DLIndexStorage& message);
    // An intact ".bak" wins over path (and replaces it); a bad one is removed.
    static int loadDLIndexWithPath(const std::string& path, DLIndexStorage& message);
    static void deleteIdxFileByPath(const std::string& path);
    static int loadDefaultPlayCacheDLIndex(const std::string& hash, DLIndexStorage& message);
    // Cached bytes of an entry of the play cache, -1 without a readable index.
    static int64_t getCacheFileSizeWithIdx(const std::string& hash);
    static int64_t getCacheFileSize(const std::string& url);
    // Removes an entry of the play cache by its names alone.
    static void deleteCache(const std::string& key);
    // Watch-later marks (direct path, with the entry lock held throughout).
    // Moves the data file of `key` into `folder` (ending with '/') and tags
    // its head when marking, back and untagged when unmarking. 0 done or
    // already so; -1 lock, data file name, mark field or move failed; -2 the
    // source folder is missing; else the index load's code. The index changes
    // only when the file did move.
    int markWatchLater(const std::string& folder, const std::string& key, bool mark);
    // The watch-later JSON of `key` from its index; `nowUs` is the wall clock.
    static std::string getWatchLaterInfo(const std::string& key);
    static std::string getWatchLaterInfo(const std::string& key, int64_t nowUs);
    // {"status", "total", "downloaded"[, "path"]}; no "path" when it is absent.
    static std::string getWatchLaterJson(int status, int64_t total, int64_t downloaded, const std::string* path);

    static std::string getM3u8ContentFolderPath(const DLIndexStorage& message);
    static std::string getM3u8ContentFolderPath(const DLIndex& index);
    static int renameFolder(const std::string& src, const std::string& dst);

    // Playlist downloads, over this object's index directory.
    // Writes the local playlist of the stored playlist `source` to dir + name
    // and records it in the localization index of `key`.
    void generateM3u8LocalizationFile(const DLIndexStorage& source, const std::string& key, const std::string& dir,
                                      const std::string& name);
    // Moves a playlist entry saved in the older layout into its content
    // folder; `message` is changed in place (and saved) when it was one.
    void convertM3u8SaveFormatIfNeeded(const std::string& key, DLIndexStorage& message);

private:
    // Temporaries left beside the local and the compatible playlist of a
    // playlist entry, its localization index and its segments' entry
    // indexes; the entry lock held.
    void removeStalePlaylistTemporaries(const std::string& key);

    std::mutex mIdxPathLock;
    std::string mIdxPath;  // guarded by mIdxPathLock; fixed once set
    std::atomic<uint32_t> mAgent{0};
};
