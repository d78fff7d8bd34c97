// The domain administration and identity operations that depart from JSON
// in, JSON out, the wire quirks of their records and bad answers, against
// the recording stand-in (drive_stub.py).

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "sylvane/sdk/kettu/errors.h"
#include "sylvane/sdk/kettu/record.h"
#include "sylvane/sdk/kettu/sdk_error.h"
#include "sylvane/sdk/vesk-sdk/client.h"
#include "sylvane/sdk/vesk-sdk/admin.h"
#include "sylvane/sdk/vesk-sdk/drive_ops.h"
#include "sylvane/sdk/vesk-sdk/identity.h"
#include "tests/sdk/drive/drive_stub_fixture.h"

namespace sylvane::sdk::vesk {
namespace {

// What an answer left in its response record: the body's text form, the
// text itself, or "-" when the record has no body field.
template <class Resp>
clienterror::Result<std::string> Shown(clienterror::Result<std::shared_ptr<Resp>> r) {
  if (!r) return std::unexpected(r.error());
  if constexpr (requires { (*r)->Body; }) {
    using Body = std::remove_cvref_t<decltype((*r)->Body)>;
    if constexpr (std::is_same_v<Body, std::optional<std::string>>) {
      return (*r)->Body.value_or("<absent>");
    } else {
      return (*r)->Body ? (*r)->Body->String() : std::string("<absent>");
    }
  } else {
    return std::string("-");
  }
}

class AdminIdentityTest : public DriveStubTest {
 protected:
  void SetUp() override {
    DriveStubTest::SetUp();
    client_ = MakeClient([](openapi::Config& c) { c.SetBearerToken("T"); });
  }

  std::unique_ptr<Client> client_;
};

struct VariantCase {
  const char* name;
  std::function<clienterror::Result<std::string>(Client&, const std::shared_ptr<StringMap>&, const RuntimeOptions&)>
      call;
  const char* answer_path;  // scripted answer: path, body, content type
  const char* answer;
  const char* answer_type;
  const char* method;
  const char* path;  // with the query as sent
  bool is_signed;
  std::optional<std::string> content_type;  // nullopt: none sent
  std::optional<std::string> body;          // the exact bytes; nullopt: no body
  const char* shown;                        // what the response record holds
};

TEST_F(AdminIdentityTest, VariantsSendAndReadAsTheirOperationSays) {
  const std::string json = "application/json; charset=utf-8";
  const std::string raw("\0\xff{not json}", 12);
  const VariantCase cases[] = {
      {"AccountToken is anonymous",
       [](Client& c, auto& h, auto& rt) {
         return Shown(c.AccountTokenWithOptions(AccountTokenRequest{}.SetRefreshToken("R").SetGrantType("g"), h, rt));
       },
       "/v2/account/token", R"({"access_token":"AT","refresh_token":"RT","user_id":"u"})", "application/json", "POST",
       "/v2/account/token", false, json, R"({"grant_type":"g","refresh_token":"R"})", "{\n   \"user_id\": \"u\"\n}"},
      {"AccountWxCallbackGet is a signed GET with a text answer",
       [](Client& c, auto& h, auto& rt) {
         return Shown(c.AccountWxCallbackGetWithOptions(
             AccountWxCallbackGetRequest{}.SetEchostr("e 1").SetNonce("").SetTimestamp("9"), h, rt));
       },
       "/v2/account/wx_callback", "echo <e 1> & done", "text/plain", "GET",
       "/v2/account/wx_callback?echostr=e+1&nonce=&timestamp=9", true, std::nullopt, std::nullopt, "echo <e 1> & done"},
      {"AccountWxCallbackGet with nothing set",
       [](Client& c, auto& h, auto& rt) {
         return Shown(c.AccountWxCallbackGetWithOptions(AccountWxCallbackGetRequest{}, h, rt));
       },
       "/v2/account/wx_callback", "", "text/plain", "GET", "/v2/account/wx_callback", true, std::nullopt, std::nullopt,
       "<absent>"},
      {"AccountWxCallbackPost sends the bytes themselves",
       [&raw](Client& c, auto& h, auto& rt) {
         return Shown(c.AccountWxCallbackPostWithOptions(
             AccountWxCallbackPostRequest{}.SetBody(raw).SetMsgSignature("s").SetTimestamp("1"), h, rt));
       },
       "/v2/account/wx_callback", "success", "text/plain", "POST",
       "/v2/account/wx_callback?msg_signature=s&timestamp=1", false, json, raw, "success"},
      {"AccountWxCallbackPost with an empty body",
       [](Client& c, auto& h, auto& rt) {
         return Shown(c.AccountWxCallbackPostWithOptions(AccountWxCallbackPostRequest{}.SetBody(""), h, rt));
       },
       "/v2/account/wx_callback", "ok", "text/plain", "POST", "/v2/account/wx_callback", false, json, "", "ok"},
      {"AccountWxCallbackPost with the body unset",
       [](Client& c, auto& h, auto& rt) {
         return Shown(c.AccountWxCallbackPostWithOptions(AccountWxCallbackPostRequest{}.SetNonce("n"), h, rt));
       },
       "/v2/account/wx_callback", "ok", "text/plain", "POST", "/v2/account/wx_callback?nonce=n", false, std::nullopt,
       std::nullopt, "ok"},
      {"GetUserAvatar reads a binary answer and keeps none of it",
       [](Client& c, auto& h, auto& rt) {
         return Shown(c.GetUserAvatarWithOptions(GetUserAvatarRequest{}.SetUserId("u/1"), h, rt));
       },
       "/v2/user/get_avatar", "PNG bytes", "image/png", "GET", "/v2/user/get_avatar?user_id=u%2F1", true, std::nullopt,
       std::nullopt, "-"},
      {"ListRole sends headers only", [](Client& c, auto& h, auto& rt) { return Shown(c.ListRoleWithOptions(h, rt)); },
       "/v2/role/list", R"({"items":[{"role_id":"r1","name":"n"}],"next_marker":"m"})", "application/json", "POST",
       "/v2/role/list", true, std::nullopt, std::nullopt,
       "{\n   \"items\": [\n      {\n         \"name\": \"n\",\n         \"role_id\": \"r1\"\n      }\n   ]\n"
       "}"},
      {"GetDomainQuota has no request",
       [](Client& c, auto& h, auto& rt) { return Shown(c.GetDomainQuotaWithOptions(h, rt)); }, "/v2/domain/get_quota",
       R"({"size_quota":5,"size_used":"3"})", "application/json", "POST", "/v2/domain/get_quota", true, std::nullopt,
       std::nullopt, "{\n   \"size_quota\": 5,\n   \"size_used\": 3\n}"},
      {"GetDomainSummary keeps numbers as their text",
       [](Client& c, auto& h, auto& rt) { return Shown(c.GetDomainSummaryWithOptions(h, rt)); },
       "/v2/statistics/summary", R"({"drive_count":12,"used_size":12.50,"state":true})", "application/json", "POST",
       "/v2/statistics/summary", true, std::nullopt, std::nullopt,
       "{\n   \"drive_count\": \"12\",\n   \"state\": \"true\",\n   \"used_size\": \"12.50\"\n}"},
      {"GetUpgradeTask has no request",
       [](Client& c, auto& h, auto& rt) { return Shown(c.GetUpgradeTaskWithOptions(h, rt)); },
       "/v2/domain/get_upgrade_task", R"({"begin_time":"7"})", "application/json", "POST",
       "/v2/domain/get_upgrade_task", true, std::nullopt, std::nullopt, "{\n   \"begin_time\": \"7\"\n}"},
      {"ReportFileEvent is anonymous",
       [](Client& c, auto& h, auto& rt) {
         return Shown(c.ReportFileEventWithOptions(ReportFileEventRequest{}.SetEventType("play"), h, rt));
       },
       "/v2/report_event", R"({"ignored":1})", "application/json", "POST", "/v2/report_event", false, json,
       R"({"event_type":"play"})", "-"},
      {"GroupUpdateName sends name, never group_name",
       [](Client& c, auto& h, auto& rt) {
         return Shown(c.GroupUpdateNameWithOptions(GroupUpdateNameRequest{}.SetGroupId("g").SetName("n"), h, rt));
       },
       "/v2/group/update_name", "{}", "application/json", "POST", "/v2/group/update_name", true, json,
       R"({"group_id":"g","name":"n"})", "-"},
      {"UpdateUser sends an absent map value as null",
       [](Client& c, auto& h, auto& rt) {
         return Shown(c.UpdateUserWithOptions(
             UpdateUserRequest{}.SetUserId("u").SetUserData(StringMap{{"a", std::nullopt}, {"b", "x"}}), h, rt));
       },
       "/v2/user/update", "{}", "application/json", "POST", "/v2/user/update", true, json,
       R"({"user_data":{"a":null,"b":"x"},"user_id":"u"})", "{}"},
      {"UpdateUser sends an empty map as {}",
       [](Client& c, auto& h, auto& rt) {
         return Shown(c.UpdateUserWithOptions(UpdateUserRequest{}.SetUserData(StringMap{}), h, rt));
       },
       "/v2/user/update", "", "application/json", "POST", "/v2/user/update", true, json, R"({"user_data":{}})",
       "<absent>"},
      {"UserGeneralSearch sends empty lists and an empty range",
       [](Client& c, auto& h, auto& rt) {
         return Shown(c.UserGeneralSearchWithOptions(UserGeneralSearchRequest{}
                                                         .SetParentGroupIdList(kettu::TextList{})
                                                         .SetExtraReturnInfo(kettu::TextList{})
                                                         .SetExpiredAtRange(Int64Range{}),
                                                     h, rt));
       },
       "/v2/user/general_search", "{}", "application/json", "POST", "/v2/user/general_search", true, json,
       R"({"expired_at_range":{},"extra_return_info":[],"parent_group_id_list":[]})", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Script(c.answer_path, 200, c.answer, c.answer_type);
    auto shown = c.call(*client_, NoHeaders(), runtime_);
    ASSERT_TRUE(shown.has_value()) << shown.error().Text();
    EXPECT_EQ(*shown, c.shown);
    auto r = Only();
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.Header("content-type"), c.content_type);
    if (c.body) {
      EXPECT_EQ(r.raw_body, c.body);
    } else {
      EXPECT_TRUE(!r.raw_body || r.raw_body->empty()) << *r.raw_body;
    }
    EXPECT_EQ(r.Header("authorization").has_value(), c.is_signed);
    EXPECT_EQ(r.Header("x-vorn-bearer-token").has_value(), c.is_signed);
  }
}

// The short forms of the operations without a request take no argument.
TEST_F(AdminIdentityTest, ShortFormsWithoutARequest) {
  Script("/v2/role/list", 200, R"({"items":[]})");
  auto roles = client_->ListRole();
  ASSERT_TRUE(roles.has_value()) << roles.error().Text();
  ASSERT_TRUE((*roles)->Body);
  ASSERT_TRUE((*roles)->Body->Items);
  EXPECT_TRUE((*roles)->Body->Items->empty());
  EXPECT_EQ(Only().Header("x-vorn-action"), "ListRole");
  for (auto call : {+[](Client& c) { return c.GetDomainQuota().has_value(); },
                    +[](Client& c) { return c.GetDomainSummary().has_value(); },
                    +[](Client& c) { return c.GetUpgradeTask().has_value(); }}) {
    Reset();
    EXPECT_TRUE(call(*client_));
    EXPECT_FALSE(Only().Header("content-type"));
  }
}

TEST_F(AdminIdentityTest, AvatarReadsAtMostOneMebibyte) {
  const std::int64_t total = std::int64_t{100} << 20;
  Control("POST", "/__script", R"({"path":"/v2/user/get_avatar","bytes":)" + std::to_string(total) + "}");
  auto big = client_->GetUserAvatar(GetUserAvatarRequest{}.SetUserId("u"));
  ASSERT_TRUE(big.has_value()) << big.error().Text();
  EXPECT_EQ((*big)->StatusCode, 200);
  Json transfers = EndedTransfers();
  ASSERT_TRUE(transfers.AsArray() && !transfers.AsArray()->empty());
  EXPECT_LT(*(*transfers.AsArray())[0].Find("sent")->Int64(), total / 4);
}

// ---- secrets and the text form ----

struct SecretCase {
  const char* name;
  std::string text;          // String() of a record holding only the secret
  std::optional<Json> body;  // what the record sends
  const char* key;
};

template <class R>
SecretCase Secret(const char* name, const R& record, const char* key) {
  return {name, record.String(), kettu::BodyOf(record), key};
}

// Each secret is sent under its key and never printed.
TEST_F(AdminIdentityTest, SecretsAreSentButNeverPrinted) {
  const SecretCase cases[] = {
      Secret("login password", LoginRequest{}.SetPassword("S"), "password"),
      Secret("login code", LoginRequest{}.SetSmsCode("S"), "sms_code"),
      Secret("sign-in password", InnerSignInRequest{}.SetPassword("S"), "password"),
      Secret("sign-in code", InnerSignInRequest{}.SetSmsCode("S"), "sms_code"),
      Secret("register code", RegisterAccountRequest{}.SetSmsCode("S"), "sms_code"),
      Secret("refresh token", AccountTokenRequest{}.SetRefreshToken("S"), "refresh_token"),
      Secret("token access", Token{}.SetAccessToken("S"), "access_token"),
      Secret("super admin refresh", InitSuperAdminResponseBody{}.SetRefreshToken("S"), "refresh_token"),
      Secret("user access token", GetUserAccessTokenResponseBody{}.SetAccessToken("S"), "access_token"),
      Secret("link access token", AccountAccessTokenResponse{}.SetRefreshToken("S"), "refresh_token"),
      Secret("app secret", App{}.SetAppSecret("S"), "app_secret"),
      Secret("auth config secret", AuthConfigValue{}.SetAppSecret("S"), "app_secret"),
      Secret("ldap password", DomainAuthConfigValueLdapConfig{}.SetAdminPassword("S"), "admin_password"),
      Secret("connection check password", AccountConnectCheckRequest{}.SetAdminPassword("S"), "admin_password"),
      Secret("verify token", GetRpVerifyTokenResponseBodyVerifyToken{}.SetToken("S"), "token"),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, "{}");
    ASSERT_TRUE(c.body);
    ASSERT_TRUE(c.body->Find(c.key));
    EXPECT_EQ(*c.body->Find(c.key), Json("S"));
  }
  // Nested: a domain read back prints its settings without the secrets.
  Domain d;
  d.SetAuthConfig(std::map<std::string, std::shared_ptr<DomainAuthConfigValue>>{
      {"ldap", std::make_shared<DomainAuthConfigValue>(DomainAuthConfigValue{}.SetAppId("a").SetAppSecret("S"))}});
  EXPECT_EQ(d.String().find("\"S\""), std::string::npos) << d.String();
  EXPECT_NE(d.String().find("\"a\""), std::string::npos) << d.String();
}

// Each certificate key travels under its own spelling, in its own request
// only, and is printed by neither.
TEST_F(AdminIdentityTest, CertificateKeysGoOnlyInTheirOwnBody) {
  ASSERT_TRUE(client_->SetBizCNameCert(SetBizCNameCertRequest{}.SetCertPrivatekey("K1").SetCertName("c")).has_value());
  ASSERT_TRUE(client_->SetDataCnameCert(SetDataCnameCertRequest{}.SetCertPrivateKey("K2").SetCname("d")).has_value());
  auto r = Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].body, R"({"cert_name":"c","cert_privatekey":"K1"})");
  EXPECT_EQ(r[1].body, R"({"cert_private_key":"K2","cname":"d"})");
  EXPECT_EQ(SetBizCNameCertRequest{}.SetCertPrivatekey("K1").SetCertName("c").String(),
            "{\n   \"cert_name\": \"c\"\n}");
  EXPECT_EQ(SetDataCnameCertRequest{}.SetCertPrivateKey("K2").String(), "{}");
}

// Golden texts: the empty record, set zero values, escapes, declared order.
TEST_F(AdminIdentityTest, TextFormsKeepTheDeclaredOrder) {
  struct Case {
    const char* name;
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {"empty", Domain{}.String(), "{}"},
      {"zero values", CreateDomainRequest{}.SetDescription("").SetInitDriveEnable(false).SetSizeQuota(0).String(),
       "{\n   \"description\": \"\",\n   \"init_drive_enable\": false,\n   \"size_quota\": 0\n}"},
      {"owner first", Domain{}.SetDomainId("d").SetCorvaneOwnerId("o").String(),
       "{\n   \"corvane_owner_id\": \"o\",\n   \"domain_id\": \"d\"\n}"},
      {"ldap order", AuthConfigValueLdapConfig{}.SetType("t").SetPort(389).SetHost("h").SetVersion("3").String(),
       "{\n   \"version\": \"3\",\n   \"host\": \"h\",\n   \"port\": 389,\n   \"type\": \"t\"\n}"},
      {"sync order", DomainAuthConfigValueWeChatSyncConfig{}.SetCron("c").SetTagId("t").SetEnabled(true).String(),
       "{\n   \"enabled\": true,\n   \"tag_id\": \"t\",\n   \"cron\": \"c\"\n}"},
      {"escapes", UpdateDomainNameRequest{}.SetName("<a&b>").String(),
       "{\n   \"name\": \"\\u003ca\\u0026b\\u003e\"\n}"},
      {"watermark key", WatermarkConfig{}.SetDisplayShareLinkCreatorName(true).String(),
       "{\n   \"display_shareLink_creator_name\": true\n}"},
      {"empty lists left out", UserGeneralSearchRequest{}.SetExtraReturnInfo(kettu::TextList{}).String(), "{}"},
      {"map entries ascend",
       InnerUpdateDomainRequest{}
           .SetAuthConfig(std::map<std::string, std::shared_ptr<AuthConfigValue>>{
               {"b", std::make_shared<AuthConfigValue>(AuthConfigValue{}.SetEnable(false))},
               {"a", std::make_shared<AuthConfigValue>()}})
           .String(),
       "{\n   \"auth_config\": {\n      \"a\": {},\n      \"b\": {\n         \"enable\": false\n      }\n   }\n}"},
      {"empty nested record", SeniorCustomDomainRequest{}.SetBuildClient(DomainBuildClientConfig{}).String(),
       "{\n   \"build_client\": {}\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.expected);
  }
  // The body does not escape what the text form does.
  ASSERT_TRUE(client_->UpdateDomainName(UpdateDomainNameRequest{}.SetName("<a&b>")).has_value());
  EXPECT_EQ(Only().body, R"({"name":"<a&b>"})");
}

// ---- replies ----

TEST_F(AdminIdentityTest, RepliesDecodeIntoTheirOwnTypes) {
  struct Case {
    const char* name;
    const char* path;
    const char* answer;
    std::function<clienterror::Result<std::string>(Client&)> call;
    const char* shown;  // "" : the call fails
  };
  const Case cases[] = {
      {"enable under the returned switch", "/v2/domain/get",
       R"({"archive_files_config":{"enable":true,"version":"1"},"uncompress_config":{"enabled":false}})",
       [](Client& c) { return Shown(c.GetDomain(GetDomainRequest{})); },
       "{\n   \"archive_files_config\": {\n      \"version\": \"1\"\n   },\n   \"uncompress_config\": {\n"
       "      \"enabled\": false\n   }\n}"},
      {"a list under web_office_endpoint_list", "/v2/domain/get", R"({"endpoints":{"web_office_endpoint_list":["a"]}})",
       [](Client& c) { return Shown(c.GetDomain(GetDomainRequest{})); }, ""},
      {"a number under web_office_endpoint_list", "/v2/domain/get", R"({"endpoints":{"web_office_endpoint_list":7}})",
       [](Client& c) { return Shown(c.GetDomain(GetDomainRequest{})); },
       "{\n   \"endpoints\": {\n      \"web_office_endpoint_list\": \"7\"\n   }\n}"},
      {"auto_delete_keep_second beyond int32", "/v2/domain/get",
       R"({"recycle_bin_config":{"auto_delete_keep_second":2147483648}})",
       [](Client& c) { return Shown(c.GetDomain(GetDomainRequest{})); }, ""},
      {"a numeric text into int64", "/v2/domain/get", R"({"size_quota":"5","status":1})",
       [](Client& c) { return Shown(c.GetDomain(GetDomainRequest{})); },
       "{\n   \"size_quota\": 5,\n   \"status\": 1\n}"},
      {"the lower-case l fills nothing", "/v2/domain/get",
       R"({"watermark_config":{"display_sharelink_creator_name":true,"display_shareLink_creator_name":false}})",
       [](Client& c) { return Shown(c.GetDomain(GetDomainRequest{})); },
       "{\n   \"watermark_config\": {\n      \"display_shareLink_creator_name\": false\n   }\n}"},
      {"bingding_state letter for letter", "/v2/domain/get_biz_cname_info",
       R"({"cname_status":{"binding_state":"x","bingding_state":"ok"}})",
       [](Client& c) { return Shown(c.GetBizCNameInfo(GetBizCNameInfoRequest{})); },
       "{\n   \"cname_status\": {\n      \"bingding_state\": \"ok\"\n   }\n}"},
      {"expires_in a text in the user token", "/v2/user/get_access_token", R"({"expires_in":7200})",
       [](Client& c) { return Shown(c.GetUserAccessToken(GetUserAccessTokenRequest{})); },
       "{\n   \"expires_in\": \"7200\"\n}"},
      {"expires_in a number in the link token", "/v2/account/get_access_token_by_link_info", R"({"expires_in":"7200"})",
       [](Client& c) { return Shown(c.GetAccessTokenByLinkInfo(GetAccessTokenByLinkInfoRequest{})); },
       "{\n   \"expires_in\": 7200\n}"},
      {"is_sync a text when created", "/v2/membership/create", R"({"is_sync":true})",
       [](Client& c) { return Shown(c.CreateMembership(CreateMembershipRequest{})); },
       "{\n   \"is_sync\": \"true\"\n}"},
      {"is_sync a bool when read", "/v2/membership/get", R"({"is_sync":"TRUE"})",
       [](Client& c) { return Shown(c.GetMembership(GetMembershipRequest{})); }, "{\n   \"is_sync\": true\n}"},
      {"created_at a number in User", "/v2/user/get", R"({"created_at":"17","user_data":{"k":"v"}})",
       [](Client& c) { return Shown(c.GetUser(GetUserRequest{})); },
       "{\n   \"created_at\": 17,\n   \"user_data\": {\n      \"k\": \"v\"\n   }\n}"},
      {"created_at a text and user_data any JSON in UserExtraItem", "/v2/user/general_get",
       R"({"created_at":17,"user_data":{"k":[1.50,null]}})",
       [](Client& c) { return Shown(c.UserGeneralGet(UserGeneralGetRequest{})); },
       "{\n   \"created_at\": \"17\",\n   \"user_data\": {\n      \"k\": [\n         1.50,\n         null\n      ]\n"
       "   }\n}"},
      {"user_data of User takes texts only", "/v2/user/get", R"({"user_data":{"k":[1]}})",
       [](Client& c) { return Shown(c.GetUser(GetUserRequest{})); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    Script(c.path, 200, c.answer);
    auto shown = c.call(*client_);
    if (*c.shown == '\0') {
      ASSERT_FALSE(shown.has_value()) << *shown;
      EXPECT_TRUE(shown.error().Is(kettu::ErrDecode)) << shown.error().Text();
    } else {
      ASSERT_TRUE(shown.has_value()) << shown.error().Text();
      EXPECT_EQ(*shown, c.shown);
    }
  }
}

// One table of bad answers for the family, each a clear error.
TEST_F(AdminIdentityTest, BadAnswersAreClearErrors) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* ctype;
    bool ok;           // the call succeeds
    bool service;      // an SDKError
    const char* code;  // its code
  };
  const Case cases[] = {
      {"a JSON object", 200, R"({"domain_id":"d"})", "application/json", true, false, ""},
      {"empty", 200, "", "application/json", true, false, ""},
      {"204", 204, "", "application/json", true, false, ""},
      {"not JSON", 200, "<html>", "text/html", false, false, ""},
      {"a 404 with a JSON body", 404, R"({"code":"NotFound","message":"no such domain"})", "application/json", false,
       true, "NotFound"},
      {"an HTML 503", 503, "<html><body>busy</body></html>", "text/html", false, false, ""},
      {"the wrong shape", 200, R"({"domain_id":{"x":1}})", "application/json", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* path : {"/v2/domain/get", "/v2/domain/delete"}) {
      SCOPED_TRACE(path);
      // A reply without a body field is still read as JSON; its shape is not checked.
      const bool ok =
          c.ok || (std::string_view(path) == "/v2/domain/delete" && std::string_view(c.name) == "the wrong shape");
      Reset();
      Script(path, c.status, c.body, c.ctype, {}, 2);
      auto full = std::string_view(path) == "/v2/domain/get"
                      ? Shown(client_->GetDomainWithOptions(GetDomainRequest{}, NoHeaders(), runtime_))
                      : Shown(client_->DeleteDomainWithOptions(DeleteDomainRequest{}, NoHeaders(), runtime_));
      auto plain = std::string_view(path) == "/v2/domain/get" ? Shown(client_->GetDomain(GetDomainRequest{}))
                                                              : Shown(client_->DeleteDomain(DeleteDomainRequest{}));
      ASSERT_EQ(full.has_value(), ok) << (full ? *full : full.error().Text());
      ASSERT_EQ(plain.has_value(), ok);
      if (ok) continue;
      EXPECT_FALSE(full.error().Text().empty());
      const auto* sdk = kettu::AsSDKError(full.error());
      EXPECT_EQ(sdk != nullptr, c.service) << full.error().Text();
      if (sdk != nullptr) {
        EXPECT_EQ(sdk->Code, c.code);
        EXPECT_EQ(sdk->StatusCode, c.status);
      }
    }
  }
}

}  // namespace
}  // namespace sylvane::sdk::vesk
