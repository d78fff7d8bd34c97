/*
 * Routes events to timing observers and records to processors and uploaders, both through tables
 * keyed by exact dynamic type. Delivery is synchronous, so an observer that pushes something runs
 * the whole nested delivery before its own call returns. Failures of event observers turn into
 * ExceptionEvents here, while those of the data centre travel up to whoever pushed. Start-up
 * stores the configuration, asks for the refresh rate and then creates the components that
 * register themselves in the tables.
 */
#include "app/lib/monitor/performance.h"

#include <execinfo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

#include "app/lib/monitor/log.h"
#include "app/lib/monitor/processors.h"
#include "app/lib/monitor/recorders.h"

namespace app::high_available {

namespace {

// A function-local static is built on first use, so logging works even from the initialisers of
// other static objects.
std::function<void(const std::string&)>& logSink() {
    static std::function<void(const std::string&)> sink;
    return sink;
}

}  // namespace

void monitorLog(const std::string& line) {
    if (logSink()) {
        logSink()(line);
    } else {
        std::fprintf(stderr, "monitor: %s\n", line.c_str());
    }
}

// Returns the previous sink so a caller can put it back later. An empty sink brings back the
// output to stderr.
std::function<void(const std::string&)> setMonitorLogSink(std::function<void(const std::string&)> sink) {
    return std::exchange(logSink(), std::move(sink));
}

std::string currentExceptionText() {
    try {
        // Rethrows the exception being handled to sort it by type; with none in flight, a bare
        // throw ends the process.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& text) {
        return text;
    } catch (const char* text) {
        // Building a std::string from a null pointer is undefined, so a thrown null gets a text of
        // its own.
        return text != nullptr ? text : "null";
    } catch (...) {
        return "unknown exception";
    }
}

std::string stackText() {
    void* frames[48];
    const int n = ::backtrace(frames, 48);
    char** names = ::backtrace_symbols(frames, n);
    std::string text;
    // Starts at 1 to leave out this function's own frame, while the printed numbers still begin at
    // #0.
    for (int i = 1; i < n; ++i) {
        text += "#" + std::to_string(i - 1) + " " + (names != nullptr ? names[i] : "?") + "\n";
    }
    // backtrace_symbols returns one allocated block that holds the strings as well, so a single
    // free releases everything; on a null result it does nothing.
    std::free(names);
    return text;
}

template <class Observer>
void ObserverTable<Observer>::add(Observer* observer, const TypeList& types) {
    for (const std::type_index& type : types) {
        auto& set = _sets[type];
        // Adding the same observer twice for a type keeps its first place, so it is called once
        // per event or record.
        if (std::find(set.begin(), set.end(), observer) == set.end()) set.push_back(observer);
    }
}

template <class Observer>
const std::vector<Observer*>* ObserverTable<Observer>::find(std::type_index type) const {
    auto it = _sets.find(type);
    return it == _sets.end() ? nullptr : &it->second;
}

// The member templates are defined in this file only, so every observer kind used elsewhere needs
// its instantiation here or it will not link.
template class ObserverTable<TimingObserver>;
template class ObserverTable<DataObserver>;
template class ObserverTable<BaseUploader>;

// Looks up the dynamic type, so subscribing to a base class does not bring in events of derived
// classes. Having no subscribers counts as success, and the AfterEvent still follows.
bool PerformanceEventCenter::deliver(const BaseEvent& event) {
    const auto* set = _observers.find(std::type_index(typeid(event)));
    if (set == nullptr) return true;
    // By index up to the size at the start: an observer may subscribe
    // others while it runs (they see the next event), and no copy is made
    // per event.
    const size_t count = set->size();
    for (size_t i = 0; i < count; ++i) {
        // Read through the set on each pass, because a subscription made by an observer may
        // reallocate the vector.
        TimingObserver* observer = (*set)[i];
        try {
            observer->onReceivedEvent(event);
        } catch (...) {
            const std::string error = currentExceptionText();
            // Non-zero while an ExceptionEvent is being dispatched further up the stack. A failure
            // in any event delivered meanwhile, including one pushed by an error observer, ends
            // here.
            if (_failureDepth > 0) {
                monitorLog("an observer failed on an error event, dropped: " + error);
                return false;
            }
            ExceptionEvent failure(error, stackText());
            ++_failureDepth;
            // Goes through dispatchEvent rather than deliver, so the failure gets its own
            // AfterEvent too.
            dispatchEvent(failure);
            --_failureDepth;
            return false;
        }
    }
    return true;
}

void PerformanceEventCenter::dispatchEvent(const BaseEvent& event) {
    if (!deliver(event)) return;
    // An AfterEvent gets no AfterEvent of its own; without this check the dispatch would recurse
    // forever.
    if (typeid(event) == typeid(AfterEvent)) return;
    // Lives on the stack and refers to the caller's event, so observers must not keep either one
    // past their call.
    const AfterEvent after(event);
    deliver(after);
}

void PerformanceDataCenter::push(std::shared_ptr<BaseData> record) {
    if (!record) return;
    const std::type_index type(typeid(*record));
    auto& cache = _dataCache[type];
    // Cached before delivery, so a processor that calls cached() already finds this record at the
    // back.
    cache.push_back(record);
    while (cache.size() > kMaxCacheSize) cache.pop_front();
    // An upload record stops at the uploaders even when none is registered for it; processors
    // never see one.
    if (auto upload = std::dynamic_pointer_cast<BaseUploadData>(record)) {
        if (const auto* set = _uploaders.find(type)) {
            const size_t count = set->size();
            for (size_t i = 0; i < count; ++i) (*set)[i]->upload(upload);
        }
        return;
    }
    if (const auto* set = _processors.find(type)) {
        const size_t count = set->size();
        for (size_t i = 0; i < count; ++i) (*set)[i]->process(record);
    }
}

const std::deque<std::shared_ptr<BaseData>>* PerformanceDataCenter::cached(std::type_index type) const {
    auto it = _dataCache.find(type);
    return it == _dataCache.end() ? nullptr : &it->second;
}

// 60 Hz gives 16666.67, truncated to 16666 us; 120 Hz gives 8333. A rate of 0 divides to infinity
// and yields none. The range check must come before the cast, since converting a double that does
// not fit is undefined.
std::optional<int64_t> frameBudgetFor(double rateHz) {
    const double budget = 1000.0 / rateHz * 1000.0;
    if (!std::isfinite(budget)) return std::nullopt;
    // 2^63 is the first double that does not fit.
    if (budget >= 9223372036854775808.0 || budget < -9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(budget);
}

Performance::Performance(std::shared_ptr<MonitorClock> clock, std::shared_ptr<HighAvailablePlatform> platform)
    : _clock(std::move(clock)), _platform(std::move(platform)), _events(*_clock) {}

Performance::~Performance() { *_alive = false; }

Performance& Performance::instance() {
    // Lives for the process: components registered with it are never torn
    // down while the toolkit may still call them.
    static Performance* monitor = new Performance();
    return *monitor;
}

// Meant to run once: each call creates new components, which the tables see as different
// observers, so a second call would double the reports. The configuration is stored first because
// pushEvent consults it.
void Performance::init(PerformanceConfig config) {
    _config = config;
    initParams();
    keep(std::make_shared<PageTimeUploader>(*this));
    initRecorders(*this);
    keep(std::make_shared<DataController>(*this));
    createProcessors(*this);
}

void Performance::initParams() {
    if (!_platform) {
        monitorLog("no refresh-rate channel: the frame budget stays " + std::to_string(_frameBudget) + " us");
        return;
    }
    std::weak_ptr<bool> alive = _alive;
    _platform->getRefreshRate([this, alive](const RefreshRateAnswer& answer) {
        // The answer may come after the monitor is destroyed. The weak pointer has expired by
        // then, and the callback returns before it touches this.
        if (alive.expired()) return;
        guarded("refresh rate", [&] {
            if (!answer) {
                // Nobody awaits the start-up step: its failure goes where
                // the app's uncaught errors go.
                pushEvent(ExceptionEvent("getRefreshRate failed: " + answer.error(), "", kAppErrorType));
                return;
            }
            // Stored before the checks, so a null answer clears an earlier rate, while the frame
            // budget keeps its last usable value.
            _refreshRate = *answer;
            if (!*answer) {
                pushEvent(ExceptionEvent("getRefreshRate answered null", "", kAppErrorType));
                return;
            }
            if (auto budget = frameBudgetFor(**answer)) {
                _frameBudget = *budget;
            } else {
                pushEvent(ExceptionEvent("unusable refresh rate " + std::to_string(**answer), "", kAppErrorType));
            }
        });
    });
}

void Performance::pushEvent(const BaseEvent& event) {
    // Only an explicit false switches events off; before init, or with enable unset, they pass.
    if (_config && _config->enable.has_value() && !*_config->enable) return;
    _events.dispatchEvent(event);
}

void Performance::guarded(const char* where, const std::function<void()>& work) noexcept {
    try {
        work();
    } catch (...) {
        // The log sink or the string building may throw as well, and an exception leaving a
        // noexcept function ends the process.
        try {
            monitorLog(std::string(where) + ": dropped a failure: " + currentExceptionText());
        } catch (...) {
        }
    }
}

}  // namespace app::high_available
