// stop_flag.h: how a run is asked to stop. A signal handler sets the flag and
// nothing else; extraction reads it before each entry and between the
// windows of an entry, and ends "stopped" in ordinary code.
#pragma once

#include <atomic>
#include <functional>

class stop_flag {
public:
    // Safe in a signal handler: one lock-free store.
    void request(int signal_number) noexcept { signal_.store(signal_number, std::memory_order_relaxed); }
    bool requested() const noexcept { return signal_.load(std::memory_order_relaxed) != 0; }
    // The signal that asked, 0 while none has.
    int signal_number() const noexcept { return signal_.load(std::memory_order_relaxed); }

private:
    std::atomic<int> signal_{0};
    static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");
};

// Asked before an entry starts, between its windows and while it waits on a
// FIFO or a device: true makes the entry give up, leaving nothing of itself
// behind.
using stop_check = std::function<bool()>;

// Thrown where a wait gives up because its stop check said so; the entry
// then ends stopped. Not a failure: nothing is said of it.
struct entry_stopped {};
