#pragma once

// Name resolution for every network request of the player: a per-host cache
// (answers fresh for 300 s), one lookup per host at a time (callers for the
// same host wait for it), the system resolver first (one lookup at a time in
// the whole process, on the "velora_dns" loop) and DNS over HTTPS when the
// system resolver is busy or too slow. Thread-safe; fetchDNS blocks its
// caller. The process uses instance(); tests build their own managers.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ostreo/r2/src/download/net/avio_addr_info.h"
#include "ostreo/r2/src/download/net/dns/time_cost_recorder.h"
#include "ostreo/turbo/clock.h"
#include "ostreo/turbo/task_queue.h"

namespace velora {
class VeloraSettings;
class VeloraStat;
}  // namespace velora

struct DNSFetchResult {
    AVIOAddrInfo addrInfo{};
    int32_t code = 4;
};

struct DNSFetchParam {
    std::string host;
    std::string port;  // decimal; the service name given to the resolver
};

// One host's last answer; shared by the table and every caller busy with it.
class DNSResolverEntry {
public:
    static constexpr int64_t kFreshUs = 300000000;

    // Takes the result; a success with an IPv4 address stamps nowUs.
    void updateDNSFetchResult(DNSFetchResult result, int64_t nowUs);
    // Lock held.
    bool isFreshLocked(int64_t nowUs) const;

    std::mutex mutex;
    DNSFetchResult result;
    int64_t lastSuccessUs = 0;
    bool running = false;
};

class DNSManager {
public:
    static constexpr int kResultOk = 0;
    static constexpr int kResultDisabled = 2;
    static constexpr int kResultNoResult = 4;
    static constexpr int64_t kCleanIntervalUs = 5000000;
    static constexpr int64_t kWaitSliceUs = 100000;

    // Resolves param.host for IPv4 into result (addresses and counts) and
    // returns the resolver's code (0 success). Runs on the DNS loop.
    using SystemResolver = std::function<int(const DNSFetchParam& param, DNSFetchResult& result)>;
    using QueueFactory = std::function<turbo::TaskQueue()>;

    struct Options {
        // Freshness, clean-up time and the wait for a system lookup; the
        // wait for another caller's lookup of the same host polls the
        // interrupt in real time.
        std::shared_ptr<const turbo::Clock> clock;
        SystemResolver systemResolver;  // empty: getaddrinfo
        QueueFactory queueFactory;      // empty: a queue on "velora_dns"
    };

    static DNSManager& instance();

    DNSManager();
    explicit DNSManager(Options options);
    ~DNSManager();
    DNSManager(const DNSManager&) = delete;
    DNSManager& operator=(const DNSManager&) = delete;

    // result may be null; interrupt (may be empty) returns true to abort.
    int fetchDNS(const std::string& host, int port, AVIOAddrInfo* result, int64_t timeoutUs,
                 const std::function<bool()>& interrupt);
    void updateHttpDNSSettings(const velora::VeloraSettings* settings);
    void onCollectStat(velora::VeloraStat* stat);

    std::shared_ptr<DNSResolverEntry> getDNSResolverEntry(const std::string& host);
    void cleanEntriesIfNeeded();
    std::unique_ptr<DNSFetchResult> fetchSystemDNS(const std::shared_ptr<DNSFetchParam>& param);

    // getaddrinfo with IPv4 stream hints; the default system resolver.
    static int resolveWithGetaddrinfo(const DNSFetchParam& param, DNSFetchResult& result);

    bool isSystemLookupRunning() const { return _systemDNSFetching.load(); }
    size_t entryCount() const;

private:
    int64_t nowUs() const { return _clock->nowUs(); }
    int fetchWithEntry(const std::string& host, int port, AVIOAddrInfo* result, int64_t timeoutUs,
                       const std::function<bool()>& interrupt, const std::shared_ptr<DNSResolverEntry>& entry);

    std::shared_ptr<const turbo::Clock> _clock;
    SystemResolver _systemResolver;

    std::atomic<bool> _systemDNSFetching{false};
    r2::TimeCostRecorder _systemDNSTimer;
    r2::TimeCostAccumulator _httpDNSTimer;

    std::atomic<bool> _httpDNSEnabled{true};
    mutable std::mutex _settingsMutex;
    std::string _resolverUrl;
    std::string _resolverIps;

    mutable std::mutex _entriesMutex;
    std::unordered_map<std::string, std::shared_ptr<DNSResolverEntry>> _entries;
    int64_t _lastCleanUs = 0;
    // Waits with each entry's own mutex.
    std::condition_variable_any _finished;

    // Last member: its tasks use the members above; detached first.
    turbo::TaskQueue _dnsQueue;
};
