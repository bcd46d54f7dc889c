/*
 * Host interface of the BMP reader module.
 *
 * A host toolkit loads the module, asks it whether a file is a BMP file
 * (TWDLverify_img), hands it an open file with a table of file procedures
 * (TWDLinit_image), obtains the DIB header with its palette
 * (TWDLbuildDIBhead) and then the decoded pixel rows (TWDLopen,
 * TWDLset_row, TWDLread_rows). The module does no file I/O of its own:
 * every open, close, read, seek and byte fetch goes through io_procs.
 *
 * Every operation on an image returns one of the RES_* codes. A
 * failure other than a cancel leaves an error text identifier in the
 * calling thread's error slot; TWDLerror_string turns it into text.
 *
 * Widths: on a 32-bit build every argument is one 32-bit value. On a
 * 64-bit build the values that can carry a pointer or a handle
 * (twdl_value, twdl_handle) are pointer-sized; counts, rows, byte counts,
 * offsets, positions and result codes stay 32-bit.
 *
 * This header compiles as C and as C++.
 */
#ifndef TWDL_BMP_H
#define TWDL_BMP_H

#include <stdint.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Calling convention of the exported operations and of the host's procedures.
 * The 32-bit Windows build uses __stdcall (exports undecorated through the
 * module-definition file); everywhere else it is the platform's default. */
#ifndef TWDL_CALL
#if defined(_WIN32) && !defined(_WIN64)
#define TWDL_CALL __stdcall
#else
#define TWDL_CALL
#endif
#endif

/* Marks the exported operations; the module's build defines TWDL_BUILDING_MODULE.
 * A Windows program linked against the module imports them, so that the
 * address of an operation is its address in the module. */
#ifndef TWDL_EXPORT
#if defined(TWDL_BUILDING_MODULE)
#if defined(_WIN32)
#define TWDL_EXPORT __declspec(dllexport)
#else
#define TWDL_EXPORT __attribute__((visibility("default")))
#endif
#elif defined(_WIN32)
#define TWDL_EXPORT __declspec(dllimport)
#else
#define TWDL_EXPORT
#endif
#endif

/* A value the module passes through without looking into it: the host's
 * file name value, the host's file handle, unused spare arguments. */
typedef intptr_t twdl_value;

/* An image handle: names the module's entry for one image (which holds the
 * memory block of its record). While a call on an image runs, every other
 * call on the same handle (from the host's procedures or another thread)
 * answers RES_BAD_HANDLE and changes nothing. */
typedef uintptr_t twdl_handle;

/* Result codes. */
enum {
    RES_DECLINED = 0,    /* the module does not perform the operation (TWDLrender) */
    RES_OK = 1,          /* success */
    RES_FILE_ERROR = 3,  /* the file cannot be read, or its headers are not acceptable */
    RES_OPEN_ERROR = 4,  /* the file cannot be reopened */
    RES_NO_PRINT = 5,    /* the module does not print (TWDLprint) */
    RES_NO_MEMORY = 6,   /* a memory block cannot be allocated */
    RES_BAD_HANDLE = 8,  /* the image handle does not lead to an image record */
    RES_UNSUPPORTED = 9, /* the image or the request is not supported */
    RES_CANCELLED = 23   /* the host's progress procedure asked to stop */
};

/* Error text identifiers, the ids of the module's string table. */
enum {
    ERR_OPEN = 1,     /* "Cannot open file." */
    ERR_READ = 2,     /* "Error reading from file." */
    ERR_MEMORY = 3,   /* "Unable to allocate memory for image." */
    ERR_HANDLE = 4,   /* "Invalid image handle." */
    ERR_EOF = 5,      /* "Unexpected End of BMP File reached." */
    ERR_PRINT = 6,    /* internal error text for a print request */
    ERR_HEADER = 7,   /* "Invalid BMP header information." */
    ERR_VERSION = 8,  /* "Unsupported BMP version." */
    IDS_FILTER = 1000 /* the module's file-type entry: "description~patterns~" */
};

/* The host's file procedures. The image record keeps the address of the
 * table, so it must stay valid for as long as the image handle exists.
 * Positions count bytes from the start of the file (not from the base that
 * TWDLinit_image is given); read, seek and getc share one position. The
 * procedures run on the thread of the operation that calls them.
 *
 * open(name, mode, file): called only by TWDLopen, for a file that
 *   TWDLclose_keep closed, with the name given to TWDLinit_image and mode 0:
 *   open for reading (the module never writes). Stores the new file value
 *   through file and returns 1; any other result fails TWDLopen with
 *   RES_OPEN_ERROR. Where the new file stands does not matter: TWDLopen
 *   places it. A file value is never 0, which the module takes for "closed".
 * close(file): called once for each file: by TWDLclose_keep and
 *   TWDLclose_image while it is open, and by a TWDLinit_image that fails.
 *   The result is ignored.
 * read(file, buffer, count): reads up to count bytes (count may be 0) and
 *   returns how many, never more than count; a negative result counts as
 *   none. Fewer than count is the end of the file: the module does not ask
 *   again.
 * seek(file, position, whence): whence 0 places the file at position, whence
 *   1 moves it by position (0 or more) from where it stands. Returns the new
 *   position, or -1 when it cannot be reached. The module uses the result of
 *   seek(file, 0, 1) as the file's position and ignores every other. It seeks
 *   to positions up to 2^31 - 1, past the end of the file too (the reads that
 *   follow return fewer bytes).
 * getc(file): the byte at the position, 0..255, and moves past it; any other
 *   value ends the file. Used for run-length codes only. */
typedef int32_t(TWDL_CALL *twdl_open_proc)(twdl_value name, int32_t mode, twdl_value *file);
typedef int32_t(TWDL_CALL *twdl_close_proc)(twdl_value file);
typedef int32_t(TWDL_CALL *twdl_read_proc)(twdl_value file, void *buffer, int32_t count);
typedef int32_t(TWDL_CALL *twdl_seek_proc)(twdl_value file, int32_t position, int32_t whence);
typedef int32_t(TWDL_CALL *twdl_getc_proc)(twdl_value file);

typedef struct io_procs {
    twdl_open_proc open;   /* 1 when opened and a nonzero value was stored through file */
    twdl_close_proc close; /* result ignored */
    twdl_read_proc read;   /* bytes read, never more than count */
    void *unused;          /* never called by the module; may be null */
    twdl_seek_proc seek;   /* the new position, or -1; whence 0: from the start, 1: from here */
    twdl_getc_proc getc;   /* next byte 0..255; any other value means the file has ended */
} io_procs;

/* The header and palette entries of a DIB, as TWDLbuildDIBhead hands them
 * over: on Windows the system's own structures, elsewhere the same names,
 * fields and layout. */
#if !defined(_WIN32)
typedef struct tagBITMAPINFOHEADER {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight; /* negative for a top-down image */
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
} BITMAPINFOHEADER, *PBITMAPINFOHEADER, *LPBITMAPINFOHEADER;

typedef struct tagRGBQUAD {
    uint8_t rgbBlue;
    uint8_t rgbGreen;
    uint8_t rgbRed;
    uint8_t rgbReserved;
} RGBQUAD, *LPRGBQUAD;
#endif

/* The layout the module writes; an array of negative size stops the
 * compilation of a host that would read it otherwise. */
typedef char twdl_bitmapinfoheader_is_40_bytes[sizeof(BITMAPINFOHEADER) == 40 ? 1 : -1];
typedef char twdl_rgbquad_is_4_bytes[sizeof(RGBQUAD) == 4 ? 1 : -1];

/* What TWDLbuildDIBhead hands the host. */
typedef struct dib_info {
    twdl_value user;  /* the host's own; not touched */
    void *header;     /* BITMAPINFOHEADER followed by RGBQUAD entries; see TWDLbuildDIBhead */
    int32_t reserved; /* written with 0 */
    int32_t width;
    int32_t height; /* negative for a top-down image */
} dib_info;

/* Progress procedure: nonzero to go on, 0 to cancel the read. */
typedef int32_t(TWDL_CALL *twdl_progress_proc)(twdl_value arg1, int32_t percent, twdl_value arg3);

/* Progress accounting of TWDLread_rows. done and pending carry over from one
 * call to the next; the host sets their starting values. With proc set,
 * interval and total must be nonzero. */
typedef struct status_info {
    twdl_progress_proc proc; /* null: count bytes, report nothing */
    uint32_t interval;       /* bytes to deliver between two reports */
    uint32_t total;          /* bytes of the whole job, the 100 % mark */
    uint32_t done;           /* bytes counted as reported so far */
    uint32_t pending;        /* bytes delivered since the last report */
    twdl_value proc_arg3;    /* third argument of proc */
    twdl_value proc_arg1;    /* first argument of proc */
} status_info;

/* 1 if bytes start with the signature "BM", else 0. Reads at most two bytes. */
TWDL_EXPORT int32_t TWDL_CALL TWDLverify_img(const unsigned char *bytes, twdl_value spare1,
                                             twdl_value spare2);

/* Takes over the open file (closing it on every failure), validates the file
 * and info headers at base, and stores a new image handle in *handle_out. */
TWDL_EXPORT int32_t TWDL_CALL TWDLinit_image(twdl_value name, twdl_handle *handle_out,
                                             twdl_value file, int32_t base, twdl_value spare,
                                             const io_procs *procs);

/* Reopens the file by name if it is closed and places it at the top row. */
TWDL_EXPORT int32_t TWDL_CALL TWDLopen(twdl_handle image, twdl_value spare);

/* Closes the file and keeps the handle. */
TWDL_EXPORT int32_t TWDL_CALL TWDLclose_keep(twdl_handle image);

/* Closes the file and frees the handle. */
TWDL_EXPORT int32_t TWDL_CALL TWDLclose_image(twdl_handle image);

/* Builds the DIB header. On success info->header points to a block holding a
 * 40-byte BITMAPINFOHEADER (biCompression 0: rows come back decoded) and the
 * palette it declares. The block is a global memory block of the platform
 * layer, handed over locked; it belongs to the host, which frees it with
 * twp_global_free(twp_global_handle(info->header)) (GlobalFree on Windows). */
TWDL_EXPORT int32_t TWDL_CALL TWDLbuildDIBhead(twdl_handle image, dib_info *info);

/* Delivers count rows of row_bytes bytes into buffer (count * row_bytes bytes),
 * skipping skip bytes at the start of each stored row. Within the buffer the
 * lowest row of the strip comes first, except for a top-down image.
 * A whole row is row_bytes equal to the stride of the header that
 * TWDLbuildDIBhead handed over, ((biWidth * biBitCount + 31) / 32) * 4 bytes,
 * with skip 0; a smaller row_bytes, or a skip, reads a window of each row.
 * status may be NULL: no progress is then counted, reported or cancelled.
 *
 * Uncompressed strips continue downwards from where the file stands (TWDLopen
 * places it at the top row); a count equal to the image's height is one read
 * of the whole pixel data, without progress, and for rows delivered as stored
 * (uncompressed, 1 to 24 bits) one read of count * row_bytes bytes as they
 * lie, without skip: only the stride gives rows there. Run-length strips
 * continue upwards from the start of the codes (TWDLopen, TWDLset_row); each
 * row of the buffer holds the stored row's bytes from skip on, 0 past the
 * stored row and for pixels past the image's width.
 * A file that ends early answers RES_FILE_ERROR with ERR_EOF; every byte of
 * the buffer the file did not fill is then 0. A closed file (TWDLclose_keep)
 * answers RES_FILE_ERROR with ERR_READ. A negative count, row_bytes or skip,
 * a buffer of more than 2^31 - 1 bytes, or rows the image does not have from
 * where the file stands answer RES_UNSUPPORTED with ERR_READ. */
TWDL_EXPORT int32_t TWDL_CALL TWDLread_rows(twdl_handle image, void *buffer, int32_t count,
                                            int32_t row_bytes, int32_t skip, status_info *status);

/* Places the file so that the next TWDLread_rows begins at row: counted from
 * the top of an uncompressed image, and from the start of the data (the
 * bottom row) of a run-length image, whose rows 0 to height it accepts. */
TWDL_EXPORT int32_t TWDL_CALL TWDLset_row(twdl_handle image, int32_t row);

/* Checks the handle; writes nothing. */
TWDL_EXPORT int32_t TWDL_CALL TWDLimg_name(twdl_handle image, twdl_value spare);

TWDL_EXPORT int32_t TWDL_CALL TWDLset_ext(twdl_value value, const char *extension);

/* Copies the text of the calling thread's last error (at most size characters
 * including the terminating zero); empty when there is none. */
TWDL_EXPORT int32_t TWDL_CALL TWDLerror_string(char *buffer, int32_t size);

TWDL_EXPORT const char *TWDL_CALL TWDLget_ver(void);

TWDL_EXPORT int32_t TWDL_CALL TWDLprint(twdl_value a, twdl_value b, twdl_value c, twdl_value d);
TWDL_EXPORT int32_t TWDL_CALL TWDLrender(twdl_value a, twdl_value b, twdl_value c, twdl_value d);
TWDL_EXPORT int32_t TWDL_CALL TWDLescape(twdl_value a, twdl_value b, twdl_value c, twdl_value d);
TWDL_EXPORT void TWDL_CALL WEP(twdl_value spare);

/* The operations' function pointer types, for a host that looks them up by
 * name (dlsym, GetProcAddress): the operation's name followed by _fn. */
typedef int32_t(TWDL_CALL *TWDLverify_img_fn)(const unsigned char *bytes, twdl_value spare1,
                                              twdl_value spare2);
typedef int32_t(TWDL_CALL *TWDLinit_image_fn)(twdl_value name, twdl_handle *handle_out,
                                              twdl_value file, int32_t base, twdl_value spare,
                                              const io_procs *procs);
typedef int32_t(TWDL_CALL *TWDLopen_fn)(twdl_handle image, twdl_value spare);
typedef int32_t(TWDL_CALL *TWDLclose_keep_fn)(twdl_handle image);
typedef int32_t(TWDL_CALL *TWDLclose_image_fn)(twdl_handle image);
typedef int32_t(TWDL_CALL *TWDLbuildDIBhead_fn)(twdl_handle image, dib_info *info);
typedef int32_t(TWDL_CALL *TWDLread_rows_fn)(twdl_handle image, void *buffer, int32_t count,
                                             int32_t row_bytes, int32_t skip, status_info *status);
typedef int32_t(TWDL_CALL *TWDLset_row_fn)(twdl_handle image, int32_t row);
typedef int32_t(TWDL_CALL *TWDLimg_name_fn)(twdl_handle image, twdl_value spare);
typedef int32_t(TWDL_CALL *TWDLset_ext_fn)(twdl_value value, const char *extension);
typedef int32_t(TWDL_CALL *TWDLerror_string_fn)(char *buffer, int32_t size);
typedef const char *(TWDL_CALL *TWDLget_ver_fn)(void);
typedef int32_t(TWDL_CALL *TWDLprint_fn)(twdl_value a, twdl_value b, twdl_value c, twdl_value d);
typedef int32_t(TWDL_CALL *TWDLrender_fn)(twdl_value a, twdl_value b, twdl_value c, twdl_value d);
typedef int32_t(TWDL_CALL *TWDLescape_fn)(twdl_value a, twdl_value b, twdl_value c, twdl_value d);
typedef void(TWDL_CALL *WEP_fn)(twdl_value spare);

#ifdef __cplusplus
}
#endif

#endif /* TWDL_BMP_H */
