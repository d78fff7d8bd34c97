#pragma once

// Test media for the MP4 read-order answers, made by ffmpeg at test time,
// and ffprobe's view of them: every packet in the order the demuxer hands
// them out (stream, decode time, size, byte offset, key mark) and each
// stream's time base. Tests only; any thread.

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/command_output.h"

namespace velora::movtest {

struct ProbedPacket {
    int stream = -1;
    int64_t dts = 0;
    int32_t size = 0;
    int64_t pos = -1;
    bool key = false;
};

// The demuxer options a fixture is read with.
inline std::string DemuxOptionsOf(const std::filesystem::path& path) {
    return path.filename() == "far.mp4" ? "-ignore_editlist 1" : "";
}

// ffprobe's packets of `input`; `input` is a quoted path or "-" after a pipe.
inline std::vector<ProbedPacket> ProbePackets(const std::string& prefix, const std::string& input,
                                              const std::string& options) {
    const std::string text = testsupport::CommandOutput(prefix + "ffprobe -v error " + options +
                                                        " -show_entries packet=stream_index,dts,size,pos,flags "
                                                        "-of compact=p=0 " +
                                                        input + " 2>/dev/null");
    std::vector<ProbedPacket> packets;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        ProbedPacket packet;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '|');) {
            const size_t eq = field.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = field.substr(0, eq);
            const std::string value = field.substr(eq + 1);
            if (value.empty() || value == "N/A") continue;
            if (key == "stream_index") packet.stream = std::stoi(value);
            if (key == "dts") packet.dts = std::stoll(value);
            if (key == "size") packet.size = std::stoi(value);
            if (key == "pos") packet.pos = std::stoll(value);
            if (key == "flags") packet.key = value.find('K') != std::string::npos;
        }
        if (packet.stream >= 0) packets.push_back(packet);
    }
    return packets;
}

inline std::vector<ProbedPacket> ProbeFilePackets(const std::filesystem::path& path) {
    return ProbePackets("", "'" + path.string() + "'", DemuxOptionsOf(path));
}

// Each stream's time base as (numerator, denominator).
inline std::vector<std::pair<int, int>> ProbeTimeBases(const std::filesystem::path& path) {
    std::istringstream lines(testsupport::CommandOutput(
        "ffprobe -v error -show_entries stream=time_base -of csv=p=0 '" + path.string() + "' 2>/dev/null"));
    std::vector<std::pair<int, int>> bases;
    for (std::string line; std::getline(lines, line);) {
        const size_t slash = line.find('/');
        if (slash != std::string::npos) bases.emplace_back(std::stoi(line), std::stoi(line.substr(slash + 1)));
    }
    return bases;
}

// av.mp4: video and audio interleaved; video.mp4: video alone; far.mp4: the
// same audio stored after all of the video, moved there by a start offset
// that only its edit list holds, so read without edit lists the two streams
// keep their times; clip.ts: not MP4. No B-frames, a key frame a second.
inline void MakeMovFixtures(const std::filesystem::path& dir) {
    const std::string d = dir.string();
    auto run = [](const std::string& command) { testsupport::CommandOutput(command + " </dev/null 2>/dev/null"); };
    run("ffmpeg -y -v error -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=440 -t 6 "
        "-c:v libx264 -bf 0 -g 25 -c:a aac -movflags +faststart '" +
        d + "/av.mp4'");
    run("ffmpeg -y -v error -f lavfi -i testsrc=size=160x120:rate=25 -t 4 -c:v libx264 -bf 0 -g 25 "
        "-movflags +faststart '" +
        d + "/video.mp4'");
    run("ffmpeg -y -v error -f lavfi -i sine=frequency=440 -t 6 -c:a aac '" + d + "/audio.m4a'");
    run("ffmpeg -y -v error -i '" + d + "/av.mp4' -itsoffset 10 -i '" + d +
        "/audio.m4a' -map 0:v -map 1:a -c copy -movflags +faststart '" + d + "/far.mp4'");
    run("ffmpeg -y -v error -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine -t 2 -c:v libx264 -bf 0 "
        "-c:a aac '" +
        d + "/clip.ts'");
}

}  // namespace velora::movtest
