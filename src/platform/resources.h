// Registration of a module's resources with the platform library outside
// Windows, where no loader reads them from the file: the module registers its
// string table and version block under its instance while it is loaded.
// Between the module and the platform library only; hosts read resources
// through twp_load_string and twp_get_version.
#ifndef TWDL_PLATFORM_RESOURCES_H
#define TWDL_PLATFORM_RESOURCES_H

#include "twdl_platform.h"

extern "C" {

struct twp_string_entry {
    unsigned id;
    const char *text;
};

struct twp_resources {
    const twp_string_entry *strings;
    size_t string_count;
    const twp_version_info *version;
};

TWP_API int twp_register_resources(twp_instance module, const twp_resources *resources);
TWP_API void twp_unregister_resources(twp_instance module);

}  // extern "C"

#endif
