// The gdk-pixbuf loader: BMP files read through the BMP reader module.
//
// Whole-file and incremental loading share one path: the bytes go to an
// incremental_reader, which asks the module for the header and rows as soon
// as the bytes allow; rows become RGB (RGBA for 32-bit rows with alpha) in
// the pixbuf and are reported through the updated callback strip by strip.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#undef GDK_PIXBUF_ENABLE_BACKEND

#include <cstdio>
#include <exception>
#include <new>

#include "incremental.h"
#include "plugin_common.h"

namespace {

struct load_context final : twpixbuf::incremental_reader::events {
    GdkPixbufModuleSizeFunc size_func = nullptr;
    GdkPixbufModulePreparedFunc prepared_func = nullptr;
    GdkPixbufModuleUpdatedFunc updated_func = nullptr;
    gpointer user_data = nullptr;

    std::unique_ptr<twhost::module> module;
    std::unique_ptr<twpixbuf::incremental_reader> reader;
    GdkPixbuf *pixbuf = nullptr;
    twhost::image_info info;
    bool profile_set = false;

    ~load_context() override {
        reader.reset();
        if (pixbuf != nullptr) {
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
            if (width == 0 || height == 0) {
                return false;
            }
        }
        pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, twplugin::has_alpha(info), 8, info.width,
                                info.height);
        if (pixbuf == nullptr) {
            throw std::bad_alloc();
        }
        // Rows a truncated file never delivers stay black (and transparent).
        gdk_pixbuf_fill(pixbuf, 0);
        set_profile(info.colour);
        if (prepared_func != nullptr) {
            prepared_func(pixbuf, nullptr, user_data);
        }
        return true;
    }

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
    void finish() {
        reader->finish();
        if (pixbuf != nullptr && !profile_set) {
            set_profile(reader->colour());
        }
    }

    void rows(int32_t first, int32_t count, const uint8_t *data) override {
        guchar *pixels = gdk_pixbuf_get_pixels(pixbuf);
        const auto rowstride = size_t(gdk_pixbuf_get_rowstride(pixbuf));
        for (int32_t k = 0; k < count; ++k) {
            const int32_t stored = first + k;
            const int32_t y = info.top_down ? stored : info.height - 1 - stored;
            twplugin::stored_to_rgb(info, data + size_t(k) * size_t(info.stride),
                                    pixels + size_t(y) * rowstride);
        }
        if (updated_func != nullptr) {
            const int32_t top = info.top_down ? first : info.height - first - count;
            updated_func(pixbuf, 0, top, info.width, count, user_data);
        }
    }
};

void report(GError **error, GdkPixbufError code, const char *text) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, code, text);
}

// Runs an action of the loader; false with the error set when it fails.
// Nothing thrown goes on into gdk-pixbuf.
template <class F>
gboolean guarded(GError **error, F action) {
    try {
        action();
        return TRUE;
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
        report(error, GDK_PIXBUF_ERROR_FAILED, e.what());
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
    context->reader = std::make_unique<twpixbuf::incremental_reader>(*context->module, *context);
    return context;
}

gpointer begin_load(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                    GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError **error) {
    std::unique_ptr<load_context> context;
    if (!guarded(error, [&] { context = new_context(); })) {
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
    return guarded(error, [&] { context->reader->add(buf, size); });
}

gboolean stop_load(gpointer data, GError **error) {
    std::unique_ptr<load_context> context(static_cast<load_context *>(data));
    return guarded(error, [&] { context->finish(); });
}

GdkPixbuf *load(FILE *f, GError **error) {
    std::unique_ptr<load_context> context;
    const gboolean ok = guarded(error, [&] {
        context = new_context();
        std::vector<uint8_t> bytes;
        uint8_t chunk[64 * 1024];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        if (std::ferror(f)) {
            throw std::runtime_error("Error reading from file.");
        }
        context->reader->add(bytes.data(), bytes.size());
        context->finish();
    });
    if (!ok || context->pixbuf == nullptr) {
        return nullptr;
    }
    return GDK_PIXBUF(g_object_ref(context->pixbuf));
}

}  // namespace

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule *module) {
    module->load = load;
    module->begin_load = begin_load;
    module->stop_load = stop_load;
    module->load_increment = load_increment;
}

G_MODULE_EXPORT void fill_info(GdkPixbufFormat *info) {
    static GdkPixbufModulePattern signature[] = {
        {const_cast<gchar *>("BM"), nullptr, 100},
        {nullptr, nullptr, 0},
    };
    static const gchar *mime_types[] = {"image/bmp", "image/x-bmp", "image/x-MS-bmp", nullptr};
    static const gchar *extensions[] = {"bmp", nullptr};
    info->name = const_cast<gchar *>("twdl-bmp");
    info->signature = signature;
    info->description = const_cast<gchar *>("BMP image, read by the BMP reader module");
    info->mime_types = const_cast<gchar **>(mime_types);
    info->extensions = const_cast<gchar **>(extensions);
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = const_cast<gchar *>("Other");
}

}  // extern "C"
