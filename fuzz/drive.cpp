#include "drive.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "byte_order.h"
#include "expected_texts.h"
#include "global_hooks.h"
#include "guarded_buffer.h"
#include "scripted_host.h"
#include "twdl_bmp_format.h"
#include "twdl_platform.h"

namespace fuzzdrive {

namespace {

using testbmp::le16;
using testbmp::le32;
using twbmp::kInfoHeaderSize;

// The driver's own work budget. The module reads a run-length row in time and
// memory proportional to the declared stride, and a host whose getc never
// ends makes each row cost a few code bytes per pixel. These bounds keep one
// run short: every file still meets the header checks, and rows are asked for
// where their cost fits.
constexpr int64_t kMaxDecodedStride = int64_t(1) << 20;
constexpr int64_t kMaxDecodedStrideEndless = int64_t(1) << 12;
constexpr int64_t kMaxWholeReadBytes = int64_t(1) << 20;
constexpr int64_t kMaxStripRowBytes = int64_t(1) << 16;
constexpr int64_t kMaxDecodedRows = 4096;
constexpr int64_t kMaxDecodedRowsEndless = 64;

// A host buffer between guard areas, checked after each call.
class guarded {
  public:
    explicit guarded(size_t n, uint8_t fill = 0xCC) : buffer_(n, fill) {}
    uint8_t *data() { return buffer_.data(); }
    size_t size() const { return buffer_.size(); }
    void check(const char *call) const {
        if (!buffer_.guards_intact()) {
            violation("write outside a host buffer", call);
        }
    }

  private:
    testhost::guarded_buffer buffer_;
};

template <class T>
class guarded_record {
  public:
    guarded_record() : bytes_(sizeof(T), 0) {}
    T *get() { return reinterpret_cast<T *>(bytes_.data()); }
    void check(const char *call) const { bytes_.check(call); }

  private:
    guarded bytes_;
};

bool one_of(int32_t result, std::initializer_list<int32_t> allowed) {
    return std::find(allowed.begin(), allowed.end(), result) != allowed.end();
}

std::string error_text() {
    guarded buffer(256, 'x');
    TWDLerror_string(reinterpret_cast<char *>(buffer.data()), int32_t(buffer.size()));
    buffer.check("TWDLerror_string");
    const char *text = reinterpret_cast<const char *>(buffer.data());
    if (std::memchr(text, 0, buffer.size()) == nullptr) {
        violation("error text without its terminating zero", "TWDLerror_string");
    }
    return text;
}

// Every answer is one of the codes the operation can give; a failure other
// than a cancel leaves a text, and a cancel leaves the text as it was.
void check_result(int32_t result, std::initializer_list<int32_t> allowed, const char *call,
                  const std::string &text_before) {
    if (!one_of(result, allowed)) {
        violation("result code the operation does not give", call);
    }
    if (result == RES_OK) {
        return;
    }
    const std::string text = error_text();
    if (result == RES_CANCELLED) {
        if (text != text_before) {
            violation("a cancel changed the error text", call);
        }
        return;
    }
    static const char *const known[] = {
        testtexts::kCannotOpen,  testtexts::kReadError, testtexts::kNoMemory,
        testtexts::kBadHandle,   testtexts::kEndOfFile, testtexts::kBadHeader,
        testtexts::kUnsupported,
    };
    for (const char *k : known) {
        if (text == k) {
            return;
        }
    }
    violation("failure without a known error text", call);
}

#ifndef TWDL_FUZZ_EXTENDED
#define TWDL_FUZZ_EXTENDED 0
#endif
// The extended module also delivers 32-bit rows of blue, green, red, alpha.
constexpr bool kExtendedModule = TWDL_FUZZ_EXTENDED != 0;

// What the driver calls the run-length forms of OS/2 headers' codes 3 and 4
// (Huffman 1D and 24-bit runs), which the extended module decodes as it
// decodes RLE8 and RLE4: rows in the order of the codes.
constexpr int64_t kOs2CodedRows = 0x100;

struct geometry {
    int64_t stride = 0;
    int64_t rows = 0;
    uint32_t bits = 0;  // of a delivered pixel
};

// The header block holds a 40-byte header that declares uncompressed rows,
// the image the dib_info names, and the whole palette it declares.
geometry check_header_block(const dib_info &info) {
    const auto *h = static_cast<const uint8_t *>(info.header);
    const char *call = "TWDLbuildDIBhead";
    if (h == nullptr) {
        violation("success without a header block", call);
    }
    const twp_mem mem = twp_global_handle(h);
    const size_t size = twp_global_size(mem);
    if (mem == 0 || size < kInfoHeaderSize) {
        violation("header block is no live block of at least 40 bytes", call);
    }
    const uint32_t bits = le16(h + twbmp::kBiBitCount);
    const uint32_t clr_used = le32(h + twbmp::kBiClrUsed);
    const auto width = int32_t(le32(h + twbmp::kBiWidth));
    const auto height = int32_t(le32(h + twbmp::kBiHeight));
    if (le32(h + twbmp::kBiSize) != kInfoHeaderSize ||
        le32(h + twbmp::kBiCompression) != twbmp::kCompressionNone || info.width != width ||
        info.height != height) {
        violation("header block does not match the image", call);
    }
    if (!(bits == 1 || bits == 2 || bits == 4 || bits == 8 || bits == 24 ||
          (kExtendedModule && bits == 32)) ||
        width <= 0 || height == 0) {
        violation("header block declares an image the module does not serve", call);
    }
    const uint64_t entries = bits > 8 ? 0 : clr_used != 0 ? clr_used : uint64_t(1) << bits;
    if (bits <= 8 && entries > (uint64_t(1) << bits)) {
        violation("palette larger than the bit count indexes", call);
    }
    if (kInfoHeaderSize + twbmp::kQuadEntrySize * entries > size) {
        violation("palette past the end of the header block", call);
    }
    // Reads what the host reads, so that the sanitizer sees it inside the block.
    volatile uint8_t sum = 0;
    for (size_t i = 0; i < kInfoHeaderSize + twbmp::kQuadEntrySize * entries; ++i) {
        sum = uint8_t(sum + h[i]);
    }
    geometry g;
    g.bits = bits;
    g.stride = twbmp::stride_of(bits, width);
    g.rows = height < 0 ? -int64_t(height) : height;
    if (g.stride * g.rows > INT32_MAX) {
        violation("image larger than 32-bit positions", call);
    }
    return g;
}

struct progress_state {
    uint32_t reports = 0;
    uint32_t cancel_at = 0;
};

int32_t TWDL_CALL progress(twdl_value arg1, int32_t percent, twdl_value) {
    auto *state = reinterpret_cast<progress_state *>(arg1);
    if (percent < 0 || percent > 100) {
        violation("progress outside 0..100 %", "progress");
    }
    ++state->reports;
    return state->cancel_at != 0 && state->reports >= state->cancel_at ? 0 : 1;
}

// The bytes a host's window of row_bytes bytes from skip on shows of a
// decoded row: the row's bytes, 0 past it.
std::vector<uint8_t> window_of(const uint8_t *row, int64_t stride, int32_t row_bytes,
                               int32_t skip) {
    std::vector<uint8_t> out(size_t(row_bytes), 0);
    for (int64_t i = 0; i < row_bytes && skip + i < stride; ++i) {
        out[size_t(i)] = row[skip + i];
    }
    return out;
}

// Where the file's pixel data start, and its bytes, for the second path.
struct file_view {
    const std::vector<uint8_t> &bytes;
    int64_t pixels;
    uint8_t at(int64_t position) const {
        return position >= 0 && position < int64_t(bytes.size()) ? bytes[size_t(position)] : 0;
    }
};

class session {
  public:
    session(testhost::mem_file &f, const plan &p, twdl_handle handle)
        : file_(f), plan_(p), handle_(handle) {}

    // With a host that delivers what it is asked for, rows read one way are
    // the rows read another: uncompressed rows, through any window, strip or
    // row position, are the file's bytes there (0 past its end); run-length
    // rows through any window, strip or row position are the window of the
    // rows of one read of the whole image, whose bytes past the image's width
    // are 0.
    void compare_paths(const geometry &g, int64_t compression, int32_t width,
                       const file_view &view) {
        const bool endless = plan_.host.getc_at_end >= 0 && plan_.host.getc_at_end <= 255;
        const int64_t max_stride = endless ? kMaxDecodedStrideEndless : kMaxDecodedStride;
        const int64_t max_rows = endless ? kMaxDecodedRowsEndless : kMaxDecodedRows;
        if (g.rows * g.stride > kMaxWholeReadBytes || g.stride + 8 > kMaxStripRowBytes ||
            (compression != twbmp::kCompressionNone &&
             (g.stride > max_stride || g.rows > max_rows))) {
            return;
        }
        const auto stride = int32_t(g.stride);
        const auto rows = int32_t(g.rows);
        const std::pair<int32_t, int32_t> windows[] = {
            {stride, 0},
            {stride, 1},
            {1, 0},
            {stride + 5, 3},
            {2, std::max(stride - 1, 0)},
            {3, stride},
            {std::max(stride - 1, 1), 2},
        };
        const char *call = "TWDLread_rows";
        if (compression == twbmp::kCompressionNone) {
            const bool top_down = height_ < 0;
            // A row cut short by the end of the file ends the read: it and the
            // rows after it hold 0 where the file did not fill them.
            const auto expect_row = [&](const uint8_t *got, int32_t top_row, int32_t row_bytes,
                                        int32_t skip, bool &cut) {
                const int64_t stored = top_down ? top_row : rows - 1 - top_row;
                const int64_t start = view.pixels + stored * g.stride + skip;
                for (int32_t i = 0; i < row_bytes; ++i) {
                    if (got[i] != (cut ? 0 : view.at(start + i))) {
                        violation("uncompressed row differs from the file's bytes", call);
                    }
                }
                cut = cut || start + row_bytes > int64_t(view.bytes.size());
            };
            if (open()) {
                std::vector<uint8_t> whole(size_t(g.rows * g.stride), 0xCC);
                read_into(whole.data(), rows, stride, 0);
                for (size_t k = 0; k < whole.size(); ++k) {
                    if (whole[k] != view.at(view.pixels + int64_t(k))) {
                        violation("whole read differs from the file's bytes", call);
                    }
                }
            }
            for (const auto &[row_bytes, skip] : windows) {
                if (!open()) {
                    continue;
                }
                int32_t n = 1;
                for (int32_t top = 0; top < rows; top += n, n = n % 3 + 1) {
                    const int32_t count = std::min(n, rows - top);
                    if (count == rows) {
                        break;  // a whole read, which skips nothing
                    }
                    std::vector<uint8_t> strip(size_t(count) * size_t(row_bytes), 0xCC);
                    const int32_t result = read_into(strip.data(), count, row_bytes, skip);
                    bool cut = false;
                    for (int32_t i = 0; i < count; ++i) {
                        const int32_t in_buffer = top_down ? i : count - 1 - i;
                        expect_row(strip.data() + size_t(in_buffer) * size_t(row_bytes), top + i,
                                   row_bytes, skip, cut);
                    }
                    if (cut != (result == RES_FILE_ERROR)) {
                        violation("short strip and result disagree", call);
                    }
                    // A failed strip leaves the file at a row of its own; go
                    // on from the next strip's row.
                    if (result != RES_OK && TWDLset_row(handle_, top + count) != RES_OK) {
                        break;
                    }
                }
            }
            for (int32_t row : {0, rows / 2, rows - 1}) {
                if (rows > 1 && TWDLset_row(handle_, row) == RES_OK) {
                    std::vector<uint8_t> one(size_t(stride), 0xCC);
                    read_into(one.data(), 1, stride, 0);
                    bool cut = false;
                    expect_row(one.data(), row, stride, 0, cut);
                }
            }
            return;
        }
        if (compression < 0 || !open()) {
            return;
        }
        // The reference, a row at a time up to the first row that fails: the
        // rows after it depend on how far a read went on past the failure.
        std::vector<uint8_t> reference(size_t(g.rows * g.stride), 0);
        int32_t last = 0;  // the last row with a reference
        for (; last < rows; ++last) {
            if (read_into(reference.data() + size_t(last) * size_t(stride), 1, stride, 0) !=
                RES_OK) {
                break;
            }
        }
        last = std::min(last, rows - 1);
        // Pixels a byte (eight, two or one), or from 8 bits on bytes of the
        // delivered row (24-bit runs and embedded streams).
        const int64_t per_byte = g.bits < 8 ? 8 / std::max<uint32_t>(g.bits, 1) : 1;
        const int64_t first_past = g.bits >= 8 ? int64_t(width) * (g.bits / 8) : width;
        for (int32_t r = 0; r <= last; ++r) {
            const uint8_t *row = reference.data() + size_t(r) * size_t(stride);
            for (int64_t x = first_past; x < g.stride * per_byte; ++x) {
                const uint32_t v = per_byte == 1   ? row[x]
                                   : per_byte == 8 ? (row[x / 8] >> (7 - x % 8)) & 1u
                                   : (x & 1)       ? row[x / 2] & 15u
                                                   : row[x / 2] >> 4;
                if (v != 0) {
                    violation("run-length pixel past the image's width delivered", call);
                }
            }
        }
        const auto expect_row = [&](const uint8_t *got, int32_t stored, int32_t row_bytes,
                                    int32_t skip) {
            const std::vector<uint8_t> want =
                stored <= last ? window_of(reference.data() + size_t(stored) * size_t(stride),
                                           g.stride, row_bytes, skip)
                               : std::vector<uint8_t>(size_t(row_bytes), 0);
            if (std::memcmp(got, want.data(), want.size()) != 0) {
                violation("run-length window differs from the reference row", call);
            }
        };
        for (const auto &[row_bytes, skip] : windows) {
            if (!open()) {
                continue;
            }
            int32_t n = 1;
            for (int32_t first = 0; first <= last; first += n, n = n % 3 + 1) {
                const int32_t count = std::min(n, rows - first);
                std::vector<uint8_t> strip(size_t(count) * size_t(row_bytes), 0xCC);
                read_into(strip.data(), count, row_bytes, skip);
                // Rows after a failed one are 0.
                for (int32_t i = 0; i < count; ++i) {
                    expect_row(strip.data() + size_t(i) * size_t(row_bytes), first + i, row_bytes,
                               skip);
                }
            }
        }
        for (int32_t row : {1, rows / 2, rows - 1}) {
            if (row > 0 && row <= last && TWDLset_row(handle_, row) == RES_OK) {
                std::vector<uint8_t> one(size_t(stride), 0xCC);
                read_into(one.data(), 1, stride, 0);
                expect_row(one.data(), row, stride, 0);
            }
        }
    }

    void set_height(int32_t height) { height_ = height; }

    // compression: what the module decodes, or -1 when a misbehaving host may
    // have handed TWDLbuildDIBhead other bytes than the file's.
    void read_strips(const geometry &g, int64_t compression) {
        const bool endless = plan_.host.getc_at_end >= 0 && plan_.host.getc_at_end <= 255;
        const bool maybe_rle = compression != twbmp::kCompressionNone;
        const int64_t max_stride = endless ? kMaxDecodedStrideEndless : kMaxDecodedStride;
        const int64_t max_rows = endless ? kMaxDecodedRowsEndless : kMaxDecodedRows;
        const bool decodable = !maybe_rle || g.stride <= max_stride;
        const int32_t row_read = int32_t(std::min(g.stride, kMaxStripRowBytes));

        if (decodable && g.rows * g.stride <= kMaxWholeReadBytes &&
            (!maybe_rle || g.rows <= max_rows)) {
            for (const int64_t row_bytes : {g.stride, int64_t(1), g.stride + 3}) {
                if (open()) {
                    read(int32_t(g.rows), int32_t(row_bytes), 1);
                }
            }
        }
        std::vector<int32_t> row_bytes = {row_read, 1, 0};
        if (g.stride > 1 && g.stride + 5 <= kMaxStripRowBytes) {
            row_bytes.push_back(int32_t(g.stride - 1));
            row_bytes.push_back(int32_t(g.stride + 5));
        }
        row_bytes.insert(row_bytes.end(), plan_.row_bytes.begin(), plan_.row_bytes.end());
        std::vector<int32_t> skips = {0, 1, int32_t(std::min<int64_t>(g.stride, INT32_MAX / 2))};
        skips.insert(skips.end(), plan_.skips.begin(), plan_.skips.end());

        if (decodable && open()) {
            int32_t count = 1;
            for (int32_t rb : row_bytes) {
                for (int32_t skip : skips) {
                    read(count, std::min<int32_t>(rb, int32_t(kMaxStripRowBytes)), skip);
                    count = count % 3 + 1;
                }
            }
            read(0, row_read, 0);
            read(-1, 1, 0);
            read(1, -1, 0);
            read(1, 1, -1);
            read(INT32_MAX, 2, 0);
        }

        std::vector<int32_t> rows = {
            0,         1,        int32_t(g.rows / 2), int32_t(g.rows - 1), int32_t(g.rows), -1,
            INT32_MIN, INT32_MAX};
        rows.insert(rows.end(), plan_.rows.begin(), plan_.rows.end());
        for (int32_t row : rows) {
            const bool decodes_rows = row > 0 && row <= g.rows;
            if (maybe_rle && decodes_rows && (!decodable || row > max_rows)) {
                continue;
            }
            const std::string before = error_text();
            const int32_t result = TWDLset_row(handle_, row);
            check_result(result, {RES_OK, RES_FILE_ERROR, RES_NO_MEMORY, RES_UNSUPPORTED},
                         "TWDLset_row", before);
            if (compression > 0 && (row < 0 || row > g.rows) && result != RES_UNSUPPORTED) {
                violation("row outside a run-length image not refused", "TWDLset_row");
            }
            if (result == RES_OK && decodable) {
                read(1, row_read, 0);
            }
        }

        check_result(TWDLclose_keep(handle_), {RES_OK}, "TWDLclose_keep", "");
        if (file_.is_open()) {
            violation("file open after TWDLclose_keep", "TWDLclose_keep");
        }
        if (plan_.reopen_after_close_keep && open() && decodable) {
            read(1, row_read, 0);
        }
    }

  private:
    // A read without progress into a buffer of the driver's; what it answers.
    int32_t read_into(uint8_t *buffer, int32_t count, int32_t row_bytes, int32_t skip) {
        const std::string before = error_text();
        const int32_t result = TWDLread_rows(handle_, buffer, count, row_bytes, skip, nullptr);
        check_result(result, {RES_OK, RES_FILE_ERROR}, "TWDLread_rows", before);
        return result;
    }

    bool open() {
        const std::string before = error_text();
        const int32_t result = TWDLopen(handle_, 0);
        check_result(result, {RES_OK, RES_OPEN_ERROR, RES_FILE_ERROR}, "TWDLopen", before);
        return result == RES_OK;
    }

    void read(int32_t count, int32_t row_bytes, int32_t skip) {
        const int64_t n = int64_t(count) * row_bytes;
        const bool refused = count < 0 || row_bytes < 0 || skip < 0 || n > INT32_MAX;
        guarded buffer(refused ? 0 : size_t(n));
        guarded_record<status_info> status;
        progress_state state{0, plan_.cancel_at_report};
        if (plan_.progress_interval != 0) {
            status.get()->proc = progress;
            status.get()->interval = plan_.progress_interval;
            status.get()->total = uint32_t(std::max<int64_t>(n, 1));
            status.get()->proc_arg1 = reinterpret_cast<twdl_value>(&state);
        }
        const std::string before = error_text();
        const int32_t result =
            TWDLread_rows(handle_, buffer.data(), count, row_bytes, skip, status.get());
        buffer.check("TWDLread_rows");
        status.check("TWDLread_rows");
        check_result(result,
                     {RES_OK, RES_FILE_ERROR, RES_NO_MEMORY, RES_UNSUPPORTED, RES_CANCELLED},
                     "TWDLread_rows", before);
        if (refused && result != RES_UNSUPPORTED) {
            violation("request outside the interface not refused", "TWDLread_rows");
        }
        if (result == RES_CANCELLED && plan_.progress_interval == 0) {
            violation("cancel without a progress procedure", "TWDLread_rows");
        }
    }

    testhost::mem_file &file_;
    const plan &plan_;
    twdl_handle handle_;
    int32_t height_ = 0;
};

}  // namespace

void violation(const char *what, const char *call) {
    std::fprintf(stderr, "fuzz host: %s (%s)\n", what, call);
    std::abort();
}

void run(const uint8_t *data, size_t size, const plan &p) {
    std::vector<uint8_t> bytes(size_t(p.base), 0xEE);
    bytes.insert(bytes.end(), data, data + size);

    guarded signature(2, 0);
    if (size > 0) {
        std::memcpy(signature.data(), data, std::min<size_t>(size, 2));
    }
    const int32_t verified = TWDLverify_img(signature.data(), 0, 0);
    signature.check("TWDLverify_img");
    if (verified != 0 && verified != 1) {
        violation("verify answered neither 0 nor 1", "TWDLverify_img");
    }

    const size_t live_before = twp_global_live_count();
    twp_global_fail_after(p.allocations_before_failure);
    testhost::set_misuse_handler(violation);
    testhost::mem_file file(std::move(bytes));
    file.record = false;
    file.log_getc = false;
    file.getc_at_end = p.host.getc_at_end;
    file.read_caps = p.host.read_caps;
    file.caps_are_results = p.host.caps_are_results;
    file.seek_fail_every = p.host.seek_fail_every;
    file.open_result = p.host.reopen_fails ? 0 : 1;
    guarded_record<twdl_handle> handle;
    const std::string before = error_text();
    const int32_t init =
        TWDLinit_image(file.name(), handle.get(), file.open_handle(), p.base, 0, file.procs());
    handle.check("TWDLinit_image");
    check_result(init, {RES_OK, RES_FILE_ERROR, RES_NO_MEMORY}, "TWDLinit_image", before);
    if (init != RES_OK) {
        twp_global_fail_after(-1);
        if (file.is_open()) {
            violation("file left open after a failed TWDLinit_image", "TWDLinit_image");
        }
        if (twp_global_live_count() != live_before) {
            violation("block left allocated after a failed TWDLinit_image", "TWDLinit_image");
        }
        return;
    }
    const twdl_handle image = *handle.get();

    // Each successful build hands over a block of its own; the second one is
    // the one the rows are read with.
    void *header = nullptr;
    int32_t built = RES_OK;
    guarded_record<dib_info> info;
    for (int i = 0; i < 2 && built == RES_OK; ++i) {
        if (header != nullptr && twp_global_free(twp_global_handle(header)) != 0) {
            violation("header block could not be freed", "twp_global_free");
        }
        header = nullptr;
        built = TWDLbuildDIBhead(image, info.get());
        info.check("TWDLbuildDIBhead");
        check_result(built, {RES_OK, RES_FILE_ERROR, RES_UNSUPPORTED, RES_NO_MEMORY},
                     "TWDLbuildDIBhead", before);
        if (built == RES_OK) {
            header = info.get()->header;
        }
    }
    if (built == RES_OK) {
        const geometry g = check_header_block(*info.get());
        // A core header has no compression field; a misbehaving host may have
        // handed the module other bytes than these.
        const bool faithful = p.host.read_caps.empty() && p.host.seek_fail_every == 0;
        int64_t compression = -1;
        // The extended module converts 16- and 32-bit pixels: its rows are
        // not the file's bytes.
        bool converted = false;
        // A bitmap array's bitmap has its headers inside the array; its
        // bfOffBits counts from the array's start.
        size_t element = 0;
        if (kExtendedModule && size >= 2 && data[0] == 'B' && data[1] == 'A') {
            const twbmp::bitmap_array_scan scan =
                twbmp::scan_bitmap_array([data, size](uint32_t offset, uint8_t *dst, uint32_t n) {
                    const size_t got = offset < size ? std::min<size_t>(n, size - offset) : 0;
                    std::memcpy(dst, data + offset, got);
                    return uint32_t(got);
                });
            element = scan.chosen_offset;
        }
        if (faithful && element + twbmp::kFileHeaderSize <= size) {
            // As the module reads them: bytes past the end of the file are 0.
            uint8_t fields[twbmp::kBiCompression + 4] = {};
            std::memcpy(fields, data + element + twbmp::kFileHeaderSize,
                        std::min<size_t>(size - element - twbmp::kFileHeaderSize, sizeof fields));
            const uint32_t info_size = le32(fields + twbmp::kBiSize);
            // OS/2 headers shorter than 20 bytes have no compression field,
            // and bit fields are uncompressed rows, in the extended module.
            const bool core = info_size == twbmp::kCoreHeaderSize;
            const bool no_field =
                core || (kExtendedModule && info_size < twbmp::kBiCompression + 4);
            compression =
                no_field ? twbmp::kCompressionNone : int64_t(le32(fields + twbmp::kBiCompression));
            const bool os2 = twbmp::is_os2_header_size(info_size);
            if (kExtendedModule && os2 &&
                (compression == twbmp::kOs2CompressionHuffman1D ||
                 compression == twbmp::kOs2CompressionRle24)) {
                compression += kOs2CodedRows;
            } else if (kExtendedModule && (compression == twbmp::kCompressionBitFields ||
                                           compression == twbmp::kCompressionAlphaBitFields)) {
                compression = twbmp::kCompressionNone;
            }
            const uint32_t bits = le16(fields + twbmp::kBiBitCount);
            converted = kExtendedModule && !core && (bits == 16 || bits == 32 || bits == 64);
        }
        session s(file, p, image);
        s.set_height(info.get()->height);
        if (faithful && !converted && p.allocations_before_failure < 0 &&
            size >= twbmp::kFileHeaderSize) {
            const file_view view{file.bytes,
                                 int64_t(p.base) + le32(data + element + twbmp::kBfOffBits)};
            s.compare_paths(g, compression, info.get()->width, view);
        }
        s.read_strips(g, compression);
    }

    twp_global_fail_after(-1);
    if (header != nullptr && twp_global_free(twp_global_handle(header)) != 0) {
        violation("header block could not be freed", "twp_global_free");
    }
    check_result(TWDLclose_image(image), {RES_OK}, "TWDLclose_image", "");
    if (file.is_open()) {
        violation("file open after TWDLclose_image", "TWDLclose_image");
    }
    if (twp_global_live_count() != live_before) {
        violation("block left allocated after TWDLclose_image", "TWDLclose_image");
    }
    if (TWDLimg_name(image, 0) != RES_BAD_HANDLE || TWDLclose_image(image) != RES_BAD_HANDLE) {
        violation("freed handle still accepted", "TWDLimg_name");
    }
}

}  // namespace fuzzdrive
