#include "ostreo/r2/src/download/demux/testing/ffmpeg_downloader_test_fixture.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
}

namespace velora::demuxtest {

AVDictionary* demuxTestDictionary(const std::map<std::string, std::string>& entries) {
    AVDictionary* dict = nullptr;
    for (const auto& [key, value] : entries) av_dict_set(&dict, key.c_str(), value.c_str(), 0);
    return dict;
}

AVIOInterruptCB* demuxTestNewInterrupt() { return new AVIOInterruptCB{}; }

void demuxTestDeleteInterrupt(AVIOInterruptCB* callback) { delete callback; }

}  // namespace velora::demuxtest
