// Internals shared by the module's source files: the image record, the error
// slot, trace, and the run-length decoders.
#ifndef TWDL_BMP_INTERNAL_H
#define TWDL_BMP_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "twdl_bmp.h"
#include "twdl_platform.h"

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

struct bmp_image {
    uint32_t magic;  // kImageMagic while the record is live
    twdl_value name;
    twdl_value file;
    const io_procs *procs;
    int32_t base;
    int32_t stride;
    int32_t height;
    int32_t width;  // biWidth; pixels past it are never delivered
    uint32_t compression;
    int64_t next_row;  // of an uncompressed strip; run-length rows count in rle
    uint8_t file_header[kFileHeaderSize];
    uint8_t info_header[kInfoHeaderSize];  // as read by TWDLinit_image, zero past the file's end
    rle_state rle;
};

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

// Stores id as the calling thread's last error.
void set_error(uint32_t id);

// Debug trace hook of the module; does nothing, but the compiler checks the
// format against its arguments.
void trace(int level, const char *format, ...) TWDL_PRINTF_FORMAT(2, 3);

// Image handles name entries of the module's own table, each holding the
// record's block; a handle that names no live entry names no record, however
// the system reuses block handles. 0 when the table cannot grow.
twdl_handle register_record(twp_mem mem);

// Holds the record behind an image handle for the lifetime of the object and
// releases it on every exit. get() is null when the handle leads to no record,
// or to one that a call in progress holds (a host procedure calling back into
// the module, or another thread): the caller then answers RES_BAD_HANDLE and
// changes nothing, and the record stays as the call in progress needs it.
class record_lock {
  public:
    explicit record_lock(twdl_handle handle);
    ~record_lock();
    record_lock(const record_lock &) = delete;
    record_lock &operator=(const record_lock &) = delete;
    bmp_image *get() const { return record_; }
    // The handle dies and the record's block is freed on release.
    void forget() { forget_ = true; }

  private:
    twdl_handle handle_;
    twp_mem mem_;
    bmp_image *record_;
    bool forget_;
};

// A global memory block that one call uses and frees on every exit.
class scratch_block {
  public:
    explicit scratch_block(size_t size);
    ~scratch_block();
    scratch_block(const scratch_block &) = delete;
    scratch_block &operator=(const scratch_block &) = delete;
    uint8_t *get() const { return data_; }

  private:
    twp_mem mem_;
    uint8_t *data_;
};

// Run-length decoding. A decoder decodes one row from the codes at the file's
// position and leaves the file after the codes that end it. dst, of `bytes`
// bytes, receives the row's pixels from `first` on (a whole byte's worth:
// even for 4-bit rows); those from `end` on and every other byte of dst are
// 0. Pixels outside the window are followed and dropped, so the row costs no
// memory beyond dst (none for a row that is only skipped).
enum class rle_result { ok, end_of_data };

void rle_reset(bmp_image &img);
rle_result decode_rle8_row(bmp_image &img, uint8_t *dst, size_t bytes, int64_t first, int64_t end);
rle_result decode_rle4_row(bmp_image &img, uint8_t *dst, size_t bytes, int64_t first, int64_t end);

}  // namespace twdl

#endif  // TWDL_BMP_INTERNAL_H
