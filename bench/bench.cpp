// The module against the floors of its interface and against peer readers,
// side by side in one run, on large files held in memory.
//
// Memory: each file sits in a page-aligned block of its own, so its pixel data
// start bfOffBits bytes into a page, the same for the module and for memcpy.
// Output buffers are page-aligned and either reused (one buffer, written once
// before any case runs, so that its pages are mapped and warm) or fresh (mapped
// anew for every iteration and unmapped after it, as the peers' own buffers
// are: malloc is told to map every block of 1 MiB or more).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_files.h"
#include "floor_library.h"
#include "mem_host.h"
#include "peers.h"
#include "twdl_bmp.h"
#include "twdl_bmp_format.h"
#include "twdl_host.h"
#include "twdl_platform.h"

namespace {

class page_buffer {
  public:
    explicit page_buffer(size_t size) : size_(size) {
        void *p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        data_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t *>(p);
    }
    ~page_buffer() {
        if (data_ != nullptr) {
            munmap(data_, size_);
        }
    }
    page_buffer(const page_buffer &) = delete;
    page_buffer &operator=(const page_buffer &) = delete;
    uint8_t *data() const { return data_; }

  private:
    uint8_t *data_;
    size_t size_;
};

struct bench_file {
    benchfiles::file_kind kind;
    size_t size = 0;
    std::unique_ptr<page_buffer> bytes;
    uint32_t off_bits = 0;
    int32_t rows = 0;
    int32_t stride = 0;         // of a delivered row
    int32_t stored_stride = 0;  // of a stored row: more than stride for 16 bits
    size_t image_bytes() const { return size_t(rows) * size_t(stride); }
    size_t stored_bytes() const { return size_t(rows) * size_t(stored_stride); }
    bool run_length() const {
        return kind.compression == twbmp::kCompressionRle8 ||
               kind.compression == twbmp::kCompressionRle4;
    }
    size_t data_bytes() const { return size - off_bits; }
    // The same bytes for the host library: in a file of the benchmark's
    // temporary directory (in the page cache once written), and for run-length
    // files in memory too. The large uncompressed files get no copy in
    // memory: with the copies, the machine's memory limit pushed the files
    // out of the page cache.
    std::shared_ptr<const twhost::source> memory, file;
    std::string path;  // of the file source
};

// The operations of the module the benchmark links (the extended one).
const twhost::operations &linked_module() {
    static const twhost::operations ops = {
        TWDLset_ext,    TWDLinit_image, TWDLclose_image,  TWDLopen,
        TWDLclose_keep, TWDLread_rows,  TWDLset_row,      TWDLbuildDIBhead,
        TWDLprint,      TWDLrender,     TWDLerror_string, TWDLget_ver,
        TWDLimg_name,   TWDLescape,     TWDLverify_img,   WEP};
    return ops;
}

// An image opened through a module with its header built, for one case: the
// linked module, or another one's operations.
class module_image {
  public:
    explicit module_image(const bench_file &f, const twhost::operations &ops = linked_module())
        : ops_(ops), mem_{f.bytes->data(), int64_t(f.size), 0} {
        const twdl_value file = benchhost::value_of(&mem_);
        ok_ = ops_.init_image(file, &handle_, file, 0, 0, benchhost::procs()) == RES_OK;
        ok_ = ok_ && ops_.build_dib_head(handle_, &info_) == RES_OK;
    }
    ~module_image() {
        if (info_.header != nullptr) {
            twp_global_free(twp_global_handle(info_.header));
        }
        if (handle_ != 0) {
            ops_.close_image(handle_);
        }
    }
    module_image(const module_image &) = delete;
    module_image &operator=(const module_image &) = delete;
    bool ok() const { return ok_; }
    twdl_handle handle() const { return handle_; }
    const twhost::operations &ops() const { return ops_; }
    // The header block is a 40-byte header and the palette.
    const uint8_t *palette() const {
        return static_cast<const uint8_t *>(info_.header) + twbmp::kInfoHeaderSize;
    }

  private:
    const twhost::operations &ops_;
    benchhost::mem_file mem_;
    twdl_handle handle_ = 0;
    dib_info info_{};
    bool ok_ = false;
};

// Rows from `first` to the end of the image in strips of `strip` rows, into
// out laid out as a whole read lays it out, or with `one_buffer` every strip
// into the start of out, as a host that hands each strip on before it reads
// the next. `first` is a row as TWDLset_row takes it: counted from the top of
// an uncompressed image, from the start of the codes of a run-length one.
// Progress is counted with no procedure. With `expect` (the whole read), every
// strip is compared with its part of it.
bool read_strips(const bench_file &f, module_image &img, uint8_t *out, int32_t first, int32_t strip,
                 bool one_buffer = false, const uint8_t *expect = nullptr) {
    const twdl_handle h = img.handle();
    if ((first == 0 ? TWDLopen(h, 0) : TWDLset_row(h, first)) != RES_OK) {
        return false;
    }
    status_info status{};
    const bool from_end = !f.run_length() && f.kind.height > 0;
    for (int32_t row = first; row < f.rows; row += strip) {
        const int32_t n = std::min(strip, f.rows - row);
        const size_t at = size_t(from_end ? f.rows - row - n : row) * size_t(f.stride);
        uint8_t *dst = one_buffer ? out : out + at;
        if (TWDLread_rows(h, dst, n, f.stride, 0, &status) != RES_OK) {
            return false;
        }
        if (expect != nullptr && std::memcmp(dst, expect + at, size_t(n) * size_t(f.stride)) != 0) {
            return false;
        }
    }
    return true;
}

bool read_whole(const bench_file &f, module_image &img, uint8_t *out) {
    status_info status{};
    return img.ops().open(img.handle(), 0) == RES_OK &&
           img.ops().read_rows(img.handle(), out, f.rows, f.stride, 0, &status) == RES_OK;
}

// Top-down RGB of the module's output.
std::vector<uint8_t> module_rgb(const bench_file &f, const uint8_t *palette, const uint8_t *out) {
    const int32_t width = f.kind.width;
    std::vector<uint8_t> rgb(size_t(width) * size_t(f.rows) * 3);
    uint8_t *dst = rgb.data();
    for (int32_t y = 0; y < f.rows; ++y) {
        const int32_t stored = f.kind.height < 0 ? y : f.rows - 1 - y;
        const uint8_t *row = out + size_t(stored) * size_t(f.stride);
        for (int32_t x = 0; x < width; ++x) {
            uint32_t index = 0;
            switch (f.kind.out_bits()) {
                case 32:
                    *dst++ = row[4 * x + 2];
                    *dst++ = row[4 * x + 1];
                    *dst++ = row[4 * x];
                    continue;
                case 24:
                    *dst++ = row[3 * x + 2];
                    *dst++ = row[3 * x + 1];
                    *dst++ = row[3 * x];
                    continue;
                case 8:
                    index = row[x];
                    break;
                case 4:
                    index = x & 1 ? row[x / 2] & 15 : row[x / 2] >> 4;
                    break;
                case 1:
                    index = (row[x / 8] >> (7 - x % 8)) & 1;
                    break;
            }
            *dst++ = palette[4 * index + 2];
            *dst++ = palette[4 * index + 1];
            *dst++ = palette[4 * index];
        }
    }
    return rgb;
}

template <int bits>
void expand_row(const uint8_t *row, int32_t width, const uint8_t (*table)[3], uint8_t *dst) {
    constexpr int per_byte = 8 / bits;
    constexpr int mask = (1 << bits) - 1;
    for (int32_t x = 0; x < width; x += per_byte) {
        const uint8_t byte = row[x / per_byte];
        const int n = std::min<int32_t>(per_byte, width - x);
        for (int k = 0; k < n; ++k, dst += 3) {
            const uint8_t *c = table[(byte >> (bits * (per_byte - 1 - k))) & mask];
            dst[0] = c[0];
            dst[1] = c[1];
            dst[2] = c[2];
        }
    }
}

// The module's rows in strips of 16 into one reused strip buffer, each strip
// expanded through a table of the palette into fresh top-down RGB: the
// output that RGB peers give, made as a host that wants RGB would make it.
// With `expect`, the RGB is compared with it.
bool read_rgb(const bench_file &f, module_image &img, uint8_t *strip_out,
              const std::vector<uint8_t> *expect = nullptr) {
    const int32_t width = f.kind.width;
    page_buffer rgb(size_t(width) * size_t(f.rows) * 3);
    uint8_t table[256][3];
    const uint8_t *palette = img.palette();
    // What the module delivers: 16- and 32-bit files come as 24-bit rows, or
    // as 32-bit ones with alpha.
    const int bits = f.kind.out_bits();
    if (bits <= 8) {
        for (int i = 0; i < (1 << bits); ++i) {
            table[i][0] = palette[4 * i + 2];
            table[i][1] = palette[4 * i + 1];
            table[i][2] = palette[4 * i];
        }
    }
    constexpr int32_t strip = 16;
    const twdl_handle h = img.handle();
    status_info status{};
    if (TWDLopen(h, 0) != RES_OK) {
        return false;
    }
    const bool from_end = !f.run_length() && f.kind.height > 0;
    for (int32_t row = 0; row < f.rows; row += strip) {
        const int32_t n = std::min(strip, f.rows - row);
        if (TWDLread_rows(h, strip_out, n, f.stride, 0, &status) != RES_OK) {
            return false;
        }
        // Row j of the strip is row `first + j` of a whole read's buffer.
        const int32_t first = from_end ? f.rows - row - n : row;
        for (int32_t j = 0; j < n; ++j) {
            const int32_t stored = first + j;
            const int32_t y = f.kind.height < 0 ? stored : f.rows - 1 - stored;
            const uint8_t *src = strip_out + size_t(j) * size_t(f.stride);
            uint8_t *dst = rgb.data() + size_t(y) * size_t(width) * 3;
            switch (bits) {
                case 32:
                    for (int32_t x = 0; x < width; ++x, dst += 3) {
                        dst[0] = src[4 * x + 2];
                        dst[1] = src[4 * x + 1];
                        dst[2] = src[4 * x];
                    }
                    break;
                case 24:
                    for (int32_t x = 0; x < width; ++x, dst += 3) {
                        dst[0] = src[3 * x + 2];
                        dst[1] = src[3 * x + 1];
                        dst[2] = src[3 * x];
                    }
                    break;
                case 8:
                    expand_row<8>(src, width, table, dst);
                    break;
                case 4:
                    expand_row<4>(src, width, table, dst);
                    break;
                case 1:
                    expand_row<1>(src, width, table, dst);
                    break;
            }
        }
    }
    benchmark::ClobberMemory();
    return expect == nullptr || std::memcmp(rgb.data(), expect->data(), expect->size()) == 0;
}

std::vector<bench_file> files;
std::unique_ptr<twhost::module> host_module;  // the extended module, loaded by the host library
std::unique_ptr<twhost::module> described_module;  // the module of 40- and 12-byte headers
std::string temp_dir;                              // the files of the file sources
std::vector<std::string> temp_files;

// Every row of the image through the host library's row reader: top-down,
// RGB or RGBA (palette indices for palette files), each row looked at once.
// With `rgb`, the rows as RGB.
bool host_rows(const std::shared_ptr<const twhost::source> &src,
               std::vector<uint8_t> *rgb = nullptr) {
    try {
        twhost::image img(*host_module, src);
        twhost::row_reader reader(img, twhost::read_request{});
        uint32_t sum = 0;
        size_t at = 0;
        const size_t rgb_row = size_t(reader.width()) * 3;
        if (rgb != nullptr) {
            rgb->resize(rgb_row * size_t(reader.rows()));
        }
        while (const uint8_t *row = reader.next()) {
            sum += row[0];
            if (rgb != nullptr) {
                twhost::to_rgb(img.info(), row, reader.width(), rgb->data() + at);
                at += rgb_row;
            }
        }
        benchmark::DoNotOptimize(sum);
        return true;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "host library: %s\n", e.what());
        return false;
    }
}

// The stored rows through the host library in one read into one buffer (the
// reused one), from the same kind of source: what the row reader is set against.
bool host_whole(const std::shared_ptr<const twhost::source> &src, uint8_t *out) {
    try {
        twhost::image img(*host_module, src);
        const twhost::image_info &info = img.info();
        img.open();
        img.read_rows(out, info.height, info.stride, 0, nullptr);
        benchmark::ClobberMemory();
        return true;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "host library: %s\n", e.what());
        return false;
    }
}

// The file's bytes from `offset` on, as many as fit `count`, in one read()
// from the page cache: the floor of every reader of a file.
bool read_file(const std::string &path, size_t offset, uint8_t *out, size_t count) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < count) {
        const ssize_t n = pread(fd, out + done, count - done, off_t(offset + done));
        if (n <= 0) {
            break;
        }
        done += size_t(n);
    }
    close(fd);
    benchmark::ClobberMemory();
    return done == count;
}

// The host library's getc once per byte of the codes, called from a shared
// library as the module calls it.
bool host_getc(const bench_file &f, const twhost::source &src) {
    const io_procs *procs = twhost::source::procs();
    twdl_value file = 0;
    if (procs->open(src.name_value(), 0, &file) != 1) {
        return false;
    }
    procs->seek(file, int32_t(f.off_bits), 0);
    benchmark::DoNotOptimize(twdl_bench_getc_loop(procs->getc, file, f.data_bytes()));
    procs->close(file);
    return true;
}
std::unique_ptr<page_buffer> reused;  // the reused output buffer, as large as the largest image
std::unique_ptr<page_buffer> strip_buffer;  // reused, 256 rows of the widest stride
constexpr int32_t kStripBufferRows = 256;

// What a case is, for the table of ratios; in the order of registration.
struct case_info {
    size_t file;
    std::string group;  // "module", "floor" or "peer"
    std::string label;
    std::string buffer;
    size_t bytes;  // output bytes of one iteration
    std::string name;
};
std::vector<case_info> cases;
// The whole read through the described module, for the files it reads.
const char *const kDescribedWhole = "whole, described module";
bool described_reads(const bench_file &f) {
    return (f.kind.bits <= 8 || f.kind.bits == 24) && f.kind.info_size == twbmp::kInfoHeaderSize;
}
// The module case set against the peers that give RGB.
const char *const kWholeRgb = "strips of 16 expanded to RGB";
// The floor that "x getc+write" is set against.
const char *const kGetcWriteFloor = "getc per code byte, from a library + write output";
// The getc floor: a loop of calls through a procedure pointer over a buffer.
const char *const kGetcFloor = "getc per code byte, from a library";
const char *const kHostGetcMemory = "host library getc per code byte, memory source";
const char *const kHostGetcFile = "host library getc per code byte, file source";
const char *const kHostRows = "row reader, top-down rows";
const char *const kHostWhole = "whole read into one buffer";
const char *const kReadFloor = "read() of the pixel bytes from the file";
// --benchmark_min_time or --benchmark_repetitions given: they replace the
// run's own 8 repetitions of at least 0.1 s (for profiling, say).
bool timing_from_command_line = false;
std::vector<bool> peer_agrees;  // [file * peers + peer]

template <class Body>
void add_case(size_t file, const std::string &group, const std::string &label,
              const std::string &buffer, size_t bytes, Body body) {
    const std::string name =
        std::string(files[file].kind.name) + "/" + group + "/" + label + "/" + buffer;
    cases.push_back({file, group, label, buffer, bytes, name});
    benchmark::internal::Benchmark *b =
        benchmark::RegisterBenchmark(name.c_str(), [body, bytes](benchmark::State &state) {
            for (auto _ : state) {
                if (!body()) {
                    state.SkipWithError("decoding failed");
                    break;
                }
            }
            state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
        });
    b->Unit(benchmark::kMillisecond)->UseRealTime();
    if (!timing_from_command_line) {
        // The table gives the median of the repetitions and their spread.
        b->MinTime(0.1)
            ->Repetitions(8)
            ->ReportAggregatesOnly(true)
            ->ComputeStatistics(
                "min",
                [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); })
            ->ComputeStatistics("max", [](const std::vector<double> &v) {
                return *std::max_element(v.begin(), v.end());
            });
    }
}

std::string strip_buffer_name(int32_t rows) {
    return "one strip buffer of " + std::to_string(rows) + " rows";
}

void register_file_cases(size_t fi) {
    const bench_file &f = files[fi];
    const size_t image = f.image_bytes();
    const bool rle = f.run_length();
    // The floors copy the file's pixel bytes, fewer than the delivered ones at 16 bits.
    const size_t stored = f.stored_bytes();
    auto img = std::make_shared<module_image>(f);
    uint8_t *out = reused->data();
    add_case(fi, "module", "whole", "reused", image,
             [&f, img, out] { return read_whole(f, *img, out); });
    add_case(fi, "module", "whole", "fresh", image, [&f, img, image] {
        page_buffer b(image);
        return read_whole(f, *img, b.data());
    });
    if (described_reads(f)) {
        auto described = std::make_shared<module_image>(f, described_module->ops());
        add_case(fi, "module", kDescribedWhole, "reused", image,
                 [&f, described, out] { return read_whole(f, *described, out); });
        add_case(fi, "module", kDescribedWhole, "fresh", image, [&f, described, image] {
            page_buffer b(image);
            return read_whole(f, *described, b.data());
        });
    }
    add_case(fi, "module", kWholeRgb, "fresh", size_t(f.kind.width) * size_t(f.rows) * 3,
             [&f, img] { return read_rgb(f, *img, strip_buffer->data()); });
    for (int32_t strip : {1, 16, 256}) {
        add_case(fi, "module", "strips of " + std::to_string(strip), "reused", image,
                 [&f, img, out, strip] { return read_strips(f, *img, out, 0, strip); });
    }
    uint8_t *strip_out = strip_buffer->data();
    for (int32_t strip : {16, 256}) {
        add_case(fi, "module", "strips of " + std::to_string(strip), strip_buffer_name(strip),
                 image, [&f, img, strip_out, strip] {
                     return read_strips(f, *img, strip_out, 0, strip, true);
                 });
    }
    const int32_t middle = f.rows / 2;
    add_case(fi, "module", "set_row middle, strips of 16", "reused",
             size_t(f.rows - middle) * size_t(f.stride),
             [&f, img, out, middle] { return read_strips(f, *img, out, middle, 16); });
    const uint8_t *pixels = f.bytes->data() + f.off_bits;
    if (!rle) {
        add_case(fi, "floor", "memcpy", "reused", stored, [pixels, out, stored] {
            std::memcpy(out, pixels, stored);
            benchmark::ClobberMemory();
            return true;
        });
        // The stored rows one memcpy each, in the order in which strips read
        // them, each into its place in the image-sized buffer or in a strip
        // buffer of `rows` rows.
        auto row_by_row = [&f, pixels](uint8_t *buffer, size_t rows) {
            return [&f, pixels, buffer, rows] {
                const size_t stride = size_t(f.stored_stride);
                for (int32_t i = 0; i < f.rows; ++i) {
                    const size_t s = size_t(f.kind.height > 0 ? f.rows - 1 - i : i);
                    std::memcpy(buffer + (s % rows) * stride, pixels + s * stride, stride);
                }
                benchmark::ClobberMemory();
                return true;
            };
        };
        add_case(fi, "floor", "memcpy row by row", "reused", stored,
                 row_by_row(out, size_t(f.rows)));
        for (int32_t strip : {16, 256}) {
            add_case(fi, "floor", "memcpy row by row", strip_buffer_name(strip), stored,
                     row_by_row(strip_out, size_t(strip)));
        }
        add_case(fi, "floor", "memcpy", "fresh", stored, [pixels, stored] {
            page_buffer b(stored);
            std::memcpy(b.data(), pixels, stored);
            benchmark::ClobberMemory();
            return true;
        });
        add_case(fi, "floor", kReadFloor, "reused", stored,
                 [&f, out, stored] { return read_file(f.path, f.off_bits, out, stored); });
        add_case(fi, "floor", kReadFloor, "fresh", stored, [&f, stored] {
            page_buffer b(stored);
            return read_file(f.path, f.off_bits, b.data(), stored);
        });
    } else {
        const size_t codes = f.data_bytes();
        // The host's getc once per byte of the codes, called through a
        // function pointer from the benchmark itself or, as the module calls
        // it, from a shared library.
        auto fetch_here = [&f, codes] {
            benchhost::mem_file mem{f.bytes->data(), int64_t(f.size), f.off_bits};
            twdl_getc_proc getc = benchhost::procs()->getc;
            benchmark::DoNotOptimize(getc);  // the call stays indirect, as the module's is
            const twdl_value file = benchhost::value_of(&mem);
            uint32_t sum = 0;
            for (size_t i = 0; i < codes; ++i) {
                sum += uint32_t(getc(file));
            }
            benchmark::DoNotOptimize(sum);
        };
        auto fetch_from_library = [&f, codes] {
            benchhost::mem_file mem{f.bytes->data(), int64_t(f.size), f.off_bits};
            benchmark::DoNotOptimize(
                twdl_bench_getc_loop(benchhost::procs()->getc, benchhost::value_of(&mem), codes));
        };
        auto parse_from_library = [&f] {
            benchhost::mem_file mem{f.bytes->data(), int64_t(f.size), f.off_bits};
            benchmark::DoNotOptimize(twdl_bench_parse_codes(
                benchhost::procs()->getc, benchhost::value_of(&mem), f.kind.bits));
        };
        auto add_alone = [fi](const std::string &label, auto fetch) {
            add_case(fi, "floor", label, "none", 0, [fetch] {
                fetch();
                return true;
            });
        };
        // Followed by writing the output, into the reused buffer and, with
        // `fresh`, into fresh memory as well.
        auto add_with_output = [fi, out, image](const std::string &label, auto fetch, bool fresh) {
            add_case(fi, "floor", label, "reused", image, [fetch, out, image] {
                fetch();
                std::memset(out, 0x55, image);
                benchmark::ClobberMemory();
                return true;
            });
            if (fresh) {
                add_case(fi, "floor", label, "fresh", image, [fetch, image] {
                    page_buffer b(image);
                    fetch();
                    std::memset(b.data(), 0x55, image);
                    benchmark::ClobberMemory();
                    return true;
                });
            }
        };
        add_alone("getc per code byte, from the benchmark", fetch_here);
        add_with_output("getc per code byte, from the benchmark + write output", fetch_here, false);
        add_alone(kGetcFloor, fetch_from_library);
        add_with_output(kGetcWriteFloor, fetch_from_library, true);
        add_alone("codes followed, from a library", parse_from_library);
        add_with_output("codes followed, from a library + write output", parse_from_library, true);
    }
    if (f.stride > f.stored_stride) {
        // 16-bit pixels are delivered as 24-bit ones: a copy of as many bytes.
        const uint8_t *from = reused->data();
        add_case(fi, "floor", "memcpy of the delivered bytes", "fresh", image, [from, image] {
            page_buffer b(image);
            std::memcpy(b.data(), from, image);
            benchmark::ClobberMemory();
            return true;
        });
    }
    if (rle) {
        add_case(fi, "floor", kHostGetcMemory, "none", 0, [&f] { return host_getc(f, *f.memory); });
        add_case(fi, "floor", kHostGetcFile, "none", 0, [&f] { return host_getc(f, *f.file); });
    }
    if (f.memory) {
        add_case(fi, "host", kHostRows, "memory source", image,
                 [&f] { return host_rows(f.memory); });
    }
    add_case(fi, "host", kHostRows, "file source", image, [&f] { return host_rows(f.file); });
    if (f.memory) {
        add_case(fi, "host", kHostWhole, "memory source", image,
                 [&f, out] { return host_whole(f.memory, out); });
    }
    add_case(fi, "host", kHostWhole, "file source", image,
             [&f, out] { return host_whole(f.file, out); });
    for (const peers::peer &p : peers::all()) {
        if (rle && !p.reads_run_length) {
            continue;
        }
        const size_t bytes = p.decode(f.bytes->data(), f.size);
        add_case(fi, "peer", p.name, "fresh", bytes,
                 [&f, &p] { return p.decode(f.bytes->data(), f.size) != 0; });
    }
}

// Every way the module reads a file gives the whole read's bytes, the whole
// read is the picture the generator made (its own pixels and colours, which no
// decoder touched), and every peer decodes the same picture. A module that
// disagrees stops the run; a peer that disagrees is marked.
bool check_file(size_t fi) {
    const bench_file &f = files[fi];
    module_image img(f);
    uint8_t *out = reused->data();
    const size_t image = f.image_bytes();
    if (!img.ok() || !read_whole(f, img, out)) {
        std::fprintf(stderr, "%s: the module cannot read the file\n", f.kind.name);
        return false;
    }
    const std::vector<uint8_t> whole(out, out + image);
    if (described_reads(f)) {
        module_image described(f, described_module->ops());
        std::memset(out, 0xAA, image);
        if (!described.ok() || !read_whole(f, described, out) ||
            std::memcmp(out, whole.data(), image) != 0) {
            std::fprintf(stderr, "%s: the described module's whole read differs\n", f.kind.name);
            return false;
        }
    }
    const int32_t middle = f.rows / 2;
    const bool from_end = !f.run_length() && f.kind.height > 0;
    const size_t half_at = from_end ? 0 : size_t(middle) * size_t(f.stride);
    const size_t half = size_t(f.rows - middle) * size_t(f.stride);
    for (int32_t strip : {1, 16, 256}) {
        std::memset(out, 0xAA, image);
        if (!read_strips(f, img, out, 0, strip) || std::memcmp(out, whole.data(), image) != 0) {
            std::fprintf(stderr, "%s: strips of %d differ from the whole read\n", f.kind.name,
                         strip);
            return false;
        }
    }
    for (int32_t strip : {16, 256}) {
        if (!read_strips(f, img, strip_buffer->data(), 0, strip, true, whole.data())) {
            std::fprintf(stderr, "%s: strips of %d in one buffer differ from the whole read\n",
                         f.kind.name, strip);
            return false;
        }
    }
    std::memset(out, 0xAA, image);
    if (!read_strips(f, img, out, middle, 16) ||
        std::memcmp(out + half_at, whole.data() + half_at, half) != 0) {
        std::fprintf(stderr, "%s: strips from the middle differ from the whole read\n",
                     f.kind.name);
        return false;
    }
    const std::vector<uint8_t> rgb = module_rgb(f, img.palette(), whole.data());
    const std::vector<uint8_t> reference = benchfiles::reference_rgb(f.kind);
    if (rgb != reference || !read_rgb(f, img, strip_buffer->data(), &reference)) {
        std::fprintf(stderr, "%s: the module's picture differs from the generated one\n",
                     f.kind.name);
        return false;
    }
    std::vector<uint8_t> host_rgb;
    for (const auto &src : {f.memory, f.file}) {
        if (src && (!host_rows(src, &host_rgb) || host_rgb != reference)) {
            std::fprintf(stderr, "%s: the host library's rows differ from the generated picture\n",
                         f.kind.name);
            return false;
        }
    }
    std::vector<uint8_t> peer_rgb;
    for (const peers::peer &p : peers::all()) {
        const bool agrees = (!f.run_length() || p.reads_run_length) &&
                            p.decode_rgb(f.bytes->data(), f.size, peer_rgb) && peer_rgb == rgb;
        peer_agrees[fi * peers::all().size() + size_t(&p - peers::all().data())] = agrees;
    }
    return true;
}

bool load_files() {
    for (const benchfiles::file_kind &kind : benchfiles::all_kinds()) {
        const std::vector<uint8_t> bytes = benchfiles::make_file(kind);
        bench_file f;
        f.kind = kind;
        f.size = bytes.size();
        f.bytes = std::make_unique<page_buffer>(bytes.size());
        if (f.bytes->data() == nullptr) {
            return false;
        }
        std::memcpy(f.bytes->data(), bytes.data(), bytes.size());
        const std::string path = temp_dir + "/" + kind.name + ".bmp";
        temp_files.push_back(path);
        std::FILE *out = std::fopen(path.c_str(), "wb");
        const bool written =
            out != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
        if (out == nullptr || std::fclose(out) != 0 || !written) {
            return false;
        }
        if (kind.compression == twbmp::kCompressionRle8 ||
            kind.compression == twbmp::kCompressionRle4) {
            f.memory = std::make_shared<twhost::memory_source>(bytes);
        }
        f.file = std::make_shared<twhost::file_source>(path);
        f.path = path;
        f.off_bits = twbmp::le32(bytes.data() + twbmp::kBfOffBits);
        f.rows = kind.height < 0 ? -kind.height : kind.height;
        f.stride = int32_t(twbmp::stride_of(uint32_t(kind.out_bits()), kind.width));
        f.stored_stride = int32_t(twbmp::stride_of(kind.bits, kind.width));
        files.push_back(std::move(f));
    }
    size_t largest = 0;
    for (const bench_file &f : files) {
        largest = std::max(largest, f.image_bytes());
    }
    reused = std::make_unique<page_buffer>(largest);
    size_t widest = 0;
    for (const bench_file &f : files) {
        widest = std::max(widest, size_t(f.stride));
    }
    strip_buffer = std::make_unique<page_buffer>(widest * kStripBufferRows);
    if (reused->data() == nullptr || strip_buffer->data() == nullptr) {
        return false;
    }
    std::memset(reused->data(), 0, largest);
    std::memset(strip_buffer->data(), 0, widest * kStripBufferRows);
    return true;
}

struct timing {
    double median = 0, min = 0, max = 0;
};

// Remembers every run, for the table of ratios after the console output.
class collecting_reporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // One repetition gives no aggregates: it is median, minimum and maximum.
            const bool single = run.repetitions <= 1 && run.run_type == Run::RT_Iteration;
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            if (run.error_occurred || !(single || aggregate)) {
                continue;
            }
            const double s =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            for (size_t c = 0; c < cases.size(); ++c) {
                if (cases[c].name != run.run_name.function_name) {
                    continue;
                }
                timing &t = seconds[c];
                if (single || run.aggregate_name == "median") {
                    t.median = s;
                }
                if (single || run.aggregate_name == "min") {
                    t.min = s;
                }
                if (single || run.aggregate_name == "max") {
                    t.max = s;
                }
            }
        }
    }
    std::map<size_t, timing> seconds;
};

std::string ratio(double r) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", r);
    return text;
}

std::string machine_line() {
    std::string cpu = "unknown CPU";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("model name", 0) == 0) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    }
    // Other work on the machine slows every case; the load says how much there was.
    double load[3] = {};
    std::ifstream("/proc/loadavg") >> load[0] >> load[1] >> load[2];
    utsname u{};
    uname(&u);
    char text[512];
    std::snprintf(text, sizeof text,
                  "%s, %u cores, %.1f GiB, Linux %s, compiler %s; load average %.1f %.1f %.1f",
                  cpu.c_str(), std::thread::hardware_concurrency(),
                  double(sysconf(_SC_PHYS_PAGES)) * double(sysconf(_SC_PAGESIZE)) / (1u << 30),
                  u.release, __VERSION__, load[0], load[1], load[2]);
    return text;
}

// Ratios are speeds: above 1 the module is faster than what it is set against.
// How a file is stored, for the list of files under the table.
const char *form_text(const benchfiles::file_kind &kind) {
    if (kind.compression == twbmp::kCompressionRle8) {
        return " RLE8";
    }
    if (kind.compression == twbmp::kCompressionRle4) {
        return " RLE4";
    }
    if (kind.core_header) {
        return " core header";
    }
    if (kind.alpha()) {
        return " bit fields with alpha, 124-byte header";
    }
    return kind.compression == twbmp::kCompressionBitFields ? " bit fields" : "";
}

void print_table(const std::map<size_t, timing> &seconds) {
    std::printf("\nmachine: %s\n\n", machine_line().c_str());
    std::printf(
        "Times are medians of the repetitions, with the fastest and the slowest beside them;\n"
        "ratios are of medians, the module's speed over the reference's (above 1: the module\n"
        "is faster).\n"
        "x memcpy: time against one memcpy of the file's pixel bytes (whole reads,\n"
        "same kind of buffer) or against one memcpy per row into the same buffer (strips);\n"
        "x whole read: output bytes per second, strips into the image-sized buffer against the\n"
        "whole read into that buffer (strips into a strip buffer have no whole read to match:\n"
        "their x memcpy is the like-for-like floor);\n"
        "x getc+write: time against the host's getc called once per code byte from a shared\n"
        "library, as the module calls it, and the output written, into the same kind of buffer;\n"
        "x fastest peer: time, into fresh memory, against the fastest peer that gives the same\n"
        "output form: for the whole read the file's own pixels (SDL2, FreeImage; Qt and Pillow\n"
        "for palette files), or at 16 and 32 bits, which the module delivers as 8 bits a\n"
        "channel, the peers that do too (stb_image, gdk-pixbuf, Qt, Pillow), as for strips of\n"
        "16 expanded to RGB.\n\n");
    std::printf(
        "| file | case | output buffer | ms | fastest-slowest ms | output MB/s | x memcpy | "
        "x getc+write | x fastest peer | x whole read |\n");
    std::printf("|---|---|---|--:|--:|--:|--:|--:|--:|--:|\n");
    const size_t peer_count = peers::all().size();
    for (size_t fi = 0; fi < files.size(); ++fi) {
        const bench_file &f = files[fi];
        // The whole read is set against the peers that give the file's own
        // pixels; at 16 and 32 bits, where the module delivers 8 bits a
        // channel, against those that do too, as the RGB strips are.
        const bool module_expands = f.kind.bits == 16 || f.kind.bits == 32;
        std::map<std::string, double> t;  // "group/label/buffer" -> median seconds
        double fastest[2] = {0, 0};       // whole read's peers, RGB strips' peers
        std::string fastest_name[2];
        for (size_t c = 0; c < cases.size(); ++c) {
            if (cases[c].file != fi || seconds.count(c) == 0) {
                continue;
            }
            const double m = seconds.at(c).median;
            t[cases[c].group + "/" + cases[c].label + "/" + cases[c].buffer] = m;
            if (cases[c].group != "peer") {
                continue;
            }
            const peers::peer &p =
                *std::find_if(peers::all().begin(), peers::all().end(),
                              [&](const peers::peer &q) { return cases[c].label == q.name; });
            const peers::output given = p.form(f.kind.bits);
            for (int form = 0; form < 2; ++form) {
                const peers::output wanted =
                    form == 1 || module_expands ? peers::output::channels : peers::output::own;
                double &best = fastest[form];
                if (given == wanted && (best == 0 || m < best)) {
                    best = m;
                    fastest_name[form] = cases[c].label;
                }
            }
        }
        const double image = double(f.image_bytes());
        for (size_t c = 0; c < cases.size(); ++c) {
            const case_info &k = cases[c];
            if (k.file != fi || seconds.count(c) == 0) {
                continue;
            }
            const timing &tm = seconds.at(c);
            const double s = tm.median;
            const double speed = double(k.bytes) / s;
            std::string vs_memcpy, vs_getc, vs_peer, vs_whole;
            if (k.group == "module") {
                const bool whole = k.label == "whole" || k.label == kDescribedWhole;
                const std::string memcpy_key =
                    whole ? "floor/memcpy/" + k.buffer : "floor/memcpy row by row/" + k.buffer;
                if (k.label != kWholeRgb && t.count(memcpy_key) != 0) {
                    vs_memcpy = ratio(t[memcpy_key] / s);
                }
                const std::string getc_key = std::string("floor/") + kGetcWriteFloor + "/" +
                                             (k.buffer == "fresh" ? "fresh" : "reused");
                if (k.label != kWholeRgb && t.count(getc_key) != 0) {
                    vs_getc = ratio(t[getc_key] / s);
                }
                const int form = k.label == kWholeRgb ? 1 : whole ? 0 : -1;
                if (form >= 0 && k.buffer == "fresh" && fastest[form] > 0) {
                    vs_peer = ratio(fastest[form] / s) + " (" + fastest_name[form] + ")";
                }
                if (!whole && k.label != kWholeRgb && k.buffer == "reused" &&
                    t.count("module/whole/reused") != 0) {
                    vs_whole = ratio(speed / (image / t["module/whole/reused"]));
                }
            } else if (k.group == "host" && t.count("module/whole/reused") != 0) {
                vs_whole = ratio(speed / (image / t["module/whole/reused"]));
            }
            std::string label = k.group + ": " + k.label;
            if (k.group == "peer") {
                const size_t pi =
                    size_t(std::find_if(peers::all().begin(), peers::all().end(),
                                        [&k](const peers::peer &p) { return k.label == p.name; }) -
                           peers::all().begin());
                if (!peer_agrees[fi * peer_count + pi]) {
                    label += " (picture differs from the module's)";
                }
            }
            char spread[64] = "";
            if (tm.min > 0 && tm.max > 0) {
                std::snprintf(spread, sizeof spread, "%.1f-%.1f", tm.min * 1e3, tm.max * 1e3);
            }
            std::printf("| %s | %s | %s | %.1f | %s | %s | %s | %s | %s | %s |\n", f.kind.name,
                        label.c_str(), k.buffer.c_str(), s * 1e3, spread,
                        k.bytes != 0 ? std::to_string(long(speed / 1e6)).c_str() : "",
                        vs_memcpy.c_str(), vs_getc.c_str(), vs_peer.c_str(), vs_whole.c_str());
        }
    }
    std::printf("\nfiles:");
    for (const bench_file &f : files) {
        std::printf(" %s %dx%d %u-bit%s %.1f MB;", f.kind.name, f.kind.width, f.kind.height,
                    unsigned(f.kind.bits), form_text(f.kind), double(f.size) / 1e6);
    }
    std::printf("\n");
}

// The ratios the targets name, from the medians of this run: a time over the
// time of what it is set against (below 1: faster).
void print_targets(const std::map<size_t, timing> &seconds) {
    auto median = [&seconds](const char *file, const std::string &key) {
        for (size_t c = 0; c < cases.size(); ++c) {
            const case_info &k = cases[c];
            if (files[k.file].kind.name == std::string(file) &&
                k.group + "/" + k.label + "/" + k.buffer == key && seconds.count(c) != 0) {
                return seconds.at(c).median;
            }
        }
        return 0.0;
    };
    auto line = [&median](const char *file, const std::string &what, const std::string &key,
                          const std::string &against) {
        const double a = median(file, key), b = median(file, against);
        if (a > 0 && b > 0) {
            std::printf("- %s, %s: %.1f against %.1f ms, %.2f x\n", file, what.c_str(), a * 1e3,
                        b * 1e3, a / b);
        }
    };
    auto fastest_channels_peer = [&median](const char *file, std::string &name) {
        double best = 0;
        const bench_file *f = nullptr;
        for (const bench_file &g : files) {
            f = g.kind.name == std::string(file) ? &g : f;
        }
        for (const peers::peer &p : peers::all()) {
            const double m = median(file, std::string("peer/") + p.name + "/fresh");
            if (f != nullptr && p.form(f->kind.bits) == peers::output::channels && m > 0 &&
                (best == 0 || m < best)) {
                best = m;
                name = p.name;
            }
        }
        return best;
    };
    std::printf("\nTargets, time over time (below 1: faster):\n\n");
    const std::string floor = std::string("floor/") + kGetcFloor + "/none";
    for (const char *file : {"rgb24", "rgb32", "rgb32_alpha"}) {
        line(file, "host library rows, file source, against its whole read into one buffer",
             std::string("host/") + kHostRows + "/file source",
             std::string("host/") + kHostWhole + "/file source");
    }
    for (const char *file : {"rle8", "rle4", "rle8_photo"}) {
        line(file, "host library getc, memory source, against the getc floor",
             std::string("floor/") + kHostGetcMemory + "/none", floor);
        line(file, "host library getc, file source, against the getc floor",
             std::string("floor/") + kHostGetcFile + "/none", floor);
    }
    line("rle8_photo", "module whole read, fresh, against Qt", "module/whole/fresh",
         "peer/Qt/fresh");
    line("rle8_photo", "described module whole read, fresh, against Qt",
         std::string("module/") + kDescribedWhole + "/fresh", "peer/Qt/fresh");
    line("rle8_photo", "floor: getc per code byte + write output, fresh, against Qt",
         std::string("floor/") + kGetcWriteFloor + "/fresh", "peer/Qt/fresh");
    line("rle8_photo", "host library rows, file source, against Qt",
         std::string("host/") + kHostRows + "/file source", "peer/Qt/fresh");
    for (const char *file : {"rle8", "rle4", "rle8_photo"}) {
        line(file, "module whole read, reused, against the getc floor", "module/whole/reused",
             floor);
        line(file, "described module whole read, reused, against the getc floor",
             std::string("module/") + kDescribedWhole + "/reused", floor);
        line(file, "codes followed, placing no pixel, against the getc floor",
             "floor/codes followed, from a library/none", floor);
        line(file, "module whole read, reused, against the getc floor + write output",
             "module/whole/reused", std::string("floor/") + kGetcWriteFloor + "/reused");
    }
    line("rgb16_565", "module whole read, fresh, against a fresh memcpy of the delivered bytes",
         "module/whole/fresh", "floor/memcpy of the delivered bytes/fresh");
    for (const char *file : {"rgb16_565", "rgb32", "rgb32_alpha"}) {
        std::string name;
        const double best = fastest_channels_peer(file, name);
        const double m = median(file, "module/whole/fresh");
        if (best > 0 && m > 0) {
            std::printf(
                "- %s, module whole read, fresh, against the fastest peer that gives 8 "
                "bits a channel (%s): %.1f against %.1f ms, %.2f x\n",
                file, name.c_str(), m * 1e3, best * 1e3, m / best);
        }
    }
    for (const char *file : {"rgb24", "rgb24_topdown", "rgb32", "rgb32_alpha"}) {
        for (const char *src : {"file source"}) {
            for (const char *buffer : {"reused", "fresh"}) {
                line(file,
                     std::string("host library rows, ") + src + ", against the whole read, " +
                         buffer,
                     std::string("host/") + kHostRows + "/" + src,
                     std::string("module/whole/") + buffer);
                line(file,
                     std::string("host library rows, ") + src + ", against one read() of the " +
                         "file's pixel bytes, " + buffer,
                     std::string("host/") + kHostRows + "/" + src,
                     std::string("floor/") + kReadFloor + "/" + buffer);
            }
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    // Every block of 1 MiB or more is mapped anew, so that the peers' output
    // buffers are fresh memory however often the same size comes back.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    // The repetitions of all cases run in a random order, so that other work
    // on the machine for a while does not spoil every repetition of one case.
    std::vector<char *> args(argv, argv + argc);
    bool order_given = false;
    for (int i = 1; i < argc; ++i) {
        timing_from_command_line = timing_from_command_line ||
                                   std::strstr(argv[i], "--benchmark_min_time") == argv[i] ||
                                   std::strstr(argv[i], "--benchmark_repetitions") == argv[i];
        order_given = order_given ||
                      std::strstr(argv[i], "--benchmark_enable_random_interleaving") == argv[i];
    }
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (!order_given) {
        args.insert(args.begin() + 1, interleave);
    }
    int arg_count = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&arg_count, args.data());
    peers::init();
    char dir[] = "/tmp/twdl_bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        std::fprintf(stderr, "cannot make a temporary directory\n");
        return 1;
    }
    temp_dir = dir;
    // The files are removed once the run ends, however main returns.
    std::atexit([] {
        for (const std::string &path : temp_files) {
            std::remove(path.c_str());
        }
        rmdir(temp_dir.c_str());
    });
    try {
        host_module = std::make_unique<twhost::module>(twhost::default_module_path());
        described_module = std::make_unique<twhost::module>(twhost::default_module_path(false));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    if (!load_files()) {
        std::fprintf(stderr, "cannot allocate or write the files\n");
        return 1;
    }
    peer_agrees.assign(files.size() * peers::all().size(), false);
    for (size_t fi = 0; fi < files.size(); ++fi) {
        if (!check_file(fi)) {
            return 1;
        }
        register_file_cases(fi);
    }
    collecting_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_table(reporter.seconds);
    print_targets(reporter.seconds);
    benchmark::Shutdown();
    return 0;
}
