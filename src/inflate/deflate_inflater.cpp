// deflate_inflater.cpp: a zlib stream (RFC 1950 around RFC 1951): its header
// and trailer around the blocks that block_decoder.h decodes into output
// windows, and the result, with the rules that every part of the decoder
// follows.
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
#include "block_decoder.h"
#include "huffman_tables.h"
#include "output_windows.h"

#include <algorithm>
#include <new>

struct deflate_inflater::tables : block_tables {};

namespace {

// A zlib stream: its header, its blocks (block_decoder.h), its trailer.
class decoder {
public:
    decoder(block_tables& tables, const stop_check* stop) : input_(stop), output_(stop), blocks_(tables, input_, output_)
    {
    }

    bit_reader& input() { return input_; }
    output_windows& output() { return output_; }
    std::uint64_t stored_run() const { return blocks_.stored_run(); }

    // The whole stream, step by step: the step it ended at. From its start,
    // or from a block boundary, with the header already read (`at_start`
    // false); paused at the first block's end at or after bit `pause_at`,
    // with `before_final` before the final block's header (final_next),
    // and with `before_unstored` where a run of stored blocks ends.
    step run(bool at_start = true, std::uint64_t pause_at = ~std::uint64_t{0}, bool before_final = false,
             bool before_unstored = false);

private:
    step header();
    step trailer();

    bit_reader input_;
    output_windows output_;
    block_decoder<output_windows> blocks_;
};

step decoder::run(bool at_start, std::uint64_t pause_at, bool before_final, bool before_unstored)
{
    // A step that fails for want of input or room after a stop was asked
    // failed because of the stop.
    const auto ended = [this](step at) { return output_.stopped() || input_.stopped() ? step::stopped : at; };
    step at = at_start ? header() : step::go_on;
    if (at != step::go_on)
        return ended(at);
    at = blocks_.blocks(pause_at, before_final, before_unstored);
    if (at == step::paused || at == step::final_next)
        return at;
    if (at != step::go_on)
        return ended(at);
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
class no_sink : public byte_sink {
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

inflate_result deflate_inflater::inflate(byte_source& source, std::uint64_t in_size, byte_sink& sink,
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

bool deflate_inflater::inflate_part(byte_source& source, std::uint64_t in_size, byte_sink& sink,
                                    std::uint64_t out_size, const inflate_windows& windows,
                                    const stop_check* stop, const block_boundary& from, std::uint64_t pause_at,
                                    bool before_final, bool before_unstored, block_boundary& paused,
                                    inflate_result& result)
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
    const step end = stream.run(from.bit == 0, pause_at, before_final, before_unstored);
    if (end != step::stopped)
        stream.output().pass_on_last_window();
    if (end == step::paused || end == step::final_next) {
        output_windows& output = stream.output();
        paused.bit = stream.input().bit_position();
        paused.produced = output.produced();
        paused.adler = output.check();
        paused.history_size = static_cast<std::size_t>(std::min<std::uint64_t>(paused.produced, OUTPUT_HISTORY_SIZE));
        paused.history = output.next - paused.history_size;
        paused.stored_run = stream.stored_run();
        paused.final_next = end == step::final_next;
        return true;
    }
    result = result_of(stream, end, out_size);
    return false;
}
