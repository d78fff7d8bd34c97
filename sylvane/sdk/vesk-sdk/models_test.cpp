#include "sylvane/sdk/vesk-sdk/models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "sylvane/sdk/kettu/record.h"

namespace sylvane::sdk::vesk {
namespace {

using kettu::FieldKind;
using kettu::Json;

std::string ModelsCompact(const std::optional<Json>& v) {
  return v ? kettu::WriteJson(*v).value_or("<unwritable>") : "<none>";
}

Json ModelsParse(const std::string& text) {
  auto v = kettu::ParseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

// A sample answer for a record: every field set with a value of its kind;
// nested records down to a few levels (the uncompressed-file tree nests
// itself).
Json ModelsSample(const kettu::RecordInfo& info, int depth) {
  Json::Object obj;
  for (const auto& f : info.fields) {
    const std::string key = f.key;
    switch (f.kind) {
      case FieldKind::kText:
        obj[key] = Json("t-" + key + "-<&>");
        break;
      case FieldKind::kBool:
        obj[key] = Json(depth % 2 == 0);
        break;
      case FieldKind::kInt32:
        obj[key] = Json(-2147483647 - 1);
        break;
      case FieldKind::kInt64:
        obj[key] = Json(std::int64_t{9007199254740993});
        break;
      case FieldKind::kFloat32:
        obj[key] = Json(0.5f);
        break;
      case FieldKind::kFloat64:
        obj[key] = Json(12.25);
        break;
      case FieldKind::kRecord:
        if (depth < 3) obj[key] = ModelsSample(f.ops().info(), depth + 1);
        break;
      case FieldKind::kTextList:
        obj[key] = Json(Json::Array{Json("a"), Json("")});
        break;
      case FieldKind::kInt64List:
        obj[key] = Json(Json::Array{Json(1732584193), Json(std::int64_t{4023233417})});
        break;
      case FieldKind::kRecordList:
        if (depth < 3) obj[key] = Json(Json::Array{ModelsSample(f.ops().info(), depth + 1)});
        break;
      case FieldKind::kTextMap:
        obj[key] = Json(Json::Object{{"k", Json("v")}, {"n", Json()}});
        break;
      case FieldKind::kRecordMap:
        if (depth < 3) obj[key] = Json(Json::Object{{"s1", ModelsSample(f.ops().info(), depth + 1)}});
        break;
      case FieldKind::kJsonMap:
        obj[key] = Json(Json::Object{{"x", *Json::Number("12.50")}, {"y", Json(Json::Array{Json(true)})}});
        break;
      case FieldKind::kBytes:
        obj[key] = Json("AAE=");
        break;
      case FieldKind::kJsonMapList:
        obj[key] = Json(Json::Array{Json(Json::Object{{"z", Json(1)}})});
        break;
      case FieldKind::kJson:
        obj[key] = Json(Json::Object{{"z", Json(1)}});
        break;
      case FieldKind::kOpaque:
        break;
    }
  }
  return Json(std::move(obj));
}

// Decoding a sample answer and writing the record back gives the same JSON,
// for every record of the drive API.
template <class R>
void ModelsRoundTrip(const char* name, std::set<std::string>& seen) {
  const auto& info = kettu::RecordInfoOf<R>();
  EXPECT_STREQ(info.name, name);
  seen.insert(name);
  const Json sample = ModelsSample(info, 0);
  const std::string text = *kettu::WriteJson(sample);
  R record;
  auto err = kettu::Convert(ModelsParse(text), record);
  ASSERT_FALSE(err) << name << ": " << err.Text();
  EXPECT_EQ(ModelsCompact(kettu::JsonOf(record)), text) << name;
  EXPECT_EQ(ModelsCompact(kettu::BodyOf(record)), text) << name;
  // The text form is the same JSON, indented, without secrets.
  const std::string shown = record.String();
  auto reread = kettu::ParseJson(shown);
  ASSERT_TRUE(reread.has_value()) << name << ": " << shown;
  EXPECT_EQ(shown.find("t-access_key_secret"), std::string::npos) << name;
  EXPECT_EQ(shown.find("t-security_token"), std::string::npos) << name;
  EXPECT_EQ(shown.find("t-share_token"), std::string::npos) << name;
}

TEST(ModelsTest, EveryRecordRoundTripsASampleAnswer) {
  std::set<std::string> seen;
#define MODELS_ROUND_TRIP(R) ModelsRoundTrip<R>(#R, seen);
  SYLVANE_RECORD_LIST_models(MODELS_ROUND_TRIP)
#undef MODELS_ROUND_TRIP
      EXPECT_EQ(seen.size(), 146u);  // 111 records and 35 response records
  EXPECT_TRUE(seen.count("UncompressedFileInfo"));
  EXPECT_TRUE(seen.count("DeleteSyncMappingResponse"));
}

TEST(ModelsTest, FieldCountsMatchTheWireFormat) {
  EXPECT_EQ(kettu::RecordInfoOf<File>().fields.size(), 52u);
  EXPECT_EQ(kettu::RecordInfoOf<Revision>().fields.size(), 22u);
  EXPECT_EQ(kettu::RecordInfoOf<CreateFileRequest>().fields.size(), 47u);
  EXPECT_EQ(kettu::RecordInfoOf<CreateFileWithProofRequest>().fields.size(), 45u);
  EXPECT_EQ(kettu::RecordInfoOf<CreateFileResponseBody>().fields.size(), 18u);
  EXPECT_EQ(kettu::RecordInfoOf<UpdateFileRequest>().fields.size(), 17u);
  EXPECT_EQ(kettu::RecordInfoOf<ListFileRequest>().fields.size(), 14u);
  EXPECT_EQ(kettu::RecordInfoOf<GetShareLinkByAnonymousResponseBody>().fields.size(), 21u);
  EXPECT_EQ(kettu::RecordInfoOf<DeleteSyncMappingResponse>().fields.size(), 2u);
  EXPECT_EQ(kettu::RecordInfoOf<GetFileResponse>().fields.size(), 3u);
}

TEST(ModelsTest, TextForms) {
  File f;
  f.SetName("a.txt");
  EXPECT_EQ(f.String(), "{\n   \"name\": \"a.txt\"\n}");
  f.SetImageMediaMetadata(ImageMediaMetadata{});
  EXPECT_EQ(f.String(), "{\n   \"image_media_metadata\": {},\n   \"name\": \"a.txt\"\n}");

  VideoMediaAudioStream audio;
  audio.SetBitRate("128");
  VideoMediaVideoStream video;
  video.SetBitrate("128");
  EXPECT_EQ(audio.String(), "{\n   \"bit_rate\": \"128\"\n}");
  EXPECT_EQ(video.String(), "{\n   \"bitrate\": \"128\"\n}");

  FileStreamInfo stream;
  stream.SetPartInfoList(UploadPartInfo{}.SetPartNumber(1));
  EXPECT_EQ(ModelsCompact(kettu::JsonOf(stream)), R"({"part_info_list":{"part_number":1}})");

  SystemTag tag;
  tag.SetCentricScore(std::nanf(""));
  EXPECT_EQ(tag.String(), "");
  ImageMediaMetadata image;
  image.SetImageTags(std::vector<std::shared_ptr<SystemTag>>{std::make_shared<SystemTag>(tag)});
  EXPECT_EQ(image.String(), "");

  CreateFileRequest labels;
  labels.SetLabels(kettu::TextList{});
  EXPECT_EQ(labels.String(), "{}");
  EXPECT_EQ(ModelsCompact(kettu::BodyOf(labels)), R"({"labels":[]})");

  GetDownloadUrlResponseBody url;
  url.SetUrl("https://cdn.test/obj?Expires=1&Signature=abc").SetSize(5);
  EXPECT_EQ(url.String().find("Signature"), std::string::npos);
  GetShareLinkTokenResponseBody token;
  token.SetShareToken("secret-token").SetExpiresIn(7200);
  EXPECT_EQ(token.String(), "{\n   \"expires_in\": 7200\n}");
}

TEST(ModelsTest, UserTagsTravelInTwoShapes) {
  File f;
  ASSERT_FALSE(kettu::Convert(ModelsParse(R"({"user_tags": {"color": "red"}})"), f));
  ASSERT_TRUE(f.UserTags);
  EXPECT_EQ(f.UserTags->at("color"), "red");
  CreateFileRequest req;
  req.SetUserTags(
      std::vector<std::shared_ptr<UserTag>>{std::make_shared<UserTag>(UserTag{}.SetKey("color").SetValue("red"))});
  EXPECT_EQ(ModelsCompact(kettu::BodyOf(req)), R"({"user_tags":[{"key":"color","value":"red"}]})");
}

TEST(ModelsTest, DecodingFollowsKeysExactly) {
  GetUploadUrlResponseBody body;
  ASSERT_FALSE(kettu::Convert(ModelsParse(R"({"created_at": "x", "create_at": "y"})"), body));
  EXPECT_EQ(body.CreateAt, "y");
  Revision rev;
  ASSERT_FALSE(kettu::Convert(ModelsParse(R"({"is_latest_version": false})"), rev));
  ASSERT_TRUE(rev.IsLatestVersion.has_value());
  EXPECT_FALSE(*rev.IsLatestVersion);
  FileInvestigationInfo inv;
  ASSERT_FALSE(kettu::Convert(ModelsParse(R"({"status": 3})"), inv));
  EXPECT_EQ(inv.Status, 3);
  File file;
  ASSERT_FALSE(kettu::Convert(ModelsParse(R"({"status": "available", "head_revision_id": "r", "size": "12"})"), file));
  EXPECT_EQ(file.Status, "available");
  EXPECT_EQ(file.Size, 12);
  Drive drive;
  ASSERT_FALSE(kettu::Convert(ModelsParse(R"({"total_size": -1})"), drive));
  EXPECT_EQ(drive.TotalSize, -1);
  DeleteSyncMappingResponse deleted;
  ASSERT_FALSE(kettu::Convert(ModelsParse(R"({"body": {"x": 1}, "headers": {"a": "b"}, "statusCode": 200})"), deleted));
  EXPECT_EQ(deleted.String(), "{\n   \"headers\": {\n      \"a\": \"b\"\n   },\n   \"statusCode\": 200\n}");
}

TEST(ModelsTest, HashStateKeepsUnsignedWordsPositive) {
  GetUploadUrlRequestPartInfoList part;
  part.SetPartNumber(3).SetPartSize(0).SetParallelSha1Ctx(
      GetUploadUrlRequestPartInfoListParallelSha1Ctx{}
          .SetH(kettu::Int64List{1732584193, 4023233417, 2562383102, 271733878, 3285377520})
          .SetPartOffset(0));
  EXPECT_EQ(ModelsCompact(kettu::JsonOf(part)),
            R"({"parallel_sha1_ctx":{"h":[1732584193,4023233417,2562383102,271733878,3285377520],)"
            R"("part_offset":0},"part_number":3,"part_size":0})");
}

TEST(ModelsTest, CreateRequestsDifferOnlyInFourFields) {
  std::set<std::string> a, b;
  for (const auto& f : kettu::RecordInfoOf<CreateFileRequest>().fields) a.insert(f.key);
  for (const auto& f : kettu::RecordInfoOf<CreateFileWithProofRequest>().fields) b.insert(f.key);
  std::set<std::string> only_a, only_b;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::inserter(only_a, only_a.end()));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::inserter(only_b, only_b.end()));
  EXPECT_EQ(only_a, (std::set<std::string>{"category", "check_parent_file_id_path", "external_id"}));
  EXPECT_EQ(only_b, (std::set<std::string>{"proof_seed"}));
}

}  // namespace
}  // namespace sylvane::sdk::vesk
