// The embedded streams' decoder outside Windows: libjpeg and libpng, a row
// at a time, reading through the host's procedures.
//
// The libraries report errors by longjmp to the setjmp of the call that
// drove them, always inside this file: the frames in between hold no object
// with a destructor, and no jump leaves the module. Their messages are dropped.
#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <png.h>

#include "bmp_internal.h"
#include "embedded_decoder.h"

namespace twdl {

using namespace twbmp;

namespace {

constexpr size_t kInputChunk = 64 * 1024;
// libjpeg may hold the whole image's coefficients (progressive streams); it
// gets memory in proportion to the image, up to this much.
constexpr uint64_t kJpegMemoryBase = uint64_t(4) << 20;
constexpr uint64_t kJpegMemoryPerPixel = 8;
constexpr uint64_t kJpegMemoryMost = uint64_t(96) << 20;
// A PNG chunk other than the image data holds at most this much.
constexpr png_alloc_size_t kPngChunkMost = png_alloc_size_t(1) << 20;

struct jpeg_parts {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    jpeg_source_mgr src;
};

}  // namespace

// One pass over the stream, in a global memory block of its own.
struct embedded_decoder {
    twp_mem mem;
    uint32_t compression;
    bool created;  // the library's structures exist
    bool started;  // rows are coming
    embedded_stream stream;
    int64_t offset;  // into the stream, of the next byte to read
    jmp_buf jump;
    jpeg_parts jpeg;
    png_structp png;
    png_infop png_info;
    uint8_t buffer[kInputChunk];

    size_t read(uint8_t *dst, size_t n) {
        const size_t got = stream.read(offset, dst, n);
        offset += int64_t(got);
        return got;
    }
};

namespace {

embedded_decoder *decoder_of(j_common_ptr cinfo) {
    return static_cast<embedded_decoder *>(cinfo->client_data);
}

void jpeg_fail(j_common_ptr cinfo) {
    std::longjmp(decoder_of(cinfo)->jump, 1);
}

// Warnings (corrupt data, a stream that ends early) end the stream too.
void jpeg_message(j_common_ptr cinfo, int level) {
    if (level < 0) {
        std::longjmp(decoder_of(cinfo)->jump, 1);
    }
}

void jpeg_quiet(j_common_ptr) {}

void jpeg_init_source(j_decompress_ptr) {}
void jpeg_term_source(j_decompress_ptr) {}

boolean jpeg_fill(j_decompress_ptr cinfo) {
    embedded_decoder *d = decoder_of(reinterpret_cast<j_common_ptr>(cinfo));
    const size_t n = d->read(d->buffer, kInputChunk);
    if (n == 0) {
        std::longjmp(d->jump, 1);
    }
    cinfo->src->next_input_byte = d->buffer;
    cinfo->src->bytes_in_buffer = n;
    return TRUE;
}

void jpeg_skip(j_decompress_ptr cinfo, long count) {
    jpeg_source_mgr *src = cinfo->src;
    while (count > 0) {
        if (src->bytes_in_buffer == 0) {
            jpeg_fill(cinfo);
        }
        const auto n = std::min<size_t>(size_t(count), src->bytes_in_buffer);
        src->next_input_byte += n;
        src->bytes_in_buffer -= n;
        count -= long(n);
    }
}

void png_fail(png_structp png, png_const_charp) {
    std::longjmp(static_cast<embedded_decoder *>(png_get_error_ptr(png))->jump, 1);
}

void png_quiet(png_structp, png_const_charp) {}

void png_read(png_structp png, png_bytep dst, png_size_t n) {
    auto *d = static_cast<embedded_decoder *>(png_get_io_ptr(png));
    if (d->read(dst, n) != n) {
        std::longjmp(d->jump, 1);
    }
}

// Creates the library's structures and reads the stream's header; false
// when the stream is damaged or is no image of this size and of a kind that
// is read.
bool open_stream(embedded_decoder *d, int32_t width, int64_t rows, uint32_t &out_bytes) {
    if (setjmp(d->jump) != 0) {
        return false;
    }
    if (d->compression == kCompressionJpeg) {
        jpeg_decompress_struct &c = d->jpeg.cinfo;
        c.err = jpeg_std_error(&d->jpeg.err);
        d->jpeg.err.error_exit = jpeg_fail;
        d->jpeg.err.emit_message = jpeg_message;
        d->jpeg.err.output_message = jpeg_quiet;
        jpeg_create_decompress(&c);
        d->created = true;
        c.client_data = d;
        d->jpeg.src.init_source = jpeg_init_source;
        d->jpeg.src.fill_input_buffer = jpeg_fill;
        d->jpeg.src.skip_input_data = jpeg_skip;
        d->jpeg.src.resync_to_restart = jpeg_resync_to_restart;
        d->jpeg.src.term_source = jpeg_term_source;
        c.src = &d->jpeg.src;
        const uint64_t pixels = uint64_t(width) * uint64_t(rows);
        c.mem->max_memory_to_use =
            long(std::min(kJpegMemoryMost, kJpegMemoryBase + kJpegMemoryPerPixel * pixels));
        jpeg_read_header(&c, TRUE);
        if (c.image_width != JDIMENSION(width) || c.image_height != JDIMENSION(rows) ||
            (c.num_components != 1 && c.num_components != 3)) {
            return false;
        }
        c.out_color_space = JCS_EXT_BGR;
        out_bytes = 3;
        return true;
    }
    d->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, d, png_fail, png_quiet);
    if (d->png == nullptr) {
        return false;
    }
    d->png_info = png_create_info_struct(d->png);
    d->created = true;
    if (d->png_info == nullptr) {
        return false;
    }
    png_set_read_fn(d->png, d, png_read);
    png_set_user_limits(d->png, png_uint_32(width), png_uint_32(rows));
    png_set_chunk_malloc_max(d->png, kPngChunkMost);
    png_read_info(d->png, d->png_info);
    png_uint_32 w = 0, h = 0;
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(d->png, d->png_info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
    // Interlaced rows come in passes over the whole image, which would have
    // to be held: not read.
    if (w != png_uint_32(width) || h != png_uint_32(rows) || interlace != PNG_INTERLACE_NONE) {
        return false;
    }
    const bool alpha = (colour & PNG_COLOR_MASK_ALPHA) != 0 ||
                       png_get_valid(d->png, d->png_info, PNG_INFO_tRNS) != 0;
    png_set_expand(d->png);
    png_set_strip_16(d->png);
    png_set_gray_to_rgb(d->png);
    png_set_bgr(d->png);
    png_read_update_info(d->png, d->png_info);
    out_bytes = alpha ? 4 : 3;
    return png_get_rowbytes(d->png, d->png_info) == size_t(width) * out_bytes;
}

}  // namespace

embedded_open open_embedded_decoder(uint32_t compression, const embedded_stream &stream,
                                    int32_t width, int64_t rows, bool, embedded_decoder *&decoder,
                                    uint32_t &out_bytes) {
    const twp_mem mem =
        twp_global_alloc(TWP_GMEM_MOVEABLE | TWP_GMEM_ZEROINIT, sizeof(embedded_decoder));
    auto *d = static_cast<embedded_decoder *>(twp_global_lock(mem));
    if (d == nullptr) {
        twp_global_free(mem);
        decoder = nullptr;
        return embedded_open::no_memory;
    }
    d->mem = mem;
    d->compression = compression;
    d->stream = stream;
    decoder = d;
    return open_stream(d, width, rows, out_bytes) ? embedded_open::ok : embedded_open::refused;
}

bool embedded_decoder_row(embedded_decoder *d, uint8_t *row) {
    if (setjmp(d->jump) != 0) {
        return false;
    }
    if (d->compression == kCompressionJpeg) {
        if (!d->started) {
            jpeg_start_decompress(&d->jpeg.cinfo);
            d->started = true;
        }
        JSAMPROW rows[1] = {row};
        return jpeg_read_scanlines(&d->jpeg.cinfo, rows, 1) == 1;
    }
    png_read_row(d->png, row, nullptr);
    return true;
}

void close_embedded_decoder(embedded_decoder *d) {
    if (d == nullptr) {
        return;
    }
    if (d->created) {
        if (d->compression == kCompressionJpeg) {
            jpeg_destroy_decompress(&d->jpeg.cinfo);
        } else {
            png_destroy_read_struct(&d->png, &d->png_info, nullptr);
        }
    }
    const twp_mem mem = d->mem;
    twp_global_unlock(mem);
    twp_global_free(mem);
}

}  // namespace twdl
