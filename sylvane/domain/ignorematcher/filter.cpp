/*
 * Decides whether a path is left out of a sync, from rules that may change while decisions run.
 * FilterPolicy publishes its values as immutable snapshots, and FilterMatcherImpl::ShouldIgnore
 * loads one snapshot and passes it to each filter it asks. Exclude filters come first and one
 * denial settles the matter; include filters then act as alternatives, where one approval is
 * enough. The category filters map a file name's extension to a category through fixed lookup
 * tables. Matchers and filters share ownership of the policy, so a setter call affects the next
 * decision without rebuilding anything.
 */
#include "sylvane/domain/ignorematcher/filter.h"

#include <sys/stat.h>

#include <array>
#include <string>
#include <utility>

namespace sylvane::ignorematcher {
namespace {

// Lowers ASCII letters only, independent of the locale; the bytes of multi-byte UTF-8 characters
// pass through unchanged.
std::string FilterLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Null information counts as not a file, so the extension, category and size filters let such an
// item pass, as they do directories.
bool FilterIsFile(const fs::FileInfo* info) { return info != nullptr && !info->IsDir; }

// The name views a string literal, so the lookup functions can return it without a lifetime
// concern for the caller.
struct CategoryTable {
  std::string_view name;
  StringSet alternatives;
};

// The category patterns "^\.?(alt|alt|...)$" in test order, with every
// alternative spelled out: a lookup of the text without its one optional
// leading dot is then the same test as the pattern, and safe to run from
// any number of threads.
const std::array<CategoryTable, 5>& FilterCategoryTables() {
  // The order matters where an extension is listed twice: asf stands under both video and audio,
  // and the lookup takes the first hit, video. The language makes the first initialization of this
  // static thread-safe, and it is only read afterwards.
  static const std::array<CategoryTable, 5> tables = {{
      {"doc",
       {// office documents
        "doc", "docx", "dot", "dotx", "ppt", "pptx", "pps", "ppsx", "pot", "potx", "xls", "xlsx", "xlt", "xltx", "csv",
        "vsd", "xlsb", "xlsm", "xltm", "docm", "dotm", "pptm", "potm", "ppsm",
        // other office suites
        "wps", "wpt", "dps", "et", "ett", "dpt", "page", "pages", "key", "number", "numbers",
        // books, plain text, markup, mind maps
        "pdf", "mobi", "epub", "azw3", "txt", "md", "rtf", "html", "htm", "xhtml", "xtl", "xmind", "mmap", "xmmap",
        "mmat", "xmmat"}},
      {"image", {"png",  "jpeg", "jpg",  "gif",  "bmp", "cur", "svg", "svgz", "tif", "tiff", "ico", "jpe",
                 "webp", "heic", "heif", "livp", "cr2", "cr3", "nef", "crw",  "arw", "raf",  "dng"}},
      {"video", {"flv", "mpeg4", "3gp",  "rm",  "mov",  "rmvb", "mkv", "wmv", "avi", "f4v",  "mp4",
                 "asf", "mpeg",  "ts",   "m4v", "webm", "swf",  "dat", "wm",  "mpg", "mpga", "mts",
                 "vob", "divx",  "xvid", "qt",  "navi", "avs",  "ogm", "tp",  "nsv"}},
      {"audio", {"aac", "mp3", "wma",  "mid", "amr", "asf", "asx",  "ra",  "midi", "mp2", "ogg",
                 "aif", "m4a", "3gpp", "ram", "ac3", "wav", "flac", "ape", "m4r",  "pcm", "tta",
                 "au",  "mpc", "mka",  "wv",  "pac", "mv",  "cmf",  "cda", "aiff", "mpa", "dts"}},
      {"zip", {"zip", "rar", "7z", "gz", "tgz", "tar"}},
  }};
  return tables;
}

}  // namespace

// values_ is set here and later only replaced by another non-null snapshot, so callers may
// dereference the result of Load without a check.
FilterPolicy::FilterPolicy(std::int32_t maxPathDepth) {
  auto v = std::make_shared<PolicyValues>();
  v->maxPathDepth = maxPathDepth;
  values_ = std::move(v);
}

// The returned pointer keeps its snapshot alive after a setter has published a newer one.
std::shared_ptr<const PolicyValues> FilterPolicy::Load() const {
  std::lock_guard l(mu_);
  return values_;
}

// Copy, change, publish; retried when another setter published meanwhile,
// so two setters never lose each other's change. Readers never wait for a
// copy being made.
template <class Fn>
void FilterPolicy::Update(Fn&& change) {
  // Holding cur also keeps its address from being reused, so the pointer comparison below cannot
  // mistake a new snapshot for the old one.
  std::shared_ptr<const PolicyValues> cur = Load();
  for (;;) {
    auto next = std::make_shared<PolicyValues>(*cur);
    // The change runs on a private copy, once per attempt, so it must give the same result when
    // repeated. Returning false gives up without publishing.
    if (!change(*next)) return;
    std::lock_guard l(mu_);
    if (values_ == cur) {
      values_ = std::move(next);
      return;
    }
    // Read under the lock that just showed the mismatch. The lock is released at the end of this
    // pass, before the next copy is made.
    cur = values_;
  }
}

std::vector<std::string> FilterPolicy::PrePathList() const { return Load()->prePathList; }
void FilterPolicy::SetPrePathList(std::vector<std::string> v) {
  Update([&](PolicyValues& p) {
    // Assigned by copy, not moved: after a lost race Update runs this again, and a moved-from list
    // would then be published. The other container setters follow the same rule.
    p.prePathList = v;
    return true;
  });
}
StringSet FilterPolicy::ExcludeExtMap() const { return Load()->excludeExtMap; }
void FilterPolicy::SetExcludeExtMap(StringSet v) {
  Update([&](PolicyValues& p) {
    p.excludeExtMap = v;
    return true;
  });
}
StringSet FilterPolicy::ExcludeCategoryMap() const { return Load()->excludeCategoryMap; }
void FilterPolicy::SetExcludeCategoryMap(StringSet v) {
  Update([&](PolicyValues& p) {
    p.excludeCategoryMap = v;
    return true;
  });
}
StringSet FilterPolicy::IncludeExtMap() const { return Load()->includeExtMap; }
void FilterPolicy::SetIncludeExtMap(StringSet v) {
  Update([&](PolicyValues& p) {
    p.includeExtMap = v;
    return true;
  });
}
StringSet FilterPolicy::IncludeCategoryMap() const { return Load()->includeCategoryMap; }
void FilterPolicy::SetIncludeCategoryMap(StringSet v) {
  Update([&](PolicyValues& p) {
    p.includeCategoryMap = v;
    return true;
  });
}
// Each getter loads its own snapshot, so MinSize and MaxSize called in turn may come from two
// different ranges. Code that needs a matching pair must read both from one Load.
std::uint64_t FilterPolicy::MinSize() const { return Load()->minSize; }
std::uint64_t FilterPolicy::MaxSize() const { return Load()->maxSize; }

// Both bounds change in one Update, so no snapshot pairs a new minimum with an old maximum. Equal
// bounds are valid and admit exactly one size.
clienterror::Error FilterPolicy::SetSizeRange(std::uint64_t minSize, std::uint64_t maxSize) {
  if (maxSize < minSize) return ErrInvalidFileSizeRange;
  Update([&](PolicyValues& p) {
    p.minSize = minSize;
    p.maxSize = maxSize;
    return true;
  });
  return {};
}

bool FilterPolicy::Symlink() const { return Load()->symlink; }
void FilterPolicy::SetSymlink(bool v) {
  Update([&](PolicyValues& p) {
    p.symlink = v;
    return true;
  });
}
bool FilterPolicy::Hardlink() const { return Load()->hardlink; }
void FilterPolicy::SetHardlink(bool v) {
  Update([&](PolicyValues& p) {
    p.hardlink = v;
    return true;
  });
}
bool FilterPolicy::Hidden() const { return Load()->hidden; }
void FilterPolicy::SetHidden(bool v) {
  Update([&](PolicyValues& p) {
    p.hidden = v;
    return true;
  });
}
bool FilterPolicy::TempFile() const { return Load()->tempFile; }
void FilterPolicy::SetTempFile(bool v) {
  Update([&](PolicyValues& p) {
    p.tempFile = v;
    return true;
  });
}
std::int32_t FilterPolicy::MaxPathDepth() const { return Load()->maxPathDepth; }
void FilterPolicy::SetMaxPathDepth(std::int32_t v) {
  Update([&](PolicyValues& p) {
    p.maxPathDepth = v;
    return true;
  });
}

std::shared_ptr<FilterPolicy> NewFilterPolicy(std::string_view domainID, std::string_view userID,
                                              const MaxFilePathDepthFunc& readMaxDepth) {
  // An empty std::function throws when called, hence the test first. A setting of 0 falls back to
  // the default here, whereas SetMaxPathDepth(0) turns the depth filter off.
  std::int32_t depth = readMaxDepth ? readMaxDepth(domainID, userID) : 0;
  if (depth <= 0) depth = kDefaultMaxFilePathDepth;
  return std::make_shared<FilterPolicy>(depth);
}

std::string_view String(Verdict v) { return v == Verdict::kAllow ? "allow" : "deny"; }

// These two overloads are for a filter used alone. Each loads a fresh snapshot, so ShouldIgnore
// uses the overloads that take the values instead.
bool Filter::Enabled() const { return Enabled(*policy_->Load()); }
Verdict Filter::Match(std::string_view path, const fs::FileInfo* info) const {
  return Match(*policy_->Load(), path, info);
}

bool ExcludePathFilter::Enabled(const PolicyValues& v) const { return v.maxPathDepth > 0; }
Verdict ExcludePathFilter::Match(const PolicyValues& v, std::string_view path, const fs::FileInfo*) const {
  if (!Enabled(v)) return Verdict::kAllow;
  // A depth equal to the limit still passes. The test needs no file information, so directories
  // are held to it too.
  return fs::CalPathDepth(path) > v.maxPathDepth ? Verdict::kDeny : Verdict::kAllow;
}

bool ExcludeExtFilter::Enabled(const PolicyValues& v) const { return !v.excludeExtMap.empty(); }
Verdict ExcludeExtFilter::Match(const PolicyValues& v, std::string_view path, const fs::FileInfo* info) const {
  if (!Enabled(v) || !FilterIsFile(info)) return Verdict::kAllow;
  // Only the path's extension is lowered; the entries are compared as stored, so they must be
  // lower case with the leading dot, such as .png.
  return v.excludeExtMap.contains(FilterLower(fs::PathExt(path))) ? Verdict::kDeny : Verdict::kAllow;
}

bool ExcludeCategoryFilter::Enabled(const PolicyValues& v) const { return !v.excludeCategoryMap.empty(); }
Verdict ExcludeCategoryFilter::Match(const PolicyValues& v, std::string_view, const fs::FileInfo* info) const {
  if (!Enabled(v) || !FilterIsFile(info)) return Verdict::kAllow;
  // A file without a known extension has the category others, so excluding others also drops names
  // like Makefile.
  return v.excludeCategoryMap.contains(std::string(GetCategory(info->Name))) ? Verdict::kDeny : Verdict::kAllow;
}

// Enabled under every policy because the temporary-name and UTF-8 tests have no switch of their
// own.
bool ExcludeFileModeFilter::Enabled(const PolicyValues&) const { return true; }
Verdict ExcludeFileModeFilter::Match(const PolicyValues& v, std::string_view path, const fs::FileInfo* info) const {
  if (fs::IsTempFilePath(path)) return Verdict::kDeny;
  if (!fs::IsUtf8Name(path)) return Verdict::kDeny;
  if (v.hidden && fs::IsUnderHiddenPath(path)) return Verdict::kDeny;
  // With both link switches off the answer is known, which spares the lstat below.
  if (!v.symlink && !v.hardlink) return Verdict::kAllow;
  // The symlink test must come first: the status follows links, so Nlink may belong to the target.
  // With only the hardlink switch on, a symlink to a file with two links is allowed.
  if (info != nullptr && info->LinkKnown) {
    // The caller's status already tells: no further system call.
    if (info->PathIsSymlink) return v.symlink ? Verdict::kDeny : Verdict::kAllow;
    // Restricted to regular files because directories commonly have a link count above 1 without
    // being hard-linked.
    const bool hard = S_ISREG(info->Mode) && info->Nlink > 1;
    return v.hardlink && hard ? Verdict::kDeny : Verdict::kAllow;
  }
  // One lstat answers both link tests (as IsSymlink and IsHardlink would);
  // a failure counts as no link.
  auto st = fs::Lstat(std::string(path));
  if (!st) return Verdict::kAllow;
  if (v.symlink && S_ISLNK(st->Mode)) return Verdict::kDeny;
  if (v.hardlink && S_ISREG(st->Mode) && st->Nlink > 1) return Verdict::kDeny;
  return Verdict::kAllow;
}

bool IncludeExtFilter::Enabled(const PolicyValues& v) const { return !v.includeExtMap.empty(); }
Verdict IncludeExtFilter::Match(const PolicyValues& v, std::string_view path, const fs::FileInfo* info) const {
  // Allowing directories keeps an extension rule from cutting off the files beneath them.
  if (!Enabled(v) || !FilterIsFile(info)) return Verdict::kAllow;
  return v.includeExtMap.contains(FilterLower(fs::PathExt(path))) ? Verdict::kAllow : Verdict::kDeny;
}

bool IncludeCategoryFilter::Enabled(const PolicyValues& v) const { return !v.includeCategoryMap.empty(); }
Verdict IncludeCategoryFilter::Match(const PolicyValues& v, std::string_view, const fs::FileInfo* info) const {
  if (!Enabled(v) || !FilterIsFile(info)) return Verdict::kAllow;
  return v.includeCategoryMap.contains(std::string(GetCategory(info->Name))) ? Verdict::kAllow : Verdict::kDeny;
}

bool IncludeSizeFilter::Enabled(const PolicyValues& v) const {
  // A range of 0 to 0 means no size rule, so it cannot be used to admit only empty files.
  return (v.minSize != 0 || v.maxSize != 0) && v.maxSize >= v.minSize;
}
Verdict IncludeSizeFilter::Match(const PolicyValues& v, std::string_view, const fs::FileInfo* info) const {
  if (!Enabled(v) || !FilterIsFile(info)) return Verdict::kAllow;
  // A negative size cannot come from a stat; it counts as below any range.
  if (info->Size < 0) return Verdict::kDeny;
  // Only sizes of 0 or more reach this cast; -1 would become 2^64-1 and pass a range that ends at
  // UINT64_MAX.
  const auto size = static_cast<std::uint64_t>(info->Size);
  // Both ends belong to the range: 1 to 100 admits 1 and 100 and denies 0 and 101.
  return size < v.minSize || size > v.maxSize ? Verdict::kDeny : Verdict::kAllow;
}

// The filters must be given the member policy_, since the parameter has been moved from. The file
// mode filter goes last among the exclusions, so its possible lstat is spent only on items the
// other three let through.
FilterMatcherImpl::FilterMatcherImpl(std::shared_ptr<const FilterPolicy> policy) : policy_(std::move(policy)) {
  includeFilterList_.push_back(std::make_unique<IncludeExtFilter>(policy_));
  includeFilterList_.push_back(std::make_unique<IncludeCategoryFilter>(policy_));
  includeFilterList_.push_back(std::make_unique<IncludeSizeFilter>(policy_));
  excludeFilterList_.push_back(std::make_unique<ExcludePathFilter>(policy_));
  excludeFilterList_.push_back(std::make_unique<ExcludeExtFilter>(policy_));
  excludeFilterList_.push_back(std::make_unique<ExcludeCategoryFilter>(policy_));
  excludeFilterList_.push_back(std::make_unique<ExcludeFileModeFilter>(policy_));
}

bool FilterMatcherImpl::ShouldIgnore(std::string_view path, const fs::FileInfo* info) const {
  // Declared outside the block because info may point to it until the function returns.
  fs::FileInfo statted;
  if (info == nullptr) {
    auto st = fs::Stat(std::string(path));
    if (!st) return false;
    statted = std::move(*st);
    info = &statted;
  }
  // One snapshot serves all filters, so a setter running meanwhile cannot mix old exclusions with
  // new inclusions.
  const std::shared_ptr<const PolicyValues> values = policy_->Load();
  for (const auto& f : excludeFilterList_) {
    if (f->Enabled(*values) && f->Match(*values, path, info) == Verdict::kDeny) return true;
  }
  // Tells no include rule at all, where the item is kept, from include rules that all denied it,
  // where it is ignored. With .jpg and video included, b.mp4 is kept through its category and
  // c.txt is ignored.
  bool anyInclude = false;
  for (const auto& f : includeFilterList_) {
    if (!f->Enabled(*values)) continue;
    anyInclude = true;
    if (f->Match(*values, path, info) == Verdict::kAllow) return false;
  }
  return anyInclude;
}

std::shared_ptr<FilterMatcherImpl> NewFilterMatcherImpl(std::shared_ptr<const FilterPolicy> policy) {
  return std::make_shared<FilterMatcherImpl>(std::move(policy));
}

// These are the names a rule may use, which is wider than what the lookup returns: no table stands
// behind app.
const std::unordered_set<std::string>& FileCategoryMap() {
  static const std::unordered_set<std::string> names = {"image", "video", "audio", "doc", "app", "zip", "others"};
  return names;
}

std::string_view GetFileCategoryByFileExtension(std::string_view ext) {
  if (ext.empty()) return "others";
  std::string key = FilterLower(ext);
  // Only one dot is dropped: .PDF becomes pdf and is a doc, while ..pdf becomes .pdf, which no
  // table holds. A lone dot becomes empty text and ends up as others.
  if (!key.empty() && key.front() == '.') key.erase(0, 1);
  for (const auto& table : FilterCategoryTables()) {
    if (table.alternatives.contains(key)) return table.name;
  }
  return "others";
}

std::string_view GetCategory(std::string_view name) { return GetFileCategoryByFileExtension(fs::PathExt(name)); }

}  // namespace sylvane::ignorematcher
