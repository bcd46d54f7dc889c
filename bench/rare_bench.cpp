// The rarest forms against their floors, one run: 24-bit runs and Huffman 1D
// against the host's getc called once per byte of the codes from a shared
// library (and the output written), embedded JPEG and PNG against the same
// library decoding the same stream from memory on its own into rows of the
// same form. Each case is the median of several whole reads of the image
// from memory through the extended module.
//   twdl_bench_rare [REPETITIONS]
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <png.h>

#include "embedded_encoders.h"
#include "floor_library.h"
#include "mem_host.h"
#include "rare_encoders.h"
#include "twdl_bmp.h"
#include "twdl_platform.h"

namespace {

using testbmp::bytes;

// Times each call of `work` separately and takes the middle of the sorted times, so that a single
// slow run does not shift the result. `repetitions` must be at least 1, as main ensures, or there
// would be no element to return.
double median_ms(int repetitions, const std::function<void()> &work) {
    std::vector<double> times;
    for (int i = 0; i < repetitions; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    // With 7 runs this is index 3, the true middle; with an even count such as 4 it is index 2,
    // the upper of the two middle values.
    return times[times.size() / 2];
}

// The whole image in one TWDLread_rows through the extended module.
void module_read(const bytes &file, std::vector<uint8_t> &out) {
    // The module receives this local's address as both name and handle, so it has to stay in place
    // until TWDLclose_image below.
    benchhost::mem_file f{file.data(), int64_t(file.size()), 0};
    twdl_handle handle = 0;
    if (TWDLinit_image(benchhost::value_of(&f), &handle, benchhost::value_of(&f), 0, 0,
                       benchhost::procs()) != RES_OK) {
        std::fprintf(stderr, "twdl_bench_rare: init failed\n");
        std::exit(1);
    }
    dib_info info{};
    if (TWDLbuildDIBhead(handle, &info) != RES_OK) {
        std::fprintf(stderr, "twdl_bench_rare: header refused\n");
        std::exit(1);
    }
    const auto *h = static_cast<const uint8_t *>(info.header);
    // The bit count lies at offset 14 of the 40-byte info header, low byte first.
    const int bits = h[14] | h[15] << 8;
    // A negative height marks a top-down image; only its magnitude is the number of rows.
    const int32_t rows = std::abs(info.height);
    // Rounds a row up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4
    // words, so 16 bytes. The product is taken in 64 bits so that a wide image cannot overflow it.
    const auto stride = int32_t((int64_t(bits) * info.width + 31) / 32 * 4);
    // Once a first call has sized `out`, later calls with the same file leave it as it is, so the
    // repeated reads pay for neither allocation nor clearing.
    out.resize(size_t(stride) * size_t(rows));
    TWDLopen(handle, 0);
    if (TWDLread_rows(handle, out.data(), rows, stride, 0, nullptr) != RES_OK) {
        std::fprintf(stderr, "twdl_bench_rare: rows failed\n");
        std::exit(1);
    }
    // The header block belongs to the caller and is freed apart from the image handle. Its last
    // use is the bit count above.
    twp_global_free(twp_global_handle(info.header));
    TWDLclose_image(handle);
}

// getc once per byte of the codes, from a shared library, and the output written.
void getc_floor(const bytes &file, size_t codes_at, std::vector<uint8_t> &out) {
    // Starts the file at the first code byte; together with the count passed below, the loop reads
    // from there exactly to the end of the file. `out` must already have the size of the decoded
    // image, because the memset stands for writing that many bytes.
    benchhost::mem_file f{file.data(), int64_t(file.size()), int64_t(codes_at)};
    volatile uint32_t sum =
        twdl_bench_getc_loop(benchhost::mem_getc, benchhost::value_of(&f), file.size() - codes_at);
    static_cast<void>(sum);
    std::memset(out.data(), 0, out.size());
}

// Decodes into the same form as the module's rows, blue first and padded to 4 bytes, so that main
// can compare the two buffers byte for byte. The standard error manager ends the process on a
// fatal error, hence no result to check.
void jpeg_alone(const bytes &stream, std::vector<uint8_t> &out) {
    jpeg_decompress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_decompress(&c);
    jpeg_mem_src(&c, stream.data(), static_cast<unsigned long>(stream.size()));
    jpeg_read_header(&c, TRUE);
    // Has to stand between the two calls: jpeg_read_header sets a default colour space, and
    // jpeg_start_decompress fixes the output form.
    c.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&c);
    const size_t stride = (size_t(c.output_width) * 3 + 3) / 4 * 4;
    out.resize(stride * c.output_height);
    // jpeg_read_scanlines advances output_scanline itself, which both ends the loop and places the
    // next row.
    while (c.output_scanline < c.output_height) {
        JSAMPROW row = out.data() + size_t(c.output_scanline) * stride;
        jpeg_read_scanlines(&c, &row, 1);
    }
    jpeg_finish_decompress(&c);
    jpeg_destroy_decompress(&c);
}

// The read position that libpng hands back to png_from_memory through its io pointer. It must
// outlive the reading, as the local in png_alone does.
struct memory_stream {
    const bytes *data;
    size_t at;
};

// libpng takes a normal return to mean that all n bytes were delivered, and expects the next call
// to continue right after them.
void png_from_memory(png_structp png, png_bytep dst, png_size_t n) {
    auto *m = static_cast<memory_stream *>(png_get_io_ptr(png));
    std::memcpy(dst, m->data->data() + m->at, n);
    m->at += n;
}

void png_alone(const bytes &stream, std::vector<uint8_t> &out) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    memory_stream m{&stream, 0};
    png_set_read_fn(png, &m, png_from_memory);
    png_read_info(png, info);
    // These transforms bring the stream to 8 bits a channel in blue, green, red order: expand
    // turns palette and low-depth pixels into full bytes, strip_16 halves 16-bit channels, and
    // gray_to_rgb triples a single one.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_bgr(png);
    // Applies the transforms to the info struct. Without it png_get_rowbytes would still give the
    // row size of the stored form, and the stride would be wrong.
    png_read_update_info(png, info);
    const size_t row_bytes = png_get_rowbytes(png, info);
    const size_t stride = (row_bytes + 3) / 4 * 4;
    const png_uint_32 height = png_get_image_height(png, info);
    out.resize(stride * height);
    for (png_uint_32 y = 0; y < height; ++y) {
        png_read_row(png, out.data() + size_t(y) * stride, nullptr);
    }
    png_destroy_read_struct(&png, &info, nullptr);
}

// Rows of runs of up to max_run pixels of one value, `channels` bytes a pixel.
std::vector<bytes> run_rows(int32_t width, int32_t height, int channels, uint32_t max_run,
                            bool two_colours) {
    // The fixed seed gives the same rows on every run, so that timings of different runs can be
    // compared.
    std::mt19937 rng(7);
    std::vector<bytes> rows;
    for (int32_t y = 0; y < height; ++y) {
        bytes row;
        uint8_t colour = 0;
        while (row.size() < size_t(width) * size_t(channels)) {
            // A run is 1 to max_run pixels, cut at the row's end: with 4090 of 4096 pixels filled,
            // a drawn length of 24 becomes 6. Each row therefore ends exactly at its width.
            const size_t n = std::min<size_t>(1 + rng() % max_run,
                                              size_t(width) - row.size() / size_t(channels));
            for (size_t k = 0; k < n; ++k) {
                for (int c = 0; c < channels; ++c) {
                    // With two colours the byte is the pixel's index, 0 or 1. Otherwise each
                    // channel gets a value of its own, modulo 256: colour 10 gives 114, 125, 136.
                    row.push_back(two_colours ? colour : uint8_t(colour * 37 + c * 11));
                }
            }
            // Two colours alternate, so neighbouring runs always differ and a row starts with 0.
            // Random colours may repeat, which joins two runs into a longer one.
            colour = two_colours ? uint8_t(colour ^ 1) : uint8_t(rng());
        }
        rows.push_back(row);
    }
    return rows;
}

}  // namespace

int main(int argc, char **argv) {
    // atoi gives 0 for text that is no number, and the maximum turns that and negative counts into
    // one run.
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    std::vector<uint8_t> out, floor_out;
    std::printf("%-12s %-14s %10s %-30s %10s %8s\n", "form", "image", "module ms", "floor",
                "floor ms", "ratio");
    // The ratio is module time over floor time: 1.00 means the module costs no more than the
    // floor, 2.00 twice as much.
    const auto report = [&](const char *form, const std::string &image, double module_ms,
                            const char *floor, double floor_ms) {
        std::printf("%-12s %-14s %10.1f %-30s %10.1f %8.2f\n", form, image.c_str(), module_ms,
                    floor, floor_ms, module_ms / floor_ms);
    };
    {
        const int32_t w = 4096, h = 2048;
        const bytes codes = testbmp::encode_rle24(run_rows(w, h, 3, 24, false));
        const bytes file = testbmp::make_bmp(testbmp::rle24_layout(w, h, codes));
        // An untimed read first: it sizes `out`, so that the timed reads find the memory in place.
        // Filling floor_out with ones does the same for the floor's buffer and gives it the size
        // that getc_floor expects.
        module_read(file, out);
        floor_out.assign(out.size(), 1);
        const double m = median_ms(repetitions, [&] { module_read(file, out); });
        // The codes are taken as the last bytes of the file, so their start is the file size less
        // their length.
        const double f = median_ms(
            repetitions, [&] { getc_floor(file, file.size() - codes.size(), floor_out); });
        report("rle24", std::to_string(w) + "x" + std::to_string(h), m, "getc per code byte+write",
               f);
    }
    {
        const int32_t w = 8192, h = 4096;
        // One byte a pixel, 0 or 1, in runs of up to 40; the encoder turns these into a bit
        // string, which is packed into bytes before it goes into the file.
        const auto rows = run_rows(w, h, 1, 40, true);
        const bytes stream = testbmp::pack_bits(testbmp::huffman1d_bits(rows));
        const bytes file = testbmp::make_bmp(testbmp::huffman1d_layout(w, h, stream));
        module_read(file, out);
        floor_out.assign(out.size(), 1);
        const double m = median_ms(repetitions, [&] { module_read(file, out); });
        const double f = median_ms(
            repetitions, [&] { getc_floor(file, file.size() - stream.size(), floor_out); });
        report("huffman1d", std::to_string(w) + "x" + std::to_string(h), m,
               "getc per code byte+write", f);
    }
    {
        const int32_t w = 3000, h = 2000;
        const bytes stream = testbmp::encode_jpeg(w, h, 3, testbmp::test_picture(w, h, 3, 3));
        const bytes file = testbmp::make_bmp(testbmp::embedded_layout(4, w, h, stream));
        module_read(file, out);
        jpeg_alone(stream, floor_out);
        // Checked before any timing: the ratio means something only if both sides produce the same
        // bytes, padding included. A difference ends the program with status 1.
        if (out != floor_out) {
            std::fprintf(stderr, "twdl_bench_rare: JPEG rows differ from libjpeg's\n");
            return 1;
        }
        const double m = median_ms(repetitions, [&] { module_read(file, out); });
        const double f = median_ms(repetitions, [&] { jpeg_alone(stream, floor_out); });
        report("jpeg", std::to_string(w) + "x" + std::to_string(h), m, "libjpeg alone, from memory",
               f);
    }
    {
        const int32_t w = 3000, h = 2000;
        const bytes stream = testbmp::encode_png(w, h, {}, testbmp::test_picture(w, h, 3, 4));
        const bytes file = testbmp::make_bmp(testbmp::embedded_layout(5, w, h, stream));
        module_read(file, out);
        // As for JPEG, this first call sizes the floor's buffer as well as supplying the rows to
        // compare, so neither side allocates its output while timed.
        png_alone(stream, floor_out);
        if (out != floor_out) {
            std::fprintf(stderr, "twdl_bench_rare: PNG rows differ from libpng's\n");
            return 1;
        }
        const double m = median_ms(repetitions, [&] { module_read(file, out); });
        const double f = median_ms(repetitions, [&] { png_alone(stream, floor_out); });
        report("png", std::to_string(w) + "x" + std::to_string(h), m, "libpng alone, from memory",
               f);
    }
    return 0;
}
