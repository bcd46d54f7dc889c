// UTF-8 text to and from the UTF-16 of the Windows wide calls, and the
// errno of a Win32 error.
#ifndef TWDL_HOST_UTF16_WIN32_H
#define TWDL_HOST_UTF16_WIN32_H

#include <string>

namespace twhost::detail {

// False for text that is not UTF-8, which no wide name can come from.
bool to_utf16(const std::string &text, std::wstring &wide);
// Unpaired surrogates, which Windows names may hold, become U+FFFD.
std::string to_utf8(const wchar_t *wide, size_t length);
// The errno value a POSIX call would have set for a Win32 error code, so that
// messages read the same on both.
int errno_of(unsigned long code);

}  // namespace twhost::detail

#endif
