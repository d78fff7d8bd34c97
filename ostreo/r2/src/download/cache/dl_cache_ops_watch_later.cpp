// Watch-later marks of a playing resource: the move into or out of the
// watch-later folder and the index update, under the operations' mutex.

#include <cerrno>
#include <cstdio>
#include <string>

#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/cache/dl_cache_ops.h"
#include "ostreo/r2/src/utils/file_utils.h"
#include "ostreo/turbo/log.h"

namespace {

std::string watchLaterOpsWithSlash(std::string dir) {
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
    return dir;
}

// The new name must stay a single name inside the destination folder.
bool watchLaterOpsIsPlainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

}  // namespace

void DLCacheOps::markWatchLater(const std::string& entryKey, const std::string& dir, const std::string& name,
                                bool mark) {
    std::lock_guard lock(mMutex);
    DLIndex* index = findLocked(entryKey);
    if (index == nullptr) {
        VLOGW("WARNING: no idx for %s when moving files", _fileIndex.c_str());
        bool isUserFile = false;
        loadIndexInternalLocked(entryKey, isUserFile, CacheUtils::isTsUrlIndex(entryKey));
        index = findLocked(entryKey);
        if (index == nullptr) return;
    }
    if (index->getRecordUserFileFlag()) {
        VLOGW("_onWatchLater download file");
        index->setWatchLater(mark ? 1 : 0);
        return;
    }
    if (dir.empty() || !watchLaterOpsIsPlainName(name)) {
        VLOGW("watch-later destination refused for %s", entryKey.c_str());
        return;
    }
    const std::string srcDir =
        watchLaterOpsWithSlash(index->downloadpath().empty() ? CacheUtils::getCacheDir() : index->downloadpath());
    const std::string src = srcDir + (index->filename().empty() ? entryKey : index->filename());
    const std::string dstDir = watchLaterOpsWithSlash(dir);
    const std::string dst = dstDir + name;
    VLOGD("exists src(%s):%d, dst(%s):%d", src.c_str(), r2::FileUtils::is_file_exists(src.c_str()) ? 1 : 0, dst.c_str(),
          r2::FileUtils::is_file_exists(dst.c_str()) ? 1 : 0);
    if (src == dst) return;

    const int ret = ::rename(src.c_str(), dst.c_str());
    VLOGD("rename ret %d", ret);
    if (ret != 0) {
        // The index keeps naming the file where it still is.
        VLOGW("fail rename srcFile = %s dest = %s ret = %d errno = %d", src.c_str(), dst.c_str(), ret, errno);
        return;
    }
    index->setSaved(false);
    index->setDownloadPath(dstDir);
    index->setFileName(name);
    index->setWatchLater(mark ? 1 : 0);
    if (!mMemoryMode) utilsLocked().saveDLIndex(entryKey, *index);
}
