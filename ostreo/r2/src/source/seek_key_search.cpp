/*
 * Packets queue in _held until the wanted key frame is certain, then move to _ready in one go for
 * nextReady() to hand out. Each qualifying key packet clears _held of what lies before it, so the
 * newest one wins. A packet that hold() accepts belongs to the search until it is freed or handed
 * on.
 */
#include "ostreo/r2/src/source/seek_key_search.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

namespace velora {

SeekKeySearch::~SeekKeySearch() { reset(); }

void SeekKeySearch::start(int stream, int64_t targetTs) {
    reset();
    _active = true;
    _stream = stream;
    _targetTs = targetTs;
}

void SeekKeySearch::reset() {
    for (Held& held : _held) av_packet_free(&held.packet);
    for (AVPacket*& packet : _ready) av_packet_free(&packet);
    _held.clear();
    _ready.clear();
    _active = false;
}

// Runs before hold() queues the key packet itself, so dropping all of the seek's stream cannot
// lose it. Other streams are judged by end time: with the key at 500 ms, a 40 ms packet at 700
// stays and one at 0 goes.
void SeekKeySearch::dropBefore(int64_t keyUs) {
    std::deque<Held> kept;
    for (Held& held : _held) {
        const AVPacket* p = held.packet;
        bool keep = false;
        if (p->stream_index != _stream) {
            // Another stream's packet stays unless it ends before the key frame.
            keep =
                p->pts == AV_NOPTS_VALUE || av_rescale_q(p->pts + p->duration, held.timeBase, AV_TIME_BASE_Q) >= keyUs;
        }
        if (keep) {
            kept.push_back(held);
        } else {
            av_packet_free(&held.packet);
        }
    }
    _held.swap(kept);
}

bool SeekKeySearch::hold(AVPacket* packet, AVRational timeBase) {
    if (!_active || packet == nullptr) return false;
    if (packet->stream_index == _stream) {
        const int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
        const bool key = (packet->flags & AV_PKT_FLAG_KEY) != 0;
        if (key && pts != AV_NOPTS_VALUE && pts <= _targetTs) {
            dropBefore(av_rescale_q(pts, timeBase, AV_TIME_BASE_Q));
        } else if ((packet->dts != AV_NOPTS_VALUE && packet->dts > _targetTs) ||
                   (key && pts != AV_NOPTS_VALUE && pts > _targetTs)) {
            // Packets come in decode order and a key frame's time is never
            // below its decode time: no later key frame lies at or before
            // the target.
            _held.push_back(Held{packet, timeBase});
            // Ends the search, so the next hold() returns false; the caller must drain nextReady()
            // before passing later packets on itself, or the order breaks.
            finish();
            return true;
        }
    }
    _held.push_back(Held{packet, timeBase});
    if (_held.size() >= kMaxHeld) finish();
    return true;
}

void SeekKeySearch::finish() {
    for (Held& held : _held) _ready.push_back(held.packet);
    _held.clear();
    _active = false;
}

AVPacket* SeekKeySearch::nextReady() {
    if (_ready.empty()) return nullptr;
    AVPacket* next = _ready.front();
    _ready.pop_front();
    return next;
}

}  // namespace velora
