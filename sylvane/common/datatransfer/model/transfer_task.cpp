#include "sylvane/common/datatransfer/model/transfer_task.h"

#include <array>

namespace sylvane::datatransfer::model {

std::string_view TaskStateName(TaskState s) {
  static constexpr std::array<std::string_view, 7> kNames = {"Waiting",   "CheckSum", "Processing", "Fail",
                                                             "Completed", "Retry",    "Canceled"};
  const auto i = static_cast<int>(s);
  return i >= 0 && i < static_cast<int>(kNames.size()) ? kNames[static_cast<std::size_t>(i)] : std::string_view{};
}

std::string_view TransferActionName(TransferAction a) {
  switch (a) {
    case TransferAction::kUpload:
      return "upload";
    case TransferAction::kDownload:
      return "download";
    default:
      return {};
  }
}

std::string TransferPart::Url() const {
  std::lock_guard lock(url_mu_);
  return url_;
}

std::string TransferPart::InternalUrl() const {
  std::lock_guard lock(url_mu_);
  return internal_url_;
}

void TransferPart::SetUrl(std::string url) {
  std::lock_guard lock(url_mu_);
  url_ = std::move(url);
}

void TransferPart::SetInternalUrl(std::string url) {
  std::lock_guard lock(url_mu_);
  internal_url_ = std::move(url);
}

}  // namespace sylvane::datatransfer::model
