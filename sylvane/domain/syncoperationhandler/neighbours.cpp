/*
 * Puts the drive facade behind the handlers' own interface and derives the ids of transfer tasks.
 * FacadeOperationVesk passes each call to one shared facade and copies the answers into plain
 * structs, so handlers never touch the facade's types; the pointer is its only state. Task ids are
 * computed from the request's fields alone, so equal requests give equal ids without any counter
 * or store. A download's working path builds on its task id in turn.
 */
#include "sylvane/domain/syncoperationhandler/neighbours.h"

#include <openssl/evp.h>

#include <array>

#include <fmt/format.h>

#include "sylvane/common/runtime/path.h"
#include "sylvane/common/vesk/facade.h"

namespace sylvane::syncoperationhandler {

namespace {

// Two digits per byte keep leading zeros, so byte 10 becomes "0a" and MD5's 16 bytes always give
// 32 characters. The hash serves as a compact name for a task, not as protection. A failed digest
// gives an empty string.
std::string Md5Hex(const std::string& text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_md5(), nullptr) != 1) return {};
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// RenameFile and GetFile both answer through this one mapping, so a field added to CloudFile needs
// to be filled only here.
CloudFile FromInfo(const vesk::v2::FileInfo& f) {
  CloudFile c;
  c.DriveID = f.DriveID();
  c.ParentFileID = f.ParentFileID();
  c.FileID = f.FileID();
  c.Name = f.Name();
  c.RevisionID = f.RevisionID();
  c.Type = f.Type();
  c.UpdatedAt = f.UpdatedAt();
  c.Hash = f.ContentHash();
  c.Size = f.Size();
  return c;
}

class FacadeOperationVesk final : public OperationVesk {
 public:
  // The facade must not be null: the methods use it unchecked. Ownership is shared, so it lives at
  // least as long as this adapter.
  explicit FacadeOperationVesk(std::shared_ptr<vesk::v2::Vesk> facade) : facade_(std::move(facade)) {}
  clienterror::Error Rename(const runtime::Context& ctx, const std::string& driveID, const std::string& fileID,
                            const std::string& newName) override {
    auto r = facade_->Rename(ctx, driveID, fileID, newName);
    if (!r) return r.error();
    return {};
  }
  clienterror::Result<CloudFile> RenameFile(const runtime::Context& ctx, const std::string& driveID,
                                            const std::string& fileID, const std::string& newName) override {
    SYLVANE_TRY(auto f, facade_->Rename(ctx, driveID, fileID, newName));
    return FromInfo(f);
  }
  clienterror::Result<CreatedDir> CreateDir(const runtime::Context& ctx, const std::string& driveID,
                                            const std::string& parentFileID, const std::string& name,
                                            const CreateDirOptions& opts) override {
    std::vector<vesk::v2::CreateFileOptionFunc> fns;
    // The flag decides, not the content: HasUserMeta with an empty UserMeta still passes the
    // option on, while a cleared flag leaves it out whatever UserMeta holds. Tags work the same
    // way and keep their order.
    if (opts.HasUserMeta) fns.push_back(vesk::v2::CreateWithUserMeta(opts.UserMeta));
    if (opts.HasUserTags) {
      std::vector<vesk::v2::UserTag> tags;
      for (const auto& [k, v] : opts.UserTags) tags.push_back({k, v});
      fns.push_back(vesk::v2::CreateWithUserTags(std::move(tags)));
    }
    SYLVANE_TRY(auto r, facade_->CreateDir(ctx, driveID, "", parentFileID, name, std::move(fns)));
    CreatedDir d;
    d.DriveID = r.DriveID();
    d.ParentFileID = r.ParentFileID();
    d.FileID = r.FileID();
    d.FileName = r.FileName();
    d.RevisionID = r.RevisionID();
    d.Type = r.Type();
    // A taken name comes back as a result, not an error, so a caller has to look at Exist before
    // treating FileID as a folder it has just made.
    d.Exist = r.Exist();
    return d;
  }
  clienterror::Error Move(const runtime::Context& ctx, const std::string& driveID, const std::string& fileID,
                          const std::string& toParentFileID, const std::string& newName) override {
    return facade_->Move(ctx, driveID, fileID, toParentFileID, newName);
  }
  clienterror::Error Trash(const runtime::Context& ctx, const std::string& driveID, const std::string& fileID,
                           const TrashOptions& opts) override {
    std::vector<vesk::v2::TrashFileOptionFunc> fns;
    // The folder check is passed on whether true or false; the revision only when one is set.
    fns.push_back(vesk::v2::TrashWithCheckFolderEmpty(opts.CheckFolderEmpty));
    if (!opts.RevisionID.empty()) fns.push_back(vesk::v2::TrashWithRevisionID(opts.RevisionID));
    return facade_->Trash(ctx, driveID, "", fileID, std::move(fns));
  }
  clienterror::Result<CloudFile> GetFile(const runtime::Context& ctx, const std::string& driveID,
                                         const std::string& fileID, const std::string& revisionID) override {
    SYLVANE_TRY(auto f, facade_->GetFile(ctx, driveID, "", fileID, revisionID));
    return FromInfo(f);
  }
  clienterror::Result<std::map<std::string, bool>> BatchGetFileNotFound(
      const runtime::Context& ctx, const std::vector<std::string>& ids, const std::vector<std::string>& driveIDs,
      const std::vector<std::string>& shareIDs, const std::vector<std::string>& fileIDs) override {
    SYLVANE_TRY(auto got, facade_->BatchGetFile(ctx, ids, driveIDs, shareIDs, fileIDs));
    std::map<std::string, bool> out;
    // Keyed by request id. An id the facade gave no answer for is absent from the map, which is
    // not the same as false.
    for (const auto& [id, sub] : got) out[id] = sub.IsFileNotFount();
    return out;
  }
  CloudUser GetUserInfo() const override {
    auto u = facade_->GetUserInfo();
    return {u.DomainID, u.UserID};
  }

 private:
  std::shared_ptr<vesk::v2::Vesk> facade_;
};

}  // namespace

std::string DownloadTaskRequest::TaskID() const {
  // Size, checksum, sequence id and CustomInfo stay out of the hash, so they can change without
  // making another task. The revision is in it: the same file at revision "r2" gets a different
  // id, and so a different working file, than at "r1".
  return "d-" + Md5Hex(fmt::format("{}-{}-{}-{}-{}-{}", LocalPath, CloudDriveID, CloudShareID, CloudFileID,
                                   CloudRevisionID, Action));
}

// Worked out afresh on each call, so changing LocalPath or another hashed field afterwards leads
// to a different path.
std::string DownloadTaskRequest::TempPath() const { return runtime::DownloadWorkingPath(LocalPath, TaskID()); }

std::string UploadTaskRequest::TaskID() const {
  // Unlike a download's, this id leaves out the cloud file id and any revision. A second edit of
  // the same file, with the same parent and name, therefore gets the id of the first upload, and a
  // stored task of that id has to be replaced rather than joined by another.
  return "u-" + Md5Hex(fmt::format("{}-{}-{}-{}-{}-{}", LocalPath, CloudDriveID, CloudShareID, CloudParentFileID,
                                   CloudFileName, Action));
}

OperationVeskPtr NewFacadeOperationVesk(std::shared_ptr<vesk::v2::Vesk> facade) {
  return std::make_shared<FacadeOperationVesk>(std::move(facade));
}

}  // namespace sylvane::syncoperationhandler
