/*
 * Runs one platform decode session and fills the caller's AVFrame with the pictures that come
 * back. `init` makes the format and session from the extradata; without any, the first `decode`
 * makes them from the packet's own parameter sets. The session reports to `onOutput`, which leaves
 * one picture in `_pending`, either the new one or the one the picture order handler chose, and
 * `decode` hands it out through `outputPending`. `_pts` and `_duration` go the same way: `decode`
 * sets the packet's times and the handler replaces them with those of the chosen picture. Calls
 * into the handler are made under `_handlerMutex`.
 */
#include "ostreo/d2/hwdecode/video_session_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <cstring>

#include "ostreo/d2/hwdecode/decoder_config_record.h"
#include "ostreo/d2/hwdecode/picture_order_handler.h"
#include "ostreo/r2/src/decoder/media_decoder.h"
#include "ostreo/r2/src/decoder/nal_helper.h"
#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/log.h"

namespace d2 {

namespace {

// Runs one bitstream filter over one packet and keeps its first output.
int sessionRunFilter(const char* name, AVCodecContext* codecContext, const AVPacket* packet, AVPacket* out) {
    const AVBitStreamFilter* filter = av_bsf_get_by_name(name);
    if (filter == nullptr) {
        VLOGE(std::strcmp(name, "extract_extradata") == 0 ? "failed to get extract_extradata bsf"
                                                          : "failed to get convert_packet_to_annexB bsf");
        return -1;
    }
    AVBSFContext* bsf = nullptr;
    int ret = av_bsf_alloc(filter, &bsf);
    if (ret < 0) {
        VLOGE("failed to alloc bsf context, ret:%d", ret);
        return ret;
    }
    // The filter takes the codec id and extradata from here; the mp4toannexb filters need that
    // record for the length size and the parameter sets.
    ret = avcodec_parameters_from_context(bsf->par_in, codecContext);
    if (ret < 0) {
        VLOGE("failed to copy parameters from contextx, ret:%d", ret);  // keep this spelling
        av_bsf_free(&bsf);
        return ret;
    }
    ret = av_bsf_init(bsf);
    if (ret < 0) {
        VLOGE("failed to init bsf contextx, ret:%d", ret);  // keep this spelling
        av_bsf_free(&bsf);
        return ret;
    }
    AVPacket* input = av_packet_alloc();
    // av_bsf_send_packet takes over the reference it is given, so the filter gets one of its own
    // and the caller's packet stays whole.
    ret = input != nullptr ? av_packet_ref(input, packet) : AVERROR(ENOMEM);
    if (ret < 0) {
        VLOGE("failed to ref packet, ret:%d", ret);
        av_packet_free(&input);
        av_bsf_free(&bsf);
        return ret;
    }
    ret = av_bsf_send_packet(bsf, input);
    // Right in both cases: after a successful send the packet is blank, after a failed one it
    // still holds its reference.
    av_packet_free(&input);
    if (ret < 0) {
        VLOGE("failed to send packet to bsf, ret:%d", ret);
        av_bsf_free(&bsf);
        return ret;
    }
    // Asked once and without draining, so a filter that wants more input counts as a failure here
    // (a negative EAGAIN).
    ret = av_bsf_receive_packet(bsf, out);
    av_bsf_free(&bsf);
    return ret;
}

int sessionExtract(AVCodecContext* codecContext, const AVPacket* packet, std::vector<uint8_t>& out) {
    AVPacket* filtered = av_packet_alloc();
    if (filtered == nullptr) return AVERROR(ENOMEM);
    int ret = sessionRunFilter("extract_extradata", codecContext, packet, filtered);
    if (ret >= 0) {
        size_t size = 0;
        // The filter delivers the parameter sets as side data. The pointer belongs to `filtered`,
        // so the bytes are copied out before that packet is freed.
        const uint8_t* data = av_packet_get_side_data(filtered, AV_PKT_DATA_NEW_EXTRADATA, &size);
        if (data == nullptr || size < 1) {
            ret = -1;
        } else {
            out.assign(data, data + size);
        }
    }
    av_packet_free(&filtered);
    return ret < 0 ? ret : 0;
}

// The 24-byte Dolby Vision configuration box body of a stream's record.
std::vector<uint8_t> sessionDoviBox(const AVDOVIDecoderConfigurationRecord& r) {
    std::vector<uint8_t> box(24, 0);
    box[0] = r.dv_version_major;
    box[1] = r.dv_version_minor;
    // Seven bits of profile, six of level and three flags fill 16 bits. Profile 8, level 6 with
    // RPU and base layer but no enhancement layer gives 0x1000 + 0x30 + 0x05 = 0x1035, stored as
    // bytes 0x10 and 0x35.
    const unsigned bits = (unsigned{r.dv_profile} & 0x7F) << 9 | (unsigned{r.dv_level} & 0x3F) << 3 |
                          (r.rpu_present_flag & 1u) << 2 | (r.el_present_flag & 1u) << 1 | (r.bl_present_flag & 1u);
    box[2] = static_cast<uint8_t>(bits >> 8);
    box[3] = static_cast<uint8_t>(bits);
    box[4] = static_cast<uint8_t>((r.dv_bl_signal_compatibility_id & 0x0F) << 4);
    return box;
}

void releasePixelBufferOpaque(void* opaque) { static_cast<PixelBuffer*>(opaque)->release(); }

}  // namespace

int convertExtradataToDecoderConfigRecord(int codecId, const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    int ret = 0;
    if (codecId == AV_CODEC_ID_H264) {
        ret = writeAvcC(data, size, out);
    } else if (codecId == AV_CODEC_ID_HEVC) {
        ret = writeHvcC(data, size, out);
    } else {
        VLOGW("dont support codec_id:%d", codecId);
        return -1;
    }
    if (ret < 0) VLOGE("writing configuration failed, ret:%d, codecType:%d", ret, codecId);
    return ret;
}

// Tries the packet's side data first, then its payload. The form of `out` depends on the source:
// side data is copied as it is, a payload with start codes gives sets with start codes, and a
// length-prefixed payload gives a configuration record. Callers have to check which one they got.
int generateExtradataFromPacket(AVCodecContext* codecContext, const AVPacket* packet, std::vector<uint8_t>& out) {
    out.clear();
    if (codecContext == nullptr || packet == nullptr) return -1;
    size_t sideSize = 0;
    const uint8_t* side = av_packet_get_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, &sideSize);
    if (side != nullptr && sideSize > 0) {
        out.assign(side, side + sideSize);
        return 0;
    }
    if (packet->data == nullptr || packet->size < 1) return -1;
    if (startsWithStartCode(packet->data, static_cast<size_t>(packet->size))) {
        return sessionExtract(codecContext, packet, out);
    }
    const char* toAnnexB = nullptr;
    if (codecContext->codec_id == AV_CODEC_ID_H264) toAnnexB = "h264_mp4toannexb";
    if (codecContext->codec_id == AV_CODEC_ID_HEVC) toAnnexB = "hevc_mp4toannexb";
    if (toAnnexB == nullptr) {
        VLOGW("dont support codec_id:%d", codecContext->codec_id);
        return -1;
    }
    AVPacket* annexB = av_packet_alloc();
    if (annexB == nullptr) return -1;
    std::vector<uint8_t> sets;
    // Two passes: the packet is first turned into start-code form, then the sets are extracted
    // from that and written as a record.
    int ret = sessionRunFilter(toAnnexB, codecContext, packet, annexB);
    if (ret >= 0) ret = sessionExtract(codecContext, annexB, sets);
    av_packet_free(&annexB);
    if (ret < 0) return ret;
    return convertExtradataToDecoderConfigRecord(codecContext->codec_id, sets.data(), sets.size(), out) < 0 ? -1 : 0;
}

VideoSessionDecoder::VideoSessionDecoder(const std::weak_ptr<velora::MediaDecoderAssistant>& assistant,
                                         AVCodecContext* codecContext, bool enablePocReorder, int width, int height,
                                         std::shared_ptr<DecodeSessionPlatform> platform)
    : _assistant(assistant),
      _codecContext(codecContext),
      _platform(std::move(platform)),
      _width(width),
      _height(height),
      _enablePocReorder(enablePocReorder),
      _pts(AV_NOPTS_VALUE),
      _duration(AV_NOPTS_VALUE) {
    // The two settings are read once, here; a later change does not reach this object. If the
    // assistant is already gone, the members keep their defaults.
    if (auto owner = _assistant.lock()) {
        if (auto settings = owner->assistantGetVeloraSettings()) {
            _doviProfile = settings->getInt32("rw.instance.dovi_profile", 0);
            _nativeRender = settings->get("rw.instance.native_render") == "1";
        }
    }
    VLOGD("ctor");
}

VideoSessionDecoder::~VideoSessionDecoder() {
    releasePending();
    std::lock_guard lock(_handlerMutex);
    _handler.reset();
}

bool VideoSessionDecoder::isH264() const {
    return _codecContext != nullptr && _codecContext->codec_id == AV_CODEC_ID_H264;
}

// Tells what is wanted, from the settings and the codec alone. Whether a Dolby Vision format was
// really made is kept in `_validDolbyVision`.
bool VideoSessionDecoder::shouldDecodeAsDolbyVision() const {
    return _doviProfile >= 1 && _nativeRender && _codecContext != nullptr &&
           _codecContext->codec_id == AV_CODEC_ID_HEVC;
}

void VideoSessionDecoder::releasePending() {
    if (_pending != nullptr) _pending->release();
    _pending = nullptr;
}

std::shared_ptr<const FormatDescription> VideoSessionDecoder::createDolbyVisionFormat(
    const std::vector<uint8_t>& record) {
    auto owner = _assistant.lock();
    AVStream* stream = owner ? owner->assistantGetAVStream() : nullptr;
    // Null is no error here: `createFormat` then goes on with a plain HEVC format.
    if (!shouldDecodeAsDolbyVision() || stream == nullptr) return nullptr;
    VLOGD("dovi profile:%d", _doviProfile);
    VLOGD("will try to create dovi decoder for profile:%d", _doviProfile);
    size_t size = 0;
    const auto* config = reinterpret_cast<const AVDOVIDecoderConfigurationRecord*>(
        av_stream_get_side_data(stream, AV_PKT_DATA_DOVI_CONF, &size));
    if (config == nullptr || size < sizeof(AVDOVIDecoderConfigurationRecord)) return nullptr;
    // The box name follows the profile, as the file formats carry it.
    const char* atom = config->dv_profile <= 7 ? "dvcC" : (config->dv_profile <= 10 ? "dvvC" : "dvwC");

    std::vector<uint8_t> scratch(record.size() + 100);
    size_t used = 0;
    size_t lengthSize = 0;
    uint8_t* sets[3] = {};
    size_t sizes[3] = {};
    std::vector<uint8_t> annexB;
    if (velora::NalHelper::parseHevcParameterSets(record.data(), record.size(), scratch.data(), scratch.size(), &used,
                                                  &lengthSize, sets, sizes, 3) == 0) {
        for (size_t i = 0; i < 3; ++i) {
            if (sets[i] == nullptr) continue;
            // `writeHvcC` is given the sets as a start-code stream, so each one found gets a start
            // code in front; a missing set is skipped.
            annexB.insert(annexB.end(), {0, 0, 0, 1});
            annexB.insert(annexB.end(), sets[i], sets[i] + sizes[i]);
        }
    }
    FormatDescription request;
    request.codec = SessionCodec::kHevc;
    request.width = _width;
    request.height = _height;
    std::vector<uint8_t> hvcc;
    std::shared_ptr<const FormatDescription> format;
    // Starts as an error, so that a record that cannot be parsed or rewritten ends in the same
    // branch as a refusal by the platform.
    int32_t status = kSessionParameterError;
    if (!annexB.empty() && writeHvcC(annexB.data(), annexB.size(), hvcc) == 0) {
        request.atoms["hvcC"] = std::move(hvcc);
        request.atoms[atom] = sessionDoviBox(*config);
        status = _platform->createFormatDescription(request, &format);
    }
    if (status != 0) {
        VLOGE("failed to create CMFormatDescriptionRef for DoVi, status:%d", status);
        format.reset();
    } else {
        // Set nowhere else in these functions; `ensureDecoderForDolbyVisionIfNeeded` and the video
        // buffers rely on it.
        _validDolbyVision = true;
    }
    VLOGD("created format desc for dovi, valid:%d format desc:%p", _validDolbyVision ? 1 : 0,
          static_cast<const void*>(format.get()));
    return format;
}

std::shared_ptr<const FormatDescription> VideoSessionDecoder::createFormat(const std::vector<uint8_t>& record) {
    if (!isH264()) {
        if (auto dolbyVision = createDolbyVisionFormat(record)) return dolbyVision;
    }
    FormatDescription request;
    request.codec = isH264() ? SessionCodec::kH264 : SessionCodec::kHevc;
    request.width = _width;
    request.height = _height;
    request.atoms[isH264() ? "avcC" : "hvcC"] = record;
    // BT.709 is the label for every colour space except the two BT.2020 ones below. For those the
    // transfer function is HLG when the context says ARIB STD-B67 and PQ in all other cases.
    request.colorPrimaries = "ITU_R_709_2";
    request.yCbCrMatrix = "ITU_R_709_2";
    request.transferFunction = "ITU_R_709_2";
    const int space = _codecContext->colorspace;
    if (space == AVCOL_SPC_BT2020_NCL || space == AVCOL_SPC_BT2020_CL) {
        request.colorPrimaries = "ITU_R_2020";
        request.yCbCrMatrix = "ITU_R_2020";
        request.transferFunction =
            _codecContext->color_trc == AVCOL_TRC_ARIB_STD_B67 ? "ITU_R_2100_HLG" : "SMPTE_ST_2084_PQ";
    }
    std::shared_ptr<const FormatDescription> format;
    const int32_t status = _platform->createFormatDescription(request, &format);
    if (status != 0) {
        VLOGE("failed to create CMFormatDescriptionRef, status:%d", status);
        return nullptr;
    }
    return format;
}

bool VideoSessionDecoder::createSession() {
    SessionOutputAttributes attributes;
    // Dolby Vision pictures are asked for with 10 bits per sample, the others with 8.
    attributes.format = shouldDecodeAsDolbyVision() ? PixelFormat::kP010 : PixelFormat::kNV12;
    attributes.width = _width;
    attributes.height = _height;
    int32_t status = 0;
    // The callback holds a plain `this`, so the session must not deliver anything once this object
    // is gone.
    _session = _platform->createSession(
        _format, attributes, [this](int32_t s, PixelBuffer* picture) { onOutput(s, picture); }, &status);
    if (!_session) {
        VLOGE("error with status:%d, error msg:%s", status, "session refused");
        return false;
    }
    return true;
}

int VideoSessionDecoder::createFormatFromAnnexB(const uint8_t* data, size_t size) {
    std::vector<uint8_t> record;
    if (convertExtradataToDecoderConfigRecord(_codecContext->codec_id, data, size, record) < 0) return -7;
    if (_handler) {
        std::lock_guard lock(_handlerMutex);
        _handler->init(_codecContext, record.data(), record.size());
        // The handler's own answer is not looked at; what counts is that it now has an SPS,
        // without which no picture order can be worked out.
        if (_handler->getFirstSps() == nullptr) {
            VLOGE("invalid avcC");
            return -7;
        }
    }
    _format = createFormat(record);
    if (!_format) {
        VLOGE("failed to create FormatDescription");
        return -8;
    }
    // Set only once the format exists. From then on `decode` rewrites each packet from start codes
    // to length prefixes, as the format's record demands.
    _annexB = true;
    return 0;
}

int VideoSessionDecoder::init(const uint8_t* extradata, int size) {
    // A size of 0 passes; only negative values are refused.
    if (_width < 0 || _height < 0) return -1;
    if (_codecContext == nullptr ||
        (_codecContext->codec_id != AV_CODEC_ID_H264 && _codecContext->codec_id != AV_CODEC_ID_HEVC))
        return -9;
    if (!isH264()) {
        if (!_platform->isHardwareDecodeSupported(SessionCodec::kHevc)) return -11;
    } else if (_enablePocReorder) {
        // Only H.264 with reordering enabled gets a handler. Without one, pictures leave in the
        // order the session delivers them.
        _handler = std::make_shared<H264PictureOrderHandler>();
    }
    // Success without a session: `decode` makes it from the first packet, which must then have
    // start codes and carry the parameter sets.
    if (extradata == nullptr) return 0;
    // Also keeps the reads of bytes 0 and 4 below inside the data.
    if (size <= 6) {
        VLOGD("- avcC atom too data small");
        return -2;
    }
    const auto length = static_cast<size_t>(size);
    // A configuration record starts with version 1, a start code with 0, so the first byte tells
    // the two apart.
    if (extradata[0] != 1) {
        if (!startsWithStartCode(extradata, length)) {
            VLOGD("- invalid avcC atom data");
            return -7;
        }
        // Answers a positive 1, not an error code. No session exists then, so `decode` tries again
        // with the sets of a packet.
        if (createFormatFromAnnexB(extradata, length) != 0) return 1;
        return createSession() ? 0 : -10;
    }
    // A private copy: the codec context's own record stays as the demuxer
    // gave it, so a software decoder opened later reads the packets right.
    std::vector<uint8_t> record(extradata, extradata + length);
    // The low two bits hold the length size minus one: 0xFE means 3-byte lengths, 0xFF means 4.
    // The changed byte and `_threeByteLengths` belong together, because `decode` has to widen the
    // packets to match the record.
    if (isH264() && record[4] == 0xFE) {
        record[4] = 0xFF;
        _threeByteLengths = true;
    }
    if (_handler) {
        std::lock_guard lock(_handlerMutex);
        // The handler gets the changed record, since `addPicture` is given the widened packets
        // too.
        _handler->init(_codecContext, record.data(), record.size());
        // Interlaced H.264 is refused with -16 unless the setting says otherwise. The test needs
        // the handler's SPS, so it is not made when reordering is off.
        if (_handler->isInterlaced() && isH264()) {
            if (auto owner = _assistant.lock()) {
                if (auto settings = owner->assistantGetVeloraSettings()) {
                    if (settings->getSettingValue("force_swd_for_h264_interlaced_video", "1") == "1") return -16;
                }
            }
        }
    }
    int refFrames = 0;
    if (isH264()) {
        H264ParameterSets sets;
        const H264Sps* sps = nullptr;
        // An SPS from the handler belongs to it, so the lock is kept while `sps` is read. Without
        // a handler the SPS lies in the local `sets` and no lock is taken.
        std::unique_lock lock(_handlerMutex, std::defer_lock);
        if (_handler) {
            lock.lock();
            sps = _handler->getFirstSps();
        } else if (sets.parseRecord(record.data(), record.size(), nullptr) == 0) {
            sps = sets.firstSps();
        }
        if (sps != nullptr) {
            // Positive values in the codec context win over those of the SPS.
            const int profile = _codecContext->profile > 0 ? _codecContext->profile : sps->profileIdc;
            const int level = _codecContext->level > 0 ? _codecContext->level : sps->levelIdc;
            refFrames = sps->numRefFrames;
            // With Main profile at level 3.2, four reference frames go on and five are refused
            // with -3. Without an SPS the test is skipped.
            if (profile == 77 && level == 32 && refFrames >= 5) {
                VLOGE("- Main@L3.2 detected, VTB cannot decode with %d ref frames", refFrames);
                return -3;
            }
        }
    }
    _format = createFormat(record);
    if (!_format) return -8;
    VLOGD("using avcC atom of size(%d), ref_frames(%d)", size, refFrames);
    return createSession() ? 0 : -10;
}

void VideoSessionDecoder::onOutput(int32_t status, PixelBuffer* picture) {
    if (status != 0) {
        VLOGE("decode callback error status:%d", status);
        // Errors are only noted here; `decode` decides after its decodeFrame call whether they are
        // reported.
        ++_callbackErrorCount;
        _callbackStatus = status;
        return;
    }
    if (picture == nullptr) {
        VLOGE("imageBuffer is null");
        return;
    }
    // One reference is taken for this object. It passes either to `_pending` or to the handler, so
    // no path below may retain again.
    picture->retain();
    if (!_handler) {
        // A picture that was not fetched yet is given back when a newer one arrives, as there is
        // room for one only.
        releasePending();
        _pending = picture;
        return;
    }
    std::lock_guard lock(_handlerMutex);
    int result = 0;
    // Overwrites `_pts` and `_duration` with the times of the chosen picture. Null without an
    // error means that the new picture is held for later, and `_pending` stays as it was.
    PixelBuffer* chosen = _handler->selectOutputFrame(_codecContext, picture, &_pts, &_duration, &result);
    if (chosen != nullptr) {
        releasePending();
        _pending = chosen;
    }
    if (result != 0) {
        VLOGE("selectOutputFrame result:%d", result);
        ++_callbackErrorCount;
        _callbackStatus = result;
    }
}

// Needs a non-null `_pending`; both the callers' tests and the drain path see to that.
int VideoSessionDecoder::outputPending(AVFrame* frame, int* gotFrame, int64_t* pts, int64_t* duration) {
    // A picture that gets out wipes the record of callback errors, so their limit in `decode`
    // counts from the last picture shown.
    _callbackStatus = 0;
    _callbackErrorCount = 0;
    // `_successCount` falls to 0 at each refused packet, so 26 accepted packets in a row are
    // needed before earlier errors are forgotten.
    if (_successCount >= 26) _errorCount = 0;
    // The reference moves from `_pending` to `opaque` without a retain. Whoever gets the frame
    // must release the picture, as av_frame_free does not.
    PixelBuffer* picture = _pending;
    _pending = nullptr;
    frame->width = picture->planeWidth(0);
    frame->height = picture->planeHeight(0);
    frame->format = AV_PIX_FMT_VIDEOTOOLBOX;
    frame->opaque = picture;
    if (pts != nullptr) *pts = _pts;
    if (duration != nullptr) *duration = _duration;
    *gotFrame = 1;
    return 1;
}

// Answers 1 with a picture, 0 without one, kSessionRebuilt when a new session took the place of a
// lost one, or an error code. After kSessionRebuilt the new session has seen nothing, so the
// caller must send the packets since the last key packet again.
int VideoSessionDecoder::decode(const AVPacket* packet, AVFrame* frame, int* gotFrame, bool isKeyPacket, int,
                                int64_t* pts, int64_t* duration) {
    if (packet == nullptr || frame == nullptr || gotFrame == nullptr) return -1;
    // Null data is the drain request: a waiting picture leaves first, then one held picture from
    // the handler per call.
    if (packet->data == nullptr) {
        if (_pending != nullptr) return outputPending(frame, gotFrame, pts, duration);
        if (!_handler) return 0;
        PixelBuffer* held = nullptr;
        {
            std::lock_guard lock(_handlerMutex);
            held = _handler->dequeueLastOutputFrame(&_pts, &_duration);
        }
        if (held == nullptr) return 0;
        // Put into `_pending` so that it leaves by the same path as any other picture, with the
        // times the handler just wrote.
        _pending = held;
        return outputPending(frame, gotFrame, pts, duration);
    }
    // Set before the packet goes to the session, because `addPicture` stores these times and the
    // callback may replace them.
    _pts = pts != nullptr ? *pts : AV_NOPTS_VALUE;
    _duration = duration != nullptr ? *duration : 0;
    const auto size = static_cast<size_t>(packet->size);
    if (!_session) {
        // Without a session there is no record to tell the length size, so only packets with start
        // codes can open one.
        if (!startsWithStartCode(packet->data, size)) {
            VLOGE("stream not in AnnexB format, hw decoder cannot be used");
            return -101;
        }
        std::vector<uint8_t> sets;
        if (generateExtradataFromPacket(_codecContext, packet, sets) != 0) return -2;
        if (createFormatFromAnnexB(sets.data(), sets.size()) != 0) {
            VLOGE("failed to create format description");
            return -103;
        }
        if (!createSession()) {
            VLOGE("failed to create decode session");
            return -102;
        }
    }
    // `payload` may point into this vector, so it has to live until decodeFrame has returned.
    std::vector<uint8_t> rewritten;
    const uint8_t* payload = packet->data;
    size_t payloadSize = size;
    if (_annexB) {
        rewritten = annexBToLengthPrefixed(packet->data, size);
        if (rewritten.empty()) {
            VLOGE("avio_close_dyn_buf failed");
            return -1;
        }
        payload = rewritten.data();
        payloadSize = rewritten.size();
    } else if (_threeByteLengths) {
        // A unit of 5 bytes with the prefix 00 00 05 has to carry 00 00 00 05 to fit the changed
        // record.
        auto widened = widenNalLengths(packet->data, size);
        if (!widened) return -1;
        rewritten = std::move(*widened);
        payload = rewritten.data();
        payloadSize = rewritten.size();
    }
    // The picture order must be known before the callback asks for it, so this comes before
    // decodeFrame. The lock ends with the block because `onOutput` takes the same mutex and may
    // run during decodeFrame.
    if (_handler) {
        std::lock_guard lock(_handlerMutex);
        _handler->addPicture(_codecContext, payload, payloadSize, _pts, _duration);
    }
    const int32_t status = _session->decodeFrame(payload, payloadSize);
    int answer = 0;
    if (status == 0) {
        ++_successCount;
        _recreateSessionCount = 0;
        if (_pending != nullptr) return outputPending(frame, gotFrame, pts, duration);
        // A callback error on a key packet is reported at once. On other packets it answers 0
        // until 51 errors have gathered since the last picture.
        if (_callbackStatus != 0) answer = (isKeyPacket || _callbackErrorCount >= 51) ? _callbackStatus : 0;
    } else {
        ++_errorCount;
        _successCount = 0;
        VLOGD("VTDecompressionSessionDecodeFrame error status = %d ", status);
        // Reported for any packet, without waiting for the error limit.
        if (status == kSessionMalfunction) {
            VLOGE("VTDecompressionSessionDecodeFrame error status:%d, _errorCount:%d", status, _errorCount);
            answer = status;
        } else if (status == kSessionInvalidated) {
            // Frames in flight must finish before the session is invalidated, and the old session
            // is gone before the new one is asked for.
            _session->waitForAsynchronousFrames();
            _session->invalidate();
            _session.reset();
            // The count is compared before it grows: 0, 1 and 2 allow a new session, and a fourth
            // loss in a row gives -102. An accepted packet sets it back to 0.
            if (_recreateSessionCount++ <= 2 && createSession()) {
                answer = kSessionRebuilt;
            } else {
                VLOGE("failed to create session, recreateSessionCount:%d", _recreateSessionCount);
                answer = -102;
            }
        } else if (_errorCount > 50 || isKeyPacket) {
            // A key packet reports its failure at once, as the packets after it depend on it.
            // Other packets are let go with 0 until `_errorCount` reaches 51.
            VLOGE("VTDecompressionSessionDecodeFrame error status:%d, _errorCount:%d", status, _errorCount);
            answer = status;
        }
    }
    // No picture leaves from here on, so one left over beside a failed packet is given back.
    releasePending();
    *gotFrame = 0;
    return answer;
}

AVFrame* VideoSessionDecoder::dequeueDelayedFrame(int64_t* pts, int64_t* duration) {
    if (!_handler) return nullptr;
    PixelBuffer* held = nullptr;
    {
        std::lock_guard lock(_handlerMutex);
        // The times go straight to the caller; `_pts`, `_duration` and `_pending` are not touched.
        held = _handler->dequeueDelayedOutputFrame(pts, duration);
    }
    if (held == nullptr) return nullptr;
    AVFrame* frame = av_frame_alloc();
    if (frame == nullptr) {
        // The handler has already let go of the picture, so its reference would be lost without
        // this release.
        held->release();
        return nullptr;
    }
    frame->width = held->planeWidth(0);
    frame->height = held->planeHeight(0);
    frame->format = AV_PIX_FMT_VIDEOTOOLBOX;
    frame->opaque = held;
    return frame;
}

void VideoSessionDecoder::flush() {
    // Waits before the lock is taken, since callbacks still under way need the same mutex. Their
    // pictures then reach the handler before it is flushed and not after.
    if (_session) _session->waitForAsynchronousFrames();
    std::lock_guard lock(_handlerMutex);
    if (_handler) _handler->flush(_codecContext);
}

void VideoSessionDecoder::stop() {
    // A second call finds no session and does nothing. The handler and a picture in `_pending`
    // stay until the destructor.
    if (!_session) return;
    _session->waitForAsynchronousFrames();
    _session->invalidate();
    _session.reset();
}

bool VideoSessionDecoder::isUsedPocReorder() {
    // Without a handler, as for HEVC or with reordering off, the answer is false.
    std::lock_guard lock(_handlerMutex);
    return _handler && _handler->isUsePocReorder();
}

bool VideoSessionDecoder::hasSEI() {
    std::lock_guard lock(_handlerMutex);
    return _handler && _handler->hasSEI();
}

// The releaser is set for the buffer class as a whole, so it applies to every FFmpegVideoBuffer,
// and setting it again for each new decoder changes nothing.
void installPixelBufferOpaqueReleaser() { velora::FFmpegVideoBuffer::setOpaqueReleaser(&releasePixelBufferOpaque); }

}  // namespace d2
