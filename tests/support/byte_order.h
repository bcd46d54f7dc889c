// Little-endian fields as BMP files store them, and byte strings written as
// hex text, for fixtures and checks alike.
#ifndef TWDL_TESTS_BYTE_ORDER_H
#define TWDL_TESTS_BYTE_ORDER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "twdl_bmp_format.h"

namespace testbmp {

using bytes = std::vector<uint8_t>;

// The readers and the in-place writers are the format's own.
using twbmp::le16;
using twbmp::le32;
using twbmp::put16;
using twbmp::put32;

// Appending writers (the low 16 bits of v for put16).
inline void put16(bytes &out, uint32_t v) {
    uint8_t field[2];
    twbmp::put16(field, uint16_t(v));
    out.insert(out.end(), field, field + 2);
}

inline void put32(bytes &out, uint32_t v) {
    uint8_t field[4];
    twbmp::put32(field, v);
    out.insert(out.end(), field, field + 4);
}

inline void set32(bytes &out, size_t at, uint32_t v) {
    twbmp::put32(out.data() + at, v);
}

// "00 04 01 02" as four bytes. Pairs of hex digits, spaces anywhere between
// them; anything else stops the test program, so a typing slip in a table
// cannot pass as data.
bytes hex(const char *text);

}  // namespace testbmp

#endif
