// Moving a cached resource to the download directory and the download mark.
// File system work runs without the operations' mutex.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/cache/dl_cache_ops.h"
#include "ostreo/r2/src/utils/file_utils.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/platform_info/platform_info.h"

namespace {

// An index with this tsId is the playlist itself: it is moved as a folder, while other indexes are
// moved as a single file.
constexpr int32_t kMovePlaylistTsId = -100;

// An empty directory stays empty, since adding a slash would turn a relative path into one under
// the root.
std::string moveWithSlash(const std::string& dir) {
    if (dir.empty() || dir.back() == '/') return dir;
    return dir + "/";
}

std::string moveFullPath(const std::string& dir, const std::string& name) { return moveWithSlash(dir) + name; }

bool movePathExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// lstat does not follow links, so a symbolic link gives -1 just as a directory or a missing path
// does.
int64_t moveRegularFileSize(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
}

// Copies src over dst and makes the copy durable. The bytes copied, or -1
// when the copy is not complete and synced; an incomplete copy is removed.
int64_t moveCopyDurably(const std::string& src, const std::string& dst) {
    // The size is taken before copying and compared afterwards, so a short copy does not pass for
    // a whole one. A source that is not a regular file is never copied.
    const int64_t expected = moveRegularFileSize(src);
    const int64_t copied = expected < 0 ? -1 : r2::FileUtils::copyFile(src, dst);
    bool durable = copied == expected && copied >= 0;
    if (durable) {
        // The copy is reopened just to sync it. Callers delete the source on success, so the data
        // must have reached the disk by then.
        const int fd = CacheUtils::openCacheFile(dst, O_WRONLY);
        durable = fd >= 0 && ::fsync(fd) == 0;
        if (fd >= 0) ::close(fd);
    }
    if (!durable) {
        if (copied >= 0 || movePathExists(dst)) ::unlink(dst.c_str());
        return -1;
    }
    return copied;
}

}  // namespace

// Copies what it needs from the index under the lock and looks at the file system after releasing
// it. An unknown index gives false, so no move is started for it. A missing target counts as
// incorrect, even when the index already names it.
bool DLCacheOps::isDownloadPathIncorrect(const std::string& urlIndex, const std::string& dir,
                                         const std::string& fileName) {
    std::string indexDir, indexName;
    int32_t tsId = -1;
    {
        std::lock_guard lock(mMutex);
        const DLIndex* index = findLocked(urlIndex);
        if (index == nullptr) return false;
        indexDir = index->downloadpath();
        indexName = index->filename();
        tsId = index->getTsId();
    }
    if (tsId == kMovePlaylistTsId) {
        // For a playlist the expected place is a folder derived from the file name, and the index
        // must name exactly that folder. Its own file name is not compared, because the entry
        // keeps its name inside the folder.
        const std::string target = moveWithSlash(dir) + getM3u8FolderName(fileName);
        if (!movePathExists(target)) {
            VLOGD("m3u8 file not exist index:%s, destDirPath:%s, destFileName:%s", urlIndex.c_str(), dir.c_str(),
                  fileName.c_str());
            return true;
        }
        if (indexDir == target) return false;
        VLOGD("m3u8 downloadpath not correct index:%s, destDirPath:%s, destFileName:%s", urlIndex.c_str(), dir.c_str(),
              fileName.c_str());
        return true;
    }
    if (!movePathExists(moveFullPath(dir, fileName))) {
        VLOGD("normal file not exist index:%s, destDirPath:%s, destFileName:%s", urlIndex.c_str(), dir.c_str(),
              fileName.c_str());
        return true;
    }
    if (indexDir == dir && indexName == fileName) {
        VLOGD("correct index:%s, destDirPath:%s, destFileName:%s", urlIndex.c_str(), dir.c_str(), fileName.c_str());
        return false;
    }
    VLOGD("normal downloadpath not correct index:%s, destDirPath:%s, destFileName:%s", urlIndex.c_str(), dir.c_str(),
          fileName.c_str());
    return true;
}

// Returns 0 when there is nothing to do, 1 when the files were moved and 2 when both ways of
// moving failed. An empty directory or name counts as nothing to do.
int DLCacheOps::fixDownloadPathIncorrectIfNeeded(const std::string& urlIndex, const std::string& dir,
                                                 const std::string& fileName) {
    if (dir.empty() || fileName.empty() || !isDownloadPathIncorrect(urlIndex, dir, fileName)) return 0;
    VLOGW("moveCacheToDownloadByAllMeans index:%s, downloadDir:%s, downloadFileName:%s", urlIndex.c_str(), dir.c_str(),
          fileName.c_str());
    return moveCacheToDownloadByAllMeans(urlIndex, dir, fileName) ? 1 : 2;
}

bool DLCacheOps::moveCacheToDownloadByAllMeans(const std::string& urlIndex, const std::string& dir,
                                               const std::string& fileName) {
    VLOGE("index:%s, dir:%s, fileName:%s", urlIndex.c_str(), dir.c_str(), fileName.c_str());
    // Rename comes first because it moves no data, but it cannot cross file systems. The second
    // attempt copies the bytes and so works between, say, internal storage and a card.
    if (moveToDownload(urlIndex, dir, fileName, MoveByRename)) return true;
    return moveToDownload(urlIndex, dir, fileName, MoveBySendFileOrCopy);
}

// Collects the source path under the lock, then hands over to the playlist or the single-file move
// with the lock released. The index pointer is not used past the locked block; only the copied
// strings go on.
bool DLCacheOps::moveToDownload(const std::string& urlIndex, const std::string& dir, const std::string& fileName,
                                MoveMethod method) {
    // The file name becomes a path element of the download directory.
    if (!r2::FileUtils::isSafeNameElement(fileName)) {
        VLOGW("refusing download file name for %s", urlIndex.c_str());
        return false;
    }
    const std::string target = moveWithSlash(dir);
    std::string source, entryName;
    bool isPlaylist = false;
    {
        std::lock_guard lock(mMutex);
        // The target is remembered before anything is moved and is not reset when the move fails.
        mDownloadDir = dir;
        mDownloadFileName = fileName;
    }
    // Directory creation can block, so the lock is dropped for it and taken again below. The index
    // is therefore looked up only after this point.
    r2::FileUtils::makeDirs(target);
    {
        std::lock_guard lock(mMutex);
        DLIndex* index = findLocked(urlIndex);
        if (index == nullptr) {
            VLOGW("WARNING: no idx for %s when moving files", urlIndex.c_str());
            bool isUserFile = true;
            // The index may not be in memory yet, so one load is tried and the lookup repeated. If
            // there is still none, the source path is unknown and the move is given up.
            loadIndexInternalLocked(urlIndex, isUserFile, false);
            index = findLocked(urlIndex);
            if (index == nullptr) return false;
        }
        VLOGD("move tsId %d", index->getTsId());
        isPlaylist = index->getTsId() == kMovePlaylistTsId;
        if (isPlaylist) {
            source = CacheUtils::getM3u8ContentFolderPath(*index);
            entryName = index->filename();
        } else {
            source = getNormalFilePath(urlIndex, index);
        }
        // The flag is set before the files move. Clearing the saved state marks the index as
        // changed, and outside memory mode it is written out at once.
        if (!index->getRecordUserFileFlag()) {
            index->setRecordUserFileFlag(true);
            index->setSaved(false);
            if (!mMemoryMode) utilsLocked().saveDLIndex(urlIndex, *index);
        }
    }
    if (isPlaylist) return moveM3u8FileToDownload(urlIndex, source, entryName, target, fileName, method);
    return moveNormalFileToDownload(urlIndex, source, target, fileName, method);
}

// Joins directory and name without adding a slash, so a download path stored in the index has to
// end with one. An empty path falls back to the cache directory and an empty name to the index
// key: with both empty, the result is the cache directory followed by urlIndex.
std::string DLCacheOps::getNormalFilePath(const std::string& urlIndex, const DLIndex* index) const {
    if (index == nullptr) return {};
    const std::string dir = index->downloadpath().empty() ? CacheUtils::getCacheDir() : index->downloadpath();
    return dir + (index->filename().empty() ? urlIndex : index->filename());
}

bool DLCacheOps::moveNormalFileToDownload(const std::string& urlIndex, const std::string& src, const std::string& dir,
                                          const std::string& fileName, MoveMethod method) {
    const std::string target = dir + fileName;
    VLOGD("exists src(%s):%d, dst(%s):%d", src.c_str(), movePathExists(src) ? 1 : 0, target.c_str(),
          movePathExists(target) ? 1 : 0);
    // A file already in place counts as moved. Going on would be harmful on the copy route, which
    // ends by unlinking the source, here the target itself.
    if (r2::FileUtils::isSameFile(src, target)) return true;
    int result = 0;
    if (method == MoveBySendFileOrCopy) {
        result = _moveFileWithSendFileOrCopy(src, target);
    } else if (method == MoveByRename) {
        result = ::rename(src.c_str(), target.c_str());
        VLOGD("rename ret %d", result);
    }
    if (result >= 0) {
        // The index is pointed at the new place only once the file is there, so after a failed
        // move it still names the old one.
        _updateIndex(urlIndex, dir, fileName, true, 0);
        return true;
    }
    VLOGW("fail rename srcFile = %s dest = %s ret = %d errno = %d", src.c_str(), target.c_str(), result, errno);
    return false;
}

bool DLCacheOps::moveM3u8FileToDownload(const std::string& urlIndex, const std::string& srcFolder,
                                        const std::string& entryFileName, const std::string& dir,
                                        const std::string& fileName, MoveMethod method) {
    const std::string target = dir + getM3u8FolderName(fileName);
    VLOGD("destDirPath:%s, destFileName:%s", dir.c_str(), fileName.c_str());
    // When the folder is already the target, only the move is skipped; the index update and the
    // local playlist below still take place.
    if (srcFolder != target) {
        int result = 0;
        if (method == MoveBySendFileOrCopy) {
            result = _moveDirectoryWithSendFileOrCopy(srcFolder, target);
        } else if (method == MoveByRename) {
            result = CacheUtils::renameFolder(srcFolder, target);
        }
        if (result != 0) {
            VLOGW("destDirPath:%s, destFileName:%s, ret:%d", dir.c_str(), fileName.c_str(), result);
            return false;
        }
    }
    // The index gets the folder as its path and keeps the entry's own name. fileName shaped the
    // folder's name and is used again for the local playlist.
    _updateIndex(urlIndex, target, entryFileName, true, 0);
    bool marked = false;
    {
        std::lock_guard lock(mMutex);
        // The mark is read from the resource's own index, _fileIndex, which need not be the
        // urlIndex being moved.
        const DLIndex* own = findLocked(_fileIndex);
        marked = own != nullptr && own->getDownloadMark();
    }
    // Called after the lock is released, because it takes mMutex itself and writes files. Its
    // result is not passed on: the move has succeeded either way.
    if (marked) generateM3u8LocalizationFileIfNeeded(_fileIndex, dir, fileName);
    return true;
}

// The transfer runs unlocked and only its error code is stored under the lock. mSendFileError thus
// describes the latest call, and each call overwrites it, successful or not.
int DLCacheOps::sendFileSafely(const std::string& src, const std::string& dst) {
    VLOGD("src %s, dst %s", src.c_str(), dst.c_str());
    int error = 0;
    const int result = turbo::PlatformFileUtils::sendFile(src, dst, &error);
    std::lock_guard lock(mMutex);
    mSendFileError = error;
    return result;
}

// Returns 0 on success by either route. If the fallback copy fails too, the negative result of the
// first attempt is returned, which the caller treats as a failed move.
int DLCacheOps::_moveFileWithSendFileOrCopy(const std::string& src, const std::string& dst) {
    const int result = sendFileSafely(src, dst);
    if (result >= 0) return 0;
    VLOGW("SEND_FILE_SIZE_ERROR");
    const int64_t copied = moveCopyDurably(src, dst);
    if (copied < 1) {
        VLOGE("srcFile = %s dest = %s ret =%lld", src.c_str(), dst.c_str(), static_cast<long long>(result));
        return result;
    }
    VLOGD("fallback to copy success");
    ::unlink(src.c_str());
    return 0;
}

// Moves a folder entry by entry. Names are appended directly to both folder strings, so both must
// end with a slash.
int DLCacheOps::_moveDirectoryWithSendFileOrCopy(const std::string& srcFolder, const std::string& dstFolder) {
    DIR* dir = ::opendir(srcFolder.c_str());
    if (dir == nullptr) {
        r2::FileUtils::removeDirectory(srcFolder.c_str());
        return 0;
    }
    r2::FileUtils::makeDirs(dstFolder);
    int result = 0;
    while (const dirent* item = ::readdir(dir)) {
        // Subfolders, links and other special entries are skipped and stay in the source, which
        // then also keeps the source folder from being removed.
        if (CacheUtils::direntType(srcFolder, item->d_name, item->d_type) != DT_REG) continue;
        const std::string from = srcFolder + item->d_name;
        const std::string to = dstFolder + item->d_name;
        if (sendFileSafely(from, to) >= 0) continue;
        VLOGW("SEND_FILE_SIZE_ERROR");
        const int64_t copied = moveCopyDurably(from, to);
        if (copied >= 1) {
            VLOGD("fallback to copy success:%lld,fileDestPath:%s", static_cast<long long>(copied), to.c_str());
            // The synced copy replaces the entry, so a later failure leaves
            // in the source folder only what was not moved.
            ::unlink(from.c_str());
            continue;
        }
        // The first entry that cannot be moved ends the loop. Entries already transferred are not
        // rolled back.
        result = -1;
        break;
    }
    ::closedir(dir);
    if (result != 0) return result;
    // Only regular files are moved: anything else keeps the folder.
    std::string folder = srcFolder;
    // Strips one trailing slash but leaves a lone "/" as it is.
    if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    // rmdir removes only an empty folder, so leftovers survive. A folder that stays is logged and
    // does not turn the move into a failure.
    if (::rmdir(folder.c_str()) != 0) VLOGW("folder %s kept: %s", folder.c_str(), std::strerror(errno));
    return 0;
}

bool DLCacheOps::checkDownloadMark() const {
    std::lock_guard lock(mMutex);
    for (const auto& [key, index] : mIndexes) {
        // Keys containing the contents suffix anywhere are passed over, so a mark on such an entry
        // alone does not count for the resource.
        if (index && index->getDownloadMark() && key.find(CacheUtils::ContentsSuffix) == std::string::npos) {
            return true;
        }
    }
    return false;
}

// Clearing the mark always works, while setting it on a playlist index needs force. A refused mark
// still returns true: the result says only that the index exists. An index with unsaved changes is
// written out in either case, except in memory mode.
bool DLCacheOps::updateDownloadMark(const std::string& urlIndex, bool mark, bool force) {
    std::lock_guard lock(mMutex);
    DLIndex* index = findLocked(urlIndex);
    if (index == nullptr) return false;
    // A playlist is whole only when every entry is: the writer forces it then.
    if (force || index->getTsId() != kMovePlaylistTsId || !mark) index->setDownloadMark(mark);
    if (!mMemoryMode && !index->isSaved()) utilsLocked().saveDLIndex(urlIndex, *index);
    return true;
}
