// DIB header construction: the info header and palette as the host receives
// them, core headers converted to the 40-byte form.
#include <algorithm>
#include <cstring>

#include "bmp_internal.h"

using namespace twdl;

namespace {

// Offsets inside a 12-byte core header.
constexpr size_t kBcWidth = 4;
constexpr size_t kBcHeight = 6;
constexpr size_t kBcBitCount = 10;

bool supported_bit_count(uint32_t bits) {
    return bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 24;
}

// Palette entries that a header with this bit count can index.
uint32_t palette_capacity(uint32_t bits) {
    return bits <= 8 ? uint32_t(1) << bits : 0;
}

// Palette entries the header handed to the host declares.
uint32_t declared_entries(uint32_t info_size, uint32_t bits, uint32_t clr_used) {
    if (bits > 8) {
        return 0;
    }
    const uint32_t capacity = palette_capacity(bits);
    if (info_size == kCoreHeaderSize || clr_used == 0) {
        return capacity;
    }
    return std::min(clr_used, capacity);
}

uint32_t header_bit_count(const uint8_t *header, uint32_t info_size) {
    return info_size == kCoreHeaderSize ? le16(header + kBcBitCount) : le16(header + kBiBitCount);
}

// The bytes between the file header and the pixels, as bfOffBits declares
// them; 0 when bfOffBits cannot be served: the read length must be a 32-bit
// count, and the headers must fit before the pixels.
uint64_t header_area(const bmp_image &img) {
    const uint64_t off = bf_off_bits(img);
    if (off < kFileHeaderSize + le32(img.info_header) ||
        off - kFileHeaderSize > uint64_t(INT32_MAX)) {
        return 0;
    }
    return off - kFileHeaderSize;
}

// The header block for `held` bytes of the header area: those bytes and 284
// more (bfOffBits + 270 when the file holds the whole area), and never less
// than the 40-byte header with the whole palette it declares.
uint64_t header_block_size(const bmp_image &img, uint64_t held) {
    const uint32_t info_size = le32(img.info_header);
    const uint32_t bits = header_bit_count(img.info_header, info_size);
    const uint32_t entries = declared_entries(info_size, bits, le32(img.info_header + kBiClrUsed));
    return std::max<uint64_t>(held + kFileHeaderSize + kHeaderBlockSlack,
                              kInfoHeaderSize + 4ull * entries);
}

// A header area up to this size is read whole into its block, as it stands.
// A larger one is first read in pieces of this size, to learn how much of it
// the file holds: bfOffBits alone must not decide the block's size.
constexpr uint32_t kHeaderPiece = 64 * 1024;

// How many bytes of the area, from the file's position on, the file holds;
// false when the piece cannot be allocated.
bool header_bytes_held(const bmp_image &img, uint64_t area, uint64_t &held) {
    scratch_block piece(kHeaderPiece);
    if (piece.get() == nullptr) {
        return false;
    }
    held = 0;
    while (held < area) {
        const auto n = int32_t(std::min<uint64_t>(kHeaderPiece, area - held));
        const int32_t got = std::clamp(img.procs->read(img.file, piece.get(), n), int32_t{0}, n);
        held += uint64_t(got);
        if (got < n) {
            break;
        }
    }
    return true;
}

// The 12-byte core header and its 3-byte palette entries become the 40-byte
// form in place. Entries go from the last to the first, so that none is
// overwritten before it is read. Entries that would not fit the block (a file
// that changed since TWDLinit_image sized it) are left out.
void convert_core_header(uint8_t *block, size_t block_size) {
    const uint16_t width = le16(block + kBcWidth);
    const uint16_t height = le16(block + kBcHeight);
    const uint16_t bits = le16(block + kBcBitCount);
    const auto entries =
        uint32_t(std::min<uint64_t>(palette_capacity(bits), (block_size - kInfoHeaderSize) / 4));
    for (uint32_t k = entries; k-- > 0;) {
        const uint8_t *from = block + kCoreHeaderSize + 3 * k;
        uint8_t *to = block + kInfoHeaderSize + 4 * k;
        const uint8_t blue = from[0], green = from[1], red = from[2];
        to[0] = blue;
        to[1] = green;
        to[2] = red;
        to[3] = 0;
    }
    std::memset(block, 0, kInfoHeaderSize);
    put32(block, kInfoHeaderSize);
    put32(block + kBiWidth, width);
    put32(block + kBiHeight, height);
    put16(block + kBiPlanes, 1);
    put16(block + kBiBitCount, bits);
}

// RES_OK, or the result with the error id stored, for a header that the rows
// cannot be served from.
int32_t check_header(const bmp_image &img, const uint8_t *block, size_t block_size,
                     uint32_t info_size) {
    const uint32_t bits = le16(block + kBiBitCount);
    const uint32_t compression = le32(block + kBiCompression);
    if (!supported_bit_count(bits) && !converts_pixels(img)) {
        return with_error(ERR_VERSION, RES_UNSUPPORTED);
    }
    const bool fits_bits = compression == kCompressionNone ||
                           (compression == kCompressionRle8 && bits == 8) ||
                           (compression == kCompressionRle4 && bits == 4);
    if (!fits_bits) {
        return with_error(ERR_VERSION, RES_UNSUPPORTED);
    }
    const int64_t width = int32_t(le32(block + kBiWidth));
    const int64_t height = int32_t(le32(block + kBiHeight));
    const int64_t stride = stride_of(bits, width);
    const int64_t rows = height < 0 ? -height : height;
    const int64_t pixels = pixel_data_position(img);
    const bool geometry_ok = width > 0 && height != 0 && stride <= INT32_MAX && pixels >= 0 &&
                             pixels + stride * rows <= INT32_MAX &&
                             (height > 0 || compression == kCompressionNone);
    // The block was sized from the header TWDLinit_image read; a file that
    // changed since then must not declare more palette than the block holds.
    // Nor may the header handed over give a size other than 40 bytes: the
    // host looks for the palette after biSize bytes.
    const uint32_t entries = declared_entries(info_size, bits, le32(block + kBiClrUsed));
    if (!geometry_ok || kInfoHeaderSize + 4ull * entries > block_size ||
        le32(block) != kInfoHeaderSize) {
        return with_error(ERR_HEADER, RES_FILE_ERROR);
    }
    return RES_OK;
}

int32_t build_header(bmp_image &img, dib_info *info) {
    const uint64_t area = header_area(img);
    if (area == 0) {
        return with_error(ERR_HEADER, RES_FILE_ERROR);
    }
    const auto area_start = int32_t(int64_t(img.base) + kFileHeaderSize);
    uint64_t held = area;
    if (area > kHeaderPiece) {
        img.procs->seek(img.file, area_start, 0);
        if (!header_bytes_held(img, area, held)) {
            return with_error(ERR_MEMORY, RES_NO_MEMORY);
        }
    }
    const uint64_t block_size = header_block_size(img, held);
    if (block_size > SIZE_MAX) {
        return with_error(ERR_HEADER, RES_FILE_ERROR);
    }
    const twp_mem mem = twp_global_alloc(TWP_GMEM_MOVEABLE | TWP_GMEM_ZEROINIT, size_t(block_size));
    auto *block = static_cast<uint8_t *>(twp_global_lock(mem));
    if (block == nullptr) {
        twp_global_free(mem);
        return with_error(ERR_MEMORY, RES_NO_MEMORY);
    }
    // Until it is handed to the host, the block is the call's to free.
    const auto free_block_and_return = [mem](int32_t result) {
        twp_global_free(mem);
        return result;
    };

    // One read of what the file holds: the whole area for every file that
    // has it, which leaves the file at the pixels.
    img.procs->seek(img.file, area_start, 0);
    img.procs->read(img.file, block, int32_t(held));

    // The form is the one TWDLinit_image accepted: what the read delivered
    // may be short, and the block is laid out for that form.
    const uint32_t info_size = le32(img.info_header);
#if TWDL_EXTENDED
    const int32_t converted = convert_extended_header(img, block, size_t(block_size), info_size);
    if (converted != RES_OK) {
        return free_block_and_return(converted);
    }
#endif
    if (info_size == kCoreHeaderSize) {
        convert_core_header(block, size_t(block_size));
    }
    const int32_t checked = check_header(img, block, size_t(block_size), info_size);
    if (checked != RES_OK) {
        return free_block_and_return(checked);
    }
    const uint32_t bits = le16(block + kBiBitCount);
    if (bits > 8) {
        put32(block + kBiClrUsed, 0);
    } else if (le32(block + kBiClrUsed) > palette_capacity(bits)) {
        put32(block + kBiClrUsed, palette_capacity(bits));
    }
    const int32_t width = int32_t(le32(block + kBiWidth));
    const int32_t height = int32_t(le32(block + kBiHeight));
    info->width = width;
    info->height = height;
    info->reserved = 0;
    put32(block + kBiSizeImage, 0);
    img.compression = le32(block + kBiCompression);
    put32(block + kBiCompression, kCompressionNone);
    img.stride = int32_t(stride_of(bits, width));
    img.height = height;
    img.width = width;
    img.header_built = true;
    // The file stands at the first stored row: the bottom one of a bottom-up image.
    img.next_row = height > 0 ? int64_t(height) - 1 : 0;
#if TWDL_EXTENDED
    finish_extended_header(img, block);
#endif
    restart_codes(img);
    info->header = block;
    return RES_OK;
}

}  // namespace

extern "C" int32_t TWDL_CALL TWDLbuildDIBhead(twdl_handle handle, dib_info *info) {
    trace(4, "\t%s-->buildDIBhead(%d)", kSourceName, int(handle));
    return with_open_record(handle, [info](bmp_image &img) { return build_header(img, info); });
}
