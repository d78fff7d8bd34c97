// The calls of the families the engine uses (drive_family_calls_test_support.h).

#include "sylvane/sdk/kettu/record.h"
#include "sylvane/sdk/vesk-sdk/drive_ops.h"
#include "sylvane/sdk/vesk-sdk/file_ops.h"
#include "sylvane/sdk/vesk-sdk/models.h"
#include "tests/sdk/drive/drive_family_calls_test_support.h"

namespace sylvane::sdk::vesk {

// The macros passed in assign to a variable called `m` and end their own statements, so the
// parameter must keep that name and no semicolons follow here.
void FamAddEngineFamilies(FamCallMap& m) {
  SYLVANE_OPERATION_CALLS_models(SYLVANE_FAM_REQUEST, SYLVANE_FAM_NONE, SYLVANE_FAM_TEXT)
      SYLVANE_OPERATION_CALLS_file_ops(SYLVANE_FAM_REQUEST, SYLVANE_FAM_NONE, SYLVANE_FAM_TEXT)
          SYLVANE_OPERATION_CALLS_drive_ops(SYLVANE_FAM_REQUEST, SYLVANE_FAM_NONE, SYLVANE_FAM_TEXT)
}

const FamCallMap& FamCalls() {
  // The initialiser runs once even when several threads race to the first call, and the finished
  // map is const.
  static const FamCallMap calls = [] {
    FamCallMap m;
    FamAddEngineFamilies(m);
    FamAddAdminFamily(m);
    FamAddIdentityMediaFamilies(m);
    return m;
  }();
  return calls;
}

}  // namespace sylvane::sdk::vesk
