#include "ostreo/r2/src/download/demux/aes_item_reader.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/aes.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace velora {
namespace {

constexpr int kAesSourceChunk = 32768;

bool hexBlock(const std::string& text, uint8_t* out) {
    if (text.size() != 2 * AesItemReader::kBlockSize) return false;
    for (int i = 0; i < AesItemReader::kBlockSize; ++i) {
        int value = 0;
        for (int j = 0; j < 2; ++j) {
            const char c = text[static_cast<size_t>(2 * i + j)];
            int digit = 0;
            if (c >= '0' && c <= '9') {
                digit = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                digit = c - 'a' + 10;
            } else if (c >= 'A' && c <= 'F') {
                digit = c - 'A' + 10;
            } else {
                return false;
            }
            value = value * 16 + digit;
        }
        out[i] = static_cast<uint8_t>(value);
    }
    return true;
}

}  // namespace

std::optional<std::string> AesItemReader::innerUrl(const std::string& url) {
    static constexpr char kPrefix[] = "crypto";
    constexpr size_t n = sizeof(kPrefix) - 1;
    if (url.size() <= n + 1 || url.compare(0, n, kPrefix) != 0) return std::nullopt;
    if (url[n] != '+' && url[n] != ':') return std::nullopt;
    return url.substr(n + 1);
}

std::unique_ptr<AesItemReader> AesItemReader::create(const std::string& keyHex, const std::string& ivHex,
                                                     Source source) {
    uint8_t key[kBlockSize];
    uint8_t iv[kBlockSize];
    if (!source || !hexBlock(keyHex, key) || !hexBlock(ivHex, iv)) return nullptr;
    AVAES* aes = av_aes_alloc();
    if (aes == nullptr) return nullptr;
    if (av_aes_init(aes, key, 128, 1) != 0) {
        av_free(aes);
        return nullptr;
    }
    return std::unique_ptr<AesItemReader>(new AesItemReader(aes, iv, std::move(source)));
}

AesItemReader::AesItemReader(AVAES* aes, const uint8_t* iv, Source source) : _aes(aes), _source(std::move(source)) {
    std::memcpy(_iv, iv, kBlockSize);
}

AesItemReader::~AesItemReader() { av_free(_aes); }

int AesItemReader::read(uint8_t* buffer, int size) {
    if (size <= 0) return 0;
    for (;;) {
        if (_error != 0) return _error;
        const size_t available = _plain.size() - _plainStart;
        // The last block carries the padding: it waits for the source's end.
        const size_t releasable =
            _sourceEnded ? available : (available > kBlockSize ? available - kBlockSize : size_t{0});
        if (releasable > 0) {
            const size_t n = std::min(releasable, static_cast<size_t>(size));
            std::memcpy(buffer, _plain.data() + _plainStart, n);
            _plainStart += n;
            return static_cast<int>(n);
        }
        if (_sourceEnded) return AVERROR_EOF;
        _error = fill();
    }
}

int AesItemReader::fill() {
    uint8_t chunk[kAesSourceChunk];
    const int n = _source(chunk, kAesSourceChunk);
    if (n == AVERROR_EOF || n == 0) {
        const size_t available = _plain.size() - _plainStart;
        if (!_encrypted.empty()) return AVERROR_INVALIDDATA;
        if (available > 0) {
            const uint8_t padding = _plain.back();
            if (padding < 1 || padding > kBlockSize || padding > available) return AVERROR_INVALIDDATA;
            _plain.resize(_plain.size() - padding);
        }
        _sourceEnded = true;
        return 0;
    }
    if (n < 0) return n;
    _encrypted.insert(_encrypted.end(), chunk, chunk + n);
    const size_t whole = _encrypted.size() / kBlockSize * kBlockSize;
    if (whole == 0) return 0;
    _plain.erase(_plain.begin(), _plain.begin() + static_cast<std::ptrdiff_t>(_plainStart));
    _plainStart = 0;
    const size_t at = _plain.size();
    _plain.resize(at + whole);
    av_aes_crypt(_aes, _plain.data() + at, _encrypted.data(), static_cast<int>(whole / kBlockSize), _iv, 1);
    _encrypted.erase(_encrypted.begin(), _encrypted.begin() + static_cast<std::ptrdiff_t>(whole));
    return 0;
}

}  // namespace velora
