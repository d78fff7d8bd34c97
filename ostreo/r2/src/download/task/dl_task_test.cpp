/*
 * Drives DLTask with a fake request factory, a fake clock and a recording listener, and checks the
 * requests it builds, the messages it posts and the figures it reports. A test plays the network
 * by calling respond, data, block, redirect, succeed or fail on the newest request. Listener
 * messages are compared as text such as "data:900:100", which is file position, then length.
 * Delayed work runs on a looper that shares the fake clock, so tests advance the clock and then
 * wait for the looper where they depend on its work. Messages pile up in one listener unless a
 * test installs a fresh one.
 */
#include "ostreo/r2/src/download/task/dl_task.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/task/testing/dl_task_test_doubles.h"
#include "ostreo/r2/src/download/intercept_request_host_list_manager.h"
#include "ostreo/r2/src/download/utils/util.h"
#include "ostreo/turbo/test_support.h"
#include "tests/support/fuzz_input.h"

namespace dltasktest {

using dl::DLTask;
using net::qo::RequestParamsType;
using turbo::testkit::FakeClock;

// The value of the first header line called name (any case), or "<none>".
std::string headerLine(const std::string& block, const std::string& name) {
    // The cast to unsigned char matters: std::tolower is undefined for negative values other than
    // EOF, which a plain char above 127 can be.
    auto lower = [](std::string t) {
        for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
    };
    size_t from = 0;
    while (from < block.size()) {
        size_t end = block.find("\r\n", from);
        // A last line without a line break still counts, so a block that ends early is searched to
        // its end.
        if (end == std::string::npos) end = block.size();
        const std::string line = block.substr(from, end - from);
        const size_t colon = line.find(':');
        // Trimming the name lets "User-Agent : plain" match "User-Agent", and comparing the whole
        // name keeps "X-Accept-Encoding" from matching "Accept-Encoding".
        if (colon != std::string::npos && lower(turbo::util::trim(line.substr(0, colon))) == lower(name)) {
            return turbo::util::trim(line.substr(colon + 1));
        }
        // On the last line this may step past the end of the block; the loop condition then stops
        // before any substr call.
        from = end + 2;
    }
    // A marker rather than an empty string, so that a missing header differs from one with an
    // empty value.
    return "<none>";
}

// Compresses text into one complete gzip member. In zlib a windowBits value of 31 means a 15-bit
// window plus 16 for a gzip header and trailer, which is the format a "Content-Encoding: gzip"
// body has.
std::string gzipOf(const std::string& text) {
    z_stream s{};
    EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound needs the initialised stream and gives the largest size one finishing call can
    // produce, so the single deflate below can reach Z_STREAM_END without a loop that grows the
    // output.
    std::string out(deflateBound(&s, text.size()) + 32, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    s.avail_in = static_cast<uInt>(text.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
    // The buffer was sized for the worst case; left at that size, the zero bytes behind the
    // trailer would be sent as part of the body.
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// Fixture shared by the tests: it owns the fakes and every task made by makeTask. Tests change its
// listener, rawGzip or requests between tasks to alter the surroundings of the next one.
class DLTaskTest : public ::testing::Test {
protected:
    // Builds the surroundings a task gets. The callbacks capture the fixture, so they see the
    // current state of requests and rawGzip at the time of the call, and must not be called after
    // the fixture is gone.
    dl::DLTaskEnv env() {
        dl::DLTaskEnv e;
        e.createRequest = [this](const std::string& url, bool fromRedirect) {
            return requests.create(url, fromRedirect);
        };
        e.isFeatureSupported = [this](net::qo::NetFeatureType f) {
            // Raw gzip is the single feature that can be reported as supported; any other question
            // gets false.
            return f == net::qo::NetFeatureType::kRawGzipBody && rawGzip;
        };
        e.clock = clock;
        e.looper = looper;
        return e;
    }

    // Makes a task with fixed extras: up to 3 retries, a constructor proxy, a resolved address and
    // a post body. The body is passed for any method, which lets a test show that PUT does not
    // send it. An end of -1 leaves the range open.
    std::shared_ptr<DLTask> makeTask(int64_t start, int64_t end, const std::string& headers = "",
                                     const std::string& useProxy = "", const std::string& method = "GET",
                                     const std::string& url = "http://media.test/dir/movie.mp4") {
        auto task = std::make_shared<DLTask>(dl::DLTaskOptions{.index = "idx",
                                                               .url = url,
                                                               .headers = headers,
                                                               .method = method,
                                                               .postBody = "body",
                                                               .maxRetryCount = 3,
                                                               .rangeStart = start,
                                                               .rangeEnd = end,
                                                               .proxyUrl = "http://ctor:1",
                                                               .useProxy = useProxy,
                                                               .preResolvedAddresses = "10.0.0.1"},
                                             env());
        // The task gets the listener that is current now. A test that replaces the fixture's
        // listener afterwards affects the tasks it makes later, not this one.
        task->setListener(listener);
        tasks.push_back(task);
        return task;
    }

    // Starts the task and plays a 206 (or the given status) head.
    std::shared_ptr<FakeRequest> startAndRespond(const std::shared_ptr<DLTask>& task, int32_t status = 206,
                                                 net::qo::HeaderMap headers = {}) {
        // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and so do
        // not compile in a function that returns one.
        EXPECT_EQ(task->start(), 0);
        auto request = requests.last();
        // Callers that need buffering, a soft end or flow control set it before calling this
        // helper, so it is in place when the head arrives.
        request->respond(status, std::move(headers));
        return request;
    }

    // Stops what the test left running while the fakes still exist. Many tests stop their task
    // themselves, so stop must bear being called twice.
    void TearDown() override {
        for (auto& task : tasks) task->stop();
    }

    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    // Built from clock, so clock has to be declared above it: members are initialised in the order
    // of their declaration.
    std::shared_ptr<turbo::Looper> looper = turbo::Looper::create("dltask_test", 2000000, clock);
    RequestFactory requests;
    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
    // Answers the raw gzip question in env(). With false, a task that allows gzip still gets no
    // raw gzip load flag.
    bool rawGzip = true;
    // Declared last and therefore destroyed first, so these references go while the listener, the
    // factory and the looper are still alive.
    std::vector<std::shared_ptr<DLTask>> tasks;
};

// --- request building ------------------------------------------------------

struct RangeCase {
    // Start as given to the task; -1 stands for a request without a start and gives no Range
    // header.
    int64_t start;
    int64_t end;
    bool gzip;
    int64_t deliveredBeforeRestart;  // 0: first request only
    std::string range;               // expected Range value or "<none>"
    int64_t param5;                  // -999 when not set
};

TEST_F(DLTaskTest, RangeFormsFollowStartEndGzipAndDeliveredBytes) {
    // An open range from 0 is left out when gzip is allowed, but is written as "bytes=0-" without
    // gzip. A restart moves the start by the delivered bytes and keeps the end: 500-999 after 200
    // bytes becomes "bytes=700-999", and an open range from 4000 after 96 bytes becomes
    // "bytes=4096-".
    const std::vector<RangeCase> cases = {
        {0, -1, true, 0, "<none>", -999},           {0, -1, false, 0, "bytes=0-", 0},
        {-1, -1, false, 0, "<none>", -999},         {-1, -1, true, 0, "<none>", -999},
        {500, 999, false, 0, "bytes=500-999", 500}, {500, 999, false, 200, "bytes=700-999", 700},
        {0, 999, true, 0, "bytes=0-999", 0},        {0, 999, true, 100, "bytes=100-999", 100},
        {4000, -1, false, 96, "bytes=4096-", 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("start " + std::to_string(c.start) + " end " + std::to_string(c.end) + " gzip " +
                     std::to_string(c.gzip) + " delivered " + std::to_string(c.deliveredBeforeRestart));
        auto task = makeTask(c.start, c.end);
        task->setAllowGzip(c.gzip);
        ASSERT_EQ(task->start(), 0);
        if (c.deliveredBeforeRestart > 0) {
            // Bytes have to be delivered before the restart, since it is their count that moves
            // the start of the second request.
            requests.last()->respond(206);
            requests.last()->data(std::string(static_cast<size_t>(c.deliveredBeforeRestart), 'a'));
            ASSERT_EQ(task->getReadBytes(), c.deliveredBeforeRestart);
            ASSERT_EQ(task->restart(), 0);
        }
        auto request = requests.last();
        EXPECT_EQ(headerLine(request->header(), "Range"), c.range);
        // The numeric start must agree with the header, also after a restart, and must stay unset
        // where no Range header is sent.
        EXPECT_EQ(request->intParam(RequestParamsType::kRangeStart), c.param5);
        // Unlike the start, the end does not move with delivered bytes: it is the asked end or,
        // for an open range, not set.
        EXPECT_EQ(request->intParam(RequestParamsType::kRangeEnd), c.end >= 0 ? c.end : -999);
        // Without gzip the header says "identity" rather than being left out, so the server is
        // told not to compress.
        EXPECT_EQ(headerLine(request->header(), "Accept-Encoding"), c.gzip ? "gzip" : "identity");
        EXPECT_EQ(headerLine(request->header(), "Accept-Language"), "*");
        // The flag goes with the Accept-Encoding value: asking for gzip without it would leave
        // open who inflates the body. Masking keeps other load flags out of the comparison.
        EXPECT_EQ(request->loadFlags & net::qo::kLoadFlagRawGzipBody, c.gzip ? net::qo::kLoadFlagRawGzipBody : 0);
        task->stop();
    }
}

// A range resumed past the first byte must come from the cached version:
// it names that version in If-Range; a request from the first byte needs
// no condition.
TEST_F(DLTaskTest, IfRangeGoesWithRangesThatResumePastTheFirstByte) {
    const struct {
        int64_t start;
        int64_t delivered;
        const char* ifRange;
        const char* expected;
    } cases[] = {
        {0, 0, "\"v1\"", "<none>"},  {0, 100, "\"v1\"", "\"v1\""}, {4096, 0, "\"v1\"", "\"v1\""},
        {-1, 0, "\"v1\"", "<none>"}, {4096, 0, "", "<none>"},
    };
    // The second case needs the restart: its first request begins at byte 0 and has no condition,
    // and the one resumed at 100 names the version. A start of 4096 is conditional from the first
    // request on, and an empty ifRange never adds the header.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + " +" + std::to_string(c.delivered) + " " + c.ifRange);
        // Built by hand because makeTask has no parameter for ifRange. The listener and the entry
        // in tasks must then be set here, or TearDown would not stop the task.
        auto task = std::make_shared<DLTask>(
            dl::DLTaskOptions{
                .index = "idx", .url = "http://media.test/a.mp4", .rangeStart = c.start, .ifRange = c.ifRange},
            env());
        task->setListener(listener);
        tasks.push_back(task);
        ASSERT_EQ(task->start(), 0);
        if (c.delivered > 0) {
            requests.last()->respond(206);
            requests.last()->data(std::string(static_cast<size_t>(c.delivered), 'a'));
            ASSERT_EQ(task->restart(), 0);
        }
        EXPECT_EQ(headerLine(requests.last()->header(), "If-Range"), c.expected);
        task->stop();
    }
}

TEST_F(DLTaskTest, RequestCarriesRetryCountProxyDnsAndCallersHeaders) {
    // The two headers are treated differently: the caller's Accept-Language is kept, while
    // Accept-Encoding is overwritten, since a body in an encoding the caller chose, such as br, is
    // not one the gzip switch covers.
    auto task = makeTask(0, 99, "User-Agent: t\r\nAccept-Language: de\r\nAccept-Encoding: br\r\n");
    ASSERT_EQ(task->start(), 0);
    auto request = requests.last();
    EXPECT_EQ(request->url, "http://media.test/dir/movie.mp4");
    EXPECT_FALSE(request->fromRedirect);
    EXPECT_EQ(request->intParam(RequestParamsType::kMaxRetryCount), 3);
    // No useProxy was given, so the listener's proxy answer plays no part and the constructor's
    // proxy stands.
    EXPECT_EQ(request->textParam(RequestParamsType::kProxy), "http://ctor:1");
    // The addresses are tied to the host name alone, without scheme, path or file name.
    EXPECT_EQ(request->dnsHost, "media.test");
    EXPECT_EQ(request->dnsIps, "10.0.0.1");
    EXPECT_EQ(headerLine(request->header(), "Accept-Language"), "de");
    EXPECT_EQ(headerLine(request->header(), "Accept-Encoding"), "identity");
    EXPECT_EQ(headerLine(request->header(), "User-Agent"), "t");
    // For GET the task sets no method on the request; "<unset>" is what the fake holds when nobody
    // called the setter.
    EXPECT_EQ(request->method, "<unset>");
}

TEST_F(DLTaskTest, MethodIsUpperCasedPostCarriesBodyOthersAreNotSet) {
    // Lower case on purpose: the method must be recognised as POST and sent in upper case.
    auto post = makeTask(0, 99, "", "", "post");
    ASSERT_EQ(post->start(), 0);
    EXPECT_EQ(requests.last()->method, "POST");
    EXPECT_EQ(requests.last()->textParam(RequestParamsType::kPostBody), "body");
    // The same post body is in this task's options, so an unset body shows that the method
    // decides, not the presence of a body.
    auto put = makeTask(0, 99, "", "", "put");
    ASSERT_EQ(put->start(), 0);
    EXPECT_EQ(requests.last()->method, "<unset>");
    EXPECT_EQ(requests.last()->textParam(RequestParamsType::kPostBody), "<unset>");
}

struct HeaderEditCase {
    std::string block;
    std::string name;
    std::string value;
    bool replace;  // addOrReplaceHeader, else addHeaderIfNotExists
    std::string expected;
};

TEST_F(DLTaskTest, HeaderEditsMatchWholeNamesAtLineStartsInAnyCase) {
    // Besides whole-name matching, the cases fix three details: a replaced line keeps the caller's
    // spelling of the name, a block without a final line break does not gain one on replacement,
    // and an empty name changes nothing.
    const std::vector<HeaderEditCase> cases = {
        // A longer name that contains the asked one is another header.
        {"X-Accept-Encoding: br\r\n", "Accept-Encoding", "gzip", true,
         "X-Accept-Encoding: br\r\nAccept-Encoding: gzip\r\n"},
        {"X-Accept-Encoding: br\r\naccept-encoding: deflate\r\n", "Accept-Encoding", "gzip", true,
         "X-Accept-Encoding: br\r\naccept-encoding: gzip\r\n"},
        {"Accept-Encoding-Extra: 1\r\n", "Accept-Encoding", "gzip", true,
         "Accept-Encoding-Extra: 1\r\nAccept-Encoding: gzip\r\n"},
        {"A: 1\r\nAccept-Encoding:br", "Accept-Encoding", "gzip", true, "A: 1\r\nAccept-Encoding: gzip"},
        {"", "Accept-Encoding", "identity", true, "Accept-Encoding: identity\r\n"},
        {"X-Accept-Language: en\r\n", "Accept-Language", "*", false, "X-Accept-Language: en\r\nAccept-Language: *\r\n"},
        {"ACCEPT-LANGUAGE: en\r\n", "Accept-Language", "*", false, "ACCEPT-LANGUAGE: en\r\n"},
        {"A: 1\r\n", "", "x", false, "A: 1\r\n"},
    };
    for (const auto& c : cases) {
        // The edits work in place on the string, so each case starts from its own copy.
        std::string block = c.block;
        if (c.replace) {
            DLTask::addOrReplaceHeader(block, c.name, c.value);
        } else {
            DLTask::addHeaderIfNotExists(block, c.name, c.value);
        }
        EXPECT_EQ(block, c.expected) << "from " << c.block;
    }
}

TEST_F(DLTaskTest, StartLogLineHidesCredentialValues) {
    // Capture has to start before the task does, as the line is written during start.
    turbo::testkit::LogCapture capture;
    auto task = makeTask(0, 99,
                         "Authorization: Bearer tok-secret\r\ncookie: sid=cookie-secret\r\n"
                         "Proxy-Authorization: Basic proxy-secret\r\nX-Trace: visible-value\r\n");
    ASSERT_EQ(task->start(), 0);
    const auto lines = capture.matching("start_download:");
    ASSERT_EQ(lines.size(), 1u);
    // The three credential values share the word "secret", so one search covers them all. The
    // lower-case "cookie" shows that names are matched in any case.
    EXPECT_EQ(lines[0].find("secret"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("Authorization: <redacted>"), std::string::npos) << lines[0];
    // Guards the other direction: hiding every value would pass the check above but make the log
    // line useless.
    EXPECT_NE(lines[0].find("visible-value"), std::string::npos) << lines[0];
    // The request itself still carries them.
    EXPECT_EQ(headerLine(requests.last()->header(), "Authorization"), "Bearer tok-secret");
}

TEST_F(DLTaskTest, PreStartHookSeesParsedHeadersAndAddsOrReplaces) {
    // One header is new and one is already in the caller's block, so both adding and replacing are
    // tried.
    listener->preStartExtra = {{"X-Sig", "42"}, {"User-Agent", "hooked"}};
    auto task = makeTask(0, 99, "User-Agent : plain \r\nbroken line\r\n");
    ASSERT_EQ(task->start(), 0);
    // The space before the colon and the one after the value are trimmed before the hook sees
    // them.
    EXPECT_EQ(listener->preStartSeen.at("User-Agent"), "plain");
    EXPECT_EQ(listener->preStartSeen.at("key_url"), "http://media.test/dir/movie.mp4");
    // Two entries: User-Agent and the added key_url. The line without a colon is dropped rather
    // than passed on with an empty value.
    EXPECT_EQ(listener->preStartSeen.size(), 2u);
    EXPECT_EQ(headerLine(requests.last()->header(), "X-Sig"), "42");
    EXPECT_EQ(headerLine(requests.last()->header(), "User-Agent"), "hooked");
}

TEST_F(DLTaskTest, ProxyAnswerOfTypeOneReplacesTheProxyAndAddsItsHeaders) {
    listener->proxy.type = 1;
    listener->proxy.host = "127.0.0.1";
    listener->proxy.port = 3128;
    listener->proxy.extraHeaders = "Proxy-Authorization: Basic abc\r\n";
    // The "1" for useProxy makes the task ask the listener, which is why the question's URL is
    // recorded below.
    auto task = makeTask(0, 99, "", "1");
    ASSERT_EQ(task->start(), 0);
    EXPECT_EQ(listener->proxyQuestionUrl, "http://media.test/dir/movie.mp4");
    EXPECT_EQ(requests.last()->textParam(RequestParamsType::kProxy), "http://127.0.0.1:3128");
    EXPECT_EQ(headerLine(requests.last()->header(), "Proxy-Authorization"), "Basic abc");
    EXPECT_TRUE(task->isProxyUsed());

    // Another type must leave the constructor's proxy in place even though host, port and extra
    // headers are still filled in from the first half.
    listener->proxy.type = 2;
    auto other = makeTask(0, 99, "", "1");
    ASSERT_EQ(other->start(), 0);
    EXPECT_EQ(requests.last()->textParam(RequestParamsType::kProxy), "http://ctor:1");
    EXPECT_FALSE(other->isProxyUsed());
}

TEST_F(DLTaskTest, NoRequestIsError943AndAnInterceptedHostMakesNoRequest) {
    // The factory now hands out no request, so start must both return the error and post it to the
    // listener, and the task must not count as running.
    requests.refuse = true;
    auto task = makeTask(0, 99);
    EXPECT_EQ(task->start(), dl::kDLTaskErrorNoRequest);
    EXPECT_EQ(listener->snapshot(), std::vector<std::string>{"error:" + std::to_string(dl::kDLTaskErrorNoRequest)});
    EXPECT_FALSE(task->isRunning());

    requests.refuse = false;
    // The host list names the parent domain and the URL a host below it, so a match on equality
    // alone would miss it. The check comes before the request is made.
    InterceptRequestHostListManager::getInstance().parseHostList("blocked.test");
    auto blocked = makeTask(0, 99, "", "", "GET", "http://cdn.blocked.test/a.mp4");
    EXPECT_EQ(blocked->start(), dl::kDLTaskErrorIntercepted);
    // The manager is a process-wide singleton: the list is emptied before the expectations so that
    // it cannot leak into other tests.
    InterceptRequestHostListManager::getInstance().parseHostList("");
    EXPECT_EQ(listener->snapshot().back(),
              "intercept:" + std::to_string(dl::kDLTaskErrorIntercepted) + ":http://cdn.blocked.test/a.mp4");
    EXPECT_EQ(blocked->getErrorCode(), dl::kDLTaskErrorIntercepted);
    // Zero covers both halves: a refused creation leaves nothing in the factory, and the
    // intercepted task made no request at all.
    EXPECT_EQ(requests.count(), 0u);
}

// --- redirects -------------------------------------------------------------

TEST_F(DLTaskTest, EightRedirectsAreFollowedAndTheNinthIsError903) {
    auto task = makeTask(0, -1);
    ASSERT_EQ(task->start(), 0);
    for (int i = 1; i <= 8; ++i) {
        // The new request must already exist when redirect returns, as the next turn of the loop
        // takes it from requests.last().
        requests.last()->redirect("http://media.test/hop" + std::to_string(i));
        ASSERT_EQ(requests.count(), static_cast<size_t>(i + 1));
        EXPECT_TRUE(requests.last()->fromRedirect);
    }
    // Each followed redirect raises the generation by one.
    EXPECT_EQ(task->getGeneration(), 8);
    EXPECT_EQ(task->getUrl(), "http://media.test/hop8");
    requests.last()->redirect("http://media.test/hop9");
    // Still the first request plus eight hops: the ninth redirect ends the task without another
    // request.
    EXPECT_EQ(requests.count(), 9u);
    const auto events = listener->snapshot();
    // Eight redirect messages and one error. The refused ninth hop is not announced as a redirect.
    ASSERT_EQ(events.size(), 9u);
    EXPECT_EQ(events[7], "redirect:http://media.test/hop8");
    EXPECT_EQ(events[8], "error:" + std::to_string(dl::kDLTaskErrorTooManyRedirects));
    EXPECT_FALSE(task->isRunning());
    // getUrl follows the hops, while the origin stays the URL the task was made with.
    EXPECT_EQ(task->getOriginUrl(), "http://media.test/dir/movie.mp4");
}

TEST_F(DLTaskTest, RelativeRedirectWithASpaceBecomesAFullUrl) {
    auto task = makeTask(0, -1);
    ASSERT_EQ(task->start(), 0);
    // A relative target replaces the last path segment: "other dir/a b.mp4" against
    // "/dir/movie.mp4" gives "/dir/other%20dir/a%20b.mp4", with the spaces escaped.
    requests.last()->redirect("other dir/a b.mp4");
    const std::string expected = "http://media.test/dir/other%20dir/a%20b.mp4";
    EXPECT_EQ(listener->snapshot(), std::vector<std::string>{"redirect:" + expected});
    EXPECT_EQ(requests.last()->url, expected);
    EXPECT_EQ(task->getRedirectUrl(), expected);
    // The redirected request is given up exactly once when its successor takes over.
    EXPECT_EQ(requests.at(0)->destroyCount(), 1);
}

TEST_F(DLTaskTest, RedirectToAnotherSchemeIsAnErrorAndMakesNoRequest) {
    for (const std::string target :
         {"file:///etc/passwd", "cachedfile:///x/y", "cestream://1/a", "ftp://media.test/a"}) {
        auto task = makeTask(0, -1);
        ASSERT_EQ(task->start(), 0);
        // The factory keeps counting across the targets, so the comparison is with the count just
        // before the redirect.
        const size_t before = requests.count();
        requests.last()->redirect(target);
        EXPECT_EQ(requests.count(), before) << target;
        EXPECT_EQ(listener->snapshot().back(), "error:" + std::to_string(dl::kDLTaskErrorTooManyRedirects)) << target;
        // A refused target must not become the task's URL, or a later request could go there.
        EXPECT_EQ(task->getUrl(), "http://media.test/dir/movie.mp4");
        EXPECT_FALSE(task->isRunning());
    }
    auto task = makeTask(0, -1);
    ASSERT_EQ(task->start(), 0);
    // Schemes are compared in any case, but the URL is passed on as it was spelled.
    requests.last()->redirect("HTTPS://secure.test/a");
    EXPECT_EQ(requests.last()->url, "HTTPS://secure.test/a");
}

// --- response head ---------------------------------------------------------

TEST_F(DLTaskTest, ServerRangeStartWinsOverTheRequestedOne) {
    auto task = makeTask(4000, -1);
    auto request = startAndRespond(task, 206, {{"Content-Range", "bytes 4096-9999/10000"}});
    request->data(std::string(10, 'x'));
    // The task asked from 4000, the server says 4096: the chunk must be placed where its bytes
    // belong. At 4000 it would be stored 96 bytes too early.
    EXPECT_EQ(listener->snapshot(), (std::vector<std::string>{"head:206", "data:4096:10"}));
    EXPECT_EQ(task->curReadPosition(), 4106);
    EXPECT_EQ(request->readCount(), 2);  // after the head and after the chunk
}

// A span that starts past the last byte asked for holds none of them: the
// task fails rather than finish with its range empty (and be asked again at
// once). A span that reaches into the asked range is taken as the server
// gives it.
TEST_F(DLTaskTest, ServerRangeStartPastTheAskedEndFailsTheTask) {
    // The task asks for 0-999. A start of 999 is still inside by one byte, 1000 is the first one
    // outside, and the value near the int64 limit must be judged the same way without wrapping.
    struct Case {
        std::string contentRange;
        std::vector<std::string> events;
    } cases[] = {
        {"bytes 1000-1009/10000", {"error:" + std::to_string(dl::kDLTaskErrorBodyMismatch)}},
        {"bytes 9223372036854775000-1009/9223372036854775807",
         {"error:" + std::to_string(dl::kDLTaskErrorBodyMismatch)}},
        {"bytes 999-1008/10000", {"head:206", "data:999:10"}},
        {"bytes 500-509/10000", {"head:206", "data:500:10"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contentRange);
        // Each case compares the whole message list, so it needs a recorder without the messages
        // of the case before.
        listener = std::make_shared<RecordingListener>();
        auto task = makeTask(0, 999);
        auto request = startAndRespond(task, 206, {{"Content-Range", c.contentRange}});
        // In the failing cases this chunk arrives after the error and must add no message.
        request->data(std::string(10, 'x'));
        EXPECT_EQ(listener->snapshot(), c.events);
        task->stop();
        tasks.clear();
    }
}

// A server's range start is outside input: near the int64 limit no position
// may wrap, and a negative one is no position at all.
TEST_F(DLTaskTest, ServerRangeStartsAtTheLimitsKeepPositionsInRange) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // Leaves room for 7 bytes up to the limit, so the first chunk of 20 has to be cut to 7 and the
    // second has no room left.
    const std::string nearMax = std::to_string(kMax - 7);
    // One header value with the delivery settings it meets. A soft end of kMax - 2 allows 6 bytes
    // from kMax - 7, so the task finishes at kMax - 1. A negative start, whether or not it fits in
    // int64, is ignored and the asked 4000 counts.
    struct Case {
        const char* name;
        std::string contentRange;
        int64_t softEnd;
        bool buffered;
        std::vector<std::string> events;
        int64_t position;
    } cases[] = {
        {"plain",
         "bytes " + nearMax + "-" + std::to_string(kMax) + "/" + std::to_string(kMax),
         0,
         false,
         {"head:206", "data:" + nearMax + ":7"},
         kMax},
        {"batched", "bytes " + nearMax + "-/*", 0, true, {"head:206"}, kMax - 7},
        {"soft end",
         "bytes " + nearMax + "-/*",
         kMax - 2,
         false,
         {"head:206", "data:" + nearMax + ":6", "finished:" + std::to_string(kMax - 1)},
         kMax - 1},
        {"negative", "bytes -5-10/100", 0, false, {"head:206", "data:4000:20", "data:4020:5"}, 4025},
        {"very negative",
         "bytes -99999999999999999999-10/100",
         0,
         false,
         {"head:206", "data:4000:20", "data:4020:5"},
         4025},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        listener = std::make_shared<RecordingListener>();
        auto task = makeTask(4000, -1);
        if (c.softEnd > 0) task->setSoftRangeEnd(c.softEnd);
        if (c.buffered) task->enableByteBuffer(65536, -1);
        auto request = startAndRespond(task, 206, {{"Content-Range", c.contentRange}});
        request->data(std::string(20, 'r'));
        request->data(std::string(5, 's'));
        EXPECT_EQ(listener->snapshot(), c.events);
        // In the batched case the 7 bytes are still held, so the position has not moved from kMax
        // - 7 although data arrived.
        EXPECT_EQ(task->curReadPosition(), c.position);
        // Remaining bytes are never below -1: a sum that wrapped near the limit would show up here
        // as a large negative number.
        EXPECT_GE(task->getRemainingNetworkBytes(), -1);
        // Success has to send what the buffer holds before the finish message, and the finish
        // position may then reach the limit itself.
        if (c.buffered) {
            request->succeed();
            EXPECT_EQ(listener->snapshot(), (std::vector<std::string>{"head:206", "data:" + nearMax + ":7",
                                                                      "finished:" + std::to_string(kMax)}));
        }
        task->stop();
    }
}

// Damaged Content-Range values, plain or batched delivery, with and without a
// soft end: every delivered byte lies at a file position.
TEST_F(DLTaskTest, FuzzedRangeHeadersDeliverOnlyFilePositions) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    const std::vector<std::string> seeds = {
        "bytes 0-99/100",  "bytes 9223372036854775800-9223372036854775806/9223372036854775807",
        "bytes -5-10/100", "bytes */1000",
        "bytes 4096-/*",
    };
    // For a task that begins at 4000, the soft end 999 lies before its first byte; kMax - 2 meets
    // the seed whose start is near the int64 limit.
    const int64_t softEnds[] = {0, 999, kMax - 2};
    // One generator picks start, soft end and batching anew for every input, so a damaged value
    // meets different settings from input to input.
    std::mt19937_64 rng(testsupport::fuzzinput::RandomSeed());
    testsupport::fuzzinput::ForEachInput(seeds, [&](const std::string& value) {
        listener = std::make_shared<RecordingListener>();
        auto task = makeTask(rng() % 2 == 0 ? 0 : 4000, -1);
        task->setSoftRangeEnd(softEnds[rng() % std::size(softEnds)]);
        if (rng() % 2 == 0) task->enableByteBuffer(65536, -1);
        auto request = startAndRespond(task, 206, {{"Content-Range", value}});
        request->data(std::string(20, 'f'));
        request->data(std::string(5, 'g'));
        request->succeed();
        for (const std::string& event : listener->snapshot()) {
            long long position = 0;
            long long length = 0;
            // Head, error and finish messages do not match the pattern and are skipped; this test
            // judges data messages only.
            if (std::sscanf(event.c_str(), "data:%lld:%lld", &position, &length) != 2) continue;
            ASSERT_GE(position, 0) << value << " " << event;
            ASSERT_GE(length, 1) << value << " " << event;
            // Written as a subtraction because position + length could itself overflow for a
            // position near the limit.
            ASSERT_LE(position, kMax - length) << value << " " << event;
        }
        EXPECT_GE(task->curReadPosition(), 0) << value;
        task->stop();
        // Drops the finished task at once; otherwise tasks would pile up in the fixture over all
        // the inputs.
        tasks.clear();
    });
}

TEST_F(DLTaskTest, StatusCodesOutsideTheAcceptedOnes) {
    auto other = makeTask(0, 99);
    // A bare 302 head posts nothing and leaves the task connecting: following a redirect starts
    // from the request's separate redirect call.
    startAndRespond(other, 302);
    EXPECT_TRUE(listener->snapshot().empty());
    EXPECT_TRUE(other->isRunning());
    EXPECT_TRUE(other->isConnecting());

    auto empty = makeTask(0, 99);
    startAndRespond(empty, 204);
    // The status itself becomes the error code, and no head message comes before it.
    EXPECT_EQ(listener->snapshot(), std::vector<std::string>{"error:204"});

    auto proxied = makeTask(0, 99, "", "1");
    // With useProxy set, a 407 is passed on as a head before the error, so the owner can read the
    // proxy's challenge; without it there is the error alone.
    startAndRespond(proxied, 407);
    auto plain = makeTask(0, 99);
    startAndRespond(plain, 407);
    // The list spans the three tasks after the 302 one, in the order they ran, because they share
    // the listener.
    EXPECT_EQ(listener->snapshot(), (std::vector<std::string>{"error:204", "head:407", "error:407", "error:407"}));
}

TEST_F(DLTaskTest, Http202IsRetriedOnceAfterItsDelay) {
    auto task = makeTask(0, 99);
    // Without this delay the first 202 is already an error, as the last part of this test shows.
    task->setDelayRetryFor202TimeMs(500);
    auto first = startAndRespond(task, 202);
    EXPECT_TRUE(listener->snapshot().empty());
    // The first request is destroyed right away, not when the delay ends, and the generation moves
    // on so that the pending retry belongs to a new round.
    EXPECT_EQ(first->destroyCount(), 1);
    EXPECT_EQ(task->getGeneration(), 1);
    // One millisecond short of the delay. Waiting for the looper to be back on the clock makes the
    // count below a real check rather than a race with its thread.
    clock->advanceUs(499000);
    ASSERT_TRUE(clock->waitForPending(1));
    EXPECT_EQ(requests.count(), 1u);
    clock->advanceUs(1000);
    ASSERT_TRUE(requests.waitForCount(2));
    auto second = requests.last();
    // The retry starts on the looper's thread, and the request is counted before its delegate is
    // set. Answering it in that gap would reach nobody.
    ASSERT_TRUE(turbo::testkit::waitUntil([&] { return second->delegateOf() != nullptr; }, std::chrono::seconds(30)));
    second->respond(202);
    // The retry is used up: a second 202 is reported with its status as the error.
    EXPECT_EQ(listener->snapshot(), std::vector<std::string>{"error:202"});

    auto noDelay = makeTask(0, 99);
    startAndRespond(noDelay, 202);
    EXPECT_EQ(listener->snapshot().back(), "error:202");
}

TEST_F(DLTaskTest, MetricsBecomeMessagesAndFigures) {
    // Positions matter here: the connect figure is the sum of the second and third entries, 10 +
    // 20 = 30, and the last entry is the one returned by getMetric10Text.
    requests.nextMetrics = {"5", "10", "20", "3", "40", "", "", "", "", "", "10.1.2.3:443"};
    auto task = makeTask(0, 99);
    // Moved before the start, so these 7 ms must not appear in the time measured before the
    // response.
    clock->advanceUs(7000);
    startAndRespond(task, 200);
    EXPECT_EQ(listener->snapshot(),
              (std::vector<std::string>{"dns:5", "connected:30", "sent:3", "received:40", "head:200"}));
    EXPECT_EQ(task->getConnectTimeMs(), 30);
    EXPECT_EQ(task->getConnectionReusedState(), 0);
    EXPECT_EQ(task->getResponseTimeMs(), 40);
    EXPECT_EQ(task->getMetric10Text(), "10.1.2.3:443");
    EXPECT_EQ(task->getCostTimeMsBeforeResponse(), 0);

    // A connect time of "0" marks a reused connection, whereas the "10" above gave state 0.
    requests.nextMetrics = {"", "0", "", "", ""};
    auto reused = makeTask(0, 99);
    startAndRespond(reused, 200);
    EXPECT_EQ(reused->getConnectionReusedState(), 1);
}

// --- body ------------------------------------------------------------------

TEST_F(DLTaskTest, SoftEndCutsTheChunkAndFinishesInTheSameCall) {
    auto task = makeTask(900, -1);
    // From 900 to 999 inclusive is 100 bytes, so the chunk of 200 is cut in half and the finish
    // position is 1000, the first byte not read.
    task->setSoftRangeEnd(999);
    auto request = startAndRespond(task);
    request->data(std::string(200, 'z'));
    EXPECT_EQ(listener->snapshot(), (std::vector<std::string>{"head:206", "data:900:100", "finished:1000"}));
    // The request knows nothing of the soft end and goes on delivering; neither the extra bytes
    // nor its success may post a second finish.
    request->data(std::string(50, 'z'));
    request->succeed();
    EXPECT_EQ(listener->snapshot().size(), 3u);
    EXPECT_EQ(task->readEndPosition(), 999);
    // Finishing at the soft end does not stop the task; the owner still has to do that.
    EXPECT_TRUE(task->isRunning());
}

// Blocks the request hands over take every path bytes take: alone, held
// together, cut at the soft end, batched, after a stop. Same messages and
// bytes as copied chunks; ASan tells a block freed twice or never.
TEST_F(DLTaskTest, HandedOverBlocksGoWhereCopiedBytesGo) {
    struct Case {
        const char* name;
        int64_t softEnd;
        bool byteBuffer;
        bool stopFirst;
        std::vector<std::string> events;
    };
    // The buffered case shows 200 of the 300 bytes: two blocks fill the batch, and the third stays
    // held because the request never ends.
    const std::vector<Case> cases = {
        {"alone and held", -1, false, false, {"data:0:100", "data:100:100", "data:200:100"}},
        {"cut at the soft end", 149, false, false, {"data:0:100", "data:100:50", "finished:150"}},
        {"batched", -1, true, false, {"data:0:200"}},
        {"after a stop", -1, false, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto recorder = std::make_shared<RecordingListener>();
        auto task = makeTask(0, -1);
        task->setListener(recorder);
        if (c.softEnd >= 0) task->setSoftRangeEnd(c.softEnd);
        if (c.byteBuffer) task->enableByteBuffer(200, -1);
        auto request = startAndRespond(task);
        // Stopped after the head, so the head message is there and nothing else may follow, while
        // the blocks still have to be released.
        if (c.stopFirst) task->stop();
        request->block(std::string(100, 'a'));
        // The second argument says how many more bytes the request has ready. With 100 announced,
        // this block is held until the next one comes.
        request->block(std::string(100, 'b'), 100);
        request->block(std::string(100, 'c'));
        auto events = recorder->snapshot();
        ASSERT_FALSE(events.empty());
        // Skips the head message; the assertion above keeps begin() + 1 valid.
        EXPECT_EQ(std::vector<std::string>(events.begin() + 1, events.end()), c.events);
        std::string body;
        for (const auto& e : c.events) {
            // Only the length of this string is used: it adds up the sizes in the expected
            // messages, and the question marks are filler.
            if (e.rfind("data:", 0) == 0) body += std::string(std::stoul(e.substr(e.rfind(':') + 1)), '?');
        }
        const std::string sent = std::string(100, 'a') + std::string(100, 'b') + std::string(100, 'c');
        EXPECT_EQ(recorder->bodySnapshot(), sent.substr(0, body.size()));
        task->stop();
    }
}

TEST_F(DLTaskTest, SuccessFinishesAtTheDeliveredPosition) {
    auto task = makeTask(100, 199);
    auto request = startAndRespond(task);
    request->data(std::string(60, 'a'));
    request->data(std::string(40, 'b'));
    // The finish position is the next byte after the last one delivered, 200 for a range that ends
    // at 199.
    request->succeed();
    EXPECT_EQ(listener->snapshot(),
              (std::vector<std::string>{"head:206", "data:100:60", "data:160:40", "finished:200"}));
    EXPECT_EQ(listener->bodySnapshot(), std::string(60, 'a') + std::string(40, 'b'));
    EXPECT_EQ(task->getRemainingNetworkBytes(), 0);
}

TEST_F(DLTaskTest, ByteBufferBatchesByCapacity) {
    auto task = makeTask(0, -1);
    task->enableByteBuffer(65536, -1);
    auto request = startAndRespond(task);
    // The third chunk would make 90000 bytes, more than 65536, so 60000 go out before it is held.
    // The fifth does the same again and stays behind itself.
    for (int i = 0; i < 5; ++i) request->data(std::string(30000, static_cast<char>('a' + i)));
    // 30000 + 30000 fit; the third chunk sends them first, and so on.
    EXPECT_EQ(listener->snapshot(), (std::vector<std::string>{"head:206", "data:0:60000", "data:60000:60000"}));
    // Bytes in the buffer are not counted: 150000 have arrived, 30000 of them are still held.
    EXPECT_EQ(task->curReadPosition(), 120000);
    request->succeed();
    EXPECT_EQ(listener->snapshot().back(), "finished:150000");
    std::string expected;
    for (int i = 0; i < 5; ++i) expected += std::string(30000, static_cast<char>('a' + i));
    EXPECT_EQ(listener->bodySnapshot(), expected);
}

TEST_F(DLTaskTest, ByteBufferSplitsAChunkLargerThanABatch) {
    auto task = makeTask(0, -1);
    task->enableByteBuffer(65536, -1);
    auto request = startAndRespond(task);
    request->data(std::string(1000, 'a'));
    std::string large(150000, '\0');
    // The pattern repeats every 19 bytes and 65536 is not a multiple of 19, so swapped or shifted
    // batches would change the body.
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('b' + i % 19);
    request->data(large);
    // What was held goes first, then whole batches; the rest waits for more.
    EXPECT_EQ(listener->snapshot(),
              (std::vector<std::string>{"head:206", "data:0:1000", "data:1000:65536", "data:66536:65536"}));
    request->data(std::string(100, 'z'));
    request->succeed();
    EXPECT_EQ(listener->snapshot().back(), "finished:151100");
    // The last batch is the 18928 bytes left of the large chunk plus the 100 that came after it.
    EXPECT_EQ(listener->snapshot().at(4), "data:132072:19028");
    EXPECT_EQ(listener->bodySnapshot(), std::string(1000, 'a') + large + std::string(100, 'z'));
}

TEST_F(DLTaskTest, ByteBufferSendsABatchAtItsMaximumDelay) {
    auto task = makeTask(0, -1);
    // The second value is the longest time in milliseconds a held byte may wait; the other tests
    // pass -1 for no such limit.
    task->enableByteBuffer(65536, 200);
    auto request = startAndRespond(task);
    // 10,000 bytes every 50 ms: each batch holds what came in its 200 ms.
    for (int i = 0; i < 12; ++i) {
        // Chunks come at 0, 50, 100 and 150 ms, and the batch goes out at 200 ms, before the chunk
        // of that moment. Twelve chunks therefore make three batches of 40000.
        request->data(std::string(10000, 'q'));
        clock->advanceUs(50000);
        // Lets the looper finish a flush that has come due before the next chunk arrives;
        // otherwise that chunk could slip into the older batch.
        ASSERT_TRUE(clock->waitForPending(1));
    }
    EXPECT_EQ(listener->snapshot(),
              (std::vector<std::string>{"head:206", "data:0:40000", "data:40000:40000", "data:80000:40000"}));
}

TEST_F(DLTaskTest, ByteBufferGoesOutAtOnceBeforeTheSoftEndAndForUrgentData) {
    auto task = makeTask(0, -1);
    task->enableByteBuffer(65536, -1);
    // 20000 bytes are held when the third chunk reaches the soft end. They go first, then 5000
    // bytes of the chunk, and the finish follows in the same call.
    task->setSoftRangeEnd(24999);
    auto request = startAndRespond(task);
    request->data(std::string(10000, 'a'));
    request->data(std::string(10000, 'b'));
    request->data(std::string(10000, 'c'));
    EXPECT_EQ(listener->snapshot(),
              (std::vector<std::string>{"head:206", "data:0:20000", "data:20000:5000", "finished:25000"}));

    auto urgent = makeTask(0, -1);
    urgent->enableByteBuffer(65536, -1);
    auto r2 = startAndRespond(urgent);
    r2->data(std::string(100, 'a'));
    // From here on the listener wants data at once. The 100 bytes already held must still go
    // before the new ones, or the file order would break.
    listener->asap = true;
    r2->data(std::string(100, 'b'));
    const auto events = listener->snapshot();
    EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
              (std::vector<std::string>{"data:0:100", "data:100:100"}));
}

// Chunks the request holds back to back go to the listener in one call,
// each still a data message of its own; each case ends the burst another way.
struct BurstCase {
    const char* name;
    int64_t softEnd;                  // -1: none
    int refuseAtChunk;                // flow control refuses from this chunk on (0: never)
    int pauseAtChunk;                 // the owner pauses before this chunk (0: never)
    int failAtChunk;                  // the request fails after this chunk (0: never)
    std::vector<std::string> events;  // after the head
    std::vector<size_t> batches;      // messages per call of the batch post
    int64_t positionAfterSecond;      // curReadPosition after the second chunk
};

TEST_F(DLTaskTest, ChunksTheRequestHoldsGoOutInOneCall) {
    // A position of 0 after the second chunk means both are still held; 200 means that chunk ended
    // the burst. The fourth chunk comes alone and is posted outside a batch, so the first case
    // lists one batch of three.
    const std::vector<BurstCase> cases = {
        {"request drained", -1, 0, 0, 0, {"data:0:100", "data:100:100", "data:200:100", "data:300:100"}, {3}, 0},
        {"soft end", 249, 0, 0, 0, {"data:0:100", "data:100:100", "data:200:50", "finished:250"}, {3}, 0},
        {"flow control refuses", -1, 2, 0, 0, {"data:0:100", "data:100:100"}, {2}, 200},
        {"owner pauses", -1, 0, 2, 0, {"data:0:100", "data:100:100"}, {2}, 200},
        {"request fails", -1, 0, 0, 2, {"data:0:100", "data:100:100", "error:500"}, {2}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto recorder = std::make_shared<RecordingListener>();
        SwitchFlowController controller;
        auto task = makeTask(0, -1);
        task->setListener(recorder);
        task->setFlowController(&controller);
        task->setFlowControlExtra(DLTask::FLOW_CONTROL_EXTRA_KEY_INDEX, "idx");
        if (c.softEnd >= 0) task->setSoftRangeEnd(c.softEnd);
        auto request = startAndRespond(task);
        // Three chunks of 100 the request holds together, then one alone.
        const std::vector<std::pair<char, int64_t>> chunks = {{'a', 200}, {'b', 100}, {'c', 0}, {'d', 0}};
        std::string sent;
        for (size_t i = 0; i < chunks.size(); ++i) {
            const int number = static_cast<int>(i) + 1;
            // A paused, refused or ended task asks for nothing more.
            if (task->getState() != kDLTaskStateDownloading || task->isPaused() || task->isInSpeedControl()) break;
            if (number == c.refuseAtChunk) controller.grant = false;
            // The chunk was on its way when the owner paused.
            if (number == c.pauseAtChunk) task->pause(true, velora::kDLTaskPauseReasonNone);
            request->data(std::string(100, chunks[i].first), chunks[i].second);
            sent += std::string(100, chunks[i].first);
            if (number == 2) {
                EXPECT_EQ(task->curReadPosition(), c.positionAfterSecond);
            }
            // The query is made while the burst is still held, so its 200 bytes must be in both
            // figures even though none of them was posted yet.
            if (number == c.refuseAtChunk) {
                // The held chunk counts as queued, and the next bytes go behind it.
                EXPECT_EQ(controller.lastExtras.at("q_size"), "200");
                EXPECT_EQ(controller.lastExtras.at("pos"), "200");
            }
            if (number == c.failAtChunk) request->fail(500);
        }
        auto events = recorder->snapshot();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(std::vector<std::string>(events.begin() + 1, events.end()), c.events);
        EXPECT_EQ(recorder->batchSnapshot(), c.batches);
        // A soft end of 249 keeps 250 bytes, since the end is inclusive; otherwise whatever was
        // sent before the loop ended must arrive.
        const int64_t kept = c.softEnd >= 0 ? c.softEnd + 1 : static_cast<int64_t>(sent.size());
        EXPECT_EQ(recorder->bodySnapshot(), sent.substr(0, static_cast<size_t>(kept)));
        task->stop();
    }
}

TEST_F(DLTaskTest, BurstHoldsAtMost512KiB) {
    auto task = makeTask(0, -1);
    auto request = startAndRespond(task);
    // 10 received blocks of 128 KiB held together: 4 fill a burst, 4 the next, 2 the last.
    const int64_t chunk = 131072;
    // Announces what is still to come, from nine chunks down to zero. By that alone all ten would
    // wait for each other; the size limit is what cuts the burst after four.
    for (int i = 0; i < 10; ++i) request->data(std::string(chunk, static_cast<char>('a' + i)), (9 - i) * chunk);
    EXPECT_EQ(listener->batchSnapshot(), (std::vector<size_t>{4, 4, 2}));
    std::vector<std::string> expected = {"head:206"};
    std::string body;
    for (int i = 0; i < 10; ++i) {
        expected.push_back("data:" + std::to_string(i * chunk) + ":" + std::to_string(chunk));
        body += std::string(chunk, static_cast<char>('a' + i));
    }
    EXPECT_EQ(listener->snapshot(), expected);
    EXPECT_EQ(task->curReadPosition(), 10 * chunk);
    EXPECT_EQ(listener->bodySnapshot(), body);
}

TEST_F(DLTaskTest, GzipBodyInChunksInflatesAndDropsBytesAfterTheTrailer) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
    const std::string gz = gzipOf(text);
    // The first junk follows the trailer directly, so it can share a chunk with the end of the
    // stream; the second comes in a chunk of its own after the stream has ended.
    const std::string wire = gz + "TRAILING-GARBAGE";
    auto task = makeTask(0, -1);
    task->setAllowGzip(true);
    auto request = startAndRespond(task, 200, {{"Content-Encoding", "gzip"}});
    // Cutting every 1000 bytes splits the compressed stream at arbitrary places, so the inflater
    // has to keep its state between chunks.
    for (size_t at = 0; at < wire.size(); at += 1000) request->data(wire.substr(at, 1000));
    request->data("MORE-GARBAGE");
    request->succeed();
    EXPECT_EQ(listener->bodySnapshot(), text);
    EXPECT_TRUE(task->isCompressed());
    EXPECT_EQ(task->getContentEncoding(), "gzip");
    // Positions count inflated bytes, not those received from the network.
    EXPECT_EQ(listener->snapshot().back(), "finished:" + std::to_string(text.size()));
    EXPECT_EQ(task->getErrorCode(), 0);
}

TEST_F(DLTaskTest, GzipMembersOneAfterAnotherAndLargeOutputsInflateWhole) {
    // One repeated letter shrinks about a thousandfold, so a single 700-byte chunk can inflate to
    // hundreds of KiB and an output buffer has to be drained repeatedly.
    const std::string big(3 * 1024 * 1024, 'z');  // a few KiB on the wire
    // The gzip format allows members to follow one another and defines the result as their joined
    // contents, so the end of the first must not be taken as the end of the body.
    const std::string wire = gzipOf("first-") + gzipOf(big);
    auto task = makeTask(0, -1);
    task->setAllowGzip(true);
    auto request = startAndRespond(task, 200, {{"Content-Encoding", "gzip"}});
    for (size_t at = 0; at < wire.size(); at += 700) request->data(wire.substr(at, 700));
    request->succeed();
    // Comparing the size first gives a short failure message; the 6 is the length of "first-".
    EXPECT_EQ(listener->bodySnapshot().size(), big.size() + 6);
    EXPECT_EQ(listener->bodySnapshot(), "first-" + big);
    EXPECT_EQ(listener->snapshot().back(), "finished:" + std::to_string(big.size() + 6));
}

TEST_F(DLTaskTest, CorruptGzipIsError986AndGzipIsLeftAloneWithoutTakeOver) {
    auto task = makeTask(0, -1);
    task->setAllowGzip(true);
    auto request = startAndRespond(task, 200, {{"Content-Encoding", "gzip"}});
    std::string broken = gzipOf("hello world, hello world");
    // zlib's gzip header takes 10 bytes here, so index 10 is the first byte of the compressed
    // data, and its bits 1 and 2 hold the block type.
    broken[10] = static_cast<char>(0xff);  // a reserved block type
    request->data(broken);
    EXPECT_EQ(listener->snapshot().back(), "error:" + std::to_string(dl::kDLTaskErrorInflateOutput));

    // Without support for raw bodies the task must not inflate, even though gzip is allowed: the
    // flag is missing and the bytes are passed on as they came.
    rawGzip = false;
    const std::string gz = gzipOf("abc");
    auto raw = makeTask(0, -1);
    raw->setAllowGzip(true);
    auto r2 = startAndRespond(raw, 200, {{"Content-Encoding", "gzip"}});
    EXPECT_EQ(r2->loadFlags & net::qo::kLoadFlagRawGzipBody, 0);
    r2->data(gz);
    EXPECT_EQ(listener->snapshot().back(), "data:0:" + std::to_string(gz.size()));
}

// Where the error falls relative to a control pause, and the code the listener should get.
struct ControlErrorCase {
    bool pausedAtError;
    int64_t msAfterResume;
    bool dataBefore;
    int32_t expected;
};

TEST_F(DLTaskTest, ErrorsNearAControlPauseAreCausedByControl) {
    // The limit is 200 ms after the resume and is exclusive: 199 still blames the pause, 200
    // reports the real error. An error during the pause counts too, but a task that received no
    // data keeps the real error.
    const std::vector<ControlErrorCase> cases = {
        {false, 150, true, dl::kDLTaskErrorCausedByControl}, {false, 250, true, net::qo::kNetErrorConnect1},
        {false, 199, true, dl::kDLTaskErrorCausedByControl}, {false, 200, true, net::qo::kNetErrorConnect1},
        {true, 0, true, dl::kDLTaskErrorCausedByControl},    {false, 150, false, net::qo::kNetErrorConnect1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.msAfterResume) + (c.pausedAtError ? " paused" : "") +
                     (c.dataBefore ? "" : " no data"));
        auto task = makeTask(1000, -1);
        auto request = startAndRespond(task);
        if (c.dataBefore) request->data("abc");
        task->pause(true, velora::kDLTaskPauseReasonControl);
        // Resuming starts the time that msAfterResume measures; in the paused case the task is
        // left as it is.
        if (!c.pausedAtError) task->pause(false, velora::kDLTaskPauseReasonNone);
        clock->advanceUs(c.msAfterResume * 1000);
        request->fail(net::qo::kNetErrorConnect1);
        EXPECT_EQ(listener->snapshot().back(), "error:" + std::to_string(c.expected));
        task->stop();
    }
    // An ordinary pause does not count.
    auto task = makeTask(1000, -1);
    auto request = startAndRespond(task);
    request->data("abc");
    // Same sequence as above with no time in between, so the reason of the pause alone makes the
    // difference.
    task->pause(true, velora::kDLTaskPauseReasonNone);
    task->pause(false, velora::kDLTaskPauseReasonNone);
    request->fail(net::qo::kNetErrorConnect1);
    EXPECT_EQ(listener->snapshot().back(), "error:" + std::to_string(net::qo::kNetErrorConnect1));
}

// --- control ---------------------------------------------------------------

TEST_F(DLTaskTest, FlowControlRefusalPausesUntilNotified) {
    SwitchFlowController controller;
    auto task = makeTask(0, -1);
    task->setFlowController(&controller);
    task->setFlowControlExtra(DLTask::FLOW_CONTROL_EXTRA_KEY_INDEX, "idx");
    task->enableByteBuffer(65536, -1);
    // Bytes the listener says are already queued on its side; they are part of the q_size reported
    // below.
    listener->queued = 500;
    auto request = startAndRespond(task);
    EXPECT_EQ(request->readCount(), 1);
    request->data(std::string(100, 'a'));  // buffered
    controller.grant = false;
    request->data(std::string(50, 'b'));
    // Refused: the request is paused, the buffer flushed, no further read.
    EXPECT_EQ(request->readCount(), 2);
    EXPECT_EQ(request->pauseCount(), 1);
    EXPECT_TRUE(task->isInSpeedControl());
    EXPECT_EQ(listener->snapshot().back(), "data:0:150");
    EXPECT_EQ(controller.lastExtras.at("pos"), "0");
    // 500 queued by the listener, 100 in the buffer and the 50 that just came. At that moment
    // nothing has been posted, so the position is still 0.
    EXPECT_EQ(controller.lastExtras.at("q_size"), "650");
    EXPECT_EQ(controller.lastExtras.at("ts_no"), "-1");
    EXPECT_EQ(controller.lastExtras.at("idx"), "idx");
    const int queries = controller.queries;
    // Asking for data while waiting neither queries the controller again nor reads; only its
    // notification wakes the task.
    task->readData(false);
    EXPECT_EQ(controller.queries, queries);  // waiting: not asked again
    controller.grant = true;
    controller.notifyAllWaitingReceiver();
    EXPECT_EQ(request->readCount(), 3);
    EXPECT_FALSE(task->isInSpeedControl());
    // The new query is made after the flush, so it carries the position behind the 150 posted
    // bytes.
    EXPECT_EQ(controller.lastExtras.at("pos"), "150");
}

// A task's read position covers its bytes by the time they are posted: a
// scheduler that found them in the cache beyond the position would take the
// task for one left behind and stop it, losing the bytes it has in flight.
TEST_F(DLTaskTest, ReadPositionCoversBytesOnceTheyArePosted) {
    auto task = makeTask(0, -1);
    auto request = startAndRespond(task);
    request->data(std::string(100, 'a'));       // alone
    request->data(std::string(100, 'b'), 100);  // a burst of two
    request->data(std::string(100, 'c'));
    // The position is recorded at each post. Both chunks of the burst see 300, so it was moved
    // past the whole burst before the first of them was handed over.
    EXPECT_EQ(listener->positionsAtPostSnapshot(), (std::vector<int64_t>{100, 300, 300}));
    EXPECT_EQ(task->curReadPosition(), 300);
}

// Bytes a task holds back in a burst count as queued for every task of the
// same listener: they share one memory, and a task that missed what the
// others hold would overrun it. Each way the burst ends gives them back.
TEST_F(DLTaskTest, BurstBytesCountForEveryTaskUntilTheBurstEnds) {
    // The way a burst ends, and the holder's data messages the original listener has then seen.
    struct Case {
        const char* name;
        std::function<void(DLTask&, FakeRequest&)> end;
        std::vector<std::string> dataAfterHead;
    };
    const std::vector<Case> cases = {
        {"handed over",
         [](DLTask&, FakeRequest& r) { r.data(std::string(100, 'c')); },
         {"data:0:100", "data:100:100", "data:200:100"}},
        {"given up by a restart", [](DLTask& t, FakeRequest&) { t.restart(); }, {}},
        {"given up by a stop", [](DLTask& t, FakeRequest&) { t.stop(); }, {}},
        {"listener replaced",
         [](DLTask& t, FakeRequest&) { t.setListener(std::make_shared<RecordingListener>()); },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        listener = std::make_shared<RecordingListener>();
        SwitchFlowController controller;
        auto holder = makeTask(0, -1);
        // Starts at 1000 so that its messages can be told from the holder's by position.
        auto asker = makeTask(1000, -1);
        asker->setFlowController(&controller);
        asker->setFlowControlExtra(DLTask::FLOW_CONTROL_EXTRA_KEY_INDEX, "idx");
        auto held = startAndRespond(holder);
        // The request holds more behind each chunk: both stay in the burst.
        held->data(std::string(100, 'a'), 200);
        held->data(std::string(100, 'b'), 100);
        EXPECT_EQ(listener->held.load(), 200);
        auto asked = startAndRespond(asker);
        asked->data(std::string(50, 'x'));
        // The asker holds nothing back itself, so the 200 can only come from the other task's
        // burst.
        EXPECT_EQ(controller.lastExtras.at("q_size"), "200");

        c.end(*holder, *held);
        // Whether the bytes were posted or dropped, the count has to return to 0, or the asker
        // would go on seeing memory in use that nobody holds.
        EXPECT_EQ(listener->held.load(), 0);
        asked->data(std::string(50, 'y'));
        EXPECT_EQ(controller.lastExtras.at("q_size"), "0");
        std::vector<std::string> holderData;
        for (const auto& line : listener->snapshot()) {
            // Leaves out the asker's two chunks, which lie at 1000 and 1050.
            if (line.rfind("data:", 0) == 0 && line.find(":1000:") == std::string::npos &&
                line.find(":1050:") == std::string::npos) {
                holderData.push_back(line);
            }
        }
        EXPECT_EQ(holderData, c.dataAfterHead);
        holder->stop();
        asker->stop();
    }
}

// The room asked for before each read covers the largest block one read can
// bring: a read that overran its grant would push the memory cache past its
// limit, which drops bytes not yet written, to be downloaded again.
TEST_F(DLTaskTest, EachReadAsksRoomForTheLargestBlockAReadBrings) {
    SwitchFlowController controller;
    auto task = makeTask(0, -1);
    task->setFlowController(&controller);
    task->setFlowControlExtra(DLTask::FLOW_CONTROL_EXTRA_KEY_INDEX, "idx");
    auto request = startAndRespond(task);
    // The largest block the request interface permits for one read, taken from its constant so
    // that the test follows a change of it.
    const std::string largest(net::qo::IRequest::kLargestReadBytes, 'x');
    for (int i = 0; i < 2; ++i) {
        const int queries = controller.queries;
        request->block(largest);
        // Exactly one query per block, made before the read that follows it.
        EXPECT_EQ(controller.queries, queries + 1);
        EXPECT_GE(controller.lastReadSize, static_cast<int64_t>(largest.size()));
    }
    EXPECT_EQ(request->readCount(), 3);
}

TEST_F(DLTaskTest, PauseAndResumeKeepTheLastReasonAndResumeReads) {
    auto task = makeTask(0, -1);
    auto request = startAndRespond(task);
    // Resuming a task that is not paused must not read: a second read beside the one already open
    // would ask for more than was meant.
    task->pause(false, velora::kDLTaskPauseReasonNone);  // not paused: nothing
    EXPECT_EQ(request->readCount(), 1);
    task->pause(true, velora::kDLTaskPauseReasonNone);
    task->pause(true, velora::kDLTaskPauseReasonControl);
    EXPECT_EQ(task->getPauseReason(), velora::kDLTaskPauseReasonControl);
    EXPECT_EQ(task->getContinuousReadTimeMs(), -1);
    // Bytes already on their way when the pause came are taken, but no new read follows them.
    request->data("abc");
    EXPECT_EQ(request->readCount(), 1);  // paused: no read
    task->pause(false, velora::kDLTaskPauseReasonNone);
    EXPECT_EQ(request->readCount(), 2);
    clock->advanceUs(30000);
    // Counted from the resume, not from the start; while paused the figure is -1.
    EXPECT_EQ(task->getContinuousReadTimeMs(), 30);
}

TEST_F(DLTaskTest, StopEndsMessagesAndDestroysTheRequestOnce) {
    auto task = makeTask(0, -1);
    auto request = startAndRespond(task);
    // Kept so that late callbacks can be played after the stop, as a request thread might still
    // deliver them.
    auto delegate = request->delegateOf();
    task->stop();
    EXPECT_TRUE(task->isStopped());
    EXPECT_TRUE(task->isPaused());
    EXPECT_FALSE(task->isRunning());
    EXPECT_EQ(task->restart(), dl::kDLTaskErrorNotRunning);
    delegate->OnDataReceived(*request, "late", 4);
    delegate->OnSucceeded(4);
    EXPECT_EQ(listener->snapshot(), std::vector<std::string>{"head:206"});
    // The delegate, the fixture's list and the local pointer are all released before the count is
    // checked, so a second destroy during teardown of the task would be seen.
    delegate.reset();
    tasks.clear();
    task.reset();
    EXPECT_EQ(request->destroyCount(), 1);
}

// --- figures ---------------------------------------------------------------

struct ReuseCase {
    bool keepAlive;
    int64_t rangeEnd;
    int64_t softEnd;
    int32_t expected;
};

TEST_F(DLTaskTest, ReusableAfterFinish) {
    const std::vector<ReuseCase> cases = {
        {true, 999, 499, 0},   // unread bytes stay on the connection
        {true, 999, -1, 1},    // no soft end
        {true, 999, 999, 1},   // the whole requested body was read
        {true, -1, 499, 0},    // open range cut short
        {true, 999, 2000, 1},  // soft end beyond the content length
        {false, 999, -1, 0},   // no keep-alive
    };
    for (const auto& c : cases) {
        auto task = makeTask(0, c.rangeEnd);
        // Before the start there is no response to judge by, hence -1 for unknown.
        EXPECT_EQ(task->reusableAfterFinish(), -1);
        task->setSoftRangeEnd(c.softEnd);
        ASSERT_EQ(task->start(), 0);
        // The content length of 1000 decides the cases with a soft end: 499 leaves bytes unread on
        // the connection, 999 is its last byte, and 2000 lies beyond it.
        requests.last()->respond(206, {{"Content-Length", "1000"}}, c.keepAlive);
        EXPECT_EQ(task->reusableAfterFinish(), c.expected) << c.keepAlive << " " << c.rangeEnd << " " << c.softEnd;
        task->stop();
    }
}

TEST_F(DLTaskTest, ContinueReadToleranceFollowsReconnectTimeAndSpeed) {
    listener->connectAvgMs = 50;  // 50,000 us per reconnect
    listener->defaultThreshold = 7777;
    struct Case {
        int64_t speed;
        int64_t expected;
    };
    // Tolerance is speed times reconnect time: 1000000 bytes/s over 0.05 s is 50000. 100000 would
    // give 5000 and is raised to 10240, 100000000 would give 5000000 and is cut to 512000, and an
    // unknown speed of -1 takes the listener's threshold.
    for (const Case& c : std::vector<Case>{{-1, 7777}, {100000, 10240}, {1000000, 50000}, {100000000, 512000}}) {
        listener->averageSpeed = c.speed;
        // A new task for each speed, because a task keeps its computed value for a while.
        auto task = makeTask(0, -1);
        EXPECT_EQ(task->getContinueReadToleranceWhenReschedule(), c.expected) << c.speed;
        EXPECT_EQ(task->getPredictReconnectTimeUs(), 50000);
    }
    // Kept for a second.
    listener->averageSpeed = 1000000;
    auto task = makeTask(0, -1);
    EXPECT_EQ(task->getContinueReadToleranceWhenReschedule(), 50000);
    listener->averageSpeed = 2000000;
    // At 999 ms the old value still holds; the last millisecond makes it be computed again with
    // the doubled speed.
    clock->advanceUs(999000);
    EXPECT_EQ(task->getContinueReadToleranceWhenReschedule(), 50000);
    clock->advanceUs(1000);
    EXPECT_EQ(task->getContinueReadToleranceWhenReschedule(), 100000);
}

TEST_F(DLTaskTest, TimeoutsMeasureSilenceOfTheRequest) {
    auto task = makeTask(0, -1);
    ASSERT_EQ(task->start(), 0);
    // Exactly 15 seconds is not yet a timeout; one millisecond more is.
    clock->advanceUs(15000000);
    EXPECT_FALSE(task->isConnectTimeout());
    clock->advanceUs(1000);
    EXPECT_TRUE(task->isConnectTimeout());
    EXPECT_EQ(task->getConnectingTimeUs(), 15001000);
    requests.last()->respond(206);
    EXPECT_FALSE(task->isConnectTimeout());
    // The wait for data is measured from the response head, and its limit is shorter than the one
    // for connecting.
    clock->advanceUs(10001000);
    EXPECT_TRUE(task->isReadTimeout());
    // A single byte restarts the silence measurement.
    requests.last()->data("x");
    EXPECT_FALSE(task->isReadTimeout());
    EXPECT_EQ(task->getConnectingTimeUs(), -1);
}

}  // namespace dltasktest
