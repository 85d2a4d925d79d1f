// archive_encoding.cpp: the block header and the entry header as the archive
// stores them: every field at its offset, little-endian whatever the host.
#include "archive_encoding.h"

#include <cstring>

namespace {

void put_le(unsigned char* into, std::uint64_t value, int size)
{
    for (int i = 0; i < size; ++i)
        into[i] = static_cast<unsigned char>(value >> (8 * i));
}

void put_le_signed32(unsigned char* into, std::int32_t value)
{
    put_le(into, static_cast<std::uint32_t>(value), 4);
}

}  // namespace

void encode_block_header(const bresk_block_header& header, unsigned char (&raw)[BLOCK_HEADER_SIZE])
{
    // Offsets 0, 4, 12 and 20: block_index, next_block, data_block, header_end.
    put_le_signed32(raw, header.block_index);
    put_le(raw + 4, header.next_block, 8);
    put_le(raw + 12, header.data_block, 8);
    put_le(raw + 20, header.header_end, 4);
}

void encode_data_header(const bresk_data_header& header, unsigned char (&raw)[DATA_HEADER_SIZE])
{
    // Offsets 0, 4, 8, 20, 22, 26 and 30; unknown1 keeps its stored bytes.
    put_le_signed32(raw, header.compressed_size);
    put_le_signed32(raw + 4, header.original_size);
    std::memcpy(raw + 8, header.unknown1, sizeof header.unknown1);
    put_le(raw + 20, header.unknown2, 2);
    put_le_signed32(raw + 22, header.unknown3);
    put_le_signed32(raw + 26, header.unknown4);
    put_le_signed32(raw + 30, header.header_end);
}
