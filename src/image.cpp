// Image handles: recognising BMP files, creating, reopening, closing and
// freeing the record behind a handle.
#include <cstring>

#include "bmp_internal.h"

namespace twdl {

record_lock::record_lock(twdl_handle handle) : mem_(twp_mem(handle)), record_(nullptr) {
    void *data = twp_global_lock(mem_);
    if (data == nullptr) {
        return;
    }
    // A live block of another kind (a header block, a scratch row) is no record.
    auto *record = static_cast<bmp_image *>(data);
    if (twp_global_size(mem_) != sizeof(bmp_image) || record->magic != kImageMagic) {
        twp_global_unlock(mem_);
        return;
    }
    record_ = record;
}

record_lock::~record_lock() {
    if (record_ != nullptr) {
        twp_global_unlock(mem_);
    }
}

scratch_block::scratch_block(size_t size)
    : mem_(twp_global_alloc(TWP_GMEM_MOVEABLE | TWP_GMEM_ZEROINIT, size)), data_(nullptr) {
    if (mem_ != 0) {
        data_ = static_cast<uint8_t *>(twp_global_lock(mem_));
    }
}

scratch_block::~scratch_block() {
    if (mem_ != 0) {
        twp_global_unlock(mem_);
        twp_global_free(mem_);
    }
}

}  // namespace twdl

using namespace twdl;

namespace {

// Closes the host's file if one is open; shared by both close operations.
// A record about to be freed loses its magic first, so that even a stale copy
// of its address is never taken for a record again.
int32_t close_file(twdl_handle handle, bool forget) {
    record_lock lock(handle);
    bmp_image *img = lock.get();
    if (img == nullptr) {
        set_error(ERR_HANDLE);
        return RES_BAD_HANDLE;
    }
    if (img->file != 0) {
        img->procs->close(img->file);
        img->file = 0;
    }
    if (forget) {
        img->magic = 0;
    }
    return RES_OK;
}

// Where the top row starts: row 0 of a bottom-up or top-down image, or the
// first code of a run-length stream (whose rows have no fixed positions).
int64_t top_row_position(const bmp_image &img) {
    const int64_t pixels = pixel_data_position(img);
    if (img.compression != 0 || img.height <= 0) {
        return pixels;
    }
    return pixels + (int64_t(img.height) - 1) * img.stride;
}

}  // namespace

extern "C" {

int32_t TWDL_CALL TWDLverify_img(const unsigned char *bytes, twdl_value, twdl_value) {
    return bytes[0] == 'B' && bytes[1] == 'M' ? 1 : 0;
}

int32_t TWDL_CALL TWDLinit_image(twdl_value name, twdl_handle *handle_out, twdl_value file,
                                 int32_t base, twdl_value, const io_procs *procs) {
    uint8_t file_header[kFileHeaderSize] = {};
    procs->seek(file, base, 0);
    if (procs->read(file, file_header, kFileHeaderSize) != int32_t(kFileHeaderSize)) {
        procs->close(file);
        set_error(ERR_READ);
        return RES_FILE_ERROR;
    }
    bool failed = false;
    if (file_header[0] != 'B' || file_header[1] != 'M') {
        failed = true;
        set_error(ERR_HEADER);
    }
    // Bytes past the end of a short file count as 0; a size field cut short
    // is no size at all.
    uint8_t info[kInfoHeaderSize] = {};
    procs->seek(file, int32_t(int64_t(base) + kFileHeaderSize), 0);
    const int32_t info_read = procs->read(file, info, kInfoHeaderSize);
    const uint32_t info_size = le32(info);
    if (info_read < 4 || !accepted_header_size(info_size)) {
        failed = true;
        set_error(ERR_VERSION);
    }
    if (failed) {
        procs->close(file);
        return RES_FILE_ERROR;
    }
    const twp_mem mem = twp_global_alloc(TWP_GMEM_MOVEABLE | TWP_GMEM_ZEROINIT | TWP_GMEM_DDESHARE,
                                         sizeof(bmp_image));
    *handle_out = twdl_handle(mem);
    auto *img = static_cast<bmp_image *>(twp_global_lock(mem));
    if (img == nullptr) {
        twp_global_free(mem);
        *handle_out = 0;
        procs->close(file);
        set_error(ERR_MEMORY);
        return RES_NO_MEMORY;
    }
    img->magic = kImageMagic;
    img->name = name;
    img->file = file;
    img->procs = procs;
    img->base = base;
    std::memcpy(img->file_header, file_header, sizeof file_header);
    std::memcpy(img->info_header, info, sizeof info);
    twp_global_unlock(mem);
    return RES_OK;
}

int32_t TWDL_CALL TWDLopen(twdl_handle handle, twdl_value) {
    record_lock lock(handle);
    bmp_image *img = lock.get();
    if (img == nullptr) {
        set_error(ERR_HANDLE);
        return RES_BAD_HANDLE;
    }
    if (img->file == 0 && img->procs->open(img->name, 0, &img->file) != 1) {
        set_error(ERR_OPEN);
        return RES_OPEN_ERROR;
    }
    const int64_t position = top_row_position(*img);
    if (position < 0 || position > INT32_MAX) {
        set_error(ERR_HEADER);  // only an image whose header was never built gets here
        return RES_FILE_ERROR;
    }
    img->procs->seek(img->file, int32_t(position), 0);
    rle_reset(*img);
    return RES_OK;
}

int32_t TWDL_CALL TWDLclose_keep(twdl_handle handle) {
    trace(4, "\t%s-->close_keep(%d)", kSourceName, int(handle));
    return close_file(handle, false);
}

int32_t TWDL_CALL TWDLclose_image(twdl_handle handle) {
    trace(4, "\t%s-->close_image(%d)", kSourceName, int(handle));
    const int32_t result = close_file(handle, true);
    if (result == RES_OK) {
        twp_global_free(twp_mem(handle));
    }
    return result;
}

int32_t TWDL_CALL TWDLimg_name(twdl_handle handle, twdl_value) {
    record_lock lock(handle);
    if (lock.get() == nullptr) {
        set_error(ERR_HANDLE);
        return RES_BAD_HANDLE;
    }
    return RES_OK;
}

int32_t TWDL_CALL TWDLset_ext(twdl_value value, const char *extension) {
    trace(4, "\t%s-->set_ext(%d,%s)", kSourceName, int(value), extension);
    return RES_OK;
}

}  // extern "C"
