/*
 * Turns the monitor's records into flat key and text reports and sends them to the native side
 * over the app's monitor channel. upload picks a builder by the record's exact type, the builder
 * fills the fields, and dorxUpload adds the page's common fields, renders the values as text and
 * hands them to the channel. Until init is answered with success, dorxUpload queues the records
 * instead, and the success callback sends the queue. Frame rate samples gather until a scroll
 * record averages them, and error times are kept to hold back repeats until a page update clears
 * them.
 */
#include "app/lib/snelby/snelby.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#include "app/lib/monitor/log.h"
#include "app/lib/snelby/dorx_type.h"
#include "plugins/embedding/channel_names.h"

namespace app::snelby {

using namespace high_available;
using embedding::Value;
using embedding::ValueMap;

namespace {

std::string oneDecimal(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// Gives the shortest text that reads back to the same double, with ".0" added to a plain whole
// number: 3 gives "3.0", while 100000 comes out as "1e+05" and is left so.
std::string doubleText(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    char text[64];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    std::string out(text, ec == std::errc() ? end : text);
    if (out.find_first_of(".en") == std::string::npos) out += ".0";
    return out;
}

// The first `limit` characters of UTF-8 text.
std::string cut(std::string text, size_t limit) {
    size_t characters = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes are not counted, so the cut falls before a lead byte and does not
        // split a character: "a" followed by a two-byte letter, with limit 1, leaves "a".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (characters == limit) {
            text.resize(i);
            break;
        }
        ++characters;
    }
    return text;
}

void put(ReportMap& map, const std::string& key, ReportValue value) {
    for (auto& [k, v] : map) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    map.emplace_back(key, std::move(value));
}

ReportValue optionalText(const std::optional<std::string>& text) { return text ? ReportValue(*text) : ReportValue(); }

ReportValue optionalOffsets(const MaybeOffsets& offsets) { return offsets ? ReportValue(*offsets) : ReportValue(); }

// Matches the dynamic type itself, so a class derived from a record type is not taken for its
// base. A null record gives null; the pointer is borrowed and must not outlive the record.
template <class T>
const T* exactly(const std::shared_ptr<BaseUploadData>& record) {
    return record && typeid(*record) == typeid(T) ? static_cast<const T*>(record.get()) : nullptr;
}

class MessengerChannel final : public StatisticsChannel {
public:
    // Keeps a reference, so the messenger must outlive the channel.
    explicit MessengerChannel(embedding::Messenger& messenger) : _messenger(messenger) {}
    void init(ValueMap arguments, std::function<void(bool)> done) override {
        _messenger.invoke(std::string(embedding::kAppMonitorChannel), {"init", Value(std::move(arguments))},
                          [done = std::move(done)](const embedding::MethodReply& reply) {
                              const bool answered = reply.kind == embedding::MethodReply::Kind::kSuccess;
                              if (!answered) monitorLog("statistics init failed: " + reply.debugString());
                              if (done) done(answered);
                          });
    }
    void dorxReport(const std::string& logType, const TextMap& data) override {
        ValueMap texts;
        for (const auto& [key, value] : data) texts.insert_or_assign(key, Value(value));
        _messenger.invoke(std::string(embedding::kAppMonitorChannel),
                          {"dorxReport", Value(ValueMap{{"logType", Value(logType)}, {"data", Value(texts)}})},
                          [logType](const embedding::MethodReply& reply) {
                              // Not awaited; only a refusal is worth a line.
                              const Value* fail = reply.value.find("fail");
                              if (reply.kind != embedding::MethodReply::Kind::kSuccess || fail != nullptr) {
                                  monitorLog("statistics report " + logType + " refused: " + reply.debugString());
                              }
                          });
    }

private:
    embedding::Messenger& _messenger;
};

}  // namespace

std::shared_ptr<StatisticsChannel> messengerChannel(embedding::Messenger& messenger) {
    return std::make_shared<MessengerChannel>(messenger);
}

SnelbySettings SnelbySettings::fromValues(const ValueMap& values) {
    SnelbySettings settings;
    auto take = [&values](const char* key, std::string& field) {
        auto it = values.find(key);
        if (it == values.end()) return;
        if (const std::string* text = it->second.asString()) {
            field = *text;
        } else {
            monitorLog(std::string("statistics setting ") + key + " is not a text; the default stays");
        }
    };
    take("appKey", settings.appKey);
    take("appSecret", settings.appSecret);
    return settings;
}

// An unset variable leaves the default, but one set to an empty text replaces it; an empty app key
// then makes the constructor skip init.
SnelbySettings SnelbySettings::fromEnvironment() {
    SnelbySettings settings;
    if (const char* key = std::getenv("PELLAM_DORX_APP_KEY")) settings.appKey = key;
    if (const char* secret = std::getenv("PELLAM_DORX_APP_SECRET")) settings.appSecret = secret;
    return settings;
}

// An empty value gives "". Offsets a=1 and b=2.5 become "{a: 1.0, b: 2.5}". The length limit
// applies to the rendered text, in characters rather than bytes.
std::string reportText(const ReportValue& value) {
    std::string text;
    if (const auto* s = std::get_if<std::string>(&value)) text = *s;
    if (const auto* i = std::get_if<int64_t>(&value)) text = std::to_string(*i);
    if (const auto* d = std::get_if<double>(&value)) text = doubleText(*d);
    if (const auto* b = std::get_if<bool>(&value)) text = *b ? "true" : "false";
    if (const auto* offsets = std::get_if<ScrollOffsets>(&value)) {
        text = "{";
        for (size_t i = 0; i < offsets->size(); ++i) {
            if (i > 0) text += ", ";
            text += (*offsets)[i].first + ": " + doubleText((*offsets)[i].second);
        }
        text += "}";
    }
    return cut(std::move(text), Snelby::kMaxValueLength);
}

Snelby::Snelby(Performance& monitor, std::shared_ptr<StatisticsChannel> channel, const SnelbySettings& settings,
               const std::function<void()>& installBinding)
    : resourceJudger(dorxDefaultResourceJudger), _monitor(monitor), _channel(std::move(channel)) {
    // Registered before installBinding and init run, so records raised during either can already
    // reach upload, where they wait.
    monitor.dataCenter().registerUploader(
        this, typesOf<PageTimeLineUploadData, FrameFpsUploadData, FpsUploadData, ScrollUploadData, JankUploadData,
                      ExceptionUploadData, PageUpdateData, RequestUploadData, BlankUploadData, CustomUploadData>());
    if (installBinding) installBinding();
    if (!settings.appKey.empty()) {
        init(settings.appKey, settings.appSecret);
    } else {
        monitorLog("no statistics key: reports wait, at most " + std::to_string(kMaxWaitingRecords));
    }
}

// Asks the channel to start the statistics. A call while one is pending or after success does
// nothing; a failed answer lifts that block, so a later call can try again. It also resets the
// extras and the resource judger, so a caller's own values must be set after it.
void Snelby::init(const std::string& appKey, const std::string& appSecret) {
    if (_inited || _initStarted) return;
    _initStarted = true;
    _businessId = "w9cfe3ja-zr6tku5x";
    _crVersion = "3.7.3.0+hotfix.6";
    _engineVersion = "3.7.3.0-231208155851";
    _releaseName = "v1.0";
    _extras.clear();
    resourceJudger = dorxDefaultResourceJudger;
    _errorWindowSeconds = 5;
    // The answer may come after this object is gone, so the callback checks that _alive still
    // exists before it touches a member.
    std::weak_ptr<bool> alive = _alive;
    _channel->init(ValueMap{{"appId", Value(appKey)},
                            {"appSecret", Value(appSecret)},
                            {"prd", Value("")},
                            {"bver", Value("")},
                            {"uid", Value("")},
                            {"intl", Value(false)},
                            {"isZonder", Value(false)}},
                   [this, alive](bool answered) {
                       if (alive.expired()) return;
                       _monitor.guarded("statistics init", [&] {
                           if (!answered) {
                               // No retry: reports keep waiting, capped.
                               _initStarted = false;
                               return;
                           }
                           // Set before the loop, or dorxUpload would put the records straight
                           // back into the queue. The queue is moved to a local so that the loop
                           // does not walk the container dorxUpload appends to.
                           _inited = true;
                           auto waiting = std::move(_waitingRecords);
                           _waitingRecords.clear();
                           for (const DorxRecord& record : waiting) dorxUpload(record);
                       });
                   });
}

// The exact type check here is what lets the report builders static_cast the record without a
// check of their own. An unlisted type falls through and reports nothing.
void Snelby::upload(const std::shared_ptr<BaseUploadData>& record) {
    if (!record) return;
    if (exactly<PageUpdateData>(record)) {
        _errorTimes.clear();
        report(record, kLogPageView, {});
    } else if (exactly<ExceptionUploadData>(record)) {
        exceptionReport(record);
    } else if (const auto* fps = exactly<FrameFpsUploadData>(record)) {
        // One NaN would make the whole average NaN and one positive infinity would make it
        // infinite, so such samples are left out, as are missing ones.
        const bool usable = fps->fps && !std::isnan(*fps->fps) && !(std::isinf(*fps->fps) && *fps->fps > 0);
        if (usable) _frameFpsSamples.push_back(*fps->fps);
    } else if (exactly<ScrollUploadData>(record)) {
        sendScrollInfo(record);
    } else if (const auto* jank = exactly<JankUploadData>(record)) {
        report(record, kLogJank,
               {{"wl_fps", jank->fps ? ReportValue(oneDecimal(*jank->fps)) : ReportValue()},
                {"wk_start_offset", optionalOffsets(jank->startOffsets)},
                {"wk_end_offset", optionalOffsets(jank->endOffsets)}});
    } else if (exactly<RequestUploadData>(record)) {
        requestReport(record);
    } else if (exactly<BlankUploadData>(record)) {
        report(record, kLogBlankPage, {});
    } else if (const auto* custom = exactly<CustomUploadData>(record)) {
        report(record, kLogCustomIndex,
               {{"msg", custom->msg},
                {"category", custom->category},
                {"wl_avgv1", custom->avgValue ? ReportValue(*custom->avgValue) : ReportValue()},
                {"w_succ", std::string("0")},
                {"c1", optionalText(custom->c1)},
                {"c2", optionalText(custom->c2)},
                {"c3", optionalText(custom->c3)},
                {"c4", optionalText(custom->c4)},
                {"c5", optionalText(custom->c5)}});
    }
    // PageTimeLineUploadData and FpsUploadData report nothing.
}

// Sends an error once per window for each pair of name and message. With the 5 seconds set in
// init, one sent at 10000 ms holds back a repeat at 14999 and lets one at 15000 through. A
// held-back repeat does not renew the time, so a steady stream still reports about every 5
// seconds.
void Snelby::exceptionReport(const std::shared_ptr<BaseUploadData>& record) {
    const auto& error = static_cast<const ExceptionUploadData&>(*record);
    const std::string key = dorxExceptionString(error.type) + "|" + error.message;
    const int64_t now = _monitor.nowMs();
    const int64_t window = _errorWindowSeconds * 1000;
    // Keys past the window decide nothing any more: let them go.
    std::erase_if(_errorTimes, [now, window](const auto& entry) { return now - entry.second >= window; });
    if (auto it = _errorTimes.find(key); it != _errorTimes.end() && now - it->second < window) return;
    report(record, kLogError,
           {{"w_type", int64_t{dorxExceptionType(error.type)}}, {"w_msg", key}, {"stack", error.stack}});
    _errorTimes[key] = now;
}

// A request judged below 0 is an API call and is reported whatever its status; a resource is
// reported only from status 400 up. Without a judger every request counts as an API call. w_param
// carries the query's names, and w_res leaves the query out.
void Snelby::requestReport(const std::shared_ptr<BaseUploadData>& record) {
    const auto& request = static_cast<const RequestUploadData&>(*record);
    const int judged = resourceJudger ? resourceJudger(request.uri, request.headers.value_or(Headers{})) : -2;
    if (judged < 0) {
        ReportValue rc = int64_t{request.statusCode};
        // For status -1 the message takes the code's place, or "Error" when there is none, so w_rc
        // is then text rather than a number.
        if (request.statusCode == -1) rc = request.message.value_or("Error");
        report(record, kLogApi,
               {{"w_res", urlWithoutQuery(request.uri)},
                {"w_rc", rc},
                {"w_rt", request.responseTime},
                {"w_method", request.method},
                {"w_msg", optionalText(request.message)},
                {"w_param", queryParameterNames(request.uri)}});
        return;
    }
    if (request.statusCode < 400) return;
    report(record, kLogResource,
           {{"w_type", int64_t{judged}},
            {"w_res", urlWithoutQuery(request.uri)},
            {"w_rc", int64_t{request.statusCode}},
            {"w_rt", request.responseTime},
            {"w_method", request.method},
            {"w_param", queryParameterNames(request.uri)}});
}

// Averages the frame samples gathered since the last scroll record: 60, 50 and 58 give "56.0".
void Snelby::sendScrollInfo(const std::shared_ptr<BaseUploadData>& record) {
    const auto& scroll = static_cast<const ScrollUploadData&>(*record);
    double avg = 0;
    if (!_frameFpsSamples.empty()) {
        double sum = 0;
        for (double s : _frameFpsSamples) sum += s;
        avg = sum / static_cast<double>(_frameFpsSamples.size());
    }
    // Cleared before the early return, so the samples of a scroll that reports nothing do not leak
    // into the next one.
    _frameFpsSamples.clear();
    if (!(avg > 0)) return;
    report(record, kLogAverageFps,
           {{"wk_scolling", int64_t{1}},  // keep this spelling
            {"wl_fps", oneDecimal(avg)},
            {"c1", scroll.jankTime}});
}

void Snelby::report(std::shared_ptr<BaseUploadData> record, const char* logType, ReportMap data) {
    dorxUpload(DorxRecord{std::move(record), logType, std::move(data)});
}

// Before init succeeds the record waits unrendered, in arrival order. The common fields are worked
// out at sending, so records that waited also carry the values init set.
void Snelby::dorxUpload(const DorxRecord& record) {
    if (!_inited) {
        if (_waitingRecords.size() >= kMaxWaitingRecords) {
            _waitingRecords.pop_front();
            if (_droppedWaiting++ % 1000 == 0) {
                monitorLog("statistics not started: dropping the oldest waiting reports");
            }
        }
        _waitingRecords.push_back(record);
        return;
    }
    try {
        ReportMap data = record.data;
        // Common fields win over the record's own fields of the same name. A record without a page
        // gets none but is still sent.
        for (auto& [key, value] : commonParams(record.uploadData ? record.uploadData->pageInfo : nullptr)) {
            put(data, key, std::move(value));
        }
        TextMap texts;
        texts.reserve(data.size());
        for (const auto& [key, value] : data) {
            // An optional left empty by a builder drops out here, so its key is absent rather than
            // blank.
            if (std::holds_alternative<std::monostate>(value)) continue;
            texts.emplace_back(key, reportText(value));
        }
        _channel->dorxReport(record.logType, texts);
    } catch (...) {
        // A failure while building or sending ends here, so it costs one report and does not stop
        // the rest of the queue after init.
        monitorLog("a statistics report was lost: " + currentExceptionText());
    }
}

ReportMap Snelby::commonParams(const std::shared_ptr<PageInfoData>& page) const {
    if (!page) return {};
    const std::string& name = page->pageName;
    // The page name is split at its first '?': "home?id=3" gives w_url "home" and w_query "id=3".
    // Without a '?' there is no w_query.
    const size_t question = name.find('?');
    ReportMap common{{"k_crver", _crVersion},
                     {"crver", _crVersion},
                     {"wk_engine_ver", _engineVersion},
                     {"log_src", _logSource},
                     {"sdk_ver", _sdkVersion},
                     {"w_bid", _businessId},
                     {"w_url", name.substr(0, question)},
                     {"w_rel", _releaseName},
                     {"wl_pgcnt", int64_t{0}},
                     {"w_frmid", std::to_string(reinterpret_cast<uintptr_t>(page.get()))}};
    if (question != std::string::npos) common.emplace_back("w_query", name.substr(question + 1));
    // Extras come last and may repeat a key from above; dorxUpload puts the entries in order, so
    // the extra's value is the one sent.
    for (const auto& entry : _extras) common.push_back(entry);
    return common;
}

}  // namespace app::snelby
