#include "sylvane/sdk/morvellan-openapi/client.h"

#include <gtest/gtest.h>

#include <vector>

#include "sylvane/sdk/gateway-spi/client.h"
#include "sylvane/sdk/kettu/sdk_error.h"
#include "sylvane/sdk/kettu/transport.h"
#include "sylvane/sdk/kettu/validate.h"

namespace sylvane::sdk::openapi {
namespace {

TEST(OpenApiClientTest, InitWithoutConfig) {
  Client c;
  auto err = c.Init(nullptr);
  ASSERT_TRUE(err);
  const auto* e = kettu::AsSDKError(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "ParameterMissing");
  EXPECT_EQ(e->Message, "'config' can not be unset");
}

TEST(OpenApiClientTest, CredentialChoice) {
  {
    Config config;
    config.SetAccessKeyId("id").SetAccessKeySecret("secret").SetSecurityToken("tok").SetBearerToken("b");
    Client c;
    ASSERT_FALSE(c.Init(&config));
    EXPECT_EQ(config.Type, "sts");
    EXPECT_EQ(c.GetType(), "sts");
    EXPECT_EQ(*c.GetSecurityToken(), "tok");
  }
  {
    Config config;
    config.SetAccessKeyId("id").SetAccessKeySecret("secret");
    Client c;
    ASSERT_FALSE(c.Init(&config));
    EXPECT_EQ(config.Type, "access_key");
    EXPECT_EQ(*c.GetAccessKeyId(), "id");
  }
  {
    Config config;
    config.SetAccessKeyId("id").SetBearerToken("bearer-token");
    Client c;
    ASSERT_FALSE(c.Init(&config));
    EXPECT_EQ(c.GetType(), "bearer");
    EXPECT_EQ(c.GetBearerToken(), "bearer-token");
    EXPECT_FALSE(config.Type.has_value());
  }
  {
    Config config;
    Client c;
    ASSERT_FALSE(c.Init(&config));
    EXPECT_FALSE(c.Credential);
    EXPECT_EQ(*c.GetAccessKeyId(), "");
    EXPECT_EQ(*c.GetAccessKeySecret(), "");
    EXPECT_EQ(*c.GetSecurityToken(), "");
    EXPECT_EQ(c.GetBearerToken(), "");
    EXPECT_EQ(c.GetType(), "");
  }
}

TEST(OpenApiClientTest, RuntimeSettingsPrecedence) {
  Config config;
  config.SetConnectTimeout(3).SetReadTimeout(20000).SetMaxIdleConns(100).SetHttpsProxy("http://p:1").SetCa("CA");
  Client c;
  ASSERT_FALSE(c.Init(&config));

  RuntimeOptions zero;
  zero.SetConnectTimeout(0).SetHttpsProxy("");
  auto m = c.BuildRuntimeSettings(zero);
  EXPECT_EQ(m.connectTimeout, 0);  // a set option wins even when zero
  EXPECT_EQ(m.httpsProxy, "");
  EXPECT_EQ(m.readTimeout, 20000);  // absent option: the client's value
  EXPECT_EQ(m.maxIdleConns, 100);
  EXPECT_EQ(m.ca, "CA");
  // The client's roots travel with each request without a copy.
  ASSERT_TRUE(c.Ca);
  EXPECT_EQ(m.ca->str().data(), c.Ca->str().data());
  EXPECT_EQ(m.key, "");  // neither: the default
  EXPECT_EQ(m.socks5Proxy, "");
  EXPECT_EQ(m.retry->retryable, false);
  EXPECT_EQ(m.retry->maxAttempts, 3);
  EXPECT_EQ(m.backoff->policy, "no");
  EXPECT_EQ(m.backoff->period, 1);
  EXPECT_EQ(m.ignoreSSL, false);
  EXPECT_FALSE(m.localAddr.has_value());  // not passed on

  RuntimeOptions facade;
  facade.SetAutoretry(false).SetConnectTimeout(10000).SetReadTimeout(20000).SetLocalAddr("10.0.0.1");
  m = c.BuildRuntimeSettings(facade);
  EXPECT_EQ(m.connectTimeout, 10000);
  EXPECT_FALSE(m.localAddr.has_value());

  RuntimeOptions own_roots;
  own_roots.SetCa("MINE");
  EXPECT_EQ(c.BuildRuntimeSettings(own_roots).ca, "MINE");  // a call's own roots win

  Client bare;
  Config empty;
  ASSERT_FALSE(bare.Init(&empty));
  m = bare.BuildRuntimeSettings(RuntimeOptions{});
  EXPECT_EQ(m.connectTimeout, 0);
  EXPECT_EQ(m.readTimeout, 0);
}

TEST(OpenApiClientTest, CheckConfigAndUserAgent) {
  Client c;
  Config config;
  ASSERT_FALSE(c.Init(&config));
  auto err = c.CheckConfig(&config);
  ASSERT_TRUE(err);
  EXPECT_EQ(kettu::AsSDKError(err)->Message, "'config.endpoint' can not be empty");
  config.SetEndpoint("api.example.test");
  EXPECT_FALSE(c.CheckConfig(&config));
  c.EndpointRule = "regional";
  EXPECT_FALSE(c.CheckConfig(nullptr));

  EXPECT_EQ(c.GetUserAgent(), kettu_utils::DefaultUserAgent());
  c.UserAgent = "";
  EXPECT_EQ(c.GetUserAgent(), kettu_utils::DefaultUserAgent());
  c.UserAgent = "App/1";
  EXPECT_EQ(c.GetUserAgent(), kettu_utils::DefaultUserAgent() + " App/1");
}

TEST(OpenApiClientTest, ExecuteValidatesParamsFirst) {
  Client c;
  Config config;
  ASSERT_FALSE(c.Init(&config));
  Params p;
  p.SetVersion("v").SetProtocol("HTTPS");
  auto r = c.Execute(p, OpenApiRequest{}, RuntimeOptions{});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kettu::ErrValidation));
  EXPECT_EQ(r.error().Text(), "action should be setted");
  p.SetAction("A").SetPathname("/").SetMethod("POST").SetAuthType("AK").SetBodyType("json");
  r = c.Execute(p, OpenApiRequest{}, RuntimeOptions{});
  EXPECT_EQ(r.error().Text(), "reqBodyType should be setted");
}

TEST(OpenApiClientTest, OneShotHeadersAreTakenOnce) {
  Client c;
  EXPECT_FALSE(c.GetRpcHeaders().has_value());
  ASSERT_FALSE(c.SetRpcHeaders(StringMap{{"a", "1"}}));
  auto h = c.GetRpcHeaders();
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->at("a"), "1");
  EXPECT_FALSE(c.GetRpcHeaders().has_value());
}

TEST(OpenApiClientTest, ConfigTextFormHasNoSecrets) {
  Config config;
  config.SetAccessKeyId("id")
      .SetAccessKeySecret("SECRET")
      .SetSecurityToken("TOKEN")
      .SetBearerToken("BEARER")
      .SetKey("PRIVATE KEY")
      .SetEndpoint("e")
      .SetReadTimeout(5);
  const std::string text = config.String();
  for (const char* hidden : {"SECRET", "TOKEN", "BEARER", "PRIVATE KEY"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  }
  EXPECT_EQ(text, "{\n   \"accessKeyId\": \"id\",\n   \"readTimeout\": 5,\n   \"endpoint\": \"e\"\n}");
  EXPECT_EQ(config.GoString(), text);
  Params p;
  p.SetAction("GetFile").SetStyle("ROA");
  EXPECT_EQ(p.String(), "{\n   \"action\": \"GetFile\",\n   \"style\": \"ROA\"\n}");
}

// A gateway that leaves the request as it is and the body unread.
class PassGateway final : public gateway_spi::ClientInterface {
 public:
  clienterror::Error ModifyConfiguration(gateway_spi::InterceptorContext&, gateway_spi::AttributeMap&) override {
    return {};
  }
  clienterror::Error ModifyRequest(gateway_spi::InterceptorContext& ctx, gateway_spi::AttributeMap&) override {
    ctx.Request.Headers = StringMap{{"host", "127.0.0.1:9"}};
    return {};
  }
  clienterror::Error ModifyResponse(gateway_spi::InterceptorContext&, gateway_spi::AttributeMap&) override {
    return {};
  }
};

TEST(OpenApiClientTest, AnswersReadWholeAreLimitedStreamedOnesAreNot) {
  std::vector<std::int64_t> limits;
  kettu::SetSendHook([&](kettu::SendFunction) -> kettu::SendFunction {
    return [&](const kettu::HttpRequest& r) -> clienterror::Result<kettu::Response> {
      limits.push_back(r.max_body);
      kettu::Response resp;
      resp.StatusCode = 200;
      resp.Body = kettu::StreamOf("{}");
      return resp;
    };
  });
  Client c;
  Config config;
  config.SetEndpoint("127.0.0.1:9").SetProtocol("http");
  ASSERT_FALSE(c.Init(&config));
  ASSERT_FALSE(c.SetGatewayClient(std::make_shared<PassGateway>()));
  Params p;
  p.SetAction("A").SetVersion("v").SetProtocol("http").SetPathname("/p").SetMethod("POST").SetAuthType("Anonymous");
  p.SetReqBodyType("json").SetStyle("ROA");
  for (const char* type : {"json", "binary"}) {
    p.SetBodyType(type);
    EXPECT_TRUE(c.Execute(p, OpenApiRequest{}, RuntimeOptions{}).has_value()) << type;
    EXPECT_TRUE(c.DoRequest(p, OpenApiRequest{}, RuntimeOptions{}).has_value()) << type;
  }
  kettu::SetSendHook(nullptr);
  const std::int64_t limit = kettu::kDefaultMaxResponseBytes;
  EXPECT_EQ(limits, (std::vector<std::int64_t>{limit, limit, 0, 0}));
}

TEST(OpenApiClientTest, CallApiWithoutParams) {
  Client c;
  auto r = c.CallApi(nullptr, OpenApiRequest{}, RuntimeOptions{});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(kettu::AsSDKError(r.error())->Message, "'params' can not be unset");
}

}  // namespace
}  // namespace sylvane::sdk::openapi
