#pragma once

// The engine's drive interface over the cloud drive facade of a mapping's
// user: folder pages come from the facade's ListFileMeta (whose retries and
// not-found rule apply) as the engine's file records. Thread-safe as the
// facade is.
//
//   auto drive = std::make_shared<FacadeVesk>(v2::NewVesk(domain, user));

#include <memory>

#include "sylvane/common/vesk/facade.h"
#include "sylvane/domain/vesk/vesk.h"

namespace sylvane::vesk {

// The engine's record of one facade file.
FileInfo ToEngineFile(const v2::FileInfo& f);

class FacadeVesk final : public Vesk {
 public:
  explicit FacadeVesk(std::shared_ptr<v2::Vesk> facade) : facade_(std::move(facade)) {}

  clienterror::Result<ListFileMetaResult> ListFileMeta(const runtime::Context& ctx, const std::string& driveID,
                                                       const std::string& shareID, const std::string& parentFileID,
                                                       const std::string& marker, int limit) override;

 private:
  std::shared_ptr<v2::Vesk> facade_;
};

}  // namespace sylvane::vesk
