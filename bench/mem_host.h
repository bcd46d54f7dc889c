// A lean in-memory host for the benchmark: one file image behind io_procs,
// with nothing recorded, so that the host's own cost stays near zero.
#ifndef TWDL_BENCH_MEM_HOST_H
#define TWDL_BENCH_MEM_HOST_H

#include <cstdint>
#include <cstring>

#include "twdl_bmp.h"

namespace benchhost {

struct mem_file {
    const uint8_t *data;
    int64_t size;
    int64_t position;
};

inline mem_file *file_of(twdl_value v) {
    return reinterpret_cast<mem_file *>(v);
}

inline twdl_value value_of(mem_file *f) {
    return reinterpret_cast<twdl_value>(f);
}

// The file's name and its handle are the same value: the mem_file's address.
inline int32_t TWDL_CALL mem_open(twdl_value name, int32_t, twdl_value *file) {
    file_of(name)->position = 0;
    *file = name;
    return 1;
}

inline int32_t TWDL_CALL mem_close(twdl_value) {
    return 1;
}

inline int32_t TWDL_CALL mem_read(twdl_value file, void *buffer, int32_t count) {
    mem_file *f = file_of(file);
    const int64_t left = f->size - f->position;
    const int64_t n = count < 0 || left < 0 ? 0 : count < left ? count : left;
    std::memcpy(buffer, f->data + f->position, size_t(n));
    f->position += n;
    return int32_t(n);
}

inline int32_t TWDL_CALL mem_seek(twdl_value file, int32_t position, int32_t whence) {
    mem_file *f = file_of(file);
    f->position = whence == 0 ? position : f->position + position;
    return int32_t(f->position);
}

inline int32_t TWDL_CALL mem_getc(twdl_value file) {
    mem_file *f = file_of(file);
    return f->position >= 0 && f->position < f->size ? f->data[f->position++] : -1;
}

inline const io_procs *procs() {
    static const io_procs table = {mem_open, mem_close, mem_read, nullptr, mem_seek, mem_getc};
    return &table;
}

}  // namespace benchhost

#endif
