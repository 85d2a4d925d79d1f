// huffman_tables.h: the decoding tables of deflate's canonical Huffman codes
// (RFC 1951 3.2.2): the entry format, the bases and extra bits of lengths and
// distances, building a table from a block's code lengths, and the tables of
// the fixed code.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

// A table entry is 32 bits, laid out so that the fast loop takes a symbol
// with few operations:
// - bits 0-7: the bits it consumes: its code's, and for a length or a
//   distance its extra bits after them, so that one shift takes both; for a
//   link, the root bits;
// - bits 8-11: its code's own bits (in a sub-table, those after the root),
//   where the extra bits start; for a link, its sub-table's index bits;
// - bits 12-14: its kind; bit 15: set for the uncommon kinds (link, end of
//   block, invalid), one test away from the common ones;
// - bits 16-30: its value: a literal byte, a length or distance base, or
//   where a link's sub-table starts; bit 31: set for a literal, so that the
//   commonest case is one test of the sign.
// A code longer than the root bits is found through a link: the root entry
// of its first root bits points at a sub-table indexed by the bits after
// them, all sub-tables of one table as wide as its longest code needs.
// The kinds of a length and a distance leave bits 12 and 13 clear, so that
// bits 8-13 are their code's bits: one shift of 6 bits' count takes them.
enum entry_kind : std::uint32_t {
    length_entry = 0,
    literal_entry = 1,
    end_of_block_entry = 2,
    link_entry = 3,
    distance_entry = 4,
    invalid_entry = 5,
};

constexpr std::uint32_t LITERAL_FLAG = 0x80000000u;
constexpr std::uint32_t EXCEPTIONAL_FLAG = 0x8000u;

// A symbol's entry: `code_bits` of its code, then `extra` bits.
constexpr std::uint32_t make_entry(entry_kind kind, std::uint32_t code_bits, std::uint32_t extra, std::uint32_t value)
{
    return (code_bits + extra) | (code_bits << 8) | (static_cast<std::uint32_t>(kind) << 12) | (value << 16) |
           (kind == literal_entry ? LITERAL_FLAG : 0) |
           (kind == link_entry || kind == end_of_block_entry || kind == invalid_entry ? EXCEPTIONAL_FLAG : 0);
}
// A link to the sub-table at `start`, indexed by the `sub_bits` after the root.
constexpr std::uint32_t make_link(std::uint32_t root, std::uint32_t sub_bits, std::uint32_t start)
{
    return root | (sub_bits << 8) | (static_cast<std::uint32_t>(link_entry) << 12) | (start << 16) | EXCEPTIONAL_FLAG;
}
inline bool is_literal(std::uint32_t entry) { return (entry & LITERAL_FLAG) != 0; }
inline bool is_exceptional(std::uint32_t entry) { return (entry & EXCEPTIONAL_FLAG) != 0; }
inline unsigned entry_bits(std::uint32_t entry) { return entry & 0xff; }
inline unsigned entry_code_bits(std::uint32_t entry) { return (entry >> 8) & 0xf; }
inline unsigned link_sub_bits(std::uint32_t entry) { return (entry >> 8) & 0xf; }
inline std::uint32_t entry_kind_of(std::uint32_t entry) { return (entry >> 12) & 0x7; }
inline unsigned entry_value(std::uint32_t entry) { return (entry >> 16) & 0x7fff; }
// The value of a length or distance entry, from the bits that held its code
// and extra bits, lowest first, as they stood before it was consumed.
inline unsigned entry_value_with_extra(std::uint32_t entry, std::uint64_t bits)
{
    const std::uint64_t taken = bits & ((std::uint64_t{1} << entry_bits(entry)) - 1);
    return entry_value(entry) + static_cast<unsigned>(taken >> entry_code_bits(entry));
}

// A symbol's entry from bits buffered with at least its code's, through
// its link where it has one; `used` is the bits it takes with its extra
// bits. The loops that keep their bits in registers take symbols with it.
inline std::uint32_t lookup_entry(const std::uint32_t* table, unsigned root, std::uint64_t bits, unsigned& used)
{
    std::uint32_t entry = table[bits & ((1u << root) - 1)];
    used = entry_bits(entry);
    if (entry_kind_of(entry) == link_entry) {
        entry = table[entry_value(entry) + ((bits >> root) & ((1u << link_sub_bits(entry)) - 1))];
        used = root + entry_bits(entry);
    }
    return entry;
}

constexpr unsigned MAX_CODE_BITS = 15;
constexpr unsigned LITLEN_ROOT_BITS = 11;
constexpr unsigned DISTANCE_ROOT_BITS = 8;
constexpr unsigned CODELEN_ROOT_BITS = 7;
constexpr unsigned MAX_LITLEN_CODES = 288;   // the fixed code's; a block declares at most 286
constexpr unsigned MAX_DISTANCE_CODES = 32;  // the fixed code's; a block declares at most 30
constexpr unsigned MAX_DECLARED_LITLENS = 286;
constexpr unsigned MAX_DECLARED_DISTANCES = 30;
constexpr unsigned CODELEN_CODES = 19;

// A complete code has at least two codes under every root entry that links,
// so at most half its codes' worth of sub-tables, each at most 2^(15 - root).
constexpr std::size_t LITLEN_TABLE_SIZE =
    (std::size_t{1} << LITLEN_ROOT_BITS) + (MAX_LITLEN_CODES / 2) * (std::size_t{1} << (MAX_CODE_BITS - LITLEN_ROOT_BITS));
constexpr std::size_t DISTANCE_TABLE_SIZE = (std::size_t{1} << DISTANCE_ROOT_BITS) +
                                            (MAX_DISTANCE_CODES / 2) *
                                                (std::size_t{1} << (MAX_CODE_BITS - DISTANCE_ROOT_BITS));
constexpr std::size_t CODELEN_TABLE_SIZE = std::size_t{1} << CODELEN_ROOT_BITS;

// The order in which a block gives its code-length code's lengths.
extern const std::uint8_t CODELEN_ORDER[CODELEN_CODES];

// A code-length repeat, symbol 16 (the previous length 3-6 times), 17 (a
// zero 3-10 times) or 18 (a zero 11-138 times): the extra bits it takes.
constexpr unsigned repeat_extra_bits(unsigned symbol) { return symbol == 16 ? 2 : symbol == 17 ? 3 : 7; }

// Such a repeat, `extra` the value of its extra bits, put at lengths[have]
// on; false, with nothing put, where it repeats the previous length with
// none before it or runs past the `total` lengths declared (both zlib's
// "invalid bit length repeat").
inline bool put_length_repeat(std::uint8_t* lengths, unsigned& have, unsigned total, unsigned symbol,
                              unsigned extra)
{
    if (symbol == 16 && have == 0)
        return false;
    const unsigned repeats = extra + (symbol == 18 ? 11 : 3);
    if (repeats > total - have)
        return false;
    std::fill(lengths + have, lengths + have + repeats, symbol == 16 ? lengths[have - 1] : std::uint8_t{0});
    have += repeats;
    return true;
}

enum class code_type { codelens, litlens, distances };

// Builds the table of a canonical code from its `count` lengths, refusing
// what zlib refuses: an over-subscribed code, and an incomplete one except a
// single one-bit code of literals/lengths or distances. A code with no
// lengths at all is accepted: every entry is then invalid and takes one bit,
// so that code lengths read as zeros and a distance is an error. `table`
// holds LITLEN_TABLE_SIZE, DISTANCE_TABLE_SIZE or CODELEN_TABLE_SIZE entries
// by the type; `root` is the type's root bits.
bool build_table(code_type type, const std::uint8_t* lengths, unsigned count, unsigned root, std::uint32_t* table);

// The tables of block type 1's fixed code, its reserved symbols included
// (literal/length 286 and 287, distances 30 and 31), which decode as invalid.
struct fixed_tables {
    fixed_tables();
    std::uint32_t litlen[LITLEN_TABLE_SIZE];
    std::uint32_t distance[DISTANCE_TABLE_SIZE];
};
const fixed_tables& the_fixed_tables();

// What one decoder rebuilds for every dynamic block: its two codes' tables,
// the code-length code's, and the lengths read (about 35 KiB, had once).
struct block_tables {
    std::uint32_t litlen[LITLEN_TABLE_SIZE];
    std::uint32_t distance[DISTANCE_TABLE_SIZE];
    std::uint32_t codelens[CODELEN_TABLE_SIZE];
    std::uint8_t lengths[MAX_DECLARED_LITLENS + MAX_DECLARED_DISTANCES];
};
