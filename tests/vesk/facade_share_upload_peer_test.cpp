// The drive facade against the drive-service simulator: headers and
// traces, metrics and events, share links, creation and upload, and the
// engine's interface over the facade.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "sylvane/common/metric/meter.h"
#include "sylvane/common/trace/tracer.h"
#include "sylvane/common/vesk/errors.h"
#include "sylvane/domain/vesk/facade_vesk.h"
#include "sylvane/sdk/kettu/sdk_error.h"
#include "tests/vesk/facade_peer_fixture.h"

namespace sylvane::vesk::simtest {
namespace {

namespace e = veskerror;

TEST_F(FacadePeerTest, HeadersTraceCustomAndShareToken) {
  const auto old_tracer = trace::GetTracerProvider();
  trace::SetTracerProvider(std::make_shared<trace::TracerProvider>());
  vesk_->SetUserAgent("SyncTest/2");
  auto provider = std::make_shared<FakeProvider>();
  vesk_->SetShareTokenProvider(provider);
  const auto custom = runtime::WithValue(ctx_, v2::kCustomHeaderKey,
                                         std::map<std::string, std::string>{{"user-agent", "Custom/1"}, {"x-k", "v"}});
  ASSERT_TRUE(vesk_->GetFile(custom, "1", "", file_, ""));
  auto r = Requests("/v2/file/get").back();
  EXPECT_EQ(r.Header("user-agent").value_or("").find("Custom/1") != std::string::npos, true);
  EXPECT_EQ(r.Header("x-k"), "v");
  static const std::regex kTraceparent("^00-[0-9a-f]{32}-[0-9a-f]{16}-01$");
  ASSERT_TRUE(r.Header("x-vesk-trace-id"));
  EXPECT_TRUE(std::regex_match(*r.Header("x-vesk-trace-id"), kTraceparent)) << *r.Header("x-vesk-trace-id");
  EXPECT_FALSE(r.Header("x-share-token"));

  // With a share id: the provider's token once per call; a given token wins.
  State({{"op", Json("add_share")}, {"share_id", Json("s1")}, {"share_pwd", Json("")}});
  (void)vesk_->ListFileMeta(ctx_, "1", "s1", folder_, "", 10);
  r = Requests("/v2/file/list").back();
  EXPECT_EQ(r.Header("x-share-token"), "provided-s1");
  EXPECT_FALSE(r.BodyJson().Find("drive_id"));
  (void)vesk_->ListFileMeta(ctx_, "1", "s1", folder_, "", 10, {v2::ListWithShareToken("given")});
  EXPECT_EQ(Requests("/v2/file/list").back().Header("x-share-token"), "given");
  EXPECT_EQ(provider->asked, (std::vector<std::string>{"dom|user-1|s1"}));

  // No provider: nothing is sent.
  vesk_->SetShareTokenProvider(nullptr);
  const auto before = Requests().size();
  EXPECT_EQ(vesk_->GetFile(ctx_, "1", "s1", file_, "").error(), e::ErrNilShareTokenProvider);
  EXPECT_EQ(Requests().size(), before);
  trace::SetTracerProvider(old_tracer);
}

TEST_F(FacadePeerTest, MetricsPerAttemptAndRoleChangedEvent) {
  auto reader = std::make_shared<metric::RecordingReader>();
  metric::GetMeterProvider()->AddReader(reader);
  auto v = SignedIn();  // instruments made with the reader in place
  Script({{"path", Json("/v2/file/get")}, {"times", Json(2)}, {"status", Json(503)}, {"code", Json("")}});
  auto got = RunAdvancing(*clock_, [&] { return v->GetFile(ctx_, "1", "", file_, ""); });
  ASSERT_TRUE(got) << got.error().Text();
  auto durations = reader->Points("api_duration");
  auto errors = reader->Points("api_error_count");
  EXPECT_EQ(durations.size(), 3u);
  ASSERT_EQ(errors.size(), 2u);
  const runtime::Attributes want{runtime::StringAttr("domain_id", "dom"), runtime::StringAttr("user_id", "user-1"),
                                 runtime::StringAttr("api", "GetFile"), runtime::StringAttr("error", "ErrCloudBusy")};
  EXPECT_EQ(errors[0].attributes, want);
  EXPECT_EQ(errors[0].meter, "vesk");
  metric::GetMeterProvider()->RemoveReader(reader.get());

  std::mutex mu;
  std::condition_variable cv;
  std::vector<v2::UserInfo> seen;
  ASSERT_FALSE(v->Subscribe(EventType::kAuth, MakeHandler([&](const Event& ev) {
                              const auto& d = std::get<AuthStatusEventData>(ev.EventData);
                              std::lock_guard l(mu);
                              if (d.Status == AuthStatus::kUserRoleChanged) seen.push_back({d.DomainID, d.UserID});
                              cv.notify_all();
                            })));
  Script({{"path", Json("/v2/file/get")},
          {"status", Json(403)},
          {"code", Json("Forbidden")},
          {"message", Json("User not authorized to operate on the specified APIs UserRoleChanged")}});
  auto refused = v->GetFile(ctx_, "1", "", file_, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), e::ErrForbiddenUserRoleChanged);
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return !seen.empty(); }));
    EXPECT_EQ(seen[0].DomainID, "dom");
    EXPECT_EQ(seen[0].UserID, "user-1");
  }
  // Under passthrough the raw error comes back, once, and the event still goes out.
  v->SetErrorPassthrough(true);
  Script({{"path", Json("/v2/file/get")},
          {"status", Json(403)},
          {"code", Json("Forbidden")},
          {"message", Json("User not authorized to operate on the specified APIs UserRoleChanged")}});
  const auto before = Requests("/v2/file/get").size();
  auto raw = v->GetFile(ctx_, "1", "", file_, "");
  ASSERT_FALSE(raw);
  EXPECT_NE(sdk::kettu::AsSDKError(raw.error()), nullptr);
  EXPECT_EQ(Requests("/v2/file/get").size(), before + 1);
  std::unique_lock l(mu);
  EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return seen.size() == 2; }));
}

TEST_F(FacadePeerTest, ShareLinkFacade) {
  const auto old_tracer = trace::GetTracerProvider();
  trace::SetTracerProvider(std::make_shared<trace::TracerProvider>());
  auto anon = v2::NewVesk("anonymous", "anonymous", {}, v2::FacadeEnv{registry_.get(), clock_, nullptr});
  EXPECT_EQ(anon->GetVESKKey(), "anonymous#anonymous");
  EXPECT_EQ(v2::NewVesk("anonymous", "Anonymous", {}, v2::FacadeEnv{registry_.get(), clock_, nullptr})
                ->GetShareLinkToken(ctx_, "s", "")
                .Err,
            e::ErrNilClient);  // a signed-in facade without a client
  const auto before = Requests().size();
  EXPECT_EQ(anon->GetFileDownloadInfo(ctx_, "1", "s1", file_, "").error(), e::ErrEmptyDomainID);
  EXPECT_EQ(anon->GetShareLinkToken(ctx_, "s1", "").Err, e::ErrEmptyDomainID);
  EXPECT_EQ(anon->Move(ctx_, "1", file_, "root", ""), e::ErrNotSupported);
  EXPECT_EQ(anon->ListFileDelta(ctx_, "1", "root", "", 10).error(), e::ErrNotSupported);
  EXPECT_EQ(anon->BindDevice(ctx_, "a", "b", "c", "d", "e").error(), e::ErrNotSupported);
  EXPECT_EQ(Requests().size(), before);

  ASSERT_FALSE(registry_->AddClientIfNotExist("shared-dom", "anonymous", api_, "", "", ""));
  State({{"op", Json("add_share")}, {"share_id", Json("s1")}, {"share_pwd", Json("pw")}});
  State({{"op", Json("add_share")}, {"share_id", Json("sq")}, {"quorv", Json(true)}});
  auto tok = anon->GetShareLinkToken(ctx_, "s1", "pw", {v2::GetShareTokenWithDomainID("shared-dom")});
  ASSERT_FALSE(tok.Err) << tok.Err.Text();
  EXPECT_FALSE(tok.NeedsVerification);
  EXPECT_EQ(tok.Token.ExpiresIn(), 7200);
  auto verify = anon->GetShareLinkToken(ctx_, "sq", "", {v2::GetShareTokenWithDomainID("shared-dom")});
  EXPECT_TRUE(verify.NeedsVerification);
  EXPECT_EQ(verify.Err, e::ErrInvalidQuorvParam);

  // The share's files with the token it got; the trace id is bare hex.
  auto page = anon->ListFileMeta(ctx_, "", "s1", folder_, "", 10,
                                 {v2::ListWithDomainID("shared-dom"), v2::ListWithShareToken(tok.Token.ShareToken())});
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->Items.size(), 1u);
  auto r = Requests("/v2/file/list").back();
  EXPECT_EQ(r.Header("x-share-token"), tok.Token.ShareToken());
  static const std::regex kBare("^[0-9a-f]{32}$");
  ASSERT_TRUE(r.Header("x-vesk-trace-id"));
  EXPECT_TRUE(std::regex_match(*r.Header("x-vesk-trace-id"), kBare));
  // A domain without a registered client: one attempt, no request.
  const auto n = Requests().size();
  auto none =
      anon->ListFileMeta(ctx_, "", "s1", folder_, "", 10, {v2::ListWithDomainID("other"), v2::ListWithShareToken("t")});
  EXPECT_EQ(none.error(), e::ErrNilClient);
  EXPECT_EQ(Requests().size(), n);
  trace::SetTracerProvider(old_tracer);
}

TEST_F(FacadePeerTest, CreationAndUploadOperations) {
  // The proof range comes from the MD5 of the user's access token.
  struct Range {
    std::int64_t size, start, length;
  };
  for (const auto& r : {Range{0, 0, 0}, Range{1, 0, 1}, Range{8, 4, 4}, Range{9, 8, 1}, Range{100, 60, 8},
                        Range{(std::int64_t{1} << 40) + 7, 840927958268, 8}}) {
    auto got = vesk_->GetProofCodeRange(ctx_, r.size);
    ASSERT_TRUE(got) << r.size;
    EXPECT_EQ(got->first, r.start) << r.size;
    EXPECT_EQ(got->second, r.length) << r.size;
  }
  EXPECT_EQ(*vesk_->CalculateProofCode(ctx_, ""), "");
  EXPECT_EQ(*vesk_->CalculateProofCode(ctx_, "ab"), "YWI=");

  // Plain create, part addresses by position, completion.
  v2::CreateFileRequest req;
  req.SetDriveId("1").SetParentFileId(folder_).SetName("up.bin").SetType("file").SetSize(3).SetCheckNameMode("refuse");
  req.SetPartInfoList({Part(1, 3)});
  auto created = vesk_->CreateFile(ctx_, req);
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_FALSE(created->RapidUpload());
  ASSERT_EQ(created->PartInfoList().size(), 1u);
  EXPECT_NE(created->PartInfoList()[0].UploadUrl.find("x-pelk-expires="), std::string::npos);
  EXPECT_EQ(Requests("/v2/file/create").back().BodyJson().Find("proof_version"), nullptr);
  Script({{"path", Json("/v2/file/get_upload_url")},
          {"status", Json(200)},
          {"body",
           Json(R"({"part_info_list":[{"part_number":1,"upload_url":"u1"},{"part_number":2,"upload_url":"u2"}]})")}});
  std::vector<v2::UploadPartInfo> parts(3);
  for (int i = 0; i < 3; ++i) parts[i] = Part(i + 1, 0, "old");
  ASSERT_FALSE(vesk_->GetPartUploadUrl(ctx_, "", "", created->FileID(), created->UploadId(), parts));
  EXPECT_EQ(parts[0].UploadUrl, "u1");
  EXPECT_EQ(parts[1].UploadUrl, "u2");
  EXPECT_EQ(parts[2].UploadUrl, "old");
  EXPECT_FALSE(Requests("/v2/file/get_upload_url").back().BodyJson().Find("drive_id"));
  v2::CompleteFileRequest done;
  done.SetDriveId("1").SetFileId(created->FileID()).SetUploadId(created->UploadId());
  done.SetPartInfoList({Part(1, 3)});
  auto file = vesk_->CompleteFile(ctx_, done);
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(file->Name(), "up.bin");
  const Json sent = Requests("/v2/file/complete").back().BodyJson();
  EXPECT_EQ(*(*sent.Find("part_info_list")->AsArray())[0].Find("etag"), Json(""));  // always sent

  // The proof form, whatever version the caller set.
  v2::CreateFileRequest proof;
  proof.SetDriveId("1").SetParentFileId(folder_).SetName("p.bin").SetType("file").SetProofCode("YWI=");
  proof.SetProofVersion("v9");
  ASSERT_TRUE(vesk_->CreateFile(ctx_, proof));
  auto sent_proof = Requests("/v2/file/create_with_proof");
  ASSERT_EQ(sent_proof.size(), 1u);
  EXPECT_EQ(*sent_proof[0].BodyJson().Find("proof_version"), Json("v1"));

  // Empty file: rapid when the service holds the content, else completed at once.
  auto touched = vesk_->TouchFile(ctx_, "1", "ignored", folder_, "empty.txt");
  ASSERT_TRUE(touched) << touched.error().Text();
  EXPECT_FALSE(touched->empty());
  EXPECT_FALSE(Requests("/v2/file/create").back().BodyJson().Find("share_id"));

  // Upload part listing: markers and the not-found rule.
  Script({{"path", Json("/v2/file/list_uploaded_parts")},
          {"status", Json(200)},
          {"body", Json(R"({"uploaded_parts":[{"part_number":3,"etag":"e"}],"next_part_number_marker":"5"})")}});
  auto listed = vesk_->ListUploadPart(ctx_, "1", "", "f", "u", 2, 100);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->NextMarker, 5);
  ASSERT_EQ(listed->Parts.size(), 1u);
  EXPECT_EQ(listed->Parts[0].Etag, "e");
  EXPECT_EQ(*Requests("/v2/file/list_uploaded_parts").back().BodyJson().Find("part_number_marker"), Json(2));
  Script({{"path", Json("/v2/file/list_uploaded_parts")},
          {"status", Json(200)},
          {"body", Json(R"({"next_part_number_marker":"x1"})")}});
  EXPECT_FALSE(vesk_->ListUploadPart(ctx_, "1", "", "f", "u", 0, 100));
  Script({{"path", Json("/v2/file/list_uploaded_parts")}, {"status", Json(404)}, {"code", Json("NotFound")}});
  auto none = vesk_->ListUploadPart(ctx_, "1", "", "f", "u", 0, 100);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Parts.empty());
  EXPECT_EQ(vesk_->ListUploadPart(ctx_, "1", "", "f", "gone", 0, 100).error(), e::ErrNotfoundUploadId);

  // A mapping deletion that meets a network failure is tried once.
  Script({{"path", Json("/v2/sync_mapping/delete")}, {"reset", Json(true)}, {"times", Json(0)}});
  const auto before = Requests("/v2/sync_mapping/delete").size();
  EXPECT_EQ(vesk_->DeleteSyncMapping(ctx_, "sync", "pc", "1", "fs", "/x", folder_), e::ErrNetworkFailed);
  EXPECT_EQ(Requests("/v2/sync_mapping/delete").size(), before + 1);
}

TEST_F(FacadePeerTest, EngineInterfaceOverTheFacade) {
  vesk::FacadeVesk engine(vesk_);
  auto page = engine.ListFileMeta(ctx_, "1", "", folder_, "", 100);
  ASSERT_TRUE(page) << page.error().Text();
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->Items[0].Name, "a.txt");
  EXPECT_EQ(page->Items[0].FileID, file_);
  EXPECT_EQ(page->Items[0].Crc64Hash, "11051210869376104954");
  EXPECT_EQ(page->Items[0].Type, "file");
  // A vanished folder is an empty page; a throttled one is the engine's
  // throttling value, which its scanners retry.
  auto gone = engine.ListFileMeta(ctx_, "1", "", "nope", "", 100);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->Items.empty());
  vesk_->SetMaxRetryCnt(0);
  Script({{"path", Json("/v2/file/list")}, {"status", Json(429)}, {"code", Json("TooManyRequests")}});
  auto slow = engine.ListFileMeta(ctx_, "1", "", folder_, "", 100);
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(vesk::ErrTooManyRequests));
}

}  // namespace
}  // namespace sylvane::vesk::simtest
