/* Compiled as C (C89 and later) and, through cxx_header_check.cpp, as C++98:
 * the public headers must be valid in both, and a C host can load the module,
 * call its operations through the function pointer types of twdl_bmp.h and
 * read the DIB header through BITMAPINFOHEADER. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "twdl_bmp.h"
#include "twdl_platform.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

/* A 2 x 2 8-bit file with two palette entries. */
/* clang-format off */
static const unsigned char kFile[] = {
    'B', 'M', 70, 0, 0, 0, 0, 0, 0, 0, 62, 0, 0, 0, /* file header */
    40, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0,            /* size, width, height */
    1, 0, 8, 0, 0, 0, 0, 0, 8, 0, 0, 0,             /* planes, bits, compression, image size */
    0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, /* resolution, colours used, important */
    0x10, 0x20, 0x30, 0, 0x40, 0x50, 0x60, 0,       /* palette */
    0, 1, 0, 0, 1, 0, 0, 0                          /* rows */
};
/* clang-format on */

typedef struct memory_file {
    /* Offset of the next byte of kFile to hand out. It stays between 0 and sizeof kFile, because
       mem_seek refuses a target outside that range and the two readers stop at the end. The
       unsigned subtraction in mem_read relies on this. */
    size_t position;
} memory_file;

/* There is only one stream: mem_open rewinds and returns this same object each time, so a second
   open would move the position of the first. */
static memory_file g_file;

static int32_t TWDL_CALL mem_open(twdl_value name, int32_t mode, twdl_value *file) {
    (void)name;
    (void)mode;
    g_file.position = 0;
    *file = (twdl_value)&g_file;
    return 1;
}
static int32_t TWDL_CALL mem_close(twdl_value file) {
    (void)file;
    return 1;
}
/* Copies what is left when fewer than count bytes remain: at position 62 of the 70 bytes, a
   request for 20 returns 8. At the end of the file, or for a count of 0 or less, it returns 0. */
static int32_t TWDL_CALL mem_read(twdl_value file, void *buffer, int32_t count) {
    memory_file *f = (memory_file *)file;
    size_t n = count > 0 ? (size_t)count : 0;
    if (n > sizeof kFile - f->position) {
        n = sizeof kFile - f->position;
    }
    memcpy(buffer, kFile + f->position, n);
    f->position += n;
    return (int32_t)n;
}
/* A whence of 1 counts from the current position, and every other value counts from the start. The
   end itself, 70, is a valid target. A refused seek returns -1 and leaves the position as it was. */
static int32_t TWDL_CALL mem_seek(twdl_value file, int32_t position, int32_t whence) {
    memory_file *f = (memory_file *)file;
    long target = whence == 1 ? (long)f->position + position : (long)position;
    if (target < 0 || target > (long)sizeof kFile) {
        return -1;
    }
    f->position = (size_t)target;
    return (int32_t)target;
}
/* The bytes are unsigned, so a stored 0xFF comes back as 255 and cannot be taken for the -1 that
   marks the end. */
static int32_t TWDL_CALL mem_getc(twdl_value file) {
    memory_file *f = (memory_file *)file;
    return f->position < sizeof kFile ? kFile[f->position++] : -1;
}

#if defined(_WIN32)
/* GetProcAddress's result becomes a typed pointer through the one function
 * type that converts to every other without a warning. */
typedef void (*generic_proc)(void);
#endif

/* Returns 1 so that a caller can report and set the exit status in one expression. */
static int fail(const char *what) {
    fprintf(stderr, "%s\n", what);
    return 1;
}

int main(int argc, char **argv) {
    /* The initialisers go by position because neither C89 nor C++98 has designated ones, so their
       order must follow the members of io_procs. The fourth entry is left null. */
    static const io_procs procs = {mem_open, mem_close, mem_read, NULL, mem_seek, mem_getc};
    /* The declarations and the types agree: a mismatch fails to compile. */
    TWDLverify_img_fn verify_img = &TWDLverify_img;
    TWDLinit_image_fn init_image = &TWDLinit_image;
    TWDLbuildDIBhead_fn build_dib_head = &TWDLbuildDIBhead;
    TWDLclose_image_fn close_image = &TWDLclose_image;
    TWDLget_ver_fn get_ver = &TWDLget_ver;
    TWDLopen_fn open_image = &TWDLopen;
    TWDLclose_keep_fn close_keep = &TWDLclose_keep;
    TWDLread_rows_fn read_rows = &TWDLread_rows;
    TWDLset_row_fn set_row = &TWDLset_row;
    TWDLimg_name_fn img_name = &TWDLimg_name;
    TWDLset_ext_fn set_ext = &TWDLset_ext;
    TWDLerror_string_fn error_string = &TWDLerror_string;
    TWDLprint_fn print = &TWDLprint;
    TWDLrender_fn render = &TWDLrender;
    TWDLescape_fn escape = &TWDLescape;
    WEP_fn wep = &WEP;
    const unsigned char bm[2] = {'B', 'M'};
    twdl_handle image = 0;
    twdl_value file = 0;
    dib_info info;
    const BITMAPINFOHEADER *header;
    const RGBQUAD *palette;
    int failed = 0;
#if defined(_WIN32)
    /* GetModuleHandleA finds a module that is already in the process and adds no reference to it,
       which is why this branch has no release at the end. */
    HMODULE module = GetModuleHandleA("twdl_bmp.dll");
    (void)argc;
    (void)argv;
    if (module == NULL) {
        return fail("the module is not loaded");
    }
    /* From here on these five pointers hold addresses looked up by name, so the calls below go
       through the exports and not through the linked declarations. */
    verify_img = (TWDLverify_img_fn)(generic_proc)GetProcAddress(module, "TWDLverify_img");
    init_image = (TWDLinit_image_fn)(generic_proc)GetProcAddress(module, "TWDLinit_image");
    build_dib_head = (TWDLbuildDIBhead_fn)(generic_proc)GetProcAddress(module, "TWDLbuildDIBhead");
    close_image = (TWDLclose_image_fn)(generic_proc)GetProcAddress(module, "TWDLclose_image");
    get_ver = (TWDLget_ver_fn)(generic_proc)GetProcAddress(module, "TWDLget_ver");
#else
    void *module;
    /* argc is tested first, so argv[1] is read only when it is there. RTLD_NOW makes an unresolved
       function fail here and not at a later call. */
    if (argc != 2 || (module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL)) == NULL) {
        return fail("usage: c_header_check MODULE");
    }
    /* The form dlsym's description gives for a function's address. */
    *(void **)&verify_img = dlsym(module, "TWDLverify_img");
    *(void **)&init_image = dlsym(module, "TWDLinit_image");
    *(void **)&build_dib_head = dlsym(module, "TWDLbuildDIBhead");
    *(void **)&close_image = dlsym(module, "TWDLclose_image");
    *(void **)&get_ver = dlsym(module, "TWDLget_ver");
#endif
    (void)open_image;
    (void)close_keep;
    (void)read_rows;
    (void)set_row;
    (void)img_name;
    (void)set_ext;
    (void)error_string;
    (void)print;
    (void)render;
    (void)escape;
    (void)wep;
    if (verify_img == NULL || init_image == NULL || build_dib_head == NULL || close_image == NULL ||
        get_ver == NULL) {
        return fail("an operation is missing");
    }
    /* The header is read below through a plain cast, so padding anywhere in these structures would
       shift the fields. Offset 14 is three 4-byte fields and one 2-byte field. */
    if (offsetof(BITMAPINFOHEADER, biBitCount) != 14 ||
        offsetof(BITMAPINFOHEADER, biClrImportant) != 36 || offsetof(RGBQUAD, rgbRed) != 2) {
        return fail("the structures do not have the layout of the file");
    }
    if (verify_img(bm, 0, 0) != 1 || strcmp(get_ver(), "Bitmap File Reader V1.0") != 0 ||
        TWDLprint(0, 0, 0, 0) != RES_NO_PRINT) {
        return fail("unexpected answer from the module");
    }
    /* Clearing info first makes the null test on info.header mean something if the module leaves
       it unset. */
    memset(&info, 0, sizeof info);
    mem_open(0, 0, &file);
    /* The operands run left to right, so the header is built only from a handle that
       TWDLinit_image has filled in. */
    if (init_image(0, &image, file, 0, 0, &procs) != RES_OK ||
        build_dib_head(image, &info) != RES_OK || info.header == NULL) {
        return fail("the module did not build the header");
    }
    /* Adding 1 to the header pointer steps over its 40 bytes to the palette that follows. */
    header = (const BITMAPINFOHEADER *)info.header;
    palette = (const RGBQUAD *)(header + 1);
    if (header->biSize != 40 || header->biWidth != 2 || header->biHeight != 2 ||
        header->biPlanes != 1 || header->biBitCount != 8 || header->biCompression != 0) {
        /* A wrong field is recorded without returning, so the palette is still checked and the
           block, image and module are still released. */
        failed = fail("unexpected header fields");
    }
    if (palette[1].rgbBlue != 0x40 || palette[1].rgbGreen != 0x50 || palette[1].rgbRed != 0x60 ||
        palette[1].rgbReserved != 0) {
        failed = fail("unexpected palette entry");
    }
    /* The caller frees the header block, through the handle recovered from its address. header and
       palette point into it and must not be used afterwards. */
    twp_global_free(twp_global_handle(info.header));
    close_image(image);
#if !defined(_WIN32)
    /* The module goes last, since close_image is code inside it. */
    dlclose(module);
#endif
    return failed;
}
