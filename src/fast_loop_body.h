// fast_loop_body.h: the fast loop's body, compiled once in fast_loop.cpp and,
// where the compiler can, again for processors with BMI2 (fast_loop_bmi2.cpp),
// whose shifts and bit extractions take fewer instructions.
//
// A length's code and extra bits take at most 20 bits and a distance's 28,
// so a match takes a refill after each; up to three literals come from one
// refill; the next symbol's entry is looked up before a match is copied;
// matches are copied in unconditional strides of 8 bytes that may write up
// to 37 bytes past their end (a match of 3 takes the five strides), inside
// the output margin.
#pragma once

#include "fast_margins.h"

#include <cstring>

// Internal to each file that includes it: the copy built for BMI2 must never
// stand in for the other where the linker merges equal names.
namespace {

inline void copy8(unsigned char* to, const unsigned char* from) { std::memcpy(to, from, 8); }

template <bool portable>
fast_end fast_loop_body(bit_reader& input, fast_output& output, const std::uint32_t* litlen,
                               const std::uint32_t* distance)
{
    const unsigned char* in = input.next;
    const unsigned char* const in_end = input.end;
    unsigned char* out = output.next;
    unsigned char* const out_limit = output.limit;
    std::uint64_t bits = input.bits;
    unsigned count = input.count;
    // Bytes produced before the window: a distance may reach back over them.
    const std::uint64_t before = output.before;
    const unsigned char* const window = output.window;
    constexpr std::uint64_t litlen_mask = (1u << LITLEN_ROOT_BITS) - 1;
    constexpr std::uint64_t distance_mask = (1u << DISTANCE_ROOT_BITS) - 1;
    // At least 56 bits after each.
    const auto refill = [&] {
        bits |= load_le64<portable>(in) << count;
        in += (63 - count) >> 3;
        count |= 56;
    };
    const auto consume = [&](unsigned used) {
        bits >>= used;
        count -= used;
    };

    fast_end end = fast_end::no_margin;
    if (!fast_margin_left(in, in_end, out, out_limit))
        return end;
    // Each turn starts with at least 56 bits and the entry of the next
    // symbol's root bits already looked up.
    refill();
    std::uint32_t entry = litlen[bits & litlen_mask];
    while (fast_margin_left(in, in_end, out, out_limit)) {
        if (is_literal(entry)) {
            // Up to three literals before a refill: each code takes at most
            // 15 bits, and 11 are left for the next look-up.
            consume(entry_bits(entry));
            *out++ = static_cast<unsigned char>(entry_value(entry));
            entry = litlen[bits & litlen_mask];
            if (is_literal(entry)) {
                consume(entry_bits(entry));
                *out++ = static_cast<unsigned char>(entry_value(entry));
                entry = litlen[bits & litlen_mask];
                if (is_literal(entry)) {
                    consume(entry_bits(entry));
                    *out++ = static_cast<unsigned char>(entry_value(entry));
                    entry = litlen[bits & litlen_mask];
                    refill();
                    continue;
                }
            }
            // The entry's own bits are buffered; a refill adds those after it.
            refill();
        }
        if (is_exceptional(entry)) {
            if (entry_kind_of(entry) == link_entry) {
                consume(LITLEN_ROOT_BITS);
                entry = litlen[entry_value(entry) + (bits & ((1u << link_sub_bits(entry)) - 1))];
                if (is_literal(entry)) {
                    consume(entry_bits(entry));
                    *out++ = static_cast<unsigned char>(entry_value(entry));
                    refill();
                    entry = litlen[bits & litlen_mask];
                    continue;
                }
            }
            if (is_exceptional(entry)) {
                if (entry_kind_of(entry) == end_of_block_entry) {
                    consume(entry_bits(entry));
                    end = fast_end::block_end;
                } else {
                    end = fast_end::damaged;  // invalid literal/length code
                }
                break;
            }
        }
        // A length, its extra bits taken with its code in one shift: at most
        // 20 bits of the 56.
        const unsigned size = entry_value_with_extra(entry, bits);
        consume(entry_bits(entry));
        refill();

        entry = distance[bits & distance_mask];
        if (is_exceptional(entry)) {
            if (entry_kind_of(entry) == link_entry) {
                consume(DISTANCE_ROOT_BITS);
                entry = distance[entry_value(entry) + (bits & ((1u << link_sub_bits(entry)) - 1))];
            }
            if (entry_kind_of(entry) != distance_entry) {
                end = fast_end::damaged;  // invalid distance code
                break;
            }
        }
        // At most 28 bits, leaving at least 28.
        const std::size_t back = entry_value_with_extra(entry, bits);
        consume(entry_bits(entry));
        if (back > before + static_cast<std::uint64_t>(out - window)) {
            end = fast_end::damaged;  // invalid distance too far back
            break;
        }

        // The next symbol's entry and the refill before the copy, so that
        // they overlap it.
        const unsigned char* from = out - back;
        unsigned char* to = out;
        out += size;
        entry = litlen[bits & litlen_mask];
        refill();
        if (back >= 8) {
            // Words of 8 bytes, each whole before it is read again: five
            // cover most matches without a test.
            copy8(to, from);
            copy8(to + 8, from + 8);
            copy8(to + 16, from + 16);
            copy8(to + 24, from + 24);
            copy8(to + 32, from + 32);
            to += 40;
            from += 40;
            while (to < out) {
                copy8(to, from);
                to += 8;
                from += 8;
            }
        } else if (back == 1) {
            const std::uint64_t repeated = 0x0101010101010101ull * *from;
            do {
                std::memcpy(to, &repeated, 8);
                to += 8;
            } while (to < out);
        } else {
            // Overlapping words: each store's first `back` bytes are the
            // pattern's, and the next store starts right after them.
            do {
                copy8(to, from);
                to += back;
                from += back;
            } while (to < out);
        }
    }
    // Back to whole bytes: bits read ahead go back to the input.
    in -= count >> 3;
    count &= 7;
    bits &= (std::uint64_t{1} << count) - 1;
    input.next = in;
    input.bits = bits;
    input.count = count;
    output.next = out;
    return end;
}

}  // namespace
