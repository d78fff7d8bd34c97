/*
 * Each timer object owns one QTimer, and the clock reads a QElapsedTimer started with it.
 * Callbacks arrive through the Qt event loop. Letting go of the last pointer from startTimer()
 * stops the timer, so callers must keep it.
 */
#include "app/lib/qt_clock.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <utility>

namespace app {

namespace {

class QtTimer final : public Timer {
public:
    QtTimer(std::chrono::milliseconds interval, bool periodic, std::function<void()> callback)
        : _callback(std::move(callback)) {
        _timer->setSingleShot(!periodic);
        _timer->setInterval(static_cast<int>(interval.count()));
        QObject::connect(_timer, &QTimer::timeout, [this] {
            // A copy: the callback may cancel and drop this timer.
            auto callback = _callback;
            if (callback) callback();
        });
        _timer->start();
    }
    // Later: the last owner may let go from within the timer's own signal.
    ~QtTimer() override {
        _timer->stop();
        // The connected lambda uses `this`, and the QTimer outlives this object until the event
        // loop deletes it.
        _timer->disconnect();
        _timer->deleteLater();
    }
    void cancel() override {
        _timer->stop();
        // Releases what the callback captured, and a timeout after this finds nothing to call.
        _callback = nullptr;
    }
    bool active() const override { return _timer->isActive(); }

private:
    QTimer* _timer = new QTimer;
    std::function<void()> _callback;
};

class QtClock final : public AppClock {
public:
    QtClock() { _elapsed.start(); }
    // Counts from the creation of the clock and ignores wall clock changes; use it for
    // differences.
    int64_t nowMs() const override { return _elapsed.elapsed(); }
    int64_t wallMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
    std::shared_ptr<Timer> startTimer(std::chrono::milliseconds interval, bool periodic,
                                      std::function<void()> callback) override {
        return std::make_shared<QtTimer>(interval, periodic, std::move(callback));
    }

private:
    QElapsedTimer _elapsed;
};

}  // namespace

std::shared_ptr<AppClock> makeQtClock() { return std::make_shared<QtClock>(); }

}  // namespace app
