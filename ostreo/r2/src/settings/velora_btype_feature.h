#pragma once

// Business-type switches of a play (cloud playback headers, feature flags per
// business type), read from the player's settings. One per player; called on
// the player's loop and from the download side through the settings.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace velora {

class VeloraSettings;
class VeloraStat;

extern const char* const DEFAULT_BTYPE_CLOUD;
extern const char* const DEFAULT_PERFORMANCE_LEVEL_STR;
extern const char* const CLOUD_SEEK_ACTION_HEADER;
extern const char* const CLOUD_FIRST_PLAY_ACTION_HEADER;
extern const char* const CLOUD_REQUEST_MOOV_ACTION_HEADER;
extern const char* const HTTP_HEADER_PLAY_ID;
extern const char* const CLOUD_PLAYBACK_SPEED_HEADER;
extern const char* const CLOUD_VIDEO_FLAG_HEADER;
extern const char* const CLOUD_VIDEO_EXTRA_DATA_HEADER;

// Value of one response header by name (case-insensitive), empty when absent:
// what the download side's parsed response answers.
using ResponseHeaderLookup = std::function<std::string(const std::string& name)>;
// The media stream's message entry (code, two numbers, text); empty when the
// play has no media info provider.
using MediaMsgNotifier = std::function<void(int32_t code, int64_t arg1, int64_t arg2, const std::string& text)>;

// Switches and cloud-service headers that follow the play's business type.
// Safe to call from several task loops: caches and counters are guarded by
// the object's own lock, which is never held across an option lookup.
class VeloraBTypeFeature {
public:
    enum BTypeFeature : int32_t {
        FEATURE_ADD_CLOUD_ACTION_HEADER = 0,
        FEATURE_DOWNLOAD_TS_DURING_HLS_PARSE = 1,
        FEATURE_VERIFY_HTTP_CONTENT_TYPE = 2,
        FEATURE_TRY_HTTPS_URL = 3,
        FEATURE_TS_GZIP = 4,
        FEATURE_METADATA_DURATION = 5,
        FEATURE_LARGE_INTERLEAVED_AV_OPTIMIZE = 6,
        FEATURE_ADD_CUSTOM_REQUEST_HEADER = 7,
        FEATURE_DETECT_CUSTOM_RESPONSE_HEADER = 8,
    };

    enum PlayAction : int32_t {
        PLAY_ACTION_NORMAL = 0,
        PLAY_ACTION_SEEK = 1,
        PLAY_ACTION_FIRST_PLAY = 2,
        PLAY_ACTION_REQUEST_MOOV = 3,
    };

    VeloraBTypeFeature(std::string bType, VeloraSettings* settings);

    bool isEnableFeature(BTypeFeature feature);
    std::string getBTypeCloud();

    bool isEnableAddCloudActionHeader();
    bool isEnableDownloadTsDuringHlsParse();
    bool isEnableTsGzip();
    bool isEnableMetadataDuration();
    bool isLargeInterleavedAVOptimizeEnabled();

    std::string getBTypeSettingValue(const std::string& instanceKey, const std::string& cloudGlobalKey,
                                     const std::string& cloudShortKey, const std::string& globalKey,
                                     const std::string& shortKey, const std::string& cloudDefault,
                                     const std::string& otherDefault);
    std::string getBTypeSettingValue(bool cloud, const std::string& instanceKey, const std::string& cloudGlobalKey,
                                     const std::string& cloudShortKey, const std::string& globalKey,
                                     const std::string& shortKey);
    int32_t getBTypeSettingValueInt(const std::string& instanceKey, const std::string& cloudGlobalKey,
                                    const std::string& cloudShortKey, const std::string& globalKey,
                                    const std::string& shortKey, int32_t cloudDefault, int32_t otherDefault);

    int32_t getBTypePerformanceLevel();
    bool isEnablePerformanceOptimize();
    bool isEnableFastBuffer(const std::string& url);
    int64_t getDefaultContinueReadToleranceWhenReschedule();
    int64_t getMaxKeepTaskTimeUsWhenUnexpectedSeek();

    std::string getCloudActionHeader(PlayAction action);
    std::string getCloudSeekActionHeader();
    std::string getPlaybackSpeedHeaderKey();
    std::string getCloudSuperResolutionBufMultiplyRatio();

    void addCustomRequestHeadersIfNeeded(std::string& headers, PlayAction action, float speed);
    void appendRequestHeader(std::string& headers, const std::string& name, const std::string& value);
    void dealWithCustomResponseHeader(const ResponseHeaderLookup& response, const MediaMsgNotifier& mediaInfo);
    void onCollectStat(VeloraStat& stat);

private:
    bool isCloud();
    std::string lookup(const std::string& key1, const std::string& key2, const std::string& key3,
                       const std::string& defaultValue) const;
    std::string cached(std::string VeloraBTypeFeature::*slot, const std::function<std::string()>& find);

    const std::string mBType;
    VeloraSettings* const mSettings;

    std::mutex mLock;  // guards every field below
    int32_t mPerformanceLevel = 0;
    int32_t mEnableAddCloudActionHeader = -1;
    std::string mCloudSeekActionHeader;
    std::string mBTypeCloud;
    int32_t mSuperResolutionSpeedControlCount = 0;
    int32_t mSuperResolutionNormalCount = 0;
    std::string mCloudVideoExtraData;
    std::string mPlayId;
    std::string mPlaybackSpeedHeaderKey;
    std::string mCloudSuperResolutionBufMultiplyRatio;
};

}  // namespace velora
