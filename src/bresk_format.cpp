// bresk_format.cpp: the on-disk records decoded from their little-endian bytes.
#include "bresk_format.h"

#include <cstring>

// Turns raw header bytes into records field by field at fixed offsets, so the result does not
// depend on the host's byte order. From a decoded record, planned_output_size derives how many
// bytes the entry's file is due, and entry_file_name builds that file's name.
const char DEFAULT_OUTPUT_NAME[] = "unpacked";

bresk_block_header decode_block_header(const unsigned char (&raw)[BLOCK_HEADER_SIZE])
{
    bresk_block_header header;
    header.block_index = to_signed32(from_le32(raw + 0));
    header.next_block = from_le64(raw + 4);
    header.data_block = from_le64(raw + 12);
    header.header_end = from_le32(raw + 20);
    return header;
}

bresk_data_header decode_data_header(const unsigned char (&raw)[DATA_HEADER_SIZE])
{
    bresk_data_header header;
    header.compressed_size = to_signed32(from_le32(raw + 0));
    header.original_size = to_signed32(from_le32(raw + 4));
    std::memcpy(header.unknown1, raw + 8, sizeof header.unknown1);
    header.unknown2 = from_le16(raw + 20);
    header.unknown3 = to_signed32(from_le32(raw + 22));
    header.unknown4 = to_signed32(from_le32(raw + 26));
    header.header_end = to_signed32(from_le32(raw + 30));
    return header;
}

std::uint64_t planned_output_size(const bresk_data_header& header)
{
    // Copied out: the packed record's fields may not be bound by reference.
    const std::int32_t stored = header.compressed_size;
    const std::int32_t original = header.original_size;
    // Stored 50 and original 200 give 200; 50 and -1 fall through to 50; -7 and -7 give 0.
    if (!stored_as_is(header) && original >= 0)
        return static_cast<std::uint64_t>(original);
    return stored >= 0 ? static_cast<std::uint64_t>(stored) : 0;
}

std::string entry_file_name(const std::string& base_name, int block, int k)
{
    // Base name "out", block 2 and entry 7 give out_b2_7.raw.
    return base_name + "_b" + std::to_string(block) + "_" + std::to_string(k) + ".raw";
}
