/*
 * Opens a shared library, looks up names in it and closes it, with one set of functions for
 * Windows and one for systems with dlopen. The directory and file name given here join into the
 * default path; the handle from loading it serves every lookup. Unloading comes last, since the
 * addresses found die with the library. A failed load gives null and a reason.
 */
#include "dynamic_library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>

#include <cstdlib>

#include "twdl_platform.h"
#endif

namespace twhost::detail {

#if defined(_WIN32)

void *load_library(const std::string &path, std::string &why) {
    HMODULE library = LoadLibraryA(path.c_str());
    if (library == nullptr) {
        why = "cannot load the module (error " + std::to_string(GetLastError()) + ")";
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
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // A length equal to the buffer size means the path was cut off, so the directory counts as
    // unknown.
    if (n == 0 || n == MAX_PATH) {
        return {};
    }
    std::string file(path, n);
    const size_t slash = file.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
}

const char *module_file_name(bool extended) {
    return extended ? "twdl_bmpx.dll" : "twdl_bmp.dll";
}

#else

void *load_library(const std::string &path, std::string &why) {
    // RTLD_LOCAL: the module's symbols stay its own; the host reaches them
    // only through the names it resolves.
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char *text = dlerror();
        why = text != nullptr ? text : "cannot load the module";
    }
    return library;
}

void *find_symbol(void *library, const char *name) {
    return dlsym(library, name);
}

void unload_library(void *library) {
    dlclose(library);
}

std::string default_module_directory() {
    Dl_info info;
    // The address of a platform library function tells which file that library was loaded from.
    if (dladdr(reinterpret_cast<void *>(&twp_global_alloc), &info) == 0 ||
        info.dli_fname == nullptr) {
        return {};
    }
    // Symbolic links are followed to the real directory; if that fails, the loader's own name for
    // the file is used.
    char *resolved = realpath(info.dli_fname, nullptr);
    const std::string file = resolved != nullptr ? resolved : info.dli_fname;
    std::free(resolved);
    const size_t slash = file.rfind('/');
    // "./" rather than nothing: dlopen searches the system's library directories for a name
    // without a slash.
    return slash == std::string::npos ? std::string("./") : file.substr(0, slash + 1);
}

const char *module_file_name(bool extended) {
    return extended ? "libtwdl_bmpx.so" : "libtwdl_bmp.so";
}

#endif

}  // namespace twhost::detail
