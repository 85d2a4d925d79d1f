// output_windows.h: the room an inflated stream is written into, through a
// window that is passed on whenever it fills and then reused, with the last
// 32 KiB produced kept before it for matches to reach back into, and the
// Adler-32 of everything produced so far.
#pragma once

#include "adler32.h"
#include "fast_margins.h"
#include "inflate_io.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

class output_windows {
public:
    using symbol = unsigned char;

    explicit output_windows(const stop_check* stop) : stop_(stop) {}

    // `room` bytes in all, through a window of `window_size` bytes at
    // `window`, passed on to `sink` whenever it fills. Where the room takes
    // more than one window, OUTPUT_HISTORY_SIZE bytes of the same buffer lie
    // before `window`; one window that holds the whole room is never passed
    // on before the end, so nothing before it is touched.
    void set(unsigned char* window, std::size_t window_size, std::uint64_t room, byte_sink* sink)
    {
        start(window, window_size, room, sink, window_size);
    }

    // The same, going on after `produced` bytes already passed on whose
    // Adler-32 is `adler`: their last `history_size` (all of them, or the
    // last 32 KiB) are put before `window`, for matches to reach back into.
    void resume(unsigned char* window, std::size_t window_size, std::uint64_t room, byte_sink* sink,
                std::uint64_t produced, std::uint32_t adler, const unsigned char* history, std::size_t history_size)
    {
        // The first window is cut short so that every window after it ends
        // where one would have in a stream never paused, at a multiple of
        // the window size: into a file, the kernel keeps a write's pages in
        // pieces only as large as the offset it starts at is aligned, and
        // writes that all start at odd offsets, each a page's bookkeeping,
        // took 1.3 times as long (1 MiB pieces into ext4).
        const std::size_t into = window_size != 0 ? static_cast<std::size_t>(produced % window_size) : 0;
        start(window, window_size, room, sink, window_size - into);
        before_ = produced;
        adler_ = adler;
        if (history_size != 0)
            std::memmove(window - history_size, history, history_size);
    }

    // Where the room in this window is used up: passes the window on and
    // starts the next, with the last 32 KiB kept before it. False where the
    // room is full, or a stop was asked (then stopped() says so).
    bool next_window()
    {
        if (room_after_ == 0)
            return false;
        if (stop_ != nullptr && (*stop_)()) {
            stopped_ = true;
            return false;
        }
        adler_ = update_adler32(adler_, checked_, static_cast<std::size_t>(next - checked_));
        sink_->write(window_, static_cast<std::size_t>(next - window_));
        before_ += static_cast<std::uint64_t>(next - window_);
        const auto keep = static_cast<std::size_t>(std::min<std::uint64_t>(before_, OUTPUT_HISTORY_SIZE));
        std::memmove(window_ - keep, next - keep, keep);
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(room_after_, window_size_));
        room_after_ -= size;
        next = window_;
        limit = window_ + size;
        checked_ = window_;
        return true;
    }

    // What the last window holds goes on too.
    void pass_on_last_window()
    {
        if (next != window_)
            sink_->write(window_, static_cast<std::size_t>(next - window_));
    }

    // The Adler-32 of every byte produced so far.
    std::uint32_t check()
    {
        adler_ = update_adler32(adler_, checked_, static_cast<std::size_t>(next - checked_));
        checked_ = next;
        return adler_;
    }

    std::uint64_t produced() const { return before_ + static_cast<std::uint64_t>(next - window_); }
    unsigned char* window() const { return window_; }
    std::uint64_t before() const { return before_; }  // bytes passed on before this window
    bool stopped() const { return stopped_; }

    // What the block decoder asks of its output (block_decoder.h): a match
    // may reach back over every byte produced; the fast loop writes from
    // `next` in this window; each block's bytes are summed when it ends,
    // while they are still in the cache, rather than all at the end.
    std::uint64_t reachable() const { return produced(); }
    fast_output<symbol> fast() const { return {next, limit, window_, before_}; }
    void fast_done(const fast_output<symbol>& output) { next = output.next; }
    void reached(const unsigned char*) {}
    void block_begins() {}
    void block_ended() { check(); }

    // The next byte to write and the end of the room in this window: the
    // decoder's loops write through them directly.
    unsigned char* next = nullptr;
    unsigned char* limit = nullptr;

private:
    void start(unsigned char* window, std::size_t window_size, std::uint64_t room, byte_sink* sink,
               std::size_t first_size)
    {
        window_ = window;
        window_size_ = window_size;
        sink_ = sink;
        const std::size_t first = static_cast<std::size_t>(std::min<std::uint64_t>(room, first_size));
        next = window;
        limit = window + first;
        room_after_ = room - first;
        checked_ = window;
    }

    const stop_check* stop_;
    bool stopped_ = false;
    unsigned char* window_ = nullptr;
    std::size_t window_size_ = 0;
    std::uint64_t room_after_ = 0;  // room beyond this window
    std::uint64_t before_ = 0;
    byte_sink* sink_ = nullptr;
    const unsigned char* checked_ = nullptr;  // bytes before it are in adler_
    std::uint32_t adler_ = 1;
};
