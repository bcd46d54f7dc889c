// Allocation failures on demand. The test program that links failing_new.cpp
// replaces the global operator new: once armed, the n-th allocation made on
// a plug-in's behalf fails (plain and array forms throw std::bad_alloc, the
// nothrow forms answer null) and every other allocation succeeds.
//
// An allocation is the plug-in's when a frame of the plug-in's shared
// library is on the stack: its own code, the host library inside it, and
// what it calls (the C++ runtime, the toolkit). The toolkit's own
// allocations outside the plug-in, and its g_malloc and malloc, are never
// failed.
#ifndef TWDL_PLUGIN_FAILING_NEW_H
#define TWDL_PLUGIN_FAILING_NEW_H

namespace failnew {

enum class outcome {
    none,     // fewer than n allocations came
    thrown,   // the n-th was a plain or array form: std::bad_alloc was thrown
    nothrow,  // the n-th was a nothrow form: it answered null
};

// Fails the n-th allocation from now (1: the next one) of the loaded shared
// library whose path contains `library`; false when no such library is loaded.
bool arm(long n, const char *library);
// Stops counting; what became of the n-th allocation.
outcome disarm();
// Blocks from operator new not yet given back to operator delete.
long live();
// Whether this program's operator new is the failing one: not in the thread
// sanitizer's builds, whose runtime defines it.
bool active();

}  // namespace failnew

#endif
