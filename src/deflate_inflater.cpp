// deflate_inflater.cpp: the decoder of a zlib stream (RFC 1950, RFC 1951):
// its header and trailer, stored blocks, the tables of a dynamic block, the
// symbols near the ends of the input and the room, with the room looked at
// exactly (the fast loop takes the body of a block, fast_loop.cpp), the
// output windows, and the result.
//
// What zlib's `uncompress` gives, and so what this gives, for a stream of
// `in_size` bytes and a room of `out_size` bytes (zlib 1.2.x, found by
// reading its documentation and by experiment against it):
//
// - The stream is decoded in one pass, in order; it ends in one of four ways:
//   its end (the Adler-32 check matched), an error, the input running out,
//   or needing to write a byte when the room is full.
// - The input runs out only when a step needs more bits than are left: the
//   header 16, a block header 3, a stored block's lengths 32 after the
//   bits up to a byte boundary are dropped, the code-length counts 14 and 3
//   for each code-length length, a code exactly its own length (the invalid
//   entry of a single one-bit code, or of a code with no lengths at all,
//   needs 1), a repeat code its code and extra bits together, a length's or
//   a distance's extra bits, the check 32 after the final block's end and a
//   byte boundary, a dictionary's id 32.
// - Errors, in the order they are met: the header's check (CMF*256+FLG a
//   multiple of 31), method 8, a window size of at most 2^15 (a smaller one
//   is accepted and does not limit distances), a dictionary flag (after its
//   id is read: a stream wanting a dictionary is damaged here); block type 3;
//   a stored block whose LEN is not the complement of NLEN; more than 286
//   literal/length or 30 distance codes declared; a code-length code that is
//   over-subscribed or incomplete (one with no lengths at all is accepted,
//   and reads every length as 0 from one bit each); a repeat of the previous
//   length with none before it, or any repeat past the declared codes; no
//   end-of-block length; a literal/length or distance code over-subscribed,
//   or incomplete unless it is a single code of one bit (a distance code
//   with no lengths at all is accepted); decoding an invalid code (the one
//   missing from a single one-bit code, fixed literal/length codes 286 and
//   287, fixed distance codes 30 and 31); a distance farther back than the
//   bytes produced so far; the check.
// - A full room stops the stream only where a byte is to be written: after
//   the room fills, the next symbol is still decoded, and after an end of
//   block the next block's header and tables and an empty stored block are
//   read, and the check after the final block; errors met there count. A
//   match met with no room stops before its distance is checked.
// - Bytes after the stream's end are ignored.
// - Statuses: the end gives `ok`. An error gives `data_error`, and so does
//   input running out while room is left. A full room, or input running out
//   with none left, gives `buffer_error`; it is "cut short" when one more
//   byte of room would have produced nothing because the input is used up
//   (a pending literal or match would produce; a pending stored copy would
//   not, once its input is gone). With no room at all, `uncompress` inflates
//   into one byte of its own: only a stream that ends there is `ok`, every
//   other outcome is `data_error`, and nothing counts as produced.
// - `produced` is every byte written before the stream stopped, including a
//   match's first part where the room ran out inside it.
#include "deflate_inflater.h"

#include "bit_reader.h"
#include "fast_loop.h"
#include "huffman_tables.h"
#include "output_windows.h"
#include "processor_paths.h"

#include <algorithm>
#include <cstring>
#include <new>

struct deflate_inflater::tables {
    std::uint32_t litlen[LITLEN_TABLE_SIZE];
    std::uint32_t distance[DISTANCE_TABLE_SIZE];
    std::uint32_t codelens[CODELEN_TABLE_SIZE];
    std::uint8_t lengths[MAX_DECLARED_LITLENS + MAX_DECLARED_DISTANCES];
};

namespace {

// What a step of the decoder ended with.
enum class step {
    go_on,              // the step is done and the stream goes on
    stream_end,         // the final block ended and the check matched
    damaged,            // the stream breaks a rule
    check_failed,       // the data decoded, but the check does not match it
    input_ended,        // a step needs more bits than the input has left
    room_full,          // a byte is to be written and the room is full
    room_full_in_copy,  // the same, inside a stored block's copy
    stopped,            // a stop was asked between windows
    paused,             // a block ended at or after the bit asked to pause at, or the final one is next
};

class decoder {
public:
    decoder(deflate_inflater::tables& tables, const stop_check* stop)
        : tables_(tables), fast_loop_(fast_loop_for(forced_paths())), input_(stop), output_(stop)
    {
    }

    bit_reader& input() { return input_; }
    output_windows& output() { return output_; }

    // The whole stream, step by step: the step it ended at. From its start,
    // or from a block boundary, with the header already read (`at_start`
    // false); paused at the first block's end at or after bit `pause_at`,
    // and with `before_final` before the final block's header.
    step run(bool at_start = true, std::uint64_t pause_at = ~std::uint64_t{0}, bool before_final = false);

private:
    step header();
    step stored_block();
    step dynamic_tables();
    // One code length or a repeat of them, into `lengths` at `have` of
    // `total`, its bits taken a byte at a time.
    step code_length(unsigned& have, unsigned total);
    // Up to four of them from a word of input, where the window holds one.
    step code_lengths_from_word(unsigned& have, unsigned total);
    step huffman_block(const std::uint32_t* litlen, const std::uint32_t* distance);
    // Where the fast loop's margins are used up but the input window holds
    // a word: symbols one at a time, each from a word of input, their bytes
    // written with the room looked at exactly. True where the block ended.
    bool exact_room_symbols(const std::uint32_t* litlen, const std::uint32_t* distance);
    // One symbol of the careful loop, its bits all `buffered` already or
    // taken a byte at a time; `block_end` is set at the end of block.
    template <bool buffered>
    step careful_symbol(const std::uint32_t* litlen, const std::uint32_t* distance, bool& block_end);
    step trailer();

    deflate_inflater::tables& tables_;
    const fast_loop fast_loop_;
    bit_reader input_;
    output_windows output_;
};

step decoder::run(bool at_start, std::uint64_t pause_at, bool before_final)
{
    // A step that fails for want of input or room after a stop was asked
    // failed because of the stop.
    const auto ended = [this](step at) { return output_.stopped() || input_.stopped() ? step::stopped : at; };
    step at = at_start ? header() : step::go_on;
    if (at != step::go_on)
        return ended(at);
    bool last = false;
    while (!last) {
        if (!input_.need(3))
            return ended(step::input_ended);
        last = input_.peek(1) != 0;
        if (last && before_final)
            return step::paused;
        const unsigned type = input_.peek(3) >> 1;
        input_.drop(3);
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
            return ended(at);
        // Summed while the block's bytes are still in the cache, rather
        // than all at the end, when a large stream's first ones are not.
        output_.check();
        if (!last && input_.bit_position() >= pause_at)
            return step::paused;
    }
    return ended(trailer());
}

step decoder::header()
{
    if (!input_.need(16))
        return step::input_ended;
    const unsigned cmf = input_.peek(8);
    const unsigned flg = input_.peek(16) >> 8;
    input_.drop(16);
    if ((cmf * 256 + flg) % 31 != 0)
        return step::damaged;  // incorrect header check
    if ((cmf & 0xf) != 8)
        return step::damaged;  // unknown compression method
    if ((cmf >> 4) + 8 > 15)
        return step::damaged;  // invalid window size
    if ((flg & 0x20) != 0) {
        // A preset dictionary: its id is read, then the stream cannot go on.
        if (!input_.need(32))
            return step::input_ended;
        return step::damaged;
    }
    return step::go_on;
}

step decoder::stored_block()
{
    input_.align_to_byte();
    if (!input_.need(32))
        return step::input_ended;
    unsigned left = input_.peek(16);
    if (left != (~(input_.peek(32) >> 16) & 0xffff))
        return step::damaged;  // invalid stored block lengths
    input_.drop(32);
    while (left != 0) {
        if (output_.next == output_.limit && !output_.next_window())
            return step::room_full_in_copy;
        if (input_.count != 0) {
            // Whole bytes already taken into the bit buffer come first.
            *output_.next++ = static_cast<unsigned char>(input_.peek(8));
            input_.drop(8);
            --left;
            continue;
        }
        if (input_.next == input_.end && !input_.next_window())
            return step::input_ended;
        const std::size_t size = std::min({static_cast<std::size_t>(left), static_cast<std::size_t>(input_.end - input_.next),
                                           static_cast<std::size_t>(output_.limit - output_.next)});
        std::memcpy(output_.next, input_.next, size);
        output_.next += size;
        input_.next += size;
        left -= static_cast<unsigned>(size);
    }
    return step::go_on;
}

step decoder::dynamic_tables()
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

step decoder::code_length(unsigned& have, unsigned total)
{
    std::uint8_t* lengths = tables_.lengths;
    std::uint32_t entry = 0;
    unsigned bits = 0;
    if (!input_.decode(tables_.codelens, CODELEN_ROOT_BITS, entry, bits))
        return step::input_ended;
    const unsigned symbol = entry_value(entry);
    if (symbol < 16) {
        input_.drop(bits);
        lengths[have++] = static_cast<std::uint8_t>(symbol);
        return step::go_on;
    }
    // A repeat: its extra bits are needed before it is judged.
    const unsigned extra = repeat_extra_bits(symbol);
    if (!input_.need(bits + extra))
        return step::input_ended;
    input_.drop(bits);
    const unsigned value = input_.peek(extra);
    input_.drop(extra);
    return put_length_repeat(lengths, have, total, symbol, value) ? step::go_on : step::damaged;
}

step decoder::code_lengths_from_word(unsigned& have, unsigned total)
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
        const unsigned symbol = entry_value(entry);
        bits >>= entry_bits(entry);
        count -= entry_bits(entry);
        if (symbol < 16) {
            lengths[have++] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        const unsigned extra = repeat_extra_bits(symbol);
        const auto value = static_cast<unsigned>(bits & ((1u << extra) - 1));
        bits >>= extra;
        count -= extra;
        if (!put_length_repeat(lengths, have, total, symbol, value)) {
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

step decoder::huffman_block(const std::uint32_t* litlen, const std::uint32_t* distance)
{
    for (;;) {
        if (fast_margin_left(input_.next, input_.end, output_.next, output_.limit)) {
            fast_output output{output_.next, output_.limit, output_.window(), output_.before()};
            const fast_end end = fast_loop_(input_, output, litlen, distance);
            output_.next = output.next;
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

bool decoder::exact_room_symbols(const std::uint32_t* litlen, const std::uint32_t* distance)
{
    // Each symbol is taken from a refill of the bits, as the fast loop's,
    // and used only when it is a literal with a byte of room left, a match
    // whose distance reaches no farther back than the output and whose
    // bytes fit in the room, or the end of the block. Anything else is left
    // where it stands, unused, to the careful step, which tells the end of
    // the room or of the window from damage. A literal/length code and its
    // extra bits take at most 20 bits, a distance's at most 28: a refill
    // leaves 56.
    const unsigned char* in = input_.next;
    const unsigned char* const in_end = input_.end;
    std::uint64_t bits = input_.bits;
    unsigned count = input_.count;
    unsigned char* out = output_.next;
    unsigned char* const out_start = out;
    unsigned char* const out_limit = output_.limit;
    const std::uint64_t produced = output_.produced();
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
            *out++ = static_cast<unsigned char>(entry_value(entry));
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
            back > produced + static_cast<std::uint64_t>(out - out_start))
            break;
        const unsigned char* const from = out - back;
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

template <bool buffered>
step decoder::careful_symbol(const std::uint32_t* litlen, const std::uint32_t* distance, bool& block_end)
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
        *output_.next++ = static_cast<unsigned char>(entry_value(entry));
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
    if (back > output_.produced())
        return step::damaged;  // invalid distance too found back
    for (; size != 0; --size) {
        if (output_.next == output_.limit && !output_.next_window())
            return step::room_full;
        *output_.next = *(output_.next - back);
        ++output_.next;
    }
    return step::go_on;
}

step decoder::trailer()
{
    input_.align_to_byte();
    if (!input_.need(32))
        return step::input_ended;
    const auto stored = static_cast<std::uint32_t>(input_.bits);
    const std::uint32_t expected = (stored >> 24) | ((stored >> 8) & 0xff00) | ((stored << 8) & 0xff0000) |
                                   (stored << 24);
    return expected == output_.check() ? step::stream_end : step::check_failed;
}

// An output that goes nowhere: with no room at all, `uncompress` inflates
// into one byte of its own.
class no_sink : public inflate_sink {
public:
    void write(const unsigned char*, std::size_t) override {}
};

inflate_result result_of(decoder& stream, step end, std::uint64_t out_size)
{
    if (end == step::stream_end)
        return {inflate_status::ok, out_size != 0 ? stream.output().produced() : 0};
    if (end == step::stopped)
        return {inflate_status::stopped, out_size != 0 ? stream.output().produced() : 0};
    if (out_size == 0)
        return {inflate_status::data_error, 0};
    const std::uint64_t produced = stream.output().produced();
    const bool room_left = produced < out_size;
    inflate_result result{inflate_status::data_error, produced};
    switch (end) {
    case step::check_failed: result.check_failed = !room_left; break;
    case step::input_ended:
        if (!room_left) {
            result.status = inflate_status::buffer_error;
            result.cut_short = true;
        }
        break;
    case step::room_full: result.status = inflate_status::buffer_error; break;
    case step::room_full_in_copy:
        result.status = inflate_status::buffer_error;
        result.cut_short = stream.input().used_up();
        break;
    default: break;
    }
    return result;
}

}  // namespace

deflate_inflater::deflate_inflater() = default;
deflate_inflater::~deflate_inflater() = default;

bool deflate_inflater::prepare()
{
    if (!tables_)
        tables_.reset(new (std::nothrow) tables);
    return tables_ != nullptr;
}

inflate_result deflate_inflater::inflate(inflate_source& source, std::uint64_t in_size, inflate_sink& sink,
                                         std::uint64_t out_size, const inflate_windows& windows,
                                         const stop_check* stop)
{
    if (!prepare())
        return {inflate_status::memory_error, 0};
    if (stop != nullptr && (*stop)())
        return {inflate_status::stopped, 0};
    decoder stream(*tables_, stop);
    const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(in_size, windows.in_size));
    if (first != 0)
        source.read(windows.in, first);
    stream.input().set_input(windows.in, first, &source, windows.in, windows.in_size, in_size - first);
    unsigned char no_room[1];
    no_sink nowhere;
    if (out_size != 0)
        stream.output().set(windows.out, windows.out_size, out_size, &sink);
    else
        stream.output().set(no_room, 1, 1, &nowhere);
    const step end = stream.run();
    if (end != step::stopped)
        stream.output().pass_on_last_window();
    return result_of(stream, end, out_size);
}

bool deflate_inflater::inflate_part(inflate_source& source, std::uint64_t in_size, inflate_sink& sink,
                                    std::uint64_t out_size, const inflate_windows& windows,
                                    const stop_check* stop, const block_boundary& from, std::uint64_t pause_at,
                                    bool before_final, block_boundary& paused, inflate_result& result)
{
    if (!prepare()) {
        result = {inflate_status::memory_error, 0};
        return false;
    }
    if (stop != nullptr && (*stop)()) {
        result = {inflate_status::stopped, from.produced};
        return false;
    }
    decoder stream(*tables_, stop);
    const std::uint64_t first_byte = from.bit / 8;
    const std::uint64_t left = in_size - first_byte;
    const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(left, windows.in_size));
    if (first != 0)
        source.read(windows.in, first);
    stream.input().set_input(windows.in, first, &source, windows.in, windows.in_size, left - first, first_byte);
    // The bits of the boundary's byte before it were the last block's.
    const auto used = static_cast<unsigned>(from.bit % 8);
    if (used != 0 && stream.input().need(used))
        stream.input().drop(used);
    stream.output().resume(windows.out, windows.out_size, out_size - from.produced, &sink, from.produced,
                           from.adler, from.history, from.history_size);
    const step end = stream.run(from.bit == 0, pause_at, before_final);
    if (end != step::stopped)
        stream.output().pass_on_last_window();
    if (end == step::paused) {
        output_windows& output = stream.output();
        paused.bit = stream.input().bit_position();
        paused.produced = output.produced();
        paused.adler = output.check();
        paused.history_size = static_cast<std::size_t>(std::min<std::uint64_t>(paused.produced, OUTPUT_HISTORY_SIZE));
        paused.history = output.next - paused.history_size;
        return true;
    }
    result = result_of(stream, end, out_size);
    return false;
}
