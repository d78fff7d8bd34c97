/*
 * Describes JSON bodies as plain structs, each with a fields() table that pairs keys with member
 * pointers. Decoding and encoding follow that table, so a member left out of it stays local to the
 * program, as localPlayCursor and superHD do. Optional members keep an absent value distinct from
 * zero, false or an empty list. Nested records bring their own tables, which is how a preview
 * response yields its play and subtitle lists. Those lists come out of decoding in the order
 * received, and VideoPreviewPlayInfo::arrange() has to run before a reader relies on their
 * priority order.
 */
#pragma once

// The records of the drive REST calls and of what the player reports, each
// declared once with its JSON keys in the order its JSON form writes them
// (utils/record.h derives decoding, type checks and encoding). Plain values;
// any thread.
//
//   auto user = decodeRecord<UserInfo>(json);  // "need_link": 1 reads as true
//   Json out = encodeRecord(*user);             // written back as 1

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app/lib/NativeData/user_info.h"
#include "app/lib/utils/record.h"

namespace app {

// Every value of a video stream is text, the frame rate, bit rate and frame count included, so a
// caller must parse one before calculating with it.
struct VideoMediaVideoStream {
    OptText duration, clarity, fps, bitrate, codeName, frameCount;
    // The table is a compile-time tuple, and each entry ties a JSON key to a member pointer. A new
    // member needs an entry here as well: without one the code still compiles, but the value is
    // neither decoded nor encoded.
    static constexpr auto fields() {
        using R = VideoMediaVideoStream;
        return std::make_tuple(field("duration", &R::duration), field("clarity", &R::clarity), field("fps", &R::fps),
                               field("bitrate", &R::bitrate), field("code_name", &R::codeName),
                               field("frame_count", &R::frameCount));
    }
};

// Unlike the video stream, this record has one integer, the channel count. The bit rate and sample
// rate remain text.
struct VideoMediaAudioStream {
    OptText duration;
    OptInt channels;
    OptText channelLayout, bitRate, codeName, sampleRate;
    static constexpr auto fields() {
        using R = VideoMediaAudioStream;
        // The bit rate key is "bit_rate" here but "bitrate" in the video stream, so the two tables
        // cannot share an entry.
        return std::make_tuple(field("duration", &R::duration), field("channels", &R::channels),
                               field("channel_layout", &R::channelLayout), field("bit_rate", &R::bitRate),
                               field("code_name", &R::codeName), field("sample_rate", &R::sampleRate));
    }
};

// The picture size is held as integers while the duration is text, so the two need different
// handling when they are shown or compared.
struct VideoMediaMetadata {
    OptInt width, height;
    // Both stream lists are optional: an absent list means the key gave no value, while an empty
    // list means the key was there without streams. Test for presence before iterating.
    std::optional<std::vector<VideoMediaVideoStream>> videoStreams;
    std::optional<std::vector<VideoMediaAudioStream>> audioStreams;
    OptText duration;  // seconds, as text
    static constexpr auto fields() {
        using R = VideoMediaMetadata;
        return std::make_tuple(field("width", &R::width), field("height", &R::height),
                               field("video_media_video_stream", &R::videoStreams),
                               field("video_media_audio_stream", &R::audioStreams), field("duration", &R::duration));
    }
};

// All tags are text, including the play times and the watch progress, so comparing two of them
// directly compares characters: "9" sorts after "10".
struct UserTags {
    OptText channel, client, deviceId, deviceName, lastPlayedAt, lastPlayedAtSeconds, varNuUid, transId, version,
        videoWatchProgress;
    static constexpr auto fields() {
        using R = UserTags;
        // Two keys, "varNuUid" and "transId", are in camel case among snake case ones. The
        // spelling is part of the JSON form and must not be evened out.
        return std::make_tuple(field("channel", &R::channel), field("client", &R::client),
                               field("device_id", &R::deviceId), field("device_name", &R::deviceName),
                               field("last_played_at", &R::lastPlayedAt),
                               field("last_played_at_seconds", &R::lastPlayedAtSeconds),
                               field("varNuUid", &R::varNuUid), field("transId", &R::transId),
                               field("version", &R::version), field("video_watch_progress", &R::videoWatchProgress));
    }
};

// Only the image score is an integer. The processed mark is text, not a boolean, so its presence
// alone does not tell what it says.
struct ExFieldsInfo {
    OptText storyIds;
    OptInt storyImageScore;
    OptText videoMetaProcessed;
    static constexpr auto fields() {
        using R = ExFieldsInfo;
        return std::make_tuple(field("story_ids", &R::storyIds), field("story_image_score", &R::storyImageScore),
                               field("video_meta_processed", &R::videoMetaProcessed));
    }
};

// The full record of a file, used as the item type of the compilation answer. Its members are all
// optional, so code that needs an id or a URL has to check for it first. The media, tag and
// extra-field members are records of their own, each absent as a whole when its key gives no
// value.
struct VideoFileModel {
    OptText driveId, domainId, fileId, name, type, contentType, createdAt, updatedAt, fileExtension, mimeType,
        mimeExtension;
    OptBool hidden;
    OptInt size;
    OptBool starred;
    OptText status, userMeta, uploadId, parentFileId, crc64Hash, contentHash, contentHashName, downloadUrl, url,
        thumbnail, category, encryptMode;
    std::optional<VideoMediaMetadata> videoMediaMetadata;
    OptInt punishFlag, metaNamePunishFlag, metaNameInvestigationStatus;
    OptText lastModifierType;
    std::optional<UserTags> userTags;
    OptText revisionId;
    OptInt revisionVersion;
    std::optional<ExFieldsInfo> exFieldsInfo;
    OptBool syncFlag, syncDeviceFlag;
    OptText syncMeta;
    // Because fields() has no entry for it, a freshly decoded file has no cursor, and replacing a
    // file by a newly decoded one loses the cursor unless it is carried over.
    OptBool trashed;
    // The local play cursor in seconds: set by the episode list, never in JSON.
    std::optional<double> localPlayCursor;

    // "VideoFileModel:{ driveId: <d>, fileId: <f>, name: <n> } "
    std::string description() const;

    // Entries such as "video_media_metadata", "user_tags" and "ex_fields_info" point to nested
    // records, whose own fields() tables describe the inner objects.
    static constexpr auto fields() {
        using R = VideoFileModel;
        return std::make_tuple(
            field("drive_id", &R::driveId), field("domain_id", &R::domainId), field("file_id", &R::fileId),
            field("name", &R::name), field("type", &R::type), field("content_type", &R::contentType),
            field("created_at", &R::createdAt), field("updated_at", &R::updatedAt),
            field("file_extension", &R::fileExtension), field("mime_type", &R::mimeType),
            field("mime_extension", &R::mimeExtension), field("hidden", &R::hidden), field("size", &R::size),
            field("starred", &R::starred), field("status", &R::status), field("user_meta", &R::userMeta),
            field("upload_id", &R::uploadId), field("parent_file_id", &R::parentFileId),
            field("crc64_hash", &R::crc64Hash), field("content_hash", &R::contentHash),
            field("content_hash_name", &R::contentHashName), field("download_url", &R::downloadUrl),
            field("url", &R::url), field("thumbnail", &R::thumbnail), field("category", &R::category),
            field("encrypt_mode", &R::encryptMode), field("video_media_metadata", &R::videoMediaMetadata),
            field("punish_flag", &R::punishFlag), field("meta_name_punish_flag", &R::metaNamePunishFlag),
            field("meta_name_investigation_status", &R::metaNameInvestigationStatus),
            field("last_modifier_type", &R::lastModifierType), field("user_tags", &R::userTags),
            field("revision_id", &R::revisionId), field("revision_version", &R::revisionVersion),
            field("ex_fields_info", &R::exFieldsInfo), field("sync_flag", &R::syncFlag),
            field("sync_device_flag", &R::syncDeviceFlag), field("sync_meta", &R::syncMeta),
            field("trashed", &R::trashed));
    }
};

// The body of the download-URL and of the file-path request.
struct FileRefRequest {
    // Both request names below are aliases of this one type. An overload cannot tell them apart,
    // and a field added for one call would appear in the body of the other too.
    OptText driveId, fileId;
    static constexpr auto fields() {
        using R = FileRefRequest;
        return std::make_tuple(field("drive_id", &R::driveId), field("file_id", &R::fileId));
    }
};
using GetDownloadUrlRequest = FileRefRequest;
using GetFilePathRequest = FileRefRequest;

// Repeats part of the file record, namely the ids, hashes and punish flags, under the same keys,
// but it is a separate type: a key renamed there has to be renamed here as well.
struct GetDownloadUrlResponse {
    // The expiration is kept as the text received, so a caller has to parse it before comparing it
    // with a clock.
    OptText domainId, driveId, fileId, revisionId, method, url, expiration;
    OptInt size;
    OptText crc64Hash, contentHash, contentHashName;
    OptInt punishFlag, metaNamePunishFlag, metaNameInvestigationStatus;
    static constexpr auto fields() {
        using R = GetDownloadUrlResponse;
        return std::make_tuple(
            field("domain_id", &R::domainId), field("drive_id", &R::driveId), field("file_id", &R::fileId),
            field("revision_id", &R::revisionId), field("method", &R::method), field("url", &R::url),
            field("expiration", &R::expiration), field("size", &R::size), field("crc64_hash", &R::crc64Hash),
            field("content_hash", &R::contentHash), field("content_hash_name", &R::contentHashName),
            field("punish_flag", &R::punishFlag), field("meta_name_punish_flag", &R::metaNamePunishFlag),
            field("meta_name_investigation_status", &R::metaNameInvestigationStatus));
    }
};

// A smaller relative of VideoFileModel that uses the same keys for the members they share. It has
// no size, URL or media data, so it cannot stand in for the full record.
struct FilePathItem {
    OptBool trashed;
    OptText driveId, fileId, createdAt, domainId, encryptMode;
    OptBool hidden;
    OptText name, parentFileId;
    OptBool starred;
    OptText status, type, updatedAt, userMeta;
    OptBool syncFlag;
    static constexpr auto fields() {
        using R = FilePathItem;
        return std::make_tuple(field("trashed", &R::trashed), field("drive_id", &R::driveId),
                               field("file_id", &R::fileId), field("created_at", &R::createdAt),
                               field("domain_id", &R::domainId), field("encrypt_mode", &R::encryptMode),
                               field("hidden", &R::hidden), field("name", &R::name),
                               field("parent_file_id", &R::parentFileId), field("starred", &R::starred),
                               field("status", &R::status), field("type", &R::type), field("updated_at", &R::updatedAt),
                               field("user_meta", &R::userMeta), field("sync_flag", &R::syncFlag));
    }
};

// The list is optional, so a caller must handle an absent "items" as well as an empty one before
// taking a first or last element.
struct GetFilePathResponse {
    std::optional<std::vector<FilePathItem>> items;
    static constexpr auto fields() { return std::make_tuple(field("items", &GetFilePathResponse::items)); }
};

// None of the members has a default, so the caller sets the file, the limit and the order itself.
// The limit is the one integer; the marker is opaque text here.
struct CompilationVideoByFileIdRequest {
    OptText fileId, driveId, marker;
    OptInt limit;
    OptText orderBy;
    static constexpr auto fields() {
        using R = CompilationVideoByFileIdRequest;
        return std::make_tuple(field("file_id", &R::fileId), field("drive_id", &R::driveId),
                               field("marker", &R::marker), field("limit", &R::limit), field("order_by", &R::orderBy));
    }
};

// Items are complete file records whose localPlayCursor is still unset. nextMarker has the same
// type as the request's marker, so it can be assigned to the next request without conversion.
struct CompilationVideoByFileIdResponse {
    std::optional<std::vector<VideoFileModel>> items;
    OptText nextMarker;
    static constexpr auto fields() {
        using R = CompilationVideoByFileIdResponse;
        return std::make_tuple(field("items", &R::items), field("next_marker", &R::nextMarker));
    }
};

// One playable version of a video. The template id decides both its rank in arrange() and its
// label in stringForTemplate(); an entry without an id ranks as unlisted and gets no label.
struct PlayInfoModel {
    OptText templateId, status, url, encryptUrl, previewUrl;
    // Starts false after decoding and is set by arrange() on the front entry of the quick list. It
    // travels with copies of the model, but a round trip through JSON loses it.
    bool superHD = false;  // local mark, never in JSON
    void setSuperHD() { superHD = true; }
    // "QHD", "FHD", "HD", "SD", "LD": best first.
    static const std::vector<std::string>& priorityOrder();
    // The display name of a template id; none for an unknown one.
    static std::optional<std::string> stringForTemplate(const PlayInfoModel& model, bool shortName = false);
    static constexpr auto fields() {
        using R = PlayInfoModel;
        return std::make_tuple(field("template_id", &R::templateId), field("status", &R::status), field("url", &R::url),
                               field("encrypt_url", &R::encryptUrl), field("preview_url", &R::previewUrl));
    }
};

// One subtitle version. Its language is compared as exact text with the priority list, so "chi" is
// ranked first among the listed ones while "zh" counts as unlisted.
struct SubtitleInfoModel {
    OptText language, status, url;
    // "chi", "eng", "jpn".
    static const std::vector<std::string>& priorityOrder();
    static constexpr auto fields() {
        using R = SubtitleInfoModel;
        return std::make_tuple(field("language", &R::language), field("status", &R::status), field("url", &R::url));
    }
};

// Holds two pairs of lists, where the quick pair is the one that arrange() completes and sorts.
// Readers should call arrange() once after decoding and then use the quick lists, which can still
// be absent when neither source was sent. Encoding after arrange() writes the copied entries under
// the quick keys too.
struct VideoPreviewPlayInfo {
    std::optional<std::vector<PlayInfoModel>> quickVideoList;
    std::optional<std::vector<SubtitleInfoModel>> quickVideoSubtitleList;
    std::optional<std::vector<PlayInfoModel>> liveTranscodingTaskList;
    std::optional<std::vector<SubtitleInfoModel>> liveTranscodingSubtitleTaskList;
    // Fills absent quick lists from the live-transcoding ones, sorts both by
    // priority and marks a top FHD/QHD template as super quality.
    void arrange();
    static constexpr auto fields() {
        using R = VideoPreviewPlayInfo;
        return std::make_tuple(field("quick_video_list", &R::quickVideoList),
                               field("quick_video_subtitle_list", &R::quickVideoSubtitleList),
                               field("live_transcoding_task_list", &R::liveTranscodingTaskList),
                               field("live_transcoding_subtitle_task_list", &R::liveTranscodingSubtitleTaskList));
    }
};

// The defaults describe a live-transcoding request at high resolution, with preview URLs and
// subtitles asked for. make() fills in the two ids and changes the category alone, so the other
// defaults hold for both kinds of request.
struct GetVideoPreviewPlayInfoRequest {
    OptText mode = "high_res";
    OptText driveId, fileId;
    OptText shareId;  // always written, as null
    OptBool getPreviewUrl = true;
    OptBool getSubtitleInfo = true;
    OptText category = "live_transcoding";
    OptText templateId = "";
    // Given in seconds: 14400 / 3600 = 4 hours.
    OptInt urlExpireSec = 14400;
    // "quick_video" as the category when the launch's quick-video value is 1.
    static GetVideoPreviewPlayInfoRequest make(std::string driveId, std::string fileId, bool quickVideo);
    static constexpr auto fields() {
        using R = GetVideoPreviewPlayInfoRequest;
        return std::make_tuple(field("mode", &R::mode), field("drive_id", &R::driveId), field("file_id", &R::fileId),
                               field("share_id", &R::shareId), field("get_preview_url", &R::getPreviewUrl),
                               field("get_subtitle_info", &R::getSubtitleInfo), field("category", &R::category),
                               field("template_id", &R::templateId), field("url_expire_sec", &R::urlExpireSec));
    }
};

// Carries either play information or a code with a message, and nothing here makes the two
// exclusive, so a caller checks that videoPreviewPlayInfo is present before using it.
struct GetVideoPreviewPlayInfoResponse {
    OptText driveId, fileId;  // type-checked, then dropped
    // Decoding does not sort or fill the lists inside; the receiver calls arrange() on this
    // member.
    std::optional<VideoPreviewPlayInfo> videoPreviewPlayInfo;
    OptText code, message, category;
    static constexpr auto fields() {
        using R = GetVideoPreviewPlayInfoResponse;
        // The ids and the message are declared with readOnly, while the other three entries use
        // field, so a decoded response does not encode back to the same object.
        return std::make_tuple(readOnly("drive_id", &R::driveId), readOnly("file_id", &R::fileId),
                               field("video_preview_play_info", &R::videoPreviewPlayInfo), field("code", &R::code),
                               readOnly("message", &R::message), field("category", &R::category));
    }
};

// Every member starts absent, so a caller sets just the values it has. The duration is text while
// the cursor is an integer.
struct VideoUpdateRequest {
    OptText fileId, driveId, name, duration;
    // A file's localPlayCursor is a double, so a fractional position such as 12.7 has to be
    // rounded or cut to a whole number before it is stored here.
    OptInt playCursor;
    OptText thumbnail, fileExtension;
    OptBool hidden;
    static constexpr auto fields() {
        using R = VideoUpdateRequest;
        return std::make_tuple(field("file_id", &R::fileId), field("drive_id", &R::driveId), field("name", &R::name),
                               field("duration", &R::duration), field("play_cursor", &R::playCursor),
                               field("thumbnail", &R::thumbnail), field("file_extension", &R::fileExtension),
                               field("hidden", &R::hidden));
    }
};

// The grant type is preset, which leaves the app id and the refresh token for the caller to fill
// in.
struct RefreshTokenRequest {
    OptText appId;
    OptText grantType = "refresh_token";
    OptText refreshToken;
    static constexpr auto fields() {
        using R = RefreshTokenRequest;
        return std::make_tuple(field("app_id", &R::appId), field("grant_type", &R::grantType),
                               field("refresh_token", &R::refreshToken));
    }
};

// An external subtitle file chosen for a video; travels as JSON text.
struct ExtraSubtitleData {
    // The two ids get no substitute in fromJson(), so they can still be absent after a successful
    // decode, while the name and the download URL then have a value.
    OptText fileName, driveId, fileId, downloadUrl;
    std::string toJson() const;
    // Absent "fileName" and "downloadUrl" become the empty text.
    static std::optional<ExtraSubtitleData> fromJson(const std::string& text);
    static constexpr auto fields() {
        using R = ExtraSubtitleData;
        // These keys are in camel case, unlike the snake case of the REST records. toJson() and
        // fromJson() share this table, so changing a key makes text written earlier lose that
        // value.
        return std::make_tuple(field("fileName", &R::fileName), field("driveId", &R::driveId),
                               field("fileId", &R::fileId), field("downloadUrl", &R::downloadUrl));
    }
};

// One track as the player reports it. The type and subtype are plain integers that this record
// does not interpret, and an unknown number is kept as it is.
struct Track {
    OptInt audioChannels, audioSampleRate;
    OptText trackCodecName;
    OptInt trackIndex;
    OptBool trackIsPlugin;
    OptText trackLanguage, trackResourceId;
    OptInt trackSubType;
    OptText trackTitle;
    OptInt trackType;
    static constexpr auto fields() {
        using R = Track;
        // The two audio keys have no "track_" prefix, while the remaining keys do.
        return std::make_tuple(
            field("audio_channels", &R::audioChannels), field("audio_sample_rate", &R::audioSampleRate),
            field("track_codec_name", &R::trackCodecName), field("track_index", &R::trackIndex),
            field("track_is_plugin", &R::trackIsPlugin), field("track_language", &R::trackLanguage),
            field("track_resource_id", &R::trackResourceId), field("track_sub_type", &R::trackSubType),
            field("track_title", &R::trackTitle), field("track_type", &R::trackType));
    }
};

// Duration and bit rate are integers here, whereas VideoMediaMetadata holds its duration as text,
// so a value cannot be moved between the two records without conversion.
struct VideoMetaData {
    OptInt bitrate, duration;
    OptText format, header, ip;
    // Each element is decoded through Track's own table. An absent list is distinct from a report
    // that names no tracks.
    std::optional<std::vector<Track>> tracks;
    static constexpr auto fields() {
        using R = VideoMetaData;
        return std::make_tuple(field("bitrate", &R::bitrate), field("duration", &R::duration),
                               field("format", &R::format), field("header", &R::header), field("ip", &R::ip),
                               field("tracks", &R::tracks));
    }
};

}  // namespace app
