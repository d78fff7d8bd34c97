#pragma once

// Reading of one HLS playlist text (RFC 8216), whole or piece by piece while it
// downloads: recognises the kind of playlist, builds the table of variants and
// segments (time, byte range, URL, key, init section) and writes a copy of the
// text in which every URI is absolute and every line ends in CR LF. `parse`
// and `parseFinish` hold the parser's mutex; every other member is called by
// the owner from one task queue at a time. The static readers keep no state
// and may be called from any thread.
//
//   DLHLSParserPtr parser(new DLHLSParser());
//   parser->setBaseUrl("https://h/v/index.m3u8");
//   if (parser->probe(first, n) == kDLMediaTypeM3u8Live) parser->parse(first, n, text);
//   ...                                        // parse() for every further piece
//   int32_t type = parser->parseFinish(text);  // 2 on demand, 3 live, 4 master

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ostreo/r2/src/download/dl_media_type.h"
#include "ostreo/r2/src/download/hls/parser/resolution_item.h"
#include "ostreo/turbo/refcount_ptr.h"

namespace velora {

// Where the attribute-list reader stores one value: at most `maxLength`
// characters go into `*value`; a null `value` skips the attribute.
struct DLHLSAttributeSlot {
    std::string* value = nullptr;
    std::size_t maxLength = 0;
};

// One variant stream of a master playlist that has a resolution.
class DLHLSParser {
public:
    // Longest stored values of key and map attributes.
    static constexpr std::size_t kKeyMethodMax = 10;
    static constexpr std::size_t kUriMax = 8190;
    static constexpr std::size_t kKeyIvMax = 34;
    static constexpr std::size_t kByteRangeMax = 31;
    // Longest line kept; the rest of a longer line is dropped.
    static constexpr std::size_t kLineMax = 8190;
    // Resolved URLs hold at most kUrlBufferSize - 2 characters.
    static constexpr std::size_t kUrlBufferSize = 8192;
    // Variants plus segments one parse keeps, and the length of a merged live
    // history: a hostile playlist cannot grow the table without bound.
    static constexpr int32_t kMaxTableEntries = 500000;

    // A media segment, or the init section of segments. Shared between the
    // parsers of a live stream once merged.
    struct Segment {
        int32_t startTimeMs = 0;
        int32_t durationMs = 0;
        int64_t byteRangeOffset = 0;
        int64_t byteRangeLength = -1;  // -1: to the end of the resource
        std::string url;
        std::string keyUrl;
        std::string switchKeyUrl;
        std::string keyIv;
        std::shared_ptr<Segment> initSection;
        std::string switchInitSectionUrl;
        std::string switchUrl;

        // The URL as parsed, or the one of a same-source switch.
        bool isUrlMatch(const std::string& other) const;
    };
    using SegmentPtr = std::shared_ptr<Segment>;

    // A variant of a master playlist, or the one media playlist.
    struct Playlist {
        std::string url;
        std::string bandwidth;
        std::string resolution;
        int32_t segmentCount = 0;
        std::vector<SegmentPtr> segments;
        std::vector<SegmentPtr> initSections;
        SegmentPtr initSection;  // the init section of segments parsed from now on
    };

    // Gets each attribute name with its "=" and answers where its value goes.
    using KeyValueCallback = std::function<DLHLSAttributeSlot(std::string_view nameWithEquals)>;
    // Gets one known attribute: its name without "=" and its value.
    using AttributeCallback = std::function<void(const std::string& name, const std::string& value)>;

    DLHLSParser();
    ~DLHLSParser();
    DLHLSParser(const DLHLSParser&) = delete;
    DLHLSParser& operator=(const DLHLSParser&) = delete;

    // --- Reading ---

    // Recognises the playlist from its first bytes: 1 when they are no
    // playlist, 3 when a tag proves one (parsing may begin), else unchanged.
    int32_t probe(const char* data, std::size_t size);
    int32_t setBaseUrl(const std::string& url);
    // Parses the next piece and appends the rewritten lines to `out`. While
    // input may follow the type is 3 (or 4 for a master playlist); the final
    // type is known after `parseFinish`.
    int32_t parse(const char* data, std::size_t size, std::string& out);
    // Ends the input: a last line without line end is taken, and the type is
    // decided: 2 when an end list was seen in a media playlist, 4 for a master
    // playlist (or an end list without segments), 3 for a live playlist.
    int32_t parseFinish(std::string& out);
    // Probes and parses a whole playlist file; 0 when it cannot be read or is
    // no regular file.
    int32_t parseFile(const std::string& path);
    bool isParseFinished() const { return _finished; }

    // Reads NAME=value pairs separated by commas and blanks. A quoted value
    // loses its quotes and a backslash in it passes the next character on;
    // any other value runs to the next blank or comma.
    static void parseKeyValue(std::string_view text, const KeyValueCallback& callback);
    // The attributes after "#EXT-X-KEY:": calls back with ("METHOD", ..),
    // ("URI", ..) and ("IV", ..) in this order; an absent one is empty.
    static void parseExtXKey(std::string_view attributes, const AttributeCallback& callback);
    // The attributes after "#EXT-X-MAP:": calls back with ("URI", ..) and
    // ("BYTERANGE", ..) in this order; an absent one is empty.
    static void parseExtXMap(std::string_view attributes, const AttributeCallback& callback);
    // `attributes` with the value of its URI attribute (the one the readers
    // report) replaced by `uri`, written as a quoted value; unchanged when
    // there is no URI attribute.
    static std::string replaceUriAttribute(std::string_view attributes, std::string_view uri);
    // `relative` resolved against `base` (see the cases in the source), at
    // most `size` - 1 characters, never with a fragment.
    static std::string dl_make_absolute_url(std::string_view base, std::string_view relative,
                                            std::size_t size = kUrlBufferSize);

    // --- What was parsed ---

    int32_t getPlaylistType() const { return _playlistType; }
    bool hasDiscontinuity() const { return _hasDiscontinuity; }
    bool hasByteRange() const { return _hasByteRange; }
    bool hasAlternateMedia() const { return _hasAlternateMedia; }
    int32_t getMediaSequence() const { return _mediaSequence; }
    int32_t getKeyMethod() const { return _keyMethod; }
    const std::vector<std::string>& getSegmentUrls() const { return _segmentUrls; }
    int32_t segmentCount() const { return static_cast<int32_t>(_segmentUrls.size()); }
    int32_t getPlaylistCount() const { return static_cast<int32_t>(_playlists.size()); }
    int32_t getTotalDurationMs() const { return _totalDurationMs; }
    int64_t getLivePlaylistDurationMs() const { return _liveDurationMs; }
    int32_t getAverageTsDurationMs() const;

    // --- Variant choice (the default is the middle variant, or the widest) ---

    std::string getCurPlaylistUrl();
    bool choosePlayList(const std::string& bandwidth);
    std::string getCurrentBandWidth(const std::string& url) const;
    std::string getDefaultBandWidth() const;
    std::string getDefaultResolution() const;
    std::string getMaxBandWidth() const;
    std::string getHighestResolution() const;
    int32_t getHighestResolutionPlaylistIndex() const;
    void exportResolutionItems(std::vector<ResolutionItem>& items) const;
    void setDefaultHighestResolution(bool highest) { _defaultHighestResolution = highest; }

    // --- Segments of the current playlist (defaults outside its range) ---

    int32_t getSegmentDuration(int32_t i) const;
    int32_t getSegmentStartPos(int32_t i) const;
    int32_t getSegmentEndPos(int32_t i) const;
    int64_t getSegmentOffset(int32_t i) const;
    int64_t getSegmentSize(int32_t i) const;
    int64_t getSegmentRequestEnd(int32_t i) const;
    std::string getSegmentKeyUrlForIndex(int32_t i) const;
    std::string getSegmentKeyUrlForRequest(int32_t i) const;
    std::string getSegmentKeyIv(int32_t i) const;
    std::string getSegmentInitSectionUrlForRequest(int32_t i) const;
    int64_t getSegmentInitSectionOffset(int32_t i) const;
    int64_t getSegmentInitSectionSize(int32_t i) const;
    int32_t getSegmentInitSectionNo(int32_t i) const;
    std::string getSegmentUrlForIndex(int32_t i) const;
    std::string getSegmentUrlForRequest(int32_t i) const;
    // A segment of the table without a URL (a live merge's placeholder for a
    // number no text listed); false outside the table.
    bool isSegmentPlaceholder(int32_t i) const;

    // --- Lookups ---

    // The first segment with this URL and byte-range offset, or -1.
    int32_t getSegmentNo(const std::string& url, int64_t offset) const;
    // The segment of this media sequence number when its URL matches, or -1.
    int32_t getSegmentNoBySequenceNo(const std::string& url, int64_t sequence) const;
    // The segment playing at `ms`, or -1.
    int32_t getSegmentTsNo(int64_t ms) const;
    // The segments met when sampling the timeline every `intervalMs` from 0.
    void getTsNoSetWithInterval(int64_t intervalMs, std::set<int32_t>& out) const;

    // --- Live merge and same-source switch ---

    // Run on a parser that has just read the latest live text: its table
    // becomes `base`'s history followed by the segments new since, so segment
    // numbers stay stable across refreshes.
    void updateWithLiveBaseParser(const turbo::refcount_ptr<DLHLSParser>& base);
    // Takes over the URLs of `other` (the same media at another source) as the
    // URLs to request, keeping this table.
    void updateUrlsWithSwitchParser(const turbo::refcount_ptr<DLHLSParser>& other);

private:
    // Line handling; all run under _mutex.
    int32_t parseLocked(const char* data, std::size_t size, std::string& out);
    bool parseEndLine(bool isLast, std::string& out);
    void dispatchLine(std::string_view line, std::string& out);
    void handleUriLine(std::string_view line, bool variant, bool segment, std::string& out);
    void handleStreamInf(std::string_view line);
    void handleExtInf(std::string_view value);
    void handleByteRange(std::string_view value);
    void handleEndList();
    void handleKey(std::string_view line, std::string& out);
    void handleMap(std::string_view line, std::string& out);
    void handleInitSection(std::string_view line, const std::string& uri, int64_t offset, int64_t length,
                           std::string& out);
    void finishLocked(std::string& out);
    // The URL a playlist line names, resolved (an absolute key or map URI as
    // written); empty when it is refused.
    std::string resolvePlaylistUri(std::string_view uri, bool keepAbsoluteAsWritten) const;
    Playlist* ensureCurPlaylist();
    bool tableFull();

    const Segment* segmentAt(int32_t i) const;
    int32_t defaultPlaylistIndex() const;

    int32_t _keyMethod = 0;
    std::string _keyUri;
    std::string _keyIv;
    std::string _baseUrl;
    std::string _baseDirectory;  // what a plain relative name is appended to
    bool _baseIsRemote = false;
    int32_t _playlistType = kDLMediaTypeUnknown;
    std::vector<std::string> _segmentUrls;
    std::vector<std::string> _requestUrls;
    std::vector<std::unique_ptr<Playlist>> _playlists;
    Playlist* _curPlaylist = nullptr;
    bool _hasDiscontinuity = false;
    bool _hasByteRange = false;
    int32_t _totalDurationMs = 0;
    std::string _lineBuffer;  // the line being assembled
    bool _hasLineBuffer = false;
    bool _linePending = false;
    std::string _bandwidth;
    std::string _resolution;
    bool _finished = false;
    bool _endListSeen = false;
    bool _tableFullLogged = false;
    int32_t _segmentDurationMs = 0;
    bool _expectVariantUrl = false;
    bool _expectSegmentUrl = false;
    int64_t _byteRangeOffset = 0;
    int64_t _byteRangeLength = -1;
    std::mutex _mutex;
    int32_t _liveSegmentCount = 0;
    int64_t _liveDurationMs = 0;
    int32_t _mediaSequence = -1;
    bool _defaultHighestResolution = false;
    bool _hasAlternateMedia = false;
};

using DLHLSParserPtr = turbo::refcount_ptr<DLHLSParser>;

}  // namespace velora
