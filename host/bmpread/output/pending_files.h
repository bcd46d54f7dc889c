// Named temporary files that exist now, for the signal or console handler
// that removes them: a slot is claimed (1), then filled (2), and the handler
// reads only filled slots, so it needs no lock. A file is created between
// begin_create and end_create: the handler waits for the creations under way
// before it removes the files, and no creation begins after that, so that no
// file comes into being once the handler has looked.
#ifndef BMPREAD_PENDING_FILES_H
#define BMPREAD_PENDING_FILES_H

#include <atomic>
#include <cstring>
#include <string>

namespace bmpread {

template <typename Char, size_t PathChars>
class pending_files {
  public:
    // The slot of the path, or -1 when the table is full or the path too long
    // (the file is then not removed by the handler).
    int claim(const std::basic_string<Char> &path) {
        if (path.size() >= PathChars) {
            return -1;
        }
        for (int i = 0; i < kSlots; ++i) {
            int expected = 0;
            if (slots_[i].state.compare_exchange_strong(expected, 1)) {
                std::memcpy(slots_[i].path, path.c_str(), (path.size() + 1) * sizeof(Char));
                slots_[i].state.store(2);
                return i;
            }
        }
        return -1;
    }

    void release(int &index) {
        if (index >= 0) {
            slots_[index].state.store(0);
            index = -1;
        }
    }

    // False once the handler has begun: the program is ending, and the file
    // must not be created.
    bool begin_create() {
        creating_.fetch_add(1);
        if (closing_.load()) {
            creating_.fetch_sub(1);
            return false;
        }
        return true;
    }

    void end_create() { creating_.fetch_sub(1); }

    // For the handler; PAUSE sleeps a millisecond. The wait is bounded: the
    // handler may run on the very thread whose creation it waits for.
    template <typename Remove, typename Pause>
    void remove_all(Remove remove, Pause pause) {
        closing_.store(true);
        for (int i = 0; i < kCreationWaits && creating_.load() > 0; ++i) {
            pause();
        }
        for (slot &s : slots_) {
            if (s.state.load() == 2) {
                remove(s.path);
            }
        }
    }

  private:
    static constexpr int kSlots = 1024;
    static constexpr int kCreationWaits = 1000;
    struct slot {
        std::atomic<int> state{0};
        Char path[PathChars];
    };
    slot slots_[kSlots];
    std::atomic<int> creating_{0};
    std::atomic<bool> closing_{false};
};

}  // namespace bmpread

#endif
