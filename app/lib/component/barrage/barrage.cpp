/*
 * Moves bullets across the picture in lanes, in step with the play. Player events enter at
 * BarrageViewModel::videoEventListener, which turns them into calls on BarrageController; that
 * keeps the state its views share and drives one BarrageWallController. The wall stores bullets by
 * minute, picks the due ones in tryFire and reports changes through synchronous callbacks.
 * BarrageWallLayer answers these: it gives due bullets a lane, tracks their running time and
 * computes their places for drawing. It lays nothing out before layout has run, and its 100 ms
 * clean-up keeps the lane records current.
 */
#include "app/lib/component/barrage/barrage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

namespace app {

namespace {

const char* statusText(InnerBarrageStatus status) {
    switch (status) {
        case InnerBarrageStatus::play:
            return "play";
        case InnerBarrageStatus::pause:
            return "pause";
        case InnerBarrageStatus::reset:
            return "reset";
    }
    return "?";
}

// Accepts either integer width or a finite double, cut toward zero (1500.9 gives 1500). A missing
// key or another type gives the fallback; NaN and infinity do too, as casting them to an integer
// is undefined.
int64_t intParam(const embedding::ValueMap& params, const char* key, int64_t fallback) {
    auto it = params.find(key);
    if (it == params.end()) return fallback;
    if (const int64_t* l = it->second.asInt64()) return *l;
    if (const int32_t* i = it->second.asInt32()) return *i;
    if (const double* d = it->second.asDouble(); d != nullptr && std::isfinite(*d)) return static_cast<int64_t>(*d);
    return fallback;
}

class Mt19937Source final : public RandomSource {
public:
    Mt19937Source() : _engine(std::random_device{}()) {}
    int64_t next(int64_t bound) override {
        // The distribution needs its lower limit not above its upper one, so a bound of 0 or less
        // must not reach it.
        if (bound <= 1) return 0;
        return std::uniform_int_distribution<int64_t>(0, bound - 1)(_engine);
    }

private:
    std::mt19937_64 _engine;
};

}  // namespace

// The bucket key is the whole minute: a bullet at 125000 ms goes to bucket 2. tryFire divides its
// time line by the same 60000, so the two must change together.
std::shared_ptr<BulletList> makeBulletList() {
    return std::make_shared<BulletList>([](const Bullet& b) { return b.showTimeMs / 60000; });
}

std::shared_ptr<RandomSource> makeRandomSource() { return std::make_shared<Mt19937Source>(); }

BarrageWallValue BarrageWallValue::fromList(const std::vector<Bullet>& list) {
    BarrageWallValue value;
    value.bullets->appendByMinutes(list);
    value.size = static_cast<int64_t>(list.size());
    return value;
}

// processedSize is added to the running total, while the other fields replace the old value. A
// field that is not given stays as it was, the waiting list included.
BarrageWallValue BarrageWallValue::copyWith(const Changes& changes) const {
    BarrageWallValue next = *this;
    if (changes.factor) next.factor = *changes.factor;
    next.processedSize += changes.processedSize.value_or(0);
    if (changes.showedTimeBefore) next.showedTimeBefore = *changes.showedTimeBefore;
    if (changes.waitingList) next.waitingList = *changes.waitingList;
    return next;
}

// The copy shares the bullet list with this value, so the append shows in both although the method
// is const; only size and the waiting list differ between them.
BarrageWallValue BarrageWallValue::appendList(const std::vector<Bullet>& list, std::vector<Bullet> waiting) const {
    BarrageWallValue next = *this;
    next.bullets->appendByMinutes(list);
    next.size += static_cast<int64_t>(list.size());
    next.waitingList = std::move(waiting);
    return next;
}

// Carries over size and factor alone; showedTimeBefore and processedSize start again from their
// initial values.
BarrageWallValue BarrageWallValue::clone(std::shared_ptr<BulletList> list, std::vector<Bullet> waiting) const {
    BarrageWallValue next;
    next.bullets = std::move(list);
    next.waitingList = std::move(waiting);
    next.size = size;
    next.factor = factor;
    return next;
}

std::string BarrageWallValue::toString() const {
    return "BarrageWallValue{showedTimeBefore: " + std::to_string(showedTimeBefore) +
           ", size: " + std::to_string(size) + ", processed: " + std::to_string(processedSize) +
           ", waitings: " + std::to_string(waitingList.size()) + "}";
}

BarrageWallController::BarrageWallController() : _value(BarrageWallValue::fromList({})) {}

// The new value is in place before onValue runs, because the layer reads it back from the
// controller inside that call.
void BarrageWallController::setValue(BarrageWallValue value) {
    _value = std::move(value);
    if (onValue) onValue();
}

// An unchanged status is not reported, so repeated play or pause calls do not disturb running
// bullets.
void BarrageWallController::setStatus(InnerBarrageStatus status) {
    if (status == _status) return;
    _status = status;
    if (onStatus) onStatus();
}

void BarrageWallController::play(std::optional<int64_t> timeLine) {
    std::printf("play barrage ... current: %s\n", statusText(_status));
    // Status goes first: the layer ignores new values while the wall is paused. Moving
    // showedTimeBefore along with the time line keeps bullets from before that point from becoming
    // due.
    setStatus(InnerBarrageStatus::play);
    if (timeLine) {
        _timeLine = *timeLine;
        setValue(_value.copyWith({.showedTimeBefore = *timeLine}));
    }
}

void BarrageWallController::pause() {
    std::printf("pause barrage ... current: %s\n", statusText(_status));
    setStatus(InnerBarrageStatus::pause);
}

void BarrageWallController::reset() {
    // Stored without a callback, so that the layer first drops its running bullets on the status
    // change and only then hears of the emptied value.
    _value = _value.clone(makeBulletList(), {});
    _timeLine = 0;
    _highLevel.clear();  // a reset drops what waits for a lane too
    setStatus(InnerBarrageStatus::reset);
    if (onValue) onValue();
}

void BarrageWallController::enable() {
    std::printf("enable barrage ... current: %s\n", _enabled ? "true" : "false");
    if (_enabled) return;
    _enabled = true;
    if (onEnabled) onEnabled();
}

void BarrageWallController::disable() {
    std::printf("disable barrage ... current: %s\n", _enabled ? "true" : "false");
    if (!_enabled) return;
    _enabled = false;
    if (onEnabled) onEnabled();
}

void BarrageWallController::updateSpeed(double factor) {
    // The waiting list is emptied because setValue notifies the layer, which would lay the same
    // bullets out a second time.
    setValue(_value.copyWith({.factor = factor, .waitingList = std::vector<Bullet>{}}));
}

// Without play only the position is noted. With play the due window restarts at the new position,
// so bullets in the span that a seek jumped over are not fired.
void BarrageWallController::updateTimeLine(int64_t timeLine, bool play) {
    _timeLine = timeLine;
    if (!play) return;
    setValue(_value.copyWith({.showedTimeBefore = timeLine, .waitingList = std::vector<Bullet>{}}));
    tryFire();
}

void BarrageWallController::append(const std::vector<Bullet>& bullets, int64_t timeLine) {
    setValue(_value.appendList(bullets, {}));
    if (_status != InnerBarrageStatus::play) return;
    _timeLine = timeLine;
    // The time line lies before the last firing, as after a jump back, so the window is reopened
    // 100 ms earlier. With showedTimeBefore 90000 and timeLine 30000 it becomes 29900, and bullets
    // from 29900 to 30000 are due.
    if (timeLine < _value.showedTimeBefore) setValue(_value.copyWith({.showedTimeBefore = timeLine - 100}));
    tryFire();
}

// Looks in the bucket of the current minute and takes bullets inside the window, both ends
// included: with showedTimeBefore 60100 and _timeLine 60200, bucket 1 is searched for times 60100
// to 60200. The setValue at the end hands them to the layer within the same call.
void BarrageWallController::tryFire() {
    const auto* minute = _value.bullets->find(_timeLine / 60000);
    if (minute == nullptr) return;
    // Due: shown between the last firing's time line and this one.
    std::vector<Bullet> due;
    for (const auto& bullet : *minute) {
        if (bullet.showTimeMs >= _value.showedTimeBefore && bullet.showTimeMs <= _timeLine) due.push_back(bullet);
    }
    // Waiting high-level bullets are reason enough to go on, since the notification makes the
    // layer look for a lane for them again. On return showedTimeBefore stays put, so the window
    // keeps growing until something fires.
    if (due.empty() && _highLevel.empty()) return;
    const auto count = static_cast<int64_t>(due.size());
    setValue(_value.copyWith({.processedSize = count, .showedTimeBefore = _timeLine, .waitingList = std::move(due)}));
}

// A height of 200 with lanes of 40 gives _total 5 and mask 63, that is lanes 0 to 5. A negative
// height or a lane height of 0 still leaves lane 0.
void LaneSet::configure(int64_t safeHeight, int64_t laneHeight) {
    const int64_t lanes = laneHeight > 0 ? std::max<int64_t>(0, safeHeight) / laneHeight : 0;
    // Lanes 0 to total: total + 1 bits, at most the word's 64.
    _total = static_cast<int>(std::min<int64_t>(lanes, kMaxChannels));
    _mask = _total >= kMaxChannels ? std::numeric_limits<uint64_t>::max() : (uint64_t{2} << _total) - 1;
    // Lanes that still exist stay taken after a size change; bits beyond the new range are
    // dropped, or the test for a full set in next could not match.
    _used &= _mask;
}

// Starts at a random lane and walks upward, wrapping to 0 after _total, for at most _total tries.
// With _total 5 and start 3 it looks at 3, 4, 5, 0 and 1. The lane it answers is already marked as
// taken, and the caller has to get it released later.
std::optional<int> LaneSet::next(RandomSource& random) {
    if (_used == _mask) return std::nullopt;
    int lane = _total >= 2 ? static_cast<int>(random.next(_total - 1)) : 0;
    const int tries = std::max(1, _total);
    for (int i = 0; i < tries; ++i) {
        if ((_used & (uint64_t{1} << lane)) == 0) {
            _used |= uint64_t{1} << lane;
            return lane;
        }
        lane = lane >= _total ? 0 : lane + 1;
    }
    return std::nullopt;
}

void LaneSet::release(int lane) {
    // Shifting a 64-bit word by a negative count or by 64 and more is undefined, so lanes out of
    // range are ignored.
    if (lane < 0 || lane > kMaxChannels) return;
    _used &= ~(uint64_t{1} << lane) & _mask;
}

// elapsedMs holds the time from before the last pause, and the current stretch is added while
// running. With elapsedMs 3000, startedMs 10000, nowMs 12000 and a duration of 10000 the answer is
// 0.5. A clock that steps back adds nothing, and a duration of 0 counts as finished.
double RunningBullet::fraction(int64_t nowMs) const {
    if (durationMs <= 0) return 1.0;
    const int64_t elapsed = elapsedMs + (running ? std::max<int64_t>(0, nowMs - startedMs) : 0);
    return std::clamp(static_cast<double>(elapsed) / static_cast<double>(durationMs), 0.0, 1.0);
}

// _ownsController reads the member, not the moved-from parameter, so _controller has to be
// declared before it. The callbacks capture this and each slot holds one function, so a controller
// can serve one layer at a time.
BarrageWallLayer::BarrageWallLayer(std::shared_ptr<BarrageWallController> controller, std::shared_ptr<AppClock> clock,
                                   std::shared_ptr<RandomSource> random, WallOptions options,
                                   std::function<void()> rebuild)
    : _controller(std::move(controller)),
      _ownsController(!_controller),
      _clock(std::move(clock)),
      _random(random ? std::move(random) : makeRandomSource()),
      _options(options),
      _rebuild(std::move(rebuild)) {
    if (!_controller) _controller = std::make_shared<BarrageWallController>();
    // Set before onValue is installed, so no callback reaches the layer during construction.
    if (_controller->value().size == 0) _controller->setValue(BarrageWallValue::fromList({}));
    _controller->onValue = [this] { handleBullets(); };
    _controller->onStatus = [this] { onStatus(); };
    _controller->onEnabled = [this] {
        if (_rebuild) _rebuild();
    };
    if (_clock) _cleanup = _clock->startTimer(std::chrono::milliseconds(100), true, [this] { cleanUp(); });
}

// The timer and the callbacks hold a bare pointer to this layer, and a controller passed in may
// live on, so both are cut here. Only a controller made by this layer is disposed.
BarrageWallLayer::~BarrageWallLayer() {
    if (_cleanup) _cleanup->cancel();
    if (!_controller->disposed()) {
        _controller->onValue = nullptr;
        _controller->onStatus = nullptr;
        _controller->onEnabled = nullptr;
    }
    if (_ownsController) _controller->dispose();
}

void BarrageWallLayer::layout(double width, double availableHeight) {
    _width = width;
    const double height = _options.height.value_or(availableHeight);
    // Lanes depend on height alone. They are not rebuilt here but with the next bullets, in
    // handleBullets.
    if (height != _height) _sizeChanged = true;
    _height = height;
    _laidOut = true;
}

int64_t BarrageWallLayer::safeHeight() const {
    // An unbounded height cannot be cast to an integer; 0 leaves a single lane. A result below 0
    // is raised to 0 by configure.
    if (!std::isfinite(_height)) return 0;
    return static_cast<int64_t>(_height - static_cast<double>(_options.safeBottomHeight));
}

void BarrageWallLayer::handleBullets() {
    auto& wall = *_controller;
    if (!wall.isEnabled()) return;
    if (wall.value().waitingList.empty() && wall.highLevelBullets().empty()) return;
    // Bullets that arrive now stay in the value's waiting list; resuming does not lay them out by
    // itself, a later value notification does.
    if (!_laidOut || wall.status() == InnerBarrageStatus::pause) return;
    if (!_lanesSet || _sizeChanged) {
        _sizeChanged = false;
        _lanesSet = true;
        _lanes.configure(safeHeight(), _options.maxBulletHeight);
        // One offset from 0 to 2999 ms per lane, lane _total included, so that lanes move at
        // different paces. Appending keeps the offsets of earlier lanes and leaves every lane
        // number a valid index.
        for (int i = 0; i <= _lanes.totalChannels(); ++i) _offsets.push_back(_random->next(3000));
    }
    layOut(wall.value().waitingList, _width);
    _processed += static_cast<int64_t>(wall.value().waitingList.size());
    if (_rebuild) _rebuild();
}

void BarrageWallLayer::layOut(const std::vector<Bullet>& bullets, double width) {
    const double end = width * 2.0;
    // A factor of 1.0 gives 1.25, and 0.5 gives 0.75, raised to 1. The speed belongs to the whole
    // layer, so bullets already running change pace with the next batch too.
    _speed = std::max(1.0, _controller->value().factor + 0.25);
    // Lanes whose last bullet has moved clear must be freed before the loop asks for lanes.
    releaseChannels(false);
    // High-level bullets that found no lane last time go first.
    std::vector<Bullet> batch = std::move(_controller->highLevelBullets());
    // A moved-from vector has no specified content, and the loop below appends to this same list.
    _controller->highLevelBullets().clear();
    batch.insert(batch.end(), bullets.begin(), bullets.end());
    const int64_t now = _clock ? _clock->nowMs() : 0;
    for (const auto& bullet : batch) {
        auto lane = _lanes.next(*_random);
        if (!lane) {
            // High-level bullets wait for the next batch; others without a lane are dropped.
            if (bullet.level == BarrageLevel::high) _controller->highLevelBullets().push_back(bullet);
            continue;
        }
        RunningBullet run;
        run.bullet = bullet;
        run.lane = *lane;
        // An offset of 2500 gives 11500 ms; the range is 11001 to 14000.
        run.durationMs = 14000 - _offsets[static_cast<size_t>(*lane)];
        run.endOfTravel = end;
        run.randomValue = _random->next(20);
        run.startedMs = now;
        // A bullet laid out while the wall is not playing stands still until onStatus starts it.
        run.running = _controller->status() == InnerBarrageStatus::play;
        // Replaces the record of the lane's previous bullet, which may still be travelling; from
        // here the lane is held for the new one.
        _positions[*lane] = BulletPos{bullet.id, 0.0, bullet.width, false};
        _running.push_back(std::move(run));
    }
}

void BarrageWallLayer::releaseChannels(bool force) {
    for (auto& [lane, pos] : _positions) {
        if (!pos.released) {
            // The lane is free once the bullet's tail is more than 8 beyond the edge where it
            // entered: a bullet 120 wide has to cover more than 128. The recorded distance leaves
            // out _speed, which is at least 1, so the drawn bullet is never behind it.
            if (force || pos.distance > pos.width + 8.0) {
                pos.released = true;
                _lanes.release(lane);
            }
        } else if (force) {
            _lanes.release(lane);
        }
    }
}

void BarrageWallLayer::advance(int64_t nowMs) {
    for (const auto& run : _running) {
        auto it = _positions.find(run.lane);
        // Two bullets can share a lane, and the record belongs to the later one. Without the id
        // check the earlier one would overwrite its distance and free the lane too soon.
        if (it == _positions.end() || it->second.bulletId != run.bullet.id) continue;
        it->second.distance = run.fraction(nowMs) * run.endOfTravel;
    }
}

// A bullet starts at the right edge and ends one full width beyond the left one. For width 1000,
// fraction 0.25 and speed 1.25 the distance is 2000 * 0.25 * 1.25 = 625 and x is 375. The results
// point into _running, so they hold only until that list changes.
void BarrageWallLayer::placed(int64_t nowMs, std::vector<Placed>& out) const {
    out.clear();
    if (!_controller->isEnabled()) return;
    for (const auto& run : _running) {
        if (run.completed(nowMs)) continue;
        const double distance = std::min(run.endOfTravel, run.fraction(nowMs) * run.endOfTravel * _speed);
        out.push_back({&run.bullet, _width - distance, static_cast<double>(run.lane) * laneHeight()});
    }
}

void BarrageWallLayer::onStatus() {
    const int64_t now = _clock ? _clock->nowMs() : 0;
    switch (_controller->status()) {
        case InnerBarrageStatus::play:
            for (auto& run : _running) {
                if (run.running || run.cancelled) continue;
                run.running = true;
                // The stretch starts anew; keeping the old start would count the pause as travel.
                run.startedMs = now;
            }
            break;
        case InnerBarrageStatus::pause:
            for (auto& run : _running) {
                if (!run.running || run.completed(now)) continue;
                // Banks the stretch before stopping: started at 5000 and paused at 8000 adds 3000
                // ms.
                run.elapsedMs += now - run.startedMs;
                run.running = false;
            }
            break;
        case InnerBarrageStatus::reset:
            for (auto& run : _running) {
                run.running = false;
                run.cancelled = true;
            }
            // Forced, since with the runs gone nothing would advance their distances and the lanes
            // would stay taken.
            releaseChannels(true);
            _running.clear();
            if (_rebuild) _rebuild();
            break;
    }
}

void BarrageWallLayer::cleanUp() {
    const int64_t now = _clock ? _clock->nowMs() : 0;
    advance(now);  // finished bullets leave their lanes' records at the end
    std::erase_if(_running, [now](const RunningBullet& run) { return run.completed(now); });
}

namespace {

// Danmaku is off in this system (no bullet source exists): every play starts
// with a disabled barrage. Registered while the program starts, so the
// facade below needs nothing of this layer; any program that can look at a
// barrage links this file and so registers it.
[[maybe_unused]] const bool kBarrageRegistered = [] {
    SelvoPlayerController::addDefaultController(
        "widgetBarrage", [] { return std::make_shared<BarrageController>(BarrageConfig{.enabled = false}); });
    return true;
}();

}  // namespace

BarrageController::BarrageController(BarrageConfig config, BarrageConfigManager& manager)
    : _config(config), _manager(manager) {
    _state.showConfig = manager.barrageConfig;
}

int BarrageController::listen(std::function<void(const BarrageEvent&)> listener) {
    _listeners[_next] = std::move(listener);
    return _next++;
}

void BarrageController::unlisten(int id) { _listeners.erase(id); }

void BarrageController::sendEvent(const BarrageEvent& event) {
    // Works on a copy, so a listener may add or remove listeners while it runs. One removed
    // meanwhile is skipped by the check below; one added meanwhile hears the next event.
    auto listeners = _listeners;
    for (auto& [id, listener] : listeners) {
        if (_listeners.contains(id)) listener(event);
    }
}

void BarrageController::attachController(int64_t identity) {
    _attached.push_back(identity);
    sendEvent({_state, "attachController", identity});
}

// Hands over to the latest view still attached: after attaching 1 and 2, detaching 2 announces 1,
// which then becomes active again.
void BarrageController::detachController(int64_t identity) {
    std::erase(_attached, identity);
    if (!_attached.empty()) sendEvent({_state, "attachController", _attached.back()});
}

void BarrageController::changeAlpha(double alpha) {
    _state.alpha = alpha;
    sendEvent({_state, "changeAlpha", 0});
}

void BarrageController::setPlaySpeed(double speed) {
    // The state keeps the plain play speed and only the wall gets the product, so a later change
    // of the configured speed can be multiplied afresh. Play speed 1.5 with configured 0.8 gives
    // the wall 1.2.
    _state.speed = speed;
    const double configured = _state.showConfig && _state.showConfig->speed ? *_state.showConfig->speed : 1.0;
    _wall->updateSpeed(speed * configured);
}

void BarrageController::handleSeek(int64_t positionMs, bool play) {
    _state.needPlay = play;
    _state.seekPos = positionMs;
    _state.timeLine = positionMs;
    _wall->updateTimeLine(_state.seekPos, _state.needPlay);
}

// Position is in milliseconds, duration in seconds. The wall is not told; it gets the time line
// with the next append or enable.
void BarrageController::updateTimeLine(int64_t positionMs, int64_t durationSeconds) {
    _state.timeLine = positionMs;
    _state.duration = durationSeconds;
}

void BarrageController::resetBarrage() {
    _state.barrageStatus = BarrageStatus::reset;
    _wall->reset();
}

// Sets the status without starting from a time line. onStart needs this when there are no bullets
// yet, because the wall's append fires only while the status is play.
void BarrageController::updatePlayStatus() {
    _state.barrageStatus = BarrageStatus::play;
    _wall->setStatus(InnerBarrageStatus::play);
}

void BarrageController::playBarrage() {
    updatePlayStatus();
    _wall->play();
}

void BarrageController::pauseBarrage() {
    _state.barrageStatus = BarrageStatus::pause;
    _wall->setStatus(InnerBarrageStatus::pause);
    _wall->pause();
}

bool BarrageController::canPlay() const {
    return _wall->value().bullets->hasData() || !_wall->highLevelBullets().empty();
}

// With remember false the configuration decides and an unset value means off; otherwise the
// manager's switch decides and an unset value means on. This gates player events, while draws
// looks at the configuration alone.
bool BarrageController::isBarrageEnable() const {
    if (_manager.remember == false) return _config.enabled.value_or(false);
    return _manager.barrageSwitch.value_or(true);
}

BarrageViewModel::BarrageViewModel(OverlayContext context, std::shared_ptr<BarrageController> controller,
                                   int64_t identity)
    : _context(std::move(context)), _controller(std::move(controller)), _identity(identity) {
    if (!_controller) return;
    alpha = _controller->state().alpha.value_or(1.0);
    showConfig = _controller->getBarrageShowConfig().value_or(BarrageShowConfig::makeDefault());
    // Listening before attaching, so the view hears its own attachment.
    _subscription = _controller->listen([this](const BarrageEvent& event) { onEvent(event); });
    _controller->attachController(_identity);
}

BarrageViewModel::~BarrageViewModel() {
    if (!_controller) return;
    // Removed before detaching, so a view being destroyed does not get the event that hands over
    // to another view.
    _controller->unlisten(_subscription);
    _controller->detachController(_identity);
}

bool BarrageViewModel::draws() const { return _controller && _controller->config().enabled == true; }

// The lower value wins: with the default 0.85, a shown panel (alpha 0.5) gives 0.5 and a hidden
// one (1.0) gives 0.85.
double BarrageViewModel::opacity() const { return std::min(alpha, showConfig.alpha.value_or(0.85)); }

double BarrageViewModel::areaHeight(double available) const { return available * showConfig.areaRatio.value_or(0.4); }

// Only a wall over the full area keeps a strip free at the bottom; the default ratio of 0.4 ends
// well above it.
int64_t BarrageViewModel::bottomStrip() const { return showConfig.areaRatio == 1.0 ? 84 : 0; }

void BarrageViewModel::later(int64_t ms) {
    auto clock = _context.clock();
    if (!clock) return;
    std::weak_ptr<bool> alive = _alive;
    std::erase_if(_delays, [](const auto& t) { return !t->active(); });
    _delays.push_back(clock->startTimer(std::chrono::milliseconds(ms), false, [this, alive] {
        // Has to come before any use of this, as the view may be gone when the timer fires. The
        // play state is read then too, since the player may have been paused during the wait.
        if (alive.expired()) return;
        auto player = _context.player();
        if (player && player->value().isPlaying) _controller->playBarrage();
    }));
}

void BarrageViewModel::videoEventListener(const VideoStateEvent& event) {
    if (!_controller) return;
    const std::string& name = event.name;
    if (name == "onProgressUpdate") {
        // The first progress event after completion is swallowed, so that a late one does not put
        // the finished play's position back into the state.
        if (completed) {
            completed = false;
            return;
        }
        _controller->updateTimeLine(intParam(event.params, "position", 0),
                                    intParam(event.params, "duration", 0) / 1000);
    }
    // Checked after the progress branch, so the time line stays current even while the barrage is
    // switched off.
    if (!_controller->isBarrageEnable()) return;
    auto player = _context.player();
    const bool playing = player && player->value().isPlaying;
    if (name == "onPanelHide") {
        _controller->changeAlpha(1.0);
    } else if (name == "onPanelShow") {
        _controller->changeAlpha(0.5);
    } else if (name == "onPause" || name == "onBufferStart") {
        _controller->pauseBarrage();
    } else if (name == "onStart") {
        if (_controller->canPlay()) {
            _controller->playBarrage();
        } else {
            _controller->updatePlayStatus();
        }
    } else if (name == "onComplete") {
        completed = true;
        _controller->resetBarrage();
    } else if (name == "onBufferEnd") {
        if (playing) _controller->playBarrage();
    } else if (name == "onSeek") {
        if (event.params.contains("position")) _controller->handleSeek(intParam(event.params, "position", 0), playing);
    } else if (name == "onEnterFullScreen") {
        _controller->pauseBarrage();
        later(800);
    } else if (name == "onExitFullScreen") {
        _controller->pauseBarrage();
        later(500);
    } else if (name == "onSpeedChange") {
        double speed = 1.0;
        if (auto it = event.params.find("speed"); it != event.params.end()) {
            // Only a finite, positive double is taken; anything else counts as normal speed.
            if (const double* d = it->second.asDouble(); d != nullptr && std::isfinite(*d) && *d > 0) speed = *d;
        }
        _controller->setPlaySpeed(speed);
    }
}

void BarrageViewModel::onEvent(const BarrageEvent& event) {
    auto wall = _controller->barrageWallController();
    if (event.name == "changeAlpha") {
        const double next = event.state.alpha.value_or(1.0);
        if (next != alpha) {
            alpha = next;
            _context.refresh();
        }
    } else if (event.name == "onDataUpdate") {
        // Views of one controller share its wall, so only the active one appends; otherwise the
        // same bullets would be added once per view.
        if (!active || event.data.empty()) return;
        wall->append(event.data, event.state.timeLine);
    } else if (event.name == "enableBarrage") {
        if (_controller->config().enabled != true) {
            wall->disable();
            wall->pause();
        } else {
            wall->enable();
            // Starts from the state's time line, so bullets from the time it was disabled are not
            // fired late. A paused barrage is enabled but stays paused.
            if (event.state.barrageStatus != BarrageStatus::pause) wall->play(event.state.timeLine);
        }
        _context.refresh();
    } else if (event.name == "updateShowConfig") {
        const auto config = event.state.showConfig.value_or(BarrageShowConfig::makeDefault());
        std::printf("BarrageWidget updateShowConfig %s\n", config.toString().c_str());
        wall->updateSpeed(event.state.speed * config.speed.value_or(1.0));
        showConfig = config;
        _context.refresh();
    } else if (event.name == "attachController") {
        // Attaching makes one view active and the others inactive. The wall is reset on either
        // side, so the newly active view begins without the bullets laid out before.
        if (event.value == _identity) {
            active = true;
            auto player = _context.player();
            if (player && player->value().isPlaying) {
                _controller->resetBarrage();
                _controller->playBarrage();
            }
        } else {
            _controller->resetBarrage();
            active = false;
        }
    }
}

}  // namespace app
