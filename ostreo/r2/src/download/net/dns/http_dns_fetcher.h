#pragma once

// Resolves one host name through a DNS-over-HTTPS resolver that answers in
// JSON (GET <resolver>?type=1&name=<host>). One fetcher serves one lookup:
// fetchDNS runs the exchange on the "velora_httpdns" loop, waits at most the
// caller's time-out and fills the A and AAAA answers into the address record.
// fetchDNS is called from one thread at a time; TLS is always verified.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/net/avio_addr_info.h"
#include "ostreo/r2/src/download/net/interrupt_callback_opaque.h"
#include "ostreo/turbo/task_queue.h"

struct DoHAnswer {
    std::string name;
    int32_t TTL = 0;
    int32_t type = 0;  // 1 A, 28 AAAA
    std::string data;
};

class HttpDNSFetcher : public r2::InterruptCallbackOpaque {
public:
    static constexpr int kResultOk = 0;
    static constexpr int kResultLoopNotRunning = 2;
    static constexpr int kResultNoAnswer = 4;
    static constexpr int kResultNoMemory = 6;
    static constexpr int kResultEmptyAnswer = 7;
    static constexpr int kFetcherType = 3;
    static constexpr int32_t kAnswerTypeA = 1;
    static constexpr int32_t kAnswerTypeAAAA = 28;

    static const char* const kDefaultResolverUrl;
    static const char* const kDefaultResolverIps;

    // An empty URL selects the built-in resolver and its addresses; otherwise
    // the URL and IPs (comma-separated, may be empty) are used as given.
    HttpDNSFetcher(const std::string& resolverUrl, const std::string& resolverIps, std::function<bool()> interrupt);
    ~HttpDNSFetcher() override;
    HttpDNSFetcher(const HttpDNSFetcher&) = delete;
    HttpDNSFetcher& operator=(const HttpDNSFetcher&) = delete;

    int32_t getType() const override { return kFetcherType; }

    // port is not part of the query. result may be null. A time-out of 0
    // does not wait. Returns one of the kResult codes.
    int fetchDNS(const std::string& host, int port, AVIOAddrInfo* result, int64_t timeoutUs);

    // Runs on the fetcher's loop.
    void fetchHttpDNS(const std::string& host, std::vector<DoHAnswer>& answers, int& code);
    static void parseResponse(const std::string& body, std::vector<DoHAnswer>& answers, int& code);
    // 1 to abort the exchange, 0 to go on.
    static int interruptCallback(void* opaque);

    // The query URL, or "" when the host is not a valid host name.
    static std::string buildQueryUrl(const std::string& resolverUrl, const std::string& host);
    static bool isValidHostName(const std::string& host);
    // CA bundle that verifies resolvers instead of the system store (empty:
    // the system store). Process-wide.
    static void setTrustedCaFile(const std::string& path);

    const std::string& resolverUrl() const { return _resolverUrl; }
    const std::string& resolverIps() const { return _resolverIps; }

private:
    std::atomic<bool> _abandoned{false};
    std::string _resolverUrl;
    std::string _resolverIps;
    std::function<bool()> _interrupt;
    // Last member: detached (the running exchange ended) before the rest goes.
    turbo::TaskQueue _taskQueue;
};
