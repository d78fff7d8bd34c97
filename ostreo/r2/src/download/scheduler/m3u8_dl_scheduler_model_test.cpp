// Randomized run of the playlist scheduler and its preview sub-scheduler
// against a model of a playlist: tasks fetch segment bytes as time passes, the
// reader plays through the segments, and seeks, task failures, erased
// segments, pauses and flow-control switches come at random. After every
// event no segment is fetched by two running tasks, and once the noise stops
// every segment ends up downloaded. Seeds are printed; set
// PLAYLIST_MODEL_SEED to replay one.

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "ostreo/r2/src/download/scheduler/m3u8_dl_scheduler.h"
#include "ostreo/r2/src/download/scheduler/testing/m3u8_scheduler_test_doubles.h"
#include "ostreo/r2/src/download/scheduler/scheduler_model_runner.h"
#include "ostreo/turbo/test_support.h"

namespace velora {
namespace {

using schedtest::FakePlaylistManager;
using schedtest::FakeTaskPtr;

// One fake manager is passed as both provider and handler, so a task the scheduler creates or
// stops changes the state it reads on its next event. Time moves only in step(), and all
// randomness comes from the one generator seeded here.
class PlaylistModel {
public:
    // The draws happen in a fixed order, so adding, removing or moving a pick() changes every
    // later value and an old seed no longer replays the same run.
    explicit PlaylistModel(uint64_t seed) : _rng(seed) {
        auto count = static_cast<int32_t>(pick(3, 80));
        for (int32_t i = 0; i < count; ++i) {
            // Now and then a zero-length segment, as a remote playlist may have.
            int32_t durationMs = chance(3) ? 0 : static_cast<int32_t>(pick(1000, 12000));
            _manager->segments.push_back({durationMs, pick(50000, 2000000)});
        }
        _manager->configMaxTaskCount = static_cast<int32_t>(pick(1, 6));
        // A limit this high keeps repeated failures from making the scheduler give a segment up. A
        // given-up segment would not be fetched again, and the run could not end with every
        // segment complete.
        _manager->maxContinuousErrors = 1000000;
        _manager->badConnectionAutoKill = chance(50);
        _manager->needBufferMs = pick(0, 60000);
        _manager->previewEnabled = chance(50);
        _manager->t3Happened = chance(70);
        _manager->previewParams =
            "task_count=" + std::to_string(pick(1, 2)) + "&filled_time_ms=" + std::to_string(pick(0, 40000));
        // -1 is an unknown read position; advanceReader() turns it into 0 once segment 0 is
        // complete.
        _manager->readPosition = chance(30) ? -1 : 0;
        _manager->options["rw.instance.backup_dnsrecord"] = "cdn.media.test=10.0.0.1";
        _scheduler = std::make_shared<M3U8DLScheduler>(_manager, _manager, _clock);
    }

    // One 100 ms step of the world; `noisy` adds the random events.
    void step(bool noisy) {
        // The order matters: the clock moves first, then noise, bytes and reader change the world,
        // and the closing scheduling pass sees the result of all of them.
        _clock->advanceUs(100000);
        if (noisy) randomEvent();
        progressTasks();
        advanceReader();
        event(DLEventTriggerSchedule, nullptr);
    }

    bool complete() const { return _manager->complete.size() == _manager->segments.size(); }
    // One more pass reports the playlist complete.
    void checkFinished() {
        // The extra step is a quiet one, since a random erase here could take back a segment and
        // with it the completion being checked.
        step(false);
        ASSERT_FALSE(_manager->allStatuses.empty()) << describe();
        EXPECT_EQ(_manager->allStatuses.back().status, kM3U8DownloadAllComplete);
    }
    // Lifts what could hold downloads back for good: the pause and the flow-control limits, with
    // -1 for no limit. Tasks already paused are not touched, so progressTasks() keeps skipping
    // them until they are resumed.
    void quiet() {
        _manager->paused = false;
        _manager->preciseFlowControl = false;
        _manager->flowMaxMs = -1;
        _manager->flowMinMs = -1;
    }
    std::string describe() const {
        std::string out = "segments " + std::to_string(_manager->segments.size()) + " count " +
                          std::to_string(_manager->configMaxTaskCount) + " complete " +
                          std::to_string(_manager->complete.size()) + " opening " +
                          std::to_string(_manager->openingTsNo) + " read " + std::to_string(_manager->readPosition) +
                          " created " + std::to_string(_manager->tsCreates.size()) + " stopped " +
                          std::to_string(_manager->stops.size());
        for (const auto& t : _manager->tasks) {
            out += " task[" + std::to_string(t->tsNo) + " type " + std::to_string(t->schedulerType) +
                   (t->paused ? " paused" : "") + "]";
        }
        return out;
    }

private:
    // Both ends are included and lo must not exceed hi. The standard leaves the distribution's
    // algorithm open, so a seed may give another run with another standard library.
    int64_t pick(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(_rng); }
    bool chance(int percent) { return pick(1, 100) <= percent; }
    int32_t total() const { return static_cast<int32_t>(_manager->segments.size()); }

    void event(DLEventType type, const DLTaskPtr& task, int arg = 0) {
        _scheduler->onDLEvent(type, task, arg);
        checkNoSegmentFetchedTwice();
    }

    // Paused tasks count too, as they still hold their segment. A failed ASSERT leaves only this
    // function, so the model carries on after it.
    void checkNoSegmentFetchedTwice() {
        std::set<int32_t> seen;
        for (const auto& t : _manager->tasks) {
            ASSERT_GE(t->tsNo, 0);
            ASSERT_LT(t->tsNo, total()) << "a segment beyond the playlist";
            ASSERT_TRUE(seen.insert(t->tsNo).second) << "segment " << t->tsNo << " fetched twice: " << describe();
        }
    }

    FakeTaskPtr anyTask() {
        // Without this guard an empty list would ask pick() for the range 0 to -1, which is
        // undefined.
        if (_manager->tasks.empty()) return nullptr;
        return _manager->tasks[static_cast<size_t>(pick(0, static_cast<int64_t>(_manager->tasks.size()) - 1))];
    }

    // Rolls 1 to 17 act and the rest do nothing, so about one step in six is disturbed. Rolls 10
    // and 11 erase a segment, but with nothing complete yet they fall through to the pause toggle.
    void randomEvent() {
        int roll = static_cast<int>(pick(1, 100));
        if (roll <= 3) {
            _manager->openingTsNo = static_cast<int32_t>(pick(0, total() - 1));
            _manager->readPosition = 0;
            // The play time moves with the opened segment before the event, so the scheduler sees
            // a consistent seek.
            _manager->playMs = _manager->getM3u8TsStartMs(_manager->openingTsNo);
            event(DLEventSeek, nullptr);
        } else if (roll <= 7) {
            if (FakeTaskPtr task = anyTask()) {
                // 404 raises the segment's error count and so changes how the next request is
                // made; 10106 leaves the count alone.
                task->error = chance(50) ? 404 : 10106;
                event(DLEventTaskError, task);
            }
        } else if (roll <= 9) {
            if (FakeTaskPtr task = anyTask()) {
                // No event goes with the stall: the scheduler has to notice it on a later pass, or
                // progressTasks() lets the connection through first.
                task->connecting = true;
                task->connected = false;
                task->connectMs = pick(1, 30000);
            }
        } else if (roll <= 11 && !_manager->complete.empty()) {
            auto it = _manager->complete.begin();
            std::advance(it, pick(0, static_cast<int64_t>(_manager->complete.size()) - 1));
            int32_t ts = *it;
            _manager->complete.erase(it);
            // The bytes must go with the completion mark. Left at full size, they would complete
            // the segment again on the first chunk of a new task.
            _manager->filledBytes.erase(ts);
            event(DLEventTsErased, nullptr, ts);
        } else if (roll <= 13) {
            _manager->paused = !_manager->paused;
        } else if (roll <= 15) {
            _manager->preciseFlowControl = !_manager->preciseFlowControl;
            _manager->flowMaxMs = _manager->preciseFlowControl ? pick(0, 40000) : -1;
            _manager->flowMinMs = _manager->preciseFlowControl ? _manager->flowMaxMs / 2 : -1;
        } else if (roll <= 16) {
            _manager->t3Happened = true;
            _manager->previewEnabled = !_manager->previewEnabled;
        } else if (roll <= 17) {
            event(DLEventHlsOpenTs, nullptr);
        }
    }

    void progressTasks() {
        // Works on a copy because a finish event runs the scheduler inside this loop, and it may
        // add tasks to the manager's list or take them out.
        auto tasks = _manager->tasks;
        for (const auto& task : tasks) {
            if (task->paused || task->connecting) {
                // A stalled connection comes through with a chance of one in five per step, five
                // steps or 0.5 s on average, and fetches its first bytes a step later.
                if (task->connecting && chance(20)) {
                    task->connecting = false;
                    task->connected = true;
                }
                continue;
            }
            int32_t ts = task->tsNo;
            int64_t size = _manager->segments[static_cast<size_t>(ts)].size;
            // A segment not seen before starts at 0 bytes, and a new task for a partly fetched one
            // goes on from what the earlier task left.
            int64_t& filled = _manager->filledBytes[ts];
            int64_t chunk = pick(10000, 200000);
            filled = std::min(size, filled + chunk);
            task->readMs += 100;
            task->continuousReadMs += 100;
            // The chunk covers 100 ms, so ten times it is bytes per second: 10000 bytes make
            // 100000.
            task->speed = chunk * 10;
            task->remaining = size - filled;
            if (filled >= size) {
                _manager->complete.insert(ts);
                event(DLEventTaskFinish, task);
            }
        }
    }

    void advanceReader() {
        if (_manager->readPosition < 0) {
            if (_manager->complete.count(0) > 0) _manager->readPosition = 0;
            return;
        }
        int32_t opening = _manager->openingTsNo;
        // The reader waits until the opened segment is complete; it does not read a partly fetched
        // one.
        if (_manager->complete.count(opening) == 0) return;
        const auto& segment = _manager->segments[static_cast<size_t>(opening)];
        // The added 1 makes up for the rounded division, so a segment is read in 20 steps: 50000
        // bytes at 2501 a step.
        _manager->readPosition += segment.size / 20 + 1;
        if (_manager->readPosition >= segment.size) {
            if (opening + 1 < total()) {
                _manager->openingTsNo = opening + 1;
                _manager->readPosition = 0;
                event(DLEventHlsOpenTs, nullptr);
            } else {
                _manager->readPosition = segment.size;
            }
        }
        // After a move to the next segment, `segment` is still the one just left, but the position
        // is 0 and the play time lands on the new segment's start. Otherwise time grows with
        // bytes: 250000 of 1000000 bytes in a 12 s segment add 3 s.
        int64_t read = std::min(_manager->readPosition, segment.size);
        _manager->playMs = _manager->getM3u8TsStartMs(_manager->openingTsNo) +
                           (segment.size > 0 ? segment.durationMs * read / segment.size : 0);
    }

    std::mt19937_64 _rng;
    std::shared_ptr<turbo::testkit::FakeClock> _clock = std::make_shared<turbo::testkit::FakeClock>(1000000000);
    std::shared_ptr<FakePlaylistManager> _manager = std::make_shared<FakePlaylistManager>();
    std::shared_ptr<M3U8DLScheduler> _scheduler;
};

TEST(PlaylistSchedulerModel, RandomRunsFetchEverySegmentOnceAtATime) {
    schedtest::runSchedulerModel<PlaylistModel>("PLAYLIST_MODEL_SEED", "playlist model");
}

}  // namespace
}  // namespace velora
