// The calls of the identity and media families
// (drive_family_calls_test_support.h).

#include "sylvane/sdk/kettu/record.h"
#include "sylvane/sdk/vesk-sdk/identity.h"
#include "sylvane/sdk/vesk-sdk/media.h"
#include "tests/sdk/drive/drive_family_calls_test_support.h"

namespace sylvane::sdk::vesk {

void FamAddIdentityMediaFamilies(FamCallMap& m) {
  SYLVANE_OPERATION_CALLS_identity(SYLVANE_FAM_REQUEST, SYLVANE_FAM_NONE, SYLVANE_FAM_TEXT)
      SYLVANE_OPERATION_CALLS_media(SYLVANE_FAM_REQUEST, SYLVANE_FAM_NONE, SYLVANE_FAM_TEXT)
}

}  // namespace sylvane::sdk::vesk
