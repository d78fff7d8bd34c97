// The drive REST client against the Python stub of the service: headers,
// hosts, error texts, the token refresh, the preview retries and bad
// answers. Waits run on a hand-driven clock; real time is only a hang guard.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/lib/network/services.h"
#include "app/lib/subtitle/file_cache.h"
#include "app/lib/subtitle/subtitle_helper.h"
#include "app/lib/utils/preferences.h"
#include "app/lib/utils/log.h"
#include "tests/appdata/rest_peer.h"

namespace appdatatest {
namespace {

using app::Json;

// Makes one script entry for the stub. The answers are a list because a path can be asked more
// than once and may need a different answer each time. The auth value is added only when given; it
// lets two rules share a path, one for requests that carry "tok-A" and one for "tok-B", which is
// how the tests tell a first send from a resend.
Json rule(const std::string& path, Json answers, std::optional<std::string> auth = std::nullopt) {
  Json r = {{"path", path}, {"answers", std::move(answers)}};
  if (auth) r["auth"] = *auth;
  return r;
}
// The JSON library turns a brace list of pairs that each begin with a string into an object, so
// this gives {"status": 200, "json": ...}. Where a list is meant, the tests call Json::array to
// rule that reading out.
Json ok(Json body) { return {{"status", 200}, {"json", std::move(body)}}; }
Json fail(int status, Json body) { return {{"status", status}, {"json", std::move(body)}}; }

// Puts the tokens where the client looks them up. Calling it again in the middle of a test acts as
// a renewal from outside, without a refresh request. It has to follow the RestPeer, whose
// constructor resets the data center.
void signIn(const std::string& access, const std::string& refresh) {
  app::UserInfo user;
  user.userId = "u1";
  user.accessToken = access;
  user.refreshToken = refresh;
  app::NativeDataCenter::instance().setUserInfo(user);
}

struct Outcome {
  bool done = false;
  std::optional<app::RestResult<Json>> result;
};

// Starts the call and returns at once; the caller pumps events until done is set. The callback
// shares ownership of the outcome, so an answer that arrives after a failed assertion has left the
// test still writes to live memory.
std::shared_ptr<Outcome> post(const std::string& path, std::optional<app::RequestOptions> options = std::nullopt) {
  auto outcome = std::make_shared<Outcome>();
  // "needSync" is in each body on purpose: the header test checks that it is stripped before
  // sending.
  app::Request::instance().post(path, Json{{"drive_id", "d"}, {"needSync", true}}, std::move(options),
                                [outcome](app::RestResult<Json> r) {
                                  outcome->result = std::move(r);
                                  outcome->done = true;
                                });
  return outcome;
}

TEST(RestClient, HeadersWithoutLaunchData) {
  RestPeer peer(Json::array({rule("/v2/file/get", Json::array({ok({{"file_id", "f"}})}))}));
  auto outcome = post("v2/file/get");
  ASSERT_TRUE(peer.waitFor([&] { return outcome->done; }));
  ASSERT_TRUE(*outcome->result);
  auto sent = peer.requestsTo("/v2/file/get");
  ASSERT_EQ(sent.size(), 1u) << "a path without \"/\" gets one";
  // The version is "v" followed by the app version, so with no launch data just the "v" is left;
  // with "1.2.3" set, the next test gets "v1.2.3".
  EXPECT_EQ(sent[0].header("x-canary"), "client=web,app=kestin,version=v");
  // Empty and missing are different here: header() gives "<absent>" for a header that was not
  // sent, so the device id and signature go out with empty values while authorization is left out
  // altogether.
  EXPECT_EQ(sent[0].header("x-device-id"), "");
  EXPECT_EQ(sent[0].header("x-signature"), "");
  EXPECT_EQ(sent[0].header("user-agent"), "CorvaneApp(trelvo/6.0.0) language/zh-CN /QtPlayerlinux");
  EXPECT_EQ(sent[0].header("authorization"), "<absent>");
  EXPECT_EQ(sent[0].body, (Json{{"drive_id", "d"}, {"addition_data", Json::object()}}))
      << "\"needSync\" stays home, \"addition_data\" goes with every body";
}

TEST(RestClient, HeadersWithLaunchDataAndHostChoice) {
  RestPeer peer(Json::array({rule("/v2/file/get", Json::array({ok(Json::object())})),
                             rule("/u/v2/user/get", Json::array({ok({{"user_id", "u1"}})})),
                             rule("/elsewhere/v2/file/get", Json::array({ok(Json::object())}))}));
  // The launch data is set after the peer is built, because the peer's constructor resets the data
  // center and would wipe it.
  app::NativeData data;
  data.platform = "mac";
  data.appVersion = "1.2.3";
  data.deviceId = "dev-1";
  data.signature = "sig-1";
  data.userAgent = "HostUA/1";
  app::NativeDataCenter::instance().setNativeDataOnly(data);
  signIn("tok-A", "ref-A");

  auto plain = post("/v2/file/get");
  app::RequestOptions own;
  // Three own headers with two outcomes: the user agent and canary replace the common values, but
  // the device id is still sent as "dev-1" and "spoof" is lost.
  own.headers = {{"user-agent", "Mine/2"}, {"x-canary", "mine"}, {"x-device-id", "spoof"}};
  auto withOwn = post("/v2/file/get", own);
  app::RequestOptions elsewhere;
  elsewhere.baseUrl = peer.base + "/elsewhere";
  auto other = post("/v2/file/get", elsewhere);
  std::optional<app::RestResult<app::UserInfo>> user;
  app::BusinessService::getUserInfo([&](app::RestResult<app::UserInfo> r) { user = std::move(r); });
  // The four calls are out at the same time, so nothing below may depend on the order in which
  // they reached the stub.
  ASSERT_TRUE(peer.waitFor([&] { return plain->done && withOwn->done && other->done && user.has_value(); }));
  ASSERT_TRUE(*user) << user->error().toString();
  EXPECT_EQ((*user)->userId, "u1");
  EXPECT_EQ(peer.requestsTo("/u/v2/user/get").size(), 1u) << "\"specHostName\" user goes to the user host";
  EXPECT_EQ(peer.requestsTo("/elsewhere/v2/file/get").size(), 1u);

  auto sent = peer.requestsTo("/v2/file/get");
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.header("authorization"), "tok-A") << "the token alone, no scheme word";
    EXPECT_EQ(r.header("x-device-id"), "dev-1");
    EXPECT_EQ(r.header("x-signature"), "sig-1");
  }
  // Picks the two requests apart by the caller's own user agent, since either may have been logged
  // first.
  const auto& mine = sent[0].header("user-agent") == "Mine/2" ? sent[0] : sent[1];
  const auto& theirs = sent[0].header("user-agent") == "Mine/2" ? sent[1] : sent[0];
  EXPECT_EQ(mine.header("x-canary"), "mine") << "a caller's own value wins";
  EXPECT_EQ(theirs.header("x-canary"), "client=mac,app=kestin,version=v1.2.3");
  EXPECT_EQ(theirs.header("user-agent"), "HostUA/1");
  // Without options, with options (api host) and the user host: three clients.
  EXPECT_EQ(app::Request::instance().cachedClients(), 4u);
}

TEST(RestClient, ErrorTextsAndGetters) {
  RestPeer peer(Json::array({
      rule("/a", Json::array({fail(404, {{"code", "NotFound.FileId"},
                                         {"message", "m"},
                                         {"requestId", "body-id"},
                                         {"display_message", "shown"}})})),
      rule("/b", Json::array({fail(400, {{"code", "Whatever"}})})),
      rule("/c", Json::array({{{"status", 503},
                               {"text", "<html><body>busy</body></html>"},
                               {"content_type", "text/html"},
                               {"headers", {{"X-Ca-Error-Message", "gateway"}, {"X-Ca-Request-Id", "ca-id"}}}}})),
      rule("/d", Json::array({{{"status", 500},
                               {"json", {{"code", "X"}}},
                               {"headers", {{"X-Request-Id", "x-id"}, {"X-Ca-Request-Id", "ca-id"}}}}})),
  }));
  // The optionals are compared with the getters directly, so nullopt demands that the getter finds
  // nothing, not that it returns an empty text.
  struct Case {
    std::string path, message;
    std::optional<std::string> code, errorMessage, requestId;
  };
  // "/a" has a code with a text of its own, and that text wins over both "m" and "shown" from the
  // body. "/b" has an unmapped code and falls back to the general text. "/c" is HTML, so there is
  // no code and the message and id come from the gateway headers. "/d" has both id headers, and
  // X-Request-Id is taken before X-Ca-Request-Id.
  const std::vector<Case> cases = {
      {"/a", "请求出错，文件不存在", "NotFound.FileId", "m", "body-id"},
      {"/b", "网络请求失败", "Whatever", std::nullopt, std::nullopt},
      {"/c", "网络请求失败", std::nullopt, "gateway", "ca-id"},
      {"/d", "网络请求失败", "X", std::nullopt, "x-id"},
  };
  for (const auto& c : cases) {
    auto outcome = post(c.path);
    ASSERT_TRUE(peer.waitFor([&] { return outcome->done; }));
    ASSERT_FALSE(*outcome->result) << c.path;
    const app::KzAppError* kz = outcome->result->error().app();
    ASSERT_NE(kz, nullptr) << c.path;
    EXPECT_EQ(kz->message, c.message) << c.path;
    EXPECT_EQ(kz->errorCode(), c.code) << c.path;
    EXPECT_EQ(kz->errorMessage(), c.errorMessage) << c.path;
    EXPECT_EQ(kz->requestId(), c.requestId) << c.path;
  }
  // An empty path has no rule in the script; the call still ends through its callback, with an
  // error text about the path itself.
  auto empty = post("");
  ASSERT_TRUE(peer.waitFor([&] { return empty->done; }));
  ASSERT_FALSE(*empty->result);
  EXPECT_EQ(empty->result->error().toString(), "path不能为空");
  EXPECT_EQ(app::NetworkErrorUtils::covertMessage(std::nullopt), "网络请求失败");
}

TEST(RestClient, AnswersOfTheWrongShapeFailClearly) {
  // One rule gives three answers in turn. The loop below waits for each call before it starts the
  // next, so errors[i] belongs to the i-th answer.
  RestPeer peer(Json::array({
      rule("/v2/file/get",
           Json::array({{{"status", 200}, {"text", "not json"}}, ok({{"size", "big"}}), ok(Json::array({1, 2}))})),
  }));
  std::vector<std::string> errors;
  for (int i = 0; i < 3; ++i) {
    std::optional<app::RestResult<app::VideoFileModel>> got;
    app::FileService::getVideoFile("d", "f", [&](app::RestResult<app::VideoFileModel> r) { got = std::move(r); });
    ASSERT_TRUE(peer.waitFor([&] { return got.has_value(); }));
    ASSERT_FALSE(*got);
    errors.push_back(got->error().toString());
  }
  EXPECT_EQ(errors[0], "the answer is not a JSON object");
  // The second answer is a proper object, so it gets past the shape check and fails at the field,
  // which the text names. The array in the third is valid JSON but fails as early as the plain
  // text in the first.
  EXPECT_EQ(errors[1], "bad answer: \"size\" is not an integer");
  EXPECT_EQ(errors[2], "the answer is not a JSON object");
}

TEST(RestClient, RefreshAfterInvalidTokenThenResend) {
  // The token in the request selects the answer: "tok-A" is refused and "tok-B" accepted, so a
  // resend with the old token would be refused again.
  RestPeer peer(Json::array({
      rule("/v2/file/get", Json::array({fail(401, {{"code", "AccessTokenInvalid"}})}), "tok-A"),
      rule("/v2/file/get", Json::array({ok(Json::object())}), "tok-B"),
      rule("/auth/v2/account/token",
           Json::array({ok({{"access_token", "tok-B"}, {"refresh_token", "ref-B"}, {"user_id", "u1"}})})),
  }));
  signIn("tok-A", "ref-A");
  std::vector<std::string> console;
  // The log lines are collected from before the first request until after the resend, so the
  // refresh and both tokens in use fall within the part that is searched below.
  app::Log::setConsole([&](const std::string& line) { console.push_back(line); });
  auto outcome = post("/v2/file/get");
  ASSERT_TRUE(peer.waitFor([&] { return outcome->done; }));
  ASSERT_FALSE(*outcome->result) << "the caller still gets the failure";
  ASSERT_NE(outcome->result->error().app(), nullptr);
  EXPECT_EQ(outcome->result->error().app()->errorCode(), "AccessTokenInvalid");
  // The caller's callback does not wait for the resend, so a second wait is needed: done may be
  // set while the refresh is still under way.
  ASSERT_TRUE(peer.waitFor([&] { return peer.requestsTo("/v2/file/get").size() == 2; }));
  // The sink holds a reference to the local vector, so it is taken off once the lines are in.
  app::Log::setConsole({});
  auto refresh = peer.requestsTo("/auth/v2/account/token");
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(refresh[0].body["grant_type"], "refresh_token");
  EXPECT_EQ(refresh[0].body["refresh_token"], "ref-A");
  EXPECT_EQ(refresh[0].body["app_id"].get<std::string>().size(), 16u);
  EXPECT_EQ(refresh[0].header("x-canary"), "<absent>") << "the refresh gets none of the common headers";
  // Index 1 is the resend, as the requests are read back in the order they were logged; it carries
  // the new token, not a copy of the first request's header.
  EXPECT_EQ(peer.requestsTo("/v2/file/get")[1].header("authorization"), "tok-B");
  EXPECT_EQ(app::NativeDataCenter::instance().accessToken(), "tok-B");
  for (const auto& line : console) {
    for (const char* secret : {"tok-A", "tok-B", "ref-A", "ref-B"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

TEST(RestClient, OlderTokenIsResentWithoutRefresh) {
  // The 200 ms delay keeps the first request open long enough for the token to be replaced before
  // its 401 arrives.
  RestPeer peer(Json::array({
      rule("/v2/file/get",
           Json::array({{{"status", 401}, {"json", {{"code", "AccessTokenInvalid"}}}, {"delay_ms", 200}}}), "tok-A"),
      rule("/v2/file/get", Json::array({ok(Json::object())}), "tok-B"),
  }));
  signIn("tok-A", "ref-A");
  auto outcome = post("/v2/file/get");
  // Renewed while the request is out.
  ASSERT_TRUE(peer.waitFor([&] { return !peer.requestsTo("/v2/file/get").empty(); }));
  // When the 401 for "tok-A" comes in, the current token is already "tok-B". The client can
  // therefore resend at once, and the script has no rule for the refresh path because none should
  // be asked for.
  signIn("tok-B", "ref-B");
  ASSERT_TRUE(peer.waitFor([&] { return outcome->done && peer.requestsTo("/v2/file/get").size() == 2; }));
  ASSERT_FALSE(*outcome->result);
  // Here app() is null, while the refresh case above gives an app error with the code: a caller
  // that reads the code has to allow for both.
  EXPECT_EQ(outcome->result->error().app(), nullptr) << "the client error as received";
  EXPECT_EQ(peer.requestsTo("/v2/file/get")[1].header("authorization"), "tok-B");
  EXPECT_TRUE(peer.requestsTo("/auth/v2/account/token").empty());
}

TEST(RestClient, TenParallelFailuresShareOneRefresh) {
  // The 300 ms delay holds the refresh open while the other failures arrive, so they have to join
  // it. A second refresh would be met by the 400 answer, which stands for a refresh token that has
  // been used up.
  RestPeer peer(Json::array({
      rule("/v2/file/get", Json::array({fail(401, {{"code", "AccessTokenInvalid"}})}), "tok-A"),
      rule("/v2/file/get", Json::array({ok(Json::object())}), "tok-B"),
      rule("/auth/v2/account/token",
           Json::array(
               {{{"status", 200}, {"json", {{"access_token", "tok-B"}, {"refresh_token", "ref-B"}}}, {"delay_ms", 300}},
                fail(400, {{"code", "InvalidParameter.RefreshToken"}})})),
  }));
  signIn("tok-A", "ref-A");
  int offline = 0;
  // The counter is registered after the peer is built, since the peer's constructor resets the
  // Request singleton.
  app::Request::instance().onOffline([&] { ++offline; });
  std::vector<std::shared_ptr<Outcome>> outcomes;
  for (int i = 0; i < 10; ++i) outcomes.push_back(post("/v2/file/get"));
  // Ten calls sent with "tok-A" and ten resends with "tok-B" make 20. Waiting for the callbacks
  // alone would stop too early, because the callers get their failures without waiting for the
  // resends.
  ASSERT_TRUE(peer.waitFor([&] {
    return std::all_of(outcomes.begin(), outcomes.end(), [](auto& o) { return o->done; }) &&
           peer.requestsTo("/v2/file/get").size() == 20;
  }));
  EXPECT_EQ(peer.requestsTo("/auth/v2/account/token").size(), 1u);
  // This counts starts inside the client and the line above counts arrivals at the stub, so a
  // refresh that was started but never sent would show up here.
  EXPECT_EQ(app::Request::instance().refreshesStarted(), 1);
  EXPECT_EQ(offline, 0) << "a rotated refresh token was never sent twice";
  EXPECT_FALSE(app::Request::instance().refreshInFlight());
}

TEST(RestClient, FailedRefreshStartsNoOther) {
  // The refresh is refused with the same code that starts a refresh, so a client that treated its
  // own refresh like any other call would go round in a loop.
  RestPeer peer(Json::array({
      rule("/v2/file/get", Json::array({fail(401, {{"code", "AccessTokenInvalid"}})})),
      rule("/auth/v2/account/token", Json::array({fail(401, {{"code", "AccessTokenInvalid"}})})),
  }));
  signIn("tok-A", "ref-A");
  auto outcome = post("/v2/file/get");
  ASSERT_TRUE(peer.waitFor([&] { return outcome->done && !peer.requestsTo("/auth/v2/account/token").empty(); }));
  // The request is logged before its answer has been handled, so the counts are checked only when
  // the refresh has ended; checked earlier, they could pass before a second one had its chance to
  // start.
  ASSERT_TRUE(peer.waitFor([&] { return !app::Request::instance().refreshInFlight(); }));
  // A second refresh would have started from the first one's failure hook.
  EXPECT_EQ(app::Request::instance().refreshesStarted(), 1);
  EXPECT_EQ(peer.requestsTo("/auth/v2/account/token").size(), 1u);
  EXPECT_FALSE(app::Request::instance().refreshInFlight());
  EXPECT_EQ(peer.requestsTo("/v2/file/get").size(), 1u) << "not sent again";
}

TEST(RestClient, SessionEndingCodesEmptyTheClientCache) {
  // Each code gets its own peer and counter, so the second round starts from a reset client and
  // its count of 1 is not carried over from the first.
  for (const char* code : {"AuthUncompleted", "UserDisabled"}) {
    RestPeer peer(Json::array({rule("/v2/file/get", Json::array({fail(403, {{"code", code}})}))}));
    int offline = 0;
    app::Request::instance().onOffline([&] { ++offline; });
    auto outcome = post("/v2/file/get");
    ASSERT_TRUE(peer.waitFor([&] { return outcome->done; }));
    // The request needed a client, so a count of 0 means the cache was emptied when the answer
    // came, not that it was never filled.
    EXPECT_EQ(app::Request::instance().cachedClients(), 0u) << code;
    EXPECT_EQ(offline, 1) << code;
  }
}

TEST(RestClient, PreviewInfoWaitsAndRetries) {
  // The wait answer has status 200 and is told apart by its code alone, so the retry depends on
  // the body and not on an HTTP failure.
  const Json wait = ok({{"code", "VideoPreviewWaitAndRetry"}, {"category", "live_transcoding"}});
  const Json ready = ok({{"video_preview_play_info", {{"live_transcoding_task_list", {{{"template_id", "HD"}}}}}}});
  struct Case {
    Json answers;
    size_t calls;
    std::optional<std::string> code;
  };
  // There are at most four calls. In the first case the fourth answer is the ready one. In the
  // second the fourth is still a wait, so it is handed to the caller as a success that carries the
  // wait code, and the fifth answer is never fetched. In the third the first call is enough and no
  // timer is needed.
  const std::vector<Case> cases = {
      {Json::array({wait, wait, wait, ready}), 4, std::nullopt},
      {Json::array({wait, wait, wait, wait, ready}), 4, "VideoPreviewWaitAndRetry"},
      {Json::array({ready}), 1, std::nullopt},
  };
  for (const auto& c : cases) {
    RestPeer peer(Json::array({rule("/v2/file/get_video_preview_play_info", c.answers)}));
    std::optional<app::RestResult<app::GetVideoPreviewPlayInfoResponse>> got;
    app::FileService::retryableGetVideoPreviewPlayInfo(
        app::GetVideoPreviewPlayInfoRequest::make("d", "f", false),
        [&](app::RestResult<app::GetVideoPreviewPlayInfoResponse> r) { got = std::move(r); });
    int waits = 0;
    for (size_t call = 1; call <= c.calls; ++call) {
      // Each round ends in one of two ways: the result is there, or a retry timer has been set on
      // the fake clock. The clock moves only after the timer exists; moved earlier, the time would
      // not count towards it.
      ASSERT_TRUE(peer.waitFor([&] { return got.has_value() || peer.clock->activeTimers() > 0; }));
      if (got) break;
      // No further call before the 5 s pass on the app's clock.
      peer.clock->advanceMs(4'999);
      // At 4999 ms the number of requests still equals the number of the round; the one
      // millisecond below completes the 5000 and lets the next call go out.
      EXPECT_EQ(peer.requestsTo("/v2/file/get_video_preview_play_info").size(), call);
      peer.clock->advanceMs(1);
      ++waits;
    }
    ASSERT_TRUE(peer.waitFor([&] { return got.has_value(); }));
    ASSERT_TRUE(*got) << got->error().toString();
    EXPECT_EQ(peer.requestsTo("/v2/file/get_video_preview_play_info").size(), c.calls);
    // A wait lies between two calls, so four calls make three waits and a single call makes none.
    EXPECT_EQ(waits, static_cast<int>(c.calls) - 1);
    EXPECT_EQ((*got)->code, c.code);
    auto sent = peer.requestsTo("/v2/file/get_video_preview_play_info");
    EXPECT_EQ(sent[0].body["url_expire_sec"], 14400);
    EXPECT_EQ(sent[0].body["category"], "live_transcoding");
  }
}

}  // namespace
}  // namespace appdatatest

namespace appdatatest {
namespace {

TEST(SubtitleDownload, CachedByHashAndDescribed) {
  // The four files cover a styled text with an upper-case extension, bytes outside ASCII, an empty
  // body and a missing file.
  RestPeer peer(Json::array({
      rule("/subs/movie.ZH.ASS", Json::array({{{"status", 200}, {"text", "{\\an8}Hello\n{\\b1}世界"}}})),
      rule("/subs/gbk.srt", Json::array({{{"status", 200}, {"text", "1\n\u00c4\u00e3\n"}, {"latin1", true}}})),
      rule("/subs/empty.srt", Json::array({{{"status", 200}, {"text", ""}}})),
      rule("/subs/missing.srt", Json::array({fail(404, {{"code", "NotFound"}})})),
  }));
  sylvane::sdk::peertest::TempDir cache;
  app::FileCache::instance().setDirectory(cache.path());
  std::vector<std::string> toasts;
  app::setToastSink([&](const std::string& text) { toasts.push_back(text); });
  signIn("tok-A", "ref-A");
  // Loads one file and waits for it, so the requests and toasts of one load are complete before
  // the next begins. The outer optional marks that the callback ran; the inner one is empty when
  // the load failed.
  const auto load = [&](const std::string& path, std::optional<std::string> name = std::nullopt) {
    std::optional<std::optional<std::string>> got;
    app::SubtitleHelper::loadAndPlaySubtitle(peer.base + path, std::string("chi"), std::nullopt, name,
                                             [&](std::optional<std::string> d) { got = std::move(d); });
    // EXPECT is used because ASSERT returns without a value, which a lambda that returns one does
    // not allow. After a timeout, value_or turns the unset outer optional into an empty result.
    EXPECT_TRUE(peer.waitFor([&] { return got.has_value(); })) << path;
    return got.value_or(std::nullopt);
  };
  auto ass = load("/subs/movie.ZH.ASS");
  ASSERT_TRUE(ass);
  const Json description = Json::parse(*ass);
  // The type is the extension in lower case, ".ASS" giving "ass". The content has lost its brace
  // tags: "{\an8}Hello" becomes "Hello", while the line break stays.
  EXPECT_EQ(description["subtitle_type"], "ass");
  EXPECT_EQ(description["subtitle_content"], "Hello\n世界");
  // The id doubles as the path of the cached file, so the file's place and name can be checked
  // through it.
  const std::filesystem::path file = description["subtitle_id"].get<std::string>();
  EXPECT_EQ(file.parent_path(), cache.path());
  EXPECT_EQ(file.filename().string().size(), 64u) << "named by a hash, never by the URL's name";
  auto again = load("/subs/movie.ZH.ASS");
  ASSERT_TRUE(again);
  EXPECT_EQ(peer.requestsTo("/subs/movie.ZH.ASS").size(), 1u) << "the second time from the cache";
  EXPECT_EQ(peer.requestsTo("/subs/movie.ZH.ASS")[0].header("authorization"), "tok-A");

  auto gbk = load("/subs/gbk.srt");
  ASSERT_TRUE(gbk);
  // The two characters U+00C4 and U+00E3 come back as they are. Read as GBK, the bytes C4 E3 would
  // have made one Chinese character instead, so this fixes the one-byte-per-character reading.
  EXPECT_EQ(Json::parse(*gbk)["subtitle_content"], "1\n\u00c4\u00e3\n");
  EXPECT_TRUE(toasts.empty());
  EXPECT_FALSE(load("/subs/empty.srt"));
  // The whole list is compared, so the number of toasts counts as well as their text. It was
  // checked to be empty just before this load, and it is cleared below so that the missing file's
  // toast stands alone.
  EXPECT_EQ(toasts, (std::vector<std::string>{"字幕内容异常，无法解析", "字幕内容异常，无法解析"}));
  toasts.clear();
  EXPECT_FALSE(load("/subs/missing.srt"));
  EXPECT_EQ(toasts, (std::vector<std::string>{"字幕加载失败，请重试"}));
  // The sink refers to the local list and the cache to a temporary directory, and both are held by
  // process-wide objects, so they are let go before the test ends.
  app::setToastSink({});
  app::FileCache::instance().setDirectory("");
}

}  // namespace
}  // namespace appdatatest
