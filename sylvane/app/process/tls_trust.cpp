#include "sylvane/app/process/tls_trust.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "sylvane/common/vesk/registry.h"
#include "sylvane/sdk/credentials/credentials.h"

namespace sylvane::app::process {

namespace {

constexpr std::string_view kBeginCert = "-----BEGIN CERTIFICATE-----";

std::optional<std::string> ReadPem(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  if (text.find(kBeginCert) == std::string::npos) return std::nullopt;
  if (!text.ends_with('\n')) text += '\n';
  return text;
}

}  // namespace

clienterror::Result<std::string> LoadTlsTrust(const EnvFunc& env) {
  std::string out;
  if (auto file = env("SSL_CERT_FILE"); file && !file->empty()) {
    auto pem = ReadPem(*file);
    if (!pem) return std::unexpected(clienterror::Plain("SSL_CERT_FILE " + *file + ": no PEM certificate"));
    out += *pem;
  }
  if (auto dir = env("SSL_CERT_DIR"); dir && !dir->empty()) {
    // OpenSSL allows a list of folders.
    std::size_t found = 0;
    std::stringstream dirs(*dir);
    std::string one;
    while (std::getline(dirs, one, ':')) {
      std::error_code ec;
      std::vector<std::filesystem::path> names;
      for (const auto& entry : std::filesystem::directory_iterator(one, ec)) names.push_back(entry.path());
      std::sort(names.begin(), names.end());
      for (const auto& p : names) {
        if (auto pem = ReadPem(p)) {
          out += *pem;
          ++found;
        }
      }
    }
    if (found == 0) return std::unexpected(clienterror::Plain("SSL_CERT_DIR " + *dir + ": no PEM certificate"));
  }
  return out;
}

clienterror::Error InstallTlsTrust() {
  auto pem = LoadTlsTrust([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
  if (!pem) return pem.error();
  if (!pem->empty()) {
    sdk::credentials::SetTokenServiceRoots(*pem);
    vesk::veskclient::ClientRegistry::Process().SetTrustedRoots(*pem);
  }
  return {};
}

}  // namespace sylvane::app::process
