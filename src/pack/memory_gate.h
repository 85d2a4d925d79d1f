// memory_gate.h: how many changed entries may be held in memory at once. A
// compressed entry's new content and its stream are held whole from its
// compression until it is written in its turn; the gate lets jobs hold them
// in entry order only, and at most a few at once, so that memory follows the
// number of threads and the largest entry, never the archive.
#pragma once

#include "stop_flag.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

class memory_gate;

// A job's hold on the gate, given back when destroyed.
class memory_ticket {
public:
    memory_ticket() = default;
    memory_ticket(memory_gate& gate, std::uint64_t bytes) : gate_(&gate), bytes_(bytes) {}
    ~memory_ticket() { give_back(); }
    memory_ticket(memory_ticket&& other) noexcept;
    memory_ticket& operator=(memory_ticket&& other) noexcept;
    memory_ticket(const memory_ticket&) = delete;
    memory_ticket& operator=(const memory_ticket&) = delete;

    void give_back();

private:
    memory_gate* gate_ = nullptr;
    std::uint64_t bytes_ = 0;
};

class memory_gate {
public:
    // At most `entries` holds and `bytes` in all at once, but for the job
    // that is taken next, which is always let through: it alone may pass
    // them, and no job can then wait for one that waits for it.
    memory_gate(std::size_t entries, std::uint64_t bytes);

    // Waits until job `index` may hold `bytes`. Asks `stop` every slice of
    // the wait (without the gate's lock: on the calling thread it takes
    // the jobs done before, which moves the gate on); false when it said
    // so, and nothing is held then.
    bool admit(std::size_t index, std::uint64_t bytes, const stop_check& stop, memory_ticket& ticket);
    // The jobs taken so far, in order: from `taken` on they wait.
    void taken(std::size_t taken);

private:
    friend class memory_ticket;
    void give_back(std::uint64_t bytes);

    std::mutex mutex_;
    std::condition_variable changed_;
    const std::size_t most_entries_;
    const std::uint64_t most_bytes_;
    std::size_t held_entries_ = 0;
    std::uint64_t held_bytes_ = 0;
    std::size_t taken_ = 0;
};
