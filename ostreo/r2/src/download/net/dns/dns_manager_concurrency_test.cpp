/*
 * Runs fetchDNS from eight threads at once, on the real clock, against a resolver that sleeps and
 * records how many lookups overlap. The first test aims all threads at one host and expects a
 * single lookup. The second gives each call its own host, so the threads compete for the one
 * system lookup while another thread keeps reading statistics and rewriting settings and records.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/r2/src/download/net/dns/dns_manager.h"
#include "ostreo/r2/src/download/net/dns/pre_dns_record_manager.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/stat/velora_stat.h"

namespace {

// Counts calls and the most lookups seen at the same time.
struct SystemLookupProbe {
    std::atomic<int> calls{0};
    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};

    // The returned function keeps a pointer to this probe, so the probe is declared before the
    // manager and outlives it.
    DNSManager::SystemResolver function(int sleepMs) {
        return [this, sleepMs](const DNSFetchParam&, DNSFetchResult& result) {
            calls++;
            const int now = ++inFlight;
            int seen = maxInFlight.load();
            // Raises the maximum without a lock. A failed exchange loads the current maximum into
            // seen, so the loop ends once this thread's value is stored or another thread has
            // stored one at least as high.
            while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
            inFlight--;
            inet_pton(AF_INET, "10.4.4.4", &result.addrInfo.ipv4[0]);
            result.addrInfo.ipv4Count = 1;
            return 0;
        };
    }
};

// Port 1 on the loopback refuses at once: the fallback fails fast and
// nothing leaves the machine.
void pointFallbackAtClosedPort(DNSManager& manager, velora::VeloraSettings& settings) {
    settings.setInternal("vl_http_dns_url", "https://127.0.0.1:1/resolve");
    manager.updateHttpDNSSettings(&settings);
}

TEST(DNSManagerConcurrencyTest, CallersForOneHostShareOneLookup) {
    SystemLookupProbe probe;
    DNSManager::Options options;
    options.systemResolver = probe.function(50);
    DNSManager manager(std::move(options));
    velora::VeloraSettings settings;
    pointFallbackAtClosedPort(manager, settings);

    std::vector<std::thread> callers;
    std::atomic<int> ok{0};
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&] {
            AVIOAddrInfo info{};
            if (manager.fetchDNS("one.test", 443, &info, 5000000, nullptr) == 0 && info.ipv4Count == 1) ok++;
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(ok.load(), 8);
    // The seven other callers either waited for the mark or came later; both ways they found the
    // fresh entry.
    EXPECT_EQ(probe.calls.load(), 1);
}

TEST(DNSManagerConcurrencyTest, OneSystemLookupAtATimeAcrossHosts) {
    SystemLookupProbe probe;
    DNSManager::Options options;
    options.systemResolver = probe.function(20);
    DNSManager manager(std::move(options));
    velora::VeloraSettings settings;
    pointFallbackAtClosedPort(manager, settings);

    // Stays false until all callers have joined, so the side thread works alongside the lookups
    // throughout.
    std::atomic<bool> done{false};
    // The record the callers check is there before any of them runs; the
    // side thread then keeps writing it again.
    PreDnsRecordManager::getInstance().parsePreDnsRecord("a.test=1.1.1.1");
    // Statistics and settings change while lookups run.
    std::thread side([&] {
        velora::VeloraSettings other;
        other.setInternal("vl_http_dns_url", "https://127.0.0.1:1/resolve");
        while (!done) {
            velora::VeloraStat stat(2);
            manager.onCollectStat(&stat);
            manager.updateHttpDNSSettings(&other);
            PreDnsRecordManager::getInstance().parsePreDnsRecord("a.test=1.1.1.1");
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::vector<std::thread> callers;
    std::atomic<int> answered{0};
    for (int i = 0; i < 8; ++i) {
        callers.emplace_back([&, i] {
            for (int round = 0; round < 3; ++round) {
                AVIOAddrInfo info{};
                // A new name for each call, from h0-0.test to h7-2.test, keeps the cache from
                // answering.
                const std::string host = "h" + std::to_string(i) + "-" + std::to_string(round) + ".test";
                const int code = manager.fetchDNS(host, 80, &info, 2000000, nullptr);
                // A caller that finds the system resolver taken goes to the closed port, so having
                // no result is as acceptable as success.
                if (code == 0 || code == 4) answered++;
                EXPECT_FALSE(PreDnsRecordManager::getInstance().getPreDnsRecord("a.test").empty());
            }
        });
    }
    for (auto& t : callers) t.join();
    done = true;
    side.join();
    // 8 threads times 3 rounds.
    EXPECT_EQ(answered.load(), 24);
    EXPECT_GE(probe.calls.load(), 1);
    EXPECT_EQ(probe.maxInFlight.load(), 1);
    EXPECT_FALSE(manager.isSystemLookupRunning());
}

}  // namespace
