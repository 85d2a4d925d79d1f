// deflate_writer.h: writes deflate streams (RFC 1951) bit by bit, rules broken
// on request, for the inflate tests and the fuzz seeds.
#pragma once

#include "archive_writer.h"

#include <cstdint>
#include <vector>

struct huffman_code {
    std::uint32_t bits = 0;  // the code as read, first bit the most significant
    std::uint8_t length = 0; // 0: the symbol has no code
};
using huffman_table = std::vector<huffman_code>;

// The canonical codes for a list of code lengths (RFC 1951 3.2.2).
huffman_table canonical_codes(const std::vector<std::uint8_t>& lengths);
// The fixed codes of block type 1: 288 literal/length symbols and 32
// distance codes, the reserved 286, 287, 30 and 31 included.
const huffman_table& fixed_literal_length_codes();
const huffman_table& fixed_distance_codes();
// Lengths of a complete code over the symbols with `used` set, as equal as
// can be; a lone symbol gets a partner, since a code needs two.
std::vector<std::uint8_t> flat_code_lengths(const std::vector<bool>& used);

// One symbol of the code-length alphabet as written: 0..15 a length, 16 a
// repeat of the previous length (3 + extra times), 17 and 18 runs of zeros
// (3 + extra and 11 + extra).
struct code_length_item {
    unsigned symbol;
    unsigned extra;
};

// A dynamic block's header. HLIT and HDIST are taken from the sizes of the
// two length lists; `items` is written as it stands, unchecked, so it may
// disagree with the lists (a repeat past the end of the table, a repeat of
// the previous length first, lengths that make no code).
struct dynamic_header {
    std::vector<std::uint8_t> literal_length_lengths;  // 257..288 of them
    std::vector<std::uint8_t> distance_lengths;        // 1..32 of them
    std::vector<code_length_item> items;
    // The code-length code's lengths by symbol (19 of them, 0..7 each),
    // written as they stand: over-subscribed, incomplete or all zero as
    // given. Empty: a flat complete code over the symbols `items` uses.
    std::vector<std::uint8_t> code_length_lengths;
    // How many code-length lengths are written, HCLEN + 4 (4..19), those
    // past the code's last one as 0. 0: as few as the code needs.
    unsigned code_length_count = 0;
};

// The header a compressor would write for these lengths: runs of three or
// more as repeat symbols.
dynamic_header dynamic_header_for(const std::vector<std::uint8_t>& literal_length_lengths,
                                  const std::vector<std::uint8_t>& distance_lengths);

// The base and extra bits of length symbol 257 + `slot` (slot 0..28) and of
// distance code `code` (0..29), RFC 1951 3.2.5.
struct code_slot {
    unsigned base;
    unsigned extra_bits;
};
code_slot length_slot(unsigned slot);
code_slot distance_slot(unsigned code);

class deflate_bit_writer {
public:
    // Header fields and extra bits: `count` bits of `value`, least significant first.
    void put_bits(std::uint32_t value, unsigned count);
    // Zero bits up to the next byte boundary.
    void align();
    // Bytes as they stand, from the next byte boundary on.
    void put_bytes(const byte_vector& bytes);
    void put_symbol(const huffman_table& codes, unsigned symbol);
    // BFINAL and BTYPE (0 stored, 1 fixed, 2 dynamic).
    void put_block_header(bool final, unsigned type);
    // A whole stored block of at most 65535 bytes.
    void put_stored_block(bool final, const byte_vector& content);
    // HLIT, HDIST, HCLEN, the code-length code (flat over the symbols `items` uses) and `items`.
    void put_dynamic_header(const dynamic_header& header);
    void put_literals(const huffman_table& literal_length, const byte_vector& content);
    // A match of 3..258 bytes at distance 1..32768, with the symbols and extra bits of RFC 1951 3.2.5.
    void put_match(const huffman_table& literal_length, const huffman_table& distance, unsigned length,
                   unsigned distance_back);
    // The bytes written, the last one padded with zeros.
    byte_vector finish() const;
    // How many bits have been written.
    std::size_t bit_count() const;

private:
    byte_vector bytes_;
    unsigned used_bits_ = 0;  // of the last byte; 0 when it is full or there is none
};

// A zlib stream (RFC 1950) around raw deflate data: header 78 01, then the
// Adler-32 of `checked`, which need not be what the data inflates to.
byte_vector zlib_wrap(const byte_vector& deflate_data, const byte_vector& checked);

// A zlib header's fields as written: CMF (CM in bits 0-3, CINFO in 4-7) and
// FLG (FCHECK in 0-4, FDICT bit 5, FLEVEL 6-7), unchecked, then
// `dictionary_id` as it stands (4 bytes where FDICT is set and the stream is
// whole).
struct zlib_header {
    unsigned char cmf = 0x78;
    unsigned char flg = 0x01;
    byte_vector dictionary_id;
};
// FLG with its FCHECK bits set so that CMF * 256 + FLG is a multiple of 31.
unsigned char with_fcheck(unsigned char cmf, unsigned char flg);
// As zlib_wrap, with this header.
byte_vector zlib_wrap(const byte_vector& deflate_data, const byte_vector& checked, const zlib_header& header);

// Streams that break one rule of RFC 1951 which zlib enforces and libdeflate
// (1.14) does not, each beside a sound twin that differs only in keeping the
// rule. `content` is what the twin inflates to and what a decoder that
// overlooks the broken rule gets; both carry its Adler-32, so such a decoder's
// own check passes.
struct edge_stream {
    byte_vector broken;
    byte_vector sound;
    byte_vector content;
};

// A fixed block: a literal, then a 258-byte match at distance 1 written with
// the reserved length symbol 286 or 287 (the twin uses 285, which a lax
// decoder takes them for).
edge_stream reserved_length_symbol_stream(unsigned symbol);
// A fixed block of 24 KiB of periodic text, then a 3-byte match written with
// the reserved distance code 30 or 31 and 13 zero extra bits (the twin uses
// code 29, distance 24577, which a lax decoder takes them for).
edge_stream reserved_distance_code_stream(unsigned code);
// A dynamic block of a few literals whose header declares these counts of
// literal/length (257..288) and distance (1..32) codes, those past the
// first two distance codes and past symbol 256 of length 0 (the twin
// declares at most 286 and 30).
edge_stream declared_code_counts_stream(unsigned literal_length_codes, unsigned distance_codes);
// A dynamic block of a few literals whose last code-length repeat (16, 17 or
// 18) runs as far past the end of the table as its extra bits reach, or
// with `one_past` one length past it (the twin runs exactly to the end).
edge_stream repeat_past_table_stream(unsigned repeat_symbol, bool one_past = false);
// `content` in three blocks, stored, fixed and dynamic; the dynamic block's
// last zero run has two bits of its extra value set, so that it runs 3 past
// the table, which is the damage two flipped bits do to a sound stream.
edge_stream flipped_repeat_stream(const byte_vector& content);

// `content` as a zlib stream of one block of the fixed codes, its matches
// found greedily (the longest at the last place its first three bytes were
// seen): a stream with no block boundary at all, whatever its size.
byte_vector one_block_stream(const byte_vector& content);
