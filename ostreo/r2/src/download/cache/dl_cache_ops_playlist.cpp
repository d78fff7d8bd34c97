// The local playlist of a playlist download: where it goes, whether the one
// written is current, and writing it. The lock is never held across file
// writes.

#include <unistd.h>

#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/cache/dl_cache_ops.h"
#include "ostreo/r2/src/download/cache/m3u8_localization.h"
#include "ostreo/r2/src/utils/file_utils.h"
#include "ostreo/turbo/log.h"

namespace {

std::string playlistFullPath(const std::string& dir, const std::string& name) {
    if (dir.empty() || dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

}  // namespace

// Returns true when a current local playlist exists, was written now, or is not wanted. The last
// applies when the entry has no user-file flag and the caller names no place.
bool DLCacheOps::generateM3u8LocalizationFileIfNeeded(const std::string& entryKey, const std::string& dir,
                                                      const std::string& name) {
    bool userFile = false;
    {
        std::lock_guard lock(mMutex);
        const DLIndex* index = findLocked(entryKey);
        userFile = index != nullptr && index->getRecordUserFileFlag();
    }
    if (!userFile && dir.empty() && name.empty()) return true;
    // Worked on as copies, because the next call may add a slash or replace both with a place
    // derived from the index.
    std::string folder = dir;
    std::string file = name;
    fixM3u8LocalizationPathAndFileName(entryKey, folder, file);
    if (!folder.empty() && !file.empty()) {
        if (isM3u8LocalizationFileExist(entryKey, folder, file)) return true;
        return generateM3u8LocalizationFile(entryKey, folder, file);
    }
    VLOGE("path error localizationPath:%s, localizationFileName:%s", folder.c_str(), file.c_str());
    return false;
}

// With both parts given, only a missing trailing slash is added. Otherwise both are derived from
// the entry's download path, replacing a part that was given alone. Where nothing can be derived,
// the arguments mostly stay as they were, and the caller rejects an empty one.
void DLCacheOps::fixM3u8LocalizationPathAndFileName(const std::string& entryKey, std::string& dir,
                                                    std::string& name) const {
    std::string downloadPath;
    {
        std::lock_guard lock(mMutex);
        const DLIndex* index = findLocked(entryKey);
        if (index == nullptr) return;
        downloadPath = index->downloadpath();
    }
    if (!dir.empty() && !name.empty()) {
        if (dir.back() != '/') dir += "/";
        return;
    }
    const std::string suffix = std::string(CacheUtils::ContentsSuffix) + "/";
    if (!downloadPath.ends_with(suffix)) {
        VLOGD("fail path empty rLocalizationPath %s destFileName %s", dir.c_str(), name.c_str());
        return;
    }
    // The contents folder is named after the playlist plus the suffix, so cutting the suffix gives
    // the playlist's own path. For example, "/sd/a/movie" followed by the suffix leaves
    // "/sd/a/movie", which splits at the last slash, position 5, into "/sd/a/" and "movie".
    const std::string full = downloadPath.substr(0, downloadPath.size() - suffix.size());
    const size_t slash = full.rfind('/');
    if (slash == std::string::npos) {
        dir.clear();
        name = full;
        return;
    }
    // A playlist directly under the root is not accepted, and the arguments stay untouched.
    if (slash == 0) {
        VLOGD("localizationFullPath %s spilt error", full.c_str());
        return;
    }
    dir = full.substr(0, slash + 1);
    name = full.substr(slash + 1);
}

// A file on disk is not enough: a saved index must describe it with the same directory, name and a
// size of at least 1. The checks run without the lock until the index has to be loaded.
bool DLCacheOps::isM3u8LocalizationFileExist(const std::string& entryKey, const std::string& dir,
                                             const std::string& name) {
    if (::access(playlistFullPath(dir, name).c_str(), F_OK) != 0) return false;
    std::shared_ptr<CacheUtils> utils = getCacheUtils();
    if (!utils || !utils->isM3u8LocalizationIndexExist(entryKey)) return false;
    const std::string key = entryKey + std::string(CacheUtils::M3U8LocalizationIndexSuffix);
    std::lock_guard lock(mMutex);
    bool userFile = false;
    loadIndexInternalLocked(key, userFile, false);
    const DLIndex* index = findLocked(key);
    // The directory is compared as text, so it must carry the trailing slash that the path fixing
    // adds and generation stores.
    return index != nullptr && index->downloadpath() == dir && index->filename() == name && index->getFileSize() >= 1;
}

bool DLCacheOps::generateM3u8LocalizationFile(const std::string& entryKey, const std::string& dir,
                                              const std::string& name) {
    // Written as dir + name: both come from the download's own settings, and
    // the name must stay a single path element.
    if (!r2::FileUtils::isSafeNameElement(name)) {
        VLOGW("refusing local playlist name for %s", entryKey.c_str());
        return false;
    }
    // The local playlist's index belongs to the resource, so its key is built from _fileIndex,
    // while the source playlist is found through entryKey.
    const std::string key = _fileIndex + std::string(CacheUtils::M3U8LocalizationIndexSuffix);
    std::string sourceDir, sourceName, previous, previousName;
    // Remembers which index object was seen without keeping it alive while the file is written
    // unlocked.
    std::weak_ptr<DLIndex> weak;
    {
        std::lock_guard lock(mMutex);
        const DLIndex* entry = findLocked(entryKey);
        if (entry == nullptr) return false;
        sourceDir = entry->downloadpath();
        sourceName = entry->filename();
        bool userFile = false;
        loadIndexInternalLocked(key, userFile, false);
        auto it = mIndexes.find(key);
        if (it == mIndexes.end() || !it->second) return false;
        weak = it->second;
        previous = getFileFullPathInnerLocked(it->second.get());
        previousName = it->second->filename();
    }
    // Only a file the index itself names is removed.
    if (!previous.empty() && r2::FileUtils::isSafeNameElement(previousName) && ::access(previous.c_str(), F_OK) == 0) {
        VLOGD("generateM3u8LocalizationFile unlink %s", previous.c_str());
        ::unlink(previous.c_str());
    }
    // Runs without the lock, reading the original playlist and writing the local one. By now the
    // previous file is gone, so the new one can take the same path.
    const int64_t size = velora::M3u8Localization::localizationByOriginM3u8IndexFile(sourceDir, sourceName, dir + name);
    VLOGD("localizationByOriginM3u8IndexFile path %s fileSize %lld", (dir + name).c_str(),
          static_cast<long long>(size));
    std::lock_guard lock(mMutex);
    auto it = mIndexes.find(key);
    // If the index was removed or replaced in the meantime, the new file is not recorded in an
    // index that this call did not prepare.
    if (it == mIndexes.end() || it->second != weak.lock()) return false;
    DLIndex& index = *it->second;
    // Marks the index as changed, so the save below is not skipped outside memory mode.
    index.setSaved(false);
    index.setDownloadPath(dir);
    index.setFileName(name);
    // A size below 1 is stored as well; the existence check then rejects the file, and the next
    // request generates it again.
    index.setFileSize(size);
    if (!mMemoryMode && !index.isSaved()) utilsLocked().saveDLIndex(key, index);
    return true;
}
