/*
 * Keeps a play's statistics as strings under short keys and filters keys by a level mask. Values
 * are written or appended directly, while user and custom events wait as timestamps until getStat
 * turns them into milliseconds. _statsLock guards the values and the event track's length,
 * _eventsLock the events and their reference times; code that holds both takes _eventsLock first,
 * and reversing that order could deadlock. Methods ending in Locked expect the caller to hold
 * _statsLock.
 */
#include "ostreo/r2/src/stat/velora_stat.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "ostreo/r2/src/common/city_hash.h"
#include "ostreo/r2/src/download/utils/url_utils.h"
#include "ostreo/turbo/log.h"

namespace velora {

// Filled once during static initialisation and const afterwards, so checkLevel reads it without a
// lock.
const StatLevelMap sLevelMap = VeloraStat::createLevelMap();

std::string CityHash64AsString(std::string text) { return std::to_string(ostreo::cityHash64(text)); }

namespace {

// Keys with this prefix are built at run time and stored without a level test.
constexpr std::string_view kCustomT3Prefix = "b_t3_";

}  // namespace

// ---- VeloraStatBase ----

void VeloraStatBase::set(std::string_view key, std::string_view value) {
    std::lock_guard lock(_statsLock);
    setLocked(key, value);
}

std::string VeloraStatBase::get(std::string_view key) {
    std::lock_guard lock(_statsLock);
    const std::string* value = findLocked(key);
    return value ? *value : std::string();
}

void VeloraStatBase::reset() {
    {
        std::lock_guard lock(_statsLock);
        _stats.clear();
    }
    std::lock_guard lock(_eventsLock);
    _userEvents.clear();
    _customT3Events.clear();
}

// An empty value is ignored, so it cannot clear a key: the earlier value stays.
void VeloraStatBase::setLocked(std::string_view key, std::string_view value) {
    if (key.empty() || value.empty()) return;
    auto it = _stats.find(key);
    if (it != _stats.end()) {
        it->second.assign(value);
    } else {
        _stats.emplace(std::string(key), std::string(value));
    }
}

// The pointer leads into the map and is good only while _statsLock is held, which is why get
// returns a copy.
const std::string* VeloraStatBase::findLocked(std::string_view key) const {
    auto it = _stats.find(key);
    return it == _stats.end() ? nullptr : &it->second;
}

// Joins values with a bar: "a" then "b" gives "a|b". The first value goes in without a separator.
void VeloraStatBase::appendLocked(std::string_view key, std::string_view value) {
    auto it = _stats.find(key);
    if (it == _stats.end() || it->second.empty()) {
        setLocked(key, value);
        return;
    }
    it->second.append("|").append(value);
}

// The first report of a key wins. Test and insert share one lock, so of two threads reporting the
// same key just one gets true.
bool VeloraStatBase::statPlayUserEventIfNotExist(std::string_view key, long long timeUs) {
    if (timeUs < 1 || key.empty()) return false;
    std::lock_guard lock(_eventsLock);
    if (_userEvents.contains(key)) return false;
    _userEvents.emplace(std::string(key), timeUs);
    _userEventsChanged = true;
    return true;
}

void VeloraStatBase::storeUserEvents() {
    std::lock_guard events(_eventsLock);
    if (_userEvents.empty() || !_userEventsChanged) return;
    // Without a begin time nothing can be computed. The change mark stays set, so a later getStat
    // tries again.
    if (_userPlayBeginTimeUs < 1) {
        VLOGW("this:%p error _userPlayBeginTimeUs is bt 0, _userPlayBeginTimeUs:%lld", static_cast<void*>(this),
              static_cast<long long>(_userPlayBeginTimeUs));
        return;
    }
    std::lock_guard stats(_statsLock);
    for (const auto& [key, timeUs] : _userEvents) {
        // Time from the begin of play to the event: begin 2,000,000 and event 3,500,000 give
        // "1500". An event before the begin counts as 0.
        int64_t ms = (timeUs - _userPlayBeginTimeUs) / 1000;
        setLocked(key, std::to_string(ms < 1 ? 0 : ms));
    }
    _userEventsChanged = false;
}

// Measures backwards from the first play, unlike the user events: first play at 5,250,000 and an
// event at 5,000,000 give "250". There is no change mark, so each getStat computes these again;
// until the first play time is set they are left out.
void VeloraStatBase::storeCustomT3Events() {
    std::lock_guard events(_eventsLock);
    if (_firstPlayTimeUs < 1 || _customT3Events.empty()) return;
    std::lock_guard stats(_statsLock);
    for (const auto& [key, timeUs] : _customT3Events) {
        int64_t ms = (_firstPlayTimeUs - timeUs) / 1000;
        setLocked(key, std::to_string(ms < 0 ? 0 : ms));
    }
}

void VeloraStatBase::getStat(StatMap& out) {
    // Pending events must be turned into values before the copy, and both calls release their
    // locks before _statsLock is taken here.
    storeUserEvents();
    storeCustomT3Events();
    std::lock_guard lock(_statsLock);
    out = StatMap(_stats.begin(), _stats.end());
}

// Parses "name=ms&name=ms". The result says whether there was a non-empty item, not whether one
// was accepted: "x=5&&y" stores x, skips the gap, rejects y for lack of a value and returns true.
// A repeated name keeps its last valid time.
bool VeloraStatBase::addCustomT3Events(const std::string& text) {
    bool anyItem = false;
    std::lock_guard lock(_eventsLock);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        std::string_view item(text.data() + start, end - start);
        start = end + 1;
        if (item.empty()) continue;
        anyItem = true;

        size_t eq = item.find('=');
        std::string name(item.substr(0, eq));
        std::string value(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
        char* parsedEnd = nullptr;
        // strtoll reports overflow through errno but never clears it, so an old error would reject
        // a good number.
        errno = 0;
        long long ms = value.empty() ? -1 : std::strtoll(value.c_str(), &parsedEnd, 10);
        // The upper bound keeps the later multiplication by 1000 within int64_t.
        bool valid = !name.empty() && !value.empty() && parsedEnd != value.c_str() && errno == 0 && ms >= 0 &&
                     ms <= std::numeric_limits<int64_t>::max() / 1000;
        if (!valid) {
            VLOGW("add error, key:%s, value:%s", name.c_str(), value.c_str());
            continue;
        }
        _customT3Events[std::string(kCustomT3Prefix) + name] = static_cast<int64_t>(ms) * 1000;
    }
    return anyItem;
}

void VeloraStatBase::setPlayerBornTimeUs(int64_t us) {
    std::lock_guard lock(_eventsLock);
    _playerBornTimeUs = us;
    // The birth time stands in for a begin time not set yet. No change mark is needed: without a
    // begin time no event could be stored, so a waiting event's mark is still set.
    if (_userPlayBeginTimeUs <= 0) _userPlayBeginTimeUs = us;
}

void VeloraStatBase::setUserPlayBeginTimeUs(int64_t us) {
    std::lock_guard lock(_eventsLock);
    _userPlayBeginTimeUs = us;
    // Stored user events were measured from the old begin, so the next getStat must compute them
    // again.
    _userEventsChanged = true;
}

void VeloraStatBase::setFirstPlayTimeUs(int64_t us) {
    std::lock_guard lock(_eventsLock);
    _firstPlayTimeUs = us;
}

int64_t VeloraStatBase::getPlayerBornTimeUs() {
    std::lock_guard lock(_eventsLock);
    return _playerBornTimeUs;
}

int64_t VeloraStatBase::getUserPlayBeginTimeUs() {
    std::lock_guard lock(_eventsLock);
    return _userPlayBeginTimeUs;
}

// ---- VeloraStat ----

StatLevelMap VeloraStat::createLevelMap() {
    StatLevelMap map;
// Inside the class, name resolves to the constant itself, so the map is keyed by the constant's
// string, not by its identifier.
#define VELORA_STAT_LEVEL_ENTRY(name, text, level) map[std::string(name)] = level;
    VELORA_STAT_KEYS(VELORA_STAT_LEVEL_ENTRY)
#undef VELORA_STAT_LEVEL_ENTRY
    return map;
}

VeloraStat::VeloraStat(int level) : _clock(turbo::steadyClock()) {
    reset();
    setLevel(level);
    set(VERSION_KEY, LIBRARY_VERSION);
}

void VeloraStat::setLevel(int level) {
    // Assigned before the checks, so a mask that is even or outside 1 to 15 is logged but still
    // takes effect, and the test below uses the new mask.
    _level = level;
    bool valid = (level & 1) != 0 && level >= 1 && level <= 15;
    if (!valid) VLOGE("assert failed");
    if (checkLevel(STAT_KEY_LEVEL)) set(STAT_KEY_LEVEL, std::to_string(level));
}

bool VeloraStat::checkLevel(std::string_view key) const {
    auto it = sLevelMap.find(key);
    if (it == sLevelMap.end()) {
        std::string text(key);
        VLOGE("Failed! stat key does not exist:%s", text.c_str());
        return false;
    }
    return (it->second & _level) != 0;
}

// The integer overloads only format; the level test and the store happen in the string_view
// overload.
bool VeloraStat::setStat(std::string_view key, int value, bool check) {
    return setStat(key, std::string_view(std::to_string(value)), check);
}

bool VeloraStat::setStat(std::string_view key, unsigned long value, bool check) {
    return setStat(key, std::string_view(std::to_string(value)), check);
}

bool VeloraStat::setStat(std::string_view key, long long value, bool check) {
    return setStat(key, std::string_view(std::to_string(value)), check);
}

bool VeloraStat::setStat(std::string_view key, long value, bool check) {
    return setStat(key, static_cast<long long>(value), check);
}

// True means that the level test passed or was not asked for. An empty value also returns true,
// though set ignores it.
bool VeloraStat::setStat(std::string_view key, std::string_view value, bool check) {
    if (check && !checkLevel(key)) return false;
    set(key, value);
    return true;
}

bool VeloraStat::setStat(std::string_view key, double value, bool check, unsigned long decimals) {
    // "%.*f" formats as "%0.<decimals>f" does; an unformattable value stores nothing.
    char buffer[512];
    // More than 100 decimals are refused up front; n is then -1 and the text stays empty.
    int n = decimals <= 100 ? std::snprintf(buffer, sizeof buffer, "%.*f", static_cast<int>(decimals), value) : -1;
    std::string_view text;
    if (n >= 0 && static_cast<size_t>(n) < sizeof buffer) text = std::string_view(buffer, n);
    return setStat(key, text, check);
}

// Skips the level test, so keys missing from sLevelMap are accepted.
bool VeloraStat::setExternalStat(std::string_view key, std::string_view value) {
    set(key, value);
    return true;
}

bool VeloraStat::storeOnceSinceBorn(std::string_view key, long long timeUs) {
    if (!checkLevel(key)) return false;
    // Read before _statsLock is taken, because the getter takes _eventsLock and nesting it inside
    // would reverse the lock order.
    int64_t bornUs = getPlayerBornTimeUs();
    int64_t sinceBorn = turbo::saturatingSubUs(static_cast<int64_t>(timeUs), bornUs);
    if (sinceBorn < 0) sinceBorn = 0;
    std::lock_guard lock(_statsLock);
    // Lookup and store share one lock, so the first time stays. Born at 1,000,000, an event at
    // 1,250,900 is stored as "250".
    if (findLocked(key)) return false;
    setLocked(key, std::to_string(sinceBorn / 1000));
    return true;
}

bool VeloraStat::statPlayErrorEventIfNotExist(std::string_view key, long long timeUs) {
    return storeOnceSinceBorn(key, timeUs);
}

bool VeloraStat::statPlayPerformanceEventStatIfNotExist(std::string_view key, long long timeUs) {
    return storeOnceSinceBorn(key, timeUs);
}

// The level is tested when the event is recorded; storeUserEvents does not test it again.
bool VeloraStat::statPlayUserEventStatIfNotExist(std::string_view key, long long timeUs) {
    if (!checkLevel(key)) return false;
    return statPlayUserEventIfNotExist(key, timeUs);
}

void VeloraStat::appendStat(std::string_view key, std::string_view value) { appendValue(key, value); }

void VeloraStat::appendValue(std::string_view key, std::string_view value) {
    std::lock_guard lock(_statsLock);
    appendLocked(key, value);
}

void VeloraStat::addUnsupportCodecID(std::string codecId) {
    if (codecId.empty()) return;
    // Held over both search and append, so two threads cannot add the same id twice.
    std::lock_guard lock(_statsLock);
    const std::string* current = findLocked(STAT_KEY_NS_ID);
    if (current && current->find(codecId) != std::string::npos) return;
    appendLocked(STAT_KEY_NS_ID, codecId);
}

void VeloraStat::addSeekingDurationMs(long long ms) { appendValue(STAT_KEY_SEEK_DUR, std::to_string(ms)); }

void VeloraStat::addBufferingDurationMs(long long ms) { appendValue(STAT_KEY_BUFFER_DUR, std::to_string(ms)); }

void VeloraStat::addSeekPreRenderDurationMs(long long ms) {
    appendValue(STAT_KEY_SEEK_PRE_RENDER_DUR, std::to_string(ms));
}

void VeloraStat::addSeekJumpTimeMs(long long ms) { appendValue(STAT_KEY_SEEK_JUMP_TIME_MS, std::to_string(ms)); }

// Semicolons separate the numbers within a seek, bars the seeks: "1;2;3|4;5;6".
void VeloraStat::addPreciseSeekInfo(int first, int second, int third) {
    appendValue(STAT_KEY_PSEEK_INFO,
                std::to_string(first) + ";" + std::to_string(second) + ";" + std::to_string(third));
}

void VeloraStat::setURLAndRelativeStat(std::string_view hashKey, std::string_view urlKey, std::string_view hostKey,
                                       const std::string& url) {
    // Signed URLs carry tokens in the query or fragment, and some URLs a
    // password before the host: neither is kept.
    const std::string redacted = dl::URLUtils::getRedactedURL(url);
    if (checkLevel(urlKey)) set(urlKey, std::string_view(redacted).substr(0, kMaxUrlLength));

    std::string_view whole(url);
    if (whole.starts_with("http://") || whole.starts_with("https://")) {
        // Hashes the full URL, not the redacted one, so the query still counts towards the result.
        if (checkLevel(hashKey)) set(hashKey, CityHash64AsString(url));
        if (checkLevel(hostKey)) {
            std::string domain, path;
            dl::URLUtils::getDomainAndPath(redacted, domain, path);
            set(hostKey, domain);
        }
    } else if (whole.starts_with("file://") || whole.starts_with("/")) {
        // Local files share one fixed host text and get no hash; for other schemes neither key is
        // written.
        if (checkLevel(hostKey)) set(hostKey, "f");
    }
}

void VeloraStat::setEventTrackStat(std::string_view eventName,
                                   const std::vector<std::pair<std::string, std::string>>& fields) {
    // One copy serves both the null test and the later calls.
    CommonParamGetter* getter = _paramGetter;
    if (!_eventTrackEnabled || getter == nullptr) return;
    {
        // Cheap early out; the decisive test is repeated with the append.
        std::lock_guard lock(_statsLock);
        if (_eventTrackLength >= kMaxEventTrackLength) return;
    }

    // Builds "event:name@value^name@value", with the two common fields last and no closing "^".
    std::string record(eventName);
    record += ':';
    for (const auto& [name, value] : fields) {
        record.append(name).append("@").append(value).append("^");
    }
    int64_t sinceBornMs = turbo::saturatingSubUs(_clock->nowUs(), getter->getPlayerBornTimeUs()) / 1000;
    int64_t positionMs = getter->getMediaPlayerPositionUs() / 1000;
    record.append(EVENT_STAT_FIELD_KEY_COMMON_START_TIME_MS)
        .append("@")
        .append(std::to_string(sinceBornMs))
        .append("^")
        .append(EVENT_STAT_FIELD_KEY_COMMON_CURRENT_POS_MS)
        .append("@")
        .append(std::to_string(positionMs));

    std::lock_guard lock(_statsLock);
    // Another thread may have appended while the record was built without the lock. The limit is
    // tested before adding, so the last accepted record can run past it.
    if (_eventTrackLength >= kMaxEventTrackLength) return;
    appendLocked(STAT_KEY_EVENT_TRACK, record);
    _eventTrackLength += static_cast<int64_t>(record.size());
}

}  // namespace velora
