// The platform layer on Windows: thin wrappers over the system's global
// memory, thread-local slots, string tables and version blocks. Linked into
// the module and into each host, so that every image calls the system itself.
#include <windows.h>

#include "twdl_platform.h"

namespace {

// A module's version block as read from its file, with the texts the
// twp_version_info points into. Copies are kept to the end of the process, so
// that the texts stay valid at least as long as elsewhere (where they live in
// the module); one copy per module file and per image that asks.
struct version_copy {
    version_copy *next;
    twp_instance module;
    WCHAR file[MAX_PATH];
    twp_version_info info;
};

version_copy *volatile g_copies = nullptr;

const char *version_text(void *block, const char *prefix, const char *key) {
    char path[96];
    char *text = nullptr;
    UINT length = 0;
    if (lstrlenA(prefix) + lstrlenA(key) >= int(sizeof path)) {
        return "";
    }
    lstrcpyA(path, prefix);
    lstrcatA(path, key);
    if (!VerQueryValueA(block, path, reinterpret_cast<LPVOID *>(&text), &length) ||
        text == nullptr || length == 0) {
        return "";
    }
    return text;
}

version_copy *read_version(twp_instance module, const WCHAR *file) {
    // The wide calls, so that a module in a folder of any name is found; the
    // block is the same as the narrow calls read, and VerQueryValueA gives
    // its texts.
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(file, &ignored);
    if (size == 0) {
        return nullptr;
    }
    auto *copy = static_cast<version_copy *>(
        HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(version_copy) + size));
    if (copy == nullptr) {
        return nullptr;
    }
    void *block = copy + 1;
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT fixed_size = 0;
    if (!GetFileVersionInfoW(file, 0, size, block) ||
        !VerQueryValueA(block, "\\", reinterpret_cast<LPVOID *>(&fixed), &fixed_size) ||
        fixed == nullptr || fixed_size < sizeof *fixed) {
        HeapFree(GetProcessHeap(), 0, copy);
        return nullptr;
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
    // The texts sit under the block's first language and code page.
    char prefix[64];
    WORD *translation = nullptr;
    UINT translation_size = 0;
    if (VerQueryValueA(block, "\\VarFileInfo\\Translation",
                       reinterpret_cast<LPVOID *>(&translation), &translation_size) &&
        translation != nullptr && translation_size >= 2 * sizeof(WORD)) {
        wsprintfA(prefix, "\\StringFileInfo\\%04x%04x\\", translation[0], translation[1]);
    } else {
        lstrcpyA(prefix, "\\StringFileInfo\\040904b0\\");
    }
    copy->info.file_description = version_text(block, prefix, "FileDescription");
    copy->info.product_name = version_text(block, prefix, "ProductName");
    copy->info.internal_name = version_text(block, prefix, "InternalName");
    return copy;
}

}  // namespace

extern "C" {

twp_mem twp_global_alloc(unsigned flags, size_t size) {
    return reinterpret_cast<twp_mem>(GlobalAlloc(flags, size));
}

void *twp_global_lock(twp_mem mem) {
    return GlobalLock(reinterpret_cast<HGLOBAL>(mem));
}

int twp_global_unlock(twp_mem mem) {
    return GlobalUnlock(reinterpret_cast<HGLOBAL>(mem)) != 0;
}

twp_mem twp_global_free(twp_mem mem) {
    return reinterpret_cast<twp_mem>(GlobalFree(reinterpret_cast<HGLOBAL>(mem)));
}

twp_mem twp_global_handle(const void *address) {
    return reinterpret_cast<twp_mem>(GlobalHandle(address));
}

size_t twp_global_size(twp_mem mem) {
    return size_t(GlobalSize(reinterpret_cast<HGLOBAL>(mem)));
}

uint32_t twp_tls_alloc(void) {
    return uint32_t(TlsAlloc());
}

int twp_tls_set(uint32_t index, void *value) {
    return TlsSetValue(index, value) != 0;
}

void *twp_tls_get(uint32_t index) {
    return TlsGetValue(index);
}

int twp_tls_free(uint32_t index) {
    return TlsFree(index) != 0;
}

// The buffer is cleared first: the result is the same empty string for a
// missing text as elsewhere, whatever the system leaves in it.
int twp_load_string(twp_instance module, unsigned id, char *buffer, int size) {
    if (buffer == nullptr || size <= 0) {
        return 0;
    }
    buffer[0] = '\0';
    return LoadStringA(reinterpret_cast<HINSTANCE>(module), id, buffer, size);
}

twp_instance twp_module_of(const void *address) {
    HMODULE module = nullptr;
    if (address == nullptr || !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                                      GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                                  static_cast<LPCSTR>(address), &module)) {
        return 0;
    }
    return reinterpret_cast<twp_instance>(module);
}

int twp_get_version(twp_instance module, twp_version_info *info) {
    if (info == nullptr || module == 0) {
        return 0;
    }
    WCHAR file[MAX_PATH];
    const DWORD length = GetModuleFileNameW(reinterpret_cast<HMODULE>(module), file, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return 0;
    }
    for (version_copy *copy = g_copies; copy != nullptr; copy = copy->next) {
        if (copy->module == module && lstrcmpW(copy->file, file) == 0) {
            *info = copy->info;
            return 1;
        }
    }
    version_copy *copy = read_version(module, file);
    if (copy == nullptr) {
        return 0;
    }
    // Pushed without a lock: two threads reading the same module's block may
    // both add a copy, which is harmless.
    do {
        copy->next = g_copies;
    } while (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile *>(&g_copies), copy,
                                               copy->next) != copy->next);
    *info = copy->info;
    return 1;
}

}  // extern "C"
