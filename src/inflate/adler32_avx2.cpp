// adler32_avx2.cpp: Adler-32's block sums over rows of 32 bytes with AVX2,
// built with -mavx2 where the compiler has it.
#include "adler32.h"

#include <immintrin.h>

// Each row adds its bytes' sum, the sums of the rows before it once more,
// and each byte times 32 minus its place in the row. Over at most 128 rows
// no 32-bit lane overflows: a lane's weighted sum grows by at most
// 4 * 255 * 32 a row, its sums by 2040.
adler_block_sums avx2_adler_block(const unsigned char* bytes, std::size_t block)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                             14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i sums = zero;
    __m256i earlier_sums = zero;
    __m256i weighted = zero;
    for (std::size_t row = 0; row < block; row += 32) {
        const __m256i bytes32 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + row));
        earlier_sums = _mm256_add_epi32(earlier_sums, sums);
        sums = _mm256_add_epi32(sums, _mm256_sad_epu8(bytes32, zero));
        weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes32, weights), ones));
    }
    // Unaligned stores: MinGW-w64 does not align the stack to 32 bytes.
    std::uint32_t lanes[3][8];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes[0]), sums);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes[1]), earlier_sums);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes[2]), weighted);
    adler_block_sums total;
    std::uint64_t earlier = 0;
    for (unsigned lane = 0; lane < 8; ++lane) {
        total.sum += lanes[0][lane];
        earlier += lanes[1][lane];
        total.weighted += lanes[2][lane];
    }
    total.weighted += 32 * earlier;
    return total;
}
