// Little-endian fields of file headers, read and written a byte at a time whatever the
// machine's own order and alignment.
#pragma once

#include <cstdint>

inline uint32_t load_u16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }
inline uint32_t load_u32(const uint8_t* p) { return load_u16(p) | load_u16(p + 2) << 16; }

// The low 16 (or all 32) bits of value.
inline void store_u16(uint8_t* p, uint32_t value)
{
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
}
inline void store_u32(uint8_t* p, uint32_t value)
{
    store_u16(p, value);
    store_u16(p + 2, value >> 16);
}
