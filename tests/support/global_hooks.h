/*
 * Test hooks over the global memory calls of the module and of the test
 * program: allocations can be made to fail, and live blocks be counted. They
 * belong to the tests (global_hooks_posix.cpp, global_hooks_win32.cpp) and are
 * neither part of the platform library nor installed.
 */
#ifndef TWDL_TESTS_GLOBAL_HOOKS_H
#define TWDL_TESTS_GLOBAL_HOOKS_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* After `successes` more successful allocations every allocation fails, until
 * called again with -1. */
void twp_global_fail_after(long successes);
/* Number of live blocks, to check that nothing leaks. */
size_t twp_global_live_count(void);

#ifdef __cplusplus
}
#endif

#endif /* TWDL_TESTS_GLOBAL_HOOKS_H */
