#include "utf16_win32.h"

#include <windows.h>

#include <climits>

namespace twhost::detail {

bool to_utf16(const std::string &text, std::wstring &wide) {
    wide.clear();
    if (text.empty()) {
        return true;
    }
    if (text.size() > size_t(INT_MAX)) {
        return false;
    }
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

}  // namespace twhost::detail
