// Module frame: load and unload, the per-thread error slot, and the operations
// that do no image work.
#include "bmp_internal.h"
#include "module_main.h"
#include "version.h"

namespace {

twp_instance module_instance = 0;
// Index of the thread-local value holding each thread's latest error id; TWP_TLS_OUT_OF_INDEXES
// means that no index is held.
uint32_t error_slot = TWP_TLS_OUT_OF_INDEXES;

// The id itself is stored as the pointer value, so no thread has memory to free on detach.
void *slot_value(uint32_t id) {
    return reinterpret_cast<void *>(uintptr_t(id));
}

}  // namespace

namespace twdl {

// A later id replaces an earlier one: when TWDLinit_image finds both a wrong signature and a wrong
// header size, ERR_VERSION remains.
void set_error(uint32_t id) {
    twp_tls_set(error_slot, slot_value(id));
}

int module_main(twp_instance instance, unsigned reason) {
    switch (reason) {
        case TWP_PROCESS_ATTACH:
            // Set before the allocation can fail, since the module may stay loaded without an
            // index.
            module_instance = instance;
            error_slot = twp_tls_alloc();
            if (error_slot == TWP_TLS_OUT_OF_INDEXES) {
                return 0;
            }
            return twp_tls_set(error_slot, slot_value(0)) ? 1 : 0;
        case TWP_THREAD_ATTACH:
            return twp_tls_set(error_slot, slot_value(0)) ? 1 : 0;
        case TWP_THREAD_DETACH:
            return 1;
        case TWP_PROCESS_DETACH:
            // A failed attach leaves no index to free.
            if (error_slot != TWP_TLS_OUT_OF_INDEXES) {
                twp_tls_free(error_slot);
                error_slot = TWP_TLS_OUT_OF_INDEXES;
            }
            return 1;
        default:
            return 1;
    }
}

}  // namespace twdl

extern "C" {

// Reading does not clear the id, so a repeated call looks up the same text.
int32_t TWDL_CALL TWDLerror_string(char *buffer, int32_t size) {
    const auto id = uint32_t(reinterpret_cast<uintptr_t>(twp_tls_get(error_slot)));
    twp_load_string(module_instance, id, buffer, size);
    return RES_OK;
}

const char *TWDL_CALL TWDLget_ver(void) {
    return TWDL_VERSION_TEXT;
}

int32_t TWDL_CALL TWDLprint(twdl_value, twdl_value, twdl_value, twdl_value) {
    return RES_NO_PRINT;
}

int32_t TWDL_CALL TWDLrender(twdl_value, twdl_value, twdl_value, twdl_value) {
    return RES_DECLINED;
}

int32_t TWDL_CALL TWDLescape(twdl_value, twdl_value, twdl_value, twdl_value) {
    return RES_UNSUPPORTED;
}

// Nothing to release here: process detach frees the index.
void TWDL_CALL WEP(twdl_value) {}

}  // extern "C"
