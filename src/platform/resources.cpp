// Module resources: each loaded module registers its string table and version
// block under its instance (the base address it was loaded at), so that the
// module and its hosts look texts up the same way.
#include "resources.h"

#include <dlfcn.h>

#include <cstring>
#include <mutex>

namespace {

// A slot is free when module is 0. resources is the registrant's own pointer, not a copy, so the
// table it points to must stay valid until it is unregistered or replaced.
struct registration {
    twp_instance module;
    const twp_resources *resources;
};

// With all 64 slots taken, a further module is refused, but one already registered can still
// replace its entry.
constexpr size_t kMaxModules = 64;
std::mutex g_mutex;
registration g_modules[kMaxModules];

// Caller holds g_mutex.
const twp_resources *find(twp_instance module) {
    if (module == 0) {
        return nullptr;
    }
    for (const registration &r : g_modules) {
        if (r.module == module) {
            return r.resources;
        }
    }
    return nullptr;
}

}  // namespace

extern "C" {

int twp_register_resources(twp_instance module, const twp_resources *resources) {
    if (module == 0 || resources == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    // The first free slot is only remembered until the scan ends: unregistering leaves holes, so
    // the module may sit behind one, and filling the hole at once would enter it twice.
    registration *empty = nullptr;
    for (registration &r : g_modules) {
        if (r.module == module) {
            r.resources = resources;
            return 1;
        }
        if (!empty && r.module == 0) {
            empty = &r;
        }
    }
    if (!empty) {
        return 0;
    }
    *empty = registration{module, resources};
    return 1;
}

// An instance that was not registered changes nothing.
void twp_unregister_resources(twp_instance module) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (registration &r : g_modules) {
        if (r.module == module) {
            r = registration{0, nullptr};
        }
    }
}

// Returns the characters stored, without the terminator; 0 means a missing text, an empty one or
// no room.
int twp_load_string(twp_instance module, unsigned id, char *buffer, int size) {
    if (buffer == nullptr || size <= 0) {
        return 0;
    }
    const char *text = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (const twp_resources *res = find(module)) {
            for (size_t i = 0; i < res->string_count; ++i) {
                if (res->strings[i].id == id) {
                    text = res->strings[i].text;
                    break;
                }
            }
        }
    }
    if (text == nullptr) {
        buffer[0] = '\0';
        return 0;
    }
    size_t length = std::strlen(text);
    // One byte is kept for the terminator: with size 4, "Hello" is cut from 5 to 3, giving "Hel"
    // and 3.
    if (length > size_t(size - 1)) {
        length = size_t(size - 1);
    }
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return int(length);
}

int twp_get_version(twp_instance module, twp_version_info *info) {
    if (info == nullptr) {
        return 0;
    }
    // Held through the copy below, so that no unregistration comes between lookup and copy.
    std::lock_guard<std::mutex> lock(g_mutex);
    const twp_resources *res = find(module);
    if (res == nullptr || res->version == nullptr) {
        return 0;
    }
    *info = *res->version;
    return 1;
}

// Every address inside one module gives the same load base.
twp_instance twp_module_of(const void *address) {
    Dl_info info;
    if (address == nullptr || dladdr(address, &info) == 0) {
        return 0;
    }
    return reinterpret_cast<twp_instance>(info.dli_fbase);
}

}  // extern "C"
