#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ostreo/r2/src/buffer/media_meta_data.h"

namespace velora {
namespace {

// A player merges a track's store while the track's threads keep replacing
// keys (a presented time per buffer, a codec name): every merged value must be
// one that was written whole.
TEST(MediaMetaDataConcurrencyTest, AddWhileTheSourceChanges) {
    MediaMetaData track;
    MediaMetaData player;
    track.setString(5, "codec-0");
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 4000; ++i) {
            track.setInt64(3, i);
            track.setString(5, "codec-" + std::to_string(i % 10));
            track.setInt32(100 + i % 20, i);
        }
        stop = true;
    });
    std::thread reader([&] {
        std::string text;
        while (!stop.load()) {
            if (track.getString(5, text)) {
                EXPECT_EQ(text.rfind("codec-", 0), 0u);
            }
        }
    });
    int merges = 0;
    while (!stop.load() || merges == 0) {
        player.add(track);
        std::string codec;
        ASSERT_TRUE(player.getString(5, codec));
        ASSERT_EQ(codec.size(), 7u);
        ++merges;
    }
    writer.join();
    reader.join();
    player.add(track);
    int64_t last = 0;
    EXPECT_TRUE(player.getInt64(3, last));
    EXPECT_EQ(last, 3999);
}

}  // namespace
}  // namespace velora
