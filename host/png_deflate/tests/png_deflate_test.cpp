// The banded PNG compressor: its stream, wrapped in a minimal PNG, decodes
// with libpng to the rows it was given, for every depth, band size, level and
// thread count, and its bytes do not depend on the number of threads.
#include "png_deflate.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "twdl_host.h"
#include "work_pool.h"

namespace {

using bytes = std::vector<uint8_t>;

void put32(bytes &out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(uint8_t(v >> shift));
    }
}

void chunk(bytes &png, const char *type, const bytes &data) {
    put32(png, uint32_t(data.size()));
    const size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    put32(png, uint32_t(crc32(0, png.data() + start, uInt(png.size() - start))));
}

struct picture {
    uint32_t width = 0, height = 0;
    int bits = 8;  // 1, 2, 4, 8: palette; 24: RGB
    std::vector<bytes> rows;
    size_t row_bytes() const {
        return bits == 24 ? 3 * width : (size_t(width) * size_t(bits) + 7) / 8;
    }
};

// Smooth areas, flat areas and noise, so that every filter wins somewhere.
picture make_picture(uint32_t width, uint32_t height, int bits, uint32_t seed) {
    picture p{width, height, bits, {}};
    uint32_t state = seed;
    for (uint32_t y = 0; y < height; ++y) {
        bytes row(p.row_bytes());
        for (size_t i = 0; i < row.size(); ++i) {
            state = state * 1103515245u + 12345u;
            const uint32_t noise = state >> 16;
            const size_t x = i / 3;
            switch ((y / 5 + x / 7) % 3) {
                case 0:
                    row[i] = uint8_t(x + 2 * y);
                    break;
                case 1:
                    row[i] = uint8_t(40 * (i % 3));
                    break;
                default:
                    row[i] = uint8_t(noise);
            }
        }
        if (bits < 8) {
            // The padding bits past the last pixel are left as the encoder
            // received them; libpng hands them back as they are.
            row.back() &= uint8_t(0xff << ((8 - (width * uint32_t(bits)) % 8) % 8));
        }
        p.rows.push_back(row);
    }
    return p;
}

struct encoded {
    bytes stream;
    size_t pieces = 0;
};

encoded encode(const picture &p, const bmpread::png_deflate_settings &s) {
    encoded e;
    bmpread::png_deflate d(p.row_bytes(), s, [&](const uint8_t *data, size_t size) {
        e.stream.insert(e.stream.end(), data, data + size);
        ++e.pieces;
    });
    for (const bytes &row : p.rows) {
        d.write_row(row.data());
    }
    d.finish();
    return e;
}

bytes wrap(const picture &p, const bytes &stream) {
    bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    bytes ihdr;
    put32(ihdr, p.width);
    put32(ihdr, p.height);
    ihdr.push_back(uint8_t(p.bits == 24 ? 8 : p.bits));
    ihdr.push_back(p.bits == 24 ? 2 : 3);
    ihdr.insert(ihdr.end(), {0, 0, 0});
    chunk(png, "IHDR", ihdr);
    if (p.bits != 24) {
        bytes plte;
        for (int i = 0; i < (1 << p.bits); ++i) {
            plte.insert(plte.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
        }
        chunk(png, "PLTE", plte);
    }
    chunk(png, "IDAT", stream);
    chunk(png, "IEND", {});
    return png;
}

struct memory_reader {
    const bytes *data;
    size_t at = 0;
};

// Decodes a PNG with libpng: the rows as stored (packed indices or RGB), or
// the error text.
std::vector<bytes> decode(const bytes &png, std::string &error) {
    std::vector<bytes> rows;
    png_structp rd = png_create_read_struct(
        PNG_LIBPNG_VER_STRING, &error,
        [](png_structp r, png_const_charp text) {
            *static_cast<std::string *>(png_get_error_ptr(r)) = text;
            png_longjmp(r, 1);
        },
        nullptr);
    png_infop info = png_create_info_struct(rd);
    memory_reader source{&png};
    if (setjmp(png_jmpbuf(rd))) {
        png_destroy_read_struct(&rd, &info, nullptr);
        return {};
    }
    png_set_read_fn(rd, &source, [](png_structp r, png_bytep out, png_size_t n) {
        auto *m = static_cast<memory_reader *>(png_get_io_ptr(r));
        if (m->at + n > m->data->size()) {
            png_error(r, "read past the end");
        }
        std::memcpy(out, m->data->data() + m->at, n);
        m->at += n;
    });
    png_read_info(rd, info);
    const png_uint_32 height = png_get_image_height(rd, info);
    const size_t row_bytes = png_get_rowbytes(rd, info);
    rows.assign(height, bytes(row_bytes));
    std::vector<png_bytep> pointers;
    for (bytes &r : rows) {
        pointers.push_back(r.data());
    }
    png_read_image(rd, pointers.data());
    png_read_end(rd, nullptr);
    png_destroy_read_struct(&rd, &info, nullptr);
    return rows;
}

struct shape {
    uint32_t width, height;
    int bits;
    size_t band_bytes;
};

// Bands of one row, of a few rows, with and without a full window before
// them, and a single band; widths that end mid-byte.
const shape kShapes[] = {
    {1, 1, 24, 1 << 20},  {1, 1, 1, 1 << 20},      {5, 40, 24, 1},       {5, 40, 24, 60},
    {300, 200, 24, 5000}, {300, 200, 24, 1 << 20}, {2000, 30, 24, 7000}, {13, 257, 1, 3},
    {13, 100, 2, 16},     {77, 90, 4, 200},        {333, 150, 8, 2000},  {4000, 40, 8, 9000},
    {12000, 3, 24, 1},    {3, 20, 8, 7},
};

std::string describe(const shape &sh, int level) {
    return std::to_string(sh.width) + "x" + std::to_string(sh.height) + " " +
           std::to_string(sh.bits) + "-bit, bands of " + std::to_string(sh.band_bytes) +
           " bytes, level " + std::to_string(level);
}

TEST(PngDeflate, DecodesToTheRowsForEveryShapeLevelAndThreadCount) {
    for (const shape &sh : kShapes) {
        const picture p = make_picture(sh.width, sh.height, sh.bits, sh.width * 31 + sh.height);
        for (int level : {0, 1, 6, 9}) {
            SCOPED_TRACE(describe(sh, level));
            bmpread::png_deflate_settings s;
            s.level = level;
            s.band_bytes = sh.band_bytes;
            // As the PNG output sets them: 8-bit rows judged on a sample.
            s.pixel_bytes = sh.bits == 24 ? 3 : 1;
            s.filter = sh.bits >= 8 ? bmpread::png_filter::adaptive : bmpread::png_filter::none;
            s.sample_step = sh.bits == 8 ? 8 : 1;
            s.threads = 1;
            const encoded one = encode(p, s);
            std::string error;
            EXPECT_EQ(decode(wrap(p, one.stream), error), p.rows) << error;
            uLongf size = uLongf(p.height * (p.row_bytes() + 1));
            bytes raw(size);
            ASSERT_EQ(uncompress(raw.data(), &size, one.stream.data(), uLong(one.stream.size())),
                      Z_OK);
            EXPECT_EQ(size, raw.size());
            for (int threads : {2, 7, 16}) {
                s.threads = threads;
                EXPECT_EQ(encode(p, s).stream, one.stream) << threads << " threads";
            }
        }
    }
}

// Images compressed at once by the threads of one shared pool (as a batch's
// files are) get the bytes of one thread each, with and without workers;
// an image whose output fails leaves the pool serving the others.
TEST(PngDeflate, ASharedPoolsThreadsGiveTheBytesOfOneThread) {
    struct job final : bmpread::work_pool::task {
        picture p;
        bmpread::png_deflate_settings s;
        bytes stream;
        void run() noexcept override { stream = encode(p, s).stream; }
    };
    for (int workers : {0, 1, 5}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        bmpread::work_pool pool(workers);
        std::vector<std::unique_ptr<job>> jobs;
        for (uint32_t i = 0; i < 4; ++i) {
            auto j = std::make_unique<job>();
            j->p = make_picture(200 + 37 * i, 90, i % 2 == 0 ? 24 : 8, i);
            j->s.pixel_bytes = j->p.bits == 24 ? 3 : 1;
            j->s.band_bytes = 4000;
            j->s.threads = 8;
            j->s.pool = &pool;
            jobs.push_back(std::move(j));
        }
        for (auto &j : jobs) {
            pool.submit_long(*j);
        }
        for (auto &j : jobs) {
            pool.run_or_wait(*j);
            bmpread::png_deflate_settings alone = j->s;
            alone.threads = 1;
            alone.pool = nullptr;
            EXPECT_EQ(j->stream, encode(j->p, alone).stream);
        }
        bmpread::png_deflate_settings failing = jobs[0]->s;
        EXPECT_THROW(
            {
                bmpread::png_deflate d(
                    jobs[0]->p.row_bytes(), failing,
                    [](const uint8_t *, size_t) { throw twhost::error("disk full"); });
                for (const bytes &row : jobs[0]->p.rows) {
                    d.write_row(row.data());
                }
                d.finish();
            },
            twhost::error);
        EXPECT_EQ(encode(jobs[1]->p, jobs[1]->s).stream, jobs[1]->stream);
    }
}

// Two threads must not leave compressible data uncompressed: the banded
// stream stays within a small margin of one continuous stream of the same
// filtered rows.
TEST(PngDeflate, BandsCostLittleAgainstOneStream) {
    const picture p = make_picture(3000, 400, 24, 5);
    bmpread::png_deflate_settings s;
    s.band_bytes = 64 * 1024;
    s.threads = 4;
    const encoded banded = encode(p, s);
    s.band_bytes = size_t(1) << 30;
    s.threads = 1;
    const encoded whole = encode(p, s);
    EXPECT_GT(banded.pieces, whole.pieces);
    EXPECT_LE(double(banded.stream.size()), 1.01 * double(whole.stream.size()));
}

// The size of zlib's stream of the same filtered rows at level 6 with one
// strategy.
size_t zlib_size(const bytes &filtered, int strategy) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15, 9, strategy), Z_OK);
    bytes out(deflateBound(&z, uLong(filtered.size())));
    z.next_in = const_cast<Bytef *>(filtered.data());
    z.avail_in = uInt(filtered.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    const size_t size = out.size() - z.avail_out;
    deflateEnd(&z);
    return size;
}

// An image of one band and noisy rows is compressed at once, photographs one
// way and drawings with noisy rows another: small and larger images of every
// kind decode to their rows and are no larger than zlib's smaller stream of
// the same filtered rows, with its default or its filtered strategy.
TEST(PngDeflate, ImagesOfOneBandAreAsSmallAsZlibsBetterStrategy) {
    enum class look { photo, flat, repeated_noise };
    struct kind {
        const char *name;
        uint32_t width, height;
        look l;
    };
    for (const kind k :
         {kind{"small photo", 64, 64, look::photo}, kind{"photo", 256, 256, look::photo},
          kind{"small flat", 64, 64, look::flat}, kind{"flat", 256, 256, look::flat},
          kind{"small tiles of noise", 64, 64, look::repeated_noise},
          kind{"tiles of noise", 256, 256, look::repeated_noise}}) {
        SCOPED_TRACE(k.name);
        picture p{k.width, k.height, 24, {}};
        uint32_t state = k.width;
        bytes tile(16 * 16 * 3);
        for (uint8_t &v : tile) {
            state = state * 1103515245u + 12345u;
            v = uint8_t(state >> 24);
        }
        for (uint32_t y = 0; y < p.height; ++y) {
            bytes row(p.row_bytes());
            for (size_t i = 0; i < row.size(); ++i) {
                const uint32_t x = uint32_t(i / 3), c = uint32_t(i % 3);
                state = state * 1103515245u + 12345u;
                if (k.l == look::photo) {
                    // Smooth shading with a little noise, as a photograph has.
                    const int v =
                        int((x * (c + 1) * 255 / p.width + y * (3 - c) * 255 / p.height) / 3) +
                        int(state >> 29) - 3;
                    row[i] = uint8_t(std::clamp(v, 0, 255));
                } else if (k.l == look::flat) {
                    // Flat tiles and a dithered pattern.
                    row[i] = (x / 16 + y / 16) % 2 == 0 ? uint8_t(60 * c) : uint8_t((x ^ y) & 7);
                } else {
                    // A texture of noise, repeated.
                    row[i] = tile[((y % 16) * 16 + x % 16) * 3 + c];
                }
            }
            p.rows.push_back(row);
        }
        bmpread::png_deflate_settings s;
        const encoded e = encode(p, s);
        std::string error;
        EXPECT_EQ(decode(wrap(p, e.stream), error), p.rows) << error;
        bytes filtered(p.height * (p.row_bytes() + 1));
        uLongf size = uLongf(filtered.size());
        ASSERT_EQ(uncompress(filtered.data(), &size, e.stream.data(), uLong(e.stream.size())),
                  Z_OK);
        ASSERT_EQ(size, filtered.size());
        const size_t best =
            std::min(zlib_size(filtered, Z_DEFAULT_STRATEGY), zlib_size(filtered, Z_FILTERED));
        EXPECT_LE(double(e.stream.size()), 1.01 * double(best));
    }
}

TEST(PngDeflate, AdaptiveFilteringBeatsNoFilterOnSmoothRows) {
    struct form {
        int bits, pixel_bytes, sample_step;
    };
    for (const form f : {form{24, 3, 1}, form{24, 3, 8}, form{8, 1, 1}, form{8, 1, 8}}) {
        SCOPED_TRACE(std::to_string(f.bits) + "-bit, judged on every " +
                     std::to_string(f.sample_step) + " bytes");
        picture p{256, 64, f.bits, {}};
        const size_t channels = size_t(f.pixel_bytes);
        for (uint32_t y = 0; y < p.height; ++y) {
            bytes row(p.row_bytes());
            for (size_t i = 0; i < row.size(); ++i) {
                row[i] = uint8_t((i / channels) * (y + 1) / 3 + (i % channels) * y);
            }
            p.rows.push_back(row);
        }
        bmpread::png_deflate_settings s;
        s.pixel_bytes = f.pixel_bytes;
        s.sample_step = f.sample_step;
        const size_t adaptive = encode(p, s).stream.size();
        s.filter = bmpread::png_filter::none;
        const size_t none = encode(p, s).stream.size();
        EXPECT_LT(adaptive, none);
    }
}

TEST(PngDeflate, RefusesSettingsOutOfRange) {
    auto sink = [](const uint8_t *, size_t) {};
    bmpread::png_deflate_settings s;
    s.level = 10;
    EXPECT_THROW(bmpread::png_deflate(3, s, sink), twhost::error);
    s.level = -1;
    EXPECT_THROW(bmpread::png_deflate(3, s, sink), twhost::error);
    s.level = 6;
    s.threads = 0;
    EXPECT_THROW(bmpread::png_deflate(3, s, sink), twhost::error);
    s.threads = 1;
    EXPECT_THROW(bmpread::png_deflate(0, s, sink), twhost::error);
    s.sample_step = 0;
    EXPECT_THROW(bmpread::png_deflate(3, s, sink), twhost::error);
}

// A sink that fails (a full disk) stops the stream; the compressor's threads
// end with it.
TEST(PngDeflate, AFailingSinkStopsTheStream) {
    const picture p = make_picture(500, 300, 24, 9);
    for (int threads : {1, 6}) {
        bmpread::png_deflate_settings s;
        s.threads = threads;
        s.band_bytes = 3000;
        size_t calls = 0;
        bmpread::png_deflate d(p.row_bytes(), s, [&](const uint8_t *, size_t) {
            if (++calls == 3) {
                throw twhost::error("disk full");
            }
        });
        bool thrown = false;
        try {
            for (const bytes &row : p.rows) {
                d.write_row(row.data());
            }
            d.finish();
        } catch (const twhost::error &e) {
            thrown = true;
            EXPECT_STREQ(e.what(), "disk full");
        }
        EXPECT_TRUE(thrown) << threads << " threads";
        EXPECT_EQ(calls, 3u);
    }
}

}  // namespace
