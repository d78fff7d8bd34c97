#pragma once

// Include and exclude filters of one engine: a FilterPolicy holds the rules,
// a FilterMatcherImpl applies them through seven filters (ShouldIgnore).
// Setters publish a new immutable snapshot of the values, so the engine may
// apply a configuration while the watcher and scan workers decide; each
// decision reads one snapshot. Everything here is thread-safe.
//
//   auto policy = NewFilterPolicy("d", "u", readDepth);
//   policy->SetExcludeExtMap({".png"});
//   NewFilterMatcherImpl(policy)->ShouldIgnore("/root/a.png", &info);  // true

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sylvane/common/clienterror/client_error.h"
#include "sylvane/common/fs/fs.h"

namespace sylvane::ignorematcher {

SYLVANE_ERROR_CODE(ErrInvalidFileSizeRange);

using StringSet = std::unordered_set<std::string>;

// The per-user "max_file_path_depth" setting (domain id, user id); a
// missing, zero or negative value means 50.
using MaxFilePathDepthFunc = std::function<std::int32_t(std::string_view domainID, std::string_view userID)>;
inline constexpr std::int32_t kDefaultMaxFilePathDepth = 50;

// One consistent set of a policy's values; never changed once published.
struct PolicyValues {
  std::vector<std::string> prePathList;
  StringSet excludeExtMap;
  StringSet excludeCategoryMap;
  StringSet includeExtMap;
  StringSet includeCategoryMap;
  std::uint64_t minSize = 0;
  std::uint64_t maxSize = 0;
  bool symlink = true;
  bool hardlink = true;
  bool hidden = true;
  bool tempFile = true;
  std::int32_t maxPathDepth = kDefaultMaxFilePathDepth;
};

class FilterPolicy {
 public:
  explicit FilterPolicy(std::int32_t maxPathDepth);

  // The current snapshot; decisions read all their fields from one.
  std::shared_ptr<const PolicyValues> Load() const;

  std::vector<std::string> PrePathList() const;
  void SetPrePathList(std::vector<std::string> v);
  StringSet ExcludeExtMap() const;
  void SetExcludeExtMap(StringSet v);
  StringSet ExcludeCategoryMap() const;
  void SetExcludeCategoryMap(StringSet v);
  StringSet IncludeExtMap() const;
  void SetIncludeExtMap(StringSet v);
  StringSet IncludeCategoryMap() const;
  void SetIncludeCategoryMap(StringSet v);
  std::uint64_t MinSize() const;
  std::uint64_t MaxSize() const;
  // ErrInvalidFileSizeRange when max < min; the old range then stays.
  clienterror::Error SetSizeRange(std::uint64_t minSize, std::uint64_t maxSize);
  bool Symlink() const;
  void SetSymlink(bool v);
  bool Hardlink() const;
  void SetHardlink(bool v);
  bool Hidden() const;
  void SetHidden(bool v);
  bool TempFile() const;
  void SetTempFile(bool v);
  std::int32_t MaxPathDepth() const;
  // 0 or less switches the depth filter off.
  void SetMaxPathDepth(std::int32_t v);

 private:
  template <class Fn>
  void Update(Fn&& change);

  // The published snapshot. Swapped under a short lock rather than through
  // std::atomic<std::shared_ptr>, whose lock bit in this standard library
  // the thread sanitizer cannot see.
  mutable std::mutex mu_;
  std::shared_ptr<const PolicyValues> values_;
};

// A policy with the defaults and the user's depth setting read once now
// (no reader, or a value of 0 or less: 50).
std::shared_ptr<FilterPolicy> NewFilterPolicy(std::string_view domainID, std::string_view userID,
                                              const MaxFilePathDepthFunc& readMaxDepth = {});

enum class Verdict { kAllow, kDeny };
// "allow" / "deny".
std::string_view String(Verdict v);

// One rule. Implementations hold only the policy and are thread-safe.
class Filter {
 public:
  virtual ~Filter() = default;
  virtual bool Enabled(const PolicyValues& v) const = 0;
  // `info` may be null (no file information).
  virtual Verdict Match(const PolicyValues& v, std::string_view path, const fs::FileInfo* info) const = 0;
  bool Enabled() const;
  Verdict Match(std::string_view path, const fs::FileInfo* info) const;

 protected:
  explicit Filter(std::shared_ptr<const FilterPolicy> policy) : policy_(std::move(policy)) {}
  std::shared_ptr<const FilterPolicy> policy_;
};

#define SYLVANE_IGNOREMATCHER_FILTER(Name)                                                                \
  class Name final : public Filter {                                                                      \
   public:                                                                                                \
    explicit Name(std::shared_ptr<const FilterPolicy> p) : Filter(std::move(p)) {}                        \
    using Filter::Enabled;                                                                                \
    using Filter::Match;                                                                                  \
    bool Enabled(const PolicyValues& v) const override;                                                   \
    Verdict Match(const PolicyValues& v, std::string_view path, const fs::FileInfo* info) const override; \
  }
SYLVANE_IGNOREMATCHER_FILTER(ExcludePathFilter);
SYLVANE_IGNOREMATCHER_FILTER(ExcludeExtFilter);
SYLVANE_IGNOREMATCHER_FILTER(ExcludeCategoryFilter);
SYLVANE_IGNOREMATCHER_FILTER(ExcludeFileModeFilter);
SYLVANE_IGNOREMATCHER_FILTER(IncludeExtFilter);
SYLVANE_IGNOREMATCHER_FILTER(IncludeCategoryFilter);
SYLVANE_IGNOREMATCHER_FILTER(IncludeSizeFilter);
#undef SYLVANE_IGNOREMATCHER_FILTER

// Decides which items are left out. Implementations must be thread-safe.
class FilterMatcher {
 public:
  virtual ~FilterMatcher() = default;
  // `path` is the item's full local path; `info` its status (links
  // followed) or null, in which case the path is stat'ed (a failure: false).
  virtual bool ShouldIgnore(std::string_view path, const fs::FileInfo* info) const = 0;
};

class FilterMatcherImpl final : public FilterMatcher {
 public:
  explicit FilterMatcherImpl(std::shared_ptr<const FilterPolicy> policy);
  bool ShouldIgnore(std::string_view path, const fs::FileInfo* info) const override;

 private:
  std::shared_ptr<const FilterPolicy> policy_;
  std::vector<std::unique_ptr<Filter>> includeFilterList_;  // ext, category, size
  std::vector<std::unique_ptr<Filter>> excludeFilterList_;  // path, ext, category, file mode
};

std::shared_ptr<FilterMatcherImpl> NewFilterMatcherImpl(std::shared_ptr<const FilterPolicy> policy);

// The valid category names: image, video, audio, doc, app, zip, others.
const std::unordered_set<std::string>& FileCategoryMap();
// Category of an extension (an optional leading dot, any case); "others"
// when none matches. Never "app".
std::string_view GetFileCategoryByFileExtension(std::string_view ext);
// Category of a file name's extension.
std::string_view GetCategory(std::string_view name);

}  // namespace sylvane::ignorematcher
