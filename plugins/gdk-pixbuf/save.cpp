// A BMP file of a pixbuf's rows.
#include "save.h"

#include <cstdint>
#include <vector>

#include "twdl_bmp_format.h"

namespace twpixbuf {

namespace {

// Stores the low byte first, the byte order of BMP fields, whatever the host's own order or the
// alignment of `at`.
void put16(uint8_t *at, uint32_t v) {
    at[0] = uint8_t(v);
    at[1] = uint8_t(v >> 8);
}

void put32(uint8_t *at, uint32_t v) {
    put16(at, v & 0xFFFFu);
    put16(at + 2, v >> 16);
}

}  // namespace

// Sends the headers and then one row at a time through `write`, so no second copy of the image is
// built. The first failed write ends the save with false, and what was already written stays with
// the receiver.
bool save_bmp(GdkPixbuf *pixbuf, GdkPixbufSaveFunc write, gpointer data, GError **error) {
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    // Rows are padded to a multiple of 4 bytes: a width of 5 gives 15 bytes of pixels and a stride
    // of 16.
    const int64_t stride = (int64_t(width) * 3 + 3) / 4 * 4;
    const int64_t pixel_bytes = stride * height;
    constexpr uint32_t kHeaders = twbmp::kFileHeaderSize + twbmp::kInfoHeaderSize;
    if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels < 3 || width <= 0 || height <= 0) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_UNSUPPORTED_OPERATION,
                            "Only RGB images of 8 bits a channel can be saved as BMP.");
        return false;
    }
    // The file size field has 32 bits and counts headers and pixels together, so the sum must fit.
    if (pixel_bytes > int64_t(UINT32_MAX - kHeaders)) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                            "The image is too large for a BMP file.");
        return false;
    }

    uint8_t head[kHeaders] = {};
    head[twbmp::kBfType] = 'B';
    head[twbmp::kBfType + 1] = 'M';
    put32(head + twbmp::kBfSize, uint32_t(kHeaders + pixel_bytes));
    put32(head + twbmp::kBfOffBits, kHeaders);
    uint8_t *info = head + twbmp::kFileHeaderSize;
    put32(info + twbmp::kBiSize, twbmp::kInfoHeaderSize);
    put32(info + twbmp::kBiWidth, uint32_t(width));
    // A positive height declares the rows bottom-up, which the row loop below must match.
    put32(info + twbmp::kBiHeight, uint32_t(height));
    put16(info + twbmp::kBiPlanes, 1);
    put16(info + twbmp::kBiBitCount, 24);
    put32(info + twbmp::kBiCompression, twbmp::kCompressionNone);
    put32(info + twbmp::kBiSizeImage, uint32_t(pixel_bytes));
    if (!write(reinterpret_cast<const gchar *>(head), sizeof head, error, data)) {
        return false;
    }

    const guint8 *pixels = gdk_pixbuf_read_pixels(pixbuf);
    const auto rowstride = size_t(gdk_pixbuf_get_rowstride(pixbuf));
    // The loop fills only width * 3 bytes, so the padding keeps these zeros in every row.
    std::vector<uint8_t> row(size_t(stride), 0);
    for (int y = height - 1; y >= 0; --y) {
        const guint8 *from = pixels + size_t(y) * rowstride;
        uint8_t *to = row.data();
        // BMP stores blue, green, red; stepping by `channels` passes over an alpha byte, which is
        // not saved.
        for (int x = 0; x < width; ++x, from += channels, to += 3) {
            to[0] = from[2];
            to[1] = from[1];
            to[2] = from[0];
        }
        if (!write(reinterpret_cast<const gchar *>(row.data()), row.size(), error, data)) {
            return false;
        }
    }
    return true;
}

}  // namespace twpixbuf
