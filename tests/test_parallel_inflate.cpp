// One stream inflated in chunks by helper threads gives exactly what zlib's
// one-shot inflate gives: on sound streams of several encoders, where each
// chunk must be taken, and on damage, cuts, a wrong check and every room,
// wherever in the stream they fall; and it leaves its helpers whole when a
// stop or its output's failure ends it.
#include "test_support.h"

#include "inflate/adler32.h"
#include "deflate_writer.h"
#include "inflate_rule_rows.h"
#include "inflate/parallel_inflate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <zlib.h>

namespace {

class memory_stream : public positioned_source {
public:
    explicit memory_stream(const byte_vector& bytes) : bytes_(bytes) {}
    void read_at(std::uint64_t offset, unsigned char* into, std::size_t size) const override
    {
        if (offset > bytes_.size() || size > bytes_.size() - offset)
            throw std::out_of_range("read past the stream");
        std::memcpy(into, bytes_.data() + offset, size);
    }

private:
    const byte_vector& bytes_;
};

// Chunks of 32 KiB, so that a stream of a few hundred KiB has ten or more,
// about a block of zlib's each on these bytes, with a margin and an output
// cap small enough that some end early and leave the rest of their chunk
// to the entry's thread. The entry's thread waits for every chunk posted,
// so that the chunks taken are the same however loaded the machine is.
chunking small_chunks()
{
    chunking how;
    how.chunk_size = 32 << 10;
    how.margin = 48 << 10;
    how.output_cap = 128 << 10;
    how.smallest_stream = 0;
    how.take_back_unstarted = false;
    return how;
}

// Bytes at their offsets, from any thread, as a file takes them, and where
// each write fell.
class positioned_sink : public byte_sink {
public:
    explicit positioned_sink(std::size_t room) : bytes_(room) {}
    void write(const unsigned char*, std::size_t) override { ADD_FAILURE() << "a write in order"; }
    bool positioned() const override { return true; }
    void write_at(std::uint64_t offset, const unsigned char* bytes, std::size_t size) override
    {
        ASSERT_LE(offset + size, bytes_.size());
        std::memcpy(bytes_.data() + offset, bytes, size);
        std::uint64_t end = end_.load();
        while (end < offset + size && !end_.compare_exchange_weak(end, offset + size)) {
        }
        const std::lock_guard<std::mutex> lock(writes_mutex_);
        writes_.emplace_back(offset, size);
    }
    byte_vector written() const { return byte_vector(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(end_.load())); }
    // Each write's offset and size, in the order they came.
    std::vector<std::pair<std::uint64_t, std::size_t>> writes()
    {
        const std::lock_guard<std::mutex> lock(writes_mutex_);
        return writes_;
    }

private:
    std::mutex writes_mutex_;
    std::vector<std::pair<std::uint64_t, std::size_t>> writes_;
    byte_vector bytes_;
    std::atomic<std::uint64_t> end_{0};
};

struct chunked_result {
    inflate_result result;
    byte_vector out;
    chunk_tally tally;
};

chunked_result inflate_chunked(const byte_vector& stream, std::uint64_t room, chunk_helpers& helpers,
                               bool at_offsets = false, std::size_t in_window = 4096, std::size_t out_window = 8192)
{
    memory_stream source(stream);
    vector_sink in_order;
    positioned_sink at_offset(static_cast<std::size_t>(room));
    byte_sink& sink = at_offsets ? static_cast<byte_sink&>(at_offset) : in_order;
    const std::unique_ptr<unsigned char[]> in_bytes(new unsigned char[in_window]);
    const std::unique_ptr<unsigned char[]> out_bytes(new unsigned char[OUTPUT_HISTORY_SIZE + out_window]);
    deflate_inflater inflater;
    chunked_result chunked{{inflate_status::ok, 0}, {}, {}};
    chunked.result = inflate_in_chunks(inflater, source, stream.size(), sink, room,
                                       {in_bytes.get(), in_window, out_bytes.get() + OUTPUT_HISTORY_SIZE, out_window},
                                       nullptr, helpers, &chunked.tally);
    chunked.out = at_offsets ? at_offset.written() : std::move(in_order.out);
    return chunked;
}

// The one-shot result, with the flags of the ordinary path through windows
// (zlib's one-shot has none), and the chunks taken.
std::size_t expect_as_one_shot(const byte_vector& stream, std::size_t room, chunk_helpers& helpers,
                               const std::string& what)
{
    SCOPED_TRACE(what);
    byte_vector whole(room, 0xAA);
    const inflate_result one_shot = inflate_with_zlib(stream.data(), stream.size(), whole.data(), room);
    whole.resize(one_shot.produced);
    byte_vector ordinary;
    const inflate_result windowed = inflate_through_windows(stream, room, ordinary, 4096, 8192, inflater_kind::zlib);
    std::size_t taken = 0;
    for (const bool at_offsets : {false, true}) {
        SCOPED_TRACE(at_offsets ? "written at offsets" : "written in order");
        const chunked_result chunked = inflate_chunked(stream, room, helpers, at_offsets);
        EXPECT_EQ(static_cast<int>(chunked.result.status), static_cast<int>(one_shot.status));
        EXPECT_EQ(chunked.result.produced, one_shot.produced);
        EXPECT_EQ(chunked.result.check_failed, windowed.check_failed);
        EXPECT_EQ(chunked.result.cut_short, windowed.cut_short);
        EXPECT_TRUE(chunked.out == whole) << chunked.out.size() << " bytes against " << whole.size();
        taken = std::min(at_offsets ? taken : chunked.tally.taken, chunked.tally.taken);
    }
    return taken;
}

byte_vector deflated(const byte_vector& content, int level, int strategy, std::size_t flush_every = 0,
                     int flush = Z_NO_FLUSH)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy), Z_OK);
    byte_vector out(deflateBound(&z, static_cast<uLong>(content.size())) + content.size() / 100 + 1024);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    std::size_t done = 0;
    const std::size_t piece = flush_every != 0 ? flush_every : content.size();
    do {
        const std::size_t size = std::min(piece, content.size() - done);
        z.next_in = const_cast<unsigned char*>(content.data() + done);
        z.avail_in = static_cast<uInt>(size);
        done += size;
        EXPECT_NE(deflate(&z, done == content.size() ? Z_FINISH : flush), Z_STREAM_ERROR);
    } while (done < content.size());
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The tests' own encoder: dynamic blocks of literals and far matches, fixed
// blocks and stored ones in turn, so that chunks start after every kind.
byte_vector mixed_blocks(const byte_vector& content)
{
    deflate_bit_writer writer;
    const std::vector<std::uint8_t> litlen = flat_code_lengths(std::vector<bool>(286, true));
    const std::vector<std::uint8_t> distances = flat_code_lengths(std::vector<bool>(30, true));
    const huffman_table litlen_codes = canonical_codes(litlen);
    const huffman_table distance_codes = canonical_codes(distances);
    const std::size_t block = 20000;
    for (std::size_t at = 0, n = 0; at < content.size(); at += block, ++n) {
        const byte_vector piece(content.begin() + static_cast<std::ptrdiff_t>(at),
                                content.begin() + static_cast<std::ptrdiff_t>(std::min(at + block, content.size())));
        const bool final = at + block >= content.size();
        if (n % 3 == 1) {
            writer.put_stored_block(final, piece);
            continue;
        }
        const bool fixed = n % 3 == 2;
        writer.put_block_header(final, fixed ? 1 : 2);
        if (!fixed)
            writer.put_dynamic_header(dynamic_header_for(litlen, distances));
        const huffman_table& codes = fixed ? fixed_literal_length_codes() : litlen_codes;
        const huffman_table& far = fixed ? fixed_distance_codes() : distance_codes;
        // Each piece's first 300 bytes again as a match reaching as far
        // back as it can, then the piece as literals.
        if (at >= 32768 && piece.size() >= 258) {
            writer.put_match(codes, far, 258, 32768);
            writer.put_literals(codes, byte_vector(piece.begin() + 258, piece.end()));
        } else {
            writer.put_literals(codes, piece);
        }
        writer.put_symbol(codes, 256);
    }
    return writer.finish();
}

// What the mixed stream inflates to: a far match copies the bytes 32768 back.
byte_vector mixed_content(const byte_vector& content)
{
    byte_vector out;
    const std::size_t block = 20000;
    for (std::size_t at = 0, n = 0; at < content.size(); at += block, ++n) {
        const std::size_t end = std::min(at + block, content.size());
        for (std::size_t i = at; i < end; ++i) {
            const bool copied = n % 3 != 1 && at >= 32768 && end - at >= 258 && i - at < 258;
            out.push_back(copied ? out[i - 32768] : content[i]);
        }
    }
    return out;
}

}  // namespace

TEST(ParallelInflate, SoundStreamsOfSeveralEncodersAreTakenInChunks)
{
    chunk_helpers helpers(3, small_chunks());
    const byte_vector content = asset_like_bytes(600000, 11, 0.05);
    struct encoded {
        const char* what;
        byte_vector stream;
        bool has_dynamic_blocks;
    };
    const byte_vector binary = asset_like_bytes(400000, 12, 0.4);
    const encoded streams[] = {
        {"level 1", deflated(content, 1, Z_DEFAULT_STRATEGY), true},
        {"level 6", deflated(content, 6, Z_DEFAULT_STRATEGY), true},
        {"level 9", deflated(content, 9, Z_DEFAULT_STRATEGY), true},
        {"level 6, noisy bytes", deflated(binary, 6, Z_DEFAULT_STRATEGY), true},
        {"Huffman only", deflated(content, 6, Z_HUFFMAN_ONLY), true},
        {"runs", deflated(content, 6, Z_RLE), true},
        {"fixed codes only", deflated(content, 6, Z_FIXED), false},
        {"a sync flush every 7 KB", deflated(content, 6, Z_DEFAULT_STRATEGY, 7000, Z_SYNC_FLUSH), true},
        {"a full flush every 30 KB", deflated(content, 9, Z_DEFAULT_STRATEGY, 30000, Z_FULL_FLUSH), true},
        {"level 0 and 6 in turn", [&] {
             z_stream z{};
             deflateInit(&z, 6);
             byte_vector out(content.size() * 2);
             z.next_out = out.data();
             z.avail_out = static_cast<uInt>(out.size());
             for (std::size_t at = 0; at < content.size(); at += 50000) {
                 deflateParams(&z, (at / 50000) % 2 == 0 ? 0 : 6, Z_DEFAULT_STRATEGY);
                 z.next_in = const_cast<unsigned char*>(content.data() + at);
                 z.avail_in = static_cast<uInt>(std::min<std::size_t>(50000, content.size() - at));
                 deflate(&z, at + 50000 >= content.size() ? Z_FINISH : Z_NO_FLUSH);
             }
             out.resize(z.total_out);
             deflateEnd(&z);
             return out;
         }(), true},
    };
    for (const encoded& stream : streams) {
        const std::size_t taken = expect_as_one_shot(stream.stream, content.size() * 2, helpers, stream.what);
        if (stream.has_dynamic_blocks) {
            EXPECT_GT(taken, 0u) << stream.what << ": no chunk was taken";
        }
    }

    // Dynamic, stored and fixed blocks in turn, with matches that reach the
    // whole window back across every chunk's start.
    const byte_vector mixed = zlib_wrap(mixed_blocks(content), mixed_content(content));
    byte_vector out(content.size());
    ASSERT_EQ(static_cast<int>(inflate_with_zlib(mixed.data(), mixed.size(), out.data(), out.size()).status),
              static_cast<int>(inflate_status::ok));
    EXPECT_TRUE(out == mixed_content(content));
    EXPECT_GT(expect_as_one_shot(mixed, content.size(), helpers, "the tests' own encoder"), 0u);
}

// With three helpers, and with one given its chunks ahead of the entry's
// thread, as on two processors.
TEST(ParallelInflate, DamageCutsChecksAndRoomsGiveTheOneThreadResultInEveryChunk)
{
    const byte_vector content = asset_like_bytes(900000, 21, 0.05);
    const byte_vector stream = zlib_compress(content, 6);
    const std::size_t chunk = small_chunks().chunk_size;
    ASSERT_GT(stream.size(), 10 * chunk);
    chunk_helpers three(3, small_chunks());
    chunk_helpers one_ahead(1, small_chunks());
    for (chunk_helpers* const chosen : {&three, &one_ahead}) {
        chunk_helpers& helpers = *chosen;
        SCOPED_TRACE(std::to_string(helpers.threads()) + " helpers");
        // A lone helper takes one chunk of every three or four, the first
        // placed from where the stream's first block ends.
        ASSERT_GT(expect_as_one_shot(stream, content.size(), helpers, "sound"), helpers.threads() == 1 ? 2u : 5u);
        // In the first chunk, the middle one and the last, and on a chunk's
        // first and last bytes.
        const std::size_t places[] = {100, chunk - 1, chunk, stream.size() / 2, stream.size() / 2 + chunk + 1,
                                      stream.size() - chunk / 2, stream.size() - 6};
        for (const std::size_t at : places) {
            for (const unsigned flip : {0x01u, 0x10u, 0x80u}) {
                byte_vector damaged = stream;
                damaged[at] = static_cast<unsigned char>(damaged[at] ^ flip);
                expect_as_one_shot(damaged, content.size(), helpers,
                                   "flip " + std::to_string(flip) + " at " + std::to_string(at));
            }
            expect_as_one_shot(prefix(stream, at), content.size(), helpers, "cut at " + std::to_string(at));
        }
        byte_vector wrong_check = stream;
        wrong_check.back() ^= 0x01;
        expect_as_one_shot(wrong_check, content.size(), helpers, "wrong check");
        // Rooms that end inside every chunk's output, in the final block,
        // exactly at the end, and past it.
        for (std::size_t room = 1; room < content.size(); room += 41000)
            expect_as_one_shot(stream, room, helpers, "room " + std::to_string(room));
        for (const std::size_t room : {content.size() - 1, content.size(), content.size() + 1, content.size() * 3})
            expect_as_one_shot(stream, room, helpers, "room " + std::to_string(room));
        // Garbage after the end, and a stream of garbage.
        byte_vector trailing = stream;
        trailing.insert(trailing.end(), content.begin(), content.begin() + 100000);
        expect_as_one_shot(trailing, content.size(), helpers, "bytes after the end");
        expect_as_one_shot(prefix(content, 300000), 300000, helpers, "not a stream");
    }
}

TEST(ParallelInflate, AStopOrAFailingOutputLeavesTheHelpersWhole)
{
    chunk_helpers helpers(3, small_chunks());
    const byte_vector content = asset_like_bytes(900000, 31, 0.05);
    const byte_vector stream = zlib_compress(content, 6);
    memory_stream source(stream);
    const std::unique_ptr<unsigned char[]> in_bytes(new unsigned char[4096]);
    const std::unique_ptr<unsigned char[]> out_bytes(new unsigned char[OUTPUT_HISTORY_SIZE + 8192]);
    const inflate_windows windows{in_bytes.get(), 4096, out_bytes.get() + OUTPUT_HISTORY_SIZE, 8192};
    deflate_inflater inflater;

    class failing_sink : public byte_sink {
    public:
        void write(const unsigned char*, std::size_t size) override
        {
            written += size;
            if (written > 300000)
                throw std::runtime_error("the disk is full");
        }
        std::size_t written = 0;
    } failing;
    EXPECT_THROW(inflate_in_chunks(inflater, source, stream.size(), failing, content.size(), windows, nullptr, helpers),
                 std::runtime_error);

    // A stop asked once 300 KB are out ends the stream as `stopped`.
    vector_sink sink;
    const stop_check stop = [&] { return sink.out.size() > 300000; };
    const inflate_result stopped =
        inflate_in_chunks(inflater, source, stream.size(), sink, content.size(), windows, &stop, helpers);
    EXPECT_EQ(static_cast<int>(stopped.status), static_cast<int>(inflate_status::stopped));
    EXPECT_LT(sink.out.size(), content.size());

    // Every chunk was given back: the next stream is taken in chunks again.
    EXPECT_GT(expect_as_one_shot(stream, content.size(), helpers, "after them"), 5u);
}

// Into a file, the bytes the entry's thread inflates after a pause at a
// chunk go out in windows that end where those of a stream never paused do,
// at multiples of the window size (the kernel's pages of a file written at
// odd offsets cost more): on stored blocks, where no chunk is taken and
// every write is that thread's, no write crosses such a multiple.
TEST(ParallelInflate, WindowsAfterAPauseEndWhereUnpausedOnesWould)
{
    chunk_helpers helpers(1, small_chunks());
    const byte_vector content = asset_like_bytes(400000, 53, 1.0);
    const byte_vector stream = zlib_compress(content, 0);
    memory_stream source(stream);
    constexpr std::size_t window = 8192;
    const std::unique_ptr<unsigned char[]> in_bytes(new unsigned char[4096]);
    const std::unique_ptr<unsigned char[]> out_bytes(new unsigned char[OUTPUT_HISTORY_SIZE + window]);
    const inflate_windows windows{in_bytes.get(), 4096, out_bytes.get() + OUTPUT_HISTORY_SIZE, window};
    deflate_inflater inflater;

    positioned_sink sink(content.size());
    chunk_tally tally;
    const inflate_result result =
        inflate_in_chunks(inflater, source, stream.size(), sink, content.size(), windows, nullptr, helpers, &tally);
    EXPECT_EQ(static_cast<int>(result.status), static_cast<int>(inflate_status::ok));
    EXPECT_TRUE(sink.written() == content);
    EXPECT_GT(tally.paused, 0u);
    EXPECT_EQ(tally.taken, 0u);
    const auto writes = sink.writes();
    EXPECT_GT(writes.size(), content.size() / window);
    for (const auto& [offset, size] : writes)
        EXPECT_EQ(offset / window, (offset + size - 1) / window) << size << " bytes at " << offset;
}

// Standing after a run of stored blocks that copy data, bytes the
// compressor could not shrink, the entry's thread posts no chunk: one
// posted there would most likely come to nothing but a search, and cost
// the post. zlib writes random bytes as stored blocks, at level 0 and at
// its others alike. Out of the run, chunks are posted and taken again.
// Nor is one posted before the first block is decoded: a stream of one
// block posts none.
TEST(ParallelInflate, NoChunkIsPostedInARunOfStoredDataOrBeforeTheFirstBlockEnds)
{
    chunk_helpers one(1, small_chunks());
    chunk_helpers four(4, small_chunks());
    byte_vector random(1 << 20);
    seeded_numbers numbers(67);
    for (unsigned char& byte : random)
        byte = static_cast<unsigned char>(numbers.next() >> 24);
    byte_vector mixed(random.begin(), random.begin() + (300 << 10));
    const byte_vector compressible = asset_like_bytes(1500000, 37, 0.05);
    mixed.insert(mixed.end(), compressible.begin(), compressible.end());
    const byte_vector stored[] = {zlib_compress(random, 0), zlib_compress(random, 6)};
    const byte_vector both = zlib_compress(mixed, 6);
    // Literals of the fixed codes, in one final block.
    deflate_bit_writer writer;
    writer.put_block_header(true, 1);
    for (const unsigned char byte : compressible)
        writer.put_symbol(fixed_literal_length_codes(), byte);
    writer.put_symbol(fixed_literal_length_codes(), 256);
    byte_vector one_block{0x78, 0x01};
    const byte_vector blocks = writer.finish();
    one_block.insert(one_block.end(), blocks.begin(), blocks.end());
    const std::uint32_t check = update_adler32(1, compressible.data(), compressible.size());
    for (int i = 3; i >= 0; --i)
        one_block.push_back(static_cast<unsigned char>(check >> (8 * i)));
    for (chunk_helpers* helpers : {&one, &four}) {
        for (const bool at_offsets : {false, true}) {
            SCOPED_TRACE(std::to_string(helpers->threads()) + (at_offsets ? " helpers, at offsets" : " helpers, in order"));
            for (const byte_vector& stream : stored) {
                const chunked_result copied = inflate_chunked(stream, random.size(), *helpers, at_offsets);
                EXPECT_EQ(static_cast<int>(copied.result.status), static_cast<int>(inflate_status::ok));
                EXPECT_TRUE(copied.out == random);
                EXPECT_EQ(copied.tally.posted, 0u);
            }
            const chunked_result single = inflate_chunked(one_block, compressible.size(), *helpers, at_offsets);
            EXPECT_EQ(static_cast<int>(single.result.status), static_cast<int>(inflate_status::ok));
            EXPECT_TRUE(single.out == compressible);
            EXPECT_EQ(single.tally.posted, 0u);
            const chunked_result after = inflate_chunked(both, mixed.size(), *helpers, at_offsets);
            EXPECT_EQ(static_cast<int>(after.result.status), static_cast<int>(inflate_status::ok));
            EXPECT_TRUE(after.out == mixed);
            EXPECT_GT(after.tally.taken, 3u) << after.tally.posted << " posted";
        }
    }
}

TEST(ParallelInflate, ChecksumsOfPartsCombineToTheWholes)
{
    const byte_vector bytes = asset_like_bytes(300000, 41, 0.5);
    // Splits at the ends, around the modulus, and past it many times over.
    for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{65520}, std::size_t{65521},
                                 std::size_t{65522}, std::size_t{131042}, bytes.size() - 1, bytes.size()}) {
        const std::uint32_t first = update_adler32(1, bytes.data(), at);
        const std::uint32_t second = update_adler32(1, bytes.data() + at, bytes.size() - at);
        const std::uint32_t whole = update_adler32(1, bytes.data(), bytes.size());
        EXPECT_EQ(combine_adler32(first, second, bytes.size() - at), whole) << "split at " << at;
        EXPECT_EQ(combine_adler32(first, second, bytes.size() - at),
                  adler32_combine(first, second, static_cast<z_off_t>(bytes.size() - at)));
    }
}

namespace {

// Raw deflate of `content`, a sync flush after every 4 KiB of it: dynamic
// blocks of a few KiB each, none final, each ended by an empty stored block,
// so that every chunk holds the starts of several and what follows the last
// starts on a byte.
byte_vector sound_blocks(const byte_vector& content)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    byte_vector out(deflateBound(&z, static_cast<uLong>(content.size())) + content.size() / 100 + 1024);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    for (std::size_t done = 0; done < content.size();) {
        const std::size_t size = std::min<std::size_t>(4096, content.size() - done);
        z.next_in = const_cast<unsigned char*>(content.data() + done);
        z.avail_in = static_cast<uInt>(size);
        done += size;
        EXPECT_EQ(deflate(&z, Z_SYNC_FLUSH), Z_OK);
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Exactly `size` bytes (18 at least) of blocks that produce nothing, none
// final, ending on a byte: two runs of empty fixed blocks (ten bits each),
// each ended by an empty stored block, reach the residue of five, then
// empty stored blocks of five bytes each.
byte_vector empty_blocks(std::size_t size)
{
    // A run of `fixed` empty fixed blocks and an empty stored block.
    const auto run_size = [](unsigned fixed) { return (10 * fixed + 3 + 7) / 8 + 4; };
    for (unsigned first = 0; first < 8; ++first)
        for (unsigned second = 0; second < 8; ++second) {
            const std::size_t lead = run_size(first) + run_size(second);
            if (size < lead || (size - lead) % 5 != 0)
                continue;
            deflate_bit_writer writer;
            for (const unsigned fixed : {first, second}) {
                for (unsigned i = 0; i < fixed; ++i) {
                    writer.put_block_header(false, 1);
                    writer.put_symbol(fixed_literal_length_codes(), 256);
                }
                writer.put_stored_block(false, {});
            }
            for (std::size_t i = 0; i < (size - lead) / 5; ++i)
                writer.put_stored_block(false, {});
            byte_vector blocks = writer.finish();
            EXPECT_EQ(blocks.size(), size);
            return blocks;
        }
    ADD_FAILURE() << "no empty blocks of " << size << " bytes";
    return {};
}

void put_big_endian(byte_vector& bytes, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

// A row's stream with empty blocks and then `blocks_before` (producing
// `content_before`) put in front of its deflate data, so that the row's
// first block starts at byte `row_at` of the whole; where the row's stream
// ends with a sound check, it becomes the whole's. Nothing for a row about
// the zlib header, which no other block can precede.
// `not_final`: the row's first block made not the final one (its first
// bit cleared), as a helper decodes only blocks that are not: what follows
// it is then the next block, as zlib reads it too.
std::optional<byte_vector> embedded(const rule_row& row, const byte_vector& blocks_before,
                                    const byte_vector& content_before, std::size_t row_at, bool not_final)
{
    byte_vector stream = row.stream;
    if (stream.size() < 3 || stream[0] != 0x78 || (0x78 * 256 + stream[1]) % 31 != 0 || (stream[1] & 0x20) != 0)
        return std::nullopt;
    if (not_final) {
        if ((stream[2] & 1) == 0)
            return std::nullopt;  // it is not the final one already
        stream[2] = static_cast<unsigned char>(stream[2] & ~1u);
    }
    byte_vector whole{stream[0], stream[1]};
    const byte_vector padding = empty_blocks(row_at - whole.size() - blocks_before.size());
    whole.insert(whole.end(), padding.begin(), padding.end());
    whole.insert(whole.end(), blocks_before.begin(), blocks_before.end());
    whole.insert(whole.end(), stream.begin() + 2, stream.end());
    if (not_final)
        return whole;
    // The row alone, to find where its check lies and whether it is sound.
    z_stream z{};
    EXPECT_EQ(inflateInit(&z), Z_OK);
    byte_vector out(ample_room(row));
    z.next_in = const_cast<unsigned char*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    const int end = inflate(&z, Z_FINISH);
    const std::size_t consumed = z.total_in;
    const std::size_t produced = z.total_out;
    inflateEnd(&z);
    if (end == Z_STREAM_END) {
        const std::uint32_t before = update_adler32(1, content_before.data(), content_before.size());
        const std::uint32_t own = update_adler32(1, out.data(), produced);
        put_big_endian(whole, row_at + consumed - 2 - 4, combine_adler32(before, own, produced));
    }
    return whole;
}

// A row beside the table's: dynamic blocks, none final but the last, made
// against a dictionary that the zlib header does not declare, so that their
// first copies reach back before the stream's start, where zlib finds
// "invalid distance too far back".
rule_row undeclared_dictionary_row()
{
    const byte_vector content = asset_like_bytes(60000, 43, 0.1);
    const byte_vector dictionary(content.begin(), content.begin() + 32768);
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    EXPECT_EQ(deflateSetDictionary(&z, dictionary.data(), static_cast<uInt>(dictionary.size())), Z_OK);
    byte_vector out(deflateBound(&z, static_cast<uLong>(content.size())) + 1024);
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    for (std::size_t done = 0; done < content.size();) {
        const std::size_t size = std::min<std::size_t>(8192, content.size() - done);
        z.next_in = const_cast<unsigned char*>(content.data() + done);
        z.avail_in = static_cast<uInt>(size);
        done += size;
        EXPECT_NE(deflate(&z, done == content.size() ? Z_FINISH : Z_SYNC_FLUSH), Z_STREAM_ERROR);
    }
    out.resize(z.total_out);
    deflateEnd(&z);
    byte_vector stream{0x78, 0x01};
    stream.insert(stream.end(), out.begin(), out.end());
    const std::uint32_t check = update_adler32(1, content.data(), content.size());
    for (int i = 3; i >= 0; --i)
        stream.push_back(static_cast<unsigned char>(check >> (8 * i)));
    return {"dynamic blocks against a dictionary the header does not declare", stream, content.size(),
            {{AMPLE, inflate_status::data_error, 0}}};
}

}  // namespace

// Every row of the table of zlib's rules, inside a large stream, through
// the chunked path: after blocks that produce bytes, so that a helper that
// found a block before the row decodes it as part of its chunk, and after
// blocks that produce nothing, so that a copy in the row that reaches back
// before the stream's start falls in a chunk. The row as it is, and with
// its first block made not final, which a helper then decodes; that one at
// a chunk's start, in its middle and across its end; with 1, 2, 5 and 8
// helpers, written in order and at offsets, at the rooms the row names.
// Status, count, flags and bytes must be zlib's.
TEST(ParallelInflate, EveryRuleOfZlibsHoldsInsideChunks)
{
    // One helper given the chunks in turn, as more are, so that a row
    // falls where its place says.
    chunking in_turn = small_chunks();
    in_turn.lone_lead = 0;
    chunk_helpers one(1, in_turn);
    chunk_helpers two(2, small_chunks());
    chunk_helpers five(5, small_chunks());
    chunk_helpers eight(8, small_chunks());
    chunk_helpers* const helpers[] = {&one, &two, &five, &eight};
    std::size_t taken_by[4] = {};
    const std::size_t chunk = small_chunks().chunk_size;
    const byte_vector content = asset_like_bytes(120000, 41, 0.3);
    const byte_vector sound = sound_blocks(content);
    struct lead_in {
        const char* what;
        byte_vector blocks;
        byte_vector content;
    };
    const lead_in leads[] = {{"after sound blocks", sound, content}, {"after empty blocks", {}, {}}};
    std::vector<rule_row> rows = rule_rows();
    rows.push_back(undeclared_dictionary_row());
    for (const rule_row& row : rows) {
        for (std::size_t lead = 0; lead < 2; ++lead) {
            const lead_in& before = leads[lead];
            // A chunk boundary past room for the lead-in, three chunks of
            // empty blocks the least: the sound blocks end right before the
            // row, the empty ones fill the chunks before it.
            const std::size_t boundary = ((2 + 18 + before.blocks.size()) / chunk + 3) * chunk;
            const std::size_t places[] = {boundary + chunk / 2, boundary, boundary + chunk - 3};
            for (std::size_t place = 0; place < 4; ++place) {
                // As it is in the middle of a chunk; not final at each place.
                const bool not_final = place != 0;
                const std::size_t at = places[place == 0 ? 0 : place - 1];
                const std::optional<byte_vector> stream = embedded(row, before.blocks, before.content, at, not_final);
                if (!stream)
                    continue;
                const std::size_t which = (lead + place) % 4;
                chunk_helpers& chosen = *helpers[which];
                std::vector<std::size_t> rooms{before.content.size() + row.size,
                                               before.content.size() + ample_room(row)};
                for (const verdict& v : row.verdicts)
                    rooms.push_back(before.content.size() + (v.room == AMPLE ? ample_room(row) : v.room));
                std::sort(rooms.begin(), rooms.end());
                rooms.erase(std::unique(rooms.begin(), rooms.end()), rooms.end());
                for (const std::size_t room : rooms)
                    taken_by[which] += expect_as_one_shot(*stream, room, chosen,
                                                row.name + (not_final ? ", not final, " : ", ") + before.what +
                                                    ", at byte " + std::to_string(at) + ", " +
                                                    std::to_string(chosen.threads()) + " helpers, room " +
                                                    std::to_string(room));
                if (::testing::Test::HasFailure())
                    return;
            }
        }
    }
    for (std::size_t which = 0; which < 4; ++which)
        EXPECT_GT(taken_by[which], 0u) << "no chunk was taken with " << helpers[which]->threads()
                                       << " helpers: the rows were never inside one";
}

// Two to few_helpers helpers are given chunks with room between them for the
// entry's thread, where they would otherwise take nearly every chunk and
// that thread wait for them; more are given every chunk in turn. The
// result is zlib's either way, in order and at offsets.
TEST(ParallelInflate, FewHelpersLeaveTheEntrysThreadAShareOfTheStream)
{
    const byte_vector content = asset_like_bytes(3000000, 53, 0.05);
    const byte_vector stream = zlib_compress(content, 6);
    const std::size_t chunks = stream.size() / small_chunks().chunk_size;
    ASSERT_GT(chunks, 20u);
    for (const unsigned count : {3u, 8u}) {
        SCOPED_TRACE(std::to_string(count) + " helpers");
        chunk_helpers helpers(count, small_chunks());
        ASSERT_LE(3u, small_chunks().few_helpers);
        ASSERT_LT(small_chunks().few_helpers, 8u);
        for (const bool at_offsets : {false, true}) {
            const chunked_result chunked = inflate_chunked(stream, content.size(), helpers, at_offsets);
            EXPECT_EQ(chunked.result.status, inflate_status::ok);
            EXPECT_TRUE(chunked.out == content);
            EXPECT_GT(chunked.tally.taken, chunks / 2);
            // Three helpers leave half a chunk after each: about two
            // chunks of three are posted. Eight are given all of them.
            if (count == 3)
                EXPECT_LT(chunked.tally.posted, chunks * 3 / 4);
            else
                EXPECT_GT(chunked.tally.posted, chunks * 9 / 10);
        }
    }
}

namespace {

// The stream's bytes, read by a lone helper and by the entry's thread (the
// one that made it). Once the helper has begun its second chunk or any
// later one, the entry's thread is held before the reads it needs to reach
// that chunk, until the helper has begun the next: for ten seconds at most,
// counted as a hold too long (which a helper given its next chunk in time
// never needs), after which nothing is held. Chunks near the stream's end,
// after which none is left to give, hold nothing.
class holding_stream : public positioned_source {
public:
    holding_stream(const byte_vector& bytes, std::uint64_t holds_below, std::uint64_t reach)
        : bytes_(bytes), entry_(std::this_thread::get_id()), holds_below_(holds_below), reach_(reach)
    {
    }
    void read_at(std::uint64_t offset, unsigned char* into, std::size_t size) const override
    {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (std::this_thread::get_id() != entry_) {
                helper_reads_.push_back(offset);
                read_.notify_all();
            } else if (holds_too_long_ == 0 && helper_reads_.size() >= 2 && helper_reads_.back() < holds_below_ &&
                       offset + reach_ >= helper_reads_.back()) {
                const std::size_t begun = helper_reads_.size();
                ++holds_;
                if (!read_.wait_for(lock, std::chrono::seconds(10),
                                    [&] { return helper_reads_.size() > begun; }))
                    ++holds_too_long_;
            }
        }
        if (offset > bytes_.size() || size > bytes_.size() - offset)
            throw std::out_of_range("read past the stream");
        std::memcpy(into, bytes_.data() + offset, size);
    }
    std::size_t holds() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return holds_;
    }
    std::size_t holds_too_long() const
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return holds_too_long_;
    }

private:
    const byte_vector& bytes_;
    const std::thread::id entry_;
    const std::uint64_t holds_below_;
    const std::uint64_t reach_;
    mutable std::mutex mutex_;
    mutable std::condition_variable read_;
    mutable std::vector<std::uint64_t> helper_reads_;
    mutable std::size_t holds_ = 0;
    mutable std::size_t holds_too_long_ = 0;
};

}  // namespace

// A lone helper is given its next chunk while it decodes one, so that it
// never stands idle until the entry's thread reaches what it decoded: the
// entry's thread, held before each chunk until the helper has begun the
// next, is never held long. Given one chunk at a time, the helper would
// get its next only once that thread had taken the one before it.
TEST(ParallelInflate, ALoneHelperBeginsItsNextChunkBeforeTheEntrysThreadReachesItsLast)
{
    const byte_vector content = asset_like_bytes(3000000, 53, 0.05);
    const byte_vector stream = zlib_compress(content, 6);
    const chunking how = small_chunks();
    ASSERT_GE(how.lone_ahead, 2u);
    chunk_helpers helpers(1, how);
    ASSERT_EQ(helpers.threads(), 1u);
    constexpr std::size_t in_window = 4096;
    constexpr std::size_t out_window = 8192;
    const std::unique_ptr<unsigned char[]> in_bytes(new unsigned char[in_window]);
    const std::unique_ptr<unsigned char[]> out_bytes(new unsigned char[OUTPUT_HISTORY_SIZE + out_window]);
    deflate_inflater inflater;
    // Clear of the last few chunks and the leads between them.
    const auto step = static_cast<std::uint64_t>((1 + how.lone_lead) * static_cast<double>(how.chunk_size));
    const std::uint64_t holds_below = stream.size() - 6 * step;
    for (const bool at_offsets : {false, true}) {
        SCOPED_TRACE(at_offsets ? "written at offsets" : "written in order");
        const holding_stream source(stream, holds_below, 2 * in_window);
        vector_sink in_order;
        positioned_sink at_offset(content.size());
        byte_sink& sink = at_offsets ? static_cast<byte_sink&>(at_offset) : in_order;
        chunk_tally tally;
        // As the run counts an entry being extracted.
        const chunk_helpers::entry_running running(&helpers);
        const inflate_result result =
            inflate_in_chunks(inflater, source, stream.size(), sink, content.size(),
                              {in_bytes.get(), in_window, out_bytes.get() + OUTPUT_HISTORY_SIZE, out_window},
                              nullptr, helpers, &tally);
        EXPECT_EQ(result.status, inflate_status::ok);
        EXPECT_TRUE((at_offsets ? at_offset.written() : in_order.out) == content);
        EXPECT_GT(tally.taken, stream.size() / step / 2);
        EXPECT_EQ(source.holds_too_long(), 0u) << "of " << source.holds() << " holds";
    }
}

// Entries on several threads share the run's helpers, and each of them may
// start one and wait for it to begin: every wait must end once its helper
// has begun, whichever thread the start's wake-up reaches. A wait left
// asleep leaves its entry hung for good, and the run with it; that is
// reported here once a round has made no progress for a minute, where a
// round takes well under a second (a few under sanitizers or emulation),
// instead of hanging the tests.
TEST(ParallelInflate, EntriesStartingHelpersAtOnceAreAllLetOn)
{
    const byte_vector content = asset_like_bytes(600000, 47, 0.05);
    const byte_vector stream = zlib_compress(content, 6);
    constexpr unsigned entries = 8;
    constexpr unsigned rounds = 40;
    std::mutex mutex;
    std::condition_variable progressed;
    unsigned rounds_done = 0;
    std::atomic<unsigned> wrong{0};
    std::thread run([&] {
        for (unsigned round = 0; round < rounds; ++round) {
            {
                // Fresh helpers each round, so that every round starts them.
                chunk_helpers helpers(24, small_chunks());
                std::vector<std::thread> threads;
                for (unsigned i = 0; i < entries; ++i)
                    threads.emplace_back([&] {
                        const chunked_result chunked = inflate_chunked(stream, content.size(), helpers);
                        if (chunked.result.status != inflate_status::ok || chunked.out != content)
                            ++wrong;
                    });
                for (std::thread& thread : threads)
                    thread.join();
            }
            const std::lock_guard<std::mutex> lock(mutex);
            ++rounds_done;
            progressed.notify_one();
        }
    });
    std::unique_lock<std::mutex> lock(mutex);
    for (unsigned seen = 0; seen < rounds; seen = rounds_done) {
        if (!progressed.wait_for(lock, std::chrono::seconds(60), [&] { return rounds_done != seen; })) {
            std::fprintf(stderr, "round %u: an entry's thread never returned from starting a helper\n", seen);
            std::fflush(stderr);
            std::_Exit(1);
        }
    }
    lock.unlock();
    run.join();
    EXPECT_EQ(wrong.load(), 0u);
}

#ifdef __linux__
namespace {

// The process's threads now (/proc/self/status, "Threads:").
unsigned threads_now()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0)
            return static_cast<unsigned>(std::stoul(line.substr(8)));
    ADD_FAILURE() << "no thread count in /proc/self/status";
    return 0;
}

// The count once a thread just joined is gone from it: a joined thread's
// task may still be counted for a moment after the join returns (for
// milliseconds under emulation), so the count is read until it holds for
// 30 ms, for 2 s at most.
unsigned threads_settled()
{
    unsigned count = threads_now();
    for (int held = 0, tries = 0; held < 3 && tries < 200; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const unsigned now = threads_now();
        held = now == count ? held + 1 : 0;
        count = now;
    }
    return count;
}

}  // namespace

// A helper's thread starts once a chunk is posted that no helper waits
// for: one for a stream whose chunks come to nothing one at a time (stored
// blocks), more for one whose chunks are taken, all gone with the helpers.
TEST(ParallelInflate, HelpersStartOnlyWhenChunksWaitForThem)
{
    // A thread started and joined first, so that one the runtime starts
    // for itself with the first (ThreadSanitizer's) is counted before.
    std::thread([] {}).join();
    const unsigned before = threads_settled();
    {
        chunk_helpers helpers(8, small_chunks());
        EXPECT_EQ(helpers.threads(), 8u);
        EXPECT_EQ(threads_now(), before + 1);

        byte_vector random(3 << 20);
        seeded_numbers numbers(61);
        for (unsigned char& byte : random)
            byte = static_cast<unsigned char>(numbers.next() >> 24);
        const chunked_result copied = inflate_chunked(zlib_compress(random, 6), random.size(), helpers, true);
        EXPECT_TRUE(copied.out == random);
        EXPECT_EQ(copied.tally.taken, 0u);
        EXPECT_EQ(threads_now(), before + 1);

        const byte_vector content = asset_like_bytes(900000, 31, 0.05);
        EXPECT_GT(expect_as_one_shot(zlib_compress(content, 6), content.size(), helpers, "sound"), 5u);
        EXPECT_GT(threads_now(), before + 2);
    }
    EXPECT_EQ(threads_settled(), before);
}
#endif
