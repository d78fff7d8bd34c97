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
// The pull forms become a pull request for the wrapper's own V2 forwarder.
#define TOLK_FORWARDER_ForwardV2(name, R, params, args) \
  R TokenAutoUpdateClient::name params { TOLK_INVOKE_(TOLK_VIA_V2_, name, TOLK_ARGS_ args) }
#define TOLK_VIA_V2_(name, project, logstore, shard, cursor, end_cursor, max_count, out) \
  PullLogRequest request;                                                                \
  request.Project = project;                                                             \
  request.Logstore = logstore;                                                           \
  request.ShardID = shard;                                                               \
  request.Cursor = cursor;                                                               \
  request.EndCursor = end_cursor;                                                        \
  request.LogGroupMaxCount = max_count;                                                  \
  return name##V2(request, out);
#define TOLK_FORWARDER_ClientOnly(name, R, params, args)
#define TOLK_FORWARDER_HandleOnly(name, R, params, args)

#define TOLK_DEFINE_FORWARDER(name, route, kind, method, path, query, body, result, R, params, args) \
  TOLK_FORWARDER_##kind(name, R, params, args)
