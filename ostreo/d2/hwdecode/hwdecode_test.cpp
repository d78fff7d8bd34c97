// Parameter sets, records, picture ordering and the session wrapper's error
// paths on hand-made H.264 units and a scripted decode session.

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <climits>
#include <deque>
#include <memory>
#include <vector>

#include "ostreo/d2/gl/pixel_buffer.h"
#include "ostreo/d2/hwdecode/decode_session.h"
#include "ostreo/d2/hwdecode/decoder_config_record.h"
#include "ostreo/d2/hwdecode/h264_parameter_sets.h"
#include "ostreo/d2/hwdecode/hwdecode_test_streams.h"
#include "ostreo/d2/hwdecode/picture_order_handler.h"
#include "ostreo/d2/hwdecode/video_hardware_decoder.h"
#include "ostreo/d2/hwdecode/video_session_decoder.h"
#include "ostreo/r2/src/buffer/ffmpeg_packet_buffer.h"
#include "ostreo/r2/src/buffer/media_buffer.h"

namespace d2::hwtest {
namespace {

// Checks the hardware decode path from the bottom up: bit reading, parameter sets, configuration
// records, picture ordering, the session wrapper and finally the packet-level decoder. OrderRig
// feeds made-up slices to a real ordering handler and records the pts of whatever comes out. For
// the upper layers, ScriptedPlatform creates sessions that return queued statuses or numbered
// pictures, and WrapperRig owns the codec context, packet and frame they work on. The status queue
// and counters live in the platform, so a script carries on across a session rebuild.
TEST(H264BitReaderTest, DropsEmulationPreventionAndReadsGolomb) {
    // 00 00 03 01: the 03 is dropped, so 16 zero bits then 0x01.
    const uint8_t data[] = {0x00, 0x00, 0x03, 0x01};
    H264BitReader r(data, sizeof data);
    EXPECT_EQ(r.bits(16), 0u);
    EXPECT_EQ(r.bits(8), 1u);
    EXPECT_FALSE(r.bad());
    // The three bytes left after the drop are used up by now, so a single further bit is an
    // overrun.
    r.bits(1);
    EXPECT_TRUE(r.bad());

    BitWriter w;
    // Signed codes interleave the signs: 1, -1, 2, -2 are stored as the unsigned codes 1, 2, 3, 4,
    // and 65535 as 131069. The pairs of opposite values would show a swapped sign.
    const std::vector<int32_t> values = {0, 1, -1, 2, -2, 1000, -1000, 65535};
    for (int32_t v : values) w.se(v);
    // The code stores the value plus one, 0x7FFFFFFF, which is 31 bits long and so has 30 leading
    // zeros, close to the limit of 31.
    w.ue(0x7FFFFFFE);
    const auto unit = w.unit(0x67);
    H264BitReader rr(unit.data() + 1, unit.size() - 1);
    for (int32_t v : values) EXPECT_EQ(rr.se(), v);
    EXPECT_EQ(rr.ue(), 0x7FFFFFFEu);
    EXPECT_FALSE(rr.bad());

    const uint8_t zeros[8] = {};
    H264BitReader z(zeros, sizeof zeros);
    z.ue();
    EXPECT_TRUE(z.bad()) << "more than 31 leading zeros";
}

TEST(H264ParameterSetsTest, ParsesTheFieldsOrderingNeeds) {
    SpsSpec spec;
    // Profile 100 puts the chroma and bit-depth fields before the POC fields, so a parser that
    // missed them would read everything after them from the wrong bit.
    spec.profile = 100;
    spec.pocType = 0;
    spec.log2MaxPocLsb = 8;
    spec.refFrames = 5;
    spec.mbWidth = 120;
    spec.mbHeight = 68;
    // 68 macroblock rows give 68 * 16 = 1088 lines, and a crop of 4 counts in units of two lines,
    // so 1088 - 8 = 1080. The width is 120 * 16 = 1920 with no crop.
    spec.cropBottom = 4;
    spec.reorderFrames = 2;
    const auto unit = makeSps(spec);
    const auto sps = parseH264Sps(unit.data() + 1, unit.size() - 1);
    ASSERT_TRUE(sps.has_value());
    EXPECT_EQ(sps->profileIdc, 100);
    EXPECT_EQ(sps->log2MaxPocLsb, 8);
    EXPECT_EQ(sps->numRefFrames, 5);
    EXPECT_EQ(sps->width(), 1920);
    EXPECT_EQ(sps->height(), 1080);
    EXPECT_TRUE(sps->bitstreamRestrictionFlag);
    EXPECT_EQ(sps->numReorderFrames, 2);

    H264ParameterSets sets;
    EXPECT_EQ(sets.parsePpsUnit(makePps().data(), makePps().size()), -1) << "PPS before its SPS";
    EXPECT_EQ(sets.parseSpsUnit(unit.data(), unit.size()), 0);
    // PPS 3 refers to SPS 0, which the line above has just stored; the same kind of unit was
    // refused before that.
    const auto pps = makePps(3, 0, true);
    EXPECT_EQ(sets.parsePpsUnit(pps.data(), pps.size()), 0);
    ASSERT_NE(sets.pps(3), nullptr);
    EXPECT_TRUE(sets.pps(3)->bottomFieldPicOrderInFramePresentFlag);
    // Cut short anywhere before the frame size, the SPS is refused.
    for (size_t n = 1; n < 6; ++n) EXPECT_FALSE(parseH264Sps(unit.data() + 1, n).has_value()) << n;
}

TEST(DecoderConfigRecordTest, AvcCRoundTripAndFraming) {
    const auto sps = makeSps({});
    const auto pps = makePps();
    const auto sets = annexB({sps, pps});
    std::vector<uint8_t> record;
    ASSERT_EQ(writeAvcC(sets.data(), sets.size(), record), 0);
    // Byte 0 is the record version and byte 1 repeats the profile from the SPS. In byte 4 the
    // upper six bits are reserved ones and the lower two hold the length size minus one, so 0xFF
    // means four-byte lengths.
    EXPECT_EQ(record[0], 1);
    EXPECT_EQ(record[1], 77);
    EXPECT_EQ(record[4], 0xFF);
    const auto read = readAvcC(record.data(), record.size());
    ASSERT_TRUE(read.has_value());
    ASSERT_EQ(read->sps.size(), 1u);
    ASSERT_EQ(read->pps.size(), 1u);
    // The stored units must match byte for byte, header byte included.
    EXPECT_EQ(std::vector<uint8_t>(read->sps[0].begin(), read->sps[0].end()), sps);
    EXPECT_EQ(std::vector<uint8_t>(read->pps[0].begin(), read->pps[0].end()), pps);
    // A record passes through as it is; Annex B without a PPS is refused.
    std::vector<uint8_t> again;
    EXPECT_EQ(writeAvcC(record.data(), record.size(), again), 0);
    EXPECT_EQ(again, record);
    const auto spsOnly = annexB({sps});
    EXPECT_EQ(writeAvcC(spsOnly.data(), spsOnly.size(), again), kRecordInvalidData);

    // Three-byte and Annex B framing both become four-byte lengths.
    const std::vector<uint8_t> three = {0, 0, 2, 0x65, 0x88, 0, 0, 1, 0x41};
    // Two units of 2 and 1 bytes gain one length byte each, so 9 bytes become 11.
    const auto widened = widenNalLengths(three.data(), three.size());
    ASSERT_TRUE(widened.has_value());
    EXPECT_EQ(*widened, (std::vector<uint8_t>{0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 1, 0x41}));
    // Without the last byte the second length still promises one byte that isn't there, and the
    // whole packet is refused rather than cut short.
    EXPECT_FALSE(widenNalLengths(three.data(), three.size() - 1).has_value());
    // Mixes four-byte and three-byte start codes and ends in a zero byte. That zero is trailing
    // padding and not part of the last unit, which therefore gets length 1.
    const std::vector<uint8_t> stream = {0, 0, 0, 1, 0x65, 0x88, 0, 0, 0, 1, 0x41, 0, 0, 1, 0x06, 0x00};
    EXPECT_EQ(annexBToLengthPrefixed(stream.data(), stream.size()),
              (std::vector<uint8_t>{0, 0, 0, 2, 0x65, 0x88, 0, 0, 0, 1, 0x41, 0, 0, 0, 1, 0x06}));
}

// Runs packets through a handler as the wrapper does: addPicture, then the
// decoded picture (tagged with its packet's number) through selectOutputFrame.
struct OrderRig {
    AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
    H264PictureOrderHandler handler;
    SpsSpec spec;
    std::vector<int64_t> out;

    // has_b_frames has to be set before init, because it helps decide whether reordering starts
    // out active: with the default spec, 1 turns it on and 0 leaves it off.
    explicit OrderRig(SpsSpec s = {}, int hasBFrames = 1) : spec(s) {
        ctx->has_b_frames = hasBFrames;
        const auto sets = annexB({makeSps(spec), makePps()});
        std::vector<uint8_t> record;
        // Fatal gtest assertions return from the function and can't be used in a constructor,
        // hence EXPECT here.
        EXPECT_EQ(writeAvcC(sets.data(), sets.size(), record), 0);
        EXPECT_EQ(handler.init(ctx, record.data(), record.size()), 0);
    }
    ~OrderRig() { avcodec_free_context(&ctx); }

    // The packet's pts is its POC, so the output order is easy to read.
    void picture(bool idr, int refIdc, int sliceType, int frameNum, int poc) {
        // The slice is written with the same spec as the SPS, since the SPS sets the bit widths of
        // the frame number and POC fields in the slice header.
        const auto packet = lengthPrefixed({makeSlice(idr, refIdc, sliceType, frameNum, poc, spec)});
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(handler.addPicture(ctx, packet.data(), packet.size(), poc, 40), 0);
        // The handler doesn't touch the times while it passes pictures through, so a -1 in out
        // marks a picture that wasn't reordered.
        int64_t pts = -1;
        int64_t duration = -1;
        int result = 0;
        // The new picture's reference goes to the handler. The one that comes back may belong to
        // an earlier packet or be null while pictures are held, and it is released below.
        PixelBuffer* chosen =
            handler.selectOutputFrame(ctx, PixelBuffer::create(16, 16, PixelFormat::kNV12), &pts, &duration, &result);
        EXPECT_EQ(result, 0);
        if (chosen != nullptr) {
            out.push_back(pts);
            if (pts != -1) {
                EXPECT_EQ(duration, 40);
            }
            chosen->release();
        }
    }
    // Takes out what the handler still holds, as at the end of a stream. Each picture returned
    // carries a reference that has to be released here.
    void drain() {
        int64_t pts = 0;
        int64_t duration = 0;
        while (PixelBuffer* b = handler.dequeueLastOutputFrame(&pts, &duration)) {
            out.push_back(pts);
            b->release();
        }
    }
};

TEST(PictureOrderTest, HeldPictureLeavesAfterTheBPictures) {
    OrderRig rig;
    ASSERT_TRUE(rig.handler.isUsePocReorder());
    // The arguments are IDR, reference level, slice type (2 is I, 0 is P, 1 is B), frame number
    // and POC.
    rig.picture(true, 3, 2, 0, 0);
    EXPECT_EQ(rig.out, (std::vector<int64_t>{0}));
    rig.picture(false, 2, 0, 1, 6);
    EXPECT_EQ(rig.out, (std::vector<int64_t>{0})) << "P held";
    // Both B pictures have reference level 0, so the frame number stays at 2 for the second one.
    // Each has a lower POC than the held P and leaves before it.
    rig.picture(false, 0, 1, 2, 2);
    rig.picture(false, 0, 1, 2, 4);
    EXPECT_EQ(rig.out, (std::vector<int64_t>{0, 2, 4}));
    rig.drain();
    EXPECT_EQ(rig.out, (std::vector<int64_t>{0, 2, 4, 6}));
}

TEST(PictureOrderTest, PyramidComesOutInDisplayOrder) {
    SpsSpec spec;
    spec.reorderFrames = 2;  // as the encoder announces a pyramid
    OrderRig rig(spec);
    // I0 P8 B4 b2 b6 P16 B12 b10 b14, as x264 orders a B pyramid.
    const int pocs[] = {0, 8, 4, 2, 6, 16, 12, 10, 14};
    const int types[] = {2, 0, 1, 1, 1, 0, 1, 1, 1};
    const int refs[] = {3, 2, 1, 0, 0, 2, 1, 0, 0};
    int frameNum = 0;
    for (size_t i = 0; i < std::size(pocs); ++i) {
        rig.picture(i == 0, refs[i], types[i], frameNum, pocs[i]);
        // The frame number moves on only after a reference picture. Here the nine pictures get 0,
        // 1, 2, 3, 3, 3, 4, 5, 5.
        if (refs[i] != 0) frameNum = (frameNum + 1) % 16;
    }
    rig.drain();
    EXPECT_EQ(rig.out, (std::vector<int64_t>{0, 2, 4, 6, 8, 10, 12, 14, 16}));
}

TEST(PictureOrderTest, BaselineAndPocType2PassThrough) {
    // Profile 66 is Baseline, which has no B pictures, and POC type 2 means output order equals
    // decoding order. Neither needs reordering, even though the context announces a delay of 2.
    for (const auto& [profile, pocType] : {std::pair{66, 0}, std::pair{77, 2}}) {
        SpsSpec spec;
        spec.profile = profile;
        spec.pocType = pocType;
        OrderRig rig(spec, 2);
        EXPECT_FALSE(rig.handler.isUsePocReorder());
        PixelBuffer* given = PixelBuffer::create(16, 16, PixelFormat::kNV12);
        int64_t pts = 7;
        int result = 0;
        // No packet was added first, and none is needed: an inactive handler hands back the same
        // picture, so its reference returns to the test.
        EXPECT_EQ(rig.handler.selectOutputFrame(rig.ctx, given, &pts, nullptr, &result), given);
        EXPECT_EQ(pts, 7);
        given->release();
    }
}

TEST(PictureOrderTest, MainWithoutAnnouncedReorderSwitchesOnAtFirstB) {
    // With no delay in the context and no reorder count in the default SPS, nothing says in
    // advance that B pictures will come.
    OrderRig rig({}, 0);
    EXPECT_FALSE(rig.handler.isUsePocReorder());
    rig.picture(true, 3, 2, 0, 0);
    rig.picture(false, 2, 0, 1, 4);
    EXPECT_EQ(rig.out, (std::vector<int64_t>{-1, -1})) << "passed through while inactive, times untouched";
    // The B slice itself turns reordering on, while its packet is being handled. The two earlier
    // pictures have already gone out and can't be reordered any more.
    rig.picture(false, 0, 1, 2, 2);
    EXPECT_TRUE(rig.handler.isUsePocReorder());
}

TEST(PictureOrderTest, NineteenthHeldPictureIsRefused) {
    OrderRig rig;
    // Raised after init, to more than the handler can hold, so pictures pile up until there is no
    // room left.
    rig.ctx->has_b_frames = 40;  // no picture is ever ready
    for (int i = 0; i < 18; ++i) {
        // POC and pts rise together, 2 * i and i, so one sorted order fits both. The frame number
        // wraps at 16, giving 0 and 1 for the last two pictures.
        const auto packet = lengthPrefixed({makeSlice(false, 2, i == 0 ? 2 : 0, i % 16, 2 * i)});
        ASSERT_EQ(rig.handler.addPicture(rig.ctx, packet.data(), packet.size(), i, 40), 0) << i;
        int result = 0;
        EXPECT_EQ(rig.handler.selectOutputFrame(rig.ctx, PixelBuffer::create(16, 16, PixelFormat::kNV12), nullptr,
                                                nullptr, &result),
                  nullptr);
    }
    EXPECT_EQ(rig.handler.delayedCount(), 18);
    // All 18 places are taken, so the refusal comes from addPicture, before any picture is handed
    // over.
    const auto packet = lengthPrefixed({makeSlice(false, 2, 0, 3, 100)});
    EXPECT_EQ(rig.handler.addPicture(rig.ctx, packet.data(), packet.size(), 99, 40), -1);
    // The end of the stream still gives every held picture, in pts order.
    rig.drain();
    // Exactly 18 come out, so the refused packet left no entry behind.
    EXPECT_EQ(rig.out.size(), 18u);
    EXPECT_TRUE(std::is_sorted(rig.out.begin(), rig.out.end()));
}

TEST(PictureOrderTest, MissingPocOrPictureIsRefusedAndReleased) {
    OrderRig rig;
    PixelBuffer* given = PixelBuffer::create(16, 16, PixelFormat::kNV12);
    // The extra reference keeps the picture alive after the handler drops its own, which is what
    // lets the count be read afterwards.
    given->retain();
    int result = 0;
    // No addPicture came before this, so there is no stored position to match with the picture.
    EXPECT_EQ(rig.handler.selectOutputFrame(rig.ctx, given, nullptr, nullptr, &result), nullptr);
    EXPECT_EQ(result, -13);
    EXPECT_EQ(given->retainCount(), 1) << "the handler released its reference";
    given->release();
    // A packet without a slice is refused.
    const auto sei = lengthPrefixed({makeRecoverySei(3)});
    EXPECT_EQ(rig.handler.addPicture(rig.ctx, sei.data(), sei.size(), 0, 40), -1);
    // The SEI is noted while the units are walked, even though the packet is then refused for
    // having no slice.
    EXPECT_TRUE(rig.handler.hasSEI());
}

TEST(PictureOrderTest, FlushEmptiesTheQueue) {
    OrderRig rig;
    rig.picture(true, 3, 2, 0, 0);
    // This P picture is held, as in the first ordering test, so the flush has something to drop.
    rig.picture(false, 2, 0, 1, 6);
    EXPECT_EQ(rig.handler.delayedCount(), 1);
    rig.handler.flush(rig.ctx);
    EXPECT_EQ(rig.handler.delayedCount(), 0);
    rig.out.clear();
    // After the flush an IDR comes out at once, just as it does from a new handler.
    rig.picture(true, 3, 2, 0, 0);
    EXPECT_EQ(rig.out, (std::vector<int64_t>{0}));
}

// A session that decodes nothing: every sample gives a fresh picture unless a
// status is queued for it.
class ScriptedSession final : public DecodeSession {
public:
    // The queue and the counter are borrowed from the platform, so a session created after a loss
    // goes on with the remaining statuses and the next picture number.
    ScriptedSession(SessionOutputCallback cb, std::deque<int32_t>* statuses, int* made)
        : _cb(std::move(cb)), _statuses(statuses), _made(made) {}
    int32_t decodeFrame(const uint8_t*, size_t) override {
        if (!_statuses->empty()) {
            // A queued 0 is used up and then decodes normally; any other status returns without
            // calling the output callback.
            const int32_t s = _statuses->front();
            _statuses->pop_front();
            if (s != 0) return s;
        }
        PixelBuffer* b = PixelBuffer::create(32, 16, PixelFormat::kNV12);
        // The running number goes into the first luma byte, so a test can tell which decode made a
        // picture. Being one byte, it repeats after 256 pictures.
        b->planeData(0)[0] = static_cast<uint8_t>(++*_made);
        // The callback runs before decodeFrame returns, which is why there is nothing to wait for
        // in waitForAsynchronousFrames. The session drops its own reference right after, so the
        // receiver has to take one to keep the picture.
        _cb(0, b);
        b->release();
        return 0;
    }
    void waitForAsynchronousFrames() override {}
    void invalidate() override {}

private:
    SessionOutputCallback _cb;
    std::deque<int32_t>* _statuses;
    int* _made;
};

// Accepts every codec, format and session, so any failure a test sees was either queued in
// statuses or decided by the code above the platform. Sessions keep pointers to the members below
// and must not outlive this object.
class ScriptedPlatform final : public DecodeSessionPlatform {
public:
    bool isHardwareDecodeSupported(SessionCodec) override { return true; }
    int32_t createFormatDescription(const FormatDescription& request,
                                    std::shared_ptr<const FormatDescription>* out) override {
        *out = std::make_shared<const FormatDescription>(request);
        return 0;
    }
    std::unique_ptr<DecodeSession> createSession(const std::shared_ptr<const FormatDescription>&,
                                                 const SessionOutputAttributes&, SessionOutputCallback cb,
                                                 int32_t* status) override {
        *status = 0;
        ++sessions;
        return std::make_unique<ScriptedSession>(std::move(cb), &statuses, &pictures);
    }
    std::deque<int32_t> statuses;
    int sessions = 0;
    int pictures = 0;
};

// Tests declare the rig before the decoder, so the decoder is destroyed first and the context it
// uses is still there.
struct WrapperRig {
    AVCodecContext* ctx = avcodec_alloc_context3(nullptr);
    std::shared_ptr<ScriptedPlatform> platform = std::make_shared<ScriptedPlatform>();
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();

    WrapperRig() {
        ctx->codec_id = AV_CODEC_ID_H264;
        ctx->width = 32;
        ctx->height = 16;
        // These bytes read as the length 1 followed by the unit 0x41, and equally as a four-byte
        // start code before the same unit.
        static const uint8_t kData[] = {0, 0, 0, 1, 0x41};
        av_new_packet(packet, sizeof kData);
        std::copy(std::begin(kData), std::end(kData), packet->data);
    }
    ~WrapperRig() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&ctx);
    }
    void setExtradata(const std::vector<uint8_t>& record) {
        av_freep(&ctx->extradata);
        // FFmpeg expects extradata from its own allocator, with zeroed padding after the data, and
        // frees it together with the context.
        ctx->extradata = static_cast<uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        std::copy(record.begin(), record.end(), ctx->extradata);
        ctx->extradata_size = static_cast<int>(record.size());
    }
    int decode(VideoSessionDecoder& d, bool key) {
        int got = 0;
        int64_t pts = 0;
        int64_t duration = 0;
        const int answer = d.decode(packet, frame, &got, key, 0, &pts, &duration);
        // A delivered picture travels in frame->opaque with a reference for the caller. Clearing
        // the field afterwards keeps the next call from seeing a released picture.
        if (got != 0) static_cast<PixelBuffer*>(frame->opaque)->release();
        frame->opaque = nullptr;
        return answer;
    }
};

std::vector<uint8_t> recordFor(const SpsSpec& spec) {
    const auto sets = annexB({makeSps(spec), makePps()});
    std::vector<uint8_t> record;
    EXPECT_EQ(writeAvcC(sets.data(), sets.size(), record), 0);
    return record;
}

// The fault plan's switches make the platform refuse exactly what they name,
// as often as they say, and nothing else.
TEST(DecodeSessionPlatformTest, FaultPlanRefusesWhatItNames) {
    FormatDescription request;
    request.width = 32;
    request.height = 16;
    request.atoms["avcC"] = recordFor({});
    // The plan is shared with the platform, so switches set later still take effect on it.
    auto faults = std::make_shared<DecodeFaultPlan>();
    FFmpegDecodeSessionPlatform platform(faults);
    const auto noOutput = [](int32_t, PixelBuffer*) {};

    EXPECT_TRUE(platform.isHardwareDecodeSupported(SessionCodec::kHevc));
    faults->setHevcSupported(false);
    EXPECT_FALSE(platform.isHardwareDecodeSupported(SessionCodec::kHevc));
    EXPECT_TRUE(platform.isHardwareDecodeSupported(SessionCodec::kH264));

    std::shared_ptr<const FormatDescription> format;
    // This switch holds until it is turned off, whereas the session switch further down counts its
    // refusals and stops by itself.
    faults->failFormatDescriptions(true);
    EXPECT_EQ(platform.createFormatDescription(request, &format), kSessionParameterError);
    EXPECT_EQ(format, nullptr);
    faults->failFormatDescriptions(false);
    ASSERT_EQ(platform.createFormatDescription(request, &format), 0);
    ASSERT_NE(format, nullptr);

    faults->failNextSessionCreations(2);
    for (int i = 0; i < 2; ++i) {
        int32_t status = 0;
        EXPECT_EQ(platform.createSession(format, {}, noOutput, &status), nullptr) << i;
        EXPECT_EQ(status, kSessionUnsupported) << i;
    }
    // Starts at -1 so that the 0 expected below must have been written by the call.
    int32_t status = -1;
    EXPECT_NE(platform.createSession(format, {}, noOutput, &status), nullptr);
    EXPECT_EQ(status, 0);
}

TEST(VideoSessionDecoderTest, InitAnswersByRecord) {
    struct Case {
        const char* name;
        std::vector<uint8_t> record;
        int want;
    };
    SpsSpec main32;
    main32.level = 32;
    main32.refFrames = 5;
    SpsSpec main32four = main32;
    main32four.refFrames = 4;
    std::vector<uint8_t> seven = recordFor({});
    // The first record starts out well formed but ends before any SPS, and the second has a wrong
    // version byte. The two Main level 3.2 records differ only in their reference count: 5 is
    // refused and 4 is accepted.
    const std::vector<Case> cases = {
        {"six bytes", {1, 77, 0, 30, 0xFF, 0xE1}, -2},
        {"not a record", {2, 0, 0, 0, 0, 0, 0, 0}, -7},
        {"Main@L3.2 with 5 refs", recordFor(main32), -3},
        {"Main@L3.2 with 4 refs", recordFor(main32four), 0},
        {"record", recordFor({}), 0},
    };
    for (const auto& c : cases) {
        WrapperRig rig;
        VideoSessionDecoder d({}, rig.ctx, true, 32, 16, rig.platform);
        EXPECT_EQ(d.init(c.record.data(), static_cast<int>(c.record.size())), c.want) << c.name;
    }
    WrapperRig rig;
    VideoSessionDecoder none({}, rig.ctx, true, 32, 16, rig.platform);
    // Having no record is not an error: init succeeds without a session, which can then be built
    // from a later packet.
    EXPECT_EQ(none.init(nullptr, 0), 0);
    EXPECT_FALSE(none.hasSession());
}

TEST(VideoSessionDecoderTest, LostSessionIsRebuiltThreeTimesThenRefused) {
    WrapperRig rig;
    const auto record = recordFor({});
    VideoSessionDecoder d({}, rig.ctx, false, 32, 16, rig.platform);
    ASSERT_EQ(d.init(record.data(), static_cast<int>(record.size())), 0);
    // One loss more than the decoder will repair. The queue belongs to the platform, so the
    // rebuilt sessions go on reading it.
    rig.platform->statuses = {kSessionInvalidated, kSessionInvalidated, kSessionInvalidated, kSessionInvalidated};
    EXPECT_EQ(rig.decode(d, false), kSessionRebuilt);
    EXPECT_EQ(rig.decode(d, false), kSessionRebuilt);
    EXPECT_EQ(rig.decode(d, false), kSessionRebuilt);
    EXPECT_EQ(rig.decode(d, false), -102);
    // One session from init and three rebuilds; the fourth loss creates none.
    EXPECT_EQ(rig.platform->sessions, 4);
}

TEST(VideoSessionDecoderTest, IsolatedFailuresAreSkippedUntilFifty) {
    WrapperRig rig;
    const auto record = recordFor({});
    VideoSessionDecoder d({}, rig.ctx, false, 32, 16, rig.platform);
    ASSERT_EQ(d.init(record.data(), static_cast<int>(record.size())), 0);
    // One more than the tolerated 50: the first 50 bad packets answer 0 and the 51st passes its
    // status on.
    rig.platform->statuses.assign(51, kSessionBadData);
    for (int i = 0; i < 50; ++i) ASSERT_EQ(rig.decode(d, false), 0) << i;
    EXPECT_EQ(rig.decode(d, false), kSessionBadData);
    rig.platform->statuses = {kSessionBadData};
    EXPECT_EQ(rig.decode(d, true), kSessionBadData) << "a key packet fails at once";
    rig.platform->statuses = {kSessionMalfunction};
    EXPECT_EQ(rig.decode(d, false), kSessionMalfunction);
    // The queue is empty again, so this packet decodes: the decoder still works after reporting a
    // malfunction.
    EXPECT_EQ(rig.decode(d, false), 1);
}

TEST(VideoSessionDecoderTest, ThreeByteLengthRecordIsPatchedOnAPrivateCopy) {
    WrapperRig rig;
    auto record = recordFor({});
    // The low two bits of 0xFE are 2, which stands for three-byte lengths.
    record[4] = 0xFE;
    rig.setExtradata(record);
    VideoSessionDecoder d({}, rig.ctx, true, 32, 16, rig.platform);
    ASSERT_EQ(d.init(rig.ctx->extradata, rig.ctx->extradata_size), 0);
    EXPECT_EQ(rig.ctx->extradata[4], 0xFE) << "the codec context keeps its record";
    // A 3-byte length packet decodes through the widened form.
    static const uint8_t kThree[] = {0, 0, 1, 0x41};
    // av_new_packet doesn't free an earlier payload, so the rig's packet is emptied first. Taken
    // as a four-byte length, 00 00 01 41 would mean 321 bytes; as a three-byte length it is 1,
    // followed by the unit 0x41.
    av_packet_unref(rig.packet);
    av_new_packet(rig.packet, sizeof kThree);
    std::copy(std::begin(kThree), std::end(kThree), rig.packet->data);
    EXPECT_EQ(rig.decode(d, false), 1);
}

TEST(VideoSessionDecoderTest, DrainWithNothingPendingLeavesGotFrame) {
    WrapperRig rig;
    VideoSessionDecoder d({}, rig.ctx, false, 32, 16, rig.platform);
    ASSERT_EQ(d.init(nullptr, 0), 0);
    // A freshly allocated packet has no data and size 0, which the decoder takes as a request to
    // drain.
    AVPacket* empty = av_packet_alloc();
    // Any value other than 0 or 1 would do: it shows that the call leaves got alone instead of
    // clearing it.
    int got = 7;
    EXPECT_EQ(d.decode(empty, rig.frame, &got, false, 0, nullptr, nullptr), 0);
    EXPECT_EQ(got, 7);
    av_packet_free(&empty);
    // Without a session a length-prefixed packet cannot start one.
    static const uint8_t kPrefixed[] = {0, 0, 0, 2, 0x41, 0x9A};
    av_packet_unref(rig.packet);
    av_new_packet(rig.packet, sizeof kPrefixed);
    std::copy(std::begin(kPrefixed), std::end(kPrefixed), rig.packet->data);
    // The packet holds one slice unit and no parameter sets, so even marked as a key packet it
    // gives nothing to build a session from.
    EXPECT_EQ(rig.decode(d, true), -101);
}

// Wraps a five-byte packet with its time and a 40000 microsecond duration. The AVPacket isn't
// freed here, because the buffer takes it over.
turbo::refcount_ptr<velora::MediaBuffer> hwPacket(int64_t t, bool key) {
    AVPacket* p = av_packet_alloc();
    av_new_packet(p, 5);
    const uint8_t data[] = {0, 0, 0, 1, 0x41};
    std::copy(std::begin(data), std::end(data), p->data);
    p->flags = key ? AV_PKT_FLAG_KEY : 0;
    return turbo::refcount_ptr<velora::MediaBuffer>(new velora::FFmpegPacketBuffer(p, t, 40000));
}

TEST(VideoHardwareDecoderTest, LostSessionReplaysTheGroup) {
    WrapperRig rig;
    rig.setExtradata(recordFor({}));
    VideoHardwareDecoder decoder(nullptr, rig.ctx, false, rig.platform);
    ASSERT_EQ(decoder.init(), 0);
    // Four packets of one group, the first a key packet, which the decoder keeps for a later
    // replay.
    for (int i = 0; i < 4; ++i) {
        decoder.setRawBuffer(hwPacket(i * 40000, i == 0));
        auto out = decoder.getDecodedBuffer();
        ASSERT_TRUE(out->isDataBuffer()) << i;
    }
    EXPECT_EQ(rig.platform->pictures, 4);
    rig.platform->statuses = {kSessionInvalidated};
    decoder.setRawBuffer(hwPacket(160000, false));
    auto out = decoder.getDecodedBuffer();
    ASSERT_TRUE(out->isDataBuffer());
    EXPECT_EQ(out->getTimeUs(), 160000);
    // The lost attempt makes no picture. The replay then decodes the four kept packets and the new
    // one, so 4 + 5 = 9.
    EXPECT_EQ(rig.platform->pictures, 9) << "all five packets of the group decoded again";
    // The picture handed out is the ninth, from the newest packet; those made again for the older
    // packets are not delivered a second time.
    EXPECT_EQ(static_cast<PixelBuffer*>(out->getOpaque())->planeData(0)[0], 9);
    EXPECT_EQ(rig.platform->sessions, 2);
    EXPECT_EQ(decoder.pendingPacketCount(), 5u);
    decoder.setRawBuffer(hwPacket(200000, true));
    decoder.getDecodedBuffer();
    EXPECT_EQ(decoder.pendingPacketCount(), 1u) << "a key packet starts a new group";
}

TEST(VideoHardwareDecoderTest, ErrorsBecomeErrorMarkers) {
    WrapperRig rig;
    rig.setExtradata(recordFor({}));
    VideoHardwareDecoder decoder(nullptr, rig.ctx, false, rig.platform);
    ASSERT_EQ(decoder.init(), 0);
    // A malfunction leads to no replay: the caller still gets a buffer, one that carries the
    // status as its error code.
    rig.platform->statuses = {kSessionMalfunction};
    decoder.setRawBuffer(hwPacket(0, true));
    auto out = decoder.getDecodedBuffer();
    EXPECT_EQ(out->getFlags(), velora::MediaBuffer::FLAG_ERROR);
    EXPECT_EQ(out->getErrorCode(), kSessionMalfunction);
    // The end of the stream with nothing held: a no-output marker at time 0.
    auto end = decoder.getDecodedBuffer();
    EXPECT_EQ(end->getFlags(), velora::MediaBuffer::FLAG_NO_BUFFER);
    EXPECT_EQ(end->getTimeUs(), 0);
}

TEST(VideoSessionDecoderTest, FirstAnnexBPacketBuildsTheSession) {
    WrapperRig rig;
    VideoSessionDecoder d({}, rig.ctx, true, 320, 240, rig.platform);
    ASSERT_EQ(d.init(nullptr, 0), 0);
    // The parameter sets and the IDR slice share one Annex B packet, so a single decode call has
    // to build the session and also deliver the picture.
    const auto packet = annexB({makeSps({}), makePps(), makeSlice(true, 3, 2, 0, 0)});
    av_packet_unref(rig.packet);
    av_new_packet(rig.packet, static_cast<int>(packet.size()));
    std::copy(packet.begin(), packet.end(), rig.packet->data);
    EXPECT_EQ(rig.decode(d, true), 1);
    EXPECT_TRUE(d.hasSession());
    EXPECT_EQ(rig.platform->sessions, 1);
}

TEST(VideoHardwareDecoderTest, FlushKeepsTheGroupUntilTheNextKeyPacket) {
    WrapperRig rig;
    rig.setExtradata(recordFor({}));
    VideoHardwareDecoder decoder(nullptr, rig.ctx, false, rig.platform);
    ASSERT_EQ(decoder.init(), 0);
    for (int i = 0; i < 3; ++i) {
        decoder.setRawBuffer(hwPacket(i * 40000, i == 0));
        decoder.getDecodedBuffer();
    }
    decoder.flush();
    decoder.setRawBuffer(hwPacket(120000, false));
    decoder.getDecodedBuffer();
    // Three packets from before the flush plus this one. A non-key packet still depends on the
    // group's key packet, and replaying after a lost session needs the group from its start.
    EXPECT_EQ(decoder.pendingPacketCount(), 4u);
    decoder.setRawBuffer(hwPacket(160000, true));
    decoder.getDecodedBuffer();
    EXPECT_EQ(decoder.pendingPacketCount(), 1u);
}

}  // namespace
}  // namespace d2::hwtest
