/* A host in C against the installed module and platform library, found with
 * pkg-config: loads the module, reads a file's header through stdio-based
 * file procedures and frees the header block through the platform layer. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#include "twdl_bmp.h"
#include "twdl_platform.h"

/* Drives the module at run time through function pointers and a table of callbacks over stdio.
   main opens the file itself and hands the FILE pointer on as a twdl_value, which each of the
   other callbacks casts back. The image handle from init_image feeds build_dib_head, whose header
   block is freed before the image is closed; the module is unloaded last, as its functions are
   called until then. */
static int32_t TWDL_CALL host_open(twdl_value name, int32_t mode, twdl_value *file) {
    FILE *f = fopen((const char *)name, "rb");
    (void)mode;
    if (f == NULL) {
        return 0;
    }
    *file = (twdl_value)f;
    return 1;
}
static int32_t TWDL_CALL host_close(twdl_value file) {
    fclose((FILE *)file);
    return 1;
}
static int32_t TWDL_CALL host_read(twdl_value file, void *buffer, int32_t count) {
    /* The test comes before the cast because a negative count would become a huge size_t. A short
       read returns the bytes obtained, so 10 when 54 were asked for and 10 remained. */
    return count > 0 ? (int32_t)fread(buffer, 1, (size_t)count, (FILE *)file) : 0;
}
static int32_t TWDL_CALL host_seek(twdl_value file, int32_t position, int32_t whence) {
    /* Only whence 1 is relative to the current position; other values count from the start of the
       file. */
    if (fseek((FILE *)file, position, whence == 1 ? SEEK_CUR : SEEK_SET) != 0) {
        return -1;
    }
    /* fseek reports only success or failure, so the new position is fetched separately. */
    return (int32_t)ftell((FILE *)file);
}
static int32_t TWDL_CALL host_getc(twdl_value file) {
    return fgetc((FILE *)file);
}

int main(int argc, char **argv) {
    static const io_procs procs = {host_open, host_close, host_read, NULL, host_seek, host_getc};
    void *module;
    TWDLinit_image_fn init_image;
    TWDLbuildDIBhead_fn build_dib_head;
    TWDLclose_image_fn close_image;
    char filter[128];
    twdl_value file;
    twdl_handle image = 0;
    dib_info info = {0};

    /* argc is tested first, so argv[1] is used only when it was given. */
    if (argc != 2 || host_open((twdl_value)argv[1], 0, &file) != 1) {
        return 2;
    }
    module = dlopen(TWDL_BMP_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (module == NULL) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    *(void **)&init_image = dlsym(module, "TWDLinit_image");
    *(void **)&build_dib_head = dlsym(module, "TWDLbuildDIBhead");
    *(void **)&close_image = dlsym(module, "TWDLclose_image");
    if (init_image == NULL || build_dib_head == NULL || close_image == NULL) {
        return 1;
    }
    twp_load_string(twp_module_of(*(void **)&init_image), 1000, filter, sizeof filter);
    if (init_image((twdl_value)argv[1], &image, file, 0, 0, &procs) != RES_OK ||
        build_dib_head(image, &info) != RES_OK) {
        return 1;
    }
    printf("%s: %d x %d\n", filter, (int)info.width, (int)info.height);
    /* The free call takes a handle, while info holds a pointer to the block, so the pointer is
       turned into its handle first. */
    twp_global_free(twp_global_handle(info.header));
    close_image(image);
    dlclose(module);
    return 0;
}
