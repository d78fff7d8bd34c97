// ListViewFiles answering 1,000 view files (39 keys each, image metadata
// nested) as the client's work per call beside Python's json.loads of the
// same bytes (BM_ListViewFilesWorkOverPython), and the body of a 1,000-node
// SimpleQuery tree beside Python's json.dumps of the same tree
// (BM_SimpleQueryBodyOverPython).
//
// UserGeneralSearch of 1,000 users with nested drives and permission maps,
// through the client and as its own work beside Python's json.loads
// (BM_UserGeneralSearchWorkOverPython).
//
// WalkFile of a 1,000-item page, the same way: the client's CPU per call to
// encode, sign (key mode) and decode, beside Python's json.loads and
// `jq -c .` of the same bytes (bench/sdk/json_baseline.py), reported as
// counters of BM_WalkFileWorkOverPython.
//
// ListFile of a 200-item page: the whole call through the drive API client
// against the local stand-in, the same exchange with bare libcurl
// (keep-alive, same URL and body), and the client's own work without the
// network (request body, gateway headers and signature, lenient decoding of
// the answer's text into records), set against a plain rapidjson DOM parse
// of the same bytes: BM_ListFileWorkOverDomParse times both in one loop and
// reports their ratio.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <rapidjson/document.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sylvane/sdk/credentials/credentials.h"
#include "sylvane/sdk/gateway-vesk/client.h"
#include "sylvane/sdk/kettu/record.h"
#include "sylvane/sdk/kettu/stream.h"
#include "sylvane/sdk/kettu/transport.h"
#include "sylvane/sdk/vesk-sdk/client.h"
#include "sylvane/sdk/vesk-sdk/file_ops.h"
#include "sylvane/sdk/vesk-sdk/identity.h"
#include "sylvane/sdk/vesk-sdk/media.h"
#include "sylvane/sdk/vesk-sdk/models.h"
#include "tests/support/peer_process.h"
#include "tests/support/source_paths.h"

namespace sylvane::sdk::vesk {
namespace {

using kettu::Json;

constexpr int kPageItems = 200;
constexpr int kWalkItems = 1000;
constexpr int kUserItems = 1000;
constexpr int kViewItems = 1000;
constexpr int kQueryNodes = 1000;

struct BenchStub {
  BenchStub()
      : process({"python3", std::string(testsupport::SourceDir()) + "/tests/sdk/drive/drive_stub.py", "--list-page",
                 std::to_string(kPageItems), "--walk-page", std::to_string(kWalkItems), "--user-page",
                 std::to_string(kUserItems), "--view-page", std::to_string(kViewItems)},
                true),
        endpoint("127.0.0.1:" + std::to_string(process.port())) {}
  peertest::PeerProcess process;
  std::string endpoint;
};

BenchStub& Stub() {
  static BenchStub stub;
  return stub;
}

ListFileRequest BenchRequest() {
  ListFileRequest req;
  req.SetDriveId("1")
      .SetParentFileId("root")
      .SetLimit(kPageItems)
      .SetMarker("")
      .SetOrderBy("name")
      .SetFields(
          "user_meta,user_tags,description,revision_id,local_modified_at,local_created_at,crc64_hash,trashed,"
          "trashed_at,mime_type");
  return req;
}

RuntimeOptions BenchRuntime() {
  RuntimeOptions o;
  o.SetAutoretry(false).SetConnectTimeout(10000).SetReadTimeout(20000);
  return o;
}

void BM_ListFileThroughClient(benchmark::State& state) {
  openapi::Config config;
  config.SetEndpoint(Stub().endpoint).SetProtocol("http").SetBearerToken("bench-token").SetMaxIdleConns(100);
  Client client;
  if (client.Init(&config)) throw std::runtime_error("init");
  const ListFileRequest req = BenchRequest();
  const RuntimeOptions runtime = BenchRuntime();
  auto headers = std::make_shared<StringMap>();
  for (auto _ : state) {
    auto r = client.ListFileWithOptions(req, headers, runtime);
    if (!r || (*r)->Body->Items->size() != kPageItems) {
      state.SkipWithError(r ? "short page" : r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * kPageItems);
}
BENCHMARK(BM_ListFileThroughClient)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::size_t BenchCurlWrite(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void BM_ListFileRawCurl(benchmark::State& state) {
  CURL* curl = curl_easy_init();
  const std::string url = "http://" + Stub().endpoint + "/v2/file/list";
  const std::string body = *kettu::WriteJson(*kettu::BodyOf(BenchRequest()));
  curl_slist* hdrs = curl_slist_append(nullptr, "content-type: application/json; charset=utf-8");
  hdrs = curl_slist_append(hdrs, "authorization: Bearer bench-token");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &BenchCurlWrite);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  std::string answer;
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  for (auto _ : state) {
    answer.clear();
    if (curl_easy_perform(curl) != CURLE_OK || answer.size() < 1000) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kPageItems);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(curl);
}
BENCHMARK(BM_ListFileRawCurl)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The page as the stand-in sends it, fetched once.
std::string BenchPageText() {
  kettu::Request req;
  req.Method = "POST";
  req.Pathname = "/v2/file/list";
  req.Headers["host"] = Stub().endpoint;
  req.Body = kettu::StreamOf("{}");
  auto resp = kettu::DoRequest(req, nullptr);
  if (!resp) throw std::runtime_error(resp.error().Text());
  return *kettu::ReadAll(*resp->Body);
}

// What one ListFile call costs the client itself, as the operation does it:
// body of the set fields, gateway request step (headers, nonce, date,
// bearer), then the answer's text decoded straight into the response
// record, headers and status beside it.
bool BenchClientWork(const std::string& page, const ListFileRequest& req, gateway_vesk::Client& gateway,
                     const std::shared_ptr<credentials::Credential>& credential) {
  gateway_spi::InterceptorContext ctx;
  ctx.Request.Body = kettu::BodyOf(req);
  ctx.Request.ReqBodyType = "json";
  ctx.Request.Action = "ListFile";
  ctx.Request.Version = kApiVersion;
  ctx.Request.AuthType = "AK";
  ctx.Request.Credential = credential;
  ctx.Request.UserAgent = kettu_utils::DefaultUserAgent();
  gateway_spi::AttributeMap attrs;
  if (gateway.ModifyConfiguration(ctx, attrs) || gateway.ModifyRequest(ctx, attrs)) return false;
  benchmark::DoNotOptimize(ctx.Request.Stream);
  static const kettu::FieldInfo* body = [] {
    for (const auto& f : kettu::RecordInfoOf<ListFileResponse>().fields) {
      if (std::string_view(f.key) == "body") return &f;
    }
    return static_cast<const kettu::FieldInfo*>(nullptr);
  }();
  ListFileResponse resp;
  if (kettu::FieldDecodeText(*body, page, &resp)) return false;
  Json::Object head;
  head.emplace("headers", Json(Json::Object{{"content-type", Json("application/json")}}));
  head.emplace("statusCode", Json(200));
  if (kettu::Convert(Json(std::move(head)), resp) || resp.Body->Items->size() != kPageItems) return false;
  benchmark::DoNotOptimize(resp);
  return true;
}

void BM_ListFileClientWorkOnly(benchmark::State& state) {
  const std::string page = BenchPageText();
  const ListFileRequest req = BenchRequest();
  gateway_vesk::Client gateway;
  auto credential = std::make_shared<credentials::BearerTokenCredential>("bench-token");
  for (auto _ : state) {
    if (!BenchClientWork(page, req, gateway, credential)) {
      state.SkipWithError("client work");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kPageItems);
  state.counters["page_bytes"] = static_cast<double>(page.size());
}
BENCHMARK(BM_ListFileClientWorkOnly)->Unit(benchmark::kMicrosecond);

// The same answer read into a JSON value first and converted from it.
void BM_ListFileDecodeViaJsonValue(benchmark::State& state) {
  const std::string page = BenchPageText();
  for (auto _ : state) {
    auto parsed = kettu::ParseJson(page);
    Json::Object map;
    map.emplace("body", std::move(*parsed));
    ListFileResponse resp;
    if (kettu::Convert(Json(std::move(map)), resp) || resp.Body->Items->size() != kPageItems) {
      state.SkipWithError("decode");
      break;
    }
    benchmark::DoNotOptimize(resp);
  }
  state.SetItemsProcessed(state.iterations() * kPageItems);
}
BENCHMARK(BM_ListFileDecodeViaJsonValue)->Unit(benchmark::kMicrosecond);

bool BenchDomParse(const std::string& page) {
  rapidjson::Document doc;
  doc.Parse(page.c_str(), page.size());
  benchmark::DoNotOptimize(doc);
  return !doc.HasParseError();
}

// The anchor: a plain rapidjson DOM parse of the page.
void BM_PageRapidJsonDomParse(benchmark::State& state) {
  const std::string page = BenchPageText();
  for (auto _ : state) {
    if (!BenchDomParse(page)) {
      state.SkipWithError("parse");
      break;
    }
  }
  state.counters["page_bytes"] = static_cast<double>(page.size());
}
BENCHMARK(BM_PageRapidJsonDomParse)->Unit(benchmark::kMicrosecond);

double BenchThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Both side by side in one loop, in this thread's CPU time: the ratio of
// the client's work to the DOM parse (the aim is at most 2).
void BM_ListFileWorkOverDomParse(benchmark::State& state) {
  const std::string page = BenchPageText();
  const ListFileRequest req = BenchRequest();
  gateway_vesk::Client gateway;
  auto credential = std::make_shared<credentials::BearerTokenCredential>("bench-token");
  double work = 0;
  double dom = 0;
  for (auto _ : state) {
    const double t0 = BenchThreadCpuSeconds();
    const bool parsed = BenchDomParse(page);
    const double t1 = BenchThreadCpuSeconds();
    const bool worked = BenchClientWork(page, req, gateway, credential);
    const double t2 = BenchThreadCpuSeconds();
    if (!parsed || !worked) {
      state.SkipWithError("side by side");
      break;
    }
    dom += t1 - t0;
    work += t2 - t1;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["dom_us"] = dom / n * 1e6;
  state.counters["work_us"] = work / n * 1e6;
  state.counters["ratio"] = dom > 0 ? work / dom : 0;
}
BENCHMARK(BM_ListFileWorkOverDomParse)->Unit(benchmark::kMicrosecond);

WalkFileRequest BenchWalkRequest() {
  WalkFileRequest req;
  req.SetDriveId("1").SetParentFileId("root").SetLimit(kWalkItems).SetMarker("").SetOrderBy("name").SetFields("*");
  return req;
}

// Whole calls of one operation against the stand-in, signed with a key.
template <class Call>
void BenchThroughClient(benchmark::State& state, std::size_t items, const Call& call) {
  openapi::Config config;
  config.SetEndpoint(Stub().endpoint).SetProtocol("http").SetAccessKeyId("AKID").SetAccessKeySecret("bench-secret");
  Client client;
  if (client.Init(&config)) throw std::runtime_error("init");
  const RuntimeOptions runtime = BenchRuntime();
  auto headers = std::make_shared<StringMap>();
  for (auto _ : state) {
    auto r = call(client, headers, runtime);
    if (!r || (*r)->Body->Items->size() != items) {
      state.SkipWithError(r ? "short page" : r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(items));
}

void BM_WalkFileThroughClient(benchmark::State& state) {
  const WalkFileRequest req = BenchWalkRequest();
  BenchThroughClient(state, kWalkItems, [&](Client& c, const auto& headers, const RuntimeOptions& runtime) {
    return c.WalkFileWithOptions(req, headers, runtime);
  });
}
BENCHMARK(BM_WalkFileThroughClient)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The bytes the stand-in answers on a fixed page's path.
std::string BenchPageOf(const char* path) {
  kettu::Request req;
  req.Method = "POST";
  req.Pathname = path;
  req.Headers["host"] = Stub().endpoint;
  req.Body = kettu::StreamOf("{}");
  auto resp = kettu::DoRequest(req, nullptr);
  if (!resp) throw std::runtime_error(resp.error().Text());
  return *kettu::ReadAll(*resp->Body);
}

// One operation's own work: the body, the gateway's request step with the
// key signature, and the answer's text decoded into the response record.
template <class Resp, class Req>
bool BenchOperationWork(const std::string& page, const Req& req, const char* action, const char* path,
                        std::size_t items, gateway_vesk::Client& gateway,
                        const std::shared_ptr<credentials::Credential>& credential) {
  gateway_spi::InterceptorContext ctx;
  ctx.Request.Body = kettu::BodyOf(req);
  ctx.Request.ReqBodyType = "json";
  ctx.Request.Action = action;
  ctx.Request.Version = kApiVersion;
  ctx.Request.Method = "POST";
  ctx.Request.Pathname = path;
  ctx.Request.AuthType = "AK";
  ctx.Request.Credential = credential;
  ctx.Request.UserAgent = kettu_utils::DefaultUserAgent();
  gateway_spi::AttributeMap attrs;
  if (gateway.ModifyConfiguration(ctx, attrs) || gateway.ModifyRequest(ctx, attrs)) return false;
  benchmark::DoNotOptimize(ctx.Request.Stream);
  static const kettu::FieldInfo* body = [] {
    for (const auto& f : kettu::RecordInfoOf<Resp>().fields) {
      if (std::string_view(f.key) == "body") return &f;
    }
    return static_cast<const kettu::FieldInfo*>(nullptr);
  }();
  Resp resp;
  if (kettu::FieldDecodeText(*body, page, &resp)) return false;
  Json::Object head;
  head.emplace("headers", Json(Json::Object{{"content-type", Json("application/json")}}));
  head.emplace("statusCode", Json(200));
  if (kettu::Convert(Json(std::move(head)), resp) || resp.Body->Items->size() != items) return false;
  benchmark::DoNotOptimize(resp);
  return true;
}

// What bench/sdk/json_baseline.py answers on `page` (`mode` "" or "dumps").
std::optional<Json> BenchBaseline(const std::string& page, int repeats, const std::string& mode) {
  const std::string path = "/tmp/sdk_bench_page_" + std::to_string(::getpid()) + ".json";
  std::ofstream(path, std::ios::binary) << page;
  const std::string cmd = "python3 " + std::string(testsupport::SourceDir()) + "/bench/sdk/json_baseline.py " + path +
                          " " + std::to_string(repeats) + " " + mode;
  std::FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  std::remove(path.c_str());
  auto parsed = kettu::ParseJson(out);
  if (!parsed) return std::nullopt;
  return *parsed;
}

// Python's json.loads and jq of the same bytes, microseconds each.
std::pair<double, double> BenchPythonAndJq(const std::string& page, int repeats) {
  const auto parsed = BenchBaseline(page, repeats, "");
  if (!parsed || !parsed->Find("loads_us")) return {0, 0};
  return {parsed->Find("loads_us")->Double().value_or(0), parsed->Find("jq_us")->Double().value_or(0)};
}

// Times `work` on the thread's CPU clock and sets it beside the readers of
// the same page.
void BenchWorkOverPython(benchmark::State& state, const std::string& page, int repeats,
                         const std::function<bool()>& work) {
  double spent = 0;
  for (auto _ : state) {
    const double t0 = BenchThreadCpuSeconds();
    const bool worked = work();
    spent += BenchThreadCpuSeconds() - t0;
    if (!worked) {
      state.SkipWithError("work");
      return;
    }
  }
  const double work_us = spent / static_cast<double>(state.iterations()) * 1e6;
  const auto [loads_us, jq_us] = BenchPythonAndJq(page, repeats);
  state.counters["work_us"] = work_us;
  state.counters["py_loads_us"] = loads_us;
  state.counters["jq_us"] = jq_us;
  state.counters["ratio_py"] = loads_us > 0 ? work_us / loads_us : 0;
  state.counters["ratio_jq"] = jq_us > 0 ? work_us / jq_us : 0;
  state.counters["page_bytes"] = static_cast<double>(page.size());
}

void BM_WalkFileWorkOverPython(benchmark::State& state) {
  const std::string page = BenchPageOf("/v2/file/walk");
  const WalkFileRequest req = BenchWalkRequest();
  gateway_vesk::Client gateway;
  auto credential = std::make_shared<credentials::AccessKeyCredential>("AKID", "bench-secret");
  BenchWorkOverPython(state, page, 200, [&] {
    return BenchOperationWork<WalkFileResponse>(page, req, "WalkFile", "/v2/file/walk", kWalkItems, gateway,
                                                credential);
  });
}
BENCHMARK(BM_WalkFileWorkOverPython)->Unit(benchmark::kMicrosecond);

// UserGeneralSearch of 1,000 users, each with a default drive, a parent
// group and permission maps nested in both.
UserGeneralSearchRequest BenchUserRequest() {
  UserGeneralSearchRequest req;
  req.SetLimit(kUserItems).SetMarker("").SetRole("user").SetParentGroupIdList(kettu::TextList{"g1", "g2"});
  return req;
}

void BM_UserGeneralSearchWorkOverPython(benchmark::State& state) {
  const std::string page = BenchPageOf("/v2/user/general_search");
  const UserGeneralSearchRequest req = BenchUserRequest();
  gateway_vesk::Client gateway;
  auto credential = std::make_shared<credentials::AccessKeyCredential>("AKID", "bench-secret");
  BenchWorkOverPython(state, page, 20, [&] {
    return BenchOperationWork<UserGeneralSearchResponse>(page, req, "UserGeneralSearch", "/v2/user/general_search",
                                                         kUserItems, gateway, credential);
  });
}
BENCHMARK(BM_UserGeneralSearchWorkOverPython)->Unit(benchmark::kMicrosecond);

ListViewFilesRequest BenchViewRequest() {
  ListViewFilesRequest req;
  req.SetViewId("v1").SetLimit(kViewItems).SetMarker("").SetOrderBy("name").SetFields("*");
  return req;
}

void BM_ListViewFilesWorkOverPython(benchmark::State& state) {
  const std::string page = BenchPageOf("/v2/view/list_file");
  const ListViewFilesRequest req = BenchViewRequest();
  gateway_vesk::Client gateway;
  auto credential = std::make_shared<credentials::AccessKeyCredential>("AKID", "bench-secret");
  BenchWorkOverPython(state, page, 20, [&] {
    return BenchOperationWork<ListViewFilesResponse>(page, req, "ListViewFiles", "/v2/view/list_file", kViewItems,
                                                     gateway, credential);
  });
}
BENCHMARK(BM_ListViewFilesWorkOverPython)->Unit(benchmark::kMicrosecond);

void BM_ListViewFilesThroughClient(benchmark::State& state) {
  const ListViewFilesRequest req = BenchViewRequest();
  BenchThroughClient(state, kViewItems, [&](Client& c, const auto& headers, const RuntimeOptions& runtime) {
    return c.ListViewFilesWithOptions(req, headers, runtime);
  });
}
BENCHMARK(BM_ListViewFilesThroughClient)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A query tree of kQueryNodes nodes, ten sub-queries to a node, breadth
// first, each node with its field, operation and value.
SimpleQueryRequest BenchQueryRequest() {
  std::vector<std::shared_ptr<SimpleQuery>> nodes;
  nodes.reserve(kQueryNodes);
  for (int i = 0; i < kQueryNodes; ++i) {
    auto node = std::make_shared<SimpleQuery>();
    node->SetField(i % 2 == 0 ? "name" : "created_at")
        .SetOperation(i % 3 == 0 ? "and" : "eq")
        .SetValue("photo-" + std::to_string(i));
    nodes.push_back(std::move(node));
  }
  for (int i = 0; i < kQueryNodes; ++i) {
    std::vector<std::shared_ptr<SimpleQuery>> children;
    for (int c = i * 10 + 1; c <= i * 10 + 10 && c < kQueryNodes; ++c) children.push_back(nodes[c]);
    if (!children.empty()) nodes[i]->SetSubQueries(std::move(children));
  }
  SimpleQueryRequest req;
  req.SetDriveId("1").SetLimit(100).SetQuery(nodes[0]);
  return req;
}

// The request body of the tree as the runner makes it (the record's JSON
// value, then its text), beside Python's json.dumps of the same tree, in
// one run. Python dumps the Base64 text of the leaves; the client encodes
// their bytes as it writes.
void BM_SimpleQueryBodyOverPython(benchmark::State& state) {
  const SimpleQueryRequest req = BenchQueryRequest();
  std::string text;
  double spent = 0;
  for (auto _ : state) {
    const double t0 = BenchThreadCpuSeconds();
    auto body = kettu::BodyOf(req);
    auto written = body ? kettu::WriteJson(*body) : std::nullopt;
    spent += BenchThreadCpuSeconds() - t0;
    if (!written) {
      state.SkipWithError("body");
      return;
    }
    text = std::move(*written);
    benchmark::DoNotOptimize(text);
  }
  const double work_us = spent / static_cast<double>(state.iterations()) * 1e6;
  const auto baseline = BenchBaseline(text, 200, "dumps");
  const double dumps_us = baseline && baseline->Find("dumps_us") ? baseline->Find("dumps_us")->Double().value_or(0) : 0;
  state.counters["work_us"] = work_us;
  state.counters["py_dumps_us"] = dumps_us;
  state.counters["ratio_py"] = dumps_us > 0 ? work_us / dumps_us : 0;
  state.counters["body_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_SimpleQueryBodyOverPython)->Unit(benchmark::kMicrosecond);

void BM_UserGeneralSearchThroughClient(benchmark::State& state) {
  const UserGeneralSearchRequest req = BenchUserRequest();
  BenchThroughClient(state, kUserItems, [&](Client& c, const auto& headers, const RuntimeOptions& runtime) {
    return c.UserGeneralSearchWithOptions(req, headers, runtime);
  });
}
BENCHMARK(BM_UserGeneralSearchThroughClient)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace sylvane::sdk::vesk

BENCHMARK_MAIN();
