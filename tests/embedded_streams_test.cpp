// Embedded JPEG and PNG streams in the extended build: the rows are those
// libjpeg and libpng give decoding the same stream on their own, top row
// first, through every strip, window and row position; damaged streams keep
// the rows before the damage and name the end of the file. The Windows
// builds decode with WIC, whose JPEG rows may differ from libjpeg's by a
// little: within kJpegTolerance of each channel; PNG rows are exact.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#ifdef _WIN32
#include <objbase.h>
#endif

#include "bmp_writer.h"
#include "embedded_fixtures.h"
#include "expected_texts.h"
#include "row_test_util.h"

namespace {

using rowtest::guarded_buffer;
using testbmp::bmp_layout;
using testbmp::bytes;
using testbmp::embedded_fixture;
using testutil::error_text;
using testutil::opened_image;

constexpr const char *kEndText = testtexts::kEndOfFile;

#ifdef _WIN32
constexpr int kJpegTolerance = 8;
#else
constexpr int kJpegTolerance = 0;
#endif

int tolerance_of(const embedded_fixture &f) {
    return f.compression == twbmp::kCompressionJpeg ? kJpegTolerance : 0;
}

// Whether the rows are the expected ones, each byte within the tolerance.
testing::AssertionResult rows_match(const bytes &got, const bytes &expected, int tolerance) {
    if (got.size() != expected.size()) {
        return testing::AssertionFailure()
               << got.size() << " bytes where " << expected.size() << " were expected";
    }
    for (size_t k = 0; k < got.size(); ++k) {
        if (std::abs(int(got[k]) - int(expected[k])) > tolerance) {
            return testing::AssertionFailure()
                   << "byte " << k << " is " << int(got[k]) << ", not " << int(expected[k])
                   << " (within " << tolerance << ")";
        }
    }
    return testing::AssertionSuccess();
}

// What the process writes to its standard error while `work` runs.
template <class Work>
std::string standard_error_of(Work work) {
    std::fflush(stderr);
    std::FILE *capture = std::tmpfile();
    const int saved = dup(2);
    dup2(fileno(capture), 2);
    work();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string text;
    std::rewind(capture);
    for (int c; (c = std::fgetc(capture)) != EOF;) {
        text += char(c);
    }
    std::fclose(capture);
    return text;
}

// The rows from the top, per_call a call, each call's window row_bytes from
// skip; result is the first failure's, or RES_OK.
bytes read_from_top(opened_image &img, int32_t row_bytes, int32_t skip, int32_t per_call,
                    int32_t &result) {
    const int32_t rows = std::abs(img.info.height);
    bytes out;
    result = TWDLopen(img.handle, 0);
    for (int32_t done = 0; done < rows && result == RES_OK; done += per_call) {
        const int32_t n = std::min(per_call, rows - done);
        guarded_buffer buffer(size_t(n) * size_t(row_bytes), 0xA5);
        result = TWDLread_rows(img.handle, buffer.data(), n, row_bytes, skip, nullptr);
        EXPECT_TRUE(buffer.guards_intact());
        const bytes got = buffer.contents();
        out.insert(out.end(), got.begin(), got.end());
    }
    return out;
}

// Rows of `pixel` bytes a pixel, padded to the delivered stride.
bytes padded(const bytes &rows, int32_t width, int32_t pixel) {
    const auto stride = size_t(testbmp::stride_of(8 * pixel, width));
    const size_t used = size_t(width) * size_t(pixel);
    bytes out;
    for (size_t at = 0; at < rows.size(); at += used) {
        out.insert(out.end(), rows.begin() + long(at), rows.begin() + long(at + used));
        out.resize(out.size() + stride - used, 0);
    }
    return out;
}

bytes windows_of(const bytes &stored, int32_t stride, int32_t row_bytes, int32_t skip) {
    bytes out;
    for (size_t r = 0; r < stored.size() / size_t(stride); ++r) {
        for (int32_t k = 0; k < row_bytes; ++k) {
            out.push_back(skip + k < stride ? stored[r * size_t(stride) + size_t(skip + k)] : 0);
        }
    }
    return out;
}

// The fixtures that are read, in the order of the list.
std::vector<embedded_fixture> good_streams() {
    std::vector<embedded_fixture> good;
    for (embedded_fixture &f : testbmp::embedded_fixtures()) {
        if (!f.expected.empty()) {
            good.push_back(std::move(f));
        }
    }
    return good;
}

TEST(EmbeddedStreams, RowsAreTheLibrarysOwn) {
    for (const embedded_fixture &c : good_streams()) {
        for (const uint32_t info_size : {40u, 108u, 124u}) {
            SCOPED_TRACE(c.name + ", header of " + std::to_string(info_size));
            opened_image img(testbmp::make_bmp(
                testbmp::embedded_layout(c.compression, c.width, c.height, c.stream, info_size)));
            ASSERT_EQ(img.build(), RES_OK) << error_text();
            // Top-down rows of 24 bits, or 32 with alpha.
            EXPECT_EQ(img.info.height, -c.height);
            EXPECT_EQ(testutil::le32(img.header() + twbmp::kBiHeight), uint32_t(-c.height));
            EXPECT_EQ(testutil::le16(img.header() + twbmp::kBiBitCount), 8 * c.pixel);
            const int32_t stride = testbmp::stride_of(8 * c.pixel, c.width);
            const bytes expected = padded(c.expected, c.width, c.pixel);
            const int tolerance = tolerance_of(c);
            int32_t result = 0;
            EXPECT_TRUE(
                rows_match(read_from_top(img, stride, 0, c.height, result), expected, tolerance));
            EXPECT_EQ(result, RES_OK);
            EXPECT_TRUE(rows_match(read_from_top(img, stride, 0, 1, result), expected, tolerance));
            EXPECT_TRUE(rows_match(read_from_top(img, 5, 4, 3, result),
                                   windows_of(expected, stride, 5, 4), tolerance));
            EXPECT_TRUE(rows_match(read_from_top(img, stride + 2, 1, 2, result),
                                   windows_of(expected, stride, stride + 2, 1), tolerance));
            EXPECT_EQ(result, RES_OK);
            // Backwards, the stream starts again.
            for (const int32_t row : {c.height / 2, 1, 0}) {
                ASSERT_EQ(TWDLset_row(img.handle, row), RES_OK);
                guarded_buffer buffer(size_t(c.height - row) * size_t(stride));
                ASSERT_EQ(
                    TWDLread_rows(img.handle, buffer.data(), c.height - row, stride, 0, nullptr),
                    RES_OK);
                EXPECT_TRUE(rows_match(buffer.contents(),
                                       bytes(expected.begin() + long(row) * stride, expected.end()),
                                       tolerance))
                    << "set_row " << row;
            }
        }
    }
}

TEST(EmbeddedStreams, DamagedStreamsKeepTheRowsBefore) {
    const std::vector<embedded_fixture> good = good_streams();
    const embedded_fixture &png = testbmp::embedded_fixture_named(good, "RGB PNG");
    // Large enough that its header tables are a small part of it.
    const embedded_fixture &jpeg = testbmp::embedded_fixture_named(good, "large JPEG");
    // An IDAT's CRC spoilt, and a stream cut inside its image data.
    bytes bad_crc = png.stream;
    const size_t idat = std::string(bad_crc.begin(), bad_crc.end()).find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    const uint8_t *length = bad_crc.data() + idat - 4;
    const uint32_t idat_length = uint32_t(length[0]) << 24 | uint32_t(length[1]) << 16 |
                                 uint32_t(length[2]) << 8 | length[3];
    bad_crc[idat + 4 + idat_length] ^= 0x55;
    struct damaged_case {
        const char *what;
        const embedded_fixture &good;
        bytes stream;
        std::optional<uint32_t> size_image;
    };
    std::vector<damaged_case> cases = {
        {"JPEG cut in the middle", jpeg, testbmp::cut(jpeg.stream, jpeg.stream.size() / 2), {}},
        {"JPEG whose biSizeImage ends the stream early", jpeg, jpeg.stream,
         uint32_t(jpeg.stream.size() * 2 / 3)},
        {"PNG cut inside its image data",
         png,
         testbmp::cut(png.stream, idat + 4 + idat_length / 2),
         {}},
        {"PNG whose image data's CRC is wrong", png, bad_crc, {}},
    };
#ifndef _WIN32
    // libjpeg's warning of corrupt data ends the stream; WIC's JPEG decoders
    // need not tell it (Wine's decodes on with the rest of the image grey).
    cases.push_back({"JPEG whose data hit a marker",
                     jpeg,
                     [&jpeg] {
                         bytes s = jpeg.stream;
                         s[s.size() * 2 / 3] = 0xFF;
                         s[s.size() * 2 / 3 + 1] = 0xD9;
                         return s;
                     }(),
                     {}});
#endif
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        bmp_layout s =
            testbmp::embedded_layout(c.good.compression, c.good.width, c.good.height, c.stream);
        s.size_image = c.size_image;
        opened_image img(testbmp::make_bmp(s));
        ASSERT_EQ(img.build(), RES_OK) << error_text();
        const int32_t stride = testbmp::stride_of(8 * c.good.pixel, c.good.width);
        const bytes expected = padded(c.good.expected, c.good.width, c.good.pixel);
        for (const int32_t per_call : {c.good.height, 1}) {
            int32_t result = 0;
            bytes got;
            // The libraries' messages never reach the host's standard error.
            EXPECT_EQ(
                standard_error_of([&] { got = read_from_top(img, stride, 0, per_call, result); }),
                "");
            EXPECT_EQ(result, RES_FILE_ERROR);
            EXPECT_EQ(error_text(), kEndText);
            // Whole rows came before the damage, or none; the rows after the
            // failed one are 0.
            size_t same = 0;
            while (same + size_t(stride) <= got.size() &&
                   rows_match(
                       bytes(got.begin() + long(same), got.begin() + long(same) + stride),
                       bytes(expected.begin() + long(same), expected.begin() + long(same) + stride),
                       tolerance_of(c.good))) {
                same += size_t(stride);
            }
            EXPECT_LT(same, expected.size());
            if (per_call == c.good.height && same + size_t(stride) < got.size()) {
                EXPECT_EQ(bytes(got.begin() + long(same) + stride, got.end()),
                          bytes(got.size() - same - size_t(stride), 0));
            }
        }
    }
}

TEST(EmbeddedStreams, StreamsThatDoNotFitTheHeaderAreRefused) {
    const std::vector<embedded_fixture> all = testbmp::embedded_fixtures();
    const embedded_fixture &jpeg = testbmp::embedded_fixture_named(all, "JPEG");
    const embedded_fixture &png = testbmp::embedded_fixture_named(all, "RGB PNG");
    const bytes &interlaced = testbmp::embedded_fixture_named(all, "interlaced PNG").stream;
    constexpr const char *version = testtexts::kUnsupported;
    constexpr const char *header = testtexts::kBadHeader;
    const testutil::refused_header cases[] = {
        {"JPEG wider than the header",
         testbmp::embedded_layout(4, jpeg.width - 1, jpeg.height, jpeg.stream), RES_UNSUPPORTED,
         version},
        {"PNG taller than the header",
         testbmp::embedded_layout(5, png.width, png.height - 1, png.stream), RES_UNSUPPORTED,
         version},
        {"a PNG behind the JPEG code",
         testbmp::embedded_layout(4, png.width, png.height, png.stream), RES_UNSUPPORTED, version},
        {"a JPEG behind the PNG code",
         testbmp::embedded_layout(5, jpeg.width, jpeg.height, jpeg.stream), RES_UNSUPPORTED,
         version},
        {"an interlaced PNG", testbmp::embedded_layout(5, 8, 8, interlaced), RES_UNSUPPORTED,
         version},
        {"a stream cut in its header",
         testbmp::embedded_layout(4, jpeg.width, jpeg.height, testbmp::cut(jpeg.stream, 40)),
         RES_UNSUPPORTED, version},
        {"JPEG at 24 bits",
         testbmp::with(testbmp::embedded_layout(4, jpeg.width, jpeg.height, jpeg.stream),
                       [](bmp_layout &s) { s.bits = 24; }),
         RES_UNSUPPORTED, version},
        {"top-down JPEG", testbmp::embedded_layout(4, jpeg.width, -jpeg.height, jpeg.stream),
         RES_FILE_ERROR, header},
        {"PNG in an OS/2 header",
         testbmp::embedded_layout(5, png.width, png.height, png.stream, 64), RES_UNSUPPORTED,
         version},
        {"a header far larger than its stream's image",
         testbmp::embedded_layout(5, 60000, 60000, png.stream), RES_UNSUPPORTED, version},
    };
    for (const auto &c : cases) {
        testutil::expect_refused(c);
    }
}

// Every block the decoder holds is gone once the image is closed, however far
// its rows were read.
TEST(EmbeddedStreams, DecoderEndsWithTheImage) {
    for (const embedded_fixture &c : good_streams()) {
        SCOPED_TRACE(c.name);
        const size_t live = twp_global_live_count();
        {
            opened_image img(testbmp::make_bmp(
                testbmp::embedded_layout(c.compression, c.width, c.height, c.stream)));
            ASSERT_EQ(img.build(), RES_OK);
            ASSERT_EQ(TWDLopen(img.handle, 0), RES_OK);
            guarded_buffer row(size_t(c.width) * 4);
            ASSERT_EQ(TWDLread_rows(img.handle, row.data(), 1, c.width * 4, 0, nullptr), RES_OK);
            EXPECT_GT(twp_global_live_count(), live + 1) << "no decoder block while reading";
            ASSERT_EQ(TWDLclose_keep(img.handle), RES_OK);
            EXPECT_EQ(twp_global_live_count(), live + 2) << "the record and the header block";
        }
        EXPECT_EQ(twp_global_live_count(), live);
    }
}

// Progress counts the delivered bytes and a cancel stops after the row it
// was reported on, the rows so far kept; the next strip goes on from there.
TEST(EmbeddedStreams, ProgressAndCancel) {
    const std::vector<embedded_fixture> good = good_streams();
    for (const char *name : {"JPEG", "RGB PNG"}) {
        const embedded_fixture &c = testbmp::embedded_fixture_named(good, name);
        SCOPED_TRACE(name);
        opened_image img(testbmp::make_bmp(
            testbmp::embedded_layout(c.compression, c.width, c.height, c.stream)));
        ASSERT_EQ(img.build(), RES_OK);
        ASSERT_EQ(TWDLopen(img.handle, 0), RES_OK);
        const int32_t stride = testbmp::stride_of(8 * c.pixel, c.width);
        const bytes expected = padded(c.expected, c.width, c.pixel);
        rowtest::progress_recorder progress(uint32_t(stride) * 2, uint32_t(stride) * 5);
        progress.cancel_at = 1;
        guarded_buffer strip(size_t(stride) * 5, 0x99);
        EXPECT_EQ(TWDLread_rows(img.handle, strip.data(), 5, stride, 0, &progress.status),
                  RES_CANCELLED);
        ASSERT_EQ(progress.reports.size(), 1u);
        EXPECT_EQ(progress.reports[0].percent, 60);
        const bytes got = strip.contents();
        EXPECT_TRUE(rows_match(bytes(got.begin(), got.begin() + 3 * stride),
                               bytes(expected.begin(), expected.begin() + 3 * stride),
                               tolerance_of(c)));
        guarded_buffer next{size_t(stride)};
        ASSERT_EQ(TWDLread_rows(img.handle, next.data(), 1, stride, 0, nullptr), RES_OK);
        EXPECT_TRUE(rows_match(next.contents(),
                               bytes(expected.begin() + 3 * stride, expected.begin() + 4 * stride),
                               tolerance_of(c)));
    }
}

#ifdef _WIN32
// WIC is reached through COM: a read leaves the calling thread's COM as it
// found it (none, a single-threaded or the multithreaded apartment), and
// rows read on one thread and then on others, with or without COM, are the
// same rows.
TEST(EmbeddedStreams, ComOfTheCallingThreadIsKept) {
    const std::vector<embedded_fixture> good = good_streams();
    const embedded_fixture &c = testbmp::embedded_fixture_named(good, "large JPEG");
    const bytes expected = padded(c.expected, c.width, c.pixel);
    const int32_t stride = testbmp::stride_of(8 * c.pixel, c.width);
    constexpr DWORD kNone = ~DWORD(0);
    for (const DWORD model :
         {kNone, DWORD(COINIT_APARTMENTTHREADED), DWORD(COINIT_MULTITHREADED)}) {
        SCOPED_TRACE("apartment " + std::to_string(model));
        HRESULT before = S_OK, after = S_OK, cleared = S_OK;
        bytes got;
        int32_t result = 0;
        std::thread([&] {
            before = model == kNone ? S_OK : CoInitializeEx(nullptr, model);
            {
                opened_image img(testbmp::make_bmp(
                    testbmp::embedded_layout(c.compression, c.width, c.height, c.stream)));
                if (img.build() == RES_OK) {
                    got = read_from_top(img, stride, 0, 7, result);
                }
            }
            // The same apartment again (S_FALSE), or none (S_OK).
            after =
                CoInitializeEx(nullptr, model == kNone ? DWORD(COINIT_APARTMENTTHREADED) : model);
            CoUninitialize();
            if (model != kNone) {
                CoUninitialize();
            }
            // Every init of the module's was undone with the host's own.
            cleared =
                CoInitializeEx(nullptr, model == COINIT_MULTITHREADED ? COINIT_APARTMENTTHREADED
                                                                      : COINIT_MULTITHREADED);
            CoUninitialize();
        }).join();
        EXPECT_EQ(before, S_OK);
        EXPECT_EQ(result, RES_OK);
        EXPECT_TRUE(rows_match(got, expected, kJpegTolerance));
        EXPECT_EQ(after, model == kNone ? S_OK : S_FALSE);
        EXPECT_EQ(cleared, S_OK);
    }
    // One image read by three threads in turn: a single-threaded apartment
    // that ends with its thread, no COM, the multithreaded apartment.
    opened_image img(
        testbmp::make_bmp(testbmp::embedded_layout(c.compression, c.width, c.height, c.stream)));
    ASSERT_EQ(img.build(), RES_OK);
    ASSERT_EQ(TWDLopen(img.handle, 0), RES_OK);
    bytes got;
    std::vector<int32_t> results;
    const auto read = [&](int32_t rows, DWORD model) {
        std::thread([&] {
            const HRESULT com = model == kNone ? E_FAIL : CoInitializeEx(nullptr, model);
            guarded_buffer strip(size_t(rows) * size_t(stride));
            results.push_back(TWDLread_rows(img.handle, strip.data(), rows, stride, 0, nullptr));
            const bytes rows_read = strip.contents();
            got.insert(got.end(), rows_read.begin(), rows_read.end());
            if (SUCCEEDED(com)) {
                CoUninitialize();
            }
        }).join();
    };
    read(20, COINIT_APARTMENTTHREADED);
    read(20, kNone);
    read(c.height - 40, COINIT_MULTITHREADED);
    EXPECT_EQ(results, std::vector<int32_t>(3, RES_OK));
    EXPECT_TRUE(rows_match(got, expected, kJpegTolerance));
}
#endif

}  // namespace
