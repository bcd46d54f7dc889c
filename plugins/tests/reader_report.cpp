// Reads files through gdk-pixbuf and through QImageReader, with whatever
// loaders and plugins the environment gives them, and prints one line per
// file and toolkit: what came back, the digest of its pixels (RGB, top row
// first, as bmpread --digest), how many of its rows are those of a
// reference file (FILE=REFERENCE, the complete file that FILE was cut from)
// as the module reads it, and how many are all black.
// scripts/compare-toolkit-readers.sh runs it with the toolkits' own readers
// and with ours.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"
#include "twdl_host.h"

namespace {

using rgb_rows = std::vector<std::vector<uint8_t>>;

// Decodes the file through the host library into tightly packed RGB rows, top row first. An error
// at any point gives an empty result, even when some rows had already come, and same_rows then
// counts 0.
rgb_rows module_rows(const std::string &file) {
    // Loaded at the first call and kept for the later files.
    static const twhost::module module(TWDL_TEST_MODULE);
    rgb_rows rows;
    try {
        twhost::image image(module, std::make_shared<twhost::file_source>(file));
        twhost::row_reader reader(image, twhost::read_request{});
        while (const uint8_t *row = reader.next()) {
            rows.emplace_back(size_t(image.info().width) * 3);
            twhost::to_rgb(image.info(), row, image.info().width, rows.back().data());
        }
    } catch (const twhost::error &) {
        rows.clear();
    }
    return rows;
}

// Compares rows at the same index and does not search for shifted ones. Only the first three bytes
// of a pixel count: with 4 channels, pixel 2 is at bytes 8 to 10 here and at bytes 6 to 8 of the
// reference row. Rows beyond the shorter of the two images are not counted.
int same_rows(const rgb_rows &reference, const uint8_t *pixels, int width, int height,
              size_t stride, int channels) {
    int same = 0;
    for (int y = 0; y < height && size_t(y) < reference.size(); ++y) {
        const uint8_t *row = pixels + size_t(y) * stride;
        // A row of another width is unequal at once, which also keeps the loop below from reading
        // past the reference row.
        bool equal = reference[size_t(y)].size() == size_t(width) * 3;
        for (int x = 0; equal && x < width; ++x) {
            for (int c = 0; c < 3; ++c) {
                equal = equal && row[size_t(x) * size_t(channels) + size_t(c)] ==
                                     reference[size_t(y)][size_t(x) * 3 + size_t(c)];
            }
        }
        same += equal ? 1 : 0;
    }
    return same;
}

// Counts rows whose colour bytes are all 0, whatever their alpha. A row that is black in the
// reference as well is counted both here and in same_rows, so the two numbers can overlap.
int black_rows(const uint8_t *pixels, int width, int height, size_t stride, int channels) {
    int black = 0;
    for (int y = 0; y < height; ++y) {
        const uint8_t *row = pixels + size_t(y) * stride;
        bool all = true;
        for (int x = 0; all && x < width; ++x) {
            const uint8_t *p = row + size_t(x) * size_t(channels);
            all = p[0] == 0 && p[1] == 0 && p[2] == 0;
        }
        black += all ? 1 : 0;
    }
    return black;
}

void line(const char *toolkit, const char *file, const std::string &status, int width, int height,
          const std::string &digest, int same, int black) {
    // A dash fills the digest column when there is no image, so that the column is not left empty.
    std::printf("%s\t%s\t%s\t%dx%d\t%s\t%d\t%d\n", toolkit, file, status.c_str(), width, height,
                digest.empty() ? "-" : digest.c_str(), same, black);
}

void with_gdk_pixbuf(const char *file, const rgb_rows &reference) {
    GError *error = nullptr;
    GdkPixbufLoader *loader = gdk_pixbuf_loader_new();
    const testbmp::bytes bytes = plugintest::read_file(file);
    bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) != FALSE;
    // The loader has to be closed before its last reference goes, even after a failed write, so
    // the call stands in front of "&& ok". A GError that is already set must not be passed again,
    // hence the null pointer. The earlier failure still decides the result.
    ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) != FALSE && ok;
    std::string status = ok ? "ok" : "error";
    if (error != nullptr) {
        status += std::string(": ") + error->message;
        g_clear_error(&error);
    }
    GdkPixbufFormat *format = gdk_pixbuf_loader_get_format(loader);
    // The name is a fresh copy that g_free releases; g_free accepts null, the case where no loader
    // recognised the file.
    gchar *name = format != nullptr ? gdk_pixbuf_format_get_name(format) : nullptr;
    status += std::string(" [") + (name != nullptr ? name : "no loader") + "]";
    g_free(name);
    // Borrowed from the loader, so the loader is released only after the pixels have been
    // measured. It is asked for even after an error, since a broken file can leave a partly filled
    // image.
    GdkPixbuf *p = gdk_pixbuf_loader_get_pixbuf(loader);
    if (p == nullptr) {
        line("gdk-pixbuf", file, status, 0, 0, "", 0, 0);
    } else {
        const int w = gdk_pixbuf_get_width(p), h = gdk_pixbuf_get_height(p);
        const auto stride = size_t(gdk_pixbuf_get_rowstride(p));
        const int channels = gdk_pixbuf_get_n_channels(p);
        const guint8 *px = gdk_pixbuf_read_pixels(p);
        status += gdk_pixbuf_get_has_alpha(p) ? " RGBA" : " RGB";
        line("gdk-pixbuf", file, status, w, h, plugintest::rgb_digest(px, w, h, stride, channels),
             same_rows(reference, px, w, h, stride, channels),
             black_rows(px, w, h, stride, channels));
    }
    g_object_unref(loader);
}

void with_qt(const char *file, const rgb_rows &reference) {
    QImageReader reader(QString::fromLocal8Bit(file));
    QImage image;
    // A failed read may still leave an image, so isNull() below, and not this result, decides
    // whether there are pixels to measure.
    const bool ok = reader.read(&image);
    const QString served_by = image.text("Reader");
    std::string status = ok ? "ok" : "error: " + reader.errorString().toStdString();
    if (!reader.text("Error").isEmpty()) {
        status += " (" + reader.text("Error").toStdString() + ")";
    }
    status += served_by.isEmpty() ? " [Qt's reader]" : " [" + served_by.toStdString() + "]";
    if (image.isNull()) {
        line("qt", file, status, 0, 0, "", 0, 0);
        return;
    }
    // Gives three bytes a pixel whatever the format was, but with padded scan lines, so the stride
    // goes along.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    const auto stride = size_t(rgb.bytesPerLine());
    line("qt", file, status, rgb.width(), rgb.height(),
         plugintest::rgb_digest(rgb.constBits(), rgb.width(), rgb.height(), stride, 3),
         same_rows(reference, rgb.constBits(), rgb.width(), rgb.height(), stride, 3),
         black_rows(rgb.constBits(), rgb.width(), rgb.height(), stride, 3));
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    for (int i = 1; i < argc; ++i) {
        std::string file = argv[i];
        std::string reference = file;
        // "cut.bmp=full.bmp" gives cut.bmp as the file and full.bmp as the reference. The
        // reference is copied out before resize() drops it. Without "=", a file is its own
        // reference.
        const size_t equals = file.find('=');
        if (equals != std::string::npos) {
            reference = file.substr(equals + 1);
            file.resize(equals);
        }
        const rgb_rows rows = module_rows(reference);
        with_gdk_pixbuf(file.c_str(), rows);
        with_qt(file.c_str(), rows);
    }
    return 0;
}
