// The host library against the built module: loading, file procedures,
// images and top-down rows of every kind.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "expected_texts.h"
#include "fixtures.h"
#include "sha256.h"
#include "temp_dir.h"
#include "twdl_host.h"

namespace {

// Loaded on first use and shared by the tests that need the described module. The initialisation
// of a local static is thread-safe, which matters to the test that calls this from three threads
// at once.
const twhost::module &the_module() {
    static twhost::module m(TWDL_TEST_MODULE);
    return m;
}

std::shared_ptr<const twhost::source> in_memory(const hostfix::bytes &file) {
    return std::make_shared<twhost::memory_source>(file);
}

namespace fs = std::filesystem;

using testfs::temp_dir;
using testfs::utf8;

// ASSERT_TRUE leaves only this function, so a caller goes on after a failed write, with the
// failure recorded.
void write_file(const fs::path &path, const hostfix::bytes &data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    ASSERT_TRUE(out.good()) << path.u8string();
}

// A file of `size` bytes in a patterned order (no byte repeats at any short
// distance), written to a temporary directory for the stream tests.
struct patterned_file {
    patterned_file(size_t size, uint32_t step, size_t stretch) : data(size) {
        for (size_t i = 0; i < data.size(); ++i) {
            // The product alone repeats every 256 bytes; adding i / stretch shifts the pattern by
            // one after each stretch. With step 7 and stretch 300, byte 10 is 70 and byte 300 is
            // 2100 + 1, which is 53 modulo 256.
            data[i] = uint8_t(i * step + i / stretch);
        }
        write_file(path, data);
    }
    hostfix::bytes data;
    temp_dir dir;
    // Must stay declared after dir, whose path it uses: members are initialised in the order of
    // declaration. The constructor's body writes the file once both exist.
    fs::path path = dir.path() / "stream.bin";
};

// Names with spaces and characters outside ASCII: accented Latin, CJK, and
// one outside the Basic Multilingual Plane (a surrogate pair in UTF-16).
const char *const kAwkwardNames[] = {
    "with spaces.bmp",
    "café über.bmp",
    "日本語.bmp",
    "😀 smile.bmp",
};

// Reads the request and compares every delivered pixel with the fixture's.
void expect_rows(const hostfix::fixture &fx, const twhost::read_request &request,
                 const std::string &what) {
    SCOPED_TRACE(fx.name + ", " + what);
    twhost::image img(the_module(), in_memory(fx.file));
    twhost::row_reader reader(img, request);
    // The request counts its skip in bytes of a row, the fixture in pixels: 3 bytes are 1 pixel at
    // 24 bits, 6 at 4 bits and 24 at 1 bit.
    const int32_t first_pixel = request.skip * 8 / fx.bits;
    // A negative count means all rows from the first one down to the bottom.
    const int32_t rows = request.row_count < 0 ? fx.height - request.first_row : request.row_count;
    const int32_t width = request.bytes < 0
                              ? fx.width - first_pixel
                              : std::min(request.bytes * 8 / fx.bits, fx.width - first_pixel);
    // Checked before the loop, since both numbers size the buffer and bound the pixels read from
    // each row.
    ASSERT_EQ(reader.rows(), rows);
    ASSERT_EQ(reader.width(), width);
    std::vector<uint8_t> rgb(size_t(width) * 3);
    for (int32_t y = 0; y < rows; ++y) {
        const uint8_t *row = reader.next();
        ASSERT_NE(row, nullptr) << "row " << y;
        twhost::to_rgb(img.info(), row, width, rgb.data());
        for (int32_t x = 0; x < width; ++x) {
            const hostfix::rgb want = fx.pixel(first_pixel + x, request.first_row + y);
            ASSERT_EQ(
                (hostfix::rgb{rgb[3 * size_t(x)], rgb[3 * size_t(x) + 1], rgb[3 * size_t(x) + 2]}),
                want)
                << "pixel " << x << ", row " << y;
        }
    }
    // After the last row the reader answers null, which is what the loops in other tests stop on.
    EXPECT_EQ(reader.next(), nullptr);
}

// Packs a request in one line for the tables and calls below. A count or a byte number of -1 means
// up to the end, and a strip of 0 leaves the strip size to the reader. The fields not set here,
// such as the limits, keep their defaults.
twhost::read_request request(int32_t first, int32_t count, int32_t skip, int32_t bytes,
                             int32_t strip) {
    twhost::read_request r;
    r.first_row = first;
    r.row_count = count;
    r.skip = skip;
    r.bytes = bytes;
    r.strip_rows = strip;
    return r;
}

}  // namespace

// Loads the module by path and compares the texts it reports with fixed ones, then checks the
// signature test and the default paths. Without an argument the default path names the extended
// module, with false the described one.
TEST(HostModule, LoadsByPathAndReadsItsResources) {
    const twhost::module &m = the_module();
    EXPECT_EQ(m.version_text(), "Bitmap File Reader V1.0");
    EXPECT_EQ(m.file_version(), "5.0.0.0");
    EXPECT_EQ(m.file_type(), testtexts::kFileType);
    const uint8_t bm[2] = {'B', 'M'}, mb[2] = {'M', 'B'};
    EXPECT_TRUE(m.verify(bm));
    EXPECT_FALSE(m.verify(mb));
#if defined(_WIN32)
    // Beside the program, as the system names it.
    const fs::path beside = fs::u8path(twhost::default_module_path());
    EXPECT_EQ(beside.filename(), "twdl_bmpx.dll");
    // Compared as files, not as text, because the same file can be spelled in different ways on
    // Windows.
    EXPECT_TRUE(fs::equivalent(beside, fs::u8path(TWDL_TEST_EXTENDED_MODULE)));
    const fs::path described = fs::u8path(twhost::default_module_path(false));
    EXPECT_EQ(described.filename(), "twdl_bmp.dll");
    EXPECT_TRUE(fs::equivalent(described, fs::u8path(TWDL_TEST_MODULE)));
#else
    EXPECT_EQ(twhost::default_module_path(), TWDL_TEST_EXTENDED_MODULE);
    EXPECT_EQ(twhost::default_module_path(false), TWDL_TEST_MODULE);
#endif
}

TEST(HostModule, LoadsFromAnyPath) {
    temp_dir dir;
    for (const char *name : kAwkwardNames) {
        const fs::path folder = dir.path() / fs::u8path(name);
        fs::create_directories(folder);
        // Only the folder carries the awkward name; the library keeps its own file name, so what
        // is tested is the path leading to it.
        const fs::path copy = folder / fs::u8path(TWDL_TEST_MODULE).filename();
        fs::copy_file(fs::u8path(TWDL_TEST_MODULE), copy);
        twhost::module m(utf8(copy));
        EXPECT_EQ(m.file_version(), "5.0.0.0") << name;
        EXPECT_EQ(m.path(), utf8(copy));
    }
}

TEST(HostModule, RefusesLibrariesThatAreNoModule) {
    try {
        // This library exists but lacks one procedure. The message must begin with the path and
        // name what is lacking, so that a user can tell which file was wrong. The path further
        // down does not exist at all and must raise the same type of error.
        twhost::module m(TWDL_INCOMPLETE_MODULE);
        FAIL() << "loaded a library without TWDLread_rows";
    } catch (const twhost::error &e) {
        EXPECT_EQ(std::string(e.what()), std::string(TWDL_INCOMPLETE_MODULE) +
                                             ": not a BMP reader module: it lacks TWDLread_rows");
    }
    EXPECT_THROW(twhost::module("/nonexistent/libtwdl_bmp.so"), twhost::error);
}

// Drives a file stream and a memory stream through the same steps and compares each answer with
// the other stream's and with the known bytes. The steps depend on the position left by the ones
// before, so inserting or reordering one changes the numbers expected later.
TEST(HostStreams, FileAndMemoryAnswerAlike) {
    // Larger than the file buffer, so reads and fetches cross its edges.
    const patterned_file stored(200000, 7, 300);
    const hostfix::bytes &data = stored.data;
    const fs::path &path = stored.path;
    twhost::file_source file(utf8(path));
    twhost::memory_source memory(data);
    auto f = file.open();
    auto m = memory.open();
    ASSERT_TRUE(f && m);
    // Applies one operation to both streams, expects equal answers and returns the file's, which
    // the caller then compares with the known value.
    auto both = [&](auto op) {
        const auto a = op(*f), b = op(*m);
        EXPECT_EQ(a, b);
        return a;
    };
    std::vector<uint8_t> a(100000), b(100000);
    EXPECT_EQ(f->read(a.data(), 10), 10);
    EXPECT_EQ(m->read(b.data(), 10), 10);
    EXPECT_EQ(both([&](twhost::stream &s) { return s.getc(); }), data[10]);
    EXPECT_EQ(both([&](twhost::stream &s) { return s.seek(0, 1); }), 11);
    EXPECT_EQ(both([&](twhost::stream &s) { return s.seek(65530, 0); }), 65530);
    // Starts at 65530 and takes 100000 bytes, so it ends at 165530, where the loop over single
    // bytes takes over.
    EXPECT_EQ(f->read(a.data(), 100000), 100000);
    EXPECT_EQ(m->read(b.data(), 100000), 100000);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), data.begin() + 65530));
    EXPECT_TRUE(a == b);
    // Byte by byte across a buffer edge up to the last byte.
    for (size_t i = 165530; i < data.size(); ++i) {
        ASSERT_EQ(f->getc(), data[i]) << i;
        ASSERT_EQ(m->getc(), data[i]) << i;
    }
    EXPECT_EQ(both([&](twhost::stream &s) { return s.getc(); }), -1);
    // The fetch before this one met the end and must not have moved the position: 200000 - 5 is
    // 199995.
    EXPECT_EQ(both([&](twhost::stream &s) { return s.seek(-5, 1); }), int(data.size()) - 5);
    EXPECT_EQ(both([&](twhost::stream &s) { return s.seek(int32_t(data.size()) - 1, 0); }),
              int(data.size()) - 1);
    EXPECT_EQ(both([&](twhost::stream &s) { return s.getc(); }), data.back());
    EXPECT_EQ(both([&](twhost::stream &s) { return s.getc(); }), -1);  // the end of the file
    EXPECT_EQ(f->read(a.data(), 10), 0);
    // A seek to before the start answers -1. The next two lines show that the stream can still be
    // used afterwards.
    EXPECT_EQ(both([&](twhost::stream &s) { return s.seek(-1, 0); }), -1);
    EXPECT_EQ(both([&](twhost::stream &s) { return s.seek(3, 0); }), 3);
    EXPECT_EQ(both([&](twhost::stream &s) { return s.getc(); }), data[3]);
    // Rows walked from the end of the file towards its start, as bottom-up
    // strips read them, some longer than the buffer.
    for (const int32_t row : {1000, 70000}) {
        // Each step goes back by the row and 500 bytes more, so consecutive reads never touch and
        // each one needs a real seek.
        for (int64_t pos = int64_t(data.size()) - row; pos >= 0; pos -= row + 500) {
            ASSERT_EQ(f->seek(int32_t(pos), 0), pos);
            ASSERT_EQ(f->read(a.data(), row), row);
            ASSERT_TRUE(std::equal(a.begin(), a.begin() + row, data.begin() + std::ptrdiff_t(pos)))
                << pos;
            // The fetch proves that the read left the position right behind the row. The first row
            // of each walk ends with the file, so there the answer is -1.
            ASSERT_EQ(f->getc(), pos + row < int64_t(data.size()) ? data[size_t(pos + row)] : -1);
        }
    }
}

// Rows of 8 KiB and more read one after the other, upwards and downwards,
// with gaps and jumps, and reads into memory at every distance from the
// file's bytes within a page: reads near the last and reads the system would
// copy slowly come through a larger buffer, and every byte must still be the
// file's, the position the one after the read.
TEST(HostStreams, RowsReadOneByOneAreTheFilesBytes) {
    const patterned_file stored(1600000, 11, 4093);
    const hostfix::bytes &data = stored.data;
    const fs::path &path = stored.path;
    twhost::file_source file(utf8(path));
    auto f = file.open();
    ASSERT_TRUE(f);
    const auto size = int64_t(data.size());
    std::vector<uint8_t> got(200000);
    // Seeks, reads one row, compares its bytes and fetches one more to check the position. Near
    // the end fewer bytes are expected: with rows of 8192 and no gap the last one starts at
    // 1597440 and yields 2560. A failed assertion leaves only this lambda, so the loops around it
    // go on.
    const auto read_row = [&](int64_t pos, int32_t row) {
        ASSERT_EQ(f->seek(int32_t(pos), 0), pos);
        const int64_t n = std::min<int64_t>(row, size - pos);
        ASSERT_EQ(f->read(got.data(), row), n) << pos;
        ASSERT_TRUE(std::equal(got.begin(), got.begin() + std::ptrdiff_t(n),
                               data.begin() + std::ptrdiff_t(pos)))
            << pos;
        ASSERT_EQ(f->getc(), pos + n < size ? data[size_t(pos + n)] : -1) << pos;
    };
    // 200000 bytes is more than a quarter of the larger buffer: read straight.
    for (const int32_t row : {8192, 24576, 200000}) {
        for (const int32_t gap : {0, 700}) {
            SCOPED_TRACE(std::to_string(row) + " bytes, gap " + std::to_string(gap));
            for (int64_t pos = size - row; pos >= 0; pos -= row + gap) {
                read_row(pos, row);
            }
            for (int64_t pos = 0; pos < size; pos += row + gap) {
                read_row(pos, row);  // the last one cut short by the end
            }
            // Far jumps between short runs.
            for (const int64_t start : {int64_t(900000), int64_t(3), size - 3 * row, int64_t(0)}) {
                // The bound keeps each start inside the file, though a row may still run over the
                // end: with rows of 200000 and a gap of 700, the run from 1000000 has its third
                // row at 1401400, where 198600 bytes remain.
                for (int k = 0; k < 3 && start + k * (row + gap) < size; ++k) {
                    read_row(start + k * (row + gap), row);
                }
            }
        }
    }
    // Into memory at every distance from the file's bytes within a page:
    // those that the system copies slowly go through the buffer, in pieces
    // when the read is larger than it.
    std::vector<uint8_t> into(1200000 + 2 * 4096);
    for (const int64_t pos : {int64_t(54), int64_t(4096 * 3 + 1000)}) {
        for (const int32_t n : {9000, 1200000}) {
            for (size_t distance = 0; distance < 40; ++distance) {
                SCOPED_TRACE(std::to_string(n) + " bytes at " + std::to_string(pos) +
                             ", distance " + std::to_string(distance));
                const auto base = reinterpret_cast<uintptr_t>(into.data());
                // Picks the first address in the buffer whose offset within a 4096-byte page is
                // that of pos + distance. If the buffer starts at page offset 16, then position 54
                // and distance 0 give a shift of 38, and the data land at page offset 54. The
                // unsigned subtraction may wrap; the mask still gives the right remainder.
                uint8_t *to = into.data() + ((uintptr_t(pos) + distance - base) & 4095u);
                ASSERT_EQ(f->seek(int32_t(pos), 0), pos);
                ASSERT_EQ(f->read(to, n), n);
                ASSERT_TRUE(std::equal(to, to + n, data.begin() + std::ptrdiff_t(pos)));
                // The furthest read ends at 13288 + 1200000, well before the end at 1600000, so
                // there is a byte to fetch in every case.
                ASSERT_EQ(f->getc(), data[size_t(pos + n)]);
            }
        }
    }
}

// Through the procedure table the module is given, whose getc takes bytes
// from the stream's window: every mix of fetches, reads and seeks keeps one
// position, across the file buffer's edges, past reads that bypass the buffer,
// and at and past the end.
TEST(HostStreams, ProceduresKeepOnePositionThroughFetchesReadsAndSeeks) {
    const patterned_file stored(200000, 13, 251);
    const hostfix::bytes &data = stored.data;
    const fs::path &path = stored.path;
    const auto size = int32_t(data.size());
    enum class op { getc, read, seek_to, seek_by };
    struct step {
        op what;
        int32_t n;  // bytes fetched or read, or the seek's argument
    };
    // The positions run 3, 8, 70008, 100008, 100010, then back to 70000, 70020 and 70120. After
    // 131000 come 133000 and 133004; after 9000 come 79000, 78999 and 79000. From 199997 three
    // fetches succeed and two answer -1, the read at the end gives 0 bytes, and the seek to 200010
    // is allowed. Going back 20 reaches 199990, where a read of 30 gives 10. A changed step moves
    // all relative ones after it.
    const step script[] = {
        {op::getc, 3},         {op::read, 5},
        {op::getc, 70000},                      // across a buffer edge
        {op::read, 30000},     {op::getc, 2},   // a read that bypasses the buffer
        {op::seek_by, -30010}, {op::getc, 20},  // back into the buffer
        {op::read, 100},       {op::seek_to, 131000},
        {op::read, 2000},  // across an edge
        {op::getc, 4},         {op::seek_to, 9000},
        {op::read, 70000},     {op::seek_by, -1},
        {op::getc, 1},         {op::seek_to, size - 3},
        {op::getc, 5},  // the last bytes, then -1
        {op::read, 10},        {op::seek_to, size + 10},
        {op::getc, 2},         {op::seek_by, -20},
        {op::read, 30},        {op::seek_to, 0},
        {op::getc, 1},
    };
    const twhost::file_source file(utf8(path));
    const twhost::memory_source memory(data);
    // Both kinds of source run the same script through the same table. The casts give the list one
    // element type.
    for (const twhost::source *src : {static_cast<const twhost::source *>(&file),
                                      static_cast<const twhost::source *>(&memory)}) {
        SCOPED_TRACE(src->describe());
        const io_procs *procs = twhost::source::procs();
        twdl_value f = 0;
        ASSERT_EQ(procs->open(src->name_value(), 0, &f), 1);
        int64_t at = 0;  // the position the script expects
        // As large as the largest read in the script; a longer read step needs a larger buffer.
        std::vector<uint8_t> got(70000);
        for (size_t k = 0; k < std::size(script); ++k) {
            SCOPED_TRACE("step " + std::to_string(k));
            const step &s = script[k];
            switch (s.what) {
                case op::getc:
                    // At and past the end a fetch answers -1 and stays.
                    for (int32_t i = 0; i < s.n; ++i) {
                        const int32_t want = at < size ? data[size_t(at)] : -1;
                        ASSERT_EQ(procs->getc(f), want) << "at " << at;
                        // Counts only bytes really delivered, so at stays at the end, or past it
                        // after the seek to size + 10.
                        at += at < size ? 1 : 0;
                    }
                    break;
                case op::read: {
                    // Bounded below by 0 because at can lie past the end, where size - at is
                    // negative.
                    const int64_t n = std::clamp<int64_t>(size - at, 0, s.n);
                    ASSERT_EQ(procs->read(f, got.data(), s.n), n);
                    ASSERT_TRUE(
                        std::equal(got.begin(), got.begin() + std::ptrdiff_t(n),
                                   data.begin() + std::ptrdiff_t(std::min<int64_t>(at, size))));
                    at += n;
                    break;
                }
                case op::seek_to:
                    ASSERT_EQ(procs->seek(f, s.n, 0), s.n);
                    at = s.n;
                    break;
                case op::seek_by:
                    ASSERT_EQ(procs->seek(f, s.n, 1), at + s.n);
                    at += s.n;
                    break;
            }
        }
        procs->close(f);
    }
}

// Reads a small bitmap under each awkward name and compares its pixels, then checks that paths
// which cannot be opened as files give a null stream, with the reason in errno where one is
// expected.
TEST(HostStreams, FilesOfAnyNameAndRefusals) {
    temp_dir dir;
    const hostfix::fixture fx = hostfix::make("bits8", 8, hostfix::form::bottom_up, 13, 9, 4);
    for (const char *name : kAwkwardNames) {
        const fs::path path = dir.path() / fs::u8path(name);
        write_file(path, fx.file);
        auto src = std::make_shared<twhost::file_source>(utf8(path));
        twhost::image img(the_module(), src);
        twhost::row_reader reader(img, twhost::read_request{});
        std::vector<uint8_t> rgb(size_t(fx.width) * 3);
        for (int32_t y = 0; y < fx.height; ++y) {
            twhost::to_rgb(img.info(), reader.next(), fx.width, rgb.data());
            for (int32_t x = 0; x < fx.width; ++x) {
                ASSERT_EQ((hostfix::rgb{rgb[3 * size_t(x)], rgb[3 * size_t(x) + 1],
                                        rgb[3 * size_t(x) + 2]}),
                          fx.pixel(x, y))
                    << name << ": pixel " << x << ", row " << y;
            }
        }
    }
    struct refusal {
        std::string path;
        // The errno expected after the failed open; 0 means that only the null stream is checked,
        // as for the path that is not valid UTF-8.
        int error;
    };
    const refusal refusals[] = {
        {utf8(dir.path() / "missing.bmp"), ENOENT},
        {utf8(dir.path() / "no such folder" / "file.bmp"), ENOENT},
        {utf8(dir.path()), EISDIR},
        {utf8(dir.path()) + "/bad \xff\xfe utf-8.bmp", 0},
    };
    for (const refusal &r : refusals) {
        // Cleared first, so that a value left by an earlier call cannot pass for the one expected.
        errno = 0;
        EXPECT_EQ(twhost::file_source(r.path).open(), nullptr) << r.path;
        if (r.error != 0) {
            EXPECT_EQ(errno, r.error) << r.path;
        }
    }
}

// Runs each kind of fixture through whole reads, strips of several sizes, row ranges and byte
// windows. The way rows are grouped into strips must never change the pixels delivered.
TEST(HostReader, DeliversTopDownRowsOfEveryKind) {
    for (const hostfix::fixture &fx : hostfix::every_kind()) {
        const int32_t h = fx.height;
        // Bytes that hold pixels, rounded up and without the padding: 37 pixels at 1 bit take 5
        // bytes.
        const int32_t pixel_bytes = int32_t((int64_t(fx.bits) * fx.width + 7) / 8);
        // A window must begin and end on whole pixels, which at 24 bits means multiples of 3
        // bytes; at the smaller depths any byte boundary will do.
        const int32_t unit = fx.bits == 24 ? 3 : 1;
        // Skips about a third of the row and takes half of the rest. For 27 pixels at 24 bits, 81
        // bytes, both values are 27, so the window shows pixels 9 to 17.
        const int32_t skip = pixel_bytes / 3 / unit * unit;
        const int32_t bytes = (pixel_bytes - skip) / 2 / unit * unit;
        expect_rows(fx, request(0, -1, 0, -1, 0), "whole, default strip");
        expect_rows(fx, request(0, -1, 0, -1, 1), "strips of 1");
        expect_rows(fx, request(0, -1, 0, -1, 4), "strips of 4");
        expect_rows(fx, request(0, -1, 0, -1, h - 1), "strips of all rows but one");
        expect_rows(fx, request(0, -1, 0, -1, h), "one strip");
        // Five rows in strips of 2 leave a last strip of one row, and the range starts away from
        // the top.
        expect_rows(fx, request(3, 5, 0, -1, 2), "rows 3:5");
        expect_rows(fx, request(h - 4, 4, 0, -1, 3), "the bottom 4 rows");
        expect_rows(fx, request(0, 1, 0, -1, 0), "the top row");
        expect_rows(fx, request(0, -1, skip, bytes, 3), "a window");
        expect_rows(fx, request(0, -1, skip, bytes, h), "a window, one strip");
        // Leaves out the top two rows and the bottom three. The lowest fixture has 12 rows, so at
        // least 7 remain; much smaller fixtures would make the counts in this test invalid.
        expect_rows(fx, request(2, h - 5, skip, -1, 4), "rows and the rest of the row");
    }
}

TEST(HostReader, RefusesRequestsOutsideTheImage) {
    const hostfix::fixture fx = hostfix::make("bits24", 24, hostfix::form::bottom_up, 10, 6);
    twhost::image img(the_module(), in_memory(fx.file));
    // The image has 6 rows of 30 bytes. In order: a first row past the bottom, rows 4 to 6 where 5
    // is the last, a negative row, a skip of the entire row, a window ending at byte 33, a skip
    // into the middle of a pixel, a length that is no multiple of 3, and a count of no rows.
    const twhost::read_request bad[] = {
        request(6, 1, 0, -1, 0),  request(4, 3, 0, -1, 0),  request(-1, 2, 0, -1, 0),
        request(0, -1, 30, 3, 0), request(0, -1, 27, 6, 0), request(0, -1, 1, 3, 0),
        request(0, -1, 3, 4, 0),  request(0, 0, 0, -1, 0),
    };
    for (const twhost::read_request &r : bad) {
        // The refusal must come from the constructor, before any row is asked for.
        EXPECT_THROW(twhost::row_reader(img, r), twhost::error)
            << r.first_row << ":" << r.row_count << " " << r.skip << ":" << r.bytes;
    }
}

// The file stores 3 palette entries, but an 8-bit pixel can name 256. Index 3 is the first without
// an entry, and 200 and 255 lie far beyond; all three must come out black.
TEST(HostReader, IndicesPastThePaletteAreBlack) {
    testbmp::bmp_layout s;
    s.width = 4;
    s.height = 2;
    s.bits = 8;
    s.clr_used = 3;
    // Entries are blue, green, red, so the first one appears as 30, 20, 10 in the RGB rows
    // expected below.
    s.palette = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
    s.pixels = testbmp::pack_rows(8, 4, {{0, 1, 2, 3}, {255, 200, 2, 1}});
    twhost::image img(the_module(), in_memory(testbmp::make_bmp(s)));
    EXPECT_EQ(img.info().palette_entries, 3u);
    // The table is filled up to 256 entries, so any 8-bit index has one, while palette_entries
    // keeps the number from the file.
    ASSERT_EQ(img.info().palette.size(), 256u);
    twhost::row_reader reader(img, twhost::read_request{});
    uint8_t rgb[12];
    twhost::to_rgb(img.info(), reader.next(), 4, rgb);
    EXPECT_EQ(hostfix::bytes(rgb, rgb + 12),
              (hostfix::bytes{30, 20, 10, 60, 50, 40, 90, 80, 70, 0, 0, 0}));
    twhost::to_rgb(img.info(), reader.next(), 4, rgb);
    EXPECT_EQ(hostfix::bytes(rgb, rgb + 12),
              (hostfix::bytes{0, 0, 0, 0, 0, 0, 90, 80, 70, 60, 50, 40}));
}

// The extended module's forms: 32-bit rows with alpha come out as RGBA,
// 16-bit ones as RGB; the image's description names the header and masks.
TEST(HostReader, ExtendedFormsComeAsRgbOrRgba) {
    // Separate from the shared module, since only the extended one accepts these forms; the end of
    // this test shows the other refusing the 16-bit file.
    static const twhost::module extended(TWDL_TEST_EXTENDED_MODULE);
    // Pixels as stored: 0xAARRGGBB, and 5-6-5.
    const std::vector<std::vector<uint32_t>> argb = {{0x80FF0000, 0x4000FF00, 0x000000FF},
                                                     {0xFF102030, 0x01020304, 0xFEDCBA98}};
    const std::vector<std::vector<uint32_t>> rgb565 = {{0xF800, 0x07E0, 0x001F},
                                                       {0x8410, 0xFFFF, 0x0000}};
    for (const bool top_down : {false, true}) {
        SCOPED_TRACE(top_down ? "top-down" : "bottom-up");
        const testbmp::bmp_layout s =
            testbmp::masked_layout(32, 124, 3, testbmp::k8888, argb, top_down);
        twhost::image img(extended, in_memory(testbmp::make_bmp(s)));
        const twhost::image_info &info = img.info();
        EXPECT_EQ(info.header_size, 124u);
        EXPECT_STREQ(twhost::header_version_name(info.header_size), "V5");
        EXPECT_EQ(info.stored_bit_count, 32);
        EXPECT_EQ(info.bit_count, 32);
        EXPECT_TRUE(info.alpha);
        EXPECT_EQ(info.masks, (std::array<uint32_t, 4>{0xFF0000, 0xFF00, 0xFF, 0xFF000000}));
        for (const int32_t strip : {0, 1}) {
            twhost::read_request r;
            r.strip_rows = strip;
            twhost::row_reader reader(img, r);
            for (size_t y = 0; y < 2; ++y) {
                const uint8_t *row = reader.next();
                ASSERT_NE(row, nullptr);
                uint8_t rgb[9], alpha[3];
                twhost::to_rgb(info, row, 3, rgb);
                twhost::to_alpha(info, row, 3, alpha);
                for (size_t x = 0; x < 3; ++x) {
                    const uint32_t p = argb[y][x];
                    // The bytes in the order the module delivers them, red, green, blue, alpha:
                    // 0x80FF0000 becomes FF 00 00 80. Both the raw row and the split colour and
                    // alpha outputs are checked against it.
                    const hostfix::bytes want = {uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p),
                                                 uint8_t(p >> 24)};
                    EXPECT_EQ(hostfix::bytes(row + 4 * x, row + 4 * x + 4), want) << x;
                    EXPECT_EQ(hostfix::bytes(rgb + 3 * x, rgb + 3 * x + 3),
                              hostfix::bytes(want.begin(), want.begin() + 3));
                    EXPECT_EQ(alpha[x], want[3]);
                }
            }
        }
        // A window of whole pixels: the second one.
        twhost::row_reader window(img, request(1, 1, 4, 4, 0));
        const uint8_t *p = window.next();
        // Row 1, pixel 1 is 0x01020304, so alpha 01 comes last.
        EXPECT_EQ(hostfix::bytes(p, p + 4), (hostfix::bytes{0x02, 0x03, 0x04, 0x01}));
        // A skip of 2 bytes would start in the middle of a 4-byte pixel.
        EXPECT_THROW(twhost::row_reader(img, request(0, 1, 2, 4, 0)), twhost::error);
    }
    const testbmp::bmp_layout s = testbmp::masked_layout(16, 40, 3, testbmp::k565, rgb565);
    twhost::image img(extended, in_memory(testbmp::make_bmp(s)));
    EXPECT_EQ(img.info().header_size, 40u);
    EXPECT_EQ(img.info().stored_bit_count, 16);
    // 16-bit pixels are stored in the file but delivered as 24-bit ones, so the two bit counts
    // differ here, unlike in the 32-bit case.
    EXPECT_EQ(img.info().bit_count, 24);
    EXPECT_FALSE(img.info().alpha);
    EXPECT_EQ(img.info().masks, (std::array<uint32_t, 4>{0xF800, 0x07E0, 0x001F, 0}));
    twhost::row_reader reader(img, twhost::read_request{});
    const uint8_t *first = reader.next();
    EXPECT_EQ(hostfix::bytes(first, first + 9), (hostfix::bytes{255, 0, 0, 0, 255, 0, 0, 0, 255}));
    const uint8_t *second = reader.next();
    // 0x8410 holds red 16, green 32 and blue 16. Scaled to 8 bits, 16 * 255 / 31 is about 131.6
    // and 32 * 255 / 63 about 129.5, which round to 132 and 130.
    EXPECT_EQ(hostfix::bytes(second, second + 9),
              (hostfix::bytes{132, 130, 132, 255, 255, 255, 0, 0, 0}));
    // The described module refuses both.
    EXPECT_THROW(twhost::image(the_module(), in_memory(testbmp::make_bmp(s))), twhost::error);
}

// A progress report that returns false must end the read with the cancelled exception out of
// next(), and must not be called again: the count stays at 1. It is tried on plain rows in strips
// of 5 and on run-length data.
TEST(HostReader, ProgressProcedureCancels) {
    struct stop_at_first : twhost::progress {
        int reports = 0;
        bool report(int) override {
            ++reports;
            return false;
        }
    };
    for (const hostfix::fixture &fx : {hostfix::make("bits8", 8, hostfix::form::bottom_up, 40, 50),
                                       hostfix::make("rle8", 8, hostfix::form::rle, 40, 50)}) {
        twhost::image img(the_module(), in_memory(fx.file));
        stop_at_first stop;
        twhost::row_reader reader(img, request(0, -1, 0, -1, 5), &stop);
        EXPECT_THROW(reader.next(), twhost::cancelled) << fx.name;
        EXPECT_EQ(stop.reports, 1) << fx.name;
    }
}

// Three threads each provoke a different refusal at the same time. Each must catch the text and
// result of its own failure, so a text kept in storage common to all threads could show up here as
// another thread's.
TEST(HostImage, RefusalsCarryTheModulesTextOfTheirThread) {
    hostfix::bytes sixteen = hostfix::make("x", 8, hostfix::form::bottom_up, 4, 4).file;
    sixteen[28] = 16;  // biBitCount
    hostfix::bytes no_width = sixteen;
    // The copy was taken after the bit count had been changed, so it is set back to 8; otherwise
    // this file would be refused for its depth instead of its width.
    no_width[28] = 8;
    std::fill(no_width.begin() + 18, no_width.begin() + 22, 0);  // biWidth
    hostfix::bytes truncated = hostfix::make("x", 8, hostfix::form::rle, 30, 30).file;
    // Only the end of the data is cut off, so the header stays intact and the failure is the end
    // of the file.
    truncated.resize(truncated.size() - 40);
    struct outcome {
        std::string text;
        int32_t result = 0;
    };
    // Makes the image and reads it to the end, storing what the library throws. Each thread gets
    // its own outcome, so no lock is needed.
    auto attempt = [](const hostfix::bytes &file, outcome *out) {
        try {
            twhost::image img(the_module(), in_memory(file));
            twhost::row_reader reader(img, twhost::read_request{});
            while (reader.next() != nullptr) {
            }
        } catch (const twhost::error &e) {
            *out = outcome{e.what(), e.result()};
        }
    };
    outcome a, b, c;
    std::thread ta(attempt, sixteen, &a), tb(attempt, no_width, &b), tc(attempt, truncated, &c);
    // The outcomes are plain objects written by the threads; only after the joins may they be
    // read.
    ta.join();
    tb.join();
    tc.join();
    EXPECT_EQ(a.text, testtexts::kUnsupported);
    EXPECT_EQ(a.result, RES_UNSUPPORTED);
    EXPECT_EQ(b.text, testtexts::kBadHeader);
    EXPECT_EQ(b.result, RES_FILE_ERROR);
    EXPECT_EQ(c.text, testtexts::kEndOfFile);
    EXPECT_EQ(c.result, RES_FILE_ERROR);
}

TEST(HostImage, ReopensAfterCloseKeep) {
    const hostfix::fixture fx = hostfix::make("bits4", 4, hostfix::form::bottom_up, 9, 7);
    twhost::image img(the_module(), in_memory(fx.file));
    img.close_keep();
    img.open();
    expect_rows(fx, twhost::read_request{}, "after a reopen");
    EXPECT_EQ(img.info().stored, twhost::compression::none);
    EXPECT_EQ(img.info().form, twhost::header_form::info);
    // Nine pixels of 4 bits are 36 bits, so 5 bytes, padded to the next multiple of 4.
    EXPECT_EQ(img.info().stride, 8);
}

TEST(Sha256, KnownDigests) {
    // Feeds the text in pieces of at most chunk bytes and returns the digest in hex. The chunk
    // must not be 0, or the loop would never advance. An empty text makes no update at all.
    auto digest = [](const std::string &text, size_t chunk) {
        bmpread::sha256 h;
        for (size_t i = 0; i < text.size(); i += chunk) {
            h.update(reinterpret_cast<const uint8_t *>(text.data()) + i,
                     std::min(chunk, text.size() - i));
        }
        return h.hex();
    };
    EXPECT_EQ(digest("", 1), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest("abc", 1), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // These 56 bytes fit in one 64-byte block, but the padding byte and the 8-byte length do not,
    // so the hash needs a second one. The chunk sizes split the text evenly, unevenly or not at
    // all, and the digest must not depend on that.
    const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    for (size_t chunk : {1u, 7u, 64u, 100u}) {
        EXPECT_EQ(digest(two_blocks, chunk),
                  "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    }
    // Many full blocks, fed in 244 pieces of 4096 bytes and a last one of 576.
    EXPECT_EQ(digest(std::string(1000000, 'a'), 4096),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// The limits of a request refuse an image before its rows are allocated,
// and tell which limit refused; 0 is no limit.
TEST(HostReader, LimitsOfTheRequest) {
    const hostfix::fixture plain = hostfix::make("p", 8, hostfix::form::bottom_up, 40, 30);
    const hostfix::fixture rle = hostfix::make("r", 8, hostfix::form::rle, 40, 30);
    using limit = twhost::limit_exceeded::limit;
    struct limit_case {
        const hostfix::fixture *fx;
        uint64_t max_pixels, max_memory;
        int32_t strip_rows;
        bool refused;
        // Compared only when the case is refused; in the others the value has no effect.
        limit which;
    };
    // The cases come in pairs around each boundary: a limit equal to the need passes, one less is
    // refused. The image has 1200 pixels of one byte each, so pixel and byte limits meet at the
    // same number.
    const limit_case cases[] = {
        {&plain, 1200, 0, 0, false, limit::pixels},  // exactly 40 x 30
        {&plain, 1199, 0, 0, true, limit::pixels},
        {&plain, 0, 0, 0, false, limit::pixels},
        {&rle, 0, 1200, 0, false, limit::memory},  // every row held: 30 x 40 bytes
        {&rle, 0, 1199, 0, true, limit::memory},
        {&plain, 0, 40, 0, false, limit::memory},    // the default strip shrinks to one row
        {&plain, 0, 39, 0, true, limit::memory},     // not even one row
        {&plain, 0, 400, 10, false, limit::memory},  // a strip asked for must fit
        {&plain, 0, 399, 10, true, limit::memory},
        {&plain, 0, 1199, 30, true, limit::memory},  // a strip of the whole image: 30 x 40 bytes
    };
    for (const limit_case &c : cases) {
        SCOPED_TRACE(c.fx->name + " " + std::to_string(c.max_pixels) + " " +
                     std::to_string(c.max_memory) + " " + std::to_string(c.strip_rows));
        twhost::read_request request;
        request.max_pixels = c.max_pixels;
        request.max_memory = c.max_memory;
        request.strip_rows = c.strip_rows;
        if (!c.refused) {
            expect_rows(*c.fx, request, "within the limits");
            continue;
        }
        // Made outside the try block with the default limits, so the refusal under test can only
        // come from the reader.
        twhost::image img(the_module(), in_memory(c.fx->file));
        try {
            twhost::row_reader reader(img, request);
            ADD_FAILURE() << "not refused";
        } catch (const twhost::limit_exceeded &e) {
            EXPECT_EQ(e.which(), c.which);
        }
    }
    // The header block, allocated by the module when the image is made.
    hostfix::bytes far_pixels = plain.file;
    // Bytes 10 to 13 hold the offset of the pixels, lowest byte first, so only the last one is
    // set. The file itself stays small: the refusal must follow from the number in the header
    // alone.
    far_pixels[10] = 0;
    far_pixels[11] = 0;
    far_pixels[12] = 0;
    far_pixels[13] = 0x50;  // bfOffBits 0x50000000
    try {
        twhost::image img(the_module(), in_memory(far_pixels));
        ADD_FAILURE() << "a header block of 1.25 GiB was not refused";
    } catch (const twhost::limit_exceeded &e) {
        EXPECT_EQ(e.which(), limit::memory);
    }
    // The same header against an explicit memory limit one byte below the offset, with 0 for no
    // pixel limit.
    EXPECT_THROW(twhost::image(the_module(), in_memory(far_pixels), 0, 0x50000000 - 1),
                 twhost::limit_exceeded);
    twhost::read_request defaults;
    EXPECT_EQ(defaults.max_pixels, twhost::kDefaultMaxPixels);
    EXPECT_EQ(defaults.max_memory, twhost::kDefaultMaxMemory);
}

// A partial request delivers every row of a file cut short, the missing ones
// as zeros, and keeps the module's text; a plain one throws it.
TEST(HostReader, PartialReadsDeliverWhatTheFileHolds) {
    for (const hostfix::form form : {hostfix::form::bottom_up, hostfix::form::rle}) {
        const hostfix::fixture fx = hostfix::make("x", 8, form, 16, 10);
        hostfix::bytes file = fx.file;
        // Cuts the last 96 bytes, six rows of 16, from the plain file. Rows are stored bottom
        // first, so the six top rows are lost. The run-length file loses 40 bytes of codes, which
        // match no fixed number of rows.
        file.resize(file.size() - (form == hostfix::form::rle ? 40 : 16 * 6));
        // One row at a time, a size that does not divide the 10 rows, and the whole image at once.
        for (const int32_t strip : {1, 3, 10}) {
            SCOPED_TRACE(std::to_string(int(form)) + " strip " + std::to_string(strip));
            twhost::read_request request;
            request.strip_rows = strip;
            {
                twhost::image img(the_module(), in_memory(file));
                twhost::row_reader reader(img, request);
                // Without partial the loop must end in an exception; rows delivered before it are
                // not checked.
                EXPECT_THROW(
                    {
                        while (reader.next() != nullptr) {
                        }
                    },
                    twhost::error);
            }
            request.partial = true;
            twhost::image img(the_module(), in_memory(file));
            twhost::row_reader reader(img, request);
            int32_t rows = 0, whole = 0;
            while (const uint8_t *row = reader.next()) {
                const hostfix::bytes &expected = fx.rows[size_t(rows)];
                // Fixture rows keep one index byte per pixel, like the 8-bit rows delivered, so
                // they compare directly. A row filled with zeros does not match its pattern and is
                // not counted as whole.
                whole += std::equal(expected.begin(), expected.end(), row) ? 1 : 0;
                ++rows;
            }
            EXPECT_EQ(rows, 10);
            if (form == hostfix::form::bottom_up) {
                EXPECT_EQ(whole, 4);  // the bottom 4 rows are in the file
            } else {
                EXPECT_GE(whole, 1);  // the codes of the bottom rows at least
                EXPECT_LT(whole, 10);
            }
            // Nothing is thrown on a partial read, so this text is how a caller learns that the
            // rows were incomplete.
            EXPECT_EQ(reader.failure(), testtexts::kEndOfFile);
        }
    }
}
