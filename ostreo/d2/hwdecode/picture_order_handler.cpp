/*
 * Puts decoded H.264 frames back into display order by picture order count (POC). For a packet,
 * addPicture takes a free slot from the pool, walks the NAL units and computes the POC;
 * selectOutputFrame then ties the decoded buffer to that slot, queues it and returns at most one
 * frame that is due. The two must alternate, because selectOutputFrame consumes the current
 * picture and carries its POC state over to the next. The dequeue methods take held frames out by
 * timestamp, and flush drops them all. While reordering is off, buffers pass straight through.
 */
#include "ostreo/d2/hwdecode/picture_order_handler.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/avutil.h>
}

#include <algorithm>

#include "ostreo/d2/gl/pixel_buffer.h"
#include "ostreo/turbo/log.h"

namespace d2 {

namespace {

constexpr int kPocInvalidData = -1094995529;
constexpr int32_t kPocTypeI = 1;
constexpr int32_t kPocTypeP = 2;
constexpr int32_t kPocTypeB = 3;
// Bits that are or-ed together in frameRecovered; selectOutputFrame hands only the second one on
// to pictures.
constexpr int32_t kPocFrameRecoveredIdr = 1;
constexpr int32_t kPocFrameRecoveredSei = 2;

}  // namespace

// Only borrows the data, which must outlive the walk. Null data leaves pos null, which
// iteratorNext treats as the end.
void PictureOrderHandler::iteratorInit(IteratorContext& context, const uint8_t* data, size_t size, int nalLengthSize) {
    context.pos = data;
    context.end = data != nullptr ? data + size : nullptr;
    context.nalLengthSize = nalLengthSize;
    context.nalType = 0;
    context.nalRefIdc = 0;
}

// Returns 1 for a usable unit, 0 at the end and -1 for a unit to ignore, after which the walk can
// go on.
int PictureOrderHandler::iteratorNext(IteratorContext& context, const uint8_t** payload, size_t* payloadSize,
                                      bool isH264) {
    const int n = context.nalLengthSize;
    if (context.pos == nullptr || n < 1 || n > 4 || context.end - context.pos < n) return 0;
    size_t length = 0;
    // Big-endian prefix: bytes 00 00 01 02 mean 258.
    for (int i = 0; i < n; ++i) length = (length << 8) | context.pos[i];
    context.pos += n;
    // With a zero or overlong length the next unit cannot be located, so the rest of the packet is
    // given up.
    if (length == 0 || length > static_cast<size_t>(context.end - context.pos)) {
        context.pos = context.end;
        return 0;
    }
    const uint8_t* unit = context.pos;
    // Must come before the header checks: parseNal simply calls again after -1, and without this
    // step it would meet the same unit forever.
    context.pos += length;
    if (isH264) {
        // The top bit must be zero in a valid header. 0x65 then splits into reference idc 3 and
        // type 5.
        if ((unit[0] & 0x80) != 0) return -1;
        context.nalRefIdc = (unit[0] >> 5) & 3;
        context.nalType = unit[0] & 0x1F;
    } else {
        int type = 0;
        int temporalId = 0;
        if (hevcParseNalHeader(unit, length, &type, &temporalId) != 1) return -1;
        context.nalType = static_cast<uint8_t>(type);
        context.nalRefIdc = 0;
    }
    *payload = unit + 1;
    *payloadSize = length - 1;
    return 1;
}

// Accepts only the base layer. For another layer it returns -1 although type and temporalId have
// been written.
int PictureOrderHandler::hevcParseNalHeader(const uint8_t* data, size_t size, int* type, int* temporalId) {
    if (data == nullptr || size < 2 || (data[0] & 0x80) != 0) return -1;
    *type = (data[0] >> 1) & 0x3F;
    // The six-bit layer id straddles both header bytes. Bytes 40 01 give type 32, layer 0 and
    // temporal id 0.
    const int layer = ((data[0] & 1) << 5) | (data[1] >> 3);
    *temporalId = (data[1] & 7) - 1;
    VLOGD("nal_unit_type: %d, nuh_layer_id: %d, temporal_id: %d\n", *type, layer, *temporalId);
    return layer == 0 ? 1 : -1;
}

H264PictureOrderHandler::H264PictureOrderHandler() : _ctx(std::make_unique<Context>()) {}

H264PictureOrderHandler::~H264PictureOrderHandler() {
    // The delayed list and current point into this pool, so walking the pool alone releases each
    // held buffer once. Buffers already handed out were set to null in their slots.
    for (auto& picture : _ctx->pool) {
        if (picture.buffer != nullptr) picture.buffer->release();
        picture.buffer = nullptr;
    }
}

int H264PictureOrderHandler::init(AVCodecContext* codecContext, const uint8_t* record, size_t size) {
    if (record == nullptr || size < 1) return -1;
    int lengthSize = 4;
    // If the record does not parse, the earlier length size stays in force.
    if (_ctx->sets.parseRecord(record, size, &lengthSize) == 0) _ctx->nalLengthSize = lengthSize;
    const H264Sps* sps = _ctx->sets.firstSps();
    // Below profile 77 lies Baseline, which has no B pictures, and with POC type 2 decode order
    // already is display order, so neither needs a POC.
    _needParsePoc = sps != nullptr && sps->profileIdc >= 77 && sps->pocType != 2;
    const int hasBFrames = codecContext != nullptr ? codecContext->has_b_frames : 0;
    // Off here does not mean off for good: addPicture turns it on at the first B slice.
    _isUsePocReorder = _needParsePoc && hasBFrames != 0;
    VLOGI("mIsUsePocReorder:%d,has_b_frames:%d,mNeedParsePoc:%d", _isUsePocReorder ? 1 : 0, hasBFrames,
          _needParsePoc ? 1 : 0);
    if (_needParsePoc) {
        Context& c = *_ctx;
        c.pictureStructure = 3;
        // The high base keeps POCs of type 0 positive: LSB 4 on the first picture gives 65540.
        // This stays well clear of -1, the mark for a missing POC.
        c.prevPocMsb = 1 << 16;
        c.prevPocLsb = 0;
        c.prevFrameNum = -1;
        c.frameRecovered = 0;
        c.recoveryFrame = -1;
        c.nextOutputPoc = INT_MIN;
        c.lastPocs.fill(INT_MIN);
        // A repeated init may find frames still held, so their buffers are released before the
        // slots are reset.
        for (auto& picture : c.pool) {
            if (picture.buffer != nullptr) picture.buffer->release();
            picture = Picture{};
            picture.poc = 0;
            picture.pts = AV_NOPTS_VALUE;
        }
        c.delayed.fill(nullptr);
        c.current = nullptr;
    }
    return 0;
}

// Gives the slot back to the pool but does not touch the delayed list. The caller has to remove
// the entry there, or the list would point at a slot that addPicture reuses.
void H264PictureOrderHandler::freePicture(Picture* picture) {
    if (picture == nullptr) return;
    if (picture->buffer != nullptr) picture->buffer->release();
    picture->buffer = nullptr;
    picture->inUse = false;
}

// Counts up to the first null, which is right only because the list has no gaps; removeDelayed
// keeps it so by moving later entries down.
int H264PictureOrderHandler::delayedLength() const {
    int n = 0;
    while (n < kPoolSize && _ctx->delayed[static_cast<size_t>(n)] != nullptr) ++n;
    return n;
}

int H264PictureOrderHandler::delayedCount() const { return delayedLength(); }

void H264PictureOrderHandler::removeDelayed(int index) {
    auto& d = _ctx->delayed;
    for (size_t i = static_cast<size_t>(index); i + 1 < d.size(); ++i) d[i] = d[i + 1];
    d[d.size() - 1] = nullptr;
}

int H264PictureOrderHandler::addPicture(AVCodecContext* codecContext, const uint8_t* payload, size_t size, int64_t pts,
                                        int64_t duration) {
    if (!_needParsePoc) return 0;
    Context& c = *_ctx;
    Picture* picture = nullptr;
    // A slot stays in use as long as its picture waits in the delayed list, so a full pool means
    // that too many frames are held.
    for (auto& candidate : c.pool) {
        if (!candidate.inUse) {
            picture = &candidate;
            break;
        }
    }
    if (picture == nullptr) {
        VLOGE("unused pic not found");
        return -1;
    }
    picture->inUse = true;
    picture->keyFrame = 0;
    picture->type = 0;
    picture->recovered = 0;
    picture->mmcoReset = false;
    // Stands for "not computed"; selectOutputFrame refuses a picture that still has it.
    picture->poc = -1;
    picture->pts = pts;
    picture->duration = duration;
    if (picture->buffer != nullptr) picture->buffer->release();
    picture->buffer = nullptr;
    // The previous picture is still current if selectOutputFrame was not called or passed its
    // buffer through. Its slot is reclaimed here, otherwise the pool would soon run out.
    if (c.current != nullptr && c.current != picture) freePicture(c.current);
    // Set before parsing, because parseSliceHeader and computePoc write their results through
    // current.
    c.current = picture;
    if (parseNal(codecContext, payload, size) < 0) {
        freePicture(c.current);
        c.current = nullptr;
        VLOGE("parseNal fail");
        return -1;
    }
    // Takes effect for this very picture, since selectOutputFrame has not yet run for it.
    if (!_isUsePocReorder && picture->type == kPocTypeB) {
        VLOGD("has b frame, set mIsUsePocReorder = true");
        _isUsePocReorder = true;
    }
    return 0;
}

// Returns the result of the last slice, or -1 for a packet without one. Units act in stream order,
// so parameter sets and SEI messages apply to the slices behind them.
int H264PictureOrderHandler::parseNal(AVCodecContext* codecContext, const uint8_t* data, size_t size) {
    Context& c = *_ctx;
    IteratorContext it;
    iteratorInit(it, data, size, c.nalLengthSize);
    const uint8_t* payload = nullptr;
    size_t payloadSize = 0;
    int answer = -1;
    int state = 0;
    while ((state = iteratorNext(it, &payload, &payloadSize, true)) != 0) {
        if (state < 0) continue;
        switch (it.nalType) {
            case 5:
                if (payloadSize >= 2 && (payload[1] & 0xFC) == 0x98) {
                    VLOGE("Invalid inter IDR frame\n");
                    c.nextOutputPoc = INT_MIN;
                    break;
                }
                // An IDR picture restarts the numbering, so this has to happen before its POC is
                // computed. Further slices of the same picture repeat the reset with the same
                // result.
                c.prevFrameNumOffset = 0;
                c.prevFrameNum = 0;
                c.prevPocMsb = 1 << 16;
                c.prevPocLsb = 0;
                c.lastPocs.fill(INT_MIN);
                [[fallthrough]];
            case 1:
                answer = parseSliceHeader(codecContext, payload, payloadSize, it.nalType == 5, it.nalRefIdc);
                // Needs the sps that a successful header parse has set. Several slices of a
                // picture arrive at the same POC, because the previous-picture state moves on only
                // in selectOutputFrame.
                if (answer == 0) computePoc(it.nalRefIdc);
                break;
            case 6:
                parseSei(payload, payloadSize);
                _hasSei = true;
                break;
            case 7:
                // One step back to the header byte, since the parameter set parsers are given the
                // whole unit.
                c.sets.parseSpsUnit(payload - 1, payloadSize + 1);
                break;
            case 8:
                c.sets.parsePpsUnit(payload - 1, payloadSize + 1);
                break;
            default:
                break;
        }
    }
    return answer;
}

// Reads the header only as far as the POC fields, then decides whether the picture counts as
// recovered, that is, fit to be shown.
int H264PictureOrderHandler::parseSliceHeader(AVCodecContext* codecContext, const uint8_t* payload, size_t size,
                                              bool idr, int32_t refIdc) {
    // Indexed by slice type modulo 5. The last two entries, for SP and SI slices, equal none of
    // the three constants above, so such pictures are not treated as I.
    static constexpr int32_t kSliceTypes[5] = {kPocTypeP, kPocTypeB, kPocTypeI, 6, 5};
    Context& c = *_ctx;
    H264BitReader r(payload, size);
    // The first macroblock number is not needed, but must be read to reach the next field.
    r.ue();
    const uint32_t sliceType = r.ue();
    if (sliceType >= 10) {
        VLOGE("slice type %lld too large at %lld\n", static_cast<long long>(sliceType), 0LL);
        return kPocInvalidData;
    }
    const int32_t pictureType = kSliceTypes[sliceType % 5];
    const uint32_t ppsId = r.ue();
    if (ppsId >= H264ParameterSets::kMaxPps) {
        VLOGE("pps_id %lld out of range\n", static_cast<long long>(ppsId));
        return kPocInvalidData;
    }
    const H264Pps* pps = c.sets.pps(ppsId);
    if (pps == nullptr) {
        VLOGE("non-existing PPS %lld referenced\n", static_cast<long long>(ppsId));
        return kPocInvalidData;
    }
    const H264Sps* sps = c.sets.sps(pps->spsId);
    if (sps == nullptr) {
        VLOGE("non-existing SPS %u referenced\n", pps->spsId);
        return kPocInvalidData;
    }
    c.sps = sps;
    c.frameNum = static_cast<int32_t>(r.bits(sps->log2MaxFrameNum));
    c.pictureStructure = 3;
    if (!sps->frameMbsOnlyFlag) {
        if (pictureType == kPocTypeB && !sps->direct8x8InferenceFlag) {
            VLOGE("This stream was generated by a broken encoder, invalid 8x8 inference\n");
            return -1;
        }
        // 1 is a top field, 2 a bottom field, 3 a whole frame.
        if (r.flag()) c.pictureStructure = r.flag() ? 2 : 1;
    }
    if (idr) r.ue();
    c.pocLsb = 0;
    c.deltaPocBottom = 0;
    c.deltaPoc = {0, 0};
    if (sps->pocType == 0) {
        c.pocLsb = static_cast<int32_t>(r.bits(sps->log2MaxPocLsb));
        if (pps->bottomFieldPicOrderInFramePresentFlag && c.pictureStructure == 3)
            c.deltaPocBottom = static_cast<int32_t>(std::clamp<int64_t>(r.se(), INT_MIN + 1, INT_MAX));
    } else if (sps->pocType == 1 && !sps->deltaPicOrderAlwaysZeroFlag) {
        c.deltaPoc[0] = static_cast<int32_t>(std::clamp<int64_t>(r.se(), INT_MIN + 1, INT_MAX));
        if (pps->bottomFieldPicOrderInFramePresentFlag && c.pictureStructure == 3)
            c.deltaPoc[1] = static_cast<int32_t>(std::clamp<int64_t>(r.se(), INT_MIN + 1, INT_MAX));
    }
    // Checked before the picture is touched, so a truncated header does not change its type or
    // flags.
    if (r.bad()) return kPocInvalidData;
    Picture* picture = c.current;
    c.pictureType = pictureType;
    picture->type = pictureType;
    if (idr) picture->keyFrame = 1;
    const int64_t maxFrameNum = int64_t{1} << sps->log2MaxFrameNum;
    // A recovery point names how many frames decoding needs to settle. With a 4-bit frame_num of
    // 14 and a count of 4, the target is 18 mod 16 = 2.
    if (c.seiRecoveryFrameCount >= 0) {
        const int32_t count = c.seiRecoveryFrameCount;
        if (c.frameNum != count || pictureType != kPocTypeI) c.validRecoveryPoint = true;
        // Distance to the target modulo the frame_num range: from 14 to 2 it is 4, not -12. Adding
        // maxFrameNum makes the negative remainder of C++ positive. A target further away than
        // count is stale and gets replaced.
        const int64_t distance =
            ((static_cast<int64_t>(c.recoveryFrame) - c.frameNum) % maxFrameNum + maxFrameNum) % maxFrameNum;
        if (c.recoveryFrame < 0 || distance > count) {
            c.recoveryFrame =
                c.validRecoveryPoint ? static_cast<int32_t>((c.frameNum + int64_t{count}) % maxFrameNum) : c.frameNum;
        }
    }
    // An IDR picture, or the reference picture that reaches the target, ends the wait.
    if (idr || (refIdc != 0 && c.frameNum == c.recoveryFrame)) {
        c.recoveryFrame = -1;
        picture->recovered = 1;
    }
    if (idr) c.frameRecovered |= kPocFrameRecoveredIdr;
    picture->recovered |= c.frameRecovered;
    if (pictureType == kPocTypeI) {
        picture->recovered |= 1;
        if (codecContext != nullptr && codecContext->has_b_frames != 0) c.frameRecovered |= kPocFrameRecoveredSei;
    }
    return 0;
}

void H264PictureOrderHandler::computePoc(int32_t refIdc) {
    Context& c = *_ctx;
    const H264Sps& sps = *c.sps;
    const int64_t maxFrameNum = int64_t{1} << sps.log2MaxFrameNum;
    int64_t frameNumOffset = c.prevFrameNumOffset;
    // A smaller frame_num than before means a wrap: from 15 to 0 with 4 bits adds 16.
    if (c.frameNum < c.prevFrameNum) frameNumOffset += maxFrameNum;
    c.frameNumOffset = static_cast<int32_t>(frameNumOffset);
    int64_t top = 0;
    int64_t bottom = 0;
    if (sps.pocType == 0) {
        const int64_t max = int64_t{1} << sps.log2MaxPocLsb;
        int64_t msb = c.prevPocMsb;
        // Picks the MSB that brings the POC closest to the previous one. With 6 bits, LSB 60
        // followed by 2 is a wrap forward (58 >= 32, add 64); 2 followed by 60 is a step back
        // (subtract 64).
        const int64_t diff = static_cast<int64_t>(c.prevPocLsb) - c.pocLsb;
        if (c.prevPocLsb > c.pocLsb && diff >= max / 2) {
            msb += max;
        } else if (c.prevPocLsb < c.pocLsb && diff < -max / 2) {
            msb -= max;
        }
        c.pocMsb = static_cast<int32_t>(msb);
        top = bottom = msb + c.pocLsb;
        if (c.pictureStructure == 3) bottom += c.deltaPocBottom;
    } else if (sps.pocType == 1) {
        const int64_t n = sps.pocCycleLength;
        // An empty cycle leaves abs at 0, which also avoids the division by n below.
        int64_t abs = n != 0 ? frameNumOffset + c.frameNum : 0;
        if (refIdc == 0 && abs > 0) --abs;
        int64_t expected = 0;
        if (abs > 0) {
            int64_t sum = 0;
            for (int64_t i = 0; i < n; ++i) sum += sps.offsetForRefFrame[static_cast<size_t>(i)];
            // Whole cycles first, then the started one: with offsets 2 and 2, a reference frame
            // with abs 3 gets 1 * 4 + 2 = 6.
            const int64_t cycles = (abs - 1) / n;
            const int64_t inCycle = (abs - 1) % n;
            expected = cycles * sum;
            for (int64_t i = 0; i <= inCycle; ++i) expected += sps.offsetForRefFrame[static_cast<size_t>(i)];
        }
        if (refIdc == 0) expected += sps.offsetForNonRefPic;
        top = expected + c.deltaPoc[0];
        bottom = top + sps.offsetForTopToBottomField;
        if (c.pictureStructure == 3) bottom += c.deltaPoc[1];
    } else {
        // Type 2 follows decode order. init() turns parsing off if the first SPS has this type, so
        // it is reached only through another SPS.
        top = bottom = 2 * (frameNumOffset + c.frameNum) - (refIdc == 0 ? 1 : 0);
    }
    // The sums are 64 bits wide and are limited before the cast to 32 bits.
    top = std::clamp<int64_t>(top, INT_MIN, INT_MAX);
    bottom = std::clamp<int64_t>(bottom, INT_MIN, INT_MAX);
    // The field that is not coded is set to the maximum so that the minimum below picks the coded
    // one.
    if (c.pictureStructure == 1) bottom = INT_MAX;
    if (c.pictureStructure == 2) top = INT_MAX;
    c.current->poc = static_cast<int32_t>(std::min(top, bottom));
}

// Looks for a recovery point and skips the other messages. The count is kept for the slice header
// that follows.
void H264PictureOrderHandler::parseSei(const uint8_t* payload, size_t size) {
    Context& c = *_ctx;
    H264BitReader r(payload, size);
    // Type and length take at least 16 bits; the closing stop byte alone is too short to be taken
    // for a message.
    while (r.bitsLeft() >= 17) {
        auto readSum = [&r](int64_t* out) {
            int64_t sum = 0;
            for (;;) {
                if (r.bitsLeft() < 8) return false;
                const uint32_t b = r.bits(8);
                // Bytes of 255 continue the number: FF 05 reads as 260.
                sum += b;
                if (b != 255) break;
            }
            *out = sum;
            return true;
        };
        int64_t type = 0;
        int64_t length = 0;
        if (!readSum(&type) || !readSum(&length)) return;
        if (type == 6) {
            const uint32_t count = r.ue();
            if (r.bad()) return;
            if (count < 65536) {
                c.seiRecoveryFrameCount = static_cast<int32_t>(count);
            } else {
                VLOGD("recovery_frame_cnt %lld is out of range\n", static_cast<long long>(count));
            }
            return;
        }
        // A length beyond the unit leaves no next message to find.
        if (8 * length > r.bitsLeft()) return;
        r.skip(8 * length);
    }
}

// Takes over the buffer: it is returned, held in the delayed list or released. A null return with
// result 0 means that no frame is due, while a negative result reports a refusal.
PixelBuffer* H264PictureOrderHandler::selectOutputFrame(AVCodecContext* codecContext, PixelBuffer* buffer, int64_t* pts,
                                                        int64_t* duration, int* result) {
    if (result != nullptr) *result = 0;
    if (!_isUsePocReorder) return buffer;
    Context& c = *_ctx;
    auto refuse = [&](const char* line, int code) -> PixelBuffer* {
        VLOGW("%s", line);
        if (result != nullptr) *result = code;
        if (buffer != nullptr) buffer->release();
        return nullptr;
    };
    if (c.current == nullptr) return refuse("cur_pic is null", -13);
    if (c.current->poc == -1) return refuse("no poc", -14);
    if (c.sps == nullptr) return refuse("sps is null", -15);
    Picture* cur = c.current;
    const H264Sps& sps = *c.sps;

    // After a flush this marks the next picture as a barrier, like a key frame; the flag is used
    // up by one picture.
    cur->mmcoReset = c.mmcoReset;
    c.mmcoReset = false;
    if (sps.bitstreamRestrictionFlag || codecContext->strict_std_compliance >= 1)
        codecContext->has_b_frames = std::max(codecContext->has_b_frames, sps.numReorderFrames);

    int i = 0;
    // Inserts the POC into an ascending window and drops the smallest. With a window of four, {0,
    // 2, 4, 8} and POC 6 become {2, 4, 6, 8} with i = 3.
    for (;; ++i) {
        if (i == kLastPocCount || cur->poc < c.lastPocs[static_cast<size_t>(i)]) {
            if (i > 0) c.lastPocs[static_cast<size_t>(i - 1)] = cur->poc;
            break;
        }
        if (i > 0) c.lastPocs[static_cast<size_t>(i - 1)] = c.lastPocs[static_cast<size_t>(i)];
    }
    // The number of earlier POCs above this one, 1 in that example: that many pictures were
    // decoded too early and require as much delay.
    int outOfOrder = kLastPocCount - i;
    // A B picture, or a gap of more than 2 between the two highest POCs, hints at pictures still
    // to come in between, so at least one frame is held back.
    if (cur->type == kPocTypeB ||
        (c.lastPocs[kLastPocCount - 2] > INT_MIN &&
         static_cast<int64_t>(c.lastPocs[kLastPocCount - 1]) - c.lastPocs[kLastPocCount - 2] > 2))
        outOfOrder = std::max(outOfOrder, 1);
    // Lower than the entire window: the numbering is taken to have restarted, so the window starts
    // over and the picture becomes a barrier.
    if (outOfOrder == kLastPocCount) {
        c.lastPocs.fill(INT_MIN);
        c.lastPocs[0] = cur->poc;
        cur->mmcoReset = true;
    } else if (codecContext->has_b_frames < outOfOrder && !sps.bitstreamRestrictionFlag) {
        VLOGW("Increasing reorder buffer to %d\n", outOfOrder);
        codecContext->has_b_frames = outOfOrder;
    }

    // Stays below kPoolSize, as cur occupies a pool slot that is not yet in the list.
    const int pics = delayedLength();
    c.delayed[static_cast<size_t>(pics)] = cur;
    cur->buffer = buffer;

    int outIndex = 0;
    Picture* out = c.delayed[0];
    // Looks for the lowest POC but stops at the next barrier, because POCs on either side of it
    // cannot be compared. With 65544, 65540 and then an IDR at 65536, the choice is 65540.
    for (size_t k = 1; c.delayed[k] != nullptr && c.delayed[k]->keyFrame == 0 && !c.delayed[k]->mmcoReset; ++k) {
        if (c.delayed[k]->poc < out->poc) {
            out = c.delayed[k];
            outIndex = static_cast<int>(k);
        }
    }
    if (codecContext->has_b_frames == 0 && (c.delayed[0]->keyFrame != 0 || c.delayed[0]->mmcoReset))
        c.nextOutputPoc = INT_MIN;
    // A picture below the last one shown would run backwards, so it is dropped.
    const bool late = out->poc < c.nextOutputPoc;
    // pics does not count cur: with has_b_frames 2, the third picture is the first to push one
    // out.
    const bool ready = pics >= codecContext->has_b_frames || out->keyFrame != 0;
    // Must precede the look at delayed[0] below, which has to see the new head of the list.
    if (late || ready) removeDelayed(outIndex);

    bool output = false;
    if (ready && !late) {
        // When a barrier comes next, the lower limit is lifted, since its POC may be smaller than
        // the one just shown.
        const Picture* first = c.delayed[0];
        c.nextOutputPoc =
            (outIndex == 0 && first != nullptr && (first->keyFrame != 0 || first->mmcoReset)) ? INT_MIN : out->poc;
        // Once a recovered picture has come out, those after it count as recovered too.
        if (out->recovered != 0) c.frameRecovered |= kPocFrameRecoveredSei;
        out->recovered |= c.frameRecovered & kPocFrameRecoveredSei;
        // Pictures from before the recovery point are withheld unless the codec flags ask for
        // them.
        output = out->recovered != 0 || (codecContext->flags & AV_CODEC_FLAG_OUTPUT_CORRUPT) != 0 ||
                 (codecContext->flags2 & AV_CODEC_FLAG2_SHOW_ALL) != 0;
    } else {
        VLOGD("no picture %s\n", late ? "ooo" : "");
    }

    c.prevPocMsb = c.pocMsb;
    c.prevPocLsb = c.pocLsb;
    c.prevFrameNumOffset = c.frameNumOffset;
    c.prevFrameNum = c.frameNum;
    // The picture now belongs to the delayed list; if it stayed current, addPicture would free it
    // while it is queued.
    c.current = nullptr;
    c.sps = nullptr;

    if (output) {
        if (pts != nullptr) *pts = out->pts;
        if (duration != nullptr) *duration = out->duration;
        PixelBuffer* answer = out->buffer;
        // The caller owns the buffer from here on. Without the null, reuse of the slot would
        // release it a second time.
        out->buffer = nullptr;
        out->inUse = false;
        return answer;
    }
    // Reached by pictures that were taken off the list but not shown. In the remaining case out is
    // still queued and must keep its buffer.
    if (late || ready) freePicture(out);
    return nullptr;
}

// Goes by timestamp instead of POC and returns one frame per call. If none is due, the list stays
// as it was.
PixelBuffer* H264PictureOrderHandler::dequeue(int64_t* pts, int64_t* duration, bool last) {
    if (!_isUsePocReorder) return nullptr;
    Context& c = *_ctx;
    int pick = -1;
    int64_t smallestIPts = INT64_MAX;
    bool smallestIIsIdr = false;
    bool hasI = false;
    for (int k = 0; k < kPoolSize; ++k) {
        const Picture* p = c.delayed[static_cast<size_t>(k)];
        if (p == nullptr || p->buffer == nullptr) break;
        // Strictly smaller, so with equal timestamps the earlier decoded picture wins.
        if (pick < 0 || p->pts < c.delayed[static_cast<size_t>(pick)]->pts) pick = k;
        if (p->type == kPocTypeI && p->pts < smallestIPts) {
            hasI = true;
            smallestIPts = p->pts;
            smallestIIsIdr = p->keyFrame != 0;
        }
    }
    if (pick < 0) return nullptr;
    Picture* p = c.delayed[static_cast<size_t>(pick)];
    // Everything shown before a held I picture is complete, but a non-IDR I
    // picture of an open group may still have leading B pictures to come,
    // decoded after it and shown before it: it waits for them.
    const bool due = hasI && (p->pts < smallestIPts || (p->pts == smallestIPts && smallestIIsIdr));
    if (!last && !due) return nullptr;
    removeDelayed(pick);
    PixelBuffer* answer = p->buffer;
    p->buffer = nullptr;
    p->inUse = false;
    if (pts != nullptr) *pts = p->pts;
    if (duration != nullptr) *duration = p->duration;
    c.nextOutputPoc = p->type == kPocTypeI ? INT_MIN : p->poc;
    VLOGD("return cached frame, type:%d, poc:%d, timeUs:%lli", p->type, p->poc, static_cast<long long>(p->pts));
    return answer;
}

PixelBuffer* H264PictureOrderHandler::dequeueDelayedOutputFrame(int64_t* pts, int64_t* duration) {
    return dequeue(pts, duration, false);
}

// Ignores whether a frame is due; calling it until it returns null empties the list.
PixelBuffer* H264PictureOrderHandler::dequeueLastOutputFrame(int64_t* pts, int64_t* duration) {
    return dequeue(pts, duration, true);
}

void H264PictureOrderHandler::flush(AVCodecContext*) {
    if (!_isUsePocReorder) return;
    Context& c = *_ctx;
    c.nextOutputPoc = INT_MIN;
    c.prevFrameNumOffset = 0;
    c.prevFrameNum = -1;
    c.prevPocMsb = 1 << 16;
    c.prevPocLsb = 0;
    c.lastPocs.fill(INT_MIN);
    // Each slot is freed before its entry is cleared. current is never in this list, so freeing it
    // afterwards does not release a buffer twice.
    for (auto& p : c.delayed) {
        if (p != nullptr) freePicture(p);
        p = nullptr;
    }
    freePicture(c.current);
    c.current = nullptr;
    c.recoveryFrame = -1;
    // Makes the next picture a barrier, so its POC is not compared with that of pictures queued
    // before it.
    c.mmcoReset = true;
    c.frameRecovered = 0;
    VLOGD("flushed");
}

// May be null when no SPS is known; the object stays owned by the parameter sets.
const H264Sps* H264PictureOrderHandler::getFirstSps() const { return _ctx->sets.firstSps(); }

// Says that the first SPS permits field coding, not that a given picture uses it. False while no
// SPS is known.
bool H264PictureOrderHandler::isInterlaced() const {
    const H264Sps* sps = _ctx->sets.firstSps();
    return sps != nullptr && !sps->frameMbsOnlyFlag;
}

}  // namespace d2
