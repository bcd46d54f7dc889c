// Every way gdk-pixbuf opens a BMP file, and saving one, with the loaders
// cache that an install form produces (GDK_PIXBUF_MODULE_FILE, made by
// make_install_caches.sh): gdk-pixbuf's own BMP loader and ours are both
// listed, and ours serves. Files that only ours reads tell which served: a
// 2-bit file, which gdk-pixbuf's own loader refuses, and a run-length file,
// to which it gives an alpha channel.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#undef GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gmodule.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "pixbuf_support.h"

namespace {

using plugintest::digest_of;
using plugintest::error_ptr;
using plugintest::pixbuf_ptr;
using testbmp::bytes;

// Both BMP loaders go by the name "bmp", so the tests tell them apart by this description, which
// has to equal our loader's text character for character.
const char kOurDescription[] = "BMP image, read by the BMP reader module";

// The loader's pixbuf once `file` is written to it in pieces and it is closed.
pixbuf_ptr fed(GdkPixbufLoader *loader, const bytes &file, GError **error) {
    // Takes over the caller's reference to the loader and drops it before returning. A null loader
    // is accepted, so a constructor's result can be passed straight in; its error, if it set one,
    // is left as it is.
    bool ok = loader != nullptr;
    for (size_t at = 0; ok && at < file.size(); at += 4096) {
        const size_t n = std::min(size_t(4096), file.size() - at);
        ok = gdk_pixbuf_loader_write(loader, file.data() + at, n, error) != FALSE;
    }
    if (loader == nullptr) {
        return nullptr;
    }
    // The loader is closed even after a failed write, since gdk-pixbuf wants a close before the
    // last unref. The close then gets no error pointer: `error` already holds the write's error,
    // and a GError that is set must not be set again.
    ok = gdk_pixbuf_loader_close(loader, ok ? error : nullptr) != FALSE && ok;
    pixbuf_ptr pixbuf;
    GdkPixbuf *p = gdk_pixbuf_loader_get_pixbuf(loader);
    if (ok && p != nullptr) {
        // The loader owns its pixbuf, so a reference of our own is needed to keep it past the
        // unref below.
        pixbuf.reset(GDK_PIXBUF(g_object_ref(p)));
    }
    g_object_unref(loader);
    return pixbuf;
}

// The routes share one signature so that a single table can hold them; each takes the path or the
// bytes and ignores the other.
pixbuf_ptr by_file(const std::string &path, const bytes &, GError **error) {
    return pixbuf_ptr(gdk_pixbuf_new_from_file(path.c_str(), error));
}

pixbuf_ptr by_file_at_scale(const std::string &path, const bytes &, GError **error) {
    // -1 for both sides asks for no scaling, so the pixels can still be compared with the module's
    // digest.
    return pixbuf_ptr(gdk_pixbuf_new_from_file_at_scale(path.c_str(), -1, -1, TRUE, error));
}

pixbuf_ptr by_content(const std::string &, const bytes &file, GError **error) {
    // With no type named, gdk-pixbuf has to choose the loader from the first bytes written.
    return fed(gdk_pixbuf_loader_new(), file, error);
}

pixbuf_ptr by_type_name(const std::string &, const bytes &file, GError **error) {
    return fed(gdk_pixbuf_loader_new_with_type("bmp", error), file, error);
}

// The MIME type is a template argument, not a parameter, so that each instance is a plain function
// that fits the table of routes. Such an argument must have static storage, hence the arrays
// below.
template <const char *mime>
pixbuf_ptr by_mime_type(const std::string &, const bytes &file, GError **error) {
    return fed(gdk_pixbuf_loader_new_with_mime_type(mime, error), file, error);
}
constexpr char kBmp[] = "image/bmp";
constexpr char kXBmp[] = "image/x-bmp";
constexpr char kXMsBmp[] = "image/x-MS-bmp";

pixbuf_ptr from_stream(const std::string &, const bytes &file, GError **error) {
    // The stream reads the caller's bytes in place and has no function to free them, so `file`
    // must outlive it; the load is finished before the stream is dropped.
    GInputStream *stream =
        g_memory_input_stream_new_from_data(file.data(), gssize(file.size()), nullptr);
    pixbuf_ptr pixbuf(gdk_pixbuf_new_from_stream(stream, nullptr, error));
    g_object_unref(stream);
    return pixbuf;
}

TEST(PixbufRoutes, BothBmpLoadersAreListedAndOursIsNamedForBmpFiles) {
    GSList *formats = gdk_pixbuf_get_formats();
    std::vector<std::string> descriptions;
    for (GSList *f = formats; f != nullptr; f = f->next) {
        auto *format = static_cast<GdkPixbufFormat *>(f->data);
        if (plugintest::name_of(format) == "bmp") {
            descriptions.push_back(plugintest::take(gdk_pixbuf_format_get_description(format)));
            EXPECT_TRUE(gdk_pixbuf_format_is_writable(format));
        }
    }
    // Only the list is freed; the formats in it belong to gdk-pixbuf.
    g_slist_free(formats);
    ASSERT_EQ(descriptions.size(), 2u);
    EXPECT_EQ(std::count(descriptions.begin(), descriptions.end(), kOurDescription), 1);

    for (const char *name : {"2bit.bmp", "8bit.bmp"}) {
        GdkPixbufFormat *info =
            gdk_pixbuf_get_file_info(plugintest::sample_path(name).c_str(), nullptr, nullptr);
        ASSERT_NE(info, nullptr) << name;
        EXPECT_EQ(plugintest::take(gdk_pixbuf_format_get_description(info)), kOurDescription);
    }
}

TEST(PixbufRoutes, EveryWayInIsServedByOurLoader) {
    const struct {
        const char *name;
        pixbuf_ptr (*load)(const std::string &, const bytes &, GError **);
    } routes[] = {
        {"by file", by_file},
        {"by file at a scale", by_file_at_scale},
        {"by content", by_content},
        {"by type name", by_type_name},
        {"by MIME type image/bmp", by_mime_type<kBmp>},
        {"by MIME type image/x-bmp", by_mime_type<kXBmp>},
        {"by MIME type image/x-MS-bmp", by_mime_type<kXMsBmp>},
        {"from a stream", from_stream},
    };
    std::vector<plugintest::built_file> files;
    for (const char *name : {"2bit.bmp", "rle8.bmp", "rle4.bmp"}) {
        files.push_back({name, plugintest::read_file(plugintest::sample_path(name))});
    }
    files.push_back(plugintest::multi_strip_files()[1]);
    for (const auto &file : files) {
        const plugintest::module_answer expected = plugintest::module_reads(file.bytes);
        // A file that the module itself refused would have no digest worth comparing.
        ASSERT_EQ(expected.error, "") << file.name;
        const std::string path = plugintest::write_temporary(file.name, file.bytes);
        for (const auto &route : routes) {
            SCOPED_TRACE(file.name + " " + route.name);
            error_ptr err;
            const pixbuf_ptr p = route.load(path, file.bytes, err.out());
            ASSERT_NE(p, nullptr) << err.text();
            // The digest takes no account of alpha, so a loader that added a channel to a
            // run-length file has to be caught here.
            EXPECT_FALSE(gdk_pixbuf_get_has_alpha(p.get()));
            EXPECT_EQ(digest_of(p.get()), expected.digest);
        }
    }
}

// gdk-pixbuf's own BMP loader, called directly: the reader that checks what
// ours writes.
class stock_loader {
  public:
    // Fills the vtable through the module's own entry point, as gdk-pixbuf does. If the module or
    // the symbol is not found, the vtable stays zeroed, which is what loaded() looks for; decode()
    // must not be called then.
    stock_loader() : module_(g_module_open(TWDL_STOCK_BMP_LOADER, G_MODULE_BIND_LOCAL)) {
        gpointer fill = nullptr;
        if (module_ != nullptr && g_module_symbol(module_, "fill_vtable", &fill)) {
            reinterpret_cast<void (*)(GdkPixbufModule *)>(fill)(&vtable_);
        }
    }
    // The vtable points into the module, so it stays open as long as this object lives. A copy
    // would close it a second time, hence no copying.
    ~stock_loader() {
        if (module_ != nullptr) {
            g_module_close(module_);
        }
    }
    stock_loader(const stock_loader &) = delete;
    stock_loader &operator=(const stock_loader &) = delete;

    bool loaded() const { return vtable_.begin_load != nullptr; }

    // Plays the part of GdkPixbufLoader: begin, one increment with the whole file, stop. The
    // address of `pixbuf` travels through the loader as user data, and on_prepared stores the
    // image there.
    pixbuf_ptr decode(const bytes &file, std::string &error) const {
        GdkPixbuf *pixbuf = nullptr;
        error_ptr err;
        gpointer context = vtable_.begin_load(on_size, on_prepared, on_updated, &pixbuf, err.out());
        if (context == nullptr) {
            error = err.text();
            return nullptr;
        }
        const bool fed_ok =
            vtable_.load_increment(context, file.data(), guint(file.size()), err.out()) != FALSE;
        // stop_load also frees the context, so it is called even when the increment failed, but
        // then without an error pointer, as the error is already set.
        const bool stopped = vtable_.stop_load(context, fed_ok ? err.out() : nullptr) != FALSE;
        // Takes over the reference from on_prepared, so that a partly read image is released on
        // failure.
        pixbuf_ptr owned(pixbuf);
        error = err.text();
        return fed_ok && stopped ? std::move(owned) : nullptr;
    }

  private:
    static void on_size(gint *, gint *, gpointer) {}
    // The loader gives up its own reference when it stops, so one is taken here for decode().
    static void on_prepared(GdkPixbuf *pixbuf, GdkPixbufAnimation *, gpointer data) {
        *static_cast<GdkPixbuf **>(data) = GDK_PIXBUF(g_object_ref(pixbuf));
    }
    static void on_updated(GdkPixbuf *, int, int, int, int, gpointer) {}

    GModule *module_;
    GdkPixbufModule vtable_{};
};

// A pixbuf of every width's row padding, with and without alpha.
pixbuf_ptr pattern(int width, int height, bool alpha) {
    pixbuf_ptr p(gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height));
    guint8 *pixels = gdk_pixbuf_get_pixels(p.get());
    const int channels = gdk_pixbuf_get_n_channels(p.get());
    for (int y = 0; y < height; ++y) {
        // Rows are placed by the rowstride, which may be larger than width * channels; the bytes
        // between are left unset and must not be compared.
        guint8 *row = pixels + size_t(y) * size_t(gdk_pixbuf_get_rowstride(p.get()));
        for (int x = 0; x < width * channels; ++x) {
            // Values wrap at 256: x = 10 in row 0 gives 383, stored as 127. Neighbouring bytes and
            // rows differ, so swapped channels or shifted rows change the digest.
            row[x] = guint8(x * 37 + y * 101 + 13);
        }
    }
    return p;
}

// gdk-pixbuf may hand over the file in several parts, so each is added at the end; TRUE asks for
// more.
gboolean append(const gchar *buf, gsize count, GError **, gpointer data) {
    auto *out = static_cast<bytes *>(data);
    out->insert(out->end(), buf, buf + count);
    return TRUE;
}

gboolean refuse(const gchar *, gsize, GError **error, gpointer) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NO_SPACE, "no room left");
    return FALSE;
}

// Saved as BMP, by gdk-pixbuf's every saving call: gdk-pixbuf's own loader
// and ours read back the pixels, alpha left out as gdk-pixbuf's own writer
// leaves it.
TEST(PixbufSave, SavedFilesReadBackWithTheSamePixels) {
    const stock_loader stock;
    ASSERT_TRUE(stock.loaded()) << TWDL_STOCK_BMP_LOADER;
    for (const bool alpha : {false, true}) {
        // BMP rows are padded to four bytes. At three bytes a pixel, widths 1 to 4 need 1, 2, 3
        // and 0 bytes of padding; 203 gives 609 bytes and 3 of padding.
        for (const int width : {1, 2, 3, 4, 5, 203}) {
            for (const int height : {1, 3}) {
                SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) +
                             (alpha ? " with alpha" : ""));
                const pixbuf_ptr original = pattern(width, height, alpha);
                const std::string want = digest_of(original.get());

                error_ptr err;
                gchar *buffer = nullptr;
                gsize size = 0;
                ASSERT_TRUE(gdk_pixbuf_save_to_buffer(original.get(), &buffer, &size, "bmp",
                                                      err.out(), nullptr))
                    << err.text();
                const bytes saved(buffer, buffer + size);
                g_free(buffer);

                std::string stock_error;
                const pixbuf_ptr by_stock = stock.decode(saved, stock_error);
                ASSERT_NE(by_stock, nullptr) << stock_error;
                EXPECT_EQ(gdk_pixbuf_get_width(by_stock.get()), width);
                EXPECT_EQ(gdk_pixbuf_get_height(by_stock.get()), height);
                EXPECT_EQ(digest_of(by_stock.get()), want);

                const plugintest::module_answer ours = plugintest::module_reads(saved);
                EXPECT_EQ(ours.error, "");
                EXPECT_EQ(ours.digest, want);

                bytes by_callback;
                ASSERT_TRUE(gdk_pixbuf_save_to_callback(original.get(), append, &by_callback, "bmp",
                                                        err.out(), nullptr))
                    << err.text();
                // The other ways of saving must give the same bytes, so the decoding above vouches
                // for them too.
                EXPECT_EQ(by_callback, saved);

                // Only the path is wanted here; the save replaces the empty file.
                const std::string path = plugintest::write_temporary("saved.bmp", {});
                ASSERT_TRUE(
                    gdk_pixbuf_save(original.get(), path.c_str(), "bmp", err.out(), nullptr))
                    << err.text();
                EXPECT_EQ(plugintest::read_file(path), saved);
            }
        }
    }
}

TEST(PixbufSave, AWriteThatFailsFailsTheSave) {
    const pixbuf_ptr original = pattern(7, 5, false);
    error_ptr err;
    EXPECT_FALSE(
        gdk_pixbuf_save_to_callback(original.get(), refuse, nullptr, "bmp", err.out(), nullptr));
    ASSERT_NE(err.error, nullptr);
    // The callback's own error has to arrive with its text unchanged.
    EXPECT_EQ(err.text(), "no room left");

    // A path that goes on below a regular file cannot be opened, whatever rights the test runs
    // with.
    const std::string unwritable = plugintest::write_temporary("saved.bmp", {}) + "/no/such/dir";
    EXPECT_FALSE(gdk_pixbuf_save(original.get(), unwritable.c_str(), "bmp", nullptr, nullptr));
}

}  // namespace
