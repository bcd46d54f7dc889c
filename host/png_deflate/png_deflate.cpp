#include "png_deflate.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "twdl_host.h"
#include "work_pool.h"

namespace bmpread {

namespace {

constexpr size_t kWindow = 32768;  // deflate's history: what a band is primed with
constexpr size_t kProbe = 16384;   // bytes of a band compressed to choose its strategy
// An image of one band up to this size, of noisy rows, is compressed at once
// (compressor::compress_noisy); larger images and every band that is primed
// with the data before it keep zlib's strategies, whose streams join.
constexpr size_t kWholeMost = size_t(1) << 20;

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
    // One table for the whole run: its logarithms cost more than a small image.
    entropy_estimate() : log_(table()) {}
    // n * log2(n) - sum of count * log2(count).
    uint64_t bits(const uint8_t *f, size_t n) {
        if (n < log_.size()) {
            // A short row: its own bytes clear the one table again, instead
            // of clearing and summing all 256 values of four.
            for (size_t i = 0; i < n; ++i) {
                ++small_[f[i]];
            }
            uint64_t sum = 0;
            for (size_t i = 0; i < n; ++i) {
                uint32_t &c = small_[f[i]];
                sum += log_[c];  // 0 once the value is counted
                c = 0;
            }
            return log_[n] - sum;
        }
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
    static const std::array<uint32_t, 4096> &table() {
        static const std::array<uint32_t, 4096> log = [] {
            std::array<uint32_t, 4096> t{};
            for (size_t i = 1; i < t.size(); ++i) {
                t[i] = uint32_t(std::lround(256.0 * double(i) * std::log2(double(i))));
            }
            return t;
        }();
        return log;
    }
    uint64_t term(size_t c) const {
        if (c < log_.size()) {
            return log_[c];
        }
        return uint64_t(std::llround(256.0 * double(c) * std::log2(double(c))));
    }
    const std::array<uint32_t, 4096> &log_;
    std::array<uint32_t, 256> small_{};  // all 0 between calls
};

struct band;

// Compresses its band on whichever thread of the pool takes it.
class band_job final : public work_pool::task {
  public:
    band_job(band &b, class compressor_stock &stock) : band_(b), stock_(stock) {}
    void run() noexcept override;

  private:
    band &band_;
    compressor_stock &stock_;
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
    bool short_of_memory = false;   // the error is a shortage of memory
    std::unique_ptr<band_job> job;  // when the pool compresses it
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
        configure(row_bytes, s);
    }
    // For another image: the zlib stream is kept, its level set anew by each
    // band; libdeflate's compressor at the settings' level.
    void configure(size_t row_bytes, const png_deflate_settings &s) {
        if (s.level != s_.level) {
            libdeflate_free_compressor(whole_);
            whole_ = nullptr;
        }
        row_bytes_ = row_bytes;
        s_ = s;
        zero_.assign(row_bytes, 0);
        for (auto &c : candidates_) {
            c.resize(row_bytes + 1);
        }
    }
    ~compressor() {
        deflateEnd(&z_);
        libdeflate_free_compressor(whole_);
        libdeflate_free_compressor(fastest_);
    }
    compressor(const compressor &) = delete;
    compressor &operator=(const compressor &) = delete;

    void run(band &b) {
        const size_t line = row_bytes_ + 1;
        const size_t total = b.context + b.rows;
        filtered_.resize(total * line);
        // A context row is filtered only where the row above it is known; the
        // result is then what the band before produced for that row.
        const size_t first = b.context > 0 && !b.context_is_top ? 1 : 0;
        judged_bits_ = 0;
        judged_bytes_ = 0;
        for (size_t r = first; r < total; ++r) {
            const uint8_t *row = b.raw.data() + r * row_bytes_;
            const uint8_t *prev = r == 0 ? zero_.data() : row - row_bytes_;
            filter(row, prev, filtered_.data() + r * line);
        }
        const uint8_t *data = filtered_.data() + b.context * line;
        const size_t size = b.rows * line;
        b.adler = adler32(1, data, uInt(size));
        b.filtered_size = size;
        if (b.context == 0 && b.last && size <= kWholeMost && s_.level > 0 &&
            guess_strategy() == Z_FILTERED) {
            compress_noisy(data, size, b.out);
            return;
        }
        const size_t primed = s_.level > 0 ? std::min((b.context - first) * line, kWindow) : 0;
        const int strategy =
            b.last && size <= kProbe ? guess_strategy() : choose_strategy(data, size, primed);
        start(data, primed, strategy);
        b.out.resize(deflateBound(&z_, uLong(size)) + 16);
        const size_t written = compress(data, size, b.last ? Z_FINISH : Z_FULL_FLUSH, b.out);
        b.out.resize(written);
    }

  private:
    // A whole image of noisy rows (photographs, as the band's strategy judges
    // them) as one raw deflate stream. zlib's run-length strategy is smaller
    // and faster than its filtered one and than libdeflate on photos, but
    // drawings with noisy rows hold longer matches that libdeflate finds, and
    // no statistic of the rows told them apart; a trial on the middle quarter
    // (the top is often flat) decides. Measurements in bench/README.md.
    void compress_noisy(const uint8_t *data, size_t size, std::vector<uint8_t> &out) {
        const size_t sample = std::max(std::min<size_t>(size, 4096), size / 4);
        const uint8_t *middle = data + (size - sample) / 2;
        libdeflate_compress(fastest_, 1, middle, sample, trial_out_);
        const size_t matched = trial_out_.size();
        if (compress_runs(middle, sample, trial_out_) <= matched) {
            out.resize(compress_runs(data, size, out));
            return;
        }
        libdeflate_compress(whole_, s_.level, data, size, out);
    }

    // Compresses by zlib's run-length strategy into out, grown as needed;
    // the size written.
    size_t compress_runs(const uint8_t *data, size_t size, std::vector<uint8_t> &out) {
        start(data, 0, Z_RLE);
        out.resize(std::max(out.size(), size_t(deflateBound(&z_, uLong(size)) + 16)));
        return compress(data, size, Z_FINISH, out);
    }

    // Raw deflate by libdeflate at a level into out, which is sized to the
    // result; the compressor is made with its first use.
    void libdeflate_compress(libdeflate_compressor *&c, int level, const uint8_t *data, size_t size,
                             std::vector<uint8_t> &out) {
        if (c == nullptr) {
            c = libdeflate_alloc_compressor(level);
            if (c == nullptr) {
                throw twhost::out_of_memory("cannot start the PNG compression");
            }
        }
        out.resize(libdeflate_deflate_compress_bound(c, size));
        const size_t written = libdeflate_deflate_compress(c, data, size, out.data(), out.size());
        if (written == 0) {
            throw twhost::error("PNG compression failed");  // the bound leaves room: never
        }
        out.resize(written);
    }

    // A fresh raw stream primed with the `primed` bytes before data.
    void start(const uint8_t *data, size_t primed, int strategy) {
        check(deflateReset(&z_));
        check(deflateParams(&z_, s_.level, strategy));
        // The filtered strategy is taken by noisy rows (photographs), where
        // matches are short and a long search finds none better: at levels 4
        // to 6 zlib's search is cut to 4 candidates (level 1's), which on the
        // benchmark's photo (photo24, level 6) made the stream 4.4 times
        // faster and 0.9 % smaller (32.29 against 32.58 MB) than zlib's 128.
        // zlib's own values of each level are kept otherwise.
        struct tuning {
            int good, lazy, nice;
        };
        constexpr tuning kLevels[] = {{4, 4, 16}, {8, 16, 32}, {8, 16, 128}};  // levels 4, 5, 6
        if (strategy == Z_FILTERED && s_.level >= 4 && s_.level <= 6) {
            const tuning &t = kLevels[s_.level - 4];
            check(deflateTune(&z_, t.good, t.lazy, t.nice, 4));
        }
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
    // A band no longer than the probe is a small image, which two trial
    // compressions would cost more than its one: the rows' entropy estimate
    // tells noisy rows (above 3 bits a byte), which take the filtered
    // strategy, from flat ones.
    int guess_strategy() const {
        if (s_.level == 0 || s_.filter == png_filter::none || judged_bytes_ == 0) {
            return Z_DEFAULT_STRATEGY;
        }
        return judged_bits_ > uint64_t(3 * 256) * judged_bytes_ ? Z_FILTERED : Z_DEFAULT_STRATEGY;
    }

    int choose_strategy(const uint8_t *data, size_t size, size_t primed) {
        if (s_.level == 0 || s_.filter == png_filter::none) {
            return Z_DEFAULT_STRATEGY;
        }
        const size_t probe = std::min(size, kProbe);
        const size_t bound = deflateBound(&z_, uLong(probe)) + 64;
        size_t best_size = SIZE_MAX;
        int best = Z_DEFAULT_STRATEGY;
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED}) {
            probe_out_.resize(std::max(probe_out_.size(), bound));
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
            judged_bits_ += best_cost;
            judged_bytes_ += (row_bytes_ + step - 1) / step;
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
        judged_bits_ += best_cost;
        judged_bytes_ += row_bytes_;
    }

    std::vector<uint8_t> probe_out_;
    std::vector<uint8_t> trial_out_;
    entropy_estimate estimate_;
    uint64_t judged_bits_ = 0;  // the chosen filters' estimates over the band, in 1/256 bits
    uint64_t judged_bytes_ = 0;

    size_t row_bytes_;
    png_deflate_settings s_;
    z_stream z_;
    libdeflate_compressor *whole_ = nullptr;    // at the settings' level
    libdeflate_compressor *fastest_ = nullptr;  // level 1, tried against the runs
    std::vector<uint8_t> zero_;
    std::vector<uint8_t> filtered_;
    std::vector<uint8_t> candidates_[5];
};

// Compressors kept from image to image for the whole run, one per thread
// that converts at once at most: for a small image a fresh zlib stream and
// its buffers cost more than the compression. A fixed table, so that keeping
// one never needs memory.
class kept_compressors {
  public:
    std::unique_ptr<compressor> take(size_t row_bytes, const png_deflate_settings &s) {
        std::unique_ptr<compressor> c;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (count_ > 0) {
                c = std::move(kept_[--count_]);
            }
        }
        if (!c) {
            return std::make_unique<compressor>(row_bytes, s);
        }
        c->configure(row_bytes, s);
        return c;
    }
    void give_back(std::unique_ptr<compressor> c) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ < kept_.size()) {
            kept_[count_++] = std::move(c);
        }
    }
    void release() noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        while (count_ > 0) {
            kept_[--count_].reset();
        }
    }

  private:
    std::mutex mutex_;
    std::array<std::unique_ptr<compressor>, 64> kept_;
    size_t count_ = 0;
};

kept_compressors g_kept;

}  // namespace

void release_kept_compressors() noexcept {
    g_kept.release();
}

namespace {

// The compressors of one image, reused from band to band by the threads that
// take its bands; never more than the bands in flight.
class compressor_stock {
  public:
    compressor_stock(size_t row_bytes, const png_deflate_settings &s, size_t most)
        : row_bytes_(row_bytes), settings_(s) {
        idle_.reserve(most);  // so that handing one back needs no memory
    }
    std::unique_ptr<compressor> take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!idle_.empty()) {
                std::unique_ptr<compressor> c = std::move(idle_.back());
                idle_.pop_back();
                return c;
            }
        }
        return std::make_unique<compressor>(row_bytes_, settings_);
    }
    void give_back(std::unique_ptr<compressor> c) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        if (idle_.size() < idle_.capacity()) {
            idle_.push_back(std::move(c));
        }
    }

  private:
    size_t row_bytes_;
    png_deflate_settings settings_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<compressor>> idle_;
};

void band_job::run() noexcept {
    band &b = band_;
    // Nothing may leave the thread: the failure goes to the band.
    try {
        std::unique_ptr<compressor> c = stock_.take();
        c->run(b);
        stock_.give_back(std::move(c));
    } catch (const std::exception &e) {
        b.short_of_memory = twhost::is_shortage(e);
        try {
            b.error = e.what();
        } catch (...) {
            b.short_of_memory = true;
        }
    } catch (...) {
        b.short_of_memory = true;
    }
}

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
    // image of one band, and wherever the pool has no threads.
    bool started = false;
    std::unique_ptr<compressor> local;
    work_pool *pool = nullptr;
    std::unique_ptr<work_pool> own_pool;  // without the settings' pool
    std::unique_ptr<compressor_stock> stock;
    size_t most_in_flight = 0;
    // Bands in order of the stream, the oldest first.
    std::deque<std::unique_ptr<band>> in_flight;

    state(size_t rb, const png_deflate_settings &s, sink o)
        : row_bytes(rb), settings(s), out(std::move(o)) {}

    // A band still queued is dropped, one that a thread compresses is waited for.
    ~state() {
        for (const std::unique_ptr<band> &b : in_flight) {
            pool->withdraw(*b->job);
        }
        if (local) {
            g_kept.give_back(std::move(local));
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
        return b;
    }

    // Bands go to the pool's threads, the settings' pool or one of this
    // image's own; a pool without threads is no failure: the caller's thread
    // compresses.
    void start(bool last) {
        started = true;
        if (settings.threads > 1 && !last) {
            pool = settings.pool;
            if (pool == nullptr) {
                try {
                    own_pool = std::make_unique<work_pool>(settings.threads);
                    pool = own_pool.get();
                } catch (const std::bad_alloc &) {
                    pool = nullptr;
                }
            }
            if (pool != nullptr && pool->capacity() == 0) {
                pool = nullptr;
            }
        }
        if (pool != nullptr) {
            // One band per thread and two more queued keep the threads busy
            // while the oldest is written out, and bound the memory.
            most_in_flight = size_t(std::min(settings.threads, pool->capacity())) + 2;
            stock = std::make_unique<compressor_stock>(row_bytes, settings, most_in_flight);
        } else {
            local = g_kept.take(row_bytes, settings);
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

    // Emits the oldest band once it is compressed, compressing it here when
    // no thread has taken it.
    void emit_oldest() {
        std::unique_ptr<band> b = std::move(in_flight.front());
        in_flight.pop_front();
        pool->run_or_wait(*b->job);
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
        if (!b->job) {
            b->job = std::make_unique<band_job>(*b, *stock);
        }
        band_job &job = *b->job;
        in_flight.push_back(std::move(b));
        pool->submit_short(job);
        while (in_flight.size() > most_in_flight || (last && !in_flight.empty())) {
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
