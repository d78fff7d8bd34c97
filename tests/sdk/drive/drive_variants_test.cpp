// The drive operations that depart from JSON in, JSON out, the key and
// type quirks of their records, and bad answers, against the recording
// stand-in (drive_stub.py).

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sylvane/sdk/kettu/errors.h"
#include "sylvane/sdk/kettu/record.h"
#include "sylvane/sdk/kettu/sdk_error.h"
#include "sylvane/sdk/vesk-sdk/client.h"
#include "sylvane/sdk/vesk-sdk/admin.h"
#include "sylvane/sdk/vesk-sdk/drive_ops.h"
#include "sylvane/sdk/vesk-sdk/file_ops.h"
#include "sylvane/sdk/vesk-sdk/identity.h"
#include "sylvane/sdk/vesk-sdk/models.h"
#include "tests/sdk/drive/drive_stub_fixture.h"

namespace sylvane::sdk::vesk {
namespace {

// Gives each test a client that holds a token, so a missing credential on an anonymous operation
// means that it was withheld, not that there was none.
class DriveVariantsTest : public DriveStubTest {
 protected:
  void SetUp() override {
    DriveStubTest::SetUp();
    client_ = MakeClient([](openapi::Config& c) { c.SetBearerToken("T"); });
  }

  // Body keys and values as sent.
  Json SentBody() {
    // Works only when exactly one request was recorded since the last Reset. A body that is
    // missing or not JSON fails the test and gives null.
    auto r = Only();
    auto parsed = kettu::ParseJson(r.body.value_or(""));
    EXPECT_TRUE(parsed.has_value()) << r.body.value_or("<none>");
    return parsed.value_or(Json());
  }

  std::unique_ptr<Client> client_;
};

// The entries are joined with commas first and escaped afterwards: `a,b` and `c` become
// `a%2Cb%2Cc`, where the entry's own comma looks like the separator. An empty list still sends
// `scope=`, while an unset one sends no parameter.
TEST_F(DriveVariantsTest, AuthorizeJoinsTheScopeIntoOneParameter) {
  struct Case {
    const char* name;
    std::function<void(AuthorizeRequest&)> set;
    const char* query;  // "" : none
  };
  const Case cases[] = {
      {"scope absent", [](AuthorizeRequest& r) { r.SetClientId("c"); }, "?client_id=c"},
      {"scope empty", [](AuthorizeRequest& r) { r.SetScope(kettu::TextList{}); }, "?scope="},
      {"two entries",
       [](AuthorizeRequest& r) {
         r.SetScope(kettu::TextList{"user:base", "file:all:read"});
       },
       "?scope=user%3Abase%2Cfile%3Aall%3Aread"},
      {"an entry holding a comma",
       [](AuthorizeRequest& r) {
         r.SetScope(kettu::TextList{"a,b", "c"});
       },
       "?scope=a%2Cb%2Cc"},
      {"false flag and other fields",
       [](AuthorizeRequest& r) {
         // Set out of order, the parameters still leave sorted by name. False goes out as text and
         // the space in `s 1` as `+`.
         r.SetHideConsent(false).SetState("s 1").SetRedirectUri("https://app.test/cb").SetScope(kettu::TextList{"x"});
       },
       "?hide_consent=false&redirect_uri=https%3A%2F%2Fapp.test%2Fcb&scope=x&state=s+1"},
      {"nothing set", [](AuthorizeRequest&) {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    AuthorizeRequest req;
    c.set(req);
    auto resp = client_->AuthorizeWithOptions(req, NoHeaders(), runtime_);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ((*resp)->StatusCode, 200);
    auto r = Only();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, std::string("/v2/oauth/authorize") + c.query);
    // A GET without a body has no content type, and the token held by client_ must not be sent.
    EXPECT_FALSE(r.Header("content-type"));
    EXPECT_FALSE(r.Header("authorization"));
  }
  // The twin that carries the scope as one text.
  AuthorizeShrinkRequest twin;
  // This record takes the joined text from the caller and writes it unchanged, under the key
  // `scope` and not under the field's own name.
  twin.SetScopeShrink("a,b");
  EXPECT_EQ(*kettu::WriteJson(*kettu::BodyOf(twin)), R"({"scope":"a,b"})");
}

TEST_F(DriveVariantsTest, TokenPostsAFormAndKeepsSecretsOutOfTheTextForm) {
  TokenRequest req;
  // A bare `+` in a form reads as a space, so it must leave as %2B. The setters run in the
  // opposite order to the expected text, which shows that pairs are sorted by name.
  req.SetRefreshToken("r+1/2").SetGrantType("refresh_token");
  Script("/v2/oauth/token", 200,
         R"({"access_token":"AT","refresh_token":"RT","expires_in":7200,"token_type":"Bearer","user_id":"u"})");
  auto resp = client_->TokenWithOptions(req, NoHeaders(), runtime_);
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  auto r = Only();
  EXPECT_EQ(r.body, "grant_type=refresh_token&refresh_token=r%2B1%2F2");
  EXPECT_EQ(r.Header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(r.Header("authorization"));
  EXPECT_FALSE(r.Header("x-vorn-bearer-token"));
  ASSERT_TRUE((*resp)->Body);
  EXPECT_EQ((*resp)->Body->AccessToken, "AT");
  EXPECT_EQ((*resp)->Body->ExpiresIn, 7200);
  // The fields hold both tokens, as AccessToken above shows, yet neither key appears in the text
  // form.
  EXPECT_EQ((*resp)->Body->String(),
            "{\n   \"expires_in\": 7200,\n   \"token_type\": \"Bearer\",\n   \"user_id\": \"u\"\n}");

  Reset();
  // An empty form is still a form: the content type stays although the body has no bytes.
  ASSERT_TRUE(client_->TokenWithOptions(TokenRequest{}, NoHeaders(), runtime_).has_value());
  r = Only();
  EXPECT_EQ(r.body.value_or("<none>"), "");
  EXPECT_EQ(r.Header("content-type"), "application/x-www-form-urlencoded");
}

// The text form leaves secrets out; the body still carries them.
TEST_F(DriveVariantsTest, SecretsAreSentButNeverPrinted) {
  // Each row sets the same secret twice, once for the printed text and once for the body, so that
  // the two forms can be compared side by side.
  struct Case {
    const char* name;
    std::string text;          // String() of a record holding the secret
    std::optional<Json> body;  // what it sends
    const char* key;
  };
  const Case cases[] = {
      {"client secret", TokenRequest{}.SetClientSecret("S").String(),
       kettu::BodyOf(TokenRequest{}.SetClientSecret("S")), "client_secret"},
      {"code", TokenRequest{}.SetCode("S").String(), kettu::BodyOf(TokenRequest{}.SetCode("S")), "code"},
      {"assertion", TokenRequest{}.SetAssertion("S").String(), kettu::BodyOf(TokenRequest{}.SetAssertion("S")),
       "assertion"},
      {"share password", CreateShareLinkRequest{}.SetSharePwd("S").String(),
       kettu::BodyOf(CreateShareLinkRequest{}.SetSharePwd("S")), "share_pwd"},
      {"archive password", UncompressArchiveRequest{}.SetPassword("S").String(),
       kettu::BodyOf(UncompressArchiveRequest{}.SetPassword("S")), "password"},
      {"encrypted pin", SafeBoxUnLockRequest{}.SetEncryptedPin("S").String(),
       kettu::BodyOf(SafeBoxUnLockRequest{}.SetEncryptedPin("S")), "encrypted_pin"},
      {"encrypted key", SetPinRequest{}.SetEncryptedKey("S").String(),
       kettu::BodyOf(SetPinRequest{}.SetEncryptedKey("S")), "encrypted_key"},
      {"office token", RefreshOfficeEditTokenRequest{}.SetOfficeRefreshToken("S").String(),
       kettu::BodyOf(RefreshOfficeEditTokenRequest{}.SetOfficeRefreshToken("S")), "office_refresh_token"},
      {"sign token", GetFileByPathRequest{}.SetSignToken("S").String(),
       kettu::BodyOf(GetFileByPathRequest{}.SetSignToken("S")), "sign_token"},
      {"account token", GetTokenByWystraResponseBody{}.SetAccessToken("S").String(),
       kettu::BodyOf(GetTokenByWystraResponseBody{}.SetAccessToken("S")), "access_token"},
      {"media play key", PlayMediaRequest{}.SetAuthKey("S").String(), kettu::BodyOf(PlayMediaRequest{}.SetAuthKey("S")),
       "auth_key"},
      {"preview token", GetOfficePreviewUrlResponseBody{}.SetAccessToken("S").String(),
       kettu::BodyOf(GetOfficePreviewUrlResponseBody{}.SetAccessToken("S")), "access_token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The secret is the only field set, so any text other than `{}` would show its key or its
    // value.
    EXPECT_EQ(c.text, "{}");
    ASSERT_TRUE(c.body);
    ASSERT_TRUE(c.body->Find(c.key));
    EXPECT_EQ(*c.body->Find(c.key)->AsString(), "S");
  }
}

// A signed address carries its signature in the query: the text form shows
// the address without it, the record keeps it whole.
TEST_F(DriveVariantsTest, SignedAddressesArePrintedWithoutTheirQuery) {
  // Everything after the `?` must disappear from the printed form, while the host and path stay
  // readable.
  const std::string signed_url = "https://cdn.test/obj?Expires=1&Signature=abc";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"share download", GetShareLinkDownloadUrlResponseBody{}.SetDownloadUrl(signed_url).String()},
      {"share stream", GetShareLinkDownloadUrlResponseBody{}.SetUrl(signed_url).String()},
      {"video preview", GetVideoPreviewURLResponseBody{}.SetPreviewUrl(signed_url).String()},
      {"office edit", GetOfficeEditUrlResponseBody{}.SetEditUrl(signed_url).String()},
      {"office preview", GetOfficePreviewUrlResponseBody{}.SetPreviewUrl(signed_url).String()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two checks are needed: the first alone would also pass if the field were dropped from the
    // text entirely.
    EXPECT_EQ(c.text.find("Signature"), std::string::npos) << c.text;
    EXPECT_NE(c.text.find("https://cdn.test/obj"), std::string::npos) << c.text;
  }
  // BodyOf is the form that gets sent, so it has to keep the query; cutting it there would break
  // the address.
  EXPECT_EQ(*kettu::BodyOf(GetOfficeEditUrlResponseBody{}.SetEditUrl(signed_url))->Find("edit_url")->AsString(),
            signed_url);
}

TEST_F(DriveVariantsTest, CallbackTextIsTheBody) {
  // The text is sent as it stands, without being parsed, which is why `not {json` is allowed. An
  // empty text and an unset one differ in the content type: set sends it, unset does not.
  struct Case {
    const char* name;
    std::optional<std::string> text;
  };
  for (const Case& c : {Case{"set", "not {json"}, Case{"set empty", ""}, Case{"unset", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    Reset();
    // Two keys that differ only in case. The field must take the value under `Status`, so `lower`
    // would mean a match that ignores case.
    Script("/v2/file/cdn_download_callback", 200, R"({"Status":"ok","status":"lower"})");
    CdnFileDownloadCallbackRequest req;
    if (c.text) req.SetBody(*c.text);
    auto resp = client_->CdnFileDownloadCallbackWithOptions(req, NoHeaders(), runtime_);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    ASSERT_TRUE((*resp)->Body);
    EXPECT_EQ((*resp)->Body->Status, "ok");
    auto r = Only();
    EXPECT_EQ(r.method, "POST");
    if (c.text) {
      // The marker tells an absent body from an empty one, since a text that was set, even an
      // empty one, has to arrive as a body. For an unset text below, either is accepted.
      EXPECT_EQ(r.body.value_or("<none>"), *c.text);
      EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
    } else {
      EXPECT_EQ(r.body.value_or(""), "");
      EXPECT_FALSE(r.Header("content-type"));
    }
  }
  // The anonymous one sends no credential though the client holds one.
  Reset();
  ASSERT_TRUE(client_->FileDownloadCallback(FileDownloadCallbackRequest{}.SetBody("{}")).has_value());
  EXPECT_FALSE(Only().Header("authorization"));
}

TEST_F(DriveVariantsTest, OperationsWithoutARequest) {
  ASSERT_TRUE(client_->LiveTranscodeForGet().has_value());
  // The argument goes nowhere: the path and body checked below are the same as for the call
  // without it.
  ASSERT_TRUE(client_->LiveTranscodeForGet("ignored").has_value());
  Script("/v2/sbox/get", 200, R"({"locked":true,"sbox_total_size":9007199254740993})");
  auto box = client_->SafeBoxGet();
  ASSERT_TRUE(box.has_value()) << box.error().Text();
  ASSERT_TRUE((*box)->Body);
  EXPECT_EQ((*box)->Body->Locked, true);
  // This is 2^53 + 1, the first whole number a double cannot hold; read through one it would
  // become 9007199254740992.
  EXPECT_EQ((*box)->Body->SboxTotalSize, 9007199254740993);
  // Requests come back in the order they were made: the two GETs first, then the POST.
  auto r = Requests();
  ASSERT_EQ(r.size(), 3u);
  for (int i : {0, 1}) {
    EXPECT_EQ(r[i].method, "GET");
    EXPECT_EQ(r[i].path, "/v2/file/live_transcode_for_get/");
  }
  EXPECT_EQ(r[2].method, "POST");
  EXPECT_EQ(r[2].path, "/v2/sbox/get");
  for (const auto& one : r) {
    EXPECT_EQ(one.body.value_or(""), "");
    EXPECT_FALSE(one.Header("content-type"));
  }
  // Its answer is parsed though nothing of it is kept.
  Script("/v2/file/live_transcode_for_get/", 200, "not json", "text/plain");
  auto bad = client_->LiveTranscodeForGet();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(kettu::ErrDecode));
}

TEST_F(DriveVariantsTest, PlayMediaHandsTheStreamToTheCaller) {
  // Goes to Control directly because Script needs the whole body as text, while `bytes` asks for a
  // body of that length made of the letter x.
  Control("POST", "/__script", R"({"path":"/v2/file/play_media","bytes":200000,"ctype":"video/mp4"})");
  auto resp = client_->PlayMedia(PlayMediaRequest{}.SetAuthKey("k").SetDriveId("1").SetFileId("f"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ((*resp)->StatusCode, 200);
  EXPECT_EQ((*resp)->Headers->at("content-type"), "video/mp4");
  ASSERT_TRUE((*resp)->Body);
  // The call returns a stream, not the bytes, so the caller has to read it to the end.
  auto bytes = kettu::ReadAll(*(*resp)->Body);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, std::string(200000, 'x'));
  EXPECT_EQ(Only().path, "/v2/file/play_media?auth_key=k&drive_id=1&file_id=f");

  Reset();
  Script("/v2/file/play_media", 204, "");
  // A 204 gives success without any stream, so callers must test Body before reading from it.
  auto none = client_->PlayMedia(PlayMediaRequest{});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE((*none)->Body);
}

TEST_F(DriveVariantsTest, DownloadFileReadsAtMostOneMebibyte) {
  // Small bodies: read to the end, the connection serves the next call.
  Control("POST", "/__script", R"({"path":"/v2/file/download","bytes":5,"times":2})");
  // The script above serves two calls, one with a parameter and one with none; the second path
  // must not keep a lone `?`.
  ASSERT_TRUE(client_->DownloadFile(DownloadFileRequest{}.SetFileId("f")).has_value());
  ASSERT_TRUE(client_->DownloadFile(DownloadFileRequest{}).has_value());
  auto r = Requests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].path, "/v2/file/download?file_id=f");
  EXPECT_EQ(r[1].path, "/v2/file/download");
  // The same client port means that the second call reused the connection, which is possible only
  // if the first answer was read to its end.
  EXPECT_EQ(r[0].peer, r[1].peer);

  // A large body: the transfer ends after the first mebibyte.
  const std::int64_t total = std::int64_t{100} << 20;
  Reset();
  // The total is 100 * 1048576 = 104857600 bytes. The limit used below, a quarter of it, is
  // 26214400: room for the mebibyte read and for socket buffers, but far too little for a client
  // that drains the whole answer.
  Control("POST", "/__script", R"({"path":"/v2/file/download","bytes":)" + std::to_string(total) + "}");
  auto big = client_->DownloadFile(DownloadFileRequest{});
  ASSERT_TRUE(big.has_value()) << big.error().Text();
  EXPECT_EQ((*big)->StatusCode, 200);
  EXPECT_EQ((*big)->Headers->at("content-length"), std::to_string(total));
  Json transfers = EndedTransfers();
  ASSERT_TRUE(transfers.AsArray() && !transfers.AsArray()->empty());
  const Json& t = (*transfers.AsArray())[0];
  // The wait also ends at its time limit, so `done` has to be confirmed before `sent` means
  // anything.
  EXPECT_EQ(*t.Find("done"), Json(true));
  // What the stub got out before the client hung up: the mebibyte read
  // and what the sockets buffer, far from all of it.
  EXPECT_LT(*t.Find("sent")->Int64(), total / 4);
  // Puts the measured count into the test report, where a drift towards the limit can be seen
  // before the test fails.
  RecordProperty("stub_sent_bytes", std::to_string(*t.Find("sent")->Int64()));

  // The next call opens a fresh connection and is not disturbed.
  Reset();
  Control("POST", "/__script", R"({"path":"/v2/file/download","bytes":3})");
  // What was left unread of the large answer must not be taken for the start of this one.
  ASSERT_TRUE(client_->DownloadFile(DownloadFileRequest{}).has_value());
}

TEST_F(DriveVariantsTest, AnswersWithoutABodyField) {
  // CancelShareLink: a JSON answer and a 204 both leave headers and status.
  Script("/v2/share_link/cancel", 200, R"({"share_id":"s"})");
  // The answer is valid JSON, but the response record has no field for it, so only the status
  // remains to be checked.
  auto json = client_->CancelShareLink(CancelShareLinkRequest{}.SetShareId("s"));
  ASSERT_TRUE(json.has_value()) << json.error().Text();
  EXPECT_EQ((*json)->StatusCode, 200);
  Script("/v2/share_link/cancel", 204, "");
  auto empty = client_->CancelShareLink(CancelShareLinkRequest{});
  ASSERT_TRUE(empty.has_value()) << empty.error().Text();
  EXPECT_EQ((*empty)->StatusCode, 204);
  // The text form lists set fields only, so the unset headers do not show up as null.
  EXPECT_EQ(CancelShareLinkResponse{}.SetStatusCode(204).String(), "{\n   \"statusCode\": 204\n}");

  // AbortFileUpload reads any text, JSON or not.
  for (const char* body : {"", "plain words", "{\"a\":1}"}) {
    SCOPED_TRACE(body);
    Script("/v2/file/abort_upload", 200, body, "text/plain");
    // All three texts succeed, the empty one included, because this operation does not insist on
    // JSON. The headers are still kept.
    auto r = client_->AbortFileUpload(AbortFileUploadRequest{}.SetUploadId("u"));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ((*r)->StatusCode, 200);
    EXPECT_EQ((*r)->Headers->at("content-type"), "text/plain");
  }
  // The others still want JSON.
  Script("/v2/file/add_permission", 200, "plain words", "text/plain");
  // The counterpart: this response has no use for the words either, yet an answer that is not JSON
  // fails the call.
  auto bad = client_->FileAddPermission(FileAddPermissionRequest{});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(kettu::ErrDecode));
}

TEST_F(DriveVariantsTest, FileListPermissionAnswersAList) {
  struct Case {
    const char* body;
    int status;
    int items;  // -1: no body
  };
  const Case cases[] = {
      {R"([{"role_id":"r","identity":{"identity_id":"u1","identity_type":"IT_User"}},{"expire_time":9007199254740993}])",
       200, 2},
      {"[]", 200, 0},
      {"", 200, -1},
      {"", 204, -1},
  };
  // An empty list and no answer are kept apart: `[]` gives a Body of size 0, while an empty text
  // or a 204 gives no Body at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Script("/v2/file/list_permission", c.status, c.body);
    auto r = client_->FileListPermission(FileListPermissionRequest{}.SetFileId("f"));
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    if (c.items < 0) {
      EXPECT_FALSE((*r)->Body);
      // Nothing further to check without a Body; going on would dereference an empty one.
      continue;
    }
    ASSERT_TRUE((*r)->Body);
    ASSERT_EQ((*r)->Body->size(), static_cast<std::size_t>(c.items));
    if (c.items == 2) {
      EXPECT_EQ((*r)->Body->at(0)->Identity->IdentityId, "u1");
      // The second entry has no identity, so only its number is read, which also must not pass
      // through a double.
      EXPECT_EQ((*r)->Body->at(1)->ExpireTime, 9007199254740993);
    }
  }
  Script("/v2/file/list_permission", 200, R"({"role_id":"r"})");
  // A single object is not taken for a list of one; it is a decode error.
  auto object = client_->FileListPermission(FileListPermissionRequest{});
  ASSERT_FALSE(object.has_value());
  EXPECT_TRUE(object.error().Is(kettu::ErrDecode)) << object.error().Text();
}

// ---- key and type quirks ----

TEST_F(DriveVariantsTest, KeysAndTypesAsTheServiceSpellsThem) {
  // Similar fields are spelled differently from one operation to the next: this request sends
  // `FilePathType`, RecyclebinClearAll sends `file_path_type`. Limit and Recursive are texts here,
  // so both values leave in quotes.
  ASSERT_TRUE(
      client_
          ->RecyclebinSearchAll(RecyclebinSearchAllRequest{}.SetFilePathType("p").SetLimit("50").SetRecursive("true"))
          .has_value());
  EXPECT_EQ(SentBody(), *kettu::ParseJson(R"({"FilePathType":"p","limit":"50","recursive":"true"})"));
  Reset();
  ASSERT_TRUE(client_->RecyclebinClearAll(RecyclebinClearAllRequest{}.SetFilePathType("p")).has_value());
  EXPECT_EQ(SentBody(), *kettu::ParseJson(R"({"file_path_type":"p"})"));
  Reset();
  // The limit is a text in this request and a number in WalkFileRequest below, so the same 50 is
  // quoted in one body and bare in the other. The bodies are compared as raw text to catch that.
  ASSERT_TRUE(client_->ListFileByAnonymous(ListFileByAnonymousRequest{}.SetLimit("50")).has_value());
  EXPECT_EQ(*Only().body, R"({"limit":"50"})");
  Reset();
  ASSERT_TRUE(client_->WalkFile(WalkFileRequest{}.SetLimit(50)).has_value());
  EXPECT_EQ(*Only().body, R"({"limit":50})");
  Reset();
  ASSERT_TRUE(
      client_->GetShareLinkDownloadUrl(GetShareLinkDownloadUrlRequest{}.SetExpireSec("900").SetGetAudioPlayInfo(false))
          .has_value());
  // False was set, so it is sent; leaving it out would look like an unset flag.
  EXPECT_EQ(*Only().body, R"({"expire_sec":"900","get_audio_play_info":false})");

  // Answers: capitalised face keys only, strings where numbers might be.
  Script("/v2/file/get_facegroups", 200,
         R"({"face_groups":[{"group_cover_height":"640","image_count":"12",)"
         R"("group_cover_face_boundary":{"Height":1,"Left":2,"Top":3,"Width":4,"height":9}}]})");
  // The answer mixes forms on purpose: a quoted `12` is accepted for the number ImageCount, a
  // quoted `640` stays text in GroupCoverHeight, and the boundary holds both `Height` and
  // `height`.
  auto faces = client_->GetFileFaceGroups(GetFileFaceGroupsRequest{});
  ASSERT_TRUE(faces.has_value()) << faces.error().Text();
  const auto& group = *(*faces)->Body->FaceGroups->at(0);
  EXPECT_EQ(group.GroupCoverHeight, "640");
  EXPECT_EQ(group.ImageCount, 12);
  // 1 comes from `Height`; a 9 here would mean that the lowercase key had overwritten it.
  EXPECT_EQ(group.GroupCoverFaceBoundary->Height, 1);
  EXPECT_EQ(group.GroupCoverFaceBoundary->Width, 4);
  Script("/v2/file/get_facegroups", 200, R"({"face_groups":[{"group_cover_face_boundary":{"height":9}}]})");
  faces = client_->GetFileFaceGroups(GetFileFaceGroupsRequest{});
  ASSERT_TRUE(faces.has_value());
  // With only the lowercase key present the field stays unset, so there is no fallback to a match
  // that ignores case.
  EXPECT_FALSE((*faces)->Body->FaceGroups->at(0)->GroupCoverFaceBoundary->Height);

  Script("/v2/file/get_share_link_download_url", 200, R"({"download_url":"u","streams_info":12.50,"url":7})");
  auto url = client_->GetShareLinkDownloadUrl(GetShareLinkDownloadUrlRequest{});
  ASSERT_TRUE(url.has_value()) << url.error().Text();
  // A text field accepts a number and keeps its literal: 12.50 retains the last zero, which a
  // double would lose. In the same way 7 becomes the text `7`.
  EXPECT_EQ((*url)->Body->StreamsInfo, "12.50");
  EXPECT_EQ((*url)->Body->Url, "7");
}

TEST_F(DriveVariantsTest, FileListTakesThreeShapes) {
  // ListArchive keeps this key as whatever JSON value arrives, so one row is needed per shape,
  // plus a number too long for a double, a flag and null.
  struct Case {
    const char* answer;
    const char* kept;  // the list reply's file_list as written back; "" : absent
  };
  const Case cases[] = {
      {R"({"file_list":{"a":[1,2]}})", R"({"a":[1,2]})"},
      {R"({"file_list":[{"name":"x"}]})", R"([{"name":"x"}])"},
      {R"({"file_list":"x.zip"})", R"("x.zip")"},
      {R"({"file_list":12345678901234567890.50})", "12345678901234567890.50"},
      {R"({"file_list":true})", "true"},
      {R"({"file_list":null})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Script("/v2/archive/list", 200, c.answer);
    auto r = client_->ListArchive(ListArchiveRequest{});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    // Null counts as absent, so the field must be empty instead of holding a JSON null.
    if (*c.kept == '\0') {
      EXPECT_FALSE((*r)->Body->FileList);
    } else {
      ASSERT_TRUE((*r)->Body->FileList);
      EXPECT_EQ(*kettu::WriteJson(*(*r)->Body->FileList), c.kept);
    }
  }
  Script("/v2/archive/status", 200, R"({"file_list":{"a":1},"progress":9007199254740993})");
  auto status = client_->StatusArchive(StatusArchiveRequest{});
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(*kettu::WriteJson((*status)->Body->FileList->at("a")), "1");
  EXPECT_EQ((*status)->Body->Progress, 9007199254740993);
  // StatusArchive reads the same key as a map only, so a list or a text, both accepted by
  // ListArchive, is a decode error here.
  for (const char* wrong : {R"({"file_list":[1]})", R"({"file_list":"x"})"}) {
    Script("/v2/archive/status", 200, wrong);
    auto bad = client_->StatusArchive(StatusArchiveRequest{});
    ASSERT_FALSE(bad.has_value()) << wrong;
    EXPECT_TRUE(bad.error().Is(kettu::ErrDecode));
  }
  Reset();
  // In this request the key is a list of texts. Set but empty, it is sent as `[]` and not dropped.
  ASSERT_TRUE(client_->UncompressArchive(UncompressArchiveRequest{}.SetFileList(kettu::TextList{})).has_value());
  EXPECT_EQ(*Only().body, R"({"file_list":[]})");
}

TEST_F(DriveVariantsTest, PartInfoListOfAStreamIsOneObject) {
  FileStreamInfo info;
  // The field holds one UploadPartInfo in spite of its name, so it is written as an object without
  // brackets.
  info.SetPartInfoList(UploadPartInfo{}.SetPartNumber(1));
  EXPECT_EQ(*kettu::WriteJson(*kettu::JsonOf(info)), R"({"part_info_list":{"part_number":1}})");
  FileStreamInfo back;
  // Convert returns an empty error on success, hence EXPECT_FALSE for the good input and a check
  // of the error kind for the array below.
  EXPECT_FALSE(kettu::Convert(*kettu::ParseJson(R"({"part_info_list":{"part_number":2}})"), back));
  EXPECT_EQ(back.PartInfoList->PartNumber, 2);
  EXPECT_TRUE(
      kettu::Convert(*kettu::ParseJson(R"({"part_info_list":[{"part_number":2}]})"), back).Is(kettu::ErrDecode));
}

TEST_F(DriveVariantsTest, NumbersAndEmptyListsOnTheWire) {
  // The number must leave as plain digits, neither rounded to 9007199254740992 nor put into
  // exponent form. The update answer below reads the same value back with both signs.
  ASSERT_TRUE(client_->CreateDrive(CreateDriveRequest{}.SetTotalSize(9007199254740993)).has_value());
  EXPECT_EQ(*Only().body, R"({"total_size":9007199254740993})");
  Reset();
  Script("/v2/drive/update", 200, R"({"total_size":9007199254740993,"used_size":-9007199254740993})");
  auto drive = client_->UpdateDrive(UpdateDriveRequest{});
  ASSERT_TRUE(drive.has_value()) << drive.error().Text();
  EXPECT_EQ((*drive)->Body->TotalSize, 9007199254740993);
  EXPECT_EQ((*drive)->Body->UsedSize, -9007199254740993);

  Reset();
  BatchCopyRequest copy;
  // Empty containers do not all behave alike. The empty `from` list and `addition_data` map are
  // written, but the empty Keys list disappears and leaves `copy_user_tags_directive` as `{}`. The
  // raw text compared below would show a change in either direction.
  copy.SetFrom(std::vector<std::shared_ptr<BatchCopyRequestFrom>>{})
      .SetCopyUserTagsDirective(BatchCopyRequestCopyUserTagsDirective{}.SetKeys(kettu::TextList{}))
      .SetAdditionData(Json::Object{})
      .SetFilterCsiConditions(std::vector<std::shared_ptr<BatchCopyRequestFilterCsiConditions>>{
          std::make_shared<BatchCopyRequestFilterCsiConditions>(BatchCopyRequestFilterCsiConditions{}.SetDriveCategory(
              BatchCopyRequestFilterCsiConditionsDriveCategory{}.SetIntEquals(kettu::Int64List{1, 2})))});
  ASSERT_TRUE(client_->BatchCopy(copy).has_value());
  EXPECT_EQ(*Only().body, R"({"addition_data":{},"copy_user_tags_directive":{},)"
                          R"("filter_csi_conditions":[{"drive_category":{"int_equals":[1,2]}}],"from":[]})");
}

// Pins the number of keys in each record, so a field added to or lost from a definition is noticed
// even when no call in these tests uses it. A deliberate change has to update the count here.
TEST_F(DriveVariantsTest, RecordsHoldEveryKey) {
  struct Case {
    const char* name;
    const kettu::RecordInfo& info;
    std::size_t keys;
  };
  const Case cases[] = {
      {"ShareLink", kettu::RecordInfoOf<ShareLink>(), 28},
      {"CreateShareLinkRequest", kettu::RecordInfoOf<CreateShareLinkRequest>(), 24},
      {"UpdateShareLinkRequest", kettu::RecordInfoOf<UpdateShareLinkRequest>(), 18},
      {"RecyclebinSearchAllRequest", kettu::RecordInfoOf<RecyclebinSearchAllRequest>(), 17},
      {"Token", kettu::RecordInfoOf<Token>(), 16},
      {"AsyncTask", kettu::RecordInfoOf<AsyncTask>(), 12},
      {"WalkFileRequest", kettu::RecordInfoOf<WalkFileRequest>(), 12},
      {"AuthorizeRequest", kettu::RecordInfoOf<AuthorizeRequest>(), 7},
      {"TokenRequest", kettu::RecordInfoOf<TokenRequest>(), 7},
      {"Identity", kettu::RecordInfoOf<Identity>(), 2},
      {"Domain", kettu::RecordInfoOf<Domain>(), 28},
      {"BaseDomainResponse", kettu::RecordInfoOf<BaseDomainResponse>(), 14},
      {"Store", kettu::RecordInfoOf<Store>(), 13},
      {"App", kettu::RecordInfoOf<App>(), 12},
      {"User", kettu::RecordInfoOf<User>(), 17},
      {"UserExtraItem", kettu::RecordInfoOf<UserExtraItem>(), 27},
      {"BaseDriveResponse", kettu::RecordInfoOf<BaseDriveResponse>(), 23},
      {"Group", kettu::RecordInfoOf<Group>(), 8},
      {"Membership", kettu::RecordInfoOf<Membership>(), 10},
      {"AccountAccessTokenResponse", kettu::RecordInfoOf<AccountAccessTokenResponse>(), 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.info.fields.size(), c.keys);
    // The index holds one entry per key, so two fields sharing a key would make it smaller than
    // the field list.
    EXPECT_EQ(c.info.by_key.size(), c.keys);  // no key twice
  }
}

// ---- bad input ----

TEST_F(DriveVariantsTest, BadAnswersAreClearErrors) {
  // Every text starts with the empty one, so a row with an empty `error` checks only the kind of
  // error and leaves its wording open.
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* ctype;
    const char* error;  // start of the error text
  };
  const Case cases[] = {
      {"not JSON", 200, "{\"items\":[", "application/json", "invalid JSON at offset"},
      {"a list where an object belongs", 200, R"({"next_marker":"m","items":{"name":"x"}})", "application/json",
       "Body.Items: ReadArray"},
      {"an HTML 503", 503, "<html><body>busy</body></html>", "text/html", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Served twice, for the call with options and for the plain one after it; with one use the
    // second call would meet a different answer.
    Script("/v2/file/walk", c.status, c.body, c.ctype, {}, 2);
    auto r = client_->WalkFileWithOptions(WalkFileRequest{}, NoHeaders(), runtime_);
    ASSERT_FALSE(r.has_value());
    // The 503 row belongs here as well: its HTML cannot be parsed, so the caller sees a decode
    // error and not a service error, and AsSDKError finds nothing to convert.
    EXPECT_TRUE(r.error().Is(kettu::ErrDecode)) << r.error().Text();
    EXPECT_EQ(kettu::AsSDKError(r.error()), nullptr);
    EXPECT_TRUE(r.error().Text().starts_with(c.error)) << r.error().Text();
    // The shorter call must fail on the same answer; its error text is not examined.
    auto plain = client_->WalkFile(WalkFileRequest{});
    EXPECT_FALSE(plain.has_value());
  }
  // 100,000 nested arrays, closed, inside a value the record takes whole.
  Script("/v2/archive/list", 200, "{\"file_list\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
  auto deep = client_->ListArchive(ListArchiveRequest{});
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().Is(kettu::ErrDecode));
  // The parser gives up at depth 1000 with an ordinary error. Recursing through all 100,000 levels
  // could exhaust the stack instead.
  EXPECT_NE(deep.error().Text().find("exceeded max depth of 1000"), std::string::npos) << deep.error().Text();
}

// A body that cannot be written is not sent as no body: the call fails
// and nothing reaches the service.
TEST_F(DriveVariantsTest, AnUnwritableBodyFailsTheCallAndSendsNothing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // JSON has no literal for NaN or infinity. The rows place one in a number field of a nested
  // record and in two free-form maps, since a failure to write has to be reported from each of
  // these places.
  std::vector<std::pair<const char*, std::function<clienterror::Error()>>> calls = {
      {"watermark rotation NaN",
       [&] {
         auto r = client_->GetOfficeEditUrl(
             GetOfficeEditUrlRequest{}.SetWatermark(GetOfficeEditUrlWatermark{}.SetRotate(nan)));
         // An empty error stands for success, so a call that went through is caught by the ASSERT
         // in the loop.
         return r ? clienterror::Error() : r.error();
       }},
      {"extra fields of the engine's update holding infinity",
       [&] {
         auto r = client_->UpdateFile(UpdateFileRequest{}.SetExFieldsInfo(Json::Object{{"n", Json(inf)}}));
         return r ? clienterror::Error() : r.error();
       }},
      {"signature parameters holding NaN",
       [&] {
         auto r = client_->GetFileSignature(GetFileSignatureRequest{}.SetParameters(Json::Object{{"n", Json(nan)}}));
         return r ? clienterror::Error() : r.error();
       }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    // Clears the previous row's record first, so the empty list expected at the end speaks for
    // this call alone.
    Reset();
    clienterror::Error err = call();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(kettu::ErrBadRequest)) << err.Text();
    // The error alone would not prove enough, as a call can also fail after sending; an empty
    // record shows that this one stopped before that.
    EXPECT_TRUE(Requests().empty());
  }
}

}  // namespace
}  // namespace sylvane::sdk::vesk
