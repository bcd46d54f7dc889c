/* Compiled as C: the public headers must be valid C99, and a C host can call
 * the module through them. */
#include <stdio.h>
#include <string.h>

#include "twdl_bmp.h"
#include "twdl_platform.h"

int main(void) {
    io_procs procs;
    dib_info info;
    status_info status;
    const unsigned char bm[2] = {'B', 'M'};
    memset(&procs, 0, sizeof procs);
    memset(&info, 0, sizeof info);
    memset(&status, 0, sizeof status);
    if (TWDLverify_img(bm, 0, 0) != 1 || strcmp(TWDLget_ver(), "Bitmap File Reader V1.0") != 0 ||
        TWDLprint(0, 0, 0, 0) != RES_NO_PRINT) {
        fputs("unexpected answer from the module\n", stderr);
        return 1;
    }
    return 0;
}
