#include "ostreo/r2/src/common/city_hash.h"

#include "absl/hash/internal/city.h"

namespace ostreo {

// absl carries the 1.1 algorithm; its values are pinned by our tests against
// the published ones, so a change in absl cannot slip through unnoticed.
uint64_t cityHash64(std::string_view bytes) { return absl::hash_internal::CityHash64(bytes.data(), bytes.size()); }

}  // namespace ostreo
