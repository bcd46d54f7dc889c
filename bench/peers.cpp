/*
 * Runs six image libraries over a BMP file held in memory and hands them out through one table of
 * function pointers. Each library has a decode function, which makes the library's own output and
 * returns its size in bytes, and an rgb function, which repacks the picture as tight top-down RGB
 * for comparison. Where both need the same loading steps, a shared loader returns an object the
 * caller must release. The Pillow pair runs in an embedded interpreter and reports failure until
 * init() has set it up, so init() comes before the first decode.
 */
#include "peers.h"

// Python first: its header must come before the system's.
#include <Python.h>
// clang-format off
#include <FreeImage.h>
// clang-format on
#include <SDL.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stb_image.h>

#include <QImage>
#include <QImageReader>
#include <cstring>
#include <map>

namespace peers {

namespace {

// Passing 0 as the wanted channel count keeps the file's own count. stb_image packs its rows
// without padding, so the size is a plain product: 100 x 50 pixels in 3 channels give 15000 bytes.
size_t stb_decode(const uint8_t *file, size_t size) {
    int w = 0, h = 0, channels = 0;
    stbi_uc *pixels = stbi_load_from_memory(file, int(size), &w, &h, &channels, 0);
    if (pixels == nullptr) {
        return 0;
    }
    stbi_image_free(pixels);
    return size_t(w) * size_t(h) * size_t(channels);
}

bool stb_rgb(const uint8_t *file, size_t size, std::vector<uint8_t> &rgb) {
    int w = 0, h = 0, channels = 0;
    // The last argument forces three channels in the output, but `channels` still receives the
    // file's count. The copy below therefore has to multiply by 3 and not by `channels`.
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
    // The 1 makes SDL close the stream itself, on failure as well as on success, so no path here
    // has to free it.
    return rw != nullptr ? SDL_LoadBMP_RW(rw, 1) : nullptr;
}

size_t sdl_decode(const uint8_t *file, size_t size) {
    SDL_Surface *surface = sdl_load(file, size);
    if (surface == nullptr) {
        return 0;
    }
    // The pitch includes row padding: a 24-bit row of 5 pixels is 15 bytes of colour but counts as
    // 16.
    const size_t bytes = size_t(surface->pitch) * size_t(surface->h);
    SDL_FreeSurface(surface);
    return bytes;
}

bool sdl_rgb(const uint8_t *file, size_t size, std::vector<uint8_t> &rgb) {
    SDL_Surface *surface = sdl_load(file, size);
    if (surface == nullptr) {
        return false;
    }
    // RGB24 names a byte order in memory, red first, whatever the machine's endianness. The result
    // is a separate surface, so the source can go before the result is checked.
    SDL_Surface *converted = SDL_ConvertSurfaceFormat(surface, SDL_PIXELFORMAT_RGB24, 0);
    SDL_FreeSurface(surface);
    if (converted == nullptr) {
        return false;
    }
    const size_t row = size_t(converted->w) * 3;
    rgb.resize(row * size_t(converted->h));
    // Copied row by row because the surface's pitch may be larger than width * 3, while `rgb`
    // holds no padding.
    for (int y = 0; y < converted->h; ++y) {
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
    // The close stands first in the condition so that it runs even after a failed write: a loader
    // must be closed before its last reference goes. Closing also finishes the decode, so the
    // pixbuf is fetched only afterwards.
    if (gdk_pixbuf_loader_close(loader, nullptr) && written) {
        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        if (pixbuf != nullptr) {
            // The loader owns the pixbuf it returns. This extra reference keeps the picture alive
            // past the unref of the loader, and passes to the caller.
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
    // The last row counts without its padding: 5 x 2 RGB pixels with a rowstride of 16 give 16 +
    // 15 = 31 bytes.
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
        // Steps by the pixbuf's own channel count, 3 or 4, and copies the first three, so that an
        // alpha channel is dropped. Each row starts anew from the rowstride, which skips the
        // padding.
        for (int x = 0; x < w; ++x, p += channels) {
            *out++ = p[0];
            *out++ = p[1];
            *out++ = p[2];
        }
    }
    g_object_unref(pixbuf);
    return true;
}

// Qt 6's own reader (QImage), whatever form it chooses for the file.
size_t qt_decode(const uint8_t *file, size_t size) {
    QImage image;
    if (!image.loadFromData(file, int(size), "BMP")) {
        return 0;
    }
    return size_t(image.sizeInBytes());
}

bool qt_rgb(const uint8_t *file, size_t size, std::vector<uint8_t> &rgb) {
    QImage image;
    if (!image.loadFromData(file, int(size), "BMP")) {
        return false;
    }
    // RGB888 is red, green, blue in memory, but QImage aligns each scan line to 4 bytes, hence the
    // copy of `row` bytes a line.
    const QImage converted = image.convertToFormat(QImage::Format_RGB888);
    const size_t row = size_t(converted.width()) * 3;
    rgb.resize(row * size_t(converted.height()));
    for (int y = 0; y < converted.height(); ++y) {
        std::memcpy(rgb.data() + size_t(y) * row, converted.constScanLine(y), row);
    }
    return true;
}

// FreeImage keeps the file's own depth: 16-bit pixels stay 16-bit.
FIBITMAP *freeimage_load(const uint8_t *file, size_t size) {
    // The memory stream reads the caller's buffer in place. The cast only satisfies the signature,
    // since loading does not write to the buffer.
    FIMEMORY *memory = FreeImage_OpenMemory(const_cast<BYTE *>(file), DWORD(size));
    if (memory == nullptr) {
        return nullptr;
    }
    FIBITMAP *bitmap = FreeImage_LoadFromMemory(FIF_BMP, memory, 0);
    // The bitmap holds its own pixels, so the stream can be closed at once, whether or not the
    // load succeeded.
    FreeImage_CloseMemory(memory);
    return bitmap;
}

size_t freeimage_decode(const uint8_t *file, size_t size) {
    FIBITMAP *bitmap = freeimage_load(file, size);
    if (bitmap == nullptr) {
        return 0;
    }
    const size_t bytes = size_t(FreeImage_GetPitch(bitmap)) * FreeImage_GetHeight(bitmap);
    FreeImage_Unload(bitmap);
    return bytes;
}

bool freeimage_rgb(const uint8_t *file, size_t size, std::vector<uint8_t> &rgb) {
    FIBITMAP *bitmap = freeimage_load(file, size);
    if (bitmap == nullptr) {
        return false;
    }
    FIBITMAP *converted = FreeImage_ConvertTo24Bits(bitmap);
    FreeImage_Unload(bitmap);
    if (converted == nullptr) {
        return false;
    }
    // Bottom-up rows of blue, green, red on a little-endian machine.
    const unsigned w = FreeImage_GetWidth(converted), h = FreeImage_GetHeight(converted);
    rgb.resize(size_t(w) * h * 3);
    for (unsigned y = 0; y < h; ++y) {
        const BYTE *src = FreeImage_GetScanLine(converted, int(h - 1 - y));
        uint8_t *dst = rgb.data() + size_t(y) * w * 3;
        for (unsigned x = 0; x < w; ++x) {
            dst[3 * x] = src[3 * x + FI_RGBA_RED];
            dst[3 * x + 1] = src[3 * x + FI_RGBA_GREEN];
            dst[3 * x + 2] = src[3 * x + FI_RGBA_BLUE];
        }
    }
    FreeImage_Unload(converted);
    return true;
}

// Pillow in an embedded Python: each file's bytes become one Python bytes
// object, made once, so that a decode reads them through a BytesIO without a
// copy, as Image.open does on a file in memory.
PyObject *pillow_functions = nullptr;

// Finds the bytes object by the buffer's address alone; `size` counts only when the object is
// made. A file must therefore keep its address and contents for as long as it is decoded here. The
// map owns the objects and never releases them, and callers borrow the reference.
PyObject *python_bytes(const uint8_t *file, size_t size) {
    static std::map<const uint8_t *, PyObject *> made;
    PyObject *&b = made[file];
    if (b == nullptr) {
        b = PyBytes_FromStringAndSize(reinterpret_cast<const char *>(file), Py_ssize_t(size));
    }
    return b;
}

// Calls one of the functions of kPillowSource and returns a new reference, which the caller must
// release, or null. A Python exception becomes null and is cleared, because a pending one would
// disturb the next call into the interpreter.
PyObject *pillow_call(const char *name, const uint8_t *file, size_t size) {
    if (pillow_functions == nullptr) {
        return nullptr;
    }
    PyObject *result = PyObject_CallMethod(pillow_functions, name, "O", python_bytes(file, size));
    if (result == nullptr) {
        PyErr_Clear();
    }
    return result;
}

size_t pillow_decode(const uint8_t *file, size_t size) {
    PyObject *result = pillow_call("decode", file, size);
    if (result == nullptr) {
        return 0;
    }
    const size_t bytes = PyLong_AsSize_t(result);
    Py_DECREF(result);
    return bytes;
}

bool pillow_rgb(const uint8_t *file, size_t size, std::vector<uint8_t> &rgb) {
    PyObject *result = pillow_call("rgb", file, size);
    if (result == nullptr) {
        return false;
    }
    char *data = nullptr;
    Py_ssize_t length = 0;
    // `data` points into the bytes object, so the copy has to be made before the reference is
    // dropped.
    const bool ok = PyBytes_AsStringAndSize(result, &data, &length) == 0;
    if (ok) {
        rgb.assign(data, data + length);
    }
    Py_DECREF(result);
    return ok;
}

// Image.open reads only the header and puts off the pixels, so decode calls load() to make the
// real work happen inside the timed call. convert() loads by itself. The size returned is one byte
// per pixel and band: 100 x 50 gives 5000 for palette indices and 15000 for RGB.
const char *const kPillowSource = R"(
import io
from PIL import Image

def decode(b):
    image = Image.open(io.BytesIO(b))
    image.load()
    return image.width * image.height * len(image.getbands())

def rgb(b):
    return Image.open(io.BytesIO(b)).convert("RGB").tobytes()
)";

// Sets pillow_functions only after the source has run in full. If an earlier step fails, for
// example because Pillow cannot be imported, the pointer stays null and the Pillow peer fails each
// decode while the other peers go on working.
void init_pillow() {
    Py_InitializeEx(0);
    PyObject *module = PyImport_AddModule("twdl_bench_pillow");
    PyObject *globals = module != nullptr ? PyModule_GetDict(module) : nullptr;
    PyObject *builtins = PyEval_GetBuiltins();
    // Names such as len, and the import statement itself, are looked up through __builtins__ in
    // the globals the source runs with.
    if (globals == nullptr || PyDict_SetItemString(globals, "__builtins__", builtins) != 0) {
        PyErr_Clear();
        return;
    }
    PyObject *done = PyRun_String(kPillowSource, Py_file_input, globals, globals);
    if (done == nullptr) {
        PyErr_Print();
        return;
    }
    Py_DECREF(done);
    // PyImport_AddModule returns a borrowed reference; the pointer kept for the rest of the run
    // needs one of its own.
    Py_INCREF(module);
    pillow_functions = module;
}

output channels(int) {
    return output::channels;
}
output own(int) {
    return output::own;
}
// SDL2 widens 1- and 4-bit indices to 8 bits and keeps every other depth.
output sdl_form(int bits) {
    return bits == 1 || bits == 4 ? output::other : output::own;
}
// Qt and Pillow keep palette indices and expand the rest to 8 bits a channel.
output palette_kept(int bits) {
    return bits <= 8 ? output::own : output::channels;
}

}  // namespace

// The list is built on the first call and shared afterwards. It holds only names, flags and
// function pointers, so it can be read before init().
const std::vector<peer> &all() {
    static const std::vector<peer> list = {
        {"stb_image", false, channels, stb_decode, stb_rgb},
        {"SDL2", true, sdl_form, sdl_decode, sdl_rgb},
        {"gdk-pixbuf", true, channels, gdk_decode, gdk_rgb},
        {"Qt", true, palette_kept, qt_decode, qt_rgb},
        {"FreeImage", true, own, freeimage_decode, freeimage_rgb},
        {"Pillow", true, palette_kept, pillow_decode, pillow_rgb},
    };
    return list;
}

void init() {
    // The program has its own main, which SDL did not wrap, so SDL must be told this before
    // SDL_Init. Flag 0 starts no subsystem; loading and converting surfaces needs none.
    SDL_SetMainReady();
    SDL_Init(0);
    FreeImage_Initialise(FALSE);
    // Qt refuses images above 128 MiB by default: an 8192 x 8192 RGB32 image is 256 MiB.
    QImageReader::setAllocationLimit(0);
    init_pillow();
}

}  // namespace peers
