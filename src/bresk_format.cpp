// bresk_format.cpp: the on-disk records decoded from their little-endian
// bytes, and the error type with its exit statuses.
#include "bresk_archive.h"

#include <cstring>
#include <utility>

const char DEFAULT_OUTPUT_NAME[] = "unpacked";

int exit_status_for(int error_code)
{
    switch (error_code) {
    case ERR_OPEN_FAILED: return EXIT_OPEN_FAILED;
    case ERR_BAD_ARCHIVE: return EXIT_BAD_ARCHIVE;
    case ERR_OUT_OF_MEMORY: return EXIT_OUT_OF_MEMORY;
    case ERR_WRITE_FAILED: return EXIT_WRITE_FAILED;
    default: return EXIT_BAD_ARCHIVE;
    }
}

bresk_error::bresk_error(int code, std::string path, std::string cause)
    : std::runtime_error(path + ": " + cause), code_(code), path_(std::move(path)),
      cause_(std::move(cause))
{
}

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

