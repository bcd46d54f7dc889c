// The module over bytes that are still arriving.
#include "incremental.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "plugin_common.h"
#include "twdl_bmp_format.h"

namespace twpixbuf {

// What the two threads share. Whoever has the turn reads and writes it
// freely; the turn passes under the mutex.
struct incremental_reader::shared {
    enum class ask { bytes, header, shown, ended };

    std::mutex mutex;
    std::condition_variable turn;
    std::atomic<bool> modules_turn{false};

    // Set by the caller.
    bool complete = false;   // no more bytes will come
    bool abandoned = false;  // the caller reads no further
    bool go_on = true;       // its answer to the header

    // The bytes from file position `base` on.
    std::vector<uint8_t> bytes;
    int64_t base = 0;

    // Set by the module's thread.
    ask asked = ask::bytes;  // what it handed the turn over for
    twhost::image_info info;
    int32_t shown_first = 0;  // stored rows converted and not yet shown
    int32_t shown_count = 0;
    std::exception_ptr failure;
    int64_t floor = 0;    // no byte below this is read again
    int64_t reached = 0;  // where the file stands
    int64_t wanted = 0;   // the turn is handed back once the bytes reach this

    int64_t end() const { return base + int64_t(bytes.size()); }

    void pass(bool to_module) {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            modules_turn.store(to_module, std::memory_order_release);
        }
        turn.notify_all();
    }

    void await(bool modules) {
        std::unique_lock<std::mutex> lock(mutex);
        turn.wait(lock, [&] { return modules_turn.load(std::memory_order_acquire) == modules; });
    }

    // On the module's thread: the caller's turn, until it hands the turn back.
    void hand_over(ask what) {
        asked = what;
        pass(false);
        await(true);
    }

    // On the caller's thread: the module's turn, until it hands it back.
    void hand_to_module() {
        pass(true);
        await(false);
    }

    // On the module's thread: the end of the bytes here, up to `need`; when
    // fewer are here, first waits until those up to `hope` (at least `need`)
    // have come, or no more will.
    int64_t wait_for(int64_t need, int64_t hope) {
        if (need <= end()) {
            return need;
        }
        wanted = hope;
        while (hope > end() && !complete && !abandoned) {
            hand_over(ask::bytes);
        }
        return std::min(need, end());
    }

    // On the caller's thread: new bytes, after dropping those below the
    // floor once they are as many as the bytes kept, so that moving the
    // kept ones costs no more than the bytes dropped.
    void append(const uint8_t *data, size_t size) {
        const auto dead = size_t(std::clamp<int64_t>(floor - base, 0, int64_t(bytes.size())));
        if (dead > 0 && dead >= bytes.size() - dead) {
            bytes.erase(bytes.begin(), bytes.begin() + std::ptrdiff_t(dead));
            base += int64_t(dead);
        }
        bytes.insert(bytes.end(), data, data + size);
    }
};

namespace {

using shared = incremental_reader::shared;

// A byte fetched past the bytes here waits for this many: the turns taken
// for each byte of data fed a byte at a time would cost more than decoding.
constexpr int64_t kFetchAhead = 4096;
constexpr int64_t kLeastStripBytes = 64 * 1024;
constexpr int64_t kStrips = 64;

// Thrown on the module's thread, outside any call into the module, when the
// caller reads no further.
struct abandoned_reading {};

class arriving_stream : public twplugin::positioned_stream {
  public:
    explicit arriving_stream(shared &s) : s_(s) {}

    int32_t read(void *buffer, int32_t count) override {
        if (count <= 0) {
            return 0;
        }
        const int64_t end = s_.wait_for(position_ + count, position_ + count);
        if (position_ < s_.base || end <= position_) {
            return 0;
        }
        const int64_t n = end - position_;
        std::memcpy(buffer, s_.bytes.data() + (position_ - s_.base), size_t(n));
        position_ += n;
        s_.reached = position_;
        return int32_t(n);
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

// On the module's thread: the caller's turn for what is asked.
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
    if (!thread_.joinable()) {
        return;
    }
    shared &s = *shared_;
    s.abandoned = true;
    while (s.asked != shared::ask::ended) {
        s.hand_to_module();
    }
    thread_.join();
}

void incremental_reader::add(const uint8_t *data, size_t size) {
    if (size == 0) {
        return;
    }
    run([&] {
        if (shared_->asked == shared::ask::ended) {
            return;
        }
        shared_->append(data, size);
        // The module's thread waits for more than this.
        if (!thread_.joinable() || shared_->end() >= shared_->wanted) {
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
    if (!thread_.joinable()) {
        thread_ = std::thread(&incremental_reader::work, this);
    }
    for (;;) {
        s.hand_to_module();
        // Rows converted on the module's thread are shown on this one.
        if (s.shown_count > 0) {
            const int32_t first = s.shown_first, count = s.shown_count;
            s.shown_count = 0;
            sink_.shown(first, count);
        }
        if (s.asked == shared::ask::bytes) {
            return;
        }
        if (s.asked == shared::ask::ended) {
            thread_.join();
            if (s.failure) {
                std::rethrow_exception(s.failure);
            }
            return;
        }
        // What the sink throws ends the reading: the destructor stops the
        // module's thread.
        if (s.asked == shared::ask::header) {
            s.go_on = sink_.header(s.info);
        }
    }
}

void incremental_reader::work() {
    shared &s = *shared_;
    s.await(true);
    std::exception_ptr failure;
    try {
        read_image();
    } catch (const abandoned_reading &) {
    } catch (...) {
        failure = std::current_exception();
    }
    s.failure = failure;
    s.asked = shared::ask::ended;
    s.pass(false);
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
    // Large images in about kStrips strips, each waited for whole, so that
    // the turns taken stay few; small ones in strips of about 64 KiB.
    const int64_t image_bytes = int64_t(info.stride) * info.height;
    const auto strip = int32_t(std::clamp<int64_t>(
        std::max<int64_t>(kLeastStripBytes, image_bytes / kStrips) / info.stride, 1, info.height));
    const int64_t strip_bytes = int64_t(strip) * info.stored_stride;
    twplugin::read_in_file_order(
        *image,
        [&](int32_t first, int32_t count, const uint8_t *data) {
            sink_.rows(first, count, data);
            if (s.shown_count == 0) {
                s.shown_first = first;
            }
            s.shown_count = first + count - s.shown_first;
            // Stored rows are read again from the next one on; run-length codes
            // go on from where the last row's ended.
            s.floor = stored ? pixels + int64_t(first + count) * info.stored_stride : s.reached;
            // Rows are shown as each strip completes: at once while the bytes of
            // the next strip are here, else with the turn taken to wait for them.
            if (s.end() - s.reached >= (stored ? strip_bytes : kFetchAhead)) {
                post(s, shared::ask::shown);
            }
        },
        strip);
}

}  // namespace twpixbuf
