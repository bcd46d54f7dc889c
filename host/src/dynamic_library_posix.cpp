// Loading the module outside Windows: dlopen.
#include <dlfcn.h>

#include <cstdlib>
#include <memory>

#include "dynamic_library.h"
#include "twdl_platform.h"

namespace twhost::detail {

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
    if (dladdr(reinterpret_cast<void *>(&twp_global_alloc), &info) == 0 ||
        info.dli_fname == nullptr) {
        return {};
    }
    // Freed on every exit, the copy's failure included.
    const std::unique_ptr<char, decltype(&std::free)> resolved(realpath(info.dli_fname, nullptr),
                                                               &std::free);
    const std::string file = resolved != nullptr ? resolved.get() : info.dli_fname;
    const size_t slash = file.rfind('/');
    const std::string directory =
        slash == std::string::npos ? std::string("./") : file.substr(0, slash + 1);
    return directory + TWDL_MODULE_FOLDER + "/";
}

const char *module_file_name(bool extended) {
    return extended ? "libtwdl_bmpx.so" : "libtwdl_bmp.so";
}

}  // namespace twhost::detail
