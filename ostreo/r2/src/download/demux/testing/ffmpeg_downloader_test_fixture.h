#pragma once

// A download user opened over a file-serving manager, with or without a demux
// stream behind its interrupt callback, and a hand-driven clock. Every test
// lets go of what it made: no manager may outlive it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "ostreo/r2/src/download/demux/testing/demux_test_doubles.h"
#include "ostreo/r2/src/download/demux/ffmpeg_downloader.h"
#include "ostreo/r2/src/settings/velora_settings.h"
#include "ostreo/r2/src/stat/velora_stat.h"
#include "ostreo/turbo/test_support.h"

struct AVDictionary;
struct AVIOInterruptCB;

namespace velora::demuxtest {

// Kept in the fixture's source so this header needs no FFmpeg header.
AVDictionary* demuxTestDictionary(const std::map<std::string, std::string>& entries);
AVIOInterruptCB* demuxTestNewInterrupt();
void demuxTestDeleteInterrupt(AVIOInterruptCB* callback);

inline constexpr const char* kMediaUrl = "http://media.test/v/clip.mp4?sig=secret";

class DownloaderFixture : public ::testing::Test {
protected:
    void SetUp() override {
        file = (std::filesystem::path(::testing::TempDir()) /
                ("demux_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin"))
                   .string();
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < 1000; ++i) out.put(static_cast<char>(i % 251));
    }
    void TearDown() override {
        for (auto& user : users) {
            if (user) user->close();
        }
        users.clear();
        r2::FFmpegMediaStream::unregisterInterruptCallback(interrupt);
        stream.reset();
        std::filesystem::remove(file);
        EXPECT_EQ(FileDLManager::sLive.load(), 0);
    }

    // Attaches a stream (with settings) to the interrupt callback the next
    // open receives.
    std::shared_ptr<FakeStream> withStream(bool withSettings = true) {
        stream = std::make_shared<FakeStream>();
        if (withSettings) stream->source->settings = std::make_shared<VeloraSettings>();
        r2::FFmpegMediaStream::registerInterruptCallback(interrupt, stream);
        return stream;
    }
    VeloraSettings& settings() { return *stream->source->settings; }

    template <typename User = FFmpegDownloader>
    std::shared_ptr<User> open(const std::map<std::string, std::string>& options = {},
                               const std::string& url = kMediaUrl) {
        auto user = std::make_shared<User>(clock);
        auto entries = options;
        entries.emplace("cache_key", "key1");
        AVDictionary* dict = demuxTestDictionary(entries);
        const int result = user->open(url.c_str(), 0, &dict, interrupt);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(dict, nullptr);
        users.push_back(user);
        return user;
    }
    // The latest manager by default.
    std::shared_ptr<FileDLManager> manager(int i = -1) { return factory.manager(i < 0 ? factory.madeCount() - 1 : i); }

    std::shared_ptr<turbo::testkit::FakeClock> clock = std::make_shared<turbo::testkit::FakeClock>();
    FileManagerFactory factory{[this](FileDLManager& m) { m.serve(m.key, file); }};
    std::unique_ptr<AVIOInterruptCB, void (*)(AVIOInterruptCB*)> interruptHolder{demuxTestNewInterrupt(),
                                                                                 demuxTestDeleteInterrupt};
    AVIOInterruptCB* interrupt = interruptHolder.get();
    std::shared_ptr<FakeStream> stream;
    std::vector<std::shared_ptr<FFmpegDownloader>> users;
    std::string file;
};

}  // namespace velora::demuxtest
