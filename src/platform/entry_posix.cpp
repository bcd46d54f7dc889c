// Load and unload of the module outside Windows: the constructor and
// destructor of the shared object stand in for process attach and detach, and
// register the module's resources with the platform layer. A new thread needs
// no attach: its thread-local value starts at 0.
#include "module_main.h"
#include "resources.h"
#include "version.h"

namespace {

const twp_string_entry kStrings[] = {
#define TWDL_STRING(id, text) {id, text},
#include "strings.def"
#undef TWDL_STRING
};

const twp_version_info kVersion = {
    {TWDL_VERSION_MAJOR, TWDL_VERSION_MINOR, TWDL_VERSION_PATCH, TWDL_VERSION_BUILD},
    {TWDL_VERSION_MAJOR, TWDL_VERSION_MINOR, TWDL_VERSION_PATCH, TWDL_VERSION_BUILD},
    TWDL_FILE_DESCRIPTION,
    TWDL_PRODUCT_NAME,
    TWDL_INTERNAL_NAME,
};

const twp_resources kResources = {kStrings, sizeof kStrings / sizeof kStrings[0], &kVersion};

twp_instance g_instance = 0;

char g_anchor;  // any address inside this shared object names its instance

__attribute__((constructor)) void process_attach() {
    g_instance = twp_module_of(&g_anchor);
    twp_register_resources(g_instance, &kResources);
    // A shared object cannot refuse its load here; without a slot the module
    // still works, and TWDLerror_string yields empty texts.
    twdl::module_main(g_instance, TWP_PROCESS_ATTACH);
}

__attribute__((destructor)) void process_detach() {
    twdl::module_main(g_instance, TWP_PROCESS_DETACH);
    twp_unregister_resources(g_instance);
}

}  // namespace
