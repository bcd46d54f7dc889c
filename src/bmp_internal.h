// Internals shared by the module's source files: the image record, the named
// failures, trace, the record's lock, the row helpers and the run-length decoders.
#ifndef TWDL_BMP_INTERNAL_H
#define TWDL_BMP_INTERNAL_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "image_header.h"
#include "pixel_forms.h"
#include "twdl_bmp.h"
#include "twdl_bmp_format.h"
#include "twdl_platform.h"

#if defined(__GNUC__)
#define TWDL_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define TWDL_PRINTF_FORMAT(f, a)
#endif

namespace twdl {

using twbmp::kFileHeaderSize;
using twbmp::kInfoHeaderSize;
// The header block is this much larger than the bytes read into it: the growth
// of a 256-colour core header (12 + 768 bytes) into the 40 + 1024 byte form,
// plus the 14 bytes of the file header that are not read into it.
constexpr uint32_t kHeaderBlockSlack = 270;
constexpr char kSourceName[] = "..\\BMP";

// Base of the module's classes that own a resource and so are never copied.
class non_copyable {
  protected:
    non_copyable() = default;
    ~non_copyable() = default;

  public:
    non_copyable(const non_copyable &) = delete;
    non_copyable &operator=(const non_copyable &) = delete;
};

// Where a run-length stream stands between two rows; kept in the image record
// so that a strip continues where the last one stopped.
struct rle_state {
    int64_t rows_done;  // rows delivered since the start of the codes
    int64_t skip_rows;  // rows still to come out as 0 after a delta
    int64_t start_x;    // pixel at which the next decoded row starts, after a delta
    bool ended;         // end of bitmap seen: every further row is 0
    // Codes of bits (Huffman 1D): those fetched and not yet used, the first
    // in the top bit.
    uint64_t bit_buffer;
    uint32_t bits_held;
};

// The row an uncompressed strip starts at, counted from the top; kNoRow when
// the file stands at no row (after a whole read).
constexpr int64_t kNoRow = -1;

// The record behind an image handle. It lives in a global memory block that
// TWDLinit_image fills from zero, so it stays trivially copyable, and a
// zero-filled record is one whose header is not built.
struct bmp_image {
    uint32_t magic;  // kImageMagic while the record is live
    twdl_value name;
    twdl_value file;
    const io_procs *procs;
    // Where the file header stands: the host's base, or in a bitmap array the
    // chosen bitmap's, from which its bfOffBits counts here.
    int32_t base;
    // What TWDLinit_image read of the headers (the info header's first 40
    // bytes, 0 past the file's end): the form, and the size of the header block.
    image_header first_read;
    // Set by the last TWDLbuildDIBhead that succeeded, and meaning something
    // only then: the whole header, the table row that serves its pixels, and
    // how they are converted.
    image_header header;
    const pixel_form *form;  // null until the header is built
    pixel_format format;
    int32_t stride;  // of a stored row
    int32_t height;
    int32_t width;     // pixels past it are never delivered
    int64_t next_row;  // of an uncompressed strip; run-length rows count in rle
    rle_state rle;
    // The decoder of an embedded stream, while one is open, in its own
    // block; release_stream frees it.
    void *stream;
    twp_mem stream_mem;
    void (*release_stream)(bmp_image &img);

    bool header_built() const { return form != nullptr; }
    bool run_length() const { return form != nullptr && form->decode != nullptr; }
};

static_assert(std::is_trivially_copyable<bmp_image>::value, "the record is a block of memory");

constexpr uint32_t kImageMagic = 0x494D4254u;  // "TBMI"

using twbmp::le16;
using twbmp::le32;
using twbmp::put16;
using twbmp::put32;
using twbmp::stride_of;

// Where the pixel data start in the host's file; may lie outside 32-bit
// positions until the header has been checked.
inline int64_t pixel_data_position(const bmp_image &img) {
    return int64_t(img.base) + img.first_read.pixel_offset;
}

inline int64_t rows_of(const bmp_image &img) {
    return img.height < 0 ? -int64_t(img.height) : img.height;
}

// Stores id as the calling thread's last error.
void set_error(uint32_t id);

// The ways an operation fails, each with its result code and text.
struct failure {
    int32_t result;
    uint32_t text;
};
constexpr failure kBadHandle{RES_BAD_HANDLE, ERR_HANDLE};
constexpr failure kNoMemory{RES_NO_MEMORY, ERR_MEMORY};
// TWDLinit_image: the file header cannot be read, is no BMP file header, or
// the info header has a size the build does not read.
constexpr failure kNoFileHeader{RES_FILE_ERROR, ERR_READ};
constexpr failure kNotBmp{RES_FILE_ERROR, ERR_HEADER};
constexpr failure kUnknownHeader{RES_FILE_ERROR, ERR_VERSION};
// Headers whose rows cannot be served, and forms the build does not read.
constexpr failure kBadHeader{RES_FILE_ERROR, ERR_HEADER};
constexpr failure kUnsupportedForm{RES_UNSUPPORTED, ERR_VERSION};
// The host closed the file (TWDLclose_keep) and has not reopened it.
constexpr failure kFileClosed{RES_FILE_ERROR, ERR_READ};
constexpr failure kCannotReopen{RES_OPEN_ERROR, ERR_OPEN};
// A request outside the interface: rows the image does not have, a negative
// count. Hosts see the text of a read error for it, as they always have.
constexpr failure kBadRequest{RES_UNSUPPORTED, ERR_READ};
// The file ended before the rows did.
constexpr failure kEndOfFile{RES_FILE_ERROR, ERR_EOF};

// The return of a failed operation: stores the failure's text as the calling
// thread's last error and gives its result back.
inline int32_t fail(failure f) {
    set_error(f.text);
    return f.result;
}

// Debug trace hook of the module. It does nothing and is inline, so that its
// calls and their arguments compile away; the compiler still checks the
// format against the arguments.
inline void trace(int level, const char *format, ...) TWDL_PRINTF_FORMAT(2, 3);
inline void trace(int, const char *, ...) {}

// Image handles name entries of the module's own table, each holding the
// record's block; a handle that names no live entry names no record, however
// the system reuses block handles. 0 when the table cannot grow.
twdl_handle register_record(twp_mem mem);

// Holds the record behind an image handle for the lifetime of the object and
// releases it on every exit. get() is null when the handle leads to no record,
// or to one that a call in progress holds (a host procedure calling back into
// the module, or another thread): the caller then answers RES_BAD_HANDLE and
// changes nothing, and the record stays as the call in progress needs it.
// A record whose magic the holder has cleared is dead: on release its handle
// dies and its block is freed, so that even a stale copy of its address is
// never taken for a record again.
class record_lock : non_copyable {
  public:
    explicit record_lock(twdl_handle handle);
    ~record_lock();
    bmp_image *get() const { return record_; }

  private:
    twdl_handle handle_;
    twp_mem mem_;
    bmp_image *record_;
};

// Runs op(img) on the record behind handle while holding it, and answers what
// op answers; kBadHandle when record_lock finds no record.
template <class Op>
int32_t with_record(twdl_handle handle, Op op) {
    record_lock lock(handle);
    bmp_image *img = lock.get();
    if (img == nullptr) {
        return fail(kBadHandle);
    }
    return op(*img);
}

// with_record for the operations that need the host's file open: while it is
// closed they fail with kFileClosed.
template <class Op>
int32_t with_open_record(twdl_handle handle, Op op) {
    return with_record(handle, [&op](bmp_image &img) -> int32_t {
        if (img.file == 0) {
            return fail(kFileClosed);
        }
        return op(img);
    });
}

// A zero-filled global memory block that one call uses and frees on every
// exit; get() is null when it cannot be allocated.
class scratch_block : non_copyable {
  public:
    explicit scratch_block(size_t size)
        : mem_(twp_global_alloc(TWP_GMEM_MOVEABLE | TWP_GMEM_ZEROINIT, size)),
          data_(mem_ != 0 ? static_cast<uint8_t *>(twp_global_lock(mem_)) : nullptr) {}
    ~scratch_block() {
        if (mem_ != 0) {
            twp_global_unlock(mem_);
            twp_global_free(mem_);
        }
    }
    uint8_t *get() const { return data_; }

  private:
    twp_mem mem_;
    uint8_t *data_;
};

// Reads n bytes at the file's position into dst; false when the file delivered
// fewer, whose missing part is then set to 0.
bool read_fully(const bmp_image &img, uint8_t *dst, int32_t n);

// The accounting step after each delivered row; false when the host's
// progress procedure asked to stop.
bool report_progress(status_info *status, uint32_t n);

// After a short read, the rows the read did not reach hold nothing of the
// file either: `rows` rows of row_bytes bytes from dst on become 0.
inline void clear_rows(uint8_t *dst, int64_t rows, int32_t row_bytes) {
    const auto n = size_t(rows) * size_t(row_bytes);
    if (n != 0) {
        std::memset(dst, 0, n);
    }
}

// The position `rows` rows further down the image from a row at `position`
// (up the file for a bottom-up image). Past the first stored row there is no
// row to stand at; it stays in range.
inline int32_t rows_down(const bmp_image &img, int64_t position, int64_t rows) {
    const int64_t step = img.height < 0 ? int64_t(img.stride) : -int64_t(img.stride);
    return int32_t(std::clamp<int64_t>(position + step * rows, 0, INT32_MAX));
}

// An uncompressed strip of count rows from the stored row the file stands at.
// Bottom-up images fill the buffer from its last row and walk down the file;
// top-down images fill it from its first row and walk up the file. For each
// row, read_row(dst) reads the stored row from `offset` bytes past the file's
// position into the host's row dst, and says whether the file held all of it.
// The file is left at the row after the strip, also when a short read ends
// the strip with kEndOfFile. Rows of no bytes are passed by pass_empty_strip.
template <class ReadRow>
int32_t read_strip(bmp_image &img, uint8_t *buffer, int32_t count, int32_t row_bytes,
                   int32_t offset, status_info *status, ReadRow read_row) {
    const bool top_down = img.height < 0;
    // Computed per row: stepping back from the last row would leave the
    // buffer (from null, for a read of no rows).
    const auto at = [&](int32_t k) {
        return buffer + ptrdiff_t(top_down ? k : count - 1 - k) * row_bytes;
    };
    for (int32_t i = 0; i < count; ++i) {
        const int32_t position = img.procs->seek(img.file, 0, 1);
        if (offset != 0) {
            img.procs->seek(img.file, offset, 1);
        }
        const bool whole = read_row(at(i));
        if (!whole) {
            // The rows still to come lie together: after this one when the
            // buffer fills downwards, at its start when it fills upwards.
            clear_rows(top_down ? at(i + 1) : at(count - 1), count - 1 - i, row_bytes);
            img.procs->seek(img.file, rows_down(img, position, count - i), 0);
            img.next_row += count - i;
            return fail(kEndOfFile);
        }
        img.procs->seek(img.file, rows_down(img, position, 1), 0);
        ++img.next_row;
        if (!report_progress(status, uint32_t(row_bytes))) {
            return RES_CANCELLED;
        }
    }
    return RES_OK;
}

// A strip of count rows of no bytes at fixed positions: nothing to read or
// store, so the file moves straight past it. Rows of no bytes add nothing to
// the progress count: one report stands for them all.
int32_t pass_empty_strip(bmp_image &img, int32_t count, status_info *status);

// Run-length decoding: rle.cpp. Pixels outside the host's window are
// followed and dropped, so a row costs no memory beyond the host's row (none
// for a row that is only skipped).

// A run-length row decoder starts a cache line of its own: where the linker
// would put it otherwise moves with every change elsewhere in the module,
// and with it how the loops that call getc fall on cache lines (the extended
// module took 11 % longer on RLE8 after a change to other forms alone).
#if defined(__GNUC__) || defined(__clang__)
#define TWDL_HOT_ALIGNED __attribute__((aligned(64)))
#else
#define TWDL_HOT_ALIGNED
#endif

// Decoding starts again from the first code, where the caller puts the file:
// the rows delivered so far, a pending delta and the end of the bitmap are
// forgotten.
void restart_codes(bmp_image &img);
rle_result decode_rle8_row(bmp_image &img, uint8_t *dst, size_t bytes, int64_t first, int64_t end);
rle_result decode_rle4_row(bmp_image &img, uint8_t *dst, size_t bytes, int64_t first, int64_t end);
// Passes up to `most` rows that no code describes (all of them after the end
// of the bitmap, those a delta skips) at once, as rows of 0; returns how many.
int64_t pass_rows_without_codes(bmp_image &img, int64_t most);

// The readers of rows at fixed positions, for the tables of forms.
int32_t read_stored_image(bmp_image &img, uint8_t *rows, int32_t row_bytes, int32_t skip);
int32_t read_stored_strip(bmp_image &img, uint8_t *rows, int32_t count, int32_t row_bytes,
                          int32_t skip, status_info *status);

}  // namespace twdl

#endif  // TWDL_BMP_INTERNAL_H
