// adler32.cpp: Adler-32 over rows of 16 bytes, with SSE2 where the compiler
// has it, unless the portable paths are forced (processor_paths.h) or the
// build has only them (BRESK_PORTABLE), and a portable loop otherwise.
#include "adler32.h"

#include "processor_paths.h"

#include <algorithm>

#if (defined(__SSE2__) || defined(_M_X64)) && !defined(BRESK_PORTABLE)
#include <emmintrin.h>
#define BRESK_ADLER_SSE2 1
#else
#define BRESK_ADLER_SSE2 0
#endif

namespace {

constexpr std::uint32_t ADLER_MODULUS = 65521;

// A row of 16 bytes at a time, for up to ADLER_BLOCK bytes, then folded into
// the two sums: over n bytes starting with sums a and b, b grows by n*a plus
// each byte weighted by how many bytes, itself included, stand from it to
// the end. The block keeps every 32-bit partial sum from overflowing.
constexpr std::size_t ADLER_ROW = 16;
constexpr std::size_t ADLER_BLOCK = ADLER_ROW * 256;

// What a block of whole rows adds: the bytes' sum, for each row the sum of
// the rows before it, and each byte times 16 minus its place in its row.
struct row_sums {
    std::uint64_t sum = 0;
    std::uint64_t earlier = 0;
    std::uint64_t weight = 0;
};

row_sums portable_rows(const unsigned char* bytes, std::size_t block)
{
    row_sums sums;
    for (std::size_t row = 0; row < block; row += ADLER_ROW) {
        sums.earlier += sums.sum;
        for (std::size_t i = 0; i < ADLER_ROW; ++i) {
            sums.sum += bytes[row + i];
            sums.weight += (ADLER_ROW - i) * std::uint64_t{bytes[row + i]};
        }
    }
    return sums;
}

#if BRESK_ADLER_SSE2
row_sums sse2_rows(const unsigned char* bytes, std::size_t block)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i first_half = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i second_half = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    __m128i sums = zero;
    __m128i earlier_sums = zero;
    __m128i weighted = zero;
    for (std::size_t row = 0; row < block; row += ADLER_ROW) {
        const __m128i bytes16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + row));
        earlier_sums = _mm_add_epi32(earlier_sums, sums);
        sums = _mm_add_epi32(sums, _mm_sad_epu8(bytes16, zero));
        weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpacklo_epi8(bytes16, zero), first_half));
        weighted = _mm_add_epi32(weighted, _mm_madd_epi16(_mm_unpackhi_epi8(bytes16, zero), second_half));
    }
    alignas(16) std::uint32_t lanes[3][4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[0]), sums);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[1]), earlier_sums);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[2]), weighted);
    row_sums total;
    for (unsigned lane = 0; lane < 4; ++lane) {
        total.sum += lanes[0][lane];
        total.earlier += lanes[1][lane];
        total.weight += lanes[2][lane];
    }
    return total;
}
#endif

}  // namespace

std::uint32_t update_adler32(std::uint32_t adler, const unsigned char* bytes, std::size_t size)
{
#if BRESK_ADLER_SSE2
    row_sums (*const rows)(const unsigned char*, std::size_t) = forced_paths() == processor_paths::portable ? portable_rows : sse2_rows;
#else
    row_sums (*const rows)(const unsigned char*, std::size_t) = portable_rows;
#endif
    std::uint64_t a = adler & 0xffff;
    std::uint64_t b = adler >> 16;
    while (size >= ADLER_ROW) {
        const std::size_t block = std::min(size, ADLER_BLOCK) / ADLER_ROW * ADLER_ROW;
        const row_sums sums = rows(bytes, block);
        b = (b + block * a + ADLER_ROW * sums.earlier + sums.weight) % ADLER_MODULUS;
        a = (a + sums.sum) % ADLER_MODULUS;
        bytes += block;
        size -= block;
    }
    for (std::size_t i = 0; i < size; ++i) {
        a += bytes[i];
        b += a;
    }
    return static_cast<std::uint32_t>(((b % ADLER_MODULUS) << 16) | (a % ADLER_MODULUS));
}
