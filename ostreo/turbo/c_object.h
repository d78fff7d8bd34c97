/*
 * The layout every C object of the player's boundary shares: a block whose
 * first word points to a constant function table starting with this header.
 * Plain C, so hosts written in C include it through the public header.
 */
#ifndef OSTREO_TURBO_C_OBJECT_H
#define OSTREO_TURBO_C_OBJECT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* First 16 bytes of every function table. */
typedef struct VeloraVTableHeader {
    char magic[4]; /* "vlvt", no terminator */
    uint32_t count;
    uint8_t reserved[8];
} VeloraVTableHeader;

#ifdef __cplusplus
}

namespace turbo {

// The header of a function table built from the table's own type, so the
// count always matches the slots.
template <class Table>
constexpr VeloraVTableHeader vtableHeader() {
    static_assert(sizeof(VeloraVTableHeader) == 16);
    static_assert(offsetof(Table, header) == 0);
    static_assert((sizeof(Table) - sizeof(VeloraVTableHeader)) % sizeof(void*) == 0);
    return VeloraVTableHeader{{'v', 'l', 'v', 't'},
                              static_cast<uint32_t>((sizeof(Table) - sizeof(VeloraVTableHeader)) / sizeof(void*)),
                              {0, 0, 0, 0, 0, 0, 0, 0}};
}

}  // namespace turbo
#endif

#endif
