/*
 * Drives a player instance through its observer callbacks and its own events, and compares what a
 * recording public player receives. Observer calls are mostly posted through a fake core, which
 * has to be drained before the record is read; the others are made directly on the instance. The
 * fixture pins the wall clock, so notifications that carry a time can be compared exactly. A
 * subclass only notes the hand-off at release, which leaves the object usable for calls made
 * afterwards. The remaining tests ask an instance for consumers and decoders, and check how the
 * host's renderer, the settings and release decide what comes back.
 */
#include "ostreo/r2/src/api/media_player_instance.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ostreo/d2/gl/gl_sw_video_renderer.h"
#include "ostreo/d2/gl/text_renderer.h"
#include "ostreo/d2/hwdecode/video_hardware_decoder.h"
#include "ostreo/r2/src/api/testing/api_test_support.h"
#include "ostreo/r2/src/api/gl_external_renderer_consumer.h"
#include "ostreo/r2/src/api/renderer_wrappers.h"
#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/buffer/media_buffer.h"
#include "ostreo/r2/src/buffer/media_meta_data.h"
#include "ostreo/r2/src/consumer/external_video_renderer_consumer.h"
#include "ostreo/r2/src/consumer/media_consumer.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/refcount_ptr.h"
#include "ostreo/r2/src/sei/h264_sei_parser.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/r2/src/subtitle/plugin_subtitle.h"

namespace r2 {
namespace {

using apitest::FakeCorePlayer;
using apitest::Notification;
using apitest::RecordingPlayer;
using Observer = velora::MediaPlayerObserver;

// Past 2^31 ms since the epoch, so a 32-bit time would wrap.
constexpr int64_t kWallUs = 1'765'000'000'123'456;
// Integer division drops the last three digits: 1,765,000,000,123,456 us becomes 1,765,000,000,123
// ms, the value expected in ext2 of the buffering start, buffering end and first-frame rows.
constexpr int64_t kWallMs = kWallUs / 1000;

// One case of the table. The slot text only labels a failure, fire makes the call on whichever
// observer it is given, and an empty expected list means that the call must send nothing.
struct Row {
    std::string slot;
    std::function<void(Observer&)> fire;
    std::vector<Notification> expected;
};

// The payload mixes a zero byte, a byte below 0x10 and 0xff, so the expected text "000aff" proves
// that each byte becomes two lower-case hex digits with its leading zero kept. The 5 comes back as
// ext2 of the notification.
std::shared_ptr<velora::VideoSEIInfo> sei() {
    const uint8_t payload[] = {0x00, 0x0a, 0xff};
    return std::make_shared<velora::VideoSEIInfo>(5, payload, 3, 0, 0);
}

// Called twice for the same row, once for the event and once to build the expected map, so it has
// to give equal values on each call.
std::shared_ptr<velora::PluginSubtitle> pluginSubtitle() {
    auto subtitle = std::make_shared<velora::PluginSubtitle>();
    subtitle->context = "ctx";
    subtitle->id = "sub-1";
    subtitle->index = 2;
    return subtitle;
}

// Shorthand for an expected notification of code 200 without a map. ext1 is the sub-code, and the
// arguments left out must really arrive as zero or as empty text.
Notification info(int ext1, int64_t ext2 = 0, int64_t ext3 = 0, std::string text = "") {
    return Notification{200, ext1, ext2, ext3, std::move(text), false, {}};
}

// Sets hasMap even when the map given is empty, so a notification with an empty map stays distinct
// from one with no map at all.
Notification withMap(Notification n, std::map<std::string, std::string> map) {
    n.hasMap = true;
    n.map = std::move(map);
    return n;
}

// Every observer slot in the interface's order with what it sends.
std::vector<Row> observerTable() {
    // The row's lambda captures its own copy and is mutable because the callback takes the map by
    // non-const reference. The integer pairs are expected as decimal strings, so 5000 to 9000
    // becomes "5000" to "9000".
    std::map<int, int> ranges{{0, 1000}, {5000, 9000}};
    // Some rows pin conversions that are easy to break. onRetry swaps its arguments: (5, 7)
    // arrives as ext2 7 and ext3 5. A first-frame cost of 123999 us is cut to the text "123" with
    // ext3 1, while -5000 us gives "-1" and ext3 -1, not -5. Only frame count 0 reports a first
    // frame. The values 1 << 40 and 1 << 33 do not fit in 32 bits, so they show that ext2 and ext3
    // are not narrowed on the way.
    return {
        {"onEndOfStream", [](Observer& o) { o.onEndOfStream(nullptr); }, {{2, 0, 0, 0, "", false, {}}}},
        {"onErrorOfStream",
         [](Observer& o) { o.onErrorOfStream(nullptr, -5, -1094995529); },
         {{100, -5, -1094995529, 0, "", false, {}}}},
        // A report from a player that is not the wrapper's own core is not
        // its preparation: nothing goes out (the wrapper tests cover the own).
        {"onPrepareEnd async ok, no core", [](Observer& o) { o.onPrepareEnd(nullptr, true, 0); }, {}},
        {"onPrepareEnd async failed",
         [](Observer& o) { o.onPrepareEnd(nullptr, true, velora::status::kErrorPrepareTask); },
         {{100, 0, velora::status::kErrorPrepareTask, 0, "", false, {}}}},
        {"onPrepareEnd async interrupted",
         [](Observer& o) { o.onPrepareEnd(nullptr, true, velora::status::kErrorInterrupted); },
         {}},
        {"onPrepareEnd sync", [](Observer& o) { o.onPrepareEnd(nullptr, false, 0); }, {}},
        {"onStopped", [](Observer& o) { o.onStopped(nullptr); }, {{8, 0, 0, 0, "", false, {}}}},
        {"onSeekCompleted", [](Observer& o) { o.onSeekCompleted(nullptr); }, {{4, 0, 0, 0, "", false, {}}}},
        {"onFirstPreRender", [](Observer& o) { o.onFirstPreRender(nullptr, 5); }, {}},
        {"onSeekPreRender", [](Observer& o) { o.onSeekPreRender(nullptr, 5); }, {}},
        {"onBufferingUpdate", [](Observer& o) { o.onBufferingUpdate(nullptr, 42); }, {{3, 42, 0, 0, "", false, {}}}},
        {"onWholeFileBufferingUpdate", [](Observer& o) { o.onWholeFileBufferingUpdate(nullptr, 77); }, {info(607, 77)}},
        {"onBufferingStateUpdate start",
         [](Observer& o) { o.onBufferingStateUpdate(nullptr, true); },
         {info(701, kWallMs)}},
        {"onBufferingStateUpdate end",
         [](Observer& o) { o.onBufferingStateUpdate(nullptr, false); },
         {info(702, kWallMs)}},
        {"onBufferingDownloadRateChange",
         [](Observer& o) { o.onBufferingDownloadRateChange(nullptr, 300); },
         {info(velora::status::kInfoBufferingDownloadRate, 300)}},
        {"onDownloadSpeed", [](Observer& o) { o.onDownloadSpeed(nullptr, 1200); }, {info(621, 1200)}},
        {"onRenderFailed", [](Observer& o) { o.onRenderFailed(nullptr, -9); }, {{100, 0, -9, 0, "", false, {}}}},
        {"onCachedPositionsUpdate",
         [ranges](Observer& o) mutable { o.onCachedPositionsUpdate(nullptr, ranges, true); },
         {withMap(info(velora::status::kInfoCachedPositions, 1), {{"0", "1000"}, {"5000", "9000"}})}},
        {"onCachedPositionsUpdate empty",
         [](Observer& o) {
             // A named map is needed because the parameter is a non-const reference. With no
             // ranges the notification still goes out, with an empty map and the false flag as
             // ext2 0.
             std::map<int, int> none;
             o.onCachedPositionsUpdate(nullptr, none, false);
         },
         {withMap(info(velora::status::kInfoCachedPositions, 0), {})}},
        {"onSwitchSameSourceResult", [](Observer& o) { o.onSwitchSameSourceResult(nullptr, 3, 4); }, {info(622, 3, 4)}},
        {"onDownloadedBytesUpdate",
         [](Observer& o) { o.onDownloadedBytesUpdate(nullptr, int64_t{1} << 40); },
         {info(velora::status::kInfoDownloadedBytes, int64_t{1} << 40)}},
        {"onBitRateUpdate",
         [](Observer& o) { o.onBitRateUpdate(nullptr, 800000); },
         {info(velora::status::kInfoBitRate, 800000)}},
        {"onHWADecodeError", [](Observer& o) { o.onHWADecodeError(nullptr, -3); }, {}},
        {"onVideoSizeChanged",
         [](Observer& o) { o.onVideoSizeChanged(nullptr, 640, 360); },
         {{5, 640, 360, 0, "", false, {}}}},
        {"onRetry", [](Observer& o) { o.onRetry(nullptr, 5, 7); }, {info(601, 7, 5)}},
        {"onStatT3",
         [](Observer& o) { o.onStatT3(nullptr, 1500, 100, 1600); },
         {withMap(info(602, 1500), {{"startMs", "100"}, {"endMs", "1600"}})}},
        {"onRenderStarting first",
         [](Observer& o) { o.onRenderStarting(nullptr, 0, 123999); },
         {info(3, kWallMs, 1, "123")}},
        {"onRenderStarting negative cost",
         [](Observer& o) { o.onRenderStarting(nullptr, 0, -5000); },
         {info(3, kWallMs, -1, "-1")}},
        {"onRenderStarting later frame", [](Observer& o) { o.onRenderStarting(nullptr, 1, 5000); }, {}},
        {"onFirstRenderAfterSurfaceChanged",
         [](Observer& o) { o.onFirstRenderAfterSurfaceChanged(nullptr); },
         {info(626)}},
        {"onAutoReplay", [](Observer& o) { o.onAutoReplay(nullptr); }, {}},
        {"getHttpProxyInfo",
         [](Observer& o) {
             // The four outputs start with recognisable values, so a write by the callback would
             // show. They must come back unchanged, and nothing is sent. A failure here is
             // reported from inside the lambda, without the row's label.
             int type = 7;
             int port = 8;
             std::string host = "h";
             std::string auth = "a";
             o.getHttpProxyInfo(nullptr, "http://x/", type, host, port, auth);
             EXPECT_EQ(type, 7);
             EXPECT_EQ(port, 8);
             EXPECT_EQ(host, "h");
             EXPECT_EQ(auth, "a");
         },
         {}},
        {"onLoopOfStream", [](Observer& o) { o.onLoopOfStream(nullptr); }, {info(609)}},
        {"onDropFrame", [](Observer& o) { o.onDropFrame(nullptr, 40); }, {info(611, 40)}},
        {"onVideoLatency positive", [](Observer& o) { o.onVideoLatency(nullptr, 1); }, {info(612, 1)}},
        {"onVideoLatency zero", [](Observer& o) { o.onVideoLatency(nullptr, 0); }, {info(613, 0)}},
        {"onSEIFramePlayed",
         [](Observer& o) { o.onSEIFramePlayed(nullptr, sei(), 4000); },
         {info(627, 5, 4000, "000aff")}},
        {"onAddPluginSubtitleResult",
         [](Observer& o) { o.onAddPluginSubtitleResult(nullptr, pluginSubtitle(), -3); },
         {withMap(info(630, -3), velora::PluginSubtitle::pluginSubtitleToMap(pluginSubtitle()))}},
        {"onAdaptiveStreamSwitch",
         [](Observer& o) { o.onAdaptiveStreamSwitch(nullptr, 1, 2, "720p"); },
         {info(629, 1, 2, "720p")}},
        {"onAudioNoDriver",
         [](Observer& o) { o.onAudioNoDriver(nullptr); },
         {info(velora::status::kInfoAudioNoDriver)}},
        {"onDetectBlackMarginResult",
         [](Observer& o) { o.onDetectBlackMarginResult(nullptr, "0,10,0,10"); },
         {info(623, 0, 0, "0,10,0,10")}},
        {"onPreviewTsDownloaded",
         [](Observer& o) { o.onPreviewTsDownloaded(nullptr, "seg"); },
         {info(624, 0, 0, "seg")}},
        {"onFileDownloadFailed",
         [](Observer& o) { o.onFileDownloadFailed(nullptr, -4, int64_t{1} << 33, "gone"); },
         {info(625, -4, int64_t{1} << 33, "gone")}},
        {"onInterceptRequest", [](Observer& o) { o.onInterceptRequest(nullptr, "req"); }, {info(628, 0, 0, "req")}},
        {"onReceivedResolutionInfo",
         [](Observer& o) { o.onReceivedResolutionInfo(nullptr, "[]"); },
         {info(631, 0, 0, "[]")}},
        {"onDetectNoiseResult",
         [](Observer& o) { o.onDetectNoiseResult(nullptr, 0.25f); },
         {info(633, 0, 0, "0.250000")}},
        {"onSpecificDataDownloadCompleted",
         [](Observer& o) { o.onSpecificDataDownloadCompleted(nullptr, "d"); },
         {info(632, 0, 0, "d")}},
        {"onPlayTargetBuffer", [](Observer& o) { o.onPlayTargetBuffer(nullptr, 5); }, {}},
        {"onSuggestSwitchSameSource", [](Observer& o) { o.onSuggestSwitchSameSource(nullptr, 1, 2, "x"); }, {}},
    };
}

// Keeps the released instance for the test to delete, so calls after release
// can be made.
class KeptInstance : public MediaPlayerInstance {
public:
    using MediaPlayerInstance::MediaPlayerInstance;
    // Set during callRelease. TearDown reads it to avoid releasing an instance that the test has
    // already released.
    bool handedOff = false;

protected:
    // Only records the request. The fixture's unique_ptr or the test's stack frame still owns the
    // object, so deleting it here would destroy it twice.
    void handOffForDestruction() override { handedOff = true; }
};

// Joins a recording player, an instance that notifies it and a fake core that calls the instance
// as its observer. Each test gets a fresh set.
class InstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        _player = std::make_shared<RecordingPlayer>();
        _instance = std::make_unique<KeptInstance>(_player);
        // Has to be in place before any callback that reports a time; otherwise the rows that
        // expect kWallMs would see the real clock.
        _instance->setWallClock([] { return kWallUs; });
        // The core is handed a plain pointer and does not own the instance, so TearDown takes it
        // back before the instance goes away.
        _core.setObserver(_instance.get());
    }
    void TearDown() override {
        // The order matters: first the observer is detached, then the work still queued is
        // drained, and only then is the instance released, so no queued call can reach an instance
        // that is being torn down.
        _core.setObserver(nullptr);
        _core.drain();
        if (!_instance->handedOff) _instance->callRelease();
    }

    // Shared with the instance, which keeps its own reference. The test holds this one to read the
    // recorded notifications, also after release.
    std::shared_ptr<RecordingPlayer> _player;
    std::unique_ptr<KeptInstance> _instance;
    // Declared last and therefore destroyed first, before the instance it was observing.
    FakeCorePlayer _core;
};

// All rows run on one instance and one core, so no row may leave it in a state that silences the
// rows after it.
TEST_F(InstanceTest, EveryObserverSlotSendsItsRow) {
    for (const Row& row : observerTable()) {
        _core.post(row.fire);
        // Waits for the posted call to finish. Without this the record could be read too early,
        // and a notification would be counted against the next row.
        _core.drain();
        // Also empties the record, so each row sees only its own notifications.
        const std::vector<Notification> got = _player->take();
        // Both lists are joined into text, so one comparison covers the count, the order and the
        // content, and a failure prints the whole of both sides.
        std::string gotText;
        for (const auto& n : got) gotText += apitest::describe(n) + "\n";
        std::string wantText;
        for (const auto& n : row.expected) wantText += apitest::describe(n) + "\n";
        EXPECT_EQ(gotText, wantText) << row.slot;
    }
}

// These events enter through the wrapper's own methods and need no core or drain.
TEST_F(InstanceTest, WrapperEventsSendTheirRows) {
    _instance->callOnSmoothSwitchVideoEnd("http://b/clip.m3u8", 0, 1);
    _instance->callOnSwitchVideoDoneOld(0);
    velora::VeloraStat stat(0);
    stat.set("k1", "v1");
    EXPECT_TRUE(_instance->callUploadStat(&stat));
    EXPECT_FALSE(_instance->callUploadStat(nullptr));
    const std::vector<Notification> got = _player->take();
    // Four calls were made but two notifications are expected: callOnSwitchVideoDoneOld sends
    // nothing, and neither does the upload of a null statistics object, which also returns false.
    ASSERT_EQ(got.size(), 2u);
    // The result 0 goes to ext2, the extra 1 to ext3 and the address to the text.
    EXPECT_EQ(got[0], info(635, 0, 1, "http://b/clip.m3u8"));
    EXPECT_EQ(got[1].what, 200);
    EXPECT_EQ(got[1].ext1, velora::status::kInfoPlayStatistics);
    ASSERT_TRUE(got[1].hasMap);
    EXPECT_EQ(got[1].map.at("k1"), "v1");
    EXPECT_EQ(_instance->getAvfmtFlags(), 0x40000);
    EXPECT_FALSE(_instance->isMultiChannelAudioOutputSupported());
    EXPECT_EQ(_instance->getStringExtValue("any"), "");
}

// The seek report is posted before the stop report, so the single entry left, code 8, shows that
// the seek was dropped while the stop report passes the guard.
TEST_F(InstanceTest, AfterStopOnlyStoppedIsSent) {
    ASSERT_TRUE(_instance->stop());
    _core.post([](Observer& o) { o.onSeekCompleted(nullptr); });
    _core.post([](Observer& o) { o.onStopped(nullptr); });
    _core.drain();
    const std::vector<Notification> got = _player->take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].what, 8);
}

TEST_F(InstanceTest, NothingIsSentAfterRelease) {
    _instance->callRelease();
    EXPECT_TRUE(_instance->handedOff);
    // Posts the whole table again, including the rows that normally send something. The expected
    // lists are not used here; one check at the end requires an empty record.
    for (const Row& row : observerTable()) _core.post(row.fire);
    _core.drain();
    // Direct calls cover the path that does not run through the core's queue.
    _instance->callOnPrepared();
    _instance->callOnSmoothSwitchVideoEnd("u", 0, 0);
    velora::VeloraStat stat(0);
    // Still true: the statistics were taken, only nobody is left to get them.
    EXPECT_TRUE(_instance->callUploadStat(&stat));
    EXPECT_TRUE(_player->take().empty());
    EXPECT_EQ(_instance->getPlatformContext(), nullptr);
}

// The play-statistics map is the statistics snapshot: play events in ms after the
// user's play-begin time, never negative, only once that time is known.
TEST_F(InstanceTest, StatisticsSnapshotArithmetic) {
    velora::VeloraStat stat(0);
    // The time is 3,500,999 us. Measured from the begin time of 1,000,000 us set below, that is
    // 2,500,999 us, cut to 2500 ms and not rounded up to 2501.
    stat.statPlayUserEventIfNotExist("ev_late", 1'000'000 + 2'500'999);
    // Lies 1,000 us before the begin time, which would be -1 ms; the snapshot reports "0" instead.
    stat.statPlayUserEventIfNotExist("ev_early", 999'000);
    ASSERT_TRUE(_instance->callUploadStat(&stat));
    std::vector<Notification> got = _player->take();
    ASSERT_EQ(got.size(), 1u);
    // The begin time is not set yet, so the event is left out of the map and not reported against
    // a zero start.
    EXPECT_FALSE(got[0].map.contains("ev_late"));

    stat.setUserPlayBeginTimeUs(1'000'000);
    ASSERT_TRUE(_instance->callUploadStat(&stat));
    // A second upload of the same object must give an equal map, which shows that taking a
    // snapshot neither uses up the events nor changes them.
    ASSERT_TRUE(_instance->callUploadStat(&stat));
    got = _player->take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].map.at("ev_late"), "2500");
    EXPECT_EQ(got[0].map.at("ev_early"), "0");
    EXPECT_EQ(got[0].map, got[1].map);
}

// A public player whose host gives a video renderer.
class RendererOwner : public RecordingPlayer {
public:
    // Counts each request, also when there is no renderer to give, so a test can tell whether the
    // instance asked its owner at all.
    std::shared_ptr<velora::IExternalVideoRenderer> getVideoRenderer() override {
        ++asks;
        return renderer;
    }
    // Returns its own address, so a test can recognise that the answer came from this owner.
    void* getPlatformContext() override { return this; }
    std::shared_ptr<velora::IExternalVideoRenderer> renderer;
    int asks = 0;
};

// Follows one instance from having no renderer, through having one, to being released.
TEST(InstanceConsumerTest, VideoConsumerOnlyWithARendererAndBeforeRelease) {
    auto owner = std::make_shared<RendererOwner>();
    KeptInstance instance(owner);
    EXPECT_FALSE(instance.callCreateVideoConsumer(false));
    // The wrapper object is not null although it wraps nothing, and that is enough to get a
    // consumer. No picture is rendered here.
    owner->renderer = std::make_shared<ExternalVideoRendererWrapper>(nullptr);
    // Declared after the instance, so the consumer is dropped first when the test ends.
    turbo::refcount_ptr<velora::VideoConsumer> consumer = instance.callCreateVideoConsumer(true);
    EXPECT_TRUE(consumer);
    EXPECT_NE(dynamic_cast<GLExternalVideoRendererConsumer*>(consumer.get()), nullptr);
    EXPECT_EQ(consumer->getConsumerType(), 0) << "a GL consumer";
    EXPECT_EQ(instance.getPlatformContext(), owner.get());
    EXPECT_FALSE(instance.requestNewSurfaceForSwitchingVideoConsumer(true));
    EXPECT_TRUE(instance.callCreateAudioConsumer());
    instance.callRelease();
    EXPECT_FALSE(instance.callCreateVideoConsumer(false));
    EXPECT_EQ(instance.getPlatformContext(), nullptr);
    // One request for the attempt without a renderer and one for the successful attempt. The
    // attempt after release must not reach the owner, or the count would be 3.
    EXPECT_EQ(owner->asks, 2);
}

// The GL consumer the wrapper builds takes its renderer and its text
// renderer from the platform object factory.
TEST(GLExternalRendererConsumerOptionsTest, MakersAreTheFactorysOperations) {
    auto settings = std::make_shared<velora::VeloraSettings>();
    settings->__setPresetValue("rw.instance.disable_drop_render_frame", "1");
    const d2::GLVideoConsumerOptions options = GLExternalVideoRendererConsumer::optionsFromSettings(settings);
    EXPECT_TRUE(options.dropDisabled);
    ASSERT_TRUE(options.videoRendererMaker);
    ASSERT_TRUE(options.textRendererMaker);
    // The maker is present and still gives null here, so a caller has to check the result and not
    // only the maker.
    EXPECT_EQ(options.textRendererMaker(), nullptr);
    // Only the format and the size are filled in, with no picture data; that is enough for the
    // maker to choose a renderer.
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = 16;
    frame->height = 16;
    velora::FFmpegVideoBuffer software(frame, 0, 40000);
    // The maker chooses by the buffer it is given: this software YUV420P frame gets the software
    // renderer. The temporary pointer lives until the end of the statement, long enough for the
    // cast.
    EXPECT_NE(dynamic_cast<d2::GLSwVideoRenderer*>(options.videoRendererMaker(software).get()), nullptr);
}

// The track's assistant as the hardware decoder reads it.
class HardwareAssistant : public velora::MediaDecoderAssistant {
public:
    // Returns a reference to the member, so it is valid only while the assistant lives.
    const velora::MediaMetaData& assistantGetMetaData() const override { return meta; }
    AVStream* assistantGetAVStream() const override { return nullptr; }
    int64_t assistantGetStreamStartTimeUs() const override { return 0; }
    void assistantNotifyDetectNoiseResult(float) override {}
    // Gives no settings, so a change in the decoder's behaviour in the test below has to come from
    // the wrapper's settings.
    std::shared_ptr<velora::VeloraSettings> assistantGetVeloraSettings() const override { return nullptr; }
    std::string getOptionValue(const std::string&) const override { return {}; }
    velora::MediaMetaData meta;
};

// A track sent to hardware decoding gets the platform's decoder from the
// wrapper, made with the wrapper's settings (HLS turns picture reordering
// off); none without a track, none once released.
TEST(InstanceConsumerTest, HardwareDecoderForATrackUntilRelease) {
    auto owner = std::make_shared<RendererOwner>();
    KeptInstance instance(owner);
    // The context is allocated but never opened; the test creates decoders and decodes nothing.
    AVCodecContext* ctx = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_H264));
    ASSERT_NE(ctx, nullptr);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    auto assistant = std::make_shared<HardwareAssistant>();

    std::shared_ptr<velora::MediaDecoder> file = instance.createVideoHardwareDecoder(assistant, ctx, codec);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->isHardwareDecoder());
    EXPECT_EQ(file->getDecoderAssistant(), assistant);
    auto* hardware = dynamic_cast<d2::VideoHardwareDecoder*>(file.get());
    ASSERT_NE(hardware, nullptr);
    // With no media format set, picture reordering stays on. This is the baseline for the HLS case
    // below.
    EXPECT_TRUE(hardware->isEnablePocReorder());

    // Set before the second decoder is created, on the same instance, so the format is the only
    // difference between the two decoders.
    instance.settings()->__setPresetValue("ro.instance.info_media_format", "hls,applehttp");
    std::shared_ptr<velora::MediaDecoder> live = instance.createVideoHardwareDecoder(assistant, ctx, codec);
    ASSERT_NE(dynamic_cast<d2::VideoHardwareDecoder*>(live.get()), nullptr);
    EXPECT_FALSE(dynamic_cast<d2::VideoHardwareDecoder*>(live.get())->isEnablePocReorder());

    EXPECT_EQ(instance.createVideoHardwareDecoder(nullptr, ctx, codec), nullptr);
    // A missing codec context is refused just like a missing assistant, with null and no partly
    // built decoder.
    EXPECT_EQ(instance.createVideoHardwareDecoder(assistant, nullptr, codec), nullptr);
    instance.callRelease();
    EXPECT_EQ(instance.createVideoHardwareDecoder(assistant, ctx, codec), nullptr);
    // Both decoders were given the plain context pointer, so they are dropped before the context
    // is freed.
    file.reset();
    live.reset();
    avcodec_free_context(&ctx);
}

// Calls the instance directly, so the notification is already recorded when take runs. The
// expected time is over 800 times INT32_MAX, so a cut to 32 bits anywhere on the way would fail
// the comparison.
TEST_F(InstanceTest, FirstFrameTimeKeepsAllSixtyFourBits) {
    _instance->onRenderStarting(nullptr, 0, 1000);
    const std::vector<Notification> got = _player->take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ext2, kWallMs);
    EXPECT_GT(got[0].ext2, int64_t{INT32_MAX});
}

}  // namespace
}  // namespace r2
