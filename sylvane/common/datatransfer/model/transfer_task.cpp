/*
 * Derives what tasks and parts need beyond their stored fields: names for enum values, ids, temp
 * paths and a trace context carried as JSON. GetTaskID fixes the id on first use and
 * GetDownloadTempPath builds on it, so the fields hashed into the id must be set before either
 * runs. SetTraceInfo and WithTraceInfo are the two ends of one format, and their key names must
 * stay in step. A part's URLs are reached through its mutex alone.
 */
#include "sylvane/common/datatransfer/model/transfer_task.h"

#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "sylvane/common/runtime/path.h"
#include "sylvane/common/trace/tracer.h"

namespace sylvane::datatransfer::model {

std::string_view TaskStateName(TaskState s) {
  // Indexed by the enum's number, so the order must follow TaskState: 5 gives "Retry".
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

namespace {

std::string_view TaskPathBase(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string Md5Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // The high nibble goes first, so byte 0x3a becomes "3a"; the 16 bytes of an MD5 give 32
  // characters.
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

void SortPartList(std::vector<TransferPartPtr>& parts) {
  // Being stable, the sort keeps parts with equal numbers in their given order. The comparison
  // dereferences both pointers, so the list must hold no null entry.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const TransferPartPtr& a, const TransferPartPtr& b) { return a->PartNumber < b->PartNumber; });
}

const std::string& TransferTask::GetTaskID() {
  // Once set, the id stays even if the fields behind it change later. The first call writes TaskID
  // without a lock, so it must not race with other users of the task.
  if (!TaskID.empty()) return TaskID;
  const auto action = std::to_string(static_cast<int>(Action));
  if (Action == TransferAction::kUpload) {
    TaskID = "u-" + Md5Hex(LocalPath + "-" + CloudDriveID + "-" + CloudShareID + "-" + CloudParentFileID + "-" +
                           CloudFileName + "-" + action);
  } else {
    // The revision is part of the key, so downloads of two revisions of one file to the same path
    // get different ids. Any action other than upload also lands here.
    TaskID = "d-" + Md5Hex(LocalPath + "-" + CloudDriveID + "-" + CloudShareID + "-" + CloudFileID + "-" +
                           CloudRevisionID + "-" + action);
  }
  return TaskID;
}

std::string TransferTask::GetFileName() const {
  if (!CloudFileName.empty()) return CloudFileName;
  return std::string(TaskPathBase(LocalPath));
}

// Not const because GetTaskID may store the id.
std::string TransferTask::GetDownloadTempPath() { return runtime::DownloadWorkingPath(LocalPath, GetTaskID()); }

namespace {

// Hex digits into bytes; false unless the text fills `out` exactly.
template <std::size_t N>
bool TraceHexBytes(const std::string& text, std::array<std::uint8_t, N>& out) {
  // The exact length keeps the index 2 * i + 1 inside the text. A bad digit further on returns
  // with out partly filled, so the caller must discard it.
  if (text.size() != N * 2) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < N; ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // For example "1f" gives 1 * 16 + 15 = 31.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

}  // namespace

void TransferTask::SetTraceInfo(const runtime::Context& ctx) {
  const trace::SpanContext sc = trace::SpanFromContext(ctx).Context();
  nlohmann::ordered_json j;
  j["TraceID"] = sc.TraceIdHex();
  j["SpanID"] = sc.SpanIdHex();
  // Our spans are all sampled; the all-zero form has no flags.
  j["TraceFlags"] = sc.IsValid() ? "01" : "00";
  j["TraceState"] = "";
  j["Remote"] = true;
  TraceInfo = j.dump();
}

runtime::Context TransferTask::WithTraceInfo(const runtime::Context& ctx) const {
  trace::SpanContext sc;
  // With exceptions turned off, empty or malformed text yields a discarded value, which is not an
  // object, and sc keeps its default.
  const auto j = nlohmann::json::parse(TraceInfo, nullptr, false);
  if (j.is_object()) {
    const auto traceId = j.value("TraceID", std::string());
    const auto spanId = j.value("SpanID", std::string());
    // Resets both ids together, so a good trace id is never paired with a half-read span id; a
    // missing key arrives as an empty string and fails the length check.
    if (!TraceHexBytes(traceId, sc.trace_id) || !TraceHexBytes(spanId, sc.span_id)) sc = trace::SpanContext{};
  }
  return trace::ContextWithSpan(ctx, trace::Span::Remote(sc));
}

std::string TransferPart::Url() const {
  // The copy is made under the lock, so the caller's string stays valid after a later SetUrl.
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
  // Each URL is replaced under its own locking, so a reader can see one already refreshed and the
  // other still old.
  std::lock_guard lock(url_mu_);
  internal_url_ = std::move(url);
}

}  // namespace sylvane::datatransfer::model
