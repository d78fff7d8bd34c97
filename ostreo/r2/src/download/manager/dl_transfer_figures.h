#pragma once

// The connection and timing figures a download manager gathers from its
// range tasks' messages for its statistics: DNS, connect, send, first-byte
// and receive times, first-event times, HTTP 202 retries, CDN cache answers.
// Fed on the manager's task queue, read from any thread: plain atomics.
//
//   figures.addDnsTime(12);
//   figures.addConnect(connectTimeMs, clock->nowUs());
//   if (figures.connectedCount.load() > 0) report(figures.sendTimeSum.load() / figures.connectedCount.load());

#include <atomic>
#include <cstdint>

namespace dl {

struct DLTransferFigures {
    void addDnsTime(int64_t ms);
    // connectTime 0: the task reused a connection.
    void addConnect(int64_t connectTime, int64_t nowUs);
    void addFirstByteTime(int64_t time, int64_t nowUs);
    void markFirstRedirect(int64_t nowUs);
    void markFirstReceive(int64_t nowUs);
    // One answer that named the CDN cache state.
    void addCdnAnswer(bool hit, int64_t responseTimeMs);

    std::atomic<int32_t> connectedCount{0};
    std::atomic<int64_t> connectTimeSum{0};
    std::atomic<int64_t> reusedConnectCount{0};
    std::atomic<int64_t> newConnectCount{0};
    std::atomic<int64_t> sendTimeSum{0};
    std::atomic<int64_t> firstByteTimeSum{0};
    std::atomic<int64_t> receivedTimeSum{0};
    // First-event times, 0 (DNS: -1) until the event.
    std::atomic<int64_t> firstRedirectTimeUs{0};
    std::atomic<int64_t> firstConnectedTimeUs{0};
    std::atomic<int64_t> firstReceiveDataTimeUs{0};
    std::atomic<int64_t> dnsMaxMs{0};
    std::atomic<int64_t> dnsSumMs{0};
    std::atomic<int64_t> dnsCount{0};
    std::atomic<int64_t> firstDnsTimeMs{-1};
    std::atomic<int32_t> http202RetryCount{0};
    std::atomic<int32_t> http202ErrorCount{0};
    std::atomic<int32_t> cdnHitCount{0};
    std::atomic<int64_t> cdnHitTimeSum{0};
    std::atomic<int32_t> cdnMissCount{0};
    std::atomic<int64_t> cdnMissTimeSum{0};
};

}  // namespace dl
