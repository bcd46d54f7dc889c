// Loading the module and resolving its operations by name.
#include <cstring>

#include "dynamic_library.h"
#include "twdl_host.h"

namespace twhost {

namespace {

// Every operation the module must export, and where its address goes.
template <class F>
void resolve(void *library, const char *name, F &slot, std::string &missing) {
    // A missing name is noted and the search goes on, so one error lists all of them, as in
    // "TWDLopen, WEP".
    void *address = detail::find_symbol(library, name);
    if (address == nullptr) {
        missing += missing.empty() ? name : std::string(", ") + name;
    }
    // The cast is unchecked: the slot's type must match the exported function's signature and
    // calling convention.
    slot = reinterpret_cast<F>(address);
}

void resolve_all(void *library, operations &ops, std::string &missing) {
    resolve(library, "TWDLset_ext", ops.set_ext, missing);
    resolve(library, "TWDLinit_image", ops.init_image, missing);
    resolve(library, "TWDLclose_image", ops.close_image, missing);
    resolve(library, "TWDLopen", ops.open, missing);
    resolve(library, "TWDLclose_keep", ops.close_keep, missing);
    resolve(library, "TWDLread_rows", ops.read_rows, missing);
    resolve(library, "TWDLset_row", ops.set_row, missing);
    resolve(library, "TWDLbuildDIBhead", ops.build_dib_head, missing);
    resolve(library, "TWDLprint", ops.print, missing);
    resolve(library, "TWDLrender", ops.render, missing);
    resolve(library, "TWDLerror_string", ops.error_string, missing);
    resolve(library, "TWDLget_ver", ops.get_ver, missing);
    resolve(library, "TWDLimg_name", ops.img_name, missing);
    resolve(library, "TWDLescape", ops.escape, missing);
    resolve(library, "TWDLverify_img", ops.verify_img, missing);
    resolve(library, "WEP", ops.wep, missing);
}

}  // namespace

// Either every operation is resolved or the constructor throws, so later calls need not test the
// pointers for null.
module::module(const std::string &path) :path_(path), library_(nullptr), ops_{}, instance_(0) {
    std::string why;
    library_ = detail::load_library(path, why);
    if (library_ == nullptr) {
        throw error(path + ": " + why);
    }
    std::string missing;
    resolve_all(library_, ops_, missing);
    if (!missing.empty()) {
        // The destructor does not run when the constructor throws, so the library is released
        // here.
        detail::unload_library(library_);
        throw error(path + ": not a BMP reader module: it lacks " + missing);
    }
    // Any address inside the module identifies it to the platform layer; get_ver is known to be
    // resolved by now. The result may be 0, which file_version checks for.
    instance_ = twp_module_of(reinterpret_cast<const void *>(ops_.get_ver));
}

// The addresses in ops_ are invalid after this. An image calls close_image in its destructor, so
// it must be destroyed before its module.
module::~module() {
    detail::unload_library(library_);
}

std::string module::version_text() const {
    const char *text = ops_.get_ver();
    return text != nullptr ? text : "";
}

std::string module::file_version() const {
    twp_version_info info{};
    if (instance_ == 0 || twp_get_version(instance_, &info) == 0) {
        return {};
    }
    std::string text;
    for (int i = 0; i < 4; ++i) {
        text += (i != 0 ? "." : "") + std::to_string(info.file_version[i]);
    }
    return text;
}

std::string module::file_type() const {
    char buffer[256];
    twp_load_string(instance_, IDS_FILTER, buffer, sizeof buffer);
    return buffer;
}

std::string module::last_error() const {
    char buffer[256];
    // Starts out empty, so a module that writes nothing yields an empty text, which image::check
    // replaces with the result code.
    buffer[0] = '\0';
    ops_.error_string(buffer, sizeof buffer);
    // Ends the text even if the module filled the whole buffer.
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

// Reads two bytes, so the caller must have at least that many; the image constructor checks this
// first.
bool module::verify(const uint8_t first_bytes[2]) const {
    return ops_.verify_img(first_bytes, 0, 0) != 0;
}

// With an unknown directory this is the bare file name, and the system's loader decides where to
// search.
std::string default_module_path(bool extended) {
    return detail::default_module_directory() + detail::module_file_name(extended);
}

}  // namespace twhost
