// The facade's less used operations against the drive-service simulator:
// the fields each sends, the records its answer fills (absent fields give
// zero values) and how often a failing one is sent; and the proxy fields of
// the facade's configuration.

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "sylvane/common/vesk/errors.h"
#include "tests/vesk/facade_peer_fixture.h"
#include "tests/vesk/sim_fixture.h"

namespace sylvane::vesk::simtest {
namespace {

using runtime::Context;
namespace e = veskerror;

constexpr const char* kStandardFields =
    "user_meta,user_tags,description,revision_id,local_modified_at,local_created_at,crc64_hash,trashed,trashed_at,"
    "mime_type";

// The facade peer tests' signed-in fixture, under this suite's own name.
using FacadeOpsTest = FacadePeerTest;

// One operation: its route, and a call that reports only failure.
struct Op {
  std::string name;
  std::string path;
  std::function<clienterror::Error(v2::Vesk&, const Context&, const std::string& file, const std::string& folder)> call;
};

template <class T>
clienterror::Error ErrOf(const clienterror::Result<T>& r) {
  return r ? clienterror::Error{} : r.error();
}

const std::vector<Op>& Ops() {
  static const std::vector<Op> ops = {
      {"GetAppLogInfo", "/v2/app/get_logging_info",
       [](v2::Vesk& v, const Context& c, auto&, auto&) { return ErrOf(v.GetAppLogInfo(c)); }},
      {"GetAsyncTask", "/v2/async_task/get",
       [](v2::Vesk& v, const Context& c, auto&, auto&) { return ErrOf(v.GetAsyncTask(c, "")); }},
      {"Copy", "/v2/file/copy",
       [](v2::Vesk& v, const Context& c, auto& f, auto& d) { return ErrOf(v.Copy(c, "1", f, d)); }},
      {"CrossDriveMove", "/v2/file/move",
       [](v2::Vesk& v, const Context& c, auto& f, auto& d) { return ErrOf(v.CrossDriveMove(c, "1", f, "", d, "")); }},
      {"CrossDriveCopy", "/v2/file/copy",
       [](v2::Vesk& v, const Context& c, auto& f, auto& d) { return ErrOf(v.CrossDriveCopy(c, "1", f, "2", d)); }},
      {"Update", "/v2/file/update",
       [](v2::Vesk& v, const Context& c, auto& f, auto&) { return ErrOf(v.Update(c, "1", f)); }},
      {"ScanFileMeta", "/v2/file/scan",
       [](v2::Vesk& v, const Context& c, auto&, auto&) { return ErrOf(v.ScanFileMeta(c, "1", "", 0)); }},
      {"SearchFile", "/v2/file/search",
       [](v2::Vesk& v, const Context& c, auto&, auto&) { return ErrOf(v.SearchFile(c, "1", "", 10, "", "")); }},
      {"ListRevisions", "/v2/file/revision/list",
       [](v2::Vesk& v, const Context& c, auto& f, auto&) { return ErrOf(v.ListRevisions(c, "1", f, "", 0)); }},
      {"GetFolderInfo", "/v2/file/get_folder_info",
       [](v2::Vesk& v, const Context& c, auto&, auto& d) { return ErrOf(v.GetFolderInfo(c, "1", d)); }},
      {"GetDirSizeInfo", "/v2/file/get_dir_size_info",
       [](v2::Vesk& v, const Context& c, auto&, auto& d) { return ErrOf(v.GetDirSizeInfo(c, "", d)); }},
      {"ListReceivedFile", "/v2/file/list_received_file",
       [](v2::Vesk& v, const Context& c, auto&, auto&) { return ErrOf(v.ListReceivedFile(c, "", 0)); }},
      {"GetShareLinkByAnonymous", "/v2/share_link/get_by_anonymous",
       [](v2::Vesk& v, const Context& c, auto&, auto&) { return ErrOf(v.GetShareLinkByAnonymous(c, "s1")); }},
  };
  return ops;
}

TEST_F(FacadeOpsTest, EachOperationSendsExactlyItsFields) {
  struct Case {
    std::string op;  // the call of Ops() that is made
    std::map<std::string, Json> present;
    std::vector<std::string> absent;
    bool no_body = false;
  };
  const std::vector<Case> cases = {
      {"GetAppLogInfo", {}, {}, true},
      {"GetAsyncTask", {{"async_task_id", Json("")}}, {}},
      {"Copy",
       {{"drive_id", Json("1")}, {"file_id", Json(file_)}, {"to_parent_file_id", Json(folder_)}},
       {"to_drive_id", "check_name_mode", "new_name"}},
      {"CrossDriveMove",
       {{"drive_id", Json("1")},
        {"to_drive_id", Json("")},
        {"to_parent_file_id", Json(folder_)},
        {"check_name_mode", Json("auto_rename")}},
       {"new_name"}},
      {"CrossDriveCopy", {{"to_drive_id", Json("2")}, {"to_parent_file_id", Json(folder_)}}, {"check_name_mode"}},
      {"Update", {{"drive_id", Json("1")}, {"file_id", Json(file_)}}, {"user_meta", "name", "check_name_mode"}},
      {"ScanFileMeta",
       {{"drive_id", Json("1")}, {"marker", Json("")}, {"limit", Json(0)}, {"fields", Json(kStandardFields)}},
       {}},
      {"SearchFile",
       {{"drive_id", Json("1")},
        {"marker", Json("")},
        {"limit", Json(10)},
        {"query", Json("")},
        {"order_by", Json("")}},
       {"fields"}},
      {"ListRevisions",
       {{"file_id", Json(file_)}, {"marker", Json("")}, {"limit", Json(0)}, {"fields", Json(kStandardFields)}},
       {}},
      {"GetFolderInfo", {{"drive_id", Json("1")}, {"file_id", Json(folder_)}}, {}},
      {"GetDirSizeInfo", {{"drive_id", Json("")}, {"file_id", Json(folder_)}}, {}},
      {"ListReceivedFile", {{"marker", Json("")}, {"limit", Json(0)}}, {"drive_id"}},
      {"GetShareLinkByAnonymous", {{"share_id", Json("s1")}}, {"share_pwd"}},
  };
  State({{"op", Json("add_share")}, {"share_id", Json("s1")}, {"share_pwd", Json("")}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    const Op* op = nullptr;
    for (const auto& o : Ops()) {
      if (o.name == c.op) op = &o;
    }
    ASSERT_NE(op, nullptr);
    const auto before = Requests(op->path).size();
    (void)op->call(*vesk_, ctx_, file_, folder_);
    auto reqs = Requests(op->path);
    ASSERT_EQ(reqs.size(), before + 1);
    EXPECT_FALSE(reqs.back().Header("x-share-token"));
    if (c.no_body) {
      EXPECT_TRUE(!reqs.back().body || reqs.back().body->empty()) << *reqs.back().body;
      continue;
    }
    const Json body = reqs.back().BodyJson();
    for (const auto& [k, v] : c.present) {
      ASSERT_TRUE(body.Find(k)) << k << " in " << reqs.back().body.value_or("");
      EXPECT_EQ(*body.Find(k), v) << k;
    }
    for (const auto& k : c.absent) EXPECT_FALSE(body.Find(k)) << k << " in " << *reqs.back().body;
  }
  // Update sends the user meta when the option sets it, also when empty.
  ASSERT_TRUE(vesk_->Update(ctx_, "1", file_, {v2::UpdateWithUserMeta("")}));
  const Json upd = Requests("/v2/file/update").back().BodyJson();
  ASSERT_TRUE(upd.Find("user_meta"));
  EXPECT_EQ(*upd.Find("user_meta"), Json(""));
}

TEST_F(FacadeOpsTest, AnswersReadIntoRecords) {
  // Full answers from the simulator's state.
  auto log_info = vesk_->GetAppLogInfo(ctx_);
  ASSERT_TRUE(log_info) << log_info.error().Text();
  EXPECT_EQ(log_info->Project, "proj");
  EXPECT_EQ(log_info->AccessKeyId, "AKID");
  EXPECT_EQ(log_info->TraceInstance, "trace-1");
  auto task = vesk_->GetAsyncTask(ctx_, "t-7");
  ASSERT_TRUE(task) << task.error().Text();
  EXPECT_EQ(task->ID(), "t-7");
  EXPECT_EQ(task->State(), "Succeed");

  auto copied = vesk_->Copy(ctx_, "1", file_, "root");
  ASSERT_TRUE(copied) << copied.error().Text();
  EXPECT_FALSE(copied->FileID.empty());
  EXPECT_NE(copied->FileID, file_);
  EXPECT_EQ(copied->AsyncTaskID, "");
  auto moved = vesk_->CrossDriveMove(ctx_, "1", copied->FileID, "2", folder_, "b.txt");
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(moved->FileID, copied->FileID);
  EXPECT_EQ(moved->AsyncTaskID, "");  // absent in the answer
  EXPECT_EQ(*Requests("/v2/file/move").back().BodyJson().Find("new_name"), Json("b.txt"));
  auto cross_copy = vesk_->CrossDriveCopy(ctx_, "1", file_, "2", "root");
  ASSERT_TRUE(cross_copy) << cross_copy.error().Text();
  auto landed = vesk_->GetFile(ctx_, "2", "", cross_copy->FileID, "");
  ASSERT_TRUE(landed) << landed.error().Text();
  EXPECT_EQ(landed->DriveID(), "2");
  EXPECT_EQ(landed->Crc64Hash(), "11051210869376104954");

  auto updated = vesk_->Update(ctx_, "1", file_, {v2::UpdateWithUserMeta(R"({"k":1})")});
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(updated->UserMeta(), R"({"k":1})");
  EXPECT_EQ(updated->Name(), "a.txt");

  auto dir = vesk_->GetDirSizeInfo(ctx_, "1", folder_);
  ASSERT_TRUE(dir) << dir.error().Text();
  EXPECT_EQ(dir->Size, 9 + 9);  // a.txt and its copy b.txt
  EXPECT_EQ(dir->FileCount, 2);
  EXPECT_EQ(dir->DirCount, 0);
  auto folder = vesk_->GetFolderInfo(ctx_, "1", folder_);
  ASSERT_TRUE(folder) << folder.error().Text();
  EXPECT_EQ(folder->TotalSize, std::int64_t{1000000000000});
  EXPECT_GT(folder->UsedSize, 0);

  auto scan = vesk_->ScanFileMeta(ctx_, "1", "", 2);
  ASSERT_TRUE(scan) << scan.error().Text();
  EXPECT_EQ(scan->Items.size(), 2u);
  EXPECT_FALSE(scan->NextMarker.empty());
  auto rest = vesk_->ScanFileMeta(ctx_, "1", scan->NextMarker, 100);
  ASSERT_TRUE(rest);
  EXPECT_EQ(scan->Items.size() + rest->Items.size(), 4u);  // Docs, a.txt, b.txt, the cross copy
  EXPECT_EQ(rest->NextMarker, "");
  auto found = vesk_->SearchFile(ctx_, "1", "", 10, R"(name match "b.t")", "name ASC");
  ASSERT_TRUE(found) << found.error().Text();
  ASSERT_EQ(found->Items.size(), 1u);
  EXPECT_EQ(found->Items[0].Name(), "b.txt");
  auto received = vesk_->ListReceivedFile(ctx_, "", 10);
  ASSERT_TRUE(received) << received.error().Text();
  EXPECT_TRUE(received->Items.empty());

  State({{"op", Json("add_share")}, {"share_id", Json("s1")}, {"share_pwd", Json("")}, {"name", Json("Holiday")}});
  auto share = vesk_->GetShareLinkByAnonymous(ctx_, "s1");
  ASSERT_TRUE(share) << share.error().Text();
  EXPECT_EQ(share->ShareId(), "s1");
  EXPECT_EQ(share->ShareName(), "Holiday");
  EXPECT_EQ(share->CreatorName(), "Owner");
  EXPECT_EQ(share->CreatorPhone(), "");  // absent
  EXPECT_FALSE(share->RequireLogin());
  EXPECT_EQ(vesk_->GetShareLinkByAnonymous(ctx_, "nope").error(), e::ErrNotFoundShareLink);

  // Sparse answers: what is absent reads as zero values.
  Script({{"path", Json("/v2/app/get_logging_info")},
          {"status", Json(200)},
          {"body", Json(R"({"endpoint":"ep","log_project":"p"})")}});
  auto sparse_log = vesk_->GetAppLogInfo(ctx_);
  ASSERT_TRUE(sparse_log);
  EXPECT_EQ(sparse_log->TolkEndpoint, "ep");
  EXPECT_EQ(sparse_log->TraceInstance, "");
  EXPECT_EQ(sparse_log->SecurityToken, "");
  Script({{"path", Json("/v2/file/copy")}, {"status", Json(200)}, {"body", Json(R"({"async_task_id":"t1"})")}});
  auto async_copy = vesk_->Copy(ctx_, "1", folder_, "root");
  ASSERT_TRUE(async_copy);
  EXPECT_EQ(async_copy->FileID, "");
  EXPECT_EQ(async_copy->AsyncTaskID, "t1");
  Script({{"path", Json("/v2/file/revision/list")},
          {"status", Json(200)},
          {"body", Json(R"({"items":[{"revision_id":"r2","is_latest_version":true,"revision_version":2,)"
                        R"("size":5,"crc64_hash":"7"},{"revision_id":"r1"}],"next_marker":"m"})")}});
  auto revs = vesk_->ListRevisions(ctx_, "1", file_, "", 2);
  ASSERT_TRUE(revs) << revs.error().Text();
  ASSERT_EQ(revs->Items.size(), 2u);
  EXPECT_EQ(revs->NextMarker, "m");
  EXPECT_EQ(revs->Items[0].RevisionId, "r2");
  EXPECT_TRUE(revs->Items[0].IsLatestVersion);
  EXPECT_EQ(revs->Items[0].RevisionVersion, 2);
  EXPECT_EQ(revs->Items[0].Size, 5);
  EXPECT_EQ(revs->Items[0].Crc64Hash, "7");
  EXPECT_EQ(revs->Items[1].RevisionId, "r1");
  EXPECT_FALSE(revs->Items[1].IsLatestVersion);
  EXPECT_EQ(revs->Items[1].Size, 0);
  EXPECT_EQ(revs->Items[1].UpdatedAt, "");
  Script({{"path", Json("/v2/file/get_dir_size_info")}, {"status", Json(200)}, {"body", Json(R"({"size":3})")}});
  auto sparse_dir = vesk_->GetDirSizeInfo(ctx_, "1", folder_);
  ASSERT_TRUE(sparse_dir);
  EXPECT_EQ(sparse_dir->Size, 3);
  EXPECT_EQ(sparse_dir->FileCount, 0);
  Script({{"path", Json("/v2/file/search")}, {"status", Json(200)}, {"body", Json("{}")}});
  auto no_items = vesk_->SearchFile(ctx_, "1", "", 10, "", "");
  ASSERT_TRUE(no_items);
  EXPECT_TRUE(no_items->Items.empty());
  EXPECT_EQ(no_items->NextMarker, "");

  // A missing drive or folder scans and searches as an empty page.
  for (const char* path : {"/v2/file/scan", "/v2/file/search"}) {
    Script({{"path", Json(path)}, {"status", Json(404)}, {"code", Json("NotFound")}});
  }
  auto scan_gone = vesk_->ScanFileMeta(ctx_, "1", "", 10);
  ASSERT_TRUE(scan_gone) << scan_gone.error().Text();
  EXPECT_TRUE(scan_gone->Items.empty());
  auto search_gone = vesk_->SearchFile(ctx_, "1", "", 10, "", "");
  ASSERT_TRUE(search_gone) << search_gone.error().Text();
  EXPECT_TRUE(search_gone->Items.empty());
  // Revisions of a missing file are an error, not an empty page.
  EXPECT_EQ(vesk_->ListRevisions(ctx_, "1", "missing", "", 10).error(), e::ErrFileNotFound);
}

TEST_F(FacadeOpsTest, EmptySuccessIsAnError) {
  for (const auto& op : Ops()) {
    SCOPED_TRACE(op.name);
    Script({{"path", Json(op.path)}, {"status", Json(200)}, {"empty", Json(true)}});
    EXPECT_EQ(op.call(*vesk_, ctx_, file_, folder_), e::ErrorEmptyResponse);
  }
}

TEST_F(FacadeOpsTest, AttemptsAsTabled) {
  // ScanFileMeta is the one sent once; the rest go through the retry frame.
  for (const auto& op : Ops()) {
    SCOPED_TRACE(op.name);
    for (bool refused : {false, true}) {
      SCOPED_TRACE(refused ? "refused" : "busy");
      Json::Object fault{{"path", Json(op.path)}, {"times", Json(0)}};
      if (refused) {
        fault["status"] = Json(400);
        fault["code"] = Json("InvalidParameter");
      } else {
        fault["status"] = Json(503);
        fault["code"] = Json("");
      }
      Script(fault);
      const auto before = Requests(op.path).size();
      auto err = RunAdvancing(*clock_, [&] { return op.call(*vesk_, ctx_, file_, folder_); });
      const std::size_t want = refused || op.name == "ScanFileMeta" ? 1 : 4;
      EXPECT_EQ(Requests(op.path).size() - before, want);
      EXPECT_EQ(err, refused ? e::ErrInvalidParameter : e::ErrCloudBusy) << err.Text();
      Script({{"path", Json(op.path)}, {"clear", Json(true)}});
    }
  }
}

TEST_F(FacadeOpsTest, ShareLinkFacadeOffersOnlyTheShareDescription) {
  auto anon = v2::NewVesk("anonymous", "anonymous", {}, v2::FacadeEnv{registry_.get(), clock_, nullptr});
  const auto before = Requests().size();
  for (const auto& op : Ops()) {
    if (op.name == "GetShareLinkByAnonymous") continue;
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.call(*anon, ctx_, file_, folder_), e::ErrNotSupported);
  }
  // The description needs the share's domain; no option builds it, a
  // function of the caller's does.
  EXPECT_EQ(anon->GetShareLinkByAnonymous(ctx_, "s1").error(), e::ErrEmptyDomainID);
  EXPECT_EQ(Requests().size(), before);
  ASSERT_FALSE(registry_->AddClientIfNotExist("shared-dom", "anonymous", api_, "", "", ""));
  State({{"op", Json("add_share")}, {"share_id", Json("s1")}, {"share_pwd", Json("")}, {"name", Json("Pics")}});
  const v2::GetShareLinkOptionFunc in_domain = [](v2::GetShareLinkOption& o) { o.DomainID = "shared-dom"; };
  auto share = anon->GetShareLinkByAnonymous(ctx_, "s1", {in_domain});
  ASSERT_TRUE(share) << share.error().Text();
  EXPECT_EQ(share->ShareName(), "Pics");
  auto r = Requests("/v2/share_link/get_by_anonymous");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_FALSE(r.back().Header("authorization"));
  EXPECT_EQ(*r.back().BodyJson().Find("share_id"), Json("s1"));
}

TEST_F(FacadeOpsTest, ProxyFieldsLeaveRequestsAlone) {
  EXPECT_FALSE(vesk_->IsProxyEnabled());
  EXPECT_EQ(vesk_->GetHttpProxy(), "");
  // A proxy that nobody serves: plain field access must not route through it.
  vesk_->SetHttpProxy("http://127.0.0.1:1");
  vesk_->EnableConfigProxy(true);
  EXPECT_TRUE(vesk_->IsProxyEnabled());
  EXPECT_EQ(vesk_->GetHttpProxy(), "http://127.0.0.1:1");
  ASSERT_TRUE(vesk_->GetFile(ctx_, "1", "", file_, ""));
  vesk_->SetHttpProxy("");  // plain access stores the empty text too
  EXPECT_EQ(vesk_->GetHttpProxy(), "");
  vesk_->EnableConfigProxy(false);
  EXPECT_FALSE(vesk_->IsProxyEnabled());
  // The facade's setters fill the same fields.
  vesk_->SetProxy("http://127.0.0.1:2");
  EXPECT_EQ(vesk_->GetHttpProxy(), "http://127.0.0.1:2");
  vesk_->EnableProxy(true);
  EXPECT_TRUE(vesk_->IsProxyEnabled());
  vesk_->SetMaxRetryCnt(0);
  EXPECT_EQ(vesk_->GetFile(ctx_, "1", "", file_, "").error(), e::ErrNetworkFailed);  // now through the proxy
  vesk_->EnableProxy(false);
  ASSERT_TRUE(vesk_->GetFile(ctx_, "1", "", file_, ""));
}

}  // namespace
}  // namespace sylvane::vesk::simtest
