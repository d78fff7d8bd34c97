#include "sylvane/app/process/tls_trust.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "sylvane/common/testing/temp_dir.h"

namespace sylvane::app::process {
namespace {

constexpr std::string_view kCert = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";

class TlsTrustTest : public testutil::TempDirTest {
 protected:
  TlsTrustTest() : TempDirTest("sylvane_tls", true) {}
  EnvFunc Env(std::map<std::string, std::string> vars) {
    return [vars](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST_F(TlsTrustTest, NothingSetMeansTheSystemStore) {
  auto pem = LoadTlsTrust(Env({}));
  ASSERT_TRUE(pem);
  EXPECT_EQ(*pem, "");
}

TEST_F(TlsTrustTest, FileAndFolderAreJoined) {
  std::ofstream(dir_ / "ca.pem") << kCert;
  std::filesystem::create_directory(dir_ / "certs");
  std::ofstream(dir_ / "certs" / "a.0") << kCert;
  std::ofstream(dir_ / "certs" / "readme.txt") << "not a certificate";
  auto pem =
      LoadTlsTrust(Env({{"SSL_CERT_FILE", (dir_ / "ca.pem").string()}, {"SSL_CERT_DIR", (dir_ / "certs").string()}}));
  ASSERT_TRUE(pem) << pem.error().Text();
  EXPECT_EQ(*pem, std::string(kCert) + std::string(kCert));
}

TEST_F(TlsTrustTest, NamedPlacesWithoutCertificatesAreErrors) {
  std::ofstream(dir_ / "empty.pem") << "";
  EXPECT_FALSE(LoadTlsTrust(Env({{"SSL_CERT_FILE", (dir_ / "empty.pem").string()}})));
  EXPECT_FALSE(LoadTlsTrust(Env({{"SSL_CERT_FILE", (dir_ / "missing.pem").string()}})));
  EXPECT_FALSE(LoadTlsTrust(Env({{"SSL_CERT_DIR", (dir_ / "nowhere").string()}})));
}

}  // namespace
}  // namespace sylvane::app::process
