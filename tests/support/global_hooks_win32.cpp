// Windows counterpart of the platform library's test support: the module and
// the test program reach GlobalAlloc and GlobalFree through their import
// tables, and this file points those entries at counting versions, so that
// allocations can be made to fail and live blocks be counted as elsewhere.
#include <windows.h>

#include <cstring>
#include <mutex>

#include "global_hooks.h"
#include "twdl_bmp.h"
#include "twdl_platform.h"

namespace {

using alloc_fn = HGLOBAL(WINAPI *)(UINT, SIZE_T);
using free_fn = HGLOBAL(WINAPI *)(HGLOBAL);

std::mutex g_mutex;
// Both pointers are set by the initialiser of g_installed before it changes an import slot,
// because the counting functions call straight through them.
alloc_fn g_real_alloc = nullptr;
free_fn g_real_free = nullptr;
long g_fail_after = -1;
size_t g_live = 0;

// Only an allocation that succeeds uses up the budget. With g_fail_after at 2, two allocations
// succeed and bring it to 0, and the third returns null. At -1 neither test applies, so there is
// no limit.
HGLOBAL WINAPI counting_alloc(UINT flags, SIZE_T size) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_fail_after == 0) {
        // GetLastError then answers as it does after a real GlobalAlloc failure.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HGLOBAL mem = g_real_alloc(flags, size);
    if (mem != nullptr) {
        ++g_live;
        if (g_fail_after > 0) {
            --g_fail_after;
        }
    }
    return mem;
}

HGLOBAL WINAPI counting_free(HGLOBAL mem) {
    std::lock_guard<std::mutex> lock(g_mutex);
    HGLOBAL result = g_real_free(mem);
    // GlobalFree returns null on success and the handle on failure, so a failed free leaves the
    // count alone. A block allocated before the slots were patched was never counted; the test
    // against 0 keeps its release from wrapping the unsigned count.
    if (mem != nullptr && result == nullptr && g_live > 0) {
        --g_live;
    }
    return result;
}

// Import table pages can be read-only once the loader is done, so the slot is made writable for
// the one store and then gets its old protection back. If the first VirtualProtect fails, the slot
// keeps its address.
void patch_slot(ULONG_PTR *slot, const void *replacement) {
    DWORD old = 0;
    if (VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) {
        *slot = reinterpret_cast<ULONG_PTR>(replacement);
        VirtualProtect(slot, sizeof *slot, old, &old);
    }
}

// Points the module's imports of GlobalAlloc and GlobalFree at the counting versions.
void patch_imports(HMODULE module) {
    auto *base = reinterpret_cast<uint8_t *>(module);
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (dir.VirtualAddress == 0) {
        return;
    }
    for (auto *desc = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress);
         desc->Name != 0; ++desc) {
        // Names can be matched only through this table, since the loader overwrites the one at
        // FirstThunk with addresses.
        if (desc->OriginalFirstThunk == 0) {
            continue;
        }
        const auto *names =
            reinterpret_cast<const IMAGE_THUNK_DATA *>(base + desc->OriginalFirstThunk);
        auto *slots = reinterpret_cast<IMAGE_THUNK_DATA *>(base + desc->FirstThunk);
        // The two arrays run in parallel: names tells what an entry imports, slots holds the
        // address that calls go through. A zero name entry ends the walk.
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const auto *by_name =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(base + names->u1.AddressOfData);
            const char *name = reinterpret_cast<const char *>(by_name->Name);
            auto *slot = reinterpret_cast<ULONG_PTR *>(&slots->u1.Function);
            if (std::strcmp(name, "GlobalAlloc") == 0) {
                patch_slot(slot, reinterpret_cast<const void *>(&counting_alloc));
            } else if (std::strcmp(name, "GlobalFree") == 0) {
                patch_slot(slot, reinterpret_cast<const void *>(&counting_free));
            }
        }
    }
}

// Before any test runs: the module is loaded with the program.
const bool g_installed = [] {
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    g_real_alloc =
        reinterpret_cast<alloc_fn>(reinterpret_cast<void *>(GetProcAddress(kernel, "GlobalAlloc")));
    g_real_free =
        reinterpret_cast<free_fn>(reinterpret_cast<void *>(GetProcAddress(kernel, "GlobalFree")));
    patch_imports(GetModuleHandleA(nullptr));
    patch_imports(
        reinterpret_cast<HMODULE>(twp_module_of(reinterpret_cast<const void *>(&TWDLget_ver))));
    return true;
}();

}  // namespace

extern "C" {

void twp_global_fail_after(long successes) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_fail_after = successes < 0 ? -1 : successes;
}

size_t twp_global_live_count(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_installed ? g_live : 0;
}

}  // extern "C"
