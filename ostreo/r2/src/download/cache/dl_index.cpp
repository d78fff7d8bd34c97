/*
 * Keeps the on-disk index of a cached download: a protobuf message, stored through EncryptedFile,
 * that tells where the data file lives, its HTTP details and which byte ranges are written.
 * DLIndex is the in-memory side and copies its fields to and from the message; CacheUtils turns a
 * key into paths and saves, loads, moves and deletes the files. Saving and loading share a backup
 * file: a save moves the old index there and removes it last, and a load tries it first. Deletion
 * works in two ways: deleteIdxAndContent follows the paths in the index, deleteCache builds them
 * from the key.
 */
#include "ostreo/r2/src/download/cache/dl_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "cache/dl_index_storage.pb.h"
#include "ostreo/r2/src/common/encrypted_file.h"
#include "ostreo/r2/src/config/player_config.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/utils/file_utils.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/platform_info/platform_info.h"

namespace {

// Folder part of a path: the text before the last '/', "/" when none.
std::string dlIndexFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // Position 0 needs its own case: for "/x" the text before the slash is empty, which would no
    // longer mean the root.
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// Regular files and symbolic links.
bool dlIndexIsFileEntry(const std::string& folder, const dirent* entry) {
    const unsigned char type = CacheUtils::direntType(folder, entry->d_name, entry->d_type);
    return type == DT_REG || type == DT_LNK;
}

// Names of the files (regular or links) directly in folder, which ends with '/'.
std::vector<std::string> dlIndexFilesIn(const std::string& folder) {
    // The names are collected before the caller acts on them, so renaming entries in the same
    // folder cannot disturb the directory walk.
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    // A folder that cannot be opened gives the same empty list as one without files.
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        if (dlIndexIsFileEntry(folder, entry)) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

// An empty path stays empty instead of becoming "/": deleteCache tests for empty to skip the cache
// folder, and a "/" there would make it delete below the root.
std::string dlIndexWithSlash(std::string path) {
    if (!path.empty() && path.back() != '/') path.push_back('/');
    return path;
}

// Removes a lock file only while nobody holds it; a held lock file stays for
// its holder to remove.
void dlIndexRemoveFreeLockFile(const std::string& path) {
    // Without O_CREAT a missing lock file stays missing, and O_NOFOLLOW makes the open fail when
    // the path is a symbolic link.
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // LOCK_NB makes the attempt fail at once when another holder has the lock, instead of blocking
    // the deletion until it is released.
    if (turbo::PlatformFileUtils::lockFile(fd, LOCK_EX | LOCK_NB) == 0) {
        struct stat byFd {
        }, byPath{};
        // The lock belongs to the opened inode, not to the path. Between open and lock, the former
        // holder may have removed the file and someone else created a new one under the same name.
        // Only when device and inode still match does the path name the file locked here;
        // otherwise the unlink would take away a lock file in use by others.
        if (::fstat(fd, &byFd) == 0 && ::lstat(path.c_str(), &byPath) == 0 && byFd.st_dev == byPath.st_dev &&
            byFd.st_ino == byPath.st_ino) {
            ::unlink(path.c_str());
        }
        turbo::PlatformFileUtils::lockFile(fd, LOCK_UN);
    }
    ::close(fd);
}

// A stored range must lie within [0, INT64_MAX] and hold a byte: any other
// is damage, and the end computations of every reader would wrap over it.
void dlIndexDropDamagedSegments(DLIndexStorage& message) {
    // Compacts in place and keeps the order of the good ranges: kept is both their count and the
    // slot for the next one. With good, damaged, good, the third is swapped into slot 1, the
    // damaged one ends up in slot 2, and the final DeleteSubrange(2, 1) cuts it off.
    auto& segments = *message.mutable_segment();
    int kept = 0;
    for (int i = 0; i < segments.size(); ++i) {
        const DLIndexStorage::Segment& segment = segments.Get(i);
        // The end is compared by subtraction because start + length could itself overflow. The
        // length test comes first, so the subtraction cannot overflow either. With start at
        // INT64_MAX - 5, a length of 5 ends exactly at the maximum and is kept, while 6 is
        // dropped.
        if (segment.start() < 0 || segment.length() < 1 ||
            segment.start() > std::numeric_limits<int64_t>::max() - segment.length()) {
            VLOGW("dropping damaged index range %lld+%lld", static_cast<long long>(segment.start()),
                  static_cast<long long>(segment.length()));
            continue;
        }
        if (kept != i) segments.SwapElements(kept, i);
        ++kept;
    }
    if (kept < segments.size()) segments.DeleteSubrange(kept, segments.size() - kept);
}

// A template because DLIndexStorage and DLIndex both offer filename() but share no type here; one
// body keeps the folder rule the same for the stored and the in-memory index.
template <typename Source>
std::string dlIndexContentFolder(const std::string& path, const Source& source) {
    // A path that already ends in the suffix is the content folder itself and comes back
    // unchanged, with or without its last slash. Otherwise the folder is named after the file:
    // "/v/" and "a" give "/v/a", then the suffix and "/". The path has to end in '/' for that,
    // since nothing is put between the two.
    if (path.ends_with(CacheUtils::ContentsSuffix) || path.ends_with(std::string(CacheUtils::ContentsSuffix) + "/")) {
        return path;
    }
    VLOGW("old version m3u8 save format, path:%s", path.c_str());
    return path + source.filename() + std::string(CacheUtils::ContentsSuffix) + "/";
}

}  // namespace

DLIndex::~DLIndex() { clean(); }

// Copies the plain fields only. The byte ranges are added by saveDLIndex, which has to tell
// written records from those held in memory.
void DLIndex::syncToStorage(DLIndexStorage& m) const {
    m.set_version(1);
    m.set_file_size(mFileSize);
    // A number the enum does not know is left out of the message; a later syncFromStorage then
    // finds no format and keeps the one it has.
    if (DLIndexStorage::ContainerFormat_IsValid(mFormat)) {
        m.set_format(static_cast<DLIndexStorage::ContainerFormat>(mFormat));
    }
    m.set_filename(mFileName);
    m.set_downloadpath(mDownloadPath);
    m.set_download_mark(mDownloadMark ? 1 : 0);
    m.set_download_file_size(mDownloadFileSize);
    m.set_record_user_file_flag(mRecordUserFileFlag ? 1 : 0);
    m.set_ts_id(mTsId);
    m.set_dest_url(getHttpDestUrl());
    m.set_reserved_13(mReserved13);
    m.set_http_cookie(mHttpCookie);
    // Empty validators are not stored, so has_etag() and has_last_modified() stay false on the
    // next load instead of reporting an empty value.
    if (!mValidators.etag.empty()) m.set_etag(mValidators.etag);
    if (!mValidators.lastModified.empty()) m.set_last_modified(mValidators.lastModified);
    m.set_from_preload(mFromPreload);
    m.set_is_watch_later(mWatchLater);
    m.set_watch_later_tag(mWatchLaterTag);
    m.set_support_range_request(mSupportRangeRequest);
    m.set_band_width(mBandWidth);
    m.set_ts_support_range_request(mTsSupportRangeRequest);
    m.set_mime_type(mMimeType);
    m.set_resolution_info(mResolutionInfo);
    m.set_origin_url(mOriginUrl);
    m.set_switch_url(mSwitchUrl);
    m.set_last_play_time_us(mLastPlayTimeUs);
    m.set_clean_reserve_region(mCleanReserveRegion);
    m.set_clean_time_scale(mCleanTimeScale);
    m.set_switch_url_header(mSwitchUrlHeader);
}

// Apart from the file size, a field is overwritten only when the message holds it, so values
// already in the object survive where the message is silent. Byte ranges in the message are not
// applied here; a caller that needs them has to read the segments itself.
void DLIndex::syncFromStorage(const DLIndexStorage& m) {
    mFileSize = m.file_size();
    if (m.has_format()) mFormat = m.format();
    if (m.has_filename()) mFileName = m.filename();
    if (m.has_downloadpath()) mDownloadPath = m.downloadpath();
    if (m.has_download_mark()) mDownloadMark = m.download_mark() != 0;
    if (m.has_download_file_size()) mDownloadFileSize = m.download_file_size();
    if (m.has_record_user_file_flag()) mRecordUserFileFlag = m.record_user_file_flag() != 0;
    if (m.has_ts_id()) mTsId = m.ts_id();
    if (m.has_dest_url()) mDestUrl = m.dest_url();
    if (m.has_reserved_13()) mReserved13 = m.reserved_13();
    if (m.has_http_cookie()) mHttpCookie = m.http_cookie();
    if (m.has_etag()) mValidators.etag = m.etag();
    if (m.has_last_modified()) mValidators.lastModified = m.last_modified();
    if (m.has_from_preload()) mFromPreload = m.from_preload();
    if (m.has_is_watch_later()) mWatchLater = m.is_watch_later();
    if (m.has_watch_later_tag()) mWatchLaterTag = m.watch_later_tag();
    if (m.has_support_range_request()) mSupportRangeRequest = m.support_range_request();
    if (m.has_band_width()) mBandWidth = m.band_width();
    if (m.has_ts_support_range_request()) mTsSupportRangeRequest = m.ts_support_range_request();
    if (m.has_mime_type()) mMimeType = m.mime_type();
    if (m.has_resolution_info()) mResolutionInfo = m.resolution_info();
    if (m.has_origin_url()) mOriginUrl = m.origin_url();
    if (m.has_switch_url()) mSwitchUrl = m.switch_url();
    if (m.has_last_play_time_us()) mLastPlayTimeUs = m.last_play_time_us();
    if (m.has_clean_reserve_region()) mCleanReserveRegion = m.clean_reserve_region();
    if (m.has_clean_time_scale()) mCleanTimeScale = m.clean_time_scale();
    if (m.has_switch_url_header()) mSwitchUrlHeader = m.switch_url_header();
    // Loading counts as a change: the next saveDLIndex writes the index instead of returning
    // early.
    mSaved = false;
}

void DLIndex::clean() {
    mFileSize = -1;
    mDownloadFileSize = 0;
    mFormat = 0;
    mTsId = -1;
    mSaved = false;
    // Also forgets that the folders were made, so checkDirWithIdx checks them again for the next
    // file path.
    mDirReady = false;
    mDownloadMark = false;
    mRecordUserFileFlag = false;
    mWatchLater = 0;
    mFileName.clear();
    mDownloadPath.clear();
    mDestUrl.clear();
    mReserved13.clear();
    mHttpCookie.clear();
    mValidators = {};
    mWatchLaterTag.clear();
    mResolutionInfo.clear();
    // The data file starts over: what was reserved in it may be gone.
    mReservedAhead = {};
    clear();
}

std::string DLIndex::getHttpDestUrl() const {
    if (mDestUrl.size() > 2048) {
        // The query may carry a signature: only the part before it is logged.
        const std::string_view shown = std::string_view(mDestUrl).substr(0, mDestUrl.find('?'));
        // The part before the query can be shorter than 100 characters, and size - 100 would then
        // wrap and make substr throw. For a URL of 3000 characters with '?' at 60, tail is 60, so
        // prefix and suffix both print those 60 characters, while the length printed is still
        // 3000.
        const size_t tail = std::min<size_t>(100, shown.size());
        VLOGD("prefix:%s, suffix:%s, length:%zu", std::string(shown.substr(0, 100)).c_str(),
              std::string(shown.substr(shown.size() - tail)).c_str(), mDestUrl.size());
    }
    return mDestUrl;
}

// Only success is remembered: after a failure the next call tries again. Once mDirReady is set the
// arguments are no longer looked at, so a changed path needs clean() first.
bool DLIndex::checkDirWithIdx(const std::string& key, CacheUtils& utils, const std::string& dataFilePath) {
    if (mDirReady) return true;
    // The folder is taken from the joined path, not from getIdxPath() alone, so a key that
    // contains a '/' gets its subfolder created too.
    const std::string idxFolder = dlIndexFolderOf(utils.getIdxPath() + key);
    const std::string dataFolder = dlIndexFolderOf(dataFilePath);
    turbo::PlatformFileUtils::makeDir(idxFolder, 0700);
    turbo::PlatformFileUtils::makeDir(dataFolder, 0700);
    // The results of makeDir are not used; what counts is that both folders exist afterwards,
    // whoever created them.
    mDirReady = r2::FileUtils::isDirectory(idxFolder.c_str()) && r2::FileUtils::isDirectory(dataFolder.c_str());
    return mDirReady;
}

int CacheUtils::saveDLIndex(const std::string& key, DLIndex& index) {
    // Nothing is written while the index is unchanged since its last successful save. Code that
    // changes an index must therefore reset the flag, or the change never reaches the disk.
    if (index.isSaved()) return kSaveOk;
    if (!isValidKey(key)) return kSaveFailed;
    DLIndexStorage message;
    index.syncToStorage(message);
    // Records held only in memory are not in the data file yet; touching
    // written records are stored as one segment.
    DLIndexStorage::Segment* last = nullptr;
    // Example: written records 0+100 and 100+50, then 150+50 in memory, then a written 200+10. The
    // second extends the first to 0+150, the third is skipped and ends the run, the fourth opens a
    // new segment, so 0+150 and 200+10 are stored. A record is compared only with the segment just
    // before it, so merging depends on records coming in order of position.
    for (const CacheNode* record : index.dataRecords()) {
        if (record->data != nullptr) {
            last = nullptr;
            continue;
        }
        if (last != nullptr && last->start() + last->length() == record->pos) {
            last->set_length(last->length() + record->len);
            continue;
        }
        last = message.add_segment();
        last->set_start(record->pos);
        last->set_length(record->len);
    }
    const int result = saveDLIndexStorageByIndexPath(getIdxFullPath(key), message);
    // The flag is set only on success, so a failed save is tried again at the next call.
    if (result == kSaveOk) index.setSaved(true);
    return result;
}

int CacheUtils::loadDLIndex(const std::string& key, DLIndexStorage& message) {
    if (!isValidKey(key)) return EncryptedFile::kLoadOpenFailed;
    // Must come before the load: an index still in one of the old folders would otherwise be
    // reported as not there.
    renameOldVersionIdx(key);
    return loadDLIndexWithPath(getIdxFullPath(key), message);
}

void CacheUtils::deleteIdxFileByHash(const std::string& key) {
    if (isValidKey(key)) deleteIdxFileByPath(getIdxFullPath(key));
}

void CacheUtils::renameOldVersionIdx(const std::string& key) {
    // A key with the contents suffix names an entry inside a contents folder. Those are moved
    // together with their parent's index, by renameOldVersionIdxToNewIdx, and not one by one.
    if (key.find(ContentsSuffix) != std::string::npos || !isValidKey(key)) return;
    // An index already at the new place wins and is never overwritten by an old one. This also
    // ends the search early on calls after a successful move.
    if (r2::FileUtils::is_file_exists(getIdxFullPath(key).c_str())) return;
    const std::string storage = PlayerConfig::getStoragePath();
    for (std::string_view dir : OLD_VERSION_LINK_IDX_DIR) {
        const std::string old = storage + std::string(dir) + key + std::string(LinkSuffix);
        if (renameOldVersionIdxToNewIdx(storage, dir, old, key)) {
            VLOGD("oldpath: %s", old.c_str());
            return;
        }
    }
    for (std::string_view dir : OLD_VERSION_INDEX_IDX_DIR) {
        const std::string old = storage + std::string(dir) + key + std::string(IndexSuffix);
        if (renameOldVersionIdxToNewIdx(storage, dir, old, key)) {
            VLOGD("oldpath: %s", old.c_str());
            return;
        }
    }
}

// Returns true as soon as the old index was found, which ends the caller's search; the result does
// not depend on how the single renames went. The main index, its localization index and its
// contents folder are moved together, since the latter two are found only through the key.
bool CacheUtils::renameOldVersionIdxToNewIdx(const std::string& storagePath, std::string_view oldDir,
                                             const std::string& oldIndexPath, const std::string& key) {
    if (!r2::FileUtils::is_file_exists(oldIndexPath.c_str())) return false;
    VLOGD("rename: %s", key.c_str());
    ::rename(oldIndexPath.c_str(), getIdxFullPath(key).c_str());

    const std::string oldBase = storagePath + std::string(oldDir) + key;
    const std::string oldLocalization = oldBase + std::string(M3U8LocalizationIndexSuffix) + std::string(LinkSuffix);
    const std::string newLocalization = getIdxFullPath(key + std::string(M3U8LocalizationIndexSuffix));
    if (r2::FileUtils::is_file_exists(oldLocalization.c_str())) {
        ::rename(oldLocalization.c_str(), newLocalization.c_str());
    }
    VLOGD("rename: %s new %s", oldLocalization.c_str(), newLocalization.c_str());

    const std::string oldContents = oldBase + std::string(ContentsSuffix);
    if (r2::FileUtils::isDirectory(oldContents.c_str())) {
        const std::string newContents = getIdxPath() + key + std::string(ContentsSuffix);
        // The folder is moved first and its entries are renamed afterwards at the new place, so
        // the loop below works on paths under newContents.
        renameFolder(oldContents, newContents);
        VLOGD("rename: m3u8ContentIdxDir %s newContentPath %s", oldContents.c_str(), newContents.c_str());
        const std::string folder = newContents + "/";
        for (const std::string& name : dlIndexFilesIn(folder)) {
            if (name.find(IndexSuffix) == std::string::npos) continue;
            const std::string from = folder + name;
            // Only the text from the last '.' on is replaced: "a.b.x" becomes "a.b" followed by
            // LinkSuffix.
            const std::string to = folder + name.substr(0, name.rfind('.')) + std::string(LinkSuffix);
            ::rename(from.c_str(), to.c_str());
            VLOGD("rename: ts old %s new %s", from.c_str(), to.c_str());
        }
    }
    return true;
}

int CacheUtils::deleteIdxAndContent(const std::string& key) {
    VLOGD("hash %s", key.c_str());
    if (!isValidKey(key)) return EncryptedFile::kLoadOpenFailed;
    renameOldVersionIdx(key);
    DLIndexStorage message;
    // The index has to be read before anything is deleted, because only it tells where the data
    // file and the content folder are. If it cannot be loaded, the data stays and the caller gets
    // the load error.
    const int result = loadDLIndexWithPath(getIdxFullPath(key), message);
    if (result != 0) {
        VLOGW("load index of %s failed: %d", key.c_str(), result);
        return result;
    }
    // Only absolute paths: an empty folder must not turn into the working
    // directory.
    if (message.downloadpath().starts_with('/') && !message.filename().empty()) {
        ::unlink((message.downloadpath() + message.filename()).c_str());
    }
    deleteIdxFileByPath(getIdxFullPath(key));
    const std::string contentsIdx = getIdxPath() + key + std::string(ContentsSuffix);
    if (r2::FileUtils::isDirectory(contentsIdx.c_str())) r2::FileUtils::removeDirectory(contentsIdx.c_str());
    // Tested again apart from the file name: the content folder may exist even when no single data
    // file is named.
    if (message.downloadpath().starts_with('/')) {
        const std::string contents = getM3u8ContentFolderPath(message);
        if (r2::FileUtils::isDirectory(contents.c_str())) r2::FileUtils::removeDirectory(contents.c_str());
    }
    // The result is ignored, since an entry without a localization index is no error.
    deleteM3u8LocalizationIndexAndFile(key);
    return 0;
}

bool CacheUtils::isM3u8LocalizationIndexExist(const std::string& key) {
    return r2::FileUtils::is_file_exists(getIdxFullPath(key + std::string(M3U8LocalizationIndexSuffix)).c_str());
}

// The index file is deleted even when it cannot be loaded, so a damaged one does not stay behind.
// The result is that of the load and does not tell whether the deletions worked.
int CacheUtils::deleteM3u8LocalizationIndexAndFile(const std::string& key) {
    const std::string path = getIdxFullPath(key + std::string(M3U8LocalizationIndexSuffix));
    DLIndexStorage message;
    const int result = loadDLIndexWithPath(path, message);
    if (result == 0 && message.downloadpath().starts_with('/') && !message.filename().empty()) {
        ::unlink((message.downloadpath() + message.filename()).c_str());
    }
    deleteIdxFileByPath(path);
    return result;
}

int CacheUtils::saveDLIndexStorageByIndexPath(const std::string& path, const DLIndexStorage& message) {
    const size_t size = message.ByteSizeLong();
    // A file a load cannot read would reset the entry: refuse it here.
    if (size + EncryptedFile::kHeaderSize > static_cast<size_t>(kMaxIndexFileSize)) {
        VLOGE("index of %zu bytes exceeds the readable size: %s", size, path.c_str());
        return kSaveTooLarge;
    }
    char fixed[1024];
    std::unique_ptr<char[]> allocated;
    char* buffer = fixed;
    // Up to 1024 bytes fit on the stack; from 1025 on the heap is used, with nothrow so that lack
    // of memory becomes kSaveFailed and not an exception.
    if (size > sizeof fixed) {
        allocated.reset(new (std::nothrow) char[size]);
        if (!allocated) {
            VLOGE("Serialize failed because out of memory");
            return kSaveFailed;
        }
        buffer = allocated.get();
    }
    if (!message.SerializeToArray(buffer, static_cast<int>(size))) return kSaveFailed;

    // The old file stays as the backup until the new one is complete (the
    // store writes a temporary and renames it into place). Not synced: the
    // index describes a data file that is never synced, so a synced index
    // would outlive a power cut that its bytes do not; and the writer saves
    // it during downloads, where a sync waits for the volume's writeback.
    const std::string backup = getBackupIndexPath(path);
    // When path is missing, an existing backup is left alone: after a failed save it may be the
    // only good copy. It is replaced only when there is a current file to take its place.
    if (r2::FileUtils::is_file_exists(path.c_str())) {
        ::unlink(backup.c_str());
        ::rename(path.c_str(), backup.c_str());
    }
    if (!EncryptedFile::saveContentToFile(buffer, static_cast<int>(size), path.c_str(),
                                          r2::FileUtils::Durability::kRenamed)) {
        // The backup is kept on this way out, and the next loadDLIndexWithPath puts it back at
        // path.
        return kSaveFailed;
    }
    ::unlink(backup.c_str());
    return kSaveOk;
}

int CacheUtils::loadDLIndexWithPath(const std::string& path, DLIndexStorage& message) {
    std::unique_ptr<char[]> buffer(new char[kMaxIndexFileSize]);
    const std::string backup = getBackupIndexPath(path);
    int length = kMaxIndexFileSize;
    int result;
    // A backup still present means the last save did not reach its end, so a backup that reads and
    // parses wins over the file at path and is moved back there. A missing or damaged one is
    // cleared away, and the file at path is used.
    if (EncryptedFile::loadContentFromFile(buffer.get(), length, backup.c_str()) == EncryptedFile::kLoadOk &&
        message.ParseFromArray(buffer.get(), length)) {
        VLOGD("backupPath:%s", backup.c_str());
        ::unlink(path.c_str());
        ::rename(backup.c_str(), path.c_str());
        result = 0;
    } else {
        ::unlink(backup.c_str());
        // length goes in as the buffer size and comes back as the number of bytes read, so the
        // attempt on the backup may have changed it.
        length = kMaxIndexFileSize;
        result = EncryptedFile::loadContentFromFile(buffer.get(), length, path.c_str());
        if (result == EncryptedFile::kLoadOk && !message.ParseFromArray(buffer.get(), length)) {
            result = kLoadParseFailed;
        }
    }
    // Zero is the only success here, so this relies on kLoadOk being 0.
    if (result != 0) {
        // A failed parse can leave some fields filled in; callers get an empty message instead.
        message.Clear();
        return result;
    }
    // Done for backup and normal file alike, so callers of this method can add start and length
    // without overflow.
    dlIndexDropDamagedSegments(message);
    if (!message.downloadpath().empty()) {
        std::string repaired = r2::FileUtils::fixNotAccessibleMntDirIfNeeded(message.downloadpath());
        // The repaired path is changed in the message only; the file keeps the old one until the
        // index is saved again.
        if (!repaired.empty()) message.set_downloadpath(repaired);
    }
    return 0;
}

// The backup has to go together with the index, or the next load would bring the deleted entry
// back.
void CacheUtils::deleteIdxFileByPath(const std::string& path) {
    ::unlink(path.c_str());
    ::unlink(getBackupIndexPath(path).c_str());
    // Else a temporary of a killed save outlives the index for good.
    r2::FileUtils::removeStaleTemporaries(path);
}

// Reads from the default play cache location and, unlike loadDLIndex, does not look in the old
// folders.
int CacheUtils::loadDefaultPlayCacheDLIndex(const std::string& hash, DLIndexStorage& message) {
    if (!isValidKey(hash)) return EncryptedFile::kLoadOpenFailed;
    return loadDLIndexWithPath(getDefaultPlayCacheIdxFullPath(hash), message);
}

// Returns -1 when the key is invalid or no index can be loaded, which keeps an unknown entry apart
// from one whose size is 0. Loading can also restore or remove a backup, so this is not a pure
// read.
int64_t CacheUtils::getCacheFileSizeWithIdx(const std::string& hash) {
    if (!isValidKey(hash)) return -1;
    const std::string path = getDefaultPlayCacheIdxFullPath(hash);
    // A backup alone is an index too: the next load restores it.
    if (!r2::FileUtils::is_file_exists(path.c_str()) &&
        !r2::FileUtils::is_file_exists(getBackupIndexPath(path).c_str())) {
        return -1;
    }
    DLIndexStorage message;
    if (loadDLIndexWithPath(path, message) != 0) return -1;
    const std::string dataPath = message.downloadpath() + message.filename();
    int64_t size = 0;
    // With an empty file name the joined path is the folder itself, whose own size must not count.
    // A negative size counts as 0, so it cannot lower the total.
    if (!r2::FileUtils::isDirectory(dataPath.c_str()))
        size = std::max<int64_t>(0, r2::FileUtils::getFileSize(dataPath));
    // HLS data is spread over many files, so those directly in the download folder are added up;
    // subfolders are not entered.
    if (message.has_format() && message.format() == DLIndexStorage::CONTAINER_HLS) {
        const std::string& folder = message.downloadpath();
        for (const std::string& name : dlIndexFilesIn(folder)) {
            size += std::max<int64_t>(0, r2::FileUtils::getFileSize(folder + name));
        }
    }
    return size;
}

int64_t CacheUtils::getCacheFileSize(const std::string& url) { return getCacheFileSizeWithIdx(hashUrl(url)); }

void CacheUtils::deleteCache(const std::string& key) {
    // The key is joined into paths that are then deleted, so an invalid one has to stop here.
    if (!isValidKey(key)) return;
    const std::string idxDir = getDefaultPlayCacheIdxDir();
    // The index is not loaded first, so an entry whose index is damaged or gone can still be
    // removed.
    deleteIdxFileByPath(idxDir + key + std::string(LinkSuffix));
    dlIndexRemoveFreeLockFile(idxDir + key + std::string(LockSuffix));
    const std::string cacheDir = dlIndexWithSlash(getCacheDir());
    const std::string contentsIdx = idxDir + key + std::string(ContentsSuffix);
    // With an empty cache folder the joined paths would be relative, and the deletions would hit
    // the working directory.
    if (!cacheDir.empty()) {
        ::unlink((cacheDir + key).c_str());
        const std::string contents = cacheDir + key + std::string(ContentsSuffix);
        if (r2::FileUtils::isDirectory(contents.c_str())) r2::FileUtils::removeDirectory(contents.c_str());
    }
    if (r2::FileUtils::isDirectory(contentsIdx.c_str())) r2::FileUtils::removeDirectory(contentsIdx.c_str());
    if (!cacheDir.empty()) {
        const std::string partial = cacheDir + key + std::string(PartialFileDirSuffix);
        if (r2::FileUtils::isDirectory(partial.c_str())) r2::FileUtils::removeDirectory(partial.c_str());
    }
}

// An empty download path gives a relative folder, so check for a leading '/' before deleting what
// this returns, as deleteIdxAndContent does.
std::string CacheUtils::getM3u8ContentFolderPath(const DLIndexStorage& message) {
    return dlIndexContentFolder(message.downloadpath(), message);
}

std::string CacheUtils::getM3u8ContentFolderPath(const DLIndex& index) {
    return dlIndexContentFolder(index.downloadpath(), index);
}

int CacheUtils::renameFolder(const std::string& src, const std::string& dst) {
    if (src.empty() || dst.empty()) {
        VLOGD("path error  srcPath %s destPath %s", src.c_str(), dst.c_str());
        return -1;
    }
    std::string from = src;
    std::string to = dst;
    // One trailing slash is dropped from each path, but a lone "/" is kept, since removing it
    // would leave an empty path.
    if (from.size() > 1 && from.back() == '/') from.pop_back();
    if (to.size() > 1 && to.back() == '/') to.pop_back();
    VLOGD("moveM3U8Foldersrc %s dest %s", from.c_str(), to.c_str());
    // This is a plain rename: it fails, and -1 is returned, when the two paths are on different
    // file systems or the target is a folder that is not empty. Nothing is copied or merged.
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : -1;
}
