// The video-parse client against a scripted transport, with a test
// encryption pair: the request's frame, the answers' failure codes, one
// request at a time, and a success nobody listens to.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lib/vps/vps.pb.h"
#include "app/lib/vps/vps_controller.h"
#include "plugins/embedding/main_thread.h"

namespace apptest {
namespace {

using app::HttpAnswer;

// A test builds a VpsController on ScriptedTransport, sends a request and drains the hand-driven
// main thread, so that the encrypted body reaches post(). It then completes the pending answer and
// drains again, after which the controller's callbacks have filled the fixture's VpsOutcome for
// the assertions. Response and Framed build answer bodies in the form the client unpacks with the
// test pair: a protobuf message, reversed, behind 16 bytes. Without the first drain there may be
// no pending request for answer() to complete.
class ScriptedTransport final : public app::VpsTransport {
public:
    explicit ScriptedTransport(std::shared_ptr<embedding::MainThread> main) : _main(std::move(main)) {}
    app::Future<HttpAnswer> post(const std::string& url, const std::map<std::string, std::string>& headers,
                                 const std::string& body) override {
        urls.push_back(url);
        bodies.push_back(body);
        lastHeaders = headers;
        // A new post replaces the completer of the one before, so answer() reaches the latest
        // request.
        _pending.emplace(_main);
        return _pending->future();
    }
    // The optional is read without a check: post() must have run first, which is why the tests
    // drain the main thread before they answer.
    void answer(HttpAnswer answer) { _pending->complete(std::move(answer)); }

    std::vector<std::string> urls;
    std::vector<std::string> bodies;
    std::map<std::string, std::string> lastHeaders;

private:
    std::shared_ptr<embedding::MainThread> _main;
    std::optional<app::Completer<HttpAnswer>> _pending;
};

// The test pair: bytes reversed.
app::Crypt Reverser(std::shared_ptr<embedding::MainThread> main) {
    // Reversing undoes itself, so one function serves as both encrypt and decrypt: "abc" becomes
    // "cba" and then "abc" again.
    return [main](const std::string& in) {
        return app::Future<std::string>::ready(main, std::string(in.rbegin(), in.rend()));
    };
}

std::string Framed(const std::string& plain) {
    // "abc" becomes 19 bytes: 16 zero bytes and then "cba".
    return std::string(16, '\0') + std::string(plain.rbegin(), plain.rend());
}

std::string Response(int code, std::vector<std::vector<std::string>> videos) {
    app::vps::FLVResponsePb response;
    response.set_code(code);
    for (const auto& fragments : videos) {
        auto* video = response.add_videolist();
        // An inner list is one video and its strings are that video's fragments, so {{}, {}} gives
        // two videos without a fragment.
        for (const auto& url : fragments) video->add_fragment()->set_url(url);
    }
    return response.SerializeAsString();
}

// The fields start empty so that a callback that never ran differs from one that passed 0 or "".
// Use code to tell whether onFailure ran, as a failure may carry no message.
struct VpsOutcome {
    std::optional<std::string> url;
    std::optional<int> code;
    std::optional<std::string> message;
};

class VpsTest : public ::testing::Test {
protected:
    // With withSuccess false, onSuccess stays unset while onFailure is still wired.
    std::shared_ptr<app::VpsController> make(bool withSuccess = true) {
        auto vps = std::make_shared<app::VpsController>(main, transport, app::VpsRequestInfo{false, "p_720"});
        vps->encrypt = Reverser(main);
        vps->decrypt = Reverser(main);
        if (withSuccess) {
            vps->onSuccess = [this](const app::VpsRequestInfo&, const app::VideoInfo& v) { outcome.url = v.url; };
        }
        vps->onFailure = [this](int code, const std::optional<std::string>& message, const app::VpsRequestInfo&) {
            outcome.code = code;
            outcome.message = message;
        };
        return vps;
    }

    // Must stay above transport, whose initialiser uses it; members are initialised in the order
    // they are declared.
    std::shared_ptr<embedding::ManualMainThread> main = std::make_shared<embedding::ManualMainThread>();
    std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>(main);
    VpsOutcome outcome;
};

TEST_F(VpsTest, RequestFrameAndFields) {
    auto vps = make();
    vps->sendFlvRequest();
    // Nothing has been drained yet, so the first request is still in flight and this call is
    // dropped.
    vps->sendFlvRequest();
    main->runPending();
    ASSERT_EQ(transport->bodies.size(), 1u) << "two requests in a row send one";
    const std::string& body = transport->bodies[0];
    // The explicit length 4 matters: the literal begins with a zero byte, so without it the string
    // would come out empty.
    EXPECT_EQ(body.substr(0, 16), std::string("\0\0\x1f\x02", 4) + std::string(12, '\0'));
    const std::string message = vps->requestMessage();
    // Reversal keeps the length, so the body is the message plus its 16-byte header.
    EXPECT_EQ(body.size(), message.size() + 16);
    EXPECT_EQ(transport->lastHeaders.at("content-length"), std::to_string(body.size()));
    EXPECT_EQ(transport->lastHeaders.at("X-Version"), "2.0");
    EXPECT_EQ(transport->urls[0], vps->baseUrl());

    const std::string sealed = body.substr(16);
    app::vps::FLVRequestPb request;
    ASSERT_TRUE(request.ParseFromString(std::string(sealed.rbegin(), sealed.rend())));
    EXPECT_EQ(request.resolution(), "p_720");
    EXPECT_EQ(request.maxresolution(), "p_1080");
    EXPECT_EQ(request.packinfo().fr(), "ios");
    EXPECT_TRUE(request.has_umsid());
    EXPECT_EQ(request.mobileinfo().width(), 0);
    EXPECT_TRUE(request.IsInitialized()) << "required fields missing";
    transport->answer({200, Framed(Response(0, {{"http://a/1.flv", "http://a/2.flv"}}))});
    main->runPending();
    EXPECT_EQ(outcome.url, "http://a/1.flv");
    EXPECT_FALSE(vps->inFlight());
}

TEST_F(VpsTest, AnswersThatFail) {
    struct Case {
        const char* name;
        HttpAnswer answer;
        int code;
        std::optional<std::string> message;
    };
    const std::string good = Response(0, {{"http://a/1.flv"}});
    // A 404 turns into -1, while an empty 204 or 200 reports its HTTP status as the code. A
    // non-zero code inside the response is passed on with no message at all, which is nullopt and
    // not "".
    const Case cases[] = {
        {"404", {404, "not found"}, -1, ""},
        {"204", {204, ""}, 204, ""},
        {"200 without data", {200, ""}, 200, ""},
        {"non-zero code", {200, Framed(Response(7, {}))}, 7, std::nullopt},
        {"no fragments", {200, Framed(Response(0, {{}, {}}))}, -1, ""},
        {"not protobuf", {200, Framed("\xff\xff\xff\xff")}, -1, ""},
        {"cut short", {200, Framed(good.substr(0, good.size() - 3))}, -1, ""},
        {"shorter than its header", {200, std::string(5, '\0')}, -1, ""},
        {"transport failure", {0, "", true}, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's outcome outlives a round, so a code left from the previous case could hide
        // a callback that did not run.
        outcome = {};
        auto vps = make();
        vps->sendFlvRequest();
        main->runPending();
        transport->answer(c.answer);
        main->runPending();
        EXPECT_FALSE(outcome.url);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_EQ(outcome.message, c.message);
        EXPECT_FALSE(vps->inFlight());
    }
}

TEST_F(VpsTest, WithoutEncryptionNothingIsSent) {
    auto vps = make();
    vps->encrypt = nullptr;
    vps->sendFlvRequest();
    main->runPending();
    EXPECT_TRUE(transport->bodies.empty());
    EXPECT_EQ(outcome.code, -1);
    EXPECT_EQ(outcome.message, "need encrypt method");
}

TEST_F(VpsTest, ASuccessNobodyListensToEndsTheRequest) {
    auto vps = make(false);
    vps->sendFlvRequest();
    main->runPending();
    transport->answer({200, Framed(Response(0, {{"http://a/1.flv"}}))});
    main->runPending();
    // The in-flight mark has to clear even with no onSuccess to call; the second body below shows
    // that the next request really goes out.
    EXPECT_FALSE(vps->inFlight()) << "later requests would all be ignored";
    vps->sendFlvRequest();
    main->runPending();
    EXPECT_EQ(transport->bodies.size(), 2u);
}

}  // namespace
}  // namespace apptest
