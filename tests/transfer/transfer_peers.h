#pragma once

// Peers of the transfer tests: nginx as object storage (PUT with
// create_full_put_path, ranged GET, an access log that names each request's
// connection) with its configuration in a temporary folder on a free port,
// and the Python storage stub. Both bound to 127.0.0.1 and stopped by their
// destructors. Test-thread only.

#include <chrono>
#include <cstddef>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sylvane/common/testing/wait.h"
#include "tests/support/peer_process.h"
#include "tests/support/source_paths.h"

namespace transferpeer {

using sylvane::sdk::peertest::FreePort;
using sylvane::sdk::peertest::PeerProcess;
using sylvane::sdk::peertest::TempDir;

class StorageNginx {
 public:
  StorageNginx() {
    const std::string d = dir_.path();
    if (std::system(("mkdir -p " + d + "/www " + d + "/tmp").c_str()) != 0) throw std::runtime_error("mkdir");
    // A port free when asked can be taken before nginx binds it: try again.
    for (int attempt = 1;; ++attempt) {
      try {
        Start(d);
        return;
      } catch (const std::runtime_error&) {
        if (attempt == 5) throw;
      }
    }
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string wwwFile(const std::string& name) const { return dir_.File("www/" + name); }
  void put(const std::string& name, const std::string& content) const { dir_.Write("www/" + name, content); }
  std::string read(const std::string& name) const { return dir_.Read("www/" + name); }
  // Lines "<connection> <method> <uri> <status> <Range or ->".
  std::vector<std::string> accessLog() const {
    std::vector<std::string> lines;
    std::istringstream in(dir_.Read("access.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // nginx writes a request's line after the answer went out: a test that
  // made `n` requests waits for their lines (hang guard only).
  std::vector<std::string> accessLogOf(std::size_t n) const {
    std::vector<std::string> lines;
    sylvane::testutil::WaitUntil([&] { return (lines = accessLog()).size() >= n; }, std::chrono::milliseconds(30000));
    return lines;
  }

 private:
  void Start(const std::string& d) {
    port_ = FreePort();
    std::ostringstream conf;
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log;\nevents { worker_connections 256; }\n"
         << "http {\n"
         << "  log_format conn '$connection $request_method $request_uri $status $http_range';\n"
         << "  access_log " << d << "/access.log conn;\n"
         << "  client_body_temp_path " << d << "/tmp/body; proxy_temp_path " << d << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << d << "/tmp/fcgi; uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << d << "/tmp/scgi;\n"
         << "  default_type application/octet-stream; keepalive_requests 100000; keepalive_timeout 60s;\n"
         << "  client_max_body_size 0;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << d << "/www;\n"
         << "    dav_methods PUT; create_full_put_path on; dav_access user:rw;\n  }\n"
         << "}\n";
    dir_.Write("nginx.conf", conf.str());
    process_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"}, false, port_);
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<PeerProcess> process_;
};

inline std::unique_ptr<PeerProcess> StartStorageStub() {
  return std::make_unique<PeerProcess>(std::vector<std::string>{"python3", std::string(testsupport::SourceDir()) +
                                                                               "/tests/transfer/peers/storage_stub.py"},
                                       true);
}

}  // namespace transferpeer
