// The drive gateway: endpoint rule, standard headers and their precedence,
// body encoding, authorisation modes, error mapping and body decoding.

#include "sylvane/sdk/gateway-vesk/client.h"

#include <gtest/gtest.h>

#include <regex>

#include "sylvane/sdk/credentials/credentials.h"
#include "sylvane/sdk/kettu/errors.h"
#include "sylvane/sdk/kettu/sdk_error.h"

namespace sylvane::sdk::gateway_vesk {
namespace {

using gateway_spi::InterceptorContextResponse;
using kettu::Json;

const std::string kD = kServiceDomain;

Json VeskTestJson(std::string_view text) {
  auto j = kettu::ParseJson(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : Json();
}

InterceptorContext VeskContext() {
  InterceptorContext c;
  c.Request.Pathname = "/v2/file/get";
  c.Request.Method = "POST";
  c.Request.Version = "2022-03-01";
  c.Request.Action = "GetFile";
  c.Request.UserAgent = "UA/1";
  c.Request.AuthType = "AK";
  c.Request.ReqBodyType = "json";
  c.Request.BodyType = "json";
  return c;
}

TEST(VeskEndpoint, RuleTable) {
  struct Case {
    std::optional<std::string> endpoint;
    std::optional<std::string> network;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "api." + kD},
      {"", "", "api." + kD},
      {std::nullopt, "vpc", "api-vpc." + kD},
      {"", "vpc", "api-vpc." + kD},
      {std::nullopt, "VPC", "api." + kD},
      {"tenant1.api." + kD, "vpc", "tenant1.api-vpc." + kD},
      {"admin." + kD, "vpc", "admin-vpc." + kD},
      {"admin." + kD, "public", "admin." + kD},
      {"tenant1.api." + kD, "VPC", "tenant1.api." + kD},
      {"drive.example.test", "vpc", "drive.example.test"},
      {"127.0.0.1:8080", std::nullopt, "127.0.0.1:8080"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Client::GetEndpoint(c.network, c.endpoint), c.want)
        << c.endpoint.value_or("<absent>") << " / " << c.network.value_or("<absent>");
  }
  Client gw;
  gateway_spi::AttributeMap attrs;
  InterceptorContext ctx = VeskContext();
  ctx.Configuration.Network = "vpc";
  EXPECT_FALSE(gw.ModifyConfiguration(ctx, attrs));
  EXPECT_EQ(ctx.Configuration.Endpoint, "api-vpc." + kD);
}

TEST(VeskHeaders, StandardHeadersAndPrecedence) {
  struct Case {
    const char* what;
    StringMap caller;
    std::map<std::string, std::optional<std::string>> want;  // nullopt: not present
  };
  const std::vector<Case> cases = {
      {"defaults",
       {},
       {{"accept", "application/json"},
        {"user-agent", "UA/1"},
        {"x-vorn-signature-method", "HMAC-SHA1"},
        {"x-vorn-signature-version", "1.0"},
        {"x-vorn-version", "2022-03-01"},
        {"x-vorn-action", "GetFile"},
        {"host", "api." + kD},
        {"content-type", std::nullopt}}},
      {"caller wins",
       {{"user-agent", "mine"}, {"accept", "text/plain"}, {"x-vorn-action", "Other"}},
       {{"user-agent", "mine"}, {"accept", "text/plain"}, {"x-vorn-action", "Other"}}},
      {"absent caller value keeps the standard one",
       {{"user-agent", std::nullopt}, {"host", std::nullopt}},
       {{"user-agent", "UA/1"}, {"host", "api." + kD}}},
      {"caller host", {{"host", "127.0.0.1:9"}}, {{"host", "127.0.0.1:9"}}},
      {"caller content-type kept without body", {{"content-type", "x/y"}}, {{"content-type", "x/y"}}},
      {"other caller headers pass", {{"x-share-token", "s"}}, {{"x-share-token", "s"}}},
  };
  for (const auto& c : cases) {
    Client gw;
    gateway_spi::AttributeMap attrs;
    InterceptorContext ctx = VeskContext();
    ctx.Request.Headers = c.caller;
    ASSERT_FALSE(gw.ModifyConfiguration(ctx, attrs));
    ASSERT_FALSE(gw.ModifyRequest(ctx, attrs)) << c.what;
    const StringMap& h = *ctx.Request.Headers;
    for (const auto& [name, want] : c.want) {
      auto it = h.find(name);
      if (!want) {
        EXPECT_TRUE(it == h.end() || !it->second) << c.what << ": " << name;
      } else {
        ASSERT_NE(it, h.end()) << c.what << ": " << name;
        EXPECT_EQ(it->second, want) << c.what << ": " << name;
      }
    }
    EXPECT_TRUE(std::regex_match(h.at("x-vorn-signature-nonce").value_or(""), std::regex("^[0-9a-f]{32}$")));
    EXPECT_TRUE(std::regex_match(h.at("date").value_or(""),
                                 std::regex(R"(^[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT$)")));
    EXPECT_EQ(h.count("Authorization"), 0u) << c.what;  // no credential: no authorisation
  }
}

TEST(VeskBody, EncodingByKind) {
  struct Case {
    const char* what;
    std::optional<std::string> req_body_type;
    std::optional<Json> body;
    std::shared_ptr<kettu::Stream> stream;
    std::optional<std::string> want_body;  // nullopt: no stream
    std::optional<std::string> want_type;
  };
  const std::vector<Case> cases = {
      {"json map", "json", VeskTestJson(R"({"b":"<x>","a":123456789012345678901})"), nullptr,
       R"({"a":123456789012345678901,"b":"<x>"})", "application/json; charset=utf-8"},
      {"json text unchanged", "json", Json("raw text"), nullptr, "raw text", "application/json; charset=utf-8"},
      {"form", "formData", VeskTestJson(R"({"b":"x y","a":[1,2]})"), nullptr, "a.1=1&a.2=2&b=x+y",
       "application/x-www-form-urlencoded"},
      {"form when type absent", std::nullopt, VeskTestJson(R"({"a":1})"), nullptr, "a=1",
       "application/x-www-form-urlencoded"},
      {"stream wins", "json", VeskTestJson(R"({"a":1})"), kettu::StreamOf("bytes"), "bytes",
       "application/octet-stream"},
      {"nothing", "json", std::nullopt, nullptr, std::nullopt, "caller/type"},
  };
  for (const auto& c : cases) {
    Client gw;
    gateway_spi::AttributeMap attrs;
    InterceptorContext ctx = VeskContext();
    ctx.Request.Headers = StringMap{{"content-type", "caller/type"}};
    ctx.Request.ReqBodyType = c.req_body_type;
    ctx.Request.Body = c.body;
    ctx.Request.Stream = c.stream;
    ASSERT_FALSE(gw.ModifyRequest(ctx, attrs)) << c.what;
    EXPECT_EQ(ctx.Request.Headers->at("content-type"), c.want_type) << c.what;
    if (c.want_body) {
      ASSERT_TRUE(ctx.Request.Stream) << c.what;
      EXPECT_EQ(*kettu::ReadAll(*ctx.Request.Stream), *c.want_body) << c.what;
    } else {
      EXPECT_FALSE(ctx.Request.Stream) << c.what;
    }
  }
  Client gw;
  gateway_spi::AttributeMap attrs;
  InterceptorContext ctx = VeskContext();
  ctx.Request.ReqBodyType = "formData";
  ctx.Request.Body = VeskTestJson("[1,2]");
  auto err = gw.ModifyRequest(ctx, attrs);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(kettu::ErrDecode));
}

std::shared_ptr<credentials::Credential> VeskCredential(credentials::Config c) {
  auto r = credentials::NewCredential(c);
  EXPECT_TRUE(r.has_value());
  return r ? *r : nullptr;
}

TEST(VeskAuth, BearerAnonymousAndKeyModeHeaders) {
  Client gw;
  gateway_spi::AttributeMap attrs;
  {
    InterceptorContext ctx = VeskContext();
    ctx.Request.Credential = VeskCredential(credentials::Config().SetType("bearer").SetBearerToken("T"));
    ASSERT_FALSE(gw.ModifyRequest(ctx, attrs));
    EXPECT_EQ(ctx.Request.Headers->at("x-vorn-bearer-token"), "T");
    EXPECT_EQ(ctx.Request.Headers->at("Authorization"), "Bearer T");
    EXPECT_EQ(ctx.Request.Headers->at("x-vorn-signature-method"), "HMAC-SHA1");
  }
  {
    InterceptorContext ctx = VeskContext();
    ctx.Request.AuthType = "Anonymous";
    ctx.Request.Credential = VeskCredential(credentials::Config().SetType("bearer").SetBearerToken("T"));
    ASSERT_FALSE(gw.ModifyRequest(ctx, attrs));
    EXPECT_EQ(ctx.Request.Headers->count("Authorization"), 0u);
    EXPECT_EQ(ctx.Request.Headers->count("x-vorn-bearer-token"), 0u);
  }
  {
    InterceptorContext ctx = VeskContext();
    ctx.Request.Credential =
        VeskCredential(credentials::Config().SetType("access_key").SetAccessKeyId("AK").SetAccessKeySecret("SK"));
    ASSERT_FALSE(gw.ModifyRequest(ctx, attrs));
    EXPECT_EQ(ctx.Request.Headers->count("x-vorn-security-token"), 0u);
    EXPECT_TRUE(std::regex_match(ctx.Request.Headers->at("Authorization").value_or(""),
                                 std::regex(R"(^vorn AK:[A-Za-z0-9+/]{27}=$)")));
  }
  {
    // A failing credential getter ends the attempt with its error.
    struct Broken : credentials::Credential {
      clienterror::Result<std::optional<std::string>> GetAccessKeyId() override { return std::string("id"); }
      clienterror::Result<std::optional<std::string>> GetAccessKeySecret() override {
        return std::unexpected(clienterror::Plain("no secret"));
      }
      std::optional<std::string> GetBearerToken() override { return std::nullopt; }
      clienterror::Result<credentials::CredentialModel> GetCredential() override {
        return std::unexpected(clienterror::Plain("x"));
      }
      clienterror::Result<std::optional<std::string>> GetSecurityToken() override { return std::nullopt; }
      std::optional<std::string> GetType() override { return std::nullopt; }
    };
    InterceptorContext ctx = VeskContext();
    ctx.Request.Credential = std::make_shared<Broken>();
    auto err = gw.ModifyRequest(ctx, attrs);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "no secret");
  }
}

TEST(VeskSignature, CanonicalPieces) {
  EXPECT_EQ(Client::BuildCanonicalizedResource("/p", StringMap{{"b", "2"}, {"a", ""}, {"c", std::nullopt}}),
            "/p?a&b=2&c");
  EXPECT_EQ(Client::BuildCanonicalizedResource("/p", std::nullopt), "/p");
  EXPECT_EQ(Client::BuildCanonicalizedResource("/p", StringMap{}), "/p");
  EXPECT_EQ(Client::BuildCanonicalizedResource(std::nullopt, StringMap{{"k", "v=1&x"}}), "?k=v=1&x");
  const StringMap std_headers = {{"accept", "application/json"},  {"date", "D"},
                                 {"content-type", " t "},         {"x-vorn-version", "v"},
                                 {"x-vorn-action", "A"},          {"x-vorn-signature-method", "HMAC-SHA1"},
                                 {"x-vorn-signature-nonce", "N"}, {"x-vorn-signature-version", "1.0"},
                                 {"x-vorn-custom", "  padded  "}, {"host", "h"}};
  EXPECT_EQ(Client::BuildCanonicalizedHeaders(std_headers),
            "application/json\n\n t \nD\nx-vorn-action:A\nx-vorn-custom:padded\nx-vorn-signature-method:HMAC-SHA1\n"
            "x-vorn-signature-nonce:N\nx-vorn-signature-version:1.0\nx-vorn-version:v\n");
  EXPECT_EQ(Client::BuildCanonicalizedHeaders(StringMap{{"accept", "a"}}), "a\n\n\n\n:\n");
  // A second key differing only in case is dropped; a capitalised key gives
  // an empty value.
  EXPECT_EQ(Client::GetSignedHeaders(StringMap{{"X-Vorn-A", "1"}, {"x-vorn-a", "2"}}),
            std::vector<std::string>{"x-vorn-a"});
  EXPECT_EQ(Client::BuildCanonicalizedHeaders(StringMap{{"X-Vorn-B", "1"}}), "\n\n\n\nx-vorn-b:\n");
}

TEST(VeskResponse, ErrorStatusesBecomeSdkErrors) {
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> rid;
    std::string code;
    std::string message;
    std::string data;
  };
  const std::vector<Case> cases = {
      {404, R"({"code":"C","message":"M"})", "R", "C", "M",
       R"({"code":"C","message":"M","requestId":"R","statusCode":404})"},
      {400, R"({"Code":"Big","code":"small","message":"m"})", std::nullopt, "Big", "m",
       R"({"Code":"Big","code":"small","message":"m","requestId":null,"statusCode":400})"},
      {503, R"({"x":"<&>"})", "r", "<nil>", "<nil>", R"({"requestId":"r","statusCode":503,"x":"<&>"})"},
      {429, R"({"code":12.50,"Message":null,"message":"mm","statusCode":1})", std::nullopt, "12.50", "mm",
       R"({"Message":null,"code":12.50,"message":"mm","requestId":null,"statusCode":429})"},
  };
  for (const auto& c : cases) {
    Client gw;
    gateway_spi::AttributeMap attrs;
    InterceptorContext ctx = VeskContext();
    InterceptorContextResponse resp;
    resp.StatusCode = c.status;
    resp.Headers = StringMap{};
    if (c.rid) (*resp.Headers)["x-ca-request-id"] = c.rid;
    resp.Body = kettu::StreamOf(c.body);
    ctx.Response = resp;
    auto err = gw.ModifyResponse(ctx, attrs);
    ASSERT_TRUE(err) << c.body;
    const kettu::SDKError* e = kettu::AsSDKError(err);
    ASSERT_NE(e, nullptr) << err.Text();
    EXPECT_EQ(e->StatusCode, c.status);
    EXPECT_EQ(e->Code, c.code) << c.body;
    EXPECT_EQ(e->Message, c.message) << c.body;
    EXPECT_EQ(e->Data, c.data) << c.body;
  }
}

TEST(VeskResponse, BodiesThatAreNotJsonObjectsAreDecodeErrors) {
  for (const std::string body : {"<html>503</html>", "", "[1,2]", "\"text\""}) {
    Client gw;
    gateway_spi::AttributeMap attrs;
    InterceptorContext ctx = VeskContext();
    InterceptorContextResponse resp;
    resp.StatusCode = 503;
    resp.Body = kettu::StreamOf(body);
    ctx.Response = resp;
    auto err = gw.ModifyResponse(ctx, attrs);
    ASSERT_TRUE(err) << body;
    EXPECT_EQ(kettu::AsSDKError(err), nullptr) << body;
    EXPECT_TRUE(err.Is(kettu::ErrDecode)) << body << ": " << err.Text();
  }
}

TEST(VeskResponse, DecodingByBodyType) {
  struct Case {
    int status;
    std::string body_type;
    std::string body;
    int want_index;  // variant index of DeserializedBody
    std::string want_text;
  };
  const std::vector<Case> cases = {
      {200, "json", R"({"a":12.50})", 4, R"({"a":12.50})"},
      {200, "array", "[1]", 4, "[1]"},
      {200, "json", "", 0, ""},
      {204, "json", "ignored", 0, ""},
      {200, "string", "text", 3, "text"},
      {200, "none", "", 3, ""},
      {302, "other", "moved", 3, "moved"},
      {200, "byte", "\x01\x02", 2, "\x01\x02"},
      {200, "binary", "raw", 1, "raw"},
  };
  for (const auto& c : cases) {
    Client gw;
    gateway_spi::AttributeMap attrs;
    InterceptorContext ctx = VeskContext();
    ctx.Request.BodyType = c.body_type;
    InterceptorContextResponse resp;
    resp.StatusCode = c.status;
    resp.Body = kettu::StreamOf(c.body);
    ctx.Response = resp;
    ASSERT_FALSE(gw.ModifyResponse(ctx, attrs)) << c.body_type;
    const auto& d = ctx.Response->DeserializedBody;
    ASSERT_EQ(static_cast<int>(d.index()), c.want_index) << c.body_type << " " << c.status;
    if (const auto* j = std::get_if<Json>(&d)) {
      EXPECT_EQ(kettu::WriteJson(*j), c.want_text);
    }
    if (const auto* s = std::get_if<std::string>(&d)) {
      EXPECT_EQ(*s, c.want_text);
    }
    if (const auto* b = std::get_if<gateway_spi::Bytes>(&d)) {
      EXPECT_EQ(b->data, c.want_text);
    }
    if (const auto* st = std::get_if<std::shared_ptr<kettu::Stream>>(&d)) {
      EXPECT_EQ(*kettu::ReadAll(**st), c.want_text);
    }
  }
  Client gw;
  gateway_spi::AttributeMap attrs;
  InterceptorContext ctx = VeskContext();
  InterceptorContextResponse resp;
  resp.StatusCode = 200;
  resp.Body = kettu::StreamOf("{broken");
  ctx.Response = resp;
  auto err = gw.ModifyResponse(ctx, attrs);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(kettu::ErrDecode));
}

TEST(VeskContextText, LeavesOutCredentialsAndSecrets) {
  Client gw;
  gateway_spi::AttributeMap attrs;
  InterceptorContext ctx = VeskContext();
  ctx.Request.Headers = StringMap{{"x-share-token", "share-secret"}};
  ctx.Request.Body = VeskTestJson(R"({"a":1})");
  ctx.Request.Credential = VeskCredential(credentials::Config()
                                              .SetType("sts")
                                              .SetAccessKeyId("AK")
                                              .SetAccessKeySecret("SK-SECRET")
                                              .SetSecurityToken("ST-SECRET"));
  ASSERT_FALSE(gw.ModifyConfiguration(ctx, attrs));
  ASSERT_FALSE(gw.ModifyRequest(ctx, attrs));
  const std::string text = ctx.String();
  for (const char* secret : {"SK-SECRET", "ST-SECRET", "share-secret", "vorn AK:"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
  EXPECT_NE(text.find("\"x-vorn-action\": \"GetFile\""), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("{\n   \"request\": {\n      \"headers\": {")) << text;
  EXPECT_NE(text.find("\"configuration\": {\n      \"endpoint\": \"api."), std::string::npos) << text;
  EXPECT_EQ(gateway_spi::AttributeMap().String(), "{\n   \"attributes\": {},\n   \"key\": {}\n}");
}

TEST(VeskBase, SupportsNothing) {
  gateway_spi::Client base;
  gateway_spi::AttributeMap attrs;
  InterceptorContext ctx;
  EXPECT_FALSE(base.Init());
  EXPECT_EQ(base.ModifyConfiguration(ctx, attrs).Text(), "No Support!");
  EXPECT_EQ(base.ModifyRequest(ctx, attrs).Text(), "No Support!");
  EXPECT_EQ(base.ModifyResponse(ctx, attrs).Text(), "No Support!");
}

}  // namespace
}  // namespace sylvane::sdk::gateway_vesk
