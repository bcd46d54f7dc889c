/* Version block of the module, shared by the resource data and the Windows
 * resource script. */
#ifndef TWDL_RES_VERSION_H
#define TWDL_RES_VERSION_H

#define TWDL_VERSION_MAJOR 5
#define TWDL_VERSION_MINOR 0
#define TWDL_VERSION_PATCH 0
#define TWDL_VERSION_BUILD 0
#define TWDL_VERSION_STRING "5.0.0.0"
#define TWDL_FILE_DESCRIPTION "Tarnwell BMP File Reader"
#define TWDL_PRODUCT_NAME "Tarnwell"
#define TWDL_INTERNAL_NAME "BMP"

/* The text TWDLget_ver returns. */
#define TWDL_VERSION_TEXT "Bitmap File Reader V1.0"

#endif
