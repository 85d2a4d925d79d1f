// fast_margins.h: what the fast loop and its callers share: the margins it
// needs in both windows, where it writes, and how it ends.
#pragma once

#include "bit_reader.h"

#include <cstddef>
#include <cstdint>

// The fast loop runs while the input window holds this many bytes from the
// reader's `next` on and the room in the output window this many bytes,
// looked at before each turn. A turn starts with its bits refilled and takes
// at most 42 before its next refill, which loads 8 bytes where the last one
// left `next` and takes at most 6 of them; the one after it loads 8 bytes
// from there. It writes at most two literals and a longest match, whose last
// block of 32 bytes ends 30 bytes past it (for 16-bit symbols, whose copies
// run in the same blocks of bytes, at most 17 symbols past it). The tests'
// window sweep finds a margin one byte short.
constexpr std::size_t FAST_INPUT_MARGIN = 6 + 8;
constexpr std::size_t FAST_OUTPUT_MARGIN = 2 + 258 + 30;

// Where the fast loop writes: from `next` up to `limit`, the end of the room
// in the window that starts at `window`, after `before` symbols passed on
// from earlier windows (or standing for them), which a distance may reach
// back over. A symbol is a byte of output, or a 16-bit symbol of a chunk
// decoded without the output before it (chunk_decoder.h), which may be a
// marker; for those the loop also keeps `lowest`, the lowest place a copy
// read from.
template <class symbol>
struct fast_output {
    symbol* next;
    symbol* limit;
    const symbol* window;
    std::uint64_t before;
    const symbol* lowest = nullptr;
};

// Whether there is margin enough on both sides for the fast loop to take a
// symbol: the loop itself goes on under exactly this condition. The margins
// count symbols of either kind.
template <class symbol>
inline bool fast_margin_left(const unsigned char* in, const unsigned char* in_end, const symbol* out,
                             const symbol* out_limit)
{
    return in_end - in >= static_cast<std::ptrdiff_t>(FAST_INPUT_MARGIN) &&
           out_limit - out >= static_cast<std::ptrdiff_t>(FAST_OUTPUT_MARGIN);
}

enum class fast_end {
    block_end,  // the end-of-block code was taken
    damaged,    // an invalid code, or a distance farther back than the output
    no_margin,  // a window's margin is used up: the careful loop goes on
};
