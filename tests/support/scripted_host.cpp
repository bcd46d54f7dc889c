#include "scripted_host.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace testhost {

namespace {

std::mutex g_mutex;
std::map<twdl_value, mem_file *> g_names;
std::map<twdl_value, mem_file *> g_handles;
twdl_value g_next = 0x1000;

mem_file *by_handle(twdl_value file) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_handles.find(file);
    return it == g_handles.end() ? nullptr : it->second;
}

twdl_value new_handle(mem_file *f) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const twdl_value h = g_next++;
    g_handles[h] = f;
    return h;
}

void record(mem_file *f, call c) {
    if (f != nullptr) {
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
        return 0;
    }
    const int32_t result = f->open_result;
    if (result == 1) {
        *file = f->open_handle();
    }
    record(f, call{"open", mode, 0, result});
    return result;
}

int32_t TWDL_CALL host_close(twdl_value file) {
    mem_file *f = by_handle(file);
    if (f != nullptr) {
        ++f->close_count;
        f->open_file = 0;
        std::lock_guard<std::mutex> lock(g_mutex);
        g_handles.erase(file);
    }
    record(f, call{"close", 0, 0, 1});
    return 1;
}

int32_t TWDL_CALL host_read(twdl_value file, void *buffer, int32_t count) {
    mem_file *f = by_handle(file);
    if (f == nullptr) {
        return 0;
    }
    if (f->on_call) {
        f->on_call("read");
    }
    int64_t n = 0;
    if (count > 0 && f->position >= 0 && f->position < int64_t(f->bytes.size())) {
        n = std::min<int64_t>({count, f->max_read, int64_t(f->bytes.size()) - f->position});
        std::memcpy(buffer, f->bytes.data() + f->position, size_t(n));
        f->position += n;
    }
    record(f, call{"read", count, 0, n, buffer});
    return int32_t(n);
}

int32_t TWDL_CALL host_seek(twdl_value file, int32_t position, int32_t whence) {
    mem_file *f = by_handle(file);
    if (f == nullptr) {
        return -1;
    }
    if (f->on_call) {
        f->on_call("seek");
    }
    const int64_t target = whence == 1 ? f->position + position : position;
    int64_t result = -1;
    if (target >= 0 && (whence == 0 || whence == 1)) {
        f->position = target;
        result = target;
    }
    record(f, call{"seek", position, whence, result});
    return int32_t(result);
}

int32_t TWDL_CALL host_getc(twdl_value file) {
    mem_file *f = by_handle(file);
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
    ++f->position;
    ++f->getc_count;
    if (f->log_getc) {
        record(f, call{"getc", 0, 0, c});
    }
    return c;
}

const io_procs g_procs = {host_open, host_close, host_read, nullptr, host_seek, host_getc};

}  // namespace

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
    for (auto it = g_handles.begin(); it != g_handles.end();) {
        it = it->second == this ? g_handles.erase(it) : std::next(it);
    }
}

twdl_value mem_file::open_handle() {
    open_file = new_handle(this);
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
