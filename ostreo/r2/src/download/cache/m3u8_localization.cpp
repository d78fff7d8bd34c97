/*
 * Rewrites stored HLS playlists line by line between two forms: a local one whose segment, key and
 * init-section lines point into a content folder, and a portable one whose segment lines carry
 * just a file name. The methods keep no state between calls; what lasts is in the files and in the
 * index reached through the store. Conversion of an older entry first moves the segment files,
 * then writes the portable playlist, saves the entry, deletes the old playlist and, for entries
 * flagged for it, builds the local playlist from the portable one. Folder and file name are joined
 * by plain concatenation throughout, so folder strings must end in a slash.
 */
#include "ostreo/r2/src/download/cache/m3u8_localization.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string_view>

#include "ostreo/r2/src/download/hls/parser/dl_hls_parser.h"
#include "ostreo/r2/src/download/utils/line_reader.h"
#include "ostreo/r2/src/utils/file_utils.h"
#include "ostreo/r2/src/download/utils/url_utils.h"
#include "ostreo/r2/src/utils/file_utils.h"
#include "ostreo/turbo/log.h"

namespace velora {

namespace {

bool m3u8LineStartsWith(std::string_view line, std::string_view prefix) { return line.starts_with(prefix); }

// Uses lstat, so a symlink counts as present even when its target is gone. A failure of any kind
// reads as absent.
bool m3u8PathExists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Replaces the URI value of a key or map line: its first occurrence from the
// "URI=" at `uriAt` on, so an earlier attribute with the same text stays. A
// value that cannot be found again as written (escaped characters) leaves the
// line as it is.
std::string m3u8ReplaceUri(const std::string& line, std::size_t uriAt,
                           void (*parse)(std::string_view, const DLHLSParser::AttributeCallback&),
                           const std::string& replacement, const char* logFormat) {
    std::string out = line;
    parse(std::string_view(line).substr(uriAt), [&](const std::string& name, const std::string& value) {
        // An empty value must not reach the search below: find() would match it at `uriAt` and the
        // replacement would be inserted in front of "URI=".
        if (name != "URI" || value.empty()) return;
        // A network URL may carry a signature: only its redacted form is logged.
        VLOGD(logFormat, dl::URLUtils::getRedactedURL(value).c_str());
        if (const std::size_t at = out.find(value, uriAt); at != std::string::npos) {
            out.replace(at, value.size(), replacement);
        }
    });
    return out;
}

// Text after the last "/" of a "file" line of a stored playlist, or empty when
// it is no usable file name.
std::string m3u8CompatibleName(const std::string& line) {
    const std::size_t slash = line.rfind('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == line.size()) return {};
    std::string name = line.substr(slash + 1);
    return r2::FileUtils::isSafeNameElement(name) ? name : std::string();
}

// Cuts the last extension only: "3.idx" gives "3" and "a.b.idx" gives "a.b". A name whose only dot
// comes first is kept whole, so the result is not empty for a non-empty name.
std::string m3u8IndexBaseName(const std::string& fileName) {
    const std::size_t dot = fileName.rfind('.');
    if (dot == std::string::npos || dot == 0) return fileName;
    return fileName.substr(0, dot);
}

// Some file systems report DT_UNKNOWN for every entry, so that case falls back to lstat; without
// it their entries would all be skipped. Links are accepted as links, without looking at the
// target.
bool m3u8IsFileOrLink(const std::string& folder, const dirent* entry) {
    if (entry->d_type == DT_REG || entry->d_type == DT_LNK) return true;
    if (entry->d_type != DT_UNKNOWN) return false;
    struct stat st {};
    const std::string path = folder + entry->d_name;
    return ::lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
}

// Folder paths may be stored with or without the closing slash, so both spellings are recognised.
bool m3u8EndsWithContents(const std::string& path) {
    const std::string& suffix = M3u8Localization::ContentsSuffix;
    if (path.ends_with(suffix)) return true;
    return path.ends_with(suffix + "/");
}

}  // namespace

// Reverses what writeCompatibleForm does to a segment line: the convert prefix followed by "5.ts"
// gives back "5.ts", whatever `n` is. An ordinary URL has no such prefix and is named by position,
// so the fourth segment, `n` = 3, becomes "3".
std::string M3u8Localization::getTsHash(const std::string& line, int32_t n) {
    if (line.starts_with(M3u8HttpConvertPrefix)) {
        // The name becomes a path element of the content folder: only a plain
        // file name is taken from the playlist.
        std::string name = line.substr(M3u8HttpConvertPrefix.size());
        if (r2::FileUtils::isSafeNameElement(name)) return name;
        VLOGW("unsafe segment name in playlist, using %d", n);
    }
    return std::to_string(n);
}

std::string M3u8Localization::localizationByOriginM3u8PlaylistContent(const std::string& prefix,
                                                                      std::unique_ptr<LineReader> reader) {
    std::string out;
    if (!reader) return out;
    int32_t segment = 0;
    int32_t map = 0;
    std::unique_ptr<char[]> buffer(new char[kLineBufferSize]);
    // One byte short of the buffer: a line keeps at most 8,190 characters.
    while (reader->readLine(buffer.get(), kLineBufferSize - 1)) {
        const std::string line(buffer.get());
        // "http" also matches "https" and the convert prefix, so a playlist with network URLs and
        // one in the compatible form both take this branch.
        if (m3u8LineStartsWith(line, "http")) {
            out += prefix + getTsHash(line, segment) + "\n";
            ++segment;
        } else if (m3u8LineStartsWith(line, "#EXT-X-KEY:")) {
            // The key takes the number of the segment that follows it: after two segments
            // `segment` is 2 and the URI becomes `prefix` + "2.key". A key line without a URI,
            // such as METHOD=NONE, is copied unchanged.
            const std::size_t uri = line.find("URI=");
            if (uri == std::string::npos) {
                out += line + "\n";
                continue;
            }
            out += m3u8ReplaceUri(line, uri, &DLHLSParser::parseExtXKey, prefix + std::to_string(segment) + ".key",
                                  "keyUrl:%s") +
                   "\n";
        } else if (m3u8LineStartsWith(line, "#EXT-X-MAP:")) {
            // Init sections have a counter of their own, so segments in between leave no gaps: the
            // first map line with a URI gives "0.inis" and the next "1.inis". A line without a URI
            // does not use up a number.
            const std::size_t uri = line.find("URI=");
            if (uri == std::string::npos) {
                out += line + "\n";
                continue;
            }
            out += m3u8ReplaceUri(line, uri, &DLHLSParser::parseExtXMap, prefix + std::to_string(map) + ".inis",
                                  "xMapUrl:%s") +
                   "\n";
            ++map;
        } else if (m3u8LineStartsWith(line, "file")) {
            // A segment already given as a local URL keeps its place in the
            // numbering, but only a file directly inside this content folder
            // may be named by the local playlist.
            ++segment;
            // The prefix test has to come first, because substr() throws when the line is shorter
            // than the prefix. The segment was counted before this test, so a dropped line still
            // uses its number: network, dropped, network gives names 0 and 2.
            if (line.starts_with(prefix) &&
                r2::FileUtils::isSafeNameElement(std::string_view(line).substr(prefix.size()))) {
                out += line + "\n";
            } else {
                VLOGW("dropping local segment outside the content folder: %s", line.c_str());
            }
        } else {
            out += line + "\n";
        }
    }
    return out;
}

int64_t M3u8Localization::localizationByOriginM3u8IndexFile(const std::string& folder, const std::string& name,
                                                            const std::string& outputPath) {
    // `folder` serves both to open the playlist and to form the URL prefix, so the rewritten lines
    // refer to the folder the playlist was read from.
    auto reader = LineReader::ofFilePath(folder + name, true);
    if (!reader) return -1;
    const std::string text = localizationByOriginM3u8PlaylistContent("file://" + folder, std::move(reader));
    if (text.empty()) return -1;
    if (r2::FileUtils::writeFileAtomically(outputPath, {text}) != 0) {
        VLOGW("write local playlist %s failed", outputPath.c_str());
    }
    // This is the length of the text that was built; a failed write is logged and does not change
    // it.
    return static_cast<int64_t>(text.size());
}

M3u8Localization::CompatibleResult M3u8Localization::writeCompatibleForm(const std::string& inputPath,
                                                                         const std::string& outputPath) {
    // The input must be writable as well: it is replaced by the caller.
    const int fd = ::open(inputPath.c_str(), O_RDWR | O_CLOEXEC);
    // The descriptor is only a probe for read and write access; the reader opens the path again by
    // itself.
    if (fd < 0) return {-1, false};
    ::close(fd);
    VLOGD("createCompatibleM3u8IndexFile %s", inputPath.c_str());
    auto reader = LineReader::ofFilePath(inputPath, false);
    if (!reader) return {-1, false};
    std::string out;
    std::unique_ptr<char[]> buffer(new char[kLineBufferSize]);
    while (reader->readLine(buffer.get(), kLineBufferSize - 1)) {
        const std::string line(buffer.get());
        if (!line.starts_with("file")) {
            out += line + "\n";
            continue;
        }
        const std::string name = m3u8CompatibleName(line);
        if (name.empty()) {
            VLOGW("error originUrl %s invalid", line.c_str());
            continue;
        }
        VLOGD("originUrl %s hash %s", line.c_str(), name.c_str());
        out += M3u8HttpConvertPrefix + name + "\n";
    }
    // Empty input is written too, giving an empty file with length 0. `written` is reported apart
    // from the length because the length alone cannot show whether the file reached the disk, and
    // the conversion deletes its source on that basis.
    const bool written = r2::FileUtils::writeFileAtomically(outputPath, {out}) == 0;
    if (!written) VLOGW("write compatible playlist %s failed", outputPath.c_str());
    return {static_cast<int64_t>(out.size()), written};
}

int64_t M3u8Localization::createCompatibleM3u8IndexFile(const std::string& inputPath, const std::string& outputPath) {
    return writeCompatibleForm(inputPath, outputPath).length;
}

void M3u8Localization::generateM3u8LocalizationFile(M3u8IndexStore& store, const std::string& sourceFolder,
                                                    const std::string& sourceName, const std::string& key,
                                                    const std::string& folder, const std::string& name) {
    // The suffix keeps this index apart from the playlist's own index under `key`. An index left
    // by an older layout must be moved before the load below, or the previous file would not be
    // found.
    const std::string localizationKey = key + M3U8LocalizationIndexSuffix;
    store.renameOldVersionIdx(localizationKey);
    M3u8LocalizationRecord record;
    if (store.loadLocalizationIndex(localizationKey, record)) {
        // Removal has to precede the write: when the previous path equals the new one, the
        // opposite order would delete the playlist just written.
        const std::string previous = record.downloadPath + record.fileName;
        // Only a file the index itself names is removed.
        if (!previous.empty() && r2::FileUtils::isSafeNameElement(record.fileName) && m3u8PathExists(previous)) {
            ::unlink(previous.c_str());
        }
    }
    const std::string output = folder + name;
    const int64_t length = localizationByOriginM3u8IndexFile(sourceFolder, sourceName, output);
    VLOGD("localizationPath %s", output.c_str());
    record.downloadPath = folder;
    record.fileName = name;
    record.recordUserFileFlag = true;
    // Holds -1 when the source playlist could not be read or gave no text; the record is saved in
    // that case too.
    record.fileSize = length;
    store.saveLocalizationIndex(localizationKey, record);
}

void M3u8Localization::convertM3u8SaveFormatIfNeeded(M3u8IndexStore& store, const std::string& key,
                                                     M3u8PlaylistEntry& entry) {
    if (entry.tsId != kPlaylistTsId) return;
    VLOGD("hash %s", key.c_str());
    // A copy, not a reference: `entry.downloadPath` is overwritten further down, while the old
    // folder is still needed for the local playlist.
    const std::string oldFolder = entry.downloadPath;
    // Conversion ends by setting the download path to a folder with this suffix, so a second call
    // for the same entry stops here.
    if (m3u8EndsWithContents(oldFolder)) return;
    if (!r2::FileUtils::isSafeNameElement(key)) {
        VLOGW("unsafe cache key, playlist not converted");
        return;
    }
    // The two folders are named differently: with old folder "/d/", file name "v.m3u8" and key
    // "k", the content folder is "/d/v.m3u8_contents/", while the entry indexes are read from
    // "k_contents/" under the index directory.
    const std::string contents = oldFolder + entry.fileName + ContentsSuffix + "/";
    const std::string indexFolder = store.indexDirectory() + key + ContentsSuffix + "/";
    DIR* dir = ::opendir(indexFolder.c_str());
    // Without an index folder nothing has been touched yet, and the entry keeps its old form.
    if (dir == nullptr) return;
    while (const dirent* item = ::readdir(dir)) {
        if (!m3u8IsFileOrLink(indexFolder, item)) continue;
        const std::string indexName = item->d_name;
        const std::string indexPath = indexFolder + indexName;
        std::string downloadPath;
        std::string fileName;
        if (!store.loadIndexFile(indexPath, downloadPath, fileName)) continue;
        const std::string origin = downloadPath + fileName;
        // A file already in the content folder, or no longer on disk, needs no move; its index is
        // still saved again below.
        if (downloadPath != contents && m3u8PathExists(origin)) {
            if (!r2::FileUtils::isSafeNameElement(fileName)) {
                VLOGW("unsafe entry file name, left in place: %s", origin.c_str());
            } else {
                // rename() replaces a file of the same name in the content folder, and works only
                // within one file system.
                const std::string target = contents + fileName;
                const int result = ::rename(origin.c_str(), target.c_str());
                if (result != 0) VLOGW("rename originFullPath %s result %s %d", origin.c_str(), target.c_str(), result);
            }
        }
        // For key "k" and index file "3.idx" the new index key is "k_contents/3".
        store.saveIndexFileWithEmptyPath(indexPath, key + ContentsSuffix + "/" + m3u8IndexBaseName(indexName));
    }
    ::closedir(dir);

    // Must be built before `entry.fileName` is replaced by the key, as it names the file to read
    // and later delete.
    const std::string oldPlaylist = oldFolder + entry.fileName;
    const CompatibleResult compatible = writeCompatibleForm(oldPlaylist, contents + key);
    entry.downloadPath = contents;
    entry.fileName = key;
    // The old ranges counted bytes of the old text. The rewritten segment lines change its length,
    // so one range over the whole new text replaces them.
    entry.ranges.clear();
    // An unreadable playlist gives -1: no range may end before it starts.
    if (compatible.length >= 1) entry.ranges.emplace_back(0, compatible.length);
    entry.fileSize = compatible.length;
    store.savePlaylistEntry(key, entry);
    // The old playlist is the only copy until its compatible form is written.
    if (compatible.written) {
        ::unlink(oldPlaylist.c_str());
    } else {
        VLOGW("compatible playlist not written, keeping %s", oldPlaylist.c_str());
    }
    if (entry.recordUserFileFlag && entry.downloadMark) {
        // Runs last for two reasons: the source is the compatible playlist at the new location,
        // and the output, old folder plus key, is the old playlist's own path when that was named
        // by the key, so an unlink afterwards would remove it.
        generateM3u8LocalizationFile(store, entry.downloadPath, entry.fileName, key, oldFolder, key);
    }
}

}  // namespace velora
