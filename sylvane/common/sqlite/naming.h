#pragma once

// Names of tables and columns derived from record and field names (snake
// case, English plurals). Pure functions; any thread.

#include <string>
#include <string_view>

namespace sylvane::sqlite {

// Field name to column name: snake case, a run of capitals counts as one
// word ("FsIDOnCloud" -> "fs_id_on_cloud", "Crc64" -> "crc64").
std::string ToSnakeCase(std::string_view name);

// English plural of a snake-case word ("entry" -> "entries").
std::string Pluralize(std::string_view word);

// Record type name to table name: snake case, plural ("Event" -> "events").
std::string TableNameFor(std::string_view typeName);

}  // namespace sylvane::sqlite
