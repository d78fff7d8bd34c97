// The player's URL layer against nginx and the fault server on the loopback.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "ostreo/r2/src/download/net/ffmpeg/url_layer.h"
#include "ostreo/turbo/test_support.h"
#include "tests/support/net_peers.h"

namespace {

using namespace net::urllayer;

const std::string kFile = netpeer::PatternBytes(200000, 7);
// Two long runs of one letter each, which compress extremely well; the gzip test depends on that.
const std::string kText = std::string(50000, 'a') + std::string(50000, 'b');
// Larger than what the layer buffers ahead of its reader.
const std::string kLarge = netpeer::PatternBytes(3 << 20, 11);

// Shares one nginx among all tests of the suite, while options and hooks are set up anew for each
// test. The hooks are global to the process, so each test puts back the ones it found.
class UrlLayerPeerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A plain static pointer, because gtest sets up the suite before any fixture object exists.
    // TearDownTestSuite owns the deletion.
    nginx = new netpeer::NginxPeer(
        {{"file.bin", kFile}, {"a.bin", "first"}, {"b.bin", "second!"}, {"gz/text.txt", kText}, {"large.bin", kLarge}});
  }
  static void TearDownTestSuite() {
    delete nginx;
    nginx = nullptr;
  }
  void SetUp() override {
    gPerf.clear();
    previousPerf = set_network_perf_callback(&UrlLayerPeerTest::RecordPerf);
    // Name resolution starts without a hook in every test; those that need one install it
    // themselves, and TearDown restores the earlier one.
    previousDns = set_dns_resolve_callback(nullptr);
  }
  void TearDown() override {
    set_network_perf_callback(previousPerf);
    set_dns_resolve_callback(previousDns);
    // Frees whatever is left in the dictionary and nulls the pointer, so it is fine for tests that
    // never set an option.
    av_dict_free(&options);
  }

  static void RecordPerf(int kind, int64_t value, const char* text, const UrlInterruptCB*) {
    // The text may be null and is stored as an empty string; it is copied, so the record does not
    // depend on the layer's memory.
    gPerf.push_back({kind, value, text != nullptr ? text : ""});
  }
  // Returns the first record of the kind. A result of 0 can also mean that nothing was reported,
  // so tests compare with error codes or look at the list itself.
  static int64_t PerfValue(int kind) {
    for (const auto& p : gPerf) {
      if (p.kind == kind) return p.value;
    }
    return 0;
  }
  static std::string PerfText(int kind) {
    for (const auto& p : gPerf) {
      if (p.kind == kind) return p.text;
    }
    // Unlike an empty string, this marker tells a missing record from one that carried no text.
    return "<none>";
  }

  // Reads until the layer returns 0 for the end or a negative error code. Both look alike in the
  // returned body, so a caller that cares must pass last.
  static std::string ReadAll(URLContext* c, int* last = nullptr) {
    std::string body;
    unsigned char buffer[kUrlMaxRead];
    for (;;) {
      const int n = ffurl_read(c, buffer, sizeof(buffer));
      if (n <= 0) {
        if (last != nullptr) *last = n;
        return body;
      }
      EXPECT_LE(n, kUrlMaxRead);
      body.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
    }
  }

  struct Perf {
    int kind;
    int64_t value;
    std::string text;
  };
  // Static because the hook is a plain function pointer and has no object to write to. SetUp
  // empties it for each test.
  static inline std::vector<Perf> gPerf;
  static inline netpeer::NginxPeer* nginx = nullptr;
  AVDictionary* options = nullptr;
  NetworkPerfCallback previousPerf = nullptr;
  DnsResolveCallback previousDns = nullptr;
};

TEST_F(UrlLayerPeerTest, RangesByOffsetAndEndOffset) {
  struct Case {
    int64_t offset, endOffset;
    int status;
    std::string body;
  };
  // The end offset is exclusive: 100 and 200 give bytes 100 to 199, 100 in all. An end of 0 means
  // up to the end of the file, so offset 199990 leaves the last 10 of 200000 bytes.
  const Case cases[] = {
      {0, 0, 206, kFile},  // "Range: bytes=0-" unless told not to seek
      {100, 200, 206, kFile.substr(100, 100)},
      {199990, 0, 206, kFile.substr(199990)},
      {0, 1, 206, kFile.substr(0, 1)},
  };
  for (const Case& c : cases) {
    // Starts each case from an empty dictionary, or the end offset of one case would still limit
    // the next.
    av_dict_free(&options);
    av_dict_set_int(&options, "offset", c.offset, 0);
    if (c.endOffset > 0) av_dict_set_int(&options, "end_offset", c.endOffset, 0);
    URLContext* ctx = nullptr;
    ASSERT_EQ(ffurl_open(&ctx, nginx->url("/file.bin").c_str(), kUrlFlagRead, nullptr, &options), 0);
    EXPECT_EQ(ffurl_get_status_code(ctx), c.status) << c.offset;
    EXPECT_EQ(ReadAll(ctx), c.body) << c.offset << "-" << c.endOffset;
    ffurl_closep(&ctx);
    EXPECT_EQ(ctx, nullptr);
  }
  av_dict_free(&options);
  // The name is in lower case to show that the header is recognised whatever its case. HTTP ranges
  // include both ends, so 10-19 is 10 bytes, and the offset of 100 set next must have no effect.
  av_dict_set(&options, "headers", "X-A: 1\r\nrange: bytes=10-19\r\n", 0);
  av_dict_set_int(&options, "offset", 100, 0);
  URLContext* own = nullptr;
  ASSERT_EQ(ffurl_open(&own, nginx->url("/file.bin").c_str(), kUrlFlagRead, nullptr, &options), 0);
  EXPECT_EQ(ReadAll(own), kFile.substr(10, 10));  // the caller's Range header wins
  ffurl_close(own);

  av_dict_free(&options);
  // With seeking off no Range header goes out, so nginx answers 200 with the full length and not
  // 206.
  av_dict_set_int(&options, "seekable", 0, 0);
  URLContext* whole = nullptr;
  ASSERT_EQ(ffurl_open(&whole, nginx->url("/file.bin").c_str(), kUrlFlagRead, nullptr, &options), 0);
  EXPECT_EQ(ffurl_get_status_code(whole), 200);
  const std::string header = ffurl_get_response_header(whole);
  EXPECT_EQ(header.rfind("HTTP/1.1 200", 0), 0u) << header;
  // The leading line break ties the match to the start of a header line.
  EXPECT_NE(header.find("\nContent-Length: 200000"), std::string::npos) << header;
  // Header lines are handed out with bare line feeds, although HTTP ends them with CR LF.
  EXPECT_EQ(header.find('\r'), std::string::npos);
  EXPECT_EQ(ReadAll(whole), kFile);
  ffurl_close(whole);
}

TEST_F(UrlLayerPeerTest, DirectReadsHandOutTheBodyInPlace) {
  URLContext* ctx = nullptr;
  ASSERT_EQ(ffurl_open(&ctx, nginx->url("/large.bin").c_str(), kUrlFlagRead, nullptr, &options), 0);
  const unsigned char* data = nullptr;
  // Bad arguments are refused without using up any of the body; the comparison with the whole file
  // below would show a loss.
  EXPECT_EQ(ffurl_read_direct(ctx, nullptr, 10), AVERROR(EINVAL));
  EXPECT_EQ(ffurl_read_direct(ctx, &data, 0), AVERROR(EINVAL));
  // Direct and copying reads of every size interleave over one body.
  const int sizes[] = {1, 100, kUrlMaxRead, 50000, 7};
  std::string body;
  unsigned char buffer[kUrlMaxRead];
  for (size_t i = 0;; ++i) {
    const int want = sizes[i % std::size(sizes)];
    int n = 0;
    // Every third read copies. Five sizes and a cycle of three share no factor, so within 15
    // rounds each size is used with both kinds of read at each place in the cycle.
    if (i % 3 == 2) {
      n = ffurl_read(ctx, buffer, std::min(want, kUrlMaxRead));
      if (n > 0) body.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
    } else {
      n = ffurl_read_direct(ctx, &data, want);
      // Appended at once, because data points into memory of the layer and the next read may reuse
      // it.
      if (n > 0) body.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    ASSERT_GE(n, 0);
    if (n == 0) break;
    ASSERT_LE(n, std::min(want, kUrlMaxRead));
  }
  EXPECT_EQ(body.size(), kLarge.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 3 MiB each.
  EXPECT_TRUE(body == kLarge);
  ffurl_close(ctx);
}

// Blocks handed over (whole received blocks or copies of a part of one)
// interleave with the in-place and copying reads and lose no byte.
TEST_F(UrlLayerPeerTest, BlockReadsHandOverTheBodyInOrder) {
  URLContext* ctx = nullptr;
  ASSERT_EQ(ffurl_open(&ctx, nginx->url("/large.bin").c_str(), kUrlFlagRead, nullptr, &options), 0);
  uint8_t* block = nullptr;
  // A missing target and a size of zero are errors, not an end of body; a 0 here would look like
  // the end to a reading loop.
  EXPECT_EQ(ffurl_read_block(ctx, nullptr, 10), AVERROR(EINVAL));
  EXPECT_EQ(ffurl_read_block(ctx, &block, 0), AVERROR(EINVAL));
  // Includes sizes beyond both limits, so the layer has to cut requests down, and tiny ones, so it
  // has to split a received block.
  const int sizes[] = {kUrlMaxRead, 1, kUrlMaxBlock, 5000, kUrlMaxRead * 2, 100, kUrlMaxBlock * 2};
  std::string body;
  unsigned char buffer[kUrlMaxRead];
  const unsigned char* data = nullptr;
  for (size_t i = 0;; ++i) {
    const int want = sizes[i % std::size(sizes)];
    // Blocks come whole up to their own bound; the other reads keep theirs.
    int most = std::min(want, kUrlMaxRead);
    int n = 0;
    // Out of four rounds, one reads in place, one copies and two take blocks. With seven sizes the
    // pattern repeats only after 28 rounds, so each size meets every kind of read.
    if (i % 4 == 3) {
      n = ffurl_read_direct(ctx, &data, want);
      if (n > 0) body.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    } else if (i % 4 == 1) {
      n = ffurl_read(ctx, buffer, std::min(want, kUrlMaxRead));
      if (n > 0) body.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
    } else {
      // Only block reads may return up to kUrlMaxBlock, so the bound checked after the branches is
      // raised in this one alone.
      most = std::min(want, kUrlMaxBlock);
      n = ffurl_read_block(ctx, &block, want);
      if (n > 0) {
        body.append(reinterpret_cast<const char*>(block), static_cast<size_t>(n));
        // A block belongs to the caller once it is handed over and must be released with free, not
        // delete. On 0 or an error nothing was handed over, so nothing is freed.
        std::free(block);
      }
    }
    ASSERT_GE(n, 0);
    if (n == 0) break;
    ASSERT_LE(n, most);
  }
  EXPECT_EQ(body.size(), kLarge.size());
  EXPECT_TRUE(body == kLarge);
  ffurl_close(ctx);
}

// A reader that takes its time finds at most the held bound waiting, and
// the bytes of the paused transfer come on in order.
TEST_F(UrlLayerPeerTest, BytesHeldAheadStayWithinTheBound) {
  URLContext* ctx = nullptr;
  ASSERT_EQ(ffurl_open(&ctx, nginx->url("/large.bin").c_str(), kUrlFlagRead, nullptr, &options), 0);
  std::string body;
  int64_t mostHeld = 0;
  for (;;) {
    uint8_t* block = nullptr;
    const int n = ffurl_read_block(ctx, &block, kUrlMaxBlock);
    ASSERT_GE(n, 0);
    if (n == 0) break;
    body.append(reinterpret_cast<const char*>(block), static_cast<size_t>(n));
    std::free(block);
    const int64_t held = ffurl_read_ready(ctx);
    // The n bytes just taken were held by the layer a moment ago, so they are added to what is
    // still waiting before the sum is compared with the bound.
    ASSERT_LE(held + n, kUrlMaxHeldBytes);
    mostHeld = std::max(mostHeld, held + n);
  }
  EXPECT_GT(mostHeld, 0);
  EXPECT_EQ(body.size(), kLarge.size());
  // A transfer that is paused and resumed must neither drop nor repeat bytes; checking the length
  // alone would miss a loss matched by a repeat.
  EXPECT_TRUE(body == kLarge);
  ffurl_close(ctx);
}

// A body left half read is freed with its context.
TEST_F(UrlLayerPeerTest, ClosingWithBlocksPendingFreesThem) {
  URLContext* ctx = nullptr;
  ASSERT_EQ(ffurl_open(&ctx, nginx->url("/large.bin").c_str(), kUrlFlagRead, nullptr, &options), 0);
  uint8_t* block = nullptr;
  // Asks for a small first part of a 3 MiB body, so most of it is still unread when the context is
  // closed.
  const int n = ffurl_read_block(ctx, &block, kUrlMaxRead);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::memcmp(block, kLarge.data(), static_cast<size_t>(n)), 0);
  // The block is no longer part of the context, so it is freed here, apart from the close that
  // follows.
  std::free(block);
  ffurl_close(ctx);
}

// What the layer says is ready comes out while the interrupt asks to stop:
// no read of it waits for the network.
TEST_F(UrlLayerPeerTest, ReadyBytesAreServedWithoutTheNetwork) {
  // A null context has nothing ready and gives 0, not an error.
  EXPECT_EQ(ffurl_read_ready(nullptr), 0);
  std::atomic<int> stop{0};
  UrlInterruptCB interrupt;
  // A lambda without captures converts to the plain function pointer the layer expects; the flag
  // reaches it through opaque.
  interrupt.callback = [](void* opaque) { return static_cast<std::atomic<int>*>(opaque)->load(); };
  interrupt.opaque = &stop;
  URLContext* ctx = nullptr;
  ASSERT_EQ(ffurl_open(&ctx, nginx->url("/large.bin").c_str(), kUrlFlagRead, &interrupt, &options), 0);
  std::string body;
  const unsigned char* data = nullptr;
  int64_t ready = 0;
  // How much arrives ahead of the reader depends on timing, so this reads on until some bytes are
  // held. If the body ends first, the assertion in the loop reports it.
  while (ready == 0) {
    const int n = ffurl_read_direct(ctx, &data, kUrlMaxRead);
    ASSERT_GT(n, 0) << "the body ended before bytes were ever held ahead";
    body.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    ready = ffurl_read_ready(ctx);
    ASSERT_GE(ready, 0);
  }
  // From here on a read that had to wait for the network would be interrupted and return an error,
  // so each success below proves that the bytes came from memory.
  stop.store(1);
  for (int64_t left = ready; left > 0;) {
    const int n = ffurl_read_direct(ctx, &data, kUrlMaxRead);
    ASSERT_GT(n, 0);
    // A read may return less than asked for but never more than was announced; otherwise the count
    // in left would drop below zero.
    ASSERT_LE(n, left);
    body.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    left -= n;
  }
  // Exactly the announced number of bytes has been taken, and none were added behind them while
  // the stop was asked for.
  EXPECT_EQ(ffurl_read_ready(ctx), 0);
  // Only the part read so far is compared, since the test stops in the middle of the body.
  EXPECT_TRUE(body == kLarge.substr(0, body.size()));
  ffurl_close(ctx);
}

TEST_F(UrlLayerPeerTest, RedirectIsReturnedNotFollowed) {
  URLContext* ctx = nullptr;
  // Without this option the layer could go on to the target, and the test would see the file's
  // status and not the 302.
  av_dict_set_int(&options, "forbid_auto_redirect", 1, 0);
  ASSERT_EQ(ffurl_open(&ctx, nginx->url("/redirect").c_str(), kUrlFlagRead, nullptr, &options), 0);
  EXPECT_EQ(ffurl_get_status_code(ctx), 302);
  EXPECT_NE(std::string(ffurl_get_response_header(ctx)).find("/file.bin"), std::string::npos);
  const std::string body = ReadAll(ctx);
  // The body read is the redirect's own page. The first 64 bytes of the target would appear in it
  // if the redirect had been followed.
  EXPECT_EQ(body.find(kFile.substr(0, 64)), std::string::npos);
  ffurl_close(ctx);
}

TEST_F(UrlLayerPeerTest, SecondRequestOnTheSameConnection) {
  // Keeps the connection open after the first body, which the second request on the same context
  // needs.
  av_dict_set(&options, "multiple_requests", "1", 0);
  URLContext* ctx = nullptr;
  ASSERT_EQ(ffurl_open(&ctx, nginx->url("/a.bin").c_str(), kUrlFlagRead, nullptr, &options), 0);
  // The body must be read to its end before a new request can use the connection; the next test
  // shows the refusal otherwise.
  EXPECT_EQ(ReadAll(ctx), "first");
  // The refusal must also leave the context usable, because the request after it still goes out on
  // the old connection.
  EXPECT_LT(ff_http_do_new_request2(ctx, "http://localhost:1/b.bin", &options), 0);  // another origin
  ASSERT_EQ(ff_http_do_new_request2(ctx, nginx->url("/b.bin").c_str(), &options), 0);
  EXPECT_EQ(ffurl_get_status_code(ctx), 206);
  EXPECT_EQ(ReadAll(ctx), "second!");
  ffurl_close(ctx);

  std::string connA, connB;
  for (const std::string& line : nginx->accessLog()) {
    // The log lines begin with a connection id, the number of the request on that connection and
    // the path.
    std::istringstream in(line);
    std::string conn, count, uri;
    in >> conn >> count >> uri;
    if (uri == "/a.bin") connA = conn + " " + count;
    if (uri == "/b.bin") connB = conn + " " + count;
  }
  ASSERT_FALSE(connA.empty());
  // The same connection id with request number 2 proves reuse. If a.bin was logged as "7 1", b.bin
  // must be "7 2".
  EXPECT_EQ(connA.substr(0, connA.find(' ')) + " 2", connB);
  EXPECT_EQ(connA.substr(connA.find(' ')), " 1");
}

TEST_F(UrlLayerPeerTest, NewRequestRefusedBeforeTheBodyEnded) {
  av_dict_set(&options, "multiple_requests", "1", 0);
  URLContext* ctx = nullptr;
  ASSERT_EQ(ffurl_open(&ctx, nginx->url("/file.bin").c_str(), kUrlFlagRead, nullptr, &options), 0);
  unsigned char buffer[100];
  // Takes 100 of 200000 bytes. The rest is still due on this connection, and a new answer could
  // not be told apart from it.
  ASSERT_EQ(ffurl_read(ctx, buffer, sizeof(buffer)), 100);
  EXPECT_LT(ff_http_do_new_request2(ctx, nginx->url("/a.bin").c_str(), &options), 0);
  ffurl_close(ctx);
}

TEST_F(UrlLayerPeerTest, GzipBodyComesAsWireBytes) {
  av_dict_set(&options, "headers", "Accept-Encoding: gzip\r\n", 0);
  // Leaves out the Range header that is otherwise sent, so the request is for the whole text.
  av_dict_set_int(&options, "seekable", 0, 0);
  URLContext* ctx = nullptr;
  ASSERT_EQ(ffurl_open(&ctx, nginx->url("/gz/text.txt").c_str(), kUrlFlagRead, nullptr, &options), 0);
  const std::string header = ffurl_get_response_header(ctx);
  EXPECT_NE(header.find("Content-Encoding: gzip"), std::string::npos) << header;
  const std::string body = ReadAll(ctx);
  ASSERT_GE(body.size(), 2u);
  // A gzip stream begins with the bytes 0x1f 0x8b, so finding them shows that the layer did not
  // unpack the body.
  EXPECT_EQ(static_cast<unsigned char>(body[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(body[1]), 0x8b);
  // The text has 100000 bytes, so the body must be below 10000; plain text would fail this
  // clearly.
  EXPECT_LT(body.size(), kText.size() / 10);
  ffurl_close(ctx);
}

TEST_F(UrlLayerPeerTest, TlsVerifiedAgainstTheGivenCaAlsoWithPreResolvedAddress) {
  const std::string tls = "https://localhost:" + std::to_string(nginx->tlsPort()) + "/a.bin";
  struct Case {
    std::string url;
    std::string ca;
    std::string preResolve;
    bool ok;
  };
  // The first two rows succeed with and without a pre-resolved address. Each later row breaks one
  // thing: the CA is not given, the host is not in the certificate, or the certificate is
  // self-signed. The address replaces the lookup only; the name is still checked.
  const Case cases[] = {
      {tls, nginx->caFile(), "", true},
      {tls, nginx->caFile(), "127.0.0.1", true},
      {tls, "", "", false},  // the system store does not know the test CA
      {"https://media.test:" + std::to_string(nginx->tlsPort()) + "/a.bin", nginx->caFile(), "127.0.0.1",
       false},  // the certificate does not name the host
      {"https://127.0.0.1:" + std::to_string(nginx->selfSignedPort()) + "/a.bin", nginx->caFile(), "", false},
  };
  for (const Case& c : cases) {
    gPerf.clear();
    // Needed before each row, or the CA file of the second row would still be set in the third,
    // which must fail for lack of it.
    av_dict_free(&options);
    if (!c.ca.empty()) av_dict_set(&options, "ca_file", c.ca.c_str(), 0);
    if (!c.preResolve.empty()) av_dict_set(&options, "pre_resolve_ip", c.preResolve.c_str(), 0);
    URLContext* ctx = nullptr;
    const int ret = ffurl_open(&ctx, c.url.c_str(), kUrlFlagRead, nullptr, &options);
    if (c.ok) {
      ASSERT_EQ(ret, 0) << c.url;
      EXPECT_EQ(ReadAll(ctx), "first");
      EXPECT_EQ(PerfText(kPerfPeerAddress), "127.0.0.1");
    } else {
      EXPECT_LT(ret, 0) << c.url;
      EXPECT_EQ(ctx, nullptr);
      // Tells a refused certificate from a failed lookup or connect, which would also make the
      // open return a negative value.
      EXPECT_EQ(PerfValue(kPerfError), kConnectErrorTls) << c.url;
    }
    // Runs for the failed rows too, where ctx is null.
    ffurl_close(ctx);
  }
}

// The hook is a plain function pointer, so what it was asked and what it should answer are kept in
// globals.
int gDnsHookCalls = 0;
std::string gDnsHookHost;
int gDnsHookPort = 0;
int gDnsHookResult = kDnsResolved;

int TestDnsHook(const char* host, int port, AVIOAddrInfo* result, const UrlInterruptCB*) {
  ++gDnsHookCalls;
  gDnsHookHost = host;
  gDnsHookPort = port;
  if (gDnsHookResult == kDnsResolved) {
    const uint8_t loopback[4] = {127, 0, 0, 1};
    // The address is stored in network byte order, so the four bytes are copied as they are
    // written and not built as an integer.
    std::memcpy(&result->ipv4[0], loopback, 4);
    // Filled in only when the hook claims success; for other results the layer gets an empty
    // answer.
    result->ipv4Count = 1;
  }
  return gDnsHookResult;
}

TEST_F(UrlLayerPeerTest, DnsHookIsAskedBeforeConnecting) {
  set_dns_resolve_callback(&TestDnsHook);
  const std::string port = std::to_string(nginx->port());
  struct Case {
    std::string url;
    int hookResult;
    int calls;
    bool ok;
  };
  // The first row needs the hook's address, as names under .test are reserved and not in public
  // DNS. The second hands the lookup back to the layer. The last two share the hook result 4: it
  // fails the open for a name but does nothing for a literal address, since the hook is not
  // called.
  const Case cases[] = {
      {"http://media.test:" + port + "/a.bin", kDnsResolved, 1, true},
      {"http://localhost:" + port + "/a.bin", kDnsResolveYourself, 1, true},
      {"http://media.test:" + port + "/a.bin", 4, 1, false},
      {"http://127.0.0.1:" + port + "/a.bin", 4, 0, true},  // literals are not resolved
  };
  for (const Case& c : cases) {
    gDnsHookCalls = 0;
    gDnsHookResult = c.hookResult;
    gPerf.clear();
    URLContext* ctx = nullptr;
    const int ret = ffurl_open(&ctx, c.url.c_str(), kUrlFlagRead, nullptr, &options);
    // Checked for failed opens as well: a refusal by the hook must not make the layer ask a second
    // time.
    EXPECT_EQ(gDnsHookCalls, c.calls) << c.url;
    if (c.ok) {
      ASSERT_EQ(ret, 0) << c.url;
      EXPECT_EQ(ReadAll(ctx), "first");
    } else {
      EXPECT_LT(ret, 0);
      // The failure is reported as one of resolving, so the hook's refusal stopped the open before
      // any connect.
      EXPECT_EQ(PerfValue(kPerfError), kConnectErrorResolve);
    }
    ffurl_close(ctx);
  }
  // The hook was last called in the third row, as the literal address did not reach it, so this is
  // the port from that URL.
  EXPECT_EQ(gDnsHookPort, nginx->port());

  // A pre-resolved address skips the hook and connects without resolving.
  gDnsHookCalls = 0;
  av_dict_set(&options, "pre_resolve_ip", "127.0.0.1", 0);
  URLContext* ctx = nullptr;
  ASSERT_EQ(ffurl_open(&ctx, ("http://media.test:" + port + "/a.bin").c_str(), kUrlFlagRead, nullptr, &options), 0);
  // The hook is still installed and its result is still 4 from the last row, so asking it would
  // have failed the open.
  EXPECT_EQ(gDnsHookCalls, 0);
  EXPECT_EQ(ReadAll(ctx), "first");
  ffurl_close(ctx);
}

TEST_F(UrlLayerPeerTest, PerfHookReportsTimingsAndPeer) {
  URLContext* ctx = nullptr;
  ASSERT_EQ(ffurl_open(&ctx, nginx->url("/a.bin").c_str(), kUrlFlagRead, nullptr, &options), 0);
  std::vector<int> kinds;
  for (const auto& p : gPerf) {
    kinds.push_back(p.kind);
    // The kinds up to kPerfFirstResponseMs carry times. They may be 0 on the loopback, where a
    // step can take less than a millisecond, but not negative.
    if (p.kind <= kPerfFirstResponseMs) {
      EXPECT_GE(p.value, 0);
    }
  }
  // Compares the whole list, so it checks the order, that no kind is reported twice and that a
  // good open reports no error.
  EXPECT_EQ(kinds, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(PerfText(kPerfPeerAddress), "127.0.0.1");
  ffurl_close(ctx);

  gPerf.clear();
  // No server of this test listens on the port, so the connect is refused quickly and needs no
  // timeout.
  const int closedPort = netpeer::FreePort();
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort) + "/";
  EXPECT_LT(ffurl_open(&ctx, refused.c_str(), kUrlFlagRead, nullptr, &options), 0);
  EXPECT_EQ(PerfValue(kPerfError), kConnectErrorConnect);
  EXPECT_NE(PerfText(kPerfError), "");
}

TEST_F(UrlLayerPeerTest, LocalSchemesAreRefused) {
  URLContext* ctx = nullptr;
  // Covers a bare path, which has no scheme at all, and ftp, which is remote but not a protocol
  // this layer opens.
  for (const char* url : {"file:///etc/hostname", "cachedfile:///tmp/x", "/etc/hostname", "ftp://127.0.0.1/"}) {
    EXPECT_LT(ffurl_open(&ctx, url, kUrlFlagRead, nullptr, &options), 0) << url;
    EXPECT_EQ(ctx, nullptr);
  }
}

// Reuses the helpers and the hook handling of the base fixture, but with the fault server as its
// peer.
class FaultServerTest : public UrlLayerPeerTest {
 protected:
  // Hides the base version, so no nginx is started for this suite and its pointer stays null;
  // tests here must use url() and not nginx. The raw pointer taken from release is deleted in
  // TearDownTestSuite.
  static void SetUpTestSuite() { faults = netpeer::StartFaultServer().release(); }
  static void TearDownTestSuite() {
    delete faults;
    faults = nullptr;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(faults->port()) + path; }
  static inline netpeer::PeerProcess* faults = nullptr;
};

TEST_F(FaultServerTest, BodyEndings) {
  struct Case {
    std::string path;
    int status;
    size_t bytes;
    bool error;
  };
  // Opening succeeds in every row, since the headers arrive intact; the differences show up while
  // the body is read. A status such as 202, or a 302 without a target, is passed on and is no
  // error of the layer.
  const Case cases[] = {
      {"/short", 200, 999, false},  // ends; the caller's length check tells
      {"/cut", 200, 50, true},      // a cut chunked body is an error
      {"/accepted", 202, 5, false}, {"/noloc", 302, 0, false}, {"/close", 200, 10, false},
  };
  for (const Case& c : cases) {
    URLContext* ctx = nullptr;
    ASSERT_EQ(ffurl_open(&ctx, url(c.path).c_str(), kUrlFlagRead, nullptr, &options), 0) << c.path;
    EXPECT_EQ(ffurl_get_status_code(ctx), c.status) << c.path;
    int last = 0;
    EXPECT_EQ(ReadAll(ctx, &last).size(), c.bytes) << c.path;
    // The bytes before a break are still delivered: /cut gives 50 bytes and then a negative code,
    // while the others finish with 0.
    EXPECT_EQ(last < 0, c.error) << c.path << " " << last;
    ffurl_close(ctx);
  }
}

// Atomic because the stopper thread sets it while the layer polls it from the reading thread.
std::atomic<bool> gStopNow{false};
int StopWhenAsked(void*) { return gStopNow.load() ? 1 : 0; }

TEST_F(FaultServerTest, InterruptEndsBlockedReadAndHeaderWait) {
  for (const char* path : {"/stall", "/stallhead"}) {
    // Cleared for each path, or the stop left over from the first would end the second at once.
    gStopNow = false;
    UrlInterruptCB interrupt;
    interrupt.callback = &StopWhenAsked;
    URLContext* ctx = nullptr;
    // The server never sends more: the stop is asked for once this thread
    // sleeps in the header wait or in the read after the first bytes.
    const uint64_t self = static_cast<uint64_t>(gettid());
    std::atomic<bool> blocking{false};
    std::thread stopper([&] {
      // Both conditions are needed. The thread can already sleep while it connects, before the
      // flag is set, and the flag is set shortly before the thread sleeps in the wait under test.
      turbo::testkit::waitUntil([&] { return blocking.load() && turbo::testkit::kernelThreadAsleep(self); },
                                std::chrono::seconds(60));
      // Set even when the wait above gives up after 60 seconds, so the blocked call is released
      // and the test cannot hang.
      gStopNow = true;
    });
    // For /stallhead the open itself blocks, so the flag must be up before it. For /stall it is
    // raised later, after the first 100 bytes have been read.
    blocking = std::string(path) == "/stallhead";
    int ret = ffurl_open(&ctx, url(path).c_str(), kUrlFlagRead, &interrupt, &options);
    if (ret == 0) {
      unsigned char buffer[kUrlMaxRead];
      EXPECT_EQ(ffurl_read(ctx, buffer, sizeof(buffer)), 100);
      blocking = true;
      ret = ffurl_read(ctx, buffer, sizeof(buffer));
    }
    // Joined before the checks, because the thread uses local variables of this round and must be
    // gone before they are.
    stopper.join();
    // The interrupt has a code of its own, the same whether it ended the open or a read.
    EXPECT_EQ(ret, urlExitCode()) << path;
    ffurl_close(ctx);
  }
}

TEST_F(FaultServerTest, StallPastTheTimeoutFails) {
  av_dict_set_int(&options, "timeout", 200000, 0);
  URLContext* ctx = nullptr;
  ASSERT_EQ(ffurl_open(&ctx, url("/stall").c_str(), kUrlFlagRead, nullptr, &options), 0);
  unsigned char buffer[kUrlMaxRead];
  // The bytes sent before the stall arrive normally, so only the second read runs into the
  // timeout.
  EXPECT_EQ(ffurl_read(ctx, buffer, sizeof(buffer)), 100);
  const auto start = std::chrono::steady_clock::now();
  const int ret = ffurl_read(ctx, buffer, sizeof(buffer));
  EXPECT_LT(ret, 0);
  // No interrupt was given, so the caller must be able to tell this failure from a requested stop.
  EXPECT_NE(ret, urlExitCode());
  // A hang guard: the server stays silent for an hour.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  ffurl_close(ctx);
}

}  // namespace
