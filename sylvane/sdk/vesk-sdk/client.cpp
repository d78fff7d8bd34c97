#include "sylvane/sdk/vesk-sdk/client.h"

#include "sylvane/sdk/gateway-vesk/client.h"

namespace sylvane::sdk::vesk {

clienterror::Error Client::Init(openapi::Config* config) {
  if (auto err = openapi::Client::Init(config)) return err;
  Spi = std::make_shared<gateway_vesk::Client>();
  SignatureAlgorithm = "v2";
  EndpointRule = "";
  return {};
}

}  // namespace sylvane::sdk::vesk
