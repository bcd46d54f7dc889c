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

void convert_pixels(const pixel_format &f, const uint8_t *src, uint8_t *dst, int32_t count) {
    const bool alpha = f.out_bytes == 4;
    if (is_plain_8888(f)) {
        if (alpha) {
            std::memcpy(dst, src, size_t(count) * 4);
        } else {
            for (int32_t x = 0; x < count; ++x) {
                dst[3 * x] = src[4 * x];
                dst[3 * x + 1] = src[4 * x + 1];
                dst[3 * x + 2] = src[4 * x + 2];
            }
        }
    } else if (tables_suffice(f) && f.stored_bits == 16) {
        alpha ? convert_tabled<2, 4>(f, src, dst, count) : convert_tabled<2, 3>(f, src, dst, count);
    } else if (tables_suffice(f)) {
        alpha ? convert_tabled<4, 4>(f, src, dst, count) : convert_tabled<4, 3>(f, src, dst, count);
    } else {
        alpha ? convert_any<4>(f, src, dst, count) : convert_any<3>(f, src, dst, count);
    }
}

namespace {

int32_t fail(uint32_t id, int32_t result) {
    set_error(id);
    return result;
}

// The pixels of a delivered row that a window of row_bytes bytes from skip
// touches: only those are read and converted, so that a call costs what its
// window holds, however wide the image.
class window {
  public:
    window(const bmp_image &img, int32_t row_bytes, int32_t skip)
        : format_(img.format),
          in_bytes_(img.format.stored_bits / 8),
          row_bytes_(row_bytes),
          first_(std::min<int64_t>(skip / format_.out_bytes, format_.columns)),
          end_(std::min<int64_t>(
              (int64_t(skip) + row_bytes + format_.out_bytes - 1) / format_.out_bytes,
              format_.columns)),
          offset_(size_t(skip) - size_t(first_) * format_.out_bytes),
          direct_(offset_ == 0),
          block_(size_t(end_ - first_) * (in_bytes_ + (direct_ ? 0 : format_.out_bytes)) + 1) {}

    bool ok() const { return block_.get() != nullptr; }
    // Where the window's stored pixels start within a stored row.
    int64_t stored_offset() const { return first_ * in_bytes_; }
    int32_t stored_bytes() const { return int32_t((end_ - first_) * in_bytes_); }
    uint8_t *stored() const { return block_.get(); }

    // Converts the stored pixels read into the host's row: converted bytes
    // past the delivered pixels (the row's padding, and beyond) are 0.
    void deliver(uint8_t *dst) const {
        const auto pixels = int32_t(end_ - first_);
        const size_t converted = size_t(pixels) * format_.out_bytes;
        size_t n = 0;
        if (direct_) {
            n = std::min(converted, size_t(row_bytes_));
            // Whole pixels straight into the row; a part of a last pixel through the block.
            const auto whole = int32_t(n / format_.out_bytes);
            convert_pixels(format_, stored(), dst, whole);
            if (n % format_.out_bytes != 0) {
                uint8_t last[4];
                convert_pixels(format_, stored() + size_t(whole) * in_bytes_, last, 1);
                std::memcpy(dst + size_t(whole) * format_.out_bytes, last, n % format_.out_bytes);
            }
        } else if (converted > offset_) {
            uint8_t *out = block_.get() + size_t(stored_bytes());
            convert_pixels(format_, stored(), out, pixels);
            n = std::min(converted - offset_, size_t(row_bytes_));
            std::memcpy(dst, out + offset_, n);
        }
        std::memset(dst + n, 0, size_t(row_bytes_) - n);
    }

  private:
    const pixel_format &format_;
    uint32_t in_bytes_;
    int32_t row_bytes_;
    int64_t first_, end_;  // pixels
    size_t offset_;        // of the window within the first pixel's delivered bytes
    bool direct_;          // the window starts at a pixel: convert into the host's row
    scratch_block block_;  // the stored pixels, and the converted ones unless direct
};

}  // namespace

int32_t read_converted_image(bmp_image &img, uint8_t *buffer, int32_t row_bytes, int32_t skip) {
    const window w(img, row_bytes, skip);
    if (!w.ok()) {
        return fail(ERR_MEMORY, RES_NO_MEMORY);
    }
    // Every stored row in the order of the file; the header has checked that
    // the rows lie at 32-bit positions.
    const int64_t pixels = pixel_data_position(img);
    const int32_t count = img.height < 0 ? -img.height : img.height;
    for (int32_t i = 0; i < count; ++i) {
        uint8_t *dst = buffer + ptrdiff_t(i) * row_bytes;
        const int64_t position = pixels + int64_t(i) * img.stride + w.stored_offset();
        img.procs->seek(img.file, int32_t(std::min<int64_t>(position, INT32_MAX)), 0);
        const bool whole = read_fully(img, w.stored(), w.stored_bytes());
        w.deliver(dst);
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
    const window w(img, row_bytes, skip);
    if (!w.ok()) {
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
        if (w.stored_offset() != 0) {
            img.procs->seek(img.file, int32_t(w.stored_offset()), 1);
        }
        const bool whole = read_fully(img, w.stored(), w.stored_bytes());
        const int64_t next = std::clamp<int64_t>(int64_t(position) + step, 0, INT32_MAX);
        img.procs->seek(img.file, int32_t(next), 0);
        ++img.next_row;
        w.deliver(at(i));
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
