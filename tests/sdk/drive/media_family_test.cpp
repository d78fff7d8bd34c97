// The media and album operations beyond the family sweep: their areas,
// the answers they keep no body of, the record quirks, and requests and
// answers too deep or too odd to be written or read, against the recording
// stand-in (drive_stub.py).

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sylvane/sdk/kettu/errors.h"
#include "sylvane/sdk/kettu/json.h"
#include "sylvane/sdk/kettu/record.h"
#include "sylvane/sdk/vesk-sdk/client.h"
#include "sylvane/sdk/vesk-sdk/media.h"
#include "sylvane/sdk/vesk-sdk/models.h"
#include "tests/sdk/drive/drive_stub_fixture.h"

namespace sylvane::sdk::vesk {
namespace {

// Goes through the field table of the operation's response record. The key is compared as a
// string_view, so the characters decide and not an address, and the match is exact: a key such as
// "Body" would not count.
bool MediaHasBody(const OperationInfo& op) {
  for (const auto& f : op.response().fields) {
    if (std::string_view(f.key) == "body") return true;
  }
  return false;
}

TEST(MediaFamilyTableTest, EveryOperationIsASignedJsonPostInItsArea) {
  // One pass over the table gathers the size of each group and the names whose response has no
  // body field. Both are compared after the loop as whole containers, so an extra name fails just
  // as a lost one does.
  std::map<std::string, int> per_group;
  std::set<std::string> without_body;
  for (const OperationInfo& op : OperationsOf_media()) {
    SCOPED_TRACE(op.name);
    ++per_group[op.group];
    EXPECT_EQ(std::string_view(op.method), "POST");
    EXPECT_EQ(std::string_view(op.auth), "AK");
    EXPECT_EQ(op.answer, OperationAnswer::kJson);
    // This operation takes no request record, so its travel kind is kNone and its request pointer
    // is null. The two go together: an operation listed as kJson must have a record to write its
    // body from.
    if (std::string_view(op.name) == "ClearGlobalPunishRule") {
      EXPECT_EQ(op.travel, OperationTravel::kNone);
      EXPECT_EQ(op.request, nullptr);
    } else {
      EXPECT_EQ(op.travel, OperationTravel::kJson);
      // An ASSERT returns from the whole test, so a null request here ends the check before the
      // totals are compared; the trace names the operation it stopped at.
      ASSERT_NE(op.request, nullptr);
    }
    if (!MediaHasBody(op)) without_body.insert(op.name);
  }
  // The total and the group counts must be changed together when an operation is added:
  // 3+3+3+4+2+1+1+15+17+9+20 = 78.
  EXPECT_EQ(OperationsOf_media().size(), 78u);
  const std::map<std::string, int> expected = {{"album", 3},
                                               {"story", 3},
                                               {"view", 3},
                                               {"csi", 4},
                                               {"activity", 2},
                                               {"motion_task", 1},
                                               {"similar_image", 1},
                                               {"album_face_group", 15},
                                               {"image_query", 17},
                                               {"view_files", 9},
                                               {"csi_activity_motion", 20}};
  EXPECT_EQ(per_group, expected);
  // An operation that gains or loses its response body has to be moved in or out of this set. The
  // order of the names here has no effect, since std::set sorts them.
  const std::set<std::string> expected_without_body = {"DeleteAlbum",
                                                       "DeleteActivity",
                                                       "DeleteActivityAllResource",
                                                       "ClearGlobalPunishRule",
                                                       "UpdateAlbum",
                                                       "RemoveFaceGroupFile",
                                                       "DeleteView",
                                                       "RemoveViewFile",
                                                       "UpdateView",
                                                       "InvestigateFile",
                                                       "PunishFile",
                                                       "ReportFile",
                                                       "ReportActivityEvent",
                                                       "DeleteMotionTask"};
  EXPECT_EQ(without_body, expected_without_body);
}

TEST(MediaFamilyTableTest, TheIrregularPathsStandAsTheServiceHasThem) {
  std::map<std::string, std::string> path_of;
  // Names act as keys, so if two operations shared a name the later path would replace the earlier
  // one.
  for (const OperationInfo& op : OperationsOf_media()) path_of[op.name] = op.path;
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"MergeFaceGroups", "/v2/albums/face_group/merge"},
      {"RemoveFaceGroupFile", "/v2/albums/unassign_facegroup_item"},
      {"ListViewFiles", "/v2/view/list_file"},
      {"SearchStories", "/v2/image/find_stories"},
      {"GetFilePunishInfo", "/v2/csi/business/get_file_punish_info"},
      {"GetPunishContent", "/v2/csi/business/get_punish_content"},
      {"PunishFile", "/v2/csi/business/punish_file"},
      {"ReportFile", "/v2/csi/business/report"},
      {"CsiGetFileInfo", "/v2/csi/get_file_info"},
      {"ListFacegroups", "/v2/image/list_facegroups"},
      {"UpdateFacegroup", "/v2/image/update_facegroup_info"},
  };
  // Looking up a name that the table lacks inserts an empty path, so a removed or renamed
  // operation shows up as "" against the expected path, with the name printed beside it.
  for (const auto& [name, path] : expected) EXPECT_EQ(path_of[name], path) << name;
}

TEST(MediaFamilyTableTest, EntityRecordsHoldEveryKeyOfTheService) {
  // What is pinned is the number of fields in each record, not their names. A key added to one of
  // these records needs its number raised here, and the failure message gives the record's name.
  const std::vector<std::pair<const kettu::RecordInfo*, std::size_t>> expected = {
      {&kettu::RecordInfoOf<Album>(), 11},
      {&kettu::RecordInfoOf<AlbumFile>(), 36},
      {&kettu::RecordInfoOf<Story>(), 14},
      {&kettu::RecordInfoOf<View>(), 10},
      {&kettu::RecordInfoOf<ViewFile>(), 39},
      {&kettu::RecordInfoOf<FaceGroup>(), 12},
      {&kettu::RecordInfoOf<FaceGroupGroupCoverFaceBoundary>(), 4},
  };
  for (const auto& [info, keys] : expected) EXPECT_EQ(info->fields.size(), keys) << info->name;
}

// The keys the service spells its own way come out as it spells them, and
// a float32 prints as the shortest text of that 32-bit value.
TEST(MediaFamilyTableTest, QuirkKeysAndNumbersKeepTheirWireForm) {
  FaceGroupGroupCoverFaceBoundary box;
  // The two ends of int32 show that neither sign nor range is lost. The zero must be written as
  // well, because a field that was set to 0 differs from one that was never set.
  box.SetHeight(std::numeric_limits<std::int32_t>::max())
      .SetLeft(std::numeric_limits<std::int32_t>::min())
      .SetTop(0)
      .SetWidth(-1);
  auto shown = kettu::ParseJson(box.String());
  ASSERT_TRUE(shown.has_value());
  // Both sides are parsed before they are compared, so the line breaks and indentation of String()
  // play no part in this check.
  EXPECT_EQ(*shown, *kettu::ParseJson(R"({"Height":2147483647,"Left":-2147483648,"Top":0,"Width":-1})"));

  AlbumFile file;
  file.SetTranshedAt("2026-01-02T03:04:05Z");
  EXPECT_EQ(*kettu::ParseJson(file.String()), *kettu::ParseJson(R"({"transhed_at":"2026-01-02T03:04:05Z"})"));

  ImageTag tag;
  tag.SetCoverOverallScore(0.1f);
  // Here the text itself is compared. Widened to double, 0.1f is about 0.10000000149, so a writer
  // that formatted it as a double would print those extra digits and fail.
  EXPECT_EQ(kettu::WriteJson(*kettu::BodyOf(tag)), R"({"cover_overall_score":0.1})");
}

// Turns an optional value into text that can be compared directly. The two markers in angle
// brackets are not JSON, so a missing body or a value that cannot be written never equals an
// expected body and is easy to tell apart in the failure output.
std::string MediaCompact(const std::optional<Json>& v) {
  return v ? kettu::WriteJson(*v).value_or("<unwritable>") : "<none>";
}

// What a body holds: set keys only at every level, ascending, an empty list
// set at the top sent as [], a map entry without a value sent as null, and
// the keys whose type differs from their namesakes in that type.
TEST(MediaFamilyTableTest, RequestBodiesHoldTheSetKeysInTheirOwnTypes) {
  // Each pair holds the exact compact text and the body built from a request. Several cases set
  // keys out of order on purpose: file_list is set before album_id, yet album_id must come first
  // in the text. A list element with no key set stays as {}, and a time range whose end precedes
  // its start is written as given.
  const std::vector<std::pair<std::string, std::optional<Json>>> cases = {
      {R"({"file_list":[]})",
       kettu::BodyOf(AddAlbumFilesRequest{}.SetFileList(std::vector<std::shared_ptr<CommonFileItem>>{}))},
      {R"({"album_id":"a","file_list":[{"file_id":"f"},{}]})",
       kettu::BodyOf(AddAlbumFilesRequest{}
                         .SetFileList({std::make_shared<CommonFileItem>(CommonFileItem{}.SetFileId("f")),
                                       std::make_shared<CommonFileItem>()})
                         .SetAlbumId("a"))},
      {R"({"name":"n","user_tags":{"a":null,"b":"1"}})",
       kettu::BodyOf(CreateAlbumRequest{}.SetUserTags(StringMap{{"b", "1"}, {"a", std::nullopt}}).SetName("n"))},
      {R"({"return_total_count":"true"})", kettu::BodyOf(SearchAlbumsRequest{}.SetReturnTotalCount("true"))},
      {R"({"return_total_count":false})", kettu::BodyOf(ListFacegroupsRequest{}.SetReturnTotalCount(false))},
      {R"({"limit":"20"})", kettu::BodyOf(SearchMotionTaskExecutionRequest{}.SetLimit("20"))},
      {R"({"limit":9223372036854775807})",
       kettu::BodyOf(SearchPunishLogRequest{}.SetLimit(std::numeric_limits<std::int64_t>::max()))},
      {R"({"create_time_range":{"end":"2020","start":"2026"}})",
       kettu::BodyOf(
           SearchLocationDateClustersRequest{}.SetCreateTimeRange(TimeRange{}.SetStart("2026").SetEnd("2020")))},
      {R"({"policy":{"brolt_code":"b"}})",
       kettu::BodyOf(InvestigateFileRequest{}.SetPolicy(InvestigateFileRequestPolicy{}.SetBroltCode("b")))},
      {R"({"custom_labels":"x"})", kettu::BodyOf(SearchStoriesRequest{}.SetCustomLabels("x"))},
      {R"({"custom_labels":{"k":"v"}})",
       kettu::BodyOf(UpdateLocationDateClusterRequest{}.SetCustomLabels(StringMap{{"k", "v"}}))},
  };
  for (const auto& [want, body] : cases) EXPECT_EQ(MediaCompact(body), want);
}

// Answers decode down to their deepest records; null elements and values
// come back absent; a Base64 field that is not Base64 fails the conversion.
TEST(MediaFamilyTableTest, AnswersDecodeToFullDepth) {
  SearchPunishLogResponseBody log;
  // Convert returns an error object that tests true on failure, so ASSERT_FALSE means that the
  // conversion succeeded.
  ASSERT_FALSE(kettu::Convert(*kettu::ParseJson(R"({"items":[null,{"punishee":{"content_hash":{"hash_name":"sha1",
      "size":"12"},"user_id":"u"},"punishment_detail":{"punishments":[{"impermanent":false}]}}],"total_count":1})"),
                              log));
  ASSERT_TRUE(log.Items);
  ASSERT_EQ(log.Items->size(), 2u);
  // The null element keeps its place in the list: the size is 2, the first pointer is empty and
  // the second holds the record. Code that walks such lists has to test each pointer before using
  // it.
  EXPECT_FALSE((*log.Items)[0]);
  const auto& entry = (*log.Items)[1];
  // The checks run from the outside in and stop at the first empty one, so nothing is dereferenced
  // before it is known to be there.
  ASSERT_TRUE(entry && entry->Punishee && entry->Punishee->ContentHash);
  EXPECT_EQ(entry->Punishee->ContentHash->HashName, "sha1");
  // The answer carries the size as the text "12" and the field is a number, so the conversion
  // reads digits out of a string.
  EXPECT_EQ(entry->Punishee->ContentHash->Size, 12);
  EXPECT_EQ(entry->Punishee->UserId, "u");
  ASSERT_TRUE(entry->PunishmentDetail && entry->PunishmentDetail->Punishments);
  // Comparing with false is stricter than EXPECT_FALSE: an absent value is not equal to false, so
  // this proves that the key was read.
  EXPECT_EQ((*entry->PunishmentDetail->Punishments)[0]->Impermanent, false);

  GetFilePunishInfoResponseBody info;
  ASSERT_FALSE(kettu::Convert(*kettu::ParseJson(R"({"size":1024,"punish_flag":"1","url":"u"})"), info));
  // The reverse of the case above: the JSON number 1024 lands in a text field as "1024".
  EXPECT_EQ(info.Size, "1024");
  EXPECT_EQ(info.PunishFlag, "1");

  AlbumFile file;
  ASSERT_FALSE(kettu::Convert(*kettu::ParseJson(R"({"status":"available","investigation_info":{"status":2},
      "trashed_at":"x","thumbnail_urls":{"a":null,"b":"u"}})"),
                              file));
  // The same key has two types within one answer: status is text on the file itself and a number
  // inside investigation_info.
  EXPECT_EQ(file.Status, "available");
  ASSERT_TRUE(file.InvestigationInfo);
  EXPECT_EQ(file.InvestigationInfo->Status, 2);
  // The answer spells the key "trashed_at", which this record does not take for its own
  // "transhed_at". The conversion still succeeds and the field stays absent.
  EXPECT_FALSE(file.TranshedAt);
  ASSERT_TRUE(file.ThumbnailUrls);
  // The null entry is kept as key "a" with no value. Dropping it would leave a map of one entry
  // and fail the comparison.
  EXPECT_EQ(*file.ThumbnailUrls, (StringMap{{"a", std::nullopt}, {"b", "u"}}));

  SimpleQueryResponseBody bad;
  // The space and the "!" lie outside the Base64 alphabet. The bad field sits in a record inside a
  // list, and its error has to come up through both to the caller.
  auto err = kettu::Convert(*kettu::ParseJson(R"({"aggregations":[{"field":"not base64!"}]})"), bad);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(kettu::ErrDecode)) << err.Text();
}

// Fixture for the tests that make calls. GoogleTest builds a new fixture object for each test, so
// every test starts with its own client, made with the bearer token "T".
class MediaFamilyTest : public DriveStubTest {
 protected:
  void SetUp() override {
    // This override replaces the base SetUp, so the base has to be called by name, and that is
    // done before the client is made.
    DriveStubTest::SetUp();
    client_ = MakeClient([](openapi::Config& c) { c.SetBearerToken("T"); });
  }

  std::unique_ptr<Client> client_;
};

// A query whose aggregation value is not a number has no JSON form: the
// call fails before anything is sent rather than going out without a body.
TEST_F(MediaFamilyTest, AQueryHoldingANaNAggregationIsRefusedUnsent) {
  // NaN and infinity are tried in turn, since JSON has a number form for neither.
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    Reset();
    SimpleQueryRequest req;
    // The drive id is set as well, so a writer that merely left out the bad value would still have
    // a body to send, and the call would then go through instead of failing.
    req.SetDriveId("d1").SetAggregations({std::make_shared<Aggregation>(Aggregation{}.SetValue(bad))});
    auto r = client_->SimpleQuery(req);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(kettu::ErrBadRequest)) << r.error().Text();
    // The error alone would not show when the call failed; the empty list of recorded requests
    // shows that it stopped before sending.
    EXPECT_TRUE(Requests().empty());
  }
}

// A chain of `depth` queries, each the one sub-query of the one above.
std::shared_ptr<SimpleQuery> MediaQueryChain(int depth) {
  // The root gets no field, each query below it gets the field "f", and the last one gets the
  // value. With a depth of 3 that makes a root, a middle query with a field, and a leaf with both.
  // With a depth of 1 or less the loop does not run and the root itself gets the value.
  auto root = std::make_shared<SimpleQuery>();
  SimpleQuery* at = root.get();
  for (int i = 1; i < depth; ++i) {
    auto next = std::make_shared<SimpleQuery>();
    next->SetField("f");
    // The raw pointer is taken before the shared pointer is moved from. It stays valid because the
    // query itself does not move; its parent's list owns it from then on.
    SimpleQuery* raw = next.get();
    at->SetSubQueries({std::move(next)});
    at = raw;
  }
  // The length has to be given: the first byte is a NUL, and without the 3 the string would end
  // there and be empty.
  at->SetValue(std::string("\x00\x01\xff", 3));
  return root;
}

// Takes a chain apart from the top, so dropping it costs no stack per level.
void MediaDropChain(std::shared_ptr<SimpleQuery> q) {
  while (q) {
    std::shared_ptr<SimpleQuery> next;
    // The child must be held here before the parent's list is cleared, otherwise clearing it would
    // free the whole rest of the chain in nested destructor calls. Just the first sub-query is
    // followed, which is enough for the chains built above.
    if (q->SubQueries && !q->SubQueries->empty()) next = (*q->SubQueries)[0];
    q->SubQueries.reset();
    // Overwriting q releases the old query, which by now has no children, so each round frees one
    // level at a constant stack depth.
    q = std::move(next);
  }
}

TEST_F(MediaFamilyTest, AQueryTreeDeeperThanAReaderTakesFailsUnsent) {
  // 10000 levels are past what the writer accepts. The same chain is used for the call, for BodyOf
  // and for String, so all three ways of writing it must give up cleanly.
  auto deep = MediaQueryChain(10000);
  SimpleQueryRequest req;
  req.SetQuery(deep);
  auto r = client_->SimpleQuery(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kettu::ErrBadRequest)) << r.error().Text();
  EXPECT_TRUE(Requests().empty());
  // An empty result is how BodyOf reports a request that cannot be written, as opposed to a body
  // with no keys.
  EXPECT_FALSE(kettu::BodyOf(req).has_value());
  EXPECT_EQ(req.String(), "");  // the text form fails too, without a crash
  // The request lets go of the chain first, then the last pointer is handed over to be taken apart
  // level by level. Letting that pointer simply go out of scope would run thousands of destructors
  // inside one another.
  req.Query.reset();
  MediaDropChain(std::move(deep));
}

TEST_F(MediaFamilyTest, AShallowQueryTreeTravelsWithBase64Leaves) {
  auto tree = MediaQueryChain(3);
  SimpleQueryRequest req;
  req.SetQuery(tree);
  auto r = client_->SimpleQuery(req);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto sent = Requests();
  ASSERT_EQ(sent.size(), 1u);
  // "Zg==" is the single byte "f". The bytes 00 01 ff split into the six-bit groups 0, 0, 7 and
  // 63, which gives "AAH/"; the slash shows that the standard alphabet is used and not the URL
  // one. The root has no field set, so it shows nothing but sub_queries.
  EXPECT_EQ(sent[0].body,
            R"({"query":{"sub_queries":[{"field":"Zg==","sub_queries":[{"field":"Zg==","value":"AAH/"}]}]}})");
}

// Free JSON in an answer nested past the bound is a decode error, not a
// stack overflow.
TEST_F(MediaFamilyTest, AnAnswerNestedTooDeepIsADecodeError) {
  // The brackets balance, so the text is well-formed JSON and its depth is the one thing that can
  // make it fail.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The nested value sits under a key inside a resource_list element, where the record allows free
  // JSON, so no field type rejects it first.
  Script("/v2/activity/list", 200, R"({"items":[{"resource_list":[{"x":)" + deep + "}]}]}");
  auto r = client_->ListActivity(ListActivityRequest{});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(kettu::ErrDecode)) << r.error().Text();
}

TEST_F(MediaFamilyTest, ExecutionItemsAreOneRecordAndAListDoesNotFit) {
  Script("/v2/motion_task_execution/list", 200, R"({"items":{"task_id":"t1","state":"done"},"next_marker":"m"})");
  auto one = client_->ListMotionExecutionTask(ListMotionExecutionTaskRequest{});
  ASSERT_TRUE(one.has_value()) << one.error().Text();
  ASSERT_TRUE((*one)->Body && (*one)->Body->Items);
  EXPECT_EQ((*one)->Body->Items->TaskId, "t1");

  // The same path is scripted again for the second call. A list of one record must be refused, not
  // unwrapped to its first element.
  Script("/v2/motion_task_execution/list", 200, R"({"items":[{"task_id":"t1"}]})");
  auto list = client_->ListMotionExecutionTask(ListMotionExecutionTaskRequest{});
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().Is(kettu::ErrDecode)) << list.error().Text();
}

// The text forms of the quirk records, word for word, and read back by
// Python's json.loads as the values they stand for: keys as the service
// spells them, a key in each of its types, int64 digits exact, Base64
// leaves, the shortest float32 text.
TEST_F(MediaFamilyTest, QuirkTextsReadBackInPythonAsWritten) {
  auto tree = MediaQueryChain(3);
  // Json::Number takes the digits as text and its result has to be dereferenced. "n" is put in
  // before "l", while the expected text below has "l" first.
  Json::Object anyLabels{{"n", *Json::Number("1.5")}, {"l", Json(Json::Array{Json(1), Json("x")})}};
  // One record's text form and what it is held against: the golden is compared character by
  // character, and the value is the compact JSON that Python must find equal after parsing.
  struct Case {
    const char* name;
    std::string text;
    const char* golden;
    const char* value;  // what Python must read
  };
  // The goldens fix the layout too: three spaces per level, one key or list element to a line,
  // keys ascending. The same key appears with different types in different records, for instance
  // custom_labels as text, as a map of texts and as free values, so a change to one record must
  // not be carried over to the others.
  const Case cases[] = {
      {"boundary keys",
       FaceGroupGroupCoverFaceBoundary{}
           .SetHeight(std::numeric_limits<std::int32_t>::max())
           .SetLeft(std::numeric_limits<std::int32_t>::min())
           .SetTop(0)
           .SetWidth(-1)
           .String(),
       R"({
   "Height": 2147483647,
   "Left": -2147483648,
   "Top": 0,
   "Width": -1
})",
       R"({"Height":2147483647,"Left":-2147483648,"Top":0,"Width":-1})"},
      {"transhed_at", AlbumFile{}.SetTranshedAt("2026-01-02T03:04:05Z").String(), R"({
   "transhed_at": "2026-01-02T03:04:05Z"
})",
       R"({"transhed_at":"2026-01-02T03:04:05Z"})"},
      {"end before start", TimeRange{}.SetStart("2026").SetEnd("2020").String(), R"({
   "end": "2020",
   "start": "2026"
})",
       R"({"end":"2020","start":"2026"})"},
      {"items as one record",
       ListMotionExecutionTaskResponseBody{}
           .SetItems(ListMotionExecutionTaskResponseBodyItems{}.SetTaskExecutionId("t1").SetState("done"))
           .SetNextMarker("m")
           .String(),
       R"({
   "items": {
      "state": "done",
      "task_execution_id": "t1"
   },
   "next_marker": "m"
})",
       R"({"items":{"state":"done","task_execution_id":"t1"},"next_marker":"m"})"},
      {"custom_labels as text", SearchStoriesRequest{}.SetCustomLabels("x").String(), R"({
   "custom_labels": "x"
})",
       R"({"custom_labels":"x"})"},
      {"custom_labels as a text map",
       UpdateLocationDateClusterRequest{}.SetCustomLabels(StringMap{{"k", "v"}, {"z", std::nullopt}}).String(), R"({
   "custom_labels": {
      "k": "v",
      "z": null
   }
})",
       R"({"custom_labels":{"k":"v","z":null}})"},
      {"custom_labels as free values", Story{}.SetCustomLabels(anyLabels).String(), R"({
   "custom_labels": {
      "l": [
         1,
         "x"
      ],
      "n": 1.5
   }
})",
       R"({"custom_labels":{"l":[1,"x"],"n":1.5}})"},
      {"fields as a map", ViewFile{}.SetFields(Json::Object{{"score", *Json::Number("0.5")}}).String(), R"({
   "fields": {
      "score": 0.5
   }
})",
       R"({"fields":{"score":0.5}})"},
      {"fields as text", ListViewFilesRequest{}.SetFields("*").String(), R"({
   "fields": "*"
})",
       R"({"fields":"*"})"},
      {"status as text", AlbumFile{}.SetStatus("available").String(), R"({
   "status": "available"
})",
       R"({"status":"available"})"},
      {"status as int64",
       ViewFileInvestigationInfo{}.SetStatus(std::numeric_limits<std::int64_t>::max()).SetSuggestion("pass").String(),
       R"({
   "status": 9223372036854775807,
   "suggestion": "pass"
})",
       R"({"status":9223372036854775807,"suggestion":"pass"})"},
      {"return_total_count as text", SearchAlbumsRequest{}.SetReturnTotalCount("true").String(), R"({
   "return_total_count": "true"
})",
       R"({"return_total_count":"true"})"},
      {"limit as text", SearchMotionTaskExecutionRequest{}.SetLimit("20").String(), R"({
   "limit": "20"
})",
       R"({"limit":"20"})"},
      {"every value text",
       GetFilePunishInfoResponseBody{}
           .SetContentHash("DA39")
           .SetPunishFlag("1")
           .SetPunishReason("r")
           .SetSize("1024")
           .SetUrl("u")
           .String(),
       R"({
   "content_hash": "DA39",
   "punish_flag": "1",
   "punish_reason": "r",
   "size": "1024",
   "url": "u"
})",
       R"({"content_hash":"DA39","punish_flag":"1","punish_reason":"r","size":"1024","url":"u"})"},
      {"three-level query", tree->String(), R"({
   "sub_queries": [
      {
         "field": "Zg==",
         "sub_queries": [
            {
               "field": "Zg==",
               "value": "AAH/"
            }
         ]
      }
   ]
})",
       R"({"sub_queries":[{"field":"Zg==","sub_queries":[{"field":"Zg==","value":"AAH/"}]}]})"},
      {"float32 0.1", ImageTag{}.SetCoverOverallScore(0.1f).String(), R"({
   "cover_overall_score": 0.1
})",
       R"({"cover_overall_score":0.1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, c.golden);
    // The text and the expected value both travel as JSON strings, not as nested JSON. Python thus
    // receives the exact characters that String() produced and does the parsing itself.
    Json verdict = Control("POST", "/__parse",
                           *kettu::WriteJson(Json(Json::Object{{"text", Json(c.text)}, {"expected", Json(c.value)}})));
    // If the reply has no "equal" key, a default Json stands in for it and does not equal true, so
    // a reply without a verdict fails the case. The output then shows what Python read or the
    // error it met.
    EXPECT_EQ(verdict.Find("equal") ? *verdict.Find("equal") : Json(), Json(true))
        << (verdict.Find("got") ? MediaCompact(*verdict.Find("got")) : "") << " "
        << (verdict.Find("error") ? MediaCompact(*verdict.Find("error")) : "");
  }
}

// A ListViewFiles answer decodes down to each view file's image metadata
// and its lists of records; null list elements and map values come back
// absent, and a list where the items record stands fails.
TEST_F(MediaFamilyTest, ViewFilesDecodeDownToTheirImageMetadata) {
  // The size is 2^53 + 1, the first whole number that a double cannot hold: read through a double
  // it would come back as 9007199254740992. The joined_at value is too large for 32 bits.
  Script("/v2/view/list_file", 200, R"({"items":[null,{"file_id":"f1","view_id":"v1","size":9007199254740993,
      "fields":{"score":0.5,"tags":["a"]},"ex_fields_info":{"n":1},"hidden":false,"joined_at":1764576000000,
      "investigation_info":{"status":2,"suggestion":"block"},"labels":["a","b"],
      "thumbnail_urls":{"s":"u1","l":null},
      "image_media_metadata":{"width":4032,"height":3024,"city":"Town",
        "faces_thumbnail":[{"face_group_id":"g1","face_id":"x1","face_thumbnail":"t"},null],
        "image_quality":{"overall_score":0.75},
        "image_tags":[{"name":"cat","confidence":0.875,"tag_level":1,"parent_name":"animal"}]}}],
      "next_marker":"m2"})");
  auto r = client_->ListViewFiles(ListViewFilesRequest{}.SetViewId("v1").SetLimit(2));
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // This is a reference into the result, so r has to outlive all the checks below.
  const auto& body = (*r)->Body;
  ASSERT_TRUE(body && body->Items);
  EXPECT_EQ(body->NextMarker, "m2");
  ASSERT_EQ(body->Items->size(), 2u);
  EXPECT_FALSE((*body->Items)[0]);
  const auto& file = (*body->Items)[1];
  ASSERT_TRUE(file);
  EXPECT_EQ(file->FileId, "f1");
  EXPECT_EQ(file->Size, 9007199254740993);
  EXPECT_EQ(file->Hidden, false);
  EXPECT_EQ(file->JoinedAt, 1764576000000);
  ASSERT_TRUE(file->Fields);
  // The fields map holds free JSON, so it is wrapped in a Json and compared as a whole, nested
  // list included.
  EXPECT_EQ(Json(*file->Fields), *kettu::ParseJson(R"({"score":0.5,"tags":["a"]})"));
  ASSERT_TRUE(file->InvestigationInfo);
  EXPECT_EQ(file->InvestigationInfo->Status, 2);
  EXPECT_EQ(file->InvestigationInfo->Suggestion, "block");
  ASSERT_TRUE(file->ThumbnailUrls);
  EXPECT_EQ(*file->ThumbnailUrls, (StringMap{{"l", std::nullopt}, {"s", "u1"}}));
  ASSERT_TRUE(file->ImageMediaMetadata);
  const auto& meta = *file->ImageMediaMetadata;
  EXPECT_EQ(meta.Width, 4032);
  EXPECT_EQ(meta.Height, 3024);
  EXPECT_EQ(meta.City, "Town");
  ASSERT_TRUE(meta.FacesThumbnail);
  ASSERT_EQ(meta.FacesThumbnail->size(), 2u);
  ASSERT_TRUE((*meta.FacesThumbnail)[0]);
  EXPECT_EQ((*meta.FacesThumbnail)[0]->FaceGroupId, "g1");
  // The null stands last here and first in the outer list, so both positions are covered.
  EXPECT_FALSE((*meta.FacesThumbnail)[1]);
  ASSERT_TRUE(meta.ImageQuality);
  // 0.75 and the 0.875 below are sums of powers of two, exact in float and in double, so plain
  // equality is sound.
  EXPECT_EQ(meta.ImageQuality->OverallScore, 0.75);
  ASSERT_TRUE(meta.ImageTags && meta.ImageTags->size() == 1 && (*meta.ImageTags)[0]);
  EXPECT_EQ((*meta.ImageTags)[0]->Name, "cat");
  EXPECT_EQ((*meta.ImageTags)[0]->Confidence, 0.875f);
  EXPECT_EQ((*meta.ImageTags)[0]->TagLevel, 1);

  // The metadata is a list here although its one element would fit the record. The misfit lies
  // deep inside one item, yet it fails the whole call.
  Script("/v2/view/list_file", 200, R"({"items":[{"image_media_metadata":[{"width":1}]}]})");
  auto wrong = client_->ListViewFiles(ListViewFilesRequest{});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Is(kettu::ErrDecode)) << wrong.error().Text();
}

TEST_F(MediaFamilyTest, TheGlobalRuleClearSendsNoBodyAndKeepsNoAnswerBody) {
  // The scripted answer does carry JSON, so the call has to succeed with a body that its response
  // record has no field for.
  Script("/v2/csi/clear_global_punish_rule", 200, R"({"ignored":true})");
  auto r = client_->ClearGlobalPunishRule();
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ((*r)->StatusCode, 200);
  auto sent = Requests();
  ASSERT_EQ(sent.size(), 1u);
  // With nothing to send, the request must not announce a content type either.
  EXPECT_FALSE(sent[0].Header("content-type"));
  // An absent body and an empty one both count as nothing sent.
  EXPECT_TRUE(!sent[0].body || sent[0].body->empty());
}

}  // namespace
}  // namespace sylvane::sdk::vesk
