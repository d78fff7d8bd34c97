#pragma once

// A demuxed input's sample index kept apart from the demuxer (per elementary
// stream: byte position, time stamp, size, key mark) and the searches the
// download side asks of it: byte offset to time, time to byte offset, the
// playable time ranges of cached byte ranges, movie-fragment positions and
// the audio/video byte distance. Plain data and pure functions; the owner
// guards a snapshot with its own lock. Times are truncated integer
// arithmetic in the stream's time base, as the callers expect.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velora {

struct StreamIndexEntry {
    int64_t pos = 0;
    int64_t timestamp = 0;
    int32_t size = 0;
    bool key = false;
};

struct StreamIndexTrack {
    int32_t streamIndex = 0;
    // Codec type numbers of the demuxer: 0 video, 1 audio, 3 subtitle.
    int32_t codecType = -1;
    int32_t timeBaseNum = 1;
    int32_t timeBaseDen = 1;
    std::vector<StreamIndexEntry> entries;

    int64_t toMs(int64_t value) const { return timeBaseNum * value * 1000 / timeBaseDen; }
    int64_t toUs(int64_t value) const { return timeBaseNum * value * 1000000 / timeBaseDen; }
    bool isAudioOrVideo() const { return codecType == 0 || codecType == 1; }
};

struct StreamIndexSnapshot {
    int64_t durationMs = -1;
    // Bits per second of the container, else the sum of the codecs'; 0 unknown.
    int64_t bitRate = 0;
    std::vector<StreamIndexTrack> tracks;
};

enum class IndexPositionType : int32_t {
    kNearest = 0,
    kAtOrAfter = 1,
    kKeyFrameAtOrBefore = 2,
};

// Answers true when a long search must give up.
using IndexSearchInterrupted = std::function<bool()>;

// Time in ms of a byte offset (first stream with entries), or -1. A total
// size above 0 maps offsets at or past it to the duration.
int64_t indexFindMatchPositionMs(const StreamIndexSnapshot& snapshot, int64_t byteOffset, bool floorEntry,
                                 int64_t totalSize, bool allowWithoutDuration,
                                 const IndexSearchInterrupted& interrupted);
// Time in us of a byte offset within one stream, or -1.
int64_t indexFindMatchPositionUs(const StreamIndexTrack& track, int64_t byteOffset, bool floorEntry,
                                 const IndexSearchInterrupted& interrupted);
// Byte offset of a time in ms over the audio and video streams; 0 for time
// 0, fileSize - 1 at or past the duration, -1 when nothing answers.
int64_t indexFindMatchBytePosition(const StreamIndexSnapshot& snapshot, int64_t timeMs, int64_t fileSize,
                                   IndexPositionType type, const IndexSearchInterrupted& interrupted);

// "time_ms:offset,..." as (time us, offset); a part that is not a number reads 0.
std::vector<std::pair<int64_t, int64_t>> parseMoofInfo(const std::string& text);
int64_t indexFindMoofPosition(const std::vector<std::pair<int64_t, int64_t>>& table, int64_t timeUs, int64_t fileSize,
                              IndexPositionType type);

// Time ranges (ms) that every audio and video stream can play from the cached
// byte ranges; null when no stream qualifies or on interruption.
std::shared_ptr<std::map<int32_t, int32_t>> indexPlayableRange(const StreamIndexSnapshot& snapshot,
                                                               const std::map<int64_t, int64_t>& cachedBytes,
                                                               const IndexSearchInterrupted& interrupted);

// Largest byte distance between a sample of one stream and the sample of
// another stream one second later; 0 without streams.
int64_t indexMaxPositionDelta(const StreamIndexSnapshot& snapshot);

}  // namespace velora
