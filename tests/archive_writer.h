// archive_writer.h: builds .bresk archives in memory, every field overridable,
// for the tests, the sample, the fuzz seeds and the benchmark workloads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using byte_vector = std::vector<unsigned char>;

struct entry_plan {
    byte_vector stored;  // what the data region holds for the entry
    std::int32_t compressed_size = 0;
    std::int32_t original_size = 0;
    std::array<unsigned char, 12> unknown1{};
    std::uint16_t unknown2 = 0;
    std::int32_t unknown3 = 0;
    std::int32_t unknown4 = 0;
    std::int32_t header_end = 0;
    std::array<unsigned char, 12> prefix{};  // the 12 bytes before the stored bytes
};

// An entry stored as is: both sizes are the length of `content`.
entry_plan stored_entry(const byte_vector& content);
// An entry holding `content` as a zlib stream made at `level` when that stream
// is strictly shorter than `content`; otherwise the stored entry of `content`,
// since equal sizes read as stored. For a stream whatever its length, use
// raw_entry(zlib_compress(content), ...).
entry_plan zlib_entry(const byte_vector& content, int level = 6);
// An entry with the given stored bytes and sizes, whatever they hold.
entry_plan raw_entry(const byte_vector& stored, std::int32_t compressed_size, std::int32_t original_size);

struct block_plan {
    std::int32_t block_index = 0;
    std::uint32_t header_end = 0;
    std::vector<entry_plan> entries;
    std::optional<std::uint64_t> next_block;  // default: the next block's header, 0 for the last
    std::optional<std::uint64_t> data_block;  // default: right behind the entry table
};

struct archive_plan {
    std::optional<std::int32_t> total_count;  // default: the entries of all blocks
    std::vector<block_plan> blocks;
};

struct built_archive {
    byte_vector data;
    std::vector<std::uint64_t> block_offsets;  // of each block header
    std::vector<std::uint64_t> data_offsets;   // of each block's data region
};

// Lays the archive out as preamble, then per block: header, entry table, data region.
built_archive build_archive(const archive_plan& plan);

// Splits entries over blocks of at most 100, as a reader assigns them.
archive_plan archive_of(std::vector<entry_plan> entries);

byte_vector zlib_compress(const byte_vector& content, int level = 6);
// A deflate stream at level 6 with zlib's `window_bits` (31 for gzip, negative
// for raw deflate) and, when given, a preset dictionary.
byte_vector deflate_stream(const byte_vector& content, int window_bits, const byte_vector& dictionary = {});
byte_vector text_bytes(const std::string& text);
// The same numbers from the same seed on every run and platform (xorshift32):
// test contents that are made again, not kept.
class seeded_numbers {
public:
    explicit seeded_numbers(std::uint32_t seed) : state_(seed * 2654435761u + 1) {}
    std::uint32_t next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    // Below `bound`, which is not 0.
    unsigned below(unsigned bound) { return next() % bound; }

private:
    std::uint32_t state_;
};

// Deterministic content that compresses roughly like game assets. `noise` is
// the share of random bytes mixed in: more noise, less compression.
byte_vector asset_like_bytes(std::size_t size, std::uint32_t seed, double noise = 0.0);

void write_bytes(const std::string& path, const byte_vector& data);
byte_vector read_bytes(const std::string& path);
