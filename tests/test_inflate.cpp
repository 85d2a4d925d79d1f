// The program's own inflater gives zlib's `uncompress` result on every
// stream: sound, cut, damaged, and those that break a rule zlib enforces and
// faster inflaters let pass. Each is held to zlib from one buffer into
// another, through the program's windows and through windows of a few bytes;
// zlib's own windowed path is held to the one-shot call alike.
#include "deflate_writer.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// What one inflate run gave. The count is kept beside the bytes, so that a wrong count from the
// windowed path shows even where its bytes are right.
struct outcome {
    inflate_status status;
    std::size_t produced;
    byte_vector bytes;
};

using inflater = inflate_result (*)(const unsigned char*, std::size_t, unsigned char*, std::size_t);

// Runs a one-shot inflater into a buffer of exactly `out_size` bytes, filled with 0xAA beforehand:
// a byte counted as produced but never written keeps that value and so differs from zlib's, unless
// the content has 0xAA there. What lies past the count is cut off and not compared.
outcome inflate_by(inflater inflate, const byte_vector& stream, std::size_t out_size)
{
    byte_vector out(out_size, 0xAA);
    const inflate_result result = inflate(stream.data(), stream.size(), out.data(), out.size());
    out.resize(result.produced);
    return {result.status, result.produced, out};
}

void expect_equal(const outcome& actual, const outcome& expected, const std::string& what)
{
    // Compared as int so that a failure prints the number; the bytes below go through EXPECT_TRUE
    // so that a failure does not print thousands of them.
    EXPECT_EQ(static_cast<int>(actual.status), static_cast<int>(expected.status)) << what;
    EXPECT_EQ(actual.produced, expected.produced) << what;
    EXPECT_TRUE(actual.bytes == expected.bytes) << what;
}

outcome through_windows(const byte_vector& stream, std::size_t out_size, std::size_t window, inflater_kind kind)
{
    byte_vector out;
    const inflate_result result = inflate_through_windows(stream, out_size, out, window, window, kind);
    return {result.status, static_cast<std::size_t>(result.produced), out};
}

// The own inflater on each of its paths.
void expect_same(const byte_vector& stream, std::size_t out_size, const std::string& what)
{
    // The one-shot call is the reference for every check below, whatever its status: a refused
    // stream must be refused alike, after the same bytes.
    const outcome zlib = inflate_by(inflate_with_zlib, stream, out_size);
    for (const processor_paths paths : paths_to_test()) {
        // Held to the end of the loop body, so the one-buffer check and both windowed checks run
        // under the same paths.
        const processor_paths_taken taken(paths);
        const std::string own = ", own inflater, " + paths_name(paths);
        expect_equal(inflate_by(inflate_buffer, stream, out_size), zlib, what + own + ", one buffer");
        // Seven bytes is far less than the longest match (258), so a match has to be carried on
        // from one window to the next, and its source may lie many windows back.
        for (const std::size_t window : {std::size_t{7}, OUTPUT_WINDOW_SIZE})
            expect_equal(through_windows(stream, out_size, window, inflater_kind::own), zlib,
                         what + own + ", windows of " + std::to_string(window));
    }
    for (const std::size_t window : {std::size_t{7}, OUTPUT_WINDOW_SIZE})
        expect_equal(through_windows(stream, out_size, window, inflater_kind::zlib), zlib,
                     what + ", zlib, windows of " + std::to_string(window));
}

// Streams that a lenient inflater (one found earlier in use) accepts and
// zlib refuses, each with a sound twin; the last was found by fuzzing.
struct edge_case {
    std::string what;
    edge_stream stream;
    std::size_t zlib_produced;  // what zlib inflates before it refuses the stream
};

// The rows with 0 are refused while the header of a dynamic block is read, before any content
// comes out. The reserved symbols of fixed blocks do have codes, so they are refused only when
// met, after the content before them.
std::vector<edge_case> edge_cases()
{
    std::vector<edge_case> cases{
        {"fixed block, length symbol 286", reserved_length_symbol_stream(286), 1},
        {"fixed block, length symbol 287", reserved_length_symbol_stream(287), 1},
        {"fixed block, distance code 30", reserved_distance_code_stream(30), 24577},
        {"fixed block, distance code 31", reserved_distance_code_stream(31), 24577},
        {"31 distance codes", declared_code_counts_stream(257, 31), 0},
        {"32 distance codes", declared_code_counts_stream(257, 32), 0},
        {"287 literal/length codes", declared_code_counts_stream(287, 30), 0},
        {"288 literal/length codes and 32 distance codes", declared_code_counts_stream(288, 32), 0},
        {"code length 16 repeating past the table", repeat_past_table_stream(16), 0},
        {"zero run 17 past the table", repeat_past_table_stream(17), 0},
        {"zero run 18 past the table", repeat_past_table_stream(18), 0},
        {"sound stream, two bits of a zero run flipped", flipped_repeat_stream(asset_like_bytes(3000, 11)), 2000},
    };
    return cases;
}

// The content of a stream of these matches after `literals`, for checking the writer.
byte_vector expand(byte_vector literals, const std::vector<std::pair<unsigned, unsigned>>& matches)
{
    // Copies byte by byte and reads the size anew each time, so a match may overlap its own
    // output: after "ab", length 5 at distance 2 adds "ababa". Each distance must be from 1 to the
    // bytes present so far; this is not checked.
    for (const auto& [length, distance] : matches) {
        for (unsigned i = 0; i < length; ++i)
            literals.push_back(literals[literals.size() - distance]);
    }
    return literals;
}

}  // namespace

// Holds the writer to zlib before its streams are used to judge an inflater: a stored block, then
// a fixed or dynamic one with a match of every length from 3 to 258, must inflate to what `expand`
// works out without any deflate code.
TEST(DeflateWriter, EveryLengthAndDistanceSlotInFixedAndDynamicBlocks)
{
    // More than 32768 bytes, so that even the longest distance finds its source from the first
    // match on.
    const byte_vector literals = asset_like_bytes(33000, 4, 0.3);
    std::vector<std::pair<unsigned, unsigned>> matches;
    // Distance slots start at 2^i + 1 and 3 * 2^(i-1) + 1: both sides of each.
    std::vector<unsigned> distances;
    for (unsigned i = 0; i <= 15; ++i) {
        // Shifting left before right keeps i = 0 valid: 3 >> 1 is 1, the same edge as 1 << 0. For
        // i = 2 the edges are 4 and 6, giving distances 4, 5, 6 and 7; for i = 15 only 32768 is
        // within range. Repeats are dropped, which leaves 56 distances.
        for (const unsigned edge : {1u << i, 3u << i >> 1}) {
            for (const unsigned distance : {edge, edge + 1}) {
                if (distance >= 1 && distance <= 32768 &&
                    std::find(distances.begin(), distances.end(), distance) == distances.end())
                    distances.push_back(distance);
            }
        }
    }
    // The 256 lengths go round the 56 distances more than four times, so each distance is used.
    for (unsigned length = 3; length <= 258; ++length)
        matches.emplace_back(length, distances[length % distances.size()]);
    const byte_vector content = expand(literals, matches);

    // Full-size flat codes: HLIT 286 and HDIST 30, the most zlib takes.
    const std::vector<std::uint8_t> literal_lengths = flat_code_lengths(std::vector<bool>(286, true));
    const std::vector<std::uint8_t> distance_lengths = flat_code_lengths(std::vector<bool>(30, true));
    for (const unsigned type : {1u, 2u}) {
        // For type 2 these codes must come from the same lengths that the dynamic header declares
        // below, or the decoder would build other codes than the ones written.
        const huffman_table literal_codes = type == 1 ? fixed_literal_length_codes() : canonical_codes(literal_lengths);
        const huffman_table distance_codes = type == 1 ? fixed_distance_codes() : canonical_codes(distance_lengths);
        deflate_bit_writer writer;
        // The matches follow in the next block but reach back into this one. Length 55 takes
        // distance 32768 at offset 34482, so its source starts at 1714, inside the stored bytes.
        writer.put_stored_block(false, prefix(literals, 30000));
        writer.put_block_header(true, type);
        if (type == 2)
            writer.put_dynamic_header(dynamic_header_for(literal_lengths, distance_lengths));
        writer.put_literals(literal_codes, byte_vector(literals.begin() + 30000, literals.end()));
        for (const auto& [length, distance] : matches)
            writer.put_match(literal_codes, distance_codes, length, distance);
        // Symbol 256 ends the block; without it the decoder would take the bits after the last
        // match for more symbols.
        writer.put_symbol(literal_codes, 256);
        // One byte of room to spare, so that a stream giving too much shows in the count.
        const outcome zlib = inflate_by(inflate_with_zlib, zlib_wrap(writer.finish(), content), content.size() + 1);
        expect_equal(zlib, {inflate_status::ok, content.size(), content}, "block type " + std::to_string(type));
    }
}

// With a twin that inflates to the full content, a refusal of the broken stream comes from what
// differs between the two and not from a mistake in the rest.
TEST(DeflateWriter, EachEdgeStreamHasASoundTwin)
{
    for (const edge_case& c : edge_cases()) {
        EXPECT_NE(c.stream.broken, c.stream.sound) << c.what;
        expect_equal(inflate_by(inflate_with_zlib, c.stream.sound, c.stream.content.size()),
                     {inflate_status::ok, c.stream.content.size(), c.stream.content}, c.what);
    }
}

TEST(Inflate, StreamsThatZlibRefusesGiveZlibsResult)
{
    for (const edge_case& c : edge_cases()) {
        const std::size_t out_size = c.stream.content.size();
        // zlib's own result is first held to the table, so a zlib that behaves otherwise fails
        // here and is not taken as the reference unnoticed.
        const outcome zlib = inflate_by(inflate_with_zlib, c.stream.broken, out_size);
        expect_equal(zlib, {inflate_status::data_error, c.zlib_produced, prefix(c.stream.content, c.zlib_produced)},
                     c.what);
        expect_same(c.stream.broken, out_size, c.what);
        expect_same(c.stream.sound, out_size, c.what + ", sound twin");
    }
}

TEST(Inflate, AnArchiveOfStreamsThatZlibRefusesIsDamaged)
{
    const std::vector<edge_case> cases = edge_cases();
    constexpr std::size_t slack = 10;  // original sizes a little over the content
    std::vector<entry_plan> entries;
    // Entries go in in the order of the cases, so the index k below finds both the case and its
    // output file.
    for (const edge_case& c : cases)
        entries.push_back(raw_entry(c.stream.broken, static_cast<std::int32_t>(c.stream.broken.size()),
                                    static_cast<std::int32_t>(c.stream.content.size() + slack)));
    scratch_directory directory;
    write_bytes(directory.file("in.bresk"), build_archive(archive_of(entries)).data);
    const run_result result = run_bresk({"in.bresk", "out"}, {directory.path()});

    std::size_t damaged = 0;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const edge_case& c = cases[k];
        SCOPED_TRACE(c.what);
        const std::string name = "out_b0_" + std::to_string(k) + ".raw";
        const byte_vector file = read_bytes(directory.file(name));
        const std::size_t original_size = c.stream.content.size() + slack;
        const std::string damage_line = "bresk: " + name + ": damaged compressed data (zlib data error): " +
                                        std::to_string(c.zlib_produced) + " of " + std::to_string(original_size) +
                                        " bytes recovered, the rest zero-filled\n";
        ++damaged;
        // Stops the test here if the file is short, since the iterator arithmetic below would run
        // past its end.
        ASSERT_EQ(file.size(), original_size);
        EXPECT_EQ(prefix(file, c.zlib_produced), prefix(c.stream.content, c.zlib_produced));
        EXPECT_EQ(byte_vector(file.begin() + static_cast<std::ptrdiff_t>(c.zlib_produced), file.end()),
                  byte_vector(original_size - c.zlib_produced, 0));
        EXPECT_EQ(count_of(result.err, damage_line), 1u) << result.err;
    }
    // One line for each damaged entry and no other: with the exact lines counted above, this rules
    // out further messages.
    EXPECT_EQ(count_of(result.err, "\n"), damaged) << result.err;
    // The status is 1 even though every entry has its file at full size.
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_EQ(damaged, cases.size());
}

TEST(Inflate, EntryInflaterMatchesZlibOnSoundStreams)
{
    const byte_vector content = asset_like_bytes(20000, 5, 0.05);
    for (int level = 0; level <= 9; ++level) {
        const byte_vector stream = zlib_compress(content, level);
        const std::string name = "level " + std::to_string(level);
        expect_same(stream, content.size(), name);
        expect_same(stream, content.size() + 100, name + ", room to spare");
        // Too little room is an outcome to match as well: status, count and the bytes that did fit
        // must be zlib's.
        expect_same(stream, content.size() - 1, name + ", one byte short");
        expect_same(stream, 0, name + ", no room");
        byte_vector trailing = stream;
        trailing.insert(trailing.end(), {1, 2, 3, 4});
        expect_same(trailing, content.size(), name + ", bytes after the end");
    }
    const outcome sound = inflate_by(inflate_entry, zlib_compress(content), content.size());
    EXPECT_EQ(sound.status, inflate_status::ok);
    EXPECT_TRUE(sound.bytes == content);
    // Empty content still has a zlib header and checksum around it, unlike the next case, where
    // there is not a single byte to read.
    expect_same(zlib_compress({}), 0, "empty stream");
    expect_same({}, 10, "no input");
}

// No status is expected outright: a flipped byte may damage the header, the codes or the checksum,
// or turn the content into something longer, and whatever zlib makes of it is the right answer.
TEST(Inflate, EntryInflaterMatchesZlibOnEveryCutAndEveryFlippedByte)
{
    const byte_vector content = asset_like_bytes(3000, 8, 0.05);
    const byte_vector stream = zlib_compress(content);
    for (std::size_t length = 0; length < stream.size(); ++length)
        expect_same(byte_vector(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(length)),
                    content.size(), "cut at " + std::to_string(length));
    for (std::size_t at = 0; at < stream.size(); ++at) {
        // A low, a middle and the high bit of each byte, one at a time.
        for (const int bit : {0x01, 0x10, 0x80}) {
            byte_vector damaged = stream;
            damaged[at] = static_cast<unsigned char>(damaged[at] ^ bit);
            expect_same(damaged, content.size(), "flip at " + std::to_string(at));
        }
    }
}

TEST(Inflate, OtherWrappersAndDictionariesAreRefusedAlike)
{
    const byte_vector content = asset_like_bytes(5000, 9);
    for (int window_bits : {31, -15, 9}) {
        // 31: gzip, -15: raw deflate, 9: zlib with a preset dictionary.
        const byte_vector out =
            deflate_stream(content, window_bits, window_bits == 9 ? text_bytes("texture model") : byte_vector{});
        const outcome entry = inflate_by(inflate_entry, out, content.size());
        // Checked outright for `inflate_entry`, which `expect_same` does not call. A gzip stream
        // fails the zlib header check, for example: its first two bytes, 0x1F8B or 8075, are not a
        // multiple of 31.
        EXPECT_EQ(entry.status, inflate_status::data_error) << window_bits;
        expect_same(out, content.size(), "window bits " + std::to_string(window_bits));
    }
}
