// chunk_decoder.cpp: the search for a dynamic block's header at any bit
// offset, and the decoding of whole blocks from there into symbols that are
// bytes or markers, with the tables of the ordinary decoder
// (huffman_tables.h).
//
// The bits, from one buffer that holds the whole input:
// - `bits` holds `count` bits not yet used, the next lowest; above them it
//   may hold the first bits of the byte at `next`, as a word's load left
//   them, in their own places, so that the next load ORs the same bits over
//   them. A refill loads the 8 bytes at `next` where the input holds 8 from
//   there, and takes the whole bytes that fit, leaving 56 to 63 bits.
// - Near the input's end a refill takes a byte at a time, and past the end
//   zero bytes, which it counts in `zeros`: decoding goes on over them with
//   no test, and a step that used any of their bits finds it out afterwards
//   (fewer bits buffered than zeros taken) and drops its block, which the
//   input cuts. Nothing is read past the input.
// - The fast loop runs while the input holds FAST_INPUT_MARGIN bytes from
//   `next` on and the room FAST_OUTPUT_MARGIN symbols, looked at before
//   each turn; elsewhere a careful step takes one symbol from a refill of
//   at least 56 bits, as many as a length and a distance with their extra
//   bits need (48), and looks at the room exactly.
// - A block's output is committed only at its end: where it fails, the
//   output and reach go back to the block's start, and `end` stays at the
//   block boundary before it.
//
// The search. A candidate offset must hold BFINAL 0 and BTYPE 2, HLIT and
// HDIST of at most 29, and code-length code lengths that make a complete
// code (its Kraft sum exactly 1: lengths of at most 7 bits admit no other
// valid code, the empty one reads no end-of-block length); 32 offsets are
// tested at once against the first 13 bits, and the lengths of those left
// are summed 4 at a time from a table. On zlib's output about one offset in
// 9 passes the first test and one in 2000 the sum, at about 1 ns an offset
// in all. Then the whole header is read and the tables built, and the first
// block decoded.
#include "chunk_decoder.h"

#include "bit_reader.h"
#include "huffman_tables.h"

#include <algorithm>
#include <cstring>

struct chunk_decoder::tables {
    std::uint32_t litlen[LITLEN_TABLE_SIZE];
    std::uint32_t distance[DISTANCE_TABLE_SIZE];
    std::uint32_t codelens[CODELEN_TABLE_SIZE];
    std::uint8_t lengths[MAX_DECLARED_LITLENS + MAX_DECLARED_DISTANCES];
    // For four code-length code lengths of 3 bits each, first lowest, the
    // sum of 2^(7 - length) over those not 0: the code is complete where
    // its lengths' sums add up to 128.
    std::uint16_t codelen_weights[1u << 12];
};

namespace {

// The fast loop takes a turn while the input holds this many bytes from
// `next`: a turn refills at most twice, each load of 8 bytes starting at
// most 7 bytes after the one before. And while the room holds this many
// symbols: a turn writes at most two literals and a longest match, whose
// copy in blocks may run 15 symbols past it.
constexpr std::size_t FAST_INPUT_MARGIN = 16;
constexpr std::size_t FAST_OUTPUT_MARGIN = 2 + 258 + 16;
constexpr unsigned CODELEN_MAX_BITS = 7;

struct bit_cursor {
    bit_cursor(const unsigned char* in, std::size_t in_size) : begin(in), next(in), end(in + in_size) {}

    // At `bit` of the input, which is at most in_size * 8.
    void start_at(std::uint64_t bit)
    {
        next = begin + static_cast<std::size_t>(bit >> 3);
        bits = 0;
        count = 0;
        zeros = 0;
        refill();
        drop(static_cast<unsigned>(bit & 7));
    }
    std::uint64_t position() const
    {
        return (static_cast<std::uint64_t>(next - begin) + zeros) * 8 - count;
    }
    // At least 56 bits buffered, at most 63.
    void refill()
    {
        if (end - next >= 8) {
            bits |= load_le64<false>(next) << count;
            next += (63 - count) >> 3;
            count |= 56;
            return;
        }
        while (count < 56) {
            if (next != end)
                bits |= std::uint64_t{*next++} << count;
            else
                ++zeros;
            count += 8;
        }
    }
    unsigned peek(unsigned wanted) const { return static_cast<unsigned>(bits & ((std::uint64_t{1} << wanted) - 1)); }
    void drop(unsigned used)
    {
        bits >>= used;
        count -= used;
    }
    // Whether bits past the input's end were used.
    bool overrun() const { return zeros * 8 > count; }
    // To a byte boundary, with no whole byte buffered: where a stored
    // block's bytes are copied from. False where its bits ran past the end.
    bool hand_back_to_byte()
    {
        drop(count & 7);
        if (overrun())
            return false;
        next -= count / 8 - zeros;
        zeros = 0;
        bits = 0;
        count = 0;
        return true;
    }

    const unsigned char* const begin;
    const unsigned char* next;
    const unsigned char* const end;
    std::uint64_t bits = 0;
    unsigned count = 0;
    std::uint64_t zeros = 0;  // zero bytes taken past the end
};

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

// Where the room of symbols is, and the lowest place a copy read from.
struct symbol_room {
    std::uint16_t* next;
    std::uint16_t* const limit;
    const std::uint16_t* lowest;
};

enum class block_status { whole, damaged, cut, full };

inline void copy16(std::uint16_t* to, const std::uint16_t* from) { std::memcpy(to, from, 16); }
inline void copy8(std::uint16_t* to, const std::uint16_t* from) { std::memcpy(to, from, 8); }

enum class fast_end { block_end, damaged, no_margin };

// The symbols of a block while both margins hold, after the ordinary fast
// loop (fast_loop_body.h): each turn starts with 56 bits or more and the
// next root entry looked up; up to three literals from a refill; at most 42
// bits up to a distance's root, the distance's 28 and the next root's 11
// after a refill where fewer are left. Copies need no test of distance:
// the markers lie before the output. A copy runs in blocks of 8 symbols
// from a distance of 8 on, 4 from 4, a repeated symbol or period of 2 or 3
// below that.
fast_end fast_symbols(bit_cursor& input, symbol_room& room, const std::uint32_t* litlen,
                      const std::uint32_t* distance)
{
    const unsigned char* in = input.next;
    std::uint16_t* out = room.next;
    const std::uint16_t* lowest = room.lowest;
    const unsigned char* const in_last = input.end - FAST_INPUT_MARGIN;
    std::uint16_t* const out_last = room.limit - FAST_OUTPUT_MARGIN;
    std::uint64_t bits = input.bits;
    // Only the low 8 bits count (at most 63): a whole entry is subtracted,
    // its low 8 bits being those it takes.
    std::uint32_t count = input.count;
    constexpr std::uint64_t litlen_mask = (1u << LITLEN_ROOT_BITS) - 1;
    constexpr std::uint64_t distance_mask = (1u << DISTANCE_ROOT_BITS) - 1;
    const auto refill = [&] {
        bits |= load_le64<false>(in) << (count & 63);
        in += 7 - ((count >> 3) & 7);
        count |= 56;
    };
    std::uint64_t taken = 0;
    const auto consume = [&](std::uint32_t entry) {
        taken = bits;
        bits >>= entry & 63;
        count -= entry;
    };
    const auto sub_table_entry = [&](const std::uint32_t* table, std::uint32_t link) {
        return table[entry_value(link) + (bits & ((1u << link_sub_bits(link)) - 1))];
    };
    const auto value_with_extra = [](std::uint32_t entry, std::uint64_t from_bits) {
        const std::uint64_t code_and_extra = from_bits & ((std::uint64_t{1} << (entry & 0xff)) - 1);
        return (entry >> 16) + static_cast<unsigned>(code_and_extra >> ((entry >> 8) & 63));
    };

    fast_end end = fast_end::no_margin;
    refill();
    std::uint32_t entry = litlen[bits & litlen_mask];
    while (in <= in_last && out <= out_last) {
        consume(entry);
        if (is_literal(entry)) {
            auto literal = static_cast<std::uint16_t>(entry_value(entry));
            entry = litlen[bits & litlen_mask];
            consume(entry);
            *out++ = literal;
            if (is_literal(entry)) {
                literal = static_cast<std::uint16_t>(entry_value(entry));
                entry = litlen[bits & litlen_mask];
                consume(entry);
                *out++ = literal;
                if (is_literal(entry)) {
                    literal = static_cast<std::uint16_t>(entry_value(entry));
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
                    *out++ = static_cast<std::uint16_t>(entry_value(entry));
                    entry = litlen[bits & litlen_mask];
                    continue;
                }
            }
            if (is_exceptional(entry)) {
                end = entry_kind_of(entry) == end_of_block_entry ? fast_end::block_end : fast_end::damaged;
                break;
            }
        }
        const unsigned size = value_with_extra(entry, taken);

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

        const std::uint16_t* from = out - back;
        std::uint16_t* to = out;
        out += size;
        lowest = from < lowest ? from : lowest;
        entry = litlen[bits & litlen_mask];
        refill();
        if (back >= 8) {
            copy16(to, from);
            copy16(to + 8, from + 8);
            to += 16;
            from += 16;
            while (to < out) {
                copy16(to, from);
                copy16(to + 8, from + 8);
                to += 16;
                from += 16;
            }
        } else if (back >= 4) {
            copy8(to, from);
            copy8(to + 4, from + 4);
            to += 8;
            from += 8;
            while (to < out) {
                copy8(to, from);
                to += 4;
                from += 4;
            }
        } else if (back == 1) {
            const std::uint64_t repeated = 0x0001000100010001ull * *from;
            do {
                std::memcpy(to, &repeated, 8);
                std::memcpy(to + 4, &repeated, 8);
                to += 8;
            } while (to < out);
        } else {
            // A period of 2 or 3 symbols, as many whole periods a word of
            // 4 symbols holds stored on each time.
            const std::uint16_t period[4] = {from[0], from[1], from[back == 2 ? 0 : 2], from[back == 2 ? 1 : 0]};
            const std::size_t stride = back == 2 ? 4 : 3;
            do {
                std::memcpy(to, period, 8);
                to += stride;
            } while (to < out);
        }
    }
    input.next = in;
    input.bits = bits;
    input.count = count & 0xff;
    room.next = out;
    room.lowest = lowest;
    return end;
}

// A Huffman-coded block's symbols up to its end.
block_status huffman_block(bit_cursor& input, symbol_room& room, const std::uint32_t* litlen,
                           const std::uint32_t* distance)
{
    for (;;) {
        if (input.end - input.next >= static_cast<std::ptrdiff_t>(FAST_INPUT_MARGIN) &&
            room.limit - room.next >= static_cast<std::ptrdiff_t>(FAST_OUTPUT_MARGIN)) {
            const fast_end end = fast_symbols(input, room, litlen, distance);
            if (end == fast_end::block_end)
                return block_status::whole;
            if (end == fast_end::damaged)
                return block_status::damaged;
        }
        input.refill();
        unsigned used = 0;
        const std::uint32_t entry = lookup_entry(litlen, LITLEN_ROOT_BITS, input.bits, used);
        const std::uint32_t kind = entry_kind_of(entry);
        if (kind == literal_entry) {
            input.drop(used);
            if (input.overrun())
                return block_status::cut;
            if (room.next == room.limit)
                return block_status::full;
            *room.next++ = static_cast<std::uint16_t>(entry_value(entry));
            continue;
        }
        if (kind != length_entry) {
            input.drop(used);
            if (input.overrun())
                return block_status::cut;
            return kind == end_of_block_entry ? block_status::whole : block_status::damaged;
        }
        const unsigned size = entry_value_with_extra(entry, input.bits >> (used - entry_bits(entry)));
        const std::uint64_t rest = input.bits >> used;
        unsigned distance_used = 0;
        const std::uint32_t found = lookup_entry(distance, DISTANCE_ROOT_BITS, rest, distance_used);
        input.drop(used + distance_used);
        if (input.overrun())
            return block_status::cut;
        if (entry_kind_of(found) != distance_entry)
            return block_status::damaged;  // invalid distance code
        if (static_cast<std::size_t>(room.limit - room.next) < size)
            return block_status::full;
        const std::size_t back = entry_value_with_extra(found, rest >> (distance_used - entry_bits(found)));
        std::uint16_t* const to = room.next;
        const std::uint16_t* const from = to - back;
        room.lowest = std::min(room.lowest, from);
        for (unsigned i = 0; i < size; ++i)
            to[i] = from[i];
        room.next += size;
    }
}

block_status stored_block(bit_cursor& input, symbol_room& room)
{
    input.drop(input.count & 7);
    input.refill();
    const unsigned size = input.peek(16);
    const unsigned complement = input.peek(32) >> 16;
    input.drop(32);
    if (!input.hand_back_to_byte())
        return block_status::cut;
    if (size != (~complement & 0xffff))
        return block_status::damaged;  // invalid stored block lengths
    if (static_cast<std::size_t>(input.end - input.next) < size)
        return block_status::cut;
    if (static_cast<std::size_t>(room.limit - room.next) < size)
        return block_status::full;
    std::copy(input.next, input.next + size, room.next);
    input.next += size;
    room.next += size;
    return block_status::whole;
}

// Reads a dynamic block's header after its first 3 bits and builds its
// tables; false where it breaks a rule or the input ends inside it.
bool dynamic_tables(bit_cursor& input, chunk_decoder::tables& tables)
{
    input.refill();
    const unsigned litlens = input.peek(5) + 257;
    const unsigned distances = (input.peek(10) >> 5) + 1;
    const unsigned codelens = (input.peek(14) >> 10) + 4;
    input.drop(14);
    if (litlens > MAX_DECLARED_LITLENS || distances > MAX_DECLARED_DISTANCES)
        return false;
    std::uint8_t codelen_lengths[CODELEN_CODES] = {};
    for (unsigned i = 0; i < codelens; ++i) {
        if (input.count < 3)
            input.refill();
        codelen_lengths[CODELEN_ORDER[i]] = static_cast<std::uint8_t>(input.peek(3));
        input.drop(3);
    }
    if (input.overrun() ||
        !build_table(code_type::codelens, codelen_lengths, CODELEN_CODES, CODELEN_ROOT_BITS, tables.codelens))
        return false;

    // A code length's code takes at most 7 bits, with its repeat bits 14:
    // four from a refill.
    std::uint8_t* const lengths = tables.lengths;
    const unsigned total = litlens + distances;
    unsigned have = 0;
    while (have < total) {
        input.refill();
        for (unsigned i = 0; i < 4 && have < total; ++i) {
            const std::uint32_t entry = tables.codelens[input.peek(CODELEN_ROOT_BITS)];
            const unsigned symbol = entry_value(entry);
            input.drop(entry_bits(entry));
            if (symbol < 16) {
                lengths[have++] = static_cast<std::uint8_t>(symbol);
                continue;
            }
            const unsigned extra = repeat_extra_bits(symbol);
            const unsigned value = input.peek(extra);
            input.drop(extra);
            if (!put_length_repeat(lengths, have, total, symbol, value))
                return false;
        }
        if (input.overrun())
            return false;
    }
    return lengths[256] != 0 &&
           build_table(code_type::litlens, lengths, litlens, LITLEN_ROOT_BITS, tables.litlen) &&
           build_table(code_type::distances, lengths + litlens, distances, DISTANCE_ROOT_BITS, tables.distance);
}

// Whether the code-length code whose lengths start at `bit`, `count` of
// them, is complete.
bool complete_codelen_code(const chunk_decoder::tables& tables, const unsigned char* in, std::size_t in_size,
                           std::uint64_t bit, unsigned count)
{
    const std::uint64_t lengths = bits_at(in, in_size, bit) & ((std::uint64_t{1} << (3 * count)) - 1);
    const std::uint16_t* const weights = tables.codelen_weights;
    unsigned sum = 0;
    for (unsigned shift = 0; shift < 60; shift += 12)
        sum += weights[(lengths >> shift) & 0xfff];
    return sum == 1u << CODELEN_MAX_BITS;
}

void fill_markers(std::uint16_t* out)
{
    std::uint16_t* const window = out - CHUNK_WINDOW;
    for (std::size_t i = 0; i < CHUNK_WINDOW; ++i)
        window[i] = static_cast<std::uint16_t>(MARKER_BASE + i);
}

// Blocks from `start` on, the input set there, as chunk_decoder describes.
chunk_result decode_blocks(bit_cursor& input, chunk_decoder::tables& tables, std::uint64_t start,
                           std::uint64_t stop_at, std::uint16_t* out, std::size_t out_capacity)
{
    const fixed_tables& fixed = the_fixed_tables();
    chunk_result result;
    result.start = start;
    result.end = start;
    symbol_room room{out, out + out_capacity, out};
    for (;;) {
        input.refill();
        if (input.peek(1) != 0) {
            result.stopped = chunk_stop::final_block;
            break;
        }
        const unsigned type = input.peek(3) >> 1;
        input.drop(3);
        std::uint16_t* const block_start = room.next;
        const std::uint16_t* const lowest_before = room.lowest;
        block_status status = block_status::damaged;
        if (input.overrun())
            status = block_status::cut;
        else if (type == 0)
            status = stored_block(input, room);
        else if (type == 1)
            status = huffman_block(input, room, fixed.litlen, fixed.distance);
        else if (type == 2)
            status = dynamic_tables(input, tables) ? huffman_block(input, room, tables.litlen, tables.distance)
                                                   : input.overrun() ? block_status::cut : block_status::damaged;
        if (status != block_status::whole) {
            room.next = block_start;
            room.lowest = lowest_before;
            result.stopped = status == block_status::full  ? chunk_stop::no_room
                             : status == block_status::cut ? chunk_stop::input_end
                                                           : chunk_stop::damaged;
            break;
        }
        result.found = true;
        result.end = input.position();
        if (result.end >= stop_at) {
            result.stopped = chunk_stop::reached;
            break;
        }
    }
    if (!result.found)
        return result;
    result.produced = static_cast<std::size_t>(room.next - out);
    result.reach = static_cast<std::size_t>(out - std::min<const std::uint16_t*>(room.lowest, out));
    return result;
}

}  // namespace

chunk_decoder::chunk_decoder() : tables_(new tables)
{
    for (unsigned group = 0; group < (1u << 12); ++group) {
        unsigned sum = 0;
        for (unsigned i = 0; i < 4; ++i) {
            const unsigned length = (group >> (3 * i)) & 7;
            sum += length != 0 ? 1u << (CODELEN_MAX_BITS - length) : 0;
        }
        tables_->codelen_weights[group] = static_cast<std::uint16_t>(sum);
    }
    the_fixed_tables();
}

chunk_decoder::~chunk_decoder() = default;

chunk_result chunk_decoder::decode(const unsigned char* in, std::size_t in_size, std::uint64_t search_from,
                                   std::uint64_t search_to, std::uint64_t stop_at, std::uint16_t* out,
                                   std::size_t out_capacity)
{
    fill_markers(out);
    const std::uint64_t bit_size = std::uint64_t{in_size} * 8;
    search_to = std::min(search_to, bit_size);
    bit_cursor input(in, in_size);
    // Candidates whose first block fails may each decode far before they
    // do: the bits they take in all are bounded by a few times the range
    // searched, so that no input makes the search take more than a few
    // times a chunk's decoding. On zlib's output they take a few hundred
    // bits each, the table of a false header failing first.
    const std::uint64_t range = search_to > search_from ? search_to - search_from : 0;
    const std::uint64_t budget = 4 * range + (std::uint64_t{1} << 20);
    std::uint64_t spent = 0;
    // 32 offsets at a time: bit i of `candidates` for offset p + i, tested
    // against the 13 bits from there, which a word of 57 holds for all 32.
    for (std::uint64_t p = search_from; p < search_to && spent <= budget; p += 32) {
        const std::uint64_t word = bits_at(in, in_size, p);
        const std::uint64_t type_2 = ~word & ~(word >> 1) & (word >> 2);  // BFINAL 0, BTYPE 2
        const std::uint64_t hlit_over = (word >> 4) & (word >> 5) & (word >> 6) & (word >> 7);     // 30, 31
        const std::uint64_t hdist_over = (word >> 9) & (word >> 10) & (word >> 11) & (word >> 12);  // 30, 31
        std::uint64_t candidates = type_2 & ~hlit_over & ~hdist_over & 0xffffffffu;
        if (search_to - p < 32)
            candidates &= (std::uint64_t{1} << (search_to - p)) - 1;
        while (candidates != 0) {
            const unsigned i = lowest_set_bit(candidates);
            candidates &= candidates - 1;
            const std::uint64_t at = p + i;
            const auto codelens = static_cast<unsigned>((word >> (i + 13)) & 15) + 4;
            if (!complete_codelen_code(*tables_, in, in_size, at + 17, codelens))
                continue;
            input.start_at(at);
            const chunk_result result = decode_blocks(input, *tables_, at, stop_at, out, out_capacity);
            if (result.found)
                return result;
            spent += input.position() - at;
        }
    }
    chunk_result none;
    none.start = none.end = std::min(std::max(search_from, search_to), bit_size);
    return none;
}

chunk_result chunk_decoder::decode_at(const unsigned char* in, std::size_t in_size, std::uint64_t start,
                                      std::uint64_t stop_at, std::uint16_t* out, std::size_t out_capacity)
{
    fill_markers(out);
    const std::uint64_t bit_size = std::uint64_t{in_size} * 8;
    if (start >= bit_size) {
        chunk_result none;
        none.start = none.end = bit_size;
        none.stopped = chunk_stop::input_end;
        return none;
    }
    bit_cursor input(in, in_size);
    input.start_at(start);
    return decode_blocks(input, *tables_, start, stop_at, out, out_capacity);
}
