// The module's handling of the library notifications, called by the
// platform's entry point (DllMain on Windows, load and unload hooks elsewhere).
#ifndef TWDL_MODULE_MAIN_H
#define TWDL_MODULE_MAIN_H

#include "twdl_platform.h"

namespace twdl {

// reason is one of TWP_PROCESS_ATTACH and the others; 1 on success, 0 on
// failure (a failed process attach makes the load fail).
int module_main(twp_instance instance, unsigned reason);

}  // namespace twdl

#endif
