/*
 * Translates between byte offsets and times by bisecting sample entries, and builds playable
 * ranges and stream distances on the same data. Byte-to-time searches share one bisection that
 * needs entries ascending by position; the time-to-byte and fragment searches run their own loops
 * over ascending times. Each bisection narrows to two neighbours, and the code after it picks one
 * of them. The playable ranges convert both ends of each cached byte range with the byte-to-time
 * search and then intersect the streams. Nothing is stored between calls, so a snapshot must stay
 * unchanged while a call reads it.
 */
#include "ostreo/r2/src/source/stream_index.h"

#include <algorithm>
#include <cstdlib>

namespace velora {
namespace {

// Decides which side equal positions fall on. With positions 0, 100, 200, 200, 300, 400 and x =
// 200, kLow ends between indexes 3 and 4, kHigh between 1 and 2.
enum class IndexTies { kLow, kHigh };

// Bisects entries 0..last for a byte offset; -1 when interrupted.
int64_t bisectByPosition(const std::vector<StreamIndexEntry>& entries, int64_t x, bool floorEntry, IndexTies ties,
                         const IndexSearchInterrupted& interrupted) {
    // The list must not be empty: last would be -1 and the reads below would go out of bounds.
    // Both callers check this first.
    const int64_t last = static_cast<int64_t>(entries.size()) - 1;
    int64_t lo = 0;
    int64_t hi = last;
    while (hi != lo) {
        if (interrupted && interrupted()) return -1;
        const int64_t mid = lo + (hi - lo) / 2;
        const int64_t k = entries[mid].pos;
        if (ties == IndexTies::kLow) {
            (k <= x ? lo : hi) = mid;
        } else {
            (k >= x ? hi : lo) = mid;
        }
        // Needed for the loop to end: with neighbours, mid rounds down to lo and lo = mid would
        // change nothing.
        if (hi - lo <= 1) break;
    }
    int64_t low = std::min(lo, last);
    int64_t high = std::min(hi, last);
    // The loop never tests the outer entries as mid when they decide the result. At or past the
    // last position both answers become the last entry; at or before the first position both
    // become the first.
    if (high == last && entries[last].pos <= x) low = last;
    if (low == 0 && entries[0].pos >= x) high = 0;
    return floorEntry ? low : high;
}

}  // namespace

int64_t indexFindMatchPositionMs(const StreamIndexSnapshot& snapshot, int64_t byteOffset, bool floorEntry,
                                 int64_t totalSize, bool allowWithoutDuration,
                                 const IndexSearchInterrupted& interrupted) {
    const int64_t durationMs = snapshot.durationMs;
    if (durationMs < 1 && !allowWithoutDuration) return -1;
    // Comes before the track search, so an offset at the end is answered even when no track has
    // entries.
    if (totalSize > 0 && byteOffset >= totalSize) return durationMs;
    const StreamIndexTrack* track = nullptr;
    for (const auto& candidate : snapshot.tracks) {
        if (!candidate.entries.empty()) {
            track = &candidate;
            break;
        }
    }
    if (track == nullptr) return -1;
    const StreamIndexEntry& last = track->entries.back();
    if (last.pos < byteOffset && snapshot.bitRate > 0 && !(interrupted && interrupted())) {
        // Bytes times 8000 over bits per second gives ms: 2,000,000 bytes at 1,000,000 bit/s is
        // 16,000 ms. The result is kept from falling before the last indexed time and, when the
        // duration is known, from passing it.
        const int64_t estimate = byteOffset * 8000 / snapshot.bitRate;
        int64_t answer = std::max(estimate, track->toMs(last.timestamp));
        if (durationMs >= 1 && durationMs < answer) answer = durationMs;
        return answer;
    }
    const int64_t chosen = bisectByPosition(track->entries, byteOffset, floorEntry, IndexTies::kLow, interrupted);
    if (chosen < 0) return -1;
    // Negative time stamps are raised to 0, so a negative result of the search is not mistaken for
    // the -1 of a failure.
    return std::max<int64_t>(track->toMs(track->entries[chosen].timestamp), 0);
}

int64_t indexFindMatchPositionUs(const StreamIndexTrack& track, int64_t byteOffset, bool floorEntry,
                                 const IndexSearchInterrupted& interrupted) {
    if (track.entries.empty()) return -1;
    // Ties go the other way than in the ms search: when several entries share the offset, the
    // at-or-after answer is the first of them, not the entry behind them.
    const int64_t chosen = bisectByPosition(track.entries, byteOffset, floorEntry, IndexTies::kHigh, interrupted);
    if (chosen < 0) return -1;
    return std::max<int64_t>(track.toUs(track.entries[chosen].timestamp), 0);
}

int64_t indexFindMatchBytePosition(const StreamIndexSnapshot& snapshot, int64_t timeMs, int64_t fileSize,
                                   IndexPositionType type, const IndexSearchInterrupted& interrupted) {
    // Checked before the file size, so time 0 has an answer even when the size is unknown.
    if (timeMs == 0) return 0;
    if (fileSize <= 0 || (interrupted && interrupted())) return -1;
    // An unknown duration (0 or less) says nothing about the end.
    if (snapshot.durationMs >= 1 && snapshot.durationMs <= timeMs) return fileSize - 1;
    int64_t previousIndex = -1;
    int64_t answer = -1;
    for (const auto& track : snapshot.tracks) {
        // Stopping between tracks keeps the answer of the tracks done so far, while stopping
        // inside a bisection returns -1.
        if (interrupted && interrupted()) break;
        if (track.entries.empty() || !track.isAudioOrVideo()) continue;
        const auto& e = track.entries;
        const int64_t last = static_cast<int64_t>(e.size()) - 1;
        // Converts ms to time base units; with a base of 1/90000, 1500 ms becomes 135,000. The
        // cast makes the product 64-bit.
        const int64_t target = (static_cast<int64_t>(track.timeBaseDen) * timeMs / track.timeBaseNum) / 1000;
        int64_t candidate = 0;
        if (target > e[last].timestamp) {
            // Past the index the position is estimated from the bit rate, but not before the last
            // entry and not beyond the last byte. With bit rate 0 the last entry's position is
            // used.
            candidate = std::min(std::max(snapshot.bitRate * timeMs / 8000, e[last].pos), fileSize - 1);
        } else {
            int64_t lo = 0;
            int64_t hi = last;
            if (last != 0) {
                do {
                    if (interrupted && interrupted()) return -1;
                    const int64_t mid = lo + (hi - lo) / 2;
                    (e[mid].timestamp > target ? hi : lo) = mid;
                } while (hi - lo > 1);
            }
            int64_t chosen = previousIndex;
            switch (type) {
                case IndexPositionType::kNearest:
                    // The strict comparison gives a time exactly halfway to the later entry.
                    chosen = std::llabs(target - e[lo].timestamp) < std::llabs(target - e[hi].timestamp) ? lo : hi;
                    break;
                case IndexPositionType::kAtOrAfter:
                    chosen = e[lo].timestamp >= target ? lo : hi;
                    break;
                case IndexPositionType::kKeyFrameAtOrBefore: {
                    chosen = -1;
                    // The walk starts at hi only when hi is not after the target, as for a target
                    // equal to the last time stamp. Otherwise lo is the latest candidate.
                    for (int64_t i = e[hi].timestamp <= target ? hi : lo; i >= 0; --i) {
                        if (e[i].key) {
                            chosen = i;
                            break;
                        }
                    }
                    // Without a key frame on the way back, the index chosen in the track searched
                    // before is used, else the first entry.
                    if (chosen < 0) chosen = previousIndex >= 0 ? previousIndex : 0;
                    break;
                }
            }
            // An index taken from a longer track can lie past this track's end.
            chosen = std::clamp<int64_t>(chosen, 0, last);
            candidate = std::max<int64_t>(e[chosen].pos, 0);
            previousIndex = chosen;
        }
        // Reading from a key frame has to begin early enough for every stream, so the smallest
        // position wins; the other kinds take the largest.
        if (type == IndexPositionType::kKeyFrameAtOrBefore) {
            if (answer < 0 || candidate < answer) answer = candidate;
        } else {
            answer = std::max(answer, candidate);
        }
    }
    return answer;
}

std::vector<std::pair<int64_t, int64_t>> parseMoofInfo(const std::string& text) {
    std::vector<std::pair<int64_t, int64_t>> table;
    size_t start = 0;
    // A trailing comma leaves start equal to the size and adds one more entry (0, 0). Empty text
    // is excluded, as it would also produce such an entry.
    while (start <= text.size() && !text.empty()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        const size_t colon = item.find(':');
        const std::string timeText = item.substr(0, colon);
        const std::string offsetText = colon == std::string::npos ? std::string() : item.substr(colon + 1);
        const int64_t timeMs = std::strtoll(timeText.c_str(), nullptr, 10);
        const int64_t offset = std::strtoll(offsetText.c_str(), nullptr, 10);
        // Saturating, so absurd report values cannot overflow.
        const int64_t timeUs =
            timeMs > INT64_MAX / 1000 ? INT64_MAX : (timeMs < INT64_MIN / 1000 ? INT64_MIN : timeMs * 1000);
        table.emplace_back(timeUs, offset);
        start = end + 1;
    }
    return table;
}

int64_t indexFindMoofPosition(const std::vector<std::pair<int64_t, int64_t>>& table, int64_t timeUs, int64_t fileSize,
                              IndexPositionType type) {
    if (table.empty()) return -1;
    const int64_t last = static_cast<int64_t>(table.size()) - 1;
    int64_t lo = 0;
    int64_t hi = last;
    while (hi != lo) {
        const int64_t mid = lo + (hi - lo) / 2;
        (table[mid].first <= timeUs ? lo : hi) = mid;
        if (hi - lo <= 1) break;
    }
    // The bisection stops with lo one short of the last item; a time in the
    // last fragment belongs to it, not to the one before.
    if (type == IndexPositionType::kKeyFrameAtOrBefore) return table[table[hi].first <= timeUs ? hi : lo].second;
    // For the other kinds, a time exactly on a fragment start keeps that fragment and a later time
    // moves to the next. Choosing the last fragment answers the file's last byte instead of its
    // offset.
    const int64_t index = table[lo].first < timeUs ? hi : lo;
    return index == last ? fileSize - 1 : table[index].second;
}

std::shared_ptr<std::map<int32_t, int32_t>> indexPlayableRange(const StreamIndexSnapshot& snapshot,
                                                               const std::map<int64_t, int64_t>& cachedBytes,
                                                               const IndexSearchInterrupted& interrupted) {
    std::shared_ptr<std::map<int32_t, int32_t>> answer;
    for (const auto& track : snapshot.tracks) {
        if (interrupted && interrupted()) return nullptr;
        if (track.entries.empty() || !track.isAudioOrVideo()) continue;
        std::map<int32_t, int32_t> ranges;
        int64_t prevEnd = -1;
        int64_t curStart = -1;
        // The map runs in ascending start order, which the merging relies on.
        for (const auto& [startByte, endByte] : cachedBytes) {
            const int64_t s = indexFindMatchPositionUs(track, startByte, false, interrupted) / 1000;
            const int64_t e = indexFindMatchPositionUs(track, endByte, false, interrupted) / 1000;
            // A range is closed only when the next one starts after its end in time. Ends 4000 and
            // 4000 touch, so 0-4000 and 4000-8000 become 0-8000.
            if (prevEnd < s) {
                if (curStart >= 0 && prevEnd >= 0)
                    ranges.emplace(static_cast<int32_t>(curStart), static_cast<int32_t>(prevEnd));
                curStart = s;
            }
            prevEnd = e;
        }
        if (curStart >= 0 && prevEnd >= 0)
            ranges.emplace(static_cast<int32_t>(curStart), static_cast<int32_t>(prevEnd));
        // The first qualifying track sets the answer; each later one can only narrow it.
        if (!answer) {
            answer = std::make_shared<std::map<int32_t, int32_t>>(std::move(ranges));
            continue;
        }
        std::map<int32_t, int32_t> both;
        auto a = answer->begin();
        auto b = ranges.begin();
        while (a != answer->end() && b != ranges.end()) {
            const int32_t start = std::max(a->first, b->first);
            const int32_t end = std::min(a->second, b->second);
            if (start < end) both.emplace(start, end);
            // The range that ends first cannot overlap anything further on, so only that side
            // advances.
            if (a->second < b->second) {
                ++a;
            } else {
                ++b;
            }
        }
        *answer = std::move(both);
    }
    return answer;
}

int64_t indexMaxPositionDelta(const StreamIndexSnapshot& snapshot) {
    // Starting at 0 leaves out pairs where the later sample lies at the higher position. Each pair
    // of tracks is visited in both orders, so it does not matter which stream runs ahead.
    int64_t best = 0;
    for (const auto& a : snapshot.tracks) {
        if (a.entries.empty()) continue;
        for (const auto& b : snapshot.tracks) {
            if (&a == &b) continue;
            // The cursor is not reset between entries: as times rise in a, the wanted time in b
            // rises too. This makes one pass over both lists enough.
            size_t cursor = 0;
            for (const auto& entry : a.entries) {
                const int64_t wanted = a.toUs(entry.timestamp) + 1000000;
                while (cursor < b.entries.size() && b.toUs(b.entries[cursor].timestamp) < wanted) ++cursor;
                if (cursor >= b.entries.size()) break;
                best = std::max(best, entry.pos - b.entries[cursor].pos);
            }
        }
    }
    return best;
}

}  // namespace velora
