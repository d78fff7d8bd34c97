/*
 * Feeds a track's packets to one session wrapper and answers each `getDecodedBuffer` call with a
 * picture, a no-buffer marker or an error marker. Packets with data are kept in `_pending`, which
 * a key packet empties first, so that they can be played again when the wrapper answers
 * kSessionRebuilt. `decodeInner` sits between the two and puts a new wrapper in place when a key
 * packet fails and its SPS gives another picture size. A picture travels as the `opaque` of its
 * AVFrame, so a frame that is given up must go through `hwDropFrame`.
 */
#include "ostreo/d2/hwdecode/video_hardware_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <string>
#include <utility>

#include "ostreo/d2/hwdecode/decoder_config_record.h"
#include "ostreo/d2/hwdecode/h264_parameter_sets.h"
#include "ostreo/r2/src/decoder/nal_helper.h"
#include "ostreo/r2/src/buffer/ffmpeg_packet_buffer.h"
#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/log.h"

namespace d2 {

namespace {

turbo::refcount_ptr<velora::MediaBuffer> hwMarker(uint32_t flags, int64_t timeUs, int32_t error = 0) {
    auto marker = velora::MediaBuffer::createFlagedMediaBuffer(flags, timeUs);
    marker->_errorCode = error;
    return marker;
}

// Frees a frame together with the picture it carries.
void hwDropFrame(AVFrame*& frame) {
    if (frame == nullptr) return;
    // av_frame_free does not touch `opaque`, so the picture's reference has to be given back first
    // or it would leak.
    if (frame->opaque != nullptr) static_cast<PixelBuffer*>(frame->opaque)->release();
    frame->opaque = nullptr;
    av_frame_free(&frame);
}

bool hwHasData(const velora::MediaBuffer* input) {
    const AVPacket* packet = velora::packetOf(input);
    return packet != nullptr && packet->data != nullptr && packet->size > 0;
}

}  // namespace

VideoHardwareDecoder::VideoHardwareDecoder(const std::shared_ptr<velora::MediaDecoderAssistant>& assistant,
                                           AVCodecContext* codecContext, bool enablePocReorder,
                                           std::shared_ptr<DecodeSessionPlatform> platform)
    : MediaDecoder(assistant, codecContext, nullptr),
      _platform(std::move(platform)),
      _enablePocReorder(enablePocReorder) {
    // Set before the session exists, so that the first video buffer to die already knows how to
    // give its picture back.
    installPixelBufferOpaqueReleaser();
    // `platform` was moved into the member above and is empty by now, so the member is what gets
    // passed on.
    _session = std::make_shared<VideoSessionDecoder>(assistant, codecContext, enablePocReorder,
                                                     codecContext != nullptr ? codecContext->width : 0,
                                                     codecContext != nullptr ? codecContext->height : 0, _platform);
}

VideoHardwareDecoder::~VideoHardwareDecoder() {
    _pending.clear();
    _session.reset();
}

int32_t VideoHardwareDecoder::init() {
    const int32_t base = MediaDecoder::init();
    if (base < 0) return base;
    // The wrapper's answer goes out unchanged: 0, a negative code, or 1 when extradata with start
    // codes gave no format.
    return _session->init(_codecContext->extradata, _codecContext->extradata_size);
}

void VideoHardwareDecoder::stop() {
    if (_session) _session->stop();
}

void VideoHardwareDecoder::flush() {
    // `_pending` and the shown times stay as they are; the next key packet empties them.
    if (_session) _session->flush();
}

velora::MediaDecoder::ReplayGroup VideoHardwareDecoder::takeReplayGroup() {
    ReplayGroup group;
    // Both lists are moved out and left empty, so a second call without new packets gives an empty
    // group.
    group.packets = std::exchange(_pending, {});
    group.shownTimesUs = std::exchange(_shownSinceKeyUs, {});
    return group;
}

void VideoHardwareDecoder::getStatData(const std::shared_ptr<velora::VeloraStat>& stat) {
    if (!stat) return;
    if (isUsedPocReorder()) stat->setStat("an_vt_use_poc", std::string_view("1"), true);
    if (_recreateSuccessCount > 0)
        stat->setStat("an_hw_recreate_sc", std::string_view(std::to_string(_recreateSuccessCount)), true);
    if (_session && _session->hasSEI()) stat->setStat("an_vt_sei", std::string_view("1"), true);
}

turbo::refcount_ptr<velora::MediaBuffer> VideoHardwareDecoder::createVideoBuffer(AVFrame* frame, int64_t pts,
                                                                                 int64_t duration) {
    // Direct, delayed and drained pictures all leave through here, which keeps the list of shown
    // times complete for `takeReplayGroup`.
    _shownSinceKeyUs.push_back(pts);
    auto* buffer = new velora::FFmpegVideoBuffer(frame, pts, duration);
    buffer->_isDolbyVision = _session && _session->isValidDolbyVisionDecoder();
    return turbo::refcount_ptr<velora::MediaBuffer>(buffer);
}

void VideoHardwareDecoder::ensureDecoderForDolbyVisionIfNeeded(const AVPacket* packet) {
    // Goes on only at a key packet of an HEVC stream that should be decoded as Dolby Vision while
    // the present wrapper has no such format.
    if (_dolbyVisionTried || _codecContext->codec_id != AV_CODEC_ID_HEVC || !_session->shouldDecodeAsDolbyVision() ||
        _session->isValidDolbyVisionDecoder() || (packet->flags & AV_PKT_FLAG_KEY) == 0)
        return;
    // Set before the attempt, so a failure at any step below is final and later key packets do not
    // try again.
    _dolbyVisionTried = true;
    std::vector<uint8_t> sets(1024);
    const size_t copied = velora::NalHelper::copyHevcParameterSets(packet, sets.data(), sets.size());
    if (copied == 0) return;
    std::vector<uint8_t> record;
    if (convertExtradataToDecoderConfigRecord(AV_CODEC_ID_HEVC, sets.data(), copied, record) < 0 || record.empty())
        return;
    auto replacement = std::make_shared<VideoSessionDecoder>(_assistant, _codecContext, _enablePocReorder,
                                                             _session->getWidth(), _session->getHeight(), _platform);
    // The replacement must be ready before the old wrapper is stopped; if it is refused, decoding
    // goes on with the old one.
    if (replacement->init(record.data(), static_cast<int>(record.size())) == 0) {
        VLOGI("Successfully recreated decoder for Dolby Vision!");
        _session->stop();
        _session = std::move(replacement);
    } else {
        replacement->stop();
    }
}

int VideoHardwareDecoder::decodeInner(const turbo::refcount_ptr<velora::MediaBuffer>& input, AVFrame* frame,
                                      int* gotFrame, int64_t* pts, int64_t* duration) {
    const AVPacket* packet = velora::packetOf(input.get());
    if (packet == nullptr) return -1;
    ensureDecoderForDolbyVisionIfNeeded(packet);
    const bool key = input->isKeyPacket();
    const int first =
        _session->decode(packet, frame, gotFrame, key, static_cast<int>(input->getFlags()), pts, duration);
    // Only these two errors on a key packet lead to a look at its parameter sets. Every early
    // return below gives `first`, so a rebuild that does not work out reports the original error.
    if ((first != kSessionBadData && first != kSessionReferenceMissing) || !key) return first;

    std::vector<uint8_t> extradata;
    if (generateExtradataFromPacket(_codecContext, packet, extradata) != 0) return first;
    VLOGI("generate_extradata success, newExtradataSize:%d", static_cast<int>(extradata.size()));
    if (_codecContext->codec_id != AV_CODEC_ID_H264 || extradata.empty()) return first;
    // The sets come either with start codes or as a finished record. Only the first kind is
    // converted for the size check; `extradata` itself stays as it is, since the wrapper's `init`
    // reads both.
    std::vector<uint8_t> record = extradata;
    if (startsWithStartCode(extradata.data(), extradata.size()) &&
        convertExtradataToDecoderConfigRecord(AV_CODEC_ID_H264, extradata.data(), extradata.size(), record) < 0)
        return first;
    // The first SPS of the record: its length at bytes 6-7, its header at byte 8.
    if (record.size() < 9) return first;
    // Bytes 0x00 0x19 give 25: the record must then hold at least 33 bytes, and the parser gets
    // the 24 bytes that follow the SPS header byte.
    const size_t spsLength = (size_t{record[6]} << 8) | record[7];
    if (spsLength < 2 || spsLength > record.size() - 8) return first;
    const auto sps = parseH264Sps(record.data() + 9, spsLength - 1);
    if (!sps || !sps->frameMbsOnlyFlag) return first;
    const int width = sps->width();
    const int height = sps->height();
    // An unchanged size means the failure has another cause, which a new wrapper of the same size
    // is not tried for.
    if (width <= 0 || height <= 0 || (width == _session->getWidth() && height == _session->getHeight())) return first;

    auto replacement =
        std::make_shared<VideoSessionDecoder>(_assistant, _codecContext, _enablePocReorder, width, height, _platform);
    // Tested against 0 and not for a negative value, because `init` can also answer 1 without
    // having a session.
    if (replacement->init(extradata.data(), static_cast<int>(extradata.size())) != 0) return first;
    *gotFrame = 0;
    // The failed first attempt wrote neither `pts` nor `duration`, so the same packet goes in
    // again with its own times.
    const int answer =
        replacement->decode(packet, frame, gotFrame, key, static_cast<int>(input->getFlags()), pts, duration);
    if (answer < 0) {
        replacement->stop();
        return first;
    }
    // The old wrapper goes only now that the new one has taken the key packet.
    _session->stop();
    _session = std::move(replacement);
    ++_recreateSuccessCount;
    return answer;
}

turbo::refcount_ptr<velora::MediaBuffer> VideoHardwareDecoder::getDecodedBuffer() {
    turbo::refcount_ptr<velora::MediaBuffer> input = takeRawBuffer();
    if (!input || !hwHasData(input.get())) {
        int64_t pts = AV_NOPTS_VALUE;
        int64_t duration = AV_NOPTS_VALUE;
        if (AVFrame* held = _session->dequeueDelayedFrame(&pts, &duration))
            return createVideoBuffer(held, pts, duration);
        // The track's drain packet at the end of the stream: the pictures
        // held behind no I picture are due too, else the last pictures of
        // the stream would never be shown. An empty slot only asks for more.
        if (input) {
            // A fresh packet has null data, which `decode` reads as a drain request. Each request
            // gives one held picture at most, so several held pictures need several calls.
            AVPacket* drain = av_packet_alloc();
            AVFrame* frame = av_frame_alloc();
            int gotFrame = 0;
            const int answer = drain != nullptr && frame != nullptr
                                   ? _session->decode(drain, frame, &gotFrame, false, 0, &pts, &duration)
                                   : -1;
            av_packet_free(&drain);
            if (answer > 0 && gotFrame != 0) return createVideoBuffer(frame, pts, duration);
            hwDropFrame(frame);
        }
        return hwMarker(velora::MediaBuffer::FLAG_NO_BUFFER, 0);
    }
    // Emptied before the push below, so the key packet becomes the first entry and a replay starts
    // from it.
    if (input->isKeyPacket()) {
        _pending.clear();
        _shownSinceKeyUs.clear();
    }
    _pending.push_back(input);

    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) return hwMarker(velora::MediaBuffer::FLAG_ERROR, input->getTimeUs(), -1);
    int gotFrame = 0;
    int64_t pts = input->getTimeUs();
    int64_t duration = input->getDurationUs();
    int answer = decodeInner(input, frame, &gotFrame, &pts, &duration);
    if (answer == kSessionRebuilt) {
        // The current packet was pushed before decoding and is therefore the last one replayed.
        // With K, P1 and P2 in the list and no reordering, the pictures of K and P1 are dropped
        // and that of P2 is given out.
        for (const auto& replay : _pending) {
            // A replay can be long, so an interrupt from another thread is looked for between
            // packets.
            if (_interrupted.load(std::memory_order_relaxed)) break;
            if (gotFrame != 0) {
                // The wrapper overwrites `opaque` without looking at it, so a filled frame must be
                // dropped before the next decode.
                hwDropFrame(frame);
                frame = av_frame_alloc();
                if (frame == nullptr) return hwMarker(velora::MediaBuffer::FLAG_ERROR, input->getTimeUs(), -1);
            }
            gotFrame = 0;
            // `decode` reads and writes both times, so each replayed packet has to set its own.
            pts = replay->getTimeUs();
            duration = replay->getDurationUs();
            answer = decodeInner(replay, frame, &gotFrame, &pts, &duration);
            if (answer < 0) break;
        }
    }
    if (answer < 0) {
        VLOGE("decode fail, rv:%d", answer);
        hwDropFrame(frame);
        return hwMarker(velora::MediaBuffer::FLAG_ERROR, input->getTimeUs(), answer);
    }
    if (answer > 0 && gotFrame != 0) {
        auto out = createVideoBuffer(frame, pts, duration);
        if (input->isLostPts()) out->setLostPts(true);
        return out;
    }
    // An answer of 0 is no failure: the picture may be held for reordering, or a tolerated error
    // gave none.
    hwDropFrame(frame);
    return hwMarker(velora::MediaBuffer::FLAG_NO_BUFFER, input->getTimeUs());
}

}  // namespace d2
