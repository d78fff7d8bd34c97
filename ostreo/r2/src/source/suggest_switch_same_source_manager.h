#pragma once

// Decides, from download trouble the download manager reports (a failed task,
// a connection slow to open), whether to suggest that the app switches the
// download to another address of the same source; limits how often it
// suggests, gives a suggestion up when no switch starts within 6 s, and
// writes what happened into the play's statistics. One per play, made by the
// data source when configured. Every operation is callable from any thread
// (the download manager's queue, the data source, the time-out task); the
// handler is called outside the manager's lock.
//
//   auto manager = std::make_shared<SuggestSwitchSameSourceManager>(handler);
//   manager->updateConfig("errorCode=404,503&max_count=3&interval_time=10000");
//   manager->suggestSwitchSourceIfNeeded(kReasonTaskError, 404);  // handler hears (1, 1, "404")
//   manager->stop();

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "ostreo/r2/src/download/suggest_switch_same_source_manager.h"
#include "ostreo/turbo/clock.h"
#include "ostreo/turbo/looper.h"
#include "ostreo/turbo/task_queue.h"

namespace velora {
class VeloraStat;
}  // namespace velora

namespace r2 {

// Receives the suggestions; implemented by the data source.
class SuggestSwitchSameSourceHandler {
public:
    virtual ~SuggestSwitchSameSourceHandler() = default;
    // type 1: the download failed with an HTTP error status; 2: anything else.
    virtual void onSuggestSwitchSameSource(int type, int reason, const std::string& detail) = 0;
};

class SuggestSwitchSameSourceManager final : public velora::SuggestSwitchSameSourceManager {
public:
    static constexpr int64_t kSuggestionTimeoutUs = 6000000;
    static constexpr int kTypeHttpError = 1;
    static constexpr int kTypeOther = 2;

    // The parsed configuration text: name=value pairs joined by "&".
    struct Config {
        std::set<int> errorCodes;
        int64_t connectTimeUs = -1;  // -1: the slow-connection rule is off
        int32_t maxCount = 1;
        int64_t intervalUs = -1;  // -1: no minimum time between suggestions
    };
    // Applies `text` to `config`: error codes are added, the other fields take
    // the values the text names. Exposed for the tests of its rules.
    static void applyConfig(const std::string& text, Config& config);

    explicit SuggestSwitchSameSourceManager(const std::shared_ptr<SuggestSwitchSameSourceHandler>& handler,
                                            std::shared_ptr<const turbo::Clock> clock = turbo::steadyClock(),
                                            std::shared_ptr<turbo::Looper> looper = turbo::Looper::defaultLooper());
    ~SuggestSwitchSameSourceManager() override;
    SuggestSwitchSameSourceManager(const SuggestSwitchSameSourceManager&) = delete;
    SuggestSwitchSameSourceManager& operator=(const SuggestSwitchSameSourceManager&) = delete;

    void updateConfig(const std::string& text);
    // Stops the time-out for good; later suggestions are never released by it.
    void stop();
    // Writes the figures, only once configured.
    void collectStat(const std::shared_ptr<velora::VeloraStat>& stat);

    // velora::SuggestSwitchSameSourceManager
    bool suggestSwitchSourceIfNeeded(int32_t reason, int64_t detail) override;
    void notifyStartSwitchSameSource() override;
    void notifySwitchSameSourceState(int32_t state) override;
    int64_t getSuggestSwitchSourceConnectTimeUs() override;

    // For tests and logs.
    Config config() const;
    bool isSuggestionPending() const;

private:
    void onSuggestionTimeout();

    static const int32_t sTimeoutTaskId;

    const std::weak_ptr<SuggestSwitchSameSourceHandler> _handler;
    const std::shared_ptr<const turbo::Clock> _clock;
    mutable std::mutex _mutex;  // guards every field below
    Config _config;
    bool _configured = false;
    bool _pending = false;
    int32_t _suggestCount = 0;
    int32_t _startCount = 0;
    int32_t _timeoutCount = 0;
    int64_t _lastSuggestTimeUs = -1;
    std::string _reasons;
    std::string _details;
    int64_t _totalStartDelayUs = 0;

    // Last member: the time-out task captures `this`.
    turbo::TaskQueue _taskQueue;
};

}  // namespace r2
