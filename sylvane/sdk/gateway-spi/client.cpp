#include "sylvane/sdk/gateway-spi/client.h"

namespace sylvane::sdk::gateway_spi {

clienterror::Error Client::ModifyConfiguration(InterceptorContext&, AttributeMap&) {
  return clienterror::Plain("No Support!");
}

clienterror::Error Client::ModifyRequest(InterceptorContext&, AttributeMap&) { return clienterror::Plain("No Support!"); }

clienterror::Error Client::ModifyResponse(InterceptorContext&, AttributeMap&) {
  return clienterror::Plain("No Support!");
}

}  // namespace sylvane::sdk::gateway_spi
