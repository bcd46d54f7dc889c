/*
 * Turns the command line's arguments and an optional list of names into input/output pairs.
 * Arguments are collected first, then listed names; both go through the same step, which either
 * adds one entry or, in recursive mode, walks a directory and adds an entry for each BMP file
 * found. Output names are built relative to the output directory, and a last pass over the
 * finished entries looks for two that would write the same file. Problems are reported as they are
 * met, and the returned status or flag tells the caller what they mean for the run.
 */
#include "batch_list.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include "output_file.h"
#include "system.h"

namespace bmpread {

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
constexpr const char *kSeparators = "/\\";
#else
constexpr const char *kSeparators = "/";
#endif

// Names are UTF-8 on every system.
fs::path native(const std::string &name) {
    return fs::u8path(name);
}

// Up to C++17 u8string() returns a std::string, which this relies on; C++20 changes its type.
std::string utf8(const fs::path &path) {
    return path.u8string();
}

// The names a directory's BMP files have, as the module's file types say.
bool bmp_name(const std::string &name) {
    std::string ext = extension_of(name);
    for (char &c : ext) {
        // tolower is undefined for negative values, which a plain char holding a UTF-8 byte can
        // have, hence the cast.
        c = char(std::tolower(static_cast<unsigned char>(c)));
    }
    return ext == "bmp" || ext == "dib" || ext == "rle";
}

// Output paths use '/' on every system: {"a", "b"} and "x.png" give "a/b/x.png", and no parts give
// "x.png" alone.
std::string joined(const std::vector<std::string> &parts, const std::string &last) {
    std::string path;
    for (const std::string &part : parts) {
        path += part + "/";
    }
    return path + last;
}

// Avoids a doubled separator: "photos" and "photos/" both give "photos/x.bmp", and "/" gives
// "/x.bmp". `dir` must not be empty, as its last character is read.
std::string child_name(const std::string &dir, const std::string &name) {
    return std::strchr(kSeparators, dir.back()) != nullptr ? dir + name : dir + "/" + name;
}

// A listed name's components below any ".." it holds, without a root or
// drive: what its output keeps below the output directory.
std::vector<std::string> kept_components(const std::string &name) {
    std::string rest = name;
#ifdef _WIN32
    if (rest.size() >= 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]))) {
        rest.erase(0, 2);
    }
#endif
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = rest.find_first_of(kSeparators, start);
        const std::string part =
            rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "..") {
            // Everything before a ".." is dropped, not just one level: "a/b/../c/x.bmp" keeps "c"
            // and "x.bmp". Empty parts are skipped below, which removes a leading root and
            // repeated separators.
            parts.clear();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        if (end == std::string::npos) {
            return parts;
        }
        start = end + 1;
    }
}

class collector {
  public:
    collector(const options &opts, batch_list &list)
        : opts_(opts), format_(opts.format.value_or(output_format::png)), list_(list) {}

    void add_named(const std::string &name) { add_root(name, {}, converted_name(name, format_)); }

    void add_listed(const std::string &listed) {
        // A listed "-" is a file of that name, not standard input.
        const std::string name = listed == "-" ? "./-" : listed;
        std::vector<std::string> parts = kept_components(name);
        // Names such as "/" or ".." leave no component, so a walk from them starts with an empty
        // prefix.
        if (parts.empty()) {
            add_root(name, {}, converted_name(name, format_));
            return;
        }
        const std::string last = parts.back();
        parts.pop_back();
        // Both forms are prepared because the name may be a file or a directory: "x/photos" walked
        // with -r puts its files below "x/photos/", while "x/a.bmp" becomes one output below "x/".
        std::vector<std::string> below_root = parts;
        below_root.push_back(last);
        add_root(name, below_root, joined(parts, converted_name(last, format_)));
    }

  private:
    // A name given: with -r a directory is walked, its outputs below
    // `prefix`; anything else converts to `out` (and a directory fails there).
    void add_root(const std::string &name, const std::vector<std::string> &prefix,
                  const std::string &out) {
        std::error_code error;
        // An error here counts as "not a directory", so a missing name still becomes an entry.
        if (opts_.recursive && fs::is_directory(native(name), error)) {
            std::vector<std::string> below = prefix;
            // The starting directory is in the chain from the outset, so a link back to it is
            // caught too.
            std::vector<fs::path> above = {native(name)};
            walk(native(name), name, below, above);
            return;
        }
        list_.entries.push_back({name, out});
    }

    // `prefix` and `above` are shared by all levels of the recursion; each level must leave them
    // as it found them.
    void walk(const fs::path &dir, const std::string &shown, std::vector<std::string> &prefix,
              std::vector<fs::path> &above) {
        std::error_code error;
        std::vector<std::string> names;
        fs::directory_iterator it(dir, error);
        for (; !error && it != fs::directory_iterator(); it.increment(error)) {
            names.push_back(utf8(it->path().filename()));
        }
        // An error part way through the listing drops the names already read, so a directory is
        // taken whole or not at all.
        if (error) {
            unreadable(shown, error);
            return;
        }
        // The order of the listing is the file system's; the batch's is the names'.
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            const fs::path path = dir / native(name);
            const std::string child = child_name(shown, name);
            // Links are followed here. An entry whose type cannot be read counts as a file, so a
            // dangling link named "x.bmp" is still listed.
            if (!fs::is_directory(path, error)) {
                if (bmp_name(name)) {
                    list_.entries.push_back({child, joined(prefix, converted_name(name, format_))});
                }
                continue;
            }
            // A link to a directory that holds it would never end.
            const bool loop = std::any_of(above.begin(), above.end(), [&](const fs::path &a) {
                std::error_code ignored;
                return fs::equivalent(a, path, ignored);
            });
            if (loop) {
                report_failure(child, "a link to a directory above it, not followed");
                continue;
            }
            prefix.push_back(name);
            above.push_back(path);
            walk(path, child, prefix, above);
            above.pop_back();
            prefix.pop_back();
        }
    }

    // Sets the flag but not the status, so the walk goes on with the other directories.
    void unreadable(const std::string &shown, const std::error_code &error) {
        report_failure(shown, error.message());
        list_.unreadable = true;
    }

    const options &opts_;
    output_format format_;
    batch_list &list_;
};

// The list's bytes; false when it cannot be read (reported).
bool read_list(const std::string &name, std::string &text) {
    if (name == "-") {
        char chunk[64 * 1024];
        for (;;) {
            const int64_t n = read_stdin(chunk, sizeof chunk);
            if (n < 0) {
                report_failure("-", std::string("cannot read the list: ") + std::strerror(errno));
                return false;
            }
            if (n == 0) {
                return true;
            }
            text.append(chunk, size_t(n));
        }
    }
    // Cleared so that a failed open is not explained by an older error.
    errno = 0;
    std::ifstream in(native(name), std::ios::binary);
    if (in) {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (!in && !in.eof()) {
        report_failure(name, std::string("cannot read the list: ") +
                                 (errno != 0 ? std::strerror(errno) : "read error"));
        return false;
    }
    return true;
}

// Empty names are dropped and the last one needs no separator: "a\n\nb" gives "a" and "b".
std::vector<std::string> list_names(const std::string &text, char separator) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string name = text.substr(start, end - start);
#ifdef _WIN32
        // Lists written on Windows end their lines in CR LF.
        if (separator == '\n' && !name.empty() && name.back() == '\r') {
            name.pop_back();
        }
#endif
        if (!name.empty()) {
            names.push_back(name);
        }
        start = end + 1;
    }
    return names;
}

// Two outputs clash when their names are one file's.
std::string clash_key(const std::string &out) {
#ifdef _WIN32
    // The file systems of Windows ignore case.
    std::string key = out;
    for (char &c : key) {
        c = c == '\\' ? '/' : char(std::tolower(static_cast<unsigned char>(c)));
    }
    return key;
#else
    return out;
#endif
}

}  // namespace

batch_list collect_batch(const options &opts, const std::vector<std::string> &args) {
    batch_list list;
    // Checked before the list is read, so a refused batch consumes no standard input.
    for (const std::string &in : args) {
        if (in == "-") {
            report_failure(in,
                           "standard input has no name to convert to in a batch; use "
                           "'bmpread convert - OUT'");
            list.status = kExitUsage;
            return list;
        }
    }
    std::vector<std::string> listed;
    if (!opts.files_from.empty()) {
        std::string text;
        if (!read_list(opts.files_from, text)) {
            list.status = kExitFailed;
            return list;
        }
        listed = list_names(text, opts.null_separated ? '\0' : '\n');
    }
    collector c(opts, list);
    for (const std::string &in : args) {
        c.add_named(in);
    }
    for (const std::string &in : listed) {
        c.add_listed(in);
    }
    std::map<std::string, size_t> taken;  // output -> its first entry
    for (size_t i = 0; i < list.entries.size(); ++i) {
        const batch_entry &e = list.entries[i];
        // emplace keeps the existing entry, so a third clash is also reported against the first.
        // For example, "a/x.bmp" and "b/x.bmp" named as arguments both convert to "x.png". The
        // loop carries on after a clash so that one run reports them all.
        const auto [it, fresh] = taken.emplace(clash_key(e.out), i);
        if (!fresh) {
            report_failure(e.in,
                           "converts to the same " + e.out + " as " + list.entries[it->second].in);
            list.status = kExitUsage;
        }
    }
    return list;
}

}  // namespace bmpread
