// The PNG writer of this build: libpng outside Windows, the imaging
// component's encoder in a Windows build, where the system provides it and
// no libpng comes with the cross compilers.
#ifndef BMPREAD_PNG_WRITER_H
#define BMPREAD_PNG_WRITER_H

#if defined(_WIN32)
#include "png_output_wic.h"
namespace bmpread {
using png_writer = wic_png_output;
}
#else
#include "png_output.h"
namespace bmpread {
using png_writer = png_output;
}
#endif

#endif
