#pragma once

// Local playlists of HLS downloads: the stored playlist rewritten so that every
// segment, key and init section is a "file://" URL inside the entry's content
// folder, the location-independent "compatible" form, and the conversion of
// playlist entries saved in the older layout. No locks of its own: the caller
// (the cache operations, under their lock) serialises work on one entry.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velora {

class LineReader;

// Index values of a playlist entry that the save-format conversion reads and
// changes. `ranges` are [start, end) byte ranges.
struct M3u8PlaylistEntry {
    int32_t tsId = 0;
    std::string downloadPath;
    std::string fileName;
    int64_t fileSize = -1;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    bool recordUserFileFlag = false;
    bool downloadMark = false;
};

// Index values of a localization index: where the local playlist was written.
struct M3u8LocalizationRecord {
    std::string downloadPath;
    std::string fileName;
    int64_t fileSize = -1;
    bool recordUserFileFlag = false;
};

// What the conversion and the local-playlist writer need of the index layer;
// implemented over the stored index by the cache layout. Called on the
// caller's thread only; implementations need not be thread-safe.
class M3u8IndexStore {
public:
    virtual ~M3u8IndexStore() = default;
    virtual std::string indexDirectory() = 0;
    // Moves an index of `key` left by an older layout into place.
    virtual void renameOldVersionIdx(const std::string& key) = 0;
    // Loads the index file at `path`; false when it cannot be read.
    virtual bool loadIndexFile(const std::string& path, std::string& downloadPath, std::string& fileName) = 0;
    // Saves the index file at `path` again as the index of `key`, its download
    // path present and empty.
    virtual void saveIndexFileWithEmptyPath(const std::string& path, const std::string& key) = 0;
    virtual void savePlaylistEntry(const std::string& key, const M3u8PlaylistEntry& entry) = 0;
    virtual bool loadLocalizationIndex(const std::string& key, M3u8LocalizationRecord& out) = 0;
    virtual void saveLocalizationIndex(const std::string& key, const M3u8LocalizationRecord& record) = 0;
};

class M3u8Localization {
public:
    // Segment lines of the compatible form: this prefix and the file name.
    static inline const std::string M3u8HttpConvertPrefix = "http://velorahash=";
    static inline const std::string M3U8LocalizationIndexSuffix = "_m3u8l";
    static inline const std::string ContentsSuffix = "_contents";
    // Longest line handled: lines are read through buffers of this size.
    static constexpr int kLineBufferSize = 8192;

    // The playlist read from `reader` with segment lines turned into
    // `prefix` + segment name, key URIs into `prefix` + n + ".key" (n: the next
    // segment) and init-section URIs into `prefix` + m + ".inis" (m: their own
    // count). `prefix` is "file://" + the content folder; local "file" lines
    // outside it are dropped. Stops before the first line too long for the
    // buffer; empty for an empty input.
    static std::string localizationByOriginM3u8PlaylistContent(const std::string& prefix,
                                                               std::unique_ptr<LineReader> reader);

    // The file name of segment `n`: the name carried by a compatible line when
    // it is a plain name, else `n` in decimal.
    static std::string getTsHash(const std::string& line, int32_t n);

    // Writes the local playlist of the stored playlist `folder` + `name` to
    // `outputPath`; its length in bytes, or -1 (nothing written) when the
    // stored playlist cannot be read or gives nothing.
    static int64_t localizationByOriginM3u8IndexFile(const std::string& folder, const std::string& name,
                                                     const std::string& outputPath);

    // Writes the compatible form of `inputPath` to `outputPath`; its length, or
    // -1 when the input cannot be opened.
    static int64_t createCompatibleM3u8IndexFile(const std::string& inputPath, const std::string& outputPath);

    // Writes the local playlist of the entry stored as `sourceFolder` +
    // `sourceName` to `folder` + `name` and records it in the localization
    // index of `key`, replacing the one written before.
    static void generateM3u8LocalizationFile(M3u8IndexStore& store, const std::string& sourceFolder,
                                             const std::string& sourceName, const std::string& key,
                                             const std::string& folder, const std::string& name);

    // Moves a playlist entry of the older save format (its entry indexes in the
    // index directory) into its content folder and rewrites `entry` in place.
    // Entries other than a playlist's own, or already converted, are left alone.
    static void convertM3u8SaveFormatIfNeeded(M3u8IndexStore& store, const std::string& key, M3u8PlaylistEntry& entry);

    // The playlist's own entry among the entries of a resource.
    static constexpr int32_t kPlaylistTsId = -100;

private:
    struct CompatibleResult {
        int64_t length;
        bool written;
    };
    static CompatibleResult writeCompatibleForm(const std::string& inputPath, const std::string& outputPath);
};

}  // namespace velora
