// adler32.cpp: Adler-32 a block at a time: with AVX2 where the build and the
// processor have it (adler32_avx2.cpp), SSE2 where the compiler has it, a
// portable loop otherwise, and the ones processor_paths.h asks for.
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

// A block of up to ADLER_BLOCK bytes at a time, whole rows of 32 bytes,
// summed and then folded into the two sums: over n bytes starting with sums
// a and b, b grows by n*a plus each byte weighted by how many bytes, itself
// included, stand from it to the end. The block keeps every 32-bit partial
// sum of the vector loops from overflowing.
constexpr std::size_t ADLER_ROW = 32;
constexpr std::size_t ADLER_BLOCK = 4096;

adler_block_sums portable_block(const unsigned char* bytes, std::size_t block)
{
    adler_block_sums sums;
    for (std::size_t i = 0; i < block; ++i) {
        sums.sum += bytes[i];
        sums.weighted += (block - i) * std::uint64_t{bytes[i]};
    }
    return sums;
}

#if BRESK_ADLER_SSE2
// Rows of 16 bytes: each adds its bytes' sum, and the sums of the rows
// before it once more, and each byte times 16 minus its place in the row.
adler_block_sums sse2_block(const unsigned char* bytes, std::size_t block)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i first_half = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i second_half = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
    __m128i sums = zero;
    __m128i earlier_sums = zero;
    __m128i weighted = zero;
    for (std::size_t row = 0; row < block; row += 16) {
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
    adler_block_sums total;
    std::uint64_t earlier = 0;
    for (unsigned lane = 0; lane < 4; ++lane) {
        total.sum += lanes[0][lane];
        earlier += lanes[1][lane];
        total.weighted += lanes[2][lane];
    }
    total.weighted += 16 * earlier;
    return total;
}
#endif

}  // namespace

std::uint32_t update_adler32(std::uint32_t adler, const unsigned char* bytes, std::size_t size)
{
    adler_block_sums (*rows)(const unsigned char*, std::size_t) = portable_block;
    const processor_paths paths = forced_paths();
#if BRESK_ADLER_SSE2
    if (paths != processor_paths::portable)
        rows = sse2_block;
#endif
#ifdef BRESK_AVX2_ADLER
    if (paths == processor_paths::best && processor_has_avx2())
        rows = avx2_adler_block;
#endif
    std::uint64_t a = adler & 0xffff;
    std::uint64_t b = adler >> 16;
    while (size >= ADLER_ROW) {
        const std::size_t block = std::min(size, ADLER_BLOCK) / ADLER_ROW * ADLER_ROW;
        const adler_block_sums sums = rows(bytes, block);
        b = (b + block * a + sums.weighted) % ADLER_MODULUS;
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

std::uint32_t combine_adler32(std::uint32_t first, std::uint32_t second, std::uint64_t second_size)
{
    // A = 1 + the bytes' sum, B = the sum of each byte's A; the first run's
    // A counts once for each byte of the second in B, and the 1 the second
    // started from is taken back from both, all modulo 65521.
    constexpr std::uint32_t base = ADLER_MODULUS;
    const auto size = static_cast<std::uint32_t>(second_size % base);
    const std::uint32_t first_a = first & 0xffff;
    const std::uint32_t first_b = first >> 16;
    const std::uint32_t second_a = second & 0xffff;
    const std::uint32_t second_b = second >> 16;
    const std::uint32_t a = (first_a + second_a + base - 1) % base;
    const std::uint32_t b = static_cast<std::uint32_t>(
        (std::uint64_t{size} * first_a + first_b + second_b + base - size) % base);
    return a | (b << 16);
}
