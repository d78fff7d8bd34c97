// Makes the first player of a fresh process and prints what the player
// configuration records afterwards: storage path, cache and download
// directories, one per line. With the argument "old", an old build's record
// of the shared temporary folder as cache directory is written first.

#include <cstdio>
#include <cstring>

#include "ostreo/r2/src/api/cxx_media_player.h"
#include "ostreo/r2/src/config/player_config.h"
#include "ostreo/turbo/log.h"

int main(int argc, char** argv) {
    turbo::setLogSink([](const char*) {});
    if (argc > 1 && std::strcmp(argv[1], "old") == 0) {
        PlayerConfig::initStoragePath(PlayerConfig::getStoragePath());
        PlayerConfig::setConfigCacheDir("/tmp/");
    }
    velora::IMediaPlayer* player = r2::CxxMediaPlayer::createMediaPlayer(nullptr);
    std::printf("%s\n%s\n%s\n", PlayerConfig::getStoragePath().c_str(), PlayerConfig::getConfigCacheDir().c_str(),
                PlayerConfig::getConfigDownloadDir().c_str());
    player->stop();
    player->release();
    return 0;
}
