#pragma once

// SEI payloads of an H.264 video track, kept in time order until the frame
// they belong to is shown. SeiNalReader finds the first SEI message of one
// packet in start-code (Annex B) form; FFmpegSEIParser turns length-prefixed
// packets into that form, keeps user-data payloads once per change, and
// hands out the entry of a frame's time. parseSEI runs on the thread that
// queues packets, getSeiInfo on the decode queue; the list has its own lock.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

struct AVBSFContext;
struct AVCodecParameters;
struct AVPacket;

namespace velora {

struct VideoSEIInfo {
    VideoSEIInfo(int32_t type, const uint8_t* bytes, int32_t size, int64_t packetDuration, int64_t timeUs);
    ~VideoSEIInfo();
    VideoSEIInfo(const VideoSEIInfo&) = delete;
    VideoSEIInfo& operator=(const VideoSEIInfo&) = delete;

    int32_t type;
    uint8_t* data = nullptr;
    int32_t size;
    int64_t packetDuration;
    int64_t timeUs;
};

// The first SEI message of the bytes last added: payload type and payload,
// with the emulation-prevention bytes removed. Reads only inside the bytes.
class SeiNalReader {
public:
    struct Message {
        int32_t type = 0;
        std::vector<uint8_t> payload;
    };

    // False when the bytes hold no complete SEI message.
    bool addBytes(const uint8_t* data, size_t size);
    const Message& message() const { return _message; }

private:
    bool parseSeiUnit(const uint8_t* unit, size_t size);

    Message _message;
};

class FFmpegSEIParser {
public:
    static constexpr int32_t kUserDataUnregistered = 5;
    static constexpr int64_t kMaxAgeUs = 200000;

    FFmpegSEIParser();
    ~FFmpegSEIParser();
    FFmpegSEIParser(const FFmpegSEIParser&) = delete;
    FFmpegSEIParser& operator=(const FFmpegSEIParser&) = delete;

    int init(const AVCodecParameters* parameters, const uint8_t* extradata, int extradataSize);
    void parseSEI(const AVPacket* packet, int64_t timeUs);
    void insertOrderedListByPts(const std::shared_ptr<VideoSEIInfo>& info);
    std::shared_ptr<VideoSEIInfo> getSeiInfo(int64_t timeUs);
    void clearSEI();
    size_t size();

private:
    int _state = 0;
    AVBSFContext* _bsf = nullptr;
    std::unique_ptr<SeiNalReader> _reader;
    std::mutex _mutex;
    std::vector<uint8_t> _lastUserData;
    std::list<std::shared_ptr<VideoSEIInfo>> _list;
};

}  // namespace velora
