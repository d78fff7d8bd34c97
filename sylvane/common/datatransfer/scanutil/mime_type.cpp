/*
 * Finds a content type from a file name's extension and, failing that, from the file's content
 * through libmagic. DetectMimeType borrows a loaded handle from a process-wide pool and gives it
 * back on success and on failure alike, after copying the text it needs.
 */
#include "sylvane/common/datatransfer/scanutil/mime_type.h"

#include <magic.h>

#include <memory>
#include <mutex>
#include <vector>

namespace sylvane::datatransfer::scanutil {

namespace {

struct MagicCloser {
  void operator()(magic_t m) const { magic_close(m); }
};
using MagicHandle = std::unique_ptr<std::remove_pointer_t<magic_t>, MagicCloser>;

// Loading the database costs milliseconds, so handles are kept; a handle is
// not safe for two threads at once, so each is lent to one caller.
class MagicPool {
 public:
  // Reuses an idle handle if there is one. Opening and loading run outside the lock, so a slow
  // load does not block other callers.
  clienterror::Result<MagicHandle> Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        MagicHandle h = std::move(free_.back());
        free_.pop_back();
        return h;
      }
    }
    // MAGIC_ERROR makes a file that can't be opened a real error with a null result, instead of a
    // text describing the problem.
    MagicHandle h(magic_open(MAGIC_MIME_TYPE | MAGIC_ERROR));
    if (!h) return std::unexpected(clienterror::New(ErrDetectMimeFailed, "magic_open failed"));
    if (magic_load(h.get(), nullptr) != 0) {
      const char* why = magic_error(h.get());
      return std::unexpected(
          clienterror::New(ErrDetectMimeFailed, "magic database not loaded", "Reason", why ? why : "unknown"));
    }
    return h;
  }
  void Give(MagicHandle h) {
    std::lock_guard lock(mu_);
    // With eight handles already idle, the surplus one is closed when h goes out of scope.
    if (free_.size() < kMaxIdle) free_.push_back(std::move(h));
  }

 private:
  static constexpr std::size_t kMaxIdle = 8;
  std::mutex mu_;
  std::vector<MagicHandle> free_;
};

MagicPool& Pool() {
  static MagicPool pool;
  return pool;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string_view FileExtension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

std::string ContentTypeFromExtension(std::string_view path) {
  std::string_view ext = FileExtension(path);
  // Only the dot is dropped here; for "name." nothing remains and the result is empty.
  if (!ext.empty()) ext.remove_prefix(1);
  while (!ext.empty() && IsSpace(ext.front())) ext.remove_prefix(1);
  while (!ext.empty() && IsSpace(ext.back())) ext.remove_suffix(1);
  return std::string(ext);
}

clienterror::Result<std::string> DetectMimeType(const std::string& path) {
  auto handle = Pool().Take();
  if (!handle) return std::unexpected(handle.error());
  const char* type = magic_file(handle->get(), path.c_str());
  if (type == nullptr) {
    // The error text belongs to the handle, so it is used before another thread can borrow the
    // handle.
    const char* why = magic_error(handle->get());
    auto err =
        clienterror::New(ErrDetectMimeFailed, "content not readable", "Path", path, "Reason", why ? why : "unknown");
    Pool().Give(std::move(*handle));
    return std::unexpected(err);
  }
  // The returned text lives in the handle and its next use overwrites it, so it is copied before
  // the handle goes back.
  std::string out(type);
  Pool().Give(std::move(*handle));
  return out;
}

clienterror::Result<std::string> DetectContentType(const std::string& path) {
  std::string ext = ContentTypeFromExtension(path);
  if (!ext.empty()) return ext;
  return DetectMimeType(path);
}

}  // namespace sylvane::datatransfer::scanutil
