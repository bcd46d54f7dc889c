// The module over bytes that are still arriving.
#include "incremental.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "copy_bytes.h"
#include "plugin_common.h"
#include "twdl_bmp_format.h"

// The sanitizers follow a switch of stacks only when told of it.
#if defined(__SANITIZE_ADDRESS__)
#define TWDL_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#define TWDL_FIBER_TSAN 1
#endif
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TWDL_FIBER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define TWDL_FIBER_TSAN 1
#endif
#endif
#ifdef TWDL_FIBER_ASAN
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef TWDL_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace twpixbuf {

namespace {

// One side of the switch between the caller's stack and the coroutine's.
struct side {
    ucontext_t context{};
    const void *bottom = nullptr;  // its stack, for the address sanitizer
    size_t size = 0;
    void *fake_stack = nullptr;
    void *fiber = nullptr;  // for the thread sanitizer
};

// From `from` to `to`, until something switches back; `last`: never back.
void switch_stacks(side &from, side &to, bool last) {
#ifdef TWDL_FIBER_TSAN
    from.fiber = __tsan_get_current_fiber();
    __tsan_switch_to_fiber(to.fiber, 0);
#endif
#ifdef TWDL_FIBER_ASAN
    __sanitizer_start_switch_fiber(last ? nullptr : &from.fake_stack, to.bottom, to.size);
#else
    (void)last;
#endif
    swapcontext(&from.context, &to.context);
#ifdef TWDL_FIBER_ASAN
    __sanitizer_finish_switch_fiber(from.fake_stack, &to.bottom, &to.size);
#endif
}

// At the coroutine's start: where it came from.
void entered(side &from) {
#ifdef TWDL_FIBER_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &from.bottom, &from.size);
#else
    (void)from;
#endif
}

}  // namespace

// What the caller and the module's coroutine share. Only one of them runs
// at a time, on the caller's thread: each reads and writes it freely.
struct incremental_reader::shared {
    enum class ask { bytes, header, shown, ended };

    side callers;
    side modules;
    void *stack = nullptr;  // the coroutine's, behind a guard page
    size_t stack_size = 0;
    bool started = false;

    ~shared() {
#ifdef TWDL_FIBER_TSAN
        if (modules.fiber != nullptr) {
            __tsan_destroy_fiber(modules.fiber);
        }
#endif
        if (stack != nullptr) {
            munmap(stack, stack_size);
        }
    }

    // Set by the caller.
    bool complete = false;   // no more bytes will come
    bool abandoned = false;  // the caller reads no further
    bool go_on = true;       // its answer to the header

    // The bytes kept, from file position `base` on; after them, the rest of
    // the piece being fed, which add() keeps once the module has taken what
    // it reads.
    std::vector<uint8_t> bytes;
    int64_t base = 0;
    const uint8_t *piece = nullptr;
    size_t piece_left = 0;
    // A read of the module that waits for more bytes, when it reads forwards
    // only: the caller copies what comes straight into it.
    uint8_t *into = nullptr;
    size_t into_left = 0;

    // Set by the module's coroutine.
    ask asked = ask::bytes;  // what it handed the turn over for
    twhost::image_info info;
    int32_t shown_first = 0;  // stored rows converted and not yet shown
    int32_t shown_count = 0;
    std::exception_ptr failure;
    int64_t floor = 0;     // no byte below this is read again
    bool forward = false;  // no byte that a read took is read again
    int64_t reached = 0;   // where the file stands
    int64_t wanted = 0;    // the turn is handed back once the bytes reach this

    int64_t end() const {
        return base + int64_t(bytes.size());
    }
    // The bytes here from `base` on, kept or still in the piece.
    int64_t here() const {
        return end() + int64_t(piece_left);
    }

    // On the module's coroutine: the caller's turn, until it hands the turn
    // back.
    void hand_over(ask what) {
        asked = what;
        switch_stacks(modules, callers, what == ask::ended);
    }

    // On the caller's side: the module's turn, until it hands it back.
    void hand_to_module() {
        switch_stacks(callers, modules, false);
    }

    // On the module's coroutine: the end of the bytes here, up to `need`; when
    // fewer are here, first waits until those up to `hope` (at least `need`)
    // have come, or no more will.
    int64_t wait_for(int64_t need, int64_t hope) {
        keep_piece();
        if (need <= end()) {
            return need;
        }
        wanted = hope;
        while (hope > end() && !complete && !abandoned) {
            hand_over(ask::bytes);
        }
        return std::min(need, end());
    }

    // New bytes kept, after dropping those below the floor once they are as
    // many as the bytes kept, so that moving the kept ones costs no more
    // than the bytes dropped.
    void append(const uint8_t *data, size_t size) {
        const auto dead = size_t(std::clamp<int64_t>(floor - base, 0, int64_t(bytes.size())));
        if (dead > 0 && dead >= bytes.size() - dead) {
            bytes.erase(bytes.begin(), bytes.begin() + std::ptrdiff_t(dead));
            base += int64_t(dead);
        }
        bytes.insert(bytes.end(), data, data + size);
    }

    // What no read has taken of the piece being fed, before add() returns
    // or the module reads otherwise than forwards.
    void keep_piece() {
        if (piece_left > 0) {
            append(piece, piece_left);
        }
        piece = nullptr;
        piece_left = 0;
    }

    // On the module's coroutine, reading forwards at end(): the bytes of the
    // piece, else, while more may come, those fed next, copied straight into
    // `out` by the caller. Every kept byte lies behind: none is kept.
    size_t take_fed(uint8_t *out, size_t count) {
        base = end();
        bytes.clear();
        if (piece_left > 0) {
            const size_t n = std::min(count, piece_left);
            twdl_common::copy_bytes(out, piece, n);
            piece += n;
            piece_left -= n;
            base += int64_t(n);
            return n;
        }
        if (complete || abandoned) {
            return 0;
        }
        into = out;
        into_left = count;
        hand_over(ask::bytes);
        const size_t n = count - into_left;
        into = nullptr;
        into_left = 0;
        return n;
    }
};

namespace {

using shared = incremental_reader::shared;

// A byte fetched past the bytes here waits for this many: the turns taken
// for each byte of data fed a byte at a time would cost more than decoding.
constexpr int64_t kFetchAhead = 4096;
// The coroutine's stack, of which only the pages used take memory.
constexpr size_t kStackBytes = 8 * 1024 * 1024;
constexpr int64_t kLeastStripBytes = 64 * 1024;
constexpr int64_t kStrips = 64;

// Thrown on the module's coroutine, outside any call into the module, when the
// caller reads no further.
struct abandoned_reading {};

class arriving_stream : public twplugin::positioned_stream {
  public:
    explicit arriving_stream(shared &s) : s_(s) {}

    int32_t read(void *buffer, int32_t count) override {
        if (count <= 0) {
            return 0;
        }
        auto *out = static_cast<uint8_t *>(buffer);
        size_t got = 0;
        const auto want = size_t(count);
        if (s_.forward) {
            // Kept bytes, then fed ones, while they go on from the position.
            while (got < want) {
                size_t n = 0;
                if (position_ >= s_.base && position_ < s_.end()) {
                    n = size_t(std::min<int64_t>(int64_t(want - got), s_.end() - position_));
                    twdl_common::copy_bytes(out + got, s_.bytes.data() + (position_ - s_.base), n);
                } else if (position_ == s_.end()) {
                    n = s_.take_fed(out + got, want - got);
                }
                if (n == 0) {
                    break;
                }
                got += n;
                position_ += int64_t(n);
            }
        }
        if (got < want) {
            const int64_t need = position_ + int64_t(want - got);
            const int64_t end = s_.wait_for(need, need);
            if (position_ >= s_.base && end > position_) {
                const auto n = size_t(end - position_);
                twdl_common::copy_bytes(out + got, s_.bytes.data() + (position_ - s_.base), n);
                got += n;
                position_ += int64_t(n);
            }
        }
        s_.reached = position_;
        if (s_.forward) {
            s_.floor = position_;
        }
        return int32_t(got);
    }

    int32_t getc() override {
        const int64_t at = position_;
        if ((at >= s_.end() && s_.wait_for(at + 1, at + kFetchAhead) <= at) || at < s_.base) {
            return -1;
        }
        s_.reached = ++position_;
        return s_.bytes[size_t(at - s_.base)];
    }

    int32_t seek(int32_t position, int32_t whence) override {
        const int32_t target = positioned_stream::seek(position, whence);
        s_.reached = position_;
        return target;
    }

  private:
    shared &s_;
};

class arriving_source : public twhost::source {
  public:
    explicit arriving_source(shared &s) : s_(s) {}
    std::unique_ptr<twhost::stream> open() const override {
        return std::make_unique<arriving_stream>(s_);
    }
    std::string describe() const override { return "incremental data"; }

  private:
    shared &s_;
};

// On the module's coroutine: the caller's turn for what is asked.
void post(shared &s, shared::ask what) {
    s.hand_over(what);
    if (s.abandoned) {
        throw abandoned_reading{};
    }
}

}  // namespace

incremental_reader::incremental_reader(const twhost::module &m, events &sink)
    : module_(m), sink_(sink), shared_(std::make_unique<shared>()) {}

incremental_reader::~incremental_reader() {
    shared &s = *shared_;
    if (!s.started) {
        return;
    }
    s.abandoned = true;
    while (s.asked != shared::ask::ended) {
        s.hand_to_module();
    }
}

void incremental_reader::add(const uint8_t *data, size_t size) {
    if (size == 0) {
        return;
    }
    run([&] {
        if (shared_->asked == shared::ask::ended) {
            return;
        }
        shared &s = *shared_;
        if (s.into != nullptr) {
            // Straight into the read that waits; once it has all it asked
            // for, the module reads on from the rest of the piece.
            const size_t n = std::min(size, s.into_left);
            twdl_common::copy_bytes(s.into, data, n);
            s.into += n;
            s.into_left -= n;
            s.base += int64_t(n);
            if (s.into_left > 0) {
                return;
            }
            s.piece = data + n;
            s.piece_left = size - n;
            try {
                resume();
            } catch (...) {
                s.piece = nullptr;
                s.piece_left = 0;
                throw;
            }
            // What no read took.
            s.keep_piece();
            return;
        }
        s.append(data, size);
        // The module waits for more than this.
        if (!s.started || s.end() >= s.wanted) {
            resume();
        }
    });
}

void incremental_reader::finish() {
    run([this] {
        shared_->complete = true;
        if (shared_->asked != shared::ask::ended) {
            resume();
        }
    });
}

template <class F>
void incremental_reader::run(F step) {
    if (failure_) {
        std::rethrow_exception(failure_);
    }
    try {
        step();
    } catch (...) {
        failure_ = std::current_exception();
        throw;
    }
}

void incremental_reader::resume() {
    shared &s = *shared_;
    if (!s.started) {
        start();
    }
    for (;;) {
        s.hand_to_module();
        // Rows converted by the module's coroutine are shown here.
        if (s.shown_count > 0) {
            const int32_t first = s.shown_first, count = s.shown_count;
            s.shown_count = 0;
            sink_.shown(first, count);
        }
        if (s.asked == shared::ask::bytes) {
            return;
        }
        if (s.asked == shared::ask::ended) {
            if (s.failure) {
                std::rethrow_exception(s.failure);
            }
            return;
        }
        // What the sink throws ends the reading: the destructor stops the
        // module's coroutine.
        if (s.asked == shared::ask::header) {
            s.go_on = sink_.header(s.info);
        }
    }
}

void incremental_reader::start() {
    shared &s = *shared_;
    const auto page = size_t(sysconf(_SC_PAGESIZE));
    const size_t size = kStackBytes + page;
    void *stack = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE, -1, 0);
    if (stack == MAP_FAILED) {
        throw std::bad_alloc();
    }
    s.stack = stack;
    s.stack_size = size;
    // An overflow of the stack stops at its guard page.
    ucontext_t &context = s.modules.context;
    if (mprotect(stack, page, PROT_NONE) != 0 || getcontext(&context) != 0) {
        throw std::bad_alloc();
    }
    context.uc_stack.ss_sp = static_cast<char *>(stack) + page;
    context.uc_stack.ss_size = kStackBytes;
    context.uc_link = nullptr;
    s.modules.bottom = context.uc_stack.ss_sp;
    s.modules.size = kStackBytes;
    // makecontext passes int arguments: the reader's address in two halves.
    const auto address = reinterpret_cast<uintptr_t>(this);
    makecontext(&context, reinterpret_cast<void (*)()>(&incremental_reader::entry), 2,
                unsigned(uint64_t(address) >> 32), unsigned(address & 0xFFFFFFFFu));
#ifdef TWDL_FIBER_TSAN
    s.modules.fiber = __tsan_create_fiber(0);
#endif
    s.started = true;
}

void incremental_reader::entry(unsigned high, unsigned low) {
    const uintptr_t address = uintptr_t((uint64_t(high) << 32) | low);
    auto *reader = reinterpret_cast<incremental_reader *>(address);
    entered(reader->shared_->callers);
    reader->work();
}

void incremental_reader::work() {
    shared &s = *shared_;
    try {
        read_image();
    } catch (const abandoned_reading &) {
    } catch (...) {
        s.failure = std::current_exception();
    }
    // Never resumed, so nothing may be left on this stack that owns memory:
    // the destructor frees the stack.
    s.hand_over(shared::ask::ended);
}

void incremental_reader::read_image() {
    shared &s = *shared_;
    const auto image = twplugin::open_image(module_, std::make_shared<arriving_source>(s));
    const twhost::image_info &info = image->info();
    // The header was read whole, so every byte from the start is still here.
    const int64_t pixels = twbmp::le32(s.bytes.data() + twbmp::kBfOffBits);
    s.floor = std::min(s.reached, pixels);
    s.info = info;
    post(s, shared::ask::header);
    if (!s.go_on) {
        return;
    }
    const bool stored = info.stored == twhost::compression::none;
    // Rows are shown in about kStrips strips of a large image, strips of
    // about 64 KiB of a small one, so that the turns taken stay few.
    const int64_t image_bytes = int64_t(info.stride) * info.height;
    const auto strip = int32_t(std::clamp<int64_t>(
        std::max<int64_t>(kLeastStripBytes, image_bytes / kStrips) / info.stride, 1, info.height));
    const int64_t strip_bytes = int64_t(strip) * info.stored_stride;
    const auto show = [&](int32_t first, int32_t count) {
        if (count == 0) {
            return;
        }
        if (s.shown_count == 0) {
            s.shown_first = first;
        }
        s.shown_count = first + count - s.shown_first;
        // Run-length codes go on from where the last row's ended; stored
        // rows are read forwards, each once, and their floor follows.
        if (!stored) {
            s.floor = s.reached;
        }
        // At once while the bytes of the next strip are here, else with the
        // turn taken to wait for them.
        if (s.here() - s.reached >= (stored ? strip_bytes : kFetchAhead)) {
            post(s, shared::ask::shown);
        }
    };
    // Row by row, each converted while it is fresh; stored rows are read
    // forwards, so that the module's reads take the fed bytes as they come.
    s.forward = stored;
    int32_t strip_first = 0, delivered = 0;
    std::exception_ptr failed;
    try {
        twplugin::read_forwards(*image, [&](int32_t k, const uint8_t *data) {
            sink_.rows(k, 1, data);
            delivered = k + 1;
            if (delivered - strip_first == strip || delivered == info.height) {
                show(strip_first, delivered - strip_first);
                strip_first = delivered;
            }
        });
    } catch (const twhost::error &) {
        failed = std::current_exception();
    }
    // The rows before a failure are shown outside the handler: the turn
    // passes between stacks that share the thread's exceptions being handled.
    if (failed) {
        show(strip_first, delivered - strip_first);
        std::rethrow_exception(failed);
    }
}

}  // namespace twpixbuf
