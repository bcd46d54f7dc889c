// File procedures' calls in a Windows build: Win32 file handles, opened by the
// UTF-16 form of the name so that any name Windows allows can be read.
#include <windows.h>

#include <cerrno>

#include "native_file.h"
#include "utf16_win32.h"

namespace twhost::detail {

bool open_for_reading(const std::string &path, native_handle &handle) {
    std::wstring wide;
    if (!to_utf16(path, wide)) {
        errno = EILSEQ;
        return false;
    }
    // Others may read, write, rename or delete the file meanwhile, as on a
    // POSIX system.
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        // A directory is refused as access denied; say what it is.
        const DWORD attributes = GetFileAttributesW(wide.c_str());
        errno =
            attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                ? EISDIR
                : errno_of(code);
        return false;
    }
    handle = reinterpret_cast<native_handle>(file);
    return true;
}

int64_t read_at(native_handle handle, int64_t offset, void *buffer, size_t count) {
    // One ReadFile reads at most 4 GiB - 1.
    const DWORD want = count > 0x7fffffffu ? DWORD(0x7fffffffu) : DWORD(count);
    OVERLAPPED at{};
    at.Offset = DWORD(uint64_t(offset));
    at.OffsetHigh = DWORD(uint64_t(offset) >> 32);
    DWORD got = 0;
    if (ReadFile(reinterpret_cast<HANDLE>(handle), buffer, want, &got, &at) == 0) {
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return int64_t(got);
}

int64_t file_size(native_handle handle) {
    LARGE_INTEGER size{};
    return GetFileSizeEx(reinterpret_cast<HANDLE>(handle), &size) != 0 ? int64_t(size.QuadPart)
                                                                       : -1;
}

void close_file(native_handle handle) {
    CloseHandle(reinterpret_cast<HANDLE>(handle));
}

}  // namespace twhost::detail
