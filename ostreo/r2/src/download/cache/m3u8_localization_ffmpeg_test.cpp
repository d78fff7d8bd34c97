// Local playlists checked by a real demuxer: ffmpeg makes an HLS set, the test
// lays it out as a cache content folder (segment n as the file n, the key of
// segment n as n.key, init section m as m.inis, the stored playlist naming
// them by network URLs), and ffprobe must read every frame through the
// localised playlist.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ostreo/r2/src/download/cache/m3u8_localization.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

constexpr int kM3u8TestFrames = 20;  // 2 s at 10 frames a second
const std::string kM3u8TestOrigin = "http://127.0.0.1:9/media/";

struct M3u8CommandResult {
    int status = -1;
    std::string output;
};

M3u8CommandResult m3u8RunCommand(const std::string& command) {
    M3u8CommandResult result;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return result;
    std::array<char, 4096> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) result.output += chunk.data();
    const int raw = ::pclose(pipe);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

std::string m3u8Quoted(const std::string& path) { return "'" + path + "'"; }

std::vector<std::string> m3u8ReadLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class M3u8LocalizationFfmpegTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (m3u8RunCommand("command -v ffmpeg && command -v ffprobe").status != 0) GTEST_SKIP() << "ffmpeg missing";
        root_ = fs::path(::testing::TempDir()) /
                ("m3u8_ff_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                 std::to_string(::getpid()));
        fs::remove_all(root_);
        src_ = (root_ / "src").string() + "/";
        contents_ = (root_ / "film_contents").string() + "/";
        fs::create_directories(src_);
        fs::create_directories(contents_);
    }
    void TearDown() override {
        if (!root_.empty()) fs::remove_all(root_);
    }

    // Makes the HLS set in src_ with the given extra muxer options.
    void makeSet(const std::string& options, const std::string& segmentPattern) {
        const M3u8CommandResult r = m3u8RunCommand(
            "ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x48:rate=10:duration=2 -c:v libx264 "
            "-preset ultrafast -g 5 -f hls -hls_time 0.5 -hls_list_size 0 " +
            options + " -hls_segment_filename " + m3u8Quoted(src_ + segmentPattern) + " " +
            m3u8Quoted(src_ + "index.m3u8"));
        ASSERT_EQ(r.status, 0) << r.output;
    }

    // Copies the set into the content folder as the cache names its entries
    // and writes the stored playlist (network URLs) there as "list".
    void layOut(const std::string& keyFile) {
        std::ofstream stored(contents_ + "list");
        int segment = 0;
        int map = 0;
        for (const std::string& line : m3u8ReadLines(src_ + "index.m3u8")) {
            if (line.starts_with("#EXT-X-KEY:")) {
                fs::copy_file(keyFile, contents_ + std::to_string(segment) + ".key");
                stored << line << "\n";
            } else if (line.starts_with("#EXT-X-MAP:URI=\"")) {
                const std::size_t start = line.find('"') + 1;
                const std::string name = line.substr(start, line.find('"', start) - start);
                fs::copy_file(src_ + name, contents_ + std::to_string(map++) + ".inis");
                stored << "#EXT-X-MAP:URI=\"" << kM3u8TestOrigin << name << "?sig=s\"\n";
            } else if (!line.empty() && line[0] != '#') {
                fs::copy_file(src_ + line, contents_ + std::to_string(segment++));
                stored << kM3u8TestOrigin << line << "?token=t\n";
            } else {
                stored << line << "\n";
            }
        }
        ASSERT_GT(segment, 1);
    }

    // Frames ffprobe reads through the playlist, or a negative value with
    // its complaint in `output`.
    int probeFrames(const std::string& playlist, std::string& output) {
        const M3u8CommandResult r = m3u8RunCommand(
            "ffprobe -v error -protocol_whitelist file,crypto -allowed_extensions ALL -allowed_segment_extensions ALL "
            "-extension_picky 0 -count_packets "
            "-show_entries format=format_name:stream=nb_read_packets -of default=nw=1 " +
            m3u8Quoted(playlist));
        output = r.output;
        if (r.status != 0 || r.output.find("format_name=hls") == std::string::npos) return -1;
        const std::size_t at = r.output.find("nb_read_packets=");
        if (at == std::string::npos) return -1;
        return std::stoi(r.output.substr(at + 16));
    }

    void localiseAndProbe() {
        const std::string local = (root_ / "film.m3u8").string();
        const int64_t n = M3u8Localization::localizationByOriginM3u8IndexFile(contents_, "list", local);
        ASSERT_GT(n, 0);
        ASSERT_EQ(static_cast<int64_t>(fs::file_size(local)), n);
        for (const std::string& line : m3u8ReadLines(local)) {
            EXPECT_EQ(line.find("http"), std::string::npos) << line;
        }
        std::string output;
        EXPECT_EQ(probeFrames(local, output), kM3u8TestFrames) << output;
    }

    fs::path root_;
    std::string src_;
    std::string contents_;
};

TEST_F(M3u8LocalizationFfmpegTest, PlainSegments) {
    makeSet("", "seg%d.ts");
    layOut("");
    localiseAndProbe();
}

TEST_F(M3u8LocalizationFfmpegTest, EncryptedSegmentsUseTheLocalKey) {
    const std::string keyFile = (root_ / "k.bin").string();
    std::ofstream(keyFile, std::ios::binary) << std::string("0123456789abcdef");
    std::ofstream(root_ / "key.info") << kM3u8TestOrigin << "k.bin?sig=secret\n"
                                      << keyFile << "\n00000000000000000000000000000001\n";
    makeSet("-hls_key_info_file " + m3u8Quoted((root_ / "key.info").string()), "seg%d.ts");
    layOut(keyFile);
    ASSERT_TRUE(fs::exists(contents_ + "0.key"));
    localiseAndProbe();
    // Without the key the segments cannot be read: the key line was followed.
    fs::remove(contents_ + "0.key");
    std::string output;
    EXPECT_LT(probeFrames((root_ / "film.m3u8").string(), output), kM3u8TestFrames) << output;
}

TEST_F(M3u8LocalizationFfmpegTest, FragmentedMp4WithInitSection) {
    makeSet("-hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4", "seg%d.m4s");
    layOut("");
    ASSERT_TRUE(fs::exists(contents_ + "0.inis"));
    localiseAndProbe();
    std::ifstream local(root_ / "film.m3u8");
    std::stringstream text;
    text << local.rdbuf();
    EXPECT_NE(text.str().find("#EXT-X-MAP:URI=\"file://" + contents_ + "0.inis\""), std::string::npos) << text.str();
}

TEST_F(M3u8LocalizationFfmpegTest, CompatibleFormOfALocalPlaylist) {
    makeSet("", "seg%d.ts");
    layOut("");
    // A playlist stored with local URLs elsewhere goes through the compatible
    // form, whose names must lead back into this content folder.
    std::ofstream stored((root_ / "stored").string());
    int n = 0;
    for (const std::string& line : m3u8ReadLines(contents_ + "list")) {
        stored << (line.starts_with("http") ? "file:///elsewhere/film_contents/" + std::to_string(n++) : line) << "\n";
    }
    stored.close();
    ASSERT_GT(M3u8Localization::createCompatibleM3u8IndexFile((root_ / "stored").string(), contents_ + "list"), 0);
    localiseAndProbe();
}

}  // namespace
}  // namespace velora
