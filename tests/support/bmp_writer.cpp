/*
 * Builds the bytes of BMP files for tests from a bmp_layout. The layout helpers fill such a
 * description: they pack rows of pixels or palette indices, or take a ready stream, and make_bmp
 * then writes headers, masks, palette, gap, pixels and trailer in file order. The run-length
 * encoders work apart from this and give a code stream that a caller can use as the pixels. Header
 * fields can be overridden to disagree with the bytes that follow, so files with false claims can
 * be made too. Nothing is kept between calls.
 */
#include "bmp_writer.h"

#include <algorithm>

namespace testbmp {

namespace {

// Splits a row into runs: a run of equal values of length >= 3 is encoded,
// everything between such runs goes into absolute runs (or short encoded
// runs where an absolute run would be shorter than 3).
template <class Emit>
void split_runs(const uint8_t *row, size_t width, Emit emit) {
    size_t i = 0;
    size_t literal_start = 0;
    // Emits the pending values before end in pieces of at most 255, the most a count byte holds.
    // The last piece can be 1 or 2 long, so emit must cope with absolute runs under 3: 256 values
    // give 255 and 1.
    auto flush_literal = [&](size_t end) {
        while (literal_start < end) {
            const size_t n = std::min<size_t>(end - literal_start, 255);
            emit(false, literal_start, n);
            literal_start += n;
        }
    };
    while (i < width) {
        size_t j = i + 1;
        while (j < width && row[j] == row[i] && j - i < 255) {
            ++j;
        }
        // A shorter run leaves literal_start where it is, so its values join the pending absolute
        // run. Of 257 equal values, 255 are encoded and the last 2 become literals.
        if (j - i >= 3) {
            flush_literal(i);
            emit(true, i, j - i);
            literal_start = j;
        }
        i = j;
    }
    flush_literal(width);
}

}  // namespace

int32_t stride_of(int bits, int32_t width) {
    return int32_t(twbmp::stride_of(uint32_t(bits), width));
}

bytes make_bmp(const bmp_layout &s) {
    const bool core = s.info_size == twbmp::kCoreHeaderSize;
    bytes info;
    // The core header has 16-bit sizes and no compression or palette count; masks and
    // header_fields are ignored for it.
    if (core) {
        put32(info, twbmp::kCoreHeaderSize);
        put16(info, uint32_t(s.width));
        put16(info, uint32_t(s.height));
        put16(info, s.planes);
        put16(info, s.bits);
    } else {
        put32(info, s.info_size);
        put32(info, uint32_t(s.width));
        put32(info, uint32_t(s.height));
        put16(info, s.planes);
        put16(info, s.bits);
        put32(info, s.compression);
        put32(info, s.size_image ? *s.size_image : uint32_t(s.pixels.size()));
        put32(info, uint32_t(s.x_ppm));
        put32(info, uint32_t(s.y_ppm));
        put32(info, s.clr_used);
        put32(info, s.clr_important);
        // Cuts or zero-fills the fields to the declared size, whatever that is.
        info.resize(s.info_size, 0);
        if (s.masks) {
            // Where a Windows header of this size holds them, whatever the
            // compression and even in an OS/2 2.x header, so that tests can
            // give masks a reader must ignore (mask_count would give none).
            const uint32_t n = s.info_size == twbmp::kInfoHeaderSize
                                   ? (s.compression == twbmp::kCompressionAlphaBitFields ? 4 : 3)
                                   : (s.info_size >= twbmp::kAlphaMaskHeaderSize ? 4 : 3);
            // Here the masks follow the header, so info grows while its size field stays as
            // written. In other headers they lie inside, and the loop below drops those that do
            // not fit.
            if (s.info_size == twbmp::kInfoHeaderSize) {
                info.resize(twbmp::kMasks + 4 * n, 0);
            }
            for (uint32_t k = 0; k < n && twbmp::kMasks + 4 * k + 4 <= info.size(); ++k) {
                set32(info, twbmp::kMasks + 4 * k, (*s.masks)[k]);
            }
        }
        // Applied after the fields and masks so that these values win; offsets count from the
        // start of the info header, not of the file.
        for (const auto &[offset, value] : s.header_fields) {
            set32(info, offset, value);
        }
    }
    for (const bgr &c : s.palette) {
        info.insert(info.end(), c.begin(), c.end());
        if (!core) {
            info.push_back(0);
        }
    }
    info.insert(info.end(), s.gap.begin(), s.gap.end());
    // Measured once palette and gap are in: a 40-byte header with neither gives 14 + 40 = 54. An
    // explicit off_bits changes only the field; the pixels stay where they are.
    const uint32_t off = s.off_bits ? *s.off_bits : uint32_t(twbmp::kFileHeaderSize + info.size());
    bytes out;
    out.push_back(uint8_t(s.signature[0]));
    out.push_back(uint8_t(s.signature[1]));
    put32(out, uint32_t(twbmp::kFileHeaderSize + info.size() + s.pixels.size()));
    put16(out, 0);
    put16(out, 0);
    put32(out, off);
    out.insert(out.end(), info.begin(), info.end());
    out.insert(out.end(), s.pixels.begin(), s.pixels.end());
    out.insert(out.end(), s.trailer.begin(), s.trailer.end());
    return out;
}

bytes pack_pixels(int bits, int32_t width, const std::vector<std::vector<uint32_t>> &rows,
                  bool top_down) {
    const int32_t stride = stride_of(bits, width);
    bytes out;
    for (size_t r = 0; r < rows.size(); ++r) {
        const std::vector<uint32_t> &row = rows[top_down ? r : rows.size() - 1 - r];
        bytes stored(size_t(stride), 0);
        for (int32_t x = 0; x < width && size_t(x) < row.size(); ++x) {
            // Low byte first. Only whole-byte depths work here: below 8 bits the loop never runs
            // and the row stays 0.
            for (int k = 0; k < bits / 8; ++k) {
                stored[size_t(x) * size_t(bits / 8) + size_t(k)] =
                    uint8_t(row[size_t(x)] >> (8 * k));
            }
        }
        out.insert(out.end(), stored.begin(), stored.end());
    }
    return out;
}

bytes pack_rows(int bits, int32_t width, const std::vector<bytes> &rows, bool top_down) {
    const int32_t stride = stride_of(bits, width);
    bytes out;
    out.reserve(size_t(stride) * rows.size());
    for (size_t r = 0; r < rows.size(); ++r) {
        const bytes &row = rows[top_down ? r : rows.size() - 1 - r];
        bytes stored(size_t(stride), 0);
        // From 8 bits up a row is already bytes, copied whole, so it must not be longer than the
        // stride.
        if (bits >= 8) {
            std::copy(row.begin(), row.end(), stored.begin());
        } else {
            for (int32_t x = 0; x < width && size_t(x) < row.size(); ++x) {
                const int64_t bit = int64_t(x) * bits;
                // The leftmost pixel takes the highest bits: at 4 bits, x = 0 shifts by 4 and x =
                // 1 by 0. The mask keeps a large value out of its neighbour.
                const int shift = 8 - bits - int(bit % 8);
                stored[size_t(bit / 8)] |= uint8_t((row[size_t(x)] & ((1 << bits) - 1)) << shift);
            }
        }
        out.insert(out.end(), stored.begin(), stored.end());
    }
    return out;
}

bmp_layout masked_layout(int bits, uint32_t info_size, uint32_t compression,
                         std::optional<masks4> masks,
                         const std::vector<std::vector<uint32_t>> &pixels, bool top_down) {
    bmp_layout s;
    s.bits = uint16_t(bits);
    s.info_size = info_size;
    s.compression = compression;
    s.masks = masks;
    // The first row sets the width, so pixels must not be empty; a negative height marks top-down.
    s.width = int32_t(pixels[0].size());
    s.height = top_down ? -int32_t(pixels.size()) : int32_t(pixels.size());
    s.pixels = pack_pixels(bits, s.width, pixels, top_down);
    return s;
}

// Height is given positive even for top-down. Indices are stored in bytes, so bits must be at most
// 8.
bmp_layout indexed_layout(int bits, int32_t width, int32_t height, bool top_down, uint32_t seed) {
    bmp_layout s;
    s.width = width;
    s.height = top_down ? -height : height;
    s.bits = uint16_t(bits);
    s.palette = grey_palette(1 << bits);
    s.pixels = pack_rows(bits, width, pattern(width, height, 1 << bits, seed), top_down);
    return s;
}

std::vector<bgr> grey_palette(int n) {
    std::vector<bgr> p;
    for (int i = 0; i < n; ++i) {
        // Spreads i over 0 to 255 and avoids dividing by zero for one entry. With n = 16, entry 1
        // is 17, 238, 1; the last byte is the index, which keeps up to 256 entries distinct.
        const auto v = uint8_t(n > 1 ? i * 255 / (n - 1) : 0);
        p.push_back({v, uint8_t(255 - v), uint8_t(i)});
    }
    return p;
}

// Appends the codes of one row without an end of line, which the caller adds.
void append_rle_row(bytes &out, const uint8_t *row, size_t width, int bits,
                    bool repeat_single_nibble) {
    const auto nibble = [](uint8_t v) { return uint8_t(v & 15); };
    split_runs(row, width, [&](bool encoded, size_t start, size_t n) {
        // Counts 1 and 2 after a zero byte mean end of bitmap and delta, so such short pieces
        // become one-pixel encoded runs instead.
        if (encoded || n < 3) {
            for (size_t k = 0; k < (encoded ? 1 : n); ++k) {
                const uint8_t v = row[start + k];
                out.push_back(uint8_t(encoded ? n : 1));
                if (bits == 8) {
                    out.push_back(v);
                } else {
                    // A 4-bit run alternates between the two nibbles, so a longer run needs the
                    // value in both; a single pixel uses only the high one.
                    const bool both = encoded || repeat_single_nibble;
                    out.push_back(uint8_t(nibble(v) << 4 | (both ? nibble(v) : 0)));
                }
            }
            return;
        }
        out.push_back(0);
        out.push_back(uint8_t(n));
        for (size_t k = 0; k < n; k += bits == 8 ? 1 : 2) {
            const uint8_t v = row[start + k];
            if (bits == 8) {
                out.push_back(v);
            } else {
                out.push_back(
                    uint8_t(nibble(v) << 4 | (k + 1 < n ? nibble(row[start + k + 1]) : 0)));
            }
        }
        // Absolute runs are padded to an even length: five 4-bit pixels take 3 bytes and a filler.
        if (absolute_run_bytes(bits, n) & 1) {
            out.push_back(0);
        }
    });
}

namespace {

// Rows stored bottom row first, each ended by end of line but the last,
// which the end of bitmap ends.
bytes encode_rle(const std::vector<bytes> &rows, int bits) {
    bytes out;
    // Tests before decrementing, so r ends at 0 without wrapping; no rows give no codes at all,
    // not even an end of bitmap.
    for (size_t r = rows.size(); r-- > 0;) {
        append_rle_row(out, rows[r].data(), rows[r].size(), bits);
        out.push_back(0);
        out.push_back(r == 0 ? 1 : 0);
    }
    return out;
}

}  // namespace

bytes encode_rle8(const std::vector<bytes> &rows) {
    return encode_rle(rows, 8);
}

bytes encode_rle4(const std::vector<bytes> &rows) {
    return encode_rle(rows, 4);
}

std::vector<bytes> pattern(int32_t width, int32_t height, int colours, uint32_t seed) {
    std::vector<bytes> rows(size_t(height), bytes(size_t(width), 0));
    uint32_t state = seed * 2654435761u + 1;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            // Stretches of one colour mixed with noise, so both kinds of runs occur.
            state = state * 1103515245u + 12345u;
            // Stretches are 7 pixels wide, and one in three is noise: in row 0, x = 0 to 6 is
            // noise and 7 to 20 is flat.
            const bool flat = ((x / 7 + y) % 3) != 0;
            rows[size_t(y)][size_t(x)] = uint8_t(flat ? uint32_t((x / 7 + y / 2) % colours)
                                                      : (state >> 16) % uint32_t(colours));
        }
    }
    return rows;
}

bmp_layout embedded_layout(uint32_t compression, int32_t width, int32_t height, const bytes &stream,
                           uint32_t info_size) {
    bmp_layout s;
    s.info_size = info_size;
    s.width = width;
    s.height = height;
    // An embedded JPEG or PNG stream carries its own depth, so the header's bit count is 0.
    s.bits = 0;
    s.compression = compression;
    s.pixels = stream;
    return s;
}

}  // namespace testbmp
