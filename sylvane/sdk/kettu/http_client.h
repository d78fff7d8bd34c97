#pragma once

// One HTTP/1.1 client with fixed settings: proxy (HTTP with Basic auth, or
// SOCKS5 with user and password), TLS material, time-outs, local address and
// an idle-connection limit. It keeps up to MaxIdle connections open between
// requests and serves any number of threads at once. DoRequest keeps one per
// settings tag; the credential kinds make one per token request.
// TLS peers are always verified (system roots, or the given CA alone).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/sdk/kettu/transport.h"

namespace sylvane::sdk::kettu {

struct HttpClientSettings {
  std::optional<std::string> proxy_url;   // http://user:pass@host:port, socks5://... ; none: direct
  std::optional<std::string> socks5_url;  // socks5://user:pass@host:port, dialled before the proxy
  std::string socks5_network;             // "tcp", "tcp4", "tcp6" or empty
  std::string client_cert_pem;            // with client_key_pem: the only client certificate
  std::string client_key_pem;
  std::string ca_pem;                   // non-empty: replaces the system roots
  std::int64_t connect_timeout_ms = 0;  // 0: none
  std::int64_t total_timeout_ms = 0;    // 0: none
  std::string local_addr;               // an IP address; empty: any
  std::int64_t max_idle = 0;            // idle connections kept; 0: 2
};

class HttpClient {
 public:
  // Checks the settings (proxy URLs, TLS material); fails as the transport
  // would: "Failed to parse root certificate", the TLS layer's error for a
  // bad client pair, the URL parser's error for a bad proxy text.
  static clienterror::Result<std::shared_ptr<HttpClient>> Create(HttpClientSettings settings);
  ~HttpClient();

  // Checks that the request can be formed: method, URL and header names and
  // values (no line breaks). Fails with ErrBadRequest; nothing is sent.
  static clienterror::Error Validate(const HttpRequest& request);

  // Sends one request and reads the whole answer. Transport failures match
  // ErrTransport and their kind (errors.h).
  clienterror::Result<Response> Send(const HttpRequest& request);

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sylvane::sdk::kettu
