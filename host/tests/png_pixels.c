/* Decodes a PNG with libpng to 8-bit RGB and compares it with the raw RGB
 * pixels it must hold, or with --write stores them; prints the form the file
 * was written in. Given file.alpha, the alpha values (a byte a pixel, 255
 * where the file has none) are compared with it or stored there; without
 * it, every pixel must be opaque. */
#include <png.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Streams the PNG one row at a time, with libpng converting every form to 8-bit RGB or RGBA, and
   handles the raw files pixel by pixel in step with it. The same loop serves both modes: it either
   writes each pixel or reads the expected one and stops at the first difference. After the last
   row, comparing mode also checks that the raw files have nothing left. The exit status is 0 on
   success, 1 on a failure or mismatch and 2 on wrong usage. */
int main(int argc, char **argv) {
    /* Exactly 0 or 1, because it also serves as a number: it is added to the argument counts and
       to argv. */
    const int write = argc > 1 && strcmp(argv[1], "--write") == 0;
    if (argc != 3 + write && argc != 4 + write) {
        fprintf(stderr, "usage: png_pixels [--write] file.png file.rgb [file.alpha]\n");
        return 2;
    }
    const int with_alpha = argc == 4 + write;
    /* Skips --write, so that argv[1] is the PNG and argv[2] the RGB file in both modes. */
    argv += write;
    FILE *f = fopen(argv[1], "rb");
    if (f == NULL) {
        perror(argv[1]);
        return 1;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    png_infop info = png_create_info_struct(png);
    /* No error handlers were given, so libpng's own print the message and jump back here. */
    if (setjmp(png_jmpbuf(png))) {
        fprintf(stderr, "%s: libpng cannot read it\n", argv[1]);
        return 1;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const int type = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    printf("%s: %ux%u, %s, %d bits\n", argv[1], (unsigned)width, (unsigned)height,
           type == PNG_COLOR_TYPE_PALETTE     ? "palette"
           : type == PNG_COLOR_TYPE_RGB       ? "RGB"
           : type == PNG_COLOR_TYPE_RGB_ALPHA ? "RGBA"
           : type == PNG_COLOR_TYPE_GRAY      ? "grey"
                                              : "grey and alpha",
           depth);
    png_uint_32 x_res = 0, y_res = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &x_res, &y_res, &unit) != 0) {
        printf("  resolution %u x %u %s\n", (unsigned)x_res, (unsigned)y_res,
               unit == PNG_RESOLUTION_METER ? "pixels per metre" : "(no unit)");
    }
    /* Everything to 8-bit RGB; an alpha channel must be opaque. */
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    /* Must follow the requested conversions and precede the two queries below, which would
       otherwise describe the rows as stored in the file and give a wrong buffer size. */
    png_read_update_info(png, info);
    const size_t channels = png_get_channels(png, info);
    const size_t row_bytes = png_get_rowbytes(png, info);
    unsigned char *row = malloc(row_bytes);
    FILE *r = fopen(argv[2], write ? "wb" : "rb");
    if (row == NULL || r == NULL) {
        perror(argv[2]);
        return 1;
    }
    FILE *a = with_alpha ? fopen(argv[3], write ? "wb" : "rb") : NULL;
    if (with_alpha && a == NULL) {
        perror(argv[3]);
        return 1;
    }
    unsigned char want[3];
    for (png_uint_32 y = 0; y < height; ++y) {
        png_read_row(png, row, NULL);
        for (png_uint_32 x = 0; x < width; ++x) {
            const unsigned char *p = row + x * channels;
            /* After the conversions a pixel has 3 channels, or 4 when the file has alpha or a
               transparency chunk, which png_set_expand turns into alpha. */
            const unsigned char alpha = channels == 4 ? p[3] : 255;
            if (with_alpha) {
                /* Starts equal to alpha so that the comparison below passes when writing, where
                   nothing is read into it. */
                unsigned char want_alpha = alpha;
                if (write ? fwrite(&alpha, 1, 1, a) != 1 : fread(&want_alpha, 1, 1, a) != 1) {
                    fprintf(stderr, "%s: cannot %s %s\n", argv[1], write ? "write" : "read",
                            argv[3]);
                    return 1;
                }
                if (want_alpha != alpha) {
                    fprintf(stderr, "%s: pixel %u, row %u has alpha %u, not %u\n", argv[1],
                            (unsigned)x, (unsigned)y, alpha, want_alpha);
                    return 1;
                }
            }
            if (write) {
                if (fwrite(p, 1, 3, r) != 3) {
                    perror(argv[2]);
                    return 1;
                }
                continue;
            }
            if (fread(want, 1, 3, r) != 3) {
                fprintf(stderr, "%s: more pixels than %s holds\n", argv[1], argv[2]);
                return 1;
            }
            if (memcmp(p, want, 3) != 0) {
                fprintf(stderr, "%s: pixel %u, row %u is %u %u %u, not %u %u %u\n", argv[1],
                        (unsigned)x, (unsigned)y, p[0], p[1], p[2], want[0], want[1], want[2]);
                return 1;
            }
            if (!with_alpha && alpha != 255) {
                fprintf(stderr, "%s: pixel %u, row %u has alpha %u, not opaque\n", argv[1],
                        (unsigned)x, (unsigned)y, alpha);
                return 1;
            }
        }
    }
    if (write) {
        /* Buffered bytes may reach the disk only at fclose, so a full disk can first show here. */
        if (fclose(r) != 0 || (with_alpha && fclose(a) != 0)) {
            perror(argv[2]);
            return 1;
        }
    } else if (fread(want, 1, 1, r) != 0 || (with_alpha && fread(want, 1, 1, a) != 0)) {
        fprintf(stderr, "%s: fewer pixels than %s holds\n", argv[1], argv[2]);
        return 1;
    }
    /* Reads on to the end of the PNG, so damage after the pixels still leads to the error exit
       above. */
    png_read_end(png, NULL);
    return 0;
}
