// fast_loop.h: the body of a Huffman-coded block while both windows have
// margin, whole symbols at a time with no bounds checked inside a symbol.
#pragma once

#include "bit_reader.h"
#include "processor_paths.h"

#include <cstddef>
#include <cstdint>

// The fast loop runs while the input window holds this many bytes from the
// reader's `next` on and the room in the output window this many bytes. A
// turn refills after up to two literals of the root's 11 bits or fewer
// (longer ones come one a turn), after a length and after a distance, each
// refill loading 8 bytes, the last starting at most 3 + 3 bytes on; it
// writes at most two literals and a longest match, whose last 8-byte stride
// ends 6 bytes past it. The tests' window sweep finds a margin one byte short.
constexpr std::size_t FAST_INPUT_MARGIN = 6 + 8;
constexpr std::size_t FAST_OUTPUT_MARGIN = 2 + 258 + 6;

// Where the fast loop writes: from `next` up to `limit`, the end of the room
// in the window that starts at `window`, after `before` bytes passed on
// from earlier windows, which a distance may reach back over.
struct fast_output {
    unsigned char* next;
    unsigned char* limit;
    const unsigned char* window;
    std::uint64_t before;
};

// Whether there is margin enough on both sides for the fast loop to take a
// symbol: the loop itself goes on under exactly this condition.
inline bool fast_margin_left(const unsigned char* in, const unsigned char* in_end, const unsigned char* out,
                             const unsigned char* out_limit)
{
    return in_end - in >= static_cast<std::ptrdiff_t>(FAST_INPUT_MARGIN) &&
           out_limit - out >= static_cast<std::ptrdiff_t>(FAST_OUTPUT_MARGIN);
}

enum class fast_end {
    block_end,  // the end-of-block code was taken
    damaged,    // an invalid code, or a distance farther back than the output
    no_margin,  // a window's margin is used up: the careful loop goes on
};

// Decodes symbols of the block whose tables are `litlen` and `distance`
// while fast_margin_left holds. It must start at a careful symbol boundary
// (the reader holds fewer than 8 bits); it ends at one too, with the whole
// bytes of its unused bits handed back to the input window. At `damaged`,
// where it stopped inside the bad symbol does not matter: the stream ends.
// `portable` reads the input a byte at a time, as processor_paths.h asks.
template <bool portable>
fast_end decode_fast(bit_reader& input, fast_output& output, const std::uint32_t* litlen,
                     const std::uint32_t* distance);

// The same, compiled for processors with BMI2, where the build has it
// (BRESK_BMI2_LOOP); only for a processor that has BMI2 (processor_paths.h).
fast_end decode_fast_bmi2(bit_reader& input, fast_output& output, const std::uint32_t* litlen,
                          const std::uint32_t* distance);

// The fast loop for the paths asked for.
using fast_loop = fast_end (*)(bit_reader&, fast_output&, const std::uint32_t*, const std::uint32_t*);
fast_loop fast_loop_for(processor_paths paths);
