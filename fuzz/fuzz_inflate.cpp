// fuzz_inflate.cpp: libFuzzer target that holds the program's own inflater to
// zlib's one-shot `uncompress` on every stream and every room: the same
// status, the same count and the same bytes, from one buffer into another,
// through the program's windows and through windows of a few bytes (there
// with zlib's windowed path's "check failed" and "cut short" as well).
//
// Most inputs are turned into zlib streams with structure, so that the
// search reaches deep into them: stored, fixed and dynamic blocks; code
// lengths that make complete, incomplete, over-subscribed, single and empty
// codes; declared code counts past the limits; repeats of every kind, some
// past the table; literals, matches of every length and distance, some
// farther back than the bytes produced, symbols without a code; a right or
// wrong check, a dictionary flag or other header fields; then a cut, or
// bytes after the end. The rest are taken as raw bytes. Streams are written
// with the tests' deflate writer (tests/deflate_writer.h).
//
// Each stream is also inflated in chunks by helper threads, with chunks of
// a few bytes to a few hundred, so that chunks start (or seem to) in every
// part of a small stream and end at every kind of limit, written in order
// or, as into a file, at their offsets.
#include "inflate/deflate_inflater.h"
#include "deflate_writer.h"
#include "entry_workspace.h"
#include "inflate/parallel_inflate.h"
#include "zlib_reference.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Rooms above this are not tried, so that a run stays inside libFuzzer's
// memory limit; the cap is the target's alone.
constexpr std::size_t MAX_ROOM = std::size_t{4} << 20;
constexpr std::size_t MAX_CONTENT = std::size_t{1} << 20;

// Whether `codes` gives `symbol` a code.
bool has(const huffman_table& codes, unsigned symbol)
{
    return symbol < codes.size() && codes[symbol].length != 0;
}

// Code lengths over `size` symbols: a complete code from a random tree at
// most `longest` deep over some of them (one symbol gets a lone one-bit
// code), or lengths at random (mostly incomplete or over-subscribed), or
// none at all.
std::vector<std::uint8_t> some_lengths(FuzzedDataProvider& input, unsigned size, unsigned longest,
                                       const std::vector<unsigned>& wanted)
{
    std::vector<std::uint8_t> lengths(size, 0);
    const unsigned kind = input.ConsumeIntegralInRange(0u, 15u);
    if (kind == 0)
        return lengths;
    if (kind == 1) {
        for (auto& length : lengths)
            length = input.ConsumeIntegralInRange<std::uint8_t>(0, static_cast<std::uint8_t>(longest));
        return lengths;
    }
    // The symbols that get a code: those wanted, then more at random.
    std::vector<unsigned> symbols;
    for (const unsigned symbol : wanted)
        if (symbol < size && std::find(symbols.begin(), symbols.end(), symbol) == symbols.end())
            symbols.push_back(symbol);
    const unsigned more = input.ConsumeIntegralInRange<unsigned>(0, std::min(size, 40u));
    for (unsigned i = 0; i < more; ++i) {
        const unsigned symbol = input.ConsumeIntegralInRange<unsigned>(0, size - 1);
        if (std::find(symbols.begin(), symbols.end(), symbol) == symbols.end())
            symbols.push_back(symbol);
    }
    if (symbols.empty())
        symbols.push_back(input.ConsumeIntegralInRange<unsigned>(0, size - 1));
    if (symbols.size() == 1) {
        lengths[symbols[0]] = 1;
        return lengths;
    }
    // A full binary tree with a leaf per symbol: split a leaf at random.
    std::vector<std::uint8_t> leaves{0};
    while (leaves.size() < symbols.size()) {
        std::size_t at = input.ConsumeIntegralInRange<std::size_t>(0, leaves.size() - 1);
        for (std::size_t tries = 0; leaves[at] >= longest && tries < leaves.size(); ++tries)
            at = (at + 1) % leaves.size();
        if (leaves[at] >= longest)
            break;
        const std::uint8_t depth = static_cast<std::uint8_t>(leaves[at] + 1);
        leaves[at] = depth;
        leaves.push_back(depth);
    }
    for (std::size_t i = 0; i < leaves.size() && i < symbols.size(); ++i)
        lengths[symbols[i]] = leaves[i];
    // Now and then one length off by one: over-subscribed or incomplete.
    if (input.ConsumeIntegralInRange(0, 7) == 0) {
        auto& length = lengths[symbols[input.ConsumeIntegralInRange<std::size_t>(0, symbols.size() - 1)]];
        length = static_cast<std::uint8_t>(input.ConsumeBool() ? std::max(1, length - 1) : std::min<int>(15, length + 1));
    }
    return lengths;
}

class stream_maker {
public:
    explicit stream_maker(FuzzedDataProvider& input) : input_(input) {}

    bytes make()
    {
        header();
        const unsigned blocks = input_.ConsumeIntegralInRange(1u, 6u);
        for (unsigned i = 0; i < blocks && input_.remaining_bytes() > 0; ++i) {
            const bool last = i + 1 == blocks;
            const unsigned type = input_.ConsumeIntegralInRange(0u, 31u);
            if (type < 6) {
                writer_.put_block_header(last, 0);
                stored();
            } else if (type < 14) {
                writer_.put_block_header(last, 1);
                huffman(fixed_literal_length_codes(), fixed_distance_codes());
            } else if (type < 31) {
                writer_.put_block_header(last, 2);
                dynamic();
            } else {
                writer_.put_block_header(last, 3);
            }
        }
        std::uint32_t check = static_cast<std::uint32_t>(
            adler32(1, content.data(), static_cast<uInt>(content.size())));
        if (input_.ConsumeIntegralInRange(0, 15) == 0)
            check ^= 1u << input_.ConsumeIntegralInRange(0, 31);
        bytes trailer;
        for (int shift = 24; shift >= 0; shift -= 8)
            trailer.push_back(static_cast<unsigned char>(check >> shift));
        writer_.put_bytes(trailer);
        bytes stream = writer_.finish();
        const unsigned ending = input_.ConsumeIntegralInRange(0u, 7u);
        if (ending == 0 && !stream.empty())
            stream.resize(input_.ConsumeIntegralInRange<std::size_t>(0, stream.size() - 1));
        else if (ending == 1)
            for (unsigned i = input_.ConsumeIntegralInRange(1u, 8u); i > 0; --i)
                stream.push_back(input_.ConsumeIntegral<unsigned char>());
        else if (ending == 2 && !stream.empty())
            stream[input_.ConsumeIntegralInRange<std::size_t>(0, stream.size() - 1)] ^=
                static_cast<unsigned char>(1u << input_.ConsumeIntegralInRange(0, 7));
        return stream;
    }

    bytes content;  // what the stream means to inflate to, damage aside

private:
    void header()
    {
        unsigned cmf = 0x78;
        unsigned flg = 0x9c;
        const unsigned kind = input_.ConsumeIntegralInRange(0u, 15u);
        if (kind == 1 || kind == 2) {
            // Another window size or level, the check made to fit, or a
            // dictionary flag; now and then a wrong method or check.
            cmf = (input_.ConsumeIntegralInRange(0u, 15u) << 4) | (kind == 2 ? 8u : input_.ConsumeIntegralInRange(0u, 15u));
            flg = input_.ConsumeIntegralInRange(0u, 255u) & 0xe0;
            flg |= 31 - (cmf * 256 + flg) % 31;
            if (flg > 255 || input_.ConsumeIntegralInRange(0, 7) == 0)
                flg = input_.ConsumeIntegral<unsigned char>();
        }
        writer_.put_bits(cmf & 0xff, 8);
        writer_.put_bits(flg & 0xff, 8);
        if ((flg & 0x20) != 0 && input_.ConsumeBool())
            writer_.put_bits(input_.ConsumeIntegral<std::uint32_t>(), 32);
    }

    void stored()
    {
        writer_.align();
        const std::size_t size = input_.ConsumeIntegralInRange<std::size_t>(0, input_.ConsumeBool() ? 8 : 300);
        unsigned length = static_cast<unsigned>(size);
        unsigned complement = ~length & 0xffff;
        if (input_.ConsumeIntegralInRange(0, 15) == 0)
            complement ^= 1u << input_.ConsumeIntegralInRange(0, 15);
        writer_.put_bits(length, 16);
        writer_.put_bits(complement, 16);
        bytes copied;
        for (std::size_t i = 0; i < size; ++i) {
            const unsigned char byte = input_.ConsumeIntegral<unsigned char>();
            copied.push_back(byte);
            produce(byte);
        }
        writer_.put_bytes(copied);
    }

    void dynamic()
    {
        // Counts past 286 and 30 now and then, which zlib refuses.
        const unsigned litlens = input_.ConsumeIntegralInRange(0u, 15u) == 0 ? input_.ConsumeIntegralInRange(257u, 288u)
                                                                           : input_.ConsumeIntegralInRange(257u, 286u);
        const unsigned distances = input_.ConsumeIntegralInRange(0u, 15u) == 0 ? input_.ConsumeIntegralInRange(1u, 32u)
                                                                             : input_.ConsumeIntegralInRange(1u, 30u);
        const std::vector<std::uint8_t> litlen_lengths = some_lengths(input_, litlens, 15, {256, 65, 257, 265, 285});
        const std::vector<std::uint8_t> distance_lengths = some_lengths(input_, distances, 15, {0, 3});

        // The lengths as code-length symbols, runs as repeats; some repeats
        // past the end or with nothing before them.
        std::vector<std::uint8_t> all(litlen_lengths);
        all.insert(all.end(), distance_lengths.begin(), distance_lengths.end());
        struct item {
            unsigned symbol, extra, extra_bits;
        };
        std::vector<item> items;
        for (std::size_t at = 0; at < all.size();) {
            std::size_t run = 1;
            while (at + run < all.size() && all[at + run] == all[at])
                ++run;
            const bool repeat = input_.ConsumeIntegralInRange(0, 3) != 0;
            if (repeat && all[at] == 0 && run >= 11) {
                const auto count = static_cast<unsigned>(std::min<std::size_t>(run, 138));
                items.push_back({18, count - 11, 7});
                at += count;
            } else if (repeat && all[at] == 0 && run >= 3) {
                const auto count = static_cast<unsigned>(std::min<std::size_t>(run, 10));
                items.push_back({17, count - 3, 3});
                at += count;
            } else if (repeat && at > 0 && all[at - 1] == all[at] && run >= 3) {
                const auto count = static_cast<unsigned>(std::min<std::size_t>(run, 6));
                items.push_back({16, count - 3, 2});
                at += count;
            } else {
                items.push_back({all[at], 0, 0});
                at += 1;
            }
        }
        if (input_.ConsumeIntegralInRange(0, 15) == 0) {
            const unsigned symbol = input_.ConsumeIntegralInRange(16u, 18u);
            const unsigned bits = symbol == 16 ? 2 : symbol == 17 ? 3 : 7;
            const auto at = input_.ConsumeIntegralInRange<std::size_t>(0, items.size());
            items.insert(items.begin() + static_cast<std::ptrdiff_t>(at),
                         {symbol, input_.ConsumeIntegralInRange(0u, (1u << bits) - 1), bits});
        }
        if (input_.ConsumeIntegralInRange(0, 31) == 0 && !items.empty())
            items.resize(input_.ConsumeIntegralInRange<std::size_t>(0, items.size() - 1));

        std::vector<unsigned> used;
        for (const item& each : items)
            used.push_back(each.symbol);
        const std::vector<std::uint8_t> codelen_lengths = some_lengths(input_, 19, 7, used);
        const huffman_table codelens = canonical_codes(codelen_lengths);
        static const unsigned order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        unsigned codelen_count = 19;
        while (codelen_count > 4 && codelen_lengths[order[codelen_count - 1]] == 0)
            --codelen_count;
        if (input_.ConsumeIntegralInRange(0, 15) == 0)
            codelen_count = input_.ConsumeIntegralInRange(4u, 19u);
        writer_.put_bits(litlens - 257, 5);
        writer_.put_bits(distances - 1, 5);
        writer_.put_bits(codelen_count - 4, 4);
        for (unsigned i = 0; i < codelen_count; ++i)
            writer_.put_bits(codelen_lengths[order[i]], 3);
        for (const item& each : items) {
            if (has(codelens, each.symbol)) {
                writer_.put_symbol(codelens, each.symbol);
            } else {
                const std::uint8_t value = input_.ConsumeIntegral<std::uint8_t>();
                writer_.put_bits(value, input_.ConsumeIntegralInRange(1u, 7u));
            }
            writer_.put_bits(each.extra, each.extra_bits);
        }
        huffman(canonical_codes(litlen_lengths), canonical_codes(distance_lengths));
    }

    void huffman(const huffman_table& litlen, const huffman_table& distance)
    {
        const unsigned symbols = input_.ConsumeIntegralInRange(0u, input_.ConsumeBool() ? 20u : 400u);
        for (unsigned i = 0; i < symbols && input_.remaining_bytes() > 0; ++i) {
            const unsigned kind = input_.ConsumeIntegralInRange(0u, 63u);
            if (kind < 30) {
                unsigned symbol = input_.ConsumeIntegral<unsigned char>();
                if (!has(litlen, symbol))
                    continue;
                writer_.put_symbol(litlen, symbol);
                produce(static_cast<unsigned char>(symbol));
            } else if (kind < 62) {
                // A match: its length's symbol and extra bits, then its distance's.
                unsigned slot = input_.ConsumeIntegralInRange(0u, kind < 34 ? 30u : 28u);
                if (!has(litlen, 257 + slot))
                    continue;
                writer_.put_symbol(litlen, 257 + slot);
                unsigned length = 0;
                if (slot < 29) {
                    const code_slot length_code = length_slot(slot);
                    const unsigned extra = input_.ConsumeIntegralInRange(0u, (1u << length_code.extra_bits) - 1);
                    writer_.put_bits(extra, length_code.extra_bits);
                    length = length_code.base + extra;
                }
                // Mostly within what was produced; now and then past it.
                const std::size_t reach = std::min<std::size_t>(content.size() + (kind == 61 ? 40 : 0), 32768);
                unsigned back = reach == 0 ? 1 : input_.ConsumeIntegralInRange<unsigned>(1, static_cast<unsigned>(reach));
                if (kind == 60)
                    back = input_.ConsumeIntegralInRange(1u, 32768u);
                unsigned dslot = 0;
                while (dslot + 1 < 30 && distance_slot(dslot + 1).base <= back)
                    ++dslot;
                if (kind == 59)
                    dslot = input_.ConsumeIntegralInRange(0u, 31u);
                if (!has(distance, dslot))
                    continue;
                writer_.put_symbol(distance, dslot);
                if (dslot < 30) {
                    writer_.put_bits(back - distance_slot(dslot).base, distance_slot(dslot).extra_bits);
                    for (unsigned k = 0; k < length && back <= content.size(); ++k)
                        produce(content[content.size() - back]);
                }
            } else {
                // Bits that need not make a symbol.
                const std::uint16_t value = input_.ConsumeIntegral<std::uint16_t>();
                writer_.put_bits(value, input_.ConsumeIntegralInRange(1u, 16u));
            }
        }
        if (input_.ConsumeIntegralInRange(0, 31) != 0 && has(litlen, 256))
            writer_.put_symbol(litlen, 256);
    }

    void produce(unsigned char byte)
    {
        if (content.size() < MAX_CONTENT)
            content.push_back(byte);
    }

    FuzzedDataProvider& input_;
    deflate_bit_writer writer_;
};

class memory_source : public byte_source {
public:
    explicit memory_source(const bytes& stream) : stream_(stream) {}
    void read(unsigned char* into, std::size_t size) override
    {
        if (size != 0)
            std::memcpy(into, stream_.data() + at_, size);
        at_ += size;
    }

private:
    const bytes& stream_;
    std::size_t at_ = 0;
};

class memory_sink : public byte_sink {
public:
    void write(const unsigned char* from, std::size_t size) override { out.insert(out.end(), from, from + size); }

    bytes out;
};

[[noreturn]] void disagree(const char* how, std::size_t room, const inflate_result& own, const inflate_result& zlib)
{
    std::fprintf(stderr, "%s, room %zu: own %d/%llu (check %d, cut %d) against zlib %d/%llu (check %d, cut %d)\n", how,
                 room, static_cast<int>(own.status), static_cast<unsigned long long>(own.produced), own.check_failed,
                 own.cut_short, static_cast<int>(zlib.status), static_cast<unsigned long long>(zlib.produced),
                 zlib.check_failed, zlib.cut_short);
    std::abort();
}

struct windowed {
    inflate_result result;
    bytes out;
};

windowed through(stream_inflater& inflater, const bytes& stream, std::size_t room, std::size_t in_window,
                 std::size_t out_window)
{
    // The program's windows are had once; they need no clearing.
    static bytes program_in(INPUT_WINDOW_SIZE);
    static bytes program_out(OUTPUT_HISTORY_SIZE + OUTPUT_WINDOW_SIZE);
    bytes small_in;
    bytes small_out;
    const bool program = in_window == INPUT_WINDOW_SIZE && out_window == OUTPUT_WINDOW_SIZE;
    if (!program) {
        small_in.resize(in_window);
        small_out.resize(OUTPUT_HISTORY_SIZE + out_window);
    }
    bytes& in = program ? program_in : small_in;
    bytes& out = program ? program_out : small_out;
    memory_source source(stream);
    memory_sink sink;
    const inflate_result result = inflater.inflate(source, stream.size(), sink, room,
                                                   {in.data(), in_window, out.data() + OUTPUT_HISTORY_SIZE, out_window}, nullptr);
    return {result, std::move(sink.out)};
}

class memory_stream : public positioned_source {
public:
    explicit memory_stream(const bytes& stream) : stream_(stream) {}
    void read_at(std::uint64_t offset, unsigned char* into, std::size_t size) const override
    {
        if (offset > stream_.size() || size > stream_.size() - offset)
            std::abort();  // the chunks never read past the stream
        if (size != 0)
            std::memcpy(into, stream_.data() + offset, size);
    }

private:
    const bytes& stream_;
};

// Helpers of three sizes of chunk, made once: two threads for the tiny and
// the medium chunks, and a lone helper, given its chunks ahead of the
// entry's thread as on two processors, for the small ones.
chunk_helpers& helpers_for(unsigned kind)
{
    const auto make = [](std::size_t chunk, std::size_t margin, std::size_t cap) {
        chunking how;
        how.chunk_size = chunk;
        how.margin = margin;
        how.output_cap = cap;
        how.smallest_stream = 0;
        return how;
    };
    static chunk_helpers tiny(2, make(8, 16, 64));
    static chunk_helpers small(1, make(48, 200, 2000));
    static chunk_helpers medium(2, make(300, 4000, 1 << 16));
    return kind == 0 ? tiny : kind == 1 ? small : medium;
}

// Bytes at their offsets, from any thread, as a file takes them: what was
// never written before the end reads as zeros.
class positioned_memory_sink : public byte_sink {
public:
    explicit positioned_memory_sink(std::size_t room) : bytes_(room) {}
    // A stream too small for chunks is written in order.
    void write(const unsigned char* from, std::size_t size) override
    {
        write_at(in_order_, from, size);
        in_order_ += size;
    }
    bool positioned() const override { return true; }
    void write_at(std::uint64_t offset, const unsigned char* from, std::size_t size) override
    {
        if (offset > bytes_.size() || size > bytes_.size() - offset)
            std::abort();  // never past the room
        if (size != 0)
            std::memcpy(bytes_.data() + offset, from, size);
        std::uint64_t end = end_.load();
        while (end < offset + size && !end_.compare_exchange_weak(end, offset + size)) {
        }
    }
    bytes written() const { return bytes(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(end_.load())); }

private:
    bytes bytes_;
    std::atomic<std::uint64_t> end_{0};
    std::uint64_t in_order_ = 0;
};

windowed in_chunks(const bytes& stream, std::size_t room, std::size_t in_window, std::size_t out_window,
                   unsigned kind)
{
    static deflate_inflater inflater;
    bytes in(in_window);
    bytes out(OUTPUT_HISTORY_SIZE + out_window);
    memory_stream source(stream);
    memory_sink in_order;
    positioned_memory_sink at_offsets(room);
    const bool positioned = kind >= 3;
    byte_sink& sink = positioned ? static_cast<byte_sink&>(at_offsets) : in_order;
    const inflate_result result =
        inflate_in_chunks(inflater, source, stream.size(), sink, room,
                          {in.data(), in_window, out.data() + OUTPUT_HISTORY_SIZE, out_window}, nullptr,
                          helpers_for(kind % 3));
    return {result, positioned ? at_offsets.written() : std::move(in_order.out)};
}

void check(const bytes& stream, std::size_t room, std::size_t in_window, std::size_t out_window, unsigned chunks)
{
    bytes reference(room);
    const inflate_result zlib = inflate_with_zlib(stream.data(), stream.size(), reference.data(), room);
    reference.resize(static_cast<std::size_t>(zlib.produced));

    bytes whole(room);
    const inflate_result own = inflate_buffer(stream.data(), stream.size(), whole.data(), room);
    whole.resize(static_cast<std::size_t>(std::min<std::uint64_t>(own.produced, room)));
    if (own.status != zlib.status || own.produced != zlib.produced || whole != reference)
        disagree("one buffer", room, own, zlib);

    static deflate_inflater own_inflater;
    static zlib_inflater reference_inflater;
    for (const auto& [in_size, out_size] : {std::pair<std::size_t, std::size_t>{INPUT_WINDOW_SIZE, OUTPUT_WINDOW_SIZE},
                                            std::pair<std::size_t, std::size_t>{in_window, out_window}}) {
        const windowed mine = through(own_inflater, stream, room, in_size, out_size);
        const windowed theirs = through(reference_inflater, stream, room, in_size, out_size);
        if (mine.result.status != zlib.status || mine.result.produced != zlib.produced || mine.out != reference)
            disagree("own windows", room, mine.result, zlib);
        if (theirs.result.status != zlib.status || theirs.result.produced != zlib.produced || theirs.out != reference)
            disagree("zlib windows", room, theirs.result, zlib);
        if (mine.result.check_failed != theirs.result.check_failed || mine.result.cut_short != theirs.result.cut_short)
            disagree("flags in windows", room, mine.result, theirs.result);
        if (in_size == in_window) {
            const windowed chunked = in_chunks(stream, room, in_size, out_size, chunks);
            if (chunked.result.status != zlib.status || chunked.result.produced != zlib.produced ||
                chunked.out != reference)
                disagree("in chunks", room, chunked.result, zlib);
            if (chunked.result.check_failed != theirs.result.check_failed ||
                chunked.result.cut_short != theirs.result.cut_short)
                disagree("flags in chunks", room, chunked.result, theirs.result);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    const bool raw = input.ConsumeIntegralInRange(0, 7) == 0;
    // Windows of a few bytes, where every step meets an edge, and windows of
    // a few KiB, where the fast loop runs and matches reach back over them.
    const std::size_t in_window = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::size_t>(1, 64)
                                                      : input.ConsumeIntegralInRange<std::size_t>(64, 2048);
    const std::size_t out_window = input.ConsumeBool() ? input.ConsumeIntegralInRange<std::size_t>(1, 300)
                                                       : input.ConsumeIntegralInRange<std::size_t>(300, 5000);
    const unsigned room_kind = input.ConsumeIntegralInRange(0u, 7u);
    const std::size_t room_pick = input.ConsumeIntegralInRange<std::size_t>(0, 1 << 16);
    const unsigned chunks = input.ConsumeIntegralInRange(0u, 5u);
    bytes stream;
    std::size_t content_size = 0;
    if (raw) {
        stream = input.ConsumeRemainingBytes<unsigned char>();
        content_size = room_pick;
    } else {
        stream_maker maker(input);
        stream = maker.make();
        content_size = maker.content.size();
    }
    // Rooms around the content's size, none, and one chosen.
    std::vector<std::size_t> rooms{content_size, content_size + 1, 0};
    if (content_size > 0)
        rooms.push_back(content_size - 1);
    rooms.push_back(room_kind < 4 ? room_pick % (content_size + 2) : room_pick);
    for (const std::size_t room : rooms)
        if (room <= MAX_ROOM)
            check(stream, room, in_window, out_window, chunks);
    return 0;
}
