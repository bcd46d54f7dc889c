/*
 * Serves in-memory files through the io_procs callbacks, looking up names and handles in two
 * global maps of mem_file pointers. A mem_file enters the name map when constructed; each opening
 * adds a handle, and host_open ends in the same open_handle a test calls directly. The read, seek,
 * getc and close procedures resolve their handle with by_handle, apply the file's behaviour
 * settings, then record the call with its result. One mutex guards the maps and the value counter,
 * while a file's position, counters and call list are changed without it, so a file is meant for
 * one thread at a time.
 */
#include "scripted_host.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

namespace testhost {

namespace {

std::mutex g_mutex;
std::map<twdl_value, mem_file *> g_names;
std::map<twdl_value, mem_file *> g_handles;
// Names and handles draw on this one counter, so a name is never equal to a handle, and 0 stays
// free to mean closed.
twdl_value g_next = 0x1000;
misuse_handler g_misuse = nullptr;
// Bumped on every change of the handle table. Each thread keeps the last
// handle it looked up while the table stays as it was, so that the fuzz
// targets' many getc calls cost no lock.
std::atomic<uint64_t> g_generation{0};
thread_local struct {
    // No table generation matches this start value, so a thread's first lookup goes to the map.
    uint64_t generation = UINT64_MAX;
    twdl_value handle = 0;
    mem_file *file = nullptr;
} t_last;

void misuse(const char *what, const char *proc) {
    if (g_misuse != nullptr) {
        g_misuse(what, proc);
    }
}

// The file a handle belongs to, null for a value the host never gave; any
// handle but the file's open one is a misuse.
mem_file *by_handle(twdl_value file, const char *proc) {
    // Read before the map is searched: if the table changes in between, the result is cached under
    // the old generation and the next call looks it up again. Read afterwards, a stale file could
    // be cached as current.
    const uint64_t generation = g_generation.load(std::memory_order_acquire);
    if (t_last.generation == generation && t_last.handle == file) {
        return t_last.file;
    }
    mem_file *f;
    bool open;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_handles.find(file);
        f = it == g_handles.end() ? nullptr : it->second;
        // A file opened twice keeps its earlier handle in the map, but only the latest one equals
        // open_file. The earlier one still finds the file and counts as a misuse.
        open = f != nullptr && f->open_file == file;
    }
    if (!open) {
        misuse("procedure on a file that is not open", proc);
        return f;
    }
    t_last = {generation, file, f};
    return f;
}

void table_changed() {
    g_generation.fetch_add(1, std::memory_order_acq_rel);
}

twdl_value new_handle(mem_file *f) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const twdl_value h = g_next++;
    g_handles[h] = f;
    f->open_file = h;
    table_changed();
    return h;
}

// Accepts a null file, so host_close can record without testing what by_handle found.
void record(mem_file *f, call c) {
    if (f != nullptr && f->record) {
        f->calls.push_back(std::move(c));
    }
}

int32_t TWDL_CALL host_open(twdl_value name, int32_t mode, twdl_value *file) {
    mem_file *f;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_names.find(name);
        f = it == g_names.end() ? nullptr : it->second;
    }
    if (f == nullptr) {
        misuse("open with a name the host never gave", "open");
        return 0;
    }
    // Reported but not refused: the file gets a second handle, and the first stops being the open
    // one.
    if (f->is_open()) {
        misuse("reopen of a file that is open", "open");
    }
    const int32_t result = f->open_result;
    // With any other open_result the caller's *file is left untouched and no handle is made.
    if (result == 1) {
        *file = f->open_handle();
    }
    record(f, call{"open", mode, 0, result});
    return result;
}

int32_t TWDL_CALL host_close(twdl_value file) {
    mem_file *f = by_handle(file, "close");
    if (f != nullptr) {
        ++f->close_count;
        // Taken only after by_handle has returned, because that function locks the same mutex and
        // std::mutex cannot be locked twice by one thread.
        std::lock_guard<std::mutex> lock(g_mutex);
        f->open_file = 0;
        g_handles.erase(file);
        table_changed();
    }
    record(f, call{"close", 0, 0, 1});
    return 1;
}

int32_t TWDL_CALL host_read(twdl_value file, void *buffer, int32_t count) {
    mem_file *f = by_handle(file, "read");
    if (f == nullptr) {
        return 0;
    }
    // Runs with no lock held and before the position is used, so the callback may re-enter these
    // procedures.
    if (f->on_call) {
        f->on_call("read");
    }
    if (count < 0) {
        misuse("negative read count", "read");
    }
    int64_t cap = f->max_read;
    if (!f->read_caps.empty()) {
        // The entries repeat in turn: with {3, 0} the reads deliver at most 3, 0, 3, 0 bytes. An
        // entry of -1 is returned as it is when caps_are_results is set, and otherwise acts as a
        // cap of 0.
        const int32_t entry = f->read_caps[f->read_count % f->read_caps.size()];
        if (entry < 1 && f->caps_are_results) {
            ++f->read_count;
            record(f, call{"read", count, 0, entry, buffer});
            return entry;
        }
        cap = std::min<int64_t>(cap, std::max<int32_t>(entry, 0));
    }
    ++f->read_count;
    // The whole count must be writable: touching its last byte finds a buffer
    // shorter than the count even when the file delivers less.
    if (g_misuse != nullptr && count > 0) {
        // Volatile keeps the compiler from dropping a store that changes nothing.
        volatile uint8_t *last = static_cast<uint8_t *>(buffer) + (count - 1);
        *last = *last;
    }
    int64_t n = 0;
    if (count > 0 && f->position >= 0 && f->position < int64_t(f->bytes.size())) {
        n = std::min<int64_t>({count, cap, int64_t(f->bytes.size()) - f->position});
        std::memcpy(buffer, f->bytes.data() + f->position, size_t(n));
        f->position += n;
    }
    record(f, call{"read", count, 0, n, buffer});
    return int32_t(n);
}

int32_t TWDL_CALL host_seek(twdl_value file, int32_t position, int32_t whence) {
    mem_file *f = by_handle(file, "seek");
    if (f == nullptr) {
        return -1;
    }
    if (f->on_call) {
        f->on_call("seek");
    }
    if (whence != 0 && whence != 1) {
        misuse("seek with an unknown whence", "seek");
    } else if (whence == 0 && position < 0) {
        misuse("seek to a negative position", "seek");
    }
    ++f->seek_count;
    // Computed in 64 bits so that a relative move cannot overflow. From position 10, a seek of -4
    // with whence 1 gives 6; with whence 0 it would be refused.
    const int64_t target = whence == 1 ? f->position + position : position;
    int64_t result = -1;
    // The count was raised just above, so a setting of 3 fails the third, sixth and ninth seeks.
    const bool fails = f->seek_fail_every != 0 && f->seek_count % f->seek_fail_every == 0;
    // A position the answer cannot hold is refused too.
    if (!fails && target >= 0 && target <= INT32_MAX && (whence == 0 || whence == 1)) {
        f->position = target;
        result = target;
    }
    record(f, call{"seek", position, whence, result});
    return int32_t(result);
}

int32_t TWDL_CALL host_getc(twdl_value file) {
    mem_file *f = by_handle(file, "getc");
    if (f == nullptr) {
        return -1;
    }
    if (f->on_call) {
        f->on_call("getc");
    }
    int32_t c = f->getc_at_end;
    if (f->position >= 0 && f->position < int64_t(f->bytes.size())) {
        c = f->bytes[size_t(f->position)];
    }
    // Moves on past the end too, so a later relative seek starts from beyond the last byte.
    ++f->position;
    ++f->getc_count;
    if (f->log_getc) {
        record(f, call{"getc", 0, 0, c});
    }
    return c;
}

// Filled by position, so the order must follow the members of io_procs; this host has no procedure
// for the fourth.
const io_procs g_procs = {host_open, host_close, host_read, nullptr, host_seek, host_getc};

}  // namespace

void set_misuse_handler(misuse_handler handler) {
    g_misuse = handler;
}

std::string call::str() const {
    if (proc == "open") {
        return "open(" + std::to_string(a) + ")=" + std::to_string(result);
    }
    if (proc == "close") {
        return "close()";
    }
    if (proc == "read") {
        return "read(" + std::to_string(a) + ")=" + std::to_string(result);
    }
    if (proc == "seek") {
        return "seek(" + std::to_string(a) + "," + std::to_string(b) +
               ")=" + std::to_string(result);
    }
    return proc + "()=" + std::to_string(result);
}

mem_file::mem_file(std::vector<uint8_t> data) : bytes(std::move(data)) {
    std::lock_guard<std::mutex> lock(g_mutex);
    name_ = g_next++;
    g_names[name_] = this;
}

mem_file::~mem_file() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_names.erase(name_);
    // Handles left over from earlier openings go as well. The generation change below then stops
    // each thread from using a cached pointer to this file.
    for (auto it = g_handles.begin(); it != g_handles.end();) {
        it = it->second == this ? g_handles.erase(it) : std::next(it);
    }
    table_changed();
}

twdl_value mem_file::open_handle() {
    new_handle(this);
    position = 0;
    return open_file;
}

const io_procs *mem_file::procs() {
    return &g_procs;
}

std::vector<std::string> mem_file::log(const std::string &only) const {
    std::vector<std::string> out;
    for (const call &c : calls) {
        if (only.empty() || c.proc == only) {
            out.push_back(c.str());
        }
    }
    return out;
}

}  // namespace testhost
