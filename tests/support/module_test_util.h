// Helpers shared by the module tests: opening a fixture as an image, fetching
// the thread's error text, freeing header blocks.
#ifndef TWDL_TESTS_MODULE_TEST_UTIL_H
#define TWDL_TESTS_MODULE_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bmp_writer.h"
#include "global_hooks.h"
#include "scripted_host.h"
#include "twdl_bmp.h"
#include "twdl_platform.h"

#ifndef TWDL_TEST_EXTENDED
#define TWDL_TEST_EXTENDED 0
#endif

namespace testutil {

// The tests run against both builds of the module; cases of the forms that
// only the extended build reads expect their answer from this.
constexpr bool kExtendedBuild = TWDL_TEST_EXTENDED != 0;

inline std::string error_text() {
    char buffer[256];
    std::memset(buffer, 'x', sizeof buffer);
    TWDLerror_string(buffer, sizeof buffer);
    return buffer;
}

inline void free_header(const dib_info &info) {
    if (info.header != nullptr) {
        twp_global_free(twp_global_handle(info.header));
    }
}

// A fixture opened through TWDLinit_image (and optionally with its header
// built), closed and freed at the end of the test.
struct opened_image {
    explicit opened_image(testbmp::bytes data, int32_t base = 0)
        : file(std::make_unique<testhost::mem_file>(std::move(data))) {
        result = TWDLinit_image(file->name(), &handle, file->open_handle(), base, 0,
                                testhost::mem_file::procs());
    }
    ~opened_image() {
        free_header(info);
        if (result == RES_OK) {
            TWDLclose_image(handle);
        }
    }
    int32_t build() {
        free_header(info);
        info = dib_info{};
        return TWDLbuildDIBhead(handle, &info);
    }
    const uint8_t *header() const { return static_cast<const uint8_t *>(info.header); }

    std::unique_ptr<testhost::mem_file> file;
    twdl_handle handle = 0;
    int32_t result = 0;
    dib_info info{};
};

// Every operation on an image handle, called with arguments that ask for
// little; buildDIBhead frees the header block it gets.
struct handle_operation {
    const char *what;
    std::function<int32_t(twdl_handle)> op;
};

inline std::vector<handle_operation> handle_operations() {
    return {
        {"close_image", TWDLclose_image},
        {"close_keep", TWDLclose_keep},
        {"open", [](twdl_handle h) { return TWDLopen(h, 0); }},
        {"img_name", [](twdl_handle h) { return TWDLimg_name(h, 0); }},
        {"set_row", [](twdl_handle h) { return TWDLset_row(h, 0); }},
        {"read_rows",
         [](twdl_handle h) {
             uint8_t row[4];
             return TWDLread_rows(h, row, 1, 4, 0, nullptr);
         }},
        {"buildDIBhead",
         [](twdl_handle h) {
             dib_info info{};
             const int32_t result = TWDLbuildDIBhead(h, &info);
             free_header(info);
             return result;
         }},
    };
}

// A file whose header the module cannot serve, and what building it answers.
struct refused_header {
    const char *what;
    testbmp::bmp_layout layout;
    int32_t result;
    const char *text;
    bool extended_reads = false;  // a form the extended build reads
};

// Exact result and text, dib_info untouched, the header block freed, and the
// record still usable (the same answer again, and its name). Where the
// extended build reads the form, it builds the header instead.
inline void expect_refused(const refused_header &c) {
    SCOPED_TRACE(c.what);
    opened_image img(testbmp::make_bmp(c.layout));
    ASSERT_EQ(img.result, RES_OK);
    if (kExtendedBuild && c.extended_reads) {
        EXPECT_EQ(img.build(), RES_OK);
        return;
    }
    const size_t live = twp_global_live_count();
    dib_info info{11, reinterpret_cast<void *>(0x22), 33, 44, 55};
    EXPECT_EQ(TWDLbuildDIBhead(img.handle, &info), c.result);
    EXPECT_EQ(error_text(), c.text);
    EXPECT_EQ(twp_global_live_count(), live) << "header block not freed";
    EXPECT_EQ(info.user, 11);
    EXPECT_EQ(info.header, reinterpret_cast<void *>(0x22));
    EXPECT_EQ(info.reserved + info.width + info.height, 33 + 44 + 55);
    EXPECT_EQ(TWDLbuildDIBhead(img.handle, &info), c.result);
    EXPECT_EQ(TWDLimg_name(img.handle, 0), RES_OK);
}

using testbmp::le16;
using testbmp::le32;

}  // namespace testutil

#endif
