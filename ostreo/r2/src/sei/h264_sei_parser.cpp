/*
 * Extracts SEI messages from H.264 packets and queues them by time until playback asks for them.
 * init chooses between reading packets as they are and converting them first with a bitstream
 * filter; parseSEI then has SeiNalReader find a message and inserts it into a list sorted by time,
 * from which getSeiInfo takes entries. The list and the last user data are guarded by one mutex,
 * while the filter and the reader are used outside it.
 */
#include "ostreo/r2/src/sei/h264_sei_parser.h"

#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavcodec/packet.h>
}

#include "ostreo/turbo/log.h"

namespace velora {

VideoSEIInfo::VideoSEIInfo(int32_t t, const uint8_t* bytes, int32_t n, int64_t duration, int64_t time)
    : type(t), size(n), packetDuration(duration), timeUs(time) {
    if (n > 0) {
        data = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(n)));
        if (data != nullptr) {
            std::memcpy(data, bytes, static_cast<size_t>(n));
        } else {
            // If the copy cannot be allocated the size becomes 0, so size never promises bytes
            // that data does not have.
            size = 0;
        }
    }
}

VideoSEIInfo::~VideoSEIInfo() { std::free(data); }

// Stops at the first SEI unit that parses; one that does not is passed over and the search goes
// on. The stored message is reset first, so a failed call leaves no old one behind.
bool SeiNalReader::addBytes(const uint8_t* data, size_t size) {
    _message = Message{};
    if (data == nullptr) return false;
    // Walk the start codes; each unit runs to the next start code or the end.
    size_t i = 0;
    auto nextStart = [&](size_t from, size_t* codeLength) -> size_t {
        // Written as k + 2 < size because size - 2 would wrap around for inputs shorter than two
        // bytes.
        for (size_t k = from; k + 2 < size; ++k) {
            if (data[k] == 0 && data[k + 1] == 0 && data[k + 2] == 1) {
                *codeLength = 3;
                return k;
            }
        }
        return size;
    };
    size_t codeLength = 0;
    i = nextStart(0, &codeLength);
    while (i < size) {
        const size_t unitStart = i + codeLength;
        size_t nextLength = 0;
        size_t unitEnd = nextStart(unitStart, &nextLength);
        const size_t following = unitEnd;
        // A zero before the next start code belongs to a 4-byte start code.
        while (unitEnd > unitStart && data[unitEnd - 1] == 0) --unitEnd;
        // The low five bits of the first byte are the H.264 unit type, and 6 is SEI. Parsing
        // starts after that one-byte header.
        if (unitEnd > unitStart && (data[unitStart] & 0x1F) == 6 &&
            parseSeiUnit(data + unitStart + 1, unitEnd - unitStart - 1))
            return true;
        i = following;
        codeLength = nextLength;
    }
    return false;
}

// Reads the first message of the unit: a type, a size, then the payload.
bool SeiNalReader::parseSeiUnit(const uint8_t* unit, size_t size) {
    // Remove emulation prevention (00 00 03) first; the message is read from the raw bytes.
    std::vector<uint8_t> rbsp;
    rbsp.reserve(size);
    int zeros = 0;
    for (size_t k = 0; k < size; ++k) {
        // The 3 is dropped only after two zeros, and the count restarts: 00 00 03 01 becomes 00 00
        // 01.
        if (zeros >= 2 && unit[k] == 3) {
            zeros = 0;
            continue;
        }
        zeros = unit[k] == 0 ? zeros + 1 : 0;
        rbsp.push_back(unit[k]);
    }
    size_t p = 0;
    // Each FF byte adds 255 and the first other byte ends the number: FF 05 is 260. Running out of
    // bytes before that last one is an error.
    auto readNumber = [&](int64_t* out) {
        int64_t v = 0;
        while (p < rbsp.size() && rbsp[p] == 0xFF) {
            v += 255;
            ++p;
            if (v > INT32_MAX) return false;
        }
        if (p >= rbsp.size()) return false;
        v += rbsp[p++];
        *out = v;
        return true;
    };
    int64_t type = 0;
    int64_t payloadSize = 0;
    if (!readNumber(&type) || !readNumber(&payloadSize)) return false;
    // A size larger than what is left means a cut or damaged unit; it is rejected before any bytes
    // are copied.
    if (payloadSize > static_cast<int64_t>(rbsp.size() - p)) return false;
    _message.type = static_cast<int32_t>(type);
    _message.payload.assign(rbsp.begin() + static_cast<std::ptrdiff_t>(p),
                            rbsp.begin() + static_cast<std::ptrdiff_t>(p + static_cast<size_t>(payloadSize)));
    return true;
}

FFmpegSEIParser::FFmpegSEIParser() = default;

FFmpegSEIParser::~FFmpegSEIParser() {
    av_bsf_free(&_bsf);
    std::lock_guard lock(_mutex);
    _list.clear();
}

int FFmpegSEIParser::init(const AVCodecParameters* parameters, const uint8_t* extradata, int extradataSize) {
    // The first result sticks: a failed init returns the same error again, and a call after a
    // successful one returns 1, not 0.
    if (_state != 0) return _state;
    // An avcC record starts with version byte 1 and means length-prefixed units. Anything else is
    // taken as start-code data, which the reader can walk without the filter.
    if (extradata == nullptr || extradataSize < 1 || extradata[0] != 1) {
        _reader = std::make_unique<SeiNalReader>();
        _state = 1;
        return 0;
    }
    const AVBitStreamFilter* filter = av_bsf_get_by_name("h264_mp4toannexb");
    if (filter == nullptr) {
        _state = -1;
        VLOGE("h264_mp4toannexb not found!!");
        return -1;
    }
    int ret = av_bsf_alloc(filter, &_bsf);
    if (ret < 0) {
        _state = ret;
        return ret;
    }
    ret = parameters != nullptr ? avcodec_parameters_copy(_bsf->par_in, parameters) : 0;
    if (ret >= 0) ret = av_bsf_init(_bsf);
    if (ret < 0) {
        av_bsf_free(&_bsf);
        _state = ret;
        return ret;
    }
    _reader = std::make_unique<SeiNalReader>();
    _state = 1;
    return 0;
}

void FFmpegSEIParser::parseSEI(const AVPacket* packet, int64_t timeUs) {
    if (_state <= 0 || packet == nullptr) return;
    bool found = false;
    if (_bsf != nullptr) {
        AVPacket* in = av_packet_alloc();
        AVPacket* out = av_packet_alloc();
        // The filter takes over the reference it is sent, so it gets a new one and the caller's
        // packet stays intact.
        if (in != nullptr && out != nullptr && av_packet_ref(in, packet) >= 0 && av_bsf_send_packet(_bsf, in) >= 0 &&
            av_bsf_receive_packet(_bsf, out) >= 0) {
            found = _reader->addBytes(out->data, out->size > 0 ? static_cast<size_t>(out->size) : 0);
        }
        av_packet_free(&in);
        av_packet_free(&out);
    } else {
        found = _reader->addBytes(packet->data, packet->size > 0 ? static_cast<size_t>(packet->size) : 0);
    }
    if (!found) return;
    const SeiNalReader::Message& m = _reader->message();
    std::shared_ptr<VideoSEIInfo> info;
    if (m.type == kUserDataUnregistered) {
        // This payload starts with a 16-byte UUID, which is cut off; 17 is the smallest size that
        // leaves any data.
        if (m.payload.size() < 17) return;
        std::vector<uint8_t> kept(m.payload.begin() + 16, m.payload.end());
        {
            // Only the previous payload is compared, so A, A, B, A queues A, B, A. The lock ends
            // with this block because insertOrderedListByPts takes the same mutex.
            std::lock_guard lock(_mutex);
            if (kept == _lastUserData) return;
            _lastUserData = kept;
        }
        info = std::make_shared<VideoSEIInfo>(m.type, kept.data(), static_cast<int32_t>(kept.size()), packet->duration,
                                              timeUs);
    } else {
        info = std::make_shared<VideoSEIInfo>(m.type, m.payload.data(), static_cast<int32_t>(m.payload.size()),
                                              packet->duration, timeUs);
    }
    insertOrderedListByPts(info);
}

// Searches from the back, since new entries mostly belong near the end. Packets arrive in decode
// order, so times can step back: 30 put into 10, 20, 40 lands before 40. Equal times keep their
// arrival order.
void FFmpegSEIParser::insertOrderedListByPts(const std::shared_ptr<VideoSEIInfo>& info) {
    std::lock_guard lock(_mutex);
    for (auto it = _list.end(); it != _list.begin();) {
        --it;
        if ((*it)->timeUs <= info->timeUs) {
            _list.insert(std::next(it), info);
            return;
        }
    }
    _list.push_front(info);
}

// Takes the oldest entry that is due and younger than kMaxAgeUs, removing it, so each entry is
// handed out once. Older ones are discarded on the way.
std::shared_ptr<VideoSEIInfo> FFmpegSEIParser::getSeiInfo(int64_t timeUs) {
    std::lock_guard lock(_mutex);
    for (auto it = _list.begin(); it != _list.end();) {
        const int64_t d = timeUs - (*it)->timeUs;
        // The list is sorted, so if this entry is still in the future all later ones are too; it
        // stays queued for a later call.
        if (d < 0) return nullptr;
        if (d < kMaxAgeUs) {
            std::shared_ptr<VideoSEIInfo> found = *it;
            _list.erase(it);
            return found;
        }
        it = _list.erase(it);
    }
    return nullptr;
}

void FFmpegSEIParser::clearSEI() {
    std::lock_guard lock(_mutex);
    _list.clear();
    // Forgetting the last payload lets the same user data be queued again after a clear.
    _lastUserData.clear();
}

size_t FFmpegSEIParser::size() {
    std::lock_guard lock(_mutex);
    return _list.size();
}

}  // namespace velora
