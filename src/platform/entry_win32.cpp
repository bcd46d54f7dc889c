// The module's entry point on Windows: the loader's four notifications go to
// the module's own handling, whose answer decides whether a process attach
// (and with it the load) succeeds.
#include <windows.h>

#include "module_main.h"

static_assert(DLL_PROCESS_ATTACH == TWP_PROCESS_ATTACH && DLL_THREAD_ATTACH == TWP_THREAD_ATTACH &&
                  DLL_THREAD_DETACH == TWP_THREAD_DETACH &&
                  DLL_PROCESS_DETACH == TWP_PROCESS_DETACH,
              "notification reasons keep the system's values");

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    return twdl::module_main(reinterpret_cast<twp_instance>(instance), unsigned(reason)) ? TRUE
                                                                                         : FALSE;
}
