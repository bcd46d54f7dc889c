// Embedded JPEG and PNG streams in the extended build: the rows are those
// the same library gives decoding the same stream on its own, top row first,
// through every strip, window and row position; damaged streams keep the
// rows before the damage and name the end of the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "embedded_encoders.h"
#include "expected_texts.h"
#include "row_test_util.h"

namespace {

using rowtest::guarded_buffer;
using testbmp::bmp_layout;
using testbmp::bytes;
using testutil::error_text;
using testutil::opened_image;

constexpr const char *kEndText = testtexts::kEndOfFile;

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

struct stream_case {
    const char *what;
    uint32_t compression;
    int32_t width, height;
    bytes stream;
    int32_t pixel;   // bytes of a delivered pixel
    bytes expected;  // the library's rows, top row first, unpadded
};

std::vector<stream_case> good_streams() {
    std::vector<stream_case> cases;
    const auto jpeg = [&](const char *what, int32_t w, int32_t h, int channels, bool progressive) {
        const bytes s = testbmp::encode_jpeg(w, h, channels,
                                             testbmp::test_picture(w, h, channels, 1), progressive);
        cases.push_back({what, twbmp::kCompressionJpeg, w, h, s, 3, testbmp::decode_jpeg_bgr(s)});
    };
    jpeg("JPEG", 37, 21, 3, false);
    jpeg("grey JPEG", 16, 9, 1, false);
    jpeg("progressive JPEG", 30, 17, 3, true);
    const auto png = [&](const char *what, int32_t w, int32_t h, testbmp::png_options o,
                         int channels, bool alpha) {
        // 16-bit samples take two bytes; palette indices stay below 16.
        bytes picture = testbmp::test_picture(w * (o.bit_depth / 8), h, channels, 2);
        if (o.colour_type == 3) {
            for (uint8_t &v : picture) {
                v &= 15;
            }
        }
        const bytes s = testbmp::encode_png(w, h, o, picture);
        bytes expected = testbmp::decode_png_bgr(s, alpha);
        if (o.bit_depth == 16) {
            // libpng's simplified reader takes 16-bit samples as linear light;
            // a BMP reader keeps each sample's high byte, as its 8-bit rows do.
            expected.clear();
            for (size_t k = 0; k < picture.size(); k += 2) {
                expected.insert(expected.end(), 3, picture[k]);
            }
        }
        cases.push_back({what, twbmp::kCompressionPng, w, h, s, alpha ? 4 : 3, expected});
    };
    png("RGB PNG", 23, 11, {}, 3, false);
    png("RGBA PNG", 13, 7, {6, 8, false, false}, 4, true);
    png("16-bit grey PNG", 9, 5, {0, 16, false, false}, 1, false);
    png("palette PNG", 21, 6, {3, 8, false, false}, 1, false);
    png("palette PNG with transparency", 21, 6, {3, 8, true, false}, 1, true);
    png("RGB PNG with a transparent colour", 8, 4, {2, 8, true, false}, 3, true);
    return cases;
}

TEST(EmbeddedStreams, RowsAreTheLibrarysOwn) {
    for (const stream_case &c : good_streams()) {
        ASSERT_FALSE(c.expected.empty()) << c.what;
        for (const uint32_t info_size : {40u, 108u, 124u}) {
            SCOPED_TRACE(std::string(c.what) + ", header of " + std::to_string(info_size));
            opened_image img(testbmp::make_bmp(
                testbmp::embedded_layout(c.compression, c.width, c.height, c.stream, info_size)));
            ASSERT_EQ(img.build(), RES_OK) << error_text();
            // Top-down rows of 24 bits, or 32 with alpha.
            EXPECT_EQ(img.info.height, -c.height);
            EXPECT_EQ(testutil::le32(img.header() + twbmp::kBiHeight), uint32_t(-c.height));
            EXPECT_EQ(testutil::le16(img.header() + twbmp::kBiBitCount), 8 * c.pixel);
            const int32_t stride = testbmp::stride_of(8 * c.pixel, c.width);
            const bytes expected = padded(c.expected, c.width, c.pixel);
            int32_t result = 0;
            EXPECT_EQ(read_from_top(img, stride, 0, c.height, result), expected);
            EXPECT_EQ(result, RES_OK);
            EXPECT_EQ(read_from_top(img, stride, 0, 1, result), expected);
            EXPECT_EQ(read_from_top(img, 5, 4, 3, result), windows_of(expected, stride, 5, 4));
            EXPECT_EQ(read_from_top(img, stride + 2, 1, 2, result),
                      windows_of(expected, stride, stride + 2, 1));
            EXPECT_EQ(result, RES_OK);
            // Backwards, the stream starts again.
            for (const int32_t row : {c.height / 2, 1, 0}) {
                ASSERT_EQ(TWDLset_row(img.handle, row), RES_OK);
                guarded_buffer buffer(size_t(c.height - row) * size_t(stride));
                ASSERT_EQ(
                    TWDLread_rows(img.handle, buffer.data(), c.height - row, stride, 0, nullptr),
                    RES_OK);
                EXPECT_EQ(buffer.contents(),
                          bytes(expected.begin() + long(row) * stride, expected.end()))
                    << "set_row " << row;
            }
        }
    }
}

TEST(EmbeddedStreams, DamagedStreamsKeepTheRowsBefore) {
    const std::vector<stream_case> good = good_streams();
    const stream_case &png = good[3];
    // Large enough that its header tables are a small part of it.
    const bytes big = testbmp::encode_jpeg(96, 64, 3, testbmp::test_picture(96, 64, 3, 8));
    const stream_case jpeg{"JPEG", twbmp::kCompressionJpeg,      96, 64, big,
                           3,      testbmp::decode_jpeg_bgr(big)};
    // An IDAT's CRC spoilt, and a stream cut inside its image data.
    bytes bad_crc = png.stream;
    const size_t idat = std::string(bad_crc.begin(), bad_crc.end()).find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    const uint8_t *length = bad_crc.data() + idat - 4;
    const uint32_t idat_length = uint32_t(length[0]) << 24 | uint32_t(length[1]) << 16 |
                                 uint32_t(length[2]) << 8 | length[3];
    bad_crc[idat + 4 + idat_length] ^= 0x55;
    const struct {
        const char *what;
        const stream_case &good;
        bytes stream;
        std::optional<uint32_t> size_image;
    } cases[] = {
        {"JPEG cut in the middle", jpeg, testbmp::cut(jpeg.stream, jpeg.stream.size() / 2), {}},
        {"JPEG whose data hit a marker",
         jpeg,
         [&big] {
             bytes s = big;
             s[s.size() * 2 / 3] = 0xFF;
             s[s.size() * 2 / 3 + 1] = 0xD9;
             return s;
         }(),
         {}},
        {"JPEG whose biSizeImage ends the stream early", jpeg, jpeg.stream,
         uint32_t(jpeg.stream.size() * 2 / 3)},
        {"PNG cut inside its image data",
         png,
         testbmp::cut(png.stream, idat + 4 + idat_length / 2),
         {}},
        {"PNG whose image data's CRC is wrong", png, bad_crc, {}},
    };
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
                   std::equal(got.begin() + long(same), got.begin() + long(same) + stride,
                              expected.begin() + long(same))) {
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
    const std::vector<stream_case> good = good_streams();
    const stream_case &jpeg = good[0];
    const stream_case &png = good[3];
    bytes interlaced =
        testbmp::encode_png(8, 8, {2, 8, false, true}, testbmp::test_picture(8, 8, 3, 5));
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
    for (const stream_case &c : good_streams()) {
        SCOPED_TRACE(c.what);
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
    const std::vector<stream_case> good = good_streams();
    for (const stream_case &c : {good[0], good[3]}) {
        SCOPED_TRACE(c.what);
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
        EXPECT_EQ(bytes(got.begin(), got.begin() + 3 * stride),
                  bytes(expected.begin(), expected.begin() + 3 * stride));
        guarded_buffer next{size_t(stride)};
        ASSERT_EQ(TWDLread_rows(img.handle, next.data(), 1, stride, 0, nullptr), RES_OK);
        EXPECT_EQ(next.contents(),
                  bytes(expected.begin() + 3 * stride, expected.begin() + 4 * stride));
    }
}

}  // namespace
