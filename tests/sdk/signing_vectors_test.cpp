// Signatures checked against references computed independently by Python's
// hmac/hashlib/base64/urllib.parse and the openssl command (SM3 and RSA).

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sylvane/sdk/credentials/credentials.h"
#include "sylvane/sdk/credentials/utils.h"
#include "sylvane/sdk/gateway-vesk/client.h"
#include "sylvane/sdk/openapi-util/openapi_util.h"
#include "tests/support/peer_process.h"

namespace sylvane::sdk {
namespace {

using kettu::StringMap;
using nlohmann::json;

json MapJson(const StringMap& m) {
  json out = json::object();
  for (const auto& [k, v] : m) out[k] = v ? json(*v) : json(nullptr);
  return out;
}

class SigningVectors : public ::testing::Test {
 protected:
  // Adds a case and the value our code computed for it.
  void Add(json c, std::string ours) {
    cases_.push_back(std::move(c));
    ours_.push_back(std::move(ours));
  }

  void CheckAll() {
    dir_.Write("in.json", cases_.dump());
    const std::string cmd =
        "python3 " + peertest::PeerDir() + "/sign_vectors.py " + dir_.File("in.json") + " " + dir_.File("out.json");
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const json expected = json::parse(dir_.Read("out.json"));
    ASSERT_EQ(expected.size(), ours_.size());
    for (std::size_t i = 0; i < ours_.size(); ++i) {
      EXPECT_EQ(ours_[i], expected[i].get<std::string>()) << "case " << i << ": " << cases_[i].dump();
    }
  }

  std::string MakeRsaKey() {
    const std::string cmd = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                            dir_.File("rsa.pem") + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return dir_.File("rsa.pem");
  }

  peertest::TempDir dir_;
  json cases_ = json::array();
  std::vector<std::string> ours_;
};

// The gateway's key-mode signature, with and without a security token, over
// the headers ModifyRequest produced.
TEST_F(SigningVectors, GatewayKeyMode) {
  for (const bool with_token : {false, true}) {
    gateway_vesk::Client gw;
    gateway_spi::AttributeMap attrs;
    gateway_spi::InterceptorContext ctx;
    ctx.Request.Pathname = "/v2/file/list";
    ctx.Request.Method = "POST";
    ctx.Request.Version = "2022-03-01";
    ctx.Request.Action = "ListFile";
    ctx.Request.UserAgent = "UA/1";
    ctx.Request.AuthType = "AK";
    ctx.Request.ReqBodyType = "json";
    ctx.Request.Body = kettu::Json(kettu::Json::Object{{"drive_id", kettu::Json("1")}});
    ctx.Request.Query = StringMap{{"b", "2"}, {"a", ""}, {"c", std::nullopt}, {"z", "x y"}};
    ctx.Request.Headers = StringMap{{"x-vorn-custom", "  padded value "}, {"x-share-token", "s"}};
    auto cfg = credentials::Config().SetType(with_token ? "sts" : "access_key").SetAccessKeyId("AKID");
    cfg.SetAccessKeySecret("secret/key+1");
    if (with_token) cfg.SetSecurityToken("token-123");
    ctx.Request.Credential = *credentials::NewCredential(cfg);
    ASSERT_FALSE(gw.ModifyConfiguration(ctx, attrs));
    ASSERT_FALSE(gw.ModifyRequest(ctx, attrs));
    StringMap headers = *ctx.Request.Headers;
    const std::string ours = headers["Authorization"].value_or("");
    headers.erase("Authorization");
    EXPECT_EQ(headers.count("x-vorn-security-token"), with_token ? 1u : 0u);
    Add({{"kind", "gateway"},
         {"method", "POST"},
         {"path", "/v2/file/list"},
         {"query", MapJson(*ctx.Request.Query)},
         {"headers", MapJson(headers)},
         {"id", "AKID"},
         {"secret", "secret/key+1"}},
        ours);
  }
  CheckAll();
}

TEST_F(SigningVectors, RoaAndRpc) {
  kettu::Request r;
  r.Method = "PUT";
  r.Pathname = "/p/q";
  r.Query = {{"b", "x y"}, {"a", "1"}, {"e", ""}};
  r.Headers = {{"accept", "application/json"},
               {"content-type", "text/plain"},
               {"date", "Tue, 15 Dec 2026 21:34:06 GMT"},
               {"X-Vorn-Meta", " keep blanks "},
               {"x-vorn-a", "1"},
               {"other", "o"}};
  const std::string roa = openapi_util::GetROASignature(openapi_util::GetStringToSign(r), "roa-secret");
  Add({{"kind", "roa"},
       {"method", "PUT"},
       {"path", "/p/q"},
       {"query", MapJson(r.Query)},
       {"headers", MapJson(r.Headers)},
       {"secret", "roa-secret"}},
      roa);

  const StringMap params{{"Action", "List"}, {"Name", "a b"}, {"Star", "x*y"},
                         {"Tilde", "~t"},    {"Empty", ""},   {"Uni", "\xC3\xA9"}};
  const std::string rpc_sig = openapi_util::GetRPCSignature(params, "GET", "rpc-secret");
  EXPECT_NE(openapi_util::BuildRpcStringToSign(params, "GET").find("Name%3Da%2520b"), std::string::npos);
  Add({{"kind", "rpc"}, {"method", "GET"}, {"params", MapJson(params)}, {"secret", "rpc-secret"}}, rpc_sig);
  CheckAll();
}

TEST_F(SigningVectors, GenericStyleThreeAlgorithms) {
  const std::string key_file = MakeRsaKey();
  const std::string pem = dir_.Read("rsa.pem");
  kettu::Request r;
  r.Method = "POST";
  r.Pathname = "/a b*c%7E";
  r.Query = {{"q", "a b"}, {"e", ""}, {"star", "*"}};
  r.Headers = {
      {"host", "h1"},           {"Host", " h0 "},  {"x-vorn-date", "20240101"},    {"content-type", "application/json"},
      {"content-md5", "never"}, {"date", "never"}, {"x-vorn-content-sha256", "ph"}};
  const std::string payload = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  for (const std::string alg : {"VORN3-HMAC-SHA256", "VORN3-HMAC-SM3", "VORN3-RSA-SHA256"}) {
    const std::string secret = alg == "VORN3-RSA-SHA256" ? pem : "generic-secret";
    const std::string ours = openapi_util::GetAuthorization(r, alg, payload, "AKID", secret);
    EXPECT_EQ(ours.find("Signature=") + 10 < ours.size(), true) << alg << " gave an empty signature";
    Add({{"kind", "vorn3"},
         {"alg", alg},
         {"method", "POST"},
         {"path", *r.Pathname},
         {"query", MapJson(r.Query)},
         {"headers", MapJson(r.Headers)},
         {"payload", payload},
         {"id", "AKID"},
         {"secret", secret},
         {"key_file", key_file}},
        ours);
  }
  // The Base64 body alone, without marker lines, signs the same way.
  std::string body;
  std::istringstream lines(pem);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("-----")) body += line;
  }
  Add({{"kind", "vorn3"},
       {"alg", "VORN3-RSA-SHA256"},
       {"method", "POST"},
       {"path", *r.Pathname},
       {"query", MapJson(r.Query)},
       {"headers", MapJson(r.Headers)},
       {"payload", payload},
       {"id", "AKID"},
       {"secret", body},
       {"key_file", key_file}},
      openapi_util::GetAuthorization(r, "VORN3-RSA-SHA256", payload, "AKID", body));
  // The key-pair credential's signer takes the same key's Base64 body.
  auto signed_text = credentials::Sha256WithRsa("GET&%2F&a%3D1", body);
  ASSERT_TRUE(signed_text) << signed_text.error().Text();
  Add({{"kind", "rsa_b64"}, {"text", "GET&%2F&a%3D1"}, {"key_file", key_file}}, *signed_text);
  CheckAll();
}

}  // namespace
}  // namespace sylvane::sdk
