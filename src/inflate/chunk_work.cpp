// chunk_work.cpp: a chunk decoded, resolved or written by a helper.
#include "chunk_work.h"

#include "adler32.h"

#include <algorithm>
#include <exception>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define BRESK_RESOLVE_SSE2 1
#endif

namespace {

// Narrows `count` of a chunk's symbols from `from` on to bytes in place,
// each marker replaced by the byte it stands for in `symbol_bytes`, a
// symbol table of the chunk's window: byte i is written over symbol i / 2,
// which is already read where the symbols before `from` are narrowed. Many
// rows of sixteen hold no marker once a chunk is well under way; where the
// processor has SSE2 (every x86-64 one) such a row is narrowed with one
// instruction, both of its loads before its store. A row with markers is
// stored a byte at a time: gathered in a buffer first, its store waited on
// the buffer's two halves, which took as long as the decoding.
void resolve_symbols(std::uint16_t* symbols, std::size_t from, std::size_t count,
                     const unsigned char* symbol_bytes)
{
    auto* const bytes = reinterpret_cast<unsigned char*>(symbols);
    std::size_t i = from;
    count += from;
#ifdef BRESK_RESOLVE_SSE2
    const __m128i high_bytes = _mm_set1_epi16(static_cast<short>(0xff00));
    for (; i + 16 <= count; i += 16) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(symbols + i));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(symbols + i + 8));
        const __m128i markers = _mm_and_si128(_mm_or_si128(low, high), high_bytes);
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(markers, _mm_setzero_si128())) == 0xffff) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i), _mm_packus_epi16(low, high));
            continue;
        }
        for (std::size_t k = 0; k < 16; ++k)
            bytes[i + k] = symbol_bytes[symbols[i + k]];
    }
#endif
    for (; i < count; ++i)
        bytes[i] = symbol_bytes[symbols[i]];
}

}  // namespace

// A taken chunk's bytes and their Adler-32, a piece at a time, each summed
// while it is still in the cache: the whole chunk's symbols are several
// times a core's cache.
void resolve_chunk(chunk_helpers::slot& chunk)
{
    constexpr std::size_t piece = std::size_t{64} << 10;
    std::uint32_t adler = 1;
    const std::size_t size = chunk.result.produced;
    for (std::size_t done = 0; done < size; done += piece) {
        const std::size_t part = std::min(piece, size - done);
        resolve_symbols(chunk.out + CHUNK_WINDOW, done, part, chunk.symbol_bytes);
        adler = update_adler32(adler, chunk.bytes() + done, part);
    }
    chunk.adler = adler;
}

// Its bytes at their offset, in one call: a file's writes wait on each
// other (ext4 takes the file's lock for each), so that many small ones
// cost far more.
void write_chunk(chunk_helpers::slot& chunk)
{
    try {
        chunk.sink->write_at(chunk.offset, chunk.bytes(), chunk.result.produced);
    } catch (...) {
        chunk.failure = std::current_exception();
    }
}

void decode_chunk(chunk_helpers::slot& chunk, chunk_decoder& decoder, const chunking& how)
{
    try {
        const auto size = static_cast<std::size_t>(
            std::min<std::uint64_t>(chunk.size + how.margin, chunk.in_size - chunk.first));
        chunk.source->read_at(chunk.first, chunk.in, size);
        const std::uint64_t end = std::uint64_t{chunk.size} * 8;
        chunk.result = decoder.decode(chunk.in, size, 0, end, end, chunk.out + CHUNK_WINDOW,
                                       how.output_cap, &chunk.watch);
        chunk.failed = false;
    } catch (...) {
        // Left to the entry's thread, which reads these bytes again itself.
    }
}

