// The run-length codes of RLE8, RLE4 and OS/2's RLE24, walked in one place
// for scan (how many rows the codes hold, and the bytes they take) and for
// check's warnings (runs past a row, deltas out of the image).
#ifndef BMPREAD_RLE_WALK_H
#define BMPREAD_RLE_WALK_H

#include <cstddef>
#include <cstdint>

#include "twdl_host.h"

namespace bmpread {

// Why a walk ended.
enum class rle_end {
    file,    // the bytes ran out inside a code
    bitmap,  // an end of bitmap
    stopped  // the visitor asked no more
};

// Walks codes taken from `in`: in.next(), a byte or -1 at the end and from
// then on; in.take(out, n), false unless n bytes were taken (absolute runs,
// in one read where the source can). The visitor has:
//   bool more()                                  before each code
//   void run(int32_t count, const uint8_t *value)     value: 3 bytes in RLE24
//   void end_of_line()
//   void end_of_bitmap()
//   void delta(int32_t dx, int32_t dy)
//   void absolute(int32_t count, const uint8_t *bytes)  the stored bytes
// A code cut short by the end is not handed to the visitor.
template <typename Bytes, typename Visitor>
rle_end walk_rle(twhost::compression stored, Bytes &in, Visitor &&visitor) {
    const bool rle8 = stored == twhost::compression::rle8;
    const bool rle24 = stored == twhost::compression::rle24;
    // An absolute run: up to 255 pixels of 3 bytes, padded to a whole word.
    uint8_t bytes[3 * 255 + 1];
    for (;;) {
        if (!visitor.more()) {
            return rle_end::stopped;
        }
        const int32_t count = in.next();
        const int32_t code = in.next();
        if (count < 0 || code < 0) {
            return rle_end::file;
        }
        if (count != 0) {
            uint8_t value[3] = {uint8_t(code), 0, 0};
            for (int k = 1; rle24 && k < 3; ++k) {
                const int32_t b = in.next();
                if (b < 0) {
                    return rle_end::file;
                }
                value[k] = uint8_t(b);
            }
            visitor.run(count, value);
        } else if (code == 0) {
            visitor.end_of_line();
        } else if (code == 1) {
            visitor.end_of_bitmap();
            return rle_end::bitmap;
        } else if (code == 2) {
            const int32_t dx = in.next();
            if (dx < 0) {
                return rle_end::file;
            }
            const int32_t dy = in.next();
            if (dy < 0) {
                return rle_end::file;
            }
            visitor.delta(dx, dy);
        } else {
            size_t n = rle8 ? size_t(code) : rle24 ? 3 * size_t(code) : size_t(code + 1) / 2;
            n += n % 2;
            if (!in.take(bytes, n)) {
                return rle_end::file;
            }
            visitor.absolute(code, bytes);
        }
    }
}

}  // namespace bmpread

#endif
