// Outputs on Windows: a hidden temporary file beside the target that
// replaces it on commit (ReplaceFileW, which keeps the replaced file's
// attributes and security, or MoveFileExW for a new name); links followed;
// devices and pipes written in place. Names are UTF-8, used through the wide
// calls.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>

#include "output_file.h"
#include "pending_files.h"
#include "system.h"
#include "twdl_host.h"
#include "utf16_win32.h"

namespace bmpread {

using twhost::detail::errno_of;
using twhost::detail::to_utf16;
using twhost::detail::to_utf8;

namespace {

std::string last_reason() {
    return reason(errno_of(GetLastError()));
}

std::wstring wide(const std::string &path) {
    std::wstring text;
    to_utf16(path, text);
    return text;
}

// The console handler runs on a thread of its own.
pending_files<wchar_t, 1024> g_pending;

bool separator(char c) {
    return c == '/' || c == '\\';
}

std::string directory_part(const std::string &path) {
    const size_t at = path.find_last_of("/\\:");
    if (at == std::string::npos) {
        return "";
    }
    return path.substr(0, at + 1);  // keeps the separator, or the drive's ':'
}

// ".NAME.xxxxxx" beside the target.
std::string temporary_name(const std::string &path) {
    const std::string suffix = temporary_suffix(uint64_t(GetCurrentProcessId()));
    return directory_part(path) + "." + base_name(path) + "." + suffix;
}

// The name a link finally gives, in the plain form when it has one.
std::string final_path(HANDLE file, const std::string &fallback) {
    std::vector<wchar_t> buffer(32768);
    const DWORD n = GetFinalPathNameByHandleW(file, buffer.data(), DWORD(buffer.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0 || n >= buffer.size()) {
        return fallback;
    }
    std::wstring name(buffer.data(), n);
    if (name.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
        name = L"\\\\" + name.substr(8);
    } else if (name.compare(0, 4, L"\\\\?\\") == 0) {
        name = name.substr(4);
    }
    return to_utf8(name.data(), name.size());
}

// What is at a name: nothing (false, errno ENOENT), or whether it is a disk
// file and its identity.
struct existing {
    bool disk = false;
    bool directory = false;
    BY_HANDLE_FILE_INFORMATION id{};
    std::string final;
};

bool look_at(const std::string &path, existing &found) {
    const std::wstring name = wide(path);
    if (name.empty()) {
        errno = path.empty() ? ENOENT : EILSEQ;
        return false;
    }
    // No access asked: a device, a pipe or a locked file can be looked at.
    HANDLE h = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        errno = errno_of(GetLastError());
        return false;
    }
    found.disk = GetFileType(h) == FILE_TYPE_DISK;
    if (found.disk && GetFileInformationByHandle(h, &found.id) != 0) {
        found.directory = (found.id.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        found.final = (found.id.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                          ? final_path(h, path)
                          : path;
    } else {
        found.final = path;
    }
    CloseHandle(h);
    return true;
}

}  // namespace

resolved resolve_output(const std::string &in, const std::string &out,
                        std::optional<output_format> wanted, output_target &target,
                        std::string &why) {
    if (standard_output(out, wanted, target)) {
        return resolved::ok;
    }
    existing found;
    std::string path;
    const resolved named = output_name(in, out, look_at(out, found) && found.directory, "/\\",
                                       wanted, target, path, why);
    if (named != resolved::ok) {
        return named;
    }
    found = existing{};
    if (look_at(path, found)) {
        if (found.directory) {
            why = reason(EISDIR);
            return resolved::failed;
        }
        target.exists = true;
        target.in_place = !found.disk;
        target.path = found.final;
    } else if (errno == ENOENT) {
        target.path = path;
    } else {
        why = reason(errno);
        return resolved::failed;
    }
    return resolved::ok;
}

bool same_file(const std::string &a, const std::string &b) {
    existing fa, fb;
    return look_at(a, fa) && look_at(b, fb) && fa.disk && fb.disk &&
           fa.id.dwVolumeSerialNumber == fb.id.dwVolumeSerialNumber &&
           fa.id.nFileIndexHigh == fb.id.nFileIndexHigh &&
           fa.id.nFileIndexLow == fb.id.nFileIndexLow;
}

bool file_identity(const std::string &path, std::pair<uint64_t, uint64_t> &id) {
    existing found;
    if (!look_at(path, found) || !found.disk) {
        return false;
    }
    id = {found.id.dwVolumeSerialNumber,
          uint64_t(found.id.nFileIndexHigh) << 32 | found.id.nFileIndexLow};
    return true;
}

bool make_directories(const std::string &path) {
    existing found;
    if (look_at(path, found)) {
        if (found.directory) {
            return true;
        }
        errno = ENOTDIR;
        return false;
    }
    std::string parent = path;
    while (!parent.empty() && separator(parent.back())) {
        parent.pop_back();
    }
    const size_t at = parent.find_last_of("/\\");
    parent = at == std::string::npos ? std::string() : parent.substr(0, at);
    // Stop at a drive ("C:") and at the root of a share.
    if (!parent.empty() && parent.back() != ':' && !make_directories(parent)) {
        return false;
    }
    if (CreateDirectoryW(wide(path).c_str(), nullptr) != 0) {
        return true;
    }
    // Also the answer for a link to nothing, or a file made meanwhile.
    if (GetLastError() != ERROR_ALREADY_EXISTS) {
        errno = errno_of(GetLastError());
        return false;
    }
    found = existing{};
    if (!look_at(path, found)) {
        return false;
    }
    if (!found.directory) {
        errno = ENOTDIR;
        return false;
    }
    return true;
}

output_file::output_file(const output_target &target) : target_(target) {
    HANDLE h = INVALID_HANDLE_VALUE;
    if (target.standard_output) {
        HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        if (out == nullptr || out == INVALID_HANDLE_VALUE ||
            DuplicateHandle(GetCurrentProcess(), out, GetCurrentProcess(), &h, 0, FALSE,
                            DUPLICATE_SAME_ACCESS) == 0) {
            h = INVALID_HANDLE_VALUE;
            SetLastError(ERROR_INVALID_HANDLE);
        }
    } else if (target.in_place) {
        h = CreateFileW(wide(target.path).c_str(), GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    } else {
        // Others may delete the file while it is written: the console handler
        // removes it from its own thread.
        for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
            temp_ = temporary_name(target.path);
            const std::wstring name = wide(temp_);
            if (!g_pending.begin_create()) {
                // The console handler is removing the files and ending the program.
                Sleep(INFINITE);
            }
            slot_ = g_pending.claim(name);
            if (slot_ < 0) {
                g_pending.end_create();
                temp_.clear();
                throw twhost::error("cannot create a file beside " + target.shown + ": " +
                                    reason(ENAMETOOLONG));
            }
            h = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                            nullptr, CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr);
            g_pending.end_create();
            if (h == INVALID_HANDLE_VALUE) {
                const DWORD code = GetLastError();
                g_pending.release(slot_);
                temp_.clear();
                if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
                    throw twhost::error("cannot create a file beside " + target.shown + ": " +
                                        reason(errno_of(code)));
                }
            }
        }
        if (h == INVALID_HANDLE_VALUE) {
            throw twhost::error("cannot create a file beside " + target.shown + ": " +
                                reason(EEXIST));
        }
    }
    if (h == INVALID_HANDLE_VALUE) {
        throw twhost::error("cannot write " + target.shown + ": " + last_reason());
    }
    fd_ = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_BINARY | _O_WRONLY);
    if (fd_ < 0) {
        CloseHandle(h);
        discard();
        throw twhost::error("cannot write " + target.shown + ": " + reason(EMFILE));
    }
    open_stream();
}

void output_file::open_stream() {
    file_ = _fdopen(fd_, "wb");
    if (file_ == nullptr) {
        const int saved = errno;
        discard();
        throw twhost::error("cannot write " + target_.shown + ": " + reason(saved));
    }
    fd_ = -1;  // the stream owns it now
    // Written in place, nothing is held back: a failed conversion sends no
    // more of it. A temporary file is removed whatever it holds.
    if (target_.in_place) {
        setvbuf(file_, nullptr, _IONBF, 0);
    } else {
        setvbuf(file_, nullptr, _IOFBF, 64 * 1024);
    }
}

std::string output_file::describe_failure(const std::string &fallback) const {
    if (write_error_ != 0) {
        return "cannot write " + target_.shown + ": " + reason(write_error_);
    }
    if (file_ != nullptr && std::ferror(file_) != 0) {
        return "cannot write " + target_.shown + ": " + reason(errno != 0 ? errno : EIO);
    }
    return fallback;
}

void output_file::discard() {
    if (file_ != nullptr) {
        std::fclose(file_);
        file_ = nullptr;
    }
    if (fd_ >= 0) {
        _close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty()) {
        DeleteFileW(wide(temp_).c_str());
        temp_.clear();
    }
    g_pending.release(slot_);
}

void output_file::commit() {
    if (std::fflush(file_) != 0 || std::ferror(file_) != 0) {
        fail_commit(errno);
    }
    const int64_t size = _ftelli64(file_);
    written_ = size > 0 ? uint64_t(size) : 0;
    if (std::fclose(file_) != 0) {
        file_ = nullptr;
        fail_commit(errno);
    }
    file_ = nullptr;
    if (temp_.empty()) {
        return;
    }
    const std::wstring from = wide(temp_), to = wide(target_.path);
    SetFileAttributesW(from.c_str(), FILE_ATTRIBUTE_NORMAL);
    // ReplaceFileW keeps what the replaced file had: its attributes, its
    // security, its creation time. A new name, or a file that cannot be
    // replaced that way (another volume's), is renamed over.
    bool done =
        target_.exists && ReplaceFileW(to.c_str(), from.c_str(), nullptr,
                                       REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0;
    if (!done) {
        done = MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    }
    if (!done) {
        fail_commit(errno_of(GetLastError()));
    }
    temp_.clear();
    g_pending.release(slot_);
}

void remove_pending_files() {
    g_pending.remove_all([](const wchar_t *path) { DeleteFileW(path); }, [] { Sleep(1); });
}

}  // namespace bmpread
