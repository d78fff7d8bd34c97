/*
 * Treats paths purely as text: cleaning, joining, splitting, relating two paths, and naming a
 * download's working file. CleanPath is the base that joining, taking the directory and relating
 * build on, so their results share one normal form. Splitting and the working-file name skip
 * cleaning and keep the text they are given. Nothing looks at the disk, so symbolic links are not
 * resolved.
 */
#include "sylvane/common/runtime/path.h"

#include <climits>

#include <algorithm>

namespace sylvane::runtime {

// Keeps a stack of elements that view into the input. A ".." pops the last real element; with none
// left it is dropped at the root but kept in a relative path: "/a/../../b" gives "/b", while
// "a/../../b" gives "../b".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  // Everything cancelled out, as in "a/..". A rooted path never gets here because its "/" is
  // already in place.
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty() && name.empty()) return "";
  // Joining an empty dir with "/" would turn a relative name into an absolute one.
  if (dir.empty()) return CleanPath(name);
  if (name.empty()) return CleanPath(dir);
  std::string joined;
  joined.reserve(dir.size() + 1 + name.size());
  joined.append(dir);
  joined.push_back('/');
  joined.append(name);
  return CleanPath(joined);
}

std::string DirPath(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return CleanPath("");
  // The slash is kept so that "/a" yields "/" and not the empty text, which would clean to ".".
  return CleanPath(path.substr(0, slash + 1));
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path = path.substr(slash + 1);
  return std::string(path);
}

// Skips the leading elements both paths share, then climbs once per element left in base and
// appends the rest of the target. From "a/b/c" to "a/d" the shared part is "a"; "b/c" needs two
// climbs, giving "../../d".
std::expected<std::string, std::string> RelPath(std::string_view basePath, std::string_view targPath) {
  const std::string cleanBase = CleanPath(basePath);
  const std::string targ = CleanPath(targPath);
  if (targ == cleanBase) return std::string(".");
  std::string_view base = cleanBase;
  // Emptied so that "." counts as no elements and adds no climb.
  if (base == ".") base = "";
  const bool baseSlashed = !base.empty() && base.front() == '/';
  const bool targSlashed = !targ.empty() && targ.front() == '/';
  auto cannot = [&] {
    return std::unexpected("Rel: can't make " + std::string(targPath) + " relative to " + std::string(basePath));
  };
  if (baseSlashed != targSlashed) return cannot();
  const std::size_t bl = base.size();
  const std::size_t tl = targ.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != base.substr(b0, bi - b0)) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
    if (b0 >= bl && t0 >= tl) break;
  }
  // The name of the folder a leftover ".." climbed out of is unknown, so no path back down can be
  // written.
  if (base.substr(b0, bi - b0) == "..") return cannot();
  if (b0 != bl) {
    std::string out = "..";
    for (std::size_t k = b0; k < bl; ++k)
      if (base[k] == '/') out += "/..";
    if (t0 != tl) {
      out.push_back('/');
      out.append(targ, t0, std::string::npos);
    }
    return out;
  }
  return targ.substr(t0);
}

// Empty elements are kept: "a//b" gives "a", "", "b", and an empty input gives one empty name.
std::vector<std::string> SplitNames(std::string_view rel) {
  std::vector<std::string> out;
  std::size_t i = 0;
  for (;;) {
    const std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos) {
      out.emplace_back(rel.substr(i));
      return out;
    }
    out.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
}

bool IsSafeName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // A NUL would cut the name short in system calls that take C strings.
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

namespace {

constexpr std::size_t kMaxWorkingPathChars = 259;
constexpr std::size_t kMaxWorkingNameChars = 255;
constexpr std::size_t kMaxWorkingNameBytes = NAME_MAX;

// Characters of UTF-8 text: every byte that does not continue a sequence.
std::size_t WorkingTextChars(std::string_view s) {
  return static_cast<std::size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string DownloadWorkingPath(std::string_view localPath, std::string_view taskID) {
  const std::string path(localPath);
  const std::string id(taskID);
  const auto slash = path.rfind('/');
  auto besideAsId = [&] {
    const std::string name = id + ".download";
    if (slash == std::string::npos) return name;
    // A slash at index 0 is the root itself, so it is kept as the folder and no second separator
    // is added.
    return path.substr(0, slash == 0 ? 1 : slash) + (slash == 0 ? "" : "/") + name;
  };
  std::string candidate = path + "." + id + ".download";
  if (WorkingTextChars(candidate) > kMaxWorkingPathChars) return besideAsId();
  // The file system counts a name in bytes: a name of many-byte characters
  // reaches its limit long before the character count does.
  const auto cut = candidate.rfind('/');
  const std::string_view base =
      cut == std::string::npos ? std::string_view(candidate) : std::string_view(candidate).substr(cut + 1);
  const std::size_t nameChars = WorkingTextChars(base);
  if (nameChars <= kMaxWorkingNameChars && base.size() <= kMaxWorkingNameBytes) return candidate;
  // The id is ASCII: one character, one byte.
  const std::size_t excess = std::max(nameChars > kMaxWorkingNameChars ? nameChars - kMaxWorkingNameChars : 0,
                                      base.size() > kMaxWorkingNameBytes ? base.size() - kMaxWorkingNameBytes : 0);
  // Each id character cut saves one character and one byte. With a name of 80 three-byte
  // characters and a 36-character id, the working name is 240 + 1 + 36 + 9 = 286 bytes; against a
  // 255-byte limit the excess is 31, so 5 id characters stay. The strict comparison leaves at
  // least one.
  if (id.size() > excess) return path + "." + id.substr(0, id.size() - excess) + ".download";
  // No room beside the name: a working name of the id alone, in the folder.
  return besideAsId();
}

}  // namespace sylvane::runtime
