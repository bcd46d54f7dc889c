// Embedded JPEG and PNG streams (compression 4 and 5 behind a Windows
// header): the pixels from bfOffBits are a complete JPEG or PNG file of
// biSizeImage bytes, decoded a row at a time by the build's decoder
// (embedded_decoder.h) through the host's read procedure. The rows are
// delivered in the stream's order, top row first (the header handed over is
// top-down), as 24-bit rows, or 32-bit rows of blue, green, red and alpha
// for a PNG with alpha.
#include <algorithm>
#include <cstring>

#include "bmp_internal.h"
#include "copy_bytes.h"
#include "embedded_decoder.h"
#include "rare_forms.h"

namespace twdl {

size_t embedded_stream::read(int64_t offset, uint8_t *dst, size_t n) const {
    const auto want =
        int32_t(std::clamp<int64_t>(size - offset, 0, std::min<int64_t>(int64_t(n), INT32_MAX)));
    const int64_t at = start + offset;
    if (want <= 0 || offset < 0 || at > INT32_MAX) {
        return 0;
    }
    procs->seek(file, int32_t(at), 0);
    return size_t(std::clamp(procs->read(file, dst, want), int32_t{0}, want));
}

namespace {

using namespace twbmp;

// A delivered row (and the decoders' own row buffers) of at most this much:
// wider images are refused before anything is allocated for them.
constexpr int64_t kMostRowBytes = int64_t(64) << 20;

// One pass over the stream, in a global memory block, and the row it
// decodes into in another, allocated once the stream's header has shown an
// image of the header's size.
struct stream_state {
    embedded_stream stream;
    embedded_decoder *decoder;
    bool failed;  // the stream is damaged or not read: no more rows
    int32_t width;
    uint32_t out_bytes;
    twp_mem row_mem;
    uint8_t *row;  // width * out_bytes bytes
};

embedded_stream stream_of(const bmp_image &img, const image_header &h) {
    return {img.procs, img.file, pixel_data_position(img),
            h.size_image != 0 ? int64_t(h.size_image) : INT64_MAX};
}

stream_state *state_of(bmp_image &img) {
    return static_cast<stream_state *>(img.stream);
}

void release(bmp_image &img) {
    stream_state *s = state_of(img);
    if (s != nullptr) {
        close_embedded_decoder(s->decoder);
        if (s->row_mem != 0) {
            twp_global_unlock(s->row_mem);
            twp_global_free(s->row_mem);
        }
        twp_global_unlock(img.stream_mem);
        twp_global_free(img.stream_mem);
    }
    img.stream = nullptr;
    img.stream_mem = 0;
    img.release_stream = nullptr;
}

// A decoder of the image's stream at its first row, in the image's stream
// block; failed when the stream is not read or its row cannot be
// allocated. False when the block cannot be allocated.
bool start(bmp_image &img) {
    const twp_mem mem =
        twp_global_alloc(TWP_GMEM_MOVEABLE | TWP_GMEM_ZEROINIT, sizeof(stream_state));
    auto *s = static_cast<stream_state *>(twp_global_lock(mem));
    if (s == nullptr) {
        twp_global_free(mem);
        return false;
    }
    img.stream = s;
    img.stream_mem = mem;
    img.release_stream = release;
    const image_header &h = img.header;
    s->stream = stream_of(img, h);
    s->width = h.width;
    if (open_embedded_decoder(h.compression, s->stream, h.width, h.rows(), true, s->decoder,
                              s->out_bytes) != embedded_open::ok) {
        s->failed = true;
    } else {
        s->row_mem = twp_global_alloc(TWP_GMEM_MOVEABLE, size_t(h.width) * s->out_bytes);
        s->row = static_cast<uint8_t *>(twp_global_lock(s->row_mem));
        s->failed = s->row == nullptr;
    }
    return true;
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
    embedded_decoder *decoder = nullptr;
    uint32_t out_bytes = 0;
    const embedded_open opened = open_embedded_decoder(h.compression, stream_of(img, h), h.width,
                                                       h.rows(), false, decoder, out_bytes);
    close_embedded_decoder(decoder);
    if (opened == embedded_open::no_memory) {
        return fail(kNoMemory);
    }
    if (opened != embedded_open::ok) {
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
    if (img.stream == nullptr && !start(img)) {
        clear_rows(dst, 1, int32_t(bytes));
        return rle_result::end_of_data;
    }
    stream_state *s = state_of(img);
    const auto row_bytes = int64_t(s->width) * s->out_bytes;
    // A window of the whole row takes the row straight from the decoder.
    const bool direct = first == 0 && end >= row_bytes && int64_t(bytes) >= row_bytes;
    uint8_t *row = direct ? dst : s->row;
    if (s->failed || s->out_bytes != img.format.out_bytes ||
        !embedded_decoder_row(s->decoder, row)) {
        s->failed = true;
        clear_rows(dst, 1, int32_t(bytes));
        return rle_result::end_of_data;
    }
    const int64_t n = std::clamp<int64_t>(std::min(end, row_bytes) - first, 0, int64_t(bytes));
    if (!direct && n > 0) {
        twdl_common::copy_bytes(dst, s->row + first, size_t(n));
    }
    if (size_t(n) < bytes) {
        std::memset(dst + n, 0, bytes - size_t(n));
    }
    return rle_result::ok;
}

}  // namespace twdl
