// What the data source knows of its inputs' caches: the cached ranges of
// every input merged into one map for the player, the whole-file cache
// percent, the playable time after the playing position and the bytes
// downloaded.

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

#include "ostreo/r2/src/source/ffmpeg_data_source.h"
#include "ostreo/turbo/log.h"

namespace velora {
namespace {

using RangeMap = std::map<int, int>;

// A steady clock is not moved by changes to the system time, so the merge interval stays correct.
// The value is useful for differences and not as a date.
int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The result is never null, so callers can use it unchecked. It is a copy, and merging leaves the
// stream's own ranges alone.
std::shared_ptr<RangeMap> toRangeMap(const std::shared_ptr<std::map<int32_t, int32_t>>& ranges) {
    auto out = std::make_shared<RangeMap>();
    if (ranges) out->insert(ranges->begin(), ranges->end());
    return out;
}

}  // namespace

// Walks both sorted maps once and keeps what is cached in both, plus the longer input's ranges
// past shorterMs. With shorterMs 10000, longer {0:5000, 8000:12000} and shorter {1000:9000} give
// {1000:5000, 8000:9000, 10001:12000}. Ranges within one map are expected not to overlap.
std::shared_ptr<RangeMap> FFmpegDataSource::mergeCachedDurationMap(int shorterMs,
                                                                   const std::shared_ptr<RangeMap>& longer,
                                                                   const std::shared_ptr<RangeMap>& shorter) {
    auto out = std::make_shared<RangeMap>();
    if (!longer) return out;
    static const RangeMap& kEmpty = *new RangeMap();  // never destroyed: threads may use it during exit
    const RangeMap& b = shorter ? *shorter : kEmpty;
    auto bit = b.begin();
    int lastEnd = -1;  // end of the last range added
    int lastStart = 0;
    // Empty ranges are dropped, and a start that is already present keeps its first end.
    auto add = [&](int start, int end) {
        if (start >= end || out->count(start) != 0) return;
        (*out)[start] = end;
        lastStart = start;
        lastEnd = end;
    };
    for (const auto& [s, e] : *longer) {
        // The overlap search stops at the shorter input's end; the rest of the range is handled
        // separately below.
        const int clipped = std::min(e, shorterMs);
        if (s <= shorterMs) {
            // Cached in both: the overlaps with the shorter input's ranges.
            while (bit != b.end()) {
                const auto [bs, be] = *bit;
                // The iterator is not moved on these exits, because the same shorter range may
                // also overlap the next longer one.
                if (bs > clipped) break;
                if (be >= s) add(std::max(s, bs), std::min(be, clipped));
                if (be >= clipped) break;
                ++bit;
            }
        }
        if (e > shorterMs) {
            // Past the shorter input's end only the longer one has media.
            const int start = s > shorterMs ? s : shorterMs + 1;
            // A range that reached the boundary is extended instead of split in two. With
            // shorterMs 10000, 9000:10000 followed by media up to 12000 becomes 9000:12000, so a
            // position at the seam stays covered.
            if (start == shorterMs + 1 && lastEnd == shorterMs && out->count(lastStart) != 0) {
                (*out)[lastStart] = e;
                lastEnd = e;
            } else {
                add(start, e);
            }
        }
    }
    return out;
}

// Rebuilds the merged map from the given stream and all others, reports it to the player and
// stores it for the playable-time queries. With several inputs it runs at most once a second
// unless forced.
void FFmpegDataSource::onCachedPositionsUpdate(const std::shared_ptr<FFmpegMediaStream>& stream, bool force) {
    if (_mediaPlayer == nullptr || !stream) return;
    const auto streams = getStreams();
    if (streams.empty()) return;
    const int64_t dur = stream->getDurationMs();
    if (dur < 1) return;
    auto state = stream->getCachedState();
    bool complete = state.completed;
    int64_t cached = state.cachedMs;
    auto map = toRangeMap(state.ranges);
    int64_t total = dur;
    int64_t shortest = dur;
    if (streams.size() > 1) {
        const int64_t now = nowMs();
        {
            std::lock_guard guard(_cacheLock);
            // The time is tested and stamped under one lock, so two callers cannot both pass
            // within the same second.
            if (!force && _lastCacheMergeMs > 0 && now - _lastCacheMergeMs < 1000) return;
            _lastCacheMergeMs = now;
        }
        for (const auto& other : streams) {
            if (other == stream) continue;
            const int64_t d = other->getDurationMs();
            // One input of unknown length makes the merge impossible, so the update is given up
            // and the previous map stays in place.
            if (d < 1) return;
            auto otherState = other->getCachedState();
            complete = complete && otherState.completed;
            cached += otherState.cachedMs;
            auto otherMap = toRangeMap(otherState.ranges);
            // The accumulated map counts as an input of the shortest duration.
            const int shorterMs = static_cast<int>(std::min(shortest, d));
            // The map with the longer duration must come first, since the merge adds media past
            // the shorter end from that argument alone.
            map = shortest > d ? mergeCachedDurationMap(shorterMs, map, otherMap)
                               : mergeCachedDurationMap(shorterMs, otherMap, map);
            shortest = std::min(shortest, d);
            total += d;
        }
    }
    if (!map->empty()) {
        _mediaPlayer->onCachedPositionsUpdate(map, complete);
        // Cached time is summed over the inputs before dividing: 5000 of 10000 ms and 4000 of 8000
        // ms give 9000 / 18000, or 50 percent.
        int64_t pct = static_cast<int64_t>(static_cast<float>(cached) / static_cast<float>(total) * 100.0f);
        // 100 only once the cache is complete.
        if (pct >= 100) pct = 99 + (complete ? 1 : 0);
        notifyDataSourceMsg(1008, pct, 0, std::string());
    }
    // The lock is taken after the player calls, so it is not held during them. An empty map is
    // stored too and clears the earlier ranges.
    std::lock_guard guard(_cacheLock);
    _cachedPositions = map;
}

// Any stream will do as the starting point, because the update visits the others itself.
void FFmpegDataSource::notifyCachedPositionsUpdate(bool force) {
    const auto streams = getStreams();
    if (!streams.empty()) onCachedPositionsUpdate(streams.front(), force);
}

int64_t FFmpegDataSource::getPlayableTimeUsByCacheMap() {
    std::shared_ptr<RangeMap> map;
    {
        // Copying the pointer under the lock is enough: an update installs a new map, so the scan
        // can run unlocked.
        std::lock_guard guard(_cacheLock);
        map = _cachedPositions;
    }
    if (!map) return 0;
    const int64_t pos = getCurrentPositionUs() / 1000;
    for (const auto& [start, end] : *map) {
        // The end is exclusive, so a position exactly at it is not playable. At 4000 ms, a range
        // 1000:5000 gives 5000000 us.
        if (start <= pos && pos < end) return static_cast<int64_t>(end) * 1000;
    }
    return 0;
}

// Measures the remaining length instead of the end: at 4000 ms in a range 1000:5000 it returns
// 1000. 0 means the position is not cached.
int64_t FFmpegDataSource::getPlayableDurMsAfterCurPos() {
    std::shared_ptr<RangeMap> map;
    {
        std::lock_guard guard(_cacheLock);
        map = _cachedPositions;
    }
    if (!map) return 0;
    const int64_t pos = getCurrentPositionUs() / 1000;
    for (const auto& [start, end] : *map) {
        if (start <= pos && pos < end) return end - pos;
    }
    return 0;
}

int64_t FFmpegDataSource::getPlayableTimeUs() {
    const int64_t byCache = getPlayableTimeUsByCacheMap();
    // 0 means the cache map does not cover the position, so the newest time among the last packets
    // received is used instead.
    if (byCache != 0) return byCache;
    int64_t newest = 0;
    std::lock_guard guard(_trackLock);
    for (const auto& buffer : _lastPacketBuffers) {
        if (buffer) newest = std::max(newest, buffer->getTimeUs());
    }
    return newest;
}

bool FFmpegDataSource::isFileCacheCompleted() {
    const auto streams = getStreams();
    // Needed because all_of would report an empty list as completely cached.
    if (streams.empty()) return false;
    return std::all_of(streams.begin(), streams.end(),
                       [](const auto& stream) { return stream->getCachedState().completed; });
}

void FFmpegDataSource::getDataSourceSize(int64_t& total, int64_t& downloaded, int64_t& headerWrote) {
    const auto streams = getStreams();
    // Without streams the output arguments keep the caller's values.
    if (streams.empty()) return;
    total = 0;
    downloaded = 0;
    headerWrote = 0;
    for (size_t i = 0; i < streams.size(); ++i) {
        int64_t t = 0;
        int64_t d = 0;
        int64_t h = 0;
        streams[i]->getDataSourceSize(t, d, h);
        // A negative size is left out of the sum so that it cannot reduce the total of the other
        // inputs.
        if (t >= 0) total += t;
        if (d >= 0) downloaded += d;
        // The header figure comes from the first input alone and is not summed.
        if (i == 0 && h > 0) headerWrote = h;
    }
}

void FFmpegDataSource::getPreviewInfos(DownloadUserInfoProvider::PreviewInfoSet& infos) {
    // An input that is not open yet answers nothing.
    for (const auto& stream : getStreams()) {
        // The search stops at the first input that leaves the set filled, so later ones are not
        // asked.
        stream->getPreviewInfos(infos);
        if (!infos.empty()) return;
    }
}

void FFmpegDataSource::onDataBytesUpdate(int64_t downloaded, int64_t /*cached*/, int64_t /*total*/) {
    if (downloaded < 1 || _mediaPlayer == nullptr) return;
    const auto streams = getStreams();
    int64_t bytes = downloaded;
    // The argument covers the reporting input alone, so with several inputs the total is read from
    // all of them.
    if (streams.size() > 1) {
        bytes = 0;
        for (const auto& stream : streams) bytes += stream->getDownloadedBytes();
    }
    _mediaPlayer->onDownloadedBytesUpdate(bytes);
}

}  // namespace velora
