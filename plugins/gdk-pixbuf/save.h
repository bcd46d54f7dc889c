// Saving a pixbuf as a BMP file, for gdk_pixbuf_save(..., "bmp") and its
// kin, which reach this loader once it serves the format name "bmp".
#ifndef TWDL_PIXBUF_SAVE_H
#define TWDL_PIXBUF_SAVE_H

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace twpixbuf {

// Writes the pixbuf through `write` as gdk-pixbuf's own BMP writer does: a
// 40-byte info header and 24-bit rows, bottom-up, each padded with zeros to
// four bytes; alpha is left out. False with the error set when the image is
// too large for a BMP file or `write` fails (its error stands). Throws
// std::bad_alloc when there is no memory for a row.
bool save_bmp(GdkPixbuf *pixbuf, GdkPixbufSaveFunc write, gpointer data, GError **error);

}  // namespace twpixbuf

#endif
