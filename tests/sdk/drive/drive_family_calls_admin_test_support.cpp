// The calls of the administration family (drive_family_calls_test_support.h).

#include "sylvane/sdk/kettu/record.h"
#include "sylvane/sdk/vesk-sdk/admin.h"
#include "tests/sdk/drive/drive_family_calls_test_support.h"

namespace sylvane::sdk::vesk {

void FamAddAdminFamily(FamCallMap& m) {
  SYLVANE_OPERATION_CALLS_admin(SYLVANE_FAM_REQUEST, SYLVANE_FAM_NONE, SYLVANE_FAM_TEXT)
}

}  // namespace sylvane::sdk::vesk
