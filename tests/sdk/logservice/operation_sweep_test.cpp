// Every row of the log-service operation table against log_stub.py: the
// Client form called with sample arguments must send the row's method, path
// (names as one percent-encoded segment: "a/b c" is the sample) and query,
// the body kind the row names with its size header, a signature the stub
// accepts, and read the stub's scripted reply as the row's result.
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sylvane/sdk/tolk-client/client.h"
#include "sylvane/sdk/tolk-client/errors.h"
#include "tests/sdk/logservice/operation_sweep_rows_test_support.h"
#include "tests/support/peer_process.h"
#include "tests/support/source_paths.h"

namespace sylvane::sdk::tolk {

namespace sweeptest {

const std::vector<Row>& SweepRows() {
  static const std::vector<Row> rows = [] {
    std::vector<Row> all = StoreRows();
    for (auto part : {ConfigRows(), JobRows()}) all.insert(all.end(), part.begin(), part.end());
    return all;
  }();
  return rows;
}

}  // namespace sweeptest

namespace {

using sweeptest::kName;
using sweeptest::kNumber;
using sweeptest::Row;

const std::vector<Row>& kRows = sweeptest::SweepRows();

std::string Fill(std::string text) {
  const std::pair<std::string, std::string> marks[] = {
      {"{q}", "a%2Fb+c"}, {"{n}", std::to_string(kNumber)}, {"{}", "a%2Fb%20c"}};
  for (const auto& [mark, value] : marks) {
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

bool HoldsValue(const nlohmann::json& j, const std::string& value) {
  if (j.is_string()) return j.get<std::string>() == value;
  if (j.is_object() || j.is_array()) {
    for (const auto& e : j) {
      if (HoldsValue(e, value)) return true;
    }
  }
  return false;
}

class OperationSweep : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    stub_ = std::make_unique<peertest::PeerProcess>(
        std::vector<std::string>{"/usr/bin/python3",
                                 std::string(testsupport::SourceDir()) + "/tests/sdk/logservice/log_stub.py", "--id",
                                 "key-id", "--secret", "key-secret"},
        true);
    base_ = "http://localhost:" + std::to_string(stub_->port());
    client_.Endpoint = base_;
    client_.AccessKeyID = "key-id";
    client_.AccessKeySecret = "key-secret";
  }
  void Script(const nlohmann::json& answers) {
    HeaderMap h{{"Content-Type", "application/json"}};
    auto r = SendHttp(HttpClient{}, "POST", base_ + "/_stub/script", h, answers.dump());
    ASSERT_TRUE(r && r->status == 200);
  }
  nlohmann::json Requests() {
    auto r = SendHttp(HttpClient{}, "GET", base_ + "/_stub/requests", {}, std::nullopt);
    return r ? nlohmann::json::parse(r->body) : nlohmann::json::array();
  }

  std::unique_ptr<peertest::PeerProcess> stub_;
  std::string base_;
  Client client_;
};

// Each test runs over the rows it applies to (the indexes into kRows).
std::vector<std::size_t> RowsWhere(bool (*applies)(const Row&)) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < kRows.size(); ++i) {
    if (applies(kRows[i])) out.push_back(i);
  }
  return out;
}

// GetPrevCursorTime needs a Base64 cursor: TolkShards covers it.
bool TakesSampleArguments(const Row& row) { return std::string_view(row.name) != "GetPrevCursorTime"; }

bool IsListing(const Row& row) { return row.result == "List" || row.result == "Array"; }

// Answers read as an object; GetMetricAggRules needs its rules text.
bool IsPlainObjectAnswer(const Row& row) {
  return (row.result == "Record" || row.result == "List") && TakesSampleArguments(row) &&
         std::string_view(row.name) != "GetMetricAggRules";
}

class OperationSweepOfListings : public OperationSweep {};
class OperationSweepOfObjectAnswers : public OperationSweep {};

TEST_P(OperationSweep, SendsWhatItsRowSays) {
  const Row& row = kRows[GetParam()];
  if (row.result == "Query") {
    Script({{{"status", 200}, {"body", "[]"}, {"headers", {{"X-Log-Count", "0"}, {"X-Log-Progress", "Complete"}}}}});
  } else if (row.result == "Pull") {
    Script({{{"status", 200},
             {"body", ""},
             {"headers", {{"X-Log-Compresstype", "lz4"}, {"X-Log-Cursor", "next"}, {"X-Log-Bodyrawsize", "0"}}}}});
  } else if (std::string_view(row.name) == "GetMetricAggRules") {
    // A rule set without rules: a job without the rules text is none.
    Script({{{"status", 200}, {"body", R"({"configuration":{"parameters":{"config.ml.scheduled_sql":"{}"}}})"}}});
  } else {
    Script({{{"status", 200}, {"body", row.result == "Array" ? "[]" : "{}"}}});
  }
  const auto err = row.call(client_);
  EXPECT_FALSE(err) << err.Text();
  const auto recs = Requests();
  // Rows built from other rows send more; the first request is the row's.
  const std::set<std::string_view> two_requests = {"CreateEventStore", "CreateMetricStore", "UpdateMetricStore"};
  ASSERT_EQ(recs.size(), two_requests.contains(row.name) ? 2u : 1u);
  const auto& rec = recs[0];
  EXPECT_EQ(rec["method"], row.method);
  EXPECT_EQ(rec["path"], Fill(row.path));
  EXPECT_EQ(rec["query"], Fill(row.query));
  EXPECT_TRUE(rec["sig_error"].is_null()) << rec["sig_error"];
  const auto& h = rec["headers"];
  const int size = rec["body_size"].get<int>();
  if (row.body == "Proto") {
    EXPECT_TRUE(rec.contains("group")) << rec.value("decode_error", "");
  } else if (row.body == "JsonZero" || row.body == "ListZero") {
    EXPECT_EQ(h.value("x-log-bodyrawsize", ""), "0");  // kept as the service expects it
    ASSERT_TRUE(rec.contains("json")) << rec.value("json_error", "no JSON body");
    EXPECT_EQ(rec["json"].is_array(), row.body == "ListZero") << rec["json"].dump();
  } else {
    EXPECT_EQ(h.value("x-log-bodyrawsize", ""), std::to_string(size));
  }
  if (row.body == "None") {
    EXPECT_EQ(size, 0);
  } else if (row.body == "Text") {
    EXPECT_EQ(rec["body_text"], kName);
  } else if (row.body == "Json") {
    ASSERT_TRUE(rec.contains("json")) << rec.value("json_error", "no JSON body");
    EXPECT_TRUE(rec["json"].is_object());
    EXPECT_TRUE(HoldsValue(rec["json"], kName)) << rec["json"].dump();
  }
}

// A status-200 list answer that is not JSON is no empty list: every listing
// says the answer could not be read.
TEST_P(OperationSweepOfListings, AListAnswerThatIsNotJsonIsAnError) {
  const Row& row = kRows[GetParam()];
  Script({{{"status", 200}, {"body", "<html>all is well</html>"}}});
  const auto err = row.call(client_);
  ASSERT_TRUE(err) << "read as a list";
  // The reply itself, or the decoder's words (as a client error where the
  // operation makes one).
  if (const BadResponseError* bad = AsBadResponse(err)) {
    EXPECT_EQ(bad->RespBody, "<html>all is well</html>");
    EXPECT_EQ(bad->HTTPCode, 200);
  } else if (const Error* e = AsServiceError(err)) {
    EXPECT_EQ(e->HTTPCode, -1);
    EXPECT_EQ(e->Code, "ClientError");
    EXPECT_EQ(e->Message, "json: reply is not well-formed JSON");
  } else {
    EXPECT_EQ(err.Text(), "json: reply is not well-formed JSON");
  }
}

// A number no double holds, under keys no record reads, in every answer
// that is read as an object: the call goes through as with "{}".
TEST_P(OperationSweepOfObjectAnswers, ANumberBeyondADoubleUnderKeysNoRecordReadsIsLeftAlone) {
  const Row& row = kRows[GetParam()];
  Script({{{"status", 200}, {"body", R"({"unreadByAnyRecord":1e400,"alsoUnread":[-2E+999,{"x":1E999}]})"}}});
  const auto err = row.call(client_);
  EXPECT_FALSE(err) << err.Text();
}

std::string RowName(const ::testing::TestParamInfo<std::size_t>& info) { return kRows[info.param].name; }

INSTANTIATE_TEST_SUITE_P(EveryRow, OperationSweep, ::testing::ValuesIn(RowsWhere(TakesSampleArguments)), RowName);
INSTANTIATE_TEST_SUITE_P(ListingRows, OperationSweepOfListings, ::testing::ValuesIn(RowsWhere(IsListing)), RowName);
INSTANTIATE_TEST_SUITE_P(ObjectAnswerRows, OperationSweepOfObjectAnswers,
                         ::testing::ValuesIn(RowsWhere(IsPlainObjectAnswer)), RowName);

}  // namespace
}  // namespace sylvane::sdk::tolk
