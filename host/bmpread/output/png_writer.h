// The PNG writer of this build: libpng outside Windows, the imaging
// component's encoder in a Windows build, where the system provides it and
// no libpng comes with the cross compilers.
#ifndef BMPREAD_PNG_WRITER_H
#define BMPREAD_PNG_WRITER_H

#if defined(_WIN32)
#include "png_output_wic.h"
namespace bmpread {
using png_writer = wic_png_output;
// The system's encoder keeps nothing from image to image.
inline void release_png_writer_memory() noexcept {}
}  // namespace bmpread
#else
#include "png_output.h"
namespace bmpread {
using png_writer = png_output;
// Frees the compressors kept for later images.
inline void release_png_writer_memory() noexcept {
    release_kept_compressors();
}
}  // namespace bmpread
#endif

#endif
