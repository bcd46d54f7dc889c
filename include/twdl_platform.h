/*
 * Platform layer shared by the BMP reader module and its hosts.
 *
 * The module keeps everything it allocates in movable global memory blocks,
 * keeps its last error per thread in a thread-local slot, and carries its
 * texts and version in resources. On Windows these are the system's own
 * (GlobalAlloc, TlsAlloc, LoadStringA, the version block) and the functions
 * below are thin inline wrappers over them. Elsewhere they are implemented by
 * the small shared library twdl_platform, which the module and every host link
 * against, so that a host can free a block the module handed it and read the
 * string table of a module it loaded.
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

#if defined(_WIN32)
#include <windows.h>

static inline twp_mem twp_global_alloc(unsigned flags, size_t size) {
    return (twp_mem)GlobalAlloc(flags, size);
}
static inline void *twp_global_lock(twp_mem mem) {
    return GlobalLock((HGLOBAL)mem);
}
static inline int twp_global_unlock(twp_mem mem) {
    return GlobalUnlock((HGLOBAL)mem) != 0;
}
static inline twp_mem twp_global_free(twp_mem mem) {
    return (twp_mem)GlobalFree((HGLOBAL)mem);
}
static inline twp_mem twp_global_handle(const void *address) {
    return (twp_mem)GlobalHandle(address);
}
static inline size_t twp_global_size(twp_mem mem) {
    return (size_t)GlobalSize((HGLOBAL)mem);
}

static inline uint32_t twp_tls_alloc(void) {
    return (uint32_t)TlsAlloc();
}
static inline int twp_tls_set(uint32_t index, void *value) {
    return TlsSetValue(index, value) != 0;
}
static inline void *twp_tls_get(uint32_t index) {
    return TlsGetValue(index);
}
static inline int twp_tls_free(uint32_t index) {
    return TlsFree(index) != 0;
}

/* The buffer is cleared first: the result is the same empty string for a
 * missing text as elsewhere, whatever the system leaves in it. */
static inline int twp_load_string(twp_instance module, unsigned id, char *buffer, int size) {
    if (buffer == NULL || size <= 0) {
        return 0;
    }
    buffer[0] = '\0';
    return LoadStringA((HINSTANCE)module, id, buffer, size);
}

static inline twp_instance twp_module_of(const void *address) {
    HMODULE module = NULL;
    if (address == NULL || !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                                   GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                               (LPCSTR)address, &module)) {
        return 0;
    }
    return (twp_instance)module;
}

/* A module's version block as read from its file, with the texts the
 * twp_version_info points into. Copies are kept to the end of the process, so
 * that the texts stay valid at least as long as elsewhere (where they live in
 * the module); one copy per module file and per source file that asks. */
typedef struct twp_version_copy {
    struct twp_version_copy *next;
    twp_instance module;
    WCHAR file[MAX_PATH];
    twp_version_info info;
} twp_version_copy;

static inline const char *twp_version_text(void *block, const char *prefix, const char *key) {
    char path[96];
    char *text = NULL;
    UINT length = 0;
    if (lstrlenA(prefix) + lstrlenA(key) >= (int)sizeof path) {
        return "";
    }
    lstrcpyA(path, prefix);
    lstrcatA(path, key);
    if (!VerQueryValueA(block, path, (LPVOID *)&text, &length) || text == NULL || length == 0) {
        return "";
    }
    return text;
}

static inline twp_version_copy *twp_read_version(twp_instance module, const WCHAR *file) {
    char prefix[64];
    DWORD ignored = 0;
    DWORD size;
    twp_version_copy *copy;
    void *block;
    VS_FIXEDFILEINFO *fixed = NULL;
    UINT fixed_size = 0;
    WORD *translation = NULL;
    UINT translation_size = 0;
    /* The wide calls, so that a module in a folder of any name is found; the
     * block is the same as the narrow calls read, and VerQueryValueA gives
     * its texts. */
    size = GetFileVersionInfoSizeW(file, &ignored);
    if (size == 0) {
        return NULL;
    }
    copy = (twp_version_copy *)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof *copy + size);
    if (copy == NULL) {
        return NULL;
    }
    block = copy + 1;
    if (!GetFileVersionInfoW(file, 0, size, block) ||
        !VerQueryValueA(block, "\\", (LPVOID *)&fixed, &fixed_size) || fixed == NULL ||
        fixed_size < sizeof *fixed) {
        HeapFree(GetProcessHeap(), 0, copy);
        return NULL;
    }
    copy->module = module;
    lstrcpyW(copy->file, file);
    copy->info.file_version[0] = HIWORD(fixed->dwFileVersionMS);
    copy->info.file_version[1] = LOWORD(fixed->dwFileVersionMS);
    copy->info.file_version[2] = HIWORD(fixed->dwFileVersionLS);
    copy->info.file_version[3] = LOWORD(fixed->dwFileVersionLS);
    copy->info.product_version[0] = HIWORD(fixed->dwProductVersionMS);
    copy->info.product_version[1] = LOWORD(fixed->dwProductVersionMS);
    copy->info.product_version[2] = HIWORD(fixed->dwProductVersionLS);
    copy->info.product_version[3] = LOWORD(fixed->dwProductVersionLS);
    /* The texts sit under the block's first language and code page. */
    if (VerQueryValueA(block, "\\VarFileInfo\\Translation", (LPVOID *)&translation,
                       &translation_size) &&
        translation != NULL && translation_size >= 2 * sizeof(WORD)) {
        wsprintfA(prefix, "\\StringFileInfo\\%04x%04x\\", translation[0], translation[1]);
    } else {
        lstrcpyA(prefix, "\\StringFileInfo\\040904b0\\");
    }
    copy->info.file_description = twp_version_text(block, prefix, "FileDescription");
    copy->info.product_name = twp_version_text(block, prefix, "ProductName");
    copy->info.internal_name = twp_version_text(block, prefix, "InternalName");
    return copy;
}

static inline int twp_get_version(twp_instance module, twp_version_info *info) {
    static twp_version_copy *volatile copies = NULL;
    twp_version_copy *copy;
    WCHAR file[MAX_PATH];
    DWORD length;
    if (info == NULL || module == 0) {
        return 0;
    }
    length = GetModuleFileNameW((HMODULE)module, file, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return 0;
    }
    for (copy = copies; copy != NULL; copy = copy->next) {
        if (copy->module == module && lstrcmpW(copy->file, file) == 0) {
            *info = copy->info;
            return 1;
        }
    }
    copy = twp_read_version(module, file);
    if (copy == NULL) {
        return 0;
    }
    do {
        copy->next = copies;
    } while (InterlockedCompareExchangePointer((PVOID volatile *)&copies, copy, copy->next) !=
             copy->next);
    *info = copy->info;
    return 1;
}

/* Test support, provided on Windows by the tests' support library: it counts
 * and can make fail the global memory calls of the module and of the program. */
void twp_global_fail_after(long successes);
size_t twp_global_live_count(void);
#else
/* Allocates a block of size bytes; 0 when it cannot. Blocks are always
 * zero-filled (the module asks for it on every allocation) and never move. */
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
 * module has none. */
TWP_API int twp_get_version(twp_instance module, twp_version_info *info);
/* The instance of the loaded module that contains address (any of its
 * exported functions, for instance); 0 when there is none. */
TWP_API twp_instance twp_module_of(const void *address);

/* Resources of a module, registered by the module itself while it is loaded. */
typedef struct twp_string_entry {
    unsigned id;
    const char *text;
} twp_string_entry;

typedef struct twp_resources {
    const twp_string_entry *strings;
    size_t string_count;
    const twp_version_info *version;
} twp_resources;

TWP_API int twp_register_resources(twp_instance module, const twp_resources *resources);
TWP_API void twp_unregister_resources(twp_instance module);

/* Test support: after `successes` more successful allocations every
 * allocation fails, until called again with -1. */
TWP_API void twp_global_fail_after(long successes);
/* Number of live blocks, to check that nothing leaks. */
TWP_API size_t twp_global_live_count(void);
#endif

#ifdef __cplusplus
}
#endif

#endif /* TWDL_PLATFORM_H */
