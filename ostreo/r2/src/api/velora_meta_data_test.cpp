/*
 * Checks the metadata JSON by letting an independent parser, Python's json module, read it back.
 * Each test fills a record, passes its text through readByPython and compares the normalised
 * print, so neither key order nor spacing in the original text matters. Running the tests needs
 * python3 on the path and a writable /tmp.
 */
#include "ostreo/r2/src/player/velora_meta_data.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "tests/support/media_reference.h"

namespace r2 {
namespace {

// What Python's json module reads back, printed with sorted keys.
std::string readByPython(const std::string& json) {
    // mkstemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/metadata_json_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return "mkstemp failed";
    ::close(fd);
    {
        // The inner scope closes the stream, which flushes the text to disk before Python opens
        // the file.
        std::ofstream out(path, std::ios::binary);
        out << json;
    }
    // Python's error output is merged in, so a parse failure shows up in the failed comparison.
    // print adds the newline that ends each expected text.
    const std::string printed = testsupport::CommandOutput(
        std::string("python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])), sort_keys=True))' ") +
        path + " 2>&1");
    std::remove(path);
    return printed;
}

TEST(MetaDataJsonTest, RecordWithoutTracksHasFiveKeys) {
    VeloraMetaData record;
    record.format = "mov,mp4,m4a";
    record.duration = 9050;  // 90.5 s
    record.bitrate = 800000;
    record.ip = "127.0.0.1";
    // The line break and the quotes must be escaped in the JSON, or Python could not parse it.
    record.header = "HTTP/1.1 200 OK\r\nContent-Type: \"video/mp4\"";
    EXPECT_EQ(readByPython(record.asJsonString()),
              "{\"bitrate\": 800000, \"duration\": 9050, \"format\": \"mov,mp4,m4a\", \"header\": \"HTTP/1.1 200 "
              "OK\\r\\nContent-Type: \\\"video/mp4\\\"\", \"ip\": \"127.0.0.1\"}\n");
}

TEST(MetaDataJsonTest, OnlyAudioTracksCarryRateAndChannels) {
    VeloraMetaData record;
    VeloraMetaData::TrackInfo video;
    video.type = 1;
    video.codecName = "h264";
    VeloraMetaData::TrackInfo audio;
    audio.type = 2;
    audio.index = 1;
    audio.language = "eng";
    audio.subType = 3;
    audio.sampleRate = 48000;
    audio.channels = 2;
    VeloraMetaData::TrackInfo subtitle;
    subtitle.type = 3;
    subtitle.index = 2;
    subtitle.isPlugin = true;
    subtitle.resourceId = "r1";
    subtitle.title = "caf\xc3\xa9 \xff";
    record.tracks = {video, audio, subtitle};
    const std::string printed = readByPython(record.asJsonString());
    EXPECT_EQ(printed,
              "{\"bitrate\": 0, \"duration\": 0, \"format\": \"\", \"header\": \"\", \"ip\": \"\", \"tracks\": ["
              "{\"track_codec_name\": \"h264\", \"track_index\": 0, \"track_is_plugin\": false, \"track_language\": "
              "\"\", \"track_resource_id\": \"\", \"track_sub_type\": -1, \"track_title\": \"\", \"track_type\": 1}, "
              "{\"audio_channels\": 2, \"audio_sample_rate\": 48000, \"track_codec_name\": \"\", \"track_index\": 1, "
              "\"track_is_plugin\": false, \"track_language\": \"eng\", \"track_resource_id\": \"\", "
              "\"track_sub_type\": 3, \"track_title\": \"\", \"track_type\": 2}, "
              "{\"track_codec_name\": \"\", \"track_index\": 2, \"track_is_plugin\": true, \"track_language\": \"\", "
              "\"track_resource_id\": \"r1\", \"track_sub_type\": -1, \"track_title\": \"caf\\u00e9 \\ufffd\", "
              "\"track_type\": 3}]}\n");
}

}  // namespace
}  // namespace r2
