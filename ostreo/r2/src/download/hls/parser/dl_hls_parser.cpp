/*
 * Reads an HLS playlist that arrives in pieces, writes it to `out` with its URIs resolved, and
 * builds the tables of playlists, segments and init sections on the way. probe() comes first: it
 * classifies the data and opens the line buffer without which parse() does nothing. parse() cuts
 * the input into lines and joins those split between calls. Tag lines leave state behind (expected
 * URI, duration, byte range, key, init section), which the next URI line turns into an entry.
 * parseFinish() handles a last unterminated line and settles the playlist type; the base URL has
 * to be set before parsing, since lines are resolved as they are read.
 */
#include "ostreo/r2/src/download/hls/parser/dl_hls_parser.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <limits>

#include "ostreo/r2/src/download/utils/url_utils.h"
#include "ostreo/r2/src/utils/fd_io.h"
#include "ostreo/turbo/log.h"

namespace velora {

namespace {

constexpr std::string_view kHlsHead = "#EXTM3U";
constexpr std::string_view kHlsHeadWithBom = "\xEF\xBB\xBF#EXTM3U";
constexpr std::string_view kHlsCrLf = "\r\n";
constexpr std::string_view kHlsKeyTag = "#EXT-X-KEY:";
constexpr std::string_view kHlsMapTag = "#EXT-X-MAP:";
constexpr std::string_view kHlsEndListTag = "#EXT-X-ENDLIST";
constexpr std::size_t kHlsFileChunk = 8191;

bool hlsIsLineBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Leading blanks stay, so an indented tag does not start with "#" and is treated as a URI line by
// dispatchLine().
std::string_view hlsTrimRight(std::string_view text) {
    while (!text.empty() && hlsIsLineBlank(text.back())) text.remove_suffix(1);
    return text;
}

// Searches the bytes up to the first NUL, as the probe always has.
bool hlsProbeContains(const char* data, std::size_t size, std::string_view needle) {
    const void* nul = std::memchr(data, 0, size);
    const std::size_t n = nul == nullptr ? size : static_cast<std::size_t>(static_cast<const char*>(nul) - data);
    return std::string_view(data, n).find(needle) != std::string_view::npos;
}

// The leading decimal integer of `text` (optional sign), saturated to the
// int64 range; 0 without digits. `used` gets the characters read.
int64_t hlsLeadingInt64(std::string_view text, std::size_t* used = nullptr) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    uint64_t value = 0;
    // The magnitude is collected unsigned, because the negative limit, 2^63, is one more than
    // int64 can hold as a positive number.
    const uint64_t cap = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<uint64_t>(text[i] - '0');
        // Testing before multiplying keeps the product in range. With the positive cap ...5807 and
        // the value ...580 read so far, a digit 7 still fits, while 8 gives a limit of ...579 and
        // saturates. A saturated value stays at the cap for the remaining digits.
        value = value > (cap - digit) / 10 ? cap : value * 10 + digit;
    }
    // Counts the sign as well as the digits, so for "1000@0" it is 4 and text[used] is the "@"
    // that callers look for.
    if (used != nullptr) *used = i;
    if (!negative) return static_cast<int64_t>(value);
    // 2^63 cannot be negated as an int64, so the lower limit is returned directly.
    return value == cap ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(value);
}

int32_t hlsClampInt32(int64_t value) {
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

int64_t hlsSatAdd64(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // An addition overflows just when both operands have the same sign, so the sign of `b` alone
    // tells which limit was passed.
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// A duration written in decimal seconds ("9.9999", the title after "," not
// read) in whole ms, truncated exactly on the written digits, within
// [0, INT32_MAX].
int32_t hlsDurationMs(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        if (text[i] == '-') return 0;
        ++i;
    }
    constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
    int64_t ms = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Each digit counts as whole seconds: "12" goes from 1000 to 12000. Once the sum is above
        // kMax it is no longer multiplied, so a long run of digits cannot overflow the int64 and
        // the final return still sees a value to cap.
        ms = ms > kMax ? ms : ms * 10 + (text[i] - '0') * 1000;
        if (ms > kMax * 10) ms = kMax + 1;
    }
    if (i < text.size() && text[i] == '.') {
        int64_t scale = 100;
        // The scale falls from 100 to 10 to 1 and then to 0, which ends the loop after three
        // decimals: "9.9999" gives 9000 + 900 + 90 + 9 = 9999 ms, with no rounding up to 10000.
        for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9' && scale > 0; ++i, scale /= 10) {
            ms += (text[i] - '0') * scale;
        }
    }
    return ms > kMax ? static_cast<int32_t>(kMax) : static_cast<int32_t>(ms);
}

// Folds the case of `text` alone, so `prefix` has to be given in lower case.
bool hlsStartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Only network URLs may come from a network playlist: a local scheme there
// would let a server make the player read local files.
bool hlsIsNetworkUrl(std::string_view url) {
    return hlsStartsWithNoCase(url, "http://") || hlsStartsWithNoCase(url, "https://");
}

// The value of attribute `name` ("BANDWIDTH=") of a stream line: it must
// start an attribute, so "AVERAGE-BANDWIDTH=" is not taken for it. The
// value runs to the next "," as written.
std::string_view hlsStreamAttribute(std::string_view line, std::string_view name) {
    for (std::size_t at = line.find(name); at != std::string_view::npos; at = line.find(name, at + 1)) {
        // In "#EXT-X-STREAM-INF:AVERAGE-BANDWIDTH=1,BANDWIDTH=2" the first hit follows a "-" and
        // is passed over; the second follows a "," and yields "2".
        if (at > 0 && line[at - 1] != ':' && line[at - 1] != ',') continue;
        const std::size_t begin = at + name.size();
        const std::size_t end = line.find(',', begin);
        return line.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    }
    return {};
}

// A URI with a scheme ("https://h/k"); "k?u=http://x" has none.
bool hlsHasScheme(std::string_view uri) {
    const std::size_t mark = uri.find("://");
    return mark != std::string_view::npos && mark < uri.find_first_of("?#");
}

// A name that resolves onto the base's directory as it is: no leading "/",
// "?" or "." and no scheme (the same test as the full resolution's).
bool hlsIsPlainRelative(std::string_view uri) {
    if (uri.empty() || uri[0] == '/' || uri[0] == '?' || uri[0] == '.') return false;
    const std::size_t mark = uri.find("://");
    // A "://" behind the "?" belongs to the query. With no "?" the comparison is against npos and
    // fails, so the name goes to the full resolution.
    return mark == std::string_view::npos || mark > uri.find('?');
}

void hlsAppendLine(std::string& out, std::string_view line) {
    out.append(line);
    out.append(kHlsCrLf);
}

}  // namespace

DLHLSParser::DLHLSParser() = default;
DLHLSParser::~DLHLSParser() = default;

// Decides whether the data is a playlist at all and prepares the line buffer. Data without the
// header is final: the type becomes a plain file and _finished makes parse() ignore what follows.
// With the header but none of the three tags the type stays as it was, so a later probe with more
// data can still decide.
int32_t DLHLSParser::probe(const char* data, std::size_t size) {
    _finished = false;
    // Ten bytes are the least that can hold the header behind a byte order mark (3 + 7); with
    // less, the type is left as it is.
    if (data == nullptr || size <= 9) return _playlistType;
    const std::string_view head(data, size);
    if (!head.starts_with(kHlsHead) && !head.starts_with(kHlsHeadWithBom)) {
        _playlistType = kDLMediaTypeFile;
        _finished = true;
        return _playlistType;
    }
    if (hlsProbeContains(data, size, "#EXT-X-STREAM-INF:") || hlsProbeContains(data, size, "#EXT-X-TARGETDURATION:") ||
        hlsProbeContains(data, size, "#EXT-X-MEDIA-SEQUENCE:")) {
        // A provisional type: a stream line changes it to the "other" type, and finishLocked()
        // changes it again when an end tag was seen.
        _playlistType = kDLMediaTypeM3u8Live;
        if (!_hasLineBuffer) {
            _lineBuffer.reserve(kLineMax);
            _hasLineBuffer = true;
        }
        _lineBuffer.clear();
    }
    return _playlistType;
}

int32_t DLHLSParser::setBaseUrl(const std::string& url) {
    _baseUrl = url;
    _baseIsRemote = hlsIsNetworkUrl(url);
    // Computed once here, so that resolvePlaylistUri() can append plain relative names to it
    // without resolving the base for each line.
    _baseDirectory = url.empty() ? std::string() : dl_make_absolute_url(url, "");
    return 0;
}

int32_t DLHLSParser::parse(const char* data, std::size_t size, std::string& out) {
    std::lock_guard<std::mutex> lock(_mutex);
    return parseLocked(data, size, out);
}

// Splits the input at "\n", "\r" or NUL and dispatches each finished line. A line split between
// calls is collected in _lineBuffer: "#EXTI" followed by "NF:5\n" is dispatched once, as
// "#EXTINF:5". Every append is limited to the room left, so the buffer stays within kLineMax, the
// subtraction cannot wrap, and the rest of an overlong line is dropped.
int32_t DLHLSParser::parseLocked(const char* data, std::size_t size, std::string& out) {
    if (_finished || !_hasLineBuffer || size == 0 || data == nullptr) return _playlistType;
    std::size_t i = 0;
    while (i < size) {
        std::size_t j = i;
        while (j < size && data[j] != '\n' && data[j] != '\r' && data[j] != '\0') ++j;
        if (j == size) {
            // The data ends inside the line: keep what fits, go on next time.
            const std::size_t room = kLineMax - _lineBuffer.size();
            _lineBuffer.append(data + i, std::min(room, j - i));
            _linePending = true;
            return _playlistType;
        }
        const char terminator = data[j];
        _linePending = false;
        if (terminator == '\0') {
            // A NUL is never stored: the bytes after it continue the line. As
            // the last byte of the data it ends the input's last line.
            const std::size_t room = kLineMax - _lineBuffer.size();
            _lineBuffer.append(data + i, std::min(room, j - i));
            i = j + 1;
            parseEndLine(i == size, out);
            continue;
        }
        std::string_view line;
        if (_lineBuffer.empty()) {
            // The whole line lies in this piece: no copy.
            line = std::string_view(data + i, std::min(kLineMax, j - i));
        } else {
            const std::size_t room = kLineMax - _lineBuffer.size();
            _lineBuffer.append(data + i, std::min(room, j - i));
            line = _lineBuffer;
        }
        i = j + 1;
        // Takes "\r\n" as one line end. If the piece stops between the two, the next call finds an
        // empty line before the "\n", which dispatchLine() ignores.
        if (terminator == '\r' && i < size && data[i] == '\n') ++i;
        dispatchLine(hlsTrimRight(line), out);
        // Must come after the dispatch, as `line` may be a view into this buffer.
        _lineBuffer.clear();
    }
    return _playlistType;
}

// Handles text that no line break ended, either at a NUL or from finishLocked(). The end tag is
// recognised at any NUL; other text is used only at the end of the input, and then just as the URI
// that an earlier tag announced. Returning false leaves the buffer untouched, so bytes after an
// inner NUL continue the same line.
bool DLHLSParser::parseEndLine(bool isLast, std::string& out) {
    const std::string_view text = hlsTrimRight(_lineBuffer);
    if (text.starts_with(kHlsEndListTag)) {
        hlsAppendLine(out, text);
        handleEndList();
        _lineBuffer.clear();
        return true;
    }
    if (!isLast || text.empty()) return false;
    if (!_expectVariantUrl && !_expectSegmentUrl) return false;
    const bool variant = _expectVariantUrl;
    _expectVariantUrl = false;
    if (!variant) _expectSegmentUrl = false;
    const std::string line(text);
    handleUriLine(line, variant, !variant, out);
    _lineBuffer.clear();
    return true;
}

// Routes one complete, right-trimmed line. Tags are copied to `out` as they stand, except key and
// map tags, whose handlers write the line themselves because its URI may change. A URI line is
// written by handleUriLine(), and only if a preceding tag announced it.
void DLHLSParser::dispatchLine(std::string_view line, std::string& out) {
    if (line.empty()) return;
    if (line[0] != '#') {
        // With a byte order mark the header does not begin with "#", so it lands in this branch
        // and has to be copied here to reach the output.
        if (line.starts_with(kHlsHeadWithBom)) hlsAppendLine(out, line);
        const bool variant = _expectVariantUrl;
        const bool segment = _expectSegmentUrl;
        // The flags are cleared by the URI line, not by tags, so a byte range or key tag may stand
        // between the duration tag and its URI.
        _expectVariantUrl = false;
        _expectSegmentUrl = false;
        handleUriLine(line, variant, segment, out);
        return;
    }
    if (line.starts_with(kHlsKeyTag)) {
        handleKey(line, out);
        return;
    }
    if (line.starts_with(kHlsMapTag)) {
        handleMap(line, out);
        return;
    }
    hlsAppendLine(out, line);
    if (line.starts_with("#EXT-X-STREAM-INF:")) {
        handleStreamInf(line);
    } else if (line.starts_with("#EXTINF:")) {
        // The offsets 8, 17 and 22 in this chain are the lengths of the matched tags with their
        // colon and must change along with them.
        handleExtInf(line.substr(8));
    } else if (line.starts_with("#EXT-X-BYTERANGE:")) {
        handleByteRange(line.substr(17));
    } else if (line.starts_with("#EXT-X-DISCONTINUITY")) {
        _hasDiscontinuity = true;
    } else if (line.starts_with(kHlsEndListTag)) {
        handleEndList();
    } else if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) {
        // Once a non-negative number is stored, later tags do not replace it.
        if (_mediaSequence < 0) _mediaSequence = hlsClampInt32(hlsLeadingInt64(line.substr(22)));
    } else if (line.starts_with("#EXT-X-MEDIA:")) {
        if (!_hasAlternateMedia) VLOGI("has alternate media");
        _hasAlternateMedia = true;
    }
}

void DLHLSParser::handleStreamInf(std::string_view line) {
    _playlistType = kDLMediaTypeM3u8Other;
    // The texts describe this one variant: a line without them gives empty ones.
    _bandwidth = hlsStreamAttribute(line, "BANDWIDTH=");
    _resolution = hlsStreamAttribute(line, "RESOLUTION=");
    _expectVariantUrl = true;
}

void DLHLSParser::handleExtInf(std::string_view value) {
    _expectSegmentUrl = true;
    _segmentDurationMs = hlsDurationMs(value);
}

// Reads "length[@offset]" for the next segment. "1000@500" gives length 1000 and offset 500; a
// following "200" has no offset and starts where the previous segment's range ended, at 1500. If
// that segment has no range, or there is none, the offset is 0.
void DLHLSParser::handleByteRange(std::string_view value) {
    std::size_t used = 0;
    _byteRangeLength = hlsLeadingInt64(value, &used);
    _hasByteRange = true;
    if (used < value.size() && value[used] == '@') {
        const int64_t offset = hlsLeadingInt64(value.substr(used + 1));
        _byteRangeOffset = offset < 1 ? 0 : offset;
        return;
    }
    _byteRangeOffset = 0;
    if (_curPlaylist != nullptr && !_curPlaylist->segments.empty()) {
        const Segment& previous = *_curPlaylist->segments.back();
        if (previous.byteRangeLength >= 1) {
            _byteRangeOffset = hlsSatAdd64(previous.byteRangeOffset, previous.byteRangeLength);
        }
    }
}

void DLHLSParser::handleEndList() {
    // The tag may stand anywhere in a media playlist: the input is read to
    // its end and the type decided there.
    _endListSeen = true;
}

// Limits how much a playlist can make the parser store. It is asked before an entry is added, and
// callers drop the entry when it returns true; the warning is logged once.
bool DLHLSParser::tableFull() {
    const std::size_t entries =
        _segmentUrls.size() + _playlists.size() + (_curPlaylist != nullptr ? _curPlaylist->initSections.size() : 0);
    if (entries < static_cast<std::size_t>(kMaxTableEntries)) return false;
    if (!_tableFullLogged) VLOGW("playlist table full at %zu entries, dropping the rest", entries);
    _tableFullLogged = true;
    return true;
}

// Gives the URL to store for a URI, cut to the length limits. An empty result means refused, and
// callers then leave out the entry or the tag. Without a base URL there is nothing to resolve
// against, so the text is returned as written and no scheme is checked. Key and map tags set
// keepAbsoluteAsWritten, so that an absolute URI passes through unresolved.
std::string DLHLSParser::resolvePlaylistUri(std::string_view uri, bool keepAbsoluteAsWritten) const {
    if (_baseUrl.empty()) return std::string(uri.substr(0, kUriMax));
    std::string url;
    if (keepAbsoluteAsWritten && hlsHasScheme(uri)) {
        url = uri.substr(0, kUriMax);
    } else if (hlsIsPlainRelative(uri)) {
        // The common segment line: the base's directory and the name, as the
        // full resolution would give it, without searching the base again.
        url.reserve(_baseDirectory.size() + uri.size());
        url = _baseDirectory;
        // The fragment is dropped: "a.ts#t=1" becomes the directory followed by "a.ts".
        url.append(uri.substr(0, uri.find('#')));
        if (url.size() > kUrlBufferSize - 1) url.resize(kUrlBufferSize - 1);
    } else {
        url = dl_make_absolute_url(_baseUrl, uri);
    }
    // Checked on the resolved URL, so each of the branches above is covered, absolute URIs kept as
    // written included.
    if (_baseIsRemote && !hlsIsNetworkUrl(url)) {
        VLOGW("refusing non-network URI %s in a network playlist", dl::URLUtils::getRedactedURL(url).c_str());
        return {};
    }
    return url;
}

// Creates the playlist that stands for the media playlist being read, at its first segment or init
// section. finishLocked() takes a non-null _curPlaylist as the sign of a media playlist, so call
// this only when there is such an entry to add.
DLHLSParser::Playlist* DLHLSParser::ensureCurPlaylist() {
    if (_curPlaylist == nullptr) {
        auto playlist = std::make_unique<Playlist>();
        playlist->url = _baseUrl;
        // Taken before the move empties `playlist`. _playlists owns the object; the plain pointer
        // stays valid when the container grows, as the object itself is not moved.
        _curPlaylist = playlist.get();
        _playlists.push_back(std::move(playlist));
    }
    return _curPlaylist;
}

// Turns a URI line into a variant playlist, a segment, or nothing, using the state left by the
// tags before it. A refused URI, or one beyond the table limit, is neither written nor stored and
// does not advance the time line.
void DLHLSParser::handleUriLine(std::string_view line, bool variant, bool segment, std::string& out) {
    if (variant && !tableFull()) {
        std::string url = resolvePlaylistUri(line, false);
        if (!url.empty()) {
            hlsAppendLine(out, url);
            auto playlist = std::make_unique<Playlist>();
            playlist->url = std::move(url);
            playlist->bandwidth = _bandwidth;
            playlist->resolution = _resolution;
            _playlists.push_back(std::move(playlist));
        }
    }
    if (segment && !tableFull()) {
        std::string url = resolvePlaylistUri(line, false);
        if (!url.empty()) {
            Playlist* playlist = ensureCurPlaylist();
            ++playlist->segmentCount;
            hlsAppendLine(out, url);
            auto item = std::make_shared<Segment>();
            // The start is the sum of the durations stored so far: segments of 4000 and 5000 ms
            // start at 0 and 4000, and the next one at 9000.
            item->startTimeMs = _totalDurationMs;
            item->durationMs = _segmentDurationMs;
            item->byteRangeOffset = _byteRangeOffset;
            item->byteRangeLength = _byteRangeLength;
            item->keyUrl = _keyUri;
            item->keyIv = _keyIv;
            item->initSection = playlist->initSection;
            item->url = url;
            // Moves `url` away, so the output line and the item's copy have to be made before
            // this.
            _segmentUrls.push_back(std::move(url));
            playlist->segments.push_back(std::move(item));
            // Added as int64 and then clamped, so a very long playlist stops at the int32 limit
            // instead of overflowing.
            _totalDurationMs = hlsClampInt32(int64_t{_totalDurationMs} + _segmentDurationMs);
        }
    }
    // Duration and byte range belong to a single URI line, so they are reset even when the entry
    // was dropped; otherwise the next segment would inherit them. Key and init section stay in
    // force until another tag replaces them.
    _segmentDurationMs = 0;
    _byteRangeOffset = 0;
    _byteRangeLength = -1;
}

// Sets the key for the segments and init sections that follow, and writes the tag with its URI
// resolved. The three values are replaced together, so "METHOD=NONE" also clears the URI and IV of
// an earlier key.
void DLHLSParser::handleKey(std::string_view line, std::string& out) {
    const std::string_view attributes = line.substr(kHlsKeyTag.size());
    int32_t method = 0;
    std::string uri;
    std::string iv;
    parseExtXKey(attributes, [&](const std::string& name, const std::string& value) {
        if (name == "METHOD") {
            method = value == "AES-128" ? 1 : 0;
        } else if (name == "URI") {
            uri = value;
        } else if (name == "IV") {
            iv = value;
        }
    });
    std::string copy(line);
    bool refused = false;
    if (!uri.empty()) {
        // An absolute URI stays as written; any other is resolved, whatever it contains.
        std::string resolved = resolvePlaylistUri(uri, true);
        if (resolved.empty()) {
            // A refused URI drops the tag from the output, and the stored key URI becomes empty
            // rather than keeping the previous one.
            refused = true;
        } else if (resolved != uri) {
            copy = std::string(kHlsKeyTag) + replaceUriAttribute(attributes, resolved);
        }
        uri = std::move(resolved);
    }
    _keyMethod = method;
    _keyUri = std::move(uri);
    _keyIv = std::move(iv);
    if (!refused) hlsAppendLine(out, copy);
}

void DLHLSParser::handleMap(std::string_view line, std::string& out) {
    std::string uri;
    int64_t offset = 0;
    // A length of -1 stands for no byte range, the same value that handleUriLine() resets to.
    int64_t length = -1;
    parseExtXMap(line.substr(kHlsMapTag.size()), [&](const std::string& name, const std::string& value) {
        if (name == "URI") {
            if (!value.empty()) uri = value;
        } else if (name == "BYTERANGE" && !value.empty()) {
            std::size_t used = 0;
            length = hlsLeadingInt64(value, &used);
            // For "1000@0" the length is 1000 and reading goes on behind the "@"; without an
            // offset it stays 0 and does not continue from an earlier range.
            if (used < value.size() && value[used] == '@')
                offset = hlsLeadingInt64(std::string_view(value).substr(used + 1));
        }
    });
    handleInitSection(line, uri, offset, length, out);
}

// Stores the init section that later segments refer to and writes the tag, with the resolved URI
// if it changed. A tag without a URI is copied through and leaves the current init section in
// place.
void DLHLSParser::handleInitSection(std::string_view line, const std::string& uri, int64_t offset, int64_t length,
                                    std::string& out) {
    if (uri.empty()) {
        hlsAppendLine(out, line);
        return;
    }
    if (tableFull()) return;
    Playlist* playlist = ensureCurPlaylist();
    std::string url = uri;
    std::string copy(line);
    if (!_baseUrl.empty()) {
        url = resolvePlaylistUri(uri, true);
        if (url.empty()) {
            // Segments after a refused init section have none.
            playlist->initSection = nullptr;
            return;
        }
        if (url != uri) copy = std::string(kHlsMapTag) + replaceUriAttribute(line.substr(kHlsMapTag.size()), url);
    }
    auto section = std::make_shared<Segment>();
    section->startTimeMs = _totalDurationMs;
    section->durationMs = _segmentDurationMs;
    section->url = std::move(url);
    section->byteRangeOffset = offset;
    section->byteRangeLength = length;
    section->keyUrl = _keyUri;
    section->keyIv = _keyIv;
    // Set before the move below, which leaves `section` empty. Both places share the object, and
    // each later segment takes its own reference from here.
    playlist->initSection = section;
    playlist->initSections.push_back(std::move(section));
    hlsAppendLine(out, copy);
}

int32_t DLHLSParser::parseFinish(std::string& out) {
    std::lock_guard<std::mutex> lock(_mutex);
    finishLocked(out);
    return _playlistType;
}

// Expects the mutex to be held. The first call handles the last line and fixes the type; further
// calls skip that part and just refresh the live figures.
void DLHLSParser::finishLocked(std::string& out) {
    if (!_finished) {
        if (_hasLineBuffer && _linePending) parseEndLine(true, out);
        _linePending = false;
        if (_endListSeen && (_playlistType == kDLMediaTypeM3u8Live || _playlistType == kDLMediaTypeM3u8Other)) {
            // After an end tag, a playlist with segments or init sections is on demand, and one
            // without them is of the "other" type. Without an end tag the type stays, so a media
            // playlist remains live.
            _playlistType = _curPlaylist != nullptr ? kDLMediaTypeM3u8Vod : kDLMediaTypeM3u8Other;
        }
        _finished = true;
        // Swapping with an empty string releases the reserved memory, which clear() would keep.
        // From here parse() ignores input until probe() opens the buffer again.
        std::string().swap(_lineBuffer);
        _hasLineBuffer = false;
    }
    if (_playlistType == kDLMediaTypeM3u8Live) {
        _liveSegmentCount = segmentCount();
        _liveDurationMs = _totalDurationMs;
    }
}

// Runs probe, parse and finish over a whole file and returns the resulting type. If the file
// cannot be opened, the type is returned unchanged.
int32_t DLHLSParser::parseFile(const std::string& path) {
    // Only a regular file: a FIFO in the playlist's place would hold the open
    // until another process opens its other end.
    const int fd = r2::openRegularFile(path.c_str(), O_RDONLY);
    if (fd < 0) return _playlistType;
    // On success the stream owns the descriptor and fclose() closes both; on failure it is still
    // ours to close.
    FILE* file = ::fdopen(fd, "rb");
    if (file == nullptr) {
        ::close(fd);
        return _playlistType;
    }
    // Chunks are cleared before each read, so the bytes past the end of the
    // file are NUL: the last one ends the file's last line.
    std::vector<char> chunk(kHlsFileChunk + 1);
    std::size_t got = std::fread(chunk.data(), 1, kHlsFileChunk, file);
    // The full chunk size is passed even for a short file, so an empty file also gets past the
    // size check and is classed as a plain file.
    probe(chunk.data(), kHlsFileChunk);
    if (_playlistType == kDLMediaTypeM3u8Live) {
        // Receives the rewritten playlist and is emptied after each chunk: here the tables and the
        // type are what counts, not the text.
        std::string sink;
        while (got > 0) {
            parse(chunk.data(), kHlsFileChunk, sink);
            sink.clear();
            std::fill(chunk.begin(), chunk.end(), '\0');
            got = std::fread(chunk.data(), 1, kHlsFileChunk, file);
        }
        // Needed when the file fills its last chunk exactly: no NUL follows then, and a last line
        // without a line break is still pending.
        parseFinish(sink);
    }
    std::fclose(file);
    return _playlistType;
}

}  // namespace velora
