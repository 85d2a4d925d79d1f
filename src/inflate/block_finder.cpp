// block_finder.cpp: the test of a dynamic block's header at any bit.
//
// Lengths of at most 7 bits admit no valid code-length code but a complete
// one (its Kraft sum exactly 1; the empty code reads no end-of-block
// length), so a candidate's lengths must sum to it. 32 offsets are tested at
// once against the first 13 bits, and the lengths of those left are summed
// 4 at a time from a table. On zlib's output about one offset in 9 passes
// the first test and one in 2000 the sum, at about 1 ns an offset in all.
#include "block_finder.h"

#include "bit_reader.h"

namespace {

constexpr unsigned CODELEN_MAX_BITS = 7;

// At least 57 bits of the input from `bit` on, zeros past its end.
inline std::uint64_t bits_at(const unsigned char* in, std::size_t in_size, std::uint64_t bit)
{
    const std::uint64_t byte = bit >> 3;
    if (byte >= in_size)
        return 0;
    const auto at = static_cast<std::size_t>(byte);
    std::uint64_t word = 0;
    if (in_size - at >= 8) {
        word = load_le64<false>(in + at);
    } else {
        for (std::size_t i = 0; at + i < in_size; ++i)
            word |= std::uint64_t{in[at + i]} << (8 * i);
    }
    return word >> (bit & 7);
}

// For four code-length code lengths of 3 bits each, first lowest, the sum
// of 2^(7 - length) over those not 0: the code is complete where its
// lengths' sums add up to 128. The same for every finder, and made when the
// program is built: a table of each finder's own cost every helper's start
// two pages to fill.
struct codelen_weights {
    std::uint16_t of[1u << 12];
};

constexpr codelen_weights make_codelen_weights()
{
    codelen_weights weights{};
    for (unsigned group = 0; group < (1u << 12); ++group) {
        unsigned sum = 0;
        for (unsigned i = 0; i < 4; ++i) {
            const unsigned length = (group >> (3 * i)) & 7;
            sum += length != 0 ? 1u << (CODELEN_MAX_BITS - length) : 0;
        }
        weights.of[group] = static_cast<std::uint16_t>(sum);
    }
    return weights;
}

constexpr codelen_weights CODELEN_WEIGHTS = make_codelen_weights();

inline unsigned lowest_set_bit(std::uint64_t value)
{
#if defined(__GNUC__)
    return static_cast<unsigned>(__builtin_ctzll(value));
#else
    unsigned bit = 0;
    while ((value & 1) == 0) {
        value >>= 1;
        ++bit;
    }
    return bit;
#endif
}

}  // namespace

std::uint64_t block_finder::next_candidate(const unsigned char* in, std::size_t in_size, std::uint64_t from,
                                           std::uint64_t to) const
{
    // Bit i of `candidates` for offset p + i, tested against the 13 bits
    // from there, which a word of 57 holds for all 32.
    for (std::uint64_t p = from; p < to; p += 32) {
        const std::uint64_t word = bits_at(in, in_size, p);
        const std::uint64_t type_2 = ~word & ~(word >> 1) & (word >> 2);                             // BFINAL 0, BTYPE 2
        const std::uint64_t hlit_over = (word >> 4) & (word >> 5) & (word >> 6) & (word >> 7);     // 30, 31
        const std::uint64_t hdist_over = (word >> 9) & (word >> 10) & (word >> 11) & (word >> 12);  // 30, 31
        std::uint64_t candidates = type_2 & ~hlit_over & ~hdist_over & 0xffffffffu;
        if (to - p < 32)
            candidates &= (std::uint64_t{1} << (to - p)) - 1;
        while (candidates != 0) {
            const unsigned i = lowest_set_bit(candidates);
            candidates &= candidates - 1;
            const unsigned count = static_cast<unsigned>((word >> (i + 13)) & 15) + 4;
            const std::uint64_t lengths = bits_at(in, in_size, p + i + 17) & ((std::uint64_t{1} << (3 * count)) - 1);
            unsigned sum = 0;
            for (unsigned shift = 0; shift < 60; shift += 12)
                sum += CODELEN_WEIGHTS.of[(lengths >> shift) & 0xfff];
            if (sum == 1u << CODELEN_MAX_BITS)
                return p + i;
        }
    }
    return to;
}

std::uint64_t block_finder::next_stored(const unsigned char* in, std::size_t in_size, std::uint64_t from,
                                        std::uint64_t to) const
{
    const std::uint64_t first = (from + 7) / 8;
    const std::uint64_t last = std::min<std::uint64_t>(to == 0 ? 0 : (to - 1) / 8 + 1, in_size >= 5 ? in_size - 4 : 0);
    for (std::uint64_t byte = first; byte < last; ++byte) {
        const unsigned char* const at = in + byte;
        if ((at[0] & 7) == 0 && (at[1] ^ at[3]) == 0xff && (at[2] ^ at[4]) == 0xff)
            return byte * 8;
    }
    return to;
}

std::uint64_t block_finder::stored_run_end(const unsigned char* in, std::size_t in_size, std::uint64_t bit,
                                           unsigned& count) const
{
    count = 0;
    std::uint64_t at = bit / 8;
    while (in_size >= 5 && at <= in_size - 5) {
        const unsigned char* const block = in + at;
        if ((block[0] & 7) != 0 || (block[1] ^ block[3]) != 0xff || (block[2] ^ block[4]) != 0xff)
            break;
        const std::uint64_t length = block[1] | std::uint64_t{block[2]} << 8;
        if (length > in_size - at - 5)
            break;
        at += 5 + length;
        ++count;
    }
    return at * 8;
}
