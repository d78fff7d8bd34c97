#pragma once

// The statistics of one play: keys, levels, values and the record handed to
// the application. Thread-safe: values are set from the player's loops under
// the statistics lock.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostreo/r2/src/stat/stat_keys.h"
#include "ostreo/turbo/clock.h"
#include "ostreo/turbo/version.h"

namespace velora {

// The player core implements this and hands it to the play's statistics.
class CommonParamGetter {
public:
    virtual int64_t getPlayerBornTimeUs() = 0;
    virtual int64_t getMediaPlayerPositionUs() = 0;

protected:
    ~CommonParamGetter() = default;
};

using StatMap = std::map<std::string, std::string>;
using StatLevelMap = std::map<std::string, int, std::less<>>;

// Key text -> level bit of every statistics key; filled once at load.
extern const StatLevelMap sLevelMap;

// CityHash64 (v1.1) of the text as unsigned decimal.
std::string CityHash64AsString(std::string text);

// Lock-protected text map plus the play's timeline.
// Lock order: _eventsLock before _statsLock.
class VeloraStatBase {
public:
    VeloraStatBase() = default;
    VeloraStatBase(const VeloraStatBase&) = delete;
    VeloraStatBase& operator=(const VeloraStatBase&) = delete;

    // Empty key or value stores nothing and keeps an existing value.
    void set(std::string_view key, std::string_view value);
    std::string get(std::string_view key);
    void reset();

    bool statPlayUserEventIfNotExist(std::string_view key, long long timeUs);

    // Turns user and custom T3 events into statistics, then replaces `out`
    // with a copy of every statistic.
    void getStat(StatMap& out);
    // "name=ms&name=ms": each valid item becomes "b_t3_<name>" in microseconds.
    bool addCustomT3Events(const std::string& text);

    // Timeline, written by the player core (steady-clock microseconds).
    // Born also sets the user play begin time while that is still unset.
    void setPlayerBornTimeUs(int64_t us);
    void setUserPlayBeginTimeUs(int64_t us);
    void setFirstPlayTimeUs(int64_t us);
    int64_t getPlayerBornTimeUs();
    int64_t getUserPlayBeginTimeUs();

protected:
    // Callers hold _statsLock.
    void setLocked(std::string_view key, std::string_view value);
    const std::string* findLocked(std::string_view key) const;
    void appendLocked(std::string_view key, std::string_view value);

    std::map<std::string, std::string, std::less<>> _stats;
    std::mutex _statsLock;
    int64_t _userPlayBeginTimeUs = 0;
    int64_t _playerBornTimeUs = 0;
    int64_t _firstPlayTimeUs = 0;
    bool _userEventsChanged = true;
    std::map<std::string, int64_t, std::less<>> _userEvents;
    std::map<std::string, int64_t, std::less<>> _customT3Events;
    std::mutex _eventsLock;

private:
    void storeUserEvents();
    void storeCustomT3Events();
};

class VeloraStat : public VeloraStatBase {
public:
#define VELORA_STAT_DECLARE_KEY(name, text, level) static constexpr std::string_view name = text;
    VELORA_STAT_KEYS(VELORA_STAT_DECLARE_KEY)
#undef VELORA_STAT_DECLARE_KEY

    // Event-track names and fields; they have no level.
    static constexpr std::string_view EVENT_STAT_KEY_SEEK_START = "ss";
    static constexpr std::string_view EVENT_STAT_KEY_SEEK_END = "se";
    static constexpr std::string_view EVENT_STAT_KEY_BUFFER_START = "bs";
    static constexpr std::string_view EVENT_STAT_KEY_BUFFER_END = "be";
    static constexpr std::string_view EVENT_STAT_KEY_DROP_FRAME = "df";
    static constexpr std::string_view EVENT_STAT_KEY_INFINTE_BUFFER = "ib";
    static constexpr std::string_view EVENT_STAT_KEY_LIVE_DROP = "ld";
    static constexpr std::string_view EVENT_STAT_FIELD_KEY_COMMON_CURRENT_POS_MS = "ps";
    static constexpr std::string_view EVENT_STAT_FIELD_KEY_COMMON_START_TIME_MS = "tm";
    static constexpr std::string_view EVENT_STAT_FIELD_KEY_SEEK_TYPE = "tp";
    static constexpr std::string_view EVENT_STAT_FIELD_KEY_SEEK_POS_MS = "sp";
    static constexpr std::string_view EVENT_STAT_FIELD_KEY_BUFFER_TYPE = "tp";
    static constexpr std::string_view EVENT_STAT_FIELD_KEY_DROP_FRAME_COUNT = "dfc";
    static constexpr std::string_view EVENT_STAT_FIELD_KEY_REF_TIME_DIFF_MS = "rtd";
    static constexpr std::string_view EVENT_STAT_FIELD_KEY_AUDIO_BUFFER_DURATION = "abd";
    static constexpr std::string_view EVENT_STAT_FIELD_KEY_VIDEO_BUFFER_DURATION = "vbd";

    static constexpr std::string_view VERSION_KEY = "a_version";
    static constexpr std::string_view LIBRARY_VERSION = turbo::kVeloraVersion;
    static constexpr size_t kMaxUrlLength = 1024;
    static constexpr int64_t kMaxEventTrackLength = 4096;

    static StatLevelMap createLevelMap();

    explicit VeloraStat(int level);

    void setLevel(int level);
    int getLevel() const { return _level; }
    bool checkLevel(std::string_view key) const;

    bool setStat(std::string_view key, int value, bool check);
    bool setStat(std::string_view key, unsigned long value, bool check);
    bool setStat(std::string_view key, long long value, bool check);
    // int64_t is `long` here; without this its callers would be ambiguous.
    bool setStat(std::string_view key, long value, bool check);
    bool setStat(std::string_view key, std::string_view value, bool check);
    bool setStat(std::string_view key, double value, bool check, unsigned long decimals);
    bool setExternalStat(std::string_view key, std::string_view value);

    bool statPlayErrorEventIfNotExist(std::string_view key, long long timeUs);
    bool statPlayPerformanceEventStatIfNotExist(std::string_view key, long long timeUs);
    bool statPlayUserEventStatIfNotExist(std::string_view key, long long timeUs);

    void appendStat(std::string_view key, std::string_view value);
    void appendValue(std::string_view key, std::string_view value);
    void addUnsupportCodecID(std::string codecId);
    void addSeekingDurationMs(long long ms);
    void addBufferingDurationMs(long long ms);
    void addSeekPreRenderDurationMs(long long ms);
    void addSeekJumpTimeMs(long long ms);
    void addPreciseSeekInfo(int first, int second, int third);

    // The stored URL and host drop the user information, the query and the
    // fragment (URLUtils::getRedactedURL); the hash still covers the whole URL.
    void setURLAndRelativeStat(std::string_view hashKey, std::string_view urlKey, std::string_view hostKey,
                               const std::string& url);

    void setEventTrackStat(std::string_view eventName, const std::vector<std::pair<std::string, std::string>>& fields);

    void setCommonParamGetter(CommonParamGetter* getter) { _paramGetter = getter; }
    void setEventTrackEnabled(bool enabled) { _eventTrackEnabled = enabled; }

    // Steady-clock source of event records; set before the object is shared.
    void setClock(std::shared_ptr<const turbo::Clock> clock) { _clock = std::move(clock); }

private:
    bool storeOnceSinceBorn(std::string_view key, long long timeUs);

    int _level = 0;
    CommonParamGetter* _paramGetter = nullptr;
    bool _eventTrackEnabled = false;
    int64_t _eventTrackLength = 0;  // guarded by _statsLock
    std::shared_ptr<const turbo::Clock> _clock;
};

}  // namespace velora
