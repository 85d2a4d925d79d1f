// block_finder.h: where a dynamic block's header may start in a deflate
// stream (RFC 1951), at any bit, or a stored block's in a run of them, with
// no decoding: the first test of the
// search for a piece's first block (chunk_decoder.h), which then decodes
// from each place it gives.
#pragma once

#include <cstddef>
#include <cstdint>

class block_finder {
public:
    // The first bit offset p in [from, to), `to` at most in_size * 8, that
    // holds BFINAL 0 and BTYPE 2, HLIT and HDIST of at most 29, and
    // code-length code lengths that make a complete code; `to` where none
    // does. Bits past the input read as zeros; nothing past it is read.
    std::uint64_t next_candidate(const unsigned char* in, std::size_t in_size, std::uint64_t from,
                                 std::uint64_t to) const;

    // The first bit offset p in [from, to), a multiple of 8, where a
    // non-final stored block may start as a stored block after another
    // does: a byte whose low three bits are 0 (BFINAL 0, BTYPE 0, the rest
    // padding), then LEN and NLEN, its complement; `to` where none does.
    // One offset in half a million passes on random bytes.
    std::uint64_t next_stored(const unsigned char* in, std::size_t in_size, std::uint64_t from,
                              std::uint64_t to) const;

    // From such a place, the run of stored blocks there: the bit after the
    // last one's bytes, where the next block starts (a multiple of 8), and
    // in `count` how many it holds, 0 where none is whole in the input.
    std::uint64_t stored_run_end(const unsigned char* in, std::size_t in_size, std::uint64_t bit,
                                 unsigned& count) const;
};
