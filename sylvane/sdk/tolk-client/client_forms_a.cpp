// The Client's forms of the project, log-store, put, consumer-group, tag, substore machine, ETL-meta and event/metric
// store rows.
#include <optional>
#include <string>

#include "sylvane/sdk/tolk-client/client_forms.h"
#include "sylvane/sdk/tolk-client/client_consumer.h"
#include "sylvane/sdk/tolk-client/client_etl_meta.h"
#include "sylvane/sdk/tolk-client/client_machine.h"
#include "sylvane/sdk/tolk-client/client_project.h"
#include "sylvane/sdk/tolk-client/client_store.h"
#include "sylvane/sdk/tolk-client/client_tag.h"
#include "sylvane/sdk/tolk-client/client_telemetry_store.h"
#include "sylvane/sdk/tolk-client/sub_store_ops.h"
#include "sylvane/sdk/tolk-client/model.h"

namespace sylvane::sdk::tolk {

TOLK_OPS_PROJECTS(TOLK_DEFINE_CLIENT_FORM)
TOLK_OPS_STORES(TOLK_DEFINE_CLIENT_FORM)
TOLK_OPS_CONSUMERS(TOLK_DEFINE_CLIENT_FORM)
TOLK_OPS_TAGS(TOLK_DEFINE_CLIENT_FORM)
TOLK_OPS_SUBSTORES(TOLK_DEFINE_CLIENT_FORM)
TOLK_OPS_MACHINES(TOLK_DEFINE_CLIENT_FORM)
TOLK_OPS_ETL_META(TOLK_DEFINE_CLIENT_FORM)
TOLK_OPS_TELEMETRY_STORES(TOLK_DEFINE_CLIENT_FORM)

}  // namespace sylvane::sdk::tolk
