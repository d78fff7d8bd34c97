/*
 * Runs decoding for one track: each pass takes a raw buffer, decodes, skips or drops it, and puts
 * the outcome on the decoded queue. Seek and end markers travel through the raw queue with the
 * packets, so they take effect in stream order. pass() feeds the decoder, fallBackOrOutput()
 * replaces a failing hardware decoder and replays its last group, and output() finishes and queues
 * what came out. prepareSeek() raises _seeking, and output() discards buffers until pass() meets
 * the seek marker. The decoder, the audio converter and the frame rate calculator are each guarded
 * by a mutex of their own.
 */
#include "ostreo/r2/src/track/decode_loop.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
}

#include "ostreo/r2/src/buffer/audio_format_converter.h"
#include "ostreo/r2/src/decoder/nal_helper.h"
#include "ostreo/r2/src/buffer/ffmpeg_packet_buffer.h"
#include "ostreo/r2/src/buffer/media_meta_data.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/log.h"

namespace velora {
namespace {

// The steady clock does not jump with wall-clock changes, so differences between two calls are
// real elapsed time.
int64_t loopSteadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

turbo::refcount_ptr<MediaBuffer> loopErrorBuffer(int64_t timeUs, int32_t code) {
    turbo::refcount_ptr<MediaBuffer> b = MediaBuffer::createFlagedMediaBuffer(MediaBuffer::FLAG_ERROR, timeUs);
    b->_errorCode = code;
    return b;
}

bool loopHasFlag(const turbo::refcount_ptr<MediaBuffer>& b, uint32_t flag) { return (b->getFlags() & flag) != 0; }

}  // namespace

// Host, queues and metadata are kept by reference and must outlive the loop. A null stream gives
// codec type -1, FFmpeg's unknown media type.
DecodeLoop::DecodeLoop(DecodeLoopHost& host, AVStream* stream, AVCodecContext* codecContext, MediaBufferQueue& rawQueue,
                       MediaBufferQueue& decodedQueue, MediaMetaData& metaData)
    : _host(host),
      _stream(stream),
      _codecContext(codecContext),
      _rawQueue(rawQueue),
      _decodedQueue(decodedQueue),
      _metaData(metaData),
      _codecType(stream != nullptr ? stream->codecpar->codec_type : -1) {}

DecodeLoop::~DecodeLoop() = default;

void DecodeLoop::setDecoder(std::shared_ptr<MediaDecoder> decoder) {
    std::lock_guard lock(_decoderMutex);
    _decoder = std::move(decoder);
}

// Returns a shared copy, so a decoder that is replaced meanwhile stays alive until the caller is
// done with it.
std::shared_ptr<MediaDecoder> DecodeLoop::decoder() const {
    std::lock_guard lock(_decoderMutex);
    return _decoder;
}

void DecodeLoop::setNalHelper(std::unique_ptr<NalHelper> helper) { _nalHelper = std::move(helper); }

// A packet without data is FFmpeg's signal to drain. The flag lets pass() tell it from stream
// packets, and the lost-pts mark says that its time means nothing.
turbo::refcount_ptr<MediaBuffer> DecodeLoop::makeDrainPacket() const {
    AVPacket* p = av_packet_alloc();
    p->stream_index = _stream->index;
    turbo::refcount_ptr<MediaBuffer> b(new FFmpegPacketBuffer(p, INT64_MIN, 0));
    b->_flags = MediaBuffer::FLAG_DECODER_PACKET;
    b->setLostPts(true);
    return b;
}

// Handles one raw buffer. True means the loop can go on with another pass, also when the packet
// was dropped or gave no picture; false means the track is stopped, deselected or ended, or could
// not switch decoders.
bool DecodeLoop::pass() {
    if (_ended || !_started || !_selected) return false;
    std::shared_ptr<MediaDecoder> decoder = this->decoder();
    turbo::refcount_ptr<MediaBuffer> b;
    // A packet the decoder has not consumed goes before any new one. A leftover drain packet is
    // not retried: the end-of-stream branch makes a fresh one when needed.
    if (decoder) b = decoder->takeRawBuffer();
    if (!b || loopHasFlag(b, MediaBuffer::FLAG_DECODER_PACKET)) {
        // Replayed packets come before the queue because they precede everything still queued in
        // decode order.
        if (!_replay.empty()) {
            b = std::move(_replay.front());
            _replay.pop_front();
        } else {
            b = _rawQueue.get();
        }
        // Counted just when newly taken; a packet handed back by the decoder was counted on its
        // first pass.
        if (b->isDataBuffer()) ++_decoderHeldCount;
    }
    const uint32_t flags = b->getFlags();
    if ((flags & MediaBuffer::FLAG_SEEK) != 0) {
        // Flushing empties the decoded queue, so the marker has to be put after it. The consumer
        // then meets the marker before any buffer of the new position.
        flushTrackBuffers();
        if (isVideo() && _videoCheckPoint != nullptr) _videoCheckPoint->onFlush();
        if (isAudio() && _audioCheckPoint != nullptr) _audioCheckPoint->onFlush();
        _decodedQueue.put(b);
        _firstPacketAfterSeek = true;
        _firstFrameTimeAfterSeekUs = -1;
        _decodedSinceFlush = 0;
        // From here on output() stops discarding: whatever is decoded next lies behind the marker.
        _seeking = false;
        _audioDrained = false;
        _audioDrainPasses = 0;
        _videoDraining = false;
        return true;
    }
    if ((flags & MediaBuffer::FLAG_BUFFERING_STARTED) != 0) {
        // The count restarts from what is still queued. doDecodeBuffer() measures lag once it
        // reaches 10, so time spent buffering is not taken for slow decoding at once.
        _decodedSinceFlush = static_cast<int32_t>(_decodedQueue.getDataBufferCount());
        return true;
    }
    if ((flags & (MediaBuffer::FLAG_END_OF_STREAM | MediaBuffer::FLAG_ERROR)) != 0) {
        if ((flags & MediaBuffer::FLAG_END_OF_STREAM) != 0 && isVideo() && !_videoDraining) {
            // Packets that gave nothing before the end (a damaged group, or
            // frame threads still filling) say nothing about what the
            // decoder holds: only drain passes that give nothing end it.
            _videoDraining = true;
            _consecutiveNoOutput = 0;
        }
        // The counter goes up after each empty pass, so values 0 to 9 allow another drain and the
        // tenth empty pass in a row ends it. A picture sets it back to 0.
        if ((flags & MediaBuffer::FLAG_END_OF_STREAM) != 0 && isVideo() && _consecutiveNoOutput <= 9 &&
            _pendingDecodeCount >= 1) {
            // The decoder still holds pictures: drain it, then see the end again.
            _rawQueue.put(makeDrainPacket());
            // The end marker goes in behind the drain packet, so it comes back after the drain has
            // been decoded and the test runs again.
            _rawQueue.put(b);
            return true;
        }
        if ((flags & MediaBuffer::FLAG_END_OF_STREAM) != 0 && isAudio()) {
            // A drain pass that yields no data sets _audioDrained. The pass limit ends the
            // exchange even if the decoder keeps giving data.
            if (!_audioDrained && _audioDrainPasses < kMaxAudioDrainPasses) {
                // A decoder with frame threads holds a packet per thread:
                // without draining, the stream's last samples are lost.
                ++_audioDrainPasses;
                _rawQueue.put(makeDrainPacket());
                _rawQueue.put(b);
                return true;
            }
            // Samples still held by the resampler and the speed stage belong before the end
            // marker.
            for (auto& tail : takeAudioTails()) _decodedQueue.put(tail);
        }
        // Called for its side effect: a buffer without data clears the drop target, so a seek
        // beyond the last frame also finishes. The result does not matter, as the marker is queued
        // either way.
        shouldDropFrame(b);
        _decodedQueue.put(b);
        return true;
    }
    if ((flags & MediaBuffer::FLAG_NO_BUFFER) != 0) return true;

    ++_takenPacketCount;
    const bool videoPass = isVideo() && b->isDataBuffer();
    AVPacket* packet = packetOf(b.get());
    if (videoPass && _nalHelper) _nalHelper->logRawBufferInfo(b);

    const auto skip = [&] {
        ++_droppedNonRefPackets;
        _lagFrameCount = 0;
        return true;
    };
    const bool audioDrain = isAudio() && loopHasFlag(b, MediaBuffer::FLAG_DECODER_PACKET);
    const int64_t target = _dropTargetUs;
    // Applies to packets that end before the target: with target 5000000, one at 4960000 lasting
    // 40000 ends exactly there and is kept. Audio goes at once. Video goes if the NAL helper finds
    // it droppable; otherwise it is decoded, since later pictures may refer to it, and
    // shouldDropFrame() removes its picture.
    if (target >= 1 && !audioDrain && b->getTimeUs() + b->getDurationUs() < target) {
        if (!isVideo()) return skip();
        if (!b->isLostPts() && _nalHelper && packet != nullptr && _nalHelper->checkPacketDroppable(packet))
            return skip();
    }

    // _lagFrameCount comes from doDecodeBuffer() and is 1 to 3 while decoding trails playback. Key
    // packets are exempt because decoding can restart at them.
    if (videoPass && _videoCheckPoint != nullptr && _lagFrameCount > 0 && !b->isKeyPacket()) {
        const int64_t playing = _videoCheckPoint->getCurrentPlayingTimeUs(_lastDecodedTimeUs);
        const auto* pb = dynamic_cast<const FFmpegPacketBuffer*>(b.get());
        const int64_t nextKey = pb != nullptr ? pb->nextKeyTimeUs() : 0;
        const int64_t lag = playing - nextKey;
        // Once playback is past the next key packet by more than the threshold, everything before
        // that packet is already late. Skipping straight to it costs no picture that could still
        // be shown on time.
        if (nextKey >= 1 && lag > kLagDropThresholdUs) {
            const uint32_t n = dropPacketsUntilNextKeyPacket();
            if (n > 0) noteSkippedPictures();
            VLOGD("drop to next key packet, curPlayingTimeUs:%" PRId64 ", curPacketTimeUs:%" PRId64
                  ", keyPacketTimeUs:%" PRId64 ", count:%u, laggingUs:%" PRId64,
                  playing, b->getTimeUs(), nextKey, n, lag);
            if (n > 0) {
                _decoderHeldCount = 0;
                if (decoder) {
                    // The decoder's references belong to the group just abandoned, so it starts
                    // clean at the key packet. The current packet is left undecoded too.
                    decoder->flush();
                    decoder->setRawBuffer(nullptr);
                }
                _videoCheckPoint->onDroppedFrames(static_cast<int32_t>(n), static_cast<int32_t>(lag));
                _host.onTrackDropPacketsInRawBuffer(static_cast<int32_t>(n), lag);
                if (auto stat = _host.stat()) {
                    stat->setEventTrackStat(
                        VeloraStat::EVENT_STAT_KEY_DROP_FRAME,
                        {{std::string(VeloraStat::EVENT_STAT_FIELD_KEY_DROP_FRAME_COUNT), std::to_string(n)},
                         {std::string(VeloraStat::EVENT_STAT_FIELD_KEY_REF_TIME_DIFF_MS), std::to_string(lag / 1000)}});
                }
                _lagFrameCount -= static_cast<int32_t>(n);
                return true;
            }
            _lagFrameCount = 0;
        } else if (_nalHelper && packet != nullptr && _nalHelper->checkPacketDroppable(packet)) {
            // With a smaller lag a single droppable picture is left out, and the count goes down
            // by one for it: a lag of 3 can cost up to three such pictures.
            ++_droppedNonRefPackets;
            --_lagFrameCount;
            noteSkippedPictures();
            return true;
        } else {
            // Others may refer to this picture, so it is decoded, and the lag is measured afresh
            // on the next output.
            _lagFrameCount = 0;
        }
    }

    if (_firstPacketAfterSeek) {
        VLOGI("first packet after seek, type:%d, timeUs:%" PRId64, _codecType, b->getTimeUs());
        _firstPacketAfterSeek = false;
        _recordFirstFrameTimeAfterSeek = true;
        if (isVideo()) {
            // True means another seek was requested. The packet is abandoned, and that seek's
            // marker sets _firstPacketAfterSeek again.
            if (packet != nullptr && seekBackOnInvalidKeyPacketIfNeeded(packet)) return true;
            _notifyFirstFrameAfterSeek = true;
        }
    }
    std::shared_ptr<RenderFpsCalculator> calculator;
    if (videoPass) {
        // Raised for a video packet here and lowered for a picture in output(). The end-of-stream
        // branch drains while it is at least 1.
        ++_pendingDecodeCount;
        std::lock_guard lock(_calculatorMutex);
        // The copy lets the calls below run without the lock and keeps the calculator alive if it
        // is replaced meanwhile.
        calculator = _frameRateCalculator;
    }
    if (calculator) {
        // Each start needs its matching end: the drop path reports true itself, and the guard
        // below reports false on every other way out.
        calculator->onRenderStart(b->getTimeUs());
        if (calculator->checkDropFrame()) {
            if (videoPass) noteSkippedPictures();
            _host.onTrackDropPacketsInRawBuffer(1, 0);
            calculator->onRenderEnd(true);
            return true;
        }
    }
    // Whatever the rest of the pass does, the frame's slot ends with it.
    struct RenderEndGuard {
        RenderFpsCalculator* calculator;
        ~RenderEndGuard() {
            if (calculator != nullptr) calculator->onRenderEnd(false);
        }
    } renderEnd{calculator.get()};

    if (!decoder) {
        // No decoder left (a switch to software failed): end the track with
        // an error instead of decoding into nothing.
        VLOGW("no decoder for track %d", _stream->index);
        _decodedQueue.put(loopErrorBuffer(b->getTimeUs(), kNoDecoder));
        _ended = true;
        return false;
    }
    // The packet is handed over first; doDecodeBuffer() then asks the same decoder for output.
    decoder->setRawBuffer(b);
    turbo::refcount_ptr<MediaBuffer> d = doDecodeBuffer();
    if (audioDrain && !d->isDataBuffer()) _audioDrained = true;
    if (d->getFlags() == MediaBuffer::FLAG_NO_BUFFER) {
        ++_consecutiveNoOutput;
    } else {
        _consecutiveNoOutput = 0;
        if (d->getFlags() == MediaBuffer::FLAG_ERROR) {
            // Zero means no error recorded yet, so later errors raise the count but leave the
            // first code and time alone.
            if (_firstDecodeErrorCode == 0) {
                _firstDecodeErrorCode = d->getErrorCode();
                _firstDecodeErrorTimeUs = loopSteadyUs();
                VLOGW("_statFirstDecodeErrorCode:%d", _firstDecodeErrorCode.load());
            }
            ++_decodeErrorCount;
            if (isAudio()) {
                // Silence in place of the failed packet keeps audio on time.
                std::lock_guard lock(_audioMutex);
                // The silent buffer takes its format from the converter's source. Before a
                // converter exists the error buffer stays, and output() discards it.
                if (_audioConverter) {
                    d = MediaBuffer::createAudioSilentBuffer(_audioConverter->_source, b->getTimeUs(),
                                                             b->getDurationUs());
                }
            }
        }
    }
    return fallBackOrOutput(b, d);
}

// Switches to software decoding when a hardware video decoder reports an error or a render error
// is pending; anything else goes straight to output(). After a switch the current output is not
// shown, because replay decodes that packet again.
bool DecodeLoop::fallBackOrOutput(const turbo::refcount_ptr<MediaBuffer>& packet,
                                  turbo::refcount_ptr<MediaBuffer> decoded) {
    std::shared_ptr<MediaDecoder> decoder = this->decoder();
    if (!(decoder && decoder->isHardwareDecoder() && isVideo())) return output(packet, decoded);
    int32_t errorCode = 0;
    int32_t delayedInit = 0;
    const int32_t renderError = _pendingRenderError;
    if (!loopHasFlag(decoded, MediaBuffer::FLAG_ERROR)) {
        if (renderError == 0) return output(packet, decoded);
        // Render errors are reported 100000 lower than their code: 3 would become -99997.
        errorCode = renderError - 100000;
        VLOGI("will switch to sw decoder due to render error:%d", renderError);
    } else {
        delayedInit = decoder->getDelayedInitFailedCode();
        if (delayedInit < 0) _hwInitResult = delayedInit;
        errorCode = decoded->getErrorCode();
        VLOGI("will switch to sw decoder due to decode error:%d", errorCode);
    }
    if (errorCode == 0) return output(packet, decoded);
    // After a plain decode error the hardware decoder can recover at a key packet near the head of
    // the queue, so the switch is put off and this packet is given up. Render errors and a failed
    // delayed start skip this way out.
    if (renderError == 0 && delayedInit == 0 && _rawQueue.hasKeyPacketInQueueHead(2)) return true;

    _pendingRenderError = 0;
    _hwDecodeErrorCode = errorCode;
    if (auto stat = _host.stat()) {
        stat->setStat(VeloraStat::STAT_KEY_HW_INFO_HW_DECODE_FAIL_CODE, errorCode, true);
        stat->setStat(VeloraStat::STAT_KEY_HW_DECODE_VIDEO_FAIL_TIME, static_cast<long>(packet->getTimeUs() / 1000),
                      true);
        if (decoder->isRenderFailed()) stat->setStat(VeloraStat::STAT_KEY_HW_RENDER_FAIL, std::string_view("1"), true);
        decoder->getStatData(stat);
    }
    // The failed packet and the group before it are decoded again by the
    // software decoder, which cannot start mid-group.
    MediaDecoder::ReplayGroup group = decoder->takeReplayGroup();
    // The group had to be taken before this point, because the old decoder is stopped and released
    // below.
    std::shared_ptr<MediaDecoder> replacement;
    {
        // Held from stop to assignment, so decoder() waits and does not return the stopped decoder
        // or the gap in between. The local copy still keeps the old object alive until the method
        // returns.
        std::lock_guard lock(_decoderMutex);
        _decoder->stop();
        _decoder.reset();
        replacement = _host.createAndInitFFmpegDecoder();
        _decoder = replacement;
        VLOGI("this:%p, new decoder:%p, use decoder:sw", static_cast<void*>(this),
              static_cast<void*>(replacement.get()));
    }
    _minDecodingBufferCount = 0;
    if (replacement && _codecContext != nullptr) {
        // Packets a decoder may hold without being behind: reorder depth, plus codec delay in
        // software. With 2 and 1 that is 3, and output() pulls extra pictures above it.
        _minDecodingBufferCount =
            std::max(0, _codecContext->has_b_frames + (replacement->isHardwareDecoder() ? 0 : _codecContext->delay));
    }
    if (replacement && replacement->start()) {
        VLOGI("switched to using sw decoder for [%s], errCode=%d",
              _codecContext != nullptr ? avcodec_get_name(_codecContext->codec_id) : "", errorCode);
        if (_videoCheckPoint != nullptr) {
            // The task keeps a bare pointer, so the check point has to outlive the queued call.
            MediaTrack::VideoCheckPoint* checkPoint = _videoCheckPoint;
            _host.postToDecodeQueue([checkPoint, errorCode] { checkPoint->onDowngradedToSwDecoder(errorCode); });
        }
        {
            std::lock_guard lock(_decodedQueue._mutex);
            // Turned off for the new decoder until output() sets it from isUsedPocReorder() before
            // queuing the next picture.
            _decodedQueue._sortByTime = false;
        }
        _replay.assign(group.packets.begin(), group.packets.end());
        // Replay decodes the whole group again, including pictures already delivered. output()
        // drops those by matching their times against this set.
        _replayShownUs = std::set<int64_t>(group.shownTimesUs.begin(), group.shownTimesUs.end());
        if (!_replay.empty()) VLOGI("replaying %zu packets from the last key packet", _replay.size());
        return true;
    }
    VLOGW("switching to sw decoder failed");
    // If no replacement was created, a later pass finds no decoder, queues a kNoDecoder error and
    // ends the track.
    _decodedQueue.put(decoded);
    return false;
}

// Finishes a decoded buffer and queues it, then may pull further pictures from the decoder in the
// same pass. Errors and empty results end here without being queued.
bool DecodeLoop::output(const turbo::refcount_ptr<MediaBuffer>& packet, turbo::refcount_ptr<MediaBuffer> d) {
    if (loopHasFlag(d, MediaBuffer::FLAG_ERROR) || loopHasFlag(d, MediaBuffer::FLAG_NO_BUFFER)) return true;
    for (;;) {
        // Tested again on each round, since a stop, a deselection or a seek can arrive while a
        // picture is being decoded.
        if (!_started || !_selected) return false;
        if (_seeking) return true;
        if (isVideo()) {
            if (loopHasFlag(d, MediaBuffer::FLAG_END_OF_STREAM)) {
                // Nothing is pending any more, so pass() will not drain again when the end marker
                // returns. That marker reaches the consumer, not this buffer.
                _pendingDecodeCount = 0;
                _consecutiveNoOutput = 0;
                return true;
            }
            if (!d->isInvalid()) {
                // Comes before the two drop tests, because a picture that is dropped has left the
                // decoder all the same.
                --_pendingDecodeCount;
                // A replayed picture the hardware decoder already gave out.
                if (d->isDataBuffer() && _replayShownUs.erase(d->getTimeUs()) != 0) return true;
                if (shouldDropFrame(d)) {
                    d->dropFrame();
                    return true;
                }
            }
            if (d->isDataBuffer() && _notifyFirstFrameAfterSeek) {
                _notifyFirstFrameAfterSeek = false;
                if (_videoCheckPoint != nullptr) _videoCheckPoint->onFirstVideoBufferDecodedAfterSeek();
            }
            if (auto* video = dynamic_cast<VideoBuffer*>(d.get()); video != nullptr && _codecContext != nullptr) {
                video->_sampleAspectRatio[0] = _codecContext->sample_aspect_ratio.num;
                video->_sampleAspectRatio[1] = _codecContext->sample_aspect_ratio.den;
            }
            if (auto* video = dynamic_cast<VideoBuffer*>(d.get())) video->_skipCount = _skipCount.load();
        } else if (isAudio()) {
            if (shouldDropFrame(d)) return true;
            if (!_firstAudioOutput) {
                _firstAudioOutput = true;
                _host.notifyFirstDecodedFrameTimeUs(loopSteadyUs(), false);
            }
            d = checkAudioFormatConversion(d);
            // Null means the converter has kept the samples and there is nothing to queue yet.
            if (!d) return true;
        }
        // Whatever this side reads or writes of the buffer happens before it
        // is queued: from then on the track player owns it.
        const bool isData = d->isDataBuffer();
        const int64_t timeUs = d->getTimeUs();
        // An invalid buffer is passed on behind data that is still queued; with no data waiting it
        // is left out.
        if (!d->isInvalid() || _decodedQueue.getDataBufferCount() > 0) {
            if (isData) ++_decodedSinceFlush;
            if (isVideo()) {
                if (auto* video = dynamic_cast<VideoBuffer*>(d.get())) {
                    video->_sourcePixelFormat = _stream->codecpar->format;
                    video->_colorSpace = _stream->codecpar->color_space;
                    video->_transferCharacteristic = _stream->codecpar->color_trc;
                }
                std::shared_ptr<MediaDecoder> decoder = this->decoder();
                // A decoder that does not reorder by itself needs the queue to sort by time. The
                // setting is made before put(), so this picture is already placed by it.
                const bool sorted = decoder && !decoder->isUsedPocReorder();
                std::lock_guard lock(_decodedQueue._mutex);
                if (_decodedQueue._sortByTime != sorted) {
                    _decodedQueue._sortByTime = sorted;
                    VLOGI("change SortQueue to %d", sorted ? 1 : 0);
                }
            }
            _decodedQueue.put(d);
            if (isVideo() && !_firstVideoOutput && isData) {
                _firstVideoOutput = true;
                _host.notifyFirstDecodedFrameTimeUs(loopSteadyUs(), true);
                VLOGI("first video buffer decoded.");
                if (_videoCheckPoint != nullptr) _videoCheckPoint->onFirstVideoBufferDecoded();
            }
        }
        if (isData && _recordFirstFrameTimeAfterSeek) {
            _recordFirstFrameTimeAfterSeek = false;
            // Uses the time read before queuing, as the buffer may already be in use elsewhere.
            _firstFrameTimeAfterSeekUs = timeUs;
        }
        // Without a positive duration, surplus packets in the decoder are worked off at once. With
        // a minimum of 3 and 4 still held, one more picture is pulled; at 3 it stops, unless the
        // current packet is a key packet, which continues down to 0.
        if (_durationUs <= 0 && isVideo() && isData && _decoderHeldCount >= 1 &&
            (packet->isKeyPacket() || _decoderHeldCount > _minDecodingBufferCount)) {
            d = doDecodeBuffer();
            if (loopHasFlag(d, MediaBuffer::FLAG_ERROR) || loopHasFlag(d, MediaBuffer::FLAG_NO_BUFFER)) return true;
            continue;
        }
        return true;
    }
}

// Gets one buffer from the decoder, which must be set, and updates the counts and the lag estimate
// that the next pass acts on. A result without data leaves them unchanged.
turbo::refcount_ptr<MediaBuffer> DecodeLoop::doDecodeBuffer() {
    const int64_t begin = loopSteadyUs();
    std::shared_ptr<MediaDecoder> decoder = this->decoder();
    turbo::refcount_ptr<MediaBuffer> d = decoder->getDecodedBuffer();
    if (d->isDataBuffer()) {
        ++_decodedFrameCount;
        _lastDecodedTimeUs = d->getTimeUs();
        if (isVideo()) {
            if (auto* video = dynamic_cast<VideoBuffer*>(d.get())) {
                processDecodedVideoBufferRotationAndSize(video);
                // Makes this object the target of render events, which is how errors get to
                // onRenderError().
                video->_renderEventListener = this;
            }
            // Waits for ten buffers since the last flush, so the slow start after a seek is not
            // read as lag.
            if (_videoCheckPoint != nullptr && _lastDecodedTimeUs > 0 && _decodedSinceFlush >= 10) {
                _lagFrameCount = 0;
                const int64_t playing = _videoCheckPoint->getCurrentPlayingTimeUs(_lastDecodedTimeUs);
                if (playing > _lastDecodedTimeUs) {
                    // The frame time is held between 16666 and 66666 us, about 60 to 15 frames a
                    // second, so a bad average cannot distort the result. At 33333 us, being
                    // 100000 behind gives 3, 40000 gives 1, and less than one frame gives 0.
                    const int64_t frame = std::clamp<int64_t>(decoder->getAverageBufferDurationUs(), 16666, 66666);
                    const int64_t behind = playing - _lastDecodedTimeUs;
                    if (frame <= behind) _lagFrameCount = static_cast<int32_t>(std::min<int64_t>(behind / frame, 3));
                }
            }
        }
        // A picture stands for one packet leaving the decoder. The floor covers a decoder that
        // gives more pictures than packets counted since the flush.
        _decoderHeldCount = std::max(0, _decoderHeldCount - 1);
        _decoderHeldMax = std::max(_decoderHeldMax.load(), _decoderHeldCount);
    }
    const int64_t elapsed = loopSteadyUs() - begin;
    if (isVideo()) _decodeTimeSinceSeekUs += elapsed;
    return d;
}

// Returns the track to an empty state at a seek. Audio also loses its queued raw packets; other
// tracks keep theirs. The host is told last, when the decoded queue is already empty.
void DecodeLoop::flushTrackBuffers() {
    if (auto decoder = this->decoder()) {
        decoder->flush();
        decoder->setRawBuffer(nullptr);
    }
    _lastDecodedTimeUs = 0;
    _lagFrameCount = 0;
    _decoderHeldCount = 0;
    _replay.clear();
    _replayShownUs.clear();
    if (isAudio()) _rawQueue.clear();
    {
        std::lock_guard lock(_audioMutex);
        if (_audioConverter) _audioConverter->flush();
    }
    _decodedQueue.clear();
    _host.setConsumerFlushed();
}

void DecodeLoop::updateNeedDropBufferThresholdTimeUs(int64_t targetUs, bool precise) {
    // The mode is stored before the target; with the lines swapped, a new target could be judged
    // by the old mode.
    _preciseDrop = precise;
    _dropTargetUs = targetUs;
}

// Tells whether a buffer lies before the seek target, and ends the dropping at the first one that
// does not. A target of -1 means nothing is to be dropped.
bool DecodeLoop::shouldDropFrame(const turbo::refcount_ptr<MediaBuffer>& d) {
    const int64_t target = _dropTargetUs;
    if (target == -1) return false;
    const int64_t end = d->getTimeUs() + d->getDurationUs();
    if (_preciseDrop) {
        // A precise seek shows the first picture that starts at or after the
        // target, as `ffmpeg -ss` does; the one that merely covers it is a
        // picture early.
        const bool before =
            isVideo() ? pictureBeforePreciseTarget(d->getTimeUs(), target) : end < target || _consecutiveDropped == 0;
        if (d->isDataBuffer() && before) {
            ++_consecutiveDropped;
            return true;
        }
        _consecutiveDropped = 0;
        // The target is cleared before the host hears of it, so dropping is already over when the
        // callback runs.
        _dropTargetUs = -1;
        _decodedQueue.setGetStopped(true);
        _host.onAVTrackDroppingFinished();
        return false;
    }
    // Without precision the frame that covers the target is kept: 4980000 plus 40000 reaches a
    // target of 5000000. A precise video seek would drop that same frame.
    if (end >= target || !d->isDataBuffer()) {
        _consecutiveDropped = 0;
        _dropTargetUs = -1;
        return false;
    }
    ++_consecutiveDropped;
    return true;
}

// The stream's clock cannot tell a target from the tick nearest to it, so
// the target is taken to that tick, as `ffmpeg -ss` takes it: a target a few
// microseconds past a picture (less than half a tick) lands on that picture.
// The stamp is taken back to its tick too, which undoes the fraction of a
// microsecond it lost when it was made.
bool DecodeLoop::pictureBeforePreciseTarget(int64_t pictureUs, int64_t targetUs) const {
    const AVRational tb = _stream != nullptr ? _stream->time_base : AVRational{0, 1};
    // Without a usable time base there are no ticks to round to, so microseconds are compared with
    // a fixed slack.
    if (tb.num <= 0 || tb.den <= 0) return pictureUs + kPreciseSeekSlackUs < targetUs;
    // Ticks count from the stream's own origin, so the start is added before rounding. With a time
    // base of 1/25 and start 0, target 5000010 and picture 5000000 both fall on tick 125 and the
    // picture is shown; target 5030000 rounds to 126 and the picture is dropped.
    const int64_t start = _host.streamStartUs();
    const auto nearest = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
    return av_rescale_q_rnd(pictureUs + start, AV_TIME_BASE_Q, tb, nearest) <
           av_rescale_q_rnd(targetUs + start, AV_TIME_BASE_Q, tb, nearest);
}

// Seeks one second further back when a packet flagged as key fails the NAL helper's check. Returns
// true if a seek was requested and the packet must be left alone; false lets it be decoded.
bool DecodeLoop::seekBackOnInvalidKeyPacketIfNeeded(const AVPacket* packet) {
    if ((packet->flags & AV_PKT_FLAG_KEY) == 0 || packet->data == nullptr || packet->size == 0) return false;
    if (_host.hasPlayer() && _nalHelper && !_nalHelper->checkKeyPacket(packet)) {
        // At most three attempts in a run. _seekBackStartCount counts runs, and _seekBackFailCount
        // counts bad packets met after the attempts are used up.
        if (_seekBackInARow < 3) {
            if (_seekBackInARow == 0) ++_seekBackStartCount;
            ++_seekBackInARow;
            // A packet at 7.5 s gives 6500000; one within the first second is clamped to 0.
            int64_t target = av_rescale_q(packet->pts, _stream->time_base, av_get_time_base_q()) - 1000000;
            if (target < 0) target = 0;
            // Asking for the same position again would lead to the same packet, so it is decoded
            // as it is. The target is stored before the call so that prepareSeek() can recognise
            // this seek as part of the run.
            if (target != _lastSeekBackTargetUs) {
                _lastSeekBackTargetUs = target;
                _host.seekToInner(target);
                return true;
            }
        } else {
            ++_seekBackFailCount;
        }
        // Keep counting the run: the same false key packet seen again.
        return false;
    }
    // Reached by a key packet that passes, or when there is no player or helper to judge it;
    // either way the run is over.
    _seekBackInARow = 0;
    _lastSeekBackTargetUs = -1;
    return false;
}

// A seek to any place other than the last seek-back target starts a new run of attempts. The video
// counters restart because pictures from before the seek no longer matter.
void DecodeLoop::prepareSeek(int64_t timeUs) {
    if (_seekBackInARow > 0 && timeUs != _lastSeekBackTargetUs) {
        _seekBackInARow = 0;
        _lastSeekBackTargetUs = -1;
    }
    if (isVideo()) {
        _decodeTimeSinceSeekUs = 0;
        _pendingDecodeCount = 0;
        _consecutiveNoOutput = 0;
    }
    _seeking = true;
}

void DecodeLoop::onRenderError(VideoRenderErrorCode code) {
    std::shared_ptr<MediaDecoder> decoder = this->decoder();
    if (!decoder || !decoder->isHardwareDecoder()) return;
    std::lock_guard lock(_renderErrorMutex);
    // Yields the count before this error, so 9 means this is the tenth texture cache error.
    // fallBackOrOutput() picks up the pending code with the next buffer it handles.
    const int32_t before = _renderErrorCounts[code]++;
    if (code == kRenderErrorTextureCache && before >= 9) _pendingRenderError = kRenderErrorTextureCache;
}

void DecodeLoop::onReadStrategyChanged(int32_t strategy) {
    VLOGD("onReadStrategyChanged new strategy=%d", strategy);
    // Strategy 0 decodes in full, 1 leaves out the loop filter and IDCT for bidirectional frames,
    // and 2 also skips non-reference frames. Other values change nothing.
    if (_codecContext == nullptr || strategy < 0 || strategy > 2) return;
    _codecContext->skip_loop_filter = strategy == 0 ? AVDISCARD_DEFAULT : AVDISCARD_BIDIR;
    _codecContext->skip_idct = strategy == 0 ? AVDISCARD_DEFAULT : AVDISCARD_BIDIR;
    _codecContext->skip_frame = strategy == 2 ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
}

void DecodeLoop::setDesiredTargetAudioFormat(const AudioFormat& format) {
    std::lock_guard lock(_audioMutex);
    // An equal format keeps the converter and the samples inside it. A new one discards both, and
    // checkAudioFormatConversion() builds another for the next buffer.
    if (format != _desiredAudioFormat) {
        _desiredAudioFormat = format;
        _audioConverter.reset();
    }
}

void DecodeLoop::setPlaybackSpeed(float speed) {
    // Speeds below 0.01, zero and negative ones included, leave the current speed in force.
    if (speed < 0.01f) return;
    _playbackSpeed = speed;
    std::lock_guard lock(_calculatorMutex);
    if (_frameRateCalculator) _frameRateCalculator->setPlaybackSpeed(speed);
}

void DecodeLoop::setFrameRateCalculator(std::shared_ptr<RenderFpsCalculator> calculator) {
    // A new calculator gets the current speed before it is published, so pass() does not use it
    // with a default one.
    if (calculator) calculator->setPlaybackSpeed(_playbackSpeed);
    std::lock_guard lock(_calculatorMutex);
    _frameRateCalculator = std::move(calculator);
}

// Converts to the desired format, then adapts to the playback speed. Without a desired format, or
// for a buffer without a known audio format, the input comes back unchanged.
turbo::refcount_ptr<MediaBuffer> DecodeLoop::checkAudioFormatConversion(const turbo::refcount_ptr<MediaBuffer>& d) {
    std::lock_guard lock(_audioMutex);
    const auto* audio = dynamic_cast<const AudioBuffer*>(d.get());
    if (_desiredAudioFormat._sampleFormat == AudioFormat::SAMPLE_FMT_NONE || audio == nullptr ||
        audio->_format._sampleFormat == AudioFormat::SAMPLE_FMT_NONE)
        return d;
    if (!_audioConverter) {
        auto converter = std::make_unique<AudioFormatConverter>(audio->_format, _desiredAudioFormat);
        const int32_t ret = converter->init();
        // A failed converter is not kept, so this buffer goes on unconverted and the next one
        // tries again.
        if (ret != 0) {
            VLOGE("failed to create audio format converter:%d", ret);
            return d;
        }
        _audioConverter = std::move(converter);
    }
    turbo::refcount_ptr<MediaBuffer> converted = _audioConverter->convert(d);
    // The resampler may hold back its input; the speed stage is then skipped, having nothing to
    // work on.
    if (!converted) return converted;
    return _audioConverter->convertSpeedBuffer(converted, _playbackSpeed);
}

std::vector<turbo::refcount_ptr<MediaBuffer>> DecodeLoop::takeAudioTails() {
    std::vector<turbo::refcount_ptr<MediaBuffer>> tails;
    std::lock_guard lock(_audioMutex);
    if (!_audioConverter) return tails;
    // The resampler is drained first and its rest sent through the speed stage, and that stage is
    // drained last. In the other order the resampler's last samples would enter a stage already
    // emptied.
    turbo::refcount_ptr<MediaBuffer> resampled = _audioConverter->drainConvert();
    if (resampled) resampled = _audioConverter->convertSpeedBuffer(resampled, _playbackSpeed);
    if (resampled) tails.push_back(std::move(resampled));
    if (turbo::refcount_ptr<MediaBuffer> stretched = _audioConverter->drainSpeedBuffer()) {
        tails.push_back(std::move(stretched));
    }
    return tails;
}

uint32_t DecodeLoop::dropPacketsUntilNextKeyPacket() {
    const int64_t begin = loopSteadyUs();
    DropPacketInRawQueueUntilNextKey drop;
    // Captured by reference because the count lives in the functor; a copy would leave drop.count
    // at 0.
    _rawQueue.iterateWithRemoval([&drop](const turbo::refcount_ptr<MediaBuffer>& b) { return drop(b); });
    _droppedRawPackets += drop.count;
    VLOGD("Dropped %u raw Packets in %" PRId64 " us", drop.count, loopSteadyUs() - begin);
    return drop.count;
}

// Sets the frame's rotation and, when a size has changed, refreshes the stored metadata and
// notifies the check point. An unchanged size returns early, so this can run for each decoded
// picture.
void DecodeLoop::processDecodedVideoBufferRotationAndSize(VideoBuffer* frame) {
    if (_stream == nullptr || _codecContext == nullptr) return;
    int32_t codedW = _stream->codecpar->width;
    int32_t codedH = _stream->codecpar->height;
    int32_t storedW = 0, storedH = 0, storedDw = 0, storedDh = 0, rotation = 0;
    _metaData.getInt32(16, storedW);
    _metaData.getInt32(17, storedH);
    _metaData.getInt32(21, storedDw);
    _metaData.getInt32(22, storedDh);
    _metaData.getInt32(260, rotation);
    const bool quarter = rotation == 90 || rotation == 270;
    // The stored display size is the rotated one, so it is turned back for the comparison. A
    // 1920x1080 video rotated by 90 is stored as 1080x1920; without the swap every frame would
    // look like a change.
    if (quarter) std::swap(storedDw, storedDh);
    int32_t baseW = _codecContext->width;
    int32_t baseH = _codecContext->height;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(frame->getPixFmt()));
    const auto fw = static_cast<int32_t>(frame->getWidth());
    const auto fh = static_cast<int32_t>(frame->getHeight());
    // For a hardware surface the frame's own size replaces the stream's when they differ.
    if (desc != nullptr && (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) != 0 && fw != 0 && fh != 0 &&
        (fw != codedW || fh != codedH)) {
        codedW = baseW = fw;
        codedH = baseH = fh;
    }
    frame->_rotationDegrees = static_cast<uint32_t>(rotation);
    int32_t displayW = baseW;
    const AVRational sar = _codecContext->sample_aspect_ratio;
    // Pixel shapes within 5 percent of square count as square. A width of 720 at 12:11 gives 785
    // and is raised to an even 786; the product is formed in 64 bits so it cannot overflow.
    if (sar.num > 0 && sar.den > 0 && std::fabs(av_q2d(sar) - 1.0) > 0.05) {
        displayW = static_cast<int32_t>(static_cast<int64_t>(baseW) * sar.num / sar.den);
        if (displayW % 2 != 0) ++displayW;
    }
    const int32_t displayH = baseH;
    if (codedW == storedW && codedH == storedH && displayW == storedDw && displayH == storedDh) return;
    _metaData.setInt32(16, codedW);
    _metaData.setInt32(17, codedH);
    _metaData.setInt32(21, quarter ? displayH : displayW);
    _metaData.setInt32(22, quarter ? displayW : displayH);
    VLOGD("resolution change codedWidth:%d, codedHeight:%d, displayWidth:%d, displayHeight:%d", codedW, codedH,
          displayW, displayH);
    AVRational rate = _stream->avg_frame_rate;
    // The average rate is preferred, with r_frame_rate as fallback. 25/1 stores 25.0 and 40000 us
    // per frame; if neither is usable, the stored values stay.
    if (rate.num <= 0 || rate.den <= 0) rate = _stream->r_frame_rate;
    if (rate.num > 0 && rate.den > 0) {
        const double fps = av_q2d(rate);
        _metaData.setDouble(38, fps);
        _metaData.setInt64(39, static_cast<int64_t>(1000000.0 / fps));
    }
    // The check point gets the size before rotation, unlike the metadata above, which holds it
    // after rotation.
    if (_videoCheckPoint != nullptr) _videoCheckPoint->onVideoSizeChanged(displayW, displayH);
    ++_videoSizeChangeCount;
}

}  // namespace velora
