// Internals shared by the module's source files: the image record, the error
// slot, trace, the row helpers and the run-length decoders.
#ifndef TWDL_BMP_INTERNAL_H
#define TWDL_BMP_INTERNAL_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "twdl_bmp.h"
#include "twdl_platform.h"

// 1 in the extended build, which reads the forms of extended.h as well.
#ifndef TWDL_EXTENDED
#define TWDL_EXTENDED 0
#endif
#if TWDL_EXTENDED
#include "extended.h"
#endif

#if defined(__GNUC__)
#define TWDL_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define TWDL_PRINTF_FORMAT(f, a)
#endif

namespace twdl {

constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kCoreHeaderSize = 12;
// The header block is this much larger than the bytes read into it: the growth
// of a 256-colour core header (12 + 768 bytes) into the 40 + 1024 byte form,
// plus the 14 bytes of the file header that are not read into it.
constexpr uint32_t kHeaderBlockSlack = 270;
constexpr char kSourceName[] = "..\\BMP";

// Offsets inside a 40-byte info header, and the forms that extend it.
constexpr size_t kBiWidth = 4;
constexpr size_t kBiHeight = 8;
constexpr size_t kBiPlanes = 12;
constexpr size_t kBiBitCount = 14;
constexpr size_t kBiCompression = 16;
constexpr size_t kBiSizeImage = 20;
constexpr size_t kBiClrUsed = 32;

// Values of the info header's biCompression field.
constexpr uint32_t kCompressionNone = 0;
constexpr uint32_t kCompressionRle8 = 1;
constexpr uint32_t kCompressionRle4 = 2;
constexpr uint32_t kCompressionBitFields = 3;
constexpr uint32_t kCompressionAlphaBitFields = 6;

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
    int32_t base;
    // stride, height, width and compression come from the header that
    // TWDLbuildDIBhead builds, and mean something only once it is built.
    bool header_built;
    int32_t stride;
    int32_t height;
    int32_t width;  // biWidth; pixels past it are never delivered
    uint32_t compression;
    int64_t next_row;  // of an uncompressed strip; run-length rows count in rle
    uint8_t file_header[kFileHeaderSize];
    uint8_t info_header[kInfoHeaderSize];  // as read by TWDLinit_image, zero past the file's end
    rle_state rle;
#if TWDL_EXTENDED
    pixel_format format;
#endif
};

static_assert(std::is_trivially_copyable<bmp_image>::value, "the record is a block of memory");

constexpr uint32_t kImageMagic = 0x494D4254u;  // "TBMI"

inline uint16_t le16(const uint8_t *p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void put16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void put32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// Bytes of one stored row, in 64 bits so that no header can overflow it.
inline int64_t stride_of(uint32_t bits, int64_t width) {
    return (int64_t(bits) * width + 31) / 32 * 4;
}

inline uint32_t bf_off_bits(const bmp_image &img) {
    return le32(img.file_header + 10);
}

// Where the pixel data start in the host's file; may lie outside 32-bit
// positions until the header has been checked.
inline int64_t pixel_data_position(const bmp_image &img) {
    return int64_t(img.base) + bf_off_bits(img);
}

// Whether the rows are converted from the stored pixels on delivery.
inline bool converts_pixels(const bmp_image &img) {
#if TWDL_EXTENDED
    return img.format.stored_bits != 0;
#else
    static_cast<void>(img);
    return false;
#endif
}

// Whether TWDLinit_image takes an info header of this size.
inline bool accepted_header_size(uint32_t size) {
#if TWDL_EXTENDED
    if (extended_header_size(size)) {
        return true;
    }
#endif
    return size == kInfoHeaderSize || size == kCoreHeaderSize;
}

// Stores id as the calling thread's last error.
void set_error(uint32_t id);

// The failure return of an operation: stores id as the calling thread's last
// error and gives result back.
inline int32_t with_error(uint32_t id, int32_t result) {
    set_error(id);
    return result;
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
// op answers; RES_BAD_HANDLE, with the handle error stored, when record_lock
// finds no record.
template <class Op>
int32_t with_record(twdl_handle handle, Op op) {
    record_lock lock(handle);
    bmp_image *img = lock.get();
    if (img == nullptr) {
        return with_error(ERR_HANDLE, RES_BAD_HANDLE);
    }
    return op(*img);
}

// with_record for the operations that need the host's file open: while it is
// closed they answer RES_FILE_ERROR with the read error stored.
template <class Op>
int32_t with_open_record(twdl_handle handle, Op op) {
    return with_record(handle, [&op](bmp_image &img) -> int32_t {
        if (img.file == 0) {
            return with_error(ERR_READ, RES_FILE_ERROR);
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

// An uncompressed strip of count rows from the stored row the file stands at.
// Bottom-up images fill the buffer from its last row and walk down the file;
// top-down images fill it from its first row and walk up the file. For each
// row, read_row(dst) reads the stored row from `offset` bytes past the file's
// position into the host's row dst, and says whether the file held all of it.
// A short read ends the strip with RES_FILE_ERROR and the error stored.
template <class ReadRow>
int32_t read_strip(bmp_image &img, uint8_t *buffer, int32_t count, int32_t row_bytes,
                   int32_t offset, status_info *status, ReadRow read_row) {
    const bool top_down = img.height < 0;
    const int64_t step = top_down ? int64_t(img.stride) : -int64_t(img.stride);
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
        // Past the first stored row there is no row to stand at; stay in range.
        const int64_t next = std::clamp<int64_t>(int64_t(position) + step, 0, INT32_MAX);
        img.procs->seek(img.file, int32_t(next), 0);
        ++img.next_row;
        if (!whole) {
            // The rows still to come lie together: after this one when the
            // buffer fills downwards, at its start when it fills upwards.
            clear_rows(top_down ? at(i + 1) : at(count - 1), count - 1 - i, row_bytes);
            return with_error(ERR_EOF, RES_FILE_ERROR);
        }
        if (!report_progress(status, uint32_t(row_bytes))) {
            return RES_CANCELLED;
        }
    }
    return RES_OK;
}

// Run-length decoding. A decoder decodes one row from the codes at the file's
// position and leaves the file after the codes that end it. dst, of `bytes`
// bytes, receives the row's pixels from `first` on (a whole byte's worth:
// even for 4-bit rows); those from `end` on and every other byte of dst are
// 0. Pixels outside the window are followed and dropped, so the row costs no
// memory beyond dst (none for a row that is only skipped).
enum class rle_result { ok, end_of_data };

// Decoding starts again from the first code, where the caller puts the file:
// the rows delivered so far, a pending delta and the end of the bitmap are
// forgotten.
void restart_codes(bmp_image &img);
rle_result decode_rle8_row(bmp_image &img, uint8_t *dst, size_t bytes, int64_t first, int64_t end);
rle_result decode_rle4_row(bmp_image &img, uint8_t *dst, size_t bytes, int64_t first, int64_t end);

}  // namespace twdl

#endif  // TWDL_BMP_INTERNAL_H
