#pragma once

// The monitor's entry and its two centres. Events enter through pushEvent
// and reach the observers subscribed to their exact class, in subscription
// order, then an AfterEvent carrying them; an observer's failure becomes an
// ExceptionEvent dispatched in its place. Records enter the data centre
// through push: data records reach processors, upload records uploaders,
// depth first; the newest 1000 of each type stay cached. One Performance
// serves the process (instance()); tests build their own on a fake clock.
// UI thread only.
//
//   auto& monitor = Performance::instance();
//   monitor.init(PerformanceConfig{});
//   monitor.pushEvent(AppStatusEvent(AppStatusEventType::appear));

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "app/lib/monitor/clock.h"
#include "app/lib/monitor/events.h"
#include "app/lib/monitor/records.h"

namespace app::high_available {

class TimingObserver {
public:
    virtual ~TimingObserver() = default;
    virtual void onReceivedEvent(const BaseEvent& event) = 0;
};

class DataObserver {
public:
    virtual ~DataObserver() = default;
    virtual void process(const std::shared_ptr<BaseData>& record) = 0;
};

class BaseUploader {
public:
    virtual ~BaseUploader() = default;
    virtual void upload(const std::shared_ptr<BaseUploadData>& record) = 0;
};

using TypeList = std::vector<std::type_index>;

template <class... T>
TypeList typesOf() {
    return {std::type_index(typeid(T))...};
}

// An insertion-ordered set of observers per exact type.
template <class Observer>
class ObserverTable {
public:
    void add(Observer* observer, const TypeList& types);
    // Null when nobody subscribed to the type.
    const std::vector<Observer*>* find(std::type_index type) const;

private:
    std::map<std::type_index, std::vector<Observer*>> _sets;
};

class PerformanceEventCenter {
public:
    explicit PerformanceEventCenter(const MonitorClock& clock) : _clock(clock) {}
    void subscribe(TimingObserver* observer, const TypeList& types) { _observers.add(observer, types); }
    void dispatchEvent(const BaseEvent& event);

private:
    // False when an observer threw (the rest and the AfterEvent skipped).
    bool deliver(const BaseEvent& event);
    const MonitorClock& _clock;
    ObserverTable<TimingObserver> _observers;
    // Depth of failure events being dispatched: a failure while one is
    // delivered is logged and dropped instead of recursing.
    int _failureDepth = 0;
};

class PerformanceDataCenter {
public:
    static constexpr size_t kMaxCacheSize = 1000;
    void registerProcessor(DataObserver* processor, const TypeList& types) { _processors.add(processor, types); }
    void registerUploader(BaseUploader* uploader, const TypeList& types) { _uploaders.add(uploader, types); }
    // Processors' and uploaders' exceptions reach the caller.
    void push(std::shared_ptr<BaseData> record);
    // The cached records of one exact type, oldest first.
    const std::deque<std::shared_ptr<BaseData>>* cached(std::type_index type) const;

private:
    std::map<std::type_index, std::deque<std::shared_ptr<BaseData>>> _dataCache;
    ObserverTable<DataObserver> _processors;
    ObserverTable<BaseUploader> _uploaders;
};

class PageInfoCenter {
public:
    // Nothing records pages here: always none.
    std::shared_ptr<PageInfoData> getCurPageInfo() const { return nullptr; }
    std::vector<NavigatorInfoData> pages;
};

struct PerformanceConfig {
    std::optional<bool> enable;
    int64_t interactionThreshold = 1000;
};

// The native side's answer to "getRefreshRate": a rate (or none), or the
// call's failure.
using RefreshRateAnswer = std::expected<std::optional<double>, std::string>;

class HighAvailablePlatform {
public:
    virtual ~HighAvailablePlatform() = default;
    virtual void getRefreshRate(std::function<void(const RefreshRateAnswer&)> done) = 0;
};

// What the toolkit binding offers the recorders.
class ToolkitServices {
public:
    virtual ~ToolkitServices() = default;
    // Batches of frame timings of frames that finished rasterising, on the
    // UI thread.
    virtual void addTimingsCallback(std::function<void(const std::vector<FrameTiming>&)> callback) = 0;
};

class Performance {
public:
    static constexpr int64_t kDefaultFrameBudgetUs = 16666;

    explicit Performance(std::shared_ptr<MonitorClock> clock = systemMonitorClock(),
                         std::shared_ptr<HighAvailablePlatform> platform = {});
    ~Performance();
    Performance(const Performance&) = delete;
    Performance& operator=(const Performance&) = delete;

    static Performance& instance();

    // The channel of the refresh rate; set before init (the app's start-up).
    void setPlatform(std::shared_ptr<HighAvailablePlatform> platform) { _platform = std::move(platform); }
    // The binding's services; set before init.
    void setToolkit(ToolkitServices* toolkit) { _toolkit = toolkit; }
    ToolkitServices* toolkit() const { return _toolkit; }

    void init(PerformanceConfig config);
    void initParams();
    void pushEvent(const BaseEvent& event);
    // Runs `work` at a toolkit entry point: nothing it throws gets out
    // (logged and dropped).
    void guarded(const char* where, const std::function<void()>& work) noexcept;

    const std::optional<PerformanceConfig>& config() const { return _config; }
    std::optional<double> refreshRate() const { return _refreshRate; }
    int64_t frameBudget() const { return _frameBudget; }
    const MonitorClock& clock() const { return *_clock; }
    int64_t nowMs() const { return _clock->nowMs(); }
    PerformanceEventCenter& eventCenter() { return _events; }
    PerformanceDataCenter& dataCenter() { return _data; }
    PageInfoCenter& pageInfoCenter() { return _pages; }

    // Keeps a component that registered itself for the life of the monitor.
    template <class T>
    T& keep(std::shared_ptr<T> component) {
        T& ref = *component;
        _kept.push_back(std::move(component));
        return ref;
    }

private:
    std::shared_ptr<MonitorClock> _clock;
    std::shared_ptr<HighAvailablePlatform> _platform;
    ToolkitServices* _toolkit = nullptr;
    std::optional<PerformanceConfig> _config;
    std::optional<double> _refreshRate;
    int64_t _frameBudget = kDefaultFrameBudgetUs;
    PerformanceEventCenter _events;
    PerformanceDataCenter _data;
    PageInfoCenter _pages;
    std::vector<std::shared_ptr<void>> _kept;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

// The frame budget for a refresh rate: 1000.0 / rate * 1000.0 truncated;
// none when that is not a finite number that fits 64 bits.
std::optional<int64_t> frameBudgetFor(double rateHz);

// The text of what was thrown (call inside a catch block) and of the
// current stack.
std::string currentExceptionText();
std::string stackText();

}  // namespace app::high_available
