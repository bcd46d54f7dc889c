/*
 * Serves one in-memory file to the module through a table of plain procedures. Those procedures
 * carry no context argument, so each finds the live file through g_file, which the constructor
 * sets and the destructor clears. The do_ methods first check that the call obeys the interface,
 * aborting through violation if not, and then answer as the chosen behaviour says. All of them
 * share one position, which open resets to 0.
 */
#include "fuzz_host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzzhost {

namespace {

// One file at a time: the targets drive one image per run.
file *g_file = nullptr;

constexpr twdl_value kName = 0x4E41;
// Handles count up from here, above kName, so a name passed as a handle does not match the open
// one.
constexpr twdl_value kFirstHandle = 0x7000;

file &current(const char *call) {
    if (g_file == nullptr) {
        violation("procedure called with no file", call);
    }
    return *g_file;
}

int32_t TWDL_CALL proc_open(twdl_value name, int32_t mode, twdl_value *out) {
    if (name != kName) {
        violation("open with a name the host never gave", "open");
    }
    return current("open").do_open(mode, out);
}

int32_t TWDL_CALL proc_close(twdl_value handle) {
    current("close").do_close(handle);
    return 1;
}

int32_t TWDL_CALL proc_read(twdl_value handle, void *buffer, int32_t count) {
    return current("read").do_read(handle, buffer, count);
}

int32_t TWDL_CALL proc_seek(twdl_value handle, int32_t position, int32_t whence) {
    return current("seek").do_seek(handle, position, whence);
}

int32_t TWDL_CALL proc_getc(twdl_value handle) {
    return current("getc").do_getc(handle);
}

// The fourth slot stays null: this host supplies no procedure for it.
const io_procs g_procs = {proc_open, proc_close, proc_read, nullptr, proc_seek, proc_getc};

}  // namespace

void violation(const char *what, const char *call) {
    std::fprintf(stderr, "fuzz host: %s (%s)\n", what, call);
    std::abort();
}

// Copies the bytes, so the caller's buffer need not outlive the file.
file::file(const uint8_t *data, size_t size, const behaviour &how)
    : bytes_(data, data + size), how_(how), name_(kName), next_handle_(kFirstHandle) {
    if (g_file != nullptr) {
        violation("two files at once", "file");
    }
    g_file = this;
}

file::~file() {
    g_file = nullptr;
}

twdl_value file::open() {
    // Each open gives a new number, so a handle kept from before a close is caught even after a
    // reopen.
    open_handle_ = next_handle_++;
    position_ = 0;
    return open_handle_;
}

const io_procs *file::procs() {
    return &g_procs;
}

void file::check_handle(twdl_value handle, const char *call) const {
    if (open_handle_ == 0 || handle != open_handle_) {
        violation("file procedure on a file that is not open", call);
    }
}

int32_t file::do_open(int32_t, twdl_value *out) {
    if (open_handle_ != 0) {
        violation("reopen of a file that is open", "open");
    }
    if (how_.reopen_fails) {
        return 0;
    }
    *out = open();
    return 1;
}

void file::do_close(twdl_value handle) {
    check_handle(handle, "close");
    open_handle_ = 0;
}

int32_t file::do_read(twdl_value handle, void *buffer, int32_t count) {
    check_handle(handle, "read");
    if (count < 0) {
        violation("negative read count", "read");
    }
    int64_t n = count;
    if (!how_.read_caps.empty()) {
        // With caps {3, -1}, reads alternate between at most 3 bytes and either -1 or, when caps
        // are not results, 0 bytes. A read at the end of the file uses up a cap too.
        const int32_t cap = how_.read_caps[read_calls_++ % how_.read_caps.size()];
        if (cap < 1 && how_.caps_are_results) {
            return cap;
        }
        n = std::min<int64_t>(n, std::max<int32_t>(cap, 0));
    }
    const int64_t size = int64_t(bytes_.size());
    if (position_ >= size) {
        return 0;
    }
    n = std::min(n, size - position_);
    // The whole count must be writable: touch its last byte, so that a buffer
    // shorter than the count is found even when the file delivers less.
    if (count > 0) {
        // Volatile keeps the compiler from dropping a store that changes nothing.
        volatile uint8_t *last = static_cast<uint8_t *>(buffer) + (count - 1);
        *last = *last;
    }
    std::memcpy(buffer, bytes_.data() + position_, size_t(n));
    position_ += n;
    return int32_t(n);
}

int32_t file::do_seek(twdl_value handle, int32_t position, int32_t whence) {
    check_handle(handle, "seek");
    if (whence != 0 && whence != 1) {
        violation("seek with an unknown whence", "seek");
    }
    if (whence == 0 && position < 0) {
        violation("seek to a negative position", "seek");
    }
    ++seek_calls_;
    // With 2, the second, fourth and sixth seeks fail; the position stays as it was.
    if (how_.seek_fail_every != 0 && seek_calls_ % how_.seek_fail_every == 0) {
        return -1;
    }
    // Summed in 64 bits, so a large relative seek cannot overflow. A target past the end is
    // accepted, and reads there deliver 0 bytes.
    const int64_t target = whence == 1 ? position_ + position : position;
    if (target < 0 || target > INT32_MAX) {
        return -1;
    }
    position_ = target;
    return int32_t(target);
}

int32_t file::do_getc(twdl_value handle) {
    check_handle(handle, "getc");
    if (position_ >= 0 && position_ < int64_t(bytes_.size())) {
        return bytes_[size_t(position_++)];
    }
    // The position moves on even past the end, so a later relative seek counts from there.
    ++position_;
    return how_.getc_at_end;
}

}  // namespace fuzzhost
