/*
 * Builds the JSON text of a media record and of a single track. Both public methods go through
 * trackJson for the track fields and through dump for the final text, so a track looks the same
 * alone or inside the list.
 */
#include "ostreo/r2/src/api/velora_meta_data.h"

#include <nlohmann/json.hpp>

namespace r2 {

namespace {

// Returns a JSON value rather than text, so that asJsonString can nest it as an object instead of
// a quoted string.
nlohmann::json trackJson(const VeloraMetaData::TrackInfo& track) {
    nlohmann::json object = {
        {"track_type", track.type},          {"track_index", track.index},
        {"track_title", track.title},        {"track_language", track.language},
        {"track_is_plugin", track.isPlugin}, {"track_resource_id", track.resourceId},
        {"track_sub_type", track.subType},   {"track_codec_name", track.codecName},
    };
    if (track.type == 2) {
        object["audio_sample_rate"] = track.sampleRate;
        object["audio_channels"] = track.channels;
    }
    return object;
}

// Texts from a media file need not be UTF-8: bad bytes become U+FFFD rather
// than failing the whole answer.
std::string dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string VeloraMetaData::TrackInfo::asJsonObject() const { return dump(trackJson(*this)); }

std::string VeloraMetaData::asJsonString() const {
    nlohmann::json object = {
        {"format", format}, {"duration", duration}, {"bitrate", bitrate}, {"ip", ip}, {"header", header},
    };
    if (!tracks.empty()) {
        nlohmann::json list = nlohmann::json::array();
        for (const TrackInfo& track : tracks) list.push_back(trackJson(track));
        object["tracks"] = std::move(list);
    }
    return dump(object);
}

}  // namespace r2
