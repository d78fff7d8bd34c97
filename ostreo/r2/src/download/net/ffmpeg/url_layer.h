#pragma once

// Our HTTP(S) URL layer in the shape of the media framework's private one: open
// with an option dictionary and an interrupt callback, pull reads, status and
// raw response header, a new request on a kept-alive connection, close. Bodies
// come as they are on the wire (never inflated); redirects are returned, never
// followed; TLS is verified against the system store unless a CA file is given.
// One context is used by one thread at a time; the hook setters are thread-safe.

#include <cstdint>

#include "ostreo/r2/src/download/net/avio_addr_info.h"

struct AVDictionary;

namespace net::urllayer {

struct URLContext;

// Called while the layer waits; 1 asks it to stop (the call then returns
// kUrlExit).
struct UrlInterruptCB {
    int (*callback)(void* opaque) = nullptr;
    void* opaque = nullptr;
};

// Addresses a DNS hook hands back (IPv4 and IPv6 in network order).
using AVIOAddrInfo = ::AVIOAddrInfo;

// DNS hook results.
inline constexpr int kDnsResolved = 0;         // the record holds the addresses to use
inline constexpr int kDnsResolveYourself = 2;  // the layer resolves the name itself

// Network-performance hook kinds. Timings are in milliseconds.
inline constexpr int kPerfDnsMs = 1;
inline constexpr int kPerfTcpConnectMs = 2;
inline constexpr int kPerfTlsMs = 3;
inline constexpr int kPerfSendMs = 4;
inline constexpr int kPerfFirstResponseMs = 5;
inline constexpr int kPerfPeerAddress = 6;
inline constexpr int kPerfError = 7;

// Values reported with kPerfError when a connection cannot be made.
inline constexpr int kConnectErrorResolve = -1;
inline constexpr int kConnectErrorConnect = -2;
inline constexpr int kConnectErrorTls = -3;

inline constexpr int kUrlFlagRead = 1;
inline constexpr int kUrlMaxRead = 32768;
// A received block handed over whole by ffurl_read_block.
inline constexpr int kUrlMaxBlock = 131072;
// Body bytes a context holds ahead of its reader at most: past 2 MiB the
// transfer pauses, after at most one more of curl's 256 KiB reads.
inline constexpr int64_t kUrlMaxHeldBytes = (2048 + 256) * 1024;

using DnsResolveCallback = int (*)(const char* host, int port, AVIOAddrInfo* result, const UrlInterruptCB* interrupt);
using NetworkPerfCallback = void (*)(int kind, int64_t value, const char* text, const UrlInterruptCB* interrupt);

// The media framework's "exit" error, returned when the interrupt asked to stop.
int urlExitCode();

// Opens url and reads the response header. Options: "headers" (raw lines,
// CR LF ended), "offset", "end_offset" (one past the last byte), "seekable"
// (0: no Range header without an offset), "http_proxy", "pre_resolve_ip"
// (comma-separated, connect there without resolving), "timeout"
// (microseconds without progress), "support_ipv6", "multiple_requests",
// "ca_file". >= 0 on success (any HTTP status), negative error otherwise.
int ffurl_open(URLContext** context, const char* url, int flags, const UrlInterruptCB* interrupt,
               AVDictionary** options);
// Up to size (at most kUrlMaxRead) body bytes; 0 at the end; negative error.
int ffurl_read(URLContext* context, unsigned char* buffer, int size);
// As ffurl_read, without the copy: *data points at the bytes inside the
// context, valid until the next call on it.
int ffurl_read_direct(URLContext* context, const unsigned char** data, int size);
// As ffurl_read, up to size (at most kUrlMaxBlock) bytes in a block of the
// caller's, freed with free(): a block as it was received changes hands
// without a copy.
int ffurl_read_block(URLContext* context, uint8_t** block, int size);
// Body bytes the next reads return without waiting for the network (0 when
// none); same thread as the reads.
int64_t ffurl_read_ready(URLContext* context);
// The next request on this context's connection (reconnecting if the server
// has closed it); url must have the same scheme, host and port.
int ff_http_do_new_request2(URLContext* context, const char* url, AVDictionary** options);
int ffurl_get_status_code(URLContext* context);
// Raw response header of the last response, lines separated by "\n"; the
// text lives until the next request or close. Null without a response.
const char* ffurl_get_response_header(URLContext* context);
int ffurl_close(URLContext* context);
int ffurl_closep(URLContext** context);

// Each returns the hook it replaced.
DnsResolveCallback set_dns_resolve_callback(DnsResolveCallback callback);
NetworkPerfCallback set_network_perf_callback(NetworkPerfCallback callback);
// CA file used when a request gives no "ca_file"; empty means the system store.
void set_default_ca_file(const char* path);

}  // namespace net::urllayer
