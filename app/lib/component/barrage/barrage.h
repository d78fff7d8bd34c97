#pragma once

// The danmaku engine. `BarrageWallController` keeps the bullets by the
// minute of play time they are due in and publishes the due ones;
// `BarrageWallLayer` lays them out in lanes of 25 and moves them across
// (lanes in one 64-bit word: at most 64, lane 0 alone below two);
// `BarrageController` is the per-player control object the player view maps
// the player's state events onto. Nothing in the system supplies bullets:
// tests append them. UI thread only; positions are read from the clock, so
// a frame allocates nothing.
//
//   auto wall = std::make_shared<BarrageWallController>();
//   BarrageWallLayer layer(wall, clock, random, {.height = 288});
//   layer.layout(640, 720); wall->append({bullet}, 1000); layer.advance(clock->nowMs());

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/lib/api/selvo_player_controller.h"
#include "app/lib/component/barrage/barrage_config.h"
#include "app/lib/component/foundation/overlay_context.h"

namespace app {

enum class BarrageLevel { normal = 0, high = 1 };

struct Bullet {
    int64_t showTimeMs = 0;
    std::string text;
    BarrageLevel level = BarrageLevel::normal;
    int64_t id = 0;
    // The drawn width; the lane is free once the bullet has moved past it.
    double width = 0.0;
    // Ordered by show time, then id.
    bool operator<(const Bullet& o) const { return showTimeMs != o.showTimeMs ? showTimeMs < o.showTimeMs : id < o.id; }
};

// Items grouped by a key (the minute), each group sorted.
template <class T>
class HashList {
public:
    explicit HashList(std::function<int64_t(const T&)> key) : _key(std::move(key)) {}
    void appendByMinutes(const std::vector<T>& items) {
        for (const auto& item : items) _map[_key(item)].insert(item);
    }
    bool hasData() const { return !_map.empty(); }
    const std::set<T>* find(int64_t key) const {
        auto it = _map.find(key);
        return it == _map.end() ? nullptr : &it->second;
    }
    size_t groups() const { return _map.size(); }

private:
    std::function<int64_t(const T&)> _key;
    std::map<int64_t, std::set<T>> _map;
};

using BulletList = HashList<Bullet>;
std::shared_ptr<BulletList> makeBulletList();

struct BarrageWallValue {
    std::shared_ptr<BulletList> bullets = makeBulletList();
    int64_t showedTimeBefore = 0;
    int64_t size = 0;
    int64_t processedSize = 0;
    std::vector<Bullet> waitingList;
    double factor = 1.0;

    struct Changes {
        std::optional<double> factor{};
        std::optional<int64_t> processedSize{};  // added to the count
        std::optional<int64_t> showedTimeBefore{};
        std::optional<std::vector<Bullet>> waitingList{};
    };
    static BarrageWallValue fromList(const std::vector<Bullet>& list);
    BarrageWallValue copyWith(const Changes& changes) const;
    BarrageWallValue appendList(const std::vector<Bullet>& list, std::vector<Bullet> waiting) const;
    BarrageWallValue clone(std::shared_ptr<BulletList> list, std::vector<Bullet> waiting) const;
    std::string toString() const;
};

enum class InnerBarrageStatus { play = 0, pause = 1, reset = 3 };

class BarrageWallController {
public:
    BarrageWallController();
    const BarrageWallValue& value() const { return _value; }
    void setValue(BarrageWallValue value);
    int64_t timeLine() const { return _timeLine; }
    InnerBarrageStatus status() const { return _status; }
    void setStatus(InnerBarrageStatus status);
    bool isEnabled() const { return _enabled; }
    std::vector<Bullet>& highLevelBullets() { return _highLevel; }

    void play(std::optional<int64_t> timeLine = std::nullopt);
    void pause();
    void reset();
    void enable();
    void disable();
    void updateSpeed(double factor);
    void updateTimeLine(int64_t timeLine, bool play);
    void append(const std::vector<Bullet>& bullets, int64_t timeLine);
    void tryFire();
    void dispose() { _disposed = true; }
    bool disposed() const { return _disposed; }

    // Listeners of new values, of the status and of the enabled flag.
    std::function<void()> onValue;
    std::function<void()> onStatus;
    std::function<void()> onEnabled;

private:
    BarrageWallValue _value;
    int64_t _timeLine = 0;
    InnerBarrageStatus _status = InnerBarrageStatus::play;
    bool _enabled = true;
    std::vector<Bullet> _highLevel;
    bool _disposed = false;
};

// Draws whole numbers in [0, bound).
class RandomSource {
public:
    virtual ~RandomSource() = default;
    virtual int64_t next(int64_t bound) = 0;
};
std::shared_ptr<RandomSource> makeRandomSource();

// The lanes: one bit per lane in a 64-bit word.
class LaneSet {
public:
    static constexpr int kMaxChannels = 63;
    // A safe height of so many pixels over lanes of that height.
    void configure(int64_t safeHeight, int64_t laneHeight);
    int totalChannels() const { return _total; }
    uint64_t mask() const { return _mask; }
    uint64_t used() const { return _used; }
    // A free lane, or none; below two lanes only lane 0 is used.
    std::optional<int> next(RandomSource& random);
    void release(int lane);
    void clear() { _used = 0; }

private:
    int _total = 0;
    uint64_t _mask = 0;
    uint64_t _used = 0;
};

// One moving bullet: where it is comes from the clock and its pauses.
struct RunningBullet {
    Bullet bullet;
    int lane = 0;
    int64_t durationMs = 14000;
    double endOfTravel = 0.0;
    int64_t randomValue = 0;
    int64_t startedMs = 0;
    int64_t elapsedMs = 0;  // before the current run
    bool running = true;
    bool cancelled = false;
    double fraction(int64_t nowMs) const;
    bool completed(int64_t nowMs) const { return cancelled || fraction(nowMs) >= 1.0; }
};

struct BulletPos {
    int64_t bulletId = 0;
    double distance = 0.0;
    double width = 0.0;
    bool released = false;
};

struct WallOptions {
    std::optional<double> height{};
    int64_t safeBottomHeight = 0;
    int64_t maxBulletHeight = 25;
};

class BarrageWallLayer {
public:
    BarrageWallLayer(std::shared_ptr<BarrageWallController> controller, std::shared_ptr<AppClock> clock,
                     std::shared_ptr<RandomSource> random, WallOptions options, std::function<void()> rebuild = {});
    ~BarrageWallLayer();
    BarrageWallLayer(const BarrageWallLayer&) = delete;
    BarrageWallLayer& operator=(const BarrageWallLayer&) = delete;

    // The available size of a layout pass.
    void layout(double width, double availableHeight);
    // Moves the bullets to `nowMs` and frees lanes they have moved past.
    void advance(int64_t nowMs);
    void releaseChannels(bool force);

    struct Placed {
        const Bullet* bullet;
        double x;
        double y;
    };
    // The bullets' places at `nowMs` (the layer's width minus the distance
    // travelled; the lane's top).
    void placed(int64_t nowMs, std::vector<Placed>& out) const;

    const LaneSet& lanes() const { return _lanes; }
    const std::vector<RunningBullet>& running() const { return _running; }
    double laneHeight() const { return static_cast<double>(_options.maxBulletHeight); }
    int64_t processed() const { return _processed; }
    BarrageWallController& controller() { return *_controller; }

private:
    void handleBullets();
    void layOut(const std::vector<Bullet>& bullets, double width);
    void onStatus();
    void cleanUp();
    int64_t safeHeight() const;

    std::shared_ptr<BarrageWallController> _controller;
    bool _ownsController;
    std::shared_ptr<AppClock> _clock;
    std::shared_ptr<RandomSource> _random;
    WallOptions _options;
    std::function<void()> _rebuild;
    std::vector<RunningBullet> _running;
    LaneSet _lanes;
    bool _lanesSet = false;
    std::map<int, BulletPos> _positions;
    std::vector<int64_t> _offsets;
    double _speed = 1.0;
    int64_t _processed = 0;
    double _width = 0.0;
    double _height = 0.0;
    bool _laidOut = false;
    bool _sizeChanged = false;
    std::shared_ptr<Timer> _cleanup;
};

enum class BarrageStatus { pause = 0, play = 1, reset = 2 };

struct BarrageState {
    std::optional<BarrageShowConfig> showConfig;
    BarrageStatus barrageStatus = BarrageStatus::pause;
    std::optional<double> alpha;
    int64_t seekPos = 0;
    bool needPlay = false;
    int64_t timeLine = 0;
    double speed = 1.0;
    int64_t duration = 0;
};

struct BarrageEvent {
    BarrageState state;
    std::string name;
    int64_t value = 0;
    // The bullets of "onDataUpdate".
    std::vector<Bullet> data{};
};

struct BarrageConfig {
    std::optional<bool> enabled;
};

class BarrageController : public SelvoBaseController {
public:
    explicit BarrageController(BarrageConfig config,
                               BarrageConfigManager& manager = BarrageConfigManager::getInstance());

    int listen(std::function<void(const BarrageEvent&)> listener);
    void unlisten(int id);
    void sendEvent(const BarrageEvent& event);
    void attachController(int64_t identity);
    void detachController(int64_t identity);
    void changeAlpha(double alpha);
    void setPlaySpeed(double speed);
    void handleSeek(int64_t positionMs, bool play);
    void updateTimeLine(int64_t positionMs, int64_t durationSeconds);
    void resetBarrage();
    void updatePlayStatus();
    void playBarrage();
    void pauseBarrage();
    bool canPlay() const;
    bool isBarrageEnable() const;
    std::optional<BarrageShowConfig> getBarrageShowConfig() const { return _manager.barrageConfig; }

    const BarrageState& state() const { return _state; }
    const BarrageConfig& config() const { return _config; }
    const std::shared_ptr<BarrageWallController>& barrageWallController() const { return _wall; }
    const std::vector<int64_t>& attached() const { return _attached; }

private:
    BarrageConfig _config;
    BarrageConfigManager& _manager;
    BarrageState _state;
    std::shared_ptr<BarrageWallController> _wall = std::make_shared<BarrageWallController>();
    std::vector<int64_t> _attached;
    std::map<int, std::function<void(const BarrageEvent&)>> _listeners;
    int _next = 1;
};

// The player's danmaku view: the player's state events onto the
// controller, the controller's events onto the view.
class BarrageViewModel {
public:
    BarrageViewModel(OverlayContext context, std::shared_ptr<BarrageController> controller, int64_t identity);
    ~BarrageViewModel();
    BarrageViewModel(const BarrageViewModel&) = delete;
    BarrageViewModel& operator=(const BarrageViewModel&) = delete;

    void videoEventListener(const VideoStateEvent& event);
    // Whether the view draws (the configuration's flag), its opacity, the
    // area's height for an available height and the bottom strip.
    bool draws() const;
    double opacity() const;
    double areaHeight(double available) const;
    int64_t bottomStrip() const;

    bool active = false;
    double alpha = 1.0;
    BarrageShowConfig showConfig;
    bool completed = false;

private:
    void onEvent(const BarrageEvent& event);
    void later(int64_t ms);
    OverlayContext _context;
    std::shared_ptr<BarrageController> _controller;
    int64_t _identity;
    int _subscription = 0;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    std::vector<std::shared_ptr<Timer>> _delays;
};

}  // namespace app
