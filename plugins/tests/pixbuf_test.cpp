// The gdk-pixbuf loader inside gdk-pixbuf itself: the loaders cache named by
// GDK_PIXBUF_MODULE_FILE lists only our loader, so every image below is read
// by it, through the toolkit's own entry points.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "expected_texts.h"
#include "failing_new.h"
#include "pixbuf_support.h"
#include "test_support.h"
#include "twdl_bmp.h"
#include "twdl_host.h"

namespace {

using plugintest::module_answer;
using testbmp::bytes;

using plugintest::digest_of;
using plugintest::error_ptr;
using plugintest::name_of;
using plugintest::pixbuf_ptr;

using plugintest::write_temporary;

// What a GdkPixbufLoader fed `chunk` bytes at a time saw.
struct fed {
    // Holds its own reference, so the image outlives the loader that made it.
    pixbuf_ptr pixbuf;
    bool ok = false;  // every write and the close succeeded
    // GdkPixbufError values start at 0, so -1 means that no error was recorded.
    int error_code = -1;
    std::string error_text;
    int prepared = 0;
    int updated = 0;
    bool updated_before_prepared = false;
    // Indexed by image row from the top, not by the order in the file.
    std::vector<int> row_updates;  // times each row was reported
};

void on_prepared(GdkPixbufLoader *, gpointer data) {
    ++static_cast<fed *>(data)->prepared;
}

void on_updated(GdkPixbufLoader *, gint x, gint y, gint width, gint height, gpointer data) {
    auto *f = static_cast<fed *>(data);
    ++f->updated;
    // An update before the pixbuf exists is only noted, for the test to judge; its rows are not
    // counted.
    if (f->prepared == 0) {
        f->updated_before_prepared = true;
        return;
    }
    EXPECT_EQ(x, 0);
    EXPECT_GT(width, 0);
    for (int r = y; r < y + height; ++r) {
        // A failed ASSERT returns from this handler, so a row outside the image is reported
        // without indexing past the vector.
        ASSERT_GE(r, 0);
        ASSERT_LT(size_t(r), f->row_updates.size());
        ++f->row_updates[size_t(r)];
    }
}

void on_size(GdkPixbufLoader *, gint width, gint height, gpointer data) {
    // The max keeps a negative height from turning into a huge size_t and a failed allocation.
    static_cast<fed *>(data)->row_updates.assign(size_t(std::max(height, 0)), 0);
    EXPECT_GT(width, 0);
}

// Writes of sizes[0] bytes, then sizes[1] and so on, the last size again
// and again.
fed feed_pieces(const bytes &file, const std::vector<size_t> &sizes, int scale_to = 0) {
    fed f;
    error_ptr err;
    GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_type("bmp", err.out());
    EXPECT_NE(loader, nullptr) << (err.error ? err.error->message : "");
    if (loader == nullptr) {
        return f;
    }
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size), &f);
    g_signal_connect(loader, "area-prepared", G_CALLBACK(on_prepared), &f);
    g_signal_connect(loader, "area-updated", G_CALLBACK(on_updated), &f);
    if (scale_to > 0) {
        gdk_pixbuf_loader_set_size(loader, scale_to, scale_to);
    }
    bool ok = true;
    size_t k = 0;
    for (size_t at = 0; ok && at < file.size();
         at += sizes[k], k = std::min(k + 1, sizes.size() - 1)) {
        const size_t n = std::min(sizes[k], file.size() - at);
        ok = gdk_pixbuf_loader_write(loader, file.data() + at, n, err.out()) != FALSE;
    }
    // A loader that failed is closed all the same; its first error stands.
    ok = gdk_pixbuf_loader_close(loader, ok ? err.out() : nullptr) != FALSE && ok;
    f.ok = ok;
    if (err.error != nullptr) {
        EXPECT_EQ(err.error->domain, GDK_PIXBUF_ERROR);
        f.error_code = err.error->code;
        f.error_text = err.error->message;
    }
    if (GdkPixbuf *p = gdk_pixbuf_loader_get_pixbuf(loader)) {
        f.pixbuf.reset(GDK_PIXBUF(g_object_ref(p)));
    }
    g_object_unref(loader);
    return f;
}

fed feed(const bytes &file, size_t chunk, int scale_to = 0) {
    return feed_pieces(file, {chunk}, scale_to);
}

// Single bytes put a break at every possible place; 7 makes the breaks drift across 2-byte and
// 4-byte fields; 4096 brings a small file's header and first rows together.
const size_t kChunks[] = {1, 7, 4096};

TEST(PixbufLoader, IsTheOnlyLoaderAndNamesTheFormat) {
    // Besides the formats built into gdk-pixbuf, only ours.
    GSList *formats = gdk_pixbuf_get_formats();
    std::vector<GdkPixbufFormat *> bmp;
    for (GSList *f = formats; f != nullptr; f = f->next) {
        auto *format = static_cast<GdkPixbufFormat *>(f->data);
        gchar **mime = gdk_pixbuf_format_get_mime_types(format);
        for (gchar **m = mime; *m != nullptr; ++m) {
            if (std::string(*m) == "image/bmp") {
                bmp.push_back(format);
            }
        }
        g_strfreev(mime);
    }
    g_slist_free(formats);
    ASSERT_EQ(bmp.size(), 1u);
    EXPECT_EQ(name_of(bmp[0]), "bmp");
    gchar **mime = gdk_pixbuf_format_get_mime_types(bmp[0]);
    std::vector<std::string> types(mime, mime + g_strv_length(mime));
    EXPECT_EQ(types, (std::vector<std::string>{"image/bmp", "image/x-bmp", "image/x-MS-bmp"}));
    g_strfreev(mime);
    gchar **ext = gdk_pixbuf_format_get_extensions(bmp[0]);
    ASSERT_EQ(g_strv_length(ext), 1u);
    EXPECT_STREQ(ext[0], "bmp");
    g_strfreev(ext);

    gint width = 0, height = 0;
    GdkPixbufFormat *info =
        gdk_pixbuf_get_file_info(plugintest::sample_path("8bit.bmp").c_str(), &width, &height);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(name_of(info), "bmp");
    EXPECT_EQ(width, 64);
    EXPECT_EQ(height, 48);
}

TEST(PixbufLoader, EverySampleFromAFileGivesTheModulesPixels) {
    for (const auto &s : plugintest::samples()) {
        SCOPED_TRACE(s.name);
        error_ptr err;
        // A load by file name goes through the loader's load function, while feed() goes through
        // begin_load, load_increment and stop_load.
        pixbuf_ptr p(gdk_pixbuf_new_from_file(plugintest::sample_path(s.name).c_str(), err.out()));
        ASSERT_NE(p, nullptr) << err.error->message;
        EXPECT_FALSE(gdk_pixbuf_get_has_alpha(p.get()));
        EXPECT_EQ(digest_of(p.get()), s.digest);
    }
}

TEST(PixbufLoader, IncrementalFeedsGiveTheSamePixels) {
    std::vector<plugintest::built_file> files;
    for (const auto &s : plugintest::samples()) {
        files.push_back({s.name, plugintest::read_file(plugintest::sample_path(s.name))});
    }
    for (auto &f : plugintest::multi_strip_files()) {
        files.push_back(std::move(f));
    }
    for (const auto &file : files) {
        // The expected digest comes from the module itself, because the built files carry no
        // stored digest as the samples do.
        const module_answer expected = plugintest::module_reads(file.bytes);
        ASSERT_EQ(expected.error, "") << file.name;
        for (size_t chunk : kChunks) {
            SCOPED_TRACE(file.name + " in pieces of " + std::to_string(chunk));
            const fed f = feed(file.bytes, chunk);
            ASSERT_TRUE(f.ok) << f.error_text;
            ASSERT_NE(f.pixbuf, nullptr);
            EXPECT_EQ(digest_of(f.pixbuf.get()), expected.digest);
            EXPECT_EQ(f.prepared, 1);
            EXPECT_FALSE(f.updated_before_prepared);
            // Every row is reported, and reported once.
            EXPECT_EQ(std::count(f.row_updates.begin(), f.row_updates.end(), 1),
                      long(f.row_updates.size()));
        }
    }
}

TEST(PixbufLoader, AMultiStripImageIsUpdatedStripByStrip) {
    for (const auto &file : plugintest::multi_strip_files()) {
        // Whole at once, or in pieces: rows are shown as strips complete.
        for (size_t chunk : {file.bytes.size(), size_t(4096)}) {
            SCOPED_TRACE(file.name + " in pieces of " + std::to_string(chunk));
            const fed f = feed(file.bytes, chunk);
            ASSERT_TRUE(f.ok) << f.error_text;
            // A single update would mean the rows were held back until the image was complete.
            EXPECT_GT(f.updated, 1);
        }
    }
}

TEST(PixbufLoader, AskedSizeIsHonoured) {
    const std::string path = plugintest::sample_path("8bit.bmp");
    error_ptr err;
    // This call keeps the proportions: 64 by 48 fitted into 32 by 32 is halved to 32 by 24.
    pixbuf_ptr p(gdk_pixbuf_new_from_file_at_size(path.c_str(), 32, 32, err.out()));
    ASSERT_NE(p, nullptr) << err.error->message;
    EXPECT_EQ(gdk_pixbuf_get_width(p.get()), 32);
    EXPECT_EQ(gdk_pixbuf_get_height(p.get()), 24);

    // A loader told a size gives exactly that size.
    const fed f = feed(plugintest::read_file(path), 7, 16);
    ASSERT_TRUE(f.ok) << f.error_text;
    EXPECT_EQ(gdk_pixbuf_get_width(f.pixbuf.get()), 16);
    EXPECT_EQ(gdk_pixbuf_get_height(f.pixbuf.get()), 16);
}

// The 8-bit layout behind the broken and truncated files. At a width of 40 a stored row is exactly
// 40 bytes with no padding, which keeps the cut positions simple to work out.
testbmp::bmp_layout palette8(int32_t width, int32_t height) {
    return testbmp::indexed_layout(8, width, height, false, 9);
}

// Takes the layout by value, so change edits a copy and the same starting layout serves case after
// case.
template <class F>
bytes made(testbmp::bmp_layout l, F change) {
    change(l);
    return testbmp::make_bmp(l);
}

struct bad_case {
    const char *name;
    bytes file;
    GdkPixbufError code;
    // The loader's text where it is not the host library's answer (which
    // refuses pixel offsets past its memory limit); null: that answer.
    const char *text = nullptr;
};

// "BM" and 64 bytes that are no header.
bytes garbage() {
    bytes file = {'B', 'M'};
    uint32_t state = 2463534242u;
    for (int k = 0; k < 64; ++k) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        file.push_back(uint8_t(state));
    }
    return file;
}

std::vector<bad_case> bad_files() {
    const auto plain = palette8(40, 30);
    const bytes rle = plugintest::multi_strip_files()[1].bytes;
    const auto nothing = [](testbmp::bmp_layout &) {};
    return {
        {"pixels cut in half", testbmp::cut(made(plain, nothing), 1078 + 15 * 40),
         GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
        {"run-length codes cut short", testbmp::cut(rle, rle.size() / 3),
         GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
        {"file header only", testbmp::cut(made(plain, nothing), 14),
         GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
        {"info header cut", testbmp::cut(made(plain, nothing), 30), GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
        {"palette cut", testbmp::cut(made(plain, nothing), 300), GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
        {"zero width", made(plain, [](testbmp::bmp_layout &l) { l.width = 0; }),
         GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
        {"48 bits", made(plain, [](testbmp::bmp_layout &l) { l.bits = 48; }),
         GDK_PIXBUF_ERROR_UNKNOWN_TYPE},
        // A header size that no BMP form has is a damaged header.
        {"100-byte header", made(plain, [](testbmp::bmp_layout &l) { l.info_size = 100; }),
         GDK_PIXBUF_ERROR_CORRUPT_IMAGE, testtexts::kBadHeader},
        // The module, not a memory limit, tells what is wrong.
        {"pixel offset far past the end",
         made(plain, [](testbmp::bmp_layout &l) { l.off_bits = 0x7FFFFF00u; }),
         GDK_PIXBUF_ERROR_CORRUPT_IMAGE, testtexts::kBadHeader},
        {"garbage after the signature", garbage(), GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
         testtexts::kBadHeader},
        {"wrong signature", made(plain, [](testbmp::bmp_layout &l) { l.signature[1] = 'X'; }),
         GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
    };
}

TEST(PixbufLoader, BrokenFilesGiveTheModulesErrors) {
    for (const bad_case &c : bad_files()) {
        SCOPED_TRACE(c.name);
        module_answer expected = plugintest::module_reads(c.file);
        ASSERT_NE(expected.error, "");
        if (c.text != nullptr) {
            expected.error = c.text;
        }

        const std::string path = write_temporary("broken.bmp", c.file);
        error_ptr err;
        GdkPixbuf *whole = gdk_pixbuf_new_from_file(path.c_str(), err.out());
        EXPECT_EQ(whole, nullptr);
        if (whole != nullptr) {
            g_object_unref(whole);
        }
        ASSERT_NE(err.error, nullptr);
        EXPECT_EQ(err.error->domain, GDK_PIXBUF_ERROR);
        EXPECT_EQ(err.error->code, c.code);
        // gdk-pixbuf puts the file's name before the module's text.
        const std::string message = err.error->message;
        EXPECT_EQ(message.substr(message.size() - std::min(message.size(), expected.error.size())),
                  expected.error)
            << message;

        for (size_t chunk : kChunks) {
            SCOPED_TRACE("in pieces of " + std::to_string(chunk));
            const fed f = feed(c.file, chunk);
            EXPECT_FALSE(f.ok);
            EXPECT_EQ(f.error_code, c.code);
            EXPECT_EQ(f.error_text, expected.error);
        }
    }
}

// $TWDL_BMP_MODULE names the module the loader loads, for the life of this.
class module_override {
  public:
    explicit module_override(const std::string &path) {
        setenv("TWDL_BMP_MODULE", path.c_str(), 1);
    }
    ~module_override() { unsetenv("TWDL_BMP_MODULE"); }
    module_override(const module_override &) = delete;
    module_override &operator=(const module_override &) = delete;
};

// What a load from a file gave: the error's code (-1: none) and text.
std::pair<int, std::string> load_error(const bytes &file) {
    error_ptr err;
    pixbuf_ptr p(gdk_pixbuf_new_from_file(write_temporary("form.bmp", file).c_str(), err.out()));
    if (err.error == nullptr) {
        return {-1, ""};
    }
    return {err.error->code, err.error->message};
}

// A header of a BMP form that the loaded module does not read is an unknown
// type; one that it reads but that is damaged, a corrupt image.
TEST(PixbufLoader, FormsTheLoadedModuleDoesNotReadAreUnknownTypes) {
    const std::string described = TWDL_TEST_MODULE;
    const std::string extended = twhost::default_module_path();
    const auto eight = palette8(6, 4);
    const auto header_of = [&](uint32_t size) {
        return made(eight, [size](testbmp::bmp_layout &l) { l.info_size = size; });
    };
    const int kReads = -1;
    const struct {
        const char *name;
        const std::string &module;
        bytes file;
        int code;
    } cases[] = {
        {"124-byte header", described, header_of(124), GDK_PIXBUF_ERROR_UNKNOWN_TYPE},
        {"108-byte header", described, header_of(108), GDK_PIXBUF_ERROR_UNKNOWN_TYPE},
        {"64-byte OS/2 2.x header", described, header_of(64), GDK_PIXBUF_ERROR_UNKNOWN_TYPE},
        {"alpha bit fields", described, plugintest::alpha_file(), GDK_PIXBUF_ERROR_UNKNOWN_TYPE},
        {"124-byte header cut short", described, testbmp::cut(header_of(124), 14 + 60),
         GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
        {"40-byte header of no width", described,
         made(eight, [](testbmp::bmp_layout &l) { l.width = 0; }), GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
        {"124-byte header, extended module", extended, header_of(124), kReads},
        {"124-byte header of no width, extended module", extended,
         made(eight,
              [](testbmp::bmp_layout &l) {
                  l.info_size = 124;
                  l.width = 0;
              }),
         GDK_PIXBUF_ERROR_CORRUPT_IMAGE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const module_override use(c.module);
        const auto [code, text] = load_error(c.file);
        EXPECT_EQ(code, c.code) << text;
        for (size_t chunk : {size_t(7), c.file.size()}) {
            SCOPED_TRACE("in pieces of " + std::to_string(chunk));
            const fed f = feed(c.file, chunk);
            EXPECT_EQ(f.ok, c.code == kReads);
            EXPECT_EQ(f.error_code, c.code) << f.error_text;
        }
    }
}

// A module that cannot be loaded fails every load, its path named once.
TEST(PixbufLoader, AMissingModuleIsNamedOnce) {
    const std::string missing = "/nonexistent-folder/libtwdl_bmpx.so";
    const module_override use(missing);
    const bytes file = plugintest::read_file(plugintest::sample_path("8bit.bmp"));
    const auto times_named = [&](const std::string &text) {
        size_t n = 0;
        for (size_t at = text.find(missing); at != std::string::npos;
             at = text.find(missing, at + 1)) {
            ++n;
        }
        return n;
    };
    const auto [code, text] = load_error(file);
    EXPECT_EQ(code, GDK_PIXBUF_ERROR_FAILED);
    EXPECT_EQ(times_named(text), 1u) << text;
    // A loader of the type begins at once.
    error_ptr err;
    GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_type("bmp", err.out());
    EXPECT_EQ(loader, nullptr);
    if (loader != nullptr) {
        gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
    }
    EXPECT_EQ(times_named(err.text()), 1u) << err.text();
}

// The complete file loaded from disk by the toolkit: what a copy cut short
// is compared with.
pixbuf_ptr load_whole(const std::string &name, const bytes &file) {
    // The error is dropped on return; a failed load shows as a null pointer, which the callers
    // assert on.
    error_ptr err;
    return pixbuf_ptr(gdk_pixbuf_new_from_file(write_temporary(name, file).c_str(), err.out()));
}

// A file that ends before its last row, fed in pieces: the loader reports
// the end of the file.
void expect_ends_early(const fed &f) {
    EXPECT_EQ(f.error_code, GDK_PIXBUF_ERROR_CORRUPT_IMAGE);
    EXPECT_EQ(f.error_text, testtexts::kEndOfFile);
}

// A truncated file keeps the rows it has: the bottom rows of a bottom-up
// file, with their pixels; the rows never delivered are black.
TEST(PixbufLoader, TruncatedFileKeepsTheRowsItHas) {
    const testbmp::bmp_layout l = palette8(40, 30);
    const bytes whole = testbmp::make_bmp(l);
    // Where the pixels start: file header, info header and 256 palette entries of 4 bytes, 1078 in
    // all.
    const size_t pixels = 14 + 40 + 1024;
    const int32_t rows_kept = 11;
    // Keeps 1078 + 11 * 40 + 17 = 1535 bytes: eleven complete rows and 17 bytes of the twelfth,
    // which must not show up in the image.
    const bytes file = testbmp::cut(whole, pixels + rows_kept * 40 + 17);
    const pixbuf_ptr reference = load_whole("whole.bmp", whole);
    ASSERT_NE(reference, nullptr);
    for (size_t chunk : {size_t(1), size_t(4096), file.size()}) {
        SCOPED_TRACE("in pieces of " + std::to_string(chunk));
        const fed f = feed(file, chunk);
        expect_ends_early(f);
        ASSERT_NE(f.pixbuf, nullptr);
        // One stride serves both images, as they have the same width and no alpha.
        const size_t stride = size_t(gdk_pixbuf_get_rowstride(f.pixbuf.get()));
        const guint8 *got = gdk_pixbuf_read_pixels(f.pixbuf.get());
        const guint8 *want = gdk_pixbuf_read_pixels(reference.get());
        for (int32_t y = 0; y < 30; ++y) {
            // The file is bottom-up, so the eleven stored rows are image rows 19 to 29.
            const bool kept = y >= 30 - rows_kept;
            const guint8 *row = got + size_t(y) * stride;
            if (kept) {
                EXPECT_EQ(std::memcmp(row, want + size_t(y) * stride, 40 * 3), 0) << "row " << y;
            } else {
                EXPECT_EQ(std::count(row, row + 40 * 3, 0), 40 * 3) << "row " << y;
            }
        }
        // The partly stored row must not be reported either, so exactly eleven rows stand at one
        // update.
        EXPECT_EQ(std::count(f.row_updates.begin(), f.row_updates.end(), 1), rows_kept);
    }
}

// Run-length rows have no known places: those decoded before the codes ran
// out are the complete file's bottom rows, the rest black.
TEST(PixbufLoader, TruncatedRunLengthFileKeepsTheRowsItHas) {
    const bytes whole = plugintest::multi_strip_files()[1].bytes;
    const pixbuf_ptr reference = load_whole("whole-rle.bmp", whole);
    ASSERT_NE(reference, nullptr);
    const int width = gdk_pixbuf_get_width(reference.get());
    const int height = gdk_pixbuf_get_height(reference.get());
    const size_t stride = size_t(gdk_pixbuf_get_rowstride(reference.get()));
    const bytes file = testbmp::cut(whole, whole.size() / 2);
    for (size_t chunk : {size_t(1), size_t(4096), file.size()}) {
        SCOPED_TRACE("in pieces of " + std::to_string(chunk));
        const fed f = feed(file, chunk);
        expect_ends_early(f);
        ASSERT_NE(f.pixbuf, nullptr);
        const guint8 *got = gdk_pixbuf_read_pixels(f.pixbuf.get());
        const guint8 *want = gdk_pixbuf_read_pixels(reference.get());
        int kept = 0;
        // Counts matching rows from the bottom, in the order the file delivers them. The height
        // test comes first, so the offset never falls before the first row when every row matches.
        while (kept < height &&
               std::memcmp(got + size_t(height - 1 - kept) * stride,
                           want + size_t(height - 1 - kept) * stride, size_t(width) * 3) == 0) {
            ++kept;
        }
        // How many rows half the codes hold depends on the picture, so only bounds are checked:
        // more than a quarter shows that decoding got well under way, fewer than all that the cut
        // took effect.
        EXPECT_GT(kept, height / 4);
        EXPECT_LT(kept, height);
        // Starts right above the last match, so a half-decoded row left in the image would fail
        // here.
        for (int y = 0; y < height - kept; ++y) {
            const guint8 *row = got + size_t(y) * stride;
            EXPECT_EQ(std::count(row, row + width * 3, 0), width * 3) << "row " << y;
        }
        // Ties the signals to the pixels: the rows reported once are as many as the rows that
        // match.
        EXPECT_EQ(std::count(f.row_updates.begin(), f.row_updates.end(), 1), kept);
    }
}

// Stored rows are read one at a time, each straight from the write that
// holds it: writes that end exactly where a row does, that complete a row
// begun by the write before, or that hold several rows and part of the next
// give every row once, as the module reads the file; so does a file cut
// inside a row, whose rows before the cut are kept and the rest black.
TEST(PixbufLoader, WritesAcrossRowBoundariesGiveTheModulesRows) {
    for (const auto &file : plugintest::multi_strip_files()) {
        const uint8_t *info = file.bytes.data() + twbmp::kFileHeaderSize;
        if (twbmp::le32(info + twbmp::kBiCompression) != twbmp::kCompressionNone) {
            continue;
        }
        SCOPED_TRACE(file.name);
        const uint32_t pixels = twbmp::le32(file.bytes.data() + twbmp::kBfOffBits);
        const auto row = size_t(twbmp::stride_of(twbmp::le16(info + twbmp::kBiBitCount),
                                                 int32_t(twbmp::le32(info + twbmp::kBiWidth))));
        const bool top_down = int32_t(twbmp::le32(info + twbmp::kBiHeight)) < 0;
        const pixbuf_ptr whole = load_whole("whole.bmp", file.bytes);
        ASSERT_NE(whole, nullptr);
        const int width = gdk_pixbuf_get_width(whole.get());
        const int height = gdk_pixbuf_get_height(whole.get());
        const size_t stride = size_t(gdk_pixbuf_get_rowstride(whole.get()));
        const struct {
            const char *name;
            std::vector<size_t> sizes;
        } patterns[] = {
            {"the headers, then a row a write", {pixels, row}},
            {"the headers, then three rows a write", {pixels, 3 * row}},
            {"the headers and half a row, then a row a write", {pixels + row / 2, row}},
            {"the headers, then two rows and a byte a write", {pixels, 2 * row + 1}},
            {"a byte short of the rows, then rows less a byte", {pixels - 1, row - 1}},
        };
        const int kept = 5;
        const bytes cut = testbmp::cut(file.bytes, pixels + size_t(kept) * row + row / 3);
        for (const auto &p : patterns) {
            SCOPED_TRACE(p.name);
            const fed f = feed_pieces(file.bytes, p.sizes);
            ASSERT_TRUE(f.ok) << f.error_text;
            EXPECT_EQ(digest_of(f.pixbuf.get()), digest_of(whole.get()));
            EXPECT_EQ(std::count(f.row_updates.begin(), f.row_updates.end(), 1), long(height));

            const fed c = feed_pieces(cut, p.sizes);
            expect_ends_early(c);
            ASSERT_NE(c.pixbuf, nullptr);
            const guint8 *got = gdk_pixbuf_read_pixels(c.pixbuf.get());
            const guint8 *want = gdk_pixbuf_read_pixels(whole.get());
            for (int y = 0; y < height; ++y) {
                const guint8 *line = got + size_t(y) * stride;
                const size_t n = size_t(width) * 3;
                if (top_down ? y < kept : y >= height - kept) {
                    EXPECT_EQ(std::memcmp(line, want + size_t(y) * stride, n), 0) << "row " << y;
                } else {
                    EXPECT_EQ(size_t(std::count(line, line + n, 0)), n) << "row " << y;
                }
            }
            EXPECT_EQ(std::count(c.row_updates.begin(), c.row_updates.end(), 1), kept);
        }
    }
}

TEST(PixbufLoader, AlphaImagesKeepTheirAlpha) {
    for (const size_t chunk : kChunks) {
        SCOPED_TRACE(chunk);
        const fed f = feed(plugintest::alpha_file(), chunk);
        ASSERT_TRUE(f.ok) << f.error_text;
        ASSERT_TRUE(f.pixbuf);
        GdkPixbuf *p = f.pixbuf.get();
        ASSERT_TRUE(gdk_pixbuf_get_has_alpha(p));
        ASSERT_EQ(gdk_pixbuf_get_n_channels(p), 4);
        const guint8 *pixels = gdk_pixbuf_read_pixels(p);
        for (size_t y = 0; y < 2; ++y) {
            for (size_t x = 0; x < 3; ++x) {
                // Four bytes a pixel here, where the tests above use three.
                const guint8 *px = pixels + y * size_t(gdk_pixbuf_get_rowstride(p)) + x * 4;
                // The value holds alpha in its top byte, then red, green and blue, while the
                // pixbuf stores red, green, blue, alpha: 0x80112233 is expected as 11 22 33 80.
                const uint32_t v = plugintest::kArgb[y][x];
                EXPECT_EQ(px[0], uint8_t(v >> 16));
                EXPECT_EQ(px[1], uint8_t(v >> 8));
                EXPECT_EQ(px[2], uint8_t(v));
                EXPECT_EQ(px[3], uint8_t(v >> 24));
            }
        }
    }
}

// One load while an allocation may fail: nothing here allocates with
// operator new between arming and disarming but the toolkit and the loader.
struct free_error {
    void operator()(GError *e) const { g_error_free(e); }
};
struct attempt {
    pixbuf_ptr pixbuf;
    std::unique_ptr<GError, free_error> error;
    bool escaped = false;
};

void from_file(const char *path, const bytes &, attempt &a) {
    GError *error = nullptr;
    a.pixbuf.reset(gdk_pixbuf_new_from_file(path, &error));
    a.error.reset(error);
}

void in_pieces(const char *, const bytes &file, attempt &a) {
    GError *error = nullptr;
    GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_type("bmp", &error);
    if (loader != nullptr) {
        bool ok = true;
        for (size_t at = 0; ok && at < file.size(); at += 300) {
            const size_t n = std::min(size_t(300), file.size() - at);
            ok = gdk_pixbuf_loader_write(loader, file.data() + at, n, &error) != FALSE;
        }
        ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) != FALSE && ok;
        GdkPixbuf *p = gdk_pixbuf_loader_get_pixbuf(loader);
        if (ok && p != nullptr) {
            a.pixbuf.reset(GDK_PIXBUF(g_object_ref(p)));
        }
        g_object_unref(loader);
    }
    a.error.reset(error);
}

// The loader's C++ code runs out of memory at each of its allocations in
// turn, from the first until a load needs no more: each such load fails with
// the toolkit's error of memory, and the next load succeeds.
TEST(PixbufLoader, AnAllocationThatFailsIsAnErrorOfMemory) {
    if (!failnew::active()) {
        GTEST_SKIP() << "the thread sanitizer's runtime owns operator new";
    }
    const struct {
        const char *name;
        void (*load)(const char *, const bytes &, attempt &);
    } ways[] = {{"from a file", from_file}, {"in pieces", in_pieces}};
    for (const char *name : {"8bit.bmp", "rle8.bmp", "24bit-top-down.bmp"}) {
        const std::string path = plugintest::sample_path(name);
        const bytes file = plugintest::read_file(path);
        const module_answer expected = plugintest::module_reads(file);
        ASSERT_EQ(expected.error, "") << name;
        for (const auto &way : ways) {
            SCOPED_TRACE(std::string(name) + " " + way.name);
            // Once without failures, so that what gdk-pixbuf keeps from a
            // first load (its loader list, the module) is in place.
            attempt first;
            way.load(path.c_str(), file, first);
            ASSERT_NE(first.pixbuf, nullptr);
            long n = 1;
            for (;; ++n) {
                ASSERT_LT(n, 100000);
                const long before = failnew::live();
                failnew::outcome failed;
                {
                    attempt a;
                    const bool armed = failnew::arm(n, "pixbufloader-twdl-bmp");
                    try {
                        way.load(path.c_str(), file, a);
                    } catch (...) {
                        a.escaped = true;
                    }
                    failed = failnew::disarm();
                    ASSERT_TRUE(armed) << "the loader is not loaded";
                    SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
                    ASSERT_FALSE(a.escaped) << "an exception came out of gdk-pixbuf";
                    if (failed == failnew::outcome::none) {
                        ASSERT_NE(a.pixbuf, nullptr) << a.error->message;
                        EXPECT_EQ(digest_of(a.pixbuf.get()), expected.digest);
                    } else if (a.pixbuf != nullptr) {
                        // The failure was met and got over.
                        EXPECT_EQ(a.error, nullptr);
                        EXPECT_EQ(digest_of(a.pixbuf.get()), expected.digest);
                    } else {
                        ASSERT_NE(a.error, nullptr);
                        EXPECT_EQ(a.error->domain, GDK_PIXBUF_ERROR);
                        if (failed == failnew::outcome::thrown) {
                            EXPECT_EQ(a.error->code, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY)
                                << a.error->message;
                        }
                    }
                }
                EXPECT_EQ(failnew::live(), before) << "blocks not freed";
                if (failed == failnew::outcome::none) {
                    break;
                }
                attempt after;
                way.load(path.c_str(), file, after);
                ASSERT_NE(after.pixbuf, nullptr);
                EXPECT_EQ(digest_of(after.pixbuf.get()), expected.digest);
            }
            // The loader allocates: some loads above did fail.
            EXPECT_GT(n, 1);
        }
    }
}

}  // namespace

// The embedded profile, wherever it lies, as the toolkit's own loaders give
// one: the option icc-profile, base64; none for a file without a profile or
// with one that cannot be used, whose pixels still load.
TEST(PixbufLoader, TheEmbeddedProfileIsThePixbufsIccProfileOption) {
    const bytes profile = plugintest::swapped_profile();
    struct expected {
        const char *name;
        bytes file;
        bool has_profile;
    };
    const std::vector<expected> cases = {
        {"before the pixels", plugintest::colour_file(twbmp::kCsEmbedded, false), true},
        {"after the pixels", plugintest::colour_file(twbmp::kCsEmbedded, true), true},
        {"cut short", plugintest::colour_file(twbmp::kCsEmbedded, true, true), false},
        {"sRGB", plugintest::colour_file(twbmp::kCsSrgb), false},
    };
    for (const expected &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<GdkPixbuf *> loaded;
        const pixbuf_ptr whole = load_whole("colour.bmp", c.file);
        ASSERT_NE(whole, nullptr);
        loaded.push_back(whole.get());
        std::vector<fed> feeds;
        for (const size_t chunk : kChunks) {
            feeds.push_back(feed(c.file, chunk));
            ASSERT_TRUE(feeds.back().ok) << feeds.back().error_text;
            loaded.push_back(feeds.back().pixbuf.get());
        }
        for (GdkPixbuf *p : loaded) {
            const gchar *option = gdk_pixbuf_get_option(p, "icc-profile");
            EXPECT_EQ(option != nullptr, c.has_profile);
            if (option != nullptr) {
                gsize size = 0;
                guchar *decoded = g_base64_decode(option, &size);
                EXPECT_EQ(bytes(decoded, decoded + size), profile);
                g_free(decoded);
            }
            EXPECT_EQ(gdk_pixbuf_read_pixels(p)[0], 3);  // the top left pixel's red, as stored
        }
    }
}
