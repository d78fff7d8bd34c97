/*
 * Sends HTTP/1.1 requests through libcurl and hands each answer back as a Response with a readable
 * body. Create checks proxies, TLS material and the local address once and keeps the results in
 * Impl. Send validates the request, takes a curl handle from the idle pool, sets its options and
 * runs it, while the callbacks fill one HttpClientTransfer with status, headers and body blocks.
 * Afterwards Send turns that record and curl's code into a response, a response whose body ends in
 * a failure, or an error. The idle pool is what concurrent sends change, under a mutex.
 */
#include "sylvane/sdk/kettu/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "sylvane/sdk/kettu/errors.h"
#include "sylvane/sdk/kettu/sdk_error.h"

namespace sylvane::sdk::kettu {
namespace {

// libcurl's global set-up must come before its other calls, and not every build allows it to run
// in two threads at once. Create and Validate both start here, whichever a program reaches first.
void HttpClientGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HttpClientUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct HttpClientSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct HttpClientBioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct HttpClientX509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct HttpClientPkeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct HttpClientStoreDeleter {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct HttpClientInfoStackDeleter {
  void operator()(STACK_OF(X509_INFO) * s) const { sk_X509_INFO_pop_free(s, X509_INFO_free); }
};

// The BIO reads the string's bytes in place, so pem must stay alive and unchanged while the BIO is
// in use.
std::unique_ptr<BIO, HttpClientBioDeleter> HttpClientMemBio(const std::string& pem) {
  return std::unique_ptr<BIO, HttpClientBioDeleter>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

std::string HttpClientBase64(const std::string& bytes) {
  // Four characters for every started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing zero byte, which lands on the string's own terminator
  // and is not counted in n.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n < 0 ? 0 : n));
  return out;
}

// Go-like method text for errors: "Post", "Get".
std::string HttpClientMethodTitle(const std::string& method) {
  std::string out;
  for (std::size_t i = 0; i < method.size(); ++i) {
    const auto c = static_cast<unsigned char>(method[i]);
    out.push_back(static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c)));
  }
  return out;
}

// The URL without its query, so signed query values never reach error texts.
std::string HttpClientUrlForError(const std::string& url) {
  const auto q = url.find('?');
  return q == std::string::npos ? url : url.substr(0, q);
}

struct HttpClientProxy {
  std::string url;
  // "Proxy-Authorization" value for an HTTP(S) proxy with a user in its URL.
  // It is sent by us, not by the library: with a SOCKS5 hop in front, the
  // library would offer the SOCKS5 credentials to the HTTP proxy instead.
  std::optional<std::string> basic_auth;
};

// A proxy URL text checked and normalised: a scheme is required among the
// ones the client speaks. A SOCKS5 URL keeps its user and password (libcurl
// sends them to that proxy only); an HTTP(S) proxy's go into basic_auth.
clienterror::Result<HttpClientProxy> HttpClientCheckProxyUrl(const std::string& text, bool socks_only) {
  std::string candidate = text;
  if (candidate.find("://") == std::string::npos) candidate = (socks_only ? "socks5://" : "http://") + candidate;
  std::unique_ptr<CURLU, HttpClientUrlDeleter> u(curl_url());
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, candidate.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return std::unexpected(clienterror::Plain(std::string("parse proxy URL: ") + curl_url_strerror(rc)));
  }
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
    return std::unexpected(clienterror::Plain("parse proxy URL: missing scheme"));
  }
  std::string s(scheme);
  curl_free(scheme);
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr || *host == '\0') {
    if (host) curl_free(host);
    return std::unexpected(clienterror::Plain("parse proxy URL: missing host"));
  }
  curl_free(host);
  if (socks_only) {
    if (s != "socks5" && s != "socks5h") {
      return std::unexpected(clienterror::Plain("proxy: unknown scheme: " + s));
    }
    // The proxy resolves the target name, as a SOCKS5 dialer does.
    curl_url_set(u.get(), CURLUPART_SCHEME, "socks5h", 0);
  } else if (s == "socks5") {
    curl_url_set(u.get(), CURLUPART_SCHEME, "socks5h", 0);
  } else if (s != "http" && s != "https" && s != "socks5h") {
    return std::unexpected(clienterror::Plain("proxyconnect: unsupported proxy scheme: " + s));
  }
  HttpClientProxy out;
  const bool http_proxy = s == "http" || s == "https";
  if (http_proxy) {
    char* user = nullptr;
    // Percent signs are decoded first, so "u:p%40q" in the URL is sent as the pair "u:p@q". A user
    // without a password still gets the colon, which separates the two halves in Basic
    // credentials.
    if (curl_url_get(u.get(), CURLUPART_USER, &user, CURLU_URLDECODE) == CURLUE_OK && user != nullptr) {
      std::string pair = user;
      curl_free(user);
      char* password = nullptr;
      if (curl_url_get(u.get(), CURLUPART_PASSWORD, &password, CURLU_URLDECODE) == CURLUE_OK && password) {
        pair += ":" + std::string(password);
        curl_free(password);
      } else {
        pair += ":";
      }
      out.basic_auth = "Basic " + HttpClientBase64(pair);
    }
    // The credentials now travel in basic_auth; left in the URL, libcurl would pick them up from
    // there as well.
    curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  }
  char* full = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &full, 0) != CURLUE_OK || full == nullptr) {
    return std::unexpected(clienterror::Plain("parse proxy URL: cannot be written"));
  }
  out.url = full;
  curl_free(full);
  return out;
}

// Parses the PEM texts early, so that a bad certificate or key is reported by Create and not by
// the first connection. A client pair is looked at only when both halves are given, the same
// condition under which Send uses it.
clienterror::Error HttpClientCheckTls(const HttpClientSettings& s) {
  if (!s.client_cert_pem.empty() && !s.client_key_pem.empty()) {
    auto cert_bio = HttpClientMemBio(s.client_cert_pem);
    std::unique_ptr<X509, HttpClientX509Deleter> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    // OpenSSL keeps failures in a per-thread queue that later TLS calls on this thread consult, so
    // the queue is emptied after each parse.
    ERR_clear_error();
    if (!cert) return clienterror::Plain("tls: failed to find any PEM data in certificate input");
    auto key_bio = HttpClientMemBio(s.client_key_pem);
    std::unique_ptr<EVP_PKEY, HttpClientPkeyDeleter> key(
        PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    if (!key) return clienterror::Plain("tls: failed to find any PEM data in key input");
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
      ERR_clear_error();
      return clienterror::Plain("tls: private key does not match public key");
    }
  }
  if (!s.ca_pem.empty()) {
    auto bio = HttpClientMemBio(s.ca_pem);
    int parsed = 0;
    for (;;) {
      std::unique_ptr<X509, HttpClientX509Deleter> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
      // The end of the text and an unreadable certificate both give null here; one certificate
      // parsed before that is enough to pass.
      if (!cert) break;
      ++parsed;
    }
    ERR_clear_error();
    if (parsed == 0) return clienterror::Plain("Failed to parse root certificate");
  }
  return {};
}

// The given roots, parsed once per client and handed to every new
// connection's TLS context: given as PEM text to the library instead, they
// would be copied and compared on every request and parsed again on every
// connection. Certificates and revocation lists are taken as the library
// takes a CA text, with the checks it sets on its own store.
std::unique_ptr<X509_STORE, HttpClientStoreDeleter> HttpClientRootStore(const std::string& pem) {
  std::unique_ptr<X509_STORE, HttpClientStoreDeleter> store(X509_STORE_new());
  if (!store) return nullptr;
  auto bio = HttpClientMemBio(pem);
  std::unique_ptr<STACK_OF(X509_INFO), HttpClientInfoStackDeleter> infos(
      PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!infos) return nullptr;
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    // The store takes its own reference, so the certificate survives when infos is freed. One that
    // the store refuses is passed over and not counted.
    if (info->x509 != nullptr && X509_STORE_add_cert(store.get(), info->x509) == 1) ++added;
    if (info->crl != nullptr) (void)X509_STORE_add_crl(store.get(), info->crl);
  }
  ERR_clear_error();
  if (added == 0) return nullptr;
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
  return store;
}

// Puts the client's roots in place of whatever the library loaded.
CURLcode HttpClientUseRoots(CURL*, void* ssl_ctx, void* store) {
  // set1 takes a reference for the context. Freeing a connection's context therefore leaves the
  // client's store in place for the other connections.
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

// What one transfer collects.
// An answer body as it arrived, in blocks: growing it never copies what is
// there already, so holding it costs its own size and no more.
class HttpClientBody {
 public:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;

  void Reserve(std::size_t bytes) {
    // Has an effect only before the first byte. An announced 3,000,000 bytes give one block of
    // that capacity, which the Append calls then fill without opening another.
    if (blocks_.empty()) blocks_.emplace_back().reserve(bytes);
  }
  void Append(const char* data, std::size_t n) {
    // A piece is never split over two blocks. Without a reservation, 2.5 MiB arriving in pieces of
    // 16 KiB put 64 pieces in the first block, 64 in the second and 32 in a third. A piece larger
    // than kBlock gets a block of its own size.
    if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < n) {
      blocks_.emplace_back().reserve(std::max(kBlock, n));
    }
    blocks_.back().append(data, n);
    size_ += n;
  }
  std::size_t size() const { return size_; }

  std::vector<std::string> Take() && { return std::move(blocks_); }

 private:
  std::vector<std::string> blocks_;
  std::size_t size_ = 0;
};

// Lives on the stack of one Send call, and the callbacks receive its address as their user
// pointer. too_large and cut both say that a callback stopped the transfer on purpose, so Send
// looks at them before it treats curl's code as a failure.
struct HttpClientTransfer {
  const HttpRequest* request = nullptr;
  HttpClientBody body;
  std::vector<std::pair<std::string, std::string>> header_lines;
  std::optional<int> status;
  std::string status_text;
  bool headers_done = false;
  clienterror::Error body_error;          // the request body stream failed
  std::int64_t max_body = 0;              // 0: no limit
  std::optional<std::int64_t> announced;  // Content-Length of the final answer
  bool too_large = false;
  bool cut_body = false;  // past max_body: end quietly
  bool cut = false;       // ended so
};

std::optional<std::int64_t> HttpClientContentLength(const HttpClientTransfer& t) {
  for (const auto& [name, value] : t.header_lines) {
    if (name.size() != 14 || strncasecmp(name.c_str(), "content-length", 14) != 0) continue;
    std::int64_t n = 0;
    // With at most 18 digits the largest value is 999,999,999,999,999,999, which fits in 64 signed
    // bits, so the sum below cannot overflow. Empty, longer or non-digit values count as no
    // announcement.
    if (value.empty() || value.size() > 18) return std::nullopt;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return std::nullopt;
}

clienterror::Error HttpClientTooLarge(const HttpClientTransfer& t) {
  std::string message = "the answer";
  if (t.announced) message += " of " + std::to_string(*t.announced) + " bytes";
  message += " is larger than the limit of " + std::to_string(t.max_body) + " bytes";
  return ToError(NewSDKError(Json(Json::Object{{"code", Json("ResponseTooLarge")}, {"message", Json(message)}})));
}

// libcurl calls this with one header line at a time, including the status line and the closing
// blank line, and the text is not zero-terminated. Returning size * n goes on; a different count
// ends the transfer with a write error.
std::size_t HttpClientOnHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<HttpClientTransfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response starts (after 1xx): forget what came before.
    t->header_lines.clear();
    t->headers_done = false;
    t->status.reset();
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      // "HTTP/1.1 404 Not Found" gives the text "404 Not Found" and the status 404. With fewer
      // than three digits the status stays empty, and the blank line then does not set
      // headers_done.
      t->status_text = std::string(rest);
      int code = 0;
      std::size_t i = 0;
      while (i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i]))) {
        code = code * 10 + (rest[i] - '0');
        ++i;
      }
      if (i == 3) t->status = code;
    }
    return size * n;
  }
  if (line.empty()) {
    // A 1xx answer also ends with a blank line but is not the final one. It must not set
    // headers_done, which Send takes to mean that an answer arrived.
    if (t->status && *t->status >= 200) {
      t->headers_done = true;
      // A HEAD answer and a 204 or 304 carry no body whatever length they name.
      const bool bodyless = t->request->method == "HEAD" || *t->status == 204 || *t->status == 304;
      t->announced = bodyless ? std::nullopt : HttpClientContentLength(*t);
      // Under cut_body a longer answer is welcome up to the limit, so it is neither refused by its
      // announced length nor given room for all of it.
      if (t->max_body > 0 && t->announced && !t->cut_body) {
        // Refused before any of it arrives; else room for all of it at once.
        if (*t->announced > t->max_body) {
          t->too_large = true;
          return 0;
        }
        t->body.Reserve(static_cast<std::size_t>(*t->announced));
      }
    }
    return size * n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->header_lines.emplace_back(std::string(name), std::string(value));
  return size * n;
}

std::size_t HttpClientOnBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<HttpClientTransfer*>(user);
  const std::size_t bytes = size * n;
  if (t->max_body > 0) {
    // Exactly max_body bytes pass. With a limit of 10 and 8 bytes held, a piece of 5 would make
    // 13: under cut_body its first 2 bytes are kept and cut is set, otherwise none are kept and
    // too_large is set.
    if (t->body.size() + bytes > static_cast<std::size_t>(t->max_body)) {
      if (t->cut_body) {
        t->body.Append(data, static_cast<std::size_t>(t->max_body) - t->body.size());
        t->cut = true;
      } else {
        t->too_large = true;
      }
      return 0;  // ends the transfer
    }
  }
  t->body.Append(data, bytes);
  return bytes;
}

// Fills libcurl's upload buffer from the request's stream. A count of 0 tells libcurl that the
// body has ended. A stream error is saved in body_error, because curl's own code would say only
// that the callback aborted.
std::size_t HttpClientOnReadBody(char* buffer, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<HttpClientTransfer*>(user);
  auto read = t->request->body->Read(std::span<char>(buffer, size * n));
  if (!read) {
    t->body_error = read.error();
    return CURL_READFUNC_ABORT;
  }
  return *read;
}

// The body of an answer: what arrived, then the end, or the failure that cut
// it short.
class HttpClientBodyStream final : public Stream {
 public:
  HttpClientBodyStream(std::vector<std::string> blocks, std::size_t size, clienterror::Error failure)
      : blocks_(std::move(blocks)), left_(size), failure_(std::move(failure)) {}
  // One read may cross block borders to fill the caller's buffer. Zero bytes mean the end; after a
  // broken transfer the failure takes the place of that end, so the bytes that did arrive are
  // delivered first.
  clienterror::Result<std::size_t> Read(std::span<char> out) override {
    std::size_t n = 0;
    while (n < out.size() && block_ < blocks_.size()) {
      const std::string& b = blocks_[block_];
      const std::size_t take = std::min(out.size() - n, b.size() - pos_);
      std::memcpy(out.data() + n, b.data() + pos_, take);
      n += take;
      pos_ += take;
      if (pos_ == b.size()) {
        std::string().swap(blocks_[block_]);  // read blocks are let go at once
        ++block_;
        pos_ = 0;
      }
    }
    left_ -= n;
    if (n == 0 && failure_) return std::unexpected(failure_);
    return n;
  }
  std::optional<std::int64_t> RemainingSize() const override {
    // How much the whole body would have held is not known once it broke off, so no size is
    // promised.
    if (failure_) return std::nullopt;
    return static_cast<std::int64_t>(left_);
  }

 private:
  std::vector<std::string> blocks_;
  std::size_t block_ = 0;
  std::size_t pos_ = 0;
  std::size_t left_;
  clienterror::Error failure_;
};

bool HttpClientValidToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 32 || c >= 127) return false;
    if (std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return true;
}

bool HttpClientValidHeaderValue(std::string_view s) {
  for (unsigned char c : s) {
    // Carriage return and line feed are refused here, so a value cannot begin a header line of its
    // own. Tabs and bytes from 128 up pass.
    if ((c < 32 && c != '\t') || c == 127) return false;
  }
  return true;
}

}  // namespace

// Create fills this in, and afterwards only idle changes, guarded by mu. The destructor cleans up
// the idle handles; one in use belongs to the Send that took it until Give.
struct HttpClient::Impl {
  HttpClientSettings settings;
  std::optional<std::string> proxy;       // checked proxy URL
  std::optional<std::string> pre_proxy;   // SOCKS5 before an HTTP proxy
  std::optional<std::string> proxy_auth;  // Basic credentials of the HTTP proxy
  bool local_addr_ok = true;
  // The parsed roots of settings.ca_pem (null when it is empty); shared by
  // every connection's TLS context, which takes its own reference.
  struct RootsFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
  };
  std::unique_ptr<X509_STORE, RootsFree> roots;
  std::mutex mu;
  std::vector<CURL*> idle;  // handles whose connections stay open

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
  }

  std::size_t IdleLimit() const {
    // Per-host default of the platform HTTP clients when no limit is given.
    return settings.max_idle > 0 ? static_cast<std::size_t>(settings.max_idle) : 2;
  }

  // Prefers the handle given back last. curl_easy_reset clears the previous request's options but
  // keeps the open connection, which is what the pool is for. A new handle is made outside the
  // lock and may be null, which Send checks.
  CURL* Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }

  // A handle from a failed transfer, or one too many for the pool, is cleaned up outside the lock,
  // since closing a connection can take time.
  void Give(CURL* h, bool reusable) {
    if (reusable) {
      std::lock_guard lock(mu);
      if (idle.size() < IdleLimit()) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

clienterror::Result<std::shared_ptr<HttpClient>> HttpClient::Create(HttpClientSettings settings) {
  HttpClientGlobalInit();
  auto impl = std::make_unique<Impl>();
  if (settings.proxy_url && !settings.proxy_url->empty()) {
    SYLVANE_TRY(HttpClientProxy proxy, HttpClientCheckProxyUrl(*settings.proxy_url, false));
    impl->proxy = std::move(proxy.url);
    impl->proxy_auth = std::move(proxy.basic_auth);
  }
  if (auto err = HttpClientCheckTls(settings)) return std::unexpected(err);
  if (!settings.ca_pem.empty()) {
    // Ownership moves by release and reset because the two pointers have different deleter types.
    impl->roots.reset(HttpClientRootStore(settings.ca_pem).release());
    if (!impl->roots) return std::unexpected(clienterror::Plain("Failed to parse root certificate"));
  }
  if (settings.socks5_url && !settings.socks5_url->empty()) {
    SYLVANE_TRY(HttpClientProxy socks, HttpClientCheckProxyUrl(*settings.socks5_url, true));
    // With both settings, the HTTP client goes through the SOCKS5 server to reach the other proxy;
    // with this one alone, it is the proxy itself.
    if (impl->proxy) {
      impl->pre_proxy = std::move(socks.url);
    } else {
      impl->proxy = std::move(socks.url);
    }
  }
  if (!settings.local_addr.empty()) {
    unsigned char buf[sizeof(in6_addr)];
    // A bad address does not make Create fail; Send reports it with the method and URL of the
    // request. The buffer has the size of an IPv6 address, so either form fits.
    impl->local_addr_ok = inet_pton(AF_INET, settings.local_addr.c_str(), buf) == 1 ||
                          inet_pton(AF_INET6, settings.local_addr.c_str(), buf) == 1;
  }
  impl->settings = std::move(settings);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

clienterror::Error HttpClient::Validate(const HttpRequest& request) {
  HttpClientGlobalInit();
  if (!HttpClientValidToken(request.method)) {
    return MakeBadRequestError("net/http: invalid method \"" + request.method + "\"");
  }
  std::unique_ptr<CURLU, HttpClientUrlDeleter> u(curl_url());
  // Schemes other than http and https can parse here. CURLOPT_PROTOCOLS_STR turns them down in
  // Send, which reports that as a bad request too.
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, request.url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return MakeBadRequestError("parse \"" + HttpClientUrlForError(request.url) + "\": " + curl_url_strerror(rc));
  }
  for (const auto& [name, value] : request.headers) {
    if (!HttpClientValidToken(name)) {
      return MakeBadRequestError("net/http: invalid header field name \"" + name + "\"");
    }
    if (!HttpClientValidHeaderValue(value)) {
      return MakeBadRequestError("net/http: invalid header field value for \"" + name + "\"");
    }
  }
  return {};
}

clienterror::Result<Response> HttpClient::Send(const HttpRequest& request) {
  const std::string err_prefix =
      HttpClientMethodTitle(request.method) + " \"" + HttpClientUrlForError(request.url) + "\": ";
  if (auto err = Validate(request)) return std::unexpected(err);
  const HttpClientSettings& s = impl_->settings;
  if (!impl_->local_addr_ok) {
    return std::unexpected(MakeTransportError(
        TransportFailure::kNoResponse, err_prefix + "dial tcp: address " + s.local_addr + ": not an IP address"));
  }

  std::unique_ptr<curl_slist, HttpClientSlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    // The call returns the head of the list, or null with the old list untouched. The old pointer
    // is released before reset because it is part of the new list and would otherwise be freed.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
  };
  bool has_accept = false;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    std::string lower(name);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "accept") has_accept = true;
    if (lower == "content-type") has_content_type = true;
    // "Name;" is libcurl's way to send a header with an empty value.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  // No defaults of the library's own on the wire.
  if (!has_accept) add_header("Accept:");
  // A name and colon without a value make libcurl leave the header out. Otherwise a request with a
  // body would claim to be application/x-www-form-urlencoded.
  if (!has_content_type) add_header("Content-Type:");
  // Stops libcurl from asking for a 100 answer, and waiting for it, before it sends a larger body.
  add_header("Expect:");

  CURL* h = impl_->Take();
  if (h == nullptr) {
    return std::unexpected(MakeTransportError(TransportFailure::kNoResponse, err_prefix + "out of memory"));
  }
  HttpClientTransfer t;
  t.request = &request;
  t.max_body = request.max_body;
  t.cut_body = request.cut_body;
  // Starts out empty so that, after a failure, an empty buffer shows libcurl gave no detail and
  // the general text for the code is used.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Sends the path as written; libcurl would otherwise fold "/../" and "/./" sequences.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The chunked upload chosen below exists in HTTP/1.1 but not in HTTP/2.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // One connection per handle makes the limit on idle handles a limit on idle connections too.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  // Proxies are our choice alone: never the library's reading of the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, impl_->proxy ? impl_->proxy->c_str() : "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  if (impl_->pre_proxy) curl_easy_setopt(h, CURLOPT_PRE_PROXY, impl_->pre_proxy->c_str());
  std::unique_ptr<curl_slist, HttpClientSlistDeleter> proxy_headers;
  if (impl_->proxy_auth) {
    // Proxy headers go to the proxy only, never to the server.
    proxy_headers.reset(curl_slist_append(nullptr, ("Proxy-Authorization: " + *impl_->proxy_auth).c_str()));
    curl_easy_setopt(h, CURLOPT_HEADEROPT, static_cast<long>(CURLHEADER_SEPARATE));
    curl_easy_setopt(h, CURLOPT_PROXYHEADER, proxy_headers.get());
  }
  // Keeps a proxy's answer to CONNECT away from HttpClientOnHeader. Its 200 and blank line would
  // set headers_done, and a later TLS failure would then look like a body that was cut.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // TLS peers are verified in every mode.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_blob cert_blob{};
  curl_blob key_blob{};
  if (impl_->roots) {
    // The given roots alone: nothing of the library's default paths is loaded.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &HttpClientUseRoots);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, impl_->roots.get());
  }
  if (!s.client_cert_pem.empty() && !s.client_key_pem.empty()) {
    // NOCOPY makes libcurl use these bytes in place. They belong to impl_->settings, which does
    // not change after Create and outlives the transfer.
    cert_blob = {const_cast<char*>(s.client_cert_pem.data()), s.client_cert_pem.size(), CURL_BLOB_NOCOPY};
    key_blob = {const_cast<char*>(s.client_key_pem.data()), s.client_key_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert_blob);
    curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
    curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key_blob);
    curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  }
  if (s.connect_timeout_ms > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout_ms));
  // Bounds the whole exchange, body included, whereas the line above bounds connecting alone. Zero
  // or less leaves libcurl's default in force.
  if (s.total_timeout_ms > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(s.total_timeout_ms));
  std::string interface_text;
  if (!s.local_addr.empty()) {
    // The "host!" prefix tells libcurl that this is an address and not the name of a network
    // interface.
    interface_text = "host!" + s.local_addr;
    curl_easy_setopt(h, CURLOPT_INTERFACE, interface_text.c_str());
  }

  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  const bool wants_length = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.body) {
    // Selects a request that carries a body; the method on the wire is still the one set through
    // CURLOPT_CUSTOMREQUEST.
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &HttpClientOnReadBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    const auto size = request.body->RemainingSize();
    if (size) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(*size));
    } else {
      // A stream that cannot tell its size is sent in chunks, since no Content-Length can be
      // named.
      add_header("Transfer-Encoding: chunked");
    }
  } else if (wants_length) {
    // These methods announce a length of 0 when they have no body, instead of leaving the length
    // out.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  // Comes after the last add_header, so the list is complete. libcurl does not copy it, which is
  // why headers must live until the transfer ends.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HttpClientOnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpClientOnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(h);
  // A handle whose transfer failed may hold a broken connection; drop it.
  impl_->Give(h, rc == CURLE_OK);

  auto make_response = [&](std::shared_ptr<Stream> body) {
    Response r;
    r.Body = std::move(body);
    r.StatusCode = t.status;
    r.StatusMessage = t.status_text;
    for (const auto& [name, value] : t.header_lines) {
      std::string lower(name);
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      // The first of several headers with the same name wins here; HeaderLines keeps them all, in
      // order. The loop must finish before header_lines is moved away.
      r.Headers.try_emplace(std::move(lower), value);
    }
    r.HeaderLines = std::move(t.header_lines);
    return r;
  };

  const std::size_t body_size = t.body.size();
  // Cutting the body leaves a write error in rc, yet the caller asked for it, so the shortened
  // body is returned as a normal answer.
  if (rc == CURLE_OK || t.cut) {
    return make_response(std::make_shared<HttpClientBodyStream>(std::move(t.body).Take(), body_size, nullptr));
  }
  if (t.too_large) return std::unexpected(HttpClientTooLarge(t));

  std::string cause = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  // Asked before headers_done, so a failed upload is reported as such even if the server had
  // already answered.
  if (t.body_error) {
    return std::unexpected(MakeTransportError(TransportFailure::kNoResponse,
                                              err_prefix + "reading the request body: " + t.body_error.Text()));
  }
  const bool timed_out = rc == CURLE_OPERATION_TIMEDOUT;
  if (t.headers_done) {
    // The answer arrived; its body was cut. The body stream reports that.
    auto failure = MakeTransportError(
        timed_out ? TransportFailure::kTimeout : TransportFailure::kBodyRead,
        err_prefix + "reading the body: " + cause + (timed_out ? " (Client.Timeout exceeded while reading body)" : ""));
    return make_response(
        std::make_shared<HttpClientBodyStream>(std::move(t.body).Take(), body_size, std::move(failure)));
  }
  if (timed_out) {
    return std::unexpected(
        MakeTransportError(TransportFailure::kTimeout, err_prefix + cause + " (Client.Timeout exceeded)"));
  }
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
    return std::unexpected(MakeBadRequestError(err_prefix + cause));
  }
  return std::unexpected(MakeTransportError(TransportFailure::kNoResponse, err_prefix + cause));
}

}  // namespace sylvane::sdk::kettu
