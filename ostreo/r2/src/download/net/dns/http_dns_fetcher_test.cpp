#include "ostreo/r2/src/download/net/dns/http_dns_fetcher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/r2/src/download/net/dns/testing/doh_stub_test_util.h"
#include "ostreo/turbo/test_support.h"

namespace {

std::string ipv4At(const AVIOAddrInfo& info, int i) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &info.ipv4[i], text, sizeof(text));
    return text;
}

std::string ipv6At(const AVIOAddrInfo& info, int i) {
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, info.ipv6[i], text, sizeof(text));
    return text;
}

struct QueryUrlCase {
    const char* resolver;
    const char* host;
    const char* expected;  // "" = refused
};

const QueryUrlCase kQueryUrlCases[] = {
    {"https://r.test/resolve", "cdn.test", "https://r.test/resolve?type=1&name=cdn.test"},
    {"https://r.test/resolve?", "cdn.test", "https://r.test/resolve?type=1&name=cdn.test"},
    {"https://r.test/resolve", "a-b.c_d.test.", "https://r.test/resolve?type=1&name=a-b.c_d.test."},
    {"https://r.test/resolve", "cdn.test&name=evil.test", ""},
    {"https://r.test/resolve", "cdn.test#x", ""},
    {"https://r.test/resolve", "a b.test", ""},
    {"https://r.test/resolve", "", ""},
    {"https://r.test/resolve", "a..test", ""},
    {"https://r.test/resolve", "-a.test", ""},
    {"https://r.test/resolve", "a-.test", ""},
    {"https://r.test/resolve", "\xc3\xa4.test", ""},
    {"https://r.test/resolve", "cdn.test/../x", ""},
};

TEST(HttpDNSFetcherTest, QueryAppendsOnlyValidatedHostNames) {
    for (const auto& c : kQueryUrlCases) {
        EXPECT_EQ(HttpDNSFetcher::buildQueryUrl(c.resolver, c.host), c.expected) << c.host;
    }
    EXPECT_EQ(HttpDNSFetcher::buildQueryUrl("https://r.test/resolve", std::string(63, 'a') + ".test"),
              "https://r.test/resolve?type=1&name=" + std::string(63, 'a') + ".test");
    EXPECT_EQ(HttpDNSFetcher::buildQueryUrl("https://r.test/resolve", std::string(64, 'a') + ".test"), "");
}

struct ParseCase {
    const char* body;
    int code;
    size_t answers;
};

const ParseCase kParseCases[] = {
    {"", 4, 0},
    {"not json", 4, 0},
    {R"({"Status":0})", 4, 0},
    {R"({"Answer":{"type":1}})", 4, 0},
    {R"([{"Answer":[]}])", 4, 0},
    {R"({"Answer":[]})", 7, 0},
    {R"({"Answer":[{"name":"a.test.","TTL":30,"type":5,"data":"b.test."},)"
     R"({"name":"b.test.","TTL":30,"type":1,"data":"10.0.0.1"}]})",
     0, 2},
    // Incomplete elements are skipped; nothing usable left gives 7.
    {R"({"Answer":[1,{"name":"a","type":1,"data":"10.0.0.1"},{"name":"a","TTL":"x","type":1,"data":"1.1.1.1"}]})", 7,
     0},
};

TEST(HttpDNSFetcherTest, ParseResponseCodes) {
    for (const auto& c : kParseCases) {
        std::vector<DoHAnswer> answers;
        int code = -1;
        HttpDNSFetcher::parseResponse(c.body, answers, code);
        EXPECT_EQ(code, c.code) << c.body;
        EXPECT_EQ(answers.size(), c.answers) << c.body;
    }
    std::vector<DoHAnswer> answers;
    int code = -1;
    HttpDNSFetcher::parseResponse(R"({"Answer":[{"name":"n.","TTL":299,"type":28,"data":"::1"}]})", answers, code);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].name, "n.");
    EXPECT_EQ(answers[0].TTL, 299);
    EXPECT_EQ(answers[0].type, 28);
    EXPECT_EQ(answers[0].data, "::1");
}

TEST(HttpDNSFetcherTest, TimesToLiveOutsideTheFieldAreHeldAtItsLimits) {
    struct Case {
        const char* ttl;
        int32_t stored;
    } cases[] = {
        {"1e300", INT32_MAX},
        {"-1e300", INT32_MIN},
        {"4294967296", INT32_MAX},
        {"-2147483649", INT32_MIN},
        {"2147483647", INT32_MAX},
        {"59.9", 59},
        {"-0.5", 0},
    };
    for (const Case& c : cases) {
        std::vector<DoHAnswer> answers;
        int code = -1;
        HttpDNSFetcher::parseResponse(
            std::string(R"({"Answer":[{"name":"n.","TTL":)") + c.ttl + R"(,"type":1,"data":"10.0.0.1"}]})", answers,
            code);
        ASSERT_EQ(answers.size(), 1u) << c.ttl;
        EXPECT_EQ(answers[0].TTL, c.stored) << c.ttl;
        EXPECT_EQ(answers[0].data, "10.0.0.1") << c.ttl;
    }
}

TEST(HttpDNSFetcherTest, EmptyUrlSelectsBuiltInResolverAndInterruptChecksType) {
    HttpDNSFetcher builtIn("", "1.2.3.4", nullptr);
    EXPECT_EQ(builtIn.resolverUrl(), HttpDNSFetcher::kDefaultResolverUrl);
    EXPECT_EQ(builtIn.resolverIps(), HttpDNSFetcher::kDefaultResolverIps);
    HttpDNSFetcher given("https://r.test/resolve", "", nullptr);
    EXPECT_EQ(given.resolverIps(), "");
    EXPECT_EQ(given.getType(), 3);

    EXPECT_EQ(HttpDNSFetcher::interruptCallback(nullptr), 0);
    struct OtherOpaque : r2::InterruptCallbackOpaque {
        int32_t getType() const override { return 1; }
    } other;
    EXPECT_EQ(HttpDNSFetcher::interruptCallback(static_cast<r2::InterruptCallbackOpaque*>(&other)), 0);
    bool stop = false;
    HttpDNSFetcher asking("https://r.test/resolve", "", [&stop] { return stop; });
    auto* opaque = static_cast<r2::InterruptCallbackOpaque*>(&asking);
    EXPECT_EQ(HttpDNSFetcher::interruptCallback(opaque), 0);
    stop = true;
    EXPECT_EQ(HttpDNSFetcher::interruptCallback(opaque), 1);
}

class HttpDNSFetcherStubTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gFetcherStub = new dohtest::DoHStub(); }
    static void TearDownTestSuite() {
        delete gFetcherStub;
        gFetcherStub = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(dohtest::DoHTestTls::get().ok);
        ASSERT_TRUE(_stub.running());
        _stub.setReplies("{}");
        _stub.clearRequests();
        HttpDNSFetcher::setTrustedCaFile(dohtest::DoHTestTls::get().caFile());
    }
    void TearDown() override { HttpDNSFetcher::setTrustedCaFile(""); }

    static std::string aRecords(int n) {
        std::string list;
        for (int i = 1; i <= n; ++i) {
            if (!list.empty()) list += ",";
            list += R"({"name":"x.","TTL":60,"type":1,"data":"10.0.0.)" + std::to_string(i) + "\"}";
        }
        return R"({"body":{"Status":0,"Answer":[)" + list + "]}}";
    }

    static dohtest::DoHStub* gFetcherStub;
    dohtest::DoHStub& _stub = *gFetcherStub;
};

dohtest::DoHStub* HttpDNSFetcherStubTest::gFetcherStub = nullptr;

TEST_F(HttpDNSFetcherStubTest, AnswersFillTheRecordInOrderUpToTenPerFamily) {
    _stub.setReplies(R"({"cname.test": {"body": {"Answer": [)"
                     R"({"name":"cname.test.","TTL":5,"type":5,"data":"real.test."},)"
                     R"({"name":"real.test.","TTL":5,"type":1,"data":"10.9.8.7"},)"
                     R"({"name":"real.test.","TTL":5,"type":28,"data":"2001:db8::1"},)"
                     R"({"name":"real.test.","TTL":5,"type":1,"data":"not-an-address"}]}},)"
                     R"("many.test": )" +
                     aRecords(11) + "}");
    AVIOAddrInfo info{};
    HttpDNSFetcher first(_stub.url(), "", nullptr);
    EXPECT_EQ(first.fetchDNS("cname.test", 443, &info, 5000000), 0);
    ASSERT_EQ(info.ipv4Count, 1);
    EXPECT_EQ(ipv4At(info, 0), "10.9.8.7");
    ASSERT_EQ(info.ipv6Count, 1);
    EXPECT_EQ(ipv6At(info, 0), "2001:db8::1");

    AVIOAddrInfo many{};
    HttpDNSFetcher second(_stub.url(), "", nullptr);
    EXPECT_EQ(second.fetchDNS("many.test", 443, &many, 5000000), 0);
    ASSERT_EQ(many.ipv4Count, 10);
    EXPECT_EQ(ipv4At(many, 0), "10.0.0.1");
    EXPECT_EQ(ipv4At(many, 9), "10.0.0.10");
    EXPECT_EQ(_stub.requests(),
              (std::vector<std::string>{"/resolve?type=1&name=cname.test", "/resolve?type=1&name=many.test"}));
}

TEST_F(HttpDNSFetcherStubTest, ResolverIpsConnectWithoutLookingTheResolverUp) {
    _stub.setReplies(R"({"a.test": {"body": {"Answer": [{"name":"a.test.","TTL":5,"type":1,"data":"10.1.1.1"}]}}})");
    AVIOAddrInfo info{};
    // The resolver is named "localhost" but reached at the given address;
    // the certificate is still checked against the name.
    HttpDNSFetcher fetcher(_stub.url("localhost"), "127.0.0.1", nullptr);
    EXPECT_EQ(fetcher.fetchDNS("a.test", 80, &info, 5000000), 0);
    EXPECT_EQ(info.ipv4Count, 1);

    // Proof that the name is not looked up: another loopback address, where
    // nothing listens, makes the exchange fail although "localhost" would
    // lead to the stub.
    AVIOAddrInfo refused{};
    HttpDNSFetcher elsewhere(_stub.url("localhost"), "127.0.0.2", nullptr);
    EXPECT_EQ(elsewhere.fetchDNS("a.test", 80, &refused, 5000000), 4);
    EXPECT_EQ(refused.ipv4Count, 0);
    EXPECT_EQ(_stub.requests().size(), 1u);
}

struct FailureCase {
    const char* name;
    const char* replies;
    int code;
};

TEST_F(HttpDNSFetcherStubTest, FailuresEndInTheirCodes) {
    const FailureCase cases[] = {
        {"no-answer.test", R"({"no-answer.test": {"body": {"Status": 3}}})", 4},
        {"empty.test", R"({"empty.test": {"body": {"Answer": []}}})", 7},
        {"text.test", R"({"text.test": {"body": "<html>"}})", 4},
        {"error.test",
         R"({"error.test": {"status": 503, "body": {"Answer": [{"name":"a","TTL":1,"type":1,"data":"1.1.1.1"}]}}})", 4},
        {"unknown.test", "{}", 4},
    };
    for (const auto& c : cases) {
        _stub.setReplies(c.replies);
        AVIOAddrInfo info{};
        HttpDNSFetcher fetcher(_stub.url(), "", nullptr);
        EXPECT_EQ(fetcher.fetchDNS(c.name, 443, &info, 5000000), c.code) << c.name;
        EXPECT_EQ(info.ipv4Count, 0) << c.name;
    }
}

TEST_F(HttpDNSFetcherStubTest, InvalidHostIsNeverSent) {
    AVIOAddrInfo info{};
    HttpDNSFetcher fetcher(_stub.url(), "", nullptr);
    EXPECT_EQ(fetcher.fetchDNS("a.test&name=b.test", 443, &info, 5000000), 4);
    EXPECT_TRUE(_stub.requests().empty());
}

TEST_F(HttpDNSFetcherStubTest, UntrustedCertificateIsRefused) {
    HttpDNSFetcher::setTrustedCaFile("");
    _stub.setReplies(R"({"a.test": {"body": {"Answer": [{"name":"a.test.","TTL":5,"type":1,"data":"10.1.1.1"}]}}})");
    AVIOAddrInfo info{};
    HttpDNSFetcher fetcher(_stub.url(), "", nullptr);
    EXPECT_EQ(fetcher.fetchDNS("a.test", 443, &info, 5000000), 4);
    EXPECT_EQ(info.ipv4Count, 0);
}

TEST_F(HttpDNSFetcherStubTest, InterruptAndTimeOutEndAStalledExchange) {
    _stub.setReplies(
        R"({"slow.test": {"delay": 600, "body": {"Answer": [{"name":"s","TTL":1,"type":1,"data":"1.1.1.1"}]}}})");
    // The stub answers after ten minutes: only the interrupt, set once the
    // request has arrived, or the time-out can end an exchange within the
    // guards, which are ten times a quiet machine's time and more.
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        turbo::testkit::waitUntil([&] { return !_stub.requests().empty(); }, std::chrono::seconds(60));
        stop = true;
    });
    AVIOAddrInfo info{};
    const auto start = std::chrono::steady_clock::now();
    HttpDNSFetcher interrupted(_stub.url(), "", [&stop] { return stop.load(); });
    EXPECT_EQ(interrupted.fetchDNS("slow.test", 443, &info, 600000000), 4);
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));

    const auto timed = std::chrono::steady_clock::now();
    HttpDNSFetcher late(_stub.url(), "", nullptr);
    EXPECT_EQ(late.fetchDNS("slow.test", 443, &info, 200000), 4);
    EXPECT_LT(std::chrono::steady_clock::now() - timed, std::chrono::seconds(120));
    EXPECT_EQ(info.ipv4Count, 0);
}

}  // namespace
