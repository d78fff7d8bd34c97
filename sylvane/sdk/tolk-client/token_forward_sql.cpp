// The token client's forwarders of the scheduled-SQL rows.
#include <string>

#include "sylvane/sdk/tolk-client/client_scheduled_sql.h"
#include "sylvane/sdk/tolk-client/token_forward.h"

namespace sylvane::sdk::tolk {

TOLK_OPS_SCHEDULED_SQL(TOLK_DEFINE_FORWARDER)

}  // namespace sylvane::sdk::tolk
