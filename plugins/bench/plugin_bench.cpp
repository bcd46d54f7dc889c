// One load of a file through a toolkit, for plugins/bench/run.sh, which runs
// it in a process of its own for each measurement and sets the environment
// that chooses the loader (GDK_PIXBUF_MODULE_FILE, QT_PLUGIN_PATH):
//   plugin_bench gen DIR           writes the benchmark's files into DIR
//   plugin_bench pixbuf-file FILE  gdk_pixbuf_new_from_file
//   plugin_bench pixbuf-feed FILE  a GdkPixbufLoader fed 64 KiB at a time
//   plugin_bench qt FILE           QImageReader::read
// A load prints which reader served it and the image's size; it exits 1 when
// it fails.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bmp_writer.h"

namespace {

bool write(const std::string &path, const testbmp::bytes &bytes) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    bool ok = f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f != nullptr && std::fclose(f) != 0) {
        ok = false;
    }
    std::printf("%s %zu bytes\n", path.c_str(), bytes.size());
    return ok;
}

// An 8000 x 8000 24-bit file, and a 3000 x 3000 RLE8 one of runs and
// literal stretches.
int generate(const std::string &dir) {
    {
        const int32_t side = 8000;
        testbmp::bmp_layout l;
        l.width = side;
        l.height = side;
        l.bits = 24;
        const int32_t stride = testbmp::stride_of(24, side);
        l.pixels.resize(size_t(stride) * size_t(side));
        for (int32_t y = 0; y < side; ++y) {
            uint8_t *row = l.pixels.data() + size_t(y) * size_t(stride);
            for (int32_t x = 0; x < side * 3; ++x) {
                row[x] = uint8_t(x * 7 + y * 13 + (x ^ y));
            }
        }
        if (!write(dir + "/24bit-8000.bmp", testbmp::make_bmp(l))) {
            return 1;
        }
    }
    {
        const int32_t side = 3000;
        std::vector<testbmp::bytes> rows(size_t(side), testbmp::bytes(size_t(side), 0));
        for (int32_t y = 0; y < side; ++y) {
            for (int32_t x = 0; x < side; ++x) {
                // Runs of 1 to 16 pixels: run-length and absolute codes mixed.
                const int32_t run = x / (1 + (y + x / 64) % 16);
                rows[size_t(y)][size_t(x)] = uint8_t(run * 31 + y);
            }
        }
        testbmp::bmp_layout l;
        l.width = side;
        l.height = side;
        l.bits = 8;
        l.compression = twbmp::kCompressionRle8;
        l.palette = testbmp::grey_palette(256);
        l.pixels = testbmp::encode_rle8(rows);
        if (!write(dir + "/rle8-3000.bmp", testbmp::make_bmp(l))) {
            return 1;
        }
    }
    return 0;
}

std::string description(GdkPixbufFormat *format) {
    if (format == nullptr) {
        return "none";
    }
    gchar *text = gdk_pixbuf_format_get_description(format);
    std::string copy = text;
    g_free(text);
    return copy;
}

int report(GdkPixbuf *pixbuf, const std::string &reader, GError *error) {
    if (pixbuf == nullptr) {
        std::fprintf(stderr, "%s\n", error != nullptr ? error->message : "no image");
        return 1;
    }
    std::printf("%s: %d x %d\n", reader.c_str(), gdk_pixbuf_get_width(pixbuf),
                gdk_pixbuf_get_height(pixbuf));
    return 0;
}

int pixbuf_file(const char *path) {
    GError *error = nullptr;
    GdkPixbuf *pixbuf = gdk_pixbuf_new_from_file(path, &error);
    const int result =
        report(pixbuf, description(gdk_pixbuf_get_file_info(path, nullptr, nullptr)), error);
    if (pixbuf != nullptr) {
        g_object_unref(pixbuf);
    }
    g_clear_error(&error);
    return result;
}

int pixbuf_feed(const char *path) {
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        return 1;
    }
    GError *error = nullptr;
    GdkPixbufLoader *loader = gdk_pixbuf_loader_new();
    static guchar chunk[64 * 1024];
    bool ok = true;
    size_t n;
    while (ok && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
        ok = gdk_pixbuf_loader_write(loader, chunk, n, &error) != FALSE;
    }
    std::fclose(f);
    ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) != FALSE && ok;
    const int result = report(ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr,
                              description(gdk_pixbuf_loader_get_format(loader)), error);
    g_object_unref(loader);
    g_clear_error(&error);
    return result;
}

int qt(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // Both readers' images are past Qt's default limit of 128 MB.
    QImageReader::setAllocationLimit(0);
    QImageReader reader(QString::fromLocal8Bit(argv[2]));
    const QImage image = reader.read();
    if (image.isNull()) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(reader.errorString()));
        return 1;
    }
    // Only our plugin sets this key.
    const QString ours = image.text("Reader");
    std::printf("%s: %d x %d\n", ours.isEmpty() ? "Qt's own reader" : qUtf8Printable(ours),
                image.width(), image.height());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "gen") == 0) {
        return generate(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "pixbuf-file") == 0) {
        return pixbuf_file(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "pixbuf-feed") == 0) {
        return pixbuf_feed(argv[2]);
    }
    if (argc == 3 && std::strcmp(argv[1], "qt") == 0) {
        return qt(argc, argv);
    }
    std::fprintf(stderr, "usage: %s gen DIR | pixbuf-file FILE | pixbuf-feed FILE | qt FILE\n",
                 argv[0]);
    return 2;
}
