#pragma once

// The proxy answer a range task asks its listener for: the task fills in the
// URL, the listener the rest. A plain value, used by one thread at a time.

#include <cstdint>
#include <string>

namespace net::qo {

// Value of ns_proxy_info::type for an HTTP proxy; other values mean none.
inline constexpr int32_t kProxyTypeHttp = 1;

struct ns_proxy_info {
    std::string url;
    int32_t type = 0;
    int32_t port = 0;
    std::string host;
    // Raw header lines ("Name: value\r\n" each) the proxy needs.
    std::string extraHeaders;
};

}  // namespace net::qo
