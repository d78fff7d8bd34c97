/*
 * Turns a track's metadata entries into a plain record, then writes the records and the
 * container's own fields as one JSON object. Data flows one way, from the metadata store through
 * the TrackInfo constructor into asJsonString, which calls asJsonObject once per track.
 */
#include "ostreo/r2/src/player/velora_meta_data.h"

#include <nlohmann/json.hpp>

#include "ostreo/r2/src/buffer/media_meta_data.h"

namespace r2 {

using velora::MediaMetaData;

VeloraMetaData::TrackInfo::TrackInfo(const MediaMetaData& meta) {
    meta.getInt32(MediaMetaData::KEY_TRACK_TYPE, type);
    meta.getInt32(MediaMetaData::KEY_TRACK_INDEX, index);
    meta.getString(MediaMetaData::KEY_TITLE, title);
    meta.getString(MediaMetaData::KEY_LANGUAGE, language);
    int32_t plugin = 0;
    // The flag needs both an entry that is present and a non-zero value, so an absent entry reads
    // as false.
    isPlugin = meta.getInt32(MediaMetaData::KEY_IS_PLUGIN, plugin) && plugin != 0;
    meta.getString(MediaMetaData::KEY_RESOURCE_ID, resourceId);
    meta.getInt32(MediaMetaData::KEY_SUBTITLE_KIND, subType);
    meta.getString(MediaMetaData::KEY_CODEC_NAME, codecName);
    if (type == 2) {
        meta.getInt32(MediaMetaData::KEY_SAMPLE_RATE, sampleRate);
        meta.getInt32(MediaMetaData::KEY_CHANNEL_COUNT, channels);
    }
}

nlohmann::json VeloraMetaData::TrackInfo::asJsonObject() const {
    nlohmann::json object = {
        {"track_type", type},         {"track_index", index},          {"track_title", title},
        {"track_language", language}, {"track_is_plugin", isPlugin},   {"track_resource_id", resourceId},
        {"track_sub_type", subType},  {"track_codec_name", codecName},
    };
    // Same test as in the constructor: for other types these two keys are left out, not written as
    // 0.
    if (type == 2) {
        object["audio_sample_rate"] = sampleRate;
        object["audio_channels"] = channels;
    }
    return object;
}

std::string VeloraMetaData::asJsonString() const {
    nlohmann::json object = {
        {"format", format}, {"duration", duration}, {"bitrate", bitrate}, {"ip", ip}, {"header", header},
    };
    // With no tracks the "tracks" key is absent, so a reader must not expect an empty array.
    if (!tracks.empty()) {
        nlohmann::json list = nlohmann::json::array();
        for (const TrackInfo& track : tracks) list.push_back(track.asJsonObject());
        object["tracks"] = std::move(list);
    }
    // Text from a stream or a file name may be any bytes: never throw on them.
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace r2
