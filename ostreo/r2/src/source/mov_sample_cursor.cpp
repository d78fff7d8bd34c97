/*
 * Simulates the read order of an MP4 demuxer over an index snapshot, so that the next sample of
 * each stream can be told without touching the demuxer. The cursor holds one entry index per
 * stream: a reset sets them to zero, and noted packets and seeks move them. movNextSample picks
 * one stream from such a set of indexes, and movStreamsFollowingSample repeats that pick on its
 * own copy, advancing it as the demuxer would. Streams are numbered by their position in the
 * snapshot's track list; only indexAllStreamSampleEntries keys its result by the track's
 * streamIndex.
 */
#include "ostreo/r2/src/source/mov_sample_cursor.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace velora {
namespace {

// Decode times closer than this are read in file order.
constexpr int64_t kMovFileOrderWindowUs = 1000000;

// Signed, so that an index of -1 compares as smaller than any count, and count minus one is -1 for
// an empty track instead of wrapping round.
int32_t movEntryCount(const StreamIndexTrack& track) { return static_cast<int32_t>(track.entries.size()); }

// Copies the entry into an object of its own, with the time converted to microseconds, so the
// result doesn't point into the snapshot. The index isn't checked here: callers pass one already
// known to lie within the track.
DLMediaDataEntryPtr movEntryOf(const StreamIndexTrack& track, int32_t index) {
    const StreamIndexEntry& entry = track.entries[static_cast<size_t>(index)];
    auto sample = std::make_shared<DLMediaDataEntry>();
    sample->pos = entry.pos;
    sample->size = entry.size;
    sample->timeUs = track.toUs(entry.timestamp);
    sample->index = index;
    return sample;
}

// A time of one stream in another's time base, rounded to nearest.
int64_t movRescale(int64_t value, const StreamIndexTrack& from, const StreamIndexTrack& to) {
    // Multiplied in 128 bits before the one division, so large timestamps neither overflow nor
    // lose precision. With 1/90000 to 1/1000, 135 ticks give 135000 / 90000 = 1.5, which rounds to
    // 2. The source denominator and target numerator must not be zero.
    const __int128 num = static_cast<__int128>(value) * from.timeBaseNum * to.timeBaseDen;
    const __int128 den = static_cast<__int128>(from.timeBaseDen) * to.timeBaseNum;
    const __int128 half = den / 2;
    // Integer division truncates toward zero, so negative values are rounded on their magnitude:
    // -135 ticks become -2, mirroring +135.
    return static_cast<int64_t>(num >= 0 ? (num + half) / den : -((-num + half) / den));
}

// The last key sample at or before `timestamp`; the first sample when the
// time lies before it; -1 otherwise.
int32_t movKeySampleAtOrBefore(const StreamIndexTrack& track, int64_t timestamp) {
    const auto& entries = track.entries;
    if (entries.empty()) return -1;
    // Needs timestamps in ascending order. With entries at 0 (key), 50, 100 (key) and 150, a time
    // of 120 lands on 150 and steps back to index 2; a time of 80 lands on 100 and steps back past
    // 50 to index 0.
    auto after = std::upper_bound(entries.begin(), entries.end(), timestamp,
                                  [](int64_t t, const StreamIndexEntry& e) { return t < e.timestamp; });
    while (after != entries.begin()) {
        --after;
        if (after->key) return static_cast<int32_t>(after - entries.begin());
    }
    // Before the first timestamp, entry 0 is the answer even if it isn't a key sample. Otherwise
    // samples do precede the time but none is a key, which counts as a failed seek.
    return timestamp < entries.front().timestamp ? 0 : -1;
}

// The entry stored exactly at `pos`, or -1; the entries lie in file order.
int32_t movBisectPosition(const std::vector<StreamIndexEntry>& entries, int64_t pos,
                          const IndexSearchInterrupted& interrupted, bool& stopped) {
    int64_t lo = 0;
    // Signed bounds let an empty list start with hi at -1 and skip the loop.
    int64_t hi = static_cast<int64_t>(entries.size()) - 1;
    while (lo <= hi) {
        if (interrupted && interrupted()) {
            // Tells an interruption apart from a plain miss, as both return -1. The flag is never
            // cleared here, so the caller must start it as false.
            stopped = true;
            return -1;
        }
        const int64_t mid = lo + (hi - lo) / 2;
        const int64_t at = entries[static_cast<size_t>(mid)].pos;
        if (at == pos) return static_cast<int32_t>(mid);
        if (at > pos) {
            hi = mid - 1;
        } else {
            lo = mid + 1;
        }
    }
    return -1;
}

}  // namespace

void movCursorReset(MovSampleCursor& cursor, const StreamIndexSnapshot& snapshot, bool seekable) {
    cursor.next.assign(snapshot.tracks.size(), 0);
    cursor.seekable = seekable;
}

void movCursorNotePacket(MovSampleCursor& cursor, const StreamIndexSnapshot& snapshot, int32_t stream, int64_t pos) {
    if (stream < 0 || static_cast<size_t>(stream) >= snapshot.tracks.size() || pos < 0) return;
    // Streams the cursor didn't cover yet start at their first sample. This must come before the
    // reference into the vector is taken, since resizing can move its storage.
    if (cursor.next.size() < snapshot.tracks.size()) cursor.next.resize(snapshot.tracks.size(), 0);
    const auto& entries = snapshot.tracks[static_cast<size_t>(stream)].entries;
    int32_t& next = cursor.next[static_cast<size_t>(stream)];
    // Almost always the sample the cursor expected.
    if (next >= 0 && static_cast<size_t>(next) < entries.size() && entries[static_cast<size_t>(next)].pos == pos) {
        ++next;
        return;
    }
    bool stopped = false;
    int32_t found = movBisectPosition(entries, pos, {}, stopped);
    if (found < 0) {
        // Samples out of file order defeat the bisection.
        const auto it = std::find_if(entries.begin(), entries.end(), [pos](const auto& e) { return e.pos == pos; });
        // An unknown position leaves the stream where it stood.
        if (it == entries.end()) return;
        found = static_cast<int32_t>(it - entries.begin());
    }
    // After the last sample this equals the entry count, which movNextSample treats as a finished
    // stream.
    next = found + 1;
}

void movCursorNoteSeek(MovSampleCursor& cursor, const StreamIndexSnapshot& snapshot, int32_t stream,
                       int64_t timestamp) {
    if (stream < 0 || static_cast<size_t>(stream) >= snapshot.tracks.size()) return;
    if (cursor.next.size() < snapshot.tracks.size()) cursor.next.resize(snapshot.tracks.size(), 0);
    const StreamIndexTrack& seeked = snapshot.tracks[static_cast<size_t>(stream)];
    const int32_t sample = movKeySampleAtOrBefore(seeked, timestamp);
    // The demuxer fails such a seek and stays where it was.
    if (sample < 0) return;
    cursor.next[static_cast<size_t>(stream)] = sample;
    // The other streams are aligned to the key sample actually reached, not to the requested time.
    // If 5 s is asked for and the key sample lies at 4 s, they look for their own key sample at or
    // before 4 s.
    const int64_t seekTime = seeked.entries[static_cast<size_t>(sample)].timestamp;
    for (size_t i = 0; i < snapshot.tracks.size(); ++i) {
        if (i == static_cast<size_t>(stream)) continue;
        const StreamIndexTrack& other = snapshot.tracks[i];
        const int32_t at = movKeySampleAtOrBefore(other, movRescale(seekTime, seeked, other));
        // A stream without a usable key sample keeps its former place.
        if (at >= 0) cursor.next[i] = at;
    }
}

MovNextSample movNextSample(const StreamIndexSnapshot& snapshot, const std::vector<int32_t>& next, bool seekable) {
    MovNextSample best;
    const StreamIndexEntry* bestEntry = nullptr;
    int64_t bestUs = 0;
    const size_t count = std::min(next.size(), snapshot.tracks.size());
    for (size_t i = 0; i < count; ++i) {
        const StreamIndexTrack& track = snapshot.tracks[i];
        const int32_t k = next[i];
        // Skips streams with an unknown place (-1) and those read to their end.
        if (k < 0 || k >= movEntryCount(track)) continue;
        const StreamIndexEntry& entry = track.entries[static_cast<size_t>(k)];
        const int64_t us = track.toUs(entry.timestamp);
        bool take = bestEntry == nullptr;
        if (!take && !seekable) {
            take = entry.pos < bestEntry->pos;
        } else if (!take) {
            const int64_t gap = us > bestUs ? us - bestUs : bestUs - us;
            // Compared with the pick so far. If that lies at 2.0 s and offset 900, a sample at 2.6
            // s and offset 500 replaces it, being within the window and stored earlier; one at 3.5
            // s is 1.5 s away and loses on time. A gap of exactly one second still goes by file
            // order, and equal offsets keep the earlier stream.
            take = gap <= kMovFileOrderWindowUs ? entry.pos < bestEntry->pos : us < bestUs;
        }
        if (take) {
            best = {static_cast<int32_t>(i), k};
            bestEntry = &entry;
            bestUs = us;
        }
    }
    return best;
}

DLMediaDataEntryPtr movSampleEntryAt(const StreamIndexSnapshot& snapshot, int64_t byteOffset, int32_t& stream,
                                     const IndexSearchInterrupted& interrupted) {
    for (size_t i = 0; i < snapshot.tracks.size(); ++i) {
        const StreamIndexTrack& track = snapshot.tracks[i];
        if (track.entries.empty()) continue;
        if (interrupted && interrupted()) return nullptr;
        bool stopped = false;
        const int32_t found = movBisectPosition(track.entries, byteOffset, interrupted, stopped);
        // Ends the whole search, so the remaining tracks aren't tried. As with a miss, the caller
        // gets null and its stream argument is left unwritten.
        if (stopped) return nullptr;
        if (found >= 0) {
            stream = static_cast<int32_t>(i);
            return movEntryOf(track, found);
        }
    }
    return nullptr;
}

std::shared_ptr<std::map<int32_t, DLMediaDataEntryPtr>> movStreamsReadingSampleEntry(
    const StreamIndexSnapshot& snapshot, const MovSampleCursor& cursor, int64_t byteOffset,
    const IndexSearchInterrupted& interrupted) {
    int32_t stream = -1;
    DLMediaDataEntryPtr sample = movSampleEntryAt(snapshot, byteOffset, stream, interrupted);
    if (!sample) return nullptr;
    return movStreamsFollowingSample(snapshot, cursor, stream, std::move(sample));
}

std::shared_ptr<std::map<int32_t, DLMediaDataEntryPtr>> movStreamsFollowingSample(const StreamIndexSnapshot& snapshot,
                                                                                  const MovSampleCursor& cursor,
                                                                                  int32_t first,
                                                                                  DLMediaDataEntryPtr sample) {
    if (!sample) return nullptr;
    auto answer = std::make_shared<std::map<int32_t, DLMediaDataEntryPtr>>();
    answer->emplace(first, std::move(sample));
    const size_t streams = snapshot.tracks.size();
    // The walk runs on a copy, so asking never moves the real cursor. Streams the cursor doesn't
    // cover stay at -1 and are never picked.
    std::vector<int32_t> next(streams, -1);
    std::copy_n(cursor.next.begin(), std::min(streams, cursor.next.size()), next.begin());
    // Bounded: the cursor may stand far from the offset.
    const size_t rounds = streams * 100;
    for (size_t round = 0; round < rounds; ++round) {
        const MovNextSample read = movNextSample(snapshot, next, cursor.seekable);
        if (read.stream < 0 || static_cast<size_t>(read.stream) >= streams) break;
        // Only the first sample met in a stream is recorded, as that is the one read next. Reads
        // of the given sample's own stream just advance the walk.
        if (read.stream != first && answer->find(read.stream) == answer->end()) {
            answer->emplace(read.stream, movEntryOf(snapshot.tracks[static_cast<size_t>(read.stream)], read.index));
            if (answer->size() == streams) break;
        }
        // Stops once every other stream stands at its last sample or beyond: with 10 entries, at
        // index 9 or more. A stream not named by then stays out of the answer.
        bool othersAtEnd = true;
        for (size_t i = 0; i < streams && othersAtEnd; ++i) {
            if (static_cast<int32_t>(i) != first && next[i] < movEntryCount(snapshot.tracks[i]) - 1)
                othersAtEnd = false;
        }
        if (othersAtEnd) break;
        ++next[static_cast<size_t>(read.stream)];
    }
    return answer;
}

std::shared_ptr<std::map<int32_t, std::shared_ptr<DLMediaDataEntryList>>> indexAllStreamSampleEntries(
    const StreamIndexSnapshot& snapshot) {
    const bool any = std::any_of(snapshot.tracks.begin(), snapshot.tracks.end(),
                                 [](const StreamIndexTrack& t) { return !t.entries.empty(); });
    if (!any) return nullptr;
    auto answer = std::make_shared<std::map<int32_t, std::shared_ptr<DLMediaDataEntryList>>>();
    // Once one track has samples, tracks without any still get an entry, holding an empty list.
    for (const StreamIndexTrack& track : snapshot.tracks) {
        auto list = std::make_shared<DLMediaDataEntryList>();
        list->reserve(track.entries.size());
        for (int32_t i = 0; i < movEntryCount(track); ++i) list->push_back(movEntryOf(track, i));
        answer->emplace(track.streamIndex, std::move(list));
    }
    return answer;
}

}  // namespace velora
