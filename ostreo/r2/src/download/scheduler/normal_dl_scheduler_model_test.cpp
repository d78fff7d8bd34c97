// Randomized run of the progressive scheduler against a model of the file:
// tasks fetch bytes into the cache model as time passes, the reader consumes
// them, and seeks, task failures, slow tasks, pauses and scheduler switches
// come at random. After
// every event no two running tasks fetch the same byte, and once the noise
// stops every byte of the file ends up cached. Seeds are printed; set
// SCHEDULER_MODEL_SEED to replay one.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <string>

#include "ostreo/r2/src/common/velora_status.h"
#include "ostreo/r2/src/download/scheduler/normal_dl_scheduler.h"
#include "ostreo/r2/src/download/scheduler/scheduler_model_runner.h"
#include "ostreo/r2/src/download/scheduler/testing/scheduler_test_doubles.h"
#include "ostreo/turbo/test_support.h"

namespace velora {
namespace {

using schedtest::FakeManager;
using schedtest::FakeTaskPtr;

class SchedulerModel {
public:
    explicit SchedulerModel(uint64_t seed) : _rng(seed) {
        _length = pick(2000000, 60000000);
        // Some runs learn the length only after a while, as from a later response.
        _manager->contentLength = chance(25) ? 0 : _length;
        _manager->bytesPerMs = pick(20, 200);
        _manager->durationMs = _length / _manager->bytesPerMs;
        _manager->configMaxTaskCount = static_cast<int32_t>(pick(1, 6));
        _manager->detectMaxTaskCount = _manager->configMaxTaskCount;
        _manager->maxContinuousErrors = 1000000;
        _manager->badConnectionAutoKill = chance(50);
        // Some players set no buffer goal; some files have a coarse time index.
        _manager->needBufferMs = chance(20) ? -1 : pick(0, 20000);
        _manager->indexIntervalMs = chance(30) ? pick(500, 4000) : 0;
        _manager->t3Happened = chance(50);
        _manager->streamInfoParsed = chance(70);
        _manager->readPosition = chance(50) ? -1 : 0;
        _manager->configSegmentSize = chance(30) ? pick(65536, 2000000) : 0;
        _scheduler = std::make_shared<NormalDLScheduler>(_manager, _manager, _clock);
    }

    // One 100 ms step of the world; `noisy` adds the random events.
    void step(bool noisy) {
        _clock->advanceUs(100000);
        if (noisy) randomEvent();
        progressTasks();
        advanceReader();
        event(DLEventTriggerSchedule, nullptr);
    }

    bool complete() const { return _manager->isRangeCached(0, _length - 1); }
    void quiet() {
        _manager->contentLength = _length;
        _manager->paused = false;
        _manager->preciseFlowControl = false;
        _manager->flowMaxMs = -1;
        _manager->flowMinMs = -1;
        _manager->detectMaxTaskCount = _manager->configMaxTaskCount;
        _slowTasks.clear();
    }
    std::string describe() const {
        return "length " + std::to_string(_length) + " count " + std::to_string(_manager->configMaxTaskCount) +
               " cached runs " + std::to_string(_manager->cached.size()) + " tasks " +
               std::to_string(_manager->tasks.size()) + " read " + std::to_string(_manager->readPosition) +
               " created " + std::to_string(_manager->creates.size()) + " stopped " +
               std::to_string(_manager->stops.size()) + " split " + std::to_string(splits()) + " replaced " +
               std::to_string(replaced()) + " max " + std::to_string(_scheduler->getMaxTaskCount()) + " forced one " +
               std::to_string(_scheduler->isForceOneTask()) + taskList() + holeList();
    }

    std::string taskList() const {
        std::string out;
        for (const auto& t : _manager->tasks) {
            out += " task[" + std::to_string(t->current) + "," + std::to_string(t->readEndPosition()) +
                   (t->paused ? " paused" : "") + "]";
        }
        return out;
    }
    std::string holeList() const {
        DLHoleList holes;
        _manager->holesIn(0, _length - 1, holes);
        std::string out;
        for (size_t i = 0; i < holes.size() && i < 6; ++i) {
            out += " hole[" + std::to_string(holes[i]->first()) + "," + std::to_string(holes[i]->last()) + "]";
        }
        return out;
    }
    size_t splits() const {
        return static_cast<size_t>(std::count_if(_manager->creates.begin(), _manager->creates.end(),
                                                 [](const auto& c) { return c.fromSecondSegment; }));
    }
    size_t replaced() const {
        return static_cast<size_t>(std::count_if(_manager->stops.begin(), _manager->stops.end(),
                                                 [](const auto& s) { return s.reason == kStopDLTaskReasonBadTask; }));
    }

private:
    int64_t pick(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(_rng); }
    bool chance(int percent) { return pick(1, 100) <= percent; }

    int64_t fetchEnd(const FakeTaskPtr& t) const {
        int64_t end = t->readEndPosition();
        int64_t last = _length - 1;
        return end < 0 ? last : std::min(end, last);
    }

    void event(DLEventType type, const DLTaskPtr& task) {
        _scheduler->onDLEvent(type, task, 0);
        checkNoOverlap();
    }

    void checkNoOverlap() {
        const auto& tasks = _manager->tasks;
        for (size_t i = 0; i < tasks.size(); ++i) {
            for (size_t j = i + 1; j < tasks.size(); ++j) {
                int64_t a0 = tasks[i]->current, a1 = fetchEnd(tasks[i]);
                int64_t b0 = tasks[j]->current, b1 = fetchEnd(tasks[j]);
                if (a0 > a1 || b0 > b1) continue;
                ASSERT_TRUE(a1 < b0 || b1 < a0)
                    << "tasks fetch the same bytes: [" << a0 << "," << a1 << "] and [" << b0 << "," << b1 << "]";
            }
        }
    }

    void randomEvent() {
        int roll = static_cast<int>(pick(1, 100));
        if (roll <= 3) {
            _manager->readPosition = pick(0, _length - 1);
            _manager->playMs = _manager->readPosition / _manager->bytesPerMs;
            event(chance(70) ? DLEventSeek : DLEventUnexpectedSeek, nullptr);
        } else if (roll <= 6 && !_manager->tasks.empty()) {
            FakeTaskPtr task = _manager->tasks[static_cast<size_t>(pick(0, _manager->tasks.size() - 1))];
            task->error = chance(50) ? 500 : velora::status::kDLTaskErrorCausedByControl;
            event(DLEventTaskError, task);
        } else if (roll <= 8 && !_manager->tasks.empty()) {
            _slowTasks.insert(_manager->tasks[static_cast<size_t>(pick(0, _manager->tasks.size() - 1))].get());
        } else if (roll <= 10) {
            _manager->paused = !_manager->paused;
        } else if (roll <= 12) {
            _manager->preciseFlowControl = !_manager->preciseFlowControl;
            _manager->flowMaxMs = _manager->preciseFlowControl ? 20000 : -1;
            _manager->flowMinMs = _manager->preciseFlowControl ? 10000 : -1;
        } else if (roll <= 13) {
            _manager->detectMaxTaskCount = static_cast<int32_t>(pick(1, _manager->configMaxTaskCount));
        } else if (roll <= 14) {
            _manager->streamInfoParsed = true;
            event(DLEventStreamInfoParsed, nullptr);
        } else if (roll <= 15) {
            // The manager switches to a new scheduler; its running tasks stay,
            // released from the old scheduler's flow-control pause.
            for (const auto& t : _manager->tasks) t->paused = false;
            _manager->detectMaxTaskCount = _manager->configMaxTaskCount;
            _scheduler = std::make_shared<NormalDLScheduler>(_manager, _manager, _clock);
            event(DLEventSchedulerSwitched, nullptr);
        }
    }

    void progressTasks() {
        auto tasks = _manager->tasks;
        for (const auto& task : tasks) {
            if (task->paused) continue;
            bool slow = _slowTasks.count(task.get()) > 0;
            int64_t chunk = slow ? 50 : pick(5000, 60000);
            int64_t end = fetchEnd(task);
            int64_t last = std::min(end, task->current + chunk - 1);
            if (task->current <= last) {
                _manager->addCached(task->current, last);
                _manager->downloadMediaBytes += last - task->current + 1;
                if (chance(2)) _manager->contentLength = _length;
            }
            task->current = last + 1;
            task->processing = task->current;
            task->readMs += 100;
            task->continuousReadMs += 100;
            task->speed = chunk * 10;
            task->remaining = std::max<int64_t>(0, end - task->current + 1);
            if (task->current > end) {
                _slowTasks.erase(task.get());
                event(DLEventTaskFinish, task);
            }
        }
    }

    void advanceReader() {
        if (_manager->readPosition < 0) {
            if (_manager->isCached(0)) _manager->readPosition = 0;
            return;
        }
        int64_t next = _manager->findNextFillBytePosition(_length);
        int64_t step = _manager->bytesPerMs * 100;
        _manager->readPosition = std::min(next, _manager->readPosition + step);
        _manager->playMs = _manager->readPosition / _manager->bytesPerMs;
    }

    std::mt19937_64 _rng;
    int64_t _length = 0;
    std::shared_ptr<turbo::testkit::FakeClock> _clock = std::make_shared<turbo::testkit::FakeClock>(1000000000);
    std::shared_ptr<FakeManager> _manager = std::make_shared<FakeManager>();
    std::shared_ptr<NormalDLScheduler> _scheduler;
    std::set<const void*> _slowTasks;
};

TEST(ProgressiveSchedulerModel, RandomRunsPlanEveryByteOnceAtATime) {
    schedtest::runSchedulerModel<SchedulerModel>("SCHEDULER_MODEL_SEED", "scheduler model");
}

}  // namespace
}  // namespace velora
