/*
 * Platform layer shared by the BMP reader module and its hosts.
 *
 * The module keeps everything it allocates in movable global memory blocks,
 * keeps its last error per thread in a thread-local slot, and carries its
 * texts and version in resources. On Windows these are the system's own
 * (GlobalAlloc, TlsAlloc, LoadStringA, the version block) and the functions
 * below are thin wrappers over them, linked into the module and into each
 * host. Elsewhere they are implemented by the small shared library
 * twdl_platform, which the module and every host link against, so that a host
 * can free a block the module handed it and read the string table of a module
 * it loaded.
 *
 * This header compiles as C and as C++.
 */
#ifndef TWDL_PLATFORM_H
#define TWDL_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define TWP_API
#elif defined(TWP_BUILDING_PLATFORM)
#define TWP_API __attribute__((visibility("default")))
#else
#define TWP_API
#endif

/* Handle of a global memory block; 0 is never a valid handle. */
typedef uintptr_t twp_mem;

/* Handle of a loaded module (its instance); 0 is none. */
typedef uintptr_t twp_instance;

/* Allocation flags, with the values of the Windows API. */
#define TWP_GMEM_MOVEABLE 0x0002u
#define TWP_GMEM_ZEROINIT 0x0040u
#define TWP_GMEM_DDESHARE 0x2000u

#define TWP_TLS_OUT_OF_INDEXES 0xFFFFFFFFu

/* Library notification reasons, with the values of the Windows API. */
#define TWP_PROCESS_DETACH 0u
#define TWP_PROCESS_ATTACH 1u
#define TWP_THREAD_ATTACH 2u
#define TWP_THREAD_DETACH 3u

/* Version block of a module. */
typedef struct twp_version_info {
    uint16_t file_version[4]; /* major, minor, patch, build */
    uint16_t product_version[4];
    const char *file_description;
    const char *product_name;
    const char *internal_name;
} twp_version_info;

/* Allocates a block of size bytes; 0 when it cannot. Outside Windows blocks
 * are always zero-filled (the module asks for it on every allocation) and
 * never move. */
TWP_API twp_mem twp_global_alloc(unsigned flags, size_t size);
/* Address of the block, counting one more lock; null for anything that is not
 * a live block (0, a freed or stale handle, a made-up value). */
TWP_API void *twp_global_lock(twp_mem mem);
/* Counts one lock less; nonzero while the block is still locked. */
TWP_API int twp_global_unlock(twp_mem mem);
/* Frees the block, locked or not; 0 on success, mem when it is no live block. */
TWP_API twp_mem twp_global_free(twp_mem mem);
/* Handle of the block that starts at address; 0 when there is none. */
TWP_API twp_mem twp_global_handle(const void *address);
/* Size of the block in bytes; 0 when it is no live block. */
TWP_API size_t twp_global_size(twp_mem mem);

TWP_API uint32_t twp_tls_alloc(void);
TWP_API int twp_tls_set(uint32_t index, void *value);
TWP_API void *twp_tls_get(uint32_t index);
TWP_API int twp_tls_free(uint32_t index);

/* Copies string id of the module's string table into buffer, at most size
 * characters including the terminating zero; returns the length copied. With
 * no such text, buffer receives an empty string and the result is 0; with a
 * size of 0 nothing is written. */
TWP_API int twp_load_string(twp_instance module, unsigned id, char *buffer, int size);
/* Fills *info from the module's version block; 1 on success, 0 when the
 * module has none. The texts stay valid until the end of the process (outside
 * Windows, while the module is loaded). */
TWP_API int twp_get_version(twp_instance module, twp_version_info *info);
/* The instance of the loaded module that contains address (any of its
 * exported functions, for instance); 0 when there is none. */
TWP_API twp_instance twp_module_of(const void *address);

#ifdef __cplusplus
}
#endif

#endif /* TWDL_PLATFORM_H */
