#pragma once

// AES-128-CBC decryption of an HLS item read through the read-through
// callbacks. The HLS demuxer opens an encrypted segment as "crypto+<url>"
// (or "crypto:<url>") with the key and IV as hex texts in its options; the
// segment's bytes still come through the download stack as they are cached
// (encrypted), and this reader turns them into plain bytes on the way to the
// demuxer, dropping the PKCS#7 padding of the last block. One reader per
// opened item, driven from the demuxer's thread only.
//
//   auto reader = AesItemReader::create(keyHex, ivHex, [&](uint8_t* b, int n) { return readEncrypted(b, n); });
//   while ((n = reader->read(buffer, size)) > 0) ...   // AVERROR_EOF at the end

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct AVAES;

namespace velora {

class AesItemReader {
public:
    // Bytes read (> 0), AVERROR_EOF at the end, or another negative error.
    using Source = std::function<int(uint8_t*, int)>;

    static constexpr int kBlockSize = 16;

    // The item URL inside "crypto+<url>" or "crypto:<url>"; none for any
    // other URL.
    static std::optional<std::string> innerUrl(const std::string& url);

    // Null when the key or the IV is not 32 hex digits.
    static std::unique_ptr<AesItemReader> create(const std::string& keyHex, const std::string& ivHex, Source source);

    ~AesItemReader();
    AesItemReader(const AesItemReader&) = delete;
    AesItemReader& operator=(const AesItemReader&) = delete;

    // Plain bytes (> 0), AVERROR_EOF after the last one, AVERROR_INVALIDDATA
    // when the item does not end in whole blocks with a valid padding, or the
    // source's error.
    int read(uint8_t* buffer, int size);

private:
    AesItemReader(AVAES* aes, const uint8_t* iv, Source source);
    // Takes one read of the source; 0 or its error.
    int fill();

    AVAES* _aes;
    uint8_t _iv[kBlockSize];
    Source _source;
    std::vector<uint8_t> _encrypted;  // less than one block, awaiting the rest
    std::vector<uint8_t> _plain;      // decrypted, from _plainStart on
    size_t _plainStart = 0;
    bool _sourceEnded = false;
    int _error = 0;
};

}  // namespace velora
