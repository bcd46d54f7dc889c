// Row delivery and positioning: whole images, uncompressed strips and
// run-length strips, with progress accounting and cancel.
#include <algorithm>
#include <cstring>

#include "bmp_internal.h"

using namespace twdl;

namespace {

bool is_position(int64_t position) {
    return position >= 0 && position <= INT32_MAX;
}

}  // namespace

bool twdl::read_fully(const bmp_image &img, uint8_t *dst, int32_t n) {
    int32_t got = img.procs->read(img.file, dst, n);
    got = std::clamp(got, int32_t{0}, n);
    if (got < n) {
        std::memset(dst + got, 0, size_t(n - got));
        return false;
    }
    return true;
}

bool twdl::report_progress(status_info *status, uint32_t n) {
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

int32_t twdl::read_stored_image(bmp_image &img, uint8_t *rows, int32_t row_bytes, int32_t) {
    if (!read_fully(img, rows, int32_t(rows_of(img)) * row_bytes)) {
        return fail(kEndOfFile);
    }
    return RES_OK;
}

int32_t twdl::read_stored_strip(bmp_image &img, uint8_t *rows, int32_t count, int32_t row_bytes,
                                int32_t skip, status_info *status) {
    return read_strip(img, rows, count, row_bytes, skip, status,
                      [&img, row_bytes](uint8_t *dst) { return read_fully(img, dst, row_bytes); });
}

int32_t twdl::pass_empty_strip(bmp_image &img, int32_t count, status_info *status) {
    const int32_t position = img.procs->seek(img.file, 0, 1);
    img.procs->seek(img.file, rows_down(img, position, count), 0);
    img.next_row += count;
    return report_progress(status, 0) ? RES_OK : RES_CANCELLED;
}

namespace {

// The window of a run-length row counts pixels below 8 bits, and bytes of
// the delivered row from 8 bits on.
// Embedded streams have no stored bit count: their rows are as delivered.
uint32_t row_bits(const bmp_image &img) {
    return img.header.bit_count != 0 ? img.header.bit_count : img.format.out_bytes * 8;
}
int64_t pixels_per_byte(const bmp_image &img) {
    return row_bits(img) < 8 ? 8 / row_bits(img) : 1;
}
int64_t units_per_row(const bmp_image &img) {
    return row_bits(img) <= 8 ? int64_t(img.width) : int64_t(img.width) * (row_bits(img) / 8);
}

// Each row is decoded straight into the host's row: the window of row_bytes
// bytes from skip on of the stored row, whose bytes past the image's width
// and past the stored row are 0. Rows that no code describes cost nothing
// when the window holds no byte either.
int32_t read_rle_strip(bmp_image &img, uint8_t *buffer, int32_t count, int32_t row_bytes,
                       int32_t skip, status_info *status) {
    const row_decoder decode = img.form->decode;
    const int64_t per_byte = pixels_per_byte(img);
    const int64_t first = int64_t(skip) * per_byte;
    const int64_t end =
        std::min<int64_t>(units_per_row(img), (int64_t(skip) + row_bytes) * per_byte);
    uint8_t *dst = buffer;
    for (int32_t i = 0; i < count; ++i) {
        if (row_bytes == 0) {
            const int64_t passed = pass_rows_without_codes(img, count - i);
            if (passed > 0) {
                // Rows of no bytes add nothing to the progress count: one
                // report stands for them all.
                i += int32_t(passed) - 1;
                if (!report_progress(status, 0)) {
                    return RES_CANCELLED;
                }
                continue;
            }
        }
        if (decode(img, dst, size_t(row_bytes), first, end) != rle_result::ok) {
            clear_rows(dst + row_bytes, count - 1 - i, row_bytes);
            return fail(kEndOfFile);
        }
        dst += row_bytes;
        if (!report_progress(status, uint32_t(row_bytes))) {
            return RES_CANCELLED;
        }
    }
    return RES_OK;
}

int32_t read_rows(bmp_image &img, uint8_t *rows, int32_t count, int32_t row_bytes, int32_t skip,
                  status_info *status) {
    // The buffer holds count * row_bytes bytes, which one read must be able to
    // ask for; and the image has no rows beyond its height to deliver.
    if (count < 0 || row_bytes < 0 || skip < 0 || int64_t(count) * row_bytes > INT32_MAX ||
        count > rows_of(img)) {
        return fail(kBadRequest);
    }
    if (img.run_length()) {
        // Run-length strips go upwards from the rows already decoded.
        if (img.rle.rows_done + count > rows_of(img)) {
            return fail(kBadRequest);
        }
        return read_rle_strip(img, rows, count, row_bytes, skip, status);
    }
    if (count == rows_of(img)) {
        img.procs->seek(img.file, int32_t(pixel_data_position(img)), 0);
        img.next_row = kNoRow;  // the read ends where no row starts
        return img.form->read_image(img, rows, row_bytes, skip);
    }
    // Uncompressed strips go downwards from the row the file stands at.
    if (count > 0 && (img.next_row < 0 || img.next_row + count > rows_of(img))) {
        return fail(kBadRequest);
    }
    if (row_bytes == 0 && count > 0) {
        return pass_empty_strip(img, count, status);
    }
    return img.form->read_strip(img, rows, count, row_bytes, skip, status);
}

int32_t set_row(bmp_image &img, int32_t row) {
    const int64_t pixels = pixel_data_position(img);
    if (!img.run_length()) {
        const int64_t stored_row = img.height < 0 ? row : int64_t(img.height) - row - 1;
        const int64_t position = pixels + stored_row * img.stride;
        if (!is_position(position)) {
            return fail(kBadRequest);
        }
        img.procs->seek(img.file, int32_t(position), 0);
        img.next_row = row;
        return RES_OK;
    }
    // Run-length rows have no positions: decode the rows before row and drop
    // them. Beyond the image there is nothing to decode.
    if (row < 0 || row > rows_of(img)) {
        return fail(kBadRequest);
    }
    img.procs->seek(img.file, int32_t(pixels), 0);
    restart_codes(img);
    for (int64_t i = 0; i < row;) {
        const int64_t passed = pass_rows_without_codes(img, row - i);
        if (passed > 0) {
            i += passed;
        } else if (img.form->decode(img, nullptr, 0, 0, 0) != rle_result::ok) {
            return fail(kEndOfFile);
        } else {
            ++i;
        }
    }
    return RES_OK;
}

}  // namespace

void twdl::restart_codes(bmp_image &img) {
    if (img.release_stream != nullptr) {
        img.release_stream(img);
    }
    img.rle = rle_state{};
}

extern "C" {

int32_t TWDL_CALL TWDLread_rows(twdl_handle handle, void *buffer, int32_t count, int32_t row_bytes,
                                int32_t skip, status_info *status) {
    const auto buffer_address = reinterpret_cast<uintptr_t>(buffer);
    const auto status_address = reinterpret_cast<uintptr_t>(status);
    trace(4, "\t%s-->%s(%d, %x:%x, %u, %u, %u, %x:%x)", kSourceName, "read_rows", int(handle),
          unsigned((buffer_address >> 16) & 0xFFFF), unsigned(buffer_address & 0xFFFF),
          unsigned(count), unsigned(row_bytes), unsigned(skip),
          unsigned((status_address >> 16) & 0xFFFF), unsigned(status_address & 0xFFFF));
    return with_open_record(handle, [=](bmp_image &img) {
        return read_rows(img, static_cast<uint8_t *>(buffer), count, row_bytes, skip, status);
    });
}

int32_t TWDL_CALL TWDLset_row(twdl_handle handle, int32_t row) {
    trace(4, "\t%s-->set_row(%d,%d)", kSourceName, int(handle), int(row));
    return with_open_record(handle, [row](bmp_image &img) { return set_row(img, row); });
}

}  // extern "C"
