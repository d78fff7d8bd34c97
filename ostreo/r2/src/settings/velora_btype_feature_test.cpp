#include "ostreo/r2/src/settings/velora_btype_feature.h"

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostreo/r2/src/settings/testing/log_capture_test_util.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/stat/velora_stat.h"

namespace velora {
namespace {

using F = VeloraBTypeFeature;

std::shared_ptr<VeloraSettings> settingsOfType(const std::string& bType) {
    auto s = std::make_shared<VeloraSettings>();
    if (!bType.empty()) s->set("rw.instance.add_stat", "b_type=" + bType);
    return s;
}

std::vector<bool> allFeatures(F& f) {
    std::vector<bool> out;
    for (int i = 0; i <= 8; ++i) out.push_back(f.isEnableFeature(static_cast<F::BTypeFeature>(i)));
    return out;
}

TEST(BTypeFeatureTest, NoBusinessType) {
    auto s = settingsOfType("");
    auto f = s->getBTypeFeature();
    EXPECT_EQ(allFeatures(*f), (std::vector<bool>{false, true, false, false, false, false, false, false, false}));
    EXPECT_FALSE(f->isEnableFeature(static_cast<F::BTypeFeature>(9)));
    EXPECT_EQ(f->getBTypePerformanceLevel(), 2);
    EXPECT_EQ(f->getDefaultContinueReadToleranceWhenReschedule(), 10240);
    EXPECT_EQ(f->getMaxKeepTaskTimeUsWhenUnexpectedSeek(), -1);

    s->__setPresetValue("vl_ts_gzip", "1");
    EXPECT_TRUE(f->isEnableFeature(F::FEATURE_TS_GZIP));
    s->set("rw.instance.ts_gzip", "0");
    EXPECT_FALSE(f->isEnableFeature(F::FEATURE_TS_GZIP));
    s->set("rw.global.enable_large_inlv_opt", "1");
    EXPECT_TRUE(f->isEnableFeature(F::FEATURE_LARGE_INTERLEAVED_AV_OPTIMIZE));
    s->__setPresetValue("vl_enable_large_inlv_opt", "01");
    EXPECT_FALSE(f->isEnableFeature(F::FEATURE_LARGE_INTERLEAVED_AV_OPTIMIZE));
    s->set("rw.global.enable_large_inlv_opt", "");
}

TEST(BTypeFeatureTest, CloudTypeDefaults) {
    auto s = settingsOfType("3");
    auto f = s->getBTypeFeature();
    EXPECT_EQ(f, s->getBTypeFeature());
    EXPECT_EQ(allFeatures(*f), (std::vector<bool>{true, true, true, true, true, false, true, true, true}));
    EXPECT_EQ(f->getBTypePerformanceLevel(), 1);
    EXPECT_TRUE(f->isEnablePerformanceOptimize());
    EXPECT_EQ(f->getDefaultContinueReadToleranceWhenReschedule(), 204800);
    EXPECT_EQ(f->getMaxKeepTaskTimeUsWhenUnexpectedSeek(), 100000);

    s->__setPresetValue("vl_cloud_metadata_duration", "1");
    EXPECT_TRUE(f->isEnableFeature(F::FEATURE_METADATA_DURATION));
    s->set("rw.instance.ts_gzip", "0");  // the first non-empty value decides
    EXPECT_FALSE(f->isEnableFeature(F::FEATURE_TS_GZIP));
    s->set("rw.instance.kt_wus", "0");
    EXPECT_EQ(f->getMaxKeepTaskTimeUsWhenUnexpectedSeek(), -1);
    s->set("rw.instance.kt_wus", "250");
    EXPECT_EQ(f->getMaxKeepTaskTimeUsWhenUnexpectedSeek(), 250000);

    EXPECT_TRUE(f->isEnableFastBuffer("http://x/a.mp4"));
    EXPECT_TRUE(f->isEnableFastBuffer("hl"));
    EXPECT_TRUE(f->isEnableFastBuffer("http://x/hls/a.m3u8"));
    s->__setPresetValue("vl_cloud_fast_buffer", "0");
    EXPECT_FALSE(f->isEnableFastBuffer("http://x/hls/a.m3u8"));
    EXPECT_FALSE(settingsOfType("5")->getBTypeFeature()->isEnableFastBuffer("http://x/hls/a.m3u8"));

    // The feature object was made once; a later b_type does not change it.
    s->set("rw.instance.add_stat", "b_type=5");
    EXPECT_TRUE(s->getBTypeFeature()->isEnableFeature(F::FEATURE_TRY_HTTPS_URL));
}

TEST(BTypeFeatureTest, CloudTypeIsAnOptionReadOnce) {
    auto s = settingsOfType("7");
    s->__setPresetValue("vl_btype_cloud", "7");
    auto f = s->getBTypeFeature();
    EXPECT_TRUE(f->isEnableFeature(F::FEATURE_VERIFY_HTTP_CONTENT_TYPE));
    s->__setPresetValue("vl_btype_cloud", "3");  // too late for this play
    EXPECT_TRUE(f->isEnableFeature(F::FEATURE_VERIFY_HTTP_CONTENT_TYPE));

    auto s3 = settingsOfType("3");
    s3->__setPresetValue("vl_btype_cloud", "7");
    EXPECT_FALSE(s3->getBTypeFeature()->isEnableFeature(F::FEATURE_VERIFY_HTTP_CONTENT_TYPE));
}

TEST(BTypeFeatureTest, PerformanceLevelTable) {
    testkit::LogCapture log;
    auto s5 = settingsOfType("5");
    s5->__setPresetValue("vl_perf_level", "3:1^5:2^x:y");
    EXPECT_EQ(s5->getBTypeFeature()->getBTypePerformanceLevel(), 2);
    EXPECT_EQ(testkit::countAt(log, "I", "bType:5, level:2"), 1);

    auto s3 = settingsOfType("3");
    s3->__setPresetValue("vl_perf_level", "3:1^5:2");
    EXPECT_EQ(s3->getBTypeFeature()->getBTypePerformanceLevel(), 1);
    EXPECT_EQ(testkit::countAt(log, "I", "bType:3, level:1"), 1);

    auto s9 = settingsOfType("9");
    s9->__setPresetValue("vl_perf_level", "3:1^5:2");
    EXPECT_EQ(s9->getBTypeFeature()->getBTypePerformanceLevel(), 2);
    EXPECT_EQ(testkit::countAt(log, "I", "bType:9"), 0);

    // A level that is not a number reads 0 and is looked up again.
    auto sx = settingsOfType("x");
    sx->__setPresetValue("vl_perf_level", "x:y^x:1");
    auto fx = sx->getBTypeFeature();
    EXPECT_EQ(fx->getBTypePerformanceLevel(), 0);
    sx->__setPresetValue("vl_perf_level", " x : 1 ");
    EXPECT_EQ(fx->getBTypePerformanceLevel(), 1);
    sx->__setPresetValue("vl_perf_level", "x:2");
    EXPECT_EQ(fx->getBTypePerformanceLevel(), 1);  // cached once non-zero
}

TEST(BTypeFeatureTest, CloudRequestHeaders) {
    testkit::LogCapture log;
    auto s = settingsOfType("3");
    s->__setPresetValue("rw.instance.velora_instance_id", "12345");
    auto f = s->getBTypeFeature();

    std::string headers = "Host: h\r\nx-velora-play-id: old\r\n";
    f->addCustomRequestHeadersIfNeeded(headers, F::PLAY_ACTION_FIRST_PLAY, 1.5f);
    EXPECT_EQ(headers, "Host: h\r\nx-velora-play-id: old\r\nVelora-PS: 1.5\r\nVelora-Action: 2\r\n");
    EXPECT_EQ(testkit::countAt(log, "W", "key exist:x-velora-play-id"), 1);

    headers.clear();
    f->addCustomRequestHeadersIfNeeded(headers, F::PLAY_ACTION_SEEK, 1.0005f);
    EXPECT_EQ(headers, "x-velora-play-id: 12345\r\nVelora-Action: 1\r\n");

    headers.clear();
    f->addCustomRequestHeadersIfNeeded(headers, F::PLAY_ACTION_REQUEST_MOOV, 2.0f);
    EXPECT_EQ(headers, "x-velora-play-id: 12345\r\nVelora-PS: 2.0\r\nVelora-Action: 3\r\n");

    headers.clear();
    f->addCustomRequestHeadersIfNeeded(headers, F::PLAY_ACTION_NORMAL, 1.0f);
    EXPECT_EQ(headers, "x-velora-play-id: 12345\r\n");
    EXPECT_EQ(f->getCloudActionHeader(F::PLAY_ACTION_NORMAL), "");

    auto otherSettings = settingsOfType("5");
    auto other = otherSettings->getBTypeFeature();
    headers.clear();
    other->addCustomRequestHeadersIfNeeded(headers, F::PLAY_ACTION_FIRST_PLAY, 2.0f);
    EXPECT_EQ(headers, "");
    EXPECT_EQ(other->getCloudActionHeader(F::PLAY_ACTION_FIRST_PLAY), "");
    EXPECT_EQ(other->getPlaybackSpeedHeaderKey(), "");
}

TEST(BTypeFeatureTest, ConfiguredActionLines) {
    auto s = settingsOfType("3");
    s->set("rw.global.cloud_frd_header", "X-First: yes");
    s->__setPresetValue("vl_cloud_seek_header", "X-Seek: 9");
    s->__setPresetValue("vl_cloud_playback_speed_header", "X-Speed");
    auto f = s->getBTypeFeature();
    EXPECT_EQ(f->getCloudActionHeader(F::PLAY_ACTION_FIRST_PLAY), "X-First: yes");
    EXPECT_EQ(f->getCloudActionHeader(F::PLAY_ACTION_SEEK), "X-Seek: 9");
    EXPECT_EQ(f->getPlaybackSpeedHeaderKey(), "X-Speed");
    s->set("rw.global.cloud_frd_header", "");
}

TEST(BTypeFeatureTest, ResponseHeadersEchoAndCount) {
    auto s = settingsOfType("3");
    auto f = s->getBTypeFeature();
    std::vector<std::string> messages;
    MediaMsgNotifier provider = [&](int32_t code, int64_t a, int64_t b, const std::string& text) {
        messages.push_back(std::to_string(code) + ":" + std::to_string(a) + ":" + std::to_string(b) + ":" + text);
    };
    auto response = [](std::map<std::string, std::string> h) {
        return [h](const std::string& name) {
            auto it = h.find(name);
            return it == h.end() ? std::string() : it->second;
        };
    };

    f->dealWithCustomResponseHeader(response({{"cv-f", "1"}, {"cv-e", "E1"}}), provider);
    f->dealWithCustomResponseHeader(response({{"cv-f", "0"}}), provider);
    f->dealWithCustomResponseHeader(response({{"cv-f", "10"}, {"cv-e", "E2"}}), provider);
    f->dealWithCustomResponseHeader(response({{"cv-f", "1"}}), nullptr);
    EXPECT_EQ(messages, std::vector<std::string>{"1024:0:0:2.0f"});

    std::string headers;
    f->addCustomRequestHeadersIfNeeded(headers, F::PLAY_ACTION_NORMAL, 1.0f);
    EXPECT_EQ(headers, "");  // the last response carried no cv-e
    f->dealWithCustomResponseHeader(response({{"cv-e", "E3"}}), provider);
    f->addCustomRequestHeadersIfNeeded(headers, F::PLAY_ACTION_NORMAL, 1.0f);
    EXPECT_EQ(headers, "cv-e: E3\r\n");

    VeloraStat stat(7);
    f->onCollectStat(stat);
    EXPECT_EQ(stat.get("an_sr_scc"), "2");
    EXPECT_EQ(stat.get("an_sr_nc"), "1");

    VeloraStat empty(7);
    settingsOfType("3")->getBTypeFeature()->onCollectStat(empty);
    EXPECT_EQ(empty.get("an_sr_scc"), "");
    EXPECT_EQ(empty.get("an_sr_nc"), "");
}

TEST(BTypeFeatureTest, LineBreaksNeverReachTheRequestHeaders) {
    auto s = settingsOfType("3");
    s->__setPresetValue("rw.instance.velora_instance_id", "id\r\nX-Evil: 1");
    s->__setPresetValue("vl_cloud_seek_header", "X-Seek: 9\r\nX-Evil: 2");
    auto f = s->getBTypeFeature();
    f->dealWithCustomResponseHeader(
        [](const std::string& name) { return name == "cv-e" ? std::string("E\nX-Evil: 3") : std::string(); }, nullptr);
    std::string headers;
    f->addCustomRequestHeadersIfNeeded(headers, F::PLAY_ACTION_SEEK, 1.0f);
    EXPECT_EQ(headers, "");
    f->dealWithCustomResponseHeader(
        [](const std::string& name) { return name == "cv-e" ? std::string("E4") : std::string(); }, nullptr);
    f->addCustomRequestHeadersIfNeeded(headers, F::PLAY_ACTION_SEEK, 1.0f);
    EXPECT_EQ(headers, "cv-e: E4\r\n");
}

TEST(BTypeFeatureTest, ConcurrentCallersCountEveryResponse) {
    auto s = settingsOfType("3");
    auto f = s->getBTypeFeature();
    auto flagOne = [](const std::string& name) { return name == "cv-f" ? std::string("1") : std::string("x"); };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                f->dealWithCustomResponseHeader(flagOne, nullptr);
                std::string headers;
                f->addCustomRequestHeadersIfNeeded(headers, F::PLAY_ACTION_SEEK, 1.5f);
                f->getBTypePerformanceLevel();
            }
        });
    }
    for (auto& t : threads) t.join();
    VeloraStat stat(7);
    f->onCollectStat(stat);
    EXPECT_EQ(stat.get("an_sr_scc"), "2000");
}

TEST(BTypeFeatureTest, WithoutSettingsEverythingFallsBack) {
    VeloraBTypeFeature f("3", nullptr);
    EXPECT_FALSE(f.isEnableAddCloudActionHeader());
    EXPECT_FALSE(f.isEnableFeature(F::FEATURE_ADD_CLOUD_ACTION_HEADER));
    EXPECT_TRUE(f.isEnableFeature(F::FEATURE_TS_GZIP));  // cloud default
    EXPECT_EQ(f.getCloudSuperResolutionBufMultiplyRatio(), "2.0f");
}

}  // namespace
}  // namespace velora
