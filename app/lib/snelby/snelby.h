#pragma once

// The monitor's statistics uploader: turns upload records into reports of
// the statistics kit (a log type and a flat text map with the common keys)
// and sends them over the "appMonitor" channel; it starts the kit there
// first. Reports made before the kit has answered "init" wait, at most
// kMaxWaitingRecords of them (the oldest go first), and are sent in order
// once it has. UI thread only.
//
//   auto settings = SnelbySettings::fromEnvironment();
//   auto uploader = std::make_shared<Snelby>(Performance::instance(), messengerChannel(messenger), settings);
//   Performance::instance().keep(uploader);

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/lib/monitor/performance.h"
#include "plugins/embedding/messenger.h"

namespace app::snelby {

// The kit's application key and secret: settings, with built-in defaults.
struct SnelbySettings {
    static constexpr const char* kDefaultAppKey = "pellamap-linux001";
    static constexpr const char* kDefaultAppSecret = "5e1b7a90c2d4f683";
    std::string appKey = kDefaultAppKey;
    std::string appSecret = kDefaultAppSecret;
    // "appKey" and "appSecret" texts; an entry of another type is logged
    // and its default kept.
    static SnelbySettings fromValues(const embedding::ValueMap& values);
    // PELLAM_DORX_APP_KEY and PELLAM_DORX_APP_SECRET when set.
    static SnelbySettings fromEnvironment();
};

using TextMap = std::vector<std::pair<std::string, std::string>>;

// The two calls of the channel.
class StatisticsChannel {
public:
    virtual ~StatisticsChannel() = default;
    // `done` gets true for any answer of the kit, false when the call
    // failed (error or not implemented).
    virtual void init(embedding::ValueMap arguments, std::function<void(bool answered)> done) = 0;
    virtual void dorxReport(const std::string& logType, const TextMap& data) = 0;
};

std::shared_ptr<StatisticsChannel> messengerChannel(embedding::Messenger& messenger);

// One report value before its text form.
using ReportValue = std::variant<std::monostate, std::string, int64_t, double, bool, high_available::ScrollOffsets>;
using ReportMap = std::vector<std::pair<std::string, ReportValue>>;

struct DorxRecord {
    std::shared_ptr<high_available::BaseUploadData> uploadData;
    std::string logType;
    ReportMap data;
};

// Text forms: decimal numbers (a double with at least one fraction digit),
// true/false, a map as "{k: v, k2: v2}"; cut to kMaxValueLength characters.
std::string reportText(const ReportValue& value);

class Snelby final : public high_available::BaseUploader {
public:
    static constexpr size_t kMaxWaitingRecords = 1000;
    static constexpr size_t kMaxValueLength = 5120;

    // `installBinding` puts the monitor's toolkit binding in place (before
    // anything else starts the toolkit); empty where there is none.
    Snelby(high_available::Performance& monitor, std::shared_ptr<StatisticsChannel> channel,
           const SnelbySettings& settings, const std::function<void()>& installBinding = {});

    void init(const std::string& appKey, const std::string& appSecret);
    void upload(const std::shared_ptr<high_available::BaseUploadData>& record) override;

    bool inited() const { return _inited; }
    size_t waiting() const { return _waitingRecords.size(); }
    size_t errorKeys() const { return _errorTimes.size(); }
    std::function<int(const std::string&, const high_available::Headers&)> resourceJudger;

private:
    void report(std::shared_ptr<high_available::BaseUploadData> record, const char* logType, ReportMap data);
    void dorxUpload(const DorxRecord& record);
    ReportMap commonParams(const std::shared_ptr<high_available::PageInfoData>& page) const;
    void exceptionReport(const std::shared_ptr<high_available::BaseUploadData>& record);
    void requestReport(const std::shared_ptr<high_available::BaseUploadData>& record);
    void sendScrollInfo(const std::shared_ptr<high_available::BaseUploadData>& record);

    high_available::Performance& _monitor;
    std::shared_ptr<StatisticsChannel> _channel;
    const std::string _sdkVersion = "2.0.13";
    const std::string _logSource = "qt";
    bool _inited = false;
    bool _initStarted = false;
    std::map<std::string, int64_t> _errorTimes;
    std::vector<double> _frameFpsSamples;
    std::string _businessId;
    std::string _crVersion;
    std::string _engineVersion;
    std::string _releaseName;
    ReportMap _extras;
    int64_t _errorWindowSeconds = 5;
    std::deque<DorxRecord> _waitingRecords;
    size_t _droppedWaiting = 0;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace app::snelby
