// What the gdk-pixbuf tests share: owners of the toolkit's objects and the
// digest of a pixbuf's pixels.
#ifndef TWDL_PLUGIN_PIXBUF_SUPPORT_H
#define TWDL_PLUGIN_PIXBUF_SUPPORT_H

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "temp_file.h"
#include "test_support.h"

namespace plugintest {

// A pixbuf_ptr gives up one reference when it goes, so it must be handed one to keep: a borrowed
// pixbuf, such as a loader's, needs g_object_ref first.
struct unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using pixbuf_ptr = std::unique_ptr<GdkPixbuf, unref>;

// Frees its error at the end of the scope. out() does not clear an earlier error, so after a
// failure, pass null to further calls instead.
struct error_ptr {
    GError *error = nullptr;
    error_ptr() = default;
    error_ptr(const error_ptr &) = delete;
    error_ptr &operator=(const error_ptr &) = delete;
    ~error_ptr() { g_clear_error(&error); }
    GError **out() { return &error; }
    std::string text() const { return error != nullptr ? error->message : ""; }
};

// gdk_pixbuf_format_get_name and _get_description hand over copies.
inline std::string take(gchar *text) {
    // Copied before the free; null becomes an empty string.
    std::string copy = text != nullptr ? text : "";
    g_free(text);
    return copy;
}
inline std::string name_of(GdkPixbufFormat *format) {
    return take(gdk_pixbuf_format_get_name(format));
}

inline std::string digest_of(GdkPixbuf *pixbuf) {
    // read_pixels gives a read-only view, where get_pixels could make the pixbuf copy its data.
    // The rowstride goes along because rows may be padded.
    return rgb_digest(gdk_pixbuf_read_pixels(pixbuf), gdk_pixbuf_get_width(pixbuf),
                      gdk_pixbuf_get_height(pixbuf), size_t(gdk_pixbuf_get_rowstride(pixbuf)),
                      gdk_pixbuf_get_n_channels(pixbuf));
}

}  // namespace plugintest

#endif
