// DIB header construction: the headers of any form read once into the typed
// record, checked once, and the 40-byte header with its palette written for
// the host from the record.
#include <algorithm>
#include <cstring>

#include "bmp_internal.h"

using namespace twdl;

namespace {

using namespace twbmp;

// The bytes between the file header and the pixels, as bfOffBits declares
// them; 0 when bfOffBits cannot be served: the read length must be a 32-bit
// count, and the headers must fit before the pixels.
uint64_t header_area(const image_header &h) {
    const uint64_t off = h.pixel_offset;
    if (off < kFileHeaderSize + h.size || off - kFileHeaderSize > uint64_t(INT32_MAX)) {
        return 0;
    }
    return off - kFileHeaderSize;
}

// The header block for `held` bytes of the header area: those bytes and 284
// more (bfOffBits + 270 when the file holds the whole area), and never less
// than the 40-byte header with the whole palette it declares.
uint64_t header_block_size(const image_header &h, uint64_t held) {
    return std::max<uint64_t>(held + kFileHeaderSize + kHeaderBlockSlack,
                              kInfoHeaderSize + uint64_t(kQuadEntrySize) * h.palette_entries);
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

// Whether the header handed over is laid out other than as read: every form
// but the core header (which is always converted) and a 40-byte header of
// pixels delivered as stored. Such a header must be the form TWDLinit_image
// accepted before anything else is taken from it.
bool laid_out_anew(const image_header &h) {
    return h.form != header_form::core &&
           (h.form != header_form::info || converts_bit_count(h.bit_count));
}

// The row of the build's table that serves the header, checked: RES_OK, or
// the failure's result with its text stored. `format` receives how
// converted pixels are converted.
int32_t check_header(const bmp_image &img, const image_header &h, uint64_t block_size,
                     const pixel_form *&form, pixel_format &format) {
    // The block was read for the form TWDLinit_image accepted; one that says
    // otherwise (a file that changed since) is refused, and the header handed
    // over never gives a size other than 40 bytes: the host looks for the
    // palette after biSize bytes.
    const bool same_form = h.form == header_form::core || h.size_field == h.size;
    if (laid_out_anew(h) && !same_form) {
        return fail(kBadHeader);
    }
    form = find_pixel_form(h);
    if (form == nullptr) {
        return fail(kUnsupportedForm);
    }
    format = pixel_format{};
    if (form->setup != nullptr) {
        const int32_t ready = form->setup(img, h, format);
        if (ready != RES_OK) {
            return ready;
        }
    }
    const int64_t width = h.width;
    const int64_t stride = stride_of(h.bit_count, width);
    const int64_t pixels = pixel_data_position(img);
    const bool geometry_ok = width > 0 && h.height != 0 && stride <= INT32_MAX && pixels >= 0 &&
                             pixels + stride * h.rows() <= INT32_MAX &&
                             (!h.top_down() || form->decode == nullptr);
    // The block was sized from the header TWDLinit_image read; a file that
    // changed since must not declare more palette than the block holds.
    if (!geometry_ok ||
        kInfoHeaderSize + uint64_t(kQuadEntrySize) * h.palette_entries > block_size || !same_form) {
        return fail(kBadHeader);
    }
    return RES_OK;
}

// The palette as the host receives it: 4-byte entries right after the 40-byte
// header. A core header's 3-byte entries widen in place from the last to the
// first, so that none is overwritten before it is read; other headers' entries
// move to the end of the 40-byte header as they are (a palette's worth of
// bytes, whatever it declares). Entries that would not fit the block are left out.
void place_palette(const image_header &h, uint8_t *block, size_t block_size) {
    const uint32_t capacity = palette_capacity(h.bit_count);
    if (h.form == header_form::core) {
        const auto entries =
            uint32_t(std::min<uint64_t>(capacity, (block_size - kInfoHeaderSize) / kQuadEntrySize));
        for (uint32_t k = entries; k-- > 0;) {
            const uint8_t *from = block + h.palette_offset + kTripleEntrySize * k;
            uint8_t *to = block + kInfoHeaderSize + kQuadEntrySize * k;
            const uint8_t blue = from[0], green = from[1], red = from[2];
            to[0] = blue;
            to[1] = green;
            to[2] = red;
            to[3] = 0;
        }
        return;
    }
    const size_t n = std::min<size_t>(size_t(kQuadEntrySize) * capacity,
                                      block_size - std::max(h.palette_offset, kInfoHeaderSize));
    std::memmove(block + kInfoHeaderSize, block + h.palette_offset, n);
    // Past a larger header's palette, over the fields that only the file needs.
    if (h.size > kInfoHeaderSize) {
        std::memset(block + kInfoHeaderSize + n, 0, h.size - kInfoHeaderSize);
    }
}

// The 40-byte header the host receives, every field written from the record:
// rows come back decoded and uncompressed, in `delivered_bits` a pixel.
void write_info_header(const image_header &h, uint32_t delivered_bits, uint8_t *block) {
    const uint32_t capacity = palette_capacity(h.bit_count);
    put32(block + kBiSize, kInfoHeaderSize);
    put32(block + kBiWidth, uint32_t(h.width));
    put32(block + kBiHeight, uint32_t(h.height));
    put16(block + kBiPlanes, h.form == header_form::core ? 1 : h.planes);
    put16(block + kBiBitCount, uint16_t(delivered_bits));
    put32(block + kBiCompression, kCompressionNone);
    put32(block + kBiSizeImage, 0);
    put32(block + kBiXPelsPerMeter, uint32_t(h.x_pels_per_meter));
    put32(block + kBiYPelsPerMeter, uint32_t(h.y_pels_per_meter));
    put32(block + kBiClrUsed, std::min(h.clr_used, capacity));
    put32(block + kBiClrImportant, h.clr_important);
}

int32_t build_header(bmp_image &img, dib_info *info) {
    const image_header &first = img.first_read;
    const uint64_t area = header_area(first);
    if (area == 0) {
        return fail(kBadHeader);
    }
    const auto area_start = int32_t(int64_t(img.base) + kFileHeaderSize);
    uint64_t held = area;
    if (area > kHeaderPiece) {
        img.procs->seek(img.file, area_start, 0);
        if (!header_bytes_held(img, area, held)) {
            return fail(kNoMemory);
        }
    }
    const uint64_t block_size = header_block_size(first, held);
    if (block_size > SIZE_MAX) {
        return fail(kBadHeader);
    }
    const twp_mem mem = twp_global_alloc(TWP_GMEM_MOVEABLE | TWP_GMEM_ZEROINIT, size_t(block_size));
    auto *block = static_cast<uint8_t *>(twp_global_lock(mem));
    if (block == nullptr) {
        twp_global_free(mem);
        return fail(kNoMemory);
    }

    // One read of what the file holds: the whole area for every file that
    // has it, which leaves the file at the pixels. The record is read from
    // the block (0 where the read fell short) as laid out for the form that
    // TWDLinit_image accepted.
    img.procs->seek(img.file, area_start, 0);
    img.procs->read(img.file, block, int32_t(held));
    image_header h;
    read_image_header(h, first.size, block, size_t(block_size), first.pixel_offset);

    const pixel_form *form = nullptr;
    pixel_format format{};
    const int32_t checked = check_header(img, h, block_size, form, format);
    if (checked != RES_OK) {
        // Until it is handed to the host, the block is the call's to free.
        twp_global_free(mem);
        return checked;
    }
    const uint32_t delivered_bits = format.stored_bits != 0 ? format.out_bytes * 8 : h.bit_count;
    place_palette(h, block, size_t(block_size));
    image_header delivered = h;
    if (format.delivered_top_down) {
        delivered.height = -h.height;
    }
    write_info_header(delivered, delivered_bits, block);

    img.header = h;
    img.form = form;
    img.format = format;
    img.format.columns = h.width;
    // Stored rows without a bit count (embedded streams) are rows as delivered.
    img.stride = int32_t(stride_of(h.bit_count != 0 ? h.bit_count : delivered_bits, h.width));
    img.height = delivered.height;
    img.width = h.width;
    // The file stands at the first stored row: the bottom one of a bottom-up image.
    img.next_row = h.height > 0 ? int64_t(h.height) - 1 : 0;
    restart_codes(img);
    info->width = h.width;
    info->height = delivered.height;
    info->reserved = 0;
    info->header = block;
    return RES_OK;
}

}  // namespace

extern "C" int32_t TWDL_CALL TWDLbuildDIBhead(twdl_handle handle, dib_info *info) {
    trace(4, "\t%s-->buildDIBhead(%d)", kSourceName, int(handle));
    return with_open_record(handle, [info](bmp_image &img) { return build_header(img, info); });
}
