// A library that exports all operations of the module but TWDLread_rows: a
// host must refuse to load it.
#include "twdl_bmp.h"

extern "C" {
// Stubs with C linkage that do no work: the functions given a handle answer RES_BAD_HANDLE, which
// fits because TWDLinit_image fails with RES_FILE_ERROR and never writes its handle output.
int32_t TWDLverify_img(const unsigned char *, twdl_value, twdl_value) {
    return 0;
}
int32_t TWDLinit_image(twdl_value, twdl_handle *, twdl_value, int32_t, twdl_value,
                       const io_procs *) {
    return RES_FILE_ERROR;
}
int32_t TWDLopen(twdl_handle, twdl_value) {
    return RES_BAD_HANDLE;
}
int32_t TWDLclose_keep(twdl_handle) {
    return RES_BAD_HANDLE;
}
int32_t TWDLclose_image(twdl_handle) {
    return RES_BAD_HANDLE;
}
int32_t TWDLbuildDIBhead(twdl_handle, dib_info *) {
    return RES_BAD_HANDLE;
}
int32_t TWDLset_row(twdl_handle, int32_t) {
    return RES_BAD_HANDLE;
}
int32_t TWDLimg_name(twdl_handle, twdl_value) {
    return RES_BAD_HANDLE;
}
int32_t TWDLset_ext(twdl_value, const char *) {
    return RES_OK;
}
// A size of zero or less leaves the buffer untouched, since there is no room even for the
// terminator. With size 1 or more the caller gets an empty string, and RES_OK is returned in both
// cases.
int32_t TWDLerror_string(char *buffer, int32_t size) {
    if (size > 0) {
        buffer[0] = '\0';
    }
    return RES_OK;
}
const char *TWDLget_ver(void) {
    return "incomplete";
}
int32_t TWDLprint(twdl_value, twdl_value, twdl_value, twdl_value) {
    return RES_NO_PRINT;
}
int32_t TWDLrender(twdl_value, twdl_value, twdl_value, twdl_value) {
    return RES_DECLINED;
}
int32_t TWDLescape(twdl_value, twdl_value, twdl_value, twdl_value) {
    return RES_UNSUPPORTED;
}
void WEP(twdl_value) {}
}
