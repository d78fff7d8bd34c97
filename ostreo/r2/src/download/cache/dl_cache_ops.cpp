/*
 * Keeps the cache indexes of one download and moves its bytes between memory blocks, data files
 * and readers. An entry has to be loaded with loadIndex first; for an unknown one the calls do
 * nothing or return a default. Bytes enter through insertBuffer as pending blocks, writeAndMerge
 * writes them out without holding the lock and then records them as persisted, and requestBuffer
 * and readFile hand them back from memory or disk. mMutex guards the index map and settings, and
 * the two memory totals must follow changes to what the indexes hold. A marked watch-later file
 * has its head replaced on a forced save, which loading undoes.
 */
#include "ostreo/r2/src/download/cache/dl_cache_ops.h"

#include <fcntl.h>
#include <linux/falloc.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "cache/dl_index_storage.pb.h"
#include "ostreo/r2/src/common/encrypted_file.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/cache/dl_disk_cache_cleaner.h"
#include "ostreo/r2/src/utils/file_utils.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/platform_info/platform_info.h"

using velora::DLHoleList;
using velora::DLMediaDataEntry;
using velora::DLMediaDataEntryList;

namespace {

// An empty folder stays empty: turned into "/", it would make a bare file name a path at the file
// system root.
std::string cacheOpsWithSlash(const std::string& dir) {
    if (dir.empty() || dir.back() == '/') return dir;
    return dir + "/";
}

// Recognises the keys that getFileIndexWithFileIdentity builds for the parts of an entry. The
// suffix counts wherever it occurs, so the key of a main entry must not contain it.
bool cacheOpsIsEntry(const std::string& urlIndex) {
    return urlIndex.find(CacheUtils::ContentsSuffix) != std::string::npos;
}

// Reads up to `count` bytes at `offset`, going on after short reads at most
// three times. Bytes read, or -1 when the first read fails.
int64_t cacheOpsReadAt(int fd, uint8_t* buffer, int64_t count, int64_t offset) {
    int64_t done = 0;
    for (int attempt = 0; attempt < 4 && done < count; ++attempt) {
        ssize_t n;
        do {
            // pread takes its own offset and leaves the descriptor's position alone, so several
            // reads can share one descriptor. A call interrupted by a signal is repeated here and
            // does not use up an attempt.
            n = ::pread(fd, buffer + done, static_cast<size_t>(count - done), offset + done);
        } while (n < 0 && errno == EINTR);
        // An error after some bytes is hidden behind a short read. The caller gets what is there
        // and meets the error when it reads on.
        if (n < 0) return done > 0 ? done : -1;
        // Zero bytes mean the end of the file, so further attempts would bring nothing.
        if (n == 0) break;
        done += n;
    }
    return done;
}

// Adjacent downloaded blocks go to the file in one write of up to this many
// bytes, straight from the blocks.
constexpr int64_t kCacheOpsWriteBatchBytes = 256 * 1024;
// Bounds the number of buffers in one pwritev call, for which Linux accepts at most 1024. Many
// tiny blocks therefore end a batch before the byte limit does.
constexpr size_t kCacheOpsWritePieces = 256;
// Bytes a sequential reader reads on before its data file is checked again
// for having been deleted or replaced.
constexpr int64_t kCacheOpsReadRecheckBytes = 1024 * 1024;

// Blocks reserved in the data file ahead of a write: page-cache writes into
// allocated blocks skip the delayed-allocation bookkeeping, which otherwise
// costs the writer about as much again as the copy. The file size is kept,
// so a partial entry holds at most this much unused past its end.
constexpr int64_t kCacheOpsReserveAheadBytes = 1024 * 1024;

// The range to reserve before writing [pos, pos + len), or an empty one when
// the last reservation holds it; taken as the new last one. Never past a
// known file size.
DLIndex::ReservedRange cacheOpsReserveFor(DLIndex& index, int64_t pos, int64_t len) {
    DLIndex::ReservedRange& last = index.reservedAhead();
    const int64_t end = pos + len;
    // With a 3 MiB file and writes of 256 KiB from 0 on, the first write reserves [0, 1 MiB) and
    // the next three return here with an empty range. The write at 1 MiB then reserves the next
    // stretch.
    if (pos >= last.start && end <= last.end) return {};
    // A run longer than the usual amount is covered in full. The distance to the largest int64_t
    // caps the addition, so pos plus the amount cannot overflow.
    int64_t until =
        pos + std::max(len, std::min(kCacheOpsReserveAheadBytes, std::numeric_limits<int64_t>::max() - pos));
    // A size of 0 or less sets no limit. Taking the larger of file size and run end keeps the
    // range from ending before the run when the data goes past the announced size.
    if (index.getFileSize() > 0) until = std::min(until, std::max(index.getFileSize(), end));
    // Remembered before the reservation is tried, so a volume that refuses it is not asked again
    // for each batch within the same range.
    last = {pos, until};
    return last;
}

// Writes all of a run's pieces at its position; a partial write is
// continued so that the failure that stops it leaves its errno. Bytes written.
int64_t cacheOpsWriteRunAt(int fd, const DataCache::PinnedRun& run) {
    // A private list, because the loop below moves the start of a piece forward after a partial
    // write.
    std::vector<iovec> pieces;
    pieces.reserve(run.pieces.size());
    for (const auto& [data, len] : run.pieces) {
        // iovec has one non-const pointer for reading and writing alike; pwritev only reads
        // through it.
        pieces.push_back(iovec{const_cast<uint8_t*>(data), static_cast<size_t>(len)});
    }
    int64_t done = 0;
    size_t first = 0;
    // Cleared so that a write which stops without an error leaves 0 behind. writeAndMerge then
    // reports a short write and not some older errno.
    errno = 0;
    while (done < run.len && first < pieces.size()) {
        const ssize_t n = ::pwritev(fd, pieces.data() + first, static_cast<int>(pieces.size() - first), run.pos + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
        // Past the pieces written whole, into the one written in part.
        for (size_t left = static_cast<size_t>(n); left > 0;) {
            // With pieces of 100 and 50 bytes and 120 written, the first is passed whole and the
            // second goes on 20 bytes in with 30 left.
            if (left >= pieces[first].iov_len) {
                left -= pieces[first].iov_len;
                ++first;
            } else {
                pieces[first].iov_base = static_cast<uint8_t*>(pieces[first].iov_base) + left;
                pieces[first].iov_len -= left;
                left = 0;
            }
        }
    }
    return done;
}

}  // namespace

// An open data file shared between readFile calls. Each reader holds its own reference while it
// reads without the lock, so replacing mReadFile closes the descriptor only after the last reader
// is done. Copying is ruled out because two owners would close the same descriptor.
struct DLCacheOps::ReadFile {
    ReadFile(std::string path, int fd) : path(std::move(path)), fd(fd) {}
    ~ReadFile() { ::close(fd); }
    ReadFile(const ReadFile&) = delete;
    ReadFile& operator=(const ReadFile&) = delete;

    // Compared with the entry's current path, so a file opened before a move to another folder is
    // not used for the new one.
    const std::string path;
    const int fd;
    // Where the last read ended, and the bytes read on from there since the
    // file was last checked.
    std::atomic<int64_t> nextOffset{-1};
    // Atomic like the offset above, as readFile reads and updates both after it has released
    // mMutex. The offset's start value of -1 matches no real position, so the first read is not
    // taken for a continued one.
    std::atomic<int64_t> uncheckedBytes{0};
};

// Shared by all objects of the process, while mPwriteBytes counts what this one has written.
std::atomic<int64_t> DLCacheOps::s_pwriteTotalBytes{0};

// Reads nothing from disk; entries appear only with loadIndex. The key given here is the main
// entry, whose folder and user-file flag also matter to its parts.
DLCacheOps::DLCacheOps(const std::string& fileIndex) : _fileIndex(fileIndex) {
    VLOGD("_fileIndex:%s", _fileIndex.c_str());
    // Stretches the disk cleaner kept of a trimmed entry go back first.
    mPartialRestore = &DLDiskCacheCleaner::restorePartialFileIfNeeded;
}

// Drops the indexes without writing anything. Pending bytes and unsaved index changes are lost
// unless writeAndMerge and saveIndexes have run before.
DLCacheOps::~DLCacheOps() {
    VLOGD("_fileIndex:%s", _fileIndex.c_str());
    cleanData();
}

// Has to be called before the first load, as utilsLocked otherwise creates a default layout and
// the entry is looked up there.
void DLCacheOps::setCacheUtils(std::shared_ptr<CacheUtils> utils) {
    std::lock_guard lock(mMutex);
    mCacheUtils = std::move(utils);
}

std::shared_ptr<CacheUtils> DLCacheOps::getCacheUtils() const {
    std::lock_guard lock(mMutex);
    return mCacheUtils;
}

// Used when an index is set up from scratch or turned into a playlist. Entries that already have a
// folder keep it.
void DLCacheOps::setDownloadDir(const std::string& dir) {
    std::lock_guard lock(mMutex);
    mDownloadDir = dir;
}

void DLCacheOps::setDownloadFileName(const std::string& name) {
    std::lock_guard lock(mMutex);
    mDownloadFileName = name;
}

void DLCacheOps::setAllowMemoryCache(bool allow) {
    std::lock_guard lock(mMutex);
    mAllowMemoryCache = allow;
}

// A loaded index learns of a new limit only when loadIndex is called for it again. The same holds
// for the memory cache switch above.
void DLCacheOps::setMaxMemorySize(int64_t size) {
    std::lock_guard lock(mMutex);
    mMaxMemorySize = size;
}

// Needs no lock because the limit is an atomic.
int64_t DLCacheOps::getMaxMemorySize() const { return mMaxMemorySize.load(); }

// The hook runs inside a load with mMutex held, so a slow one holds up the other calls. An empty
// hook switches the restore off. Set it before the first load to replace the default from the
// constructor.
void DLCacheOps::setPartialRestoreHook(PartialRestoreHook hook) {
    std::lock_guard lock(mMutex);
    mPartialRestore = std::move(hook);
}

// The caller holds mMutex. The pointer is borrowed from the map and must not be used after the
// lock is released, since another thread may erase the entry.
DLIndex* DLCacheOps::findLocked(const std::string& urlIndex) const {
    auto it = mIndexes.find(urlIndex);
    return it == mIndexes.end() ? nullptr : it->second.get();
}

CacheUtils& DLCacheOps::utilsLocked() {
    if (!mCacheUtils) {
        VLOGW("no cache layout set, using the default one");
        mCacheUtils = std::make_shared<CacheUtils>();
    }
    return *mCacheUtils;
}

// The value is copied out while the lock is held, so the caller never works on the index itself. T
// is taken from `absent`, which is why callers write int64_t{0}: a plain 0 would narrow the result
// to int.
template <typename T, typename F>
T DLCacheOps::readProperty(const std::string& urlIndex, T absent, F&& get) const {
    std::lock_guard lock(mMutex);
    const DLIndex* index = findLocked(urlIndex);
    return index == nullptr ? absent : get(*index);
}

// An unknown entry is passed over without a sign to the caller. Nothing is saved here, so a change
// reaches the disk with a later save.
template <typename F>
void DLCacheOps::changeProperty(const std::string& urlIndex, F&& change) {
    std::lock_guard lock(mMutex);
    DLIndex* index = findLocked(urlIndex);
    if (index != nullptr) change(*index);
}

// Touches memory only; data files and stored indexes remain. The totals can be set to zero
// directly because no index is left to account for.
void DLCacheOps::cleanData() {
    std::lock_guard lock(mMutex);
    mIndexes.clear();
    mMemoryCacheTotal = 0;
    mPendingTotal = 0;
}

// ---- index lifecycle -------------------------------------------------------

int DLCacheOps::loadIndex(const std::string& urlIndex, bool& isUserFile, bool isSegment) {
    std::lock_guard lock(mMutex);
    return loadIndexInternalLocked(urlIndex, isUserFile, isSegment);
}

// New limits can change how much an index keeps in memory, so the totals are adjusted around the
// update.
void DLCacheOps::applyConfigLocked(DLIndex& index, bool isSegment) {
    trackTotalsLocked(index,
                      [&] { index.updateConfig(mMaxMemorySize, mPruneDataTotalSize, !isSegment, mAllowMemoryCache); });
}

// Returns 0 when the entry was already loaded or its stored state could be used. With another
// result an index still stands in mIndexes, unless the key was refused, so a download can go on
// into it.
int DLCacheOps::loadIndexInternalLocked(const std::string& urlIndex, bool& isUserFile, bool isSegment) {
    // A loaded entry gets the current limits and nothing else. The disk is not read again, because
    // its older state would replace newer ranges in memory.
    if (DLIndex* existing = findLocked(urlIndex)) {
        applyConfigLocked(*existing, isSegment);
        return 0;
    }
    // The URL index names the data and index files: it must stay a name
    // below the cache folders.
    if (!CacheUtils::isValidKey(urlIndex)) {
        VLOGW("refusing index that is not a cache key");
        return EncryptedFile::kLoadOpenFailed;
    }
    auto created = std::make_shared<DLIndex>();
    DLIndex& index = *created;
    applyConfigLocked(index, isSegment);
    // Entered before the disk is read, so each return from here on leaves an index behind for the
    // caller.
    mIndexes[urlIndex] = created;

    CacheUtils& utils = utilsLocked();
    DLIndexStorage message;
    int result = utils.loadDLIndex(urlIndex, message);
    if (result == 0) {
        // Done on the message before it is copied, so the index and the range checks below both
        // work on the converted form.
        utils.convertM3u8SaveFormatIfNeeded(urlIndex, message);
        index.syncFromStorage(message);
        std::string path;
        // An entry without stored ranges needs no data file, so a missing one is no error. The
        // path then stays empty, which also turns off the length check further down.
        if (message.segment_size() > 0) {
            path = getFileFullPathInnerLocked(&index);
            struct stat st {};
            if (path.empty()) {
                result = 0;
            } else if (::stat(path.c_str(), &st) != 0) {
                // Only ENOENT counts as missing. Other failures to look at the file share the code
                // of an empty one, and both lead to the reset at the end.
                result = errno == ENOENT ? kLoadDataFileMissing : kLoadDataFileEmpty;
            } else if (st.st_size == 0) {
                result = kLoadDataFileEmpty;
            }
            // Undoes saveWatchLaterMarkedLocked. The flag alone does not prove that the file
            // carries the tag, since it is stored at marking time while the head is replaced only
            // at a later forced save. So the head itself is compared first. Parts of an entry are
            // left out.
            if (result == 0 && message.is_watch_later() != 0 && !isSegment) {
                const int fd = CacheUtils::openCacheFile(path, O_RDWR | O_CREAT);
                // Leaves before any range is inserted and before the reset below, so the stored
                // index stays on disk as it is.
                if (fd < 0) return kLoadWatchLaterOpenFailed;
                char head[10] = {};
                const std::string tag = message.watch_later_tag();
                if (::pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) &&
                    std::string_view(head, sizeof head) == CacheUtils::WatchLaterTag) {
                    VLOGD("watchlater restory");
                    // Only a whole tag can stand for the bytes the mark covers.
                    if (tag.size() != sizeof head ||
                        ::pwrite(fd, tag.data(), tag.size(), 0) != static_cast<ssize_t>(tag.size())) {
                        VLOGW("watch-later head of %s not restored", urlIndex.c_str());
                    }
                }
                ::close(fd);
            }
        }
        if (result == 0) {
            // A data file cut short behind the index's back holds only what
            // is left: ranges past its end would be read as cached and never
            // fetched again. The restore adds ranges it has just copied in.
            int64_t onDisk = -1;
            if (struct stat now{}; !path.empty() && ::stat(path.c_str(), &now) == 0) onDisk = now.st_size;
            // Taken before the hook runs, which may add segments to the message. The number tells
            // old ranges from those just copied in.
            const int stored = message.segment_size();
            if (mPartialRestore) mUseReserveCache = mPartialRestore(urlIndex, path, message);
            for (int i = 0; i < message.segment_size(); ++i) {
                const auto& segment = message.segment(i);
                int64_t length = segment.length();
                // With 1000 bytes on disk, a stored range of 400 bytes at 800 is cut to 200, and
                // one that starts at 1000 is skipped. Ranges added by the restore are taken whole,
                // because `onDisk` was measured before it.
                if (i < stored && onDisk >= 0) {
                    if (segment.start() >= onDisk) continue;
                    length = std::min(length, onDisk - segment.start());
                }
                // A null block marks the range as being on disk and not in memory, so the memory
                // totals do not change here.
                index.insertDataBlock(segment.start(), length, nullptr, mPruneDataTotalSize);
            }
        }
        if (message.has_clean_status()) {
            VLOGD("clear_clean_status");
            // Saved right away so that the stored copy no longer carries it.
            if (!mMemoryMode) utils.saveDLIndex(urlIndex, index);
        }
        // Only the main entry decides whether the download is a user file. The flag is kept on the
        // object as well, where getRecordUserFileFlag finds it.
        if (urlIndex == _fileIndex && index.getRecordUserFileFlag()) {
            isUserFile = true;
            mRecordUserFile = true;
        }
        if (result == 0) return 0;
    }
    // The stored state was not usable, so the entry starts empty and is saved that way, which
    // keeps stale ranges from coming back at the next load. A user-file flag found above is
    // carried over, and the result still tells the caller what went wrong.
    initIndex(index, urlIndex, isUserFile, cacheOpsIsEntry(urlIndex));
    if (!mMemoryMode) utils.saveDLIndex(urlIndex, index);
    return result;
}

// Brings an index to its starting state: no data, not saved, not marked as downloaded. The main
// entry gets the configured name and folder, or its key and the default folder when these are not
// set.
void DLCacheOps::initIndex(DLIndex& index, const std::string& urlIndex, bool isUserFile, bool isRelativePath) {
    VLOGD("hash:%s, is_relative_path:%d", urlIndex.c_str(), isRelativePath ? 1 : 0);
    trackTotalsLocked(index, [&] { index.clean(); });
    index.setSaved(false);
    index.setRecordUserFileFlag(isUserFile);
    std::string name = mDownloadFileName.empty() ? urlIndex : mDownloadFileName;
    std::string dir = cacheOpsWithSlash(mDownloadDir.empty() ? utilsLocked().getFileDir() : mDownloadDir);
    if (isRelativePath) {
        // The name of a part is what follows the first slash of its key, so a key ending in
        // "/seg1" with no earlier slash gives "seg1". No folder is set here;
        // getFileFullPathInnerLocked can take the main entry's.
        const size_t slash = urlIndex.find('/');
        index.setFileName(slash == std::string::npos ? urlIndex : urlIndex.substr(slash + 1));
    } else {
        VLOGD("set index name(%s) and path(%s)", name.c_str(), dir.c_str());
        index.setFileName(name);
        index.setDownloadPath(dir);
    }
    index.setDownloadMark(false);
}

// An index without changes is skipped, and 0 also covers the cases where there is nothing to save.
// This path does not touch the data file, even for a marked entry.
int DLCacheOps::saveIndex(const std::string& urlIndex) {
    std::lock_guard lock(mMutex);
    DLIndex* index = findLocked(urlIndex);
    if (mMemoryMode || index == nullptr || index->isSaved()) return 0;
    return utilsLocked().saveDLIndex(urlIndex, *index);
}

// Forces the save, so indexes without changes are written too and marked files get their tag.
// Afterwards the head of such a file is no longer media data until the entry is loaded again, so
// this belongs at the end of playing.
void DLCacheOps::saveIndexes() {
    std::lock_guard lock(mMutex);
    for (const auto& entry : mIndexes) saveIndexInternalLocked(entry.first, true);
}

int DLCacheOps::saveIndexInternalLocked(const std::string& urlIndex, bool force) {
    DLIndex* index = findLocked(urlIndex);
    if (mMemoryMode || index == nullptr || (index->isSaved() && !force)) return 0;
    // The tag goes only onto the data file of a main entry, which has the segment number -1. A
    // user's file is left out, so its content stays as it is.
    if (index->getWatchLater() != 0 && index->getTsId() == -1 && force && !index->getRecordUserFileFlag()) {
        return saveWatchLaterMarkedLocked(urlIndex, *index);
    }
    return utilsLocked().saveDLIndex(urlIndex, *index);
}

// Works in a fixed order: read the head, store it in the index, save the index, then write the
// tag. If the process ends between the last two steps, the file still has its own head and the
// next load finds no tag to undo.
int DLCacheOps::saveWatchLaterMarkedLocked(const std::string& urlIndex, DLIndex& index) {
    index.setSaved(false);
    // Folder and name are joined as they are, so the stored folder must end in a slash. initIndex
    // makes sure of that for the folders it sets.
    const std::string path = index.downloadpath() + (index.filename().empty() ? _fileIndex : index.filename());
    const int fd = CacheUtils::openCacheFile(path, O_RDWR | O_CREAT);
    if (fd < 0) {
        VLOGW("rwatchlater!, fd %d, file %s", fd, path.c_str());
        // Without the file there is no head to keep or replace, but the rest of the index is still
        // worth saving.
        return utilsLocked().saveDLIndex(urlIndex, index);
    }
    // Bytes beyond the end of a shorter file count as 0; the mark makes it
    // 10 bytes long.
    unsigned char head[10] = {};
    // A short read is fine: for a file of 6 bytes the last four stay 0, and all ten go into the
    // index.
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    const std::string headBytes(reinterpret_cast<const char*>(head), sizeof head);
    // A head that is already the tag must not be taken for original bytes. Storing it would
    // overwrite the real ones in the index, and they could not be restored any more. This makes a
    // second forced save harmless to the head.
    if (n < 0 || headBytes == CacheUtils::WatchLaterTag) {
        ::close(fd);
        return utilsLocked().saveDLIndex(urlIndex, index);
    }
    VLOGD("watchlater, fd %d, path %s  0x%02x, 0x%02x, 0x%02x, 0x%02x, 0x%02x, 0x%02x", fd, path.c_str(), head[0],
          head[1], head[2], head[3], head[4], head[5]);
    // The replaced bytes must be on disk before the tag hides them.
    const std::string previousTag = index.getWatchLaterTag();
    index.setWatchLaterTag(headBytes);
    const int saved = utilsLocked().saveDLIndex(urlIndex, index);
    if (saved != CacheUtils::kSaveOk) {
        VLOGW("index of %s not saved (%d), head of %s left as it was", urlIndex.c_str(), saved, path.c_str());
        // Puts the old value back, so the index in memory does not claim a head that was never
        // stored. A later save starts again from the file.
        index.setWatchLaterTag(previousTag);
        ::close(fd);
        return saved;
    }
    const std::string mark(CacheUtils::WatchLaterTag);
    // A failed mark is only logged. The return value speaks of the index save, which has already
    // succeeded here.
    if (::pwrite(fd, mark.data(), mark.size(), 0) == static_cast<ssize_t>(mark.size())) {
        VLOGD("write watchlater, fd %d, path %s  watchlater tmpStr = %s", fd, path.c_str(), mark.c_str());
    } else {
        VLOGW("watch-later mark not written to %s", path.c_str());
    }
    ::close(fd);
    return saved;
}

// Throws the entry away and starts it again under the same key. The stored index has to go before
// the reload, or its old ranges would come back.
void DLCacheOps::resetIndex(const std::string& urlIndex) {
    std::lock_guard lock(mMutex);
    const DLIndex* index = findLocked(urlIndex);
    // Read first, because the flag disappears with the index and is needed to set up the new one.
    bool isUserFile = index != nullptr && index->getRecordUserFileFlag();
    VLOGD("hash %s isUserFile %d", urlIndex.c_str(), isUserFile ? 1 : 0);
    removeFilesByIndexLocked(urlIndex);
    removeDLIndexLocked(urlIndex);
    loadIndexInternalLocked(urlIndex, isUserFile, cacheOpsIsEntry(urlIndex));
}

// Forgets the data in memory only. The stored index keeps its ranges until the next save, unlike
// with resetIndexData.
bool DLCacheOps::cleanIndexData(const std::string& urlIndex) {
    std::lock_guard lock(mMutex);
    DLIndex* index = findLocked(urlIndex);
    if (index == nullptr) return false;
    trackTotalsLocked(*index, [&] { index->clear(); });
    return true;
}

// Also clears the download mark and the byte counter, and saves at once so that a restart does not
// bring the old ranges back. The data file itself is not touched.
void DLCacheOps::resetIndexData(const std::string& urlIndex) {
    std::lock_guard lock(mMutex);
    DLIndex* index = findLocked(urlIndex);
    if (index == nullptr) return;
    index->setDownloadMark(false);
    index->setDownloadFileSize(0);
    trackTotalsLocked(*index, [&] { index->clear(); });
    if (!mMemoryMode) utilsLocked().saveDLIndex(urlIndex, *index);
}

// The sizes are read from the index, so they must be taken off the totals before the entry is
// erased.
bool DLCacheOps::removeDLIndexLocked(const std::string& urlIndex) {
    auto it = mIndexes.find(urlIndex);
    if (it == mIndexes.end()) return false;
    if (it->second) {
        mMemoryCacheTotal -= it->second->memoryCacheSize();
        mPendingTotal -= it->second->pendingSize();
    }
    mIndexes.erase(it);
    return true;
}

void DLCacheOps::removeFilesByIndexLocked(const std::string& urlIndex) {
    // The URL index becomes a path below the cache folder.
    if (!CacheUtils::isValidKey(urlIndex)) return;
    // An open descriptor still reads a file after its name is gone. Dropping it makes the next
    // readFile open the path again and notice the deletion.
    mReadFile.reset();
    CacheUtils& utils = utilsLocked();
    ::unlink((cacheOpsWithSlash(utils.getFileDir()) + urlIndex).c_str());
    utils.deleteIdxFileByHash(urlIndex);
}

// Deletes the files of the loaded entries and then the folder with the parts of the main one. The
// indexes in memory stay in the map, so a caller that wants them gone has to drop them as well.
void DLCacheOps::removeFileAndIndexes() {
    std::lock_guard lock(mMutex);
    for (const auto& entry : mIndexes) removeFilesByIndexLocked(entry.first);
    // The key becomes part of a folder that is deleted with its contents, so it has to be a plain
    // name that cannot lead to another place.
    if (!r2::FileUtils::isSafeNameElement(_fileIndex)) return;
    const std::string folder =
        cacheOpsWithSlash(utilsLocked().getFileDir()) + _fileIndex + std::string(CacheUtils::ContentsSuffix);
    r2::FileUtils::removeDirectory(folder.c_str());
}

void DLCacheOps::removeEmptyFileIndexes() {
    std::lock_guard lock(mMutex);
    for (auto it = mIndexes.begin(); it != mIndexes.end();) {
        const auto& index = it->second;
        // A negative size is one that is not known. A size of 0 is a real one, which
        // isSaveComplete counts as complete, so such an entry stays.
        if (index && index->getFileSize() < 0) {
            CacheUtils::deleteCache(it->first);
            mMemoryCacheTotal -= index->memoryCacheSize();
            mPendingTotal -= index->pendingSize();
            // erase returns the next position, so the loop must not step forward in this branch.
            // The totals are reduced before it for the same reason as in removeDLIndexLocked.
            it = mIndexes.erase(it);
        } else {
            ++it;
        }
    }
}

// Points the entry at a folder of its own below the download folder, once it has turned out to be
// a playlist. The playlist file takes the key as its name there. This sets names only; no file is
// moved and nothing is saved here.
void DLCacheOps::notifyProbeM3u8MediaType(const std::string& urlIndex) {
    std::lock_guard lock(mMutex);
    DLIndex* index = findLocked(urlIndex);
    if (index == nullptr) return;
    const std::string dir = cacheOpsWithSlash(mDownloadDir.empty() ? utilsLocked().getFileDir() : mDownloadDir) +
                            getM3u8FolderName(mDownloadFileName);
    VLOGD("set index  path(%s)", dir.c_str());
    index->setDownloadPath(dir);
    index->setFileName(urlIndex);
}

// Without a configured name the main key names the folder. The result ends in a slash, so a file
// name can follow directly.
std::string DLCacheOps::getM3u8FolderName(const std::string& name) const {
    return (name.empty() ? _fileIndex : name) + std::string(CacheUtils::ContentsSuffix) + "/";
}

void DLCacheOps::_updateIndex(const std::string& urlIndex, const std::string& dir, const std::string& fileName,
                              bool isUserFile, int32_t watchLater) {
    // Records a new place but does not move the file, so index and disk agree only if the caller
    // moves it. The folder should end in a slash, because the tagging code joins it with the name
    // as it is. The change is saved at once, except in memory mode.
    std::lock_guard lock(mMutex);
    DLIndex* index = findLocked(urlIndex);
    if (index == nullptr) return;
    VLOGD("index %s, path %s, filename %s, is_userfile %d", urlIndex.c_str(), dir.c_str(), fileName.c_str(),
          isUserFile ? 1 : 0);
    index->setRecordUserFileFlag(isUserFile);
    index->setDownloadPath(dir);
    index->setFileName(fileName);
    index->setWatchLater(watchLater);
    index->setSaved(false);
    if (!mMemoryMode) utilsLocked().saveDLIndex(urlIndex, *index);
}

std::string DLCacheOps::getFileFullPath(const std::string& urlIndex) const {
    std::lock_guard lock(mMutex);
    const DLIndex* index = findLocked(urlIndex);
    return index == nullptr ? std::string() : getFileFullPathInnerLocked(index);
}

// The caller holds mMutex, since the main entry may have to be looked up too.
std::string DLCacheOps::getFileFullPathInnerLocked(const DLIndex* index) const {
    if (index == nullptr) return {};
    std::string dir = index->downloadpath();
    // A part of an entry that has no folder of its own lies in that of the main entry. If the main
    // one is not loaded, the result is the bare file name.
    if (dir.empty() && index->getTsId() >= 0) {
        if (const DLIndex* own = findLocked(_fileIndex)) dir = own->downloadpath();
    }
    return cacheOpsWithSlash(dir) + index->filename();
}

// The pointer is handed out after the lock is gone. It may be used only as long as the entry is
// sure to stay in the map.
DLIndex* DLCacheOps::getCurrentDLIndex(const std::string& urlIndex) const {
    std::lock_guard lock(mMutex);
    return findLocked(urlIndex);
}

// Builds the key of a part from the main key, the contents suffix, a slash and the identity.
// cacheOpsIsEntry and initIndex rely on this form. An empty identity stands for the main entry.
std::string DLCacheOps::getFileIndexWithFileIdentity(const std::string& fileIdentity) const {
    if (fileIdentity.empty()) return _fileIndex;
    return _fileIndex + std::string(CacheUtils::ContentsSuffix) + "/" + fileIdentity;
}

// ---- bytes -----------------------------------------------------------------

bool DLCacheOps::insertBuffer(const std::string& urlIndex, int64_t pos, int64_t len, uint8_t* data) {
    // Takes over the block whatever the outcome, so the caller must not use or free it afterwards.
    std::lock_guard lock(mMutex);
    DLIndex* index = findLocked(urlIndex);
    if (index == nullptr) {
        // The block is released with free, so it has to come from malloc or a relative of it.
        std::free(data);
        return false;
    }
    // Pending bytes ahead of the reader go only in memory mode: otherwise the
    // writer frees them, and dropped they would be downloaded again.
    trackTotalsLocked(*index, [&] { index->insertDataBlock(pos, len, data, mPruneDataTotalSize, mMemoryMode); });
    return true;
}

// Serves bytes held in memory. If 400 of 1000 wanted bytes are copied, it returns 400 and leaves
// `len` at 600. When the index names no memory block, the returned size comes with an unchanged
// `len` and an untouched buffer, so `len` shows whether anything was copied. The buffer must have
// room for `len` bytes.
int64_t DLCacheOps::requestBuffer(const std::string& urlIndex, int64_t pos, int64_t& len, uint8_t* buffer) {
    std::lock_guard lock(mMutex);
    const DLIndex* index = findLocked(urlIndex);
    if (index == nullptr) return kReadNoIndex;
    if (index->dataRecords().empty()) return 0;
    ReadResult result;
    index->readData(pos, len, result);
    if (result.data != nullptr && result.size > 0 && buffer != nullptr) {
        std::memcpy(buffer, result.data, static_cast<size_t>(result.size));
        len -= result.size;
    }
    return result.size;
}

// Holds the lock only to find the path and the open file, then reads without it so that a slow
// disk does not block the other calls.
int DLCacheOps::readFile(const std::string& urlIndex, uint8_t* buffer, int count, int64_t offset) {
    std::string path;
    std::shared_ptr<ReadFile> file;
    {
        std::lock_guard lock(mMutex);
        const DLIndex* index = findLocked(urlIndex);
        if (index == nullptr) return kReadNoIndex;
        path = getFileFullPathInnerLocked(index);
        // The path is compared each time, as a move changes it while the old descriptor would
        // still work.
        if (mReadFile && mReadFile->path == path) file = mReadFile;
    }
    // A file unlinked since it was opened is opened again by its name, so a
    // deleted or replaced data file is seen as an open would see it.
    // A read going on from the last one skips the check for a while: one
    // stat per read would cost a sequential reader as much as its reads.
    const bool goingOn =
        file && offset == file->nextOffset.load() && file->uncheckedBytes.load() < kCacheOpsReadRecheckBytes;
    struct stat st {};
    // A link count of 0 means that no name leads to the open file any more. With reads of 64 KiB
    // in sequence this check runs once in 16 reads, because the 1 MiB allowance is used up by
    // then.
    if (file && !goingOn && (::fstat(file->fd, &st) != 0 || st.st_nlink == 0)) file.reset();
    if (!file) {
        const int fd = CacheUtils::openCacheFile(path, O_RDONLY);
        if (fd < 0) {
            VLOGW("readFile open fail !!!, file_path:%s", path.c_str());
            std::lock_guard lock(mMutex);
            // Another thread may have put a different file here meanwhile, so only one for this
            // path is dropped.
            if (mReadFile && mReadFile->path == path) mReadFile.reset();
            return kReadOpenFailed;
        }
        file = std::make_shared<ReadFile>(path, fd);
        std::lock_guard lock(mMutex);
        mReadFile = file;
    }
    const int64_t n = count > 0 ? cacheOpsReadAt(file->fd, buffer, count, offset) : 0;
    if (n > 0) {
        // A read that was checked starts the count anew with its own bytes; a continued one adds
        // to it.
        file->uncheckedBytes.store(goingOn ? file->uncheckedBytes.load() + n : n);
        file->nextOffset.store(offset + n);
    }
    // A failed read has the same code as a failed open, so the caller cannot tell the two apart.
    return n < 0 ? kReadOpenFailed : static_cast<int>(n);
}

// Writes pending blocks in batches until none is left, including those inserted meanwhile. For
// each batch it pins a run under the lock, writes it without the lock, and takes the lock again to
// record it. Inserting and reading therefore go on during the disk work. It returns the bytes
// recorded, or an error code on failure; batches recorded before the failure stay recorded.
int64_t DLCacheOps::writeAndMerge(const std::string& urlIndex, const WrittenCallback& onWritten) {
    int64_t total = 0;
    int fd = -1;
    std::string path;
    bool first = true;
    while (true) {
        DataCache::PinnedRun run;
        DLIndex::ReservedRange reserve;
        std::weak_ptr<DLIndex> weak;
        {
            std::lock_guard lock(mMutex);
            auto it = mIndexes.find(urlIndex);
            if (it == mIndexes.end() || !it->second) {
                VLOGW("index %s not found", urlIndex.c_str());
                break;
            }
            DLIndex& index = *it->second;
            // The path is settled once per call. Later batches go through the same descriptor,
            // even if the entry is given another place in between.
            if (first) {
                first = false;
                path = getFileFullPathInnerLocked(&index);
                if (!index.checkDirWithIdx(urlIndex, utilsLocked(), path)) {
                    mLastWriteErrorCode = kWriteMakeDirFailed;
                    return kWriteMakeDirFailed;
                }
            }
            // Written from the blocks themselves: no copy of the run.
            run = index.pinFirstDataRun(kCacheOpsWriteBatchBytes, kCacheOpsWritePieces);
            if (run.pieces.empty()) break;
            // The reservation must not lengthen the file, because loading takes the file size as
            // the limit of what is really stored.
            reserve = cacheOpsReserveFor(index, run.pos, run.len);
            // Lets the code after the write see whether this index is still the current one,
            // without keeping a removed index alive.
            weak = it->second;
        }
        // The pins keep the blocks from being freed while they are written without the lock. As a
        // destructor this runs on each way out of the round, the error returns included.
        struct Unpin {
            const DataCache::PinnedRun& run;
            ~Unpin() { DataCache::unpinRun(run); }
        } unpin{run};
        if (fd < 0) {
            // Opened only when there is a run to write, so a call with nothing pending creates no
            // file. The file is not truncated, since it may hold ranges from earlier.
            fd = CacheUtils::openCacheFile(path, O_WRONLY | O_CREAT);
            if (fd < 0) {
                VLOGW("index %s open fail full_path %s", urlIndex.c_str(), path.c_str());
                std::lock_guard lock(mMutex);
                mLastWriteErrorCode = kWriteOpenFailed;
                return kWriteOpenFailed;
            }
        }
        // Best effort: a volume without reservations takes the writes as before.
        if (reserve.end > reserve.start) {
            (void)::fallocate(fd, FALLOC_FL_KEEP_SIZE, reserve.start, reserve.end - reserve.start);
        }
        const int64_t written = cacheOpsWriteRunAt(fd, run);
        // Counted before the result is checked, so the part that a failed write did get out is
        // included.
        s_pwriteTotalBytes.fetch_add(written);
        mPwriteBytes.fetch_add(written);
        // A run written only in part is not recorded at all. Its blocks stay pending, and the next
        // call writes them again at the same position.
        if (written != run.len) {
            // Copied at once, because close, the lock and the logging may change errno.
            const int error = errno;
            ::close(fd);
            std::lock_guard lock(mMutex);
            mLastWriteErrorCode = error != 0 ? error : kWriteShort;
            VLOGW("errno = %d message %s errorCode %lld", error, std::strerror(error),
                  static_cast<long long>(mLastWriteErrorCode));
            // A full disk has a code of its own so that the caller can react to it. The exact
            // errno is available from getLastWriteErrorCode.
            return error == ENOSPC ? kWriteNoSpace : kWriteShort;
        }
        {
            std::lock_guard lock(mMutex);
            // The entry may have been removed or set up anew while the lock was free. Recording
            // the run in a new index would claim bytes that its file may not have.
            auto it = mIndexes.find(urlIndex);
            const auto still = weak.lock();
            if (it != mIndexes.end() && still && it->second == still) {
                const CacheNode persisted(run.pos, run.len, nullptr);
                // Once on disk the bytes no longer count as pending and their memory may be
                // released, so the totals are adjusted around the step.
                trackTotalsLocked(*still, [&] { still->onDataPersisted(persisted, mPruneDataTotalSize); });
                total += written;
            } else {
                VLOGW("index changed");
            }
        }
        // Called without the lock, so the callback may use this object. It also runs for a batch
        // whose index has changed, which is missing from the returned total.
        if (onWritten) onWritten(urlIndex, written);
    }
    if (fd >= 0) ::close(fd);
    return total;
}

// Cuts a data file that has grown past the known size: with a size of 9000 and 9500 bytes on disk,
// the last 500 go. The disk work happens outside the lock.
void DLCacheOps::cleanExceedFileSizeDataIfNeeded(const std::string& urlIndex) {
    int64_t fileSize = 0;
    std::string path;
    {
        std::lock_guard lock(mMutex);
        const DLIndex* index = findLocked(urlIndex);
        if (index == nullptr) return;
        fileSize = index->getFileSize();
        path = getFileFullPathInnerLocked(index);
    }
    // With an unknown size there is no limit to cut to, and a size of 0 must not empty the file.
    if (fileSize <= 0) return;
    struct stat st {};
    // lstat does not follow a symbolic link, so a link is not a regular file here and its target
    // is left alone.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= fileSize) return;
    VLOGD("fileSize:%lld,fileStatSize:%lld", static_cast<long long>(fileSize), static_cast<long long>(st.st_size));
    turbo::PlatformFileUtils::truncateFile(path, fileSize);
}

void DLCacheOps::setReadPosition(const std::string& urlIndex, int64_t pos, ReadPositionChangeReason reason) {
    changeProperty(urlIndex, [&](DLIndex& index) { index.setReadPosition(pos, reason); });
}

// As long as the size is negative, and so unknown, the data cannot be called complete. This says
// nothing about the bytes being on disk, which is what isSaveComplete is for.
bool DLCacheOps::isDataComplete(const std::string& urlIndex, bool fromReadPos) const {
    return readProperty(urlIndex, false, [&](const DLIndex& index) {
        return index.getFileSize() >= 0 && index.DataCache::isDataComplete(index.getFileSize(), fromReadPos);
    });
}

// True only when one record spans the whole file and has no memory block. For a size of 8192, one
// record of 8192 on disk passes, while the same record still in memory does not. It therefore
// depends on neighbouring ranges being merged once they are persisted.
bool DLCacheOps::isSaveComplete(const std::string& urlIndex) const {
    return readProperty(urlIndex, false, [](const DLIndex& index) {
        if (index.getFileSize() == 0) return true;
        const CacheNodeSet& records = index.dataRecords();
        if (records.empty()) return false;
        const CacheNode* first = *records.begin();
        return first->len == index.getFileSize() && first->data == nullptr;
    });
}

// Length of the unbroken stretch on disk from the start of the file. A first record at 4096, or
// one still in memory, gives -1, while 0 means that the entry is not loaded.
int64_t DLCacheOps::getHeaderWroteSize(const std::string& urlIndex) const {
    return readProperty(urlIndex, int64_t{0}, [](const DLIndex& index) -> int64_t {
        const CacheNodeSet& records = index.dataRecords();
        if (records.empty()) return -1;
        const CacheNode* first = *records.begin();
        return first->pos == 0 && first->data == nullptr ? first->len : -1;
    });
}

int64_t DLCacheOps::getDataSize(const std::string& urlIndex) const {
    return readProperty(urlIndex, int64_t{0}, [](const DLIndex& index) { return index.dataSize(); });
}

// ---- holes -----------------------------------------------------------------

int64_t DLCacheOps::findFirstHole(const std::string& urlIndex, int64_t& start, int64_t& length) const {
    // The search walks the records of the index, so the lock is held until it ends. For an unknown
    // entry `start` and `length` are left as they were.
    std::lock_guard lock(mMutex);
    const DLIndex* index = findLocked(urlIndex);
    if (index == nullptr) return 0;
    return DLCacheOpsHoles::findFirstHole(*index, index->getFileSize(), start, length);
}

// An unknown entry adds nothing to `holes`, so an unchanged list does not prove that the range is
// cached.
void DLCacheOps::findTargetHoles(const std::string& urlIndex, int64_t from, int64_t to, DLHoleList& holes) const {
    std::lock_guard lock(mMutex);
    const DLIndex* index = findLocked(urlIndex);
    if (index != nullptr) DLCacheOpsHoles::findTargetHoles(*index, index->getFileSize(), from, to, holes);
}

void DLCacheOps::findFileHoles(const std::string& urlIndex, const DLHoleList& wanted, DLHoleList& holes) const {
    std::lock_guard lock(mMutex);
    const DLIndex* index = findLocked(urlIndex);
    if (index != nullptr) DLCacheOpsHoles::findFileHoles(*index, index->getFileSize(), wanted, holes);
}

std::shared_ptr<DLMediaDataEntry> DLCacheOps::findStreamNeedFillPos(
    const std::string& urlIndex, int32_t entryIndex, int64_t pos,
    const std::shared_ptr<DLMediaDataEntryList>& entries) const {
    std::lock_guard lock(mMutex);
    const DLIndex* index = findLocked(urlIndex);
    if (index == nullptr) return nullptr;
    return DLCacheOpsHoles::findStreamNeedFillPos(*index, index->getFileSize(), entryIndex, pos, entries);
}

int32_t DLCacheOps::getFileSegmentStatus(const std::string& urlIndex, int64_t first, int64_t last) const {
    std::lock_guard lock(mMutex);
    const DLIndex* index = findLocked(urlIndex);
    // An entry that is not loaded counts as not cached.
    if (index == nullptr) return kSegmentNotCached;
    return DLCacheOpsHoles::getFileSegmentStatus(*index, index->getFileSize(), first, last);
}

// `found` may be null. It tells a missing entry, which returns -1, from one that is merely without
// ranges.
int64_t DLCacheOps::getCacheRanges(const std::string& urlIndex, std::map<int64_t, int64_t>& ranges, bool onlyWritten,
                                   bool* found) const {
    std::lock_guard lock(mMutex);
    const DLIndex* index = findLocked(urlIndex);
    if (found != nullptr) *found = index != nullptr;
    if (index == nullptr) return -1;
    return DLCacheOpsHoles::getCacheRanges(*index, index->getFileSize(), ranges, onlyWritten);
}

// ---- counters --------------------------------------------------------------

int64_t DLCacheOps::getPruneDataTotalSize() const {
    std::lock_guard lock(mMutex);
    return mPruneDataTotalSize;
}

// Holds the errno of the failed write, or one of the kWrite codes if there was none. A later
// successful write does not clear it, so it should be read after a call that has failed.
int32_t DLCacheOps::getLastWriteErrorCode() const {
    std::lock_guard lock(mMutex);
    return static_cast<int32_t>(mLastWriteErrorCode);
}

int64_t DLCacheOps::getPwriteBytes() const { return mPwriteBytes.load(); }

int32_t DLCacheOps::getSendFileError() const {
    std::lock_guard lock(mMutex);
    return mSendFileError;
}

// Becomes true when the main entry is loaded with the flag set in its stored index. The flags of
// its parts do not change it.
bool DLCacheOps::getRecordUserFileFlag() const {
    std::lock_guard lock(mMutex);
    return mRecordUserFile;
}

// Reports what the restore hook returned last, whichever entry was being loaded then.
bool DLCacheOps::getUseReserveCache() const {
    std::lock_guard lock(mMutex);
    return mUseReserveCache;
}

int64_t DLCacheOps::getPwriteTotalBytes() { return s_pwriteTotalBytes.load(); }

// ---- properties ------------------------------------------------------------

int64_t DLCacheOps::getFileSize(const std::string& urlIndex) const {
    // A result of 0 stands for a missing entry as well as for an empty file, and a negative one
    // for a size that is not known yet.
    return readProperty(urlIndex, int64_t{0}, [](const DLIndex& i) { return i.getFileSize(); });
}

// Hands back the previous size, read under the same lock as the change, so a caller can tell
// whether it differs. For an unknown entry it returns 0 and stores nothing.
int64_t DLCacheOps::setFileSize(const std::string& urlIndex, int64_t size) {
    std::lock_guard lock(mMutex);
    DLIndex* index = findLocked(urlIndex);
    if (index == nullptr) return 0;
    const int64_t old = index->getFileSize();
    index->setFileSize(size);
    return old;
}

int64_t DLCacheOps::getDownloadFileSize(const std::string& urlIndex) const {
    return readProperty(urlIndex, int64_t{0}, [](const DLIndex& i) { return i.getDownloadFileSize(); });
}

// Reads the same counter as getDownloadFileSize, but answers -1 for a missing entry, which sets it
// apart from one with no bytes yet.
int64_t DLCacheOps::writedFileSize(const std::string& urlIndex) const {
    return readProperty(urlIndex, int64_t{-1}, [](const DLIndex& i) { return i.getDownloadFileSize(); });
}

void DLCacheOps::increaseWritedFileSize(const std::string& urlIndex, int64_t bytes) {
    // Reading and storing happen under one lock, so additions from several threads are not lost.
    changeProperty(urlIndex, [&](DLIndex& i) { i.setDownloadFileSize(i.getDownloadFileSize() + bytes); });
}

// Compares the demuxer's whole name list, so "mp4" alone falls to 99 like other unknown names. The
// number goes to the main entry, not to its parts.
void DLCacheOps::setFormat(const std::string& formatName) {
    int32_t format = 99;
    if (formatName == "hls,applehttp") {
        format = 1;
    } else if (formatName == "mov,mp4,m4a,3gp,3g2,mj2") {
        format = 2;
    } else if (formatName == "flv") {
        format = 3;
    } else if (formatName == "avi") {
        format = 4;
    }
    changeProperty(_fileIndex, [&](DLIndex& i) { i.setFormat(format); });
}

// The number also steers other methods: from 0 on, an entry without a folder uses that of the main
// one, and only with -1 can the file get the watch-later tag.
void DLCacheOps::setTsId(const std::string& urlIndex, int32_t tsId) {
    changeProperty(urlIndex, [&](DLIndex& i) { i.setTsId(tsId); });
}

std::string DLCacheOps::getDownloadPath(const std::string& urlIndex) const {
    // An empty string can mean an unset value or a missing entry. The other text getters below
    // behave the same way.
    return readProperty(urlIndex, std::string(), [](const DLIndex& i) { return i.downloadpath(); });
}

std::string DLCacheOps::getDownloadFileName(const std::string& urlIndex) const {
    return readProperty(urlIndex, std::string(), [](const DLIndex& i) { return i.filename(); });
}

// False for a missing entry too. initIndex and resetIndexData clear the mark, so it does not
// outlive the data it speaks of.
bool DLCacheOps::getDownloadMark(const std::string& urlIndex) const {
    return readProperty(urlIndex, false, [](const DLIndex& i) { return i.getDownloadMark(); });
}

std::string DLCacheOps::getDestUrl(const std::string& urlIndex) const {
    return readProperty(urlIndex, std::string(), [](const DLIndex& i) { return i.getHttpDestUrl(); });
}

// Has an effect only once loadIndex has created the entry; a value set earlier is dropped, not
// kept for later. This holds for the other setters below as well.
void DLCacheOps::setDestUrl(const std::string& urlIndex, const std::string& url) {
    changeProperty(urlIndex, [&](DLIndex& i) { i.setDestUrl(url); });
}

std::string DLCacheOps::getHttpCookie(const std::string& urlIndex) const {
    return readProperty(urlIndex, std::string(), [](const DLIndex& i) { return i.getHttpCookie(); });
}

void DLCacheOps::setHttpCookie(const std::string& urlIndex, const std::string& cookie) {
    changeProperty(urlIndex, [&](DLIndex& i) { i.setHttpCookie(cookie); });
}

// Copied out as one object under one lock, so its fields cannot come from two different updates.
DLEntryValidators DLCacheOps::getValidators(const std::string& urlIndex) const {
    return readProperty(urlIndex, DLEntryValidators{}, [](const DLIndex& i) { return i.getValidators(); });
}

void DLCacheOps::setValidators(const std::string& urlIndex, const DLEntryValidators& validators) {
    changeProperty(urlIndex, [&](DLIndex& i) { i.setValidators(validators); });
}

int32_t DLCacheOps::getSupportRangeRequest(const std::string& urlIndex) const {
    return readProperty(urlIndex, int32_t{0}, [](const DLIndex& i) { return i.getSupportRangeRequest(); });
}

void DLCacheOps::setSupportRangeRequest(const std::string& urlIndex, int32_t support) {
    changeProperty(urlIndex, [&](DLIndex& i) { i.setSupportRangeRequest(support); });
}

// Kept apart from the value of getSupportRangeRequest, so setting one through this class does not
// set the other.
int32_t DLCacheOps::getTsSupportRangeRequest(const std::string& urlIndex) const {
    return readProperty(urlIndex, int32_t{0}, [](const DLIndex& i) { return i.getTsSupportRangeRequest(); });
}

void DLCacheOps::setTsSupportRangeRequest(const std::string& urlIndex, int32_t support) {
    changeProperty(urlIndex, [&](DLIndex& i) { i.setTsSupportRangeRequest(support); });
}

std::string DLCacheOps::getBandWidth(const std::string& urlIndex) const {
    return readProperty(urlIndex, std::string(), [](const DLIndex& i) { return i.getBandWidth(); });
}

void DLCacheOps::setBandWidth(const std::string& urlIndex, const std::string& text) {
    changeProperty(urlIndex, [&](DLIndex& i) { i.setBandWidth(text); });
}

std::string DLCacheOps::getMIMEType(const std::string& urlIndex) const {
    return readProperty(urlIndex, std::string(), [](const DLIndex& i) { return i.getMIMEType(); });
}

void DLCacheOps::setMIMEType(const std::string& urlIndex, const std::string& type) {
    changeProperty(urlIndex, [&](DLIndex& i) { i.setMIMEType(type); });
}

std::string DLCacheOps::getResolutionInfo(const std::string& urlIndex) const {
    return readProperty(urlIndex, std::string(), [](const DLIndex& i) { return i.getResolutionInfo(); });
}

void DLCacheOps::setResolutionInfo(const std::string& urlIndex, const std::string& text) {
    changeProperty(urlIndex, [&](DLIndex& i) { i.setResolutionInfo(text); });
}

std::string DLCacheOps::getOriginUrl(const std::string& urlIndex) const {
    return readProperty(urlIndex, std::string(), [](const DLIndex& i) { return i.getOriginUrl(); });
}

void DLCacheOps::setOriginUrl(const std::string& urlIndex, const std::string& url) {
    changeProperty(urlIndex, [&](DLIndex& i) { i.setOriginUrl(url); });
}

std::string DLCacheOps::getSwitchUrl(const std::string& urlIndex) const {
    return readProperty(urlIndex, std::string(), [](const DLIndex& i) { return i.getSwitchUrl(); });
}

void DLCacheOps::setSwitchUrl(const std::string& urlIndex, const std::string& url) {
    changeProperty(urlIndex, [&](DLIndex& i) { i.setSwitchUrl(url); });
}

std::string DLCacheOps::getSwitchUrlHeader(const std::string& urlIndex) const {
    return readProperty(urlIndex, std::string(), [](const DLIndex& i) { return i.getSwitchUrlHeader(); });
}

void DLCacheOps::setSwitchUrlHeader(const std::string& urlIndex, const std::string& headers) {
    changeProperty(urlIndex, [&](DLIndex& i) { i.setSwitchUrlHeader(headers); });
}

void DLCacheOps::setCleanReserveRegion(const std::string& urlIndex, const std::string& region) {
    changeProperty(urlIndex, [&](DLIndex& i) { i.setCleanReserveRegion(region); });
}

void DLCacheOps::setLastPlayTimeUs(const std::string& urlIndex, int64_t us) {
    changeProperty(urlIndex, [&](DLIndex& i) { i.setLastPlayTimeUs(us); });
}

void DLCacheOps::setCleanTimeScale(const std::string& urlIndex, float scale) {
    changeProperty(urlIndex, [&](DLIndex& i) { i.setCleanTimeScale(scale); });
}

int32_t DLCacheOps::getErrorCode(const std::string& urlIndex) const {
    // A code of 0 is also the answer for an entry that is not loaded, so it does not prove that a
    // download went well.
    return readProperty(urlIndex, int32_t{0}, [](const DLIndex& i) { return i.getErrorCode(); });
}

void DLCacheOps::setErrorCode(const std::string& urlIndex, int32_t code) {
    // Logged before the entry is looked up, so the line appears even when there is no entry to
    // store the code in.
    VLOGD("index:%s, setErrorCode:%d", urlIndex.c_str(), code);
    changeProperty(urlIndex, [&](DLIndex& i) { i.setErrorCode(code); });
}
