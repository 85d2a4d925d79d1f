// block_decoder.h: deflate's blocks (RFC 1951), decoded once for every kind
// of output: the block loop, stored blocks, a dynamic block's header with
// its code-length rules, and the symbols of a Huffman-coded block (the fast
// loop while both windows have margin, fast_loop.h; then symbols taken from
// a word of input with the room looked at exactly; then careful symbols,
// their bits taken a byte at a time where the input window is short). What
// the rules are, and where zlib stops on each, is written at the top of
// deflate_inflater.cpp.
//
// The output is a template: the bytes of a stream, through output windows
// (output_windows.h), or a chunk's 16-bit symbols, some of them markers for
// the 32 KiB before it (chunk_decoder.cpp). An output gives:
//   symbol                    the type written;
//   next, limit               where the next symbol goes, the room's end in this window;
//   next_window()             the window passed on and the next one begun; false where the room is full;
//   reachable()               how far back from `next` a match may reach;
//   fast(), fast_done(...)    the room as the fast loop takes it, and back;
//   reached(from)             a match copies from `from`;
//   block_begins(), block_ended()  around each block.
#pragma once

#include "bit_reader.h"
#include "fast_loop.h"
#include "huffman_tables.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// What a step of the decoder ended with.
enum class step {
    go_on,              // the step is done and the stream goes on
    stream_end,         // the final block ended and the check matched
    damaged,            // the stream breaks a rule
    check_failed,       // the data decoded, but the check does not match it
    input_ended,        // a step needs more bits than the input has left
    room_full,          // a symbol is to be written and the room is full
    room_full_in_copy,  // the same, inside a stored block's copy
    stopped,            // a stop was asked between windows
    paused,             // a non-final block ended at or after the bit asked to pause at
    final_next,         // the final block's header is next, and asked to stop before it
};

// A stored block's bytes into symbols of either kind.
inline void put_bytes(unsigned char* to, const unsigned char* from, std::size_t size) { std::memcpy(to, from, size); }
inline void put_bytes(std::uint16_t* to, const unsigned char* from, std::size_t size) { std::copy(from, from + size, to); }

template <class output_type>
class block_decoder {
public:
    using symbol = typename output_type::symbol;

    block_decoder(block_tables& tables, bit_reader& input, output_type& output)
        : tables_(tables), fast_loop_(fast_loop_for<symbol>(forced_paths())), input_(input), output_(output)
    {
    }

    // Blocks from where the input stands, a block's header, on: up to the
    // final block's end (go_on), or the first failing step; paused at the
    // end of the first non-final block at or after bit `pause_at`, with
    // `before_final` before the final block's header (final_next), and with
    // `before_unstored` before the header of the first non-final block that
    // is not a stored one (paused).
    step blocks(std::uint64_t pause_at, bool before_final, bool before_unstored = false);
    // The bit just past the last block that ended whole, or where blocks()
    // started where none did.
    std::uint64_t boundary() const { return boundary_; }
    // The bytes copied by the stored blocks in a row that end there: 0
    // after any other block, and where a pause before one was asked.
    std::uint64_t stored_run() const { return stored_run_; }

private:
    step stored_block();
    step dynamic_tables();
    // One code length or a repeat of them, into `lengths` at `have` of
    // `total`, its bits taken a byte at a time.
    step code_length(unsigned& have, unsigned total);
    // Up to four of them from a word of input, where the window holds one.
    step code_lengths_from_word(unsigned& have, unsigned total);
    step huffman_block(const std::uint32_t* litlen, const std::uint32_t* distance);
    // Where the fast loop's margins are used up but the input window holds
    // a word: symbols one at a time, each from a word of input, written with
    // the room looked at exactly. True where the block ended.
    bool exact_room_symbols(const std::uint32_t* litlen, const std::uint32_t* distance);
    // One symbol of the careful loop, its bits all `buffered` already or
    // taken a byte at a time; `block_end` is set at the end of block.
    template <bool buffered>
    step careful_symbol(const std::uint32_t* litlen, const std::uint32_t* distance, bool& block_end);

    block_tables& tables_;
    const fast_loop<symbol> fast_loop_;
    bit_reader& input_;
    output_type& output_;
    std::uint64_t boundary_ = 0;
    std::uint64_t stored_run_ = 0;
    unsigned stored_length_ = 0;  // the last stored block's
};

template <class output_type>
step block_decoder<output_type>::blocks(std::uint64_t pause_at, bool before_final, bool before_unstored)
{
    boundary_ = input_.bit_position();
    bool last = false;
    while (!last) {
        if (!input_.need(3))
            return step::input_ended;
        last = input_.peek(1) != 0;
        if (last && before_final)
            return step::final_next;
        const unsigned type = input_.peek(3) >> 1;
        if (type != 0 && before_unstored && !last) {
            stored_run_ = 0;
            return step::paused;
        }
        input_.drop(3);
        output_.block_begins();
        step at;
        if (type == 0) {
            at = stored_block();
        } else if (type == 1) {
            at = huffman_block(the_fixed_tables().litlen, the_fixed_tables().distance);
        } else if (type == 2) {
            at = dynamic_tables();
            if (at == step::go_on)
                at = huffman_block(tables_.litlen, tables_.distance);
        } else {
            at = step::damaged;  // invalid block type
        }
        if (at != step::go_on)
            return at;
        output_.block_ended();
        boundary_ = input_.bit_position();
        stored_run_ = type == 0 ? stored_run_ + stored_length_ : 0;
        if (!last && boundary_ >= pause_at)
            return step::paused;
    }
    return step::go_on;
}

template <class output_type>
step block_decoder<output_type>::stored_block()
{
    input_.align_to_byte();
    if (!input_.need(32))
        return step::input_ended;
    unsigned left = input_.peek(16);
    if (left != (~(input_.peek(32) >> 16) & 0xffff))
        return step::damaged;  // invalid stored block lengths
    input_.drop(32);
    stored_length_ = left;
    while (left != 0) {
        if (output_.next == output_.limit && !output_.next_window())
            return step::room_full_in_copy;
        if (input_.count != 0) {
            // Whole bytes already taken into the bit buffer come first.
            *output_.next++ = static_cast<symbol>(input_.peek(8));
            input_.drop(8);
            --left;
            continue;
        }
        if (input_.next == input_.end && !input_.next_window())
            return step::input_ended;
        const std::size_t size = std::min({static_cast<std::size_t>(left), static_cast<std::size_t>(input_.end - input_.next),
                                           static_cast<std::size_t>(output_.limit - output_.next)});
        put_bytes(output_.next, input_.next, size);
        output_.next += size;
        input_.next += size;
        left -= static_cast<unsigned>(size);
    }
    return step::go_on;
}

template <class output_type>
step block_decoder<output_type>::dynamic_tables()
{
    if (!input_.need(14))
        return step::input_ended;
    const unsigned litlens = input_.peek(5) + 257;
    const unsigned distances = (input_.peek(10) >> 5) + 1;
    const unsigned codelens = (input_.peek(14) >> 10) + 4;
    input_.drop(14);
    if (litlens > MAX_DECLARED_LITLENS || distances > MAX_DECLARED_DISTANCES)
        return step::damaged;  // too many length or distance symbols

    std::uint8_t codelen_lengths[CODELEN_CODES] = {};
    for (unsigned i = 0; i < codelens; ++i) {
        if (!input_.need(3))
            return step::input_ended;
        codelen_lengths[CODELEN_ORDER[i]] = static_cast<std::uint8_t>(input_.peek(3));
        input_.drop(3);
    }
    if (!build_table(code_type::codelens, codelen_lengths, CODELEN_CODES, CODELEN_ROOT_BITS, tables_.codelens))
        return step::damaged;  // invalid code lengths set

    std::uint8_t* lengths = tables_.lengths;
    const unsigned total = litlens + distances;
    for (unsigned have = 0; have < total;) {
        const step at = input_.end - input_.next >= 8 ? code_lengths_from_word(have, total) : code_length(have, total);
        if (at != step::go_on)
            return at;
    }
    if (lengths[256] == 0)
        return step::damaged;  // invalid code -- missing end-of-block
    if (!build_table(code_type::litlens, lengths, litlens, LITLEN_ROOT_BITS, tables_.litlen))
        return step::damaged;  // invalid literal/lengths set
    if (!build_table(code_type::distances, lengths + litlens, distances, DISTANCE_ROOT_BITS, tables_.distance))
        return step::damaged;  // invalid distances set
    return step::go_on;
}

template <class output_type>
step block_decoder<output_type>::code_length(unsigned& have, unsigned total)
{
    std::uint8_t* lengths = tables_.lengths;
    std::uint32_t entry = 0;
    unsigned bits = 0;
    if (!input_.decode(tables_.codelens, CODELEN_ROOT_BITS, entry, bits))
        return step::input_ended;
    const unsigned code = entry_value(entry);
    if (code < 16) {
        input_.drop(bits);
        lengths[have++] = static_cast<std::uint8_t>(code);
        return step::go_on;
    }
    // A repeat: its extra bits are needed before it is judged.
    const unsigned extra = repeat_extra_bits(code);
    if (!input_.need(bits + extra))
        return step::input_ended;
    input_.drop(bits);
    const unsigned value = input_.peek(extra);
    input_.drop(extra);
    return put_length_repeat(lengths, have, total, code, value) ? step::go_on : step::damaged;
}

template <class output_type>
step block_decoder<output_type>::code_lengths_from_word(unsigned& have, unsigned total)
{
    // A code length's code takes at most 7 bits, the root's, so no entry
    // links; with its repeat bits, at most 14: a refill leaves 56, four's
    // worth. The bits are kept here rather than in the reader, whose fields
    // the stores of the lengths might otherwise be taken to change.
    std::uint8_t* lengths = tables_.lengths;
    const unsigned char* in = input_.next;
    std::uint64_t bits = input_.bits | load_le64<false>(in) << input_.count;
    in += (63 - input_.count) >> 3;
    unsigned count = input_.count | 56;
    step at = step::go_on;
    for (unsigned i = 0; i < 4 && have < total; ++i) {
        const std::uint32_t entry = tables_.codelens[bits & ((1u << CODELEN_ROOT_BITS) - 1)];
        const unsigned code = entry_value(entry);
        bits >>= entry_bits(entry);
        count -= entry_bits(entry);
        if (code < 16) {
            lengths[have++] = static_cast<std::uint8_t>(code);
            continue;
        }
        const unsigned extra = repeat_extra_bits(code);
        const auto value = static_cast<unsigned>(bits & ((1u << extra) - 1));
        bits >>= extra;
        count -= extra;
        if (!put_length_repeat(lengths, have, total, code, value)) {
            at = step::damaged;
            break;
        }
    }
    // The whole bytes left go back to this window, as after a careful step.
    input_.next = in - (count >> 3);
    input_.count = count & 7;
    input_.bits = bits & ((std::uint64_t{1} << input_.count) - 1);
    return at;
}

template <class output_type>
step block_decoder<output_type>::huffman_block(const std::uint32_t* litlen, const std::uint32_t* distance)
{
    for (;;) {
        if (fast_margin_left(input_.next, input_.end, output_.next, output_.limit)) {
            fast_output<symbol> output = output_.fast();
            const fast_end end = fast_loop_(input_, output, litlen, distance);
            output_.fast_done(output);
            if (end == fast_end::block_end)
                return step::go_on;
            if (end == fast_end::damaged)
                return step::damaged;
        }
        if (exact_room_symbols(litlen, distance))
            return step::go_on;
        // One symbol, with every bit it needs counted: from a word of
        // input where the window has one, else a byte at a time.
        bool block_end = false;
        step at;
        if (input_.take_word()) {
            at = careful_symbol<true>(litlen, distance, block_end);
            input_.hand_back();
        } else {
            at = careful_symbol<false>(litlen, distance, block_end);
        }
        if (at != step::go_on || block_end)
            return at;
    }
}

template <class output_type>
bool block_decoder<output_type>::exact_room_symbols(const std::uint32_t* litlen, const std::uint32_t* distance)
{
    // Each symbol is taken from a refill of the bits, as the fast loop's,
    // and used only when it is a literal with a symbol of room left, a match
    // whose distance reaches no farther back than the output and whose
    // symbols fit in the room, or the end of the block. Anything else is
    // left where it stands, unused, to the careful step, which tells the end
    // of the room or of the window from damage. A literal/length code and
    // its extra bits take at most 20 bits, a distance's at most 28: a refill
    // leaves 56.
    const unsigned char* in = input_.next;
    const unsigned char* const in_end = input_.end;
    std::uint64_t bits = input_.bits;
    unsigned count = input_.count;
    symbol* out = output_.next;
    symbol* const out_start = out;
    symbol* const out_limit = output_.limit;
    const std::uint64_t reachable = output_.reachable();
    bool block_end = false;
    while (in_end - in >= 8) {
        bits |= load_le64<false>(in) << count;
        in += (63 - count) >> 3;
        count |= 56;
        unsigned used = 0;
        const std::uint32_t entry = lookup_entry(litlen, LITLEN_ROOT_BITS, bits, used);
        const std::uint32_t kind = entry_kind_of(entry);
        if (kind == literal_entry) {
            if (out == out_limit)
                break;
            *out++ = static_cast<symbol>(entry_value(entry));
            bits >>= used;
            count -= used;
            continue;
        }
        if (kind == end_of_block_entry) {
            bits >>= used;
            count -= used;
            block_end = true;
            break;
        }
        if (kind != length_entry)
            break;
        const unsigned size = entry_value_with_extra(entry, bits >> (used - entry_bits(entry)));
        const std::uint64_t rest = bits >> used;
        unsigned distance_used = 0;
        const std::uint32_t found = lookup_entry(distance, DISTANCE_ROOT_BITS, rest, distance_used);
        if (entry_kind_of(found) != distance_entry)
            break;
        const std::size_t back = entry_value_with_extra(found, rest >> (distance_used - entry_bits(found)));
        if (static_cast<std::size_t>(out_limit - out) < size ||
            back > reachable + static_cast<std::uint64_t>(out - out_start))
            break;
        const symbol* const from = out - back;
        output_.reached(from);
        for (unsigned i = 0; i < size; ++i)
            out[i] = from[i];
        out += size;
        bits >>= used + distance_used;
        count -= used + distance_used;
    }
    // Every whole byte among the bits left goes back: all were taken from
    // this window, so the careful step after this one starts at a boundary.
    in -= count >> 3;
    count &= 7;
    input_.next = in;
    input_.bits = bits & ((std::uint64_t{1} << count) - 1);
    input_.count = count;
    output_.next = out;
    return block_end;
}

template <class output_type>
template <bool buffered>
step block_decoder<output_type>::careful_symbol(const std::uint32_t* litlen, const std::uint32_t* distance,
                                                bool& block_end)
{
    std::uint32_t entry = 0;
    unsigned bits = 0;
    if (buffered)
        input_.decode_buffered(litlen, LITLEN_ROOT_BITS, entry, bits);
    else if (!input_.decode(litlen, LITLEN_ROOT_BITS, entry, bits))
        return step::input_ended;
    const std::uint32_t kind = entry_kind_of(entry);
    if (kind == invalid_entry)
        return step::damaged;  // invalid literal/length code
    // A length's extra bits come with its code: `bits` counts both, the
    // entry's own the last of them (after the root bits, for a sub-table's).
    const std::uint64_t taken = input_.bits >> (bits - entry_bits(entry));
    input_.drop(bits);
    if (kind == end_of_block_entry) {
        block_end = true;
        return step::go_on;
    }
    if (kind == literal_entry) {
        if (output_.next == output_.limit && !output_.next_window())
            return step::room_full;
        *output_.next++ = static_cast<symbol>(entry_value(entry));
        return step::go_on;
    }
    unsigned size = entry_value_with_extra(entry, taken);
    if (buffered)
        input_.decode_buffered(distance, DISTANCE_ROOT_BITS, entry, bits);
    else if (!input_.decode(distance, DISTANCE_ROOT_BITS, entry, bits))
        return step::input_ended;
    if (entry_kind_of(entry) == invalid_entry)
        return step::damaged;  // invalid distance code
    const std::size_t back = entry_value_with_extra(entry, input_.bits >> (bits - entry_bits(entry)));
    input_.drop(bits);
    // With the room full the stream stops here, before the distance is judged.
    if (output_.next == output_.limit && !output_.next_window())
        return step::room_full;
    if (back > output_.reachable())
        return step::damaged;  // invalid distance too far back
    output_.reached(output_.next - back);
    for (; size != 0; --size) {
        if (output_.next == output_.limit && !output_.next_window())
            return step::room_full;
        *output_.next = *(output_.next - back);
        ++output_.next;
    }
    return step::go_on;
}
