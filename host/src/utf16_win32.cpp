/*
 * Converts strings between UTF-8 and UTF-16 by calling the Windows converter twice, first without
 * a buffer to get the length, then to fill a string of that size. A separate switch maps Win32
 * error codes to errno values.
 */
#include "utf16_win32.h"

#include <windows.h>

#include <cerrno>
#include <climits>

namespace twhost::detail {

bool to_utf16(const std::string &text, std::wstring &wide) {
    wide.clear();
    // The converter treats a length of 0 as an error, so empty text has to succeed here.
    if (text.empty()) {
        return true;
    }
    if (text.size() > size_t(INT_MAX)) {
        return false;
    }
    // The explicit length keeps a terminator out of the count: the two bytes C3 A9 give n = 1.
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()),
                                      nullptr, 0);
    if (n <= 0) {
        return false;
    }
    wide.resize(size_t(n));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()),
                               &wide[0], n) == n;
}

std::string to_utf8(const wchar_t *wide, size_t length) {
    // Empty input, oversized input and a failed conversion all return an empty string, so callers
    // cannot tell them apart.
    if (length == 0 || length > size_t(INT_MAX)) {
        return {};
    }
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, int(length), nullptr, 0, nullptr, nullptr);
    if (n <= 0) {
        return {};
    }
    std::string text(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, int(length), &text[0], n, nullptr, nullptr);
    return text;
}
// The errno a POSIX open would have set, for the host's messages.
int errno_of(unsigned long code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_NAME:
        case ERROR_BAD_NETPATH:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        // Any code not listed, even 0 for success, becomes EIO.
        default:
            return EIO;
    }
}

}  // namespace twhost::detail
