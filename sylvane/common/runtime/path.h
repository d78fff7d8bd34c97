#pragma once

// Lexical path rules: "/" separators, cleaning as the shell would without
// touching the disk. Pure functions on text; any thread.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace sylvane::runtime {

// Collapses repeated separators, drops "." elements and an element followed
// by "..", and a trailing separator; "" becomes ".".
std::string CleanPath(std::string_view path);
// Joins the non-empty parts with "/" and cleans the result.
std::string JoinPath(std::string_view dir, std::string_view name);
// Everything before the last element, cleaned ("." when there is none).
std::string DirPath(std::string_view path);
// The last element after cleaning.
std::string BaseName(std::string_view path);
// `target` relative to `base`, both cleaned first. Fails when one is absolute
// and the other is not, or when `base` still climbs with "..".
std::expected<std::string, std::string> RelPath(std::string_view base, std::string_view target);
// Splits at every "/" with no further cleaning.
std::vector<std::string> SplitNames(std::string_view rel);
// A name that, joined under a folder, stays inside that folder.
bool IsSafeName(std::string_view name);
// The working file a download with task id `taskID` writes before it takes
// `localPath`'s place: "<path>.<id>.download" beside it. A name the file
// system would refuse (past 255 characters or NAME_MAX bytes) gets a
// shortened id, or the id alone when even that leaves no room; a path past
// 259 characters, the id alone in the same folder. The task manager and the
// sync engine's handlers both derive the name from here, so they agree.
std::string DownloadWorkingPath(std::string_view localPath, std::string_view taskID);

}  // namespace sylvane::runtime
