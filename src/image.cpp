// Image handles: recognising BMP files, creating, reopening, closing and
// freeing the record behind a handle.
#include <algorithm>
#include <cstring>
#if !defined(_WIN32)
#include <mutex>
#endif

#include "bmp_internal.h"
#include "handle_table.h"

namespace twdl {

namespace {

// One lock for the table and the entries' busy marks: taken only around
// looking up, marking and removing entries, never across a call to the host.
#if defined(_WIN32)
class table_guard : non_copyable {
  public:
    table_guard() { AcquireSRWLockExclusive(&lock_); }
    ~table_guard() { ReleaseSRWLockExclusive(&lock_); }

  private:
    static SRWLOCK lock_;
};
SRWLOCK table_guard::lock_ = SRWLOCK_INIT;
#else
std::mutex g_table_mutex;
class table_guard : non_copyable {
  public:
    table_guard() { g_table_mutex.lock(); }
    ~table_guard() { g_table_mutex.unlock(); }
};
#endif

struct image_entry {
    twp_mem mem;
    bool busy;  // a call holds the record
};

image_handle_table<image_entry> g_images;

}  // namespace

twdl_handle register_record(twp_mem mem) {
    table_guard guard;
    return g_images.add(image_entry{mem, false});
}

record_lock::record_lock(twdl_handle handle) : handle_(handle), mem_(0), record_(nullptr) {
    table_guard guard;
    image_entry *entry = g_images.find(handle);
    if (entry == nullptr || entry->busy) {
        return;
    }
    auto *record = static_cast<bmp_image *>(twp_global_lock(entry->mem));
    if (record == nullptr) {
        return;
    }
    if (record->magic != kImageMagic) {
        twp_global_unlock(entry->mem);
        return;
    }
    entry->busy = true;
    mem_ = entry->mem;
    record_ = record;
}

record_lock::~record_lock() {
    if (record_ == nullptr) {
        return;
    }
    const bool dead = record_->magic != kImageMagic;
    {
        table_guard guard;
        twp_global_unlock(mem_);
        if (!dead) {
            g_images.find(handle_)->busy = false;
            return;
        }
        g_images.remove(handle_);
    }
    // Nobody can reach the entry any more.
    twp_global_free(mem_);
}

}  // namespace twdl

using namespace twdl;

namespace {

// Closes the host's file if one is open; shared by both close operations.
// A record to be freed loses its magic, which frees it on release.
int32_t close_file(twdl_handle handle, bool forget) {
    return with_record(handle, [forget](bmp_image &img) -> int32_t {
        if (img.file != 0) {
            img.procs->close(img.file);
            img.file = 0;
        }
        // A decoder reads the file: it ends with it.
        if (img.release_stream != nullptr) {
            img.release_stream(img);
        }
        if (forget) {
            img.magic = 0;
        }
        return RES_OK;
    });
}

// Where the top row starts: row 0 of a bottom-up or top-down image, or the
// first code of a run-length stream (whose rows have no fixed positions).
// Before the header is built, the start of the pixels.
int64_t top_row_position(const bmp_image &img) {
    const int64_t pixels = pixel_data_position(img);
    if (!img.header_built() || img.run_length() || img.height < 0) {
        return pixels;
    }
    return pixels + (int64_t(img.height) - 1) * img.stride;
}

}  // namespace

extern "C" {

int32_t TWDL_CALL TWDLverify_img(const unsigned char *bytes, twdl_value, twdl_value) {
    return bytes[0] == 'B' && (bytes[1] == 'M' || (kReadsBitmapArrays && bytes[1] == 'A')) ? 1 : 0;
}

int32_t TWDL_CALL TWDLinit_image(twdl_value name, twdl_handle *handle_out, twdl_value file,
                                 int32_t base, twdl_value, const io_procs *procs) {
    uint8_t file_header[kFileHeaderSize] = {};
    procs->seek(file, base, 0);
    if (procs->read(file, file_header, kFileHeaderSize) != int32_t(kFileHeaderSize)) {
        procs->close(file);
        return fail(kNoFileHeader);
    }
    // Of a bitmap array, the chosen bitmap's headers are read as a file's
    // would be, from where its file header stands; its bfOffBits counts from
    // the start of the array.
    int32_t header_base = base;
    if (kReadsBitmapArrays && file_header[0] == 'B' && file_header[1] == 'A') {
        const twbmp::bitmap_array_scan scan = twbmp::scan_bitmap_array(
            [procs, file, base](uint32_t offset, uint8_t *dst, uint32_t n) {
                const int64_t at = int64_t(base) + offset;
                if (at > INT32_MAX) {
                    return uint32_t{0};
                }
                procs->seek(file, int32_t(at), 0);
                return uint32_t(std::max(procs->read(file, dst, int32_t(n)), int32_t{0}));
            });
        const int64_t element = int64_t(base) + scan.chosen_offset;
        if (!scan.ok || element > INT32_MAX) {
            procs->close(file);
            return fail(kNotBmp);
        }
        header_base = int32_t(element);
        procs->seek(file, header_base, 0);
        if (procs->read(file, file_header, kFileHeaderSize) != int32_t(kFileHeaderSize) ||
            le32(file_header + twbmp::kBfOffBits) < scan.chosen_offset) {
            procs->close(file);
            return fail(kNotBmp);
        }
    }
    const uint32_t pixel_offset =
        le32(file_header + twbmp::kBfOffBits) - uint32_t(header_base - base);
    // Both checks are made; the text is the last one's.
    const failure *refused = nullptr;
    if (file_header[0] != 'B' || file_header[1] != 'M') {
        refused = &kNotBmp;
    }
    // Bytes past the end of a short file count as 0; a size field cut short
    // is no size at all.
    uint8_t info[kInfoHeaderSize] = {};
    procs->seek(file, int32_t(int64_t(header_base) + kFileHeaderSize), 0);
    const int32_t info_read = procs->read(file, info, kInfoHeaderSize);
    const uint32_t info_size = le32(info);
    if (info_read < 4 || !accepted_header_size(info_size)) {
        refused = &kUnknownHeader;
    }
    if (refused != nullptr) {
        procs->close(file);
        return fail(*refused);
    }
    const twp_mem mem = twp_global_alloc(TWP_GMEM_MOVEABLE | TWP_GMEM_ZEROINIT | TWP_GMEM_DDESHARE,
                                         sizeof(bmp_image));
    // The record is complete before its handle exists.
    auto *img = static_cast<bmp_image *>(twp_global_lock(mem));
    if (img != nullptr) {
        img->magic = kImageMagic;
        img->name = name;
        img->file = file;
        img->procs = procs;
        img->base = header_base;
        img->next_row = kNoRow;
        read_image_header(img->first_read, info_size, info, sizeof info, pixel_offset);
        twp_global_unlock(mem);
    }
    const twdl_handle handle = img != nullptr ? register_record(mem) : 0;
    *handle_out = handle;
    if (handle == 0) {
        twp_global_free(mem);
        procs->close(file);
        return fail(kNoMemory);
    }
    return RES_OK;
}

int32_t TWDL_CALL TWDLopen(twdl_handle handle, twdl_value) {
    return with_record(handle, [](bmp_image &img) -> int32_t {
        if (img.file == 0 && img.procs->open(img.name, 0, &img.file) != 1) {
            return fail(kCannotReopen);
        }
        const int64_t position = top_row_position(img);
        if (position < 0 || position > INT32_MAX) {
            // A built header has checked that its rows lie at 32-bit positions.
            return fail(kBadHeader);
        }
        img.procs->seek(img.file, int32_t(position), 0);
        img.next_row = 0;
        restart_codes(img);
        return RES_OK;
    });
}

int32_t TWDL_CALL TWDLclose_keep(twdl_handle handle) {
    trace(4, "\t%s-->close_keep(%d)", kSourceName, int(handle));
    return close_file(handle, false);
}

int32_t TWDL_CALL TWDLclose_image(twdl_handle handle) {
    trace(4, "\t%s-->close_image(%d)", kSourceName, int(handle));
    return close_file(handle, true);
}

int32_t TWDL_CALL TWDLimg_name(twdl_handle handle, twdl_value) {
    return with_record(handle, [](bmp_image &) -> int32_t { return RES_OK; });
}

int32_t TWDL_CALL TWDLset_ext(twdl_value value, const char *extension) {
    trace(4, "\t%s-->set_ext(%d,%s)", kSourceName, int(value), extension);
    return RES_OK;
}

}  // extern "C"
