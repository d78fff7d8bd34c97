#pragma once

// The expansion of an operation-table row into the token client's
// forwarder. Included only by token_forward_*.cpp, each of which expands some
// families (so they build side by side).

#include "sylvane/sdk/tolk-client/operation_table.h"
#include "sylvane/sdk/tolk-client/token_auto_update_client.h"

#define TOLK_FORWARDER_Forward(name, R, params, args)  \
  R TokenAutoUpdateClient::name params {               \
    return Forward([&] { return Inner().name args; }); \
  }
#define TOLK_FORWARDER_ForwardAny(name, R, params, args)  \
  R TokenAutoUpdateClient::name params {                  \
    return ForwardAny([&] { return Inner().name args; }); \
  }
#define TOLK_FORWARDER_ClientOnly(name, R, params, args)

#define TOLK_DEFINE_FORWARDER(name, route, kind, method, path, query, body, result, R, params, args) \
  TOLK_FORWARDER_##kind(name, R, params, args)
