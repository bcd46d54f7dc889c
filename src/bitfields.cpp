// Pixel conversion of the extended build: 16- and 32-bit pixels whose
// channels are given by bit masks become 24-bit rows, or 32-bit rows of blue,
// green, red and alpha when the image has an alpha channel.
#include <algorithm>
#include <cstring>

#include "bmp_internal.h"

namespace twdl {

namespace {

constexpr uint32_t kMaxTableBits = 8;

// v * 255 / (2^bits - 1), rounded to nearest.
uint32_t scale_to_8(uint64_t v, uint32_t bits) {
    const uint64_t max = (uint64_t(1) << bits) - 1;
    return uint32_t((v * 255 + max / 2) / max);
}

bool is_plain_8888(const pixel_format &f) {
    return f.stored_bits == 32 && f.mask[kBlue] == 0xFFu && f.mask[kGreen] == 0xFF00u &&
           f.mask[kRed] == 0xFF0000u && (f.mask[kAlpha] == 0 || f.mask[kAlpha] == 0xFF000000u);
}

bool tables_suffice(const pixel_format &f) {
    return std::all_of(f.width, f.width + kChannels, [](uint32_t w) { return w <= kMaxTableBits; });
}

uint32_t pixel_at(const uint8_t *p, uint32_t bytes) {
    return bytes == 2 ? le16(p) : le32(p);
}

// Channels of up to 8 bits, through the scale tables; the pixel width a
// constant so that the loop is specialised for it.
template <uint32_t kInBytes, uint32_t kOutBytes>
void convert_tabled(const pixel_format &f, const uint8_t *src, uint8_t *dst, int32_t columns) {
    for (int32_t x = 0; x < columns; ++x, src += kInBytes, dst += kOutBytes) {
        const uint32_t p = pixel_at(src, kInBytes);
        for (uint32_t c = 0; c < kOutBytes; ++c) {
            dst[c] = f.scale[c][(p & f.mask[c]) >> f.shift[c]];
        }
    }
}

template <uint32_t kOutBytes>
void convert_any(const pixel_format &f, const uint8_t *src, uint8_t *dst, int32_t columns) {
    const uint32_t in_bytes = f.stored_bits / 8;
    for (int32_t x = 0; x < columns; ++x, src += in_bytes, dst += kOutBytes) {
        const uint32_t p = pixel_at(src, in_bytes);
        for (uint32_t c = 0; c < kOutBytes; ++c) {
            const uint32_t v = (p & f.mask[c]) >> f.shift[c];
            dst[c] =
                uint8_t(f.width[c] <= kMaxTableBits ? f.scale[c][v] : scale_to_8(v, f.width[c]));
        }
    }
}

}  // namespace

bool make_pixel_format(pixel_format &format, uint32_t bits, const uint32_t (&masks)[kChannels]) {
    const uint64_t limit = bits == 16 ? 0xFFFFu : 0xFFFFFFFFu;
    uint32_t seen = 0;
    for (uint32_t c = 0; c < kChannels; ++c) {
        const uint32_t m = masks[c];
        if (m > limit || (m & seen) != 0) {
            return false;
        }
        seen |= m;
        uint32_t shift = 0, width = 0;
        if (m != 0) {
            while (((m >> shift) & 1) == 0) {
                ++shift;
            }
            const uint32_t run = m >> shift;
            if ((run & (run + 1)) != 0) {
                return false;  // not one run of bits
            }
            while (width < 32 && ((run >> width) & 1) != 0) {
                ++width;
            }
        }
        format.mask[c] = m;
        format.shift[c] = shift;
        format.width[c] = width;
        // A channel of no bits is 0; the table is read only at index 0 then.
        const uint32_t entries = width <= kMaxTableBits ? uint32_t(1) << width : 0;
        for (uint32_t v = 0; v < entries && width != 0; ++v) {
            format.scale[c][v] = uint8_t(scale_to_8(v, width));
        }
    }
    format.stored_bits = bits;
    format.out_bytes = masks[kAlpha] != 0 ? 4 : 3;
    return true;
}

void convert_row(const pixel_format &f, const uint8_t *src, uint8_t *dst) {
    const int32_t columns = f.columns;
    const bool alpha = f.out_bytes == 4;
    if (is_plain_8888(f)) {
        if (alpha) {
            std::memcpy(dst, src, size_t(columns) * 4);
        } else {
            for (int32_t x = 0; x < columns; ++x) {
                dst[3 * x] = src[4 * x];
                dst[3 * x + 1] = src[4 * x + 1];
                dst[3 * x + 2] = src[4 * x + 2];
            }
        }
    } else if (tables_suffice(f) && f.stored_bits == 16) {
        alpha ? convert_tabled<2, 4>(f, src, dst, columns)
              : convert_tabled<2, 3>(f, src, dst, columns);
    } else if (tables_suffice(f)) {
        alpha ? convert_tabled<4, 4>(f, src, dst, columns)
              : convert_tabled<4, 3>(f, src, dst, columns);
    } else {
        alpha ? convert_any<4>(f, src, dst, columns) : convert_any<3>(f, src, dst, columns);
    }
    const size_t used = size_t(columns) * f.out_bytes;
    std::memset(dst + used, 0, size_t(f.out_stride) - used);
}

namespace {

int32_t fail(uint32_t id, int32_t result) {
    set_error(id);
    return result;
}

// One delivered row into the window of row_bytes bytes from skip; the part of
// the window past the delivered row is 0.
void deliver(const pixel_format &f, const uint8_t *stored, uint8_t *converted, uint8_t *dst,
             int32_t row_bytes, int32_t skip) {
    if (converted == nullptr) {
        convert_row(f, stored, dst);
        std::memset(dst + f.out_stride, 0, size_t(row_bytes - f.out_stride));
        return;
    }
    convert_row(f, stored, converted);
    const size_t available =
        size_t(f.out_stride) - std::min<size_t>(size_t(skip), size_t(f.out_stride));
    const size_t n = std::min(size_t(row_bytes), available);
    std::memcpy(dst, converted + (size_t(f.out_stride) - available), n);
    std::memset(dst + n, 0, size_t(row_bytes) - n);
}

}  // namespace

// The stored row and, for a window other than the whole row, the converted
// row, in one block for the call.
class row_scratch {
  public:
    row_scratch(const bmp_image &img, int32_t row_bytes, int32_t skip)
        : direct_(skip == 0 && row_bytes >= img.format.out_stride),
          block_(size_t(img.stride) + (direct_ ? 0 : size_t(img.format.out_stride))),
          stored_size_(size_t(img.stride)) {}
    bool ok() const { return block_.get() != nullptr; }
    uint8_t *stored() const { return block_.get(); }
    // Null: convert into the host's row.
    uint8_t *converted() const { return direct_ ? nullptr : block_.get() + stored_size_; }

  private:
    bool direct_;  // the window is the whole row or more
    scratch_block block_;
    size_t stored_size_;
};

int32_t read_converted_image(bmp_image &img, uint8_t *buffer, int32_t row_bytes, int32_t skip) {
    row_scratch scratch(img, row_bytes, skip);
    if (!scratch.ok()) {
        return fail(ERR_MEMORY, RES_NO_MEMORY);
    }
    const int32_t count = img.height < 0 ? -img.height : img.height;
    for (int32_t i = 0; i < count; ++i) {
        uint8_t *dst = buffer + ptrdiff_t(i) * row_bytes;
        const bool whole = read_fully(img, scratch.stored(), img.stride);
        deliver(img.format, scratch.stored(), scratch.converted(), dst, row_bytes, skip);
        if (!whole) {
            // The rows the read did not reach hold nothing of the file either.
            std::memset(dst + row_bytes, 0, size_t(count - 1 - i) * size_t(row_bytes));
            return fail(ERR_EOF, RES_FILE_ERROR);
        }
    }
    return RES_OK;
}

int32_t read_converted_strip(bmp_image &img, uint8_t *buffer, int32_t count, int32_t row_bytes,
                             int32_t skip, status_info *status) {
    row_scratch scratch(img, row_bytes, skip);
    if (!scratch.ok()) {
        return fail(ERR_MEMORY, RES_NO_MEMORY);
    }
    // From the buffer's last row for bottom-up images, from its first for
    // top-down ones, walking the file as an uncompressed strip does.
    const bool top_down = img.height < 0;
    const int64_t step = top_down ? int64_t(img.stride) : -int64_t(img.stride);
    const auto at = [&](int32_t k) {
        return buffer + ptrdiff_t(top_down ? k : count - 1 - k) * row_bytes;
    };
    for (int32_t i = 0; i < count; ++i) {
        const int32_t position = img.procs->seek(img.file, 0, 1);
        const bool whole = read_fully(img, scratch.stored(), img.stride);
        const int64_t next = std::clamp<int64_t>(int64_t(position) + step, 0, INT32_MAX);
        img.procs->seek(img.file, int32_t(next), 0);
        ++img.next_row;
        deliver(img.format, scratch.stored(), scratch.converted(), at(i), row_bytes, skip);
        if (!whole) {
            for (int32_t k = i + 1; k < count; ++k) {
                std::memset(at(k), 0, size_t(row_bytes));
            }
            return fail(ERR_EOF, RES_FILE_ERROR);
        }
        if (!report_progress(status, uint32_t(row_bytes))) {
            return RES_CANCELLED;
        }
    }
    return RES_OK;
}

}  // namespace twdl
