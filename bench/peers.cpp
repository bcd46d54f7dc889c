/*
 * Wraps stb_image, SDL2 and gdk-pixbuf behind the same two function shapes, listed in one table.
 * The plain decode functions release the picture at once and report only its size, while the RGB
 * ones also bring it into tightly packed rows for comparison. Each wrapper frees what its library
 * allocated, on failure paths as well.
 */
#include "peers.h"

#include <SDL.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stb_image.h>

#include <cstring>

namespace peers {

namespace {

size_t stb_decode(const uint8_t *file, size_t size) {
    int w = 0, h = 0, channels = 0;
    // The final 0 keeps the channel count stb_image finds in the file, so no conversion is asked
    // for.
    stbi_uc *pixels = stbi_load_from_memory(file, int(size), &w, &h, &channels, 0);
    if (pixels == nullptr) {
        return 0;
    }
    stbi_image_free(pixels);
    return size_t(w) * size_t(h) * size_t(channels);
}

bool stb_rgb(const uint8_t *file, size_t size, std::vector<uint8_t> &rgb) {
    int w = 0, h = 0, channels = 0;
    // Asking for 3 channels forces RGB whatever the file holds; `channels` still reports the
    // file's own count, so the copy below uses 3.
    stbi_uc *pixels = stbi_load_from_memory(file, int(size), &w, &h, &channels, 3);
    if (pixels == nullptr) {
        return false;
    }
    rgb.assign(pixels, pixels + size_t(w) * size_t(h) * 3);
    stbi_image_free(pixels);
    return true;
}

SDL_Surface *sdl_load(const uint8_t *file, size_t size) {
    SDL_RWops *rw = SDL_RWFromConstMem(file, int(size));
    // The 1 makes SDL close `rw` itself, also when loading fails, so it must not be closed here.
    return rw != nullptr ? SDL_LoadBMP_RW(rw, 1) : nullptr;
}

size_t sdl_decode(const uint8_t *file, size_t size) {
    SDL_Surface *surface = sdl_load(file, size);
    if (surface == nullptr) {
        return 0;
    }
    // The pitch counts any padding at the end of a row, so this can exceed width times pixel size.
    const size_t bytes = size_t(surface->pitch) * size_t(surface->h);
    SDL_FreeSurface(surface);
    return bytes;
}

bool sdl_rgb(const uint8_t *file, size_t size, std::vector<uint8_t> &rgb) {
    SDL_Surface *surface = sdl_load(file, size);
    if (surface == nullptr) {
        return false;
    }
    SDL_Surface *converted = SDL_ConvertSurfaceFormat(surface, SDL_PIXELFORMAT_RGB24, 0);
    // The conversion made a surface of its own, so the source can go before the result is checked.
    SDL_FreeSurface(surface);
    if (converted == nullptr) {
        return false;
    }
    const size_t row = size_t(converted->w) * 3;
    rgb.resize(row * size_t(converted->h));
    for (int y = 0; y < converted->h; ++y) {
        // Copied row by row because the surface's pitch may be wider than the packed row.
        std::memcpy(
            rgb.data() + size_t(y) * row,
            static_cast<const uint8_t *>(converted->pixels) + size_t(y) * size_t(converted->pitch),
            row);
    }
    SDL_FreeSurface(converted);
    return true;
}

GdkPixbuf *gdk_load(const uint8_t *file, size_t size) {
    GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_type("bmp", nullptr);
    if (loader == nullptr) {
        return nullptr;
    }
    GdkPixbuf *pixbuf = nullptr;
    const bool written = gdk_pixbuf_loader_write(loader, file, size, nullptr);
    // Close stands first in the condition so that it runs even after a failed write: a loader has
    // to be closed before its last reference is dropped.
    if (gdk_pixbuf_loader_close(loader, nullptr) && written) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf != nullptr) {
            // The loader owns the pixbuf; without this reference, releasing the loader below would
            // free it.
            g_object_ref(pixbuf);
        }
    }
    g_object_unref(loader);
    return pixbuf;
}

size_t gdk_decode(const uint8_t *file, size_t size) {
    GdkPixbuf *pixbuf = gdk_load(file, size);
    if (pixbuf == nullptr) {
        return 0;
    }
    const size_t bytes = gdk_pixbuf_get_byte_length(pixbuf);
    g_object_unref(pixbuf);
    return bytes;
}

bool gdk_rgb(const uint8_t *file, size_t size, std::vector<uint8_t> &rgb) {
    GdkPixbuf *pixbuf = gdk_load(file, size);
    if (pixbuf == nullptr) {
        return false;
    }
    const int w = gdk_pixbuf_get_width(pixbuf);
    const int h = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int rowstride = gdk_pixbuf_get_rowstride(pixbuf);
    const guint8 *pixels = gdk_pixbuf_read_pixels(pixbuf);
    rgb.resize(size_t(w) * size_t(h) * 3);
    uint8_t *out = rgb.data();
    for (int y = 0; y < h; ++y) {
        const guint8 *p = pixels + size_t(y) * size_t(rowstride);
        // Steps by the channel count, so an alpha byte is skipped when there is one.
        for (int x = 0; x < w; ++x, p += channels) {
            *out++ = p[0];
            *out++ = p[1];
            *out++ = p[2];
        }
    }
    g_object_unref(pixbuf);
    return true;
}

}  // namespace

const std::vector<peer> &all() {
    static const std::vector<peer> list = {
        {"stb_image", false, true, stb_decode, stb_rgb},
        {"SDL2", true, false, sdl_decode, sdl_rgb},
        {"gdk-pixbuf", true, true, gdk_decode, gdk_rgb},
    };
    return list;
}

void init() {
    // Tells SDL that the program has its own `main`, and so must come before `SDL_Init`. The 0
    // starts no subsystem; surfaces in memory need none.
    SDL_SetMainReady();
    SDL_Init(0);
}

}  // namespace peers
