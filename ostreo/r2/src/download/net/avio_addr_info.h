#pragma once

// The address record that the URL layer's DNS-resolve hook fills: up to ten
// IPv4 addresses (network order) and ten IPv6 addresses with their counts, in
// the build's fixed layout. A plain value; no thread rules of its own.

#include <cstddef>
#include <cstdint>

struct AVIOAddrInfo {
    static constexpr int64_t kMaxAddresses = 10;

    uint32_t ipv4[kMaxAddresses];
    uint8_t ipv6[kMaxAddresses][16];
    int64_t ipv4Count;
    int64_t ipv6Count;
};

static_assert(offsetof(AVIOAddrInfo, ipv4) == 0);
static_assert(offsetof(AVIOAddrInfo, ipv6) == 40);
static_assert(offsetof(AVIOAddrInfo, ipv4Count) == 200);
static_assert(offsetof(AVIOAddrInfo, ipv6Count) == 208);
static_assert(sizeof(AVIOAddrInfo) == 216);
