/*
 * Turns reports of failed downloads and slow connections into a limited number of switch
 * suggestions. A report is checked under the mutex, booked as pending and given a time-out task;
 * the handler is called after the mutex is released. The pending mark refuses further suggestions
 * until the time-out runs or a final switch state arrives. A start notice removes the time-out but
 * keeps the mark, so after it the final state is what clears it.
 */
#include "ostreo/r2/src/source/suggest_switch_same_source_manager.h"

#include <cinttypes>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "ostreo/r2/src/download/utils/string_utils.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/log.h"

namespace r2 {

namespace {

// State values of the download manager's switch that end a switch.
constexpr int32_t kSwitchStateSucceeded = 5;
constexpr int32_t kSwitchStateFailed = 6;

void appendEntry(std::string& list, const std::string& entry) {
    if (!list.empty()) list.push_back('|');
    list.append(entry);
}

}  // namespace

// One id for the whole process, so the time-out can be found and removed.
const int32_t SuggestSwitchSameSourceManager::sTimeoutTaskId = turbo::TaskQueue::generateTaskId();

// Takes no lock itself; updateConfig holds the mutex while this changes the shared configuration.
void SuggestSwitchSameSourceManager::applyConfig(const std::string& text, Config& config) {
    velora::StringUtils::StringMap pairs;
    velora::StringUtils::splitString(text, pairs, "&", "=");
    for (const auto& [name, value] : pairs) {
        if (name == "errorCode") {
            std::vector<std::string> codes;
            velora::StringUtils::splitString(value, codes, ",");
            // atoi gives 0 for text that is no number, so "503,x" adds 503 and 0.
            for (const auto& code : codes) config.errorCodes.insert(std::atoi(code.c_str()));
        } else if (name == "maxConnectTime") {
            // Widened before multiplying: 2147483647 ms becomes 2147483647000 us, which does not
            // fit 32 bits.
            config.connectTimeUs = static_cast<int64_t>(std::atoi(value.c_str())) * 1000;
        } else if (name == "max_count") {
            config.maxCount = std::atoi(value.c_str());
        } else if (name == "interval_time") {
            config.intervalUs = static_cast<int64_t>(std::atoi(value.c_str())) * 1000;
        }
    }
}

SuggestSwitchSameSourceManager::SuggestSwitchSameSourceManager(
    const std::shared_ptr<SuggestSwitchSameSourceHandler>& handler, std::shared_ptr<const turbo::Clock> clock,
    std::shared_ptr<turbo::Looper> looper)
    : _handler(handler), _clock(std::move(clock)), _taskQueue(std::move(looper)) {
    (void)_taskQueue.start();
}

SuggestSwitchSameSourceManager::~SuggestSwitchSameSourceManager() {
    // The time-out lambda holds a bare `this`, so the queue is detached here when stop() has not
    // done it.
    if (!_taskQueue.isDetached()) _taskQueue.detachFromLooper(TURBO_HERE);
}

void SuggestSwitchSameSourceManager::updateConfig(const std::string& text) {
    VLOGI("config:%s", text.c_str());
    std::lock_guard lock(_mutex);
    // Set even for an empty text, which is enough for collectStat to write the configuration mark.
    _configured = true;
    applyConfig(text, _config);
}

void SuggestSwitchSameSourceManager::stop() {
    if (!_taskQueue.isDetached()) _taskQueue.detachFromLooper(TURBO_HERE);
}

int64_t SuggestSwitchSameSourceManager::getSuggestSwitchSourceConnectTimeUs() {
    std::lock_guard lock(_mutex);
    return _config.connectTimeUs;
}

bool SuggestSwitchSameSourceManager::suggestSwitchSourceIfNeeded(int32_t reason, int64_t detail) {
    {
        std::lock_guard lock(_mutex);
        // The count runs over the manager's whole life; a maximum of 0 or less refuses everything.
        if (_pending || _suggestCount >= _config.maxCount) return false;
        const int64_t now = _clock->nowUs();
        // With 10000 ms, a suggestion at time T refuses others up to T + 9999999 us and allows one
        // at T + 10000000.
        if (_config.intervalUs >= 1 && _lastSuggestTimeUs >= 1 && now - _lastSuggestTimeUs < _config.intervalUs) {
            return false;
        }
        if (reason == kReasonSlowConnection) {
            if (_config.connectTimeUs < 1 || detail < _config.connectTimeUs) return false;
        } else if (reason == kReasonTaskError) {
            // The range is checked before the cast; otherwise 4294967700 could narrow to 404 and
            // match a listed code.
            if (detail < INT32_MIN || detail > INT32_MAX || _config.errorCodes.count(static_cast<int>(detail)) == 0)
                return false;
        } else {
            return false;
        }
        _pending = true;
        ++_suggestCount;
        _lastSuggestTimeUs = now;
        // Both lists grow together, so entries at the same position describe the same suggestion.
        appendEntry(_reasons, std::to_string(reason));
        appendEntry(_details, std::to_string(detail));
        // Posted under the lock: a switch start that follows must find it.
        (void)_taskQueue.postRepeatedInternal(TURBO_HERE, sTimeoutTaskId, kSuggestionTimeoutUs, 0,
                                              [this] { onSuggestionTimeout(); });
    }
    // The mutex is not recursive; calling with it released lets the handler call back into the
    // manager.
    if (auto handler = _handler.lock()) {
        VLOGI("reason:%d, detail:%" PRId64, reason, detail);
        const bool httpError = reason == kReasonTaskError && detail >= 400 && detail < 600;
        handler->onSuggestSwitchSameSource(httpError ? kTypeHttpError : kTypeOther, reason, std::to_string(detail));
    }
    return true;
}

// Leaves the last suggestion time alone, so the interval still counts from the suggestion that
// timed out.
void SuggestSwitchSameSourceManager::onSuggestionTimeout() {
    std::lock_guard lock(_mutex);
    _pending = false;
    ++_timeoutCount;
}

void SuggestSwitchSameSourceManager::notifyStartSwitchSameSource() {
    std::lock_guard lock(_mutex);
    if (!_taskQueue.isDetached()) _taskQueue.removePendingTasks(sTimeoutTaskId);
    // Resetting the time to -1 counts one start per suggestion and also lifts the interval. A
    // start after the time-out still counts.
    if (_lastSuggestTimeUs >= 1) {
        ++_startCount;
        _totalStartDelayUs += _clock->nowUs() - _lastSuggestTimeUs;
        _lastSuggestTimeUs = -1;
    }
}

void SuggestSwitchSameSourceManager::notifySwitchSameSourceState(int32_t state) {
    if (state != kSwitchStateSucceeded && state != kSwitchStateFailed) return;
    std::lock_guard lock(_mutex);
    _pending = false;
}

void SuggestSwitchSameSourceManager::collectStat(const std::shared_ptr<velora::VeloraStat>& stat) {
    using velora::VeloraStat;
    if (!stat) return;
    std::lock_guard lock(_mutex);
    if (!_configured) return;
    stat->setStat(VeloraStat::STAT_KEY_SUGGEST_SWITCH_SAME_SOURCE_CONFIG, std::string_view("1"), true);
    if (_suggestCount <= 0) return;
    stat->setStat(VeloraStat::STAT_KEY_SUGGEST_SWITCH_SAME_SOURCE_COUNT, _suggestCount, true);
    stat->setStat(VeloraStat::STAT_KEY_SUGGEST_SWITCH_SAME_SOURCE_REASON, std::string_view(_reasons), true);
    stat->setStat(VeloraStat::STAT_KEY_SUGGEST_SWITCH_SAME_SOURCE_DETAIL_REASON, std::string_view(_details), true);
    if (_timeoutCount > 0)
        stat->setStat(VeloraStat::STAT_KEY_SUGGEST_SWITCH_SAME_SOURCE_TIMEOUT_COUNT, _timeoutCount, true);
    if (_startCount > 0) {
        stat->setStat(VeloraStat::STAT_KEY_SUGGEST_SWITCH_SAME_SOURCE_SUCCESS_COUNT, _startCount, true);
        // Average in milliseconds: delays of 1000000 and 2000000 us over two starts give 1500.
        stat->setStat(VeloraStat::STAT_KEY_SUGGEST_SWITCH_SAME_SOURCE_AVERAGE_COST_TIME,
                      static_cast<long long>(_totalStartDelayUs / _startCount / 1000), true);
    }
}

SuggestSwitchSameSourceManager::Config SuggestSwitchSameSourceManager::config() const {
    std::lock_guard lock(_mutex);
    return _config;
}

bool SuggestSwitchSameSourceManager::isSuggestionPending() const {
    std::lock_guard lock(_mutex);
    return _pending;
}

}  // namespace r2
