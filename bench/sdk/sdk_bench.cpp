// ListFile of a 200-item page: the whole call through the drive API client
// against the local stand-in, the same exchange with bare libcurl
// (keep-alive, same URL and body), and the client's own work without the
// network (request body, gateway headers and signature, JSON decoding of the
// answer, lenient decoding into records).

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "sylvane/sdk/credentials/credentials.h"
#include "sylvane/sdk/gateway-vesk/client.h"
#include "sylvane/sdk/kettu/record.h"
#include "sylvane/sdk/kettu/stream.h"
#include "sylvane/sdk/kettu/transport.h"
#include "sylvane/sdk/vesk-sdk/client.h"
#include "tests/sdk/peer_process.h"

namespace sylvane::sdk::vesk {
namespace {

using kettu::Json;

constexpr int kPageItems = 200;

struct BenchStub {
  BenchStub()
      : process({"python3", std::string(DRIVE_STUB_DIR) + "/drive_stub.py", "--list-page", std::to_string(kPageItems)},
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

// What one ListFile call costs the client itself: body of the set fields,
// gateway request step (headers, nonce, date, bearer), then the answer:
// JSON parse, result map and lenient decoding into the response record.
void BM_ListFileClientWorkOnly(benchmark::State& state) {
  const std::string page = BenchPageText();
  const ListFileRequest req = BenchRequest();
  gateway_vesk::Client gateway;
  auto credential = std::make_shared<credentials::BearerTokenCredential>("bench-token");
  for (auto _ : state) {
    gateway_spi::InterceptorContext ctx;
    ctx.Request.Body = kettu::BodyOf(req);
    ctx.Request.ReqBodyType = "json";
    ctx.Request.Action = "ListFile";
    ctx.Request.Version = kApiVersion;
    ctx.Request.AuthType = "AK";
    ctx.Request.Credential = credential;
    ctx.Request.UserAgent = kettu_utils::DefaultUserAgent();
    gateway_spi::AttributeMap attrs;
    if (gateway.ModifyConfiguration(ctx, attrs) || gateway.ModifyRequest(ctx, attrs)) {
      state.SkipWithError("gateway");
      break;
    }
    benchmark::DoNotOptimize(ctx.Request.Stream);
    auto parsed = kettu::ParseJson(page);
    Json::Object map;
    map.emplace("body", std::move(*parsed));
    map.emplace("headers", Json(Json::Object{{"content-type", Json("application/json")}}));
    map.emplace("statusCode", Json(200));
    ListFileResponse resp;
    if (kettu::Convert(Json(std::move(map)), resp) || resp.Body->Items->size() != kPageItems) {
      state.SkipWithError("decode");
      break;
    }
    benchmark::DoNotOptimize(resp);
  }
  state.SetItemsProcessed(state.iterations() * kPageItems);
  state.counters["page_bytes"] = static_cast<double>(page.size());
}
BENCHMARK(BM_ListFileClientWorkOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sylvane::sdk::vesk

BENCHMARK_MAIN();
