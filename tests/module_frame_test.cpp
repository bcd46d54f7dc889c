// The module frame: error texts per thread, version, and the fixed answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "expected_texts.h"
#include "module_test_util.h"

using testutil::error_text;

namespace {

// Four one-byte pixels fill a row's 4-byte stride exactly, so the two rows take 8 bytes with no
// padding, and every pixel is index 1.
testbmp::bytes valid_8bit() {
    testbmp::bmp_layout s;
    s.width = 4;
    s.height = 2;
    s.palette = testbmp::grey_palette(256);
    s.pixels.assign(8, 1);
    return testbmp::make_bmp(s);
}

// The file comes in by value, so the caller's bytes keep their own signature; the result differs
// only in its first two bytes.
testbmp::bytes with_signature(testbmp::bytes file, char a, char b) {
    file[0] = uint8_t(a);
    file[1] = uint8_t(b);
    return file;
}

}  // namespace

TEST(ModuleFrame, ThreadWithoutFailureFetchesNoText) {
    std::string text = "unset";
    int32_t result = 0;
    // A new thread has no failure behind it, while the test's own thread may carry a text from
    // earlier tests. The join comes before result and text are read.
    std::thread([&] {
        char buffer[64];
        // The fill leaves no terminator in the buffer, so an empty text can only come from the
        // module writing one at buffer[0].
        std::memset(buffer, 'x', sizeof buffer);
        result = TWDLerror_string(buffer, sizeof buffer);
        text = buffer;
    }).join();
    EXPECT_EQ(result, RES_OK);
    EXPECT_EQ(text, "");
}

TEST(ModuleFrame, TextStaysThatOfLastFailureAfterSuccess) {
    testutil::opened_image bad(with_signature(valid_8bit(), 'X', 'M'));
    ASSERT_EQ(bad.result, RES_FILE_ERROR);
    testutil::opened_image good(valid_8bit());
    ASSERT_EQ(good.result, RES_OK);
    ASSERT_EQ(good.build(), RES_OK);
    EXPECT_EQ(error_text(), testtexts::kBadHeader);
    EXPECT_EQ(error_text(), testtexts::kBadHeader);  // the slot keeps its value
}

TEST(ModuleFrame, ErrorStringHonoursBufferSize) {
    testutil::opened_image bad(with_signature(valid_8bit(), 'B', 'X'));
    ASSERT_EQ(bad.result, RES_FILE_ERROR);
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    // A size of 8 leaves room for seven characters and the terminator, which is just "Invalid".
    EXPECT_EQ(TWDLerror_string(buffer, 8), RES_OK);
    EXPECT_STREQ(buffer, "Invalid");
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(TWDLerror_string(buffer, 0), RES_OK);
    EXPECT_EQ(buffer[0], 'x');  // nothing written for a size of 0
}

TEST(ModuleFrame, TwoThreadsFetchTheirOwnText) {
    const std::string mine = error_text();
    std::string first, second;
    // The failing open and the fetch run on the same thread, since the text belongs to the thread
    // that failed.
    auto fail_with = [](testbmp::bytes file, std::string *text) {
        testutil::opened_image img(std::move(file));
        *text = error_text();
    };
    testbmp::bytes unsupported = valid_8bit();
    unsupported[14] = 100;  // a 100-byte info header, which no build reads
    // std::thread copies the file arguments, and each thread writes a different string, which the
    // test reads only after both joins.
    std::thread a(fail_with, with_signature(valid_8bit(), 'M', 'B'), &first);
    std::thread b(fail_with, unsupported, &second);
    a.join();
    b.join();
    EXPECT_EQ(first, testtexts::kBadHeader);
    EXPECT_EQ(second, testtexts::kUnsupported);
    EXPECT_EQ(error_text(), mine);  // no other thread's failure shows here
}

TEST(ModuleFrame, FixedAnswersLeaveErrorTextAlone) {
    // This failure puts a known text into the slot; a call below that set another one would show
    // in the last comparison of error_text().
    testutil::opened_image bad(with_signature(valid_8bit(), 'X', 'X'));
    ASSERT_EQ(bad.result, RES_FILE_ERROR);
    EXPECT_EQ(TWDLprint(1, 2, 3, 4), RES_NO_PRINT);
    EXPECT_EQ(TWDLrender(-1, 0, 7, 9), RES_DECLINED);
    EXPECT_EQ(TWDLescape(0, 0, 0, 0), RES_UNSUPPORTED);
    WEP(0);
    EXPECT_EQ(TWDLset_ext(3, "bmp"), RES_OK);
    EXPECT_EQ(error_text(), testtexts::kBadHeader);
    EXPECT_STREQ(TWDLget_ver(), "Bitmap File Reader V1.0");
}

TEST(ModuleFrame, ResourcesReadableByHost) {
    const twp_instance module = twp_module_of(reinterpret_cast<const void *>(&TWDLget_ver));
    ASSERT_NE(module, 0u);
    for (const auto &[id, text] : testtexts::kStringTable) {
        char buffer[128];
        EXPECT_EQ(twp_load_string(module, id, buffer, sizeof buffer), int(std::strlen(text)));
        EXPECT_STREQ(buffer, text) << id;
    }
    // The preset text shows that an id without a string empties the buffer besides returning 0.
    char buffer[16] = "untouched";
    EXPECT_EQ(twp_load_string(module, 9, buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");
    twp_version_info version{};
    ASSERT_EQ(twp_get_version(module, &version), 1);
    EXPECT_EQ(version.file_version[0], 5);
    EXPECT_EQ(version.file_version[1] + version.file_version[2] + version.file_version[3], 0);
    EXPECT_EQ(version.product_version[0], 5);
    EXPECT_STREQ(version.file_description, "Tarnwell BMP File Reader");
}
