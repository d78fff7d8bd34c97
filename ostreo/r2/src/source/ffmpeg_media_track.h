#pragma once

// What the data source needs of a decoding track, beside what the track
// players use of it (MediaTrack): the calls it makes to create, feed,
// reconfigure, interrupt and stop one track per elementary stream of its
// inputs. The decoding track implements it; tracks are made through a
// factory the player core hands to the data source, and reach the data
// source back through TrackSource. Implementations must be thread-safe:
// inputs feed from their own threads while the data source and the player
// control the track from theirs.

#include <cstdint>
#include <functional>
#include <memory>

#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/r2/src/buffer/media_buffer_queue.h"
#include "ostreo/r2/src/buffer/media_track.h"
#include "ostreo/turbo/refcount_ptr.h"

struct AVPacket;
struct AVStream;

namespace velora {

class FFmpegMediaStream;
class TrackSource;
class VeloraStat;

class FFmpegMediaTrack : public MediaTrack {
public:
    // Track types as stored under metadata key 8.
    static constexpr int32_t kTypeVideo = 1;
    static constexpr int32_t kTypeAudio = 2;
    static constexpr int32_t kTypeSubtitle = 3;
    static constexpr int kMetaKeyTrackType = 8;
    static constexpr int kMetaKeyOtherInput = 276;
    static constexpr int kMetaKeyResourceId = 277;
    static constexpr int kMetaKeySubtitleSubType = 278;

    // 0 on success; sets the type and stream keys and the valid mark.
    virtual int init() = 0;
    virtual bool isValid() const = 0;
    // Fed while not selected.
    virtual bool isSmoothSwitch() const = 0;
    virtual void setSmoothSwitch(bool on) = 0;
    // The track's position in the data source's list.
    virtual uint64_t getTrackIndex() const = 0;
    // The demux stream that reads this track's packets (tracks share it).
    virtual std::shared_ptr<FFmpegMediaStream> getStream() const = 0;
    virtual AVStream* getAVStream() const = 0;
    virtual void setPacketJumpThresholdUs(int64_t thresholdUs) = 0;

    // Set by the data source; until then the elementary stream's own start.
    virtual int64_t getStreamStartTimeUs() const = 0;
    virtual void setStreamStartTimeUs(int64_t timeUs) = 0;
    virtual int64_t timeBaseValueToUs(int64_t value) const = 0;
    // Keeps the last packet time (packets without timestamps follow it).
    virtual int64_t getTimeUsFromPacket(const AVPacket* packet) = 0;
    // Negative without a pts.
    virtual int64_t getPtsUsFromPacket(const AVPacket* packet) const = 0;
    virtual int64_t getDurationTimeUsFromPacket(const AVPacket* packet) const = 0;
    virtual int64_t getTrackDurationUs() const = 0;
    // Raw plus decoded queue span.
    virtual int64_t getBufferTimeUs() = 0;

    // Never blocks: a stopped raw queue discards the buffer.
    virtual void queueRawDataBuffer(const turbo::refcount_ptr<MediaBuffer>& buffer, bool firstAfterError) = 0;
    virtual bool rawDataQueueIsFull() = 0;
    // Blocks until the raw queue has room or is stopped (a full unselected
    // track sharing its demux stream with a selected one returns at once).
    virtual void waitForRawQueueNotFull() = 0;
    // Audio: drops one raw packet; video: up to the next key packet.
    virtual void dropPacketsInRawBufferQueue() = 0;

    // Empties both queues; stopPut refuses later raw buffers, stopGet keeps
    // the decoded queue closed to readers.
    virtual void clearAllDataBuffers(bool stopPut, bool stopGet) = 0;
    // Decoded output ending before `timeUs` is dropped (-1: none); with
    // waitForAll the track closes its decoded queue to readers when done and
    // reports onAVTrackDroppingFinished; the data source reopens it
    // (setDecodedQueueGetStopped false) once every track is done.
    virtual void setDropUntilTimeUs(int64_t timeUs, bool waitForAll) = 0;
    virtual void setDecodedQueueGetStopped(bool stopped) = 0;

    // Live catch-up: drop buffered media until at most `maxUs` is left, or
    // up to `timeUs`; both answer the removed duration.
    virtual int64_t dropBufferUntilMeetMaxDurationUs(int64_t maxUs, bool includeDecoded,
                                                     MediaBufferQueue::Mode mode) = 0;
    virtual int64_t dropBufferToTimeUs(int64_t timeUs, bool alsoDecoded) = 0;
    virtual int64_t getFirstRawBufferTimeUs() = 0;

    // The time of the last buffer handed out and of the last seek.
    virtual void setLastGetTime(int64_t timeUs) = 0;
    virtual void setLastGetSeekTime(int64_t timeUs) = 0;
    // Whether the download that reached `bytePosition` runs too far ahead.
    virtual bool onCheckDLBufferLimitPause(int64_t bytePosition) = 0;

    virtual void interruptBlockingCalls() = 0;
    virtual void notifyRealPlayState(bool playing) = 0;

    // The track's figures for the play's statistics, written when the data
    // source commits its own (statCommit).
    virtual void onCollectStat(const std::shared_ptr<VeloraStat>& /*stat*/) {}
    // A still image (cover art) carried as a video stream.
    virtual bool isPictureTrack() const { return false; }
    // Mean time one decode took (µs); -1 when nothing was measured.
    virtual int64_t getAverageDecodeTimeUs() { return -1; }
    // What the track holds past its raw queue: packets inside the decoder
    // plus decoded buffers waiting to be taken.
    virtual int32_t getHeldBufferCount() { return 0; }

    // The raw queue's duration limit (0 or less: none); the buffering check
    // raises it when the demuxer is held by a full queue.
    virtual int64_t getRawQueueMaxBufferTimeUs() { return 0; }
    virtual void updateRawQueueMaxBufferTimeUs(int64_t /*us*/) {}

    int32_t getTrackType() const {
        int32_t type = -1;
        return _metaData.getInt32(kMetaKeyTrackType, type) ? type : -1;
    }
};

// Makes the track of one elementary stream: the data source (as the track
// sees it), the input, the stream, the track's index (its position in the
// data source's list) and the loop-filter value.
using FFmpegMediaTrackFactory = std::function<std::shared_ptr<FFmpegMediaTrack>(
    TrackSource& source, const std::shared_ptr<FFmpegMediaStream>& stream, AVStream* avStream, int32_t trackIndex,
    int32_t loopFilter)>;

}  // namespace velora
