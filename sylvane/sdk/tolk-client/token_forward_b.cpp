// The token client's forwarders of the saved-search, alert, shard, pull, query dashboard, index, resource and ETL rows.
#include <string>

#include "sylvane/sdk/tolk-client/client_alert.h"
#include "sylvane/sdk/tolk-client/client_dashboard.h"
#include "sylvane/sdk/tolk-client/client_etl.h"
#include "sylvane/sdk/tolk-client/client_resource.h"
#include "sylvane/sdk/tolk-client/client_saved_search.h"
#include "sylvane/sdk/tolk-client/client_shard.h"
#include "sylvane/sdk/tolk-client/log_store_index.h"
#include "sylvane/sdk/tolk-client/log_store_pull.h"
#include "sylvane/sdk/tolk-client/log_store_query.h"
#include "sylvane/sdk/tolk-client/token_forward.h"

namespace sylvane::sdk::tolk {

TOLK_OPS_SEARCHES_ALERTS(TOLK_DEFINE_FORWARDER)
TOLK_OPS_SHARDS(TOLK_DEFINE_FORWARDER)
TOLK_OPS_PULLS(TOLK_DEFINE_FORWARDER)
TOLK_OPS_QUERIES(TOLK_DEFINE_FORWARDER)
TOLK_OPS_DASHBOARDS(TOLK_DEFINE_FORWARDER)
TOLK_OPS_INDEXES(TOLK_DEFINE_FORWARDER)
TOLK_OPS_RESOURCES(TOLK_DEFINE_FORWARDER)
TOLK_OPS_ETL(TOLK_DEFINE_FORWARDER)

}  // namespace sylvane::sdk::tolk
