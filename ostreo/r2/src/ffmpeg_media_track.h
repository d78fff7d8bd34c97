#pragma once

// What the data source needs of a decoding track: the calls it makes to
// create, feed, reconfigure, interrupt and stop one track per elementary
// stream of its inputs. The decoding track implements it; tracks are made
// through a factory the player core hands to the data source. Implementations
// must be thread-safe: inputs feed from their own threads while the data
// source and the player control the track from theirs.

#include <cstdint>
#include <functional>
#include <memory>

#include "ostreo/r2/src/media_buffer.h"
#include "ostreo/r2/src/media_meta_data.h"
#include "ostreo/turbo/refcount_ptr.h"

struct AVPacket;
struct AVStream;

namespace velora {

class FFmpegDataSource;
class FFmpegMediaStream;

class FFmpegMediaTrack {
public:
    // Track types as stored under metadata key 8.
    static constexpr int32_t kTypeVideo = 1;
    static constexpr int32_t kTypeAudio = 2;
    static constexpr int32_t kTypeSubtitle = 3;
    static constexpr int kMetaKeyTrackType = 8;
    static constexpr int kMetaKeyOtherInput = 276;
    static constexpr int kMetaKeyResourceId = 277;
    static constexpr int kMetaKeySubtitleSubType = 278;

    virtual ~FFmpegMediaTrack() = default;

    // 0 on success; sets the type and stream keys and the valid mark.
    virtual int init() = 0;
    virtual bool isValid() const = 0;
    virtual bool isSelected() const = 0;
    virtual void setSelected(bool selected) = 0;
    // Fed while not selected.
    virtual bool isSmoothSwitch() const = 0;
    virtual void setSmoothSwitch(bool on) = 0;
    virtual int32_t getTrackIndex() const = 0;
    virtual std::shared_ptr<FFmpegMediaStream> getStream() const = 0;
    virtual AVStream* getAVStream() const = 0;
    virtual void setPacketJumpThresholdUs(int64_t thresholdUs) = 0;

    // Set by the data source; until then the elementary stream's own start.
    virtual int64_t getStreamStartTimeUs() = 0;
    virtual void setStreamStartTimeUs(int64_t timeUs) = 0;
    virtual int64_t timeBaseValueToUs(int64_t value) = 0;
    virtual int64_t getTimeUsFromPacket(const AVPacket* packet) = 0;
    // Negative without a pts.
    virtual int64_t getPtsUsFromPacket(const AVPacket* packet) = 0;
    virtual int64_t getDurationTimeUsFromPacket(const AVPacket* packet) = 0;
    virtual int64_t getTrackDurationUs() = 0;
    // Raw plus decoded queue span.
    virtual int64_t getBufferTimeUs() = 0;

    // Must not block the caller beyond the queue's own limit rule.
    virtual void queueRawDataBuffer(const turbo::refcount_ptr<MediaBuffer>& buffer, bool firstAfterError) = 0;
    virtual bool rawDataQueueIsFull() = 0;
    // Blocks until the raw queue has room or is stopped.
    virtual void waitForRawQueueNotFull() = 0;
    // Audio: drops raw packets; video: up to the next key packet. Reports the
    // drop with onTrackDropPacketsInRawBuffer.
    virtual void dropPacketsInRawBufferQueue() = 0;

    // Empties both queues; stopPut refuses later raw buffers, stopGet keeps
    // the decoded queue closed to readers.
    virtual void clearAllDataBuffers(bool stopPut, bool stopGet) = 0;
    virtual bool isSeekable() = 0;
    virtual void onSelectionChanged() = 0;
    // Decoded output ending before `timeUs` is dropped (-1: none); with
    // waitForAll the track reports onAVTrackDroppingFinished when done.
    virtual void setDropUntilTimeUs(int64_t timeUs, bool waitForAll) = 0;

    // Live catch-up: drop buffered media until at most `maxUs` is left, or
    // up to `timeUs`; both answer the removed duration.
    virtual int64_t dropBufferUntilMeetMaxDurationUs(int64_t maxUs, bool force) = 0;
    virtual int64_t dropBufferToTimeUs(int64_t timeUs, bool force) = 0;
    virtual int64_t getFirstRawBufferTimeUs() = 0;

    virtual void interruptBlockingCalls() = 0;
    virtual void stop() = 0;
    virtual void notifyRealPlayState(bool playing) = 0;

    int32_t getTrackType() const {
        int32_t type = -1;
        return _metaData.getInt32(kMetaKeyTrackType, type) ? type : -1;
    }
    MediaMetaData& getMetaData() { return _metaData; }

protected:
    MediaMetaData _metaData;
};

// Makes the track of one elementary stream: the data source, the input, the
// stream, the track's index (its position in the data source's list) and the
// loop-filter value.
using FFmpegMediaTrackFactory = std::function<std::shared_ptr<FFmpegMediaTrack>(
    FFmpegDataSource* source, const std::shared_ptr<FFmpegMediaStream>& stream, AVStream* avStream, int32_t trackIndex,
    int32_t loopFilter)>;

// One compressed packet routed from an input to its track.
class FFmpegPacketBuffer final : public MediaBuffer {
public:
    // Takes over the packet's references; `packet` is left blank.
    FFmpegPacketBuffer(AVPacket* packet, int64_t timeUs, int64_t durationUs);
    ~FFmpegPacketBuffer() override;

    const uint8_t* getData() const override;
    uint64_t getDataSize() const override;
    bool isKeyPacket() const override { return _isKeyPacket; }
    const AVPacket* packet() const { return _packet; }

private:
    AVPacket* _packet;
    bool _isKeyPacket = false;
};

}  // namespace velora
