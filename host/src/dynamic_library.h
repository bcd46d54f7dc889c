// How a shared library is loaded: dlopen outside Windows
// (dynamic_library_posix.cpp), LoadLibraryW in a Windows build
// (dynamic_library_win32.cpp). Paths are UTF-8 on both.
#ifndef TWDL_HOST_DYNAMIC_LIBRARY_H
#define TWDL_HOST_DYNAMIC_LIBRARY_H

#include <string>

namespace twhost::detail {

// The library's handle, or null with the reason in `why`.
void *load_library(const std::string &path, std::string &why);
void *find_symbol(void *library, const char *name);
void unload_library(void *library);
// Where the module is looked for by default, with a trailing separator:
// outside Windows the folder TWDL_MODULE_FOLDER inside the platform library's
// directory, found from the platform library's own path, so that the build
// tree, an installed tree and a moved one all work; beside the executable in a
// Windows build. Empty when unknown.
std::string default_module_directory();
// File name of the module inside that directory: the extended or the
// described build.
const char *module_file_name(bool extended);

}  // namespace twhost::detail

#endif
