// The drive API client against a local drive-service stand-in
// (drive_stub.py): every operation's request on the wire, authorisation
// modes, error answers and attempt counts.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "sylvane/sdk/kettu/errors.h"
#include "sylvane/sdk/kettu/record.h"
#include "sylvane/sdk/kettu/sdk_error.h"
#include "sylvane/sdk/kettu/transport.h"
#include "sylvane/sdk/vesk-sdk/client.h"
#include "sylvane/sdk/vesk-sdk/models.h"
#include "tests/sdk/drive/drive_stub_fixture.h"

namespace sylvane::sdk::vesk {
namespace {

using kettu::FieldKind;
using kettu::Json;

class DriveApiPeerTest : public DriveStubTest {};

TEST_F(DriveApiPeerTest, SetEmptyValuesAreSentNestedEmptyListsAreNot) {
  auto client = MakeClient([](openapi::Config& c) { c.SetBearerToken("T"); });
  CreateFileRequest req;
  req.SetShareId("").SetAutoRename(false).SetSize(0).SetLabels(kettu::TextList{}).SetAdditionData(StringMap{});
  req.SetPartInfoList(
      std::vector<std::shared_ptr<CreateFileRequestPartInfoList>>{std::make_shared<CreateFileRequestPartInfoList>(
          CreateFileRequestPartInfoList{}.SetPartNumber(3).SetPartSize(0))});
  req.SetImageMediaMetadata(ImageMediaMetadata{}.SetImageTags(std::vector<std::shared_ptr<SystemTag>>{}));
  ASSERT_TRUE(client->CreateFileWithOptions(req, std::make_shared<StringMap>(), runtime_).has_value());
  auto r = Requests();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(*r[0].body, R"({"addition_data":{},"auto_rename":false,"image_media_metadata":{},"labels":[],)"
                        R"("part_info_list":[{"part_number":3,"part_size":0}],"share_id":"","size":0})");
}

// Key mode: "vorn <id>:<signature>" over the standard string to sign, with
// the security token signed along when there is one.
TEST_F(DriveApiPeerTest, KeyModeSignature) {
  for (const bool with_token : {false, true}) {
    SCOPED_TRACE(with_token ? "sts" : "access key");
    Reset();
    auto client = MakeClient([&](openapi::Config& c) {
      c.SetAccessKeyId("AKID").SetAccessKeySecret("s3cr3t");
      if (with_token) c.SetSecurityToken("TOKEN");
    });
    auto headers = std::make_shared<StringMap>(StringMap{{"x-vorn-extra", "  padded  "}});
    GetFileRequest req;
    req.SetDriveId("1").SetFileId("f");
    ASSERT_TRUE(client->GetFileWithOptions(req, headers, runtime_).has_value());
    auto recorded = Requests();
    ASSERT_EQ(recorded.size(), 1u);
    const Recorded& r = recorded[0];
    EXPECT_EQ(r.Header("x-vorn-security-token").has_value(), with_token);
    EXPECT_FALSE(r.Header("x-vorn-bearer-token"));
    // The string to sign, built here from what arrived.
    std::vector<std::pair<std::string, std::string>> vorn;
    for (const auto& [k, v] : r.headers) {
      std::string lower = k;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower.rfind("x-vorn-", 0) == 0) vorn.emplace_back(lower, v);
    }
    std::sort(vorn.begin(), vorn.end());
    std::string to_sign = "POST\napplication/json\n\napplication/json; charset=utf-8\n" + *r.Header("date") + "\n";
    for (const auto& [k, v] : vorn) {
      const auto b = v.find_first_not_of(' ');
      const auto e = v.find_last_not_of(' ');
      to_sign += k + ":" + (b == std::string::npos ? "" : v.substr(b, e - b + 1)) + "\n";
    }
    to_sign += "/v2/file/get";
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    HMAC(EVP_sha1(), "s3cr3t", 6, reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size(), mac,
         &mac_len);
    EXPECT_EQ(r.Header("authorization"), "vorn AKID:" + DriveBase64(mac, mac_len));
    EXPECT_EQ(vorn.size(), with_token ? 7u : 6u);
  }
}

TEST_F(DriveApiPeerTest, ServiceErrorsBecomeSDKErrors) {
  auto client = MakeClient([](openapi::Config& c) { c.SetBearerToken("T"); });
  Script("/v2/file/get", 404, R"({"code":"NotFound.File","message":"The file <x> is gone"})", "application/json",
         {{"x-ca-request-id", Json("REQ-1")}});
  auto r = client->GetFileWithOptions(GetFileRequest{}.SetFileId("x"), std::make_shared<StringMap>(), runtime_);
  ASSERT_FALSE(r.has_value());
  const kettu::SDKError* e = kettu::AsSDKError(r.error());
  ASSERT_NE(e, nullptr) << r.error().Text();
  EXPECT_EQ(e->Error(),
            "SDKError:\n   StatusCode: 404\n   Code: NotFound.File\n   Message: The file <x> is gone\n"
            "   Data: {\"code\":\"NotFound.File\",\"message\":\"The file <x> is gone\",\"requestId\":\"REQ-1\","
            "\"statusCode\":404}\n");
  EXPECT_FALSE(r.error().Is(kettu::ErrDecode));

  Script("/v2/file/list", 500, R"({"Code":"InternalError","code":"lower","Message":"boom","n":12.50})");
  auto s = client->ListFileWithOptions(ListFileRequest{}, std::make_shared<StringMap>(), runtime_);
  ASSERT_FALSE(s.has_value());
  e = kettu::AsSDKError(s.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "InternalError");
  EXPECT_EQ(e->Message, "boom");
  EXPECT_EQ(e->StatusCode, 500);
  EXPECT_NE(e->Data->find("\"n\":12.50"), std::string::npos) << *e->Data;
}

TEST_F(DriveApiPeerTest, HtmlErrorPageIsADecodeError) {
  auto client = MakeClient([](openapi::Config& c) { c.SetBearerToken("T"); });
  Script("/v2/file/get", 503, "<html><body>Service Unavailable</body></html>", "text/html");
  auto r = client->GetFileWithOptions(GetFileRequest{}, std::make_shared<StringMap>(), runtime_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kettu::ErrDecode)) << r.error().Text();
  EXPECT_EQ(kettu::AsSDKError(r.error()), nullptr);
  EXPECT_FALSE(r.error().Is(kettu::ErrTransport));

  Script("/v2/file/get", 200, "not json", "text/plain");
  auto ok_status = client->GetFileWithOptions(GetFileRequest{}, std::make_shared<StringMap>(), runtime_);
  ASSERT_FALSE(ok_status.has_value());
  EXPECT_TRUE(ok_status.error().Is(kettu::ErrDecode));
}

TEST_F(DriveApiPeerTest, AnswersDecodeLenientlyIntoRecords) {
  auto client = MakeClient([](openapi::Config& c) { c.SetBearerToken("T"); });
  Script("/v2/file/list", 200,
         R"({"items":[{"name":"a","size":"12","trashed":"TRUE","revision_version":3.0}],"next_marker":""})");
  auto r = client->ListFileWithOptions(ListFileRequest{}, std::make_shared<StringMap>(), runtime_);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const auto& resp = **r;
  EXPECT_EQ(resp.StatusCode, 200);
  ASSERT_TRUE(resp.Headers);
  EXPECT_EQ(resp.Headers->at("content-type"), "application/json");
  ASSERT_TRUE(resp.Body && resp.Body->Items);
  const File& f = *resp.Body->Items->at(0);
  EXPECT_EQ(f.Size, 12);
  EXPECT_EQ(f.Trashed, true);
  EXPECT_EQ(f.RevisionVersion, 3);
  EXPECT_EQ(resp.Body->NextMarker, "");

  Script("/v2/file/list", 200, R"({"items":[{"size":1e300}]})");
  auto bad = client->ListFileWithOptions(ListFileRequest{}, std::make_shared<StringMap>(), runtime_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "Body.Items[0].Size: fuzzy decode int64: exceed range");

  Script("/v2/file/get", 200, "", "application/json");
  auto empty = client->GetFileWithOptions(GetFileRequest{}, std::make_shared<StringMap>(), runtime_);
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_FALSE((*empty)->Body);

  Script("/v2/sync_mapping/delete", 200, R"({"ignored":true})");
  auto deleted =
      client->DeleteSyncMappingWithOptions(DeleteSyncMappingRequest{}, std::make_shared<StringMap>(), runtime_);
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ((*deleted)->StatusCode, 200);
}

TEST_F(DriveApiPeerTest, LoneSurrogateInANameKeepsThePage) {
  auto client = MakeClient([](openapi::Config& c) { c.SetBearerToken("T"); });
  const std::string fffd = "\xEF\xBF\xBD";
  Script("/v2/file/list", 200,
         R"({"items":[{"name":"a\ud800.txt"},{"name":"\udc00"},{"name":"b\ud83d\ude00"}],"next_marker":"m"})");
  auto list = client->ListFileWithOptions(ListFileRequest{}, std::make_shared<StringMap>(), runtime_);
  ASSERT_TRUE(list.has_value()) << list.error().Text();
  ASSERT_TRUE((*list)->Body && (*list)->Body->Items);
  const auto& items = *(*list)->Body->Items;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]->Name, "a" + fffd + ".txt");
  EXPECT_EQ(items[1]->Name, fffd);
  EXPECT_EQ(items[2]->Name, "b\xF0\x9F\x98\x80");
  EXPECT_EQ((*list)->Body->NextMarker, "m");

  Script("/v2/file/list_delta", 200,
         R"({"items":[{"op":"create","file":{"name":"x\uDBFF","file_id":"f1"}}],"cursor":"c\udfff","has_more":false})");
  auto delta = client->ListDeltaWithOptions(ListDeltaRequest{}, std::make_shared<StringMap>(), runtime_);
  ASSERT_TRUE(delta.has_value()) << delta.error().Text();
  ASSERT_TRUE((*delta)->Body && (*delta)->Body->Items);
  EXPECT_EQ((*delta)->Body->Items->at(0)->File->Name, "x" + fffd);
  EXPECT_EQ((*delta)->Body->Items->at(0)->File->FileId, "f1");
  EXPECT_EQ((*delta)->Body->Cursor, "c" + fffd);
}

TEST_F(DriveApiPeerTest, AttemptCountsFollowTheRetryOptions) {
  auto client = MakeClient([](openapi::Config& c) { c.SetBearerToken("T"); });
  struct Case {
    const char* name;
    std::function<void(RuntimeOptions&)> options;
    int status;
    const char* ctype;
    std::size_t attempts;
  };
  const Case cases[] = {
      {"autoretry absent, 503", [](RuntimeOptions&) {}, 503, "application/json", 1},
      {"autoretry false, 503", [](RuntimeOptions& o) { o.SetAutoretry(false); }, 503, "application/json", 1},
      {"autoretry, default attempts", [](RuntimeOptions& o) { o.SetAutoretry(true); }, 503, "application/json", 4},
      {"autoretry, 2 attempts", [](RuntimeOptions& o) { o.SetAutoretry(true).SetMaxAttempts(2); }, 500,
       "application/json", 3},
      {"autoretry, 404 is final", [](RuntimeOptions& o) { o.SetAutoretry(true); }, 404, "application/json", 1},
      {"autoretry, decode error retried", [](RuntimeOptions& o) { o.SetAutoretry(true).SetMaxAttempts(1); }, 503,
       "text/html", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    const std::string body = std::string(c.ctype) == "text/html" ? "<html/>" : R"({"code":"E","message":"m"})";
    Script("/v2/drive/get", c.status, body, c.ctype, {}, 0);
    RuntimeOptions options;
    c.options(options);
    auto r = client->GetDriveWithOptions(GetDriveRequest{}.SetDriveId("1"), std::make_shared<StringMap>(), options);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(Requests().size(), c.attempts);
  }
  // A success after failures ends the loop.
  Reset();
  Script("/v2/drive/get", 503, R"({"code":"Busy"})", "application/json", {}, 2);
  RuntimeOptions options;
  options.SetAutoretry(true);
  auto ok = client->GetDriveWithOptions(GetDriveRequest{}, std::make_shared<StringMap>(), options);
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(Requests().size(), 3u);
}

TEST_F(DriveApiPeerTest, ASuccessBodyThatIsNotJsonIsRetriedAFieldThatDoesNotFitIsNot) {
  auto client = MakeClient([](openapi::Config& c) { c.SetBearerToken("T"); });
  RuntimeOptions options;
  options.SetAutoretry(true).SetMaxAttempts(2);
  struct Case {
    const char* body;
    std::size_t attempts;
    const char* error;
  };
  const Case cases[] = {
      {R"({"items":[{"name":"a"}],)", 3, "invalid JSON at offset"},
      {R"({"items":[{"size":[1]}],"next_marker":"m")", 3, "invalid JSON at offset"},
      {R"({"items":[{"size":[1]}]})", 1, "Body.Items[0].Size: fuzzyIntegerDecoder: not number or string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reset();
    Script("/v2/file/list", 200, c.body, "application/json", {}, 0);
    auto r = client->ListFileWithOptions(ListFileRequest{}, std::make_shared<StringMap>(), options);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
    EXPECT_TRUE(r.error().Is(kettu::ErrDecode));
    EXPECT_EQ(Requests().size(), c.attempts);
  }
}

TEST_F(DriveApiPeerTest, HeaderMergeOrderAndOneShotHeaders) {
  auto client = MakeClient([](openapi::Config& c) {
    c.SetBearerToken("T");
    c.SetGlobalParameters(openapi::GlobalParameters{}.SetHeaders(
        StringMap{{"x-a", "global"}, {"x-b", "global"}, {"x-c", "global"}, {"x-d", "global"}}));
  });
  RuntimeOptions options = runtime_;
  options.SetExtendsParameters(
      kettu_utils::ExtendsParameters{}.SetHeaders(StringMap{{"x-b", "extends"}, {"x-c", "extends"}}));
  auto headers =
      std::make_shared<StringMap>(StringMap{{"x-c", "request"}, {"x-d", std::nullopt}, {"user-agent", "Caller/2"}});
  ASSERT_FALSE(client->SetRpcHeaders(StringMap{{"x-e", "one-shot"}, {"x-a", "one-shot"}}));
  ASSERT_TRUE(client->GetDriveWithOptions(GetDriveRequest{}, headers, options).has_value());
  ASSERT_TRUE(client->GetDriveWithOptions(GetDriveRequest{}, headers, options).has_value());
  auto r = Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Header("x-a"), "one-shot");
  EXPECT_EQ(r[0].Header("x-b"), "extends");
  EXPECT_EQ(r[0].Header("x-c"), "request");
  EXPECT_EQ(r[0].Header("x-d"), "global");
  EXPECT_EQ(r[0].Header("x-e"), "one-shot");
  EXPECT_EQ(r[0].Header("user-agent"), "Caller/2");
  // The one-shot headers went with the first request only.
  EXPECT_EQ(r[1].Header("x-a"), "global");
  EXPECT_FALSE(r[1].Header("x-e"));
}

TEST_F(DriveApiPeerTest, TransportFailuresAreNotServiceErrors) {
  openapi::Config config;
  config.SetEndpoint("127.0.0.1:" + std::to_string(peertest::FreePort())).SetProtocol("http").SetBearerToken("T");
  Client client;
  ASSERT_FALSE(client.Init(&config));
  auto r = client.GetDriveWithOptions(GetDriveRequest{}, std::make_shared<StringMap>(), runtime_);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kettu::ErrTransport)) << r.error().Text();
  EXPECT_EQ(kettu::AsSDKError(r.error()), nullptr);
  EXPECT_FALSE(r.error().Is(kettu::ErrDecode));
}

TEST_F(DriveApiPeerTest, ShortFormsUseDefaults) {
  auto client = MakeClient([](openapi::Config& c) { c.SetBearerToken("T"); });
  ASSERT_TRUE(client->GetDrive(GetDriveRequest{}.SetDriveId("d")).has_value());
  ASSERT_TRUE(client->GetAppLoggingInfo().has_value());
  auto r = Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(*r[0].body, R"({"drive_id":"d"})");
  EXPECT_EQ(r[1].path, "/v2/app/get_logging_info");
  EXPECT_FALSE(r[1].Header("content-type"));
}

// ---- direct request styles (no gateway) ----

std::map<std::string, std::string> DriveQueryOf(const std::string& path) {
  std::map<std::string, std::string> out;
  const auto q = path.find('?');
  if (q == std::string::npos) return out;
  std::string rest = path.substr(q + 1);
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    const auto amp = rest.find('&', pos);
    const std::string pair = rest.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    const auto eq = pair.find('=');
    out[pair.substr(0, eq)] = eq == std::string::npos ? "" : pair.substr(eq + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

openapi::Params DriveDirectParams(const char* style, const char* req_body_type, const char* body_type) {
  openapi::Params p;
  p.SetAction("DescribeThing")
      .SetVersion("2022-03-01")
      .SetProtocol("HTTPS")
      .SetPathname("/v2/thing")
      .SetMethod("POST")
      .SetAuthType("AK")
      .SetBodyType(body_type)
      .SetReqBodyType(req_body_type)
      .SetStyle(style);
  return p;
}

std::shared_ptr<openapi::Params> DriveParamsPtr(const char* style, const char* req_body_type, const char* body_type) {
  return std::make_shared<openapi::Params>(DriveDirectParams(style, req_body_type, body_type));
}

TEST_F(DriveApiPeerTest, DirectStylesRpc) {
  for (const bool bearer : {false, true}) {
    SCOPED_TRACE(bearer ? "bearer" : "access key");
    Reset();
    auto client = MakeClient([&](openapi::Config& c) {
      if (bearer) {
        c.SetBearerToken("B");
      } else {
        c.SetAccessKeyId("AK").SetAccessKeySecret("SK");
      }
    });
    openapi::OpenApiRequest req;
    req.SetHeaders(StringMap{{"x-own", "1"}})
        .SetBody(Json(Json::Object{{"Name", Json("a b")}, {"Ids", Json(Json::Array{Json(1), Json(2)})}}));
    auto r = client->CallApi(DriveParamsPtr("RPC", "formData", "json").get(), req, runtime_);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    auto rec = Requests();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].path.substr(0, 2), "/?");
    auto q = DriveQueryOf(rec[0].path);
    EXPECT_EQ(q["Action"], "DescribeThing");
    EXPECT_EQ(q["Format"], "json");
    EXPECT_FALSE(rec[0].Header("x-own"));  // the request's own headers are not sent in this style
    EXPECT_EQ(*rec[0].body, "Ids.1=1&Ids.2=2&Name=a+b");
    EXPECT_EQ(rec[0].Header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_FALSE(q.count("SecurityToken"));
    if (bearer) {
      EXPECT_EQ(q["BearerToken"], "B");
      EXPECT_EQ(q["SignatureType"], "BEARERTOKEN");
      EXPECT_FALSE(q.count("Signature"));
    } else {
      EXPECT_EQ(q["AccessKeyId"], "AK");
      EXPECT_EQ(q["SignatureMethod"], "HMAC-SHA1");
      EXPECT_EQ(q["SignatureVersion"], "1.0");
      EXPECT_FALSE(q["Signature"].empty());
    }
  }
}

TEST_F(DriveApiPeerTest, DirectStylesRoa) {
  for (const bool token : {false, true}) {
    SCOPED_TRACE(token ? "sts" : "access key");
    Reset();
    auto client = MakeClient([&](openapi::Config& c) {
      c.SetAccessKeyId("AK").SetAccessKeySecret("SK");
      if (token) c.SetSecurityToken("TOK");
    });
    openapi::OpenApiRequest req;
    req.SetHeaders(StringMap{{"x-own", "1"}}).SetBody(Json(Json::Object{{"a", Json("<b>")}}));
    auto r = client->CallApi(DriveParamsPtr("ROA", "json", "json").get(), req, runtime_);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    auto rec = Requests();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].path, "/v2/thing");
    EXPECT_EQ(rec[0].Header("x-own"), "1");
    EXPECT_EQ(*rec[0].body, R"({"a":"<b>"})");
    EXPECT_EQ(rec[0].Header("authorization")->rfind("vorn AK:", 0), 0u);
    EXPECT_EQ(rec[0].Header("x-vorn-accesskey-id").has_value(), token);
    EXPECT_EQ(rec[0].Header("x-vorn-security-token").has_value(), token);
    EXPECT_FALSE(rec[0].Header("x-vorn-content-sha256"));  // never the generic style on this client
  }
  auto client = MakeClient([](openapi::Config& c) { c.SetBearerToken("B"); });
  Script("/v2/thing", 204, "");
  auto r = client->DoROARequest(std::string("A"), std::string("v"), std::string("HTTPS"), std::string("POST"),
                                std::string("AK"), std::string("/v2/thing"), std::string("json"),
                                openapi::OpenApiRequest{}, runtime_);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_TRUE(r->map.Find("headers"));
  EXPECT_FALSE(r->map.Find("statusCode"));
  EXPECT_FALSE(r->map.Find("body"));

  Script("/v2/thing", 503, R"({"code":"Busy","message":"later","requestId":"R9"})");
  auto e = client->CallApi(DriveParamsPtr("ROA", "json", "json").get(), openapi::OpenApiRequest{}, runtime_);
  ASSERT_FALSE(e.has_value());
  const auto* sdk = kettu::AsSDKError(e.error());
  ASSERT_NE(sdk, nullptr);
  EXPECT_EQ(sdk->Code, "Busy");
  EXPECT_EQ(sdk->Message, "code: 503, later request id: R9");
  EXPECT_EQ(sdk->StatusCode, 503);
  Script("/v2/thing", 500, R"({"code":"X"})");
  e = client->CallApi(DriveParamsPtr("ROA", "json", "json").get(), openapi::OpenApiRequest{}, runtime_);
  EXPECT_EQ(kettu::AsSDKError(e.error())->Message, "code: 500, <nil> request id: <nil>");
}

TEST_F(DriveApiPeerTest, DirectStylesGeneric) {
  auto client = MakeClient([](openapi::Config& c) { c.SetAccessKeyId("AK").SetAccessKeySecret("SK"); });
  client->SignatureAlgorithm.reset();
  Script("/v2/thing", 200, "plain text", "text/plain");
  auto r = client->CallApi(DriveParamsPtr("ROA", "json", "other").get(), openapi::OpenApiRequest{}, runtime_);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r->map.Find("body")->AsString(), "plain text");
  auto rec = Requests();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].Header("x-vorn-content-sha256"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(rec[0].Header("authorization")->rfind("VORN3-HMAC-SHA256 Credential=AK,SignedHeaders=", 0), 0u);

  Script("/v2/thing", 200, "raw bytes", "application/octet-stream");
  auto bin = client->CallApi(DriveParamsPtr("ROA", "json", "binary").get(), openapi::OpenApiRequest{}, runtime_);
  ASSERT_TRUE(bin.has_value());
  ASSERT_TRUE(bin->body);
  EXPECT_FALSE(bin->map.Find("body"));
  EXPECT_EQ(*kettu::ReadAll(*bin->body), "raw bytes");
}

}  // namespace
}  // namespace sylvane::sdk::vesk
