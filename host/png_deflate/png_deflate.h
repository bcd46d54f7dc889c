// The image data of a PNG (its IDAT content): rows filtered and compressed
// into one zlib stream, in bands that worker threads compress at the same
// time.
//
// Each band is a raw deflate stream primed with the last 32 KiB of the
// filtered data before it; every band but the last ends with a full flush, so
// it stops on a byte boundary with no final block, and the bands joined in
// order behind one zlib header, with the Adler-32 values of the bands
// combined into one trailer, are a single valid stream. The bytes depend on
// the rows and the level only, not on the number of threads. The bands are
// compressed by the threads of a work_pool: the run's, or the image's own.
#ifndef BMPREAD_PNG_DEFLATE_H
#define BMPREAD_PNG_DEFLATE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace bmpread {

constexpr int kMaxPngThreads = 256;

// How each row is filtered before compression.
enum class png_filter {
    none,      // filter type 0 on every row (palette images)
    adaptive,  // per row, the filter whose output compresses best by a cheap estimate
};

class work_pool;

struct png_deflate_settings {
    int level = 6;    // zlib level, 0 to 9
    int threads = 1;  // bands compressed at once; 1 compresses on the calling thread
    // The threads that compress the bands, shared with other work; none: the
    // image starts its own, as many as `threads`, with its second band.
    work_pool *pool = nullptr;
    png_filter filter = png_filter::adaptive;
    int pixel_bytes = 3;  // the filters' distance: bytes of one pixel, at least 1
    int sample_step = 1;  // adaptive: every sample_step-th byte of a row judges the filters
    size_t band_bytes = 1u << 20;  // raw bytes of one band (whole rows, at least one)
};

class png_deflate {
  public:
    // Receives the stream in order, in pieces; may throw, which the method
    // that called it passes on.
    using sink = std::function<void(const uint8_t *data, size_t size)>;

    // row_bytes: bytes of one row, at least 1. Throws twhost::error for
    // settings out of range or when zlib cannot start.
    png_deflate(size_t row_bytes, const png_deflate_settings &settings, sink out);
    ~png_deflate();
    png_deflate(const png_deflate &) = delete;
    png_deflate &operator=(const png_deflate &) = delete;

    void write_row(const uint8_t *row);
    // Ends the stream after the rows written so far. Throws twhost::error.
    void finish();

  private:
    struct state;
    std::unique_ptr<state> s_;
};

// Frees the compressors kept for later images, for a file that is short of
// memory and converted again alone.
void release_kept_compressors() noexcept;

}  // namespace bmpread

#endif
