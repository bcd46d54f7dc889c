// Little-endian fields as BMP files store them, and byte strings written as
// hex text, for fixtures and checks alike.
#ifndef TWDL_TESTS_BYTE_ORDER_H
#define TWDL_TESTS_BYTE_ORDER_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testbmp {

using bytes = std::vector<uint8_t>;

inline uint16_t le16(const uint8_t *p) {
    return uint16_t(p[0] | p[1] << 8);
}

inline uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void put16(bytes &out, uint32_t v) {
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}

inline void put32(bytes &out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

inline void set32(bytes &out, size_t at, uint32_t v) {
    for (size_t k = 0; k < 4; ++k) {
        out[at + k] = uint8_t(v >> (8 * k));
    }
}

// "00 04 01 02" as four bytes. Pairs of hex digits, spaces anywhere between
// them; anything else stops the test program, so a typing slip in a table
// cannot pass as data.
bytes hex(const char *text);

}  // namespace testbmp

#endif
