// fast_loop_body.h: the fast loop's body, compiled once in fast_loop.cpp and,
// where the compiler can, again for processors with BMI2 (fast_loop_bmi2.cpp),
// whose shifts and bit extractions take fewer instructions.
//
// Each turn starts with at least 56 bits buffered and the entry of the next
// symbol's root bits already looked up, and takes its bits before it looks
// at its kind: a literal's, a length's with its extra bits, or a link's root.
// Up to three literals come from one refill: a literal of the root takes at
// most 11 bits. Where a literal is followed by a length, at most 42 bits are
// used (two literals, a link and a length in its sub-table), which leaves 14:
// the distance's root entry is looked up before the refill (made only where
// fewer bits are left than a distance and the next root take), so that the
// two overlap. A distance takes at most 28 bits; the next symbol's entry is
// then looked up and the bits refilled before the match is copied, so that
// they overlap the copy. Matches are copied in unconditional blocks of 16
// bytes from a distance of 16 on, strides of 8 bytes from 8 on, a repeated
// byte or period of up to 7 bytes below that, and may write up to 37 bytes
// past their end (a match of 3 at a distance of 8 takes five strides), inside
// the output margin. A chunk's 16-bit symbols are copied in the same blocks
// of bytes, a distance of one to three symbols being a period of 2, 4 or 6
// bytes; and for them the lowest place a copy reads from is kept, which
// tells how far into the markers before the chunk it reached.
#pragma once

#include "fast_margins.h"

#include <cstdint>
#include <cstring>
#if defined(__BMI2__)
#include <immintrin.h>
#endif

// Internal to each file that includes it: the copy built for BMI2 must never
// stand in for the other where the linker merges equal names.
namespace {

inline void copy8(unsigned char* to, const unsigned char* from) { std::memcpy(to, from, 8); }
inline void copy16(unsigned char* to, const unsigned char* from) { std::memcpy(to, from, 16); }

// For a period of 2 to 7 bytes: what repeats it across a word when it is
// multiplied by it (its copies do not overlap, the last one cut), and the
// whole periods a word holds, in bytes.
constexpr std::uint64_t PERIOD_REPEATS[8] = {0, 0, 0x0001000100010001, 0x0001000001000001, 0x0000000100000001,
                                             0x0000010000000001, 0x0001000000000001, 0x0100000000000001};
constexpr std::uint8_t PERIOD_STRIDES[8] = {0, 0, 8, 6, 8, 5, 6, 7};

// The value of a length or distance entry from the bits that held its code
// and extra bits, as they stood before it was taken: its base (bit 31 is
// clear) and the extra bits after its code's (bits 8-13, its kind's bits
// clear there). BMI2's bzhi takes the count from the entry's low 8 bits.
inline unsigned value_with_extra(std::uint32_t entry, std::uint64_t taken)
{
#if defined(__BMI2__)
    const std::uint64_t code_and_extra = _bzhi_u64(taken, entry);
#else
    const std::uint64_t code_and_extra = taken & ((std::uint64_t{1} << (entry & 0xff)) - 1);
#endif
    return (entry >> 16) + static_cast<unsigned>(code_and_extra >> ((entry >> 8) & 63));
}

template <bool portable, class symbol>
fast_end fast_loop_body(bit_reader& input, fast_output<symbol>& output, const std::uint32_t* litlen,
                        const std::uint32_t* distance)
{
    constexpr bool marks_reach = sizeof(symbol) > 1;
    const unsigned char* in = input.next;
    symbol* out = output.next;
    const symbol* lowest = output.lowest;
    if (!fast_margin_left(in, input.end, out, output.limit))
        return fast_end::no_margin;
    // The last places a turn may start at: fast_margin_left as two compares.
    const unsigned char* const in_last = input.end - FAST_INPUT_MARGIN;
    symbol* const out_last = output.limit - FAST_OUTPUT_MARGIN;
    // Where the stream's output would start if the symbols passed on from
    // earlier windows lay just before this one: no distance reaches before
    // it. An address only to subtract from, so kept as an integer.
    const std::uintptr_t origin = reinterpret_cast<std::uintptr_t>(output.window) - output.before * sizeof(symbol);
    std::uint64_t bits = input.bits;
    // Only the low 8 bits of `count` count the bits buffered (never more than
    // 63): an entry's low 8 bits are the bits it takes, so that a whole entry
    // is subtracted, and what it leaves above them is never read.
    std::uint32_t count = input.count;
    constexpr std::uint64_t litlen_mask = (1u << LITLEN_ROOT_BITS) - 1;
    constexpr std::uint64_t distance_mask = (1u << DISTANCE_ROOT_BITS) - 1;
    // At least 56 bits after each; the bytes it loads start at `in`.
    const auto refill = [&] {
        bits |= load_le64<portable>(in) << (count & 63);
        in += 7 - ((count >> 3) & 7);
        count |= 56;
    };
    // Takes an entry's bits; `taken` keeps them, lowest first, for the extra
    // bits of a length or distance.
    std::uint64_t taken = 0;
    const auto consume = [&](std::uint32_t entry) {
        taken = bits;
        bits >>= entry & 63;
        count -= entry;
    };
    const auto sub_table_entry = [&](const std::uint32_t* table, std::uint32_t link) {
        return table[entry_value(link) + (bits & ((1u << link_sub_bits(link)) - 1))];
    };

    fast_end end = fast_end::no_margin;
    refill();
    std::uint32_t entry = litlen[bits & litlen_mask];
    // The margins are looked at after the first refill too: it may take up
    // to 7 bytes, and a turn's reads count from where it starts.
    while (in <= in_last && out <= out_last) {
        consume(entry);
        if (is_literal(entry)) {
            auto literal = static_cast<symbol>(entry_value(entry));
            entry = litlen[bits & litlen_mask];
            consume(entry);
            *out++ = literal;
            if (is_literal(entry)) {
                literal = static_cast<symbol>(entry_value(entry));
                entry = litlen[bits & litlen_mask];
                consume(entry);
                *out++ = literal;
                if (is_literal(entry)) {
                    literal = static_cast<symbol>(entry_value(entry));
                    entry = litlen[bits & litlen_mask];
                    refill();
                    *out++ = literal;
                    continue;
                }
            }
        }
        if (is_exceptional(entry)) {
            if (entry_kind_of(entry) == link_entry) {
                entry = sub_table_entry(litlen, entry);
                consume(entry);
                if (is_literal(entry)) {
                    refill();
                    *out++ = static_cast<symbol>(entry_value(entry));
                    entry = litlen[bits & litlen_mask];
                    continue;
                }
            }
            if (is_exceptional(entry)) {
                end = entry_kind_of(entry) == end_of_block_entry ? fast_end::block_end
                                                                 : fast_end::damaged;  // invalid literal/length code
                break;
            }
        }
        const unsigned size = value_with_extra(entry, taken);

        // At least 14 bits are left: enough for the distance's root, not
        // always for the whole distance and the next symbol's root after it.
        entry = distance[bits & distance_mask];
        if ((count & 0xff) < 28 + LITLEN_ROOT_BITS)
            refill();
        if (is_exceptional(entry)) {
            if (entry_kind_of(entry) == link_entry) {
                consume(entry);
                entry = sub_table_entry(distance, entry);
            }
            if (is_exceptional(entry)) {
                end = fast_end::damaged;  // invalid distance code
                break;
            }
        }
        consume(entry);
        const std::size_t back = value_with_extra(entry, taken);
        if (back > (reinterpret_cast<std::uintptr_t>(out) - origin) / sizeof(symbol)) {
            end = fast_end::damaged;  // invalid distance too far back
            break;
        }
        if constexpr (marks_reach)
            lowest = out - back < lowest ? out - back : lowest;

        // The copy, in bytes.
        const std::size_t back_bytes = back * sizeof(symbol);
        unsigned char* to = reinterpret_cast<unsigned char*>(out);
        const unsigned char* from = to - back_bytes;
        out += size;
        unsigned char* const copy_end = reinterpret_cast<unsigned char*>(out);
        entry = litlen[bits & litlen_mask];
        refill();
        if (back_bytes >= 16) {
            // Blocks of 16 bytes, each whole before it is read again: two
            // cover most matches without a test.
            copy16(to, from);
            copy16(to + 16, from + 16);
            to += 32;
            from += 32;
            while (to < copy_end) {
                copy16(to, from);
                copy16(to + 16, from + 16);
                to += 32;
                from += 32;
            }
        } else if (back_bytes >= 8) {
            copy8(to, from);
            copy8(to + 8, from + 8);
            copy8(to + 16, from + 16);
            copy8(to + 24, from + 24);
            copy8(to + 32, from + 32);
            to += 40;
            from += 40;
            while (to < copy_end) {
                copy8(to, from);
                to += 8;
                from += 8;
            }
        } else if (back_bytes == 1) {
            const std::uint64_t repeated = 0x0101010101010101ull * *from;
            do {
                std::memcpy(to, &repeated, 8);
                to += 8;
            } while (to < copy_end);
        } else {
            // A period of 2 to 7 bytes, whose first repeat is older
            // output: one register holds it repeated, stored a whole
            // number of periods on each time, so that no store waits on
            // one before it.
            const std::uint64_t period = load_le64<portable>(from) & ((std::uint64_t{1} << (8 * back_bytes)) - 1);
            const std::uint64_t repeated = period * PERIOD_REPEATS[back_bytes];
            const std::size_t stride = PERIOD_STRIDES[back_bytes];
            do {
                store_le64<portable>(to, repeated);
                to += stride;
            } while (to < copy_end);
        }
    }
    // Back to whole bytes: bits read ahead go back to the input.
    count &= 0xff;
    in -= count >> 3;
    count &= 7;
    bits &= (std::uint64_t{1} << count) - 1;
    input.next = in;
    input.bits = bits;
    input.count = count;
    output.next = out;
    output.lowest = lowest;
    return end;
}

}  // namespace
