// Image handles: recognising BMP files, creating, reopening, closing and
// freeing them, with the exact file procedure calls.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "expected_texts.h"
#include "module_test_util.h"

using testhost::mem_file;
using testutil::error_text;
using testutil::opened_image;
using strings = std::vector<std::string>;

namespace {

// Every pixel byte is 7, a value the read test looks for again. The height must be positive here,
// because the pixel count is computed from it and converted to size_t; a negative one would ask
// for an enormous vector. A top-down layout is therefore made with a positive height and has its
// sign changed afterwards.
testbmp::bmp_layout layout_8bit(int32_t width, int32_t height) {
    testbmp::bmp_layout s;
    s.width = width;
    s.height = height;
    s.palette = testbmp::grey_palette(256);
    s.pixels.assign(size_t(testbmp::stride_of(8, width) * height), 7);
    return s;
}

testbmp::bytes file_8bit(int32_t width = 4, int32_t height = 2) {
    return testbmp::make_bmp(layout_8bit(width, height));
}

}  // namespace

TEST(VerifyImage, LooksAtTheSignatureOnly) {
    const struct {
        unsigned char bytes[2];
        int32_t expected;
    } cases[] = {{{'B', 'M'}, 1},
                 {{'B', 'A'}, testutil::kExtendedBuild ? 1 : 0},  // a bitmap array
                 {{'X', 'M'}, 0},
                 {{'M', 'B'}, 0}};
    for (const auto &c : cases) {
        EXPECT_EQ(TWDLverify_img(c.bytes, 0, 0), c.expected) << c.bytes[0] << c.bytes[1];
    }
    // Only the first byte is read when it is not "B".
    const unsigned char one[1] = {'X'};
    EXPECT_EQ(TWDLverify_img(one, 0, 0), 0);
}

TEST(InitImage, ReadsFileAndInfoHeaderAtBase) {
    // The 100 filler bytes stand for a container around the bitmap. With base 100 the file header
    // is read at 100 and the info header at 100 + 14 = 114, which leaves the position at 114 + 40
    // = 154.
    testbmp::bytes data(100, 0xEE);
    const testbmp::bytes bmp = file_8bit();
    data.insert(data.end(), bmp.begin(), bmp.end());
    opened_image img(data, 100);
    ASSERT_EQ(img.result, RES_OK);
    EXPECT_NE(img.handle, 0u);
    EXPECT_EQ(img.file->log(),
              (strings{"seek(100,0)=100", "read(14)=14", "seek(114,0)=114", "read(40)=40"}));
    EXPECT_EQ(img.file->close_count, 0);
    EXPECT_EQ(img.file->position, 154);  // left after the 40 bytes of the info header
}

// A core header is only 12 bytes long, so the palette starts at 14 + 12 = 26. The fixed 40-byte
// read runs on to 54 and takes the 6 bytes of the two palette triples and 22 pixel bytes with it.
// That must not count as an error, and no second, shorter read is made.
TEST(InitImage, AcceptsCoreHeaderThoughTheReadTakesPaletteBytes) {
    testbmp::bmp_layout s;
    s.info_size = 12;
    s.bits = 1;
    s.width = s.height = 16;
    s.palette = testbmp::grey_palette(2);
    s.pixels.assign(64, 0x55);
    opened_image img(testbmp::make_bmp(s));
    EXPECT_EQ(img.result, RES_OK);
    EXPECT_EQ(img.file->log("read"), (strings{"read(14)=14", "read(40)=40"}));
}

TEST(InitImage, RefusesBadFilesAndClosesThem) {
    // Takes the file by value, so the original stays unchanged for the next case. The bytes are
    // overwritten in place and never appended, so the patch has to fit inside the file.
    auto patch = [](testbmp::bytes f, size_t at, std::vector<uint8_t> with) {
        std::copy(with.begin(), with.end(), f.begin() + long(at));
        return f;
    };
    const testbmp::bytes good = file_8bit();
    // Wrong in two ways at once, so the text that comes back shows which check runs first: the
    // header size in the base build, the signature in the extended one.
    const testbmp::bytes bad_signature_64 = patch(patch(good, 0, {'P', 'K'}), 14, {64, 0, 0, 0});
    const struct {
        const char *what;
        testbmp::bytes file;
        int32_t result;
        const char *text;
        // The extended build's answer where it differs: RES_OK for a form it
        // reads, else its text.
        const char *extended_text = nullptr;
    } cases[] = {
        {"shorter than the file header", testbmp::bytes(good.begin(), good.begin() + 13),
         RES_FILE_ERROR, testtexts::kReadError},
        {"empty file", {}, RES_FILE_ERROR, testtexts::kReadError},
        {"B then X", patch(good, 0, {'B', 'X'}), RES_FILE_ERROR, testtexts::kBadHeader},
        {"X then M", patch(good, 0, {'X', 'M'}), RES_FILE_ERROR, testtexts::kBadHeader},
        {"108-byte header", patch(good, 14, {108, 0, 0, 0}), RES_FILE_ERROR,
         testtexts::kUnsupported, ""},
        {"124-byte header", patch(good, 14, {124, 0, 0, 0}), RES_FILE_ERROR,
         testtexts::kUnsupported, ""},
        {"64-byte header and bad signature", bad_signature_64, RES_FILE_ERROR,
         testtexts::kUnsupported, testtexts::kBadHeader},
        {"ends inside the header size", testbmp::bytes(good.begin(), good.begin() + 16),
         RES_FILE_ERROR, testtexts::kUnsupported},
    };
    for (const auto &c : cases) {
        mem_file f(c.file);
        // A value that is neither zero nor a result of the call, so that a write to the handle on
        // failure shows up below.
        twdl_handle handle = 0xABCD;
        const int32_t result =
            TWDLinit_image(f.name(), &handle, f.open_handle(), 0, 0, mem_file::procs());
        // The null test has to come before the text is dereferenced on the next line. A null
        // extended text means that both builds give the same answer.
        const bool differs = testutil::kExtendedBuild && c.extended_text != nullptr;
        if (differs && *c.extended_text == '\0') {
            EXPECT_EQ(result, RES_OK) << c.what;
            // This file was accepted, so there is a live handle to release, and the refusal checks
            // below do not apply to it.
            EXPECT_EQ(TWDLclose_image(handle), RES_OK) << c.what;
            continue;
        }
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(error_text(), differs ? c.extended_text : c.text) << c.what;
        // Init takes over the open file even when it refuses it: it closes the file itself,
        // exactly once, and the caller must not close it again.
        EXPECT_EQ(f.close_count, 1) << c.what;
        EXPECT_EQ(handle, 0xABCDu) << c.what << ": handle_out written on failure";
    }
}

TEST(InitImage, AllocationFailureClosesTheFile) {
    mem_file f(file_8bit());
    twdl_handle handle = 0xABCD;
    // Makes the very next allocation fail. The setting is global, so it is put back to -1 right
    // after the call and before any check; otherwise later allocations would fail too.
    twp_global_fail_after(0);
    const int32_t result =
        TWDLinit_image(f.name(), &handle, f.open_handle(), 0, 0, mem_file::procs());
    twp_global_fail_after(-1);
    EXPECT_EQ(result, RES_NO_MEMORY);
    // Running out of memory sets the handle to 0, whereas a refused file leaves the caller's
    // variable as it was.
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(error_text(), testtexts::kNoMemory);
    EXPECT_EQ(f.close_count, 1);
}

TEST(InitImage, SuccessLeavesErrorTextAlone) {
    // Five bytes are fewer than the 14 of the file header, so this init fails and puts the read
    // error in the text slot. The successful init that follows must not clear it, which is why a
    // caller has to look at the result before the text.
    opened_image bad(testbmp::bytes(5, 'B'));
    ASSERT_EQ(bad.result, RES_FILE_ERROR);
    opened_image good(file_8bit());
    ASSERT_EQ(good.result, RES_OK);
    EXPECT_EQ(error_text(), testtexts::kReadError);
}

TEST(OpenImage, SeeksToTheTopRow) {
    opened_image img(file_8bit(10, 5));  // stride 12, bfOffBits 1078
    ASSERT_EQ(img.build(), RES_OK);
    // Drops the calls made by init and the header build, so that the comparison sees those of open
    // alone.
    img.file->clear_log();
    // Rows are stored bottom-up, so the top row comes last in the file: 1078 + 4 * 12 = 1126.
    EXPECT_EQ(TWDLopen(img.handle, 0), RES_OK);
    EXPECT_EQ(img.file->log(), (strings{"seek(1126,0)=1126"}));  // no reopen of an open file

    // With a single row the top row is also the first one stored, so nothing is added to 1078.
    opened_image one_row(file_8bit(10, 1));
    ASSERT_EQ(one_row.build(), RES_OK);
    one_row.file->clear_log();
    EXPECT_EQ(TWDLopen(one_row.handle, 0), RES_OK);
    EXPECT_EQ(one_row.file->log(), (strings{"seek(1078,0)=1078"}));
}

// An image whose header is not built yet has no rows to stand at: open puts
// the file at the start of the pixels, and refuses a start that no 32-bit
// position reaches.
TEST(OpenImage, BeforeTheHeaderIsBuiltSeeksToThePixels) {
    // The pixels are laid out for height 5 first and the sign is changed afterwards. In a top-down
    // file the top row is stored first, so open goes to 1078 even with the header built.
    testbmp::bmp_layout top_down = layout_8bit(10, 5);
    top_down.height = -5;
    testbmp::bmp_layout distant = layout_8bit(10, 5);
    // 2^31 is one more than the largest signed 32-bit position. Init still accepts the file; open
    // refuses it without a single file call, hence the empty log in its case.
    distant.off_bits = 0x80000000u;
    const struct {
        const char *what;
        testbmp::bytes file;
        bool build;
        int32_t expected;
        strings log;
    } cases[] = {
        {"bottom-up, not built", file_8bit(10, 5), false, RES_OK, {"seek(1078,0)=1078"}},
        {"top-down, built", testbmp::make_bmp(top_down), true, RES_OK, {"seek(1078,0)=1078"}},
        {"pixels past 32-bit positions, not built",
         testbmp::make_bmp(distant),
         false,
         RES_FILE_ERROR,
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        opened_image img(c.file);
        ASSERT_EQ(img.result, RES_OK);
        // Without this step open does not know the row order or the stride. The same 10 x 5 file
        // then gives 1078 instead of the 1126 of the test above.
        if (c.build) {
            ASSERT_EQ(img.build(), RES_OK);
        }
        img.file->clear_log();
        EXPECT_EQ(TWDLopen(img.handle, 0), c.expected);
        EXPECT_EQ(img.file->log(), c.log);
        if (c.expected != RES_OK) {
            EXPECT_EQ(error_text(), testtexts::kBadHeader);
        }
    }
}

TEST(OpenImage, ReopensByNameAfterCloseKeep) {
    opened_image img(file_8bit(10, 5));
    ASSERT_EQ(img.build(), RES_OK);
    img.file->clear_log();
    EXPECT_EQ(TWDLclose_keep(img.handle), RES_OK);
    EXPECT_EQ(TWDLclose_keep(img.handle), RES_OK);  // the second call closes nothing
    EXPECT_EQ(img.file->log(), (strings{"close()"}));

    img.file->clear_log();
    // Makes the host's open procedure report failure. The log must then hold the one attempt and
    // no seek, since there is no file to position.
    img.file->open_result = 0;
    EXPECT_EQ(TWDLopen(img.handle, 0), RES_OPEN_ERROR);
    EXPECT_EQ(error_text(), testtexts::kCannotOpen);
    EXPECT_EQ(img.file->log(), (strings{"open(0)=0"}));

    // The handle stays usable for another try.
    img.file->clear_log();
    img.file->open_result = 1;
    EXPECT_EQ(TWDLopen(img.handle, 0), RES_OK);
    EXPECT_EQ(img.file->log(), (strings{"open(0)=1", "seek(1126,0)=1126"}));
    EXPECT_NE(img.file->open_file, 0);

    // The caller's row needs just the 10 pixel bytes; the 2 bytes that pad the file's rows to 12
    // need no room here. Reading the fill value 7 shows that the reopened file really delivers
    // pixels.
    uint8_t row[10];
    EXPECT_EQ(TWDLread_rows(img.handle, row, 1, 10, 0, nullptr), RES_OK);
    EXPECT_EQ(row[0], 7);
}

TEST(CloseImage, ClosesOpenFileOnlyAndFreesTheRecord) {
    // Counted before anything is allocated and compared after the inner scope has ended, so any
    // block that the calls in between left behind shows up as a difference.
    const size_t before = twp_global_live_count();
    {
        mem_file f(file_8bit());
        twdl_handle handle = 0;
        ASSERT_EQ(TWDLinit_image(f.name(), &handle, f.open_handle(), 0, 0, mem_file::procs()),
                  RES_OK);
        EXPECT_EQ(TWDLimg_name(handle, 0), RES_OK);
        ASSERT_EQ(TWDLclose_keep(handle), RES_OK);
        f.clear_log();
        EXPECT_EQ(TWDLclose_image(handle), RES_OK);
        EXPECT_TRUE(f.log().empty());  // already closed
        // The record is gone after the first close, so a second one is refused with an error
        // rather than freeing the block twice.
        EXPECT_EQ(TWDLclose_image(handle), RES_BAD_HANDLE);
        EXPECT_EQ(error_text(), testtexts::kBadHandle);
    }
    EXPECT_EQ(twp_global_live_count(), before);
}

// Every operation on an image answers RES_BAD_HANDLE for anything that is not
// a live image record, and touches no file.
TEST(ImageHandles, AnythingButALiveRecordIsRefused) {
    opened_image freed(file_8bit());
    ASSERT_EQ(freed.result, RES_OK);
    opened_image owner(file_8bit());
    ASSERT_EQ(owner.build(), RES_OK);
    // A live block of global memory that is not an image record. Together with the scratch block
    // it shows that being allocated is not enough to pass as an image.
    const twdl_handle header_block = twp_global_handle(owner.info.header);
    const twp_mem scratch = twp_global_alloc(TWP_GMEM_MOVEABLE | TWP_GMEM_ZEROINIT, 4096);
    // Freed after every other allocation: the system's global memory hands a
    // freed handle out again with the next block.
    ASSERT_EQ(TWDLclose_image(freed.handle), RES_OK);
    freed.result = RES_FILE_ERROR;  // nothing left to close
    // The fixed seed gives the same number on every run, so a failure can be repeated.
    std::mt19937_64 random(42);
    owner.file->clear_log();

    const std::pair<const char *, twdl_handle> handles[] = {
        {"zero", 0},
        {"random", twdl_handle(random())},
        {"freed", freed.handle},
        {"header block", header_block},
        {"other block", scratch},
    };
    for (const auto &[handle_name, handle] : handles) {
        for (const auto &[op_name, op] : testutil::handle_operations()) {
            // Three bytes are too short for a file header, so this init fails with the read error.
            // Without it, the bad-handle text of the previous round would still be in the slot,
            // and an operation that forgot to set the text would pass.
            opened_image reset(testbmp::bytes(3, 0));  // leaves another text in the slot
            EXPECT_EQ(op(handle), RES_BAD_HANDLE) << op_name << " on " << handle_name;
            EXPECT_EQ(error_text(), testtexts::kBadHandle) << op_name << " on " << handle_name;
        }
    }
    EXPECT_TRUE(owner.file->log().empty());
    EXPECT_NE(twp_global_lock(scratch), nullptr);  // refusing did not free the blocks
    twp_global_unlock(scratch);
    twp_global_free(scratch);
    EXPECT_EQ(twp_global_size(header_block), twp_global_size(twp_global_handle(owner.info.header)));
}
