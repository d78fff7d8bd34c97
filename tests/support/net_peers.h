#pragma once

// Real peers of the request-layer tests of both halves (the player's
// request layer, the engine's pooled HTTP client): nginx with a configuration
// written into a temporary directory (plain HTTP, HTTPS with a CA made by
// openssl at test time, and HTTPS with a self-signed certificate), and the
// Python fault server. All bound to 127.0.0.1; stopped by their destructors.
// Test-thread only.

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/peer_process.h"
#include "tests/support/source_paths.h"

namespace netpeer {

using sylvane::sdk::peertest::FreePort;
using sylvane::sdk::peertest::PeerProcess;
using sylvane::sdk::peertest::TempDir;

inline std::string NetPeerDir() { return std::string(testsupport::SourceDir()) + "/tests/net/peers"; }

// Deterministic bytes for served files.
inline std::string PatternBytes(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  std::mt19937 random(seed);
  for (char& c : out) c = static_cast<char>(random() & 0xff);
  return out;
}

inline void RunOrThrow(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

class NginxPeer {
 public:
  // Files under www: name to content.
  explicit NginxPeer(const std::vector<std::pair<std::string, std::string>>& files) {
    const std::string d = dir_.path();
    RunOrThrow("mkdir -p " + d + "/www " + d + "/tmp");
    for (const auto& [name, content] : files) {
      std::filesystem::create_directories(std::filesystem::path(dir_.File("www/" + name)).parent_path());
      dir_.Write("www/" + name, content);
    }
    MakeTls(d);
    // A port free when asked can be taken before nginx binds it (other tests
    // connect and listen meanwhile): nginx then exits, and fresh ports are
    // tried.
    for (int attempt = 1;; ++attempt) {
      try {
        Start(d);
        return;
      } catch (const std::runtime_error&) {
        if (attempt == 5) throw;
      }
    }
  }

  int port() const { return port_; }
  int tlsPort() const { return tlsPort_; }
  int selfSignedPort() const { return selfSignedPort_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string wwwPath() const { return dir_.File("www"); }
  std::string caFile() const { return dir_.File("ca.pem"); }
  // Lines "<connection> <requests on it> <uri> <status> <Range or -> <X-Run or ->".
  std::vector<std::string> accessLog() const {
    std::vector<std::string> lines;
    std::istringstream in(dir_.Read("access.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  // Picks the ports, writes the configuration and starts nginx; throws when
  // it does not come up.
  void Start(const std::string& d) {
    port_ = FreePort();
    tlsPort_ = FreePort();
    selfSignedPort_ = FreePort();
    std::ostringstream conf;
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log;\nevents { worker_connections 256; }\n"
         << "http {\n"
         << "  log_format conn '$connection $connection_requests $request_uri $status $http_range $http_x_run "
            "$body_bytes_sent';\n"
         << "  access_log " << d << "/access.log conn;\n"
         << "  client_body_temp_path " << d << "/tmp/body; proxy_temp_path " << d << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << d << "/tmp/fcgi; uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << d << "/tmp/scgi;\n"
         << "  default_type application/octet-stream; keepalive_requests 100000; keepalive_timeout 60s;\n"
         << "  sendfile on; tcp_nopush on;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << d << "/www;\n"
         << "    location = /redirect { return 302 /file.bin; }\n"
         << "    location = /redirect-abs { return 301 http://127.0.0.1:" << port_ << "/file.bin; }\n"
         << "    location /gz/ { gzip on; gzip_types *; gzip_min_length 0; gzip_http_version 1.0; }\n"
         << "    location /close/ { keepalive_timeout 0; }\n"
         << "    location /gzs/ { gzip_static on; }\n"
         << "    location /slow/ { limit_rate 65536; }\n"
         << "  }\n"
         << "  server {\n    listen 127.0.0.1:" << tlsPort_ << " ssl;\n    root " << d << "/www;\n"
         << "    ssl_certificate " << d << "/server.pem; ssl_certificate_key " << d << "/server.key;\n  }\n"
         << "  server {\n    listen 127.0.0.1:" << selfSignedPort_ << " ssl;\n    root " << d << "/www;\n"
         << "    ssl_certificate " << d << "/self.pem; ssl_certificate_key " << d << "/self.key;\n  }\n"
         << "}\n";
    dir_.Write("nginx.conf", conf.str());
    process_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"}, false, port_);
  }

  static void MakeTls(const std::string& d) {
    const std::string q = " >/dev/null 2>&1";
    // P-256 keys: an RSA key takes a quarter of a second to make.
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1";
    RunOrThrow("cd " + d + " && openssl req -x509" + key + " -nodes -days 2 -subj '/CN=Net Test Root'" +
               " -keyout ca.key -out ca.pem" + q);
    RunOrThrow("cd " + d + " && openssl req" + key + " -nodes -subj '/CN=localhost'" +
               " -keyout server.key -out server.csr" + q);
    RunOrThrow("cd " + d + " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > server.ext");
    RunOrThrow("cd " + d + " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial" +
               " -days 2 -extfile server.ext -out server.pem" + q);
    RunOrThrow("cd " + d + " && openssl req -x509" + key + " -nodes -days 2 -subj '/CN=localhost'" +
               " -addext 'subjectAltName=IP:127.0.0.1,DNS:localhost' -keyout self.key -out self.pem" + q);
  }

  TempDir dir_;
  int port_ = 0;
  int tlsPort_ = 0;
  int selfSignedPort_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

inline std::unique_ptr<PeerProcess> StartFaultServer() {
  return std::make_unique<PeerProcess>(std::vector<std::string>{"python3", NetPeerDir() + "/fault_server.py"}, true);
}

}  // namespace netpeer
