/*
 * Steps playback down to a lower bitrate when stalls become too frequent or too long.
 * initWithSetting() must succeed first: it builds the list of streams, sorted by bitrate, and
 * finds the one playing. From then on notifyBufferStart() schedules a check,
 * handleStreamDowngradeIfNeed() weighs recent stalls against measured speed and asks the handler
 * to switch, and notifyBufferEnd() cancels the check and settles the switch. The notifications and
 * the check share their state under _mutex.
 */
#include "ostreo/r2/src/source/stream_auto_adapter.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "ostreo/r2/src/utils/network_util.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/looper.h"

namespace velora {
namespace {

// Generated once, so the places that cancel the check name the same task that postCheck() posted.
int32_t downgradeTaskId() {
    static const int32_t id = turbo::TaskQueue::generateTaskId();
    return id;
}

}  // namespace

std::string StreamAutoAdapter::StreamInfo::toString() const {
    return "id:" + id + ", url:" + url + ", bitrate:" + std::to_string(bitrate) + ", resolution:" + resolution +
           ", codec:" + codec + ", expireTimeUs:" + std::to_string(expireTimeUs);
}

StreamAutoAdapter::StreamAutoAdapter(std::weak_ptr<AdaptiveStreamHandler> handler,
                                     std::shared_ptr<const turbo::Clock> clock)
    : _handler(std::move(handler)),
      _clock(clock ? std::move(clock) : turbo::steadyClock()),
      _taskQueue(turbo::Looper::defaultLooper()) {}

// The posted check captures a raw this, so the queue is detached before the members are destroyed.
StreamAutoAdapter::~StreamAutoAdapter() { _taskQueue.detachFromLooper(TURBO_HERE); }

bool StreamAutoAdapter::parseStreamInfo(const std::string& info, const std::string& codec) {
    if (info.empty()) return false;
    // With exceptions turned off, malformed text gives a discarded value, which the next test
    // catches.
    const nlohmann::json array = nlohmann::json::parse(info, nullptr, false);
    if (array.is_discarded() || !array.is_array()) {
        VLOGW("json array.parse failed");
        return false;
    }
    const int64_t now = _clock->nowUs();
    // A missing key or a value of another type reads as an empty string instead of throwing.
    auto text = [](const nlohmann::json& object, const char* key) {
        auto it = object.find(key);
        return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    for (const auto& element : array) {
        if (!element.is_object()) {
            VLOGW("info is not an object");
            continue;
        }
        StreamInfo stream;
        stream.id = text(element, "id");
        stream.url = text(element, "url");
        stream.codec = text(element, "codec");
        stream.resolution = text(element, "resolution");
        if (auto it = element.find("bit_rate"); it != element.end() && it->is_number()) {
            const double value = it->get<double>();
            // Clamped because casting a double outside the target's range is undefined; 3e9
            // becomes INT32_MAX.
            stream.bitrate =
                value >= 2147483647.0 ? INT32_MAX : (value <= -2147483648.0 ? INT32_MIN : static_cast<int32_t>(value));
        }
        if (auto it = element.find("expire_time"); it != element.end() && it->is_number()) {
            // Scaled by 1000 to microseconds, so 5000 becomes 5,000,000. The bounds of 9.2e18 lie
            // just inside the 64-bit range, which keeps the cast valid.
            const double value = it->get<double>() * 1000.0;
            stream.expireTimeUs =
                value >= 9.2e18 ? INT64_MAX : (value <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(value));
        }
        if (stream.url.empty() || stream.bitrate <= 0 || stream.codec.empty() || stream.expireTimeUs <= 0) {
            VLOGW("info invalid, detail:%s", stream.toString().c_str());
            continue;
        }
        if (stream.codec != codec) {
            VLOGW("codec not equal, drop it.");
            continue;
        }
        if (stream.expireTimeUs < now) {
            VLOGW("url expired, expireTimeUs:%lld, currTimeUs:%lld", static_cast<long long>(stream.expireTimeUs),
                  static_cast<long long>(now));
            continue;
        }
        if (stream.id.empty()) stream.id = stream.url;
        _streams.push_back(std::move(stream));
    }
    // Index 0 must be the lowest bitrate: the downgrade search and the step count both treat a
    // smaller index as a lower stream. Equal bitrates keep their listed order.
    std::stable_sort(_streams.begin(), _streams.end(),
                     [](const StreamInfo& a, const StreamInfo& b) { return a.bitrate < b.bitrate; });
    return !_streams.empty();
}

// Reads key=value pairs joined by '&'; "buffer_count=3&buffer_time=5" sets a count of 3 and
// 5,000,000 us. Zero, negative or non-numeric values leave the current setting alone, and unknown
// keys are ignored.
void StreamAutoAdapter::parseStreamConfig(const std::string& config) {
    if (config.empty()) return;
    bool any = false;
    size_t start = 0;
    while (start <= config.size()) {
        size_t end = config.find('&', start);
        if (end == std::string::npos) end = config.size();
        const std::string pair = config.substr(start, end - start);
        const size_t eq = pair.find('=');
        if (eq != std::string::npos) {
            any = true;
            const std::string key = pair.substr(0, eq);
            // Held in 64 bits so that the scaling below cannot overflow: 5000 seconds is already
            // 5e9 us.
            const int64_t value = std::atoi(pair.c_str() + eq + 1);
            if (value > 0) {
                if (key == "buffer_count") _bufferCountThreshold = value;
                if (key == "buffer_time") _bufferTimeThresholdUs = value * 1000000;
                if (key == "buffer_duration") _minBufferDurationUs = value * 1000;
                if (key == "interval_time") _checkIntervalUs = value * 1000000;
                if (key == "time_range") _timeRangeUs = value * 1000000;
            }
        }
        start = end + 1;
    }
    if (!any) VLOGW("config str parse failed, configStr:%s", config.c_str());
}

bool StreamAutoAdapter::initWithSetting(const std::shared_ptr<VeloraSettings>& settings) {
    const auto handler = _handler.lock();
    if (!handler || !settings) return false;
    const std::string codec = handler->getAdaptiveVideoCodecName();
    if (codec.empty()) {
        VLOGW("current vCodec is empty!");
        return false;
    }
    const std::string info = settings->get("rw.instance.adaptive_stream_info");
    if (!parseStreamInfo(info, codec)) {
        VLOGE("parse stream info failed, infoStr:%s", info.c_str());
        return false;
    }
    parseStreamConfig(settings->get("rw.instance.adaptive_stream_config"));
    const std::string uri = handler->getAdaptiveSourceUri();
    // The playing URI must equal a listed url exactly. Without a match, or with no other stream to
    // move to, _initialized is not set here and the buffer notifications do nothing.
    _currentStreamIndex = -1;
    for (size_t i = 0; i < _streams.size(); ++i) {
        if (_streams[i].url == uri) {
            _currentStreamIndex = static_cast<int32_t>(i);
            break;
        }
    }
    if (_currentStreamIndex < 0) {
        VLOGW("can't match stream index!");
        return false;
    }
    _canUpgrade = _currentStreamIndex < static_cast<int32_t>(_streams.size()) - 1;
    _canDowngrade = _currentStreamIndex > 0;
    if (!_canUpgrade && !_canDowngrade) {
        VLOGW("cant downgrade and upgrade");
        return false;
    }
    _initialized = true;
    // Starts the first check interval, so a stall soon after setup does not lead to an immediate
    // switch.
    _lastResetTimeUs = _clock->nowUs();
    return true;
}

void StreamAutoAdapter::postCheck(int64_t delayUs) {
    _lastRepostDelayUs = delayUs;
    if (_taskQueue.isDetached() || !_taskQueue.start()) return;
    _taskQueue.postRepeatedInternal(TURBO_HERE, downgradeTaskId(), delayUs, 0,
                                    [this] { handleStreamDowngradeIfNeed(); });
}

void StreamAutoAdapter::notifyBufferStart(int /*reason*/, bool /*seeking*/) {
    std::lock_guard guard(_mutex);
    if (!_initialized || _stopped || _buffering) return;
    _buffering = true;
    const int64_t now = _clock->nowUs();
    _bufferStartTimeUs = now;
    if (!NetworkUtil::isNotConnected(NetworkUtil::getNetworkType()) && !_switching && _canDowngrade) {
        // Waits for the shortest stall that counts or for the rest of the check interval,
        // whichever is longer. With a 10 s interval, a 0.5 s minimum and a reset 4 s ago the delay
        // is 6 s; with a reset 20 s ago it is 0.5 s.
        postCheck(std::max(_minBufferDurationUs, _lastResetTimeUs + _checkIntervalUs - now));
    }
}

void StreamAutoAdapter::notifyBufferEnd(int reason, bool /*seeking*/) {
    std::lock_guard guard(_mutex);
    if (!_initialized || _stopped || !_buffering) return;
    _buffering = false;
    const int64_t now = _clock->nowUs();
    // Stalls shorter than the minimum are not recorded and so never count towards a downgrade.
    if (_bufferStartTimeUs > 0 && now - _bufferStartTimeUs >= _minBufferDurationUs) {
        _bufferInfos.push_back(
            {_bufferStartTimeUs, static_cast<int32_t>(std::min<int64_t>(now - _bufferStartTimeUs, INT32_MAX))});
    }
    _bufferStartTimeUs = -1;
    if (!_taskQueue.isDetached()) _taskQueue.removePendingTasks(downgradeTaskId());
    // A switch is requested only during a stall, so the end of that stall decides it: reason 0
    // means failure, any other value success. Both outcomes also clear the stall history,
    // including the entry just added.
    if (_switching) {
        if (reason != 0) {
            onStreamSwitchSucceeded();
        } else {
            onStreamSwitchFailed();
        }
    }
}

// Call with _mutex held. Stalls that ended before the window are removed and one straddling its
// start counts only in part: with a 60 s window at 100 s, a stall from 35 s to 45 s adds 5 s.
void StreamAutoAdapter::getRecentBufferCountAndTimeUs(int32_t& count, int64_t& timeUs) {
    const int64_t now = _clock->nowUs();
    const int64_t windowStart = now - _timeRangeUs;
    _bufferInfos.remove_if([&](const BufferInfo& b) { return b.startTimeUs + b.durationUs <= windowStart; });
    timeUs = 0;
    for (const auto& b : _bufferInfos) timeUs += b.startTimeUs + b.durationUs - std::max(b.startTimeUs, windowStart);
    count = static_cast<int32_t>(_bufferInfos.size());
    // The stall still going on is not in the list yet, so it is added here with its time so far.
    if (_bufferStartTimeUs > 0) {
        count += 1;
        timeUs += now - _bufferStartTimeUs;
    }
}

void StreamAutoAdapter::handleStreamDowngradeIfNeed() {
    std::lock_guard guard(_mutex);
    // Tested again because any of these may have changed between posting the check and running it.
    if (!_enabled || _stopped || !_buffering || _switching) return;
    const auto handler = _handler.lock();
    if (!handler) return;
    const int64_t now = _clock->nowUs();
    int32_t count = 0;
    int64_t timeUs = 0;
    getRecentBufferCountAndTimeUs(count, timeUs);
    // Reaching either threshold is enough to go on. Otherwise the check returns after the missing
    // time, since the open stall grows with the clock: 3 s out of 5 s means another look in 2 s.
    if (count < _bufferCountThreshold && timeUs < _bufferTimeThresholdUs) {
        postCheck(_bufferTimeThresholdUs - timeUs);
        return;
    }
    const int64_t speed = handler->getAdaptiveRecentSpeed(_timeRangeUs / 1000);
    if (_streams.empty() || _currentStreamIndex < 0) return;
    // Speed is in bytes per second, so bitrate / 16 is half the bitrate: for 800,000 bit/s the
    // floor is 50,000 bytes/s. Below it even the lowest stream could not keep up, so the check
    // tries again in 2 s.
    if (speed < _streams[0].bitrate / 16) {
        VLOGD("too slow speed:%lld, min bitrate:%d", static_cast<long long>(speed), _streams[0].bitrate);
        postCheck(2000000);
        return;
    }
    const auto bitsPerSecond = static_cast<int32_t>(speed * 8);
    // Takes the nearest lower stream whose bitrate is below the speed, or the lowest if none is.
    // With 500k, 1M, 2M and 4M, playing 4M at 1.2 Mbit/s, the target is index 1, two steps down.
    int32_t target = 0;
    for (int32_t i = _currentStreamIndex - 1; i >= 0; --i) {
        if (_streams[i].bitrate < bitsPerSecond) {
            target = i;
            break;
        }
    }
    // The url may have expired since setup. Returning without a new check leaves this stall with
    // no further attempt.
    if (_streams[target].expireTimeUs < now) {
        VLOGW("url expired, expireTimeUs:%lld, currTimeUs:%lld", static_cast<long long>(_streams[target].expireTimeUs),
              static_cast<long long>(now));
        return;
    }
    // Runs with _mutex held. Nothing is recorded unless the handler accepts, and a refusal posts
    // no new check.
    const bool ok = handler->switchStream(1, _currentStreamIndex - target, _streams[target]);
    VLOGD("switchStream result:%d", ok ? 1 : 0);
    if (!ok) return;
    _stats.requests += 1;
    _switchRequestTimeUs = now;
    _switching = true;
    _targetStreamIndex = target;
    _stats.stepTotal += std::abs(_currentStreamIndex - target);
    _stats.downgrades += 1;
}

// Call with _mutex held. Forgets past stalls and restarts the check interval, so a new decision
// rests on stalls after this point.
void StreamAutoAdapter::resetLocked() {
    _bufferInfos.clear();
    _bufferStartTimeUs = -1;
    _switchRequestTimeUs = 0;
    _lastResetTimeUs = _clock->nowUs();
    _canDowngrade = _currentStreamIndex > 0;
    _canUpgrade = _currentStreamIndex >= 0 && _currentStreamIndex < static_cast<int32_t>(_streams.size()) - 1;
}

void StreamAutoAdapter::onStreamSwitchSucceeded() {
    // Must come before resetLocked(), which derives the possible directions from the current
    // index.
    _currentStreamIndex = _targetStreamIndex;
    _stats.successes += 1;
    _stats.successTimeUs += _clock->nowUs() - _switchRequestTimeUs;
    _switching = false;
    resetLocked();
}

void StreamAutoAdapter::onStreamSwitchFailed() {
    _stats.failures += 1;
    _stats.failTimeUs += _clock->nowUs() - _switchRequestTimeUs;
    _switching = false;
    resetLocked();
}

void StreamAutoAdapter::enableAdaptiveStream(bool enabled) {
    std::lock_guard guard(_mutex);
    _enabled = enabled;
    if (enabled) return;
    if (!_taskQueue.isDetached()) _taskQueue.removePendingTasks(downgradeTaskId());
    // A switch under way keeps its request time, which resetLocked() would clear; the end of the
    // stall still settles it.
    if (_switching) return;
    resetLocked();
}

void StreamAutoAdapter::stop() {
    {
        // The lock is released before detaching, so a check waiting for _mutex can take it, see
        // _stopped and return.
        std::lock_guard guard(_mutex);
        _stopped = true;
    }
    _taskQueue.detachFromLooper(TURBO_HERE);
}

StreamAutoAdapter::Stats StreamAutoAdapter::collectStat() {
    std::lock_guard guard(_mutex);
    // A switch still undecided is booked as failed, so that every request has an outcome in the
    // returned numbers.
    if (_switching) onStreamSwitchFailed();
    return _stats;
}

}  // namespace velora
