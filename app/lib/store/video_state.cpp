/*
 * Keeps the state of one play and turns its events into statistics records. Every action
 * dispatched to the store passes the middleware first: a StatAction updates the StatInfo in place
 * and may hand a record to the action's observer, and then the reducer builds the next VideoState.
 * States copied by the reducer share one StatInfo through a pointer until an InitAction with
 * statistics, onReplay or onDestroy puts another in its place. A start record needs a source and a
 * load start, so InitAction and onStartLoading must come before onInit.
 */
#include "app/lib/store/video_state.h"

#include "app/lib/core/util.h"

namespace app {

namespace {

constexpr int64_t kPlayTimeCap = 86'400'000;  // 24 hours

std::string decimal(int64_t n) { return std::to_string(n); }

std::optional<int64_t> integerParam(const embedding::ValueMap& map, const char* key) {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    if (const int32_t* i = it->second.asInt32()) return *i;
    if (const int64_t* l = it->second.asInt64()) return *l;
    if (const double* d = it->second.asDouble()) return static_cast<int64_t>(*d);
    return std::nullopt;
}

std::optional<std::string> textParam(const embedding::ValueMap& map, const char* key) {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    if (const std::string* s = it->second.asString()) return *s;
    return std::nullopt;
}

// The statistics middleware: bookkeeping and records for every StatAction.
class StatMiddleware {
public:
    explicit StatMiddleware(std::shared_ptr<AppClock> clock) : _clock(std::move(clock)) {}

    // Works on the current state before the reducer sees the action. Event names not listed here
    // change nothing.
    void handle(VideoStore& store, const StatAction& action) {
        VideoState& state = store.stateInPlace();
        StatInfo& stat = *state.statistics;
        const std::string& name = action.event.name;
        const embedding::ValueMap& params = action.event.params;
        const int64_t now = _clock->wallMs();
        if (name == "onInit") {
            startOfPlay(state, action);
        } else if (name == "onDestroy") {
            // A play that completed has already been through stopRecord at onComplete, so it isn't
            // reported twice.
            if (stat.complete != "1") stopRecord(state, action);
        } else if (name == "onPause") {
            // Play time is the sum of the gaps between progress updates, and 0 means no stretch is
            // running. Updates at 1000 and 1500 and a pause at 1800 add 500 + 300 = 800 ms; the
            // first update after the pause only sets a new starting point.
            if (stat.lastProgressTime != 0) stat.playTime += now - stat.lastProgressTime;
            stat.lastProgressTime = 0;
        } else if (name == "onProgressUpdate") {
            if (stat.lastProgressTime != 0) stat.playTime += now - stat.lastProgressTime;
            stat.lastProgressTime = now;
            // An update without a position clears the old one; a click record then shows "0" and a
            // stop record "null".
            stat.playPosition = integerParam(params, "position");
        } else if (name == "onLoop") {
            stat.loop += 1;
        } else if (name == "onContinue") {
            auto scene = textParam(params, "scene");
            if (scene && *scene != stat.currentScene) {
                // The old scene must be closed before the name and mark change, since closeScene
                // reads both. The same scene again, or none, keeps the current one running.
                stat.closeScene();
                stat.currentScene = *scene;
                stat.lastPlayTime = stat.playTime;
            }
        } else if (name == "onStat") {
            StatRecord record;
            auto values = params.find("values");
            if (values != params.end() && values->second.asMap()) {
                for (const auto& [k, v] : *values->second.asMap()) {
                    // Values that are not strings go out as their debug text.
                    record.emplace_back(k, v.asString() ? *v.asString() : v.debugString());
                }
            }
            if (action.statObserver) action.statObserver->onPerformanceRecord(record);
        } else if (name == "onPanelClick") {
            StatRecord record{{"play_pos", stat.playPosition ? decimal(*stat.playPosition) : "0"}};
            if (action.event.hasParams) record.emplace_back("result", textParam(params, "result").value_or(""));
            if (action.statObserver) action.statObserver->onClickRecord(record);
        } else if (name == "onError") {
            std::string code = "-1";
            if (action.error) {
                // The error's own code wins; otherwise its type chooses 100, 101 or 199. "-1"
                // remains when the action carries no error.
                if (action.error->code) {
                    code = decimal(*action.error->code);
                } else {
                    code = action.error->type == ErrorType::net   ? "100"
                           : action.error->type == ErrorType::vps ? "101"
                                                                  : "199";
                }
            }
            // Assigns through the reference, so the shared StatInfo itself changes and startRecord
            // sees the new code and result. The copy also puts the play position back to 0.
            stat = stat.copyWidth({.code = code, .result = "0"});
            startRecord(state, action);
        } else if (name == "onStartLoading") {
            stat.loadStartTime = now;
        } else if (name == "onComplete") {
            // Set before stopRecord, which reads it for both "complete" and "result".
            stat.complete = "1";
            stopRecord(state, action);
        } else if (name == "onEnterFullScreen") {
            stat.screen = "1";
        } else if (name == "onExitFullScreen") {
            stat.screen = "2";
        } else if (name == "onReplay") {
            auto fresh = std::make_shared<StatInfo>();
            // startRecord sends nothing without a load start, so the replay uses the present
            // moment. All other counters begin anew.
            fresh->loadStartTime = now;
            // This can free the object that `stat` refers to, so `stat` must not be used from here
            // on; startOfPlay takes the new one from `state`.
            state.statistics = fresh;
            startOfPlay(state, action);
        }
    }

private:
    // onError sets its own result and code and calls startRecord directly, so these values don't
    // overwrite them.
    void startOfPlay(VideoState& state, const StatAction& action) {
        StatInfo& stat = *state.statistics;
        stat.result = "1";
        stat.code = "-2";
        startRecord(state, action);
    }

    void startRecord(VideoState& state, const StatAction& action) {
        StatInfo& stat = *state.statistics;
        // A failure while the facade is being made comes before the play has
        // a source or a load start: there is no start to report.
        if (!state.source || !stat.loadStartTime) return;
        // A duration in the action's value wins over the one already known.
        std::optional<int64_t> duration = stat.duration;
        // Without a value the record has empty sizes and screen "2", and these also replace what
        // the statistics held.
        std::string width, height, screen = "2";
        if (action.value) {
            if (action.value->duration) duration = wholeMs(*action.value->duration);
            if (action.value->size) {
                width = sizeText(action.value->size->width);
                height = sizeText(action.value->size->height);
            }
            screen = action.value->fullScreen ? "1" : "2";
        }
        stat = stat.copyWidth(
            {.autoPlay = 0, .duration = duration, .height = height, .screen = screen, .startPos = 0, .width = width});
        // "load_time" is the time since onStartLoading: loading at 5000 and a start at 5320 give
        // "320". "video_dur" is added only when the duration is known.
        StatRecord record{{"result", stat.result.value_or("0")},
                          {"auto", decimal(stat.autoPlay)},
                          {"play_pos", "0"},
                          {"code", stat.code.value_or("-1")},
                          {"load_time", decimal(_clock->wallMs() - *stat.loadStartTime)}};
        if (stat.duration) record.emplace_back("video_dur", decimal(*stat.duration));
        record.emplace_back("video_width", stat.width.value_or(""));
        record.emplace_back("video_height", stat.height.value_or(""));
        record.emplace_back("scr", stat.screen.value_or(""));
        if (action.statObserver) action.statObserver->onStartRecord(record);
    }

    void stopRecord(VideoState& state, const StatAction& action) {
        StatInfo& stat = *state.statistics;
        // Both the statistics and the action's value must have a duration, though the one sent is
        // from the statistics. If either is missing, the current scene isn't closed either.
        if (!stat.duration || !action.value || !action.value->duration) return;
        // A play time above the cap is replaced by the video's duration: 90000000 ms with a
        // duration of 60000 is sent as "60000".
        StatRecord record{{"auto", decimal(stat.autoPlay)},
                          {"play_pos", stat.playPosition ? decimal(*stat.playPosition) : "null"},
                          {"video_dur", decimal(*stat.duration)},
                          {"play_tm", decimal(stat.playTime <= kPlayTimeCap ? stat.playTime : *stat.duration)},
                          {"loop", decimal(stat.loop)},
                          {"list_play_tm", "0"},
                          {"start_time", stat.loadStartTime ? decimal(*stat.loadStartTime) : "null"},
                          {"complete", stat.complete.value_or("0")}};
        stat.closeScene();
        record.emplace_back("video_width", stat.width.value_or(""));
        record.emplace_back("video_height", stat.height.value_or(""));
        record.emplace_back("scr", stat.screen.value_or(""));
        // A completed play gives "0", one that started normally but ended early gives "2", and one
        // whose start result was not "1", as after onError, gives "1".
        record.emplace_back("result", stat.complete == "1" ? "0" : stat.result == "1" ? "2" : "1");
        if (action.statObserver) action.statObserver->onStopRecord(record);
    }

    std::shared_ptr<AppClock> _clock;
};

}  // namespace

std::string sizeText(std::optional<double> side) { return side ? decimalText(*side) : std::string(); }

// Absent changes keep the current value. The play position goes to 0 in every copy, whatever the
// changes say.
StatInfo StatInfo::copyWidth(const Changes& c) const {
    StatInfo s = *this;
    assignChange(s.autoPlay, c.autoPlay);
    assignChange(s.code, c.code);
    assignChange(s.complete, c.complete);
    assignChange(s.duration, c.duration);
    assignChange(s.height, c.height);
    assignChange(s.lastProgressTime, c.lastProgressTime);
    assignChange(s.loadStartTime, c.loadStartTime);
    assignChange(s.loop, c.loop);
    assignChange(s.playTime, c.playTime);
    assignChange(s.result, c.result);
    assignChange(s.screen, c.screen);
    assignChange(s.width, c.width);
    s.playPosition = 0;
    return s;
}

// With no mark yet, the scene gets the whole play time; later scenes get what came after the mark.
// If "default" closes at 3000 and the next scene at 5000, they hold 3000 and 2000. Returning to a
// scene adds to its entry. The mark is not moved here; onContinue does that.
void StatInfo::closeScene() {
    if (!lastPlayTime) {
        playTimeSceneMap[currentScene] = playTime;
    } else {
        playTimeSceneMap[currentScene] += playTime - *lastPlayTime;
    }
}

// Builds the next state from a copy. Stat events other than onStartLoading and onDestroy come back
// unchanged.
VideoState reduceVideoState(const VideoState& state, const VideoAction& action) {
    VideoState next = state;
    if (const auto* init = std::get_if<InitAction>(&action)) {
        next.source = init->source;
        // An InitAction without statistics keeps the current ones.
        if (init->statistics) next.statistics = init->statistics;
    } else if (const auto* change = std::get_if<PlayerStateAction>(&action)) {
        // A pause does not clear an error.
        if (state.playerState == PlayerState::error && change->state == PlayerState::paused) return state;
        next.playerState = change->state;
        // Taken over even when empty, so moving on from an error to a state other than paused
        // clears its details.
        next.error = change->error;
    } else if (const auto* stat = std::get_if<StatAction>(&action)) {
        if (stat->event.name == "onStartLoading") {
            next.shellState = ShellState::Video;
        } else if (stat->event.name == "onDestroy") {
            next.shellState = ShellState::Init;
            // A new object, so a holder of the old pointer keeps the final numbers. Fields not
            // listed, such as the current scene and the scene map, carry over.
            next.statistics = std::make_shared<StatInfo>(state.statistics->copyWidth(
                {.complete = "2", .duration = 0, .lastProgressTime = 0, .loadStartTime = 0, .loop = 1, .playTime = 0}));
        }
    } else if (const auto* value = std::get_if<PlayerValueAction>(&action)) {
        next.playerValue = value->value;
    }
    return next;
}

std::vector<VideoStore::Middleware> buildMiddleware(std::shared_ptr<AppClock> clock) {
    auto stats = std::make_shared<StatMiddleware>(std::move(clock));
    return {[stats](VideoStore& store, const VideoAction& action, const VideoStore::Next& next) {
        // Must run before next(): at onDestroy the stop record needs the numbers that the reducer
        // then resets. next() is called for every action, so none is stopped here.
        if (const auto* stat = std::get_if<StatAction>(&action)) stats->handle(store, *stat);
        next(action);
    }};
}

std::unique_ptr<VideoStore> makeVideoStore(std::shared_ptr<AppClock> clock, VideoState initial) {
    return std::make_unique<VideoStore>(std::move(initial), reduceVideoState, buildMiddleware(std::move(clock)));
}

}  // namespace app
