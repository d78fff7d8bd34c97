#include "ostreo/r2/src/common/city_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace ostreo {
namespace {

// The published CityHash 1.1 reference values are computed over this
// pseudo-random megabyte.
std::vector<char> referenceData() {
    constexpr uint64_t k0 = 0xc3a5c85c97cb3127ULL;
    std::vector<char> data(1 << 20);
    uint64_t a = 9, b = 777;
    for (size_t i = 0; i < data.size(); ++i) {
        a += b;
        b += a;
        a = (a ^ (a >> 41)) * k0;
        b = (b ^ (b >> 41)) * k0 + i;
        data[i] = static_cast<char>(static_cast<uint8_t>(b >> 37));
    }
    return data;
}

TEST(CityHashTest, MatchesPublishedValues) {
    struct Row {
        size_t offset, length;
        uint64_t expected;
    };
    const std::vector<char> data = referenceData();
    // Lengths cover every internal branch: 0-16, 17-32, 33-64 and longer.
    for (const Row& row :
         {Row{0, 0, 0x9ae16a3b2f90404fULL}, Row{1, 1, 0x541150e87f415e96ULL}, Row{4, 2, 0xf3786a4b25827c1ULL},
          Row{100, 10, 0x236827beae282a46ULL}, Row{400, 20, 0x4182832b52d63735ULL},
          Row{1600, 40, 0x4ec0b54cf1566affULL}, Row{10000, 100, 0x6369163565814de6ULL},
          Row{88804, 298, 0x74c0b8a6821faafeULL}, Row{0, 1 << 20, 0x5fb5e48ac7b7fa4fULL}}) {
        EXPECT_EQ(cityHash64(std::string_view(data.data() + row.offset, row.length)), row.expected)
            << "length " << row.length;
    }
}

}  // namespace
}  // namespace ostreo
