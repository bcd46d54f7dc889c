// Compiled as C++98: the public headers must be valid in the oldest C++ a host
// may use, and declare each operation with its function pointer type.
#include "twdl_bmp.h"
#include "twdl_platform.h"

int main() {
    // A mismatch between a declaration and its type fails to compile.
    TWDLverify_img_fn verify_img = &TWDLverify_img;
    TWDLinit_image_fn init_image = &TWDLinit_image;
    TWDLopen_fn open_image = &TWDLopen;
    TWDLclose_keep_fn close_keep = &TWDLclose_keep;
    TWDLclose_image_fn close_image = &TWDLclose_image;
    TWDLbuildDIBhead_fn build_dib_head = &TWDLbuildDIBhead;
    TWDLread_rows_fn read_rows = &TWDLread_rows;
    TWDLset_row_fn set_row = &TWDLset_row;
    TWDLimg_name_fn img_name = &TWDLimg_name;
    TWDLset_ext_fn set_ext = &TWDLset_ext;
    TWDLerror_string_fn error_string = &TWDLerror_string;
    TWDLget_ver_fn get_ver = &TWDLget_ver;
    TWDLprint_fn print = &TWDLprint;
    TWDLrender_fn render = &TWDLrender;
    TWDLescape_fn escape = &TWDLescape;
    WEP_fn wep = &WEP;
    BITMAPINFOHEADER header;
    RGBQUAD entry;
    header.biBitCount = 8;
    entry.rgbRed = 1;
    const unsigned char bm[2] = {'B', 'M'};
    (void)init_image;
    (void)open_image;
    (void)close_keep;
    (void)close_image;
    (void)build_dib_head;
    (void)read_rows;
    (void)set_row;
    (void)img_name;
    (void)set_ext;
    (void)error_string;
    (void)print;
    (void)render;
    (void)escape;
    (void)wep;
    (void)get_ver;
    return verify_img(bm, 0, 0) == 1 && header.biBitCount == 8 && entry.rgbRed == 1 &&
                   sizeof header == 40 && sizeof entry == 4
               ? 0
               : 1;
}
