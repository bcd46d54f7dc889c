// The gdk-pixbuf loader: BMP files read through the BMP reader module, and
// pixbufs saved as BMP files.
//
// A whole file is read from its FILE as the module asks for it; incremental
// data goes to an incremental_reader, which decodes the bytes as they come.
// Both hand rows in file order to one sink: they become RGB (RGBA for 32-bit
// rows with alpha) in the pixbuf, reported through the updated callback
// strip by strip.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <cstdio>
#include <exception>
#include <new>

#include "incremental.h"
#include "plugin_common.h"
#include "save.h"
#include "stdio_source.h"

namespace {

void free_pixels(guchar *pixels, gpointer) {
    g_free(pixels);
}

// The application's callbacks may call the loader again. A write from one
// is refused: the reading is in the middle of a step, on the module's
// coroutine, which cannot take bytes until the step is done. A close from
// one is answered at once; the reading stops when the callback returns, and
// the call under way frees the loader's state.
constexpr char kWriteFromHandler[] = "The BMP loader cannot take data from its own signal handler.";
constexpr char kClosedEarly[] = "The BMP loader was closed before the image was complete.";
constexpr char kClosedDuringWrite[] = "The BMP loader was closed during this write.";

// Thrown after a callback that closed the loader: no callback comes again.
struct closed_by_callback {};

void pixbuf_gone(gpointer data, GObject *);

struct load_context final : twpixbuf::incremental_reader::events {
    GdkPixbufModuleSizeFunc size_func = nullptr;
    GdkPixbufModulePreparedFunc prepared_func = nullptr;
    GdkPixbufModuleUpdatedFunc updated_func = nullptr;
    gpointer user_data = nullptr;

    std::unique_ptr<twhost::module> module;
    std::unique_ptr<twpixbuf::incremental_reader> reader;
    GdkPixbuf *pixbuf = nullptr;
    bool borrowed = false;  // held by the caller, watched here
    twhost::image_info info;
    bool profile_set = false;
    int32_t rows_shown = 0;

    int calls = 0;               // calls of the loader under way
    bool closed_inside = false;  // a callback closed the loader
    bool refused_write = false;  // a callback wrote to it
    bool let_go = false;         // the pixbuf went during a call

    ~load_context() override {
        // The coroutine, stopped, may still deliver rows to the pixbuf.
        reader.reset();
        if (pixbuf != nullptr && borrowed) {
            g_object_weak_unref(G_OBJECT(pixbuf), pixbuf_gone, this);
        } else if (pixbuf != nullptr) {
            g_object_unref(pixbuf);
        }
    }

    bool header(const twhost::image_info &header_info) override {
        info = header_info;
        if (size_func != nullptr) {
            // The caller may ask for another size; gdk-pixbuf scales the
            // finished image to it. A size of 0 asks for no pixels at all.
            gint width = info.width;
            gint height = info.height;
            size_func(&width, &height, user_data);
            check_open();
            if (width == 0 || height == 0) {
                return false;
            }
        }
        // Rows a truncated file never delivers stay black (and transparent):
        // zeroed memory, which for a large image the system hands out as
        // such, where clearing it would cost a pass over the whole image.
        const bool alpha = twplugin::has_alpha(info);
        const int channels = alpha ? 4 : 3;
        const int64_t rowstride = (int64_t(info.width) * channels + 3) / 4 * 4;
        if (rowstride > G_MAXINT) {
            throw std::bad_alloc();
        }
        auto *pixels =
            static_cast<guchar *>(g_try_malloc0_n(size_t(info.height), size_t(rowstride)));
        if (pixels == nullptr) {
            throw std::bad_alloc();
        }
        pixbuf = gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, alpha, 8, info.width,
                                          info.height, int(rowstride), free_pixels, nullptr);
        if (pixbuf == nullptr) {
            g_free(pixels);
            throw std::bad_alloc();
        }
        set_profile(info.colour);
        if (prepared_func != nullptr) {
            prepared_func(pixbuf, nullptr, user_data);
            borrow();
            check_open();
        }
        return true;
    }

    // gdk-pixbuf's loader holds the pixbuf from the prepared callback until
    // it is finalized, and never stops one finalized unclosed: the reading
    // ends when every other holder has let go of the pixbuf, which this one
    // then only watches.
    void borrow() {
        if (g_atomic_int_get(&G_OBJECT(pixbuf)->ref_count) > 1) {
            g_object_weak_ref(G_OBJECT(pixbuf), pixbuf_gone, this);
            g_object_unref(pixbuf);
            borrowed = true;
        }
    }

    void check_open() const {
        if (closed_inside || let_go) {
            throw closed_by_callback{};
        }
    }

    // Every row reached the application.
    bool complete() const { return pixbuf != nullptr && rows_shown >= info.height; }

    // The embedded profile as gdk-pixbuf's own PNG and JPEG loaders give
    // it: the option "icc-profile", base64, for colour-managed viewers. A
    // profile after the pixels is set once the whole file has come.
    void set_profile(const twhost::colour_info &colour) {
        if (profile_set || pixbuf == nullptr || colour.profile.empty()) {
            return;
        }
        gchar *text = g_base64_encode(colour.profile.data(), colour.profile.size());
        gdk_pixbuf_set_option(pixbuf, "icc-profile", text);
        g_free(text);
        profile_set = true;
    }
    void finish() { reader->finish(); }

    void rows(int32_t first, int32_t count, const uint8_t *data) override {
        if (pixbuf == nullptr) {
            return;
        }
        guchar *pixels = gdk_pixbuf_get_pixels(pixbuf);
        const auto rowstride = size_t(gdk_pixbuf_get_rowstride(pixbuf));
        for (int32_t k = 0; k < count; ++k) {
            const int32_t stored = first + k;
            const int32_t y = info.top_down ? stored : info.height - 1 - stored;
            twplugin::stored_to_rgb(info, data + size_t(k) * size_t(info.stride),
                                    pixels + size_t(y) * rowstride);
        }
    }

    void shown(int32_t first, int32_t count) override {
        check_open();
        rows_shown += count;
        if (updated_func != nullptr) {
            const int32_t top = info.top_down ? first : info.height - first - count;
            updated_func(pixbuf, 0, top, info.width, count, user_data);
            check_open();
        }
    }
};

void pixbuf_gone(gpointer data, GObject *) {
    auto *context = static_cast<load_context *>(data);
    context->pixbuf = nullptr;
    if (context->calls == 0) {
        delete context;
    } else {
        // Its loader was finalized from a callback: none is called again.
        context->let_go = true;
    }
}

// The first error of a call stands.
void report(GError **error, GdkPixbufError code, const char *text) {
    if (error == nullptr || *error == nullptr) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, code, text);
    }
}

// The answer of a call during which a callback closed the loader (`writing`:
// a write), once the callback has returned.
gboolean closed_during(const load_context &context, bool writing, GError **error) {
    if (context.refused_write) {
        report(error, GDK_PIXBUF_ERROR_FAILED, kWriteFromHandler);
        return FALSE;
    }
    if (writing) {
        report(error, GDK_PIXBUF_ERROR_FAILED, kClosedDuringWrite);
        return FALSE;
    }
    if (!context.complete()) {
        report(error, GDK_PIXBUF_ERROR_FAILED, kClosedEarly);
        return FALSE;
    }
    return TRUE;
}

// Runs an action of the loader; false with the error set when it fails.
// Nothing thrown goes on into gdk-pixbuf.
template <class F>
gboolean guarded(GError **error, F action) {
    try {
        action();
        return TRUE;
    } catch (const closed_by_callback &) {
        // Answered by the caller, which knows what was closed.
        return FALSE;
    } catch (const std::bad_alloc &) {
        report(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "Not enough memory to load the image.");
    } catch (const twhost::error &e) {
        GdkPixbufError code = GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
        if (e.result() == RES_NO_MEMORY) {
            code = GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY;
        } else if (e.result() == RES_UNSUPPORTED) {
            code = GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
        }
        report(error, code, e.what());
    } catch (const std::exception &e) {
        // A thread that cannot be started is a shortage too.
        report(
            error,
            twhost::is_shortage(e) ? GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY : GDK_PIXBUF_ERROR_FAILED,
            e.what());
    } catch (...) {
        report(error, GDK_PIXBUF_ERROR_FAILED, "The BMP reader failed.");
    }
    return FALSE;
}

// A module that cannot be loaded throws std::runtime_error: no image of this
// kind can be read.
std::unique_ptr<load_context> new_context() {
    auto context = std::make_unique<load_context>();
    try {
        context->module = twplugin::load_module();
    } catch (const twhost::error &e) {
        throw std::runtime_error(e.what());
    }
    return context;
}

gpointer begin_load(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                    GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError **error) {
    std::unique_ptr<load_context> context;
    if (!guarded(error, [&] {
            context = new_context();
            context->reader =
                std::make_unique<twpixbuf::incremental_reader>(*context->module, *context);
        })) {
        return nullptr;
    }
    context->size_func = size_func;
    context->prepared_func = prepared_func;
    context->updated_func = updated_func;
    context->user_data = user_data;
    return context.release();
}

gboolean load_increment(gpointer data, const guchar *buf, guint size, GError **error) {
    auto *context = static_cast<load_context *>(data);
    if (context->calls > 0) {
        context->refused_write = true;
        report(error, GDK_PIXBUF_ERROR_FAILED, kWriteFromHandler);
        return FALSE;
    }
    ++context->calls;
    const gboolean ok = guarded(error, [&] { context->reader->add(buf, size); });
    --context->calls;
    if (context->closed_inside) {
        // gdk-pixbuf, which the close marked closed, never stops it again.
        const std::unique_ptr<load_context> owner(context);
        return closed_during(*context, true, error);
    }
    if (context->let_go) {
        // Left for a close, if one comes.
        report(error, GDK_PIXBUF_ERROR_FAILED, kClosedDuringWrite);
        return FALSE;
    }
    return ok;
}

gboolean stop_load(gpointer data, GError **error) {
    auto *context = static_cast<load_context *>(data);
    if (context->calls > 0) {
        context->closed_inside = true;
        return closed_during(*context, false, error);
    }
    const std::unique_ptr<load_context> owner(context);
    ++context->calls;
    const gboolean ok = guarded(error, [&] { context->finish(); });
    if (context->closed_inside || context->let_go) {
        return closed_during(*context, false, error);
    }
    return ok;
}

GdkPixbuf *load(FILE *f, GError **error) {
    std::unique_ptr<load_context> context;
    const gboolean ok = guarded(error, [&] {
        context = new_context();
        const off_t base = ftello(f);
        if (base < 0) {
            throw std::runtime_error("Error reading from file.");
        }
        const auto image = twplugin::open_image(*context->module,
                                                std::make_shared<twpixbuf::stdio_source>(f, base));
        context->header(image->info());
        // Forwards, so that the FILE's buffer serves the reads and a seek
        // to where the file stands costs nothing.
        twplugin::read_forwards(*image, [&](int32_t index, const uint8_t *row) {
            context->rows(index, 1, row);
            context->shown(index, 1);
        });
    });
    if (!ok || context->pixbuf == nullptr) {
        return nullptr;
    }
    return GDK_PIXBUF(g_object_ref(context->pixbuf));
}

gboolean write_to_file(const gchar *buf, gsize count, GError **error, gpointer data) {
    if (std::fwrite(buf, 1, count, static_cast<FILE *>(data)) == count) {
        return TRUE;
    }
    report(error, GDK_PIXBUF_ERROR_FAILED, "Could not write to the BMP file.");
    return FALSE;
}

gboolean save_to_callback(GdkPixbufSaveFunc write, gpointer data, GdkPixbuf *pixbuf, gchar **,
                          gchar **, GError **error) {
    bool saved = false;
    const gboolean ok =
        guarded(error, [&] { saved = twpixbuf::save_bmp(pixbuf, write, data, error); });
    return ok && saved ? TRUE : FALSE;
}

gboolean save(FILE *f, GdkPixbuf *pixbuf, gchar **keys, gchar **values, GError **error) {
    return save_to_callback(write_to_file, f, pixbuf, keys, values, error);
}

// Like gdk-pixbuf's own BMP writer, it takes no options.
gboolean is_save_option_supported(const gchar *) {
    return FALSE;
}

}  // namespace

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule *module) {
    module->load = load;
    module->begin_load = begin_load;
    module->stop_load = stop_load;
    module->load_increment = load_increment;
    module->save = save;
    module->save_to_callback = save_to_callback;
    module->is_save_option_supported = is_save_option_supported;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat *info) {
    static GdkPixbufModulePattern signature[] = {
        {const_cast<gchar *>("BM"), nullptr, 100},
        {nullptr, nullptr, 0},
    };
    static const gchar *mime_types[] = {"image/bmp", "image/x-bmp", "image/x-MS-bmp", nullptr};
    static const gchar *extensions[] = {"bmp", nullptr};
    // The name gdk-pixbuf's own BMP loader registers: of two loaders of one
    // name, the one listed last in the loaders cache serves every way in
    // (README, "Which BMP loader serves").
    info->name = const_cast<gchar *>("bmp");
    info->signature = signature;
    info->description = const_cast<gchar *>("BMP image, read by the BMP reader module");
    info->mime_types = const_cast<gchar **>(mime_types);
    info->extensions = const_cast<gchar **>(extensions);
    info->flags = GDK_PIXBUF_FORMAT_WRITABLE | GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = const_cast<gchar *>("Other");
}

}  // extern "C"
