#include "sylvane/common/vesk/model.h"

namespace sylvane::vesk::v2 {

namespace {

std::map<std::string, std::string> CopyMap(const std::shared_ptr<sdk::kettu::StringMap>& m) {
  std::map<std::string, std::string> out;
  if (m) {
    for (const auto& [k, v] : *m) out[k] = v.value_or("");
  }
  return out;
}

template <class Ctx>
std::shared_ptr<Ctx> ModelWireCtx(const ParallelSha1Ctx& c) {
  auto out = std::make_shared<Ctx>();
  out->H = c.H;
  out->PartOffset = c.PartOffset;
  return out;
}

}  // namespace

std::vector<std::string> FileInfo::ActionList() const {
  if (!f_ || !f_->ActionList) return {};
  return *f_->ActionList;
}

std::shared_ptr<const sdk::kettu::Json::Object> FileInfo::ExFieldsInfo() const {
  return f_ ? f_->ExFieldsInfo : nullptr;
}

std::map<std::string, std::string> FileInfo::ThumbnailUrls() const { return CopyMap(f_ ? f_->ThumbnailUrls : nullptr); }

std::map<std::string, std::string> FileInfo::UserTags() const { return CopyMap(f_ ? f_->UserTags : nullptr); }

bool IsTrashedFile(const FileInfo& f) { return f.Trashed() || f.ParentFileID() == "recyclebin"; }

std::vector<UploadPartInfo> CreateFileResponse::PartInfoList() const {
  std::shared_ptr<std::vector<std::shared_ptr<api::UploadPartInfo>>> list;
  if (plain_) {
    list = plain_->PartInfoList;
  } else if (proof_) {
    list = proof_->PartInfoList;
  }
  std::vector<UploadPartInfo> out;
  if (!list) return out;
  for (const auto& p : *list) {
    UploadPartInfo u;
    if (p) {
      u.PartNumber = p->PartNumber.value_or(0);
      u.PartSize = p->PartSize.value_or(0);
      u.UploadUrl = p->UploadUrl.value_or("");
      u.InternalUploadUrl = p->InternalUploadUrl.value_or("");
    }
    out.push_back(std::move(u));
  }
  return out;
}

CreateFileRequest::CreateFileRequest()
    : plain_(std::make_shared<api::CreateFileRequest>()), proof_(std::make_shared<api::CreateFileWithProofRequest>()) {}

CreateFileRequest& CreateFileRequest::SetAdditionData(std::shared_ptr<sdk::kettu::StringMap> m) {
  plain_->AdditionData = m;
  proof_->AdditionData = m;
  return *this;
}

CreateFileRequest& CreateFileRequest::SetLabels(std::shared_ptr<sdk::kettu::TextList> labels) {
  plain_->Labels = labels;
  proof_->Labels = labels;
  return *this;
}

CreateFileRequest& CreateFileRequest::SetUserTags(const std::vector<UserTag>& tags) {
  if (tags.empty()) return *this;
  auto list = std::make_shared<std::vector<std::shared_ptr<api::UserTag>>>();
  for (const auto& t : tags) {
    auto w = std::make_shared<api::UserTag>();
    w->SetKey(t.Key).SetValue(t.Value);
    list->push_back(std::move(w));
  }
  plain_->UserTags = list;
  proof_->UserTags = list;
  return *this;
}

void CreateFileRequest::SetPartInfoList(const std::vector<UploadPartInfo>& parts) {
  if (parts.empty()) return;
  auto plain = std::make_shared<std::vector<std::shared_ptr<api::CreateFileRequestPartInfoList>>>();
  auto proof = std::make_shared<std::vector<std::shared_ptr<api::CreateFileWithProofRequestPartInfoList>>>();
  for (const auto& p : parts) {
    auto a = std::make_shared<api::CreateFileRequestPartInfoList>();
    auto b = std::make_shared<api::CreateFileWithProofRequestPartInfoList>();
    a->SetPartNumber(p.PartNumber).SetPartSize(p.PartSize);
    b->SetPartNumber(p.PartNumber).SetPartSize(p.PartSize);
    if (p.ParallelSha1Ctx) {
      a->ParallelSha1Ctx = ModelWireCtx<api::CreateFileRequestPartInfoListParallelSha1Ctx>(*p.ParallelSha1Ctx);
      b->ParallelSha1Ctx = ModelWireCtx<api::CreateFileWithProofRequestPartInfoListParallelSha1Ctx>(*p.ParallelSha1Ctx);
    }
    if (p.ParallelSha256Ctx) {
      a->ParallelSha256Ctx = ModelWireCtx<api::CreateFileRequestPartInfoListParallelSha256Ctx>(*p.ParallelSha256Ctx);
      b->ParallelSha256Ctx =
          ModelWireCtx<api::CreateFileWithProofRequestPartInfoListParallelSha256Ctx>(*p.ParallelSha256Ctx);
    }
    plain->push_back(std::move(a));
    proof->push_back(std::move(b));
  }
  plain_->PartInfoList = std::move(plain);
  proof_->PartInfoList = std::move(proof);
}

CompleteFileRequest& CompleteFileRequest::SetPartInfoList(const std::vector<UploadPartInfo>& parts) {
  auto list = std::make_shared<std::vector<std::shared_ptr<api::UploadPartInfo>>>();
  for (const auto& p : parts) {
    auto w = std::make_shared<api::UploadPartInfo>();
    w->SetEtag(p.Etag).SetPartNumber(p.PartNumber).SetPartSize(p.PartSize);
    if (p.ParallelSha1Ctx) w->ParallelSha1Ctx = ModelWireCtx<api::UploadPartInfoParallelSha1Ctx>(*p.ParallelSha1Ctx);
    if (p.ParallelSha256Ctx)
      w->ParallelSha256Ctx = ModelWireCtx<api::UploadPartInfoParallelSha256Ctx>(*p.ParallelSha256Ctx);
    list->push_back(std::move(w));
  }
  r_->PartInfoList = std::move(list);
  return *this;
}

}  // namespace sylvane::vesk::v2
