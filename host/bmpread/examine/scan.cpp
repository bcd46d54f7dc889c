#include "scan.h"

#include <algorithm>

#include "rle_walk.h"
#include "twdl_bmp_format.h"

namespace bmpread {

namespace {

// Whether the file has a byte at `position`.
bool has_byte(twhost::stream &s, int64_t position) {
    return position <= INT32_MAX && s.seek(int32_t(position), 0) == position && s.getc() >= 0;
}

// The file's size, found by probing below `limit` (where bytes are known to
// end); positions beyond 32 bits are out of the module's reach anyway.
int64_t size_below(twhost::stream &s, int64_t limit) {
    int64_t low = 0, high = std::min<int64_t>(limit, int64_t(INT32_MAX) + 1);  // low has a byte
    if (!has_byte(s, 0)) {
        return 0;
    }
    while (high - low > 1) {
        const int64_t mid = low + (high - low) / 2;
        if (has_byte(s, mid)) {
            low = mid;
        } else {
            high = mid;
        }
    }
    return low + 1;
}

// Follows run-length codes from the current position. Returns the rows the
// codes complete before the file ends, or -1 when they reach the end of the
// image; `consumed` counts the bytes read.
int64_t follow_codes(twhost::stream &s, const twhost::image_info &info, int64_t &consumed) {
    struct rows_visitor {
        int64_t height, row = 0;
        bool more() const { return row < height; }
        void run(int32_t, const uint8_t *) {}
        void end_of_line() { ++row; }
        void end_of_bitmap() {}
        void delta(int32_t, int32_t dy) { row += dy; }
        void absolute(int32_t, const uint8_t *) {}
    } rows{info.height};
    // Byte by byte, so that `consumed` counts the bytes of a code cut short.
    struct counted {
        twhost::stream &s;
        int64_t &consumed;
        int32_t next() {
            const int32_t c = s.getc();
            consumed += c >= 0 ? 1 : 0;
            return c;
        }
        bool take(uint8_t *out, size_t n) {
            for (size_t k = 0; k < n; ++k) {
                const int32_t c = next();
                if (c < 0) {
                    return false;
                }
                out[k] = uint8_t(c);
            }
            return true;
        }
    } in{s, consumed};
    const rle_end end = walk_rle(info.stored, in, rows);
    return end == rle_end::file ? rows.row : -1;
}

}  // namespace

extent measure(const twhost::source &src, const twhost::image_info &info) {
    std::unique_ptr<twhost::stream> s = src.open();
    if (!s) {
        throw twhost::error("cannot open the file again");
    }
    uint8_t header[twbmp::kFileHeaderSize + twbmp::kInfoHeaderSize] = {};
    // A bitmap array's bitmap has its headers inside the array.
    const int32_t got = info.header_offset <= INT32_MAX && s->seek(int32_t(info.header_offset),
                                                                   0) == int64_t(info.header_offset)
                            ? s->read(header, sizeof header)
                            : 0;
    extent e;
    if (got < int32_t(twbmp::kFileHeaderSize) || info.stored == twhost::compression::huffman1d) {
        // The module reads no rows of such a file; Huffman 1D codes are not
        // whole bytes to follow here, and only decoding tells where they end.
        return e;
    }
    const int64_t data = twbmp::le32(header + twbmp::kBfOffBits);
    // An embedded JPEG or PNG stream is as long as biSizeImage says; how
    // many rows it holds only decoding tells.
    // (Compression 4 behind an OS/2 2.x header is 24-bit runs, followed below.)
    if (!twbmp::is_os2_header_size(info.header_size) &&
        (info.stored_compression == twbmp::kCompressionJpeg ||
         info.stored_compression == twbmp::kCompressionPng)) {
        const size_t size_image_at = twbmp::kFileHeaderSize + twbmp::kBiSizeImage;
        const int64_t declared = twbmp::le32(header + size_image_at);
        if (declared == 0 || has_byte(*s, data + declared - 1)) {
            return e;
        }
        e.complete = false;
        e.rows_present = 0;
        e.bytes_missing = data + declared - size_below(*s, data + declared - 1);
        return e;
    }
    const int64_t file_size = s->size();
    if (info.stored == twhost::compression::none) {
        const int64_t needed = data + int64_t(info.stored_stride) * info.height;
        if (file_size >= 0 ? file_size >= needed : has_byte(*s, needed - 1)) {
            return e;
        }
        const int64_t size = file_size >= 0 ? file_size : size_below(*s, needed - 1);
        e.complete = false;
        e.rows_present = int32_t(
            std::clamp<int64_t>((size - data) / std::max(info.stored_stride, 1), 0, info.height));
        e.bytes_missing = needed - size;
        return e;
    }
    int64_t consumed = 0;
    const int64_t rows = data <= INT32_MAX && s->seek(int32_t(data), 0) == data
                             ? follow_codes(*s, info, consumed)
                             : 0;
    if (rows < 0) {
        return e;
    }
    e.complete = false;
    e.rows_present = int32_t(std::min<int64_t>(rows, info.height));
    // biSizeImage, counted from the start of the file: believed only within
    // what the rows can need, at most a 2-byte code a pixel (4 bytes in
    // 24-bit runs) and an end of line a row, and an end of bitmap.
    const size_t size_image_at = twbmp::kFileHeaderSize + twbmp::kBiSizeImage;
    const int64_t declared =
        got >= int32_t(size_image_at + 4) ? twbmp::le32(header + size_image_at) : 0;
    const int64_t code_bytes = info.stored == twhost::compression::rle24 ? 4 : 2;
    const int64_t most = (code_bytes * int64_t(info.width) + 2) * info.height + 2;
    if (declared > consumed && declared <= most) {
        e.bytes_missing = declared - consumed;
    }
    return e;
}

std::string describe(const extent &e, const twhost::image_info &info) {
    std::string text = "truncated: ";
    text += info.stored == twhost::compression::none ? "" : "the run-length codes end after ";
    text += std::to_string(e.rows_present) + " of " + std::to_string(info.height) + " rows";
    text += info.stored == twhost::compression::none ? " present" : "";
    if (e.bytes_missing > 0) {
        text += ", " + std::to_string(e.bytes_missing) + " bytes missing";
    }
    return text;
}

}  // namespace bmpread
