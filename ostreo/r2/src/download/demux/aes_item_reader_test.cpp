#include "ostreo/r2/src/download/demux/aes_item_reader.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/aes.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace velora {
namespace {

const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f";
const std::string kIvHex = "F0E0D0C0B0A090807060504030201000";

std::vector<uint8_t> fromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// What a packager writes: CBC over the PKCS#7-padded item (unpadded items
// must be whole blocks).
std::vector<uint8_t> encrypt(std::vector<uint8_t> plain, bool pad = true) {
    if (pad) plain.insert(plain.end(), 16 - plain.size() % 16, static_cast<uint8_t>(16 - plain.size() % 16));
    const auto key = fromHex(kKeyHex);
    auto iv = fromHex(kIvHex);
    AVAES* aes = av_aes_alloc();
    av_aes_init(aes, key.data(), 128, 0);
    std::vector<uint8_t> out(plain.size());
    av_aes_crypt(aes, out.data(), plain.data(), static_cast<int>(plain.size() / 16), iv.data(), 0);
    av_free(aes);
    return out;
}

// Serves `data` in pieces of at most `chunk`, then `end`.
AesItemReader::Source sourceOf(std::vector<uint8_t> data, int chunk, int end = AVERROR_EOF) {
    auto at = std::make_shared<size_t>(0);
    return [data = std::move(data), chunk, end, at](uint8_t* buffer, int size) {
        if (*at >= data.size()) return end;
        const size_t n = std::min({data.size() - *at, static_cast<size_t>(chunk), static_cast<size_t>(size)});
        std::memcpy(buffer, data.data() + *at, n);
        *at += n;
        return static_cast<int>(n);
    };
}

// Reads to the end; the last result is left in `last`.
std::vector<uint8_t> readAll(AesItemReader& reader, int readSize, int& last) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(static_cast<size_t>(readSize));
    while ((last = reader.read(buffer.data(), readSize)) > 0)
        out.insert(out.end(), buffer.begin(), buffer.begin() + last);
    return out;
}

TEST(AesItemReaderTest, DecryptsWhateverTheSizesOfItemPiecesAndReads) {
    std::mt19937 random(7);
    for (const size_t length : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{32}, size_t{100003}}) {
        std::vector<uint8_t> plain(length);
        for (auto& b : plain) b = static_cast<uint8_t>(random());
        const auto encrypted = encrypt(plain);
        for (const int chunk : {1, 7, 16, 40000}) {
            for (const int readSize : {1, 16, 32768}) {
                auto reader = AesItemReader::create(kKeyHex, kIvHex, sourceOf(encrypted, chunk));
                ASSERT_NE(reader, nullptr);
                int last = 0;
                const auto got = readAll(*reader, readSize, last);
                EXPECT_EQ(last, AVERROR_EOF) << length << " " << chunk << " " << readSize;
                EXPECT_TRUE(got == plain) << length << " " << chunk << " " << readSize << ": " << got.size();
            }
        }
    }
}

TEST(AesItemReaderTest, ABrokenItemIsAnErrorNotData) {
    const std::vector<uint8_t> plain(40, 'p');
    auto truncated = encrypt(plain);
    truncated.pop_back();
    // Unpadded items whose last plain byte is no valid padding length.
    std::vector<uint8_t> zeroEnd(32, 'z');
    zeroEnd.back() = 0;
    std::vector<uint8_t> longEnd(32, 'z');
    longEnd.back() = 17;
    struct Case {
        const char* name;
        std::vector<uint8_t> item;
        int end;
        int expected;
    };
    const Case cases[] = {
        {"not whole blocks", truncated, AVERROR_EOF, AVERROR_INVALIDDATA},
        {"padding 0", encrypt(zeroEnd, false), AVERROR_EOF, AVERROR_INVALIDDATA},
        {"padding 17", encrypt(longEnd, false), AVERROR_EOF, AVERROR_INVALIDDATA},
        {"source interrupted", encrypt(plain), AVERROR_EXIT, AVERROR_EXIT},
    };
    for (const auto& c : cases) {
        auto reader = AesItemReader::create(kKeyHex, kIvHex, sourceOf(c.item, 16, c.end));
        ASSERT_NE(reader, nullptr) << c.name;
        int last = 0;
        const auto got = readAll(*reader, 8, last);
        EXPECT_EQ(last, c.expected) << c.name;
        // The last block never reaches the caller before the item's end.
        EXPECT_LE(got.size() + 16, c.item.size()) << c.name;
        uint8_t byte = 0;
        EXPECT_EQ(reader->read(&byte, 1), c.expected) << c.name << ": the error stays";
    }
}

TEST(AesItemReaderTest, KeyAndIvMustBeThirtyTwoHexDigits) {
    const auto source = sourceOf({}, 16);
    EXPECT_NE(AesItemReader::create(kKeyHex, kIvHex, source), nullptr);
    for (const std::string bad : {"", "000102030405060708090a0b0c0d0e0", "000102030405060708090a0b0c0d0e0f0",
                                  "000102030405060708090a0b0c0d0e0g", "0x0102030405060708090a0b0c0d0e0f"}) {
        EXPECT_EQ(AesItemReader::create(bad, kIvHex, source), nullptr) << bad;
        EXPECT_EQ(AesItemReader::create(kKeyHex, bad, source), nullptr) << bad;
    }
    EXPECT_EQ(AesItemReader::create(kKeyHex, kIvHex, nullptr), nullptr);
}

TEST(AesItemReaderTest, InnerUrlOfTheCryptoForms) {
    const std::pair<std::string, std::string> cases[] = {
        {"crypto+http://h/v/s0.ts?t=1", "http://h/v/s0.ts?t=1"},
        {"crypto:/tmp/v/s0.ts", "/tmp/v/s0.ts"},
        {"http://h/v/crypto+s0.ts", ""},
        {"cryptos://h/v/s0.ts", ""},
        {"crypto+", ""},
        {"crypto", ""},
    };
    for (const auto& [url, inner] : cases) {
        const auto got = AesItemReader::innerUrl(url);
        EXPECT_EQ(got.value_or(""), inner) << url;
        EXPECT_EQ(got.has_value(), !inner.empty()) << url;
    }
}

}  // namespace
}  // namespace velora
