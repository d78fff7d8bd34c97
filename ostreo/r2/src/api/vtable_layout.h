#pragma once

// Builds the 16-byte header of a constant function table of velora_player.h
// from the table's own type, so the count always matches the slots.

#include <cstddef>
#include <cstdint>

#include "ostreo/r2/src/api/velora_player.h"

namespace r2 {

template <class Table>
constexpr VeloraVTableHeader vtableHeader() {
    static_assert(sizeof(VeloraVTableHeader) == 16);
    static_assert(offsetof(Table, header) == 0);
    static_assert((sizeof(Table) - sizeof(VeloraVTableHeader)) % sizeof(void*) == 0);
    return VeloraVTableHeader{{'v', 'l', 'v', 't'},
                              static_cast<uint32_t>((sizeof(Table) - sizeof(VeloraVTableHeader)) / sizeof(void*)),
                              {0, 0, 0, 0, 0, 0, 0, 0}};
}

}  // namespace r2
