// Every drive operation of every family table against the recording
// stand-in (drive_stub.py): what each one sends, empty and with every field
// set, and what it makes of an answer whose every key is filled.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdint>
#include <map>
#include <ostream>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "sylvane/sdk/kettu/record.h"
#include "sylvane/sdk/kettu/record_kind.h"
#include "sylvane/sdk/vesk-sdk/client.h"
#include "tests/sdk/drive/drive_family_calls_test_support.h"
#include "tests/sdk/drive/drive_stub_fixture.h"

namespace sylvane::sdk::vesk {
namespace {

// One row of the test parameter. The table is reached through a function pointer, so building
// kFamilies calls no table code; each test fetches the operations when it runs.
struct Family {
  const char* name;
  std::span<const OperationInfo> (*operations)();
};

// GoogleTest finds this by argument-dependent lookup and puts the family's name in failure output;
// without it the struct would be printed as raw bytes.
void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

// Order matters: OperationsPerFamilyAndArea takes entries 1 and 2 as file_ops and drive_ops. The
// names become test name suffixes, so they must be distinct and hold letters, digits and
// underscores only.
const Family kFamilies[] = {
    {"models", &OperationsOf_models}, {"file_ops", &OperationsOf_file_ops}, {"drive_ops", &OperationsOf_drive_ops},
    {"admin", &OperationsOf_admin},   {"identity", &OperationsOf_identity}, {"media", &OperationsOf_media},
};

// Undoes form encoding: `a%2Cb+c` gives `a,b c`. An escape needs two characters after the percent
// sign; with fewer left, the sign is copied as it is.
std::string FamPercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The query of a recorded path as (name, value) pairs in the order sent.
std::vector<std::pair<std::string, std::string>> FamQuery(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto q = path.find('?');
  if (q == std::string::npos) return out;
  std::string_view rest = std::string_view(path).substr(q + 1);
  // `a=1&b` yields (a, 1) and (b, empty). Splitting comes before decoding, so an escaped `&` or
  // `=` inside a value stays part of that value.
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    out.emplace_back(FamPercentDecode(pair.substr(0, eq)),
                     eq == std::string_view::npos ? "" : FamPercentDecode(pair.substr(eq + 1)));
    // After the last pair `amp` is npos, and npos + 1 wraps to 0, which would leave `rest`
    // unchanged and the loop endless.
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// What a field's value becomes as a query parameter or form value.
std::string FamParamText(const Json& v) {
  if (const auto* s = v.AsString()) return *s;
  if (const auto* b = v.AsBool()) return *b ? "true" : "false";
  // Entries are joined with commas, as in `x,y`; an empty list gives an empty text.
  if (const auto* a = v.AsArray()) {
    std::string joined;
    for (std::size_t i = 0; i < a->size(); ++i) joined += (i ? "," : "") + FamParamText((*a)[i]);
    return joined;
  }
  // What is left must be a number. Its literal is used, so no digits are lost on the way through a
  // double.
  return *v.NumberLiteral();
}

// The stand-in's description of a record, to fill an answer with.
Json FamSchema(const kettu::RecordInfo& info, int depth) {
  Json::Array fields;
  for (const auto& f : info.fields) {
    // Indexed by FieldKind, so the order must follow the enum. Both float kinds share one name,
    // and the empty last entry marks kOpaque, which is skipped below.
    static const char* const kNames[] = {"text",   "bool", "int32",     "int64",      "float", "float",
                                         "record", "list", "int64list", "records",    "map",   "recordmap",
                                         "anymap", "any",  "bytes",     "anymaplist", ""};
    // Stops the build when a kind is added before kOpaque without a name here; a mere reordering
    // of the enum would still pass.
    static_assert(std::size(kNames) == static_cast<std::size_t>(FieldKind::kOpaque) + 1);
    const char* kind = kNames[static_cast<int>(f.kind)];
    if (*kind == '\0') continue;
    // The text form of a record leaves secrets out, so the description marks them; otherwise a
    // withheld key would look like a lost one.
    Json::Object entry{
        {"key", Json(f.key)}, {"kind", Json(kind)}, {"secret", Json((f.flags & kettu::kFieldSecret) != 0)}};
    // Nesting ends at depth 2, which also stops records that contain themselves. A record field at
    // that depth is listed without its `record` part.
    if (f.ops != nullptr && depth < 2) entry.emplace("record", FamSchema(f.ops().info(), depth + 1));
    fields.emplace_back(std::move(entry));
  }
  return Json(Json::Object{{"name", Json(info.name)}, {"fields", Json(std::move(fields))}});
}

// Null when the request has no such key. The operation must have a request record, because
// `op.request` is called unchecked.
const kettu::FieldInfo* FamRequestField(const OperationInfo& op, std::string_view key) {
  for (const auto& f : op.request().fields) {
    if (std::string_view(f.key) == key) return &f;
  }
  return nullptr;
}

// Null for an answer that keeps no body, only its headers and status.
const kettu::FieldInfo* FamBodyField(const OperationInfo& op) {
  for (const auto& f : op.response().fields) {
    if (std::string_view(f.key) == "body") return &f;
  }
  return nullptr;
}

// Runs once per family. Send goes through the FamCalls table, ExpectSent compares the recorded
// request with the fields given, and ExpectAnswer reads a filled answer back through the
// response's RecordInfo. An operation added to a table is therefore covered as soon as FamCalls
// has its call.
class DriveFamilyTest : public DriveStubTest, public ::testing::WithParamInterface<Family> {
 protected:
  // Sends one request of the operation: empty, or decoded from `fields`.
  clienterror::Result<std::shared_ptr<void>> Send(Client& client, const OperationInfo& op, const Json& fields,
                                                  const std::shared_ptr<StringMap>& headers) {
    // A table entry without a call becomes an error result carrying the operation's name, so the
    // test fails with a message instead of using the end iterator.
    auto it = FamCalls().find(op.name);
    if (it == FamCalls().end()) return std::unexpected(clienterror::Plain(std::string("no call for ") + op.name));
    return it->second(client, fields, headers, runtime_);
  }

  // A failed ASSERT in here leaves this helper only; the test goes on with the next set of fields.
  void ExpectSent(const OperationInfo& op, const Json& fields, const Recorded& r) {
    EXPECT_EQ(r.method, op.method);
    // Without a query, `find` gives npos and the whole path is compared.
    EXPECT_EQ(r.path.substr(0, r.path.find('?')), op.path);
    const bool has_fields = !fields.AsObject()->empty();
    switch (op.travel) {
      case OperationTravel::kJson: {
        EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
        ASSERT_TRUE(r.body.has_value());
        // Parsed values are compared, so spacing does not matter here; the empty request alone is
        // held to its exact text.
        auto sent = kettu::ParseJson(*r.body);
        ASSERT_TRUE(sent.has_value()) << *r.body;
        EXPECT_EQ(*sent, fields) << *r.body;
        if (!has_fields) {
          EXPECT_EQ(*r.body, "{}");
        }
        break;
      }
      case OperationTravel::kForm: {
        EXPECT_EQ(r.Header("content-type"), "application/x-www-form-urlencoded");
        StringMap pairs;
        // FormEncode supplies the expected text, so this shows that the right fields reach the
        // form. The literal text of a form is spelled out in DriveVariantsTest.
        for (const auto& [k, v] : *fields.AsObject()) pairs[k] = FamParamText(v);
        EXPECT_EQ(r.body.value_or(""), kettu::FormEncode(pairs));
        break;
      }
      case OperationTravel::kQuery: {
        EXPECT_FALSE(r.Header("content-type"));
        EXPECT_TRUE(!r.body || r.body->empty());
        std::vector<std::pair<std::string, std::string>> expected;
        for (const auto& [k, v] : *fields.AsObject()) expected.emplace_back(k, FamParamText(v));
        // Only the expectation is sorted. The recorded pairs keep the order sent, so a request
        // with unsorted names fails.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(FamQuery(r.path), expected) << r.path;  // names ascend
        // FamQuery returns the same empty list for a missing query and for a lone `?`, so the lone
        // one is ruled out separately.
        if (!has_fields) {
          EXPECT_EQ(r.path.find('?'), std::string::npos) << r.path;
        }
        break;
      }
      case OperationTravel::kText:
        if (const Json* text = fields.Find("body")) {
          EXPECT_EQ(r.Header("content-type"), "application/json; charset=utf-8");
          // `body` has bytes that are not UTF-8 replaced, so a bytes field can be compared through
          // raw_body only.
          if (FamRequestField(op, "body")->kind == FieldKind::kBytes) {
            EXPECT_EQ(r.raw_body, kettu::KindUnbase64(*text->AsString()));  // the bytes, not their Base64
          } else {
            EXPECT_EQ(r.body, *text->AsString());
          }
        } else {
          EXPECT_FALSE(r.Header("content-type"));
          EXPECT_TRUE(!r.body || r.body->empty());
        }
        break;
      case OperationTravel::kNone:
        EXPECT_FALSE(r.Header("content-type"));
        EXPECT_TRUE(!r.body || r.body->empty());
        EXPECT_EQ(r.path.find('?'), std::string::npos);
        break;
    }
  }

  // The answer filled by the stand-in, as the response record shows it.
  void ExpectAnswer(Client& client, const OperationInfo& op, const std::shared_ptr<StringMap>& headers) {
    SCOPED_TRACE("answer");
    const kettu::FieldInfo* body = FamBodyField(op);
    const bool record_body =
        body != nullptr && (body->kind == FieldKind::kRecord || body->kind == FieldKind::kRecordList);
    if (record_body) {
      Json::Object spec{{"path", Json(op.path)},
                        {"schema", FamSchema(body->ops().info(), 0)},
                        {"array", Json(body->kind == FieldKind::kRecordList)}};
      Control("POST", "/__fill", *kettu::WriteJson(Json(std::move(spec))));
    } else if (op.answer == OperationAnswer::kText) {
      Script(op.path, 200, "plain <answer> & more", "text/plain");
    } else if (op.answer == OperationAnswer::kBinary) {
      // Five bytes are asked for here, and the stream check at the end expects them as five
      // letters x.
      Control("POST", "/__script",
              R"({"path":")" + std::string(op.path) + R"(","bytes":5,"ctype":"application/octet-stream"})");
    }
    auto resp = Send(client, op, Json(Json::Object{}), headers);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    // The result is a shared_ptr<void>, so the record can be read only through `op.response()`,
    // which must describe the very type the call stored.
    auto shown = kettu::ParseJson(kettu::RecordString(op.response(), resp->get()));
    ASSERT_TRUE(shown.has_value());
    ASSERT_TRUE(shown->Find("statusCode"));
    EXPECT_EQ(shown->Find("statusCode")->Int64(), 200);
    if (record_body) {
      ASSERT_TRUE(shown->Find("body")) << kettu::RecordString(op.response(), resp->get());
      Json::Object check{{"path", Json(op.path)}, {"text", Json(*kettu::WriteJson(*shown->Find("body")))}};
      Json verdict = Control("POST", "/__check", *kettu::WriteJson(Json(std::move(check))));
      // A reply without `equal` is taken as null, which differs from true, so a check that gave no
      // verdict fails too.
      EXPECT_EQ(verdict.Find("equal") ? *verdict.Find("equal") : Json(), Json(true)) << *kettu::WriteJson(verdict);
    } else if (body != nullptr && body->kind == FieldKind::kText) {
      // `access` gives an untyped pointer to the field. The cast has to fit the kind: an optional
      // string for kText, a shared pointer to a stream for kOpaque below.
      EXPECT_EQ(*static_cast<std::optional<std::string>*>(body->access(resp->get())), "plain <answer> & more");
    } else {
      // An opaque stream does not appear in the text form, so it is expected to be missing here
      // and is read directly afterwards.
      EXPECT_FALSE(shown->Find("body"));
    }
    if (body != nullptr && body->kind == FieldKind::kOpaque) {
      auto& stream = *static_cast<std::shared_ptr<kettu::Stream>*>(body->access(resp->get()));
      ASSERT_TRUE(stream);
      EXPECT_EQ(kettu::ReadAll(*stream).value_or(""), "xxxxx");
    }
  }
};

// Each operation is called three times: empty, full, and once more for its answer. One without a
// request record is sent empty both times. A failed ASSERT in this body ends the whole family,
// while a failed EXPECT lets the other operations run.
TEST_P(DriveFamilyTest, EveryOperationSendsItsRequestAndReadsItsAnswer) {
  auto client = MakeClient([](openapi::Config& c) { c.SetBearerToken("token-T"); });
  auto headers = std::make_shared<StringMap>(StringMap{{"x-request-tag", "t1"}});
  for (const OperationInfo& op : GetParam().operations()) {
    SCOPED_TRACE(op.name);
    const Json full = op.request ? DriveSample(op.request(), 0) : Json(Json::Object{});
    for (const Json& fields : {Json(Json::Object{}), full}) {
      // Clears the previous round, so that the count of one recorded request holds.
      Reset();
      // An operation that answers a list refuses an object, so it is given an empty list. The
      // script serves one call and is therefore set anew each round.
      if (op.answer == OperationAnswer::kArray) Script(op.path, 200, "[]");
      auto resp = Send(*client, op, fields, headers);
      ASSERT_TRUE(resp.has_value()) << resp.error().Text();
      auto recorded = Requests();
      ASSERT_EQ(recorded.size(), 1u);
      const Recorded& r = recorded[0];
      ExpectStandardHeaders(r, op.name, endpoint_);
      EXPECT_EQ(r.Header("x-request-tag"), "t1");
      // The client holds a token throughout, so an anonymous operation must withhold it from both
      // headers. The string_view makes this a comparison of text, not of pointers.
      if (std::string_view(op.auth) == "Anonymous") {
        EXPECT_FALSE(r.Header("authorization"));
        EXPECT_FALSE(r.Header("x-vorn-bearer-token"));
      } else {
        EXPECT_EQ(r.Header("authorization"), "Bearer token-T");
        EXPECT_EQ(r.Header("x-vorn-bearer-token"), "token-T");
      }
      ExpectSent(op, fields, r);
    }
    Reset();
    ExpectAnswer(*client, op, headers);
  }
}

// The family name ends the test name, as in `/admin`, so one family can be run through a filter.
INSTANTIATE_TEST_SUITE_P(Families, DriveFamilyTest, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

// The group counts add up to 84, the same as the total, so an operation in an unlisted group
// breaks one of the checks. The 35 models make it 119 names, and 55, 64 and 78 more bring FamCalls
// to 316.
TEST(DriveFamilyCountTest, OperationsPerFamilyAndArea) {
  std::map<std::string, int> per_group;
  int total = 0;
  int get = 0;
  int anonymous = 0;
  std::set<std::string> names;
  for (const Family& family : {kFamilies[1], kFamilies[2]}) {
    for (const OperationInfo& op : family.operations()) {
      ++total;
      ++per_group[op.group];
      get += std::string_view(op.method) == "GET";
      anonymous += std::string_view(op.auth) == "Anonymous";
      // FamCalls is keyed by name, so a repeated name would replace another operation's call.
      EXPECT_TRUE(names.insert(op.name).second) << op.name;
    }
  }
  EXPECT_EQ(total, 84);
  EXPECT_EQ(get, 4);
  EXPECT_EQ(anonymous, 3);
  const std::vector<std::pair<std::string, int>> expected = {
      {"batch", 4},      {"upload", 6},  {"download", 7}, {"preview", 5},    {"office", 3},
      {"permission", 8}, {"listing", 7}, {"drive", 11},   {"recyclebin", 7}, {"share_link", 7},
      {"task", 5},       {"data", 4},    {"databox", 8},  {"oauth", 2}};
  // `operator[]` gives 0 for a group that did not occur, which then fails against n.
  for (const auto& [group, n] : expected) EXPECT_EQ(per_group[group], n) << group;
  EXPECT_EQ(OperationsOf_models().size(), 35u);
  for (const OperationInfo& op : OperationsOf_models()) EXPECT_TRUE(names.insert(op.name).second) << op.name;
  EXPECT_EQ(names.size(), 119u);
  EXPECT_EQ(FamCalls().size(), 119u + 55u + 64u + 78u);
}

// The administration and identity tables: operations per area in table
// order, methods, authorisation, and the paths that break their area's
// prefix.
TEST(DriveFamilyCountTest, AdministrationAndIdentityAreas) {
  struct Expect {
    std::span<const OperationInfo> ops;
    std::vector<std::pair<std::string, int>> areas;  // in table order
    int get;
    int anonymous;
  };
  const Expect expected[] = {
      {OperationsOf_admin(),
       {{"domain", 9},
        {"setting", 6},
        {"account_sync", 6},
        {"cname", 10},
        {"app", 10},
        {"store", 6},
        {"audit_log", 2},
        {"statistics", 6}},
       0,
       1},
      {OperationsOf_identity(), {{"user", 10}, {"account", 19}, {"group", 18}, {"role", 17}}, 2, 2},
  };
  std::set<std::string> names;
  for (const Family& family : kFamilies) {
    for (const OperationInfo& op : family.operations()) EXPECT_TRUE(names.insert(op.name).second) << op.name;
  }
  EXPECT_EQ(names.size(), 119u + 55u + 64u + 78u);
  for (const Expect& e : expected) {
    std::vector<std::pair<std::string, int>> runs;
    int get = 0;
    int anonymous = 0;
    for (const OperationInfo& op : e.ops) {
      // Counts runs, not totals: user, user, account, user would give (user, 2), (account, 1),
      // (user, 1). An area split in the table thus fails even when its total is right.
      if (runs.empty() || runs.back().first != op.group) runs.emplace_back(op.group, 0);
      ++runs.back().second;
      get += std::string_view(op.method) == "GET";
      anonymous += std::string_view(op.auth) == "Anonymous";
    }
    EXPECT_EQ(runs, e.areas);
    EXPECT_EQ(get, e.get);
    EXPECT_EQ(anonymous, e.anonymous);
  }
  std::map<std::string, std::string> paths;
  for (const OperationInfo& op : OperationsOf_identity()) paths[op.name] = op.path;
  for (const OperationInfo& op : OperationsOf_admin()) {
    paths[op.name] = op.path;
    // The GET count of 0 would let another method through; this does not, and it names the
    // operation.
    EXPECT_STREQ(op.method, "POST") << op.name;
  }
  // A name missing from both tables gives an empty path here and fails the comparison.
  EXPECT_EQ(paths["AccountConnectCheck"], "/v2/domain/account_sync_connect_test");
  EXPECT_EQ(paths["GetUserAccessToken"], "/v2/user/get_access_token");
  EXPECT_EQ(paths["ListGroupByPermission"], "/v2/group/list_group_by_permission");
  EXPECT_EQ(paths["ReportFileEvent"], "/v2/report_event");
}

}  // namespace
}  // namespace sylvane::sdk::vesk
