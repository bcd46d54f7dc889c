/*
 * Reads a stream one byte at a time through the caller's `getc`, summing the results so that every
 * call has a use.
 */
#include "floor_library.h"

uint32_t twdl_bench_getc_loop(twdl_getc_proc getc, twdl_value file, size_t count) {
    uint32_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
        sum += uint32_t(getc(file));
    }
    return sum;
}

uint32_t twdl_bench_parse_codes(twdl_getc_proc getc, twdl_value file, int bits) {
    uint32_t sum = 0;
    for (;;) {
        const int32_t a = getc(file);
        const int32_t b = getc(file);
        if (a < 0 || b < 0 || (a == 0 && b == 1)) {
            return sum;
        }
        sum += uint32_t(a + b);
        if (a != 0 || b == 0) {
            continue;  // encoded run, end of line
        }
        // Delta: two bytes; absolute run: its pixels padded to a 16-bit boundary.
        const uint32_t pixel_bytes = bits == 8 ? uint32_t(b) : (uint32_t(b) + 1) / 2;
        // At 4 bits, an absolute run of 5 pixels takes 3 bytes and is padded to 4; at 8 bits, 5
        // become 6.
        const uint32_t n = b == 2 ? 2 : pixel_bytes + (pixel_bytes & 1);
        for (uint32_t i = 0; i < n; ++i) {
            sum += uint32_t(getc(file));
        }
    }
}
