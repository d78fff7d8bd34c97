// Pure parts of the HTTP layer: proxy choice, client tag, settings reading,
// the debug switch, the log texts and form encoding.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "sylvane/sdk/kettu/debug.h"
#include "sylvane/sdk/kettu/logger.h"
#include "sylvane/sdk/kettu/stream.h"
#include "sylvane/sdk/kettu/transport.h"

namespace sylvane::sdk::kettu {
namespace {

// One proxy variable of a test case. A null value leaves the name unset, while "" sets it to an
// empty text, and the table has rows that depend on the difference.
struct TransportEnvVar {
  const char* name;
  const char* value;  // null: unset
};

// Gives one test case a known proxy environment: the constructor saves and clears the six proxy
// variables, then sets the case's own, and the destructor puts the saved ones back. Without the
// clearing, proxy settings of the machine running the tests would change the results. The
// environment belongs to the whole process, so no other thread may read it meanwhile, and only
// these six names are restored.
class TransportScopedEnv {
 public:
  explicit TransportScopedEnv(std::vector<TransportEnvVar> vars) {
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      // The value is copied into a string before unsetenv, because the pointer from getenv may not
      // outlive the change. A variable that was unset is not recorded and so stays unset after the
      // restore.
      if (const char* old = getenv(n)) saved_.emplace_back(n, old);
      unsetenv(n);
    }
    for (const auto& v : vars) {
      if (v.value) setenv(v.name, v.value, 1);
    }
  }
  ~TransportScopedEnv() {
    // Clearing comes first so that a variable the case set, but which did not exist before, does
    // not leak into later tests.
    for (const char* n : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      unsetenv(n);
    }
    for (const auto& [n, v] : saved_) setenv(n.c_str(), v.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// Each row gives the protocol, host, explicit settings and environment, and the proxy text that
// must come out. Explicit settings win over the environment, and an empty text counts as not given
// on both sides.
TEST(TransportProxyChoice, Table) {
  struct Case {
    const char* what;
    std::string protocol;
    std::string host;
    RuntimeObject rt;
    std::vector<TransportEnvVar> env;
    std::optional<std::string> want;
  };
  // The arguments are the http proxy, the https proxy and the no-proxy list. An argument of {}
  // leaves the setting absent, while "" makes it present but empty.
  auto rt = [](std::optional<std::string> http, std::optional<std::string> https, std::optional<std::string> no) {
    RuntimeObject r;
    r.HttpProxy = std::move(http);
    r.HttpsProxy = std::move(https);
    r.NoProxy = std::move(no);
    return r;
  };
  const std::vector<Case> cases = {
      {"nothing set", "http", "h:1", {}, {}, std::nullopt},
      {"explicit http", "http", "h:1", rt("http://p:1", "http://s:1", {}), {}, "http://p:1"},
      {"explicit https", "https", "h:1", rt("http://p:1", "http://s:1", {}), {}, "http://s:1"},
      {"https ignores the http proxy", "https", "h:1", rt("http://p:1", {}, {}), {}, std::nullopt},
      {"empty explicit falls to env", "http", "h:1", rt("", {}, {}), {{"HTTP_PROXY", "http://e:1"}}, "http://e:1"},
      {"upper before lower",
       "http",
       "h:1",
       {},
       {{"HTTP_PROXY", "http://U:1"}, {"http_proxy", "http://l:1"}},
       "http://U:1"},
      {"lower when upper empty", "http", "h:1", {}, {{"HTTP_PROXY", ""}, {"http_proxy", "http://l:1"}}, "http://l:1"},
      {"https env", "https", "h:1", {}, {{"HTTPS_PROXY", "http://S:1"}, {"HTTP_PROXY", "http://U:1"}}, "http://S:1"},
      {"https lower env", "https", "h:1", {}, {{"https_proxy", "http://s:1"}}, "http://s:1"},
      {"other scheme uses the http proxy", "ftp", "h:1", {}, {{"HTTP_PROXY", "http://U:1"}}, "http://U:1"},
      {"exact no-proxy", "http", "h:1", rt("http://p:1", {}, "x,h:1"), {}, std::nullopt},
      {"no-proxy port mismatch", "http", "h:1", rt("http://p:1", {}, "h"), {}, "http://p:1"},
      {"no-proxy case counts", "http", "H:1", rt("http://p:1", {}, "h:1"), {}, "http://p:1"},
      {"no-proxy no trimming", "http", "h:1", rt("http://p:1", {}, "x, h:1"), {}, "http://p:1"},
      {"no-proxy no wildcard", "http", "a.h.test", rt("http://p:1", {}, ".h.test,*.h.test"), {}, "http://p:1"},
      {"env NO_PROXY", "http", "h:1", rt("http://p:1", {}, {}), {{"NO_PROXY", "h:1"}}, std::nullopt},
      {"env no_proxy when NO_PROXY empty",
       "http",
       "h:1",
       rt("http://p:1", {}, {}),
       {{"NO_PROXY", ""}, {"no_proxy", "h:1"}},
       std::nullopt},
      {"explicit no-proxy wins over env",
       "http",
       "h:1",
       rt("http://p:1", {}, "other"),
       {{"NO_PROXY", "h:1"}},
       "http://p:1"},
  };
  for (const auto& c : cases) {
    // Built anew for each row and destroyed at the end of the pass, so no row sees the variables
    // of the one before.
    TransportScopedEnv env(c.env);
    EXPECT_EQ(ChooseProxy(c.protocol, c.host, c.rt), c.want) << c.what;
  }
}

// Requests with equal tags share a client, so two settings that need different connections must
// never give the same tag.
TEST(TransportClientTag, DiffersForEverySettingThatShapesTheClient) {
  RuntimeObject base;
  const std::string t0 = GetClientTag(base, "h");
  // Two separate objects with equal settings must agree, or no client would ever be reused.
  EXPECT_EQ(t0, GetClientTag(RuntimeObject{}, "h"));
  // Changes a copy, so each tag differs from t0 by exactly the change passed in.
  auto with = [&](auto change) {
    RuntimeObject r = base;
    change(r);
    return GetClientTag(r, "h");
  };
  const std::vector<std::string> tags = {
      t0,
      GetClientTag(base, "h:1"),
      with([](RuntimeObject& r) { r.IgnoreSSL = true; }),
      with([](RuntimeObject& r) { r.ReadTimeout = 5; }),
      with([](RuntimeObject& r) { r.ConnectTimeout = 5; }),
      with([](RuntimeObject& r) { r.LocalAddr = "127.0.0.1"; }),
      with([](RuntimeObject& r) { r.HttpProxy = "http://p"; }),
      with([](RuntimeObject& r) { r.HttpsProxy = "http://p"; }),
      with([](RuntimeObject& r) { r.NoProxy = "x"; }),
      with([](RuntimeObject& r) { r.Socks5Proxy = "socks5://s"; }),
      with([](RuntimeObject& r) { r.Socks5NetWork = "tcp"; }),
      with([](RuntimeObject& r) { r.MaxIdleConns = 100; }),
      with([](RuntimeObject& r) { r.Key = "k"; }),
      with([](RuntimeObject& r) { r.Cert = "c"; }),
      with([](RuntimeObject& r) { r.CA = "a"; }),
      // Neighbouring values must not run together.
      with([](RuntimeObject& r) {
        // Written without a separator, 1 and 23 here and 12 and 3 in the next entry would both
        // read "123".
        r.ReadTimeout = 1;
        r.ConnectTimeout = 23;
      }),
      with([](RuntimeObject& r) {
        r.ReadTimeout = 12;
        r.ConnectTimeout = 3;
      }),
      with([](RuntimeObject& r) {
        // The same trap for texts: "ab" with "c" and "a" with "bc" both join to "abc".
        r.Key = "ab";
        r.Cert = "c";
      }),
      with([](RuntimeObject& r) {
        r.Key = "a";
        r.Cert = "bc";
      }),
  };
  // Compares every pair, not just each tag with t0. The http and https proxy entries hold the same
  // text, so this also shows that a value is tied to its setting.
  for (std::size_t i = 0; i < tags.size(); ++i) {
    for (std::size_t j = i + 1; j < tags.size(); ++j) EXPECT_NE(tags[i], tags[j]) << i << " vs " << j;
  }
  // Absent and zero/empty values are the same client.
  EXPECT_EQ(with([](RuntimeObject& r) {
              r.ReadTimeout = 0;
              r.HttpProxy = "";
              r.IgnoreSSL = false;
            }),
            t0);
}

// Whether a key was given must survive the copy: 0 and "" arrive as present values, and a key
// nobody set stays absent.
TEST(TransportRuntimeObject, TakesEveryPresentKeyAndNothingWithoutAMap) {
  const RuntimeObject none = NewRuntimeObject(nullptr);
  EXPECT_FALSE(none.ReadTimeout);
  EXPECT_FALSE(none.HttpProxy);
  RuntimeSettingsMap m;
  m.readTimeout = 0;
  m.httpProxy = "";
  m.ca = "pem";
  m.ignoreSSL = true;
  m.maxIdleConns = 100;
  const RuntimeObject rt = NewRuntimeObject(&m);
  EXPECT_EQ(rt.ReadTimeout, 0);  // present zero stays present
  EXPECT_EQ(rt.HttpProxy, "");
  EXPECT_EQ(rt.CA, "pem");
  EXPECT_EQ(rt.IgnoreSSL, true);
  EXPECT_EQ(rt.MaxIdleConns, 100);
  EXPECT_FALSE(rt.ConnectTimeout);
}

// The DEBUG value is split at commas and each name compared as it stands, so a space or a capital
// letter is enough to miss.
TEST(TransportDebugSwitch, FlagNamesMatchExactly) {
  struct Case {
    std::optional<std::string> env;
    bool kettu;
    bool credential;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, false},     {"", false, false},       {"kettu", true, false},  {"credential", false, true},
      {"kettu,credential", true, true}, {" kettu", false, false}, {"Kettu", false, false}, {"x,kettu ", false, false},
      {"sdk,kettu", true, false},
  };
  for (const auto& c : cases) {
    debug::SetGetEnvHook(
        [&](const std::string& name) -> std::optional<std::string> { return name == "DEBUG" ? c.env : std::nullopt; });
    EXPECT_EQ(debug::Init("kettu").On(), c.kettu) << c.env.value_or("<unset>");
    EXPECT_EQ(debug::Init("credential").On(), c.credential) << c.env.value_or("<unset>");
  }
  // The hook refers to the row of the finished loop, so it is removed before anything else can
  // call it.
  debug::SetGetEnvHook(nullptr);
  std::vector<std::string> lines;
  debug::SetPrintHook([&](std::string_view l) { lines.emplace_back(l); });
  debug::Tracer(true)("> {} {}", "GET", "http://h/p");
  debug::Tracer(false)("hidden");
  debug::SetPrintHook(nullptr);
  EXPECT_EQ(lines, std::vector<std::string>{"> GET http://h/p"});
}

// Below one second a single unit is used, with a fraction if needed. From one second up the text
// runs in hours, minutes and seconds, and smaller units are kept even when zero: 62500 ms is
// 1m2.5s and 3600 s is 1h0m0s.
TEST(TransportTexts, DurationLikeTheRuntimeWritesIt) {
  using namespace std::chrono;
  EXPECT_EQ(DurationText(nanoseconds(0)), "0s");
  EXPECT_EQ(DurationText(nanoseconds(10)), "10ns");
  // The two escaped bytes are the micro sign in UTF-8. The s after them is no hex digit, so the
  // escape ends there.
  EXPECT_EQ(DurationText(nanoseconds(1500)), "1.5\xC2\xB5s");
  EXPECT_EQ(DurationText(milliseconds(350)), "350ms");
  EXPECT_EQ(DurationText(microseconds(350250)), "350.25ms");
  EXPECT_EQ(DurationText(milliseconds(62500)), "1m2.5s");
  EXPECT_EQ(DurationText(seconds(60)), "1m0s");
  EXPECT_EQ(DurationText(seconds(3600)), "1h0m0s");
  EXPECT_EQ(DurationText(seconds(3723)), "1h2m3s");
  EXPECT_EQ(DurationText(milliseconds(-1500)), "-1.5s");
}

// Names match without regard to case, and a match replaces the whole value by the mask.
TEST(TransportTexts, MaskCoversCredentialHeadersOnly) {
  for (const char* name : {"Authorization", "proxy-authorization", "x-vorn-bearer-token", "X-VORN-SECURITY-TOKEN",
                           "x-share-token", "X-Client-Secret", "refresh_token", "Cookie"}) {
    EXPECT_TRUE(IsCredentialHeader(name)) << name;
    EXPECT_EQ(MaskedHeaderValue(name, "v"), std::string(kHeaderMask));
  }
  for (const char* name : {"host", "x-vorn-action", "content-type", "x-vorn-signature-nonce"}) {
    EXPECT_FALSE(IsCredentialHeader(name)) << name;
    EXPECT_EQ(MaskedHeaderValue(name, "v"), "v");
  }
}

// A space becomes a plus sign, and other escaped characters are written byte by byte, so the two
// bytes of é give %C3%A9.
TEST(TransportTexts, FormEncodingSortsAndEscapes) {
  EXPECT_EQ(FormEscape("a b~*-_.é/"), "a+b~%2A-_.%C3%A9%2F");
  StringMap m{{"b", "x y"}, {"a", "1"}, {"c", std::nullopt}, {"A", "&="}};
  // Keys sort by byte value, which puts "A" before "a". An absent value still writes its key and
  // the equals sign.
  EXPECT_EQ(FormEncode(m), "A=%26%3D&a=1&b=x+y&c=");
  EXPECT_EQ(FormEncode({}), "");
}

TEST(TransportTexts, LogTemplateReplacesEveryOccurrence) {
  auto clock = std::make_shared<runtime::FakeClock>();
  std::vector<std::string> out;
  Logger logger(
      "", "{method}-{method} {ts} {channel}|{error}", [&](std::string_view l) { out.emplace_back(l); }, clock);
  LogParams p = NewLogParams();
  EXPECT_EQ(p.size(), 17u);
  p["{method}"] = "GET";
  logger.PrintLog(p, clienterror::Plain("boom"));
  // An assertion that stops the test, since the next line reads out[0].
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], "GET-GET 2024-01-02T03:04:05Z |boom");
}

}  // namespace
}  // namespace sylvane::sdk::kettu
