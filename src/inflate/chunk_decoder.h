// chunk_decoder.h: decoding a piece of one large deflate stream (RFC 1951)
// without the output before it, so that pieces of the stream can be
// inflated on many threads at once. Where the piece's first block starts is
// found by a search for a dynamic block's header; a copy that reaches back
// before the piece's first byte leaves a marker that names the byte it
// stands for. The decoder never decides the stream's content: whoever takes
// the pieces in order checks that each starts where the one before it
// really ended and puts the true bytes in place of the markers, and falls
// back to the ordinary decoder on any doubt. Its blocks are decoded by the
// ordinary decoder's block code (block_decoder.h), with every rule of the
// format it holds; what a piece adds is its room of symbols and where its
// decoding starts and stops.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

// Output symbols: a value below MARKER_BASE is a byte; MARKER_BASE + i (i in
// 0..CHUNK_WINDOW - 1) stands for the byte at index i of the 32 KiB before
// the piece's first output byte, i = CHUNK_WINDOW - 1 the one just before
// it. Deflate's distances reach at most 32 KiB back, so every copy lands in
// the piece's output or in its markers.
constexpr std::uint16_t MARKER_BASE = 256;
constexpr std::size_t CHUNK_WINDOW = 32768;

// Why decoding stopped at `end`.
enum class chunk_stop {
    not_found,    // decode(): no offset in the search range starts a block that decodes whole
    reached,      // the last whole block ends at or after stop_at
    final_block,  // the next block is the final one (BFINAL 1), left undecoded
    no_room,      // the next block's output does not fit in the room left
    input_end,    // the input ends inside the next block, or inside its header
    damaged,      // the next block breaks a rule of the format
};

struct chunk_result {
    bool found = false;         // a block start was found and at least one whole block decoded from it
    std::uint64_t start = 0;    // bit offset in `in` of the first decoded block's header (bit 0 = lowest bit of in[0])
    std::uint64_t end = 0;      // bit offset just past the last whole block decoded (a block boundary)
    std::size_t produced = 0;   // symbols written to `out` by the whole blocks, [0, produced)
    std::size_t reach = 0;      // farthest back before the first output symbol any copy reached, 0..CHUNK_WINDOW (0: none)
    chunk_stop stopped = chunk_stop::not_found;
};

// What a search shows while it runs, and what it is asked, from another
// thread: the bit of the candidate it is decoding from, SEARCHING while it
// tests offsets, and whether to give up (the search then ends as if it had
// found nothing).
constexpr std::uint64_t SEARCHING = ~std::uint64_t{0};
struct search_watch {
    std::atomic<std::uint64_t> trying{SEARCHING};
    std::atomic<bool> give_up{false};
};

// One thread's decoder: its tables (about 35 KiB) are had once, on the heap,
// and rebuilt for every dynamic block; a call allocates nothing.
//
// `out` has CHUNK_WINDOW writable elements before it, which each call fills
// with the markers, and `out_capacity` after it. A call may write anywhere in
// [out, out + out_capacity), so what lies past `produced` afterwards means
// nothing; it never reads outside [in, in + in_size) nor writes outside
// [out - CHUNK_WINDOW, out + out_capacity), whatever the input and offsets.
// Blocks are decoded from the first one on, each only if it is not the final
// one, and decoding stops:
//  - after the first whole block whose end is at or after `stop_at`;
//  - before a final block's header: that block is not decoded, `end` is its
//    header's offset;
//  - before a block whose output would not fit in the room left: that
//    block's partial output is dropped;
//  - before a block where the input ends or the block is damaged.
// Where nothing is found, `start` and `end` are where the search or decoding
// stopped (at most in_size * 8) and nothing counts as produced.
class chunk_decoder {
public:
    chunk_decoder();  // throws std::bad_alloc where the tables cannot be had
    ~chunk_decoder();
    chunk_decoder(const chunk_decoder&) = delete;
    chunk_decoder& operator=(const chunk_decoder&) = delete;

    // Searches bit offsets p in [search_from, search_to) (clamped to the
    // input) for the first at which a non-final dynamic block's header
    // (BFINAL 0, BTYPE 2) parses, its three codes are valid by
    // build_table's rules (HLIT <= 286, HDIST <= 30, code 256 present,
    // repeats within the declared codes), and from which at least one whole
    // block decodes; from there it decodes as described above. A candidate
    // from which no whole block decodes is dropped and the search goes on
    // at p + 1.
    // `watch`, where given, shows the search and may end it.
    chunk_result decode(const unsigned char* in, std::size_t in_size, std::uint64_t search_from,
                        std::uint64_t search_to, std::uint64_t stop_at, std::uint16_t* out,
                        std::size_t out_capacity, search_watch* watch = nullptr);

    // The same from a known block start, with no search; the first block
    // may be of any type (stored, fixed or dynamic), but not the final one.
    chunk_result decode_at(const unsigned char* in, std::size_t in_size, std::uint64_t start,
                           std::uint64_t stop_at, std::uint16_t* out, std::size_t out_capacity);

    struct tables;

private:
    std::unique_ptr<tables> tables_;
};
