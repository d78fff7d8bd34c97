#include "sylvane/sdk/vesk-sdk/client.h"

#include <gtest/gtest.h>

#include "sylvane/sdk/kettu/validate.h"

namespace sylvane::sdk::vesk {
namespace {

TEST(VeskClientTest, InitInstallsTheDriveGatewayAndFixedSettings) {
  openapi::Config config;
  config.SetSignatureAlgorithm("VORN3-HMAC-SHA256").SetEndpoint("api.example.test").SetBearerToken("T");
  Client client;
  ASSERT_FALSE(client.Init(&config));
  EXPECT_TRUE(client.Spi);
  EXPECT_EQ(client.SignatureAlgorithm, "v2");
  ASSERT_TRUE(client.EndpointRule.has_value());
  EXPECT_EQ(*client.EndpointRule, "");
  EXPECT_EQ(client.GetType(), "bearer");
  EXPECT_TRUE(client.Init(nullptr));
}

}  // namespace
}  // namespace sylvane::sdk::vesk
