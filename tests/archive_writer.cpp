// archive_writer.cpp: the little-endian layout of a .bresk archive, written.
#include "archive_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace {

// Turns a plan of blocks and entries into archive bytes in memory, and makes the streams, sample
// content and file reads and writes that go with it. Entries come from `stored_entry`,
// `zlib_entry` or `raw_entry`, `archive_of` groups them into blocks, and `build_archive` lays the
// blocks out. It goes over the plan twice, first to work out each offset and then to write the
// bytes, so both passes must agree on every size. A plan may override counts, offsets and sizes;
// the overrides change the written fields, never where the bytes lie.
void put_le(byte_vector& out, std::uint64_t value, int size)
{
    // Low byte first: 0x0102 in 4 bytes gives 02 01 00 00. `size` may be 8 at most, as a shift by
    // 64 or more is undefined.
    for (int i = 0; i < size; ++i)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// The cast wraps modulo 2^32, so -1 is written as FF FF FF FF.
void put_le_signed(byte_vector& out, std::int32_t value)
{
    put_le(out, static_cast<std::uint32_t>(value), 4);
}

// These sizes must equal what `build_archive` writes, or the offsets it records drift from the
// bytes: 24 + 4 + 8 + 4 for the preamble, 4 + 8 + 8 + 4 for a block header. An entry's header has
// 22 bytes of numbers, which leaves 12 for `unknown1`.
constexpr std::uint64_t preamble_size = 40;
constexpr std::uint64_t block_header_size = 24;
constexpr std::uint64_t data_header_size = 34;
constexpr std::uint64_t prefix_size = 12;

}  // namespace

entry_plan stored_entry(const byte_vector& content)
{
    return raw_entry(content, static_cast<std::int32_t>(content.size()),
                     static_cast<std::int32_t>(content.size()));
}

entry_plan zlib_entry(const byte_vector& content, int level)
{
    // A reader takes an entry whose two sizes are equal as stored, so a stream
    // exactly as long as its content would come out as the stream itself. Only
    // a stream strictly shorter than the content is worth keeping; otherwise
    // the content goes in as is.
    const byte_vector stream = zlib_compress(content, level);
    if (stream.size() >= content.size())
        return stored_entry(content);
    return raw_entry(stream, static_cast<std::int32_t>(stream.size()),
                     static_cast<std::int32_t>(content.size()));
}

// The two sizes are only what the header will claim. The layout goes by `stored.size()`, so sizes
// that disagree with the bytes do not shift the entries after it.
entry_plan raw_entry(const byte_vector& stored, std::int32_t compressed_size, std::int32_t original_size)
{
    entry_plan entry;
    entry.stored = stored;
    entry.compressed_size = compressed_size;
    entry.original_size = original_size;
    return entry;
}

built_archive build_archive(const archive_plan& plan)
{
    built_archive built;
    std::uint64_t offset = preamble_size;
    std::int32_t entry_total = 0;
    // A block is its header, then the headers of all its entries, then each entry's prefix and
    // bytes. One block whose two entries store 5 and 7 bytes starts at 40, has its data at 40 + 24
    // + 68 = 132 and ends at 132 + 17 + 19 = 168.
    for (const block_plan& block : plan.blocks) {
        built.block_offsets.push_back(offset);
        offset += block_header_size + data_header_size * block.entries.size();
        built.data_offsets.push_back(offset);
        for (const entry_plan& entry : block.entries)
            offset += prefix_size + entry.stored.size();
        entry_total += static_cast<std::int32_t>(block.entries.size());
    }

    byte_vector& out = built.data;
    out.reserve(offset);
    for (int i = 0; i < 24; ++i)
        out.push_back(static_cast<unsigned char>('A' + i));
    put_le_signed(out, plan.total_count.value_or(entry_total));
    put_le(out, 0, 8);
    put_le(out, 0, 4);

    for (std::size_t b = 0; b < plan.blocks.size(); ++b) {
        const block_plan& block = plan.blocks[b];
        // The last block's link is 0, unless the plan sets `next_block`.
        const std::uint64_t next = b + 1 < plan.blocks.size() ? built.block_offsets[b + 1] : 0;
        put_le_signed(out, block.block_index);
        put_le(out, block.next_block.value_or(next), 8);
        put_le(out, block.data_block.value_or(built.data_offsets[b]), 8);
        put_le(out, block.header_end, 4);
        for (const entry_plan& entry : block.entries) {
            put_le_signed(out, entry.compressed_size);
            put_le_signed(out, entry.original_size);
            out.insert(out.end(), entry.unknown1.begin(), entry.unknown1.end());
            put_le(out, entry.unknown2, 2);
            put_le_signed(out, entry.unknown3);
            put_le_signed(out, entry.unknown4);
            put_le_signed(out, entry.header_end);
        }
        for (const entry_plan& entry : block.entries) {
            out.insert(out.end(), entry.prefix.begin(), entry.prefix.end());
            out.insert(out.end(), entry.stored.begin(), entry.stored.end());
        }
    }
    return built;
}

archive_plan archive_of(std::vector<entry_plan> entries)
{
    archive_plan plan;
    std::size_t next = 0;
    // The body runs at least once, so no entries still give one empty block; 250 entries give
    // blocks of 100, 100 and 50.
    do {
        block_plan block;
        block.block_index = static_cast<std::int32_t>(plan.blocks.size());
        for (std::size_t k = 0; k < 100 && next < entries.size(); ++k)
            block.entries.push_back(std::move(entries[next++]));
        plan.blocks.push_back(std::move(block));
    } while (next < entries.size());
    return plan;
}

byte_vector zlib_compress(const byte_vector& content, int level)
{
    // `length` goes in as the room, which `compressBound` makes enough for any content, and comes
    // out as the stream's true size.
    uLongf length = compressBound(static_cast<uLong>(content.size()));
    byte_vector out(length);
    if (compress2(out.data(), &length, content.data(), static_cast<uLong>(content.size()), level) !=
        Z_OK)
        throw std::runtime_error("compress2 failed at level " + std::to_string(level));
    out.resize(length);
    return out;
}

// `window_bits` picks the wrapping as zlib defines it: 8 to 15 for a zlib stream, negative for raw
// deflate, 16 more for gzip. An empty `dictionary` means none.
byte_vector deflate_stream(const byte_vector& content, int window_bits, const byte_vector& dictionary)
{
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    if (!dictionary.empty() &&
        deflateSetDictionary(&stream, dictionary.data(), static_cast<uInt>(dictionary.size())) != Z_OK)
        throw std::runtime_error("deflateSetDictionary failed");
    byte_vector out(deflateBound(&stream, static_cast<uLong>(content.size())) + 32);
    stream.next_in = const_cast<unsigned char*>(content.data());
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    // One call must finish the stream, as no more room is offered: anything but Z_STREAM_END is a
    // failure. It is thrown only after `deflateEnd` has freed the state.
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
        throw std::runtime_error("deflate did not finish");
    return out;
}

byte_vector text_bytes(const std::string& text)
{
    return byte_vector(text.begin(), text.end());
}

byte_vector asset_like_bytes(std::size_t size, std::uint32_t seed, double noise)
{
    // Words from a small vocabulary with numbers between them, the bulk of a
    // game's text tables and scripts, and runs of random bytes for the rest.
    static const char* const words[] = {"model", "texture", "alpha", "mesh", "sound", "=", "{", "}",
                                        "level", "spawn", "item", "0.5", "true", "false", "name",
                                        "\n", "\t", "color", "weight", "anim"};
    byte_vector out;
    // A turn starts below `size` and adds at most 9 bytes (8 of noise and a space), so 16 spare
    // bytes avoid a reallocation. The surplus is cut at the end.
    out.reserve(size + 16);
    seeded_numbers numbers(seed);
    // `noise` is the share of turns that give random bytes and must lie in 0 to 1: 0 gives none,
    // 0.25 a threshold of 1073741823, about a quarter of the 32-bit range.
    const auto noise_threshold = static_cast<std::uint32_t>(noise * 4294967295.0);
    while (out.size() < size) {
        const std::uint32_t r = numbers.next();
        if (numbers.next() < noise_threshold) {
            for (int i = 0; i < 8; ++i)
                out.push_back(static_cast<unsigned char>(numbers.next() >> 24));
        } else if (r % 4 == 0) {
            for (int i = 0; i < 3; ++i)
                out.push_back(static_cast<unsigned char>('0' + numbers.next() % 10));
        } else {
            const char* word = words[r % (sizeof words / sizeof words[0])];
            while (*word != '\0')
                out.push_back(static_cast<unsigned char>(*word++));
        }
        out.push_back(' ');
    }
    out.resize(size);
    return out;
}

void write_bytes(const std::string& path, const byte_vector& data)
{
    // Paths are UTF-8, on Windows too.
    std::ofstream file(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // A failed open or write leaves the stream failed, so this one check after the flush covers
    // them all.
    if (!file.flush())
        throw std::runtime_error("cannot write " + path);
}

byte_vector read_bytes(const std::string& path)
{
    std::ifstream file(std::filesystem::u8path(path), std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot read " + path);
    // In pieces that double, rather than a byte at a time: some files the
    // tests read are tens of MiB, which byte by byte takes seconds under the
    // sanitizers, and most are a few bytes.
    byte_vector bytes;
    // A read that comes up short fails the stream and ends the loop, and `gcount` trims the piece
    // to what arrived. For 10000 bytes, 4096 are read, then 5904 of the next 8192. An empty file
    // gives an empty result.
    for (std::size_t piece = 4096; file; piece = std::min<std::size_t>(piece * 2, std::size_t{16} << 20)) {
        const std::size_t at = bytes.size();
        bytes.resize(at + piece);
        file.read(reinterpret_cast<char*>(bytes.data() + at), static_cast<std::streamsize>(piece));
        bytes.resize(at + static_cast<std::size_t>(file.gcount()));
    }
    return bytes;
}
