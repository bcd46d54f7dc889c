// Embedded JPEG and PNG streams (compression 4 and 5 behind a Windows
// header): the pixels from bfOffBits are a complete JPEG or PNG file of
// biSizeImage bytes, decoded by libjpeg and libpng a row at a time, through
// the host's read procedure. The rows are delivered in the stream's order,
// top row first (the header handed over is top-down), as 24-bit rows, or
// 32-bit rows of blue, green, red and alpha for a PNG with alpha.
//
// The libraries report errors by longjmp to the setjmp of the call that
// drove them, always inside this file: the frames in between hold no object
// with a destructor, and no jump leaves the module. Their messages are dropped.
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <png.h>

#include "bmp_internal.h"
#include "rare_forms.h"

namespace twdl {

namespace {

using namespace twbmp;

constexpr size_t kInputChunk = 64 * 1024;
// libjpeg may hold the whole image's coefficients (progressive streams); it
// gets memory in proportion to the image, up to this much.
constexpr uint64_t kJpegMemoryBase = uint64_t(4) << 20;
constexpr uint64_t kJpegMemoryPerPixel = 8;
constexpr uint64_t kJpegMemoryMost = uint64_t(96) << 20;
// A PNG chunk other than the image data holds at most this much.
constexpr png_alloc_size_t kPngChunkMost = png_alloc_size_t(1) << 20;
// A delivered row (and the libraries' own row buffers) of at most this much:
// wider images are refused before anything is allocated for them.
constexpr int64_t kMostRowBytes = int64_t(64) << 20;

// The stream's bytes, from the pixels on and at most biSizeImage of them
// (or up to the end of the file when biSizeImage is 0). Each read places the
// file itself: other calls may have moved it since.
struct stream_source {
    const io_procs *procs;
    twdl_value file;
    int64_t next;  // file position of the next byte
    int64_t left;  // bytes of the stream not yet read
    uint8_t buffer[kInputChunk];

    size_t read(uint8_t *dst, size_t n) {
        const auto want = int32_t(std::min<int64_t>(int64_t(n), left));
        if (want <= 0 || next > INT32_MAX) {
            return 0;
        }
        procs->seek(file, int32_t(next), 0);
        const int32_t got = std::clamp(procs->read(file, dst, want), int32_t{0}, want);
        next += got;
        left -= got;
        return size_t(got);
    }
};

struct stream_state;

struct jpeg_parts {
    jpeg_decompress_struct cinfo;
    jpeg_error_mgr err;
    jpeg_source_mgr src;
};

// A decoder of one pass over the stream, in a global memory block, and the
// row it decodes into in another, allocated once the stream's header has
// shown an image of the header's size.
struct stream_state {
    uint32_t compression;
    bool created;  // the library's structures exist
    bool started;  // rows are coming
    bool failed;   // the stream is damaged: no more rows
    int32_t width;
    uint32_t out_bytes;
    stream_source source;
    jmp_buf jump;
    jpeg_parts jpeg;
    png_structp png;
    png_infop png_info;
    twp_mem row_mem;
    uint8_t *row;  // width * out_bytes bytes
};

stream_state *state_of(j_common_ptr cinfo) {
    return static_cast<stream_state *>(cinfo->client_data);
}

void jpeg_fail(j_common_ptr cinfo) {
    std::longjmp(state_of(cinfo)->jump, 1);
}

// Warnings (corrupt data, a stream that ends early) end the stream too.
void jpeg_message(j_common_ptr cinfo, int level) {
    if (level < 0) {
        std::longjmp(state_of(cinfo)->jump, 1);
    }
}

void jpeg_quiet(j_common_ptr) {}

void jpeg_init_source(j_decompress_ptr) {}
void jpeg_term_source(j_decompress_ptr) {}

boolean jpeg_fill(j_decompress_ptr cinfo) {
    stream_state *s = state_of(reinterpret_cast<j_common_ptr>(cinfo));
    const size_t n = s->source.read(s->source.buffer, kInputChunk);
    if (n == 0) {
        std::longjmp(s->jump, 1);
    }
    cinfo->src->next_input_byte = s->source.buffer;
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
    std::longjmp(static_cast<stream_state *>(png_get_error_ptr(png))->jump, 1);
}

void png_quiet(png_structp, png_const_charp) {}

void png_read(png_structp png, png_bytep dst, png_size_t n) {
    auto *s = static_cast<stream_state *>(png_get_io_ptr(png));
    if (s->source.read(dst, n) != n) {
        std::longjmp(s->jump, 1);
    }
}

void destroy(stream_state *s) {
    if (s->row_mem != 0) {
        twp_global_unlock(s->row_mem);
        twp_global_free(s->row_mem);
        s->row_mem = 0;
        s->row = nullptr;
    }
    if (!s->created) {
        return;
    }
    s->created = false;
    if (s->compression == kCompressionJpeg) {
        jpeg_destroy_decompress(&s->jpeg.cinfo);
    } else {
        png_destroy_read_struct(&s->png, &s->png_info, nullptr);
    }
}

// Creates the library's structures and reads the stream's header; false
// when the stream is damaged or is no image of this header's size and of a
// kind that is read. out_bytes is what its rows become.
bool open_stream(stream_state *s, int32_t width, int64_t rows) {
    if (setjmp(s->jump) != 0) {
        return false;
    }
    if (s->compression == kCompressionJpeg) {
        jpeg_decompress_struct &c = s->jpeg.cinfo;
        c.err = jpeg_std_error(&s->jpeg.err);
        s->jpeg.err.error_exit = jpeg_fail;
        s->jpeg.err.emit_message = jpeg_message;
        s->jpeg.err.output_message = jpeg_quiet;
        jpeg_create_decompress(&c);
        s->created = true;
        c.client_data = s;
        s->jpeg.src.init_source = jpeg_init_source;
        s->jpeg.src.fill_input_buffer = jpeg_fill;
        s->jpeg.src.skip_input_data = jpeg_skip;
        s->jpeg.src.resync_to_restart = jpeg_resync_to_restart;
        s->jpeg.src.term_source = jpeg_term_source;
        c.src = &s->jpeg.src;
        const uint64_t pixels = uint64_t(width) * uint64_t(rows);
        c.mem->max_memory_to_use =
            long(std::min(kJpegMemoryMost, kJpegMemoryBase + kJpegMemoryPerPixel * pixels));
        jpeg_read_header(&c, TRUE);
        if (c.image_width != JDIMENSION(width) || c.image_height != JDIMENSION(rows) ||
            (c.num_components != 1 && c.num_components != 3)) {
            return false;
        }
        c.out_color_space = JCS_EXT_BGR;
        s->out_bytes = 3;
        return true;
    }
    s->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, s, png_fail, png_quiet);
    if (s->png == nullptr) {
        return false;
    }
    s->png_info = png_create_info_struct(s->png);
    s->created = true;
    if (s->png_info == nullptr) {
        return false;
    }
    png_set_read_fn(s->png, s, png_read);
    png_set_user_limits(s->png, png_uint_32(width), png_uint_32(rows));
    png_set_chunk_malloc_max(s->png, kPngChunkMost);
    png_read_info(s->png, s->png_info);
    png_uint_32 w = 0, h = 0;
    int depth = 0, colour = 0, interlace = 0;
    png_get_IHDR(s->png, s->png_info, &w, &h, &depth, &colour, &interlace, nullptr, nullptr);
    // Interlaced rows come in passes over the whole image, which would have
    // to be held: not read.
    if (w != png_uint_32(width) || h != png_uint_32(rows) || interlace != PNG_INTERLACE_NONE) {
        return false;
    }
    const bool alpha = (colour & PNG_COLOR_MASK_ALPHA) != 0 ||
                       png_get_valid(s->png, s->png_info, PNG_INFO_tRNS) != 0;
    png_set_expand(s->png);
    png_set_strip_16(s->png);
    png_set_gray_to_rgb(s->png);
    png_set_bgr(s->png);
    png_read_update_info(s->png, s->png_info);
    s->out_bytes = alpha ? 4 : 3;
    return png_get_rowbytes(s->png, s->png_info) == size_t(width) * s->out_bytes;
}

// The next row into `row` (width * out_bytes bytes); false when the stream
// is damaged.
bool next_row(stream_state *s, uint8_t *row) {
    if (setjmp(s->jump) != 0) {
        return false;
    }
    if (s->compression == kCompressionJpeg) {
        if (!s->started) {
            jpeg_start_decompress(&s->jpeg.cinfo);
            s->started = true;
        }
        JSAMPROW rows[1] = {row};
        return jpeg_read_scanlines(&s->jpeg.cinfo, rows, 1) == 1;
    }
    png_read_row(s->png, row, nullptr);
    return true;
}

stream_state *stream_of(bmp_image &img) {
    return static_cast<stream_state *>(img.stream);
}

void release(bmp_image &img) {
    stream_state *s = stream_of(img);
    if (s != nullptr) {
        destroy(s);
        twp_global_unlock(img.stream_mem);
        twp_global_free(img.stream_mem);
    }
    img.stream = nullptr;
    img.stream_mem = 0;
    img.release_stream = nullptr;
}

// A decoder of the image's stream at its start, with its header read, and
// with_row its row; failed when the stream is not read or the row cannot be
// allocated. Null when the decoder cannot be allocated (mem is then the
// block to free).
stream_state *start(const io_procs *procs, twdl_value file, const image_header &h, int64_t pixels,
                    bool with_row, twp_mem &mem) {
    mem = twp_global_alloc(TWP_GMEM_MOVEABLE | TWP_GMEM_ZEROINIT, sizeof(stream_state));
    auto *s = static_cast<stream_state *>(twp_global_lock(mem));
    if (s == nullptr) {
        return nullptr;
    }
    s->compression = h.compression;
    s->width = h.width;
    s->source.procs = procs;
    s->source.file = file;
    s->source.next = pixels;
    s->source.left = h.size_image != 0 ? int64_t(h.size_image) : INT64_MAX;
    if (!open_stream(s, h.width, h.rows())) {
        s->failed = true;
    } else if (with_row) {
        s->row_mem = twp_global_alloc(TWP_GMEM_MOVEABLE, size_t(h.width) * s->out_bytes);
        s->row = static_cast<uint8_t *>(twp_global_lock(s->row_mem));
        s->failed = s->row == nullptr;
    }
    return s;
}

}  // namespace

int32_t setup_embedded_image(const bmp_image &img, const image_header &h, pixel_format &format) {
    if (h.bit_count != 0 || h.width <= 0 || h.height <= 0) {
        return h.bit_count != 0 ? fail(kUnsupportedForm) : fail(kBadHeader);
    }
    if (int64_t(h.width) * 4 > kMostRowBytes) {
        return fail(kUnsupportedForm);
    }
    // The stream's header says what its rows become; a stream that is
    // damaged there, of another size, or of a kind not read, is refused
    // before any row is decoded.
    twp_mem mem = 0;
    stream_state *s = start(img.procs, img.file, h, pixel_data_position(img), false, mem);
    if (s == nullptr) {
        twp_global_free(mem);
        return fail(kNoMemory);
    }
    const bool usable = !s->failed;
    const uint32_t out_bytes = s->out_bytes;
    destroy(s);
    twp_global_unlock(mem);
    twp_global_free(mem);
    if (!usable) {
        return fail(kUnsupportedForm);
    }
    const int64_t out_stride = stride_of(out_bytes * 8, h.width);
    if (out_stride > INT32_MAX || out_stride * h.rows() > INT32_MAX) {
        return fail(kBadHeader);
    }
    format.out_bytes = out_bytes;
    format.stored_bits = out_bytes * 8;  // of the decoded stream
    format.delivered_top_down = true;
    return RES_OK;
}

rle_result decode_embedded_row(bmp_image &img, uint8_t *dst, size_t bytes, int64_t first,
                               int64_t end) {
    ++img.rle.rows_done;
    if (img.stream == nullptr) {
        twp_mem mem = 0;
        stream_state *s =
            start(img.procs, img.file, img.header, pixel_data_position(img), true, mem);
        if (s == nullptr) {
            twp_global_free(mem);
            clear_rows(dst, 1, int32_t(bytes));
            return rle_result::end_of_data;
        }
        img.stream = s;
        img.stream_mem = mem;
        img.release_stream = release;
    }
    stream_state *s = stream_of(img);
    const auto row_bytes = int64_t(s->width) * s->out_bytes;
    // A window of the whole row takes the row straight from the library.
    const bool direct = first == 0 && end >= row_bytes && int64_t(bytes) >= row_bytes;
    uint8_t *row = direct ? dst : s->row;
    if (s->failed || s->out_bytes != img.format.out_bytes || !next_row(s, row)) {
        s->failed = true;
        clear_rows(dst, 1, int32_t(bytes));
        return rle_result::end_of_data;
    }
    const int64_t n = std::clamp<int64_t>(std::min(end, row_bytes) - first, 0, int64_t(bytes));
    if (!direct && n > 0) {
        std::memcpy(dst, s->row + first, size_t(n));
    }
    if (size_t(n) < bytes) {
        std::memset(dst + n, 0, bytes - size_t(n));
    }
    return rle_result::ok;
}

}  // namespace twdl
