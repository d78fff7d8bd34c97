/*
 * Resolves a host in stages: address literals are parsed on the spot, a fresh cached answer is
 * copied out, and otherwise one caller per host does the lookup while the others wait for its mark
 * to clear. That caller posts a task to the DNS loop if no other system lookup is running, waits
 * for it up to the time-out, and turns to HttpDNSFetcher when it got no result. Caller and task
 * share a heap-allocated wait object, so the caller may give up while the task still runs. Where
 * both are needed, the table's lock is taken before an entry's lock.
 */
#include "ostreo/r2/src/download/net/dns/dns_manager.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "ostreo/r2/src/download/net/dns/http_dns_fetcher.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/log.h"
#include "ostreo/turbo/task_queue_helper.h"

namespace {

constexpr int64_t kSysDnsBlockedReportMs = 5000;

// Appends after the addresses already in info. A full array or a negative count drops the address
// instead of writing outside the array.
void dnsAppendIpv4(AVIOAddrInfo& info, const void* address) {
    if (info.ipv4Count < 0 || info.ipv4Count >= AVIOAddrInfo::kMaxAddresses) return;
    std::memcpy(&info.ipv4[info.ipv4Count], address, sizeof(info.ipv4[0]));
    info.ipv4Count++;
}

void dnsAppendIpv6(AVIOAddrInfo& info, const void* address) {
    if (info.ipv6Count < 0 || info.ipv6Count >= AVIOAddrInfo::kMaxAddresses) return;
    std::memcpy(info.ipv6[info.ipv6Count], address, sizeof(info.ipv6[0]));
    info.ipv6Count++;
}

turbo::TaskQueue dnsMakeQueue(const DNSManager::QueueFactory& factory) {
    if (factory) return factory();
    return turbo::TaskQueueHelper::getInstance().createTaskQueue("velora_dns", false, false);
}

// A system lookup posted to the DNS loop and the caller waiting for it. The
// wait runs on the manager's clock, so tests decide when it runs out.
struct SystemLookupWait {
    std::mutex mutex;
    std::condition_variable done;
    // Set also when the lookup gave nothing, so a null result ends the wait at once instead of
    // using up the time-out.
    bool ended = false;
    std::unique_ptr<DNSFetchResult> result;

    // The first call decides. After a normal lookup the ticket's destructor calls this again with
    // null, and the early return keeps that from wiping the result.
    void end(std::unique_ptr<DNSFetchResult> fetched) {
        {
            std::lock_guard lock(mutex);
            if (ended) return;
            ended = true;
            result = std::move(fetched);
        }
        done.notify_all();
    }
    // The result, or null when the lookup did not end within timeoutUs or
    // its task was dropped unrun.
    std::unique_ptr<DNSFetchResult> waitFor(const turbo::Clock& clock, int64_t timeoutUs) {
        std::unique_lock lock(mutex);
        // A negative time-out counts as 0, and the sum saturates, so a huge time-out means a far
        // future instead of wrapping into the past.
        const int64_t dueUs = turbo::saturatingAddUs(clock.nowUs(), std::max<int64_t>(timeoutUs, 0));
        while (!ended && clock.nowUs() < dueUs) clock.waitUntil(done, lock, dueUs);
        // Still null after a time-out; a later end() then fills an object that no caller reads any
        // more.
        return std::move(result);
    }
};

// Held by the posted task: ends the wait also when the task is dropped unrun.
struct SystemLookupTicket {
    explicit SystemLookupTicket(std::shared_ptr<SystemLookupWait> w) : wait(std::move(w)) {}
    ~SystemLookupTicket() { wait->end(nullptr); }
    SystemLookupTicket(const SystemLookupTicket&) = delete;
    SystemLookupTicket& operator=(const SystemLookupTicket&) = delete;
    std::shared_ptr<SystemLookupWait> wait;
};

}  // namespace

// Call with the entry's mutex held. A failure replaces an earlier good answer but leaves its time
// stamp, which is why isFreshLocked looks at the code as well as at the age.
void DNSResolverEntry::updateDNSFetchResult(DNSFetchResult fetched, int64_t nowUs) {
    result = fetched;
    if (fetched.code == 0 && fetched.addrInfo.ipv4Count > 0) lastSuccessUs = nowUs;
}

// With a success stamped at 1000 s, the answer is fresh at 1299 s and stale at 1300 s. An answer
// with only IPv6 addresses does not count as fresh, so the next caller looks the host up again.
bool DNSResolverEntry::isFreshLocked(int64_t nowUs) const {
    return result.code == 0 && result.addrInfo.ipv4Count > 0 && lastSuccessUs >= 1 && nowUs - lastSuccessUs < kFreshUs;
}

DNSManager& DNSManager::instance() {
    static DNSManager& manager = *new DNSManager();  // never destroyed: threads may use it during exit
    return manager;
}

DNSManager::DNSManager() : DNSManager(Options{}) {}

// Empty options get their defaults here. Members are built in the order of their declaration, so
// the clock and the resolver exist before the queue does.
DNSManager::DNSManager(Options options)
    : _clock(options.clock ? std::move(options.clock) : turbo::steadyClock()),
      _systemResolver(options.systemResolver ? std::move(options.systemResolver) : &resolveWithGetaddrinfo),
      _dnsQueue(dnsMakeQueue(options.queueFactory)) {}

DNSManager::~DNSManager() { _dnsQueue.detachFromLooper(TURBO_HERE); }

size_t DNSManager::entryCount() const {
    std::lock_guard lock(_entriesMutex);
    return _entries.size();
}

// A null pointer keeps the present settings, and any value but "1" switches the service off. The
// URL and the addresses change under one lock, so a fetch cannot pair the URL of one update with
// the addresses of another.
void DNSManager::updateHttpDNSSettings(const velora::VeloraSettings* settings) {
    if (settings == nullptr) return;
    const std::string enabled = settings->getSettingValue("vl_enable_httpdns", "rw.global.vl_enable_httpdns", "", "1");
    std::string url = settings->getSettingValue("vl_http_dns_url", "rw.global.http_dns_url", "", "");
    std::string ips = settings->getSettingValue("vl_http_dns_ip", "rw.global.http_dns_ip", "", "");
    std::lock_guard lock(_settingsMutex);
    _httpDNSEnabled.store(enabled == "1");
    _resolverUrl = std::move(url);
    _resolverIps = std::move(ips);
}

// Creates the entry on first use. The caller's shared pointer keeps it alive even if the table
// drops it later.
std::shared_ptr<DNSResolverEntry> DNSManager::getDNSResolverEntry(const std::string& host) {
    std::lock_guard lock(_entriesMutex);
    auto& entry = _entries[host];
    if (!entry) entry = std::make_shared<DNSResolverEntry>();
    return entry;
}

// Does its pass at most once per kCleanIntervalUs: after a pass at 1000 s, a call at 1004 s
// returns at once and one at 1005 s cleans again. Entries that some caller still holds stay, fresh
// or not.
void DNSManager::cleanEntriesIfNeeded() {
    const int64_t now = nowUs();
    std::lock_guard lock(_entriesMutex);
    if (now - _lastCleanUs < kCleanIntervalUs) return;
    for (auto it = _entries.begin(); it != _entries.end();) {
        // Held by the table alone: nobody can hold its mutex either.
        if (it->second.use_count() == 1) {
            // Kept outside the inner scope so that the entry's mutex is unlocked before erase
            // destroys it.
            bool fresh;
            {
                std::lock_guard entryLock(it->second->mutex);
                fresh = it->second->isFreshLocked(now);
            }
            if (!fresh) {
                VLOGD("track_dns erase node:%s", it->first.c_str());
                it = _entries.erase(it);
                continue;
            }
        }
        ++it;
    }
    _lastCleanUs = now;
}

int DNSManager::resolveWithGetaddrinfo(const DNSFetchParam& param, DNSFetchResult& result) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Without a socket type getaddrinfo may list the same address once per type, and the repeats
    // would use up the limited slots.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int ret = getaddrinfo(param.host.c_str(), param.port.c_str(), &hints, &list);
    // Frees the list on every way out; unique_ptr skips the deleter when the list is null.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, &freeaddrinfo);
    for (const addrinfo* ai = list; ret == 0 && ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
            dnsAppendIpv4(result.addrInfo, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr);
        } else if (ai->ai_family == AF_INET6 && ai->ai_addr != nullptr) {
            dnsAppendIpv6(result.addrInfo, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
        }
    }
    return ret;
}

// Must run on the DNS loop. Turns an exception from the resolver into code 4 with no addresses, so
// the waiting caller still gets a result.
std::unique_ptr<DNSFetchResult> DNSManager::fetchSystemDNS(const std::shared_ptr<DNSFetchParam>& param) {
    TURBO_ASSERT_ON_LOOP(_dnsQueue);
    auto result = std::make_unique<DNSFetchResult>();
    int code = kResultNoResult;
    try {
        r2::TimeCostRecorder::RecordHelper timing(_systemDNSTimer);
        code = _systemResolver(*param, *result);
    } catch (const std::exception& e) {
        VLOGE("track_dns node:%s, system dns failed: %s", param->host.c_str(), e.what());
        // A new object drops addresses the resolver may have written before it threw.
        result = std::make_unique<DNSFetchResult>();
    }
    // Cleared before the result is handed over, so a caller that returns with this answer already
    // finds the system resolver free for the next host.
    _systemDNSFetching.store(false);
    VLOGD("track_dns node:%s, system dns finished", param->host.c_str());
    result->code = code;
    return result;
}

int DNSManager::fetchDNS(const std::string& host, int port, AVIOAddrInfo* result, int64_t timeoutUs,
                         const std::function<bool()>& interrupt) {
    // Comes first, so even an address literal answers 2 while the service is off.
    if (!_httpDNSEnabled.load()) return kResultDisabled;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        if (result != nullptr) dnsAppendIpv4(*result, &v4);
        return kResultOk;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (result != nullptr) dnsAppendIpv6(*result, &v6);
        return kResultOk;
    }
    // Fetched before the clean-up: this second reference keeps the caller's own entry, new and not
    // yet fresh, from being erased. The key is the host alone, so calls for different ports share
    // one answer.
    auto entry = getDNSResolverEntry(host);
    cleanEntriesIfNeeded();
    return fetchWithEntry(host, port, result, timeoutUs, interrupt, entry);
}

// Each stage is given timeoutUs anew: with 2 s, a caller can wait about 2 s for another caller,
// then 2 s for the system lookup, and then hand the full 2 s to the HTTPS fetcher.
int DNSManager::fetchWithEntry(const std::string& host, int port, AVIOAddrInfo* result, int64_t timeoutUs,
                               const std::function<bool()>& interrupt, const std::shared_ptr<DNSResolverEntry>& entry) {
    const auto interrupted = [&interrupt] { return interrupt && interrupt(); };
    const int64_t waitStartUs = turbo::monotonicNowUs();
    {
        std::unique_lock lock(entry->mutex);
        // Only a caller that takes the entry over may mark it running (and
        // clear the mark at its end): leaving on an interrupt here must not
        // clear the mark of the lookup that runs.
        while (entry->running) {
            if (interrupted()) {
                VLOGD("track_dns node:%s exit waiting", host.c_str());
                return kResultNoResult;
            }
            // The condition is shared by all hosts, so a wake-up may concern another entry and the
            // loop checks the mark again. The short slice bounds how long a set interrupt goes
            // unseen.
            _finished.wait_for(lock, std::chrono::microseconds(kWaitSliceUs));
            if (interrupted()) {
                VLOGD("track_dns node:%s exit waiting", host.c_str());
                return kResultNoResult;
            }
            // Checked only while the mark is still set, so a lookup that ended during the last
            // slice is used even if the time is up. With 250 ms and no wake-ups, the third slice
            // of 100 ms ends the wait.
            if (entry->running && turbo::monotonicNowUs() - waitStartUs > timeoutUs) {
                VLOGW("track_dns node:%s wait timeout", host.c_str());
                return kResultNoResult;
            }
        }
        VLOGD("track_dns node:%s finished waiting, running:%d, interrupt:%d", host.c_str(), entry->running ? 1 : 0,
              interrupted() ? 1 : 0);
        entry->running = true;
    }
    // Clears the mark and wakes the waiters on every return below. All waiters are woken, since
    // waking just one could pick a caller of another host.
    struct EndOfLookup {
        DNSManager* manager;
        const std::shared_ptr<DNSResolverEntry>& entry;
        ~EndOfLookup() {
            {
                std::lock_guard lock(entry->mutex);
                entry->running = false;
            }
            manager->_finished.notify_all();
        }
    } endOfLookup{this, entry};

    if (interrupted()) return kResultNoResult;
    {
        std::lock_guard lock(entry->mutex);
        // A caller that waited usually ends here with the answer of the lookup it waited for.
        // After a failure nothing is fresh, so the waiters do their own lookups, one after
        // another.
        if (entry->isFreshLocked(nowUs())) {
            if (result != nullptr) *result = entry->result.addrInfo;
            return entry->result.code;
        }
    }

    // Read for the log only; the exchange below decides, because the flag may change in between.
    const bool systemBusy = _systemDNSFetching.load();
    VLOGD("track_dns node:%s, mSystemDNSFetching:%d", host.c_str(), systemBusy ? 1 : 0);
    // The flag is taken before the post (the lookup clears it as soon as it
    // ends) and given back on every path where no lookup was queued;
    // otherwise a refused post would shut the system resolver out for good.
    if (!_systemDNSFetching.exchange(true)) {
        if (!_dnsQueue.start()) {
            _systemDNSFetching.store(false);
        } else {
            VLOGD("track_dns node:%s, use system dns", host.c_str());
            // Parameters and wait object are shared with the task, which may outlive this call
            // when the time runs out. For the same reason the task captures nothing from this
            // stack frame by reference.
            auto param = std::make_shared<DNSFetchParam>(DNSFetchParam{host, std::to_string(port)});
            auto wait = std::make_shared<SystemLookupWait>();
            std::unique_ptr<DNSFetchResult> done;
            if (!_dnsQueue.post(TURBO_HERE, [this, param, ticket = std::make_shared<SystemLookupTicket>(wait)] {
                    ticket->wait->end(fetchSystemDNS(param));
                })) {
                _systemDNSFetching.store(false);
            } else if ((done = wait->waitFor(*_clock, timeoutUs))) {
                // A lookup that ended settles the call even when it failed: a code such as
                // EAI_NONAME is returned and cached without asking over HTTPS.
                const DNSFetchResult fetched = *done;
                if (result != nullptr) *result = fetched.addrInfo;
                std::lock_guard lock(entry->mutex);
                entry->updateDNSFetchResult(fetched, nowUs());
                return fetched.code;
            } else {
                // The lookup keeps the flag until it really ends, so other hosts go straight to
                // HTTPS meanwhile.
                VLOGW("track_dns node:%s, use system dns timeout", host.c_str());
            }
        }
    }

    if (interrupted()) return kResultNoResult;

    std::string url;
    std::string ips;
    {
        // Copied out so that the lock is not held during the network fetch.
        std::lock_guard lock(_settingsMutex);
        url = _resolverUrl;
        ips = _resolverIps;
    }
    // Fetches for different hosts can overlap, so each measures with its own timer and adds it to
    // the shared total at the end.
    r2::TimeCostRecorder timer;
    DNSFetchResult fetched;
    {
        r2::TimeCostRecorder::RecordHelper timing(timer);
        HttpDNSFetcher fetcher(url, ips, [&interrupt] { return interrupt && interrupt(); });
        fetched.code = fetcher.fetchDNS(host, port, &fetched.addrInfo, timeoutUs);
    }
    if (result != nullptr) *result = fetched.addrInfo;
    {
        std::lock_guard lock(entry->mutex);
        entry->updateDNSFetchResult(fetched, nowUs());
    }
    VLOGI("track_dns node:%s, http dns retValue:%d", host.c_str(), fetched.code);
    _httpDNSTimer.addTimeCostRecorder(timer);
    return fetched.code;
}

// Times are cut to whole milliseconds and zeros are left out: 3400 us is reported as 3, 900 us not
// at all. The blocked time has to exceed 5000 ms.
void DNSManager::onCollectStat(velora::VeloraStat* stat) {
    if (stat == nullptr) return;
    using velora::VeloraStat;
    const int64_t blockedMs = _systemDNSTimer.getElapsedTimeUs() / 1000;
    if (blockedMs > kSysDnsBlockedReportMs)
        stat->setStat(VeloraStat::STAT_KEY_SYS_DNS_BLOCKED_TIME_MS, blockedMs, true);
    const int64_t sysMaxMs = _systemDNSTimer.getMaxTimeCostUs() / 1000;
    if (sysMaxMs > 0) stat->setStat(VeloraStat::STAT_KEY_SYS_DNS_TIME_MAX_MS, sysMaxMs, true);
    const int64_t sysAvgMs = _systemDNSTimer.getAvgTimeCostUs() / 1000;
    if (sysAvgMs > 0) stat->setStat(VeloraStat::STAT_KEY_SYS_DNS_TIME_AVG_MS, sysAvgMs, true);
    const int64_t httpMaxMs = _httpDNSTimer.getMaxTimeCostUs() / 1000;
    if (httpMaxMs > 0) stat->setStat(VeloraStat::STAT_KEY_HTTP_DNS_TIME_MAX_MS, httpMaxMs, true);
    const int64_t httpAvgMs = _httpDNSTimer.getAvgTimeCostUs() / 1000;
    if (httpAvgMs > 0) stat->setStat(VeloraStat::STAT_KEY_HTTP_DNS_TIME_AVG_MS, httpAvgMs, true);
}
