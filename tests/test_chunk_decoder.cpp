// The decoder of pieces of one deflate stream held to zlib: streams zlib
// makes at each level, strategy and flush, whose block boundaries zlib's own
// inflate reports block by block. From a known boundary and from a search
// anywhere in the stream, the decoder must start and end where the
// boundaries say, and give the stream's bytes once its markers are replaced
// by the 32 KiB before its start; and on any bytes, offsets and room it
// must keep its results' bounds (the sanitizer build watches its memory).
#include "inflate/chunk_decoder.h"

#include "archive_writer.h"
#include "deflate_writer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using symbols = std::vector<std::uint16_t>;
constexpr std::uint64_t NO_BIT = std::numeric_limits<std::uint64_t>::max();

// Binary records as tables and images hold them: runs of one byte, periods of
// 2 to 7 bytes, random bytes, and repeats of earlier stretches near and far,
// so that copies of every short distance occur.
byte_vector records_like_bytes(std::size_t size, std::uint32_t seed)
{
    seeded_numbers numbers(seed);
    byte_vector out;
    out.reserve(size + 600);
    while (out.size() < size) {
        const unsigned kind = numbers.below(5);
        const std::size_t length = 4 + numbers.below(300);
        if (kind == 0) {
            out.insert(out.end(), length, static_cast<unsigned char>(numbers.next()));
        } else if (kind == 1) {
            const unsigned period = 2 + numbers.below(6);
            unsigned char pattern[8];
            for (unsigned char& byte : pattern)
                byte = static_cast<unsigned char>(numbers.next());
            for (std::size_t i = 0; i < length; ++i)
                out.push_back(pattern[i % period]);
        } else if (kind == 2 || out.size() < 1000) {
            for (std::size_t i = 0; i < length / 4; ++i)
                out.push_back(static_cast<unsigned char>(numbers.next()));
        } else {
            const std::size_t back = 1 + numbers.below(static_cast<unsigned>(std::min<std::size_t>(out.size(), 40000)));
            for (std::size_t i = 0; i < length; ++i)
                out.push_back(out[out.size() - back]);
        }
    }
    out.resize(size);
    return out;
}

struct compression {
    std::string what;
    byte_vector content;
    int level;
    int strategy = Z_DEFAULT_STRATEGY;
    int flush = Z_NO_FLUSH;  // after every `flush_every` bytes
    std::size_t flush_every = 0;
};

// A block boundary as zlib's inflate reports it: the bit offset and output
// position, and the 3 header bits of the block that starts there.
struct boundary {
    std::uint64_t bit;
    std::size_t out;
    unsigned header;  // BFINAL in bit 0, BTYPE in bits 1-2; none after the final block
};

struct compressed_stream {
    std::string what;
    byte_vector content;
    byte_vector stream;
    std::vector<boundary> boundaries;  // the first at bit 16, the last after the final block
    bool has_dynamic_block = false;
};

byte_vector deflate_with(const compression& c)
{
    z_stream strm{};
    if (deflateInit2(&strm, c.level, Z_DEFLATED, 15, 8, c.strategy) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    byte_vector out;
    std::vector<unsigned char> buffer(1 << 16);
    std::size_t at = 0;
    int result = Z_OK;
    do {
        const std::size_t piece = c.flush_every != 0 ? std::min(c.flush_every, c.content.size() - at)
                                                     : c.content.size() - at;
        strm.next_in = const_cast<unsigned char*>(c.content.data() + at);
        strm.avail_in = static_cast<uInt>(piece);
        at += piece;
        const int flush = at == c.content.size() ? Z_FINISH : c.flush;
        do {
            strm.next_out = buffer.data();
            strm.avail_out = static_cast<uInt>(buffer.size());
            result = deflate(&strm, flush);
            out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - strm.avail_out));
        } while (strm.avail_out == 0);
    } while (at < c.content.size());
    deflateEnd(&strm);
    if (result != Z_STREAM_END)
        throw std::runtime_error("deflate did not finish");
    return out;
}

unsigned header_bits(const byte_vector& stream, std::uint64_t bit)
{
    const auto byte = static_cast<std::size_t>(bit / 8);
    const unsigned pair = stream[byte] | (byte + 1 < stream.size() ? unsigned{stream[byte + 1]} << 8 : 0u);
    return (pair >> (bit % 8)) & 7;
}

// zlib's inflate with Z_BLOCK stops after the stream's header and after every
// block; data_type then has bit 7 set, its low 3 bits the unused bits of the
// last byte taken, and bit 6 set after the final block.
std::vector<boundary> block_boundaries(const byte_vector& stream, std::size_t content_size)
{
    z_stream strm{};
    if (inflateInit(&strm) != Z_OK)
        throw std::runtime_error("inflateInit failed");
    byte_vector out(content_size + 1);
    strm.next_in = const_cast<unsigned char*>(stream.data());
    strm.avail_in = static_cast<uInt>(stream.size());
    strm.next_out = out.data();
    strm.avail_out = static_cast<uInt>(out.size());
    std::vector<boundary> boundaries;
    for (;;) {
        const int result = inflate(&strm, Z_BLOCK);
        if (result == Z_STREAM_END)
            break;
        if (result != Z_OK) {
            inflateEnd(&strm);
            throw std::runtime_error("inflate failed on a stream zlib made");
        }
        if ((strm.data_type & 128) != 0) {
            const std::uint64_t bit = std::uint64_t{strm.total_in} * 8 - static_cast<unsigned>(strm.data_type & 7);
            const bool past_final = (strm.data_type & 64) != 0;
            boundaries.push_back({bit, static_cast<std::size_t>(strm.total_out),
                                  past_final ? 8u : header_bits(stream, bit)});
        }
    }
    inflateEnd(&strm);
    return boundaries;
}

const std::vector<compressed_stream>& streams()
{
    static const std::vector<compressed_stream> all = [] {
        const byte_vector text = asset_like_bytes(std::size_t{1} << 20, 21);
        const byte_vector noisy = asset_like_bytes(std::size_t{600} << 10, 22, 0.4);
        const byte_vector records = records_like_bytes(std::size_t{900} << 10, 23);
        const std::vector<compression> compressions{
            {"text, level 6", text, 6},
            {"text, level 1", text, 1},
            {"text, level 9", text, 9},
            {"noisy text, level 6", noisy, 6},
            {"records, level 6", records, 6},
            {"records, level 9", records, 9},
            {"text, fixed codes", text, 6, Z_FIXED},
            {"records, Huffman codes only", records, 6, Z_HUFFMAN_ONLY},
            {"text, stored", text, 0},
            {"text, level 6, a sync flush every 40 000 bytes", text, 6, Z_DEFAULT_STRATEGY, Z_SYNC_FLUSH, 40000},
            {"records, level 6, a full flush every 100 000 bytes", records, 6, Z_DEFAULT_STRATEGY, Z_FULL_FLUSH,
             100000},
            {"text, level 1, a partial flush every 9 000 bytes", text, 1, Z_DEFAULT_STRATEGY, Z_PARTIAL_FLUSH, 9000},
            {"noisy text, fixed codes, a sync flush every 30 000 bytes", noisy, 6, Z_FIXED, Z_SYNC_FLUSH, 30000},
        };
        std::vector<compressed_stream> made;
        for (const compression& c : compressions) {
            compressed_stream s{c.what, c.content, deflate_with(c), {}, false};
            s.boundaries = block_boundaries(s.stream, s.content.size());
            for (const boundary& b : s.boundaries)
                s.has_dynamic_block = s.has_dynamic_block || b.header == 4;
            made.push_back(std::move(s));
        }
        return made;
    }();
    return all;
}

// What the decoder must give from boundary `first` on: the whole blocks, each
// not the final one, in the input's first `bit_size` bits and the room.
struct expected_run {
    std::size_t last;  // the boundary where it ends
    chunk_stop stopped;
};

expected_run expect_from(const compressed_stream& s, std::size_t first, std::uint64_t stop_at,
                         std::size_t capacity, std::uint64_t bit_size)
{
    const std::vector<boundary>& b = s.boundaries;
    for (std::size_t k = first;; ++k) {
        if (k > first && b[k].bit >= stop_at)
            return {k, chunk_stop::reached};
        if (b[k].bit >= bit_size)
            return {k, chunk_stop::input_end};
        if ((b[k].header & 1) != 0)
            return {k, chunk_stop::final_block};
        if (b[k + 1].bit > bit_size)
            return {k, chunk_stop::input_end};
        if (b[k + 1].out - b[first].out > capacity)
            return {k, chunk_stop::no_room};
    }
}

// The decoder's output with its markers replaced by the 32 KiB before
// `origin`, compared with the content from there; and its reach with the
// lowest marker the output holds.
void expect_output(const compressed_stream& s, std::size_t origin, const symbols& buffer, const chunk_result& r)
{
    const std::uint16_t* const out = buffer.data() + CHUNK_WINDOW;
    ASSERT_LE(origin + r.produced, s.content.size());
    std::size_t lowest_marker = CHUNK_WINDOW;
    std::size_t i = 0;
    for (; i < r.produced; ++i) {
        unsigned value = out[i];
        if (value >= MARKER_BASE) {
            const std::size_t index = value - MARKER_BASE;
            if (index >= CHUNK_WINDOW || origin + index < CHUNK_WINDOW)
                break;  // not a marker, or one for a byte before the stream
            lowest_marker = std::min(lowest_marker, index);
            value = s.content[origin - CHUNK_WINDOW + index];
        }
        if (value != s.content[origin + i])
            break;
    }
    EXPECT_EQ(i, r.produced) << "the first symbol that differs, " << out[i];
    EXPECT_EQ(r.reach, CHUNK_WINDOW - lowest_marker);
}

std::size_t boundary_index(const compressed_stream& s, std::uint64_t bit)
{
    for (std::size_t k = 0; k < s.boundaries.size(); ++k)
        if (s.boundaries[k].bit == bit)
            return k;
    return s.boundaries.size();
}

std::string stop_name(chunk_stop stop)
{
    switch (stop) {
    case chunk_stop::not_found: return "not found";
    case chunk_stop::reached: return "reached";
    case chunk_stop::final_block: return "final block";
    case chunk_stop::no_room: return "no room";
    case chunk_stop::input_end: return "input end";
    case chunk_stop::damaged: return "damaged";
    }
    return "?";
}

}  // namespace

TEST(ChunkDecoderOracle, ZlibReportsBlocksThatTileTheStream)
{
    for (const compressed_stream& s : streams()) {
        SCOPED_TRACE(s.what);
        const std::vector<boundary>& b = s.boundaries;
        ASSERT_GE(b.size(), 3u);
        EXPECT_EQ(b.front().bit, 16u);
        EXPECT_EQ(b.back().out, s.content.size());
        for (std::size_t k = 0; k + 1 < b.size(); ++k) {
            EXPECT_LT(b[k].bit, b[k + 1].bit);
            EXPECT_NE(b[k].header >> 1, 3u);
            EXPECT_EQ((b[k].header & 1) != 0, k + 2 == b.size());
        }
    }
}

TEST(ChunkDecoder, FromTheFirstBlockGivesAllButTheFinalBlock)
{
    chunk_decoder decoder;
    for (const compressed_stream& s : streams()) {
        SCOPED_TRACE(s.what);
        symbols buffer(CHUNK_WINDOW + s.content.size());
        const chunk_result r =
            decoder.decode_at(s.stream.data(), s.stream.size(), 16, NO_BIT, buffer.data() + CHUNK_WINDOW, s.content.size());
        const boundary& final_header = s.boundaries[s.boundaries.size() - 2];
        EXPECT_TRUE(r.found);
        EXPECT_EQ(r.start, 16u);
        EXPECT_EQ(r.end, final_header.bit);
        EXPECT_EQ(r.produced, final_header.out);
        EXPECT_EQ(stop_name(r.stopped), stop_name(chunk_stop::final_block));
        expect_output(s, 0, buffer, r);
        EXPECT_EQ(r.reach, 0u);
    }
}

TEST(ChunkDecoder, FromEachBoundaryDecodesItsBlock)
{
    // Every block of every type alone, from its true start, with the input
    // cut at the byte its end lies in, so that its last symbols are taken
    // near the input's end; copies that reach before it carry markers.
    chunk_decoder decoder;
    std::size_t with_markers = 0;
    for (const compressed_stream& s : streams()) {
        SCOPED_TRACE(s.what);
        symbols buffer(CHUNK_WINDOW + s.content.size());
        const std::vector<boundary>& b = s.boundaries;
        for (std::size_t k = 0; k + 2 < b.size(); ++k) {
            SCOPED_TRACE("block " + std::to_string(k) + " of type " + std::to_string(b[k].header >> 1));
            const auto kept = static_cast<std::size_t>((b[k + 1].bit + 7) / 8);
            const chunk_result r = decoder.decode_at(s.stream.data(), kept, b[k].bit, b[k].bit + 1,
                                                     buffer.data() + CHUNK_WINDOW, s.content.size());
            ASSERT_TRUE(r.found);
            EXPECT_EQ(r.end, b[k + 1].bit);
            EXPECT_EQ(r.produced, b[k + 1].out - b[k].out);
            EXPECT_EQ(stop_name(r.stopped), stop_name(chunk_stop::reached));
            expect_output(s, b[k].out, buffer, r);
            with_markers += r.reach != 0 ? 1 : 0;
        }
    }
    EXPECT_GT(with_markers, 0u);
}

namespace {

enum class room_rule { whole, two_blocks, two_blocks_less_one };

struct search_case {
    std::string what;
    double from;  // where the search starts, a share of the stream's bits
    double to;    // where it ends; past 1, past the input's end
    double stop;  // stop_at; past 1, never reached
    double kept = 1.0;  // the share of the input's bytes given
    room_rule room = room_rule::whole;
    bool from_boundary = false;  // `from` moved to the first dynamic block's start at or after it
    bool stop_boundary = false;  // `stop` moved to the boundary two blocks after the start
    std::uint64_t to_bits = 0;   // where given, `to` is this many bits after `from`
};

const std::vector<search_case> search_cases{
    {"from a third of the way to past its middle", 0.33, 1.0, 0.6},
    {"stopping after the first block", 0.5, 1.0, 0.0},
    {"to the input's end", 0.7, 2.0, 2.0},
    {"from exactly a start", 0.5, 1.0, 0.8, 1.0, room_rule::whole, true},
    {"stopping exactly at a boundary", 0.4, 1.0, 0.0, 1.0, room_rule::whole, false, true},
    {"a range of 200 bits", 0.45, 0.0, 2.0, 1.0, room_rule::whole, false, false, 200},
    {"the input cut short", 0.2, 2.0, 2.0, 0.6},
    {"room for two blocks", 0.45, 1.0, 2.0, 1.0, room_rule::two_blocks},
    {"room one symbol short of two blocks", 0.45, 1.0, 2.0, 1.0, room_rule::two_blocks_less_one},
};

// Where the search finds its start: the first boundary in range of a
// non-final dynamic block from which a whole block decodes.
// The first boundary in range where a non-final dynamic block starts, or
// where a run of two or more stored blocks ends that starts in range on a
// byte (a stored block after another); from either at least one whole block
// must decode. A run that ends past the range ends the search.
std::size_t expected_start(const compressed_stream& s, std::uint64_t from, std::uint64_t to, std::uint64_t stop_at,
                           std::size_t capacity, std::uint64_t bit_size)
{
    const std::vector<boundary>& b = s.boundaries;
    const std::uint64_t end = std::min(to, bit_size);
    const auto stored_on_a_byte = [&](std::size_t k) {
        return k + 1 < b.size() && b[k].header == 0 && b[k].bit % 8 == 0 && b[k + 1].bit <= bit_size;
    };
    for (std::size_t k = 0; k + 1 < b.size(); ++k) {
        if (b[k].bit < from || b[k].bit >= end)
            continue;
        std::size_t start = k;
        if (stored_on_a_byte(k) && stored_on_a_byte(k + 1)) {
            while (stored_on_a_byte(start))
                ++start;
            if (b[start].bit >= end)
                return b.size();
        } else if (b[k].header != 4) {
            continue;
        }
        if (start + 1 < b.size() && expect_from(s, start, stop_at, capacity, bit_size).last > start)
            return start;
    }
    return b.size();
}

}  // namespace

TEST(ChunkDecoder, SearchFindsTheFirstDynamicBlockOrTheEndOfAStoredRunAndEndsAtABoundary)
{
    chunk_decoder decoder;
    for (const compressed_stream& s : streams()) {
        for (const search_case& c : search_cases) {
            SCOPED_TRACE(s.what + ", " + c.what);
            const auto bits = static_cast<double>(s.stream.size() * 8);
            const auto kept = static_cast<std::size_t>(static_cast<double>(s.stream.size()) * c.kept);
            const std::uint64_t bit_size = std::uint64_t{kept} * 8;
            // Odd offsets, so that no byte boundary is favoured.
            std::uint64_t from = static_cast<std::uint64_t>(bits * c.from) | 5;
            std::uint64_t to = c.to_bits != 0 ? from + c.to_bits : static_cast<std::uint64_t>(bits * c.to) | 3;
            std::uint64_t stop_at = static_cast<std::uint64_t>(bits * c.stop) | 1;
            std::size_t capacity = s.content.size();
            const std::size_t plain = expected_start(s, from, to, stop_at, capacity, bit_size);
            const std::vector<boundary>& b = s.boundaries;
            if (c.from_boundary && plain < b.size())
                from = b[plain].bit;
            if (c.stop_boundary && plain + 2 < b.size())
                stop_at = b[plain + 2].bit;
            if (c.room != room_rule::whole && plain + 2 < b.size())
                capacity = b[plain + 2].out - b[plain].out;
            if (c.room == room_rule::two_blocks_less_one && capacity != 0)
                --capacity;

            symbols buffer(CHUNK_WINDOW + capacity);
            const chunk_result r =
                decoder.decode(s.stream.data(), kept, from, to, stop_at, buffer.data() + CHUNK_WINDOW, capacity);
            const std::size_t first = expected_start(s, from, to, stop_at, capacity, bit_size);
            if (first == b.size()) {
                EXPECT_FALSE(r.found) << "start " << r.start << ", " << boundary_index(s, r.start) << " of "
                                      << b.size() << " boundaries";
                EXPECT_EQ(r.produced, 0u);
                EXPECT_EQ(r.start, std::min(std::max(from, to), bit_size));
                EXPECT_EQ(r.end, r.start);
                EXPECT_EQ(stop_name(r.stopped), stop_name(chunk_stop::not_found));
                continue;
            }
            const expected_run run = expect_from(s, first, stop_at, capacity, bit_size);
            ASSERT_TRUE(r.found);
            ASSERT_EQ(r.start, b[first].bit) << "found boundary " << boundary_index(s, r.start);
            EXPECT_EQ(r.end, b[run.last].bit) << "found boundary " << boundary_index(s, r.end) << ", expected "
                                              << run.last;
            EXPECT_EQ(r.produced, b[run.last].out - b[first].out);
            EXPECT_EQ(stop_name(r.stopped), stop_name(run.stopped));
            expect_output(s, b[first].out, buffer, r);
        }
    }
}

// A run of stored blocks far past where the search starts, farther than it
// looks at a time: blocks of 64 KiB of zeros, in which no other block can
// seem to start, then a block of the fixed codes and the final one.
TEST(ChunkDecoder, SearchFindsAStoredRunFarPastItsStart)
{
    deflate_bit_writer writer;
    const byte_vector zeros(65535, 0);
    writer.put_stored_block(false, zeros);
    writer.put_stored_block(false, zeros);
    writer.put_stored_block(false, byte_vector(1000, 0));
    const std::uint64_t fixed_at = writer.bit_count();
    const byte_vector text = {'a', 'f', 't', 'e', 'r'};
    writer.put_block_header(false, 1);
    writer.put_literals(fixed_literal_length_codes(), text);
    writer.put_symbol(fixed_literal_length_codes(), 256);
    const std::uint64_t final_at = writer.bit_count();
    writer.put_stored_block(true, {});
    const byte_vector stream = writer.finish();

    chunk_decoder decoder;
    symbols buffer(CHUNK_WINDOW + 100);
    // From inside the first block's bytes, and from its header's last bit.
    for (const std::uint64_t from : {std::uint64_t{80}, std::uint64_t{39}}) {
        SCOPED_TRACE("from bit " + std::to_string(from));
        const chunk_result r = decoder.decode(stream.data(), stream.size(), from, NO_BIT, NO_BIT,
                                              buffer.data() + CHUNK_WINDOW, 100);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(r.start, fixed_at);
        EXPECT_EQ(r.end, final_at);
        EXPECT_EQ(stop_name(r.stopped), stop_name(chunk_stop::final_block));
        ASSERT_EQ(r.produced, text.size());
        EXPECT_TRUE(std::equal(text.begin(), text.end(), buffer.begin() + CHUNK_WINDOW));
    }
}

namespace {

const symbols& markers()
{
    static const symbols all = [] {
        symbols made(CHUNK_WINDOW);
        for (std::size_t i = 0; i < CHUNK_WINDOW; ++i)
            made[i] = static_cast<std::uint16_t>(MARKER_BASE + i);
        return made;
    }();
    return all;
}

// The bounds a result keeps on any input, and the markers before the output
// left as they were filled.
void expect_bounds(const chunk_result& r, std::size_t in_size, std::uint64_t search_from, std::uint64_t search_to,
                   const symbols& buffer, std::size_t capacity, const std::string& what)
{
    SCOPED_TRACE(what);
    const std::uint64_t bit_size = std::uint64_t{in_size} * 8;
    EXPECT_LE(r.start, r.end);
    EXPECT_LE(r.end, bit_size);
    EXPECT_LE(r.produced, capacity);
    EXPECT_LE(r.reach, CHUNK_WINDOW);
    if (r.found) {
        EXPECT_GE(r.start, search_from);
        EXPECT_LT(r.start, std::min(search_to, bit_size));
        EXPECT_NE(stop_name(r.stopped), stop_name(chunk_stop::not_found));
    } else {
        EXPECT_EQ(r.produced, 0u);
        EXPECT_EQ(r.reach, 0u);
        EXPECT_EQ(r.start, r.end);
    }
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + CHUNK_WINDOW, markers().begin()));
    std::size_t lowest_marker = CHUNK_WINDOW;
    bool symbols_valid = true;
    for (std::size_t i = 0; i < r.produced; ++i) {
        const std::uint16_t value = buffer[CHUNK_WINDOW + i];
        symbols_valid = symbols_valid && value < MARKER_BASE + CHUNK_WINDOW;
        if (value >= MARKER_BASE)
            lowest_marker = std::min<std::size_t>(lowest_marker, value - MARKER_BASE);
    }
    EXPECT_TRUE(symbols_valid);
    EXPECT_EQ(r.reach, CHUNK_WINDOW - lowest_marker);
}

}  // namespace

TEST(ChunkDecoder, AnyBytesOffsetsAndRoomKeepTheBounds)
{
    const compressed_stream& sound = *std::find_if(streams().begin(), streams().end(),
                                                   [](const compressed_stream& s) { return s.what == "records, level 6"; });
    const byte_vector sound_part(sound.stream.begin(), sound.stream.begin() + 60000);
    seeded_numbers numbers(31);
    std::vector<std::pair<std::string, byte_vector>> inputs;
    for (const std::size_t size : {0u, 1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 300u, 5000u, 70000u}) {
        byte_vector random(size);
        for (unsigned char& byte : random)
            byte = static_cast<unsigned char>(numbers.next() >> 24);
        inputs.emplace_back(std::to_string(size) + " random bytes", random);
    }
    inputs.emplace_back("zeros", byte_vector(3000, 0));
    inputs.emplace_back("ones", byte_vector(3000, 0xff));
    for (unsigned damage = 1; damage <= 4; ++damage) {
        byte_vector damaged = sound_part;
        for (unsigned i = 0; i < 6 * damage; ++i)
            damaged[16 + numbers.below(static_cast<unsigned>(damaged.size() - 16))] ^=
                static_cast<unsigned char>(1 + numbers.below(255));
        inputs.emplace_back("sound stream with " + std::to_string(6 * damage) + " bytes damaged", damaged);
    }
    for (const std::size_t cut : {3u, 40u, 1000u, 20000u})
        inputs.emplace_back("sound stream cut to " + std::to_string(cut) + " bytes",
                            byte_vector(sound_part.begin(), sound_part.begin() + static_cast<std::ptrdiff_t>(cut)));

    chunk_decoder decoder;
    for (const auto& [name, input] : inputs) {
        const std::uint64_t bits = std::uint64_t{input.size()} * 8;
        const std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges{
            {0, NO_BIT}, {bits / 2, bits / 2 + 77}, {bits > 5 ? bits - 5 : 0, bits + 100}, {bits + 8, bits + 64},
            {9, 3}};
        for (const std::size_t capacity : {0u, 1u, 300u, 70000u}) {
            // The buffer is exactly the markers and the room: a write past
            // either end is a sanitizer's report.
            symbols buffer(CHUNK_WINDOW + capacity);
            std::uint16_t* const out = buffer.data() + CHUNK_WINDOW;
            const std::string with_room = name + ", room " + std::to_string(capacity);
            for (const auto& [from, to] : ranges) {
                for (const std::uint64_t stop_at : {std::uint64_t{0}, bits / 3, NO_BIT}) {
                    const chunk_result r = decoder.decode(input.data(), input.size(), from, to, stop_at, out, capacity);
                    expect_bounds(r, input.size(), from, to, buffer, capacity,
                                  with_room + ", search " + std::to_string(from) + ".." + std::to_string(to));
                }
            }
            // From every bit of the first bytes, and a few far ones.
            std::vector<std::uint64_t> starts;
            for (std::uint64_t bit = 0; bit < std::min<std::uint64_t>(bits, 200); ++bit)
                starts.push_back(bit);
            starts.insert(starts.end(), {bits / 2 + 3, bits, bits + 1, NO_BIT});
            for (const std::uint64_t start : starts) {
                const chunk_result r = decoder.decode_at(input.data(), input.size(), start, NO_BIT, out, capacity);
                expect_bounds(r, input.size(), std::min(start, bits), NO_BIT, buffer, capacity,
                              with_room + ", from bit " + std::to_string(start));
                if (r.found) {
                    EXPECT_EQ(r.start, start);
                }
            }
        }
    }
}
