/* Reads a function table's header the way a C host does: 1 when it holds
 * "vlvt", the count (little-endian) and eight zero bytes. */
#include <stdint.h>
#include <string.h>

int veloraTableHeaderIs(const void* table, uint32_t count);

int veloraTableHeaderIs(const void* table, uint32_t count) {
    static const unsigned char zeros[8] = {0};
    const unsigned char* bytes = (const unsigned char*)table;
    const uint32_t stored =
        (uint32_t)bytes[4] | (uint32_t)bytes[5] << 8 | (uint32_t)bytes[6] << 16 | (uint32_t)bytes[7] << 24;
    return memcmp(bytes, "vlvt", 4) == 0 && stored == count && memcmp(bytes + 8, zeros, 8) == 0;
}
