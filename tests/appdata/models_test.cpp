// The REST records: round trips with their key orders, flags, sorting and
// template names.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/lib/network/models.h"

namespace appdatatest {
namespace {

using app::Json;

// Decodes JSON text into records, encodes them again and compares values, key order and derived
// names. decodeRecord gives either a record or an error text, so each test asserts success before
// it reads a field. This helper returns an object's keys in iteration order, which lets the tests
// check the order in which a record is written. The tests share no state.
std::vector<std::string> keysOf(const Json& json) {
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(RestModels, UserInfoFlagsAndKeyOrder) {
  // The flags arrive in two forms, the number 1 and the boolean true; both read as set and both
  // are written back as 1.
  auto one = app::decodeRecord<app::UserInfo>(Json::parse(R"({"need_link":1,"is_first_login":true,
        "user_data":{"feed_back_switch":true},"description":"d","access_token":"a"})"));
  ASSERT_TRUE(one) << one.error();
  EXPECT_TRUE(one->needLink->value);
  EXPECT_TRUE(one->isFirstLogin->value);
  const Json out = app::encodeRecord(*one);
  EXPECT_EQ(out["need_link"], 1);
  EXPECT_EQ(out["is_first_login"], 1);
  EXPECT_EQ(out["data_pin_saved"], 0) << "an absent flag is written as 0";
  // These two keys are in the input but are left out of the written record.
  EXPECT_FALSE(out.contains("description"));
  EXPECT_FALSE(out.contains("user_data"));
  // The input has few of these keys, yet all 19 are written, in this fixed order.
  EXPECT_EQ(keysOf(out),
            (std::vector<std::string>{"user_id", "user_name", "phone", "nick_name", "avatar", "need_link", "role",
                                      "backup_drive_id", "resource_drive_id", "state", "token_type", "access_token",
                                      "refresh_token", "expires_in", "expire_time", "is_first_login", "data_pin_saved",
                                      "data_pin_setup", "need_rp_verify"}));
  // The full record above does write access_token; the redacted form leaves it out.
  EXPECT_FALSE(one->redactedJson().contains("access_token"));
  auto two = app::decodeRecord<app::UserInfo>(Json::parse(R"({"need_link":2})"));
  ASSERT_TRUE(two);
  // A number other than 1 is no decoding error: 2 reads as a flag that is not set.
  EXPECT_FALSE(two->needLink->value);
}

TEST(RestModels, FileRecordRoundTrip) {
  // size is a number, while duration and fps are texts, and they stay texts in the record.
  const Json in = Json::parse(R"({"drive_id":"d","file_id":"f","name":"a.mp4","size":12,"hidden":false,
        "user_tags":{"varNuUid":"v"},"video_media_metadata":{"duration":"60.5",
        "video_media_video_stream":[{"fps":"25"}]}})");
  auto file = app::decodeRecord<app::VideoFileModel>(in);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->userTags->varNuUid, "v");
  EXPECT_EQ(file->videoMediaMetadata->videoStreams->at(0).fps, "25");
  // The trailing space is part of the expected text.
  EXPECT_EQ(file->description(), "VideoFileModel:{ driveId: d, fileId: f, name: a.mp4 } ");
  auto again = app::decodeRecord<app::VideoFileModel>(app::encodeRecord(*file));
  ASSERT_TRUE(again);
  // Compares two encoded forms instead of the input, because encoding also writes keys the input
  // lacks, such as the trashed key checked below.
  EXPECT_EQ(app::encodeRecord(*again), app::encodeRecord(*file));
  const Json out = app::encodeRecord(*file);
  EXPECT_EQ(keysOf(out).front(), "drive_id");
  EXPECT_EQ(keysOf(out).back(), "trashed");
  auto bare = app::decodeRecord<app::VideoFileModel>(Json::parse(R"({"file_id":"f"})"));
  ASSERT_TRUE(bare);
  // An absent nested object stays empty and is not filled with defaults, so callers must test it
  // before use.
  EXPECT_FALSE(bare->videoMediaMetadata);
  auto wrong = app::decodeRecord<app::VideoFileModel>(Json::parse(R"({"items":1,"size":"12"})"));
  ASSERT_FALSE(wrong);
  // The text "12" is not converted to a number, and the error names the key at fault.
  EXPECT_NE(wrong.error().find("\"size\""), std::string::npos);
}

TEST(RestModels, PlayInfoSortingAndNames) {
  auto response = app::decodeRecord<app::GetVideoPreviewPlayInfoResponse>(Json::parse(R"({
        "video_preview_play_info":{"live_transcoding_task_list":[{"template_id":"HD"},{"template_id":"FHD"},
        {"template_id":"SD"}],"live_transcoding_subtitle_task_list":[{"language":"eng"},{"language":"jpn"},
        {"language":"chi"},{"language":"fre"}]}})"));
  ASSERT_TRUE(response) << response.error();
  // A copy, so arrange() reorders this one and leaves the decoded response as it was.
  auto info = *response->videoPreviewPlayInfo;
  info.arrange();
  std::vector<std::string> ids;
  for (const auto& t : *info.quickVideoList) ids.push_back(*t.templateId);
  // HD, FHD, SD comes out as FHD, HD, SD.
  EXPECT_EQ(ids, (std::vector<std::string>{"FHD", "HD", "SD"}));
  std::vector<std::string> languages;
  for (const auto& s : *info.quickVideoSubtitleList) languages.push_back(*s.language);
  // fre and chi move ahead of eng and jpn, which keep their order.
  EXPECT_EQ(languages, (std::vector<std::string>{"fre", "chi", "eng", "jpn"}));
  // After arrange() the FHD entry in front has the special name. The table below gives plain FHD
  // another name while superHD is false, so the name depends on what arrange() did to the entry.
  // The second argument selects the shorter form.
  EXPECT_EQ(app::PlayInfoModel::stringForTemplate(info.quickVideoList->front()), "Vexora视界");
  EXPECT_EQ(app::PlayInfoModel::stringForTemplate(info.quickVideoList->front(), true), "Vexora");

  app::VideoPreviewPlayInfo odd;
  // The list is optional and has to be created before entries can be added.
  odd.quickVideoList.emplace();
  for (const char* id : {"HD", "FHD_SUPER", "SD"}) {
    odd.quickVideoList->emplace_back();
    odd.quickVideoList->back().templateId = id;
  }
  odd.arrange();
  EXPECT_EQ(odd.quickVideoList->at(0).templateId, "FHD_SUPER");
  // Being sorted to the front is not enough for superHD: FHD_SUPER leads the list here without it.
  EXPECT_FALSE(odd.quickVideoList->at(0).superHD);

  struct Name {
    std::string id;
    bool super;
    std::optional<std::string> want;
  };
  // QHD has the special name even with superHD false, and an unknown id such as XX gives no name,
  // not an empty one.
  for (const Name& n : std::vector<Name>{{"FHD", false, "超清"},
                                         {"HD", false, "高清"},
                                         {"SD", false, "标清"},
                                         {"LD", false, "省流"},
                                         {"QHD", false, "Vexora视界"},
                                         {"XX", false, {}}}) {
    app::PlayInfoModel m;
    m.templateId = n.id;
    m.superHD = n.super;
    EXPECT_EQ(app::PlayInfoModel::stringForTemplate(m), n.want) << n.id;
  }
}

TEST(RestModels, RequestsWriteEveryKey) {
  const Json preview = app::encodeRecord(app::GetVideoPreviewPlayInfoRequest::make("d", "f", true));
  // Comparing the dumped text checks the key order along with the values. Unset fields are written
  // as null, not left out, and 14400 seconds is four hours.
  EXPECT_EQ(preview.dump(),
            R"({"mode":"high_res","drive_id":"d","file_id":"f","share_id":null,"get_preview_url":true,)"
            R"("get_subtitle_info":true,"category":"quick_video","template_id":"","url_expire_sec":14400})");
  // The last argument of make() chooses the category: true gives quick_video, false
  // live_transcoding.
  EXPECT_EQ(app::encodeRecord(app::GetVideoPreviewPlayInfoRequest::make("d", "f", false))["category"],
            "live_transcoding");
  app::VideoUpdateRequest update;
  update.fileId = "f";
  update.playCursor = 61;
  // Only two fields were set; the other six still appear as null.
  EXPECT_EQ(app::encodeRecord(update).dump(),
            R"({"file_id":"f","drive_id":null,"name":null,"duration":null,"play_cursor":61,)"
            R"("thumbnail":null,"file_extension":null,"hidden":null})");
  auto extra = app::ExtraSubtitleData::fromJson(R"({"driveId":"d","fileId":"f"})");
  ASSERT_TRUE(extra);
  // Here missing fields become empty texts, unlike the nulls of the requests above, and are
  // written back as such.
  EXPECT_EQ(extra->fileName, "");
  EXPECT_EQ(extra->downloadUrl, "");
  EXPECT_EQ(extra->toJson(), R"({"fileName":"","driveId":"d","fileId":"f","downloadUrl":""})");
}

}  // namespace
}  // namespace appdatatest
