#include "sylvane/domain/syncoperationhandler/neighbours.h"

#include <openssl/evp.h>

#include <array>

#include <fmt/format.h>

#include "sylvane/common/runtime/path.h"
#include "sylvane/common/vesk/facade.h"

namespace sylvane::syncoperationhandler {

namespace {

std::string Md5Hex(const std::string& text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_md5(), nullptr) != 1) return {};
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// Characters of UTF-8 text (bytes that do not continue a sequence).
std::size_t CharCount(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

class FacadeOperationVesk final : public OperationVesk {
 public:
  explicit FacadeOperationVesk(std::shared_ptr<vesk::v2::Vesk> facade) : facade_(std::move(facade)) {}
  clienterror::Error Rename(const runtime::Context& ctx, const std::string& driveID, const std::string& fileID,
                            const std::string& newName) override {
    auto r = facade_->Rename(ctx, driveID, fileID, newName);
    if (!r) return r.error();
    return {};
  }

 private:
  std::shared_ptr<vesk::v2::Vesk> facade_;
};

}  // namespace

std::string DownloadTaskRequest::TaskID() const {
  return "d-" + Md5Hex(fmt::format("{}-{}-{}-{}-{}-{}", LocalPath, CloudDriveID, CloudShareID, CloudFileID,
                                   CloudRevisionID, Action));
}

std::string DownloadTaskRequest::TempPath() const {
  const std::string id = TaskID();
  const std::string candidate = LocalPath + "." + id + ".download";
  if (CharCount(candidate) >= 260) return runtime::JoinPath(runtime::DirPath(LocalPath), id + ".download");
  const std::size_t base = CharCount(runtime::BaseName(candidate));
  if (base <= 255) return candidate;
  const std::size_t excess = base - 255;
  if (id.size() > excess) return LocalPath + "." + id.substr(0, id.size() - excess) + ".download";
  return LocalPath + ".download";
}

OperationVeskPtr NewFacadeOperationVesk(std::shared_ptr<vesk::v2::Vesk> facade) {
  return std::make_shared<FacadeOperationVesk>(std::move(facade));
}

}  // namespace sylvane::syncoperationhandler
