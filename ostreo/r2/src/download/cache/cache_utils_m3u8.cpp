// The playlist conversion and local-playlist writer of M3u8Localization over
// the index files of a CacheUtils.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <string_view>

#include "cache/dl_index_storage.pb.h"
#include "ostreo/r2/src/download/cache/cache_utils.h"
#include "ostreo/r2/src/download/cache/m3u8_localization.h"
#include "ostreo/r2/src/utils/file_utils.h"
#include "ostreo/turbo/log.h"

namespace {

// Reads and writes the index files that the conversion and the writer touch.
// `playlist` is the message of the entry being converted, if any.
class CacheUtilsM3u8Store final : public velora::M3u8IndexStore {
public:
    // Neither argument is owned. Both callers below build the store on the stack for one call, so
    // `utils` and `playlist` outlive it. A null `playlist` turns savePlaylistEntry into a no-op.
    CacheUtilsM3u8Store(CacheUtils& utils, DLIndexStorage* playlist) : mUtils(utils), mPlaylist(playlist) {}

    std::string indexDirectory() override { return mUtils.getIdxPath(); }

    void renameOldVersionIdx(const std::string& key) override { mUtils.renameOldVersionIdx(key); }

    // The outputs are written only after a successful load, so a caller's values survive a false
    // return.
    bool loadIndexFile(const std::string& path, std::string& downloadPath, std::string& fileName) override {
        DLIndexStorage message;
        if (CacheUtils::loadDLIndexWithPath(path, message) != 0) return false;
        downloadPath = message.downloadpath();
        fileName = message.filename();
        return true;
    }

    // Loads from `path` but saves under the index path of `key`, so the two may name different
    // files. All fields except the download path are carried over, and a source that cannot be
    // loaded leaves the target as it was.
    void saveIndexFileWithEmptyPath(const std::string& path, const std::string& key) override {
        // The key becomes part of a file path in getIdxFullPath, so it is checked before any path
        // is built from it.
        if (!CacheUtils::isValidKey(key)) return;
        DLIndexStorage message;
        if (CacheUtils::loadDLIndexWithPath(path, message) != 0) return;
        message.set_downloadpath("");
        if (CacheUtils::saveDLIndexStorageByIndexPath(mUtils.getIdxFullPath(key), message) != CacheUtils::kSaveOk) {
            VLOGW("entry index %s not saved", key.c_str());
        }
    }

    // Works on the caller's message in place: fields the entry does not carry keep their values,
    // and the new ones stay in the message even when the save fails.
    void savePlaylistEntry(const std::string& key, const velora::M3u8PlaylistEntry& entry) override {
        if (mPlaylist == nullptr || !CacheUtils::isValidKey(key)) return;
        DLIndexStorage& m = *mPlaylist;
        m.set_ts_id(entry.tsId);
        m.set_downloadpath(entry.downloadPath);
        m.set_filename(entry.fileName);
        m.set_file_size(entry.fileSize);
        // add_segment appends, so without clearing first the old ranges would be saved again in
        // front of the new ones.
        m.clear_segment();
        for (const auto& [start, end] : entry.ranges) {
            DLIndexStorage::Segment* segment = m.add_segment();
            segment->set_start(start);
            // The entry holds start and end, the index start and length: the range 100 to 250 is
            // stored as start 100, length 150. convertM3u8SaveFormatIfNeeded does the reverse.
            segment->set_length(end - start);
        }
        if (CacheUtils::saveDLIndexStorageByIndexPath(mUtils.getIdxFullPath(key), m) != CacheUtils::kSaveOk) {
            VLOGW("playlist index %s not saved", key.c_str());
        }
    }

    bool loadLocalizationIndex(const std::string& key, velora::M3u8LocalizationRecord& out) override {
        if (!CacheUtils::isValidKey(key)) return false;
        mLocalization.Clear();
        if (CacheUtils::loadDLIndexWithPath(mUtils.getIdxFullPath(key), mLocalization) != 0) {
            // Whatever a failed load left behind is dropped, so a later save starts from an empty
            // message.
            mLocalization.Clear();
            return false;
        }
        out.downloadPath = mLocalization.downloadpath();
        out.fileName = mLocalization.filename();
        // -1 stands for a size the index does not have, as distinct from a recorded size of 0.
        out.fileSize = mLocalization.has_file_size() ? mLocalization.file_size() : -1;
        out.recordUserFileFlag = mLocalization.record_user_file_flag() != 0;
        return true;
    }

    // Overwrites four fields of the message kept from loadLocalizationIndex and leaves its other
    // fields alone. To keep those of an existing index, load the same key before saving it.
    void saveLocalizationIndex(const std::string& key, const velora::M3u8LocalizationRecord& record) override {
        if (!CacheUtils::isValidKey(key)) return;
        mLocalization.set_downloadpath(record.downloadPath);
        mLocalization.set_filename(record.fileName);
        mLocalization.set_file_size(record.fileSize);
        mLocalization.set_record_user_file_flag(record.recordUserFileFlag ? 1 : 0);
        if (CacheUtils::saveDLIndexStorageByIndexPath(mUtils.getIdxFullPath(key), mLocalization) !=
            CacheUtils::kSaveOk) {
            VLOGW("localization index %s not saved", key.c_str());
        }
    }

private:
    CacheUtils& mUtils;
    DLIndexStorage* mPlaylist;
    // Last loaded localization index, held between load and save so that fields outside
    // M3u8LocalizationRecord are not lost.
    DLIndexStorage mLocalization;
};

// Removes the temporaries of killed index saves in a playlist's folder of
// entry indexes ("<name>.link.tmp.*"); a save's first one has no index
// beside it yet, so the folder is searched.
void cacheUtilsRemoveEntryIndexTemporaries(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return;
    const std::string infix = std::string(CacheUtils::LinkSuffix) + ".tmp.";
    while (const dirent* item = ::readdir(dir)) {
        const std::string_view name(item->d_name);
        const size_t at = name.find(infix);
        // Text is required on both sides of the infix: "3.link.tmp.Ab12Cd" matches at 1 and goes
        // on, while ".link.tmp.x", "3.link.tmp." and "3.tmp.Ab12Cd" are skipped.
        if (at == std::string_view::npos || at == 0 || at + infix.size() == name.size()) continue;
        struct stat st {};
        // The entry itself is examined, not what a link points to, so links and folders stay.
        // Working relative to the open folder keeps the check and the removal in the same
        // directory.
        if (::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::unlinkat(::dirfd(dir), item->d_name, 0) != 0) VLOGW("stale temporary %s not removed", item->d_name);
    }
    ::closedir(dir);
}

}  // namespace

// Call this only while holding the lock of `key`; otherwise a temporary may belong to a save that
// is still running.
void CacheUtils::removeStalePlaylistTemporaries(const std::string& key) {
    // Entry keys of segments ("<key>_contents/<name>") have no playlists.
    if (key.find('/') != std::string::npos) return;
    // The index temporaries go first because they can exist even when the playlist entry is absent
    // or cannot be loaded, which ends the method below.
    const std::string localizationIndex = getIdxFullPath(key + std::string(M3U8LocalizationIndexSuffix));
    r2::FileUtils::removeStaleTemporaries(localizationIndex);
    // The segments' entry indexes are saved under the playlist's lock too.
    cacheUtilsRemoveEntryIndexTemporaries(getIdxPath() + key + std::string(ContentsSuffix));
    DLIndexStorage entry;
    if (loadDLIndexWithPath(getIdxFullPath(key), entry) != 0 || !entry.has_ts_id() ||
        entry.ts_id() != velora::M3u8Localization::kPlaylistTsId) {
        return;
    }
    // The compatible form goes into the content folder under the key, also
    // while the conversion from the older layout is under way.
    std::string contents = getM3u8ContentFolderPath(entry);
    // The cut below removes a fixed number of characters, the suffix and one slash, so the slash
    // has to be there.
    if (!contents.ends_with('/')) contents += '/';
    // "/films/film_contents/" loses "_contents/" and becomes "/films/film", the path of the local
    // playlist beside the folder.
    const std::string beside = contents.substr(0, contents.size() - ContentsSuffix.size() - 1);
    const size_t slash = beside.rfind('/');
    // Names read from the index become paths here, so both must be plain path elements. A path
    // without a slash, or with its last one at position 0, is skipped too.
    if (r2::FileUtils::isSafeNameElement(entry.filename()) && slash != std::string::npos && slash > 0 &&
        r2::FileUtils::isSafeNameElement(std::string_view(beside).substr(slash + 1))) {
        r2::FileUtils::removeStaleTemporaries(contents + key);
        // The local playlist lies beside the content folder under the
        // folder's name, or under the key where the conversion writes it...
        r2::FileUtils::removeStaleTemporaries(beside);
        r2::FileUtils::removeStaleTemporaries(beside.substr(0, slash + 1) + key);
    }
    // ...or where its index says it was written.
    DLIndexStorage local;
    // This index may name a folder unrelated to the content folder, so it is handled even when the
    // check above failed.
    if (loadDLIndexWithPath(localizationIndex, local) == 0 && !local.downloadpath().empty() &&
        r2::FileUtils::isSafeNameElement(local.filename())) {
        std::string dir = local.downloadpath();
        if (!dir.ends_with('/')) dir += '/';
        r2::FileUtils::removeStaleTemporaries(dir + local.filename());
    }
}

void CacheUtils::generateM3u8LocalizationFile(const DLIndexStorage& source, const std::string& key,
                                              const std::string& dir, const std::string& name) {
    // No entry is being converted here, so the store gets no message and cannot rewrite a playlist
    // entry.
    CacheUtilsM3u8Store store(*this, nullptr);
    velora::M3u8Localization::generateM3u8LocalizationFile(store, source.downloadpath(), source.filename(), key, dir,
                                                           name);
}

void CacheUtils::convertM3u8SaveFormatIfNeeded(const std::string& key, DLIndexStorage& message) {
    // Entries that are not playlists leave here unchanged.
    if (!message.has_ts_id() || message.ts_id() != velora::M3u8Localization::kPlaylistTsId) return;
    velora::M3u8PlaylistEntry entry;
    entry.tsId = message.ts_id();
    entry.downloadPath = message.downloadpath();
    entry.fileName = message.filename();
    entry.fileSize = message.has_file_size() ? message.file_size() : -1;
    for (const auto& segment : message.segment()) {
        // The ranges are copied out before the conversion, so savePlaylistEntry can clear the
        // message's segments while the entry still holds them.
        entry.ranges.emplace_back(segment.start(), segment.start() + segment.length());
    }
    entry.recordUserFileFlag = message.record_user_file_flag() != 0;
    entry.downloadMark = message.download_mark() != 0;
    // The store writes to the caller's message, which is how changes made by the conversion get
    // back; `entry` itself is dropped on return.
    CacheUtilsM3u8Store store(*this, &message);
    velora::M3u8Localization::convertM3u8SaveFormatIfNeeded(store, key, entry);
}
