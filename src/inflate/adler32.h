// adler32.h: the Adler-32 checksum (RFC 1950 8.2) that ends a zlib stream.
#pragma once

#include <cstddef>
#include <cstdint>

// The checksum of `size` more bytes after those that gave `adler`; a stream
// starts from 1.
std::uint32_t update_adler32(std::uint32_t adler, const unsigned char* bytes, std::size_t size);

// The checksum of two runs of bytes one after the other, from the checksum
// of each (`second` from `second_size` bytes): so that runs summed apart,
// on several threads, give the checksum of the whole.
std::uint32_t combine_adler32(std::uint32_t first, std::uint32_t second, std::uint64_t second_size);

// What a block of bytes adds to the two sums: its bytes' sum, and each byte
// weighted by how many bytes, itself included, stand from it to the block's
// end.
struct adler_block_sums {
    std::uint64_t sum = 0;
    std::uint64_t weighted = 0;
};

// The same for a block of whole 32-byte rows, at most 4096 bytes, with
// AVX2; built only where the compiler has it (BRESK_AVX2_ADLER), used only
// where the processor has it.
adler_block_sums avx2_adler_block(const unsigned char* bytes, std::size_t block);
