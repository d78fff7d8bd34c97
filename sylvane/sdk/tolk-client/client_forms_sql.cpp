// The Client's forms of the scheduled-SQL and metric-aggregation rows.
#include <string>

#include "sylvane/sdk/tolk-client/client_forms.h"
#include "sylvane/sdk/tolk-client/client_metric_agg.h"
#include "sylvane/sdk/tolk-client/client_scheduled_sql.h"

namespace sylvane::sdk::tolk {

TOLK_OPS_SCHEDULED_SQL(TOLK_DEFINE_CLIENT_FORM)
TOLK_OPS_METRIC_AGG(TOLK_DEFINE_CLIENT_FORM)

}  // namespace sylvane::sdk::tolk
