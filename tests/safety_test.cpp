// What the module answers to a host that does what the interface does not
// expect: operations on a closed file, calls back into the module from the
// host's procedures or from another thread while a call is running, windows
// and strips outside the stored rows, files that end early, getc results
// outside a byte, header fields that claim more than the file holds.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "expected_texts.h"
#include "row_test_util.h"

using rowtest::bytes;
using rowtest::guarded_buffer;
using strings = std::vector<std::string>;
using testutil::error_text;
using testutil::opened_image;

namespace {

// One row kind of each sort: uncompressed bottom-up and top-down, 8-bit and
// 4-bit runs; 4 x 3 pixels, 8 bits per pixel but for the 4-bit runs.
struct image_kind {
    const char *what;
    bytes file;
    int bits;
};

std::vector<bytes> pic_4x3() {
    return {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};
}

std::vector<image_kind> image_kinds() {
    return {
        {"bottom-up", rowtest::plain_file(8, pic_4x3()), 8},
        {"top-down", rowtest::plain_file(8, pic_4x3(), true), 8},
        {"8-bit runs", rowtest::rle_file(8, 4, 3, testbmp::encode_rle8(pic_4x3())), 8},
        {"4-bit runs", rowtest::rle_file(4, 4, 3, testbmp::encode_rle4(pic_4x3())), 4},
    };
}

bool is_rle(const image_kind &k) {
    return std::string(k.what).find("runs") != std::string::npos;
}

// The rows a well-behaved host gets for the whole image, read as one strip
// from the top (uncompressed) or the bottom (run-length) row.
bytes reference_rows(const image_kind &k, int32_t row_bytes) {
    opened_image img(k.file);
    EXPECT_TRUE(rowtest::ready(img));
    EXPECT_EQ(TWDLopen(img.handle, 0), RES_OK);
    bytes out(size_t(row_bytes) * 3, 0x99);
    status_info status{};
    for (int32_t r = 0; r < 3; ++r) {
        EXPECT_EQ(TWDLread_rows(img.handle, out.data() + r * row_bytes, 1, row_bytes, 0, &status),
                  RES_OK);
    }
    return out;
}

}  // namespace

// While no file is open, the operations that need one call no procedure and
// answer RES_FILE_ERROR with testtexts::kReadError; TWDLopen reopens.
TEST(ClosedFile, OperationsThatNeedTheFileCallNothing) {
    const std::pair<const char *, std::function<int32_t(twdl_handle, uint8_t *)>> operations[] = {
        {"buildDIBhead",
         [](twdl_handle h, uint8_t *) {
             dib_info info{};
             const int32_t result = TWDLbuildDIBhead(h, &info);
             testutil::free_header(info);
             return result;
         }},
        {"read_rows strip",
         [](twdl_handle h, uint8_t *buffer) { return TWDLread_rows(h, buffer, 1, 4, 0, nullptr); }},
        {"read_rows whole",
         [](twdl_handle h, uint8_t *buffer) { return TWDLread_rows(h, buffer, 3, 4, 0, nullptr); }},
        {"read_rows of no rows",
         [](twdl_handle h, uint8_t *buffer) { return TWDLread_rows(h, buffer, 0, 4, 0, nullptr); }},
        {"set_row", [](twdl_handle h, uint8_t *) { return TWDLset_row(h, 1); }},
    };
    for (const image_kind &k : image_kinds()) {
        for (const auto &[name, op] : operations) {
            SCOPED_TRACE(std::string(k.what) + ", " + name);
            opened_image img(k.file);
            ASSERT_TRUE(rowtest::ready(img));
            ASSERT_EQ(TWDLclose_keep(img.handle), RES_OK);
            img.file->clear_log();
            guarded_buffer buffer(12, 0x99);
            EXPECT_EQ(op(img.handle, buffer.data()), RES_FILE_ERROR);
            EXPECT_EQ(error_text(), testtexts::kReadError);
            EXPECT_TRUE(img.file->calls.empty());
            EXPECT_EQ(buffer.contents(), bytes(12, 0x99));
            // Reopened, the image reads as before.
            ASSERT_EQ(TWDLopen(img.handle, 0), RES_OK);
            EXPECT_EQ(img.file->log("open"), strings{"open(0)=1"});
            EXPECT_EQ(TWDLread_rows(img.handle, buffer.data(), 1, 4, 0, nullptr), RES_OK);
            EXPECT_TRUE(buffer.guards_intact());
        }
    }
    // A header never built needs the file as much.
    opened_image img(image_kinds()[0].file);
    ASSERT_EQ(TWDLclose_keep(img.handle), RES_OK);
    img.file->clear_log();
    EXPECT_EQ(img.build(), RES_FILE_ERROR);
    EXPECT_EQ(error_text(), testtexts::kReadError);
    EXPECT_TRUE(img.file->calls.empty());
}

namespace {

using reentry = testutil::handle_operation;

struct reentry_outcome {
    int calls = 0;
    int32_t result = 0;
    std::string text;
};

// Runs op once, on this thread or on another one, and keeps what it answered
// and the text it left on its thread.
void call_once(reentry_outcome &out, const reentry &r, twdl_handle handle, bool other_thread) {
    if (out.calls++ != 0) {
        return;
    }
    const auto run = [&] {
        out.result = r.op(handle);
        out.text = error_text();
    };
    if (other_thread) {
        std::thread(run).join();
    } else {
        run();
    }
}

int32_t TWDL_CALL progress_hook(twdl_value arg1, int32_t, twdl_value) {
    (*reinterpret_cast<std::function<void()> *>(arg1))();
    return 1;
}

}  // namespace

// A close, or any other operation, on the image whose call is running (from
// the host's getc, read, seek or progress procedure, on the same thread or
// another) answers RES_BAD_HANDLE and changes nothing; the running call
// finishes and delivers what it would have, and the handle stays usable.
TEST(Reentry, OperationsOnTheImageOfARunningCallAreRefused) {
    const std::vector<image_kind> kinds = image_kinds();
    for (const image_kind &k : kinds) {
        const bool rle = is_rle(k);
        const bytes want = reference_rows(k, 4);
        // Run-length rows are fetched with getc, uncompressed ones with seek and read.
        const std::vector<std::string> places =
            rle ? strings{"getc", "progress"} : strings{"read", "seek", "progress"};
        for (const std::string &where : places) {
            for (const reentry &r : testutil::handle_operations()) {
                for (bool other_thread : {false, true}) {
                    SCOPED_TRACE(std::string(k.what) + ": " + r.what + " from " + where +
                                 (other_thread ? " on another thread" : ""));
                    opened_image img(k.file);
                    ASSERT_TRUE(rowtest::ready(img));
                    ASSERT_EQ(TWDLopen(img.handle, 0), RES_OK);
                    reentry_outcome out;
                    std::function<void()> hook = [&] {
                        call_once(out, r, img.handle, other_thread);
                    };
                    status_info status{};
                    if (where == "progress") {
                        status.proc = progress_hook;
                        status.interval = 1;
                        status.total = 12;
                        status.proc_arg1 = reinterpret_cast<twdl_value>(&hook);
                    } else {
                        img.file->on_call = [&](const std::string &proc) {
                            if (proc == where) {
                                hook();
                            }
                        };
                    }
                    guarded_buffer buffer(12, 0x99);
                    const int32_t count = rle ? 3 : 2;  // uncompressed: a strip, not a whole read
                    if (rle) {
                        EXPECT_EQ(TWDLread_rows(img.handle, buffer.data(), count, 4, 0, &status),
                                  RES_OK);
                        EXPECT_EQ(buffer.contents(), want);
                    } else {
                        EXPECT_EQ(TWDLread_rows(img.handle, buffer.data(), count, 4, 0, &status),
                                  RES_OK);
                        // The top two rows, the lower one first but in a top-down image.
                        const bool top_down = std::string(k.what) == "top-down";
                        EXPECT_EQ(buffer.row(top_down ? 1 : 0, 4),
                                  bytes(want.begin() + 4, want.begin() + 8));
                        EXPECT_EQ(buffer.row(top_down ? 0 : 1, 4),
                                  bytes(want.begin(), want.begin() + 4));
                    }
                    img.file->on_call = nullptr;
                    ASSERT_GE(out.calls, 1);
                    EXPECT_EQ(out.result, RES_BAD_HANDLE);
                    EXPECT_EQ(out.text, testtexts::kBadHandle);
                    EXPECT_EQ(img.file->close_count, 0);
                    EXPECT_NE(img.file->open_file, 0);
                    EXPECT_TRUE(buffer.guards_intact());
                    EXPECT_EQ(TWDLimg_name(img.handle, 0), RES_OK);
                }
            }
        }
    }
}

// TWDLbuildDIBhead and TWDLset_row hold the record as much as TWDLread_rows.
TEST(Reentry, CloseFromInsideHeaderAndPositioningIsRefused) {
    for (const image_kind &k : image_kinds()) {
        SCOPED_TRACE(k.what);
        opened_image img(k.file);
        ASSERT_EQ(img.result, RES_OK);
        std::vector<int32_t> answers;
        img.file->on_call = [&](const std::string &) {
            answers.push_back(TWDLclose_image(img.handle));
        };
        EXPECT_EQ(img.build(), RES_OK);
        EXPECT_EQ(TWDLset_row(img.handle, 2), RES_OK);
        img.file->on_call = nullptr;
        ASSERT_FALSE(answers.empty());
        EXPECT_EQ(answers, std::vector<int32_t>(answers.size(), RES_BAD_HANDLE));
        EXPECT_EQ(img.file->close_count, 0);
    }
}

// Threads that race to close an image while another reads it: every call
// answers RES_OK or RES_BAD_HANDLE, the close succeeds exactly once, and an
// image that a third thread reads all along is not disturbed. Under the
// sanitizers this also shows that no freed record is touched.
TEST(Reentry, ThreadsClosingAnImageThatAnotherReads) {
    for (const image_kind &k : image_kinds()) {
        SCOPED_TRACE(k.what);
        const bytes want = reference_rows(k, 4);
        for (int round = 0; round < 20; ++round) {
            opened_image victim(k.file);
            opened_image bystander(k.file);
            ASSERT_TRUE(rowtest::ready(victim));
            ASSERT_TRUE(rowtest::ready(bystander));
            victim.file->log_getc = bystander.file->log_getc = false;
            std::atomic<bool> closed{false};
            std::atomic<int> wrong{0};
            std::atomic<int> closes{0};
            const auto read_all = [&](opened_image &img, bool until_closed) {
                for (int i = 0; i < 200 && !(until_closed && closed); ++i) {
                    bytes rows(12, 0x99);
                    const int32_t opened = TWDLopen(img.handle, 0);
                    int32_t result = opened;
                    for (int32_t r = 0; r < 3 && result == RES_OK; ++r) {
                        result = TWDLread_rows(img.handle, rows.data() + 4 * r, 1, 4, 0, nullptr);
                    }
                    if (result == RES_OK && rows != want) {
                        ++wrong;
                    }
                    if (result != RES_OK && (result != RES_BAD_HANDLE || !until_closed)) {
                        ++wrong;
                    }
                }
            };
            std::thread reader([&] { read_all(victim, true); });
            std::thread other([&] { read_all(bystander, false); });
            std::vector<std::thread> closers;
            for (int c = 0; c < 2; ++c) {
                closers.emplace_back([&] {
                    while (!closed) {
                        const int32_t result = TWDLclose_image(victim.handle);
                        if (result == RES_OK) {
                            ++closes;
                            closed = true;
                        } else if (result != RES_BAD_HANDLE) {
                            ++wrong;
                        }
                    }
                });
            }
            for (std::thread &t : closers) {
                t.join();
            }
            reader.join();
            other.join();
            victim.result = 0;  // freed by the race
            EXPECT_EQ(closes, 1);
            EXPECT_EQ(wrong, 0);
            EXPECT_EQ(TWDLimg_name(victim.handle, 0), RES_BAD_HANDLE);
            EXPECT_EQ(victim.file->open_file, 0);
            EXPECT_EQ(TWDLimg_name(bystander.handle, 0), RES_OK);
        }
    }
}

namespace {

// One row of a run-length image of the given codes, read into a guarded
// host buffer of row_bytes from skip on.
struct window_case {
    const char *what;
    int bits;
    int32_t width;
    bytes codes;
    int32_t row_bytes, skip;
    bytes row;  // the buffer afterwards
};

void expect_window(const window_case &c, int32_t result) {
    SCOPED_TRACE(c.what);
    opened_image img(rowtest::rle_file(c.bits, c.width, 1, c.codes));
    ASSERT_TRUE(rowtest::ready(img));
    guarded_buffer buffer(size_t(c.row_bytes), 0x99);
    status_info status{};
    EXPECT_EQ(TWDLread_rows(img.handle, buffer.data(), 1, c.row_bytes, c.skip, &status), result);
    EXPECT_EQ(buffer.contents(), c.row);
    EXPECT_TRUE(buffer.guards_intact());
}

}  // namespace

// The host's window of each run-length row is the stored row's bytes from
// skip on, whatever row_bytes is (the stride included); pixels past the
// image's width are never delivered, and bytes past the stored row are 0.
TEST(Windows, RunLengthRowsGiveTheStoredBytesFromSkip) {
    const window_case cases[] = {
        {"row_bytes equal to the stride, skip 2",
         8,
         4,
         {0x00, 0x04, 0x01, 0x02, 0x03, 0x04, 0x00, 0x00, 0x00, 0x01},
         4,
         2,
         {0x03, 0x04, 0x00, 0x00}},
        {"twelve pixels in a row of one",
         8,
         1,
         {0x0C, 0x07, 0x00, 0x00, 0x00, 0x01},
         20,
         0,
         {0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"a run after a delta past the end",
         8,
         4,
         {0x01, 0xAA, 0x00, 0x02, 0xFF, 0x00, 0x02, 0xBB, 0x00, 0x00, 0x00, 0x01},
         8,
         0,
         {0xAA, 0, 0, 0, 0, 0, 0, 0}},
        {"4-bit, row_bytes equal to the stride, skip 1",
         4,
         8,
         {0x00, 0x08, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x00, 0x01},
         4,
         1,
         {0x34, 0x56, 0x78, 0x00}},
        {"4-bit, pixels past the width",
         4,
         3,
         {0x00, 0x08, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x00, 0x01},
         6,
         0,
         {0x12, 0x30, 0, 0, 0, 0}},
        {"4-bit, an encoded run entering the window on its low nibble",
         4,
         8,
         {0x01, 0xC0, 0x06, 0xAB, 0x00, 0x00, 0x00, 0x01},
         2,
         1,
         {0xBA, 0xBA}},
        {"4-bit, an absolute run entering the window on an odd pixel",
         4,
         8,
         {0x01, 0xC0, 0x00, 0x05, 0x12, 0x34, 0x50, 0x00, 0x00, 0x00, 0x00, 0x01},
         2,
         1,
         {0x23, 0x45}},
        {"4-bit, window past the width",
         4,
         3,
         {0x08, 0xAB, 0x00, 0x00, 0x00, 0x01},
         3,
         2,
         {0, 0, 0}},
    };
    for (const window_case &c : cases) {
        expect_window(c, RES_OK);
    }
}

// A request for rows the image does not have answers RES_UNSUPPORTED with
// testtexts::kReadError and touches neither the buffer nor the file.
TEST(Strips, RowsPastTheImageAreRefused) {
    struct past_case {
        const char *what;
        std::function<int32_t(twdl_handle)> place;  // where the strip starts
        int32_t count;
    };
    const past_case cases[] = {
        {"a fourth row after three", [](twdl_handle) { return RES_OK; }, 1},
        {"two rows from the last", [](twdl_handle h) { return TWDLset_row(h, 2); }, 2},
        {"one row past the last", [](twdl_handle h) { return TWDLset_row(h, 3); }, 1},
    };
    for (const image_kind &k : image_kinds()) {
        const bool rle = is_rle(k);
        for (const past_case &c : cases) {
            SCOPED_TRACE(std::string(k.what) + ", " + c.what);
            opened_image img(k.file);
            ASSERT_TRUE(rowtest::ready(img));
            ASSERT_EQ(TWDLopen(img.handle, 0), RES_OK);
            if (std::string(c.what) == "a fourth row after three") {
                uint8_t row[4];
                for (int r = 0; r < 3; ++r) {
                    ASSERT_EQ(TWDLread_rows(img.handle, row, 1, 4, 0, nullptr), RES_OK);
                }
            } else if (c.place(img.handle) != RES_OK) {
                ASSERT_TRUE(!rle) << "run-length images accept rows 0 to height";
                continue;
            }
            img.file->clear_log();
            for (int attempt = 0; attempt < 3; ++attempt) {
                guarded_buffer buffer(size_t(c.count) * 4, 0x99);
                status_info status{};
                EXPECT_EQ(TWDLread_rows(img.handle, buffer.data(), c.count, 4, 0, &status),
                          RES_UNSUPPORTED);
                EXPECT_EQ(error_text(), testtexts::kReadError);
                EXPECT_EQ(buffer.contents(), bytes(size_t(c.count) * 4, 0x99));
                EXPECT_EQ(status.pending, 0u);
            }
            EXPECT_TRUE(img.file->calls.empty());
            // A row the image has is served again once the file stands at it.
            ASSERT_EQ(TWDLset_row(img.handle, 0), RES_OK);
            uint8_t row[4];
            EXPECT_EQ(TWDLread_rows(img.handle, row, 1, 4, 0, nullptr), RES_OK);
        }
    }
}

// The file stands at no row after a whole read, and at the bottom stored
// row after the header: strips go on only as far as the image has rows.
TEST(Strips, WhereTheFileStandsAfterHeaderAndWholeRead) {
    for (bool top_down : {false, true}) {
        SCOPED_TRACE(top_down ? "top-down" : "bottom-up");
        opened_image img(rowtest::plain_file(8, pic_4x3(), top_down));
        ASSERT_TRUE(rowtest::ready(img));
        uint8_t rows[12];
        // After the header the file stands at the first stored row.
        EXPECT_EQ(TWDLread_rows(img.handle, rows, 1, 4, 0, nullptr), RES_OK);
        EXPECT_EQ(bytes(rows, rows + 4), top_down ? pic_4x3()[0] : pic_4x3()[2]);
        EXPECT_EQ(TWDLread_rows(img.handle, rows, 1, 4, 0, nullptr),
                  top_down ? RES_OK : RES_UNSUPPORTED);
        EXPECT_EQ(TWDLread_rows(img.handle, rows, 3, 4, 0, nullptr), RES_OK);
        img.file->clear_log();
        EXPECT_EQ(TWDLread_rows(img.handle, rows, 1, 4, 0, nullptr), RES_UNSUPPORTED);
        EXPECT_TRUE(img.file->calls.empty());
        EXPECT_EQ(TWDLread_rows(img.handle, rows, 0, 4, 0, nullptr), RES_OK);
    }
}

// When the codes end inside a strip, the rows they did not reach are 0 as
// well as the rest of the row cut short.
TEST(ShortReads, RunLengthRowsNotReachedAreZero) {
    for (int bits : {8, 4}) {
        SCOPED_TRACE(bits);
        // One row of codes, then the start of a second that never ends.
        const bytes codes = {0x04, 0x22, 0x00, 0x00, 0x02, 0x33};
        opened_image img(rowtest::rle_file(bits, 4, 3, codes));
        ASSERT_TRUE(rowtest::ready(img));
        guarded_buffer buffer(12, 0x99);
        status_info status{};
        EXPECT_EQ(TWDLread_rows(img.handle, buffer.data(), 3, 4, 0, &status), RES_FILE_ERROR);
        EXPECT_EQ(error_text(), testtexts::kEndOfFile);
        const bytes first = bits == 8 ? bytes{0x22, 0x22, 0x22, 0x22} : bytes{0x22, 0x22, 0, 0};
        const bytes cut = bits == 8 ? bytes{0x33, 0x33, 0, 0} : bytes{0x33, 0, 0, 0};
        EXPECT_EQ(buffer.row(0, 4), first);
        EXPECT_EQ(buffer.row(1, 4), cut);
        EXPECT_EQ(buffer.row(2, 4), bytes(4, 0));
        EXPECT_TRUE(buffer.guards_intact());
    }
}

// Any getc result outside 0..255 ends the stream, wherever it comes.
TEST(ShortReads, GetcResultsOutsideAByteEndTheStream) {
    const int32_t ends[] = {-1, -2, 256, 0x1FF, INT32_MIN, INT32_MAX};
    const std::pair<const char *, bytes> cut_at[] = {
        {"first byte of a code", {0x02, 0x11}},
        {"value of an encoded run", {0x02}},
        {"inside an absolute run", {0x00, 0x06, 0x11}},
        {"filler of an absolute run", {0x00, 0x03, 0x11, 0x22, 0x33}},
        {"offsets of a delta", {0x00, 0x02, 0x01}},
    };
    for (int bits : {8, 4}) {
        for (const auto &[where, codes] : cut_at) {
            for (int32_t end : ends) {
                SCOPED_TRACE(std::to_string(bits) + " bits, " + where + ", getc " +
                             std::to_string(end));
                opened_image img(rowtest::rle_file(bits, 8, 2, codes));
                ASSERT_TRUE(rowtest::ready(img));
                img.file->getc_at_end = end;
                img.file->log_getc = false;
                guarded_buffer buffer(8, 0x99);
                status_info status{};
                EXPECT_EQ(TWDLread_rows(img.handle, buffer.data(), 2, 4, 0, &status),
                          RES_FILE_ERROR);
                EXPECT_EQ(error_text(), testtexts::kEndOfFile);
                // At most the rest of an absolute run is fetched past the end.
                EXPECT_LE(img.file->getc_count, int64_t(codes.size()) + 256);
                EXPECT_TRUE(buffer.guards_intact());
                img.file->clear_log();
                EXPECT_EQ(TWDLset_row(img.handle, 2), RES_FILE_ERROR);
                EXPECT_LE(img.file->getc_count, int64_t(codes.size()) + 256);
            }
        }
    }
}

// No live block is an image record unless the module made it one, however
// large and whatever it holds (here: zeros).
TEST(ImageHandles, ZeroFilledBlocksAreNoRecords) {
    // (A block of 0 bytes is a discarded one on Windows, which no lock reaches.)
    for (size_t size : {1u, 4u, 8u, 16u, 32u, 64u, 100u, 120u, 128u, 136u, 144u, 160u, 176u, 200u,
                        256u, 1024u, 4096u, 65536u}) {
        SCOPED_TRACE(size);
        const twp_mem mem = twp_global_alloc(TWP_GMEM_MOVEABLE | TWP_GMEM_ZEROINIT, size);
        ASSERT_NE(mem, 0u);
        EXPECT_EQ(TWDLimg_name(mem, 0), RES_BAD_HANDLE);
        EXPECT_EQ(TWDLopen(mem, 0), RES_BAD_HANDLE);
        EXPECT_EQ(TWDLclose_image(mem), RES_BAD_HANDLE);
        EXPECT_EQ(error_text(), testtexts::kBadHandle);
        EXPECT_NE(twp_global_lock(mem), nullptr);  // still there
        twp_global_unlock(mem);
        twp_global_free(mem);
    }
}

// A handle once closed stays dead however often images come and go: its
// value does not come back within a long run of open and close cycles (the
// handle table's own test shows when it does).
TEST(ImageHandles, ClosedHandlesStayDeadOverManyCycles) {
    const bytes file = image_kinds()[0].file;
    testhost::mem_file f(file);
    twdl_handle first = 0;
    ASSERT_EQ(TWDLinit_image(f.name(), &first, f.open_handle(), 0, 0, testhost::mem_file::procs()),
              RES_OK);
    ASSERT_EQ(TWDLclose_image(first), RES_OK);
    int repeats = 0;
    for (int cycle = 0; cycle < 70000; ++cycle) {
        twdl_handle h = 0;
        f.clear_log();
        ASSERT_EQ(TWDLinit_image(f.name(), &h, f.open_handle(), 0, 0, testhost::mem_file::procs()),
                  RES_OK);
        repeats += h == first;
        if (TWDLimg_name(first, 0) != RES_BAD_HANDLE) {
            ++repeats;
        }
        ASSERT_EQ(TWDLclose_image(h), RES_OK);
    }
    EXPECT_EQ(repeats, 0);
}

namespace {

size_t header_block_size(const opened_image &img) {
    return twp_global_size(twp_global_handle(img.info.header));
}

}  // namespace

// The header block follows the palette the header can declare, with
// biClrUsed clamped to the entries the bit count indexes.
TEST(HeaderBlock, ClampedPaletteDecidesTheSize) {
    struct clamp_case {
        uint16_t bits;
        uint32_t clr_used;
        size_t size;
    };
    const clamp_case cases[] = {
        {8, 0xFFFFFFFFu, 1064},
        {8, 300, 1064},
        {8, 256, 1064},
        {8, 0, 1064},
        {8, 2, 54 + 270},
        {1, 0xFFFFFFFFu, 54 + 270},
        {4, 0x80000000u, 54 + 270},
        {24, 0xFFFFFFFFu, 54 + 270},
    };
    for (const clamp_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, biClrUsed " + std::to_string(c.clr_used));
        testbmp::bmp_layout s;
        s.bits = c.bits;
        s.clr_used = c.clr_used;
        s.pixels.assign(4, 0);  // no palette: the pixels follow the 40-byte header
        opened_image img(testbmp::make_bmp(s));
        ASSERT_EQ(img.build(), RES_OK);
        EXPECT_EQ(header_block_size(img), c.size);
    }
}

// However far bfOffBits puts the pixels, the header block costs about what
// the file holds of the area before them: the whole area (bfOffBits + 270
// bytes) for a file that holds it or for an area up to 64 KiB, else what the
// file holds and 284 bytes more.
TEST(HeaderBlock, FollowsWhatTheFileHolds) {
    struct area_case {
        const char *what;
        uint32_t off_bits;
        size_t gap;  // bytes between the header and the pixels
        size_t size;
        strings reads;
    };
    const area_case cases[] = {
        {"64 KiB area in a short file", 14 + 65536, 0, 65536 + 284, {"read(65536)=44"}},
        {"an area past 64 KiB in a short file",
         14 + 65537,
         0,
         44 + 284,
         {"read(65536)=44", "read(44)=44"}},
        {"bfOffBits near 2^31 in a short file",
         0x7FFFFF00u,
         0,
         44 + 284,
         {"read(65536)=44", "read(44)=44"}},
        {"an area past 64 KiB that the file holds",
         14 + 100000,
         100000 - 40,
         100000 + 284,
         {"read(65536)=65536", "read(34464)=34464", "read(100000)=100000"}},
        {"an area past 64 KiB of which the file holds a part",
         14 + 200000,
         70000 - 40,
         70004 + 284,
         {"read(65536)=65536", "read(65536)=4468", "read(70004)=70004"}},
    };
    for (const area_case &c : cases) {
        SCOPED_TRACE(c.what);
        testbmp::bmp_layout s;
        s.bits = 24;
        s.off_bits = c.off_bits;
        s.gap.assign(c.gap, 0x5A);
        s.pixels = {1, 2, 3, 0};
        opened_image img(testbmp::make_bmp(s));
        ASSERT_EQ(img.result, RES_OK);
        img.file->clear_log();
        ASSERT_EQ(img.build(), RES_OK);
        EXPECT_EQ(header_block_size(img), c.size);
        EXPECT_EQ(img.file->log("read"), c.reads);
        EXPECT_EQ(testutil::le32(img.header()), 40u);
        EXPECT_EQ(img.info.width, 1);
    }
}

// A run-length image that declares a width of 2^29 pixels costs no memory
// for a window of one byte, nor for skipping rows.
TEST(Windows, WideRunLengthImageNeedsNoMemory) {
    for (int bits : {8, 4}) {
        SCOPED_TRACE(bits);
        const bytes codes = {0x05, 0x37, 0x00, 0x00, 0x03, 0x48, 0x00, 0x01};
        opened_image img(rowtest::rle_file(bits, int32_t(1) << 29, 2, codes));
        ASSERT_TRUE(rowtest::ready(img));
        uint8_t row[2] = {0x99, 0x99};
        twp_global_fail_after(0);
        const int32_t first = TWDLread_rows(img.handle, row, 1, 1, 1, nullptr);
        const bytes first_row(row, row + 1);
        const int32_t set = TWDLset_row(img.handle, 1);
        const int32_t second = TWDLread_rows(img.handle, row, 1, 2, 0, nullptr);
        twp_global_fail_after(-1);
        EXPECT_EQ(first, RES_OK);
        EXPECT_EQ(first_row, bytes{0x37});  // the second byte: pixels 1, or 2 and 3
        EXPECT_EQ(set, RES_OK);
        EXPECT_EQ(second, RES_OK);
        EXPECT_EQ(bytes(row, row + 2), bits == 8 ? (bytes{0x48, 0x48}) : (bytes{0x48, 0x40}));
    }
}

// An absolute run that the end of the file cuts short stores nothing, and the
// row is 0 from the end of the last complete run on, whatever the window:
// neither the getc results past the end nor what a run's block stores left
// reach the host.
TEST(ShortReads, AbsoluteRunCutShortStoresNothing) {
    const window_case cases[] = {
        {"8-bit, whole row",
         8,
         12,
         {0x03, 0x07, 0x00, 0x23, 0x02, 0x01, 0x02, 0x09},
         12,
         0,
         {0x07, 0x07, 0x07, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"8-bit, window inside the cut run",
         8,
         12,
         {0x03, 0x07, 0x00, 0x23, 0x02, 0x01},
         2,
         11,
         {0, 0}},
        {"4-bit, after a run stored in blocks",
         4,
         40,
         {0x11, 0x0E, 0x00, 0xFF, 0x00, 0x0F, 0x00, 0x05, 0x12},
         20,
         0,
         {0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"4-bit, a window after a run stored in blocks",
         4,
         40,
         {0x11, 0x0E, 0x00, 0xFF, 0x00, 0x0F, 0x00, 0x05, 0x12},
         18,
         1,
         {0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const window_case &c : cases) {
        expect_window(c, RES_FILE_ERROR);
    }
}
