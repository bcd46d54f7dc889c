#include "png_deflate.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "twdl_host.h"

namespace bmpread {

namespace {

constexpr size_t kWindow = 32768;  // deflate's history: what a band is primed with
constexpr size_t kProbe = 16384;   // bytes of a band compressed to choose its strategy

enum filter_type : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

inline uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Writes the filter byte and the filtered row of `type` to out (1 + n
// bytes); prev is the row above, zeros for the top row.
void filter_row(filter_type type, const uint8_t *row, const uint8_t *prev, size_t n, size_t bpp,
                uint8_t *out) {
    out[0] = type;
    uint8_t *o = out + 1;
    const size_t lead = std::min(bpp, n);
    switch (type) {
        case kNone:
            std::memcpy(o, row, n);
            break;
        case kSub:
            std::memcpy(o, row, lead);
            for (size_t i = lead; i < n; ++i) {
                o[i] = uint8_t(row[i] - row[i - bpp]);
            }
            break;
        case kUp:
            for (size_t i = 0; i < n; ++i) {
                o[i] = uint8_t(row[i] - prev[i]);
            }
            break;
        case kAverage:
            for (size_t i = 0; i < lead; ++i) {
                o[i] = uint8_t(row[i] - (prev[i] >> 1));
            }
            for (size_t i = lead; i < n; ++i) {
                o[i] = uint8_t(row[i] - ((row[i - bpp] + prev[i]) >> 1));
            }
            break;
        case kPaeth:
            for (size_t i = 0; i < lead; ++i) {
                o[i] = uint8_t(row[i] - prev[i]);
            }
            for (size_t i = lead; i < n; ++i) {
                o[i] = uint8_t(row[i] - paeth(row[i - bpp], prev[i], prev[i - bpp]));
            }
            break;
    }
}

// The bytes at 0, step, 2 * step, ... of the row filtered by T, into out;
// the number written. One loop per filter, so that no choice is made per byte.
template <filter_type T>
size_t filter_sample(const uint8_t *row, const uint8_t *prev, size_t n, size_t bpp, size_t step,
                     uint8_t *out) {
    size_t k = 0;
    size_t i = 0;
    for (; i < n && i < bpp; i += step, ++k) {
        const int up = prev[i];
        out[k] = uint8_t(row[i] - (T == kUp || T == kPaeth ? up : T == kAverage ? up >> 1 : 0));
    }
    for (; i < n; i += step, ++k) {
        const int a = row[i - bpp];
        const int b = prev[i];
        int predicted = 0;
        if (T == kSub) {
            predicted = a;
        } else if (T == kUp) {
            predicted = b;
        } else if (T == kAverage) {
            predicted = (a + b) >> 1;
        } else if (T == kPaeth) {
            predicted = paeth(a, b, prev[i - bpp]);
        }
        out[k] = uint8_t(row[i] - predicted);
    }
    return k;
}

size_t filter_sample(filter_type type, const uint8_t *row, const uint8_t *prev, size_t n,
                     size_t bpp, size_t step, uint8_t *out) {
    switch (type) {
        case kSub:
            return filter_sample<kSub>(row, prev, n, bpp, step, out);
        case kUp:
            return filter_sample<kUp>(row, prev, n, bpp, step, out);
        case kAverage:
            return filter_sample<kAverage>(row, prev, n, bpp, step, out);
        case kPaeth:
            return filter_sample<kPaeth>(row, prev, n, bpp, step, out);
        default:
            return filter_sample<kNone>(row, prev, n, bpp, step, out);
    }
}

// How many bits a filtered row would take if each byte were coded by its
// frequency in the row, in 1/256 bits: the filter with the fewest compresses
// best in most rows. (The usual sum of absolute values favours small
// differences even where the raw bytes take fewer distinct values.)
class entropy_estimate {
  public:
    entropy_estimate() {
        log_[0] = 0;
        for (size_t i = 1; i < log_.size(); ++i) {
            log_[i] = uint32_t(std::lround(256.0 * double(i) * std::log2(double(i))));
        }
    }
    // n * log2(n) - sum of count * log2(count).
    uint64_t bits(const uint8_t *f, size_t n) {
        // Four tables, so that runs of one value do not wait on one counter.
        uint32_t counts[4][256] = {};
        size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            ++counts[0][f[i]];
            ++counts[1][f[i + 1]];
            ++counts[2][f[i + 2]];
            ++counts[3][f[i + 3]];
        }
        for (; i < n; ++i) {
            ++counts[0][f[i]];
        }
        uint64_t sum = 0;
        for (size_t v = 0; v < 256; ++v) {
            sum += term(counts[0][v] + counts[1][v] + counts[2][v] + counts[3][v]);
        }
        return term(n) - sum;
    }

  private:
    uint64_t term(size_t c) const {
        if (c < log_.size()) {
            return log_[c];
        }
        return uint64_t(std::llround(256.0 * double(c) * std::log2(double(c))));
    }
    std::array<uint32_t, 4096> log_;
};

struct band {
    std::vector<uint8_t> raw;     // context rows, then the band's rows
    size_t context = 0;           // rows before the band, for the filters and the priming
    bool context_is_top = false;  // the first context row is the image's top row
    size_t rows = 0;
    bool last = false;
    // Filled by compression:
    std::vector<uint8_t> out;
    uLong adler = 1;
    size_t filtered_size = 0;
    std::string error;
    bool short_of_memory = false;  // the error is a shortage of memory
    bool done = false;
};

// One thread's zlib stream and scratch buffers, reused from band to band.
class compressor {
  public:
    compressor(size_t row_bytes, const png_deflate_settings &s) : row_bytes_(row_bytes), s_(s) {
        std::memset(&z_, 0, sizeof z_);
        // Raw deflate: the zlib header and trailer are written once, around all
        // bands.
        const int started = deflateInit2(&z_, s.level, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
        if (started == Z_MEM_ERROR) {
            throw twhost::out_of_memory("cannot start the PNG compression");
        }
        if (started != Z_OK) {
            throw twhost::error("cannot start the PNG compression");
        }
        zero_.assign(row_bytes, 0);
        for (auto &c : candidates_) {
            c.resize(row_bytes + 1);
        }
    }
    ~compressor() { deflateEnd(&z_); }
    compressor(const compressor &) = delete;
    compressor &operator=(const compressor &) = delete;

    void run(band &b) {
        const size_t line = row_bytes_ + 1;
        const size_t total = b.context + b.rows;
        filtered_.resize(total * line);
        // A context row is filtered only where the row above it is known; the
        // result is then what the band before produced for that row.
        const size_t first = b.context > 0 && !b.context_is_top ? 1 : 0;
        for (size_t r = first; r < total; ++r) {
            const uint8_t *row = b.raw.data() + r * row_bytes_;
            const uint8_t *prev = r == 0 ? zero_.data() : row - row_bytes_;
            filter(row, prev, filtered_.data() + r * line);
        }
        const uint8_t *data = filtered_.data() + b.context * line;
        const size_t size = b.rows * line;
        const size_t primed = s_.level > 0 ? std::min((b.context - first) * line, kWindow) : 0;
        const int strategy = choose_strategy(data, size, primed);
        start(data, primed, strategy);
        b.out.resize(deflateBound(&z_, uLong(size)) + 16);
        const size_t written = compress(data, size, b.last ? Z_FINISH : Z_FULL_FLUSH, b.out);
        b.out.resize(written);
        b.adler = adler32(1, data, uInt(size));
        b.filtered_size = size;
    }

  private:
    // A fresh raw stream primed with the `primed` bytes before data.
    void start(const uint8_t *data, size_t primed, int strategy) {
        check(deflateReset(&z_));
        check(deflateParams(&z_, s_.level, strategy));
        if (primed > 0) {
            check(deflateSetDictionary(&z_, data - primed, uInt(primed)));
        }
    }

    // Compresses into out from its start, growing it as needed; the size written.
    size_t compress(const uint8_t *data, size_t size, int flush, std::vector<uint8_t> &out) {
        z_.next_in = const_cast<Bytef *>(data);
        z_.avail_in = uInt(size);
        size_t written = 0;
        for (;;) {
            z_.next_out = out.data() + written;
            z_.avail_out = uInt(out.size() - written);
            const int result = deflate(&z_, flush);
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
                check(result);
            }
            written = out.size() - z_.avail_out;
            if (result == Z_STREAM_END || (flush != Z_FINISH && z_.avail_out > 0)) {
                return written;
            }
            out.resize(out.size() * 2 + 64);
        }
    }

    // Filtered rows of smooth, noisy pictures (photographs) compress better
    // when short matches are left out (Z_FILTERED); flat areas and repeated
    // texture better with every match (the default). The start of the band
    // is compressed both ways and the band takes the smaller.
    int choose_strategy(const uint8_t *data, size_t size, size_t primed) {
        if (s_.level == 0 || s_.filter == png_filter::none) {
            return Z_DEFAULT_STRATEGY;
        }
        const size_t probe = std::min(size, kProbe);
        probe_out_.resize(deflateBound(&z_, uLong(probe)) + 64);
        size_t best_size = SIZE_MAX;
        int best = Z_DEFAULT_STRATEGY;
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED}) {
            start(data, primed, strategy);
            const size_t n = compress(data, probe, Z_FINISH, probe_out_);
            if (n < best_size) {
                best_size = n;
                best = strategy;
            }
        }
        return best;
    }

    void check(int result) {
        if (result == Z_MEM_ERROR) {
            throw twhost::out_of_memory("PNG compression failed: " + std::string(zError(result)));
        }
        if (result != Z_OK) {
            throw twhost::error(std::string("PNG compression failed: ") +
                                (z_.msg != nullptr ? z_.msg : zError(result)));
        }
    }

    void filter(const uint8_t *row, const uint8_t *prev, uint8_t *out) {
        const size_t bpp = size_t(s_.pixel_bytes);
        if (s_.filter == png_filter::none) {
            filter_row(kNone, row, prev, row_bytes_, bpp, out);
            return;
        }
        filter_type best = kNone;
        uint64_t best_cost = UINT64_MAX;
        const size_t step = size_t(s_.sample_step);
        if (step > 1) {
            // Judged on a sample, only the chosen filter runs over the whole row.
            for (filter_type t : {kNone, kSub, kUp, kAverage, kPaeth}) {
                uint8_t *c = candidates_[t].data();
                const size_t m = filter_sample(t, row, prev, row_bytes_, bpp, step, c);
                const uint64_t v = estimate_.bits(c, m);
                if (v < best_cost) {
                    best_cost = v;
                    best = t;
                }
            }
            filter_row(best, row, prev, row_bytes_, bpp, out);
            return;
        }
        for (filter_type t : {kNone, kSub, kUp, kAverage, kPaeth}) {
            uint8_t *c = candidates_[t].data();
            filter_row(t, row, prev, row_bytes_, bpp, c);
            const uint64_t v = estimate_.bits(c + 1, row_bytes_);
            if (v < best_cost) {
                best_cost = v;
                best = t;
            }
        }
        std::memcpy(out, candidates_[best].data(), row_bytes_ + 1);
    }

    std::vector<uint8_t> probe_out_;
    entropy_estimate estimate_;

    size_t row_bytes_;
    png_deflate_settings s_;
    z_stream z_;
    std::vector<uint8_t> zero_;
    std::vector<uint8_t> filtered_;
    std::vector<uint8_t> candidates_[5];
};

}  // namespace

struct png_deflate::state {
    size_t row_bytes;
    png_deflate_settings settings;
    sink out;
    size_t band_rows = 1;
    size_t context_max = 0;
    uint64_t rows_seen = 0;
    std::unique_ptr<band> filling;
    std::vector<std::unique_ptr<band>> spare;
    bool header_sent = false;
    bool finished = false;
    uLong adler = 1;

    // Compression starts with the first band: on the caller's thread for an
    // image of one band, and wherever threads cannot be had.
    bool started = false;
    std::unique_ptr<compressor> local;
    std::vector<std::unique_ptr<compressor>> compressors;  // one per worker
    // Several threads: bands in order of the stream, the oldest first.
    std::deque<std::unique_ptr<band>> in_flight;
    std::deque<band *> queue;
    std::mutex mutex;
    std::condition_variable work_ready, band_done;
    bool stopping = false;
    std::vector<std::thread> workers;

    state(size_t rb, const png_deflate_settings &s, sink o)
        : row_bytes(rb), settings(s), out(std::move(o)) {}

    ~state() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        work_ready.notify_all();
        for (std::thread &t : workers) {
            t.join();
        }
    }

    void work(compressor &c) {
        for (;;) {
            band *b = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex);
                work_ready.wait(lock, [&] { return stopping || !queue.empty(); });
                if (stopping) {
                    return;
                }
                b = queue.front();
                queue.pop_front();
            }
            // Nothing may leave the thread: the failure goes to the band.
            try {
                c.run(*b);
            } catch (const std::exception &e) {
                b->short_of_memory = twhost::is_shortage(e);
                try {
                    b->error = e.what();
                } catch (...) {
                    b->short_of_memory = true;
                }
            } catch (...) {
                b->short_of_memory = true;
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                b->done = true;
            }
            band_done.notify_all();
        }
    }

    std::unique_ptr<band> fresh_band() {
        std::unique_ptr<band> b;
        if (!spare.empty()) {
            b = std::move(spare.back());
            spare.pop_back();
        } else {
            b = std::make_unique<band>();
        }
        b->context = 0;
        b->context_is_top = false;
        b->rows = 0;
        b->last = false;
        b->error.clear();
        b->short_of_memory = false;
        b->done = false;
        return b;
    }

    // The threads and their compressors, as many of the settings' as the
    // system gives; none is no failure: the caller's thread compresses.
    void start(bool last) {
        started = true;
        if (settings.threads > 1 && !last) {
            for (int t = 0; t < settings.threads; ++t) {
                try {
                    if (t == 0) {
                        compressors.reserve(size_t(settings.threads));
                        workers.reserve(size_t(settings.threads));
                    }
                    compressors.push_back(std::make_unique<compressor>(row_bytes, settings));
                    workers.emplace_back([this, c = compressors.back().get()] { work(*c); });
                } catch (const std::exception &e) {
                    if (!twhost::is_shortage(e)) {
                        throw;
                    }
                    if (compressors.size() > workers.size()) {
                        compressors.pop_back();
                    }
                    break;
                }
            }
        }
        if (workers.empty()) {
            local = std::make_unique<compressor>(row_bytes, settings);
        }
    }

    void emit(band &b) {
        if (b.short_of_memory) {
            throw twhost::out_of_memory(b.error.empty() ? "PNG compression failed" : b.error);
        }
        if (!b.error.empty()) {
            throw twhost::error(b.error);
        }
        if (!header_sent) {
            // CMF: deflate with a 32 KiB window; FLG: the level's class, and
            // check bits that make the pair a multiple of 31.
            const int level = settings.level;
            const unsigned level_class = level < 2 ? 0 : level < 6 ? 1 : level == 6 ? 2 : 3;
            unsigned header = (0x78u << 8) | (level_class << 6);
            header += 31 - header % 31;
            const uint8_t bytes[2] = {uint8_t(header >> 8), uint8_t(header)};
            header_sent = true;
            out(bytes, 2);
        }
        adler = adler32_combine(adler, b.adler, z_off_t(b.filtered_size));
        if (!b.out.empty()) {
            out(b.out.data(), b.out.size());
        }
        if (b.last) {
            const uint8_t trailer[4] = {uint8_t(adler >> 24), uint8_t(adler >> 16),
                                        uint8_t(adler >> 8), uint8_t(adler)};
            out(trailer, 4);
        }
    }

    void recycle(std::unique_ptr<band> b) {
        b->out.clear();
        spare.push_back(std::move(b));
    }

    // Emits the oldest band once it is compressed.
    void emit_oldest() {
        std::unique_ptr<band> b = std::move(in_flight.front());
        in_flight.pop_front();
        {
            std::unique_lock<std::mutex> lock(mutex);
            band_done.wait(lock, [&] { return b->done; });
        }
        emit(*b);
        recycle(std::move(b));
    }

    // Hands the filling band on and starts the next one with its context.
    void submit(bool last) {
        if (!started) {
            start(last);
        }
        std::unique_ptr<band> b = std::move(filling);
        b->last = last;
        const band &prev = *b;
        if (!last) {
            filling = fresh_band();
            const size_t available = prev.context + prev.rows;
            const size_t keep = std::min(context_max, available);
            filling->raw.resize(std::max(filling->raw.size(), keep * row_bytes));
            std::memcpy(filling->raw.data(), prev.raw.data() + (available - keep) * row_bytes,
                        keep * row_bytes);
            filling->context = keep;
            filling->context_is_top = uint64_t(keep) == rows_seen;
        }
        if (local) {
            local->run(*b);
            emit(*b);
            recycle(std::move(b));
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.push_back(b.get());
        }
        in_flight.push_back(std::move(b));
        work_ready.notify_one();
        // One band per thread and two more queued keep the threads busy while
        // the oldest is written out, and bound the memory.
        while (in_flight.size() > workers.size() + 2 || (last && !in_flight.empty())) {
            emit_oldest();
        }
    }
};

png_deflate::png_deflate(size_t row_bytes, const png_deflate_settings &settings, sink out) {
    if (row_bytes == 0 || settings.level < 0 || settings.level > 9 || settings.threads < 1 ||
        settings.threads > kMaxPngThreads || settings.pixel_bytes < 1 || settings.sample_step < 1 ||
        row_bytes > size_t(UINT32_MAX) / 2) {
        throw twhost::error("PNG compression settings out of range");
    }
    s_ = std::make_unique<state>(row_bytes, settings, std::move(out));
    // A band holds whole rows, at least one, and at most what one zlib call
    // takes in.
    const size_t line = row_bytes + 1;
    const size_t limit = size_t(UINT32_MAX) / 4 / line;
    s_->band_rows =
        std::clamp<size_t>(settings.band_bytes / row_bytes, 1, std::max<size_t>(limit, 1));
    // Enough rows before a band to prime it with a full window, and one more
    // above them for their filters.
    s_->context_max = settings.level > 0 ? (kWindow + line - 1) / line + 1 : 1;
    s_->filling = s_->fresh_band();
}

png_deflate::~png_deflate() = default;

void png_deflate::write_row(const uint8_t *row) {
    state &s = *s_;
    if (s.finished) {
        throw twhost::error("PNG rows written after the end");
    }
    band &b = *s.filling;
    // Grown as rows come, so that a short image costs no band-sized buffer.
    const size_t end = (b.context + b.rows + 1) * s.row_bytes;
    if (b.raw.size() < end) {
        b.raw.resize(end);
    }
    std::memcpy(b.raw.data() + (b.context + b.rows) * s.row_bytes, row, s.row_bytes);
    ++b.rows;
    ++s.rows_seen;
    if (b.rows == s.band_rows) {
        s.submit(false);
    }
}

void png_deflate::finish() {
    state &s = *s_;
    if (s.finished) {
        return;
    }
    s.finished = true;
    s.submit(true);
}

}  // namespace bmpread
