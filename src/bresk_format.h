// bresk_format.h: the layout of a .bresk archive, its two on-disk records and
// the little-endian decoders that fill them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A 40-byte preamble holding the entry count, then a chain of blocks, each a
// block header followed by its entry-header table. Every block's data region
// holds, per entry, 12 bytes that are not interpreted and then the entry's
// stored bytes. All integers little-endian.
constexpr std::uint64_t PREAMBLE_SIZE = 40;
constexpr std::uint64_t TOTAL_COUNT_OFFSET = 24;
constexpr std::uint64_t FIRST_BLOCK_OFFSET = PREAMBLE_SIZE;
constexpr std::size_t BLOCK_HEADER_SIZE = 24;
constexpr std::size_t DATA_HEADER_SIZE = 34;
constexpr std::size_t ENTRY_PREFIX_SIZE = 12;  // precedes each entry's stored bytes
constexpr std::int32_t MAX_BLOCK_ENTRIES = 100;

// Positions at or above 2^63 cannot be sought on any platform we build for.
constexpr std::uint64_t MAX_SEEKABLE_POSITION = 0x7FFFFFFFFFFFFFFFull;

extern const char DEFAULT_OUTPUT_NAME[];

#pragma pack(push, 1)
struct bresk_block_header {
    std::int32_t block_index;  // reported only
    std::uint64_t next_block;  // position of the next block header; 0 ends the chain
    std::uint64_t data_block;  // position of this block's data region
    std::uint32_t header_end;  // reported only
};

struct bresk_data_header {
    std::int32_t compressed_size;  // stored bytes of the entry
    std::int32_t original_size;    // bytes once inflated; equal sizes mean stored as is
    unsigned char unknown1[12];
    std::uint16_t unknown2;
    std::int32_t unknown3;
    std::int32_t unknown4;
    std::int32_t header_end;
};
#pragma pack(pop)

static_assert(sizeof(bresk_block_header) == BLOCK_HEADER_SIZE, "block header is 24 bytes on disk");
static_assert(sizeof(bresk_data_header) == DATA_HEADER_SIZE, "entry header is 34 bytes on disk");

inline std::uint16_t from_le16(const unsigned char* bytes)
{
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

inline std::uint32_t from_le32(const unsigned char* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

inline std::uint64_t from_le64(const unsigned char* bytes)
{
    return static_cast<std::uint64_t>(from_le32(bytes)) |
           static_cast<std::uint64_t>(from_le32(bytes + 4)) << 32;
}

// Two's complement reinterpretation of a stored 32-bit field.
inline std::int32_t to_signed32(std::uint32_t value)
{
    return value <= 0x7FFFFFFFu ? static_cast<std::int32_t>(value)
                                : -static_cast<std::int32_t>(~value) - 1;
}

bresk_block_header decode_block_header(const unsigned char (&raw)[BLOCK_HEADER_SIZE]);
bresk_data_header decode_data_header(const unsigned char (&raw)[DATA_HEADER_SIZE]);

// Whether an entry is stored as is: its two sizes are equal. Any other
// entry is a zlib stream. Decided here alone; every step asks.
inline bool stored_as_is(const bresk_data_header& header)
{
    // Copied out: the packed record's fields may not be bound by reference.
    const std::int32_t stored = header.compressed_size;
    const std::int32_t original = header.original_size;
    return stored == original;
}

// The bytes an entry's file gets: its original size where it is inflated
// and that size is valid, else its stored bytes; 0 for a negative size,
// which extraction refuses.
std::uint64_t planned_output_size(const bresk_data_header& header);

// The name of entry k of block number `block` (in chain order, from 0):
// BASE_bBLOCK_K.raw, both numbers plain decimal.
std::string entry_file_name(const std::string& base_name, int block, int k);
