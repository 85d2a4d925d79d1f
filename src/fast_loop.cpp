// fast_loop.cpp: the fast loop. A literal/length code and its extra bits and
// a distance code and its extra bits take at most 48 bits, so with 56 bits
// buffered a symbol needs at most two refills; literals come up to three from
// one refill; matches are copied in unconditional strides that may write up
// to 31 bytes past their end, inside the output margin.
#include "fast_loop.h"

#include <cstring>

namespace {

inline void copy8(unsigned char* to, const unsigned char* from) { std::memcpy(to, from, 8); }

inline void copy16(unsigned char* to, const unsigned char* from)
{
    unsigned char pair[16];
    std::memcpy(pair, from, 16);
    std::memcpy(to, pair, 16);
}

}  // namespace

template <bool portable>
fast_end decode_fast(bit_reader& input, fast_output& output, const std::uint32_t* litlen,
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
    // At least 56 bits: a literal/length code and its extra bits and a
    // distance code and its extra bits take at most 48.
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
    while (fast_margin_left(in, in_end, out, out_limit)) {
        refill();
        std::uint32_t entry = litlen[bits & litlen_mask];
        if (is_literal(entry)) {
            // Up to three literals from one refill: each code takes at most 15 bits.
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
                    continue;
                }
            }
            // The code's own bits are ready; a refill adds those after it.
            refill();
        }
        if (entry_kind_of(entry) == link_entry) {
            consume(LITLEN_ROOT_BITS);
            entry = litlen[entry_value(entry) + (bits & ((1u << entry_extra(entry)) - 1))];
            if (is_literal(entry)) {
                consume(entry_bits(entry));
                *out++ = static_cast<unsigned char>(entry_value(entry));
                continue;
            }
        }
        const std::uint32_t kind = entry_kind_of(entry);
        if (kind != length_entry) {
            if (kind == end_of_block_entry) {
                consume(entry_bits(entry));
                end = fast_end::block_end;
            } else {
                end = fast_end::damaged;  // invalid literal/length code
            }
            break;
        }
        consume(entry_bits(entry));
        const unsigned size =
            entry_value(entry) + static_cast<unsigned>(bits & ((1u << entry_extra(entry)) - 1));
        consume(entry_extra(entry));

        entry = distance[bits & distance_mask];
        if (entry_kind_of(entry) == link_entry) {
            consume(DISTANCE_ROOT_BITS);
            entry = distance[entry_value(entry) + (bits & ((1u << entry_extra(entry)) - 1))];
        }
        if (entry_kind_of(entry) != distance_entry) {
            end = fast_end::damaged;  // invalid distance code
            break;
        }
        consume(entry_bits(entry));
        const std::size_t back =
            entry_value(entry) + static_cast<std::size_t>(bits & ((1u << entry_extra(entry)) - 1));
        consume(entry_extra(entry));
        if (back > before + static_cast<std::uint64_t>(out - window)) {
            end = fast_end::damaged;  // invalid distance too far back
            break;
        }

        const unsigned char* from = out - back;
        unsigned char* const match_end = out + size;
        if (back >= 16) {
            copy16(out, from);
            copy16(out + 16, from + 16);
            while (out + 32 < match_end) {
                out += 32;
                from += 32;
                copy16(out, from);
                copy16(out + 16, from + 16);
            }
        } else if (back >= 8) {
            do {
                copy8(out, from);
                out += 8;
                from += 8;
            } while (out < match_end);
        } else if (back == 1) {
            const std::uint64_t repeated = 0x0101010101010101ull * *from;
            do {
                std::memcpy(out, &repeated, 8);
                out += 8;
            } while (out < match_end);
        } else {
            do
                *out++ = *from++;
            while (out < match_end);
        }
        out = match_end;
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

template fast_end decode_fast<false>(bit_reader&, fast_output&, const std::uint32_t*, const std::uint32_t*);
template fast_end decode_fast<true>(bit_reader&, fast_output&, const std::uint32_t*, const std::uint32_t*);
