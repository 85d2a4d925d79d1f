// The little-endian decoders and the two header records.
#include "test_support.h"

#include <gtest/gtest.h>

TEST(Decoders, ReadLittleEndianWhateverTheHost)
{
    struct row {
        std::array<unsigned char, 8> stored;
        std::uint64_t as_64;
        std::uint32_t as_32;
        std::int32_t as_signed_32;
    };
    // The 32-bit reads see just the first four bytes, so a 1 in byte 4 is 2^32 to the 64-bit
    // decoder and 0 to the others. The row with 0x80 in byte 3 catches a sign that leaks:
    // 2147483648 as 64 bits, INT32_MIN only through to_signed32.
    const row rows[] = {
        {{0x00, 0x02, 0, 0, 0, 0, 0, 0}, 512, 512, 512},
        {{0, 0, 0, 0, 0x01, 0, 0, 0}, 4294967296ull, 0, 0},
        {{0, 0, 0, 0x80, 0, 0, 0, 0}, 2147483648ull, 0x80000000u, INT32_MIN},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}, 0xFFFFFFFFull, 0xFFFFFFFFu, -1},
        {{0x78, 0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x90}, 0x90ABCDEF12345678ull, 0x12345678u, 0x12345678},
        {{0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF}, 0xFFFFFFFF7FFFFFFFull, 0x7FFFFFFFu, INT32_MAX},
    };
    for (const row& r : rows) {
        EXPECT_EQ(from_le64(r.stored.data()), r.as_64);
        EXPECT_EQ(from_le32(r.stored.data()), r.as_32);
        EXPECT_EQ(to_signed32(from_le32(r.stored.data())), r.as_signed_32);
    }
    // Low byte first: 0xFE + 0xFF * 256 = 65534. The bytes read the other way round would give
    // 65279.
    const unsigned char two[] = {0xFE, 0xFF};
    EXPECT_EQ(from_le16(two), 65534);
}

TEST(Records, DecodeEveryFieldAtItsOffset)
{
    // Each byte holds its offset plus one, so a wrong value shows where it was read from:
    // header_end starts at offset 20 and must begin with 0x15.
    unsigned char block[BLOCK_HEADER_SIZE];
    for (std::size_t i = 0; i < sizeof block; ++i)
        block[i] = static_cast<unsigned char>(i + 1);
    const bresk_block_header header = decode_block_header(block);
    // Fields of the packed records are copied before comparing: a reference
    // to one may be misaligned.
    EXPECT_EQ(std::int32_t{header.block_index}, 0x04030201);
    EXPECT_EQ(std::uint64_t{header.next_block}, 0x0C0B0A0908070605ull);
    EXPECT_EQ(std::uint64_t{header.data_block}, 0x14131211100F0E0Dull);
    EXPECT_EQ(std::uint32_t{header.header_end}, 0x18171615u);

    // Falling bytes keep the top bit set, so each signed field must come out negative. unknown1
    // starts at offset 8, hence 0xF0 - 8 = 0xE8, and its twelfth byte is 0xF0 - 19 = 0xDD.
    unsigned char entry[DATA_HEADER_SIZE];
    for (std::size_t i = 0; i < sizeof entry; ++i)
        entry[i] = static_cast<unsigned char>(0xF0 - i);
    const bresk_data_header data = decode_data_header(entry);
    EXPECT_EQ(std::int32_t{data.compressed_size}, to_signed32(0xEDEEEFF0u));
    EXPECT_EQ(std::int32_t{data.original_size}, to_signed32(0xE9EAEBECu));
    EXPECT_EQ(data.unknown1[0], 0xE8);
    EXPECT_EQ(data.unknown1[11], 0xDD);
    EXPECT_EQ(std::uint16_t{data.unknown2}, 0xDBDC);
    EXPECT_EQ(std::int32_t{data.unknown3}, to_signed32(0xD7D8D9DAu));
    EXPECT_EQ(std::int32_t{data.unknown4}, to_signed32(0xD3D4D5D6u));
    EXPECT_EQ(std::int32_t{data.header_end}, to_signed32(0xCFD0D1D2u));
}
