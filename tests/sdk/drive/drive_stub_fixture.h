#pragma once

// The drive API client's tests against the recording stand-in
// (drive_stub.py): the fixture that starts it and reads what it recorded,
// and the request filler that sets every field. Test-thread only.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <thread>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sylvane/sdk/kettu/record.h"
#include "sylvane/sdk/kettu/record_kind.h"
#include "sylvane/sdk/kettu/transport.h"
#include "sylvane/sdk/vesk-sdk/client.h"
#include "tests/support/peer_process.h"

namespace sylvane::sdk::vesk {

using kettu::FieldKind;
using kettu::Json;

struct Recorded {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;      // as text (bytes that are not UTF-8 replaced)
  std::optional<std::string> raw_body;  // the exact bytes
  int peer = 0;                         // the client's port: one per connection

  // Header value by name, any case; nullopt when absent.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      // The four-iterator form compares lengths too, so `date` does not match `date2`. When a
      // header repeats, the first one is returned.
      if (std::equal(k.begin(), k.end(), name.begin(), name.end(),
                     [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
        return v;
      }
    }
    return std::nullopt;
  }
};

inline std::string DriveBase64(const unsigned char* data, std::size_t n) {
  // Four characters for each started group of three bytes: n = 5 gives 4 * (7 / 3) = 8.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((n + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  return out;
}

// Every field set with a value of its kind (what the operation must send).
inline Json DriveSample(const kettu::RecordInfo& info, int depth) {
  Json::Object obj;
  for (const auto& f : info.fields) {
    const std::string key = f.key;
    switch (f.kind) {
      case FieldKind::kText:
        // The key `name` gives `v<name>&`: swapped fields show up, and the marks need escaping in
        // a query or form.
        obj[key] = Json("v<" + key + ">&");
        break;
      case FieldKind::kBool:
        // False here and 0 below must still be sent: a set value equal to the default is not an
        // unset one.
        obj[key] = Json(false);
        break;
      case FieldKind::kInt32:
        obj[key] = Json(0);
        break;
      case FieldKind::kInt64:
        // Above 2^53 and odd, so a detour through a double would turn it into 12345678901234568.
        obj[key] = Json(std::int64_t{12345678901234567});
        break;
      case FieldKind::kFloat32:
      case FieldKind::kFloat64:
        // Exact in both float widths, so the comparison needs no tolerance.
        obj[key] = Json(0.25);
        break;
      case FieldKind::kRecord:
        // At depth 2 the field is left out altogether, which ends records that contain themselves.
        if (depth < 2) obj[key] = DriveSample(f.ops().info(), depth + 1);
        break;
      case FieldKind::kTextList:
        obj[key] = Json(Json::Array{Json("x")});
        break;
      case FieldKind::kInt64List:
        // Larger than 2147483647, so it does not fit a signed 32-bit integer.
        obj[key] = Json(Json::Array{Json(std::int64_t{4023233417})});
        break;
      case FieldKind::kRecordList:
        if (depth < 2) obj[key] = Json(Json::Array{DriveSample(f.ops().info(), depth + 1)});
        break;
      case FieldKind::kTextMap:
        obj[key] = Json(Json::Object{{"k", Json("v")}});
        break;
      case FieldKind::kRecordMap:
        if (depth < 2) obj[key] = Json(Json::Object{{"k", DriveSample(f.ops().info(), depth + 1)}});
        break;
      case FieldKind::kJsonMap:
        // Built from its literal, since a double would be written back as 1.5.
        obj[key] = Json(Json::Object{{"n", *Json::Number("1.50")}});
        break;
      case FieldKind::kBytes:
        obj[key] = Json("AAEC/w==");
        break;
      case FieldKind::kJsonMapList:
        obj[key] = Json(Json::Array{Json(Json::Object{{"n", *Json::Number("1.50")}}), Json()});
        break;
      // These two kinds get no value, so their keys are missing from the sample.
      case FieldKind::kJson:
      case FieldKind::kOpaque:
        break;
    }
  }
  return Json(std::move(obj));
}

class DriveStubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_ = std::make_unique<peertest::PeerProcess>(
        std::vector<std::string>{"python3", std::string(testsupport::SourceDir()) + "/tests/sdk/drive/drive_stub.py"},
        true);
    endpoint_ = "127.0.0.1:" + std::to_string(stub_->port());
    // With retries off, one call leaves one recorded request, which the tests count on.
    runtime_.SetAutoretry(false).SetConnectTimeout(10000).SetReadTimeout(20000);
  }

  Json Control(const std::string& method, const std::string& path, const std::string& body = "") {
    kettu::Request req;
    req.Method = method;
    req.Pathname = path;
    req.Headers["host"] = endpoint_;
    if (!body.empty()) req.Body = kettu::StreamOf(body);
    auto resp = kettu::DoRequest(req, nullptr);
    // EXPECT, because ASSERT cannot be used in a function that returns a value. A failed call or
    // an answer that is not JSON gives null.
    EXPECT_TRUE(resp.has_value()) << (resp ? "" : resp.error().Text());
    if (!resp) return Json();
    auto text = kettu::ReadAll(*resp->Body);
    auto parsed = kettu::ParseJson(text.value_or(""));
    return parsed.value_or(Json());
  }

  void Script(const std::string& path, int status, const std::string& body,
              const std::string& ctype = "application/json", Json::Object headers = {}, int times = 1) {
    // `times` is the number of calls the answer serves; a test that calls twice has to ask for 2.
    Json::Object spec{{"path", Json(path)},
                      {"status", Json(status)},
                      {"body", Json(body)},
                      {"ctype", Json(ctype)},
                      {"headers", Json(std::move(headers))},
                      {"times", Json(times)}};
    Control("POST", "/__script", *kettu::WriteJson(Json(std::move(spec))));
  }

  std::vector<Recorded> Requests() {
    // Oldest first. Control's own calls are not in the list, so scripting an answer does not
    // disturb a count.
    std::vector<Recorded> out;
    Json list = Control("GET", "/__requests");
    for (const auto& r : *list.AsArray()) {
      Recorded rec;
      rec.method = *r.Find("method")->AsString();
      rec.path = *r.Find("path")->AsString();
      for (const auto& h : *r.Find("headers")->AsArray()) {
        rec.headers.emplace_back(*(*h.AsArray())[0].AsString(), *(*h.AsArray())[1].AsString());
      }
      if (const auto* b = r.Find("body")->AsString()) rec.body = *b;
      if (const Json* raw = r.Find("raw"); raw != nullptr && raw->AsString() != nullptr) {
        rec.raw_body = kettu::KindUnbase64(*raw->AsString());
      }
      if (const auto* p = r.Find("peer")) rec.peer = static_cast<int>(p->Int64().value_or(0));
      out.push_back(std::move(rec));
    }
    return out;
  }

  void Reset() { Control("POST", "/__reset"); }

  // The stub's transfers once the first has ended (or after the hang guard).
  Json EndedTransfers() {
    Json transfers;
    // 3000 rounds of 10 ms allow at least 30 seconds. After that the last list is returned as it
    // is, so callers must check `done` themselves.
    for (int i = 0; i < 3000; ++i) {  // hang guard only
      transfers = Control("GET", "/__transfers");
      if (transfers.AsArray() && !transfers.AsArray()->empty() &&
          *(*transfers.AsArray())[0].Find("done") == Json(true)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return transfers;
  }

  std::shared_ptr<StringMap> NoHeaders() { return std::make_shared<StringMap>(); }

  // The one request the stub recorded.
  Recorded Only() {
    auto r = Requests();
    EXPECT_EQ(r.size(), 1u);
    // An empty record keeps the test from indexing an empty list after the count has failed.
    return r.empty() ? Recorded{} : r[0];
  }

  std::unique_ptr<Client> MakeClient(const std::function<void(openapi::Config&)>& edit) {
    openapi::Config config;
    config.SetEndpoint(endpoint_).SetProtocol("http").SetUserAgent("SyncTest/1.0");
    // Runs after the defaults, so a test can override them as well as add a token.
    edit(config);
    auto client = std::make_unique<Client>();
    auto err = client->Init(&config);
    EXPECT_FALSE(err) << err.Text();
    return client;
  }

  std::unique_ptr<peertest::PeerProcess> stub_;
  std::string endpoint_;
  RuntimeOptions runtime_;
};

inline void ExpectStandardHeaders(const Recorded& r, const std::string& action, const std::string& host) {
  SCOPED_TRACE(action);
  static const std::regex kDate(
      R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$)");
  // ASSERT, since the header is dereferenced next.
  ASSERT_TRUE(r.Header("date"));
  EXPECT_TRUE(std::regex_match(*r.Header("date"), kDate)) << *r.Header("date");
  EXPECT_EQ(r.Header("host"), host);
  EXPECT_EQ(r.Header("x-vorn-version"), "2022-03-01");
  EXPECT_EQ(r.Header("x-vorn-action"), action);
  ASSERT_TRUE(r.Header("user-agent"));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.Header("user-agent")->rfind("CorvaneCloud (linux; ", 0), 0u);
  EXPECT_NE(r.Header("user-agent")->find(" KettuDSL/1 SyncTest/1.0"), std::string::npos);
  ASSERT_TRUE(r.Header("x-vorn-signature-nonce"));
  EXPECT_TRUE(std::regex_match(*r.Header("x-vorn-signature-nonce"), std::regex("^[0-9a-f]{32}$")));
  EXPECT_EQ(r.Header("x-vorn-signature-method"), "HMAC-SHA1");
  EXPECT_EQ(r.Header("x-vorn-signature-version"), "1.0");
  EXPECT_EQ(r.Header("accept"), "application/json");
}

}  // namespace sylvane::sdk::vesk
