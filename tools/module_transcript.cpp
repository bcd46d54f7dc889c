// A behaviour transcript of a module: what it answers, what it asks of the
// host and what it delivers, for a fixed sequence of operations on each file
// under a fixed set of host behaviours. Two builds of the module that print
// the same lines behave the same to a host.
//
//   module_transcript [--verbose] MODULE_PATH FILE...
//       one line per file and host behaviour: "FILE BEHAVIOUR DIGEST", the
//       digest a 64-bit FNV-1a of the transcript; --verbose prints the
//       transcript itself before each line.
//   module_transcript --fixtures DIR
//       writes the tool's own input files into DIR.
#include <dlfcn.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bmp_writer.h"
#include "scripted_host.h"
#include "twdl_bmp.h"
#include "twdl_platform.h"

namespace {

using testbmp::bmp_layout;
using testbmp::bytes;

// The tool never hands the module a buffer above this, so that a file that
// declares huge dimensions costs at most about twice this much memory.
constexpr int64_t kMaxBuffer = int64_t(32) << 20;
// Rows passed to TWDLset_row stay at or below this: a module may walk the
// run-length codes row by row up to the requested one.
constexpr int32_t kMaxSetRow = 100000;
// The whole-image read under a host whose getc never ends: every row past
// the codes costs the module an end of line.
constexpr int64_t kMaxRowsEndlessGetc = 64;
// Filler before the file in the run at a nonzero base.
constexpr int32_t kBase = 7;

// Filled by load, which reports failure if a single name is missing, so the session calls through
// these pointers without testing for null.
struct module_ops {
    TWDLverify_img_fn verify_img = nullptr;
    TWDLinit_image_fn init_image = nullptr;
    TWDLopen_fn open = nullptr;
    TWDLclose_keep_fn close_keep = nullptr;
    TWDLclose_image_fn close_image = nullptr;
    TWDLbuildDIBhead_fn build_dib_head = nullptr;
    TWDLread_rows_fn read_rows = nullptr;
    TWDLset_row_fn set_row = nullptr;
    TWDLimg_name_fn img_name = nullptr;
    TWDLset_ext_fn set_ext = nullptr;
    TWDLerror_string_fn error_string = nullptr;
    TWDLget_ver_fn get_ver = nullptr;
    TWDLprint_fn print = nullptr;
    TWDLrender_fn render = nullptr;
    TWDLescape_fn escape = nullptr;
    WEP_fn wep = nullptr;
};

// Fn is deduced from the field passed in, and nothing checks it against the symbol's real
// signature: the name and the field have to be paired correctly by hand in load. On failure fn
// keeps its old value.
template <class Fn>
bool look_up(void *lib, const char *name, Fn &fn) {
    void *p = dlsym(lib, name);
    if (p == nullptr) {
        std::fprintf(stderr, "module_transcript: %s not exported\n", name);
        return false;
    }
    // dlsym answers an object pointer; POSIX guarantees that it converts.
    static_assert(sizeof(Fn) == sizeof(void *), "function pointers are object-sized");
    std::memcpy(&fn, &p, sizeof fn);
    return true;
}

bool load(const char *path, module_ops &m) {
    // RTLD_NOW resolves the module's function references here, so a missing dependency fails the
    // load instead of a call in the middle of a transcript. RTLD_LOCAL keeps its symbols out of
    // later lookups by other libraries. The handle is not kept, so the module stays mapped until
    // the process ends and the pointers in m stay valid.
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        std::fprintf(stderr, "module_transcript: %s\n", dlerror());
        return false;
    }
    bool ok = true;
    // look_up stands on the left of && so that it runs even after an earlier failure; one run then
    // reports all the missing names.
    ok = look_up(lib, "TWDLverify_img", m.verify_img) && ok;
    ok = look_up(lib, "TWDLinit_image", m.init_image) && ok;
    ok = look_up(lib, "TWDLopen", m.open) && ok;
    ok = look_up(lib, "TWDLclose_keep", m.close_keep) && ok;
    ok = look_up(lib, "TWDLclose_image", m.close_image) && ok;
    ok = look_up(lib, "TWDLbuildDIBhead", m.build_dib_head) && ok;
    ok = look_up(lib, "TWDLread_rows", m.read_rows) && ok;
    ok = look_up(lib, "TWDLset_row", m.set_row) && ok;
    ok = look_up(lib, "TWDLimg_name", m.img_name) && ok;
    ok = look_up(lib, "TWDLset_ext", m.set_ext) && ok;
    ok = look_up(lib, "TWDLerror_string", m.error_string) && ok;
    ok = look_up(lib, "TWDLget_ver", m.get_ver) && ok;
    ok = look_up(lib, "TWDLprint", m.print) && ok;
    ok = look_up(lib, "TWDLrender", m.render) && ok;
    ok = look_up(lib, "TWDLescape", m.escape) && ok;
    ok = look_up(lib, "WEP", m.wep) && ok;
    return ok;
}

// The running hash goes in and comes out, so that calls chain: hashing two pieces in turn equals
// hashing them joined. With n = 0 the hash comes back unchanged.
uint64_t fnv1a(uint64_t h, const void *data, size_t n) {
    const auto *p = static_cast<const uint8_t *>(data);
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001B3ull;
    }
    return h;
}

constexpr uint64_t kFnvBasis = 0xCBF29CE484222325ull;

// FNV-1a over 64-bit words, for the pixel buffers: a few megabytes per read
// of a wide image would cost the byte-wise loop most of the run.
uint64_t buffer_hash(const bytes &data) {
    uint64_t h = kFnvBasis;
    size_t i = 0;
    for (; i + 8 <= data.size(); i += 8) {
        uint64_t word;
        // The word is taken in the machine's byte order, so hashes compare only between machines
        // of the same endianness. memcpy avoids any demand on alignment.
        std::memcpy(&word, data.data() + i, 8);
        h = (h ^ word) * 0x100000001B3ull;
        // Multiplication carries differences only towards the high bits; folding the high bits
        // down lets them reach the low bits of the next round.
        h ^= h >> 29;
    }
    // The last 0 to 7 bytes go through the byte-wise loop: 21 bytes are two words and then five
    // single bytes.
    return fnv1a(h, data.data() + i, data.size() - i);
}

// Zero padding gives a fixed 16 digits, so digests line up and compare as text; the 17th byte of
// the array is the terminator.
std::string hex64(uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, v);
    return text;
}

std::string hex_bytes(const uint8_t *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// The transcript of one file under one behaviour: hashed line by line, and
// printed as it goes with --verbose.
class transcript {
  public:
    explicit transcript(bool verbose) : verbose_(verbose) {}
    void line(const std::string &text) {
        hash_ = fnv1a(hash_, text.data(), text.size());
        // The line end is hashed too, so that the lines "ab", "c" and the lines "a", "bc" give
        // different digests.
        hash_ = fnv1a(hash_, "\n", 1);
        // Printing has no part in the hash: a digest is the same with and without --verbose.
        if (verbose_) {
            std::fwrite(text.data(), 1, text.size(), stdout);
            std::fputc('\n', stdout);
        }
    }
    uint64_t digest() const { return hash_; }

  private:
    bool verbose_;
    uint64_t hash_ = kFnvBasis;
};

// One set of host faults. setup runs after the file's contents are in place and before the host
// opens it; endless_getc makes after_init skip the whole-image read of tall images.
struct behaviour {
    const char *name;
    void (*setup)(testhost::mem_file &);
    bool endless_getc;
};

// The order here is the order of the output lines for each file, and the names are printed in
// them, so outputs are comparable line by line only when both runs used the same table.
const behaviour kBehaviours[] = {
    {"plain", [](testhost::mem_file &) {}, false},
    {"caps",
     [](testhost::mem_file &f) {
         f.read_caps = {1, 3, 0, 7};
         f.caps_are_results = false;
     },
     false},
    {"results",
     [](testhost::mem_file &f) {
         f.read_caps = {5, -1, 0};
         f.caps_are_results = true;
     },
     false},
    {"seekfail", [](testhost::mem_file &f) { f.seek_fail_every = 4; }, false},
    {"getc0", [](testhost::mem_file &f) { f.getc_at_end = 0; }, true},
    // The first open is the host's own (open_handle); only reopens fail.
    {"noreopen", [](testhost::mem_file &f) { f.open_result = 0; }, false},
};

// One run of the sequence: one file at one base under one behaviour.
class session {
  public:
    session(const module_ops &m, transcript &t, testhost::mem_file &f, const behaviour &b)
        : m_(m), t_(t), f_(f), b_(b) {
        // Moves the calls into the transcript while an operation runs, so
        // that a long run of getc calls does not pile up in memory.
        f_.on_call = [this](const std::string &) {
            if (f_.calls.size() >= 4096) {
                flush_calls();
            }
        };
    }
    // The callback captures this, and the file outlives the session, so the callback has to go
    // with it.
    ~session() { f_.on_call = nullptr; }
    session(const session &) = delete;
    session &operator=(const session &) = delete;

    void run(const bytes &file, int32_t base);

  private:
    // Writes the logged host calls and empties the log, so that each call appears once. Running it
    // before any other line is written keeps calls, progress lines and results in the order they
    // happened.
    void flush_calls() {
        for (const testhost::call &c : f_.calls) {
            t_.line("  " + c.str());
        }
        f_.clear_log();
    }

    // Ends an operation: the host calls, the result, the error text and
    // where the host's file stands.
    int32_t done(int32_t result) {
        // The module's call was evaluated as the argument, so its host calls are complete by now
        // and belong above the result line.
        flush_calls();
        char text[512];
        std::memset(text, 0, sizeof text);
        m_.error_string(text, int32_t(sizeof text));
        // A module that fills the whole buffer without a terminator would otherwise send the
        // string concatenation below past the array.
        text[sizeof text - 1] = 0;
        t_.line("  = " + std::to_string(result) + " err='" + text +
                "' file=" + (f_.is_open() ? "open pos=" + std::to_string(f_.position) : "closed"));
        return result;
    }

    // Calls still in the log, such as any made by error_string inside done, are written before the
    // heading so that they are not counted to the new operation.
    void begin(const std::string &what) {
        flush_calls();
        t_.line(what);
    }

    int32_t build_dib_head(const char *label);
    int32_t read(int64_t count, int64_t row_bytes, int64_t skip, const char *progress = nullptr,
                 int cancel_at = 0);
    void set_row_then_read(int64_t row);
    void after_init();

    // Static because the module takes a plain function pointer; it finds its session through
    // current_.
    static int32_t TWDL_CALL progress(twdl_value arg1, int32_t percent, twdl_value arg3);

    const module_ops &m_;
    transcript &t_;
    testhost::mem_file &f_;
    const behaviour &b_;
    twdl_handle handle_ = 0;
    // What TWDLbuildDIBhead delivered, for the read requests.
    bool have_dib_ = false;
    int32_t width_ = 0, height_ = 0;
    int bits_ = 0;
    int64_t stride_ = 0;
    // Progress calls left until one answers 0 to cancel; 0 means that no call cancels.
    int calls_to_cancel_ = 0;

    // Set by read only around the module's read_rows call. One plain static is enough because
    // transcribe joins each worker thread before it starts the next.
    static session *current_;
};

session *session::current_ = nullptr;

int32_t TWDL_CALL session::progress(twdl_value arg1, int32_t percent, twdl_value arg3) {
    session *s = current_;
    s->flush_calls();
    // With a count of 2 the first call takes it to 1 and answers 1, the second takes it to 0 and
    // answers 0, and later calls find it at 0 and answer 1 again.
    const bool cancel = s->calls_to_cancel_ > 0 && --s->calls_to_cancel_ == 0;
    s->t_.line("  progress(" + std::to_string(arg1) + "," + std::to_string(percent) + "," +
               std::to_string(arg3) + ")=" + (cancel ? "0" : "1"));
    return cancel ? 0 : 1;
}

// Asks the module for the image's header, logs everything it delivered and keeps the geometry that
// the later read requests are sized from. The geometry is replaced only on RES_OK with a full
// header; otherwise the earlier values stand.
int32_t session::build_dib_head(const char *label) {
    dib_info info;
    // Recognisable starting values: a field the module leaves alone shows up in the transcript as
    // the value set here.
    info.user = 0x5A5A;
    info.header = nullptr;
    info.reserved = -1;
    info.width = -2;
    info.height = -3;
    begin(std::string("buildDIBhead ") + label);
    const int32_t r = done(m_.build_dib_head(handle_, &info));
    std::string fields =
        "  dib user=" + std::to_string(info.user) + " reserved=" + std::to_string(info.reserved) +
        " width=" + std::to_string(info.width) + " height=" + std::to_string(info.height);
    if (info.header == nullptr) {
        t_.line(fields + " header=null");
        return r;
    }
    // The module hands over a pointer into a global memory block, and the caller has to free it.
    // The handle is recovered from the pointer, the size and the contents are read while the block
    // lives, and the block is freed whatever the result was.
    const twp_mem block = twp_global_handle(info.header);
    const size_t size = twp_global_size(block);
    t_.line(fields + " header_size=" + std::to_string(size));
    t_.line("  header " + hex_bytes(static_cast<const uint8_t *>(info.header), size));
    // The size test keeps the copy below within the block when a module delivers less than a
    // BITMAPINFOHEADER.
    if (r == RES_OK && size >= sizeof(BITMAPINFOHEADER)) {
        BITMAPINFOHEADER bih;
        std::memcpy(&bih, info.header, sizeof bih);
        have_dib_ = true;
        width_ = info.width;
        height_ = info.height;
        bits_ = bih.biBitCount;
        // Rows are padded to whole 32-bit words: 13 pixels of 4 bits are 52 bits, (52 + 31) / 32 =
        // 2 words, so 8 bytes. The arithmetic is 64-bit because bits times a large width does not
        // fit in 32.
        stride_ = (int64_t(bits_) * width_ + 31) / 32 * 4;
    }
    twp_global_free(block);
    return r;
}

// Makes one read request with a buffer of count * row_bytes bytes and one guard byte, then logs
// the result and a hash of the buffer. progress_kind is null for a plain request; otherwise it
// labels the request and selects how the status block is filled.
int32_t session::read(int64_t count, int64_t row_bytes, int64_t skip, const char *progress_kind,
                      int cancel_at) {
    // Clamp the request to the tool's buffer limit; a refused request
    // (negative values) needs no buffer.
    if (count > 0 && row_bytes > 0 && count * row_bytes > kMaxBuffer) {
        // The row count is kept and the row length cut: 3 rows of 20000000 bytes become 3 rows of
        // 33554432 / 3 = 11184810 bytes, which is just inside the limit.
        row_bytes = std::max<int64_t>(1, kMaxBuffer / count);
    }
    // Requests are computed in 64 bits, and a value such as a huge stride plus 4 may not fit the
    // module's 32-bit arguments. Clamping saturates it where a plain cast could turn it into some
    // unrelated value; the label shows the clamped numbers.
    const auto c32 = int32_t(std::clamp<int64_t>(count, INT32_MIN, INT32_MAX));
    const auto r32 = int32_t(std::clamp<int64_t>(row_bytes, INT32_MIN, INT32_MAX));
    const auto s32 = int32_t(std::clamp<int64_t>(skip, INT32_MIN, INT32_MAX));
    const int64_t size = count > 0 && row_bytes > 0 ? count * row_bytes : 0;
    // The fixed filler keeps the hash repeatable and makes the bytes the module did not write
    // count in it. The extra byte also means that a request of size 0 still passes a valid
    // pointer.
    bytes buffer(size_t(size) + 1, 0xA5);

    status_info status;
    std::memset(&status, 0, sizeof status);
    std::string label =
        "read_rows(" + std::to_string(c32) + "," + std::to_string(r32) + "," + std::to_string(s32);
    if (progress_kind != nullptr) {
        label += std::string(",") + progress_kind + ")";
        // Only the first letter counts: "null" gives a filled status without a callback, while
        // "progress" and "cancel" install it.
        status.proc = progress_kind[0] == 'n' ? nullptr : &session::progress;
        // Half a row, with the row counted as at most 64 bytes, and at least 1: a row of 8 bytes
        // gives 4, a row of 100 gives 32.
        status.interval = uint32_t(std::max<int64_t>(1, std::min<int64_t>(row_bytes, 64) / 2));
        status.total = uint32_t(std::max<int64_t>(1, std::min<int64_t>(size, UINT32_MAX)));
        // Nonzero starting values, so that the status line after the read shows whether the module
        // reset them, added to them or left them.
        status.done = 3;
        status.pending = 1;
        status.proc_arg1 = 11;
        status.proc_arg3 = 33;
        calls_to_cancel_ = cancel_at;
    } else {
        label += ")";
    }
    begin(label);
    current_ = this;
    const int32_t r = done(m_.read_rows(handle_, buffer.data(), c32, r32, s32, &status));
    current_ = nullptr;
    // A read with fewer progress calls than cancel_at leaves a remainder, which would otherwise
    // cancel a later read.
    calls_to_cancel_ = 0;
    // The byte past the buffer shows a write beyond count * row_bytes.
    t_.line("  buffer " + std::to_string(size) + " " + hex64(buffer_hash(buffer)) +
            (buffer[size_t(size)] == 0xA5 ? "" : " OVERRUN"));
    // The status block is logged only when it was filled above.
    if (progress_kind != nullptr) {
        t_.line("  status interval=" + std::to_string(status.interval) +
                " total=" + std::to_string(status.total) + " done=" + std::to_string(status.done) +
                " pending=" + std::to_string(status.pending) + " arg1=" +
                std::to_string(status.proc_arg1) + " arg3=" + std::to_string(status.proc_arg3));
    }
    return r;
}

// The one-row read after the call makes the position visible: its buffer hash shows which row the
// module delivers next. The caller keeps row between -1 and kMaxSetRow, so the cast loses nothing.
void session::set_row_then_read(int64_t row) {
    begin("set_row(" + std::to_string(row) + ")");
    done(m_.set_row(handle_, int32_t(row)));
    read(1, stride_, 0);
}

void session::run(const bytes &file, int32_t base) {
    {
        // The signature check reads two bytes; a shorter file is padded.
        uint8_t first[2] = {0, 0};
        std::copy_n(file.begin(), std::min<size_t>(2, file.size()), first);
        begin("verify_img(" + hex_bytes(first, 2) + ")");
        done(m_.verify_img(first, 0, 0));
    }
    // With base 7 the file's first byte stands at position 7. A module that forgets to add the
    // base reads 0xEE filler, and the transcript changes.
    f_.bytes.assign(size_t(base), 0xEE);
    f_.bytes.insert(f_.bytes.end(), file.begin(), file.end());
    b_.setup(f_);
    const twdl_value fh = f_.open_handle();
    // Drops what the host's own open left in the log; from here on the log holds the module's
    // calls.
    f_.clear_log();
    begin("init_image(base=" + std::to_string(base) + ")");
    handle_ = 0;
    const int32_t r =
        done(m_.init_image(f_.name(), &handle_, fh, base, 0, testhost::mem_file::procs()));
    // Just zero or nonzero is recorded, since the raw value of a handle need not agree between two
    // builds that behave the same.
    t_.line(std::string("  handle ") + (handle_ == 0 ? "0" : "set"));
    if (r == RES_OK) {
        after_init();
    } else {
        // Uses whatever init_image left in handle_ after refusing the file, which may still be the
        // 0 set above.
        begin("img_name(refused handle)");
        done(m_.img_name(handle_, 0));
    }
    if (f_.is_open()) {
        // The module must have closed the file; a later run needs it closed.
        t_.line("  host file left open");
        // The tool closes the file itself here and clears the log, so that this close is not taken
        // for one of the module's.
        testhost::mem_file::procs()->close(f_.open_file);
        f_.clear_log();
    }
}

// The fixed sequence for an accepted file. The order is part of the transcript: geometry first
// because the reads are sized from it, then reads and row positions, then closing and reopening,
// the calls that need no image, and last the same calls on a closed handle. Moving, adding or
// dropping a step changes the digests.
void session::after_init() {
    have_dib_ = false;
    build_dib_head("1");
    // The second call shows whether the first one changed anything in the module; the two should
    // be compared in the transcript, not assumed equal.
    build_dib_head("2");
    if (!have_dib_) {
        // Without the image's geometry, a plain request of one small row.
        stride_ = 16;
        height_ = 1;
    }
    // A top-down image has a negative height. The value is widened before the sign is changed
    // because -INT32_MIN does not fit in 32 bits: it becomes 2147483648 rows here.
    const int64_t rows = height_ < 0 ? -int64_t(height_) : int64_t(height_);
    const int64_t stride = stride_;
    if (have_dib_) {
        // An accepted image of 200000 rows of 4 bytes takes 800000 bytes and is read whole under
        // most hosts, but under the endless getc it exceeds 64 rows and is skipped. The skip is
        // logged, so it counts in the digest.
        if (rows * stride <= kMaxBuffer && (!b_.endless_getc || rows <= kMaxRowsEndlessGetc)) {
            read(rows, stride, 0);
        } else {
            t_.line("whole read skipped");
        }
        begin("open");
        done(m_.open(handle_, 0));
        // No open in between, so the transcript shows how one strip follows another. The requests
        // add up to six rows, more than some of the images have.
        for (int64_t n : {1, 2, 3}) {
            read(n, stride, 0);
        }
        begin("open");
        done(m_.open(handle_, 0));
        // Requests that do not match a whole row: half a row with a skip of 1, rows of no bytes, a
        // row 8 bytes longer than the stride, and a skip 4 bytes beyond it.
        read(1, stride / 2, 1);
        read(2, 0, 0);
        read(1, stride + 8, 0);
        read(1, 4, stride + 4);
        begin("open");
        done(m_.open(handle_, 0));
        // Each of the three arguments is negative in turn. For the first two, read allocates just
        // the guard byte, so any write at all shows as an overrun.
        read(-1, stride, 0);
        read(1, -4, 0);
        read(1, stride, -1);
        // One row more than the image holds. The limit keeps this request at 64 rows or fewer,
        // which is bearable under the endless getc as well.
        if (rows < kMaxRowsEndlessGetc) {
            read(rows + 1, stride, 0);
        }
        // Up to four rows, read first with callbacks that let it finish, then cancelled at the
        // second callback; the open before each keeps them separate.
        const int64_t strip = std::min<int64_t>(rows, 4);
        begin("open");
        done(m_.open(handle_, 0));
        read(strip, stride, 0, "progress");
        begin("open");
        done(m_.open(handle_, 0));
        read(strip, stride, 0, "cancel", 2);
        begin("open");
        done(m_.open(handle_, 0));
        read(1, stride, 0, "null");
        // For 5 rows the positions are 0, 1, 2, 4, 5, -1 and 100000, so the last row and the first
        // one past it are both tried. Small images repeat some values, and the repeats are run.
        // For 200000 rows only 0, 1 and -1 remain.
        for (int64_t row :
             {int64_t(0), int64_t(1), rows / 2, rows - 1, rows, int64_t(-1), int64_t(kMaxSetRow)}) {
            // A row the module would have to walk to stays out when the
            // image has that many; -1 is refused before any walk.
            if (row > kMaxSetRow || (row == kMaxSetRow && rows > kMaxSetRow)) {
                continue;
            }
            set_row_then_read(row);
        }
    } else {
        begin("open");
        done(m_.open(handle_, 0));
        read(1, stride, 0);
    }
    begin("close_keep");
    done(m_.close_keep(handle_));
    // A read between close_keep and the reopen shows what the module answers while the file is
    // closed; the same read after the reopen gives the comparison. Under "noreopen" the host
    // refuses that reopen.
    read(1, stride, 0);
    begin("open(reopen)");
    done(m_.open(handle_, 0));
    read(1, stride, 0);
    begin("img_name");
    done(m_.img_name(handle_, 0));
    begin("set_ext(bmp)");
    done(m_.set_ext(0, "bmp"));
    begin("get_ver");
    const char *version = m_.get_ver();
    // get_ver answers a string and no result code, so the constant 0 only completes the entry with
    // its host calls and error text.
    done(0);
    t_.line(std::string("  version '") + (version == nullptr ? "(null)" : version) + "'");
    begin("print");
    done(m_.print(0, 0, 0, 0));
    begin("render");
    done(m_.render(0, 0, 0, 0));
    begin("escape");
    done(m_.escape(0, 0, 0, 0));
    {
        // A short buffer: the text cut to fit with its terminating zero.
        char text[8];
        // All eight bytes go into the transcript. If the module keeps to its limit of 4, the last
        // four still read 78, the code of 'x'.
        std::memset(text, 'x', sizeof text);
        begin("error_string(4)");
        const int32_t r = m_.error_string(text, 4);
        // Written before done, which calls error_string itself with its own, larger buffer.
        t_.line("  text " + hex_bytes(reinterpret_cast<const uint8_t *>(text), sizeof text));
        done(r);
    }
    begin("WEP");
    // The image handle is still open at this point, so close_image below also shows what a call
    // after WEP does.
    m_.wep(0);
    done(0);
    begin("close_image");
    // handle_ keeps its value after this, and the calls below pass that closed handle on purpose.
    done(m_.close_image(handle_));
    // The handle is dead now.
    begin("img_name(dead)");
    done(m_.img_name(handle_, 0));
    read(1, stride, 0);
    begin("set_row(dead)");
    done(m_.set_row(handle_, 0));
    begin("open(dead)");
    done(m_.open(handle_, 0));
    begin("close_keep(dead)");
    done(m_.close_keep(handle_));
    build_dib_head("dead");
    begin("close_image(dead)");
    done(m_.close_image(handle_));
}

bool read_file(const std::string &path, bytes &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// Prints one digest line per file and behaviour. A file that cannot be read is reported and
// skipped, the others still run, and the result is 2; a module that does not load ends the run at
// once with 2.
int transcribe(bool verbose, const char *module_path, const std::vector<std::string> &files) {
    module_ops m;
    if (!load(module_path, m)) {
        return 2;
    }
    int status = 0;
    for (const std::string &path : files) {
        bytes file;
        if (!read_file(path, file)) {
            std::fprintf(stderr, "module_transcript: cannot read %s\n", path.c_str());
            status = 2;
            continue;
        }
        for (const behaviour &b : kBehaviours) {
            if (verbose) {
                std::printf("== %s %s\n", path.c_str(), b.name);
            }
            // One transcript covers both bases, so a difference at either of them changes the
            // single digest.
            transcript t(verbose);
            // A thread of its own: the error slot is the thread's, so that
            // each transcript starts with an empty one whatever ran before.
            std::thread worker([&] {
                for (const int32_t base : {0, kBase}) {
                    // A new host file for each base, so that caps, fault counters and contents do
                    // not carry over. It is declared before the session because the session's
                    // destructor still uses it.
                    testhost::mem_file f(bytes{});
                    session s(m, t, f, b);
                    s.run(file, base);
                }
            });
            // The join comes before the digest is read, as the worker writes to t, and before the
            // next worker starts, as session::current_ is shared.
            worker.join();
            std::printf("%s %s %s\n", path.c_str(), b.name, hex64(t.digest()).c_str());
        }
    }
    return status;
}

// The tool's own inputs: every form the writer makes, the headers the
// module refuses, and truncated copies of each.
std::vector<std::pair<std::string, bytes>> fixtures() {
    std::vector<std::pair<std::string, bytes>> out;
    const auto add = [&out](const std::string &name, const bmp_layout &s) {
        out.emplace_back(name, testbmp::make_bmp(s));
    };
    // A width of 13 fills no whole 32-bit word at any of these depths, so that rows end in
    // padding: at 1 bit, 13 of 32 bits are used, and at 8 bits, 13 of 16 bytes.
    for (int bits : {1, 2, 4, 8}) {
        const std::string b = std::to_string(bits);
        add("indexed" + b, testbmp::indexed_layout(bits, 13, 5));
        add("indexed" + b + "_top_down", testbmp::indexed_layout(bits, 13, 5, true));
        add("indexed" + b + "_wide", testbmp::indexed_layout(bits, 67, 2, false, 3));
        bmp_layout core = testbmp::indexed_layout(bits, 11, 3);
        core.info_size = 12;
        add("core" + b, core);
    }
    for (bool top_down : {false, true}) {
        bmp_layout s;
        s.width = 7;
        s.height = top_down ? -4 : 4;
        s.bits = 24;
        // 7 pixels of 3 bytes make 21 bytes of pattern per row, which the format pads to 24.
        s.pixels = testbmp::pack_rows(24, 7, testbmp::pattern(21, 4, 256, 5), top_down);
        add(top_down ? "rgb24_top_down" : "rgb24", s);
        // Just the bottom-up image gets the 12-byte header, whose 16-bit height is unsigned and
        // cannot express top-down.
        if (!top_down) {
            s.info_size = 12;
            add("core24", s);
        }
    }

    // Run-length images: the writer's codes, then codes written out by hand.
    bmp_layout rle8 = testbmp::indexed_layout(8, 12, 6);
    rle8.compression = 1;
    rle8.pixels = testbmp::encode_rle8(testbmp::pattern(12, 6, 256));
    add("rle8", rle8);
    // Traced for rle8_delta: three 7s, then 1 2 3 as an absolute run and its filler byte, which
    // leaves x = 6. The delta 2, 1 moves to x = 8 in the next row, where two 9s follow; after an
    // end of line come four 5s and the end of bitmap.
    const std::pair<const char *, bytes> rle8_codes[] = {
        // Runs, an absolute run of odd length with its filler, a delta
        // across rows, end of line and end of bitmap.
        {"rle8_delta", {3, 7, 0, 3, 1, 2, 3, 0, 0, 2, 2, 1, 2, 9, 0, 0, 4, 5, 0, 1}},
        {"rle8_early_end", {12, 1, 0, 0, 12, 2, 0, 1}},
        {"rle8_no_end", {12, 1, 0, 0, 12, 2, 0, 0}},
        {"rle8_delta_past_end", {2, 3, 0, 2, 200, 200, 5, 5, 0, 1}},
        {"rle8_run_past_width", {50, 7,  0,  0,  0,  20, 1,  2,  3,  4,  5,  6,  7, 8,
                                 9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 0, 1}},
        {"rle8_cut_absolute", {0, 9, 1, 2, 3}},
        {"rle8_empty", {}},
        {"rle8_only_end", {0, 1}},
    };
    for (const auto &[name, codes] : rle8_codes) {
        // The init-capture is needed because C++17 does not let a lambda capture a structured
        // binding by its plain name.
        add(name, testbmp::with(rle8, [&codes = codes](bmp_layout &s) { s.pixels = codes; }));
    }
    add("rle8_top_down", testbmp::with(rle8, [](bmp_layout &s) { s.height = -s.height; }));
    add("rle8_size_image0", testbmp::with(rle8, [](bmp_layout &s) { s.size_image = 0; }));
    // Here and in rle4_at8 the compression and the bit depth contradict each other; the palette is
    // resized to suit the depth.
    add("rle8_at4", testbmp::with(rle8, [](bmp_layout &s) {
            s.bits = 4;
            s.palette.resize(16);
        }));
    // 200000 rows described by 14 bytes of codes. The row count is above kMaxSetRow, so the
    // session leaves out the far row positions, and the delta jumps 50 rows at once.
    add("rle8_tall", testbmp::with(rle8, [](bmp_layout &s) {
            s.width = 4;
            s.height = 200000;
            s.pixels = {4, 1, 0, 0, 4, 2, 0, 2, 0, 50, 4, 3, 0, 1};
        }));

    bmp_layout rle4 = testbmp::indexed_layout(4, 13, 5);
    rle4.compression = 2;
    rle4.pixels = testbmp::encode_rle4(testbmp::pattern(13, 5, 16));
    add("rle4", rle4);
    // Traced for rle4_delta: 5, 0x12 gives the pixels 1 2 1 2 1. The absolute run of 5 packs 3 4 5
    // 6 7 into three bytes and adds one filler byte to reach an even count.
    const std::pair<const char *, bytes> rle4_codes[] = {
        {"rle4_delta", {5, 0x12, 0, 5,    0x34, 0x56, 0x70, 0,    0, 0, 0, 2,
                        1, 1,    2, 0x11, 0,    4,    0xAB, 0xCD, 0, 0, 0, 1}},
        {"rle4_odd_absolute", {0, 3, 0x12, 0x30, 0, 0, 0, 7, 0x12, 0x34, 0x56, 0x70, 0, 1}},
        {"rle4_early_end", {13, 0x21, 0, 1}},
        {"rle4_no_end", {13, 0x21, 0, 0, 13, 0x43}},
        {"rle4_delta_past_end", {0, 2, 20, 1, 3, 0xFF, 0, 1}},
        {"rle4_run_past_width",
         {40, 0x9A, 0, 0, 0, 30, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1}},
    };
    for (const auto &[name, codes] : rle4_codes) {
        add(name, testbmp::with(rle4, [&codes = codes](bmp_layout &s) { s.pixels = codes; }));
    }
    add("rle4_at8", testbmp::with(rle4, [](bmp_layout &s) {
            s.bits = 8;
            s.palette.resize(256);
        }));
    add("rle4_v5", testbmp::with(rle4, [](bmp_layout &s) { s.info_size = 124; }));

    // 16- and 32-bit pixels behind every header size, with and without bit fields.
    std::vector<std::vector<uint32_t>> pixels(3, std::vector<uint32_t>(5, 0));
    // A fixed start and unsigned arithmetic that wraps at 32 bits give the same pixels on every
    // run, so the fixtures are reproducible.
    uint32_t v = 0x9E3779B9u;
    for (auto &row : pixels) {
        for (auto &p : row) {
            v = v * 1664525u + 1013904223u;
            p = v;
        }
    }
    // Each entry makes two files, one at 16 bits with m16 and one at 32 bits with m32; nullopt
    // means that no masks are given. The zero masks select no bits, and the odd ones have holes
    // or, at 32 bits, overlap.
    const struct {
        const char *name;
        uint32_t info_size, compression;
        std::optional<testbmp::masks4> m16, m32;
    } masked[] = {
        {"40", 40, 0, std::nullopt, std::nullopt},
        {"40_fields", 40, 3, testbmp::k565, testbmp::k888},
        {"40_alpha_fields", 40, 6, testbmp::k4444, testbmp::k8888},
        {"52_fields", 52, 3, testbmp::k555, testbmp::k888},
        {"56_fields", 56, 3, testbmp::k4444, testbmp::k8888},
        {"108", 108, 0, std::nullopt, std::nullopt},
        {"108_fields", 108, 3, testbmp::k565, testbmp::k8888},
        {"124_fields", 124, 3, testbmp::k4444, testbmp::masks4{0x3FF00000, 0xFFC00, 0x3FF, 0}},
        {"os2_16", 16, 0, std::nullopt, std::nullopt},
        {"os2_64", 64, 0, std::nullopt, std::nullopt},
        {"40_zero_fields", 40, 3, testbmp::masks4{0, 0, 0, 0}, testbmp::masks4{0, 0, 0, 0}},
        {"40_odd_fields", 40, 3, testbmp::masks4{0xF0F0, 0x0F00, 0x000F, 0},
         testbmp::masks4{0xFF00FF00, 0x00FF00FF, 0xFF, 0}},
        {"40_jpeg", 40, 4, std::nullopt, std::nullopt},
    };
    for (const auto &m : masked) {
        for (int bits : {16, 32}) {
            const auto &masks = bits == 16 ? m.m16 : m.m32;
            add("rgb" + std::to_string(bits) + "_" + m.name,
                testbmp::masked_layout(bits, m.info_size, m.compression, masks, pixels));
        }
    }
    add("rgb16_top_down", testbmp::masked_layout(16, 40, 3, testbmp::k565, pixels, true));
    add("rgb32_top_down", testbmp::masked_layout(32, 124, 3, testbmp::k8888, pixels, true));
    for (const uint32_t size : {16u, 64u, 108u, 124u}) {
        bmp_layout s = testbmp::indexed_layout(8, 7, 3);
        s.info_size = size;
        add("indexed8_header" + std::to_string(size), s);
    }

    // Palettes and pixel offsets.
    const bmp_layout base8 = testbmp::indexed_layout(8, 6, 3);
    add("palette_cut_short", testbmp::with(base8, [](bmp_layout &s) { s.palette.resize(10); }));
    add("palette_clr_used_short", testbmp::with(base8, [](bmp_layout &s) {
            s.clr_used = 20;
            s.palette.resize(10);
        }));
    add("palette_clr_used_gap", testbmp::with(testbmp::indexed_layout(4, 7, 3), [](bmp_layout &s) {
            s.clr_used = 5;
            s.palette.resize(5);
            s.gap = {9, 9, 9, 9, 9, 9};
        }));
    add("palette_clr_used_huge", testbmp::with(base8, [](bmp_layout &s) { s.clr_used = 1000; }));
    add("palette_clr_used_max", testbmp::with(base8, [](bmp_layout &s) { s.clr_used = ~0u; }));
    add("palette_clr_important",
        testbmp::with(base8, [](bmp_layout &s) { s.clr_important = 300; }));
    // 3 pixels of 3 bytes are 9 bytes, padded to 12, and two rows make the 24 bytes of pixels. The
    // palette is one that a 24-bit image does not need.
    add("palette_24_clr_used", testbmp::with(testbmp::indexed_layout(8, 3, 2), [](bmp_layout &s) {
            s.bits = 24;
            s.clr_used = 2;
            s.palette.resize(2);
            s.pixels = bytes(24, 0x42);
        }));
    // Size of the unchanged file, from which the offsets around its end are derived: five bytes
    // before it, exactly at it and 100 past it. 14 and 54 are the ends of the file header and of a
    // 40-byte info header after it.
    const size_t size8 = testbmp::make_bmp(base8).size();
    for (const auto &[name, off] :
         std::vector<std::pair<std::string, uint32_t>>{{"off_bits_0", 0},
                                                       {"off_bits_14", 14},
                                                       {"off_bits_54", 54},
                                                       {"off_bits_before_end", uint32_t(size8 - 5)},
                                                       {"off_bits_at_end", uint32_t(size8)},
                                                       {"off_bits_past_end", uint32_t(size8 + 100)},
                                                       {"off_bits_max", ~0u},
                                                       {"off_bits_int_max", 0x7FFFFFFFu}}) {
        add(name, testbmp::with(base8, [off = off](bmp_layout &s) { s.off_bits = off; }));
    }
    add("off_bits_gap", testbmp::with(base8, [](bmp_layout &s) {
            s.gap = bytes(9, 0x77);
            s.trailer = bytes(5, 0x66);
        }));

    // Geometry and header fields the module may refuse.
    const auto field = [&](const std::string &name, auto change) {
        add(name, testbmp::with(base8, change));
    };
    field("width0", [](bmp_layout &s) { s.width = 0; });
    field("height0", [](bmp_layout &s) { s.height = 0; });
    field("width_negative", [](bmp_layout &s) { s.width = -6; });
    field("height_min", [](bmp_layout &s) { s.height = INT32_MIN; });
    field("width_max", [](bmp_layout &s) { s.width = INT32_MAX; });
    field("huge_short", [](bmp_layout &s) {
        s.width = 100000;
        s.height = 100000;
    });
    // At 8 bits this is 3 MB of rows, within the tool's buffer limit, so a module that accepts the
    // header is asked for the whole image although the file holds only a few bytes of it.
    field("wide_short", [](bmp_layout &s) {
        s.width = 1 << 20;
        s.height = 3;
    });
    field("tall_short", [](bmp_layout &s) {
        s.width = 2;
        s.height = 300000;
    });
    field("planes2", [](bmp_layout &s) { s.planes = 2; });
    field("bits0", [](bmp_layout &s) { s.bits = 0; });
    field("bits3", [](bmp_layout &s) { s.bits = 3; });
    field("bits64", [](bmp_layout &s) { s.bits = 64; });
    field("compression3_at8", [](bmp_layout &s) { s.compression = 3; });
    field("compression5", [](bmp_layout &s) { s.compression = 5; });
    field("compression_max", [](bmp_layout &s) { s.compression = ~0u; });
    field("info_size0", [](bmp_layout &s) { s.info_size = 0; });
    field("info_size11", [](bmp_layout &s) { s.info_size = 11; });
    field("info_size41", [](bmp_layout &s) { s.info_size = 41; });
    field("info_size200", [](bmp_layout &s) { s.info_size = 200; });
    field("signature_BA", [](bmp_layout &s) { s.signature[1] = 'A'; });
    field("signature_MB", [](bmp_layout &s) {
        s.signature[0] = 'M';
        s.signature[1] = 'B';
    });
    field("size_image_huge", [](bmp_layout &s) { s.size_image = 0xFFFFFFF0u; });
    field("pixels_short", [](bmp_layout &s) { s.pixels.resize(s.pixels.size() / 2); });

    // Truncated copies, each distinct content once.
    std::set<bytes> seen;
    for (const auto &entry : out) {
        // The complete files go in first, so that a cut equal to one of them is not written a
        // second time.
        seen.insert(entry.second);
    }
    // Fixed before the loop because out grows inside it; without this the cuts would be cut again.
    const size_t whole = out.size();
    for (size_t i = 0; i < whole; ++i) {
        // Copies and not references: emplace_back below may move the vector's elements while both
        // are still in use.
        const bytes file = out[i].second;
        const std::string name = out[i].first;
        for (size_t n : {size_t(0), size_t(2), size_t(14), size_t(20), size_t(40), size_t(54),
                         file.size() / 2, file.size() - 1}) {
            if (n >= file.size()) {
                continue;
            }
            bytes cut = testbmp::cut(file, n);
            // Many cuts coincide, for example the empty one, which is kept once as indexed1-cut0.
            // As equal lengths of one file give equal content, this also keeps the names distinct.
            if (seen.insert(cut).second) {
                out.emplace_back(name + "-cut" + std::to_string(n), std::move(cut));
            }
        }
    }
    return out;
}

// Writes every fixture it can: a failure is remembered in ok and reported once at the end, and the
// remaining files are still tried.
bool write_fixtures(const std::string &dir) {
    std::error_code error;
    // The error code is tested and not the return value, which is also false when the directory
    // already exists.
    std::filesystem::create_directories(dir, error);
    bool ok = !error;
    for (const auto &[name, data] : fixtures()) {
        std::ofstream out(std::filesystem::path(dir) / (name + ".bmp"), std::ios::binary);
        out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
        ok = bool(out) && ok;
    }
    if (!ok) {
        std::fprintf(stderr, "module_transcript: cannot write the fixtures into %s\n", dir.c_str());
    }
    return ok;
}

}  // namespace

// Exit status: 0 for success, 1 when the fixtures could not be written, 2 for wrong usage, a
// module that does not load or an unreadable input file.
int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "--fixtures") {
        return write_fixtures(args[1]) ? 0 : 1;
    }
    bool verbose = false;
    if (!args.empty() && args[0] == "--verbose") {
        verbose = true;
        args.erase(args.begin());
    }
    // With --verbose already removed, a module path and at least one file must remain.
    if (args.size() < 2) {
        std::fprintf(stderr,
                     "usage: module_transcript [--verbose] MODULE_PATH FILE...\n"
                     "       module_transcript --fixtures DIR\n");
        return 2;
    }
    const std::vector<std::string> files(args.begin() + 1, args.end());
    return transcribe(verbose, args[0].c_str(), files);
}
