// memory_gate.cpp: holds of memory given out in entry order, within a bound.
#include "memory_gate.h"

#include <algorithm>
#include <chrono>
#include <utility>

// Makes jobs wait for room before they hold an entry's bytes, and returns that room through a
// movable ticket. admit() counts the hold and puts it in the caller's ticket; the ticket's
// give_back(), which its destructor and move assignment also run, subtracts the same bytes and
// wakes the waiters. The counters and taken_ change only under mutex_.
memory_ticket::memory_ticket(memory_ticket&& other) noexcept
    : gate_(std::exchange(other.gate_, nullptr)), bytes_(other.bytes_)
{
}

memory_ticket& memory_ticket::operator=(memory_ticket&& other) noexcept
{
    if (this != &other) {
        give_back();
        gate_ = std::exchange(other.gate_, nullptr);
        bytes_ = other.bytes_;
    }
    return *this;
}

void memory_ticket::give_back()
{
    // gate_ is cleared before the call, so giving back twice, or destroying the ticket afterwards,
    // subtracts nothing more.
    if (gate_ != nullptr)
        std::exchange(gate_, nullptr)->give_back(bytes_);
}

memory_gate::memory_gate(std::size_t entries, std::uint64_t bytes) : most_entries_(entries), most_bytes_(bytes) {}

bool memory_gate::admit(std::size_t index, std::uint64_t bytes, const stop_check& stop, memory_ticket& ticket)
{
    constexpr std::chrono::milliseconds slice{100};
    ticket.give_back();  // before the lock: giving back takes it
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The min() stops the subtraction from wrapping once the job next in turn has gone
            // past the bound: with 512 allowed and 600 held, the room left is 0.
            const auto may_pass = [&] {
                return index <= taken_ ||
                       (held_entries_ < most_entries_ && bytes <= most_bytes_ - std::min(held_bytes_, most_bytes_));
            };
            changed_.wait_for(lock, slice, may_pass);
            if (may_pass()) {
                ++held_entries_;
                held_bytes_ += bytes;
                ticket = memory_ticket(*this, bytes);
                return true;
            }
        }
        if (stop())
            return false;
    }
}

void memory_gate::taken(std::size_t taken)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        taken_ = taken;
    }
    changed_.notify_all();
}

void memory_gate::give_back(std::uint64_t bytes)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        --held_entries_;
        held_bytes_ -= bytes;
    }
    changed_.notify_all();
}
