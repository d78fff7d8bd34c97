/*
 * Lets tests steer a loop's time and look at kernel threads. A loop sleeping in waitUntil is
 * listed with its due time for one slice of at most a millisecond; advanceUs moves the time and
 * wakes the listed sleepers, and waitForPending waits for fresh entries.
 */
#include "ostreo/turbo/test_support.h"

#include <algorithm>
#include <fstream>

namespace turbo::testkit {

void FakeClock::waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock, int64_t dueUs) const {
    if (dueUs != kNeverUs && dueUs <= nowUs()) return;
    std::list<Sleeper>::iterator self;
    {
        std::lock_guard guard(_mutex);
        // A list keeps this iterator valid while other sleepers come and go, so each can erase its
        // own entry.
        self = _sleepers.insert(_sleepers.end(), Sleeper{&condition, dueUs, _registrations++});
    }
    _asleep.notify_all();
    // Idle loops slice too, so each one registers afresh every millisecond
    // and waitForPending never waits on a loop that already sleeps.
    condition.wait_for(lock, std::chrono::milliseconds(1));
    std::lock_guard guard(_mutex);
    _sleepers.erase(self);
}

void FakeClock::advanceUs(int64_t us) {
    _now.fetch_add(us);
    std::lock_guard guard(_mutex);
    for (const Sleeper& sleeper : _sleepers) sleeper.condition->notify_all();
}

int64_t FakeClock::earliestDueUs() const {
    std::lock_guard guard(_mutex);
    int64_t earliest = kNeverUs;
    for (const Sleeper& sleeper : _sleepers) earliest = std::min(earliest, sleeper.dueUs);
    return earliest;
}

bool FakeClock::waitForPending(size_t n, std::chrono::milliseconds guard) const {
    std::unique_lock lock(_mutex);
    // Entries from before the call do not count, as their loop may not have seen the latest
    // change. With start at 7, a sleeper numbered 6 is ignored until it registers again.
    const uint64_t start = _registrations;
    return _asleep.wait_for(lock, guard, [&] {
        const int64_t now = nowUs();
        size_t count = 0;
        for (const Sleeper& sleeper : _sleepers) {
            if (sleeper.since >= start && (sleeper.dueUs == kNeverUs || sleeper.dueUs > now)) ++count;
        }
        return count >= n;
    });
}

std::string kernelThreadName(uint64_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

bool kernelThreadAsleep(uint64_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // "tid (name) S ...": the name may hold spaces and parentheses.
    const size_t end = stat.rfind(')');
    // In "12 (a) b) S 1" the last parenthesis is found and the state stands two characters on. An
    // unreadable file leaves stat empty and gives false.
    return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}

}  // namespace turbo::testkit
