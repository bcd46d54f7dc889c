// Thread-local slots over POSIX keys. A key's value is null in every thread
// until that thread sets it, which is what a new thread's attach expects.
#include <pthread.h>

#include "twdl_platform.h"

extern "C" {

uint32_t twp_tls_alloc(void) {
    pthread_key_t key;
    if (pthread_key_create(&key, nullptr) != 0) {
        return TWP_TLS_OUT_OF_INDEXES;
    }
    static_assert(sizeof(pthread_key_t) <= sizeof(uint32_t), "keys fit a slot index");
    return uint32_t(key);
}

int twp_tls_set(uint32_t index, void *value) {
    if (index == TWP_TLS_OUT_OF_INDEXES) {
        return 0;
    }
    return pthread_setspecific(pthread_key_t(index), value) == 0;
}

void *twp_tls_get(uint32_t index) {
    if (index == TWP_TLS_OUT_OF_INDEXES) {
        return nullptr;
    }
    return pthread_getspecific(pthread_key_t(index));
}

int twp_tls_free(uint32_t index) {
    if (index == TWP_TLS_OUT_OF_INDEXES) {
        return 0;
    }
    return pthread_key_delete(pthread_key_t(index)) == 0;
}

}  // extern "C"
