// Helpers of the row delivery tests: fixtures of uncompressed and run-length
// images, and a recording progress procedure; host buffers with guard bytes.
#ifndef TWDL_TESTS_ROW_TEST_UTIL_H
#define TWDL_TESTS_ROW_TEST_UTIL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "guarded_buffer.h"
#include "module_test_util.h"

namespace rowtest {

using testbmp::bytes;
using testhost::guarded_buffer;

// An uncompressed image of palette indices (or b, g, r bytes for 24 bits),
// rows given top row first; behind `prefix` bytes of other data when base > 0.
inline bytes plain_file(int bits, const std::vector<bytes> &rows, bool top_down = false,
                        size_t prefix = 0) {
    testbmp::bmp_layout s;
    s.width = rows.empty() ? 0 : int32_t(bits == 24 ? rows[0].size() / 3 : rows[0].size());
    s.height = top_down ? -int32_t(rows.size()) : int32_t(rows.size());
    s.bits = uint16_t(bits);
    if (bits <= 8) {
        s.palette = testbmp::grey_palette(1 << bits);
    }
    s.pixels = testbmp::pack_rows(bits, s.width, rows, top_down);
    bytes file(prefix, 0x3C);
    const bytes bmp = testbmp::make_bmp(s);
    file.insert(file.end(), bmp.begin(), bmp.end());
    return file;
}

// A run-length image (8 or 4 bits per pixel) of the given codes.
inline bytes rle_file(int bits, int32_t width, int32_t height, const bytes &codes,
                      size_t prefix = 0) {
    testbmp::bmp_layout s;
    s.width = width;
    s.height = height;
    s.bits = uint16_t(bits);
    s.compression = bits == 8 ? 1 : 2;
    s.palette = testbmp::grey_palette(1 << bits);
    s.pixels = codes;
    bytes file(prefix, 0x3C);
    const bytes bmp = testbmp::make_bmp(s);
    file.insert(file.end(), bmp.begin(), bmp.end());
    return file;
}

// Byte offset of the pixel data (bfOffBits) in a file made by make_bmp.
inline uint32_t off_bits(const bytes &file, size_t prefix = 0) {
    return testutil::le32(file.data() + prefix + 10);
}

// A progress procedure that records its calls and answers 0 from call
// number `cancel_at` on (1 is the first call; 0 never cancels). Hand the
// recorder's address to the module as proc_arg1.
struct progress_recorder {
    struct report {
        int32_t percent;
        twdl_value arg3;
        uint32_t done;     // status->done as the procedure sees it
        uint32_t pending;  // status->pending as the procedure sees it
    };
    status_info status{};
    std::vector<report> reports;
    size_t cancel_at = 0;

    progress_recorder(uint32_t interval, uint32_t total, twdl_value arg3 = 0x5A5A) {
        status.proc = &progress_recorder::proc;
        status.interval = interval;
        status.total = total;
        status.proc_arg3 = arg3;
        status.proc_arg1 = reinterpret_cast<twdl_value>(this);
    }
    progress_recorder(const progress_recorder &) = delete;
    progress_recorder &operator=(const progress_recorder &) = delete;

    static int32_t TWDL_CALL proc(twdl_value arg1, int32_t percent, twdl_value arg3) {
        auto *self = reinterpret_cast<progress_recorder *>(arg1);
        self->reports.push_back({percent, arg3, self->status.done, self->status.pending});
        return self->cancel_at != 0 && self->reports.size() >= self->cancel_at ? 0 : 1;
    }
};

// Whether the image opened and its header was built; the file then stands at
// the start of the pixel data, with the host's log cleared.
inline bool ready(testutil::opened_image &img) {
    if (img.result != RES_OK || img.build() != RES_OK) {
        return false;
    }
    img.file->clear_log();
    return true;
}

}  // namespace rowtest

#endif
