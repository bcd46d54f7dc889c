// The header forms of the extended build: info headers of 52, 56, 108 and
// 124 bytes, OS/2 2.x headers of 16 to 64 bytes, and the bit masks of 16- and
// 32-bit images. Each becomes the 40-byte form the host receives.
#include <algorithm>
#include <cstring>

#include "bmp_internal.h"

namespace twdl {

namespace {

constexpr uint32_t kRgbMaskHeaderSize = 52;    // red, green, blue masks
constexpr uint32_t kAlphaMaskHeaderSize = 56;  // and an alpha mask
constexpr uint32_t kColourSpaceHeaderSize = 108;
constexpr uint32_t kProfileHeaderSize = 124;
constexpr uint32_t kOs2MinSize = 16;
constexpr uint32_t kOs2MaxSize = 64;

constexpr size_t kMasks = 40;  // in the header, or right after a 40-byte one

// Sizes between 16 and 64 bytes are OS/2 2.x headers, except the three that
// belong to the Windows forms.
bool os2_header_size(uint32_t size) {
    return size >= kOs2MinSize && size <= kOs2MaxSize && size != kInfoHeaderSize &&
           size != kRgbMaskHeaderSize && size != kAlphaMaskHeaderSize;
}

// The masks of a 16- or 32-bit image; false when they lie past the bytes the
// header block was read from, or the compression gives none.
bool read_masks(const uint8_t *block, uint32_t read_size, uint32_t info_size, uint32_t bits,
                uint32_t compression, uint32_t (&masks)[kChannels]) {
    if (compression == kCompressionNone) {
        // Without bit fields the mask fields of a larger header are not used.
        const bool sixteen = bits == 16;
        masks[kRed] = sixteen ? 0x7C00u : 0xFF0000u;
        masks[kGreen] = sixteen ? 0x03E0u : 0x00FF00u;
        masks[kBlue] = sixteen ? 0x001Fu : 0x0000FFu;
        masks[kAlpha] = 0;
        return true;
    }
    // A 40-byte header is followed by three masks, or four with the alpha
    // form; larger headers hold them, the alpha mask from 56 bytes on.
    const uint32_t count = info_size == kInfoHeaderSize
                               ? (compression == kCompressionAlphaBitFields ? 4 : 3)
                               : (info_size >= kAlphaMaskHeaderSize ? 4 : 3);
    if (kMasks + 4ull * count > read_size) {
        return false;
    }
    masks[kRed] = le32(block + kMasks);
    masks[kGreen] = le32(block + kMasks + 4);
    masks[kBlue] = le32(block + kMasks + 8);
    masks[kAlpha] = count == 4 ? le32(block + kMasks + 12) : 0;
    return true;
}

}  // namespace

bool extended_header_size(uint32_t size) {
    return size == kRgbMaskHeaderSize || size == kAlphaMaskHeaderSize ||
           size == kColourSpaceHeaderSize || size == kProfileHeaderSize || os2_header_size(size);
}

int32_t convert_extended_header(bmp_image &img, uint8_t *block, size_t block_size,
                                uint32_t info_size) {
    std::memset(&img.format, 0, sizeof img.format);
    const uint32_t bits = le16(block + kBiBitCount);
    const bool direct_pixels = bits == 16 || bits == 32;
    if (info_size == kCoreHeaderSize || (info_size == kInfoHeaderSize && !direct_pixels)) {
        return RES_OK;
    }
    // The block was sized and laid out for the form TWDLinit_image read.
    if (le32(block) != info_size) {
        return with_error(ERR_HEADER, RES_FILE_ERROR);
    }
    // TWDLbuildDIBhead has checked that the headers lie before the pixels.
    const uint32_t read_size = bf_off_bits(img) - kFileHeaderSize;
    const bool os2 = os2_header_size(info_size);
    if (info_size < kInfoHeaderSize) {
        // The palette follows a short header directly; the fields it leaves
        // out, and a field it holds only part of, are 0 (from 16 bytes on
        // every field is 4 bytes).
        if (bits <= 8) {
            const size_t n = std::min<size_t>(4u << bits, block_size - kInfoHeaderSize);
            std::memmove(block + kInfoHeaderSize, block + info_size, n);
        }
        const uint32_t whole_fields = info_size & ~3u;
        std::memset(block + whole_fields, 0, kInfoHeaderSize - whole_fields);
    }
    const uint32_t compression = le32(block + kBiCompression);
    // OS/2 compressions 3 and 4 are Huffman 1D and 24-bit runs.
    if (os2 && compression > kCompressionRle4) {
        return with_error(ERR_VERSION, RES_UNSUPPORTED);
    }
    if (direct_pixels) {
        const bool bit_fields =
            compression == kCompressionBitFields || compression == kCompressionAlphaBitFields;
        if (compression != kCompressionNone && !bit_fields) {
            return with_error(ERR_VERSION, RES_UNSUPPORTED);
        }
        uint32_t masks[kChannels] = {};
        if (!read_masks(block, read_size, info_size, bits, compression, masks)) {
            return with_error(ERR_HEADER, RES_FILE_ERROR);
        }
        if (!make_pixel_format(img.format, bits, masks)) {
            return with_error(ERR_VERSION, RES_UNSUPPORTED);
        }
        // The delivered image must be as addressable as the stored one.
        const int64_t width = int32_t(le32(block + kBiWidth));
        const int64_t height = int32_t(le32(block + kBiHeight));
        const int64_t rows = height < 0 ? -height : height;
        const int64_t out_stride = width > 0 ? stride_of(img.format.out_bytes * 8, width) : 0;
        if (out_stride > INT32_MAX || out_stride * rows > INT32_MAX) {
            return with_error(ERR_HEADER, RES_FILE_ERROR);
        }
        put32(block + kBiCompression, kCompressionNone);
    }
    if (info_size > kInfoHeaderSize) {
        // The palette follows the larger header directly: it moves down to
        // the end of the 40-byte header, over the fields that only the file needs.
        const size_t n = bits <= 8 ? std::min<size_t>(4u << bits, block_size - info_size) : 0;
        std::memmove(block + kInfoHeaderSize, block + info_size, n);
        std::memset(block + kInfoHeaderSize + n, 0, info_size - kInfoHeaderSize);
    }
    put32(block, kInfoHeaderSize);
    return RES_OK;
}

void finish_extended_header(bmp_image &img, uint8_t *block) {
    pixel_format &format = img.format;
    if (format.stored_bits == 0) {
        return;
    }
    format.columns = int32_t(le32(block + kBiWidth));
    put16(block + kBiBitCount, uint16_t(format.out_bytes * 8));
}

}  // namespace twdl
