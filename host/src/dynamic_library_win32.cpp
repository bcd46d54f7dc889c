// Loading the module in a Windows build: LoadLibraryW on the UTF-16 form of
// the path, so that any name Windows allows can be loaded.
#include <windows.h>

#include <vector>

#include "dynamic_library.h"
#include "utf16_win32.h"

namespace twhost::detail {

void *load_library(const std::string &path, std::string &why) {
    std::wstring wide;
    if (!to_utf16(path, wide)) {
        why = "the path is not UTF-8";
        return nullptr;
    }
    // No dialog box for a missing or broken DLL: the caller reports it.
    DWORD previous = 0;
    const bool quiet =
        SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous) != 0;
    HMODULE library = LoadLibraryW(wide.c_str());
    const DWORD code = GetLastError();
    if (quiet) {
        SetThreadErrorMode(previous, nullptr);
    }
    if (library == nullptr) {
        why = "cannot load the module (error " + std::to_string(code) + ")";
    }
    return reinterpret_cast<void *>(library);
}

void *find_symbol(void *library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void unload_library(void *library) {
    FreeLibrary(static_cast<HMODULE>(library));
}

std::string default_module_directory() {
    // Paths can be longer than MAX_PATH: grow until the whole name fits.
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
        if (n == 0) {
            return {};
        }
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        if (path.size() >= 32768) {
            return {};
        }
        path.resize(path.size() * 2);
    }
    const std::string file = to_utf8(path.data(), path.size());
    const size_t slash = file.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

const char *module_file_name(bool extended) {
    return extended ? "twdl_bmpx.dll" : "twdl_bmp.dll";
}

}  // namespace twhost::detail
