// The drive facade against the drive-service simulator: the fields each
// operation sends, the answers it reads, attempts and classification,
// Retry-After, token refresh and answers the facade must survive.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sylvane/common/vesk/errors.h"
#include "sylvane/sdk/kettu/sdk_error.h"
#include "tests/vesk/facade_peer_fixture.h"

namespace sylvane::vesk::simtest {
namespace {

namespace e = veskerror;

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

}  // namespace
}  // namespace sylvane::vesk::simtest
