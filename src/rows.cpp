// Row delivery and positioning: whole images, uncompressed strips and
// run-length strips, with progress accounting and cancel.
#include <algorithm>
#include <cstring>

#include "bmp_internal.h"

using namespace twdl;

namespace {

int32_t fail(uint32_t id, int32_t result) {
    set_error(id);
    return result;
}

// Reads n bytes at the file's position into dst; false when the file delivered
// fewer, whose missing part is then set to 0.
bool read_fully(const bmp_image &img, uint8_t *dst, int32_t n) {
    int32_t got = img.procs->read(img.file, dst, n);
    got = std::clamp(got, int32_t{0}, n);
    if (got < n) {
        std::memset(dst + got, 0, size_t(n - got));
        return false;
    }
    return true;
}

bool is_position(int64_t position) {
    return position >= 0 && position <= INT32_MAX;
}

// The accounting step after each delivered row; false when the host's
// progress procedure asked to stop.
bool report_progress(status_info *status, uint32_t n) {
    if (status == nullptr) {
        return true;
    }
    status->pending += n;
    if (status->proc == nullptr || status->pending <= status->interval) {
        return true;
    }
    // Summed and scaled in 64 bits: done + pending and done * 100 can pass 2^32.
    const uint64_t done =
        std::min<uint64_t>(uint64_t(status->done) + status->pending, status->total);
    status->done = uint32_t(done);
    const auto percent = int32_t(status->total != 0 ? done * 100 / status->total : 100);
    if (status->proc(status->proc_arg1, percent, status->proc_arg3) == 0) {
        return false;
    }
    status->pending = status->interval != 0 ? status->pending % status->interval : 0;
    return true;
}

int64_t rows_of(const bmp_image &img) {
    return img.height < 0 ? -int64_t(img.height) : img.height;
}

int32_t read_uncompressed_strip(bmp_image &img, uint8_t *buffer, int32_t count, int32_t row_bytes,
                                int32_t skip, status_info *status) {
    // Bottom-up images fill the buffer from its last row and walk down the
    // file; top-down images fill it from its first row and walk up the file.
    const bool top_down = img.height < 0;
    const int64_t step = top_down ? int64_t(img.stride) : -int64_t(img.stride);
    for (int32_t i = 0; i < count; ++i) {
        // Computed per row: stepping back from the last row would leave the
        // buffer (from null, for a read of no rows).
        const auto at = [&](int32_t k) {
            return buffer + ptrdiff_t(top_down ? k : count - 1 - k) * row_bytes;
        };
        uint8_t *dst = at(i);
        const int32_t position = img.procs->seek(img.file, 0, 1);
        if (skip != 0) {
            img.procs->seek(img.file, skip, 1);
        }
        const bool whole = read_fully(img, dst, row_bytes);
        // Past the first stored row there is no row to stand at; stay in range.
        const int64_t next = std::clamp<int64_t>(int64_t(position) + step, 0, INT32_MAX);
        img.procs->seek(img.file, int32_t(next), 0);
        ++img.next_row;
        if (!whole) {
            // The rows the read did not reach hold nothing of the file either.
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

using row_decoder = rle_result (*)(bmp_image &, uint8_t *, size_t, int64_t, int64_t);

// Every compression other than 8-bit runs is decoded as 4-bit runs; the
// header refuses those that fit neither.
row_decoder decoder_for(const bmp_image &img) {
    return img.compression == 1 ? decode_rle8_row : decode_rle4_row;
}

int64_t pixels_per_byte(const bmp_image &img) {
    return img.compression == 1 ? 1 : 2;
}

// Each row is decoded straight into the host's row: the window of row_bytes
// bytes from skip on of the stored row, whose bytes past the image's width
// and past the stored row are 0.
int32_t read_rle_strip(bmp_image &img, uint8_t *buffer, int32_t count, int32_t row_bytes,
                       int32_t skip, status_info *status) {
    const row_decoder decode = decoder_for(img);
    const int64_t per_byte = pixels_per_byte(img);
    const int64_t first = int64_t(skip) * per_byte;
    const int64_t end = std::min<int64_t>(img.width, (int64_t(skip) + row_bytes) * per_byte);
    uint8_t *dst = buffer;
    for (int32_t i = 0; i < count; ++i) {
        if (decode(img, dst, size_t(row_bytes), first, end) != rle_result::ok) {
            // The rows the codes did not reach hold nothing of the file either.
            dst += row_bytes;
            const size_t rest = size_t(count - 1 - i) * size_t(row_bytes);
            if (rest != 0) {
                std::memset(dst, 0, rest);
            }
            return fail(ERR_EOF, RES_FILE_ERROR);
        }
        dst += row_bytes;
        if (!report_progress(status, uint32_t(row_bytes))) {
            return RES_CANCELLED;
        }
    }
    return RES_OK;
}

}  // namespace

extern "C" {

int32_t TWDL_CALL TWDLread_rows(twdl_handle handle, void *buffer, int32_t count, int32_t row_bytes,
                                int32_t skip, status_info *status) {
    const auto buffer_address = reinterpret_cast<uintptr_t>(buffer);
    const auto status_address = reinterpret_cast<uintptr_t>(status);
    trace(4, "\t%s-->%s(%d, %x:%x, %u, %u, %u, %x:%x)", kSourceName, "read_rows", int(handle),
          unsigned((buffer_address >> 16) & 0xFFFF), unsigned(buffer_address & 0xFFFF),
          unsigned(count), unsigned(row_bytes), unsigned(skip),
          unsigned((status_address >> 16) & 0xFFFF), unsigned(status_address & 0xFFFF));
    record_lock lock(handle);
    bmp_image *img = lock.get();
    if (img == nullptr) {
        return fail(ERR_HANDLE, RES_BAD_HANDLE);
    }
    if (img->file == 0) {
        return fail(ERR_READ, RES_FILE_ERROR);
    }
    // The buffer holds count * row_bytes bytes, which one read must be able to
    // ask for; and the image has no rows beyond its height to deliver.
    if (count < 0 || row_bytes < 0 || skip < 0 || int64_t(count) * row_bytes > INT32_MAX ||
        count > rows_of(*img)) {
        return fail(ERR_READ, RES_UNSUPPORTED);
    }
    auto *rows = static_cast<uint8_t *>(buffer);
    if (img->compression != 0) {
        // Run-length strips go upwards from the rows already decoded.
        if (img->rle.rows_done + count > rows_of(*img)) {
            return fail(ERR_READ, RES_UNSUPPORTED);
        }
        return read_rle_strip(*img, rows, count, row_bytes, skip, status);
    }
    if (count == rows_of(*img)) {
        img->procs->seek(img->file, int32_t(pixel_data_position(*img)), 0);
        img->next_row = kNoRow;  // the read ends where no row starts
        if (!read_fully(*img, rows, count * row_bytes)) {
            return fail(ERR_EOF, RES_FILE_ERROR);
        }
        return RES_OK;
    }
    // Uncompressed strips go downwards from the row the file stands at.
    if (count > 0 && (img->next_row < 0 || img->next_row + count > rows_of(*img))) {
        return fail(ERR_READ, RES_UNSUPPORTED);
    }
    return read_uncompressed_strip(*img, rows, count, row_bytes, skip, status);
}

int32_t TWDL_CALL TWDLset_row(twdl_handle handle, int32_t row) {
    trace(4, "\t%s-->set_row(%d,%d)", kSourceName, int(handle), int(row));
    record_lock lock(handle);
    bmp_image *img = lock.get();
    if (img == nullptr) {
        return fail(ERR_HANDLE, RES_BAD_HANDLE);
    }
    if (img->file == 0) {
        return fail(ERR_READ, RES_FILE_ERROR);
    }
    const int64_t pixels = pixel_data_position(*img);
    if (img->compression == 0) {
        const int64_t stored_row = img->height < 0 ? row : int64_t(img->height) - row - 1;
        const int64_t position = pixels + stored_row * img->stride;
        if (!is_position(position)) {
            return fail(ERR_READ, RES_UNSUPPORTED);
        }
        img->procs->seek(img->file, int32_t(position), 0);
        img->next_row = row;
        return RES_OK;
    }
    // Run-length rows have no positions: decode the rows before row and drop
    // them. Beyond the image there is nothing to decode.
    if (row < 0 || row > rows_of(*img)) {
        return fail(ERR_READ, RES_UNSUPPORTED);
    }
    const row_decoder decode = decoder_for(*img);
    img->procs->seek(img->file, int32_t(pixels), 0);
    rle_reset(*img);
    for (int32_t i = 0; i < row; ++i) {
        if (decode(*img, nullptr, 0, 0, 0) != rle_result::ok) {
            return fail(ERR_EOF, RES_FILE_ERROR);
        }
    }
    return RES_OK;
}

}  // extern "C"
