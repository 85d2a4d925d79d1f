// fast_loop.h: the body of a Huffman-coded block while both windows have
// margin, whole symbols at a time with no bounds checked inside a symbol.
#pragma once

#include "fast_margins.h"
#include "processor_paths.h"

#include <cstddef>
#include <cstdint>

// Decodes symbols of the block whose tables are `litlen` and `distance`
// while fast_margin_left holds, into bytes or into a chunk's 16-bit symbols
// (fast_margins.h). It must start at a careful symbol boundary (the reader
// holds fewer than 8 bits); it ends at one too, with the whole bytes of its
// unused bits handed back to the input window. At `damaged`, where it
// stopped inside the bad symbol does not matter: the block ends.
// `portable` reads the input a byte at a time, as processor_paths.h asks.
template <bool portable, class symbol>
fast_end decode_fast(bit_reader& input, fast_output<symbol>& output, const std::uint32_t* litlen,
                     const std::uint32_t* distance);

// The same, compiled for processors with BMI2, where the build has it
// (BRESK_BMI2_LOOP); only for a processor that has BMI2 (processor_paths.h).
template <class symbol>
fast_end decode_fast_bmi2(bit_reader& input, fast_output<symbol>& output, const std::uint32_t* litlen,
                          const std::uint32_t* distance);

// The fast loop for the paths asked for.
template <class symbol>
using fast_loop = fast_end (*)(bit_reader&, fast_output<symbol>&, const std::uint32_t*, const std::uint32_t*);
template <class symbol>
fast_loop<symbol> fast_loop_for(processor_paths paths);
