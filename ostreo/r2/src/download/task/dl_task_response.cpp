// The range task's answer path: response head checks, the 202 retry, body
// bytes (direct, batched or inflated), completion, errors, metrics and the
// timing and reuse figures read by the schedulers and the pool.

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "ostreo/r2/src/download/task/dl_task.h"
#include "ostreo/r2/src/download/net/http_params.h"
#include "ostreo/r2/src/download/dl_types.h"
#include "ostreo/turbo/log.h"

namespace dl {

namespace {

// Larger chunks are cut to this size: 80,000 bytes go in as 32,768, 32,768 and 14,464.
constexpr size_t kInflateInputSize = 32768;
constexpr size_t kInflateOutputSize = 65536;
constexpr int kInflateWindowBits = 47;  // 15-bit window, zlib or gzip header detected
// An error this soon after a resume is put down to the pause and resume, not to the network; see
// OnError.
constexpr int64_t kControlErrorWindowMs = 200;

// Empty or non-numeric text reads as 0, so dealWithMetrics can add up a missing connect or TLS
// time without a check.
int64_t parseMetric(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// A gzip member opens with the bytes 1f 8b; the length test keeps the read inside the input.
bool startsGzipMember(const uint8_t* data, size_t length) { return length >= 2 && data[0] == 0x1f && data[1] == 0x8b; }

// "bytes */N": the unsatisfied form, which names no first byte.
bool namesNoByteSpan(const std::string& contentRange) {
    const size_t unit = contentRange.find_first_not_of(' ', contentRange.find("bytes") == 0 ? 5 : 0);
    return unit != std::string::npos && contentRange[unit] == '*';
}

}  // namespace

// Owns the zlib stream and its two malloc'ed buffers. `inited` says whether zlib holds memory that
// inflateEnd must release, which is separate from whether the buffers were allocated.
struct DLTask::InflateState {
    z_stream stream{};
    bool inited = false;
    // The stream reached its end; later input is a new member or dropped.
    bool ended = false;
    uint8_t* input = nullptr;
    uint8_t* output = nullptr;

    ~InflateState() {
        if (inited) inflateEnd(&stream);
        std::free(input);
        std::free(output);
    }
};

// Defined here because deleting the state needs its full type, which this file alone lays out.
void DLTask::InflateStateDeleter::operator()(InflateState* state) const { delete state; }

// Refusals return before readData, so no body is asked for after them. An accepted answer sets up
// position, encoding and span end first, because receiveBody relies on them from the first chunk.
void DLTask::OnResponseStarted(net::qo::IRequest& request, const net::qo::IResponse& response) {
    dealWithMetrics(request);
    if (checkIsInterrupted()) {
        VLOGD("Interrupted OnResponseStarted");
        return;
    }
    if (!currentListener() || _state.load() == kDLTaskStateFinished) return;

    auto params = std::make_shared<net::qo::HttpParams>(response);
    _contentLength.store(params->GetContentLen());
    VLOGD(
        "DLTask:kDLTaskMessageHead, content_length: %lld, is_chunked: %d, LengthFromContentRange: %lld, resp_code %d, "
        "off %lld, hm %p, _curPosition %lld, offset:%lli",
        static_cast<long long>(params->GetContentLen()), params->GetChunkType(),
        static_cast<long long>(params->GetLengthFromContentRange()), params->GetResponseCode(),
        static_cast<long long>(params->GetOffset()), static_cast<void*>(params.get()),
        static_cast<long long>(_curPosition.load()), static_cast<long long>(params->GetOffset()));
    const int32_t code = params->GetResponseCode();
    // Cleared for every answer, so that the span of an earlier one cannot cut or fail this body.
    // It is set again below just for a 206 with a usable span.
    _answeredRangeEnd.store(-1);
    if (code == 206 && namesNoByteSpan(params->GetHeaderValue("Content-Range"))) {
        // "bytes */N" names no span: its bytes would be filed at offset 0.
        VLOGW("206 without a byte span: %s", params->GetHeaderValue("Content-Range").c_str());
        notifyHttpErrorState(kDLTaskErrorBodyMismatch, "");
        return;
    }
    // With bytes up to 99 asked for, a span starting at 99 passes and one starting at 100 is
    // refused, as is a start of 500 in a total of 500. A total of 0 or less is not compared.
    if (const int64_t start = params->GetOffset(), total = params->GetLengthFromContentRange();
        code == 206 && ((total > 0 && start >= total) || (_rangeEnd >= 0 && start > _rangeEnd))) {
        // A span that starts at or past its own total, or past the last byte
        // asked for, holds none of the asked bytes: filed as given, the task
        // would finish with its range still empty and the range be asked for
        // again at once, for ever.
        VLOGW("206 from %lld holds no asked byte (total %lld, asked end %lld)", static_cast<long long>(start),
              static_cast<long long>(total), static_cast<long long>(_rangeEnd));
        notifyHttpErrorState(kDLTaskErrorBodyMismatch, "");
        return;
    }
    if (const int64_t offset = params->GetOffset(); offset >= 0) {
        // The server's range start wins over the requested one.
        _curPosition.store(offset);
        // Both positions start level. _curPosition then counts bytes handed to the listener,
        // _curHttpPosition bytes taken from the network, so they part when data is held back or
        // inflated.
        _curHttpPosition.store(offset);
    } else if (offset != -1) {
        // A negative start is no file position: the requested one stays.
        VLOGW("ignoring Content-Range start %lld", static_cast<long long>(offset));
    }

    // Shared by the proxy's 407, where the head goes out ahead of the error, and by the normal
    // path, where it follows the first read request.
    auto postHead = [&] {
        turbo::refcount_ptr<DLTaskMessage> message(new DLTaskMessage());
        message->_type = kDLTaskMessageHead;
        message->_state = kDLTaskStateDownloading;
        message->_urlIndex = _index;
        message->_position = 0;
        message->_httpParams = params;
        dispatchDLTaskMessage(message);
    };

    // A 416 can still tell the file's total length; any other code resets the figure to -1.
    _unsatisfiableTotal.store(code == 416 ? params->GetLengthFromContentRange() : -1);
    // 204 has no body to read, so it is reported as an error like the codes from 400 up.
    if (code >= 400 || code == 204) {
        if (_useProxy == "1" && code == 407) postHead();
        notifyHttpErrorState(code, "");
        return;
    }
    if (code == 202) {
        const int64_t delayMs = _delayRetryFor202TimeMs.load();
        VLOGI("handle 202, _hadRetryFor202:%d, _delayRetryFor202TimeMs:%lld", _hadRetryFor202.load() ? 1 : 0,
              static_cast<long long>(delayMs));
        // One delayed retry is allowed while the flag is clear. A 202 that comes with the flag
        // set, or with a delay below 1 ms, is reported as an error.
        if (!_hadRetryFor202.load() && delayMs >= 1) {
            _hadRetryFor202.store(true);
            destroyRequest();
            _generation.fetch_add(1);
            // The lambda holds a shared pointer, so the task outlives the wait. The delay is given
            // in microseconds: 500 ms becomes 500,000. If the task is no longer running by then,
            // restart's answer is dropped quietly, while other failures reach the listener.
            _taskQueue.postRepeatedInternal(TURBO_HERE, 0, delayMs * 1000, 0, [self = shared_from_this()] {
                const int ret = self->restart();
                if (ret != 0 && ret != kDLTaskErrorNotRunning) self->notifyHttpErrorState(ret, "");
            });
        } else {
            notifyHttpErrorState(202, "");
        }
        return;
    }
    if (code != 200 && code != 206) return;

    _keepAlive.store(params->isSupportKeepAlive());
    const std::string encoding = params->GetHeaderValue("Content-Encoding");
    {
        std::lock_guard lock(_textMutex);
        _contentEncoding = encoding;
    }
    // A substring match, so "x-gzip" counts as well. _compressed is set even when the task does
    // not inflate itself; the bytes then pass through as they came.
    if (!encoding.empty() && encoding.find("gzip") != std::string::npos) {
        _compressed.store(true);
        if (_takeOverInflate.load() && !initInflateStream()) {
            VLOGE("initInflateStream error");
            notifyHttpErrorState(kDLTaskErrorInflateInit, "");
            return;
        }
    }
    // "bytes 100-199/1000" stores 199. Without a span the value stays at -1, which switches off
    // both the overrun check in receiveBody and the short-body check in OnSucceeded.
    if (code == 206 && params->GetOffset() >= 0 && params->GetResponseRangeEnd() >= params->GetOffset()) {
        _answeredRangeEnd.store(params->GetResponseRangeEnd());
    }
    const int64_t now = nowMs();
    _responseStartTimeMs.store(now);
    _readStartTimeMs.store(now);
    _state.store(kDLTaskStateDownloading);
    readData(false);
    postHead();
}

// These bytes are only lent, so what is kept past the call has to be copied.
void DLTask::OnDataReceived(net::qo::IRequest& request, const char* bytes, int32_t size) {
    receiveBody(request, bytes, size, nullptr);
}

// Here the block itself is handed over. It must come from malloc, because it is released with free
// and may travel on to the listener uncopied.
void DLTask::OnDataBlockReceived(net::qo::IRequest& request, uint8_t* block, int32_t size) {
    receiveBody(request, reinterpret_cast<const char*>(block), size, block);
}

// Cuts a chunk to the range, passes it on, asks for the next one and finishes the task once the
// soft end is behind it. Data that arrives after a finish or an error is dropped.
void DLTask::receiveBody(net::qo::IRequest& request, const char* bytes, int32_t size, uint8_t* owned) {
    // Whatever path the bytes take, a block not handed on is freed.
    struct BlockGuard {
        // A reference, not a copy of the pointer: setting `owned` to null when the block is passed
        // on is what keeps the guard from freeing it too.
        uint8_t*& block;
        ~BlockGuard() { std::free(block); }
    } guard{owned};
    if (checkIsInterrupted()) {
        VLOGD("this:%p Interrupted", static_cast<void*>(this));
        return;
    }
    if (_state.load() == kDLTaskStateRedirect) {
        VLOGD("this:%p, is redirection, ignore ns_http_reply", static_cast<void*>(this));
        return;
    }
    const bool hasListener = currentListener() != nullptr;
    const DLTaskStateType state = _state.load();
    if (hasListener && state != kDLTaskStateFinished && state != kDLTaskStateError && size > 0) {
        _state.store(kDLTaskStateDownloading);
        // Fed with the full size before any cut, since the speed is that of the network and not of
        // the bytes kept.
        _speedCalculator.FeedBytesCount(size);
        int64_t length = size;
        const int64_t softEnd = _softRangeEnd.load();
        const bool inflating = _compressed.load() && _takeOverInflate.load();
        bool endReached = false;
        bool overrun = false;
        if (!inflating) {
            // Bytes past the answered span's end are none of the file's
            // known bytes: the span's bytes are kept, and a body longer than
            // its span fails the task there (a finish would take the span's
            // end for the file's).
            const int64_t answeredEnd = _answeredRangeEnd.load();
            int64_t end = softEnd > 0 ? softEnd : -1;
            // The nearer end wins. With a soft end of 299 and a span end of 199 the limit is 199
            // and going past it is an error; with a soft end of 150 the limit is 150 and the
            // surplus is simply cut. When both are equal the soft end counts.
            if (answeredEnd >= 0 && (end < 0 || answeredEnd < end)) {
                end = answeredEnd;
                overrun = true;
            }
            // Bytes still in the byte buffer or the burst come before this chunk.
            auto* buffer = _byteBufferRaw.load();
            // Position of this chunk's first byte. With 1,000 delivered and 300 still held, it is
            // 1,300; leaving the held bytes out would cut the chunk too late.
            const int64_t next = _curPosition.load() +
                                 (buffer != nullptr ? static_cast<int64_t>(buffer->bufferedSize()) : 0) +
                                 static_cast<int64_t>(_burstSize.load());
            // No byte lies past the largest file position: a range start near
            // it (a server's Content-Range) would wrap every later position.
            length = std::min(length, std::numeric_limits<int64_t>::max() - next);
            // Take an end of 199 and a chunk starting at 150. With 50 bytes the end is reached
            // exactly and nothing is cut; with 80 the chunk is cut to 50 and, at a span's end,
            // marked as an overrun. The overrun test needs the uncut length, so it must come
            // before the cut.
            endReached = end >= 0 && next + length > end;
            overrun = overrun && next + length - 1 > end;
            if (endReached) length = std::max<int64_t>(end - next + 1, 0);
        } else if (softEnd > 0 && velora::dlSaturatingAdd(_curPosition.load(), length) > softEnd) {
            length = std::max<int64_t>(softEnd - _curPosition.load() + 1, 0);
        }
        // What the request holds right behind this chunk joins it; a chunk
        // that reaches the soft end closes the burst.
        const int64_t following = inflating || endReached ? 0 : request.BufferedBodyBytes();
        const auto* data = reinterpret_cast<const uint8_t*>(bytes);
        if (inflating) {
            inflateGZipBytesAndNotifyResult(data, static_cast<size_t>(length));
        } else if (length > 0) {
            // Ownership of the block moves along with the call; from here on the guard above has
            // nothing to free.
            onBytesReceived(data, static_cast<size_t>(length), 0, following, std::exchange(owned, nullptr));
        }
        // Counts body bytes as the network sent them, so for an inflated body it runs apart from
        // _curPosition.
        _curHttpPosition.fetch_add(std::min(length, std::numeric_limits<int64_t>::max() - _curHttpPosition.load()));
        if (overrun) {
            VLOGW("body runs past the answered range end %lld", static_cast<long long>(_answeredRangeEnd.load()));
            flushByteBuffer();
            notifyHttpErrorState(kDLTaskErrorBodyMismatch, "");
            return;
        }
        // A burst goes out before the request can wait for the network, and
        // whenever no next chunk is asked for.
        if (!readData(false) || following <= 0) flushBurst();
    }
    // Read again, because the soft end may have been set while the chunk was handled. With a soft
    // end of 199 the task finishes once 200 is the next position. The state changes first, so a
    // later OnSucceeded returns early and the finish is posted once.
    const int64_t softEnd = _softRangeEnd.load();
    if (currentListener() && softEnd >= 1 && _curPosition.load() > softEnd &&
        _state.load() == kDLTaskStateDownloading) {
        _state.store(kDLTaskStateFinished);
        _totalReceivedTimeMs.store(nowMs() - _responseStartTimeMs.load());
        VLOGD("OnSucceeded softEnd");
        postState(kDLTaskStateFinished, _curPosition.load());
    }
}

// Common way out for plain and inflated bytes: into the byte buffer if there is one, otherwise
// into the burst. The block is freed on return when the buffer path is taken, so putBytes must be
// done with the data by then.
void DLTask::onBytesReceived(const uint8_t* data, size_t length, size_t networkBytes, int64_t following,
                             uint8_t* owned) {
    struct BlockGuard {
        uint8_t*& block;
        ~BlockGuard() { std::free(block); }
    } guard{owned};
    auto* buffer = _byteBufferRaw.load();
    const int64_t next = _curPosition.load() + (buffer != nullptr ? static_cast<int64_t>(buffer->bufferedSize()) : 0) +
                         static_cast<int64_t>(_burstSize.load());
    // Inflated bytes too end at the largest file position.
    length = static_cast<size_t>(std::min<uint64_t>(length, std::numeric_limits<int64_t>::max() - next));
    if (length == 0) return;
    if (buffer != nullptr) {
        const int64_t softEnd = _softRangeEnd.load();
        // Bytes waiting in the buffer are not yet part of _curPosition. Without a flush at the
        // soft end the position would stay short of it and receiveBody could not finish the task.
        const bool flushNow = softEnd >= 1 && next + static_cast<int64_t>(length) > softEnd;
        buffer->putBytes(data, length, networkBytes, flushNow);
        return;
    }
    putBurst(data, length, networkBytes, following, std::exchange(owned, nullptr));
}

void DLTask::putBurst(const uint8_t* data, size_t length, size_t networkBytes, int64_t following, uint8_t* owned) {
    std::lock_guard lock(_burstMutex);
    // A burst that would grow past its limit goes out first and this chunk starts a new one, so
    // the order of bytes is kept.
    size_t held = _burstSize.load();
    if (held > 0 && held + length > kBurstMaxBytes) {
        handOverBurstLocked();
        held = 0;
    }
    // An owned block goes on without a copy; lent bytes are copied by onCallbackByteBuffer.
    if (held == 0 && following <= 0) {
        // Nothing to join: a message of its own, as without bursts.
        if (owned != nullptr) {
            onCallbackByteBuffer(owned, length, networkBytes, false);
        } else {
            onCallbackByteBuffer(const_cast<uint8_t*>(data), length, networkBytes, true);
        }
        return;
    }
    // A chunk that has to wait needs memory of its own: an owned block is kept as it is, lent
    // bytes are copied.
    auto* copy = owned != nullptr ? owned : static_cast<uint8_t*>(std::malloc(length));
    if (copy == nullptr) {
        // Without memory for a copy, the earlier chunks still have to leave before this one.
        // `owned` is null on this path, so no block is left behind.
        handOverBurstLocked();
        onCallbackByteBuffer(const_cast<uint8_t*>(data), length, networkBytes, true);
        return;
    }
    if (owned == nullptr) std::memcpy(copy, data, length);
    _burstChunks.push_back({copy, length, networkBytes});
    _burstSize.store(held + length);
    reportHeldBytes(static_cast<int64_t>(length));
}

void DLTask::flushBurst() {
    std::lock_guard lock(_burstMutex);
    handOverBurstLocked();
}

// Turns each held chunk into a message with consecutive positions, then posts them together. From
// position 1,000, chunks of 400 and 600 bytes become messages at 1,000 and 1,400, and the task
// moves to 2,000. The caller holds _burstMutex.
void DLTask::handOverBurstLocked() {
    if (_burstChunks.empty()) return;
    std::vector<turbo::refcount_ptr<DLTaskMessage>> messages;
    messages.reserve(_burstChunks.size());
    int64_t position = _curPosition.load();
    int64_t total = 0;
    for (const BurstChunk& chunk : _burstChunks) {
        turbo::refcount_ptr<DLTaskMessage> message(new DLTaskMessage());
        message->_type = kDLTaskMessageData;
        message->_state = kDLTaskStateDownloading;
        message->_urlIndex = _index;
        message->_position = position;
        message->_networkBytes = static_cast<int64_t>(chunk.networkBytes);
        // The message takes the block over, which is why the chunk list is cleared below without
        // freeing anything.
        message->_data = chunk.data;
        message->_length = static_cast<int64_t>(chunk.size);
        position += message->_length;
        total += message->_length;
        messages.push_back(std::move(message));
    }
    _burstChunks.clear();
    // The position moves before the post: a scheduler that saw the bytes in
    // the cache ahead of this task's position would take the task for one
    // left behind and stop it, with its bytes in flight lost.
    _curPosition.fetch_add(total);
    _readBytes.fetch_add(total);
    dispatchDLTaskMessages(messages);
    // Cleared once the listener counts the bytes as queued, so that flow
    // control never misses them.
    _burstSize.store(0);
    reportHeldBytes(-total);
}

// Frees the held chunks unsent. _curPosition stays where it was, so the dropped bytes do not count
// as read.
void DLTask::dropBurst() {
    std::lock_guard lock(_burstMutex);
    int64_t total = 0;
    for (const BurstChunk& chunk : _burstChunks) {
        std::free(chunk.data);
        total += static_cast<int64_t>(chunk.size);
    }
    _burstChunks.clear();
    _burstSize.store(0);
    reportHeldBytes(-total);
}

// Tells the listener how many bytes wait in the burst, as a signed change, and keeps the sum in
// _heldReported. If 500 bytes are released but the listener was told of 300, it hears -300, so its
// count cannot fall below what this task added. It takes _listenerMutex while burst callers hold
// _burstMutex, so the two must not be taken the other way round.
void DLTask::reportHeldBytes(int64_t bytes) {
    if (bytes == 0) return;
    std::lock_guard lock(_listenerMutex);
    if (!_listener) return;
    // A listener set after the bytes came was never told of them.
    if (bytes < 0) bytes = -std::min(-bytes, _heldReported);
    if (bytes == 0) return;
    _heldReported += bytes;
    _listener->onDataHeld(bytes);
}

// Takes back everything reported so far; the caller holds _listenerMutex. With the sum at 0, a
// later release of the same bytes is clamped to 0 and not reported twice.
void DLTask::releaseHeldBytesLocked() {
    if (_listener && _heldReported > 0) _listener->onDataHeld(-_heldReported);
    _heldReported = 0;
}

// Builds one data message. With `copy` false the message takes over the malloc'ed block; with
// `copy` true the caller keeps its bytes.
void DLTask::onCallbackByteBuffer(uint8_t* data, size_t size, size_t networkBytes, bool copy) {
    turbo::refcount_ptr<DLTaskMessage> message(new DLTaskMessage());
    message->_type = kDLTaskMessageData;
    message->_state = kDLTaskStateDownloading;
    message->_urlIndex = _index;
    message->_position = _curPosition.load();
    message->_networkBytes = static_cast<int64_t>(networkBytes);
    uint8_t* payload = data;
    if (copy) {
        // malloc(0) may return null, so at least one byte is asked for and null can mean failure
        // alone.
        payload = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
        if (payload != nullptr && size > 0) std::memcpy(payload, data, size);
    }
    if (payload == nullptr) {
        message->_type = kDLTaskMessageInvalid;
    } else {
        message->_data = payload;
        message->_length = static_cast<int64_t>(size);
    }
    // Moved before the post, as for a burst.
    _curPosition.fetch_add(static_cast<int64_t>(size));
    _readBytes.fetch_add(static_cast<int64_t>(size));
    dispatchDLTaskMessage(message);
}

bool DLTask::shouldCallbackDataAsSoonAsPossible() {
    auto listener = currentListener();
    return listener && listener->shouldCallbackDataAsSoonAsPossible(_segmentNumber, _curPosition.load());
}

// Can run again for a later answer: the old stream is ended and a new one set up, while buffers
// already allocated are used again.
bool DLTask::initInflateStream() {
    VLOGD("initInflateStream %p", static_cast<void*>(this));
    if (!_inflate) _inflate.reset(new InflateState());
    InflateState& z = *_inflate;
    if (z.inited) inflateEnd(&z.stream);
    z.inited = false;
    z.ended = false;
    // inflateInit2 reads the allocator fields, and null ones select zlib's own allocator.
    z.stream = z_stream{};
    if (inflateInit2(&z.stream, kInflateWindowBits) != Z_OK) {
        VLOGE("inflateInit2 fail");
        return false;
    }
    // Set before the buffers are allocated, so the stream is still ended if one of them fails.
    z.inited = true;
    if (z.input == nullptr) z.input = static_cast<uint8_t*>(std::malloc(kInflateInputSize));
    if (z.output == nullptr) z.output = static_cast<uint8_t*>(std::malloc(kInflateOutputSize));
    return z.input != nullptr && z.output != nullptr;
}

void DLTask::inflateGZipBytesAndNotifyResult(const uint8_t* data, size_t length) {
    if (!_inflate || !_inflate->inited || _inflate->input == nullptr || _inflate->output == nullptr) {
        notifyHttpErrorState(kDLTaskErrorInflateInit, "");
        return;
    }
    InflateState& z = *_inflate;
    // The loop below leaves no input behind on any exit, so leftover input here means the stream
    // is out of step.
    if (z.stream.avail_in != 0) {
        VLOGE("inflate input error");
        notifyHttpErrorState(kDLTaskErrorInflateInput, "");
        return;
    }
    // Chunks above the input buffer's size are taken in pieces.
    for (size_t offset = 0; offset < length;) {
        const size_t piece = std::min(length - offset, kInflateInputSize);
        std::memcpy(z.input, data + offset, piece);
        offset += piece;
        z.stream.next_in = z.input;
        z.stream.avail_in = static_cast<uInt>(piece);
        while (z.stream.avail_in > 0) {
            if (z.ended) {
                // After the end of a member: another member starts here, or
                // the rest is trailing bytes that carry no body.
                if (!startsGzipMember(z.stream.next_in, z.stream.avail_in)) {
                    z.stream.avail_in = 0;
                    break;
                }
                // Cheaper than a new init: the stream keeps its memory and window setting and
                // starts on the next member.
                inflateReset(&z.stream);
                z.ended = false;
            }
            // Each round writes from the start of the same buffer, so whatever onBytesReceived
            // keeps must be its own copy.
            z.stream.next_out = z.output;
            z.stream.avail_out = static_cast<uInt>(kInflateOutputSize);
            const uInt before = z.stream.avail_in;
            const int ret = inflate(&z.stream, Z_SYNC_FLUSH);
            const size_t produced = kInflateOutputSize - z.stream.avail_out;
            // Compressed bytes behind this output, reported as its network share: 32,768 before
            // and 12,768 left after the call make 20,000.
            const size_t consumed = before - z.stream.avail_in;
            if (ret == Z_OK || ret == Z_STREAM_END) {
                if (produced > 0) {
                    onBytesReceived(z.output, produced, consumed);
                } else {
                    VLOGW("inflateInputBytes error:%lld", 0LL);
                }
            }
            if (ret == Z_STREAM_END) {
                // Input may remain after the end mark. The next round decides whether it opens
                // another member, as in a body of two gzip files joined together.
                z.ended = true;
                continue;
            }
            if (ret != Z_OK) {
                VLOGE("inflate output error");
                // The rest of the failed piece is discarded, so a further call does not trip over
                // leftover input.
                z.stream.avail_in = 0;
                notifyHttpErrorState(kDLTaskErrorInflateOutput, "");
                return;
            }
        }
        z.stream.avail_in = 0;
    }
}

// Returns early if the soft end already finished the task or an error was reported, so neither is
// followed by a second end state.
void DLTask::OnSucceeded(int64_t /*totalBytes*/) {
    if (checkIsInterrupted()) return;
    const DLTaskStateType state = _state.load();
    if (state == kDLTaskStateFinished || state == kDLTaskStateError || !currentListener()) {
        VLOGD("OnSucceeded %p", static_cast<void*>(this));
        return;
    }
    // A 206 whose body stopped before its announced span ended (its
    // Content-Length agreeing) lacks bytes: a failure, not a completion.
    const int64_t answeredEnd = _answeredRangeEnd.load();
    // For a span up to 199 a full body leaves the position at 200; stopping at 150 means that 50
    // bytes are missing. Compressed bodies are exempt.
    if (answeredEnd >= 0 && !_compressed.load() && _curHttpPosition.load() <= answeredEnd) {
        VLOGW("body ended at %lld before the answered range end %lld", static_cast<long long>(_curHttpPosition.load()),
              static_cast<long long>(answeredEnd));
        flushByteBuffer();
        flushBurst();
        notifyHttpErrorState(kDLTaskErrorBodyMismatch, "");
        return;
    }
    // Held bytes go out before the finish is posted, since the finish carries _curPosition and
    // that moves only on delivery.
    flushByteBuffer();
    flushBurst();
    _state.store(kDLTaskStateFinished);
    VLOGD("kDLTaskStateFinished, this:%p, curPosition:%lld, curHttpPosition:%lld", static_cast<void*>(this),
          static_cast<long long>(_curPosition.load()), static_cast<long long>(_curHttpPosition.load()));
    _totalReceivedTimeMs.store(nowMs() - _responseStartTimeMs.load());
    postState(kDLTaskStateFinished, _curPosition.load());
}

void DLTask::OnError(int32_t code, const std::string& message, int64_t /*bytesSoFar*/) {
    if (checkIsInterrupted()) return;
    int32_t reported = code;
    // Only a transfer that had already brought bytes can be blamed on control; a failure before
    // the first byte keeps its own code.
    if (_curHttpPosition.load() > _rangeStart) {
        const int64_t now = nowMs();
        // While paused by control the difference is 0, so the error counts as caused by control.
        // Otherwise the last resume counts: resumed at 1,000 ms, an error at 1,150 is replaced and
        // one at 1,200 keeps its code.
        const int64_t t =
            (_paused.load() && _pauseReason.load() == velora::kDLTaskPauseReasonControl) ? now : _resumeTimeMs.load();
        if (t >= 1 && now - t < kControlErrorWindowMs) {
            VLOGW("error caused by control:%d", code);
            reported = kDLTaskErrorCausedByControl;
        }
    }
    VLOGW("kDLTaskStateError %d, error_string:%s", reported, message.c_str());
    notifyHttpErrorState(reported, message);
}

// Turns the request's timing texts into state messages and stored figures. An empty text means the
// step was not measured and posts nothing.
void DLTask::dealWithMetrics(net::qo::IRequest& request) {
    if (!currentListener()) return;
    const std::vector<std::string> metrics = request.GetMetricInfoArray();
    const net::qo::HttpConnectionMetrics m(metrics);
    using Type = net::qo::HttpConnectionMetricsType;
    const std::string dns = m.getMetrics(Type::kTiming1);
    const std::string connect = m.getMetrics(Type::kConnect);
    const std::string ssl = m.getMetrics(Type::kSslConnect);
    const std::string sent = m.getMetrics(Type::kTiming4);
    const std::string beforeResponse = m.getMetrics(Type::kBeforeResponse);

    if (!dns.empty()) {
        turbo::refcount_ptr<DLTaskMessage> message(new DLTaskMessage());
        message->_type = kDLTaskMessageDNSTime;
        message->_state = kDLTaskStateDNSResolved;
        message->_urlIndex = _index;
        message->_position = parseMetric(dns);
        dispatchDLTaskMessage(message);
    }
    if (!connect.empty() || !ssl.empty()) {
        // Connect and TLS time add up, with a missing one as 0: "30" and "" give 30. A sum of 0 is
        // what marks the connection as reused below.
        const int64_t connectTime = parseMetric(connect) + parseMetric(ssl);
        _connectTimeMs.store(connectTime);
        postState(kDLTaskStateConnected, connectTime);
    }
    if (!sent.empty()) postState(kDLTaskStateSent, parseMetric(sent));
    int64_t timeBeforeResponse = 0;
    if (!beforeResponse.empty()) {
        timeBeforeResponse = parseMetric(beforeResponse);
        postState(kDLTaskStateReceived, timeBeforeResponse);
        _timeBeforeResponseMs.store(timeBeforeResponse);
    }
    // The speed clock starts back when the wait for the response began: at 5,000 ms after a wait
    // of 120 ms, it starts at 4,880.
    _speedCalculator.startCalculate(nowMs() - timeBeforeResponse);
    const int64_t connectTime = _connectTimeMs.load();
    // If no connect time was ever stored the value is negative and the reuse flag stays untouched.
    if (connectTime >= 0) _connectionReused.store(connectTime == 0 ? 1 : 0);
    _timeToResponseUs.store(nowUs() - _startTimeUs.load());
    VLOGD("DealWithMetrics  _connectedTime:%s, connectSSLTime:%s, costTimeMsBeforeResponse:%lld", connect.c_str(),
          ssl.c_str(), static_cast<long long>(_timeToResponseUs.load() / 1000));
    std::lock_guard lock(_textMutex);
    _metric10Text = m.getMetrics(Type::kPeerAddress);
}

// Both ends are inclusive, so 100 to 199 is 100 bytes. An end below 1 counts as open and gives -1.
int64_t DLTask::getExpectContentLength() const { return _rangeEnd < 1 ? -1 : _rangeEnd - _rangeStart + 1; }

// With the end at 199 and the network position at 150, 50 bytes remain. The Content-Length serves
// when no end is known, and -1 means unknown.
int64_t DLTask::getRemainingNetworkBytes() const {
    const int64_t end = readEndPosition();
    const int64_t http = _curHttpPosition.load();
    if (end > 0) return end - http + 1;
    const int64_t length = _contentLength.load();
    if (length >= 1) return length - http;
    return -1;
}

int64_t DLTask::getRecentSpeedAfterConnect(int64_t windowMs, bool cutToReadTime) const {
    int64_t window = windowMs;
    // Keeps the window from reaching back before reading began: 3,000 ms asked for after 800 ms of
    // reading becomes 800.
    if (cutToReadTime) window = std::min(window, getContinuousReadTimeMs());
    return _speedCalculator.CalculateRecentSpeed(window);
}

int64_t DLTask::getContinuousReadTimeMs() const {
    const int64_t start = _readStartTimeMs.load();
    // A start stamp is ignored while connecting, since no answer to the present request is being
    // read yet.
    if (start >= 1 && _state.load() != kDLTaskStateConnecting) return nowMs() - start;
    return -1;
}

int64_t DLTask::getReadTimeMs() const {
    const int64_t start = _responseStartTimeMs.load();
    if (start >= 1 && _state.load() != kDLTaskStateConnecting) return nowMs() - start;
    return -1;
}

int64_t DLTask::getConnectingTimeUs() const {
    const int64_t start = _startTimeUs.load();
    if (_state.load() == kDLTaskStateConnecting && start >= 0) return nowUs() - start;
    return -1;
}

bool DLTask::isConnectTimeout() const {
    // Measured from the last activity rather than from the start, and strictly above the limit.
    return _state.load() == kDLTaskStateConnecting && nowMs() - _lastActiveTimeMs.load() > kConnectTimeoutMs;
}

bool DLTask::isReadTimeout() const {
    return _state.load() == kDLTaskStateDownloading && nowMs() - _lastActiveTimeMs.load() > kReadTimeoutMs;
}

// A running figure while connecting, then the value stored when the response head came: 84,500 µs
// reads as 84 ms.
int64_t DLTask::getCostTimeMsBeforeResponse() const {
    if (_state.load() == kDLTaskStateConnecting) return nowMs() - _lastActiveTimeMs.load();
    return _timeToResponseUs.load() / 1000;
}

int64_t DLTask::getReadDurationUsAfterReuse() const {
    const int64_t reuse = _reuseTimeUs.load();
    if (reuse >= 1 && _state.load() != kDLTaskStateConnecting) return nowUs() - reuse;
    return -1;
}

// Called by the pool under its lock; it only stores a time stamp, so it takes no task lock there.
void DLTask::notifyReused() { _reuseTimeUs.store(nowUs()); }

// Gives 1 when the connection can serve again, 0 when it cannot and -1 when that is not known yet.
// For a length of 1,000, a soft end of 499 inside a range up to 999 gives 0, because body bytes
// would be left unread; a soft end of 999 for that range gives 1.
int32_t DLTask::reusableAfterFinish() const {
    const DLTaskStateType state = _state.load();
    const int64_t length = _contentLength.load();
    if (state == kDLTaskStateConnecting || state == kDLTaskStateRedirect || length < 0) return -1;
    if (!_keepAlive.load()) return 0;
    const int64_t softEnd = _softRangeEnd.load();
    if (softEnd < 0 || softEnd > length) return 1;
    return (_rangeEnd >= 1 && softEnd >= _rangeEnd) ? 1 : 0;
}

int64_t DLTask::getPredictReconnectTimeUs() const {
    auto listener = currentListener();
    if (!listener) return 100000;
    // The slower figure wins: an average of 40 ms and an own connect time of 70 ms predict 70,000
    // µs. Without a usable figure 100 ms is assumed.
    const int64_t value = std::max<int64_t>(listener->getNormalConnectAvgTimeMs(), _connectTimeMs.load());
    if (value < 1) return 100000;
    return value * 1000;
}

// Answers how far ahead a new range may start and still be worth reading up to on this connection:
// about as many bytes as would arrive during a reconnect. The pool compares the result with the
// gap to the asked start.
int64_t DLTask::getContinueReadToleranceWhenReschedule() const {
    const int64_t now = nowUs();
    {
        std::lock_guard lock(_toleranceMutex);
        // A result holds for one second, so repeated scans of the pool agree and stay cheap. The
        // lock is let go before the listener is called below.
        if (_toleranceBytes > 0 && now - _toleranceTimeUs < 1000000) return _toleranceBytes;
    }
    auto listener = currentListener();
    if (!listener) return 0;
    int64_t tolerance = listener->getDefaultContinueReadThreshold();
    const int64_t responseStart = _responseStartTimeMs.load();
    int64_t speed = 0;
    // The task's own speed is used once it has read for 3 s; before that the listener's average
    // stands in. A negative speed means unknown and leaves the listener's default threshold in
    // place.
    if (responseStart >= 1 && _state.load() != kDLTaskStateConnecting && nowMs() - responseStart > 2999) {
        speed = getRecentSpeedAfterConnect(3000, false);
    } else {
        speed = listener->getAverageTaskSpeed(3000000);
    }
    if (speed >= 0) {
        int64_t product = 0;
        // On overflow the product is pinned to the maximum, which the cap below then turns into
        // 512,000.
        if (__builtin_mul_overflow(getPredictReconnectTimeUs(), speed, &product)) {
            product = std::numeric_limits<int64_t>::max();
        }
        // A reconnect of 100,000 µs at a speed of 1,000,000 gives 100,000 bytes. Results are kept
        // between 10,240 and 512,000: a speed of 50,000 would give 5,000 and is raised, one of
        // 6,000,000 would give 600,000 and is lowered.
        tolerance = product < 10240000000LL ? 10240 : std::min<int64_t>(product / 1000000, 512000);
    }
    std::lock_guard lock(_toleranceMutex);
    _toleranceBytes = tolerance;
    _toleranceTimeUs = now;
    return tolerance;
}

}  // namespace dl
