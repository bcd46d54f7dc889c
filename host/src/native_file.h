// The file calls the file procedures need, one implementation per platform:
// native_file_posix.cpp (file descriptors) and native_file_win32.cpp (Win32
// file handles opened by their UTF-16 names).
#ifndef TWDL_HOST_NATIVE_FILE_H
#define TWDL_HOST_NATIVE_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace twhost::detail {

using native_handle = intptr_t;

// Opens a file for reading by its UTF-8 path. False with errno set (ENOENT,
// EACCES, ...) when it cannot.
bool open_for_reading(const std::string &path, native_handle &handle);
// Reads up to `count` bytes at `offset`: bytes read, 0 at the end, -1 on an
// error.
int64_t read_at(native_handle handle, int64_t offset, void *buffer, size_t count);
// The file's size in bytes, -1 when it cannot be told.
int64_t file_size(native_handle handle);
void close_file(native_handle handle);

}  // namespace twhost::detail

#endif
