/*
 * Drives DNSManager with a scripted system resolver, a local stub for DNS over HTTPS and a fake
 * clock. Freshness, clean-up and the wait for a system lookup move only when a test advances that
 * clock, while waits for another caller's lookup and HTTPS fetches run in real time. Holding the
 * resolver at its gate keeps a system lookup running for as long as a test needs. Call counts and
 * the stub's request list then show which route answered.
 */
#include "ostreo/r2/src/download/net/dns/dns_manager.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/r2/src/download/net/dns/testing/doh_stub_test_util.h"
#include "ostreo/r2/src/download/net/dns/http_dns_fetcher.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/test_support.h"

namespace {

using turbo::testkit::FakeClock;
using turbo::testkit::waitUntil;

// Gives an empty string when there is no IPv4 address, so a comparison with an expected address
// fails instead of reading an unset slot.
std::string firstIpv4(const AVIOAddrInfo& info) {
    if (info.ipv4Count < 1) return {};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &info.ipv4[0], text, sizeof(text));
    return text;
}

// A system resolver that answers from a table, counts its calls and can be
// held at a gate until the test opens it.
class ScriptedResolver {
public:
    struct Answer {
        int code;
        std::string address;
    };

    DNSManager::SystemResolver function() {
        return [this](const DNSFetchParam& param, DNSFetchResult& result) { return resolve(param, result); };
    }
    void set(const std::string& host, Answer answer) {
        std::lock_guard lock(_mutex);
        _answers[host] = std::move(answer);
    }
    // Holds one host at a time; a second call moves the gate to the new host.
    void hold(const std::string& host) {
        std::lock_guard lock(_mutex);
        _held = host;
    }
    void open() {
        std::lock_guard lock(_mutex);
        _held.clear();
        _changed.notify_all();
    }
    int calls(const std::string& host) const {
        std::lock_guard lock(_mutex);
        auto it = _calls.find(host);
        return it == _calls.end() ? 0 : it->second;
    }
    // True only while a lookup really sleeps at the gate: a host that is not held passes the gate
    // without releasing the mutex, so its short increment cannot be seen from here.
    bool waitingAtGate() const {
        std::lock_guard lock(_mutex);
        return _atGate > 0;
    }

private:
    int resolve(const DNSFetchParam& param, DNSFetchResult& result) {
        std::unique_lock lock(_mutex);
        // Counted before the gate, so a held lookup already shows up in calls().
        _calls[param.host]++;
        _atGate++;
        // Releases the mutex while it sleeps, which lets the test thread call calls(),
        // waitingAtGate() and open().
        _changed.wait(lock, [&] { return _held != param.host; });
        _atGate--;
        auto it = _answers.find(param.host);
        // A host without a scripted answer fails as an unknown name does.
        if (it == _answers.end()) return EAI_NONAME;
        if (it->second.code == 0) {
            inet_pton(AF_INET, it->second.address.c_str(), &result.addrInfo.ipv4[0]);
            result.addrInfo.ipv4Count = 1;
        }
        return it->second.code;
    }

    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::map<std::string, Answer> _answers;
    std::map<std::string, int> _calls;
    std::string _held;
    int _atGate = 0;
};

class DNSManagerTest : public ::testing::Test {
protected:
    // One stub server serves the whole suite. SetUp resets its replies and its request list, so a
    // test sees only its own requests.
    static void SetUpTestSuite() { gManagerStub = new dohtest::DoHStub(); }
    static void TearDownTestSuite() {
        delete gManagerStub;
        gManagerStub = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(dohtest::DoHTestTls::get().ok);
        ASSERT_TRUE(_stub.running());
        _stub.setReplies("{}");
        _stub.clearRequests();
        // Set on the class, because the manager builds its HttpDNSFetcher inside the fallback, out
        // of a test's reach.
        HttpDNSFetcher::setTrustedCaFile(dohtest::DoHTestTls::get().caFile());
        _settings.setInternal("vl_http_dns_url", _stub.url());
    }
    void TearDown() override {
        // Lets go a lookup that a test left at the gate, while the resolver still exists.
        _resolver.open();
        HttpDNSFetcher::setTrustedCaFile("");
    }

    // Each test gets its own manager, so its cache starts empty and its system lookup flag clear.
    // Without a factory the queue is the usual one on the DNS loop.
    std::unique_ptr<DNSManager> makeManager(DNSManager::QueueFactory factory = nullptr) {
        DNSManager::Options options;
        options.clock = _clock;
        options.systemResolver = _resolver.function();
        options.queueFactory = std::move(factory);
        auto manager = std::make_unique<DNSManager>(std::move(options));
        manager->updateHttpDNSSettings(&_settings);
        return manager;
    }

    void answerOverHttps(const std::string& host, const std::string& address) {
        _stub.setReplies("{\"" + host + R"(": {"body": {"Answer": [{"name":"x","TTL":5,"type":1,"data":")" + address +
                         "\"}]}}}");
    }

    // Starts at 1000 s rather than 0: freshness needs a stamp of at least 1, and the first
    // clean-up needs 5 s since time 0.
    std::shared_ptr<FakeClock> _clock = std::make_shared<FakeClock>(1000000000);
    ScriptedResolver _resolver;
    velora::VeloraSettings _settings;
    static dohtest::DoHStub* gManagerStub;
    // Bound when the fixture is built, which gtest does after SetUpTestSuite, so the stub already
    // exists.
    dohtest::DoHStub& _stub = *gManagerStub;
};

dohtest::DoHStub* DNSManagerTest::gManagerStub = nullptr;

TEST_F(DNSManagerTest, AddressLiteralsAnswerAtOnceWithoutAnEntry) {
    auto manager = makeManager();
    AVIOAddrInfo info{};
    EXPECT_EQ(manager->fetchDNS("127.0.0.1", 80, &info, 1000000, nullptr), 0);
    EXPECT_EQ(info.ipv4Count, 1);
    EXPECT_EQ(firstIpv4(info), "127.0.0.1");
    // The same info is passed again: literals are appended, so the IPv4 address from the first
    // call stays beside this one.
    EXPECT_EQ(manager->fetchDNS("::1", 80, &info, 1000000, nullptr), 0);
    EXPECT_EQ(info.ipv6Count, 1);
    // The last of the 16 bytes is the 1 of ::1.
    EXPECT_EQ(info.ipv6[0][15], 1);
    EXPECT_EQ(manager->entryCount(), 0u);
}

TEST_F(DNSManagerTest, SwitchedOffServiceAnswersTwo) {
    auto manager = makeManager();
    velora::VeloraSettings off;
    off.setInternal("vl_enable_httpdns", "0");
    manager->updateHttpDNSSettings(&off);
    AVIOAddrInfo info{};
    EXPECT_EQ(manager->fetchDNS("a.test", 80, &info, 1000000, nullptr), 2);
    // The switch is tested before the literal is parsed, so an address that needs no lookup gets 2
    // as well.
    EXPECT_EQ(manager->fetchDNS("127.0.0.1", 80, &info, 1000000, nullptr), 2);
    manager->updateHttpDNSSettings(nullptr);  // no settings: nothing changes
    EXPECT_EQ(manager->fetchDNS("a.test", 80, &info, 1000000, nullptr), 2);
    EXPECT_EQ(_resolver.calls("a.test"), 0);
}

TEST_F(DNSManagerTest, AnswerStaysFreshForJustUnderThreeHundredSeconds) {
    auto manager = makeManager();
    _resolver.set("cdn.test", {0, "10.0.0.5"});
    struct Step {
        int64_t advanceS;
        int expectedCalls;
    };
    // Advances add up to 0, 100, 299 and 300 s after the first answer. At 300 s it is no longer
    // fresh and the second lookup starts a new period, which holds at 299 s and ends at 300 s
    // again.
    const Step steps[] = {{0, 1}, {100, 1}, {199, 1}, {1, 2}, {299, 2}, {1, 3}};
    for (const auto& step : steps) {
        _clock->advanceUs(step.advanceS * 1000000);
        AVIOAddrInfo info{};
        EXPECT_EQ(manager->fetchDNS("cdn.test", 443, &info, 2000000, nullptr), 0);
        EXPECT_EQ(firstIpv4(info), "10.0.0.5");
        EXPECT_EQ(_resolver.calls("cdn.test"), step.expectedCalls) << "after " << step.advanceS << " s";
    }
    // The system resolver answered each time, so nothing went over HTTPS.
    EXPECT_TRUE(_stub.requests().empty());
}

TEST_F(DNSManagerTest, FailedSystemLookupReturnsItsCodeWithoutHttpsFallback) {
    auto manager = makeManager();
    answerOverHttps("gone.test", "10.0.0.1");
    AVIOAddrInfo info{};
    // The stub could answer this host, but a lookup that ended, even badly, decides the call.
    EXPECT_EQ(manager->fetchDNS("gone.test", 443, &info, 2000000, nullptr), EAI_NONAME);
    EXPECT_EQ(info.ipv4Count, 0);
    EXPECT_TRUE(_stub.requests().empty());
    // A failure is not fresh: the next caller asks again.
    manager->fetchDNS("gone.test", 443, &info, 2000000, nullptr);
    EXPECT_EQ(_resolver.calls("gone.test"), 2);
}

TEST_F(DNSManagerTest, RealSystemResolverAnswersLocalhost) {
    DNSManager::Options options;
    // The system resolver stays empty, so the manager takes getaddrinfo. As the fake clock stands
    // still, a slow machine cannot run this wait into its time-out.
    options.clock = _clock;
    DNSManager manager(std::move(options));
    manager.updateHttpDNSSettings(&_settings);
    AVIOAddrInfo info{};
    ASSERT_EQ(manager.fetchDNS("localhost", 80, &info, 5000000, nullptr), 0);
    EXPECT_EQ(firstIpv4(info), "127.0.0.1");
    EXPECT_FALSE(manager.isSystemLookupRunning());
}

TEST_F(DNSManagerTest, HostGoesOverHttpsWhileAnotherSystemLookupRuns) {
    auto manager = makeManager();
    _resolver.set("slow.test", {0, "10.0.0.9"});
    _resolver.hold("slow.test");
    answerOverHttps("fast.test", "10.7.7.7");
    int slowCode = -1;
    // Waits on the fake clock, which this test does not advance, so the caller stays with its
    // system lookup until the gate opens.
    std::thread slow([&] {
        AVIOAddrInfo info{};
        slowCode = manager->fetchDNS("slow.test", 443, &info, 10000000, nullptr);
    });
    // From here on the slow lookup surely holds the process-wide flag; without this wait fast.test
    // could take it first.
    ASSERT_TRUE(waitUntil([&] { return _resolver.waitingAtGate(); }));
    EXPECT_TRUE(manager->isSystemLookupRunning());

    AVIOAddrInfo info{};
    EXPECT_EQ(manager->fetchDNS("fast.test", 443, &info, 5000000, nullptr), 0);
    EXPECT_EQ(firstIpv4(info), "10.7.7.7");
    EXPECT_EQ(_resolver.calls("fast.test"), 0);
    // Exactly one request, for the IPv4 record of the second host.
    EXPECT_EQ(_stub.requests(), std::vector<std::string>{"/resolve?type=1&name=fast.test"});

    _resolver.open();
    slow.join();
    EXPECT_EQ(slowCode, 0);
    EXPECT_FALSE(manager->isSystemLookupRunning());
}

TEST_F(DNSManagerTest, SlowSystemLookupFallsBackAndItsLateResultIsDropped) {
    auto manager = makeManager();
    _resolver.set("late.test", {0, "10.0.0.1"});
    _resolver.hold("late.test");
    answerOverHttps("late.test", "10.2.2.2");
    // The wait for the system lookup runs out on the test's clock; the fetch
    // over HTTPS then has the same time-out in real time, more than a loaded
    // machine needs.
    constexpr int64_t kTimeoutUs = 30000000;
    AVIOAddrInfo info{};
    std::atomic<int> code{-1};
    std::thread caller([&] { code = manager->fetchDNS("late.test", 443, &info, kTimeoutUs, nullptr); });
    const bool atGate = waitUntil([&] { return _resolver.waitingAtGate(); });
    // Advancing before the caller sleeps on the clock would set its due time 30 s later still, and
    // the wait would not run out.
    const bool callerWaits = _clock->waitForPending(1);
    // Reaches the due time exactly, which is enough because the wait goes on only while the clock
    // is before it.
    _clock->advanceUs(kTimeoutUs);
    const bool fellBack = waitUntil([&] { return code.load() != -1; }, std::chrono::seconds(30));
    // Opens the gate if the fallback did not come, since the join below would otherwise block for
    // good.
    if (!fellBack) _resolver.open();
    caller.join();
    // Checked only after the join: a failed ASSERT leaves the test at once, and destroying a
    // thread that is still joinable ends the process.
    ASSERT_TRUE(atGate);
    ASSERT_TRUE(callerWaits);
    ASSERT_TRUE(fellBack) << "the caller waited past its time-out";
    EXPECT_EQ(code.load(), 0);
    EXPECT_EQ(firstIpv4(info), "10.2.2.2");
    // The caller has its answer, yet the lookup it left behind still stands at the gate and keeps
    // the flag.
    EXPECT_TRUE(manager->isSystemLookupRunning());
    _resolver.open();
    ASSERT_TRUE(waitUntil([&] { return !manager->isSystemLookupRunning(); }));

    // The entry keeps the answer over HTTPS, fresh.
    AVIOAddrInfo again{};
    // The entry was stamped when the HTTPS answer came and the clock has not moved since, so the
    // call ends at the cache with the resolver's count still at 1.
    EXPECT_EQ(manager->fetchDNS("late.test", 443, &again, 300000, nullptr), 0);
    EXPECT_EQ(firstIpv4(again), "10.2.2.2");
    EXPECT_EQ(_resolver.calls("late.test"), 1);
}

TEST_F(DNSManagerTest, QueueThatCannotStartLeavesTheSystemResolverFree) {
    int made = 0;
    auto manager = makeManager([&made] {
        turbo::TaskQueue queue(turbo::Looper::create("dns_test_dead", 0));
        // A detached queue never starts: the post cannot be made.
        queue.detachFromLooper(TURBO_HERE);
        ++made;
        return queue;
    });
    // The constructor asks the factory once, and lookups reuse that queue.
    EXPECT_EQ(made, 1);
    answerOverHttps("a.test", "10.3.3.3");
    AVIOAddrInfo info{};
    EXPECT_EQ(manager->fetchDNS("a.test", 443, &info, 2000000, nullptr), 0);
    EXPECT_EQ(firstIpv4(info), "10.3.3.3");
    // The flag was taken before start() failed and must be given back; otherwise later hosts could
    // not use the system resolver.
    EXPECT_FALSE(manager->isSystemLookupRunning());
}

TEST_F(DNSManagerTest, InterruptEndsAWaitWithinAboutOneSlice) {
    auto manager = makeManager();
    _resolver.set("held.test", {0, "10.0.0.1"});
    _resolver.hold("held.test");
    std::thread first([&] {
        AVIOAddrInfo info{};
        manager->fetchDNS("held.test", 443, &info, 10000000, nullptr);
    });
    ASSERT_TRUE(waitUntil([&] { return _resolver.waitingAtGate(); }));

    // The second caller waits for the first one's lookup; the interrupt is
    // set once it sleeps. Its time-out is far off: only the interrupt can end
    // the wait within the guard (ten times a quiet machine's slice and more).
    std::atomic<bool> stop{false};
    // 0 until the thread has stored its id, so the check below cannot ask about a thread that has
    // not started.
    std::atomic<uint64_t> waiterTid{0};
    int code = -1;
    const auto start = std::chrono::steady_clock::now();
    std::thread waiter([&] {
        waiterTid = static_cast<uint64_t>(gettid());
        AVIOAddrInfo own{};
        code = manager->fetchDNS("held.test", 443, &own, 120000000, [&stop] { return stop.load(); });
    });
    const bool asleep =
        waitUntil([&] { return waiterTid.load() != 0 && turbo::testkit::kernelThreadAsleep(waiterTid.load()); });
    // Nothing notifies the waiter of this; it sees the flag when its current slice of 100 ms ends.
    stop = true;
    waiter.join();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(asleep);
    EXPECT_EQ(code, 4);
    EXPECT_LT(took, std::chrono::seconds(20));
    AVIOAddrInfo info{};

    // An interrupted waiter leaves the running lookup's mark alone: a third
    // caller still waits (here until its time-out) instead of starting a
    // second lookup for the host.
    EXPECT_EQ(manager->fetchDNS("held.test", 443, &info, 1000000, [] { return true; }), 4);
    // This wait is measured in real time, so it runs out, after about three slices, although the
    // fake clock stands still.
    EXPECT_EQ(manager->fetchDNS("held.test", 443, &info, 250000, nullptr), 4);
    EXPECT_EQ(_resolver.calls("held.test"), 1);
    // Callers that give up waiting for another caller's lookup return 4 and do not try HTTPS
    // themselves.
    EXPECT_TRUE(_stub.requests().empty());

    _resolver.open();
    first.join();
}

TEST_F(DNSManagerTest, CleanUpDropsStaleUnheldEntriesAtMostEveryFiveSeconds) {
    auto manager = makeManager();
    _resolver.set("ok.test", {0, "10.0.0.1"});
    AVIOAddrInfo info{};
    // The first lookup cleans (nothing to drop yet) and starts the period.
    manager->fetchDNS("bad.test", 443, &info, 1000000, nullptr);
    // The clock has not moved, so the clean-up in this call is skipped and the failed entry of
    // bad.test is still in the table.
    manager->fetchDNS("ok.test", 443, &info, 1000000, nullptr);
    EXPECT_EQ(manager->entryCount(), 2u);
    _clock->advanceUs(4000000);
    manager->cleanEntriesIfNeeded();
    EXPECT_EQ(manager->entryCount(), 2u) << "within five seconds of the last clean";
    // Now exactly 5 s after the first pass, which is enough for the next one. The answer of
    // ok.test is 5 s old and far from stale.
    _clock->advanceUs(1000000);
    manager->cleanEntriesIfNeeded();
    EXPECT_EQ(manager->entryCount(), 1u) << "the failed entry goes, the fresh one stays";
    // A new entry without an answer is not fresh, so only this reference keeps it in the table.
    auto held = manager->getDNSResolverEntry("held.test");
    _clock->advanceUs(5000000);
    manager->cleanEntriesIfNeeded();
    EXPECT_EQ(manager->entryCount(), 2u) << "a held entry stays";
    held.reset();
    // A new period is needed, as the pass that spared the held entry also restarted the 5 s.
    _clock->advanceUs(5000000);
    manager->cleanEntriesIfNeeded();
    EXPECT_EQ(manager->entryCount(), 1u);
}

TEST_F(DNSManagerTest, StatisticsReportTimingsInMilliseconds) {
    DNSManager::Options options;
    options.clock = _clock;
    options.systemResolver = [](const DNSFetchParam&, DNSFetchResult& result) {
        // Timings are taken in real time, not from the fake clock, so a real sleep gives them a
        // known lower bound.
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        result.addrInfo.ipv4Count = 1;
        return 0;
    };
    DNSManager manager(std::move(options));
    velora::VeloraStat before(2);
    manager.onCollectStat(&before);
    // No lookup has run yet, and a maximum of 0 is left out of the statistics.
    EXPECT_EQ(before.get(velora::VeloraStat::STAT_KEY_SYS_DNS_TIME_MAX_MS), "");
    AVIOAddrInfo info{};
    ASSERT_EQ(manager.fetchDNS("a.test", 80, &info, 2000000, nullptr), 0);
    velora::VeloraStat after(2);
    manager.onCollectStat(&after);
    EXPECT_GE(std::stoi(after.get(velora::VeloraStat::STAT_KEY_SYS_DNS_TIME_MAX_MS)), 3);
    EXPECT_GE(std::stoi(after.get(velora::VeloraStat::STAT_KEY_SYS_DNS_TIME_AVG_MS)), 3);
    // The blocked time is reported only above 5000 ms, and the HTTPS timings are absent because
    // the system resolver answered.
    EXPECT_EQ(after.get(velora::VeloraStat::STAT_KEY_SYS_DNS_BLOCKED_TIME_MS), "");
    EXPECT_EQ(after.get(velora::VeloraStat::STAT_KEY_HTTP_DNS_TIME_MAX_MS), "");
}

}  // namespace
