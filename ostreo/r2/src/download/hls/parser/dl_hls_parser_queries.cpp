/*
 * Answers questions about an already parsed playlist and combines its table with that of another
 * parser. Variant choice settles which playlist is current, and the segment getters and lookups
 * then read that playlist, giving their defaults while there is none. Segment data sits in two
 * parallel tables, the current playlist's segments and the flat URL list, so one index has to fit
 * both; the live merge therefore replaces them together. A source switch leaves both in place and
 * adds alternative URLs beside them. Nothing here takes the mutex, so calls must not overlap with
 * parsing.
 */
#include <cmath>
#include <limits>

#include "ostreo/r2/src/download/hls/parser/dl_hls_parser.h"
#include "ostreo/turbo/log.h"

namespace velora {

namespace {

// The leading integer of a text ("1280x720" gives 1280), 0 without digits,
// saturated to the int range.
int64_t hlsQueryLeadingInt(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Digits stop counting once the value has passed the int range, so the product stays far
        // inside 64 bits: "99999999999" stops growing at 9999999999 and is then cut to 2147483647.
        value = value > std::numeric_limits<int32_t>::max() ? value : value * 10 + (text[i] - '0');
    }
    value = std::min<int64_t>(value, std::numeric_limits<int32_t>::max());
    return negative ? -value : value;
}

// Sums of times are formed in 64 bits and pass through here, so a very long playlist sticks at the
// limit and does not wrap to a negative time.
int32_t hlsQueryClamp32(int64_t value) {
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

// Tells whether two entries of different refreshes are the same segment. The start time is left
// out because the merge assigns it anew.
bool hlsSameEntry(const DLHLSParser::Segment& a, const DLHLSParser::Segment& b) {
    return a.durationMs == b.durationMs && a.byteRangeLength == b.byteRangeLength &&
           a.byteRangeOffset == b.byteRangeOffset && a.url == b.url;
}

}  // namespace

bool DLHLSParser::Segment::isUrlMatch(const std::string& other) const {
    // Without the empty check, an empty `other` would match each segment that has no switch URL.
    return other == url || (!switchUrl.empty() && switchUrl == other);
}

int32_t DLHLSParser::getAverageTsDurationMs() const {
    const int32_t count = segmentCount();
    // Whole milliseconds, rounded down; after a live merge both numbers cover the merged history.
    // The test for 0 avoids a division by zero.
    return count == 0 ? -1 : _totalDurationMs / count;
}

// --- Variant choice ---

int32_t DLHLSParser::defaultPlaylistIndex() const {
    if (_defaultHighestResolution) return getHighestResolutionPlaylistIndex();
    // Three variants give index 1, four give index 2. With no variants the result is 0, which is
    // no valid index, so callers check for an empty list first.
    return static_cast<int32_t>(_playlists.size() / 2);
}

std::string DLHLSParser::getCurPlaylistUrl() {
    // The first call fixes the default variant as the current one, and later calls return the
    // same. This is why the method is not const, and why choosePlayList has to come before it.
    if (_curPlaylist == nullptr && !_playlists.empty()) _curPlaylist = _playlists[defaultPlaylistIndex()].get();
    if (_curPlaylist == nullptr) {
        VLOGW("playlist is empty~~~");
        return {};
    }
    return _curPlaylist->url;
}

// Selects a variant by the exact text of its bandwidth, and only while none is current. No match,
// or two variants with the same bandwidth, leaves the choice open and returns false.
bool DLHLSParser::choosePlayList(const std::string& bandwidth) {
    if (_curPlaylist != nullptr || _playlists.empty()) return false;
    Playlist* match = nullptr;
    int32_t matches = 0;
    for (const auto& playlist : _playlists) {
        if (playlist->bandwidth != bandwidth) continue;
        match = playlist.get();
        ++matches;
    }
    if (matches != 1) return false;
    _curPlaylist = match;
    return true;
}

std::string DLHLSParser::getCurrentBandWidth(const std::string& url) const {
    for (const auto& playlist : _playlists) {
        if (playlist->url == url) return playlist->bandwidth;
    }
    return {};
}

// Reports the variant that would be picked by default, even when choosePlayList has made another
// one current.
std::string DLHLSParser::getDefaultBandWidth() const {
    return _playlists.empty() ? std::string() : _playlists[defaultPlaylistIndex()]->bandwidth;
}

std::string DLHLSParser::getDefaultResolution() const {
    return _playlists.empty() ? std::string() : _playlists[defaultPlaylistIndex()]->resolution;
}

std::string DLHLSParser::getMaxBandWidth() const {
    const std::string* best = nullptr;
    int64_t bestValue = 0;
    for (const auto& playlist : _playlists) {
        if (playlist->bandwidth.empty()) continue;
        const int64_t value = hlsQueryLeadingInt(playlist->bandwidth);
        // The comparison is numeric but the original text is returned; on a tie the earlier
        // variant wins.
        if (best == nullptr || value > bestValue) {
            best = &playlist->bandwidth;
            bestValue = value;
        }
    }
    return best == nullptr ? std::string() : *best;
}

std::string DLHLSParser::getHighestResolution() const {
    const std::string* best = nullptr;
    int64_t bestWidth = 0;
    for (const auto& playlist : _playlists) {
        const std::string& text = playlist->resolution;
        // A text such as "x720" has no width to compare. One without any 'x' still counts here,
        // unlike in getHighestResolutionPlaylistIndex.
        if (text.empty() || text[0] == 'x') continue;
        const int64_t width = hlsQueryLeadingInt(text);
        if (best == nullptr || width > bestWidth) {
            best = &text;
            bestWidth = width;
        }
    }
    return best == nullptr ? std::string() : *best;
}

int32_t DLHLSParser::getHighestResolutionPlaylistIndex() const {
    int32_t best = -1;
    int64_t bestWidth = 0;
    for (std::size_t i = 0; i < _playlists.size(); ++i) {
        const std::string& text = _playlists[i]->resolution;
        // Searching from position 1 demands at least one character before the 'x', so "1280x720"
        // takes part while "x720" and "1280" do not. When no variant qualifies, the method falls
        // back to index 0.
        if (text.find('x', 1) == std::string::npos) continue;
        const int64_t width = hlsQueryLeadingInt(text);
        if (best < 0 || width > bestWidth) {
            best = static_cast<int32_t>(i);
            bestWidth = width;
        }
    }
    return best < 0 ? 0 : best;
}

void DLHLSParser::exportResolutionItems(std::vector<ResolutionItem>& items) const {
    items.clear();
    for (const auto& playlist : _playlists) {
        const std::string& text = playlist->resolution;
        if (text.empty() || text[0] == 'x') continue;
        ResolutionItem item;
        item.width = static_cast<int>(hlsQueryLeadingInt(text));
        const std::size_t x = text.find('x');
        if (x == std::string::npos) {
            // A lone number stands for both sides: "720" gives 720 by 720. "1280x" gives height -1
            // and "1280x720" gives 720.
            item.height = item.width;
        } else {
            item.height =
                x + 1 < text.size() ? static_cast<int>(hlsQueryLeadingInt(std::string_view(text).substr(x + 1))) : -1;
        }
        item.bandwidth = playlist->bandwidth;
        item.url = playlist->url;
        items.push_back(std::move(item));
    }
}

// --- Per-segment getters ---

const DLHLSParser::Segment* DLHLSParser::segmentAt(int32_t i) const {
    // The one range check behind the per-segment getters. The returned pointer belongs to the
    // table and must not be kept across a live merge, which replaces that table.
    if (_curPlaylist == nullptr || i < 0 || static_cast<std::size_t>(i) >= _curPlaylist->segments.size()) {
        return nullptr;
    }
    return _curPlaylist->segments[static_cast<std::size_t>(i)].get();
}

int32_t DLHLSParser::getSegmentDuration(int32_t i) const {
    const Segment* s = segmentAt(i);
    return s == nullptr ? -1 : s->durationMs;
}

int32_t DLHLSParser::getSegmentStartPos(int32_t i) const {
    const Segment* s = segmentAt(i);
    return s == nullptr ? -1 : s->startTimeMs;
}

int32_t DLHLSParser::getSegmentEndPos(int32_t i) const {
    const Segment* s = segmentAt(i);
    // The end is exclusive: it is the start of the following segment when the two adjoin.
    return s == nullptr ? -1 : hlsQueryClamp32(int64_t{s->startTimeMs} + s->durationMs);
}

int64_t DLHLSParser::getSegmentOffset(int32_t i) const {
    const Segment* s = segmentAt(i);
    return s == nullptr ? 0 : std::max<int64_t>(s->byteRangeOffset, 0);
}

int64_t DLHLSParser::getSegmentSize(int32_t i) const {
    const Segment* s = segmentAt(i);
    return s == nullptr ? -1 : s->byteRangeLength;
}

int64_t DLHLSParser::getSegmentRequestEnd(int32_t i) const {
    const Segment* s = segmentAt(i);
    // A length of -1 means the rest of the resource, so there is no last byte to name; -1 tells
    // the caller so.
    if (s == nullptr || s->byteRangeLength < 1) return -1;
    int64_t end = 0;
    // The result is the last byte itself, as in an HTTP range: offset 100 with length 500 gives
    // 599. A sum beyond 64 bits becomes the largest value.
    if (__builtin_add_overflow(std::max<int64_t>(s->byteRangeOffset, 0), s->byteRangeLength - 1, &end)) {
        return std::numeric_limits<int64_t>::max();
    }
    return end;
}

std::string DLHLSParser::getSegmentKeyUrlForIndex(int32_t i) const {
    const Segment* s = segmentAt(i);
    return s == nullptr ? std::string() : s->keyUrl;
}

std::string DLHLSParser::getSegmentKeyUrlForRequest(int32_t i) const {
    const Segment* s = segmentAt(i);
    if (s == nullptr) return {};
    // A key URL from a switch wins; getSegmentKeyUrlForIndex keeps giving the parsed one, so
    // identity does not change with the source.
    return s->switchKeyUrl.empty() ? s->keyUrl : s->switchKeyUrl;
}

std::string DLHLSParser::getSegmentKeyIv(int32_t i) const {
    const Segment* s = segmentAt(i);
    return s == nullptr ? std::string() : s->keyIv;
}

std::string DLHLSParser::getSegmentInitSectionUrlForRequest(int32_t i) const {
    const Segment* s = segmentAt(i);
    if (s == nullptr || !s->initSection) return {};
    return s->switchInitSectionUrl.empty() ? s->initSection->url : s->switchInitSectionUrl;
}

int64_t DLHLSParser::getSegmentInitSectionOffset(int32_t i) const {
    const Segment* s = segmentAt(i);
    return s == nullptr || !s->initSection ? -1 : s->initSection->byteRangeOffset;
}

int64_t DLHLSParser::getSegmentInitSectionSize(int32_t i) const {
    const Segment* s = segmentAt(i);
    return s == nullptr || !s->initSection ? -1 : s->initSection->byteRangeLength;
}

int32_t DLHLSParser::getSegmentInitSectionNo(int32_t i) const {
    const Segment* s = segmentAt(i);
    if (s == nullptr || !s->initSection) return -1;
    const auto& sections = _curPlaylist->initSections;
    for (std::size_t k = 0; k < sections.size(); ++k) {
        // Compares pointers, not contents: segments share the object of their init section, and
        // two sections with equal URLs remain distinct.
        if (sections[k] == s->initSection) return static_cast<int32_t>(k);
    }
    return 0;
}

std::string DLHLSParser::getSegmentUrlForIndex(int32_t i) const {
    if (i < 0 || static_cast<std::size_t>(i) >= _segmentUrls.size()) return {};
    return _segmentUrls[static_cast<std::size_t>(i)];
}

bool DLHLSParser::isSegmentPlaceholder(int32_t i) const {
    return i >= 0 && static_cast<std::size_t>(i) < _segmentUrls.size() &&
           _segmentUrls[static_cast<std::size_t>(i)].empty();
}

std::string DLHLSParser::getSegmentUrlForRequest(int32_t i) const {
    if (i < 0 || static_cast<std::size_t>(i) >= _segmentUrls.size()) return {};
    const auto at = static_cast<std::size_t>(i);
    // A switch source with fewer segments leaves the rest at the original source.
    if (at < _requestUrls.size()) return _requestUrls[at];
    return _segmentUrls[at];
}

// --- Lookups ---

int32_t DLHLSParser::getSegmentNo(const std::string& url, int64_t offset) const {
    if (_curPlaylist == nullptr) return -1;
    const auto& segments = _curPlaylist->segments;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        // The offset is part of the identity because several segments may be byte ranges of one
        // URL. Either the parsed or the switched URL is accepted.
        if (segments[i]->byteRangeOffset == offset && segments[i]->isUrlMatch(url)) return static_cast<int32_t>(i);
    }
    return -1;
}

int32_t DLHLSParser::getSegmentNoBySequenceNo(const std::string& url, int64_t sequence) const {
    if (_mediaSequence < 0 || _mediaSequence > sequence) return -1;
    // With a first sequence number of 7, sequence 10 is index 3. The checks above keep the
    // difference from being negative, and the one below keeps the cast from wrapping.
    const int64_t index = sequence - _mediaSequence;
    if (index > std::numeric_limits<int32_t>::max()) return -1;
    const Segment* s = segmentAt(static_cast<int32_t>(index));
    return s != nullptr && s->isUrlMatch(url) ? static_cast<int32_t>(index) : -1;
}

int32_t DLHLSParser::getSegmentTsNo(int64_t ms) const {
    if (_curPlaylist == nullptr) return -1;
    const auto& segments = _curPlaylist->segments;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const int64_t start = segments[i]->startTimeMs;
        // The start is included and the end is not, so a boundary belongs to the later segment and
        // a segment of zero length is never found.
        if (start <= ms && ms < start + segments[i]->durationMs) return static_cast<int32_t>(i);
    }
    return -1;
}

void DLHLSParser::getTsNoSetWithInterval(int64_t intervalMs, std::set<int32_t>& out) const {
    if (intervalMs <= 0 || _curPlaylist == nullptr || _curPlaylist->segments.empty()) return;
    const auto interval = static_cast<double>(intervalMs);
    double t = 0;
    const auto& segments = _curPlaylist->segments;
    for (std::size_t k = 0; k < segments.size(); ++k) {
        const auto start = static_cast<double>(segments[k]->startTimeMs);
        const double end = start + segments[k]->durationMs;
        // One pass is enough because t only grows. With interval 1000 and segments 0-4500 and
        // 4500-6500, t = 0 picks the first and jumps to 5000, which picks the second and jumps to
        // 7000. Results are added to `out` without clearing it.
        if (start <= t && t < end) {
            out.insert(static_cast<int32_t>(k));
            // Straight to the first sampling time at or past the end: a long
            // segment and a short interval must not spin.
            t += std::ceil((end - t) / interval) * interval;
            // Guards against floating-point rounding that would leave t just short of the end.
            if (t < end) t += interval;
        }
    }
}

// --- Live merge and same-source switch ---

void DLHLSParser::updateWithLiveBaseParser(const turbo::refcount_ptr<DLHLSParser>& base) {
    if (!base || base.get() == this || base->_curPlaylist == nullptr || base->_curPlaylist->segments.empty()) return;
    if (_curPlaylist == nullptr || _curPlaylist->segments.empty()) return;

    // The merge works on local copies and stores them at the end, so a refusal leaves this table
    // as it was. The vector copy shares the segment objects with `base`, which therefore must not
    // be altered through it.
    std::vector<SegmentPtr> history = base->_curPlaylist->segments;
    std::vector<std::string> urls = base->_segmentUrls;
    int64_t total = base->_totalDurationMs;
    int64_t count = base->_curPlaylist->segmentCount;
    const auto& mine = _curPlaylist->segments;
    std::vector<SegmentPtr> fresh;

    if (base->_mediaSequence < 0) {
        // No sequence numbers: a segment is known when it matches one of the
        // last entries of the history, as many as this text holds (also when
        // the text ended with an end list and so has no live count).
        const std::size_t window = std::min(history.size(), mine.size());
        const std::size_t from = history.size() - window;
        for (const auto& candidate : mine) {
            bool known = false;
            for (std::size_t h = from; h < history.size() && !known; ++h) known = hlsSameEntry(*history[h], *candidate);
            if (!known) fresh.push_back(candidate);
        }
    } else {
        // Index in the new text of the first segment the history lacks. A base starting at 10 with
        // 5 URLs covers 10 to 14: a text starting at 13 gives 2, so its first two are known, while
        // one starting at 18 gives -3, so 15, 16 and 17 need placeholders.
        int64_t first = int64_t{base->_mediaSequence} - _mediaSequence + static_cast<int64_t>(urls.size());
        const int64_t fillers = first < 0 ? -first : 0;
        const int64_t taken = std::max<int64_t>(0, static_cast<int64_t>(mine.size()) - std::max<int64_t>(first, 0));
        if (static_cast<int64_t>(history.size()) + fillers + taken > kMaxTableEntries) {
            // A jump this far would only fill memory with placeholders: the
            // new text stands alone and numbering starts over.
            VLOGW("live merge refused: history %zu, gap %lld", history.size(), static_cast<long long>(fillers));
            return;
        }
        for (int64_t k = 0; k < fillers; ++k) {
            auto filler = std::make_shared<Segment>();
            // The URL stays empty, which is how isSegmentPlaceholder and a later merge recognise
            // the entry; the duration keeps the timeline moving across the gap.
            filler->durationMs = _segmentDurationMs;
            filler->keyUrl = _keyUri;
            filler->keyIv = _keyIv;
            fresh.push_back(std::move(filler));
        }
        first = std::max<int64_t>(first, 0);
        const auto known = static_cast<std::size_t>(std::min<int64_t>(first, static_cast<int64_t>(mine.size())));
        // A text that lists a number the history holds a placeholder for
        // (a reload that lagged behind the one that skipped it) fills it in.
        // The placeholder's time span stays: later segments keep their start.
        for (std::size_t i = 0; i < known; ++i) {
            // Translates a position in the new text into one in the history; it is negative when
            // the new text starts before the base does.
            const int64_t h = int64_t{_mediaSequence} + static_cast<int64_t>(i) - base->_mediaSequence;
            if (h < 0 || h >= static_cast<int64_t>(std::min(history.size(), urls.size())) || mine[i]->url.empty()) {
                continue;
            }
            const auto at = static_cast<std::size_t>(h);
            if (!urls[at].empty()) continue;
            // A copy, since changing the times of mine[i] itself would also change the segment in
            // the new text's own table.
            auto filled = std::make_shared<Segment>(*mine[i]);
            filled->startTimeMs = history[at]->startTimeMs;
            filled->durationMs = history[at]->durationMs;
            urls[at] = filled->url;
            history[at] = std::move(filled);
        }
        for (std::size_t i = known; i < mine.size(); ++i) fresh.push_back(mine[i]);
        // Index 0 is now the base's first segment, so sequence lookups must count from the base's
        // number.
        _mediaSequence = base->_mediaSequence;
    }
    VLOGI("baseCount:%zu, currCount:%zu, updateCount:%zu", history.size(), mine.size(), fresh.size());
    // Decides only for playlists without sequence numbers; the numbered branch has already checked
    // the same sum before creating placeholders.
    if (history.size() + fresh.size() > static_cast<std::size_t>(kMaxTableEntries)) {
        VLOGW("live merge refused: history %zu full", history.size());
        return;
    }

    for (auto& segment : fresh) {
        const Segment& last = *history.back();
        urls.push_back(segment->url);
        // Each new segment starts where the previous one ends, replacing the start counted within
        // its own text. This has to happen in order, as the next one builds on it.
        segment->startTimeMs = hlsQueryClamp32(int64_t{last.startTimeMs} + last.durationMs);
        total += segment->durationMs;
        history.push_back(std::move(segment));
    }
    count += static_cast<int64_t>(fresh.size());

    _segmentUrls = std::move(urls);
    _curPlaylist->segments = std::move(history);
    _totalDurationMs = hlsQueryClamp32(total);
    _curPlaylist->segmentCount = hlsQueryClamp32(count);
}

void DLHLSParser::updateUrlsWithSwitchParser(const turbo::refcount_ptr<DLHLSParser>& other) {
    if (!other || other.get() == this) return;
    _requestUrls = other->_segmentUrls;
    // Only what both tables hold is taken over; the rest keeps its own URLs.
    const std::size_t playlists = std::min(_playlists.size(), other->_playlists.size());
    for (std::size_t p = 0; p < playlists; ++p) {
        auto& mine = _playlists[p]->segments;
        const auto& theirs = other->_playlists[p]->segments;
        const std::size_t n = std::min(mine.size(), theirs.size());
        for (std::size_t s = 0; s < n; ++s) {
            // Entries are paired by position, not by name. Keeping the parsed URL beside the
            // switched one lets lookups accept both; a missing key or init section at the other
            // source leaves the earlier value.
            mine[s]->switchUrl = theirs[s]->url;
            if (!theirs[s]->keyUrl.empty()) mine[s]->switchKeyUrl = theirs[s]->keyUrl;
            if (theirs[s]->initSection) mine[s]->switchInitSectionUrl = theirs[s]->initSection->url;
        }
    }
}

}  // namespace velora
