// The drive facade against the drive-service simulator: the fields each
// operation sends, attempts and classification, headers, metrics, events
// and answers the facade must survive.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include "sylvane/common/metric/meter.h"
#include "sylvane/common/trace/tracer.h"
#include "sylvane/common/utils/utils.h"
#include "sylvane/common/vesk/errors.h"
#include "sylvane/domain/vesk/facade_vesk.h"
#include "sylvane/sdk/kettu/sdk_error.h"
#include "tests/vesk/sim_fixture.h"

namespace sylvane::vesk::simtest {
namespace {

using runtime::Context;
namespace e = veskerror;

class FakeProvider final : public v2::ShareTokenProvider {
 public:
  clienterror::Result<std::string> GetShareToken(const Context&, const std::string& d, const std::string& u,
                                                 const std::string& share) override {
    std::lock_guard l(mu);
    asked.push_back(d + "|" + u + "|" + share);
    if (fail) return std::unexpected(clienterror::Plain("no token"));
    return "provided-" + share;
  }
  std::mutex mu;
  std::vector<std::string> asked;
  bool fail = false;
};

v2::UploadPartInfo Part(int number, std::int64_t size, std::string url = "") {
  v2::UploadPartInfo p;
  p.PartNumber = number;
  p.PartSize = size;
  p.UploadUrl = std::move(url);
  return p;
}

class FacadePeerTest : public SimFixture {
 protected:
  void SetUp() override {
    SimFixture::SetUp();
    vesk_ = SignedIn();
    folder_ = *State({{"op", Json("add_folder")}, {"name", Json("Docs")}}).Find("file_id")->AsString();
    file_ = *State({{"op", Json("add_file")},
                    {"name", Json("a.txt")},
                    {"parent", Json(folder_)},
                    {"content", Json("123456789")}})
                 .Find("file_id")
                 ->AsString();
  }
  std::shared_ptr<v2::Vesk> vesk_;
  std::string folder_, file_;
  Context ctx_ = Context::Background();
};

// Keys of a request body: what must be present (with value) and absent.
struct WireCase {
  std::string name;
  std::function<void(v2::Vesk&, const std::string& file, const std::string& folder)> call;
  std::string path;
  std::map<std::string, Json> present;
  std::vector<std::string> absent;
};

TEST_F(FacadePeerTest, EachOperationSendsExactlyItsFields) {
  auto provider = std::make_shared<FakeProvider>();
  vesk_->SetShareTokenProvider(provider);
  const std::vector<WireCase> cases = {
      {"GetFile plain",
       [&](v2::Vesk& v, auto& f, auto&) { (void)v.GetFile(ctx_, "1", "", f, ""); },
       "/v2/file/get",
       {{"drive_id", Json("1")}, {"share_id", Json("")}},
       {"fields", "revision_id"}},
      {"GetFile fields",
       [&](v2::Vesk& v, auto& f, auto&) { (void)v.GetFile(ctx_, "1", "", f, "r1", {v2::WithFields("name")}); },
       "/v2/file/get",
       {{"fields", Json("name")}, {"revision_id", Json("r1")}},
       {}},
      {"ListFileMeta",
       [&](v2::Vesk& v, auto&, auto& d) { (void)v.ListFileMeta(ctx_, "1", "", d, "", 50); },
       "/v2/file/list",
       {{"drive_id", Json("1")}, {"order_by", Json("name")}, {"limit", Json(50)}, {"marker", Json("")}},
       {"share_id"}},
      {"GetFileDownloadInfo",
       [&](v2::Vesk& v, auto& f, auto&) { (void)v.GetFileDownloadInfo(ctx_, "1", "", f, ""); },
       "/v2/file/get_download_url",
       {{"expire_sec", Json(14400)}, {"share_id", Json("")}},
       {"revision_id", "sign_token"}},
      {"Move",
       [&](v2::Vesk& v, auto& f, auto& d) { (void)v.Move(ctx_, "1", f, d, ""); },
       "/v2/file/move",
       {{"check_name_mode", Json("auto_rename")}},
       {"new_name"}},
      {"Rename",
       [&](v2::Vesk& v, auto& f, auto&) { (void)v.Rename(ctx_, "1", f, "b.txt"); },
       "/v2/file/update",
       {{"name", Json("b.txt")}},
       {"check_name_mode"}},
      {"Trash plain",
       [&](v2::Vesk& v, auto& f, auto&) { (void)v.Trash(ctx_, "1", "", f); },
       "/v2/recyclebin/trash",
       {{"drive_id", Json("1")}},
       {"last_revision_id", "check_folder_empty"}},
      {"Trash options",
       [&](v2::Vesk& v, auto& f, auto&) {
         (void)v.Trash(ctx_, "1", "", f, {v2::TrashWithRevisionID("r9"), v2::TrashWithCheckFolderEmpty(true)});
       },
       "/v2/recyclebin/trash",
       {{"last_revision_id", Json("r9")}, {"check_folder_empty", Json(true)}},
       {}},
      {"DeleteFile no drive",
       [&](v2::Vesk& v, auto& f, auto&) { (void)v.DeleteFile(ctx_, "", "", f, "r"); },
       "/v2/file/delete",
       {},
       {"drive_id", "permanently", "last_revision_id"}},
      {"CreateDir",
       [&](v2::Vesk& v, auto&, auto& d) { (void)v.CreateDir(ctx_, "1", "", d, "Sub"); },
       "/v2/file/create",
       {{"share_id", Json("")}, {"type", Json("folder")}, {"check_name_mode", Json("refuse")}},
       {"user_meta", "user_tags"}},
      {"Mkdir overwrite",
       [&](v2::Vesk& v, auto&, auto& d) { (void)v.Mkdir(ctx_, "1", "", d, "M", "overwrite"); },
       "/v2/file/create",
       {{"check_name_mode", Json("refuse")}, {"auto_rename", Json(false)}, {"content_type", Json("text/plain")}},
       {}},
      {"BindDevice",
       [&](v2::Vesk& v, auto&, auto&) { (void)v.BindDevice(ctx_, "pc", "linux", "", "info", "acme"); },
       "/v2/device/bind",
       {{"fs_type", Json("")}, {"device_name", Json("pc")}},
       {"total_size", "used_size"}},
      {"CreateSyncMapping plain",
       [&](v2::Vesk& v, auto&, auto& d) { (void)v.CreateSyncMapping(ctx_, "1", d, "sync", "Docs", "fs", "/x", "pc"); },
       "/v2/sync_mapping/create",
       {{"local_path", Json("/x")}},
       {"addition_data", "hidden", "custom_meta"}},
      {"CreateSyncMapping empty data",
       [&](v2::Vesk& v, auto&, auto& d) {
         (void)v.CreateSyncMapping(ctx_, "1", d, "sync", "Docs", "fs", "/x", "pc",
                                   {v2::CreateSyncMappingWithAdditionData("")});
       },
       "/v2/sync_mapping/create",
       {{"addition_data", Json("")}},
       {"hidden"}},
      {"ListSyncMapping",
       [&](v2::Vesk& v, auto&, auto&) { (void)v.ListSyncMapping(ctx_, "sync", "pc", 100, ""); },
       "/v2/sync_mapping/list",
       {{"marker", Json("")}, {"limit", Json(100)}, {"sync_mode", Json("sync")}},
       {}},
      {"ListMyDrives",
       [&](v2::Vesk& v, auto&, auto&) { (void)v.ListMyDrives(ctx_, 0, ""); },
       "/v2/drive/list_my_drives",
       {{"limit", Json(0)}, {"marker", Json("")}},
       {}},
      {"ListUploadPart marker 0",
       [&](v2::Vesk& v, auto& f, auto&) { (void)v.ListUploadPart(ctx_, "1", "", f, "nope", 0, 100); },
       "/v2/file/list_uploaded_parts",
       {{"share_id", Json("")}, {"limit", Json(100)}},
       {"part_number_marker"}},
      {"GetShareLinkToken",
       [&](v2::Vesk& v, auto&, auto&) { (void)v.GetShareLinkToken(ctx_, "s1", ""); },
       "/v2/share_link/get_share_token",
       {{"share_pwd", Json("")}},
       {"expire_sec"}},
      {"GetShareLinkToken zero expiry",
       [&](v2::Vesk& v, auto&, auto&) {
         (void)v.GetShareLinkToken(ctx_, "s1", "pw", {v2::GetShareTokenWithExpireSec(0)});
       },
       "/v2/share_link/get_share_token",
       {{"expire_sec", Json(0)}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = Requests(c.path).size();
    c.call(*vesk_, file_, folder_);
    auto reqs = Requests(c.path);
    ASSERT_EQ(reqs.size(), before + 1);
    const Json body = reqs.back().BodyJson();
    for (const auto& [k, v] : c.present) {
      ASSERT_TRUE(body.Find(k)) << k << " in " << *reqs.back().body;
      EXPECT_EQ(*body.Find(k), v) << k;
    }
    for (const auto& k : c.absent) EXPECT_FALSE(body.Find(k)) << k << " in " << *reqs.back().body;
  }
  EXPECT_TRUE(provider->asked.empty());  // no share id: never asked
}

TEST_F(FacadePeerTest, AnswersReadIntoRecords) {
  auto file = vesk_->GetFile(ctx_, "1", "", file_, "");
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(file->Name(), "a.txt");
  EXPECT_EQ(file->ContentHash(), "F7C3BC1D808E04732ADF679965CCC34CA7AE3441");
  EXPECT_EQ(file->Crc64Hash(), "11051210869376104954");  // "123456789" by xz
  EXPECT_EQ(file->Size(), 9);
  EXPECT_EQ(file->UserMeta(), "");  // absent: zero value
  EXPECT_FALSE(file->Starred());
  EXPECT_TRUE(file->ThumbnailUrls().empty());

  auto page = vesk_->ListFileMeta(ctx_, "1", "", folder_, "", 100);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Items.size(), 1u);
  EXPECT_EQ(page->NextMarker, "");

  auto info = vesk_->GetFileDownloadInfo(ctx_, "1", "", file_, "");
  ASSERT_TRUE(info);
  EXPECT_NE(info->Url.find("x-pelk-expires="), std::string::npos);
  EXPECT_NE(info->Url.find("response-content-disposition="), std::string::npos);
  EXPECT_EQ(info->CloudCrc64, "11051210869376104954");

  auto groups = vesk_->ListMyGroupDrives(ctx_, 100, "");
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->Items.size(), 1u);
  EXPECT_EQ(groups->Items[0].GetDriveId(), "g0");  // the root group drive first

  // A missing parent lists as an empty page.
  auto gone = vesk_->ListFileMeta(ctx_, "1", "", "no-such-folder", "", 100);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->Items.empty());

  auto batch = vesk_->BatchGetFile(ctx_, {"k1", "k2"}, {"1", "1"}, {"", ""}, {file_, "missing"});
  ASSERT_TRUE(batch) << batch.error().Text();
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_TRUE(batch->at("k1").File);
  EXPECT_FALSE(batch->at("k1").Err);
  EXPECT_FALSE(batch->at("k2").File);
  EXPECT_TRUE(batch->at("k2").Err.Is(e::ErrFileNotFound));
  EXPECT_TRUE(batch->at("k2").IsFileNotFount());
  const auto batches = Requests("/v2/batch").size();
  EXPECT_EQ(vesk_->BatchGetFile(ctx_, {"a", "b"}, {"1", "1"}, {"", ""}, {"x"}).error(), e::ErrInvalidParameter);
  EXPECT_EQ(Requests("/v2/batch").size(), batches);

  // Devices, mappings and their deletion rules.
  ASSERT_TRUE(vesk_->CreateSyncMapping(ctx_, "1", folder_, "sync", "Docs", "fs", "/x", "pc"));
  auto maps = vesk_->ListSyncMapping(ctx_, "sync", "pc", 100, "");
  ASSERT_TRUE(maps);
  ASSERT_EQ(maps->Items.size(), 1u);
  EXPECT_EQ(maps->Items[0].LocalPath, "/x");
  EXPECT_FALSE(vesk_->DeleteSyncMapping(ctx_, "sync", "pc", "1", "fs", "/x", folder_));
  EXPECT_FALSE(vesk_->DeleteSyncMapping(ctx_, "sync", "pc", "1", "fs", "/x", folder_));  // not found: done
  Script({{"path", Json("/v2/sync_mapping/delete")}, {"status", Json(409)}, {"code", Json("")}});
  EXPECT_FALSE(vesk_->DeleteSyncMapping(ctx_, "sync", "pc", "1", "fs", "/y", folder_));  // conflict: done
}

TEST_F(FacadePeerTest, AttemptsAsTabled) {
  struct Case {
    std::string name;
    Json::Object fault;
    std::function<void(v2::Vesk&)> setup;
    std::size_t sends;
    clienterror::Error want;  // empty: check passthrough below
  };
  const std::vector<Case> cases = {
      {"busy retried", {{"status", Json(503)}, {"code", Json("")}}, {}, 4, e::ErrCloudBusy},
      {"refused once", {{"status", Json(400)}, {"code", Json("InvalidParameter")}}, {}, 1, e::ErrInvalidParameter},
      {"no retries",
       {{"status", Json(503)}, {"code", Json("")}},
       [](v2::Vesk& v) { v.SetMaxRetryCnt(0); },
       1,
       e::ErrCloudBusy},
      {"no attempts",
       {{"status", Json(503)}, {"code", Json("")}},
       [](v2::Vesk& v) { v.SetMaxRetryCnt(-1); },
       0,
       e::ErrorEmptyResponse},
      {"html 503", {{"status", Json(503)}, {"html", Json(true)}}, {}, 4, e::ErrCloudBusy},
      {"text 429",
       {{"status", Json(429)}, {"body", Json("slow down")}, {"ctype", Json("text/plain")}},
       {},
       4,
       e::ErrTooManyRequests},
      {"reset", {{"reset", Json(true)}}, {}, 4, e::ErrNetworkFailed},
      {"passthrough",
       {{"status", Json(503)}, {"code", Json("")}},
       [](v2::Vesk& v) { v.SetErrorPassthrough(true); },
       1,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = SignedIn();
    if (c.setup) c.setup(*v);
    Json::Object spec = c.fault;
    spec["path"] = Json("/v2/file/get");
    spec["times"] = Json(0);
    Script(spec);
    const auto before = Requests("/v2/file/get").size();
    auto got = RunAdvancing(*clock_, [&] { return v->GetFile(ctx_, "1", "", file_, ""); });
    EXPECT_EQ(Requests("/v2/file/get").size() - before, c.sends);
    ASSERT_FALSE(got);
    if (c.want) {
      EXPECT_EQ(got.error(), c.want) << got.error().Text();
    } else {
      EXPECT_NE(sdk::kettu::AsSDKError(got.error()), nullptr) << got.error().Text();
    }
    Control(sim_->port(), "POST", "/__reset");
    file_ =
        *State({{"op", Json("add_file")}, {"name", Json("a.txt")}, {"content", Json("x")}}).Find("file_id")->AsString();
  }
}

// Runs fn on a worker while moving the fake clock on in small steps, and
// only while fn waits on it (timers set before, such as a token's expiry,
// do not count), so that a wait longer than a step is seen to last.
template <class F>
auto RunStepping(runtime::FakeClock& clock, F fn) -> decltype(fn()) {
  const auto before = clock.PendingTimers();
  auto fut = std::async(std::launch::async, std::move(fn));
  while (fut.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (clock.WaitForPending(before + 1, std::chrono::milliseconds(20))) clock.Advance(std::chrono::milliseconds(100));
  }
  return fut.get();
}

// An answer's Retry-After holds every call of the user, whatever the path:
// one longer than a call waits is refused unsent, with the time left, and
// the calls go out again once it has passed.
TEST_F(FacadePeerTest, RetryAfterHoldsEveryCallOfTheUser) {
  Script({{"path", Json("/v2/file/get")},
          {"times", Json(1)},
          {"status", Json(503)},
          {"code", Json("ServiceUnavailable")},
          {"headers", Json(Json::Object{{"Retry-After", Json("120")}})}});
  const auto gets = Requests("/v2/file/get").size();
  auto refused = RunStepping(*clock_, [&] { return vesk_->GetFile(ctx_, "1", "", file_, ""); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(e::ErrServiceUnavailable)) << refused.error().Text();
  EXPECT_EQ(Requests("/v2/file/get").size(), gets + 1);  // not sent again within the 120 s
  const auto left = e::RetryAfterOf(refused.error());
  ASSERT_TRUE(left);
  EXPECT_GT(*left, std::chrono::seconds(118));
  EXPECT_LE(*left, std::chrono::seconds(120));

  // Another call, another path: refused unsent too.
  const auto lists = Requests("/v2/file/get_last_cursor").size();
  auto cursor = RunStepping(*clock_, [&] { return vesk_->GetFileDeltaLatestCursor(ctx_, "1", folder_); });
  ASSERT_FALSE(cursor);
  EXPECT_TRUE(cursor.error().Is(e::ErrServiceUnavailable)) << cursor.error().Text();
  EXPECT_EQ(Requests("/v2/file/get_last_cursor").size(), lists);

  clock_->Advance(std::chrono::seconds(120));
  auto got = RunStepping(*clock_, [&] { return vesk_->GetFile(ctx_, "1", "", file_, ""); });
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->FileID(), file_);
  EXPECT_EQ(Requests("/v2/file/get").size(), gets + 2);
}

// A token the cloud no longer takes is refreshed once and the call sent
// again with the new one, for calls that retry and calls that do not.
TEST_F(FacadePeerTest, RefusedTokenIsRefreshedOnceAndTheCallSentAgain) {
  State({{"op", Json("add_code")}, {"code", Json("code-9")}, {"user_id", Json("user-9")}});
  ASSERT_FALSE(registry_->AddTokenByCertCode("dom", "user-9", api_, auth_, "code-9", "client-id", "secret", "ua",
                                             "http://127.0.0.1/cb"));
  auto v = v2::NewVesk("dom", "user-9", {}, v2::FacadeEnv{registry_.get(), clock_, nullptr});
  const std::string first = registry_->CurrentAccessToken("dom", "user-9");
  ASSERT_FALSE(first.empty());
  State({{"op", Json("require_auth")}, {"on", Json(true)}});
  auto refreshes = [&] {
    std::size_t n = 0;
    for (const auto& r : Requests("/v2/oauth/token"))
      n += r.body && r.body->find("grant_type=refresh_token") != std::string::npos;
    return n;
  };
  struct Case {
    std::string name, path, token;
    std::function<clienterror::Error()> call;
  };
  const std::vector<Case> cases = {
      {"retrying call", "/v2/file/get", "tok-second",
       [&] {
         auto r = v->GetFile(ctx_, "1", "", file_, "");
         return r ? clienterror::Error() : r.error();
       }},
      {"single call", "/v2/file/get_last_cursor", "tok-third",
       [&] {
         auto r = v->GetFileDeltaLatestCursor(ctx_, "1", folder_);
         return r ? clienterror::Error() : r.error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State({{"op", Json("token")}, {"access_token", Json(c.token)}, {"refresh_token", Json("rt-" + c.token)}});
    State({{"op", Json("revoke_tokens")}});
    const auto before = refreshes();
    const auto sent = Requests(c.path).size();
    auto err = RunStepping(*clock_, c.call);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(refreshes(), before + 1);
    const auto calls = Requests(c.path);
    ASSERT_EQ(calls.size(), sent + 2);
    EXPECT_EQ(calls.back().Header("authorization").value_or(""), "Bearer " + c.token);
    EXPECT_EQ(registry_->CurrentAccessToken("dom", "user-9"), c.token);
  }

  // A user whose token cannot be refreshed (none to refresh it with): the
  // refusal as it came, one call, no token request.
  State({{"op", Json("revoke_tokens")}});
  const auto before = refreshes();
  const auto sent = Requests("/v2/file/get").size();
  auto got = RunStepping(*clock_, [&] { return vesk_->GetFile(ctx_, "1", "", file_, ""); });
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(e::ErrAccessTokenInvalid)) << got.error().Text();
  EXPECT_EQ(refreshes(), before);
  EXPECT_EQ(Requests("/v2/file/get").size(), sent + 1);
}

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

TEST_F(FacadePeerTest, BadAnswersFailCleanly) {
  // A batch sub-response whose error cannot be read fails the whole call.
  Script({{"path", Json("/v2/batch")},
          {"status", Json(200)},
          {"body", Json(R"({"responses":[{"id":"k","status":404,"body":{"code":{"nested":1}}}]})")}});
  auto batch = vesk_->BatchGetFile(ctx_, {"k"}, {"1"}, {""}, {"x"});
  EXPECT_FALSE(batch);
  // Empty bodies where a record is needed.
  Script({{"path", Json("/v2/drive/get")}, {"status", Json(200)}, {"empty", Json(true)}});
  auto drive = vesk_->GetDrive(ctx_, "1");
  ASSERT_FALSE(drive);
  // A success body that is not JSON: classified, not a crash.
  Script(
      {{"path", Json("/v2/file/get")}, {"status", Json(200)}, {"body", Json("<html>")}, {"ctype", Json("text/html")}});
  auto odd = vesk_->GetFile(ctx_, "1", "", file_, "");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error(), e::ErrUnkonwn);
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
