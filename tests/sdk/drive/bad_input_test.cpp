// Requests the drive API client must refuse before sending, and answers it
// must read or refuse with an error that says what was wrong, against the
// recording stand-in (drive_stub.py): one table each, with the error text
// every case must give.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sylvane/sdk/kettu/errors.h"
#include "sylvane/sdk/kettu/sdk_error.h"
#include "sylvane/sdk/vesk-sdk/client.h"
#include "sylvane/sdk/vesk-sdk/drive_ops.h"
#include "sylvane/sdk/vesk-sdk/file_ops.h"
#include "sylvane/sdk/vesk-sdk/media.h"
#include "sylvane/sdk/vesk-sdk/models.h"
#include "tests/sdk/drive/drive_stub_fixture.h"

namespace sylvane::sdk::vesk {
namespace {

// `depth` nested objects, built by moving (copying recurses per level).
Json BadInputNested(int depth) {
  Json at(Json::Object{});
  for (int i = 1; i < depth; ++i) {
    Json::Object outer;
    outer.emplace("k", std::move(at));
    at = Json(std::move(outer));
  }
  return at;
}

Json::Object BadInputMap(int depth) {
  Json::Object m;
  m.emplace("deep", BadInputNested(depth));
  return m;
}

// A chain of `depth` queries, each the one sub-query of the one above; taken
// apart from the top by the caller.
std::shared_ptr<SimpleQuery> BadInputQueries(int depth) {
  auto root = std::make_shared<SimpleQuery>();
  SimpleQuery* at = root.get();
  for (int i = 1; i < depth; ++i) {
    auto next = std::make_shared<SimpleQuery>();
    SimpleQuery* raw = next.get();
    at->SetSubQueries({std::move(next)});
    at = raw;
  }
  return root;
}

void BadInputDropQueries(std::shared_ptr<SimpleQuery> q) {
  while (q) {
    std::shared_ptr<SimpleQuery> next;
    if (q->SubQueries && !q->SubQueries->empty()) next = (*q->SubQueries)[0];
    q->SubQueries.reset();
    q = std::move(next);
  }
}

// Every value sent under a header name, in any case.
std::vector<std::string> BadInputHeaderValues(const Recorded& r, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [k, v] : r.headers) {
    if (std::equal(k.begin(), k.end(), name.begin(), name.end(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      values.push_back(v);
    }
  }
  return values;
}

template <class R>
clienterror::Error ErrorOf(const R& result) {
  return result ? clienterror::Error() : result.error();
}

class DriveBadInputTest : public DriveStubTest {
 protected:
  void SetUp() override {
    DriveStubTest::SetUp();
    client_ = MakeClient([](openapi::Config& c) { c.SetBearerToken("T"); });
  }
  std::unique_ptr<Client> client_;
};

// Free JSON of any depth in any of the free-form request fields, a record
// tree too deep, a number that cannot be written: refused unsent, the
// error naming the field and the cause.
TEST_F(DriveBadInputTest, RequestsThatCannotBeWrittenAreRefusedUnsent) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<clienterror::Error()> call;
    const char* error;
  };
  const Case cases[] = {
      {"addition data 100,000 levels deep",
       [&] {
         return ErrorOf(
             client_->BatchCopy(BatchCopyRequest{}.SetTaskCategory("t").SetAdditionData(BadInputMap(100000))));
       },
       "the request cannot be written: AdditionData nests deeper than 1000 levels"},
      {"the engine's extra fields 10,000 levels deep",
       [&] {
         return ErrorOf(client_->UpdateFile(UpdateFileRequest{}.SetFileId("f").SetExFieldsInfo(BadInputMap(10000))));
       },
       "the request cannot be written: ExFieldsInfo nests deeper than 1000 levels"},
      {"signature parameters one level past the bound",
       [&] {
         // The body's object and the map's own hold the rest.
         return ErrorOf(
             client_->GetFileSignature(GetFileSignatureRequest{}.SetParameters(BadInputMap(kettu::kMaxJsonDepth - 1))));
       },
       "the request cannot be written: Parameters nests deeper than 1000 levels"},
      {"a query tree 10,000 deep",
       [&] {
         auto deep = BadInputQueries(10000);
         SimpleQueryRequest req;
         req.SetQuery(deep);
         auto err = ErrorOf(client_->SimpleQuery(req));
         req.Query.reset();
         BadInputDropQueries(std::move(deep));
         return err;
       },
       "the request cannot be written: Query nests deeper than 1000 levels"},
      {"a rotation that is not a number",
       [&] {
         return ErrorOf(client_->GetOfficeEditUrl(
             GetOfficeEditUrlRequest{}.SetWatermark(GetOfficeEditUrlWatermark{}.SetRotate(nan))));
       },
       "the request cannot be written: Watermark holds a number that is not finite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    clienterror::Error err = c.call();
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(kettu::ErrBadRequest)) << err.Text();
    EXPECT_EQ(err.Text(), c.error);
    EXPECT_TRUE(Requests().empty());
  }
  // The deepest map that fits travels whole.
  Reset();
  auto fits = client_->GetFileSignature(GetFileSignatureRequest{}.SetParameters(BadInputMap(kettu::kMaxJsonDepth - 2)));
  ASSERT_TRUE(fits.has_value()) << fits.error().Text();
  auto sent = kettu::ParseJson(Only().body.value_or(""));
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  EXPECT_EQ(kettu::JsonDepth(*sent, 2000), static_cast<std::size_t>(kettu::kMaxJsonDepth));
}

// Header names are case-insensitive: whatever case the caller writes the
// credential's headers in, the credential's own value goes out, once.
TEST_F(DriveBadInputTest, ACallersCredentialHeaderInAnyCaseGivesWayToTheCredentials) {
  auto key_client = MakeClient([](openapi::Config& c) { c.SetAccessKeyId("AK").SetAccessKeySecret("SK"); });
  struct Case {
    const char* name;
    Client* client;
    StringMap headers;
    const char* header;
    std::function<bool(const std::string&)> is_credentials;
  };
  auto bearer = [](const std::string& v) { return v == "Bearer T"; };
  auto signed_by_key = [](const std::string& v) { return v.starts_with("vorn AK:"); };
  const Case cases[] = {
      {"lower case, bearer", client_.get(), {{"authorization", "Bearer caller"}}, "authorization", bearer},
      {"upper case, bearer", client_.get(), {{"AUTHORIZATION", "Bearer caller"}}, "authorization", bearer},
      {"bearer token header",
       client_.get(),
       {{"X-Vorn-Bearer-Token", "caller"}},
       "x-vorn-bearer-token",
       [](const std::string& v) { return v == "T"; }},
      {"lower case, key signature",
       key_client.get(),
       {{"authorization", "vorn caller:forged"}},
       "authorization",
       signed_by_key},
      {"content type",
       client_.get(),
       {{"Content-Type", "text/plain"}},
       "content-type",
       [](const std::string& v) { return v == "application/json; charset=utf-8"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    auto r =
        c.client->GetFileWithOptions(GetFileRequest{}.SetFileId("f"), std::make_shared<StringMap>(c.headers), runtime_);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    const std::vector<std::string> values = BadInputHeaderValues(Only(), c.header);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_TRUE(c.is_credentials(values[0])) << values[0];
  }
  // A caller's header of a name the client sets itself wins, once.
  Reset();
  ASSERT_TRUE(
      client_
          ->GetFileWithOptions(GetFileRequest{}, std::make_shared<StringMap>(StringMap{{"Accept", "text/x"}}), runtime_)
          .has_value());
  EXPECT_EQ(BadInputHeaderValues(Only(), "accept"), std::vector<std::string>{"text/x"});
}

// Answers: what cannot be read fails with an error that says what came;
// what can be read is, exactly.
TEST_F(DriveBadInputTest, AnswersSayWhatWasWrongOrReadExactly) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    const char* error;  // "" when the call succeeds
    std::function<void(const GetFileResponse&)> check;
  };
  const Case cases[] = {
      {"an empty 500", 500, "", "status 500 with an empty body", nullptr},
      {"an empty 503", 503, "", "status 503 with an empty body", nullptr},
      {"an empty 404", 404, "", "status 404 with an empty body", nullptr},
      {"1e400 under a key no record reads", 200, R"({"file_id":"f1","x_extra":1e400,"x_list":[1E+999]})", "",
       [](const GetFileResponse& r) {
         ASSERT_TRUE(r.Body);
         EXPECT_EQ(r.Body->FileId, "f1");
       }},
      {"1e400 where a number is read", 200, R"({"size":1e400})",
       "Body.Size: readFloat64SlowPath: strconv.ParseFloat: parsing \"1e400\": value out of range", nullptr},
      {"an int64 past 2^53 written with a fraction", 200, R"({"size":9007199254740993.0})", "",
       [](const GetFileResponse& r) {
         ASSERT_TRUE(r.Body);
         EXPECT_EQ(r.Body->Size, std::int64_t{9007199254740993});
       }},
      {"an int64 in exponent form", 200, R"({"size":9.007199254740993e15,"revision_version":"1.8446744073709551e3"})",
       "",
       [](const GetFileResponse& r) {
         ASSERT_TRUE(r.Body);
         EXPECT_EQ(r.Body->Size, std::int64_t{9007199254740993});
         EXPECT_EQ(r.Body->RevisionVersion, std::int64_t{1844});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script("/v2/file/get", c.status, c.body, "application/json", {}, 1);
    auto r = client_->GetFileWithOptions(GetFileRequest{}.SetFileId("f1"), NoHeaders(), runtime_);
    if (*c.error == '\0') {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      c.check(**r);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
    EXPECT_TRUE(r.error().Is(kettu::ErrDecode)) << r.error().Text();
  }
}

}  // namespace
}  // namespace sylvane::sdk::vesk
